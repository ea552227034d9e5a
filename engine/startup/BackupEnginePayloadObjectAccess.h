#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// The daemon bucket of a namespace: Backup payloads in "tessellarium", Zira payloads in
// "tessellarium-warped". A key is only ever looked up in the bucket of its own namespace.
std::string_view payloadObjectBucket(TessellariumPayloadNamespace payloadNamespace);
// The same for an entry's namespace, none being Backup's.
std::string payloadBucket(std::optional<TessellariumPayloadNamespace> payloadNamespace);

// How long one payload download into a file may take: 45 s, plus 2 s per MiB of the expected size
// (not rounded), within 45 s to 900 s.
std::chrono::milliseconds payloadObjectDownloadTimeLimit(std::int64_t expectedSizeBytes);

} // namespace tess
