/*
 * Drives a backup engine controller through the calls behind the source selection, the folder
 * editor and the pause switch, then reads back its published state, its settings and its saved
 * configuration. Fixtures derived from the shared runs fixture add a home folder or real source
 * folders inside the test's own directory. Where a state is hard to reach, such as a running scan,
 * the test access class publishes it directly. Much of what is checked is refusal: a call that is
 * turned down must leave the selection as it was and say why.
 */
#include "tests/engine/RunsTestSupport.h"

#include "engine/runs/BackupEngineProtectionSelection.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using E = BackupEngineOptionalSourceExclusion;
using P = BackupEngineProtectionSourcePreset;

// Tests that use home presets must start with launchWithHome, which sets home; a plain launch
// leaves that path empty.
struct ProtectionSelection : test::RunsFixture {
    fs::path home;
    // Points the presets at a folder under the test directory, so that allPersonalFiles resolves
    // to that folder and not to the home of whoever runs the tests. The selection is read, changed
    // in one field and published whole, which keeps its other values.
    BackupEngineController& launchWithHome()
    {
        home = folder.path() / "home" / "Users" / "ana";
        fs::create_directories(home);
        auto& engine = launch(false);
        auto selection = engine.protectionSourceSelection().get();
        selection.presetHomePath = home.string();
        BackupEngineControllerTestAccess::publishProtectionSourceSelection(engine, selection);
        return engine;
    }
    // Tells whether the default exclusions have been recorded as applied. It reads 3 after a
    // preset was selected and 0 after calls that were refused.
    std::int64_t exclusionDefaultsVersion()
    {
        return settings.integer(BackupEngineController::kSourceExclusionDefaultsVersionKey);
    }
};

TEST_F(ProtectionSelection, ANewlySelectedPresetBringsItsExclusionsOnce)
{
    auto& engine = launchWithHome();
    EXPECT_TRUE(engine.applyProtectionSourceSelection(P::myMacFiles, true));
    EXPECT_EQ(engine.protectionSourceSelection().get().optionalExclusions,
              (std::set<E>{E::tessellariumData, E::systemAndApplications, E::cachesLogsTemporaryTrash,
                           E::nestedMountedVolumes}));
    EXPECT_EQ(exclusionDefaultsVersion(), 3);

    // Switches one default off and removes the version marker, then selects a preset that is
    // already selected. Since the preset is not new, the exclusion must stay off; bringing it back
    // would undo a choice the person made.
    engine.setOptionalSourceExclusion(E::cachesLogsTemporaryTrash, false);
    settings.removeValue(BackupEngineController::kSourceExclusionDefaultsVersionKey);
    EXPECT_TRUE(engine.applyProtectionSourceSelection(P::myMacFiles, true));
    EXPECT_FALSE(
        engine.protectionSourceSelection().get().optionalExclusions.contains(E::cachesLogsTemporaryTrash));
    EXPECT_EQ(exclusionDefaultsVersion(), 3); // written even though nothing changed

    // Deselecting removes the source folders but keeps the exclusions.
    EXPECT_TRUE(engine.applyProtectionSourceSelection(P::myMacFiles, false));
    EXPECT_TRUE(engine.protectionSourceSelection().get().optionalExclusions.contains(E::tessellariumData));
    EXPECT_TRUE(engine.sourceFolders().get().empty());
    EXPECT_EQ(engine.liveState().get().activityDescription, "No source folders are protected yet.");
}

TEST_F(ProtectionSelection, TheSystemDataGroupSwitchesItsThreeMembers)
{
    auto& engine = launchWithHome();
    // Selecting this preset switches on tessellariumData, systemAndApplications and
    // nestedMountedVolumes. Turning the group off below removes these three and must leave
    // downloads, which is not a member.
    EXPECT_TRUE(engine.applyProtectionSourceSelection(P::chooseFolders, true));
    engine.setSourceExclusionPreset(BackupEngineSourceExclusionPreset::downloads, true);
    engine.setSourceExclusionPreset(BackupEngineSourceExclusionPreset::systemData, false);
    EXPECT_EQ(engine.protectionSourceSelection().get().optionalExclusions, std::set<E>{E::downloads});
    EXPECT_EQ(title(E::downloads), "Downloads");
    EXPECT_EQ(detailText(E::nestedMountedVolumes), "Child folders located on a different mounted disk.");
    EXPECT_EQ(ruleDescription(E::timeMachineBackups), "**/{Backups.backupdb,.timemachine}/**");
}

