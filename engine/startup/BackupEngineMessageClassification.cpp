/*
 * Tells what an error or a stored sentence means by searching its text for fixed phrases, on top
 * of a few shared helpers for case and white space. A test either folds both sides through
 * `containsIgnoringCase` and `equalsIgnoringCase`, or lower-cases the text once and looks for
 * phrases written in lower case. Nothing is kept between calls, so order does not matter. The
 * phrases are the contract: a sentence worded differently where it is made is no longer recognised
 * here.
 */
#include "engine/startup/BackupEngineMessageClassification.h"

#include "core/BackupEngineError.h"
#include "core/IcuText.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace tess {

namespace {

// Folding reaches further than lower-casing: "ß" folds to "ss", so "STRASSE" and "straße" come out
// equal. Both sides of a comparison must pass through here.
icu::UnicodeString foldedText(std::string_view text)
{
    icu::UnicodeString unicode = icutext::toUnicode(text);
    unicode.foldCase();
    return unicode;
}

} // namespace

bool containsIgnoringCase(std::string_view text, std::string_view phrase)
{
    return foldedText(text).indexOf(foldedText(phrase)) >= 0;
}

bool equalsIgnoringCase(std::string_view text, std::string_view other)
{
    return foldedText(text) == foldedText(other);
}

std::string lowercasedText(std::string_view text)
{
    icu::UnicodeString unicode = icutext::toUnicode(text);
    // The root locale keeps the result the same on every machine; under Turkish rules the "I" of
    // "TIMED OUT" would become a dotless letter and the phrase would be missed.
    unicode.toLower(icu::Locale::getRoot());
    return icutext::toUtf8(unicode);
}

// The result is a view into the caller's bytes, so it must not outlive `text`.
std::string_view trimmedWhitespaceAndNewlines(std::string_view text)
{
    // Walks code points from both ends; invalid bytes are not white space and stop the trim.
    const auto isSpaceAt = [&](std::int32_t start, std::int32_t& next) {
        UChar32 c = 0;
        next = start;
        U8_NEXT(text.data(), next, static_cast<std::int32_t>(text.size()), c);
        return c >= 0 && u_isUWhiteSpace(c);
    };
    std::int32_t begin = 0;
    std::int32_t next = 0;
    while (begin < static_cast<std::int32_t>(text.size()) && isSpaceAt(begin, next))
        begin = next;
    std::int32_t end = static_cast<std::int32_t>(text.size());
    // Stops at `begin`, so a text of nothing but white space gives an empty view. For " a\n" the
    // first walk leaves `begin` at 1 and this one moves `end` from 3 to 2, which leaves "a".
    while (end > begin) {
        std::int32_t start = end;
        UChar32 c = 0;
        U8_PREV(text.data(), 0, start, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = start;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool isTransientRenterdError(const std::exception_ptr& error)
{
    // Searched for in lower-cased text, so an entry with a capital letter would never match.
    static constexpr std::array<std::string_view, 11> kPhrases = {
        "could not connect to the server", "connection refused",     "network connection was lost",
        "cannot connect to host",          "timed out",              "software caused connection abort",
        "connection reset by peer",        "database is closed",     "database is locked",
        "upload manager is shutting down", "manager is shutting down"};
    const std::string description = lowercasedText(localizedDescription(error));
    for (const auto phrase : kPhrases)
        if (description.find(phrase) != std::string::npos)
            return true;
    return false;
}

bool isRecoveryConfirmationWaitMessage(std::string_view message)
{
    const std::string lowered = lowercasedText(message);
    const auto has = [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; };
    // The second form needs two parts: a durable bundle alone is not a wait, it must also name the
    // pending broadcast or the pending confirmation.
    return (has("recovery cleanup safety") && has("destructive cleanup will retry after confirmation")) ||
           (has("recovery bundle is durable") &&
            (has("anchor broadcast is pending retry") || has("pending chain confirmation")));
}

bool isRecoveryConfirmationPendingError(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        // Rethrowing is how the type behind an `exception_ptr` is reached; both handlers return,
        // so nothing escapes to the caller.
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        return engineError.isStageFailed("Recovery cleanup safety") &&
               containsIgnoringCase(engineError.message(), "destructive cleanup will retry after confirmation");
    } catch (...) {
        return false;
    }
}

bool isFileChangedDuringScanMessage(std::string_view message)
{
    if (containsIgnoringCase(message, "The file changed while Tessellarium was backing it up:") ||
        containsIgnoringCase(message, kProtectedFolderGonePhrase))
        return true;
    const std::string_view trimmed = trimmedWhitespaceAndNewlines(message);
    // Unlike the folded tests above, these compare exact case, and both the opening and the
    // closing words must be there; the file's name may stand between them.
    return (trimmed.starts_with("Common Documents backup failed. File changed while scanning ") ||
            trimmed.starts_with("Common Documents backup failed. File size changed while reading ")) &&
           trimmed.ends_with(". Run scan again.");
}

bool isInternetUsageRefusalMessage(std::string_view message)
{
    return lowercasedText(trimmedWhitespaceAndNewlines(message)).starts_with("internet usage failed.");
}

bool isResolvedReadinessBlockMessage(std::string_view message, bool isEnginePaused,
                                     bool allowsAutomaticTransfers, bool isDaemonReadyForUploads)
{
    if (isEnginePaused || !allowsAutomaticTransfers || !isDaemonReadyForUploads)
        return false;
    // Compares the whole message, so the same sentence inside a longer text does not count.
    if (equalsIgnoringCase(message, "The backup engine is paused."))
        return true;
    if (isInternetUsageRefusalMessage(message))
        return true;
    return containsIgnoringCase(message, "Ziz3 Oreve is still preparing for backup") ||
           containsIgnoringCase(message, "Ziz3 Oreve is not ready for backup operations") ||
           containsIgnoringCase(message, "renterd is not ready for backup operations");
}

} // namespace tess
