/*
 * Finds, signals and waits for the daemon processes that belong to one launch configuration. A
 * process matches when its owner, its executable name and its --dir argument all agree. The plain
 * functions read the process table on the calling thread; the coroutines pass that work to
 * runDetached with its own copy of the configuration, and the waits repeat it until a deadline.
 * Stopping goes from SIGTERM to SIGKILL with a wait after each: stopMatchingDaemons handles every
 * match and reports whether they went, while terminateDaemonProcess handles one identifier and
 * throws when it cannot be stopped.
 */
#include "renterd/supervisor/RenterdProcessTable.h"

#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "platform/process/ListeningSocket.h"
#include <charconv>

#include <cerrno>
#include <csignal>

namespace tess {

namespace {

using namespace std::chrono_literals;

// The pause between two looks at the process table; a 10 second wait therefore makes about 40
// looks at most.
constexpr auto kPollInterval = 250ms;

std::optional<ProcessTableEntry> matchingEntry(const RenterdLaunchConfiguration& configuration,
                                               std::int32_t processIdentifier)
{
    auto entry = readProcessTableEntry(processIdentifier);
    if (entry && isMatchingDaemonProcess(*entry, configuration, effectiveUserID()))
        return entry;
    return std::nullopt;
}

// Gone, or the identifier now names another process.
bool isStillListed(const ProcessTableEntry& listed)
{
    const auto current = readProcessTableEntry(listed.processIdentifier);
    // The whole entry is compared, not just the identifier, so a process that has taken over the
    // number does not keep the wait going.
    return current && *current == listed;
}

// The entry and the token are taken by value because the coroutine suspends, and a reference to a
// caller's temporary could dangle by the time it resumes.
QCoro::Task<bool> waitForAbsence(ProcessTableEntry listed, std::chrono::duration<double> timeout,
                                 std::stop_token token)
{
    const auto deadline = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    const auto stillListed = [listed] { return isStillListed(listed); };
    while (now() < deadline) {
        const bool listedNow = co_await runDetached(stillListed, token);
        if (!listedNow)
            co_return true;
        co_await sleepFor(kPollInterval, token);
    }
    // One last look after the deadline, so a process that ended during the final sleep still
    // counts as gone. With a zero timeout this is the only look.
    const bool listedAtEnd = co_await runDetached(stillListed, token);
    co_return !listedAtEnd;
}

} // namespace

bool isDaemonExecutableName(std::string_view fileName)
{
    const auto lowered = lowercasedPOSIX(fileName);
    // Only the file name is lowered, so the constant has to be lower case itself to match.
    return lowered == "renterd" || lowered == kBundledDaemonExecutableName;
}

bool isMatchingDaemonCommandLine(const std::vector<std::string>& arguments,
                                 const RenterdLaunchConfiguration& configuration)
{
    // The first argument may be a full path or a bare name; only its last component is tested.
    if (arguments.empty() || !isDaemonExecutableName(std::filesystem::path(arguments[0]).filename().string()))
        return false;
    // Only the configured path is standardized. The argument is compared as plain text, so a
    // daemon started with /data/./x does not match a configuration for /data/x.
    const auto directory = standardizedFilePath(configuration.dataDirectoryPath);
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        // Both spellings are accepted, "--dir X" and "--dir=X". The bound check keeps a trailing
        // --dir without a value from reading past the end.
        if (arguments[index] == "--dir" && index + 1 < arguments.size() && arguments[index + 1] == directory)
            return true;
        if (arguments[index] == "--dir=" + directory)
            return true;
    }
    return false;
}

bool isMatchingDaemonProcess(const ProcessTableEntry& entry, const RenterdLaunchConfiguration& configuration,
                             std::uint32_t ownerUID)
{
    // The first argument is whatever the launching program chose to pass, so the name of the real
    // executable is tested as well as the command line.
    return entry.ownerUID == ownerUID && isDaemonExecutableName(entry.executable.filename().string()) &&
           isMatchingDaemonCommandLine(entry.arguments, configuration);
}

