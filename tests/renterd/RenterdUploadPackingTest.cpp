#include "core/runtime/Cancellation.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "tests/renterd/RenterdConfigurationPolicyFixture.h"
#include "tests/renterd/RenterdErrorProbes.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;
using test::ConfigurationPolicyFixture;
using test::failureOf;
using test::serviceError;
using test::uploadSettingsBody;
using Preset = TessellariumRedundancyPreset;

namespace {

constexpr const char* kSettingsRoute = "/api/bus/settings/upload";

// A daemon whose upload settings change when a PUT arrives, after `staleReads` reads that still show
// the old settings; its consensus read serves the live-state refresh.
struct UploadPacking : ConfigurationPolicyFixture {
    bool packing = true;
    int minShards = 10;
    int totalShards = 20;
    int staleReads = 0;
    bool acceptsUpdates = true;
    Answer updateAnswer{200, ""};
    std::optional<Json> pending;

    void SetUp() override
    {
        ConfigurationPolicyFixture::SetUp();
        answer = [this](const test::ScriptedHttpServer::Received& r) -> Answer {
            if (r.target == kSettingsRoute && r.method == "GET") {
                if (pending && staleReads-- <= 0) {
                    packing = (*pending)["packing"]["enabled"];
                    minShards = (*pending)["redundancy"]["minShards"];
                    totalShards = (*pending)["redundancy"]["totalShards"];
                    pending.reset();
                }
                return {200, uploadSettingsBody(packing, minShards, totalShards)};
            }
            if (r.target == kSettingsRoute && r.method == "PUT") {
                if (updateAnswer.status == 200 && acceptsUpdates)
                    pending = Json::parse(r.body);
                return updateAnswer;
            }
            if (r.target == "/api/bus/state")
                return {200, R"({"network":"zen","version":"v2","commit":"abc"})"};
            if (r.target == "/api/bus/consensus/state")
                return {200, R"({"blockHeight":10,"lastBlockTime":"2025-01-01T00:00:00Z","synced":true})"};
            return {404, "not found"};
        };
    }

    QCoro::Task<void> apply(bool enabled, int min, int total, std::string reason)
    {
        return policy().applyUploadPacking(enabled, RenterdUploadRedundancySettings{min, total}, std::move(reason),
                                           configuration, apiPassword);
    }
    std::size_t gets() const { return requestsTo("GET", kSettingsRoute).size(); }
    std::size_t puts() const { return requestsTo("PUT", kSettingsRoute).size(); }
    std::size_t refreshes() const { return requestsTo("GET", "/api/bus/consensus/state").size(); }
};

} // namespace

TEST_F(UploadPacking, ADaemonAlreadyInTheRequestedStateCostsOneReadAndNothingElse)
{
    test::runSync(apply(true, 10, 20, "for new Backup and Zira data"));
    EXPECT_EQ(gets(), 1u);
    EXPECT_EQ(puts(), 0u);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_TRUE(logOf("renterd").empty());
}

TEST_F(UploadPacking, SwitchingOffWaitsUntilTheDaemonReportsItThenLogsAndRefreshes)
{
    totalShards = 15;
    staleReads = 3;
    const auto started = now();
    test::runSync(apply(false, 10, 15, "for a tiny immediate Zira upload"));

    ASSERT_EQ(puts(), 1u);
    EXPECT_EQ(Json::parse(requestsTo("PUT", kSettingsRoute)[0].body),
              Json::parse(R"({"packing":{"enabled":false,"slabBufferMaxSizeSoft":4294967296},
                              "redundancy":{"minShards":10,"totalShards":15}})"));
    // The first read, three stale confirmations 0.25 s apart, then the one that matches; the closing
    // refresh reads the settings once more among the daemon's figures.
    EXPECT_EQ(gets(), 6u);
    EXPECT_EQ(now() - started, 750ms);
    EXPECT_EQ(logOf("renterd"),
              (std::vector<test::LogEntry>{{"renterd", "action",
                                            "Applied upload mode 10-of-15 with packing off for a tiny immediate "
                                            "Zira upload."}}));
    EXPECT_EQ(refreshes(), 1u);
}

