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

// Everything after the first "|" is the key, so a key may itself hold "|"; the word before it must be
// exactly "backup" or "warp", and the key must not be empty.
std::optional<TessellariumPayloadReference> parsePayloadReferenceText(std::string_view text);

// The keys of the backup bucket that the engine itself creates: payloads, staging manifests, flush
// objects and the hidden objects of a compaction transaction. Only they may be deleted as orphans or by
// retention; anything else (manifests, recovery objects, what another version wrote) is kept.
bool isRecognizedBackupDataObjectKey(std::string_view key);

} // namespace tess
