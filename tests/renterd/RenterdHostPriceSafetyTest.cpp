/*
 * These tests drive the policy that adjusts renterd's maximum storage price, against a scripted
 * HTTP server that plays the daemon. A test fills contracts and hosts, the answer lambda turns
 * them into JSON when a request arrives, and evaluate() runs the policy to its end. Results are
 * read from the requests the server received, the service's live state and the renterd log. The
 * gouging text serves both directions: a GET returns it and a PUT replaces it. Tests advance the
 * clock by hand, because a repeated evaluation does nothing until six hours have passed and host
 * prices are cached for 300 seconds.
 */
#include "renterd/RenterdService.h"
#include "tests/renterd/RenterdConfigurationPolicyFixture.h"
#include "tests/renterd/RenterdErrorProbes.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;
using test::ConfigurationPolicyFixture;
using Preset = TessellariumRedundancyPreset;

namespace {

constexpr const char* kGougingRoute = "/api/bus/settings/gouging";
constexpr const char* kEvaluateRoute = "/api/autopilot/config/evaluate";

struct SimulatedContract {
    std::string host;
    std::string usability = "good";
    // An unset state leaves the field out of the listing altogether, rather than sending a null.
    std::optional<std::string> state = "active";
    // The size appears in the contract listing and in the contract's own record, but the capacity
    // appears in the latter alone. The policy therefore needs a further request per contract to
    // learn the paid room left, which is capacity minus size.
    std::uint64_t size = 1000;
    std::uint64_t capacity = 1000;
};

struct SimulatedHostPrice {
    // A price in hastings as decimal text. Unset, the host's record carries no v2Settings, which
    // is how a host that reports no price looks to the policy.
    std::optional<std::string> storagePrice;
    // Sets the upload error text and the gouging flag together while the other checks stay clear,
    // so that the storage price is the single reason the host is unusable.
    bool onlyStoragePriceGouging = false;
};

// A daemon with contracts, host records, gouging settings and an evaluation answer of the test's
// choosing; it keeps the gouging settings a PUT sends.
struct HostPriceSafety : ConfigurationPolicyFixture {
    // A contract's position here is its identity: contractID() writes the position into the id,
    // and the contract route reads it back out. Reordering the list in the middle of a test would
    // change which contract an id means.
    std::vector<SimulatedContract> contracts;
    std::map<std::string, SimulatedHostPrice> hosts;
    // The last field stands for a setting the policy does not know. Its integer is too large for
    // 64 bits, so it comes through a rewrite unchanged only if the number is carried digit for
    // digit.
    std::string gouging =
        R"({"maxContractPrice":"15000000000000000000000000","maxStoragePrice":"1000","hostBlockHeightLeeway":6,)"
        R"("futureSetting":123456789012345678901234567890})";
    // The usable count the daemon reports when asked to evaluate a candidate. It is set by hand
    // and does not follow from the contracts or hosts above.
    std::uint64_t usable = 50;
    std::string evaluationBody;

