// The bundle object's metadata cut down to its recovery bootstrap: only the selected hosts' selected
// contracts per shard, the members a fresh daemon needs, the same bytes for the same input.

#include "engine/recovery/TessellariumCompactRecoveryObjectMetadata.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tess {
namespace {

// The host key must contain letters: the first test writes it in capitals, and a key of digits
// alone would read the same in both cases.
const std::string kHostA(64, 'a');
const std::string kHostB(64, 'b');
const std::string kContractA(64, '1');
const std::string kContractB(64, '2');

// Fills in the version and the two selection lists; the other fields keep their defaults. The
// contract and host lists are separate, so a test can select a contract and leave the hosts empty.
RenterdRecoveryBootstrapDatabaseState bootstrapSelecting(std::vector<std::string> contracts,
                                                         std::vector<std::string> hosts)
{
    RenterdRecoveryBootstrapDatabaseState state;
    state.version = 4;
    state.expectedContractIDHexes = std::move(contracts);
    state.expectedHostPublicKeyHexes = std::move(hosts);
    return state;
}

// Returns the text of the refusal, so a case can compare the whole message. The compacted JSON is
// discarded because only the failure matters here.
std::string compactedFailure(const std::string& json, const RenterdRecoveryBootstrapDatabaseState& state)
{
    return test::failureTextOf<RenterdServiceError>(
        [&] { (void)compactRecoveryObjectMetadataJSON(json, state); });
}

TEST(CompactRecoveryObjectMetadata, KeepsOnlyTheSelectedHostsContractsAndTheMembersAFreshDaemonNeeds)
{
    // A host written with the prefix and upper-case digits is the selected one; its key stays as written.
    const std::string upperA = "ed25519:" + std::string(64, 'A');
    // Shard r1 lies on both hosts, and its selected host also lists a second contract that is not
    // selected, so the host filter and the contract filter are both exercised. Shard r2 lies only
    // on the unselected host.
    const nlohmann::json input = {
        {"encryptionKey", "key:root"},
        {"eTag", "tag"},
        {"health", 1.0},
        {"size", 10},
        {"slabs",
         {{{"offset", 0},
           {"length", 10},
           {"limit", 10},
           {"extra", true},
           {"slab",
            {{"minShards", 1},
             {"encryptionKey", "key:slab"},
             {"health", 1},
             {"shards",
              {{{"root", "r1"},
                {"latestHost", "x"},
                {"contracts", {{upperA, {kContractA, "f" + kContractB.substr(1)}}, {kHostB, {kContractB}}}}},
               {{"root", "r2"}, {"contracts", {{kHostB, {kContractB}}}}}}}}}},
          {{"offset", 5}}}}};
    // The selected host is given bare and in lower case, while the input has the prefix and
    // capitals, so the two match only if the comparison ignores both differences.
    const auto state = bootstrapSelecting({kContractA}, {kHostA});
    const auto compacted = compactRecoveryObjectMetadataJSON(input.dump(), state);
    // Shard r2 loses its contracts member but keeps its place and root, so the slab still lists
    // two shards. One shard with a selected contract is enough here because minShards is 1.
    const nlohmann::json expected = {
        {"encryptionKey", "key:root"},
        {"eTag", "tag"},
        {"slabs",
         {{{"offset", 0},
           {"length", 10},
           {"limit", 10},
           {"slab",
            {{"minShards", 1},
             {"encryptionKey", "key:slab"},
             {"shards", {{{"root", "r1"}, {"contracts", {{upperA, {kContractA}}}}}, {{"root", "r2"}}}}}}},
          // A slice without a slab is carried as it was.
          {{"offset", 5}}}}};
    EXPECT_EQ(nlohmann::json::parse(compacted), expected);
    // Keys sorted at every level: the same input and record give the same bytes.
    EXPECT_EQ(compacted, compactRecoveryObjectMetadataJSON(input.dump(), state));
    // The slab has an encryptionKey too, but find returns the first match: were slabs written
    // first, that match would come after it and the check would fail.
    EXPECT_LT(compacted.find("\"encryptionKey\""), compacted.find("\"slabs\""));
}

TEST(CompactRecoveryObjectMetadata, RefusesWhatCannotReachTheBundle)
{
    const auto selected = bootstrapSelecting({kContractA}, {kHostA});
    // Two shards are needed, but only r1 has a selected contract on a selected host: 1 is less
    // than 2, so the slab is refused.
    const nlohmann::json shortOfOne = {
        {"slabs",
         {{{"slab",
            {{"minShards", 2},
             {"shards",
              {{{"root", "r1"}, {"contracts", {{kHostA, {kContractA}}}}},
               {{"root", "r2"}, {"contracts", {{kHostB, {kContractB}}}}}}}}}}}}};
    struct Case {
        std::string name;
        std::string json;
        RenterdRecoveryBootstrapDatabaseState state;
        std::string failure;
    };
    // The first case pairs an empty host list with text that is not JSON and expects the message
    // about the selection, so the selection is checked before parsing. In the last case the only
    // slab is reported as slab 1, so the message counts from one.
    const std::vector<Case> cases = {
        {"no hosts selected", "not json at all", bootstrapSelecting({kContractA}, {}),
         "Recovery bootstrap metadata has no selected shards."},
        {"a list", "[]", selected, "Recovery bundle object metadata JSON is not importable."},
        {"an empty object", "{}", selected, "Recovery bundle object metadata JSON is not importable."},
        {"no slabs", R"({"size":1})", selected, "Recovery bundle object metadata JSON is not importable."},
        {"a shard on an unselected host only", shortOfOne.dump(), selected,
         "Compact recovery metadata retained 1 recoverable shard(s) for slab 1, but 2 are required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compactedFailure(c.json, c.state), c.failure);
    }
}

} // namespace
} // namespace tess
