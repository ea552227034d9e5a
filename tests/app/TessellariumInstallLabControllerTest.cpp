// The Install Lab over a computer of the test's own: what it finds, what preparing the installation
// changes, and what its guards refuse.
#include "app/setup/TessellariumInstallLabController.h"
#include "app/setup/TessellariumDesktopEntry.h"
#include "app/windows/TessellariumInstallLabPanel.h"
#include "platform/TimeSource.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/InstallLabComputer.h"
#include "core/BackupEngineError.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tess::test {
namespace {

// Fixture for the Install Lab tests. Declaration order matters: `computer` is built from
// `folder.path()`, and members are destroyed in reverse, so the controller goes first, then the
// log lines its callback writes to, then the computer, and the temporary directory last. A test
// adjusts `computer` first and then calls `start()`, because the controller exists only from that
// point.
struct InstallLab {
    TemporaryDirectory folder;
    InstallLabComputer computer{folder.path() / "computer"};
    std::vector<std::string> errors;
    std::unique_ptr<TessellariumInstallLabController> lab;

    // The controller already has a state to show when this returns, without a refresh: a test that
    // removes the program beforehand reads "App not installed" straight after `start()`. Anything
    // the first reading should see must therefore be arranged before the call.
    void start()
    {
        lab = std::make_unique<TessellariumInstallLabController>(computer.environment(
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                // Lines of other kinds are dropped here, so an empty `errors` proves only that no
                // error was logged. `InstallLabUninstall` passes a callback that keeps both.
                if (kind == "error")
                    errors.push_back(source + ": " + message);
            }));
    }
    // This hands out a reference to the live value. A test that compares before and after has to
    // copy it first, as `const auto before = lab.state()` does; a reference kept across a run
    // could not serve as the old value.
    const TessellariumInstallLabLiveState& state() const { return lab->liveState.get(); }
    // The extension rows are filled by a refresh, so tests refresh before they ask. "(none)" means
    // that no row has this name, which keeps a misspelt or absent row apart from a row whose
    // status is "Not registered".
    std::string extensionStatus(const std::string& name) const
    {
        for (const auto& extension : state().extensionStates)
            if (extension.name == name)
                return extension.statusDescription;
        return "(none)";
    }
};

TEST(TessellariumDesktopEntryTest, ReadsTheProgramTheDescribedActionsAndTheUsersSwitch)
{
    struct Case {
        const char* text;
        std::optional<TessellariumDesktopEntry> expected;
    };
    // The first case covers three rules at once. The quoted program loses its outer quotes and the
    // backslashes before the inner ones, the trailing `--quiet` is not part of the program, and
    // `restore` is dropped while `warp`, which has a group, stays. The last field is the user's
    // switch: `Hidden=true` and `X-GNOME-Autostart-enabled=false` both set it. Text without a
    // `[Desktop Entry]` group gives no entry at all, even though it has an `Exec` line.
    const Case cases[] = {
        {"[Desktop Entry]\nExec=\"/opt/My \\\"Apps\\\"/tessellarium\" --quiet\nActions=warp;restore;\n"
         "[Desktop Action warp]\nExec=x\n",
         TessellariumDesktopEntry{"/opt/My \"Apps\"/tessellarium", {"warp"}, false}},
        // An action listed without its own group is not offered.
        {"[Desktop Entry]\nExec=tessellarium %F\nActions=download;\n",
         TessellariumDesktopEntry{"tessellarium", {}, false}},
        {"[Desktop Entry]\nExec=/bin/t\nHidden=true\n", TessellariumDesktopEntry{"/bin/t", {}, true}},
        {"# comment\n[Desktop Entry]\nExec=/bin/t\nX-GNOME-Autostart-enabled=false\n",
         TessellariumDesktopEntry{"/bin/t", {}, true}},
        {"[Something Else]\nExec=/bin/t\n", std::nullopt},
    };
    // The checks do not stop the loop, so each case runs even after a failure, and the streamed
    // text tells which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(parseDesktopEntry(c.text), c.expected) << c.text;
}

TEST(TessellariumDesktopEntryTest, TheInstalledEntryStartsTheProgramItIsGivenWithTheActionsArguments)
{
    const std::string bundled = "[Desktop Entry]\nName=Tessellarium\nExec=tessellarium\nActions=warp;\n\n"
                                "[Desktop Action warp]\nExec=tessellarium --service warp %F\n";
    // The program is replaced in the main group and in the action's group alike, while what
    // follows it on the line, `--service warp %F`, is carried over. The path holds a literal
    // `$HOME`: it must be quoted and its dollar sign escaped, or a reader of the entry could take
    // it for a variable.
    const auto installed = desktopEntryLaunching(bundled, "/home/ana/$HOME/bin/tessellarium");
    EXPECT_EQ(installed, "[Desktop Entry]\nName=Tessellarium\nExec=\"/home/ana/\\$HOME/bin/tessellarium\"\n"
                         "Actions=warp;\n\n[Desktop Action warp]\n"
                         "Exec=\"/home/ana/\\$HOME/bin/tessellarium\" --service warp %F\n");
    // Reading the result back closes the circle: the parser must undo exactly the quoting that the
    // writer applied, so the path comes out with its plain `$` again. If only one side changed its
    // escaping, this would fail.
    const auto read = parseDesktopEntry(installed);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->program, "/home/ana/$HOME/bin/tessellarium");
    EXPECT_EQ(read->actions, std::set<std::string>{"warp"});
}

