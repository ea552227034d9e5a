// Saved setups over real folders: the archive of a setup and its reset (the seed sealed, never in the
// clear), the customer resets that keep the seed, the list and deletion, and the restore with its
// decision of which daemon database to start from, its commit and its automatic rollback. The daemon,
// the seed store and the consensus check are scripted; the program's composition of them is shown by
// the app composition test.

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/TessellariumSettingsStore.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "platform/TimeSource.h"
#include "platform/base/Base64.h"
#include "recovery-lab/TessellariumRecoveryLabActions.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedFingerprint.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "tests/recovery-lab/RecoveryLabTestSupport.h"
#include "tests/support/CommaDecimalLocale.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RecoveryLabControllerTestAccess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sys/stat.h>
#include <variant>

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSeedA =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
constexpr const char* kSeedB = "zoo zone zero youth young yellow year yard wrong write wrist wrap";
constexpr const char* kSeedStoredByFreshDaemon =
    "cactus cage cake call calm camera camp canal cancel candy cannon canoe";

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SavedSetups : ::testing::Test {
    // Each archive is a minute younger than the one before, so that "newest" is well defined.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory home;
    test::MemorySettings settings;
    fs::path program;
    fs::path daemon;
    std::optional<std::string> seed = std::string(kSeedA);
    bool freshStartAllowed = false;
    bool freshDaemonStarts = true;
    bool freshDaemonStoresSeed = true;
    bool needsRecovery = false;
    bool frozen = false;
    std::int64_t manifestCount = 0;
    std::int64_t visibleWarpManifests = 0;
    // How often the storage cleanup planned against a replaced daemon state was dropped.
    int pruningResets = 0;
    std::set<std::string> retainedDatabases; // "current" / archive-relative markers checked by file text
    std::function<void()> duringProtection;
    std::function<void()> duringPreparation;
    // Runs as the daemon's live state is refreshed (a committed reset: before its clean-up).
    std::function<void()> duringRefresh;
    // Runs after each cursor check (a consensus that moves on between two checks).
    std::function<void()> afterCursorCheck;
    std::optional<std::string> lockRefused;
    bool preparationIsCancellable = false;
    // Called as a neighbour is asked for a step of a reset ("settings", "seed", "reload").
    std::function<void(const std::string& step)> onResetStep;
    // The clean start's neighbours: the entered seed installed again (its daemon makes its metadata
    // database unless told not to), the account enabled; `cleanStartStep` runs as each is asked
    // ("install", "enable") and may throw or change what the next step finds.
    bool installedDaemonMakesDatabase = true;
    // A setup put back from its archive brings its daemon up through its own start (waited for), which
    // fails with this text when given.
    bool startsRestoredDaemon = true;
    std::optional<std::string> restoredDaemonFailure;
    std::function<void(const std::string& step)> cleanStartStep;
    // Told each durable step of a setup change as the controller makes it.
    std::function<void(const std::string& step)> onDurableStep;
    // The operation gate refuses a run with this text (as it does when a freeze began a moment ago).
    std::optional<std::string> gateRefusal;
    // Zira is warping or restoring a folder.
    bool warpBusy = false;
    std::vector<std::string> steps;
    std::vector<std::string> logLines;
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 7);
    std::unique_ptr<TessellariumRecoveryLabController> lab;

    void SetUp() override
    {
        program = home.path() / "Tessellarium";
        daemon = program / "Renterd";
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [this] { return std::optional<fs::path>(program); };
        environment.readActiveWalletSeedPhrase = [this] { return seed; };
        environment.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                                    const std::string& message) {
            logLines.push_back(source + "/" + kind + ": " + message);
        };
        environment.noteDurableStep = [this](const char* step) {
            if (onDurableStep)
                onDurableStep(step);
        };
        lab = std::make_unique<TessellariumRecoveryLabController>(settings, std::move(environment));
        test::driveEventLoopUntil([this] { return lab->liveState.get().didFinishActiveSeedLookup; });
        lab->installArchiveServices(scripted());
    }

    void TearDown() override
    {
        lab.reset();
        test::drainEventLoop();
    }

    TessellariumRecoveryLabArchiveServices scripted()
    {
        TessellariumRecoveryLabArchiveServices s;
        s.daemonDataDirectory = [this] { return std::optional<fs::path>(daemon); };
        s.stopDaemon = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("stop");
            co_return;
        };
        s.startDaemonIfAllowed = [this] { steps.push_back("start"); };
        // The fresh setup's daemon: it stores the new setup's seed as it starts, unless told to decline.
        s.allowFreshConsensusTransitionStart = [this] {
            steps.push_back("allow fresh start");
            freshStartAllowed = true;
        };
        s.finishFreshConsensusTransition = [this] {
            steps.push_back("finish fresh start");
            freshStartAllowed = false;
        };
        s.startFreshDaemon = [this] {
            steps.push_back("start fresh");
            if (!freshDaemonStarts)
                return false;
            if (freshDaemonStoresSeed)
                seed = kSeedStoredByFreshDaemon;
            // Its metadata database, as a daemon makes it at its first start.
            fs::create_directories(daemon / "db");
            test::writeFileBytes(daemon / "db" / "db.sqlite", "");
            RenterdSQLiteConnection(daemon / "db" / "db.sqlite")
                .execute("CREATE TABLE marker(name TEXT); INSERT INTO marker VALUES('fresh');");
            return true;
        };
        s.daemonProcessStateDescription = [] { return std::string("process not running."); };
        s.freshStartMaySettle = [this] { return freshStartAllowed; };
        s.readActiveSeed = [this] { return seed; };
        s.storeActiveSeed = [this](const std::string& phrase) { seed = phrase; };
        s.deleteActiveSeed = [this] {
            if (onResetStep)
                onResetStep("seed");
            seed.reset();
        };
        s.needsSeedRecoveryAfterLocalReset = [this] { return needsRecovery; };
        s.setNeedsSeedRecoveryAfterLocalReset = [this](bool value) { needsRecovery = value; };
        s.accountIDOfSeed = [](const std::string& phrase) {
            return "account:" + normalizedSeedPhrase(phrase);
        };
        s.captureRestorableSettings = [this] {
            auto values = settings.values;
            values.erase("NotRestorable");
            return values;
        };
        s.replaceRestorableSettings = [this](const std::map<std::string, plist::Value>& values) {
            if (onResetStep && values.empty())
                onResetStep("settings");
            const auto kept = settings.object("NotRestorable");
            settings.values = values;
            if (kept)
                settings.values.emplace("NotRestorable", *kept);
        };
        s.reloadLocalState = [this] {
            if (onResetStep)
                onResetStep("reload");
            steps.push_back("reload");
            manifestCount = fs::exists(program / "BackupEngine" / "manifest") ? 1 : 0;
        };
        // The engine's reset after an archive reads what the emptied folder holds as a reload does, and
        // is told apart from one only where a test asks (theResetsOwnSteps).
        s.resetLocalBackupStateAfterArchive = s.reloadLocalState;
        s.resetDaemonServiceState = [this] { steps.push_back("reset daemon service"); };
        s.restoreArchivedDaemonState = [this] { steps.push_back("restore daemon state"); };
        s.resetWorthwhilePruning = [this] { ++pruningResets; };
        s.backupManifestCount = [this] { return manifestCount; };
        s.visibleWarpManifestCount = [this] { return visibleWarpManifests; };
        s.latestRecoveryAnchorStatus = [] { return std::string("Not created"); };
        s.freshInstallationFreezeIsActive = [this] { return frozen; };
        s.ensureNoOtherCoreOperationIsActive = [this](const std::string& action, bool) {
            steps.push_back("check " + action);
        };
        s.beginReflectedSeedRecovery = [this](std::string detail) {
            if (gateRefusal)
                throw BackupEngineError::stageFailed("Fresh Installation owner freeze", *gateRefusal);
            steps.push_back("gate " + detail);
        };
        s.finishReflectedSeedRecovery = [this] { steps.push_back("finish"); };
        s.warpIsWarpingOrRestoring = [this] { return warpBusy; };
        // A database is retained when its marker row says so.
        s.isDatabaseCursorRetained = [this](fs::path database, std::stop_token) -> QCoro::Task<bool> {
            RenterdSQLiteConnection connection(database);
            const auto rows = connection.query("SELECT name FROM marker;");
            const auto name = std::get<std::string>(rows.at(0).at(0));
            const bool retained = retainedDatabases.contains(name);
            if (afterCursorCheck)
                afterCursorCheck();
            co_return retained;
        };
        s.protectRestoredSetup = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("protect");
            if (duringProtection)
                duringProtection();
            co_return;
        };
        s.sealingKey = [this] { return key; };
        s.acquireWarpLock = [this](std::string name, std::chrono::seconds timeout,
                                   std::stop_token) -> QCoro::Task<std::shared_ptr<void>> {
            steps.push_back("lock " + name + " " + std::to_string(timeout.count()));
            if (lockRefused == name)
                throw BackupEngineError::stageFailed("Zira", "The lock stayed held.");
            co_return std::shared_ptr<void>(nullptr,
                                            [this, name](void*) { steps.push_back("unlock " + name); });
        };
        s.beginStateReplacement = [this] { steps.push_back("replace"); };
        s.endStateReplacement = [this](bool suppresses) {
            steps.push_back(suppresses ? "end replacement, starts suppressed" : "end replacement");
        };
        // The daemon service's preparation: on success the cursor is retained, the daemon stopped and
        // the replacement begun by the service itself; otherwise its refusal comes back unchanged.
        s.prepareSavedSetupHistory = [this](fs::path database, std::stop_token) -> QCoro::Task<void> {
            steps.push_back("prepare");
            if (duringPreparation)
                duringPreparation();
            RenterdSQLiteConnection connection(database);
            const auto rows = connection.query("SELECT name FROM marker;");
            if (!retainedDatabases.contains(std::get<std::string>(rows.at(0).at(0))))
                throw RenterdServiceError::databaseMaintenanceFailure(
                    "The current compact Ziz3 Oreve history does not retain saved-setup cursor 7:0000abcd. "
                    "The "
                    "active setup was not changed.");
            co_return;
        };
        s.requestSavedSetupPreparationCancellation = [this] { return preparationIsCancellable; };
        s.verifyRestoredDatabase = [this](fs::path database, std::stop_token) -> QCoro::Task<void> {
            steps.push_back("verify " +
                            database.parent_path().parent_path().parent_path().filename().string());
            co_return;
        };
        s.installEnteredSeed = [this](std::string phrase, std::stop_token) -> QCoro::Task<void> {
            steps.push_back("install seed");
            if (cleanStartStep)
                cleanStartStep("install");
            seed = phrase;
            if (installedDaemonMakesDatabase) {
                fs::create_directories(daemon / "db");
                test::writeFileBytes(daemon / "db" / "db.sqlite", "");
                RenterdSQLiteConnection(daemon / "db" / "db.sqlite")
                    .execute("CREATE TABLE marker(name TEXT); INSERT INTO marker VALUES('clean');");
            }
            co_return;
        };
        s.enableRecoveredAccount = [this](std::string completion, std::stop_token) -> QCoro::Task<void> {
            steps.push_back("enable account: " + completion);
            if (cleanStartStep)
                cleanStartStep("enable");
            co_return;
        };
        s.requestLiveStateRefresh = [this]() -> QCoro::Task<void> {
            steps.push_back("refresh");
            if (duringRefresh)
                duringRefresh();
            co_return;
        };
        s.applyInternetPolicy = [this]() -> QCoro::Task<void> {
            steps.push_back("apply policy");
            co_return;
        };
        s.applyRedundancyPreset = [this]() -> QCoro::Task<void> {
            steps.push_back("apply preset");
            co_return;
        };
        s.daemonDiagnosticSummary = [] { return std::string("renterd stopped; no process."); };
        s.removeAllSettings = [this] {
            steps.push_back("clear settings");
            for (const auto& key : TessellariumSettingsStore::authoritativeSettingsKeys())
                settings.values.erase(key);
        };
        s.importRecoveryAnchorJournal = [this](const fs::path& journal) {
            steps.push_back("import anchors " + journal.filename().string());
        };
        if (startsRestoredDaemon)
            s.startRestoredSetupDaemon = [this](std::stop_token) -> QCoro::Task<void> {
                steps.push_back("start restored");
                if (restoredDaemonFailure)
                    throw std::runtime_error(*restoredDaemonFailure);
                co_return;
            };
        return s;
    }

    // A run on the virtual clock, moved on only to each look of a wait in turn; its failure, if any.
    std::exception_ptr runOnVirtualClock(QCoro::Task<TessellariumRecoveryLabArchiveManifest> task)
    {
        std::variant<std::monostate, TessellariumRecoveryLabArchiveManifest, std::exception_ptr> outcome;
        bool done = false;
        auto runner =
            test::detail::capture<TessellariumRecoveryLabArchiveManifest>(std::move(task), outcome, done);
        test::drainEventLoop();
        while (!done && (*clock).wakeNext())
            test::drainEventLoop();
        EXPECT_TRUE(done);
        return std::holds_alternative<std::exception_ptr>(outcome) ? std::get<std::exception_ptr>(outcome)
                                                                   : nullptr;
    }

    // A local setup: engine state with one manifest, a daemon database marked with its name, the kept
    // consensus database, and two settings (one of them not restorable).
    void makeLocalSetup(const std::string& name)
    {
        fs::create_directories(program / "BackupEngine");
        test::writeFileBytes(program / "BackupEngine" / "manifest", name);
        fs::create_directories(daemon / "db");
        fs::create_directories(daemon / "Private");
        test::writeFileBytes(daemon / "Private" / "api-password", name + "-password");
        test::writeFileBytes(daemon / "db" / "db.sqlite", "");
        RenterdSQLiteConnection(daemon / "db" / "db.sqlite")
            .execute("CREATE TABLE marker(name TEXT); INSERT INTO marker VALUES('" + name + "');");
        test::writeFileBytes(daemon / "consensus.db", "chain");
        settings.values.insert_or_assign("TessellariumInternetUsagePolicy", plist::Value(name));
        settings.values.insert_or_assign("NotRestorable", plist::Value("stays"));
        manifestCount = 1;
    }

    std::string activeDatabaseName()
    {
        RenterdSQLiteConnection connection(daemon / "db" / "db.sqlite");
        return std::get<std::string>(connection.query("SELECT name FROM marker;").at(0).at(0));
    }

    // The setup of seed B saved ("saved-b"), and seed A's setup ("current-a") the current one.
    TessellariumRecoveryLabArchiveManifest savedSetupOfBBehindCurrentA()
    {
        seed = kSeedB;
        makeLocalSetup("saved-b");
        auto saved = archive(TessellariumRecoveryLabResetMode::startFresh);
        seed = kSeedA;
        makeLocalSetup("current-a");
        return saved;
    }

    TessellariumRecoveryLabArchiveManifest archive(TessellariumRecoveryLabResetMode mode)
    {
        (*clock).advance(std::chrono::minutes(1));
        return test::runSync(lab->archiveLocalStateAndReset(
            mode, TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));
    }

    TessellariumRecoveryLabArchiveManifest restore(std::optional<std::string> path)
    {
        (*clock).advance(std::chrono::minutes(1));
        return test::runSync(lab->restoreSavedSetup(std::move(path), std::nullopt, std::nullopt));
    }

    // Setup "saved-a" saved, then an empty setup on the same seed with a fresh database (as a reset that
    // kept the seed leaves it); both databases' cursors are retained.
    TessellariumRecoveryLabArchiveManifest savedSetupOfAResetToAFreshDatabase()
    {
        makeLocalSetup("saved-a");
        auto saved = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
        seed = kSeedA;
        fs::create_directories(daemon / "db");
        test::writeFileBytes(daemon / "db" / "db.sqlite", "");
        RenterdSQLiteConnection(daemon / "db" / "db.sqlite")
            .execute("CREATE TABLE marker(name TEXT); INSERT INTO marker VALUES('fresh');");
        manifestCount = 0;
        retainedDatabases = {"fresh", "saved-a"};
        return saved;
    }

    // After a change was rolled back: the setup `name` (seed A's) is the active one again, with its
    // chain data ("consensus.db" and its log), and no journal or start permission is left.
    void expectSetupPutBack(const std::string& name)
    {
        EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), name);
        EXPECT_EQ(activeDatabaseName(), name);
        EXPECT_EQ(seed, std::string(kSeedA));
        EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"), plist::Value(name));
        EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
        EXPECT_EQ(readFile(daemon / "consensus.db-wal"), "chain log");
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
        EXPECT_FALSE(freshStartAllowed);
    }

    // A recovery from entered words over this lab's own archive, journal release and rollback, as the
    // composition installs them; the steps of the recovery itself are the test's.
    TessellariumRecoveryLabSeedRecoveryServices recoveryOverTheLab()
    {
        auto r =
            test::recoveryOverTheLab([this]() -> TessellariumRecoveryLabController& { return *lab; },
                                     [this] { return needsRecovery; }, [this] { needsRecovery = false; });
        r.installedSeedPhrase = [this] { return seed; };
        return r;
    }

    void refreshIdentity()
    {
        lab->refreshSeedAndSavedSetups();
        test::driveEventLoopUntil(
            [this] { return lab->liveState.get().activeSeedExists == seed.has_value(); });
        test::drainEventLoop();
    }
};

