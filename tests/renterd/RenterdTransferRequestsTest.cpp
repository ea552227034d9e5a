/*
 * Drives transfer requests through a service whose daemon is a scripted HTTP server, and checks
 * when a read is retried, what recovery runs between attempts and how an upload's finalization
 * phase is tracked. The read tests record each request's arrival in virtual time, so the number of
 * attempts and the pauses between them can be compared exactly. Recovery and restart are
 * collaborators that the tests count or replace; replacing one means building a new service, since
 * they are handed over at construction. The finalization tests follow a phase from its start,
 * through the stall recovery it launches, to the end that cancels that recovery.
 */
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;
using Kind = RenterdServiceError::Kind;
using test::ScriptedHttpServer;
using test::serviceError;

namespace {

struct TransferRequests : test::ServiceFixture {
    VirtualClock::Install clock;
    // Holds the virtual time of each request. Its size also selects the scripted answer, so
    // clearing it starts the script again from the first entry.
    std::vector<std::chrono::system_clock::time_point> arrivals;
    // Answers in order; the last one repeats.
    std::vector<std::function<void(const std::shared_ptr<ScriptedHttpServer::Connection>&)>> script;

    void SetUp() override
    {
        makeService();
        server.setHandler([this](const auto&, const auto& c) {
            arrivals.push_back(tess::now());
            // The arrival is recorded first, so the size is at least one here. With three answers,
            // the fifth request takes min(5, 3) - 1 = 2, the last one. The script must hold at
            // least one answer before a request is sent, or the subtraction wraps around.
            const auto index = std::min(arrivals.size(), script.size()) - 1;
            script[index](c);
        });
    }

    static auto answer(int status, std::string body)
    {
        // Captures by value because the answer runs long after the arguments of this call are
        // gone.
        return [status, body](const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
            c->respond(status, body);
        };
    }

    http::Request request(const std::string& method)
    {
        auto r = RenterdDaemonClient::makeAuthorizedDaemonRequest("/api/worker/object/a?bucket=tessellarium",
                                                                  method, address(), password);
        r.timeoutInterval.reset();
        return r;
    }

    // Runs the request to its end and hands back the error it finished with, so a test can examine
    // the error's kind, status and text after all the retries are over.
    std::exception_ptr failureOf(const std::string& method, std::stop_token token = {})
    {
        return test::failureOf(
            [&] { test::runSync(service->performTransferRequest(request(method), method, token)); });
    }

    std::vector<double> pauses() const
    {
        std::vector<double> result;
        // Starts at the second arrival: eight requests give seven pauses, and a single request
        // gives none.
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            result.push_back(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count());
        return result;
    }
};

} // namespace

TEST_F(TransferRequests, ReadsRetryEightTimesWithGrowingPausesOnVirtualTime)
{
    // Both spellings have to be retried alike, so the method is compared without regard to case.
    for (const char* method : {"GET", "get"}) {
        arrivals.clear();
        readRecoveries = 0;
        script = {answer(503, " busy \n")};
        const auto e = serviceError(failureOf(method));
        ASSERT_TRUE(e) << method;
        EXPECT_EQ(e->statusCode(), 503);
        // The text is trimmed: the body " busy \n" reads back as "busy".
        EXPECT_EQ(e->responseText(), "busy");
        EXPECT_EQ(arrivals.size(), 8u) << method;
        EXPECT_EQ(pauses(), (std::vector<double>{2, 4, 5, 5, 5, 5, 5})) << method;
        // Recovery runs once between attempts and not after the last, so eight attempts make seven
        // recoveries.
        EXPECT_EQ(readRecoveries, 7) << method;
    }
}

TEST_F(TransferRequests, LockedDatabaseIsTransientAndTheReadSucceedsLater)
{
    // A 500 alone is not enough for a retry; the database text in the body makes it transient,
    // whatever its letter case. The script is filled before the local variable below hides the
    // answer helper.
    script = {answer(500, "sql: database is locked"), answer(500, "Database Is Locked"),
              answer(200, "payload")};
    const auto answer = test::runSync(service->performTransferRequest(request("GET"), "GET"));
    EXPECT_EQ(answer.body, "payload");
    EXPECT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(pauses(), (std::vector<double>{2, 4}));
    EXPECT_EQ(readRecoveries, 2);
    EXPECT_EQ(durableRestarts, 0);
}

