#include "app/setup/TessellariumGuidedSetupStore.h"

#include "core/TessellariumSettingsStore.h"
#include "platform/Plist.h"

#include <algorithm>

namespace tess {

std::string_view rawValue(TessellariumGuidedSetupStore::StartChoice choice)
{
    switch (choice) {
    case TessellariumGuidedSetupStore::StartChoice::newTessellarium:
        return "newTessellarium";
    case TessellariumGuidedSetupStore::StartChoice::recoverExisting:
        return "recoverExisting";
    case TessellariumGuidedSetupStore::StartChoice::reuseCurrent:
        return "reuseCurrent";
    }
    return "newTessellarium";
}

std::optional<TessellariumGuidedSetupStore::StartChoice>
guidedSetupStartChoiceFromRawValue(std::string_view text)
{
    using Choice = TessellariumGuidedSetupStore::StartChoice;
    for (auto choice : {Choice::newTessellarium, Choice::recoverExisting, Choice::reuseCurrent})
        if (rawValue(choice) == text)
            return choice;
    return std::nullopt;
}

TessellariumGuidedSetupStore& TessellariumGuidedSetupStore::shared()
{
    static TessellariumGuidedSetupStore store(TessellariumSettingsStore::shared());
    return store;
}

TessellariumGuidedSetupStore::TessellariumGuidedSetupStore(TessellariumSettingsProviding& settings)
    : settings_(settings)
{
    reload();
}

void TessellariumGuidedSetupStore::reload()
{
    isComplete.set(settings_.boolean(kCompletedKey));
    isSeedRecoverySubmitted.set(settings_.boolean(kSeedRecoverySubmittedKey));
    const auto choice = settings_.string(kStartChoiceKey);
    startChoice.set(choice ? guidedSetupStartChoiceFromRawValue(*choice) : std::nullopt);
    const auto step = std::clamp<std::int64_t>(settings_.integer(kCurrentStepKey), 0, 5);
    currentStep.set(static_cast<Step>(step));
}

void TessellariumGuidedSetupStore::chooseStart(StartChoice choice)
{
    // A seed recovery already handed off keeps its choice.
    if (isSeedRecoverySubmitted.get())
        return;
    settings_.setValue(plist::Value(std::string(rawValue(choice))), kStartChoiceKey);
    settings_.setValue(plist::Value(static_cast<std::int64_t>(Step::macAccess)), kCurrentStepKey);
    startChoice.set(choice);
    // Whose account it is has been decided: setup goes on by preparing this computer.
    currentStep.set(Step::macAccess);
}

void TessellariumGuidedSetupStore::startNewSetup()
{
    if (isSeedRecoverySubmitted.get())
        return;
    settings_.setValue(plist::Value(false), kCompletedKey);
    settings_.removeValue(kSeedRecoverySubmittedKey);
    settings_.setValue(plist::Value(std::string(rawValue(StartChoice::newTessellarium))), kStartChoiceKey);
    settings_.setValue(plist::Value(static_cast<std::int64_t>(Step::macAccess)), kCurrentStepKey);
    isComplete.set(false);
    startChoice.set(StartChoice::newTessellarium);
    currentStep.set(Step::macAccess);
}

} // namespace tess
