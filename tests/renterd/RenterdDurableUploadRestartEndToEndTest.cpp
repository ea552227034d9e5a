// The object transfer's recoveries that stop and start the daemon, against the local daemon launched by
// the supervisor from the bundle: the restart for durable upload recovery and the object-read recovery.

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct DurableUploadRestartTest : ::testing::Test {
    test::TemporaryDirectory home;
    std::optional<std::string> previousHome;
    std::unique_ptr<test::PacedVirtualTime> time;
    test::MemorySettings settings;
    std::vector<std::string> log;
    int publicationRecoveries = 0;
    std::vector<std::string> statuses;
    std::optional<Subscription> subscription;
    std::unique_ptr<RenterdService> service;
    RenterdLaunchConfiguration configuration;

    void SetUp() override
    {
        if (const char* value = std::getenv("TESSELLARIUM_HOME"))
            previousHome = value;
        ::setenv("TESSELLARIUM_HOME", home.path().c_str(), 1);
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        resetActiveWalletSeedCache();
        time = std::make_unique<test::PacedVirtualTime>();
        RenterdService::Collaborators c;
        c.ownerFreezeIsActive = [] { return false; };
        c.operationGateState = [] { return TessellariumOperationGateState{}; };
        c.applicationSupportDirectory = [] { return std::optional<std::filesystem::path>(paths::applicationSupport()); };
        c.appendActivityLogEntry = [this](const std::string&, const std::string&, const std::string& message) {
            log.push_back(message);
        };
        c.recoverForDurableBackupPublication = [this](RenterdLaunchConfiguration, std::string,
                                                      std::stop_token) -> QCoro::Task<void> {
            ++publicationRecoveries;
            co_return;
        };
        service = std::make_unique<RenterdService>(settings, std::nullopt, std::move(c));
        subscription = service->liveState.subscribe([this](const RenterdLiveState& state) {
            if (statuses.empty() || statuses.back() != state.currentOperationDescription)
                statuses.push_back(state.currentOperationDescription);
        });
        auto defaults = service->currentLaunchConfiguration();
        defaults.httpAddress = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
        defaults.s3Address = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
        configuration = service->persistLaunchConfiguration(defaults);
        const auto seed = runDaemonSeedCommand(service->supervisor().bundledDaemonExecutableURL());
        storeActiveWalletSeed(normalizedSeedPhrase(seed.recoveryPhrase));
    }

    void TearDown() override
    {
        service->supervisor().cancelLifecycleTasks();
        service->liveStateRefresher().stopRefresh();
        try {
            signalMatchingDaemonsNow(configuration, true);
            test::runSync(tess::waitForMatchingDaemonsToExit(configuration, 30s));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        subscription.reset();
        service.reset();
        // The termination handling the stop started may still wait on a request; its cancelled task
        // ends once the loop has turned.
        test::drainEventLoop();
        time.reset();
        resetActiveWalletSeedCache();
        if (previousHome)
            ::setenv("TESSELLARIUM_HOME", previousHome->c_str(), 1);
        else
            ::unsetenv("TESSELLARIUM_HOME");
    }

    bool driveUntil(const std::function<bool()>& condition)
    {
        const auto guard = std::chrono::steady_clock::now() + 120s;
        bool expired = false;
        test::driveEventLoopUntil([&] {
            if (condition())
                return true;
            expired = std::chrono::steady_clock::now() > guard;
            return expired;
        });
        return !expired;
    }

    bool answers() const
    {
        const auto& state = service->liveState.get();
        return state.isProcessRunning && state.isApiResponsive && !service->supervisor().isPreparingLaunch() &&
               !service->supervisor().isStartupTaskRunning();
    }

    std::size_t logged(const std::string& message) const
    {
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), message));
    }
    bool showed(const std::string& status) const
    {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }

    // The last line of the tool's output (the busy time-out pragma prints its value first).
    std::int64_t count(const std::string& sql)
    {
        auto output = test::runSync(
            runSQLite3(renterdMetadataDatabaseFile(configuration), "PRAGMA busy_timeout = 10000; " + sql));
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return std::stoll(output.substr(output.find_last_of('\n') + 1));
    }
};

} // namespace

