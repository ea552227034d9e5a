#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

// A stored object named by one text: its namespace word ("backup" or "warp"), "|", its key.
std::string payloadReferenceText(const TessellariumPayloadReference& reference);
std::vector<std::string> payloadReferenceTexts(std::span<const TessellariumPayloadReference> references);

// The texts of any range of references, in the range's own order.
template <class Range> std::vector<std::string> payloadReferenceTextsOf(const Range& references)
{
    std::vector<std::string> texts;
    for (const auto& reference : references)
        texts.push_back(payloadReferenceText(reference));
    return texts;
}

// (text of the key, text of the value) for every pair of a map, in its iteration order.
template <class Map> std::vector<std::pair<std::string, std::string>> payloadReferenceTextPairs(const Map& map)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [from, to] : map)
        pairs.emplace_back(payloadReferenceText(from), payloadReferenceText(to));
    return pairs;
}

// Everything after the first "|" is the key, so a key may itself hold "|"; the word before it must be
// exactly "backup" or "warp", and the key must not be empty.
std::optional<TessellariumPayloadReference> parsePayloadReferenceText(std::string_view text);

// The keys of the backup bucket that the engine itself creates: payloads, staging manifests, flush
// objects and the hidden objects of a compaction transaction.
bool isEngineInternalObjectKey(std::string_view key);

} // namespace tess
