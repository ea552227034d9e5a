// Warping a folder through the program's composition, against the test's own local daemon: the
// folder becomes a marker folder whose links point into the on-demand files domain, the payloads a
// backup already stores are reused instead of uploaded, and the manifest and its local mirror name
// every item.

#include "tests/app/AppCompositionFixture.h"
#include "tests/app/ProgramZiraFixture.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumWarpRecoveryManifests.h"
#include "core/BackupEngineError.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "renterd/RenterdServiceError.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/model/TessellariumWarpRecoveryRecords.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace tess::test {
namespace {

struct ProgramWarp : ProgramZira {
    // What a test does to the folder while the warp still runs, after the engine's checkpoint.
    std::function<void()> afterCheckpoint;

    void SetUp() override
    {
        ProgramPath::SetUp();
        auto services = programWarpServices();
        auto checkpoint = services.createRecoveryCheckpoint;
        services.createRecoveryCheckpoint = [this, checkpoint](std::string reason, std::int64_t minShards,
                                                               std::int64_t totalShards,
                                                               std::stop_token token) -> QCoro::Task<void> {
            co_await checkpoint(std::move(reason), minShards, totalShards, token);
            if (afterCheckpoint)
                afterCheckpoint();
        };
        makeWarp(std::move(services));
        // The program's checkpoints carry Zira's manifests, and a seed recovery installs them.
        installWarpRecoveryManifests(*engine, [this]() -> TessellariumWarpController& { return *warp; });
    }

    static std::map<std::string, std::string> fidelityWalk(const std::filesystem::path& top)
    {
        return fidelityWalkOf(top);
    }

    std::vector<std::string> loadMirrorNames() const
    {
        std::vector<std::string> names;
        std::error_code listing;
        for (const auto& item : std::filesystem::directory_iterator(warpRoot / "ManifestMirror", listing))
            names.push_back(item.path().filename().string());
        return names;
    }

    // The newest recovery bundle the seed finds, as a new computer would read it.
    TessellariumDecodedRecoveryBundle newestBundle()
    {
        return runSync(checkpoints()->discoverRecoveryAnchor(seed, "Seed recovery", {}));
    }

    static std::set<std::string> warpKeysOf(const TessellariumRecoveryBundle& bundle)
    {
        std::set<std::string> keys;
        for (const auto& record : bundle.retainedWarpManifests)
            keys.insert(record.manifestKey);
        return keys;
    }

    bool warpLogged(const std::string& text) const
    {
        for (const auto& entry : log)
            if (entry.source == "Zira" && entry.message.find(text) != std::string::npos)
                return true;
        return false;
    }

    // The deferred clean-up pass by pass, a block mined and the anchors refreshed between passes two hours
    // apart, until one finishes a record (none after eight). Until then nothing is deleted, everything
    // `kept` names stays, the record waits and the gate is idle. `seen` gets each pass's status with the
    // anchor journal after it.
    std::optional<TessellariumWarpRemoteDestructionMaintenanceReport>
    runDeferredCleanupUntilFinished(const std::function<bool()>& kept, std::string& seen)
    {
        for (int pass = 0; pass < 8; ++pass) {
            const auto report = runSync(warp->runDeferredRemoteCleanup(25, std::nullopt, true));
            seen += report.statusDescription + "\n";
            for (const auto& e : readRecoveryAnchorJournal(checkpoints()->anchorJournalURL()).entries)
                seen += "  g" + std::to_string(e.generation) + " " + e.status + " " +
                        std::to_string(e.createdAt.time_since_epoch().count()) + "\n";
            if (report.didFinishRemoteDestruction)
                return report;
            EXPECT_EQ(report.deletedRemoteObjectCount, 0) << report.statusDescription;
            EXPECT_TRUE(kept()) << report.statusDescription;
            EXPECT_EQ(warp->runtimeState.get().pendingRemoteDestructionCount, 1);
            EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind,
                      TessellariumOperationKind::idle);
            // The block that confirms the newest anchors, and the anchors marked so as the wallet shows
            // them (the status refresh of a pass skips while the daemon's chain reads as catching up).
            mineAndRunRecoveryMaintenance();
            (void)runSync(checkpoints()->refreshRecoveryAnchorStatus({}));
            time->clock().advance(std::chrono::hours(2));
        }
        return std::nullopt;
    }
};

