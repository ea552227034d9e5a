/*
 * Runs the renterd client and service against a local daemon and checks what they return against
 * the same data read raw from that daemon. One test stores a small object and then compares typed
 * reads with raw JSON; the others cover wrong passwords, retries and mutations. Retry timing is
 * measured on a virtual clock, and the fixture's readRecoveries counter tells how often the client
 * prepared a new attempt. The raw helpers on daemon bypass the client under test, which is what
 * makes them usable as the reference.
 */
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "tests/renterd-e2e/LocalDaemonServiceFixture.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace tess;
using Kind = RenterdServiceError::Kind;
using Json = nlohmann::json;

namespace {

using RequestLayerAgainstLocalDaemon = test::LocalDaemonServiceFixture;
using test::failureOf;
using test::serviceError;

// Fills a buffer from a 32-bit linear congruential generator, so equal size and seed give equal
// bytes and the expected content can be rebuilt without a stored file. The unsigned arithmetic
// wraps on purpose.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte of the state: in a generator modulo 2^32 the low 8 bits repeat after
        // at most 256 steps, which would make blocks of the content look alike.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The exact digits of a JSON integer as the daemon wrote it (nlohmann keeps only 64 bits).
std::string integerDigitsIn(const std::string& body, const std::string& key, std::size_t from = 0)
{
    // The quotes and the colon are part of the search text, so a longer key that merely contains
    // this one does not match. A missing key gives an empty string.
    const auto at = body.find("\"" + key + "\":", from);
    if (at == std::string::npos)
        return {};
    // The 3 covers two quotes and the colon: for "balance" the value begins 7 + 3 = 10 characters
    // after the match, then spaces are skipped. From "balance": -12, the result is -12. A quoted
    // value gives an empty string, as the quote is not an accepted character.
    auto start = body.find_first_not_of(' ', at + key.size() + 3);
    const auto end = body.find_first_not_of("-0123456789", start);
    return body.substr(start, end - start);
}

} // namespace

