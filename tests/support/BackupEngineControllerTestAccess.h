/*
 * Lets tests call members of BackupEngineController through static functions that take the engine
 * as their first argument. The struct has no state of its own; a call goes straight to the engine
 * and its result comes straight back. Most of the functions are templates stamped out by one
 * macro, which deduce their argument types. The rest are written by hand with fixed parameter
 * types, and a small converter turns plain string sets into the key list that two of them pass on.
 */
#pragma once

#include "engine/controller/BackupEngineController.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tess {

// The engine's operations that only the engine itself calls, for the tests that check them on a whole
// engine: `BackupEngineControllerTestAccess::name(engine, arguments...)` calls `engine.name(arguments...)`
// unchanged, with its overloads and default arguments. The program reaches none of them.
struct BackupEngineControllerTestAccess {
// Engine is deduced, so a const engine stays const and the call picks a const overload.
// decltype(auto) keeps the exact return type: where the member returns a reference, the test gets
// that reference and not a copy. Because engine.name depends on the template parameter, it is
// looked up when a test uses the function. An entry whose member was renamed or removed therefore
// still compiles until some test calls it.
#define TESS_ENGINE_TEST_ACCESS(name)                                                                        \
    template <class Engine, class... Arguments>                                                              \
    static decltype(auto) name(Engine& engine, Arguments&&... arguments)                                     \
    {                                                                                                        \
        return engine.name(std::forward<Arguments>(arguments)...);                                           \
    }

