/*
 * Runs the delegate against a scripted local HTTP server and checks what its completion, progress
 * and body-finished handlers deliver. The clock is virtual and manual, so limits and throttling
 * move on when a test advances it. A test usually sets the server's handler, starts a transfer,
 * runs the event loop until the outcome is there, and drains the loop so that queued reports are
 * in before they are counted. Where a server could not easily produce a sequence, the test calls
 * the delegate's session callbacks itself with the task's identifier. The last test covers the
 * handler that shifts a part's progress to the whole object.
 */
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tess;
using namespace std::chrono_literals;
using tess::test::ScriptedHttpServer;
using test::urlCode;

namespace {

struct Report {
    std::int64_t done, total;
    double rate;
};

// Members are built from top to bottom and destroyed in reverse, so the manual clock is installed
// before the server, session and delegate exist and stays until they are gone. Keep it first.
struct TransferDelegate : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    ScriptedHttpServer server;
    static http::SessionConfiguration sessionConfiguration()
    {
        http::SessionConfiguration c;
        // Both limits lie beyond any step the tests take (the longest is 800 s), so a time-out
        // seen here comes from the delegate's own limit after the body and not from the session.
        c.timeoutIntervalForRequest = std::chrono::duration<double>(900);
        c.timeoutIntervalForResource = std::chrono::duration<double>(14400);
        return c;
    }
    http::Session session{sessionConfiguration()};
    RenterdTransferSessionDelegate delegate;
    std::vector<Report> reports;
    int bodyFinishedCalls = 0;
    // The process id keeps test processes running side by side out of each other's files. Tests
    // within one process share the name, which is why TearDown removes the whole directory.
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("tess-delegate-" + std::to_string(getpid()));

    void SetUp() override { std::filesystem::create_directories(directory); }
    void TearDown() override { std::filesystem::remove_all(directory); }

    http::Request request(const std::string& target, const std::string& method)
    {
        http::Request r;
        r.url = server.url(target);
        r.method = method;
        return r;
    }
    // The handler holds a pointer to the fixture, so a transfer using it must have ended, or at
    // least stopped reporting, before the test does.
    RenterdTransferSessionDelegate::ProgressHandler recorder()
    {
        return [this](std::int64_t done, std::int64_t total, double rate) {
            reports.push_back({done, total, rate});
        };
    }
};

} // namespace

TEST_F(TransferDelegate, UploadReportsTheFirstAndTheFinishingProgressAndSignalsTheBodyOnce)
{
    // At 4 MiB the body may take several writes, which gives the throttle something to hold back
    // while the clock stands still.
    const std::string payload(4 * 1024 * 1024, 'u');
    server.setHandler([](const auto&, const auto& c) { c->respond(200, "", {{"ETag", "\"e\""}}); });
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::UploadResult>>
        outcome;
    delegate.startUpload(
        session, request("/api/worker/object/a?bucket=b", "PUT"), std::nullopt, payload, recorder(),
        [this] { ++bodyFinishedCalls; }, 30.0, [&](auto o) { outcome = std::move(o); });
    ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
    // Handlers may still be queued when the outcome arrives. Draining runs them, so the counts
    // below are final.
    test::drainEvents();
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(outcome->value->response.statusCode, 200);
    EXPECT_EQ(outcome->value->response.header("ETag"), "\"e\"");
    EXPECT_EQ(bodyFinishedCalls, 1);
    // No time passed on the delegate's clock, so only the first report and the finished body's report;
    // they are one report when the socket took the whole body in a single write.
    ASSERT_FALSE(reports.empty());
    ASSERT_LE(reports.size(), 2u);
    if (reports.size() == 2) {
        EXPECT_LT(reports.front().done, static_cast<std::int64_t>(payload.size()));
    }
    EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(reports.back().total, static_cast<std::int64_t>(payload.size()));
    // The clock did not move, so the elapsed time is 0 and is taken as 0.001 s: 4194304 bytes give
    // a rate of 4194304000.
    EXPECT_DOUBLE_EQ(reports.back().rate, static_cast<double>(payload.size()) / 0.001); // never divides by 0
    EXPECT_EQ(delegate.activeTransferCount(), 0u);
    // The armed post-body limit was withdrawn with the completion, as were the task's own limits.
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST_F(TransferDelegate, HeadFollowedByABrokenBodyDependsOnStatusAndCompleteness)
{
    struct Case {
        std::string answer;
        bool succeeds;
    };
    // The 503 sends 4 of its 100 bytes, the first 200 sends 7 of 100, and the chunked answer has
    // one 4-byte chunk but no closing chunk of size zero. The last case announces 4 bytes and
    // sends the 5 of "whole": the body is complete after "whol", and the surplus byte does not
    // fail the upload.
    const Case cases[] = {
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false}, // short body after 2xx: a failure
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwhole", true},
    };
    for (const auto& c : cases) {
        server.setHandler([&](const auto&, const auto& connection) {
            connection->write(c.answer);
            connection->close();
        });
        std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::UploadResult>>
            outcome;
        delegate.startUpload(session, request("/up", "PUT"), std::nullopt, std::string("data"), {}, {},
                             std::nullopt, [&](auto o) { outcome = std::move(o); });
        ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->value.has_value(), c.succeeds) << c.answer;
        if (!c.succeeds) {
            // The lost connection is reported even for the 503: its status reaches the caller only
            // with a complete body.
            EXPECT_EQ(urlCode(outcome->error), -1005) << c.answer;
        }
    }
}

