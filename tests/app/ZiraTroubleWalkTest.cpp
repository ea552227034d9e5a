// A person warps a folder from the control window's Zira row while something goes wrong: the storage
// daemon ends during the upload or while the network confirms the data, the program is quit and started
// again, a sample the daemon hands back is not what was sent, Zira will not start on the folder chosen,
// or the disk has no room to bring a warped folder back. The program's controller, its window and the
// Zira controller as the program composes them, over the local daemon the test starts on 127.0.0.1;
// widgets are found by their accessible names, the file manager's requests are the files its actions
// write.

#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/ProgramZiraWalkFixture.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppComposition.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpManifestCodec.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>

using namespace std::chrono_literals;

namespace tess::test {
namespace {

struct ZiraTroubleWalk : ProgramZiraWalk {
    // The services the program's controller was made with, for its next start.
    TessellariumAppServices programServices;
    // Whether the daemon stops as the warp starts to wait for the network's confirmation, and how to
    // start it again on its address once it has.
    bool stopAtDurabilityWait = false;
    std::optional<LocalDaemonProcess::Settings> restartSettings;

    // The person presses "Zira folder" in the Actions section and chooses `chosen` in the folder chooser.
    void pressZiraFolderChoosing(const std::filesystem::path& chosen)
    {
        chooser->answers = {{chosen}};
        click(view, "Zira folder", "actionRow");
    }

    // Whether the warp comes to upload its files and has processed at least `files` of them.
    bool uploadingWithAtLeast(std::int64_t files)
    {
        return driveEventLoopUntilWithin(
            [&] {
                const auto& state = warp->runtimeState.get();
                return state.currentOperationDetail.starts_with("Uploading ") &&
                       state.currentProcessedFileCount >= files;
            },
            std::chrono::seconds(600));
    }

    void amendWarpServices(TessellariumWarpControllerServices& services) override
    {
        auto durable = services.transfers.waitUntilDurable;
        services.transfers.waitUntilDurable = [this, durable](std::map<std::string, std::int64_t> sizes,
                                                              std::string manifestKey, double timeout,
                                                              std::stop_token token) -> QCoro::Task<void> {
            if (stopAtDurabilityWait && !restartSettings)
                restartSettings = stopDaemon();
            co_await durable(std::move(sizes), std::move(manifestKey), timeout, std::move(token));
        };
    }

    void composeServices(TessellariumAppServices& services) override
    {
        ProgramZiraWalk::composeServices(services);
        programServices = services;
    }

    void SetUp() override
    {
        ProgramZiraWalk::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // As the program's launch does: the shell looks for queued file-manager requests every 30 s.
        controller->observeFinderHandoffs();
    }

    // The program quits: its controller and its Zira side go; what Zira keeps on disk stays.
    void quitProgram()
    {
        controller.reset();
        drainEventLoop();
        view = nullptr;
        warp.reset();
    }

    // The program starts again over the same data root, and the person opens the control window.
    void startProgramAgain()
    {
        auto services = programWarpServices(warpSettings, domainManager);
        amendWarpServices(services);
        warp = std::make_unique<TessellariumWarpController>(std::move(services));
        programServices.warp = warp.get();
        controller = std::make_unique<TessellariumAppController>(programServices);
        controller->observeFinderHandoffs();
        controller->presentMainWindow();
        drainEventLoop();
        ASSERT_TRUE(controller->controlWindow());
        view = first<TessellariumControlWindowView>(controller->controlWindow());
        ASSERT_TRUE(view);
        view->setItemChooser(chooser);
    }

    bool ziraLogged(const std::string& start) const
    {
        return std::any_of(log.begin(), log.end(), [&](const auto& entry) {
            return entry.source == "Zira" && entry.message.starts_with(start);
        });
    }

