// The guarded saved-setup restore over real folders and the real Fresh Installation transaction: the
// funded setup archived under the transaction's capability, the owner state reset to a fresh, seedless
// one as the harness leaves it, then the restore that the nonce and generation alone choose. The
// capability check, the daemon and the consensus check are scripted; the harness test runs the same
// restore through the program's own composition.

#include "core/BackupEngineError.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "engine/recovery/TessellariumConfirmedRecoveryCheckpointReuse.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumFreshInstallationRecords.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "tests/support/ConfirmedRecoveryCheckpoint.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace tess {
namespace {

constexpr const char* kHistoryNotRetained =
    "The retained public Ziz3 Oreve history does not contain the saved setup cursor; seedless Fresh "
    "Installation restore retained B+F without launching an unauthenticated daemon.";

namespace fs = std::filesystem;
using Authorization = TessellariumFreshInstallationOwnerMutationAuthorization;

constexpr const char* kGuardedFundedSeed =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
constexpr std::int64_t kGuardedGeneration = 3;
const std::string kGuardedNonce(64, 'c');

struct GuardedSavedSetupRestore : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory home;
    test::MemorySettings settings;
    fs::path program;
    fs::path daemon;
    std::optional<std::string> seed = std::string(kGuardedFundedSeed);
    bool frozen = true;
    bool cursorRetained = true;
    std::int64_t manifestCount = 0;
    // The engine's guarded reset refuses, as when its empty configuration did not read back exactly.
    bool engineResetFails = false;
    std::int64_t visibleWarpManifests = 0;
    fs::path zira;
    std::function<void()> duringHandOver;
    // What a start of the protected checkpoint-read daemon and the saved Zira state's check meet.
    std::function<void()> duringCheckpointDaemonStart;
    bool warpStateReadable = true;
    std::vector<std::string> steps;
    std::vector<std::string> logLines;
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 9);
    // Set: the key the keychain holds once a staged seed copy exists (one replaced meanwhile).
    std::optional<std::vector<std::uint8_t>> keyAfterSeedCopy;
    std::unique_ptr<TessellariumRecoveryLabController> lab;
    std::unique_ptr<TessellariumFreshInstallationArchiveTransaction> transaction;

    void SetUp() override
    {
        program = home.path() / "Tessellarium";
        daemon = program / "Renterd";
        zira = home.path() / "group" / "Zira";
        // The write boundary's sentinel while the harness freezes the owner's state, and a lock file.
        test::writeFileBytes(zira / ".fresh-installation-file-provider-writeback.freeze", "frozen");
        test::writeFileBytes(zira / "warp-mutation.lock", "");
        // The harness's capability: its nonce and generation while its freeze holds.
        setFreshInstallationOwnerMutationAuthorizationVerifier(
            [this](const std::string& nonce, std::int64_t generation) {
                if (!frozen || nonce != kGuardedNonce)
                    throw BackupEngineError::stageFailed(
                        "Fresh Installation owner freeze",
                        "The Fresh Installation owner-freeze capability did not match.");
                if (generation != kGuardedGeneration)
                    throw BackupEngineError::stageFailed(
                        "Fresh Installation owner freeze",
                        "The destructive Fresh mutation did not match the frozen recovery generation.");
            });
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [this] { return std::optional<fs::path>(program); };
        environment.readActiveWalletSeedPhrase = [this] { return seed; };
        environment.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                                    const std::string& message) {
            logLines.push_back(source + "/" + kind + ": " + message);
        };
        lab = std::make_unique<TessellariumRecoveryLabController>(settings, std::move(environment));
        test::driveEventLoopUntil([this] { return lab->liveState.get().didFinishActiveSeedLookup; });
        lab->installArchiveServices(archiveServices());

        TessellariumFreshInstallationTransactionEnvironment e;
        e.programFolder = [this] { return std::optional<fs::path>(program); };
        e.verifyCapability = [](const Authorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
        };
        e.freezeIsActive = [this] { return frozen; };
        e.readActiveSeed = [this] { return seed; };
        e.sealingKey = [this] {
            std::error_code error;
            if (keyAfterSeedCopy)
                for (fs::recursive_directory_iterator it(transaction->stagingRoot(), error), end;
                     !error && it != end; it.increment(error))
                    if (it->path().filename() == kSavedSetupSeedCopyFileName)
                        return *keyAfterSeedCopy;
            return key;
        };
        e.savedSetupManifests = [this] { return lab->strictArchiveInventory(); };
        // The owner's checkpoint proved from the engine's own anchor journal under the active seed.
        e.proveConfirmedCheckpointReuse = [this](std::int64_t generation) {
            TessellariumCheckpointReuseSources sources;
            sources.requirePersistedEngineStateSafe = [](const std::string&) {};
            sources.requireSavedWarpStateReadable = [](const std::string&) {};
            sources.activeSeedPhrase = [this] { return seed; };
            sources.anchorJournal = program / "BackupEngine" / "RecoveryAnchorJournal.json";
            (void)validateConfirmedRecoveryCheckpointReuse(sources, generation);
        };
        e.requireDaemonQuiescent = [](const Authorization&) {};
        e.captureLocalState = [this](const fs::path& work, TessellariumRecoveryLabArchiveManifest& manifest) {
            lab->copyActiveStateInto(work, manifest);
        };
        transaction = std::make_unique<TessellariumFreshInstallationArchiveTransaction>(std::move(e));
        lab->installGuardedRestoreServices(guardedServices());
    }

    void TearDown() override
    {
        lab.reset();
        test::drainEventLoop();
        setFreshInstallationOwnerMutationAuthorizationVerifier({});
    }

    TessellariumRecoveryLabArchiveServices archiveServices()
    {
        TessellariumRecoveryLabArchiveServices s;
        s.daemonDataDirectory = [this] { return std::optional<fs::path>(daemon); };
        s.readActiveSeed = [this] { return seed; };
        s.storeActiveSeed = [this](const std::string& phrase) { seed = phrase; };
        s.deleteActiveSeed = [this] { seed.reset(); };
        s.captureRestorableSettings = [this] { return settings.values; };
        s.replaceRestorableSettings = [](const std::map<std::string, plist::Value>&) {
            ADD_FAILURE() << "the ordinary settings write was used under the freeze";
        };
        s.reloadLocalState = [this] {
            steps.push_back("reload");
            manifestCount = fs::exists(program / "BackupEngine" / "manifest") ? 1 : 0;
        };
        // The engine's reset after the guarded archive saves its empty configuration under the capability.
        s.resetLocalBackupStateAfterGuardedArchive = [this](const Authorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            if (engineResetFails)
                throw BackupEngineError::stageFailed(
                    "Recovery Lab reset",
                    "The empty post-archive Backup configuration was not persisted exactly.");
            steps.push_back("engine reset under the capability");
            manifestCount = fs::exists(program / "BackupEngine" / "manifest") ? 1 : 0;
        };
        s.reloadCommonDocuments = [this] {
            steps.push_back(seed ? "Common Documents read with a seed"
                                 : "Common Documents read without a seed");
        };
        s.backupManifestCount = [this] { return manifestCount; };
        s.sharedWarpRoot = [this] { return std::optional<fs::path>(zira); };
        s.visibleWarpManifestCount = [this] { return visibleWarpManifests; };
        s.freshInstallationFreezeIsActive = [this] { return frozen; };
        s.ensureNoOtherCoreOperationIsActive = [](const std::string&, bool) {};
        s.beginReflectedSeedRecovery = [](std::string) {
            ADD_FAILURE() << "the gate was begun without the capability";
        };
        s.finishReflectedSeedRecovery = [this] { steps.push_back("finish"); };
        s.sealingKey = [this] { return key; };
        s.acquireWarpLock = [](std::string, std::chrono::seconds,
                               std::stop_token) -> QCoro::Task<std::shared_ptr<void>> {
            co_return std::make_shared<int>(0);
        };
        s.beginStateReplacement = [this] { steps.push_back("replace"); };
        s.endStateReplacement = [this](bool suppresses) {
            steps.push_back(suppresses ? "end replacement, starts suppressed" : "end replacement");
        };
        return s;
    }

    TessellariumRecoveryLabGuardedRestoreServices guardedServices()
    {
        TessellariumRecoveryLabGuardedRestoreServices g;
        g.transaction = transaction.get();
        g.beginReflectedSeedRecovery = [this](std::string, const Authorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            steps.push_back("gate");
        };
        g.readActiveSeedWithoutMigration = [this] { return seed; };
        // The daemon service's guarded preparation: the cursor in the kept chain data, or its refusal.
        g.prepareSavedSetupHistory = [this](fs::path, Authorization authorization,
                                            std::stop_token) -> QCoro::Task<void> {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            steps.push_back("cursor check");
            if (!cursorRetained || !fs::exists(daemon / "consensus.db"))
                throw RenterdServiceError::databaseMaintenanceFailure(kHistoryNotRetained);
            co_return;
        };
        g.quiesceDaemonForSeedlessRebind = [this](Authorization authorization,
                                                  std::stop_token) -> QCoro::Task<void> {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            steps.push_back("quiesce");
            co_return;
        };
        g.replaceRestorableSettings = [this](const std::map<std::string, plist::Value>& values,
                                             const Authorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            settings.values = values;
        };
        g.startProtectedDaemon = [this](Authorization authorization, std::stop_token) -> QCoro::Task<void> {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            steps.push_back("protected start");
            co_return;
        };
        g.endProtectedStart = [this] { steps.push_back("end protected start"); };
        g.stopProtectedDaemon = [this](Authorization, std::stop_token) -> QCoro::Task<void> {
            steps.push_back("protected stop");
            co_return;
        };
        g.stopDaemonForGuardedArchive = [this](Authorization authorization,
                                               std::stop_token) -> QCoro::Task<void> {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            steps.push_back("exact stop");
            co_return;
        };
        g.startProtectedCheckpointReadDaemon = [this](Authorization authorization,
                                                      std::stop_token) -> QCoro::Task<void> {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            steps.push_back("checkpoint daemon");
            if (duringCheckpointDaemonStart)
                duringCheckpointDaemonStart();
            co_return;
        };
        g.requirePersistedEngineStateSafe = [this](const std::string&) { steps.push_back("engine state"); };
        g.requireSavedWarpStateReadable = [this](const std::string& title) {
            steps.push_back("Zira state");
            if (!warpStateReadable)
                throw BackupEngineError::stageFailed(
                    "Saved Zira state", title + " was stopped because the local Zira transaction journal "
                                                "cannot be read safely. Every local and remote copy was "
                                                "preserved.");
        };
        g.verifyRecoveredCursor = [this](std::string bytes, Authorization authorization,
                                         std::stop_token) -> QCoro::Task<void> {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            steps.push_back(bytes == test::readFileText(daemon / "db" / "db.sqlite")
                                ? "hand over restored database"
                                : "hand over another database");
            if (duringHandOver)
                duringHandOver();
            co_return;
        };
        return g;
    }

    void makeDaemonDatabase(const std::string& name)
    {
        fs::create_directories(daemon / "db");
        test::writeFileBytes(daemon / "db" / "db.sqlite", "");
        RenterdSQLiteConnection(daemon / "db" / "db.sqlite")
            .execute("CREATE TABLE marker(name TEXT); INSERT INTO marker VALUES('" + name + "');");
    }

    std::string activeDatabaseName()
    {
        RenterdSQLiteConnection connection(daemon / "db" / "db.sqlite");
        return std::get<std::string>(connection.query("SELECT name FROM marker;").at(0).at(0));
    }

    // The funded owner setup archived under the capability, then the owner state reset by the harness
    // to a physically fresh, seedless one: a new daemon database beside the kept chain data.
    TessellariumRecoveryLabArchiveManifest fundedArchiveThenFreshState()
    {
        fundedOwnerSetup();
        auto funded = transaction->archiveFundedSetup({kGuardedNonce, kGuardedGeneration});
        (*clock).advance(std::chrono::minutes(1));
        fs::remove_all(program / "BackupEngine");
        fs::remove_all(daemon / "db");
        makeDaemonDatabase("fresh");
        fs::remove_all(zira / "ManifestMirror");
        test::writeFileBytes(zira / "TemporaryDownloads" / "partial", "fresh");
        seed.reset();
        settings.values.clear();
        manifestCount = 0;
        return funded;
    }

    TessellariumRecoveryLabArchiveManifest restoreGuarded(std::int64_t generation = kGuardedGeneration,
                                                          std::string nonce = kGuardedNonce,
                                                          std::optional<std::string> path = std::nullopt)
    {
        return test::runSync(lab->restoreSavedSetup(std::move(path), generation, std::move(nonce)));
    }

    bool journalExists() const
    {
        return fs::exists(program / TessellariumRecoveryLabController::kSetupRollbackJournalFileName);
    }

    // The funded setup restored behind its rollback archive, and the retirement of that archive
    // announced as the harness announces it: an authentic intent in phase retiringRollbackArchive with
    // a work-folder path in the staging root and the archive folder's identity.
    TessellariumFreshInstallationArchiveTransactionIntent restoredThenRetirementAnnounced()
    {
        (void)fundedArchiveThenFreshState();
        (void)restoreGuarded();
        const auto activated = transaction->readAuthenticatedStagingIntent(kGuardedNonce, kGuardedGeneration);
        EXPECT_TRUE(activated.rollbackArchivePath);
        struct stat status {};
        EXPECT_EQ(::lstat(activated.rollbackArchivePath.value_or("/").c_str(), &status), 0);
        return announceRetirement(activated,
                                  TessellariumFreshInstallationArchiveTransactionIntentPhase::retiringRollbackArchive,
                                  status, "disposableRollback-retiring");
    }

    // The harness's announcement of an archive's retirement: the intent in the retiring phase with a
    // work-folder path in the staging root and the identity (`status`) of the archive folder, written
    // authentic over the intent in force.
    TessellariumFreshInstallationArchiveTransactionIntent
    announceRetirement(const TessellariumFreshInstallationArchiveTransactionIntent& current,
                       TessellariumFreshInstallationArchiveTransactionIntentPhase phase, const struct stat& status,
                       const std::string& workFolderName)
    {
        auto retiring = current;
        retiring.phase = phase;
        retiring.workDirectoryPath = (transaction->stagingRoot() / workFolderName).string();
        retiring.workDirectoryDeviceID = static_cast<std::uint64_t>(status.st_dev);
        retiring.workDirectoryInode = static_cast<std::uint64_t>(status.st_ino);
        retiring.workDirectoryOwnerUserID = static_cast<std::uint32_t>(status.st_uid);
        retiring.receiptAuthenticationHMACSHA256 = std::string(64, '0');
        retiring.receiptAuthenticationHMACSHA256 =
            freshInstallationHMACHex(kGuardedNonce, [&] { return intentAuthenticationMessage(retiring); });
        transaction->writeStagingIntent(retiring, current);
        return retiring;
    }

    std::string intentBytes() { return test::readFileText(transaction->intentPath()); }

    // The owner's funded setup as the freeze finds it: engine, daemon, chain data, a restorable
    // setting, Zira's state and the funded seed.
    void fundedOwnerSetup()
    {
        fs::create_directories(program / "BackupEngine");
        test::writeFileBytes(program / "BackupEngine" / "manifest", "funded");
        makeDaemonDatabase("funded");
        test::writeFileBytes(daemon / "consensus.db", "chain");
        settings.values.insert_or_assign("TessellariumInternetUsagePolicy",
                                         plist::Value(std::string("funded")));
        test::writeFileBytes(zira / "ManifestMirror" / "warp.json", "funded");
        seed = kGuardedFundedSeed;
        test::writeConfirmedRecoveryCheckpointJournal(program / "BackupEngine" / "RecoveryAnchorJournal.json",
                                                      kGuardedFundedSeed, kGuardedGeneration);
    }

    // The Install Lab's uninstall during the Fresh Installation, as the composition asks it.
    TessellariumRecoveryLabArchiveManifest archiveGuarded(std::int64_t generation = kGuardedGeneration,
                                                          std::string nonce = kGuardedNonce)
    {
        TessellariumRecoveryLabArchiveOptions options;
        options.retainExactBaselineArchive = true;
        options.isHandRequest = false;
        options.authorization = Authorization{std::move(nonce), generation};
        return test::runSync(lab->archiveLocalStateAndReset(
            TessellariumRecoveryLabResetMode::stopAfterArchive,
            TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, {}, false, options));
    }

    // The funded setup whole in the active places.
    void expectFundedSetupActive()
    {
        EXPECT_EQ(activeDatabaseName(), "funded");
        EXPECT_EQ(test::readFileText(program / "BackupEngine" / "manifest"), "funded");
        EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"), plist::Value(std::string("funded")));
        EXPECT_EQ(seed, std::string(kGuardedFundedSeed));
        EXPECT_EQ(test::readFileText(zira / "ManifestMirror" / "warp.json"), "funded");
        EXPECT_EQ(test::readFileText(daemon / "consensus.db"), "chain");
        EXPECT_FALSE(journalExists());
    }
};

