#include "warp/controller/TessellariumWarpEntryPoints.h"
#include "warp/TessellariumWarpController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp/WarpTestGate.h"

#include "tests/warp-model/WarpModelSamples.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {
namespace {

// The controller as the program builds it, over a gate, settings and a shared Zira folder of the
// test's own, with the approvals it takes and gives back counted.
struct WarpEntries : ::testing::Test {
    test::TemporaryDirectory folder;
    test::WarpTestGate gating{folder.path()};
    test::MemorySettings& settings = gating.settings;
    std::unique_ptr<TessellariumOperationGate>& gate = gating.gate;
    bool frozen = false;
    TessellariumWarpBackupActivity activity;
    std::vector<std::string> log;
    int approvalsBegun = 0;
    std::vector<std::optional<std::string>> approvalsEnded;
    std::unique_ptr<TessellariumWarpController> warp;

    std::filesystem::path warpRoot() const { return folder.path() / "group" / "Zira"; }

    void SetUp() override
    {
        TessellariumWarpControllerServices s;
        s.warpRoot = [this] { return warpRoot(); };
        s.log = [this](const std::string&, const std::string& kind, const std::string& message) {
            log.push_back(kind + ": " + message);
        };
        s.settings = &settings;
        s.operationGate = gate.get();
        s.ownerFreezeIsActive = [this] { return frozen; };
        s.backupActivity = [this] { return activity; };
        s.beginUserInitiatedTransfer = [this](TessellariumUserInitiatedTransferKind, std::string,
                                              bool) -> QCoro::Task<std::optional<std::string>> {
            co_return "approval-" + std::to_string(++approvalsBegun);
        };
        s.endUserInitiatedTransfer = [this](const std::optional<std::string>& id) {
            approvalsEnded.push_back(id);
        };
        warp = std::make_unique<TessellariumWarpController>(std::move(s));
    }

    // A marker folder "Docs" with one subfolder, and a folder "Other" outside any Zira.
    std::filesystem::path makeMarkerFolder()
    {
        const auto docs = folder.path() / "Docs";
        std::filesystem::create_directories(docs / "sub");
        test::writeFileBytes(docs / ".tessellarium-warped.json", std::string_view("{}"));
        std::filesystem::create_directories(folder.path() / "Other");
        return docs;
    }
};

const std::string kOwnerFreeze =
    " is unavailable while the exact Fresh Installation transaction preserves owner state.";

TEST_F(WarpEntries, EveryEntryRefusesWithItsOwnSentenceAndGivesBackWhatItTook)
{
    const auto docs = makeMarkerFolder();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> run;
        std::string sentence;
    };
    const auto warpDocs = [&] { (void)test::runSync(warp->warpFolder(docs)); };
    const auto restoreDocs = [&] { (void)test::runSync(warp->restoreMarkerFolder(docs, false)); };
    const auto open = [&](const std::filesystem::path& item) {
        return [this, item] { (void)test::runSync(warp->materializeMarkerItem(item, false)); };
    };
    TessellariumWarpBackupActivity running;
    running.isRunningBackup = true;
    const std::string busy = "Tessellarium busy failed. Backup is still finishing its Ziz3 Oreve upload. "
                             "Finish that operation before "
                             "starting ";
    const std::vector<Case> cases = {
        {"warp",
         {},
         warpDocs,
         "Zira failed. Zira is not available yet: Docs was not warped and was left as it is."},
        {"warp while frozen", [&] { frozen = true; }, warpDocs,
         "Fresh Installation owner freeze failed. Zira" + kOwnerFreeze},
        {"warp while a backup runs", [&] { activity = running; }, warpDocs, busy + "warping folder."},
        {"restore",
         {},
         restoreDocs,
         "Zira restore failed. Restoring from Zira is not available yet: Docs was left as it is."},
        {"restore while a backup runs", [&] { activity = running; }, restoreDocs,
         busy + "restoring warped files."},
        {"open an item",
         {},
         open(docs / "sub"),
         "Zira materialize failed. Opening warped items is not available yet: Docs was left as it is."},
        {"open outside any Zira",
         {},
         open(folder.path() / "Other" / "file.txt"),
         "Zira materialize failed. file.txt is not inside a Tessellarium warped folder."},
        {"open the marker folder",
         {},
         open(docs / "."),
         "Zira materialize failed. Choose a file or subfolder inside the warped folder. Use Restore from "
         "Tessellarium on the warped folder itself."},
        {"open the marker file",
         {},
         open(docs / ".tessellarium-warped.json"),
         "Zira materialize failed. The Tessellarium marker file cannot be materialized."},
        {"open while a backup runs", [&] { activity = running; }, open(docs / "sub"),
         busy + "opening warped files."},
        {"open while frozen", [&] { frozen = true; }, open(docs / "sub"),
         "Fresh Installation owner freeze failed. Opening a warped item" + kOwnerFreeze},
        {"open while a local change waits",
         [&] {
             std::filesystem::create_directories(warpRoot());
             test::writeFileBytes(warpRoot() / "LocalMutationJournal.json",
                                  test::sampleLocalMutationJournalText());
         },
         open(docs / "sub"),
         "Zira recovery in progress failed. Opening a warped item is waiting for Tessellarium to reconcile "
         "an "
         "interrupted local Zira transaction. Every copy remains protected."},
    };
    for (const auto& c : cases) {
        frozen = false;
        activity = {};
        std::filesystem::remove(warpRoot() / "LocalMutationJournal.json");
        if (c.arrange)
            c.arrange();
        const int begun = approvalsBegun;
        const auto ended = approvalsEnded.size();
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(c.run), c.sentence) << c.what;
        EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle) << c.what;
        EXPECT_EQ(approvalsEnded.size() - ended, static_cast<std::size_t>(approvalsBegun - begun)) << c.what;
    }
    // Nothing was changed on disk by any refusal.
    EXPECT_TRUE(std::filesystem::exists(docs / ".tessellarium-warped.json"));
    EXPECT_TRUE(std::filesystem::is_directory(docs / "sub"));
}

