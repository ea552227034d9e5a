#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumSystemReason.h"

#include "LanguageTestSupport.h"
#include "platform/base/TextPattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tess {
namespace {

using L = TessellariumLanguage;
using Copy = TessellariumConsumerMainCopy;

// A text, the language and locale it is shown in, and what it reads there.
struct TranslationCase {
    std::string text;
    L selection;
    TessellariumLocaleEnvironment env;
    std::string expected;
};

using test::kUnitedStates;

// The placeholders of a format in order: '@' for a text, 'd' for a code.
std::string placeholderKinds(const std::string& format)
{
    std::string kinds;
    for (std::size_t at = 0; at + 1 < format.size(); ++at)
        if (format[at] == '%' && (format[at + 1] == '@' || format[at + 1] == 'd'))
            kinds += format[++at];
    return kinds;
}

class CopyLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        temporary_.writeTable("ja.lproj", R"T(
"consumer.internet.direction.upload" = "アップロード";
"consumer.tray.backing-up.label" = "バックアップ中";
"consumer.tray.web3-cloud-uploading.format" = "Ziz3 Oreve: %@ でアップロード中。";
"consumer.activity.status-detail.format" = "状態: %@ · %@";
"consumer.activity.status.format" = "状態: %@";
"consumer.source-protection.protection-overdue.format" = "保護: %@ は期限切れです。";
"consumer.format.item.one" = "%@ 項目 (単数)";
"consumer.format.item.other" = "%@ 項目";
"consumer.maintenance.clean-warp-data.format" = "%2$@ 中 %1$@: %3$@ の古い Zira データを整理中。";
)T");
        temporary_.writeTable("es.lproj", R"T(
"consumer.sources.exclusion-count.format" = "%@ seleccionados";
"consumer.storage.min.format" = "%@ en %@ min";
"consumer.storage.around.format" = "Alrededor de %@";
"consumer.format.duration.days" = "%@ d";
"consumer.format.duration.less-than-days" = "<%@ d";
)T");
        temporary_.writeTable("en.lproj", R"T("consumer.tray.paused.label" = "Paused (English table)";)T");
    }

    std::string translate(const std::string& text, L selection,
                          const TessellariumLocaleEnvironment& env = kUnitedStates) const
    {
        return Copy::translate(text, selection, temporary_.bundle(), env);
    }

    test::TemporaryBundle temporary_;
};

