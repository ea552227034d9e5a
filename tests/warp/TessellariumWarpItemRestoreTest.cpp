// The item restore over stored objects the test hands out when it likes, on the virtual clock: how
// many files download at once, how long an opening stays shown, and who owns the operation gate.

#include "warp/restore/TessellariumWarpItemRestore.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Continuation.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp/WarpTestGate.h"
#include "tests/warp/WarpedFolder.h"
#include "warp/controller/TessellariumWarpTransferPresentation.h"

#include <gtest/gtest.h>

#include <deque>

namespace tess::test {
namespace {

// The fixture gives the restore a download function that the test controls and a real gate and
// state to observe. Members are destroyed in reverse order, so `restore` goes before the queue,
// the objects, the transfer, the state and the gate that its callbacks and needs refer to. Keep it
// below them.
struct ItemRestore : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::defaultStart(), VirtualClock::Mode::manual};
    TemporaryDirectory dir;
    WarpTestGate gate{dir.path()};
    Published<TessellariumWarpRuntimeState> state;
    TessellariumWarpTransferPresentation transfer{{state}};
    // Stored bytes by payload key. The download reads them with `at`, so a key that `addFile`
    // never stored makes the download throw.
    std::map<std::string, std::string> objects;
    // Downloads wait here until the test lets them finish, oldest first.
    std::deque<Continuation<void>> waiting;
    bool holdsDownloads = false;
    // Keys in the order their downloads began, noted before any wait, so the size counts running
    // and finished downloads together.
    std::vector<std::string> started;
    std::unique_ptr<TessellariumWarpItemRestore> restore;
    TessellariumWarpManifest manifest;

    void SetUp() override
    {
        restore = std::make_unique<TessellariumWarpItemRestore>(TessellariumWarpItemRestore::Needs{
            .runtimeState = state,
            .operationGate = *gate.gate,
            .transfer = transfer,
            .warpRoot = [this] { return dir.path() / "Zira"; },
            .domainFolder = [this] { return dir.path() / "Domain"; },
            .download = [this](std::string key, std::string, std::filesystem::path file, double,
                               TessellariumWarpFileProgress, std::stop_token) -> QCoro::Task<void> {
                started.push_back(key);
                if (holdsDownloads) {
                    waiting.emplace_back();
                    // The local copy outlives the queue's element, which `finishNextDownload` pops
                    // before it resumes. Both copies stand for the same wait, so resuming the
                    // popped one wakes this coroutine.
                    auto wait = waiting.back();
                    co_await wait;
                }
                // Written after the wait, so a held download has produced nothing yet.
                writeFileBytes(file, objects.at(key));
            },
            .applyMaterializationState = {},
            .latestForegroundFailureDescription = {},
            .log = {}});
        // The manifest starts with its root folder alone; each test adds the entries it needs
        // before it calls `opening`, which copies the manifest.
        manifest.warpID = "W";
        manifest.manifestKey = "devices/d/warps/W/manifest";
        manifest.originalFolderPath = "/w";
        manifest.displayName = "w";
        manifest.rootMetadata = entryRecordingOnlyMode("/w", TessellariumWarpEntryKind::directory, 0755);
    }

    // Size, stored size and checksum are all taken from the bytes the download will write, so
    // entry and object agree. Names must differ within a test: a repeated name would replace the
    // stored bytes but add a second entry.
    void addFile(const std::string& name, const std::string& bytes)
    {
        auto entry = entryRecordingOnlyMode("/w/" + name, TessellariumWarpEntryKind::file, 0644);
        entry.size = entry.storedSize = static_cast<std::int64_t>(bytes.size());
        entry.payloadKey = "key-" + name;
        entry.contentChecksumSHA256 = crypto::sha256Hex(crypto::bytesOf(bytes));
        objects[*entry.payloadKey] = bytes;
        manifest.entries.push_back(entry);
    }

    // Without `held` the restore has to take the gate itself; with it, the caller says which
    // operation it already holds. Selecting "/w" asks for the whole tree, which lands in
    // "Chosen/w".
    TessellariumWarpItemRestore::Request opening(std::optional<TessellariumOperationKind> held = std::nullopt)
    {
        return {.manifest = manifest,
                .selectedPaths = {"/w"},
                .destination = dir.path() / "Chosen",
                .operationKind = TessellariumOperationKind::warpMaterialize,
                .preservesOriginalPaths = true,
                .replacesPlaceholders = false,
                .heldOperationKind = held,
                .completionProgressFraction = 1.0};
    }

