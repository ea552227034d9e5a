#include "platform/BlockingHttpExchange.h"
#include "platform/TimeSource.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

using tess::VirtualClock;
using tess::http::BlockingExchange;
using tess::http::Request;
using tess::http::URLError;
using tess::http::URLErrorCode;
using tess::test::ScriptedHttpServer;

namespace {

struct BlockingOutcome {
    std::optional<BlockingExchange::Answer> answer;
    std::optional<URLErrorCode> error;
};

class BlockingHttpExchangeTest : public ::testing::Test {
protected:
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    ScriptedHttpServer server;
    std::vector<std::shared_ptr<ScriptedHttpServer::Connection>> connections;
    // How large a body's room is made from its announced length, as a share of it, filled with stale
    // bytes the body must overwrite (none: the body grows as bytes come).
    std::optional<double> roomShare = 1.0;
    // Whether the body goes to a sink (gathered into `sunk`) instead of into the answer, and whether only
    // a successful answer's body does (runSuccessInto).
    bool sinks = false;
    bool sinksSuccessOnly = false;
    std::string sunk;

    Request get(const std::string& target)
    {
        Request request;
        request.url = server.url(target);
        request.setHeader("Authorization", "Basic OnNlY3JldA==");
        return request;
    }

    // Runs the exchange on a thread of its own while the main thread serves the scripted server (and
    // the time-outs, which run on the main thread); `whileRunning` runs on the main thread meanwhile.
    BlockingOutcome run(const std::shared_ptr<BlockingExchange>& exchange,
                        const std::function<bool()>& whileRunning = {})
    {
        BlockingOutcome outcome;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                BlockingExchange::BodyRoom room;
                if (roomShare)
                    room = [share = *roomShare](std::size_t announced) {
                        return std::string(static_cast<std::size_t>(static_cast<double>(announced) * share),
                                           '#');
                    };
                const auto sink = [this](std::string_view piece) { sunk.append(piece); };
                if (sinks && sinksSuccessOnly)
                    outcome.answer = exchange->runSuccessInto(sink);
                else if (sinks)
                    outcome.answer = exchange->run(sink);
                else
                    outcome.answer = exchange->run(room);
            } catch (const URLError& error) {
                outcome.error = error.code();
            }
            done = true;
        });
        const bool ended =
            tess::test::runEventsUntil([&] { return done.load() || (whileRunning && whileRunning()); });
        if (ended && !done.load()) {
            EXPECT_TRUE(tess::test::runEventsUntil([&] { return done.load(); }));
        }
        // An exchange that never ended fails the test above; ending it here lets the test go on to
        // report that instead of waiting for ever on the thread.
        if (!done.load()) {
            ADD_FAILURE() << "the exchange did not end";
            exchange->end(URLErrorCode::cancelled);
        }
        worker.join();
        exchange->disarmTimeouts();
        return outcome;
    }

    BlockingOutcome run(const std::string& target) { return run(BlockingExchange::make(get(target))); }

    // Answers every request with the first 3 of 10 bytes and then nothing; `held` is the last connection.
    void stallAnswers(std::shared_ptr<ScriptedHttpServer::Connection>& held)
    {
        server.setHandler([&held](const auto&, const auto& connection) {
            held = connection;
            connection->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel");
        });
    }

    // While a stalled answer runs: moves time on by `waited` once its request came and then, unless the
    // exchange is to time out, sends the rest of its body. The worker may take the first bytes only
    // after time moved (a loaded machine), which starts the idle limit anew: time goes on moving until
    // it ends an exchange that is to time out.
    std::function<bool()> waitThenFinish(const std::shared_ptr<ScriptedHttpServer::Connection>& held,
                                         std::chrono::seconds waited, bool timesOut)
    {
        return [this, &held, waited, timesOut] {
            if (!held)
                return false;
            clock->advance(waited);
            if (!timesOut) {
                held->write("lo, world");
                return true;
            }
            return false;
        };
    }
};

} // namespace