TEST_F(ProgramWarp, AMixedFolderBecomesAMarkerFolderAndReusedBackupPayloadsAreNotUploadedAgain)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "Größe ärger.txt", std::string_view("non-ascii name, already backed up"));
    backUpNow();

    // After the backup: files only Zira will store.
    writeFileBytes(photos / "nested" / "deeper" / "notes.md", std::string_view("# nested notes"));
    std::filesystem::create_directories(photos / "empty");
    writeFileBytes(photos / "original.bin", std::string(70'000, 'h'));
    std::filesystem::create_hard_link(photos / "original.bin", photos / "nested" / "hard-link.bin");
    std::filesystem::create_symlink("a.jpg", photos / "relative-link");
    std::filesystem::create_symlink("/nowhere/at/all", photos / "dangling-link");
    std::set<std::string> before;
    for (const auto& item : std::filesystem::recursive_directory_iterator(photos))
        before.insert(item.path().string());

    const auto manifest = runSync(warp->warpFolder(photos));

    // The manifest and its mirror name every item, and the mirror holds exactly that manifest.
    std::set<std::string> named;
    for (const auto& entry : manifest.entries)
        named.insert(entry.relativePath);
    EXPECT_EQ(named, before);
    EXPECT_EQ(manifest.status, TessellariumWarpStatus::replaced);
    const auto mirrored =
        decodeWarpManifestJSON(readWholeFileBytes(warpRoot / "ManifestMirror" / (manifest.warpID + ".json")));
    // The saved form keeps whole seconds, so the two are compared as saved.
    EXPECT_EQ(encodeWarpManifestJSON(mirrored), encodeWarpManifestJSON(manifest));

    // Backed-up files reuse the backup's objects; the rest went up once, hard links sharing one payload.
    std::map<std::string, TessellariumWarpEntry> byPath;
    for (const auto& entry : manifest.entries)
        byPath[entry.relativePath] = entry;
    for (const auto* reused : {"a.jpg", "Größe ärger.txt"}) {
        const auto& entry = byPath.at((photos / reused).string());
        EXPECT_EQ(entry.uploadStrategy, "reused-backup") << reused;
        EXPECT_FALSE(entry.payloadKey) << reused;
        EXPECT_TRUE(warpLogged("Reused durable backup payload for Zira item " + entry.relativePath + "."));
    }
    // The group's first member in path order is its primary.
    const auto& primary = byPath.at((photos / "nested" / "hard-link.bin").string());
    const auto& secondary = byPath.at((photos / "original.bin").string());
    ASSERT_TRUE(primary.payloadKey);
    EXPECT_FALSE(primary.hardLinkPrimaryPath);
    EXPECT_EQ(secondary.hardLinkPrimaryPath, primary.relativePath);
    EXPECT_EQ(secondary.payloadKey, primary.payloadKey);
    const auto zira = runSync(service->objectTransfer().listAllObjects(
        "devices/", RenterdObjectTransfer::kWarpBucket, configuration, password(), false));
    std::set<std::string> stored;
    for (const auto& object : zira)
        stored.insert(object.key.starts_with("/") ? object.key.substr(1) : object.key);
    EXPECT_TRUE(stored.count(*primary.payloadKey));
    EXPECT_TRUE(stored.count(manifest.manifestKey));
    // Two new files and the manifest; nothing for a reused or a secondary entry.
    EXPECT_EQ(stored.size(), 3u);

    // The recovery checkpoint made before the swap carries the manifest beside the backup's, and the
    // daemon's record of every object the Zira uses.
    const auto found = newestBundle();
    EXPECT_EQ(warpKeysOf(found.bundle), std::set<std::string>{manifest.manifestKey});
    EXPECT_NE(found.bundle.latestManifestKey, kWarpOnlyRecoveryStateKey);
    std::set<std::string> carried;
    for (const auto& record : found.bundle.backupObjectMetadata)
        if (const auto key = record.key.str(); record.bucket == RenterdObjectTransfer::kWarpBucket)
            carried.insert(key.starts_with("/") ? key.substr(1) : key);
    EXPECT_TRUE(carried.count(*primary.payloadKey)) << "the Zira payload's metadata is not carried";

    // The folder is a marker folder: its marker file, real folders, and links into the domain folder.
    EXPECT_TRUE(folderHoldsMarkerOf(photos, manifest.warpID));
    EXPECT_TRUE(std::filesystem::is_directory(photos / "empty"));
    EXPECT_TRUE(std::filesystem::is_directory(photos / "nested" / "deeper"));
    for (const auto* file :
         {"a.jpg", "original.bin", "nested/hard-link.bin", "relative-link", "dangling-link"}) {
        const auto placeholder = photos / file;
        ASSERT_TRUE(std::filesystem::is_symlink(placeholder)) << file;
        EXPECT_EQ(std::filesystem::read_symlink(placeholder),
                  fileProviderDomainItemURL(placeholder.string(), domainFolder));
    }
    EXPECT_FALSE(std::filesystem::exists(supersededSourceCleanupURL(photos, manifest.warpID)));
    EXPECT_FALSE(std::filesystem::exists(warpMarkerStagingURL(photos, manifest.warpID)));
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Zira complete");
    EXPECT_EQ(state.presentationStage, TessellariumWarpPresentationStage::completed);
    EXPECT_EQ(state.currentProgressFraction, 1.0);
    EXPECT_FALSE(state.isWarping);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);

    // A second warp of the marker folder is refused: it is an active Zira now.
    try {
        runSync(warp->warpFolder(photos));
        ADD_FAILURE() << "an active Zira was warped again";
    } catch (const TessellariumWarpRequestValidationError& refusal) {
        EXPECT_EQ(refusal.message(), "This folder is already an active Zira. Restore it first.");
    }
}