TEST_F(SavedSetups, AnArchiveHoldsTheSeedOnlySealedOwnerOnlyAndTheResetCommitsChainDataOfItsOwn)
{
    makeLocalSetup("first");
    // The reset's archive, as it is once the reset is committed and before its clean-up removes it.
    std::optional<TessellariumRecoveryLabArchiveManifest> committed;
    duringRefresh = [&] {
        const auto manifests = lab->listArchiveManifests();
        ASSERT_EQ(manifests.size(), 1u);
        committed = manifests.front();
        const auto& manifest = manifests.front();
        // The state moved into the archive. The chain data is never archived: the reset set it aside
        // under its transition journal and, once the new setup was committed, discarded it with both
        // journals, so that the daemon starts on chain data of its own.
        const fs::path folder(manifest.archivePath);
        EXPECT_EQ(readFile(folder / "BackupEngine" / "manifest"), "first");
        EXPECT_TRUE(fs::exists(folder / "Renterd" / "db" / "db.sqlite"));
        EXPECT_FALSE(fs::exists(folder / "Renterd" / "consensus.db"));
        EXPECT_EQ(manifest.keptConsensusPaths, std::vector<std::string>{(daemon / "consensus.db").string()});
        // No file of the archive carries a word of the seed; the sealed copy is owner-only and opens only
        // under this installation's key.
        ASSERT_TRUE(manifest.archivedSeedCopyPath);
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file())
                continue;
            for (const char* word : {"abandon", "accident", "absurd"}) {
                EXPECT_EQ(readFile(entry.path()).find(word), std::string::npos) << entry.path();
            }
        }
        struct stat info {};
        ASSERT_EQ(::stat(manifest.archivedSeedCopyPath->c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(readSealedSavedSetupSeedCopy(*manifest.archivedSeedCopyPath, key), std::string(kSeedA));
        EXPECT_ANY_THROW(
            readSealedSavedSetupSeedCopy(*manifest.archivedSeedCopyPath, std::vector<std::uint8_t>(32, 8)));
    };
    const auto manifest = archive(TessellariumRecoveryLabResetMode::resetKeepingSeed);
    ASSERT_TRUE(committed);
    EXPECT_EQ(manifest, *committed);
    // The archive tells whoever opens it what it holds and what it left in place.
    EXPECT_EQ(
        manifest.notes,
        (std::vector<std::string>{
            "Current seed and metadata were copied and verified in this archive before active state was "
            "reset.",
            "Consensus files are deliberately not archived because they are public, seed-independent "
            "data. They remain active across setup changes so restored renterd SQL state can replay "
            "from the same retained chain window.",
            "Remote renterd objects were not deleted by this action."}));

    EXPECT_FALSE(fs::exists(program / "BackupEngine"));
    EXPECT_FALSE(fs::exists(daemon / "db"));
    EXPECT_FALSE(fs::exists(daemon / "consensus.db"));
    EXPECT_FALSE(fs::exists(program / "RecoveryLabConsensusTransition"));
    EXPECT_FALSE(
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
    EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
    // Every setting of the settings file is cleared; one outside it stays.
    EXPECT_EQ(settings.values.size(), 1u);
    EXPECT_TRUE(settings.values.contains("NotRestorable"));
    // The seed stays active and the account waits for its recovery; the daemon stays stopped with
    // automatic starts suppressed until that recovery starts it.
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_TRUE(needsRecovery);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "check archive local state",
                         "gate Resetting local Tessellarium state while preserving the seed.", "replace",
                         "stop", "reload", "reset daemon service", "end replacement, starts suppressed",
                         "refresh", "clear settings", "finish"}));
    // The committed reset made its archive obsolete: the account is recovered from the kept seed.
    EXPECT_FALSE(fs::exists(manifest.archivePath));
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Local state was reset. The current Tessellarium seed is preserved and ready for recovery.");
}

// What a committed reset that keeps the seed made obsolete goes: the saved setups of that seed and those
// without one, and the diagnostics folder. A saved setup of another seed holds the only copy of that
// seed here and stays, as does one whose seed cannot be read.
TEST_F(SavedSetups, ACommittedResetRemovesTheSavedSetupsItMadeObsoleteAndKeepsAnotherSeedsOwn)
{
    const auto ofB = savedSetupOfBBehindCurrentA();
    const auto olderOfA = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    seed.reset();
    makeLocalSetup("seedless");
    const auto seedless = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    seed = kSeedA;
    makeLocalSetup("current-a");
    test::writeFileBytes(program / "Diagnostics" / "report.txt", "old diagnostics");
    logLines.clear();

    const auto reset = archive(TessellariumRecoveryLabResetMode::resetKeepingSeed);
    for (const auto& gone : {reset.archivePath, olderOfA.archivePath, seedless.archivePath})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(lab->listArchiveManifests(), std::vector<TessellariumRecoveryLabArchiveManifest>{ofB});
    EXPECT_EQ(readSealedSavedSetupSeedCopy(*ofB.archivedSeedCopyPath, key), std::string(kSeedB));
    EXPECT_FALSE(fs::exists(program / "Diagnostics"));
    EXPECT_NE(std::find(logLines.begin(), logLines.end(),
                        "Reset/action: Kept the saved setup at " + ofB.archivePath +
                            " after the local reset because it holds another account's seed, a seed that "
                            "could not be read, or the rollback of an unfinished setup change."),
              logLines.end());
    EXPECT_EQ(logLines.back(), "Recovery Lab/action: Reset local Tessellarium state, preserved the verified "
                               "seed, and did not delete remote protected data.");

    // A saved setup whose seed does not open under this installation's key is never removed, and a
    // clean-up that cannot finish is only logged: the reset stays committed.
    seed = kSeedA;
    makeLocalSetup("again");
    key = std::vector<std::uint8_t>(32, 9);
    auto services = scripted();
    services.removeAllSettings = [] { throw std::runtime_error("The settings file is read-only."); };
    lab->installArchiveServices(services);
    logLines.clear();
    const auto second = archive(TessellariumRecoveryLabResetMode::resetKeepingSeed);
    EXPECT_TRUE(fs::exists(ofB.archivePath));
    EXPECT_FALSE(fs::exists(second.archivePath));
    EXPECT_NE(std::find(logLines.begin(), logLines.end(),
                        "Reset/error: Local reset committed, but app settings cleanup needs attention: The "
                        "settings file is read-only."),
              logLines.end());
    EXPECT_TRUE(needsRecovery);
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, std::nullopt);
}

// An installation taken out of service: its setup archived and cleared, its seed left in place and the
// daemon not started again.
TEST_F(SavedSetups, AStopAfterArchiveRetiresTheSeedItsArchiveHoldsAndLeavesTheDaemonStopped)
{
    makeLocalSetup("first");
    steps.clear();
    const auto saved = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    // The account lives on in the archive's sealed copy alone.
    EXPECT_EQ(seed, std::nullopt);
    ASSERT_TRUE(saved.archivedSeedCopyPath);
    EXPECT_EQ(readSealedSavedSetupSeedCopy(*saved.archivedSeedCopyPath, key), std::string(kSeedA));
    EXPECT_EQ(steps,
              (std::vector<std::string>{"check archive local state", "gate Archiving local setup safely.",
                                        "replace", "stop", "reload", "reset daemon service",
                                        "end replacement, starts suppressed", "refresh", "finish"}));
    EXPECT_FALSE(needsRecovery);
    EXPECT_FALSE(fs::exists(program / "BackupEngine" / "manifest"));
    EXPECT_EQ(readFile(fs::path(saved.archivePath) / "BackupEngine" / "manifest"), "first");
    EXPECT_FALSE(settings.values.contains("TessellariumInternetUsagePolicy"));
    EXPECT_FALSE(fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName));
    EXPECT_EQ(lab->listArchiveManifests(), std::vector<TessellariumRecoveryLabArchiveManifest>{saved});
    // An installation out of service keeps its chain data: no consensus transition runs.
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    EXPECT_FALSE(fs::exists(program / "RecoveryLabConsensusTransition"));
}

TEST_F(SavedSetups, AnArchiveThatFailsBeforeItsCommitPutsEveryItemBack)
{
    makeLocalSetup("first");
    // The seed cannot be sealed: the archive is refused and nothing is left moved.
    auto services = scripted();
    services.sealingKey = []() -> std::vector<std::uint8_t> {
        throw std::runtime_error("Keychain is locked.");
    };
    lab->installArchiveServices(services);
    // Nothing was committed: the cause itself is thrown, and the run says so.
    const auto text = test::failureTextOf<std::runtime_error>(
        [&] { (void)archive(TessellariumRecoveryLabResetMode::startFresh); });
    EXPECT_EQ(text, "Keychain is locked.");
    EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive/reset failed.");
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, "Keychain is locked.");
    EXPECT_EQ(
        logLines.back(),
        "Recovery Lab/error: Recovery Lab archive/reset failed: Keychain is locked. No active state was "
        "committed.");
    EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "first");
    EXPECT_EQ(activeDatabaseName(), "first");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_FALSE(lab->liveState.get().isRunning);

    // A confirmation that is not the constant archives nothing and asks no neighbour.
    steps.clear();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)test::runSync(lab->archiveLocalStateAndReset(
                      TessellariumRecoveryLabResetMode::startFresh, "archive-current-tessellarium-seed"));
              }),
              "Recovery Lab archive failed. Missing archive confirmation marker.");
    EXPECT_TRUE(steps.empty());
}

// The archive's seed copy counts as made only once it opens again with the key the keychain holds
// after the write, as every later reader opens it: a key that was replaced meanwhile leaves a copy
// nothing could open, and the archive is refused before its commit with every item and the seed in place.
TEST_F(SavedSetups, AnArchiveWhoseSeedCopyDoesNotReadBackIsRefusedBeforeItsCommit)
{
    makeLocalSetup("first");
    auto services = scripted();
    const auto archives = program / "RecoveryLabArchives";
    services.sealingKey = [this, archives] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(archives, error))
            if (fs::exists(entry.path() / kSavedSetupSeedCopyFileName))
                return std::vector<std::uint8_t>(32, 8);
        return key;
    };
    lab->installArchiveServices(services);
    const auto text = test::failureTextOf<BackupEngineError>(
        [&] { (void)archive(TessellariumRecoveryLabResetMode::startFresh); });
    EXPECT_EQ(text, "Recovery Lab archive failed. The saved setup seed copy does not open with this Mac's "
                    "Keychain.");
    EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive/reset failed.");
    EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "first");
    EXPECT_EQ(activeDatabaseName(), "first");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_TRUE(lab->listArchiveManifests().empty());
}

// A confirmation is accepted when it carries the marker among words of the person's own, and the run
// then says what it does first: it archives the local state.
TEST_F(SavedSetups, AConfirmationCarryingTheMarkerStartsAnArchiveThatSaysItArchives)
{
    makeLocalSetup("first");
    std::optional<std::string> statusWhileArchiving;
    onDurableStep = [&](const std::string& step) {
        if (step == "settings-archived")
            statusWhileArchiving = lab->liveState.get().statusDescription;
    };
    (*clock).advance(std::chrono::minutes(1));
    const auto saved = test::runSync(lab->archiveLocalStateAndReset(
        TessellariumRecoveryLabResetMode::startFresh,
        std::string("I want to ") + TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation +
            " now"));
    onDurableStep = {};
    EXPECT_EQ(statusWhileArchiving, "Archiving local app and Ziz3 Oreve state.");
    EXPECT_EQ(readFile(fs::path(saved.archivePath) / "BackupEngine" / "manifest"), "first");
}

// The settings are cleared only once the archive's copy of them reads back as written: a copy that
// reads back otherwise stops the archive with every setting, file and the seed in place.
TEST_F(SavedSetups, AnArchiveWhoseSettingsDoNotReadBackAsWrittenClearsNothing)
{
    const struct {
        const char* name;
        std::function<void(const fs::path& file)> alter;
    } cases[] = {
        {"one byte more", [](const fs::path& file) { test::writeFileBytes(file, readFile(file) + "\n"); }},
        {"emptied", [](const fs::path& file) { test::writeFileBytes(file, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeLocalSetup("first");
        onDurableStep = [&](const std::string& step) {
            if (step != "settings-archived")
                return;
            for (const auto& entry : fs::directory_iterator(program / "RecoveryLabArchives"))
                if (fs::exists(entry.path() / TessellariumRecoveryLabController::kArchivedSettingsFileName))
                    c.alter(entry.path() / TessellariumRecoveryLabController::kArchivedSettingsFileName);
        };
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { (void)archive(TessellariumRecoveryLabResetMode::startFresh); }),
                  "Recovery Lab archive failed. The saved setup preferences could not be verified, so active "
                  "preferences were preserved.");
        onDurableStep = {};
        EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"), plist::Value("first"));
        EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "first");
        EXPECT_EQ(activeDatabaseName(), "first");
        EXPECT_EQ(seed, std::string(kSeedA));
        EXPECT_TRUE(lab->listArchiveManifests().empty());
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
    }
}

// The reset clears every restorable setting once the archive holds them, so a setting the archive cannot
// hold in its kind (bytes, text or a folder list stored as something else) stops the archive before
// anything is cleared; it would otherwise be in neither place afterwards.
TEST_F(SavedSetups, ASettingStoredInAnotherTypeThanItsKindStopsTheArchiveAndClearsNothing)
{
    const struct {
        const char* key;
        plist::Value stored;
    } cases[] = {
        {"TessellariumWorthwhileContractPruningJournal.v1", plist::Value("text, not bytes")},
        {"TessellariumGuidedSetupStartChoiceV1", plist::Value(std::int64_t(2))},
        {"SavedSourceDirectoryPaths",
         plist::Value(plist::Array{plist::Value("/home/u/A"), plist::Value(1.5)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        makeLocalSetup("first");
        settings.values.insert_or_assign(c.key, c.stored);
        const auto before = settings.values;
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { (void)archive(TessellariumRecoveryLabResetMode::startFresh); }),
                  "Recovery Lab archive failed. The active preference " + std::string(c.key) +
                      " could not be represented safely, so no preferences were cleared.");
        EXPECT_EQ(settings.values, before);
        EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "first");
        EXPECT_EQ(activeDatabaseName(), "first");
        EXPECT_EQ(seed, std::string(kSeedA));
        // Neither an archive nor its unfinished copy is left, and nothing waits for a rollback.
        EXPECT_TRUE(fs::is_empty(program / "RecoveryLabArchives"));
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
        settings.values.erase(c.key);
    }
}

// A number or a switch is archived as the program reads it, whatever form it was stored in.
TEST_F(SavedSetups, ANumberOrASwitchStoredInAnotherFormIsArchivedAsItIsRead)
{
    makeLocalSetup("first");
    settings.values.insert_or_assign("TessellariumGuidedSetupCurrentStepV1", plist::Value(3.75));
    settings.values.insert_or_assign("TessellariumGuidedSetupCompletedV1", plist::Value(std::int64_t(2)));
    settings.values.insert_or_assign("TessellariumCustomUploadMegabitsPerSecond",
                                     plist::Value(std::int64_t(20)));
    const auto saved = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    const auto archived =
        decodeRecoveryRecord<TessellariumRecoveryLabArchivedDefaults>(std::string_view(readFile(
            fs::path(saved.archivePath) / TessellariumRecoveryLabController::kArchivedSettingsFileName)));
    using Kind = TessellariumRecoveryLabArchivedDefaultKind;
    EXPECT_EQ(archived.values.at("TessellariumGuidedSetupCurrentStepV1"),
              (TessellariumRecoveryLabArchivedDefaultValue{Kind::integer, "3"}));
    EXPECT_EQ(archived.values.at("TessellariumGuidedSetupCompletedV1"),
              (TessellariumRecoveryLabArchivedDefaultValue{Kind::boolean, "true"}));
    EXPECT_EQ(archived.values.at("TessellariumCustomUploadMegabitsPerSecond"),
              (TessellariumRecoveryLabArchivedDefaultValue{Kind::double_, "20"}));
}

TEST_F(SavedSetups, TheResetsThatKeepTheSeedCheckTheirConfirmationTheSeedAndTheCleanAccount)
{
    makeLocalSetup("first");
    // A confirmation in another letter case, or no seed to keep: refused before any archive.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { test::runSync(lab->resetLocalStateKeepingSeed("reset-local-state-keep-seed")); }),
              "Reset Tessellarium failed. The final reset confirmation is missing.");
    const auto kept = seed;
    seed.reset();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  test::runSync(lab->resetLocalStateKeepingSeed(
                      TessellariumRecoveryLabController::kResetKeepingSeedConfirmation));
              }),
              "Reset Tessellarium failed. No active Tessellarium seed is available to preserve.");
    seed = kept;
    // Start clean is only for an account waiting for its recovery.
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] {
            (void)test::runSync(
                lab->startCleanWithRecoveredSeed(TessellariumRecoveryLabController::kStartCleanConfirmation));
        }),
        "Start clean failed. Tessellarium refused to reset an account that is not in seed-recovery mode.");
    EXPECT_TRUE(lab->listArchiveManifests().empty());

    test::runSync(
        lab->resetLocalStateKeepingSeed(TessellariumRecoveryLabController::kResetKeepingSeedConfirmation));
    EXPECT_TRUE(needsRecovery);
    EXPECT_EQ(seed, std::string(kSeedA));
    // The reset's own archive was made obsolete by its commit.
    EXPECT_TRUE(lab->listArchiveManifests().empty());

    // The seed stored again differs only in spacing and case: the clean account still verifies.
    makeLocalSetup("incomplete");
    seed = "  Abandon ability able about above absent absorb abstract absurd abuse access\nACCIDENT";
    const auto manifest = test::runSync(
        lab->startCleanWithRecoveredSeed(TessellariumRecoveryLabController::kStartCleanConfirmation));
    EXPECT_EQ(readFile(fs::path(manifest.archivePath) / "BackupEngine" / "manifest"), "incomplete");
    EXPECT_FALSE(needsRecovery);
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);

    // A clean start that leaves a Backup manifest or a visible Zira behind, or that cannot count the
    // Zira manifests, does not claim success; its archive stays.
    struct Leftover {
        const char* name;
        std::function<void(TessellariumRecoveryLabArchiveServices&)> leave;
    };
    std::size_t archives = 1;
    for (const auto& c : std::vector<Leftover>{
             {"a Backup manifest",
              [this](auto& services) {
                  services.resetLocalBackupStateAfterArchive = [this] { manifestCount = 1; };
              }},
             {"a visible Zira", [this](auto&) { visibleWarpManifests = 1; }},
             {"no count of the Zira manifests",
              [](auto& services) { services.visibleWarpManifestCount = {}; }},
         }) {
        SCOPED_TRACE(c.name);
        needsRecovery = true;
        visibleWarpManifests = 0;
        makeLocalSetup("leftover");
        auto services = scripted();
        c.leave(services);
        lab->installArchiveServices(services);
        EXPECT_EQ(
            test::failureTextOf<BackupEngineError>([&] {
                (void)test::runSync(lab->startCleanWithRecoveredSeed(
                    TessellariumRecoveryLabController::kStartCleanConfirmation));
            }),
            "Start clean failed. The clean account did not verify the preserved seed, account identity, "
            "and empty "
            "local Backup/Zira state. The archived recovery state remains available.");
        EXPECT_EQ(lab->listArchiveManifests().size(), ++archives);
    }
}