// The guarded stop-after-archive: the funded setup becomes the transaction's receipted archive, listed
// among the saved setups, and the active state goes (the chain data, the lock file and the freeze's
// sentinel stay); the daemon was only ever stopped exactly, and the capability verified throughout.
TEST_F(GuardedSavedSetupRestore, TheGuardedStopAfterArchiveLeavesTheFundedArchiveAndNoActiveState)
{
    fundedOwnerSetup();
    const auto archive = archiveGuarded();
    const fs::path folder(archive.archivePath);
    EXPECT_EQ(folder.parent_path(), program / "RecoveryLabArchives");
    ASSERT_EQ(archive.notes.size(), 3u);
    EXPECT_EQ(
        archive.notes.front(),
        "Current seed and metadata were copied and verified in this archive before active state was reset.");
    const auto listed = lab->listArchiveManifests();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().archivePath, archive.archivePath);
    const auto receipt = transaction->readArchiveReceipt(folder, true);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->kind, TessellariumFreshInstallationArchiveTransactionKind::fundedArchive);
    EXPECT_EQ(transaction->verifyArchiveReceipt(*receipt, receipt->kind, kGuardedNonce, kGuardedGeneration),
              archive);
    EXPECT_EQ(transaction->readAuthenticatedStagingIntent(kGuardedNonce, kGuardedGeneration).phase,
              TessellariumFreshInstallationArchiveTransactionIntentPhase::fundedArchiveActivated);
    EXPECT_EQ(test::readFileText(folder / "BackupEngine" / "manifest"), "funded");
    EXPECT_EQ(test::readFileText(folder / "Zira" / "ManifestMirror" / "warp.json"), "funded");

    // No active state: engine, daemon database, settings, seed and Zira's items went; the chain data,
    // the lock file and the freeze's sentinel are no part of a setup and stay.
    EXPECT_FALSE(fs::exists(program / "BackupEngine"));
    EXPECT_FALSE(fs::exists(daemon / "db"));
    EXPECT_EQ(test::readFileText(daemon / "consensus.db"), "chain");
    EXPECT_TRUE(settings.values.empty());
    EXPECT_FALSE(seed);
    EXPECT_FALSE(fs::exists(zira / "ManifestMirror"));
    EXPECT_TRUE(fs::exists(zira / "warp-mutation.lock"));
    EXPECT_EQ(test::readFileText(zira / ".fresh-installation-file-provider-writeback.freeze"), "frozen");
    EXPECT_FALSE(journalExists());
    // The checkpoint is proved from what the engine and Zira hold while the protected checkpoint-read
    // daemon runs, started before the proof and again after it; only then is the daemon stopped exactly.
    const std::vector<std::string> expected{"gate",
                                            "checkpoint daemon",
                                            "engine state",
                                            "Zira state",
                                            "checkpoint daemon",
                                            "replace",
                                            "exact stop",
                                            "engine reset under the capability",
                                            "Common Documents read without a seed",
                                            "end replacement, starts suppressed",
                                            "finish"};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Local state is archived and services are stopped. Archive is ready at " + archive.archivePath +
                  ".");
    EXPECT_EQ(logLines.back(), "Recovery Lab/action: Archived local state to " + archive.archivePath +
                                   " and stopped local services without deleting remote data.");
    EXPECT_FALSE(lab->liveState.get().isRunning);

    // The transaction's next step takes it from here: the fresh installation's own daemon database, then
    // the guarded restore of the funded archive.
    makeDaemonDatabase("fresh");
    EXPECT_EQ(restoreGuarded().archivePath, archive.archivePath);
    expectFundedSetupActive();
}

