// The snapshot restore against the local daemon: a tree of every kind of item is backed up by hand
// (entries read with the Linux metadata profile, payloads prepared by the codec and put on the
// daemon), then restored and compared byte for byte and field for field.

#include "core/BackupEngineError.h"
#include "core/MemoryBudget.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/BackupEngineSnapshotDeletion.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "engine/startup/TessellariumPayloadReferenceText.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdService.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RecordedMetadataMismatches.h"
#include "tests/support/RunSync.h"
#include "tests/support/SourceEntries.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::failureTextOf;

std::string patterned(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The tree's one file large enough to be stored in segments.
const BackupEngineSnapshotEntry* bigFileOf(const BackupEngineSnapshotManifest& manifest)
{
    const auto big = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                  [](const auto& e) { return e.path.ends_with("/big.bin"); });
    if (big == manifest.entries.end())
        throw std::runtime_error("the snapshot has no big.bin");
    return &*big;
}

struct SnapshotRestore : ::testing::Test {
    test::TemporaryDirectory home;
    test::TessellariumHomeOverride homeOverride;
    std::optional<VirtualClock::Install> clock;
    test::MemorySettings serviceSettings;
    test::MemorySettings engineSettings;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<test::LocalDaemonProcess> daemon;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> controller;
    std::unique_ptr<BackupEngineSnapshotRestore> restore;
    int maintenanceWaits = 0;
    int approvalsEnded = 0;
    std::function<bool(const std::exception_ptr&)> retryable;
    fs::path source;
    const std::string manifestKey = "manifest_20260101000000_A.json.lzfse";

    void SetUp() override
    {
        homeOverride.apply(home.path());
        clock.emplace();
        service = test::makeLocalDaemonService(serviceSettings, home.path());
        auto daemonSettings = test::LocalDaemonProcess::Settings::in(home.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemon = test::startDaemonForService(*service, daemonSettings, false);

        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home.path() / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        gate = test::makeOpenOperationGate(engineSettings, *freeze, *relief, home.path() / "runtime");

        auto environment = std::make_shared<test::ProgramFolderEnvironment>();
        environment->program = home.path() / "Tessellarium";
        fs::create_directories(environment->program);
        controller = std::make_unique<BackupEngineController>(engineSettings, environment, *freeze, coordinator, true);

        BackupEngineRestoreServices services;
        services.renterd = service.get();
        services.beginUserInitiatedTransfer = [](std::string, std::string,
                                                 bool) -> QCoro::Task<std::optional<std::string>> {
            co_return std::optional<std::string>("approval");
        };
        services.endUserInitiatedTransfer = [this](const std::optional<std::string>&) { ++approvalsEnded; };
        services.isRetryableRenterdError = [this](const std::exception_ptr& error) {
            return retryable && retryable(error);
        };
        services.waitForLocalDatabaseMaintenanceToFinish = [this](std::stop_token) -> QCoro::Task<void> {
            ++maintenanceWaits;
            co_return;
        };
        restore = std::make_unique<BackupEngineSnapshotRestore>(snapshotRestoreNeeds(*controller), *gate,
                                                                std::move(services));
        source = home.path() / "source";
    }

    void TearDown() override
    {
        restore.reset();
        controller.reset();
        coordinator.cancelAll();
        gate.reset();
        daemon.reset();
        service.reset();
        (void)test::runSync(TessellariumActivityLogStore::shared().exportRecentText());
        clock.reset();
        homeOverride.restore();
    }

    void putObject(const std::string& key, const std::string& bytes)
    {
        const auto result = daemon->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", bytes);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
    }

    // The stored bytes of a file as the codec prepares them, put on the daemon in `parts` objects.
    void storePayload(BackupEngineSnapshotEntry& entry, const fs::path& file, std::size_t parts = 1)
    {
        const std::string stored = test::preparePayloadOf(entry, file);
        const std::string key = test::newPayloadKey();
        if (parts <= 1) {
            entry.payloadKey = key;
            putObject(key, stored);
            return;
        }
        const std::size_t step = (stored.size() + parts - 1) / parts;
        // Given out of offset order: the restore orders them.
        for (std::size_t i = parts; i-- > 0;) {
            const std::size_t offset = std::min(stored.size(), i * step);
            const std::string piece = stored.substr(offset, step);
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "_part_%06zu", i);
            BackupEngineSnapshotPayloadPart part;
            part.key = key + suffix;
            part.offset = static_cast<std::int64_t>(offset);
            part.size = static_cast<std::int64_t>(piece.size());
            entry.payloadParts.push_back(part);
            putObject(part.key, piece);
        }
    }