TEST_F(TransferRequests, OtherMethodsAndLastingFailuresAreNotRetried)
{
    struct OnceCase {
        const char* method;
        int status;
        std::string body;
        std::optional<std::string> text;
    };
    // The first two rows carry a failure that a GET would retry, so only the method stops them.
    // The last two are GETs whose failure is lasting. The bytes FF and FE cannot occur in UTF-8,
    // so that body yields no text at all, not an empty one.
    for (const auto& c : std::vector<OnceCase>{
             {"DELETE", 503, "unavailable", "unavailable"},
             {"PUT", 500, "database is locked", "database is locked"},
             {"GET", 404, "object not found", "object not found"},
             {"GET", 500, "\xFF\xFE", std::nullopt},
         }) {
        arrivals.clear();
        script = {answer(c.status, c.body)};
        const auto e = serviceError(failureOf(c.method));
        ASSERT_TRUE(e) << c.method << c.status;
        EXPECT_EQ(e->statusCode(), c.status);
        EXPECT_EQ(e->responseText(), c.text);
        EXPECT_EQ(arrivals.size(), 1u) << c.method << c.status;
    }
    EXPECT_EQ(readRecoveries, 0);
}

TEST_F(TransferRequests, ShortBodyIsNeverASuccessAndIsRetried)
{
    // A 200 that announces 1000 bytes and sends 600 before the connection closes.
    script = {[](const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        // Written raw so that the header can promise more bytes than follow.
        c->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'x'));
        c->close();
    }};
    const auto failure = failureOf("GET");
    ASSERT_TRUE(failure);
    EXPECT_EQ(arrivals.size(), 8u);
    EXPECT_EQ(durableRestarts, 0);
    // The transport reports the cut body as a lost connection, a transient failure that is recovered
    // from; a short body that came without a transport error would be invalidResponse instead.
    EXPECT_TRUE(isTransientRenterdFailure(failure));
    EXPECT_EQ(readRecoveries, 7);
}

TEST_F(TransferRequests, ExpiredHostPricesRestartTheDaemonBeforeTheNextAttempt)
{
    // Set inside the second answer, so it shows that the restart had finished before that request
    // arrived, which a check after the call could not tell. The value -1 means no second attempt
    // came.
    int restartsSeenBySecondAttempt = -1;
    script = {answer(500, "failed to upload object: prices expired"),
              [&](const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
                  restartsSeenBySecondAttempt = durableRestarts;
                  c->respond(200, "ok");
              }};
    EXPECT_EQ(test::runSync(service->performTransferRequest(request("GET"), "GET")).body, "ok");
    EXPECT_EQ(restartsSeenBySecondAttempt, 1);
    // The restart takes the place of the ordinary read recovery; the two do not both run for one
    // failure.
    EXPECT_EQ(readRecoveries, 0);

    // A restart that fails ends the read with the restart's error.
    service.reset();
    auto c = collaborators();
    c.restartForDurableUploadRecovery = [](std::stop_token) -> QCoro::Task<void> {
        throw std::runtime_error("The daemon could not be restarted.");
        // Makes the lambda a coroutine, so the error is raised when the task is awaited, as with a
        // real restart that fails, and not while the collaborator is being called.
        co_return;
    };
    service = std::make_unique<RenterdService>(settings, true, c);
    // Without this the new script would still be indexed from the two earlier requests, and the
    // count below would be wrong.
    arrivals.clear();
    script = {answer(500, "prices are invalid")};
    EXPECT_EQ(errorDescriptionUnlessCancelled(failureOf("GET")), "The daemon could not be restarted.");
    EXPECT_EQ(arrivals.size(), 1u);
}

