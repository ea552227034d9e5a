// A recovery from the words, started in the control window on a second computer, killed again and
// again: a child process runs the program's composition over the second installation's own data root
// (its own settings file, keyring and daemon; only the simulated network shared with the first
// computer), walks guided setup to the seed entry, types the first computer's words, clicks Recover
// account and is killed (SIGKILL) at a moment drawn from a seeded generator between the click and the
// commit of the recovered account. Another child then launches the same data root with the same
// composition, as the program starts after a crash, and looks: the computer is either recovered (the
// first computer's snapshot listed, the first computer's seed in the keyring, the recovered folder
// protected, no setup change left half done, guided setup no longer waiting, no failure on show) or
// exactly as before the click (its own seed, no snapshot, nothing archived, guided setup where it was),
// and the window says which: a recovered computer as one whose recovery was left alone, one as before as
// it was before the click.
//
// The moments are events the program passes anyway: the Recovery Lab's status lines, guided setup's
// changes, activity-log lines, the daemon's process and hand-over steps, any replacement of an engine
// journal. The child reports each and stops dead at the chosen one (the k-th of its kind), where
// the test kills it. A first launch without a kill point lists them all, and the kills are drawn from
// that list, alternately before and after the recovery is handed to the background. The daemon a
// killed launch started is left running, as a killed program leaves it.

#include "tests/app/SecondComputerWindow.h"
#include "tests/support/FileContents.h"
#include "tests/support/GeneratorBytes.h"
#include "tests/support/KillPoint.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/SelfChildProcess.h"

#include "core/TessellariumSeedPhraseWords.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::click;
using test::named;

constexpr const char* kLaunchRecover = "recover";
constexpr const char* kLaunchAgain = "relaunch";
constexpr const char* kVerdictRecovered = "recovered";
constexpr const char* kVerdictAsBefore = "as-before";

// Where guided setup is when Recover account is clicked: the words are entered in the panel that
// Continue opens from the step that prepared this computer.
constexpr auto kStepBeforeTheClick = TessellariumGuidedSetupStep::macAccess;
// What the step card says there once the computer is prepared, as the window words it on this system.
constexpr const char* kAsBeforeStepDetail =
    "Required computer setup is ready. Reading protected folders is recommended, not required.";

using test::environmentText;

// Every event the child passes, counted by kind and stopped at the chosen one; the launch's whole list
// for the parent's draw.
struct ReportedEvents {
    test::KillPoint point;
    std::vector<std::string> sequence;
    // Whether the engine holds the journal of an unfinished local install of recovered metadata: the
    // moments where it does are marked "*" in the list.
    std::function<bool()> installIsJournaled;
    // How many events had passed when the recovery was handed to the background; -1 before.
    int handoffAt = -1;

    // When the click came, for the moments' lines (how long the recovery took to reach each).
    std::chrono::steady_clock::time_point clickedAt = std::chrono::steady_clock::now();

    void reached(const std::string& kind)
    {
        {
            // The hand-over may report from a worker thread.
            std::lock_guard guard(point.lock);
            const auto found = point.seen.find(kind);
            sequence.push_back(kind + "#" +
                               std::to_string((found == point.seen.end() ? 0 : found->second) + 1) +
                               (installIsJournaled && installIsJournaled() ? "*" : ""));
            const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - clickedAt);
            std::fprintf(stdout, "MOMENT %s %.2fs %s\n", sequence.back().c_str(), elapsed.count(),
                         point.note.c_str());
            std::fflush(stdout);
        }
        point.reached(kind);
    }
};