// The reset's own steps as the program's neighbours are asked for them: the engine's reset after the
// archive, never a reload of the folder the archive emptied; the settings stores read again; guided setup
// read again except while a recovery holds the archive (the recovery's choices are on screen and its own
// end writes them); and the seed a reset keeps is never written again.
TEST_F(SavedSetups, AResetAsksForTheEnginesResetTheStoresAndGuidedSetupAndLeavesAKeptSeedAlone)
{
    struct Case {
        const char* name;
        TessellariumRecoveryLabResetMode mode;
        bool holdsJournal;
        bool readsGuidedSetup;
    };
    for (const auto& c : std::vector<Case>{
             {"reset keeping the seed", TessellariumRecoveryLabResetMode::resetKeepingSeed, false, true},
             {"stop after archive", TessellariumRecoveryLabResetMode::stopAfterArchive, false, true},
             {"fresh start", TessellariumRecoveryLabResetMode::startFresh, false, true},
             {"archive a recovery holds", TessellariumRecoveryLabResetMode::startFresh, true, false},
         }) {
        SCOPED_TRACE(c.name);
        seed = std::string(kSeedA);
        makeLocalSetup(c.name);
        std::vector<std::string> asked;
        auto services = scripted();
        services.reloadLocalState = [&asked] { asked.push_back("reload"); };
        services.resetLocalBackupStateAfterArchive = [&asked] { asked.push_back("engine reset"); };
        services.reloadSettingsStores = [&asked] { asked.push_back("stores"); };
        services.reloadGuidedSetup = [&asked] { asked.push_back("guided setup"); };
        services.storeActiveSeed = [&asked](const std::string&) { asked.push_back("store seed"); };
        lab->installArchiveServices(services);
        (*clock).advance(std::chrono::minutes(1));
        auto run = lab->archiveLocalStateAndReset(
            c.mode, TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, {}, c.holdsJournal);
        (void)test::runSync(std::move(run));
        if (c.holdsJournal)
            lab->releaseSetupArchiveJournal();
        std::vector<std::string> expected = {"engine reset", "stores"};
        if (c.readsGuidedSetup)
            expected.push_back("guided setup");
        EXPECT_EQ(asked, expected);
        if (c.mode == TessellariumRecoveryLabResetMode::resetKeepingSeed)
            EXPECT_EQ(seed, std::string(kSeedA));
    }
}

// Zira's warp or restore of a folder is core work of its own: no archive or restore starts beside it.
TEST_F(SavedSetups, NoArchiveOrRestoreStartsWhileZiraWarpsOrRestores)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    retainedDatabases = {"saved-b", "current-a"};
    warpBusy = true;
    steps.clear();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)archive(TessellariumRecoveryLabResetMode::startFresh); }),
              "Recovery Lab failed. Cannot archive local state while another core operation is active.");
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)restore(saved.archivePath); }),
              "Recovery Lab failed. Cannot restore archived local state while another core operation is "
              "active.");
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));
    warpBusy = false;
    (void)restore(saved.archivePath);
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "saved-b");
}

TEST_F(SavedSetups, TheListShowsOneRowPerSeedAndDeletionIsGuarded)
{
    makeLocalSetup("a-old");
    (void)archive(TessellariumRecoveryLabResetMode::startFresh);
    seed = kSeedA;
    makeLocalSetup("a-new");
    const auto newerA = archive(TessellariumRecoveryLabResetMode::startFresh);
    seed = kSeedB;
    makeLocalSetup("b");
    const auto b = archive(TessellariumRecoveryLabResetMode::startFresh);
    // No active seed (the last fresh setup's new seed set aside): two rows, one per seed, newest first;
    // the older archive of seed A gets none.
    seed.reset();
    refreshIdentity();
    auto rows = lab->savedSetupSummaries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].archivePath, b.archivePath);
    EXPECT_EQ(rows[1].archivePath, newerA.archivePath);
    EXPECT_EQ(rows[1].setupID.size(), 9u);
    EXPECT_EQ(rows[1].setupID[4], '-');
    EXPECT_TRUE(rows[1].canDelete);

    // With seed A active its newest archive backs the active row, which is never deleted.
    seed = kSeedA;
    refreshIdentity();
    rows = lab->savedSetupSummaries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].isActiveSetup);
    EXPECT_EQ(rows[0].archivePath, newerA.archivePath);
    EXPECT_FALSE(rows[0].canDelete);
    EXPECT_EQ(rows[1].archivePath, b.archivePath);
    // The active seed and each archived one show the same keyed fingerprint.
    EXPECT_EQ(rows[0].seedFingerprint, recoveryLabSeedFingerprint(kSeedA));
    EXPECT_EQ(rows[1].seedFingerprint, recoveryLabSeedFingerprint(kSeedB));

    const auto failure = [&](const std::string& path, const std::string& confirmation) {
        return test::failureTextOf<BackupEngineError>([&] { lab->deleteSavedSetup(path, confirmation); });
    };
    const std::string confirm = TessellariumRecoveryLabController::kDeleteSavedSetupConfirmation;
    // A wrong confirmation is reported before the path is even looked at.
    EXPECT_EQ(failure("/elsewhere", "delete-saved-setup"),
              "Setup failed. Deleting a saved setup requires explicit DELETE-SAVED-SETUP confirmation.");
    EXPECT_EQ(failure(home.path().string(), confirm),
              "Setup failed. Archive path is outside the Tessellarium archive folder.");
    EXPECT_EQ(failure(newerA.archivePath, confirm), "Setup failed. Archive was not found.");
    frozen = true;
    EXPECT_EQ(failure(b.archivePath, confirm), "Setup failed. Saved setups cannot be deleted while the exact "
                                               "Fresh Installation transaction owns state.");
    EXPECT_EQ(lab->savedSetupSummaries()[1].deleteDisabledReason,
              "A protected setup validation is still finishing.");
    frozen = false;

    lab->deleteSavedSetup(b.archivePath, confirm);
    EXPECT_FALSE(fs::exists(b.archivePath));
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_EQ(logLines.back(), "Setup/action: Deleted archived setup at " + b.archivePath +
                                   ". Current active seed was not deleted.");
}

TEST_F(SavedSetups, ARestoreToAnotherAccountUsesTheSelectedDatabaseCommitsAndKeepsThePreviousAccountSaved)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    retainedDatabases = {"saved-b", "current-a"};
    steps.clear();
    pruningResets = 0;

    const auto restored = restore(saved.archivePath);
    EXPECT_EQ(restored, saved);
    // The cleanup planned against the replaced state is dropped once the saved one is in place.
    EXPECT_EQ(pruningResets, 1);
    // Both databases retained and another seed: the selected one (the different-account line).
    EXPECT_EQ(activeDatabaseName(), "saved-b");
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "saved-b");
    EXPECT_EQ(readFile(daemon / "Private" / "api-password"), "saved-b-password");
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    EXPECT_EQ(seed, std::string(kSeedB));
    EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"), plist::Value("saved-b"));
    EXPECT_EQ(settings.values.at("NotRestorable"), plist::Value("stays"));
    EXPECT_FALSE(fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName));
    // The Zira locks are held for the whole run, and the daemon's state replacement from before its
    // stop until the installed state is whole.
    EXPECT_EQ(steps,
              (std::vector<std::string>{
                  "check restore archived local state", "gate Restoring saved Tessellarium setup.",
                  "lock warp-mutation.lock 30", "lock warp-cached-items.lock 30", "replace", "stop", "reload",
                  "end replacement", "start", "verify " + fs::path(saved.archivePath).filename().string(),
                  "protect", "unlock warp-cached-items.lock", "unlock warp-mutation.lock", "finish"}));
    // The previous account lives on as a saved setup of its own.
    const auto manifests = lab->listArchiveManifests();
    ASSERT_EQ(manifests.size(), 2u);
    EXPECT_NE(
        std::find(
            logLines.begin(), logLines.end(),
            "Recovery Lab/action: The selected saved setup belongs to a different account, so Tessellarium "
            "used its matching verified Ziz3 Oreve database without opening the previous account's "
            "metadata."),
        logLines.end());
    EXPECT_NE(logLines.back().find("The different previous account remains saved at"), std::string::npos);
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Saved setup is restored. The funded seed should be active again.");
}

// The daemon's folder changes at one moment: once the current setup has gone into its rollback archive
// under the journal it holds only the chain data until the whole saved setup takes its place, never a
// part of the saved one; the chain data is always the active one, and after the exchange nothing of the
// candidate is left beside it.
TEST_F(SavedSetups, ARestoreReplacesTheDaemonFolderWholeInOneExchange)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    retainedDatabases = {"saved-b", "current-a"};
    std::vector<std::string> seen;
    onDurableStep = [&](const std::string& step) {
        EXPECT_EQ(readFile(daemon / "consensus.db"), "chain") << step;
        const bool hasPassword = fs::exists(daemon / "Private" / "api-password");
        const bool hasDatabase = fs::exists(daemon / "db" / "db.sqlite");
        std::string state = "mixed";
        if (!hasPassword && !hasDatabase)
            state = "chain only";
        else if (hasPassword && hasDatabase)
            state = readFile(daemon / "Private" / "api-password");
        if (step == "candidate-sealed")
            EXPECT_EQ(state, "chain only");
        if (seen.empty() || seen.back() != state)
            seen.push_back(state);
    };
    (void)restore(saved.archivePath);
    onDurableStep = {};
    // Before the chain-only state the current setup's items go one by one into the rollback archive.
    const auto emptied = std::find(seen.begin(), seen.end(), "chain only");
    ASSERT_NE(emptied, seen.end());
    EXPECT_EQ(std::vector<std::string>(emptied, seen.end()),
              (std::vector<std::string>{"chain only", "saved-b-password"}));
    EXPECT_EQ(activeDatabaseName(), "saved-b");
    for (const auto& entry : fs::directory_iterator(program))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tessellarium-renterd-replacement-"))
            << entry.path();
}

// The daemon's folder is replaced only under a setup rollback journal: a journal gone before the
// hand-off (removed by hand once the current setup went into its rollback archive) refuses the
// replacement and the way back alike, so the daemon's folder keeps only its chain data, nothing of a
// candidate is left and both archives stay for a person to recover from.
TEST_F(SavedSetups, ARestoreWhoseJournalVanishedBeforeTheHandOffReplacesNothing)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    retainedDatabases = {"saved-b", "current-a"};
    bool removed = false;
    onDurableStep = [&](const std::string& step) { removed = removed || step == "active-removed"; };
    afterCursorCheck = [&] {
        if (removed)
            fs::remove(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName);
    };
    const auto text = test::failureTextOf<BackupEngineError>([&] { (void)restore(saved.archivePath); });
    onDurableStep = {};
    afterCursorCheck = {};
    const std::string refusal =
        "Restore saved setup failed. The renterd state replacement has no verified rollback journal. Active "
        "state was not changed.";
    EXPECT_NE(text.find("The selected setup failed to restore (" + refusal +
                        "), and automatic rollback also failed (" + refusal + ")."),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(daemon / "Private" / "api-password"));
    EXPECT_FALSE(fs::exists(daemon / "db" / "db.sqlite"));
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    EXPECT_EQ(lab->listArchiveManifests().size(), 2u);
    for (const auto& entry : fs::directory_iterator(program))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tessellarium-renterd-replacement-"))
            << entry.path();
}

// A daemon folder left without chain data takes the chain data the archive preserved; an archive that
// preserved none leaves it so (the setup it holds never had a chain: the daemon syncs anew), and a
// preserved entry that is not a folder (a link to one elsewhere) refuses the restore rather than being
// followed.
TEST_F(SavedSetups, ADaemonFolderWithoutChainDataTakesOnlyChainDataTheArchivePreserved)
{
    const struct {
        const char* name;
        std::function<void(const fs::path& archive, const fs::path& elsewhere)> preserve;
        std::optional<std::string> chain;
        bool refused;
    } cases[] = {
        {"none preserved", [](const fs::path&, const fs::path&) {}, std::nullopt, false},
        {"a preserved folder",
         [](const fs::path& archive, const fs::path&) {
             test::writeFileBytes(archive / "RecoveredActiveConsensusAfterCrash" / "consensus.db",
                                  "kept chain");
             test::writeFileBytes(archive / "RecoveredActiveConsensusAfterCrash" / "unrelated", "other");
         },
         std::string("kept chain"), false},
        {"a link in its place",
         [](const fs::path& archive, const fs::path& elsewhere) {
             test::writeFileBytes(elsewhere / "consensus.db", "foreign chain");
             fs::create_directory_symlink(elsewhere, archive / "RecoveredActiveConsensusAfterCrash");
         },
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program);
        const auto saved = savedSetupOfBBehindCurrentA();
        retainedDatabases = {"saved-b", "current-a"};
        fs::remove(daemon / "consensus.db");
        const auto elsewhere = home.path() / "elsewhere";
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        c.preserve(fs::path(saved.archivePath), elsewhere);
        if (c.refused) {
            EXPECT_NE(test::failureTextOf<BackupEngineError>([&] {
                          (void)restore(saved.archivePath);
                      }).find("RecoveredActiveConsensusAfterCrash"),
                      std::string::npos);
            // The way back put the current setup in place again, still without chain data.
            EXPECT_EQ(activeDatabaseName(), "current-a");
            EXPECT_FALSE(fs::exists(daemon / "consensus.db"));
            continue;
        }
        (void)restore(saved.archivePath);
        EXPECT_EQ(activeDatabaseName(), "saved-b");
        if (c.chain)
            EXPECT_EQ(readFile(daemon / "consensus.db"), *c.chain);
        else
            EXPECT_FALSE(fs::exists(daemon / "consensus.db"));
        EXPECT_FALSE(fs::exists(daemon / "unrelated"));
    }
}

// A setup may be saved under a locale whose decimal point is "," and restored under one whose point is "."
// (another machine, another user), or the reverse; an archive saved by an earlier build under a decimal
// comma holds "2,5". Each must come back as the same number, not cut off at its decimal point.
TEST_F(SavedSetups, ARealSettingComesBackWholeWhateverDecimalPointItWasSavedAndRestoredUnder)
{
    struct Case {
        bool savedUnderComma;
        bool archiveWritesComma; // the archive as an earlier build wrote it under a decimal comma
        bool restoredUnderComma;
    };
    const Case cases[] = {
        {true, false, false}, {false, false, true}, {true, true, false}, {true, true, true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(round);
        const auto name = std::to_string(round++);
        seed = kSeedB;
        makeLocalSetup("saved-" + name);
        settings.values.insert_or_assign("TessellariumCustomUploadMegabitsPerSecond", plist::Value(2.5));
        TessellariumRecoveryLabArchiveManifest saved;
        {
            std::optional<test::CommaDecimalThreadLocale> comma;
            if (c.savedUnderComma)
                comma.emplace();
            saved = archive(TessellariumRecoveryLabResetMode::startFresh);
        }
        const auto file =
            fs::path(saved.archivePath) / TessellariumRecoveryLabController::kArchivedSettingsFileName;
        auto text = readFile(file);
        const auto written = text.find("\"2.5\"");
        ASSERT_NE(written, std::string::npos) << text;
        if (c.archiveWritesComma) {
            text[written + 2] = ',';
            test::writeFileBytes(file, text);
        }
        seed = kSeedA;
        makeLocalSetup("current-" + name);
        settings.values.insert_or_assign("TessellariumCustomUploadMegabitsPerSecond", plist::Value(7.0));
        retainedDatabases = {"saved-" + name, "current-" + name};
        {
            std::optional<test::CommaDecimalThreadLocale> comma;
            if (c.restoredUnderComma)
                comma.emplace();
            (void)restore(saved.archivePath);
        }
        EXPECT_EQ(settings.values.at("TessellariumCustomUploadMegabitsPerSecond"), plist::Value(2.5));
    }
}

TEST_F(SavedSetups, ASameSeedRestoreKeepsTheCurrentRetainedDatabaseAndPrunesItsRollbackAfterTheCommit)
{
    const auto saved = savedSetupOfAResetToAFreshDatabase();
    // While the same seed's setup holds backups, it is that saved setup already.
    manifestCount = 1;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)restore(saved.archivePath); }),
              "Setup failed. This setup is already active on this Mac.");
    EXPECT_TRUE(fs::exists(daemon / "db" / "db.sqlite"));
    manifestCount = 0;

    (void)restore(saved.archivePath);
    EXPECT_EQ(activeDatabaseName(), "fresh");
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "saved-a");
    EXPECT_EQ(lab->listArchiveManifests(), std::vector<TessellariumRecoveryLabArchiveManifest>{saved});
    EXPECT_NE(logLines.back().find("The temporary same-seed rollback archive was removed only after commit."),
              std::string::npos);
}

