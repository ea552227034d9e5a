/*
 * Runs the HTTP session against a scripted local server and checks what reaches a task's
 * callbacks: the answer's head, its bytes, the progress of the body sent, and one completion with
 * or without an error code. Callbacks write into shared `Outcome` objects, and the tests pump the
 * event loop until those show the state they wait for. Time-outs run on a manual clock that moves
 * when a test advances it, while the sockets work through the real event loop, so a test first
 * brings both ends to a known state and then moves the clock. The later tests send a read down an
 * upload's connection behind its body and follow where its answer is read, when it is cancelled
 * and when it is sent again.
 */
#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

using namespace std::chrono_literals;
using tess::ScheduledWake;
using tess::VirtualClock;
using tess::http::Request;
using tess::http::Response;
using tess::http::Session;
using tess::http::SessionConfiguration;
using tess::http::URLError;
using tess::http::URLErrorCode;
using tess::test::ScriptedHttpServer;

namespace {

// Everything one task told its callbacks. The callbacks and the test share it, so a callback that
// comes late still writes to a live object.
struct Outcome {
    std::optional<Response> response;
    std::string data;
    // Each progress report overwrites the one before, so after completion this pair holds the last
    // report, which for a whole upload is the body's size twice.
    std::int64_t lastTotalSent = 0;
    std::int64_t lastExpectedToSend = 0;
    bool completed = false;
    // Empty both while the task runs and after it succeeded, so it says something only once
    // `completed` is true.
    std::optional<int> errorCode; // URL error code, when the task failed
    // Counted beside the flag because a second completion would leave `completed` looking the
    // same.
    int completions = 0;
};

// The clock is declared first, so it is installed before the server and any session a test makes,
// and it is removed after them.
struct HttpSessionTest : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    ScriptedHttpServer server;

    // Makes a session with its two limits in seconds: `request` is how long a task may go without
    // activity, `resource` how long it may take in all. The caller must keep the session until its
    // tasks have ended, because destroying it ends them as cancelled.
    std::unique_ptr<Session> session(double request = 2, double resource = 4)
    {
        SessionConfiguration configuration;
        configuration.timeoutIntervalForRequest = std::chrono::duration<double>(request);
        configuration.timeoutIntervalForResource = std::chrono::duration<double>(resource);
        return std::make_unique<Session>(configuration);
    }

    // Makes a task that records into `outcome` and starts it at once. Many tests drop the returned
    // handle: a started task goes on without it, and the handle is needed only to cancel.
    std::shared_ptr<tess::http::Task> start(Session& s, Request request, tess::http::RequestBody body,
                                            std::shared_ptr<Outcome> outcome)
    {
        auto task = s.makeTask(std::move(request), std::move(body), recording(std::move(outcome)));
        task->resume();
        return task;
    }

    // Builds callbacks that copy what they are given into `outcome`. Each holds its own share of
    // the pointer, so they outlive the caller's scope. It uses no fixture state, and the follow-up
    // tests use it for uploads and reads alike, replacing single callbacks where they need to
    // watch more.
    static tess::http::TaskCallbacks recording(std::shared_ptr<Outcome> outcome)
    {
        tess::http::TaskCallbacks callbacks;
        callbacks.didReceiveResponse = [outcome](const Response& r) { outcome->response = r; };
        callbacks.didReceiveData = [outcome](std::string_view bytes) { outcome->data.append(bytes); };
        callbacks.didSendBodyData = [outcome](std::int64_t, std::int64_t sent, std::int64_t expected) {
            outcome->lastTotalSent = sent;
            outcome->lastExpectedToSend = expected;
        };
        callbacks.didComplete = [outcome](std::exception_ptr error) {
            ++outcome->completions;
            outcome->completed = true;
            // The failure comes as an exception pointer, whose code can be read only by throwing
            // it again. Just `URLError` is caught, so a failure of another type would leave the
            // callback instead of being recorded as a code.
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const URLError& e) {
                    outcome->errorCode = e.rawCode();
                }
            }
        };
        return callbacks;
    }

    // Leaves the method at its default, which arrives at the server as GET. Tests that need PUT,
    // DELETE or HEAD set it on the returned request.
    Request get(const std::string& target)
    {
        Request request;
        request.url = server.url(target);
        return request;
    }
};

} // namespace

// The same Qt error can mean two things, and the flag for an arrived status decides.
// `ContentNotFoundError` with a status is an ordinary answer and maps to no error, but without one
// it is a bad server response. A lost connection stays an error even with a status, since the body
// may have been cut after the head.
TEST(UrlErrorMapping, QtErrorsBecomeTheUrlCodesTheClassificationTests)
{
    using E = QNetworkReply::NetworkError;
    // An empty `expected` means that the error is no failure of the task: the answer is delivered
    // with its status.
    struct Case {
        E error;
        bool hasStatus;
        std::optional<URLErrorCode> expected;
    };
    const Case cases[] = {
        {E::NoError, true, std::nullopt},
        {E::OperationCanceledError, false, URLErrorCode::cancelled},
        {E::TimeoutError, false, URLErrorCode::timedOut},
        {E::HostNotFoundError, false, URLErrorCode::cannotFindHost},
        {E::ConnectionRefusedError, false, URLErrorCode::cannotConnectToHost},
        {E::RemoteHostClosedError, true, URLErrorCode::networkConnectionLost},
        {E::TemporaryNetworkFailureError, false, URLErrorCode::notConnectedToInternet},
        {E::NetworkSessionFailedError, false, URLErrorCode::notConnectedToInternet},
        {E::SslHandshakeFailedError, false, URLErrorCode::secureConnectionFailed},
        {E::TooManyRedirectsError, false, URLErrorCode::httpTooManyRedirects},
        {E::ProxyTimeoutError, false, URLErrorCode::timedOut},
        {E::ProtocolUnknownError, false, URLErrorCode::unsupportedURL},
        {E::ProtocolFailure, true, URLErrorCode::badServerResponse},
        {E::UnknownNetworkError, false, URLErrorCode::unknown},
        // Status errors are answers when a status arrived.
        {E::ContentNotFoundError, true, std::nullopt},
        {E::AuthenticationRequiredError, true, std::nullopt},
        {E::InternalServerError, true, std::nullopt},
        {E::ServiceUnavailableError, true, std::nullopt},
        {E::ProtocolInvalidOperationError, true, std::nullopt},
        {E::ContentNotFoundError, false, URLErrorCode::badServerResponse},
        {E::AuthenticationRequiredError, false, URLErrorCode::userAuthenticationRequired},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tess::http::urlErrorCodeForNetworkError(static_cast<int>(c.error), c.hasStatus), c.expected)
            << static_cast<int>(c.error);
}

