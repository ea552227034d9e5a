/*
 * Reads processes from a proc-style folder into entries and sends signals to a process only after
 * its entry has been read again. A listing collects the numeric folder names first and then reads
 * each process in turn, so a process that ends in between drops out silently, while one that
 * exists but cannot be read stops the whole listing with ProcessTableError. Signalling goes back
 * through the same entry reader and compares the fresh entry with the caller's. No state is kept
 * between calls, so an entry is only a snapshot.
 */
#include "platform/process/ProcessTable.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tess {

namespace {

// gone is kept apart from failed because the entry reader skips a process that ended but throws
// for one it could not read.
enum class ReadOutcome { ok, gone, failed };

// The error is set only when the outcome is not ok, and after a failed read the bytes may hold a
// partial text, so the outcome has to be checked first.
struct FileRead {
    ReadOutcome outcome = ReadOutcome::ok;
    int error = 0;
    std::string bytes;
};

// A process that ends can show up as a missing path (ENOENT) or, on a file already open, as ESRCH
// from the read.
bool meansGone(int error)
{
    return error == ENOENT || error == ESRCH;
}

// Reads until read returns 0 instead of asking for the size first, since files under /proc
// commonly report a size of 0.
FileRead readSmallFile(const std::filesystem::path& path)
{
    FileRead result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        result.outcome = meansGone(result.error) ? ReadOutcome::gone : ReadOutcome::failed;
        return result;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            result.error = errno;
            result.outcome = meansGone(result.error) ? ReadOutcome::gone : ReadOutcome::failed;
            break;
        }
        if (count == 0)
            break;
        result.bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return result;
}

// Takes a name only when all of it is a positive 32-bit number: "12" gives 12, while "self",
// "12a", "0" and "2147483648" give nothing.
std::optional<std::int32_t> parseIdentifier(std::string_view name)
{
    std::int32_t value = 0;
    const auto* end = name.data() + name.size();
    auto [pointer, error] = std::from_chars(name.data(), end, value);
    if (error != std::errc() || pointer != end || value < 1)
        return std::nullopt;
    return value;
}

// The command name may itself hold spaces and parentheses, so counting fields from the start of
// the line would go wrong: in "7 (a) b) S 1" the last ')' is the one before " S".
std::optional<std::uint64_t> startTimeFromStat(const std::string& stat)
{
    // Fields after the command name, which ends at the last ')': state is field 3, start time 22.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::size_t position = close + 1;
    // Two fields lie behind the position here, so the first token raises the count to 3 and the
    // start time is the twentieth token read.
    int field = 2;
    while (position < stat.size()) {
        while (position < stat.size() && stat[position] == ' ')
            ++position;
        const auto end = stat.find(' ', position);
        const auto token = std::string_view(stat).substr(
            position, end == std::string::npos ? std::string::npos : end - position);
        ++field;
        if (field == 22) {
            std::uint64_t value = 0;
            auto [pointer, error] = std::from_chars(token.data(), token.data() + token.size(), value);
            if (error != std::errc() || pointer != token.data() + token.size())
                return std::nullopt;
            return value;
        }
        if (end == std::string::npos)
            break;
        position = end + 1;
    }
    return std::nullopt;
}

// Each argument ends with a zero byte: "ls\0-l\0" gives "ls" and "-l", with no empty third one.
// Empty arguments in the middle are kept, a last argument without its zero byte is still taken,
// and an empty text gives no arguments.
std::vector<std::string> splitCommandLine(const std::string& bytes)
{
    std::vector<std::string> arguments;
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto end = bytes.find('\0', position);
        if (end == std::string::npos)
            end = bytes.size();
        arguments.emplace_back(bytes.substr(position, end - position));
        position = end + 1;
    }
    return arguments;
}

std::string reasonOf(int error)
{
    return std::strerror(error);
}

