// The Fresh Installation harness: this test holds the inherited transaction lock at its fixed place,
// freezes the owner's state by writing the persisted authority beside the settings file, and starts the
// program's own composition as its child with the lock's identity in the environment. The child presents
// the transaction's capability to the guarded archive; the harness then checks on disk what the program
// made. Without the harness, with the test hooks alone, every guarded path is refused.

#include "app/TessellariumAppComposition.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "app/windows/TessellariumAppServices.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/TessellariumSettingsStore.h"
#include "platform/UserDefaults.h"
#include "platform/base/Crypto.h"
#include "platform/base/Paths.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdAPIPassword.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/support/ConfirmedRecoveryCheckpoint.h"
#include "tests/support/FileContents.h"
#include "tests/support/FreshInstallationHarnessEnvironment.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/RunSync.h"
#include "tests/support/SQLiteDatabaseBytes.h"
#include "tests/support/SelfChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildSwitch = "TESS_FRESH_HARNESS_CHILD";
constexpr const char* kNonceFileVariable = "TESS_FRESH_HARNESS_NONCE_FILE";
constexpr const char* kGenerationVariable = "TESS_FRESH_HARNESS_GENERATION";
// The local chain the harness's daemon ran on: each test process keeps a network of its own, so the
// program started as a child is told the harness's.
constexpr const char* kNetworkVariable = "TESS_FRESH_HARNESS_NETWORK";
constexpr std::int64_t kGeneration = 3;
constexpr const char* kFundedOwnerSeed =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

