#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"

#include <stdexcept>

namespace tess {

// Until the background recovery is built every entry point refuses: nothing is started, nothing changes.

TessellariumConsumerSeedRecoveryCoordinator& TessellariumConsumerSeedRecoveryCoordinator::shared()
{
    static TessellariumConsumerSeedRecoveryCoordinator coordinator;
    return coordinator;
}

void TessellariumConsumerSeedRecoveryCoordinator::startRecovery(std::string, Callback, Callback, NoticeCallback,
                                                                NoticeCallback onFailure)
{
    if (onFailure)
        onFailure(TessellariumSeedRecoveryNoticeKind::restoreFailed);
}

bool TessellariumConsumerSeedRecoveryCoordinator::startCurrentSeedSetupHandoff(Callback, NoticeCallback,
                                                                               NoticeCallback)
{
    return false;
}

void TessellariumConsumerSeedRecoveryCoordinator::resumePendingRecoveryIfReady(double)
{
    ++resumeRequestCount_;
}

bool TessellariumConsumerSeedRecoveryCoordinator::retryCurrentSeedHandoff()
{
    return false;
}

QCoro::Task<void> TessellariumConsumerSeedRecoveryCoordinator::stopSubmittedRecovery()
{
    co_return;
}

QCoro::Task<void> TessellariumConsumerSeedRecoveryCoordinator::resetKeepingSeed()
{
    throw std::runtime_error("Resetting this computer is not available yet.");
    co_return;
}

} // namespace tess
