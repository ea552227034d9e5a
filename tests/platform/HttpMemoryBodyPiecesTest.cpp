// A body held in memory goes to the socket a piece at a time: it must still arrive whole, in order,
// with its progress, and go again whole when a kept connection turns out closed.

#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using tess::http::Request;
using tess::http::Session;
using tess::test::ScriptedHttpServer;

struct PiecesResult {
    bool completed = false;
    bool failed = false;
    std::string data;
    std::int64_t lastSent = 0;
};

class HttpMemoryBodyPiecesTest : public ::testing::Test {
protected:
    tess::VirtualClock::Install clock{tess::VirtualClock::Mode::manual};
    ScriptedHttpServer server;
    Session session{tess::http::SessionConfiguration{}};

    PiecesResult put(const std::string& target, std::string body)
    {
        Request request;
        request.url = server.url(target);
        request.method = "PUT";
        auto result = std::make_shared<PiecesResult>();
        tess::http::TaskCallbacks callbacks;
        callbacks.didReceiveData = [result](std::string_view bytes) { result->data.append(bytes); };
        callbacks.didSendBodyData = [result](std::int64_t, std::int64_t sent, std::int64_t) { result->lastSent = sent; };
        callbacks.didComplete = [result](std::exception_ptr error) {
            result->completed = true;
            result->failed = error != nullptr;
        };
        auto task = session.makeTask(std::move(request), tess::http::RequestBody(std::move(body)), std::move(callbacks));
        task->resume();
        EXPECT_TRUE(tess::test::runEventsUntil([&] { return result->completed; }));
        return *result;
    }
};

// Several times the socket's write-ahead, with bytes that show a piece out of place.
std::string patternedBody(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 31 + i / 4096) % 251);
    return body;
}

} // namespace

TEST_F(HttpMemoryBodyPiecesTest, ALargeBodyArrivesWholeAndGoesAgainWholeOverANewConnection)
{
    const auto body = patternedBody(5 * 1024 * 1024 + 123);
    std::map<const ScriptedHttpServer::Connection*, int> answered;
    bool dropKept = false;
    std::vector<std::string> received;
    server.setHandler([&](const auto& request, const auto& connection) {
        received.push_back(request.body);
        if (dropKept && answered[connection.get()]++ > 0) {
            connection->close();
            return;
        }
        connection->respond(200, std::to_string(request.body.size()));
    });

    const auto first = put("/first", body);
    EXPECT_FALSE(first.failed);
    EXPECT_EQ(first.data, std::to_string(body.size()));
    EXPECT_EQ(first.lastSent, static_cast<std::int64_t>(body.size()));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received.back() == body);

    // The kept connection is dropped as the next request reaches it: the request goes again, whole.
    dropKept = true;
    answered.clear();
    const auto warm = put("/warm", "a");
    EXPECT_FALSE(warm.failed);
    const auto again = put("/again", body);
    EXPECT_FALSE(again.failed);
    EXPECT_EQ(again.data, std::to_string(body.size()));
    ASSERT_GE(received.size(), 4u);
    EXPECT_TRUE(received.back() == body);
    EXPECT_TRUE(received[received.size() - 2] == body);
}