void writeOwnerOnly(const fs::path& file, const std::string& bytes, mode_t mode = 0600)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// The harness's lock: its folder at the fixed path, "pid" naming this process and "suite", all
// owner-only, held for the test's life. Harness runs of other test processes wait on a file lock.
class HarnessLock {
public:
    HarnessLock()
    {
        const fs::path parent = fs::path(kFreshInstallationLockDirectory).parent_path();
        ::mkdir(parent.c_str(), 0700);
        serial_ = ::open((parent / ".harness-serial.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (serial_ < 0 || ::flock(serial_, LOCK_EX) != 0)
            return;
        std::error_code ignored;
        fs::remove_all(kFreshInstallationLockDirectory, ignored);
        if (::mkdir(kFreshInstallationLockDirectory, 0700) != 0)
            return;
        ::chmod(kFreshInstallationLockDirectory, 0700);
        const fs::path lock = kFreshInstallationLockDirectory;
        writeOwnerOnly(lock / "pid", std::to_string(::getpid()) + "\n");
        writeOwnerOnly(lock / "suite", std::string(kFreshInstallationSuiteText) + "\n");
        held_ = true;
    }
    ~HarnessLock()
    {
        std::error_code ignored;
        if (held_)
            fs::remove_all(kFreshInstallationLockDirectory, ignored);
        if (serial_ >= 0)
            ::close(serial_);
    }
    bool held() const { return held_; }

private:
    int serial_ = -1;
    bool held_ = false;
};

struct ChildOutcome {
    bool ok = false;
    std::string text;
    // Everything the child wrote, for what it reports beside its outcome.
    std::string output;
};

class FreshInstallationHarness : public ::testing::Test {
protected:
    test::TemporaryDirectory home;
    std::string nonce;
    // The owner's funded seed the freeze records.
    std::string ownerSeed = kFundedOwnerSeed;
    // Set when the owner's daemon ran on a local chain the program must share.
    std::optional<fs::path> network;
    fs::path applicationSupport;
    fs::path nonceFile;
    // The owner's daemon database, and the fresh one the harness puts in its place.
    const std::string metadataDatabase = test::databaseHolding("metadata");
    const std::string freshDatabase = test::databaseHolding("fresh");

    void SetUp() override
    {
        const auto bytes = crypto::randomBytes(32);
        nonce = crypto::lowerHex(bytes);
        test::ScopedEnvironmentVariable variable("TESSELLARIUM_HOME", home.path().c_str());
        applicationSupport = paths::applicationSupport();
        fs::create_directories(applicationSupport / "BackupEngine" / "Journals");
        ::chmod(applicationSupport.c_str(), 0700);
        // The owner's state as the drill finds it: the engine's folder and the funded seed.
        writeOwnerOnly(applicationSupport / "BackupEngine" / "SourceConfiguration.json",
                       "{\"sources\":[]}\n");
        writeOwnerOnly(applicationSupport / "BackupEngine" / "Journals" / "run.json", "{\"run\":1}\n", 0640);
        // The daemon's data with its chain database, and two restorable settings beside one that is not.
        fs::create_directories(applicationSupport / "Renterd" / "db");
        writeOwnerOnly(applicationSupport / "Renterd" / "db" / "db.sqlite", metadataDatabase);
        writeOwnerOnly(applicationSupport / "Renterd" / "consensus.db", "chain");
        {
            auto legacy = std::make_shared<UserDefaults>("legacy", home.path() / "legacy.plist");
            TessellariumSettingsStore settings(legacy, TessellariumSettingsStore::defaultSettingsURL());
            settings.setValue(plist::Value(std::string("/srv/backups")), "SavedDestinationDirectoryPath");
            settings.setValue(plist::Value(true), "TessellariumGuidedSetupCompletedV1");
            // Not the submitted seed-recovery flag: with it the program's gate holds that recovery at
            // launch, and every guarded step of the drill is refused as busy.
            settings.setValue(plist::Value(plist::dateFrom(std::chrono::system_clock::time_point{} +
                                                           std::chrono::hours(24 * 365 * 57))),
                              "TessellariumRenterdConsensusNextAutomaticSizeCheckAt.v1");
        }
        storeActiveWalletSeed(kFundedOwnerSeed);
        nonceFile = home.path() / "nonce";
    }

    // With the harness's lock held: the owner state frozen for this process's lock identity, and the
    // environment that hands that identity to the program.
    FreshInstallationEnvironment freezeUnderTheHarnessLock()
    {
        const auto identity = readCurrentInheritedLockIdentity({}, false);
        freezeOwnerState(identity);
        return inheritedLockEnvironment(identity);
    }

    // The harness's own view of the transaction's files in the program's folder: it reads, never asks
    // the program.
    TessellariumFreshInstallationArchiveTransaction inspectionOfTheProgramFolder()
    {
        TessellariumFreshInstallationTransactionEnvironment inspection;
        inspection.programFolder = [this] { return std::optional<fs::path>(applicationSupport); };
        return TessellariumFreshInstallationArchiveTransaction(std::move(inspection));
    }

    static void refusedWith(const ChildOutcome& outcome, const std::string& message)
    {
        EXPECT_FALSE(outcome.ok) << outcome.text;
        EXPECT_NE(outcome.text.find(message), std::string::npos) << outcome.text;
    }

    void freezeOwnerState(const TessellariumFreshInstallationInheritedLockIdentity& identity)
    {
        TessellariumFreshInstallationOwnerMutationFreezeAuthority authority;
        authority.version = 1;
        authority.createdAt = std::chrono::floor<std::chrono::seconds>(
            std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56));
        authority.transactionCommitmentSHA256 = freshInstallationTransactionCommitment(nonce);
        authority.expectedConfirmedRecoveryGeneration = kGeneration;
        authority.baselineArchiveInventoryHMACSHA256 = freshInstallationArchiveInventory({}, nonce, true);
        authority.fundedSeedIdentityHMACSHA256 =
            freshInstallationSeedIdentityHMAC(nonce, normalizedSeedPhrase(ownerSeed));
        authority.inheritedLockIdentity = identity;
        writeOwnerOnly(applicationSupport / ".FreshInstallationOwnerMutationFreeze.json",
                       encodeFreshInstallationRecord(authority));
    }

    ChildOutcome runProgram(const std::string& presentedNonce, std::int64_t generation,
                            const FreshInstallationEnvironment& lockEnvironment, bool enableTestHooks = false,
                            const char* childTest = "FreshInstallationHarnessChild.GuardedArchive")
    {
        writeOwnerOnly(nonceFile, presentedNonce);
        std::vector<std::string> environment{
            std::string(kChildSwitch) + "=1", "TESSELLARIUM_HOME=" + home.path().string(),
            std::string("TESSELLARIUM_RESOURCES=") + TESS_BUNDLE_RESOURCES_DIR,
            std::string(kNonceFileVariable) + "=" + nonceFile.string(),
            std::string(kGenerationVariable) + "=" + std::to_string(generation)};
        if (enableTestHooks)
            environment.push_back("TESSELLARIUM_ENABLE_MCP=1");
        if (network)
            environment.push_back(std::string(kNetworkVariable) + "=" + network->string());
        for (const auto& [name, value] : lockEnvironment)
            environment.push_back(name + "=" + value);
        test::SelfChildProcess child({childTest, environment, true});
        EXPECT_EQ(child.spawnError(), 0);
        child.readUntil("OUTCOME END");
        const std::string output = child.output();
        const auto at = output.find("OUTCOME ");
        if (at == std::string::npos)
            return {false, "no outcome: " + output, output};
        const auto end = output.find("\nOUTCOME END", at);
        const std::string line =
            output.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
        if (line.rfind("ok ", 0) == 0)
            return {true, line.substr(3), output};
        return {false, line.rfind("refused ", 0) == 0 ? line.substr(8) : line, output};
    }
};

// The capability the harness handed over to the program it started.
TessellariumFreshInstallationOwnerMutationAuthorization presentedCapability()
{
    std::ifstream nonceStream(std::getenv(kNonceFileVariable));
    std::string nonce;
    std::getline(nonceStream, nonce);
    return {nonce, std::stoll(std::getenv(kGenerationVariable))};
}

// The program's side: its composition built as at launch, then the guarded archive with the capability
// the harness handed over.
TEST(FreshInstallationHarnessChild, GuardedArchive)
{
    if (!std::getenv(kChildSwitch))
        GTEST_SKIP() << "runs only as the program under the Fresh Installation harness";
    const auto [presented, generation] = presentedCapability();
    auto services = TessellariumAppServices::shared();
    ASSERT_NE(services.freshInstallation, nullptr);
    try {
        const auto manifest = services.freshInstallation->archiveFundedSetup({presented, generation});
        std::cout << "OUTCOME ok " << manifest.archivePath << "\nOUTCOME END" << std::endl;
    } catch (const std::exception& error) {
        std::cout << "OUTCOME refused " << error.what() << "\nOUTCOME END" << std::endl;
    }
}

// The program's side of the guarded saved-setup restore: the Recovery Lab asked with the capability the
// harness handed over, and no archive path of its own.
TEST(FreshInstallationHarnessChild, GuardedRestore)
{
    if (!std::getenv(kChildSwitch))
        GTEST_SKIP() << "runs only as the program under the Fresh Installation harness";
    const auto [presented, generation] = presentedCapability();
    auto services = TessellariumAppServices::shared();
    ASSERT_NE(services.recoveryLab, nullptr);
    test::driveEventLoopUntil([&] { return !services.recoveryLab->liveState.get().isRunning; });
    std::optional<test::ScopedEnvironmentVariable> network;
    if (const char* folder = std::getenv(kNetworkVariable))
        network.emplace("TESS_LOCAL_NETWORK_DIR", folder);
    // The restore runs against a real daemon on the wall clock: a restore that has not ended within
    // the guard says where it stands instead of hanging the harness.
    std::optional<std::string> outcome;
    // Named, so that the captures outlive the statement: the coroutine reads them through the closure
    // each time it resumes.
    const auto restoreSavedSetup = [&]() -> QCoro::Task<void> {
        try {
            const auto manifest =
                co_await services.recoveryLab->restoreSavedSetup(std::nullopt, generation, presented);
            outcome = "ok " + manifest.archivePath;
        } catch (const std::exception& error) {
            // Where the daemon's side stood, for a failure that is not the restore's own refusal.
            outcome = std::string("refused ") + error.what() + " [" +
                      services.renterd->liveState.get().recoveredMetadataRestoreStatus + " / " +
                      services.renterd->liveState.get().currentOperationDescription + " / " +
                      services.renterd->liveState.get().lastErrorDescription.value_or("") + " / " +
                      services.renterd->supervisor().outputCapture().latestProcessOutputDescription().value_or("") +
                      " / " + services.renterd->supervisor().outputCapture().pendingOutputBuffer() + "]";
        }
    };
    auto restore = restoreSavedSetup();
    if (!test::driveEventLoopUntilWithin([&] { return outcome.has_value(); }))
        outcome = "refused still running: " + services.recoveryLab->liveState.get().statusDescription + " / " +
                  services.renterd->liveState.get().recoveredMetadataRestoreStatus + " / " +
                  services.renterd->liveState.get().currentOperationDescription;
    // What the saved-setup history preparation said it waited for and what it verified.
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        if (entry.source == "Recovery Lab" && (entry.message.starts_with("Saved-setup restore is waiting") ||
                                               entry.message.starts_with("Verified saved-setup cursor")))
            std::cout << "PREPARED " << entry.message << "\n";
    // A failure carries the newest activity lines, where the daemon's side says what it met.
    if (outcome->rfind("ok ", 0) != 0) {
        const auto& entries = TessellariumActivityLogStore::shared().entries();
        for (std::size_t i = 0; i < entries.size() && i < 12; ++i)
            *outcome += " {" + entries[i].source + ": " + entries[i].message.substr(0, 300) + "}";
    }
    std::cout << "OUTCOME " << *outcome << "\nOUTCOME END" << std::endl;
    if (!restore.isReady())
        std::_Exit(0);
}

// The program's side of the Install Lab's guarded disablement: the daemon stopped exactly, the funded
// setup archived under the capability, the desktop integration taken away.
TEST(FreshInstallationHarnessChild, GuardedUninstall)
{
    if (!std::getenv(kChildSwitch))
        GTEST_SKIP() << "runs only as the program under the Fresh Installation harness";
    const auto [presented, generation] = presentedCapability();
    auto services = TessellariumAppServices::shared();
    ASSERT_NE(services.installLab, nullptr);
    // The protected checkpoint-read daemon the uninstall starts runs on the harness's local chain.
    std::optional<test::ScopedEnvironmentVariable> network;
    if (const char* folder = std::getenv(kNetworkVariable))
        network.emplace("TESS_LOCAL_NETWORK_DIR", folder);
    // The launch's own work (the first integration check, the saved setups' summary) ends first, as a
    // user's click would find it.
    test::driveEventLoopUntil([&] {
        return !services.installLab->liveState.get().isRunning &&
               !services.recoveryLab->liveState.get().isRunning;
    });
    // Whether a protected checkpoint-read daemon was proved to answer while the uninstall ran, as the
    // event loop finds it between the uninstall's waits: looked at on every turn of the loop, since on a
    // loaded machine the daemon can come and go between two looks a few milliseconds apart.
    std::optional<std::int32_t> protectedDaemon;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto& daemon = services.renterd->protectedCheckpointReadDaemon();
        if (daemon.isAvailableForFreshInstallationOwnerFreeze() && daemon.processIdentifier())
            protectedDaemon = daemon.processIdentifier();
    });
    watch.start(0);
    try {
        test::runSync(services.installLab->archiveAndDisableInstall(
            TessellariumInstallLabController::kUninstallConfirmation, true,
            TessellariumFreshInstallationOwnerMutationAuthorization{presented, generation}, false));
        std::cout << "PROTECTED " << (protectedDaemon ? std::to_string(*protectedDaemon) : "none") << "\n";
        std::cout << "OUTCOME ok " << services.installLab->liveState.get().latestArchivePath.value_or("")
                  << "\nOUTCOME END" << std::endl;
    } catch (const std::exception& error) {
        std::cout << "OUTCOME refused " << error.what() << "\nOUTCOME END" << std::endl;
    }
}

