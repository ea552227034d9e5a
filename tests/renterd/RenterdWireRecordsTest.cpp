/*
 * Feeds JSON bodies to the record decoders, encodes requests, and checks the records, texts and
 * refusals that come out. Many tests keep one good body in a constant, derive faulty ones from it
 * with edited, and pass them to expectRefused, which checks the kind of error and the member path
 * it names. The object tests also run one body through several readers (record alone, record with
 * its plain value, canonical text, summary, list through a value tree) and demand equal results. A
 * change to one of those readers therefore has to keep step with the others.
 */
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/records/RenterdTransferStatisticsRecords.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "tests/support/CommaDecimalLocale.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

using namespace tess;
using DecodingKind = RenterdDecodingError::Kind;

namespace {

// One faulty body and the error it must give. The path is written as the decoder reports it, such
// as "contracts[0].prunable", and is empty when the fault lies with the body as a whole; what
// serves only to label failures.
struct BadBody {
    const char* what;
    std::string body;
    DecodingKind kind;
    std::string path;
};

// Decodes each body as T and expects a RenterdDecodingError. Failures are recorded without leaving
// the loop, so one wrong case does not hide the next; an exception of another type is not caught
// here and fails the whole test.
template <class T> void expectRefused(const std::vector<BadBody>& cases)
{
    for (const auto& c : cases) {
        try {
            (void)decodeRenterdJSON<T>(c.body);
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const RenterdDecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
            EXPECT_EQ(e.path(), c.path) << c.what;
            const std::string sentence = e.what();
            // Whatever the kind of error, its message has to be a sentence that ends with a full
            // stop.
            EXPECT_EQ(sentence.back(), '.') << c.what;
        }
    }
}

// Replaces or removes one member of a good body, so each bad case differs from it in one place only.
std::string edited(const std::string& good, const std::string& pointer, std::optional<nlohmann::json> value)
{
    auto json = nlohmann::json::parse(good);
    const nlohmann::json::json_pointer at(pointer);
    // nullopt removes the member, while nullptr arrives as a JSON null and is written in its
    // place. Setting also creates what is not there yet: "/extra" adds a member, and "/slabs/1"
    // appends a second slab to a list of one.
    if (value)
        json[at] = *value;
    else
        json[at.parent_pointer()].erase(at.back());
    // dump writes the compact form with keys sorted, so an edited body differs from its source in
    // key order and spacing too. The plain-form tests below depend on this: kObject itself is out
    // of order, and an edited kObject is not.
    return json.dump();
}

// Lets expected JSON be compared as a parsed value, so neither the order of members nor blanks
// matter, while a missing or extra member still shows.
nlohmann::json operator""_j(const char* text, std::size_t)
{
    return nlohmann::json::parse(text);
}

} // namespace

// ---- Daemon state records

const std::string kBusState =
    R"({"startTime":"2025-03-01T10:15:30.123Z","network":"mainnet","version":"v2.9.3","commit":"abc","os":"linux",)"
    R"("buildTime":"2025-01-01T00:00:00Z","explorer":{"enabled":false}})";

TEST(DaemonStateRecords, BusStateReadsTheReferenceBodyAndRefusesBadOnes)
{
    // The body also carries startTime, os, buildTime and explorer, which the record does not hold;
    // members it does not know are passed over.
    EXPECT_EQ(decodeRenterdJSON<RenterdBusStateResponse>(kBusState),
              (RenterdBusStateResponse{"mainnet", "v2.9.3", "abc"}));
    // A null in a required member is reported as a missing member, not as a wrong type. A cut-off
    // body and an empty one are both notJSON, with no path because no member was reached.
    expectRefused<RenterdBusStateResponse>({
        {"no commit", edited(kBusState, "/commit", std::nullopt), DecodingKind::missingMember, "commit"},
        {"null version", edited(kBusState, "/version", nullptr), DecodingKind::missingMember, "version"},
        {"numeric network", edited(kBusState, "/network", 1), DecodingKind::wrongType, "network"},
        {"array body", "[]", DecodingKind::wrongType, ""},
        {"not JSON", "{\"network\":", DecodingKind::notJSON, ""},
        {"empty body", "", DecodingKind::notJSON, ""},
    });
}

TEST(DaemonStateRecords, ConsensusStateKeepsTheTimeTextAndRefusesBadHeights)
{
    // The height is 2^64 - 1, the largest unsigned 64-bit value. Read through a double it would
    // become 2^64, so the exact comparison below would fail.
    const std::string good =
        R"({"blockHeight":18446744073709551615,"lastBlockTime":"2025-03-01T10:15:30.5Z","synced":true})";
    const auto state = decodeRenterdJSON<RenterdConsensusStateResponse>(good);
    EXPECT_EQ(state.blockHeight, 18446744073709551615ULL);
    EXPECT_EQ(state.lastBlockTime, "2025-03-01T10:15:30.5Z");
    EXPECT_TRUE(state.synced);
    // A null time and an absent one, tried next, both read as nullopt.
    EXPECT_EQ(decodeRenterdJSON<RenterdConsensusStateResponse>(edited(good, "/lastBlockTime", nullptr))
                  .lastBlockTime,
              std::nullopt);
    EXPECT_EQ(decodeRenterdJSON<RenterdConsensusStateResponse>(edited(good, "/lastBlockTime", std::nullopt))
                  .lastBlockTime,
              std::nullopt);
    // An integer that does not fit is outOfRange, while a fraction or a text is wrongType. The
    // height 2^64 is written out by hand because edited would pass it through a plain parse, which
    // turns an integer beyond 64 bits into a double.
    expectRefused<RenterdConsensusStateResponse>({
        {"no synced", edited(good, "/synced", std::nullopt), DecodingKind::missingMember, "synced"},
        {"negative height", edited(good, "/blockHeight", -1), DecodingKind::outOfRange, "blockHeight"},
        {"height beyond 64 bits", R"({"blockHeight":18446744073709551616,"synced":true})", DecodingKind::outOfRange,
         "blockHeight"},
        {"fractional height", edited(good, "/blockHeight", 1.5), DecodingKind::wrongType, "blockHeight"},
        {"height as text", edited(good, "/blockHeight", "12"), DecodingKind::wrongType, "blockHeight"},
        {"synced as number", edited(good, "/synced", 1), DecodingKind::wrongType, "synced"},
        {"time as number", edited(good, "/lastBlockTime", 5), DecodingKind::wrongType, "lastBlockTime"},
    });
}

TEST(DaemonStateRecords, WalletKeepsAmountsAsExactText)
{
    // The spendable amount has 30 digits, far more than 64 bits hold, so amounts stay the text the
    // daemon sent. The cases below refuse an amount written as a JSON number.
    const std::string good =
        R"({"spendable":"123456789012345678901234567890","confirmed":"1000000000000000000000000",)"
        R"("unconfirmed":"0","immature":"0","address":"addr","scanHeight":42})";
    const auto wallet = decodeRenterdJSON<RenterdWalletStateResponse>(good);
    EXPECT_EQ(wallet.spendable, "123456789012345678901234567890");
    EXPECT_EQ(wallet.confirmed, "1000000000000000000000000");
    EXPECT_EQ(wallet.scanHeight, 42u);
    expectRefused<RenterdWalletStateResponse>({
        {"spendable as number", edited(good, "/spendable", 5), DecodingKind::wrongType, "spendable"},
        {"no address", edited(good, "/address", std::nullopt), DecodingKind::missingMember, "address"},
        {"negative scan height", edited(good, "/scanHeight", -3), DecodingKind::outOfRange, "scanHeight"},
    });
}

