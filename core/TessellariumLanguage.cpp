/*
 * Turns a language selection and the process's locale variables into the language to show, the
 * locale identifier to format with and the resource folder to open. The environment is first
 * captured as a plain value; the resolving functions then work from their arguments alone, so
 * equal inputs give equal answers. Both resolving paths walk the preferred languages in order and
 * stop at the first one that fromIdentifier recognises.
 */
#include "core/TessellariumLanguage.h"

#include "platform/base/AsciiText.h"

#include <unicode/locid.h>

#include <algorithm>
#include <cstdlib>

namespace tess {

namespace {

struct LanguageRow {
    TessellariumLanguage::Case value;
    std::string_view raw;
    std::string_view nameKey;
    std::string_view englishName;
};

// Rows must stay in the order of the Case enumerators, because row() uses the case's number as the
// index: spanish is 4, so it has to be the fifth row.
constexpr std::array<LanguageRow, 6> kRows{{
    {TessellariumLanguage::systemDefault, "system", "language.system-default", "System Default"},
    {TessellariumLanguage::english, "en", "language.english", "English"},
    {TessellariumLanguage::japanese, "ja", "language.japanese", "Japanese"},
    {TessellariumLanguage::simplifiedChinese, "zh-Hans", "language.simplified-chinese", "Simplified Chinese"},
    {TessellariumLanguage::spanish, "es", "language.spanish", "Spanish"},
    {TessellariumLanguage::brazilianPortuguese, "pt-BR", "language.brazilian-portuguese",
     "Brazilian Portuguese"},
}};

const LanguageRow& row(TessellariumLanguage language)
{
    return kRows[static_cast<std::size_t>(static_cast<TessellariumLanguage::Case>(language))];
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// "en_US.UTF-8@euro" -> "en_US"; "C" and "POSIX" name no language.
std::string cleanLocaleName(std::string_view name)
{
    // Without either character the result is npos and substr keeps the whole name. Cutting comes
    // before the comparison, so "C.UTF-8" also counts as "C".
    auto end = name.find_first_of(".@");
    std::string cleaned(name.substr(0, end));
    if (cleaned == "C" || cleaned == "POSIX")
        return {};
    return cleaned;
}

// A variable set to the empty text counts as unset: with LC_ALL="" and LANG="ja_JP" the answer is
// "ja_JP".
std::string firstSet(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (auto value = environment(name); !value.empty())
            return value;
    return {};
}

// Lowercases and splits at either separator, dropping empty pieces: "zh_Hans-CN" gives "zh",
// "hans", "cn". Text made only of separators gives no pieces.
std::vector<std::string> lowerPieces(std::string_view identifier)
{
    std::vector<std::string> pieces;
    std::string current;
    for (char c : identifier) {
        if (c == '-' || c == '_') {
            if (!current.empty())
                pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next piece
            // is collected.
            current.clear();
        } else {
            current += asciiLowercased(c);
        }
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

// Expects pieces already lowercased. Four letters tell a script such as "hans" from regions such
// as "cn" or "419".
bool isScript(const std::string& piece)
{
    return piece.size() == 4 &&
           std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

} // namespace

TessellariumLocaleEnvironment TessellariumLocaleEnvironment::system()
{
    TessellariumLocaleEnvironment env;
    std::string messages = cleanLocaleName(firstSet({"LC_ALL", "LC_MESSAGES", "LANG"}));
    std::string priority = environment("LANGUAGE");
    // As the C library does: LANGUAGE counts only when a real locale is set.
    if (!messages.empty() && !priority.empty()) {
        std::size_t start = 0;
        // Ends because start moves past the closing position: for "es:en" it goes 0, 3, 6, and 6
        // exceeds the size of 5. After a trailing colon start equals the size, which substr still
        // accepts, and the empty name is skipped.
        while (start <= priority.size()) {
            auto end = priority.find(':', start);
            if (end == std::string::npos)
                end = priority.size();
            if (auto name = cleanLocaleName(std::string_view(priority).substr(start, end - start));
                !name.empty())
                env.preferredLanguages.push_back(std::move(name));
            start = end + 1;
        }
    }
    // Also reached when LANGUAGE was set but held only empty, "C" or "POSIX" entries.
    if (env.preferredLanguages.empty() && !messages.empty())
        env.preferredLanguages.push_back(messages);
    env.currentLocale = cleanLocaleName(firstSet({"LC_ALL", "LC_NUMERIC", "LANG"}));
    return env;
}

const std::array<TessellariumLanguage, 6>& TessellariumLanguage::allCases()
{
    static const std::array<TessellariumLanguage, 6> cases{systemDefault,     english, japanese,
                                                           simplifiedChinese, spanish, brazilianPortuguese};
    return cases;
}

std::string_view TessellariumLanguage::rawValue() const
{
    return row(*this).raw;
}

std::string_view TessellariumLanguage::nameKey() const
{
    return row(*this).nameKey;
}

std::string_view TessellariumLanguage::englishName() const
{
    return row(*this).englishName;
}

std::optional<TessellariumLanguage> TessellariumLanguage::fromRawValue(std::string_view text)
{
    // Unlike fromIdentifier, this accepts "system" and then returns systemDefault.
    for (const auto& r : kRows)
        if (r.raw == text)
            return TessellariumLanguage(r.value);
    return std::nullopt;
}

std::optional<TessellariumLanguage> TessellariumLanguage::fromIdentifier(std::string_view identifier)
{
    auto pieces = lowerPieces(identifier);
    if (pieces.empty())
        return std::nullopt;
    const std::string& first = pieces.front();
    if (first == "en")
        return english;
    if (first == "ja")
        return japanese;
    if (first == "es")
        return spanish;
    if (first == "pt") {
        // Only Brazilian Portuguese is supported: "pt" and "pt-PT" give none, so resolving moves
        // on to the next preferred language.
        if (std::find(pieces.begin() + 1, pieces.end(), "br") != pieces.end())
            return brazilianPortuguese;
        return std::nullopt;
    }
    if (first == "zh") {
        // The script decides before the region: zh-Hans-HK is Simplified Chinese, zh-HK is not.
        for (auto piece = pieces.begin() + 1; piece != pieces.end(); ++piece)
            if (isScript(*piece))
                return *piece == "hans" ? std::optional<TessellariumLanguage>(simplifiedChinese)
                                        : std::nullopt;
        // Reached only without a script piece. These three regions give none, while "zh", "zh-CN"
        // and "zh-SG" fall through to Simplified Chinese.
        for (auto piece = pieces.begin() + 1; piece != pieces.end(); ++piece)
            if (*piece == "tw" || *piece == "hk" || *piece == "mo")
                return std::nullopt;
        return simplifiedChinese;
    }
    return std::nullopt;
}

TessellariumLanguage TessellariumLanguage::resolved(TessellariumLanguage selection,
                                                    const std::vector<std::string>& preferredLanguages)
{
    if (selection != systemDefault)
        return selection;
    // Unsupported entries are passed over: "fr", "ja", "en" resolves to Japanese, and a list with
    // no supported entry to English.
    for (const auto& identifier : preferredLanguages)
        if (auto language = fromIdentifier(identifier))
            return *language;
    return english;
}

std::optional<std::string> localeRegion(std::string_view localeIdentifier)
{
    std::string tag = cleanLocaleName(localeIdentifier);
    // ICU's language-tag parser expects hyphens, while POSIX locale names use underscores.
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (tag.empty())
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || locale.isBogus())
        return std::nullopt;
    std::string country = locale.getCountry();
    if (country.empty())
        return std::nullopt;
    return country;
}

std::string englishLocaleWithRegion(const std::optional<std::string>& region)
{
    if (region && !region->empty())
        return "en-" + *region;
    return "en";
}

std::string TessellariumLanguage::presentationLocale(TessellariumLanguage selection,
                                                     const std::vector<std::string>& preferredLanguages,
                                                     std::string_view currentLocale)
{
    // Following the system keeps the person's own identifier, so "es_MX" comes back unchanged
    // instead of becoming "es-419". English is rebuilt from a region: "en_GB" gives "en-GB", and a
    // bare "en" with current locale "de_DE" gives "en-DE".
    if (selection == systemDefault) {
        for (const auto& identifier : preferredLanguages) {
            auto language = fromIdentifier(identifier);
            if (!language)
                continue;
            if (*language != english)
                return identifier;
            auto region = localeRegion(identifier);
            if (!region)
                region = localeRegion(currentLocale);
            return englishLocaleWithRegion(region);
        }
    }
    // Reached with an explicit selection, or when no preferred language is supported, in which
    // case resolved() yields English.
    switch (resolved(selection, preferredLanguages)) {
    case japanese:
        return "ja-JP";
    case simplifiedChinese:
        return "zh-Hans-CN";
    case spanish:
        // A current locale without a region compares unequal to "ES" and so takes "es-419", as
        // "MX" does.
        return localeRegion(currentLocale) == std::optional<std::string>("ES") ? "es-ES" : "es-419";
    case brazilianPortuguese:
        return "pt-BR";
    case english:
    // resolved() does not return this case; the label keeps the switch complete.
    case systemDefault:
        break;
    }
    return englishLocaleWithRegion(localeRegion(currentLocale));
}

std::optional<Bundle> TessellariumLanguage::resourceBundle(const Bundle& bundle,
                                                           TessellariumLanguage effectiveLanguage)
{
    // The selection must be resolved beforehand, since "system" is a choice and not a language
    // with its own folder.
    if (effectiveLanguage == systemDefault)
        return std::nullopt;
    return bundle.bundleForResource(effectiveLanguage.rawValue(), "lproj");
}

} // namespace tess
