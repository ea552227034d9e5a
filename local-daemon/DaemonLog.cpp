/*
 * Builds tab-separated log lines and sends them to standard output, a file, both or neither, as
 * the constructor was told. Calls to log pass the threshold first while always skips it; both then
 * meet in write, which formats the line and puts it out. plain uses neither the format nor the
 * file. One mutex guards the output of all three, so lines from different threads do not mix.
 */
#include "local-daemon/DaemonLog.h"

#include "local-daemon/DaemonValues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::localdaemon {

namespace {
DaemonLog::Level levelOf(std::string_view text)
{
    if (text == "debug")
        return DaemonLog::Level::debug;
    if (text == "warn")
        return DaemonLog::Level::warn;
    if (text == "error")
        return DaemonLog::Level::error;
    // Unknown text falls back to info without an error; isValidLevel lets a caller reject it
    // beforehand.
    return DaemonLog::Level::info;
}

std::string_view levelText(DaemonLog::Level level)
{
    switch (level) {
    case DaemonLog::Level::debug:
        return "DEBUG";
    case DaemonLog::Level::info:
        return "INFO";
    case DaemonLog::Level::warn:
        return "WARN";
    case DaemonLog::Level::error:
        return "ERROR";
    }
    return "INFO";
}
} // namespace

bool DaemonLog::isValidLevel(std::string_view level)
{
    return level == "debug" || level == "info" || level == "warn" || level == "error";
}

DaemonLog::DaemonLog(std::string_view level, bool toConsole, std::filesystem::path file)
    : threshold_(levelOf(level)), toConsole_(toConsole), filePath_(std::move(file))
{
    if (!filePath_.empty()) {
        std::error_code ignored;
        // A failure here is not reported by itself: if the directory is missing, the open below
        // fails and throws.
        std::filesystem::create_directories(filePath_.parent_path(), ignored);
        // The log may hold object names; keep it private to the owner.
        const int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::filesystem::filesystem_error("failed to open log file", filePath_,
                                                    std::error_code(errno, std::generic_category()));
        // The stream takes over the descriptor, so the destructor's fclose closes both.
        file_ = ::fdopen(fd, "a");
    }
}

DaemonLog::~DaemonLog()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void DaemonLog::log(Level level, std::string_view component, std::string_view message,
                    std::string_view context)
{
    // Levels compare by number: with a threshold of warn (2), info (1) stops here and error (3) is
    // written.
    if (level < threshold_)
        return;
    write(levelText(level), component, message, context);
}

void DaemonLog::always(std::string_view component, std::string_view message)
{
    write("INFO", component, message, {});
}

void DaemonLog::write(std::string_view level, std::string_view component, std::string_view message,
                      std::string_view context)
{
    std::string line = formatInternetDate(Clock::now());
    line += '\t';
    line += level;
    line += '\t';
    line += component;
    line += '\t';
    line += message;
    // Without a context its tab is left out too, giving four fields instead of five.
    if (!context.empty()) {
        line += '\t';
        line += context;
    }
    line += '\n';
    // Taken only once the line is complete, so threads wait for each other's output but not for
    // formatting.
    std::lock_guard guard(mutex_);
    if (toConsole_) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (file_ != nullptr) {
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }
}

void DaemonLog::plain(std::string_view line)
{
    std::lock_guard guard(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace tess::localdaemon
