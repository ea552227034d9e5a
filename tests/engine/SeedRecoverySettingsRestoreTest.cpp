// The owner's carried choices back into the settings: the nine values written, read back exactly, taken
// up by their owners and proven active; a carried level that is no retention preset writes nothing.
// The whole recovery with these settings is shown by the end-to-end seed recovery.

#include "core/BackupEngineError.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "engine/startup/TessellariumRecoveryCheckpointHelpers.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The path is read at each call, so SetUp can fill it in after the object has been created but
// before the controller is built with it.
struct ProgramFolderEnvironment : BackupEngineControllerEnvironment {
    fs::path program;
    std::optional<fs::path> programFolder() override { return program; }
    void setZiraWriteBoundaryOpen(bool) override {}
};

// Members are destroyed in reverse order. The retention store and the engine therefore go before
// the coordinator, gate and settings they were given, and the temporary folder goes last. Keep
// that order when adding members.
struct SeedRecoverySettingsRestore : ::testing::Test {
    test::TemporaryDirectory folder;
    // Time moves when a test advances it, which lets the readback test place journal entries
    // exactly one minute before or after a failure.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    std::shared_ptr<ProgramFolderEnvironment> environment = std::make_shared<ProgramFolderEnvironment>();
    test::MemorySettings settings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::unique_ptr<BackupEngineRetentionPolicyStore> retention;
    // The keys that read back as something other than what was written.
    std::set<std::string> unreadable;
    // The choices beyond the engine's and the retention level as their owners hold them.
    TessellariumRecoveryAppConfiguration activeChoices = carried();
    // Counts how often the owners were told to take up the settings. A count of 0 after a failed
    // restore shows that it stopped before that step.
    int reloads = 0;

    // The program folder must be set and exist before the controller is built, and the gate must
    // exist before the controller and the retention store, which both take it by reference. No
    // test creates the marker path given to the gate, so it starts out open.
    void SetUp() override
    {
        environment->program = folder.path() / "Tessellarium";
        fs::create_directories(environment->program);
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(folder.path() / "no-marker");
        engine = std::make_unique<BackupEngineController>(settings, environment, *freeze, coordinator, true);
        retention = std::make_unique<BackupEngineRetentionPolicyStore>(settings, *freeze,
                                                                       [](bool, const std::string&) {});
    }

    // Runs before the fixture's members are destroyed, so work still held by the coordinator is
    // cancelled while the engine, gate and settings exist.
    void TearDown() override { coordinator.cancelAll(); }

    // The four hooks follow the path of a restore: write the settings, read them back, reload the
    // owners, ask what is active. They capture the fixture and look at its members when called, so
    // a test can change unreadable or activeChoices between two restores. They must not outlive
    // the fixture.
    BackupEngineSeedRecoveryEnvironment recoveryEnvironment()
    {
        BackupEngineSeedRecoveryEnvironment e;
        e.writeAppConfigurationSettings = [this](const plist::Dictionary& values) {
            for (const auto& [key, value] : values)
                settings.setValue(value, key);
        };
        // A wrong value is returned instead of none, so the restore has to compare values and
        // cannot pass by checking that the key exists.
        e.readAppConfigurationSetting = [this](const std::string& key) -> std::optional<plist::Value> {
            if (unreadable.contains(key))
                return plist::Value("something else");
            return settings.object(key);
        };
        e.reloadOwnerChoices = [this] {
            ++reloads;
            retention->reload();
        };
        // The backup level comes from the retention store after its reload, which proves that the
        // written level was really taken up. The other choices come from activeChoices, so a test
        // can pretend that an owner did not follow.
        e.activeOwnerChoices = [this] {
            auto active = activeChoices;
            active.backupLevel = recoveryBackupLevel(retention->policy.get().normalized());
            return active;
        };
        return e;
    }

    // Each call builds a new recovery object. What a second restore sees of the first is therefore
    // just what the settings, the engine and the retention store hold.
    void restore(const TessellariumRecoveryAppConfiguration& configuration)
    {
        BackupEngineSeedRecovery recovery(seedRecoveryNeeds(*engine), nullptr, recoveryEnvironment());
        recovery.restoreRecoverySettings(configuration);
    }