// Pruning and deletion delete, so they work only from the strict inventory of the archive root: a stray
// entry there stops them and every archive stays.
TEST_F(SavedSetups, AStrayEntryInTheArchiveRootStopsPruningAndDeletion)
{
    const auto saved = savedSetupOfAResetToAFreshDatabase();
    const auto stray = program / "RecoveryLabArchives" / "notes.txt";
    test::writeFileBytes(stray, "mine");

    (void)restore(saved.archivePath);
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "saved-a");
    // The same-seed rollback archive was superseded but stays.
    EXPECT_EQ(lab->listArchiveManifests().size(), 2u);
    EXPECT_NE(std::find_if(logLines.begin(), logLines.end(),
                           [](const std::string& line) {
                               return line.rfind(
                                          "Setup/error: Skipped saved-setup archive pruning because the "
                                          "complete archive or transaction inventory could not be "
                                          "validated: Recovery Lab archive inventory failed. The owner-only "
                                          "archive root contains "
                                          "an unrecognized non-directory object.",
                                          0) == 0;
                           }),
              logLines.end());

    // Another seed's saved setup is not deleted while the stray file is there, and is once it is gone.
    seed = kSeedB;
    makeLocalSetup("b");
    const auto ofB = archive(TessellariumRecoveryLabResetMode::startFresh);
    seed = kSeedA;
    refreshIdentity();
    EXPECT_NE(test::failureTextOf<BackupEngineError>([&] {
                  lab->deleteSavedSetup(ofB.archivePath,
                                        TessellariumRecoveryLabController::kDeleteSavedSetupConfirmation);
              }).find("Recovery Lab archive inventory failed."),
              std::string::npos);
    EXPECT_TRUE(fs::exists(ofB.archivePath));
    fs::remove(stray);
    lab->deleteSavedSetup(ofB.archivePath, TessellariumRecoveryLabController::kDeleteSavedSetupConfirmation);
    EXPECT_FALSE(fs::exists(ofB.archivePath));
    // Only the archive asked for went.
    EXPECT_EQ(readFile(fs::path(saved.archivePath) / "BackupEngine" / "manifest"), "saved-a");
}

// An archive folder's manifest is read only when it is one regular file within a manifest's bound: a
// named pipe would hold the launch forever and a link to a device or a huge file would exhaust memory.
// Such an archive is no saved setup, every other archive still is, and the checks that need the whole
// inventory stop at it.
TEST_F(SavedSetups, AManifestThatIsAPipeALinkOrTooLargeIsNeverReadAndTheOtherArchivesList)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    const auto padded = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    const auto archives = program / "RecoveryLabArchives";
    const auto manifestName = TessellariumRecoveryLabController::kArchiveManifestFileName;
    const auto withPipe = archives / "2027-01-02-000000-0000aaaa";
    fs::create_directories(withPipe);
    ASSERT_EQ(::mkfifo((withPipe / manifestName).c_str(), 0600), 0);
    const auto withLink = archives / "2027-01-02-000001-0000bbbb";
    fs::create_directories(withLink);
    fs::create_symlink("/dev/zero", withLink / manifestName);
    // Still a valid manifest when read whole (JSON allows the blanks after it), but larger than any.
    {
        std::ofstream out(fs::path(padded.archivePath) / manifestName, std::ios::binary | std::ios::app);
        out << std::string(1024 * 1024 + 1, ' ');
    }

    // A launch lists the archives as it starts, and a refresh does so again.
    lab.reset();
    test::drainEventLoop();
    SavedSetups::SetUp();
    const auto listed = lab->listArchiveManifests();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().archivePath, saved.archivePath);
    EXPECT_EQ(lab->liveState.get().archiveCount, 1);
    EXPECT_EQ(lab->liveState.get().latestArchivePath, saved.archivePath);
    EXPECT_NE(test::failureTextOf<BackupEngineError>([&] {
                  (void)lab->strictArchiveInventory();
              }).find("Recovery Lab archive inventory failed."),
              std::string::npos);
    for (const auto& refused : {withPipe, withLink, fs::path(padded.archivePath)})
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)restore(refused.string()); }),
                  "Recovery Lab failed. The selected saved setup archive was not found.")
            << refused;
    // Each is left as it was.
    struct stat info {};
    ASSERT_EQ(::lstat((withPipe / manifestName).c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(fs::is_symlink(withLink / manifestName));
}

TEST_F(SavedSetups, AFailureBeforeTheCommitRollsBackToTheExactPreviousStateAndSaysWhy)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    const auto before = settings.values;

    struct Case {
        const char* name;
        std::set<std::string> retained;
        std::function<void()> duringProtection;
        std::string cause;
        // States put in the daemon's place: the selected one (when it got that far) and the previous one.
        int replacements;
    };
    const std::vector<Case> cases = {
        {"the protection fails",
         {"saved-b", "current-a"},
         [] { throw BackupEngineError::stageFailed("Recovery checkpoint", "The anchor could not be read."); },
         "Recovery checkpoint failed. The anchor could not be read.",
         2},
        {"neither database is retained once the rollback archive exists",
         {"saved-b"},
         {},
         "Restore saved setup failed. Neither the current setup nor the selected saved setup has a database "
         "cursor "
         "retained by the active compact consensus. No archived database was installed.",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        retainedDatabases = c.retained;
        duringProtection = c.duringProtection;
        // The first check (before the rollback archive) sees the case's retention, the later ones its
        // own only when the protection is what fails.
        if (c.retained.size() == 1)
            afterCursorCheck = [this] { retainedDatabases.clear(); };
        else
            afterCursorCheck = nullptr;
        pruningResets = 0;
        EXPECT_EQ(
            test::failureTextOf<BackupEngineError>([&] { (void)restore(saved.archivePath); }),
            "Restore saved setup failed. The selected setup could not be restored, so Tessellarium safely "
            "returned to the previous active state. Cause: " +
                c.cause);
        EXPECT_EQ(activeDatabaseName(), "current-a");
        EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
        EXPECT_EQ(seed, std::string(kSeedA));
        EXPECT_EQ(settings.values, before);
        EXPECT_EQ(pruningResets, c.replacements);
        EXPECT_FALSE(fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName));
        EXPECT_EQ(lab->liveState.get().statusDescription, "Restore saved setup failed.");
        EXPECT_FALSE(lab->liveState.get().isRunning);
        EXPECT_TRUE(fs::exists(saved.archivePath));
    }

    // When the rollback fails too, both archives and the journal stay for manual recovery.
    retainedDatabases = {"saved-b"};
    afterCursorCheck = [this] { retainedDatabases.clear(); };
    auto services = scripted();
    int stops = 0;
    services.stopDaemon = [&stops](std::stop_token) -> QCoro::Task<void> {
        if (++stops == 2)
            throw BackupEngineError::stageFailed("Ziz3 Oreve", "The daemon did not stop.");
        co_return;
    };
    lab->installArchiveServices(services);
    const auto text = test::failureTextOf<BackupEngineError>([&] { (void)restore(saved.archivePath); });
    EXPECT_NE(
        text.find("and automatic rollback also failed (Ziz3 Oreve failed. The daemon did not stop.). Both "
                  "archives were retained for manual recovery."),
        std::string::npos)
        << text;
    EXPECT_TRUE(fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName));
}

TEST_F(SavedSetups, RequestChecksRefuseBeforeAnythingChanges)
{
    makeLocalSetup("current");
    const auto failure = [&](std::optional<std::string> path, std::optional<std::int64_t> generation,
                             std::optional<std::string> nonce) {
        return test::failureTextOf<BackupEngineError>(
            [&] { (void)test::runSync(lab->restoreSavedSetup(path, generation, nonce)); });
    };
    const std::string guarded =
        "Restore saved setup failed. Guarded Fresh Installation restore requires its exact "
        "generation and 256-bit transaction nonce.";
    EXPECT_EQ(failure(std::nullopt, 3, std::nullopt), guarded);
    EXPECT_EQ(failure(std::nullopt, 3, std::string(63, 'a') + "A"), guarded);
    EXPECT_EQ(failure(std::nullopt, std::nullopt, std::string(64, 'a')), guarded);
    // A well-formed guarded request needs the Fresh Installation transaction's neighbours, which these
    // ordinary saved setups are not given (GuardedSavedSetupRestoreTest gives them).
    EXPECT_EQ(failure(std::nullopt, 3, std::string(64, 'a')),
              "Restore saved setup failed. Guarded Fresh Installation restore is not available.");
    frozen = true;
    EXPECT_EQ(failure(std::nullopt, std::nullopt, std::nullopt),
              "Restore saved setup failed. Ordinary saved-setup restore is unavailable while the exact Fresh "
              "Installation transaction owns state.");
    frozen = false;
    // The saved setup asked for: a path inside the archives folder that names one of its saved setups.
    const auto archives = program / "RecoveryLabArchives";
    fs::create_directories(archives / "not-a-saved-setup");
    test::writeFileBytes(archives / "loose.txt", "");
    const struct {
        std::optional<std::string> path;
        const char* text;
    } selections[] = {
        {std::string("/nowhere"), "Setup failed. Archive path is outside the Tessellarium archive folder."},
        {archives.string(), "Setup failed. Archive path is outside the Tessellarium archive folder."},
        {archives.string() + "-sibling/a",
         "Setup failed. Archive path is outside the Tessellarium archive folder."},
        {(archives / "missing").string(), "Setup failed. Archive was not found."},
        {(archives / "not-a-saved-setup").string(),
         "Recovery Lab failed. The selected saved setup archive was not found."},
        {(archives / "loose.txt").string(),
         "Recovery Lab failed. The selected saved setup archive was not found."},
        {std::nullopt, "Recovery Lab failed. No Recovery Lab archive exists yet."},
    };
    for (const auto& selection : selections) {
        SCOPED_TRACE(selection.path.value_or("no path"));
        steps.clear();
        EXPECT_EQ(failure(selection.path, std::nullopt, std::nullopt), selection.text);
        EXPECT_EQ(steps, std::vector<std::string>{"check restore archived local state"});
    }
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current");
}

// A folder list goes into the archive as Base64 of its JSON array, and a damaged preference stops a restore
// before anything of the current setup changes.
TEST_F(SavedSetups, AFolderListIsArchivedInItsFormAndADamagedPreferenceStopsTheRestoreFirst)
{
    seed = kSeedB;
    makeLocalSetup("saved-b");
    settings.values.insert_or_assign(
        "SavedSourceDirectoryPaths",
        plist::Value(plist::Array{plist::Value("/home/u/A"), plist::Value("/home/u/B")}));
    const auto saved = archive(TessellariumRecoveryLabResetMode::startFresh);
    const auto file =
        fs::path(saved.archivePath) / TessellariumRecoveryLabController::kArchivedSettingsFileName;
    const auto good = readFile(file);
    auto archived = decodeRecoveryRecord<TessellariumRecoveryLabArchivedDefaults>(std::string_view(good));
    const auto folders = archived.values.at("SavedSourceDirectoryPaths");
    EXPECT_EQ(folders.kind, TessellariumRecoveryLabArchivedDefaultKind::stringArray);
    EXPECT_EQ(decodeBase64(folders.encodedValue), std::string(R"(["/home/u/A","/home/u/B"])"));

    seed = kSeedA;
    makeLocalSetup("current-a");
    settings.values.erase("SavedSourceDirectoryPaths");
    retainedDatabases = {"saved-b", "current-a"};
    archived.values.at("SavedSourceDirectoryPaths").encodedValue = encodeBase64(R"({"a":"/home/u/A"})");
    test::writeFileBytes(file, encodePrettyRecoveryRecord(archived));
    steps.clear();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)test::runSync(lab->restoreSavedSetup(saved.archivePath, std::nullopt, std::nullopt));
              }),
              "Restore saved setup failed. A saved folder-list preference is invalid.");
    EXPECT_EQ(steps, std::vector<std::string>{"check restore archived local state"});
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));

    test::writeFileBytes(file, good);
    (void)restore(saved.archivePath);
    EXPECT_EQ(settings.values.at("SavedSourceDirectoryPaths"),
              plist::Value(plist::Array{plist::Value("/home/u/A"), plist::Value("/home/u/B")}));
}

// The saved preferences are the archive's own file, read where it lies: an archive without it, or with a
// link in its place (which could point at any file), is refused before anything of the current setup
// changes, and its preferences are never taken for an empty set.
TEST_F(SavedSetups, ASavedSetupWithoutItsOwnPreferenceFileIsRefusedBeforeAnythingChanges)
{
    seed = kSeedB;
    makeLocalSetup("saved-b");
    const auto saved = archive(TessellariumRecoveryLabResetMode::startFresh);
    const auto file =
        fs::path(saved.archivePath) / TessellariumRecoveryLabController::kArchivedSettingsFileName;
    const auto good = readFile(file);
    const auto elsewhere = program / "elsewhere.json";
    seed = kSeedA;
    makeLocalSetup("current-a");
    retainedDatabases = {"saved-b", "current-a"};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string refusal;
    };
    for (const auto& c : std::vector<Case>{
             {"no preference file", [&] { fs::remove(file); },
              "Restore saved setup failed. The current saved setup is missing its preference payload."},
             {"a link to a preference file",
              [&] {
                  fs::remove(file);
                  test::writeFileBytes(elsewhere, good);
                  fs::create_symlink(elsewhere, file);
              },
              "Recovery Lab authority failed. An authoritative Recovery Lab file was not one bounded regular "
              "file."},
         }) {
        SCOPED_TRACE(c.name);
        c.arrange();
        steps.clear();
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                      (void)test::runSync(
                          lab->restoreSavedSetup(saved.archivePath, std::nullopt, std::nullopt));
                  }),
                  c.refusal);
        EXPECT_EQ(steps, std::vector<std::string>{"check restore archived local state"});
        EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
        EXPECT_EQ(seed, std::string(kSeedA));
        fs::remove(file);
        fs::remove(elsewhere);
        test::writeFileBytes(file, good);
    }
    (void)restore(saved.archivePath);
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "saved-b");
}

// A saved database that does not make a consistent snapshot (here: no database at all) refuses the
// restore before the daemon is stopped or anything of the current setup changes; the saved setup stays.
TEST_F(SavedSetups, ASavedDatabaseWithoutAConsistentSnapshotRefusesTheRestoreFirst)
{
    seed = kSeedB;
    makeLocalSetup("saved-b");
    const auto saved = archive(TessellariumRecoveryLabResetMode::startFresh);
    const auto database = fs::path(saved.archivePath) / "Renterd" / "db" / "db.sqlite";
    test::writeFileBytes(database, "damaged metadata");
    seed = kSeedA;
    makeLocalSetup("current-a");
    retainedDatabases = {"saved-b", "current-a"};
    steps.clear();
    const auto failure = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(lab->restoreSavedSetup(saved.archivePath, std::nullopt, std::nullopt)); });
    EXPECT_TRUE(failure.starts_with("Recovery Lab SQLite failed. ")) << failure;
    for (const auto& step : steps)
        EXPECT_TRUE(step == "check restore archived local state" || step.starts_with("gate ") ||
                    step.starts_with("lock ") || step.starts_with("unlock ") || step == "finish")
            << step;
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "stop"), steps.end());
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_EQ(readFile(database), "damaged metadata");
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
}

// A saved database whose cursor the compact consensus lacks: the public history is prepared first,
// with the replacement ended so that the daemon may run on the current setup, and begun again after.
TEST_F(SavedSetups, ASavedDatabaseTheConsensusLacksHasItsPublicHistoryPreparedFirst)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    retainedDatabases = {"current-a"};
    std::vector<std::string> statuses;
    auto watching = lab->liveState.subscribe([&](const auto& state) {
        if (statuses.empty() || statuses.back() != state.statusDescription)
            statuses.push_back(state.statusDescription);
    });
    duringPreparation = [this] { retainedDatabases.insert("saved-b"); };
    steps.clear();

    (void)restore(saved.archivePath);
    EXPECT_EQ(activeDatabaseName(), "saved-b");
    const auto prepare = std::find(steps.begin(), steps.end(), "prepare");
    ASSERT_NE(prepare, steps.end());
    EXPECT_EQ(std::vector<std::string>(steps.begin() + 4, prepare + 1),
              (std::vector<std::string>{"replace", "stop", "end replacement", "prepare"}));
    // The service began the replacement again with the cursor proved: the lab begins no other.
    EXPECT_EQ(std::count(prepare, steps.end(), "replace"), 0);
    const auto preparing = std::find(statuses.begin(), statuses.end(),
                                     "Preparing public Ziz3 Oreve history for the saved setup.");
    ASSERT_NE(preparing, statuses.end());
    EXPECT_EQ(std::vector<std::string>(preparing + 1, statuses.end()),
              (std::vector<std::string>{"Starting Ziz3 Oreve from restored saved setup.",
                                        "Verifying saved setup against compact Ziz3 Oreve history.",
                                        "Protecting the restored setup for seed recovery.",
                                        "Saved setup is restored. The funded seed should be active again."}));
}