    // Every item under the folder: a folder, a link and its target, or a file and its bytes.
    static std::map<std::string, std::string> listing(const std::filesystem::path& top)
    {
        std::map<std::string, std::string> items;
        for (const auto& item : std::filesystem::recursive_directory_iterator(top)) {
            const auto status = std::filesystem::symlink_status(item.path());
            auto& text = items[item.path().lexically_relative(top).string()];
            if (std::filesystem::is_symlink(status))
                text = "link:" + std::filesystem::read_symlink(item.path()).string();
            else if (std::filesystem::is_directory(status))
                text = "folder";
            else
                text = readWholeFile(item.path());
        }
        return items;
    }

    std::vector<TessellariumWarpManifest> mirroredManifests() const
    {
        std::vector<TessellariumWarpManifest> manifests;
        std::error_code error;
        for (const auto& item : std::filesystem::directory_iterator(warpRoot / "ManifestMirror", error))
            manifests.push_back(decodeWarpManifestJSON(readWholeFileBytes(item.path())));
        return manifests;
    }
    std::size_t mirroredManifestCount() const { return mirroredManifests().size(); }

    LocalDaemonProcess::Settings stopDaemon()
    {
        auto restart = daemon->settings();
        restart.extraArguments.insert(restart.extraArguments.end(), {"--http", daemon->address()});
        daemon->terminate();
        daemon.reset();
        return restart;
    }

    // The queued request ends in "Zira complete" under the actions, and the folder is a marker folder
    // whose manifest holds every file of `before` with its own size and bytes, each behind its link.
    void expectWarpedWhole(const std::filesystem::path& folder,
                           const std::map<std::string, std::string>& before)
    {
        const std::string done = "Zira complete. Warped " + folder.filename().string() + ".";
        // Until the files go up, the program waits for its watch or its next retry; the upload and the
        // network's confirmation then run at the usual pace, as the daemon needs real time for them.
        ASSERT_TRUE(hurriedUntil([&] {
            view->refresh();
            return warp->runtimeState.get().currentOperationDetail.starts_with("Uploading ") ||
                   actionsLine() == done;
        })) << actionsLine();
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                view->refresh();
                return actionsLine() == done;
            },
            900s))
            << actionsLine() << " | " << warp->runtimeState.get().currentOperationTitle << ": "
            << warp->runtimeState.get().currentOperationDetail;
        EXPECT_FALSE(warp->runtimeState.get().lastErrorDescription)
            << *warp->runtimeState.get().lastErrorDescription;
        const auto manifests = mirroredManifests();
        ASSERT_EQ(manifests.size(), 1u) << "one Zira of the folder, not one per attempt";
        const auto& manifest = manifests.front();
        EXPECT_EQ(manifest.status, TessellariumWarpStatus::replaced);
        EXPECT_TRUE(std::filesystem::exists(folder / ".tessellarium-warped.json"));
        int files = 0;
        for (const auto& entry : manifest.entries) {
            if (entry.kind != TessellariumWarpEntryKind::file)
                continue;
            ++files;
            const auto relative =
                std::filesystem::path(entry.relativePath).lexically_relative(folder).string();
            ASSERT_TRUE(before.contains(relative)) << relative;
            const auto& bytes = before.at(relative);
            EXPECT_EQ(entry.size, static_cast<std::int64_t>(bytes.size())) << relative;
            EXPECT_EQ(entry.contentChecksumSHA256, crypto::sha256Hex(crypto::bytesOf(bytes))) << relative;
            EXPECT_TRUE(std::filesystem::is_symlink(entry.relativePath)) << relative;
        }
        EXPECT_EQ(files, std::count_if(before.begin(), before.end(), [](const auto& item) {
                      return item.second != "folder" && !item.second.starts_with("link:");
                  }));
        EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
    }
};
// The daemon stops while the folder's files go up. The window says Zira waits for Ziz3 Oreve and will
// retry, never that it is done or failed; the folder stays whole as it was; once the daemon is back the
// queued request is taken up again by the program's own watch for requests, and the folder becomes a
// marker folder of every file (the fixture's photo among them), each stored with its own bytes.
TEST_F(ZiraTroubleWalk, ADaemonStoppedDuringTheUploadLeavesTheFolderWholeAndTheZiraFinishesOnceItIsBack)
{
    const auto photos = folder / "photos";
    // Enough files that half of the first subfolder is still to go up when the daemon stops, so the
    // retry names a file of batch-0 and most of the folder is left; each file more only adds upload
    // time (all of them go up twice).
    constexpr int fileCount = 48;
    constexpr int perBatch = fileCount / 4;
    for (int i = 0; i < fileCount; ++i)
        writeFileBytes(photos / ("batch-" + std::to_string(i / perBatch)) /
                           ("file-" + std::to_string(i) + ".txt"),
                       std::string(2'000 + i, static_cast<char>('a' + i % 26)) + std::to_string(i));
    const auto before = listing(photos);
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    pressZiraFolderChoosing(photos);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(uploadingWithAtLeast(perBatch / 2)) << warp->runtimeState.get().currentOperationTitle << ": "
                                                    << warp->runtimeState.get().currentOperationDetail;
    auto restart = stopDaemon();

    // While the daemon is gone: what the window says, and the folder as it was at every turn.
    std::set<std::string> titles;
    std::set<std::string> lines;
    bool folderWhole = true;
    {
        PacedVirtualTime::Hurry hurry(*time, kHurry);
        const auto stoppedAt = now();
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                view->refresh();
                titles.insert(warp->runtimeState.get().currentOperationTitle);
                if (!actionsLine().empty())
                    lines.insert(actionsLine());
                folderWhole = folderWhole && listing(photos) == before;
                return now() - stoppedAt > 120s && titles.contains("Zira queued");
            },
            300s));
    }
    EXPECT_TRUE(folderWhole) << "the folder changed while the daemon was gone";
    EXPECT_TRUE(titles.contains("Waiting for Ziz3 Oreve")) << ::testing::PrintToString(titles);
    for (const auto& title : titles)
        EXPECT_TRUE(title != "Zira complete" && title != "Zira failed" && title != "Replacing Zira") << title;
    EXPECT_EQ(lines,
              std::set<std::string>{"Zira queued. Waiting for Ziz3 Oreve. Zira will retry automatically."});
    EXPECT_TRUE(ziraLogged("Retrying " + (photos / "batch-0").string()));
    EXPECT_TRUE(ziraLogged("Deferred Finder warpFolder handoff for " + photos.string() +
                           ". The queued request will retry automatically."));
    EXPECT_FALSE(std::filesystem::exists(photos / ".tessellarium-warped.json"));
    EXPECT_FALSE(warp->runtimeState.get().lastErrorDescription)
        << *warp->runtimeState.get().lastErrorDescription;

    // The daemon is back on its address; the queued request ends in a marker folder of every file.
    daemon = std::make_unique<LocalDaemonProcess>(restart);
    expectWarpedWhole(photos, before);
}

