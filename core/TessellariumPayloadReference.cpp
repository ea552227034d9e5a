#include "core/TessellariumPayloadReference.h"

#include "platform/base/JSONInstances.h"

#include <functional>

namespace tess {

std::string_view rawValue(TessellariumPayloadNamespace value)
{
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
    seed ^= std::hash<std::string>()(reference.key) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

nlohmann::json encodePayloadReferenceJSON(const TessellariumPayloadReference& reference)
{
    return nlohmann::json{{"namespace", std::string(rawValue(reference.payloadNamespace))},
                          {"key", reference.key}};
}

std::optional<TessellariumPayloadReference> decodePayloadReferenceJSON(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto space = value.find("namespace");
    const auto key = value.find("key");
    if (space == value.end() || key == value.end() || !space->is_string() || !key->is_string())
        return std::nullopt;
    const auto payloadNamespace = tessellariumPayloadNamespace(space->get_ref<const std::string&>());
    if (!payloadNamespace)
        return std::nullopt;
    return TessellariumPayloadReference{*payloadNamespace, key->get<std::string>()};
}

const TessellariumProtectedObjectReferenceSelection& TessellariumProtectedObjectReferenceSelection::empty()
{
    static const TessellariumProtectedObjectReferenceSelection selection;
    return selection;
}

} // namespace tess
