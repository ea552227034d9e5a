/*
 * Sorts an error by its C++ type, by phrases in its lower-cased description, or by both, and words
 * the final sentence for a payload that could not be uploaded. The tests are independent and may
 * overlap: one error can be an account sync error and an upload failure at once, so the order in
 * which a caller asks them decides the recovery. The phrase tables are shared between the tests
 * and the message, and a change to one can move both. Nothing is stored between calls; the message
 * may open the source file to learn why it cannot be read.
 */
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "platform/HttpSession.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <fcntl.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

namespace tess {

namespace {

// Entries in these tables have to be lower case, because they are searched for in text that was
// lower-cased first; a capital letter here would match nothing.
constexpr std::array<std::string_view, 3> kUploadFailurePhrases = {
    "failed to upload slab", "couldn't upload object", "failed to upload sector"};

// The HTTP codes are listed one by one: a 501 is not transient here, though the message below
// treats any status starting with 5 as an unavailable daemon.
constexpr std::array<std::string_view, 13> kTransientPhrases = {
    "could not connect to the server",
    "connection refused",
    "network connection was lost",
    "connection reset by peer",
    "software caused connection abort",
    "http status 500",
    "http status 502",
    "http status 503",
    "http status 504",
    "database is closed",
    "database is locked",
    "upload manager is shutting down",
    "manager is shutting down",
};

constexpr std::array<std::string_view, 3> kAccountSyncPhrases = {"account requires resync", "requires sync",
                                                                 "not enough funds (5)"};

constexpr std::array<std::string_view, 2> kExpiredPricePhrases = {"prices expired", "prices are invalid"};

// The last cause, "timeout", is matched as a word.
constexpr std::array<std::string_view, 9> kHostTransportPhrases = {
    "i/o timeout",
    "failed to dial",
    "failed to fetch revision",
    "failed to read response",
    "peer closed underlying connection",
    "failed to calculate root",
    "unexpected eof",
    "stream reset",
    "context deadline exceeded",
};

constexpr std::array<std::string_view, 3> kTimeoutPhrases = {"timed out", "request timeout", "request timed out"};

bool isWordByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of a multi-byte UTF-8 character belong to a word as letters do.
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Plain substring search with no word boundaries, so a short phrase also matches inside longer
// words; words that need boundaries go through the function below.
bool containsAny(std::string_view text, std::span<const std::string_view> phrases)
{
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// The word itself or its plural, with no letter or digit touching it on either side.
bool containsUploadClassificationWord(std::string_view text, std::string_view word)
{
    // A rejected hit does not end the search. In "localhost: no host" the first "host" touches the
    // "l" before it and is skipped, and the second one matches.
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (at > 0 && isWordByte(text[at - 1]))
            continue;
        auto end = at + word.size();
        // Steps over one plural "s" before the boundary check: "hosts" passes, while "hostname"
        // fails on the "n" that follows.
        if (end < text.size() && text[end] == 's')
            ++end;
        if (end == text.size() || !isWordByte(text[end]))
            return true;
    }
    return false;
}

std::string loweredDescription(const std::exception_ptr& error)
{
    return asciiLowercased(localizedDescription(error));
}

// Rethrows the stored exception because its type can be examined only in a handler. An error
// derived from E matches too. The test gets a reference to be used during the call, so callers
// copy out what they want to keep.
template <class E> bool holds(const std::exception_ptr& error, const std::function<bool(const E&)>& test)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so a null error simply holds
    // nothing.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return test(e);
    } catch (...) {
        return false;
    }
}

// The lambda's result is ignored; the code leaves through the captured optional. For another kind
// of error it stays empty, and an empty optional compares unequal to any code, so callers can
// compare without checking first.
std::optional<http::URLErrorCode> urlErrorCodeOf(const std::exception_ptr& error)
{
    std::optional<http::URLErrorCode> code;
    holds<http::URLError>(error, [&](const http::URLError& e) {
        code = e.code();
        return true;
    });
    return code;
}