// The child: one launch of the second computer. "recover": the walk to the seed entry and Recover
// account, then the recovery until it ends or the kill point. "relaunch": the program's launch over
// what the launch before left, then what the computer and the window say. It does nothing on its own.
TEST(KilledSeedRecoveryWindowChild, OneLaunch)
{
    const auto home = environmentText("TESS_WINDOW_KILL_HOME");
    if (home.empty())
        GTEST_SKIP() << "runs only as the child process of the killed window-recovery test";
    const auto mode = environmentText("TESS_WINDOW_KILL_MODE");
    const auto firstWords = environmentText("TESS_WINDOW_KILL_SEED");
    const auto ownWords = environmentText("TESS_WINDOW_KILL_OWN");
    test::PacedVirtualTime paced;
    ReportedEvents events;
    events.point.kind = environmentText("TESS_WINDOW_KILL_KIND");
    events.point.ordinal = std::atoi(environmentText("TESS_WINDOW_KILL_ORDINAL").c_str());

    test::SecondComputerWindow window(home, environmentText("TESS_WINDOW_KILL_NETWORK"),
                                      ownWords.empty() ? std::nullopt : std::optional<std::string>(ownWords),
                                      {true, mode == kLaunchAgain, {}});
    ASSERT_FALSE(HasFatalFailure());
    std::fprintf(stdout, "OWN-WORDS %s\nDATA-DIR %s\n", window.ownWords.c_str(),
                 window.second->configuration.dataDirectoryPath.c_str());
    std::fflush(stdout);
    auto& second = *window.second;
    auto& lab = *window.lab;
    auto& setup = window.setup();
    auto& coordinator = window.shell.seedRecovery;
    auto* view = window.present();
    ASSERT_TRUE(view);
    const auto stepDetail = [&] { return test::SecondComputerWindow::labelText(view, "Setup step detail"); };
    // The status island's title and sentence, as a screen reader reads them by their names.
    const auto islandStatus = [&] {
        const auto name = [&](const char* objectName) {
            auto* label = view->findChild<QLabel*>(objectName);
            return label ? label->accessibleName().toStdString() : std::string();
        };
        return name("statusTitle") + " | " + name("statusDetail");
    };

    if (mode == kLaunchRecover) {
        // Guided setup from its start: Recover, this computer prepared, the words typed.
        ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::start) << stepDetail();
        click(view, "Recover", "guidedSetupButton");
        ASSERT_FALSE(HasFatalFailure());
        click(view, "Prepare computer", "guidedSetupButton");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
            view->refresh();
            return named<QPushButton>(view, "Continue") != nullptr;
        }));
        click(view, "Continue", "guidedSetupButton");
        ASSERT_FALSE(HasFatalFailure());
        view->refresh();
        // The existing account's words are asked for in the panel, guided setup still at the step that
        // prepared this computer.
        ASSERT_TRUE(named<QLabel>(view, "Recover account"));
        ASSERT_EQ(setup.currentStep.get(), kStepBeforeTheClick);
        test::SecondComputerWindow::typeRecoveryWords(view, firstWords);
        ASSERT_FALSE(HasFatalFailure());
        auto* recover = named<QPushButton>(view, "Recover account");
        ASSERT_TRUE(recover && recover->isEnabled());

        // From the click on, every event the program passes is a moment the child may stop dead at.
        events.installIsJournaled =
            [engineDirectory = BackupEngineControllerTestAccess::engineDirectoryURL(*second.engine)] {
                return fs::exists(seedRecoveryLocalInstallJournalURL(engineDirectory));
            };
        setRecoveredMetadataHandOverObserverForTesting(
            [&](std::string_view) { events.reached("hand-over"); });
        setJournalReplacementFaultInjectorForTesting([&](JournalReplacementStep) {
            events.reached("journal");
            return false;
        });
        struct ObserversReset {
            ~ObserversReset()
            {
                setRecoveredMetadataHandOverObserverForTesting(nullptr);
                setJournalReplacementFaultInjectorForTesting(nullptr);
            }
        } observersReset;
        window.onLogLine = [&](const std::string& source, const std::string&, const std::string& message) {
            events.point.noted(source + ": " + message);
            events.reached("log");
        };
        second.onLogLine = [&](const std::string& message) {
            events.point.noted("renterd: " + message);
            events.reached("log");
        };
        std::vector<Subscription> watches;
        watches.push_back(lab.liveState.subscribe([&, last = lab.liveState.get().statusDescription](
                                                      const TessellariumRecoveryLabLiveState& state) mutable {
            if (state.statusDescription == last)
                return;
            last = state.statusDescription;
            events.point.noted("status: " + last);
            events.reached("lab-status");
        }));
        const auto setupChanged = [&](const char* what) {
            if (setup.isSeedRecoverySubmitted.get() && events.handoffAt < 0)
                events.handoffAt = static_cast<int>(events.sequence.size()) + 1;
            events.point.noted(std::string("setup: ") + what);
            events.reached("setup");
        };
        watches.push_back(setup.isSeedRecoverySubmitted.subscribe([&](bool) { setupChanged("submitted"); }));
        watches.push_back(setup.startChoice.subscribe([&](const auto&) { setupChanged("start choice"); }));
        watches.push_back(setup.currentStep.subscribe([&](const auto&) { setupChanged("step"); }));
        watches.push_back(second.service->liveState.subscribe(
            [&, status = second.service->liveState.get().recoveredMetadataRestoreStatus,
             running = second.service->liveState.get().isProcessRunning,
             answering =
                 second.service->liveState.get().isApiResponsive](const RenterdLiveState& state) mutable {
                if (state.recoveredMetadataRestoreStatus != status) {
                    status = state.recoveredMetadataRestoreStatus;
                    events.point.noted("daemon: " + status);
                    events.reached("daemon-status");
                }
                if (state.isProcessRunning != running || state.isApiResponsive != answering) {
                    running = state.isProcessRunning;
                    answering = state.isApiResponsive;
                    events.point.noted(std::string("daemon ") + (running ? "running" : "stopped") +
                                       (answering ? ", answering" : ""));
                    events.reached("daemon-process");
                }
            }));
        std::fprintf(stdout, "BEFORE-STATUS %s\n", islandStatus().c_str());
        std::fflush(stdout);
        events.clickedAt = std::chrono::steady_clock::now();
        click(view, "Recover account");
        ASSERT_FALSE(HasFatalFailure());
        bool started = false;
        const bool ended = test::driveEventLoopUntilWithin(
            [&] {
                started = started || coordinator.isRunning();
                return started && !coordinator.isRunning() && !lab.liveState.get().isRunning;
            },
            300s);
        watches.clear();
        window.onLogLine = nullptr;
        second.onLogLine = nullptr;
        ASSERT_TRUE(ended) << lab.liveState.get().statusDescription;
        std::string list;
        for (const auto& event : events.sequence)
            list += " " + event;
        std::fprintf(
            stdout, "LAUNCH-ENDED %s after %.2fs\nEVENTS%s\nHANDOFF-AT %d\n",
            lab.liveState.get().statusDescription.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - events.clickedAt).count(),
            list.c_str(), events.handoffAt);
        std::fflush(stdout);
        return;
    }

    // The launch after: the program starts as it does at login or after a crash, resuming a recovery
    // that was handed to the background, and is left until nothing of the recovery runs any more.
    ASSERT_EQ(mode, kLaunchAgain);
    const auto launchedAt = tess::now();
    window.controller->didFinishLaunching();
    const bool settled = test::driveEventLoopUntilWithin(
        [&] {
            return tess::now() > launchedAt + 6s && !coordinator.isRunning() &&
                   !lab.liveState.get().isRunning;
        },
        300s);
    ASSERT_TRUE(settled) << lab.liveState.get().statusDescription;
    test::drainEventLoop();
    view->refresh();

    const auto seed = readCachedActiveWalletSeed().value_or("");
    std::set<std::string> listed;
    for (const auto& summary : second.engine->backupBrowserSnapshotSummaries().get())
        listed.insert(summary.manifestKey);
    const auto archives = lab.listArchiveManifests();
    const bool archiveJournal = fs::exists(fs::path(home) / "Tessellarium" /
                                           TessellariumRecoveryLabController::kSetupRollbackJournalFileName);
    const bool recovered = seed == normalizedSeedPhrase(firstWords);
    std::string lines;
    for (const auto& line : window.shell.log)
        lines += "\n  " + line.source + "/" + line.kind + ": " + line.message;
    SCOPED_TRACE("after the relaunch; the program's log:" + lines);
    const auto message = [&] {
        const auto shown = test::SecondComputerWindow::labelText(view, "Recovery message");
        return shown.empty() ? test::SecondComputerWindow::labelText(view, "Setup and recovery detail")
                             : shown;
    }();
    // The protected items the window lists, by their rows' remove buttons.
    std::string rows;
    for (auto* button : view->findChildren<QPushButton*>())
        if (button->isVisible() && button->accessibleName().startsWith("Remove "))
            rows += (rows.empty() ? "" : ", ") + button->accessibleName().mid(7).toStdString();
    std::fprintf(stdout,
                 "VERDICT %s\nWINDOW-STEP %s\nWINDOW-MESSAGE %s\nWINDOW-STATUS %s\nWINDOW-PROTECTED %s\n",
                 recovered ? kVerdictRecovered : kVerdictAsBefore, stepDetail().c_str(), message.c_str(),
                 islandStatus().c_str(), rows.c_str());
    std::fprintf(stdout, "ENGINE-ERROR %s\n",
                 second.engine->liveState().get().lastErrorDescription.value_or("").c_str());
    for (const auto& line : window.shell.log)
        std::fprintf(stdout, "LOG %s/%s: %s\n", line.source.c_str(), line.kind.c_str(), line.message.c_str());
    for (const auto& line : second.log)
        std::fprintf(stdout, "LOG renterd: %s\n", line.c_str());
    std::fflush(stdout);
    EXPECT_FALSE(archiveJournal) << "a setup change left half done";
    EXPECT_FALSE(setup.isSeedRecoverySubmitted.get()) << "a recovery still waiting to go on";
    EXPECT_FALSE(setup.isComplete.get());
    if (recovered) {
        // Recovered: the first computer's snapshot and seed, its folder protected, no more than the one
        // saved setup a recovery makes of what it replaces (a first launch's empty setup makes none),
        // and guided setup no longer recovering.
        EXPECT_EQ(listed.size(), 1u);
        EXPECT_EQ(test::runSync(second.engine->loadLocalManifestIndex()).size(), 1u);
        EXPECT_LE(archives.size(), 1u);
        EXPECT_FALSE(second.engine->sourceFolders().get().empty()) << "the recovered setup's folder";
        EXPECT_EQ(setup.startChoice.get(), TessellariumGuidedSetupStore::StartChoice::reuseCurrent);
        // A recovery finished by the relaunch leaves no failure of its stopped run on show.
        EXPECT_EQ(second.engine->liveState().get().lastErrorDescription, std::nullopt);
    } else {
        // Exactly as before the click: its own words, nothing of the first computer, nothing archived,
        // guided setup at the step where the words are entered.
        EXPECT_EQ(seed, normalizedSeedPhrase(window.ownWords));
        EXPECT_TRUE(listed.empty());
        EXPECT_TRUE(test::runSync(second.engine->loadLocalManifestIndex()).empty());
        EXPECT_TRUE(archives.empty()) << archives.size() << " saved setup(s)";
        EXPECT_EQ(setup.currentStep.get(), kStepBeforeTheClick);
        EXPECT_EQ(setup.startChoice.get(), TessellariumGuidedSetupStore::StartChoice::recoverExisting);
    }
}

