// Restoring a marker folder in place from stored objects kept in a folder of the test's own, the
// start-up recovery of an interrupted restore or deletion from its journal, and a process killed at
// drawn moments of a restore: after the next launch's recovery the folder is the marker folder or the
// whole restored folder, and no file of it is lost.

#include "warp/restore/TessellariumWarpRestoreInPlace.h"
#include "warp/restore/TessellariumWarpLocalMutations.h"

#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/restore/RestoredMetadata.h"
#include "platform/base/AtomicFile.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "tests/support/FileContents.h"
#include "tests/support/KillPoint.h"
#include "tests/support/RunSync.h"
#include "tests/support/SelfChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp/WarpTestGate.h"
#include "tests/warp/WarpedFolder.h"
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/model/TessellariumWarpJournalValidation.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"
#include "warp/send/TessellariumWarpSourceScan.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdlib>
#include <map>

namespace tess::test {
namespace {

// The restore and the recovery as the controller wires them, over the test's gate and stored objects.
struct RestoreRig {
    Published<TessellariumWarpRuntimeState> state;
    WarpTestGate gate;
    std::vector<std::string> logged;
    // Members are destroyed in reverse order of declaration. The restore refers to these
    // mutations, and both refer to the gate and the state, so each is declared after what it uses.
    std::unique_ptr<TessellariumWarpLocalMutations> mutations;
    std::unique_ptr<TessellariumWarpRestoreInPlace> restore;

