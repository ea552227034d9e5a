#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/Paths.h"
#include "renterd/RenterdService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

// A service whose supervisor launches the local daemon from the bundle, in a Tessellarium home of the
// test's own (keychain stand-in, data folder, simulated network) on free loopback ports, with a wallet
// seed in custody. A suite adds its own neighbours through `addCollaborators`.
struct SupervisedDaemonFixture : ::testing::Test {
    TemporaryDirectory home;
    std::optional<ScopedEnvironmentVariable> homeVariable;
    std::unique_ptr<PacedVirtualTime> time;
    MemorySettings settings;
    std::vector<std::string> log;
    std::unique_ptr<RenterdService> service;
    RenterdLaunchConfiguration configuration;

    virtual void addCollaborators(RenterdService::Collaborators&) {}
    // A suite that bounds how long past a deadline a wait may end holds the clock while a request is
    // with the daemon: a loaded machine then cannot stretch one look into seconds of virtual time.
    virtual PacedVirtualTime::Hold clockHold() const { return PacedVirtualTime::Hold::never; }
    // Runs before the service goes, for what watches it (a subscription ends before its source).
    virtual void releaseServiceWatchers() {}

    void SetUp() override
    {
        homeVariable.emplace("TESSELLARIUM_HOME", home.path().c_str());
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        resetActiveWalletSeedCache();
        time = std::make_unique<PacedVirtualTime>(10, clockHold());
        RenterdService::Collaborators c;
        c.ownerFreezeIsActive = [] { return false; };
        c.operationGateState = [] { return TessellariumOperationGateState{}; };
        c.applicationSupportDirectory = [] { return makeRenterdSharedFolder(paths::applicationSupport()); };
        c.appendActivityLogEntry = [this](const std::string&, const std::string&, const std::string& message) {
            log.push_back(message);
        };
        addCollaborators(c);
        service = std::make_unique<RenterdService>(settings, std::nullopt, std::move(c));
        auto defaults = service->currentLaunchConfiguration();
        defaults.httpAddress = "127.0.0.1:" + std::to_string(reserveLoopbackPort());
        defaults.s3Address = "127.0.0.1:" + std::to_string(reserveLoopbackPort());
        configuration = service->persistLaunchConfiguration(defaults);
        const auto seed = runDaemonSeedCommand(service->supervisor().bundledDaemonExecutableURL());
        storeActiveWalletSeed(normalizedSeedPhrase(seed.recoveryPhrase));
        // The seed was made here, as a new setup makes it: the account needs no recovery from it.
        service->seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
    }

    void TearDown() override
    {
        service->supervisor().cancelLifecycleTasks();
        service->liveStateRefresher().stopRefresh();
        try {
            signalMatchingDaemonsNow(configuration, true);
            runSync(tess::waitForMatchingDaemonsToExit(configuration, std::chrono::seconds(30)));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        releaseServiceWatchers();
        service.reset();
        // The termination handling the stop started may still wait on a request; its cancelled task
        // ends once the loop has turned.
        drainEventLoop();
        time.reset();
        resetActiveWalletSeedCache();
        homeVariable.reset();
    }

    bool answers() const
    {
        const auto& state = service->liveState.get();
        return state.isProcessRunning && state.isApiResponsive && !service->supervisor().isPreparingLaunch() &&
               !service->supervisor().isStartupTaskRunning();
    }

    // The last line of the database tool's output (the busy time-out pragma prints its value first).
    std::string queryDatabase(const std::string& sql)
    {
        auto output =
            runSync(runSQLite3(renterdMetadataDatabaseFile(configuration), "PRAGMA busy_timeout = 10000; " + sql));
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output.substr(output.find_last_of('\n') + 1);
    }

    // An object record of the backup bucket written straight into the daemon's database.
    void writeObjectRow(const std::string& key)
    {
        queryDatabase(
            "INSERT INTO objects (created_at, db_bucket_id, object_id, key, size) VALUES ('2027-01-01 "
            "00:00:00+00:00', (SELECT id FROM buckets WHERE name = 'tessellarium'), '" +
            key + "', x'00', 1); SELECT 1;");
    }
    // The keys of the backup bucket's object records in the daemon's database, ascending, joined by ",".
    std::string objectKeys()
    {
        // One mark before the list, so that an empty list is still the answer's last line.
        return queryDatabase(
                   "SELECT '=' || coalesce(group_concat(object_id, ','), '') FROM (SELECT object_id FROM "
                   "objects WHERE db_bucket_id = (SELECT id FROM buckets WHERE name = 'tessellarium') "
                   "ORDER BY object_id);")
            .substr(1);
    }

    std::size_t logged(const std::string& message) const
    {
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), message));
    }
};

} // namespace tess::test
