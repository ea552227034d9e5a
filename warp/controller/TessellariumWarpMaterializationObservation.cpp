/*
 * Reads the shared materialization state anew on each call and turns it into one runtime-state
 * presentation plus a gate operation of kind warpMaterialize. A missing or too old state goes to
 * the clearing method, an inactive one ends the gate operation and may leave a failure line, and
 * an active one overwrites the operation fields shown. A set currentManifestKey marks an operation
 * that clearing must leave alone. The runtime state is changed by copying it, editing the copy and
 * setting it back, so a copy must be taken after the last call that may have published another.
 */
#include "warp/controller/TessellariumWarpMaterializationObservation.h"

#include "core/BackupEngineError.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/TimeSource.h"
#include "warp-shared/TessellariumWarpMaterializationStatusTexts.h"

namespace tess {

namespace {

using Phase = TessellariumWarpSharedMaterializationPhase;
using GateKind = TessellariumOperationKind;

} // namespace

std::string materializationOperationTitle(Phase phase)
{
    switch (phase) {
    case Phase::opening:
    case Phase::preparingZiz3Oreve:
    case Phase::stillPreparingZiz3Oreve:
        return "Opening Zira";
    case Phase::openComplete:
        return "Open complete";
    case Phase::openFailed:
        return "Open failed";
    case Phase::updating:
        return "Updating Zira";
    case Phase::updateComplete:
        return "Update complete";
    case Phase::updateQueued:
        return "Update queued";
    // Leaves the switch so that the final return supplies the text. A value outside the
    // enumerators ends there too, and with no default label a compiler can still warn when a new
    // phase has no case.
    case Phase::updateFailed:
        break;
    }
    return "Changes not saved";
}

TessellariumWarpMaterializationObservation::TessellariumWarpMaterializationObservation(Needs needs)
    : needs_(std::move(needs))
{
}

bool TessellariumWarpMaterializationObservation::isFrozen() const
{
    // An unset callback counts as not frozen.
    return needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive();
}

void TessellariumWarpMaterializationObservation::clearMaterializationPresentation()
{
    const auto& shown = needs_.runtimeState.get();
    if (shown.currentManifestKey)
        return;
    // Either sign of a reflected open is enough. The stage has to count by itself because the gate
    // may have refused beginReflectedOperation while the open was still shown.
    if (needs_.operationGate.state().activeKind != GateKind::warpMaterialize &&
        shown.presentationStage != TessellariumWarpPresentationStage::opening)
        return;
    needs_.operationGate.finishReflectedOperation(GateKind::warpMaterialize);
    auto state = needs_.runtimeState.get();
    state.isRestoring = false;
    presentIdleWarpOperation(state);
    needs_.runtimeState.set(std::move(state));
}

void TessellariumWarpMaterializationObservation::applyFileProviderMaterializationState()
{
    if (isFrozen())
        return;
    if (needs_.refreshCachedFinderCues)
        needs_.refreshCachedFinderCues();
    // Taken once, before the read, and used both to detect competing work and to decide whether a
    // reflected operation must be begun.
    const auto gateKind = needs_.operationGate.state().activeKind;
    std::optional<TessellariumWarpSharedMaterializationState> read;
    try {
        // An exception counts as no state, so an unreadable file ends in the clearing branch and
        // does not reach the caller.
        read = readMaterializationState(needs_.warpRoot());
    } catch (...) {
        read.reset();
    }
    // The comparison is strict: a state exactly 12 s old is still used, one 13 s old is cleared.
    // This branch comes before the check for competing work, so clearing relies on its own tests.
    if (!read || read->updatedAt < now() - kFreshness) {
        clearMaterializationPresentation();
        return;
    }
    const auto& materialization = *read;
    // The freeze is asked a second time because it may have begun during the cue refresh or the
    // read.
    if (needs_.runtimeState.get().isWarping ||
        (gateKind != GateKind::idle && gateKind != GateKind::warpMaterialize) || isFrozen())
        return;
    if (needs_.applyMaterializationFinderCue)
        needs_.applyMaterializationFinderCue(materialization);
    if (!materialization.isActive) {
        needs_.operationGate.finishReflectedOperation(GateKind::warpMaterialize);
        const auto& shown = needs_.runtimeState.get();
        using Stage = TessellariumWarpPresentationStage;
        // No system window tells the person that an open failed here: the program's own outcome line
        // does, in place of the open it showed or of an earlier outcome (no Zira work of the program's
        // own runs now; the extension logs the failure's reason). The same state read again changes
        // nothing, so it is said once.
        if (materialization.phase == Phase::openFailed && !(shown.isRestoring && shown.currentManifestKey)) {
            auto state = needs_.runtimeState.get();
            // Runs before the fields below are set, so that their values stand whatever it resets.
            presentIdleWarpOperation(state);
            state.isRestoring = false;
            state.currentOperationTitle = materializationOperationTitle(materialization.phase);
            state.currentOperationDetail = materializationProgressText(materialization);
            state.presentationStage = Stage::failed;
            state.currentWarpID = materialization.warpID;
            needs_.runtimeState.set(std::move(state));
            return;
        }
        // A failure line set above has the stage failed, not opening, so this test leaves it in
        // place on later inactive readings.
        if (!shown.currentManifestKey && shown.presentationStage == Stage::opening)
            clearMaterializationPresentation();
        return;
    }
    const auto text = materializationProgressText(materialization);
    // With warpMaterialize already active nothing is begun again, and newer progress text goes to
    // the runtime state alone.
    if (gateKind == GateKind::idle) {
        try {
            needs_.operationGate.beginReflectedOperation(GateKind::warpMaterialize, text);
        } catch (...) {
            // A refusal (the freeze) leaves the gate as it is; the open is still shown.
        }
    }
    auto state = needs_.runtimeState.get();
    state.isRestoring = true;
    state.currentOperationTitle = materializationOperationTitle(materialization.phase);
    state.currentOperationDetail = text;
    state.presentationStage = TessellariumWarpPresentationStage::opening;
    state.currentProgressFraction = materialization.progressFraction;
    state.currentWarpID = materialization.warpID;
    // Without this reset clearMaterializationPresentation would take the reflected open for the
    // program's own operation and never end it. The counts below are zeroed because just the
    // fraction is taken from the shared state.
    state.currentManifestKey.reset();
    state.currentProcessedFileCount = 0;
    state.currentTotalFileCount = 0;
    state.currentProcessedBytes = 0;
    state.currentTotalBytes = 0;
    needs_.runtimeState.set(std::move(state));
    // A description of nothing but whitespace counts as no error.
    if (materialization.errorDescription &&
        !trimmedWhitespaceAndNewlines(*materialization.errorDescription).empty()) {
        if (needs_.recordForegroundFailure)
            needs_.recordForegroundFailure(std::make_exception_ptr(BackupEngineError::stageFailed(
                                               "Zira materialize", *materialization.errorDescription)),
                                           TessellariumWarpForegroundFailureKind::materialization);
        return;
    }
    // The earlier copy was moved from when it was set, so the state must be read again before it
    // is edited.
    state = needs_.runtimeState.get();
    state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                     ? needs_.latestForegroundFailureDescription()
                                     : std::nullopt;
    needs_.runtimeState.set(std::move(state));
}

} // namespace tess
