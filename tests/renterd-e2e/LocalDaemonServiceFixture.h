#pragma once

#include "platform/TimeSource.h"
#include "tests/support/TestDaemonListener.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdRoutes.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tess::test {

// A manual clock that moves 50 ms each time it is read. The sessions' time-outs never fire on it
// (nothing advances it), and the transfer delegate's progress throttle sees time pass at a known pace
// whatever the machine's speed.
class SteppingClock : public VirtualClock {
public:
    SteppingClock() : VirtualClock(VirtualClock::defaultStart(), VirtualClock::Mode::manual) {}
    TimePoint now() const override
    {
        ++reads;
        return VirtualClock::now() + std::chrono::milliseconds(50) * reads;
    }
    mutable std::int64_t reads = 0;
};

// A local daemon of its own for each test, and a service that talks to it.
struct LocalDaemonServiceFixture : ::testing::Test {
    TemporaryDirectory root;
    std::unique_ptr<LocalDaemonProcess> daemon;
    std::shared_ptr<SteppingClock> timers = std::make_shared<SteppingClock>();
    ScopedTimeSource installedClock{timers};
    MemorySettings settings;
    int readRecoveries = 0;
    int durableRestarts = 0;
    std::unique_ptr<RenterdService> service;

    void SetUp() override
    {
        auto daemonSettings = LocalDaemonProcess::Settings::in(root.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemon = std::make_unique<LocalDaemonProcess>(daemonSettings);

        RenterdService::Collaborators c;
        // The test's own daemon listens on the configured address.
        c.isDaemonListener = tess::test::listenerIsATestDaemon;
        c.ownerFreezeIsActive = [] { return false; };
        const auto support = root.path() / "Application Support";
        std::filesystem::create_directories(support);
        c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(support)] { return folder; };
        c.restartForDurableUploadRecovery = [this](std::stop_token) -> QCoro::Task<void> {
            ++durableRestarts;
            co_return;
        };
        c.recoverForBackupObjectRead = [this](std::stop_token) -> QCoro::Task<void> {
            ++readRecoveries;
            co_return;
        };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
    }

    void TearDown() override
    {
        service.reset();
        // Work the service started may still wait on a cancelled request; it ends once the loop has
        // turned.
        drainEventLoop();
        daemon.reset();
    }

    std::string address() const { return daemon->address(); }
    const std::string& password() const { return daemon->settings().password; }

    // The worker's route for an object of the bucket "tessellarium".
    static std::string objectRoute(const std::string& key)
    {
        return "/api/worker/object" + renterdObjectKeyPath(key) +
               "?bucket=" + renterdQueryValue("tessellarium");
    }

    // A request for that route as object transfer prepares it (no time-out of its own: the transfer
    // session's applies).
    http::Request objectRequest(const std::string& key, const std::string& method,
                                std::optional<std::string> apiPassword = std::nullopt) const
    {
        auto request = RenterdDaemonClient::makeAuthorizedDaemonRequest(objectRoute(key), method, address(),
                                                                        apiPassword.value_or(password()));
        request.timeoutInterval.reset();
        return request;
    }
};

} // namespace tess::test
