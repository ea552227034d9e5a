// A warp, a restore in place and a deletion killed (SIGKILL) again and again: a child process runs the
// program's composition (engine, daemon service, Zira controller) over the test's data root and its
// local daemon, and stops dead at a moment drawn from the whole operation, where the test kills it. The
// next launch over the same data root runs the program's start-up recovery and looks at what the killed
// launch left: the folder holds a marker (it is warped, and restoring it in place in that launch must
// bring back every byte, mode, time, link and extended attribute) or it walks exactly as before (a
// deleted one is gone); no journal and no transaction folder beside it is left, and a folder that is
// not warped is not shown as warped.
//
// The moments are events the program passes anyway: every answer of the daemon (uploads, the
// manifest's upload, the recovery checkpoint, the downloads of a restore), the runtime state's stages,
// each staged state file the moment before its rename and the moment after (the local mutation
// journal, the manifest mirror, the marker file, the pending remote destruction journal, the engine's
// journals), each exchange and move of the two commits' folders, and the local mutation's named steps
// (journal written, proof, swap, tombstone, queue, commit). A first launch left alone lists them; the
// kills are drawn from that list, one moment of each kind in turn. The same again, with fewer kills,
// on a file system without an atomic exchange of two folders, where each swap takes several renames.
// The daemon is started once, by the parent, and adopted by every child.

#include "tests/app/ProgramZiraFixture.h"
#include "tests/support/ExchangeObservers.h"
#include "tests/support/KillPoint.h"
#include "tests/support/SelfChildProcess.h"

#include "engine/restore/AtomicStagedReplace.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace tess::test {
namespace {

constexpr const char* kModeVariable = "TESS_ZIRA_KILL_MODE";
constexpr const char* kLaunchVariable = "TESS_ZIRA_KILL_LAUNCH";
constexpr const char* kCheckVariable = "TESS_ZIRA_KILL_CHECK";
constexpr const char* kFolderVariable = "TESS_ZIRA_KILL_FOLDER";
constexpr const char* kKindVariable = "TESS_ZIRA_KILL_KIND";
constexpr const char* kOrdinalVariable = "TESS_ZIRA_KILL_ORDINAL";
constexpr const char* kNoAtomicExchangeVariable = "TESS_ZIRA_KILL_NO_ATOMIC_EXCHANGE";
constexpr const char* kWarpMode = "warp";
constexpr const char* kRestoreMode = "restore";
constexpr const char* kDeleteMode = "delete";
constexpr const char* kCheckOnlyMode = "check";

// The kind of a state file's staged write, by what the file is.
std::string stagedWriteKind(const std::filesystem::path& target)
{
    const auto name = target.filename().string();
    if (name == sharedWarpNames::localMutationJournal)
        return "mutation-journal-write";
    if (name == sharedWarpNames::pendingRemoteDestructionJournal)
        return "pending-destruction-write";
    if (name == kWarpedMarkerFileName)
        return "marker-file-write";
    if (target.parent_path().filename() == sharedWarpNames::manifestMirrorFolder)
        return "mirror-write";
    return "state-write";
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : " ") + item;
    return text;
}