TEST_F(BlockingHttpExchangeTest, IsMadeOnlyForGetsToANumericIPv4Address)
{
    const struct {
        std::string method;
        std::string url;
        bool carried;
    } cases[] = {
        {"GET", "http://127.0.0.1:9980/api/worker/object/a?bucket=b", true},
        {"get", "http://10.1.2.3/x", true},
        {"PUT", "http://127.0.0.1:9980/api/worker/object/a", false},
        {"GET", "http://localhost:9980/api/worker/object/a", false},
        {"GET", "http://[::1]:9980/api/worker/object/a", false},
        {"GET", "https://127.0.0.1:9980/api/worker/object/a", false},
        {"GET", "not a url", false},
    };
    for (const auto& c : cases) {
        Request request;
        request.method = c.method;
        request.url = c.url;
        EXPECT_EQ(BlockingExchange::make(request) != nullptr, c.carried) << c.method << " " << c.url;
    }
}

// Every answer ends as the session's exchange would end it: whole by its framing, or with the URL error
// the session gives for the same bytes; a body handed to a sink arrives there whole and in order, an
// error answer's too, and ends the same way.
TEST_F(BlockingHttpExchangeTest, AnAnswerEndsWholeOnlyWhenItsBodyEndedAsItSaid)
{
    std::string large(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 131 + i / 4099);
    const std::string largeHead =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n";
    const struct {
        std::string name;
        std::string bytes; // written as the answer, after which the server closes when asked
        bool closes;
        std::optional<URLErrorCode> error;
        int status;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, std::nullopt, 200, "hello"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
         false, std::nullopt, 200, "hello"},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nhello", true, std::nullopt, 200, "hello"},
        // Received in place over many reads, into a room made ready (of the announced size, shorter or
        // longer, its stale bytes overwritten or cut) or one that grows; bytes after the announced end
        // are never the body's, however much room is left.
        {"large with room", largeHead + large, false, std::nullopt, 200, large},
        {"large with short room", largeHead + large, false, std::nullopt, 200, large},
        {"large with long room", largeHead + large + "not the body", false, std::nullopt, 200, large},
        {"large without room", largeHead + large, false, std::nullopt, 200, large},
        {"large cut short", largeHead + large.substr(0, large.size() - 1), true,
         URLErrorCode::networkConnectionLost, 0, ""},
        {"error status is an answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false,
         std::nullopt, 404, "not found"},
        {"cut before its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true,
         URLErrorCode::networkConnectionLost, 0, ""},
        {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel", true,
         URLErrorCode::networkConnectionLost, 0, ""},
        {"no answer at all", "", true, URLErrorCode::networkConnectionLost, 0, ""},
        {"malformed head", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nhello", false,
         URLErrorCode::badServerResponse, 0, ""},
    };
    // Into the answer, into a sink, and into a sink for a successful answer only (any other answer's
    // body stays in the answer for its error text).
    for (const int into : {0, 1, 2})
        for (const auto& c : cases) {
            const bool sinking = into > 0;
            SCOPED_TRACE(c.name + (into == 1 ? ", into a sink" : into == 2 ? ", into a sink on success" : ""));
            server.setHandler([&](const auto&, const auto& connection) {
                connections.push_back(connection);
                connection->write(c.bytes);
                if (c.closes)
                    connection->close();
            });
            roomShare = c.name == "large without room"      ? std::nullopt
                        : c.name == "large with short room" ? std::optional(0.3)
                        : c.name == "large with long room"  ? std::optional(1.5)
                                                            : std::optional(1.0);
            sinks = sinking;
            sinksSuccessOnly = into == 2;
            sunk.clear();
            const auto outcome = run("/" + c.name.substr(0, c.name.find(' ')));
            EXPECT_EQ(outcome.error, c.error);
            if (c.error)
                continue;
            ASSERT_TRUE(outcome.answer);
            EXPECT_EQ(outcome.answer->response.statusCode, c.status);
            const bool sunkHere = sinking && (into == 1 || (c.status >= 200 && c.status <= 299));
            const std::string& body = sunkHere ? sunk : outcome.answer->body;
            EXPECT_TRUE(body == c.body) << body.size() << " bytes";
            EXPECT_TRUE((sunkHere ? outcome.answer->body : sunk).empty());
        }
    sinks = false;
    sinksSuccessOnly = false;
    // The request went out as the session sends it: the caller's headers, the host, no framing of its own.
    const auto received = server.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().method, "GET");
    EXPECT_EQ(received.front().header("Authorization"), "Basic OnNlY3JldA==");
    EXPECT_EQ(received.front().header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(received.front().header("Connection"), "");
}

