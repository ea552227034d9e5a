// The on-demand files from end to end, through the windows and the file manager only. On the first
// computer (the program's composition with its control window, over the local daemon the test starts
// on 127.0.0.1 and the real on-demand file system): the person warps a folder with the file manager's
// menu item, opens its files through the marker folder's links (each fetched once) and saves an edit,
// which the program's own cache job, scheduled by its next launch, stores as a new generation behind a
// recovery checkpoint. A second installation of the same person (its own data root, only the simulated
// network shared) recovers from the 12 words through its control window, finds the folder in its
// restore browser's Warped Files section with the edited file's new size, and restores it in place
// with its file manager's Restore item: the folder is back byte for byte, the edit included.

#include "tests/app/BundledFileProviderExtension.h"
#include "tests/app/NautilusProbe.h"
#include "tests/app/ProgramPathWalkFixture.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/engine-e2e/TreePrints.h"
#include "tests/support/FileContents.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumAppController.h"
#include "app/TessellariumWarpRecoveryManifests.h"
#include "app/presentation/RestoreBrowserConsumerCopy.h"
#include "app/presentation/RestoreBrowserModel.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "platform/base/Crypto.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "platform/fileprovider/MountedManager.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"

#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>

namespace tess::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes that do not compress, so that the stored generation is the edit itself.
std::string incompressibleBytes(std::size_t size)
{
    std::mt19937 generator(89);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// The person's save: the file opened for writing, truncated and written, as an editor saves in place.
void saveInPlace(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out.good()) << "the save through the marker folder's link failed";
}

nlohmann::json menuItem(const char* label)
{
    return nlohmann::json::array({{{"label", label}, {"sensitive", true}}});
}

// The first computer: the program's composition and control window, its Zira side over the real
// on-demand file system mounted by the bundle's extension, in the shared Zira folder the file
// manager's extension finds from the data root.
struct WarpExitWalk : ProgramPathWalk {
    MemorySettings warpSettings;
    std::unique_ptr<fileprovider::MountedManager> domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    fs::path warpRoot;
    fs::path mountPoint;
    bool started = false;