TEST_F(ProtectionSelection, SavingTheHomePresetStoresTheFolderAndSameFoldersKeepThePendingSnapshot)
{
    auto& engine = launchWithHome();
    EXPECT_TRUE(engine.applyProtectionSourceSelection(P::allPersonalFiles, true));
    ASSERT_EQ(engine.sourceFolders().get().size(), 1u);
    EXPECT_EQ(engine.sourceFolders().get()[0].path, home.string());
    EXPECT_EQ(engine.liveState().get().activityDescription, "Saved 1 protected source folder(s).");
    const auto saved = BackupEngineControllerTestAccess::loadSavedConfiguration(engine);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->sourceFolders, engine.sourceFolders().get());

    // Puts a pending snapshot and a remembered small change in place, as both are tied to the
    // current folder set. Updating to the same folders must keep them; the deselection further
    // down empties the set, which asks for the snapshot's discard and forgets the change.
    engine.pendingSnapshot().hold(BackupEnginePendingSnapshotState{});
    engine.runScheduling().restoreDroppedSmallChange(tess::now());
    engine.updateSourceFolders();
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingSnapshotDiscardRequestReason(engine));
    EXPECT_TRUE(engine.runScheduling().firstDroppedSmallChangeObservedAt());

    EXPECT_TRUE(engine.applyProtectionSourceSelection(P::allPersonalFiles, false));
    EXPECT_EQ(BackupEngineControllerTestAccess::pendingSnapshotDiscardRequestReason(engine),
              "Discarded the pending unpublished snapshot because the source-folder set changed.");
    EXPECT_FALSE(engine.runScheduling().firstDroppedSmallChangeObservedAt());
}

TEST_F(ProtectionSelection, CommonDocumentsThatCannotBeEnabledIsDroppedAndTheFreezeRefusesEverything)
{
    auto& engine = launchWithHome();
    EXPECT_FALSE(engine.applyProtectionSourceSelection(P::commonDocuments, true));
    EXPECT_FALSE(engine.protectionSourceSelection().get().presets.contains(P::commonDocuments));

    // Activated only now, so the launch and the first refusal above run without the freeze. The
    // copy taken next is compared as a whole, which catches a change to any field of the
    // selection.
    freeze->activate();
    const auto before = engine.protectionSourceSelection().get();
    EXPECT_FALSE(engine.applyProtectionSourceSelection(P::allPersonalFiles, true));
    // This call has no result to check, so its refusal shows in the unchanged selection and the
    // activity text. Adding extensions reports the same refusal by throwing.
    engine.setOptionalSourceExclusion(E::downloads, true);
    EXPECT_EQ(engine.protectionSourceSelection().get(), before);
    EXPECT_EQ(exclusionDefaultsVersion(), 0);
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Fresh Installation validation is preserving the saved owner configuration.");
    EXPECT_THROW(engine.addExcludedFileExtensions({"zip"}), BackupEngineError);
}

struct SourceFolderEditor : test::RunsFixture {
    // Creates the folder on disk and returns its full path, so the editor is handed a folder that
    // exists.
    fs::path make(const std::string& relative)
    {
        const auto path = folder.path() / relative;
        fs::create_directories(path);
        return path;
    }
};

// The first folder chosen in the editor selects Custom Folders as its card would: its exclusions come
// with it at once, and a relaunch shows the same ones, where they used to appear only after a restart
// and undo what the person had switched off meanwhile.
TEST_F(SourceFolderEditor, TheFirstChosenFolderBringsItsExclusionsAndARelaunchKeepsWhatThePersonSet)
{
    auto& engine = launch(false);
    engine.addSourceFoldersInEditor({make("Docs")});
    engine.saveSourceFoldersFromEditor();
    // Caches, logs and trash are not among the defaults for chosen folders, unlike those of
    // myMacFiles.
    const std::set<E> systemData{E::tessellariumData, E::systemAndApplications, E::nestedMountedVolumes};
    EXPECT_EQ(engine.protectionSourceSelection().get().optionalExclusions, systemData);
    EXPECT_EQ(settings.integer(BackupEngineController::kSourceExclusionDefaultsVersionKey), 3);

    // The person switches one off, and adds a second folder: nothing comes back.
    engine.setOptionalSourceExclusion(E::nestedMountedVolumes, false);
    engine.addSourceFoldersInEditor({make("Music")});
    engine.saveSourceFoldersFromEditor();
    const std::set<E> chosen{E::tessellariumData, E::systemAndApplications};
    EXPECT_EQ(engine.protectionSourceSelection().get().optionalExclusions, chosen);

    // A second launch on the same settings and files. Two folders and two exclusions show that
    // both were stored, and that starting up does not add the defaults again. The earlier engine
    // reference is not used after this.
    auto& relaunched = launch(false);
    EXPECT_EQ(relaunched.sourceFolders().get().size(), 2u);
    EXPECT_EQ(relaunched.protectionSourceSelection().get().optionalExclusions, chosen);
}

