#include "core/TessellariumConsumerMainCopy.h"

#include "core/Decimal.h"
#include "core/IcuText.h"
#include "core/TessellariumSystemReason.h"

#include <unicode/numberformatter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

namespace tess {

namespace {

// "%@" stands for any text: a name, a number (written the presentation locale's way), or, in a
// template that wraps texts, a text of its own. "%d" stands for a code (a status or an error number),
// kept exactly as written: a code is no quantity, and "-25,300" would name another code.
enum class Placeholder { text, code };

struct TemplateParts {
    // One more literal than placeholders: the text before the first, between each two, after the last.
    std::vector<std::string> literals;
    std::vector<Placeholder> placeholders;
};

TemplateParts templateParts(std::string_view text)
{
    TemplateParts parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%' || (text[i + 1] != '@' && text[i + 1] != 'd'))
            continue;
        parts.literals.emplace_back(text.substr(start, i - start));
        parts.placeholders.push_back(text[i + 1] == '@' ? Placeholder::text : Placeholder::code);
        start = i + 2;
        ++i;
    }
    parts.literals.emplace_back(text.substr(start));
    return parts;
}

bool isTemplate(std::string_view english)
{
    return !templateParts(english).placeholders.empty();
}

struct CompiledMatcher {
    TessellariumConsumerMainCopy::TemplateMatcher matcher;
    std::unique_ptr<icu::RegexPattern> pattern;
    std::vector<Placeholder> placeholders;
    // The literal text before the first placeholder and after the last one, and the literals between:
    // a text that does not begin and end with the first two and hold the others cannot match, and is
    // passed over without running the expression.
    std::string prefix;
    std::string suffix;
    std::vector<std::string> inner;

    bool mayMatch(std::string_view text) const
    {
        if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
            !text.ends_with(suffix))
            return false;
        return std::all_of(inner.begin(), inner.end(), [&](const std::string& literal) {
            return text.find(literal) != std::string_view::npos;
        });
    }
};

std::size_t characterCount(std::string_view text)
{
    auto unicode = icutext::toUnicode(text);
    return static_cast<std::size_t>(unicode.countChar32());
}

// The template's text without its placeholders, in characters.
std::size_t literalLength(std::string_view english)
{
    std::string literal;
    for (const auto& piece : templateParts(english).literals)
        literal += piece;
    return characterCount(literal);
}

bool isLetter(UChar32 c)
{
    return u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

// Every character of a literal matches itself: ASCII punctuation and symbols take a backslash, which
// ICU reads as "this character"; letters, digits and other characters stand for themselves.
std::string escapeLiteral(std::string_view piece)
{
    std::string out;
    for (char c : piece) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u) && c != ' ')
            out += '\\';
        out += c;
    }
    return out;
}

constexpr std::string_view kNotWordBefore = "(?<![\\p{L}\\p{M}])";
constexpr std::string_view kNotWordAfter = "(?![\\p{L}\\p{M}])";

// The pattern of a template. A literal piece that begins (or ends) with a letter next to a captured
// part must meet that part at a word boundary: otherwise "%@d" would read "Finished" as "Finishe" + "d"
// and put a translated unit around the stub of an unrelated word.
std::string patternFor(std::string_view english)
{
    const auto parts = templateParts(english);
    const auto& pieces = parts.literals;
    std::string pattern = "^";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        if (i > 0)
            pattern += parts.placeholders[i - 1] == Placeholder::code ? "(-?[0-9]+)" : "(.*?)";
        if (piece.empty())
            continue;
        auto unicode = icutext::toUnicode(piece);
        if (i > 0 && isLetter(unicode.char32At(0)))
            pattern += kNotWordBefore;
        pattern += escapeLiteral(piece);
        if (i + 1 < pieces.size() && isLetter(unicode.char32At(unicode.moveIndex32(unicode.length(), -1))))
            pattern += kNotWordAfter;
    }
    pattern += "$";
    return pattern;
}