TEST_F(CopyLookup, TranslatesFixedComposedAndUnknownTexts)
{
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    const TranslationCase cases[] = {
        // Fixed texts, through the copy table and the supplementary table.
        {"Backing up", L::japanese, kUnitedStates, "バックアップ中"},
        {"Upload", L::japanese, kUnitedStates, "アップロード"},
        {"Add", L::japanese, kUnitedStates, "Add"},
        {"Backing up", L::spanish, spain, "Backing up"},
        {"Backing up", L::brazilianPortuguese, kUnitedStates, "Backing up"},
        // The English folder's own table wins over the built-in English.
        {"Paused", L::english, kUnitedStates, "Paused (English table)"},
        {"Paused", L::systemDefault, {{"fr-FR"}, "fr_FR"}, "Paused (English table)"},
        {"Backing up", L::systemDefault, {{"fr-FR", "ja-JP"}, "fr_FR"}, "バックアップ中"},
        // Composed texts: the format is translated, the captured parts are kept.
        {"Ziz3 Oreve: Uploading at 12.5 Mbps.", L::japanese, kUnitedStates,
         "Ziz3 Oreve: 12.5 Mbps でアップロード中。"},
        {"Status: Idle · 3 items", L::japanese, kUnitedStates, "状態: Idle · 3 items"},
        {"Status: Idle", L::japanese, kUnitedStates, "状態: Idle"},
        {"Protection: Documents is overdue.", L::japanese, kUnitedStates, "保護: Documents は期限切れです。"},
        {"Protection: Documents is overdue.", L::english, kUnitedStates, "Protection: Documents is overdue."},
        {"2 of 5: Cleaning old Zira data for Photos.", L::japanese, kUnitedStates,
         "5 中 2: Photos の古い Zira データを整理中。"},
        // Plural rows are separate templates.
        {"1 item", L::japanese, kUnitedStates, "1 項目 (単数)"},
        {"3 items", L::japanese, kUnitedStates, "3 項目"},
        // Plain numbers inside are rewritten for the presentation locale; other parts are not.
        {"12345 selected", L::spanish, spain, "12.345 seleccionados"},
        {"12345 selected", L::english, kUnitedStates, "12,345 selected"},
        {"Next pass in 5 min", L::spanish, spain, "Next pass en 5 min"},
        {"Around 3.50", L::spanish, spain, "Alrededor de 3,50"},
        {"Around 1,5", L::spanish, spain, "Alrededor de 1,5"},
        {"15d", L::spanish, spain, "15 d"},
        {"<1d", L::spanish, spain, "<1d"},
        {"<3d", L::spanish, spain, "<3 d"},
        // Unknown texts and texts a template only half covers come back unchanged.
        {"Something nobody wrote", L::japanese, kUnitedStates, "Something nobody wrote"},
        {"Status: Idle\n", L::japanese, kUnitedStates, "Status: Idle\n"},
        {"", L::japanese, kUnitedStates, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(translate(c.text, c.selection, c.env), c.expected) << c.text;
}

// A template's literal parts have to meet the captured parts at word boundaries: the days template
// "%@d" must not take "Finished" apart into "Finishe" + "d".
TEST_F(CopyLookup, TemplatesDoNotSwallowTheEndOfAWord)
{
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    for (std::string word :
         {"Finished", "Paid", "Synced", "Ready and waited", "Resumed", "Überprüfd", "Fixéd"})
        EXPECT_EQ(translate(word, L::spanish, spain), word);
    // Numbers still take their unit.
    EXPECT_EQ(translate("30d", L::spanish, spain), "30 d");
    EXPECT_EQ(translate("0.5d", L::spanish, spain), "0,5 d");
}

TEST(CopyTable, KeysAndTextsAreUniqueAndTemplatesAreOrderedByLiteralLength)
{
    std::set<std::string> keys;
    std::set<std::string> texts;
    std::size_t templateRows = 0;
    for (const auto& entry : Copy::table()) {
        EXPECT_TRUE(keys.insert(entry.key).second) << entry.key;
        EXPECT_TRUE(texts.insert(entry.english).second) << entry.english;
        EXPECT_EQ(entry.key.rfind("consumer.", 0), 0u) << entry.key;
        EXPECT_FALSE(entry.english.empty()) << entry.key;
        templateRows += !placeholderKinds(entry.english).empty();
    }
    EXPECT_EQ(Copy::entriesByEnglish().size(), Copy::table().size());

    const auto& matchers = Copy::templateMatchers();
    ASSERT_EQ(matchers.size(), templateRows);
    // 74 since the tray's "Waiting. %@" and the maintenance steps "%@ of %@: Checking protected
    // storage.", "... Optimizing Backup and Zira storage." and "... Cleaning old Common Documents
    // backups." joined the table: the three steps sort before the readiness dot and "Waiting. %@" just
    // before "Status: %@" (the same literal length comes in table order), so the positions behind them
    // moved on. 108 since the errors and log lines the program composes (a failure's prefix and its
    // cause, a status code) joined at the end of the table: the longest of them, the seed check that
    // will not import metadata, comes first, and every position moved on. 111 since the data folder's
    // cleanup lines joined them. 112 since the on-demand file system's refusal in this desktop's words
    // joined them.
    // 118 since the engine's sentences of a backup's ordinary troubles joined them. 125 since the
    // storage network's getting ready, a folder the scan may not read and a scan that ended early joined
    // them: the step that may not read a folder sorts before the protected-storage check, and the
    // positions behind each moved on. 128 since a scan result too small to upload yet joined them: its
    // three sentences are among the longest, the one whose fallback is still pending before the one
    // with a date, and every position from 7 on moved three places. 142 since the diagnostics window's
    // figures joined them: each sorts by its literal among the short formats, the dot between two
    // figures nearly last.
    ASSERT_EQ(matchers.size(), 142u);
    const std::vector<std::pair<std::size_t, std::string>> expectedPositions = {
        {0, "consumer.recovery.seed-check-no-import.format"},
        {3, "consumer.engine.protected-folder-gone.format"},
        {7, "consumer.engine.dropped-below-threshold-pending.format"},
        {8, "consumer.engine.scan-below-threshold.format"},
        {10, "consumer.engine.dropped-below-threshold.format"},
        {12, "consumer.engine.readiness-preparing-capacity.format"},
        {14, "consumer.storage.total-stored-retention.format"},
        {21, "consumer.main.credits-runway.help"},
        {27, "consumer.engine.file-changed-during-backup.format"},
        {32, "consumer.guidance.open-highlighted-controls-resolve.format"},
        {37, "consumer.engine.preparing-for-backup.format"},
        {56, "consumer.engine.folder-listing-failed.format"},
        {63, "consumer.maintenance.check-protected-storage.format"},
        {93, "consumer.cloud-signal.readiness-dot.format"},
        {96, "consumer.diagnostics.full-chunks-local.format"},
        {105, "consumer.activity.status-detail.format"},
        {113, "consumer.tray.waiting-detail.format"},
        {116, "consumer.activity.status.format"},
        {132, "consumer.format.duration.months-or-more"},
        {135, "consumer.diagnostics.amount-of.format"},
        {138, "consumer.diagnostics.figure-pair.format"},
        {141, "consumer.format.duration.days"},
    };
    for (const auto& [position, key] : expectedPositions)
        EXPECT_EQ(matchers[position].entry.key, key) << position;
    EXPECT_EQ(matchers[141].expression, "^(.*?)(?<![\\p{L}\\p{M}])d$");
    EXPECT_EQ(matchers[116].expression, "^Status\\: (.*?)$");
    EXPECT_EQ(matchers[113].expression, "^Waiting\\. (.*?)$");
    EXPECT_EQ(matchers[135].expression, "^(.*?) of (.*?)$");
    // A code takes only a number.
    const auto code = std::find_if(matchers.begin(), matchers.end(), [](const auto& matcher) {
        return matcher.entry.key == "consumer.ziz3-oreve.keychain-error.format";
    });
    ASSERT_NE(code, matchers.end());
    EXPECT_EQ(code->expression, "^The macOS keychain returned error (-?[0-9]+)\\.$");
}

// Every template recognises the texts made from it: filled with numbers and with words, each comes
// back in the form of its own translated row.
TEST(CopyTable, EveryTemplateRecognisesItsOwnTexts)
{
    auto translatedForm = [](const TessellariumConsumerMainCopy::TemplateMatcher& matcher) {
        std::string form = "[" + matcher.entry.key + "]";
        for (const char kind : placeholderKinds(matcher.entry.english))
            form += std::string(" %") + kind;
        return form;
    };
    test::TemporaryBundle temporary;
    std::string table;
    for (const auto& matcher : Copy::templateMatchers())
        table += "\"" + matcher.entry.key + "\" = \"" + translatedForm(matcher) + "\";\n";
    temporary.writeTable("ja.lproj", table);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"7", "8", "9", "10", "11", "12"},
          std::vector<std::string>{"Photos", "Mail", "Notes", "Music", "Books", "Maps"}}) {
        for (const auto& matcher : Copy::templateMatchers()) {
            // A code is always a number.
            auto filled = arguments;
            const auto kinds = placeholderKinds(matcher.entry.english);
            for (std::size_t i = 0; i < kinds.size() && i < filled.size(); ++i)
                if (kinds[i] == 'd')
                    filled[i] = "-" + std::to_string(25300 + i);
            auto text = fillFormat(matcher.entry.english, filled);
            // A unit written straight after a number ("%@d") does not apply to a word.
            bool unitAfterWord = !std::isdigit(static_cast<unsigned char>(arguments[0][0])) &&
                                 TextPattern("%@[A-Za-z]").isFoundIn(matcher.entry.english);
            // The diagnostics window's figures ("%@ of %@", "%@ files") read only numbers and amounts:
            // a name with " of " in it stays as it is.
            const bool figureOfWords = !std::isdigit(static_cast<unsigned char>(arguments[0][0])) &&
                                       matcher.entry.key.starts_with("consumer.diagnostics.") &&
                                       matcher.entry.key != "consumer.diagnostics.figure-pair.format";
            EXPECT_EQ(Copy::translate(text, L::japanese, temporary.bundle(), kUnitedStates),
                      unitAfterWord || figureOfWords ? text : fillFormat(translatedForm(matcher), filled))
                << text;
        }
    }
}

