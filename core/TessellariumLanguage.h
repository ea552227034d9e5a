#pragma once

#include "core/Bundle.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// What the system tells about the person's languages at the moment of a lookup: the preferred
// language identifiers in order, and the identifier of the current (formatting) locale.
struct TessellariumLocaleEnvironment {
    std::vector<std::string> preferredLanguages;
    std::string currentLocale;

    // Read from the process environment now: LANGUAGE (a colon-separated list) when a locale is set,
    // else LC_ALL, LC_MESSAGES, LANG; the current locale from LC_ALL, LC_NUMERIC, LANG. Encodings
    // ("en_US.UTF-8") and modifiers ("@euro") are dropped; "C" and "POSIX" name no language.
    static TessellariumLocaleEnvironment system();

    bool operator==(const TessellariumLocaleEnvironment&) const = default;
};

// One of the five presentation languages, or the choice to follow the system.
class TessellariumLanguage {
public:
    enum Case { systemDefault, english, japanese, simplifiedChinese, spanish, brazilianPortuguese };

    constexpr TessellariumLanguage(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    // In picker order.
    static const std::array<TessellariumLanguage, 6>& allCases();

    std::string_view rawValue() const;
    std::string_view nameKey() const;
    std::string_view englishName() const;

    // The case whose raw value equals the text exactly (case-sensitive).
    static std::optional<TessellariumLanguage> fromRawValue(std::string_view text);
    // The supported language a system language identifier names; never systemDefault.
    static std::optional<TessellariumLanguage> fromIdentifier(std::string_view identifier);
    // The language texts are shown in; never systemDefault.
    static TessellariumLanguage resolved(TessellariumLanguage selection,
                                         const std::vector<std::string>& preferredLanguages);
    // The locale identifier used for every number, date and format of presented text.
    static std::string presentationLocale(TessellariumLanguage selection,
                                          const std::vector<std::string>& preferredLanguages,
                                          std::string_view currentLocale);
    static std::string presentationLocale(TessellariumLanguage selection,
                                          const TessellariumLocaleEnvironment& env)
    {
        return presentationLocale(selection, env.preferredLanguages, env.currentLocale);
    }
    // The bundle's language folder (raw value + ".lproj") opened as a bundle; none when missing.
    static std::optional<Bundle> resourceBundle(const Bundle& bundle, TessellariumLanguage effectiveLanguage);

private:
    Case value_;
};

// "en-" + region when the region is present and not empty, else "en".
std::string englishLocaleWithRegion(const std::optional<std::string>& region);

// The region of a locale identifier ("en_CA.UTF-8" and "en-CA" give "CA"); none without one.
std::optional<std::string> localeRegion(std::string_view localeIdentifier);

} // namespace tess
