#pragma once

// The two computers of a recovery from the words alone, as the program composes them: the first
// installation (the seed-recovery fixture) backs up a changing folder, each recovery anchor mined and
// confirmed; the second has its own home, keyring, settings and daemon, only the simulated network
// shared, an account of its own from before its owner typed the words, its internet policy watching a
// wired connection, and the program's Recovery Lab with the program's archive and seed recovery
// services over it.

#include "tests/engine-e2e/SeedRecoveryFixtures.h"
#include "tests/engine-e2e/TreePrints.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppComposition.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/account/TessellariumAccountUsageSnapshot.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tess::test {

// What the first computer backed up: its snapshots, oldest first, and the folder as the newest holds it.
struct FirstComputerHistory {
    std::vector<std::string> keys;
    TreePrint newestTree;
};

// A document and a large file, then a second version of the document: `backups` backups, each one's
// recovery anchor mined and confirmed; the newest one's only when `confirmsNewest` (otherwise it waits
// in the network's pool for the next block).
inline FirstComputerHistory backUpOnTheFirstComputer(SeedRecoveryFixture& first, PacedVirtualTime& paced,
                                                     int backups = 2, bool confirmsNewest = true)
{
    FirstComputerHistory history;
    std::filesystem::create_directories(first.source / "docs");
    writeFileBytes(first.source / "docs" / "letter.txt", noise(150'000, 3));
    writeFileBytes(first.source / "large.bin", noise(2 << 20, 4));
    for (int n = 0; n < backups; ++n) {
        if (n > 0)
            writeFileBytes(first.source / "docs" / "letter.txt", "the second version");
        const auto published = backUpChanges(*first.engine, paced);
        EXPECT_EQ(published.resultType, BackupEngineScanPassResultType::published) << n;
        if (!published.publishedSnapshotSummary)
            return history;
        history.keys.push_back(published.publishedSnapshotSummary->manifestKey);
        if (n + 1 == backups && !confirmsNewest)
            continue;
        first.mineBlocks(1);
        EXPECT_EQ(runSync(first.checkpoints->refreshRecoveryAnchorStatus({})), "confirmed") << n;
    }
    history.newestTree = printOf(first.source);
    return history;
}

// The second computer, set up with an account of its own (`ownWords`) before its owner typed the
// first one's words. Its daemon answers once made (a failure to start is the test's failure).
struct SecondComputer {
    using LogSink =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;

    SecondInstallation second;
    // A setup change of the Recovery Lab (the archive before a recovery, a clean start, a saved setup put
    // back) takes the daemon's launch settings along with its folder, so the next setup's daemon would
    // listen on the default address, which another test or a daemon it left may hold: the address is
    // the one the program takes from its environment, the second installation's own free port. (Only
    // while the second computer lives: the first one's daemon service reads the same environment.)
    ScopedEnvironmentVariable daemonAddress;
    // The computer's network path, which a test moves (a metered link, no link) as the platform would.
    ScriptedPathMonitor* path = nullptr;
    TessellariumInternetUsageService internet;
    // The internet policy stops before the installation it watches goes.
    struct StopInternet {
        TessellariumInternetUsageService& service;
        ~StopInternet()
        {
            service.stop();
            drainEventLoop();
        }
    } stopInternet{internet};
    TessellariumRecoveryLabController lab;

    SecondComputer(const std::filesystem::path& secondHome, const std::filesystem::path& network,
                   const std::string& ownWords, LogSink log, SecondInstallationOptions options = {})
        : second(secondHome, network, ownWords, withProgramEngineEntries(std::move(options))),
          daemonAddress("TESS_DAEMON_HTTP", second.configuration.httpAddress.c_str()),
          internet(second.engineSettings,
                   kept(path, std::make_unique<ScriptedPathMonitor>(
                                  NetworkPathState{true, false, false, {"wiredEthernet"}})),
                   withInternetUsageDefaults({}, [this]() -> RenterdService& { return *second.service; })),
          lab(second.engineSettings, labEnvironment(secondHome, std::move(log)))
    {
        second.start();
        if (::testing::Test::HasFatalFailure())
            return;
        installPostRecoveryResourceRestart(*second.service, *second.gate);
        internet.startMonitoring();
        // The backups read the internet policy the window shows, as in the program.
        second.runs->internet = &internet;
        lab.installArchiveServices(makeProgramRecoveryLabArchiveServices(
            *second.service, *second.engine, *second.gate, *second.freeze, second.engineSettings,
            *second.redundancy, internet));
        lab.installSeedRecoveryServices(
            makeProgramSeedRecoveryServices(*second.service, *second.engine, *second.gate, *second.freeze,
                                            internet, *second.redundancy, *second.retention, lab));
    }

    // The backups' runs outlive the policy they read (the installation goes last): they read the
    // process-wide one again.
    ~SecondComputer()
    {
        if (second.runs)
            second.runs->internet = nullptr;
    }

    static std::unique_ptr<ScriptedPathMonitor> kept(ScriptedPathMonitor*& seen,
                                                     std::unique_ptr<ScriptedPathMonitor> monitor)
    {
        seen = monitor.get();
        return monitor;
    }

    // The words of a new account of the bundled daemon's, as a second computer's first start made them.
    static std::string newAccountWords(const RenterdService& service)
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        return runDaemonSeedCommand(service.supervisor().bundledDaemonExecutableURL()).recoveryPhrase;
    }

private:
    // The account's usage record counts this computer's engine, as the program's composition makes it
    // count it (the composition's other engine entries stay out: these engines hold their scheduled runs
    // for the walks' own scans, a hold the program's never have).
    static SecondInstallationOptions withProgramEngineEntries(SecondInstallationOptions options)
    {
        if (!options.engineEntries)
            options.engineEntries = [](RenterdService::Collaborators& collaborators,
                                       std::function<BackupEngineController*()> engine) {
                collaborators.accountUsageEngineFigures = [engine] {
                    auto* current = engine();
                    return current ? accountUsageEngineFigures(*current)
                                   : TessellariumAccountUsageEngineFigures{};
                };
            };
        return options;
    }

    static TessellariumRecoveryLabEnvironment labEnvironment(const std::filesystem::path& secondHome,
                                                             LogSink log)
    {
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [secondHome] { return std::optional(secondHome / "Tessellarium"); };
        environment.readActiveWalletSeedPhrase = [] { return readCachedActiveWalletSeed(); };
        environment.appendActivityLogEntry = std::move(log);
        return environment;
    }
};

// A sink for the Recovery Lab's log that keeps each line as "source/kind: message".
inline SecondComputer::LogSink keepingLabLines(std::vector<std::string>& lines)
{
    return [&lines](const std::string& source, const std::string& kind, const std::string& message) {
        lines.push_back(source + "/" + kind + ": " + message);
    };
}

} // namespace tess::test
