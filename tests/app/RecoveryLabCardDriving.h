#pragma once

// The diagnostics window's Recovery Lab card driven as an engineer drives it: the window shown once the
// lab has looked up the active seed, and a button found by its accessible name, clicked, and the lab's
// run it starts waited for on the program's clock.

#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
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

} // namespace tess::test