std::vector<ProcessTableEntry> listMatchingDaemonProcesses(const RenterdLaunchConfiguration& configuration,
                                                           bool absenceProof,
                                                           const std::filesystem::path& procRoot)
{
    const auto owner = effectiveUserID();
    std::vector<ProcessTableEntry> table;
    try {
        table = readProcessTable(owner, procRoot, [](const std::filesystem::path& executable) {
            return isDaemonExecutableName(executable.filename().string());
        });
    } catch (const ProcessTableError&) {
        // An unreadable table must not pass for an empty one. A caller proving absence gets the
        // maintenance error; others get the table error itself.
        if (absenceProof)
            throw RenterdServiceError::withText(
                RenterdServiceError::Kind::databaseMaintenanceFailed,
                "The system process table was unavailable for exact Ziz3 Oreve daemon absence proof.");
        throw;
    }
    std::vector<ProcessTableEntry> matching;
    for (auto& entry : table) {
        // The reader was given only the name test, so owner and data directory are decided here.
        if (isMatchingDaemonProcess(entry, configuration, owner))
            matching.push_back(std::move(entry));
    }
    return matching;
}

std::vector<std::int32_t>
listMatchingDaemonProcessIdentifiers(const RenterdLaunchConfiguration& configuration, bool absenceProof)
{
    std::vector<std::int32_t> identifiers;
    for (const auto& entry : listMatchingDaemonProcesses(configuration, absenceProof))
        identifiers.push_back(entry.processIdentifier);
    return identifiers;
}

bool signalMatchingDaemonsNow(const RenterdLaunchConfiguration& configuration, bool force)
{
    const auto listed = listMatchingDaemonProcesses(configuration);
    for (const auto& entry : listed) {
        const int result = signalListedProcess(entry, force ? SIGKILL : SIGTERM);
        // ESRCH means the process ended between the listing and the signal, which is the wanted
        // outcome. Another error throws at once and leaves the remaining entries unsignalled.
        if (result != 0 && result != ESRCH)
            throw RenterdServiceError::terminationSignalFailed(entry.processIdentifier);
    }
    // Tells whether anything matched at the time of listing, not whether it is still running.
    return !listed.empty();
}

QCoro::Task<bool> isAnyMatchingDaemonRunning(RenterdLaunchConfiguration configuration, std::stop_token token)
{
    const auto anyListed = [configuration] { return !listMatchingDaemonProcesses(configuration).empty(); };
    const bool running = co_await runDetached(anyListed, token);
    co_return running;
}

