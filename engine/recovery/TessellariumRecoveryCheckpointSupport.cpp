/*
 * Turns the state and failures of a recovery checkpoint into the sentences shown for it, and ranks
 * anchor candidates. Failures arrive as exception pointers, are reduced to their text and then
 * matched by substring, so the wording of errors raised elsewhere decides which reason is given.
 * The anchor failure list is the one piece with state: appends fill it up to a fixed bound, and
 * its summary can be read at any point without changing it.
 */
#include "engine/recovery/TessellariumRecoveryCheckpointSupport.h"

#include "core/TessellariumSeedPhraseWords.h"
#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/startup/BackupEngineMessageClassification.h"

#include <algorithm>
#include <limits>
#include <initializer_list>

namespace tess {

namespace {

std::string trimmed(std::string_view text)
{
    return std::string(trimmedWhitespaceAndNewlines(text));
}

// Rethrowing is the way to reach the text behind an exception_ptr. A null pointer, or a thrown
// type not derived from std::exception, gives an empty string, which the failure message below
// treats as a case of its own.
std::string sentenceOf(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return {};
}

bool containsAny(const std::string& text, std::initializer_list<const char*> parts)
{
    return std::any_of(parts.begin(), parts.end(), [&](const char* part) { return text.find(part) != std::string::npos; });
}

// The first `count` code points of UTF-8 text, never a part of one.
std::string utf8Prefix(const std::string& text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a code point and are not counted, so a cut can fall
        // only where a new one starts.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen == count)
            return text.substr(0, i);
        ++seen;
    }
    return text;
}

} // namespace

std::optional<BackupEngineError> recoveryCheckpointWaitingError(const std::exception_ptr& failure,
                                                                bool blocksAutomaticTransfers,
                                                                const std::string& statusSentence)
{
    // A cancellation counts as waiting only while automatic transfers are blocked; otherwise the
    // caller gets nullopt.
    if (!blocksAutomaticTransfers || !isCancellationError(failure))
        return std::nullopt;
    return BackupEngineError::stageFailed("Internet usage", "Recovery checkpoint is waiting: " + statusSentence);
}

std::string recoveryCheckpointFailureMessage(const std::string& phase, const std::exception_ptr& failure)
{
    const std::string sentence = trimmed(sentenceOf(failure));
    // The parts searched for below are in lower case, so they match only against this copy; the
    // original casing is kept for quoting.
    const std::string lower = lowercasedPOSIX(sentence);
    std::string reason;
    // The first match wins, so order matters: "host timed out: account requires resync" is
    // reported as syncing, not as a lack of hosts.
    if (containsAny(lower, {"account requires resync", "requires sync", "not enough funds (5)"}))
        reason = "Ziz3 Oreve upload accounts were still syncing.";
    else if (containsAny(lower, {"timed out", "i/o timeout", "failed to upload slab", "host"}))
        reason = "Ziz3 Oreve could not store the recovery bundle on enough hosts before the retry limit.";
    else if (containsAny(lower, {"could not connect to the server", "connection refused", "network connection was lost",
                                 "database is closed", "database is locked"}))
        reason = "Ziz3 Oreve became unavailable during the recovery bundle " + phase + ".";
    else if (sentence.empty())
        reason = "Ziz3 Oreve did not finish the recovery bundle " + phase + ".";
    else if (sentence.size() > 220)
        reason = trimmed(sentence.substr(0, 220)) + "...";
    else
        reason = sentence;
    return "Seed recovery checkpoint failed during recovery bundle " + phase + ": " + reason +
           " Tessellarium did not mark seed recovery complete for this snapshot.";
}

void TessellariumAnchorFailureList::append(std::string text)
{
    constexpr std::size_t kKeptTexts = 8;
    constexpr std::size_t kTextCharacters = 512;
    // The earliest eight texts stay and later ones are only counted, with the count stopping at
    // its maximum instead of overflowing.
    if (texts.size() >= kKeptTexts) {
        if (omittedCount < std::numeric_limits<std::int64_t>::max())
            ++omittedCount;
        return;
    }
    // Line breaks become spaces before trimming, which keeps each failure on one line of the
    // joined summary.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    text = trimmed(text);
    // A text of exactly 512 code points comes back whole and gets no marker; one of 513 loses its
    // last and gains the marker.
    if (auto cut = utf8Prefix(text, kTextCharacters); cut.size() < text.size())
        text = std::move(cut) + " [truncated]";
    texts.push_back(std::move(text));
}

std::string TessellariumAnchorFailureList::summary() const
{
    std::string joined;
    for (const auto& text : texts)
        joined += (joined.empty() ? "" : " | ") + text;
    // Ten appended failures give eight texts followed by "2 additional anchor failure(s) omitted."
    if (omittedCount >= 1)
        joined += (joined.empty() ? "" : " | ") + std::to_string(omittedCount) + " additional anchor failure(s) omitted.";
    return joined;
}

// A strict ordering, usable for sorting: equal ranks answer false both ways. Generation 7 without
// a pinned object still beats generation 6 with one, since later fields only break ties.
bool isPreferredAnchorCandidate(const TessellariumAnchorCandidateRank& lhs, const TessellariumAnchorCandidateRank& rhs)
{
    if (lhs.generation != rhs.generation)
        return lhs.generation > rhs.generation;
    if (lhs.carriesPinnedObject != rhs.carriesPinnedObject)
        return lhs.carriesPinnedObject;
    // Here the smaller value wins, unlike the two generation fields.
    if (lhs.payloadBytes != rhs.payloadBytes)
        return lhs.payloadBytes < rhs.payloadBytes;
    return lhs.generationHint > rhs.generationHint;
}

std::string recoveryPartialSlabSummary(std::uint64_t bufferedPackedBytes, std::uint64_t unfinishedObjectBytes)
{
    if (bufferedPackedBytes == 0 && unfinishedObjectBytes == 0)
        return "No backup partial slabs remained at recovery checkpoint time.";
    return "Buffered packed bytes: " + formattedFileByteCount(bufferedPackedBytes) +
           "; unfinished object bytes: " + formattedFileByteCount(unfinishedObjectBytes) + ".";
}

} // namespace tess
