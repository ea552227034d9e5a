#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tess::localdaemon {

// The daemon's console and log-file lines, in the storage daemon's console form:
// time, level, component and message separated by tabs, then (optionally) a JSON context.
class DaemonLog {
public:
    enum class Level { debug = 0, info = 1, warn = 2, error = 3 };

    DaemonLog(std::string_view level, bool toConsole, std::filesystem::path file);
    ~DaemonLog();
    DaemonLog(const DaemonLog&) = delete;
    DaemonLog& operator=(const DaemonLog&) = delete;

    static bool isValidLevel(std::string_view level);

    void log(Level level, std::string_view component, std::string_view message,
             std::string_view jsonContext = {});
    void info(std::string_view component, std::string_view message, std::string_view context = {})
    {
        log(Level::info, component, message, context);
    }
    void warn(std::string_view component, std::string_view message, std::string_view context = {})
    {
        log(Level::warn, component, message, context);
    }
    void error(std::string_view component, std::string_view message, std::string_view context = {})
    {
        log(Level::error, component, message, context);
    }
    // Lifecycle lines the supervisor keys on: written whatever the configured level.
    void always(std::string_view component, std::string_view message);
    // A plain line on standard output (no time or level), like the daemon's start-up banner.
    void plain(std::string_view line);


private:
    void write(std::string_view levelText, std::string_view component, std::string_view message,
               std::string_view context);

    Level threshold_;
    bool toConsole_;
    std::filesystem::path filePath_;
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

} // namespace tess::localdaemon
