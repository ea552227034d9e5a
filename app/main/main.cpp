#include "app/TessellariumAppController.h"
#include "app/TessellariumApplication.h"
#include "app/TessellariumDBusInterface.h"
#include "app/TessellariumFinderServiceProvider.h"
#include "app/TessellariumInstanceChannel.h"
#include "app/TessellariumSystemWakeWatcher.h"
#include "platform/base/ExclusiveFileLock.h"
#include "platform/base/Paths.h"
#include "platform/base/ProcessMemory.h"
#include "platform/notifications/DistributedNotificationCenter.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>

#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;

namespace {

bool isFinderService(const std::string& method)
{
    return method == "warpToTessellarium" || method == "restoreFromTessellarium" ||
           method == "materializeFromTessellarium";
}

// The desktop entry's file-manager actions run "tessellarium --service <name> <paths...>": the paths
// go to the running program through its own socket, else over the session bus, exactly as the bus
// method takes them. The socket first: it reaches the program over this data folder whatever bus each
// of the two was started on.
int forwardServiceRequest(int argc, char** argv)
{
    const std::string method = argv[2];
    if (!isFinderService(method)) {
        std::cerr << "Unknown service." << std::endl;
        return 2;
    }
    std::vector<std::string> paths;
    for (int i = 3; i < argc; ++i)
        paths.emplace_back(argv[i]);
    std::optional<std::string> error;
    const auto direct = TessellariumInstanceChannel::service(
        TessellariumInstanceChannel::socketPath(paths::applicationSupport()), method, paths,
        std::chrono::milliseconds(10000));
    if (direct.reached) {
        error = direct.error;
    } else {
        QStringList list;
        for (const auto& path : paths)
            list << QString::fromStdString(path);
        auto call = QDBusMessage::createMethodCall(
            TessellariumDBusInterface::kServiceName, TessellariumDBusInterface::kObjectPath,
            TessellariumDBusInterface::kServiceName, QString::fromStdString(method));
        call << list;
        const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            error = reply.arguments().value(0).toString().toStdString();
    }
    if (!error) {
        std::cerr << "Tessellarium is not running." << std::endl;
        return 1;
    }
    if (!error->empty()) {
        std::cerr << *error << std::endl;
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    configureProcessAllocator(argv);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Tessellarium");
    QApplication::setApplicationVersion(TESS_APPLICATION_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc >= 3 && std::string(argv[1]) == "--service")
        return forwardServiceRequest(argc, argv);

    // One program over the same data: the lock on a file in its data folder is held for the process's
    // life (the kernel lets it go however the process ends). A second start asks the first to reopen
    // (through the first's socket, else the session bus) and ends.
    auto bus = QDBusConnection::sessionBus();
    std::optional<ExclusiveFileLock> instanceLock;
    try {
        const auto folder = paths::applicationSupport();
        std::filesystem::create_directories(folder.parent_path());
        ::mkdir(folder.c_str(), 0700);
        instanceLock = ExclusiveFileLock::tryAcquire(folder / ".tessellarium-instance.lock");
    } catch (const std::exception& error) {
        std::cerr << "Tessellarium could not lock its data folder: " << error.what() << std::endl;
        return 1;
    }
    const auto channelSocket = TessellariumInstanceChannel::socketPath(paths::applicationSupport());
    if (!instanceLock) {
        // The running program's own socket reaches it with or without a session bus; the bus is the
        // way to one that started before it had a socket.
        if (!TessellariumInstanceChannel::reopen(channelSocket, std::chrono::milliseconds(5000)).reached &&
            bus.isConnected() &&
            bus.interface()->isServiceRegistered(TessellariumDBusInterface::kServiceName)) {
            auto call = QDBusMessage::createMethodCall(TessellariumDBusInterface::kServiceName,
                                                       TessellariumDBusInterface::kObjectPath,
                                                       TessellariumDBusInterface::kServiceName, "reopen");
            bus.call(call, QDBus::Block, 5000);
        }
        std::cout << "Tessellarium is already running." << std::endl;
        return 0;
    }

    auto services = TessellariumAppServices::shared();
    services.relaunchAfterDelay = [](const std::filesystem::path& program) {
        relaunchExecutableAfterDelay(program);
    };
    TessellariumAppController controller(std::move(services));
    auto app = std::make_shared<TessellariumApplication>(controller);
    controller.setTerminationRequester(app);
    app->installSignalHandlers();

    TessellariumDBusInterface interface(controller.finderServiceProvider(),
                                        [&controller] { controller.handleReopen(); });
    if (bus.isConnected() &&
        (!bus.registerObject(TessellariumDBusInterface::kObjectPath, &interface, QDBusConnection::ExportAllSlots) ||
         !bus.registerService(TessellariumDBusInterface::kServiceName)))
        std::cerr << "The file-manager services are not available: the session bus refused their name."
                  << std::endl;

    TessellariumInstanceChannel channel(channelSocket, controller.instanceChannelHandlers(), ::geteuid());
    if (const auto failure = channel.listen())
        std::cerr << "A second start cannot reach this program without a session bus: " << *failure
                  << std::endl;

    // Becoming the active application refreshes the runtime services, as activation does elsewhere.
    QObject::connect(&application, &QGuiApplication::applicationStateChanged,
                     [&controller](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive)
                             controller.refreshAfterActivation(false);
                     });
    // The resume from sleep reaches the controller as the wake notification it observes.
    TessellariumSystemWakeWatcher wakeWatcher(
        [] { DistributedNotificationCenter::shared().post("io.quorvatel.Tessellarium.systemDidWake"); });
    controller.prepareLaunchEnvironment();
    QTimer::singleShot(0, [&controller] { controller.didFinishLaunching(); });
    const int status = QApplication::exec();
    if (bus.isConnected()) {
        bus.unregisterService(TessellariumDBusInterface::kServiceName);
        bus.unregisterObject(TessellariumDBusInterface::kObjectPath);
    }
    return status;
}
