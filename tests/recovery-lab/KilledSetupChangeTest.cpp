// An archive of the setup, a reset keeping its seed, a clean start on the seed entered for a recovery, a
// saved-setup restore and a Fresh Installation's guarded stop-after-archive, each started as a window (or
// the Install Lab under the harness's freeze) starts it, killed (SIGKILL) at drawn moments inside the
// copies and between the journal's phases: a child process of this test binary makes the change over
// files in a folder of the parent's and stops dead at the chosen durable step; the next launch (sometimes
// itself killed part-way and launched again) finishes the change or rolls it back, says which, and no
// file of the saved setup or of the active one is lost.

#include "core/BackupEngineError.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/AtomicFile.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabActions.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "tests/recovery-lab/RecoveryLabTestSupport.h"
#include "tests/support/ConfirmedRecoveryCheckpoint.h"
#include "tests/support/FileContents.h"
#include "tests/support/KillPoint.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RecoveryLabControllerTestAccess.h"
#include "tests/support/RunSync.h"
#include "tests/support/SQLiteDatabaseBytes.h"
#include "tests/support/SelfChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSeedOfA =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
constexpr const char* kSeedOfB = "zoo zone zero youth young yellow year yard wrong write wrist wrap";
// The seed the fresh setup's daemon makes as it first starts.
constexpr const char* kSeedOfFreshSetup =
    "cactus cage cake call calm camera camp canal cancel candy cannon canoe";
constexpr const char* kSettingKey = "TessellariumInternetUsagePolicy";
// The Fresh Installation's capability, which holds while the harness's freeze file is there.
const std::string kFreezeNonce(64, 'e');
constexpr std::int64_t kFreezeGeneration = 4;

std::optional<std::string> fileText(const fs::path& path)
{
    if (!itemExists(path))
        return std::nullopt;
    return test::readFileText(path);
}

// The program's setup over `root`: its folders, and its seed and one restorable setting kept in files
// beside them, so that what a killed process left is what the next launch reads.
struct FileBackedProgram {
    fs::path root;
    fs::path program = root / "Tessellarium";
    fs::path daemon = program / "Renterd";
    fs::path zira = root / "Zira";
    test::KillPoint* point = nullptr;
    test::MemorySettings settings;
    std::vector<std::string> logLines;
    std::unique_ptr<TessellariumRecoveryLabController> lab;
    std::unique_ptr<TessellariumFreshInstallationArchiveTransaction> transaction;

    explicit FileBackedProgram(fs::path folder) : root(std::move(folder)) {}
    ~FileBackedProgram() { quit(); }

    void reached(const char* kind)
    {
        if (point)
            point->reached(kind);
    }
    std::optional<std::string> seed() { return fileText(root / "seed"); }
    // The harness's freeze of the owner's state, kept as a file so that every launch sees it.
    bool frozen() { return itemExists(root / "frozen"); }

