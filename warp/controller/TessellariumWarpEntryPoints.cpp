/*
 * Runs user-started work on warped folders as coroutines around injected callbacks, deciding
 * whether it may begin, holding what it needs while it runs and turning the result into state, log
 * lines or an exception. Opening an item takes the longest path: refusal checks, network approval,
 * path checks and the manifest, then the download, and after it either caching or a paused or
 * failed state. An error from awaited work is kept as an exception_ptr, so that cleanup is written
 * once after the try block and the error is thrown on afterwards. Warping and cancelling share
 * activeWarp_, which holds a stop source exactly while a warp is running.
 */
#include "warp/controller/TessellariumWarpEntryPoints.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/runtime/Cancellation.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"

namespace tess {

namespace {

constexpr const char* kEntryOwnerFreezeStage = "Fresh Installation owner freeze";
// Appended to an operation title, so it starts with a space and a verb: "Opening a warped item"
// followed by this reads as one sentence.
constexpr const char* kEntryOwnerFreezeSuffix =
    " is unavailable while the exact Fresh Installation transaction preserves owner state.";
constexpr const char* kOpeningItem = "Opening a warped item";
constexpr const char* kMaterializeStage = "Zira materialize";

} // namespace

TessellariumWarpEntryPoints::TessellariumWarpEntryPoints(Needs needs) : needs_(std::move(needs)) {}

void TessellariumWarpEntryPoints::log(const std::string& kind, const std::string& message) const
{
    if (needs_.log)
        needs_.log(kind, message);
}

QCoro::Task<TessellariumWarpManifest> TessellariumWarpEntryPoints::warpFolder(std::filesystem::path folder)
{
    // Nothing suspends between this test and the emplace below, so two calls on the main thread
    // cannot both get past it.
    if (activeWarp_)
        throw BackupEngineError::stageFailed("Zira", "Another Zira operation is already running.");
    activeWarp_.emplace();
    const auto token = activeWarp_->get_token();
    std::exception_ptr failure;
    TessellariumWarpManifest manifest;
    try {
        auto pipeline = needs_.runWarpPipeline(std::move(folder), token);
        manifest = co_await std::move(pipeline);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared for success and failure alike, and before the outcome is presented: from here a new
    // warp is accepted and cancelActiveWarp() returns false. Skipping it on failure would block
    // later warps.
    activeWarp_.reset();
    if (!failure)
        co_return manifest;
    // Singles out one error type. A validation refusal is presented and then thrown again with the
    // same reason and message; an error of another type matches no handler here and leaves the
    // coroutine unchanged.
    try {
        std::rethrow_exception(failure);
    } catch (const TessellariumWarpRequestValidationError& refusal) {
        if (needs_.presentWarpNotStarted)
            needs_.presentWarpNotStarted(refusal.reason(), refusal.message());
        throw TessellariumWarpRequestValidationError(refusal.reason(), refusal.message());
    }
}

bool TessellariumWarpEntryPoints::cancelActiveWarp()
{
    if (!activeWarp_)
        return false;
    // Only a request: activeWarp_ stays set until the pipeline has ended, so a new warp is still
    // refused meanwhile and a second cancel also returns true.
    activeWarp_->request_stop();
    return true;
}

QCoro::Task<TessellariumWarpRestoreReport>
TessellariumWarpEntryPoints::restoreMarkerFolder(std::filesystem::path markerFolder,
                                                 bool skipsMeteredNetworkPrompt)
{
    // The approval comes before the gate, so the gate is not held during this wait. If this step
    // throws, neither has been taken and nothing has to be given back.
    auto asking = needs_.beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::warpRestore,
                                                    "Zira restore", skipsMeteredNetworkPrompt);
    const auto approval = co_await std::move(asking);
    std::exception_ptr failure;
    TessellariumWarpRestoreReport report;
    try {
        // Reads the backup activity after the approval wait, because it may have changed since the
        // call began.
        ensureBackupUploadIsNotFinishing(needs_.backupActivity(), "restoring warped files", false);
        auto beginning =
            needs_.operationGate.beginOperation(TessellariumOperationKind::warpRestore,
                                                "Preparing the selected Zira.", std::nullopt, false, true);
        const auto held = co_await std::move(beginning);
        // The inner try begins only once the gate is held. A refusal by the upload check or by
        // beginOperation therefore goes to the outer handler and skips finish(), while a failed
        // restore still reaches it.
        try {
            auto restoring = needs_.restoreWarpAtOriginalLocation(std::move(markerFolder), held);
            report = co_await std::move(restoring);
        } catch (...) {
            failure = std::current_exception();
        }
        needs_.operationGate.finish(held);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after each outcome of the block above, with the gate already finished if it was
    // taken; only then is a stored failure thrown on.
    needs_.endUserInitiatedTransfer(approval);
    if (failure)
        std::rethrow_exception(failure);
    co_return report;
}

QCoro::Task<TessellariumWarpRestoreReport>
TessellariumWarpEntryPoints::materializeMarkerItem(std::filesystem::path item, bool skipsMeteredNetworkPrompt)
{
    // A missing ownerFreezeIsActive counts as no freeze. This check and the two after it come
    // before the approval is requested, so a refusal leaves this method nothing to hand back.
    if (needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive())
        throw BackupEngineError::stageFailed(kEntryOwnerFreezeStage,
                                             std::string(kOpeningItem) + kEntryOwnerFreezeSuffix);
    needs_.requireReconciledWarpState(kOpeningItem);
    needs_.requirePersistedStateSafe(kOpeningItem);
    auto asking = needs_.beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::warpDownload,
                                                    "Zira materialize", skipsMeteredNetworkPrompt);
    const auto approval = co_await std::move(asking);

    TessellariumWarpManifest manifest;
    std::vector<TessellariumWarpEntry> selection;
    std::filesystem::path marker;
    // Errors in this block mean the item cannot be opened as chosen. They end the approval and go
    // straight to the caller, without the "Open paused" or "Open failed" state that a failed
    // download gets.
    try {
        ensureBackupUploadIsNotFinishing(needs_.backupActivity(), "opening warped files", false);
        const auto resolved = resolveStandardizedFileURL(item.string());
        const auto name = resolved.filename().string();
        const auto enclosing = enclosingWarpMarkerRoot(resolved.string());
        if (!enclosing)
            throw BackupEngineError::stageFailed(kMaterializeStage,
                                                 name + " is not inside a Tessellarium warped folder.");
        marker = *enclosing;
        if (resolved == marker)
            throw BackupEngineError::stageFailed(
                kMaterializeStage, "Choose a file or subfolder inside the warped folder. Use Restore "
                                   "from Tessellarium on the warped folder itself.");
        const auto markerText = marker.string();
        const auto itemText = resolved.string();
        // The added "/" makes this a test on whole path components: with the marker /a/Photos,
        // /a/Photos/x passes but /a/Photos2/x does not.
        if (!itemText.starts_with(markerText + "/"))
            throw BackupEngineError::stageFailed(
                kMaterializeStage, name + " is not inside the selected Tessellarium marker folder.");
        // Skips the marker path and its slash: /a/Photos has 9 characters, so substr(10) of
        // /a/Photos/x is "x". Only a marker file directly in the marker folder matches; the same
        // name in a subfolder does not.
        if (itemText.substr(markerText.size() + 1) == kWarpedMarkerFileName)
            throw BackupEngineError::stageFailed(kMaterializeStage,
                                                 "The Tessellarium marker file cannot be materialized.");
        manifest = needs_.readOwnedMarkerManifest(marker);
        selection = manifest.entriesMatchingSelection({itemText});
    } catch (...) {
        needs_.endUserInitiatedTransfer(approval);
        throw;
    }

    // The download takes relative paths and consumes this list, while the full entries in
    // selection are kept for the caching step.
    std::vector<std::string> paths;
    for (const auto& entry : selection)
        paths.push_back(entry.relativePath);
    std::exception_ptr failure;
    TessellariumWarpRestoreReport report;
    try {
        // The destination is the folder that contains the marker folder, for example /a for the
        // marker /a/Photos.
        auto downloading = needs_.materializeWarpItems(manifest, std::move(paths), marker.parent_path());
        report = co_await std::move(downloading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // A successful open clears an earlier materialization failure. The approval is held until
        // the optional caching step has finished too.
        needs_.resolveForegroundFailure(TessellariumWarpForegroundFailureKind::materialization);
        if (needs_.recordMaterializedItemsAsCached) {
            auto caching = needs_.recordMaterializedItemsAsCached(selection, manifest, marker);
            co_await std::move(caching);
        }
        needs_.endUserInitiatedTransfer(approval);
        co_return report;
    }

    // Sorts the failure into paused or failed. Cancellation, a current block on automatic
    // transfers and a transient network error each count as paused; the rethrow only tests the
    // type, and failure still holds the error.
    bool paused = false;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        paused = true;
    } catch (...) {
    }
    paused = paused ||
             (needs_.internetBlocksAutomaticTransfers && needs_.internetBlocksAutomaticTransfers()) ||
             isInternetUsageOrTransientNetworkError(failure);
    auto state = needs_.runtimeState.get();
    // Both outcomes use the failed stage; the title and the detail tell a pause from a real
    // failure.
    state.presentationStage = TessellariumWarpPresentationStage::failed;
    if (paused) {
        state.currentOperationTitle = "Open paused";
        state.currentOperationDetail =
            "The connection was interrupted. No verified local data was removed; retry "
            "when the connection is available.";
        // Shows the last recorded foreground failure, if there is one, instead of this
        // interruption, which is not recorded.
        state.lastErrorDescription = needs_.latestForegroundFailureDescription();
        needs_.runtimeState.set(std::move(state));
        log("action",
            "Paused opening warped file safely after a network interruption. Existing remote and local "
            "data was preserved, and no persistent Zira fault was created.");
    } else {
        const auto description = warpErrorDescription(failure);
        needs_.recordForegroundFailure(failure, TessellariumWarpForegroundFailureKind::materialization);
        // Read again because recording the failure may have changed the state; writing back the
        // copy taken earlier would undo that.
        state = needs_.runtimeState.get();
        state.presentationStage = TessellariumWarpPresentationStage::failed;
        state.currentOperationTitle = "Open failed";
        state.currentOperationDetail = description;
        needs_.runtimeState.set(std::move(state));
        log("error", "Opening warped file failed for " + manifest.displayName + ": " + description);
    }
    needs_.endUserInitiatedTransfer(approval);
    // The caller receives the error after a pause as well, so a paused open never looks like a
    // finished one.
    std::rethrow_exception(failure);
}

} // namespace tess
