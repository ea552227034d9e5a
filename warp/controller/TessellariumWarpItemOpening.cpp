/*
 * Downloads one chosen entry of a Zira to the given destination and publishes how a failed open
 * ended. The refusal checks come first, then the transfer approval, then the operation gate, and
 * the manifest load and the restore run inside both. Failures after the approval are kept in one
 * variable while the gate and then the transfer are given back, and are rethrown last. Only a
 * failure of the restore itself is presented; the others just reach the caller.
 */
#include "warp/controller/TessellariumWarpItemOpening.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"

namespace tess {

TessellariumWarpItemOpening::TessellariumWarpItemOpening(Needs needs) : needs_(std::move(needs)) {}

void TessellariumWarpItemOpening::presentFailure(const std::exception_ptr& failure,
                                                 const std::string& displayName)
{
    bool interrupted = false;
    try {
        // Rethrowing is how the type inside an exception_ptr is seen. Every other type is
        // swallowed here and judged below.
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        interrupted = true;
    } catch (...) {
    }
    // A cancellation, a present block on automatic transfers or a network error each suffice. The
    // block is a matter of the moment, not of the exception: while it holds, a failure of any type
    // is shown as paused.
    interrupted = interrupted ||
                  (needs_.internetBlocksAutomaticTransfers && needs_.internetBlocksAutomaticTransfers()) ||
                  isInternetUsageOrTransientNetworkError(failure);
    if (interrupted) {
        auto state = needs_.runtimeState.get();
        state.currentOperationTitle = "Open paused";
        state.presentationStage = TessellariumWarpPresentationStage::failed;
        state.currentOperationDetail =
            "The connection was interrupted. No verified local data was removed; retry "
            "when the connection is available.";
        // This interruption is not recorded, so the text shown is that of an earlier failure, or
        // none.
        state.lastErrorDescription = needs_.latestForegroundFailureDescription();
        needs_.runtimeState.set(std::move(state));
        needs_.log("action",
                   "Paused opening warped file safely after a network interruption. Existing remote and "
                   "local data was preserved, and no persistent Zira fault was created.");
        return;
    }
    const auto description = warpErrorDescription(failure);
    // Recorded before the state is copied, so that whatever the recording changes in the runtime
    // state is not overwritten by an older copy.
    needs_.recordForegroundFailure(failure, TessellariumWarpForegroundFailureKind::materialization);
    auto state = needs_.runtimeState.get();
    state.currentOperationTitle = "Open failed";
    state.presentationStage = TessellariumWarpPresentationStage::failed;
    state.currentOperationDetail = description;
    needs_.runtimeState.set(std::move(state));
    needs_.log("error", "Opening warped file failed for " + displayName + ": " + description);
}

QCoro::Task<TessellariumWarpRestoreReport>
TessellariumWarpItemOpening::openWarpedItem(std::string manifestKey, std::string entryPath,
                                            std::filesystem::path destination, bool skipsMeteredPrompt)
{
    // These checks run before anything is acquired, so a refusal can simply throw with nothing to
    // give back.
    if (needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive())
        throw BackupEngineError::stageFailed(
            "Fresh Installation owner freeze",
            std::string(kOperationTitle) + " is unavailable while the exact Fresh Installation transaction "
                                           "preserves owner state.");
    needs_.requireReconciledWarpState(kOperationTitle);
    if (needs_.requirePersistedStateSafe)
        needs_.requirePersistedStateSafe(kOperationTitle);
    std::optional<std::string> approval;
    // Without this hook nobody is asked and the approval stays empty. A throw from the question
    // leaves the coroutine at once, without ending a transfer.
    if (needs_.beginUserInitiatedTransfer) {
        auto asking = needs_.beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::warpDownload,
                                                        "Zira materialize", skipsMeteredPrompt);
        approval = co_await std::move(asking);
    }
    const auto endTransfer = [&] {
        if (needs_.endUserInitiatedTransfer)
            needs_.endUserInitiatedTransfer(approval);
    };
    std::exception_ptr failure;
    TessellariumWarpRestoreReport report;
    try {
        // Inside the try, because the approval may already be held: a refusal here must still
        // reach endTransfer.
        ensureBackupUploadIsNotFinishing(needs_.backupActivity ? needs_.backupActivity()
                                                               : TessellariumWarpBackupActivity{},
                                         "opening warped files", false);
        auto beginning =
            needs_.operationGate.beginOperation(TessellariumOperationKind::warpMaterialize,
                                                "Loading the selected Zira item.", std::nullopt, false, true);
        // The kind returned here is what the restore is told is held and what finish gives back.
        // When beginning throws, the outer catch takes over and finish is skipped, as nothing is
        // held.
        const auto held = co_await std::move(beginning);
        try {
            auto loading = needs_.loadWarpManifest(manifestKey);
            const auto manifest = co_await std::move(loading);
            try {
                auto restoring = needs_.restoreWarpItems(manifest, {entryPath}, destination, held);
                report = co_await std::move(restoring);
                // Reached only once the restore has returned, so a failed open does not clear an
                // earlier materialization failure.
                needs_.resolveForegroundFailure(TessellariumWarpForegroundFailureKind::materialization);
            } catch (...) {
                failure = std::current_exception();
                // Presented in this inner catch because the display name needs the loaded
                // manifest. Should presenting throw, the next catch keeps that exception instead
                // and the gate is still finished.
                presentFailure(failure, manifest.displayName);
            }
        } catch (...) {
            // A manifest that cannot be found is refused without presentation or record.
            failure = std::current_exception();
        }
        needs_.operationGate.finish(held);
    } catch (...) {
        failure = std::current_exception();
    }
    endTransfer();
    if (failure)
        std::rethrow_exception(failure);
    co_return report;
}

} // namespace tess