// Pins the raw numbers and texts, since the other tests compare with numbers such as -1001 and a
// changed enumerator would otherwise show up there as a puzzling time-out failure.
TEST(UrlErrorMapping, CodesAndTextsAreThePlatformsOwn)
{
    EXPECT_EQ(URLError(URLErrorCode::cancelled).rawCode(), -999);
    EXPECT_STREQ(URLError(URLErrorCode::cancelled).what(), "cancelled");
    EXPECT_EQ(URLError(URLErrorCode::timedOut).rawCode(), -1001);
    EXPECT_STREQ(URLError(URLErrorCode::cannotConnectToHost).what(), "Could not connect to the server.");
    EXPECT_STREQ(URLError(URLErrorCode::timedOut).domain(), "NSURLErrorDomain");
}

// Four wakes are scheduled and two are called off. A step of 2.5 s runs the one due at 1 s, and a
// further 0.5 s brings the clock to exactly 3 s, which is enough to run the one due then: a wake
// is due at its time, not after it.
TEST(ScheduledWake, RunsDueWorkInOrderOnTheVirtualClockAndSkipsCancelledWork)
{
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    std::vector<int> ran;
    // The later wake is scheduled first, so running in order of scheduling would give 3 before 1.
    // The returned handle has to be kept, because dropping it cancels the wake.
    auto late = ScheduledWake::after(3s, [&] { ran.push_back(3); });
    auto early = ScheduledWake::after(1s, [&] { ran.push_back(1); });
    auto cancelled = ScheduledWake::after(2s, [&] { ran.push_back(2); });
    cancelled.cancel();
    cancelled.cancel(); // twice does nothing
    {
        // Due at the same 1 s as `early`, so if leaving the scope did not cancel it, a 4 would
        // appear in the first check after the clock moves.
        auto dropped = ScheduledWake::after(1s, [&] { ran.push_back(4); }); // dropping cancels
    }
    EXPECT_TRUE(ran.empty()) << "nothing runs inside the call that schedules it";
    const auto start = tess::now();
    clock->advance(2500ms);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    clock->advance(500ms);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_EQ(tess::now() - start, 3s);
    // Cancelled and dropped wakes must leave nothing behind in the clock either, not merely fail
    // to run.
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

// A status is an answer, not a failure: a 404 or 503 arrives with its head and body and no error
// code. Error codes are kept for exchanges that did not bring a whole answer.
TEST_F(HttpSessionTest, AnswerOfAnyStatusIsDeliveredWithItsBodyAndNoError)
{
    // One status at least from each class after 1xx, with 299 and 300 on the two sides of the
    // success range. 204 stands for an answer that has no body, so its data must be empty.
    for (int status : {200, 204, 299, 300, 401, 404, 500, 503}) {
        server.setHandler([status](const auto&, const auto& connection) {
            connection->respond(status, status == 204 ? "" : "body " + std::to_string(status));
        });
        auto s = session();
        auto outcome = std::make_shared<Outcome>();
        start(*s, get("/status"), {}, outcome);
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
        ASSERT_TRUE(outcome->response) << status;
        EXPECT_EQ(outcome->response->statusCode, status);
        EXPECT_FALSE(outcome->errorCode) << status;
        EXPECT_EQ(outcome->data, status == 204 ? "" : "body " + std::to_string(status));
        EXPECT_EQ(outcome->completions, 1);
    }
}

TEST_F(HttpSessionTest, HeadersOfTheRequestReachTheServerAndTheAnswersHeadersComeBack)
{
    server.setHandler([](const auto&, const auto& connection) {
        connection->respond(200, "{}", {{"Content-Type", "application/json"}, {"ETag", "\"abc\""}});
    });
    auto s = session();
    auto outcome = std::make_shared<Outcome>();
    // The escapes must reach the server as written. Decoding them on the way would turn the value
    // into `/a?b` and change what the query says.
    Request request = get("/api/bus/state?x=%2Fa%3Fb");
    request.setHeader("Authorization", "Basic OnNlY3JldA==");
    start(*s, request, {}, outcome);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, "/api/bus/state?x=%2Fa%3Fb");
    EXPECT_EQ(received[0].header("Authorization"), "Basic OnNlY3JldA==");
    // The server wrote `ETag`, so this lookup also shows that header names are matched without
    // regard to case.
    EXPECT_EQ(outcome->response->header("etag"), "\"abc\"");
    EXPECT_EQ(outcome->response->expectedContentLength, 2);
}

TEST_F(HttpSessionTest, RefusedConnectionIsCannotConnectToHost)
{
    // Finds a port with nobody behind it: listening on port 0 lets the system choose a free one,
    // and the number must be read before the close because a closed server reports none.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const auto port = closed.serverPort();
    closed.close();
    auto s = session();
    auto outcome = std::make_shared<Outcome>();
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/bus/state";
    start(*s, request, {}, outcome);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
    EXPECT_EQ(outcome->errorCode, -1004);
}

// A good status does not make a success. The head is delivered as it arrives, so the callbacks
// have already seen a 200 when the body stops at 600 of 1000 bytes, and only the completion tells
// that the answer was cut.
TEST_F(HttpSessionTest, BodyCutShortAfterASuccessfulHeadIsAFailure)
{
    server.setHandler([](const auto&, const auto& connection) {
        connection->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'x'));
        connection->close();
    });
    auto s = session();
    auto outcome = std::make_shared<Outcome>();
    start(*s, get("/cut"), {}, outcome);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
    ASSERT_TRUE(outcome->response);
    // The length the head announced, not the count of bytes that came.
    EXPECT_EQ(outcome->response->expectedContentLength, 1000);
    EXPECT_EQ(outcome->errorCode, -1005);
}

// A chunked body ends with a chunk of size zero. Here the first chunk is whole and then the
// connection closes, so the bytes look complete and only the missing last chunk shows the cut.
TEST_F(HttpSessionTest, ChunkedBodyWithoutItsLastChunkIsAFailure)
{
    server.setHandler([](const auto&, const auto& connection) {
        connection->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
        connection->close();
    });
    auto s = session();
    auto outcome = std::make_shared<Outcome>();
    start(*s, get("/chunked"), {}, outcome);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
    EXPECT_TRUE(outcome->errorCode);
}