TEST_F(TransferDelegate, SilentDaemonAfterTheBodyTimesOutInsteadOfCancelling)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    // The connection is kept but not answered, so the upload has sent its body and waits for a
    // head that does not come.
    server.setHandler([&](const auto&, const auto& c) { held = c; });
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::UploadResult>>
        outcome;
    delegate.startUpload(
        session, request("/up", "PUT"), std::nullopt, std::string(1000, 'x'), {},
        [this] { ++bodyFinishedCalls; }, 45.0, [&](auto o) { outcome = std::move(o); });
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    // The 45 s limit starts when the body is finished. Draining before the clock moves makes sure
    // it is already armed; armed later, it would not run out at the moment checked below.
    test::drainEvents();
    // One second short of the limit nothing may happen. The next step makes exactly 45 s, and the
    // limit must fire on reaching its length, not only beyond it.
    clock->advance(44s);
    test::drainEvents();
    EXPECT_FALSE(outcome);
    clock->advance(1s);
    ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
    // This is the code for a time-out. Had the delegate passed on the cancellation of its task, it
    // would be -999, and callers could take a silent daemon for a user's cancel.
    EXPECT_EQ(urlCode(outcome->error), -1001);
    EXPECT_EQ(bodyFinishedCalls, 1);
}

TEST_F(TransferDelegate, NoLimitArmedForZeroOrUnknownLengths)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) { held = c; });
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::UploadResult>>
        outcome;

    // Reports of a body of unknown length never finish it. They are made before a byte went out (the
    // connection is only made on the event loop), so the real body has not finished yet either.
    auto task = delegate.startUpload(
        session, request("/up", "PUT"), std::nullopt, std::string(10, 'x'), recorder(),
        [this] { ++bodyFinishedCalls; }, 30.0, [&](auto o) { outcome = std::move(o); });
    const auto id = task->taskIdentifier();
    // The session's limits for the task are already pending here. Counting them first lets the
    // checks below see just what the delegate adds.
    const auto taskTimers = clock->pendingWakes();
    // A total of -1 means the length is unknown. The second call reports 10 bytes, the body's real
    // size, and still must not count as the end, because there is no total to compare it with.
    delegate.didSendBodyData(id, 5, -1);
    delegate.didSendBodyData(id, 10, -1);
    EXPECT_EQ(clock->pendingWakes(), taskTimers) << "a body of unknown length armed the post-body limit";
    // The real body then finishes once, and arms the limit.
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr && bodyFinishedCalls == 1; }));
    // The one additional wake is the 30 s limit that waits for the daemon's answer.
    EXPECT_EQ(clock->pendingWakes(), taskTimers + 1);
    delegate.didSendBodyData(id, 10, 10); // the body sent again: no second signal, no second limit
    test::drainEvents();
    EXPECT_EQ(bodyFinishedCalls, 1);
    EXPECT_EQ(clock->pendingWakes(), taskTimers + 1);
    held->respond(200, "");
    ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->value);

    // A zero limit arms nothing: the daemon may take as long as the session allows.
    held.reset();
    // The outcome and the count are cleared along with the connection, so the waits below can only
    // be met by the second upload.
    outcome.reset();
    bodyFinishedCalls = 0;
    task = delegate.startUpload(
        session, request("/up", "PUT"), std::nullopt, std::string(10, 'x'), recorder(),
        [this] { ++bodyFinishedCalls; }, 0.0, [&](auto o) { outcome = std::move(o); });
    // Counted before the loop runs, so before the body goes out. The same number after the body
    // has finished shows that a limit of 0 set no timer, rather than one that fires at once.
    const auto zeroLimitTimers = clock->pendingWakes();
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr && bodyFinishedCalls == 1; }));
    EXPECT_EQ(clock->pendingWakes(), zeroLimitTimers);
    clock->advance(800s); // within the session's 900 s idle limit
    test::drainEvents();
    EXPECT_FALSE(outcome);
    // Completing with neither head nor error is a bad server response.
    delegate.didComplete(task->taskIdentifier(), nullptr);
    // Checked without running the loop first: didComplete calls the completion before it returns.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(urlCode(outcome->error), -1011);
    task->cancel(); // the session's own completion now finds no state
    test::drainEvents();
}