// Why the file at the path refuses to be read (its permissions, for one), when it is there; nothing when
// it opens or is gone (a file gone since the scan is a changed file, said elsewhere). No retry makes such
// a file readable, and the person can only let it be read or leave it out once they know which it is.
std::optional<std::string> unreadableFileReason(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOCTTY keeps
    // a terminal device from becoming the controlling terminal.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor >= 0) {
        ::close(descriptor);
        return std::nullopt;
    }
    const int error = errno;
    // ENOTDIR counts as gone as well: a folder on the way to the file has been replaced by
    // something that is not a folder.
    if (error == ENOENT || error == ENOTDIR)
        return std::nullopt;
    return systemReasonText(error);
}

// Trims blanks, tabs and line breaks of every kind (ASCII white space).
std::string trimmedWhitespace(std::string_view text)
{
    return asciiTrimmed(text);
}

// The first `limit` user-perceived characters, or none when the text has no more than that.
std::optional<std::string> cutToCharacters(const std::string& text, std::size_t limit)
{
    UErrorCode status = U_ZERO_ERROR;
    auto unicode = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator there is no cut, and the caller then shows the whole description.
    if (U_FAILURE(status) || !characters)
        return std::nullopt;
    // The iterator works on this string, so it must stay unchanged and alive while the iterator is
    // in use.
    characters->setText(unicode);
    std::int32_t position = characters->first();
    // With a limit of 3, "abcd" stops at position 3 and has a further boundary at 4, so it is cut
    // to "abc". "abc" has no boundary after 3 and "ab" runs out inside the loop; both give none.
    for (std::size_t count = 0; count < limit && position != icu::BreakIterator::DONE; ++count)
        position = characters->next();
    if (position == icu::BreakIterator::DONE || characters->next() == icu::BreakIterator::DONE)
        return std::nullopt;
    // The look-ahead above moved one character too far; this steps back to the limit. Positions
    // count UTF-16 units, so the cut is made in the converted string, not in the UTF-8 bytes.
    position = characters->previous();
    std::string cut;
    unicode.tempSubString(0, position).toUTF8String(cut);
    return cut;
}

} // namespace

bool isRenterdUploadFailure(const std::exception_ptr& error)
{
    return containsAny(loweredDescription(error), kUploadFailurePhrases);
}

bool isRetryableRenterdError(const std::exception_ptr& error)
{
    const auto lowered = loweredDescription(error);
    // An upload report is excluded even when it names a transient fault. Bundle upload retries ask
    // this test first, so "failed to upload slab: i/o timeout, http status 500" would otherwise
    // get the short API wait instead of the host health one.
    return !containsAny(lowered, kUploadFailurePhrases) && containsAny(lowered, kTransientPhrases);
}

bool isUploadAccountSyncError(const std::exception_ptr& error)
{
    return containsAny(loweredDescription(error), kAccountSyncPhrases);
}

bool isExpiredHostPriceError(const std::exception_ptr& error)
{
    return containsAny(loweredDescription(error), kExpiredPricePhrases);
}

bool isStalledHostUploadError(const std::exception_ptr& error)
{
    const auto lowered = loweredDescription(error);
    // Both halves are required: "i/o timeout" without an upload report is not a stalled host.
    return containsAny(lowered, kUploadFailurePhrases) &&
           (containsAny(lowered, kHostTransportPhrases) || containsUploadClassificationWord(lowered, "timeout"));
}

bool isUploadTimeoutError(const std::exception_ptr& error)
{
    if (holds<BackupEngineError>(error, [](const BackupEngineError& e) {
            return e.kind() == BackupEngineError::Kind::uploadAttemptTimedOut;
        }))
        return true;
    if (urlErrorCodeOf(error) == http::URLErrorCode::timedOut)
        return true;
    // A bare "timeout" is not enough by text: "i/o timeout" matches none of these phrases.
    return containsAny(loweredDescription(error), kTimeoutPhrases);
}