TEST(DaemonStateRecords, AutopilotEvaluationMemoryAndAccounts)
{
    const std::string autopilot =
        R"({"enabled":true,"migrating":false,"pruning":true,"scanning":false,"uptimeMs":5})";
    EXPECT_EQ(decodeRenterdJSON<RenterdAutopilotStateResponse>(autopilot),
              (RenterdAutopilotStateResponse{true, false, true, false}));
    // The flag serves both as the pointer to remove and as the expected path: flag + 1 steps over
    // the leading slash, so "/enabled" becomes "enabled".
    for (const char* flag : {"/enabled", "/migrating", "/pruning", "/scanning"})
        expectRefused<RenterdAutopilotStateResponse>(
            {{flag, edited(autopilot, flag, std::nullopt), DecodingKind::missingMember, std::string(flag + 1)}});

    EXPECT_EQ(decodeRenterdJSON<RenterdAutopilotConfigurationEvaluationResponse>(
                  R"({"hosts":40,"usable":31,"unusable":{"blocked":0}})"),
              (RenterdAutopilotConfigurationEvaluationResponse{40, 31}));

    const std::string memory =
        R"({"download":{"available":1,"total":268435456},"upload":{"available":2,"total":268435456}})";
    EXPECT_EQ(decodeRenterdJSON<RenterdWorkerMemoryResponse>(memory).upload.total, 268435456u);
    // The path of a nested member joins the names with dots, and a part that is missing as a whole
    // is named by itself, without the members inside it.
    expectRefused<RenterdWorkerMemoryResponse>({
        {"no upload", edited(memory, "/upload", std::nullopt), DecodingKind::missingMember, "upload"},
        {"upload without available", edited(memory, "/upload/available", std::nullopt), DecodingKind::missingMember,
         "upload.available"},
    });

    // Three accounts of growing detail: only the required id, every optional member the record
    // reads, and a mix. The drift on the second is not part of what is checked here.
    const auto accounts = decodeRenterdJSON<std::vector<RenterdWorkerAccountResponse>>(
        R"([{"id":"a1"},{"id":"a2","owner":"worker","requiresSync":true,"cleanShutdown":false,"hostKey":"ed25519:00",)"
        R"("balance":1000000000000000000000000,"drift":-5},{"id":"a3","balance":17,"requiresSync":false}])");
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0],
              (RenterdWorkerAccountResponse{"a1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    // An account that says nothing about syncing counts as ready. The second one, with
    // requiresSync true and cleanShutdown false, does not.
    EXPECT_TRUE(accounts[0].isReady());
    EXPECT_FALSE(accounts[1].isReady());
    EXPECT_TRUE(accounts[2].isReady());
    // A balance of 10^24 hastings stays exact; a double would have rounded it.
    EXPECT_EQ(accounts[1].balance, "1000000000000000000000000");
    EXPECT_EQ(accounts[2].balance, "17");
    // A balance written with a fraction or an exponent decodes exactly too, as plain decimal text.
    const std::pair<const char*, const char*> writtenBalances[] = {
        {"1.5e24", "1500000000000000000000000"},
        {"12.25", "12.25"},
        {"1E3", "1000"},
        {"123456789012345678901234.5", "123456789012345678901234.5"},
    };
    // The comparison is on text, digit by digit: 1.5e24 has to come out as 15 followed by 23 zeros
    // with no exponent, while 12.25 keeps its decimal point.
    for (const auto& [written, exact] : writtenBalances) {
        const auto decoded = decodeRenterdJSON<std::vector<RenterdWorkerAccountResponse>>(
            std::string(R"([{"id":"a","balance":)") + written + "}]");
        EXPECT_EQ(decoded.at(0).balance, exact) << written;
    }
    // When the body is itself a list, the path starts with the element's index. A balance must be
    // a JSON number, so "5" in quotes is refused here, the reverse of the wallet's amounts, which
    // must be text.
    expectRefused<std::vector<RenterdWorkerAccountResponse>>({
        {"element without id", R"([{"id":"a"},{"owner":"worker"}])", DecodingKind::missingMember, "[1].id"},
        {"balance as text", R"([{"id":"a","balance":"5"}])", DecodingKind::wrongType, "[0].balance"},
        {"object instead of array", R"({"id":"a"})", DecodingKind::wrongType, ""},
    });
}

TEST(DaemonStateRecords, SqliteBackupRequestHasExactlyItsTwoMembers)
{
    // The path holds a blank on purpose. Comparing whole values makes an added member fail as
    // surely as a lost one.
    EXPECT_EQ(
        nlohmann::json::parse(encodeRenterdJSON(RenterdSQLiteBackupRequest{"main", "/tmp/a b/db.sqlite"})),
        R"({"database":"main","path":"/tmp/a b/db.sqlite"})"_j);
}

// ---- Contract and host records

const std::string kContract =
    R"({"id":"fc01","hostKey":"ed25519:aa","proofHeight":0,"revisionHeight":1,"revisionNumber":"3","size":4194304,)"
    R"("startHeight":10,"state":"active","usability":"good","windowStart":100,"windowEnd":244,)"
    R"("contractPrice":"123456789012345678901234567890","initialRenterFunds":"1",)"
    R"("spending":{"deletions":"0","fundAccount":"5","sectorRoots":"7","uploads":"9"},"v2":true})";

TEST(ContractRecords, ContractListReadsTheReferenceShapeAndFailsWhole)
{
    const auto contracts = decodeRenterdJSON<std::vector<RenterdContractResponse>>("[" + kContract + "]");
    ASSERT_EQ(contracts.size(), 1u);
    EXPECT_EQ(contracts[0].contractPrice, "123456789012345678901234567890");
    // The body lists deletions 0, fundAccount 5, sectorRoots 7 and uploads 9, while the record's
    // order is uploads, deletions, fundAccount, sectorRoots. Four different digits make any mix-up
    // of members visible.
    EXPECT_EQ(contracts[0].spending, (RenterdContractSpendingResponse{"9", "0", "5", "7"}));
    EXPECT_EQ(contracts[0].state, "active");
    EXPECT_EQ(contracts[0].windowStart, 100u);
    auto bare = edited(edited(kContract, "/state", std::nullopt), "/windowStart", std::nullopt);
    const auto withoutOptionals = decodeRenterdJSON<std::vector<RenterdContractResponse>>("[" + bare + "]");
    EXPECT_EQ(withoutOptionals[0].state, std::nullopt);
    EXPECT_EQ(withoutOptionals[0].windowStart, std::nullopt);
    // The contract a renewal came from; a contract formed afresh names none, or one of zeros.
    EXPECT_EQ(withoutOptionals[0].renewedFrom, std::nullopt);
    // An id of 64 zeros means no earlier contract, with or without the "fcid:" prefix, and reads
    // as nullopt. A real id keeps its prefix as sent.
    for (const auto& [renewedFrom, expected] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"fcid:0b1f", "fcid:0b1f"},
             {std::string(64, '0'), std::nullopt},
             {"fcid:" + std::string(64, '0'), std::nullopt}})
        EXPECT_EQ(decodeRenterdJSON<std::vector<RenterdContractResponse>>(
                      "[" + edited(kContract, "/renewedFrom", renewedFrom) + "]")[0]
                      .renewedFrom,
                  expected)
            << renewedFrom;
    // An unknown usability word is kept as text instead of failing the list, so a state the
    // program has no name for does not hide the contracts.
    EXPECT_EQ(decodeRenterdJSON<std::vector<RenterdContractResponse>>(
                  "[" + edited(kContract, "/usability", "someday") + "]")[0]
                  .usability,
              "someday");
    // In the first case the first contract is good and the second is not: the decode throws for
    // the whole list and names [1], so a caller does not get a shortened list that looks complete.
    expectRefused<std::vector<RenterdContractResponse>>({
        {"no spending", "[" + kContract + "," + edited(kContract, "/spending", std::nullopt) + "]",
         DecodingKind::missingMember, "[1].spending"},
        {"spending without sectorRoots", "[" + edited(kContract, "/spending/sectorRoots", std::nullopt) + "]",
         DecodingKind::missingMember, "[0].spending.sectorRoots"},
        {"price as number", "[" + edited(kContract, "/contractPrice", 5) + "]", DecodingKind::wrongType,
         "[0].contractPrice"},
        {"negative size", "[" + edited(kContract, "/size", -1) + "]", DecodingKind::outOfRange, "[0].size"},
    });
}

TEST(ContractRecords, RevisionPrunableAndPrune)
{
    EXPECT_EQ(
        decodeRenterdJSON<RenterdContractRevisionResponse>(R"({"size":5,"capacity":8,"revisionNumber":"2"})"),
        (RenterdContractRevisionResponse{5, 8}));
    // Other members of a revision may come or go, but the capacity may not: a body with only the
    // size is refused and not given a default.
    expectRefused<RenterdContractRevisionResponse>(
        {{"upstream shape without capacity", R"({"contractID":"x","size":5,"renterFunds":"1"})",
          DecodingKind::missingMember, "capacity"}});

    // An empty list of contracts is a valid answer and equals the default record; a null list,
    // refused below, is not taken for an empty one.
    EXPECT_EQ(decodeRenterdJSON<RenterdPrunableContractsResponse>(
                  R"({"contracts":[],"totalPrunable":0,"totalSize":0})"),
              RenterdPrunableContractsResponse{});
    const auto prunable = decodeRenterdJSON<RenterdPrunableContractsResponse>(
        R"({"contracts":[{"id":"c1","prunable":4,"size":9}],"totalPrunable":4,"totalSize":9})");
    EXPECT_EQ(prunable.contracts, (std::vector<RenterdPrunableContractResponse>{{"c1", 4, 9}}));
    expectRefused<RenterdPrunableContractsResponse>({
        {"null contracts", R"({"contracts":null,"totalPrunable":0,"totalSize":0})", DecodingKind::missingMember,
         "contracts"},
        {"element without prunable", R"({"contracts":[{"id":"c","size":1}],"totalPrunable":0,"totalSize":0})",
         DecodingKind::missingMember, "contracts[0].prunable"},
    });

    EXPECT_EQ(encodeRenterdJSON(RenterdContractPruneRequest{45000}), R"({"timeout":45000})");
    // An answer that carries an error still decodes. The host's message is data for the caller to
    // look at, not a decoding failure.
    const auto prune = decodeRenterdJSON<RenterdContractPruneResponse>(
        R"({"size":0,"pruned":0,"remaining":0,"error":"host offline"})");
    EXPECT_EQ(prune.error, "host offline");
    expectRefused<RenterdContractPruneResponse>(
        {{"no remaining", R"({"size":0,"pruned":0})", DecodingKind::missingMember, "remaining"}});
}

// Carries a storage price in both shapes, 200 under v2Settings and 100 under settings, so the
// tests can tell from the number which one was read.
const std::string kHost =
    R"({"publicKey":"ed25519:aa","v2Settings":{"acceptingContracts":true,"prices":{"contractPrice":"1",)"
    R"("storagePrice":"200","ingressPrice":"3"}},"settings":{"storagePrice":"100"},)"
    R"("checks":{"gougingBreakdown":{"downloadErr":"","gougingErr":"","pruneErr":"","uploadErr":""},)"
    R"("usabilityBreakdown":{"blocked":false,"offline":false,"lowMaxDuration":false,"lowScore":false,)"
    R"("redundantIP":false,"gouging":true,"notAcceptingContracts":false,"notAnnounced":false,)"
    R"("notCompletingScan":false},"score":1,"usable":false}})";