// The transaction binds every saved setup the freeze found, so what it finds must be saved setups only:
// a stray file, a folder without its manifest or one whose manifest is a link stops the guarded archive
// before it stages, and stops its repetition once the funded archive is activated.
TEST_F(GuardedSavedSetupRestore, AnArchiveRootWithAnEntryThatIsNoSavedSetupStopsTheGuardedArchive)
{
    const auto archives = program / "RecoveryLabArchives";
    const struct {
        const char* name;
        std::function<fs::path()> place;
        const char* refusal;
    } cases[] = {
        {"a stray file",
         [&] {
             test::writeFileBytes(archives / "notes.txt", "mine");
             return archives / "notes.txt";
         },
         "Recovery Lab archive inventory failed. The owner-only archive root contains an unrecognized "
         "non-directory object. It was retained and destructive archive maintenance stopped."},
        {"a folder without its manifest",
         [&] {
             test::writeFileBytes(archives / "2027-01-01-000000-0000cccc" / "BackupEngine" / "manifest", "x");
             return archives / "2027-01-01-000000-0000cccc";
         },
         "Recovery Lab archive inventory failed. The owner-only archive root contains a partial or "
         "manifestless archive. It was retained and destructive archive maintenance stopped."},
        {"a manifest that is a link",
         [&] {
             const auto folder = archives / "2027-01-01-000001-0000dddd";
             fs::create_directories(folder);
             fs::create_symlink("/dev/zero",
                                folder / TessellariumRecoveryLabController::kArchiveManifestFileName);
             return folder;
         },
         "Recovery Lab archive inventory failed. The owner-only archive root contains a partial or "
         "manifestless archive. It was retained and destructive archive maintenance stopped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fundedOwnerSetup();
        fs::create_directories(archives);
        const auto stray = c.place();
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                      (void)transaction->archiveFundedSetup({kGuardedNonce, kGuardedGeneration});
                  }),
                  c.refusal);
        EXPECT_FALSE(fs::exists(transaction->intentPath()));
        EXPECT_TRUE(!fs::exists(transaction->stagingRoot()) || fs::is_empty(transaction->stagingRoot()));
        EXPECT_TRUE(fs::exists(fs::symlink_status(stray)));
        fs::remove_all(stray);
    }

    // Once the funded archive is activated, its repetition finds the stray entry as well.
    const auto funded = transaction->archiveFundedSetup({kGuardedNonce, kGuardedGeneration});
    EXPECT_EQ(transaction->archiveFundedSetup({kGuardedNonce, kGuardedGeneration}), funded);
    (void)cases[0].place();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)transaction->archiveFundedSetup({kGuardedNonce, kGuardedGeneration});
              }),
              cases[0].refusal);
}