// The daemon stops during the upload and the person quits while Zira waits for it. The request stays
// queued on disk with the folder whole; the daemon is back, the program starts again, and its own watch
// for requests warps the folder, once.
TEST_F(ZiraTroubleWalk, AZiraQueuedForTheDaemonAtQuitIsTakenUpByTheNextStartAndWarpsTheFolderWhole)
{
    const auto photos = folder / "photos";
    // Files enough that most are still to go up when the daemon stops after the fifth; the next start
    // uploads them all again.
    for (int i = 0; i < 20; ++i)
        writeFileBytes(photos / ("file-" + std::to_string(i) + ".txt"),
                       std::string(2'500 + i, static_cast<char>('p' + i % 8)) + std::to_string(i));
    const auto before = listing(photos);
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    pressZiraFolderChoosing(photos);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(uploadingWithAtLeast(5));
    auto restart = stopDaemon();
    // What the island and the tray say while Zira waits for the daemon.
    std::set<std::string> island;
    std::set<std::string> trayDiffers;
    {
        PacedVirtualTime::Hurry hurry(*time, kHurry);
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                view->refresh();
                island.insert(islandStatus(view));
                const auto tray = controller->makeTrayStatusRenderSnapshot().presentation;
                if (tray.title + " | " + tray.detail != islandStatus(view))
                    trayDiffers.insert(tray.title + " | " + tray.detail + " <> " + islandStatus(view));
                return actionsLine() ==
                           "Zira queued. Waiting for Ziz3 Oreve. Zira will retry automatically." &&
                       !controller->isProcessingWarpHandoffs();
            },
            300s))
            << actionsLine();
    }
    EXPECT_TRUE(trayDiffers.empty()) << ::testing::PrintToString(trayDiffers);
    // The warp, then the daemon the program is bringing back; never a Zira finished or failed.
    EXPECT_TRUE(island.contains("Warping | Protecting selected files with Zira."))
        << ::testing::PrintToString(island);
    for (const auto& said : island)
        EXPECT_TRUE(said.find("failed") == std::string::npos &&
                    said.find("Zira complete") == std::string::npos &&
                    said.find("issue") == std::string::npos)
            << said;
    quitProgram();
    std::size_t queued = 0;
    for (const auto& item : std::filesystem::directory_iterator(warpRoot / "FinderHandoff"))
        queued += item.path().extension() == ".json";
    EXPECT_EQ(queued, 1u) << "the request did not outlast the quit";
    EXPECT_EQ(listing(photos), before);
    EXPECT_EQ(mirroredManifestCount(), 0u);

    daemon = std::make_unique<LocalDaemonProcess>(restart);
    startProgramAgain();
    ASSERT_FALSE(HasFatalFailure());
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    expectWarpedWhole(photos, before);
}