    TessellariumRecoveryLabArchiveServices services()
    {
        TessellariumRecoveryLabArchiveServices s;
        s.daemonDataDirectory = [this] { return std::optional<fs::path>(daemon); };
        s.stopDaemon = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        s.startDaemonIfAllowed = [this] { reached("start"); };
        // The fresh setup's daemon stores its new seed as it starts.
        s.allowFreshConsensusTransitionStart = [] {};
        s.finishFreshConsensusTransition = [] {};
        s.startFreshDaemon = [this] {
            reached("start");
            writeFileAtomically(root / "seed", kSeedOfFreshSetup);
            return true;
        };
        s.daemonProcessStateDescription = [] { return std::string("process running."); };
        s.freshStartMaySettle = [] { return true; };
        s.readActiveSeed = [this] { return seed(); };
        s.storeActiveSeed = [this](const std::string& phrase) {
            reached("seed");
            writeFileAtomically(root / "seed", phrase);
        };
        s.deleteActiveSeed = [this] {
            reached("seed");
            fs::remove(root / "seed");
        };
        // Whether the account waits for its recovery, kept in a file like the seed.
        s.needsSeedRecoveryAfterLocalReset = [this] { return itemExists(root / "needs-recovery"); };
        s.setNeedsSeedRecoveryAfterLocalReset = [this](bool needs) {
            if (needs)
                writeFileAtomically(root / "needs-recovery", "");
            else
                fs::remove(root / "needs-recovery");
        };
        // The clean start's daemon: the entered seed stored again, its own metadata database made beside
        // the folder a setup's database lies in, and the account enabled.
        s.installEnteredSeed = [this](std::string phrase, std::stop_token) -> QCoro::Task<void> {
            reached("seed");
            writeFileAtomically(root / "seed", phrase);
            test::writeFileBytes(daemon / "db.sqlite", "clean db");
            co_return;
        };
        s.enableRecoveredAccount = [this](std::string, std::stop_token) -> QCoro::Task<void> {
            reached("start");
            co_return;
        };
        s.accountIDOfSeed = [](const std::string& phrase) { return normalizedSeedPhrase(phrase); };
        s.captureRestorableSettings = [this] {
            std::map<std::string, plist::Value> values;
            if (const auto value = fileText(root / "setting"))
                values.emplace(kSettingKey, plist::Value(*value));
            return values;
        };
        s.replaceRestorableSettings = [this](const std::map<std::string, plist::Value>& values) {
            replaceSettings(values);
        };
        s.reloadLocalState = [this] { reached("reload"); };
        s.resetLocalBackupStateAfterArchive = [this] { reached("reload"); };
        s.resetLocalBackupStateAfterGuardedArchive =
            [this](const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) {
                verifyFreshInstallationOwnerMutationAuthorization(authorization);
                reached("reload");
            };
        s.backupManifestCount = [this] { return itemExists(program / "BackupEngine" / "manifest") ? 1 : 0; };
        // This program keeps no Zira, so none is ever shown.
        s.visibleWarpManifestCount = [] { return std::int64_t(0); };
        s.latestRecoveryAnchorStatus = [] { return std::string("Not created"); };
        s.freshInstallationFreezeIsActive = [this] { return frozen(); };
        s.ensureNoOtherCoreOperationIsActive = [](const std::string&, bool) {};
        s.beginReflectedSeedRecovery = [](std::string) {};
        s.finishReflectedSeedRecovery = [] {};
        s.mirrorStatusIntoGate = [](const std::string&) {};
        s.cancelPendingMaintenanceJobs = [] {};
        s.isDatabaseCursorRetained = [](fs::path, std::stop_token) -> QCoro::Task<bool> { co_return true; };
        s.protectRestoredSetup = [this](std::stop_token) -> QCoro::Task<void> {
            reached("protect");
            co_return;
        };
        s.verifyRestoredDatabase = [](fs::path, std::stop_token) -> QCoro::Task<void> { co_return; };
        s.prepareSavedSetupHistory = [](fs::path, std::stop_token) -> QCoro::Task<void> { co_return; };
        s.acquireWarpLock = [](std::string, std::chrono::seconds,
                               std::stop_token) -> QCoro::Task<std::shared_ptr<void>> {
            co_return std::shared_ptr<void>(nullptr, [](void*) {});
        };
        s.beginStateReplacement = [] {};
        s.endStateReplacement = [](bool) {};
        s.sealingKey = [] { return std::vector<std::uint8_t>(32, 7); };
        s.sharedWarpRoot = [this] { return std::optional<fs::path>(zira); };
        s.resetLocalWarpState = [this] { reached("zira-reset"); };
        // A committed reset clears every setting.
        s.removeAllSettings = [this] {
            reached("settings");
            fs::remove(root / "setting");
        };
        return s;
    }

    void replaceSettings(const std::map<std::string, plist::Value>& values)
    {
        reached("settings");
        if (const auto found = values.find(kSettingKey); found != values.end() && found->second.asString())
            writeFileAtomically(root / "setting", *found->second.asString());
        else
            fs::remove(root / "setting");
    }