const std::vector<CompiledMatcher>& compiledMatchers()
{
    static const std::vector<CompiledMatcher> matchers = [] {
        std::vector<TessellariumConsumerMainCopy::Entry> templates;
        for (const auto& entry : TessellariumConsumerMainCopy::table())
            if (isTemplate(entry.english))
                templates.push_back(entry);
        // The most specific format first: "Status: %@ · %@" is tried before "Status: %@".
        std::stable_sort(templates.begin(), templates.end(), [](const auto& a, const auto& b) {
            return literalLength(a.english) > literalLength(b.english);
        });
        std::vector<CompiledMatcher> compiled;
        for (auto& entry : templates) {
            std::string expression = patternFor(entry.english);
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
                icutext::toUnicode(expression), UREGEX_DOTALL, parseError, status));
            if (U_FAILURE(status) || !pattern)
                continue;
            auto parts = templateParts(entry.english);
            std::vector<std::string> inner;
            for (std::size_t i = 1; i + 1 < parts.literals.size(); ++i)
                if (!parts.literals[i].empty())
                    inner.push_back(parts.literals[i]);
            compiled.push_back({{std::move(entry), std::move(expression)},
                                std::move(pattern),
                                std::move(parts.placeholders),
                                parts.literals.front(),
                                parts.literals.back(),
                                std::move(inner)});
        }
        return compiled;
    }();
    return matchers;
}

// A template whose captured parts are themselves texts: the tray's "Waiting. " before the detail of
// the work it waits for, a label before its value ("%@: %@", also a log line's own words before the
// detail it passes on), and a failure's or a log line's own words before the cause ("%@ failed. %@",
// "Install preparation failed: %@"). Those parts are translated on their own, each as a whole text. Every
// other template captures names and numbers, and a name must never be read as one of the table's texts.
bool capturesCopyText(const TessellariumConsumerMainCopy::Entry& entry)
{
    static const std::set<std::string, std::less<>> keys = {
        "consumer.tray.waiting-detail.format",
        "consumer.error.stage-failed.format",
        "consumer.log.step-failed.format",
        "consumer.window.last-backup-stopped.format",
        "consumer.engine.preparing-for-backup.format",
        "consumer.engine.not-ready-for-backup.format",
        "consumer.engine.no-incomplete-snapshot.format",
        "consumer.engine.folder-listing-failed.format",
        "consumer.engine.source-entry-read-failed.format",
        "consumer.warp.not-started.format",
        "consumer.warp.finder-request-declined.format",
        "consumer.warp.cache-maintenance-failed.format",
        "consumer.warp.finder-handoff-unprocessed.format",
        "consumer.warp.finder-handoff-unreadable.format",
        "consumer.warp.finder-handoff-untrusted.format",
        "consumer.warp.finder-handoff-skipped.format",
        "consumer.warp.finder-handoff-not-quarantined.format",
        "consumer.warp.file-provider-reset-continued.format",
        "consumer.warp.file-provider-registration-failed.format",
        "consumer.warp.file-provider-guarded-registration-failed.format",
        "consumer.warp.file-provider-removal-reported.format",
        "consumer.setup.finder-setup-failed.format",
        "consumer.setup.consumer-mac-preparation-failed.format",
        "consumer.setup.mac-preparation-failed.format",
        "consumer.maintenance.cleanup-stopped.format",
        "consumer.tray.status-pair.format",
        "consumer.diagnostics.figure-pair.format",
    };
    return keys.contains(entry.key);
}

// A template of the diagnostics window's figures ("%@ of %@", "%@ files"): it reads only a text whose
// captured parts are figures (a number, an amount, a percentage), never a name that has " of " in it.
bool capturesFiguresOnly(const TessellariumConsumerMainCopy::Entry& entry)
{
    return entry.key.starts_with("consumer.diagnostics.") &&
           entry.key != "consumer.diagnostics.figure-pair.format";
}

// A number, an amount or a percentage, alone: figures joined by a dot are read one by one by the
// format of the dot between them.
bool isFigure(std::string_view captured)
{
    if (captured.find("\u2022") != std::string_view::npos)
        return false;
    return captured == "Zero KB" ||
           (!captured.empty() && std::isdigit(static_cast<unsigned char>(captured.front())));
}