// A capability that does not match the freeze is refused before anything moves: no daemon stop, no
// staging, no archive, the owner's setup as it was.
TEST_F(GuardedSavedSetupRestore, AGuardedArchiveWithAnotherCapabilityMovesNothing)
{
    fundedOwnerSetup();
    std::string otherNonce = kGuardedNonce;
    otherNonce[7] = 'd';
    const std::vector<std::tuple<const char*, std::int64_t, std::string, std::string>> cases{
        {"another generation", kGuardedGeneration + 1, kGuardedNonce,
         "Fresh Installation owner freeze failed. The destructive Fresh mutation did not match the frozen "
         "recovery generation."},
        {"another nonce", kGuardedGeneration, otherNonce,
         "Fresh Installation owner freeze failed. The Fresh Installation owner-freeze capability did not "
         "match."},
    };
    for (const auto& [name, generation, nonce, refusal] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)archiveGuarded(generation, nonce); }),
                  refusal);
        expectFundedSetupActive();
        EXPECT_TRUE(steps.empty());
        EXPECT_FALSE(fs::exists(transaction->intentPath()));
        EXPECT_TRUE(!fs::exists(program / "RecoveryLabArchives") ||
                    fs::is_empty(program / "RecoveryLabArchives"));
        EXPECT_FALSE(lab->liveState.get().isRunning);
    }
    // The right capability, but no durable checkpoint of the frozen generation to find the setup again
    // from its seed: refused before the daemon is stopped, the setup as it was.
    const auto anchors = program / "BackupEngine" / "RecoveryAnchorJournal.json";
    for (const auto& [name, arrange, refusal] :
         std::vector<std::tuple<const char*, std::function<void()>, std::string>>{
             {"no anchor journal", [&] { fs::remove(anchors); },
              "Durable recovery checkpoint reuse failed. No local journaled recovery checkpoint exists."},
             {"a newer generation",
              [&] {
                  test::writeConfirmedRecoveryCheckpointJournal(anchors, kGuardedFundedSeed,
                                                                kGuardedGeneration + 1);
              },
              "Durable recovery checkpoint reuse failed. Expected confirmed generation 3, but current state "
              "resolves to generation 4."},
             {"another seed's locator",
              [&] {
                  test::writeConfirmedRecoveryCheckpointJournal(
                      anchors, "zoo zone zero youth young yellow year yard wrong write wrist wrap",
                      kGuardedGeneration);
              },
              "Durable recovery checkpoint reuse failed. The exact encrypted recovery locator is missing, "
              "ambiguous, or malformed."}}) {
        SCOPED_TRACE(name);
        steps.clear();
        arrange();
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)archiveGuarded(); }), refusal);
        EXPECT_EQ(steps, (std::vector<std::string>{"gate", "checkpoint daemon", "engine state", "Zira state",
                                                   "finish"}));
        expectFundedSetupActive();
        EXPECT_EQ(logLines.back(), "Recovery Lab/error: Recovery Lab archive/reset failed: " + refusal +
                                       " No active state was committed.");
    }
}