    void makeTree()
    {
        fs::create_directories(source / "docs" / "deep" / "er");
        fs::create_directories(source / "empty-folder");
        test::writeFileBytes(source / "docs" / "text.txt", std::string(300'000, 'a') + "tail");
        test::writeFileBytes(source / "docs" / "random.bin", patterned(200'000, 1));
        test::writeFileBytes(source / "docs" / "deep" / "er" / "notes", "deep notes");
        test::writeFileBytes(source / "empty", "");
        test::writeFileBytes(source / "big.bin", patterned(3 * 1024 * 1024 + 17, 2));
        {
            const int fd = ::open((source / "sparse.img").c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
            ASSERT_EQ(::pwrite(fd, "tail", 4, 8 * 1024 * 1024), 4);
            ::close(fd);
        }
        fs::create_hard_link(source / "docs" / "random.bin", source / "zz-hardlink.bin");
        fs::create_symlink("../big.bin", source / "docs" / "link-to-big");
        fs::create_symlink("nowhere/at/all", source / "dangling");
        ASSERT_EQ(::setxattr((source / "docs" / "text.txt").c_str(), "user.colour", "blue", 4, 0), 0);
        ASSERT_EQ(::setxattr((source / "docs" / "text.txt").c_str(), "user.empty", "", 0, 0), 0);
        // A named user in the access ACL and a default ACL on a folder.
        const auto access = TessellariumLinuxMetadataProfile::attributeValueFromACLText(
            "user::rw-\nuser:4321:r--\ngroup::r--\nmask::r--\nother::---", false);
        ASSERT_EQ(::setxattr((source / "docs" / "random.bin").c_str(), "system.posix_acl_access", access->data(),
                             access->size(), 0),
                  0);
        const auto defaults = TessellariumLinuxMetadataProfile::attributeValueFromACLText(
            "default:user::rwx\ndefault:group::r-x\ndefault:other::---", true);
        ASSERT_EQ(::setxattr((source / "docs").c_str(), "system.posix_acl_default", defaults->data(),
                             defaults->size(), 0),
                  0);
        ::chmod((source / "docs" / "deep").c_str(), 0750);
        ::chmod((source / "docs" / "deep" / "er" / "notes").c_str(), 0400);
        const timespec old[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'789}};
        ::utimensat(AT_FDCWD, (source / "docs" / "deep").c_str(), old, AT_SYMLINK_NOFOLLOW);
        ::utimensat(AT_FDCWD, (source / "docs" / "link-to-big").c_str(), old, AT_SYMLINK_NOFOLLOW);
    }

    // Entries of the whole tree with their payloads on the daemon, cached as the manifest.
    BackupEngineSnapshotManifest backUp(std::size_t bigParts = 3)
    {
        BackupEngineSnapshotManifest manifest;
        manifest.capturedAt = manifest.createdAt = std::chrono::system_clock::from_time_t(1'767'225'600);
        manifest.sourceRoots = {source.string()};
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> primaries;
        std::vector<fs::path> items{source};
        for (const auto& item : fs::recursive_directory_iterator(source))
            items.push_back(item.path());
        std::sort(items.begin(), items.end());
        for (const auto& item : items) {
            auto entry = test::sourceEntryOf(item);
            if (!entry) {
                ADD_FAILURE() << item;
                continue;
            }
            if (entry->kind == BackupEngineSnapshotEntryKind::file) {
                const auto status = TessellariumLinuxMetadataProfile::readItemStatus(item);
                const auto identity = std::make_pair(status.deviceID, status.inode);
                if (status.linkCount > 1 && primaries.contains(identity)) {
                    entry->setHardLinkPrimaryPath(primaries.at(identity));
                    // The hard link carries its own payload too, as the scan records it.
                } else {
                    primaries.emplace(identity, entry->path);
                }
                storePayload(*entry, item, item.filename() == "big.bin" ? bigParts : 1);
            }
            manifest.entries.push_back(*entry);
        }
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                              manifestKey);
        return manifest;
    }

    // Every scratch file of a restore is gone when it ends (the sweep of the whole folder is the
    // controller's, and a controller started suspended does not run it).
    bool stagingIsEmpty() const
    {
        const fs::path staging =
            BackupEngineControllerTestAccess::engineDirectoryURL(*controller) / "RestoreStaging";
        return !fs::exists(staging) || fs::is_empty(staging);
    }

    BackupEngineSnapshotRestoreResult restoreItems(std::vector<std::string> paths, const fs::path& destination)
    {
        return test::runSync(restore->restoreSnapshotItems(manifestKey, std::move(paths), destination));
    }

    void expectRestoredAsRecorded(const BackupEngineSnapshotManifest& manifest, const fs::path& destination,
                                  const std::string& under = "/")
    {
        for (const auto& entry : manifest.entries) {
            if (!(entry.path == under || entry.path.starts_with(under == "/" ? "/" : under + "/")))
                continue;
            SCOPED_TRACE(entry.path);
            const fs::path restored = destination / entry.path.substr(1);
            const auto mismatches = test::recordedMetadataMismatches(restored, entry);
            EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);
            if (entry.kind == BackupEngineSnapshotEntryKind::file) {
                EXPECT_EQ(readWholeFile(restored), readWholeFile(entry.path));
            } else if (entry.kind == BackupEngineSnapshotEntryKind::symlink) {
                EXPECT_EQ(fs::read_symlink(restored).string(), *entry.symlinkTarget());
            }
        }
    }
};

TEST_F(SnapshotRestore, AWholeTreeComesBackByteForByteWithItsMetadata)
{
    makeTree();
    const auto manifest = backUp();
    const fs::path destination = home.path() / "restored";
    std::vector<std::int64_t> processedCounts;
    auto subscription = controller->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (processedCounts.empty() || processedCounts.back() != state.currentRestoreProcessedEntryCount)
            processedCounts.push_back(state.currentRestoreProcessedEntryCount);
    });
    const auto result = restoreItems({"/"}, destination);
    EXPECT_EQ(result.restoredEntryCount, static_cast<std::int64_t>(manifest.entries.size()));
    EXPECT_EQ(result.destinationPath, destination.string());
    EXPECT_EQ(result.ownershipNotAppliedCount, 0);
    expectRestoredAsRecorded(manifest, destination);

    // The hard link is a link to the restored primary, the sparse file has its hole back.
    const fs::path restoredSource = destination / source.relative_path();
    EXPECT_EQ(TessellariumLinuxMetadataProfile::readItemStatus(restoredSource / "zz-hardlink.bin").inode,
              TessellariumLinuxMetadataProfile::readItemStatus(restoredSource / "docs" / "random.bin").inode);
    struct stat sparse {};
    ::stat((restoredSource / "sparse.img").c_str(), &sparse);
    EXPECT_LT(sparse.st_blocks * 512, sparse.st_size);

    const auto state = controller->liveState().get();
    EXPECT_FALSE(state.isRestoring);
    EXPECT_EQ(state.lastRestoreDescription,
              "Restored " + std::to_string(manifest.entries.size()) + " item(s) from " + manifestKey + ".");
    EXPECT_EQ(state.activityDescription, "Restore finished from " + manifestKey + ".");
    EXPECT_EQ(state.currentRestoreProcessedEntryCount, result.restoredEntryCount);
    EXPECT_EQ(state.currentRestoreProgressFraction, 1.0);
    EXPECT_TRUE(state.lastRestoreFinishedAt.has_value());
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    EXPECT_EQ(approvalsEnded, 1);
    EXPECT_TRUE(stagingIsEmpty());
    EXPECT_EQ(processedCounts.back(), result.restoredEntryCount);

    // A second restore into the same destination is refused before anything is written.
    const auto text = failureTextOf([&] { restoreItems({"/"}, destination); });
    EXPECT_TRUE(text.starts_with("Restore destination safety failed. The selected destination already contains "))
        << text;
    EXPECT_EQ(controller->liveState().get().lastRestoreDescription,
              "Restore failed from " + manifestKey + ": " + text);
    EXPECT_EQ(controller->liveState().get().lastErrorDescription, text);
}

// A restore takes the snapshot the browser loaded instead of reading and decoding its cache file again,
// but only while that file is still the one it was loaded from (and only for that manifest's key). The
// loaded copy here lacks an entry the file has, so which one served shows in whether that entry is found.
TEST_F(SnapshotRestore, TheBrowsersLoadedSnapshotServesOnlyWhileItsCacheFileIsUnchanged)
{
    fs::create_directories(source);
    test::writeFileBytes(source / "kept.txt", "kept");
    test::writeFileBytes(source / "only-in-file.txt", "only in the file");
    const auto manifest = backUp();
    const fs::path cacheFile =
        BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller).lexically_normal() /
        manifestKey;
    auto partial = manifest;
    std::erase_if(partial.entries, [](const auto& e) { return e.path.ends_with("/only-in-file.txt"); });
    const std::string onlyInFile = (source / "only-in-file.txt").string();
    const std::string missing =
        "The requested restore path " + onlyInFile + " does not exist in the selected snapshot.";

    const struct {
        std::string name;
        std::string loadedKey;
        bool rewritesCacheFile; // after the load: the same bytes in another file
        bool loadedServes;
    } cases[] = {{"unchanged", manifestKey, false, true},
                 {"rewritten", manifestKey, true, false},
                 {"another key", "manifest_20260101000000_B.json.lzfse", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller)
            .load(std::make_shared<const BackupEngineSnapshotManifest>(partial), {}, c.loadedKey,
                  cachedManifestFileIdentity(cacheFile));
        if (c.rewritesCacheFile) {
            fs::remove(cacheFile);
            BackupEngineControllerTestAccess::writeCachedManifest(
                *controller, encodeManifestForStorage(manifest), manifestKey);
            // A new file may get the old one's inode within the same clock tick: its time tells it apart.
            fs::last_write_time(cacheFile, fs::last_write_time(cacheFile) - std::chrono::hours(1));
        }
        const fs::path destination = home.path() / ("restored-" + c.name);
        const auto text = failureTextOf([&] { restoreItems({onlyInFile}, destination); });
        if (c.loadedServes) {
            EXPECT_NE(text.find(missing), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "no failure");
            EXPECT_EQ(readWholeFile(destination / onlyInFile.substr(1)), "only in the file");
        }
    }
    BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller).clear();
}

// A destination is refused only where it already holds one of the restore's items, however deep; one
// that is missing, empty or holds only other items takes the restore.
TEST_F(SnapshotRestore, ADestinationIsRefusedOnlyWhereItAlreadyHoldsAnItemOfTheRestore)
{
    makeTree();
    const auto manifest = backUp(1);
    const fs::path chosen = source / "docs" / "deep";
    struct Case {
        const char* name;
        std::function<void(const fs::path& destination)> prepare;
        bool refused;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, false},
        {"empty", [](const fs::path& d) { fs::create_directories(d); }, false},
        {"holding another item", [](const fs::path& d) { test::writeFileBytes(d / "mine.txt", "mine"); }, false},
        {"holding an item of the restore deep down",
         [&](const fs::path& d) {
             test::writeFileBytes(d / "mine.txt", "mine");
             test::writeFileBytes(d / chosen.relative_path() / "er" / "notes", "mine");
         },
         true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = home.path() / ("into-" + std::to_string(index++));
        c.prepare(destination);
        if (!c.refused) {
            const auto result = restoreItems({chosen.string()}, destination);
            EXPECT_EQ(result.restoredEntryCount, 3);
            expectRestoredAsRecorded(manifest, destination, chosen.string());
        } else {
            const auto text = failureTextOf([&] { restoreItems({chosen.string()}, destination); });
            EXPECT_TRUE(text.starts_with("Restore destination safety failed. The selected destination already "
                                         "contains " + (destination / chosen.relative_path()).string()))
                << text;
            EXPECT_EQ(readWholeFile(destination / chosen.relative_path() / "er" / "notes"), "mine");
        }
        if (fs::exists(destination / "mine.txt")) {
            EXPECT_EQ(readWholeFile(destination / "mine.txt"), "mine");
        }
        EXPECT_TRUE(stagingIsEmpty());
    }
}

TEST_F(SnapshotRestore, RunsOnTmpfsToo)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no tmpfs";
    makeTree();
    const auto manifest = backUp(1);
    const fs::path destination = fs::path("/dev/shm") / ("tess-restore-" + std::to_string(::getpid()));
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    const auto result = restoreItems({(source / "docs").string(), (source / "docs" / "text.txt").string()}, destination);
    expectRestoredAsRecorded(manifest, destination, (source / "docs").string());
    EXPECT_FALSE(fs::exists(destination / source.relative_path() / "big.bin"));
    EXPECT_GT(result.restoredEntryCount, 5);
    fs::remove_all(destination, ignored);
}