// Judged by type and code alone; a description that merely mentions cancelling does not count.
bool isCancellationError(const std::exception_ptr& error)
{
    if (holds<CancellationError>(error, [](const CancellationError&) { return true; }))
        return true;
    if (holds<RenterdServiceError>(error, [](const RenterdServiceError& e) {
            return e.is(RenterdServiceError::Kind::applicationTerminationInProgress);
        }))
        return true;
    return urlErrorCodeOf(error) == http::URLErrorCode::cancelled;
}

bool isInternetUsageStageFailure(const std::exception_ptr& error)
{
    return holds<BackupEngineError>(error, [](const BackupEngineError& e) {
        return e.kind() == BackupEngineError::Kind::stageFailed &&
               asciiCaseInsensitiveEqual(e.stageTitle(), "Internet usage");
    });
}

// The first matching branch supplies the sentence, so their order matters: "failed to upload slab:
// account requires resync" is told as an account sync, although it also contains a host phrase.
std::string payloadUploadFailureMessage(const std::optional<std::string>& sourcePath, const std::exception_ptr& error)
{
    const auto description = trimmedWhitespace(localizedDescription(error));
    const auto lowered = asciiLowercased(description);
    std::string name = "the current package";
    // A missing or blank path keeps the general wording, so the sentence has no gap where the name
    // belongs.
    if (sourcePath && !trimmedWhitespace(*sourcePath).empty())
        name = std::filesystem::path(*sourcePath).filename().string();

    std::string message;
    if (containsAny(lowered, kAccountSyncPhrases)) {
        message = "Ziz3 Oreve upload accounts were still syncing while backing up " + name + ".";
    } else if (constexpr std::array<std::string_view, 4> hostPhrases = {"failed to calculate root", "i/o timeout",
                                                                        "failed to upload slab", "timed out"};
               containsAny(lowered, hostPhrases) || containsUploadClassificationWord(lowered, "host")) {
        message = "Ziz3 Oreve could not upload " + name + " to enough storage hosts before the retry limit.";
    } else if (constexpr std::array<std::string_view, 4> unavailablePhrases = {
                   "could not connect to the server", "connection refused", "network connection was lost",
                   "http status 5"};
               containsAny(lowered, unavailablePhrases)) {
        message = "Ziz3 Oreve became unavailable while backing up " + name + ".";
    } else if (const auto reason = urlErrorCodeOf(error) == http::URLErrorCode::cannotOpenFile &&
                                           sourcePath && !trimmedWhitespace(*sourcePath).empty()
                                       ? unreadableFileReason(*sourcePath)
                                       : std::nullopt) {
        // Reached when the error is cannotOpenFile and opening the path again still fails for a
        // reason other than absence. The full path is shown here, not just the name, so the person
        // can find the file.
        message = "Tessellarium cannot read " + *sourcePath + " (" + *reason +
                  "). Allow it to be read, or exclude it in Protected, then Scan now.";
    } else {
        std::optional<std::string> stageMessage;
        holds<BackupEngineError>(error, [&](const BackupEngineError& e) {
            // A titled stage failure with a message that is not blank is shown in full, without
            // the 220-character limit applied to other descriptions.
            if (e.isTitledStageFailure() && !trimmedWhitespace(e.message()).empty())
                stageMessage = e.message();
            return true;
        });
        if (stageMessage)
            message = *stageMessage;
        else if (auto cut = cutToCharacters(description, 220))
            message = trimmedWhitespace(*cut) + "...";
        else if (description.empty())
            message = "Ziz3 Oreve could not finish the current upload.";
        else
            message = description;
    }
    // Appended whichever branch ran, so callers should not add the same assurance themselves.
    return message + " The source data remains local, and Tessellarium did not finalize a snapshot.";
}

} // namespace tess