// The daemon stops just as the network is to confirm the uploaded data, and stays away. The Zira ends as
// failed with the reason, the folder never replaced; the person quits, the daemon is back, the program
// starts again still showing the failure, and the same row warps the folder whole, once.
TEST_F(ZiraTroubleWalk,
       ADaemonLostDuringTheDurabilityWaitFailsTheZiraWithTheFolderWholeAndTheNextStartWarpsIt)
{
    const auto photos = folder / "photos";
    for (int i = 0; i < 20; ++i)
        writeFileBytes(photos / ("file-" + std::to_string(i) + ".txt"),
                       std::string(3'000 + i, static_cast<char>('k' + i % 10)) + std::to_string(i));
    const auto before = listing(photos);
    stopAtDurabilityWait = true;
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    pressZiraFolderChoosing(photos);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return restartSettings.has_value(); }, 600s))
        << warp->runtimeState.get().currentOperationTitle << ": "
        << warp->runtimeState.get().currentOperationDetail;
    const std::string reason = "renterd did not become responsive again during backup upload recovery.";
    std::set<std::string> titles;
    bool folderWhole = true;
    {
        PacedVirtualTime::Hurry hurry(*time, kHurry);
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                view->refresh();
                titles.insert(warp->runtimeState.get().currentOperationTitle);
                folderWhole = folderWhole && listing(photos) == before;
                return !actionsLine().empty();
            },
            300s))
            << warp->runtimeState.get().currentOperationTitle << ": "
            << warp->runtimeState.get().currentOperationDetail;
    }
    EXPECT_TRUE(titles.contains("Securing Zira")) << ::testing::PrintToString(titles);
    for (const auto& title : titles)
        EXPECT_TRUE(title != "Zira complete" && title != "Replacing Zira" && title != "Verifying Zira")
            << title;
    EXPECT_EQ(actionsLine(), "Zira failed. " + reason);
    EXPECT_EQ(warp->runtimeState.get().lastErrorDescription, reason);
    EXPECT_TRUE(ziraLogged("Zira failed for " + photos.string() + ": " + reason));
    EXPECT_TRUE(folderWhole);
    EXPECT_EQ(listing(photos), before);
    EXPECT_EQ(mirroredManifestCount(), 0u)
        << "a manifest was recorded for a Zira the network never confirmed";
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);

    // Quit; the daemon comes back; the program starts again, and still says what failed.
    quitProgram();
    daemon = std::make_unique<LocalDaemonProcess>(*restartSettings);
    startProgramAgain();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(warp->runtimeState.get().lastErrorDescription, reason);
    EXPECT_EQ(listing(photos), before);
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    pressZiraFolderChoosing(photos);
    ASSERT_FALSE(HasFatalFailure());
    expectWarpedWhole(photos, before);
}