TEST(TessellariumInstallLabTest, AFreshComputerHasOnlyTheProgramInPlace)
{
    InstallLab lab;
    lab.start();
    EXPECT_TRUE(lab.state().appInstalled);
    EXPECT_TRUE(lab.state().runningFromCanonicalApp);
    EXPECT_FALSE(lab.state().launchAtLoginEnabled);
    EXPECT_EQ(lab.state().launchAtLoginStatus, "Not enabled");
    EXPECT_FALSE(localDataReady(lab.state()));
    // The one completed check is the program itself; the count reaches 4 after a successful
    // preparation.
    EXPECT_EQ(lab.state().completedAccessCheckCount(), 1);
    // The extension rows and the readiness report belong to this refresh, not to construction. The
    // list of reports compared below holds exactly one `false`, so `start()` added none.
    runSync(lab.lab->refreshLiveState());
    EXPECT_FALSE(fileManagerIntegrationReady(lab.state()));
    EXPECT_EQ(lab.extensionStatus("Zira Action"), "Not registered");
    EXPECT_EQ(lab.state().completedAccessCheckCount(), 1);
    EXPECT_EQ(lab.computer.readinessReports, std::vector<bool>{false});
    // Looking must not create anything: after construction and a full refresh the data folder is
    // still absent, so folders are made only by preparing.
    EXPECT_FALSE(std::filesystem::exists(lab.computer.support()));
}

TEST(TessellariumInstallLabTest, PreparingTheInstallationMakesAllFourRequiredItemsReady)
{
    InstallLab lab;
    lab.start();
    runSync(lab.lab->prepareInstallation());
    const auto entry = readDesktopEntry(lab.computer.installedEntry());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->program, lab.computer.program().string());
    // The actions are compared as a set, so their order in the installed entry is free, but an
    // extra or a lost action fails.
    EXPECT_EQ(entry->actions, (std::set<std::string>{"download", "restore", "warp"}));
    EXPECT_EQ(readDesktopEntry(lab.computer.autostartEntry())->program, lab.computer.program().string());
    EXPECT_TRUE(std::filesystem::is_directory(lab.computer.support() / "BackupEngine"));
    EXPECT_TRUE(std::filesystem::is_directory(lab.computer.support() / "Renterd"));
    EXPECT_TRUE(std::filesystem::is_directory(lab.computer.root / "group"));
    EXPECT_EQ(
        lab.state().statusDescription,
        "Install preparation completed. Review macOS permission panes if any item still needs approval.");
    // The desktop re-reads the launcher folder once the entry is in it; the transcript says what ran.
    EXPECT_EQ(lab.computer.launcherCacheRefreshes,
              std::vector<std::filesystem::path>{lab.computer.installedEntry().parent_path()});
    // The transcript is compared whole, which fixes the order of the steps: launch at login, the
    // desktop entry, the two file-manager integrations, and the cache refresh last, when the entry
    // is already in the folder. The single "Nautilus extension" line also shows that one
    // registration pass was enough.
    EXPECT_EQ(lab.state().lastCommandOutput,
              "Launch at login: registration requested\nDesktop entry: " +
                  lab.computer.installedEntry().string() +
                  "\nNautilus extension: " + lab.computer.nautilusExtension().string() +
                  "\nDolphin service menu: " + lab.computer.dolphinServiceMenu().string() +
                  "\n$ update-desktop-database " +
                  lab.computer.installedEntry().parent_path().string() + "\nexit 0");
    EXPECT_FALSE(lab.state().isRunning);

    // Preparation ends with its own status text. The refresh then replaces it with the outcome of
    // the checks, which is why the status differs from the one expected above.
    runSync(lab.lab->refreshLiveState());
    EXPECT_EQ(lab.state().completedAccessCheckCount(), 4);
    EXPECT_EQ(lab.state().statusDescription, "Mac access is ready.");
    // Only the latest report counts here, so reports made while preparing do not affect the check.
    EXPECT_EQ(lab.computer.readinessReports.back(), true);
    EXPECT_EQ(lab.state().fileProviderStatus, "Ready");
    EXPECT_TRUE(lab.state().fullDiskAccessGranted);
    EXPECT_TRUE(lab.errors.empty());
}

// The guarded uninstall over the test's computer, its archive, daemon stop and operation gate scripted.
struct InstallLabUninstall : InstallLab {
    // The scripted neighbours add their names here in the order they are called: "archive" or
    // "archive retaining", then "domain" and "stop". Comparing the whole list checks the order and
    // also that nothing ran twice.
    std::vector<std::string> steps;
    std::vector<std::string> actions;
    // Read through a callback at each query, so a test can switch it after the controller has been
    // built.
    bool gateBusy = false;
    // Runs inside the archive step, after the step is recorded. A test uses it to look at the live
    // state in the middle of a run, or throws from it to make the archive fail.
    std::function<void()> duringArchive;

