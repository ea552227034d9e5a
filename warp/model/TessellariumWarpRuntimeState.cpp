#include "warp/model/TessellariumWarpRuntimeState.h"

#include "core/RawValueTable.h"

namespace tess {

namespace {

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
constexpr RawValueEntry<TessellariumWarpRequestBlockReason> kBlockReasonNames[] = {
    {TessellariumWarpRequestBlockReason::invalidFolder, "invalidFolder"},
    {TessellariumWarpRequestBlockReason::tooManyFolders, "tooManyFolders"},
    {TessellariumWarpRequestBlockReason::currentWarp, "currentWarp"},
    {TessellariumWarpRequestBlockReason::unownedWarpData, "unownedWarpData"},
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

} // namespace tess