struct KilledSeedRecoveryWindow : test::SeedRecoveryFixture {
    std::vector<std::string> dataDirectories;

    struct LaunchEnd {
        bool killed = false;
        int status = 0;
        std::string output;
        double seconds = 0;
        std::string line(const std::string& label) const { return test::launchLineAfter(output, label); }
    };

    LaunchEnd launch(const char* mode, const fs::path& home, const std::string& ownWords,
                     const std::string& kind, int ordinal)
    {
        test::SelfChildProcess child(
            {"KilledSeedRecoveryWindowChild.OneLaunch",
             {"TESS_WINDOW_KILL_HOME=" + home.string(),
              "TESS_WINDOW_KILL_NETWORK=" + daemon->settings().networkDirectory.string(),
              "TESS_WINDOW_KILL_SEED=" + daemon->settings().seed, "TESS_WINDOW_KILL_OWN=" + ownWords,
              std::string("TESS_WINDOW_KILL_MODE=") + mode, "TESS_WINDOW_KILL_KIND=" + kind,
              "TESS_WINDOW_KILL_ORDINAL=" + std::to_string(ordinal)},
             true});
        LaunchEnd end;
        const auto began = std::chrono::steady_clock::now();
        if (child.spawnError() != 0) {
            ADD_FAILURE() << "the child did not start: " << child.spawnError();
            return end;
        }
        end.killed = child.readUntil(test::kKillPointMarker);
        if (end.killed)
            child.kill();
        end.status = child.wait();
        end.output = child.output();
        // How long the launch took, for the summary (never a condition of the test).
        end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (const auto directory = end.line("DATA-DIR");
            !directory.empty() && std::ranges::find(dataDirectories, directory) == dataDirectories.end())
            dataDirectories.push_back(directory);
        return end;
    }

