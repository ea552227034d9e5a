#include "renterd/internet/TessellariumInternetUsageService.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSettingsStore.h"
#include "platform/Plist.h"
#include "platform/network/NetworkPathMonitor.h"

namespace tess {

bool TessellariumInternetUsageState::blocksAutomaticTransfers() const
{
    if (pathStatus != TessellariumNetworkPathStatus::satisfied)
        return true;
    switch (policy) {
    case TessellariumInternetUsagePolicy::paused:
        return true;
    case TessellariumInternetUsagePolicy::unlimited:
    case TessellariumInternetUsagePolicy::custom:
        return false;
    case TessellariumInternetUsagePolicy::automatic:
        return !isUserApprovedTransferActive && (isExpensive || isConstrained);
    }
    return true;
}

std::string TessellariumInternetUsageState::statusDescription() const
{
    if (pathStatus != TessellariumNetworkPathStatus::satisfied)
        return "No internet connection is available.";
    switch (policy) {
    case TessellariumInternetUsagePolicy::paused:
        return "Internet use is paused.";
    case TessellariumInternetUsagePolicy::unlimited:
        return "Internet use is unlimited.";
    case TessellariumInternetUsagePolicy::custom:
        return "Internet use follows your custom limits.";
    case TessellariumInternetUsagePolicy::automatic:
        break;
    }
    if (isUserApprovedTransferActive)
        return "An approved transfer is using the current connection.";
    if (isExpensive)
        return "Waiting for a connection that is not metered.";
    if (isConstrained)
        return "Waiting because Low Data Mode is on for this connection.";
    return "Internet use is automatic.";
}

std::optional<std::string> TessellariumInternetUsageState::automaticTransferBlockReason() const
{
    if (!blocksAutomaticTransfers())
        return std::nullopt;
    return statusDescription();
}

void ensureAutomaticTransfersAllowed(const TessellariumInternetUsageState& state, const std::string& operationName)
{
    if (const auto reason = state.automaticTransferBlockReason())
        throw BackupEngineError::stageFailed("Internet usage", operationName + " is waiting: " + *reason);
}

void TessellariumInternetUsageService::ensureAutomaticTransfersAllowed(const std::string& operationName) const
{
    tess::ensureAutomaticTransfersAllowed(state.get(), operationName);
}

TessellariumInternetUsageService& TessellariumInternetUsageService::shared()
{
    static TessellariumInternetUsageService service(TessellariumSettingsStore::shared(),
                                                    NetworkPathMonitor::system());
    return service;
}

TessellariumInternetUsageService::TessellariumInternetUsageService(
    TessellariumSettingsProviding& settings, std::unique_ptr<NetworkPathMonitor> monitor)
    : settings_(settings), monitor_(std::move(monitor))
{
    auto initial = state.get();
    if (const auto saved = settings_.string(kPolicySettingsKey))
        if (const auto policy = internetUsagePolicyFromRawValue(*saved))
            initial.policy = *policy;
    state.set(initial);
}

TessellariumInternetUsageService::~TessellariumInternetUsageService() = default;

void TessellariumInternetUsageService::startMonitoring()
{
    if (didStartMonitoring_)
        return;
    didStartMonitoring_ = true;
    const auto generation = ++monitorGeneration_;
    if (!monitor_)
        return;
    monitor_->start([this, weak = std::weak_ptr<bool>(alive_), generation](const NetworkPathState& path) {
        if (weak.expired() || generation != monitorGeneration_)
            return;
        applyPath(path);
    });
}

void TessellariumInternetUsageService::setPolicy(TessellariumInternetUsagePolicy policy)
{
    settings_.setValue(plist::Value(std::string(rawValue(policy))), kPolicySettingsKey);
    auto next = state.get();
    next.policy = policy;
    state.set(next);
}

void TessellariumInternetUsageService::applyPath(const NetworkPathState& path)
{
    auto next = state.get();
    next.pathStatus = path.isSatisfied ? TessellariumNetworkPathStatus::satisfied
                                       : TessellariumNetworkPathStatus::unsatisfied;
    next.isExpensive = path.isExpensive;
    next.isConstrained = path.isConstrained;
    state.set(next);
}

} // namespace tess