TEST_F(BlockingHttpExchangeTest, AKeptConnectionCarriesTheNextExchangeAndOneClosedMeanwhileIsReplacedOnce)
{
    std::vector<std::pair<std::string, std::shared_ptr<ScriptedHttpServer::Connection>>> arrivals;
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        connection->respond(200, "body of " + received.target);
    });
    EXPECT_EQ(run("/one").answer->body, "body of /one");
    EXPECT_EQ(run("/two").answer->body, "body of /two");
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].second, arrivals[1].second);

    // The server ends the kept connection; the next exchange goes over a new one and succeeds.
    arrivals[1].second->close();
    tess::test::drainEvents();
    const auto third = run("/three");
    ASSERT_TRUE(third.answer);
    EXPECT_EQ(third.answer->body, "body of /three");
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_NE(arrivals[2].second, arrivals[1].second);

    // An answer that asks to close leaves nothing kept for the host.
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        connection->respond(200, "last", {{"Connection", "close"}});
    });
    EXPECT_EQ(run("/closing").answer->body, "last");
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        connection->respond(200, "after");
    });
    EXPECT_EQ(run("/after").answer->body, "after");
    ASSERT_EQ(arrivals.size(), 5u);
    EXPECT_NE(arrivals[4].second, arrivals[3].second);
}

// What a sink throws ends its exchange with that error, and the connection it came over is not kept for
// the next exchange (its answer was never read to its end).
TEST_F(BlockingHttpExchangeTest, ASinksFailureEndsTheExchangeAndItsConnectionIsNotKept)
{
    std::vector<std::shared_ptr<ScriptedHttpServer::Connection>> arrivals;
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.push_back(connection);
        connection->respond(200, "body of " + received.target);
    });
    auto exchange = BlockingExchange::make(get("/refused"));
    std::optional<std::string> thrown;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            (void)exchange->run([](std::string_view) { throw std::runtime_error("the disk is full"); });
        } catch (const std::runtime_error& error) {
            thrown = error.what();
        }
        done = true;
    });
    EXPECT_TRUE(tess::test::runEventsUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(thrown, "the disk is full");
    const auto next = run("/next");
    ASSERT_TRUE(next.answer);
    EXPECT_EQ(next.answer->body, "body of /next");
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_NE(arrivals[0], arrivals[1]);
}

