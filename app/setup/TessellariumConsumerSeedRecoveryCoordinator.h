#pragma once

#include "core/TessellariumSeedRecoveryNoticeKind.h"

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

// Runs the control window's seed recoveries in the background: an attempt started from entered words
// goes on while setup continues, survives a relaunch (the application resumes a submitted recovery),
// waits out temporary conditions and retries by itself. At most one attempt runs. Main thread only.
class TessellariumConsumerSeedRecoveryCoordinator {
public:
    using Callback = std::function<void()>;
    using NoticeCallback = std::function<void(TessellariumSeedRecoveryNoticeKind)>;

    static TessellariumConsumerSeedRecoveryCoordinator& shared();

    // A recovery of an existing account from entered words. While an attempt runs (or the owner state
    // is frozen) it only reports alreadyContinuing through onWaiting.
    void startRecovery(std::string seedPhrase, Callback onBackgroundHandoff, Callback onCompletion,
                       NoticeCallback onWaiting, NoticeCallback onFailure);
    // The current account recovered with the seed kept in the keyring after a local reset; false when it
    // cannot start (nothing changes then).
    bool startCurrentSeedSetupHandoff(Callback onCompletion, NoticeCallback onWaiting, NoticeCallback onFailure);
    // Starts the submitted recovery again when this computer is ready and nothing runs.
    void resumePendingRecoveryIfReady(double delaySeconds = 0);
    // A failed recovery of the current account tried again with the kept seed; false when it cannot.
    bool retryCurrentSeedHandoff();
    // Stops a submitted recovery and clears its marker; throws when it cannot stop safely.
    QCoro::Task<void> stopSubmittedRecovery();
    // The local state reset, the seed kept; throws the first failure.
    QCoro::Task<void> resetKeepingSeed();
    bool isRunning() const { return running_; }

    int resumeRequestCount() const { return resumeRequestCount_; }

private:
    bool running_ = false;
    int resumeRequestCount_ = 0;
};

} // namespace tess