    // Takes the place of `start()`, which would build a controller without the scripted
    // neighbours. The environment is completed before it is moved into the controller, and its
    // callbacks hold `this`, so the fixture has to outlive the controller and stay at its address.
    void startWithUninstallNeighbours()
    {
        auto environment = computer.environment(
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                (kind == "error" ? errors : actions).push_back(source + ": " + message);
            });
        environment.archiveLocalStateAndStop = [this](bool retain, std::stop_token) -> QCoro::Task<std::string> {
            steps.push_back(std::string("archive") + (retain ? " retaining" : ""));
            // An exception from the hook leaves through the coroutine's task, so the controller
            // meets it where it awaits the archive, just as it would a real failure.
            if (duringArchive)
                duringArchive();
            co_return (computer.root / "archives" / "2026-01-01-000000-abcd").string();
        };
        environment.removeOnDemandFilesDomain =
            [this](std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>) -> QCoro::Task<std::string> {
            steps.push_back("domain");
            // This text ends up in the transcript as "File Provider: Removed".
            co_return std::string("Removed");
        };
        environment.stopDaemon = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("stop");
            co_return;
        };
        environment.operationGateIsBusy = [this] { return gateBusy; };
        // The newest archive, as the Recovery Lab lists it.
        environment.latestArchivePath = [this]() -> std::optional<std::string> {
            // No archive is listed until the daemon stop has been recorded. A state read too early
            // in the run therefore shows none, and a run that fails while archiving must end with
            // no archive path.
            if (std::find(steps.begin(), steps.end(), "stop") == steps.end())
                return std::nullopt;
            return (computer.root / "archives" / "2026-01-01-000000-abcd").string();
        };
        lab = std::make_unique<TessellariumInstallLabController>(std::move(environment));
    }
    // Runs the uninstall to its end and returns the text of the `BackupEngineError` it throws, so
    // a test can compare refusals as plain strings.
    std::string failureOf(std::string confirmation,
                          std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization,
                          bool isInstallLabRequest)
    {
        return failureTextOf<BackupEngineError>([&] {
            runSync(lab->archiveAndDisableInstall(std::move(confirmation), false, authorization, isInstallLabRequest));
        });
    }
};

// Refusals come before anything changes: no archive, no log line, the live state as it was.
TEST(TessellariumInstallLabUninstallTest, RefusalsChangeNothing)
{
    InstallLabUninstall lab;
    lab.startWithUninstallNeighbours();
    // A copy, taken before the first refusal and compared after the last, so one comparison covers
    // all five attempts.
    const auto before = lab.state();
    const TessellariumFreshInstallationOwnerMutationAuthorization authority{std::string(64, 'a'), 3};
    const std::string marker = TessellariumInstallLabController::kUninstallConfirmation;
    // The authorization and the origin of the request have to fit each other. An Install Lab
    // request that carries an authorization and another request that carries none are both
    // refused, with this same text.
    const std::string authorityText = "Install Lab uninstall failed. Guarded Fresh Installation disablement requires "
                                      "its exact nonce and generation.";
    EXPECT_EQ(lab.failureOf("ARCHIVE", std::nullopt, true),
              "Install Lab uninstall failed. Missing uninstall confirmation marker.");
    EXPECT_EQ(lab.failureOf(marker, authority, true), authorityText);
    EXPECT_EQ(lab.failureOf(marker, std::nullopt, false), authorityText);
    lab.gateBusy = true;
    EXPECT_EQ(lab.failureOf(marker, std::nullopt, true),
              "Install Lab failed. Cannot change install state while another app operation is active.");
    // The gate is released before the Recovery Lab is marked as running, so the next refusal can
    // come only from the second condition, though both give the same message.
    lab.gateBusy = false;
    lab.computer.recoveryLabRunning = true;
    EXPECT_EQ(lab.failureOf(marker, std::nullopt, true),
              "Install Lab failed. Cannot change install state while another app operation is active.");
    EXPECT_TRUE(lab.steps.empty());
    EXPECT_TRUE(lab.errors.empty());
    EXPECT_TRUE(lab.actions.empty());
    EXPECT_EQ(lab.state(), before);
}

// The local state archived, the on-demand files domain asked to go, the daemon stopped, the desktop
// entry with its file-manager actions removed and the launcher folder re-read; the program and its
// launch at login stay.
TEST(TessellariumInstallLabUninstallTest, ArchivesThenTakesTheDesktopIntegrationAwayAndKeepsTheProgram)
{
    InstallLabUninstall lab;
    lab.startWithUninstallNeighbours();
    // Preparing first gives the uninstall something to remove. The assertion stops the test if
    // that did not work, because the later checks for missing files would then pass without
    // meaning anything.
    runSync(lab.lab->prepareInstallation());
    ASSERT_TRUE(std::filesystem::exists(lab.computer.installedEntry()));
    // Preparation has already refreshed the launcher folder once. Without clearing the list, the
    // check below could not tell that refresh from the one the uninstall makes.
    lab.computer.launcherCacheRefreshes.clear();
    bool runningDuringArchive = false;
    // Samples the flag while the archive step is under way; after the run it is false again, so
    // only a look from inside can show that it was ever set.
    lab.duringArchive = [&] { runningDuringArchive = lab.state().isRunning; };

    runSync(lab.lab->archiveAndDisableInstall(TessellariumInstallLabController::kUninstallConfirmation, false,
                                              std::nullopt, true));
    const std::string archive = (lab.computer.root / "archives" / "2026-01-01-000000-abcd").string();
    EXPECT_TRUE(runningDuringArchive);
    // The archive has to come first: as long as it has not succeeded, nothing has been taken away.
    // The plain "archive" also shows that the `false` passed above did not ask for retaining.
    EXPECT_EQ(lab.steps, (std::vector<std::string>{"archive", "domain", "stop"}));
    EXPECT_FALSE(std::filesystem::exists(lab.computer.installedEntry()));
    EXPECT_TRUE(std::filesystem::exists(lab.computer.program()));
    EXPECT_TRUE(std::filesystem::exists(lab.computer.autostartEntry()));
    const auto folder = lab.computer.installedEntry().parent_path();
    EXPECT_EQ(lab.computer.launcherCacheRefreshes, std::vector<std::filesystem::path>{folder});
    // The uninstall starts a transcript of its own. None of the lines that preparation wrote
    // remain, and the removals come before the cache refresh so that the desktop reads the folder
    // without the entry.
    EXPECT_EQ(lab.state().lastCommandOutput,
              "File Provider: Removed\nRemoved desktop entry: " + lab.computer.installedEntry().string() +
                  "\nRemoved file-manager integration: " + lab.computer.nautilusExtension().string() +
                  "\nRemoved file-manager integration: " + lab.computer.dolphinServiceMenu().string() +
                  "\n$ update-desktop-database " + folder.string() + "\nexit 0");
    EXPECT_FALSE(std::filesystem::exists(lab.computer.nautilusExtension()));
    EXPECT_FALSE(std::filesystem::exists(lab.computer.dolphinServiceMenu()));
    EXPECT_FALSE(lab.state().isRunning);
    EXPECT_EQ(lab.state().latestArchivePath, archive);
    EXPECT_EQ(lab.state().statusDescription,
              "Install disabled. Local seed/metadata archive is at " + archive + ". The app bundle was not deleted.");
    EXPECT_FALSE(lab.state().lastErrorDescription.has_value());
    EXPECT_EQ(lab.actions.back(), "Install Lab: Archived local state to " + archive +
                                      ", disabled macOS integrations, and left the app bundle undeleted.");
    EXPECT_TRUE(lab.errors.empty());
}

