// Answers are read from the connection straight into a reused buffer, many reads per answer: a body must
// arrive byte for byte however its framing falls across those reads, and an answer cut off by the
// server must still fail.

#include "platform/HttpExchange.h"
#include "platform/TimeSource.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using tess::http::Request;
using tess::http::URLErrorCode;
using tess::http::detail::ExchangeEvents;
using tess::http::detail::HttpExchange;
using tess::test::ScriptedHttpServer;

std::string hexSize(std::size_t size)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", size);
    return text;
}

// An answer on the wire and the places where the server hands it over in separate writes.
struct StagedAnswer {
    std::string wire;
    std::vector<std::size_t> cuts;

    std::vector<std::string> pieces() const
    {
        std::vector<std::string> result;
        std::size_t from = 0;
        for (const auto cut : cuts) {
            result.push_back(wire.substr(from, cut - from));
            from = cut;
        }
        result.push_back(wire.substr(from));
        return result;
    }
};

// Cut inside the head, at the head's end, one byte into the body, and on two sides of the read
// buffer's size; the rest goes in one write far larger than a read.
StagedAnswer lengthAnswer(const std::string& body)
{
    StagedAnswer answer;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    answer.wire = head + body;
    answer.cuts = {20, head.size(), head.size() + 1, head.size() + 256 * 1024 - 1, head.size() + 256 * 1024 + 2};
    return answer;
}

// Cut inside a size line, between the CR and LF that end a chunk's data, and inside the last chunk.
StagedAnswer chunkedAnswer(const std::string& body, const std::vector<std::size_t>& chunkSizes)
{
    StagedAnswer answer;
    answer.wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t position = 0;
    for (const auto size : chunkSizes) {
        answer.cuts.push_back(answer.wire.size() + 1);
        answer.wire += hexSize(size) + "\r\n";
        answer.wire += body.substr(position, size);
        position += size;
        answer.cuts.push_back(answer.wire.size() + 1);
        answer.wire += "\r\n";
    }
    answer.wire += "0\r\n";
    answer.cuts.push_back(answer.wire.size());
    answer.wire += "\r\n";
    return answer;
}

struct ExchangeRun {
    std::unique_ptr<HttpExchange> exchange;
    std::string data;
    int status = 0;
    int wakes = 0;
    bool finished = false;
    std::optional<URLErrorCode> error;
};

class HttpExchangeAnswerReadsTest : public ::testing::Test {
protected:
    tess::VirtualClock::Install clock{tess::VirtualClock::Mode::manual};
    ScriptedHttpServer server;
    std::shared_ptr<ScriptedHttpServer::Connection> held;

    HttpExchangeAnswerReadsTest()
    {
        server.setHandler([this](const auto&, const auto& connection) { held = connection; });
    }

    std::unique_ptr<ExchangeRun> get(const std::string& target)
    {
        auto run = std::make_unique<ExchangeRun>();
        auto* state = run.get();
        ExchangeEvents events;
        events.head = [state](const tess::http::Response& response) { state->status = response.statusCode; };
        events.data = [state](std::string_view bytes) { state->data.append(bytes); };
        events.activity = [state] { ++state->wakes; };
        events.finished = [state](std::optional<URLErrorCode> error) {
            state->finished = true;
            state->error = error;
        };
        Request request;
        request.url = server.url(target);
        run->exchange = std::make_unique<HttpExchange>(request, std::string(), nullptr, false, std::move(events));
        run->exchange->start();
        EXPECT_TRUE(tess::test::runEventsUntil([&] { return held != nullptr; }));
        return run;
    }

    // Each piece goes out once the client has read since the one before, so the cuts fall between
    // its reads.
    void deliver(ExchangeRun& run, const std::vector<std::string>& pieces)
    {
        for (const auto& piece : pieces) {
            const int wakes = run.wakes;
            held->write(piece);
            ASSERT_TRUE(tess::test::runEventsUntil([&] { return run.wakes > wakes || run.finished; }));
        }
    }
};

} // namespace

