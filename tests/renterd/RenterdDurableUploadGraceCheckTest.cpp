#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdFoundObjectKeys.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "tests/renterd/RenterdConfigurationPolicyFixture.h"

#include <gtest/gtest.h>

#include <map>

using namespace tess;
using namespace std::chrono_literals;
using test::ConfigurationPolicyFixture;

namespace {

constexpr const char* kBuffers = "/api/bus/slabbuffers";
constexpr const char* kStats = "/api/bus/stats/objects?bucket=tessellarium";
constexpr const char* kWake = "/api/autopilot/trigger";
constexpr const char* kNudgeLine = "Durable upload timeout grace check is nudging renterd one final time before "
                                   "Tessellarium gives up on the backup commit.";

std::string stats(int unfinishedObjects, int unfinishedBytes)
{
    return nlohmann::json{{"numObjects", 1},
                          {"numUnfinishedObjects", unfinishedObjects},
                          {"totalObjectsSize", 10},
                          {"totalUnfinishedObjectsSize", unfinishedBytes},
                          {"totalSectorsSize", 0},
                          {"totalUploadedSize", 0}}
        .dump();
}

std::string oneBuffer(int size)
{
    return nlohmann::json::array({{{"complete", false}, {"filename", "b1"}, {"size", size}, {"maxSize", 41943040},
                                   {"locked", false}}})
        .dump();
}

// The slab buffers and the bucket statistics answer in turn from two lists (the last entry repeats);
// the accounting refresh is a stand-in that counts its calls and can fail once.
struct DurableUploadGraceCheck : ConfigurationPolicyFixture {
    std::vector<std::string> buffers{"[]"};
    std::vector<std::string> bucketStats{stats(0, 0)};
    std::size_t bufferReads = 0;
    std::size_t statsReads = 0;
    int accountingCalls = 0;
    std::exception_ptr accountingFailure;
    int recoveries = 0;

    std::vector<std::pair<bool, std::string>> pruningSwitches;

    void SetUp() override
    {
        ConfigurationPolicyFixture::SetUp();
        // The same daemon and settings, with the recovery and the pruning switch observed.
        auto c = collaborators();
        c.recoverForDurableBackupPublication = [this](RenterdLaunchConfiguration, std::string,
                                                      RenterdServiceCollaborators::Deadline,
                                                      std::stop_token) -> QCoro::Task<void> {
            ++recoveries;
            co_return;
        };
        c.setContractPruningEnabled = [this](bool enabled, std::string reason, std::stop_token) -> QCoro::Task<void> {
            pruningSwitches.emplace_back(enabled, std::move(reason));
            co_return;
        };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        service->configurationPolicy().installRedundancySettingsStore(*store);
        configuration = service->currentLaunchConfiguration();
        apiPassword = service->localAPIPassword(configuration);
        answer = [this](const test::ScriptedHttpServer::Received& r) -> Answer {
            if (r.target == kBuffers)
                return {200, buffers[std::min(bufferReads++, buffers.size() - 1)]};
            if (r.target == kStats)
                return {200, bucketStats[std::min(statsReads++, bucketStats.size() - 1)]};
            if (r.target == kWake)
                return {200, R"({"triggered":true})"};
            return {404, "not found"};
        };
        auto& transfer = service->objectTransfer();
        transfer.refreshStorageAccountingHook =
            [this](std::stop_token) -> QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot> {
            ++accountingCalls;
            if (auto failure = std::exchange(accountingFailure, nullptr))
                std::rethrow_exception(failure);
            RenterdNetworkUsageAndSpendingSnapshot snapshot;
            snapshot.activeContractCount = 7;
            co_return snapshot;
        };
    }
    std::optional<RenterdNetworkUsageAndSpendingSnapshot> check()
    {
        return test::runSync(
            service->objectTransfer().durableUploadTimeoutGraceCheck("tessellarium", configuration, apiPassword));
    }
    // How often the daemon's activity log holds the line.
    std::size_t linesOf(const char* line) const
    {
        std::size_t count = 0;
        for (const auto& entry : logOf("renterd"))
            count += entry.message == line;
        return count;
    }
    std::size_t nudges() const { return linesOf(kNudgeLine); }
};

} // namespace

TEST_F(DurableUploadGraceCheck, NothingLeftGivesTheSnapshotAfterOnePauseWithoutANudge)
{
    const auto start = clock->now();
    const auto snapshot = check();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->activeContractCount, 7);
    EXPECT_EQ(nudges(), 0u);
    EXPECT_TRUE(requestsTo("POST", kWake).empty());
    EXPECT_GE(clock->now() - start, 6s);
    EXPECT_LT(clock->now() - start, 12s);
}