TEST_F(TransferDelegate, ABodyReportPostsToTheMainThreadOnlyWhenSomeoneListens)
{
    // The field posted is the expected rise in the event loop's outstanding work caused by one
    // body report.
    struct Case {
        const char* name;
        bool progress;
        bool bodyFinished;
        std::size_t posted;
    };
    // With both handlers set the rise is still 1, since the progress report and the body-finished
    // signal travel in one posted piece of work.
    const Case cases[] = {
        {"neither handler", false, false, 0},
        {"progress only", true, false, 1},
        {"body finished only", false, true, 1},
        {"both", true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        bodyFinishedCalls = 0;
        std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::UploadResult>>
            outcome;
        // The last case's work all done, a session of its own (no connection kept from the last case),
        // and the connection only made on the event loop: the report below is the body's only one yet,
        // and no other work starts or ends meanwhile.
        ASSERT_TRUE(test::runEventsUntil([] { return eventloop::outstandingWork() == 0; }));
        http::Session own{sessionConfiguration()};
        auto task = delegate.startUpload(
            own, request("/up", "PUT"), std::nullopt, std::string(10, 'x'),
            c.progress ? recorder() : RenterdTransferSessionDelegate::ProgressHandler{},
            c.bodyFinished ? std::function<void()>([this] { ++bodyFinishedCalls; }) : std::function<void()>{},
            std::nullopt, [&](auto o) { outcome = std::move(o); });
        // Read after startUpload, so that work the start itself added is not counted as the
        // report's.
        const auto before = eventloop::outstandingWork();
        // Reporting 10 of 10 is both the first and the finishing report, so the throttle lets it
        // through and the body-finished signal is due as well.
        delegate.didSendBodyData(task->taskIdentifier(), 10, 10);
        EXPECT_EQ(eventloop::outstandingWork() - before, c.posted);
        test::drainEvents();
        EXPECT_EQ(reports.size(), c.progress ? 1u : 0u);
        EXPECT_EQ(bodyFinishedCalls, c.bodyFinished ? 1 : 0);
        // The completion writes to this turn's local outcome. Cancelling and then waiting for it
        // keeps a late callback from writing to a variable that no longer exists.
        task->cancel();
        ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
    }
}

TEST_F(TransferDelegate, DownloadStreamsToTheFileWithThrottledProgress)
{
    // Numbered lines make a lost, repeated or swapped piece show up in the comparison, which a run
    // of one letter would hide. The text comes to 1288890 bytes, so each half is 644445.
    const std::string content = [] {
        std::string text;
        for (int i = 0; i < 200000; ++i)
            text += std::to_string(i) + "\n";
        return text;
    }();
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    // Only the head is sent here. The test writes the body itself in two halves, to move the clock
    // between them.
    server.setHandler([&](const auto&, const auto& c) {
        held = c;
        c->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
    });
    const auto file = directory / "download.part";
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::DownloadResult>>
        outcome;
    delegate.startDownload(session, request("/api/worker/object/a?bucket=b", "GET"), file, recorder(),
                           [&](auto o) { outcome = std::move(o); });
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    const auto half = content.size() / 2;
    held->write(content.substr(0, half));
    // The first report must be in before the clock moves, or the 250 ms would not lie between it
    // and the second half.
    ASSERT_TRUE(test::runEventsUntil([&] { return !reports.empty(); }));
    clock->advance(250ms); // the next chunk may report again
    held->write(content.substr(half));
    ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
    test::drainEvents();
    ASSERT_TRUE(outcome->value);
    std::ifstream in(outcome->value->temporaryFile, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing more than a megabyte of text.
    EXPECT_TRUE(read.str() == content);
    // If the second half arrives in one piece, the report due after 0.25 s and the complete one
    // are the same, which leaves two.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_LE(reports.size(), 3u); // first, one after 0.25 s, and the complete one
    EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(reports.back().total, static_cast<std::int64_t>(content.size()));
}

TEST_F(TransferDelegate, DownloadWithoutLengthReportsReceivedAsTotal)
{
    server.setHandler([](const auto&, const auto& c) {
        // With neither a length nor chunks, the closing of the connection is the proper end of the
        // body, so here it must lead to success.
        c->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcdef");
        c->close();
    });
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::DownloadResult>>
        outcome;
    delegate.startDownload(session, request("/d", "GET"), directory / "nolength", recorder(),
                           [&](auto o) { outcome = std::move(o); });
    ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
    test::drainEvents();
    ASSERT_TRUE(outcome->value);
    ASSERT_FALSE(reports.empty());
    // Without an announced length the bytes received so far stand in as the total: six bytes
    // arriving together are reported as 6 of 6.
    EXPECT_EQ(reports.front().total, reports.front().done);
}

TEST_F(TransferDelegate, CancelledOrFailedDownloadLeavesNoFile)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) {
        held = c;
        // 1000 of 1000000 bytes arrive and the connection stays open, so the download cannot end
        // by itself before the cancel.
        c->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'z'));
    });
    const auto file = directory / "cancelled.part";
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::DownloadResult>>
        outcome;
    auto task = delegate.startDownload(session, request("/d", "GET"), file, {},
                                       [&](auto o) { outcome = std::move(o); });
    // Waiting until bytes are on disk makes sure there is a partial file to remove. It also shows
    // that the data goes to the given path while the transfer is still running.
    ASSERT_TRUE(test::runEventsUntil(
        [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; }));
    task->cancel();
    ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(urlCode(outcome->error), -999);
    EXPECT_FALSE(std::filesystem::exists(file));

    // The directory "missing" does not exist, so the file cannot be opened. That error is thrown
    // by startDownload itself and does not come through the completion, so callers must handle
    // both ways.
    EXPECT_THROW(
        delegate.startDownload(session, request("/d", "GET"), directory / "missing" / "x", {}, [](auto) {}),
        std::filesystem::filesystem_error);
}

