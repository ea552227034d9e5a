#include "extensions/file-provider/TessellariumFileProviderContentFetch.h"

#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace tess;
using namespace tess::fileprovider;
using namespace tess::test;

namespace {

using Kind = CustomerErrorCondition::Kind;
using Phase = TessellariumWarpSharedMaterializationPhase;
using Connection = ScriptedHttpServer::Connection;

// A file of a warped folder whose contents sit with a daemon the test scripts. The fetch runs on a
// thread of its own, as the file system's requests do, while the main thread serves the daemon's
// answers; its pauses move a virtual clock instead of waiting.
class TessellariumFileProviderContentFetchTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::pipe2(silence_, O_CLOEXEC), 0);
        TessellariumWarpRenterdConnectionSnapshot snapshot;
        snapshot.httpAddress = "127.0.0.1:" + std::to_string(daemon_.port());
        snapshot.apiPassword = "secret";
        snapshot.updatedAt = std::chrono::system_clock::now();
        writeFileBytes(sharedWarpItemURL(sharedWarpNames::renterdConnection, warpRoot()),
                       encodeWarpConnectionSnapshot(snapshot));
    }

    std::filesystem::path warpRoot() const { return root_.path() / "Zira"; }

    Item item() const
    {
        TessellariumWarpSharedEntry entry;
        entry.relativePath = (root_.path() / "home" / "Plans" / "notes.txt").string();
        entry.displayName = "notes.txt";
        entry.size = 6;
        entry.storedSize = 6;
        entry.payloadKey = "warp/w1/notes";
        Item made;
        made.itemIdentifier = "entry:w1:notes";
        made.contentType = ItemContentType::data;
        made.warpID = "w1";
        made.entry = entry;
        return made;
    }

    // Fetches the item and returns the condition it failed with and how long it took on the virtual
    // clock.
    std::pair<std::optional<CustomerErrorCondition>, std::chrono::nanoseconds> fetchFailure()
    {
        auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);
        ContentFetch fetch(ContentFetchEnvironment{
            warpRoot(), root_.path() / "work",
            [elapsed](std::chrono::nanoseconds pause) { *elapsed += pause.count(); },
            [elapsed] {
                return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed->load()));
            },
            [this, elapsed](int socket, std::chrono::nanoseconds within) {
                // The request waits for its daemon's bytes, or for the test to find the daemon silent:
                // its limit then passes on the virtual clock.
                pollfd waits[2] = {{socket, POLLIN, 0}, {silence_[0], POLLIN, 0}};
                while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
                }
                if (waits[0].revents != 0) {
                    *elapsed += std::chrono::nanoseconds(arrival_).count();
                    return true;
                }
                char taken = 0;
                EXPECT_EQ(::read(silence_[0], &taken, 1), 1);
                expiredLimits_.push_back(within);
                *elapsed += within.count();
                return false;
            }});
        std::optional<CustomerErrorCondition> failure;
        std::atomic<bool> done = false;
        std::thread worker([&] {
            try {
                fetch.fetch(item(), root_.path() / "copy");
            } catch (const CustomerErrorCondition& condition) {
                failure = condition;
            }
            done = true;
        });
        const bool ended = runEventsUntil([&] { return done.load(); });
        // A request nothing ended would keep the worker: the daemon lets go of it.
        for (const auto& connection : held_)
            connection->close();
        held_.clear();
        worker.join();
        EXPECT_TRUE(ended);
        return {failure, std::chrono::nanoseconds(elapsed->load())};
    }

    // The daemon keeps the request unanswered, and the request finds it silent for as long as its limit.
    // A request that went out without a limit is never ended: the daemon lets go of it when the test's
    // guard gives up, and no limit is seen.
    void answerNothing(const std::shared_ptr<Connection>& connection)
    {
        held_.push_back(connection);
        const char one = 1;
        ASSERT_EQ(::write(silence_[1], &one, 1), 1);
    }

    void TearDown() override
    {
        ::close(silence_[0]);
        ::close(silence_[1]);
    }

    TemporaryDirectory root_;
    ScriptedHttpServer daemon_;
    // One byte for each request the daemon keeps silent.
    int silence_[2] = {-1, -1};
    std::vector<std::shared_ptr<Connection>> held_;
    std::vector<std::chrono::nanoseconds> expiredLimits_;
    // How long each arrival of the daemon's bytes takes on the virtual clock.
    std::chrono::seconds arrival_{0};
};

