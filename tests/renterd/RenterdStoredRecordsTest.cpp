/*
 * Checks how stored records are read back and how the contract capacity cache keeps its figures.
 * Malformed JSON goes through three decoders and must fail with the right kind and path;
 * well-formed records must survive a round trip or decode to known values. The capacity test is
 * one long sequence on a single cache, where each step relies on the entries left by the steps
 * before it, so its statements cannot be reordered freely.
 */
#include "renterd/livestate/RenterdContractCapacityCache.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tess;
using DecodingKind = RenterdDecodingError::Kind;

namespace {

// The records the service stores for itself are read as strictly as the daemon's answers: the whole
// record or a decoding error that says what is wrong and where.
TEST(StoredRecords, RefuseWhatIsNotTheirFormWithTheWireRecordsDecodingError)
{
    // Each lambda discards the decoded value, which gives three decoders with different results
    // one signature for the table.
    const auto launch = [](std::string_view text) { (void)decodeLaunchConfiguration(text); };
    const auto snapshot = [](std::string_view text) { (void)decodeWarpConnectionSnapshot(text); };
    const auto cache = [](std::string_view text) { (void)RenterdContractCapacityCache::decode(text); };
    // The path names the offending member, with dots between levels and the contract id as one of
    // them. It is empty when the text as a whole is at fault.
    struct Case {
        const char* name;
        std::function<void(std::string_view)> decode;
        std::string text;
        DecodingKind kind;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"launch: not JSON", launch, "{", DecodingKind::notJSON, ""},
        {"launch: not an object", launch, "[]", DecodingKind::wrongType, ""},
        {"launch: no data directory", launch, R"({"bundledVersion":"v"})", DecodingKind::missingMember,
         "dataDirectoryPath"},
        {"launch: a flag of the wrong type", launch, R"({"dataDirectoryPath":"/d","usesInstantSync":"yes"})",
         DecodingKind::wrongType, "usesInstantSync"},
        {"launch: an address of the wrong type", launch, R"({"dataDirectoryPath":"/d","httpAddress":9980})",
         DecodingKind::wrongType, "httpAddress"},
        {"snapshot: a date that is not one", snapshot,
         R"({"apiPassword":"p","httpAddress":"h","updatedAt":"yesterday"})", DecodingKind::invalidDate, "updatedAt"},
        {"snapshot: a password of the wrong type", snapshot,
         R"({"apiPassword":1,"httpAddress":"h","updatedAt":"2025-01-01T00:00:00Z"})", DecodingKind::wrongType,
         "apiPassword"},
        {"snapshot: no address", snapshot, R"({"apiPassword":"p","updatedAt":"2025-01-01T00:00:00Z"})",
         DecodingKind::missingMember, "httpAddress"},
        {"cache: no entries", cache, R"({"version":2})", DecodingKind::missingMember, "entriesByContractID"},
        {"cache: entries of the wrong type", cache, R"({"version":2,"entriesByContractID":[]})",
         DecodingKind::wrongType, "entriesByContractID"},
        {"cache: a negative capacity", cache,
         R"({"version":2,"entriesByContractID":{"c":{"capacityBytes":-1}}})", DecodingKind::outOfRange,
         "entriesByContractID.c.capacityBytes"},
        {"cache: a date beyond the clock", cache,
         R"({"version":2,"entriesByContractID":{"c":{"capacityBytes":1,"verifiedAt":1e300}}})",
         DecodingKind::outOfRange, "entriesByContractID.c.verifiedAt"},
        {"cache: an entry that is no object", cache, R"({"version":2,"entriesByContractID":{"c":5}})",
         DecodingKind::wrongType, "entriesByContractID.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.decode(c.text);
            // Reached only if the decoder accepted the text. An exception of another type is not
            // caught here and fails the test through the framework.
            ADD_FAILURE() << "decoded";
        } catch (const RenterdDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.path(), c.path);
        }
    }
}

TEST(StoredRecords, ReadWhatTheirWritersWrite)
{
    const auto configuration = RenterdLaunchConfiguration::defaultConfiguration("/tmp/tess-data");
    EXPECT_EQ(decodeLaunchConfiguration(encodeLaunchConfiguration(configuration)), configuration);

    // A whole second, 2025-01-01T00:00:00Z, so the comparison does not depend on how fractions of
    // a second are written.
    TessellariumWarpRenterdConnectionSnapshot snapshot{"127.0.0.1:9980", "PW",
                                                       std::chrono::system_clock::from_time_t(1735689600)};
    EXPECT_EQ(decodeWarpConnectionSnapshot(encodeWarpConnectionSnapshot(snapshot)), snapshot);

    // A null date is read as an absent one, not refused as a wrong type, and a plain number is
    // accepted as a date.
    const auto cache = RenterdContractCapacityCache::decode(
        R"({"version":2,"entriesByContractID":{"c":{"capacityBytes":7,"verifiedAt":null,"lastAttemptAt":5}}})");
    ASSERT_EQ(cache.entriesByContractID.size(), 1u);
    EXPECT_EQ(cache.entriesByContractID.at("c").capacityBytes, 7u);
    EXPECT_FALSE(cache.entriesByContractID.at("c").verifiedAt);
    EXPECT_TRUE(cache.entriesByContractID.at("c").lastAttemptAt);
}

} // namespace