// A download whose body did not end properly never hands over a file: the connection closing before
// the announced length or before the last chunk fails it with the connection lost, and removes the file.
TEST_F(TransferDelegate, CutDownloadFailsAndLeavesNoFile)
{
    struct Case {
        const char* name;
        std::string answer;
    };
    // The first body brings all 10 bytes in chunks of 6 and 4 and lacks only the closing chunk. In
    // the second, the chunk size 10 is hexadecimal, so 16 bytes are due and 4 come. The last two
    // deliver 10 bytes of 100 and 10 of 20; a 206 is held to its length just like a 200.
    const Case cases[] = {
        {"chunked body without its last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsome b\r\n4\r\nytes\r\n"},
        {"chunked body cut inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nsome"},
        {"length body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome bytes"},
        {"partial content cut short", "HTTP/1.1 206 Partial Content\r\nContent-Length: 20\r\n\r\nsome bytes"},
    };
    for (const auto& c : cases) {
        server.setHandler([&](const auto&, const auto& connection) {
            connection->write(c.answer);
            connection->close();
        });
        // Each case uses the same path, so a file left behind by one would also be in the way of
        // the next.
        const auto file = directory / "cut.part";
        std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::DownloadResult>>
            outcome;
        delegate.startDownload(session, request("/api/worker/object/a?bucket=b", "GET"), file, {},
                               [&](auto o) { outcome = std::move(o); });
        ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); })) << c.name;
        EXPECT_FALSE(outcome->value) << c.name;
        EXPECT_EQ(urlCode(outcome->error), -1005) << c.name;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    }
}