    void composeServices(TessellariumAppServices& services) override
    {
        warpRoot = sharedWarpRootURL();
        mountPoint = root.path() / "CloudStorage" / "Tessellarium-Tessellarium";
        domainManager = std::make_unique<fileprovider::MountedManager>(
            fileprovider::MountOptions{bundledFileProviderExtension(),
                                       mountPoint,
                                       warpRoot,
                                       root.path() / "FileProviderCache",
                                       root.path() / "Diagnostics",
                                       {}});
        auto warpServices = makeProgramWarpControllerServices(
            [this] { return warpRoot; }, warpSettings, TessellariumOperationGate::shared(), coordinator,
            *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(),
            domainManager.get(),
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                log.push_back({source, kind, message});
            });
        warpServices.fileProviderDomainFolder = [this] { return mountPoint / "Warped Files"; };
        warp = std::make_unique<TessellariumWarpController>(std::move(warpServices));
        // The program's checkpoints carry Zira's manifests, as its launch arranges.
        installWarpRecoveryManifests(*engine, [this]() -> TessellariumWarpController& { return *warp; });
        // The extension reaches the daemon with what the program leaves for it.
        writeWarpConnectionSnapshot(configuration, password(), std::chrono::system_clock::now(), warpRoot);
        services.warp = warp.get();
        programServices = services;
    }

    // The services the program's controller was made with, for its next launch.
    TessellariumAppServices programServices;

    // The program quits and starts again, over the same Zira side and mount.
    void relaunchProgram()
    {
        controller.reset();
        drainEventLoop();
        controller = std::make_unique<TessellariumAppController>(programServices);
        controller->didFinishLaunching();
        drainEventLoop();
    }

    void SetUp() override
    {
        if (!fs::exists("/dev/fuse"))
            GTEST_SKIP() << "/dev/fuse is missing: the on-demand file system cannot be mounted here.";
        if (!fs::exists("/usr/bin/python3"))
            GTEST_SKIP()
                << "The system's Python (/usr/bin/python3), which Nautilus loads extensions with, is "
                   "missing.";
        started = true;
        ProgramPathWalk::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(fs::exists(bundledFileProviderExtension())) << bundledFileProviderExtension();
    }

    // The first computer's program quits; its maintenance jobs are cancelled. Its Zira side and mount stay
    // until the end of the test: a cancelled job may still wait on the daemon's answer, and the
    // controller that holds it must outlive that wait.
    void quitFirstProgram()
    {
        controller.reset();
        drainEventLoop();
        coordinator.cancelAll();
        driveEventLoopUntil([&] { return !coordinator.isExecutingJob(); });
    }

    void TearDown() override
    {
        if (!started)
            return;
        quitFirstProgram();
        // A cancelled cache upkeep may still wait on the daemon (a restart it began for a read, on the
        // wall clock): the Zira side goes all the same, as the program's does at its quit, and the
        // upkeep ends without touching it when that wait answers.
        warp.reset();
        domainManager.reset();
        ProgramPathWalk::TearDown();
    }

    std::int64_t objectReads()
    {
        return daemon->getJson("/api/test/state").at("objectReads").get<std::int64_t>();
    }

    std::optional<TessellariumWarpEntry> mirroredEntry(const std::string& manifestKey, const fs::path& path)
    {
        const auto manifest = warp->mirroredManifest(manifestKey);
        if (manifest)
            for (const auto& entry : manifest->entries)
                if (entry.relativePath == path.string())
                    return entry;
        return std::nullopt;
    }

    // The program's launch (it watches for the file manager's requests and schedules its cache job), then
    // a backup with its recovery anchor confirmed, as the person's setup leaves the account.
    void launchWithAConfirmedBackup()
    {
        controller->didFinishLaunching();
        drainEventLoop();
        ASSERT_FALSE(backUpNow().empty());
        mineAndRunRecoveryMaintenance();
        ASSERT_EQ(runSync(checkpoints()->refreshRecoveryAnchorStatus({})), "confirmed");
    }

    // A folder restored in place is byte for byte as it was, but for its edited report, whose bytes are the
    // edit's and whose time is the save's, which the mount gave it (taken from what came back).
    static void expectAsItWasWithTheEdit(const fs::path& folder, const TreePrint& original,
                                         const std::string& edit)
    {
        auto expected = original;
        const auto restored = printOf(folder);
        ASSERT_TRUE(restored.items.contains("report.txt"));
        expected.items["report.txt"].content = crypto::sha256Hex(crypto::bytesOf(edit));
        expected.items["report.txt"].modificationTime = restored.items.at("report.txt").modificationTime;
        const auto found = differences(expected, restored);
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
        EXPECT_EQ(readFileText(folder / "report.txt"), edit);
    }

    // The program's cache job has stored the edit of a file: its Zira's manifest names a payload other
    // than the one before, and no cached item still waits for a write-back or for its checkpoint.
    bool isEditStored(const std::string& manifestKey, const fs::path& file, const std::string& payloadBefore)
    {
        const auto entry = mirroredEntry(manifestKey, file);
        const auto records = loadWarpCachedItemRecords(warpRoot);
        return entry && entry->payloadKey && *entry->payloadKey != payloadBefore &&
               std::ranges::none_of(records, [](const auto& record) {
                   return record.pendingWritebackFilePath || record.recoveryCheckpointPendingSince;
               });
    }

    // What the on-demand file system wrote into its activity log: each change it refused, with the path.
    std::string onDemandFileSystemLog() const
    {
        std::string text;
        std::error_code ignored;
        for (const auto& file : fs::directory_iterator(root.path() / "Diagnostics", ignored))
            // A write's temporary copy beside the log may be gone by the time it would be read.
            if (!file.path().filename().string().starts_with("."))
                text += readFileText(file.path());
        return text;
    }

    // Until `warped`: the program takes the file manager's request up at its watch's next due time, on
    // the hurried clock; the upload and the network's confirmation then run at the usual pace, as the
    // daemon needs real time for them.
    bool warpedOnceTakenUp(const std::function<bool()>& warped, std::chrono::seconds guard)
    {
        return hurriedUntil(
                   [&] {
                       return warped() ||
                              warp->runtimeState.get().currentOperationDetail.starts_with("Uploading ");
                   },
                   guard) &&
               driveEventLoopUntilWithin(warped, guard);
    }

    std::string logged() const
    {
        std::string lines;
        for (const auto& line : log)
            lines += "\n" + line.source + "/" + line.kind + ": " + line.message;
        return lines;
    }
};

