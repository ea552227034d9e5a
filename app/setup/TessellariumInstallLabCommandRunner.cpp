/*
 * Starts one tool through ChildProcess, collects everything it prints in a buffer shared with the
 * output callback, and polls until it exits or the deadline passes. From there control splits: a
 * tool still running is ended in two stages and reported as an error, while one that has exited
 * gets its pipe drained before its output and exit status are judged.
 */
#include "app/setup/TessellariumInstallLabCommandRunner.h"

#include "core/BackupEngineError.h"
#include "platform/base/Utf8.h"
#include "platform/process/ChildProcess.h"

#include <csignal>
#include <mutex>
#include <thread>

namespace tess {

using namespace std::chrono_literals;

TessellariumInstallLabCommandResult runInstallLabCommand(const std::string& executablePath,
                                                         const std::vector<std::string>& arguments,
                                                         bool acceptsNonZeroExit, double timeLimitSeconds)
{
    struct Buffer {
        std::mutex mutex;
        std::string bytes;
    };
    // The callback holds its own reference, so the buffer stays valid even if a child still writes
    // to the pipe after the bounded waits are over.
    auto buffer = std::make_shared<Buffer>();
    // One pipe carries both streams, so the output keeps the order in which the tool wrote it.
    const auto process = ChildProcess::launch(
        {executablePath, arguments, std::nullopt, std::nullopt},
        [buffer](std::string_view chunk) {
            std::lock_guard lock(buffer->mutex);
            buffer->bytes.append(chunk);
        },
        nullptr);
    // A negative limit counts as zero: the tool is then signalled at once unless it has already
    // exited.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, timeLimitSeconds)));
    while (process->isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    if (process->isRunning()) {
        process->sendSignal(SIGTERM);
        // A tool that ignores the request, or a child that keeps the pipe open, is not waited for
        // without bound.
        if (!process->waitUntilExit(2000ms)) {
            process->sendSignal(SIGKILL);
            process->waitUntilExit(2000ms);
        }
        process->waitForEndOfOutput(2000ms);
        throw BackupEngineError::stageFailed("Install Lab command", executablePath + " timed out.");
    }
    process->waitUntilExit();
    process->waitForEndOfOutput(5000ms);
    std::string output;
    {
        std::lock_guard lock(buffer->mutex);
        output = buffer->bytes;
    }
    // One malformed byte empties the whole text, so the error message below then ends after its
    // colon.
    if (!isWellFormedUtf8(output))
        output.clear();
    const int status = process->terminationStatus();
    if (status != 0 && !acceptsNonZeroExit)
        throw BackupEngineError::stageFailed(
            "Install Lab command", executablePath + " exited with " + std::to_string(status) + ": " + output);
    return {executablePath, arguments, status, output};
}

} // namespace tess
