#include "core/TessellariumActivityLogStore.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "tests/app/AppCompositionFixture.h"
#include "tests/support/ActivityLogTime.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tess::test {
namespace {

constexpr std::string_view kRetryLeftItJournaled =
    "Recovery protection remains safely journaled after a background retry failed; Tessellarium will try "
    "again later.";

// The program's recovery maintenance job, queued on the program's coordinator over its own composition
// and the local daemon. An anchor is retried only once it rested half an hour since its last change;
// the payload here is no anchor, so the retry refuses it (nothing is paid for), leaves it journaled,
// and the job says it will try again and arms itself for a few minutes later.
TEST_F(ProgramPath, TheRecoveryJobRetriesAnAnchorOnlyOnceItRestedHalfAnHour)
{
    struct Case {
        int restedSeconds;
        long retryLines;
    };
    // The activity log and the operation gate are the process's: what earlier tests left in them is
    // stamped by their clocks, which may be ahead of this one. This test's clock starts past both, so
    // that its lines are not held back as duplicates and the gate's quiet period is this test's own.
    startPastTheActivityLog(time->clock());
    if (const auto finished = TessellariumOperationGate::shared().lastForegroundOperationFinishedAt();
        finished && *finished > tess::now())
        time->clock().advance(*finished - tess::now());
    for (const auto& c : {Case{1700, 0}, Case{1800, 1}}) {
        SCOPED_TRACE(c.restedSeconds);
        // Clear of the quiet period after the owner's last foreground operation.
        time->clock().advance(std::chrono::seconds(31));
        const std::string text = "NOTREC: not an anchor";
        const std::vector<std::uint8_t> payload(text.begin(), text.end());
        TessellariumRecoveryAnchorJournalEntry entry;
        entry.generation = 1;
        entry.createdAt = tess::now() - std::chrono::hours(3);
        entry.updatedAt = tess::now() - std::chrono::seconds(c.restedSeconds);
        entry.payloadBase64 = engine::encodeBase64(payload);
        entry.payloadSHA256 = crypto::sha256Hex(payload);
        entry.status = "pendingBroadcastRetry";
        const auto journalFile = BackupEngineControllerTestAccess::engineDirectoryURL(*engine) /
                                 std::string(kRecoveryAnchorJournalFileName);
        saveRecoveryAnchorJournal({1, {entry}}, journalFile);
        BackupEngineControllerTestAccess::loadRecoveryAnchorJournal(*engine);
        // Each line the job logs, as it comes: the log keeps its newest 200, so once earlier tests filled
        // it its size no longer grows.
        std::vector<std::string> added;
        const auto& log = TessellariumActivityLogStore::shared();
        std::optional<UUID> newest;
        if (!log.entries().empty())
            newest = log.entries().front().id;
        const auto watching =
            TessellariumActivityLogStore::shared().subscribeToEntries([&](const auto& entries) {
                if (!entries.empty() && entries.front().id != newest) {
                    newest = entries.front().id;
                    added.push_back(entries.front().message);
                }
            });

        engine->runScheduling().setSuspendedForTests(false);
        BackupEngineControllerTestAccess::scheduleRecoveryAndRetentionMaintenance(*engine, 1);
        const auto queuedAt = tess::now() + std::chrono::seconds(1);
        const auto queuedForThen = [&] {
            for (const auto& job : coordinator.pendingJobSnapshots())
                if (job.kind == TessellariumMaintenanceJobKind::backupRecoveryAndRetention &&
                    job.notBefore <= queuedAt)
                    return true;
            return false;
        };
        time->clock().advance(std::chrono::seconds(2));
        driveEventLoopUntil([&] { return !coordinator.isExecutingJob() && !queuedForThen(); });
        std::optional<std::chrono::seconds> rearmedIn;
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::backupRecoveryAndRetention)
                rearmedIn = std::chrono::duration_cast<std::chrono::seconds>(job.notBefore - tess::now());
        engine->runScheduling().setSuspendedForTests(true);
        BackupEngineControllerTestAccess::scheduleRecoveryAndRetentionMaintenance(*engine, 1);

        EXPECT_EQ(std::count(added.begin(), added.end(), kRetryLeftItJournaled), c.retryLines);
        const auto stored = readRecoveryAnchorJournal(journalFile).entries;
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].status, "pendingBroadcastRetry");
        EXPECT_EQ(stored[0].retryCount, 0);
        EXPECT_FALSE(stored[0].lastErrorDescription);
        EXPECT_EQ(engine->liveState().get().pendingRecoveryAnchorRetryCount, 1);
        // The anchor still waits for the chain: the job comes back in five minutes.
        ASSERT_TRUE(rearmedIn);
        EXPECT_GE(*rearmedIn, std::chrono::seconds(290));
        EXPECT_LE(*rearmedIn, std::chrono::seconds(300));
    }
}

} // namespace
} // namespace tess::test
