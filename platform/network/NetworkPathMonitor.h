#pragma once

#include <functional>
#include <memory>

namespace tess {

// The network path as the internet usage policy sees it.
struct NetworkPathState {
    bool isSatisfied = true;
    // A metered link (mobile data, a metered connection the desktop marks as such).
    bool isExpensive = false;
    // A link in a data-saving mode; the desktop reports none on Linux, so it stays false.
    bool isConstrained = false;
    bool operator==(const NetworkPathState&) const = default;
};

// Watches the network path. The system monitor reads Qt's network information where a backend is
// available; without one the path counts as usable and unmetered.
class NetworkPathMonitor {
public:
    using Handler = std::function<void(const NetworkPathState&)>;
    virtual ~NetworkPathMonitor() = default;
    // Delivers the current path at once and then every change, on the main thread.
    virtual void start(Handler handler) = 0;

    static std::unique_ptr<NetworkPathMonitor> system();
};

} // namespace tess