    // The first callback receives the name of each step the local mutations report, and the second
    // runs before each stored object is read. Tests use the former to step in between the swap and
    // the commit.
    RestoreRig(const WarpedFolder& warped, std::function<void(const std::string&)> step = {},
               std::function<void()> downloading = {})
        : gate(warped.top / "gate")
    {
        const auto root = warped.warpRoot;
        const auto top = warped.top;
        const auto store = warped.store;
        // Captures this rig by address, so the rig has to stay where it was built for as long as
        // the restore or the mutations may log.
        auto say = [this](const std::string& kind, const std::string& message) {
            logged.push_back(kind + ": " + message);
        };
        mutations = std::make_unique<TessellariumWarpLocalMutations>(
            TessellariumWarpLocalMutations::Needs{.runtimeState = state,
                                                  .operationGate = gate.gate.get(),
                                                  .warpRoot = [root] { return root; },
                                                  .domainFolder = [top] { return top / "Warped Files"; },
                                                  .log = say,
                                                  .passedStep = step});
        // Works on the very mutations built above, so the journal and the pending cleanup records
        // a restore writes are those a test reads back through them.
        restore = std::make_unique<TessellariumWarpRestoreInPlace>(TessellariumWarpRestoreInPlace::Needs{
            .runtimeState = state,
            .operationGate = *gate.gate,
            .localMutations = *mutations,
            .warpRoot = [root] { return root; },
            .domainFolder = [top] { return top / "Warped Files"; },
            .visibleManifests =
                [root] {
                    // Read from disk at each call, so a change a test makes to the mirror after
                    // building the rig still counts.
                    std::vector<TessellariumWarpManifest> visible;
                    const auto tombstones = loadDestroyedManifestRecords(root);
                    for (const auto& item : std::filesystem::directory_iterator(root / "ManifestMirror")) {
                        auto manifest = decodeWarpManifestJSON(readWholeFileBytes(item.path()));
                        // A Zira with a tombstone is no longer shown, even while its mirrored
                        // manifest is still on disk.
                        if (std::none_of(tombstones.begin(), tombstones.end(),
                                         [&](const auto& t) { return t.warpID == manifest.warpID; }))
                            visible.push_back(std::move(manifest));
                    }
                    return visible;
                },
            .download = [store, downloading](std::string key, bool,
                                             std::stop_token) -> QCoro::Task<std::string> {
                // Runs before the bytes are read, so whatever the callback does happens while this
                // object is still undelivered.
                if (downloading)
                    downloading();
                co_return readWholeFile(store / storeName(key));
            },
            .log = say});
    }
};

struct RestoreInPlace : ::testing::Test {
    // Held in an optional so that the table tests can replace it and give each case an empty
    // directory, with the previous one destroyed first.
    std::optional<TemporaryDirectory> dir{std::in_place};
};

TEST_F(RestoreInPlace, AMarkerFolderBecomesItsFolderAgainAndOnlyQueuesTheRemoteCleanup)
{
    WarpedFolder warped(dir->path());
    RestoreRig rig(warped);
    const auto report = runSync(rig.restore->restoreWarpAtOriginalLocation(warped.folder));

    // The whole folder is compared with its contents from before the warp. Extended attributes are
    // checked separately on the next line.
    EXPECT_EQ(contentsOf(warped.folder), warped.before);
    EXPECT_EQ(readExtendedAttributeValue("user.kept", warped.folder / "a.txt", true), "yes");
    EXPECT_EQ(report.restoredEntryCount, static_cast<std::int64_t>(warped.marker.entries.size()));
    EXPECT_TRUE(report.isRemoteDestructionPending);
    // With no journal left, the next start finds nothing to recover. The two checks that follow
    // show that neither the staging folder nor the marker set aside remains.
    EXPECT_FALSE(std::filesystem::exists(rig.mutations->journalFile()));
    EXPECT_FALSE(std::filesystem::exists(
        TessellariumWarpRestoreInPlace::restoreStagingURL(warped.folder, warped.marker.warpID)));
    EXPECT_FALSE(std::filesystem::exists(
        TessellariumWarpRestoreInPlace::markerDeleteCandidateURL(warped.folder, warped.marker.warpID)));
    // The rig has no way to delete a remote object, so the work can only be left as one pending
    // record for the cleanup to take up later.
    const auto pending = rig.mutations->loadPendingRemoteDestructionRecords();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().manifest.warpID, warped.marker.warpID);
    EXPECT_EQ(rig.state.get().currentOperationTitle, "Restore complete");
}

// The file manager keeps its badges by path: once the folder is back, neither it nor a file that was
// opened from the Zira goes on showing a Zira badge, while a badge elsewhere stays.
TEST_F(RestoreInPlace, ARestoredFolderKeepsNoZiraBadgeOfItsItems)
{
    WarpedFolder warped(dir->path());
    RestoreRig rig(warped);
    // Lies outside the warped folder. The file itself is never created, as badges are kept by path
    // alone.
    const auto elsewhere = (dir->path() / "elsewhere" / "kept.txt").string();
    std::map<std::string, TessellariumWarpSharedFinderBadgeState> badges{
        {warped.folder.string(), TessellariumWarpSharedFinderBadgeState::warpedRoot},
        {elsewhere, TessellariumWarpSharedFinderBadgeState::cached}};
    std::vector<std::string> itemPaths;
    for (const auto& entry : warped.marker.entries) {
        // In these entries the relative path holds the item's full path, the same text the badges
        // are keyed by, so it can be used as the key without joining it to the folder.
        badges[entry.relativePath] = TessellariumWarpSharedFinderBadgeState::cached;
        itemPaths.push_back(entry.relativePath);
    }
    // Without any entries the checks on the cleared paths would cover the folder alone and prove
    // nothing about its items.
    ASSERT_FALSE(itemPaths.empty());
    // An update is already waiting before the restore begins. The restore has to merge with it:
    // replacing it outright would lose the badge elsewhere, and leaving it as it is would keep the
    // Zira's badges.
    ASSERT_TRUE(writeFinderBadgeUpdate(badges, {}, "before", warped.warpRoot,
                                       DistributedNotificationCenter::shared()));

    (void)runSync(rig.restore->restoreWarpAtOriginalLocation(warped.folder));

    ASSERT_EQ(contentsOf(warped.folder), warped.before);
    const auto pending = decodeFinderBadgeUpdate(
        readWholeFile(sharedWarpItemURL(sharedWarpNames::finderBadgeUpdate, warped.warpRoot)));
    // Compared as a whole map, so a badge left on the folder or on one of its items would show as
    // an extra entry.
    EXPECT_EQ(pending.badgeStatesByPath, (std::map<std::string, TessellariumWarpSharedFinderBadgeState>{
                                             {elsewhere, TessellariumWarpSharedFinderBadgeState::cached}}));
    // Dropping a badge from the map is not enough. The folder and each of its items must also be
    // listed as paths to clear, so that a badge already on display is taken away.
    itemPaths.push_back(warped.folder.string());
    for (const auto& path : itemPaths)
        EXPECT_TRUE(std::find(pending.clearPaths.begin(), pending.clearPaths.end(), path) !=
                    pending.clearPaths.end())
            << path;
}

// Between the swap and the commit the Zira's cue pass may still tag the restored files at their old
// places, and a stopped marker may have left its file in a subfolder: after the commit every item
// carries its tags and colour exactly as they were saved, and only the stray marker file is gone.
TEST_F(RestoreInPlace, ARestoredFolderLooksAsItDidBeforeItWasWarped)
{
    WarpedFolder warped(dir->path());
    const auto a = warped.folder / "a.txt";
    const auto b = warped.folder / "inner" / "b.txt";
    const auto strayMarker = warped.folder / "inner" / ".tessellarium-warped.json";
    // Writes to the item itself, even where it is a link, and replaces tags already present. A
    // failed assertion ends only this lambda, not the test around it.
    const auto setTags = [](const std::filesystem::path& item, std::string_view tags) {
        ASSERT_EQ(::lsetxattr(item.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0), 0);
    };
    // 32 bytes in all: nine zeros, then 2 shifted left by one, which is 4, then 22 zeros. The
    // content only has to differ from what was saved, so that leaving it behind is noticed.
    const std::string cuedInfo = std::string(9, '\0') + char(2 << 1) + std::string(22, '\0');
    RestoreRig rig(warped, [&](const std::string& step) {
        if (step != "swapped")
            return;
        // At this step the restored items already stand at their old paths, so the tags land on
        // them and not on the marker folder. The commit that follows has to undo this.
        for (const auto& item : {a, b, warped.folder}) {
            setTags(item, "Tessellarium Cached");
            ASSERT_EQ(::lsetxattr(item.c_str(), "user.tessellarium.finder-info", cuedInfo.data(),
                                  cuedInfo.size(), 0),
                      0);
        }
        // Placed in a subfolder, where the swap of the root did not bring it, so the commit has to
        // find and remove it.
        writeFileBytes(strayMarker, std::string_view("{}"));
    });

    (void)runSync(rig.restore->restoreWarpAtOriginalLocation(warped.folder));

    EXPECT_FALSE(std::filesystem::exists(strayMarker));
    EXPECT_EQ(contentsOf(warped.folder), warped.before);
    // This file carried its own tag before the warp. The saved value has to return in place of the
    // cue, so merely removing the attribute would not do.
    EXPECT_EQ(readExtendedAttributeValue("user.xdg.tags", a, true), "Work");
    EXPECT_EQ(readExtendedAttributeValue("user.kept", a, true), "yes");
    for (const auto& item : {a, b, warped.folder}) {
        SCOPED_TRACE(item.string());
        // A negative result with no buffer given means the attribute is absent. An attribute left
        // behind with an empty value would return 0 and fail.
        EXPECT_LT(::lgetxattr(item.c_str(), "user.tessellarium.finder-info", nullptr, 0), 0);
        // The first file is left out because it has its own tag back, as checked above. The others
        // had none, so the attribute itself must be gone.
        if (item != a)
            EXPECT_LT(::lgetxattr(item.c_str(), "user.xdg.tags", nullptr, 0), 0);
    }
}

TEST_F(RestoreInPlace, RefusalsKeepTheMarkerFolder)
{
    // The expected text is a part of the refusal's message, enough to tell which check stopped the
    // restore.
    struct Case {
        const char* name;
        // Arranges the case and returns the folder asked for.
        std::function<std::filesystem::path(WarpedFolder&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a subfolder of the marker folder", [](WarpedFolder& w) { return w.folder / "inner"; },
         "Restore from Tessellarium is only available on the original warped folder."},
        {"a Zira nobody here shows",
         [](WarpedFolder& w) {
             // The marker in the folder still names its Zira, but with the mirrored manifest
             // removed no visible manifest matches it any more.
             std::filesystem::remove(w.warpRoot / "ManifestMirror" / (w.marker.warpID + ".json"));
             return w.folder;
         },
         "contains Zira marker data that is not owned by current Zira state."},
        {"a stored object that lost its bytes",
         [](WarpedFolder& w) {
             // Only the object behind one file is overwritten, so the other downloads are sound
             // and the refusal has to come from comparing this one with its record.
             for (const auto& entry : w.marker.entries)
                 if (entry.relativePath == (w.folder / "inner" / "c.bin").string())
                     writeFileBytes(w.store / storeName(*entry.payloadKey), std::string_view("short"));
             return w.folder;
         },
         "did not match its recorded checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.emplace();
        WarpedFolder warped(dir->path());
        const auto asked = c.arrange(warped);
        RestoreRig rig(warped);
        // Stays empty if nothing is thrown, and then the search for the expected text fails, so a
        // restore that wrongly succeeds is caught as well.
        std::string message;
        try {
            runSync(rig.restore->restoreWarpAtOriginalLocation(asked));
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        // A refusal has to come before the commit: the marker is still in place, no journal asks
        // for recovery and no remote data has been queued for deletion.
        EXPECT_TRUE(folderHoldsMarkerOf(warped.folder, warped.marker.warpID));
        EXPECT_FALSE(std::filesystem::exists(rig.mutations->journalFile()));
        EXPECT_TRUE(rig.mutations->loadPendingRemoteDestructionRecords().empty());
    }
}

// Each disk state a stopped process may leave has one outcome, and a state that cannot be proved safe
// keeps its journal and every item.
TEST_F(RestoreInPlace, StartUpRecoveryFinishesOrUndoesFromWhatItFinds)
{
    using Kind = TessellariumWarpLocalMutationKind;
    // Beside the disk state to arrange, a case says whether the journal must survive, whether the
    // remote cleanup is queued, and a part of the line to be logged.
    struct Case {
        const char* name;
        Kind kind;
        // Puts the folder and its transaction folders in the state the case names.
        std::function<void(WarpedFolder&, const TessellariumWarpLocalMutationJournal&)> arrange;
        bool journalRemains;
        bool queued;
        std::string logged;
    };
    // Uses the program's own function for the transaction paths, so the arranged folders have just
    // the names that the recovery looks for.
    const auto paths = [](const WarpedFolder& w) {
        return warpTransactionPaths(w.folder.string(), w.marker.warpID);
    };
    const std::vector<Case> cases = {
        {"restore before its swap", Kind::verifiedRootRestore,
         [&](WarpedFolder& w, const auto&) {
             // The marker folder is untouched and only a staging folder exists, so the restore can
             // be undone by dropping the staging.
             std::filesystem::create_directories(paths(w).restoreStagingPath);
         },
         false, false, "before its atomic local commit"},
        {"restore with both markers", Kind::verifiedRootRestore,
         [&](WarpedFolder& w, const auto&) {
             // Two folders now both hold the marker, and nothing tells which of them is to be
             // kept. Links are copied as links, so the copy doesn't pull in their targets.
             std::filesystem::copy(w.folder, paths(w).markerDeleteCandidatePath,
                                   std::filesystem::copy_options::recursive |
                                       std::filesystem::copy_options::copy_symlinks);
         },
         true, false, "Both the original marker and its retained marker candidate exist."},
        {"restore with its folder gone", Kind::verifiedRootRestore,
         [&](WarpedFolder& w, const auto&) { std::filesystem::rename(w.folder, w.top / "elsewhere"); }, true,
         false, "neither the original marker nor a committed restored folder is present"},
        // Departs from the table of recoveries, which refuses any journal whose folder is gone: between
        // the renames of a swap without an atomic exchange the marker waits at its retained path, and
        // putting it back is what proves the folder still warped.
        {"restore stopped with its marker at the retained path", Kind::verifiedRootRestore,
         [&](WarpedFolder& w, const auto&) {
             std::filesystem::create_directories(paths(w).restoreStagingPath);
             // The marker is at its retained path, the staging folder exists and the original path
             // is empty. Undoing means moving the marker back and removing the staging.
             std::filesystem::rename(w.folder, paths(w).markerDeleteCandidatePath);
         },
         false, false, "before its atomic local commit"},
        {"restore swapped but not committed", Kind::verifiedRootRestore,
         [&](WarpedFolder& w, const auto&) {
             // A real restore is run first, so the folder holds exactly what the manifest records
             // and passes the recovery's integrity check. That restore has already queued its
             // cleanup, and the expected single record also shows that the recovery doesn't queue
             // it twice.
             RestoreRig rig(w);
             runSync(rig.restore->restoreWarpAtOriginalLocation(w.folder));
             // The state between the swap and the commit: the marker aside, the journal present.
             std::filesystem::create_directories(paths(w).markerDeleteCandidatePath);
         },
         false, true, "Recovered the deferred state for a verified Zira root restore"},
        {"restore whose folder is not what was stored", Kind::verifiedRootRestore,
         [&](WarpedFolder& w, const auto&) {
             // The marker is set aside as after a swap, but the folder in its place holds a
             // different file. Committing here would give up the marker for contents that don't
             // match the manifest.
             std::filesystem::rename(w.folder, paths(w).markerDeleteCandidatePath);
             writeFileBytes(w.folder / "other.txt", std::string_view("not the Zira"));
         },
         true, false, "Zira restore integrity"},
        {"deletion before its move", Kind::customerDelete, [](WarpedFolder&, const auto&) {}, false, true,
         "Recovered a customer-approved Zira deletion"},
        {"deletion over a plain folder", Kind::customerDelete,
         [](WarpedFolder& w, const auto&) {
             // A plain folder now stands where the journal expects the marker. It must be left
             // alone, since approval to delete the Zira doesn't cover someone's new file.
             std::filesystem::rename(w.folder, w.top / "marker-aside");
             writeFileBytes(w.folder / "mine.txt", std::string_view("a person's new file"));
         },
         true, false, "conflicts with a non-marker item at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.emplace();
        WarpedFolder warped(dir->path());
        TessellariumWarpLocalMutationJournal journal;
        journal.kind = c.kind;
        journal.manifest = warped.marker;
        journal.destinationRootPath = warped.folder.string();
        const auto p = paths(warped);
        // A restore's journal names its staging folder and the place its marker is kept, while a
        // deletion has no staging and names just the folder to be removed.
        if (c.kind == Kind::verifiedRootRestore) {
            journal.stagingRootPath = p.restoreStagingPath;
            journal.localDeleteCandidatePath = p.markerDeleteCandidatePath;
        } else {
            journal.localDeleteCandidatePath = p.deleteCandidatePath;
        }
        journal.redundancySettings = {10, 20};
        // Runs before the journal is written, because one of the cases performs a complete restore
        // and that removes the journal when it finishes.
        c.arrange(warped, journal);
        RestoreRig rig(warped);
        rig.mutations->persistLocalMutationJournal(journal);
        // The gate's own runtime file changes with every operation and is not the person's.
        const auto withoutGate = [](std::map<std::string, std::string> contents) {
            std::erase_if(contents, [](const auto& item) { return item.first.starts_with("gate"); });
            return contents;
        };
        // Taken once the journal is on disk, so writing it is not mistaken for a change made by
        // the recovery.
        const auto before = withoutGate(contentsOf(warped.top));
        runSync(rig.mutations->recoverInterruptedLocalMutation());

        EXPECT_EQ(std::filesystem::exists(rig.mutations->journalFile()), c.journalRemains);
        // The count has to be exact: one where the local change is finished, none where it was
        // undone or refused.
        EXPECT_EQ(rig.mutations->loadPendingRemoteDestructionRecords().size(), c.queued ? 1u : 0u);
        // A recovery may log more than one line, so finding the text in one of them is enough.
        bool found = false;
        for (const auto& line : rig.logged)
            found = found || line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found) << (rig.logged.empty() ? "nothing logged" : rig.logged.back());
        if (c.journalRemains)
            EXPECT_EQ(withoutGate(contentsOf(warped.top)), before) << "a refused recovery changed something";
        // A restore undone leaves the marker folder at its place and nothing beside it.
        if (c.logged == "before its atomic local commit") {
            // An undone restore has to leave the marker of this very manifest at the original
            // path.
            EXPECT_TRUE(folderHoldsMarkerOfManifest(warped.folder, warped.marker));
            EXPECT_FALSE(std::filesystem::exists(p.markerDeleteCandidatePath));
            EXPECT_FALSE(std::filesystem::exists(p.restoreStagingPath));
        }
        // A refused recovery must release the gate too, or nothing else could run after start-up.
        EXPECT_EQ(rig.gate.gate->state().activeKind, TessellariumOperationKind::idle);
    }
}

// ---- Killed at drawn moments

constexpr const char* kKillDirectory = "TESS_WARP_RESTORE_KILL_DIR";

// The child: one launch that restores (or, in mode "recover", only recovers) and stops dead at the
// chosen event.
TEST(RestoreInPlaceKilledChild, OneLaunch)
{
    // In an ordinary run the variable is not set and the test skips itself. The launching test
    // sets it together with the other three, which are therefore read without a check of their
    // own.
    const char* top = std::getenv(kKillDirectory);
    if (!top)
        GTEST_SKIP() << "run by RestoreInPlaceKilled";
    KillPoint point;
    point.kind = std::getenv("TESS_WARP_RESTORE_KILL_KIND");
    point.ordinal = std::atoi(std::getenv("TESS_WARP_RESTORE_KILL_ORDINAL"));
    const std::string mode = std::getenv("TESS_WARP_RESTORE_KILL_MODE");
    // The fixture already stands on disk: only its paths are needed.
    struct Paths {
        // These have to agree with the layout WarpedFolder creates, since the parent process built
        // the fixture and this one only opens it.
        std::filesystem::path top, folder, warpRoot, store;
    } at{top, std::filesystem::path(top) / "Photos", std::filesystem::path(top) / "group" / "Zira",
         std::filesystem::path(top) / "store"};
    Published<TessellariumWarpRuntimeState> state;
    WarpTestGate gate(at.top / "gate");
    // Each step the mutations report goes to the kill point, so an event can be drawn by its name
    // and by which occurrence of it is meant.
    TessellariumWarpLocalMutations mutations(TessellariumWarpLocalMutations::Needs{
        .runtimeState = state,
        .operationGate = gate.gate.get(),
        .warpRoot = [&] { return at.warpRoot; },
        .domainFolder = [&] { return at.top / "Warped Files"; },
        .passedStep = [&](const std::string& step) { point.reached(step); }});
    // Ends before a restore object is built, so a launch in this mode does nothing except recover.
    if (mode == "recover") {
        runSync(mutations.recoverInterruptedLocalMutation());
        std::printf("DONE\n");
        return;
    }
    TessellariumWarpRestoreInPlace restore(TessellariumWarpRestoreInPlace::Needs{
        .runtimeState = state,
        .operationGate = *gate.gate,
        .localMutations = mutations,
        .warpRoot = [&] { return at.warpRoot; },
        .domainFolder = [&] { return at.top / "Warped Files"; },
        .visibleManifests =
            [&] {
                // Tombstones need no filtering here, because a restore is only launched first on a
                // fresh fixture, before any tombstone has been written.
                std::vector<TessellariumWarpManifest> visible;
                for (const auto& item : std::filesystem::directory_iterator(at.warpRoot / "ManifestMirror"))
                    visible.push_back(decodeWarpManifestJSON(readWholeFileBytes(item.path())));
                return visible;
            },
        .download = [&](std::string key, bool, std::stop_token) -> QCoro::Task<std::string> {
            // Reported before the bytes are read. With ordinal 2 the process stops once the first
            // object has been delivered and the second has not.
            point.reached("download");
            co_return readWholeFile(at.store / storeName(key));
        }});
    (void)runSync(restore.restoreWarpAtOriginalLocation(at.folder));
    std::printf("DONE\n");
}

TEST(RestoreInPlaceKilled, AfterEveryDrawnKillTheFolderIsWarpedOrRestoredWhole)
{
    struct Point {
        // Names the event and which occurrence of it to stop at, so "verifying" with 2 stops at
        // the second verification.
        std::string kind;
        int ordinal;
        // A second launch killed inside its own recovery, before the third one finishes it.
        std::string recoveryKind;
    };
    // Every event a restore passes, and the recovery's own steps after a kill past the journal.
    const std::vector<Point> points = {
        {"download", 1, ""},
        {"download", 2, ""},
        {"download", 3, ""},
        {"journal-writing", 1, ""},
        {"journal-written", 1, ""},
        {"verifying", 1, ""},
        {"verifying", 2, ""},
        {"swapped", 1, ""},
        {"tombstoned", 1, ""},
        {"queued", 1, ""},
        {"candidate-removed", 1, ""},
        {"committed", 1, ""},
        {"verifying", 2, "tombstoned"},
        {"swapped", 1, "tombstoned"},
        {"swapped", 1, "queued"},
        {"tombstoned", 1, "queued"},
        {"queued", 1, "candidate-removed"},
        {"swapped", 1, "candidate-removed"},
        {"candidate-removed", 1, "committed"},
        {"journal-written", 1, "committed"},
        {"verifying", 1, "committed"},
        {"swapped", 1, "committed"},
    };
    int restored = 0;
    int warped = 0;
    for (const auto& p : points) {
        SCOPED_TRACE(p.kind + " " + std::to_string(p.ordinal) +
                     (p.recoveryKind.empty() ? "" : " then " + p.recoveryKind));
        TemporaryDirectory dir;
        WarpedFolder fixture(dir.path());
        // Starts this test program again as a child that runs only the child test, and reports
        // whether it reached the chosen event.
        const auto launch = [&](const std::string& mode, const std::string& kind, int ordinal) {
            SelfChildProcess child(
                {"RestoreInPlaceKilledChild.OneLaunch",
                 {std::string(kKillDirectory) + "=" + dir.path().string(),
                  "TESS_WARP_RESTORE_KILL_MODE=" + mode, "TESS_WARP_RESTORE_KILL_KIND=" + kind,
                  "TESS_WARP_RESTORE_KILL_ORDINAL=" + std::to_string(ordinal)},
                 true});
            EXPECT_EQ(child.spawnError(), 0);
            // True once the child has printed the kill point's marker. The kill then comes from
            // outside, so the child gets no chance to unwind or tidy up.
            const bool killed = child.readUntil(kKillPointMarker);
            if (killed)
                child.kill();
            // Waits in both outcomes, so no child is still working in the directory when the next
            // launch begins.
            child.wait();
            return killed;
        };
        // Asserted for the restore, since otherwise an event that is renamed or no longer passed
        // would turn its case into a plain restore without anyone noticing.
        EXPECT_TRUE(launch("restore", p.kind, p.ordinal)) << "the restore never reached the drawn event";
        // The result is not asserted: a recovery that ends without passing the drawn step is
        // allowed, and the last launch must cope with either.
        if (!p.recoveryKind.empty())
            (void)launch("recover", p.recoveryKind, 1);
        // The next launch.
        RestoreRig rig(fixture);
        // Whatever the earlier launches left, this recovery must settle it, and the journal has to
        // be gone afterwards.
        runSync(rig.mutations->recoverInterruptedLocalMutation());

        EXPECT_FALSE(std::filesystem::exists(rig.mutations->journalFile()));
        if (folderHoldsMarkerOf(fixture.folder, fixture.marker.warpID)) {
            ++warped;
            // While the folder is still warped its remote objects are the only full copy, so none
            // of them may be queued for deletion yet.
            EXPECT_TRUE(rig.mutations->loadPendingRemoteDestructionRecords().empty());
            // A staging folder left before any journal is the next restore's to remove: that restore
            // still brings the whole folder back.
            (void)runSync(rig.restore->restoreWarpAtOriginalLocation(fixture.folder));
        } else {
            ++restored;
        }
        // Holds on both paths, whether the recovery completed the restore or the repeated restore
        // above did.
        EXPECT_EQ(contentsOf(fixture.folder), fixture.before);
        // Exactly one record in either case. A kill around the queueing step, followed by a
        // recovery that passes it again, must not leave a second.
        EXPECT_EQ(rig.mutations->loadPendingRemoteDestructionRecords().size(), 1u);
        // The staging and marker folders stand beside the restored folder under names built from
        // its own, so one look at the top directory finds any that remain.
        for (const auto& item : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(item.path().filename().string().find(".Photos.tessellarium-"), std::string::npos)
                << item.path() << " was left behind";
    }
    // Both outcomes were met: the walk crossed the swap.
    EXPECT_GT(restored, 0);
    EXPECT_GT(warped, 0);
}

} // namespace
} // namespace tess::test