// A sample the daemon hands back is not what was sent. The window gives the refusal's sentence; the
// folder is left exactly as it was, nothing is recorded as warped, and once the daemon hands back the
// right bytes the same row warps the folder.
TEST_F(ZiraTroubleWalk, ASampleThatDoesNotMatchAfterDownloadStopsTheZiraWithTheFolderUntouched)
{
    // One file, so that it is the sample.
    const auto photos = folder / "scans";
    std::mt19937 generator(7);
    std::string noise(6'000, '\0');
    for (auto& c : noise)
        c = static_cast<char>(generator());
    writeFileBytes(photos / "noise.bin", noise);
    const auto before = listing(photos);
    // Every Zira object read from the daemon now gives other bytes than were stored.
    daemon->failRoute("GET", "/api/worker/object/devices/", 200, std::string(6'000, 'x'), -1);
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    pressZiraFolderChoosing(photos);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !actionsLine().empty() && !actionsLine().starts_with("Zira queued"); }, 600s));
    const std::string refusal = "Zira verification failed. The verification sample " +
                                (photos / "noise.bin").string() + " did not match after download.";
    EXPECT_EQ(actionsLine(), refusal);
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Zira failed");
    EXPECT_EQ(state.currentOperationDetail, refusal);
    EXPECT_EQ(state.lastErrorDescription, refusal);
    EXPECT_TRUE(state.knownWarpedFolders.empty());
    EXPECT_TRUE(ziraLogged("Zira failed for " + photos.string() + ": " + refusal));
    EXPECT_EQ(listing(photos), before);
    EXPECT_EQ(mirroredManifestCount(), 0u);
    std::error_code listingError;
    for (const auto& item : std::filesystem::directory_iterator(
             warpRoot / sharedWarpNames::temporaryDownloadsFolder, listingError))
        ADD_FAILURE() << "left behind: " << item.path();
    ASSERT_TRUE(ziraRow());
    EXPECT_TRUE(ziraRow()->isEnabled());

    // The daemon answers truly again: the same row warps the folder, and the failure is no longer shown.
    ASSERT_EQ(daemon->del("/api/test/routes")->status, 200);
    pressZiraFolderChoosing(photos);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return actionsLine() == "Zira complete. Warped scans."; }, 600s))
        << actionsLine();
    EXPECT_FALSE(warp->runtimeState.get().lastErrorDescription);
    EXPECT_EQ(mirroredManifestCount(), 1u);
}

