/*
 * Proves from the local anchor journal that the newest checkpoint is the expected one and can be
 * reused. Control runs in a fixed order: the two state checks, the seed, the journal, the anchor
 * validation, and last the locator recovered with the seed. A failure at one step throws, so
 * evidence is returned only after all of them have passed.
 */
#include "engine/recovery/TessellariumConfirmedRecoveryCheckpointReuse.h"

#include "core/BackupEngineError.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryAnchorPayloadSet.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>

namespace tess {

TessellariumConfirmedRecoveryCheckpointReuseEvidence
validateConfirmedRecoveryCheckpointReuse(const TessellariumCheckpointReuseSources& sources,
                                         std::int64_t expectedGeneration)
{
    // Calling an empty std::function would throw std::bad_function_call, so all three are tested
    // before the first is used.
    if (!sources.requirePersistedEngineStateSafe || !sources.requireSavedWarpStateReadable ||
        !sources.activeSeedPhrase)
        throw BackupEngineError::stageFailed("Durable recovery checkpoint reuse",
                                             "The saved state this proof reads is not available.");
    sources.requirePersistedEngineStateSafe(kCheckpointReuseOperationTitle);
    sources.requireSavedWarpStateReadable(kCheckpointReuseOperationTitle);
    const auto seed = sources.activeSeedPhrase();
    if (!seed || seed->empty())
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed,
                                            "No persisted renterd wallet seed phrase exists yet.");
    // This view borrows the string inside the optional, which must stay alive and unchanged until
    // the locator has been read.
    const std::string_view seedPhrase = *seed;
    const auto& anchorJournal = sources.anchorJournal;
    const auto journal = readRecoveryAnchorJournal(anchorJournal);
    if (journal.entries.empty())
        throw BackupEngineError::stageFailed("Durable recovery checkpoint reuse",
                                             "No local journaled recovery checkpoint exists.");
    std::int64_t generation = 0;
    // The maximum is taken over all entries, live or not. If generation 5 has no live entry and
    // generation 4 does, the result is 5 with an empty live list; the older checkpoint is not put
    // in its place.
    for (const auto& entry : journal.entries)
        generation = std::max(generation, entry.generation);
    std::vector<TessellariumRecoveryAnchorJournalEntry> live;
    for (const auto& entry : journal.entries)
        if (entry.generation == generation && isLiveRecoveryAnchorJournalEntry(entry))
            live.push_back(entry);
    TessellariumConfirmedRecoveryCheckpointReuseEvidence evidence;
    // Receives the expected and the newest generation separately, and runs before the seed is used
    // on the payloads.
    evidence.anchorPayloadSHA256s =
        validateActiveAnchorsForCheckpointReuse(expectedGeneration, generation, live);
    const auto locator = exactJournaledRecoveryLocator(expectedGeneration, live, seedPhrase);
    auto& checkpoint = evidence.checkpoint;
    checkpoint.generation = locator.generation;
    checkpoint.bundleKey = locator.bundleKey;
    checkpoint.bundleSize = locator.bundleSize;
    checkpoint.bundleHashSHA256 = locator.bundleHashSHA256;
    checkpoint.createdAt = locator.createdAt;
    // One live entry with any status other than "confirmed" lowers the whole checkpoint to
    // "broadcasted".
    checkpoint.anchorStatus =
        std::all_of(live.begin(), live.end(), [](const auto& entry) { return entry.status == "confirmed"; })
            ? "confirmed"
            : "broadcasted";
    checkpoint.retainedBundleCount = sources.retainedBundleCount;
    checkpoint.disposition = TessellariumRecoveryCheckpointDisposition::reused;
    // The journal as it is now: a caller that holds on to the evidence can tell a later change from it.
    evidence.anchorJournalSHA256 = crypto::sha256Hex(crypto::bytesOf(readWholeFile(anchorJournal)));
    return evidence;
}

} // namespace tess