    // One entry per name is enough, since overloads are chosen inside the forwarded call. For
    // example, the entry isAutomaticBackupDue yields a static isAutomaticBackupDue(engine,
    // arguments...) that returns engine.isAutomaticBackupDue(arguments...). Arguments left out by
    // the test are left out of the inner call too, which is how the member's defaults still apply.
    // A second entry with the same name would define the same template twice and fail to compile.
    TESS_ENGINE_TEST_ACCESS(advanceFinalizeProgress)
    TESS_ENGINE_TEST_ACCESS(awaitStorageMutationReadiness)
    TESS_ENGINE_TEST_ACCESS(decodeCachedManifestAhead)
    TESS_ENGINE_TEST_ACCESS(beginFlowPresentation)
    TESS_ENGINE_TEST_ACCESS(beginRenterdNetworkWait)
    TESS_ENGINE_TEST_ACCESS(cachedManifestFileURLs)
    TESS_ENGINE_TEST_ACCESS(cancelPendingSnapshotFinalizeWatcher)
    TESS_ENGINE_TEST_ACCESS(changeLiveState)
    TESS_ENGINE_TEST_ACCESS(clearAutomaticBackupRetry)
    TESS_ENGINE_TEST_ACCESS(clearPendingSnapshotState)
    TESS_ENGINE_TEST_ACCESS(clearPersistedStateSafetyFault)
    TESS_ENGINE_TEST_ACCESS(clearSupersededRecoveryReadbackFailure)
    TESS_ENGINE_TEST_ACCESS(compactionCompletion)
    TESS_ENGINE_TEST_ACCESS(compactionJournal)
    TESS_ENGINE_TEST_ACCESS(completeScanPass)
    TESS_ENGINE_TEST_ACCESS(currentFlowUploadEffectiveStartedAt)
    TESS_ENGINE_TEST_ACCESS(currentRecoveryLiveStateRefreshGeneration)
    TESS_ENGINE_TEST_ACCESS(currentSnapshotSummaries)
    TESS_ENGINE_TEST_ACCESS(deferAutomaticBackupForInternetUsage)
    TESS_ENGINE_TEST_ACCESS(deferredDiscardKeys)
    TESS_ENGINE_TEST_ACCESS(deferredSnapshotDeleteMetadataCleanupReason)
    TESS_ENGINE_TEST_ACCESS(endDurableBackupUploadSessionIfBegun)
    TESS_ENGINE_TEST_ACCESS(endRenterdNetworkWait)
    TESS_ENGINE_TEST_ACCESS(endSnapshotPublicationPresentation)
    TESS_ENGINE_TEST_ACCESS(engineDirectoryURL)
    TESS_ENGINE_TEST_ACCESS(ensureManifestCached)
    TESS_ENGINE_TEST_ACCESS(evaluatePendingSnapshotPublication)
    TESS_ENGINE_TEST_ACCESS(feedScanPassPackage)
    TESS_ENGINE_TEST_ACCESS(finishSafelyStoppedSourceScan)
    TESS_ENGINE_TEST_ACCESS(finishSourceScanPass)
    TESS_ENGINE_TEST_ACCESS(isAutomaticBackupDue)
    TESS_ENGINE_TEST_ACCESS(isAutomaticBackupOverdueButBlocked)
    TESS_ENGINE_TEST_ACCESS(isAutomaticCompactionDue)
    TESS_ENGINE_TEST_ACCESS(isDeferredSnapshotDeleteMetadataCleanupRunning)
    TESS_ENGINE_TEST_ACCESS(isDeferredSnapshotDeleteMetadataCleanupWaiting)
    TESS_ENGINE_TEST_ACCESS(isNewestRecoveryAnchorAwaitingConfirmation)
    TESS_ENGINE_TEST_ACCESS(isPendingSnapshotReadyForAutomaticFinalize)
    TESS_ENGINE_TEST_ACCESS(launchCleanupReport)
    TESS_ENGINE_TEST_ACCESS(loadCachedManifest)
    TESS_ENGINE_TEST_ACCESS(loadRecoveryAnchorJournal)
    TESS_ENGINE_TEST_ACCESS(loadRunJournalState)
    TESS_ENGINE_TEST_ACCESS(loadSavedConfiguration)
    TESS_ENGINE_TEST_ACCESS(loadSourceConfiguration)
    TESS_ENGINE_TEST_ACCESS(loadedBrowserSnapshot)
    TESS_ENGINE_TEST_ACCESS(loadedRecoveryAnchorJournal)
    TESS_ENGINE_TEST_ACCESS(manifestCacheDirectoryURL)
    TESS_ENGINE_TEST_ACCESS(manifestIndex)
    TESS_ENGINE_TEST_ACCESS(multipartBuilds)
    TESS_ENGINE_TEST_ACCESS(multipartJournalSaveFailures)
    TESS_ENGINE_TEST_ACCESS(multipartReferencedPayloadKeys)
    TESS_ENGINE_TEST_ACCESS(nextAutomaticBackupDate)
    TESS_ENGINE_TEST_ACCESS(noteRenterdNetworkWaitProgress)
    TESS_ENGINE_TEST_ACCESS(pendingAutomaticBackupRetrySlotStartAt)
    TESS_ENGINE_TEST_ACCESS(pendingSnapshotDiscardRequestReason)
    TESS_ENGINE_TEST_ACCESS(pendingSnapshotFinalizeWatcherTask)
    TESS_ENGINE_TEST_ACCESS(pendingSnapshotSaveFailures)
    TESS_ENGINE_TEST_ACCESS(persistedStateSafetyFaults)
    TESS_ENGINE_TEST_ACCESS(programFolderURL)
    TESS_ENGINE_TEST_ACCESS(publishBrowserLoadedManifestSummary)
    TESS_ENGINE_TEST_ACCESS(publishLiveState)
    TESS_ENGINE_TEST_ACCESS(publishPendingSnapshot)
    TESS_ENGINE_TEST_ACCESS(publishProtectionSourceSelection)
    TESS_ENGINE_TEST_ACCESS(publishRecoveryAnchorJournal)
    TESS_ENGINE_TEST_ACCESS(reconcileInterruptedStorageAfterLaunch)
    TESS_ENGINE_TEST_ACCESS(recordOperationFailure)
    TESS_ENGINE_TEST_ACCESS(recordPersistedStateSafetyFault)
    TESS_ENGINE_TEST_ACCESS(recordRunJournalPhase)
    TESS_ENGINE_TEST_ACCESS(recordRunJournalPhaseBeside)
    TESS_ENGINE_TEST_ACCESS(stageRunJournalPhaseBeside)
    TESS_ENGINE_TEST_ACCESS(dropStagedRunJournalPhase)
    TESS_ENGINE_TEST_ACCESS(refreshPendingSnapshotPresentation)
    TESS_ENGINE_TEST_ACCESS(reloadLocalManifestIndex)
    TESS_ENGINE_TEST_ACCESS(removeCachedManifest)
    TESS_ENGINE_TEST_ACCESS(removePersistedStateFile)
    TESS_ENGINE_TEST_ACCESS(requestSourceScanStop)
    TESS_ENGINE_TEST_ACCESS(resetRunPresentation)
    TESS_ENGINE_TEST_ACCESS(resolvePersistedStateSafetyFault)
    TESS_ENGINE_TEST_ACCESS(resolveUnresolvedBackupFailure)
    TESS_ENGINE_TEST_ACCESS(restoreAutomaticBackupRetry)
    TESS_ENGINE_TEST_ACCESS(resumeInterruptedBackupQueue)
    TESS_ENGINE_TEST_ACCESS(runDueAutomaticBackup)
    TESS_ENGINE_TEST_ACCESS(runIdleDatabaseMaintenance)
    TESS_ENGINE_TEST_ACCESS(runJournalSaveFailures)
    TESS_ENGINE_TEST_ACCESS(runJournalState)
    TESS_ENGINE_TEST_ACCESS(settleRunJournalPhase)
    TESS_ENGINE_TEST_ACCESS(runPendingSnapshotDiscardCleanup)
    TESS_ENGINE_TEST_ACCESS(runScheduledBackup)
    TESS_ENGINE_TEST_ACCESS(saveMultipartBuildJournal)
    TESS_ENGINE_TEST_ACCESS(scanPassEngineNeeds)
    TESS_ENGINE_TEST_ACCESS(scanPassFeedEnvironment)
    TESS_ENGINE_TEST_ACCESS(scheduleAutomaticBackupRetry)
    TESS_ENGINE_TEST_ACCESS(scheduleRecoveryAndRetentionMaintenance)
    TESS_ENGINE_TEST_ACCESS(schedulerTask)
    TESS_ENGINE_TEST_ACCESS(snapshotDeletionQueue)
    TESS_ENGINE_TEST_ACCESS(startPendingSnapshotFinalizeWatcher)
    TESS_ENGINE_TEST_ACCESS(startupEnvironment)
    TESS_ENGINE_TEST_ACCESS(stopRunPresentation)
    TESS_ENGINE_TEST_ACCESS(storeUploadProgressSamples)
    TESS_ENGINE_TEST_ACCESS(takeBackPayloadKeysAfterRecording)
    TESS_ENGINE_TEST_ACCESS(throwIfBackgroundWorkMustStop)
    TESS_ENGINE_TEST_ACCESS(updateRestoreSpeedPresentation)
    TESS_ENGINE_TEST_ACCESS(updateUploadFlowSpeedPresentation)
    TESS_ENGINE_TEST_ACCESS(uploadProgressSamples)
    TESS_ENGINE_TEST_ACCESS(waitForRenterdUploadReadiness)
    TESS_ENGINE_TEST_ACCESS(writeCachedManifest)

#undef TESS_ENGINE_TEST_ACCESS