    void SetUp() override
    {
        ConfigurationPolicyFixture::SetUp();
        // The lambda captures this and looks at the members on each request, so a test may change
        // prices, contracts or settings between two calls without installing a new answer.
        answer = [this](const test::ScriptedHttpServer::Received& r) -> Answer {
            if (r.target == "/api/bus/contracts?filtermode=active") {
                Json list = Json::array();
                for (std::size_t i = 0; i < contracts.size(); ++i) {
                    const auto& c = contracts[i];
                    Json item = {{"id", contractID(i)}, {"hostKey", c.host}, {"size", c.size},
                                 {"contractPrice", "1"}, {"usability", c.usability},
                                 {"spending", {{"deletions", "0"}, {"fundAccount", "0"}, {"sectorRoots", "0"},
                                               {"uploads", "0"}}}};
                    if (c.state)
                        item["state"] = *c.state;
                    list.push_back(item);
                }
                return {200, list.dump()};
            }
            if (r.target.rfind("/api/bus/host/", 0) == 0) {
                std::string key = r.target.substr(std::string("/api/bus/host/").size());
                // The key arrives percent-encoded.
                if (const auto colon = key.find("%3A"); colon != std::string::npos)
                    key.replace(colon, 3, ":");
                // Indexing adds an empty entry for a key the test never set. Such a host answers
                // 200 with no price and no failed check, not 404.
                const auto& host = hosts[key];
                Json record = Json::object();
                if (host.storagePrice)
                    record["v2Settings"] = {{"prices", {{"storagePrice", *host.storagePrice}}}};
                record["checks"] = {
                    {"gougingBreakdown",
                     {{"downloadErr", ""}, {"gougingErr", ""}, {"pruneErr", ""},
                      {"uploadErr", host.onlyStoragePriceGouging ? "storage price exceeds max storage price: 2 > 1"
                                                                 : ""}}},
                    {"usabilityBreakdown",
                     {{"blocked", false}, {"offline", false}, {"lowMaxDuration", false}, {"lowScore", false},
                      {"redundantIP", false}, {"gouging", host.onlyStoragePriceGouging},
                      {"notAcceptingContracts", false}, {"notAnnounced", false}, {"notCompletingScan", false}}}};
                return {200, record.dump()};
            }
            if (r.target.rfind("/api/bus/contract/", 0) == 0) {
                // The first eight characters of the id are the decimal position, so "00000031"
                // followed by letters gives 31. A position past the end makes at() throw instead
                // of inventing a contract.
                const auto index = std::stoul(r.target.substr(std::string("/api/bus/contract/").size(), 8));
                const auto& c = contracts.at(index);
                return {200, Json{{"size", c.size}, {"capacity", c.capacity}}.dump()};
            }
            if (r.target == kGougingRoute && r.method == "GET")
                return {200, gouging};
            if (r.target == kGougingRoute && r.method == "PUT") {
                // The body is kept as raw text, so the next GET returns exactly what was written
                // and a test can parse it to see the resulting ceiling.
                gouging = r.body;
                return {200, ""};
            }
            if (r.target == kEvaluateRoute)
                return {200, evaluationBody.empty() ? Json{{"hosts", 50}, {"usable", usable}}.dump() : evaluationBody};
            return {404, "not found"};
        };
    }
    static std::string contractID(std::size_t index)
    {
        // Eight digits, zero-padded, then letters to the id's 64 characters.
        const std::string digits = std::to_string(index);
        // Position 31 has two digits, so six zeros go in front: "00000031" and 56 letters make 64
        // characters. The fixed width is what lets the contract route cut the position out again.
        return std::string(digits.size() < 8 ? 8 - digits.size() : 0, '0') + digits + std::string(56, 'a');
    }
    // count healthy contracts on distinct hosts priced from `firstPrice` upward in steps of `step`.
    void addHealthy(int count, int firstPrice = 100, int step = 1)
    {
        for (int i = 0; i < count; ++i) {
            // The name uses the length of the whole list, not the loop counter, so a second call
            // or a later candidate does not reuse a host. After 30 healthy contracts the next
            // candidate is ed25519:c30.
            const std::string key = "ed25519:h" + std::to_string(contracts.size());
            contracts.push_back({key});
            hosts[key] = {std::to_string(firstPrice + step * i)};
        }
    }
    void addCandidate(const std::string& price, std::uint64_t size, std::uint64_t capacity)
    {
        const std::string key = "ed25519:c" + std::to_string(contracts.size());
        // Active but rated bad, on a host whose sole fault is its storage price: the combination
        // that the raising test expects to be recovered when the price is within the bound.
        contracts.push_back({key, "bad", "active", size, capacity});
        hosts[key] = {price, true};
    }
    bool evaluate()
    {
        // The extra "keep" field has no meaning to the test beyond being recognisable: the first
        // test checks that the autopilot configuration reaches the evaluation request unchanged.
        return test::runSync(policy().evaluateHostPriceSafety(Json::parse(R"({"enabled":true,"keep":1})"),
                                                              configuration, apiPassword));
    }
    const RenterdLiveState& state() const { return service->liveState.get(); }
    std::size_t sent(const char* method, const char* route) const { return requestsTo(method, route).size(); }
};

} // namespace

