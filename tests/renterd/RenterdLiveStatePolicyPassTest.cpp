/*
 * Runs single consensus passes of the live state against a scripted HTTP server and judges them by
 * the requests that arrive. The fixture answers from its own fields at the moment of each request,
 * so a test changes a field, the gate or the clock, runs the pass to its end and then counts what
 * was sent. The steps under test depend on each other's outcome: a synced chain, a funded wallet
 * and due upload work come first, then the upload settings, the autopilot document and the wake.
 * The later tests call plain functions directly, with tables of input for the decision whether
 * upload work is due and for the summing of backup objects.
 */
#include "renterd/RenterdService.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "tests/renterd/RenterdConfigurationPolicyFixture.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tess;
using namespace std::chrono_literals;
using test::ConfigurationPolicyFixture;
using test::kAutopilotRoute;
using test::kPeersRoute;
using test::kUploadRoute;
using test::kWakeRoute;

namespace {

std::string goodContracts(int count)
{
    // An explicit array, so that a count of 0 dumps as "[]" and not as "null".
    auto list = nlohmann::json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"id", "fcid-" + std::to_string(i)},
                        {"hostKey", "ed25519:" + std::to_string(i)},
                        {"size", 0},
                        {"contractPrice", "0"},
                        {"spending", {{"uploads", "0"}, {"deletions", "0"}, {"fundAccount", "0"}, {"sectorRoots", "0"}}},
                        {"usability", "good"},
                        {"state", "active"}});
    return list.dump();
}

// A daemon that is synced, has a wallet, an upload-settings document off the selected preset and an
// autopilot document switched off; each answer can be changed by a test.
struct LiveStatePolicyPass : ConfigurationPolicyFixture {
    bool synced = true;
    std::string wallet = R"({"spendable":"1000","confirmed":"1000","address":"addr","scanHeight":1})";
    // With no contracts, upload work is due by default; a test that wants none due has to supply
    // enough of them.
    std::string contracts = goodContracts(0);
    std::string uploadSettings = test::uploadSettingsBody(false, 10, 15);
    // The unknown key is there to show that a write of the document carries along what it does not
    // understand.
    std::string document = R"({"enabled":false,"unknownKey":{"kept":true}})";

    void SetUp() override
    {
        ConfigurationPolicyFixture::SetUp();
        answer = [this](const test::ScriptedHttpServer::Received& r) -> Answer {
            if (r.target == "/api/bus/consensus/state")
                return {200, nlohmann::json{{"blockHeight", 10}, {"synced", synced}}.dump()};
            if (r.target == "/api/bus/wallet")
                return {200, wallet};
            // The whole target is compared, query included, so a contract request without this
            // filter falls through to the 404.
            if (r.target == "/api/bus/contracts?filtermode=active")
                return {200, contracts};
            // A PUT is accepted but not stored: a later GET still returns the settings the test
            // put in uploadSettings.
            if (r.target == kUploadRoute)
                return r.method == "GET" ? Answer{200, uploadSettings} : Answer{200, ""};
            // Here a PUT does replace the document, so a later pass reads what an earlier one
            // wrote, and a test can inspect the field directly.
            if (r.target == kAutopilotRoute) {
                if (r.method == "PUT")
                    document = r.body;
                return {200, r.method == "GET" ? document : ""};
            }
            if (r.target == kWakeRoute)
                return {200, R"({"triggered":true})"};
            if (r.target == kPeersRoute)
                return {200, "[]"};
            return {404, "not found"};
        };
        // The state is set by hand to that of a running, answering daemon, since the tests call
        // the pass directly.
        service->updateLiveState([](RenterdLiveState& state) {
            state.isProcessRunning = true;
            state.isApiResponsive = true;
        });
        service->liveStateRefresher().setConfigurationPolicyStepsEnabled(true);
    }
    // Returns when the pass is finished, so its steps can be counted right after. The syncer peer
    // refresh may still be running then and has its own wait below.
    void pass()
    {
        test::runSync(service->liveStateRefresher().readConsensusPass(configuration, apiPassword, {}));
    }
    // Counts over the whole test, not per pass: after two passes the expected number is the sum of
    // both.
    std::size_t sent(const char* method, const char* route) const { return requestsTo(method, route).size(); }
    // Looks for the GET that opens the settings and autopilot steps, so a step that read its
    // document and found nothing to change would be caught too. The peer request is left out
    // because it is made without these steps as well.
    void expectNoStep() const
    {
        EXPECT_EQ(sent("GET", kUploadRoute), 0u);
        EXPECT_EQ(sent("GET", kAutopilotRoute), 0u);
        EXPECT_EQ(sent("POST", kWakeRoute), 0u);
    }
    // Returns at once when no refresh is running, as after a pass that came too early to start
    // one.
    void awaitSyncerPeerRefresh()
    {
        test::driveEventLoopUntil([&] { return !policy().isAutomaticSyncerPeerRefreshRunning(); });
    }
};

} // namespace

