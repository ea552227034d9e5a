#pragma once

#include "core/Bundle.h"
#include "core/TessellariumLanguage.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tess {

// The keyed lookup: the key's value in the strings table of the effective language's folder, or the
// English text when there is no folder or no entry.
std::string
localizedString(std::string_view key, std::string_view english, TessellariumLanguage selection,
                const Bundle& bundle = Bundle::main(),
                const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

// The name of `language` in the effective language of `selection`.
std::string
languageDisplayName(TessellariumLanguage language, TessellariumLanguage selection,
                    const Bundle& bundle = Bundle::main(),
                    const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

// The copy table's translation of an English format, filled with arguments the caller has already
// formatted. A format the table does not know is filled as it is.
std::string
localizedFormattedString(std::string_view englishFormat, TessellariumLanguage selection, const Bundle& bundle,
                         const std::vector<std::string>& arguments,
                         const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

// Fills a format: each "%@" (or "%d", a code) takes the next argument, "%n$@" ("%n$d") takes argument
// n (from 1), "%%" is one "%". A placeholder without an argument stays empty; arguments left over are
// dropped; any other
// "%" sequence is kept as it stands.
std::string fillFormat(std::string_view format, const std::vector<std::string>& arguments);

// The English texts the windows, the tray and the alerts show, the keys of their translations, and
// the translation of an English or composed text.
struct TessellariumConsumerMainCopy {
    struct Entry {
        std::string key;
        std::string english;
        bool operator==(const Entry&) const = default;
    };

    // A composed-text template: a row whose English text holds "%@" (any text) or "%d" (a code, such
    // as a status number, kept as written), and the expression that recognises texts made from it.
    struct TemplateMatcher {
        Entry entry;
        std::string expression;
        bool operator==(const TemplateMatcher&) const = default;
    };

    // The built-in copy table in table order.
    static const std::vector<Entry>& table();
    static const std::unordered_map<std::string, Entry>& entriesByEnglish();
    static const std::unordered_map<std::string, Entry>& supplementalEntriesByText();
    // Longest literal text first (stable over table order).
    static const std::vector<TemplateMatcher>& templateMatchers();

    // The translation of an English text, of a text the language tables hold under its own sentence, or
    // of a text composed from a template (a failure's prefix and the cause behind it translated apart);
    // unknown texts come back unchanged. Plain numbers inside a composed text are rewritten for the
    // presentation locale; codes are kept as written.
    static std::string
    translate(std::string_view text, TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
              const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

    // The language tables translate() reads for `selection`, as handles: equal handles mean every text
    // translates as it did.
    static std::vector<std::shared_ptr<const void>>
    tablesRead(TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
               const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

    // A number in plain digits ("-12345.50") written the presentation locale's way with as many
    // fraction digits; any other text unchanged.
    static std::string
    localizeNumberText(std::string_view text, TessellariumLanguage selection,
                       const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());
};

} // namespace tess