    // The Fresh Installation's neighbours: the transaction over the program's folder, and the guarded
    // services of a stop-after-archive, whose writes go through the capability.
    void installFreshInstallation()
    {
        using Authorization = TessellariumFreshInstallationOwnerMutationAuthorization;
        setFreshInstallationOwnerMutationAuthorizationVerifier(
            [this](const std::string& nonce, std::int64_t generation) {
                if (!frozen() || nonce != kFreezeNonce || generation != kFreezeGeneration)
                    throw BackupEngineError::stageFailed(
                        "Fresh Installation owner freeze",
                        "The exact transaction-bound owner freeze is not active.");
            });
        TessellariumFreshInstallationTransactionEnvironment e;
        e.programFolder = [this] { return std::optional<fs::path>(program); };
        e.verifyCapability = [](const Authorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
        };
        e.freezeIsActive = [this] { return frozen(); };
        e.readActiveSeed = [this] { return seed(); };
        e.sealingKey = [] { return std::vector<std::uint8_t>(32, 7); };
        e.savedSetupManifests = [this] { return lab->strictArchiveInventory(); };
        e.requireDaemonQuiescent = [](const Authorization&) {};
        e.captureLocalState = [this](const fs::path& work, TessellariumRecoveryLabArchiveManifest& manifest) {
            lab->copyActiveStateInto(work, manifest);
        };
        transaction = std::make_unique<TessellariumFreshInstallationArchiveTransaction>(std::move(e));
        TessellariumRecoveryLabGuardedRestoreServices g;
        g.transaction = transaction.get();
        g.beginReflectedSeedRecovery = [](std::string, const Authorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
        };
        g.readActiveSeedWithoutMigration = [this] { return seed(); };
        g.replaceRestorableSettings = [this](const std::map<std::string, plist::Value>& values,
                                             const Authorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            replaceSettings(values);
        };
        g.stopDaemonForGuardedArchive = [this](Authorization authorization,
                                               std::stop_token) -> QCoro::Task<void> {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            reached("stop");
            co_return;
        };
        // Nothing durable happens while the checkpoint is proved: the daemon's start and the state checks
        // are no kill point of their own.
        g.startProtectedCheckpointReadDaemon = [](Authorization authorization,
                                                  std::stop_token) -> QCoro::Task<void> {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            co_return;
        };
        g.requirePersistedEngineStateSafe = [](const std::string&) {};
        g.requireSavedWarpStateReadable = [](const std::string&) {};
        lab->installGuardedRestoreServices(std::move(g));
    }

    // The Install Lab's uninstall during the Fresh Installation, as the composition asks it.
    QCoro::Task<void> archiveGuarded()
    {
        TessellariumRecoveryLabArchiveOptions options;
        options.retainExactBaselineArchive = true;
        options.isHandRequest = false;
        options.authorization =
            TessellariumFreshInstallationOwnerMutationAuthorization{kFreezeNonce, kFreezeGeneration};
        (void)co_await lab->archiveLocalStateAndReset(
            TessellariumRecoveryLabResetMode::stopAfterArchive,
            TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, {}, false, options);
    }

    // A recovery from entered words over the lab's own archive, journal release and rollback, as the
    // composition installs them, whose daemon refuses the entered seed before it is in place: the change
    // was never committed and is rolled back to the archived setup.
    QCoro::Task<TessellariumSeedRecoveryRestoreReport> recoverWithAnEnteredSeedTheDaemonRefuses()
    {
        auto r = test::recoveryOverTheLab([this]() -> TessellariumRecoveryLabController& { return *lab; },
                                          [this] { return itemExists(root / "needs-recovery"); },
                                          [this] { fs::remove(root / "needs-recovery"); });
        r.installSeed = [](std::string, std::function<void()>, std::stop_token) -> QCoro::Task<void> {
            throw std::runtime_error("The daemon refused the entered seed.");
            co_return;
        };
        lab->installSeedRecoveryServices(r);
        TessellariumSeedRecoveryRequest request;
        request.seedPhrase = kSeedOfB;
        co_return co_await lab->recoverFromEnteredSeed(std::move(request));
    }