// A chosen path in another form (a trailing or doubled separator, a "." or ".." component) chooses
// what its standardized form names; an empty one is left out, and a path inside another chosen one
// adds nothing.
TEST_F(SnapshotRestore, ChosenPathsInOtherFormsChooseTheItemsTheyName)
{
    makeTree();
    const auto manifest = backUp(1);
    const std::string docs = (source / "docs").string();
    const auto inDocs = std::count_if(manifest.entries.begin(), manifest.entries.end(), [&](const auto& entry) {
        return entry.path == docs || entry.path.starts_with(docs + "/");
    });
    const std::vector<std::vector<std::string>> selections = {
        {docs + "/"},
        {"", source.string() + "/./docs"},
        {source.string() + "//docs/deep/../", docs + "/text.txt", docs},
    };
    for (std::size_t index = 0; index < selections.size(); ++index) {
        SCOPED_TRACE(selections[index].front());
        const fs::path destination = home.path() / ("forms-" + std::to_string(index));
        const auto result = restoreItems(selections[index], destination);
        EXPECT_EQ(result.restoredEntryCount, inDocs);
        expectRestoredAsRecorded(manifest, destination, docs);
        EXPECT_FALSE(fs::exists(destination / source.relative_path() / "big.bin"));
    }
}

TEST_F(SnapshotRestore, RefusalsBeforeAnythingIsWritten)
{
    makeTree();
    backUp(1);
    const auto before = controller->liveState().get();
    EXPECT_EQ(failureTextOf([&] { restoreItems({}, home.path() / "d1"); }), "Choose at least one path to restore.");
    EXPECT_EQ(controller->liveState().get(), before);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);

    EXPECT_EQ(failureTextOf([&] { restoreItems({"/not/in/snapshot"}, home.path() / "d2"); }),
              "The requested restore path /not/in/snapshot does not exist in the selected snapshot.");
    EXPECT_FALSE(fs::exists(home.path() / "d2"));
    EXPECT_FALSE(controller->liveState().get().isRestoring);

    // A destination reached through a symbolic link is refused at that link.
    fs::create_directories(home.path() / "real");
    fs::create_directory_symlink(home.path() / "real", home.path() / "via-link");
    EXPECT_TRUE(failureTextOf([&] { restoreItems({"/"}, home.path() / "via-link" / "dest"); })
                    .ends_with(" is a symbolic link or non-directory item. Tessellarium did not write through it."));
    EXPECT_TRUE(fs::is_empty(home.path() / "real"));

    // Without the internet usage policy installed, the transfer is refused and the gate released.
    BackupEngineSnapshotRestore unapproved(snapshotRestoreNeeds(*controller), *gate,
                                           BackupEngineRestoreServices{});
    EXPECT_EQ(failureTextOf([&] { test::runSync(unapproved.restoreSnapshotItems(manifestKey, {"/"}, home.path() / "d3")); }),
              "Internet usage failed. Restore was cancelled before using the metered connection.");
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    EXPECT_FALSE(gate->state().pendingForegroundKind.has_value());
}

TEST_F(SnapshotRestore, AFailingPartDownloadLeavesNoTargetAndNoScratch)
{
    makeTree();
    const auto manifest = backUp(3);
    const auto* big = bigFileOf(manifest);
    ASSERT_EQ(big->payloadParts.size(), 3u);
    const auto second = big->sortedPayloadParts()[1].key;
    daemon->failRoute("GET", "/api/worker/object/" + second, 404, "object not found", -1);
    const fs::path destination = home.path() / "restored";
    const auto text = failureTextOf([&] { restoreItems({(source / "big.bin").string()}, destination); });
    EXPECT_NE(text, "no failure");
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / source.relative_path() / "big.bin")));
    EXPECT_TRUE(stagingIsEmpty());
    for (const auto& item : fs::recursive_directory_iterator(destination))
        EXPECT_EQ(item.path().filename().string().find(".tessellarium-"), std::string::npos) << item.path();
    EXPECT_FALSE(controller->liveState().get().isRestoring);
    EXPECT_TRUE(controller->liveState().get().lastRestoreDescription->starts_with("Restore failed from " +
                                                                                  manifestKey));
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