// The second computer's Zira side and its window, taken down in the program's order: the controller,
// then Zira, then the computer.
struct SecondComputerWithZira {
    fileprovider::InProcessManager domains;
    std::unique_ptr<TessellariumWarpController> warp;
    std::optional<SecondComputerWindow> window;

    ~SecondComputerWithZira()
    {
        if (window) {
            window->controller.reset();
            drainEventLoop();
        }
        warp.reset();
        window.reset();
    }

    void open(const fs::path& home, const fs::path& network)
    {
        const auto compose = [this, home](SecondComputer& computer, TessellariumAppServices& services) {
            auto& second = computer.second;
            // Found from the second data root, as its file manager's extension finds it.
            const auto warpRoot = sharedWarpRootURL();
            auto warpServices = makeProgramWarpControllerServices(
                [warpRoot] { return warpRoot; }, second.engineSettings, *second.gate, second.coordinator,
                *second.freeze, computer.internet, second.engine.get(), second.service.get(), &domains,
                services.log);
            const auto domainFolder = home / "CloudStorage" / "Tessellarium-Tessellarium" / "Warped Files";
            warpServices.fileProviderDomainFolder = [domainFolder] { return domainFolder; };
            warp = std::make_unique<TessellariumWarpController>(std::move(warpServices));
            installWarpRecoveryManifests(*second.engine,
                                         [this]() -> TessellariumWarpController& { return *warp; });
            services.warp = warp.get();
        };
        window.emplace(home, network, std::nullopt, SecondComputerWindow::Options{}, compose);
    }
};

