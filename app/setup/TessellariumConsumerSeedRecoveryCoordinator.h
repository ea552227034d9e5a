#pragma once

#include "core/TessellariumSeedRecoveryNoticeKind.h"
#include "core/runtime/TaskHandle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

// What the coordinator needs of its neighbours, each as small as it can be. An empty member refuses or
// answers the way that starts nothing: no Mac access, nothing submitted, no seed.
struct TessellariumConsumerSeedRecoveryEnvironment {
    using Log = std::function<void(const std::string& kind, const std::string& message)>;

    // The Fresh Installation's owner freeze.
    std::function<bool()> freezeIsActive;
    // How many of the four Mac-access items are done; a recovery resumes only at 4.
    std::function<int()> completedAccessCheckCount;
    // The seed stayed on this computer through a local reset and its account still needs recovery.
    std::function<bool()> accountNeedsRecovery;
    // The seed kept in the keyring (none, or throws the keyring's failure).
    std::function<std::optional<std::string>()> readKeptSeed;

    // The guided setup's handoffs: each throws what the setup store throws.
    std::function<void()> recordSeedRecoveryHandoff;
    std::function<bool(bool keepProgress)> completeSeedRecoverySetup;
    std::function<void(bool cleanStartAvailable)> returnToRecoveryAfterFailure;
    std::function<void()> clearStoppedRecoveryMarker;
    std::function<bool()> isSeedRecoverySubmitted;
    // Whether the storage daemon runs and answers: a recovery that waits for it goes on once it does.
    std::function<bool()> ziz3OreveIsReady;
    std::function<bool()> canStartCleanAfterSeedRecoveryFailure;

    // The Recovery Lab's recovery from a seed; afterSeedInstalled runs once the recovered seed is kept
    // and before the daemon starts with it, and a throw from it ends the recovery.
    std::function<QCoro::Task<void>(std::string seedPhrase, bool archiveCurrentState,
                                    bool allowPreparedRecoveryResume, std::function<void()> afterSeedInstalled,
                                    std::stop_token)>
        recoverFromSeed;
    // The same recovery of the seed kept on this computer with that generation expected: the owner's
    // choice of an older checkpoint over waiting for a newer one to validate.
    std::function<QCoro::Task<void>(std::string seedPhrase, std::int64_t expectedGeneration, std::stop_token)>
        recoverGenerationWithInstalledSeed;
    // The older generation the owner chose over waiting, kept across a relaunch until the recovery
    // ends; none means the newest. Empty members keep no choice (a relaunch takes the newest again).
    std::function<std::optional<std::int64_t>()> readChosenGeneration;
    std::function<void(std::optional<std::int64_t>)> recordChosenGeneration;
    // The Recovery Lab's status line and last error, as a background recovery reports itself.
    std::function<void(const std::string& text)> setRecoveryStatus;
    std::function<void(std::optional<std::string> text)> setRecoveryLastError;
    // The restored setup protects something (saved folders, or Common Documents switched on).
    std::function<bool()> hasProtectedSource;
    // The control window in front, its lower island on the actions section.
    std::function<void()> presentActionsSection;
    // The operation gate: idle with nothing waiting, and whether it holds the submitted recovery.
    std::function<bool()> operationGateIsIdle;
    std::function<bool()> operationGateHoldsSubmittedRecovery;

    // The Install Lab's barrier that the reset shares with its checks.
    std::function<bool()> ownerTransitionBarrierIsActive;
    std::function<void()> beginLocalResetBarrier;
    std::function<bool()> installLabCheckIsRunning;
    // Clears the barrier and inspects the installation again.
    std::function<void()> endLocalResetBarrierAndInspect;
    // The Recovery Lab's reset that keeps the seed (it checks its own confirmation).
    std::function<QCoro::Task<void>(std::stop_token)> resetLocalStateKeepingSeed;

    Log log;
};

// Runs the control window's seed recoveries in the background: an attempt started from entered words
// goes on while setup continues, survives a relaunch (the application resumes a submitted recovery),
// waits out temporary conditions and retries by itself. At most one attempt runs. Main thread only.
class TessellariumConsumerSeedRecoveryCoordinator {
public:
    using Callback = std::function<void()>;
    using NoticeCallback = std::function<void(TessellariumSeedRecoveryNoticeKind)>;