    // A launch: the controller made, its neighbours installed, and the recovery of an interrupted change
    // (when a journal is there) run to its end.
    void launch()
    {
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [this] { return std::optional<fs::path>(program); };
        environment.readActiveWalletSeedPhrase = [this] { return seed(); };
        environment.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                                    const std::string& message) {
            logLines.push_back(source + "/" + kind + ": " + message);
        };
        environment.noteDurableStep = [this](const char* step) { reached(step); };
        lab = std::make_unique<TessellariumRecoveryLabController>(settings, std::move(environment));
        test::driveEventLoopUntil([this] { return lab->liveState.get().didFinishActiveSeedLookup; });
        lab->installArchiveServices(services());
        test::driveEventLoopUntil([this] { return !lab->liveState.get().isRunning; });
        test::drainEventLoop();
    }

    void quit()
    {
        lab.reset();
        transaction.reset();
        test::drainEventLoop();
        setFreshInstallationOwnerMutationAuthorizationVerifier({});
    }

    void makeSetup(const std::string& name, const char* seedPhrase)
    {
        fs::create_directories(program / "BackupEngine" / "snapshots");
        test::writeFileBytes(program / "BackupEngine" / "manifest", name);
        for (const char* snapshot : {"first", "second"})
            test::writeFileBytes(program / "BackupEngine" / "snapshots" / snapshot, name + "-" + snapshot);
        fs::create_directories(daemon / "db");
        fs::create_directories(daemon / "Private");
        test::writeFileBytes(daemon / "Private" / "api-password", name + "-password");
        // A database as the daemon's is: a saved setup's is read through a checkpointed snapshot.
        test::writeFileBytes(daemon / "db" / "db.sqlite", test::databaseHolding("db " + name));
        test::writeFileBytes(daemon / "consensus.db", "chain");
        test::writeFileBytes(daemon / "consensus.db-wal", "chain log");
        writeFileAtomically(root / "seed", seedPhrase);
        writeFileAtomically(root / "setting", name);
        // Zira's state of the setup, beside the lock file other processes hold across every change.
        test::writeFileBytes(zira / "ManifestMirror" / "warp.json", name + "-warp");
        test::writeFileBytes(zira / "LocalMutationJournal.json", name + "-journal");
        test::writeFileBytes(zira / "warp-mutation.lock", "");
    }

    // The setup whose files lie in these folders: its name when all its files agree, "none" when none
    // of them is there, "broken" otherwise.
    static std::string setupIn(const fs::path& engine, const fs::path& renterd, const fs::path& warp)
    {
        const auto manifest = fileText(engine / "manifest");
        const auto password = fileText(renterd / "Private" / "api-password");
        const auto database = fileText(renterd / "db" / "db.sqlite");
        const auto first = fileText(engine / "snapshots" / "first");
        const auto second = fileText(engine / "snapshots" / "second");
        const auto mirror = fileText(warp / "ManifestMirror" / "warp.json");
        const auto journal = fileText(warp / "LocalMutationJournal.json");
        if (!manifest && !password && !database && !first && !second && !mirror && !journal)
            return "none";
        if (manifest && password == *manifest + "-password" &&
            database == test::databaseHolding("db " + *manifest) && first == *manifest + "-first" &&
            second == *manifest + "-second" && mirror == *manifest + "-warp" &&
            journal == *manifest + "-journal")
            return *manifest;
        return "broken";
    }
};

// ---- The child: one launch that makes one change and stops dead at the drawn moment ----

