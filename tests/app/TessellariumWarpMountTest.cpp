// A warped folder reached through the mounted on-demand files domain, against the test's own local
// daemon: the program's composition warps the folder, registering the domain starts the extension's
// process, and the marker folder's links lead into its file system.

#include "tests/app/AppCompositionFixture.h"
#include "tests/app/BundledFileProviderExtension.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumWarpRecoveryManifests.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/TessellariumActivityLogEntry.h"
#include "core/runtime/Sleep.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/fileprovider/MountedManager.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "tests/support/ScriptedPathMonitor.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"
#include "warp/TessellariumWarpController.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace tess::test {
namespace {

// The mount is served by a child process on real time: the test waits for what it needs, with a guard
// far beyond any healthy wait, never for a fixed time.
bool waitFor(const std::function<bool()>& condition)
{
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > guard)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A warped folder of one file, report.txt, mounted, and an edit of `editSize` bytes saved to it through
// the mount and queued for the program.
struct QueuedEdit {
    TessellariumWarpManifest manifest;
    std::optional<TessellariumWarpEntry> before;
    std::filesystem::path mounted;
    std::string edit;
};

struct MountedWarp : ProgramPath {
    MemorySettings warpSettings;
    std::unique_ptr<fileprovider::MountedManager> domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    std::filesystem::path warpRoot;
    std::filesystem::path mountPoint;
    std::filesystem::path diagnostics;

    void SetUp() override
    {
        if (!std::filesystem::exists("/dev/fuse"))
            GTEST_SKIP() << "/dev/fuse is missing: the on-demand file system cannot be mounted here.";
        ProgramPath::SetUp();
        ASSERT_TRUE(std::filesystem::exists(bundledFileProviderExtension()))
            << bundledFileProviderExtension();
        warpRoot = root.path() / "group" / "Zira";
        mountPoint = root.path() / "CloudStorage" / "Tessellarium-Tessellarium";
        diagnostics = root.path() / "Diagnostics";
        launchProgram();
        writeWarpConnectionSnapshot(configuration, password(), std::chrono::system_clock::now(), warpRoot);
    }

    // The program's Zira side as a launch builds it: the domain's manager and the controller over the
    // program's composition. A checkpoint may be made to fail once, as a crash before it would leave it.
    bool failNextCheckpoint = false;
    void launchProgram()
    {
        domainManager = std::make_unique<fileprovider::MountedManager>(
            fileprovider::MountOptions{bundledFileProviderExtension(),
                                       mountPoint,
                                       warpRoot,
                                       root.path() / "FileProviderCache",
                                       diagnostics,
                                       {}});
        auto services = makeProgramWarpControllerServices(
            [this] { return warpRoot; }, warpSettings, TessellariumOperationGate::shared(), coordinator,
            *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(),
            domainManager.get(),
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                log.push_back({source, kind, message});
            });
        services.fileProviderDomainFolder = [this] { return mountPoint / "Warped Files"; };
        auto checkpoint = services.createRecoveryCheckpoint;
        services.createRecoveryCheckpoint = [this, checkpoint](std::string reason, std::int64_t minimum,
                                                               std::int64_t total,
                                                               std::stop_token token) -> QCoro::Task<void> {
            if (std::exchange(failNextCheckpoint, false))
                throw std::runtime_error("the program stopped before the checkpoint");
            auto checkpointing = checkpoint(std::move(reason), minimum, total, token);
            co_await std::move(checkpointing);
        };
        // The network may be made to hold an upload without ever confirming it durable.
        auto durable = services.transfers.waitUntilDurable;
        services.transfers.waitUntilDurable = [this, durable](std::map<std::string, std::int64_t> sizes,
                                                              std::string manifestKey, double timeout,
                                                              std::stop_token token) -> QCoro::Task<void> {
            if (!durabilityHangs) {
                auto waiting = durable(std::move(sizes), std::move(manifestKey), timeout, token);
                co_await std::move(waiting);
                co_return;
            }
            ++hungDurabilityWaits;
            auto sleeping = sleepFor(std::chrono::hours(24), token);
            co_await std::move(sleeping);
        };
        warp = std::make_unique<TessellariumWarpController>(std::move(services));
    }
    bool durabilityHangs = false;
    int hungDurabilityWaits = 0;

    // The program quits (its manager's end unmounts) and starts again with the same folders.
    void relaunchProgram()
    {
        drainEventLoop();
        warp.reset();
        domainManager.reset();
        launchProgram();
        mount();
    }

