/*
 * Ends the program along one path: requestTermination asks the controller first and leaves the
 * event loop only when the reply is now. SIGTERM and SIGINT join that path as a byte sent through
 * a socket pair, which a notifier in the event loop turns into the same call.
 */
#include "app/TessellariumApplication.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tess {

void TessellariumApplication::requestTermination()
{
    if (terminated_)
        return;
    if (controller_.shouldTerminate(shared_from_this()) != TessellariumTerminateReply::now)
        return;
    // Set only after a now, so any other reply lets a later call ask again; set before
    // willTerminate, so a nested call returns at once.
    terminated_ = true;
    controller_.willTerminate();
    QCoreApplication::exit(0);
}

namespace {
int signalPipe[2] = {-1, -1};

void forwardSignal(int)
{
    const char byte = 1;
    // Only an async-signal-safe write here; the main thread reads it.
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}
} // namespace

void TessellariumApplication::installSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    // The notifier needs an existing QCoreApplication, which owns it, and is in place before the
    // handlers are installed below.
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [weak = weak_from_this()] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[1], &byte, 1);
        if (auto application = weak.lock())
            application->requestTermination();
    });
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The detached shell outlives this process, which has the three seconds to end before exec
// replaces the shell.
void relaunchExecutableAfterDelay(const std::filesystem::path& executable)
{
    // The path goes in as the shell's $0, never into the command text.
    if (!QProcess::startDetached("/bin/sh",
                                 {"-c", "sleep 3; exec \"$0\"", QString::fromStdString(executable.string())}))
        throw std::runtime_error("The new instance could not be started.");
}

} // namespace tess