// A whole-file payload of up to 4 MiB comes into memory and is written or decoded straight into the
// candidate; a larger compressed one comes into memory too while the share of memory for large bodies
// has room for it, and goes through a staged copy when it has not, as a larger raw one always does. Every way
// brings the file back whole, and damaged stored bytes fail the file alike, with the codec's or the
// checksum's error, leaving nothing at the target or in staging; whatever way it took, the share is whole
// again afterwards.
TEST_F(SnapshotRestore, WholeFilePayloadsInMemoryOrStagedComeBackAndDamageFailsThemAlike)
{
    auto& largeBodies = restoreLargePayloadMemory();
    ASSERT_EQ(largeBodies.available(), largeBodies.total());
    fs::create_directories(source);
    test::writeFileBytes(source / "text.txt", std::string(200'000, 't') + "end");
    test::writeFileBytes(source / "random.bin", patterned(100'000, 3));
    test::writeFileBytes(source / "large.bin", patterned(5 * 1024 * 1024 + 3, 4));
    // Sixty-four symbols in random order: compressed, and still more than 4 MiB stored.
    std::string letters = patterned(6 * 1024 * 1024, 7);
    for (char& c : letters)
        c = static_cast<char>('0' + (static_cast<unsigned char>(c) & 63));
    test::writeFileBytes(source / "large.txt", letters);
    auto manifest = backUp();
    const auto entryOf = [&](const std::string& name) -> BackupEngineSnapshotEntry& {
        return *std::find_if(manifest.entries.begin(), manifest.entries.end(),
                             [&](const auto& e) { return e.path == (source / name).string(); });
    };
    ASSERT_EQ(entryOf("text.txt").payloadEncoding, TessellariumPayloadEncoding::lzfse);
    ASSERT_EQ(entryOf("random.bin").payloadEncoding, TessellariumPayloadEncoding::raw);
    ASSERT_GT(entryOf("large.bin").storedSize, 4 * 1024 * 1024);
    ASSERT_EQ(entryOf("large.txt").payloadEncoding, TessellariumPayloadEncoding::lzfse);
    ASSERT_GT(entryOf("large.txt").storedSize, 4 * 1024 * 1024);
    restoreItems({"/"}, home.path() / "whole");
    expectRestoredAsRecorded(manifest, home.path() / "whole");
    EXPECT_TRUE(stagingIsEmpty());
    EXPECT_EQ(largeBodies.available(), largeBodies.total());

    // A candidate that cannot be moved beside its destination is copied there and stays staged: the
    // file's own work removes it once the copy is in place, for each way a payload comes. An unnamed
    // one (a payload that came into memory) whose link beside it fails takes its staged name first.
    for (const char* name : {"text.txt", "random.bin", "large.bin", "large.txt"}) {
        SCOPED_TRACE(name);
        const fs::path into = home.path() / "copied" / name;
        setUnnamedCandidateLinkFailuresForTesting(1, EPERM);
        setMoveRenameFailuresForTesting(1, EPERM);
        restoreItems({(source / name).string()}, into);
        // Every payload that came into memory was an unnamed candidate; the large raw one is its own
        // named candidate, received straight into the staging folder.
        EXPECT_EQ(unnamedCandidateLinkFailuresLeftForTesting(),
                  std::string_view(name) == "large.bin" ? 1 : 0);
        setMoveRenameFailuresForTesting(0);
        setUnnamedCandidateLinkFailuresForTesting(0);
        EXPECT_EQ(readWholeFile(into / source.relative_path() / name), readWholeFile(source / name));
        EXPECT_TRUE(stagingIsEmpty());
    }

    const std::string checksum = " failed. The restored file checksum did not match the snapshot manifest.";
    struct Case {
        std::string name;
        std::function<std::string(std::string)> damage;
        std::string expected;
    } cases[] = {
        {"text.txt", [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); },
         "Payload codec failed. LZFSE processing failed."},
        {"random.bin",
         [](std::string bytes) {
             bytes[bytes.size() / 2] ^= 1;
             return bytes;
         },
         "Restore integrity for " + (source / "random.bin").string() + checksum},
        {"large.bin",
         [](std::string bytes) {
             bytes[bytes.size() / 2] ^= 1;
             return bytes;
         },
         "Restore integrity for " + (source / "large.bin").string() + checksum},
        {"large.txt", [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); },
         "Payload codec failed. LZFSE processing failed."},
    };
    for (const bool budgetHeld : {false, true}) {
        // Held whole, the share leaves the large file the staged way.
        std::optional<MemoryBudget::Share> held;
        if (budgetHeld) {
            held = largeBodies.tryTake(largeBodies.total());
            ASSERT_TRUE(held.has_value());
            const fs::path whole = home.path() / "whole-staged";
            restoreItems({entryOf("large.txt").path}, whole);
            EXPECT_EQ(readWholeFile(whole / entryOf("large.txt").path.substr(1)), letters);
            EXPECT_TRUE(stagingIsEmpty());
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (budgetHeld ? ", budget held" : ""));
            auto& entry = entryOf(c.name);
            const std::string damagedKey = test::newPayloadKey();
            putObject(damagedKey, c.damage(test::preparePayloadOf(entry, source / c.name)));
            const auto keptKey = std::exchange(entry.payloadKey, damagedKey);
            BackupEngineControllerTestAccess::writeCachedManifest(
                *controller, encodeManifestForStorage(manifest), manifestKey);
            const fs::path destination =
                home.path() / ((budgetHeld ? "damaged-staged-" : "damaged-") + c.name);
            EXPECT_EQ(failureTextOf([&] { restoreItems({entry.path}, destination); }), c.expected);
            EXPECT_FALSE(fs::exists(fs::symlink_status(destination / entry.path.substr(1))));
            EXPECT_TRUE(stagingIsEmpty());
            for (const auto& item : fs::recursive_directory_iterator(destination))
                EXPECT_EQ(item.path().filename().string().find(".tessellarium-"), std::string::npos)
                    << item.path();
            EXPECT_EQ(largeBodies.available(), budgetHeld ? 0 : largeBodies.total());
            entry.payloadKey = keptKey;
        }
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                              manifestKey);
    }
}

