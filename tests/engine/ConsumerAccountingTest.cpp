// The consumer accounting built alone over a manifest index: what it protects and when its byte count
// is made again.

#include "engine/cache/BackupEngineConsumerAccounting.h"
#include "engine/cache/BackupEngineManifestIndex.h"

#include <gtest/gtest.h>

namespace tess {
namespace consumer_accounting_test {

using N = TessellariumPayloadNamespace;

BackupEngineSnapshotEntry storedFile(const std::string& path, std::int64_t size, const std::string& key,
                                     std::optional<N> payloadNamespace = std::nullopt)
{
    BackupEngineSnapshotEntry entry;
    entry.path = path;
    entry.kind = BackupEngineSnapshotEntryKind::file;
    entry.size = size;
    entry.payloadParts = {BackupEngineSnapshotPayloadPart{key, 0, size, payloadNamespace}};
    return entry;
}

BackupEngineSnapshotManifest manifestOnDay(int day, std::vector<BackupEngineSnapshotEntry> entries)
{
    BackupEngineSnapshotManifest manifest;
    manifest.createdAt = std::chrono::system_clock::time_point(std::chrono::hours(24 * day));
    manifest.entries = std::move(entries);
    return manifest;
}

BackupEngineSnapshotSummary offered(const std::string& manifestKey)
{
    BackupEngineSnapshotSummary summary;
    summary.manifestKey = manifestKey;
    return summary;
}

struct ConsumerAccounting : ::testing::Test {
    BackupEngineManifestIndex index{[] { return std::filesystem::path("/nonexistent/ManifestCache"); }};
    std::vector<BackupEngineSnapshotSummary> summaries;
    bool savedStateSafe = true;
    BackupEngineConsumerWarpAccounting warp{.isProtectedSetComplete = true};
    BackupEngineConsumerAccounting accounting{{
        .manifestIndex = index,
        .publishedSnapshotSummaries = [this]() -> const std::vector<BackupEngineSnapshotSummary>& {
            return summaries;
        },
        .isSavedStateSafe = [this] { return savedStateSafe; },
        .warpAccounting = [this] { return warp; },
    }};

    // An older snapshot whose file /gone (10 bytes) the newer one no longer has.
    void installDeletedFile()
    {
        BackupEngineLocalManifestIndex installed;
        installed.manifestsByKey.emplace("manifest_new", manifestOnDay(2, {}));
        installed.manifestsByKey.emplace("manifest_old",
                                         manifestOnDay(1, {storedFile("/gone", 10, "payload_gone")}));
        index.install(std::move(installed));
    }
};

TEST_F(ConsumerAccounting, ProtectsOfferedManifestsTheirFilesAndZiraAndSaysWhetherThatIsWhole)
{
    BackupEngineLocalManifestIndex installed;
    installed.manifestsByKey.emplace(
        "manifest_a",
        manifestOnDay(1, {storedFile("/a", 4, "payload_a"), storedFile("/w", 4, "payload_w", N::warp)}));
    index.install(std::move(installed));
    warp.protectedReferences = {{N::warp, "payload_zira"}};

    struct Case {
        const char* name;
        std::vector<std::string> offeredKeys;
        bool savedStateSafe;
        bool warpComplete;
        TessellariumPayloadReferenceSet expected;
        bool complete;
    };
    const TessellariumPayloadReferenceSet all = {{N::backup, "manifest_a"},
                                                 {N::backup, "payload_a"},
                                                 {N::warp, "payload_w"},
                                                 {N::warp, "payload_zira"}};
    const std::vector<Case> cases = {
        {"every manifest known", {"manifest_a"}, true, true, all, true},
        {"a manifest the index lacks is protected itself and leaves the set incomplete",
         {"manifest_a", "manifest_missing"},
         true,
         true,
         [&] {
             auto references = all;
             references.insert({N::backup, "manifest_missing"});
             return references;
         }(),
         false},
        {"unsafe saved state", {"manifest_a"}, false, true, all, false},
        {"Zira's own selection incomplete", {"manifest_a"}, true, false, all, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        summaries.clear();
        for (const auto& key : c.offeredKeys)
            summaries.push_back(offered(key));
        savedStateSafe = c.savedStateSafe;
        warp.isProtectedSetComplete = c.warpComplete;
        const auto result = accounting.protectedPayloadReferences();
        EXPECT_EQ(result.references, c.expected);
        EXPECT_EQ(result.isComplete, c.complete);
    }
}

TEST_F(ConsumerAccounting, RetainedDeletedBytesAreKeptUntilTheIndexOrZiraChanges)
{
    installDeletedFile();
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 10u);

    // Zira now uses the object, but says nothing changed: the count made for this revision stands.
    warp.activeReferences = {{N::backup, "payload_gone"}};
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 10u);

    warp.revision += 1;
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 0u);

    warp.activeReferences.clear();
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 0u);
    installDeletedFile();
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 10u) << "a new install is a new index revision";
}

} // namespace consumer_accounting_test
} // namespace tess