// The folder a person warps, with a non-ASCII name of its own in each.
void writeMixedFolder(const std::filesystem::path& folder, int variant)
{
    writeFileBytes(folder / "Größe ärger.txt", "non-ascii name " + std::to_string(variant));
    std::string body(90'000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(variant)) % 251);
    writeMixedZiraItems(folder, body, "original.bin");
}

// ---- One launch of the program

// The program over the data root of the test that started this process: its start-up recovery, a look
// at the folder the launch before worked on, and the operation of this launch until it ends or is
// killed.
struct KilledZiraLaunch : ProgramZira {
    KillPoint point;
    std::vector<std::string> sequence;
    std::atomic<bool> armed = false;
    bool child = false;

    void SetUp() override
    {
        if (environmentText(kModeVariable).empty())
            GTEST_SKIP() << "runs only as the child process of the killed Zira tests";
        child = true;
        ProgramPath::SetUp();
        if (HasFatalFailure())
            return;
        // Each launch comes later than the one before, as the program's launches do.
        time->clock().advance(std::chrono::hours(6 * std::atoi(environmentText(kLaunchVariable).c_str())));
        point.kind = environmentText(kKindVariable);
        point.ordinal = std::atoi(environmentText(kOrdinalVariable).c_str());
        setStagedFileObserverForTesting([this](const std::filesystem::path& target, bool published) {
            event(stagedWriteKind(target) + (published ? "-published" : ""), target.filename().string());
        });
        setItemMoveObserverForTesting([this](std::string_view what, const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
            event(std::string(what), from.filename().string() + " -> " + to.filename().string());
        });
        // A file system without an atomic exchange of two folders (some network file systems).
        if (environmentText(kNoAtomicExchangeVariable) == "1")
            setAtomicExchangeUnavailableForTesting(true);
        auto services = programWarpServices();
        services.localMutationStep = [this](const std::string& step) { event("mutation-" + step, step); };
        // The engine of the composition is built with its scheduling held for tests, which would hold
        // Zira's maintenance too: the program's launch has it live, so its start-up recovery runs.
        services.isAutomaticSchedulingSuspended = [] { return false; };
        makeWarp(std::move(services));
    }

    void TearDown() override
    {
        if (!child)
            return;
        setStagedFileObserverForTesting(nullptr);
        setItemMoveObserverForTesting(nullptr);
        setAtomicExchangeUnavailableForTesting(false);
        ProgramZira::TearDown();
    }

    // One moment of the operation: listed, and stopped dead at when it is the drawn one.
    void event(const std::string& kind, const std::string& note)
    {
        if (!armed)
            return;
        {
            std::lock_guard guard(point.lock);
            const auto found = point.seen.find(kind);
            sequence.push_back(kind + "#" +
                               std::to_string((found == point.seen.end() ? 0 : found->second) + 1));
            point.note = note;
        }
        point.reached(kind);
    }

    void say(const std::string& label, const std::string& text)
    {
        std::fprintf(stdout, "%s %s\n", label.c_str(), text.c_str());
        std::fflush(stdout);
    }

    void restoreInPlace(const std::filesystem::path& folder)
    {
        ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                                              {folder.string()}, warpRoot));
        runSync(warp->processFinderHandoffRequests());
    }

    // What the launch before left of `folder`, after the start-up recovery: warped (then restored in
    // place here) or as before, the walk written beside the data root for the parent to compare.
    void look(const std::filesystem::path& folder)
    {
        say("JOURNAL-LEFT",
            std::filesystem::exists(warpRoot / sharedWarpNames::localMutationJournal) ? "yes" : "no");
        const bool warped = std::filesystem::exists(folder / kWarpedMarkerFileName);
        std::string shown;
        for (const auto& summary : warp->refreshKnownWarpedFolders())
            if (std::filesystem::path(summary.originalFolderPath) == folder)
                shown += std::string(shown.empty() ? "" : ",") + std::string(rawValue(summary.status));
        say("SHOWN-AS", shown.empty() ? "none" : shown);
        // Only a deletion leaves no folder at all.
        say("VERDICT", warped ? "warped" : std::filesystem::exists(folder) ? "as-before" : "deleted");
        if (warped) {
            restoreInPlace(folder);
            say("RESTORED", warp->runtimeState.get().currentOperationTitle + " | " +
                                warp->runtimeState.get().currentOperationDetail);
        }
        bool queued = false;
        for (const auto& record : warp->loadPendingRemoteDestructionRecords())
            queued = queued || std::filesystem::path(record.destinationRootPath) == folder;
        say("REMOTE-CLEANUP-QUEUED", queued ? "yes" : "no");
        std::ofstream walk(root.path() / ("walk-" + folder.filename().string() + ".txt"));
        if (std::filesystem::is_directory(folder))
            for (const auto& [item, text] : fidelityWalkOf(folder))
                walk << item << '\t' << text << '\n';
    }
};