TEST_F(WarpExitWalk, AFolderWarpedFromTheFileManagerAndEditedOnDemandIsRestoredOnASecondComputerByteForByte)
{
    launchWithAConfirmedBackup();
    ASSERT_FALSE(HasFatalFailure());

    const auto letters = folder / "Letters";
    const std::string report(50'000, 'r');
    writeFileBytes(letters / "report.txt", report);
    writeFileBytes(letters / "to-anna.txt", std::string_view("dear anna"));
    writeFileBytes(letters / "drafts" / "unsent.txt", std::string(20'000, 'u'));
    const auto original = printOf(letters);

    // The file manager's menu item on the folder hands it to the program, which warps it.
    const auto desktop = root.path() / "first-desktop";
    const auto asked = askNautilus(desktop, installNautilusExtension(desktop),
                                   {{"menus", {{"plain", {letters.string()}}}},
                                    {"choose", {{"menu", "plain"}, {"label", "- Zira to Tessellarium"}}}});
    if (asked.skipped)
        GTEST_SKIP() << asked.errors;
    ASSERT_TRUE(asked.shown) << asked.errors;
    EXPECT_EQ((*asked.shown)["menus"]["plain"], menuItem("- Zira to Tessellarium"));
    ASSERT_TRUE((*asked.shown)["chosen"]);
    const auto knownKey = [&]() -> std::optional<std::string> {
        for (const auto& known : warp->runtimeState.get().knownWarpedFolders)
            if (known.originalFolderPath == letters.string())
                return known.manifestKey;
        return std::nullopt;
    };
    ASSERT_TRUE(warpedOnceTakenUp(
        [&] {
            return knownKey() && fs::exists(letters / kWarpedMarkerFileName) &&
                   !warp->runtimeState.get().isWarping;
        },
        180s))
        << "the program never warped the folder the file manager handed it: "
        << warp->runtimeState.get().currentOperationTitle << ". "
        << warp->runtimeState.get().currentOperationDetail << logged();
    const auto manifestKey = *knownKey();
    const auto stored = mirroredEntry(manifestKey, letters / "report.txt");
    ASSERT_TRUE(stored && stored->payloadKey);
    ASSERT_TRUE(fs::is_symlink(letters / "report.txt"));

    // The files open on demand through the marker folder's links, each fetched from the daemon once.
    const auto mounted = fileProviderDomainItemURL(letters.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return domainManager->isMounted() && fs::exists(mounted / "to-anna.txt"); }, 60s))
        << "the warped folder never appeared in the mounted domain";
    const auto readsBefore = objectReads();
    EXPECT_EQ(readFileText(letters / "to-anna.txt"), "dear anna");
    EXPECT_EQ(readFileText(letters / "drafts" / "unsent.txt"), std::string(20'000, 'u'));
    const auto readsAfterOpening = objectReads();
    EXPECT_GT(readsAfterOpening, readsBefore);
    EXPECT_EQ(readFileText(letters / "to-anna.txt"), "dear anna");
    EXPECT_EQ(objectReads(), readsAfterOpening) << "an opened file was fetched again";

    // The edit, saved through the link; the program's cache job stores it as a new generation, and its
    // recovery checkpoint is confirmed.
    const auto edit = incompressibleBytes(120'000);
    saveInPlace(letters / "report.txt", edit);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(readFileText(letters / "report.txt"), edit);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto records = loadWarpCachedItemRecords(warpRoot);
            return std::ranges::any_of(records, [&](const auto& record) {
                return record.relativePath == (letters / "report.txt").string() &&
                       record.pendingWritebackFilePath;
            });
        },
        60s))
        << "the save was never queued for the program";
    // The person starts the program again: its launch finds the queued edit and schedules its cache job
    // a quarter of an hour later, on the program's own clock.
    relaunchProgram();
    time->clock().advance(901s);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return isEditStored(manifestKey, letters / "report.txt", *stored->payloadKey); }, 180s))
        << "the program's cache job never stored the edit behind a checkpoint" << logged();
    const auto editedEntry = mirroredEntry(manifestKey, letters / "report.txt");
    EXPECT_EQ(editedEntry->size, static_cast<std::int64_t>(edit.size()));
    EXPECT_EQ(editedEntry->contentChecksumSHA256, crypto::sha256Hex(crypto::bytesOf(edit)));
    EXPECT_NE(editedEntry->payloadKey->find("/writebacks/"), std::string::npos) << *editedEntry->payloadKey;
    mineAndRunRecoveryMaintenance();
    ASSERT_EQ(runSync(checkpoints()->refreshRecoveryAnchorStatus({})), "confirmed");
    quitFirstProgram();

    // The second computer recovers from the 12 words through its control window. The clock holds while
    // a daemon works on a request: a loaded machine's slow answer is no time-out.
    PacedVirtualTime::Hurry holding(*time, 10);
    SecondComputerWithZira second;
    second.open(root.path() / "second", daemon->settings().networkDirectory);
    ASSERT_FALSE(HasFatalFailure());
    auto& window = *second.window;
    window.controller->didFinishLaunching();
    auto* view = window.present();
    ASSERT_TRUE(view);
    auto& setup = window.setup();
    const auto describe = [&] {
        std::string text = window.lab->liveState.get().statusDescription;
        for (const auto& line : window.shell.log)
            text += "\n" + line.source + "/" + line.kind + ": " + line.message;
        for (const auto& line : window.second->log)
            text += "\n" + line;
        return text;
    };
    SecondComputerWindow::recoverFromTheStart(view);
    ASSERT_FALSE(HasFatalFailure());
    SecondComputerWindow::typeRecoveryWords(view, seed);
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return setup.isSeedRecoverySubmitted.get() || setup.isComplete.get(); }, 300s))
        << describe();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !window.shell.seedRecovery.isRunning(); }, 240s))
        << describe();
    drainEventLoop();
    ASSERT_EQ(readCachedActiveWalletSeed(), seed) << describe();
    // The rest of guided setup, over what the recovery brought back.
    for (int turn = 0; turn < 8 && !setup.isComplete.get(); ++turn) {
        view->refresh();
        const auto stepBefore = setup.currentStep.get();
        if (auto* finish = firstVisibleButton(view, "Finish"); finish && finish->isEnabled())
            click(view, "Finish", "guidedSetupButton");
        else if (auto* next = firstVisibleButton(view, "Continue"); next && next->isEnabled())
            click(view, "Continue", "guidedSetupButton");
        else
            FAIL() << "no way on from guided setup's step "
                   << SecondComputerWindow::labelText(view, "Setup step detail") << describe();
        ASSERT_FALSE(HasFatalFailure());
        (void)driveEventLoopUntilWithin(
            [&] { return setup.isComplete.get() || setup.currentStep.get() != stepBefore; }, 2s);
    }
    ASSERT_TRUE(setup.isComplete.get()) << SecondComputerWindow::labelText(view, "Setup step detail");

    // The restore browser's Warped Files section lists the folder; its tree shows the edit's size.
    SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(window.controller->controlWindow());
    ASSERT_TRUE(browser);
    const auto warpedCard = [&] { return warpedFolderCard(browser); };
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return warpedCard() != nullptr; }, 60s)) << describe();
    EXPECT_TRUE(warpedCard()->accessibleName().startsWith(
        QString::fromStdString("Letters, " + letters.string() + ", ")))
        << warpedCard()->accessibleName().toStdString();
    QTest::mouseClick(warpedCard(), Qt::LeftButton);
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    auto* model = browser->model();
    ASSERT_TRUE(model);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return model->auxiliarySource() && tree->isVisible(); }, 60s))
        << model->auxiliaryErrorDescription().value_or("");
    drainEventLoop();
    const auto rows = shownRows(tree);
    const auto reportPath = (letters / "report.txt").string();
    ASSERT_TRUE(rows.contains(reportPath)) << ::testing::PrintToString(rows.size());
    const auto description = rows.at(reportPath).data(Qt::AccessibleDescriptionRole).toString().toStdString();
    EXPECT_TRUE(description.starts_with(
        RestoreBrowserConsumerCopy::formattedByteCount(edit.size(), TessellariumLanguage::english) +
        " \u2022 " + reportPath))
        << description;

    // The second computer's file manager shows the marker folder as warped and restores it in place.
    const auto secondDesktop = root.path() / "second-desktop";
    const auto restoring =
        askNautilus(secondDesktop, installNautilusExtension(secondDesktop),
                    {{"emblems", {letters.string()}},
                     {"menus", {{"warped", {letters.string()}}}},
                     {"choose", {{"menu", "warped"}, {"label", "- Restore from Tessellarium"}}}});
    ASSERT_TRUE(restoring.shown) << restoring.errors;
    EXPECT_EQ((*restoring.shown)["emblems"][letters.string()], nlohmann::json::array({"emblem-shared"}));
    EXPECT_EQ((*restoring.shown)["menus"]["warped"], menuItem("- Restore from Tessellarium"));
    ASSERT_TRUE((*restoring.shown)["chosen"]);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto state = second.warp->runtimeState.get();
            return !fs::exists(letters / kWarpedMarkerFileName) && !state.isRestoring &&
                   state.presentationStage == TessellariumWarpPresentationStage::completed;
        },
        300s))
        << "the second computer never restored the folder in place: "
        << second.warp->runtimeState.get().currentOperationTitle << ". "
        << second.warp->runtimeState.get().currentOperationDetail << describe();
    EXPECT_EQ(second.warp->runtimeState.get().currentOperationTitle, "Restore complete");

    // Byte for byte as it was, with the edit.
    expectAsItWasWithTheEdit(letters, original, edit);
    EXPECT_FALSE(fs::is_symlink(letters / "to-anna.txt"));
}