TEST_F(HostPriceSafety, AFarCeilingIsLoweredAfterTheDaemonsEvaluationAndOnlyItChanges)
{
    addHealthy(30, 100, 10); // 100 ... 390
    EXPECT_TRUE(evaluate());
    // One evaluation is asked for, and it carries the candidate ceiling rather than the current
    // one, so the daemon judges the change before it is made.
    ASSERT_EQ(sent("POST", kEvaluateRoute), 1u);
    const auto request = Json::parse(requestsTo("POST", kEvaluateRoute)[0].body);
    EXPECT_EQ(request["autopilotConfig"], Json::parse(R"({"enabled":true,"keep":1})"));
    EXPECT_EQ(request["redundancySettings"], Json::parse(R"({"minShards":10,"totalShards":15})"));
    EXPECT_EQ(request["gougingSettings"]["maxStoragePrice"], "488"); // 390 x 1.25 = 487.5, rounded up
    ASSERT_EQ(sent("PUT", kGougingRoute), 1u);
    // The evaluation came before the change.
    const auto lines = requests();
    // Both searches run over the same list in order of arrival, so comparing the two iterators
    // compares the times of the requests.
    const auto evaluated = std::find(lines.begin(), lines.end(), std::string("POST ") + kEvaluateRoute);
    const auto changed = std::find(lines.begin(), lines.end(), std::string("PUT ") + kGougingRoute);
    EXPECT_LT(evaluated, changed);
    // Compared as text rather than as parsed JSON, so a long integer that had been rounded on the
    // way would show. Only maxStoragePrice differs from the starting settings; the keys come out
    // in alphabetical order.
    EXPECT_EQ(requestsTo("PUT", kGougingRoute)[0].body,
              R"({"futureSetting":123456789012345678901234567890,"hostBlockHeightLeeway":6,)"
              R"("maxContractPrice":"15000000000000000000000000","maxStoragePrice":"488"})");
    EXPECT_EQ(state().hostPriceSafetyStatus, "Applied without excluding healthy current contracts");
    EXPECT_EQ(state().hostPriceSafetyMaximumStoragePriceHastings, "488");
    EXPECT_EQ(state().hostPriceSafetyUsableHostCount, 50);
    EXPECT_EQ(state().hostPriceSafetyRequiredHostCount, 30);
    const auto log = logOf("renterd");
    // Two entries are expected in this order: the reason with its host counts, then the setting
    // with its old and new values.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].message, "ZIRE lowered the storage-price outlier ceiling after renterd found 50 usable hosts; 30 "
                              "were required.");
    EXPECT_EQ(log[1].message, "Changed renterd's maximum storage price from 1000 to 488 hastings to exclude "
                              "storage-price outliers above the hosts in use.");

    // Not again for six hours, whatever the daemon says.
    clock->advance(21599s);
    // One second short of 21600, the call returns false before it reads the contracts, as the
    // unchanged count of listing requests shows.
    EXPECT_FALSE(evaluate());
    EXPECT_EQ(sent("GET", "/api/bus/contracts?filtermode=active"), 1u);
}