// A failed archive ends the run before anything else is touched.
TEST(TessellariumInstallLabUninstallTest, AFailedArchiveTouchesNothingElse)
{
    InstallLabUninstall lab;
    lab.startWithUninstallNeighbours();
    runSync(lab.lab->prepareInstallation());
    // The hook throws after "archive" was recorded, so the step shows in the list although it
    // failed, while "domain" and "stop" must be missing.
    lab.duringArchive = [] {
        throw BackupEngineError::stageFailed("Recovery Lab archive", "The archive folder is read-only.");
    };
    EXPECT_EQ(lab.failureOf(TessellariumInstallLabController::kUninstallConfirmation, std::nullopt, true),
              "Recovery Lab archive failed. The archive folder is read-only.");
    EXPECT_EQ(lab.steps, std::vector<std::string>{"archive"});
    EXPECT_TRUE(std::filesystem::exists(lab.computer.installedEntry()));
    EXPECT_EQ(lab.state().lastErrorDescription, "Recovery Lab archive failed. The archive folder is read-only.");
    EXPECT_EQ(lab.state().latestArchivePath, std::nullopt);
    EXPECT_EQ(lab.state().statusDescription, "Uninstall/archive failed.");
    EXPECT_FALSE(lab.state().isRunning);
    // A run that had begun and then failed leaves exactly one error line and an error in the
    // state, unlike the refusals, which leave neither.
    EXPECT_EQ(lab.errors, std::vector<std::string>{"Install Lab: Uninstall/archive failed: Recovery Lab archive "
                                                   "failed. The archive folder is read-only."});
}

// The diagnostics window's Install Lab offers the uninstall as "Archive + Disable Install", which runs it
// with the control's own confirmation.
TEST(TessellariumInstallLabUninstallTest, TheArchiveAndDisableButtonRunsTheUninstall)
{
    InstallLabUninstall lab;
    lab.startWithUninstallNeighbours();
    runSync(lab.lab->prepareInstallation());
    // The panel is built directly on the fixture's controller, without the window around it, so
    // the click reaches the same scripted neighbours as the direct calls do.
    TessellariumInstallLabPanel panel(
        *lab.lab, [] { return TessellariumLanguage(TessellariumLanguage::english); }, {}, [](const QUrl&) {});
    QPushButton* button = nullptr;
    for (auto* candidate : panel.findChildren<QPushButton*>())
        if (candidate->accessibleName() == "Archive + Disable Install")
            button = candidate;
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    // Waiting for `isRunning` to be false is not enough, because it is also false before the run
    // begins. The recorded steps show that the run has started.
    driveEventLoopUntil([&] { return !lab.state().isRunning && !lab.steps.empty(); });
    // Lets the events still queued after the run be handled before the button is checked, since it
    // must be usable again by then.
    drainEventLoop();
    EXPECT_EQ(lab.steps, (std::vector<std::string>{"archive", "domain", "stop"}));
    EXPECT_FALSE(std::filesystem::exists(lab.computer.installedEntry()));
    EXPECT_TRUE(button->isEnabled());
}