TEST(ContractRecords, HostAcceptsBothPriceShapesAndPrefersTheCurrentOne)
{
    const auto host = decodeRenterdJSON<RenterdHostResponse>(kHost);
    EXPECT_EQ(host.storagePrice(), "200");
    ASSERT_TRUE(host.checks);
    EXPECT_TRUE(host.checks->usabilityBreakdown.gouging);
    // With v2Settings gone, the older settings supply the price.
    EXPECT_EQ(
        decodeRenterdJSON<RenterdHostResponse>(edited(kHost, "/v2Settings", std::nullopt)).storagePrice(),
        "100");
    // Each top-level part of a host may be absent, so an empty object is a valid host with nothing
    // known about it.
    EXPECT_EQ(decodeRenterdJSON<RenterdHostResponse>("{}"), RenterdHostResponse{});
    // A part that is present has to be complete. v2Settings without prices is an error even though
    // settings could have supplied a price, since the fallback is for an absent part only.
    expectRefused<RenterdHostResponse>({
        {"checks without usability", edited(kHost, "/checks/usabilityBreakdown", std::nullopt),
         DecodingKind::missingMember, "checks.usabilityBreakdown"},
        {"v2 without prices", edited(kHost, "/v2Settings/prices", std::nullopt), DecodingKind::missingMember,
         "v2Settings.prices"},
        {"flag as text", edited(kHost, "/checks/usabilityBreakdown/offline", "no"), DecodingKind::wrongType,
         "checks.usabilityBreakdown.offline"},
    });
}

