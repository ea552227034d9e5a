#include "DaemonTestSupport.h"

#include "local-daemon/WalletSeed.h"
#include "tests/support/GeneratorBytes.h"

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace tess::localdaemon::test {

ProcessResult runDaemonCommand(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment)
{
    return tess::test::runLocalDaemonCommand(TESS_LOCAL_DAEMON_EXECUTABLE, arguments, environment);
}

namespace {

DaemonProcess::Settings completed(DaemonProcess::Settings settings)
{
    if (settings.executable.empty())
        settings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
    if (settings.seed.empty())
        settings.seed = freshSeedPhrase();
    return settings;
}

} // namespace

DaemonProcess::DaemonProcess(Settings settings) : LocalDaemonProcess(completed(std::move(settings))) {}

std::string patternBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    tess::test::fillWithGeneratorDraws(bytes, generator);
    return bytes;
}

bool dropFileFromPageCache(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Dirty pages stay until written: the flush first, by the system call itself, which a test run whose
    // flushes return at once (scripts/test) does not reach.
    const bool dropped =
        ::syscall(SYS_fdatasync, fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped;
}

std::optional<std::uint64_t> cachedPagesOfFile(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The kernel's cachestat (Linux 6.5): counts the pages without touching them, unlike a read.
    constexpr long kCachestat = 451;
    struct {
        std::uint64_t offset = 0, length = 0; // the whole file
    } range;
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts{};
    const long result = ::syscall(kCachestat, fd, &range, &counts, 0);
    ::close(fd);
    if (result != 0)
        return std::nullopt;
    return counts.cached;
}

std::string freshSeedPhrase()
{
    return generateWalletSeed().recoveryPhrase;
}

} // namespace tess::localdaemon::test
