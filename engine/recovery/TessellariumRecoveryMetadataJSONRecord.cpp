#include "engine/recovery/TessellariumRecoveryMetadataJSONRecord.h"

#include "engine/model/EngineJSONListReader.h"
#include "platform/base/Base64.h"

#include <algorithm>

namespace tess {

TessellariumRecoveryImportRecordSummary
summarizeImportRecord(const TessellariumRecoveryObjectMetadataJSONRecord& record)
{
    return {record.bucket, record.key, isImportableMetadataJSON(record)};
}

bool isImportableMetadataJSON(const TessellariumRecoveryObjectMetadataJSONRecord& record)
{
    // Read where the decoder wrote it: a bundle's read-back tells this of every record it holds.
    const auto text = tess::decodeBase64(record.metadataJSONBase64);
    return text && isImportableMetadataJSONText(
                       std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

bool isImportableMetadataJSONText(std::span<const std::uint8_t> json)
{
    // A JSON text whose value is an object, read in stretches rather than a byte at a time through the
    // library's lexer: a record is several KiB, and a read-back tells this of every record it holds.
    const auto first = std::find_if_not(json.begin(), json.end(), [](std::uint8_t c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    });
    return first != json.end() && *first == '{' && engine::isJSONText(json);
}

} // namespace tess