TEST(ContractRecords, OnlyStoragePriceGouging)
{
    struct Case {
        RenterdHostGougingBreakdownResponse breakdown;
        bool expected;
    };
    // The answer is true only if the storage price is the sole complaint. Letter case, the "Host:"
    // in front and the figures behind do not matter. A second complaint spoils it, whether it
    // stands in another member ("slow", "prune too dear") or after a comma in the same text, and
    // no complaint at all is false as well.
    const Case cases[] = {
        {{"", "", "", "Host: Storage Price Exceeds Max Storage Price (5 > 4)"}, true},
        {{"", "", "prune too dear", "storage price exceeds max storage price"}, false},
        {{"slow", "", "", "storage price exceeds max storage price"}, false},
        {{"", "", "", "storage price exceeds max storage price, ingress price exceeds max upload price"},
         false},
        {{"", "", "", ""}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.breakdown.isOnlyStoragePriceGouging(), c.expected) << c.breakdown.uploadErr;
}

// ---- Upload settings

TEST(UploadSettingsRecords, BothShapesAndTheirPrecedence)
{
    struct Case {
        const char* what;
        std::string body;
        bool packing;
        RenterdUploadRedundancySettings redundancy;
    };
    // UploadPacking wins over packing.enabled whenever it holds a value: false against true gives
    // false. A null counts as absent, so the fourth body takes packing.enabled, which is true.
    // Once UploadPacking has answered, the packing object is not looked into, which is why {"x":1}
    // without enabled passes in the last one.
    const Case cases[] = {
        {"settings shape",
         R"({"packing":{"enabled":false,"slabBufferMaxSizeSoft":4294967296},"redundancy":{"minShards":10,"totalShards":30}})",
         false,
         {10, 30}},
        {"parameters shape",
         R"({"CurrentHeight":5,"UploadPacking":true,"RedundancySettings":{"minShards":10,"totalShards":20},"GougingSettings":{}})",
         true,
         {10, 20}},
        {"parameters win",
         R"({"UploadPacking":false,"packing":{"enabled":true},"redundancy":{"minShards":1,"totalShards":2}})",
         false,
         {1, 2}},
        {"null falls back",
         R"({"UploadPacking":null,"packing":{"enabled":true},"redundancy":{"minShards":1,"totalShards":2}})",
         true,
         {1, 2}},
        {"packing object unread",
         R"({"UploadPacking":true,"packing":{"x":1},"redundancy":{"minShards":1,"totalShards":2,"extra":3}})",
         true,
         {1, 2}},
    };
    for (const auto& c : cases) {
        const auto settings = decodeRenterdJSON<RenterdUploadSettingsResponse>(c.body);
        EXPECT_EQ(settings.uploadPackingEnabled, c.packing) << c.what;
        EXPECT_EQ(settings.redundancy, c.redundancy) << c.what;
    }
    // With neither shape present, the error names the member of the settings shape, packing or
    // redundancy. Only an absent or null UploadPacking falls back; a text in it is an error even
    // though a usable packing object stands beside it.
    expectRefused<RenterdUploadSettingsResponse>({
        {"no packing at all", R"({"redundancy":{"minShards":1,"totalShards":2}})", DecodingKind::missingMember,
         "packing"},
        {"no redundancy at all", R"({"UploadPacking":true})", DecodingKind::missingMember, "redundancy"},
        {"packing without enabled",
         R"({"packing":{"slabBufferMaxSizeSoft":1},"redundancy":{"minShards":1,"totalShards":2}})",
         DecodingKind::missingMember, "packing.enabled"},
        {"minShards as text",
         R"({"UploadPacking":true,"RedundancySettings":{"minShards":"10","totalShards":30}})",
         DecodingKind::wrongType, "RedundancySettings.minShards"},
        {"wrong type does not fall back",
         R"({"UploadPacking":"yes","packing":{"enabled":true},"redundancy":{"minShards":1,"totalShards":2}})",
         DecodingKind::wrongType, "UploadPacking"},
    });
    // A body of null is an answer that says there are no settings. An empty body is no JSON at
    // all, so it throws instead of reading as none.
    EXPECT_EQ(decodeRenterdJSON<std::optional<RenterdUploadSettingsResponse>>("null"), std::nullopt);
    EXPECT_THROW(decodeRenterdJSON<std::optional<RenterdUploadSettingsResponse>>(""), RenterdDecodingError);
}

TEST(UploadSettingsRecords, RequestEncodingAndRedundancyValue)
{
    // The buffer size is 2^32, one more than 32 bits can hold, so a narrower type on the way to
    // the wire would show.
    const RenterdUploadSettingsRequest request{{true, 4294967296}, {10, 30}};
    EXPECT_EQ(
        nlohmann::json::parse(encodeRenterdJSON(request)),
        R"({"packing":{"enabled":true,"slabBufferMaxSizeSoft":4294967296},"redundancy":{"minShards":10,"totalShards":30}})"_j);
    // The third value swaps the two numbers: equality has to look at which is which and not just
    // at the pair.
    const RenterdUploadRedundancySettings a{10, 30}, b{10, 30}, c{30, 10};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Equal values must hash alike or an unordered set would keep both. Of a, b and c the set
    // below therefore holds two. Nothing is claimed about the hashes of unequal values.
    EXPECT_EQ(std::hash<RenterdUploadRedundancySettings>{}(a),
              std::hash<RenterdUploadRedundancySettings>{}(b));
    std::unordered_set<RenterdUploadRedundancySettings> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
    // Embedded in a journal through nlohmann's own coding.
    nlohmann::json journal = {{"redundancy", a}};
    EXPECT_EQ(journal["redundancy"].get<RenterdUploadRedundancySettings>(), a);
    // Even when nlohmann's own get starts the conversion, an incomplete value gives the decoder's
    // error type, so callers have one exception to catch.
    EXPECT_THROW((void)(R"({"minShards":1})"_j).get<RenterdUploadRedundancySettings>(), RenterdDecodingError);
}

// ---- Transfer statistics and bandwidth

TEST(TransferStatisticsRecords, LenientDefaultsButStrictTypes)
{
    EXPECT_EQ(decodeRenterdJSON<RenterdWorkerUploadStatsResponse>("{}"), RenterdWorkerUploadStatsResponse{});
    EXPECT_EQ(decodeRenterdJSON<RenterdWorkerDownloadStatsResponse>("{}"),
              RenterdWorkerDownloadStatsResponse{});
    EXPECT_EQ(decodeRenterdJSON<RenterdBandwidthSettingsResponse>("{}"), RenterdBandwidthSettingsResponse{});

    struct SpeedCase {
        std::string body;
        double speed;
    };
    // The slab speed is preferred and the general speed is the fallback. A slab speed of 0 is a
    // measurement and stays 0 although 12.5 stands beside it; only null or absence lets the other
    // one in.
    for (const auto& c : {SpeedCase{R"({"avgSlabUploadSpeedMbps":0,"avgUploadSpeedMbps":12.5})", 0},
                          SpeedCase{R"({"avgSlabUploadSpeedMbps":null,"avgUploadSpeedMbps":12.5})", 12.5},
                          SpeedCase{R"({"avgUploadSpeedMbps":3})", 3}})
        EXPECT_EQ(
            decodeRenterdJSON<RenterdWorkerUploadStatsResponse>(c.body).averageUploadSpeedMegabitsPerSecond,
            c.speed)
            << c.body;

    // An uploader without a speed counts as 0 and keeps its place, so three elements give three
    // numbers: 4.5, 0 and 1.
    const auto stats = decodeRenterdJSON<RenterdWorkerUploadStatsResponse>(
        R"({"healthyUploaders":2,"numUploaders":3,"uploadersStats":[{"hostKey":"a","avgSectorUploadSpeedMbps":4.5},{},{"avgSectorUploadSpeedMbps":1}]})");
    EXPECT_EQ(stats.uploaderAverageSectorUploadSpeedMegabitsPerSecond, (std::vector<double>{4.5, 0, 1}));
    EXPECT_EQ(decodeRenterdJSON<RenterdWorkerUploadStatsResponse>(R"({"uploadersStats":null})")
                  .uploaderAverageSectorUploadSpeedMegabitsPerSecond,
              std::vector<double>{});

    // Leniency covers what is absent, not what is wrong: a count of 2.5 or a speed in quotes is
    // refused.
    expectRefused<RenterdWorkerUploadStatsResponse>({
        {"fractional count", R"({"healthyUploaders":2.5})", DecodingKind::wrongType, "healthyUploaders"},
        {"element not an object", R"({"uploadersStats":[1]})", DecodingKind::wrongType, "uploadersStats[0]"},
        {"speed as text", R"({"uploadersStats":[{"avgSectorUploadSpeedMbps":"4"}]})", DecodingKind::wrongType,
         "uploadersStats[0].avgSectorUploadSpeedMbps"},
    });
    expectRefused<RenterdWorkerDownloadStatsResponse>(
        {{"count as text", R"({"numDownloaders":"3"})", DecodingKind::wrongType, "numDownloaders"}});

    // The rate is signed, so -5 is passed on as sent, while the byte counters are unsigned: they
    // reach 2^64 - 1 and refuse -1 below. A null paused reads as false.
    const auto bandwidth = decodeRenterdJSON<RenterdBandwidthSettingsResponse>(
        R"({"uploadBytesPerSecond":-5,"paused":null,"downloadBytesTransferred":18446744073709551615})");
    EXPECT_EQ(bandwidth.uploadBytesPerSecond, -5);
    EXPECT_FALSE(bandwidth.paused);
    EXPECT_EQ(bandwidth.downloadBytesTransferred, 18446744073709551615ULL);
    expectRefused<RenterdBandwidthSettingsResponse>({{"negative counter", R"({"uploadBytesTransferred":-1})",
                                                      DecodingKind::outOfRange, "uploadBytesTransferred"}});
    EXPECT_EQ(nlohmann::json::parse(encodeRenterdJSON(RenterdBandwidthSettingsRequest{1000, 2000, false})),
              R"({"uploadBytesPerSecond":1000,"downloadBytesPerSecond":2000,"paused":false})"_j);
}

// ---- Object and multipart records

const std::string kObject =
    R"({"bucket":"tessellarium","key":"/manifests/m1.json","size":12,"eTag":"d41d8","health":1,)"
    R"("modTime":"2025-03-01T10:15:30Z","mimeType":"application/json","encryptionKey":"skey:00",)"
    R"("slabs":[{"slab":{"health":1,"encryptionKey":"key:aa","minShards":10,"shards":[{"contracts":{"ed25519:h":["c1","c2"]},"root":"r1"},{"contracts":{}}]},"offset":0,"length":12}]})";

TEST(ObjectRecords, ObjectMetadataReadsTheReferenceBody)
{
    const auto object = decodeRenterdJSON<RenterdObjectMetadata>(kObject);
    EXPECT_EQ(object.key, "/manifests/m1.json");
    EXPECT_EQ(object.etag, "d41d8");
    // modTime is a point in time and not text, so it is compared with a UTC time built up from
    // day, hours, minutes and seconds.
    EXPECT_EQ(object.modTime, std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) +
                                  std::chrono::hours(10) + std::chrono::minutes(15) +
                                  std::chrono::seconds(30));
    ASSERT_TRUE(object.slabs);
    ASSERT_EQ(object.slabs->size(), 1u);
    // Two optionals are opened here: the slab list, asserted above, and the shard list inside the
    // slab, which the reference body is known to hold.
    const auto& shards = *(*object.slabs)[0].slab.shards;
    ASSERT_EQ(shards.size(), 2u);
    EXPECT_EQ(shards[0].contracts->at("ed25519:h"), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(shards[1].root, std::nullopt);

    // An absent slab list is nullopt and an empty one, next, is an empty list. The record keeps
    // the two apart, so they must not be merged.
    EXPECT_EQ(decodeRenterdJSON<RenterdObjectMetadata>(edited(kObject, "/slabs", std::nullopt)).slabs,
              std::nullopt);
    EXPECT_EQ(
        decodeRenterdJSON<RenterdObjectMetadata>(edited(kObject, "/slabs", nlohmann::json::array())).slabs,
        std::vector<RenterdObjectSlabSliceMetadata>{});
    // Member names match by exact case. "etag" is just an unknown member, and the tag, being
    // optional, is missing without an error.
    const auto lowerCaseETag = edited(edited(kObject, "/eTag", std::nullopt), "/etag", "x");
    EXPECT_EQ(decodeRenterdJSON<RenterdObjectMetadata>(lowerCaseETag).etag, std::nullopt);
    // An offset zone names the same instant.
    EXPECT_EQ(
        decodeRenterdJSON<RenterdObjectMetadata>(edited(kObject, "/modTime", "2025-03-01T12:15:30+02:00"))
            .modTime,
        decodeRenterdJSON<RenterdObjectMetadata>(kObject).modTime);
}

TEST(ObjectRecords, DatesNeedWholeSecondsAndAZone)
{
    // Each text breaks one rule: a fraction, no zone, a blank in place of the T, the 30th of
    // February, an hour of 24, an offset without its colon, and no date at all. The last block
    // time of the consensus state may carry a fraction because it stays text.
    for (const char* bad :
         {"2025-03-01T10:15:30.123Z", "2025-03-01T10:15:30", "2025-03-01 10:15:30Z", "2025-02-30T10:15:30Z",
          "2025-03-01T24:00:00Z", "2025-03-01T10:15:30+0200", "yesterday"})
        expectRefused<RenterdObjectMetadata>(
            {{bad, edited(kObject, "/modTime", bad), DecodingKind::invalidDate, "modTime"}});
    expectRefused<RenterdObjectListResponse>(
        {{"fraction in a page",
          R"({"objects":[)" + edited(kObject, "/modTime", "2025-03-01T10:15:30.123Z") +
              R"(],"hasMore":false})",
          DecodingKind::invalidDate, "objects[0].modTime"}});
}

TEST(ObjectRecords, OneParseGivesTheRecordAndThePlainValue)
{
    // Numbers the strict reading keeps as literals (fractions, exponents, integers beyond 64 bits), at
    // every depth, come back as the doubles a plain parse makes of them.
    const std::vector<std::string> bodies{
        kObject,
        edited(kObject, "/slabs/0/slab/health", 0.1),
        edited(edited(kObject, "/health", 0.75), "/extra", "[1.5e3, -2.25, {\"deep\": [3E-2]}]"_j),
        R"({"bucket":"b","key":"/k","size":7,"extra":{"big":123456789012345678901234567890,)"
        R"("neg":-98765432109876543210}})",
        R"({"bucket":"b","key":"/k","size":7,"health":1.0,"slabs":[],"n":[-0.0,18446744073709551615]})",
    };
    for (const auto& body : bodies) {
        // One call fills both results: the record is returned and the plain value comes back
        // through this argument.
        nlohmann::json value;
        const auto record = decodeRenterdObjectMetadataWithValue(body, value);
        EXPECT_EQ(record, decodeRenterdJSON<RenterdObjectMetadata>(body)) << body;
        const auto plain = nlohmann::json::parse(body);
        EXPECT_EQ(value, plain) << body;
        // Equality alone is too weak: nlohmann treats 1 and 1.0, or 0.0 and -0.0, as equal. Their
        // dumps differ, so this catches a number that came back with another type or sign.
        EXPECT_EQ(value.dump(), plain.dump()) << body;
    }
    // A body the strict reading refuses is refused the same way.
    for (const auto& [body, kind] : std::vector<std::pair<std::string, DecodingKind>>{
             {"{\"bucket\":", DecodingKind::notJSON},
             // A number no double holds is no JSON value to either reading.
             {R"({"bucket":"b","key":"/k","size":7,"health":1e400})", DecodingKind::notJSON},
             {edited(kObject, "/size", 1.5), DecodingKind::wrongType},
             {R"({"bucket":"b","key":"/k","size":123456789012345678901234567890})", DecodingKind::outOfRange}}) {
        // Confirms with nlohmann's own parser that these bodies are not JSON to it either. The
        // other two are valid JSON whose size does not fit the record.
        if (kind == DecodingKind::notJSON) {
            EXPECT_FALSE(nlohmann::json::accept(body)) << body;
        }
        nlohmann::json value;
        try {
            (void)decodeRenterdObjectMetadataWithValue(body, value);
            ADD_FAILURE() << body << ": decoded";
        } catch (const RenterdDecodingError& e) {
            EXPECT_EQ(e.kind(), kind) << body;
        }
    }
}

// The application takes LC_NUMERIC from the user's environment; the daemon writes "." whatever it is.
// Every reading of a number (the record reader, the value tree and its literals, exact amounts) gives
// under a decimal comma what it gives in the "C" locale.
TEST(ObjectRecords, NumbersReadAlikeWhateverTheUsersDecimalPoint)
{
    const std::vector<std::string> objects{
        edited(edited(kObject, "/health", 0.75), "/extra", "[1.5e3, -2.25, {\"deep\": [3E-2]}]"_j),
        // An escaped "/" is not the daemon's plain form: the value tree reads this one.
        R"({"bucket":"b","key":"\/k","size":7,"health":0.5,"slabs":[],"n":[12345678901234567890123.5]})",
    };
    const std::vector<std::string> balances{"1.5e24", "12.25", "0.5"};
    // The reference results are taken first, before the locale changes further down, and kept in
    // the same order as the bodies.
    std::vector<std::pair<RenterdObjectMetadata, nlohmann::json>> inC;
    for (const auto& body : objects) {
        nlohmann::json value;
        auto record = decodeRenterdObjectMetadataWithValue(body, value);
        inC.emplace_back(std::move(record), std::move(value));
    }
    std::vector<std::optional<std::string>> balancesInC;
    // Wraps a written number in the smallest valid account list and returns the balance the record
    // holds, so both rounds read it by the same route.
    const auto balanceOf = [](const std::string& written) {
        return decodeRenterdJSON<std::vector<RenterdWorkerAccountResponse>>(R"([{"id":"a","balance":)" +
                                                                            written + "}]")
            .at(0)
            .balance;
    };
    for (const auto& written : balances)
        balancesInC.push_back(balanceOf(written));
    // Fixes the reference itself. If both rounds read 0.75 as 0, comparing them with each other
    // would not show it.
    EXPECT_EQ(inC[0].first.health, 0.75);
    EXPECT_EQ(inC[1].first.health, 0.5);

    // The decimal comma applies to this thread from here to the end of the test, so no reference
    // reading may be moved below this line.
    const test::CommaDecimalThreadLocale comma;
    // Under a decimal comma strtod stops at the point in "0.5" and gives 0. If it gives 0.5, the
    // locale did not take hold and the checks below would pass without testing anything.
    ASSERT_EQ(std::strtod("0.5", nullptr), 0.0) << "the thread does not read with a decimal comma";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(decodeRenterdJSON<RenterdObjectMetadata>(objects[i]), inC[i].first) << objects[i];
        nlohmann::json value;
        EXPECT_EQ(decodeRenterdObjectMetadataWithValue(objects[i], value), inC[i].first) << objects[i];
        EXPECT_EQ(value, inC[i].second) << objects[i];
    }
    for (std::size_t i = 0; i < balances.size(); ++i)
        EXPECT_EQ(balanceOf(balances[i]), balancesInC[i]) << balances[i];
}