TEST_F(DurableUploadGraceCheck, ABufferLeftAfterTheNudgeGivesNone)
{
    buffers = {oneBuffer(100)};
    const auto start = clock->now();
    EXPECT_FALSE(check());
    EXPECT_EQ(nudges(), 1u);
    ASSERT_EQ(requestsTo("POST", kWake).size(), 1u);
    EXPECT_EQ(Json::parse(requestsTo("POST", kWake)[0].body), Json::parse(R"({"forceScan":true})"));
    EXPECT_GE(clock->now() - start, 12s);
    EXPECT_EQ(accountingCalls, 0);
}

TEST_F(DurableUploadGraceCheck, ABufferThatDrainsAfterTheNudgeGivesTheSnapshot)
{
    buffers = {oneBuffer(100), "[]"};
    const auto snapshot = check();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(nudges(), 1u);
    EXPECT_EQ(accountingCalls, 1);
}

TEST_F(DurableUploadGraceCheck, UnfinishedWorkWithoutBuffersGivesNoneWithoutANudge)
{
    struct Case {
        const char* name;
        std::string stats;
    };
    for (const auto& c : std::vector<Case>{{"one unfinished object", stats(1, 0)},
                                           {"unfinished bytes", stats(0, 5)}}) {
        SCOPED_TRACE(c.name);
        bucketStats = {c.stats};
        statsReads = 0;
        EXPECT_FALSE(check());
        EXPECT_EQ(nudges(), 0u);
        EXPECT_EQ(accountingCalls, 0);
    }
}

TEST_F(DurableUploadGraceCheck, TheAccountingRecoversOnceFromATransientFailure)
{
    accountingFailure = std::make_exception_ptr(RenterdServiceError::httpStatus(503, "busy"));
    const auto snapshot =
        test::runSync(service->objectTransfer().refreshStorageAccountingWithRecovery(configuration, apiPassword));
    EXPECT_EQ(snapshot.activeContractCount, 7);
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(accountingCalls, 2);
}

TEST_F(DurableUploadGraceCheck, TheAccountingThrowsAnyOtherFailureAtOnce)
{
    accountingFailure = std::make_exception_ptr(RenterdServiceError::httpStatus(400, "bad"));
    EXPECT_THROW(
        test::runSync(service->objectTransfer().refreshStorageAccountingWithRecovery(configuration, apiPassword)),
        RenterdServiceError);
    EXPECT_EQ(recoveries, 0);
    EXPECT_EQ(accountingCalls, 1);
}

TEST_F(DurableUploadGraceCheck, EndingACommitWaitNeverGoesBelowZeroAndSwitchesPruningBackInTheBackground)
{
    const auto& switched = pruningSwitches;
    auto& transfer = service->objectTransfer();
    transfer.endDurableNetworkCommitWait(false, configuration, apiPassword);
    EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);
    test::drainEventLoop();
    EXPECT_TRUE(switched.empty());

    transfer.endDurableNetworkCommitWait(true, configuration, apiPassword);
    // It returns before the switch runs.
    EXPECT_TRUE(switched.empty());
    test::driveEventLoopUntil([&] { return !switched.empty(); });
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_FALSE(switched[0].first);
    EXPECT_EQ(switched[0].second, "after Tessellarium finished the durable Ziz3 Oreve commit");
}

// The wait for the daemon's upload accounts after a restart: a daemon that stops answering is
// recovered before the next look rather than waited out, and the wait then sees the accounts ready.
TEST_F(DurableUploadGraceCheck, TheAccountWaitRecoversADaemonThatStoppedAnsweringAndSeesItsAccounts)
{
    int accountReads = 0;
    auto scripted = answer;
    answer = [&, scripted](const test::ScriptedHttpServer::Received& r) -> Answer {
        if (r.target == "/api/worker/accounts")
            return ++accountReads == 1 ? Answer{503, "daemon restarting"}
                                       : Answer{200, R"([{"id":"a1","requiresSync":false}])"};
        return scripted(r);
    };
    EXPECT_TRUE(test::runSync(service->objectTransfer().waitForWorkerAccountRepopulation(
        configuration, apiPassword, true, 30)));
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(accountReads, 2);

    // A failure that is not passing ends the wait with that failure, and nothing is recovered.
    accountReads = 0;
    answer = [&, scripted](const test::ScriptedHttpServer::Received& r) -> Answer {
        if (r.target == "/api/worker/accounts")
            return Answer{401, "unauthorized"};
        return scripted(r);
    };
    EXPECT_THROW(test::runSync(service->objectTransfer().waitForWorkerAccountRepopulation(
                     configuration, apiPassword, true, 30)),
                 RenterdServiceError);
    EXPECT_EQ(recoveries, 1);
}

