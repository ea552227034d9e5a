#pragma once

#include "core/runtime/Published.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumSettingsProviding;
struct TessellariumOperationGateState;

// What applying a redundancy choice needs of the daemon service.
struct TessellariumRedundancySettingsNeeds {
    // A choice made while an operation holds or waits for the gate waits for the next upload.
    std::function<TessellariumOperationGateState()> operationGateState;
    // Brings the daemon's upload settings to the selected preset; throws what refused it.
    std::function<QCoro::Task<void>()> applyPreferredUploadPacking;
    // The activity log (source, kind "action" or "error", message).
    std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
        appendActivity;
};

// The user's redundancy choice, read by everything that shapes new uploads, and its one settings key.
// Main thread only.
class TessellariumRedundancySettingsStore {
public:
    static constexpr const char* kSettingsKey = "TessellariumRedundancyPreset.v1";

    using Needs = TessellariumRedundancySettingsNeeds;

    // The process-wide store over the shared settings store, applying through the shared service.
    static TessellariumRedundancySettingsStore& shared();

    // ownerFreezeIsActive defaults to the process-wide freeze gate.
    TessellariumRedundancySettingsStore(TessellariumSettingsProviding& userDefaults,
                                        std::function<bool()> ownerFreezeIsActive, Needs needs);
    TessellariumRedundancySettingsStore(const TessellariumRedundancySettingsStore&) = delete;
    TessellariumRedundancySettingsStore& operator=(const TessellariumRedundancySettingsStore&) = delete;

    Published<TessellariumRedundancyPreset> selectedPreset{TessellariumRedundancyPreset::saver};
    Published<bool> isApplying{false};
    Published<std::optional<std::string>> latestErrorDescription;
    TessellariumSettingsProviding& userDefaults;

    bool hasDeferredDefaultPresetPersistence() const { return hasDeferredDefaultPresetPersistence_; }

    // Writes "saver" when nothing at all is stored under the key; a foreign value is left alone, and
    // during an owner freeze the write waits for the next reload.
    void persistDefaultPresetIfMissing();

    // The user's choice: stored at once, applied to the running daemon when no operation holds or
    // waits for the operation gate. Never throws; a failure to apply becomes latestErrorDescription.
    QCoro::Task<void> selectPreset(TessellariumRedundancyPreset preset);
    // After local state was restored or reset.
    void reloadRedundancyPresetFromSettings();
    // After a Fresh Installation or Recovery Lab transition. Never throws.
    QCoro::Task<void> reapplySelectedPreset();

private:
    TessellariumRedundancyPreset presetFromSettings();

    std::function<bool()> ownerFreezeIsActive_;
    Needs needs_;
    bool hasDeferredDefaultPresetPersistence_ = false;
};

} // namespace tess