// The badges and menu are ready once preparation installed the file managers' integrations: the
// Nautilus extension and the Dolphin service menu, each naming the bundle's extension programs (quoted,
// so that a path with spaces or quotes stays one program). A changed or missing copy is not ready, and
// the extension counts among those that setup waits for.
TEST(TessellariumInstallLabTest, TheFileManagerBadgesAreReadyOnceTheirIntegrationsAreInstalled)
{
    InstallLab lab;
    lab.start();
    // The status before anything is installed, so that "Enabled" further down is known to come
    // from the preparation.
    runSync(lab.lab->refreshLiveState());
    EXPECT_EQ(lab.extensionStatus("Finder Sync"), "Not registered");
    EXPECT_FALSE(allExtensionsReady(lab.state()));

    runSync(lab.lab->prepareInstallation());
    runSync(lab.lab->refreshLiveState());
    EXPECT_EQ(lab.extensionStatus("Finder Sync"), "Enabled");
    EXPECT_TRUE(allExtensionsReady(lab.state()));
    EXPECT_EQ(pendingExtensionBundleIdentifiers(lab.state().extensionStates), std::vector<std::string>{});
    const auto programs = lab.computer.extensions();
    EXPECT_EQ(readWholeFile(lab.computer.nautilusExtension()),
              "FINDER_SYNC_PROGRAM = \"" + (programs / "tessellarium-finder-sync").string() + "\"\n");
    EXPECT_EQ(readWholeFile(lab.computer.dolphinServiceMenu()),
              "[Desktop Entry]\nType=Service\n\n[Desktop Action warp]\nExec=" +
                  quotedDesktopEntryProgram(programs / "tessellarium-finder-action") + " %F\n");
    // The word `struct` is needed because the function `stat` has the same name and would hide the
    // type.
    struct stat status {};
    ASSERT_EQ(::stat(lab.computer.dolphinServiceMenu().c_str(), &status), 0);
    // The mask keeps only the permission bits, as `st_mode` also carries the file type. The
    // expected mode gives the owner full access and everybody else reading and executing.
    EXPECT_EQ(status.st_mode & 0777, 0755u);

    // The file is still present and has the same form, but names another program. That it no
    // longer counts as enabled shows that the content is compared, not just the file's existence.
    writeFileAtomically(lab.computer.nautilusExtension(), "FINDER_SYNC_PROGRAM = \"/elsewhere\"\n");
    runSync(lab.lab->refreshLiveState());
    EXPECT_EQ(lab.extensionStatus("Finder Sync"), "Not registered");
    // The extension is still the changed one from the step above, so two things are wrong now. The
    // missing program in the bundle is what gets reported.
    std::filesystem::remove(lab.computer.extensions() / "tessellarium-finder-sync");
    runSync(lab.lab->refreshLiveState());
    EXPECT_EQ(lab.extensionStatus("Finder Sync"), "Missing from app bundle");
}

TEST(TessellariumInstallLabTest, TheOnDemandFileSystemNeedsBothItsHelperAndItsDevice)
{
    struct Case {
        bool helper;
        bool device;
        const char* status;
    };
    // Each case gets a new computer and controller, so nothing installed for one combination can
    // satisfy the next. The helper flag and the device are arranged before `start()`.
    for (const auto& c : {Case{false, true, "fusermount3 is not installed"},
                          Case{true, false, "/dev/fuse cannot be opened"}, Case{true, true, "Ready"}}) {
        InstallLab lab;
        lab.computer.helperOnPath = c.helper;
        if (!c.device)
            std::filesystem::remove(lab.computer.device());
        lab.start();
        runSync(lab.lab->prepareInstallation());
        // What the check still finds unregistered gets one more registration pass, and the run completes
        // for the person to review; a ready computer gets none.
        const auto passes = [&] {
            const auto& output = lab.state().lastCommandOutput;
            int count = 0;
            // Each registration pass writes one "Nautilus extension: " line, so counting these
            // lines counts the passes. The search resumes one character after the last hit;
            // starting at the hit itself would find it again for ever.
            for (auto at = output.find("Nautilus extension: "); at != std::string::npos;
                 at = output.find("Nautilus extension: ", at + 1))
                ++count;
            return count;
        };
        // The condition groups as `(helper && device) ? 1 : 2`. With the helper missing, the first
        // pass leaves the file system unready, a second pass follows, and the count is 2.
        EXPECT_EQ(passes(), c.helper && c.device ? 1 : 2) << c.status;
        EXPECT_EQ(lab.state().statusDescription,
                  "Install preparation completed. Review macOS permission panes if any item still needs "
                  "approval.")
            << c.status;
        runSync(lab.lab->refreshLiveState());
        EXPECT_EQ(lab.state().fileProviderStatus, c.status);
        EXPECT_EQ(fileManagerIntegrationReady(lab.state()), c.helper && c.device) << c.status;
        // Only the on-demand item is lost: 3 of 4 checks are complete, so the missing helper or
        // device does not pull the other items down.
        EXPECT_EQ(lab.state().completedAccessCheckCount(), c.helper && c.device ? 4 : 3) << c.status;
    }
}

TEST(TessellariumInstallLabTest, AnotherInstanceOnTheSessionBusLeavesTheServicesUnregistered)
{
    InstallLab lab;
    lab.computer.sessionBusIsOurs = false;
    lab.start();
    runSync(lab.lab->prepareInstallation());
    runSync(lab.lab->refreshLiveState());
    // The extensions are fine, so the missing fourth check can be traced to the services alone.
    EXPECT_TRUE(allExtensionsReady(lab.state()));
    EXPECT_FALSE(lab.state().servicesRegistered);
    EXPECT_EQ(lab.state().servicesStatus, "Needs refresh");
    EXPECT_EQ(lab.state().completedAccessCheckCount(), 3);
}

TEST(TessellariumInstallLabTest, AnAutostartEntryTheUserSwitchedOffIsLeftAsTheUserSetIt)
{
    InstallLab lab;
    std::filesystem::create_directories(lab.computer.autostartEntry().parent_path());
    // The entry names the right program and is only switched off. That makes the difference
    // between "Needs approval" here and "Not enabled" for an entry that starts another program.
    writeFileAtomically(lab.computer.autostartEntry(),
                        "[Desktop Entry]\nExec=" + lab.computer.program().string() + "\nHidden=true\n",
                        mode_t(0644));
    lab.start();
    EXPECT_EQ(lab.state().launchAtLoginStatus, "Needs approval");
    // The user's choice is respected without an error: the call returns a transcript line instead
    // of throwing, and the registration count stays at 0.
    EXPECT_EQ(lab.lab->registerLaunchAtLogin(), "Launch at login: awaiting approval in System Settings");
    EXPECT_EQ(lab.computer.launchRegistrations, 0);
    EXPECT_FALSE(lab.state().launchAtLoginEnabled);
}