TEST_F(SourceFolderEditor, AddingAParentCollapsesTheNestedFolders)
{
    auto& engine = launch(false);
    // Neither of these folders contains the other, so both stay. Adding their parent p then
    // replaces them, leaving one folder that covers both.
    engine.addSourceFoldersInEditor({make("p/a"), make("p/b")});
    EXPECT_EQ(engine.sourceFolders().get().size(), 2u);
    engine.addSourceFoldersInEditor({make("p")});
    ASSERT_EQ(engine.sourceFolders().get().size(), 1u);
    EXPECT_EQ(engine.sourceFolders().get()[0].path, (folder.path() / "p").string());
    EXPECT_EQ(loggedCount("Added 1 source folder(s) to the backup engine editor. Collapsed 2 nested source "
                          "folder(s) now covered by a parent."),
              1);
    // The count is taken first and compared afterwards, because adding a folder that is already
    // listed must write no further log entry. The activity text is still updated.
    const int before = loggedCount("Added 0 source folder(s) to the backup engine editor.");
    engine.addSourceFoldersInEditor({make("p")});
    EXPECT_EQ(loggedCount("Added 0 source folder(s) to the backup engine editor."), before);
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Folders updated in the editor. Save to keep them across launches.");
    // Editor changes live in memory until saveSourceFoldersFromEditor is called, so a
    // configuration exists only after the save below.
    EXPECT_FALSE(BackupEngineControllerTestAccess::loadSavedConfiguration(engine)); // nothing saved yet

    engine.saveSourceFoldersFromEditor();
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Saved 1 folder(s). The scheduled backup engine is active.");
    EXPECT_TRUE(BackupEngineControllerTestAccess::loadSavedConfiguration(engine));

    // Removing the last folder also deselects the chooseFolders preset; otherwise the selection
    // would name a preset with nothing behind it. Saving the empty list is then refused with a
    // message and not an exception.
    engine.removeSourceFolderInEditor(engine.sourceFolders().get()[0].id);
    EXPECT_FALSE(engine.protectionSourceSelection().get().presets.contains(P::chooseFolders));
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "No saved folders right now. Add folders and save when you are ready.");
    engine.saveSourceFoldersFromEditor();
    EXPECT_EQ(engine.liveState().get().activityDescription, "Add at least one folder before saving.");
}

TEST_F(SourceFolderEditor, ExclusionsMustLieStrictlyInsideAProtectedFolder)
{
    auto& engine = launch(false);
    const auto root = make("docs");
    // Returns the error text, or an empty string when the exclusions were accepted, so that
    // accepted and refused calls can be compared in the same way.
    const auto refusal = [&](const std::vector<fs::path>& urls) -> std::string {
        try {
            engine.addCustomExclusions(urls);
        } catch (const BackupEngineError& error) {
            return error.what();
        }
        return "";
    };
    EXPECT_EQ(refusal({root / "a"}),
              "Add exclusion failed. Choose something to protect before adding a custom exclusion.");
    engine.addSourceFoldersInEditor({root});
    // One bad path refuses the whole list: root/keep would be fine alone, yet the check further
    // down finds no exclusion stored.
    EXPECT_EQ(refusal({root / "keep", root}),
              "Add exclusion failed. Remove a protected location instead of excluding its root.");
    // The path starts with the same characters as the protected docs folder but is its sibling, so
    // a plain text prefix test would wrongly accept it.
    EXPECT_EQ(refusal({folder.path() / "docsx"}),
              "Add exclusion failed. Choose an item inside one of the protected locations.");
    EXPECT_TRUE(engine.protectionSourceSelection().get().customExclusionPaths.empty());
    // Given as b, a and stored as a, b. Neither item was created on disk, so an exclusion may name
    // something that does not exist.
    EXPECT_EQ(refusal({root / "b", root / "a"}), "");
    EXPECT_EQ(engine.protectionSourceSelection().get().customExclusionPaths,
              (std::vector<std::string>{(root / "a").string(), (root / "b").string()}));
    engine.removeCustomExclusionPath((root / "a").string());
    EXPECT_EQ(engine.protectionSourceSelection().get().customExclusionPaths,
              std::vector<std::string>{(root / "b").string()});
}

