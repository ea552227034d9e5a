#pragma once

// The JSON forms of the Zira records, for the records that nest them (the journals). Include only from
// .cpp files: it brings the JSON library's header with it.

#include "engine/model/EngineJSON.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records are only named here: the manifest's own file defines their codings and includes this
// header, so a user includes TessellariumWarpManifest.h beside it.
namespace tess {
struct TessellariumWarpEntry;
struct TessellariumWarpManifest;
struct TessellariumWarpPayloadPart;
} // namespace tess

namespace tess::warpjson {

using engine::Json;

// The one encoder configuration of every Zira record that is written (manifests, journals, write-back
// manifests): pretty-printed, keys sorted, dates as whole-second UTC internet date-times. Nothing else.
class TessellariumWarpJSONEncoder {
public:
    std::vector<std::uint8_t> encode(const Json& value) const;
};
TessellariumWarpJSONEncoder makeWarpManifestJSONEncoder();

Json encodeJSON(const TessellariumWarpPayloadPart& part);
Json encodeJSON(const TessellariumWarpEntry& entry);
Json encodeJSON(const TessellariumWarpManifest& manifest);
Json encodeDate(std::chrono::system_clock::time_point date);

// The case whose raw value the text under `key` is; any other text fails as "The value at <path> is
// not <what>.".
template <class Enum>
Enum readRawValue(const engine::JsonObjectReader& reader, const std::string& key,
                  std::optional<Enum> (*parse)(std::string_view), const char* what)
{
    const auto value = parse(reader.string(key));
    if (!value)
        reader.fail(key, "The value at " + reader.pathOf(key) + " is not " + what + ".");
    return *value;
}

// Decoders with every rule; each fails at the offending key below `path`.
TessellariumWarpEntry decodeWarpEntry(const Json& value, const std::string& path);
TessellariumWarpManifest decodeWarpManifest(const Json& value, const std::string& path);

} // namespace tess::warpjson