// A record is read straight from the parser's events; every body, good or bad, must give what the
// value tree's decode of the same body gives, to the member an error names.
TEST(ObjectRecords, ReadingAsParsedGivesWhatTheValueTreeGives)
{
    // A list of records is decoded through a tree of values, record by record; an error in the one
    // record names it as the list's first element.
    const auto tree = [](const std::string& body) {
        // Turns the one-element list's result into that of a lone record: the record is taken out,
        // and the index is cut from an error's path so it can be compared with the direct
        // reader's.
        try {
            auto records = decodeRenterdJSON<std::vector<RenterdObjectMetadata>>("[" + body + "]");
            // Guards the helper itself: a body that made more or fewer than one element would
            // compare the wrong thing. The logic_error is not caught by the handler below and
            // fails the test.
            if (records.size() != 1)
                throw std::logic_error("not one record: " + body);
            return records.front();
        } catch (const RenterdDecodingError& e) {
            // A body that is not JSON names no member, so its error goes on unchanged, as does a
            // path that does not begin with this element.
            if (e.kind() == DecodingKind::notJSON || e.path().rfind("[0]", 0) != 0)
                throw;
            // "[0].slabs[0].length" loses "[0]" and then the dot, leaving "slabs[0].length". A
            // plain "[0]", the fault of the whole record, becomes the empty path.
            const auto inside = e.path().substr(3);
            throw RenterdDecodingError(e.kind(), inside.empty() ? "" : inside.substr(1));
        }
    };
    const std::string shard0 = "/slabs/0/slab/shards/0";
    // Optional members may be null at every depth tried here, and members the record does not know
    // may hold anything, even names it does know, such as slabs or health. The size is signed: -1
    // is accepted, and the body padded with blanks carries the largest value, 2^63 - 1.
    const std::vector<std::string> good{
        kObject,
        nlohmann::json::parse(kObject).dump(2),
        edited(kObject, "/health", -3),
        edited(kObject, "/health", 18446744073709551615ull),
        edited(kObject, "/health", "1.5e3"_j),
        edited(kObject, "/health", "123456789012345678901234567890"_j),
        edited(kObject, "/slabs/0/slab/health", 0.1),
        edited(kObject, "/size", -1),
        edited(kObject, "/eTag", nullptr),
        edited(kObject, "/modTime", nullptr),
        edited(kObject, "/health", nullptr),
        edited(kObject, "/slabs/0/offset", nullptr),
        edited(kObject, "/slabs/0/slab/shards", nullptr),
        edited(kObject, "/slabs/0/slab/shards", nlohmann::json::array()),
        edited(kObject, shard0 + "/contracts", nullptr),
        edited(kObject, shard0 + "/contracts", R"({"ed25519:z":["1"],"ed25519:a":["2","3"],"e":[]})"_j),
        edited(kObject, "/metadata", R"({"bucket":1,"slabs":[{"slab":null}],"size":"x","k":[[true]]})"_j),
        edited(kObject, "/slabs/0/slab/extra", R"([[{"shards":5}],{"health":"x"}])"_j),
        edited(kObject, shard0 + "/latestHost", "h"),
        edited(kObject, "/slabs/1", nlohmann::json::parse(kObject)["slabs"][0]),
        // Text of other forms than the daemon's own: escapes, other characters, numbers, blanks.
        edited(kObject, "/key", "/a\nb\"c\\"),
        edited(kObject, "/key", "/caf\u00e9"),
        R"({"bucket":"b","key":"/\u0041","size":-0,"health":1E+2,"x":[true,false,null,-1.5e-3,"\t"]})",
        " \t\r\n{ \"bucket\" :\"b\" , \"key\":\"/k\",\n\"size\":\t9223372036854775807 } \n",
        // Repeated members: the last one counts.
        R"({"bucket":"a","key":"/k","bucket":"b","size":1})",
        R"({"bucket":"a","key":"/k","size":1,"slabs":[{"slab":{"shards":[{"contracts":{"h":["1"],"h":["2"]}}]}}]})",
    };
    for (const auto& body : good) {
        EXPECT_EQ(decodeRenterdJSON<RenterdObjectMetadata>(body), tree(body)) << body;
        nlohmann::json value;
        EXPECT_EQ(decodeRenterdObjectMetadataWithValue(body, value), tree(body)) << body;
        EXPECT_EQ(value.dump(), nlohmann::json::parse(body).dump()) << body;
    }

    // No expected error is written beside these bodies; it is taken from the tree's decode. The
    // sizes 9223372036854775808 and -9223372036854775809 lie one step outside the signed 64-bit
    // range at either end, next to the largest value accepted above.
    const std::vector<std::string> bad{
        edited(kObject, "/size", 1.5),
        edited(kObject, "/size", 9223372036854775808ull),
        edited(kObject, "/bucket", nullptr),
        edited(kObject, "/key", std::nullopt),
        edited(kObject, "/key", 7),
        edited(kObject, "/health", "high"),
        edited(kObject, "/modTime", "2025-03-01"),
        edited(kObject, "/slabs", nlohmann::json::object()),
        edited(kObject, "/slabs/0", nullptr),
        edited(kObject, "/slabs/0/slab", std::nullopt),
        edited(kObject, "/slabs/0/slab", nullptr),
        edited(kObject, "/slabs/0/slab", nlohmann::json::array()),
        edited(kObject, "/slabs/0/length", "123456789012345678901234567890"_j),
        edited(kObject, "/slabs/0/slab/minShards", 2.5),
        edited(kObject, "/slabs/0/slab/encryptionKey", false),
        edited(kObject, shard0, "r"),
        edited(kObject, shard0 + "/root", 1),
        edited(kObject, shard0 + "/contracts", nlohmann::json::array()),
        edited(kObject, shard0 + "/contracts/ed25519:h", nullptr),
        edited(kObject, shard0 + "/contracts/ed25519:h", "c1"),
        edited(kObject, shard0 + "/contracts/ed25519:h/1", 2),
        "[]",
        "\"text\"",
        R"({"bucket":"b","key":"/k","size":01})",
        R"({"bucket":"b","key":"/k","size":1,"health":1.})",
        R"({"bucket":"b","key":"/k","size":1,"x":[1,]})",
        R"({"bucket":"b","key":"/k","size":1,"x":nul})",
        R"({"bucket":"b","key":"/k","size":1,"health":1e400})",
        R"({"bucket":"b","key":"/k","size":-9223372036854775809})",
        // Numbers no double holds are no JSON to the parser, also where the record does not look.
        R"({"bucket":"b","key":"/k","size":1,"x":[1e400]})",
        R"({"bucket":"b","key":"/k","size":1,"x":{"y":-)" + std::string(400, '9') + "}}",
        "{\"bucket\":\"b\x01\",\"key\":\"/k\",\"size\":1}",
        kObject + "x",
        kObject.substr(0, kObject.size() / 2),
    };
    for (const auto& body : bad) {
        std::optional<std::pair<DecodingKind, std::string>> fromTree;
        try {
            (void)tree(body);
        } catch (const RenterdDecodingError& e) {
            fromTree.emplace(e.kind(), e.path());
        }
        // A body the tree accepts does not belong in this list, and without an error to compare
        // there is nothing to go on with.
        ASSERT_TRUE(fromTree) << body;
        try {
            (void)decodeRenterdJSON<RenterdObjectMetadata>(body);
            ADD_FAILURE() << body << ": decoded";
        } catch (const RenterdDecodingError& e) {
            // Kind and path must both agree; the wording of the message is not compared.
            EXPECT_EQ(std::make_pair(e.kind(), e.path()), *fromTree) << body;
        }
        // The reader that also returns the plain value has to fail in the same way, even where the
        // fault lies in a member the record ignores.
        try {
            nlohmann::json value;
            (void)decodeRenterdObjectMetadataWithValue(body, value);
            ADD_FAILURE() << body << ": decoded with its value";
        } catch (const RenterdDecodingError& e) {
            EXPECT_EQ(std::make_pair(e.kind(), e.path()), *fromTree) << body;
        }
    }
}

