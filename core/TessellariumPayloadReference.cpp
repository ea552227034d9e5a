/*
 * Maps payload namespaces to and from their stored text and hashes references by namespace and
 * key, consistent with their equality.
 */
#include "core/TessellariumPayloadReference.h"

#include <functional>

namespace tess {

std::string_view rawValue(TessellariumPayloadNamespace value)
{
    // Every value other than backup yields "warp", so a new enumerator needs its own case here.
    return value == TessellariumPayloadNamespace::backup ? "backup" : "warp";
}

std::optional<TessellariumPayloadNamespace> tessellariumPayloadNamespace(std::string_view raw)
{
    if (raw == "backup")
        return TessellariumPayloadNamespace::backup;
    if (raw == "warp")
        return TessellariumPayloadNamespace::warp;
    return std::nullopt;
}

std::size_t TessellariumPayloadReferenceHash::operator()(const TessellariumPayloadReference& reference) const
{
    std::size_t seed = std::hash<std::string_view>()(rawValue(reference.payloadNamespace));
    // The shifts and the constant mix the key's hash with the seed, so the two parts do not simply
    // cancel.
    seed ^= std::hash<std::string>()(reference.key) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

} // namespace tess
