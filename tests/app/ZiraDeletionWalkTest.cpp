// Deleting a Zira as a person does it, through the restore browser of the program's control window,
// and through the Zira controller itself: the program's composition over the local daemon the test
// starts on 127.0.0.1, with warped folders made by real warps. A deleted Zira's marker folder goes at
// once and its stored objects wait for the deferred cleanup; a refused deletion leaves every file and
// record as it was; a Zira that stopped before its folder was replaced loses only its record.

#include "tests/app/ProgramZiraFixture.h"
#include "tests/app/ProgramZiraWalkFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"

#include "app/TessellariumAppComposition.h"
#include "app/presentation/RestoreBrowserModel.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "platform/TimeSource.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

using namespace std::chrono_literals;

namespace tess::test {
namespace {

struct ZiraDeletionWalk : ProgramZiraWalk {
    // The restore browser the control window shows, and its model.
    RestoreBrowserModel& browserModel()
    {
        controller->showRestoreBrowserWindow();
        drainEventLoop();
        auto* browser = first<RestoreBrowserWindowView>(controller->controlWindow());
        EXPECT_TRUE(browser && browser->model());
        auto& model = *browser->model();
        // The sources it loads on appearing are in before the test goes on.
        EXPECT_TRUE(driveEventLoopUntilWithin([&] { return !model.isLoadingBackups(); }, 60s));
        drainEventLoop();
        return model;
    }

    // What the browser's delete action records for a warped folder.
    static RestoreBrowserDeletionTarget targetOf(const TessellariumWarpManifest& manifest)
    {
        RestoreBrowserDeletionTarget target;
        target.kind = RestoreBrowserDeletionTarget::Kind::warp;
        target.identifier = manifest.manifestKey;
        target.createdAt = manifest.createdAt;
        target.exactPath = manifest.originalFolderPath;
        target.fileCount = static_cast<std::int64_t>(manifest.entries.size());
        return target;
    }

    std::set<std::string> storedZiraKeys()
    {
        std::set<std::string> keys;
        for (const auto& object : runSync(service->objectTransfer().listAllObjects(
                 "devices/", RenterdObjectTransfer::kWarpBucket, configuration, password(), false)))
            keys.insert(object.key.starts_with("/") ? object.key.substr(1) : object.key);
        return keys;
    }

    std::vector<TessellariumWarpPendingRemoteDestructionRecord> pendingRecords() const
    {
        const auto file = warpRoot / sharedWarpNames::pendingRemoteDestructionJournal;
        if (!std::filesystem::exists(file))
            return {};
        return decodeWarpPendingRemoteDestructionJournalJSON(readWholeFileBytes(file)).records;
    }

    std::set<std::string> knownKeys()
    {
        std::set<std::string> keys;
        for (const auto& summary : warp->refreshKnownWarpedFolders())
            keys.insert(summary.manifestKey);
        return keys;
    }

    std::filesystem::path mirrorFile(const TessellariumWarpManifest& manifest) const
    {
        return warpRoot / sharedWarpNames::manifestMirrorFolder / (manifest.warpID + ".json");
    }

    bool ziraLogged(const std::string& message) const
    {
        return std::any_of(log.begin(), log.end(), [&](const auto& entry) {
            return entry.source == "Zira" && entry.message == message;
        });
    }

