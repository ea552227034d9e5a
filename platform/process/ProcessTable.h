#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The system's process table, read from /proc, and signals that reach only the process that was
// listed. A table that cannot be read is an error: it never reads as "no such process".
namespace tess {

class ProcessTableError : public std::exception {
public:
    explicit ProcessTableError(std::string detail);
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    std::string sentence_;
};

struct ProcessTableEntry {
    std::int32_t processIdentifier = 0;
    std::uint32_t ownerUID = 0;
    // The kernel's start time in clock ticks after boot: with the identifier it names one process.
    std::uint64_t startTime = 0;
    // The file the process runs (empty when the kernel does not tell, e.g. for a zombie).
    std::filesystem::path executable;
    // The command line as the process holds it, argv[0] first.
    std::vector<std::string> arguments;

    bool operator==(const ProcessTableEntry&) const = default;
};

// Which processes a look at the table is about, by the file they run (empty when not told).
using ProcessExecutableFilter = std::function<bool(const std::filesystem::path& executable)>;

// Every process in table order (ascending identifiers). With onlyOwner, processes of other users
// are left out without reading more of them; with onlyRunning, so are processes whose executable it
// refuses (a look for one program's processes reads the rest of the machine's no further). Processes
// that end while the table is read are left out; anything else that cannot be read throws
// ProcessTableError.
std::vector<ProcessTableEntry> readProcessTable(std::optional<std::uint32_t> onlyOwner = std::nullopt,
                                                const std::filesystem::path& procRoot = "/proc",
                                                const ProcessExecutableFilter& onlyRunning = {});
// One process; none when it no longer exists. Throws ProcessTableError when it cannot be read.
std::optional<ProcessTableEntry> readProcessTableEntry(std::int32_t processIdentifier,
                                                       const std::filesystem::path& procRoot = "/proc");

// Sends the signal only while the identifier still names the listed process (same start time, owner,
// executable and command line). Answers 0 when sent, ESRCH when that process is gone or the
// identifier now names another one, else the errno of the failure.
int signalListedProcess(const ProcessTableEntry& listed, int signal,
                        const std::filesystem::path& procRoot = "/proc");

// kill(pid, 0): 0 when the process exists and may be signalled, else errno (ESRCH when gone).
int probeProcess(std::int32_t processIdentifier);

std::uint32_t effectiveUserID();

} // namespace tess