// A stalled answer ends on the installed time source's idle limit, and only past it; an end from another
// thread (a cancellation, the owner's end of all its exchanges) ends it at once.
TEST_F(BlockingHttpExchangeTest, AStalledAnswerEndsOnTheIdleLimitOrAtOnceWhenEnded)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    stallAnswers(held);
    const struct {
        std::chrono::seconds waited;
        std::optional<URLErrorCode> error;
    } waits[] = {{std::chrono::seconds(4), std::nullopt}, {std::chrono::seconds(6), URLErrorCode::timedOut}};
    for (const auto& c : waits) {
        SCOPED_TRACE(c.waited.count());
        held.reset();
        auto exchange = BlockingExchange::make(get("/stalled"));
        BlockingExchange::armTimeouts(exchange, std::chrono::seconds(5), std::chrono::hours(4));
        // Still running under the limit, the exchange takes the rest of its body; past it, nothing more
        // comes and only the limit can end the exchange.
        const auto outcome = run(exchange, waitThenFinish(held, c.waited, c.error.has_value()));
        EXPECT_EQ(outcome.error, c.error);
        if (!c.error) {
            EXPECT_EQ(outcome.answer->body, "hello, wor");
        }
    }

    const struct {
        std::string name;
        std::function<void(const std::shared_ptr<BlockingExchange>&, tess::http::BlockingExchangeGroup&)> end;
    } ends[] = {
        {"cancelled", [](const auto& exchange, auto&) { exchange->end(URLErrorCode::cancelled); }},
        {"the group's end", [](const auto&, auto& group) { group.endAll(); }},
    };
    for (const auto& c : ends) {
        SCOPED_TRACE(c.name);
        held.reset();
        tess::http::BlockingExchangeGroup group;
        auto exchange = BlockingExchange::make(get("/stalled"));
        BlockingExchange::armTimeouts(exchange, std::chrono::seconds(5), std::chrono::hours(4));
        group.add(exchange);
        const auto outcome = run(exchange, [&] {
            if (!held)
                return false;
            c.end(exchange, group);
            return true;
        });
        EXPECT_EQ(outcome.error, URLErrorCode::cancelled);
    }

    // Ended before it starts, an exchange sends nothing.
    const auto before = server.received().size();
    auto exchange = BlockingExchange::make(get("/never"));
    exchange->end(URLErrorCode::cancelled);
    EXPECT_EQ(run(exchange).error, URLErrorCode::cancelled);
    tess::test::drainEvents();
    EXPECT_EQ(server.received().size(), before);
}

TEST_F(BlockingHttpExchangeTest, ARefusedConnectionIsCannotConnectToHost)
{
    Request request;
    // A port nothing listens on: the server's, once it is gone.
    int port = 0;
    {
        ScriptedHttpServer gone;
        port = gone.port();
    }
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    EXPECT_EQ(run(BlockingExchange::make(request)).error, URLErrorCode::cannotConnectToHost);
}

namespace {

// What a pipeline's exchanges gave, in the order they were run, each its body or its error.
struct PipelinedOutcome {
    std::vector<std::string> bodies;
    std::vector<std::optional<URLErrorCode>> errors;
};

// Sends every exchange's request ahead on one pipeline, then runs them in order on a thread of its own
// while the main thread serves the scripted server; `beforeRuns` runs on that thread between the sends
// and the first run.
PipelinedOutcome runPipelined(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges,
                              const std::function<void()>& beforeRuns = {})
{
    PipelinedOutcome outcome;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        tess::http::BlockingPipeline pipeline;
        pipeline.send(exchanges);
        if (beforeRuns)
            beforeRuns();
        for (const auto& exchange : exchanges) {
            try {
                outcome.bodies.push_back(pipeline.run(*exchange).body);
                outcome.errors.emplace_back();
            } catch (const URLError& error) {
                outcome.bodies.emplace_back();
                outcome.errors.emplace_back(error.code());
            }
        }
        done = true;
    });
    EXPECT_TRUE(tess::test::runEventsUntil([&] { return done.load(); }));
    if (!done.load())
        for (const auto& exchange : exchanges)
            exchange->end(URLErrorCode::cancelled);
    worker.join();
    return outcome;
}

} // namespace

