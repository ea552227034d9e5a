#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

// Runs one statement against a private copy of the daemon's metadata database through the system's
// sqlite3 tool (no shell: the path and the statement are single arguments) and answers its standard
// output, trimmed. The tool is given 120 s on the time source; then it is asked to stop, and killed 1 s
// later. The main thread is never blocked: the tool runs as a child process (runSQLiteTool) whose exit
// this task awaits.
//
// Failures are stageFailed "Recovery Lab SQLite" (time-out, non-zero exit), or the file-system or
// launch error unchanged. Cancellation ends the tool the same way and throws CancellationError once it
// has been reaped. No temporary file and no process outlives a call.
QCoro::Task<std::string> runRecoveryLabSQLite(std::string statement, std::filesystem::path database,
                                              std::stop_token token = {});

#ifdef TESS_ENGINE_TEST_HOOKS
// A stand-in for /usr/bin/sqlite3 (none restores it), so a test can run a tool that hangs or fails.
void setRecoveryLabSQLiteExecutableForTesting(std::optional<std::filesystem::path> executable);
#endif

} // namespace tess