// Each section reads through the client first and then fetches the raw answer for the same data.
// The upload has to come first, because the bucket statistics and the slab buffer checks further
// down depend on that one object of 4096 bytes.
TEST_F(RequestLayerAgainstLocalDaemon, EveryTypedReadDecodesTheDaemonsOwnAnswer)
{
    daemon->prepareForUploads();
    const std::string small = pattern(4096, 1);
    const auto put = daemon->putBytes("/api/worker/object/e2e/small.bin?bucket=tessellarium", small);
    ASSERT_TRUE(put && put->status == 200);

    const auto a = address();
    const auto& p = password();
    auto& s = service->client();

    const auto bus = test::runSync(s.getBusState(a, p));
    // Typed fields are wrapped in Json before the comparison, so both the value and its JSON type
    // have to agree with the daemon's answer.
    const auto rawBus = daemon->getJson("/api/bus/state");
    EXPECT_EQ(Json(bus.network), rawBus.at("network"));
    EXPECT_EQ(Json(bus.version), rawBus.at("version"));
    EXPECT_EQ(Json(bus.commit), rawBus.at("commit"));

    const auto consensus = test::runSync(s.getConsensusState(a, p));
    const auto rawConsensus = daemon->getJson("/api/bus/consensus/state");
    EXPECT_TRUE(consensus.synced);
    EXPECT_GT(consensus.blockHeight, 0u);
    // The chain may grow between the two reads. The typed read came first, so its height can be
    // lower than the raw one but not higher; swapping the reads would make this check unreliable.
    EXPECT_LE(consensus.blockHeight, rawConsensus.at("blockHeight").get<std::uint64_t>());

    const auto wallet = test::runSync(s.getWalletState(a, p));
    const auto rawWallet = daemon->getJson("/api/bus/wallet");
    EXPECT_EQ(Json(wallet.address), rawWallet.at("address"));
    // Balances beyond 64 bits arrive as the daemon's own decimal text.
    EXPECT_EQ(Json(wallet.confirmed), rawWallet.at("confirmed"));
    // The largest unsigned 64-bit value, 18446744073709551615, has 20 digits, so a longer decimal
    // text shows that the amount really exceeds 64 bits.
    EXPECT_GT(wallet.spendable.size(), 20u);

    const auto contracts = test::runSync(s.getContracts(a, p));
    const auto rawContracts = daemon->getJson("/api/bus/contracts?filtermode=active");
    ASSERT_FALSE(contracts.empty());
    // Comparing sets leaves out the order in which the two answers list the contracts. The raw
    // query asks for active contracts, so the typed read must be limited to those as well.
    std::set<std::string> ids, rawIds;
    for (const auto& c : contracts)
        ids.insert(c.id);
    for (const auto& c : rawContracts)
        rawIds.insert(c.at("id").get<std::string>());
    EXPECT_EQ(ids, rawIds);
    const auto& contract = contracts.front();
    EXPECT_EQ(contract.state, std::optional<std::string>("active"));
    EXPECT_EQ(contract.usability, "good");

    // The contract id and the host key ("ed25519:...") travel percent-encoded in the path.
    const auto revision = test::runSync(s.getContractRevision(contract.id, a, p));
    const auto rawRevision = daemon->getJson("/api/bus/contract/" + contract.id + "/revision");
    EXPECT_EQ(revision.size, rawRevision.at("size").get<std::uint64_t>());
    EXPECT_EQ(revision.capacity, rawRevision.at("capacity").get<std::uint64_t>());
    const auto host = test::runSync(s.getHost(contract.hostKey, a, p));
    const auto rawHost = daemon->getJson("/api/bus/host/" + contract.hostKey);
    EXPECT_EQ(host.storagePrice(),
              std::optional<std::string>(rawHost.at("v2Settings").at("prices").at("storagePrice")));
    ASSERT_TRUE(host.checks.has_value());
    EXPECT_EQ(host.checks->usabilityBreakdown.blocked,
              rawHost.at("checks").at("usabilityBreakdown").at("blocked"));

    const auto prunable = test::runSync(s.getPrunableContracts(a, p));
    EXPECT_EQ(prunable.totalSize, daemon->getJson("/api/bus/contracts/prunable").at("totalSize"));

    const auto settingsRoute =
        test::runSync(s.getUploadSettings(RenterdDaemonClient::UploadSettingsRoute::settings, a, p));
    const auto paramsRoute =
        test::runSync(s.getUploadSettings(RenterdDaemonClient::UploadSettingsRoute::params, a, p));
    const auto optional = test::runSync(s.getOptionalUploadSettings(a, p));
    const auto rawSettings = daemon->getJson("/api/bus/settings/upload");
    // The two routes and the optional read must all decode to the same settings. Comparing one of
    // them with the raw JSON field by field therefore covers the other two through the equality
    // checks that follow.
    EXPECT_EQ(settingsRoute.redundancy.minShards, rawSettings.at("redundancy").at("minShards"));
    EXPECT_EQ(settingsRoute.redundancy.totalShards, rawSettings.at("redundancy").at("totalShards"));
    EXPECT_EQ(settingsRoute.uploadPackingEnabled, rawSettings.at("packing").at("enabled"));
    EXPECT_EQ(paramsRoute, settingsRoute);
    EXPECT_EQ(optional, std::optional<RenterdUploadSettingsResponse>(settingsRoute));

    const auto stats = test::runSync(s.getBucketObjectStats("tessellarium", a, p));
    // Exact numbers work here because this test stores a single object in the bucket; another
    // upload above would change both.
    EXPECT_EQ(stats.numObjects, 1u);
    EXPECT_EQ(stats.totalObjectsSize, small.size());

    // The small object was packed into a slab buffer that is not full yet.
    const auto buffers = test::runSync(s.getSlabBuffers(a, p));
    ASSERT_EQ(buffers.size(), daemon->getJson("/api/bus/slabbuffers").size());
    ASSERT_FALSE(buffers.empty());
    EXPECT_EQ(buffers.front().size, static_cast<std::int64_t>(small.size()));
    EXPECT_FALSE(buffers.front().complete);

    EXPECT_TRUE(test::runSync(s.getAutopilotState(a, p)).enabled);

    const auto uploads = test::runSync(s.getWorkerUploadStats(a, p));
    EXPECT_EQ(uploads.numUploaders, daemon->getJson("/api/worker/stats/uploads").at("numUploaders"));
    EXPECT_GT(uploads.numUploaders, 0);
    // Nothing has been downloaded yet, so this checks that the answer decodes and compares no
    // values.
    EXPECT_NO_THROW(test::runSync(s.getWorkerDownloadStats(a, p)));
    const auto bandwidth = test::runSync(s.getBandwidthSettings(a, p));
    EXPECT_EQ(bandwidth.paused, daemon->getJson("/api/worker/settings/bandwidth").at("paused"));

    // Account balances are integers past 64 bits: they must come through digit for digit.
    const auto accounts = test::runSync(s.getWorkerAccounts(a, p));
    // Fetched as text and not through getJson, since parsing would turn a balance past 64 bits
    // into a floating-point number and lose digits.
    const auto rawAccounts = daemon->get("/api/worker/accounts");
    ASSERT_TRUE(rawAccounts && rawAccounts->status == 200);
    ASSERT_FALSE(accounts.empty());
    // Anchors the search at the account's id, so that the balance found is the next one after it.
    // This relies on the daemon writing id before balance within an account, with no space after
    // the colon.
    const auto firstAt = rawAccounts->body.find("\"id\":\"" + accounts.front().id + "\"");
    ASSERT_NE(firstAt, std::string::npos);
    const auto rawBalance = integerDigitsIn(rawAccounts->body, "balance", firstAt);
    EXPECT_GT(rawBalance.size(), 20u);
    EXPECT_EQ(accounts.front().balance, std::optional<std::string>(rawBalance));

    // The raw read hands the autopilot configuration back untouched.
    const auto data = test::runSync(s.getData(a, p));
    // Both sides are parsed, so key order and white space do not matter.
    EXPECT_EQ(Json::parse(data), daemon->getJson("/api/bus/autopilot"));
    EXPECT_EQ(Json::parse(data).at("enabled"), true);
}