    static bool exitedWell(const LaunchEnd& end)
    {
        return WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
    }

    void TearDown() override
    {
        for (const auto& directory : dataDirectories) {
            RenterdLaunchConfiguration configuration;
            configuration.dataDirectoryPath = directory;
            signalMatchingDaemonsNow(configuration, true);
            (void)test::runSync(tess::waitForMatchingDaemonsToExit(configuration, std::chrono::seconds(30)));
        }
        test::SeedRecoveryFixture::TearDown();
    }
};

TEST_F(KilledSeedRecoveryWindow,
       EveryKillFromTheClickToTheCommitLeavesTheComputerRecoveredOrAsBeforeAndTheWindowSaysWhich)
{
    test::PacedVirtualTime paced;
    // The first computer: one small backup, its recovery anchor mined and confirmed.
    std::mt19937 bytes(3);
    for (const auto& [name, size] : {std::pair{"letter.txt", 40'000}, std::pair{"photo.bin", 300'000}}) {
        std::string contents(size, '\0');
        test::fillWithGeneratorDraws(std::span<char>(contents), bytes);
        test::writeFileBytes(source / name, contents);
    }
    const auto published = test::backUpChanges(*engine, paced);
    ASSERT_EQ(published.resultType, BackupEngineScanPassResultType::published);
    mineBlocks(1);
    ASSERT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");

    int roots = 0;
    const auto freshRoot = [&] { return root.path() / ("second-" + std::to_string(++roots)); };
    const auto relaunch = [&](const fs::path& home, const std::string& ownWords, const std::string& after) {
        const auto end = launch(kLaunchAgain, home, ownWords, "none", 0);
        EXPECT_TRUE(exitedWell(end)) << after << "\n" << end.output;
        return end;
    };

    // A launch left alone: the recovery goes through to its commit, and lists the moments it passed.
    const auto calibration = freshRoot();
    const auto whole = launch(kLaunchRecover, calibration, "", "none", 0);
    ASSERT_TRUE(exitedWell(whole)) << whole.output;
    ASSERT_EQ(whole.line("LAUNCH-ENDED").rfind("Seed recovery restored generation ", 0), 0u) << whole.output;
    std::vector<std::string> moments;
    {
        std::istringstream list(whole.line("EVENTS"));
        for (std::string moment; list >> moment;)
            moments.push_back(moment);
    }
    const int handoffAt = std::atoi(whole.line("HANDOFF-AT").c_str());
    ASSERT_GT(handoffAt, 0) << whole.output;
    ASSERT_LT(handoffAt, static_cast<int>(moments.size())) << whole.output;
    const auto again = relaunch(calibration, whole.line("OWN-WORDS"), "a recovery that was not killed");
    EXPECT_EQ(again.line("VERDICT"), kVerdictRecovered) << again.output;
    // The recovered setup's folder is listed as protected.
    EXPECT_EQ(again.line("WINDOW-PROTECTED"), source.filename().string()) << again.output;
    const auto recoveredStep = again.line("WINDOW-STEP");
    const auto recoveredMessage = again.line("WINDOW-MESSAGE");
    std::cout << "calibration " << whole.seconds << "s + " << again.seconds << "s; moments (handed off at "
              << handoffAt << "): " << whole.line("EVENTS") << "\nrecovered window: " << recoveredStep
              << " | " << recoveredMessage << " | " << again.line("WINDOW-STATUS") << std::endl;

    std::uint32_t seed = 20261230;
    if (const char* fixed = std::getenv("TESS_KILL_SEED"))
        seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set TESS_KILL_SEED to draw other moments)");
    std::mt19937 draw(seed);
    std::set<std::string> killedKinds;
    std::map<std::string, int> verdicts;
    std::string history;
    int kills = 0;
    std::set<std::string> drawn;
    for (int round = 0; kills < 10 && round < 16; ++round) {
        // Kills alternate between the moments before the recovery is handed to the background and
        // those after it; moments not drawn yet go first, of kinds no kill has hit yet first. The first
        // kill after the handoff falls while the engine's install of the recovered metadata is
        // journaled, so that a relaunch finishes a stopped install.
        const bool beforeHandoff = kills % 2 == 0;
        const bool inTheInstall = kills == 1;
        std::vector<std::string> candidates, unseen, fresh;
        const int from = beforeHandoff ? 0 : handoffAt - 1;
        const int to = beforeHandoff ? handoffAt : static_cast<int>(moments.size());
        for (int at = from; at < to; ++at) {
            const auto& moment = moments[at];
            if (inTheInstall && !moment.ends_with("*"))
                continue;
            candidates.push_back(moment);
            if (drawn.contains(moment))
                continue;
            unseen.push_back(moment);
            if (!killedKinds.contains(moment.substr(0, moment.find('#'))))
                fresh.push_back(moment);
        }
        ASSERT_FALSE(candidates.empty()) << (inTheInstall ? "no moment of a journaled install" : "no moment");
        const auto& pool = !fresh.empty() ? fresh : !unseen.empty() ? unseen : candidates;
        auto moment = pool[draw() % pool.size()];
        drawn.insert(moment);
        if (moment.ends_with("*"))
            moment.pop_back();
        const auto kind = moment.substr(0, moment.find('#'));
        const int ordinal = std::atoi(moment.substr(moment.find('#') + 1).c_str());

        const auto home = freshRoot();
        const auto first = launch(kLaunchRecover, home, "", kind, ordinal);
        const auto ownWords = first.line("OWN-WORDS");
        ASSERT_FALSE(ownWords.empty()) << first.output;
        history += " " + moment;
        if (!first.killed) {
            // The launch got through before its moment came: it must have ended well.
            history += "(through)";
            ASSERT_TRUE(exitedWell(first)) << history << "\n" << first.output;
            continue;
        }
        ++kills;
        killedKinds.insert(kind);
        history +=
            "!" + std::string(beforeHandoff ? "<" : ">") + "[" + test::killPointNote(first.output) + "]";
        const auto after = relaunch(home, ownWords, "after the kill at " + moment + history);
        const auto verdict = after.line("VERDICT");
        ++verdicts[verdict];
        history += "=" + verdict + "{" + after.line("WINDOW-STATUS") + "}";
        char took[48];
        std::snprintf(took, sizeof took, "(%.1fs+%.1fs)", first.seconds, after.seconds);
        history += took;
        ASSERT_TRUE(verdict == kVerdictRecovered || verdict == kVerdictAsBefore) << history << "\n"
                                                                                 << after.output;
        // The window says which: a recovered computer as the recovery left alone says it, one as before
        // at the step where the words are entered.
        if (verdict == kVerdictRecovered) {
            EXPECT_EQ(after.line("WINDOW-STEP"), recoveredStep) << history;
            EXPECT_EQ(after.line("WINDOW-MESSAGE"), recoveredMessage) << history;
            EXPECT_EQ(after.line("WINDOW-STATUS"), again.line("WINDOW-STATUS")) << history << "\n"
                                                                                << after.output;
            EXPECT_EQ(after.line("WINDOW-PROTECTED"), again.line("WINDOW-PROTECTED")) << history;
        } else {
            EXPECT_EQ(after.line("WINDOW-STEP"), kAsBeforeStepDetail) << history;
            EXPECT_EQ(after.line("WINDOW-STATUS"), first.line("BEFORE-STATUS")) << history;
            EXPECT_EQ(after.line("WINDOW-PROTECTED"), "") << history;
        }
        if (HasFailure())
            return;
    }
    std::cout << "kills:" << history << "\nrecovered window: " << recoveredStep << " | " << recoveredMessage
              << std::endl;
    EXPECT_EQ(kills, 10) << history;
    EXPECT_GT(verdicts[kVerdictRecovered], 0) << history;
    EXPECT_GT(verdicts[kVerdictAsBefore], 0) << history;
    EXPECT_GE(killedKinds.size(), 5u) << history;
}

} // namespace
} // namespace tess