// The entry points alone, with work of the test's own behind them.
struct WarpEntryPart : ::testing::Test {
    test::TemporaryDirectory folder;
    test::WarpTestGate gating{folder.path()};
    test::MemorySettings& settings = gating.settings;
    std::unique_ptr<TessellariumOperationGate>& gate = gating.gate;
    Published<TessellariumWarpRuntimeState> state;
    std::vector<std::string> log;
    std::vector<TessellariumWarpForegroundFailureKind> recorded;
    std::vector<TessellariumWarpForegroundFailureKind> resolved;
    std::vector<std::pair<TessellariumWarpRequestBlockReason, std::string>> presented;
    bool internetBlocks = false;
    std::function<QCoro::Task<TessellariumWarpRestoreReport>()> download;
    std::unique_ptr<TessellariumWarpEntryPoints> entries;

    void SetUp() override
    {
        TessellariumWarpEntryPoints::Needs needs{state, *gate, {}, {}, {}, {}, {}, {}, {}, {},
                                                 {},    {},    {}, {}, {}, {}, {}, {}, {}};
        needs.requireReconciledWarpState = [](const std::string&) {};
        needs.requirePersistedStateSafe = [](const std::string&) {};
        needs.beginUserInitiatedTransfer = [](TessellariumUserInitiatedTransferKind, std::string,
                                              bool) -> QCoro::Task<std::optional<std::string>> {
            co_return "a";
        };
        needs.endUserInitiatedTransfer = [](const std::optional<std::string>&) {};
        needs.internetBlocksAutomaticTransfers = [this] { return internetBlocks; };
        needs.backupActivity = [] { return TessellariumWarpBackupActivity{}; };
        needs.runWarpPipeline = [](std::filesystem::path folder,
                                   std::stop_token token) -> QCoro::Task<TessellariumWarpManifest> {
            // A warp that takes an hour, unless it is stopped.
            co_await sleepFor(std::chrono::hours(1), token);
            throwIfCancelled(token);
            TessellariumWarpManifest manifest;
            manifest.originalFolderPath = folder.string();
            co_return manifest;
        };
        needs.readOwnedMarkerManifest = [](const std::filesystem::path& marker) {
            TessellariumWarpManifest manifest;
            manifest.displayName = "Docs";
            manifest.originalFolderPath = marker.string();
            manifest.rootMetadata.relativePath = marker.string();
            TessellariumWarpEntry entry;
            entry.relativePath = (marker / "sub").string();
            manifest.entries.push_back(entry);
            return manifest;
        };
        needs.materializeWarpItems = [this](TessellariumWarpManifest, std::vector<std::string>,
                                            std::filesystem::path) { return download(); };
        needs.recordForegroundFailure = [this](const std::exception_ptr&,
                                               TessellariumWarpForegroundFailureKind kind) {
            recorded.push_back(kind);
        };
        needs.resolveForegroundFailure = [this](TessellariumWarpForegroundFailureKind kind) {
            resolved.push_back(kind);
        };
        needs.latestForegroundFailureDescription = [] { return std::optional<std::string>(); };
        needs.presentWarpNotStarted = [this](TessellariumWarpRequestBlockReason reason,
                                             const std::string& message) {
            presented.emplace_back(reason, message);
        };
        needs.log = [this](const std::string& kind, const std::string& message) {
            log.push_back(kind + ": " + message);
        };
        entries = std::make_unique<TessellariumWarpEntryPoints>(std::move(needs));
    }
};