TEST_F(HttpSessionTest, SilentServerTimesOutAfterTheRequestTimeOutAndNotBefore)
{
    // Keeping the connection here without writing to it makes the server silent but still
    // connected.
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& connection) { held = connection; });
    auto s = session(2, 4);
    auto outcome = std::make_shared<Outcome>();
    start(*s, get("/stall"), {}, outcome);
    // The request must be at the server before the clock moves, so that the time that passes is
    // spent waiting for the answer and not for the connection.
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held != nullptr; }));
    clock->advance(1900ms);
    // A completion is delivered through the event loop, so the loop has to run before the test can
    // say that there was none.
    tess::test::drainEvents();
    EXPECT_FALSE(outcome->completed);
    // 1900 ms and 100 ms make exactly the 2 s limit. The limit of 4 s for the whole task is still
    // far off, so it cannot be what ends this one.
    clock->advance(100ms);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
    EXPECT_EQ(outcome->errorCode, -1001);
}

// Shows which limit wins. With the session's 100 s idle and 4 s in all, the task ends at 4.0 s but
// not at 3.9 s. A request that asks for 60 s itself outlives those 4 s, is still running at 59 s
// and ends at 60 s.
TEST_F(HttpSessionTest, ResourceLimitBoundsTheWholeTaskButNeverCutsALongerRequestTimeOut)
{
    // An empty `requestTimeout` leaves the session's own limits in force. `advance` is the time in
    // seconds from the start, passed in one step.
    struct Case {
        std::optional<double> requestTimeout;
        double advance;
        bool timedOut;
    };
    const Case cases[] = {
        {std::nullopt, 4.0, true},                      // session: 100 s idle, 4 s in all
        {std::nullopt, 3.9, false}, {60.0, 4.0, false}, // the request's own 60 s wins over the session's 4 s
        {60.0, 59.0, false},        {60.0, 60.0, true},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<ScriptedHttpServer::Connection>> held;
        // Set anew for each case because it refers to that case's own `held`.
        server.setHandler([&](const auto&, const auto& connection) { held.push_back(connection); });
        auto s = session(100, 4);
        auto outcome = std::make_shared<Outcome>();
        Request request = get("/prune");
        if (c.requestTimeout)
            request.timeoutInterval = std::chrono::duration<double>(*c.requestTimeout);
        start(*s, request, {}, outcome);
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return !held.empty(); }));
        // The clock is given whole nanoseconds, and a duration in floating-point seconds converts
        // to those only through an explicit cast.
        clock->advance(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.advance)));
        if (c.timedOut) {
            ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; })) << c.advance;
            EXPECT_EQ(outcome->errorCode, -1001);
        } else {
            // When no end is expected there is nothing to wait for, so the pending events are run
            // once and the task must still be open.
            tess::test::drainEvents();
            EXPECT_FALSE(outcome->completed) << c.advance;
        }
    }
}

TEST_F(HttpSessionTest, TrickleKeepsTheIdleLimitAwayButNotTheWholeTaskLimit)
{
    // Idle 2 s, 5 s in all. Bytes every 1.5 s hold off the idle limit; the whole-task limit still
    // ends the task at 5 s. Once the bytes stop, the idle limit counts from the last of them.
    struct Case {
        // With three pieces the bytes come at 1.5, 3.0 and 4.5 s, so the idle limit would end the
        // task at 6.5 s and the 5 s limit comes first. With one piece at 1.5 s the idle limit ends
        // it at 3.5 s, before the 5 s limit.
        int trickles; // pieces of body, 1.5 s apart after the head
        // This and `endsBy` are counted from the start of the task, not from the last byte. They
        // lie 100 ms apart, on the two sides of the limit that applies.
        std::chrono::milliseconds quietUntilNotYet;
        std::chrono::milliseconds endsBy;
    };
    const Case cases[] = {
        {3, 4900ms, 5000ms}, // activity up to 4.5 s: only the 5 s limit ends it
        {1, 3400ms, 3500ms}, // last byte at 1.5 s: idle for 2 s at 3.5 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trickles);
        std::shared_ptr<ScriptedHttpServer::Connection> held;
        server.setHandler([&](const auto&, const auto& connection) {
            held = connection;
            connection->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        });
        auto s = session(2, 5);
        auto outcome = std::make_shared<Outcome>();
        start(*s, get("/trickle"), {}, outcome);
        // The head counts as activity too, so it must have been read while the clock still stands
        // at zero, or the times in the table would shift.
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return held != nullptr && outcome->response; }));
        std::chrono::milliseconds elapsed{0};
        for (int piece = 0; piece < c.trickles; ++piece) {
            clock->advance(1500ms);
            elapsed += 1500ms;
            held->write("x");
            // Each byte has to be read by the client before the next step. Two steps without that
            // would be 3 s of silence to the client and end the task through the 2 s idle limit.
            ASSERT_TRUE(
                tess::test::runEventsUntil([&] { return outcome->data.size() == std::size_t(piece + 1); }));
            ASSERT_FALSE(outcome->completed) << elapsed.count();
        }
        // What is left up to the earlier mark: 4900 - 4500 = 400 ms in the first case and 3400 -
        // 1500 = 1900 ms in the second.
        clock->advance(c.quietUntilNotYet - elapsed);
        tess::test::drainEvents();
        EXPECT_FALSE(outcome->completed);
        clock->advance(c.endsBy - c.quietUntilNotYet);
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
        EXPECT_EQ(outcome->errorCode, -1001);
    }
}

// Cancelling only asks for the end. The completion comes from the event loop later, so a caller
// may cancel while holding state that its own completion callback changes. A second cancel, or an
// answer that arrives afterwards, must add nothing.
TEST_F(HttpSessionTest, CancelEndsWithCancelledLaterAndExactlyOnce)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& connection) { held = connection; });
    auto s = session();
    auto outcome = std::make_shared<Outcome>();
    auto task = start(*s, get("/stall"), {}, outcome);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held != nullptr; }));
    task->cancel();
    task->cancel();
    EXPECT_FALSE(outcome->completed); // never inside cancel()
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
    EXPECT_EQ(outcome->errorCode, -999);
    // The server still answers the request it holds. Neither a second completion nor any data may
    // come of it.
    held->respond(200, "late");
    tess::test::drainEvents();
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_TRUE(outcome->data.empty());
}

// Both requests are at the server before the call, so these are running exchanges that end, not
// tasks still waiting to be sent.
TEST_F(HttpSessionTest, CancelAllEndsEveryRunningTask)
{
    std::vector<std::shared_ptr<ScriptedHttpServer::Connection>> held;
    server.setHandler([&](const auto&, const auto& connection) { held.push_back(connection); });
    auto s = session();
    auto first = std::make_shared<Outcome>();
    auto second = std::make_shared<Outcome>();
    start(*s, get("/a"), {}, first);
    start(*s, get("/b"), {}, second);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held.size() == 2; }));
    s->cancelAllTasks();
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return first->completed && second->completed; }));
    EXPECT_EQ(first->errorCode, -999);
    EXPECT_EQ(second->errorCode, -999);
    // Tasks that have completed are no longer counted by the session, which would otherwise go on
    // holding them.
    EXPECT_EQ(s->runningTaskCount(), 0u);
}

