#include "core/TessellariumActivityLogFile.h"

#include "core/IcuText.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Bip39.h"
#include "platform/base/Paths.h"

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The file counts time in seconds since 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateUnixSeconds = 978'307'200.0;

std::string processHomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return {};
}

// What a text needs for a rule to match anywhere in it, seen in one plain pass: a text without it
// is left as the rule would leave it, without running the rule's search.
bool containsAt(const icu::UnicodeString& text)
{
    return text.indexOf(u'@') >= 0;
}

bool containsKeyMode(const icu::UnicodeString& text)
{
    const std::u16string_view units(text.getBuffer(), static_cast<std::size_t>(std::max(text.length(), 0)));
    return units.find(u"_live_") != std::u16string_view::npos ||
           units.find(u"_test_") != std::u16string_view::npos;
}

// A run of at least `length` ASCII hexadecimal digits (what the rules' [0-9A-Fa-f] matches, also
// without regard to case: no other character folds to one of them).
bool containsHexRun(const icu::UnicodeString& text, std::size_t length)
{
    const char16_t* units = text.getBuffer();
    std::size_t run = 0;
    for (int32_t index = 0; index < text.length(); ++index) {
        const char16_t unit = units[index];
        const bool hex = (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') ||
                         (unit >= u'A' && unit <= u'F');
        run = hex ? run + 1 : 0;
        if (run >= length)
            return true;
    }
    return false;
}

bool containsLabelledHex(const icu::UnicodeString& text)
{
    return containsHexRun(text, 32);
}
bool containsLongHex(const icu::UnicodeString& text)
{
    return containsHexRun(text, 96);
}
bool containsTwoSlashes(const icu::UnicodeString& text)
{
    const int32_t first = text.indexOf(u'/');
    return first >= 0 && text.indexOf(u'/', first + 1) >= 0;
}

// The byte form of the checks above, for a text of ASCII characters only: true when the text has
// none of what any rule needs and is no longer than `limit`; false for every other text.
bool asciiTextNeedsNoRule(std::string_view text, std::size_t limit)
{
    if (text.size() > limit)
        return false;
    std::size_t hexRun = 0;
    std::size_t slashes = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || c == '@')
            return false;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        hexRun = hex ? hexRun + 1 : 0;
        if (hexRun >= 32)
            return false;
        if (c == '/' && ++slashes >= 2)
            return false;
    }
    return text.find("_live_") == std::string_view::npos && text.find("_test_") == std::string_view::npos;
}

bool isAsciiLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The local-path rule below, for a text of printable ASCII characters where it is the only rule that
// may match (see `asciiTextNeedsOnlyThePathRule`), without the text's round trip through UTF-16 and
// the pattern's search. There the rule's classes come down to bytes: white space is only the space,
// so a match is a slash not after a letter or digit, a run of other characters than a space or a
// slash (taken whole, as the possessive run takes it) closed by a slash, and every character up to
// the next space. Nothing when the result would be longer than `limit`, which the cut after the
// rules would then shorten.
std::optional<std::string> withoutLocalPathsInPlainAscii(const std::string& text, std::size_t limit)
{
    std::string result;
    std::size_t copiedUpTo = 0;
    std::size_t position = 0;
    while ((position = text.find('/', position)) != std::string::npos) {
        if (position > 0 && isAsciiLetterOrDigit(text[position - 1])) {
            ++position;
            continue;
        }
        std::size_t runEnd = position + 1;
        while (runEnd < text.size() && text[runEnd] != ' ' && text[runEnd] != '/')
            ++runEnd;
        if (runEnd == position + 1 || runEnd == text.size() || text[runEnd] != '/') {
            ++position;
            continue;
        }
        std::size_t matchEnd = text.find(' ', runEnd);
        if (matchEnd == std::string::npos)
            matchEnd = text.size();
        result.append(text, copiedUpTo, position - copiedUpTo);
        result.append("<local-path>");
        copiedUpTo = matchEnd;
        position = matchEnd;
    }
    if (copiedUpTo == 0 && result.empty()) {
        if (text.size() > limit)
            return std::nullopt;
        return text;
    }
    result.append(text, copiedUpTo, std::string::npos);
    if (result.size() > limit)
        return std::nullopt;
    return result;
}

