// local-daemon: Tessellarium's stand-in for the storage daemon. It accepts the daemon's command line and
// environment and serves its HTTP API from local disk (see DaemonServer and DaemonCore).
#include "local-daemon/DaemonCore.h"
#include "local-daemon/DaemonLog.h"
#include "local-daemon/DaemonOptions.h"
#include "local-daemon/DaemonServer.h"
#include "local-daemon/WalletSeed.h"
#include "platform/base/Bip39.h"
#include "platform/base/DaemonBuildIdentity.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <thread>

using namespace tess::localdaemon;

namespace {

constexpr std::chrono::milliseconds kRunningRequestGrace{3000};

int runSeedCommand()
{
    const WalletSeed seed = generateWalletSeed();
    std::cout << "Recovery Phrase: " << seed.recoveryPhrase << "\n";
    std::cout << "Address " << seed.address << "\n";
    return 0;
}

int runVersionCommand()
{
    std::cout << "renterd " << tess::daemonbuild::kVersion << "\n";
    std::cout << "Network mainnet\n";
    std::cout << "Commit: " << tess::daemonbuild::kBuildIdentifier << "\n";
    std::cout << "OS/Arch: linux\n";
    return 0;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const ParsedCommandLine parsed = parseCommandLine(arguments);
    if (!parsed.options) {
        std::fputs(parsed.errorText.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
        return parsed.exitStatus;
    }
    const DaemonOptions& options = *parsed.options;
    if (options.command == "seed")
        return runSeedCommand();
    if (options.command == "version")
        return runVersionCommand();

    if (!DaemonLog::isValidLevel(options.logLevel)) {
        std::fprintf(stderr, "invalid log level \"%s\"\n", options.logLevel.c_str());
        return 1;
    }
    if (std::getenv("RENTERD_API_PASSWORD") == nullptr) {
        std::fputs("failed to read API password: RENTERD_API_PASSWORD is not set\n", stderr);
        return 1;
    }
    // An empty password would let in every client that sends an empty one; the program always sets one.
    if (environment("RENTERD_API_PASSWORD").empty()) {
        std::fputs("failed to read API password: RENTERD_API_PASSWORD is empty\n", stderr);
        return 1;
    }
    WalletSeed wallet;
    try {
        wallet = walletSeedFromPhrase(environment("RENTERD_SEED"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to load wallet seed: %s\n", e.what());
        return 1;
    }

    // SIGTERM and SIGINT are taken by one thread with sigwait, so that shutdown runs as ordinary code.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path dataDirectory =
        std::filesystem::absolute(options.dataDirectory).lexically_normal();
    std::filesystem::path logFile;
    if (options.logFileEnabled)
        logFile = options.logFilePath.empty() ? dataDirectory / "renterd.log" : options.logFilePath;
    std::unique_ptr<DaemonLog> log;
    try {
        if (!std::filesystem::exists(dataDirectory)) {
            std::filesystem::create_directories(dataDirectory);
            std::filesystem::permissions(dataDirectory, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
        }
        log = std::make_unique<DaemonLog>(options.logLevel, options.logStdoutEnabled, logFile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to prepare the data directory: %s\n", e.what());
        return 1;
    }
    log->plain("renterd " + std::string(tess::daemonbuild::kVersion));
    log->plain("Network mainnet");
    if (options.instantSync && std::filesystem::exists(dataDirectory / "consensus.db"))
        log->always("node", "skipping instant sync: consensus database already exists");

    std::unique_ptr<DaemonCore> core;
    std::unique_ptr<DaemonServer> server;
    std::string address;
    try {
        core = std::make_unique<DaemonCore>(options, wallet, *log);
        server = std::make_unique<DaemonServer>(*core, environment("RENTERD_API_PASSWORD"));
        address = server->bind(options.httpAddress);
    } catch (const ChainSyncFailure& e) {
        // The storage daemon panics here; the program recognises the message in its output.
        log->error("bus", e.what());
        std::fprintf(stderr, "panic: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        log->error("node", std::string("failed to start the daemon: ") + e.what());
        std::fprintf(stderr, "failed to start the daemon: %s\n", e.what());
        return 1;
    }
    log->plain("api: Listening on " + address);
    if (options.autopilotEnabled)
        log->info("autopilot", "autopilot is waiting on the bus to connect to peers...");
    core->startBackgroundWork();

    std::atomic<bool> serverStopped{false};
    const bool ignoresSigterm = options.testHooks && options.testIgnoreSigterm;
    std::thread signalThread([&] {
        int received = 0;
        sigwait(&signals, &received);
        while (ignoresSigterm && received == SIGTERM && !serverStopped) {
            log->always("node", "ignoring SIGTERM (test hook)");
            sigwait(&signals, &received);
        }
        // Let go of calls that wait on a test hook or a paused bandwidth, then stop accepting. Running
        // requests get a short grace: a supervisor escalates to SIGKILL after ten seconds, and a
        // killed daemon never records its accounts' clean shutdown.
        core->beginStopping();
        server->stop(kRunningRequestGrace);
    });
    server->serve();
    // serve() also returns when the listener fails; make sure the signal thread can end.
    serverStopped = true;
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    core->shutdown();
    server.reset();
    core.reset();
    log->always("node", "http server shut down successfully");
    return 0;
}