// What the engine's canonical writer makes of a record's plain value: its compact form, keys sorted,
// every "/" escaped.
std::string canonicalOfValue(const nlohmann::json& value)
{
    std::string text;
    // dump leaves "/" as it is, so each one gets a backslash here: "/k" becomes "\/k". In JSON a
    // slash can only stand inside a string, so going through the text character by character does
    // not disturb its structure.
    for (const char c : value.dump()) {
        if (c == '/')
            text.push_back('\\');
        text.push_back(c);
    }
    return text;
}

// A recovery export writes every record's canonical text: read from the daemon's plain form in one
// pass, it must be the text the engine's canonical writer makes of the record's plain value (its compact
// form, keys sorted, every "/" escaped), with the same record; a body in any other form is declined
// and takes the value tree.
TEST(ObjectRecords, PlainFormGivesTheCanonicalTextOfItsValue)
{
    // kObject lists key before eTag, so it is out of order; parsing and dumping sorts it by bytes.
    // Capitals come before small letters, which puts eTag ahead of encryptionKey.
    const std::string sorted = nlohmann::json::parse(kObject).dump();
    const std::string shard0 = "/slabs/0/slab/shards/0";
    // Blanks and unusual numbers are allowed in the plain form, but they do not reach the
    // canonical text: 1E+2 has to come out as 100.0, as dump writes it. The text is therefore
    // written anew and not copied from the body.
    const std::vector<std::string> taken{
        sorted,
        nlohmann::json::parse(kObject).dump(2),
        edited(kObject, "/health", 0.1),
        edited(kObject, "/health", -3),
        edited(kObject, "/slabs/0/slab/health", "1.5e300"_j),
        edited(kObject, "/slabs/0/slab/health", "123456789012345678901234567890"_j),
        edited(kObject, "/slabs", nullptr),
        edited(kObject, "/slabs", std::nullopt),
        edited(kObject, "/eTag", nullptr),
        edited(kObject, shard0 + "/contracts", R"({"ed25519:a":["2","3"],"ed25519:z":["1"],"e":[]})"_j),
        edited(kObject, "/metadata", R"({"bucket":1,"k":[[true,false,null]],"size":"x/y","z":{}})"_j),
        // Numbers in forms a JSON writer would not choose, and blanks between every token.
        R"({"bucket":"b","health":1E+2,"key":"/k","n":[-0,-0.0,0.5e-3,1e0,18446744073709551615,)"
        R"(-9223372036854775808,123456789012345678901234567890,-98765432109876543210],"size":-0})",
        " \t\r\n{ \"bucket\" :\"b\" , \"key\":\"/k\",\n\"size\":\t9223372036854775807 ,\"x\" : [ 1 , { } , [ "
        "] ] } \n",
    };
    for (const auto& body : taken) {
        std::vector<std::uint8_t> canonical;
        // A body in the plain form gives the record as the return value and its canonical text
        // through the second argument.
        const auto record = decodePlainRenterdObjectMetadataWithCanonicalText(body, canonical);
        ASSERT_TRUE(record) << body;
        nlohmann::json value;
        EXPECT_EQ(*record, decodeRenterdObjectMetadataWithValue(body, value)) << body;
        EXPECT_EQ(std::string(canonical.begin(), canonical.end()), canonicalOfValue(value)) << body;
    }
    // To be declined is not to be invalid. The body with the accented key is a good record in
    // another form, while the one without a size is no record at all, and both give the same empty
    // result. The caller has to use the general decode to learn which it is.
    const std::vector<std::string> declined{
        // The keys out of order, at the top or further in, or repeated.
        kObject,
        R"({"key":"/k","bucket":"b","size":1})",
        R"({"bucket":"b","key":"/k","metadata":{"b":1,"a":2},"size":1})",
        R"({"bucket":"a","bucket":"b","key":"/k","size":1})",
        R"({"bucket":"b","key":"/k","size":1,"x":{"y":1,"y":2}})",
        // Text the plain form does not take.
        edited(sorted, "/key", "/a\nb\"c\\"),
        edited(sorted, "/key", "/caf\u00e9"),
        R"({"bucket":"b","key":"/\u0041","size":1})",
        R"({"bucket":"b","key":"/k","size":1,"x":[1e400]})",
        R"({"bucket":"b","key":"/k","size":123456789012345678901234567890})",
        R"({"bucket":"b","key":"/k","size":1.5})",
        R"({"bucket":"b","key":"/k"})",
        R"({"bucket":"b","key":"/k","size":1,"x":[1,]})",
        sorted + "x",
        "[]",
    };
    for (const auto& body : declined) {
        std::vector<std::uint8_t> canonical;
        // An empty result is all that is allowed here; an exception, even for a body that is not
        // JSON, would fail the test.
        EXPECT_FALSE(decodePlainRenterdObjectMetadataWithCanonicalText(body, canonical)) << body;
    }
}

// The plain reader looks at a string's bytes eight at a time until a word may hold its end: a "/" or a
// character the plain form refuses must be found wherever it stands in a string of any length, and the
// string's end too.
TEST(ObjectRecords, EveryPlaceInAStringOfAnyLengthIsReadAlike)
{
    const std::string sorted = nlohmann::json::parse(kObject).dump();
    // What stands at the place: taken ones keep the plain form, the others decline it.
    struct Mark {
        const char* name;
        std::string text;
        bool plain;
    };
    // The quote and the line feed reach the body as escapes, because dump writes them with a
    // backslash. The delete character and the accented letter stand there as raw bytes. Both sorts
    // must make the plain reader decline.
    const Mark marks[] = {
        {"a slash", "/", true},
        {"a tilde (the last printable character)", "~", true},
        {"a blank", " ", true},
        {"an escaped quote", "\"", false},
        {"a line feed", "\n", false},
        {"a delete", "\x7f", false},
        {"a letter outside ASCII", "\u00e9", false},
    };
    // Nineteen letters and a one-byte mark make 20 bytes: two full words of eight and half of a
    // third. With a place for every length, from before the first letter to after the last, that
    // is 210 positions, so the mark meets every offset within a word.
    for (std::size_t length = 0; length <= 19; ++length) {
        for (std::size_t place = 0; place <= length; ++place) {
            for (const auto& mark : marks) {
                std::string key(length, 'k');
                key.insert(place, mark.text);
                // The record's shard root, whose string the summary reads as well as the record does.
                const auto body = edited(sorted, "/slabs/0/slab/shards/0/root", key);
                SCOPED_TRACE(std::string(mark.name) + " at " + std::to_string(place) + " of " +
                             std::to_string(length));
                nlohmann::json value;
                // The general reader takes all these marks and so gives the expected record, even
                // where the plain readers decline.
                const auto expected = decodeRenterdObjectMetadataWithValue(body, value);
                std::vector<std::uint8_t> canonical;
                const auto plain = decodePlainRenterdObjectMetadataWithCanonicalText(body, canonical);
                ASSERT_EQ(plain.has_value(), mark.plain);
                EXPECT_EQ(decodeRenterdJSON<RenterdObjectMetadata>(body), expected);
                if (plain) {
                    EXPECT_EQ(*plain, expected);
                    EXPECT_EQ(std::string(canonical.begin(), canonical.end()), canonicalOfValue(value));
                }
                // The summary has its own pass over the body, so it must accept and decline the
                // same strings and write the same canonical text as the record reader.
                std::vector<std::uint8_t> summaryCanonical;
                const auto summary = decodePlainRenterdObjectRecordSummary(body, &summaryCanonical);
                ASSERT_EQ(summary.has_value(), mark.plain);
                if (summary)
                    EXPECT_EQ(summaryCanonical, canonical);
            }
        }
    }
}