TEST_F(HostPriceSafety, ACeilingIsRaisedWithinItsBoundForPrepaidCapacityOnly)
{
    // The healthy prices end at 129, far below the ceiling of 1000, yet the expected result is a
    // raise: candidates that can be recovered take precedence over lowering.
    addHealthy(30, 100, 1);
    addCandidate("1200", 100, 600);  // recoverable 500
    addCandidate("1260", 0, 1000);   // recoverable 1000, exactly at the new ceiling
    addCandidate("1400", 100, 200);  // above the new ceiling: not recovered
    addCandidate("1600", 0, 5000);   // beyond the safety bound: never admitted
    EXPECT_TRUE(evaluate());
    // The dearest candidate within 1500 is 1400: 1470 with 5 % to spare.
    EXPECT_EQ(Json::parse(gouging)["maxStoragePrice"], "1470");
    // With the ceiling at 1470 the candidates at 1200, 1260 and 1400 all fit, which gives 500 +
    // 1000 + 100 = 1600 bytes. The one at 1600 lies beyond 1500 and adds none of its 5000.
    EXPECT_EQ(state().hostPriceSafetyRecoveredContractCount, 3);
    EXPECT_EQ(state().hostPriceSafetyRecoveredCapacityBytes, 1600u);
    EXPECT_EQ(state().hostPriceSafetyStatus, "Recovered verified prepaid capacity within the safety bound");
    EXPECT_EQ(logOf("renterd")[0].message,
              "ZIRE recovered 1600 prepaid storage bytes across 3 active contracts after storage-price-only drift; "
              "renterd still found 50 usable hosts.");
    EXPECT_EQ(logOf("renterd")[1].message,
              "Changed renterd's maximum storage price from 1000 to 1470 hastings to use storage already paid for in "
              "contracts whose hosts' storage price rose above it.");
}

// Host prices are read once per period, for distinct hosts in key order; a host that stops reporting a
// price keeps its last one, and only a refresh that read hosts restarts the period.
TEST_F(HostPriceSafety, HostPricesAreCachedForAPeriodAndKeptWhenAHostReportsNone)
{
    // Calls the price reader directly, so the six-hour wait of the evaluation plays no part and
    // the 300-second cache is seen alone.
    const auto prices = [this](std::vector<std::string> keys) {
        return test::runSync(policy().fetchHostStoragePrices(std::move(keys), configuration, apiPassword, {}));
    };
    const auto hostReads = [this] {
        std::vector<std::string> read;
        for (const auto& r : server.received())
            if (r.target.rfind("/api/bus/host/", 0) == 0)
                read.push_back(r.target.substr(std::string("/api/bus/host/").size()));
        return read;
    };
    hosts["ed25519:a"] = {"100"};
    hosts["ed25519:b"] = {"200"};
    using Prices = std::map<std::string, std::string>;
    // The repeated key costs one request, and the reads arrive in key order although b was asked
    // for first.
    EXPECT_EQ(prices({"ed25519:b", "ed25519:a", "ed25519:b"}), (Prices{{"ed25519:a", "100"}, {"ed25519:b", "200"}}));
    EXPECT_EQ(hostReads(), (std::vector<std::string>{"ed25519%3Aa", "ed25519%3Ab"}));

    // Within the period a known host costs no request; a new one is read alone.
    clock->advance(299s);
    hosts["ed25519:c"] = {"300"};
    EXPECT_EQ(prices({"ed25519:a", "ed25519:c"}), (Prices{{"ed25519:a", "100"}, {"ed25519:c", "300"}}));
    EXPECT_EQ(hostReads().size(), 3u);

    // A full period later every host is read again; one that reports no price keeps its last one.
    clock->advance(300s);
    hosts["ed25519:a"].storagePrice.reset();
    hosts["ed25519:b"] = {"250"};
    EXPECT_EQ(prices({"ed25519:a", "ed25519:b"}), (Prices{{"ed25519:a", "100"}, {"ed25519:b", "250"}}));
    EXPECT_EQ(hostReads().size(), 5u);

    // A call without hosts reads nothing and leaves the stale cache stale.
    clock->advance(300s);
    // Had this empty call restarted the period, the next one would have answered 200-second-old
    // prices from the cache; instead both hosts are read again and b moves from 250 to 260.
    EXPECT_TRUE(prices({}).empty());
    EXPECT_EQ(hostReads().size(), 5u);
    hosts["ed25519:b"] = {"260"};
    EXPECT_EQ(prices({"ed25519:a", "ed25519:b"}), (Prices{{"ed25519:a", "100"}, {"ed25519:b", "260"}}));
    EXPECT_EQ(hostReads().size(), 7u);
}