// The child: one launch. It does nothing on its own.
TEST_F(KilledZiraLaunch, OneLaunch)
{
    const auto mode = environmentText(kModeVariable);
    // The start-up recovery the controller queued when it was made, run as the program's loop runs it.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        if (coordinator.isExecutingJob())
            return false;
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::warpLocalReconciliation)
                return false;
        return true;
    }));
    drainEventLoop();
    if (const auto check = environmentText(kCheckVariable); !check.empty()) {
        look(check);
        if (HasFatalFailure())
            return;
    }
    say("CHECKED", "done");
    if (mode == kCheckOnlyMode)
        return;

    const std::filesystem::path folder = environmentText(kFolderVariable);
    std::string manifestKey;
    if (mode == kRestoreMode || mode == kDeleteMode) {
        manifestKey = runSync(warp->warpFolder(folder)).manifestKey;
        ASSERT_TRUE(std::filesystem::exists(folder / kWarpedMarkerFileName));
    }
    std::vector<Subscription> watches;
    watches.push_back(
        warp->runtimeState.subscribe([this, last = warp->runtimeState.get().currentOperationTitle](
                                         const TessellariumWarpRuntimeState& state) mutable {
            if (state.currentOperationTitle == last)
                return;
            last = state.currentOperationTitle;
            event("stage", last);
        }));
    ExchangeObservation daemonRequests([this](http::ExchangeMoment moment, const http::Request& request) {
        const auto what = request.method + " " + request.url.substr(0, 160);
        for (const char* kind : daemonRequestKillKinds(moment, request))
            event(kind, what);
        // Zira's own objects, as they are sent: the manifest and the payloads.
        if (moment == http::ExchangeMoment::sending && request.method == "PUT" &&
            request.url.find("/api/worker/object/") != std::string::npos &&
            request.url.find("_tessellarium") == std::string::npos)
            event(request.url.find("/manifests/") != std::string::npos ? "zira-manifest-upload"
                                                                       : "payload-upload",
                  what);
    });
    armed = true;
    std::string outcome = "ok";
    try {
        if (mode == kWarpMode)
            runSync(warp->warpFolder(folder));
        else if (mode == kDeleteMode)
            (void)runSync(warp->deleteWarpedFiles(manifestKey));
        else
            restoreInPlace(folder);
    } catch (const std::exception& error) {
        outcome = error.what();
    }
    armed = false;
    watches.clear();
    say("EVENTS", joined(sequence));
    say("ENDED", outcome + " | " + warp->runtimeState.get().currentOperationTitle);
}

// ---- The test that kills it

struct KilledZira : ProgramPath {
    struct LaunchEnd {
        bool killed = false;
        int status = 0;
        std::string output;
        std::string line(const std::string& label) const { return launchLineAfter(output, label); }
    };

    int launches = 0;
    bool withoutAtomicExchange = false;
    int folders = 0;
    std::map<std::string, std::map<std::string, std::string>> expectedWalks;
    std::string history;

    // A fresh folder of the mixed tree inside the backed-up folder, and its walk as it is now.
    std::filesystem::path freshFolder()
    {
        const auto made = folder / ("album-" + std::to_string(++folders));
        writeMixedFolder(made, folders);
        expectedWalks[made.string()] = fidelityWalkOf(made);
        return made;
    }

    LaunchEnd launch(const std::string& mode, const std::string& check, const std::string& operated,
                     const std::string& kind, int ordinal)
    {
        SelfChildProcess child(
            {"KilledZiraLaunch.OneLaunch",
             {std::string(kModeVariable) + "=" + mode,
              std::string(kLaunchVariable) + "=" + std::to_string(++launches),
              std::string(kCheckVariable) + "=" + check, std::string(kFolderVariable) + "=" + operated,
              std::string(kKindVariable) + "=" + kind,
              std::string(kOrdinalVariable) + "=" + std::to_string(ordinal),
              std::string(kAdoptedRootVariable) + "=" + root.path().string(),
              std::string(kAdoptedDaemonPortVariable) + "=" + std::to_string(daemon->port()),
              std::string(kAdoptedDaemonSeedVariable) + "=" + daemon->settings().seed,
              std::string(kNoAtomicExchangeVariable) + "=" + (withoutAtomicExchange ? "1" : "0")},
             true});
        LaunchEnd end;
        if (child.spawnError() != 0) {
            ADD_FAILURE() << "the child did not start: " << child.spawnError();
            return end;
        }
        end.killed = child.readUntil(kKillPointMarker);
        if (end.killed)
            child.kill();
        end.status = child.wait();
        end.output = child.output();
        return end;
    }

    static bool exitedWell(const LaunchEnd& end)
    {
        return WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
    }

