#pragma once

// One full object record of a recovery bundle (the daemon's JSON text of the object, as Base64), and
// what validation reads of it. Apart from the bundle so that the compressed list that collects these
// records and the bundle that writes them can share them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tess {

struct TessellariumRecoveryObjectMetadataJSONRecord {
    std::string bucket;
    std::string key;
    std::string metadataJSONBase64;
    bool operator==(const TessellariumRecoveryObjectMetadataJSONRecord&) const = default;
};

// What validation reads of one full record: its identity, and whether its Base64 holds one JSON object.
struct TessellariumRecoveryImportRecordSummary {
    std::string bucket;
    std::string key;
    bool importable = false;
    bool operator==(const TessellariumRecoveryImportRecordSummary&) const = default;
};

// The same read where the record is held, for a check that only reads it: a large bundle's summaries
// copied out would hold every key once more.
struct TessellariumRecoveryImportRecordView {
    std::string_view bucket;
    std::string_view key;
    bool importable = false;
};

TessellariumRecoveryImportRecordSummary
summarizeImportRecord(const TessellariumRecoveryObjectMetadataJSONRecord& record);

// Whether the record's Base64 holds one JSON object.
bool isImportableMetadataJSON(const TessellariumRecoveryObjectMetadataJSONRecord& record);
// The same test of the record's JSON text itself, before its Base64.
bool isImportableMetadataJSONText(std::span<const std::uint8_t> json);

} // namespace tess