// Whether the text is printable ASCII with nothing that a rule before the local-path rule needs (the
// byte form of their checks, as in `asciiTextNeedsNoRule`).
bool asciiTextNeedsOnlyThePathRule(std::string_view text)
{
    std::size_t hexRun = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '@')
            return false;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        hexRun = hex ? hexRun + 1 : 0;
        if (hexRun >= 32)
            return false;
    }
    return text.find("_live_") == std::string_view::npos && text.find("_test_") == std::string_view::npos;
}

struct RedactionRule {
    const char* pattern;
    const char* placeholder;
    bool (*mayMatch)(const icu::UnicodeString& text);
};

// Applied one after the other, each to every non-overlapping match, leftmost first. The e-mail rule
// starts a match only where a run of address characters starts (or where the previous match ended),
// which finds exactly the matches a plain scan would, without rescanning a long run from every one
// of its characters.
constexpr RedactionRule kRedactionRules[] = {
    {R"((?:\G|(?<![\w.+\-]))[\w.+\-]++@[\w.\-]+\.[A-Za-z]{2,})", "<email-redacted>", containsAt},
    {R"(\b(?:sk|pk)_(?:live|test)_[A-Za-z0-9]+\b)", "<credential-redacted>", containsKeyMode},
    // A hexadecimal value that its own label names as a secret ("transactionNonce": "…", nonce=…,
    // HMAC key …). Bare 64-digit values stay: block and transaction IDs are those, and a bug report
    // needs them. The label's parts are bounded so that a long word cannot make the search slow.
    {R"((?i)(\b\w{0,32}?(?:nonce|secret|hmac|private|password|passphrase|token|seed|key)\w{0,32}["']?\s{0,3}[:=]?)"
     R"(\s{0,3}["']?))"
     R"([0-9A-Fa-f]{32,}\b)",
     "$1<private-value-redacted>", containsLabelledHex},
    // Long private values.
    {R"(\b[0-9A-Fa-f]{96,}\b)", "<private-value-redacted>", containsLongHex},
    {R"((?<![A-Za-z0-9])/(?:[^\s/]++/)+\S*)", "<local-path>", containsTwoSlashes},
};

struct CompiledRule {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString placeholder;
    bool (*mayMatch)(const icu::UnicodeString& text);
};

// The log's queue thread may still be writing while the process exits: the rules and the known secrets
// are never destroyed, so that a line redacted then reads no freed rule or secret.
const std::vector<CompiledRule>& compiledRedactionRules()
{
    static const auto& rules = *new const std::vector<CompiledRule>([] {
        std::vector<CompiledRule> compiled;
        for (const auto& rule : kRedactionRules) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError{};
            std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(rule.pattern), 0, parseError, status));
            if (U_FAILURE(status))
                std::abort(); // a pattern of this file that does not compile is a build fault
            compiled.push_back(
                {std::move(pattern), icu::UnicodeString::fromUTF8(rule.placeholder), rule.mayMatch});
        }
        return compiled;
    }());
    return rules;
}

void replaceAll(std::string& text, std::string_view needle, std::string_view replacement)
{
    if (needle.empty())
        return;
    std::string result;
    std::size_t from = 0;
    for (auto found = text.find(needle); found != std::string::npos; found = text.find(needle, from)) {
        result.append(text, from, found - from);
        result.append(replacement);
        from = found + needle.size();
    }
    if (from == 0)
        return;
    result.append(text, from, std::string::npos);
    text = std::move(result);
}

std::optional<std::string> readLogFile(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    // Sized once: a file past its size limit would otherwise be held about twice while it is read.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
}

