#pragma once

#include "core/TessellariumOperationGate.h"
#include "tests/support/TestDaemonListener.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

// A local daemon of its own for each test, a service that talks to it on an automatic virtual clock
// (every wait of object transfer completes at once), and the neighbours object transfer asks: the owner
// freeze, the activity log and the recoveries.
struct ObjectTransferFixture : ::testing::Test {
    // A child process of a test that kills the program works in its parent's folder and daemon.
    static constexpr const char* kAdoptedRootVariable = "TESS_TEST_ADOPTED_ROOT";
    static constexpr const char* kAdoptedDaemonPortVariable = "TESS_TEST_ADOPTED_DAEMON_PORT";
    static constexpr const char* kAdoptedDaemonSeedVariable = "TESS_TEST_ADOPTED_DAEMON_SEED";
    TemporaryDirectory root{kAdoptedRootVariable};
    std::unique_ptr<LocalDaemonProcess> daemon;
    VirtualClock::Install clock;
    MemorySettings settings;
    bool freeze = false;
    // The operation gate as the service sees it: idle unless a test holds an operation.
    TessellariumOperationGateState gate;
    bool protectedDaemonRuns = false;
    int readRecoveries = 0;
    int publicationRecoveries = 0;
    // Set: the daemon's recovery during a durable wait fails with it (the daemon did not come back).
    std::optional<std::string> publicationRecoveryFailure;
    int durableRestarts = 0;
    int stallWatchdogs = 0;
    std::function<void()> onStallWatchdog;
    // Called with every activity-log message as it is written.
    std::function<void(const std::string&)> onLogMessage;
    // Entries a test adds to the service's collaborators before the service is made.
    std::function<void(RenterdService::Collaborators&)> amendCollaborators;
    std::vector<LogEntry> log;
    std::unique_ptr<RenterdService> service;

    RenterdLaunchConfiguration configuration;

    // The service's own launch configuration and API password, with the daemon the test started on
    // its address: the operations that read the current configuration reach that daemon.
    void SetUp() override
    {
        makeService();
        configuration = service->currentLaunchConfiguration();
        auto daemonSettings = LocalDaemonProcess::Settings::in(root.path() / "daemon");
        daemonSettings.dataDirectory = configuration.dataDirectoryPath;
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemonSettings.password = service->localAPIPassword(configuration);
        if (const char* port = std::getenv(kAdoptedDaemonPortVariable); port && *port) {
            const char* seed = std::getenv(kAdoptedDaemonSeedVariable);
            daemonSettings.seed = seed ? seed : "";
            daemon = std::make_unique<LocalDaemonProcess>(daemonSettings, std::atoi(port));
        } else {
            daemon = std::make_unique<LocalDaemonProcess>(daemonSettings);
        }
        configuration.httpAddress = daemon->address();
        // As a completed setup records it; the owner freeze reads the configuration only with it.
        configuration.generatedWalletAddress = daemon->getJson("/api/bus/wallet").at("address").get<std::string>();
        ASSERT_EQ(std::filesystem::path(configuration.logFilePath), daemonSettings.dataDirectory / "renterd.log");
        configuration = service->persistLaunchConfiguration(configuration);
    }

