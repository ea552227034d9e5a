/*
 * Works out whether detected changes are being held back because they are too small to upload, and
 * words that wait for the user. The first function reduces the engine state to counts, a
 * threshold, an optional deadline and English sentences, or to nothing when there is no such wait.
 * The second takes that result and builds the sentences again in the selected language, using its
 * numbers and flags but not its English text. Both pick the timing sentence by the same three
 * cases, so a change to one has to be matched in the other.
 */
#include "app/presentation/TessellariumUploadWaitPresentation.h"

#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/RestoreBrowserConsumerCopy.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "engine/runs/BackupEngineUploadGate.h"
#include "renterd/RenterdText.h"

namespace tess {

std::optional<TessellariumUploadWaitPresentation>
makeUploadWaitPresentation(const TessellariumUploadWaitInputs& in)
{
    const auto& e = in.engine;
    // A run that is under way, or a snapshot still being published, says for itself what it does.
    if (e.isRunningBackup || in.pendingSnapshotExists || e.isInQueuedPayloadBuildStep ||
        e.isSelectingSourceBatch || e.isPublishingPendingSnapshot || e.isPublishingCurrentBatchToHosts ||
        e.isFinalizingSnapshot)
        return std::nullopt;
    if (e.lastScanOutcomeCondition != BackupEngineScanOutcomeCondition::other)
        return std::nullopt;
    const auto workflow =
        makeWorkflowPresentation(in.sourceFolderCount, {e, in.pendingSnapshotExists, in.daemon}, in.now);
    // The wait is recognised by the stage's display text, so rewording "Below Target" where the
    // workflow is built would silently end this notice. `front()` also needs at least one stage.
    const auto& scan = workflow.stages.front();
    if (scan.step != BackupEngineWorkflowStep::scanSources || scan.state != "Below Target")
        return std::nullopt;
    TessellariumUploadWaitPresentation p;
    p.state = scan.state;
    p.summary = scan.summary;
    p.files = e.currentScanDetectedPayloadFileCount;
    p.bytes = e.currentScanDetectedPayloadBytesUsed;
    // The threshold shown comes from the gate's own result rather than a second calculation, so
    // the text quotes the number the gate returned for these bytes.
    const auto gate = evaluateBackupEngineUploadGate(p.bytes, in.firstDroppedSmallChangeObservedAt,
                                                     in.daemon.minimumRequiredUploadShardCount, in.now);
    p.thresholdBytes = gate.thresholdBytes;
    p.uploadsBy = gate.forcedDeadline;
    // The deadline itself counts as reached: with 14:00 as the deadline, 13:59 still names the
    // date, while 14:00 gives "next scan". The left operand keeps an empty deadline from being
    // dereferenced.
    p.uploadsWithNextScan = p.uploadsBy && in.now >= *p.uploadsBy;
    const std::string bytes = renterdFileStyleByteCount(p.bytes);
    const std::string threshold = renterdFileStyleByteCount(p.thresholdBytes);
    const std::string files = workflow::countText(p.files, "changed file");
    p.shortText = bytes + " waits for the " + threshold + " upload threshold.";
    std::string when;
    if (!p.uploadsBy)
        when = "It goes up once the changes reach " + threshold + ".";
    else if (p.uploadsWithNextScan)
        when = "It goes up with the next scan.";
    else
        when = "It goes up on its own with the first scan after " + workflow::dateText(p.uploadsBy) +
               ", or sooner once the changes reach " + threshold + ".";
    p.text = "Waiting to upload " + files + " (" + bytes + "): below the " + threshold +
             " upload threshold. " + when;
    return p;
}

TessellariumUploadWaitTexts localizedUploadWaitTexts(const TessellariumUploadWaitPresentation& wait,
                                                     TessellariumLanguage selection,
                                                     const TessellariumLocaleEnvironment& env)
{
    // Arguments fill the format's placeholders, so each list must match its format in number and
    // order.
    const auto keyed = [&](const char* key, const char* english, const std::vector<std::string>& arguments) {
        return fillFormat(localizedString(key, english, selection, Bundle::main(), env), arguments);
    };
    const std::string bytes = RestoreBrowserConsumerCopy::formattedByteCount(wait.bytes, selection);
    const std::string threshold =
        RestoreBrowserConsumerCopy::formattedByteCount(wait.thresholdBytes, selection);
    const std::string count = formatWholeInteger(wait.files, selection, env);
    // Only a count of exactly 1 takes the singular; 0 reads as "0 changed files".
    const std::string files = wait.files == 1
                                  ? keyed("consumer.upload-wait.files.one", "%@ changed file", {count})
                                  : keyed("consumer.upload-wait.files.other", "%@ changed files", {count});
    // The missing deadline must be tested first, because the last branch dereferences it.
    std::string when;
    if (!wait.uploadsBy)
        when = keyed("consumer.upload-wait.once-reached.format", "It goes up once the changes reach %@.",
                     {threshold});
    else if (wait.uploadsWithNextScan)
        when = keyed("consumer.upload-wait.next-scan.detail", "It goes up with the next scan.", {});
    else
        when =
            keyed("consumer.upload-wait.first-scan-after.format",
                  "It goes up on its own with the first scan after %@, or sooner once the changes reach %@.",
                  {formatDateTime(*wait.uploadsBy, selection, env), threshold});
    TessellariumUploadWaitTexts texts;
    texts.shortText = keyed("consumer.upload-wait.short.format", "%@ waits for the %@ upload threshold.",
                            {bytes, threshold});
    // `files` is already a localized phrase with its count, nested here as one argument.
    texts.text =
        keyed("consumer.upload-wait.waiting.format",
              "Waiting to upload %@ (%@): below the %@ upload threshold.", {files, bytes, threshold}) +
        " " + when;
    return texts;
}

} // namespace tess
