#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"

#include <functional>

namespace tess {

struct TessellariumRecoveryLabLiveState {
    bool didFinishActiveSeedLookup = false;
    bool activeSeedExists = false;
    bool isRunning = false;
    bool operator==(const TessellariumRecoveryLabLiveState&) const = default;
};

// The Recovery Lab controller in its least form: it looks up whether an active wallet seed exists and
// publishes the answer; no Recovery Lab operation ever runs. Main thread only.
class TessellariumRecoveryLabController {
public:
    static TessellariumRecoveryLabController& shared();

    // seedExists: whether the keychain holds the active seed; read off the main thread.
    explicit TessellariumRecoveryLabController(std::function<bool()> seedExists);

    Published<TessellariumRecoveryLabLiveState> liveState;

    // Looks the active seed up again (for instance after guided setup made one).
    void refreshActiveSeedLookup();

private:
    std::function<bool()> seedExists_;
    TaskHandle<void> lookup_;
};

} // namespace tess