// A raw file stored in pieces is hashed as its pieces are appended: a damaged middle piece still fails the
// file's checksum, and nothing is left at the target or in staging.
TEST_F(SnapshotRestore, ARawFileInPartsWithADamagedPartFailsItsChecksum)
{
    makeTree();
    const auto manifest = backUp(3);
    const auto* big = bigFileOf(manifest);
    ASSERT_EQ(big->payloadEncoding, TessellariumPayloadEncoding::raw);
    const auto parts = big->sortedPayloadParts();
    ASSERT_EQ(parts.size(), 3u);
    std::string bytes = readWholeFile(big->path).substr(static_cast<std::size_t>(parts[1].offset),
                                                        static_cast<std::size_t>(parts[1].size));
    bytes[bytes.size() / 2] ^= 1;
    putObject(parts[1].key, bytes);
    const fs::path destination = home.path() / "restored";
    EXPECT_EQ(failureTextOf([&] { restoreItems({big->path}, destination); }),
              "Restore integrity for " + big->path +
                  " failed. The restored file checksum did not match the snapshot manifest.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / big->path.substr(1))));
    EXPECT_TRUE(stagingIsEmpty());
}

// A file stored in parts shows its bytes arriving while each part streams in, not only as each part
// ends: a part is tens of MiB in the program, and on a slow link its restore read 0 % for minutes.
TEST_F(SnapshotRestore, AFileInPartsReportsItsBytesWhileEachPartArrives)
{
    makeTree();
    const auto manifest = backUp(3);
    const auto* big = bigFileOf(manifest);
    const auto parts = big->sortedPayloadParts();
    ASSERT_EQ(parts.size(), 3u);
    // Where a part's last byte lands in the file's count.
    std::set<std::uint64_t> partEnds{0};
    std::uint64_t end = 0;
    for (const auto& part : parts)
        partEnds.insert(end += static_cast<std::uint64_t>(part.size));
    std::vector<std::uint64_t> shown;
    auto subscription = controller->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (state.isRestoring && (shown.empty() || shown.back() != state.currentRestoreProcessedBytes))
            shown.push_back(state.currentRestoreProcessedBytes);
    });
    const fs::path destination = home.path() / "restored";
    restoreItems({big->path}, destination);
    EXPECT_EQ(readWholeFile(destination / big->path.substr(1)), readWholeFile(big->path));
    const auto midPart = std::find_if(shown.begin(), shown.end(),
                                      [&](std::uint64_t bytes) { return !partEnds.contains(bytes); });
    EXPECT_NE(midPart, shown.end()) << "bytes shown: " << ::testing::PrintToString(shown);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << ::testing::PrintToString(shown);
}

// A file whose entry records no checksum can be proved by its size alone: a payload one bit wrong comes
// back as the entry's file, and the finished restore says, where the person reads it, that those
// contents were not verified; a file with its checksum still fails on the same damage.
TEST_F(SnapshotRestore, AFileWithNothingToCheckItByIsReportedUnverified)
{
    fs::create_directories(source);
    test::writeFileBytes(source / "random.bin", patterned(100'000, 5));
    test::writeFileBytes(source / "checked.bin", patterned(50'000, 6));
    auto manifest = backUp();
    const auto entryOf = [&](const std::string& name) -> BackupEngineSnapshotEntry& {
        return *std::find_if(manifest.entries.begin(), manifest.entries.end(),
                             [&](const auto& e) { return e.path == (source / name).string(); });
    };
    for (const char* name : {"random.bin", "checked.bin"}) {
        auto& entry = entryOf(name);
        ASSERT_EQ(entry.payloadEncoding, TessellariumPayloadEncoding::raw);
        std::string damaged = test::preparePayloadOf(entry, source / name);
        damaged[damaged.size() / 2] ^= 1;
        entry.payloadKey = test::newPayloadKey();
        putObject(*entry.payloadKey, damaged);
    }
    entryOf("random.bin").contentChecksumSHA256.reset();
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                          manifestKey);

    const auto result = restoreItems({entryOf("random.bin").path}, home.path() / "unverified");
    EXPECT_EQ(result.unverifiedFileCount, 1);
    EXPECT_EQ(controller->liveState().get().lastRestoreDescription,
              "Restored " + std::to_string(result.restoredEntryCount) + " item(s) from " + manifestKey +
                  ". 1 file(s) have no content checksum in the snapshot, so their contents were not verified.");

    EXPECT_EQ(failureTextOf([&] { restoreItems({entryOf("checked.bin").path}, home.path() / "checked"); }),
              "Restore integrity for " + entryOf("checked.bin").path +
                  " failed. The restored file checksum did not match the snapshot manifest.");
}

// Each segment of a file stored in segments goes from the socket straight into the stored file. A write that
// fails on the way (here the file size limit the process is held to, as a full disk would) fails the file
// with that error: it is the file's failure, not the download's, so no further attempt is made, and
// nothing is left at the target or in staging.
TEST_F(SnapshotRestore, AWriteThatFailsWhileAPartArrivesFailsTheFileWithoutAnotherDownload)
{
    makeTree();
    const auto manifest = backUp(3);
    const auto* big = bigFileOf(manifest);
    ASSERT_EQ(big->payloadEncoding, TessellariumPayloadEncoding::raw);
    const auto parts = big->sortedPayloadParts();
    ASSERT_EQ(parts.size(), 3u);
    retryable = [](const std::exception_ptr&) { return true; };
    const fs::path destination = home.path() / "restored";
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto signalBefore = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    limited.rlim_cur = static_cast<rlim_t>(parts[2].offset + 1000);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto text = failureTextOf([&] { restoreItems({big->path}, destination); });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ::signal(SIGXFSZ, signalBefore);
    EXPECT_NE(text.find(std::strerror(EFBIG)), std::string::npos) << text;
    EXPECT_EQ(maintenanceWaits, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / big->path.substr(1))));
    EXPECT_TRUE(stagingIsEmpty());
    // With the limit gone the same restore brings the file back whole.
    const fs::path again = home.path() / "restored-again";
    EXPECT_EQ(failureTextOf([&] { restoreItems({big->path}, again); }), "no failure");
    EXPECT_EQ(readWholeFile(again / big->path.substr(1)), readWholeFile(big->path));
}

// A restore that fails after its folders were made leaves each of them with its final mode: an entry's
// recorded mode, another folder the mode a plain mkdir would give it. Until then they were owner-only.
TEST_F(SnapshotRestore, AFailedRestoreGivesTheFoldersThatStayTheirFinalMode)
{
    makeTree();
    const auto manifest = backUp(3);
    const auto* big = bigFileOf(manifest);
    daemon->failRoute("GET", "/api/worker/object/" + big->sortedPayloadParts()[1].key, 404, "object not found", -1);
    const fs::path destination = home.path() / "restored";
    EXPECT_NE(failureTextOf([&] { restoreItems({"/"}, destination); }), "no failure");
    std::set<fs::path> entryFolders;
    for (const auto& entry : manifest.entries) {
        if (entry.kind != BackupEngineSnapshotEntryKind::directory)
            continue;
        const fs::path folder = destination / entry.path.substr(1);
        entryFolders.insert(folder);
        struct stat status {};
        ASSERT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 07777, entry.posixPermissions & 07777u) << folder;
    }
    ASSERT_TRUE(entryFolders.contains(destination / source.relative_path() / "docs" / "deep"));
    for (fs::path folder = destination / source.relative_path().parent_path(); folder != home.path();
         folder = folder.parent_path()) {
        struct stat status {};
        ASSERT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 07777, defaultFolderMode()) << folder;
    }
}

TEST_F(SnapshotRestore, DownloadsRetryPassingFailuresUpToEightAttempts)
{
    putObject("payload_r", "retried bytes");
    const fs::path destination = home.path() / "download";
    retryable = [](const std::exception_ptr&) { return true; };
    // The transfer itself gives up at once on a 404; the restore's own attempts then follow.
    daemon->failRoute("GET", "/api/worker/object/payload_r", 404, "object not found", 7);
    test::runSync(restore->downloadStoredPayloadObject("payload_r", 13, std::nullopt, destination));
    EXPECT_EQ(readWholeFile(destination), "retried bytes");
    EXPECT_EQ(maintenanceWaits, 7);

    maintenanceWaits = 0;
    daemon->failRoute("GET", "/api/worker/object/payload_r", 404, "object not found", -1);
    EXPECT_NE(failureTextOf([&] {
                  test::runSync(restore->downloadStoredPayloadObject("payload_r", 13, std::nullopt, destination));
              }),
              "no failure");
    EXPECT_EQ(maintenanceWaits, 7); // eight attempts, a wait before each of the last seven

    maintenanceWaits = 0;
    retryable = nullptr;
    EXPECT_NE(failureTextOf([&] {
                  test::runSync(restore->downloadStoredPayloadObject("payload_r", 13, std::nullopt, destination));
              }),
              "no failure");
    EXPECT_EQ(maintenanceWaits, 0);
}