// Each folder Zira will not start on, chosen in the Zira row or handed over by the file manager's
// action: the window says why under the actions, and neither the folder nor the warped one beside it
// changes. A file changed while the folder is read stops the Zira with that file named.
TEST_F(ZiraTroubleWalk, EachRefusedStartSaysWhyUnderTheActionsAndChangesNoFolder)
{
    const auto albums = folder / "albums";
    const auto summer = albums / "summer";
    writeFileBytes(summer / "inner" / "beach.txt", std::string(4'000, 'b'));
    writeFileBytes(summer / "list.txt", std::string(1'000, 'l'));
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    pressZiraFolderChoosing(summer);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return actionsLine() == "Zira complete. Warped summer."; }, 600s))
        << actionsLine();
    const auto warped = listing(summer);
    std::filesystem::create_directories(folder / "only-folders" / "a" / "b");

    struct Case {
        const char* what;
        std::filesystem::path chosen;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a folder of folders only", folder / "only-folders",
         "Zira not started. only-folders has no files to Zira."},
        {"the warped folder again", summer,
         "Zira not started. This folder is already an active Zira. Restore it first."},
        {"a folder inside the warped one", summer / "inner",
         "Zira not started. This folder is inside an active Zira. Restore that Zira first."},
        {"a folder holding the warped one", albums,
         "Zira not started. This folder contains an active Zira. Restore that Zira first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = listing(c.chosen);
        pressZiraFolderChoosing(c.chosen);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return !actionsLine().empty() && !actionsLine().starts_with("Zira complete"); }, 120s));
        EXPECT_EQ(actionsLine(), c.line);
        EXPECT_EQ(warp->runtimeState.get().presentationStage, TessellariumWarpPresentationStage::blocked);
        EXPECT_EQ(listing(c.chosen), before);
        EXPECT_EQ(listing(summer), warped);
        EXPECT_EQ(mirroredManifestCount(), 1u);
    }

    // 26 folders at once, from the file manager's action: declined whole.
    std::vector<std::string> many;
    for (int i = 0; i < 26; ++i) {
        const auto one = folder / "many" / ("folder-" + std::to_string(i));
        writeFileBytes(one / "file.txt", std::string_view("one of many"));
        many.push_back(one.string());
    }
    const auto manyBefore = listing(folder / "many");
    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::warpFolder, many, warpRoot));
    // The window says "file manager" where the program's own texts name the Mac's one.
    const std::string declined =
        "Zira not started. The file manager's warpFolder selected 26 item(s). Tessellarium supports up to 25 "
        "items per file manager action. Select fewer items and try again.";
    ASSERT_TRUE(hurriedUntil(
        [&] {
            view->refresh();
            return actionsLine() == declined;
        },
        120s))
        << actionsLine();
    EXPECT_EQ(listing(folder / "many"), manyBefore);
    EXPECT_EQ(mirroredManifestCount(), 1u);

    // A file that changes while the folder is read.
    const auto drafts = folder / "drafts";
    for (int i = 0; i < 12; ++i)
        writeFileBytes(drafts / ("draft-" + std::to_string(10 + i) + ".txt"), std::string(3'000 + i, 'd'));
    pressZiraFolderChoosing(drafts);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(uploadingWithAtLeast(0));
    writeFileBytes(drafts / "draft-21.txt", std::string(5'000, 'e'));
    const auto draftsNow = listing(drafts);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            view->refresh();
            return !actionsLine().empty() && !actionsLine().starts_with("Zira not started");
        },
        600s));
    // The sentence is the one a backup gives for the same fault.
    EXPECT_EQ(actionsLine(), "Zira failed. The file changed while Tessellarium was backing it up: " +
                                 (drafts / "draft-21.txt").string());
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Zira failed");
    EXPECT_EQ(listing(drafts), draftsNow);
    EXPECT_EQ(mirroredManifestCount(), 1u);
}

// The warped folder is brought back from the file manager's Restore item on a disk with too little room
// for it: the window says what stopped it, the marker folder stays as it was, and once there is room the
// same item brings the folder back byte for byte.
TEST_F(ZiraTroubleWalk, ARestoreOnANearlyFullDiskKeepsTheMarkerFolderAndRestoresOnceThereIsRoom)
{
    const auto small = root.path() / "Small";
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::filesystem::path point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{small};
    const auto album = small / "album";
    std::mt19937 generator(11);
    for (int i = 0; i < 3; ++i) {
        std::string bytes(300'000, '\0');
        for (auto& c : bytes)
            c = static_cast<char>(generator());
        writeFileBytes(album / ("photo-" + std::to_string(i) + ".raw"), bytes);
    }
    const auto original = listing(album);
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    pressZiraFolderChoosing(album);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return actionsLine() == "Zira complete. Warped album."; }, 600s))
        << actionsLine();
    const auto warped = listing(album);

    // The disk fills up until less than one photo's room is left.
    struct statvfs room {};
    ASSERT_EQ(::statvfs(small.c_str(), &room), 0);
    const auto free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    ASSERT_GT(free, 400'000u);
    writeFileBytes(small / "filler.bin", std::string(free - 200'000, 'f'));

    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                                          {album.string()}, warpRoot));
    // The watch takes the request up; the restore reads from the daemon with the clock held for each
    // answer, so no request of it times out however fast the clock runs in between.
    ASSERT_TRUE(hurriedUntil([&] {
        view->refresh();
        return !actionsLine().empty() && !actionsLine().starts_with("Zira complete");
    }));
    EXPECT_TRUE(actionsLine().starts_with("Restore failed. ")) << actionsLine();
    EXPECT_NE(actionsLine().find("No space left on device"), std::string::npos) << actionsLine();
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Restore failed");
    EXPECT_EQ(listing(album), warped);
    EXPECT_EQ(mirroredManifestCount(), 1u);

    // Room again: the same item brings the folder back.
    std::filesystem::remove(small / "filler.bin");
    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                                          {album.string()}, warpRoot));
    ASSERT_TRUE(hurriedUntil([&] {
        view->refresh();
        return actionsLine().starts_with("Restore complete");
    })) << actionsLine();
    EXPECT_EQ(listing(album), original);
    for (const auto& item : std::filesystem::directory_iterator(small))
        EXPECT_EQ(item.path(), album) << "left behind";
}

