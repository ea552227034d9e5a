/*
 * Applies the autopilot contract defaults to a live local daemon and follows what that does to the
 * highest storage price it accepts. The autopilot document is fetched as text and handed to the
 * policy, which writes it back with contract terms, lets contracts form and then weighs a new
 * ceiling. Results are read from the daemon again and compared with the service's live state and
 * log. Later price changes are judged by running the evaluation alone, which relies on the
 * contracts the defaults formed earlier.
 */
#include "renterd/RenterdService.h"
#include "tests/renterd-e2e/ConfigurationPolicyEndToEndFixture.h"

#include <gtest/gtest.h>

using namespace tess;
using Preset = TessellariumRedundancyPreset;

namespace {

constexpr const char* kGougingRoute = "/api/bus/settings/gouging";

// The daemon's autopilot document carries keys of its own; the contract defaults are applied to it as
// the live-state pass would, which forms the contracts and runs host-price safety.
struct CeilingAgainstLocalDaemon : test::ConfigurationPolicyAgainstLocalDaemon {
    void SetUp() override
    {
        // The daemon has to be up before the document can be stored, and the tests below rely on
        // this call instead of starting it themselves.
        startDaemon();
        // The limit is 2^64 - 1, which neither a signed 64-bit integer nor a double holds exactly,
        // so a careless round trip through the policy would change it. Starting with "enabled"
        // false lets the tests see the defaults switch it on.
        const auto seeded = daemon->put("/api/bus/autopilot",
                                        Json::parse(R"({"enabled":false,"futureKey":{"limit":18446744073709551615,)"
                                                    R"("name":"kept"},"hosts":{"maxConsecutiveScanFailures":10,)"
                                                    R"("maxDowntimeHours":336,"minProtocolVersion":"1.6.0"}})"));
        ASSERT_TRUE(seeded && seeded->status == 200);
    }
    // Gives the document as the daemon sent it, or an empty string when there was no answer.
    // Parsing that empty string in evaluateAgain throws, so a lost daemon ends the test there.
    std::string autopilotBody()
    {
        const auto answer = daemon->get("/api/bus/autopilot");
        return answer ? answer->body : std::string();
    }
    void applyDefaults()
    {
        test::runSync(policy().applyAutopilotContractDefaults(autopilotBody(), configuration, apiPassword));
    }
    bool evaluateAgain()
    {
        // Clears the time of the evaluation that applyDefaults already ran, so that its age has no
        // say in whether this one goes ahead.
        policy().setLastHostPriceSafetyEvaluationDate({});
        return test::runSync(
            policy().evaluateHostPriceSafety(Json::parse(autopilotBody()), configuration, apiPassword));
    }
    // The price is a decimal string in the daemon's JSON, so tests compare digits exactly and no
    // rounding can hide a difference. A missing key throws on the conversion to a string.
    std::string ceiling() { return daemon->getJson(kGougingRoute)["maxStoragePrice"]; }
    std::vector<std::string> contractHosts()
    {
        std::vector<std::string> keys;
        for (const auto& c : daemon->getJson("/api/bus/contracts?filtermode=active"))
            keys.push_back(c["hostKey"]);
        return keys;
    }
    const RenterdLiveState& state() const { return service->liveState.get(); }
};

} // namespace

TEST_F(CeilingAgainstLocalDaemon, DefaultsReachTheDocumentWithItsOwnKeysAndAFarCeilingIsLowered)
{
    // Maximum needs 30 shards, but saver is the preset in force when the defaults are applied. The
    // contract amount checked below is 30 all the same.
    test::runSync(store->selectPreset(Preset::maximum));
    EXPECT_EQ(daemon->getJson("/api/bus/settings/upload")["redundancy"]["totalShards"], 30);
    test::runSync(store->selectPreset(Preset::saver));
    // Taken after the preset changes and just before the defaults, so that any difference found
    // later comes from applying them.
    const auto gougingBefore = daemon->getJson(kGougingRoute);

    applyDefaults();
    const auto document = daemon->getJson("/api/bus/autopilot");
    EXPECT_EQ(document["enabled"], true);
    EXPECT_EQ(document["contracts"],
              Json::parse(R"({"amount":30,"period":13104,"renewWindow":4032,"download":64000000000,)"
                          R"("upload":128000000000,"storage":256000000000,"prune":false})"));
    EXPECT_EQ(document["futureKey"], Json::parse(R"({"limit":18446744073709551615,"name":"kept"})"));
    EXPECT_EQ(document["hosts"]["maxDowntimeHours"], 336);
    EXPECT_EQ(contractHosts().size(), 30u);

    // The 30 hosts ask at most 266e9; a ceiling of 1e12 is lowered to 25 % above that, after the
    // daemon's evaluation found 46 hosts usable under it.
    EXPECT_EQ(ceiling(), "332500000000");
    EXPECT_EQ(state().hostPriceSafetyStatus, "Applied without excluding healthy current contracts");
    EXPECT_EQ(state().hostPriceSafetyUsableHostCount, 46);
    // Putting the old ceiling back into the copy and comparing the whole object shows that no
    // other gouging setting moved.
    auto gougingAfter = daemon->getJson(kGougingRoute);
    gougingAfter["maxStoragePrice"] = gougingBefore["maxStoragePrice"];
    EXPECT_EQ(gougingAfter, gougingBefore);
    const auto log = logOf("renterd");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        test::LogEntry{"renterd", "action",
                                       "ZIRE lowered the storage-price outlier ceiling after renterd found 46 usable "
                                       "hosts; 30 were required."}),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        test::LogEntry{"renterd", "action",
                                       "Changed renterd's maximum storage price from 1000000000000 to 332500000000 "
                                       "hastings to exclude storage-price outliers above the hosts in use."}),
              log.end());
    EXPECT_TRUE(state().isAutopilotEnabled);
    EXPECT_EQ(state().currentOperationDescription, "Applying renterd contract defaults and forming contracts.");
}