// A temporary file beside the target, then a replacing rename: readers see the old or the new
// content, never a part. The temporary file is owner-only from its creation.
bool writeAtomically(const fs::path& path, std::string_view bytes)
{
    try {
        writeFileAtomically(path, bytes, 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool setOwnerOnly(const fs::path& path)
{
    std::error_code error;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    return !error;
}

std::mutex& knownSecretsMutex()
{
    static auto& mutex = *new std::mutex;
    return mutex;
}

// The most recent secrets the program holds, hidden wherever they appear, whatever labels them.
std::deque<std::string>& knownSecrets()
{
    static auto& secrets = *new std::deque<std::string>;
    return secrets;
}

constexpr std::size_t kKnownSecretLimit = 32;
constexpr std::size_t kShortestKnownSecret = 16;
constexpr std::size_t kShortestSeedPhrase = 12;

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isWordCharacter(char c)
{
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether the text has twelve words in a row, apart only by white space, each of three to eight ASCII
// letters: what a recovery phrase needs before any of its words is looked up in the list. A report
// naming a file has none (its path's slashes part the words), and looking up each of its words cost
// more than the rest of the redaction.
bool mayHoldSeedPhrase(const std::string& text)
{
    std::size_t run = 0;
    bool blanksBefore = true;
    std::size_t position = 0;
    while (position < text.size()) {
        if (!isWordCharacter(text[position])) {
            if (!isBlank(text[position]))
                blanksBefore = false;
            ++position;
            continue;
        }
        const auto begin = position;
        bool letters = true;
        while (position < text.size() && isWordCharacter(text[position])) {
            letters = letters && isAsciiLetter(text[position]);
            ++position;
        }
        const auto length = position - begin;
        if (!letters || length < 3 || length > 8) {
            run = 0;
        } else {
            run = (run > 0 && blanksBefore) ? run + 1 : 1;
            if (run >= kShortestSeedPhrase)
                return true;
        }
        blanksBefore = true;
    }
    return false;
}

// A recovery phrase: twelve or more recovery-phrase list words in a row, apart only by white space.
// Only list words count, so an ordinary sentence of short words stays readable.
std::string withoutSeedPhrases(const std::string& text)
{
    struct Word {
        std::size_t begin;
        std::size_t end;
    };
    std::string result;
    std::size_t copiedUpTo = 0;
    std::vector<Word> run;
    const auto closeRun = [&] {
        if (run.size() >= kShortestSeedPhrase) {
            result.append(text, copiedUpTo, run.front().begin - copiedUpTo);
            result.append("<credential-redacted>");
            copiedUpTo = run.back().end;
        }
        run.clear();
    };
    std::size_t position = 0;
    while (position < text.size()) {
        if (!isWordCharacter(text[position])) {
            ++position;
            continue;
        }
        const auto begin = position;
        while (position < text.size() && isWordCharacter(text[position]))
            ++position;
        std::string word = text.substr(begin, position - begin);
        bool listWord =
            word.size() >= 3 && word.size() <= 8 && std::all_of(word.begin(), word.end(), isAsciiLetter);
        if (listWord)
            listWord = bip39::indexOfWord(lowercasedPOSIX(word)) >= 0;
        if (!listWord) {
            closeRun();
            continue;
        }
        if (!run.empty()) {
            const auto gapBegin = run.back().end;
            const bool blanksOnly = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(gapBegin),
                                                text.begin() + static_cast<std::ptrdiff_t>(begin), isBlank);
            if (!blanksOnly)
                closeRun();
        }
        run.push_back({begin, position});
    }
    closeRun();
    if (copiedUpTo == 0)
        return text;
    result.append(text, copiedUpTo, std::string::npos);
    return result;
}

} // namespace

void redactSecretInActivityLog(std::string_view secret)
{
    if (secret.size() < kShortestKnownSecret)
        return; // too short to tell from ordinary text
    std::lock_guard lock(knownSecretsMutex());
    auto& secrets = knownSecrets();
    if (std::find(secrets.begin(), secrets.end(), secret) != secrets.end())
        return;
    secrets.emplace_back(secret);
    if (secrets.size() > kKnownSecretLimit)
        secrets.pop_front();
}

std::string redactedActivityLogText(std::string_view text, std::string_view homeFolder)
{
    std::string withoutHome(text);
    // A home folder given with a trailing slash names the same folder; the root folder as "home"
    // would turn every slash into a placeholder and is no home to hide.
    while (homeFolder.size() > 1 && homeFolder.back() == '/')
        homeFolder.remove_suffix(1);
    if (homeFolder.size() > 1)
        replaceAll(withoutHome, homeFolder, "<home>");
    {
        std::lock_guard lock(knownSecretsMutex());
        for (const auto& secret : knownSecrets())
            replaceAll(withoutHome, secret, "<private-value-redacted>");
    }
    if (mayHoldSeedPhrase(withoutHome))
        withoutHome = withoutSeedPhrases(withoutHome);
    // Most texts (a source's name, a short report) need none of the rules: one of only ASCII
    // characters reads the same in UTF-16 unit by unit, so the rules' own checks of what they need
    // give the same answer on its bytes, and a text no rule may change, short enough to stay whole,
    // comes back as it is, without its round trip through UTF-16.
    if (asciiTextNeedsNoRule(withoutHome, TessellariumActivityLogFile::kMaximumFieldLength))
        return withoutHome;
    // A report naming a file (a backup reports one or more a file) needs the local-path rule alone.
    if (asciiTextNeedsOnlyThePathRule(withoutHome)) {
        if (auto plain =
                withoutLocalPathsInPlainAscii(withoutHome, TessellariumActivityLogFile::kMaximumFieldLength))
            return std::move(*plain);
    }

    auto redacted = icu::UnicodeString::fromUTF8(withoutHome);
    const auto& rules = compiledRedactionRules();
    // What a matcher points at between texts; made before the matchers, so that it outlives them.
    thread_local const icu::UnicodeString nothing;
    // One matcher per rule and thread, reset onto each text: making a matcher costs more than
    // running it on a short report.
    thread_local std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
    if (matchers.size() != rules.size()) {
        matchers.clear();
        for (const auto& rule : rules) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(status));
            matchers.push_back(U_SUCCESS(status) ? std::move(matcher) : nullptr);
        }
    }
    for (std::size_t index = 0; index < rules.size(); ++index) {
        auto* matcher = matchers[index].get();
        if (!matcher || !rules[index].mayMatch(redacted))
            continue;
        UErrorCode status = U_ZERO_ERROR;
        matcher->reset(redacted);
        icu::UnicodeString replaced = matcher->replaceAll(rules[index].placeholder, status);
        // The matcher keeps no hold on a text that is about to go.
        matcher->reset(nothing);
        if (U_SUCCESS(status))
            redacted = std::move(replaced);
    }
    icutext::cutToUserPerceivedCharacters(redacted, TessellariumActivityLogFile::kMaximumFieldLength);
    std::string result;
    redacted.toUTF8String(result);
    return result;
}

