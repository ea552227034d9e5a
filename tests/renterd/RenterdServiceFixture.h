#pragma once

#include "core/TessellariumSettingsProviding.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "tests/support/MemorySettings.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tess::test {

// A valid recovery phrase, stored as the wallet's seed by the tests that need one.
inline const std::string kSeed =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

struct LogEntry {
    std::string source, kind, message;
    bool operator==(const LogEntry&) const = default;
};

// A service on a manual virtual clock (a test that installs its own clock on top drives the waits with
// it) whose neighbours are the test's own.
struct ServiceFixture : ::testing::Test {
    VirtualClock::Install timers{VirtualClock::Mode::manual};
    MemorySettings settings;
    TemporaryDirectory applicationSupport;
    ScriptedHttpServer server;
    bool freeze = false;
    std::vector<LogEntry> log;
    int durableRestarts = 0;
    int readRecoveries = 0;
    int publicationRecoveries = 0;
    // Whether the scripted daemon, a server in the test's own process, is taken for the daemon's
    // listener, and the process each check of it was for (none: a daemon of the data directory).
    bool listenerIsTheDaemon = true;
    std::vector<std::optional<std::int32_t>> listenerChecks;
    std::unique_ptr<RenterdService> service;

    const std::string password = "s3cret-password";

    RenterdService::Collaborators collaborators()
    {
        RenterdService::Collaborators c;
        c.ownerFreezeIsActive = [this] { return freeze; };
        c.applicationSupportDirectory = [this] { return makeRenterdSharedFolder(applicationSupport.path()); };
        c.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                          const std::string& message) {
            log.push_back({source, kind, message});
        };
        c.restartForDurableUploadRecovery = [this](std::stop_token) -> QCoro::Task<void> {
            ++durableRestarts;
            co_return;
        };
        c.recoverForBackupObjectRead = [this](std::stop_token) -> QCoro::Task<void> {
            ++readRecoveries;
            co_return;
        };
        // The scripted daemon here is no process the supervisor could restart; tests of the real
        // recovery clear this entry.
        c.recoverForDurableBackupPublication = [this](RenterdLaunchConfiguration, std::string,
                                                      RenterdServiceCollaborators::Deadline,
                                                      std::stop_token) -> QCoro::Task<void> {
            ++publicationRecoveries;
            co_return;
        };
        c.isDaemonListener = [this](RenterdLaunchConfiguration, std::optional<std::int32_t> process,
                                    std::stop_token) -> QCoro::Task<bool> {
            listenerChecks.push_back(process);
            co_return listenerIsTheDaemon;
        };
        return c;
    }

    RenterdService& makeService(std::optional<bool> hasDatabase = true)
    {
        service = std::make_unique<RenterdService>(settings, hasDatabase, collaborators());
        return *service;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

} // namespace tess::test