// A preparation after which the cursor is still not retained ends the restore before anything private
// was replaced: the service's refusal is the restore's, and its log line names the archive.
TEST_F(SavedSetups, APreparationThatLeavesTheCursorUnretainedRefusesTheRestore)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    retainedDatabases = {"current-a"};
    steps.clear();
    const std::string refusal = "The current compact Ziz3 Oreve history does not retain saved-setup cursor "
                                "7:0000abcd. The active setup was not changed.";
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] { (void)restore(saved.archivePath); }), refusal);
    const auto prepare = std::find(steps.begin(), steps.end(), "prepare");
    ASSERT_NE(prepare, steps.end());
    // The replacement was ended for the preparation and never begun again: nothing is left to end. The
    // current setup's daemon, stopped for the check, is asked to start again.
    EXPECT_EQ(std::vector<std::string>(prepare, steps.end()),
              (std::vector<std::string>{"prepare", "start", "unlock warp-cached-items.lock",
                                        "unlock warp-mutation.lock", "finish"}));
    EXPECT_EQ(lab->liveState.get().statusDescription, "Restore saved setup failed.");
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, refusal);
    const std::string line = "Recovery Lab/error: Restore archived local state from " +
                             fs::path(saved.archivePath).filename().string() + " failed: " + refusal;
    EXPECT_NE(std::find(logLines.begin(), logLines.end(), line), logLines.end());
    EXPECT_EQ(activeDatabaseName(), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
    EXPECT_FALSE(fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName));
}

// The customer's cancel during the preparation leaves the current setup in place and says so; the
// request is only made while a cancellable preparation runs, and never under the freeze.
TEST_F(SavedSetups, ACancelledPreparationKeepsTheCurrentSetupAndIsOnlyAskedWhileItRuns)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    retainedDatabases = {"current-a"};

    EXPECT_FALSE(lab->cancelSavedSetupPreparation());
    bool cancelled = false;
    duringPreparation = [&] {
        preparationIsCancellable = true;
        frozen = true;
        cancelled = lab->cancelSavedSetupPreparation();
        EXPECT_FALSE(cancelled);
        frozen = false;
        cancelled = lab->cancelSavedSetupPreparation();
        EXPECT_EQ(lab->liveState.get().statusDescription,
                  "Cancelling saved setup preparation. The current setup remains active.");
        throw RenterdServiceError::plain(RenterdServiceError::Kind::savedSetupRestoreCancelled);
    };
    steps.clear();
    EXPECT_THROW((void)restore(saved.archivePath), RenterdServiceError);
    EXPECT_TRUE(cancelled);
    const auto state = lab->liveState.get();
    EXPECT_EQ(state.statusDescription, "Saved setup restore cancelled. The current setup remains active.");
    EXPECT_FALSE(state.lastErrorDescription.has_value());
    EXPECT_FALSE(state.isRunning);
    EXPECT_EQ(activeDatabaseName(), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_FALSE(fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName));
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
    // The replacement was ended for the preparation, so nothing is left to end; the locks are let go.
    EXPECT_EQ(
        std::vector<std::string>(steps.end() - 3, steps.end()),
        (std::vector<std::string>{"unlock warp-cached-items.lock", "unlock warp-mutation.lock", "finish"}));
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "end replacement, starts suppressed"), 0);
    const std::vector<std::string> expectedLines = {
        "Recovery Lab/action: Customer cancelled saved-setup public-history preparation before private state "
        "replacement.",
        "Recovery Lab/action: Saved-setup restore was cancelled safely before private state replacement."};
    EXPECT_EQ(std::vector<std::string>(logLines.end() - 2, logLines.end()), expectedLines);
}

// Failures after the gate and before anything is replaced: each takes the failure path, lets go of the
// locks it holds and ends a replacement it began with automatic starts suppressed.
TEST_F(SavedSetups, AFailureBeforeTheRollbackArchiveLeavesTheCurrentSetupAndTheDaemonSuppressed)
{
    makeLocalSetup("saved-a");
    const auto saved = archive(TessellariumRecoveryLabResetMode::startFresh);
    seed = kSeedA;
    makeLocalSetup("current-a");
    // The current daemon state holds a contract the saved setup never knew.
    RenterdSQLiteConnection(daemon / "db" / "db.sqlite")
        .execute("CREATE TABLE contracts(fcid BLOB, start_height INTEGER, created_at TEXT); "
                 "INSERT INTO contracts VALUES(X'0A01', 5, '2026-12-01 10:00:00');");
    retainedDatabases = {"current-a", "saved-a"};
    manifestCount = 0;

    struct Case {
        const char* name;
        std::optional<std::string> lockRefused;
        std::string cause;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {"the second Zira lock stays held",
         "warp-cached-items.lock",
         "Zira failed. The lock stayed held.",
         {"lock warp-mutation.lock 30", "lock warp-cached-items.lock 30", "unlock warp-mutation.lock",
          "finish"}},
        {"a same-account restore would lose contract history",
         std::nullopt,
         "Recovery Lab archive restore failed. Refusing to restore archive because the current temporary "
         "renterd state contains contracts that are not present in the archive. Current max start height: 5, "
         "archive max start height: 0. Current contracts: 1, archive contracts: 0. Missing-from-archive "
         "contracts: 0A01. This protects wallet funds from becoming hidden by restoring older metadata over "
         "newer contract records.",
         {"lock warp-mutation.lock 30", "lock warp-cached-items.lock 30", "replace", "stop",
          "unlock warp-cached-items.lock", "unlock warp-mutation.lock", "end replacement, starts suppressed",
          "finish"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lockRefused = c.lockRefused;
        steps.clear();
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)restore(saved.archivePath); }), c.cause);
        EXPECT_EQ(std::vector<std::string>(steps.begin() + 2, steps.end()), c.steps);
        EXPECT_EQ(lab->liveState.get().statusDescription, "Restore saved setup failed.");
        EXPECT_EQ(lab->liveState.get().lastErrorDescription, c.cause);
        EXPECT_EQ(activeDatabaseName(), "current-a");
        EXPECT_FALSE(fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName));
    }
}

// An archive that took the consensus database along (an interrupted archive) never replaces the chain
// data in place.
TEST_F(SavedSetups, ARestoreKeepsTheActiveConsensusWhenTheArchiveHoldsOne)
{
    seed = kSeedB;
    makeLocalSetup("saved-b");
    const auto saved = archive(TessellariumRecoveryLabResetMode::startFresh);
    test::writeFileBytes(fs::path(saved.archivePath) / "Renterd" / "consensus.db", "older chain");
    seed = kSeedA;
    makeLocalSetup("current-a");
    retainedDatabases = {"saved-b", "current-a"};

    (void)restore(saved.archivePath);
    EXPECT_EQ(activeDatabaseName(), "saved-b");
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
}

// The Recovery Lab's tests with an archived seed: the archive chosen, its anchors imported, the funded
// restore archiving the current setup before the archived seed replaces it, and a dry run that never
// installs a seed.
// While an archive-and-reset holds its journal, the setup it archived may come back: the generations
// its anchor journal names are known to the next checkpoint of the same seed, and of no other seed.
TEST_F(SavedSetups, APendingArchiveOfTheSeedTellsTheHighestGenerationItsJournalNames)
{
    makeLocalSetup("journaled");
    const auto journal = program / "BackupEngine" / "RecoveryAnchorJournal.json";
    (void)markRecoveryAnchorBroadcastPending(std::vector<std::uint8_t>{1, 2, 3}, 30, journal);
    (void)markRecoveryAnchorBroadcastPending(std::vector<std::uint8_t>{4, 5}, 12, journal);
    EXPECT_EQ(lab->highestArchivedRecoveryGeneration(kSeedA), std::nullopt);

    (*clock).advance(std::chrono::minutes(1));
    (void)test::runSync(lab->archiveLocalStateAndReset(
        TessellariumRecoveryLabResetMode::resetKeepingSeed,
        TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, {}, true));
    EXPECT_EQ(lab->highestArchivedRecoveryGeneration(kSeedA), 30);
    // The same words in another case and spacing are the same seed; another seed's archive says nothing.
    std::string shouted = std::string("  ") + kSeedA;
    std::transform(shouted.begin(), shouted.end(), shouted.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(lab->highestArchivedRecoveryGeneration(shouted), 30);
    EXPECT_EQ(lab->highestArchivedRecoveryGeneration(kSeedB), std::nullopt);

    // Once the archive is an ordinary saved setup, nothing is pending.
    lab->releaseSetupArchiveJournal();
    EXPECT_EQ(lab->highestArchivedRecoveryGeneration(kSeedA), std::nullopt);
}

TEST_F(SavedSetups, TheArchiveTestsUseTheNewestArchiveWithAConfirmedJournalAndNeverReplaceASeedUnarchived)
{
    const auto confirmedJournal = [this] {
        test::writeFileBytes(program / "BackupEngine" / "RecoveryAnchorJournal.json",
                             R"({"version":1,"entries":[{"generation":4,"status":"confirmed"}]})");
    };
    makeLocalSetup("funded-a");
    confirmedJournal();
    const auto funded = archive(TessellariumRecoveryLabResetMode::startFresh);
    seed = kSeedB;
    makeLocalSetup("current-b");
    (void)archive(TessellariumRecoveryLabResetMode::startFresh);
    seed = kSeedB;
    makeLocalSetup("current-b");
    // The newer archive has no confirmed journal; the older one is chosen.
    EXPECT_EQ(lab->latestSeedRecoveryTestArchive(), funded);

    std::vector<std::filesystem::path> imported;
    auto archiveServices = scripted();
    archiveServices.importRecoveryAnchorJournal = [&](const fs::path& journal) {
        imported.push_back(journal);
    };
    lab->installArchiveServices(archiveServices);
    EXPECT_EQ(lab->importArchivedRecoveryAnchors(),
              (fs::path(funded.archivePath) / "BackupEngine" / "RecoveryAnchorJournal.json").string());
    EXPECT_EQ(imported.size(), 1u);

    std::vector<std::string> recoverySteps;
    TessellariumRecoveryLabSeedRecoveryServices r;
    r.freshInstallationOwnsState = [] { return false; };
    r.beginUserInitiatedTransfer = []() -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    r.endUserInitiatedTransfer = [](const std::optional<std::string>&) {};
    r.needsSeedRecoveryAfterLocalReset = [this] { return needsRecovery; };
    // The program's archive, as the composition installs it.
    r.archiveLocalStateAndReset = [&](std::stop_token token) -> QCoro::Task<void> {
        recoverySteps.push_back("archive");
        (void)co_await lab->archiveLocalStateAndReset(
            TessellariumRecoveryLabResetMode::startFresh,
            TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, token);
    };
    r.ensureNoOtherCoreOperationIsActive = [&](const std::string& action, bool) {
        recoverySteps.push_back(action);
    };
    r.beginSeedRecovery = [&](std::string) {
        recoverySteps.push_back("gate");
        return TessellariumOperationKind::seedRecovery;
    };
    r.finishOperation = [&](TessellariumOperationKind) { recoverySteps.push_back("finish"); };
    r.installSeed = [&](std::string phrase, std::function<void()>, std::stop_token) -> QCoro::Task<void> {
        recoverySteps.push_back("install");
        seed = phrase;
        co_return;
    };
    r.installedSeedPhrase = [this] { return seed; };
    r.waitForAuthoritativeRecoveryAnchorState = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    r.ensureNetworkOperationCanStart = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    r.restoreMetadataFromSeedRecoveryBundle =
        [&](std::string, std::optional<std::int64_t>,
            std::stop_token) -> QCoro::Task<TessellariumSeedRecoveryRestoreReport> {
        recoverySteps.push_back("restore");
        TessellariumSeedRecoveryRestoreReport report;
        report.generation = 4;
        report.cachedManifestCount = 2;
        report.importedObjectMetadataCount = 7;
        co_return report;
    };
    r.runSeedRecoveryDryRun = [&](std::string phrase,
                                  std::stop_token) -> QCoro::Task<TessellariumSeedRecoveryDryRunReport> {
        recoverySteps.push_back("dry run " + phrase.substr(0, 7));
        TessellariumSeedRecoveryDryRunReport report;
        report.generation = 4;
        report.manifestCount = 1;
        co_return report;
    };
    lab->installSeedRecoveryServices(r);

    // The dry run would have to replace seed B: it refuses and changes nothing.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)test::runSync(lab->runSeedRecoveryDryRunFromArchive()); }),
              "Recovery Lab seed dry run failed. A dry run installs nothing, so it runs only while the "
              "archived seed "
              "is the active seed. Restore the saved setup first to test another seed.");
    EXPECT_TRUE(recoverySteps.empty());
    EXPECT_EQ(seed, std::string(kSeedB));

    // The funded restore archives setup B, its seed sealed, before it installs seed A.
    (*clock).advance(std::chrono::minutes(1));
    const auto report = test::runSync(lab->restoreFundedSeedFromArchive(std::nullopt));
    EXPECT_EQ(report.generation, 4);
    EXPECT_EQ(recoverySteps, (std::vector<std::string>{"archive", "recover from seed", "gate", "install",
                                                       "restore", "finish"}));
    EXPECT_EQ(seed, std::string(kSeedA));
    // The fresh start's commit pruned the earlier archive of seed B it superseded: one row per seed.
    EXPECT_EQ(lab->listArchiveManifests().size(), 2u);
    const auto newest = *lab->latestArchivePath();
    EXPECT_EQ(readFile(fs::path(newest) / "BackupEngine" / "manifest"), "current-b");
    EXPECT_EQ(readSealedSavedSetupSeedCopy(fs::path(newest) / kSavedSetupSeedCopyFileName, key),
              std::string(kSeedB));
    EXPECT_EQ(logLines.back(),
              "Recovery Lab/action: Funded seed recovery restored generation 4, cached 2 manifest(s), "
              "and imported 7 renterd object metadata record(s).");

    // With seed A active the dry run runs, and installs nothing.
    recoverySteps.clear();
    const auto dryRun = test::runSync(lab->runSeedRecoveryDryRunFromArchive());
    EXPECT_EQ(dryRun.generation, 4);
    EXPECT_EQ(recoverySteps,
              (std::vector<std::string>{"run seed recovery dry run", "gate", "dry run abandon", "finish"}));
    EXPECT_EQ(lab->liveState.get().statusDescription, "Seed-recovery check validated generation 4.");
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// A launch after a run that stopped part-way through a restore: the files as the stop left them, and
// a new controller over them, as the program makes it (construction, then its neighbours installed).
struct InterruptedRestore : SavedSetups {
    fs::path stoppedAt = home.path().parent_path() / (home.path().filename().string() + "-stopped");

    void TearDown() override
    {
        SavedSetups::TearDown();
        std::error_code ignored;
        fs::remove_all(stoppedAt, ignored);
    }
    // What a SIGKILL at this moment would leave on disk.
    void keepFilesAsTheyAreNow()
    {
        fs::remove_all(stoppedAt);
        fs::copy(home.path(), stoppedAt, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    void relaunchFromTheKeptFiles(std::optional<std::string> seedAtTheStop)
    {
        lab.reset();
        test::drainEventLoop();
        fs::remove_all(home.path());
        fs::rename(stoppedAt, home.path());
        seed = std::move(seedAtTheStop);
        steps.clear();
        logLines.clear();
        SavedSetups::SetUp();
        test::driveEventLoopUntil([this] { return !lab->liveState.get().isRunning; });
        test::drainEventLoop();
    }
    fs::path journal() const
    {
        return program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName;
    }
};

TEST_F(InterruptedRestore, ALaunchAfterAStopBeforeTheCommitPutsThePreviousSetupBack)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    const auto before = settings.values;
    retainedDatabases = {"saved-b", "current-a"};
    // Stopped while the restored setup was being protected: the selected setup is installed, the
    // journal still names the rollback archive.
    std::optional<std::string> seedAtTheStop;
    duringProtection = [&] {
        seedAtTheStop = seed;
        keepFilesAsTheyAreNow();
    };
    (void)restore(saved.archivePath);
    ASSERT_EQ(seedAtTheStop, std::string(kSeedB));
    relaunchFromTheKeptFiles(seedAtTheStop);
    // The settings store is the test's memory: what the stop left in it is what the relaunch reads.

    EXPECT_EQ(activeDatabaseName(), "current-a");
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"),
              before.at("TessellariumInternetUsagePolicy"));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(fs::exists(saved.archivePath));
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    const auto& state = lab->liveState.get();
    EXPECT_EQ(state.statusDescription, "Recovered the setup that was active before interruption.");
    EXPECT_EQ(state.interruptedChangeOutcome,
              std::string(TessellariumRecoveryLabController::kInterruptedChangeRolledBack));
    EXPECT_EQ(state.lastErrorDescription, std::nullopt);
    EXPECT_FALSE(state.hasPendingConsensusTransitionRecovery);
    // Both Zira locks are held and the daemon's state replacement begun while the setup is put back; the
    // setup's daemon is then brought up from it, its live state refreshed, its policy and preset applied
    // again, and the start permission taken back.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "gate Recovering an interrupted setup transition.", "lock warp-mutation.lock 30",
                         "lock warp-cached-items.lock 30", "replace", "stop", "reload", "end replacement",
                         "restore daemon state", "start restored", "refresh", "apply policy", "apply preset",
                         "finish fresh start", "unlock warp-cached-items.lock", "unlock warp-mutation.lock",
                         "finish"}));
    ASSERT_FALSE(logLines.empty());
    EXPECT_EQ(
        logLines.back().rfind("Recovery Lab/action: Recovered an interrupted setup transaction from ", 0),
        0u);

    // A second launch finds nothing to do.
    keepFilesAsTheyAreNow();
    relaunchFromTheKeptFiles(seed);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(activeDatabaseName(), "current-a");
    EXPECT_EQ(lab->liveState.get().interruptedChangeOutcome, std::nullopt);
}