namespace {

// Appends the text as the JSON library writes a string. A backup reports a line or more a file, and
// building the library's object of five members for each line cost more than redacting it: printable
// ASCII, by far the usual text, is written here (only a quotation mark and a backslash need escaping
// there); anything else goes through the library, byte for byte as before, including its refusal
// of a text that is not UTF-8.
bool appendJsonString(std::string& out, std::string_view text)
{
    // One look at the text tells both whether it is plain and whether it needs any escape: a text
    // without either mark (most reports) is copied whole rather than a character at a time.
    bool plain = true;
    bool escapes = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            plain = false;
            break;
        }
        escapes = escapes || c == '"' || c == '\\';
    }
    if (!plain) {
        try {
            out += nlohmann::json(text).dump();
            return true;
        } catch (const nlohmann::json::exception&) {
            return false;
        }
    }
    out.push_back('"');
    if (!escapes) {
        out.append(text);
    } else {
        for (const char c : text) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(c);
        }
    }
    out.push_back('"');
    return true;
}

} // namespace

std::optional<std::string> encodeActivityLogLine(const TessellariumActivityLogEntry& entry)
{
    auto sinceReference = std::chrono::duration<double>(entry.recordedAt.time_since_epoch()).count() -
                          kReferenceDateUnixSeconds;
    // The members in the order the library writes an object's: by name.
    std::string line;
    line.reserve(96 + entry.message.size() + entry.source.size());
    line += "{\"id\":";
    if (!appendJsonString(line, entry.id.uuidString()))
        return std::nullopt;
    line += ",\"kind\":";
    if (!appendJsonString(line, rawValue(entry.kind)))
        return std::nullopt;
    line += ",\"message\":";
    if (!appendJsonString(line, entry.message))
        return std::nullopt;
    line += ",\"recordedAt\":";
    line += nlohmann::json(sinceReference).dump();
    line += ",\"source\":";
    if (!appendJsonString(line, entry.source))
        return std::nullopt;
    line.push_back('}');
    return line;
}