TEST(CopyTable, SupplementaryTextsMapToTheirKeys)
{
    const auto& supplementary = Copy::supplementalEntriesByText();
    EXPECT_EQ(supplementary.size(), 23u);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Add", "Add"},
        {"Other selected · Review", "Other selected · Review"},
        {"Upload", "consumer.internet.direction.upload"},
        {"Pause", "consumer.internet.policy.pause"},
        {"Sending", "customer-message.sending-button"},
        {"Updating Zira", "file-provider.progress.updating.title"},
        {"Hide", "consumer.recovery.action.hide"},
        {"Manage account", "consumer.setup.action.manage-account"},
    };
    for (const auto& [text, key] : cases) {
        auto found = supplementary.find(text);
        ASSERT_NE(found, supplementary.end()) << text;
        EXPECT_EQ(found->second, (Copy::Entry{key, text}));
    }
}

TEST(CopyTable, NumberTextsAreRewrittenForTheLocale)
{
    struct Case {
        std::string text;
        L selection;
        std::string expected;
    };
    const Case cases[] = {
        {"5", L::english, "5"},
        {"12345", L::english, "12,345"},
        {"-0.5", L::english, "-0.5"},
        {"3.50", L::english, "3.50"},
        {"12345.678", L::spanish, "12.345,678"},
        {"1234567.5", L::brazilianPortuguese, "1.234.567,5"},
        {"12345", L::japanese, "12,345"},
        {"1,5", L::english, "1,5"},
        {"+2", L::english, "+2"},
        {"1e3", L::english, "1e3"},
        {"5.", L::english, "5."},
        {".5", L::english, ".5"},
        {"-", L::english, "-"},
        {"12 ", L::english, "12 "},
        {"12\n", L::english, "12\n"},
        {"", L::english, ""},
        {"١٢", L::english, "١٢"},
    };
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    for (const auto& c : cases)
        EXPECT_EQ(
            Copy::localizeNumberText(c.text, c.selection, c.selection == L::spanish ? spain : kUnitedStates),
            c.expected)
            << c.text;
}

TEST(CopyFormats, FillsPlaceholdersInOrderOrByPosition)
{
    struct Case {
        std::string format;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"%@ in %@ min", {"Next pass", "5"}, "Next pass in 5 min"},
        {"%2$@ / %1$@", {"a", "b"}, "b / a"},
        {"100%% of %@", {"x"}, "100% of x"},
        {"%@ and %@", {"only"}, "only and "},
        {"%@", {"a", "b"}, "a"},
        {"%x stays, %", {}, "%x stays, %"},
        // A code's placeholder takes its argument as it is, in order or by position.
        {"status %d", {"-25308"}, "status -25308"},
        {"%2$d after %1$@", {"a", "7"}, "7 after a"},
        {"%9$@!", {"a"}, "!"},
        {"%@", {"%@ inside"}, "%@ inside"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fillFormat(c.format, c.arguments), c.expected) << c.format;
}

TEST_F(CopyLookup, FormattedLookupUsesOnlyTheCopyTable)
{
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    EXPECT_EQ(localizedFormattedString("%@ selected", L::spanish, temporary_.bundle(), {"7"}, spain),
              "7 seleccionados");
    EXPECT_EQ(localizedFormattedString("%@ unknown format", L::spanish, temporary_.bundle(), {"7"}, spain),
              "7 unknown format");
    EXPECT_EQ(localizedString("consumer.internet.direction.upload", "Upload", L::japanese,
                              temporary_.bundle(), kUnitedStates),
              "アップロード");
    EXPECT_EQ(localizedString("no.such.key", "Fallback", L::japanese, temporary_.bundle(), kUnitedStates),
              "Fallback");
}

// Whether a text names another platform's things (its computer, file manager, cloud drive, keyring,
// settings, install folder, home folders or disk images) by their own names.
bool namesAnotherPlatform(std::string_view text)
{
    static const std::vector<std::string_view> names = {"Mac",
                                                        "macOS",
                                                        "Finder",
                                                        "iCloud",
                                                        "Keychain",
                                                        "keychain",
                                                        "File Provider",
                                                        "Full Disk Access",
                                                        "/Applications",
                                                        "System Settings",
                                                        "Login Items",
                                                        "Application Support",
                                                        "/Users/<you>",
                                                        "Low Data",
                                                        "dmg"};
    const auto isLetter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    for (const auto name : names)
        for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
            const bool startsWord = at == 0 || !isLetter(text[at - 1]);
            const auto end = at + name.size();
            if (startsWord && (end == text.size() || !isLetter(text[end])))
                return true;
        }
    return false;
}

// Every text of the English table names this desktop's things (a computer, the file manager, the cloud
// folder, read access, the install folder), never another platform's.
TEST(ShippedLanguageTables, TheEnglishTableNamesNoOtherPlatformsThings)
{
    auto english = TessellariumLanguage::resourceBundle(Bundle::main(), L::english);
    ASSERT_TRUE(english.has_value());
    const auto path = english->directory() / "Localizable.strings";
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
    std::ifstream file(path);
    std::string line;
    bool sawMyComputer = false;
    while (std::getline(file, line)) {
        const auto separator = line.find("\" = \"");
        if (line.empty() || line.front() != '"' || separator == std::string::npos)
            continue;
        const auto value = line.substr(separator + 5);
        sawMyComputer = sawMyComputer || value == "My computer\";";
        EXPECT_FALSE(namesAnotherPlatform(value)) << line;
    }
    EXPECT_TRUE(sawMyComputer) << "the table was read";
}

// The English table shipped in the bundle holds every row: the built-in text, or, where that names
// another platform's things, the same text worded for this desktop. The other languages' tables are
// well formed.
TEST(ShippedLanguageTables, EnglishMatchesTheBuiltInTableAndOthersParse)
{
    auto bundle = Bundle::main();
    auto english = TessellariumLanguage::resourceBundle(bundle, L::english);
    ASSERT_TRUE(english.has_value()) << bundle.directory();
    const auto expectRow = [&](const Copy::Entry& entry) {
        const auto shown = english->localizedString(entry.key, "<missing>");
        if (!namesAnotherPlatform(entry.english)) {
            EXPECT_EQ(shown, entry.english) << entry.key;
            return;
        }
        EXPECT_NE(shown, "<missing>") << entry.key;
        EXPECT_FALSE(namesAnotherPlatform(shown)) << entry.key << ": " << shown;
    };
    for (const auto& entry : Copy::table())
        expectRow(entry);
    for (const auto& [text, entry] : Copy::supplementalEntriesByText())
        expectRow(entry);

    for (L language : {L::japanese, L::simplifiedChinese, L::spanish, L::brazilianPortuguese}) {
        auto folder = TessellariumLanguage::resourceBundle(bundle, language);
        ASSERT_TRUE(folder.has_value()) << language.rawValue();
        std::ifstream in(folder->directory() / "Localizable.strings");
        std::stringstream contents;
        contents << in.rdbuf();
        EXPECT_NO_THROW(parseStringsTable(contents.str())) << language.rawValue();
    }
}