// The protected checkpoint-read daemon that cannot be started, before the proof or after it, and saved
// Zira state that cannot be read, each refuse the archive before the daemon is stopped or anything is
// staged: the owner's setup stays as the freeze found it.
TEST_F(GuardedSavedSetupRestore, AGuardedArchiveWithoutItsCheckpointDaemonOrReadableStateMovesNothing)
{
    fundedOwnerSetup();
    const auto unavailable = [] {
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");
    };
    int starts = 0;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string refusal;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases{
        {"the first start fails",
         [&] { duringCheckpointDaemonStart = unavailable; },
         "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.",
         {"gate", "checkpoint daemon", "finish"}},
        {"the start after the proof fails",
         [&] {
             starts = 0;
             duringCheckpointDaemonStart = [&] {
                 if (++starts == 2)
                     unavailable();
             };
         },
         "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.",
         {"gate", "checkpoint daemon", "engine state", "Zira state", "checkpoint daemon", "finish"}},
        {"saved Zira state unreadable",
         [&] {
             duringCheckpointDaemonStart = nullptr;
             warpStateReadable = false;
         },
         "Saved Zira state failed. Validating confirmed recovery checkpoint reuse was stopped because the "
         "local Zira transaction journal cannot be read safely. Every local and remote copy was preserved.",
         {"gate", "checkpoint daemon", "engine state", "Zira state", "finish"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        frozen = true;
        warpStateReadable = true;
        c.arrange();
        EXPECT_EQ(test::failureTextOf<std::exception>([&] { (void)archiveGuarded(); }), c.refusal);
        frozen = true;
        EXPECT_EQ(steps, c.steps);
        expectFundedSetupActive();
        EXPECT_FALSE(fs::exists(transaction->intentPath()));
        EXPECT_TRUE(!fs::exists(program / "RecoveryLabArchives") ||
                    fs::is_empty(program / "RecoveryLabArchives"));
        EXPECT_FALSE(lab->liveState.get().isRunning);
    }
}

// The funded archive's seed copy counts as made only once it opens again with the key the keychain
// holds after the write (the receipt is written from the copy read back): a key replaced meanwhile
// leaves a copy nothing could open, and no archive is activated from it.
TEST_F(GuardedSavedSetupRestore, AFundedArchiveWhoseSeedCopyDoesNotReadBackIsNeverActivated)
{
    fundedOwnerSetup();
    keyAfterSeedCopy = std::vector<std::uint8_t>(32, 10);
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] {
            (void)transaction->archiveFundedSetup({kGuardedNonce, kGuardedGeneration});
        }),
        "Recovery Lab archive failed. The saved setup seed copy does not open with this Mac's Keychain.");
    EXPECT_TRUE(!fs::exists(program / "RecoveryLabArchives") ||
                fs::is_empty(program / "RecoveryLabArchives"));
    EXPECT_EQ(test::readFileText(program / "BackupEngine" / "manifest"), "funded");
    EXPECT_EQ(seed, std::string(kGuardedFundedSeed));
}

// Without the funded seed the capture itself refuses before any staging folder or intent exists; the
// guarded archive reaches it only when the seed goes after the checkpoint's proof, which reads it first.
TEST_F(GuardedSavedSetupRestore, TheCaptureWithoutTheFundedSeedStagesNothing)
{
    fundedOwnerSetup();
    seed.reset();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)transaction->archiveFundedSetup({kGuardedNonce, kGuardedGeneration});
              }),
              "Fresh Installation archive failed. The funded owner seed was unavailable before guarded "
              "archival.");
    EXPECT_FALSE(fs::exists(transaction->intentPath()));
    EXPECT_TRUE(!fs::exists(transaction->stagingRoot()) || fs::is_empty(transaction->stagingRoot()));
    EXPECT_TRUE(!fs::exists(program / "RecoveryLabArchives") ||
                fs::is_empty(program / "RecoveryLabArchives"));

    // Through the whole archive: the seed there for the proof, gone when the capture reads it.
    seed = kGuardedFundedSeed;
    lab->installArchiveServices([&] {
        auto s = archiveServices();
        s.beginStateReplacement = [this] {
            steps.push_back("replace");
            seed.reset();
        };
        return s;
    }());
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)archiveGuarded(); }),
              "Fresh Installation archive failed. The funded owner seed was unavailable before guarded "
              "archival.");
    EXPECT_FALSE(fs::exists(transaction->intentPath()));
    EXPECT_TRUE(!fs::exists(program / "RecoveryLabArchives") ||
                fs::is_empty(program / "RecoveryLabArchives"));
    EXPECT_EQ(test::readFileText(program / "BackupEngine" / "manifest"), "funded");
    EXPECT_FALSE(journalExists());
}

// The staging root holds every archive a transaction builds before it is activated: anything in its place
// but one folder of this user's with no access for others stops the transaction before it stages.
TEST_F(GuardedSavedSetupRestore, AStagingRootThatIsNotOneOwnerOnlyFolderStopsTheTransactionBeforeItStages)
{
    fundedOwnerSetup();
    const auto root = program / TessellariumFreshInstallationArchiveTransaction::kStagingFolderName;
    const auto elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a folder others may read",
         [&] {
             fs::create_directories(root);
             fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                             fs::perm_options::replace);
         }},
        {"a link to an owner-only folder", [&] { fs::create_directory_symlink(elsewhere, root); }},
        {"a file", [&] { test::writeFileBytes(root, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        c.make();
        EXPECT_EQ(
            test::failureTextOf<BackupEngineError>([&] {
                (void)transaction->archiveFundedSetup({kGuardedNonce, kGuardedGeneration});
            }),
            "Fresh Installation archive staging failed. The dedicated owner-only staging root was unsafe.");
        EXPECT_FALSE(fs::exists(transaction->intentPath()));
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// A failure under the setup rollback journal puts the funded setup back whole from its archive through
// the guarded writes; the archive stays the transaction's activated one, and the repeated call reuses
// it. A failure before the journal changes nothing and leaves the intent reconciled.
TEST_F(GuardedSavedSetupRestore, AGuardedArchiveThatFailsIsRolledBackOrChangesNothing)
{
    fundedOwnerSetup();
    lab->installArchiveServices([&] {
        auto s = archiveServices();
        s.deleteActiveSeed = [] {
            throw BackupEngineError::stageFailed("Keychain", "The seed could not be removed.");
        };
        return s;
    }());
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)archiveGuarded(); }),
              "Recovery Lab failed. The setup transition could not be committed. Tessellarium restored the "
              "exact archived setup automatically. Cause: Keychain failed. The seed could not be removed.");
    expectFundedSetupActive();
    EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive/reset failed.");
    const auto archives = lab->listArchiveManifests();
    ASSERT_EQ(archives.size(), 1u);
    const auto intent = transaction->readAuthenticatedStagingIntent(kGuardedNonce, kGuardedGeneration);
    EXPECT_EQ(intent.phase,
              TessellariumFreshInstallationArchiveTransactionIntentPhase::fundedArchiveActivated);
    EXPECT_EQ(intent.fundedArchivePath, archives.front().archivePath);
    EXPECT_NE(std::find(logLines.begin(), logLines.end(),
                        "Recovery Lab/action: The setup transition failed before commit, so Tessellarium "
                        "automatically restored the exact archived state from " +
                            archives.front().archivePath + "."),
              logLines.end());

    // The repeated call finds the activated archive, verifies it again and goes on from it.
    lab->installArchiveServices(archiveServices());
    EXPECT_EQ(archiveGuarded().archivePath, archives.front().archivePath);
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
    EXPECT_FALSE(seed);
    EXPECT_FALSE(fs::exists(program / "BackupEngine"));

    // Once the seed went, a further call is refused before the journal, and nothing changes.
    steps.clear();
    EXPECT_EQ(test::failureTextOf<std::exception>([&] { (void)archiveGuarded(); }),
              "No persisted renterd wallet seed phrase exists yet.");
    EXPECT_FALSE(journalExists());
    EXPECT_EQ(steps, (std::vector<std::string>{"gate", "checkpoint daemon", "engine state", "Zira state",
                                               "finish"}));
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
    EXPECT_EQ(logLines.back(), "Recovery Lab/error: Recovery Lab archive/reset failed: No persisted renterd "
                               "wallet seed phrase exists yet. No active state was committed.");
}