// A file that comes into memory is read by the worker that writes it, and so is each part of a file
// stored in parts, which the worker appends to the staged file; a larger file stored raw is received by
// a worker straight into its staged file. A failed read counts as the first of the transfer's attempts:
// the rest go through the session by the same rules (a 404 is not retried by the transfer, so the
// restore's own eight attempts follow, each after the maintenance wait), and a read that never succeeds
// fails the restore with the session's own error.
TEST_F(SnapshotRestore, AFileReadByItsWorkerRetriesAndFailsAsTheSessionWould)
{
    fs::create_directories(source);
    test::writeFileBytes(source / "small.bin", patterned(10'000, 5));
    test::writeFileBytes(source / "big.bin", patterned(300'000, 6));
    test::writeFileBytes(source / "large.bin", patterned(4 * 1024 * 1024 + 100, 8));
    const auto manifest = backUp(3);
    const auto entryOf = [&](const std::string& name) {
        return *std::find_if(manifest.entries.begin(), manifest.entries.end(),
                             [&](const auto& e) { return e.path == (source / name).string(); });
    };
    ASSERT_EQ(entryOf("big.bin").payloadParts.size(), 3u);
    ASSERT_EQ(entryOf("large.bin").payloadEncoding, TessellariumPayloadEncoding::raw);
    ASSERT_GT(entryOf("large.bin").storedSize, 4 * 1024 * 1024);
    retryable = [](const std::exception_ptr&) { return true; };

    const struct {
        std::string name;
        std::string key; // the object whose reads fail
        bool intoFile;   // the session's own attempts download it into a file, not into memory
    } files[] = {{"small.bin", entryOf("small.bin").sortedPayloadParts().front().key, false},
                 {"big.bin", entryOf("big.bin").sortedPayloadParts()[1].key, false},
                 {"large.bin", entryOf("large.bin").sortedPayloadParts().front().key, true}};
    const struct {
        std::string name;
        int failures; // -1: every read fails
        bool restored;
    } cases[] = {{"passing", 7, true}, {"lasting", -1, false}, {"none", 0, true}};
    for (const auto& file : files) {
        const auto entry = entryOf(file.name);
        const std::string bytes = readWholeFile(source / file.name);
        const std::string route = "/api/worker/object/" + file.key;
        daemon->failRoute("GET", route, 404, "object not found", -1);
        const auto sessionText = failureTextOf([&] {
            if (file.intoFile)
                test::runSync(service->downloadObjectToFile(file.key, home.path() / "session-download",
                                                            "tessellarium", std::nullopt, {}, {}, false));
            else
                test::runSync(service->downloadObjectData(file.key, "tessellarium"));
        });
        ASSERT_NE(sessionText, "no failure");
        ASSERT_TRUE(daemon->del("/api/test/routes"));
        for (const auto& c : cases) {
            SCOPED_TRACE(file.name + ", " + c.name);
            maintenanceWaits = 0;
            if (c.failures != 0)
                daemon->failRoute("GET", route, 404, "object not found", c.failures);
            const fs::path destination = home.path() / (file.name + "-" + c.name);
            const auto text = failureTextOf([&] { restoreItems({entry.path}, destination); });
            const fs::path restored = destination / entry.path.substr(1);
            if (c.restored) {
                EXPECT_EQ(text, "no failure");
                EXPECT_EQ(readWholeFile(restored), bytes);
            } else {
                EXPECT_NE(text.find(sessionText), std::string::npos) << text;
                EXPECT_FALSE(fs::exists(fs::symlink_status(restored)));
            }
            EXPECT_EQ(maintenanceWaits, c.failures < 0 ? 7 : c.failures);
            EXPECT_TRUE(stagingIsEmpty());
            // Every armed failure was met by a read: none was skipped or added.
            EXPECT_EQ(daemon->armedRouteHooks(), c.failures < 0 ? 1 : 0);
            ASSERT_TRUE(daemon->del("/api/test/routes"));
        }
    }
}

// Small files are restored by the file threads from their read to their commit and counted in groups
// (more files than are handed over at once, so that several groups pass). Every file comes back and the
// progress only climbs, to the last file; a file that fails in the middle of a group fails the restore
// with its own sentence while the rest of its group is still under way: no other file's outcome hides
// it or takes its place, and nothing half written is left. A file whose read needs the session's
// attempts takes the same way to its failure.
TEST_F(SnapshotRestore, SmallFilesCountedInGroupsKeepEveryOutcomeAndStopAtTheFirstFailure)
{
    constexpr std::size_t kFiles = 120;
    const std::size_t handed = BackupEngineSnapshotRestore::kSmallFilesHandedAtMost;
    ASSERT_GT(kFiles, 3 * handed);
    fs::create_directories(source / "many");
    const auto nameOf = [](std::size_t index) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03zu", index);
        return std::string(name);
    };
    for (std::size_t index = 0; index < kFiles; ++index)
        test::writeFileBytes(source / "many" / nameOf(index), patterned(100 + 37 * index, 40 + index));
    auto manifest = backUp();
    const auto entryOf = [&](std::size_t index) -> BackupEngineSnapshotEntry& {
        const std::string path = (source / "many" / nameOf(index)).string();
        return *std::find_if(manifest.entries.begin(), manifest.entries.end(),
                             [&](const auto& e) { return e.path == path; });
    };
    ASSERT_EQ(entryOf(0).payloadEncoding, TessellariumPayloadEncoding::raw);

    {
        const fs::path destination = home.path() / "whole";
        std::vector<std::int64_t> processedCounts;
        auto subscription = controller->liveState().subscribe([&](const BackupEngineLiveState& state) {
            if (state.isRestoring && (processedCounts.empty() ||
                                      processedCounts.back() != state.currentRestoreProcessedEntryCount))
                processedCounts.push_back(state.currentRestoreProcessedEntryCount);
        });
        const auto result = restoreItems({(source / "many").string()}, destination);
        EXPECT_EQ(result.restoredEntryCount, static_cast<std::int64_t>(kFiles + 1));
        expectRestoredAsRecorded(manifest, destination, (source / "many").string());
        EXPECT_TRUE(std::is_sorted(processedCounts.begin(), processedCounts.end()))
            << ::testing::PrintToString(processedCounts);
        ASSERT_FALSE(processedCounts.empty());
        EXPECT_EQ(processedCounts.back(), result.restoredEntryCount);
        EXPECT_TRUE(stagingIsEmpty());
    }

    const std::string missingRoute = "/api/worker/object/" + *entryOf(60).payloadKey;
    daemon->failRoute("GET", missingRoute, 404, "object not found", -1);
    const auto sessionText = failureTextOf(
        [&] { test::runSync(service->downloadObjectData(*entryOf(60).payloadKey, "tessellarium")); });
    ASSERT_NE(sessionText, "no failure");
    ASSERT_TRUE(daemon->del("/api/test/routes"));
    const std::string checksum = " failed. The restored file checksum did not match the snapshot manifest.";
    const struct {
        std::string name;
        std::size_t failing;
        bool missing; // its object's reads all fail, the session's attempts too; else its bytes are damaged
    } cases[] = {{"first damaged", 0, false},
                 {"middle damaged", 60, false},
                 {"last damaged", kFiles - 1, false},
                 {"middle missing", 60, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& entry = entryOf(c.failing);
        const auto keptKey = entry.payloadKey;
        if (c.missing) {
            daemon->failRoute("GET", missingRoute, 404, "object not found", -1);
        } else {
            std::string bytes = test::preparePayloadOf(entry, entry.path);
            bytes[bytes.size() / 2] ^= 1;
            const std::string damagedKey = test::newPayloadKey();
            putObject(damagedKey, bytes);
            entry.payloadKey = damagedKey;
            BackupEngineControllerTestAccess::writeCachedManifest(
                *controller, encodeManifestForStorage(manifest), manifestKey);
        }
        const fs::path destination =
            home.path() / ("failed-" + std::to_string(c.failing) + (c.missing ? "-missing" : ""));
        const auto text = failureTextOf([&] { restoreItems({(source / "many").string()}, destination); });
        if (c.missing)
            EXPECT_NE(text.find(sessionText), std::string::npos) << text;
        else
            EXPECT_EQ(text, "Restore integrity for " + entry.path + checksum);
        const auto state = controller->liveState().get();
        EXPECT_FALSE(state.isRestoring);
        EXPECT_EQ(state.lastRestoreDescription, "Restore failed from " + manifestKey + ": " + text);
        EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
        EXPECT_TRUE(stagingIsEmpty());
        for (std::size_t index = 0; index < kFiles; ++index) {
            SCOPED_TRACE(nameOf(index));
            const fs::path restored = destination / entryOf(index).path.substr(1);
            const bool there = fs::exists(fs::symlink_status(restored));
            // Which of the others were done before the failure ended the pass is up to the threads'
            // turns; each that is there is whole.
            if (index == c.failing)
                EXPECT_FALSE(there);
            else if (there)
                EXPECT_EQ(readWholeFile(restored), readWholeFile(entryOf(index).path));
        }
        for (const auto& item : fs::recursive_directory_iterator(destination))
            EXPECT_EQ(item.path().filename().string().find(".tessellarium-"), std::string::npos)
                << item.path();
        entry.payloadKey = keptKey;
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                              manifestKey);
        ASSERT_TRUE(daemon->del("/api/test/routes"));
    }
}

TEST_F(SnapshotRestore, EntryContentForVerificationJoinsPartsAndDecodes)
{
    test::writeFileBytes(source / "compressible.txt", std::string(500'000, 'z'));
    auto entry = *test::sourceEntryOf(source / "compressible.txt");
    storePayload(entry, source / "compressible.txt", 3);
    ASSERT_EQ(entry.payloadEncoding, TessellariumPayloadEncoding::lzfse);
    const fs::path destination = home.path() / "verify" / "content";
    fs::create_directories(destination.parent_path());
    test::writeFileBytes(destination, "stale");
    test::runSync(restore->downloadEntryContentForVerification(entry, destination));
    EXPECT_EQ(readWholeFile(destination), std::string(500'000, 'z'));
    verifyRestoredFileIntegrity(entry, destination);
    EXPECT_TRUE(
        fs::is_empty(BackupEngineControllerTestAccess::engineDirectoryURL(*controller) / "RestoreStaging"));

    BackupEngineSnapshotEntry none;
    none.path = "/x";
    EXPECT_EQ(failureTextOf([&] { test::runSync(restore->downloadEntryContentForVerification(none, destination)); }),
              "The manifest entry for /x does not have a stored payload key.");
    EXPECT_TRUE(fs::exists(destination));
}

TEST_F(SnapshotRestore, DeletingTheOlderSnapshotKeepsThePayloadsTheNewerOneStillUses)
{
    makeTree();
    const auto older = backUp(3);
    putObject(manifestKey,
              readWholeFile(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) /
                            manifestKey));
    // The newer snapshot changed one file: that entry has a payload of its own, the rest is shared.
    auto newer = older;
    newer.createdAt += std::chrono::hours(1);
    std::string changedOldKey;
    for (auto& entry : newer.entries)
        if (entry.path.ends_with("/docs/text.txt")) {
            changedOldKey = *entry.payloadKey;
            entry.payloadKey = "payload_changed";
            putObject("payload_changed", "x");
        }
    const std::string newerKey = "manifest_20260101010000_B.json.lzfse";
    const auto newerBytes = encodeManifestForStorage(newer);
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, newerBytes, newerKey);
    putObject(newerKey, std::string(newerBytes.begin(), newerBytes.end()));
    putObject("payload_orphan", "nobody names me");
    putObject("notes/not-ours", "left alone");
    BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).enqueue(manifestKey);

    int checkpointRefreshes = 0;
    BackupEngineSnapshotDeletionServices services;
    services.renterd = service.get();
    services.loadLocalManifestIndex = [this]() -> QCoro::Task<std::vector<std::string>> {
        std::vector<std::string> manifests;
        for (const auto& key : test::bucketKeys(*daemon))
            if (key.starts_with("manifest_"))
                manifests.push_back(key);
        co_return manifests;
    };
    services.preflightSnapshotDeletion = []() -> QCoro::Task<std::set<std::string>> { co_return {}; };
    services.requireReconciledWarpState = [](const std::string&) {};
    services.warpReferencedBackupPayloadKeys = [] { return std::set<std::string>{}; };
    services.listRecoveryBundleKeys = []() -> QCoro::Task<std::vector<std::string>> { co_return {}; };
    services.listBackupObjects = [this]() -> QCoro::Task<std::vector<std::string>> { co_return test::bucketKeys(*daemon); };
    services.deleteBackupBucketObject = [this](std::string key) -> QCoro::Task<void> {
        auto removal = service->deleteObject(key, "tessellarium");
        co_await removal;
    };
    std::vector<std::string> checkpointReasons;
    services.refreshSeedRecoveryCheckpoint = [&](std::string reason) -> QCoro::Task<void> {
        checkpointReasons.push_back(reason);
        ++checkpointRefreshes;
        co_return;
    };
    // The cost line is written once the gate is free again, so the usage read holds nothing back.
    struct CostLine {
        std::string label;
        bool failed = false;
        bool gateWasFree = false;
    };
    std::vector<CostLine> costLines;
    services.storageCostLog.takeBaseline = []() -> QCoro::Task<BackupEngineStorageCostBaseline> {
        co_return BackupEngineStorageCostBaseline{};
    };
    services.storageCostLog.write = [&](std::string label, BackupEngineStorageCostBaseline,
                                        bool failed) -> QCoro::Task<void> {
        costLines.push_back({label, failed, gate->state().activeKind == TessellariumOperationKind::idle});
        co_return;
    };
    // One shared payload answers 500 once: it is reported as a failed payload deletion, yet the
    // checkpoint is still refreshed because the manifest is gone.
    daemon->failRoute("DELETE", "/api/worker/object/" + changedOldKey, 500, "disk on fire", 1);
    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*controller), *gate, services);
    const auto report = test::runSync(deletion.deleteSnapshot(manifestKey));
    test::drainEventLoop();
    ASSERT_EQ(costLines.size(), 1u);
    EXPECT_EQ(costLines[0].label, "the manual snapshot deletion of " + manifestKey);
    EXPECT_FALSE(costLines[0].failed);
    EXPECT_TRUE(costLines[0].gateWasFree);

    EXPECT_EQ(checkpointReasons, (std::vector<std::string>{"manual snapshot deletion of " + manifestKey}));
    EXPECT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).empty());
    ASSERT_EQ(report.failedPayloadDeletes.size(), 1u);
    EXPECT_TRUE(report.failedPayloadDeletes[0].starts_with(changedOldKey + ": ")) << report.failedPayloadDeletes[0];
    // The payload whose removal failed is nobody's any more: the orphan step takes it.
    auto orphans = std::vector<std::string>{"payload_orphan", changedOldKey};
    std::sort(orphans.begin(), orphans.end());
    EXPECT_EQ(report.deletedOtherObjectKeys, orphans);
    const auto remaining = test::bucketKeys(*daemon);
    // Every payload the newer snapshot names survives; the older manifest and the orphan are gone.
    for (const auto& entry : newer.entries)
        for (const auto& key : entry.payloadObjectKeys())
            EXPECT_TRUE(std::binary_search(remaining.begin(), remaining.end(), key)) << key;
    EXPECT_FALSE(std::binary_search(remaining.begin(), remaining.end(), manifestKey));
    EXPECT_FALSE(std::binary_search(remaining.begin(), remaining.end(), "payload_orphan"));
    EXPECT_TRUE(std::binary_search(remaining.begin(), remaining.end(), "notes/not-ours"));
    EXPECT_TRUE(std::binary_search(remaining.begin(), remaining.end(), newerKey));
    EXPECT_FALSE(
        fs::exists(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) / manifestKey));
    EXPECT_EQ(controller->liveState().get().activityDescription,
              "Deleted " + manifestKey +
                  ", removed 0 payload(s) and 2 other orphaned object(s), but 1 orphan "
                  "delete(s) failed. Local renterd metadata cleanup will continue in the background.");
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);

    // A second request for the same key finds it absent: a no-op.
    const auto again = test::runSync(deletion.deleteSnapshot(manifestKey));
    EXPECT_TRUE(again.wasAlreadyAbsent);
    // Queued again and the last one queued: the checkpoint is refreshed once more.
    EXPECT_EQ(checkpointRefreshes, 2);
    EXPECT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).empty());

    // Without the stand-ins installed nothing is deleted.
    BackupEngineSnapshotDeletion refusing(snapshotDeletionNeeds(*controller), *gate,
                                          BackupEngineSnapshotDeletionServices{});
    EXPECT_EQ(failureTextOf([&] { test::runSync(refusing.deleteSnapshot(newerKey)); }),
              "Delete Backup failed. The Zira reconciliation check is not available, so no backup data was deleted.");
    EXPECT_TRUE(std::binary_search(remaining.begin(), remaining.end(), newerKey));
}

