#pragma once

#include "engine/controller/BackupEngineController.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

namespace tess {

// The engine's operations that only the engine itself calls, for the tests that check them on a whole
// engine: `BackupEngineControllerTestAccess::name(engine, arguments...)` calls `engine.name(arguments...)`
// unchanged, with its overloads and default arguments. The program reaches none of them.
struct BackupEngineControllerTestAccess {
#define TESS_ENGINE_TEST_ACCESS(name)                                                                        \
    template <class Engine, class... Arguments>                                                              \
    static decltype(auto) name(Engine& engine, Arguments&&... arguments)                                     \
    {                                                                                                        \
        return engine.name(std::forward<Arguments>(arguments)...);                                           \
    }

    TESS_ENGINE_TEST_ACCESS(awaitStorageMutationReadiness)
    TESS_ENGINE_TEST_ACCESS(completeScanPass)
    TESS_ENGINE_TEST_ACCESS(deferredDiscardKeys)
    TESS_ENGINE_TEST_ACCESS(deferredSnapshotDeleteMetadataCleanupReason)
    TESS_ENGINE_TEST_ACCESS(isDeferredSnapshotDeleteMetadataCleanupRunning)
    TESS_ENGINE_TEST_ACCESS(isDeferredSnapshotDeleteMetadataCleanupWaiting)
    TESS_ENGINE_TEST_ACCESS(launchCleanupReport)
    TESS_ENGINE_TEST_ACCESS(loadRunJournalState)
    TESS_ENGINE_TEST_ACCESS(multipartJournalSaveFailures)
    TESS_ENGINE_TEST_ACCESS(pendingAutomaticBackupRetrySlotStartAt)
    TESS_ENGINE_TEST_ACCESS(pendingSnapshotDiscardRequestReason)
    TESS_ENGINE_TEST_ACCESS(pendingSnapshotFinalizeWatcherTask)
    TESS_ENGINE_TEST_ACCESS(programFolderURL)
    TESS_ENGINE_TEST_ACCESS(reconcileInterruptedStorageAfterLaunch)
    TESS_ENGINE_TEST_ACCESS(restoreAutomaticBackupRetry)
    TESS_ENGINE_TEST_ACCESS(runJournalSaveFailures)
    TESS_ENGINE_TEST_ACCESS(runJournalState)
    TESS_ENGINE_TEST_ACCESS(runPendingSnapshotDiscardCleanup)
    TESS_ENGINE_TEST_ACCESS(scanPassEngineNeeds)
    TESS_ENGINE_TEST_ACCESS(scanPassFeedEnvironment)

#undef TESS_ENGINE_TEST_ACCESS

    // Spelled out where tests pass a braced list, which a forwarded argument cannot take.
    static void applySourceScanProgress(BackupEngineController& engine,
                                        const BackupEngineSourceScanProgress& progress,
                                        const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token)
    {
        engine.applySourceScanProgress(progress, token);
    }
    static QCoro::Task<void> discardPendingSnapshotAfterSourceChange(BackupEngineController& engine,
                                                                     std::string message,
                                                                     std::stop_token token)
    {
        return engine.discardPendingSnapshotAfterSourceChange(std::move(message), std::move(token));
    }
};

} // namespace tess
