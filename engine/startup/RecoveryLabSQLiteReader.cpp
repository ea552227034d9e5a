#include "engine/startup/RecoveryLabSQLiteReader.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "core/runtime/Sleep.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/TimeSource.h"
#include "platform/base/Utf8.h"
#include "platform/process/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>

namespace tess {

namespace {

constexpr auto kSQLiteToolTimeLimit = std::chrono::seconds(120);
constexpr auto kSQLiteToolLookInterval = std::chrono::milliseconds(100);
constexpr auto kSQLiteToolTerminationGrace = std::chrono::seconds(1);
constexpr auto kSQLiteToolTerminationLookInterval = std::chrono::milliseconds(50);

std::mutex& sqliteExecutableMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<std::filesystem::path>& sqliteExecutableOverride()
{
    static std::optional<std::filesystem::path> executable;
    return executable;
}

std::filesystem::path sqliteExecutable()
{
    std::lock_guard lock(sqliteExecutableMutex());
    return sqliteExecutableOverride().value_or("/usr/bin/sqlite3");
}

// The two temporary files and the child of one call; whatever happens, they are gone afterwards.
struct SQLiteToolRun {
    std::filesystem::path outputPath;
    std::filesystem::path errorPath;
    int outputDescriptor = -1;
    int errorDescriptor = -1;
    std::shared_ptr<ChildProcess> process;

    SQLiteToolRun() = default;
    SQLiteToolRun(const SQLiteToolRun&) = delete;
    SQLiteToolRun& operator=(const SQLiteToolRun&) = delete;

    ~SQLiteToolRun()
    {
        if (process && process->isRunning()) {
            process->sendSignal(SIGKILL);
            process->waitUntilExit(std::chrono::milliseconds(1000));
        }
        for (int descriptor : {outputDescriptor, errorDescriptor})
            if (descriptor >= 0)
                ::close(descriptor);
        std::error_code ignored;
        if (!outputPath.empty())
            std::filesystem::remove(outputPath, ignored);
        if (!errorPath.empty())
            std::filesystem::remove(errorPath, ignored);
    }
};

int createEmptyFileForWriting(const std::filesystem::path& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw std::filesystem::filesystem_error("Cannot create a temporary file", path,
                                                std::error_code(errno, std::generic_category()));
    return descriptor;
}

std::string readTemporaryFile(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw std::filesystem::filesystem_error("Cannot read a temporary file", path,
                                                std::make_error_code(std::errc::io_error));
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad())
        throw std::filesystem::filesystem_error("Cannot read a temporary file", path,
                                                std::make_error_code(std::errc::io_error));
    return bytes;
}

} // namespace

#ifdef TESS_ENGINE_TEST_HOOKS
void setRecoveryLabSQLiteExecutableForTesting(std::optional<std::filesystem::path> executable)
{
    std::lock_guard lock(sqliteExecutableMutex());
    sqliteExecutableOverride() = std::move(executable);
}
#endif

QCoro::Task<std::string> runRecoveryLabSQLite(std::string statement, std::filesystem::path database,
                                              std::stop_token token)
{
    SQLiteToolRun run;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    run.outputPath = temporary / ("tessellarium-recovery-lab-sqlite-output-" +
                                  UUID::random().lowercaseUUIDString() + ".txt");
    run.outputDescriptor = createEmptyFileForWriting(run.outputPath);
    run.errorPath = temporary / ("tessellarium-recovery-lab-sqlite-error-" +
                                 UUID::random().lowercaseUUIDString() + ".txt");
    run.errorDescriptor = createEmptyFileForWriting(run.errorPath);

    ChildProcessLaunch launch;
    launch.executable = sqliteExecutable();
    // Each value is one argument of its own: the tool sees the path and the statement exactly as
    // given, and nothing is ever read by a shell.
    launch.arguments = {"-batch", "-cmd", ".timeout 25000", database.string(), statement};
    ChildProcessStandardStreams streams;
    streams.outputDescriptor = run.outputDescriptor;
    streams.errorDescriptor = run.errorDescriptor;
    run.process = ChildProcess::launch(launch, nullptr, nullptr, streams);

    const auto deadline = now() + kSQLiteToolTimeLimit;
    while (run.process->isRunning() && now() < deadline) {
        auto look = sleepFor(kSQLiteToolLookInterval, token);
        co_await std::move(look);
    }
    if (run.process->isRunning()) {
        run.process->sendSignal(SIGTERM);
        const auto graceEnd = now() + kSQLiteToolTerminationGrace;
        while (run.process->isRunning() && now() < graceEnd) {
            auto look = sleepFor(kSQLiteToolTerminationLookInterval, token);
            co_await std::move(look);
        }
        if (run.process->isRunning())
            run.process->sendSignal(SIGKILL);
        throw BackupEngineError::stageFailed(
            "Recovery Lab SQLite", "sqlite3 did not finish within 120 seconds while reading " + database.string() +
                                       ". The archive restore was stopped safely instead of freezing.");
    }

    ::fsync(run.outputDescriptor);
    ::fsync(run.errorDescriptor);
    const std::string output = readTemporaryFile(run.outputPath);
    const std::string errorOutput = readTemporaryFile(run.errorPath);
    const std::string result =
        isWellFormedUtf8(output) ? std::string(trimmedWhitespaceAndNewlines(output)) : std::string();
    const int status = run.process->terminationStatus();
    if (run.process->terminationReason() == ChildProcessTerminationReason::exit && status == 0)
        co_return result;
    if (isWellFormedUtf8(errorOutput))
        throw BackupEngineError::stageFailed("Recovery Lab SQLite",
                                             std::string(trimmedWhitespaceAndNewlines(errorOutput)));
    throw BackupEngineError::stageFailed("Recovery Lab SQLite",
                                         "sqlite3 exited with status " + std::to_string(status) + ".");
}

} // namespace tess
