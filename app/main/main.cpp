#include "app/TessellariumAppController.h"
#include "app/TessellariumApplication.h"
#include "app/TessellariumDBusInterface.h"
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

using namespace tess;

namespace {

// The desktop entry's file-manager actions run "tessellarium --service <name> <paths...>": the paths
// go to the running program over the session bus, exactly as the bus method takes them.
int forwardServiceRequest(int argc, char** argv)
{
    const QString method = QString::fromLocal8Bit(argv[2]);
    if (method != "warpToTessellarium" && method != "restoreFromTessellarium" &&
        method != "materializeFromTessellarium") {
        std::cerr << "Unknown service." << std::endl;
        return 2;
    }
    QStringList paths;
    for (int i = 3; i < argc; ++i)
        paths << QString::fromLocal8Bit(argv[i]);
    auto call = QDBusMessage::createMethodCall(TessellariumDBusInterface::kServiceName,
                                               TessellariumDBusInterface::kObjectPath,
                                               TessellariumDBusInterface::kServiceName, method);
    call << paths;
    const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        std::cerr << "Tessellarium is not running." << std::endl;
        return 1;
    }
    const auto error = reply.arguments().value(0).toString();
    if (!error.isEmpty()) {
        std::cerr << error.toStdString() << std::endl;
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
    // life (the kernel lets it go however the process ends). A second start asks the first to reopen,
    // where a session bus reaches it, and ends.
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
    if (!instanceLock) {
        if (bus.isConnected() && bus.interface()->isServiceRegistered(TessellariumDBusInterface::kServiceName)) {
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