// A failed host read ends the call; the hosts read before it keep their new prices, and the period does
// not restart, so a stale cache is read whole again while a fresh one reads only what it lacks.
TEST_F(HostPriceSafety, AFailedHostReadKeepsWhatWasReadBeforeIt)
{
    const auto prices = [this](std::vector<std::string> keys) {
        return test::runSync(policy().fetchHostStoragePrices(std::move(keys), configuration, apiPassword, {}));
    };
    const auto hostReads = [this] {
        std::size_t count = 0;
        for (const auto& r : server.received())
            count += r.target.rfind("/api/bus/host/", 0) == 0 ? 1 : 0;
        return count;
    };
    const std::vector<std::string> keys = {"ed25519:1", "ed25519:2", "ed25519:3", "ed25519:4", "ed25519:5"};
    for (const auto& key : keys)
        hosts[key] = {"10"};
    // A copy of the working answer is taken first. The replacement calls that copy, so it does not
    // call itself, and the copy can be put back later.
    const auto healthy = answer;
    answer = [healthy](const test::ScriptedHttpServer::Received& r) {
        if (r.target == "/api/bus/host/ed25519%3A3")
            return Answer{500, "host table locked"};
        return healthy(r);
    };
    EXPECT_TRUE(test::failureOf([&] { prices(keys); }));
    // Hosts 1 and 2 succeed and 3 fails; 4 and 5 are never asked. The later totals build on this:
    // 3 + 5 = 8, then one failed and one good read of host 6 make 10.
    EXPECT_EQ(hostReads(), 3u);

    // Stale (never refreshed): all five are read again.
    answer = healthy;
    hosts["ed25519:1"] = {"11"};
    EXPECT_EQ(prices(keys).at("ed25519:1"), "11");
    EXPECT_EQ(hostReads(), 8u);

    // Fresh: a failure now leaves the period running, and the next call reads only the host it lacks.
    answer = [healthy](const test::ScriptedHttpServer::Received& r) {
        if (r.target == "/api/bus/host/ed25519%3A6")
            return Answer{500, "host table locked"};
        return healthy(r);
    };
    hosts["ed25519:6"] = {"60"};
    auto withNew = keys;
    withNew.push_back("ed25519:6");
    EXPECT_TRUE(test::failureOf([&] { prices(withNew); }));
    answer = healthy;
    EXPECT_EQ(prices(withNew).size(), 6u);
    EXPECT_EQ(hostReads(), 10u);
}