TEST(KilledSetupChangeChild, OneChangeUntilKilled)
{
    const char* root = std::getenv("TESS_SETUP_CHANGE_ROOT");
    if (!root)
        GTEST_SKIP() << "runs only as the child process of the killed setup-change test";
    test::KillPoint point;
    point.kind = std::getenv("TESS_KILL_CHILD_KIND");
    point.ordinal = std::atoi(std::getenv("TESS_KILL_CHILD_ORDINAL"));
    FileBackedProgram program{fs::path(root)};
    program.point = &point;
    program.launch();
    const std::string action = std::getenv("TESS_SETUP_CHANGE_ACTION");
    std::string error;
    // The archive and the restore as the diagnostics window's buttons start them; the reset as the
    // program's reset that keeps the seed starts it.
    const auto actions = makeRecoveryLabActions(*program.lab);
    try {
        if (action == "archive")
            test::runSync(actions.archiveLocalStateAndStartFresh({}));
        else if (action == "clean")
            (void)test::runSync(program.lab->startCleanWithRecoveredSeed(
                TessellariumRecoveryLabController::kStartCleanConfirmation));
        else if (action == "reset")
            test::runSync(program.lab->resetLocalStateKeepingSeed(
                TessellariumRecoveryLabController::kResetKeepingSeedConfirmation));
        else if (action == "restore")
            test::runSync(actions.restoreLatestSavedSetup({}));
        else if (action == "recover-fails")
            (void)test::runSync(program.recoverWithAnEnteredSeedTheDaemonRefuses());
        else if (action == "guarded") {
            program.installFreshInstallation();
            test::runSync(program.archiveGuarded());
        }
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    std::fprintf(stdout, "LAUNCH-OUTCOME %s\n",
                 program.lab->liveState.get().interruptedChangeOutcome.value_or("none").c_str());
    std::fprintf(stdout, "RUN-ENDED %s\n", program.lab->liveState.get().statusDescription.c_str());
    std::fprintf(stdout, "RUN-ERROR %s\n", error.c_str());
    std::fprintf(stdout, "COUNTS%s\n", point.counts().c_str());
    std::fflush(stdout);
}

// ---- The parent ----

std::string lineAfter(const std::string& output, const std::string& tag)
{
    const auto at = output.find(tag);
    return at == std::string::npos ? std::string()
                                   : output.substr(at + tag.size(), output.find('\n', at) - at - tag.size());
}

struct KilledSetupChange : ::testing::Test {
    test::TemporaryDirectory folder;
    fs::path root = folder.path() / "state";

    // The state every round starts from, made once: the archive that saves setup B is the lab's own
    // work with its flushes to disk, paid once rather than at each of the rounds.
    fs::path prepared = folder.path() / "prepared";

    // Setup B saved as an archive of its own, setup A the active one. The state lies at `root` whichever
    // round it is, so the archive's manifest names its folder there in every copy.
    void prepare()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        constexpr auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
        if (itemExists(prepared)) {
            fs::copy(prepared, root, options);
            return;
        }
        fs::create_directories(root);
        {
            FileBackedProgram program{root};
            program.makeSetup("saved-b", kSeedOfB);
            program.launch();
            (void)test::runSync(program.lab->archiveLocalStateAndReset(
                TessellariumRecoveryLabResetMode::startFresh,
                TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));
            program.quit();
            program.makeSetup("current-a", kSeedOfA);
        }
        fs::copy(root, prepared, options);
    }

    // Setup A is the owner's funded setup, frozen by the Fresh Installation's harness.
    void prepareFrozen()
    {
        prepare();
        // The owner's newest checkpoint is the frozen generation's, confirmed.
        test::writeConfirmedRecoveryCheckpointJournal(root / "Tessellarium" / "BackupEngine" /
                                                          "RecoveryAnchorJournal.json",
                                                      kSeedOfA, kFreezeGeneration);
        writeFileAtomically(root / "frozen", "");
    }

    // Setup A is the incomplete recovery of seed A's account, which waits for its recovery.
    void prepareIncompleteRecovery()
    {
        prepare();
        writeFileAtomically(root / "needs-recovery", "");
    }

    // One child launch; its output.
    std::string runChild(const std::string& action, const std::string& kind, int ordinal, bool& killed)
    {
        test::SelfChildProcess child(
            {"KilledSetupChangeChild.OneChangeUntilKilled",
             {"TESS_SETUP_CHANGE_ROOT=" + root.string(), "TESS_SETUP_CHANGE_ACTION=" + action,
              "TESS_KILL_CHILD_KIND=" + kind, "TESS_KILL_CHILD_ORDINAL=" + std::to_string(ordinal)},
             true});
        EXPECT_EQ(child.spawnError(), 0);
        killed = child.readUntil(test::kKillPointMarker);
        if (!killed)
            child.readUntil("COUNTS");
        child.kill();
        const int status = child.wait();
        if (!killed)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.output();
        return child.output();
    }

    // After the last launch: no journal, and the active setup is the one before the change or the one
    // after it, whole, with its own seed and setting; every archive is a whole setup; setup B is still
    // saved and setup A is active or saved.
    void expectNothingLost(FileBackedProgram& program, const std::string& action, const std::string& history)
    {
        SCOPED_TRACE(history);
        auto& lab = *program.lab;
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(lab).setupRollbackJournalExists());
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(lab).consensusTransitionJournalExists());
        EXPECT_EQ(lab.liveState.get().lastErrorDescription, std::nullopt);
        const auto active =
            FileBackedProgram::setupIn(program.program / "BackupEngine", program.daemon, program.zira);
        // A fresh start and a reset give the new setup chain data of its own (this stand-in daemon makes
        // none), and the old chain data goes only with the commit; a restore keeps the chain data, and a
        // setup that comes back has its own again. Nothing stays set aside.
        const bool keepsChainData = action == "restore" || action == "guarded" || active == "current-a";
        EXPECT_EQ(fileText(program.daemon / "consensus.db"),
                  keepsChainData ? std::optional<std::string>("chain") : std::nullopt);
        EXPECT_EQ(fileText(program.daemon / "consensus.db-wal"),
                  keepsChainData ? std::optional<std::string>("chain log") : std::nullopt);
        EXPECT_FALSE(itemExists(program.program / "RecoveryLabConsensusTransition"));
        // The lock file is never part of a setup: no change removes or replaces it.
        EXPECT_TRUE(itemExists(program.zira / "warp-mutation.lock"));
        // A reset keeps the seed of the setup it cleared; a fresh start is committed only once its daemon
        // has stored the new seed.
        const std::map<std::string, std::optional<std::string>> seeds = {
            {"current-a", kSeedOfA},
            {"saved-b", kSeedOfB},
            {"none", action == "reset" || action == "clean" ? std::optional<std::string>(kSeedOfA)
                     : action == "guarded"                  ? std::nullopt
                                                            : std::optional<std::string>(kSeedOfFreshSetup)}};
        const std::string after = action == "restore"         ? "saved-b"
                                  : action == "recover-fails" ? "current-a"
                                                              : "none";
        EXPECT_TRUE(active == "current-a" || active == after) << active;
        // The launch says what it did, and that is what the files show.
        const auto outcome = lab.liveState.get().interruptedChangeOutcome;
        EXPECT_NE(outcome, std::string(TessellariumRecoveryLabController::kInterruptedChangeLeft));
        if (outcome == std::string(TessellariumRecoveryLabController::kInterruptedChangeRolledBack))
            EXPECT_EQ(active, "current-a");
        if (outcome == std::string(TessellariumRecoveryLabController::kInterruptedChangeFinished))
            EXPECT_EQ(active, after);
        if (seeds.contains(active)) {
            EXPECT_EQ(program.seed(), seeds.at(active));
            EXPECT_EQ(fileText(program.root / "setting"),
                      active == "none" ? std::nullopt : std::optional<std::string>(active));
        }
        std::map<std::string, int> saved;
        for (const auto& manifest : lab.listArchiveManifests()) {
            const fs::path archive(manifest.archivePath);
            const auto name =
                FileBackedProgram::setupIn(archive / "BackupEngine", archive / "Renterd", archive / "Zira");
            ++saved[name];
            ASSERT_TRUE(name == "current-a" || name == "saved-b") << archive << " holds " << name;
            EXPECT_EQ(readSealedSavedSetupSeedCopy(archive / kSavedSetupSeedCopyFileName,
                                                   std::vector<std::uint8_t>(32, 7)),
                      seeds.at(name));
        }
        for (const auto& entry : fs::directory_iterator(program.program / "RecoveryLabArchives"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path() << " was left";
        EXPECT_GE(saved["saved-b"], 1);
        // A committed reset removes the saved setups of the seed it kept (its account is recovered from
        // that seed); another seed's saved setup stays.
        EXPECT_TRUE(active == "current-a" || saved["current-a"] >= 1 ||
                    (action == "reset" && active == "none"));
    }

    // Kills at every moment an unkilled `action` passes, every other one followed by a kill of the next
    // launch at a drawn step of its recovery; after the last launch nothing is lost.
    void killAtEveryMoment(const std::string& action)
    {
        std::uint32_t seed = std::random_device{}();
        if (const char* fixed = std::getenv("TESS_KILL_SEED"))
            seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
        SCOPED_TRACE("seed " + std::to_string(seed) + " (set TESS_KILL_SEED to run it again)");
        std::mt19937 random(seed);
        // The steps a launch's own recovery goes through, where the second kill of a round may fall.
        const std::vector<const char*> launchKinds = {
            "state-installed",    "settings",           "seed", "reload", "journal-removed",
            "consensus-restored", "consensus-discarded"};
        int kills = 0;
        const auto prepareFor = [&] {
            action == "clean"     ? prepareIncompleteRecovery()
            : action == "guarded" ? prepareFrozen()
                                  : prepare();
        };
        // The harness ends its freeze once the program it started is gone; every later launch is the
        // owner's own.
        const auto endFreeze = [&] { fs::remove(root / "frozen"); };
        // A recovery whose entered seed was refused puts the archived setup back: nothing is committed.
        const bool rollsBack = action == "recover-fails";
        // An unkilled run counts the moments it passes.
        prepareFor();
        bool killed = false;
        const auto counted = runChild(action, "none", 0, killed);
        endFreeze();
        ASSERT_FALSE(killed);
        EXPECT_EQ(lineAfter(counted, "RUN-ERROR "),
                  rollsBack
                      ? "Recovery Lab failed. The setup transition could not be committed. Tessellarium "
                        "restored the exact archived setup automatically. Cause: The daemon refused the "
                        "entered seed."
                      : "")
            << counted;
        std::vector<std::pair<std::string, int>> moments;
        std::istringstream counts(lineAfter(counted, "COUNTS"));
        for (std::string pair; counts >> pair;) {
            const auto equals = pair.find('=');
            const int count = std::stoi(pair.substr(equals + 1));
            for (int ordinal = 1; ordinal <= count; ++ordinal)
                moments.emplace_back(pair.substr(0, equals), ordinal);
        }
        // Every item a copy lands is a moment too, so the kills fall inside the copies as well as
        // between the journal's phases.
        ASSERT_GE(moments.size(), 20u) << counted;
        EXPECT_NE(std::find_if(moments.begin(), moments.end(),
                               [](const auto& moment) { return moment.first == "item-copied"; }),
                  moments.end());
        // An archive and a reset set the chain data aside and commit the new setup (a change rolled back
        // puts it back instead): the kills fall between the consensus transition's phases too.
        const auto passes = [&](const char* step) {
            return std::find_if(moments.begin(), moments.end(),
                                [&](const auto& moment) { return moment.first == step; }) != moments.end();
        };
        // A stop after archive keeps the chain data where it is.
        const bool movesChainData = action != "restore" && action != "guarded";
        EXPECT_EQ(passes("consensus-moved"), movesChainData);
        for (const char* step : {"consensus-committed", "consensus-discarded"})
            EXPECT_EQ(passes(step), movesChainData && !rollsBack) << step;
        EXPECT_EQ(passes("consensus-restored"), rollsBack);
        // A reset's clean-up after its commit removes the saved setups it made obsolete, one by one.
        EXPECT_EQ(std::find_if(moments.begin(), moments.end(),
                               [](const auto& moment) { return moment.first == "artifact-removed"; }) !=
                      moments.end(),
                  action == "reset");
        EXPECT_EQ(lineAfter(counted, "LAUNCH-OUTCOME "), "none");
        {
            FileBackedProgram program{root};
            program.launch();
            expectNothingLost(program, action, action + " unkilled");
            EXPECT_EQ(program.lab->liveState.get().interruptedChangeOutcome, std::nullopt);
            // The guarded archive is the transaction's receipted one; the saved setup the freeze began
            // with stays beside it.
            if (action == "guarded") {
                int receipted = 0;
                for (const auto& manifest : program.lab->listArchiveManifests())
                    receipted +=
                        itemExists(fs::path(manifest.archivePath) / kFreshInstallationReceiptFileName);
                EXPECT_EQ(receipted, 1);
                EXPECT_EQ(program.lab->listArchiveManifests().size(), 2u);
            }
            if (action == "reset") {
                const auto manifests = program.lab->listArchiveManifests();
                ASSERT_EQ(manifests.size(), 1u);
                EXPECT_EQ(FileBackedProgram::setupIn(fs::path(manifests[0].archivePath) / "BackupEngine",
                                                     fs::path(manifests[0].archivePath) / "Renterd",
                                                     fs::path(manifests[0].archivePath) / "Zira"),
                          "saved-b");
            }
            EXPECT_EQ(
                FileBackedProgram::setupIn(program.program / "BackupEngine", program.daemon, program.zira),
                action == "restore" ? "saved-b"
                : rollsBack         ? "current-a"
                                    : "none");
        }
        for (const auto& [kind, ordinal] : moments) {
            std::string history = action + " killed at " + kind + "#" + std::to_string(ordinal);
            prepareFor();
            bool first = false;
            const auto output = runChild(action, kind, ordinal, first);
            endFreeze();
            EXPECT_TRUE(first) << history << "\n" << output;
            history += test::killPointWhere(output);
            kills += first;
            // Every other round the next launch is killed too, at a drawn step of its recovery.
            if (random() % 2 == 0) {
                const std::string again = launchKinds[random() % launchKinds.size()];
                const int at = 1 + static_cast<int>(random() % 2);
                bool second = false;
                const auto relaunch = runChild("launch", again, at, second);
                history += ", launch killed at " + again + "#" + std::to_string(at) +
                           (second ? "!" : " (not reached)");
            }
            const auto folder = root / "Tessellarium";
            const bool pending =
                itemExists(folder / TessellariumRecoveryLabController::kSetupRollbackJournalFileName) ||
                itemExists(folder / TessellariumRecoveryLabController::kConsensusTransitionJournalFileName);
            FileBackedProgram program{root};
            program.launch();
            expectNothingLost(program, action, history);
            // A launch that found a change pending says whether it finished it or rolled it back.
            EXPECT_EQ(program.lab->liveState.get().interruptedChangeOutcome.has_value(), pending) << history;
            if (HasFailure())
                return;
        }
        EXPECT_GE(kills, 20) << action;
    }
};