TEST_F(HttpExchangeAnswerReadsTest, LargeBodiesArriveByteExactHoweverTheirFramingFallsAcrossReads)
{
    const auto body = tess::test::patternedBytes(3 * 1024 * 1024 + 5);
    const auto smallChunksBody = body.substr(0, 1 + 300001 + 4096 + 262144 + 70000 + 5);
    std::vector<std::size_t> manyChunks(47, 65537);
    const auto manyChunksBody = body.substr(0, 47 * 65537);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string body;
        bool endsAtClose = false;
    };
    const std::string untilCloseHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"length, staged", lengthAnswer(body).pieces(), body},
        {"length, one write", {lengthAnswer(body).wire}, body},
        {"chunked, staged", chunkedAnswer(smallChunksBody, {1, 300001, 4096, 262144, 70000, 5}).pieces(),
         smallChunksBody},
        {"chunked, many chunks in one write", {chunkedAnswer(manyChunksBody, manyChunks).wire}, manyChunksBody},
        {"until the close", {untilCloseHead.substr(0, 10), untilCloseHead.substr(10) + body}, body, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held.reset();
        auto run = get("/answer");
        deliver(*run, c.pieces);
        if (c.endsAtClose)
            held->close();
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return run->finished; }));
        EXPECT_FALSE(run->error);
        EXPECT_EQ(run->status, 200);
        EXPECT_EQ(run->data.size(), c.body.size());
        EXPECT_TRUE(run->data == c.body);
    }
}

TEST_F(HttpExchangeAnswerReadsTest, AnswerCutOffByTheServerAfterManyReadsStillFails)
{
    const auto body = tess::test::patternedBytes(2 * 1024 * 1024);
    const std::size_t delivered = 700 * 1024 + 3;
    struct Case {
        const char* name;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body.substr(0, delivered)},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hexSize(body.size()) + "\r\n" +
                        body.substr(0, delivered)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held.reset();
        auto run = get("/cut");
        deliver(*run, {c.wire});
        held->close();
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return run->finished; }));
        EXPECT_EQ(run->error, URLErrorCode::networkConnectionLost);
        EXPECT_TRUE(run->data == body.substr(0, delivered));
    }
}

// An answer handed out while another answer's bytes are still being handed out (its callback runs the
// event loop, as a coroutine resumed by an answer does) is read into a buffer of its own, and the buffers
// kept from such reads serve the next ones: every answer, the outer ones' rest still in their buffers
// included, arrives byte for byte, the first time and again.
TEST_F(HttpExchangeAnswerReadsTest, AnswersReadWhileAnotherIsHandedOutKeepEveryAnswerIntact)
{
    // Small chunks, so that one read holds many of them and each answer's callback runs many times
    // from the same buffer; small enough that each answer comes in one read. Each level's body differs
    // from the others', so that bytes of one in another's answer show.
    const auto bodyOf = [](std::size_t level) {
        auto body = tess::test::patternedBytes(40 * 300);
        std::rotate(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(97 * level + 1), body.end());
        return body;
    };
    for (const std::size_t depth : {1u, 2u}) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", round " + std::to_string(round));
            std::vector<std::unique_ptr<ExchangeRun>> runs;
            std::vector<std::shared_ptr<ScriptedHttpServer::Connection>> connections;
            std::vector<std::string> bodies;
            std::vector<std::string> wires;
            for (std::size_t level = 0; level <= depth; ++level) {
                bodies.push_back(bodyOf(level));
                wires.push_back(chunkedAnswer(bodies.back(), std::vector<std::size_t>(40, 300)).wire);
            }
            std::vector<bool> nested(depth + 1, false);
            for (std::size_t level = 0; level <= depth; ++level) {
                auto run = std::make_unique<ExchangeRun>();
                auto* state = run.get();
                ExchangeEvents events;
                events.head = [state](const tess::http::Response& response) {
                    state->status = response.statusCode;
                };
                events.data = [&, state, level](std::string_view bytes) {
                    state->data.append(bytes);
                    if (level == depth || nested[level])
                        return;
                    nested[level] = true;
                    connections[level + 1]->write(wires[level + 1]);
                    EXPECT_TRUE(tess::test::runEventsUntil([&] { return runs[level + 1]->finished; }));
                };
                events.finished = [state](std::optional<URLErrorCode> error) {
                    state->finished = true;
                    state->error = error;
                };
                Request request;
                request.url = server.url("/level" + std::to_string(level));
                run->exchange =
                    std::make_unique<HttpExchange>(request, std::string(), nullptr, false, std::move(events));
                held.reset();
                run->exchange->start();
                ASSERT_TRUE(tess::test::runEventsUntil([&] { return held != nullptr; }));
                connections.push_back(held);
                runs.push_back(std::move(run));
            }
            connections[0]->write(wires[0]);
            ASSERT_TRUE(tess::test::runEventsUntil([&] { return runs[0]->finished; }));
            for (std::size_t level = 0; level <= depth; ++level) {
                SCOPED_TRACE("level " + std::to_string(level));
                EXPECT_TRUE(runs[level]->finished);
                EXPECT_FALSE(runs[level]->error);
                EXPECT_EQ(runs[level]->status, 200);
                EXPECT_TRUE(runs[level]->data == bodies[level]);
            }
        }
    }
}
