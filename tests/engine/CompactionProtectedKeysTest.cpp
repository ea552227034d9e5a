// Which stored objects an unfinished compaction journal still owns.

#include "engine/compaction/BackupEngineCompactionProtectedKeys.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using Phase = BackupEngineCompactionJournalPhase;
using Plan = std::map<std::string, std::string>;
using Keys = std::set<std::string>;

TEST(CompactionProtectedKeys, BothSidesOfEveryPlanUntilTheJournalCompletes)
{
    // A reference is split at its first bar into namespace and key, so "backup|x|y" gives the key
    // "x|y". The other odd entries must add nothing: "nonsense" has no bar, "backup|" has an empty
    // key, and "Backup" differs from the namespace in case.
    const Plan replacements{{"backup|payload_a", "backup|_tessellarium/compaction/a"},
                            {"warp|w_old", "warp|w_new"},
                            {"nonsense", "backup|"},
                            {"backup|x|y", "Backup|payload_z"}};
    const Plan candidates{{"backup|manifest_1", "backup|_tessellarium/compaction/manifest_1"}};
    // Passing nullopt leaves that plan absent from the journal, which is not the same as an empty
    // plan. The result is wrapped in an optional so it fits the same field as the case without a
    // journal.
    const auto journal = [](Phase phase, std::optional<Plan> replacement, std::optional<Plan> candidate) {
        BackupEngineCompactionJournalState state;
        state.phase = phase;
        state.replacementObjectKeysByOriginalReference = std::move(replacement);
        state.candidateManifestKeysByActiveReference = std::move(candidate);
        return std::optional<BackupEngineCompactionJournalState>(state);
    };
    // The completed case carries both plans, so its empty result comes from the phase alone. The
    // two plans are not equal: replacements without candidates still protect their keys, while
    // candidates without replacements protect none.
    const struct {
        const char* name;
        std::optional<BackupEngineCompactionJournalState> journal;
        TessellariumPayloadNamespace space;
        Keys keys;
    } cases[] = {
        {"no journal", std::nullopt, TessellariumPayloadNamespace::backup, {}},
        {"backup side of both plans", journal(Phase::uploading, replacements, candidates),
         TessellariumPayloadNamespace::backup,
         {"payload_a", "_tessellarium/compaction/a", "x|y", "manifest_1", "_tessellarium/compaction/manifest_1"}},
        {"a failed journal still protects", journal(Phase::failed, replacements, std::nullopt),
         TessellariumPayloadNamespace::warp, {"w_old", "w_new"}},
        {"completed owns nothing", journal(Phase::completed, replacements, candidates),
         TessellariumPayloadNamespace::backup, {}},
        {"no replacement plan owns nothing", journal(Phase::securing, std::nullopt, candidates),
         TessellariumPayloadNamespace::backup, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compactionProtectedObjectKeys(c.journal, c.space), c.keys) << c.name;
}

} // namespace
} // namespace tess