// A durable wait reads a hundred thousand records for their summary alone: read in one pass without
// the shards' contracts, each must be what the record's own decode and summary give (verdict, count,
// tag, health), its canonical text the record reader's, and a body either reader declines takes the
// record's decode, with its errors.
TEST(ObjectRecords, SummaryReadsWhatTheRecordGivesWithoutItsShards)
{
    // Writes the members in sorted order so that the body stays in the plain form. An empty slabs
    // argument leaves the member out, and "null" writes it as null.
    const auto object = [](std::int64_t size, const std::string& slabs) {
        return R"({"bucket":"b","eTag":"e1","health":0.5,"key":"/k","size":)" + std::to_string(size) +
               (slabs.empty() ? "" : R"(,"slabs":)" + slabs) + "}";
    };
    // minShards is passed as text so that a case can give null as well as a number.
    const auto slab = [](const std::string& minShards, const std::string& shards) {
        return R"({"length":4,"offset":0,"slab":{"encryptionKey":"key:aa","health":1,"minShards":)" +
               minShards + R"(,"shards":)" + shards + "}}";
    };
    // A shard counts towards the minimum if it has a root that is not empty and at least one host
    // with a contract. This shard counts, and so does the next, whose first host lists none but
    // whose second lists two. The four after them each lack one of the two conditions.
    const std::string held = R"({"contracts":{"ed25519:h":["c1"]},"root":"r1"})";
    const std::string held2 = R"({"contracts":{"ed25519:a":[],"ed25519:b":["c2","c3"]},"root":"r2"})";
    const std::string rootless = R"({"contracts":{"ed25519:h":["c1"]},"root":""})";
    const std::string nullRoot = R"({"contracts":{"ed25519:h":["c1"]},"root":null})";
    const std::string noHost = R"({"contracts":{"ed25519:h":[]},"root":"r1"})";
    const std::string nullContracts = R"({"contracts":null,"root":"r1"})";
    // A slab is backed when its counting shards reach minShards, and an object when all its slabs
    // are. Two needed with held and held2 gives 2 of 2, true; with noHost it is 1 of 2, false. A
    // minimum of -3 or null is raised to 1. An object of no bytes is backed whatever its shards
    // hold, one of 4 bytes without slabs is not, and the reference body has 1 of the 10 it needs.
    const struct {
        std::string what;
        std::string body;
        bool backed;
        std::int64_t slabCount;
    } taken[] = {
        {"one shard of one", object(4, "[" + slab("1", "[" + held + "]") + "]"), true, 1},
        {"two of two", object(4, "[" + slab("2", "[" + held + "," + held2 + "]") + "]"), true, 1},
        {"one of two needed", object(4, "[" + slab("2", "[" + held + "," + noHost + "]") + "]"), false, 1},
        {"an empty root", object(4, "[" + slab("2", "[" + held + "," + rootless + "]") + "]"), false, 1},
        {"a null root", object(4, "[" + slab("1", "[" + nullRoot + "]") + "]"), false, 1},
        {"null contracts", object(4, "[" + slab("1", "[" + nullContracts + "]") + "]"), false, 1},
        {"minShards below one needs one", object(4, "[" + slab("-3", "[" + held + "]") + "]"), true, 1},
        {"null minShards needs one", object(4, "[" + slab("null", "[" + noHost + "," + held + "]") + "]"),
         true, 1},
        {"no shards", object(4, "[" + slab("1", "[]") + "]"), false, 1},
        {"null shards", object(4, "[" + slab("1", "null") + "]"), false, 1},
        {"one slab of two short",
         object(8, "[" + slab("1", "[" + held + "]") + "," + slab("1", "[" + noHost + "]") + "]"), false, 2},
        {"empty slabs", object(4, "[]"), false, 0},
        {"null slabs", object(4, "null"), false, 0},
        {"no slabs", object(4, ""), false, 0},
        {"no bytes, nothing stored", object(0, "[" + slab("3", "[" + noHost + "]") + "]"), true, 1},
        {"the reference body", nlohmann::json::parse(kObject).dump(), false, 1},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.what);
        const auto record = decodeRenterdJSON<RenterdObjectMetadata>(c.body);
        const auto expected = summarizeRenterdObjectRecord(record);
        // The verdict and the count are first checked against values written by hand, so that the
        // readers compared below cannot simply agree on a wrong answer.
        EXPECT_EQ(expected.networkBacked, c.backed);
        EXPECT_EQ(expected.slabCount, c.slabCount);
        // The wait's rule on the whole record, and the summary read without it, agree.
        EXPECT_EQ(expected.networkBacked, record.size < 1 || allSlabsAreNetworkBacked(record.slabs));
        EXPECT_EQ(expected.etag, record.etag);
        EXPECT_EQ(expected.health, record.health);
        const auto plain = decodePlainRenterdObjectRecordSummary(c.body);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, expected);
        std::vector<std::uint8_t> canonical;
        std::vector<std::uint8_t> recordCanonical;
        // Asking for the canonical text as well must not change the summary.
        const auto withText = decodePlainRenterdObjectRecordSummary(c.body, &canonical);
        ASSERT_TRUE(withText);
        EXPECT_EQ(*withText, expected);
        ASSERT_TRUE(decodePlainRenterdObjectMetadataWithCanonicalText(c.body, recordCanonical));
        EXPECT_EQ(canonical, recordCanonical);
        // The general entry point, which the bodies below also go through, has to give the same
        // result for a plain body.
        EXPECT_EQ(decodeRenterdObjectRecordSummary(c.body), expected);
    }

    // Bodies out of the plain form or its key order, and bodies no decode takes: the summary is the
    // record decode's, or that decode's error, and the canonical text is given only where the record
    // reader gives one.
    const std::string shard0 = "/slabs/0/slab/shards/0";
    // The two bodies that name host h twice differ only in which list comes last, and the last one
    // counts, so one shard ends with a contract and the other without. Bodies made by edited have
    // sorted keys, so the plain reader gets past the order to the faulty value itself.
    const std::vector<std::string> others{
        kObject,
        R"({"bucket":"a","key":"/k","size":1,"slabs":[{"slab":{"shards":[{"contracts":{"h":["1"],"h":[]},"root":"r"}]}}]})",
        R"({"bucket":"a","key":"/k","size":1,"slabs":[{"slab":{"shards":[{"contracts":{"h":[],"h":["1"]},"root":"r"}]}}]})",
        edited(kObject, "/key", "/caf\u00e9"),
        edited(kObject, "/size", 1.5),
        edited(kObject, "/key", std::nullopt),
        edited(kObject, "/modTime", "2025-03-01"),
        edited(kObject, "/mimeType", 3),
        edited(kObject, "/slabs/0/slab", std::nullopt),
        edited(kObject, "/slabs/0/length", "123456789012345678901234567890"_j),
        edited(kObject, "/slabs/0/slab/minShards", 2.5),
        edited(kObject, "/slabs/0/slab/encryptionKey", false),
        edited(kObject, shard0 + "/root", 1),
        edited(kObject, shard0 + "/contracts", nlohmann::json::array()),
        edited(kObject, shard0 + "/contracts/ed25519:h", "c1"),
        edited(kObject, shard0 + "/contracts/ed25519:h/1", 2),
        kObject + "x",
    };
    for (const auto& body : others) {
        SCOPED_TRACE(body);
        std::optional<RenterdObjectRecordSummary> expected;
        std::optional<std::pair<DecodingKind, std::string>> error;
        try {
            // The record's own decode settles what is right: afterwards either expected or error
            // is set, not both.
            expected = summarizeRenterdObjectRecord(decodeRenterdJSON<RenterdObjectMetadata>(body));
        } catch (const RenterdDecodingError& e) {
            error.emplace(e.kind(), e.path());
        }
        std::vector<std::uint8_t> canonical;
        std::vector<std::uint8_t> recordCanonical;
        const auto withText = decodePlainRenterdObjectRecordSummary(body, &canonical);
        // When the canonical text is wanted, the summary must decline exactly those bodies for
        // which the record reader gives no text.
        EXPECT_EQ(withText.has_value(),
                  decodePlainRenterdObjectMetadataWithCanonicalText(body, recordCanonical).has_value());
        if (const auto plain = decodePlainRenterdObjectRecordSummary(body)) {
            // If the record decode threw, expected is empty, so a summary made from a refused body
            // fails here.
            EXPECT_EQ(plain, expected);
        } else {
            try {
                // For a body the plain reader declines, the general entry point has to match the
                // record decode: the same summary, or an error of the same kind and path. The
                // check after it catches a summary returned where an error was due.
                EXPECT_EQ(decodeRenterdObjectRecordSummary(body), expected);
                EXPECT_FALSE(error);
            } catch (const RenterdDecodingError& e) {
                EXPECT_EQ(std::make_pair(e.kind(), e.path()), error);
            }
        }
        if (error) {
            // A body that cannot be decoded must not come with canonical text, or a caller could
            // write out a record that does not exist.
            EXPECT_FALSE(withText);
        }
    }
}

TEST(ObjectRecords, ListingPagesHoldWhatEachRecordReadsAs)
{
    // The third record hides a member called objects inside an unknown one. The page reader must
    // not take it for the page's own list.
    const std::vector<std::string> records{kObject, edited(kObject, "/slabs", std::nullopt),
                                           R"({"bucket":"b","key":"/k","size":0,"x":{"objects":1}})"};
    nlohmann::json objects = nlohmann::json::array();
    for (const auto& record : records)
        objects.push_back(nlohmann::json::parse(record));
    // Each inner pair starts with a text, so nlohmann builds an object from this list. Its dump
    // sorts the names, which places the objects after hasMore and nextMarker.
    const auto page = decodeRenterdJSON<RenterdObjectListResponse>(
        nlohmann::json{{"objects", objects}, {"hasMore", true}, {"nextMarker", "/k"}, {"extra", {1, 2}}}
            .dump());
    // The same records as a list decoded through a tree of values.
    EXPECT_EQ(page.objects, decodeRenterdJSON<std::vector<RenterdObjectMetadata>>(objects.dump()));
    ASSERT_EQ(page.objects.size(), records.size());
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(page.nextMarker, "/k");
    // A null where a record should stand is a wrong type, whereas a null in a required member
    // counts as missing. An error in a later record names its index, here objects[1].
    expectRefused<RenterdObjectListResponse>({
        {"objects as an object", R"({"objects":{}})", DecodingKind::wrongType, "objects"},
        {"null record", R"({"objects":[null]})", DecodingKind::wrongType, "objects[0]"},
        {"second record without a key",
         R"({"objects":[{"bucket":"b","key":"/a","size":1},{"bucket":"b","size":1}]})",
         DecodingKind::missingMember, "objects[1].key"},
        {"marker as a number", R"({"nextMarker":3})", DecodingKind::wrongType, "nextMarker"},
    });
}