// The delegate checks the bytes it wrote against the announced length itself, whatever the session
// reported: a completion without an error after a short body is still a failure.
TEST_F(TransferDelegate, DownloadShorterThanAnnouncedFailsEvenWithoutATransportError)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) { held = c; });
    const auto file = directory / "short.part";
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::DownloadResult>>
        outcome;
    auto task = delegate.startDownload(session, request("/d", "GET"), file, {},
                                       [&](auto o) { outcome = std::move(o); });
    const auto id = task->taskIdentifier();
    http::Response head;
    head.statusCode = 200;
    head.expectedContentLength = 10;
    // The head comes first because it brings the length the file is checked against: 10 bytes
    // announced, 5 written, then an end without an error. The loop has not run since the start, so
    // these calls are the first the delegate hears about this task.
    delegate.didReceiveResponse(id, head);
    delegate.didReceiveData(id, "12345");
    delegate.didComplete(id, nullptr);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(urlCode(outcome->error), -1005);
    EXPECT_FALSE(std::filesystem::exists(file));
    task->cancel(); // the session's own completion now finds no state
    test::drainEvents();
}

// A file that refuses the bytes (here a link to a device that is always full) ends the download with the
// write error, not with the cancellation that stops the transfer, and the file is removed.
TEST_F(TransferDelegate, WriteFailureWinsOverTheCancellationAndRemovesTheFile)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) {
        held = c;
        c->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(4096, 'w'));
    });
    const auto file = directory / "full.part";
    // The link is in place before the download starts, so opening the path leads to the device,
    // where writes fail with ENOSPC.
    std::filesystem::create_symlink("/dev/full", file);
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::DownloadResult>>
        outcome;
    delegate.startDownload(session, request("/api/worker/object/a?bucket=b", "GET"), file, recorder(),
                           [&](auto o) { outcome = std::move(o); });
    ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
    test::drainEvents();
    EXPECT_FALSE(outcome->value);
    // urlCode yields nothing for an error that is not a URL error. Any value here would mean the
    // stopped transfer's own error had replaced the file system's.
    EXPECT_FALSE(urlCode(outcome->error)) << "the cancellation must not replace the write error";
    const auto writeError = test::errorOf<std::filesystem::filesystem_error>(outcome->error);
    ASSERT_TRUE(writeError);
    EXPECT_EQ(writeError->code(), std::error_code(ENOSPC, std::generic_category()));
    // symlink_status looks at the link itself instead of following it, so this checks that the
    // link is gone, and the next line that the removal left its target alone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    EXPECT_TRUE(reports.empty()) << "bytes that were not written are not progress";
}

// The part starts at byte 16 of an object of 20. Its own total of 8 is replaced by 20, and 2 bytes
// done become 18. For the full part 16 + 8 = 24 is cut to 20, so the progress shown cannot pass
// the end.
TEST(OffsetProgress, PartsReportAgainstTheWholeObject)
{
    std::vector<std::int64_t> seen;
    auto handler = offsetProgressHandler(
        [&](std::int64_t done, std::int64_t total, double) {
            seen.push_back(done);
            EXPECT_EQ(total, 20);
        },
        16, 20);
    handler(2, 8, 1.0);
    handler(8, 8, 1.0); // 16 + 8 beyond the object: exactly the object's size
    EXPECT_EQ(seen, (std::vector<std::int64_t>{18, 20}));
    offsetProgressHandler({}, 0, 1)(1, 1, 1.0); // no wrapped handler: nothing
}