TEST_F(DurableUploadRestartTest, TheStoppedDaemonsAccountsAreMarkedAndPackingIsOnAgainAfterTheRestart)
{
    ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
    ASSERT_TRUE(driveUntil([&] { return answers(); }));
    const auto password = service->localAPIPassword(configuration);
    test::runSync(service->configurationPolicy().updateUploadSettings(false, 10, 30, configuration, password));
    const auto before = service->supervisor().managedProcess()->processIdentifier();

    // Accounts of every owner, none requiring sync, written beside the running daemon's own.
    std::string rows = "PRAGMA busy_timeout = 10000; ";
    const std::vector<std::string> owners = {"worker", "worker", "worker", "migrator", "autopilot", "bus"};
    for (std::size_t i = 0; i < owners.size(); ++i)
        rows += "INSERT INTO ephemeral_accounts (account_id, host, owner, requires_sync, clean_shutdown) VALUES (x'f" +
                std::to_string(i) + "', x'f" + std::to_string(i) + "', '" + owners[i] + "', 0, 1);";
    test::runSync(runSQLite3(renterdMetadataDatabaseFile(configuration), rows));
    const auto unmarked = count("SELECT COUNT(*) FROM ephemeral_accounts WHERE owner IN ('worker', 'migrator') AND "
                                "(requires_sync = 0 OR requires_sync IS NULL);");
    ASSERT_GE(unmarked, 4);

    test::runSync(service->restartForDurableUploadRecovery());

    EXPECT_TRUE(showed("Restarting renterd for durable upload recovery."));
    EXPECT_EQ(logged("Marked " + std::to_string(unmarked) +
                     " persisted renterd account(s) to resync before restarting renterd."),
              1u)
        << ::testing::PrintToString(log);
    // Other owners were never touched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ephemeral_accounts WHERE owner IN ('autopilot', 'bus') AND "
                    "requires_sync = 0;"),
              2);
    ASSERT_TRUE(service->supervisor().managedProcess());
    EXPECT_NE(service->supervisor().managedProcess()->processIdentifier(), before);
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
    const auto settingsAfter = test::runSync(service->client().getUploadSettings(
        RenterdDaemonClient::UploadSettingsRoute::settings, configuration.httpAddress, password));
    EXPECT_TRUE(settingsAfter.uploadPackingEnabled);
    EXPECT_EQ(settingsAfter.redundancy.minShards, 10);
    EXPECT_EQ(settingsAfter.redundancy.totalShards, 30);
}

TEST_F(DurableUploadRestartTest, AnObjectReadRecoveryWithoutADaemonStartsOneAndWaitsForItsAPI)
{
    test::runSync(service->recoverForBackupObjectRead());

    EXPECT_FALSE(service->liveState.get().lastErrorDescription);
    EXPECT_TRUE(showed("Recovering renterd for backup object reads."));
    EXPECT_EQ(logged("Backup object-read recovery is restarting renterd after losing API reachability."), 1u)
        << ::testing::PrintToString(log);
    ASSERT_TRUE(service->supervisor().managedProcess());
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
}

TEST_F(DurableUploadRestartTest, ObjectReadRecoveryHandsOverToTheOpenDurableSessionAndStandsAsideWhenSuspended)
{
    service->isNetworkSuspendedByInternetPolicy.set(true);
    test::runSync(service->recoverForBackupObjectRead());
    EXPECT_FALSE(service->supervisor().managedProcess());
    EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
    EXPECT_EQ(publicationRecoveries, 0);
    service->isNetworkSuspendedByInternetPolicy.set(false);

    // With a durable upload session open, the session's own recovery brings the daemon back.
    service->objectTransfer().beginDurableBackupUploadSession();
    test::runSync(service->recoverForBackupObjectRead());
    EXPECT_EQ(publicationRecoveries, 1);
    EXPECT_EQ(logged("Backup object-read recovery is restarting renterd after losing API reachability."), 0u)
        << ::testing::PrintToString(log);
    EXPECT_FALSE(service->supervisor().managedProcess());
}
