#pragma once

#include "renterd/livestate/RenterdLiveState.h"

namespace tess::test {

// A daemon that takes uploads now: running, answering, synced, funded, with upload packing on, enough
// good contracts and ready worker accounts.
inline void makeUploadReady(RenterdLiveState& s)
{
    s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
    s.walletConfirmedBalanceHastings = "1";
    s.isUploadPackingEnabled = true;
    s.requiredUploadShardCount = 10;
    s.goodContractCount = 30;
    s.isUploadWorkerAccountReadinessKnown = true;
    s.uploadWorkerAccountTotalCount = s.uploadWorkerAccountReadyCount = 30;
    s.uploadWorkerAccountRequiredReadyCount = 15;
}

} // namespace tess::test