    // Everything of one Zira a refused deletion must keep: its folder item for item, its mirror file,
    // the shared records a deletion writes, whether it is listed.
    std::string keptStateOf(const TessellariumWarpManifest& manifest)
    {
        std::string text;
        for (const auto& [item, print] : fidelityWalkOf(manifest.originalFolderPath))
            text += item + " " + print + "\n";
        const auto bytes = readWholeFileBytes(mirrorFile(manifest));
        text += "mirror " + std::string(bytes.begin(), bytes.end()) + "\n";
        for (const std::string_view name :
             {sharedWarpNames::localMutationJournal, sharedWarpNames::destroyedManifestIndex,
              sharedWarpNames::pendingRemoteDestructionJournal})
            text +=
                std::string(name) + (std::filesystem::exists(warpRoot / name) ? " present\n" : " absent\n");
        text += knownKeys().contains(manifest.manifestKey) ? "listed\n" : "not listed\n";
        for (const auto& item : std::filesystem::directory_iterator(
                 std::filesystem::path(manifest.originalFolderPath).parent_path()))
            text += "beside " + item.path().filename().string() + "\n";
        return text;
    }
};

bool itemStandsAt(const std::filesystem::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The browser's deletion of a warped folder: the marker folder goes at once, nothing of it is left
// beside, the Zira is no longer listed and its record waits for the deferred cleanup, which keeps every
// stored object until its window and the recovery checks allow it. The other Zira stays as it was.
TEST_F(ZiraDeletionWalk, AWarpedFolderDeletedInTheBrowserLosesItsMarkerNowAndItsStoredDataLater)
{
    const auto photos = folder / "photos";
    writeMixedZiraItems(photos, std::string(50'000, 'p'), "a.jpg");
    const auto letters = folder / "letters";
    writeFileBytes(letters / "first.txt", std::string_view("the other Zira"));
    ASSERT_FALSE(HasFatalFailure());
    const auto deleted = runSync(warp->warpFolder(photos));
    const auto kept = runSync(warp->warpFolder(letters));
    ASSERT_TRUE(folderHoldsMarkerOf(photos, deleted.warpID));
    ASSERT_EQ(knownKeys(), (std::set<std::string>{deleted.manifestKey, kept.manifestKey}));
    const auto keptBefore = fidelityWalkOf(letters);
    const auto storedBefore = storedZiraKeys();
    ASSERT_TRUE(storedBefore.contains(deleted.manifestKey));

    auto& model = browserModel();
    // The two confirmations name the folder by its path and say that its stored data goes later.
    auto shown = targetOf(deleted);
    EXPECT_EQ(model.deletionReviewTitle(shown), "Delete Warped Files folder?");
    shown.fileCount = 1;
    shown.logicalBytes = 1'500'000;
    EXPECT_EQ(model.deletionReviewMessage(shown),
              photos.string() +
                  " contains 1 file, totaling 1.5 MB. Data shared with other protected items is kept.");
    shown.fileCount = 0;
    shown.logicalBytes = 0;
    EXPECT_EQ(model.deletionReviewMessage(shown),
              photos.string() +
                  " contains 0 files, totaling Zero KB. Data shared with other protected items is kept.");
    EXPECT_EQ(
        model.deletionFinalMessage(shown),
        "Delete " + photos.string() +
            "? It disappears now; stored data is removed later after Tessellarium confirms your remaining "
            "recovery is safe.");

    runSync(model.runSourceDeletion(targetOf(deleted)));

    EXPECT_FALSE(model.isDeletingSelectedSource());
    EXPECT_FALSE(model.auxiliaryErrorDescription()) << *model.auxiliaryErrorDescription();
    // The marker folder is gone, and nothing of the deletion stands beside it.
    EXPECT_FALSE(itemStandsAt(photos));
    for (const auto& item : std::filesystem::directory_iterator(folder))
        EXPECT_NE(item.path().filename().string().rfind(".photos.", 0), 0u) << item.path();
    EXPECT_FALSE(std::filesystem::exists(warpRoot / sharedWarpNames::localMutationJournal));
    // No longer a Zira here: not listed, no mirror, hidden by its tombstone.
    EXPECT_EQ(knownKeys(), std::set<std::string>{kept.manifestKey});
    EXPECT_FALSE(std::filesystem::exists(mirrorFile(deleted)));
    const auto tombstones = loadDestroyedManifestRecords(warpRoot);
    ASSERT_EQ(tombstones.size(), 1u);
    EXPECT_EQ(tombstones.front().manifestKey, deleted.manifestKey);
    // Its stored objects wait for the deferred cleanup, as a customer's deletion.
    const auto pending = pendingRecords();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().manifest.manifestKey, deleted.manifestKey);
    EXPECT_EQ(pending.front().destructionReason, TessellariumWarpRemoteDestructionReason::customerDelete);
    EXPECT_EQ(pending.front().destinationRootPath, photos.string());
    EXPECT_EQ(storedZiraKeys(), storedBefore) << "the cleanup waits for its window and the recovery checks";
    const auto early = runSync(warp->runDeferredRemoteCleanup(25, std::nullopt, true));
    EXPECT_EQ(early.statusDescription,
              "Remote Zira cleanup is waiting for its 150-minute maintenance window.");
    EXPECT_EQ(storedZiraKeys(), storedBefore);
    // The other Zira is untouched.
    EXPECT_EQ(fidelityWalkOf(letters), keptBefore);
    EXPECT_TRUE(std::filesystem::exists(mirrorFile(kept)));

    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Zira deleted");
    EXPECT_EQ(state.currentOperationDetail, "Deleted photos. Remote cleanup is safely queued.");
    EXPECT_EQ(state.presentationStage, TessellariumWarpPresentationStage::completed);
    EXPECT_FALSE(state.currentManifestKey);
    EXPECT_EQ(state.pendingRemoteDestructionCount, 1);
    EXPECT_TRUE(ziraLogged("ZIRE deleted Zira photos from the original location. Remote objects remain "
                           "protected until two newer recovery checkpoints confirm."));
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);

    // Deleted means gone: a second deletion finds nothing to delete and changes nothing.
    runSync(model.runSourceDeletion(targetOf(deleted)));
    ASSERT_TRUE(model.auxiliaryErrorDescription());
    EXPECT_EQ(model.auxiliaryErrorDescription()->rfind("Could not delete " + photos.string() + ": ", 0), 0u)
        << *model.auxiliaryErrorDescription();
    EXPECT_EQ(pendingRecords().size(), 1u);
    EXPECT_EQ(fidelityWalkOf(letters), keptBefore);
}

// Each refusal, through the browser, leaves the folder, its marker, the mirror and every shared record
// as they were and gives the gate back; the browser says what failed and logs it once. The same Zira
// is deleted afterwards, so nothing the refusals did stands in its way.
TEST_F(ZiraDeletionWalk, EachRefusedDeletionLeavesTheZiraAsItWasAndTheBrowserSaysWhy)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "nested" / "note.txt", std::string_view("a note"));
    const auto manifest = runSync(warp->warpFolder(photos));
    ASSERT_TRUE(folderHoldsMarkerOf(photos, manifest.warpID));
    const auto marker = photos / kWarpedMarkerFileName;
    const auto markerBytes = readWholeFileBytes(marker);
    ASSERT_TRUE(std::filesystem::is_symlink(photos / "nested" / "note.txt"));
    const auto noteLink = std::filesystem::read_symlink(photos / "nested" / "note.txt");
    auto& gate = TessellariumOperationGate::shared();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the marker names another manifest of the same Zira",
         [&] {
             auto other = decodeWarpManifestJSON(markerBytes);
             // The same Zira stored at another moment: the key's time moves one second.
             auto& digit = other.manifestKey[other.manifestKey.find("/manifests/warp_") + 29];
             digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
             const auto bytes = encodeWarpManifestJSON(other);
             writeFileBytes(marker,
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
         },
         [&] {
             writeFileBytes(marker, std::string_view(reinterpret_cast<const char*>(markerBytes.data()),
                                                     markerBytes.size()));
         },
         "Delete Warped Files failed. The original marker no longer matches the selected Zira. Nothing was "
         "deleted."},
        {"an edit of one of its files waits for its recovery checkpoint",
         [&] {
             TessellariumWarpSharedCachedItemRecord record;
             record.warpID = manifest.warpID;
             record.relativePath = (photos / "nested" / "note.txt").string();
             record.size = 6;
             record.cachedAt = now();
             record.recoveryCheckpointPendingSince = now();
             writeWarpCachedItemRecords({record}, warpRoot);
         },
         [&] { writeWarpCachedItemRecords({}, warpRoot); },
         "Delete Warped Files failed. This Zira has a local edit waiting for durable upload or "
         "seed-recovery protection. Tessellarium preserved every copy and stopped the destructive "
         "operation."},
        {"a document saved into the folder after the warp",
         [&] { writeFileBytes(photos / "nested" / "later.txt", std::string_view("stored nowhere else")); },
         [&] { std::filesystem::remove(photos / "nested" / "later.txt"); },
         "Delete Warped Files failed. photos holds nested/later.txt, which is not part of its Zira. Move it "
         "out of the folder, then try again. Tessellarium changed nothing."},
        {"an editor saved one of its files by renaming a new file over its link",
         [&] {
             std::filesystem::remove(photos / "nested" / "note.txt");
             writeFileBytes(photos / "nested" / "note.txt", std::string_view("a note, edited elsewhere"));
         },
         [&] {
             std::filesystem::remove(photos / "nested" / "note.txt");
             std::filesystem::create_symlink(noteLink, photos / "nested" / "note.txt");
         },
         "Delete Warped Files failed. photos holds nested/note.txt, a file saved in place of its Zira item "
         "that Tessellarium has not stored. Move it out of the folder, then try again. Tessellarium changed "
         "nothing."},
        {"another operation holds the gate",
         [&] { (void)runSync(gate.beginOperation(TessellariumOperationKind::warpUpload, "Warping.")); },
         [&] { gate.finish(TessellariumOperationKind::warpUpload); },
         "Tessellarium busy failed. Warping folder is already running. Finish that operation before starting "
         "deleting protected data."},
    };
    auto& model = browserModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto before = keptStateOf(manifest);
        const auto logged = shell.log.size();