TEST_F(SnapshotRestore, TheSeedPhraseUnderTheFreezeComesFromTheKeychainOnly)
{
    const TessellariumOwnerMutationFreezeGate frozen(std::nullopt);
    ASSERT_TRUE(frozen.isActive());
    const auto text = failureTextOf([&] { (void)loadCurrentSeedPhrase(frozen, *service); });
    EXPECT_NE(text.find("No persisted renterd wallet seed phrase exists yet."), std::string::npos) << text;
}

// The failures are counted together, payloads and orphans alike, under the one "orphan delete(s)" wording.
TEST(SnapshotDeletionRules, SummaryCountsPayloadAndOrphanFailuresTogether)
{
    BackupEngineSnapshotDeleteReport report;
    report.deletedManifestKey = "manifest_k";
    report.deletedPayloadKeys = {"a", "b", "c"};
    EXPECT_EQ(snapshotDeletionSummary(report, true), "Deleted manifest_k, removed 3 payload(s) and 0 other orphaned object(s).");
    struct Case {
        std::vector<std::string> payloadFailures;
        std::vector<std::string> orphanFailures;
        bool paused;
        std::string ending;
    };
    const std::vector<Case> cases = {
        {{"x: e"},
         {"y: e"},
         false,
         ", but 2 orphan delete(s) failed. Local renterd metadata cleanup will continue in the background."},
        {{"x: e"}, {}, true, ", but 1 orphan delete(s) failed."},
        {{}, {"y: e", "z: e"}, true, ", but 2 orphan delete(s) failed."},
    };
    for (const auto& c : cases) {
        report.failedPayloadDeletes = c.payloadFailures;
        report.failedOtherObjectDeletes = c.orphanFailures;
        EXPECT_EQ(snapshotDeletionSummary(report, c.paused),
                  "Deleted manifest_k, removed 3 payload(s) and 0 other orphaned object(s)" + c.ending);
    }
    EXPECT_TRUE(isRecognizedBackupDataObjectKey("payload_1"));
    EXPECT_TRUE(isRecognizedBackupDataObjectKey("_tessellarium/compaction/x"));
    EXPECT_FALSE(isRecognizedBackupDataObjectKey("manifest_1.json.lzfse"));
    BackupEngineSnapshotManifest manifest;
    BackupEngineSnapshotEntry warp;
    warp.payloadParts = {{"payload_w", 0, 1, TessellariumPayloadNamespace::warp}, {"payload_b", 1, 1, std::nullopt}};
    manifest.entries = {warp};
    const std::set<std::string> none;
    EXPECT_EQ(unreferencedPayloadKeys(manifest, {&none}), (std::vector<std::string>{"payload_b"}));
    EXPECT_EQ(orphanObjectKeys({"payload_o", "payload_k", "x/y", "payload_d"}, {"payload_k"}, {"payload_d"}),
              (std::vector<std::string>{"payload_o"}));
}

TEST(SnapshotRestoreRules, BucketsAndCollapsedSelections)
{
    EXPECT_EQ(payloadBucket(TessellariumPayloadNamespace::warp), "tessellarium-warped");
    EXPECT_EQ(payloadBucket(TessellariumPayloadNamespace::backup), "tessellarium");
    EXPECT_EQ(payloadBucket(std::nullopt), "tessellarium");
    EXPECT_EQ(collapseNestedRestorePaths({"/a/b", "/a", "/a"}), (std::vector<std::string>{"/a"}));
    EXPECT_EQ(collapseNestedRestorePaths({"/a b", "/a"}), (std::vector<std::string>{"/a", "/a b"}));
    EXPECT_EQ(collapseNestedRestorePaths({"/", "/x"}), (std::vector<std::string>{""}));
    BackupEngineSnapshotEntry entry;
    entry.size = 4096;
    entry.storedSize = 0;
    EXPECT_TRUE(entryPayloadNeedsDecoding(entry));
    entry.size = 0;
    EXPECT_FALSE(entryPayloadNeedsDecoding(entry));
}

} // namespace
} // namespace tess
