/*
 * Turns the helper's command line into settings, or into an exit status with the text to print.
 * The parser walks the arguments once, splits each flag into name and value, keeps the path and
 * block ID as given and sends the two numeric flags through the unsigned parser. That parser reads
 * the digits first and then has the underscores checked on the untouched text. The first error
 * ends the walk, and its message is joined to the usage text built from the flag table.
 */
#include "consensus-maintenance/ConsensusMaintenanceFlags.h"

#include "platform/base/AsciiText.h"

#include <array>
#include <cstdio>
#include <functional>

namespace tess {

namespace {

// Tells whether every underscore follows a digit or the base prefix and has a digit after it.
// `saw` holds the class of the last character: '^' at the start, '0' for a digit or prefix, '_'
// for an underscore, '!' for anything else. So "1_000" and "0x_1f" pass, while "_1", "1__0" and
// "1_" fail.
bool underscoresOK(const std::string& s)
{
    char saw = '^';
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (asciiLowercased(s[1]) == 'b' || asciiLowercased(s[1]) == 'o' || asciiLowercased(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = asciiLowercased(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && asciiLowercased(c) >= 'a' && asciiLowercased(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') {
                return false;
            }
            saw = '_';
            continue;
        }
        if (saw == '_') {
            return false;
        }
        saw = '!';
    }
    return saw != '_';
}

// Go's %q for the texts it puts in its messages.
std::string goQuoted(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, reach the last branch
    // unchanged. As negative chars they would compare below 0x20 and be escaped.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct FlagSpec {
    const char* name;
    const char* type;
    const char* help;
    const char* defaultText; // shown when not empty
};

// Rows print in this order. The parser does not read this table: it has its own list of names, and
// the default in force is the member initializer in ConsensusMaintenanceFlags, so a new flag or
// default must be changed there as well.
constexpr std::array<FlagSpec, 4> kFlags{{
    {"db", "string", "absolute path to renterd consensus.db", ""},
    {"retain-blocks", "uint", "number of recent full blocks to retain", "20000"},
    {"check-index-height", "uint", "read-only chain index height to verify", ""},
    {"check-index-id", "string", "read-only chain index block ID to verify", ""},
}};

std::string usage(const std::string& programName)
{
    std::string text = "Usage of " + programName + ":\n";
    for (const auto& flag : kFlags) {
        text += std::string("  -") + flag.name + " " + flag.type + "\n    \t" + flag.help;
        if (*flag.defaultText != '\0') {
            text += std::string(" (default ") + flag.defaultText + ")";
        }
        text += "\n";
    }
    return text;
}

} // namespace

std::optional<std::uint64_t> parseGoUnsigned(const std::string& text, bool& rangeError)
{
    rangeError = false;
    if (text.empty()) {
        return std::nullopt;
    }
    std::string s = text;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && asciiLowercased(s[1]) == 'b') {
            base = 2;
            s = s.substr(2);
        } else if (s.size() >= 3 && asciiLowercased(s[1]) == 'o') {
            base = 8;
            s = s.substr(2);
        } else if (s.size() >= 3 && asciiLowercased(s[1]) == 'x') {
            base = 16;
            s = s.substr(2);
        } else {
            // A lone "0" also ends up here, with no digits left and so the value 0. "010" gives 8,
            // "08" fails on the 8, and "0x" is too short for a prefix and fails on the x.
            base = 8;
            s = s.substr(1);
        }
    }
    bool underscores = false;
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : s) {
        unsigned digit = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (asciiLowercased(c) >= 'a' && asciiLowercased(c) <= 'z') {
            digit = static_cast<unsigned>(asciiLowercased(c) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= base) {
            return std::nullopt;
        }
        // Tested before multiplying, because the product would wrap. In base 10,
        // 18446744073709551615 just fits: at its last digit the limit is 1844674407370955161,
        // equal to `value`. A last digit of 6 lowers the limit by one and sets `overflow`. The
        // loop still goes on, so a bad character further along makes it a syntax error instead.
        if (value > (~std::uint64_t{0} - digit) / base) {
            overflow = true;
        } else {
            value = value * base + digit;
        }
    }
    // Checks `text`, not `s`: without its prefix, "0x_1f" would begin with an underscore and be
    // refused.
    if (underscores && !underscoresOK(text)) {
        return std::nullopt;
    }
    if (overflow) {
        rangeError = true;
        return std::nullopt;
    }
    return value;
}

// A repeated flag overwrites the earlier value, and arguments after the end of the flags are
// ignored without an error.
ConsensusMaintenanceFlagParse parseConsensusMaintenanceFlags(const std::string& programName,
                                                             const std::vector<std::string>& arguments)
{
    ConsensusMaintenanceFlags flags;
    auto fail = [&](const std::string& message) {
        ConsensusMaintenanceFlagParse result;
        result.exitStatus = 2;
        result.diagnostics = message + "\n" + usage(programName);
        return result;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 2 || argument[0] != '-') {
            break; // the first non-flag argument ends the flags
        }
        std::size_t dashes = 1;
        if (argument[1] == '-') {
            dashes = 2;
            if (argument.size() == 2) {
                break; // "--"
            }
        }
        std::string name = argument.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + argument);
        }
        std::optional<std::string> value;
        // The first '=' splits, so a path may itself contain one. "-db=" yields a present but
        // empty value and does not consume the next argument.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const bool known = name == "db" || name == "retain-blocks" || name == "check-index-height" ||
                           name == "check-index-id";
        if (!known) {
            if (name == "help" || name == "h") {
                ConsensusMaintenanceFlagParse result;
                result.exitStatus = 0;
                result.diagnostics = usage(programName);
                return result;
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                return fail("flag needs an argument: -" + name);
            }
            // Takes the next argument whatever it looks like: "-db -retain-blocks" makes
            // "-retain-blocks" the path.
            value = arguments[++i];
        }
        if (name == "db") {
            flags.db = *value;
        } else if (name == "check-index-id") {
            flags.checkIndexID = *value;
        } else {
            bool rangeError = false;
            const auto number = parseGoUnsigned(*value, rangeError);
            if (!number) {
                return fail("invalid value " + goQuoted(*value) + " for flag -" + name + ": " +
                            (rangeError ? "value out of range" : "parse error"));
            }
            (name == "retain-blocks" ? flags.retainBlocks : flags.checkIndexHeight) = *number;
        }
    }
    ConsensusMaintenanceFlagParse result;
    result.flags = flags;
    return result;
}

} // namespace tess