// Sends three kinds of wrong password to the bus, the worker and the autopilot, and then once
// through the transfer session, which is the path that can retry.
TEST_F(RequestLayerAgainstLocalDaemon, WrongPasswordIsTheAuthenticationErrorAndIsNeverRetried)
{
    struct Case {
        std::string password;
        const char* what;
    };
    // The third case is the right password plus a trailing space, which would be accepted if
    // either side trimmed it.
    for (const Case& c :
         {Case{"not-the-password", "wrong"}, Case{"", "empty"}, Case{password() + " ", "longer"}}) {
        SCOPED_TRACE(c.what);
        // The braced list is built before the loop starts, so all three requests have finished
        // when the first outcome is checked.
        for (const auto& outcome :
             {failureOf([&] { test::runSync(service->client().getBusState(address(), c.password)); }),
              failureOf([&] { test::runSync(service->client().getWorkerAccounts(address(), c.password)); }),
              failureOf(
                  [&] { test::runSync(service->client().getAutopilotState(address(), c.password)); })}) {
            const auto e = serviceError(outcome);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->kind(), Kind::httpStatus);
            EXPECT_EQ(e->statusCode(), 401);
            EXPECT_EQ(e->responseText(), std::optional<std::string>("Unauthorized"));
            EXPECT_FALSE(isTransientRenterdFailure(outcome));
        }
    }

    // A read on the transfer session with the wrong password fails on its first attempt.
    VirtualClock::Install clock;
    // Taken after the virtual clock is installed; a start time from the real clock could not be
    // compared with the later reading.
    const auto startedAt = tess::now();
    std::exception_ptr failure;
    try {
        test::runSync(
            service->performTransferRequest(objectRequest("/e2e/any.bin", "GET", "not-the-password"), "GET"));
    } catch (...) {
        failure = std::current_exception();
    }
    const auto e = serviceError(failure);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->statusCode(), 401);
    // A retry would run the read recovery and then pause, so a zero counter together with an
    // unmoved clock shows there was a single attempt.
    EXPECT_EQ(readRecoveries, 0);
    EXPECT_EQ(tess::now(), startedAt);
}