    void mount()
    {
        warp->ensureFileProviderDomainRegistered();
        ASSERT_TRUE(waitFor([&] { return domainManager->isMounted(); })) << "the domain was never mounted";
    }

    // Object reads the daemon has served so far.
    std::int64_t objectReads()
    {
        return daemon->getJson("/api/test/state").at("objectReads").get<std::int64_t>();
    }

    TessellariumWarpCacheMaintenanceReport runCacheMaintenance(double idleAgeSeconds)
    {
        return runSync(warp->maintainMaterializedCache(0, std::nullopt, std::nullopt, false, idleAgeSeconds));
    }

    std::vector<TessellariumWarpSharedCachedItemRecord> cachedRecords()
    {
        return loadWarpCachedItemRecords(warpRoot);
    }

    void queueEditThroughMount(const std::filesystem::path& photos, std::size_t editSize, QueuedEdit& out);

    std::optional<TessellariumWarpEntry> mirroredEntry(const std::string& manifestKey,
                                                       const std::filesystem::path& path)
    {
        const auto manifest = warp->mirroredManifest(manifestKey);
        if (!manifest)
            return std::nullopt;
        for (const auto& entry : manifest->entries)
            if (entry.relativePath == path.string())
                return entry;
        return std::nullopt;
    }

    void TearDown() override
    {
        if (!domainManager)
            return;
        drainEventLoop();
        warp.reset();
        domainManager.reset();
        ProgramPath::TearDown();
    }
};