TEST_F(InterruptedRestore, ALaunchAfterAStopWhileTheRollbackArchiveWasStagedPutsEachItemBack)
{
    seed = kSeedA;
    makeLocalSetup("current-a");
    // The rollback archive's staging as a stop part-way through it leaves it: the journal written, the
    // engine folder and the daemon's Private folder moved, the database not yet.
    const auto archives = program / "RecoveryLabArchives";
    const auto staging = archives / ".staging-0a1b2c3d";
    fs::create_directories(staging / "Renterd");
    fs::rename(program / "BackupEngine", staging / "BackupEngine");
    fs::rename(daemon / "Private", staging / "Renterd" / "Private");
    TessellariumRecoveryLabArchiveTransactionJournal record;
    record.version = 1;
    record.createdAt = tess::now();
    record.rollbackArchivePath = (archives / "2026-12-19-120000-0a1b2c3d").string();
    record.selectedArchivePath = (archives / "2026-12-19-110000-99999999").string();
    record.purpose = TessellariumRecoveryLabArchiveTransactionPurpose::restoreSavedSetup;
    test::writeFileBytes(journal(), encodePrettyRecoveryRecord(record));
    keepFilesAsTheyAreNow();
    relaunchFromTheKeptFiles(seed);

    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(readFile(daemon / "Private" / "api-password"), "current-a-password");
    EXPECT_EQ(activeDatabaseName(), "current-a");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Recovered the setup that was active before interruption.");
}

TEST_F(InterruptedRestore, AJournalThatCannotBeActedOnOrAFreezeLeavesEveryFileAsItIs)
{
    seed = kSeedA;
    makeLocalSetup("current-a");
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        bool frozen;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"unreadable rollback journal", TessellariumRecoveryLabController::kSetupRollbackJournalFileName,
         "{\"version\":1}", false, "Interrupted setup recovery needs attention."},
        {"rollback archive outside the archives",
         TessellariumRecoveryLabController::kSetupRollbackJournalFileName,
         R"({"version":1,"createdAt":"2026-12-19T12:00:00Z","rollbackArchivePath":"/tmp/elsewhere",)"
         R"("purpose":"restoreSavedSetup"})",
         false, "Interrupted setup recovery needs attention."},
        {"consensus transition journal",
         TessellariumRecoveryLabController::kConsensusTransitionJournalFileName, "{}", false,
         "Interrupted setup recovery needs attention."},
        {"owner freeze", TessellariumRecoveryLabController::kSetupRollbackJournalFileName, "{\"version\":1}",
         true, "Interrupted setup recovery remains frozen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName);
        fs::remove(program / TessellariumRecoveryLabController::kConsensusTransitionJournalFileName);
        test::writeFileBytes(program / c.file, c.content);
        frozen = c.frozen;
        keepFilesAsTheyAreNow();
        relaunchFromTheKeptFiles(seed);
        EXPECT_EQ(lab->liveState.get().statusDescription, c.status);
        EXPECT_EQ(lab->liveState.get().interruptedChangeOutcome,
                  std::string(TessellariumRecoveryLabController::kInterruptedChangeLeft));
        EXPECT_TRUE(lab->liveState.get().lastErrorDescription.has_value());
        EXPECT_EQ(readFile(program / c.file), c.content);
        EXPECT_EQ(activeDatabaseName(), "current-a");
        EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "stop"), 0);
        frozen = false;
    }
}

// A rollback archive that is gone although its journal still names it was committed and removed since
// (by hand, say), while the active state it holds may already be gone too: the launch says the change
// needs attention and leaves both journals, the consensus files and the state as it found them, rather
// than dropping the only record of the change as an archive that never was. So does an archive whose
// seed copy cannot be read: it is read before the first file changes.
TEST_F(InterruptedRestore, ALaunchWhoseRollbackArchiveVanishedAfterItsCommitNeedsAttentionAndKeepsTheJournals)
{
    const struct {
        const char* name;
        bool withTransition;
        // What went of the rollback archive.
        std::function<void(const TessellariumRecoveryLabArchiveManifest&)> remove;
    } cases[] = {
        {"setup rollback journal only", false,
         [](const auto& archived) { fs::remove_all(archived.archivePath); }},
        {"with a consensus transition", true,
         [](const auto& archived) { fs::remove_all(archived.archivePath); }},
        {"its sealed seed copy, with a consensus transition", true,
         [](const auto& archived) { fs::remove(*archived.archivedSeedCopyPath); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool withTransition = c.withTransition;
        seed = kSeedA;
        makeLocalSetup("current-a");
        auto& files = TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab);
        const auto archived = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
        files.writeSetupRollbackJournal(archived.archivePath, std::nullopt,
                                        TessellariumRecoveryLabArchiveTransactionPurpose::startFresh);
        if (withTransition) {
            files.beginFreshSetupConsensusTransition(archived);
            test::writeFileBytes(daemon / "consensus.db", "new chain");
        }
        ASSERT_TRUE(archived.archivedSeedCopyPath);
        c.remove(archived);
        const auto transitionJournal =
            program / TessellariumRecoveryLabController::kConsensusTransitionJournalFileName;
        const auto journalBytes = readFile(journal());
        const auto transitionBytes = withTransition ? readFile(transitionJournal) : std::string();
        keepFilesAsTheyAreNow();
        relaunchFromTheKeptFiles(std::nullopt);

        const auto& state = lab->liveState.get();
        EXPECT_EQ(state.statusDescription, "Interrupted setup recovery needs attention.");
        EXPECT_EQ(state.interruptedChangeOutcome,
                  std::string(TessellariumRecoveryLabController::kInterruptedChangeLeft));
        EXPECT_TRUE(state.lastErrorDescription.has_value());
        EXPECT_TRUE(state.hasPendingConsensusTransitionRecovery);
        EXPECT_EQ(readFile(journal()), journalBytes);
        EXPECT_EQ(fs::exists(transitionJournal), withTransition);
        if (withTransition) {
            EXPECT_EQ(readFile(transitionJournal), transitionBytes);
            EXPECT_EQ(readFile(daemon / "consensus.db"), "new chain");
        }
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "stop"), 0);
        ASSERT_FALSE(logLines.empty());
        EXPECT_EQ(
            logLines.back().rfind(
                "Recovery Lab/error: Could not recover an interrupted fresh-setup transaction safely: ", 0),
            0u);
        fs::remove(journal());
        fs::remove(transitionJournal);
        fs::remove_all(program / TessellariumRecoveryLabStateFiles::kConsensusTransitionFolderName);
        fs::remove_all(archived.archivePath);
    }
}

// The launch that rolls an uncommitted consensus transition back begins the daemon's state replacement
// before it stops the daemon and puts the old consensus files back, and ends it only once the setup that
// used them is back: at no point may the daemon start, or automatic maintenance edit the chain data, on
// consensus files half put back.
TEST_F(InterruptedRestore, ALaunchBeginsTheStateReplacementBeforeItStopsTheDaemonAndPutsTheConsensusBack)
{
    seed = kSeedA;
    makeLocalSetup("current-a");
    auto& files = TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab);
    const auto archived = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    files.writeSetupRollbackJournal(archived.archivePath, std::nullopt,
                                    TessellariumRecoveryLabArchiveTransactionPurpose::startFresh);
    files.beginFreshSetupConsensusTransition(archived);
    test::writeFileBytes(daemon / "consensus.db", "new chain");
    keepFilesAsTheyAreNow();
    onDurableStep = [this](const std::string& step) {
        if (step == "consensus-restored")
            steps.push_back(step);
    };
    relaunchFromTheKeptFiles(std::nullopt);
    onDurableStep = {};

    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Recovered the setup that was active before interruption.");
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    const auto at = [&](const std::string& step) {
        return std::find(steps.begin(), steps.end(), step) - steps.begin();
    };
    const auto ended =
        std::find_if(steps.begin(), steps.end(),
                     [](const std::string& step) { return step.starts_with("end replacement"); }) -
        steps.begin();
    ASSERT_LT(static_cast<std::size_t>(at("consensus-restored")), steps.size());
    ASSERT_LT(static_cast<std::size_t>(ended), steps.size());
    EXPECT_LT(at("replace"), at("stop"));
    EXPECT_LT(at("stop"), at("consensus-restored"));
    EXPECT_GT(ended, at("consensus-restored"));
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "replace"), 1);
    EXPECT_EQ(steps[ended], "end replacement");
}

// The run is reflected on the operation gate before anything is read; when the gate refuses it (a freeze
// begun a moment ago), nothing is touched, the gate's own words are the run's error and the lab is not
// left running.
TEST_F(InterruptedRestore, AGateThatRefusesTheLaunchRunLeavesItFrozenWithTheGatesOwnText)
{
    seed = kSeedA;
    makeLocalSetup("current-a");
    const auto archived = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).writeSetupRollbackJournal(
        archived.archivePath, std::nullopt, TessellariumRecoveryLabArchiveTransactionPurpose::startFresh);
    const auto journalBytes = readFile(journal());
    const struct {
        const char* name;
        bool frozen;
        std::optional<std::string> gateRefusal;
        std::string error;
    } cases[] = {
        {"frozen before the run", true, std::nullopt,
         "Fresh Installation owner freeze failed. Recovering from seed is unavailable while the exact Fresh "
         "Installation transaction preserves owner state."},
        {"refused by the gate", false, "The freeze began.",
         "Fresh Installation owner freeze failed. The freeze began."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frozen = c.frozen;
        gateRefusal = c.gateRefusal;
        keepFilesAsTheyAreNow();
        relaunchFromTheKeptFiles(std::nullopt);
        const auto& state = lab->liveState.get();
        EXPECT_FALSE(state.isRunning);
        EXPECT_EQ(state.statusDescription, "Interrupted setup recovery remains frozen.");
        EXPECT_EQ(state.lastErrorDescription, c.error);
        EXPECT_EQ(readFile(journal()), journalBytes);
        EXPECT_TRUE(fs::exists(archived.archivePath));
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "finish"), 0);
        EXPECT_TRUE(logLines.empty());
    }
}

// Archive copies and discarded archives a stop left are the owner's state as well: a launch under the
// Fresh Installation freeze leaves them, the first launch after it removes them.
TEST_F(InterruptedRestore, LeftoverArchiveWorkStaysWhileTheOwnerStateIsFrozen)
{
    const auto archives = program / "RecoveryLabArchives";
    test::writeFileBytes(archives / ".staging-0a1b2c3d" / "BackupEngine" / "manifest", "copy");
    test::writeFileBytes(archives / ".discarded-0a1b2c3e" / "BackupEngine" / "manifest", "old");
    frozen = true;
    keepFilesAsTheyAreNow();
    relaunchFromTheKeptFiles(seed);
    EXPECT_TRUE(fs::exists(archives / ".staging-0a1b2c3d"));
    EXPECT_TRUE(fs::exists(archives / ".discarded-0a1b2c3e"));

    frozen = false;
    keepFilesAsTheyAreNow();
    relaunchFromTheKeptFiles(seed);
    EXPECT_FALSE(fs::exists(archives / ".staging-0a1b2c3d"));
    EXPECT_FALSE(fs::exists(archives / ".discarded-0a1b2c3e"));
}

// A consensus transition left by a stop: committed, only its clean-up is left and the new setup stays;
// not committed, the old consensus files come back and the setup is put back from the archive the setup
// rollback journal names, whatever archive the transition names.
TEST_F(InterruptedRestore, ALaunchFinishesACommittedConsensusTransitionAndRollsBackAnUncommittedOne)
{
    const auto saved = savedSetupOfBBehindCurrentA();
    const auto archiveOfA = archive(TessellariumRecoveryLabResetMode::startFresh);
    auto& files = TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab);
    const auto transitionFolder = program / TessellariumRecoveryLabStateFiles::kConsensusTransitionFolderName;

    // Committed: the old consensus goes, the daemon is asked to start, nothing else is touched.
    files.beginFreshSetupConsensusTransition(archiveOfA);
    test::writeFileBytes(daemon / "consensus.db", "new chain");
    files.commitFreshSetupConsensusTransition();
    keepFilesAsTheyAreNow();
    relaunchFromTheKeptFiles(std::nullopt);
    EXPECT_EQ(lab->liveState.get().statusDescription, "Finished cleanup for the committed fresh setup.");
    EXPECT_EQ(lab->liveState.get().interruptedChangeOutcome,
              std::string(TessellariumRecoveryLabController::kInterruptedChangeFinished));
    EXPECT_EQ(readFile(daemon / "consensus.db"), "new chain");
    EXPECT_FALSE(fs::exists(transitionFolder));
    EXPECT_FALSE(
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "start"), steps.end());
    EXPECT_FALSE(fs::exists(program / "BackupEngine"));
    EXPECT_TRUE(fs::exists(archiveOfA.archivePath));
    EXPECT_EQ(logLines.back(),
              "Recovery Lab/action: Finished an interrupted committed setup transaction without "
              "rolling back the verified replacement.");

    // Not committed, under a setup rollback journal naming A's archive while the transition names B's.
    test::writeFileBytes(daemon / "consensus.db", "chain");
    TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).writeSetupRollbackJournal(
        archiveOfA.archivePath, std::nullopt, TessellariumRecoveryLabArchiveTransactionPurpose::startFresh);
    auto otherArchive = archiveOfA;
    otherArchive.archivePath = saved.archivePath;
    TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).beginFreshSetupConsensusTransition(
        otherArchive);
    fs::create_directories(program / "BackupEngine");
    test::writeFileBytes(program / "BackupEngine" / "manifest", "new setup");
    test::writeFileBytes(daemon / "consensus.db", "new chain");
    test::writeFileBytes(daemon / "consensus.db-wal", "new wal");
    keepFilesAsTheyAreNow();
    relaunchFromTheKeptFiles(std::nullopt);
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Recovered the setup that was active before interruption.");
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, std::nullopt);
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    EXPECT_FALSE(fs::exists(daemon / "consensus.db-wal"));
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(activeDatabaseName(), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(transitionFolder));
    EXPECT_TRUE(fs::exists(saved.archivePath));

    // Not committed and without a setup rollback journal: the setup the transition's archive holds is
    // put back under a journal of that archive, which goes once it is back.
    test::writeFileBytes(daemon / "consensus.db", "chain");
    TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).beginFreshSetupConsensusTransition(
        otherArchive);
    test::writeFileBytes(program / "BackupEngine" / "manifest", "new setup");
    test::writeFileBytes(daemon / "consensus.db", "new chain");
    keepFilesAsTheyAreNow();
    relaunchFromTheKeptFiles(std::nullopt);
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Recovered the setup that was active before interruption.");
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, std::nullopt);
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "saved-b");
    EXPECT_EQ(activeDatabaseName(), "saved-b");
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(transitionFolder));
}

// "Create a new Tessellarium" archives the current setup and resets it. A stop anywhere from the first
// item moved until the reset is through is found at the next launch, which puts the setup back as it
// was and says so; the half-made archive does not stay behind as a saved setup.
TEST_F(InterruptedRestore, ALaunchAfterAStopDuringAnArchiveAndResetPutsTheSetupBack)
{
    for (const std::string at : {"staging", "settings", "seed", "reload"}) {
        SCOPED_TRACE(at);
        seed = kSeedA;
        makeLocalSetup("current-a");
        std::optional<std::string> seedAtTheStop;
        if (at == "staging") {
            // Stopped part-way through the staging: the journal written, the engine folder moved.
            const auto archives = program / "RecoveryLabArchives";
            const auto staging = archives / ".staging-0a1b2c3d";
            fs::create_directories(staging);
            fs::rename(program / "BackupEngine", staging / "BackupEngine");
            TessellariumRecoveryLabArchiveTransactionJournal record;
            record.version = 1;
            record.createdAt = tess::now();
            record.rollbackArchivePath = (archives / "2026-12-19-120000-0a1b2c3d").string();
            record.purpose = TessellariumRecoveryLabArchiveTransactionPurpose::startFresh;
            test::writeFileBytes(journal(), encodePrettyRecoveryRecord(record));
            seedAtTheStop = seed;
            keepFilesAsTheyAreNow();
        } else {
            bool stopped = false;
            onResetStep = [&](const std::string& step) {
                if (step == at && !stopped) {
                    stopped = true;
                    seedAtTheStop = seed;
                    keepFilesAsTheyAreNow();
                }
            };
            (void)archive(TessellariumRecoveryLabResetMode::startFresh);
            onResetStep = nullptr;
            ASSERT_TRUE(stopped);
        }
        relaunchFromTheKeptFiles(seedAtTheStop);

        EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
        EXPECT_EQ(activeDatabaseName(), "current-a");
        EXPECT_EQ(readFile(daemon / "Private" / "api-password"), "current-a-password");
        EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
        EXPECT_EQ(seed, std::string(kSeedA));
        EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"), plist::Value("current-a"));
        EXPECT_FALSE(fs::exists(journal()));
        // An archive that was committed stays a saved setup of the setup it put back; one stopped while
        // it was staged never existed.
        const auto saved = lab->listArchiveManifests();
        if (at == "staging") {
            EXPECT_TRUE(saved.empty());
        } else {
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(readFile(fs::path(saved[0].archivePath) / "BackupEngine" / "manifest"), "current-a");
        }
        EXPECT_EQ(lab->liveState.get().statusDescription,
                  "Recovered the setup that was active before interruption.");
        EXPECT_EQ(lab->liveState.get().lastErrorDescription, std::nullopt);
        fs::remove_all(program);
    }
}