    // Spelled out where tests pass a braced list, which a forwarded argument cannot take.
    static void applySourceScanProgress(BackupEngineController& engine,
                                        const BackupEngineSourceScanProgress& progress,
                                        const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token)
    {
        // A braced list has no type from which a template parameter could be deduced; the named
        // types here give it one. As this is no template, a change to the member's signature that
        // no longer fits these arguments stops the build at once, even if no test calls the
        // function.
        engine.applySourceScanProgress(progress, token);
    }
    // Takes the list by value and moves it on, so a test that passes a named vector keeps its own
    // copy intact, while one that passes a temporary avoids copying the elements at this step.
    static void publishBrowserSnapshotSummaries(BackupEngineController& engine,
                                                std::vector<BackupEngineSnapshotSummary> summaries)
    {
        engine.publishBrowserSnapshotSummaries(std::move(summaries));
    }
    // The parameter type is the controller's own nested name, so the wrapper follows if that
    // container type is changed there. As with the summaries, the value is the wrapper's own and
    // is moved on.
    static void
    publishConfirmedProtectionAtBySourcePath(BackupEngineController& engine,
                                             BackupEngineController::ConfirmedProtectionDates dates)
    {
        engine.publishConfirmedProtectionAtBySourcePath(std::move(dates));
    }
    // An ordinary function, not a coroutine: it has no co_await and hands back the task that the
    // engine made. The caller has to await or run that task to see its outcome or an exception
    // from it; returning from here does not mean that the discard has finished.
    static QCoro::Task<void> discardPendingSnapshotAfterSourceChange(BackupEngineController& engine,
                                                                     std::string message,
                                                                     std::stop_token token)
    {
        return engine.discardPendingSnapshotAfterSourceChange(std::move(message), std::move(token));
    }
    // The engine is const here, so this compiles only while the member is a const one. A change
    // that makes the member modify the engine has to change this signature as well.
    static std::set<std::string> payloadKeysReferencedByManifests(const BackupEngineController& engine,
                                                                  const std::set<std::string>& manifestKeys)
    {
        return engine.payloadKeysReferencedByManifests(manifestKeys);
    }
    // The keys as a package's transfers name them.
    static BackupEnginePayloadKeyList payloadKeyList(const std::set<std::string>& keys)
    {
        // The set decides what is added and in which order: ascending, without repeats. A test
        // passing {"b", "a", "b"} gets "a" added and then "b". An empty set returns the list as it
        // was constructed, with nothing added.
        BackupEnginePayloadKeyList list;
        for (const auto& key : keys)
            list.add(key);
        return list;
    }
    // Tests write the keys as a plain set, and the conversion to the list happens here. The result
    // is the engine's own list, not converted back, so a test compares it with a list or reads it
    // as one.
    static BackupEnginePayloadKeyList queuePayloadKeysAheadOfUpload(BackupEngineController& engine,
                                                                    const std::set<std::string>& keys)
    {
        return engine.queuePayloadKeysAheadOfUpload(payloadKeyList(keys));
    }
    // Same conversion as in the wrapper above, but a different engine member is called. The two
    // names are close, so take care which one a test means.
    static BackupEnginePayloadKeyList queuePayloadKeysBeforeUpload(BackupEngineController& engine,
                                                                   const std::set<std::string>& keys)
    {
        return engine.queuePayloadKeysBeforeUpload(payloadKeyList(keys));
    }
    // The fault override has no default here, so each call has to say whether it overrides. The
    // authorization may be left out and is then passed on as null. The engine's bool comes back
    // unchanged, and a test should check it rather than assume that the configuration was saved.
    static bool
    saveConfiguration(BackupEngineController& engine, const BackupEngineConfiguration& configuration,
                      bool overridesConfigurationFault,
                      const TessellariumFreshInstallationOwnerMutationAuthorization* authorization = nullptr)
    {
        return engine.saveConfiguration(configuration, overridesConfigurationFault, authorization);
    }
    // Here the keys go on as a set, without the conversion that the queue wrappers make. The delay
    // is in seconds and may be fractional, so 0.5 is half a second; it must always be given,
    // because this wrapper declares no default.
    static bool schedulePendingSnapshotDiscardCleanup(BackupEngineController& engine,
                                                      const std::set<std::string>& keys, double delaySeconds)
    {
        return engine.schedulePendingSnapshotDiscardCleanup(keys, delaySeconds);
    }
};

} // namespace tess
