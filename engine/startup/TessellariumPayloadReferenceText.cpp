/*
 * Converts a payload reference to a single "namespace|key" string and back, and recognises keys of
 * backup data by their prefix.
 */
#include "engine/startup/TessellariumPayloadReferenceText.h"

namespace tess {

std::string payloadReferenceText(const TessellariumPayloadReference& reference)
{
    std::string text(rawValue(reference.payloadNamespace));
    text += '|';
    text += reference.key;
    return text;
}

std::optional<TessellariumPayloadReference> parsePayloadReferenceText(std::string_view text)
{
    // Splits at the first bar only, so a key may contain more of them: "backup|a|b" gives the key
    // "a|b".
    const auto separator = text.find('|');
    if (separator == std::string_view::npos)
        return std::nullopt;
    const std::string_view word = text.substr(0, separator);
    const std::string_view key = text.substr(separator + 1);
    // A reference with an empty key can be written as text but is not read back.
    if (key.empty())
        return std::nullopt;
    if (word == "backup")
        return TessellariumPayloadReference{TessellariumPayloadNamespace::backup, std::string(key)};
    if (word == "warp")
        return TessellariumPayloadReference{TessellariumPayloadNamespace::warp, std::string(key)};
    return std::nullopt;
}

// Compares prefixes only, with exact letter case; what follows the prefix is not checked.
bool isRecognizedBackupDataObjectKey(std::string_view key)
{
    return key.starts_with("payload_") || key.starts_with("__tessellarium_internal/staging_manifest_") ||
           key.starts_with("__tessellarium_internal/flush_") || key.starts_with("_tessellarium/compaction/");
}

} // namespace tess