TEST_F(TransferRequests, CancellationIsNeverRetried)
{
    std::stop_source stop;
    script = {answer(503, "busy")};
    readRecoveries = 0;
    auto c = collaborators();
    c.recoverForBackupObjectRead = [&](std::stop_token) -> QCoro::Task<void> {
        // The recovery itself ends normally, so the read has to notice the stop afterwards, before
        // it sends a second request.
        stop.request_stop(); // the caller gives up while the daemon recovers
        co_return;
    };
    service = std::make_unique<RenterdService>(settings, true, c);
    const auto failure = failureOf("GET", stop.get_token());
    EXPECT_TRUE(isCancellationLikeError(failure));
    EXPECT_EQ(arrivals.size(), 1u);
}

// The program's daemon service may go while a read waits out its pause between attempts (the pause
// ends cancelled then): the read ends cancelled without sending again through the client that went.
TEST_F(TransferRequests, AReadWhoseClientWentDuringItsPauseEndsWithoutTouchingIt)
{
    // In manual mode time moves only when the test advances it, so the read stays in its pause
    // while the service is destroyed.
    VirtualClock::Install manual(VirtualClock::defaultStart(), VirtualClock::Mode::manual);
    script = {answer(503, "busy")};
    readRecoveries = 0;
    auto reading = service->performTransferRequest(request("GET"), "GET", {});
    // The first request and its recovery are both over at this point; draining the loop then lets
    // the read go on into its pause.
    test::driveEventLoopUntil([&] { return arrivals.size() == 1 && readRecoveries == 1; });
    test::drainEventLoop();
    ASSERT_FALSE(reading.isReady()) << "the read waits out its pause";
    service.reset();
    // Well past the first pause of two seconds, so a read that still meant to retry would send its
    // request now and show up as a second arrival.
    manual->advance(10s);
    test::drainEventLoop();
    ASSERT_TRUE(reading.isReady());
    EXPECT_TRUE(isCancellationLikeError(test::failureOf([&] { test::runSync(std::move(reading)); })));
    EXPECT_EQ(arrivals.size(), 1u);
}

using UploadFinalization = test::ServiceFixture;

TEST_F(UploadFinalization, EachPhaseCountsOnceAndTheCountNeverGoesNegative)
{
    auto& s = makeService();
    int recoveriesStarted = 0;
    service.reset();
    auto c = collaborators();
    c.uploadFinalizationStallRecovery = [&](RenterdLaunchConfiguration, std::uint64_t, std::stop_token token) -> QCoro::Task<void> {
        ++recoveriesStarted;
        // Sleeps until it is cancelled, so a recovery stays alive for as long as its phase and the
        // cancellation can be observed.
        co_await sleepFor(std::chrono::hours(1), token);
    };
    service = std::make_unique<RenterdService>(settings, true, c);
    (void)s;
    auto& svc = *service;

    auto first = std::make_shared<UploadFinalizationPhaseState>();
    auto second = std::make_shared<UploadFinalizationPhaseState>();
    ASSERT_EQ(svc.liveState.get().accountState.serviceStatus, "checking");
    RenterdService::beginTrackedUploadFinalization(svc.weakReference(), first, {}, 0);
    // The phase asks whether the account's heartbeat is due: without an account service the account
    // reads as not signed in.
    EXPECT_EQ(svc.liveState.get().accountState.serviceStatus, "not signed in");
    RenterdService::beginTrackedUploadFinalization(svc.weakReference(), first, {}, 0); // begins at most once
    RenterdService::beginTrackedUploadFinalization(svc.weakReference(), second, {}, 0);
    // Lets the recovery tasks take their first turn. The first phase began twice but started one
    // recovery, so the two phases give two.
    test::drainEvents();
    EXPECT_EQ(svc.objectTransfer().activeUploadFinalizationCount(), 2);
    EXPECT_TRUE(svc.liveState.get().isAwaitingUploadFinalization);
    EXPECT_EQ(recoveriesStarted, 2);

    // Ending one phase cancels its own recovery only; the service goes on awaiting finalization
    // until the second phase ends too.
    svc.endTrackedUploadFinalization(*first);
    EXPECT_TRUE(first->recoveryTask.isCancelled());
    EXPECT_EQ(svc.objectTransfer().activeUploadFinalizationCount(), 1);
    svc.endTrackedUploadFinalization(*second);
    svc.endTrackedUploadFinalization(*second); // ended twice by mistake
    // The second phase's repeated end takes nothing off, so the count stays at 0 instead of
    // falling to -1.
    EXPECT_EQ(svc.objectTransfer().activeUploadFinalizationCount(), 0);
    EXPECT_FALSE(svc.liveState.get().isAwaitingUploadFinalization);

    // A phase that never began changes no count but still stops its recovery.
    UploadFinalizationPhaseState never;
    never.recoveryTask =
        TaskHandle<void>::start([](std::stop_token token) { return sleepFor(std::chrono::hours(1), token); });
    svc.endTrackedUploadFinalization(never);
    EXPECT_TRUE(never.recoveryTask.isCancelled());
    EXPECT_EQ(svc.objectTransfer().activeUploadFinalizationCount(), 0);

    // A service that is gone is left alone.
    const auto weak = svc.weakReference();
    service.reset();
    auto late = std::make_shared<UploadFinalizationPhaseState>();
    RenterdService::beginTrackedUploadFinalization(weak, late, {}, 0);
    EXPECT_FALSE(late->didBegin);
    test::drainEvents();
}

