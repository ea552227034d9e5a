#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The network path as the internet usage policy sees it.
struct NetworkPathState {
    bool isSatisfied = true;
    // A metered link (mobile data, a connection the desktop marks as metered).
    bool isExpensive = false;
    // A link in a data-saving mode; the Linux desktop reports none, so it stays false.
    bool isConstrained = false;
    // The kinds of link the path uses, from "wifi", "wiredEthernet", "cellular", "loopback", "other",
    // in that order.
    std::vector<std::string> interfaceTypes;
    bool operator==(const NetworkPathState&) const = default;
};

// Watches the network path. On Linux the system monitor reads NetworkManager over the system bus where
// it runs (its connectivity, its Metered property and the kinds of its active devices) and otherwise
// the kernel's view of the interfaces under /sys/class/net.
class NetworkPathMonitor {
public:
    using Handler = std::function<void(const NetworkPathState&)>;
    virtual ~NetworkPathMonitor() = default;
    // Delivers the current path at once and then every change, on the main thread.
    virtual void start(Handler handler) = 0;

    static std::unique_ptr<NetworkPathMonitor> system();
};

// What NetworkManager reports: its overall state (NM_STATE_*), its Metered value (NM_METERED_*) and the
// DeviceType of each device of the active connections.
struct NetworkManagerReport {
    std::uint32_t state = 0;
    std::uint32_t metered = 0;
    std::vector<std::uint32_t> activeDeviceTypes;
};
NetworkPathState networkPathFromNetworkManager(const NetworkManagerReport& report);

// The path the kernel's interfaces give, read from a folder laid out as /sys/class/net: satisfied when an
// interface other than loopback is up; never metered, since the kernel does not know.
NetworkPathState networkPathFromKernelInterfaces(const std::filesystem::path& classNet);

} // namespace tess
