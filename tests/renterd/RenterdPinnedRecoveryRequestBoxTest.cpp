/*
 * Checks a recovery read whose time limit moves on as long as the hosts deliver bytes, and the box
 * that decides which of answer, limit or cancellation ends it. The read tests send a real request
 * to a scripted server that holds it open, then move a manual clock and watch when the read
 * finishes. The box test calls the box directly to produce orders of events that are hard to
 * provoke over the network. Throughout, the first finisher wins and whatever comes later must have
 * no effect.
 */
#include "renterd/client/RenterdPinnedRecoveryRequestBox.h"
#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;
using test::urlCode;
using Box = RenterdPinnedRecoveryRequestBox;
using test::ScriptedHttpServer;

namespace {

// The network time-outs and the runtime's sleeps run on one manual clock, moved a step at a time.
struct BoundedRead : test::ServiceFixture {
    // The open request, kept unanswered until a test responds to it; while it is null, no request
    // has arrived yet.
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    std::optional<RenterdDataResponse> result;
    std::exception_ptr failure;
    bool done = false;
    // A running total, not a rate: the read counts as progressing only when a later reading is
    // higher than an earlier one.
    std::uint64_t hostBytes = 100;
    int reads = 0;

    void SetUp() override
    {
        makeService();
        server.setHandler([this](const auto&, const auto& c) { held = c; });
    }

    // Pending events are run after each move, so timers that came due, and the work they start,
    // are finished before the test looks at the state.
    void tick(std::chrono::milliseconds by)
    {
        timers->advance(by);
        test::drainEvents();
    }

    // Outcomes are stored and not thrown: an answer goes to result, an exception to failure. The
    // done flag is set last on both paths, so a test that waits for it can read either one.
    QCoro::Task<void> run(double interval, bool withReader, std::stop_token token = {})
    {
        // Stays empty unless a reader is asked for, and an empty reader means there is no progress
        // to watch.
        RenterdDaemonClient::HostDownloadBytesReader reader;
        if (withReader)
            reader = [this]() -> QCoro::Task<std::optional<std::uint64_t>> {
                ++reads;
                co_return hostBytes;
            };
        http::Request request;
        request.url = server.url("/api/worker/object/recovery?bucket=tessellarium");
        try {
            result = co_await service->client().performBoundedSeedRecoveryDataRequest(request, interval, 100,
                                                                                      reader, token);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    }
};

} // namespace

TEST_F(BoundedRead, GrowingHostBytesKeepTheReadAliveAndAStallEndsItOneIntervalLater)
{
    auto task = run(3, true);
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    // Twenty seconds pass under a limit of three, so the read survives only because each growth
    // arms the limit again.
    for (int second = 0; second < 20; ++second) {
        hostBytes += 4096;
        tick(1000ms);
        ASSERT_FALSE(done) << "timed out after " << second << " s of progress";
    }
    // The hosts stop delivering: the limit armed at the last growth fires 3 s after it.
    tick(2000ms);
    EXPECT_FALSE(done);
    // Now three seconds have gone by since the last growth, and the limit fires.
    tick(1000ms);
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    EXPECT_EQ(urlCode(failure), -1001);
    // The time-out is classed as transient, unlike a cancellation.
    EXPECT_TRUE(isTransientURLError(failure));
    EXPECT_GE(reads, 20);
}

TEST_F(BoundedRead, WithoutAReaderTheLimitIsPlainAndAShortIntervalIsOneSecond)
{
    // An interval of 0.2 s is raised to one second: nothing happens at 999 ms, and the next
    // millisecond ends the read.
    auto task = run(0.2, false);
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    tick(999ms);
    EXPECT_FALSE(done);
    tick(1ms);
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    EXPECT_EQ(urlCode(failure), -1001);
}

TEST_F(BoundedRead, AnswerBeforeTheLimitIsTheResultWhateverItsStatus)
{
    auto task = run(5, true);
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    // An error status is still an answer. It reaches the caller as a result with its body, not as
    // an exception.
    held->respond(503, "busy");
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->response.statusCode, 503);
    EXPECT_EQ(result->body, "busy");
    tick(10000ms); // the cancelled limit and monitor change nothing
    EXPECT_FALSE(failure);
}