TEST_F(FreshInstallationHarness, StagesReceiptsAndActivatesTheFundedArchiveOnlyForItsOwnCapability)
{
    HarnessLock lock;
    ASSERT_TRUE(lock.held());
    const auto lockEnvironment = freezeUnderTheHarnessLock();

    // The wrong capability, or the right one without the inherited lock, changes nothing.
    std::string otherNonce = nonce;
    otherNonce[10] = otherNonce[10] == 'a' ? 'b' : 'a';
    refusedWith(runProgram(nonce, kGeneration + 1, lockEnvironment),
                "The destructive Fresh mutation did not match the frozen recovery generation.");
    refusedWith(runProgram(otherNonce, kGeneration, lockEnvironment),
                "The Fresh Installation owner-freeze capability did not match.");
    refusedWith(runProgram(nonce, kGeneration, {}, true),
                "The Fresh Installation parent-lock environment is incomplete.");
    const fs::path archives = applicationSupport / "RecoveryLabArchives";
    std::error_code error;
    EXPECT_TRUE(!fs::exists(archives, error) || fs::is_empty(archives, error));

    // The transaction's own capability: staged, receipted, activated.
    const auto made = runProgram(nonce, kGeneration, lockEnvironment);
    ASSERT_TRUE(made.ok) << made.text;
    const fs::path archive = made.text;
    EXPECT_EQ(archive.parent_path(), archives);
    auto harnessView = inspectionOfTheProgramFolder();
    const auto receipt = harnessView.readArchiveReceipt(archive, true);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->kind, TessellariumFreshInstallationArchiveTransactionKind::fundedArchive);
    EXPECT_EQ(receipt->expectedConfirmedRecoveryGeneration, kGeneration);
    const auto tree = archiveTreeHMAC(archive, nonce, true, false);
    EXPECT_EQ(receipt->archivePayloadTreeHMACSHA256, tree.hmacSHA256);
    EXPECT_EQ(receipt->archivePayloadEntryCount, tree.entryCount);
    EXPECT_EQ(receipt->receiptAuthenticationHMACSHA256,
              freshInstallationHMACHex(nonce, [&] { return receiptAuthenticationMessage(*receipt); }));
    const auto intent = harnessView.readAuthenticatedStagingIntent(nonce, kGeneration);
    EXPECT_EQ(intent.phase,
              TessellariumFreshInstallationArchiveTransactionIntentPhase::fundedArchiveActivated);
    EXPECT_EQ(intent.fundedArchivePath, archive.string());
    EXPECT_TRUE(fs::is_empty(applicationSupport / ".FreshInstallationArchiveStaging"));
    // The copy keeps the engine's files byte for byte with their modes, and the frozen owner state stays.
    struct stat copied {};
    ASSERT_EQ(::lstat((archive / "BackupEngine" / "Journals" / "run.json").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::exists(applicationSupport / "BackupEngine" / "Journals" / "run.json"));
    // The daemon's data comes along but its chain database, which every setup shares and which stays.
    EXPECT_TRUE(fs::exists(archive / "Renterd" / "db" / "db.sqlite"));
    EXPECT_FALSE(fs::exists(archive / "Renterd" / "consensus.db"));
    EXPECT_TRUE(fs::exists(applicationSupport / "Renterd" / "db" / "db.sqlite"));
    // The restorable settings, and only those, each under its kind.
    std::ifstream settingsStream(archive / "ArchivedUserDefaults.json");
    const auto archivedSettings = nlohmann::json::parse(settingsStream);
    EXPECT_EQ(archivedSettings["values"]["SavedDestinationDirectoryPath"]["encodedValue"], "/srv/backups");
    EXPECT_EQ(archivedSettings["values"]["TessellariumGuidedSetupCompletedV1"]["encodedValue"], "true");
    EXPECT_FALSE(
        archivedSettings["values"].contains("TessellariumRenterdConsensusNextAutomaticSizeCheckAt.v1"));

    // A repeated call reuses the activated archive after verifying it again.
    const auto repeated = runProgram(nonce, kGeneration, lockEnvironment);
    ASSERT_TRUE(repeated.ok) << repeated.text;
    EXPECT_EQ(repeated.text, made.text);
    std::size_t archiveCount = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(archives))
        ++archiveCount;
    EXPECT_EQ(archiveCount, 1u);

    // One changed byte in the archive is found by the tree code, and the archive is kept as it is.
    writeOwnerOnly(archive / "BackupEngine" / "Journals" / "run.json", "{\"run\":2}\n", 0640);
    refusedWith(runProgram(nonce, kGeneration, lockEnvironment),
                "The nonce-bound archive contents no longer match their authenticated receipt.");
    EXPECT_TRUE(fs::exists(archive / kFreshInstallationReceiptFileName));
}