TEST_F(MountedWarp, WarpedFilesOpenOnDemandFromTheDaemonOnceAndChangesAreRefused)
{
    const auto photos = folder / "photos";
    const std::string report(300'000, 'r');
    writeFileBytes(photos / "report.txt", report);
    writeFileBytes(photos / "inner" / "notes.md", std::string_view("# notes"));
    struct stat original {};
    ASSERT_EQ(::stat((photos / "report.txt").c_str(), &original), 0);
    const auto manifest = runSync(warp->warpFolder(photos));

    // Registration starts the process; the mount shows the warped folder at its own path.
    warp->ensureFileProviderDomainRegistered();
    ASSERT_TRUE(waitFor([&] { return domainManager->isMounted(); })) << "the domain was never mounted";
    const auto mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "report.txt"); }));

    // Listed with sizes and times, every file dataless: nothing was fetched to list them.
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(mounted))
        names.insert(item.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"report.txt", "inner", "a.jpg"}));
    struct stat before {};
    ASSERT_EQ(::stat((mounted / "report.txt").c_str(), &before), 0);
    EXPECT_EQ(before.st_size, static_cast<off_t>(report.size()));
    EXPECT_EQ(before.st_mtim.tv_sec, original.st_mtim.tv_sec);
    EXPECT_EQ(before.st_blocks, 0);
    EXPECT_EQ(readWholeFile(mounted / "inner" / "notes.md").size(), 7u);

    // Read through the marker folder's link: the original bytes, and a cached copy afterwards.
    ASSERT_TRUE(std::filesystem::is_symlink(photos / "report.txt"));
    EXPECT_EQ(readWholeFile(photos / "report.txt"), report);
    struct stat after {};
    ASSERT_EQ(::stat((mounted / "report.txt").c_str(), &after), 0);
    EXPECT_GT(after.st_blocks, 0);

    // With every object download refused, a second read still gives the bytes: it is the cached copy.
    daemon->failRoute("GET", "/api/worker/object", 500, "{}", -1);
    EXPECT_EQ(readWholeFile(photos / "report.txt"), report);

    // Creating, deleting and changing are refused, and each refusal is logged.
    struct Change {
        const char* name;
        std::function<int()> run;
    };
    const std::vector<Change> changes = {
        {"touch a new file", [&] { return ::open((mounted / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"touch an item",
         [&] { return ::utimensat(AT_FDCWD, (mounted / "report.txt").c_str(), nullptr, 0); }},
        {"mkdir", [&] { return ::mkdir((mounted / "folder").c_str(), 0755); }},
        {"rm", [&] { return ::unlink((mounted / "report.txt").c_str()); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        errno = 0;
        EXPECT_EQ(change.run(), -1);
        EXPECT_EQ(errno, EPERM);
    }
    EXPECT_TRUE(std::filesystem::exists(mounted / "report.txt"));
    EXPECT_FALSE(std::filesystem::exists(mounted / "folder"));
    ASSERT_TRUE(waitFor([&] {
        std::error_code ignored;
        for (const auto& file : std::filesystem::directory_iterator(diagnostics, ignored)) {
            // The log is written beside it and renamed into place: a write's temporary copy may be gone
            // by the time it would be read.
            if (file.path().filename().string().starts_with("."))
                continue;
            const auto text = readWholeFile(file.path());
            if (text.find("This change is not available for Zira items in the file manager.") !=
                    std::string::npos &&
                text.find("mkdir") != std::string::npos)
                return true;
        }
        return false;
    })) << "the refusals never reached the activity log";

    // The manager's end (the program's quit) unmounts.
    domainManager->unmount();
    EXPECT_FALSE(domainManager->isMounted());
    (void)manifest;
}

// The daemon stops while a warped file is being opened on demand: the open waits for it, and the
// program says what it waits for in the extension's words; once the daemon is back on its address the
// open ends with the file's own bytes and says so, and the next open of it works as before.
TEST_F(MountedWarp, AnOpenWhileTheDaemonIsStoppedWaitsForItAndEndsWithTheFileOnceItIsBack)
{
    const auto photos = folder / "photos";
    const std::string report(300'000, 'r');
    const std::string second(120'000, 's');
    writeFileBytes(photos / "report.txt", report);
    writeFileBytes(photos / "second.txt", second);
    (void)runSync(warp->warpFolder(photos));
    mount();
    ASSERT_FALSE(HasFatalFailure());
    const auto mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "report.txt"); }));

    // The daemon stops (its process ends) before the file is opened.
    auto restart = daemon->settings();
    restart.extraArguments.insert(restart.extraArguments.end(), {"--http", daemon->address()});
    daemon->terminate();
    daemon.reset();
    std::string opened;
    std::thread opening([&] { opened = readWholeFile(photos / "report.txt"); });

    // The extension waits for the daemon and says so; the program shows it as the open under way.
    const auto preparing = [&] {
        const auto state = readMaterializationState(warpRoot);
        return state && state->isActive &&
               state->phase == TessellariumWarpSharedMaterializationPhase::preparingZiz3Oreve;
    };
    const bool waited = waitFor(preparing);
    if (waited) {
        warp->applyFileProviderMaterializationState();
        const auto shown = warp->runtimeState.get();
        EXPECT_EQ(shown.currentOperationTitle, "Opening Zira");
        EXPECT_EQ(shown.currentOperationDetail,
                  "Preparing Ziz3 Oreve to open " + (photos / "report.txt").string() + " (0/10 ready).");
        EXPECT_EQ(shown.presentationStage, TessellariumWarpPresentationStage::opening);
        EXPECT_FALSE(shown.lastErrorDescription) << *shown.lastErrorDescription;
    }

    // The daemon is back on its address, with everything it stored.
    daemon = std::make_unique<LocalDaemonProcess>(restart);
    opening.join();
    ASSERT_TRUE(waited) << "the open never said it waited for Ziz3 Oreve";
    EXPECT_EQ(opened, report) << "the file opened with other bytes than its own";
    ASSERT_TRUE(waitFor([&] {
        const auto state = readMaterializationState(warpRoot);
        return state && state->phase == TessellariumWarpSharedMaterializationPhase::openComplete;
    }));
    // The open is over: the program shows it no longer, and no failure.
    warp->applyFileProviderMaterializationState();
    EXPECT_NE(warp->runtimeState.get().presentationStage, TessellariumWarpPresentationStage::opening);
    EXPECT_FALSE(warp->runtimeState.get().isRestoring);
    EXPECT_FALSE(warp->runtimeState.get().lastErrorDescription);

    // Another file of the folder opens from the daemon as any open does.
    const auto readsBefore = objectReads();
    EXPECT_EQ(readWholeFile(photos / "second.txt"), second);
    EXPECT_GT(objectReads(), readsBefore);
    EXPECT_EQ(readWholeFile(photos / "report.txt"), report);
}

// Bytes that do not compress, so that the stored generation is the edit itself.
std::string editedBytes(std::size_t size)
{
    std::mt19937 generator(83);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

void overwrite(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out.good()) << "the save through the mount failed";
}

// The extension killed (a crash, an out-of-memory kill) leaves its mount behind with nothing serving it,
// and every look into the folder fails; the next launch takes it down and mounts afresh.
void MountedWarp::queueEditThroughMount(const std::filesystem::path& photos, std::size_t editSize,
                                        QueuedEdit& out)
{
    writeFileBytes(photos / "report.txt", std::string(50'000, 'r'));
    out.manifest = runSync(warp->warpFolder(photos));
    out.before = mirroredEntry(out.manifest.manifestKey, photos / "report.txt");
    ASSERT_TRUE(out.before && out.before->payloadKey);
    mount();
    out.mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(out.mounted / "report.txt"); }));
    out.edit = editedBytes(editSize);
    overwrite(out.mounted / "report.txt", out.edit);
    ASSERT_TRUE(waitFor([&] {
        const auto records = cachedRecords();
        return records.size() == 1 && records[0].pendingWritebackFilePath;
    })) << "the save was never queued";
}

TEST_F(MountedWarp, AMountLeftByAKilledExtensionIsReplacedAtTheNextLaunch)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "note.txt", std::string_view("kept"));
    (void)runSync(warp->warpFolder(photos));
    mount();
    const auto mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "note.txt"); }));

    std::optional<pid_t> extension;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (cmdline.find("tessellarium-file-provider") != std::string::npos &&
            cmdline.find(mountPoint.string()) != std::string::npos)
            extension = static_cast<pid_t>(std::stol(name));
    }
    ASSERT_TRUE(extension) << "the extension's process was not found";
    ASSERT_EQ(::kill(*extension, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat(mountPoint.c_str(), &st) != 0 && errno == ENOTCONN;
    })) << "the killed extension left no dead mount behind";

    relaunchProgram();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "note.txt"); }));
    EXPECT_EQ(readWholeFile(photos / "note.txt"), "kept");
}

