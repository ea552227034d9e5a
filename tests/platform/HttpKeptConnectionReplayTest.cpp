// A request may go over a connection kept from an earlier one, which the server may have closed: the
// request must then go again whole over a new connection, from memory or from a file rewound to its
// start, and a body that cannot be rewound must never take that chance.

#include "platform/HttpExchange.h"
#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <QFile>
#include <QIODevice>
#include <gtest/gtest.h>

#include <map>

namespace {

using tess::http::Request;
using tess::http::URLErrorCode;
using tess::http::detail::ConnectionPool;
using tess::http::detail::ExchangeEvents;
using tess::http::detail::HttpExchange;
using tess::test::ScriptedHttpServer;

// A body that can only be read once, front to back.
class OnceThroughDevice : public QIODevice {
public:
    explicit OnceThroughDevice(std::string bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 size() const override { return static_cast<qint64>(bytes_.size()); }
    qint64 bytesAvailable() const override
    {
        return static_cast<qint64>(bytes_.size() - taken_) + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const auto count = std::min<std::size_t>(static_cast<std::size_t>(maxSize), bytes_.size() - taken_);
        std::copy_n(bytes_.data() + taken_, count, data);
        taken_ += count;
        return static_cast<qint64>(count);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::string bytes_;
    std::size_t taken_ = 0;
};

struct ExchangeResult {
    bool finished = false;
    std::optional<URLErrorCode> error;
    std::string data;
};

class HttpKeptConnectionReplayTest : public ::testing::Test {
protected:
    tess::VirtualClock::Install clock{tess::VirtualClock::Mode::manual};
    ScriptedHttpServer server;
    tess::test::TemporaryDirectory folder;
    std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
    // Exchanges stay until the test ends: none may be destroyed inside its own callback.
    std::vector<std::unique_ptr<HttpExchange>> exchanges;
    // The connection each request arrived on, in arrival order (held, so no later connection can take
    // the address of an ended one).
    std::vector<std::pair<ScriptedHttpServer::Received, std::shared_ptr<ScriptedHttpServer::Connection>>> arrivals;
    std::map<const ScriptedHttpServer::Connection*, int> requestsOn;

    std::shared_ptr<ExchangeResult> exchange(const std::string& method, std::string bodyBytes, QIODevice* device)
    {
        auto result = std::make_shared<ExchangeResult>();
        ExchangeEvents events;
        events.data = [result](std::string_view bytes) { result->data.append(bytes); };
        events.finished = [result](std::optional<URLErrorCode> error) {
            result->finished = true;
            result->error = error;
        };
        Request request;
        request.url = server.url("/" + method);
        request.method = method;
        const bool hasBody = device || !bodyBytes.empty();
        exchanges.push_back(std::make_unique<HttpExchange>(request, std::move(bodyBytes), device, hasBody,
                                                           std::move(events), pool));
        exchanges.back()->start();
        EXPECT_TRUE(tess::test::runEventsUntil([&] { return result->finished; }));
        return result;
    }

    void answerEveryRequest()
    {
        server.setHandler([this](const auto& received, const auto& connection) {
            arrivals.emplace_back(received, connection);
            ++requestsOn[connection.get()];
            connection->respond(200, std::to_string(received.body.size()));
        });
    }
};

} // namespace

TEST_F(HttpKeptConnectionReplayTest, OnlyABodyThatCanBeRewoundGoesOverAKeptConnection)
{
    answerEveryRequest();
    const auto payload = tess::test::patternedBytes(1024 * 1024 + 9, 1);
    const auto file = folder.path() / "body";
    tess::test::writeFileBytes(file, payload);

    struct Case {
        const char* name;
        bool rewindable;
    };
    for (const auto& c : {Case{"file", true}, Case{"read once", false}}) {
        SCOPED_TRACE(c.name);
        arrivals.clear();
        ASSERT_FALSE(exchange("GET", {}, nullptr)->error);
        ASSERT_EQ(pool->idleCount(), 1u);

        QFile fileBody(QString::fromStdString(file.string()));
        ASSERT_TRUE(fileBody.open(QIODevice::ReadOnly));
        OnceThroughDevice onceBody(payload);
        const auto put = exchange("PUT", {}, c.rewindable ? static_cast<QIODevice*>(&fileBody) : &onceBody);
        EXPECT_FALSE(put->error);
        EXPECT_EQ(put->data, std::to_string(payload.size()));
        ASSERT_EQ(arrivals.size(), 2u);
        EXPECT_TRUE(arrivals[1].first.body == payload);
        EXPECT_EQ(arrivals[1].second == arrivals[0].second, c.rewindable);
        // The kept connection was passed over and stays kept beside the new one.
        EXPECT_EQ(pool->idleCount(), c.rewindable ? 1u : 2u);
        pool = std::make_shared<ConnectionPool>();
    }
}

TEST_F(HttpKeptConnectionReplayTest, AKeptConnectionTheServerClosedWhileIdleIsDroppedBeforeItIsUsed)
{
    answerEveryRequest();
    const auto payload = tess::test::patternedBytes(600 * 1024 + 1, 1);
    const auto file = folder.path() / "body";
    tess::test::writeFileBytes(file, payload);
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "file" : "memory");
        arrivals.clear();
        ASSERT_FALSE(exchange("GET", {}, nullptr)->error);
        ASSERT_EQ(pool->idleCount(), 1u);
        arrivals.back().second->close();
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return pool->idleCount() == 0; }));

        QFile fileBody(QString::fromStdString(file.string()));
        ASSERT_TRUE(fileBody.open(QIODevice::ReadOnly));
        const auto put = fromFile ? exchange("PUT", {}, &fileBody) : exchange("PUT", payload, nullptr);
        EXPECT_FALSE(put->error);
        EXPECT_EQ(put->data, std::to_string(payload.size()));
        ASSERT_EQ(arrivals.size(), 2u);
        EXPECT_NE(arrivals[1].second, arrivals[0].second);
        EXPECT_TRUE(arrivals[1].first.body == payload);
    }
}