// A template one of whose captured parts is the system's reason for a failure, in parentheses: that
// part reads in the chosen language when it is one of the reasons the table words; the others are names.
bool capturesSystemReason(const TessellariumConsumerMainCopy::Entry& entry)
{
    return entry.key == "consumer.engine.upload-unreadable-file.format";
}

// An amount ("104.9 MB", "45%", "2.5 MB/s") with its number written the locale's way and its unit
// kept; any other text unchanged (a file name that begins with a number is no amount).
std::string localizeAmountText(const std::string& text, TessellariumLanguage selection,
                               const TessellariumLocaleEnvironment& env)
{
    static const std::set<std::string, std::less<>> units = {"%",     " KB",   " MB",   " GB",   " TB",
                                                             " KB/s", " MB/s", " GB/s", " bytes"};
    const auto end = text.find_first_not_of("0123456789.");
    if (end == std::string::npos || end == 0 || !units.contains(std::string_view(text).substr(end)))
        return text;
    return TessellariumConsumerMainCopy::localizeNumberText(text.substr(0, end), selection, env) +
           text.substr(end);
}

// The tray's waiting detail wraps a whole text of the table and is tried first: otherwise a step format
// such as "%@ of %@: Checking protected storage." would take "Waiting. 1" for its first number. Every
// other template, a failure's prefix included, comes in its place by length, so that the most specific
// format that covers the whole text is the one that reads it.
bool isTriedFirst(const TessellariumConsumerMainCopy::Entry& entry)
{
    return entry.key == "consumer.tray.waiting-detail.format";
}

const std::vector<const CompiledMatcher*>& matcherOrder()
{
    static const std::vector<const CompiledMatcher*> order = [] {
        std::vector<const CompiledMatcher*> result;
        for (const auto& compiled : compiledMatchers())
            if (isTriedFirst(compiled.matcher.entry))
                result.push_back(&compiled);
        for (const auto& compiled : compiledMatchers())
            if (!isTriedFirst(compiled.matcher.entry))
                result.push_back(&compiled);
        return result;
    }();
    return order;
}

std::string keyedLookup(const TessellariumConsumerMainCopy::Entry& entry, TessellariumLanguage selection,
                        const Bundle& bundle, const TessellariumLocaleEnvironment& env)
{
    return localizedString(entry.key, entry.english, selection, bundle, env);
}

// The entry of `key` in the table of `language`'s folder of the bundle, or `fallback`.
std::string languageTableString(const Bundle& bundle, TessellariumLanguage language, std::string_view key,
                                std::string_view fallback)
{
    if (language == TessellariumLanguage::systemDefault)
        return std::string(fallback);
    return bundle.resourceLocalizedString(language.rawValue(), "lproj", key, fallback);
}

} // namespace

std::string localizedString(std::string_view key, std::string_view english, TessellariumLanguage selection,
                            const Bundle& bundle, const TessellariumLocaleEnvironment& env)
{
    auto effective = TessellariumLanguage::resolved(selection, env.preferredLanguages);
    // The English table is the one that words the program for this desktop (a computer, the file
    // manager, the cloud folder where the built-in texts still name another platform's things): a
    // language without its own entry falls back to it, not to the built-in text.
    const std::string fallback = effective != TessellariumLanguage::english
                                     ? languageTableString(bundle, TessellariumLanguage::english, key, english)
                                     : std::string(english);
    return languageTableString(bundle, effective, key, fallback);
}

std::vector<std::shared_ptr<const void>>
TessellariumConsumerMainCopy::tablesRead(TessellariumLanguage selection, const Bundle& bundle,
                                         const TessellariumLocaleEnvironment& env)
{
    // The same tables localizedString reads: the English one and the effective language's.
    auto effective = TessellariumLanguage::resolved(selection, env.preferredLanguages);
    std::vector<std::shared_ptr<const void>> tables;
    for (auto language : {TessellariumLanguage(TessellariumLanguage::english), effective})
        tables.push_back(language == TessellariumLanguage::systemDefault
                             ? nullptr
                             : bundle.resourceStringsTable(language.rawValue(), "lproj"));
    return tables;
}

