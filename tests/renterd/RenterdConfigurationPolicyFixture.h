#pragma once

#include "core/TessellariumOperationGate.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tess::test {

// An automatic virtual clock whose "now" also moves a fixed step for every request the scripted
// daemon answers, so that a wait that polls without pausing still reaches its deadline.
class RequestPacedClock : public VirtualClock {
public:
    RequestPacedClock() : VirtualClock(VirtualClock::defaultStart(), VirtualClock::Mode::automatic) {}
    TimePoint now() const override { return VirtualClock::now() + step * requests; }
    std::chrono::milliseconds step{0};
    std::int64_t requests = 0;
};

// A service whose daemon is a scripted server: each test answers by method and path, and reads what
// was sent. Its launch configuration names the server, and its redundancy store lives on the test's
// settings.
struct ConfigurationPolicyFixture : ServiceFixture {
    using Json = nlohmann::json;
    struct Answer {
        int status = 200;
        std::string body;
    };
    std::shared_ptr<RequestPacedClock> clock = std::make_shared<RequestPacedClock>();
    ScopedTimeSource installedClock{clock};
    std::function<Answer(const ScriptedHttpServer::Received&)> answer;
    bool suspended = false;
    TessellariumOperationGateState gate;
    int seedRecoverySuppressions = 0;
    int storageUsageInvalidations = 0;
    std::unique_ptr<TessellariumRedundancySettingsStore> store;
    RenterdLaunchConfiguration configuration;
    std::string apiPassword;

    void SetUp() override
    {
        auto c = collaborators();
        c.isAutomaticSchedulingSuspended = [this] { return suspended; };
        c.operationGateState = [this] { return gate; };
        c.enforceSeedRecoveryAutopilotSuppression = [this](std::stop_token) -> QCoro::Task<void> {
            ++seedRecoverySuppressions;
            co_return;
        };
        c.invalidateStorageUsageCaches = [this] { ++storageUsageInvalidations; };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        store = std::make_unique<TessellariumRedundancySettingsStore>(
            settings, [this] { return freeze; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        service->configurationPolicy().installRedundancySettingsStore(*store);
        auto wanted = RenterdLaunchConfiguration::defaultConfiguration(applicationSupport.path() / "Renterd");
        wanted.httpAddress = address();
        wanted.generatedWalletAddress = std::string(76, 'a');
        configuration = service->persistLaunchConfiguration(wanted);
        apiPassword = service->localAPIPassword(configuration);
        server.setHandler([this](const ScriptedHttpServer::Received& r, const auto& connection) {
            ++clock->requests;
            const Answer a = answer ? answer(r) : Answer{404, "not found"};
            connection->respond(a.status, a.body);
        });
    }

    // Requests that reached the daemon, as "METHOD path".
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        for (const auto& r : server.received())
            lines.push_back(r.method + " " + r.target);
        return lines;
    }
    std::vector<ScriptedHttpServer::Received> requestsTo(const std::string& method, const std::string& target) const
    {
        std::vector<ScriptedHttpServer::Received> found;
        for (const auto& r : server.received())
            if (r.method == method && r.target == target)
                found.push_back(r);
        return found;
    }
    std::vector<LogEntry> logOf(const std::string& source) const
    {
        std::vector<LogEntry> found;
        for (const auto& entry : log)
            if (entry.source == source)
                found.push_back(entry);
        return found;
    }
    RenterdConfigurationPolicy& policy() { return service->configurationPolicy(); }
};

// The daemon's routes the configuration policy reads, writes and wakes.
inline constexpr const char* kUploadRoute = "/api/bus/settings/upload";
inline constexpr const char* kAutopilotRoute = "/api/bus/autopilot";
inline constexpr const char* kWakeRoute = "/api/autopilot/trigger";
// The syncer's peers, which the live state's pass reads and the peer policy adds to.
inline constexpr const char* kPeersRoute = "/api/bus/syncer/peers";

// Upload settings as the daemon writes them.
inline std::string uploadSettingsBody(bool packing, int minShards, int totalShards)
{
    return nlohmann::json{{"packing", {{"enabled", packing}, {"slabBufferMaxSizeSoft", 4294967296LL}}},
                          {"redundancy", {{"minShards", minShards}, {"totalShards", totalShards}}}}
        .dump();
}

} // namespace tess::test