    // The first live-state refresh verifies every contract's paid capacity in the background, pausing
    // between contracts. On the automatic clock those pauses run at once and carry time past the short
    // request time-out of whatever the test has in flight meanwhile, so the verification is done first:
    // it is not due again for hours.
    void settleContractCapacityVerification()
    {
        auto& refresher = service->liveStateRefresher();
        runSync(refresher.refreshLiveState(configuration, service->localAPIPassword(configuration), {}));
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !refresher.isContractCapacityRefreshRunning(); }));
        log.clear();
    }

    void TearDown() override
    {
        setFreshInstallationOwnerMutationAuthorizationVerifier({});
        service.reset();
        // A refresh pass the service started may still wait on the daemon; it ends once its cancelled
        // request is answered, which takes turns of the loop.
        drainEventLoop();
        stopDaemonsTheServiceLaunched();
        daemon.reset();
    }

    // The service is the program's own supervisor. Where the daemon it watches looked lost (a test
    // moved the configured address away from it, as a second installation's TESS_DAEMON_HTTP does for
    // every daemon service of the process) it started one from the bundle in this test's data folder,
    // and that daemon outlives the service as the program's outlives a program that never quit. The
    // test's own daemon runs under an executable name that is no daemon's to the process table, so
    // only what the service started matches the folder. A child process of a test works in its
    // parent's folder, whose teardown stops them.
    void stopDaemonsTheServiceLaunched()
    {
        if (const char* adopted = std::getenv(kAdoptedRootVariable); adopted && *adopted)
            return;
        try {
            if (signalMatchingDaemonsNow(configuration, true))
                EXPECT_TRUE(runSync(waitForMatchingDaemonsToExit(configuration, std::chrono::seconds(30))))
                    << "a daemon the service started in " << configuration.dataDirectoryPath
                    << " outlived its kill";
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }

    void makeService()
    {
        service.reset();
        RenterdService::Collaborators c;
        // The test's own daemon listens on the configured address.
        c.isDaemonListener = tess::test::listenerIsATestDaemon;
        c.ownerFreezeIsActive = [this] { return freeze; };
        c.operationGateState = [this] { return gate; };
        const auto support = root.path() / "Application Support";
        std::filesystem::create_directories(support);
        c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(support)] { return folder; };
        c.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                          const std::string& message) {
            log.push_back({source, kind, message});
            if (onLogMessage)
                onLogMessage(message);
        };
        c.restartForDurableUploadRecovery = [this](std::stop_token) -> QCoro::Task<void> {
            ++durableRestarts;
            co_return;
        };
        c.recoverForBackupObjectRead = [this](std::stop_token) -> QCoro::Task<void> {
            ++readRecoveries;
            co_return;
        };
        // The test's daemon is no process of the supervisor's: its restart would start another one.
        c.recoverForDurableBackupPublication = [this](RenterdLaunchConfiguration, std::string,
                                                      RenterdServiceCollaborators::Deadline,
                                                      std::stop_token) -> QCoro::Task<void> {
            ++publicationRecoveries;
            if (publicationRecoveryFailure)
                throw BackupEngineError::stageFailed("Ziz3 Oreve recovery", *publicationRecoveryFailure);
            co_return;
        };
        c.uploadFinalizationStallRecovery = [this](RenterdLaunchConfiguration, std::uint64_t,
                                                   std::stop_token) -> QCoro::Task<void> {
            ++stallWatchdogs;
            if (onStallWatchdog)
                onStallWatchdog();
            co_return;
        };
        c.isProtectedCheckpointReadDaemonProcessRunning = [this] { return protectedDaemonRuns; };
        if (amendCollaborators)
            amendCollaborators(c);
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
    }

    // A permit that the installed verifier accepts, with the protected checkpoint-read daemon answering.
    TessellariumFreshInstallationOwnerFreezeReleasePermit validPermit()
    {
        setFreshInstallationOwnerMutationAuthorizationVerifier(
            [](const std::string& nonce, std::int64_t generation) {
                if (nonce != std::string(64, 'a') || generation != 3)
                    throw std::runtime_error("The Fresh Installation owner-freeze capability did not match.");
            });
        protectedDaemonRuns = true;
        service->protectedCheckpointReadDaemon().authorizeLaunchAfterGuardedTaskQuiescence();
        service->protectedCheckpointReadDaemon().markAvailable(4242);
        service->updateLiveState([](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = true; });
        return {std::string(64, 'a'), 3, std::nullopt};
    }

    RenterdLaunchConfiguration launchConfiguration() const { return configuration; }
    const std::string& password() const { return daemon->settings().password; }

    RenterdTransferRequest transferRequest(std::string method, std::string path)
    {
        RenterdTransferRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.launchConfiguration = launchConfiguration();
        r.apiPassword = password();
        return r;
    }

    RenterdDataResponse guarded(std::string method, std::string path, std::optional<std::string> body = {},
                                std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> permit = {})
    {
        return runSync(service->performGuardedAPIRequest(std::move(method), std::move(path), launchConfiguration(),
                                                         password(), std::move(body), std::move(permit)));
    }

    RenterdDataResponse transfer(RenterdTransferRequest request) { return runSync(service->sendRenterdTransferRequest(std::move(request))); }

    // Whether the daemon holds the object (read straight from the daemon, not through the service).
    bool daemonHasObject(const std::string& key, const std::string& bucket = "tessellarium")
    {
        auto answer = daemon->get("/api/bus/object" + renterdObjectKeyPath("/" + key) +
                                  "?bucket=" + renterdQueryValue(bucket) + "&onlymetadata=true");
        return answer && answer->status == 200;
    }
};

} // namespace tess::test
