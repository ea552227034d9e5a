/*
 * Pins the exact sentences that BackupEngineError builds from its values, which kinds each
 * constructor accepts, and the mapping from display names to persisted-state fault kinds.
 */
#include "core/BackupEngineError.h"

#include <gtest/gtest.h>

using tess::BackupEngineError;
using Kind = BackupEngineError::Kind;

TEST(BackupEngineError, SentencesOfValueCarryingCases)
{
    // The edge cases are in the values: an empty detail still leaves the space after "failed.", an
    // empty list counts as 0 objects, and 900.7 seconds is cut to 900, not rounded to 901.
    const std::pair<BackupEngineError, std::string> cases[] = {
        {BackupEngineError::stageFailed("Tessellarium busy", ""), "Tessellarium busy failed. "},
        {BackupEngineError::stageFailed("Internet usage", "Backup waits."), "Internet usage failed. Backup waits."},
        {BackupEngineError::compactionRollbackCleanupPending("boom", {}),
         "Storage compaction rollback is safely queued. The active layout was restored, but 0 staged object "
         "cleanup(s) must retry before the journal can retire. Original failure: boom"},
        {BackupEngineError::uploadAttemptTimedOut("p.bin", 900.7),
         "The renterd upload for p.bin stalled for 900 seconds."},
        {BackupEngineError::recoveryCheckpointRotationPending(12),
         "Recovery checkpoint generation 12 is still confirming. Tessellarium will continue this maintenance "
         "safely in the background."},
        {BackupEngineError::withText(Kind::renterdNotReady, "Detail."),
         "Ziz3 Oreve could not become ready for backup. Detail."},
        {BackupEngineError::plain(Kind::enginePaused), "The backup engine is paused."},
    };
    for (const auto& [error, sentence] : cases)
        EXPECT_EQ(std::string(error.what()), sentence);
}

TEST(BackupEngineError, ConstructorsRefuseCasesOfAnotherShape)
{
    // A kind whose sentence needs a value cannot be made without one, and a kind with a fixed
    // sentence cannot be given text.
    EXPECT_THROW(BackupEngineError::plain(Kind::stageFailed), std::invalid_argument);
    EXPECT_THROW(BackupEngineError::withText(Kind::enginePaused, "x"), std::invalid_argument);
}

TEST(BackupEngineError, FaultKindsComeFromDisplayNamesOnly)
{
    using tess::BackupEnginePersistedStateSafetyFaultKind;
    // The lookup takes the name shown to users; the identifier "runJournal" finds nothing.
    EXPECT_EQ(tess::backupEnginePersistedStateSafetyFaultKind("Backup run journal"),
              BackupEnginePersistedStateSafetyFaultKind::runJournal);
    EXPECT_FALSE(tess::backupEnginePersistedStateSafetyFaultKind("runJournal").has_value());
    const auto& all = tess::allBackupEnginePersistedStateSafetyFaultKinds();
    // Size, first and last entry are pinned, so adding a kind or moving either end must be matched
    // here.
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all.front(), BackupEnginePersistedStateSafetyFaultKind::configuration);
    EXPECT_EQ(all.back(), BackupEnginePersistedStateSafetyFaultKind::multipartBuild);
}