std::optional<std::uint16_t> portOfDaemonAddress(const std::string& address)
{
    // The last colon is the separator, so the colons of an IPv6 host do no harm: "[::1]:9980"
    // gives 9980 and ":9981" gives 9981.
    const auto colon = address.rfind(':');
    std::uint32_t port = 0;
    if (colon == std::string::npos)
        return std::nullopt;
    const char* first = address.data() + colon + 1;
    const char* last = address.data() + address.size();
    const auto [end, error] = std::from_chars(first, last, port);
    // The number is parsed in 32 bits so that 70000 is refused here instead of wrapping to 4464 in
    // the cast. "9980x" fails because parsing stops before the end, and an empty port is a parse
    // error.
    if (error != std::errc() || end != last || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool isDaemonListenerNow(const RenterdLaunchConfiguration& configuration, std::optional<std::int32_t> process)
{
    const auto port = portOfDaemonAddress(configuration.httpAddress);
    if (!port)
        return false;
    // Nothing listens while the daemon starts, and each look of the wait for it came here: the kernel
    // tells that at once, and the whole process table is read only once something listens.
    if (listeningSocketInodes(*port).empty())
        return false;
    std::vector<std::int32_t> processes;
    // A given identifier is used as it stands, without a match test; otherwise all matching
    // daemons are candidates.
    if (process) {
        processes.push_back(*process);
    } else {
        try {
            processes = listMatchingDaemonProcessIdentifiers(configuration);
        } catch (...) {
            // A table that cannot be read answers "not the listener" instead of throwing, so the
            // caller may simply ask again.
            return false;
        }
    }
    return isPortListenedOnOnlyBy(*port, processes);
}

QCoro::Task<bool> isDaemonListener(RenterdLaunchConfiguration configuration, std::optional<std::int32_t> process,
                                   std::stop_token token)
{
    const auto work = [configuration, process] { return isDaemonListenerNow(configuration, process); };
    const bool listens = co_await runDetached(work, token);
    co_return listens;
}

QCoro::Task<bool> signalMatchingDaemons(RenterdLaunchConfiguration configuration, bool force,
                                        std::stop_token token)
{
    const auto work = [configuration, force] { return signalMatchingDaemonsNow(configuration, force); };
    const bool listed = co_await runDetached(work, token);
    co_return listed;
}

QCoro::Task<bool> waitForMatchingDaemonsToExit(RenterdLaunchConfiguration configuration,
                                               std::chrono::duration<double> timeout, std::stop_token token)
{
    // The deadline is fixed once, so the time spent reading the table counts against the timeout
    // as well as the sleeps.
    const auto deadline = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    const auto noneListed = [configuration] { return listMatchingDaemonProcesses(configuration).empty(); };
    while (now() < deadline) {
        const bool none = co_await runDetached(noneListed, token);
        if (none)
            co_return true;
        co_await sleepFor(kPollInterval, token);
    }
    const bool noneAtEnd = co_await runDetached(noneListed, token);
    co_return noneAtEnd;
}

QCoro::Task<bool> isMatchingDaemonProcessAlive(RenterdLaunchConfiguration configuration,
                                               std::int32_t processIdentifier, std::stop_token token)
{
    const auto work = [configuration, processIdentifier] {
        // Searching the matching daemons, not just asking whether the identifier exists, keeps a
        // reused number from counting as alive.
        for (const auto& entry : listMatchingDaemonProcesses(configuration)) {
            if (entry.processIdentifier == processIdentifier)
                return true;
        }
        return false;
    };
    const bool alive = co_await runDetached(work, token);
    co_return alive;
}

QCoro::Task<RenterdMatchingDaemonStop> stopMatchingDaemons(RenterdLaunchConfiguration configuration,
                                                           std::stop_token token)
{
    RenterdMatchingDaemonStop stop;
    stop.listed = co_await signalMatchingDaemons(configuration, false, token);
    // With nothing listed there is nothing to wait for, and gone keeps its initial value; listed
    // has to be read first.
    if (!stop.listed)
        co_return stop;
    stop.gone = co_await waitForMatchingDaemonsToExit(configuration, 10s, token);
    if (!stop.gone) {
        // The forced round lists the processes anew, so it also reaches a matching daemon that
        // started during the polite wait.
        co_await signalMatchingDaemons(configuration, true, token);
        stop.gone = co_await waitForMatchingDaemonsToExit(configuration, 5s, token);
    }
    co_return stop;
}

QCoro::Task<void> terminateDaemonProcess(RenterdLaunchConfiguration configuration,
                                         std::int32_t processIdentifier, std::stop_token token)
{
    // Re-read just before signalling: the identifier must still name the matching daemon.
    const auto signal = [configuration, processIdentifier](int number) -> std::optional<ProcessTableEntry> {
        const auto entry = matchingEntry(configuration, processIdentifier);
        if (!entry)
            return std::nullopt;
        const int result = signalListedProcess(*entry, number);
        if (result == ESRCH)
            return std::nullopt;
        if (result != 0)
            throw RenterdServiceError::terminationSignalFailed(processIdentifier);
        return entry;
    };
    // The caller has just seen the daemon alive: an identifier that names nothing of ours now is not
    // signalled, and is not taken for a stop either.
    // The work is named, never a temporary in the awaited call: GCC 12 destroys such a temporary twice
    // once the wait resumes, which freed the captured configuration twice in the optimised program.
    auto politeStop = [signal] { return signal(SIGTERM); };
    const auto listed = co_await runDetached(std::move(politeStop), token);
    if (!listed)
        throw RenterdServiceError::terminationSignalFailed(processIdentifier);
    const bool endedPolitely = co_await waitForAbsence(*listed, 10s, token);
    if (endedPolitely)
        co_return;
    // A daemon that left the table after the polite wait's deadline (a busy machine, or a clock that
    // ran ahead) has ended as asked: that is a stop, not a failure to stop it.
    auto forcedStop = [signal] { return signal(SIGKILL); };
    const auto stillListed = co_await runDetached(std::move(forcedStop), token);
    if (!stillListed)
        co_return;
    // The wait follows the entry read for SIGKILL, not the one from the polite round. If it is
    // still listed after these 5 seconds, the stop has failed and the caller is told by the
    // exception.
    const bool ended = co_await waitForAbsence(*stillListed, 5s, token);
    if (!ended)
        throw RenterdServiceError::terminationSignalFailed(processIdentifier);
}

} // namespace tess
