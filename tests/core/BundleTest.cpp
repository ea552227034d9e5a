/*
 * Covers the parser for .strings tables and the bundle lookups built on it. A lookup goes from a
 * bundle to a resource folder, to a table file in it and to a key, and a miss at any of these
 * steps gives the caller's default. Outside a read scope a changed file is picked up by the next
 * lookup; inside one, the tables stay as they were first read.
 */
#include "core/Bundle.h"

#include "LanguageTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tess {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

TEST(StringsTable, ReadsEntriesCommentsAndEscapes)
{
    struct Case {
        std::string text;
        Table expected;
    };
    const Case cases[] = {
        {"", {}},
        {"\xEF\xBB\xBF\"a\" = \"b\";", {{"a", "b"}}},
        {"/* header */\n\"a\" = \"b\"; // trailing\n\"c\"=\"d\";", {{"a", "b"}, {"c", "d"}}},
        {R"("q" = "say \"hi\"\\ \n\t";)", {{"q", "say \"hi\"\\ \n\t"}}},
        {R"("u" = "\u00e9\U00E9 \uD83D\uDE00";)", {{"u", "\xC3\xA9\xC3\xA9 \xF0\x9F\x98\x80"}}},
        {"\"k\" = \"first\";\n\"k\" = \"second\";", {{"k", "second"}}},
        {"\"%@ items\" = \"%@ elementos\";", {{"%@ items", "%@ elementos"}}},
        {"\"multi\nline\" = \"x\";", {{"multi\nline", "x"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStringsTable(c.text), c.expected) << c.text;
}

TEST(StringsTable, RefusesDamagedTablesWithTheirLine)
{
    struct Case {
        std::string text;
        std::size_t line;
    };
    const Case cases[] = {
        {"\"a\" = \"b\"", 1},             // no semicolon
        {"\"a\" \"b\";", 1},              // no equals sign
        {"\"a\" = \"b;\n", 2},            // unterminated value
        {"\n\n/* open comment", 3},       // unterminated comment
        {"a = \"b\";", 1},                // unquoted key
        {"\"a\" = \"\\x\";", 1},          // unknown escape
        {"\"a\" = \"\\uD83D\";", 1},      // lone high surrogate
        {"\"a\" = \"\\u12\";", 1},        // short escape
        {"\"a\" = \"b\";\n\"c\" = ;", 2}, // missing value on the second line
    };
    for (const auto& c : cases) {
        try {
            parseStringsTable(c.text);
            // Reached only if the parser did not throw; without it an accepted table would pass
            // unnoticed.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const StringsTableError& error) {
            EXPECT_EQ(error.kind(), StringsTableError::Kind::malformed);
            EXPECT_EQ(error.line(), c.line) << c.text;
            EXPECT_STREQ(error.what(),
                         ("The strings table is malformed at line " + std::to_string(c.line) + ".").c_str());
        }
    }
}

TEST(Bundle, LooksUpKeysAndFallsBackToTheDefault)
{
    test::TemporaryBundle temporary;
    temporary.writeTable("ja.lproj", "\"greeting\" = \"こんにちは\";");
    auto japanese = temporary.bundle().bundleForResource("ja", "lproj");
    ASSERT_TRUE(japanese.has_value());
    EXPECT_EQ(japanese->directory(), temporary.root() / "ja.lproj");

    EXPECT_EQ(japanese->localizedString("greeting", "Hello"), "こんにちは");
    EXPECT_EQ(japanese->localizedString("missing", "Default"), "Default");
    // The third argument names another table. The key exists in the default table, but the search
    // does not move on to it.
    EXPECT_EQ(japanese->localizedString("greeting", "Hello", "Other"), "Hello");
    // The bundle's root holds no table of its own, and its language folders are not searched on
    // its behalf.
    EXPECT_EQ(temporary.bundle().localizedString("greeting", "Hello"), "Hello");
}

TEST(Bundle, ADamagedTableGivesDefaultsAndARepairedOneIsReadAgain)
{
    test::TemporaryBundle temporary;
    // The second entry lacks its semicolon, so the first one is well formed inside a damaged file.
    temporary.writeTable("es.lproj", "\"a\" = \"uno\";\n\"b\" = \"dos\"");
    auto spanish = *temporary.bundle().bundleForResource("es", "lproj");
    // Half a table is never used: the entry before the fault also shows its default.
    EXPECT_EQ(spanish.localizedString("a", "one"), "one");

    temporary.writeTable("es.lproj", "\"a\" = \"uno\";\n\"b\" = \"dos\";\n");
    // The same Bundle object is asked again, so the failed read must not have been kept as a
    // lasting result.
    EXPECT_EQ(spanish.localizedString("b", "two"), "dos");
    EXPECT_EQ(spanish.localizedString("a", "one"), "uno");
}

// Inside a read scope a table's file is asked about once, and the scope keeps reading the table as it
// was; the table replaced meanwhile shows in the next scope.
TEST(Bundle, AReadScopeAsksForEachTableOnceAndTheNextScopeSeesItReplaced)
{
    test::TemporaryBundle temporary;
    temporary.writeTable("es.lproj", "\"a\" = \"uno\";\n");
    const auto bundle = temporary.bundle();
    {
        const StringsTableReadScope scope;
        // The counter is shared by all scopes and may already have a value, so only the difference
        // is compared.
        const auto before = StringsTableReadScope::fileChecks();
        const auto handle = bundle.resourceStringsTable("es", "lproj");
        ASSERT_TRUE(handle);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(bundle.resourceLocalizedString("es", "lproj", "a", "one"), "uno");
            EXPECT_EQ(bundle.resourceLocalizedString("es", "lproj", "b", "two"), "two");
        }
        // A table that is not there is remembered too: the second question must not go back to the
        // disk.
        EXPECT_EQ(bundle.resourceLocalizedString("ja", "lproj", "a", "one"), "one");
        EXPECT_EQ(bundle.resourceLocalizedString("ja", "lproj", "a", "one"), "one");
        // Thirteen lookups make two checks, one for the es table and one for the absent ja table.
        EXPECT_EQ(StringsTableReadScope::fileChecks() - before, 2u);
        temporary.writeTable("es.lproj", "\"a\" = \"uno\";\n\"b\" = \"dos\";\n");
        // The file now has an entry for "b", but this scope still answers from the table it read
        // before, which lacks it. The unchanged handle below says the same.
        EXPECT_EQ(bundle.resourceLocalizedString("es", "lproj", "b", "two"), "two");
        EXPECT_EQ(bundle.resourceStringsTable("es", "lproj"), handle);
    }
    // Created after the inner block has ended the first scope, so it reads the files afresh.
    const StringsTableReadScope next;
    EXPECT_EQ(bundle.resourceLocalizedString("es", "lproj", "b", "two"), "dos");
    // An absent table gives an empty handle, which callers must test before use.
    EXPECT_FALSE(bundle.resourceStringsTable("ja", "lproj"));
}