namespace {

// Reads a line exactly as encodeActivityLogLine writes one of printable ASCII: its five members in
// their order, strings escaping only a quotation mark and a backslash, the time as a JSON number, no
// blanks. A prune reads back up to 2,000 lines at a time, and building the library's object for each
// cost several times what writing the line did. Anything else (another order, other escapes, blanks,
// other characters, a malformed number) gives nothing here and is read by the library as before, so
// a line reads the same either way.
class PlainLineReader {
public:
    explicit PlainLineReader(std::string_view line) : line_(line) {}

    bool literal(std::string_view text)
    {
        if (line_.substr(position_, text.size()) != text)
            return false;
        position_ += text.size();
        return true;
    }

    bool string(std::string& out)
    {
        if (!literal("\""))
            return false;
        out.clear();
        while (position_ < line_.size()) {
            // The plain run up to the next mark goes over at once.
            auto end = position_;
            while (end < line_.size()) {
                const auto byte = static_cast<unsigned char>(line_[end]);
                if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x7F)
                    break;
                ++end;
            }
            out.append(line_.substr(position_, end - position_));
            position_ = end;
            if (position_ >= line_.size())
                return false;
            const auto byte = static_cast<unsigned char>(line_[position_++]);
            if (byte == '"')
                return true;
            if (byte < 0x20 || byte >= 0x7F)
                return false;
            if (byte == '\\') {
                if (position_ >= line_.size())
                    return false;
                const char escaped = line_[position_++];
                if (escaped != '"' && escaped != '\\')
                    return false;
                out.push_back(escaped);
            }
        }
        return false;
    }

    // A number in JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(double& out)
    {
        const auto start = position_;
        const auto digits = [&] {
            const auto from = position_;
            while (position_ < line_.size() && line_[position_] >= '0' && line_[position_] <= '9')
                ++position_;
            return position_ - from;
        };
        if (position_ < line_.size() && line_[position_] == '-')
            ++position_;
        const auto integerStart = position_;
        const auto integerDigits = digits();
        if (integerDigits == 0 || (integerDigits > 1 && line_[integerStart] == '0'))
            return false;
        if (position_ < line_.size() && line_[position_] == '.') {
            ++position_;
            if (digits() == 0)
                return false;
        }
        if (position_ < line_.size() && (line_[position_] == 'e' || line_[position_] == 'E')) {
            ++position_;
            if (position_ < line_.size() && (line_[position_] == '+' || line_[position_] == '-'))
                ++position_;
            if (digits() == 0)
                return false;
        }
        const auto* first = line_.data() + start;
        const auto* last = line_.data() + position_;
        const auto [end, error] = std::from_chars(first, last, out);
        return error == std::errc() && end == last;
    }

    bool atEnd() const { return position_ == line_.size(); }

private:
    std::string_view line_;
    std::size_t position_ = 0;
};