    // Starts the restore; `done` is set once it returned or threw.
    QCoro::Task<void> run(TessellariumWarpItemRestore::Request request, bool& done,
                          std::optional<TessellariumWarpRestoreReport>& report)
    {
        // A failure is swallowed and leaves `report` empty, so callers detect it with
        // `ASSERT_TRUE(report)`. `done` is set on both paths, or the event loop would be driven
        // for ever. The request is taken by value because the coroutine can outlive the caller's
        // expression; `done` and `report` are references and must outlive the task.
        try {
            report = co_await restore->restoreWarpItems(std::move(request));
        } catch (...) {
        }
        done = true;
    }

    // Runs the restore to its end, the opening's hold included.
    std::optional<TessellariumWarpRestoreReport> runToEnd(TessellariumWarpItemRestore::Request request)
    {
        bool done = false;
        std::optional<TessellariumWarpRestoreReport> report;
        auto running = run(std::move(request), done, report);
        // A QCoro task starts at once, so the restore is already under way when the clock moves.
        // One second is more than the 0.75 s an opening stays shown.
        clock->advance(std::chrono::seconds(1));
        driveEventLoopUntil([&] { return done; });
        return report;
    }

    void finishNextDownload()
    {
        // The front is copied and popped before the resume, because resuming may let another
        // download start and append itself to the queue. The queue must not be empty.
        auto next = waiting.front();
        waiting.pop_front();
        next.resume();
    }
};

TEST_F(ItemRestore, TwelveFilesDownloadAtOnceAndTheNextStartsWhenOneEnds)
{
    // Counting from 100 keeps the names at three digits, f100 to f112, so their text order is also
    // their number order. The thirteenth file is f112 and holds "bytes of file 12".
    for (int i = 0; i < 13; ++i)
        addFile("f" + std::to_string(100 + i), "bytes of file " + std::to_string(i));
    holdsDownloads = true;
    bool done = false;
    std::optional<TessellariumWarpRestoreReport> report;
    auto running = run(opening(), done, report);
    driveEventLoopUntil([&] { return waiting.size() == 12; });
    // Gives a thirteenth download the chance to start wrongly; without this the count could be
    // read too early.
    drainEventLoop();
    EXPECT_EQ(started.size(), 12u) << "the thirteenth waits for a free place";
    EXPECT_EQ(state.get().currentTotalFileCount, 13);

    // The oldest waiting download is f100. Its end frees one place, which f112 takes, and it is
    // the one file counted as processed.
    finishNextDownload();
    driveEventLoopUntil([&] { return started.size() == 13; });
    EXPECT_EQ(started.back(), "key-f112");
    EXPECT_EQ(state.get().currentProcessedFileCount, 1);
    EXPECT_EQ(state.get().currentOperationDetail, "Restored 1 of 13: /w/f100.");

    // Twelve are waiting here, eleven of the first batch and f112. Nothing is left to start, so
    // the loop empties the queue for good.
    while (!waiting.empty())
        finishNextDownload();
    // The completed stage appears while the opening is still being held, so `done` needs the clock
    // to move as well.
    driveEventLoopUntil(
        [&] { return state.get().presentationStage == TessellariumWarpPresentationStage::completed; });
    clock->advance(std::chrono::seconds(1));
    driveEventLoopUntil([&] { return done; });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->restoredEntryCount, 13);
    EXPECT_EQ(readFileText(dir.path() / "Chosen" / "w" / "f112"), "bytes of file 12");
}

// An opening that ends at once still shows "Open complete" for 0.75 s, in the gate it took.
TEST_F(ItemRestore, AnOpeningStaysShownForThreeQuartersOfASecond)
{
    addFile("a.txt", "a");
    bool done = false;
    std::optional<TessellariumWarpRestoreReport> report;
    const auto start = tess::now();
    auto running = run(opening(), done, report);
    driveEventLoopUntil(
        [&] { return state.get().presentationStage == TessellariumWarpPresentationStage::completed; });
    drainEventLoop();
    // Subtracts the virtual time already spent, so the clock stands exactly 749 ms after the
    // start, one millisecond short of the hold's end.
    clock->advance(std::chrono::milliseconds(749) - (tess::now() - start));
    drainEventLoop();
    EXPECT_FALSE(done);
    EXPECT_EQ(state.get().currentOperationTitle, "Open complete");
    EXPECT_EQ(state.get().currentOperationDetail, "Materialized 1 item(s).");
    // The flag and the gate stay taken during the hold, so no other operation can begin while
    // "Open complete" is shown.
    EXPECT_TRUE(state.get().isRestoring);
    EXPECT_EQ(gate.gate->state().activeKind, TessellariumOperationKind::warpMaterialize);

    clock->advance(std::chrono::milliseconds(1));
    driveEventLoopUntil([&] { return done; });
    EXPECT_FALSE(state.get().isRestoring);
    EXPECT_EQ(state.get().currentProgressFraction, 1.0);
    EXPECT_EQ(gate.gate->state().activeKind, TessellariumOperationKind::idle);
}