TEST(ObjectRecords, ListingDefaultsAndStrictMembers)
{
    // Absent and null members both give the default page, with no objects and nothing more to
    // fetch.
    for (const char* empty : {"{}", R"({"objects":null,"hasMore":null})"})
        EXPECT_EQ(decodeRenterdJSON<RenterdObjectListResponse>(empty), RenterdObjectListResponse{}) << empty;
    const auto page = decodeRenterdJSON<RenterdObjectListResponse>(
        R"({"hasMore":true,"nextMarker":" /a ","objects":[{"bucket":"b","key":"/a","size":1}]})");
    // The marker keeps its outer blanks. It is the daemon's own value, and trimming it would name
    // another place in the listing.
    EXPECT_EQ(page.nextMarker, " /a ");
    EXPECT_TRUE(page.hasMore);
    expectRefused<RenterdObjectListResponse>({
        {"object without size", R"({"objects":[{"bucket":"b","key":"/a"}]})", DecodingKind::missingMember,
         "objects[0].size"},
        {"hasMore as text", R"({"hasMore":"true"})", DecodingKind::wrongType, "hasMore"},
    });
}

TEST(ObjectRecords, StatisticsSlabBuffersAndMultipartAnswers)
{
    const std::string stats =
        R"({"numObjects":3,"numUnfinishedObjects":0,"minHealth":1,"totalObjectsSize":10,)"
        R"("totalUnfinishedObjectsSize":0,"totalSectorsSize":125829120,"totalUploadedSize":5})";
    // minHealth is the one figure tried here that may be missing; without totalUploadedSize, tried
    // next, the whole answer is refused.
    EXPECT_EQ(
        decodeRenterdJSON<RenterdBackupBucketObjectStatsResponse>(edited(stats, "/minHealth", std::nullopt))
            .minHealth,
        std::nullopt);
    expectRefused<RenterdBackupBucketObjectStatsResponse>({
        {"no uploaded size", edited(stats, "/totalUploadedSize", std::nullopt), DecodingKind::missingMember,
         "totalUploadedSize"},
        {"negative count", edited(stats, "/numObjects", -1), DecodingKind::outOfRange, "numObjects"},
    });

    EXPECT_EQ(decodeRenterdJSON<std::vector<RenterdSlabBufferResponse>>("[]"),
              std::vector<RenterdSlabBufferResponse>{});
    expectRefused<std::vector<RenterdSlabBufferResponse>>(
        {{"no locked", R"([{"complete":true,"filename":"10-30-ab","size":1,"maxSize":2}])",
          DecodingKind::missingMember, "[0].locked"}});

    EXPECT_EQ(decodeRenterdJSON<RenterdMultipartCreateResponse>(R"({"uploadID":"u1"})").uploadID, "u1");
    const auto parts = decodeRenterdJSON<RenterdMultipartListPartsResponse>(
        R"({"hasMore":false,"parts":[{"partNumber":1,"size":8388608,"eTag":"e","lastModified":"x"}]})");
    EXPECT_EQ(parts.nextMarker, std::nullopt);
    // Only the part number and the size are kept; the tag and the date, here not even a date, are
    // passed over.
    EXPECT_EQ(parts.parts, (std::vector<RenterdMultipartListPartItem>{{1, 8388608}}));
    // A null parts list is refused, unlike the null objects of a listing page, which reads as
    // empty.
    expectRefused<RenterdMultipartListPartsResponse>({
        {"null parts", R"({"hasMore":false,"parts":null})", DecodingKind::missingMember, "parts"},
        {"no hasMore", R"({"parts":[]})", DecodingKind::missingMember, "hasMore"},
    });

    struct ETagCase {
        std::string eTag;
        bool usable;
    };
    // A tag is usable if something is left besides quotes and blanks. The first text is two quote
    // characters and nothing between them, so it is not, while "f" without quotes is.
    for (const auto& c :
         {ETagCase{"\"\"", false}, ETagCase{" \n", false}, ETagCase{"\"0a1b\"", true}, ETagCase{"f", true}})
        EXPECT_EQ(decodeRenterdJSON<RenterdMultipartCompleteResponse>(nlohmann::json{{"eTag", c.eTag}}.dump())
                      .hasUsableETag(),
                  c.usable)
            << c.eTag;
}

TEST(ObjectRecords, RequestsAndKeyNormalisation)
{
    struct KeyCase {
        const char* key;
        const char* normalised;
    };
    // The result has one slash in front and none at the end: "//a/b/" becomes "/a/b". Slashes
    // within the key stay, so "a//b" gives "/a//b", and a key with nothing but slashes, or nothing
    // at all, becomes "/".
    for (const auto& c : {KeyCase{"manifests/m1.json", "/manifests/m1.json"},
                          KeyCase{"/manifests/m2.json/", "/manifests/m2.json"}, KeyCase{"//a/b/", "/a/b"},
                          KeyCase{"", "/"}, KeyCase{"///", "/"}, KeyCase{"a//b", "/a//b"}})
        EXPECT_EQ(normalizedRenterdObjectKey(c.key), c.normalised) << c.key;

    // The keys are normalised before they are put into the request, so from and to both arrive
    // with their leading slash and without a trailing one.
    const RenterdObjectsRenameRequest rename{"tessellarium", false,
                                             normalizedRenterdObjectKey("manifests/m1.json"),
                                             normalizedRenterdObjectKey("/manifests/m2.json/"), "single"};
    EXPECT_EQ(
        nlohmann::json::parse(encodeRenterdJSON(rename)),
        R"({"bucket":"tessellarium","force":false,"from":"/manifests/m1.json","to":"/manifests/m2.json","mode":"single"})"_j);

    // Without a marker the member is left out, not written as null; once it is set, as below, it
    // appears as a number.
    RenterdMultipartListPartsRequest list{"b", "/k", "u", std::nullopt, 1000};
    EXPECT_EQ(nlohmann::json::parse(encodeRenterdJSON(list)),
              R"({"bucket":"b","key":"/k","uploadID":"u","limit":1000})"_j);
    list.partNumberMarker = 5;
    EXPECT_EQ(nlohmann::json::parse(encodeRenterdJSON(list))["partNumberMarker"], 5);

    // Part 2 stands before part 1 on purpose. Arrays compare in order, so this shows that the
    // encoder keeps the given order and does not sort; a caller that needs ascending parts has to
    // supply them that way.
    const RenterdMultipartCompleteRequest complete{"b", "/k", "u", {{2, "e2"}, {1, "e1"}}};
    EXPECT_EQ(
        nlohmann::json::parse(encodeRenterdJSON(complete)),
        R"({"bucket":"b","key":"/k","uploadID":"u","parts":[{"partNumber":2,"eTag":"e2"},{"partNumber":1,"eTag":"e1"}]})"_j);
    // This comparison and the two after it are on the exact text, which also fixes the order of
    // the members and the absence of blanks.
    EXPECT_EQ(encodeRenterdJSON(RenterdMultipartAbortRequest{"b", "/k", "u"}),
              R"({"bucket":"b","key":"/k","uploadID":"u"})");
    EXPECT_EQ(encodeRenterdJSON(RenterdMultipartCreateRequest{"b", "/k"}), R"({"bucket":"b","key":"/k"})");
    EXPECT_EQ(encodeRenterdJSON(RenterdAutopilotTriggerRequest{true}), R"({"forceScan":true})");
}

// The shape an object's slabs were uploaded with: slabs that agree give it, slabs that differ give none,
// and a slab that names no minimum or holds fewer shards than its minimum is left out.
TEST(RenterdObjectRecords, TheUniformRedundancyShapeComesFromTheSlabsThatHoldTheirMinimum)
{
    // Builds a slab from its minimum and its number of shards. The shards are left at their
    // defaults, since only their count matters here, and nullopt leaves the list absent, which is
    // not the same as an empty one.
    const auto slab = [](std::optional<std::int64_t> minShards, std::optional<std::size_t> shards) {
        RenterdObjectSlabSliceMetadata slice;
        slice.slab.minShards = minShards;
        if (shards)
            slice.slab.shards = std::vector<RenterdObjectShardMetadata>(*shards);
        return slice;
    };
    using Shape = std::optional<RenterdUploadRedundancySettings>;
    struct Case {
        const char* name;
        std::optional<std::vector<RenterdObjectSlabSliceMetadata>> slabs;
        Shape shape;
    };
    // The shape is the minimum together with the number of shards held, so 10 of 20 and 10 of 30
    // do not agree. In the sixth case the slabs without a minimum, with a minimum of 0 and without
    // shards all drop out, and 2 of 6 alone decides. When every slab drops out, as with 3 shards
    // for a minimum of 10, there is no shape.
    const std::vector<Case> cases = {
        {"no slab list", std::nullopt, std::nullopt},
        {"no slabs", std::vector<RenterdObjectSlabSliceMetadata>{}, std::nullopt},
        {"all 10 of 20", std::vector{slab(10, 20), slab(10, 20)}, RenterdUploadRedundancySettings{10, 20}},
        {"10 of 20 and 10 of 30", std::vector{slab(10, 20), slab(10, 30)}, std::nullopt},
        {"a slab below its minimum is left out", std::vector{slab(10, 20), slab(10, 9), slab(10, 20)},
         RenterdUploadRedundancySettings{10, 20}},
        {"a slab without a minimum or shards is left out",
         std::vector{slab(std::nullopt, 20), slab(0, 20), slab(10, std::nullopt), slab(2, 6)},
         RenterdUploadRedundancySettings{2, 6}},
        {"no slab qualifies", std::vector{slab(10, 3), slab(std::nullopt, 3)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenterdObjectMetadata object;
        object.size = 100;
        object.slabs = c.slabs;
        EXPECT_EQ(uniformRedundancyShape(object), c.shape);
    }
}