    // What the launch `end` found of `checked`, left by the launch before it: warped and restored, or
    // as before (or, of a deletion, gone); every item as it was, nothing beside it, not shown as warped.
    void expectWholeAfterRelaunch(const std::string& mode, const LaunchEnd& end,
                                  const std::filesystem::path& checked, std::map<std::string, int>& verdicts)
    {
        SCOPED_TRACE(history);
        ASSERT_EQ(end.line("CHECKED"), "done") << end.output;
        const auto verdict = end.line("VERDICT");
        ++verdicts[verdict];
        // The verdict on the moment before, which the history names last.
        history += "=" + verdict;
        EXPECT_EQ(end.line("JOURNAL-LEFT"), "no") << end.output;
        if (verdict == "deleted") {
            // A folder deleted, by the launch that was killed or by the one after it: gone, no longer
            // shown, its remote objects waiting for the deferred clean-up.
            EXPECT_EQ(mode, kDeleteMode) << end.output;
            EXPECT_FALSE(std::filesystem::exists(checked)) << end.output;
            EXPECT_EQ(end.line("SHOWN-AS"), "none") << end.output;
            EXPECT_EQ(end.line("REMOTE-CLEANUP-QUEUED"), "yes") << end.output;
        } else if (verdict == "warped" || mode == kRestoreMode) {
            // A folder restored, by the launch that was killed or by the one after it, is no Zira any
            // more, and its remote objects wait for the deferred clean-up.
            if (verdict == "warped") {
                EXPECT_EQ(end.line("RESTORED").rfind("Restore complete", 0), 0u) << end.output;
                history += "+restored";
            } else {
                EXPECT_EQ(end.line("SHOWN-AS"), "none") << end.output;
            }
            EXPECT_EQ(end.line("REMOTE-CLEANUP-QUEUED"), "yes") << end.output;
        } else {
            EXPECT_EQ(verdict, "as-before") << end.output;
            // A deletion takes the marker folder whole or not at all.
            EXPECT_NE(mode, kDeleteMode) << end.output;
            // A folder the launch before left as it was is not shown as one a marker replaced. A Zira
            // stopped before its swap stays listed as verified or needing attention, its folder whole.
            EXPECT_EQ(end.line("SHOWN-AS").find("replaced"), std::string::npos) << end.output;
            history += "(shown: " + end.line("SHOWN-AS") + ")";
        }
        std::map<std::string, std::string> walk;
        std::ifstream written(root.path() / ("walk-" + checked.filename().string() + ".txt"));
        for (std::string row; std::getline(written, row);)
            walk[row.substr(0, row.find('\t'))] = row.substr(row.find('\t') + 1);
        if (verdict != "deleted")
            EXPECT_EQ(walk, expectedWalks.at(checked.string())) << end.output;
        for (const auto& item : std::filesystem::directory_iterator(checked.parent_path()))
            EXPECT_NE(item.path().filename().string().rfind("." + checked.filename().string() + ".", 0), 0u)
                << "left beside the folder: " << item.path() << "\n"
                << end.output;
    }