// The arguments a format takes, each as its position and kind ('@' a text, 'd' a code): "%@ of %@"
// and "%2$@ de %1$@" take the same two. "%%" is a percent sign and takes none.
std::vector<std::pair<int, std::string>> formatArguments(std::string_view format)
{
    std::vector<std::pair<int, std::string>> arguments;
    int next = 0;
    for (std::size_t at = 0; at + 1 < format.size(); ++at) {
        if (format[at] != '%')
            continue;
        if (format[at + 1] == '%') {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        int position = 0;
        while (end < format.size() && format[end] >= '0' && format[end] <= '9')
            position = position * 10 + (format[end++] - '0');
        if (position > 0 && end < format.size() && format[end] == '$')
            ++end;
        else {
            end = at + 1;
            position = 0;
        }
        const auto kindStart = end;
        while (end < format.size() && format[end] == 'l')
            ++end;
        if (end >= format.size() || std::string_view("@dius").find(format[end]) == std::string_view::npos)
            continue;
        ++next;
        arguments.emplace_back(position > 0 ? position : next,
                               std::string(format.substr(kindStart, end + 1 - kindStart)));
        at = end;
    }
    std::sort(arguments.begin(), arguments.end());
    return arguments;
}

TEST(ShippedLanguageTables, FormatArgumentsCountPositionsAndKinds)
{
    using Arguments = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(formatArguments("%@ of %@: Updating %@."), (Arguments{{1, "@"}, {2, "@"}, {3, "@"}}));
    EXPECT_EQ(formatArguments("%2$@ de %1$@"), (Arguments{{1, "@"}, {2, "@"}}));
    EXPECT_EQ(formatArguments("status %d, 100%% sure"), (Arguments{{1, "d"}}));
    EXPECT_EQ(formatArguments("max %lld"), (Arguments{{1, "lld"}}));
    EXPECT_NE(formatArguments("%@ · %@"), formatArguments("%@"));
    EXPECT_NE(formatArguments("error %d"), formatArguments("error %@"));
}

// Every language's table gives every key of the English table a text of its own, knows no key the
// English table lacks, and each text takes the arguments its English format takes: a lost "%@" would
// drop a name or a count from the sentence, an extra one would show another argument's text.
TEST(ShippedLanguageTables, EveryLanguageTranslatesEachEnglishKeyWithItsArguments)
{
    auto bundle = Bundle::main();
    const auto read = [&](L language) {
        auto folder = TessellariumLanguage::resourceBundle(bundle, language);
        EXPECT_TRUE(folder.has_value()) << language.rawValue();
        if (!folder)
            return std::map<std::string, std::string, std::less<>>{};
        std::ifstream in(folder->directory() / "Localizable.strings");
        std::stringstream contents;
        contents << in.rdbuf();
        return parseStringsTable(contents.str());
    };
    const auto english = read(L::english);
    ASSERT_GT(english.size(), 1000u) << "the English table was read";
    for (L language : {L::japanese, L::simplifiedChinese, L::spanish, L::brazilianPortuguese}) {
        SCOPED_TRACE(language.rawValue());
        const auto table = read(language);
        for (const auto& [key, text] : english) {
            auto found = table.find(key);
            if (found == table.end()) {
                ADD_FAILURE() << "no text for " << key;
                continue;
            }
            EXPECT_FALSE(found->second.empty()) << key;
            EXPECT_EQ(formatArguments(found->second), formatArguments(text))
                << key << ": \"" << text << "\" is \"" << found->second << "\"";
        }
        for (const auto& [key, text] : table)
            EXPECT_TRUE(english.contains(key)) << "a key the English table lacks: " << key;
    }
}

// The tray's "Waiting. " before the detail of the work a queued action waits for: the detail is a text
// of the table itself and is translated on its own, with its step counter in the locale's numbers;
// a detail the table does not know stays as it is behind the translated "Waiting.".
TEST(CopyTable, TheWaitingDetailFollowsTheChosenLanguageWithTheDetailItWaitsFor)
{
    test::TemporaryBundle temporary;
    temporary.writeTable("ja.lproj", R"T(
"consumer.tray.waiting-detail.format" = "待機中。%@";
"consumer.tray.waiting-start-automatically.detail" = "待機中。自動的に開始されます。";
"consumer.maintenance.check-protected-storage.format" = "%2$@ 中 %1$@: 保護されたストレージを確認中。";
"consumer.maintenance.clean-warp-data.format" = "%2$@ 中 %1$@: %3$@ の古い Zira データを整理中。";
)T");
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    temporary.writeTable("es.lproj", R"T(
"consumer.tray.waiting-detail.format" = "En espera. %@";
"consumer.maintenance.check-old-backups.format" = "%@ de %@: Revisando copias antiguas.";
)T");
    const TranslationCase cases[] = {
        {"Waiting. 1 of 1: Checking protected storage.", L::japanese, kUnitedStates,
         "待機中。1 中 1: 保護されたストレージを確認中。"},
        // The inner detail's own captured name is kept, as in every template.
        {"Waiting. 2 of 5: Cleaning old Zira data for Photos.", L::japanese, kUnitedStates,
         "待機中。5 中 2: Photos の古い Zira データを整理中。"},
        {"Waiting. 1200 of 3400: Checking old backups.", L::spanish, spain,
         "En espera. 1200 de 3400: Revisando copias antiguas."},
        // The fixed row wins over the template.
        {"Waiting. It will start automatically.", L::japanese, kUnitedStates,
         "待機中。自動的に開始されます。"},
        {"Waiting. Something nobody wrote", L::japanese, kUnitedStates, "待機中。Something nobody wrote"},
        {"Waiting. 12345", L::spanish, spain, "En espera. 12.345"},
        {"Waiting. 1 of 1: Checking protected storage.", L::english, kUnitedStates,
         "Waiting. 1 of 1: Checking protected storage."},
        {"Waiting. 1 of 1: Checking protected storage.", L::brazilianPortuguese, kUnitedStates,
         "Waiting. 1 of 1: Checking protected storage."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Copy::translate(c.text, c.selection, temporary.bundle(), c.env), c.expected) << c.text;
}

// What the program composes around a name, a path or a code, often behind a failure's own prefix, reads
// in this desktop's words through the shipped English table: the captured parts are kept (a code exactly
// as written, in every locale), a prefix and the cause behind it are translated apart, and a text the
// table does not know, or that a template only half covers, comes back unchanged.
TEST(CopyTable, ComposedTextsReadInThisDesktopsWordsWithTheirPartsKept)
{
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    const TranslationCase cases[] = {
        {"Keychain refused the saved-setup sealing key (status -25308).", L::english, kUnitedStates,
         "The keyring refused the saved-setup sealing key (status -25308)."},
        // The chosen language's row, with the code as it came: a status code is not regrouped by the locale.
        {"The macOS keychain returned error -25300.", L::spanish, spain,
         "El llavero devolvió el error -25300."},
        {"The keychain failed with status 100001.", L::english, kUnitedStates,
         "The keyring failed with status 100001."},
        {"The keychain item account-identity could not be read.", L::english, kUnitedStates,
         "The keyring item account-identity could not be read."},
        // A code's place takes only a number.
        {"Keychain refused the saved-setup sealing key (status unknown).", L::english, kUnitedStates,
         "Keychain refused the saved-setup sealing key (status unknown)."},
        // Common Documents' status and failure sentences; a failure recorded in this desktop's words by
        // an earlier version reads as it was stored.
        {"iCloud Drive is not available or the app is not entitled.", L::english, kUnitedStates,
         "The cloud folder is not available or cannot be used by Tessellarium."},
        {"Common Documents needs iCloud Drive.", L::english, kUnitedStates,
         "Common Documents needs a cloud folder."},
        {"Common Documents failed. iCloud Drive folder is not available.", L::english, kUnitedStates,
         "Common Documents failed. The cloud folder is not available."},
        {"Common Documents failed. The cloud folder is not available.", L::english, kUnitedStates,
         "Common Documents failed. The cloud folder is not available."},
        {"Common Documents was not enabled because iCloud Drive is unavailable.", L::english, kUnitedStates,
         "Common Documents was not enabled because the cloud folder is unavailable."},
        // A stage's failure and its cause, each read on its own: the stage by its sentence, the cause by
        // its template.
        {"Recovery Lab archive failed. Keychain refused to keep the saved-setup sealing key (status -25299).",
         L::english, kUnitedStates,
         "Recovery Lab archive failed. The keyring refused to keep the saved-setup sealing key (status "
         "-25299)."},
        {"Mac integration failed. Mac integration is paused during local reset.", L::english, kUnitedStates,
         "Desktop integration failed. Desktop integration is paused during local reset."},
        {"Mac setup failed. Could not enable launch at login: the folder is read-only", L::english,
         kUnitedStates, "Computer setup failed. Could not enable launch at login: the folder is read-only"},
        // A log line's prefix before a failure before its cause.
        {"Install preparation failed: Install Lab failed. Install `/opt/t/bin/tessellarium` before "
         "registering "
         "macOS integrations.",
         L::english, kUnitedStates,
         "Install preparation failed: Install Lab failed. Install `/opt/t/bin/tessellarium` before "
         "registering "
         "desktop integrations."},
        {"The last backup stopped: Seed recovery failed. This non-mutating seed-recovery check will not "
         "import "
         "recovered renterd metadata into the active database for bundle-7. Run the Recovery Lab restore "
         "path "
         "for a full fresh-Mac recovery test.",
         L::english, kUnitedStates,
         "The last backup stopped: Seed recovery failed. This non-mutating seed-recovery check will not "
         "import "
         "recovered renterd metadata into the active database for bundle-7. Run the Recovery Lab restore "
         "path "
         "for a full fresh-computer recovery test."},
        // The program's own folder is this desktop's data folder.
        {"Application Support cleanup removed 3 stale backup artifact(s) and reclaimed 12 KB.", L::english,
         kUnitedStates, "Data folder cleanup removed 3 stale backup artifact(s) and reclaimed 12 KB."},
        {"Application Support cleanup stopped: Tessellarium could not resolve the Application Support "
         "directory.",
         L::english, kUnitedStates,
         "Data folder cleanup stopped: Tessellarium could not find its data folder."},
        {"Backup engine directory failed. The Tessellarium Application Support directory is unavailable.",
         L::english, kUnitedStates,
         "Backup engine directory failed. The Tessellarium data folder is unavailable."},
        // A name inside is the person's, kept even where it reads like another platform's thing.
        {"Zira cache maintenance failed for Mac/a.txt: Zira cache eviction failed. Timed out while asking "
         "macOS "
         "to evict Mac/a.txt.",
         L::english, kUnitedStates,
         "Zira cache maintenance failed for Mac/a.txt: Zira cache eviction failed. Timed out while asking "
         "the "
         "on-demand file system to evict Mac/a.txt."},
        {"Zira not started. Finder warpFolder selected 1200 item(s). Tessellarium supports up to 500 items "
         "per "
         "Finder action. Select fewer items and try again.",
         L::english, kUnitedStates,
         "Zira not started. The file manager's warpFolder selected 1,200 item(s). Tessellarium supports up "
         "to "
         "500 items per file manager action. Select fewer items and try again."},
        {"Skipped Finder restoreMarkerFolder handoff for /home/p/Zira: The Zira is being restored.",
         L::english, kUnitedStates,
         "Skipped the file manager's restoreMarkerFolder handoff for /home/p/Zira: The Zira is being "
         "restored."},
        // A line's own words before the detail it passes on, split at the first ": ".
        {"Could not prepare required local directories: Fresh Installation owner freeze failed. Preparing "
         "Mac integration directories is unavailable while the exact Fresh Installation transaction "
         "preserves owner state.",
         L::english, kUnitedStates,
         "Could not prepare required local directories: Fresh Installation owner freeze failed. Preparing "
         "desktop integration folders is unavailable while the exact Fresh Installation transaction "
         "preserves owner state."},
        {"Ziz3 Oreve could not listen on 127.0.0.1:9980: the address is in use.", L::english, kUnitedStates,
         "Ziz3 Oreve could not listen on 127.0.0.1:9980: the address is in use."},
        // The on-demand file system's refusal, logged in this desktop's words, in another language.
        {"This change is not available for Zira items in the file manager. (chmod /Warped Files/home/p/A)",
         L::japanese, kUnitedStates,
         "この変更はファイルマネージャの Zira 項目には使用できません。（chmod /Warped Files/home/p/A）"},
        // Zira's refusal of a folder that Backup protects, in the status island and under the actions.
        {"This folder is or holds a folder that Backup protects. Choose a folder inside it, or remove that "
         "folder from Backup first.",
         L::spanish, spain,
         "Esta carpeta es o contiene una carpeta que protege la copia de seguridad. Elige una carpeta "
         "dentro de ella o quita antes esa carpeta de la copia de seguridad."},
        {"Zira not started. This folder is or holds a folder that Backup protects. Choose a folder inside "
         "it, or remove that folder from Backup first.",
         L::simplifiedChinese, kUnitedStates,
         "Zira 未开始。此文件夹是备份所保护的文件夹，或包含这样的文件夹。请选择其中的文件夹，或先将该文件夹从"
         "备份中移除。"},
        // Unknown texts, and a prefix whose cause nobody wrote, stay as they are.
        {"Something nobody wrote", L::english, kUnitedStates, "Something nobody wrote"},
        {"Upload failed. Something nobody wrote", L::english, kUnitedStates,
         "Upload failed. Something nobody wrote"},
        {"Timed out while asking macOS to evict a.txt", L::english, kUnitedStates,
         "Timed out while asking macOS to evict a.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Copy::translate(c.text, c.selection, Bundle::main(), c.env), c.expected) << c.text;
}

// The engine's sentences of a backup's ordinary troubles read wholly in the chosen language through the
// shipped tables, with the path or file name they carry kept as it is, also behind the failure's own
// prefix and the window's "The last backup stopped:": a file that changed, a protected folder that is
// gone, a file that cannot be read and an upload the storage network did not take, the daemon's
// restart among its causes.
TEST(ShippedLanguageTables, TheEngineSentencesOfABackupsTroublesReadWhollyInTheChosenLanguage)
{
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    const TessellariumLocaleEnvironment brazil{{"pt-BR"}, "pt_BR"};
    const std::string kept =
        " Los datos de origen siguen en este equipo y Tessellarium no finalizó ninguna instantánea.";
    const TranslationCase cases[] = {
        {"A protected file changed during the scan. Tessellarium will scan again automatically.", L::spanish,
         spain,
         "Un archivo protegido cambió durante el análisis. Tessellarium volverá a analizar automáticamente."},
        {"The file changed while Tessellarium was backing it up: /home/ana/Logs/app.log", L::spanish, spain,
         "El archivo cambió mientras Tessellarium lo copiaba: /home/ana/Logs/app.log"},
        {"The file changed while Tessellarium was backing it up: /home/ana/Logs/app.log",
         L::brazilianPortuguese, brazil,
         "O arquivo mudou enquanto o Tessellarium fazia o backup dele: /home/ana/Logs/app.log"},
        {"The protected folder /home/ana/Work 2 is not there: it was moved, renamed or deleted. Put it back, "
         "or "
         "remove it from Protected; Tessellarium scans again automatically.",
         L::spanish, spain,
         "La carpeta protegida /home/ana/Work 2 no está: se movió, se renombró o se eliminó. Vuelve a "
         "ponerla en "
         "su sitio o quítala de Protegido; Tessellarium vuelve a analizar automáticamente."},
        {"The protected folder /home/ana/Work is not there: it was moved, renamed or deleted. Put it back, "
         "or "
         "remove it from Protected; Tessellarium scans again automatically.",
         L::japanese, kUnitedStates,
         "保護されたフォルダ /home/ana/Work "
         "が見つかりません。移動、名前の変更、または削除されています。元に戻すか、"
         "「保護済み」から外してください。Tessellarium が自動的にもう一度スキャンします。"},
        // The window's line over the upload step's failure: every part in Spanish, the file name kept.
        {"The last backup stopped: FIFO payload upload failed. Ziz3 Oreve could not upload video4.mp4 to "
         "enough storage hosts before the retry limit. The source data remains local, and Tessellarium did "
         "not finalize a snapshot.",
         L::spanish, spain,
         "La última copia se detuvo: La subida de archivos falló. Ziz3 Oreve no pudo subir video4.mp4 a "
         "suficientes servidores de almacenamiento antes del límite de reintentos." +
             kept},
        {"FIFO payload upload failed. Ziz3 Oreve became unavailable while backing up 2027 taxes.pdf. The "
         "source data remains local, and Tessellarium did not finalize a snapshot.",
         L::spanish, spain,
         "La subida de archivos falló. Ziz3 Oreve dejó de estar disponible durante la copia de 2027 "
         "taxes.pdf." +
             kept},
        {"FIFO payload upload failed. Ziz3 Oreve could not upload the current package to enough storage "
         "hosts "
         "before the retry limit. The source data remains local, and Tessellarium did not finalize a "
         "snapshot.",
         L::brazilianPortuguese, brazil,
         "O envio de arquivos falhou. O Ziz3 Oreve não conseguiu enviar o pacote atual para servidores de "
         "armazenamento suficientes antes do limite de tentativas. Os dados de origem continuam neste "
         "computador e o Tessellarium não finalizou nenhum snapshot."},
        {"Ziz3 Oreve upload accounts were still syncing while backing up a.txt. The source data remains "
         "local, and Tessellarium did not finalize a snapshot.",
         L::simplifiedChinese, kUnitedStates,
         "备份 a.txt 时，Ziz3 Oreve 的上传账户仍在同步。源数据仍保留在本机，Tessellarium 未完成快照。"},
        {"Tessellarium cannot read /home/ana/secret.txt (permission denied). Allow it to be read, or exclude "
         "it in Protected, then Scan now. The source data remains local, and Tessellarium did not finalize a "
         "snapshot.",
         L::spanish, spain,
         "Tessellarium no puede leer /home/ana/secret.txt (permission denied). Permite que se lea, o "
         "exclúyelo "
         "en Protegido, y luego usa Analizar ahora." +
             kept},
        // The storage network still getting ready, in the first hours: the reason it gives is read too.
        {"Ziz3 Oreve is still preparing for backup. Ziz3 Oreve is still syncing its network history.",
         L::spanish, spain,
         "Ziz3 Oreve aún se está preparando para la copia de seguridad. Ziz3 Oreve aún está sincronizando "
         "su historial de la red."},
        {"Ziz3 Oreve is still preparing for backup. Ziz3 Oreve is preparing upload capacity (12/30 ready). "
         "Usually within 60 minutes.",
         L::brazilianPortuguese, brazil,
         "O Ziz3 Oreve ainda está se preparando para o backup. O Ziz3 Oreve está preparando a capacidade de "
         "envio (12/30 prontos). Normalmente em até 60 minutos."},
        {"Ziz3 Oreve is finishing upload setup (3/5 ready). Usually under 2 minutes.", L::simplifiedChinese,
         kUnitedStates, "Ziz3 Oreve 正在完成上传设置（3/5 已就绪）。通常不到 2 分钟。"},
        {"Waiting for Ziz3 Oreve setup to finish; Backup will start automatically.", L::japanese,
         kUnitedStates, "Ziz3 Oreve の設定が終わるのを待っています。バックアップは自動的に開始されます。"},
        // A protected subfolder the scan may not open: the step, its folder and the system's reason.
        {"The last backup stopped: Directory enumeration for /home/ana/Private failed. Permission denied.",
         L::spanish, spain,
         "La última copia se detuvo: No se pudo leer la carpeta /home/ana/Private. Permiso denegado."},
        {"Source entry read for /home/ana/Work/a.txt failed. Permission denied.", L::brazilianPortuguese,
         brazil, "Não foi possível ler /home/ana/Work/a.txt. Permissão negada."},
        // What the scan that ended early left behind.
        {"The protected folder /home/ana/Work is not there: it was moved, renamed or deleted. Put it back, "
         "or remove it from Protected; Tessellarium scans again automatically. No incomplete snapshot was "
         "published.",
         L::simplifiedChinese, kUnitedStates,
         "受保护的文件夹 /home/ana/Work 不在原处：它已被移动、重命名或删除。请将其放回，或将其从“已保护”中"
         "移除；Tessellarium 会自动重新扫描。未发布不完整的快照。"},
        {"A protected file changed during the scan; no incomplete snapshot was published.", L::spanish, spain,
         "Un archivo protegido cambió durante el análisis; no se publicó ninguna instantánea incompleta."},
        // How a scan ended and what it is doing, in the rarer cases: a stop, an interrupted publication
        // finished first, a result too small to upload yet (its amounts in the locale's numbers).
        {"Stopped safely before uploading new data.", L::spanish, spain,
         "Se detuvo de forma segura antes de subir datos nuevos."},
        {"Finishing the interrupted snapshot safety checkpoint before scanning new changes.", L::japanese,
         kUnitedStates,
         "新しい変更をスキャンする前に、中断されたスナップショットの安全チェックポイントを完了しています。"},
        {"Completed the interrupted durable snapshot before starting a new source scan.",
         L::brazilianPortuguese, brazil,
         "O snapshot durável interrompido foi concluído antes de iniciar uma nova análise."},
        {"Completed by finalizing the existing pending snapshot after renterd cleared local staging.",
         L::simplifiedChinese, kUnitedStates, "renterd 清除本地暂存数据后，已确定现有的待处理快照并完成。"},
        {"Dropped 2 changed file(s) because 10.0 MB is below the 83.9 MB upload threshold. 24-hour fallback: "
         "2027-01-04 09:30:00.",
         L::spanish, spain,
         "Se descartaron 2 archivo(s) cambiado(s) porque 10,0 MB está por debajo del umbral de subida de "
         "83,9 MB. Plazo máximo de 24 horas: 2027-01-04 09:30:00."},
        {"Dropped 1200 changed file(s) because 10.0 MB is below the 83.9 MB upload threshold. 24-hour "
         "fallback: pending.",
         L::japanese, kUnitedStates,
         "変更された 1,200 件のファイルを見送りました。10.0 MB がアップロードのしきい値 83.9 MB "
         "を下回っているためです。24 時間の期限: 未定。"},
        {"Scan found 10.0 MB, below the 83.9 MB upload threshold. Dropped this scan result and will rescan "
         "later.",
         L::brazilianPortuguese, brazil,
         "A análise encontrou 10,0 MB, abaixo do limite de envio de 83,9 MB. Este resultado foi descartado e "
         "a análise será refeita mais tarde."},
        // The holds of a recovery under way, behind the engine's refusal.
        {"Ziz3 Oreve is still preparing for backup. Tessellarium is finishing a cleanup recovery checkpoint "
         "and is holding automatic actions.",
         L::spanish, spain,
         "Ziz3 Oreve aún se está preparando para la copia de seguridad. Tessellarium está terminando un "
         "punto "
         "de control de recuperación de la limpieza y retiene las acciones automáticas."},
        {"Ziz3 Oreve is still preparing for backup. Recovery testing is preserving this restored state "
         "before "
         "new storage setup begins.",
         L::japanese, kUnitedStates,
         "Ziz3 Oreve "
         "はまだバックアップの準備中です。新しいストレージの設定を始める前に、復旧テストがこの復元さ"
         "れた状態を保持しています。"},
        {"Ziz3 Oreve is still preparing for backup. Ziz3 Oreve is still starting.", L::english, kUnitedStates,
         "Ziz3 Oreve is still preparing for backup. Ziz3 Oreve is still starting."},
        // English reads as the engine words it, the upload step's name included.
        {"FIFO payload upload failed. Ziz3 Oreve could not finish the current upload. The source data "
         "remains local, and Tessellarium did not finalize a snapshot.",
         L::english, kUnitedStates,
         "FIFO payload upload failed. Ziz3 Oreve could not finish the current upload. The source data "
         "remains local, and Tessellarium did not finalize a snapshot."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Copy::translate(c.text, c.selection, Bundle::main(), c.env), c.expected) << c.text;
}

// A system's reason is worded by the error's value: in English exactly as the C library words it, and
// in every other language by its row's key, whether it closes a sentence or stands in parentheses. The
// C library's own words would follow the desktop's locale into the log and could not be looked up.
TEST(ShippedLanguageTables, ASystemsReasonReadsInTheChosenLanguageByTheErrorsValue)
{
    std::size_t reasonRows = 0;
    for (const auto& entry : Copy::table()) {
        if (!entry.key.starts_with("consumer.system-reason."))
            continue;
        ++reasonRows;
        const auto* found = systemReasonEntry(entry.english);
        ASSERT_NE(found, nullptr) << entry.key << " is the row of no error's value";
        EXPECT_EQ(found->key, entry.key);
        EXPECT_FALSE(entry.english.ends_with('.')) << entry.key;
    }
    EXPECT_GT(reasonRows, 30u);
    for (int value : {EACCES, ENOENT, ENOSPC, EROFS, EPERM, EIO, EDQUOT, ENAMETOOLONG, EMFILE, ECONNREFUSED,
                      ECONNRESET, ETIMEDOUT, EHOSTUNREACH, ENOTEMPTY, EXDEV}) {
        const auto text = systemReasonText(value);
        EXPECT_EQ(text, std::generic_category().message(value)) << value;
        EXPECT_NE(systemReasonEntry(text), nullptr) << text;
        EXPECT_EQ(systemReasonText(std::error_code(value, std::system_category())), text);
    }
    // A value without a row keeps the library's words, and they are looked up as nothing.
    EXPECT_EQ(systemReasonText(EDOM), std::generic_category().message(EDOM));
    EXPECT_EQ(systemReasonEntry(systemReasonText(EDOM)), nullptr);

    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    const TessellariumLocaleEnvironment brazil{{"pt-BR"}, "pt_BR"};
    const auto folder = [](int value) {
        return "The last backup stopped: Directory enumeration for /home/ana/Fotos failed. " +
               systemReasonText(value) + ".";
    };
    const TranslationCase cases[] = {
        {folder(ENOSPC), L::spanish, spain,
         "La última copia se detuvo: No se pudo leer la carpeta /home/ana/Fotos. No queda espacio en el "
         "disco."},
        {folder(EIO), L::japanese, kUnitedStates,
         "前回のバックアップが停止しました: フォルダ /home/ana/Fotos "
         "を読み取れませんでした。入出力エラーが発生しました。"},
        {"Source entry read for /media/usb/a.txt failed. " + systemReasonText(EROFS) + ".",
         L::brazilianPortuguese, brazil,
         "Não foi possível ler /media/usb/a.txt. O sistema de arquivos é somente leitura."},
        {"Source entry read for /home/ana/a.txt failed. " + systemReasonText(ENAMETOOLONG) + ".",
         L::simplifiedChinese, kUnitedStates, "无法读取 /home/ana/a.txt。文件名过长。"},
        // The reason in parentheses: the file's path is a name and stays as it is.
        {"Tessellarium cannot read /home/ana/secret.txt (" + systemReasonText(EACCES) +
             "). Allow it to be read, or exclude it in Protected, then Scan now. The source data remains "
             "local, "
             "and Tessellarium did not finalize a snapshot.",
         L::spanish, spain,
         "Tessellarium no puede leer /home/ana/secret.txt (Permiso denegado). Permite que se lea, o "
         "exclúyelo en "
         "Protegido, y luego usa Analizar ahora. Los datos de origen siguen en este equipo y Tessellarium no "
         "finalizó ninguna instantánea."},
        {systemReasonText(ECONNREFUSED), L::japanese, kUnitedStates, "接続が拒否されました"},
        {systemReasonText(ECONNRESET) + ".", L::spanish, spain, "El otro extremo restableció la conexión."},
        // English reads as the system words it.
        {folder(EDQUOT), L::english, kUnitedStates, folder(EDQUOT)},
        // A reason the table does not word stays as the library words it inside the translated sentence.
        {"Source entry read for /home/ana/a.txt failed. " + systemReasonText(EDOM) + ".", L::spanish, spain,
         "No se pudo leer /home/ana/a.txt. " + systemReasonText(EDOM) + "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Copy::translate(c.text, c.selection, Bundle::main(), c.env), c.expected) << c.text;
}

// The diagnostics window's composed figures read in the chosen language: the counts, the amounts of
// amounts and the words between, each side of a dot on its own, numbers written the locale's way. A
// name with " of " in it is no figure and stays as it is.
TEST(ShippedLanguageTables, TheDiagnosticsFiguresReadInTheChosenLanguage)
{
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    const TessellariumLocaleEnvironment brazil{{"pt-BR"}, "pt_BR"};
    const TranslationCase cases[] = {
        {"0 files \u2022 Zero KB", L::spanish, spain, "0 archivos \u2022 Cero KB"},
        {"1 folder", L::japanese, kUnitedStates, "1 フォルダ"},
        {"4 chunks \u2022 167.8 MB", L::spanish, spain, "4 bloques \u2022 167,8 MB"},
        {"Idle \u2022 multipart \u2265 104.9 MB", L::brazilianPortuguese, brazil,
         "Ocioso \u2022 multipartes \u2265 104,9 MB"},
        {"Single \u2022 3 files \u2022 multipart \u2265 104.9 MB", L::simplifiedChinese, kUnitedStates,
         "单个 \u2022 3 个文件 \u2022 分段上传 \u2265 104.9 MB"},
        {"12.5 MB of 40.0 MB logical", L::japanese, kUnitedStates, "12.5 MB / 40.0 MB（論理）"},
        {"2 of 7 parts", L::spanish, spain, "2 de 7 partes"},
        {"12000 checked", L::spanish, spain, "12.000 revisados"},
        // A file name that begins with a number is no amount.
        {"Idle \u2022 2027 taxes.pdf", L::brazilianPortuguese, brazil, "Ocioso \u2022 2027 taxes.pdf"},
        {"3.2 MB \u2022 2 full chunks \u2022 45% tail", L::spanish, spain,
         "3,2 MB \u2022 2 bloques llenos \u2022 último bloque al 45%"},
        {"12m \u2022 slow", L::brazilianPortuguese, brazil, "12m \u2022 lento"},
        // Names are no figures.
        {"Photos of the summer", L::spanish, spain, "Photos of the summer"},
        {"Disk full", L::spanish, spain, "Disk full"},
        // English reads as the window composes it.
        {"0 files \u2022 Zero KB", L::english, kUnitedStates, "0 files \u2022 Zero KB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Copy::translate(c.text, c.selection, Bundle::main(), c.env), c.expected) << c.text;
}

} // namespace
} // namespace tess