// A restore flag left set while nothing holds the gate is stale and cleared; while something else runs
// it means a restore is active, and nothing changes.
TEST_F(ItemRestore, ALeftOverRestoringFlagOnlyStopsARestoreWhileTheGateIsHeld)
{
    addFile("a.txt", "a");
    auto flagged = state.get();
    flagged.isRestoring = true;
    flagged.currentOperationTitle = "Backing up";
    state.set(flagged);
    // A backup holds the gate, so the flag counts as a live restore and the request is refused.
    const auto held = runSync(gate.gate->beginOperation(TessellariumOperationKind::backup, "Backing up."));
    EXPECT_EQ(failureTextOf<BackupEngineError>([&] { (void)runSync(restore->restoreWarpItems(opening())); }),
              "A restore is already active.");
    // Compares the whole state, so the refusal may not alter even a title or a count.
    EXPECT_EQ(state.get(), flagged);
    gate.gate->finish(held);

    // The flag is still set from above; only the gate has become free. The same request now runs
    // to its end.
    const auto report = runToEnd(opening());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->restoredEntryCount, 1);
}

// Folders and links alone need no download: no file task starts and no temporary folder is made, while
// the folders still get their recorded modes, deepest first.
TEST_F(ItemRestore, FoldersAndLinksAloneStartNoDownload)
{
    manifest.entries.push_back(entryRecordingOnlyMode("/w/a", TessellariumWarpEntryKind::directory, 0750));
    manifest.entries.push_back(entryRecordingOnlyMode("/w/a/b", TessellariumWarpEntryKind::directory, 0710));
    auto link = entryRecordingOnlyMode("/w/a/b/link", TessellariumWarpEntryKind::symlink, 0777);
    // The target does not exist. The link must be restored as text, and `read_symlink` below reads
    // it without following it.
    link.symlinkTarget = "../elsewhere";
    manifest.entries.push_back(link);
    const auto report = runToEnd(opening());
    ASSERT_TRUE(report);
    // Two folders and one link; the root is not counted.
    EXPECT_EQ(report->restoredEntryCount, 3);
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Zira" / "TemporaryDownloads"));
    const auto opened = dir.path() / "Chosen" / "w";
    EXPECT_EQ(std::filesystem::read_symlink(opened / "a" / "b" / "link"), "../elsewhere");
    EXPECT_EQ(std::filesystem::status(opened / "a").permissions(), std::filesystem::perms(0750));
    EXPECT_EQ(std::filesystem::status(opened / "a" / "b").permissions(), std::filesystem::perms(0710));
    EXPECT_EQ(std::filesystem::status(opened).permissions(), std::filesystem::perms(0755));
}

// A caller that holds the gate keeps it, whether the restore succeeds or fails.
TEST_F(ItemRestore, AGateTheCallerHoldsIsNeverFinished)
{
    addFile("a.txt", "a");
    const auto held =
        runSync(gate.gate->beginOperation(TessellariumOperationKind::warpMaterialize, "Loading."));
    // Same opening as in the hold test, but there the gate ended idle because the restore had
    // taken it itself.
    const auto report = runToEnd(opening(held));
    ASSERT_TRUE(report);
    EXPECT_EQ(gate.gate->state().activeKind, TessellariumOperationKind::warpMaterialize);
    // The detail of each item reached the gate the caller holds.
    EXPECT_EQ(gate.gate->state().detail, "Restored 1 of 1: /w/a.txt.");

    // The gate is still held from the first half. A path that the manifest lacks makes the restore
    // fail, which must clear the restoring flag and still leave the gate alone.
    auto missing = opening(held);
    missing.selectedPaths = {"/w/none"};
    EXPECT_EQ(failureTextOf<BackupEngineError>([&] { (void)runSync(restore->restoreWarpItems(missing)); }),
              "The requested restore path /w/none does not exist in the selected snapshot.");
    EXPECT_FALSE(state.get().isRestoring);
    EXPECT_EQ(gate.gate->state().activeKind, TessellariumOperationKind::warpMaterialize);
    // The test began the operation, so the test ends it.
    gate.gate->finish(held);
}

} // namespace
} // namespace tess::test