// The requests go out on one connection before any answer comes back; each answer is then read whole,
// in order (answers that came in one piece are told apart by their framing), and the connection serves
// the next exchange to the host once every answer on it was read.
TEST_F(BlockingHttpExchangeTest, APipelineSendsEveryRequestAheadAndReadsTheAnswersInOrder)
{
    std::vector<std::pair<std::string, std::shared_ptr<ScriptedHttpServer::Connection>>> arrivals;
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        // Answered only once all three asked, all in one write: the requests did not wait for answers.
        if (arrivals.size() < 3)
            return;
        std::string answers;
        for (const auto& [target, _] : arrivals)
            answers += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size() + 8) +
                       "\r\n\r\nbody of " + target;
        connection->write(answers);
    });
    const auto outcome =
        runPipelined({BlockingExchange::make(get("/one")), BlockingExchange::make(get("/two")),
                      BlockingExchange::make(get("/three"))});
    EXPECT_EQ(outcome.bodies, (std::vector<std::string>{"body of /one", "body of /two", "body of /three"}));
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals[0].second, arrivals[2].second);

    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        connection->respond(200, "body of " + received.target);
    });
    EXPECT_EQ(run("/after").answer->body, "body of /after");
    ASSERT_EQ(arrivals.size(), 4u);
    EXPECT_EQ(arrivals[3].second, arrivals[0].second);
}

// Where the connection ends before an answer began (the server closed it after the first, or asked to
// close it), the exchanges whose answers were due on it run alone over a new connection and succeed;
// an answer cut short fails as it would alone.
TEST_F(BlockingHttpExchangeTest, APipelinesExchangesWhoseAnswersNeverBeganRunAlone)
{
    const struct {
        std::string name;
        std::function<void(const std::shared_ptr<ScriptedHttpServer::Connection>&)> firstAnswer;
        std::optional<URLErrorCode> firstError;
    } cases[] = {
        {"closed after the first answer",
         [](const auto& connection) {
             connection->respond(200, "body of /a");
             connection->close();
         },
         std::nullopt},
        {"asked to close",
         [](const auto& connection) {
             connection->respond(200, "body of /a", {{"Connection", "close"}});
         },
         std::nullopt},
        {"first answer cut short",
         [](const auto& connection) {
             connection->write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nbody");
             connection->close();
         },
         URLErrorCode::networkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::shared_ptr<ScriptedHttpServer::Connection>>> arrivals;
        server.setHandler([&](const auto& received, const auto& connection) {
            arrivals.emplace_back(received.target, connection);
            // The pipeline's connection answers the first request only.
            if (connection != arrivals.front().second)
                connection->respond(200, "body of " + received.target);
            else if (arrivals.size() == 1)
                c.firstAnswer(connection);
        });
        const auto outcome =
            runPipelined({BlockingExchange::make(get("/a")), BlockingExchange::make(get("/b")),
                          BlockingExchange::make(get("/c"))});
        EXPECT_EQ(outcome.errors[0], c.firstError);
        EXPECT_EQ(outcome.bodies[1], "body of /b");
        EXPECT_EQ(outcome.bodies[2], "body of /c");
        ASSERT_FALSE(arrivals.empty());
        EXPECT_EQ(arrivals.front().first, "/a");
        EXPECT_NE(arrivals.back().second, arrivals.front().second);
    }
}

// An exchange ended while its answer waits behind another's fails as ended, and the next one still gets
// its own answer: its connection then carries nothing of the ended exchange's.
TEST_F(BlockingHttpExchangeTest, AnExchangeEndedWhileWaitingInAPipelineLeavesTheNextOneItsAnswer)
{
    std::vector<std::pair<std::string, std::shared_ptr<ScriptedHttpServer::Connection>>> arrivals;
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.emplace_back(received.target, connection);
        connection->respond(200, "body of " + received.target);
    });
    const std::vector<std::shared_ptr<BlockingExchange>> exchanges{BlockingExchange::make(get("/kept")),
                                                                   BlockingExchange::make(get("/ended")),
                                                                   BlockingExchange::make(get("/next"))};
    const auto outcome = runPipelined(exchanges, [&] { exchanges[1]->end(URLErrorCode::cancelled); });
    EXPECT_EQ(outcome.bodies[0], "body of /kept");
    EXPECT_EQ(outcome.errors[1], URLErrorCode::cancelled);
    EXPECT_EQ(outcome.bodies[2], "body of /next");
    EXPECT_FALSE(outcome.errors[2]);
}

