#pragma once

#include "core/TessellariumLanguage.h"
#include "core/runtime/TaskHandle.h"

#include <QString>

#include <string>

namespace tess {

// What a diagnostics card that starts work of its own needs of the window it sits in: the window's
// texts in the chosen language, its activity log, and a place for tasks that outlive the click that
// starts them. Kept apart from the window so that such a card never reaches back into it.
class TessellariumDiagnosticsCardWindow {
public:
    virtual QString text(const char* english) const = 0;
    // The language the window's texts are shown in (the dials' words are looked up in it too).
    virtual TessellariumLanguage language() const = 0;
    // Starts a task that lives as long as the window (which lives as long as the program).
    virtual void keepTask(TaskHandle<void> task) = 0;
    virtual void log(const std::string& source, const std::string& kind,
                     const std::string& message) const = 0;

protected:
    ~TessellariumDiagnosticsCardWindow() = default;
};

} // namespace tess
