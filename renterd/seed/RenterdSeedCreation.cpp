/*
 * Gets a new wallet seed by running a child process and reading its printed text.
 * generateWalletSeed hands the blocking run to runDetached, runDaemonSeedCommand folds the way the
 * process ended into one status, and parseDaemonSeedOutput accepts the text only when that status
 * is zero. Storing the seed is left to the caller.
 */
#include "renterd/seed/RenterdSeedCreation.h"

#include "core/runtime/RunDetached.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdServiceFailures.h"
#include "renterd/RenterdText.h"

#include <vector>

namespace tess {

namespace {

// The search resumes at the cut, so text after it is still scanned. The part must not be empty: an
// empty one would match at the same position for ever.
std::string removingAll(std::string text, std::string_view part)
{
    std::size_t position = 0;
    while ((position = text.find(part, position)) != std::string::npos)
        text.erase(position, part.size());
    return text;
}

} // namespace

RenterdWalletSeed parseDaemonSeedOutput(int terminationStatus, std::string_view output)
{
    const auto text = decodeUTF8Replacing(output);
    if (terminationStatus != 0)
        seedFailure(asciiTrimmed(text));
    std::optional<std::string> phrase;
    std::optional<std::string> address;
    std::size_t position = 0;
    while (position < text.size()) {
        auto end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(position, end - position);
        position = end + 1;
        if (line.empty())
            continue;
        // The first line with each label wins: "Recovery Phrase: a b c" gives "a b c", and a later
        // line with that label is ignored.
        if (!phrase && line.starts_with("Recovery Phrase:"))
            phrase = asciiTrimmed(removingAll(line, "Recovery Phrase:"));
        else if (!address && line.starts_with("Address"))
            address = asciiTrimmed(removingAll(line, "Address"));
    }
    if (!phrase || phrase->empty())
        seedFailure("renterd did not print a recovery phrase.");
    return {*phrase, address};
}

RenterdWalletSeed runDaemonSeedCommand(const std::filesystem::path& executable,
                                       std::chrono::milliseconds timeLimit)
{
    ChildProcessResult result;
    try {
        result = runChildProcessToCompletion({executable, {"seed"}, std::nullopt, std::nullopt}, timeLimit);
    } catch (const ChildProcessError& error) {
        if (error.kind() == ChildProcessError::Kind::timedOut)
            seedFailure("renterd did not finish creating a wallet seed in time.");
        throw;
    }
    // A command killed by a signal has not succeeded, whatever it printed.
    const int status = result.terminationReason == ChildProcessTerminationReason::exit
                           ? result.terminationStatus
                           : 128 + result.terminationStatus;
    // Signal 9 gives 128 + 9 = 137, so the parser treats the output as failure text even if it
    // holds a phrase.
    return parseDaemonSeedOutput(status, result.output);
}

QCoro::Task<RenterdWalletSeed> generateWalletSeed(std::filesystem::path executable,
                                                  std::chrono::milliseconds timeLimit)
{
    // Captured by value, so the detached run has its own path and limit.
    const auto run = [executable, timeLimit] { return runDaemonSeedCommand(executable, timeLimit); };
    auto seed = co_await runDetached(run);
    co_return seed;
}

} // namespace tess