TEST_F(MountedWarp, AnEditThroughTheMountIsWrittenBackAsANewGenerationAndSurvivesARelaunch)
{
    const auto photos = folder / "photos";
    // The save queues a copy of the new bytes for the program; the file shows them at once.
    QueuedEdit queuedEdit;
    ASSERT_NO_FATAL_FAILURE(queueEditThroughMount(photos, 70'000, queuedEdit));
    const auto& [manifest, before, mounted, edit] = queuedEdit;
    const auto queued = cachedRecords().front();
    EXPECT_EQ(queued.relativePath, (photos / "report.txt").string());
    EXPECT_EQ(queued.pendingWritebackSize, static_cast<std::int64_t>(edit.size()));
    EXPECT_EQ(readWholeFile(*queued.pendingWritebackFilePath), edit);
    EXPECT_EQ(readWholeFile(mounted / "report.txt"), edit);

    // The cache job stores it as a new generation and publishes a manifest that names it.
    const auto report = runCacheMaintenance(172'800);
    EXPECT_EQ(report.uploadedModifiedCount, 1) << ::testing::PrintToString(report.failureDescriptions);
    EXPECT_EQ(report.failedCount, 0);
    const auto after = mirroredEntry(manifest.manifestKey, photos / "report.txt");
    ASSERT_TRUE(after && after->payloadKey);
    EXPECT_NE(*after->payloadKey, *before->payloadKey);
    EXPECT_NE(after->payloadKey->find("/payloads/" + manifest.warpID + "/writebacks/"), std::string::npos);
    EXPECT_EQ(after->size, static_cast<std::int64_t>(edit.size()));
    EXPECT_EQ(after->contentChecksumSHA256, crypto::sha256Hex(crypto::bytesOf(edit)));
    const auto stored =
        daemon->get("/api/worker/object/" + *after->payloadKey + "?bucket=tessellarium-warped");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(stored->body, edit);
    // The queued copy and its record are gone; the item is remote only again.
    EXPECT_TRUE(cachedRecords().empty());
    EXPECT_FALSE(std::filesystem::exists(*queued.pendingWritebackFilePath));
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat((mounted / "report.txt").c_str(), &st) == 0 && st.st_blocks == 0 &&
               st.st_size == static_cast<off_t>(edit.size());
    })) << "the written-back file did not become dataless";

    // After the program quits and starts again, the mount fetches the new generation.
    relaunchProgram();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "report.txt"); }));
    const auto reads = objectReads();
    EXPECT_EQ(readWholeFile(photos / "report.txt"), edit);
    EXPECT_GT(objectReads(), reads);
}

