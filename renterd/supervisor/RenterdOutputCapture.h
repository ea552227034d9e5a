#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The daemon's console output, cut into lines and reduced to short status texts, and the account of
// how a daemon process ended.
namespace tess {

// Removes terminal colour and cursor sequences (ESC "[" digits and semicolons, one letter).
std::string removeTerminalEscapeSequences(std::string_view text);

// The message of one line of the daemon's tab-separated console format, before its JSON context.
std::string summarizeDaemonOutputLine(std::string_view trimmedLine);

// How a process ended, as the diagnostics tell it.
struct RenterdProcessExit {
    std::int32_t processIdentifier = 0;
    int terminationStatus = 0;
    int terminationReason = 1; // 1 normal exit, 2 uncaught signal

    bool operator==(const RenterdProcessExit&) const = default;
};

// The output state of the current launch, kept on the main thread.
class RenterdOutputCapture {
public:
    // A new process starts with an empty buffer and no summary; the diagnostic record and the
    // cursor-mismatch flag live on until they are replaced or consumed.
    void resetForLaunch();

    // Scans the chunk's complete lines. Answers the status text to show when a line changed it (only
    // while the API is not responsive).
    std::optional<std::string> handleDaemonOutputText(std::string_view chunk, bool isApiResponsive);

    void recordLaunchFailureDiagnostic(std::string_view context, const RenterdProcessExit& exit);
    bool isCleanDaemonExit(int terminationStatus) const;
    std::string daemonExitDescription(int terminationStatus, double secondsSinceLaunch, bool hasNoLaunchTime,
                                      bool didReachStableApiStateForCurrentLaunch) const;

    // Reads and clears the cursor-mismatch flag.
    bool consumeConsensusCursorMismatch();
    // Reads and clears the flag of a daemon that could not listen because its address is taken.
    bool consumeAddressInUse();
    void clearLaunchFailureDiagnostic() { latestLaunchFailureDiagnosticDescription_.reset(); }

    const std::string& pendingOutputBuffer() const { return pendingOutputBuffer_; }
    const std::optional<std::string>& latestProcessOutputDescription() const
    {
        return latestProcessOutputDescription_;
    }
    const std::optional<std::string>& latestLaunchFailureDiagnosticDescription() const
    {
        return latestLaunchFailureDiagnosticDescription_;
    }
    bool didDetectConsensusCursorMismatchInCurrentLaunch() const { return didDetectConsensusCursorMismatch_; }

private:
    std::string pendingOutputBuffer_;
    std::optional<std::string> latestProcessOutputDescription_;
    std::optional<std::string> latestLaunchFailureDiagnosticDescription_;
    bool didDetectConsensusCursorMismatch_ = false;
    bool didDetectAddressInUse_ = false;
};

} // namespace tess