// The same person on the one computer, without starting the program again: an edit saved through the
// on-demand files is stored by the program's cache job a quarter of an hour later (the job was planned
// at launch, when nothing was cached, a day away), so the file manager's Restore item then brings the
// folder back as a normal folder with the edit, and warping it again stores the edited bytes.
TEST_F(WarpExitWalk, AnEditSavedOnDemandIsStoredWithinTheHourSoTheFolderRestoresInPlaceAndWarpsAgain)
{
    launchWithAConfirmedBackup();
    ASSERT_FALSE(HasFatalFailure());

    const auto letters = folder / "Letters";
    writeFileBytes(letters / "report.txt", std::string(50'000, 'r'));
    writeFileBytes(letters / "to-anna.txt", std::string_view("dear anna"));
    const auto original = printOf(letters);
    const auto desktop = root.path() / "first-desktop";
    const auto extension = installNautilusExtension(desktop);
    const auto knownKey = [&]() -> std::optional<std::string> {
        for (const auto& known : warp->runtimeState.get().knownWarpedFolders)
            if (known.originalFolderPath == letters.string())
                return known.manifestKey;
        return std::nullopt;
    };
    const auto warpWithTheFileManager = [&] {
        const auto asked =
            askNautilus(desktop, extension,
                        {{"menus", {{"plain", {letters.string()}}}},
                         {"choose", {{"menu", "plain"}, {"label", "- Zira to Tessellarium"}}}});
        if (asked.skipped)
            GTEST_SKIP() << asked.errors;
        ASSERT_TRUE(asked.shown && (*asked.shown)["chosen"]) << asked.errors;
        ASSERT_TRUE(warpedOnceTakenUp(
            [&] {
                return knownKey() && fs::exists(letters / kWarpedMarkerFileName) &&
                       !warp->runtimeState.get().isWarping;
            },
            180s))
            << warp->runtimeState.get().currentOperationTitle << ". "
            << warp->runtimeState.get().currentOperationDetail << logged();
    };
    warpWithTheFileManager();
    if (IsSkipped() || HasFatalFailure())
        return;
    const auto manifestKey = *knownKey();
    const auto stored = mirroredEntry(manifestKey, letters / "report.txt");
    ASSERT_TRUE(stored && stored->payloadKey);

    const auto mounted = fileProviderDomainItemURL(letters.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return domainManager->isMounted() && fs::exists(mounted / "report.txt"); }, 60s));
    const auto edit = incompressibleBytes(80'000);
    saveInPlace(letters / "report.txt", edit);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !warp->queuedEditCopies().empty(); }, 60s))
        << "the save was never queued for the program";

    // The program keeps running; a quarter of an hour on its own clock stores the edit behind a checkpoint.
    time->clock().advance(16s);
    drainEventLoop();
    time->clock().advance(901s);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return isEditStored(manifestKey, letters / "report.txt", *stored->payloadKey); }, 180s))
        << "the edit still waited for the cache job a quarter of an hour later" << logged();

    // The file manager's Restore item brings the folder back in place, as a normal folder with the edit.
    const auto restoring =
        askNautilus(desktop, extension,
                    {{"menus", {{"warped", {letters.string()}}}},
                     {"choose", {{"menu", "warped"}, {"label", "- Restore from Tessellarium"}}}});
    ASSERT_TRUE(restoring.shown && (*restoring.shown)["chosen"]) << restoring.errors;
    const auto restored = [&] {
        const auto state = warp->runtimeState.get();
        return !fs::exists(letters / kWarpedMarkerFileName) && !state.isRestoring &&
               state.presentationStage == TessellariumWarpPresentationStage::completed;
    };
    // Taken up at the watch's next due time, on the hurried clock; the restore's reads at the usual pace.
    ASSERT_TRUE(hurriedUntil([&] { return warp->runtimeState.get().isRestoring || restored(); }, 300s) &&
                driveEventLoopUntilWithin(restored, 300s))
        << warp->runtimeState.get().currentOperationTitle << ". "
        << warp->runtimeState.get().currentOperationDetail << logged();
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Restore complete");
    expectAsItWasWithTheEdit(letters, original, edit);
    EXPECT_FALSE(fs::is_symlink(letters / "report.txt"));
    // The restore's own clean-up asks nothing of the mounted folder, which would refuse it and log the
    // refusal as a change the person tried; a person's change there is still refused and logged. The
    // mount logs in order, so once the person's refusal is in, one of the restore's would be before it.
    errno = 0;
    EXPECT_EQ(::mkdir((mountPoint / "Warped Files" / "folder").c_str(), 0755), -1);
    EXPECT_EQ(errno, EPERM);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return onDemandFileSystemLog().find("(mkdir /Warped Files/folder)") != std::string::npos; },
        60s))
        << "the person's refused change never reached the activity log";
    const auto refusals = onDemandFileSystemLog();
    EXPECT_EQ(refusals.find("Letters)"), std::string::npos) << refusals;
    EXPECT_EQ(refusals.find("This change is not available"), refusals.rfind("This change is not available"))
        << refusals;

    // Warped again, the folder's new generation holds the edited bytes.
    warpWithTheFileManager();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(*knownKey(), manifestKey);
    const auto again = mirroredEntry(*knownKey(), letters / "report.txt");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size, static_cast<std::int64_t>(edit.size()));
    EXPECT_EQ(again->contentChecksumSHA256, crypto::sha256Hex(crypto::bytesOf(edit)));
    EXPECT_EQ(readFileText(letters / "report.txt"), edit);
}