TEST_F(TessellariumFileProviderContentFetchTest,
       ADaemonThatMayStillComeUpIsAwaitedAndAnyOtherFaultEndsTheOpenAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<Connection>&)> answer;
        bool waits;
    };
    const std::vector<Case> cases = {
        // Busy while it starts: the whole readiness wait, then the open fails.
        {"the accounts route answers 503",
         [](const std::shared_ptr<Connection>& c) { c->respond(503, "starting"); }, true},
        // A changed password does not mend by waiting.
        {"the accounts route answers 401",
         [](const std::shared_ptr<Connection>& c) { c->respond(401, "unauthorized"); }, false},
        // Nor does something on the daemon's port that speaks no HTTP.
        {"the answer is no HTTP",
         [](const std::shared_ptr<Connection>& c) {
             c->write("NOT HTTP AT ALL\r\n\r\n");
             c->close();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_.setHandler(
            [&](const ScriptedHttpServer::Received& request, const std::shared_ptr<Connection>& connection) {
                if (request.target == "/api/worker/accounts")
                    c.answer(connection);
                else
                    connection->respond(404, "");
            });
        const auto [failure, elapsed] = fetchFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), Kind::ziz3OreveUnavailable);
        if (c.waits)
            EXPECT_GE(elapsed, ContentFetch::kReadinessWait);
        else
            EXPECT_EQ(elapsed, ContentFetch::kMinimumOpeningDisplay) << "only the opening display's minimum";
        const auto state = readMaterializationState(warpRoot());
        ASSERT_TRUE(state);
        EXPECT_EQ(state->phase, Phase::openFailed);
        EXPECT_EQ(state->errorDescription, "File Provider could not reach the local Ziz3 Oreve service.");
        EXPECT_FALSE(std::filesystem::exists(root_.path() / "copy"));
    }
}

} // namespace

namespace {

TEST_F(TessellariumFileProviderContentFetchTest,
       ADaemonThatStopsAnsweringEndsItsRequestAfterTheRequestsTimeOut)
{
    using std::chrono::seconds;
    struct Case {
        const char* name;
        const char* silentRoute;
        // What the daemon sends before it falls silent, and how long each arrival of bytes takes.
        std::string sentFirst;
        seconds arrival;
        // The silence the request waited for before it ended.
        std::chrono::nanoseconds limit;
        bool waits;
    };
    const std::string accountsStart = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[";
    const std::string objectStart = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nno";
    const std::vector<Case> cases = {
        // Counted as no ready account: the readiness wait goes on to its end.
        {"the accounts route", "/api/worker/accounts", "", seconds(0), ContentFetch::kProbeTimeout, true},
        // Its 5 s count from the request's start: 2 s went to the first bytes.
        {"the accounts route after its first bytes", "/api/worker/accounts", accountsStart, seconds(2),
         seconds(3), true},
        // The open fails, as for any download that breaks off.
        {"the object's download", "/api/worker/object/", "", seconds(0), ContentFetch::kObjectTimeout, false},
        // Its 120 s count from the last bytes, however long the download has run.
        {"the object's download after its first bytes", "/api/worker/object/", objectStart, seconds(50),
         ContentFetch::kObjectTimeout, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expiredLimits_.clear();
        arrival_ = c.arrival;
        daemon_.setHandler(
            [&](const ScriptedHttpServer::Received& request, const std::shared_ptr<Connection>& connection) {
                if (request.target.starts_with(c.silentRoute)) {
                    if (!c.sentFirst.empty())
                        connection->write(c.sentFirst);
                    answerNothing(connection);
                } else {
                    connection->respond(404, ""); // the accounts route is missing: ready
                }
            });
        const auto [failure, elapsed] = fetchFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), Kind::ziz3OreveUnavailable);
        ASSERT_FALSE(expiredLimits_.empty());
        EXPECT_EQ(expiredLimits_.front(), c.limit);
        if (c.waits)
            EXPECT_GE(elapsed, ContentFetch::kReadinessWait);
        else if (c.arrival == seconds(0))
            EXPECT_EQ(elapsed, c.limit) << "the open failed when the silence reached its limit";
    }
}

} // namespace