// Two names of one file where a backup stores only the first (an exclusion keeps the other out): the
// second name carries the backup's parts too, so nothing it names is missing, the warp completes, and
// the second name opens on its own and restores in place byte for byte.
TEST_F(ProgramWarp, AHardLinkWhosePrimaryReusesABackupPayloadSharesItsPartsAndOpensWhole)
{
    const auto photos = folder / "photos";
    const auto body = patternedBytes(90'000, 7);
    writeFileBytes(photos / "kept" / "original.bin", body);
    std::filesystem::create_directories(photos / "unsaved");
    std::filesystem::create_hard_link(photos / "kept" / "original.bin", photos / "unsaved" / "link.bin");
    engine->addCustomExclusions({photos / "unsaved"});
    const auto snapshot = backUpNow();
    ASSERT_FALSE(payloadsOf(snapshot, (photos / "kept" / "original.bin").string()).empty());
    ASSERT_TRUE(payloadsOf(snapshot, (photos / "unsaved" / "link.bin").string()).empty());
    const auto before = fidelityWalk(photos);

    const auto manifest = runSync(warp->warpFolder(photos));

    ASSERT_EQ(manifest.status, TessellariumWarpStatus::replaced);
    std::map<std::string, TessellariumWarpEntry> byPath;
    for (const auto& entry : manifest.entries)
        byPath[entry.relativePath] = entry;
    const auto& primary = byPath.at((photos / "kept" / "original.bin").string());
    const auto& member = byPath.at((photos / "unsaved" / "link.bin").string());
    EXPECT_EQ(primary.uploadStrategy, "reused-backup");
    EXPECT_EQ(member.hardLinkPrimaryPath, primary.relativePath);
    EXPECT_EQ(member.uploadStrategy, "reused-backup");
    EXPECT_FALSE(member.payloadKey);
    EXPECT_EQ(member.effectivePayloadParts(), primary.effectivePayloadParts());
    EXPECT_EQ(member.storedSize, primary.storedSize);
    EXPECT_EQ(member.payloadEncoding, primary.payloadEncoding);
    // Everything went up before: the Zira bucket holds the manifest alone.
    std::set<std::string> stored;
    for (const auto& object : runSync(service->objectTransfer().listAllObjects(
             "devices/", RenterdObjectTransfer::kWarpBucket, configuration, password(), false)))
        stored.insert(object.key.starts_with("/") ? object.key.substr(1) : object.key);
    EXPECT_EQ(stored, std::set<std::string>{manifest.manifestKey});
    EXPECT_EQ(warpKeysOf(newestBundle().bundle), std::set<std::string>{manifest.manifestKey});

    // The second name opened alone arrives as a file of its own with the file's bytes.
    const auto chosen = root.path() / "Chosen";
    runSync(warp->openWarpedItem(manifest.manifestKey, member.relativePath, chosen, true));
    EXPECT_EQ(readFileText(chosen / std::filesystem::path(member.relativePath).relative_path()), body);

    // Restored in place, both names are one file again.
    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                                          {photos.string()}, warpRoot));
    runSync(warp->processFinderHandoffRequests());
    EXPECT_EQ(fidelityWalk(photos), before);
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Restore complete");
}

// The marker folder the file manager asks to restore becomes the folder it was, item for item, and its
// remote objects stay until the deferred clean-up may delete them.
TEST_F(ProgramWarp, RestoringAMarkerFolderInPlaceBringsBackEveryItemAndQueuesTheRemoteCleanup)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "Größe ärger.txt", std::string_view("non-ascii name, already backed up"));
    backUpNow();
    writeMixedZiraItems(photos, std::string(70'000, 'h'), "a.jpg");
    ASSERT_FALSE(HasFatalFailure());
    const auto before = fidelityWalk(photos);

    const auto manifest = runSync(warp->warpFolder(photos));
    ASSERT_TRUE(folderHoldsMarkerOf(photos, manifest.warpID));

    // The file manager's restore action on the marker folder.
    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                                          {photos.string()}, warpRoot));
    runSync(warp->processFinderHandoffRequests());

    EXPECT_EQ(fidelityWalk(photos), before);
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Restore complete");
    EXPECT_EQ(state.currentOperationDetail,
              "Restored " + std::to_string(manifest.entries.size()) +
                  " item(s). Remote cleanup will finish automatically in the background.");
    EXPECT_EQ(state.presentationStage, TessellariumWarpPresentationStage::completed);
    EXPECT_FALSE(state.isRestoring);
    EXPECT_TRUE(state.knownWarpedFolders.empty());
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);

    // Committed: no journal, no transaction folder, no mirror; a tombstone and one pending record.
    EXPECT_FALSE(std::filesystem::exists(warpRoot / "LocalMutationJournal.json"));
    const auto parent = photos.parent_path();
    for (const auto& item : std::filesystem::directory_iterator(parent))
        EXPECT_EQ(item.path().filename().string().find(".photos.tessellarium-"), std::string::npos)
            << item.path();
    EXPECT_FALSE(std::filesystem::exists(warpRoot / "ManifestMirror" / (manifest.warpID + ".json")));
    const auto tombstones = loadDestroyedManifestRecords(warpRoot);
    ASSERT_EQ(tombstones.size(), 1u);
    EXPECT_EQ(tombstones.front().manifestKey, manifest.manifestKey);
    const auto pending = decodeWarpPendingRemoteDestructionJournalJSON(
        readWholeFileBytes(warpRoot / "PendingRemoteDestructionJournal.json"));
    ASSERT_EQ(pending.records.size(), 1u);
    EXPECT_EQ(pending.records.front().manifest.manifestKey, manifest.manifestKey);
    EXPECT_EQ(pending.records.front().destructionReason,
              TessellariumWarpRemoteDestructionReason::verifiedRestore);
    EXPECT_EQ(warp->runtimeState.get().pendingRemoteDestructionCount, 1);

    // The remote objects are kept for the deferred clean-up.
    const auto zira = runSync(service->objectTransfer().listAllObjects(
        "devices/", RenterdObjectTransfer::kWarpBucket, configuration, password(), false));
    std::set<std::string> stored;
    for (const auto& object : zira)
        stored.insert(object.key.starts_with("/") ? object.key.substr(1) : object.key);
    EXPECT_TRUE(stored.count(manifest.manifestKey));

    // Restored means no longer a Zira: a second restore is refused and changes nothing.
    EXPECT_THROW(runSync(warp->restoreMarkerFolder(photos, true)), std::exception);
    EXPECT_EQ(fidelityWalk(photos), before);
}