TEST(TessellariumInstallLabTest, AnEntryForAnotherCopyOfTheProgramIsReplaced)
{
    InstallLab lab;
    std::filesystem::create_directories(lab.computer.autostartEntry().parent_path());
    // An entry for another path does not count as this program's registration, even though it is
    // switched on. Enabling then registers once and puts the running program in its place.
    writeFileAtomically(lab.computer.autostartEntry(), "[Desktop Entry]\nExec=/old/tessellarium\n",
                        mode_t(0644));
    lab.start();
    EXPECT_EQ(lab.state().launchAtLoginStatus, "Not enabled");
    lab.lab->enableLaunchAtLogin();
    EXPECT_EQ(lab.computer.launchRegistrations, 1);
    EXPECT_TRUE(lab.state().launchAtLoginEnabled);
}

TEST(TessellariumInstallLabTest, AFailedRegistrationIsThrownWithItsReason)
{
    InstallLab lab;
    lab.computer.launchRegistrationFails = true;
    lab.start();
    try {
        lab.lab->enableLaunchAtLogin();
        // `FAIL()` records the failure and returns from the test; by default it throws nothing, so
        // the handler below does not catch it.
        FAIL() << "registration should have failed";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Mac setup failed. Could not enable launch at login: The autostart folder is read-only.");
    }
    EXPECT_FALSE(lab.state().launchAtLoginEnabled);
}

TEST(TessellariumInstallLabTest, AProgramThatIsNotInstalledCountsNothingForItAndCannotBeRegistered)
{
    InstallLab lab;
    // Removed before `start()`, so the controller never sees the program in place.
    std::filesystem::remove(lab.computer.program());
    lab.start();
    EXPECT_FALSE(lab.state().appInstalled);
    EXPECT_EQ(lab.state().launchAtLoginStatus, "App not installed");
    EXPECT_THROW(runSync(lab.lab->prepareInstallation()), std::exception);
    EXPECT_EQ(lab.state().statusDescription, "Install preparation failed.");
    ASSERT_TRUE(lab.state().lastErrorDescription);
    // Only a fragment is compared, which leaves the rest of the sentence free to change. The error
    // is present in the state and was logged once, because this failure came after the run had
    // begun.
    EXPECT_NE(lab.state().lastErrorDescription->find("before registering"), std::string::npos);
    EXPECT_EQ(lab.errors.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(lab.computer.installedEntry()));
}

TEST(TessellariumInstallLabTest, DuringALocalResetChecksOnlyInspectAndChangesRefuseWithoutALogLine)
{
    InstallLab lab;
    lab.start();
    // Set on the controller itself after a normal start, so the state was first read without the
    // barrier.
    lab.lab->localResetOwnerMutationBarrierIsActive = true;
    runSync(lab.lab->refreshLiveState());
    // The refresh returns without filling the extension rows and without reporting readiness, so
    // nobody is told "not ready" merely because a reset is under way.
    EXPECT_TRUE(lab.state().extensionStates.empty());
    EXPECT_TRUE(lab.computer.readinessReports.empty());
    try {
        runSync(lab.lab->prepareInstallation());
        FAIL() << "preparation should refuse";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Mac integration failed. Mac integration is paused during local reset.");
    }
    EXPECT_THROW(lab.lab->enableLaunchAtLogin(), std::exception);
    EXPECT_FALSE(std::filesystem::exists(lab.computer.installedEntry()));
    EXPECT_FALSE(std::filesystem::exists(lab.computer.autostartEntry()));
    // A refusal must not leave the running flag set, or later refreshes would wait for a run that
    // does not exist.
    EXPECT_FALSE(lab.state().isRunning);
    EXPECT_TRUE(lab.errors.empty());
}

TEST(TessellariumInstallLabTest, TheOwnerFreezeRefusesEveryChange)
{
    InstallLab lab;
    lab.computer.freezeActive = true;
    // The freeze does not prevent the controller from being built; it takes effect when a change
    // is asked for.
    lab.start();
    EXPECT_THROW(runSync(lab.lab->prepareInstallation()), std::exception);
    EXPECT_THROW(lab.lab->enableLaunchAtLogin(), std::exception);
    EXPECT_EQ(lab.computer.launchRegistrations, 0);
    EXPECT_FALSE(std::filesystem::exists(lab.computer.installedEntry()));
}

// A running Recovery Lab holds the installation as it is, unless it runs the seed recovery that guided
// setup handed it.
TEST(TessellariumInstallLabTest, ARunningRecoveryRefusesPreparationUnlessGuidedSetupSubmittedIt)
{
    InstallLab lab;
    lab.computer.recoveryLabRunning = true;
    lab.start();
    const auto before = lab.state();
    try {
        runSync(lab.lab->prepareInstallation());
        FAIL() << "preparation should refuse";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "Install Lab failed. Account recovery is still running.");
    }
    EXPECT_EQ(lab.state(), before);
    EXPECT_TRUE(lab.errors.empty());
    // The recovery is still marked as running. Only this flag differs from the refused attempt, so
    // it alone is what lets the preparation through.
    lab.computer.seedRecoverySubmitted = true;
    runSync(lab.lab->prepareInstallation());
    EXPECT_TRUE(std::filesystem::exists(lab.computer.installedEntry()));
}