// A recovery from entered words stopped (the program killed) at each of its steps, over the program's
// own archive and journal: a launch after a stop before the guided setup knew of the recovery finds the
// setup exactly as before (and says so); after it, the entered seed is installed and the recovery is
// pending, to be resumed by that launch. Never anything in between.
TEST_F(InterruptedRestore, ARecoveryStoppedAtAnyStepIsEitherPendingOrExactlyAsBefore)
{
    struct Point {
        const char* step;
        bool pendingAfter;
    };
    const Point points[] = {
        {"settings", false}, {"seed", false},   {"reload", false}, {"stored", false}, {"handed off", true},
        {"anchors", true},   {"network", true}, {"restore", true}, {"commit", true},  {"done", true},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.step);
        seed = kSeedA;
        needsRecovery = false;
        makeLocalSetup("current-a");
        const auto settingsBefore = settings.values;
        bool submitted = false;
        bool stopped = false;
        std::optional<std::string> seedAtTheStop;
        std::map<std::string, plist::Value> settingsAtTheStop;
        bool submittedAtTheStop = false;
        const auto stopHere = [&](const std::string& step) {
            if (step != point.step || stopped)
                return;
            stopped = true;
            seedAtTheStop = seed;
            settingsAtTheStop = settings.values;
            submittedAtTheStop = submitted;
            keepFilesAsTheyAreNow();
        };
        onResetStep = stopHere;

        auto r = recoveryOverTheLab();
        r.installSeed = [&](std::string phrase, std::function<void()> afterSeedInstalled,
                            std::stop_token) -> QCoro::Task<void> {
            seed = phrase;
            stopHere("stored");
            afterSeedInstalled();
            stopHere("handed off");
            co_return;
        };
        r.installedSeedPhrase = [this] { return seed; };
        r.waitForAuthoritativeRecoveryAnchorState = [&](std::stop_token) -> QCoro::Task<void> {
            stopHere("anchors");
            co_return;
        };
        r.ensureNetworkOperationCanStart = [&](std::stop_token) -> QCoro::Task<void> {
            stopHere("network");
            co_return;
        };
        r.restoreMetadataFromSeedRecoveryBundle =
            [&](std::string, std::optional<std::int64_t>,
                std::stop_token) -> QCoro::Task<TessellariumSeedRecoveryRestoreReport> {
            stopHere("restore");
            TessellariumSeedRecoveryRestoreReport report;
            report.generation = 4;
            co_return report;
        };
        r.commitRecoveredAccountState = [&](std::stop_token) -> QCoro::Task<void> {
            stopHere("commit");
            co_return;
        };
        lab->installSeedRecoveryServices(r);
        TessellariumSeedRecoveryRequest request;
        request.seedPhrase = kSeedB;
        // The background recovery's handoff: the guided setup now knows of the recovery.
        request.afterSeedInstalled = [&] { submitted = true; };
        (void)test::runSync(lab->recoverFromEnteredSeed(std::move(request)));
        stopHere("done");
        onResetStep = nullptr;
        ASSERT_TRUE(stopped);

        settings.values = settingsAtTheStop;
        relaunchFromTheKeptFiles(seedAtTheStop);
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_EQ(submittedAtTheStop, point.pendingAfter);
        if (!point.pendingAfter) {
            EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
            EXPECT_EQ(activeDatabaseName(), "current-a");
            EXPECT_EQ(seed, std::string(kSeedA));
            EXPECT_EQ(settings.values, settingsBefore);
            // The archive the rollback came from stays a saved setup.
            const auto saved = lab->listArchiveManifests();
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(readFile(fs::path(saved[0].archivePath) / "BackupEngine" / "manifest"), "current-a");
            EXPECT_EQ(lab->liveState.get().statusDescription,
                      "Recovered the setup that was active before interruption.");
        } else {
            // The entered seed is the installed one and the recovery pending, so the launch resumes it
            // with that seed; the setup it replaced is a saved setup.
            EXPECT_EQ(seed, std::string(kSeedB));
            ASSERT_EQ(lab->listArchiveManifests().size(), 1u);
            EXPECT_FALSE(fs::exists(program / "BackupEngine" / "manifest"));
            EXPECT_EQ(lab->liveState.get().statusDescription, "Recovery Lab is idle.");
        }
        lab.reset();
        test::drainEventLoop();
        fs::remove_all(home.path());
        fs::create_directories(home.path());
        settings.values.clear();
        SavedSetups::SetUp();
    }
}

// A recovery from entered words that fails while it still holds the archive's journal (before the
// entered seed is in place) never committed its change: the archived setup comes back whole and stays a
// saved setup. A failure after the seed is in place leaves the recovery to be retried on that seed.
TEST_F(SavedSetups, ARecoveryFromEnteredWordsThatFailsBeforeItsSeedIsInPlacePutsTheArchivedSetupBack)
{
    for (const bool failsBeforeTheSeed : {true, false}) {
        SCOPED_TRACE(failsBeforeTheSeed ? "before the seed is in place" : "after the seed is in place");
        fs::remove_all(program);
        seed = kSeedA;
        needsRecovery = false;
        makeLocalSetup("current-a");
        test::writeFileBytes(daemon / "consensus.db-wal", "chain log");
        const auto anchors = program / "BackupEngine" / "RecoveryAnchorJournal.json";
        (void)markRecoveryAnchorBroadcastPending(std::vector<std::uint8_t>{1, 2, 3}, 30, anchors);
        steps.clear();
        logLines.clear();
        auto r = recoveryOverTheLab();
        r.installSeed = [&](std::string phrase, std::function<void()> afterSeedInstalled,
                            std::stop_token) -> QCoro::Task<void> {
            seed = phrase;
            if (failsBeforeTheSeed)
                throw std::runtime_error("The daemon refused the entered seed.");
            afterSeedInstalled();
            co_return;
        };
        r.installedSeedPhrase = [this] { return seed; };
        r.waitForAuthoritativeRecoveryAnchorState = [](std::stop_token) -> QCoro::Task<void> {
            throw std::runtime_error("No confirmed recovery checkpoint was found.");
            co_return;
        };
        lab->installSeedRecoveryServices(r);
        TessellariumSeedRecoveryRequest request;
        request.seedPhrase = kSeedB;
        const auto text = test::failureTextOf<std::exception>(
            [&] { (void)test::runSync(lab->recoverFromEnteredSeed(std::move(request))); });
        EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
        EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
        const auto saved = lab->listArchiveManifests();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(readFile(fs::path(saved[0].archivePath) / "BackupEngine" / "manifest"), "current-a");
        if (!failsBeforeTheSeed) {
            EXPECT_EQ(text, "No confirmed recovery checkpoint was found.");
            EXPECT_EQ(seed, std::string(kSeedB));
            EXPECT_FALSE(fs::exists(program / "BackupEngine" / "manifest"));
            continue;
        }
        EXPECT_EQ(text, "Recovery Lab failed. The setup transition could not be committed. Tessellarium "
                        "restored the exact archived setup automatically. Cause: The daemon refused the "
                        "entered seed.");
        expectSetupPutBack("current-a");
        EXPECT_TRUE(
            fs::exists(program / "RecoveryLabFailureEvidence" /
                       (fs::path(saved[0].archivePath).filename().string() + "-FreshSetupFailure.txt")));
        // The setup's daemon folder came back whole in one exchange, and nothing of the exchange is left;
        // the engine took up the anchor journal that came back with its folder; its daemon was brought up.
        for (const auto& entry : fs::directory_iterator(program))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".tessellarium-renterd-replacement-"))
                << entry.path();
        EXPECT_EQ(readFile(daemon / "Private" / "api-password"), "current-a-password");
        for (const char* step : {"import anchors RecoveryAnchorJournal.json", "start restored"})
            EXPECT_NE(std::find(steps.begin(), steps.end(), step), steps.end()) << step;
        EXPECT_NE(std::find(logLines.begin(), logLines.end(),
                            "Recovery Lab/action: The setup transition failed before commit, so Tessellarium "
                            "automatically restored the exact archived state from " +
                                saved[0].archivePath + "."),
                  logLines.end());
    }
}

// A failure once the archive is committed (the cleared settings cannot be saved) never leaves the
// engine holding a setup whose folder went into the archive: the setup is put back whole, the engine
// reloads it, and the archive that only the failed reset made is gone.
TEST_F(SavedSetups, AResetThatFailsAfterItsArchiveIsCommittedPutsTheSetupBack)
{
    makeLocalSetup("first");
    auto services = scripted();
    const auto replace = services.replaceRestorableSettings;
    services.replaceRestorableSettings = [replace](const std::map<std::string, plist::Value>& values) {
        if (values.empty())
            throw std::runtime_error("The settings could not be saved.");
        replace(values);
    };
    lab->installArchiveServices(services);
    const auto text = test::failureTextOf<BackupEngineError>(
        [&] { (void)archive(TessellariumRecoveryLabResetMode::startFresh); });
    EXPECT_EQ(text,
              "Recovery Lab failed. The setup transition could not be committed. Tessellarium restored the "
              "exact archived setup automatically. Cause: Recovery Lab transaction failed. The cleared setup "
              "preferences could not be committed; automatic rollback is required.");
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "first");
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    EXPECT_FALSE(
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
    EXPECT_EQ(activeDatabaseName(), "first");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"), plist::Value("first"));
    EXPECT_EQ(manifestCount, 1);
    // The archive stays as a saved setup of the setup that came back.
    const auto saved = lab->listArchiveManifests();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readFile(fs::path(saved[0].archivePath) / "BackupEngine" / "manifest"), "first");
    EXPECT_FALSE(fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName));
    EXPECT_FALSE(lab->liveState.get().isRunning);
}

// The diagnostics window's human recovery test by hand: "Archive Local State + Start Fresh" leaves no
// snapshot, setting or seed of this setup active (the fresh setup's daemon has stored a new seed of its
// own), and "Restore Latest Archive" brings back this very setup, its snapshot, its settings and its seed.
TEST_F(SavedSetups, TheCardsArchiveStartsFreshAndItsRestoreBringsBackTheSameSetup)
{
    makeLocalSetup("current-a");
    retainedDatabases = {"current-a"};
    const auto actions = makeRecoveryLabActions(*lab);
    test::runSync(actions.archiveLocalStateAndStartFresh({}));
    const auto saved = lab->listArchiveManifests();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readFile(fs::path(saved[0].archivePath) / "BackupEngine" / "manifest"), "current-a");
    EXPECT_FALSE(fs::exists(program / "BackupEngine" / "manifest"));
    EXPECT_EQ(manifestCount, 0);
    EXPECT_EQ(seed, std::string(kSeedStoredByFreshDaemon));
    EXPECT_FALSE(settings.values.contains("TessellariumInternetUsagePolicy"));

    test::runSync(actions.restoreLatestSavedSetup({}));
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(activeDatabaseName(), "current-a");
    EXPECT_EQ(manifestCount, 1);
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"), plist::Value("current-a"));
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, std::nullopt);
}

// What only the card's archive passes (no baseline kept, a hand request, no authorization) is what the
// archive takes; a baseline or a capability that does not fit is refused before anything changes.
TEST_F(SavedSetups, AnArchiveRequestWhoseOptionsDoNotFitIsRefusedBeforeAnythingChanges)
{
    const std::string nonce(64, 'a');
    const std::string retention =
        "Recovery Lab archive failed. Exact baseline archive retention is restricted to "
        "the marker-gated Fresh Installation stop-after-archive path.";
    const std::string capability =
        "Recovery Lab archive failed. Fresh Installation archive retention requires its exact 256-bit "
        "transaction nonce and strictly positive durable recovery generation.";
    struct Case {
        const char* name;
        TessellariumRecoveryLabResetMode mode;
        TessellariumRecoveryLabArchiveOptions options;
        std::string refusal;
    };
    using Authorization = TessellariumFreshInstallationOwnerMutationAuthorization;
    const auto start = TessellariumRecoveryLabResetMode::startFresh;
    const auto stop = TessellariumRecoveryLabResetMode::stopAfterArchive;
    const std::vector<Case> cases = {
        {"a baseline kept while starting fresh", start, {true, false, Authorization{nonce, 1}}, retention},
        {"a baseline without a capability", stop, {true, true, std::nullopt}, capability},
        {"a capability without a baseline", stop, {false, false, Authorization{nonce, 1}}, capability},
        {"a hand request with a capability", stop, {true, true, Authorization{nonce, 1}}, capability},
        {"a guarded request without one", stop, {false, false, std::nullopt}, capability},
        {"an upper-case nonce", stop, {true, false, Authorization{"A" + nonce.substr(1), 1}}, capability},
        {"a 63-character nonce", stop, {true, false, Authorization{nonce.substr(1), 1}}, capability},
        {"a generation of 0", stop, {true, false, Authorization{nonce, 0}}, capability},
    };
    makeLocalSetup("current-a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                      (void)test::runSync(lab->archiveLocalStateAndReset(
                          c.mode, TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, {},
                          false, c.options));
                  }),
                  c.refusal);
    }
    // While a Fresh Installation freezes the owner's state, an ordinary request is refused before the
    // operation gate is even asked.
    frozen = true;
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] {
            (void)test::runSync(lab->archiveLocalStateAndReset(
                start, TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));
        }),
        "Recovery Lab archive failed. Another Recovery Lab archive/reset action is unavailable while the "
        "exact Fresh Installation transaction owns state.");
    frozen = false;
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_TRUE(steps.empty());
}

// A fresh start is committed only once the daemon it starts for the new setup has stored the new seed:
// the start permission opened, automatic starts allowed again, the clean start, the commit (the chain
// data set aside discarded, both journals gone), the permission taken back, and the outcome logged with
// the archive's path.
TEST_F(SavedSetups, AFreshStartCommitsOnceTheNewDaemonHasStoredItsSeed)
{
    makeLocalSetup("current-a");
    const auto manifest = archive(TessellariumRecoveryLabResetMode::startFresh);
    EXPECT_EQ(seed, std::string(kSeedStoredByFreshDaemon));
    EXPECT_FALSE(fs::exists(daemon / "consensus.db"));
    EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
    EXPECT_FALSE(
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
    EXPECT_FALSE(freshStartAllowed);
    const auto at = [&](const std::string& step) { return std::find(steps.begin(), steps.end(), step); };
    ASSERT_NE(at("finish fresh start"), steps.end());
    EXPECT_LT(at("allow fresh start"), at("end replacement"));
    EXPECT_LT(at("end replacement"), at("start fresh"));
    EXPECT_LT(at("start fresh"), at("finish fresh start"));
    const auto stored =
        std::find(logLines.begin(), logLines.end(),
                  "Recovery Lab/action: The new Tessellarium seed is stored safely. Setup can "
                  "continue while Ziz3 Oreve starts and reconnects in the background.");
    ASSERT_NE(stored, logLines.end());
    ASSERT_NE(std::next(stored), logLines.end());
    EXPECT_EQ(*std::next(stored), "Recovery Lab/action: Archived local state to " + manifest.archivePath +
                                      " and started a fresh setup without deleting remote data.");
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Fresh setup is active while Ziz3 Oreve starts in the background. Archive is ready at " +
                  manifest.archivePath + ".");
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, std::nullopt);
}

// A fresh daemon that is not queued, or that stores no seed within 30 seconds (looked at every 250 ms on
// the virtual clock), fails the fresh start before its commit: the fresh daemon is stopped, the archived
// setup goes back with its chain data and seed, its daemon is started again, the start permission is
// taken back at the run's end, and the failure says why.
TEST_F(SavedSetups, AFreshStartWhoseDaemonStoresNoSeedPutsTheArchivedSetupBack)
{
    struct Case {
        const char* name;
        bool starts;
        bool storesSeed;
        std::string error;
        std::chrono::milliseconds waited;
    };
    const std::vector<Case> cases = {
        {"the launch is not queued", false, false,
         "Recovery Lab failed. Fresh renterd launch was not queued: process not running.",
         std::chrono::milliseconds(0)},
        {"no seed is stored in time", true, false,
         "Recovery Lab failed. The new Tessellarium seed was not stored safely before setup timed out. "
         "renterd stopped; no process.",
         std::chrono::seconds(30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed = kSeedA;
        makeLocalSetup("current-a");
        test::writeFileBytes(daemon / "consensus.db-wal", "chain log");
        freshDaemonStarts = c.starts;
        freshDaemonStoresSeed = c.storesSeed;
        steps.clear();
        (*clock).advance(std::chrono::minutes(1));
        const auto began = tess::now();
        std::variant<std::monostate, TessellariumRecoveryLabArchiveManifest, std::exception_ptr> outcome;
        bool done = false;
        auto runner = test::detail::capture<TessellariumRecoveryLabArchiveManifest>(
            lab->archiveLocalStateAndReset(
                TessellariumRecoveryLabResetMode::startFresh,
                TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation),
            outcome, done);
        // The clock moves only here: to each look of the wait in turn.
        test::drainEventLoop();
        while (!done && (*clock).wakeNext())
            test::drainEventLoop();
        ASSERT_TRUE(done);
        const auto waited = tess::now() - began;
        EXPECT_GE(waited, c.waited);
        EXPECT_LE(waited, c.waited + std::chrono::milliseconds(250));
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome));
        EXPECT_EQ(
            test::failureTextOf<BackupEngineError>(
                [&] { std::rethrow_exception(std::get<std::exception_ptr>(outcome)); }),
            "Recovery Lab failed. The setup transition could not be committed. Tessellarium restored the "
            "exact archived setup automatically. Cause: " +
                c.error);

        expectSetupPutBack("current-a");
        const auto at = [&](const std::string& step) { return std::find(steps.begin(), steps.end(), step); };
        ASSERT_NE(at("start fresh"), steps.end());
        // The fresh daemon is stopped before the setup goes back, and the setup's own started after.
        const auto stopAfter = std::find(at("start fresh"), steps.end(), "stop");
        ASSERT_NE(stopAfter, steps.end());
        const auto restoredStart = std::find(stopAfter, steps.end(), "start restored");
        EXPECT_NE(restoredStart, steps.end());
        // The change's start permission is taken back as its run ends, after the setup is back: not
        // before the rollback, whose state replacement keeps every start off meanwhile.
        EXPECT_EQ(std::find(at("start fresh"), restoredStart, "finish fresh start"), restoredStart);
        EXPECT_NE(std::find(restoredStart, steps.end(), "finish fresh start"), steps.end());
        EXPECT_LT(std::find(at("start fresh"), steps.end(), "replace"), stopAfter);
        EXPECT_FALSE(freshStartAllowed);
        EXPECT_EQ(lab->liveState.get().lastErrorDescription, c.error);
        EXPECT_FALSE(lab->liveState.get().isRunning);
    }
}