// The engine's reset after the guarded archive saves its empty configuration under the capability; one
// that does not persist is no commit: the funded setup comes back from the archive just made.
TEST_F(GuardedSavedSetupRestore, AGuardedArchiveWhoseEngineResetFailsPutsTheFundedSetupBack)
{
    fundedOwnerSetup();
    engineResetFails = true;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)archiveGuarded(); }),
              "Recovery Lab failed. The setup transition could not be committed. Tessellarium restored the "
              "exact archived setup automatically. Cause: Recovery Lab reset failed. The empty post-archive "
              "Backup configuration was not persisted exactly.");
    expectFundedSetupActive();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "engine reset under the capability"), 0);

    engineResetFails = false;
    const auto archive = archiveGuarded();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "engine reset under the capability"), 1);
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
    EXPECT_FALSE(fs::exists(program / "BackupEngine"));
    EXPECT_FALSE(seed);
    EXPECT_EQ(test::readFileText(fs::path(archive.archivePath) / "BackupEngine" / "manifest"), "funded");
}

TEST_F(GuardedSavedSetupRestore, TheNonceBoundFundedSetupComesBackBehindAReceiptedRollbackArchive)
{
    const auto funded = fundedArchiveThenFreshState();
    const auto restored = restoreGuarded();
    EXPECT_EQ(restored.archivePath, funded.archivePath);

    // The funded setup is the active one again: its database, engine folder, settings and seed.
    EXPECT_EQ(activeDatabaseName(), "funded");
    EXPECT_EQ(test::readFileText(program / "BackupEngine" / "manifest"), "funded");
    EXPECT_EQ(settings.values.at("TessellariumInternetUsagePolicy"), plist::Value(std::string("funded")));
    EXPECT_EQ(seed, std::string(kGuardedFundedSeed));
    EXPECT_EQ(test::readFileText(daemon / "consensus.db"), "chain");
    EXPECT_FALSE(journalExists());
    // Zira's state is the funded setup's; the write boundary's sentinel and the lock file belong to the
    // freeze and to the processes holding them, not to a setup, and stay as they were.
    EXPECT_EQ(test::readFileText(zira / "ManifestMirror" / "warp.json"), "funded");
    EXPECT_FALSE(fs::exists(zira / "TemporaryDownloads"));
    EXPECT_EQ(test::readFileText(zira / ".fresh-installation-file-provider-writeback.freeze"), "frozen");
    EXPECT_TRUE(fs::exists(zira / "warp-mutation.lock"));
    EXPECT_FALSE(fs::exists(fs::path(funded.archivePath) / "Zira" / "warp-mutation.lock"));
    EXPECT_FALSE(fs::exists(fs::path(funded.archivePath) / "Zira" /
                            ".fresh-installation-file-provider-writeback.freeze"));
    // The daemon's state came through a sealed replacement root beside its folder, which is gone.
    for (const auto& entry : fs::directory_iterator(program))
        EXPECT_NE(entry.path().filename().string().rfind(".tessellarium-renterd-replacement-", 0), 0u)
            << entry.path();
    // No daemon was stopped or started the ordinary way: quiesced, then only the protected daemon,
    // and the restored database handed to it.
    const std::vector<std::string> expected{"gate",
                                            "replace",
                                            "quiesce",
                                            "cursor check",
                                            "reload",
                                            "end replacement, starts suppressed",
                                            "protected start",
                                            "hand over restored database",
                                            "end protected start",
                                            "finish"};
    EXPECT_EQ(steps, expected);
    // The seedless fresh state is no account of the saved setup's: no contract history is compared.
    EXPECT_NE(
        std::find(
            logLines.begin(), logLines.end(),
            "Recovery Lab/action: Switching to a saved setup for a different Tessellarium account. "
            "Contract-history rollback comparison is intentionally scoped to same-account restores; the "
            "active setup will be archived before replacement."),
        logLines.end());

    // The fresh state it replaced is the transaction's one disposable rollback archive, receipted and
    // activated: the fresh database, no seed.
    const auto intent = transaction->readAuthenticatedStagingIntent(kGuardedNonce, kGuardedGeneration);
    EXPECT_EQ(intent.phase,
              TessellariumFreshInstallationArchiveTransactionIntentPhase::rollbackArchiveActivated);
    ASSERT_TRUE(intent.rollbackArchivePath);
    const fs::path rollback = *intent.rollbackArchivePath;
    const auto receipt = transaction->readArchiveReceipt(rollback, true);
    EXPECT_EQ(receipt->kind, TessellariumFreshInstallationArchiveTransactionKind::disposableRollback);
    const auto manifest =
        transaction->verifyArchiveReceipt(*receipt, receipt->kind, kGuardedNonce, kGuardedGeneration);
    EXPECT_FALSE(manifest.archivedSeedCopyPath);
    EXPECT_EQ(manifest.notes.front(),
              "This setup was active immediately before another saved setup was restored.");
    RenterdSQLiteConnection fresh(rollback / "Renterd" / "db" / "db.sqlite");
    EXPECT_EQ(std::get<std::string>(fresh.query("SELECT name FROM marker;").at(0).at(0)), "fresh");
    EXPECT_EQ(test::readFileText(rollback / "Zira" / "TemporaryDownloads" / "partial"), "fresh");
    EXPECT_FALSE(fs::exists(rollback / "Renterd" / "consensus.db"));

    // While that rollback archive is unresolved the same transaction restores nothing more.
    seed.reset();
    manifestCount = 0;
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { (void)restoreGuarded(); }),
        "Restore saved setup failed. The nonce-bound funded archive was missing, duplicated, or still paired "
        "with an unresolved rollback archive.");
}