TEST(Bundle, AResourceFoldersTextIsTheOneItsOpenedFolderGives)
{
    test::TemporaryBundle temporary;
    temporary.writeTable("ja.lproj", "\"greeting\" = \"こんにちは\";");
    temporary.writeTable("pt.lproj", "\"greeting\" = \"olá\"");                 // damaged
    std::filesystem::create_directories(temporary.root() / "es.lproj");         // a folder without its table
    std::ofstream(temporary.root() / "zh.lproj") << "\"greeting\" = \"你好\";"; // a file, no folder
    // A directory carrying the table's file name: the path exists but cannot be read as a table.
    std::filesystem::create_directories(temporary.root() / "ko.lproj" / "Localizable.strings");
    const auto bundle = temporary.bundle();

    struct Case {
        std::string name;
        std::string key;
        std::string table;
        std::string expected;
    };
    // An empty table name means the same as "Localizable". The last case would lead back to the
    // existing ja table if its path were followed, so getting the default shows that a table name
    // may not carry a path.
    const Case cases[] = {
        {"ja", "greeting", "Localizable", "こんにちは"},
        {"ja", "greeting", "", "こんにちは"},
        {"ja", "missing", "Localizable", "Hello"},
        {"ja", "greeting", "Other", "Hello"},
        {"pt", "greeting", "Localizable", "Hello"},
        {"es", "greeting", "Localizable", "Hello"},
        {"zh", "greeting", "Localizable", "Hello"},
        {"ko", "greeting", "Localizable", "Hello"},
        {"fr", "greeting", "Localizable", "Hello"},
        {"..", "greeting", "Localizable", "Hello"},
        {"ja", "greeting", "../ja.lproj/Localizable", "Hello"},
    };
    for (const auto& c : cases) {
        // Each case is asked twice, directly and through the opened folder, and both ways must
        // agree. Where no folder can be opened, the default stands in for the second answer.
        EXPECT_EQ(bundle.resourceLocalizedString(c.name, "lproj", c.key, "Hello", c.table), c.expected)
            << c.name << " " << c.table;
        const auto folder = bundle.bundleForResource(c.name, "lproj");
        EXPECT_EQ(folder ? folder->localizedString(c.key, "Hello", c.table) : std::string("Hello"),
                  c.expected)
            << c.name << " " << c.table;
    }

    // A table written again is read again, through either way of looking.
    temporary.writeTable("ja.lproj", "\"greeting\" = \"やあ\";\n");
    EXPECT_EQ(bundle.resourceLocalizedString("ja", "lproj", "greeting", "Hello"), "やあ");
    temporary.writeTable("es.lproj", "\"greeting\" = \"hola\";");
    // This folder had no table when it was asked above; without a read scope that earlier miss is
    // not kept.
    EXPECT_EQ(bundle.resourceLocalizedString("es", "lproj", "greeting", "Hello"), "hola");
}

TEST(Bundle, ResourceNamesStayInsideTheBundle)
{
    test::TemporaryBundle temporary;
    // An empty table is enough, as only the folder's existence matters here.
    temporary.writeTable("en.lproj", "");
    auto bundle = temporary.bundle();
    EXPECT_TRUE(bundle.bundleForResource("en", "lproj").has_value());
    // "../en" and "en/.." carry path parts, so they are refused as names rather than resolved; an
    // empty name and the dot names find nothing either.
    for (std::string name : {"", ".", "..", "../en", "en/..", "missing"})
        EXPECT_FALSE(bundle.bundleForResource(name, "lproj").has_value()) << name;
    EXPECT_FALSE(Bundle::open(temporary.root() / "nothing-here").has_value());
}

} // namespace
} // namespace tess
