#include "renterd/objects/RenterdSQLiteTool.h"

#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "platform/TimeSource.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>

namespace tess {

namespace {

using namespace std::chrono_literals;

// How long a child asked to terminate has before it is killed.
constexpr auto kTerminationGrace = 1s;

// The child of one run, and how it is being ended. Shared with the stop callback and the wakes, which
// may outlive a step of the run.
struct ToolRunState {
    std::mutex mutex;
    std::shared_ptr<ChildProcess> process;
    bool ending = false;
    bool timedOut = false;
    bool cancelled = false;
    ScheduledWake limit;
    ScheduledWake grace;
};

// Asks the child to terminate and arms its kill; the first reason to end it is the one reported.
void endChild(const std::shared_ptr<ToolRunState>& state, bool byCancellation)
{
    std::lock_guard lock(state->mutex);
    if (state->ending)
        return;
    state->ending = true;
    (byCancellation ? state->cancelled : state->timedOut) = true;
    if (!state->process)
        return;
    state->process->sendSignal(SIGTERM);
    state->grace = ScheduledWake::after(kTerminationGrace, [weak = std::weak_ptr<ToolRunState>(state)] {
        if (const auto held = weak.lock()) {
            std::lock_guard inner(held->mutex);
            if (held->process)
                held->process->sendSignal(SIGKILL);
        }
    });
}

// The temporary files of one run: owner-only, and gone afterwards whatever happened.
struct ToolRunFiles {
    std::filesystem::path outputPath;
    std::filesystem::path errorPath;
    std::filesystem::path inputPath;
    int outputDescriptor = -1;
    int errorDescriptor = -1;
    int inputDescriptor = -1;

    ToolRunFiles() = default;
    ToolRunFiles(const ToolRunFiles&) = delete;
    ToolRunFiles& operator=(const ToolRunFiles&) = delete;
    ~ToolRunFiles()
    {
        for (int descriptor : {outputDescriptor, errorDescriptor, inputDescriptor})
            if (descriptor >= 0)
                ::close(descriptor);
        std::error_code ignored;
        for (const auto* path : {&outputPath, &errorPath, &inputPath})
            if (!path->empty())
                std::filesystem::remove(*path, ignored);
    }
};

int createOwnerOnlyFile(const std::filesystem::path& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw std::filesystem::filesystem_error("Cannot create a temporary file", path,
                                                std::error_code(errno, std::generic_category()));
    return descriptor;
}

std::filesystem::path temporaryFile(const char* kind)
{
    return std::filesystem::temp_directory_path() /
           (std::string("tessellarium-sqlite-") + kind + "-" + UUID::random().lowercaseUUIDString() + ".txt");
}

std::string readTemporaryFile(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (!stream && !stream.eof())
        throw std::filesystem::filesystem_error("Cannot read a temporary file", path,
                                                std::make_error_code(std::errc::io_error));
    return bytes;
}

void writeAll(int descriptor, const std::string& text, const std::filesystem::path& path)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const auto count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::filesystem::filesystem_error("Cannot write a temporary file", path,
                                                    std::error_code(errno, std::generic_category()));
        written += static_cast<std::size_t>(count);
    }
}

} // namespace

QCoro::Task<SQLiteToolOutcome> runSQLiteTool(SQLiteToolRequest request, std::stop_token token)
{
    if (token.stop_requested())
        throw CancellationError();
    ToolRunFiles files;
    files.outputPath = temporaryFile("output");
    files.outputDescriptor = createOwnerOnlyFile(files.outputPath);
    files.errorPath = temporaryFile("error");
    files.errorDescriptor = createOwnerOnlyFile(files.errorPath);
    ChildProcessStandardStreams streams;
    streams.outputDescriptor = files.outputDescriptor;
    streams.errorDescriptor = files.errorDescriptor;
    if (request.standardInput) {
        files.inputPath = temporaryFile("input");
        const int writing = createOwnerOnlyFile(files.inputPath);
        try {
            writeAll(writing, *request.standardInput, files.inputPath);
        } catch (...) {
            ::close(writing);
            throw;
        }
        ::close(writing);
        files.inputDescriptor = ::open(files.inputPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (files.inputDescriptor < 0)
            throw std::filesystem::filesystem_error("Cannot read a temporary file", files.inputPath,
                                                    std::error_code(errno, std::generic_category()));
        streams.inputDescriptor = files.inputDescriptor;
    }

    ChildProcessLaunch launch;
    launch.executable = request.executable;
    // Each value is one argument of its own: nothing is ever read by a shell.
    launch.arguments = std::move(request.arguments);
    const auto state = std::make_shared<ToolRunState>();
    Continuation<void> exited;
    {
        std::lock_guard lock(state->mutex);
        state->process = ChildProcess::launch(
            launch, nullptr, [exited](const std::shared_ptr<ChildProcess>&) { exited.resume(); }, streams);
    }
    {
        // Registered after the launch: a stop requested in between is seen at registration.
        std::stop_callback onStop(token, [state] { endChild(state, true); });
        if (request.timeLimit)
            state->limit =
                ScheduledWake::after(*request.timeLimit, [weak = std::weak_ptr<ToolRunState>(state)] {
                    if (const auto held = weak.lock())
                        endChild(held, false);
                });
        // The child is waited for to its end, whatever ends it: nothing the run leaves behind (a file,
        // a half-edited database) is touched by the caller while the child may still write.
        co_await exited;
    }
    state->limit.cancel();
    state->grace.cancel();
    std::shared_ptr<ChildProcess> process;
    bool cancelled = false;
    bool timedOut = false;
    {
        std::lock_guard lock(state->mutex);
        process = std::exchange(state->process, {});
        cancelled = state->cancelled;
        timedOut = state->timedOut;
    }
    if (cancelled)
        throw CancellationError();
    if (timedOut)
        throw SQLiteToolTimedOut();
    SQLiteToolOutcome outcome;
    outcome.terminationStatus = process->terminationStatus();
    outcome.terminationReason = process->terminationReason();
    outcome.output = readTemporaryFile(files.outputPath);
    outcome.errorOutput = readTemporaryFile(files.errorPath);
    co_return outcome;
}

} // namespace tess