TEST_F(GuardedSavedSetupRestore, ARefusedRequestChangesNothing)
{
    const auto funded = fundedArchiveThenFreshState();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::int64_t generation;
        std::string nonce;
        std::optional<std::string> path;
        std::string refusal;
    };
    std::string otherNonce = kGuardedNonce;
    otherNonce[5] = 'd';
    const std::vector<Case> cases{
        {"another generation",
         {},
         kGuardedGeneration + 1,
         kGuardedNonce,
         std::nullopt,
         "Fresh Installation owner freeze failed. The destructive Fresh mutation did not match the frozen "
         "recovery generation."},
        {"another nonce",
         {},
         kGuardedGeneration,
         otherNonce,
         std::nullopt,
         "Fresh Installation owner freeze failed. The Fresh Installation owner-freeze capability did not "
         "match."},
        {"a path of the caller's",
         {},
         kGuardedGeneration,
         kGuardedNonce,
         funded.archivePath,
         "Restore saved setup failed. Guarded Fresh Installation restore resolves its nonce-bound archive "
         "internally and rejects caller-selected paths."},
        {"a seed in the keyring", [this] { seed = kGuardedFundedSeed; }, kGuardedGeneration, kGuardedNonce,
         std::nullopt,
         "Restore saved setup failed. Guarded Fresh Installation restore requires the exact seedless "
         "pre-restore state."},
        {"a committed manifest", [this] { manifestCount = 1; }, kGuardedGeneration, kGuardedNonce,
         std::nullopt,
         "Restore saved setup failed. Guarded Fresh Installation restore requires zero committed local "
         "Backup "
         "and Zira manifests before owner state is replaced."},
        // It would go into the disposable rollback archive, which is retired later.
        {"a visible Zira manifest", [this] { visibleWarpManifests = 1; }, kGuardedGeneration, kGuardedNonce,
         std::nullopt,
         "Restore saved setup failed. Guarded Fresh Installation restore requires zero committed local "
         "Backup and Zira manifests before owner state is replaced."},
        // The daemon service's refusal, passed on as it came.
        {"a cursor the chain no longer holds", [this] { cursorRetained = false; }, kGuardedGeneration,
         kGuardedNonce, std::nullopt, kHistoryNotRetained},
        {"no chain data", [this] { fs::rename(daemon / "consensus.db", home.path() / "consensus.db"); },
         kGuardedGeneration, kGuardedNonce, std::nullopt, kHistoryNotRetained},
        // One changed byte of the funded archive is found by its tree code.
        {"a tampered archive",
         [&] {
             test::writeFileBytes(fs::path(funded.archivePath) / "BackupEngine" / "manifest", "tampered");
         },
         kGuardedGeneration, kGuardedNonce, std::nullopt,
         "Fresh Installation archive receipt failed. The nonce-bound archive contents no longer match their "
         "authenticated receipt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed.reset();
        manifestCount = 0;
        visibleWarpManifests = 0;
        cursorRetained = true;
        if (!fs::exists(daemon / "consensus.db"))
            fs::rename(home.path() / "consensus.db", daemon / "consensus.db");
        if (c.arrange)
            c.arrange();
        EXPECT_EQ(test::failureTextOf([&] { (void)restoreGuarded(c.generation, c.nonce, c.path); }),
                  c.refusal);
        EXPECT_EQ(activeDatabaseName(), "fresh");
        EXPECT_FALSE(fs::exists(program / "BackupEngine"));
        EXPECT_TRUE(settings.values.empty());
        EXPECT_FALSE(journalExists());
        EXPECT_EQ(transaction->readAuthenticatedStagingIntent(kGuardedNonce, kGuardedGeneration).phase,
                  TessellariumFreshInstallationArchiveTransactionIntentPhase::fundedArchiveActivated);
        EXPECT_FALSE(lab->liveState.get().isRunning);
    }
}

TEST_F(GuardedSavedSetupRestore, ARetiringRollbackArchiveIsRetiredAndTheRestoreGoesOnWithoutIt)
{
    const auto retiring = restoredThenRetirementAnnounced();
    ASSERT_FALSE(HasFailure());
    const fs::path rollback = *retiring.rollbackArchivePath;
    // The harness puts the owner state back to a fresh, seedless one again.
    fs::remove_all(program / "BackupEngine");
    fs::remove_all(daemon / "db");
    makeDaemonDatabase("fresh again");
    seed.reset();
    settings.values.clear();
    manifestCount = 0;
    // A minute later, so that the new rollback archive's name is not the retired one's.
    (*clock).advance(std::chrono::minutes(1));

    // The same transaction restores its funded setup again, as if the old rollback archive never was:
    // that archive is gone from the saved setups and from its quarantine, and a new one holds the state
    // this restore replaced.
    const auto restored = restoreGuarded();
    EXPECT_EQ(restored.archivePath, retiring.fundedArchivePath);
    EXPECT_EQ(activeDatabaseName(), "funded");
    EXPECT_FALSE(fs::exists(rollback));
    EXPECT_FALSE(fs::exists(*retiring.workDirectoryPath));
    const auto intent = transaction->readAuthenticatedStagingIntent(kGuardedNonce, kGuardedGeneration);
    EXPECT_EQ(intent.phase,
              TessellariumFreshInstallationArchiveTransactionIntentPhase::rollbackArchiveActivated);
    ASSERT_TRUE(intent.rollbackArchivePath);
    EXPECT_NE(*intent.rollbackArchivePath, rollback.string());
    RenterdSQLiteConnection replaced(fs::path(*intent.rollbackArchivePath) / "Renterd" / "db" / "db.sqlite");
    EXPECT_EQ(std::get<std::string>(replaced.query("SELECT name FROM marker;").at(0).at(0)), "fresh again");
}

TEST_F(GuardedSavedSetupRestore, AnInterruptedRetirementIsFinishedFromWhatItFindsAndAChangedOneIsRefused)
{
    using Phase = TessellariumFreshInstallationArchiveTransactionIntentPhase;
    const auto retiring = restoredThenRetirementAnnounced();
    ASSERT_FALSE(HasFailure());
    const fs::path canonical = *retiring.rollbackArchivePath;
    const fs::path quarantine = *retiring.workDirectoryPath;
    const fs::path aside = home.path() / "aside";
    fs::rename(canonical, aside);
    const auto retire = [&] {
        return transaction->retireRollbackArchive(retiring, kGuardedNonce, kGuardedGeneration);
    };
    const std::string prefix = "Fresh Installation archive retirement failed. ";

    // Refused, with every folder and the intent left as they were.
    struct Refusal {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string message;
    };
    const std::vector<Refusal> refusals{
        {"archive at both places",
         [&] {
             fs::copy(aside, canonical, fs::copy_options::recursive);
             fs::create_directory(quarantine);
         },
         [&] {
             fs::remove_all(canonical);
             fs::remove_all(quarantine);
         },
         "Both canonical and quarantined transaction archives exist, so neither was changed."},
        {"another folder of the same name", [&] { fs::copy(aside, canonical, fs::copy_options::recursive); },
         [&] { fs::remove_all(canonical); },
         "The canonical archive changed after its retirement intent was committed."},
        {"another folder in quarantine", [&] { fs::create_directory(quarantine); },
         [&] { fs::remove_all(quarantine); },
         "The quarantined archive no longer had its authenticated object identity."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        refusal.arrange();
        const auto intentBefore = intentBytes();
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(retire), prefix + refusal.message);
        EXPECT_EQ(intentBytes(), intentBefore);
        EXPECT_TRUE(fs::exists(aside / kFreshInstallationReceiptFileName));
        refusal.undo();
    }

    // A stop after the rename: the quarantined archive, still the same object, is deleted.
    fs::rename(aside, quarantine);
    auto successor = retire();
    EXPECT_FALSE(fs::exists(quarantine));
    EXPECT_FALSE(fs::exists(canonical));
    EXPECT_EQ(successor.phase, Phase::fundedArchiveActivated);
    EXPECT_FALSE(successor.rollbackArchivePath);
    EXPECT_FALSE(successor.workDirectoryPath || successor.workDirectoryInode);
    EXPECT_EQ(transaction->readAuthenticatedStagingIntent(kGuardedNonce, kGuardedGeneration), successor);

    // A stop after the deletion, before the intent was written: only the successor is written.
    transaction->writeStagingIntent(retiring, successor);
    successor = retire();
    EXPECT_EQ(successor.phase, Phase::fundedArchiveActivated);
    EXPECT_EQ(transaction->readAuthenticatedStagingIntent(kGuardedNonce, kGuardedGeneration), successor);
    // An intent in no retiring phase comes back as it is.
    EXPECT_EQ(transaction->retireRollbackArchive(successor, kGuardedNonce, kGuardedGeneration), successor);
}

