/*
 * Runs the delegate's awaitable upload and download against a scripted local server, on a clock
 * that moves forward whenever it is read. Results come back through runSync, or through a
 * coroutine that sets a flag while the test runs the event loop, which lets the test act in the
 * middle of a transfer. Together the tests cover throttled progress over a large body, a download
 * written directly to its file, and a stop token used both midway and before the start.
 */
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "tests/support/RunSync.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tess;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;

namespace {

// A manual clock that moves 50 ms each time it is read (by the delegate and by the session, which
// notes each callback's activity), so each body callback lands at least 50 ms after the one before and
// the 0.25 s throttle has something to hold back. Time-outs never fire on it.
class TickingClock : public VirtualClock {
public:
    TickingClock() : VirtualClock(VirtualClock::defaultStart(), VirtualClock::Mode::manual) {}
    TimePoint now() const override
    {
        // Counted before use: the first read gives 50 ms past the base time and the fifth 250 ms.
        // Two reads that are five apart therefore differ by exactly the throttle's 0.25 s.
        ++reads;
        return VirtualClock::now() + 50ms * reads;
    }
    // It is mutable because now() is const. The upload test also uses it as an upper bound for the
    // number of body callbacks.
    mutable std::int64_t reads = 0;
};

struct ProgressReport {
    std::int64_t done, total;
    double rate;
};

// The clock is created and installed before the server and session, which may read the time as
// soon as they exist. The fixture keeps its own pointer to it so that tests can look at the read
// count.
struct Transfers : ::testing::Test {
    std::shared_ptr<TickingClock> ticking = std::make_shared<TickingClock>();
    ScopedTimeSource installed{ticking};
    ScriptedHttpServer server;
    std::shared_ptr<http::Session> session = std::make_shared<http::Session>(http::SessionConfiguration{});
    RenterdTransferSessionDelegate delegate;
    test::TemporaryDirectory directory;
    std::vector<ProgressReport> reports;

    RenterdTransferSessionDelegate::ProgressHandler recorder()
    {
        return [this](std::int64_t done, std::int64_t total, double rate) {
            reports.push_back({done, total, rate});
        };
    }
    http::Request request(const std::string& target, const std::string& method)
    {
        http::Request r;
        r.url = server.url(target);
        r.method = method;
        return r;
    }
};

} // namespace

TEST_F(Transfers, FiftyMebibyteUploadReportsThrottledProgressAndFinishesItsBodyOnce)
{
    constexpr std::int64_t size = 50ll * 1024 * 1024;
    const auto file = directory.path() / "upload.bin";
    {
        // The stream has a scope of its own so that it is flushed and closed before the upload
        // opens the file. Fifty blocks of 1 MiB make 52428800 bytes.
        std::ofstream out(file, std::ios::binary);
        const std::string block(1024 * 1024, 'b');
        for (int i = 0; i < 50; ++i)
            out << block;
    }
    // The size alone is compared below, so the server need not hold 50 MiB in memory.
    server.setKeepsBodies(false);
    std::size_t receivedSize = 0;
    server.setHandler([&](const ScriptedHttpServer::Received& r, const auto& c) {
        receivedSize = r.bodySize;
        c->respond(200, "", {{"ETag", "\"e\""}});
    });
    int bodyFinished = 0;
    const auto result = test::runSync(delegate.upload(
        session, request("/api/worker/object/big?bucket=b", "PUT"), file, std::nullopt, recorder(),
        [&] { ++bodyFinished; }, 30.0));
    test::drainEvents();
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(receivedSize, static_cast<std::size_t>(size));
    EXPECT_EQ(bodyFinished, 1);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back().done, size);
    EXPECT_EQ(reports.back().total, size);
    // Each read moved the clock by 50 ms and each body callback reads it at least once, so at most one
    // read in five may come with a report, plus the first and the finishing one.
    const auto callbacks = ticking->reads;
    // With 1000 reads, for example, at most 1000 / 5 + 2 = 202 reports may have come. Without the
    // throttle there could be one for each body callback.
    EXPECT_LE(static_cast<std::int64_t>(reports.size()), callbacks / 5 + 2);
    // Equal neighbours are allowed; a step back would mean that reports were delivered out of
    // order.
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].done, reports[i - 1].done);
    for (const auto& report : reports)
        EXPECT_GT(report.rate, 0);
}

TEST_F(Transfers, DownloadGoesStraightToTheFileAndCancellingMidwayLeavesNoFile)
{
    const std::string content(8 * 1024 * 1024, 'd');
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) {
        held = c;
        c->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
        c->write(content.substr(0, content.size() / 2));
    });
    const auto file = directory.path() / "object.part";

    // Completed download: the bytes are in the file, the answer's head comes back.
    auto finish = [&]() -> QCoro::Task<RenterdTransferSessionDelegate::DownloadResult> {
        return delegate.download(session, request("/api/worker/object/a?bucket=b", "GET"), file, recorder());
    };
    bool done = false;
    std::optional<RenterdTransferSessionDelegate::DownloadResult> result;
    // A coroutine lambda reaches its captures through the lambda object, so run and finish are
    // named locals that outlive the task. A temporary lambda would be gone by the time the
    // coroutine resumes.
    auto run = [&]() -> QCoro::Task<void> {
        result = co_await finish();
        done = true;
    };
    auto task = run();
    // The server has sent 4 of 8 MiB and holds the rest back, so a report at this point shows
    // progress in the middle of the download.
    ASSERT_TRUE(test::runEventsUntil([&] { return held && !reports.empty(); }));
    held->write(content.substr(content.size() / 2));
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    test::drainEvents();
    EXPECT_EQ(result->temporaryFile, file);
    EXPECT_EQ(std::filesystem::file_size(file), content.size());
    EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(content.size()));

    // Cancelled midway: the call ends with the URL error cancelled and the partial file is gone.
    held.reset();
    // Old reports would satisfy the wait below at once, and the first download's file would make
    // the size check pass without a new byte, so both are cleared.
    reports.clear();
    std::filesystem::remove(file);
    std::stop_source stop;
    std::exception_ptr failure;
    done = false;
    auto cancelled = [&]() -> QCoro::Task<void> {
        // The error is caught inside the coroutine so that done is set on either path; otherwise
        // the wait for it could not end after a cancel.
        try {
            co_await delegate.download(session, request("/api/worker/object/a?bucket=b", "GET"), file,
                                       recorder(), stop.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    auto second = cancelled();
    // The server's handler again sends only half, so the download cannot complete before the stop
    // is requested.
    ASSERT_TRUE(test::runEventsUntil([&] { return !reports.empty(); }));
    EXPECT_GT(std::filesystem::file_size(file), 0u);
    stop.request_stop();
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    EXPECT_TRUE(isCancellationLikeError(failure));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(delegate.activeTransferCount(), 0u);
}

TEST_F(Transfers, UploadCancelledBeforeItBeganNeverReachesTheServer)
{
    std::stop_source stop;
    stop.request_stop();
    std::exception_ptr failure;
    try {
        // The token is already stopped when the call is made. The upload must still end by
        // throwing, since a plain return would look like success.
        test::runSync(delegate.upload(session, request("/x", "PUT"), std::nullopt, std::string("abc"), {}, {},
                                      std::nullopt, stop.get_token()));
    } catch (...) {
        failure = std::current_exception();
    }
    // Running the loop once more gives a request that was sent after all the chance to arrive
    // before the server's list is checked.
    test::drainEvents();
    EXPECT_TRUE(isCancellationLikeError(failure));
    EXPECT_TRUE(server.received().empty());
}