// Bytes or an end on a kept connection that carries no request mean it can carry none: it leaves the
// pool, and a connection that went to an exchange and came back is watched again as it waits.
TEST_F(HttpKeptConnectionReplayTest, AKeptConnectionThatBytesArriveOnWhileIdleIsDropped)
{
    answerEveryRequest();
    ASSERT_FALSE(exchange("GET", {}, nullptr)->error);
    ASSERT_EQ(pool->idleCount(), 1u);
    // The kept connection goes to the next exchange and back.
    ASSERT_FALSE(exchange("GET", {}, nullptr)->error);
    ASSERT_EQ(arrivals.size(), 2u);
    ASSERT_EQ(arrivals[1].second, arrivals[0].second);
    ASSERT_EQ(pool->idleCount(), 1u);

    arrivals.back().second->write("HTTP/1.1 200 OK\r\n");
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return pool->idleCount() == 0; }));
    const auto next = exchange("GET", {}, nullptr);
    EXPECT_FALSE(next->error);
    EXPECT_EQ(next->data, "0");
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_NE(arrivals[2].second, arrivals[1].second);
}

// Through the session, as callers send: the kept connection is found closed only once the request is on
// it, either because the server drops it as the request arrives or because its close was still on the
// way when the next request took the connection.
TEST_F(HttpKeptConnectionReplayTest, ARequestOnAKeptConnectionFoundClosedGoesAgainWholeOverANewOne)
{
    const auto contents = tess::test::patternedBytes(3 * 1024 * 1024 + 11, 1);
    const auto file = folder.path() / "contents";
    tess::test::writeFileBytes(file, contents);
    const std::int64_t rangeOffset = 4097;
    const std::int64_t rangeLength = 2 * 1024 * 1024 + 3;

    // Shared bytes are the caller's own and are sent from where they are: large ones in pieces, small
    // ones with the request's head.
    enum class BodyKind { memory, file, fileRange, sharedMemory, sharedSmall, zeros };
    enum class ServerClose { asTheRequestArrives, rightAfterTheAnswerBefore };
    struct Case {
        const char* name;
        BodyKind body;
        ServerClose close;
    };
    const std::vector<Case> cases = {
        {"memory, dropped on arrival", BodyKind::memory, ServerClose::asTheRequestArrives},
        {"file, dropped on arrival", BodyKind::file, ServerClose::asTheRequestArrives},
        {"file range, dropped on arrival", BodyKind::fileRange, ServerClose::asTheRequestArrives},
        {"memory, closed after the answer before", BodyKind::memory, ServerClose::rightAfterTheAnswerBefore},
        {"file, closed after the answer before", BodyKind::file, ServerClose::rightAfterTheAnswerBefore},
        {"shared memory, dropped on arrival", BodyKind::sharedMemory, ServerClose::asTheRequestArrives},
        {"small shared memory, dropped on arrival", BodyKind::sharedSmall, ServerClose::asTheRequestArrives},
        {"shared memory, closed after the answer before", BodyKind::sharedMemory,
         ServerClose::rightAfterTheAnswerBefore},
        {"small shared memory, closed after the answer before", BodyKind::sharedSmall,
         ServerClose::rightAfterTheAnswerBefore},
        {"file range, closed after the answer before", BodyKind::fileRange,
         ServerClose::rightAfterTheAnswerBefore},
        {"zeros, dropped on arrival", BodyKind::zeros, ServerClose::asTheRequestArrives},
        {"zeros, closed after the answer before", BodyKind::zeros, ServerClose::rightAfterTheAnswerBefore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrivals.clear();
        requestsOn.clear();
        server.setHandler([&](const auto& received, const auto& connection) {
            arrivals.emplace_back(received, connection);
            const int earlier = requestsOn[connection.get()]++;
            if (received.method == "GET") {
                connection->respond(200, "warm");
                if (c.close == ServerClose::rightAfterTheAnswerBefore)
                    connection->close();
                return;
            }
            if (earlier > 0) {
                connection->close();
                return;
            }
            connection->respond(200, std::to_string(received.body.size()));
        });
        tess::http::Session session{tess::http::SessionConfiguration{}};

        std::string expected;
        tess::http::RequestBody body;
        switch (c.body) {
        case BodyKind::memory:
            expected = contents;
            body = contents;
            break;
        case BodyKind::file:
            expected = contents;
            body = file;
            break;
        case BodyKind::fileRange:
            expected = contents.substr(rangeOffset, rangeLength);
            body = tess::http::FileRange{file, rangeOffset, rangeLength};
            break;
        case BodyKind::sharedMemory:
        case BodyKind::sharedSmall:
            expected = c.body == BodyKind::sharedSmall ? contents.substr(0, 100) : contents;
            body = tess::http::SharedBodyBytes{
                std::make_shared<const std::vector<std::uint8_t>>(expected.begin(), expected.end())};
            break;
        case BodyKind::zeros:
            expected = std::string(static_cast<std::size_t>(rangeLength), '\0');
            body = tess::http::ZeroBytes{rangeLength};
            break;
        }

        std::vector<std::int64_t> sent;
        bool putDone = false;
        std::exception_ptr putError;
        std::string putAnswer;
        std::shared_ptr<tess::http::Task> put;
        auto startPut = [&] {
            Request request;
            request.url = server.url("/upload");
            request.method = "PUT";
            tess::http::TaskCallbacks callbacks;
            callbacks.didReceiveData = [&](std::string_view bytes) { putAnswer.append(bytes); };
            callbacks.didSendBodyData = [&](std::int64_t, std::int64_t total, std::int64_t) { sent.push_back(total); };
            callbacks.didComplete = [&](std::exception_ptr error) {
                putDone = true;
                putError = error;
            };
            put = session.makeTask(std::move(request), body, std::move(callbacks));
            put->resume();
        };

        bool warmDone = false;
        Request warmRequest;
        warmRequest.url = server.url("/warm");
        tess::http::TaskCallbacks warmCallbacks;
        warmCallbacks.didComplete = [&](std::exception_ptr error) {
            warmDone = true;
            EXPECT_FALSE(error);
            // Taken at once, before the event loop can tell the kept connection that its server closed it.
            if (c.close == ServerClose::rightAfterTheAnswerBefore)
                startPut();
        };
        auto warm = session.makeTask(warmRequest, {}, std::move(warmCallbacks));
        warm->resume();
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return warmDone; }));
        if (c.close == ServerClose::asTheRequestArrives)
            startPut();
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return putDone; }));

        EXPECT_FALSE(putError);
        EXPECT_EQ(putAnswer, std::to_string(expected.size()));
        // The server that answered got the body exactly once, whole.
        ASSERT_FALSE(arrivals.empty());
        const auto& answered = arrivals.back();
        EXPECT_EQ(answered.first.method, "PUT");
        EXPECT_EQ(requestsOn[answered.second.get()], 1);
        EXPECT_TRUE(answered.first.body == expected);
        EXPECT_NE(answered.second, arrivals.front().second);
        // Progress never goes back, and ends at the whole body.
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
        EXPECT_EQ(sent.back(), static_cast<std::int64_t>(expected.size()));
    }
}