TEST_F(LiveStatePolicyPass, ASyncedFundedPassShortOfContractsRunsTheStepsInOrder)
{
    // The preset wants 10 of 20 shards while the scripted settings say 10 of 15, so the pass has
    // something to write.
    store->selectedPreset.set(TessellariumRedundancyPreset::balanced);
    pass();
    // Protection settings first, then the autopilot document, then the wake.
    ASSERT_EQ(sent("PUT", kUploadRoute), 1u);
    EXPECT_EQ(Json::parse(requestsTo("PUT", kUploadRoute)[0].body)["redundancy"],
              Json::parse(R"({"minShards":10,"totalShards":20})"));
    ASSERT_EQ(sent("PUT", kAutopilotRoute), 1u);
    // The scripted PUT stored the request body here, so this is what the pass sent.
    const auto written = Json::parse(document);
    EXPECT_EQ(written["enabled"], true);
    EXPECT_EQ(written["unknownKey"], Json::parse(R"({"kept":true})"));
    // At least one, not exactly one: the contract defaults can wake the autopilot as well as the
    // pass.
    EXPECT_GE(sent("POST", kWakeRoute), 1u);
    const auto lines = requests();
    const auto at = [&](const std::string& line) {
        // Gives the position of the first match, or the end of the list when there is none. A
        // missing last request would therefore pass the order check, which is why the counts are
        // checked before.
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at(std::string("PUT ") + kUploadRoute), at(std::string("PUT ") + kAutopilotRoute));
    EXPECT_LT(at(std::string("PUT ") + kAutopilotRoute), at(std::string("POST ") + kWakeRoute));
}

