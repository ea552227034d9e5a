// The cost line a first backup leaves in the activity log, walked through the real windows on the
// offscreen platform: one computer (its own home, settings and daemon, which its supervisor launches from
// the bundle on a free loopback port) is set up through guided setup with its own account and a chosen
// folder and backs up with Scan now. The publication's line says what the backup bucket holds once the
// snapshot is published, measured then, not the figures of a live-state pass taken before its uploads.

#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/ActivityLogTime.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppController.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/TessellariumActivityLogStore.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdText.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "renterd/objects/RenterdObjectTransfer.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::islandStatus;
using test::named;

struct FirstBackupCostLineWalk : ::testing::Test, test::RelaunchableHome {
    fs::path folder = root.path() / "Letters";
};

// Bytes that neither compress nor repeat, so that the payloads hold at least the file's size.
std::string unrepeatingBytes(std::size_t count)
{
    std::mt19937 random(20270105);
    std::string bytes(count, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random() & 0xff);
    return bytes;
}

TEST_F(FirstBackupCostLineWalk, ThePublicationsLineNamesWhatTheBucketHoldsOnceTheSnapshotIsPublished)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    test::startPastTheActivityLog(paced.clock());
    fs::create_directories(folder);
    test::writeFileBytes(folder / "first.bin", unrepeatingBytes(150'000));

    auto window = launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    window->keepTheSeedMadeHere();
    auto* view = window->present();
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);
    const auto describe = [&] {
        std::string text =
            islandStatus(view) + "\n" + window->second->engine->liveState().get().activityDescription;
        for (const auto& line : window->shell.log)
            text += "\n" + line.source + "/" + line.kind + ": " + line.message;
        return text;
    };
    const auto walkStarted = paced.clock().now();

    test::walkGuidedSetupWithThisAccount(view, *chooser, {folder});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return window->setup().isComplete.get(); }, 30s))
        << describe();

    // Scan now from the actions. The first small change waits below the upload threshold for a day;
    // a day later it goes up.
    auto& engine = *window->second->engine;
    const auto published = [&] { return test::runSync(engine.loadLocalManifestIndex()).size(); };
    const auto scanNowToItsEnd = [&] {
        const auto finishedBefore = engine.liveState().get().lastScanFinishedAt;
        engine.runScheduling().setSuspendedForTests(false);
        view->refresh();
        if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
            click(view, "Show controls", "lowerIslandToggle");
        ASSERT_FALSE(HasFatalFailure());
        if (!named<QPushButton>(view, "Scan now"))
            click(view, "Actions", "sectionButton");
        ASSERT_FALSE(HasFatalFailure());
        click(view, "Scan now");
        ASSERT_FALSE(HasFatalFailure()) << engine.customerScanBlockingReason().value_or("");
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                const auto& state = engine.liveState().get();
                return state.lastScanFinishedAt != finishedBefore && !state.isRunningBackup &&
                       window->second->gate->state().activeKind == TessellariumOperationKind::idle &&
                       !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
                       !state.isFinalizingSnapshot;
            },
            180s))
            << describe();
        test::drainEventLoop();
        view->refresh();
    };
    for (int pass = 0; pass < 2 && published() == 0; ++pass) {
        if (pass > 0)
            paced.clock().advance(25h);
        scanNowToItsEnd();
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(published(), 1u) << describe();
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();

    // The publication's cost line, written by this program's run (the log lists the newest first).
    std::optional<std::string> line;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        if (entry.recordedAt >= walkStarted && entry.source == "renterd Billing" &&
            entry.message.find(" snapshot publication - ") != std::string::npos &&
            entry.message.find("Current snapshots now store ") != std::string::npos) {
            line = entry.message;
            break;
        }
    ASSERT_TRUE(line) << describe();
    SCOPED_TRACE(*line);

    // What the bucket holds now: the published snapshot's payloads and manifest.
    auto& service = *window->second->service;
    const auto configuration = service.currentLaunchConfiguration();
    const auto objects = test::runSync(
        service.objectTransfer().listAllObjects("", RenterdObjectTransfer::kBackupBucket, configuration,
                                                service.localAPIPassword(configuration), false));
    const auto held = summarizeBackupBucketObjects(objects, {});
    ASSERT_EQ(held.manifestCount, 1) << describe();
    ASSERT_GE(held.payloadBytes, 150'000u);
    const auto bytes = [](std::uint64_t count) { return renterdFileStyleByteCount(count); };
    EXPECT_NE(line->find("Current snapshots now store " + bytes(held.payloadBytes + held.manifestBytes) +
                         " logical (" + bytes(held.payloadBytes) + " payloads, " + bytes(held.manifestBytes) +
                         " manifests)."),
              std::string::npos);
    EXPECT_EQ(line->find("now store Zero KB logical"), std::string::npos);
}

} // namespace
} // namespace tess
