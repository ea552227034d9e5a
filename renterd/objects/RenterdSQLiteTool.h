#pragma once

#include "platform/process/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

// One run of the system's sqlite3 shell as a child process, waited for on the event loop. Every caller
// of the tool (the daemon's database maintenance, the Recovery Lab's reads) goes through it, so that
// each run ends the same way: the child has ended and been reaped before the caller hears anything.
namespace tess {

struct SQLiteToolOutcome {
    int terminationStatus = 0;
    ChildProcessTerminationReason terminationReason = ChildProcessTerminationReason::exit;
    std::string output;      // standard output, as written
    std::string errorOutput; // standard error, as written
};

struct SQLiteToolRequest {
    std::filesystem::path executable = "/usr/bin/sqlite3";
    std::vector<std::string> arguments;
    // Fed on standard input (through an owner-only temporary file) when given; otherwise standard
    // input is empty. A script goes this way, so its text is never on a command line other users of the
    // machine can read.
    std::optional<std::string> standardInput;
    // None: no time limit.
    std::optional<std::chrono::seconds> timeLimit;
};

// Thrown when the time limit passed; the child was stopped and reaped first.
class SQLiteToolTimedOut : public std::exception {
public:
    const char* what() const noexcept override { return "sqlite3 did not finish in time."; }
};

// Runs the tool with standard output and standard error in owner-only temporary files of the user's
// temporary folder ("tessellarium-sqlite-output-<uuid>.txt", "tessellarium-sqlite-error-<uuid>.txt"),
// removed on every path. The wait is on the installed time source. At the time limit, or when stop is
// requested on the token, the child is asked to terminate, killed one second later if it still runs,
// and reaped; only then does the call throw (SQLiteToolTimedOut, CancellationError). A launch error or
// a temporary file that cannot be made or read is thrown unchanged.
QCoro::Task<SQLiteToolOutcome> runSQLiteTool(SQLiteToolRequest request, std::stop_token token = {});

} // namespace tess