    // Each call gives the source folder a new random id, so two results of this function are not
    // equal. Keep one result when a test compares against it later.
    static TessellariumRecoveryAppConfiguration carried()
    {
        TessellariumRecoveryAppConfiguration c;
        c.backupConfiguration.sourceFolders = {{UUID::random(), "/home/alice/Pictures"}};
        c.backupConfiguration.protectionSourceSelection.presets = {
            BackupEngineProtectionSourcePreset::chooseFolders};
        // The list is copied, not written out again, so both lists hold the folder with the same
        // random id.
        c.backupConfiguration.protectionSourceSelection.customSourceFolders =
            c.backupConfiguration.sourceFolders;
        // The level is derived from a real preset because the restore refuses a level that matches
        // none.
        c.backupLevel = recoveryBackupLevel(presetPolicy(BackupEngineRetentionPolicyPreset::year));
        c.protectionLevel = TessellariumRedundancyPreset::maximum;
        c.internetPolicyRawValue = "custom";
        // 12.5 has an exact binary form, so the tests can compare it for equality after its trip
        // through the settings.
        c.customUploadMegabitsPerSecond = 12.5;
        c.customDownloadMegabitsPerSecond = 40;
        return c;
    }
};

TEST_F(SeedRecoverySettingsRestore, TheNineChoicesAreWrittenAndActiveAndASecondRestoreChangesNothing)
{
    // Made once and used for both runs, so the second restore carries the very same folder id and
    // the comparison with the engine's folders holds.
    const auto configuration = carried();
    for (int run = 0; run < 2; ++run) {
        restore(configuration);
        // Still nine after the second run: the same keys are written again and none is added.
        EXPECT_EQ(settings.values.size(), 9u);
        EXPECT_EQ(settings.string("TessellariumRedundancyPreset.v1"), "maximum");
        EXPECT_EQ(settings.string("TessellariumInternetUsagePolicy"), "custom");
        EXPECT_EQ(settings.doubleValue("TessellariumCustomUploadMegabitsPerSecond"), 12.5);
        EXPECT_EQ(settings.stringArray("SavedSourceDirectoryPaths"),
                  std::vector<std::string>{"/home/alice/Pictures"});
        // This covers the whole way of the level: from the preset to the carried dictionary, into
        // the settings, and through the reload back to the same preset.
        EXPECT_EQ(retention->selectedPreset(), BackupEngineRetentionPolicyPreset::year);
        // The expected side is normalized because the engine holds its folders in normalized form.
        EXPECT_EQ(engine->sourceFolders().get(), configuration.backupConfiguration.normalized().sourceFolders);
    }
    EXPECT_EQ(reloads, 2);
}

// The three failures come in the order a restore can meet them: before the write, at the
// read-back, and after the owners have reloaded.
TEST_F(SeedRecoverySettingsRestore,
       FailuresNameTheirChoicesInTheSurfacesOrderAndALevelThatIsNoPresetWritesNothing)
{
    // A level that matches no retention preset is refused before anything is written.
    auto odd = carried();
    // One changed count is enough to stop the otherwise valid year level from matching a preset.
    odd.backupLevel["hourlyKeepCount"] = 999;
    EXPECT_ANY_THROW(restore(odd));
    EXPECT_TRUE(settings.values.empty());

    // The setting keys are reported under their choice names: the first key here appears as
    // commonDocuments and the second as uploadSpeedLimit. The message lists them in its own fixed
    // order, not in the order given here.
    unreadable = {"TessellariumICloudFreeBackupSourceEnabled", "TessellariumCustomUploadMegabitsPerSecond"};
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { restore(carried()); }),
        "Seed recovery settings restore failed. The recovered settings file did not read back exactly for: "
        "uploadSpeedLimit, commonDocuments. The recovery transaction remains retryable.");
    // After a failed read-back the owners are not reloaded, so they do not take up settings that
    // are known to differ.
    EXPECT_EQ(reloads, 0);

    // Now the read-back succeeds and the owners disagree: the policy is "paused" instead of
    // "custom" and the download limit is 8 instead of 40. The failure moves to the activation step
    // and names exactly these two.
    unreadable.clear();
    activeChoices.internetPolicyRawValue = "paused";
    activeChoices.customDownloadMegabitsPerSecond = 8;
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { restore(carried()); }),
        "Seed recovery settings restore failed. The recovered customer choices did not activate exactly for: "
        "internetPolicy, downloadSpeedLimit. The recovery transaction remains retryable.");
    // The settings written stay for the rerun.
    EXPECT_EQ(settings.values.size(), 9u);
}