namespace {

constexpr const char* kBucketRead = "/api/bus/bucket/tessellarium";
constexpr const char* kSuccessLine =
    "Required Tessellarium object(s) are network-backed on Ziz3 Oreve; unrelated "
    "renterd slab-buffer residue will not block this operation.";

std::string objectRoute(const std::string& key)
{
    return "/api/bus/object/" + key + "?bucket=tessellarium";
}

// A record whose one slab is held by a host, or an absent object.
const DurableUploadGraceCheck::Answer kBackedObject{
    200,
    R"({"bucket":"tessellarium","key":"/k","size":12,"eTag":"e","health":1,"slabs":[{"slab":{"health":1,)"
    R"("encryptionKey":"key:aa","minShards":1,"shards":[{"contracts":{"ed25519:h":["c1"]},"root":"r1"}]},)"
    R"("offset":0,"length":12}]})"};
const DurableUploadGraceCheck::Answer kAbsentObject{404, "object not found"};

// The records of the required objects answer in turn from their lists (the last entry repeats); the
// slab buffers and the statistics stay quiet.
struct CommitWaitLooks : DurableUploadGraceCheck {
    std::map<std::string, std::vector<Answer>> objects;
    std::map<std::string, std::size_t> objectReads;
    int failingBufferReads = 0;

    void SetUp() override
    {
        DurableUploadGraceCheck::SetUp();
        auto scripted = answer;
        answer = [this, scripted](const test::ScriptedHttpServer::Received& r) -> Answer {
            if (r.target == kBucketRead)
                return {200, R"({"name":"tessellarium"})"};
            if (r.target == kBuffers && failingBufferReads > 0) {
                --failingBufferReads;
                return {503, "daemon restarting"};
            }
            for (auto& [key, answers] : objects)
                if (r.target == objectRoute(key))
                    return answers[std::min(objectReads[key]++, answers.size() - 1)];
            return scripted(r);
        };
    }
    RenterdNetworkUsageAndSpendingSnapshot wait(std::vector<std::string> keys,
                                                RenterdFoundObjectKeys* found = nullptr)
    {
        return test::runSync(service->objectTransfer().waitForDurableNetworkCommit(
            std::move(keys), "tessellarium", "__tessellarium_internal/flush_", 900, std::nullopt, {}, found));
    }
};

} // namespace

// An object that reached the network while the wait looked is looked at once more after a pause before
// the wait ends; one that was there from its first look on is read once (a large tree's payloads would
// otherwise all be read twice).
TEST_F(CommitWaitLooks, AnObjectThatMovedDuringTheWaitIsConfirmedByASecondLookAfterAPause)
{
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::size_t reads;
    };
    for (const auto& c : std::vector<Case>{
             {"on the network at once", {kBackedObject}, 1},
             // A look that comes up short is followed by the local-tail estimate's read of the object.
             {"arrives, then stays", {kAbsentObject, kAbsentObject, kBackedObject, kBackedObject}, 4},
             {"arrives, is gone at the second look, arrives again",
              {kAbsentObject, kAbsentObject, kBackedObject, kAbsentObject, kBackedObject, kBackedObject},
              6},
         }) {
        SCOPED_TRACE(c.name);
        objects = {{"a", c.answers}};
        objectReads.clear();
        log.clear();
        const auto start = clock->now();
        EXPECT_EQ(wait({"a"}).activeContractCount, 7);
        EXPECT_EQ(objectReads["a"], c.reads);
        EXPECT_EQ(linesOf(kSuccessLine), 1u);
        if (c.reads > 1)
            EXPECT_GE(clock->now() - start, 250ms);
    }
}

// After the daemon was recovered, an object found on the network before (here handed on by the caller)
// is read again: the wait goes on while the daemon no longer has it, and ends once it has it again.
TEST_F(CommitWaitLooks, ARecoveryMakesTheWaitReadAgainWhatItHadFound)
{
    objects = {{"a", {kAbsentObject, kAbsentObject, kBackedObject, kBackedObject}}, {"b", {kBackedObject}}};
    RenterdFoundObjectKeys found{"a"};
    failingBufferReads = 1;
    EXPECT_EQ(wait({"a", "b"}, &found).activeContractCount, 7);
    EXPECT_EQ(recoveries, 1);
    // Gone after the recovery (the look and the local-tail estimate), then found, then confirmed.
    EXPECT_EQ(objectReads["a"], 4u);
    EXPECT_TRUE(found.contains("a"));
    EXPECT_TRUE(found.contains("b"));

    // Without a recovery the caller's findings stand and are not read.
    objects = {{"a", {kAbsentObject}}, {"b", {kBackedObject}}};
    objectReads.clear();
    EXPECT_EQ(wait({"a", "b"}, &found).activeContractCount, 7);
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(objectReads["a"], 0u);
}