    static TessellariumConsumerSeedRecoveryCoordinator& shared();

    TessellariumConsumerSeedRecoveryCoordinator() = default;
    explicit TessellariumConsumerSeedRecoveryCoordinator(TessellariumConsumerSeedRecoveryEnvironment environment);
    ~TessellariumConsumerSeedRecoveryCoordinator();
    TessellariumConsumerSeedRecoveryCoordinator(const TessellariumConsumerSeedRecoveryCoordinator&) = delete;
    TessellariumConsumerSeedRecoveryCoordinator& operator=(const TessellariumConsumerSeedRecoveryCoordinator&) = delete;

    // The composition root gives the process-wide coordinator its neighbours once they exist.
    void installEnvironment(TessellariumConsumerSeedRecoveryEnvironment environment);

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
    // After a recovery that stopped because the newest checkpoint did not validate yet (nothing was
    // installed, the seed is kept): the same recovery again, or the older generation on offer taken.
    // False when it cannot start (nothing changes then).
    bool retryWithKeptSeed(Callback onCompletion, NoticeCallback onWaiting, NoticeCallback onFailure);
    bool recoverOlderGeneration(std::int64_t generation, Callback onCompletion, NoticeCallback onWaiting,
                                NoticeCallback onFailure);
    // Stops a submitted recovery and clears its marker; throws when it cannot stop safely.
    QCoro::Task<void> stopSubmittedRecovery();
    // The local state reset, the seed kept; throws the first failure.
    QCoro::Task<void> resetKeepingSeed(std::stop_token token = {});
    // An attempt's task exists and has not ended (one stopped before its body began ends at once).
    bool isRunning() const { return recoveryTask_.isValid() && !recoveryTask_.isFinished(); }

private:
    struct Attempt {
        std::optional<std::string> seedPhrase;
        bool archiveCurrentState = false;
        bool allowPreparedRecoveryResume = false;
        double delaySeconds = 0;
        Callback onBackgroundHandoff;
        Callback onCompletion;
        NoticeCallback onWaiting;
        NoticeCallback onFailure;
        // A generation chosen by the owner; none: the newest that validates.
        std::optional<std::int64_t> expectedGeneration;
        // The attempt waits for the storage daemon: its delay also ends once the daemon, not ready
        // before, runs and answers.
        bool goesOnOnceZiz3OreveIsReady = false;
    };

    void resumePendingRecovery(double delaySeconds, bool goesOnOnceZiz3OreveIsReady);
    bool isZiz3OreveReady() const;
    static QCoro::Task<void> waitOutDelay(std::weak_ptr<TessellariumConsumerSeedRecoveryCoordinator*> self,
                                          const Attempt& attempt, std::stop_token token);

    void startAttempt(Attempt attempt);
    static QCoro::Task<void> runAttempt(std::weak_ptr<TessellariumConsumerSeedRecoveryCoordinator*> self,
                                        Attempt attempt, std::stop_token token);
    void handleFailure(const Attempt& attempt, std::exception_ptr failure, bool cancelled);
    bool isFrozen() const;
    bool macAccessIsReady() const;
    bool accountNeedsRecovery() const;
    bool isSubmitted() const;
    // Records the handoff and starts an attempt with the kept seed; false when it cannot.
    bool startKeptSeedAttempt(const char* what, std::optional<std::int64_t> expectedGeneration,
                              Callback onCompletion, NoticeCallback onWaiting, NoticeCallback onFailure);
    // The kept seed when it is there and not empty; a keyring failure counts as none.
    std::optional<std::string> keptSeedOrNone() const;
    void log(const std::string& kind, const std::string& message) const;

    TessellariumConsumerSeedRecoveryEnvironment environment_;
    // The running attempt, cleared by the attempt itself on every way out.
    TaskHandle<void> recoveryTask_;
    // Attempts hold the coordinator only through this: once it is gone they end where they are.
    std::shared_ptr<TessellariumConsumerSeedRecoveryCoordinator*> self_ =
        std::make_shared<TessellariumConsumerSeedRecoveryCoordinator*>(this);
};

} // namespace tess