// gone: the process ended, or it runs what onlyRunning refuses; a throw: it exists but could not be read.
std::optional<ProcessTableEntry> readEntry(std::int32_t pid, const std::filesystem::path& procRoot,
                                           std::optional<std::uint32_t> onlyOwner,
                                           const ProcessExecutableFilter& onlyRunning = {})
{
    const auto folder = procRoot / std::to_string(pid);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (meansGone(errno))
            return std::nullopt;
        throw ProcessTableError("process " + std::to_string(pid) + " could not be examined (" +
                                reasonOf(errno) + ")");
    }
    // The owner is checked before anything else is read, so another user's unreadable process
    // cannot make a filtered listing throw.
    if (onlyOwner && info.st_uid != *onlyOwner)
        return std::nullopt;
    ProcessTableEntry entry;
    entry.processIdentifier = pid;
    entry.ownerUID = info.st_uid;

    // The executable first: a look for one program's processes needs no more of the others.
    std::error_code linkError;
    auto executable = std::filesystem::read_symlink(folder / "exe", linkError);
    if (!linkError) {
        // A replaced or removed executable still names the file the process runs.
        auto text = executable.string();
        constexpr std::string_view deleted = " (deleted)";
        // "/usr/bin/x (deleted)" has 20 characters and the suffix 10, so the first 10,
        // "/usr/bin/x", remain.
        if (text.size() > deleted.size() && text.ends_with(deleted))
            executable = text.substr(0, text.size() - deleted.size());
        entry.executable = executable;
    } else if (!meansGone(linkError.value()) && linkError.value() != EACCES) {
        // ENOENT, ESRCH and EACCES do not get here: a kernel thread has no executable to name, and
        // another user's link may be barred. Such an entry keeps its default executable, and the
        // reads below decide whether the process is gone.
        throw ProcessTableError("the executable of process " + std::to_string(pid) + " could not be read (" +
                                linkError.message() + ")");
    }
    // The filter also sees entries whose executable could not be named. A refused process is left
    // before its state and command line are read, so trouble with those cannot throw for it.
    if (onlyRunning && !onlyRunning(entry.executable))
        return std::nullopt;

    const auto stat = readSmallFile(folder / "stat");
    if (stat.outcome == ReadOutcome::gone)
        return std::nullopt;
    if (stat.outcome == ReadOutcome::failed)
        throw ProcessTableError("the state of process " + std::to_string(pid) + " could not be read (" +
                                reasonOf(stat.error) + ")");
    const auto startTime = startTimeFromStat(stat.bytes);
    if (!startTime)
        throw ProcessTableError("the state of process " + std::to_string(pid) + " was not understood");
    entry.startTime = *startTime;

    const auto commandLine = readSmallFile(folder / "cmdline");
    if (commandLine.outcome == ReadOutcome::gone)
        return std::nullopt;
    if (commandLine.outcome == ReadOutcome::failed)
        throw ProcessTableError("the command line of process " + std::to_string(pid) +
                                " could not be read (" + reasonOf(commandLine.error) + ")");
    entry.arguments = splitCommandLine(commandLine.bytes);

    // The process may have ended while it was read; then it no longer counts.
    if (::access(folder.c_str(), F_OK) != 0 && meansGone(errno))
        return std::nullopt;
    return entry;
}

// Where the headers lack the call number this fails with ENOSYS, just as a kernel without the call
// does, so the caller has one case to test.
int pidfdOpen(std::int32_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSendSignal(int fd, int signal)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

// The detail is placed inside a sentence, so callers pass it without a closing full stop.
ProcessTableError::ProcessTableError(std::string detail)
    : sentence_("The system process table could not be read: " + detail + ".")
{
}

// Entries come back in ascending order of identifier. Either filter may be left empty, and then it
// refuses nothing.
std::vector<ProcessTableEntry> readProcessTable(std::optional<std::uint32_t> onlyOwner,
                                                const std::filesystem::path& procRoot,
                                                const ProcessExecutableFilter& onlyRunning)
{
    DIR* directory = ::opendir(procRoot.c_str());
    if (directory == nullptr)
        throw ProcessTableError(procRoot.string() + " could not be opened (" + reasonOf(errno) + ")");
    std::vector<std::int32_t> identifiers;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before every call.
    errno = 0;
    while (dirent* item = ::readdir(directory)) {
        if (auto pid = parseIdentifier(item->d_name))
            identifiers.push_back(*pid);
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    const int listError = errno;
    ::closedir(directory);
    if (listError != 0)
        throw ProcessTableError(procRoot.string() + " could not be listed (" + reasonOf(listError) + ")");
    std::sort(identifiers.begin(), identifiers.end());

    std::vector<ProcessTableEntry> entries;
    for (auto pid : identifiers) {
        if (auto entry = readEntry(pid, procRoot, onlyOwner, onlyRunning))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<ProcessTableEntry> readProcessTableEntry(std::int32_t processIdentifier,
                                                       const std::filesystem::path& procRoot)
{
    if (processIdentifier < 1)
        return std::nullopt;
    return readEntry(processIdentifier, procRoot, std::nullopt);
}

// Returns 0 or an errno value. The order matters: the descriptor is opened first, then the entry
// is read again and compared, and only then is the signal sent.
int signalListedProcess(const ProcessTableEntry& listed, int signal, const std::filesystem::path& procRoot)
{
    // Holding a process descriptor pins the process: after the re-check the identifier cannot be
    // given to another process before the signal is sent.
    const int fd = pidfdOpen(listed.processIdentifier);
    // ENOSYS alone leads on to plain kill below; other failures, such as ESRCH for a process that
    // has ended, are the answer.
    if (fd < 0 && errno != ENOSYS)
        return errno;
    std::optional<ProcessTableEntry> current;
    try {
        current = readProcessTableEntry(listed.processIdentifier, procRoot);
    } catch (const ProcessTableError&) {
        if (fd >= 0)
            ::close(fd);
        // Without a readable entry the process cannot be matched to the listed one, so no signal
        // is sent.
        return EIO;
    }
    // An identifier below 1 also ends here at the latest, because it yields no entry; kill would
    // take 0 or a negative number as a process group.
    if (!current || *current != listed) {
        if (fd >= 0)
            ::close(fd);
        return ESRCH;
    }
    int result = 0;
    if (fd >= 0) {
        if (pidfdSendSignal(fd, signal) != 0)
            result = errno;
        ::close(fd);
    } else if (::kill(listed.processIdentifier, signal) != 0) {
        result = errno;
    }
    return result;
}

// Signal 0 delivers nothing and only checks the target. EPERM therefore means that the process
// exists but may not be signalled, and a process that ended but was not yet reaped still gives 0.
int probeProcess(std::int32_t processIdentifier)
{
    if (processIdentifier < 1)
        return ESRCH;
    return ::kill(processIdentifier, 0) == 0 ? 0 : errno;
}

std::uint32_t effectiveUserID()
{
    return static_cast<std::uint32_t>(::geteuid());
}

} // namespace tess
