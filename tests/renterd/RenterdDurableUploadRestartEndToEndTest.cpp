// The object transfer's recoveries that stop and start the daemon, against the local daemon launched by
// the supervisor from the bundle: the restart for durable upload recovery and the object-read recovery.

#include "platform/process/ChildProcess.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "tests/renterd/SupervisedDaemonFixture.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;

namespace {

// Only the publication recovery is swapped for a counter, so a test can tell a hand-over to the
// durable session from a restart that the object-read recovery does itself.
struct DurableUploadRestartTest : test::SupervisedDaemonFixture {
    int publicationRecoveries = 0;
    std::vector<std::string> statuses;
    std::optional<Subscription> subscription;

    void addCollaborators(RenterdService::Collaborators& c) override
    {
        c.recoverForDurableBackupPublication = [this](RenterdLaunchConfiguration, std::string,
                                                      RenterdServiceCollaborators::Deadline,
                                                      std::stop_token) -> QCoro::Task<void> {
            ++publicationRecoveries;
            co_return;
        };
    }
    // The handler writes into this fixture's `statuses`, so dropping the subscription cuts the
    // link from the service back to the fixture.
    void releaseServiceWatchers() override { subscription.reset(); }

    void SetUp() override
    {
        // The base set-up has to come first because the next statement already uses `service`.
        SupervisedDaemonFixture::SetUp();
        subscription = service->liveState.subscribe([this](const RenterdLiveState& state) {
            // Live state is published for other changes too, so a repeated text is stored once per
            // run: A, A, B, A leaves A, B, A.
            if (statuses.empty() || statuses.back() != state.currentOperationDescription)
                statuses.push_back(state.currentOperationDescription);
        });
    }

    // Searches the whole history rather than the current state, since a status shown during a
    // recovery may have been replaced by the time the call returns.
    bool showed(const std::string& status) const
    {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }

    // `std::stoll` throws on text that does not begin with a number, so an empty answer fails the
    // test instead of passing as zero.
    std::int64_t count(const std::string& sql) { return std::stoll(queryDatabase(sql)); }
};

} // namespace

TEST_F(DurableUploadRestartTest, TheStoppedDaemonsAccountsAreMarkedAndPackingIsOnAgainAfterTheRestart)
{
    ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
    // A successful start does not yet mean the API answers, and the settings call below needs it
    // to.
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
    const auto password = service->localAPIPassword(configuration);
    // Packing is switched off here so that finding it on at the end can only come from the
    // restart, while 10 of 30 shards must come through unchanged.
    test::runSync(service->configurationPolicy().updateUploadSettings(false, 10, 30, configuration, password));
    const auto before = service->supervisor().managedProcess()->processIdentifier();

    // Accounts of every owner, none requiring sync, written beside the running daemon's own.
    std::string rows = "PRAGMA busy_timeout = 10000; ";
    // Four of the six rows belong to the owners that get marked; autopilot and bus are the
    // controls. The index completes the hex key, x'f0' to x'f5', so the list must stay within ten
    // entries or the literal gets an odd number of digits.
    const std::vector<std::string> owners = {"worker", "worker", "worker", "migrator", "autopilot", "bus"};
    for (std::size_t i = 0; i < owners.size(); ++i)
        rows += "INSERT INTO ephemeral_accounts (account_id, host, owner, requires_sync, clean_shutdown) VALUES (x'f" +
                std::to_string(i) + "', x'f" + std::to_string(i) + "', '" + owners[i] + "', 0, 1);";
    // The running daemon uses the same database, so the busy timeout lets the insert wait up to
    // 10000 ms for a lock instead of failing at once.
    test::runSync(runSQLite3(renterdMetadataDatabaseFile(configuration), rows));
    // The daemon may have accounts of its own, so the expected number is read rather than fixed at
    // four. NULL is asked for separately because `requires_sync = 0` does not match it.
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
    // A different process identifier proves that the daemon was replaced and did not just keep
    // running.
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
    // Nothing has started a daemon in this test, so the recovery has no process to stop and must
    // launch the first one.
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
    // While suspended, the recovery returns without a process, a log line or a hand-over.
    service->isNetworkSuspendedByInternetPolicy.set(true);
    test::runSync(service->recoverForBackupObjectRead());
    EXPECT_FALSE(service->supervisor().managedProcess());
    EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
    EXPECT_EQ(publicationRecoveries, 0);
    // Left set, the suspension would also stop the second half before it reached the session.
    service->isNetworkSuspendedByInternetPolicy.set(false);

    // With a durable upload session open, the session's own recovery brings the daemon back.
    service->objectTransfer().beginDurableBackupUploadSession();
    test::runSync(service->recoverForBackupObjectRead());
    EXPECT_EQ(publicationRecoveries, 1);
    EXPECT_EQ(logged("Backup object-read recovery is restarting renterd after losing API reachability."), 0u)
        << ::testing::PrintToString(log);
    EXPECT_FALSE(service->supervisor().managedProcess());
}
