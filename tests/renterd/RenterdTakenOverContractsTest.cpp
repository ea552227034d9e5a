// The record of the storage contracts a recovery took over: what a later cleanup reads back from it,
// and that an unreadable record reads as "unknown", never as "none taken over".

#include "platform/base/AtomicFile.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The contracts a record names, or nothing when it cannot be read.
std::optional<std::set<std::string>> recordedContractIDs(const fs::path& data)
{
    auto record = sharedContractsRecord(data);
    if (!record)
        return std::nullopt;
    return record->contractIDs;
}

TEST(RenterdTakenOverContracts, RecordsAddUpInOneSpellingAndReadBack)
{
    TemporaryDirectory data;
    EXPECT_EQ(recordedContractIDs(data.path()), std::optional(std::set<std::string>{}));

    recordTakenOverContracts(data.path(), {"fcid:AB01", "cd02"});
    recordTakenOverContracts(data.path(), {"ab01", "ef03"});
    EXPECT_EQ(recordedContractIDs(data.path()), std::optional(std::set<std::string>{"ab01", "cd02", "ef03"}));
    EXPECT_EQ(normalizedContractID("FCID:00Ff"), "00ff");
}

TEST(RenterdTakenOverContracts, AnUnreadableRecordIsUnknownAndIsNeverReplaced)
{
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{"},
        {"another version", R"({"version":2,"contractIDs":[]})"},
        {"no list", R"({"version":1})"},
        {"a number in the list", R"({"version":1,"contractIDs":["ab",7]})"},
    };
    for (const auto& c : cases) {
        TemporaryDirectory data;
        writeFileAtomically(takenOverContractsFile(data.path()), c.text);
        EXPECT_EQ(recordedContractIDs(data.path()), std::nullopt) << c.name;
        EXPECT_ANY_THROW(recordTakenOverContracts(data.path(), {"ab"})) << c.name;
        EXPECT_EQ(readWholeFile(takenOverContractsFile(data.path())), c.text) << c.name;
    }
    TemporaryDirectory folder;
    fs::create_directories(takenOverContractsFile(folder.path()));
    EXPECT_EQ(recordedContractIDs(folder.path()), std::nullopt);
}

// The generation of another computer's checkpoint at which the contracts were last added travels with
// them; a record written before it existed reads as none seen.
TEST(RenterdTakenOverContracts, TheOtherComputersGenerationReadsBackAndAnOlderRecordHasNone)
{
    TemporaryDirectory data;
    writeFileAtomically(takenOverContractsFile(data.path()), R"({"version":1,"contractIDs":["AB01"]})");
    EXPECT_EQ(sharedContractsRecord(data.path()), (RenterdSharedContractsRecord{{"ab01"}, 0}));

    ASSERT_TRUE(saveSharedContractsRecord(data.path(), {{"fcid:CD02", "ab01"}, 7}));
    EXPECT_EQ(sharedContractsRecord(data.path()), (RenterdSharedContractsRecord{{"ab01", "cd02"}, 7}));
    // A recovery's own record keeps the generation.
    recordTakenOverContracts(data.path(), {"ef03"});
    EXPECT_EQ(sharedContractsRecord(data.path()),
              (RenterdSharedContractsRecord{{"ab01", "cd02", "ef03"}, 7}));

    for (const char* text : {R"({"version":1,"contractIDs":[],"otherComputersGeneration":0})",
                             R"({"version":1,"contractIDs":[],"otherComputersGeneration":"7"})"}) {
        writeFileAtomically(takenOverContractsFile(data.path()), text);
        EXPECT_EQ(sharedContractsRecord(data.path()), std::nullopt) << text;
    }
}

// What a cleanup pass leaves alone after it saw another computer's checkpoint: every contract it held
// when a newer one showed, and whatever renewed one of those, however the chain is listed.
TEST(RenterdTakenOverContracts, ANewerCheckpointOfAnotherComputerAddsTheContractsHeldThenAndTheirRenewals)
{
    const auto contract = [](std::string id, std::optional<std::string> renewedFrom = std::nullopt) {
        RenterdContractResponse c;
        c.id = std::move(id);
        c.renewedFrom = std::move(renewedFrom);
        return c;
    };
    const RenterdSharedContractsRecord taken{{"a1"}, 4};
    struct Case {
        const char* name;
        RenterdSharedContractsRecord record;
        std::optional<std::int64_t> generation;
        std::vector<RenterdContractResponse> contracts;
        RenterdSharedContractsRecord expected;
    };
    const std::vector<Case> cases = {
        {"none seen", {}, std::nullopt, {contract("a1"), contract("b2")}, {}},
        {"a first one", {}, 3, {contract("A1"), contract("fcid:b2")}, {{"a1", "b2"}, 3}},
        {"the same one again", taken, 4, {contract("a1"), contract("b2")}, taken},
        {"an older one", taken, 2, {contract("a1"), contract("b2")}, taken},
        {"a newer one", taken, 5, {contract("a1"), contract("b2")}, {{"a1", "b2"}, 5}},
        {"renewals listed before what they renewed",
         taken,
         4,
         {contract("d4", "c3"), contract("c3", "fcid:A1"), contract("b2")},
         {{"a1", "c3", "d4"}, 4}},
        {"a renewal of a contract never held", taken, std::nullopt, {contract("f6", "e5")}, taken},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withContractsAnotherComputerMayHold(c.record, c.generation, c.contracts), c.expected)
            << c.name;
}

} // namespace
} // namespace tess