// An open that fails in the person's program (the daemon refuses every object download) gets a word from
// Tessellarium: the window's actions line says the file could not be opened, once the open is over, and
// the activity log says which file and what to do.
// The program hears the extension's notes on the session bus, as it does when it runs.
struct WarpExitWalkOverTheSessionBus : WarpExitWalk {
    void composeServices(TessellariumAppServices& services) override
    {
        WarpExitWalk::composeServices(services);
        services.notifications = &DistributedNotificationCenter::shared();
        programServices = services;
    }
};

TEST_F(WarpExitWalkOverTheSessionBus, AWarpedFileThatCannotBeOpenedIsNamedInTheWindowAndTheLog)
{
    launchWithAConfirmedBackup();
    ASSERT_FALSE(HasFatalFailure());
    const auto letters = folder / "Letters";
    writeFileBytes(letters / "report.txt", std::string(50'000, 'r'));
    (void)runSync(warp->warpFolder(letters));
    const auto mounted = fileProviderDomainItemURL(letters.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return domainManager->isMounted() && fs::exists(mounted / "report.txt"); }, 60s));

    // The person opens the window from the tray and looks at its actions while the file is opened.
    controller->presentMainWindow();
    drainEventLoop();
    view->refresh();
    if (named<QPushButton>(view, "Show controls"))
        click(view, "Show controls");
    const auto ziraRow = [&]() -> QPushButton* {
        for (auto* button : view->findChildren<QPushButton*>("actionRow"))
            if (button->accessibleName() == "Zira folder" && button->isVisible())
                return button;
        return nullptr;
    };
    if (!ziraRow())
        click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ziraRow());

    daemon->failRoute("GET", "/api/worker/object", 500, "{}", -1);
    const auto report = (letters / "report.txt").string();
    errno = 0;
    EXPECT_EQ(::open(report.c_str(), O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);

    const auto said = "Open failed. Tessellarium could not open " + report + ". Try again.";

    const auto actionsLine = [&] {
        auto* line = named<QLabel>(view, "Actions result");
        return line ? line->text().toStdString() : std::string();
    };
    EXPECT_TRUE(driveEventLoopUntilWithin([&] { return actionsLine() == said; }, 60s))
        << actionsLine() << " / " << warp->runtimeState.get().currentOperationTitle << ". "
        << warp->runtimeState.get().currentOperationDetail << logged();
    EXPECT_FALSE(warp->runtimeState.get().isRestoring);
    const auto why =
        "Ziz3 Oreve is unavailable. Try opening the file again in a moment. (open /Warped Files" + report +
        ")";
    EXPECT_TRUE(driveEventLoopUntilWithin(
        [&] { return onDemandFileSystemLog().find(why) != std::string::npos; }, 60s))
        << onDemandFileSystemLog();
    // The failure is said once: the extension's next look at the same state asks nothing more.
    time->clock().advance(16s);
    drainEventLoop();
    EXPECT_EQ(actionsLine(), said);
    const auto logText = onDemandFileSystemLog();
    EXPECT_EQ(logText.find(why), logText.rfind(why)) << logText;
}
} // namespace
} // namespace tess::test
