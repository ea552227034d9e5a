/*
 * Exercises the choice of a language and everything derived from it: raw values, matching of
 * system identifiers, the effective language, the presentation locale, display names and resource
 * folders. Most tests walk a table of inputs and expected results with EXPECT checks, so one bad
 * row does not hide the others. The plain tests hand preferred lists and a current locale straight
 * to the resolving functions. The fixture tests instead write real environment variables, read
 * them back through the locale environment, and pass what they read to the same functions.
 */
#include "core/TessellariumLanguage.h"

#include "LanguageTestSupport.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

namespace tess {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the type's own
// namespace and not in the unnamed one below. With it a failed comparison shows a raw value such
// as "pt-BR".
void PrintTo(TessellariumLanguage language, std::ostream* os)
{
    *os << language.rawValue();
}

namespace {

using L = TessellariumLanguage;

TEST(TessellariumLanguage, CasesRawValuesAndNamesInPickerOrder)
{
    struct Row {
        L language;
        std::string raw;
        std::string nameKey;
        std::string englishName;
    };
    const std::vector<Row> expected = {
        {L::systemDefault, "system", "language.system-default", "System Default"},
        {L::english, "en", "language.english", "English"},
        {L::japanese, "ja", "language.japanese", "Japanese"},
        {L::simplifiedChinese, "zh-Hans", "language.simplified-chinese", "Simplified Chinese"},
        {L::spanish, "es", "language.spanish", "Spanish"},
        {L::brazilianPortuguese, "pt-BR", "language.brazilian-portuguese", "Brazilian Portuguese"},
    };
    // Stops the test on a size mismatch, because the loop indexes allCases() by the positions of
    // the expected table and could otherwise read past its end.
    ASSERT_EQ(L::allCases().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(L::allCases()[i], expected[i].language);
        EXPECT_EQ(expected[i].language.rawValue(), expected[i].raw);
        EXPECT_EQ(expected[i].language.nameKey(), expected[i].nameKey);
        EXPECT_EQ(expected[i].language.englishName(), expected[i].englishName);
        EXPECT_EQ(L::fromRawValue(expected[i].raw), expected[i].language);
    }
    // Raw values match exactly, with no case folding and no trimming: "zh-Hans" is known, while
    // "zh-hans" and "system " are not. Identifiers coming from the system are matched more
    // loosely, as the next test shows.
    for (std::string unknown : {"zh-hans", "EN", "fr", "", "system "})
        EXPECT_EQ(L::fromRawValue(unknown), std::nullopt) << unknown;
}

TEST(TessellariumLanguage, MatchesSystemLanguageIdentifiers)
{
    // Case does not matter, "-" and "_" separate alike, and an empty leading part is passed over,
    // so "-en" is English while "--__" has nothing to match. Portuguese needs the region BR, even
    // behind a script as in "pt-Latn-BR". For Chinese the script decides before the region:
    // "zh-Hans-HK" matches although plain "zh-HK" does not.
    const std::vector<std::pair<std::string, std::optional<L>>> cases = {
        {"en", L::english},
        {"en-GB", L::english},
        {"EN_us", L::english},
        {"ja-JP", L::japanese},
        {"es-MX", L::spanish},
        {"es_ES", L::spanish},
        {"pt_BR", L::brazilianPortuguese},
        {"PT-br", L::brazilianPortuguese},
        {"pt-Latn-BR", L::brazilianPortuguese},
        {"pt-PT", std::nullopt},
        {"pt", std::nullopt},
        {"zh", L::simplifiedChinese},
        {"zh-CN", L::simplifiedChinese},
        {"zh_SG", L::simplifiedChinese},
        {"zh-Hans-HK", L::simplifiedChinese},
        {"zh-Hant-TW", std::nullopt},
        {"zh-Hant", std::nullopt},
        {"zh-HK", std::nullopt},
        {"zh_TW", std::nullopt},
        {"zh-MO", std::nullopt},
        {"fr-FR", std::nullopt},
        {"de", std::nullopt},
        {"", std::nullopt},
        {"--__", std::nullopt},
        {"-en", L::english},
    };
    for (const auto& [identifier, expected] : cases)
        EXPECT_EQ(L::fromIdentifier(identifier), expected) << identifier;
}

TEST(TessellariumLanguage, ResolvesTheEffectiveLanguageAndLocale)
{
    struct Case {
        // An explicit selection wins over the preferred list: English with "ja-JP" preferred stays
        // English. Only the system default searches the list, taking the first entry that matches,
        // so {"fr-FR", "ja-JP"} gives Japanese.
        L selection;
        std::vector<std::string> preferred;
        // Lends a region to English when the matched identifier has none or nothing matched: "en"
        // with "en_CA" gives "en-CA", and "de-DE" with "de_CH" falls back to "en-CH". An empty
        // value leaves plain "en".
        std::string currentLocale;
        L effective;
        // Under the system default a matched identifier that already has a region keeps its
        // spelling, so "pt_BR" retains its underscore. Explicit Spanish yields "es-ES" for a
        // current locale in Spain and "es-419" for "es_MX" or an empty one, while explicit
        // Japanese yields "ja-JP" even under "en_US".
        std::string locale;
    };
    const Case cases[] = {
        {L::systemDefault, {"fr-FR", "ja-JP"}, "fr_FR", L::japanese, "ja-JP"},
        {L::systemDefault, {"zh-Hant-TW", "es-MX"}, "", L::spanish, "es-MX"},
        {L::systemDefault, {"zh-Hans-HK"}, "", L::simplifiedChinese, "zh-Hans-HK"},
        {L::systemDefault, {"pt_BR"}, "", L::brazilianPortuguese, "pt_BR"},
        {L::systemDefault, {"en-GB"}, "en_US", L::english, "en-GB"},
        {L::systemDefault, {"en"}, "en_CA", L::english, "en-CA"},
        {L::systemDefault, {"en"}, "", L::english, "en"},
        {L::systemDefault, {"de-DE"}, "de_CH", L::english, "en-CH"},
        {L::systemDefault, {"de-DE"}, "", L::english, "en"},
        {L::systemDefault, {}, "", L::english, "en"},
        {L::english, {"ja-JP"}, "ja_JP", L::english, "en-JP"},
        {L::japanese, {"en-US"}, "en_US", L::japanese, "ja-JP"},
        {L::simplifiedChinese, {}, "", L::simplifiedChinese, "zh-Hans-CN"},
        {L::spanish, {}, "es_ES", L::spanish, "es-ES"},
        {L::spanish, {}, "es_MX", L::spanish, "es-419"},
        {L::spanish, {}, "", L::spanish, "es-419"},
        {L::brazilianPortuguese, {"en"}, "en_US", L::brazilianPortuguese, "pt-BR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L::resolved(c.selection, c.preferred), c.effective) << c.currentLocale;
        EXPECT_EQ(L::presentationLocale(c.selection, c.preferred, c.currentLocale), c.locale)
            << c.selection.rawValue() << " " << c.currentLocale;
    }
}

TEST(TessellariumLanguage, EnglishLocaleWithRegion)
{
    EXPECT_EQ(englishLocaleWithRegion("GB"), "en-GB");
    // An empty region and no region at all must give the same result; otherwise a dangling "en-"
    // could come out.
    EXPECT_EQ(englishLocaleWithRegion(""), "en");
    EXPECT_EQ(englishLocaleWithRegion(std::nullopt), "en");
    // The encoding after the dot is not part of the region, and the three digits of "es-419" count
    // as one.
    EXPECT_EQ(localeRegion("en_CA.UTF-8"), "CA");
    EXPECT_EQ(localeRegion("es-419"), "419");
    EXPECT_EQ(localeRegion("en"), std::nullopt);
}

// The environment is restored after each case so that other tests see the process as it was.
class SystemLocaleEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each keeps its variable's value of now and puts it back when the case ends.
        for (const char* name : kNames)
            saved_.push_back(std::make_unique<test::ScopedEnvironmentVariable>(name, std::getenv(name)));
    }
    // Destroying the guards is what writes the old values back, so nothing may set these variables
    // after this point.
    void TearDown() override { saved_.clear(); }
    void set(std::map<std::string, std::string> values)
    {
        // Clears all the listed variables first, so a row's map describes the whole relevant
        // environment and neither the previous row nor the developer's shell shows through.
        for (const char* name : kNames)
            unsetenv(name);
        for (const auto& [name, value] : values)
            setenv(name.c_str(), value.c_str(), 1);
    }

