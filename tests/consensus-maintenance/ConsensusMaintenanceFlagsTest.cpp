/*
 * Checks the helper's command-line parser and its JSON report writer directly, without starting a
 * process or opening a database. Parser cases come from one table that gives the arguments and
 * either the expected flags or the first line of the diagnostics. The report test compares the
 * complete text once, then changes the same report to bring out the optional keys.
 */
#include "consensus-maintenance/ConsensusMaintenanceFlags.h"
#include "consensus-maintenance/ConsensusMaintenanceReport.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

struct FlagCase {
    const char* name;
    std::vector<std::string> arguments;
    // Empty when the helper should not go on. That includes a request for help, which still has
    // exit status 0, so the status alone does not tell whether there are flags to use.
    std::optional<ConsensusMaintenanceFlags> flags;
    int exitStatus;
    std::string firstLine; // of the diagnostics
};

class ConsensusMaintenanceFlagsTest : public ::testing::TestWithParam<FlagCase> {};

// Cases print as their names, not as their bytes (which hold pointers and change between builds).
void PrintTo(const FlagCase& c, std::ostream* out)
{
    *out << c.name;
}

TEST_P(ConsensusMaintenanceFlagsTest, ParsesLikeGoFlagPackage)
{
    const auto& c = GetParam();
    const auto result = parseConsensusMaintenanceFlags("helper", c.arguments);
    EXPECT_EQ(result.flags, c.flags);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    // The first line is compared only when no flags result, so the empty text in successful rows
    // is not itself checked.
    if (!c.flags) {
        EXPECT_EQ(result.diagnostics.substr(0, result.diagnostics.find('\n')), c.firstLine);
        // Usage must follow every refusal as well as help. The fragment fixes the layout too: four
        // spaces and a tab before the description, with the default in brackets.
        EXPECT_NE(result.diagnostics.find(
                      "-retain-blocks uint\n    \tnumber of recent full blocks to retain (default 20000)"),
                  std::string::npos);
    }
}

// The default arguments repeat the parser's own defaults, so a row names only what its arguments
// change. If the parser's defaults change, these must follow.
ConsensusMaintenanceFlags flags(std::string db, std::uint64_t retain = 20000, std::uint64_t height = 0,
                                std::string id = {})
{
    return {std::move(db), retain, height, std::move(id)};
}

