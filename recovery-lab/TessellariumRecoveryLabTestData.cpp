// The Recovery Lab's test data: a fresh pair of folders, one warped and one backed up as the only
// backup source, so that a seed-recovery test has something to recover.

#include "recovery-lab/TessellariumRecoveryLabController.h"

#include "core/BackupEngineError.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/startup/BackupEngineFailurePredicates.h"
#include "platform/TimeSource.h"

#include <fstream>

namespace tess {

namespace fs = std::filesystem;

namespace {

// Finishes the sentence "Cannot ... while ..." in the refusal below and is also handed to the
// check for other running operations, so it stays a bare verb phrase without a capital or a full
// stop.
constexpr const char* kAction = "prepare Recovery Lab test data";
// 96 MiB and, below, 24 MiB. The report repeats these two figures, so they count the large file of
// each folder and not the small text files beside it.
constexpr std::uint64_t kBackupLogicalBytes = 100663296;
constexpr std::uint64_t kWarpLogicalBytes = 25165824;

// Replaces what the file held. Binary mode keeps the text byte for byte.
void writePlainFile(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush pushes buffered text out while a failure can still be reported; the destructor
    // would swallow it. A failed open or write has already set the stream's error state, so this
    // one test covers all three.
    if (!out.flush())
        throw BackupEngineError::stageFailed("Recovery Lab",
                                             "The test file " + file.string() + " could not be written.");
}

// Creating the deepest folder also makes `folder` and the level between. The label goes into names
// and contents alike, so the backup tree and the Zira tree hold different files.
void writeTestDataTree(const fs::path& folder, const std::string& label)
{
    const auto deep = folder / "Nested Folder" / "Deep Folder";
    fs::create_directories(deep);
    writePlainFile(folder / (label + "-root-note.txt"), label + " root note\n");
    writePlainFile(deep / (label + "-nested-note.txt"), label + " nested note\n");
    std::string table;
    // The line break goes before each row but the first: "0,backup" to "127,backup", 128 rows with
    // no break at the end.
    for (int n = 0; n < 128; ++n)
        table += (n ? "\n" : "") + std::to_string(n) + "," + label;
    writePlainFile(folder / (label + "-table.csv"), table);
}

// Compares the paths as text only: links are not resolved and nothing need exist. With folder
// /a/T, /a/T/run/Backup Source gives "run/Backup Source" and is inside, while /a/Other gives
// "../Other" and is not. The folder itself gives "." and counts as inside. An empty result means
// that no relative path exists, as between an absolute and a relative one.
bool isInside(const fs::path& path, const fs::path& folder)
{
    const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace

// The refusals come first and leave the published state alone. Once isRunning is set, the outcome
// of the work is gathered in `report` or `failure`, and both endings clear isRunning and refresh
// the seed and saved setups.
QCoro::Task<TessellariumRecoveryLabPreparedDataReport>
TessellariumRecoveryLabController::prepareRecoveryLabTestData(std::stop_token token)
{
    auto& s = testDataServices_;
    // Checked together up front, because an empty std::function throws when called and would
    // otherwise stop the run halfway, perhaps with the sources already replaced.
    if (!s.freshInstallationOwnsState || !s.ensureNoOtherCoreOperationIsActive || !s.startDaemonIfAllowed ||
        !s.waitForUploadReadiness || !s.prepareTestDataRoot || !s.warpFolder || !s.sourceFolders ||
        !s.hasUnpublishedPendingSnapshot || !s.replaceSourceFolders || !s.ensureAutomaticTransfersAllowed ||
        !s.runScanPass || !s.waitForChainReady || !s.refreshRecoveryStatus ||
        !s.raiseRecoveryLiveStateRefreshGeneration || !s.latestRecoveryGeneration ||
        !s.latestRecoveryAnchorStatus)
        throw BackupEngineError::stageFailed("Recovery Lab",
                                             "Preparing Recovery Lab test data is not available.");
    if (s.freshInstallationOwnsState())
        throw BackupEngineError::stageFailed("Recovery Lab",
                                             std::string("Cannot ") + kAction +
                                                 " while the exact Fresh Installation transaction "
                                                 "owns state.");
    ensureNoOtherCoreOperationIsActive(s.ensureNoOtherCoreOperationIsActive, kAction, false);
    // Test data replaces the backup sources: only earlier test data may be replaced, and a snapshot still
    // being made would be given up with its sources.
    const auto root = s.prepareTestDataRoot();
    // One source outside the root refuses the whole run; an empty source list passes.
    for (const auto& source : s.sourceFolders())
        if (!isInside(source, root))
            throw BackupEngineError::stageFailed(
                "Recovery Lab",
                "Recovery Lab test data replaces the backup sources, and " + source.string() +
                    " is not test data. Remove your own backup sources first; nothing was changed.");
    if (s.hasUnpublishedPendingSnapshot())
        throw BackupEngineError::stageFailed("Recovery Lab",
                                             "A backup snapshot is still being made. Let it finish before "
                                             "preparing Recovery Lab test data; nothing was changed.");

    update([](auto& state) {
        state.isRunning = true;
        state.lastErrorDescription.reset();
    });
    setStatusDescription("Preparing backup and Zira test data.");
    TessellariumRecoveryLabPreparedDataReport report;
    bool chainWaitTimedOut = false;
    // The handler only stores the exception. The error text, the log entry and the cleared
    // isRunning follow after the try block, and then the same exception goes on to the caller.
    std::exception_ptr failure;
    try {
        s.startDaemonIfAllowed();
        auto ready = s.waitForUploadReadiness(token);
        co_await std::move(ready);

        // Each run gets its own time-stamped folder under the root. Its backup source therefore
        // lies inside the root, and a later run accepts it as earlier test data.
        const auto run = root / formatRecoveryLabArchiveTimestamp(tess::now());
        const auto backupSource = run / "Backup Source";
        const auto warpSource = run / "Zira Source";
        fs::create_directories(backupSource);
        fs::create_directories(warpSource);
        // Created empty and extended to their sizes without writing data: they read as zeros.
        makeFileOfLength(backupSource / "recovery-lab-backup-large.bin", kBackupLogicalBytes);
        makeFileOfLength(warpSource / "recovery-lab-warp-large.bin", kWarpLogicalBytes);
        writeTestDataTree(backupSource, "backup");
        writeTestDataTree(warpSource, "warp");
        // Published before the slow steps, so the paths stay in the state even when warping or the
        // backup then fails.
        update([&](auto& state) {
            state.preparedDataRootPath = run.string();
            state.preparedBackupSourcePath = backupSource.string();
            state.preparedWarpSourcePath = warpSource.string();
        });

        setStatusDescription("Warping Recovery Lab folder.");
        // Awaited a second time because the first wait only spoke for the moment before the files
        // were made.
        auto readyAgain = s.waitForUploadReadiness(token);
        co_await std::move(readyAgain);
        auto warping = s.warpFolder(warpSource);
        report.warpedManifestKey = co_await std::move(warping);

        setStatusDescription("Running backup snapshot for Recovery Lab data.");
        // Comes after the warp, so a failure up to there leaves the former backup sources in
        // place. From here on a failure keeps the new source, as the handler puts nothing back.
        // The Zira folder lies beside this one and is not made a source.
        s.replaceSourceFolders(backupSource);
        s.ensureAutomaticTransfersAllowed("Recovery Lab backup");
        auto scanning = s.runScanPass(token);
        co_await std::move(scanning);

        s.raiseRecoveryLiveStateRefreshGeneration();
        auto chain = s.waitForChainReady(token);
        const bool chainReady = co_await std::move(chain);
        // A chain that is not ready is no failure: the refresh is skipped, and the generation and
        // anchor status read below are the last ones known.
        if (chainReady) {
            auto refreshing = s.refreshRecoveryStatus(token);
            co_await std::move(refreshing);
        }
        chainWaitTimedOut = !chainReady;

        report.createdAt = tess::now();
        report.rootPath = run.string();
        report.backupSourcePath = backupSource.string();
        report.warpSourcePath = warpSource.string();
        report.backupLogicalBytes = kBackupLogicalBytes;
        report.warpLogicalBytes = kWarpLogicalBytes;
        report.recoveryGeneration = s.latestRecoveryGeneration();
        report.recoveryAnchorStatus = s.latestRecoveryAnchorStatus();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto text = engineErrorText(failure);
        update([&](auto& state) { state.lastErrorDescription = text; });
        setStatusDescription("Recovery Lab preparation failed.");
        environment_.appendActivityLogEntry(kLogSource, "error", "Recovery Lab preparation failed: " + text);
        // Cleared after the error text and the status are set, so whoever sees the run end finds
        // its reason already there.
        update([](auto& state) { state.isRunning = false; });
        refreshSeedAndSavedSetups();
        std::rethrow_exception(failure);
    }
    update([&](auto& state) { state.lastPreparedRecoveryGeneration = report.recoveryGeneration; });
    const auto generation = std::to_string(report.recoveryGeneration);
    // A chain that never became ready is said, never passed over: the figures are those from before.
    if (chainWaitTimedOut)
        environment_.appendActivityLogEntry(kLogSource, "error",
                                            "The chain was not ready within 1800 seconds, so the recovery "
                                            "checkpoint of the Recovery Lab backup was not looked for.");
    setStatusDescription(
        chainWaitTimedOut ? "Prepared Recovery Lab data, but the chain was not ready within 1800 seconds, so "
                            "recovery generation " +
                                generation + " may not include this backup."
                          : "Prepared Recovery Lab data with recovery generation " + generation + ".");
    environment_.appendActivityLogEntry(
        kLogSource, "action", "Prepared test backup source and Zira source under " + report.rootPath + ".");
    update([](auto& state) { state.isRunning = false; });
    refreshSeedAndSavedSetups();
    // Also returned when the chain was not ready; only the status and the log tell the two cases
    // apart.
    co_return report;
}

} // namespace tess