    // A variable used in a row but not listed here would be neither cleared between rows nor
    // restored afterwards.
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANG"};
    std::vector<std::unique_ptr<test::ScopedEnvironmentVariable>> saved_;
};

TEST_F(SystemLocaleEnvironment, SystemDefaultFollowsLangAndLcAll)
{
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<std::string> preferred;
        std::string current;
        L effective;
        std::string locale;
    };
    // LC_ALL overrides LANG, and both the encoding and the modifier are cut off, so
    // "de_DE.UTF-8@euro" becomes "de_DE". LANGUAGE is split at the colons into the preferred list:
    // "fr" has no match, so "zh_CN" decides, while the current locale still comes from LANG.
    const Case cases[] = {
        {{{"LANG", "ja_JP.UTF-8"}}, {"ja_JP"}, "ja_JP", L::japanese, "ja_JP"},
        {{{"LANG", "es_MX.UTF-8"}, {"LC_ALL", "pt_BR.UTF-8"}},
         {"pt_BR"},
         "pt_BR",
         L::brazilianPortuguese,
         "pt_BR"},
        {{{"LANG", "en_GB.UTF-8"}}, {"en_GB"}, "en_GB", L::english, "en-GB"},
        {{{"LANG", "de_CH.UTF-8"}}, {"de_CH"}, "de_CH", L::english, "en-CH"},
        {{{"LANG", "de_DE.UTF-8@euro"}, {"LANGUAGE", "fr:zh_CN:en"}},
         {"fr", "zh_CN", "en"},
         "de_DE",
         L::simplifiedChinese,
         "zh_CN"},
        // LANGUAGE counts only with a real locale, as in the C library.
        {{{"LANG", "C"}, {"LANGUAGE", "ja"}}, {}, "", L::english, "en"},
        {{{"LC_MESSAGES", "es_ES.UTF-8"}, {"LC_NUMERIC", "es_ES.UTF-8"}},
         {"es_ES"},
         "es_ES",
         L::spanish,
         "es_ES"},
        {{}, {}, "", L::english, "en"},
    };
    for (const auto& c : cases) {
        set(c.environment);
        // Has to follow set(), since the environment is read at the time of this call.
        auto env = TessellariumLocaleEnvironment::system();
        EXPECT_EQ(env.preferredLanguages, c.preferred);
        EXPECT_EQ(env.currentLocale, c.current);
        EXPECT_EQ(L::resolved(L::systemDefault, env.preferredLanguages), c.effective);
        EXPECT_EQ(L::presentationLocale(L::systemDefault, env), c.locale);
    }
}