TEST_F(BoundedRead, CancellationEndsTheReadAndACallerCancelledBeforehandSendsNothing)
{
    std::stop_source stop;
    auto task = run(5, true, stop.get_token());
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    stop.request_stop();
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    EXPECT_TRUE(isCancellationLikeError(failure));

    // The state of the first run is cleared, or the wait below would return at once on the old
    // done flag and check the old failure.
    held.reset();
    done = false;
    failure = nullptr;
    std::stop_source early;
    early.request_stop();
    const auto before = server.received().size();
    auto second = run(5, true, early.get_token());
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    // Gives a request that was sent after all the time to reach the server before the count is
    // compared.
    test::drainEvents();
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
    } catch (...) {
        ADD_FAILURE() << "expected the cancellation error";
    }
    EXPECT_EQ(server.received().size(), before);
    // Covers both runs, as the counter is never reset. The clock does not move in this test, so
    // the monitor never comes to its first reading.
    EXPECT_EQ(reads, 0);
}

TEST(PinnedRecoveryRequestBox, FirstFinisherDecidesAndSupersededLimitsChangeNothing)
{
    // On the manual clock no limit fires by itself, so the number of pending wakes shows exactly
    // which limits are still armed.
    VirtualClock::Install timers{VirtualClock::Mode::manual};
    auto box = std::make_shared<Box>();
    box->armTimeout(2);
    // Each arming raises the generation by one. A limit that fires names the generation it was
    // armed with, and the box ignores it unless that is the current one.
    const auto first = box->timeoutGeneration();
    box->armTimeout(2);
    EXPECT_EQ(box->timeoutGeneration(), first + 1);
    EXPECT_EQ(timers->pendingWakes(), 1u); // the superseded limit was cancelled

    // A superseded limit that still fires is ignored.
    Box::timeoutFired(box, first);
    EXPECT_FALSE(box->didFinish());

    // A result that comes before the continuation waits for it; later finishers are ignored.
    box->complete(std::string("body"), http::Response{"u", 200, 4, {}}, nullptr);
    EXPECT_TRUE(box->didFinish());
    EXPECT_TRUE(box->hasPendingResult());
    // Finishing also cancels the limit that was still armed.
    EXPECT_EQ(timers->pendingWakes(), 0u);
    Box::timeoutFired(box, box->timeoutGeneration());
    box->cancel();
    // Arming a finished box must not leave a timer behind.
    box->armTimeout(1);
    EXPECT_EQ(timers->pendingWakes(), 0u);

    Continuation<RenterdDataResponse> continuation;
    // Installing the continuation hands over the stored result, so nothing is pending afterwards.
    box->installContinuation(continuation);
    EXPECT_FALSE(box->hasPendingResult());
    // Takes the continuation by value, so the coroutine keeps its own copy for as long as it is
    // suspended.
    auto awaited = [](Continuation<RenterdDataResponse> c) -> QCoro::Task<RenterdDataResponse> {
        co_return co_await c;
    };
    EXPECT_EQ(test::runSync(awaited(continuation)).body, "body");

    // Completion with neither answer nor error is an invalid response.
    auto empty = std::make_shared<Box>();
    empty->complete(std::nullopt, std::nullopt, nullptr);
    Continuation<RenterdDataResponse> second;
    empty->installContinuation(second);
    try {
        test::runSync(awaited(second));
        ADD_FAILURE() << "expected invalidResponse";
    } catch (const RenterdServiceError& e) {
        EXPECT_EQ(e.kind(), RenterdServiceError::Kind::invalidResponse);
    }
}