TEST_F(FreshInstallationHarness, TestHooksAloneNeverOpenTheGuardedPath)
{
    // No harness lock and no persisted authority: the shipped program with its test hooks switched on.
    const auto outcome = runProgram(nonce, kGeneration, {}, true);
    EXPECT_FALSE(outcome.ok) << outcome.text;
    EXPECT_NE(outcome.text.find("The exact transaction-bound owner freeze is not active."), std::string::npos)
        << outcome.text;
    std::error_code error;
    EXPECT_FALSE(fs::exists(applicationSupport / ".FreshInstallationArchiveTransactionIntent.json", error));
    // Nor the guarded restore: the owner's setup stays as it is.
    const auto restore =
        runProgram(nonce, kGeneration, {}, true, "FreshInstallationHarnessChild.GuardedRestore");
    EXPECT_FALSE(restore.ok) << restore.text;
    EXPECT_NE(restore.text.find("The exact transaction-bound owner freeze is not active."), std::string::npos)
        << restore.text;
    EXPECT_TRUE(fs::exists(applicationSupport / "BackupEngine" / "SourceConfiguration.json"));
    EXPECT_EQ(test::readFileText(applicationSupport / "Renterd" / "db" / "db.sqlite"), metadataDatabase);
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// The Install Lab's guarded disablement reaches the same guarded archive: refused for another
// generation, and for its own capability the funded setup is archived and named by the Install Lab.
TEST_F(FreshInstallationHarness, GuardedUninstallIsRefusedForAnotherGeneration)
{
    HarnessLock lock;
    ASSERT_TRUE(lock.held());
    const auto lockEnvironment = freezeUnderTheHarnessLock();
    const char* child = "FreshInstallationHarnessChild.GuardedUninstall";
    const auto refused = runProgram(nonce, kGeneration + 1, lockEnvironment, false, child);
    EXPECT_FALSE(refused.ok) << refused.text;
    EXPECT_NE(
        refused.text.find("The destructive Fresh mutation did not match the frozen recovery generation."),
        std::string::npos)
        << refused.text;
    const fs::path archives = applicationSupport / "RecoveryLabArchives";
    std::error_code error;
    EXPECT_TRUE(!fs::exists(archives, error) || fs::is_empty(archives, error));
    // Refused before anything moved: the owner's setup is as the freeze found it.
    EXPECT_FALSE(fs::exists(applicationSupport / ".FreshInstallationArchiveTransactionIntent.json", error));
    EXPECT_TRUE(fs::exists(applicationSupport / "BackupEngine" / "SourceConfiguration.json"));
    EXPECT_EQ(test::readFileText(applicationSupport / "Renterd" / "db" / "db.sqlite"), metadataDatabase);
    test::ScopedEnvironmentVariable variable("TESSELLARIUM_HOME", home.path().c_str());
    resetActiveWalletSeedCache();
    EXPECT_EQ(readActiveWalletSeedPhrase(), std::string(kFundedOwnerSeed));
}

// The Install Lab's guarded disablement of a setup whose daemon cannot be started (no launch settings
// were ever saved): the funded setup's checkpoint is proved only while the protected checkpoint-read
// daemon runs, so the uninstall is refused before anything is staged, and the owner's setup stays.
TEST_F(FreshInstallationHarness, GuardedUninstallWithoutItsCheckpointDaemonMovesNothing)
{
    HarnessLock lock;
    ASSERT_TRUE(lock.held());
    const auto lockEnvironment = freezeUnderTheHarnessLock();
    test::writeConfirmedRecoveryCheckpointJournal(
        applicationSupport / "BackupEngine" / "RecoveryAnchorJournal.json", kFundedOwnerSeed, kGeneration);
    refusedWith(runProgram(nonce, kGeneration, lockEnvironment, false,
                           "FreshInstallationHarnessChild.GuardedUninstall"),
                "The existing Ziz3 Oreve launch configuration was missing or unsafe.");
    std::error_code error;
    EXPECT_FALSE(fs::exists(applicationSupport / ".FreshInstallationArchiveTransactionIntent.json", error));
    const fs::path archives = applicationSupport / "RecoveryLabArchives";
    EXPECT_TRUE(!fs::exists(archives, error) || fs::is_empty(archives, error));
    EXPECT_TRUE(fs::exists(applicationSupport / "BackupEngine" / "SourceConfiguration.json"));
    EXPECT_EQ(test::readFileText(applicationSupport / "Renterd" / "db" / "db.sqlite"), metadataDatabase);
    EXPECT_FALSE(fs::exists(applicationSupport / "RecoveryLabArchiveTransaction.json"));
    test::ScopedEnvironmentVariable variable("TESSELLARIUM_HOME", home.path().c_str());
    resetActiveWalletSeedCache();
    EXPECT_EQ(readActiveWalletSeedPhrase(), std::string(kFundedOwnerSeed));
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// The guarded restore through the program's own composition: the funded setup archived under the
// capability, the owner state reset by the harness to a fresh, seedless one, then the restore asked for
// with the transaction's nonce and generation. A wrong nonce or generation or a tampered funded archive
// is refused with nothing changed; with its own capability the restore resolves the funded archive,
// authenticates it and stops only where the retained chain history must hold the saved database's
// cursor (this harness's daemon folder has no real chain data), again with nothing changed.
TEST_F(FreshInstallationHarness, GuardedRestoreResolvesTheFundedArchiveOnlyForItsOwnCapability)
{
    HarnessLock lock;
    ASSERT_TRUE(lock.held());
    const auto lockEnvironment = freezeUnderTheHarnessLock();
    const auto made = runProgram(nonce, kGeneration, lockEnvironment);
    ASSERT_TRUE(made.ok) << made.text;
    const fs::path archive = made.text;

    // The harness resets the owner state: no seed, no engine folder, a fresh daemon database.
    {
        test::ScopedEnvironmentVariable variable("TESSELLARIUM_HOME", home.path().c_str());
        deleteActiveWalletSeed();
    }
    fs::remove_all(applicationSupport / "BackupEngine");
    writeOwnerOnly(applicationSupport / "Renterd" / "db" / "db.sqlite", freshDatabase);
    const auto unchanged = [&] {
        EXPECT_EQ(test::readFileText(applicationSupport / "Renterd" / "db" / "db.sqlite"), freshDatabase);
        EXPECT_FALSE(fs::exists(applicationSupport / "BackupEngine"));
        EXPECT_FALSE(fs::exists(applicationSupport / "RecoveryLabArchiveTransaction.json"));
        std::size_t archives = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(archive.parent_path()))
            ++archives;
        EXPECT_EQ(archives, 1u);
    };
    const char* child = "FreshInstallationHarnessChild.GuardedRestore";
    std::string otherNonce = nonce;
    otherNonce[3] = otherNonce[3] == 'a' ? 'b' : 'a';
    refusedWith(runProgram(nonce, kGeneration + 1, lockEnvironment, false, child),
                "The destructive Fresh mutation did not match the frozen recovery generation.");
    unchanged();
    refusedWith(runProgram(otherNonce, kGeneration, lockEnvironment, false, child),
                "The Fresh Installation owner-freeze capability did not match.");
    unchanged();
    // The right capability reaches the saved-setup history preparation, which refuses a saved database
    // without a chain cursor (this funded setup's is no daemon's) before anything changes.
    refusedWith(runProgram(nonce, kGeneration, lockEnvironment, false, child),
                "SQLite refused a recovery statement: no such table: consensus_infos.");
    unchanged();

    // One changed byte in the funded archive: its tree code no longer matches its receipt.
    writeOwnerOnly(archive / "BackupEngine" / "Journals" / "run.json", "{\"run\":9}\n", 0640);
    refusedWith(runProgram(nonce, kGeneration, lockEnvironment, false, child),
                "The nonce-bound archive contents no longer match their authenticated receipt.");
    unchanged();
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// The whole guarded transaction through the program under the harness, over real daemon state: the
// owner's setup as a run of the daemon left it (its metadata database taken at a block of the local chain,
// whose compact consensus it shares), archived by the Install Lab's guarded uninstall, which leaves a
// seedless state with no setup but the chain data, where the fresh installation's daemon makes its own
// database; the restore then brings the funded setup back behind a receipted rollback archive,
// with the protected checkpoint-read daemon started through the start decision, the restored database
// handed over at its verified cursor, and the journal gone. Under the freeze the live state is not
// refreshed, so the hand-over's waits read the chain position from the protected daemon itself.
TEST_F(FreshInstallationHarness, GuardedRestoreBringsTheFundedSetupBackThroughTheProtectedDaemon)
{
    const fs::path executable = fs::path(TESS_BUNDLE_RESOURCES_DIR) / "BundledDuv3Ozodozu" / "duv3ozodozu";
    test::ScopedEnvironmentVariable variable("TESSELLARIUM_HOME", home.path().c_str());
    // One local chain for the daemon run here and the program's.
    network = paths::localNetwork();
    resetActiveWalletSeedCache();
    ownerSeed = normalizedSeedPhrase(test::freshLocalDaemonSeedPhrase(executable));
    storeActiveWalletSeed(ownerSeed);
    fs::remove_all(applicationSupport / "Renterd");
    auto configuration = RenterdLaunchConfiguration::defaultConfiguration();
    // Ports of its own: other daemons of the machine keep the default ones.
    configuration.s3Address = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
    configuration.gatewayAddress = ":" + std::to_string(test::reserveLoopbackPort());
    ensureOwnerOnlyDirectory(configuration.dataDirectoryPath);
    const auto password = localAPIPassword(configuration, false);
    std::string fundedBlock;
    {
        auto settings = test::LocalDaemonProcess::Settings{};
        settings.executable = executable;
        settings.dataDirectory = configuration.dataDirectoryPath;
        settings.networkDirectory = paths::localNetwork();
        settings.password = password;
        settings.seed = ownerSeed;
        settings.autopilotEnabled = false;
        test::LocalDaemonProcess daemon(settings);
        ASSERT_EQ(daemon.post("/api/test/chain", nlohmann::json{{"advance", 3}})->status, 200);
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
            const auto state = daemon.getJson("/api/bus/consensus/state");
            return state.value("synced", false) && state.value("blockHeight", 0) >= 3;
        }));
        // The program's daemon listens on a port of its own, not the one this run was given.
        configuration.httpAddress = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
        // A launch of the program records the seed's wallet address; under the freeze it is read strictly.
        configuration.generatedWalletAddress = daemon.getJson("/api/bus/wallet").value("address", "");
        ASSERT_EQ(daemon.terminate(), 0) << daemon.output();
    }
    RenterdLaunchConfigurationStore(configuration.dataDirectoryPath, [] { return false; })
        .persistLaunchConfiguration(configuration);
    ASSERT_TRUE(fs::exists(applicationSupport / "Renterd" / "consensus.db"));

    HarnessLock lock;
    ASSERT_TRUE(lock.held());
    const auto lockEnvironment = freezeUnderTheHarnessLock();
    // The Install Lab's guarded uninstall archives the funded setup, its newest checkpoint confirmed, and
    // takes the active state away: the daemon of the saved configuration stopped exactly first.
    test::writeConfirmedRecoveryCheckpointJournal(
        applicationSupport / "BackupEngine" / "RecoveryAnchorJournal.json", ownerSeed, kGeneration);
    const auto made = runProgram(nonce, kGeneration, lockEnvironment, false,
                                 "FreshInstallationHarnessChild.GuardedUninstall");
    ASSERT_TRUE(made.ok) << made.text;
    const fs::path funded = made.text;
    // The funded setup is the transaction's receipted archive, the only saved setup, its tree the one
    // its receipt records; the active state is gone (engine, daemon data but its chain data, the
    // restorable settings and the seed), and so is the setup rollback journal that covered the change.
    {
        EXPECT_EQ(funded.parent_path(), applicationSupport / "RecoveryLabArchives");
        auto harnessView = inspectionOfTheProgramFolder();
        const auto receipt = harnessView.readArchiveReceipt(funded, true);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->kind, TessellariumFreshInstallationArchiveTransactionKind::fundedArchive);
        EXPECT_EQ(archiveTreeHMAC(funded, nonce, true, false).hmacSHA256,
                  receipt->archivePayloadTreeHMACSHA256);
        EXPECT_EQ(harnessView.readAuthenticatedStagingIntent(nonce, kGeneration).fundedArchivePath,
                  funded.string());
        std::size_t listed = 0;
        for (const auto& entry : fs::directory_iterator(funded.parent_path())) {
            EXPECT_EQ(entry.path(), funded);
            ++listed;
        }
        EXPECT_EQ(listed, 1u);
        EXPECT_EQ(test::readFileText(funded / "BackupEngine" / "SourceConfiguration.json"),
                  "{\"sources\":[]}\n");
        EXPECT_TRUE(fs::exists(funded / "Renterd" / "db" / "db.sqlite"));
        EXPECT_TRUE(fs::exists(applicationSupport / "Renterd" / "consensus.db"));
        EXPECT_FALSE(fs::exists(applicationSupport / "RecoveryLabArchiveTransaction.json"));
        const auto settingsFile = test::readFileText(TessellariumSettingsStore::defaultSettingsURL());
        EXPECT_EQ(settingsFile.find("/srv/backups"), std::string::npos);
        EXPECT_EQ(settingsFile.find("TessellariumGuidedSetupCompletedV1"), std::string::npos);
    }
    // The checkpoint was proved while the protected checkpoint-read daemon answered, and no daemon of the
    // funded setup outlives the uninstall: that one went again before anything was archived.
    EXPECT_EQ(made.output.find("PROTECTED none"), std::string::npos) << made.output;
    EXPECT_NE(made.output.find("PROTECTED "), std::string::npos) << made.output;
    EXPECT_TRUE(test::runSync(waitForMatchingDaemonsToExit(configuration, std::chrono::seconds(0))));
    resetActiveWalletSeedCache();
    EXPECT_EQ(readActiveWalletSeedPhrase(), std::nullopt);
    EXPECT_FALSE(fs::exists(applicationSupport / "BackupEngine"));
    EXPECT_FALSE(fs::exists(applicationSupport / "Renterd" / "db"));

    // The fresh installation's daemon: its own database beside the kept chain data. Its launch settings
    // went into the funded archive with the rest of the daemon's state, and under the freeze nothing
    // writes new ones: the restore finds the saved cursor in the chain data without them.
    EXPECT_FALSE(fs::exists(applicationSupport / "Renterd" / std::string(kRenterdLaunchSettingsFileName)));
    fs::create_directories(applicationSupport / "Renterd" / "db");
    writeOwnerOnly(applicationSupport / "Renterd" / "db" / "db.sqlite", freshDatabase);

    const auto restored = runProgram(nonce, kGeneration, lockEnvironment, false,
                                     "FreshInstallationHarnessChild.GuardedRestore");
    // Whatever the outcome, no daemon of this setup outlives the test.
    (void)signalMatchingDaemonsNow(configuration, true);
    (void)test::runSync(waitForMatchingDaemonsToExit(configuration, std::chrono::seconds(30)));
    ASSERT_TRUE(restored.ok) << restored.text;
    EXPECT_EQ(fs::path(restored.text), funded);
    // The restore went through the saved-setup history preparation, in its form that starts no daemon:
    // it said what it waited for and that it found the cursor in the kept chain data.
    EXPECT_NE(restored.output.find("PREPARED Saved-setup restore is waiting for public Ziz3 Oreve history "
                                   "to retain exact cursor "),
              std::string::npos)
        << restored.output;
    EXPECT_NE(restored.output.find(" directly in retained public Ziz3 Oreve history before private state "
                                   "replacement."),
              std::string::npos)
        << restored.output;

    // The funded setup is the active one again: its seed, its engine folder and its daemon database.
    resetActiveWalletSeedCache();
    EXPECT_EQ(readActiveWalletSeedPhrase(), ownerSeed);
    EXPECT_TRUE(fs::exists(applicationSupport / "BackupEngine" / "SourceConfiguration.json"));
    EXPECT_NE(test::readFileText(applicationSupport / "Renterd" / "db" / "db.sqlite"), freshDatabase);
    EXPECT_FALSE(fs::exists(applicationSupport / "RecoveryLabArchiveTransaction.json"));
    // The fresh state it replaced is the transaction's receipted rollback archive.
    auto harnessView = inspectionOfTheProgramFolder();
    const auto intent = harnessView.readAuthenticatedStagingIntent(nonce, kGeneration);
    EXPECT_EQ(intent.phase,
              TessellariumFreshInstallationArchiveTransactionIntentPhase::rollbackArchiveActivated);
    ASSERT_TRUE(intent.rollbackArchivePath);
    const auto rollbackReceipt = harnessView.readArchiveReceipt(*intent.rollbackArchivePath, true);
    ASSERT_TRUE(rollbackReceipt);
    EXPECT_EQ(rollbackReceipt->kind, TessellariumFreshInstallationArchiveTransactionKind::disposableRollback);
    EXPECT_EQ(test::readFileText(fs::path(*intent.rollbackArchivePath) / "Renterd" / "db" / "db.sqlite"),
              freshDatabase);
}

} // namespace
} // namespace tess