// The clean start on the seed entered for a recovery: the incomplete recovery state archived and cleared,
// the entered seed kept and installed again, the chain data set aside, the clean local state and the
// recovered account waited for, then the commit, the journals retired and the daemon's policy and
// protection applied again, in that order.
TEST_F(SavedSetups, ACleanStartInstallsTheEnteredSeedAgainAndCommitsOnceTheAccountIsEnabled)
{
    makeLocalSetup("incomplete");
    needsRecovery = true;
    steps.clear();
    const auto manifest = test::runSync(
        lab->startCleanWithRecoveredSeed(TessellariumRecoveryLabController::kStartCleanConfirmation));
    EXPECT_EQ(
        steps,
        (std::vector<std::string>{
            "check archive local state",
            "gate Archiving incomplete recovery state before starting clean with the entered seed.",
            "replace", "stop", "reload", "reset daemon service", "allow fresh start",
            "end replacement, starts suppressed", "install seed",
            "enable account: Tessellarium activated a clean local account with the preserved seed. Ziz3 "
            "Oreve synchronization and account preparation will continue automatically.",
            "refresh", "apply policy", "apply preset", "finish fresh start", "finish"}));
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_FALSE(needsRecovery);
    EXPECT_EQ(activeDatabaseName(), "clean");
    EXPECT_FALSE(fs::exists(program / "BackupEngine" / "manifest"));
    EXPECT_EQ(readFile(fs::path(manifest.archivePath) / "BackupEngine" / "manifest"), "incomplete");
    // The new account's chain data is its own: the old files went with the commit.
    EXPECT_FALSE(fs::exists(daemon / "consensus.db"));
    EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
    EXPECT_FALSE(
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
    EXPECT_EQ(logLines.back(),
              "Recovery Lab/action: Archived incomplete recovery state, preserved the entered "
              "seed, and did not delete remote protected data.");
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Incomplete recovery state was archived. The entered seed is ready for a clean account start.");
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, std::nullopt);
    EXPECT_FALSE(lab->liveState.get().isRunning);
}

// Every step of a change under its setup rollback journal that fails before the commit puts the archived
// setup back whole (daemon state, engine, settings, seed, chain data), removes the journal, keeps the
// archive as a saved setup and the failure's evidence, and tells the user so.
TEST_F(SavedSetups, AChangeThatFailsUnderItsJournalIsRolledBackToTheArchivedSetup)
{
    const std::string notVerified =
        "Tessellarium refused to start clean because this Mac is not in a verified "
        "seed-recovery state.";
    struct Case {
        const char* name;
        TessellariumRecoveryLabResetMode mode;
        std::function<void(SavedSetups&)> arrange;
        std::string cause;
        // The daemon of the new setup wrote a log before the step failed.
        bool daemonLogged = false;
    };
    const auto clean = TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed;
    const std::vector<Case> cases = {
        {"the entered seed is gone after the reset", clean,
         [](SavedSetups& t) {
             // Only the reset's reload: the rollback's own reload comes after the seed is back.
             t.onResetStep = [&t, once = std::make_shared<bool>(true)](const std::string& step) {
                 if (step == "reload" && std::exchange(*once, false))
                     t.seed.reset();
             };
         },
         "Start clean failed. The entered Tessellarium seed was unavailable after incomplete state was "
         "archived."},
        {"the seed install fails", clean,
         [](SavedSetups& t) {
             t.cleanStartStep = [&t](const std::string& step) {
                 if (step != "install")
                     return;
                 test::writeFileBytes(t.daemon / "renterd.log", "daemon log");
                 throw BackupEngineError::stageFailed("Seed recovery", "The daemon did not start.");
             };
         },
         "Seed recovery failed. The daemon did not start.", true},
        {"no clean local state within 30 seconds", clean,
         [](SavedSetups& t) { t.installedDaemonMakesDatabase = false; },
         "Tessellarium could not create the clean local Ziz3 Oreve state within 30 seconds. The previous "
         "setup "
         "remains the rollback owner."},
        {"the account is no longer waiting for its recovery", clean,
         [](SavedSetups& t) {
             t.cleanStartStep = [&t](const std::string& step) {
                 if (step == "install")
                     t.needsRecovery = false;
             };
         },
         notVerified},
        {"the account enabling fails", clean,
         [](SavedSetups& t) {
             t.cleanStartStep = [](const std::string& step) {
                 if (step == "enable")
                     throw BackupEngineError::stageFailed("Seed recovery", "The account was not enabled.");
             };
         },
         "Seed recovery failed. The account was not enabled."},
        {"the seed cannot be removed for a fresh start", TessellariumRecoveryLabResetMode::startFresh,
         [](SavedSetups& t) {
             t.onResetStep = [](const std::string& step) {
                 if (step == "seed")
                     throw std::runtime_error("The keychain refused the removal.");
             };
         },
         "The keychain refused the removal."},
        // The archive would hold the account's only copy: an active seed other than the one the copy
        // opens to is never deleted.
        {"the archived seed copy opens to another phrase than the active seed",
         TessellariumRecoveryLabResetMode::startFresh,
         [](SavedSetups& t) {
             t.onResetStep = [&t](const std::string& step) {
                 if (step == "settings")
                     t.seed = std::string(kSeedB);
                 if (step == "seed")
                     ADD_FAILURE() << "the active seed was deleted";
             };
         },
         "The archived seed copy did not match the active Keychain seed."},
        {"the cleared settings cannot be saved for a reset",
         TessellariumRecoveryLabResetMode::resetKeepingSeed,
         [](SavedSetups& t) {
             t.onResetStep = [](const std::string& step) {
                 if (step == "settings")
                     throw std::runtime_error("The settings could not be saved.");
             };
         },
         "Recovery Lab transaction failed. The cleared setup preferences could not be committed; automatic "
         "rollback is required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program);
        seed = kSeedA;
        needsRecovery = c.mode == clean;
        onResetStep = nullptr;
        cleanStartStep = nullptr;
        installedDaemonMakesDatabase = true;
        makeLocalSetup("incomplete");
        test::writeFileBytes(daemon / "consensus.db-wal", "chain log");
        c.arrange(*this);
        logLines.clear();
        steps.clear();
        (*clock).advance(std::chrono::minutes(1));
        const auto failure = runOnVirtualClock(lab->archiveLocalStateAndReset(
            c.mode, TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));
        ASSERT_TRUE(failure);
        EXPECT_EQ(
            test::failureTextOf<BackupEngineError>([&] { std::rethrow_exception(failure); }),
            "Recovery Lab failed. The setup transition could not be committed. Tessellarium restored the "
            "exact archived setup automatically. Cause: " +
                c.cause);
        // The archived setup is the active one again, with its chain data and seed.
        expectSetupPutBack("incomplete");
        EXPECT_EQ(readFile(daemon / "Private" / "api-password"), "incomplete-password");
        // The archive stays as a saved setup, and the failure's evidence beside the program's data.
        const auto saved = lab->listArchiveManifests();
        ASSERT_EQ(saved.size(), 1u);
        const auto name = fs::path(saved[0].archivePath).filename().string();
        EXPECT_EQ(readFile(fs::path(saved[0].archivePath) / "BackupEngine" / "manifest"), "incomplete");
        const auto evidence = program / "RecoveryLabFailureEvidence";
        EXPECT_EQ(readFile(evidence / (name + "-FreshSetupFailure.txt")), "renterd stopped; no process.\n");
        const auto log = evidence / (name + "-FreshSetupFailure-renterd.log");
        EXPECT_EQ(fs::exists(log), c.daemonLogged);
        if (c.daemonLogged)
            EXPECT_EQ(readFile(log), "daemon log");
        struct stat info {};
        ASSERT_EQ(::stat(evidence.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // The rollback held the daemon under a state replacement, stopped, and started it again after.
        const auto at = [&](const std::string& step) { return std::find(steps.begin(), steps.end(), step); };
        ASSERT_NE(at("replace"), steps.end());
        EXPECT_LT(at("replace"), std::find(at("replace"), steps.end(), "stop"));
        EXPECT_NE(std::find(at("replace"), steps.end(), "end replacement"), steps.end());
        EXPECT_NE(std::find(at("replace"), steps.end(), "start restored"), steps.end());
        // The archived daemon state is put back whole before its daemon starts.
        EXPECT_LT(std::find(at("replace"), steps.end(), "restore daemon state"),
                  std::find(at("replace"), steps.end(), "start restored"));
        EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive/reset failed.");
        EXPECT_EQ(lab->liveState.get().lastErrorDescription, c.cause);
        EXPECT_EQ(logLines,
                  (std::vector<std::string>{
                      "Recovery Lab/action: The setup transition failed before commit, so Tessellarium "
                      "automatically restored the exact archived state from " +
                          saved[0].archivePath + ".",
                      "Recovery Lab/error: Recovery Lab archive/reset failed: " + c.cause +
                          " Tessellarium restored the exact archived setup automatically."}));
        EXPECT_FALSE(lab->liveState.get().isRunning);
        EXPECT_EQ(steps.back(), "finish");
    }
}

// A rollback that fails itself leaves the setup rollback journal and the archive for the next launch, and
// says that it needs attention.
TEST_F(SavedSetups, ARollbackThatFailsKeepsTheJournalAndTheArchiveForTheNextLaunch)
{
    makeLocalSetup("incomplete");
    needsRecovery = true;
    auto services = scripted();
    bool keyLost = false;
    services.sealingKey = [this, &keyLost] {
        if (keyLost)
            throw std::runtime_error("Keychain is locked.");
        return key;
    };
    lab->installArchiveServices(services);
    cleanStartStep = [&keyLost](const std::string& step) {
        if (step == "enable") {
            keyLost = true;
            throw BackupEngineError::stageFailed("Seed recovery", "The account was not enabled.");
        }
    };
    logLines.clear();
    const auto failure = runOnVirtualClock(
        lab->archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed,
                                       TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));
    ASSERT_TRUE(failure);
    ASSERT_TRUE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
    const auto journal =
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).readSetupRollbackJournal();
    ASSERT_TRUE(journal);
    const auto path = journal->rollbackArchivePath;
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { std::rethrow_exception(failure); }),
        "Recovery Lab failed. The setup transition failed, and automatic rollback also failed. The complete "
        "archive remains at " +
            path + ".");
    EXPECT_EQ(readFile(fs::path(path) / "BackupEngine" / "manifest"), "incomplete");
    EXPECT_TRUE(
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
    EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive rollback needs attention.");
    EXPECT_EQ(lab->liveState.get().lastErrorDescription,
              "Archive transition failed and automatic rollback needs attention.");
    EXPECT_EQ(logLines,
              (std::vector<std::string>{
                  "Recovery Lab/error: The setup transition failed (Seed recovery failed. The account "
                  "was not enabled.); automatic archive rollback also failed (Keychain is locked.). The "
                  "archive remains available at " +
                  path + "."}));
    EXPECT_FALSE(freshStartAllowed);
    EXPECT_FALSE(lab->liveState.get().isRunning);

    // The next launch takes the rollback up again from the journal.
    keyLost = false;
    lab = std::make_unique<TessellariumRecoveryLabController>(settings, [this] {
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [this] { return std::optional<fs::path>(program); };
        environment.readActiveWalletSeedPhrase = [this] { return seed; };
        environment.appendActivityLogEntry = [](const std::string&, const std::string&, const std::string&) {
        };
        return environment;
    }());
    lab->installArchiveServices(services);
    test::driveEventLoopUntil([this] { return lab->liveState.get().interruptedChangeOutcome.has_value(); });
    EXPECT_EQ(lab->liveState.get().interruptedChangeOutcome,
              std::string(TessellariumRecoveryLabController::kInterruptedChangeRolledBack));
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "incomplete");
    EXPECT_EQ(readFile(daemon / "consensus.db"), "chain");
    EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
}

// An unguarded stop after archive prunes the older saved setups of the same seed once it is committed;
// another seed's saved setup stays.
TEST_F(SavedSetups, AStopAfterArchivePrunesTheSupersededSavedSetupsOfItsSeed)
{
    seed = kSeedB;
    makeLocalSetup("saved-b");
    const auto ofB = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    seed = kSeedA;
    makeLocalSetup("older-a");
    const auto older = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    seed = kSeedA;
    makeLocalSetup("newer-a");
    const auto newer = archive(TessellariumRecoveryLabResetMode::stopAfterArchive);
    EXPECT_FALSE(fs::exists(older.archivePath));
    std::set<std::string> left;
    for (const auto& manifest : lab->listArchiveManifests())
        left.insert(manifest.archivePath);
    EXPECT_EQ(left, (std::set<std::string>{ofB.archivePath, newer.archivePath}));
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Local state is archived and services are stopped. Archive is ready at " + newer.archivePath +
                  ".");
}

// A fresh start without the neighbours that start the new setup's daemon is refused before anything
// changes: a setup committed without a daemon that stored its seed would be an account nobody can recover.
TEST_F(SavedSetups, AFreshStartWithoutItsDaemonStartIsRefusedBeforeAnythingChanges)
{
    makeLocalSetup("current-a");
    auto services = scripted();
    services.startFreshDaemon = nullptr;
    lab->installArchiveServices(std::move(services));
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)archive(TessellariumRecoveryLabResetMode::startFresh); }),
              "Recovery Lab archive failed. Archiving the local setup is not available.");
    EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "current-a");
    EXPECT_EQ(seed, std::string(kSeedA));
    EXPECT_TRUE(lab->listArchiveManifests().empty());
}

} // namespace

namespace {

constexpr const char* kDaemonStillRunning =
    "Recovery Lab failed. Ziz3 Oreve is still running after it was asked to stop, so nothing of the setup "
    "was moved.";

std::string failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
}

} // namespace

// The stop never says that it failed, so the archive asks what still runs after it: a daemon that still
// runs, or one the question cannot rule out, keeps every item, the seed and the settings where they were,
// with nothing archived; one that ended lets the archive go on.
TEST_F(SavedSetups, AnArchiveMovesNothingWhileTheStoppedDaemonMayStillRun)
{
    struct Case {
        const char* name;
        std::function<bool()> answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"it still runs", [] { return true; }, kDaemonStillRunning},
        {"the process table cannot be read",
         []() -> bool { throw std::runtime_error("The process table could not be read."); },
         "The process table could not be read."},
    };
    makeLocalSetup("first");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto services = scripted();
        services.isDaemonStillRunning = [&c](std::stop_token) -> QCoro::Task<bool> { co_return c.answer(); };
        lab->installArchiveServices(services);
        logLines.clear();
        const auto failure = runOnVirtualClock(lab->archiveLocalStateAndReset(
            TessellariumRecoveryLabResetMode::startFresh,
            TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failureText(failure), c.error);
        EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive/reset failed.");
        EXPECT_EQ(logLines,
                  (std::vector<std::string>{"Recovery Lab/error: Recovery Lab archive/reset failed: " +
                                            c.error + " No active state was committed."}));
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
        EXPECT_EQ(readFile(program / "BackupEngine" / "manifest"), "first");
        EXPECT_EQ(activeDatabaseName(), "first");
        EXPECT_EQ(seed, std::string(kSeedA));
        EXPECT_TRUE(lab->listArchiveManifests().empty());
        EXPECT_FALSE(lab->liveState.get().isRunning);
    }

    // Ended after all: the archive goes on.
    auto services = scripted();
    services.isDaemonStillRunning = [](std::stop_token) -> QCoro::Task<bool> { co_return false; };
    lab->installArchiveServices(services);
    EXPECT_FALSE(runOnVirtualClock(
        lab->archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::startFresh,
                                       TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation)));
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
    EXPECT_EQ(seed, std::string(kSeedStoredByFreshDaemon));
}

// A fresh start that fails is rolled back; when the daemon of that start does not stop, the way back
// moves nothing either: the journal and the archive stay for the next launch, and the run says so.
TEST_F(SavedSetups, ARollbackWhoseDaemonDoesNotStopLeavesTheJournalAndTheArchiveForTheNextLaunch)
{
    makeLocalSetup("first");
    freshDaemonStarts = false;
    auto services = scripted();
    int asked = 0;
    services.isDaemonStillRunning = [&asked](std::stop_token) -> QCoro::Task<bool> { co_return ++asked > 1; };
    lab->installArchiveServices(services);
    logLines.clear();
    const auto failure = runOnVirtualClock(
        lab->archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::startFresh,
                                       TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));
    ASSERT_TRUE(failure);
    EXPECT_EQ(asked, 2);
    const auto journal =
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).readSetupRollbackJournal();
    ASSERT_TRUE(journal);
    const auto path = journal->rollbackArchivePath;
    EXPECT_EQ(failureText(failure),
              "Recovery Lab failed. The setup transition failed, and automatic rollback also failed. The "
              "complete archive remains at " +
                  path + ".");
    EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive rollback needs attention.");
    ASSERT_FALSE(logLines.empty());
    EXPECT_NE(logLines.back().find(std::string("automatic archive rollback also failed (") +
                                   kDaemonStillRunning + ")"),
              std::string::npos)
        << logLines.back();
    EXPECT_EQ(readFile(fs::path(path) / "BackupEngine" / "manifest"), "first");
    EXPECT_FALSE(lab->liveState.get().isRunning);
}

} // namespace tess