// The stall watcher reads the log of the daemon the request went to, from where the log ended when the
// request was made: what the daemon logs while the body is still on its way belongs to the same upload.
TEST_F(UploadFinalization, TheStallWatcherReadsTheRequestsDaemonLogFromWhenTheRequestWasMade)
{
    makeService();
    std::vector<std::pair<std::string, std::uint64_t>> watched;
    service.reset();
    auto c = collaborators();
    c.uploadFinalizationStallRecovery = [&](RenterdLaunchConfiguration configuration, std::uint64_t logSize,
                                            std::stop_token token) -> QCoro::Task<void> {
        // Records which log and which starting offset the watcher was given, then waits like a
        // real watcher until the upload ends.
        watched.emplace_back(configuration.logFilePath, logSize);
        co_await sleepFor(std::chrono::hours(1), token);
    };
    service = std::make_unique<RenterdService>(settings, true, c);
    const auto log = applicationSupport.path() / "watched.log";
    const std::string before = "before the request\n";
    // These 19 bytes are in the log before the request is made, so 19 is the offset the watcher
    // has to receive.
    test::writeFileBytes(log, before);
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    // Keeps the connection without answering, which holds the upload in its finalization phase
    // until the test responds.
    server.setHandler([&](const auto&, const auto& connection) { held = connection; });
    // Rewrites the log as soon as the phase shows in the live state, growing it from 19 to 50
    // bytes. A size read after that moment would be 50, and the watcher would miss the line logged
    // while the body was sent.
    auto subscription = service->liveState.subscribe([&](const RenterdLiveState& state) {
        if (state.isAwaitingUploadFinalization)
            test::writeFileBytes(log, before + "logged while the body was sent\n");
    });

    RenterdTransferRequest request;
    request.method = "PUT";
    request.path = "/api/worker/object/a?bucket=tessellarium";
    request.launchConfiguration.httpAddress = address();
    request.launchConfiguration.logFilePath = log.string();
    request.apiPassword = password;
    request.uploadData = std::string(64 * 1024, 'x');
    request.tracksUploadFinalization = true;
    // The lambda refers to the local request and the service, so both have to outlive the task;
    // the test waits for it to finish before they go.
    auto upload = TaskHandle<RenterdDataResponse>::start(
        [&](std::stop_token token) { return service->sendRenterdTransferRequest(request, token); });
    // Waits for both, since the server's receipt of the request and the start of the watcher may
    // come in either order.
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return held && !watched.empty(); }));
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched[0].first, log.string());
    EXPECT_EQ(watched[0].second, before.size());
    // Only this answer lets the upload finish, and its phase then has to be taken off the count
    // without the test ending it.
    held->respond(200, "");
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return upload.isFinished(); }));
    EXPECT_EQ(service->objectTransfer().activeUploadFinalizationCount(), 0);
}