// The three sources of a body (bytes, a file, and zeros that are never held as a file or string by
// the request) must look alike to the server and report the same progress.
TEST_F(HttpSessionTest, BodiesFromBytesFilesAndZerosArriveWholeWithProgress)
{
    // The 17 bytes over 3 MiB make the last piece a short one, so a loop that sends only full
    // pieces would lose them.
    const std::string payload(3 * 1024 * 1024 + 17, 'p');
    // The process id in the name keeps test processes that run at the same time from writing to
    // the same file.
    const auto file =
        std::filesystem::temp_directory_path() / ("tess-http-upload-" + std::to_string(getpid()));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before an upload reads it.
    std::ofstream(file, std::ios::binary) << payload;
    const std::string zeros(payload.size(), '\0');
    const auto zeroBody = tess::http::ZeroBytes{static_cast<std::int64_t>(zeros.size())};
    // Each body is paired with a pointer to the bytes it should arrive as: the first two share
    // `payload`, and the third is compared with a real string of zeros.
    for (const auto& [body, expected] : std::vector<std::pair<tess::http::RequestBody, const std::string*>>{
             {payload, &payload}, {file, &payload}, {zeroBody, &zeros}}) {
        auto s = session();
        auto outcome = std::make_shared<Outcome>();
        Request request = get("/api/worker/object/a");
        request.method = "PUT";
        start(*s, request, body, outcome);
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
        EXPECT_FALSE(outcome->errorCode);
        const auto received = server.received();
        EXPECT_EQ(received.back().method, "PUT");
        // Compared inside a plain truth check so that a mismatch does not print megabytes of body.
        EXPECT_TRUE(received.back().body == *expected);
        // The last report must reach the announced total. A final piece that was sent but not
        // reported would leave it short.
        EXPECT_EQ(outcome->lastTotalSent, static_cast<std::int64_t>(expected->size()));
        EXPECT_EQ(outcome->lastExpectedToSend, static_cast<std::int64_t>(expected->size()));
    }
    std::filesystem::remove(file);
}

TEST_F(HttpSessionTest, AStretchOfAFileIsSentAsTheWholeBody)
{
    // 200000 bytes repeating every 23, so a stretch read from a slightly wrong offset does not
    // match.
    std::string contents;
    for (int i = 0; i < 200000; ++i)
        contents += static_cast<char>('a' + i % 23);
    const auto file =
        std::filesystem::temp_directory_path() / ("tess-http-range-" + std::to_string(getpid()));
    std::ofstream(file, std::ios::binary) << contents;
    // `sent` tells whether the stretch lies inside the file. 131071 + 68929 is exactly 200000 and
    // is sent, an empty stretch is sent as an empty body, and 199990 + 11 is one byte too many and
    // is not.
    struct Case {
        std::int64_t offset, length;
        bool sent;
    };
    for (const auto& c : std::vector<Case>{
             {0, 65536, true},
             {131071, 68929, true}, // the last stretch, up to the file's end
             {199999, 1, true},
             {5, 0, true},
             {199990, 11, false}, // past the end
         }) {
        auto s = session();
        auto outcome = std::make_shared<Outcome>();
        Request request = get("/api/worker/multipart/a");
        request.method = "PUT";
        // The server's record grows over all the cases, so a request that must not be sent is
        // detected by comparing with the count taken here.
        const auto before = server.received().size();
        start(*s, request, tess::http::FileRange{file, c.offset, c.length}, outcome);
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));
        EXPECT_EQ(!outcome->errorCode, c.sent) << c.offset;
        if (!c.sent) {
            // A stretch beyond the file fails the task before anything goes out. A shorter body is
            // not sent in its place.
            EXPECT_EQ(outcome->errorCode, -3001);
            EXPECT_EQ(server.received().size(), before);
            continue;
        }
        EXPECT_TRUE(server.received().back().body ==
                    contents.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)))
            << c.offset;
        EXPECT_EQ(outcome->lastExpectedToSend, c.length);
    }
    std::filesystem::remove(file);
}

// Both failures are found before a connection is used, and they reach the caller through the
// completion like any other, with different codes for the file and the URL.
TEST_F(HttpSessionTest, MissingUploadFileAndBadUrlFailWithoutSending)
{
    auto s = session();
    auto missing = std::make_shared<Outcome>();
    Request request = get("/upload");
    request.method = "PUT";
    start(*s, request, std::filesystem::path("/nonexistent/tess/file"), missing);
    auto bad = std::make_shared<Outcome>();
    Request badRequest;
    // Not valid on two counts: a space in the host, and a port above 65535.
    badRequest.url = "http://exa mple:99999/";
    start(*s, badRequest, {}, bad);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return missing->completed && bad->completed; }));
    EXPECT_EQ(missing->errorCode, -1100);
    EXPECT_EQ(bad->errorCode, -1000);
    EXPECT_TRUE(server.received().empty());
}

TEST_F(HttpSessionTest, DestroyingTheSessionCompletesItsTasks)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& connection) { held = connection; });
    auto s = session();
    auto outcome = std::make_shared<Outcome>();
    start(*s, get("/stall"), {}, outcome);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held != nullptr; }));
    // No events are run between this and the checks, so the completion must be delivered inside
    // the destructor. That differs from `cancel()`, which delivers it later.
    s.reset();
    EXPECT_TRUE(outcome->completed);
    EXPECT_EQ(outcome->errorCode, -999);
}