TEST(TessellariumInstallLabTest, AFolderThatCannotBeMadeLeavesLocalDataNotReady)
{
    InstallLab lab;
    lab.start();
    // A file where the data folder's parent should be: nothing can be made below it.
    std::filesystem::create_directories(lab.computer.root);
    writeFileAtomically(lab.computer.root / "data", "", mode_t(0644));
    // This call does not throw. The failure turns into a status text and one error line, in
    // contrast to `enableLaunchAtLogin()`, which throws its reason.
    lab.lab->prepareRequiredLocalDirectories();
    EXPECT_EQ(lab.state().statusDescription, "Local setup needs attention.");
    EXPECT_FALSE(localDataReady(lab.state()));
    // Asserted, not just expected, because the next check reads `errors[0]`, which would be out of
    // bounds for an empty list.
    ASSERT_EQ(lab.errors.size(), 1u);
    // `rfind(text, 0) == 0` holds only if the message starts with the text. The reason that
    // follows is not fixed here.
    EXPECT_EQ(lab.errors[0].rfind("Mac setup: Could not prepare required local directories: ", 0), 0u)
        << lab.errors[0];
}

TEST(TessellariumInstallLabTest, AProtectedFolderThatCannotBeListedIsNamed)
{
    InstallLab lab;
    // The first folder exists and can be listed, the second does not exist. The search must pass
    // over the first and name the second, and a single unreadable folder is enough to withhold
    // full access.
    lab.computer.protectedFolders = {lab.folder.path(), lab.folder.path() / "missing"};
    lab.start();
    EXPECT_FALSE(lab.state().fullDiskAccessGranted);
    EXPECT_EQ(lab.state().permissionStatus, "Recommended for all folders");
    EXPECT_EQ(lab.lab->firstUnreadableProtectedFolder(), lab.folder.path() / "missing");
}

TEST(TessellariumInstallLabTest, ARefreshWaitsForARunningCheckAndGivesUpAfterTwelveSeconds)
{
    // Installed before the lab, so the controller lives entirely under virtual time, and the
    // twelve seconds pass without the test really waiting for them.
    VirtualClock::Install clock;
    InstallLab lab;
    lab.start();
    auto state = lab.state();
    // The running flag is set by hand on a copy of the state and put back. No run stands behind
    // it, so nothing will ever clear it and the wait can only end by its limit.
    state.isRunning = true;
    lab.lab->liveState.set(state);
    const auto before = now();
    EXPECT_FALSE(runSync(lab.lab->waitForRunningCheckToFinish()));
    // The limit is met to the tick, which can be demanded only because `now()` reads the virtual
    // clock.
    EXPECT_EQ(now() - before, std::chrono::seconds(12));
    // The refresh waits in the same way and then gives up: it says so in the status and reports no
    // readiness, since it has checked nothing.
    runSync(lab.lab->refreshLiveState());
    EXPECT_EQ(lab.state().statusDescription, "Mac access is still being checked.");
    EXPECT_TRUE(lab.computer.readinessReports.empty());
}

} // namespace
} // namespace tess::test

// ---------------------------------------------------------------------------------------------------
// The Install Lab in the diagnostics window of the program's shell.

namespace tess::test {
namespace {

// Looks for the accessible name, not the caption on the button. The result is null when there is
// no such button, so callers assert it before clicking.
QPushButton* buttonNamed(QWidget* window, const QString& name)
{
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->accessibleName() == name)
            return button;
    return nullptr;
}

// One label may hold several lines, so its text is split and a whole line has to match; part of a
// line is not enough. Whether the label is visible is not considered.
bool showsLine(QWidget* window, const QString& line)
{
    for (const auto* label : window->findChildren<QLabel*>())
        if (label->text().split('\n').contains(line))
            return true;
    return false;
}

// The program's own environment: the user's folders, the bundle's launcher and the device.
TEST(TessellariumInstallLabProcessTest, TheProgramsEnvironmentReadsTheUsersFoldersAndTheBundlesLauncher)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    TemporaryDirectory folder;
    // The three variables point into the temporary directory before the environment is made, so
    // the test neither reads nor changes the folders of the person running it.
    ScopedEnvironmentVariable data("XDG_DATA_HOME", (folder.path() / "data").c_str());
    ScopedEnvironmentVariable config("XDG_CONFIG_HOME", (folder.path() / "config").c_str());
    ScopedEnvironmentVariable home("TESSELLARIUM_HOME", (folder.path() / "home").c_str());
    const auto environment = makeProcessInstallLabEnvironment();
    const auto installed = folder.path() / "data" / "applications" / "io.quorvatel.Tessellarium.desktop";
    EXPECT_EQ(environment.installedDesktopEntry(), installed);
    EXPECT_EQ(environment.autostartEntry(),
              folder.path() / "config" / "autostart" / "io.quorvatel.Tessellarium.desktop");
    EXPECT_EQ(environment.applicationSupport(), folder.path() / "home" / "Tessellarium");
    EXPECT_EQ(environment.onDemandFileSystemDevice(), "/dev/fuse");
    const auto bundled = readDesktopEntry(environment.bundledDesktopEntry());
    ASSERT_TRUE(bundled) << environment.bundledDesktopEntry();
    EXPECT_EQ(bundled->actions, (std::set<std::string>{"download", "restore", "warp"}));

    // Before a launcher is installed the running copy is the canonical one; then the one it starts.
    EXPECT_EQ(environment.canonicalExecutable(), environment.runningExecutable());
    std::filesystem::create_directories(installed.parent_path());
    writeFileAtomically(installed, "[Desktop Entry]\nExec=\"/opt/Tess Apps/tessellarium\" %F\n",
                        mode_t(0644));
    EXPECT_EQ(environment.canonicalExecutable(), "/opt/Tess Apps/tessellarium");

