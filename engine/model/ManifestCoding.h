#pragma once

// The JSON forms of the snapshot records, for the records that nest them (the pending snapshot and the
// multipart journal). Include only from .cpp files, beside BackupEngineSnapshotManifest.h: the records
// are only named here, since the manifest's own file defines these codings and includes this header.

#include "engine/model/EngineJSON.h"

#include <string>

namespace tess {
struct BackupEngineSnapshotEntry;
struct BackupEngineSnapshotManifest;
struct BackupEngineSnapshotPayloadPart;
} // namespace tess

namespace tess::engine {

Json encodeJSON(const BackupEngineSnapshotPayloadPart& part);
BackupEngineSnapshotPayloadPart decodePayloadPart(const Json& value, const std::string& path);
Json encodeJSON(const BackupEngineSnapshotEntry& entry);
// Appends the canonical text of encodeJSON(entry) without making its tree.
void appendCanonicalEntryJSON(Bytes& out, const BackupEngineSnapshotEntry& entry);
// Decodes and applies the entry rules; fails at the offending key inside this element.
BackupEngineSnapshotEntry decodeSnapshotEntry(const Json& value, const std::string& path);
// The same entry rules checked on an entry's values, as decodeSnapshotEntry of its text would check
// them, without the text; throws EngineDecodingError at the offending key inside `path`.
void checkSnapshotEntryValues(const BackupEngineSnapshotEntry& entry, const std::string& path);
Json encodeJSON(const BackupEngineSnapshotManifest& manifest);
BackupEngineSnapshotManifest decodeSnapshotManifest(const Json& value);

} // namespace tess::engine
