#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tess {

// Which bucket and key scheme a stored object belongs to. Backup and Zira keep their payloads in two
// buckets; a record that leaves the namespace out says which one it means (the Backup snapshot means
// `backup`, a Zira payload part means `warp`).
enum class TessellariumPayloadNamespace { backup, warp };
// The stored value: "backup" or "warp".
std::string_view rawValue(TessellariumPayloadNamespace value);
// None for any other text, a capital letter included.
std::optional<TessellariumPayloadNamespace> tessellariumPayloadNamespace(std::string_view raw);

// One stored object, named independently of the manifest that refers to it.
struct TessellariumPayloadReference {
    TessellariumPayloadNamespace payloadNamespace = TessellariumPayloadNamespace::backup;
    std::string key;
    bool operator==(const TessellariumPayloadReference&) const = default;
};

// Hashes the namespace's stored value, then the key.
struct TessellariumPayloadReferenceHash {
    std::size_t operator()(const TessellariumPayloadReference& reference) const;
};

using TessellariumPayloadReferenceSet =
    std::unordered_set<TessellariumPayloadReference, TessellariumPayloadReferenceHash>;

// The objects that the stored manifests still refer to, as last collected. `isComplete` is false when
// a manifest that should have contributed could not be read.
struct TessellariumProtectedObjectReferenceSelection {
    TessellariumPayloadReferenceSet references;
    bool isComplete = true;
    bool operator==(const TessellariumProtectedObjectReferenceSelection&) const = default;
};

} // namespace tess