// Each setting that did not take effect is named on its own, in one fixed order; a home path left
// absent on one side counts as the current user's home.
TEST(RecoverySettingsDifferences, EachSettingIsNamedOnItsOwnInTheFixedOrder)
{
    // Protection level, common documents, pause and home path stay at their defaults. Their cases
    // below rely on this, since each must change the value to something different.
    TessellariumRecoveryAppConfiguration bundled;
    bundled.backupConfiguration.sourceFolders = {{UUID::random(), "/home/alice/Pictures"}};
    bundled.backupConfiguration.protectionSourceSelection.presets = {BackupEngineProtectionSourcePreset::chooseFolders};
    bundled.backupConfiguration.protectionSourceSelection.customSourceFolders = bundled.backupConfiguration.sourceFolders;
    // One confirmation has to exist, because the protectedItemConfirmations case moves the time of
    // the first entry.
    bundled.backupConfiguration.confirmedProtectionAtBySourcePath = {
        {"/home/alice/Pictures", std::chrono::sys_seconds{std::chrono::seconds{1'750'000'000}}}};
    // Any dictionary will do here: the comparison looks at the contents and does not ask for a
    // real retention preset.
    bundled.backupLevel = {{"keepDaily", 7}};
    bundled.internetPolicyRawValue = "custom";
    bundled.customUploadMegabitsPerSecond = 12.5;
    bundled.customDownloadMegabitsPerSecond = 40;
    const std::string home = "/home/alice";

    using Change = std::function<void(TessellariumRecoveryAppConfiguration&)>;
    // The explicit reference return matters. With a plain auto the lambda would return a copy, and
    // the cases would change that copy instead of the configuration.
    const auto selection = [](TessellariumRecoveryAppConfiguration& c) -> auto& {
        return c.backupConfiguration.protectionSourceSelection;
    };
    // The order of this table is itself under test, since the expected list of all names is built
    // from it. A new setting must go in at the place where the comparison reports it. Each change
    // must touch one setting alone: adding "/srv" to the source folders, for example, leaves the
    // separate custom folder list as it was.
    const std::vector<std::pair<std::string, Change>> cases = {
        {"protectedItems", [](auto& c) { c.backupConfiguration.sourceFolders.push_back({UUID::random(), "/srv"}); }},
        {"automaticBackupPaused", [](auto& c) { c.backupConfiguration.isEnginePaused = true; }},
        {"protectedItemPresets",
         [&](auto& c) { selection(c).presets.insert(BackupEngineProtectionSourcePreset::allPersonalFiles); }},
        {"customProtectedItems", [&](auto& c) { selection(c).customSourceFolders.clear(); }},
        {"protectedItemExclusions",
         [&](auto& c) { selection(c).optionalExclusions.insert(BackupEngineOptionalSourceExclusion::timeMachineBackups); }},
        {"customExcludedItems", [&](auto& c) { selection(c).customExclusionPaths = {"/home/alice/tmp"}; }},
        {"customExcludedFileTypes", [&](auto& c) { selection(c).customExcludedFileExtensions = {"iso"}; }},
        {"protectedItemHome", [&](auto& c) { selection(c).presetHomePath = "/home/bob"; }},
        {"protectedItemConfirmations",
         [](auto& c) {
             // One second is enough to count as a difference.
             c.backupConfiguration.confirmedProtectionAtBySourcePath.begin()->second += std::chrono::seconds(1);
         }},
        {"backupLevel", [](auto& c) { c.backupLevel["keepDaily"] = 8; }},
        {"protectionLevel", [](auto& c) { c.protectionLevel = TessellariumRedundancyPreset::maximum; }},
        {"internetPolicy", [](auto& c) { c.internetPolicyRawValue = "paused"; }},
        {"uploadSpeedLimit", [](auto& c) { c.customUploadMegabitsPerSecond = 12.6; }},
        {"downloadSpeedLimit", [](auto& c) { c.customDownloadMegabitsPerSecond = 0; }},
        {"commonDocuments", [](auto& c) { c.commonDocumentsEnabled = true; }},
    };
    // Baseline: equal configurations give no name, so each name found below comes from its change.
    EXPECT_EQ(differingSettingNames(bundled, bundled, home), std::vector<std::string>{});
    // Collects the changes of all cases, while current starts anew from bundled in each pass.
    auto everything = bundled;
    std::vector<std::string> all;
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        auto current = bundled;
        change(current);
        EXPECT_EQ(differingSettingNames(bundled, current, home), std::vector<std::string>{name});
        change(everything);
        all.push_back(name);
    }
    // With all 15 changes applied together, each name must appear once and in table order, so one
    // difference neither hides nor moves another.
    EXPECT_EQ(differingSettingNames(bundled, everything, home), all);

    // An absent home path is the current user's home, on either side.
    auto atHome = bundled;
    selection(atHome).presetHomePath = home;
    EXPECT_EQ(differingSettingNames(bundled, atHome, home), std::vector<std::string>{});
    EXPECT_EQ(differingSettingNames(atHome, bundled, home), std::vector<std::string>{});
    // With /home/bob as the current home, the absent path stands for /home/bob and no longer
    // equals the explicit /home/alice, so the same pair now differs.
    EXPECT_EQ(differingSettingNames(atHome, bundled, "/home/bob"), std::vector<std::string>{"protectedItemHome"});
}

TEST_F(SeedRecoverySettingsRestore, UnderTheOwnerFreezeNothingIsWritten)
{
    // The gate closes after the engine and the retention store were built, so the restore has to
    // ask for its state at the time of the call.
    freeze->activate();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { restore(carried()); }),
              "Seed recovery settings restore failed. Settings cannot change while a Fresh Installation "
              "transaction "
              "or an uninspectable retained authority preserves owner state.");
    // The refusal must come before the first write, or a part of the nine settings would be left
    // behind.
    EXPECT_TRUE(settings.values.empty());
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// A saved setup's anchor journal over the engine's: checked and written through the journal's own
// replace, then read by the engine; a journal that does not decode leaves the engine's as it was.
TEST_F(SeedRecoverySettingsRestore, AnArchivedAnchorJournalReplacesTheEnginesOnlyWhenItDecodes)
{
    // The archive lies outside the program folder, so the import has to carry the journal across
    // from another place.
    const fs::path archived = folder.path() / "archive" / "BackupEngine" / "RecoveryAnchorJournal.json";
    fs::create_directories(archived.parent_path());
    // The confirmation names its entry by generation 7 and the digest of these bytes, so both
    // calls must work from the same payload.
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    (void)markRecoveryAnchorBroadcastPending(payload, 7, archived);
    (void)markRecoveryAnchorConfirmed(7, crypto::sha256Hex(payload), archived);

    engine->importRecoveryAnchorJournalFromArchive(archived);
    // The live state shows the imported status at once, without building the engine again.
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    const auto own =
        BackupEngineControllerTestAccess::engineDirectoryURL(*engine) / "RecoveryAnchorJournal.json";
    // The journals are compared after decoding, so the test does not demand equal bytes in the two
    // files.
    EXPECT_EQ(readRecoveryAnchorJournal(own), readRecoveryAnchorJournal(archived));
    // The engine's own journal named as the archive's is only read again.
    engine->importRecoveryAnchorJournalFromArchive(own.parent_path() / "." / own.filename());
    // The path passed in contains an extra "." and so differs as text from the engine's own, yet
    // it names the same file. The journal must come through this unharmed.
    EXPECT_EQ(readRecoveryAnchorJournal(own), readRecoveryAnchorJournal(archived));

    test::writeFileBytes(archived, "{not a journal");
    EXPECT_ANY_THROW(engine->importRecoveryAnchorJournalFromArchive(archived));
    // The one entry is that of the first import, so the failed import neither emptied nor replaced
    // the engine's journal.
    EXPECT_EQ(readRecoveryAnchorJournal(own).entries.size(), 1u);
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// A run that failed because its new checkpoint read back as another bundle is cleared once a newer
// generation is durable and anchored after it. The failure's recorded kind decides, never its wording.
TEST_F(SeedRecoverySettingsRestore, AReadbackMismatchRunIsClearedOnlyByItsKindAndANewerAnchoredGeneration)
{
    // The first case meets all conditions and is cleared; each of the others breaks exactly one of
    // them. The name is used to label a failing case.
    struct Case {
        const char* name;
        std::optional<std::string> failureKind;
        bool anchorBeforeFailure;
        std::string uploadStatus;
        bool cleared;
    };
    // The reason holds both sentences an earlier version matched; without the kind it decides nothing.
    const std::string reason =
        "Recovery bundle post-upload readback failed: The recovery locator does not match "
        "the authenticated recovery bundle.";
    // The status is matched with its letter case, so "durable" does not count as "Durable".
    const std::vector<Case> cases = {
        {"the kind, anchored after", kRecoveryBundleReadbackMismatchFailureKind, false, "Durable", true},
        {"an anchor entry from before the failure", kRecoveryBundleReadbackMismatchFailureKind, true,
         "Durable", false},
        {"durable in another case", kRecoveryBundleReadbackMismatchFailureKind, false, "durable", false},
        {"the sentences without the kind", std::nullopt, false, "Durable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old engine goes before its folder is deleted, and the new one is built further down
        // once both journals are on disk. Each case thus starts without traces of the one before.
        engine.reset();
        fs::remove_all(environment->program / "BackupEngine");
        const auto directory = environment->program / "BackupEngine";
        fs::create_directories(directory);
        // These bytes differ from the later payload {7, 7}, though both are journaled for
        // generation 8. In the second case the later anchor is written as well and the run must
        // still be kept, so an anchor from after the failure does not outweigh one from before it.
        const std::vector<std::uint8_t> payload = {9, 9, 9};
        const auto anchors = directory / "RecoveryAnchorJournal.json";
        if (c.anchorBeforeFailure)
            (void)markRecoveryAnchorBroadcastPending(payload, 8, anchors);
        (*clock).advance(std::chrono::minutes(1));
        // The failure is stamped one minute after the possible early anchor and one minute before
        // the late one. The order of the three is therefore never in doubt.
        BackupEngineRunJournalState failed;
        failed.phase = BackupEngineRunJournalPhase::failed;
        failed.runStartedAt = failed.updatedAt = tess::now();
        failed.reason = reason;
        failed.failureKind = c.failureKind;
        test::writeFileBytes(directory / "RunJournalState.json", encodeBackupEngineRunJournalState(failed));
        (*clock).advance(std::chrono::minutes(1));
        (void)markRecoveryAnchorBroadcastPending(std::vector<std::uint8_t>{7, 7}, 8, anchors);
        engine = std::make_unique<BackupEngineController>(settings, environment, *freeze, coordinator, true);
        // The current state is copied and just the two bundle fields are changed. Generation 8
        // must equal that of the journaled anchors, because the anchor has to belong to the
        // durable bundle.
        auto state = engine->liveState().get();
        state.latestRecoveryBundleGeneration = 8;
        state.latestRecoveryBundleUploadStatus = c.uploadStatus;
        BackupEngineControllerTestAccess::publishLiveState(*engine, state);

        BackupEngineControllerTestAccess::clearSupersededRecoveryReadbackFailure(*engine);
        // The missing file is the sign that the run was cleared.
        EXPECT_EQ(!fs::exists(directory / "RunJournalState.json"), c.cleared);
    }
}

TEST_F(SeedRecoverySettingsRestore, ARunJournalKeepsOnlyAKnownFailureKind)
{
    // A failed state with a known kind must come back equal in all its compared fields, which
    // makes it the valid counterpart to the altered one below.
    BackupEngineRunJournalState failed;
    failed.phase = BackupEngineRunJournalPhase::failed;
    failed.runStartedAt = failed.updatedAt = tess::now();
    failed.reason = "Recovery bundle post-upload readback failed.";
    failed.failureKind = kRecoveryBundleReadbackMismatchFailureKind;
    EXPECT_EQ(decodeBackupEngineRunJournalState(encodeBackupEngineRunJournalState(failed)), failed);
    // Everything else stays valid, so the unknown kind is what causes the failure. It is refused
    // outright instead of being dropped without notice.
    failed.failureKind = "somethingElse";
    EXPECT_ANY_THROW(decodeBackupEngineRunJournalState(encodeBackupEngineRunJournalState(failed)));
    // The readback mismatch is worded exactly as the stage failure it replaces.
    EXPECT_STREQ(BackupEngineError::stageFailedOfKind(BackupEngineError::Kind::recoveryBundleReadbackMismatch,
                                                      "Recovery bundle post-upload readback", "Cause.")
                     .what(),
                 "Recovery bundle post-upload readback failed. Cause.");
}

// A dry run that accepts pending anchors adds the local journal's payloads: those of the exact
// generation, or of the newest generation still journaled live; superseded and pruned entries never.
// Of one generation only the payload set the live-set choice keeps counts, read with the real chunk
// headers: a newer single payload wins over an older chunk group, and the dry run passes the same call.
TEST(LocalJournalAnchorPayloads, TakeTheLiveSetOfTheExactOrNewestGeneration)
{
    // All entries share this start time, so their age differs by secondsAfterStart and nothing
    // else.
    const auto start = tess::now();
    // Payload text and digest come from the same bytes, so entries are told apart by generation,
    // status and time and not by damaged content.
    const auto entry = [&](std::int64_t generation, const std::vector<std::uint8_t>& bytes,
                           const std::string& status, int secondsAfterStart = 0) {
        TessellariumRecoveryAnchorJournalEntry e;
        e.generation = generation;
        e.status = status;
        e.createdAt = e.updatedAt = start + std::chrono::seconds(secondsAfterStart);
        e.payloadBase64 = engine::encodeBase64(bytes);
        e.payloadSHA256 = crypto::sha256Hex(bytes);
        return e;
    };
    const auto bytesOf = [](const std::string& text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    const auto textOf = [](const std::vector<std::uint8_t>& bytes) {
        return std::string(bytes.begin(), bytes.end());
    };
    TessellariumRecoveryAnchorJournal journal;
    // Generation 5 is the highest number, but its sole entry is superseded, so the newest live
    // generation is 4. Of its three entries the pruned one drops out, which leaves "four-a" and
    // "four-b".
    journal.entries = {
        entry(3, bytesOf("three"), "confirmed"),
        entry(4, bytesOf("four-a"), "broadcasted"),
        entry(4, bytesOf("four-b"), "pendingBroadcastRetry"),
        entry(5, bytesOf("five"), "supersededByCompactAnchor"),
        entry(4, bytesOf("four-old"), "obsoleteBundlePruned"),
    };
    const auto texts = [&](const std::vector<std::vector<std::uint8_t>>& payloads) {
        std::vector<std::string> out;
        for (const auto& payload : payloads)
            out.push_back(textOf(payload));
        return out;
    };
    // An absent generation becomes the pair 0 and true, meaning the newest live one; 3 becomes 3
    // and false, meaning exactly that one. The 0 is then a mere filler.
    const auto payloadsOf = [](const std::optional<TessellariumRecoveryAnchorJournal>& from,
                               std::optional<std::int64_t> exactGeneration) {
        return journaledAnchorPayloads(from, exactGeneration.value_or(0), !exactGeneration,
                                       recoveryAnchorChunkView);
    };
    struct Case {
        std::optional<std::int64_t> generation;
        std::vector<std::string> expected;
    };
    // Asking for exactly 5 gives nothing, although older live entries exist: an exact request does
    // not fall back to another generation. Generation 9 was never journaled and gives an empty
    // result, not an error.
    for (const auto& c : std::vector<Case>{{std::nullopt, {"four-a", "four-b"}},
                                           {3, {"three"}},
                                           {5, {}},
                                           {9, {}}}) {
        SCOPED_TRACE(c.generation.value_or(0));
        EXPECT_EQ(texts(payloadsOf(journal, c.generation)), c.expected);
    }
    // A journal without entries and no journal at all are both ordinary cases that add no
    // payloads.
    EXPECT_TRUE(payloadsOf(TessellariumRecoveryAnchorJournal{}, std::nullopt).empty());
    EXPECT_TRUE(payloadsOf(std::nullopt, std::nullopt).empty());

    // Generation 6: two confirmed chunks of a three-chunk group that was never finished, then a single
    // payload 10 s later, still only broadcast.
    const std::vector<std::uint8_t> locator(300, 0x5a);
    // The limit leaves 100 bytes per chunk after the header, so the 300 locator bytes make three
    // chunks.
    const auto chunks = splitIntoAnchorPayloads(locator, 6, kRecoveryAnchorChunkHeaderBytes + 100);
    // This has to stop the test on failure, because the chunks are indexed below.
    ASSERT_EQ(chunks.size(), 3u);
    const auto single = prefixAnchorPayload(std::vector<std::uint8_t>(40, 0x33));
    journal.entries.push_back(entry(6, chunks[0], "confirmed"));
    journal.entries.push_back(entry(6, chunks[1], "confirmed"));
    journal.entries.push_back(entry(6, single, "broadcasted", 10));
    // Generation 6 is now the newest live one, so both ways of asking must agree. Three payloads
    // are journaled for it, but the two chunks lack their third and are older, so the single
    // payload alone is returned. Their confirmed status does not help them against a payload that
    // is merely broadcast.
    for (const auto generation : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{6}}) {
        SCOPED_TRACE(generation.value_or(0));
        EXPECT_EQ(payloadsOf(journal, generation), std::vector<std::vector<std::uint8_t>>{single});
    }
}

} // namespace
} // namespace tess
