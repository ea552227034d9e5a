// The record of the storage contracts a recovery took over: what a later cleanup reads back from it,
// and that an unreadable record reads as "unknown", never as "none taken over".

#include "platform/base/AtomicFile.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tess {
namespace {

namespace fs = std::filesystem;

TEST(RenterdTakenOverContracts, RecordsAddUpInOneSpellingAndReadBack)
{
    TemporaryDirectory data;
    EXPECT_EQ(takenOverContracts(data.path()), std::optional(std::set<std::string>{}));

    recordTakenOverContracts(data.path(), {"fcid:AB01", "cd02"});
    recordTakenOverContracts(data.path(), {"ab01", "ef03"});
    EXPECT_EQ(takenOverContracts(data.path()), std::optional(std::set<std::string>{"ab01", "cd02", "ef03"}));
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
        EXPECT_EQ(takenOverContracts(data.path()), std::nullopt) << c.name;
        EXPECT_ANY_THROW(recordTakenOverContracts(data.path(), {"ab"})) << c.name;
        EXPECT_EQ(readWholeFile(takenOverContractsFile(data.path())), c.text) << c.name;
    }
    TemporaryDirectory folder;
    fs::create_directories(takenOverContractsFile(folder.path()));
    EXPECT_EQ(takenOverContracts(folder.path()), std::nullopt);
}

} // namespace
} // namespace tess