// An entry from a line's members, however the line was read; nothing for an unknown id or kind, or a time
// far outside any real date (not convertible to a time point).
std::optional<TessellariumActivityLogEntry> activityLogEntryOf(const std::string& id, const std::string& kind,
                                                               double seconds, std::string source,
                                                               std::string message)
{
    auto uuid = UUID::fromString(id);
    auto entryKind = activityLogEntryKind(kind);
    if (!uuid || !entryKind || !std::isfinite(seconds) || std::fabs(seconds) > 1e12)
        return std::nullopt;
    TessellariumActivityLogEntry entry;
    entry.id = *uuid;
    entry.recordedAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds + kReferenceDateUnixSeconds)));
    entry.source = std::move(source);
    entry.kind = *entryKind;
    entry.message = std::move(message);
    return entry;
}

// The entry of a line encodeActivityLogLine wrote, or nothing when the line is not in that form.
std::optional<TessellariumActivityLogEntry> decodePlainActivityLogLine(std::string_view line,
                                                                       bool& inPlainForm)
{
    inPlainForm = false;
    PlainLineReader reader(line);
    std::string id;
    std::string kind;
    std::string message;
    std::string source;
    double seconds = 0;
    if (!reader.literal("{\"id\":") || !reader.string(id) || !reader.literal(",\"kind\":") ||
        !reader.string(kind) || !reader.literal(",\"message\":") || !reader.string(message) ||
        !reader.literal(",\"recordedAt\":") || !reader.number(seconds) || !reader.literal(",\"source\":") ||
        !reader.string(source) || !reader.literal("}") || !reader.atEnd())
        return std::nullopt;
    inPlainForm = true;
    return activityLogEntryOf(id, kind, seconds, std::move(source), std::move(message));
}

} // namespace

std::optional<TessellariumActivityLogEntry> decodeActivityLogLine(std::string_view line)
{
    bool inPlainForm = false;
    if (auto entry = decodePlainActivityLogLine(line, inPlainForm); entry || inPlainForm)
        return entry;
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    auto field = [&object](const char* key) -> const nlohmann::json* {
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    };
    const auto* id = field("id");
    const auto* recordedAt = field("recordedAt");
    const auto* source = field("source");
    const auto* kind = field("kind");
    const auto* message = field("message");
    if (!id || !recordedAt || !source || !kind || !message || !id->is_string() || !recordedAt->is_number() ||
        !source->is_string() || !kind->is_string() || !message->is_string())
        return std::nullopt;
    return activityLogEntryOf(id->get_ref<const std::string&>(), kind->get_ref<const std::string&>(),
                              recordedAt->get<double>(), source->get<std::string>(),
                              message->get<std::string>());
}

TessellariumActivityLogFile::TessellariumActivityLogFile(Options options)
    : options_(std::move(options)), homeFolder_(options_.homeFolder.value_or(processHomeFolder())),
      queue_(std::string(kQueueLabel))
{
    // The queue redacts, also while this object is destroyed at exit: the redaction's own process-wide
    // tables (rules, registered secrets, the word list) are made now, so that they are destroyed after
    // this object and not before.
    (void)redactedActivityLogText("abandon", homeFolder_);
}

TessellariumActivityLogFile& TessellariumActivityLogFile::shared()
{
    static TessellariumActivityLogFile file;
    return file;
}

fs::path TessellariumActivityLogFile::activityLogFileURL() const
{
    auto folder = options_.diagnosticsFolder.value_or(paths::applicationSupport() / "Diagnostics");
    fs::create_directories(folder);
    return folder / kFileName;
}

TessellariumActivityLogEntry
TessellariumActivityLogFile::redactedActivityLogEntry(const TessellariumActivityLogEntry& entry) const
{
    auto redacted = entry;
    redacted.source = redactedActivityLogText(entry.source, homeFolder_);
    redacted.message = redactedActivityLogText(entry.message, homeFolder_);
    return redacted;
}

void TessellariumActivityLogFile::persistActivityLogEntry(const TessellariumActivityLogEntry& entry)
{
    bool queue = false;
    {
        std::lock_guard guard(gatheringMutex_);
        gathered_.push_back(entry);
        queue = !std::exchange(gatheringQueued_, true);
    }
    if (queue)
        queue_.async([this] { appendGatheredOnQueue(); });
}