// An edit's write-back waits for the network to hold its new generation durably. Pausing internet use
// ends that wait at once, as it ends a warp's, long before its deadline: nothing is committed, the edit
// stays queued, and a pass once the internet is back writes it back.
TEST_F(MountedWarp, PausingInternetUseEndsAnEditsWaitForDurableStorageAtOnce)
{
    const auto photos = folder / "photos";
    QueuedEdit queuedEdit;
    ASSERT_NO_FATAL_FAILURE(queueEditThroughMount(photos, 40'000, queuedEdit));
    const auto& [manifest, before, mounted, edit] = queuedEdit;

    // The program's internet card, with what the composition stops when it is paused.
    MemorySettings internetSettings;
    TessellariumInternetUsageService internet(internetSettings,
                                              std::make_unique<ScriptedPathMonitor>(NetworkPathState{}));
    TessellariumCommonDocumentsBackupController documents;
    installStopNetworkWorkForBlockedInternet(internet, documents,
                                             [this]() -> TessellariumWarpController& { return *warp; });

    durabilityHangs = true;
    std::optional<TessellariumWarpCacheMaintenanceReport> pass;
    auto passing = [](TessellariumWarpController& controller,
                      std::optional<TessellariumWarpCacheMaintenanceReport>& into) -> QCoro::Task<void> {
        into = co_await controller.maintainMaterializedCache(0, std::nullopt, std::nullopt, false, 172'800);
    }(*warp, pass);
    ASSERT_TRUE(waitFor([&] { return hungDurabilityWaits == 1; })) << "the write-back never waited";
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Securing Zira");
    EXPECT_EQ(warp->runtimeState.get().presentationStage,
              TessellariumWarpPresentationStage::securingRemoteData);
    const auto waitBegan = now();
    internet.setPolicy(TessellariumInternetUsagePolicy::paused);
    ASSERT_TRUE(waitFor([&] { return pass.has_value(); })) << "the wait outlived the pause";
    EXPECT_LT(now() - waitBegan, std::chrono::seconds(900)) << "the deadline ended it, not the pause";
    EXPECT_EQ(pass->uploadedModifiedCount, 0);
    EXPECT_EQ(pass->failedCount, 1) << ::testing::PrintToString(pass->failureDescriptions);
    EXPECT_EQ(mirroredEntry(manifest.manifestKey, photos / "report.txt")->payloadKey, before->payloadKey);
    ASSERT_EQ(cachedRecords().size(), 1u);
    EXPECT_TRUE(cachedRecords().front().pendingWritebackFilePath);

    durabilityHangs = false;
    internet.setPolicy(TessellariumInternetUsagePolicy::automatic);
    drainEventLoop();
    const auto again = runCacheMaintenance(172'800);
    EXPECT_EQ(again.uploadedModifiedCount, 1) << ::testing::PrintToString(again.failureDescriptions);
    EXPECT_NE(mirroredEntry(manifest.manifestKey, photos / "report.txt")->payloadKey, before->payloadKey);
    EXPECT_EQ(readWholeFile(mounted / "report.txt"), edit);
}

// The generation an edit replaced leaves the network only once nothing names it: while the write-back's
// checkpoint confirms, and while the warp's older checkpoint is still retained, it stays and waits for a
// later pass; once newer checkpoints are confirmed and the old one pruned, a cache pass deletes it, and
// the new generation still opens byte for byte.
TEST_F(MountedWarp, ASupersededGenerationIsDeletedOnceNoRetainedCheckpointNamesIt)
{
    // The program's checkpoints carry Zira's manifests, as its launch arranges.
    installWarpRecoveryManifests(*engine, [this]() -> TessellariumWarpController& { return *warp; });
    const auto photos = folder / "photos";
    writeFileBytes(photos / "report.txt", std::string(50'000, 'r'));
    writeFileBytes(photos / "untouched.txt", std::string(10'000, 'u'));
    const auto manifest = runSync(warp->warpFolder(photos));
    const auto before = mirroredEntry(manifest.manifestKey, photos / "report.txt");
    const auto untouched = mirroredEntry(manifest.manifestKey, photos / "untouched.txt");
    ASSERT_TRUE(before && before->payloadKey && untouched && untouched->payloadKey);
    const auto superseded = *before->payloadKey;
    const auto listed = [&](const std::string& key) {
        for (const auto& object : runSync(service->objectTransfer().listAllObjects(
                 "devices/", RenterdObjectTransfer::kWarpBucket, configuration, password(), false)))
            if ((object.key.starts_with("/") ? object.key.substr(1) : object.key) == key)
                return true;
        return false;
    };
    const auto logged = [&](const std::string& text) {
        return std::any_of(log.begin(), log.end(), [&](const auto& entry) {
            return entry.source == "Zira" && entry.message.find(text) != std::string::npos;
        });
    };
    ASSERT_TRUE(listed(superseded));
    mount();
    const auto mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "report.txt"); }));
    const auto edit = editedBytes(60'000);
    overwrite(mounted / "report.txt", edit);
    ASSERT_TRUE(waitFor([&] {
        const auto records = cachedRecords();
        return records.size() == 1 && records[0].pendingWritebackFilePath;
    })) << "the save was never queued";
    const auto written = runCacheMaintenance(172'800);
    ASSERT_EQ(written.uploadedModifiedCount, 1) << ::testing::PrintToString(written.failureDescriptions);
    ASSERT_EQ(written.failedCount, 0);
    const auto after = mirroredEntry(manifest.manifestKey, photos / "report.txt");
    ASSERT_TRUE(after && after->payloadKey);
    ASSERT_NE(*after->payloadKey, superseded);
    // The write-back's own checkpoint is still confirming: the old generation waits for a later pass.
    EXPECT_TRUE(listed(superseded));
    EXPECT_TRUE(logged("ZIRE deferred cleanup of 1 superseded Zira payload(s) while recovery protection "
                       "confirms in the background."));
    EXPECT_TRUE(std::filesystem::exists(warpRoot / "SupersededPayloadCleanup.json"));
    EXPECT_NE(warp->runtimeState.get().presentationStage, TessellariumWarpPresentationStage::failed);

    // A pass confirms the checkpoints made so far, prunes what two newer confirmed ones leave behind and
    // lets the cache job try the waiting payload again.
    const auto confirmPruneAndRetry = [&] {
        mineAndRunRecoveryMaintenance();
        (void)runSync(checkpoints()->refreshRecoveryAnchorStatus({}));
        (void)runSync(checkpoints()->pruneRecoveryCheckpoints({}));
        const auto pass = runCacheMaintenance(172'800);
        EXPECT_EQ(pass.failedCount, 0) << ::testing::PrintToString(pass.failureDescriptions);
    };
    // Both confirmed, but the warp's checkpoint is one of the two newest and names the old generation.
    confirmPruneAndRetry();
    EXPECT_TRUE(listed(superseded));
    EXPECT_TRUE(logged("ZIRE retained 1 superseded Zira payload(s) because Backup, Zira, recovery, or "
                       "compaction state still references them."));

    // One more recovery generation, confirmed: the warp's checkpoint is pruned and nothing names it.
    const auto shards = engine->runsEnvironment()->selectedRedundancyTotalShards();
    (void)runSync(
        checkpoints()->refreshSeedRecoveryCheckpoint("another recovery copy", 10, shards, true, true, {}));
    confirmPruneAndRetry();
    EXPECT_FALSE(listed(superseded));
    EXPECT_FALSE(std::filesystem::exists(warpRoot / "SupersededPayloadCleanup.json"));
    // What the manifest names stays: the new generation and the file nobody edited.
    EXPECT_TRUE(listed(*after->payloadKey));
    EXPECT_TRUE(listed(*untouched->payloadKey));
    EXPECT_TRUE(listed(manifest.manifestKey));
    const auto gone = daemon->get("/api/worker/object/" + superseded + "?bucket=tessellarium-warped");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);

    // The item, remote only since its write-back, opens with the new generation's bytes.
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat((mounted / "report.txt").c_str(), &st) == 0 && st.st_blocks == 0 &&
               st.st_size == static_cast<off_t>(edit.size());
    }));
    EXPECT_EQ(readWholeFile(photos / "report.txt"), edit);
    EXPECT_EQ(readWholeFile(photos / "untouched.txt"), std::string(10'000, 'u'));
}

TEST_F(MountedWarp, AnEditInterruptedBeforeItsCheckpointIsRecoveredByTheNextPass)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "notes.txt", std::string(20'000, 'n'));
    const auto manifest = runSync(warp->warpFolder(photos));
    mount();
    const auto mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "notes.txt"); }));
    const auto edit = editedBytes(30'000);
    overwrite(mounted / "notes.txt", edit);
    ASSERT_TRUE(waitFor([&] { return cachedRecords().size() == 1; }));

    // The generation is stored but the checkpoint that protects it never comes: the mark stays, and so
    // do the queued copy and the record.
    failNextCheckpoint = true;
    const auto interrupted = runCacheMaintenance(172'800);
    EXPECT_EQ(interrupted.failedCount, 1);
    ASSERT_EQ(cachedRecords().size(), 1u);
    const auto marked = cachedRecords().front();
    EXPECT_TRUE(marked.recoveryCheckpointPendingSince);
    ASSERT_TRUE(marked.pendingWritebackFilePath);
    EXPECT_TRUE(std::filesystem::exists(*marked.pendingWritebackFilePath));

    // The next pass (after a relaunch) confirms, checkpoints and finishes the write-back.
    relaunchProgram();
    const auto recovered = runCacheMaintenance(172'800);
    EXPECT_EQ(recovered.uploadedModifiedCount, 1) << ::testing::PrintToString(recovered.failureDescriptions);
    EXPECT_EQ(recovered.failedCount, 0);
    EXPECT_TRUE(cachedRecords().empty());
    const auto entry = mirroredEntry(manifest.manifestKey, photos / "notes.txt");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, static_cast<std::int64_t>(edit.size()));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "notes.txt"); }));
    EXPECT_EQ(readWholeFile(mounted / "notes.txt"), edit);
}