TEST_F(UploadPacking, ADaemonThatKeepsTheOldStateFailsAfterFiveSecondsWithTheRequestedState)
{
    for (const bool enabled : {true, false}) {
        packing = !enabled;
        acceptsUpdates = false;
        log.clear();
        const auto started = now();
        const auto failure = failureOf([&] { test::runSync(apply(enabled, 10, 20, "for the test")); });
        const auto error = serviceError(failure);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), RenterdServiceError::Kind::uploadPackingStateDidNotApply);
        EXPECT_EQ(error->flag(), enabled);
        EXPECT_GE(now() - started, 5s);
        EXPECT_LT(now() - started, 5250ms + 1ms);
        EXPECT_TRUE(logOf("renterd").empty());
    }
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(UploadPacking, ADifferentRedundancyAloneIsSentAllTheSame)
{
    test::runSync(apply(true, 10, 30, "for new Backup and Zira data"));
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(totalShards, 30);
    EXPECT_EQ(logOf("renterd").back().message,
              "Applied upload mode 10-of-30 with packing on for new Backup and Zira data.");
}

TEST_F(UploadPacking, ARefusedUpdateThrowsTheStatusWithTheTrimmedBody)
{
    updateAnswer = {500, " busy \n"};
    const auto failure = failureOf([&] {
        test::runSync(policy().updateUploadSettings(false, 10, 20, configuration, apiPassword));
    });
    const auto error = serviceError(failure);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RenterdServiceError::Kind::httpStatus);
    EXPECT_EQ(error->statusCode(), 500);
    EXPECT_EQ(error->responseText(), "busy");
    // Only an accepted update makes the usage figures stale.
    EXPECT_EQ(storageUsageInvalidations, 0);
    updateAnswer = {200, ""};
    test::runSync(policy().updateUploadSettings(false, 10, 20, configuration, apiPassword));
    EXPECT_EQ(storageUsageInvalidations, 1);
    // A failed first read sends nothing.
    updateAnswer = {200, ""};
    answer = [](const auto&) { return Answer{500, "database is locked"}; };
    EXPECT_TRUE(serviceError(failureOf([&] { test::runSync(apply(true, 10, 20, "x")); })));
    EXPECT_EQ(puts(), 2u);
}

