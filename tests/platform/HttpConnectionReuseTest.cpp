#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <map>

using tess::VirtualClock;
using tess::http::Request;
using tess::http::Session;
using tess::test::ScriptedHttpServer;

namespace {

struct ReuseResult {
    bool completed = false;
    bool failed = false;
    int status = 0;
    std::string data;
};

class HttpConnectionReuseTest : public ::testing::Test {
protected:
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    ScriptedHttpServer server;
    Session session{tess::http::SessionConfiguration{}};
    // The connection each request arrived on, by target, in arrival order (held, so that no later
    // connection can take the address of an ended one).
    std::vector<std::pair<std::string, std::shared_ptr<ScriptedHttpServer::Connection>>> arrivals;

    ReuseResult send(const std::string& target, std::string body = {})
    {
        return sendOn(session, target, body);
    }

    ReuseResult sendOn(Session& through, const std::string& target, std::string body = {})
    {
        Request request;
        request.url = server.url(target);
        request.method = body.empty() ? "GET" : "POST";
        auto result = std::make_shared<ReuseResult>();
        tess::http::TaskCallbacks callbacks;
        callbacks.didReceiveResponse = [result](const auto& response) {
            result->status = response.statusCode;
        };
        callbacks.didReceiveData = [result](std::string_view bytes) { result->data.append(bytes); };
        callbacks.didComplete = [result](std::exception_ptr error) {
            result->completed = true;
            result->failed = error != nullptr;
        };
        tess::http::RequestBody requestBody;
        if (!body.empty())
            requestBody = std::move(body);
        auto task = through.makeTask(std::move(request), std::move(requestBody), std::move(callbacks));
        task->resume();
        EXPECT_TRUE(tess::test::runEventsUntil([&] { return result->completed; }));
        return *result;
    }
};

} // namespace

TEST_F(HttpConnectionReuseTest, SuccessiveRequestsShareAConnectionUntilTheServerAsksToClose)
{
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        if (received.target == "/closing")
            connection->respond(200, "last", {{"Connection", "close"}});
        else
            connection->respond(200, "body of " + received.target + ":" + received.body);
    });

    EXPECT_EQ(send("/one").data, "body of /one:");
    EXPECT_EQ(send("/two", "payload").data, "body of /two:payload");
    EXPECT_EQ(send("/closing").data, "last");
    EXPECT_EQ(send("/after").data, "body of /after:");

    ASSERT_EQ(arrivals.size(), 4u);
    EXPECT_EQ(arrivals[0].second, arrivals[1].second);
    EXPECT_EQ(arrivals[1].second, arrivals[2].second);
    EXPECT_NE(arrivals[2].second, arrivals[3].second);
    for (const auto& request : server.received())
        EXPECT_EQ(request.header("Connection"), "") << request.target;
}

TEST_F(HttpConnectionReuseTest, SessionsSharingIdleConnectionsTakeTheOneTheOtherLeftOpen)
{
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        connection->respond(200, "body of " + received.target);
    });
    for (const bool sharing : {false, true}) {
        SCOPED_TRACE(sharing ? "sharing" : "a pool each");
        arrivals.clear();
        Session first{tess::http::SessionConfiguration{}};
        Session second{tess::http::SessionConfiguration{}};
        if (sharing)
            second.shareIdleConnectionsWith(first);

        EXPECT_EQ(sendOn(first, "/put", "payload").data, "body of /put");
        EXPECT_EQ(sendOn(second, "/read-back").data, "body of /read-back");
        EXPECT_EQ(sendOn(first, "/next-put", "payload").data, "body of /next-put");

        ASSERT_EQ(arrivals.size(), 3u);
        EXPECT_EQ(arrivals[0].second == arrivals[1].second, sharing);
        // Without sharing each session goes on over its own kept connection.
        EXPECT_EQ(arrivals[1].second == arrivals[2].second, sharing);
        EXPECT_EQ(arrivals[0].second, arrivals[2].second);

        // A session made again in the place of one that shared joins the pool as it is: the
        // connection kept there stays open for it.
        Session again{tess::http::SessionConfiguration{}};
        again.shareIdleConnectionsWith(first);
        EXPECT_EQ(sendOn(again, "/read-back-again").data, "body of /read-back-again");
        ASSERT_EQ(arrivals.size(), 4u);
        EXPECT_EQ(arrivals[3].second, arrivals[2].second);
    }
}

TEST_F(HttpConnectionReuseTest, KeptConnectionClosedBeforeAnyAnswerIsReplacedOnceWithTheWholeRequest)
{
    // The server drops a kept connection as the next request reaches it, as one whose keep-alive
    // time just ran out does; the request goes again, body and all, over a new connection.
    std::map<const ScriptedHttpServer::Connection*, int> answered;
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        if (answered[connection.get()]++ > 0) {
            connection->close();
            return;
        }
        connection->respond(200, received.body);
    });

    EXPECT_EQ(send("/first", "a").data, "a");
    const auto second = send("/second", "the whole body");
    EXPECT_FALSE(second.failed);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.data, "the whole body");
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals[1].second, arrivals[0].second);
    EXPECT_NE(arrivals[2].second, arrivals[0].second);

    // A new connection that closes without an answer is a failure, not tried again.
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        connection->close();
    });
    const auto lost = send("/lost");
    EXPECT_TRUE(lost.failed);
}
