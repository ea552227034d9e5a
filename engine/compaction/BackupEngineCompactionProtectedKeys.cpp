/*
 * Works out which stored objects an unfinished compaction still holds, by parsing every reference
 * in its two plans and keeping the keys of the requested namespace.
 */
#include "engine/compaction/BackupEngineCompactionProtectedKeys.h"

#include "engine/startup/TessellariumPayloadReferenceText.h"

namespace tess {

std::set<std::string> compactionProtectedObjectKeys(const std::optional<BackupEngineCompactionJournalState>& journal,
                                                    TessellariumPayloadNamespace payloadNamespace)
{
    std::set<std::string> keys;
    if (!journal || journal->phase == BackupEngineCompactionJournalPhase::completed ||
        !journal->replacementObjectKeysByOriginalReference)
        return keys;
    // The set absorbs duplicates: a plan of A to C and B to C yields A, B and C.
    const auto keep = [&](const std::string& text) {
        const auto reference = parsePayloadReferenceText(text);
        if (reference && reference->payloadNamespace == payloadNamespace)
            keys.insert(reference->key);
    };
    const auto collect = [&](const std::map<std::string, std::string>& plan) {
        for (const auto& [from, to] : plan) {
            keep(from);
            keep(to);
        }
    };
    collect(*journal->replacementObjectKeysByOriginalReference);
    // The candidate plan is optional, so a journal holding just the replacement plan still
    // protects its payloads.
    if (journal->candidateManifestKeysByActiveReference)
        collect(*journal->candidateManifestKeysByActiveReference);
    return keys;
}

} // namespace tess
