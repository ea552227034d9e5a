#include "DaemonTestSupport.h"

#include "local-daemon/WalletSeed.h"
#include "tests/support/GeneratorBytes.h"

#include <cstdlib>
#include <random>
#include <stdexcept>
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

std::string freshSeedPhrase()
{
    return generateWalletSeed().recoveryPhrase;
}

} // namespace tess::localdaemon::test
