#pragma once

#include "core/TessellariumInternetUsagePolicy.h"
#include "core/TessellariumUserInitiatedTransferKind.h"
#include "core/runtime/Published.h"

#include <functional>
#include <optional>
#include <string>
#include <memory>

namespace tess {

class NetworkPathMonitor;
class TessellariumSettingsProviding;
struct NetworkPathState;

enum class TessellariumNetworkPathStatus { satisfied, unsatisfied, requiresConnection };

// The published record of the internet usage policy and the network path it applies to.
struct TessellariumInternetUsageState {
    TessellariumInternetUsagePolicy policy = TessellariumInternetUsagePolicy::automatic;
    TessellariumNetworkPathStatus pathStatus = TessellariumNetworkPathStatus::satisfied;
    bool isExpensive = false;
    bool isConstrained = false;
    bool isUserApprovedTransferActive = false;

    // Whether automatic (background) transfers must wait now.
    bool blocksAutomaticTransfers() const;
    // The sentence that describes the policy and the network path for the user.
    std::string statusDescription() const;
    // Nothing while background transfers may run, else the status description.
    std::optional<std::string> automaticTransferBlockReason() const;
    bool operator==(const TessellariumInternetUsageState&) const = default;
};

// The internet usage policy's service, in its least form: the saved policy, the network path from the
// path monitor, and the approval hook for person-started transfers on a metered link. The speed
// adaptation of custom bandwidth joins with the rest of the policy's subsystem. Main thread only.
class TessellariumInternetUsageService {
public:
    static constexpr const char* kPolicySettingsKey = "TessellariumInternetUsagePolicy";

    static TessellariumInternetUsageService& shared();

    TessellariumInternetUsageService(TessellariumSettingsProviding& settings,
                                     std::unique_ptr<NetworkPathMonitor> monitor);
    ~TessellariumInternetUsageService();
    TessellariumInternetUsageService(const TessellariumInternetUsageService&) = delete;
    TessellariumInternetUsageService& operator=(const TessellariumInternetUsageService&) = delete;

    Published<TessellariumInternetUsageState> state;
    // Asked before a person-started transfer on a metered or Low Data link; empty until the
    // application installs one, and an empty handler means "not approved".
    std::function<bool(TessellariumUserInitiatedTransferKind)> meteredTransferApprovalHandler;

    // Once per process: starts the path monitor. Later calls do nothing.
    void startMonitoring();
    bool didStartMonitoring() const { return didStartMonitoring_; }

    void setPolicy(TessellariumInternetUsagePolicy policy);
    // Returns while the policy lets background transfers run now; otherwise throws stageFailed
    // "Internet usage" with "<operationName> is waiting: <reason>".
    void ensureAutomaticTransfersAllowed(const std::string& operationName) const;

private:
    void applyPath(const NetworkPathState& path);

    TessellariumSettingsProviding& settings_;
    std::unique_ptr<NetworkPathMonitor> monitor_;
    bool didStartMonitoring_ = false;
    std::uint64_t monitorGeneration_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The refusal of ensureAutomaticTransfersAllowed for a given state, for callers that hold one.
void ensureAutomaticTransfersAllowed(const TessellariumInternetUsageState& state, const std::string& operationName);

} // namespace tess
