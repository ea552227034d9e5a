#include "renterd/configuration/TessellariumRedundancySettingsStore.h"

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsStore.h"
#include "platform/base/AsciiText.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

TessellariumRedundancySettingsStore::TessellariumRedundancySettingsStore(
    TessellariumSettingsProviding& userDefaults, std::function<bool()> ownerFreezeIsActive, Needs needs)
    : userDefaults(userDefaults), ownerFreezeIsActive_(std::move(ownerFreezeIsActive)),
      needs_(std::move(needs))
{
    if (!ownerFreezeIsActive_)
        ownerFreezeIsActive_ = [] { return TessellariumOwnerMutationFreezeGate::shared().isActive(); };
    selectedPreset.set(presetFromSettings());
    persistDefaultPresetIfMissing();
}

TessellariumRedundancyPreset TessellariumRedundancySettingsStore::presetFromSettings()
{
    // Only the two other exact raw values select something else; anything else is the default.
    const auto stored = userDefaults.string(kSettingsKey);
    if (stored == "maximum")
        return TessellariumRedundancyPreset::maximum;
    if (stored == "balanced")
        return TessellariumRedundancyPreset::balanced;
    return TessellariumRedundancyPreset::saver;
}

void TessellariumRedundancySettingsStore::persistDefaultPresetIfMissing()
{
    if (userDefaults.object(kSettingsKey)) {
        hasDeferredDefaultPresetPersistence_ = false;
        return;
    }
    if (ownerFreezeIsActive_()) {
        hasDeferredDefaultPresetPersistence_ = true;
        return;
    }
    const std::string saver(rawValue(TessellariumRedundancyPreset::saver));
    userDefaults.setValue(plist::Value(saver), kSettingsKey);
    hasDeferredDefaultPresetPersistence_ = userDefaults.string(kSettingsKey) != saver;
}

QCoro::Task<void> TessellariumRedundancySettingsStore::selectPreset(TessellariumRedundancyPreset preset)
{
    if (ownerFreezeIsActive_())
        co_return;
    if (selectedPreset.get() == preset && !latestErrorDescription.get())
        co_return;
    selectedPreset.set(preset);
    latestErrorDescription.set(std::nullopt);
    userDefaults.setValue(plist::Value(std::string(rawValue(preset))), kSettingsKey);

    const std::string shape = redundancyPresetShape(preset);
    const auto gate = needs_.operationGateState();
    if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind) {
        needs_.appendActivity("Protection", "action",
                              "Saved future Backup and Zira data protection as " + shape +
                                  "). The active operation keeps its captured protection shape.");
        co_return;
    }
    isApplying.set(true);
    std::exception_ptr failure;
    try {
        auto applying = needs_.applyPreferredUploadPacking();
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    isApplying.set(false);
    if (!failure) {
        needs_.appendActivity("Protection", "action",
                              "Updated future Backup and Zira data protection to " + shape +
                                  "). The 30-contract target is unchanged; no new contract set was formed, "
                                  "and existing data was not rewritten or deleted.");
        co_return;
    }
    const std::string sentence =
        "Saved for the next upload. Ziz3 Oreve could not apply it now: " + localizedDescription(failure);
    latestErrorDescription.set(sentence);
    needs_.appendActivity("Protection", "error", sentence);
}

void TessellariumRedundancySettingsStore::reloadRedundancyPresetFromSettings()
{
    selectedPreset.set(presetFromSettings());
    latestErrorDescription.set(std::nullopt);
    isApplying.set(false);
    persistDefaultPresetIfMissing();
}

QCoro::Task<void> TessellariumRedundancySettingsStore::reapplySelectedPreset()
{
    isApplying.set(true);
    latestErrorDescription.set(std::nullopt);
    std::exception_ptr failure;
    try {
        auto applying = needs_.applyPreferredUploadPacking();
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    isApplying.set(false);
    if (failure)
        latestErrorDescription.set(
            "Protection is restored and will apply to the next upload. Ziz3 Oreve could not confirm it yet: " +
            localizedDescription(failure));
}

} // namespace tess
