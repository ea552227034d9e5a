// Recovery from entered seed words: the operation that the guided setup's "recover from a seed" choice
// runs.

#include "recovery-lab/TessellariumRecoveryLabController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "engine/restore/BackupEngineSharedUtilities.h"

#include <sstream>

namespace tess {

namespace {

constexpr const char* kRecoverSeedStage = "Recover seed";

// Counts runs of characters between white space and does not check the words against a list.
// Eleven words are refused by the caller below, twelve pass.
std::size_t wordCount(const std::string& phrase)
{
    std::istringstream words(phrase);
    std::size_t count = 0;
    for (std::string word; words >> word;)
        ++count;
    return count;
}

} // namespace

// Stores the text in the live state, then passes it to the operation gate for whichever run holds
// it. The seed recovery mirror works only while seedRecoveryOperation_ is set, so texts set before
// admission or after the end stay out of the gate.
void TessellariumRecoveryLabController::setStatusDescription(std::string text)
{
    auto state = liveState.get();
    state.statusDescription = text;
    liveState.set(std::move(state));
    if (seedRecoveryOperation_ && seedRecoveryServices_.mirrorStatusIntoGate)
        seedRecoveryServices_.mirrorStatusIntoGate(*seedRecoveryOperation_, text);
    if (archiveRunHoldsGate_ && archiveServices_.mirrorStatusIntoGate)
        archiveServices_.mirrorStatusIntoGate(text);
}

void TessellariumRecoveryLabController::announceStatusStep(std::string text)
{
    // Compared before the text is stored, since afterwards the two would always match. Announcing
    // the same step twice in a row therefore logs it once.
    if (liveState.get().statusDescription != text)
        environment_.appendActivityLogEntry("Setup Recovery", "action", text);
    setStatusDescription(std::move(text));
}

QCoro::Task<TessellariumSeedRecoveryRestoreReport>
TessellariumRecoveryLabController::recoverFromEnteredSeed(TessellariumSeedRecoveryRequest request, std::stop_token token)
{
    auto run = runSeedRestore(std::move(request), true, token);
    co_return co_await std::move(run);
}

// Runs in four phases: checks that refuse outright, admission up to taking the gate, the restore
// itself, and an ending shared by success and failure. Errors are held as exception_ptr between
// phases, because C++ forbids co_await inside a catch handler and a rollback has to be awaited. Up
// to the gate a refusal leaves through the admission block; after it, errors are carried to the
// end so that the gate and the transfer are released before anything is thrown.
QCoro::Task<TessellariumSeedRecoveryRestoreReport>
TessellariumRecoveryLabController::runSeedRestore(TessellariumSeedRecoveryRequest request, bool isCustomerRecovery,
                                                  std::stop_token token)
{
    auto& services = seedRecoveryServices_;
    // The customer's recovery and the Recovery Lab's restore of an archived funded seed share every step
    // but their texts and what a success clears.
    const char* coreAction = isCustomerRecovery ? "recover from entered seed" : "recover from seed";
    const char* gateDetail = isCustomerRecovery ? "Recovering Tessellarium from the entered seed."
                                                : "Recovering Tessellarium from the newest confirmed seed checkpoint.";
    const char* preparing = isCustomerRecovery ? "Preparing Ziz3 Oreve with entered seed."
                                               : "Preparing fresh Ziz3 Oreve with archived funded seed.";
    const auto unavailable = [](const std::string& what) {
        return BackupEngineError::stageFailed("Recovery Lab", what + " is not available in this version of Tessellarium.");
    };

    // Admission: nothing visible changes until the gate is taken.
    if (services.freshInstallationOwnsState && services.freshInstallationOwnsState())
        throw BackupEngineError::stageFailed("Recovery Lab", "Cannot start another funded seed restore while the exact "
                                                             "Fresh Installation transaction owns state.");
    // The normalised copy is the one counted, installed, compared and used for the restore; the
    // request goes on without its phrase.
    const std::string phrase = normalizedSeedPhrase(request.seedPhrase);
    request.seedPhrase.clear();
    if (wordCount(phrase) < 12)
        throw BackupEngineError::stageFailed(kRecoverSeedStage, "Enter a complete Tessellarium seed phrase.");
    if (!services.beginUserInitiatedTransfer || !services.endUserInitiatedTransfer)
        throw unavailable("Approving a seed recovery's network use");
    // Both transfer hooks were checked above because the ends below call the second one untested.
    // From here on each way out must pass the approval back to it.
    const std::optional<std::string> approval = co_await services.beginUserInitiatedTransfer();
    std::optional<TessellariumOperationKind> operation;
    std::exception_ptr admission;
    // An archive made here stays journaled until the entered seed is installed and the guided setup
    // knows of the recovery: a stop before that puts the current setup back at the next launch, a stop
    // after it leaves a recovery that the next launch resumes.
    bool holdsArchiveJournal = false;
    // A release whose commit fails throws and keeps the journal held, so that the failure rolls back.
    const auto releaseArchiveJournal = [&] {
        // The flag drops only after the hook returns. Once it is down, further calls do nothing,
        // which lets several places below release without asking who came first.
        if (holdsArchiveJournal && services.releaseArchiveJournal)
            services.releaseArchiveJournal();
        holdsArchiveJournal = false;
    };
    try {
        // A pending recovery after a local reset changes both branches: an archive that was asked
        // for is skipped, and the path without an archive is allowed. Without one, a request that
        // neither archives nor uses the installed seed is refused, so existing account state is
        // not overwritten.
        const bool needsRecovery =
            services.needsSeedRecoveryAfterLocalReset && services.needsSeedRecoveryAfterLocalReset();
        if (request.archivesCurrentStateFirst) {
            if (!needsRecovery) {
                if (!services.archiveLocalStateAndReset)
                    throw unavailable("Archiving the current setup");
                co_await services.archiveLocalStateAndReset(token);
                // Set only once the archive has returned. If archiving itself throws, the flag is
                // still false and the rollback below does not run.
                holdsArchiveJournal = true;
            }
        } else if (!request.usesInstalledSeed && !needsRecovery) {
            throw BackupEngineError::stageFailed(kRecoverSeedStage,
                                                 "Tessellarium refused the no-archive recovery path because existing "
                                                 "local account state is present.");
        }
        // finishOperation is checked before the gate is taken, because the end of the run calls it
        // untested and a gate without it could not be given back.
        if (!services.ensureNoOtherCoreOperationIsActive || !services.beginSeedRecovery || !services.finishOperation)
            throw unavailable("The operation gate");
        ensureNoOtherCoreOperationIsActive(services.ensureNoOtherCoreOperationIsActive, coreAction,
                                           request.usesInstalledSeed);
        operation = services.beginSeedRecovery(gateDetail);
    } catch (...) {
        admission = std::current_exception();
    }
    if (admission) {
        // A refusal after the archive, before the entered seed is in place, puts the archived setup back:
        // the change was never committed.
        if (holdsArchiveJournal && services.rollBackArchiveJournal) {
            // Dropped before the rollback so that the release below becomes a no-op; otherwise it
            // would commit the journal that was just rolled back. The rollback's own result then
            // supplies the error that is thrown.
            holdsArchiveJournal = false;
            auto rollingBack = services.rollBackArchiveJournal(admission);
            admission = (co_await std::move(rollingBack)).error;
        }
        // Does something only when the journal is held and no rollback hook is set. A failure here
        // is dropped so that the caller still gets the reason for the refusal.
        try {
            releaseArchiveJournal();
        } catch (...) {
        }
        services.endUserInitiatedTransfer(approval);
        std::rethrow_exception(admission);
    }

    // Must precede the first status text below, which reaches the gate only while this is set.
    seedRecoveryOperation_ = operation;
    {
        auto state = liveState.get();
        state.isRunning = true;
        state.lastErrorDescription.reset();
        state.lastSeedRecoveryBundleVersion = 0;
        state.lastSeedRecoveryRestoredAppConfiguration = false;
        state.seedRecoveryOlderGenerationOnOffer.reset();
        state.seedRecoveryNewestUnvalidatedGeneration = 0;
        liveState.set(std::move(state));
    }
    setStatusDescription(preparing);

    TessellariumSeedRecoveryRestoreReport report;
    std::exception_ptr failure;
    try {
        if (!request.usesInstalledSeed) {
            if (!services.installSeed)
                throw unavailable("Installing a wallet seed");
            // The hook runs before the release. If it throws, the journal is still held, and the
            // failure can put the archived setup back.
            auto afterSeedInstalled = [&, hook = request.afterSeedInstalled] {
                if (hook)
                    hook();
                releaseArchiveJournal();
            };
            co_await services.installSeed(phrase, afterSeedInstalled, token);
            // Covers an installSeed that returned without calling the callback. If the callback
            // already released the journal, this does nothing.
            releaseArchiveJournal();
        } else {
            // The installed phrase is normalised too, so a difference that normalising removes
            // does not count as another seed. No installed phrase is refused like a different one.
            const auto installed = services.installedSeedPhrase ? services.installedSeedPhrase() : std::nullopt;
            if (!installed || normalizedSeedPhrase(*installed) != phrase)
                throw BackupEngineError::stageFailed(kRecoverSeedStage,
                                                     "The submitted recovery seed is no longer installed on this Mac.");
            if (services.startDaemonIfAllowed)
                services.startDaemonIfAllowed();
        }
        setStatusDescription("Waiting for confirmed seed-recovery anchors.");
        if (!services.waitForAuthoritativeRecoveryAnchorState)
            throw unavailable("Waiting for recovery anchors");
        co_await services.waitForAuthoritativeRecoveryAnchorState(token);
        if (!services.ensureNetworkOperationCanStart)
            throw unavailable("The network gate of a seed recovery");
        co_await services.ensureNetworkOperationCanStart(token);
        setStatusDescription("Restoring Tessellarium metadata from seed recovery bundle.");
        if (!services.restoreMetadataFromSeedRecoveryBundle)
            throw unavailable("Restoring from a seed recovery bundle");
        report = co_await services.restoreMetadataFromSeedRecoveryBundle(phrase, request.expectedGeneration, token);
        // Only the customer's recovery hands the account to normal work; the lab's restore of an
        // archived seed releases its boundary with the saved setup it restores.
        if (isCustomerRecovery) {
            if (!services.commitRecoveredAccountState)
                throw unavailable("Activating a recovered account");
            co_await services.commitRecoveredAccountState(token);
            // The recovered state is this computer's now; its own anchor goes out before its first upload.
            // Without it the recovery still stands: the first backup anchors one in its place.
            if (services.anchorRecoveredComputer) {
                setStatusDescription("Anchoring this computer's own recovery checkpoint.");
                std::exception_ptr anchoring;
                try {
                    co_await services.anchorRecoveredComputer(token);
                } catch (const CancellationError&) {
                    // Cancellation leaves through the outer handler and ends the run. Any other
                    // anchoring error is only logged, and the run goes on to report success.
                    throw;
                } catch (...) {
                    anchoring = std::current_exception();
                }
                if (anchoring)
                    environment_.appendActivityLogEntry("Setup", "error",
                                                        "Recovered from entered seed, but this computer's "
                                                        "own recovery checkpoint could not be "
                                                        "anchored, so until its first backup anchors one "
                                                        "another computer of this account may "
                                                        "clean up what this computer stores: " +
                                                            engineErrorText(anchoring));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    bool cancelled = false;
    if (holdsArchiveJournal) {
        // Still held: the entered seed never took the setup's place. A failure puts the archived setup
        // back (the change was never committed); a cancellation, asked for by a person who goes on to
        // reset, commits it, and so does a run that ended well.
        bool cancelling = token.stop_requested();
        try {
            // Rethrowing is how the type behind an exception_ptr is learned; the same pattern is
            // used twice more below.
            if (failure)
                std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            cancelling = true;
        } catch (...) {
        }
        if (failure && !cancelling && services.rollBackArchiveJournal) {
            holdsArchiveJournal = false;
            auto rollingBack = services.rollBackArchiveJournal(failure);
            failure = (co_await std::move(rollingBack)).error;
        } else {
            // Also reached by a successful run that used the installed seed after an archive,
            // since that path releases nothing earlier. It comes before success is reported, so a
            // release that throws turns the run into a failure.
            try {
                releaseArchiveJournal();
            } catch (...) {
                // Both journals stay: the next launch puts the archived setup back.
                if (!failure)
                    failure = std::current_exception();
            }
        }
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
        // Only the customer's recovery can end as cancelled. There, any failure with a stop
        // requested becomes a cancellation, while in the lab's restore even a CancellationError is
        // reported as a failure. A stop that arrives without causing a failure changes nothing:
        // the report is returned.
        cancelled = isCustomerRecovery && (cancelled || token.stop_requested());
        if (cancelled) {
            setStatusDescription("Seed recovery stopped for confirmed local reset.");
        } else {
            const std::string description = engineErrorText(failure);
            // This copy has to be stored before the status text is set. setStatusDescription takes
            // a fresh copy of the live state, and storing this one afterwards would bring the
            // previous text back.
            auto state = liveState.get();
            state.lastErrorDescription = description;
            try {
                // This one kind of error carries two generations: the older one that can be
                // offered and the newest one that was not validated. Other errors leave both
                // fields as the start of the run reset them.
                std::rethrow_exception(failure);
            } catch (const BackupEngineError& error) {
                if (error.kind() == BackupEngineError::Kind::newerRecoveryCheckpointUnavailable) {
                    state.seedRecoveryOlderGenerationOnOffer = error.generation();
                    state.seedRecoveryNewestUnvalidatedGeneration = error.newestGeneration();
                }
            } catch (...) {
            }
            liveState.set(std::move(state));
            if (isCustomerRecovery) {
                setStatusDescription("Seed recovery failed: " + description);
                environment_.appendActivityLogEntry("Setup", "error",
                                                    "Seed recovery from entered seed failed: " + description);
            } else {
                setStatusDescription("Seed recovery restore failed: " + description);
                environment_.appendActivityLogEntry(kLogSource, "error",
                                                    "Funded seed recovery restore from archive failed: " + description);
            }
        }
    } else if (!isCustomerRecovery) {
        auto state = liveState.get();
        state.lastSeedDryRunGeneration = report.generation;
        state.lastSeedDryRunManifestCount = report.manifestCount;
        liveState.set(std::move(state));
        setStatusDescription("Seed recovery restored generation " + std::to_string(report.generation) + ".");
        environment_.appendActivityLogEntry(
            kLogSource, "action",
            "Funded seed recovery restored generation " + std::to_string(report.generation) + ", cached " +
                std::to_string(report.cachedManifestCount) + " manifest(s), and imported " +
                std::to_string(report.importedObjectMetadataCount) + " renterd object metadata record(s).");
    } else {
        auto state = liveState.get();
        state.lastSeedDryRunGeneration = report.generation;
        state.lastSeedDryRunManifestCount = report.manifestCount;
        state.lastSeedRecoveryBundleVersion = report.bundleVersion;
        state.lastSeedRecoveryRestoredAppConfiguration = report.restoredAppConfiguration;
        liveState.set(std::move(state));
        // Cleared only on success. After a failure the mark stays as it was, so if it is set, a
        // new attempt gets past the admission check without another archive.
        if (services.clearNeedsSeedRecoveryAfterLocalReset)
            services.clearNeedsSeedRecoveryAfterLocalReset();
        const std::string generation = std::to_string(report.generation);
        setStatusDescription("Seed recovery restored generation " + generation + ".");
        environment_.appendActivityLogEntry("Setup", "action",
                                            "Recovered Tessellarium from entered seed at generation " + generation + ".");
    }
    // Every end releases the gate, clears the running flag, refreshes the summary and ends the transfer.
    seedRecoveryOperation_.reset();
    // The operation has a value here, because an admission that did not set it has already thrown.
    // The running flag falls only after the gate is released.
    services.finishOperation(*operation);
    {
        auto state = liveState.get();
        state.isRunning = false;
        liveState.set(std::move(state));
    }
    refreshSeedAndSavedSetups();
    services.endUserInitiatedTransfer(approval);
    // Thrown last, so the caller sees the error when gate, flag and transfer are already settled.
    // A cancelled run throws a new CancellationError in place of the stored failure.
    if (cancelled)
        throw CancellationError();
    if (failure)
        std::rethrow_exception(failure);
    co_return report;
}

} // namespace tess
