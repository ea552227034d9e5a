/*
 * Turns the daemon's argument list into a DaemonOptions value, or into an exit status with text to
 * print. One static table drives everything: each entry gives a flag's name, the type its text
 * must parse as, its usage line and a setter. The parser walks the arguments once, looks each flag
 * up in that table, validates the text by type and only then runs the setter, which parses the
 * same text again and relies on that check. Usage text comes from the same table, so a new entry
 * is parsed and listed without other changes here.
 */
#include "local-daemon/DaemonOptions.h"

#include "local-daemon/DaemonValues.h"

#include <charconv>
#include <functional>
#include <sstream>

namespace tess::localdaemon {

namespace {

// Decides which texts valid() accepts. Only boolean also changes how the parser consumes
// arguments, since such a flag never takes the following one as its value.
enum class FlagType { boolean, text, unsigned64, signed64, decimal, duration };

struct Flag {
    std::string name;
    FlagType type;
    std::string usage;
    // Setters depend on valid() having passed for this entry's type: the duration ones dereference
    // parseGoDuration's optional unchecked, and std::stod would throw on bad text. An entry's type
    // and its setter must therefore change together.
    std::function<void(DaemonOptions&, const std::string&)> apply; // value already validated
};

// The result says whether the text was recognised, not what it means: "F" returns true and sets
// out to false. Matching is exact, so "yes" or "tRUE" return false and leave out untouched. In the
// returns, the comma operator assigns first and then yields true.
bool parseBool(const std::string& text, bool& out)
{
    static const char* truths[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* falsehoods[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* t : truths)
        if (text == t)
            return out = true, true;
    for (const char* f : falsehoods)
        if (text == f)
            return out = false, true;
    return false;
}

// Accepts decimal text only when all of it is a number that fits T.
template <typename T> bool parseNumber(const std::string& text, T& out)
{
    if (text.empty())
        return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars takes no leading plus, so it is skipped by hand for unsigned types: "+5"
    // gives 5. A lone "+" leaves an empty range, which from_chars rejects.
    if constexpr (std::is_unsigned_v<T>) {
        if (*begin == '+')
            ++begin;
    }
    auto result = std::from_chars(begin, end, out);
    // Both halves matter: the error code catches overflow, such as 18446744073709551616 for 64
    // unsigned bits, while the pointer check catches trailing text, such as "12x", where parsing
    // stops at the x without an error.
    return result.ec == std::errc() && result.ptr == end;
}

// Only checks; the parsed values are dropped and the setter parses again. Text flags pass with any
// content, so choices named in a usage line are not enforced here.
bool valid(FlagType type, const std::string& value)
{
    switch (type) {
    case FlagType::boolean: {
        bool b;
        return parseBool(value, b);
    }
    case FlagType::text:
        return true;
    case FlagType::unsigned64: {
        std::uint64_t v;
        return parseNumber(value, v);
    }
    case FlagType::signed64: {
        std::int64_t v;
        return parseNumber(value, v);
    }
    case FlagType::decimal: {
        // std::stod reports failure by throwing, both for text that is no number and for one out
        // of range, and it ignores trailing text. Comparing the used length refuses "0.75x", where
        // 4 of 5 characters are consumed.
        try {
            std::size_t used = 0;
            (void)std::stod(value, &used);
            return used == value.size();
        } catch (...) {
            return false;
        }
    }
    case FlagType::duration:
        return parseGoDuration(value).has_value();
    }
    return false;
}

// Ignores parseBool's result because the text was validated before; unrecognised text would come
// out as false.
bool asBool(const std::string& v)
{
    bool b = false;
    parseBool(v, b);
    return b;
}

// As asBool, relies on earlier validation; text that does not parse would give 0.
std::uint64_t asU64(const std::string& v)
{
    std::uint64_t out = 0;
    parseNumber(v, out);
    return out;
}

// The table is built on the first call and lives until the program ends, so the parser may keep a
// pointer to an entry.
const std::vector<Flag>& flags()
{
    using O = DaemonOptions;
    using S = const std::string&;
    // For flags that are accepted but stored nowhere. Their values are still validated:
    // "-worker.uploadMaxOverdrive=abc" fails although the number would go unused. Each entry holds
    // its own copy of this lambda, so the local may go out of scope.
    auto ignore = [](O&, S) {};
    // The order here is the order of the usage text. Names carry no dashes and need to be unique,
    // because the lookup keeps the last match.
    static const std::vector<Flag> list = {
        {"dir", FlagType::text, "Directory for storing node state", [](O& o, S v) { o.dataDirectory = v; }},
        {"http", FlagType::text, "Address for serving the API", [](O& o, S v) { o.httpAddress = v; }},
        {"openui", FlagType::boolean, "automatically open the web UI on startup",
         [](O& o, S v) { o.openUI = asBool(v); }},
        {"instant", FlagType::boolean, "initialize the consensus database from a recent checkpoint",
         [](O& o, S v) { o.instantSync = asBool(v); }},
        {"network", FlagType::text, "Network to connect to (mainnet|zen|anagami)", ignore},
        {"env", FlagType::boolean, "disable stdin prompts for environment variables", ignore},
        {"log.level", FlagType::text, "Global logger level (debug|info|warn|error)",
         [](O& o, S v) { o.logLevel = v; }},
        {"log.file.enabled", FlagType::boolean, "Enables logging to disk",
         [](O& o, S v) { o.logFileEnabled = asBool(v); }},
        {"log.file.format", FlagType::text, "Format of log file (json|human)", ignore},
        {"log.file.level", FlagType::text, "Logger level for the log file", ignore},
        {"log.file.path", FlagType::text, "Path of log file", [](O& o, S v) { o.logFilePath = v; }},
        {"log.stdout.enabled", FlagType::boolean, "Enables logging to stdout",
         [](O& o, S v) { o.logStdoutEnabled = asBool(v); }},
        {"log.stdout.format", FlagType::text, "Format of log output (json|human)", ignore},
        {"log.stdout.level", FlagType::text, "Logger level for stdout", ignore},
        {"log.stdout.enableANSI", FlagType::boolean, "Enables ANSI color codes in log output", ignore},
        {"log.database.enabled", FlagType::boolean, "Enable logging database queries", ignore},
        {"log.database.level", FlagType::text, "Logger level for database queries", ignore},
        {"log.database.slowThreshold", FlagType::duration, "Threshold for slow queries in logger", ignore},
        {"log.database.ignoreRecordNotFoundError", FlagType::boolean, "Ignores 'not found' errors in logger",
         ignore},
        {"db.uri", FlagType::text, "Database URI for the bus", ignore},
        {"db.user", FlagType::text, "Database username for the bus", ignore},
        {"db.name", FlagType::text, "Database name for the bus", ignore},
        {"db.metricsName", FlagType::text, "Database for metrics", ignore},
        {"bus.announcementMaxAgeHours", FlagType::unsigned64, "Max age for announcements", ignore},
        {"bus.bootstrap", FlagType::boolean, "Bootstraps gateway and consensus modules", ignore},
        {"bus.gatewayAddr", FlagType::text, "Address for Sia peer connections",
         [](O& o, S v) { o.gatewayAddress = v; }},
        {"bus.persistInterval", FlagType::duration, "Interval for persisting consensus updates", ignore},
        {"bus.usedUTXOExpiry", FlagType::duration, "Expiry for used UTXOs in transactions", ignore},
        {"bus.slabBufferCompletionThreshold", FlagType::signed64, "Threshold for slab buffer upload", ignore},
        {"bus.allowPrivateIPs", FlagType::boolean, "Allows hosts with private IPs", ignore},
        {"worker.enabled", FlagType::boolean, "Enables/disables worker",
         [](O& o, S v) { o.workerEnabled = asBool(v); }},
        {"worker.id", FlagType::text, "Unique ID for worker", ignore},
        {"worker.allowPrivateIPs", FlagType::boolean, "Allows hosts with private IPs", ignore},
        {"worker.busFlushInterval", FlagType::duration, "Interval for flushing data to bus", ignore},
        {"worker.downloadMaxOverdrive", FlagType::unsigned64, "Max overdrive workers for downloads", ignore},
        {"worker.downloadOverdriveTimeout", FlagType::duration, "Timeout for overdriving slab downloads",
         ignore},
        {"worker.uploadMaxOverdrive", FlagType::unsigned64, "Max overdrive workers for uploads", ignore},
        {"worker.uploadOverdriveTimeout", FlagType::duration, "Timeout for overdriving slab uploads", ignore},
        {"worker.downloadMaxMemory", FlagType::unsigned64,
         "Max amount of RAM the worker allocates for slabs when downloading",
         [](O& o, S v) { o.downloadMaxMemory = asU64(v); }},
        {"worker.uploadMaxMemory", FlagType::unsigned64,
         "Max amount of RAM the worker allocates for slabs when uploading",
         [](O& o, S v) { o.uploadMaxMemory = asU64(v); }},
        {"worker.uploadSectorTimeout", FlagType::duration, "Timeout for uploading a sector to a host",
         [](O& o, S v) { o.uploadSectorTimeout = *parseGoDuration(v); }},
        {"worker.externalAddress", FlagType::text, "Address of the worker on the network", ignore},
        {"autopilot.enabled", FlagType::boolean, "Enables/disables autopilot",
         [](O& o, S v) { o.autopilotEnabled = asBool(v); }},
        {"autopilot.heartbeat", FlagType::duration, "Interval for autopilot loop execution", ignore},
        {"autopilot.migratorHealthCutoff", FlagType::decimal, "Threshold for migrating slabs based on health",
         [](O& o, S v) { o.migratorHealthCutoff = std::stod(v); }},
        {"autopilot.migratorNumThreads", FlagType::unsigned64, "Number of threads migrating slabs", ignore},
        {"autopilot.migratorUploadSectorTimeout", FlagType::duration,
         "Timeout for uploading a sector to a host during migrations",
         [](O& o, S v) { o.migratorUploadSectorTimeout = *parseGoDuration(v); }},
        {"autopilot.migratorDownloadMaxOverdrive", FlagType::unsigned64,
         "Max overdrive workers for migration downloads", ignore},
        {"autopilot.migratorUploadMaxOverdrive", FlagType::unsigned64,
         "Max overdrive workers for migration uploads", ignore},
        {"s3.address", FlagType::text, "Address for serving S3 API", [](O& o, S v) { o.s3Address = v; }},
        {"s3.disableAuth", FlagType::boolean, "Disables authentication for S3 API", ignore},
        {"s3.enabled", FlagType::boolean, "Enables/disables S3 API",
         [](O& o, S v) { o.s3Enabled = asBool(v); }},
        {"s3.hostBucketEnabled", FlagType::boolean, "Enables bucket rewriting in the router", ignore},
        {"s3.hostBucketBases", FlagType::text, "Comma-separated list of base domains for host buckets",
         ignore},
        {"explorer.disable", FlagType::boolean, "Disables explorer service", ignore},
        {"explorer.url", FlagType::text, "URL of service to retrieve data about the Sia network", ignore},
        {"network-dir", FlagType::text, "Folder of the simulated storage network shared by local daemons",
         [](O& o, S v) { o.networkDirectory = v; }},
        {"network-block-interval", FlagType::duration,
         "Age of the simulated chain's tip at which a new block is mined (0 turns mining off)",
         [](O& o, S v) { o.blockInterval = *parseGoDuration(v); }},
        {"http-read-timeout", FlagType::duration,
         "Longest time a client may take to send a request's head, or pause within its body",
         [](O& o, S v) { o.httpReadTimeout = *parseGoDuration(v); }},
        {"test-hooks", FlagType::boolean, "Serve the /api/test/ routes that inject failures (tests only)",
         [](O& o, S v) { o.testHooks = asBool(v); }},
        {"test-ignore-sigterm", FlagType::boolean, "Ignore SIGTERM; needs -test-hooks (tests only)",
         [](O& o, S v) { o.testIgnoreSigterm = asBool(v); }},
        {"test-wallet-siacoins", FlagType::unsigned64,
         "Siacoins the wallet has received at start; needs -test-hooks (tests only)",
         [](O& o, S v) { o.testWalletSiacoins = asU64(v); }},
    };
    return list;
}

std::string usageText()
{
    std::ostringstream out;
    out << "Usage:\n  renterd [flags]\n  renterd [command]\n\nCommands:\n  version\n  seed\n\nFlags:\n";
    for (const Flag& flag : flags())
        out << "  -" << flag.name << "\n    \t" << flag.usage << "\n";
    return out.str();
}

// Every flag error ends here: no options, status 2, and the message followed by the full usage.
// Errors about the command use status 1 instead.
ParsedCommandLine failure(const std::string& message)
{
    return ParsedCommandLine{std::nullopt, 2, message + "\n" + usageText()};
}

} // namespace

// The list must not include the program's name, as element 0 is already read as a flag or command.
// Flags are applied from left to right, so a repeated flag's last value wins, and the first error
// returns at once, dropping what was set so far.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments)
{
    DaemonOptions options;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" or an empty argument is too short to be a flag, so it also ends the flags and
        // is then refused as an unknown command.
        if (argument.size() < 2 || argument[0] != '-')
            break; // first non-flag: the command
        std::size_t dashes = argument[1] == '-' ? 2 : 1;
        if (dashes == 2 && argument.size() == 2) {
            ++i; // "--" ends the flags
            break;
        }
        std::string name = argument.substr(dashes);
        // Catches what is left of "---dir" (the name would be "-dir") and of "-=x" (no name before
        // the equals sign).
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return failure("bad flag syntax: " + argument);
        // Keeps "-dir=", an explicit empty value, apart from "-dir", whose value is the next
        // argument.
        std::optional<std::string> value;
        // Splits at the first equals sign only: "-db.uri=a=b" has the value "a=b". The value must
        // be copied before the name is shortened, as the position would then lie past the name's
        // end.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Help wins over everything after it, which is not even looked at, but an error in an
        // earlier flag has already returned. Its status is 0.
        if (name == "h" || name == "help")
            return ParsedCommandLine{std::nullopt, 0, usageText()};
        const Flag* flag = nullptr;
        for (const Flag& candidate : flags())
            if (candidate.name == name)
                flag = &candidate;
        if (flag == nullptr)
            return failure("flag provided but not defined: -" + name);
        // A boolean flag alone means true and leaves the next argument in place. With "-openui
        // false", the UI option becomes true and "false" is then refused as an unknown command;
        // turning it off takes "-openui=false".
        if (flag->type == FlagType::boolean) {
            const std::string text = value.value_or("true");
            if (!valid(flag->type, text))
                return failure("invalid boolean value \"" + text + "\" for -" + name + ": parse error");
            flag->apply(options, text);
            continue;
        }
        // The next argument is taken whatever it looks like: "-dir -http" sets the directory to
        // "-http". Advancing i keeps the loop from reading the value as a flag.
        if (!value) {
            if (i + 1 >= arguments.size())
                return failure("flag needs an argument: -" + name);
            value = arguments[++i];
        }
        if (!valid(flag->type, *value))
            return failure("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
        flag->apply(options, *value);
    }
    // Here i stands at the first argument that is not part of the flags. After "--" that may begin
    // with a dash and is still treated as a command.
    if (i < arguments.size()) {
        const std::string& command = arguments[i];
        if (command != "seed" && command != "version")
            return ParsedCommandLine{std::nullopt, 1, "unknown command \"" + command + "\"\n" + usageText()};
        // Nothing may follow the command, flags included: "seed -dir x" is refused, while "-dir x
        // seed" works.
        if (i + 1 < arguments.size())
            return ParsedCommandLine{std::nullopt, 1, "too many arguments for command \"" + command + "\"\n"};
        options.command = command;
    }
    // Without a command, options.command stays empty, which means running the daemon.
    return ParsedCommandLine{options, 0, {}};
}

} // namespace tess::localdaemon