// A restored Zira is no longer one, even where its commit could not remove its mirror file (that removal's
// error is not the commit's): its tombstone decides, and the folder it brought back may be warped again.
TEST_F(ProgramWarp, AFolderRestoredInPlaceCanBeWarpedAgainThoughItsMirrorFileStayed)
{
    const auto photos = folder / "photos";
    writeMixedZiraItems(photos, std::string(70'000, 'p'), "a.jpg");
    ASSERT_FALSE(HasFatalFailure());
    const auto first = runSync(warp->warpFolder(photos));
    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                                          {photos.string()}, warpRoot));
    runSync(warp->processFinderHandoffRequests());
    ASSERT_EQ(warp->runtimeState.get().currentOperationTitle, "Restore complete");
    const auto leftover = warpRoot / "ManifestMirror" / (first.warpID + ".json");
    const auto bytes = encodeWarpManifestJSON(first);
    writeFileBytes(leftover, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    TessellariumWarpManifest second;
    try {
        second = runSync(warp->warpFolder(photos));
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    EXPECT_NE(second.warpID, first.warpID);
    EXPECT_TRUE(folderHoldsMarkerOf(photos, second.warpID));
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Zira complete");
}

// Every refusal leaves the folder as it was and the gate idle.
TEST_F(ProgramWarp, RefusalsNameTheirReasonAndLeaveTheFolderAsItWas)
{
    const auto plain = root.path() / "plain";
    writeFileBytes(plain / "file.txt", std::string_view("content"));
    const auto onlyFolders = root.path() / "only-folders";
    std::filesystem::create_directories(onlyFolders / "inner");
    std::filesystem::create_symlink("inner", onlyFolders / "link");
    const auto withPipe = root.path() / "with-pipe";
    writeFileBytes(withPipe / "file.txt", std::string_view("content"));
    ASSERT_EQ(::mkfifo((withPipe / "pipe").c_str(), 0600), 0);

    struct Case {
        const char* name;
        // Returns what puts things back.
        std::function<std::function<void()>()> arrange;
        std::filesystem::path folder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a file", [] { return std::function<void()>([] {}); }, plain / "file.txt",
         "The selected item is not a readable folder."},
        {"a missing path", [] { return std::function<void()>([] {}); }, root.path() / "missing",
         "The selected item is not a readable folder."},
        {"a backup source's parent", [] { return std::function<void()>([] {}); }, folder.parent_path(),
         "This folder is or holds a folder that Backup protects. Choose a folder inside it, or remove that "
         "folder "
         "from Backup first."},
        {"a backup source itself", [] { return std::function<void()>([] {}); }, folder,
         "This folder is or holds a folder that Backup protects. Choose a folder inside it, or remove that "
         "folder "
         "from Backup first."},
        {"a folder of only folders and links", [] { return std::function<void()>([] {}); }, onlyFolders,
         "only-folders has no files to Zira."},
        {"an unsupported item", [] { return std::function<void()>([] {}); }, withPipe,
         "Zira scan failed. " + (withPipe / "pipe").string() +
             " is an unsupported filesystem object. Tessellarium preserved the complete local folder and did "
             "not "
             "Zira it."},
        {"internet use paused",
         [] {
             const auto before = TessellariumInternetUsageService::shared().state.get();
             auto internet = before;
             internet.policy = TessellariumInternetUsagePolicy::paused;
             TessellariumInternetUsageService::shared().state.set(internet);
             return std::function<void()>(
                 [before] { TessellariumInternetUsageService::shared().state.set(before); });
         },
         plain, "Internet usage"},
        {"a full gate",
         [] {
             const auto held = TessellariumOperationGate::shared().reserve(TessellariumOperationKind::backup,
                                                                           "Backing up.");
             return std::function<void()>(
                 [held] { TessellariumOperationGate::shared().finishReservation(held); });
         },
         plain, "Tessellarium busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto putBack = c.arrange();
        std::string message;
        try {
            runSync(warp->warpFolder(c.folder));
        } catch (const std::exception& error) {
            message = error.what();
        }
        putBack();
        EXPECT_FALSE(message.empty()) << "the request was not refused";
        if (!c.expected.empty())
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        EXPECT_TRUE(std::filesystem::exists(plain / "file.txt"));
        EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
        EXPECT_FALSE(std::filesystem::exists(warpRoot / "ManifestMirror"));
    }
}

// A folder that is, or holds, another file system cannot be swapped for its marker in one rename: it is
// refused before anything is read or uploaded, and left as it was.
TEST_F(ProgramWarp, AFolderOnAnotherFileSystemIsRefusedAndLeftAsItWas)
{
    const auto mounted = root.path() / "mounted";
    const auto holder = root.path() / "holder";
    std::filesystem::create_directories(mounted);
    std::filesystem::create_directories(holder / "inner");
    writeFileBytes(holder / "own.txt", std::string_view("on the parent's file system"));
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::vector<std::filesystem::path> points;
        ~Unmount()
        {
            for (const auto& point : points)
                ::umount2(point.c_str(), MNT_DETACH);
        }
    } unmount{{mounted}};
    if (::mount("tmpfs", (holder / "inner").c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no second tmpfs can be mounted here (" << std::strerror(errno) << ")";
    unmount.points.push_back(holder / "inner");
    writeFileBytes(mounted / "file.txt", std::string_view("on a tmpfs"));
    writeFileBytes(holder / "inner" / "file.txt", std::string_view("on a tmpfs inside"));

    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a mount point", mounted,
         "The selected folder is on another file system than its parent folder, so Tessellarium cannot "
         "replace it in one safe step."},
        {"a folder holding a mount point", holder,
         (holder / "inner").string() +
             " is on another file system than holder, so Tessellarium cannot replace the folder in one safe "
             "step."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = fidelityWalk(c.folder);
        try {
            runSync(warp->warpFolder(c.folder));
            ADD_FAILURE() << "the folder was warped";
        } catch (const TessellariumWarpRequestValidationError& refusal) {
            EXPECT_EQ(refusal.message(), c.expected);
        }
        EXPECT_EQ(fidelityWalk(c.folder), before);
        const auto& state = warp->runtimeState.get();
        EXPECT_EQ(state.currentOperationTitle, "Zira not started");
        EXPECT_EQ(state.currentOperationDetail, c.expected);
        EXPECT_EQ(state.presentationStage, TessellariumWarpPresentationStage::blocked);
        EXPECT_FALSE(state.isWarping);
        EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
        EXPECT_TRUE(loadMirrorNames().empty());
    }
}

// The folder is proved unchanged just before it is swapped for its marker: a change made while the
// warp ran stops it with the source verification's sentence, leaves the folder as the person left it
// and marks the saved manifest as needing attention.
TEST_F(ProgramWarp, AFolderChangedWhileItIsWarpedIsLeftAsItWasAndItsManifestNeedsAttention)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"an item added",
         [](const std::filesystem::path& folder) {
             writeFileBytes(folder / "added later.txt", std::string_view("new"));
         },
         "Zira source verification failed. The source tree gained an item after scanning. Tessellarium "
         "preserved the complete local folder; run Zira again."},
        {"an item removed",
         [](const std::filesystem::path& folder) { std::filesystem::remove(folder / "nested" / "b.txt"); },
         "Zira source verification failed. The source tree lost 1 item(s) after scanning. Tessellarium "
         "preserved the remaining local folder; run Zira again."},
        {"a file rewritten",
         [](const std::filesystem::path& folder) {
             writeFileBytes(folder / "a.txt", std::string_view("changed a bit longer"));
         },
         "<a.txt> changed after it was scanned. Tessellarium preserved the complete local folder; run Zira "
         "again."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = root.path() / ("changing-" + std::to_string(++n));
        writeFileBytes(source / "a.txt", std::string_view("first"));
        writeFileBytes(source / "nested" / "b.txt", std::string_view("second"));
        std::optional<std::map<std::string, std::string>> changed;
        afterCheckpoint = [&] {
            c.change(source);
            changed = fidelityWalk(source);
        };
        std::string message;
        try {
            runSync(warp->warpFolder(source));
        } catch (const std::exception& error) {
            message = error.what();
        }
        afterCheckpoint = {};
        auto expected = c.expected;
        if (const auto at = expected.find("<a.txt>"); at != std::string::npos)
            expected.replace(at, 7, "Zira source verification failed. " + (source / "a.txt").string());
        EXPECT_EQ(message, expected);
        ASSERT_TRUE(changed) << "the warp ended before the folder was changed";
        EXPECT_EQ(fidelityWalk(source), *changed);
        EXPECT_FALSE(std::filesystem::exists(source / ".tessellarium-warped.json"));
        for (const auto& item : std::filesystem::directory_iterator(source.parent_path()))
            EXPECT_EQ(
                item.path().filename().string().find("." + source.filename().string() + ".tessellarium-"),
                std::string::npos)
                << item.path();
        const auto& state = warp->runtimeState.get();
        EXPECT_EQ(state.currentOperationTitle, "Zira failed");
        EXPECT_EQ(state.currentOperationDetail, expected);
        EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
        bool marked = false;
        for (const auto& name : loadMirrorNames()) {
            const auto saved = decodeWarpManifestJSON(readWholeFileBytes(warpRoot / "ManifestMirror" / name));
            if (saved.originalFolderPath == source.string()) {
                EXPECT_EQ(saved.status, TessellariumWarpStatus::needsAttention);
                EXPECT_EQ(saved.failureDescription, expected);
                marked = true;
            }
        }
        EXPECT_TRUE(marked);
    }
}