// Every way an answer can end on the wire. A task succeeds only when its body ended as its head said:
// at the announced length, at the last chunk, or (for an answer that announces neither) at the close.
// Each answer is written in pieces so that the framing is read across reads too.
TEST_F(HttpSessionTest, AnAnswerSucceedsOnlyWhenItsBodyEndedAsItsHeadSaid)
{
    // One answer as the server writes it and what the task must make of it. `body` is what the
    // callbacks received, which for a failed answer is the part that came before the failure.
    struct Case {
        const char* name;
        std::vector<std::string> pieces; // written one event-loop turn apart, then the connection closes
        std::optional<int> errorCode;
        std::string body;
        std::string method = "GET";
    };
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // -1005 stands for a connection that closed too early and -1011 for bytes that cannot be read
    // as an answer. For example, a chunk of size `a` announces ten bytes; after `hello` five are
    // missing, so the close is a loss, with those five already delivered. In the other direction,
    // a length of 4 followed by `whole` gives `whol` and succeeds. A HEAD answer announces 100
    // bytes and is complete with none.
    const Case cases[] = {
        {"whole chunked body",
         {chunkedHead, "5\r\nhel", "lo\r\n6\r\n world\r\n0\r\n\r\n"},
         std::nullopt,
         "hello world"},
        {"chunk extensions and trailers",
         {chunkedHead + "5;name=v\r\nhello\r\n0\r\nDigest: x\r\n", "\r\n"},
         std::nullopt,
         "hello"},
        {"chunked body cut inside a chunk", {chunkedHead, "a\r\nhello"}, -1005, "hello"},
        {"chunked body cut before its last chunk", {chunkedHead, "5\r\nhello\r\n"}, -1005, "hello"},
        {"chunked body cut after the last chunk's size",
         {chunkedHead, "5\r\nhello\r\n0\r\n"},
         -1005,
         "hello"},
        {"chunked 503 cut short",
         {"HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbu"},
         -1005,
         "bu"},
        {"chunk size that is not hexadecimal", {chunkedHead, "zz\r\nhello\r\n0\r\n\r\n"}, -1011, ""},
        {"length body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "12345"}, -1005, "12345"},
        {"length 503 cut short", {"HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nbusy"}, -1005, "busy"},
        {"whole length body then close",
         {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "whole"},
         std::nullopt,
         "whol"},
        {"body ended by the close",
         {"HTTP/1.1 200 OK\r\n\r\nuntil ", "the close"},
         std::nullopt,
         "until the close"},
        {"interim answer before the real one",
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         std::nullopt,
         "ok"},
        {"another 1xx status is the answer itself", {"HTTP/1.1 199 Odd\r\n\r\n"}, std::nullopt, ""},
        {"closed inside the head", {"HTTP/1.1 200 OK\r\nContent-Le"}, -1005, ""},
        {"closed before any answer", {}, -1005, ""},
        {"not an HTTP answer", {"SSH-2.0-OpenSSH\r\n\r\n"}, -1011, ""},
        {"two different lengths",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
         -1011,
         ""},
        {"no body for a HEAD request",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
         std::nullopt,
         "",
         "HEAD"},
    };
    for (const auto& c : cases) {
        server.setHandler([&](const auto&, const auto& connection) {
            // Each piece a few milliseconds after the one before, so that the client reads them apart.
            int delay = 0;
            // The delays add up: the pieces go out at 5, 10, 15 ms and so on, and the close comes
            // 5 ms after the last, or at 5 ms when there are none. These timers run in real time,
            // not on the virtual clock. Connection and piece are captured by value because the
            // handler has returned when they fire.
            for (const auto& piece : c.pieces)
                QTimer::singleShot(delay += 5, [connection, piece] { connection->write(piece); });
            QTimer::singleShot(delay + 5, [connection] { connection->close(); });
        });
        auto s = session();
        auto outcome = std::make_shared<Outcome>();
        Request request = get("/framing");
        request.method = c.method;
        start(*s, request, {}, outcome);
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; })) << c.name;
        EXPECT_EQ(outcome->errorCode, c.errorCode) << c.name;
        EXPECT_EQ(outcome->data, c.body) << c.name;
        EXPECT_EQ(outcome->completions, 1) << c.name;
    }
}

// Five tasks compete for two connections. Task 2 is cancelled while it waits, so when places come
// free the waiting ones follow in the order they were started: first 3, then 4.
TEST_F(HttpSessionTest, TasksBeyondTheConnectionLimitWaitForOneToEnd)
{
    std::vector<std::shared_ptr<ScriptedHttpServer::Connection>> held;
    server.setHandler([&](const auto&, const auto& connection) { held.push_back(connection); });
    SessionConfiguration configuration;
    // The smallest limit that shows both several requests running together and others kept
    // waiting.
    configuration.httpMaximumConnectionsPerHost = 2;
    Session s(configuration);
    std::vector<std::shared_ptr<Outcome>> outcomes;
    std::vector<std::shared_ptr<tess::http::Task>> tasks;
    for (int i = 0; i < 5; ++i) {
        outcomes.push_back(std::make_shared<Outcome>());
        tasks.push_back(start(s, get("/wait/" + std::to_string(i)), {}, outcomes.back()));
    }
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held.size() == 2; }));
    // Gives a third request the chance to arrive, so that the count below really shows the limit
    // holding.
    tess::test::drainEvents();
    EXPECT_EQ(server.received().size(), 2u);
    // A waiting task that is cancelled ends at once and never takes a connection.
    tasks[2]->cancel();
    // Both connections are still held here, so the cancelled task ends without having had a turn.
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcomes[2]->completed; }));
    EXPECT_EQ(outcomes[2]->errorCode, -999);
    held[0]->respond(200, "a");
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held.size() == 3; }));
    // The answer to task 0 freed one place. Received requests are numbered by arrival, so index 2
    // is the third to arrive, and it is task 3 because task 2 has gone.
    EXPECT_EQ(server.received()[2].target, "/wait/3");
    // `held` follows arrival as well: entry 1 is task 1 and entry 2 is task 3.
    held[1]->respond(200, "b");
    held[2]->respond(200, "d");
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held.size() == 4; }));
    EXPECT_EQ(server.received()[3].target, "/wait/4");
    held[3]->respond(200, "e");
    ASSERT_TRUE(tess::test::runEventsUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o->completed; });
    }));
    for (int i : {0, 1, 3, 4})
        EXPECT_FALSE(outcomes[i]->errorCode) << i;
    // Four requests for five tasks: the cancelled one was not sent at any later point either.
    EXPECT_EQ(server.received().size(), 4u);
}