std::string languageDisplayName(TessellariumLanguage language, TessellariumLanguage selection,
                                const Bundle& bundle, const TessellariumLocaleEnvironment& env)
{
    return localizedString(language.nameKey(), language.englishName(), selection, bundle, env);
}

std::string fillFormat(std::string_view format, const std::vector<std::string>& arguments)
{
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '@' || format[i + 1] == 'd') {
            if (next < arguments.size())
                out += arguments[next];
            ++next;
            ++i;
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Positional form "%2$@" (or "%2$d"), as translators reorder arguments.
        std::size_t j = i + 1;
        std::size_t position = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && position < 1000) {
            position = position * 10 + static_cast<std::size_t>(format[j] - '0');
            ++j;
        }
        if (j > i + 1 && position > 0 && j + 1 < format.size() && format[j] == '$' &&
            (format[j + 1] == '@' || format[j + 1] == 'd')) {
            if (position <= arguments.size())
                out += arguments[position - 1];
            i = j + 1;
            continue;
        }
        out += format[i];
    }
    return out;
}

std::string localizedFormattedString(std::string_view englishFormat, TessellariumLanguage selection,
                                     const Bundle& bundle, const std::vector<std::string>& arguments,
                                     const TessellariumLocaleEnvironment& env)
{
    const auto& entries = TessellariumConsumerMainCopy::entriesByEnglish();
    auto found = entries.find(std::string(englishFormat));
    std::string format = found == entries.end() ? std::string(englishFormat)
                                                : keyedLookup(found->second, selection, bundle, env);
    return fillFormat(format, arguments);
}

const std::unordered_map<std::string, TessellariumConsumerMainCopy::Entry>&
TessellariumConsumerMainCopy::entriesByEnglish()
{
    static const std::unordered_map<std::string, Entry> map = [] {
        std::unordered_map<std::string, Entry> result;
        for (const auto& entry : table())
            result.emplace(entry.english, entry);
        return result;
    }();
    return map;
}

const std::unordered_map<std::string, TessellariumConsumerMainCopy::Entry>&
TessellariumConsumerMainCopy::supplementalEntriesByText()
{
    static const std::unordered_map<std::string, Entry> map = [] {
        const std::vector<std::string> sameKey = {
            "Add",
            "Advanced",
            "Backup level",
            "Exclusions",
            "Full Disk Access",
            "Internet",
            "Language",
            "Other selected · Review",
            "Protection level",
            "Protection level · Backup level",
            "Setup",
            "Setup options",
            "Tessellarium setups",
            "Storage overview",
            "Use System Default to follow a supported Mac language; otherwise Tessellarium uses English.",
            "Ziz3 Oreve",
            "What to do",
        };
        const std::vector<Entry> otherFamily = {
            {"consumer.internet.direction.upload", "Upload"},
            {"consumer.internet.policy.pause", "Pause"},
            {"customer-message.sending-button", "Sending"},
            {"file-provider.progress.updating.title", "Updating Zira"},
            {"consumer.recovery.action.hide", "Hide"},
            {"consumer.setup.action.manage-account", "Manage account"},
        };
        std::unordered_map<std::string, Entry> result;
        for (const auto& text : sameKey)
            result.emplace(text, Entry{text, text});
        for (const auto& entry : otherFamily)
            result.emplace(entry.english, entry);
        return result;
    }();
    return map;
}

const std::vector<TessellariumConsumerMainCopy::TemplateMatcher>&
TessellariumConsumerMainCopy::templateMatchers()
{
    static const std::vector<TemplateMatcher> matchers = [] {
        std::vector<TemplateMatcher> result;
        for (const auto& compiled : compiledMatchers())
            result.push_back(compiled.matcher);
        return result;
    }();
    return matchers;
}