    // A launch left alone lists the moments; then kills at `wanted` distinct moments drawn from them
    // (of the kinds named in `onlyKinds`, when it names any), each followed by a launch that recovers
    // and looks.
    void killAtDrawnMoments(const std::string& mode, int wanted, const std::set<std::string>& onlyKinds = {})
    {
        std::uint32_t seed = 20261231;
        if (const char* fixed = std::getenv("TESS_KILL_SEED"))
            seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
        std::printf("kill seed %u (set TESS_KILL_SEED to draw other moments)\n", seed);
        std::mt19937 draw(seed);
        std::map<std::string, int> verdicts;

        auto operated = freshFolder();
        const auto whole = launch(mode, "", operated.string(), "none", 0);
        ASSERT_TRUE(exitedWell(whole)) << whole.output;
        ASSERT_EQ(whole.line("ENDED"), std::string("ok | ") + (mode == kWarpMode     ? "Zira complete"
                                                               : mode == kDeleteMode ? "Zira deleted"
                                                                                     : "Restore complete"))
            << whole.output;
        // The moments by kind, each kind's in order.
        std::map<std::string, std::vector<int>> byKind;
        {
            std::istringstream list(whole.line("EVENTS"));
            for (std::string moment; list >> moment;) {
                const auto kind = moment.substr(0, moment.find('#'));
                if (onlyKinds.empty() || onlyKinds.contains(kind))
                    byKind[kind].push_back(std::atoi(moment.substr(moment.find('#') + 1).c_str()));
            }
        }
        std::string kinds;
        for (const auto& [kind, ordinals] : byKind)
            kinds += " " + kind + "x" + std::to_string(ordinals.size());
        std::printf("%s moments:%s\n", mode.c_str(), kinds.c_str());
        ASSERT_GE(byKind.size(), onlyKinds.empty() ? 6u : onlyKinds.size()) << whole.output;
        history = "left alone";

        std::set<std::string> killedKinds;
        int kills = 0;
        auto left = byKind;
        std::vector<std::string> rotation;
        for (const auto& [kind, ordinals] : byKind)
            rotation.push_back(kind);
        std::size_t cursor = 0;
        for (int round = 0; kills < wanted && !rotation.empty() && round < 2 * wanted; ++round) {
            // One moment of each kind in turn, a random one of those not drawn yet; a kind whose
            // moments are all drawn leaves the turn.
            cursor %= rotation.size();
            const auto kind = rotation[cursor];
            auto& ordinals = left.at(kind);
            const auto pick = draw() % ordinals.size();
            const int ordinal = ordinals[pick];
            ordinals.erase(ordinals.begin() + static_cast<long>(pick));
            if (ordinals.empty())
                rotation.erase(rotation.begin() + static_cast<long>(cursor));
            else
                ++cursor;
            const auto moment = kind + "#" + std::to_string(ordinal);

            const auto checked = operated;
            operated = freshFolder();
            const auto end = launch(mode, checked.string(), operated.string(), kind, ordinal);
            expectWholeAfterRelaunch(mode, end, checked, verdicts);
            history += " " + moment;
            if (end.killed) {
                ++kills;
                killedKinds.insert(kind);
                history += "![" + killPointNote(end.output) + "]";
            } else {
                // The launch got through before its moment came: it must have ended well.
                history += "(through)";
                EXPECT_TRUE(exitedWell(end)) << history << "\n" << end.output;
            }
            if (HasFailure())
                return;
        }
        const auto last = launch(kCheckOnlyMode, operated.string(), "", "none", 0);
        EXPECT_TRUE(exitedWell(last)) << last.output;
        expectWholeAfterRelaunch(mode, last, operated, verdicts);
        std::printf("%s kills:%s\n", mode.c_str(), history.c_str());
        EXPECT_GE(kills, wanted) << history;
        EXPECT_GE(killedKinds.size(), std::min<std::size_t>(8, byKind.size())) << history;
        // Both ends are reached: some kills leave the folder warped, others as it was (or deleted).
        EXPECT_GT(verdicts["warped"], 0) << history;
        EXPECT_GT(verdicts[mode == kDeleteMode ? "deleted" : "as-before"], 0) << history;
    }
};

TEST_F(KilledZira, AWarpKilledAtItsStepsLeavesTheFolderWarpedOrAsBeforeOnceRelaunched)
{
    killAtDrawnMoments(kWarpMode, 22);
}

TEST_F(KilledZira, ARestoreInPlaceKilledAtItsStepsLeavesTheFolderWarpedOrRestoredOnceRelaunched)
{
    killAtDrawnMoments(kRestoreMode, 22);
}

// A deletion killed at any of its steps (its journal, the move of the marker folder aside, the
// tombstone, the queued remote clean-up, the removal of the moved folder, the journal's end) leaves the
// marker folder whole and still warped, or the deletion finished by the next launch: no folder, nothing
// beside it, not shown, its remote objects queued.
TEST_F(KilledZira, ADeletionKilledAtItsStepsLeavesTheFolderWarpedOrDeletedOnceRelaunched)
{
    killAtDrawnMoments(kDeleteMode, 12);
}

// Where two folders cannot be exchanged in one step, the warp's swap is two renames to names the
// start-up recovery knows: a kill between them, or at any other step of the swap, still leaves the
// folder warped or as before.
TEST_F(KilledZira, AWarpKilledInItsSwapWithoutAnAtomicExchangeLeavesTheFolderWarpedOrAsBefore)
{
    withoutAtomicExchange = true;
    killAtDrawnMoments(kWarpMode, 7,
                       {"move", "mirror-write-published", "marker-file-write-published", "stage"});
}

// The same for a restore in place: its swap takes renames to the names its journal gives, and a kill
// between any two of them leaves the folder warped or restored.
TEST_F(KilledZira, ARestoreKilledInItsSwapWithoutAnAtomicExchangeLeavesTheFolderWarpedOrRestored)
{
    withoutAtomicExchange = true;
    killAtDrawnMoments(kRestoreMode, 8,
                       {"move", "mutation-swapped", "mutation-verifying", "mutation-journal-written"});
}

} // namespace
} // namespace tess::test