// The file manager's Download item on a warped file while the daemon is stopped: the file stays a
// placeholder and Zira says it is opening it; the request waits in the queue, and once the daemon is
// back the file is there with its own bytes, and the window says so.
TEST_F(ZiraTroubleWalk, ADownloadFromTheFileManagerWhileTheDaemonIsStoppedWaitsAndEndsWithTheFileOnceItIsBack)
{
    const auto photos = folder / "photos";
    const std::string report(40'000, 'r');
    writeFileBytes(photos / "report.txt", report);
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    pressZiraFolderChoosing(photos);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return actionsLine() == "Zira complete. Warped photos."; }, 600s))
        << actionsLine();
    ASSERT_TRUE(std::filesystem::is_symlink(photos / "report.txt"));

    auto restart = stopDaemon();
    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::materializeMarkerItem,
                                          {(photos / "report.txt").string()}, warpRoot));
    std::set<std::string> island;
    std::set<std::string> lines;
    bool stayedAPlaceholder = true;
    {
        PacedVirtualTime::Hurry hurry(*time, kHurry);
        const auto stoppedAt = now();
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                view->refresh();
                island.insert(islandStatus(view));
                if (!actionsLine().empty())
                    lines.insert(actionsLine());
                stayedAPlaceholder = stayedAPlaceholder && std::filesystem::is_symlink(photos / "report.txt");
                return now() - stoppedAt > 150s;
            },
            300s));
    }
    EXPECT_TRUE(stayedAPlaceholder);
    EXPECT_TRUE(island.contains("Restoring | Opening the selected warped file."))
        << ::testing::PrintToString(island);
    for (const auto& line : lines)
        EXPECT_TRUE(line == "Zira complete. Warped photos." || line.starts_with("Open paused")) << line;
    EXPECT_TRUE(ziraLogged("Deferred Finder materializeMarkerItem handoff for " +
                           (photos / "report.txt").string() +
                           ". The queued request will retry automatically."));
    EXPECT_FALSE(warp->runtimeState.get().lastErrorDescription)
        << *warp->runtimeState.get().lastErrorDescription;

    daemon = std::make_unique<LocalDaemonProcess>(restart);
    ASSERT_TRUE(hurriedUntil([&] {
        view->refresh();
        return actionsLine() == "Open complete. Materialized 1 item(s).";
    })) << actionsLine()
        << " | " << warp->runtimeState.get().currentOperationTitle << ": "
        << warp->runtimeState.get().currentOperationDetail;
    EXPECT_FALSE(std::filesystem::is_symlink(photos / "report.txt"));
    EXPECT_EQ(readWholeFile(photos / "report.txt"), report);
    EXPECT_FALSE(warp->runtimeState.get().isRestoring);
    EXPECT_FALSE(warp->runtimeState.get().lastErrorDescription);
}

} // namespace
} // namespace tess::test