        runSync(model.runSourceDeletion(targetOf(manifest)));

        EXPECT_EQ(keptStateOf(manifest), before);
        EXPECT_EQ(model.auxiliaryErrorDescription(),
                  "Could not delete " + photos.string() + ": " + c.expected);
        EXPECT_FALSE(model.isDeletingSelectedSource());
        // The program's activity log, under the browser's own name.
        ASSERT_EQ(shell.log.size(), logged + 1);
        EXPECT_EQ(shell.log.back().source, "Restore Browser");
        EXPECT_EQ(shell.log.back().kind, "error");
        EXPECT_EQ(shell.log.back().message, *model.auxiliaryErrorDescription());
        c.undo();
        EXPECT_EQ(gate.state().activeKind, TessellariumOperationKind::idle);
    }

    const auto outcome = runSync(warp->deleteWarpedFiles(manifest.manifestKey));
    EXPECT_EQ(outcome, (TessellariumWarpDeletionOutcome{manifest.manifestKey, photos.string(), true, true}));
    EXPECT_FALSE(itemStandsAt(photos));
    EXPECT_TRUE(knownKeys().empty());
}

// A warp stopped after its upload was verified and its checkpoint published, before its folder was
// replaced by the marker (as a process killed there leaves it: the mirror says verified, the folder is
// whole). Deleting it keeps the folder exactly as it is and forgets the Zira; it is refused while the
// folder no longer holds what the network stores, even when only a file's bytes changed.
TEST_F(ZiraDeletionWalk, AZiraStoppedBeforeItsSwapLosesOnlyItsRecordAndItsFolderMustStillMatch)
{
    const auto album = folder / "album";
    writeMixedZiraItems(album, std::string(30'000, 'a'), "original.bin");
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::uint8_t> verifiedMirror;
    std::filesystem::path blocker;
    afterCheckpoint = [&] {
        for (const auto& item :
             std::filesystem::directory_iterator(warpRoot / sharedWarpNames::manifestMirrorFolder)) {
            const auto bytes = readWholeFileBytes(item.path());
            const auto saved = decodeWarpManifestJSON(bytes);
            if (saved.originalFolderPath != album.string())
                continue;
            ASSERT_EQ(saved.status, TessellariumWarpStatus::verified);
            verifiedMirror = bytes;
            // What stands at the swap's cleanup name stops the swap before the folder is touched.
            blocker = supersededSourceCleanupURL(album, saved.warpID);
            std::filesystem::create_directory(blocker);
        }
    };
    EXPECT_NE(failureTextOf([&] { (void)runSync(warp->warpFolder(album)); }), "no failure");
    afterCheckpoint = {};
    ASSERT_FALSE(verifiedMirror.empty()) << "the warp ended before its checkpoint";
    std::filesystem::remove(blocker);
    const auto manifest = decodeWarpManifestJSON(verifiedMirror);
    writeFileBytes(
        mirrorFile(manifest),
        std::string_view(reinterpret_cast<const char*>(verifiedMirror.data()), verifiedMirror.size()));
    ASSERT_FALSE(std::filesystem::exists(album / kWarpedMarkerFileName));
    ASSERT_EQ(knownKeys(), std::set<std::string>{manifest.manifestKey});
    ASSERT_TRUE(warp->runtimeState.get().lastErrorDescription) << "the stopped warp reports its failure";
    const auto whole = fidelityWalkOf(album);

    // Same size, same times, other bytes: only the contents tell.
    const auto note = album / "nested" / "deeper" / "notes.md";
    const auto noteBytes = readWholeFileBytes(note);
    struct stat noteStatus {};
    ASSERT_EQ(::lstat(note.c_str(), &noteStatus), 0);
    writeFileBytes(note, std::string(noteBytes.size(), 'x'));
    const timespec times[2] = {noteStatus.st_atim, noteStatus.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(failureTextOf([&] { (void)runSync(warp->deleteWarpedFiles(manifest.manifestKey)); }),
              "The file changed while Tessellarium was backing it up: " + note.string());
    EXPECT_TRUE(std::filesystem::exists(mirrorFile(manifest)));
    EXPECT_TRUE(loadDestroyedManifestRecords(warpRoot).empty());
    EXPECT_TRUE(pendingRecords().empty());
    EXPECT_EQ(knownKeys(), std::set<std::string>{manifest.manifestKey});
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
    writeFileBytes(note, std::string_view(reinterpret_cast<const char*>(noteBytes.data()), noteBytes.size()));
    ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(fidelityWalkOf(album), whole);

    const auto outcome = runSync(warp->deleteWarpedFiles(manifest.manifestKey));

    EXPECT_EQ(outcome, (TessellariumWarpDeletionOutcome{manifest.manifestKey, album.string(), true, true}));
    EXPECT_EQ(fidelityWalkOf(album), whole) << "the folder is the user's files: it stays as it is";
    EXPECT_FALSE(std::filesystem::exists(mirrorFile(manifest)));
    EXPECT_TRUE(knownKeys().empty());
    const auto pending = pendingRecords();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().manifest.manifestKey, manifest.manifestKey);
    EXPECT_EQ(pending.front().restoredEntryCount, static_cast<std::int64_t>(manifest.entries.size()));
    EXPECT_EQ(pending.front().destructionReason, TessellariumWarpRemoteDestructionReason::customerDelete);
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Zira deleted");
    EXPECT_EQ(state.currentOperationDetail,
              "Removed the incomplete Zira record. The original folder is unchanged.");
    EXPECT_FALSE(state.lastErrorDescription) << "the stopped warp's failure concerned the deleted Zira";
    EXPECT_TRUE(ziraLogged("ZIRE removed an incomplete verified Zira for album without changing the original "
                           "folder. Remote cleanup remains recovery-protected."));
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

} // namespace
} // namespace tess::test
