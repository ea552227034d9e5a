#pragma once

// The diagnostics window's Recovery Lab card driven as an engineer drives it: the window shown once the
// lab has looked up the active seed, and a button found by its accessible name, clicked, and the lab's
// run it starts waited for on the program's clock.

#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"

#include <QPushButton>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace tess::test {

// The diagnostics window, shown, into `window`.
inline void openRecoveryLabCard(TessellariumAppController& controller, TessellariumRecoveryLabController& lab,
                                QWidget*& window)
{
    controller.showDiagnosticsWindow();
    drainEventLoop();
    window = controller.diagnosticsWindow();
    ASSERT_TRUE(window && window->isVisible());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return lab.liveState.get().didFinishActiveSeedLookup; },
                                          std::chrono::seconds(30)));
    drainEventLoop();
}

// `button` pressed and the run waited for; `context` adds what a run that never ends should show.
inline void pressRecoveryLabButton(QWidget* window, TessellariumRecoveryLabController& lab,
                                   const char* button, const std::function<std::string()>& context = {})
{
    auto* control = named<QPushButton>(window, button);
    ASSERT_TRUE(control) << button;
    ASSERT_TRUE(control->isEnabled()) << button;
    click(window, button);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !lab.liveState.get().isRunning && control->isEnabled(); }, std::chrono::seconds(600)))
        << button << (context ? ": " + context() : std::string());
    drainEventLoop();
}

// The settings a saved setup takes along, as `settings` holds them now.
inline std::map<std::string, plist::Value> restorableSettingsIn(TessellariumSettingsProviding& settings)
{
    std::map<std::string, plist::Value> values;
    for (const auto& key : restorableSettingsKeys())
        if (auto value = settings.object(key))
            values.emplace(key, std::move(*value));
    return values;
}

// After a reset: the only restorable settings are the empty configuration the engine saved for the new
// setup and its compatibility list of source folders; none of the archived setup's is left.
inline void expectOnlyAnEmptyEngineConfigurationIn(TessellariumSettingsProviding& settings)
{
    auto values = restorableSettingsIn(settings);
    const auto saved = values.find("SavedBackupConfigurationData");
    ASSERT_NE(saved, values.end());
    ASSERT_TRUE(saved->second.asData());
    EXPECT_EQ(decodeBackupEngineConfiguration(*saved->second.asData()),
              BackupEngineConfiguration{}.normalized());
    values.erase("SavedBackupConfigurationData");
    values.erase("SavedSourceDirectoryPaths");
    for (const auto& [key, value] : values)
        ADD_FAILURE() << key << " was left by the archived setup";
}

} // namespace tess::test