TEST_F(SourceFolderEditor, ExtensionsAreNormalisedAndCappedAt128)
{
    auto& engine = launch();
    // Outer spaces, a leading "*." or "." and upper case are removed, so " *.ZIP " becomes "zip",
    // and the list is kept sorted. A dot or space inside, an empty text and an empty list are
    // refused below.
    engine.addExcludedFileExtensions({" *.ZIP ", ".Tmp", "iso"});
    EXPECT_EQ(engine.protectionSourceSelection().get().customExcludedFileExtensions,
              (std::vector<std::string>{"iso", "tmp", "zip"}));
    for (const auto bad : {"tar.gz", "a b", ""})
        EXPECT_THROW(engine.addExcludedFileExtensions({bad}), BackupEngineError) << bad;
    EXPECT_THROW(engine.addExcludedFileExtensions({}), BackupEngineError);

    // Three entries are stored already, so 125 more make exactly 128, which is still allowed. The
    // next one would be the 129th.
    std::vector<std::string> many;
    for (int i = 0; i < 125; ++i)
        many.push_back("e" + std::to_string(i));
    engine.addExcludedFileExtensions(many);
    EXPECT_EQ(engine.protectionSourceSelection().get().customExcludedFileExtensions.size(), 128u);
    try {
        engine.addExcludedFileExtensions({"onemore"});
        // Reached only if the call did not throw; without it a missing limit would let the test
        // pass.
        ADD_FAILURE();
    } catch (const BackupEngineError& error) {
        EXPECT_STREQ(error.what(), "Add extension exclusion failed. Keep the custom extension list to 128 entries or fewer.");
    }
    // Removal normalises its argument as adding does, so "*.ZIP" finds "zip". The result of 127
    // also shows that "onemore" was not stored.
    engine.removeExcludedFileExtension("*.ZIP");
    EXPECT_EQ(engine.protectionSourceSelection().get().customExcludedFileExtensions.size(), 127u);
}

struct PauseAndSafeStop : test::RunsFixture {};

TEST_F(PauseAndSafeStop, PausingDuringTheSourceScanRequestsOneStop)
{
    auto& engine = launch();
    auto token = std::make_shared<BackupEngineSourceScanCancellationToken>();
    // Registers the token with the scheduler first, since the pause reaches the scan through it.
    // No scan really runs; the two flags published below make the engine believe one does.
    engine.runScheduling().beginSourceScan(token);
    auto state = engine.liveState().get();
    state.isRunningBackup = true;
    state.isScanningSources = true;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    engine.toggleScheduledBackupPause();
    EXPECT_TRUE(engine.liveState().get().isEnginePaused);
    EXPECT_TRUE(token->cancellationRequested());
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Pausing and stopping the current source scan safely.");
    // The pause has already asked for the stop, so a second request reports false.
    EXPECT_FALSE(BackupEngineControllerTestAccess::requestSourceScanStop(engine));
    // Stops the test here if nothing was saved, because the next line reads through the result.
    // The pause must be on disk to outlast a restart.
    ASSERT_TRUE(BackupEngineControllerTestAccess::loadSavedConfiguration(engine));
    EXPECT_TRUE(BackupEngineControllerTestAccess::loadSavedConfiguration(engine)->isEnginePaused);
    EXPECT_FALSE(engine.liveState().get().nextScheduledBackupAt);

    // Resuming works while the published state still says a backup is running, and it must leave a
    // valid scheduler task behind, or no later backup would start.
    engine.toggleScheduledBackupPause();
    EXPECT_FALSE(engine.liveState().get().isEnginePaused);
    EXPECT_EQ(engine.liveState().get().activityDescription, "Resumed the scheduled backup engine.");
    EXPECT_TRUE(BackupEngineControllerTestAccess::schedulerTask(engine).isValid());
}

TEST_F(PauseAndSafeStop, PausingBetweenScanAndUploadLetsThePackageFinish)
{
    auto& engine = launch();
    auto state = engine.liveState().get();
    // Sets the running flag without the scanning flag, which stands for the time after the scan.
    // Pausing then stops no work in progress and affects future scans only, as the text says.
    state.isRunningBackup = true;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    engine.toggleScheduledBackupPause();
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Paused future scans. The current remote package will finish safely.");
}

TEST_F(PauseAndSafeStop, AConfigurationFaultOrNoSourceRefusesTheToggle)
{
    auto& engine = launch();
    // Pauses while the configuration is still good, so the refused toggle afterwards can be seen:
    // the engine has to stay paused.
    engine.toggleScheduledBackupPause();
    ASSERT_TRUE(engine.liveState().get().isEnginePaused);
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).record(
        BackupEnginePersistedStateSafetyFaultKind::configuration, "unreadable");
    engine.toggleScheduledBackupPause();
    EXPECT_TRUE(engine.liveState().get().isEnginePaused);
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Re-save the Backup source configuration before changing its schedule.");
    // The test does not clear the recorded fault, yet the answer is now about the missing source,
    // so an empty folder list is what the person hears of first.
    engine.publishSourceFolders({});
    engine.toggleScheduledBackupPause();
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Add a source before pausing or resuming scheduled backup work.");
}

} // namespace
} // namespace tess