    // The desktop's launcher cache is refreshed by its own tool, the folder passed as one argument.
    const auto tools = folder.path() / "tools";
    std::filesystem::create_directories(tools);
    // The script prints only its first argument. The folder's name contains a space and a dollar
    // sign, so the path comes back complete only if no shell has split or expanded it on the way.
    writeFileAtomically(tools / "update-desktop-database", "#!/bin/sh\necho \"read $1\"\n", mode_t(0755));
    const auto launchers = folder.path() / "data" / "my $launchers";
    {
        // `PATH` holds nothing but the test's folder, so the script is found and not the system's
        // tool. The script still works, because it names `/bin/sh` in full and `echo` is built
        // into the shell. The block ends the override before the next one begins.
        ScopedEnvironmentVariable path("PATH", tools.c_str());
        EXPECT_EQ(environment.refreshLauncherCache(launchers),
                  "$ " + (tools / "update-desktop-database").string() + " " + launchers.string() +
                      "\nexit 0\nread " + launchers.string() + "\n");
    }
    ScopedEnvironmentVariable path("PATH", (folder.path() / "nothing").c_str());
    // A tool that cannot be found gives no transcript at all, which keeps this case apart from a
    // tool that ran and failed.
    EXPECT_EQ(environment.refreshLauncherCache(launchers), std::nullopt);
}

TEST(TessellariumInstallLabWindowTest, PrepareRegistersTheProgramFromTheDiagnosticsWindow)
{
    // The window's texts come from the bundle's tables.
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    // The clock is installed before the shell, so the services and the controller are created
    // under it and are gone before it is removed.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showDiagnosticsWindow();
    drainEventLoop();
    auto* window = controller.diagnosticsWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(showsLine(window, "Latest safe archive: No install/uninstall archive yet"));
    // The note under the controls says what the uninstall keeps as well as what preparing does.
    EXPECT_TRUE(showsLine(
        window, "Install can register the program, its launcher and file manager actions; on-demand "
                "files still need the system's fuse3 package, and read access to protected folders "
                "is the folders' own permission. Uninstall removes the launcher, the file manager "
                "actions and the on-demand files and archives the local seed and metadata; it never "
                "permanently deletes the wallet seed, the renterd database, backup metadata, Zira "
                "metadata, remote objects or the program."));
    auto* prepare = buttonNamed(window, "Prepare / Register program");
    ASSERT_TRUE(prepare);
    QTest::mouseClick(prepare, Qt::LeftButton);
    // Both conditions are needed. Before the click takes effect nothing is running, and the entry
    // appears while the run is still going on; only together do they mean that the run has
    // finished.
    driveEventLoopUntil([&] {
        return std::filesystem::exists(shell.installLabComputer->installedEntry()) &&
               !shell.installLab->liveState.get().isRunning;
    });
    drainEventLoop();
    // The controller's own text speaks of macOS permission panes, as the controller tests expect.
    // The window shows wording that suits this desktop, so the two strings differ on purpose.
    EXPECT_TRUE(showsLine(window,
                          "Status: Install preparation completed. Review the checklist if any item still "
                          "needs attention."));
    EXPECT_TRUE(std::filesystem::exists(shell.installLabComputer->autostartEntry()));
    EXPECT_TRUE(prepare->isEnabled());
    // The extension rows name this desktop's parts.
    EXPECT_TRUE(showsLine(window, QString::fromUtf8("\u25CF On-demand files \u2014 Enabled")));
    EXPECT_TRUE(showsLine(window, QString::fromUtf8("\u25CF File manager badges \u2014 Enabled")));
}

// Both long controls of the diagnostics window's Install Lab refuse during a freeze before their run
// begins, which the controller itself does not log: the card's line is the only trace of the press.
TEST(TessellariumInstallLabWindowTest, AChangeRefusedDuringAFreezeIsLoggedAndChangesNothing)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    struct Case {
        const char* button;
        std::string logged;
    };
    const std::string refusal = "Fresh Installation owner freeze failed.";
    for (const Case& c : {Case{"Prepare / Register program", "Prepare install failed: " + refusal},
                          Case{"Archive + Disable Install", "Archive and disable failed: " + refusal}}) {
        // Names the button in each failure message below, since both cases pass through the same
        // lines.
        SCOPED_TRACE(c.button);
        VirtualClock::Install clock(VirtualClock::Mode::manual);
        AppShellHarness shell;
        shell.makeServices();
        // Set before the window is opened and the button is pressed, so the freeze is already in
        // force when the request arrives.
        shell.installLabComputer->freezeActive = true;
        auto& controller = shell.makeController();
        controller.showDiagnosticsWindow();
        drainEventLoop();
        // Taken after the window has opened and settled, so a change made by opening it is not
        // mistaken for an effect of the click.
        const auto before = shell.installLab->liveState.get();
        auto* button = buttonNamed(controller.diagnosticsWindow(), c.button);
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        // The refusal comes before the run's first wait.
        drainEventLoop();
        // A single matching line anywhere in the shell's log is enough: the source, the kind and
        // the start of the message must all fit. Other lines and any text after the expected part
        // are ignored.
        bool logged = false;
        for (const auto& line : shell.log)
            logged = logged || (line.source == "Install Lab" && line.kind == "error" &&
                                line.message.rfind(c.logged, 0) == 0);
        EXPECT_TRUE(logged);
        EXPECT_FALSE(std::filesystem::exists(shell.installLabComputer->installedEntry()));
        EXPECT_FALSE(std::filesystem::exists(shell.installLabComputer->autostartEntry()));
        EXPECT_EQ(shell.installLab->liveState.get().latestArchivePath, before.latestArchivePath);
        EXPECT_EQ(shell.installLab->liveState.get().statusDescription, before.statusDescription);
    }
}

} // namespace
} // namespace tess::test
