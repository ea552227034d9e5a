/*
 * Turns the daemon's raw console chunks into short status texts, failure flags and exit
 * descriptions. A chunk loses its terminal sequences and joins a buffer; complete lines are then
 * cut off the front, searched for known wordings and reduced to the latest description, while an
 * unfinished tail waits for the next chunk. The exit judgements read that same description, so the
 * output has to be fed in before they are asked. resetForLaunch belongs before a new process's
 * first chunk, or an old tail would be glued to its first line.
 */
#include "renterd/supervisor/RenterdOutputCapture.h"

#include "core/TessellariumSeedPhraseWords.h"
#include "renterd/RenterdServiceError.h"

#include <utility>
#include <vector>

namespace tess {

namespace {

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

std::string removeTerminalEscapeSequences(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        // Only a complete sequence is dropped: ESC[31mERR becomes ERR, while ESC[ cut off by the
        // end of the text, or followed by another character as in ESC[?25l, is copied through
        // unchanged.
        if (text[index] == '\x1B' && index + 1 < text.size() && text[index + 1] == '[') {
            std::size_t end = index + 2;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';'))
                ++end;
            if (end < text.size() && isLetter(text[end])) {
                index = end + 1;
                continue;
            }
        }
        result.push_back(text[index]);
        ++index;
    }
    return result;
}

std::string summarizeDaemonOutputLine(std::string_view trimmedLine)
{
    std::vector<std::string> parts;
    std::size_t position = 0;
    // The bound is inclusive because a trailing tab leaves position equal to the size, where
    // substr still gives an empty view; the next step moves past the size and ends the loop.
    while (position <= trimmedLine.size()) {
        auto tab = trimmedLine.find('\t', position);
        if (tab == std::string_view::npos)
            tab = trimmedLine.size();
        auto part = asciiTrimmed(trimmedLine.substr(position, tab - position));
        if (!part.empty())
            parts.push_back(std::move(part));
        position = tab + 1;
    }
    // The last non-empty field is the message: "INFO<tab>worker<tab>started {"a":1}" gives
    // "started". A line without any such field falls back to the whole text.
    const std::string last = parts.empty() ? std::string(trimmedLine) : parts.back();
    if (const auto brace = last.find('{'); brace != std::string::npos)
        return asciiTrimmed(std::string_view(last).substr(0, brace));
    return asciiTrimmed(last);
}

void RenterdOutputCapture::resetForLaunch()
{
    didDetectAddressInUse_ = false;
    pendingOutputBuffer_.clear();
    latestProcessOutputDescription_.reset();
}

std::optional<std::string> RenterdOutputCapture::handleDaemonOutputText(std::string_view chunk,
                                                                        bool isApiResponsive)
{
    pendingOutputBuffer_ += removeTerminalEscapeSequences(chunk);
    std::optional<std::string> status;
    std::size_t lineFeed;
    while ((lineFeed = pendingOutputBuffer_.find('\n')) != std::string::npos) {
        const auto line = asciiTrimmed(std::string_view(pendingOutputBuffer_).substr(0, lineFeed));
        // The line feed goes with its line; left in place, it would be found again at once and the
        // loop would not end.
        pendingOutputBuffer_.erase(0, lineFeed + 1);
        if (line.empty())
            continue;
        const auto lowered = lowercasedPOSIX(line);
        // Skipped before the summary is stored, so the previous description stays in force.
        if (lowered.find("skipping instant sync: consensus database already exists") != std::string::npos)
            continue;
        latestProcessOutputDescription_ = summarizeDaemonOutputLine(line);
        // The daemon's own wording when another program holds its address.
        if (lowered.find("bind: address already in use") != std::string::npos)
            didDetectAddressInUse_ = true;
        // Both phrases have to stand in one line. Later lines never clear the flag.
        if (lowered.find("failed to sync chain state after multiple attempts") != std::string::npos &&
            lowered.find("missing block at index 0") != std::string::npos)
            didDetectConsensusCursorMismatch_ = true;
        // With several lines in one chunk, the last one kept supplies the status.
        if (!isApiResponsive)
            status = latestProcessOutputDescription_;
    }
    return status;
}

void RenterdOutputCapture::recordLaunchFailureDiagnostic(std::string_view context,
                                                         const RenterdProcessExit& exit)
{
    // An unfinished line is newer than the latest summary, so it is preferred.
    auto output = asciiTrimmed(removeTerminalEscapeSequences(pendingOutputBuffer_));
    if (output.empty() && latestProcessOutputDescription_ &&
        !asciiTrimmed(*latestProcessOutputDescription_).empty())
        output = *latestProcessOutputDescription_;
    if (output.empty())
        output = "no process output";
    latestLaunchFailureDiagnosticDescription_ =
        "context=" + std::string(context) + ", pid=" + std::to_string(exit.processIdentifier) +
        ", status=" + std::to_string(exit.terminationStatus) +
        ", reason=" + std::to_string(exit.terminationReason) + ", output=" + output;
}

bool RenterdOutputCapture::isCleanDaemonExit(int terminationStatus) const
{
    if (terminationStatus != 0)
        return false;
    // Silence with status 0 counts as clean; once something was printed, the last description must
    // carry one of the two wordings below.
    if (!latestProcessOutputDescription_)
        return true;
    const auto lowered = lowercasedPOSIX(asciiTrimmed(*latestProcessOutputDescription_));
    return lowered.find("http server shut down successfully") != std::string::npos ||
           lowered.find("autopilot is waiting on the bus") != std::string::npos;
}

std::string RenterdOutputCapture::daemonExitDescription(int terminationStatus, double secondsSinceLaunch,
                                                        bool hasNoLaunchTime,
                                                        bool didReachStableApiStateForCurrentLaunch) const
{
    auto text = "renterd exited with code " + std::to_string(terminationStatus) + ".";
    if (latestProcessOutputDescription_ && !asciiTrimmed(*latestProcessOutputDescription_).empty())
        return text + " Last renterd output: " + *latestProcessOutputDescription_;
    // The port hint is a guess, given only when there is no output to quote and the launch time is
    // known: an exit after 3 seconds gets it, one after 5 does not.
    if (!hasNoLaunchTime && secondsSinceLaunch < 5 && !didReachStableApiStateForCurrentLaunch)
        return text + " renterd failed during startup. Another process may already be using ports 9980, "
                      "9981, or 8080.";
    return text;
}

bool RenterdOutputCapture::consumeConsensusCursorMismatch()
{
    return std::exchange(didDetectConsensusCursorMismatch_, false);
}

bool RenterdOutputCapture::consumeAddressInUse()
{
    return std::exchange(didDetectAddressInUse_, false);
}

} // namespace tess