TEST_F(WarpEntryPart, ASecondWarpIsRefusedAtOnceAndLeavesTheRunningOneAlone)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    std::optional<TessellariumWarpManifest> first;
    auto running = [](TessellariumWarpEntryPoints& e,
                      std::optional<TessellariumWarpManifest>& out) -> QCoro::Task<void> {
        out = co_await e.warpFolder("/home/someone/Docs");
    }(*entries, first);
    test::drainEventLoop();
    const auto second = [&] { (void)test::runSync(entries->warpFolder("/home/someone/Music")); };
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(second),
              "Zira failed. Another Zira operation is already running.");
    EXPECT_FALSE(first) << "the running warp goes on";
    clock->advance(std::chrono::hours(1));
    test::driveEventLoopUntil([&] { return first.has_value(); });
    EXPECT_EQ(first->originalFolderPath, "/home/someone/Docs");
    // Once it ended, the next warp is admitted.
    std::optional<TessellariumWarpManifest> third;
    auto next = [](TessellariumWarpEntryPoints& e,
                   std::optional<TessellariumWarpManifest>& out) -> QCoro::Task<void> {
        out = co_await e.warpFolder("/home/someone/Music");
    }(*entries, third);
    clock->advance(std::chrono::hours(1));
    test::driveEventLoopUntil([&] { return third.has_value(); });
    EXPECT_EQ(third->originalFolderPath, "/home/someone/Music");
}

TEST_F(WarpEntryPart, AWarpRefusedAsARequestIsPresentedAndThrownAgainAsTheSameRefusal)
{
    TessellariumWarpEntryPoints::Needs needs{state, *gate, {}, {}, {}, {}, {}, {}, {}, {},
                                             {},    {},    {}, {}, {}, {}, {}, {}, {}};
    needs.runWarpPipeline = [](std::filesystem::path,
                               std::stop_token) -> QCoro::Task<TessellariumWarpManifest> {
        throw TessellariumWarpRequestValidationError(TessellariumWarpRequestBlockReason::invalidFolder,
                                                     "Choose a folder.");
        co_return TessellariumWarpManifest{};
    };
    needs.presentWarpNotStarted = [this](TessellariumWarpRequestBlockReason reason,
                                         const std::string& message) {
        presented.emplace_back(reason, message);
    };
    TessellariumWarpEntryPoints refusing(std::move(needs));
    const auto failure = test::failureOf([&] { (void)test::runSync(refusing.warpFolder("/nowhere")); });
    const auto refusal = test::errorOf<TessellariumWarpRequestValidationError>(failure);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason(), TessellariumWarpRequestBlockReason::invalidFolder);
    EXPECT_EQ(refusal->message(), "Choose a folder.");
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].second, "Choose a folder.");
    // A refused warp leaves no warp running: the next one is refused for its own reason again.
    EXPECT_EQ(test::failureTextOf<TessellariumWarpRequestValidationError>(
                  [&] { (void)test::runSync(refusing.warpFolder("/nowhere")); }),
              "Choose a folder.");
}

TEST_F(WarpEntryPart, AMaterializeStoppedByTheNetworkIsPausedAndAnyOtherFailureIsKept)
{
    const auto docs = folder.path() / "Docs";
    std::filesystem::create_directories(docs / "sub");
    test::writeFileBytes(docs / ".tessellarium-warped.json", std::string_view("{}"));
    const auto failWith = [this](std::exception_ptr error) {
        download = [error]() -> QCoro::Task<TessellariumWarpRestoreReport> {
            std::rethrow_exception(error);
            co_return TessellariumWarpRestoreReport{};
        };
    };
    const auto open = [&] { (void)test::runSync(entries->materializeMarkerItem(docs / "sub", false)); };

    internetBlocks = true;
    failWith(std::make_exception_ptr(std::runtime_error("The download stopped.")));
    EXPECT_EQ(test::failureTextOf(open), "The download stopped.");
    EXPECT_EQ(state.get().currentOperationTitle, "Open paused");
    EXPECT_EQ(state.get().currentOperationDetail,
              "The connection was interrupted. No verified local data was "
              "removed; retry when the connection is available.");
    EXPECT_TRUE(recorded.empty());
    EXPECT_EQ(log.back(),
              "action: Paused opening warped file safely after a network interruption. Existing remote "
              "and local data was preserved, and no persistent Zira fault was created.");

    internetBlocks = false;
    EXPECT_EQ(test::failureTextOf(open), "The download stopped.");
    EXPECT_EQ(state.get().currentOperationTitle, "Open failed");
    EXPECT_EQ(state.get().currentOperationDetail, "The download stopped.");
    EXPECT_EQ(state.get().presentationStage, TessellariumWarpPresentationStage::failed);
    EXPECT_EQ(recorded, std::vector{TessellariumWarpForegroundFailureKind::materialization});
    EXPECT_EQ(log.back(), "error: Opening warped file failed for Docs: The download stopped.");

    download = []() -> QCoro::Task<TessellariumWarpRestoreReport> {
        co_return TessellariumWarpRestoreReport{};
    };
    (void)test::runSync(entries->materializeMarkerItem(docs / "sub", false));
    EXPECT_EQ(resolved, std::vector{TessellariumWarpForegroundFailureKind::materialization});
}

} // namespace
} // namespace tess