void TessellariumActivityLogFile::appendGatheredOnQueue()
{
    queue_.lingerUnlessWorkWaits(kAppendGathering);
    std::vector<TessellariumActivityLogEntry> entries;
    std::vector<TessellariumActivityLogEntry> room;
    room.reserve(std::max<std::size_t>(lastGatheredCount_, kGatheringRoom));
    {
        std::lock_guard guard(gatheringMutex_);
        entries.swap(gathered_);
        gathered_.swap(room);
        gatheringQueued_ = false;
    }
    lastGatheredCount_ = entries.size();
    for (auto& entry : entries)
        entry = redactedActivityLogEntry(entry);
    appendOnQueue(entries);
}

void TessellariumActivityLogFile::OpenFile::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::vector<TessellariumActivityLogEntry> TessellariumActivityLogFile::pruneActivityLogFile()
{
    return queue_.sync([&] { return pruneOnQueue(); });
}

void TessellariumActivityLogFile::appendOnQueue(const std::vector<TessellariumActivityLogEntry>& entries)
{
    // The lines go out in one write.
    std::string text;
    for (const auto& redacted : entries)
        if (auto line = encodeActivityLogLine(redacted)) {
            text += *line;
            text.push_back('\n');
        }
    if (text.empty())
        return;

    // The open file serves while it is still the one at its place: one removed or replaced by someone
    // else is left alone and the file at the place is opened (or created) again.
    struct stat opened {};
    if (open_.fd >= 0 && (::fstat(open_.fd, &opened) != 0 || opened.st_nlink == 0))
        open_.close();
    if (open_.fd < 0) {
        fs::path location;
        try {
            location = activityLogFileURL();
        } catch (const std::exception&) {
            return;
        }
        struct stat info {};
        if (::lstat(location.c_str(), &info) != 0) {
            if (!writeAtomically(location, text) || !setOwnerOnly(location))
                return;
            text.clear();
        }
        open_.fd = ::open(location.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (open_.fd < 0)
            return;
        open_.location = location;
    }
    if (!text.empty() && writeFully(open_.fd, text)) {
        open_.close();
        return;
    }

    if (::fstat(open_.fd, &opened) == 0 &&
        static_cast<std::uintmax_t>(opened.st_size) > kPruneSizeThreshold) {
        pruneOnQueue();
        return;
    }
    if (!lastActivityLogPruneDate_ || now() - *lastActivityLogPruneDate_ > kPruneInterval)
        pruneOnQueue();
}

std::vector<TessellariumActivityLogEntry> TessellariumActivityLogFile::pruneOnQueue()
{
    auto pruneTime = now();
    lastActivityLogPruneDate_ = pruneTime;
    fs::path location;
    try {
        location = activityLogFileURL();
    } catch (const std::exception&) {
        return {};
    }
    auto bytes = readLogFile(location);
    if (!bytes)
        return {};
    auto cutoff = pruneTime - kRetention;

    // The newest lines that are kept, read from the end: a file past its size limit holds several
    // times the lines that stay, which are not all decoded and held to drop most of them.
    std::vector<TessellariumActivityLogEntry> kept;
    std::string_view remaining(*bytes);
    while (!remaining.empty() && kept.size() < kMaximumLines) {
        const auto start = remaining.rfind('\n', remaining.size() - 1);
        const auto from = start == std::string_view::npos ? 0 : start + 1;
        const auto line = remaining.substr(from);
        remaining = remaining.substr(0, start == std::string_view::npos ? 0 : start);
        if (line.empty())
            continue;
        if (auto entry = decodeActivityLogLine(line); entry && entry->recordedAt >= cutoff)
            kept.push_back(std::move(*entry));
    }
    std::reverse(kept.begin(), kept.end());

    std::string content;
    for (const auto& entry : kept) {
        if (auto line = encodeActivityLogLine(entry)) {
            content += *line;
            content.push_back('\n');
        }
    }
    // The rewrite replaces the file: the next append opens the new one.
    open_.close();
    writeAtomically(location, content);
    setOwnerOnly(location);
    return kept;
}

} // namespace tess