TEST_F(HostPriceSafety, EveryWayOfWaitingOrKeeping)
{
    struct Case {
        const char* name;
        std::function<void(HostPriceSafety&)> arrange;
        const char* status;
        // Before the daemon is asked, this is the number of healthy hosts with a known price; in
        // the row that reaches the evaluation it is the daemon's own count.
        std::int64_t usable;
        bool evaluated;
    };
    const std::vector<Case> cases = {
        {"29 healthy", [](auto& f) { f.addHealthy(29); }, "Waiting for a wider healthy host set", 29, false},
        {"pending good contract is not healthy",
         [](auto& f) {
             f.addHealthy(29);
             f.contracts.push_back({"ed25519:p", "good", "pending"});
             f.hosts["ed25519:p"] = {"100"};
         },
         "Waiting for a wider healthy host set", 29, false},
        {"two prices missing",
         [](auto& f) {
             // Hosts never priced: a host priced before keeps its last price when it reports none.
             f.addHealthy(28);
             // With these two there are 30 healthy contracts, enough to pass the first check, but
             // only 28 prices, so the wait is for prices and not for hosts.
             for (const char* key : {"ed25519:unpriced0", "ed25519:unpriced1"}) {
                 f.contracts.push_back({key});
                 f.hosts[key] = {};
             }
         },
         "Waiting for complete healthy-host prices", 28, false},
        {"kept, capacities exact", [](auto& f) { f.addHealthy(30, 700, 10); }, "Current ceiling kept; no safe paid-capacity adjustment", 30, false},
        {"kept until capacity is verified",
         [](auto& f) {
             // Prices run from 700 to 990, and 990 x 1.25 is already above 1000, so there is
             // nothing to lower and the row isolates the question of paid capacity.
             f.addHealthy(30, 700, 10);
             f.addCandidate("1200", 0, 100);
             f.contracts.back().size = 0;
             f.contracts.push_back({"ed25519:gone", "bad", "active"}); // revision read fails below
         },
         "Current ceiling kept until paid capacity is verified", 30, false},
        {"maximum preset, 34 usable",
         [](auto& f) {
             f.store->selectedPreset.set(Preset::maximum);
             f.addHealthy(35, 100, 10);
             f.usable = 34;
         },
         "Candidate skipped to preserve host availability", 34, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostPriceSafety& f = *this;
        contracts.clear();
        hosts.clear();
        usable = 50;
        store->selectedPreset.set(Preset::saver);
        // The server's record grows over all rows, so the evaluation is counted as a difference
        // from here.
        const auto before = sent("POST", kEvaluateRoute);
        c.arrange(f);
        if (std::string(c.name) == "kept until capacity is verified") {
            // The last contract's revision cannot be read: its capacity stays unknown.
            auto previous = answer;
            answer = [previous](const test::ScriptedHttpServer::Received& r) {
                // Thirty healthy contracts take positions 0 to 29 and the candidate takes 30,
                // which makes 31 the last contract added. Changing the number of contracts in that
                // row means changing this text too.
                if (r.target.rfind("/api/bus/contract/", 0) == 0 && r.target.find("00000031") != std::string::npos)
                    return Answer{500, "host unreachable"};
                return previous(r);
            };
            // A full six hours lets this row evaluate again, and it also makes the host prices
            // cached by earlier rows stale.
            clock->advance(21600s);
            EXPECT_FALSE(evaluate());
            answer = previous;
        } else {
            clock->advance(21600s);
            EXPECT_FALSE(evaluate());
        }
        EXPECT_EQ(state().hostPriceSafetyStatus, c.status);
        EXPECT_EQ(state().hostPriceSafetyUsableHostCount, c.usable);
        EXPECT_EQ(sent("POST", kEvaluateRoute) - before, c.evaluated ? 1u : 0u);
        // No row may write settings. This also keeps the ceiling at 1000 for the following rows,
        // which share the same gouging text.
        EXPECT_EQ(sent("PUT", kGougingRoute), 0u);
    }
}

TEST_F(HostPriceSafety, BadGougingSettingsOrEvaluationAreThrownAndNothingIsWritten)
{
    addHealthy(30, 100, 10);
    // In turn: not an object, an empty object, a price given as a number instead of text, and an
    // object that lacks the storage price.
    for (const char* body : {"[]", "{}", R"({"maxStoragePrice":1000})", R"({"maxRPCPrice":"1"})"}) {
        SCOPED_TRACE(body);
        gouging = body;
        // Needed for each body, since a failed attempt would otherwise leave the next call inside
        // the six-hour wait, where it returns false without throwing.
        clock->advance(21600s);
        const auto error = test::serviceError(test::failureOf([&] { evaluate(); }));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), RenterdServiceError::Kind::invalidResponse);
    }
    gouging = R"({"maxStoragePrice":"1000"})";
    // The settings are valid again, but the daemon's answer has no usable count. The call must
    // throw rather than take the missing count as a number and write.
    evaluationBody = R"({"hosts":50})";
    clock->advance(21600s);
    EXPECT_TRUE(test::failureOf([&] { evaluate(); }));
    EXPECT_EQ(sent("PUT", kGougingRoute), 0u);
    // A failed evaluation is not retried for six hours either.
    evaluationBody.clear();
    EXPECT_FALSE(evaluate());
    EXPECT_EQ(sent("PUT", kGougingRoute), 0u);
}

TEST_F(HostPriceSafety, NothingRunsDuringTheSuspension)
{
    addHealthy(30, 100, 10);
    suspended = true;
    EXPECT_FALSE(evaluate());
    EXPECT_TRUE(server.received().empty());
    // The evaluation date keeps its initial value, so a suspended call does not use up the
    // six-hour wait.
    EXPECT_EQ(policy().lastHostPriceSafetyEvaluationDate(), RenterdConfigurationPolicy::Time{});
}
