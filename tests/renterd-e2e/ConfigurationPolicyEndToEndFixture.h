#pragma once

#include "core/TessellariumOperationGate.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestDaemonListener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tess::test {

// An automatic virtual clock whose "now" also moves 100 ms at every reading, so that a wait that polls
// the daemon without pausing still reaches its deadline in virtual time.
class ReadPacedClock : public VirtualClock {
public:
    ReadPacedClock() : VirtualClock(VirtualClock::defaultStart(), VirtualClock::Mode::automatic) {}
    TimePoint now() const override { return VirtualClock::now() + std::chrono::milliseconds(100) * ++reads; }
    mutable std::int64_t reads = 0;
};

// A local daemon of its own for each test, launched with the API password the service keeps for its
// data directory, and a service whose launch configuration names that daemon. The derived fixture
// installs the time source.
struct LocalDaemonPolicyService : ::testing::Test {
    using Json = nlohmann::json;

    TemporaryDirectory root;
    MemorySettings settings;
    std::vector<LogEntry> log;
    bool suspended = false;
    TessellariumOperationGateState gate;
    // Whether the refresh passes the service runs (after an operation, or when a test asks) carry the
    // configuration policy's steps.
    bool policyStepsInPasses = true;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<TessellariumRedundancySettingsStore> store;
    std::unique_ptr<LocalDaemonProcess> daemon;
    RenterdLaunchConfiguration configuration;
    std::string apiPassword;

    void startDaemon(bool autopilotEnabled = true)
    {
        RenterdService::Collaborators c;
        // The test's own daemon listens on the configured address.
        c.isDaemonListener = tess::test::listenerIsATestDaemon;
        c.ownerFreezeIsActive = [] { return false; };
        const auto support = root.path() / "Application Support";
        std::filesystem::create_directories(support);
        c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(support)] { return folder; };
        c.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                          const std::string& message) {
            log.push_back({source, kind, message});
        };
        c.isAutomaticSchedulingSuspended = [this] { return suspended; };
        c.operationGateState = [this] { return gate; };
        // A connected link the policy lets every transfer use, as the program's policy reports it here.
        c.internetUsageState = [] { return TessellariumInternetUsageState{}; };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        store = std::make_unique<TessellariumRedundancySettingsStore>(
            settings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        service->configurationPolicy().installRedundancySettingsStore(*store);
        service->liveStateRefresher().setConfigurationPolicyStepsEnabled(policyStepsInPasses);

        auto wanted = RenterdLaunchConfiguration::defaultConfiguration(support / "Renterd");
        apiPassword = service->localAPIPassword(wanted);
        auto daemonSettings = LocalDaemonProcess::Settings::in(root.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemonSettings.password = apiPassword;
        daemonSettings.autopilotEnabled = autopilotEnabled;
        daemon = std::make_unique<LocalDaemonProcess>(daemonSettings);
        wanted.httpAddress = daemon->address();
        configuration = service->persistLaunchConfiguration(wanted);
    }

    void TearDown() override
    {
        store.reset();
        service.reset();
        // A refresh the service started may still wait on the daemon; it ends once its cancelled
        // request is answered, which takes turns of the loop.
        drainEventLoop();
        daemon.reset();
    }

    RenterdConfigurationPolicy& policy() { return service->configurationPolicy(); }
    std::vector<LogEntry> logOf(const std::string& source) const
    {
        std::vector<LogEntry> found;
        for (const auto& entry : log)
            if (entry.source == source)
                found.push_back(entry);
        return found;
    }
};

// The policy's own operations, each run to its end: waits that poll without pausing still reach their
// deadlines on the read-paced clock. The closing refresh an operation asks for only reads here: on this
// clock a request's time-out passes at once while the daemon is busy, and the whole pass has tests of
// its own on paced time.
struct ConfigurationPolicyAgainstLocalDaemon : LocalDaemonPolicyService {
    ConfigurationPolicyAgainstLocalDaemon() { policyStepsInPasses = false; }
    std::shared_ptr<ReadPacedClock> clock = std::make_shared<ReadPacedClock>();
    ScopedTimeSource installedClock{clock};
};

} // namespace tess::test