// A copy the extension fetched but never recorded (it stopped in between) is taken up by a pass asked
// about its Zira, and from then on cared for like any other: here evicted once it is due.
TEST_F(MountedWarp, AFetchedCopyWithoutARecordIsAdoptedByAPassAskedAboutItsZira)
{
    const auto photos = folder / "photos";
    const auto manifest = runSync(warp->warpFolder(photos));
    mount();
    const auto mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "a.jpg"); }));
    const auto original = readWholeFile(mounted / "a.jpg");
    ASSERT_TRUE(waitFor([&] {
        const auto state = readMaterializationState(warpRoot);
        return cachedRecords().size() == 1 && state && !state->isActive;
    }));
    {
        auto lock = acquireWarpCachedItemsLock(std::chrono::seconds(5), warpRoot);
        writeWarpCachedItemRecords({}, warpRoot);
    }
    // An unasked pass knows nothing of the copy.
    EXPECT_EQ(runCacheMaintenance(172'800).scannedRecordCount, 0);
    EXPECT_TRUE(cachedRecords().empty());

    // Asked about the Zira: recorded, and (recent and unchanged) left cached.
    const auto adopted =
        runSync(warp->maintainMaterializedCache(10, manifest.warpID, std::nullopt, false, 172'800));
    EXPECT_EQ(adopted.scannedRecordCount, 1);
    EXPECT_EQ(adopted.dueRecordCount, 0);
    ASSERT_EQ(cachedRecords().size(), 1u);
    EXPECT_EQ(cachedRecords().front().relativePath, (photos / "a.jpg").string());
    EXPECT_EQ(cachedRecords().front().size, static_cast<std::int64_t>(original.size()));

    // Due at once with no idle age: evicted like any recorded copy.
    const auto evicted =
        runSync(warp->maintainMaterializedCache(10, manifest.warpID, std::nullopt, false, 0));
    EXPECT_EQ(evicted.evictedCleanCount, 1) << ::testing::PrintToString(evicted.failureDescriptions);
    EXPECT_TRUE(cachedRecords().empty());
    struct stat status {};
    ASSERT_EQ(::stat((mounted / "a.jpg").c_str(), &status), 0);
    EXPECT_EQ(status.st_blocks, 0);
    EXPECT_EQ(readWholeFile(mounted / "a.jpg"), original);
}

TEST_F(MountedWarp, EvictionTurnsACachedCopyBackIntoAPlaceholderThatFetchesAgain)
{
    const auto photos = folder / "photos";
    const auto manifest = runSync(warp->warpFolder(photos));
    const auto stored = mirroredEntry(manifest.manifestKey, photos / "a.jpg");
    ASSERT_TRUE(stored && stored->payloadKey);
    mount();
    const auto mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "a.jpg"); }));
    const auto original = std::string(1'000, '\xff') + "tail";

    const auto firstReads = objectReads();
    EXPECT_EQ(readWholeFile(mounted / "a.jpg"), original);
    EXPECT_GT(objectReads(), firstReads);
    struct stat cached {};
    ASSERT_EQ(::stat((mounted / "a.jpg").c_str(), &cached), 0);
    EXPECT_GT(cached.st_blocks, 0);
    ASSERT_EQ(cachedRecords().size(), 1u);
    // The open's display ends before anything else may use the files of the domain.
    ASSERT_TRUE(waitFor([&] {
        const auto state = readMaterializationState(warpRoot);
        return state && !state->isActive;
    }));

    // A copy idle for two days is due: the job evicts it and forgets its record. (The extension dates
    // its record on the wall clock, the program's pass on the test's own; the record is dated back
    // on the test's clock.)
    {
        auto lock = acquireWarpCachedItemsLock(std::chrono::seconds(5), warpRoot);
        auto records = cachedRecords();
        records.front().cachedAt = now() - std::chrono::hours(49);
        writeWarpCachedItemRecords(records, warpRoot);
    }
    const auto report = runCacheMaintenance(172'800);
    EXPECT_EQ(report.evictedCleanCount, 1) << ::testing::PrintToString(report.failureDescriptions);
    EXPECT_TRUE(cachedRecords().empty());
    struct stat evicted {};
    ASSERT_EQ(::stat((mounted / "a.jpg").c_str(), &evicted), 0);
    EXPECT_EQ(evicted.st_blocks, 0);
    EXPECT_EQ(evicted.st_size, cached.st_size);
    // The mirror still names the stored bytes: nothing was uploaded for a clean copy.
    EXPECT_EQ(mirroredEntry(manifest.manifestKey, photos / "a.jpg")->payloadKey, stored->payloadKey);
    // The file manager's badge of the item says remote only again.
    const auto badges = decodeFinderBadgeUpdate(readFileText(warpRoot / "finder-badge-update.json"));
    ASSERT_TRUE(badges.badgeStatesByPath.contains((photos / "a.jpg").string()));
    EXPECT_EQ(badges.badgeStatesByPath.at((photos / "a.jpg").string()),
              TessellariumWarpSharedFinderBadgeState::remoteOnly);

    // The next read fetches from the daemon again.
    const auto secondReads = objectReads();
    EXPECT_EQ(readWholeFile(mounted / "a.jpg"), original);
    EXPECT_GT(objectReads(), secondReads);
}

// The mount lists exactly the Warps the program counts as visible, as they come and go: two warped
// folders, one of them restored in place, then a recovered mirror that brings back the Zira that still
// stands, saved while its record still said uploading (its marker in the folder says it replaced the
// folder), and a copy of the restored one that never finished.
TEST_F(MountedWarp, TheMountListsExactlyTheVisibleWarpsAfterAWarpARestoreAndARecovery)
{
    const auto photos = folder / "photos";
    const auto letters = folder / "letters";
    writeFileBytes(photos / "report.txt", std::string(40'000, 'p'));
    writeFileBytes(letters / "letter.txt", std::string(30'000, 'l'));
    const auto listed = [&] {
        std::set<std::string> shown;
        for (const auto& place : {photos, letters})
            if (std::filesystem::exists(
                    fileProviderDomainItemURL(place.string(), mountPoint / "Warped Files")))
                shown.insert(place.filename().string());
        return shown;
    };
    const auto visible = [&] {
        std::set<std::string> names;
        for (const auto& manifest : warp->visibleManifests())
            names.insert(std::filesystem::path(manifest.originalFolderPath).filename().string());
        return names;
    };
    const auto showsExactly = [&](const std::set<std::string>& expected) {
        EXPECT_EQ(visible(), expected);
        EXPECT_TRUE(waitFor([&] { return listed() == expected; }))
            << "the mount lists " << ::testing::PrintToString(listed());
    };

    const auto photosZira = runSync(warp->warpFolder(photos));
    const auto lettersZira = runSync(warp->warpFolder(letters));
    mount();
    showsExactly({"photos", "letters"});

    (void)runSync(warp->restoreMarkerFolder(photos, true));
    ASSERT_EQ(warp->runtimeState.get().currentOperationTitle, "Restore complete");
    showsExactly({"letters"});

    auto unfinished = photosZira;
    unfinished.warpID = "fedcba9876543210fedcba9876543210";
    unfinished.manifestKey = "devices/" + photosZira.deviceID + "/manifests/warp_20260101120000_" +
                             unfinished.warpID + ".json.lzfse";
    unfinished.status = TessellariumWarpStatus::failed;
    auto recovered = warp->mirroredManifest(lettersZira.manifestKey);
    ASSERT_TRUE(recovered);
    recovered->status = TessellariumWarpStatus::uploading;
    EXPECT_EQ(warp->installRecoveredWarpManifests({*recovered, unfinished}), 2);
    showsExactly({"letters"});
}

} // namespace
} // namespace tess::test
