#pragma once

#include "app/TessellariumAppController.h"

#include <filesystem>
#include <memory>

namespace tess {

// The application object: it asks the controller before the process ends, so that quitting (the
// tray's Quit, SIGTERM, SIGINT) always runs the termination handshake and stops the daemon first.
class TessellariumApplication : public TessellariumTerminationRequester,
                                public std::enable_shared_from_this<TessellariumApplication> {
public:
    explicit TessellariumApplication(TessellariumAppController& controller) : controller_(controller) {}
    void requestTermination() override;

    // Routes SIGTERM and SIGINT to requestTermination on the main thread.
    void installSignalHandlers();

private:
    TessellariumAppController& controller_;
    bool terminated_ = false;
};

// Starts this executable again after 3 s, as a new instance; throws when the shell cannot start.
void relaunchExecutableAfterDelay(const std::filesystem::path& executable);

} // namespace tess