// The kill tests' and paced clocks' seam: a task's request is told before it goes out, its answer as it
// arrives, before the task's own callbacks see it, and its end before its completion; a request that is
// never sent is never told.
TEST_F(HttpSessionTest, TheExchangeObserverIsToldBeforeSendingBeforeTheAnswerIsReadAndAtTheEnd)
{
    // Guards the list so that the observer, the server and the callbacks may add to it from
    // different threads.
    std::mutex lock;
    std::vector<std::string> events;
    const auto note = [&](const std::string& event) {
        std::lock_guard guard(lock);
        events.push_back(event);
    };
    server.setHandler([&](const auto&, const auto& connection) {
        note("server");
        connection->respond(200, "done");
    });
    tess::http::setExchangeObserverForTesting([&](tess::http::ExchangeMoment moment, const Request& request) {
        const char* name = moment == tess::http::ExchangeMoment::sending    ? "sending "
                           : moment == tess::http::ExchangeMoment::answered ? "answered "
                                                                            : "ended ";
        // Keeps only the end of the URL from its last slash, `/object` here, because the server's
        // port differs from run to run.
        note(name + request.method + " " + request.url.substr(request.url.rfind('/')));
    });
    // Process-wide: gone again however the test ends.
    struct Uninstall {
        // Runs even when an assertion leaves the test early. Declared after the list and the lock,
        // it is destroyed before them, so no later exchange can call an observer that refers to
        // locals that are gone.
        ~Uninstall() { tess::http::setExchangeObserverForTesting(nullptr); }
    } uninstall;
    auto s = session();
    auto outcome = std::make_shared<Outcome>();
    tess::http::TaskCallbacks callbacks;
    callbacks.didReceiveResponse = [&](const Response&) { note("response"); };
    callbacks.didComplete = [outcome, &note](std::exception_ptr) {
        note("complete");
        outcome->completed = true;
    };
    Request request = get("/object");
    request.method = "DELETE";
    s->makeTask(request, {}, std::move(callbacks))->resume();
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return outcome->completed; }));

    // This task fails without a request being sent. Its recorder adds nothing to the list, but the
    // observer would if it were told, so the exact list below also proves that it was not.
    Request bad;
    bad.url = "not a url";
    auto failed = std::make_shared<Outcome>();
    start(*s, bad, {}, failed);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return failed->completed; }));
    // `server` between `sending` and `answered` shows that the observer hears of a request before
    // the server has it, and `ended` before `complete` that it hears of the end before the task's
    // owner does.
    EXPECT_EQ(events, (std::vector<std::string>{"sending DELETE /object", "server", "answered DELETE /object", "response",
                                                "ended DELETE /object", "complete"}));
}

// A follow-up request rides on its carrier's connection right behind the carrier's body (HTTP/1.1
// pipelining): its answer is read there only after a whole 2xx answer to the carrier; after any other
// end of the carrier it ends cancelled without its answer being read; a connection that closes before
// its answer came sends it again on its own; its time-outs run from the carrier's end.
namespace {

// Sets up an upload and a read that follows it, each from a session of its own with its own
// limits. The member `get` hides the base fixture's method of that name, so requests are built by
// hand here.
struct HttpFollowUpTaskTest : HttpSessionTest {
    // Uploads wait long; the reads behind them 2 s without data, 4 s in all.
    std::unique_ptr<Session> transfers = session(900, 14400);
    // Much shorter limits than the upload's, so a read that took its limits from the upload, or
    // started them too early, would end at a visibly different time.
    std::unique_ptr<Session> reads = session(2, 4);
    std::shared_ptr<Outcome> put = std::make_shared<Outcome>();
    std::shared_ptr<Outcome> get = std::make_shared<Outcome>();
    std::shared_ptr<tess::http::Task> putTask;
    std::shared_ptr<tess::http::Task> getTask;
    // Every request as it arrived, with the connection it came on.
    std::vector<std::pair<std::string, std::shared_ptr<ScriptedHttpServer::Connection>>> arrivals;

    // The upload's callbacks record into `put` unless others are given.
    void startPair(std::string body = std::string(1000, 'p'),
                   std::optional<tess::http::TaskCallbacks> uploadCallbacks = std::nullopt)
    {
        Request upload;
        upload.url = server.url("/object?put");
        upload.method = "PUT";
        Request read;
        read.url = server.url("/object?get");
        read.setHeader("Authorization", "Basic OnNlY3JldA==");
        read.timeoutInterval = std::chrono::duration<double>(2.0);
        // The upload is made but not yet started, because a follow-up can ride only behind a
        // carrier that has not begun.
        putTask = transfers->makeTask(upload, std::move(body),
                                      uploadCallbacks ? std::move(*uploadCallbacks) : recording(put));
        getTask = reads->makeFollowUpTask(*putTask, read, recording(get));
        // The read is started before the upload, so it is already waiting when the upload's body
        // goes out.
        getTask->resume();
        putTask->resume();
    }

    // Records arrivals and lets `answer` answer each (by method), or holds it when it returns false.
    void answerWith(std::function<bool(const ScriptedHttpServer::Received&,
                                       const std::shared_ptr<ScriptedHttpServer::Connection>&)>
                        answer)
    {
        server.setHandler([this, answer](const auto& received, const auto& connection) {
            // Recorded before `answer` runs, so a callback that counts arrivals already finds the
            // present request among them.
            arrivals.emplace_back(received.method, connection);
            answer(received, connection);
        });
    }

    // Answers nothing; `held` becomes the connection the read arrived on.
    void holdAnswers(std::shared_ptr<ScriptedHttpServer::Connection>& held)
    {
        // `held` is captured by reference and must live as long as this handler. It becomes set
        // only when the read arrives, which tells a test that the upload's whole body has gone
        // before it.
        answerWith([&held](const auto& received, const auto& connection) {
            if (received.method == "GET")
                held = connection;
            return true;
        });
    }

    std::size_t arrived(const std::string& method) const
    {
        return static_cast<std::size_t>(std::count_if(
            arrivals.begin(), arrivals.end(), [&](const auto& each) { return each.first == method; }));
    }

    // The next case of a table: no arrivals, and outcomes that have not ended.
    void startCase()
    {
        // The outcomes are replaced rather than cleared, since callbacks of the previous case may
        // still hold the old ones.
        arrivals.clear();
        put = std::make_shared<Outcome>();
        get = std::make_shared<Outcome>();
    }

    // When a read arrives, the upload's answer (none when empty) is written ahead of it on the first
    // read's connection, and `answerRead` then deals with the read, told how many reads have arrived.
    void answerTheUploadAheadOfTheRead(
        std::string uploadAnswer,
        std::function<void(const std::shared_ptr<ScriptedHttpServer::Connection>&, std::size_t reads)>
            answerRead)
    {
        // The upload gets no answer when it arrives. Writing it only once the read is in shows
        // that the read was sent without waiting for it.
        answerWith([this, uploadAnswer = std::move(uploadAnswer),
                    answerRead = std::move(answerRead)](const auto& received, const auto& connection) {
            if (received.method != "GET")
                return true;
            const auto reads = arrived("GET");
            // Only for the first read: one that is sent again comes on a connection where no
            // upload is waiting for an answer.
            if (reads == 1 && !uploadAnswer.empty())
                connection->write(uploadAnswer);
            answerRead(connection, reads);
            return true;
        });
    }

    // Waits for both ends, not for success. The callers check the error codes.
    bool runUntilBothEnd()
    {
        return tess::test::runEventsUntil([&] { return put->completed && get->completed; });
    }
};

} // namespace