TEST_F(BlockingHttpExchangeTest, ExchangesArmedTogetherEachEndOnTheirOwnLimits)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    stallAnswers(held);
    // The first exchange's limit passes while the second runs: only the first ends then, and the second
    // goes on to its own.
    const struct {
        std::chrono::seconds waited;
        std::optional<URLErrorCode> error;
    } waits[] = {{std::chrono::seconds(6), std::nullopt}, {std::chrono::seconds(10), URLErrorCode::timedOut}};
    for (const auto& c : waits) {
        SCOPED_TRACE(c.waited.count());
        held.reset();
        auto first = BlockingExchange::make(get("/first"));
        auto second = BlockingExchange::make(get("/second"));
        BlockingExchange::armTimeoutsTogether({first, second},
                                              {{std::chrono::seconds(5), std::chrono::hours(4)},
                                               {std::chrono::seconds(9), std::chrono::hours(4)}});
        const auto outcome = run(second, waitThenFinish(held, c.waited, c.error.has_value()));
        EXPECT_EQ(outcome.error, c.error);
        if (!c.error) {
            EXPECT_EQ(outcome.answer->body, "hello, wor");
        }
        EXPECT_EQ(run(first).error, URLErrorCode::timedOut);
    }
}

// Exchanges made for paths beside one request send each its own path with the request's method and
// headers, and their answers read as those of requests of their own URLs; a path that could not go as
// written ends the making there, and a model that could not go blocking makes none.
TEST_F(BlockingHttpExchangeTest, ExchangesMadeForPathsSendTheirOwnPathsWithTheModelsHeaders)
{
    std::vector<ScriptedHttpServer::Received> arrivals;
    server.setHandler([&](const auto& received, const auto& connection) {
        arrivals.push_back(received);
        connection->respond(200, "body of " + received.target);
    });
    const auto model = std::make_shared<const Request>(get("/first?bucket=b"));
    const auto exchanges =
        BlockingExchange::makeForPaths(model, {"/one%2Fa?bucket=b", "/two?bucket=b", "/three"});
    ASSERT_EQ(exchanges.size(), 3u);
    const std::vector<std::string> paths{"/one%2Fa?bucket=b", "/two?bucket=b", "/three"};
    for (std::size_t index = 0; index < exchanges.size(); ++index) {
        const auto outcome = run(exchanges[index]);
        ASSERT_TRUE(outcome.answer) << index;
        EXPECT_EQ(outcome.answer->body, "body of " + paths[index]);
        EXPECT_EQ(outcome.answer->response.url, server.url(paths[index]));
    }
    ASSERT_EQ(arrivals.size(), 3u);
    for (std::size_t index = 0; index < arrivals.size(); ++index) {
        EXPECT_EQ(arrivals[index].method, "GET");
        EXPECT_EQ(arrivals[index].target, paths[index]);
        EXPECT_EQ(arrivals[index].header("Authorization"), "Basic OnNlY3JldA==");
    }

    const struct {
        std::vector<std::string> paths;
        std::size_t made;
    } cases[] = {
        {{"/a", "/b c", "/d"}, 1},
        {{"/a", "/b%zz"}, 1},
        {{"no-slash", "/b"}, 0},
        {{"/a#fragment"}, 0},
        {{}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlockingExchange::makeForPaths(model, c.paths).size(), c.made)
            << ::testing::PrintToString(c.paths);

    Request put = get("/first");
    put.method = "PUT";
    Request named = get("/first");
    named.url = "http://localhost:9980/first";
    for (const auto& refused : {put, named})
        EXPECT_TRUE(BlockingExchange::makeForPaths(std::make_shared<const Request>(refused), {"/a"}).empty())
            << refused.method << " " << refused.url;
}
