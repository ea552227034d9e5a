#include "engine/recovery/TessellariumRecoveryCheckpointSupport.h"

#include "core/TessellariumSeedPhraseWords.h"
#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/startup/BackupEngineMessageClassification.h"

#include <algorithm>
#include <initializer_list>

namespace tess {

namespace {

std::string trimmed(std::string_view text)
{
    return std::string(trimmedWhitespaceAndNewlines(text));
}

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

} // namespace

std::optional<BackupEngineError> recoveryCheckpointWaitingError(const std::exception_ptr& failure,
                                                                bool blocksAutomaticTransfers,
                                                                const std::string& statusSentence)
{
    if (!blocksAutomaticTransfers || !isCancellationError(failure))
        return std::nullopt;
    return BackupEngineError::stageFailed("Internet usage", "Recovery checkpoint is waiting: " + statusSentence);
}

std::string recoveryCheckpointFailureMessage(const std::string& phase, const std::exception_ptr& failure)
{
    const std::string sentence = trimmed(sentenceOf(failure));
    const std::string lower = lowercasedPOSIX(sentence);
    std::string reason;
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

std::string recoveryPartialSlabSummary(std::uint64_t bufferedPackedBytes, std::uint64_t unfinishedObjectBytes)
{
    if (bufferedPackedBytes == 0 && unfinishedObjectBytes == 0)
        return "No backup partial slabs remained at recovery checkpoint time.";
    return "Buffered packed bytes: " + formattedFileByteCount(bufferedPackedBytes) +
           "; unfinished object bytes: " + formattedFileByteCount(unfinishedObjectBytes) + ".";
}

} // namespace tess