TEST_F(UploadPacking, PreferredPackingFollowsThePresetAndTheSuspension)
{
    struct Case {
        Preset preset;
        bool suspension;
        bool expectedPacking;
        int expectedTotal;
        const char* expectedReason;
    };
    const std::vector<Case> cases = {
        {Preset::maximum, false, true, 30, "for new Backup and Zira data"},
        {Preset::saver, true, false, 15, "for the suspended campaign owner"},
        {Preset::balanced, false, true, 20, "for new Backup and Zira data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.preset)));
        store->selectedPreset.set(c.preset);
        suspended = c.suspension;
        packing = !c.expectedPacking;
        totalShards = 10;
        test::runSync(policy().applyPreferredUploadPacking());
        const auto sent = requestsTo("PUT", kSettingsRoute);
        ASSERT_FALSE(sent.empty());
        const auto body = Json::parse(sent.back().body);
        EXPECT_EQ(body["packing"]["enabled"], c.expectedPacking);
        EXPECT_EQ(body["redundancy"], Json::parse("{\"minShards\":10,\"totalShards\":" +
                                                  std::to_string(c.expectedTotal) + "}"));
        EXPECT_EQ(logOf("renterd").back().message,
                  "Applied upload mode 10-of-" + std::to_string(c.expectedTotal) + " with packing " +
                      (c.expectedPacking ? "on " : "off ") + c.expectedReason + ".");
    }
}

TEST_F(UploadPacking, UnderAFreezePreferredPackingStaysOnAndOnlyADaemonAlreadyThereSucceeds)
{
    store->selectedPreset.set(Preset::balanced);
    suspended = true;
    freeze = true;
    // Packing on with 10 of 20 is what the freeze keeps, suspension or not.
    test::runSync(policy().applyPreferredUploadPacking());
    EXPECT_EQ(puts(), 0u);

    packing = false;
    const auto error = serviceError(failureOf([&] { test::runSync(policy().applyPreferredUploadPacking()); }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RenterdServiceError::Kind::databaseMaintenanceFailed);
    EXPECT_EQ(puts(), 0u);
    EXPECT_TRUE(logOf("renterd").empty());
}

// A scan pass sends its files one by one inside its own durable session, each file in a session and a
// shape hold of its own. The bucket and the packing that the first file confirmed are not read again
// for the next files, until settings are written, the confirmation grows old, a failed upload forgets
// it, or the outer session ends; outside an outer session every upload reads both.
TEST_F(UploadPacking, FilesInsideAnOuterDurableSessionReadTheBucketAndThePackingOnceUntilSomethingChanges)
{
    static constexpr const char* kBucketRoute = "/api/bus/bucket/tessellarium";
    auto scripted = answer;
    answer = [scripted](const test::ScriptedHttpServer::Received& r) -> Answer {
        if (r.target == kBucketRoute && r.method == "GET")
            return {200, R"({"name":"tessellarium"})"};
        return scripted(r);
    };
    auto& transfer = service->objectTransfer();
    const RenterdUploadRedundancySettings shape{10, 20};
    const auto file = [&] {
        transfer.beginDurableBackupUploadSession();
        {
            auto hold =
                test::runSync(transfer.holdUploadShape(RenterdObjectTransfer::UploadShape{true, shape}));
            test::runSync(transfer.enableUploadPackingForNewData(shape));
            test::runSync(
                transfer.ensureBucket(RenterdObjectTransfer::kBackupBucket, configuration, apiPassword));
        }
        test::runSync(transfer.endDurableBackupUploadSession());
    };
    const auto bucketReads = [&] { return requestsTo("GET", kBucketRoute).size(); };
    // A live-state refresh reads the settings among the daemon's figures. One that just ended keeps a
    // nested session's end from starting another, so the counts below are the uploads' own reads.
    const auto refreshNow = [&] {
        test::runSync(service->liveStateRefresher().refreshLiveState(configuration, apiPassword));
    };

    // No outer session: every file reads both (and its session's end refreshes).
    file();
    file();
    EXPECT_GE(gets(), 2u);
    EXPECT_EQ(bucketReads(), 2u);

    transfer.beginDurableBackupUploadSession();
    refreshNow();
    auto reads = gets();
    file();
    file();
    file();
    EXPECT_EQ(gets(), reads + 1);
    EXPECT_EQ(bucketReads(), 3u);

    // Settings written by anyone in the program (here another shape) are read again, and the file
    // puts its own shape back; the bucket stays confirmed.
    test::runSync(apply(true, 10, 30, "for the test"));
    reads = gets();
    file();
    EXPECT_GT(gets(), reads);
    EXPECT_EQ(puts(), 2u);
    EXPECT_EQ(totalShards, 20);
    EXPECT_EQ(bucketReads(), 3u);
    refreshNow();
    reads = gets();
    file();
    EXPECT_EQ(gets(), reads);

    // A confirmation as old as its lifetime is read again.
    clock->advance(RenterdConfirmedUploadState::kLifetime);
    refreshNow();
    reads = gets();
    file();
    EXPECT_EQ(gets(), reads + 1);
    EXPECT_EQ(bucketReads(), 4u);

    // A failed upload forgets both.
    transfer.forgetConfirmedUploadState();
    file();
    EXPECT_EQ(gets(), reads + 2);
    EXPECT_EQ(bucketReads(), 5u);

    // The outer session's end forgets them too.
    test::runSync(transfer.endDurableBackupUploadSession());
    transfer.beginDurableBackupUploadSession();
    refreshNow();
    reads = gets();
    file();
    EXPECT_EQ(gets(), reads + 1);
    EXPECT_EQ(bucketReads(), 6u);
    test::runSync(transfer.endDurableBackupUploadSession());
}

// An upload that waits for the daemon's settings behind an upload of another shape can be cancelled
// while it waits: it leaves the line at once, and the shapes after it are not held up by it.
TEST_F(UploadPacking, AnUploadWaitingForAnotherShapeEndsWhenCancelledAndLeavesTheLine)
{
    auto& transfer = service->objectTransfer();
    const RenterdObjectTransfer::UploadShape packed{true, {10, 20}};
    const RenterdObjectTransfer::UploadShape direct{false, {10, 20}};
    auto held = transfer.tryHoldUploadShape(packed);
    ASSERT_TRUE(held);

    bool gotHold = false;
    auto waiting = TaskHandle<void>::start([&](std::stop_token token) -> QCoro::Task<void> {
        auto hold = co_await transfer.holdUploadShape(direct, token);
        gotHold = true;
    });
    test::drainEventLoop();
    ASSERT_FALSE(waiting.isFinished());
    // A waiter of another shape keeps newcomers of the held shape out too.
    EXPECT_FALSE(transfer.tryHoldUploadShape(packed));

    waiting.cancel();
    test::driveEventLoopUntil([&] { return waiting.isFinished(); });
    EXPECT_THROW(test::runSync(waiting.result()), CancellationError);
    EXPECT_FALSE(gotHold);
    // Gone from the line: the held shape takes newcomers again, and after the release any shape goes.
    EXPECT_TRUE(transfer.tryHoldUploadShape(packed));
    held.reset();
    EXPECT_TRUE(transfer.tryHoldUploadShape(direct));
}