TEST_F(GuardedSavedSetupRestore, AFailedHandOverReturnsToTheFreshState)
{
    (void)fundedArchiveThenFreshState();
    duringHandOver = [] {
        throw BackupEngineError::stageFailed("Ziz3 Oreve", "The recovered cursor was not retained.");
    };
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { (void)restoreGuarded(); }),
        "Restore saved setup failed. The nonce-bound saved setup could not be restored, so Tessellarium "
        "returned to the fresh state. Cause: Ziz3 Oreve failed. The recovered cursor was not retained.");
    EXPECT_EQ(activeDatabaseName(), "fresh");
    EXPECT_FALSE(fs::exists(program / "BackupEngine"));
    EXPECT_FALSE(seed);
    EXPECT_TRUE(settings.values.empty());
    EXPECT_FALSE(journalExists());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "protected stop"), steps.end());
    // A failed restore ends its starts too: no later start may be routed on its capability.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "end protected start"), 1);
    EXPECT_EQ(lab->liveState.get().statusDescription, "Restore saved setup failed.");
}

// The transaction's end as the harness announces it: the funded archive retired under an intent in
// phase retiringFundedArchive. Whatever a stop left (the archive in place, in quarantine or gone), the
// next guarded run finishes it before anything else, once the owner's seed is active again, and no
// transaction is left in force; while the seed is another one, the intent stays for a later run.
TEST_F(GuardedSavedSetupRestore, AnAnnouncedFundedArchiveRetirementIsFinishedByTheNextGuardedRun)
{
    using Phase = TessellariumFreshInstallationArchiveTransactionIntentPhase;
    const auto rollbackRetiring = restoredThenRetirementAnnounced();
    ASSERT_FALSE(HasFailure());
    const auto activated = transaction->retireRollbackArchive(rollbackRetiring, kGuardedNonce, kGuardedGeneration);
    const fs::path funded = activated.fundedArchivePath;
    struct stat status {};
    ASSERT_EQ(::lstat(funded.c_str(), &status), 0);
    const auto retiring = announceRetirement(activated, Phase::retiringFundedArchive, status, "fundedArchive-retiring");
    const fs::path quarantine = *retiring.workDirectoryPath;

    // Killed after the rename: the archive lies in quarantine. Another seed is active, so the archive
    // goes but the transaction does not end.
    fs::rename(funded, quarantine);
    const auto ownerSeed = seed;
    seed = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";
    const auto intentBefore = intentBytes();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)transaction->reconcileArchiveTransaction(kGuardedNonce, kGuardedGeneration); }),
              "Fresh Installation archive retirement failed. The funded owner seed was not exact after "
              "archive quarantine.");
    EXPECT_FALSE(fs::exists(quarantine));
    EXPECT_FALSE(fs::exists(funded));
    EXPECT_EQ(intentBytes(), intentBefore);

    // The owner's seed back: the next guarded run (a restore here) finishes the retirement first, and
    // then finds no funded archive left to restore.
    seed = ownerSeed;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)restoreGuarded(); }),
              "Restore saved setup failed. The nonce-bound funded archive was missing, duplicated, or still "
              "paired with an unresolved rollback archive.");
    EXPECT_FALSE(fs::exists(transaction->intentPath()));
    EXPECT_FALSE(transaction->reconcileArchiveTransaction(kGuardedNonce, kGuardedGeneration));
    EXPECT_EQ(seed, ownerSeed) << "the owner's setup stays as the restore left it";
}

// The funded archive goes only while the owner's checkpoint can still be found from the seed: with the
// engine's anchor journal holding no checkpoint of the frozen generation the archive is retired but the
// transaction is not ended, and the next run ends it once the checkpoint is proved again.
TEST_F(GuardedSavedSetupRestore, TheFundedArchiveRetirementEndsTheTransactionOnlyWithAProvedCheckpoint)
{
    using Phase = TessellariumFreshInstallationArchiveTransactionIntentPhase;
    const auto rollbackRetiring = restoredThenRetirementAnnounced();
    ASSERT_FALSE(HasFailure());
    const auto activated =
        transaction->retireRollbackArchive(rollbackRetiring, kGuardedNonce, kGuardedGeneration);
    const fs::path funded = activated.fundedArchivePath;
    struct stat status {};
    ASSERT_EQ(::lstat(funded.c_str(), &status), 0);
    (void)announceRetirement(activated, Phase::retiringFundedArchive, status, "fundedArchive-retiring");
    const auto anchors = program / "BackupEngine" / "RecoveryAnchorJournal.json";
    const auto journalBytes = test::readFileText(anchors);
    // The journal's newest checkpoint is of another generation than the one the freeze expects.
    test::writeConfirmedRecoveryCheckpointJournal(anchors, kGuardedFundedSeed, kGuardedGeneration - 1);
    const auto intentBefore = intentBytes();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)transaction->reconcileArchiveTransaction(kGuardedNonce, kGuardedGeneration);
              }).rfind("Durable recovery checkpoint reuse failed.", 0),
              0u);
    EXPECT_FALSE(fs::exists(funded));
    EXPECT_EQ(intentBytes(), intentBefore);

    test::writeFileBytes(anchors, journalBytes);
    EXPECT_FALSE(transaction->reconcileArchiveTransaction(kGuardedNonce, kGuardedGeneration));
    EXPECT_FALSE(fs::exists(transaction->intentPath()));
}

} // namespace
} // namespace tess