// The capacity cache follows the active contracts: sizes only raise a capacity, a contract that leaves
// loses its entry, the total saturates, and only verified entries make the figures exact.
TEST(ContractCapacityCache, FollowsTheActiveContractsAndSaysWhatIsDueForVerification)
{
    using namespace std::chrono_literals;
    // A fixed moment, so the waiting times below do not depend on the clock.
    const auto at = std::chrono::system_clock::time_point(1000h);
    const auto contract = [](const std::string& id, std::uint64_t size) {
        RenterdContractResponse c;
        c.id = id;
        c.size = size;
        return c;
    };
    RenterdContractCapacityCache cache;
    // With no contracts there is nothing unverified, so a total of zero counts as exact.
    EXPECT_EQ(cache.paidCapacity({}), (RenterdContractPaidCapacity{{}, 0, true}));

    // The result says whether an entry changed: new contracts do, the same sizes again do not,
    // growth to 6 billion does. Shrinking to 5 billion returns false and keeps the 6 billion.
    EXPECT_TRUE(cache.syncWithActiveContracts({contract("a", 4'000'000'000), contract("b", 10)}));
    EXPECT_FALSE(cache.syncWithActiveContracts({contract("a", 4'000'000'000), contract("b", 10)}));
    EXPECT_TRUE(cache.syncWithActiveContracts({contract("a", 6'000'000'000), contract("b", 10)}));
    EXPECT_FALSE(cache.syncWithActiveContracts({contract("a", 5'000'000'000), contract("b", 10)}));
    EXPECT_EQ(cache.entriesByContractID.at("a").capacityBytes, 6'000'000'000u);
    // Nothing verified yet: the figures are the sizes and not exact.
    EXPECT_EQ(cache.paidCapacity({contract("a", 5'000'000'000), contract("b", 10)}),
              (RenterdContractPaidCapacity{{{"a", 6'000'000'000}, {"b", 10}}, 6'000'000'010, false}));

    // The size of a is now below its recorded capacity, so the steps that follow can tell the two
    // figures apart.
    const std::vector<RenterdContractResponse> active{contract("a", 5'000'000'000), contract("b", 10)};
    EXPECT_EQ(cache.contractsDueForVerification(active, at, 21600s), (std::vector<std::string>{"a", "b"}));
    cache.markVerificationAttempt("a", at);
    // An attempt for a contract without an entry is ignored; it must not create one.
    cache.markVerificationAttempt("gone", at);
    EXPECT_FALSE(cache.entriesByContractID.contains("gone"));
    // The wait is inclusive: a is held back at 21599 s and due at 21600 s. An attempt that lies 60
    // s in the future also holds it back. Since b was never attempted it stays due, so the list is
    // not empty and front() is valid; when a is due it comes first.
    for (const auto& [later, due] : std::vector<std::pair<std::chrono::seconds, bool>>{
             {21599s, false}, {21600s, true}, {-60s, false}})
        EXPECT_EQ(cache.contractsDueForVerification(active, at + later, 21600s).front() == "a", due) << later.count();
    // An attempt that never verified anything does not survive a load.
    EXPECT_TRUE(cache.normalizeEntries());
    // The attempt was only a minute ago, yet a is due again, because normalizing removed it.
    EXPECT_EQ(cache.contractsDueForVerification(active, at + 60s, 21600s), (std::vector<std::string>{"a", "b"}));

    cache.entriesByContractID.at("a").verifiedAt = at;
    cache.entriesByContractID.at("b").verifiedAt = at;
    // Adding the 6 billion of a to this would wrap around to a small number; the total must stop
    // at the maximum instead.
    cache.entriesByContractID.at("b").capacityBytes = UINT64_MAX - 5;
    // Once verified, neither contract is due, although b has no recorded attempt.
    EXPECT_TRUE(cache.contractsDueForVerification(active, at, 21600s).empty());
    const auto exact = cache.paidCapacity(active);
    EXPECT_TRUE(exact.exact);
    EXPECT_EQ(exact.totalCapacityBytes, UINT64_MAX);
    // A contract without an entry counts at its size and makes the figures inexact.
    EXPECT_FALSE(cache.paidCapacity({contract("a", 1), contract("new", 7)}).exact);
    EXPECT_EQ(cache.paidCapacity({contract("new", 7)}).capacityByContractID.at("new"), 7u);

    // A contract that leaves loses its entry; when it returns it starts unverified at its size.
    EXPECT_TRUE(cache.syncWithActiveContracts({contract("b", 10)}));
    EXPECT_FALSE(cache.entriesByContractID.contains("a"));
    // The return of a counts as a change. It starts at 3, not at its former 6 billion, and without
    // either date, so nothing of the dropped entry is remembered.
    EXPECT_TRUE(cache.syncWithActiveContracts({contract("a", 3), contract("b", 10)}));
    EXPECT_EQ(cache.entriesByContractID.at("a"), (RenterdContractCapacityCacheEntry{3, {}, {}}));
}