// The forming status is shown while the autopilot forms contracts and gives way once a pass reads
// enough good ones; any other status is left as it is.
TEST_F(LiveStatePolicyPass, TheFormingContractsStatusEndsOnceTheContractsAreThere)
{
    struct Case {
        const char* name;
        int contracts;
        std::string before;
        std::string after;
    };
    const std::string forming = RenterdConfigurationPolicy::kFormingContractsDescription;
    // With 15 shards required, 3 contracts leave the forming status and 15 end it. The last row
    // has enough contracts too, but its status is not the forming one and must survive.
    const std::vector<Case> cases = {
        {"still short", 3, forming, forming},
        {"enough", 15, forming, RenterdConfigurationPolicy::kContractsFormedDescription},
        {"another status", 15, "Stopping renterd...", "Stopping renterd..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        contracts = goodContracts(c.contracts);
        document = R"({"enabled":true})";
        // The rows share one service, so the status left by the previous row is overwritten before
        // each pass.
        service->updateLiveState([&](RenterdLiveState& state) {
            state.requiredUploadShardCount = 15;
            state.currentOperationDescription = c.before;
        });
        pass();
        EXPECT_EQ(service->liveState.get().currentOperationDescription, c.after);
    }
}

TEST_F(LiveStatePolicyPass, NoStepRunsWhileTheConsensusIsNotSynced)
{
    // Contracts are still missing and the wallet is funded, so the unsynced chain alone holds the
    // steps back.
    synced = false;
    pass();
    expectNoStep();
}

TEST_F(LiveStatePolicyPass, NoStepRunsWithAnEmptyWallet)
{
    // Contracts are still missing here too, so work would be due if there were money for it.
    wallet = R"({"spendable":"0","confirmed":"0","address":"addr","scanHeight":1})";
    pass();
    expectNoStep();
}

TEST_F(LiveStatePolicyPass, NoStepRunsWhenNoUploadWorkIsDue)
{
    contracts = goodContracts(15);
    pass();
    expectNoStep();
}

TEST_F(LiveStatePolicyPass, AZiraUploadHoldingTheGateIsWorkDueButEnoughContractsDoNotWakeTheAutopilot)
{
    contracts = goodContracts(15);
    // The same fifteen contracts give no work in the test above; the gate's kind alone makes it
    // due here.
    gate.activeKind = TessellariumOperationKind::warpUpload;
    document = R"({"enabled":true})";
    pass();
    EXPECT_EQ(sent("GET", kUploadRoute), 1u);
    EXPECT_EQ(sent("GET", kAutopilotRoute), 1u);
    // The contract defaults wake the autopilot themselves when they change the document; the pass
    // adds no wake of its own while contracts suffice.
    const auto wakesByDefaults = sent("POST", kWakeRoute);
    // A second wake could only come from the pass itself.
    EXPECT_LE(wakesByDefaults, 1u);
}

TEST_F(LiveStatePolicyPass, ADurableSessionKeepsTheUploadSettingsToItself)
{
    // The session makes upload work due even with enough contracts, so the autopilot is still read
    // while the settings are not even fetched.
    service->objectTransfer().beginDurableBackupUploadSession();
    contracts = goodContracts(15);
    pass();
    EXPECT_EQ(sent("GET", kUploadRoute), 0u);
    EXPECT_EQ(sent("PUT", kUploadRoute), 0u);
    EXPECT_EQ(sent("GET", kAutopilotRoute), 1u);
}

TEST_F(LiveStatePolicyPass, AnUploadOfAnotherShapeKeepsTheUploadSettingsUntilItIsStored)
{
    store->selectedPreset.set(TessellariumRedundancyPreset::balanced);
    auto& transfer = service->objectTransfer();
    // The hold lasts as long as the returned object. While 2 of 3 is held, the pass cannot take
    // the settings for 10 of 20 and skips that step.
    auto other = transfer.tryHoldUploadShape({false, {2, 3}});
    ASSERT_TRUE(other);
    pass();
    EXPECT_EQ(sent("PUT", kUploadRoute), 0u);
    // The rest of the pass goes on.
    EXPECT_EQ(sent("PUT", kAutopilotRoute), 1u);

    // Uploads of the preset's own shape share the settings with the pass, which waits for nobody.
    other.reset();
    // The first hold has to be gone before this one is tried, since the two shapes exclude each
    // other.
    auto same = transfer.tryHoldUploadShape({true, {10, 20}});
    ASSERT_TRUE(same);
    pass();
    // One in total, so it belongs to the second pass; the first sent none.
    ASSERT_EQ(sent("PUT", kUploadRoute), 1u);
    EXPECT_EQ(Json::parse(requestsTo("PUT", kUploadRoute)[0].body)["redundancy"],
              Json::parse(R"({"minShards":10,"totalShards":20})"));
    // The pass let go of the settings when it was done.
    same.reset();
    // A different shape can be held only when nobody holds the settings, so success here proves
    // the pass kept no hold.
    EXPECT_TRUE(transfer.tryHoldUploadShape({false, {2, 3}}));
}

TEST_F(LiveStatePolicyPass, EveryPassEndsWithTheSyncerPeerRefreshAtMostEveryThirtySeconds)
{
    // An unsynced chain rules out the other steps, which shows that the peer refresh does not
    // depend on them.
    synced = false;
    pass();
    awaitSyncerPeerRefresh();
    EXPECT_EQ(sent("GET", kPeersRoute), 1u);
    clock->advance(10s);
    pass();
    awaitSyncerPeerRefresh();
    EXPECT_EQ(sent("GET", kPeersRoute), 1u);
    // Now 40 seconds after the first refresh, past the limit of 30; the pass at 10 seconds was too
    // early and sent nothing.
    clock->advance(30s);
    pass();
    awaitSyncerPeerRefresh();
    EXPECT_EQ(sent("GET", kPeersRoute), 2u);
}

TEST(LiveStateUploadWorkDue, TheConditionsOfThePass)
{
    using Kind = TessellariumOperationKind;
    struct Case {
        const char* name;
        bool session;
        Kind gate;
        std::int64_t good;
        std::int64_t required;
        // Without a value, health plays no part in the decision.
        std::optional<double> health;
        bool due;
    };
    // The first row is the baseline from which the others depart. Zero good contracts of zero
    // required is still work due, because the requirement never falls below one. The health bound
    // is inclusive: 0.75 is due, 0.76 is not.
    const std::vector<Case> cases = {
        {"nothing due", false, Kind::idle, 15, 15, std::nullopt, false},
        {"durable session", true, Kind::idle, 15, 15, std::nullopt, true},
        {"zira upload", false, Kind::warpUpload, 15, 15, std::nullopt, true},
        {"seed recovery", false, Kind::seedRecovery, 15, 15, std::nullopt, true},
        {"a backup holds the gate", false, Kind::backup, 15, 15, std::nullopt, false},
        {"one contract short", false, Kind::idle, 14, 15, std::nullopt, true},
        {"at least one contract even when none required", false, Kind::idle, 0, 0, std::nullopt, true},
        {"health at the bound", false, Kind::idle, 15, 15, 0.75, true},
        {"health above the bound", false, Kind::idle, 15, 15, 0.76, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TessellariumOperationGateState gate;
        gate.activeKind = c.gate;
        EXPECT_EQ(RenterdLiveStateRefresher::isUploadWorkDue(c.session, gate, c.good, c.required, c.health), c.due);
    }
}

TEST(BackupBucketObjectSummary, KindsBytesAndBuffers)
{
    const auto object = [](std::string key, std::int64_t size) {
        RenterdObjectMetadata m;
        m.key = std::move(key);
        m.size = size;
        return m;
    };
    const auto buffer = [](std::int64_t size) {
        RenterdSlabBufferResponse b;
        b.size = size;
        return b;
    };
    // Leading slashes are ignored when the kind is read, so "/manifest_1/" is a manifest and
    // "//payload_a" a payload. The size of -5 counts as an object but adds no bytes: two payloads,
    // 1000 bytes.
    const std::vector<RenterdObjectMetadata> objects = {
        object("/manifest_1/", 100), object("manifest_2", 50),  object("//payload_a", 1000),
        object("payload_b", -5),     object("snapshots/x", 7),  object("/", 3),
        object("Manifest_3", 11),    object("payloads_c", 13),
    };
    // The negative buffer adds nothing: 40 + 0 + 2 = 42.
    const auto summary = summarizeBackupBucketObjects(objects, {buffer(40), buffer(-1), buffer(2)});
    EXPECT_EQ(summary.manifestCount, 2);
    EXPECT_EQ(summary.manifestBytes, 150u);
    EXPECT_EQ(summary.payloadCount, 2);
    EXPECT_EQ(summary.payloadBytes, 1000u);
    // "Manifest_3" (case), "payloads_c" (no underscore after "payload"), "snapshots/x" and "/" are other.
    EXPECT_EQ(summary.otherCount, 4);
    EXPECT_EQ(summary.otherBytes, 7u + 3u + 11u + 13u);
    EXPECT_EQ(summary.bufferedBytes, 42u);

    EXPECT_EQ(summarizeBackupBucketObjects({}, {}), RenterdBackupBucketObjectSummary{});
    const auto detached = test::runSync(summarizeBackupBucketObjectsDetached(objects, {buffer(40)}));
    EXPECT_EQ(detached.payloadBytes, summary.payloadBytes);
    EXPECT_EQ(detached.bufferedBytes, 40u);

    // A listing is summed page by page: any split of the records adds up to the whole's summary.
    const auto withoutBuffers = summarizeBackupBucketObjects(objects, {});
    // The bound is inclusive, so the first and last splits pair an empty page with the full one.
    for (std::size_t split = 0; split <= objects.size(); ++split) {
        RenterdBackupBucketObjectSummary total;
        addBackupBucketObjectSummary(
            total, summarizeBackupBucketObjects({objects.begin(), objects.begin() + split}, {}));
        addBackupBucketObjectSummary(
            total, summarizeBackupBucketObjects({objects.begin() + split, objects.end()}, {}));
        EXPECT_EQ(total, withoutBuffers) << split;
    }
}

TEST(BackupBucketObjectSummary, PagesSumWithoutWrapping)
{
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const auto object = [](std::string key, std::int64_t size) {
        RenterdObjectMetadata m;
        m.key = std::move(key);
        m.size = size;
        return m;
    };
    // Two such sizes sum to 2^64 - 2, which still fits in 64 unsigned bits; a third would wrap.
    const auto maximal = std::numeric_limits<std::int64_t>::max();
    const std::vector<RenterdObjectMetadata> page = {object("payload_a", maximal),
                                                     object("payload_b", maximal), object("manifest_1", 5)};
    // Four maximal payloads exceed the range, so the sum has to stop at the largest value.
    const auto whole = summarizeBackupBucketObjects({page[0], page[1], page[0], page[1], page[2]}, {});
    EXPECT_EQ(whole.payloadBytes, most);
    RenterdBackupBucketObjectSummary total;
    addBackupBucketObjectSummary(total, summarizeBackupBucketObjects(page, {}));
    // Each page fits by itself, so here it is the adding of the two summaries that must stop at
    // the maximum.
    addBackupBucketObjectSummary(total, summarizeBackupBucketObjects({page[0], page[1]}, {}));
    EXPECT_EQ(total, whole);
    // The limit touches only the payload bytes: the count and the manifest bytes stay exact.
    EXPECT_EQ(total.payloadCount, 4);
    EXPECT_EQ(total.manifestBytes, 5u);
}