TEST(TessellariumLanguage, DisplayNameIsLookedUpInTheSelectionsLanguage)
{
    test::TemporaryBundle temporary;
    // The table holds a single key, so each lookup below either finds that Japanese entry or falls
    // back to the built-in English name.
    temporary.writeTable("ja.lproj", "\"language.japanese\" = \"日本語\";");
    auto bundle = temporary.bundle();
    TessellariumLocaleEnvironment env{{"en-US"}, "en_US"};

    // The first argument is the language being named, the second the one whose table supplies the
    // name.
    EXPECT_EQ(languageDisplayName(L::japanese, L::english, bundle, env), "Japanese");
    EXPECT_EQ(languageDisplayName(L::japanese, L::japanese, bundle, env), "日本語");
    EXPECT_EQ(languageDisplayName(L::spanish, L::japanese, bundle, env), "Spanish");
    // The system default resolves to Japanese through the environment, but the table has no entry
    // for its own name, so the English text appears. The next check uses the same environment with
    // a key that is present.
    EXPECT_EQ(languageDisplayName(L::systemDefault, L::systemDefault, bundle,
                                  TessellariumLocaleEnvironment{{"ja"}, ""}),
              "System Default");
    EXPECT_EQ(
        languageDisplayName(L::japanese, L::systemDefault, bundle, TessellariumLocaleEnvironment{{"ja"}, ""}),
        "日本語");
}

TEST(TessellariumLanguage, ResourceBundleIsTheLanguageFolder)
{
    test::TemporaryBundle temporary;
    // An empty table is enough, because the folder is what counts here and not its entries.
    temporary.writeTable("zh-Hans.lproj", "");
    auto bundle = temporary.bundle();
    auto folder = L::resourceBundle(bundle, L::simplifiedChinese);
    // Stops here if no folder was found, as the next line dereferences the optional.
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->directory(), temporary.root() / "zh-Hans.lproj");
    EXPECT_FALSE(L::resourceBundle(bundle, L::spanish).has_value());
    // The call is given no environment from which the system default could be resolved to a real
    // language, so it yields no folder.
    EXPECT_FALSE(L::resourceBundle(bundle, L::systemDefault).has_value());
}

} // namespace
} // namespace tess