// An archive of the setup (the diagnostics window's button), a reset keeping the seed, a restore of the
// saved setup, a clean start on the seed entered for a recovery, a recovery whose entered seed the
// daemon refuses, and the Fresh Installation's guarded stop-after-archive: each killed at any step is
// finished or rolled back at the next launch and loses no file.
TEST_F(KilledSetupChange, AnArchiveKilledAtAnyStepIsFinishedOrRolledBackAtTheNextLaunchAndLosesNoFile)
{
    killAtEveryMoment("archive");
}

TEST_F(KilledSetupChange, AResetKilledAtAnyStepIsFinishedOrRolledBackAtTheNextLaunchAndLosesNoFile)
{
    killAtEveryMoment("reset");
}

TEST_F(KilledSetupChange, ARestoreKilledAtAnyStepIsFinishedOrRolledBackAtTheNextLaunchAndLosesNoFile)
{
    killAtEveryMoment("restore");
}

TEST_F(KilledSetupChange, ACleanStartKilledAtAnyStepIsFinishedOrRolledBackAtTheNextLaunchAndLosesNoFile)
{
    killAtEveryMoment("clean");
}

TEST_F(KilledSetupChange, ARefusedRecoveryKilledAtAnyStepIsRolledBackAtTheNextLaunchAndLosesNoFile)
{
    killAtEveryMoment("recover-fails");
}

TEST_F(KilledSetupChange, AGuardedArchiveKilledAtAnyStepIsFinishedOrRolledBackAtTheNextLaunchAndLosesNoFile)
{
    killAtEveryMoment("guarded");
}

} // namespace
} // namespace tess