TEST_F(HttpFollowUpTaskTest, TheReadLeavesBehindTheBodyBeforeTheUploadIsAnsweredAndIsAnsweredOnItsConnection)
{
    answerWith([](const auto&, const auto&) { return false; }); // hold both
    startPair(std::string(300 * 1024, 'b'));                    // a body sent in pieces
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return arrived("GET") == 1; }));
    // Exactly the upload and the read, in that order: had the body's pieces been mistaken for
    // requests, or the read sent between them, this would not hold.
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].first, "PUT");
    EXPECT_EQ(arrivals[0].second, arrivals[1].second) << "both requests on one connection";
    const auto received = server.received();
    EXPECT_EQ(received[0].bodySize, 300u * 1024);
    EXPECT_EQ(received[1].target, "/object?get");
    EXPECT_EQ(received[1].header("Authorization"), "Basic OnNlY3JldA==");
    // A read without a body must not announce a length, not even zero.
    EXPECT_EQ(received[1].header("Content-Length"), "");
    EXPECT_FALSE(put->completed);

    // The answers in order, in one write: the read's answer comes with the end of the upload's.
    const auto connection = arrivals[0].second;
    // Nothing but the first answer's length of 2 marks where it ends, so the client must stop
    // after `ok` and keep the remaining bytes for the read, whose own body is 8 bytes including
    // the line feed.
    connection->write(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"
        "{\"a\":1}\n");
    ASSERT_TRUE(runUntilBothEnd());
    EXPECT_FALSE(put->errorCode);
    EXPECT_EQ(put->data, "ok");
    EXPECT_FALSE(get->errorCode);
    ASSERT_TRUE(get->response);
    EXPECT_EQ(get->response->statusCode, 200);
    EXPECT_EQ(get->data, "{\"a\":1}\n");
    EXPECT_EQ(get->completions, 1);

    // The connection is kept after the read's answer: the next request goes over it.
    answerWith([](const auto&, const auto& connection) {
        connection->respond(200, "again");
        return true;
    });
    auto next = std::make_shared<Outcome>();
    Request again;
    again.url = server.url("/next");
    reads->makeTask(again, {}, recording(next))->resume();
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return next->completed; }));
    EXPECT_EQ(next->data, "again");
    // The same connection as the upload's shows that it was left clean at the end of the second
    // answer and returned for use by a later request.
    EXPECT_EQ(arrivals.back().second, connection);
}

// An answer to the read that came with the upload's is in hand when the upload's answer ends: the
// read ends on that same turn of the event loop, right after the upload's end was delivered.
TEST_F(HttpFollowUpTaskTest, AReadWhoseAnswerCameWithTheUploadsEndsOnTheUploadsTurnAfterIt)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    holdAnswers(held);
    // Whether the read had ended when the upload's end was delivered.
    std::optional<bool> readEndedBeforeUpload;
    auto watched = recording(put);
    // Wraps the recording callback: the old one is moved into the new one as `end`, and the state
    // of the read is noted before the upload is marked as completed.
    watched.didComplete = [this, &readEndedBeforeUpload,
                           end = std::move(watched.didComplete)](std::exception_ptr error) {
        readEndedBeforeUpload = get->completed;
        end(error);
    };
    startPair(std::string(1000, 'p'), std::move(watched));
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held != nullptr; }));

    held->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"
                "{\"a\":1}\n");
    // The events run one turn at a time (each waits for something to happen), up to the turn that
    // ends the upload.
    for (int turn = 0; turn < 1000 && !put->completed; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // The loop above runs single turns and stops right after the one that completed the upload. No
    // events are run from here on, so the read must already have ended for the checks below to
    // hold. The usual waiting helper could hide an extra turn.
    ASSERT_TRUE(put->completed);
    EXPECT_FALSE(put->errorCode);
    EXPECT_EQ(put->data, "ok");
    ASSERT_TRUE(readEndedBeforeUpload.has_value());
    EXPECT_FALSE(*readEndedBeforeUpload) << "the upload's end is delivered first";
    EXPECT_TRUE(get->completed) << "the read's answer in hand waited for another turn";
    EXPECT_FALSE(get->errorCode);
    EXPECT_EQ(get->data, "{\"a\":1}\n");
    EXPECT_EQ(get->completions, 1);
}

// The read is already at the server when the upload fails, so it cannot be called back. It must
// end as cancelled, without its answer being read and without being sent again.
TEST_F(HttpFollowUpTaskTest, AnUploadThatFailsNeverHasItsReadAnswered)
{
    // The server answers the read whatever became of the upload's answer; that answer is never read.
    struct Case {
        const char* name;
        std::string uploadAnswer; // empty: no answer
        bool closeAfter;
        // What the test does when the server stays silent. The cases with a written answer fail
        // the upload by themselves and need nothing more.
        enum class Then { nothing, cancelUpload, waitPastTheUploadsLimit } then;
    };
    // In the case cut short, 100 bytes are announced, so the read's answer written behind `short`
    // counts as part of the upload's body, which the close still ends too early. Taking those
    // bytes for an answer to the read would be wrong.
    const Case cases[] = {
        {"refused", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfull", false,
         Case::Then::nothing},
        {"other 4xx", "HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n", false, Case::Then::nothing},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true, Case::Then::nothing},
        {"malformed", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false, Case::Then::nothing},
        {"cancelled", "", false, Case::Then::cancelUpload},
        {"timed out", "", false, Case::Then::waitPastTheUploadsLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        // A limit of 3 s without activity, so that one step of the clock can end the upload in the
        // last case.
        transfers = session(3, 14400);
        answerTheUploadAheadOfTheRead(c.uploadAnswer, [&c](const auto& connection, std::size_t) {
            if (c.uploadAnswer.empty())
                return;
            connection->respond(200, "{\"size\":1000}");
            if (c.closeAfter)
                connection->close();
        });
        startPair();
        // The upload may be cancelled or timed out only after the read has left, since that is the
        // state under test.
        ASSERT_TRUE(tess::test::runEventsUntil([&] { return arrived("GET") == 1; }));
        if (c.then == Case::Then::cancelUpload)
            putTask->cancel();
        if (c.then == Case::Then::waitPastTheUploadsLimit)
            clock->advance(3s);
        ASSERT_TRUE(runUntilBothEnd());
        // A whole answer with a refusing status, such as 500, ends the upload without an error
        // code, because a status is an answer. The read is cancelled all the same: it depends on a
        // 2xx status, not on the absence of an error. A cut, unreadable or missing answer gives
        // the upload an error.
        if (c.uploadAnswer.find(" 200 ") == std::string::npos && !c.uploadAnswer.empty() &&
            c.uploadAnswer.find("2x0") == std::string::npos) {
            EXPECT_FALSE(put->errorCode);
            ASSERT_TRUE(put->response);
            EXPECT_NE(put->response->statusCode / 100, 2);
        } else {
            EXPECT_TRUE(put->errorCode);
        }
        EXPECT_EQ(get->errorCode, -999);
        EXPECT_FALSE(get->response) << "the read's answer was never read";
        EXPECT_EQ(get->data, "");
        EXPECT_EQ(get->completions, 1);
        EXPECT_EQ(arrived("GET"), 1u) << "and it was not sent again";
    }
}

