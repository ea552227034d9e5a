/*
 * Converts the two enums to their raw texts and back, words the transfer speed, and resets the
 * displayed operation to idle. One table per enum serves both directions, so a text written by one
 * lookup is understood by the other. The speed text and the reset touch separate fields of the
 * state: the reset leaves the speed alone, which drops out of view by its age instead.
 */
#include "warp/model/TessellariumWarpRuntimeState.h"

#include "core/RawValueTable.h"

#include <cmath>
#include <cstdio>

namespace tess {

namespace {

// A new stage needs a row here, because rawValue uses the lookup's result without testing it.
constexpr RawValueEntry<TessellariumWarpPresentationStage> kStageNames[] = {
    {TessellariumWarpPresentationStage::idle, "idle"},
    {TessellariumWarpPresentationStage::preparing, "preparing"},
    {TessellariumWarpPresentationStage::uploading, "uploading"},
    {TessellariumWarpPresentationStage::verifying, "verifying"},
    {TessellariumWarpPresentationStage::recoveryCheckpoint, "recoveryCheckpoint"},
    {TessellariumWarpPresentationStage::securingRemoteData, "securingRemoteData"},
    {TessellariumWarpPresentationStage::replacingLocalFolder, "replacingLocalFolder"},
    {TessellariumWarpPresentationStage::restoring, "restoring"},
    {TessellariumWarpPresentationStage::opening, "opening"},
    {TessellariumWarpPresentationStage::cleaning, "cleaning"},
    {TessellariumWarpPresentationStage::cacheMaintenance, "cacheMaintenance"},
    {TessellariumWarpPresentationStage::completed, "completed"},
    {TessellariumWarpPresentationStage::blocked, "blocked"},
    {TessellariumWarpPresentationStage::failed, "failed"},
};
// The same rule holds for a new block reason.
constexpr RawValueEntry<TessellariumWarpRequestBlockReason> kBlockReasonNames[] = {
    {TessellariumWarpRequestBlockReason::invalidFolder, "invalidFolder"},
    {TessellariumWarpRequestBlockReason::tooManyFolders, "tooManyFolders"},
    {TessellariumWarpRequestBlockReason::currentWarp, "currentWarp"},
    {TessellariumWarpRequestBlockReason::unownedWarpData, "unownedWarpData"},
    {TessellariumWarpRequestBlockReason::backupSourceFolder, "backupSourceFolder"},
};

} // namespace

std::string_view rawValue(TessellariumWarpPresentationStage value)
{
    return rawValueTableEntry(kStageNames, value)->raw;
}

std::optional<TessellariumWarpPresentationStage> tessellariumWarpPresentationStage(std::string_view raw)
{
    return rawValueTableKind(kStageNames, raw);
}

std::string_view rawValue(TessellariumWarpRequestBlockReason value)
{
    return rawValueTableEntry(kBlockReasonNames, value)->raw;
}

std::optional<TessellariumWarpRequestBlockReason> tessellariumWarpRequestBlockReason(std::string_view raw)
{
    return rawValueTableKind(kBlockReasonNames, raw);
}

std::optional<std::string> currentTransferSpeedText(const TessellariumWarpRuntimeState& state,
                                                    std::chrono::system_clock::time_point now)
{
    // Written as "not greater than 0" so that NaN is refused too, which "<= 0" would let through.
    // A sample exactly 8 s old is still shown, and so is one stamped later than `now`.
    if (!(state.currentTransferSpeedBytesPerSecond > 0) || !state.currentTransferSpeedUpdatedAt ||
        *state.currentTransferSpeedUpdatedAt < now - std::chrono::seconds(8))
        return std::nullopt;
    // Decimal units, kilobytes without and megabytes with one decimal (a whole number shows none), as
    // file sizes are shown; nothing smaller than a kilobyte or larger than a megabyte is used.
    const double bytes = std::round(state.currentTransferSpeedBytesPerSecond);
    char text[48];
    // From 999500 on, rounding to kilobytes would give "1000 KB", so the megabyte branch takes
    // over: 999499 shows "999 KB" and 999500 shows "1 MB". A speed below 500 shows "0 KB".
    if (bytes < 999500) {
        std::snprintf(text, sizeof text, "%.0f KB", std::round(bytes / 1000));
    } else {
        // Rounds to tenths before choosing the format: 1540000 gives 15, then "1.5 MB", while
        // 1960000 gives 20, then "2 MB" without a decimal.
        const double megabytes = std::round(bytes / 100000) / 10;
        if (megabytes == std::floor(megabytes))
            std::snprintf(text, sizeof text, "%.0f MB", megabytes);
        else
            std::snprintf(text, sizeof text, "%.1f MB", megabytes);
    }
    return std::string(text) + "/s";
}

void presentIdleWarpOperation(TessellariumWarpRuntimeState& state)
{
    // These two texts equal the default values in TessellariumWarpRuntimeState; change them
    // together, or a fresh state and a finished one will read differently.
    state.currentOperationTitle = "Idle";
    state.currentOperationDetail = "No Zira operation is running.";
    state.presentationStage = TessellariumWarpPresentationStage::idle;
    state.currentWarpID.reset();
    state.currentManifestKey.reset();
    // Absent means that there is no progress to show, which differs from a fraction of 0. The
    // block reason and the last error are left as they are, so a caller that wants them gone must
    // clear them.
    state.currentProgressFraction.reset();
    state.currentProcessedFileCount = 0;
    state.currentTotalFileCount = 0;
    state.currentProcessedBytes = 0;
    state.currentTotalBytes = 0;
}

} // namespace tess