// Numbers follow Go's prefixes: 0x10 is 16, 0b11 is 3, and 0_1_0 is octal 010, hence 8. Single
// underscores are allowed there, but 1__0 is refused. 18446744073709551616 is 2^64, one more than
// 64 bits hold, so it is out of range rather than a parse error. Parsing stops at the first
// positional argument or at "--", which is why the later "abc" and "-nope" cause no error. Names
// must be unique and alphanumeric, because the generator at the end makes them test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsensusMaintenanceFlagsTest,
    ::testing::Values(
        FlagCase{"separateValues",
                 {"-db", "/d/consensus.db", "-retain-blocks", "1000"},
                 flags("/d/consensus.db", 1000),
                 0,
                 ""},
        FlagCase{"joinedValuesAndDoubleDash", {"-db=/x", "--retain-blocks=0x10"}, flags("/x", 16), 0, ""},
        FlagCase{"indexCheck",
                 {"-db", "/x", "-check-index-height", "12", "-check-index-id", "ab"},
                 flags("/x", 20000, 12, "ab"),
                 0,
                 ""},
        FlagCase{"goIntegerForms",
                 {"-retain-blocks", "0_1_0", "-check-index-height", "0b11"},
                 flags("", 8, 3),
                 0,
                 ""},
        FlagCase{"lastOneWins", {"-db", "/a", "-db", "/b"}, flags("/b"), 0, ""},
        FlagCase{"positionalEndsFlags", {"-db", "/x", "extra", "-retain-blocks", "abc"}, flags("/x"), 0, ""},
        FlagCase{"terminator", {"--", "-nope"}, flags(""), 0, ""},
        FlagCase{"emptyValueAllowed", {"-check-index-id="}, flags(""), 0, ""},
        FlagCase{"notANumber",
                 {"-retain-blocks", "abc"},
                 std::nullopt,
                 2,
                 "invalid value \"abc\" for flag -retain-blocks: parse error"},
        FlagCase{"negative",
                 {"-check-index-height", "-5"},
                 std::nullopt,
                 2,
                 "invalid value \"-5\" for flag -check-index-height: parse error"},
        FlagCase{"badUnderscore",
                 {"-retain-blocks", "1__0"},
                 std::nullopt,
                 2,
                 "invalid value \"1__0\" for flag -retain-blocks: parse error"},
        FlagCase{"tooLarge",
                 {"-retain-blocks", "18446744073709551616"},
                 std::nullopt,
                 2,
                 "invalid value \"18446744073709551616\" for flag -retain-blocks: value out of range"},
        FlagCase{"unknown", {"-nope"}, std::nullopt, 2, "flag provided but not defined: -nope"},
        FlagCase{"missingValue", {"-db"}, std::nullopt, 2, "flag needs an argument: -db"},
        FlagCase{"badSyntax", {"---db"}, std::nullopt, 2, "bad flag syntax: ---db"},
        FlagCase{"help", {"-h"}, std::nullopt, 0, "Usage of helper:"},
        FlagCase{"longHelp", {"-help"}, std::nullopt, 0, "Usage of helper:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsensusMaintenanceReportTest, WritesKeysInOrderAndLeavesOutEmptyOptionals)
{
    ConsensusMaintenanceReport report;
    report.mode = "index-check";
    report.dbPath = "/d/consensus.db";
    report.tipHeight = 7;
    report.sizeBeforeBytes = report.sizeAfterPruneBytes = report.sizeAfterBytes = 4096;
    // A quarter has an exact binary form, so its printed text is predictable.
    report.durationSeconds = 0.25;
    report.didCheck = true;
    report.checkDescription = "retained chain index does not match recovered block ID";
    // Zero means no height to report, so this key is missing from the text below even though the
    // requested ID is written. The two presence flags, left unset, are missing as well, while
    // plain flags such as didPrune are written as false.
    report.requestedIndexHeight = 0;
    report.requestedIndexID = std::string(64, 'a');
    report.actualIndexID = std::string(64, 'b');
    EXPECT_EQ(encodeConsensusMaintenanceReport(report),
              "{\n"
              "  \"mode\": \"index-check\",\n"
              "  \"dbPath\": \"/d/consensus.db\",\n"
              "  \"retainedBlocks\": 0,\n"
              "  \"tipHeight\": 7,\n"
              "  \"pruneBelowHeight\": 0,\n"
              "  \"sizeBeforeBytes\": 4096,\n"
              "  \"sizeAfterPruneBytes\": 4096,\n"
              "  \"sizeAfterBytes\": 4096,\n"
              "  \"reclaimedBytes\": 0,\n"
              "  \"durationSeconds\": 0.25,\n"
              "  \"didPrune\": false,\n"
              "  \"didCompact\": false,\n"
              "  \"didReplace\": false,\n"
              "  \"didCheck\": true,\n"
              "  \"checkDescription\": \"retained chain index does not match recovered block ID\",\n"
              "  \"requestedIndexID\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "  \"actualIndexID\": \"" +
                  std::string(64, 'b') +
                  "\"\n"
                  "}\n");
    report.requestedIndexHeight = 5;
    report.indexPresent = true;
    report.blockPresent = true;
    // The count is signed and written as given, not worked out from the sizes: it becomes -12
    // while the three sizes remain equal.
    report.reclaimedBytes = -12;
    const std::string text = encodeConsensusMaintenanceReport(report);
    EXPECT_NE(text.find("\"reclaimedBytes\": -12,"), std::string::npos);
    EXPECT_NE(text.find("\"requestedIndexHeight\": 5,\n  \"requestedIndexID\""), std::string::npos);
    // The closing brace in the pattern proves that blockPresent comes last, with no comma after
    // it.
    EXPECT_NE(text.find("\"indexPresent\": true,\n  \"blockPresent\": true\n}"), std::string::npos);
}

} // namespace
} // namespace tess