// Without any backup the warp's checkpoint is one of Zira alone; asked again with nothing changed, the
// same checkpoint is reused, and once the Zira moves on (restored) a new one no longer names it.
TEST_F(ProgramWarp, AWarpWithoutBackupsIsProtectedByACheckpointOfZiraAloneThatIsReusedWhileNothingChanges)
{
    const auto letters = folder / "letters";
    writeFileBytes(letters / "first.txt", std::string_view("only Zira keeps this"));
    writeFileBytes(letters / "nested" / "second.txt", std::string(5'000, 's'));

    const auto manifest = runSync(warp->warpFolder(letters));
    ASSERT_TRUE(folderHoldsMarkerOf(letters, manifest.warpID));
    const auto found = newestBundle();
    EXPECT_EQ(found.bundle.latestManifestKey, kWarpOnlyRecoveryStateKey);
    EXPECT_TRUE(found.bundle.retainedManifestIndex.empty());
    EXPECT_TRUE(found.bundle.retainedSnapshotManifests.empty());
    EXPECT_EQ(warpKeysOf(found.bundle), std::set<std::string>{manifest.manifestKey});
    // The carried record is the manifest as the Zira now stands, progress aside.
    const auto carried = decodeRecoveredWarpManifests(found.bundle.retainedWarpManifests);
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried.front().entries, manifest.entries);

    // The swap moved the manifest from verified to replaced: the checkpoint still describes it.
    const auto shards = engine->runsEnvironment()->selectedRedundancyTotalShards();
    const auto again = runSync(checkpoints()->createSeedRecoveryCheckpoint("a second look", 10, shards, {}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->disposition, TessellariumRecoveryCheckpointDisposition::reused);
    EXPECT_EQ(again->generation, found.locator.generation);

    // Restored in place, the Zira is no longer shown: nothing is left to protect.
    runSync(warp->restoreMarkerFolder(letters, true));
    EXPECT_EQ(runSync(checkpoints()->createSeedRecoveryCheckpoint("after the restore", 10, shards, {})),
              std::nullopt);
}

// A checkpoint is refused before it begins while saved Zira state cannot be read: the bundle would
// leave that Zira out, and the window would show a bundle being prepared that never comes.
TEST_F(ProgramWarp, ACheckpointIsRefusedBeforeItBeginsWhileSavedZiraStateCannotBeRead)
{
    const auto manifestKey = backUpNow();
    ASSERT_FALSE(manifestKey.empty());
    const auto letters = folder / "letters";
    writeFileBytes(letters / "first.txt", std::string_view("kept by Zira"));
    (void)runSync(warp->warpFolder(letters));
    const auto names = loadMirrorNames();
    ASSERT_EQ(names.size(), 1u);
    writeFileBytes(warpRoot / "ManifestMirror" / names.front(), std::string_view("not a manifest"));

    const auto before = engine->liveState().get();
    const auto shards = engine->runsEnvironment()->selectedRedundancyTotalShards();
    std::string refusal;
    try {
        (void)runSync(checkpoints()->createRecoveryCheckpoint(
            BackupEngineControllerTestAccess::loadCachedManifest(*engine, manifestKey), manifestKey, 10,
            shards, false, {}));
    } catch (const BackupEngineError& error) {
        refusal = error.what();
    }
    EXPECT_EQ(refusal,
              "Saved Zira state failed. Creating a seed-recovery checkpoint was stopped because 1 saved "
              "Zira manifest file(s) cannot be read safely. Every local and remote object was preserved.");
    const auto after = engine->liveState().get();
    EXPECT_EQ(after.latestRecoveryBundleUploadStatus, before.latestRecoveryBundleUploadStatus);
    EXPECT_EQ(after.latestRecoveryAnchorStatus, before.latestRecoveryAnchorStatus);
    EXPECT_EQ(after.latestRecoveryBundleGeneration, before.latestRecoveryBundleGeneration);
}

// After a restore in place the deferred clean-up waits its window, keeps every remote object while a
// recovery checkpoint still needs them (it makes two new ones after the restore and waits for their
// confirmation), and only then deletes the Zira's objects and verifies them gone; the record goes with
// them, and a reused backup payload stays.
TEST_F(ProgramWarp, TheDeferredCleanupDeletesARestoredZirasObjectsOnlyOnceNewerCheckpointsNoLongerNeedThem)
{
    const auto photos = folder / "photos";
    backUpNow();
    writeFileBytes(photos / "only-in-zira.bin", std::string(40'000, 'z'));
    writeFileBytes(photos / "nested" / "note.txt", std::string_view("a note"));
    const auto manifest = runSync(warp->warpFolder(photos));
    runSync(warp->restoreMarkerFolder(photos, true));
    ASSERT_EQ(warp->runtimeState.get().pendingRemoteDestructionCount, 1);

    std::set<std::string> ziraObjects{manifest.manifestKey};
    std::set<std::string> backupObjects;
    for (const auto& entry : manifest.entries)
        for (const auto& reference : entry.payloadReferences())
            (reference.payloadNamespace == TessellariumPayloadNamespace::warp ? ziraObjects : backupObjects)
                .insert(reference.key);
    ASSERT_EQ(ziraObjects.size(), 3u);
    ASSERT_FALSE(backupObjects.empty());
    const auto stored = [&](const std::string& bucket) {
        std::set<std::string> keys;
        for (const auto& object : runSync(service->objectTransfer().listAllObjects(
                 bucket == RenterdObjectTransfer::kWarpBucket ? "devices/" : "", bucket, configuration,
                 password(), false)))
            keys.insert(object.key.starts_with("/") ? object.key.substr(1) : object.key);
        return keys;
    };
    const auto allStored = [&](const std::set<std::string>& keys, const std::string& bucket) {
        const auto now = stored(bucket);
        return std::all_of(keys.begin(), keys.end(), [&](const auto& key) { return now.count(key) > 0; });
    };

    // Inside the 150-minute window nothing is asked of the checkpoints.
    const auto early = runSync(warp->runDeferredRemoteCleanup(25, std::nullopt, true));
    EXPECT_EQ(early.statusDescription,
              "Remote Zira cleanup is waiting for its 150-minute maintenance window.");
    time->clock().advance(std::chrono::seconds(9001));

    // Each pass makes or waits for a recovery copy; until two after the restore are confirmed and the
    // older checkpoints that name the Zira are gone, every object stays.
    std::string seen;
    const auto finished = runDeferredCleanupUntilFinished(
        [&] { return allStored(ziraObjects, RenterdObjectTransfer::kWarpBucket); }, seen);
    ASSERT_TRUE(finished) << seen;
    EXPECT_NE(seen.find("Recovery copy "), std::string::npos) << seen;
    EXPECT_EQ(finished->statusDescription,
              "Remote Zira data was deleted and verified absent after two recovery copies confirmed.");
    EXPECT_EQ(finished->deletedRemoteObjectCount, static_cast<std::int64_t>(ziraObjects.size()));
    EXPECT_EQ(finished->pendingAfterCount, 0);

    // The Zira's objects are gone and its manifest answers 404; the backup's reused payload stays.
    const auto left = stored(RenterdObjectTransfer::kWarpBucket);
    for (const auto& key : ziraObjects)
        EXPECT_EQ(left.count(key), 0u) << key;
    try {
        (void)runSync(service->downloadObjectData(manifest.manifestKey, RenterdObjectTransfer::kWarpBucket));
        ADD_FAILURE() << "the manifest is still served";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(error.statusCode(), 404) << error.what();
    }
    EXPECT_TRUE(allStored(backupObjects, RenterdObjectTransfer::kBackupBucket));
    // The pass counts what it deleted and what it left because a backup still names it.
    EXPECT_TRUE(warpLogged(
        "ZIRE destroyed " + std::to_string(ziraObjects.size()) + " unreferenced Zira object(s) for photos; " +
        std::to_string(backupObjects.size()) + " shared payload object(s) remain protected."));
    EXPECT_FALSE(std::filesystem::exists(warpRoot / "PendingRemoteDestructionJournal.json"));
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.pendingRemoteDestructionCount, 0);
    EXPECT_EQ(state.currentOperationTitle, "Zira cleanup complete");
    EXPECT_TRUE(state.lastRemoteDestructionFinishedAt);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

// The last Zira of a computer without backups: once it is restored no snapshot and no Zira manifest is
// left for a checkpoint to protect, yet its deferred clean-up waits for two recovery generations taken
// after the restore. They are made of the empty Zira-only state, the clean-up then deletes the Zira's
// objects, and the seed finds that nothing remains rather than the retired Zira.
TEST_F(ProgramWarp, TheLastZiraOfAComputerWithoutBackupsIsCleanedUpBehindTwoEmptyZiraOnlyCheckpoints)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "only-in-zira.bin", std::string(40'000, 'z'));
    writeFileBytes(photos / "nested" / "note.txt", std::string_view("a note"));
    const auto manifest = runSync(warp->warpFolder(photos));
    ASSERT_EQ(warpKeysOf(newestBundle().bundle), std::set<std::string>{manifest.manifestKey});
    runSync(warp->restoreMarkerFolder(photos, true));
    ASSERT_EQ(warp->runtimeState.get().pendingRemoteDestructionCount, 1);

    std::set<std::string> ziraObjects{manifest.manifestKey};
    // Without a backup every payload is the Zira's own.
    for (const auto& entry : manifest.entries)
        for (const auto& reference : entry.payloadReferences()) {
            EXPECT_EQ(reference.payloadNamespace, TessellariumPayloadNamespace::warp) << reference.key;
            ziraObjects.insert(reference.key);
        }
    ASSERT_GT(ziraObjects.size(), 2u);
    const auto stored = [&] {
        std::set<std::string> keys;
        for (const auto& object : runSync(service->objectTransfer().listAllObjects(
                 "devices/", RenterdObjectTransfer::kWarpBucket, configuration, password(), false)))
            keys.insert(object.key.starts_with("/") ? object.key.substr(1) : object.key);
        return keys;
    };
    time->clock().advance(std::chrono::seconds(9001));

    std::string seen;
    const auto finished = runDeferredCleanupUntilFinished(
        [&] {
            const auto now = stored();
            return std::all_of(ziraObjects.begin(), ziraObjects.end(),
                               [&](const auto& key) { return now.count(key) > 0; });
        },
        seen);
    ASSERT_TRUE(finished) << seen;
    EXPECT_EQ(finished->statusDescription,
              "Remote Zira data was deleted and verified absent after two recovery copies confirmed.");
    EXPECT_EQ(finished->deletedRemoteObjectCount, static_cast<std::int64_t>(ziraObjects.size()));
    const auto left = stored();
    for (const auto& key : ziraObjects)
        EXPECT_EQ(left.count(key), 0u) << key;
    EXPECT_FALSE(std::filesystem::exists(warpRoot / "PendingRemoteDestructionJournal.json"));
    EXPECT_EQ(warp->runtimeState.get().pendingRemoteDestructionCount, 0);

    // Both copies were made for nothing left to protect, and the newest is what the seed finds.
    const auto engineLog = TessellariumActivityLogStore::shared().entries();
    for (const auto* copy : {"1 of 2", "2 of 2"})
        EXPECT_TRUE(std::any_of(engineLog.begin(), engineLog.end(), [&](const auto& entry) {
            return entry.message ==
                   "Refreshing seed-recovery checkpoint after verified local Zira restore for "
                   "photos, background recovery copy " +
                       std::string(copy) + " for 0 Zira manifest(s) with no normal backup snapshot.";
        })) << copy;
    const auto found = newestBundle();
    EXPECT_EQ(found.bundle.latestManifestKey, kWarpOnlyRecoveryStateKey);
    EXPECT_TRUE(found.bundle.retainedWarpManifests.empty());
    EXPECT_TRUE(found.bundle.retainedSnapshotManifests.empty());
    EXPECT_TRUE(found.bundle.sourceRoots.empty());
}

// A recovery copy the deferred clean-up could not make is retried by its next pass: the engine's error for
// the failed checkpoint is taken back, the remote data and the record stay, and the next pass makes the
// copy.
TEST_F(ProgramWarp, AFailedBackgroundRecoveryCopyIsRetriedWithoutLeavingTheEnginesErrorShown)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "only-in-zira.bin", std::string(40'000, 'z'));
    (void)runSync(warp->warpFolder(photos));
    runSync(warp->restoreMarkerFolder(photos, true));
    ASSERT_EQ(warp->runtimeState.get().pendingRemoteDestructionCount, 1);
    time->clock().advance(std::chrono::seconds(9001));
    // The warp's own checkpoint confirmed, so that the first pass makes the first copy.
    mineAndRunRecoveryMaintenance();
    (void)runSync(checkpoints()->refreshRecoveryAnchorStatus({}));
    ASSERT_FALSE(engine->liveState().get().lastErrorDescription);

    checkpoints()->setRecoveryCheckpointTestFailureMode(
        TessellariumRecoveryCheckpointTestFailure::bundleUploadFailureOnce);
    const auto failed = runSync(warp->runDeferredRemoteCleanup(25, std::nullopt, true));
    EXPECT_EQ(failed.statusDescription,
              "Remote data is safe. Deferred cleanup will retry after recovery maintenance is ready.");
    EXPECT_EQ(failed.deletedRemoteObjectCount, 0);
    EXPECT_EQ(warp->runtimeState.get().pendingRemoteDestructionCount, 1);
    const auto entries = TessellariumActivityLogStore::shared().entries();
    const auto loggedWith = [&](const std::string& start, TessellariumActivityLogEntryKind kind) {
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.kind == kind && entry.message.starts_with(start) &&
                   entry.message.find("INTENTIONAL_TEST recovery bundle upload failed") != std::string::npos;
        });
    };
    // The checkpoint's failure was recorded as the engine's error, then withdrawn as a deferral.
    EXPECT_TRUE(loggedWith("INTENTIONAL_TEST", TessellariumActivityLogEntryKind::error));
    EXPECT_TRUE(loggedWith("Deferred recovery maintenance will retry without blocking normal app use: ",
                           TessellariumActivityLogEntryKind::action));
    EXPECT_EQ(engine->liveState().get().lastErrorDescription, std::nullopt);

    const auto retried = runSync(warp->runDeferredRemoteCleanup(25, std::nullopt, true));
    EXPECT_TRUE(retried.statusDescription.starts_with("Recovery copy ")) << retried.statusDescription;
    EXPECT_EQ(retried.deletedRemoteObjectCount, 0);
    EXPECT_EQ(engine->liveState().get().lastErrorDescription, std::nullopt);
}

// A warp that gave up waiting for its recovery anchor's confirmation left a warning. Once the wallet
// confirms that newest generation, the engine's own status refresh tells Zira: the warning goes and a
// retry is offered. A later refresh of the same, already confirmed generation changes nothing.
TEST_F(ProgramWarp, ARecoveryGenerationConfirmedAfterAZiraTimeOutClearsItsWarningOnce)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "report.txt", std::string(30'000, 'r'));
    (void)runSync(warp->warpFolder(photos));
    std::int64_t generation = 0;
    for (const auto& entry : readRecoveryAnchorJournal(checkpoints()->anchorJournalURL()).entries) {
        ASSERT_NE(entry.status, "confirmed") << "the warp's checkpoint confirmed before the block";
        generation = std::max(generation, entry.generation);
    }
    ASSERT_GE(generation, 1);
    warp->recordForegroundFailure(
        std::make_exception_ptr(BackupEngineError::stageFailed(
            "Zira upload", "Recovery anchor confirmation failed: the TSREC1 anchor of generation " +
                               std::to_string(generation) + " was not confirmed within 900 seconds.")),
        TessellariumWarpForegroundFailureKind::upload);
    auto state = warp->runtimeState.get();
    state.lastErrorDescription = warp->latestUnresolvedForegroundFailureDescription();
    ASSERT_TRUE(state.lastErrorDescription);
    warp->runtimeState.set(std::move(state));
    const std::string cleared = "Recovery anchor generation " + std::to_string(generation) +
                                " confirmed after an earlier Zira timeout; cleared the stale Zira warning. "
                                "Original local data was left untouched.";

    mineAndRunRecoveryMaintenance();
    const auto& after = warp->runtimeState.get();
    EXPECT_EQ(after.currentOperationTitle, "Zira retry ready");
    EXPECT_EQ(after.currentOperationDetail,
              "Seed-recovery metadata generation " + std::to_string(generation) +
                  " is now confirmed. Original files were left untouched; run Zira again to free local disk "
                  "space.");
    EXPECT_EQ(after.presentationStage, TessellariumWarpPresentationStage::failed);
    EXPECT_FALSE(after.isWarping);
    EXPECT_FALSE(warp->latestUnresolvedForegroundFailureDescription());
    EXPECT_TRUE(warpLogged(cleared));

    // The same generation again, with a warning that is no time-out: Zira's state stays as it is.
    auto later = warp->runtimeState.get();
    later.currentOperationTitle = "Zira ready";
    later.lastErrorDescription = "Some other Zira problem.";
    warp->runtimeState.set(later);
    mineAndRunRecoveryMaintenance();
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Zira ready");
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [&](const auto& entry) { return entry.message == cleared; }),
        1);
}

} // namespace
} // namespace tess::test