TEST_F(CeilingAgainstLocalDaemon, ACeilingIsRaisedWithinItsBoundForPrepaidContractsWhoseHostsGotDearer)
{
    applyDefaults();
    // The prices chosen below only make sense from this start: half again of 332500000000 is
    // 498750000000, which 400000000000 stays under and 600000000000 exceeds.
    ASSERT_EQ(ceiling(), "332500000000");
    const auto hosts = contractHosts();
    ASSERT_EQ(hosts.size(), 30u);
    // Two hosts drift above the ceiling but within half again of it, a third beyond that bound.
    for (const auto& [index, price] : std::vector<std::pair<int, const char*>>{
             {0, "400000000000"}, {1, "400000000000"}, {2, "600000000000"}}) {
        const auto set = daemon->post("/api/test/hosts", Json{{"hostKey", hosts[index]}, {"storagePrice", price}});
        ASSERT_TRUE(set && set->status == 200);
    }
    // The autopilot replaces the three with good contracts; every contract paid for 1 GB.
    ASSERT_EQ(daemon->post("/api/autopilot/trigger", Json{{"forceScan", true}})->status, 200);
    // Set after the trigger, so the replacement contracts get this capacity as well as the first
    // 30.
    ASSERT_EQ(daemon->post("/api/test/contracts", Json{{"capacity", 1000000000}})->status, 200);
    // The three dearer hosts keep their active contracts beside the three replacements, hence 30 +
    // 3.
    ASSERT_EQ(contractHosts().size(), 33u);

    // Host prices are read again once the ones kept are five minutes old.
    clock->advance(std::chrono::seconds(300));
    EXPECT_TRUE(evaluateAgain());
    // 400e9 plus 5 %; the host at 600e9 stays out (the bound is 498750000000), so 49 of the 50 hosts
    // are usable under the new ceiling.
    EXPECT_EQ(ceiling(), "420000000000");
    EXPECT_EQ(state().hostPriceSafetyStatus, "Recovered verified prepaid capacity within the safety bound");
    EXPECT_EQ(state().hostPriceSafetyRecoveredContractCount, 2);
    // Two recovered contracts of 1000000000 bytes each; the third one's capacity is not counted,
    // as its host is beyond the bound.
    EXPECT_EQ(state().hostPriceSafetyRecoveredCapacityBytes, 2000000000u);
    const auto log = logOf("renterd");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        test::LogEntry{"renterd", "action",
                                       "ZIRE recovered 2000000000 prepaid storage bytes across 2 active contracts "
                                       "after storage-price-only drift; renterd still found 49 usable hosts."}),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        test::LogEntry{"renterd", "action",
                                       "Changed renterd's maximum storage price from 332500000000 to 420000000000 "
                                       "hastings to use storage already paid for in contracts whose hosts' storage "
                                       "price rose above it."}),
              log.end());
    // The recovered contracts are good again; the one beyond the bound is not.
    int good = 0;
    for (const auto& c : daemon->getJson("/api/bus/contracts?filtermode=active"))
        good += c["usability"] == "good" ? 1 : 0;
    // 27 contracts never affected, 3 replacements and 2 recovered make 32 of the 33 active ones.
    EXPECT_EQ(good, 32);
}

TEST_F(CeilingAgainstLocalDaemon, ACandidateTheDaemonsEvaluationRejectsIsNeverWritten)
{
    // The daemon's evaluation answers that too few hosts would stay usable.
    daemon->failRoute("POST", "/api/autopilot/config/evaluate", 200, R"({"hosts":50,"usable":12})", 1);
    applyDefaults();
    // The ceiling still has its starting value: the canned answer of 12 usable hosts falls short,
    // so the lower candidate of the first test is dropped before it is written.
    EXPECT_EQ(ceiling(), "1000000000000");
    EXPECT_EQ(state().hostPriceSafetyStatus, "Candidate skipped to preserve host availability");
    // The count comes from the canned answer, which shows that the policy reports what the
    // daemon's evaluation said.
    EXPECT_EQ(state().hostPriceSafetyUsableHostCount, 12);
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
}

TEST_F(CeilingAgainstLocalDaemon, TheAutopilotIsSwitchedOffWithItsOtherKeysKept)
{
    applyDefaults();
    // The seeded document has the autopilot off, so without this check the test could pass
    // although nothing was ever switched on.
    ASSERT_EQ(daemon->getJson("/api/bus/autopilot")["enabled"], true);
    test::runSync(policy().disableAutopilot(configuration, apiPassword));
    const auto document = daemon->getJson("/api/bus/autopilot");
    EXPECT_EQ(document["enabled"], false);
    EXPECT_EQ(document["futureKey"]["name"], "kept");
    EXPECT_EQ(document["contracts"]["amount"], 30);
    // Asks the autopilot itself as well as the stored document, so the switch is seen to have
    // taken effect in the daemon.
    EXPECT_EQ(daemon->getJson("/api/autopilot/state")["enabled"], false);
    EXPECT_FALSE(state().isAutopilotEnabled);
}
