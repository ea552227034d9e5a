/*
 * Works out whether the machine is online, whether the link costs money and which kinds of
 * interface carry it. A reading first asks NetworkManager over the system bus and falls back to
 * the folders under /sys/class/net when that gives no state. Either source is turned into a
 * NetworkPathState by a function that depends only on its argument, so both conversions can be
 * tried with made-up reports or folders. The monitor at the end repeats the reading on a timer and
 * calls its handler only when the result differs from the last one delivered.
 */
#include "platform/network/NetworkPathMonitor.h"

#include "platform/EventLoop.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariant>

#include <fstream>
#include <set>

namespace tess {

namespace {

// NetworkManager's values (its D-Bus API's NMState, NMMetered and NMDeviceType).
constexpr std::uint32_t kStateConnectedSite = 60;
constexpr std::uint32_t kStateConnectedGlobal = 70;
constexpr std::uint32_t kMeteredYes = 1;
constexpr std::uint32_t kMeteredGuessYes = 3;
constexpr std::uint32_t kDeviceEthernet = 1;
constexpr std::uint32_t kDeviceWifi = 2;
constexpr std::uint32_t kDeviceModem = 8;
constexpr std::uint32_t kDeviceWwan = 30; // NetworkManager 1.42 and later report mobile broadband so too
constexpr std::uint32_t kDeviceLoopback = 32;

// Serves as the bus name and also as the interface name of the root object, since NetworkManager
// uses the same text for both.
const char* kService = "org.freedesktop.NetworkManager";
const char* kPath = "/org/freedesktop/NetworkManager";

// Walks a fixed list instead of the set, so the same kinds come out in the same order on each
// reading; the equality test in poll() depends on that. {"cellular", "wifi"} gives {"wifi",
// "cellular"}. A kind that is not in the list here is dropped, so a new one must be added to it.
std::vector<std::string> orderedInterfaceTypes(const std::set<std::string>& kinds)
{
    std::vector<std::string> ordered;
    for (const char* kind : {"wifi", "wiredEthernet", "cellular", "loopback", "other"})
        if (kinds.contains(kind))
            ordered.emplace_back(kind);
    return ordered;
}

// Gives an empty string when the file is missing or unreadable, which then matches none of the
// values the caller compares with.
std::string readFirstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// One property of a NetworkManager object, asked with a short time-out so that a stuck daemon never
// holds the main thread for long.
std::optional<QVariant> networkManagerProperty(QDBusConnection& bus, const QString& path, const char* interface,
                                               const char* name)
{
    auto message = QDBusMessage::createMethodCall(kService, path, "org.freedesktop.DBus.Properties", "Get");
    message << QString(interface) << QString(name);
    const auto reply = bus.call(message, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Properties.Get wraps its answer in a D-Bus variant, so the value has to be taken out of that
    // before it can be converted.
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// QtDBus hands over an array it has not yet unpacked as a QDBusArgument, which must be streamed
// out; a list already converted is taken as it is. An invalid QVariant, as callers pass for a
// property that could not be read, gives an empty list.
QList<QDBusObjectPath> objectPaths(const QVariant& value)
{
    QList<QDBusObjectPath> paths;
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> paths;
    else
        paths = value.value<QList<QDBusObjectPath>>();
    return paths;
}

// None means that NetworkManager gave no state, and makes the caller read the kernel's interfaces
// instead. A state that says "disconnected" is still a report and does not lead to that fallback.
std::optional<NetworkManagerReport> readNetworkManager(QDBusConnection bus)
{
    if (!bus.isConnected())
        return std::nullopt;
    const auto state = networkManagerProperty(bus, kPath, kService, "State");
    if (!state)
        return std::nullopt;
    NetworkManagerReport report;
    report.state = state->toUInt();
    // Only the state is required. A missing Metered value becomes 0, which counts as not metered,
    // and missing connections or devices just leave the list of types shorter.
    report.metered = networkManagerProperty(bus, kPath, kService, "Metered").value_or(QVariant()).toUInt();
    const auto active = networkManagerProperty(bus, kPath, kService, "ActiveConnections");
    for (const auto& connection : objectPaths(active.value_or(QVariant()))) {
        const auto devices = networkManagerProperty(bus, connection.path(),
                                                    "org.freedesktop.NetworkManager.Connection.Active", "Devices");
        for (const auto& device : objectPaths(devices.value_or(QVariant())))
            if (const auto type = networkManagerProperty(bus, device.path(), "org.freedesktop.NetworkManager.Device",
                                                         "DeviceType"))
                report.activeDeviceTypes.push_back(type->toUInt());
    }
    return report;
}

// Reads the path at once and then every few seconds, and reports it when it changed.
class SystemNetworkPathMonitor final : public NetworkPathMonitor {
public:
    SystemNetworkPathMonitor() : timer_([this] { poll(); }) {}

    void start(Handler handler) override
    {
        handler_ = std::move(handler);
        poll();
    }

private:
    static NetworkPathState current()
    {
        if (const auto report = readNetworkManager(QDBusConnection::systemBus()))
            return networkPathFromNetworkManager(*report);
        return networkPathFromKernelInterfaces("/sys/class/net");
    }

    void poll()
    {
        auto path = current();
        // The first reading finds last_ empty and is therefore always delivered, even when it
        // equals a default NetworkPathState.
        if (!last_ || *last_ != path) {
            last_ = path;
            handler_(path);
        }
        // Started again after each reading, so the five seconds count from the end of a reading,
        // however long the bus calls took.
        timer_.start(std::chrono::seconds(5));
    }

    Handler handler_;
    std::optional<NetworkPathState> last_;
    eventloop::MainThreadTimer timer_;
};

} // namespace

NetworkPathState networkPathFromNetworkManager(const NetworkManagerReport& report)
{
    NetworkPathState path;
    // A connection to the local site only still reaches a daemon's hosts through it.
    path.isSatisfied = report.state == kStateConnectedGlobal || report.state == kStateConnectedSite;
    path.isExpensive = report.metered == kMeteredYes || report.metered == kMeteredGuessYes;
    // A set, because two active connections or devices may be of the same kind. A report with
    // state 70, metered 3 and device types 2, 8 and 30 gives a satisfied, expensive path over
    // {"wifi", "cellular"}.
    std::set<std::string> kinds;
    for (const auto type : report.activeDeviceTypes) {
        switch (type) {
        case kDeviceWifi:
            kinds.insert("wifi");
            break;
        case kDeviceEthernet:
            kinds.insert("wiredEthernet");
            break;
        case kDeviceModem:
        case kDeviceWwan:
            kinds.insert("cellular");
            break;
        case kDeviceLoopback:
            kinds.insert("loopback");
            break;
        default:
            kinds.insert("other");
        }
    }
    path.interfaceTypes = orderedInterfaceTypes(kinds);
    return path;
}

NetworkPathState networkPathFromKernelInterfaces(const std::filesystem::path& classNet)
{
    NetworkPathState path;
    path.isSatisfied = false;
    std::set<std::string> kinds;
    std::error_code error;
    // A folder that cannot be opened sets error and ends the loop at once, so the path stays
    // unsatisfied with no interface types.
    for (std::filesystem::directory_iterator it(classNet, error), end; !error && it != end; it.increment(error)) {
        const auto& folder = it->path();
        const std::string operstate = readFirstLine(folder / "operstate");
        const std::string type = readFirstLine(folder / "type");
        // Handled before the operstate test: loopback is listed whatever its state, but never
        // makes the path satisfied.
        if (type == "772") { // ARPHRD_LOOPBACK
            kinds.insert("loopback");
            continue;
        }
        if (operstate != "up")
            continue;
        path.isSatisfied = true;
        // This test must precede the one for type 1, because wireless interfaces commonly report
        // the Ethernet type as well and would be listed as wired.
        if (std::filesystem::exists(folder / "wireless") || std::filesystem::exists(folder / "phy80211"))
            kinds.insert("wifi");
        else if (type == "1") // ARPHRD_ETHER
            kinds.insert("wiredEthernet");
        else
            kinds.insert("other");
    }
    path.interfaceTypes = orderedInterfaceTypes(kinds);
    return path;
}

std::unique_ptr<NetworkPathMonitor> NetworkPathMonitor::system()
{
    return std::make_unique<SystemNetworkPathMonitor>();
}

} // namespace tess