// The daemon's test hooks fail the object route a given number of times; the client retries what is
// transient on virtual time, with the read recovery before each new attempt, and nothing else.
TEST_F(RequestLayerAgainstLocalDaemon, LockedDatabaseIsRetriedAsTransientOnVirtualTime)
{
    daemon->prepareForUploads();
    const std::string content = pattern(256 * 1024, 7);
    const auto put =
        daemon->putBytes("/api/worker/object/e2e/retried%20file.bin?bucket=tessellarium", content);
    ASSERT_TRUE(put && put->status == 200);

    // The numbers of a row are tied together: attempts are recoveries + 1, and failuresLeft is
    // what those attempts did not use up. With 9 armed failures and 7 recoveries there were 8
    // attempts, which leaves 1.
    struct Case {
        const char* what;
        std::string method;
        int status;
        std::string body;
        int failures;     // armed on the daemon
        bool succeeds;    // the request ends with the object
        int recoveries;   // read recoveries the client ran
        int secondsSlept; // virtual time spent pausing between attempts
        int failuresLeft; // still armed afterwards, so the attempts are exactly counted
    };
    // Pauses run 2, 4 and then 5 seconds. Eight attempts have seven pauses between them, 2 + 4 + 5
    // * 5 = 31 seconds. The two status 500 texts show that for this status the body decides
    // whether a read is retried.
    const Case cases[] = {
        {"three locked answers, then the object", "GET", 500, "database is locked", 3, true, 3, 2 + 4 + 5, 0},
        {"mixed case is the same failure", "GET", 500, "Database Is Locked", 1, true, 1, 2, 0},
        {"locked for longer than eight attempts", "GET", 500, "database is locked", 9, false, 7,
         2 + 4 + 5 * 5, 1},
        {"unavailable is transient too", "GET", 503, "consensus is not synced", 2, true, 2, 2 + 4, 0},
        {"a plain internal error is not retried", "GET", 500, "object has no slabs", 2, false, 0, 0, 1},
        {"a delete is never retried", "DELETE", 500, "database is locked", 2, false, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the row without hooks from an earlier one, which would add to its failures and
        // upset the exact counts.
        ASSERT_TRUE(daemon->del("/api/test/routes"));
        daemon->failRoute(c.method, "/api/worker/object/e2e/", c.status, c.body, c.failures);
        // The counter belongs to the fixture and would otherwise carry over from the previous row.
        // durableRestarts is not reset, because it must stay zero through all rows.
        readRecoveries = 0;

        VirtualClock::Install clock;
        const auto startedAt = tess::now();
        std::optional<RenterdDataResponse> answer;
        std::exception_ptr failure;
        try {
            // The key has a plain space here while the raw calls spell it %20, so getting the
            // stored content back also shows that the client encodes the path.
            answer = test::runSync(
                service->performTransferRequest(objectRequest("/e2e/retried file.bin", c.method), c.method));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(readRecoveries, c.recoveries);
        EXPECT_EQ(tess::now() - startedAt, std::chrono::seconds(c.secondsSlept));
        EXPECT_EQ(durableRestarts, 0);
        if (c.succeeds) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->response.statusCode, 200);
            // Compared inside EXPECT_TRUE so that a mismatch does not print 256 KiB of binary data
            // twice.
            EXPECT_TRUE(answer->body == content);
        } else {
            const auto e = serviceError(failure);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->kind(), Kind::httpStatus);
            EXPECT_EQ(e->statusCode(), c.status);
            EXPECT_EQ(e->responseText(), std::optional<std::string>(c.body));
        }
        // Whatever is left armed fails the next call, then the route answers again.
        EXPECT_EQ(daemon->armedRouteHooks(), c.failuresLeft > 0 ? 1 : 0);
        // Uses up the leftovers with raw requests, because a client read could retry and consume
        // more than one. In the delete row these are real DELETE requests: one more than the armed
        // failures would remove the object and fail the final check.
        for (int i = 0; i < c.failuresLeft; ++i) {
            const auto probe = daemon->client()->send([&] {
                httplib::Request r;
                r.method = c.method;
                r.path = "/api/worker/object/e2e/retried%20file.bin?bucket=tessellarium";
                return r;
            }());
            ASSERT_TRUE(probe);
            EXPECT_EQ(probe->status, c.status);
        }
        EXPECT_EQ(daemon->armedRouteHooks(), 0);
    }
    // The hooked delete never reached the object.
    const auto still = daemon->get("/api/worker/object/e2e/retried%20file.bin?bucket=tessellarium");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
}

// Covers writes: one that is accepted, one that is refused, and a bucket creation that can be
// repeated.
TEST_F(RequestLayerAgainstLocalDaemon, MutationsReachTheDaemonAndItsRefusalsKeepTheirText)
{
    // A body goes out as JSON and the daemon acts on it.
    const auto enabled = test::runSync(service->sendDaemonRequest(
        "PUT", "/api/bus/autopilot", R"({"enabled":true})", std::nullopt, address(), password()));
    EXPECT_EQ(enabled.response.statusCode, 200);
    EXPECT_TRUE(test::runSync(service->client().getAutopilotState(address(), password())).enabled);

    // The daemon's refusal arrives with its own sentence, without the line end it writes after it.
    const auto direct = daemon->client()->Put("/api/bus/autopilot", "[]", "application/json");
    // The same bad body is sent directly first, so the expected text comes from the running daemon
    // and is not hard-coded.
    ASSERT_TRUE(direct);
    ASSERT_EQ(direct->status, 400);
    std::exception_ptr failure;
    try {
        test::runSync(service->sendDaemonRequest("PUT", "/api/bus/autopilot", "[]", std::nullopt, address(),
                                                 password()));
    } catch (...) {
        failure = std::current_exception();
    }
    const auto e = serviceError(failure);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->statusCode(), 400);
    ASSERT_TRUE(e->responseText());
    // Without this check a reply holding nothing but a line end would satisfy the comparison
    // below.
    EXPECT_FALSE(e->responseText()->empty());
    EXPECT_EQ(*e->responseText() + "\n", direct->body);

    // A missing bucket is made once; the second call finds it.
    EXPECT_EQ(daemon->get("/api/bus/bucket/tessellarium-warped")->status, 404);
    test::runSync(service->ensureBucket("tessellarium-warped", address(), password()));
    EXPECT_EQ(daemon->get("/api/bus/bucket/tessellarium-warped")->status, 200);
    test::runSync(service->ensureBucket("tessellarium-warped", address(), password()));
    const auto buckets = daemon->getJson("/api/bus/buckets");
    // Counting by name catches a duplicate that the status 200 above would not reveal. A second
    // call that failed would already have thrown out of runSync.
    EXPECT_EQ(std::count_if(buckets.begin(), buckets.end(),
                            [](const Json& b) { return b.at("name") == "tessellarium-warped"; }),
              1);
}