std::string TessellariumConsumerMainCopy::translate(std::string_view text, TessellariumLanguage selection,
                                                    const Bundle& bundle,
                                                    const TessellariumLocaleEnvironment& env)
{
    std::string owned(text);
    if (auto found = entriesByEnglish().find(owned); found != entriesByEnglish().end())
        return keyedLookup(found->second, selection, bundle, env);
    if (auto found = supplementalEntriesByText().find(owned); found != supplementalEntriesByText().end())
        return keyedLookup(found->second, selection, bundle, env);
    // A text the language tables hold under its own sentence (an error, a state or a log line the
    // program words by itself): that is also how a cause behind a failure's prefix is found.
    if (auto sentence = localizedString(owned, owned, selection, bundle, env); sentence != owned)
        return sentence;
    if (auto reason = translatedSystemReasonSentence(owned, selection, bundle, env))
        return *reason;

    auto unicode = icutext::toUnicode(text);
    for (const CompiledMatcher* tried : matcherOrder()) {
        if (!tried->mayMatch(text))
            continue;
        const CompiledMatcher& compiled = *tried;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(compiled.pattern->matcher(unicode, status));
        if (U_FAILURE(status) || !matcher || !matcher->find(status) || U_FAILURE(status))
            continue;
        // The match has to cover the whole text: "$" also matches before a final line break.
        if (matcher->start(status) != 0 || matcher->end(status) != unicode.length() || U_FAILURE(status))
            continue;
        std::vector<std::string> captures;
        for (int32_t group = 1; group <= matcher->groupCount(); ++group)
            captures.push_back(matcher->start(group, status) < 0 || U_FAILURE(status)
                                   ? std::string()
                                   : icutext::toUtf8(matcher->group(group, status)));
        if (capturesFiguresOnly(compiled.matcher.entry) &&
            !std::all_of(captures.begin(), captures.end(), isFigure))
            continue;
        std::vector<std::string> arguments;
        for (int32_t group = 1; group <= matcher->groupCount(); ++group) {
            if (matcher->start(group, status) < 0 || U_FAILURE(status))
                continue;
            auto captured = captures[static_cast<std::size_t>(group - 1)];
            const auto index = static_cast<std::size_t>(group - 1);
            if (index < compiled.placeholders.size() && compiled.placeholders[index] == Placeholder::code) {
                arguments.push_back(std::move(captured));
                continue;
            }
            std::string argument;
            if (capturesCopyText(compiled.matcher.entry) || capturesFiguresOnly(compiled.matcher.entry))
                argument = translate(captured, selection, bundle, env);
            else if (const auto* reason =
                         capturesSystemReason(compiled.matcher.entry) ? systemReasonEntry(captured) : nullptr)
                argument = keyedLookup(*reason, selection, bundle, env);
            if (argument.empty() || argument == captured)
                argument = localizeNumberText(captured, selection, env);
            if (argument == captured)
                argument = localizeAmountText(captured, selection, env);
            arguments.push_back(std::move(argument));
        }
        return fillFormat(keyedLookup(compiled.matcher.entry, selection, bundle, env), arguments);
    }
    return owned;
}

std::string TessellariumConsumerMainCopy::localizeNumberText(std::string_view text,
                                                             TessellariumLanguage selection,
                                                             const TessellariumLocaleEnvironment& env)
{
    // Only plain numbers are localized; a number with an explicit plus sign is left as written.
    const auto number = text.starts_with('+') ? std::nullopt : Decimal::parse(text);
    if (!number)
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    auto locale = icutext::locale(TessellariumLanguage::presentationLocale(selection, env));
    auto formatter = icu::number::NumberFormatter::withLocale(locale).precision(
        icu::number::Precision::fixedFraction(static_cast<int32_t>(number->scale())));
    auto formatted =
        formatter.formatDecimal(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
    auto result = formatted.toString(status);
    if (U_FAILURE(status) || result.isEmpty())
        return std::string(text);
    return icutext::toUtf8(result);
}

} // namespace tess