// The upload succeeded, so the read is still wanted, and losing the connection before its answer
// is no reason to fail it. It is sent a second time and takes the answer from there.
TEST_F(HttpFollowUpTaskTest, AReadWhoseConnectionClosesBeforeItsAnswerGoesAgainOnItsOwn)
{
    struct Case {
        const char* name;
        // How the server answers the upload on the first connection before it closes it.
        std::string uploadAnswer;
    };
    const Case cases[] = {
        {"answered, then closed", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"answered with close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        // The first read finds its connection closed after the upload's answer, and the second is
        // answered. In one case the close comes without notice, in the other the head announces
        // it.
        answerTheUploadAheadOfTheRead(c.uploadAnswer, [](const auto& connection, std::size_t reads) {
            if (reads == 1)
                connection->close();
            else
                connection->respond(200, "record");
        });
        startPair();
        ASSERT_TRUE(runUntilBothEnd());
        EXPECT_FALSE(put->errorCode);
        EXPECT_EQ(put->data, "ok");
        EXPECT_FALSE(get->errorCode);
        EXPECT_EQ(get->data, "record");
        // Two arrivals: one behind the upload and one alone. The caller sees a single successful
        // completion.
        ASSERT_EQ(arrived("GET"), 2u);
        EXPECT_NE(arrivals.back().second, arrivals.front().second) << "sent again on another connection";
    }
}

// The upload's head is the callee's to keep: one that moves it away (as the daemon client keeps every
// answer's head) leaves the upload's judgement of its answer and its connection as they were.
TEST_F(HttpFollowUpTaskTest, AnUploadHeadTheCalleeTakesAwayStillDecidesWhereTheReadIsAnswered)
{
    struct Case {
        const char* name;
        std::string uploadAnswer;
        bool readOnTheUploadsConnection;
    };
    const Case cases[] = {
        {"kept open",
         "HTTP/1.1 200 OK\r\nETag: \"an etag longer than a short string\"\r\nContent-Length: 2\r\n\r\nok",
         true},
        {"closed by the server",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nETag: \"an etag longer than a short string\"\r\n"
         "Content-Length: 2\r\n\r\nok",
         false},
        {"refused",
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120 seconds from now\r\nContent-Length: "
         "2\r\n\r\nno",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        // The server answers each read that arrives, also where the client must not read it. With
        // `Connection: close` the first of those answers is passed over and the read is sent
        // again, and after a 503 it is left unread.
        answerTheUploadAheadOfTheRead(
            c.uploadAnswer, [](const auto& connection, std::size_t) { connection->respond(200, "record"); });
        auto taking = recording(put);
        // The head is passed as a reference that may be changed, and this moves it away whole.
        // What the client still needs from it, the status and whether the connection stays open,
        // must have been taken before or the cases below would go wrong.
        taking.didReceiveResponse = [this](Response& head) { put->response = std::move(head); };
        startPair(std::string(1000, 'p'), std::move(taking));
        ASSERT_TRUE(runUntilBothEnd());
        EXPECT_FALSE(put->errorCode);
        ASSERT_TRUE(put->response);
        // The body is the last two bytes of each written answer, `ok` or `no`.
        EXPECT_EQ(put->data, c.uploadAnswer.substr(c.uploadAnswer.size() - 2));
        EXPECT_EQ(put->response->header("Content-Length"), "2") << "the callee has the whole head";
        const bool refused = put->response->statusCode != 200;
        if (refused) {
            EXPECT_EQ(get->errorCode, -999);
            EXPECT_FALSE(get->response) << "the read's answer was never read";
            EXPECT_EQ(arrived("GET"), 1u);
            continue;
        }
        EXPECT_FALSE(get->errorCode);
        EXPECT_EQ(get->data, "record");
        ASSERT_EQ(arrived("GET"), c.readOnTheUploadsConnection ? 1u : 2u);
        // The first arrival is the upload and the last is the read that was answered, so equal
        // connections mean that the read was answered behind the upload.
        EXPECT_EQ(arrivals.back().second == arrivals.front().second, c.readOnTheUploadsConnection);
    }
}

TEST_F(HttpFollowUpTaskTest, TheReadsTimeOutsRunFromTheUploadsAnswer)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    holdAnswers(held);
    startPair();
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return held != nullptr; }));
    // The upload takes far longer than the read's own limits.
    clock->advance(10s);
    // 10 s is beyond both limits of the read, 2 s and 4 s, so a clock started when the read was
    // sent would have ended it by now.
    tess::test::drainEvents();
    EXPECT_FALSE(get->completed);
    held->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The read's limits start with the upload's end, so that must have been delivered before the
    // clock moves again. From 10 s, the read is still open at 11.9 s and times out at 12 s.
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return put->completed; }));
    clock->advance(1900ms);
    tess::test::drainEvents();
    EXPECT_FALSE(get->completed);
    clock->advance(100ms);
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return get->completed; }));
    EXPECT_EQ(get->errorCode, -1001);
}

// The upload has already ended when the follow-up is made, so there is no body to ride behind. The
// read then runs as an ordinary request, and the server's echo of its method shows that it was
// sent and answered for itself.
TEST_F(HttpFollowUpTaskTest, AFollowUpMadeForAStartedTaskIsATaskOfItsOwn)
{
    answerWith([](const auto& received, const auto& connection) {
        connection->respond(200, received.method);
        return true;
    });
    Request upload;
    upload.url = server.url("/object?put");
    upload.method = "PUT";
    putTask = transfers->makeTask(upload, std::string("x"), recording(put));
    putTask->resume();
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return put->completed; }));
    Request read;
    read.url = server.url("/object?get");
    getTask = reads->makeFollowUpTask(*putTask, read, recording(get));
    getTask->resume();
    ASSERT_TRUE(tess::test::runEventsUntil([&] { return get->completed; }));
    EXPECT_FALSE(get->errorCode);
    EXPECT_EQ(get->data, "GET");
}
