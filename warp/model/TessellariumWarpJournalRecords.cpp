/*
 * Turns the Zira journals and the list of unresolved failures into JSON bytes and back. The
 * journal encoders build a JSON tree, nest the manifest through warpjson and share one
 * pretty-printing encoder, while the failure list is put together as compact text. The decoders
 * parse the bytes, read the members key by key and throw at a bad one. They judge form, not
 * meaning: a decoded journal still has to pass its validate member before anything acts on it. The
 * enum tables supply the texts for both directions, so a text that is written can also be read.
 */
#include "warp/model/TessellariumWarpJournalRecords.h"

#include "core/RawValueTable.h"
#include "engine/journals/JournalCoding.h"
#include "platform/Plist.h"
#include "warp/model/TessellariumWarpJSON.h"
#include "warp/model/TessellariumWarpManifest.h"

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

// These texts are the saved form of the enum, so changing one makes records already written with
// it fail to decode. Each enumerator needs a row, because rawValue dereferences the lookup result
// without a check.
constexpr RawValueEntry<TessellariumWarpRemoteDestructionReason> kReasonNames[] = {
    {TessellariumWarpRemoteDestructionReason::verifiedRestore, "verifiedRestore"},
    {TessellariumWarpRemoteDestructionReason::customerDelete, "customerDelete"},
};
constexpr RawValueEntry<TessellariumWarpLocalMutationKind> kMutationKindNames[] = {
    {TessellariumWarpLocalMutationKind::verifiedRootRestore, "verifiedRootRestore"},
    {TessellariumWarpLocalMutationKind::customerDelete, "customerDelete"},
};
// Row order matters here as well: allWarpForegroundFailureKinds takes its order from this table,
// so the rows have to follow the enum's declaration.
constexpr RawValueEntry<TessellariumWarpForegroundFailureKind> kFailureKindNames[] = {
    {TessellariumWarpForegroundFailureKind::upload, "upload"},
    {TessellariumWarpForegroundFailureKind::restore, "restore"},
    {TessellariumWarpForegroundFailureKind::materialization, "materialization"},
    {TessellariumWarpForegroundFailureKind::localState, "localState"},
    {TessellariumWarpForegroundFailureKind::manifestMirror, "manifestMirror"},
    {TessellariumWarpForegroundFailureKind::localMutationJournal, "localMutationJournal"},
    {TessellariumWarpForegroundFailureKind::remoteDestructionJournal, "remoteDestructionJournal"},
};

// The keys set without a condition are the ones decodePendingRecord requires, so the two functions
// have to change together. Dates are written in whole seconds: a createdAt with a fraction of a
// second does not compare equal after a round trip.
Json encodeJSON(const TessellariumWarpPendingRemoteDestructionRecord& record)
{
    Json json;
    json["version"] = record.version;
    json["manifest"] = warpjson::encodeJSON(record.manifest);
    json["restoredEntryCount"] = record.restoredEntryCount;
    json["destinationRootPath"] = record.destinationRootPath;
    json["mutationCompletedAt"] = warpjson::encodeDate(record.mutationCompletedAt);
    json["redundancySettings"] = engine::encodeRedundancy(record.redundancySettings);
    json["observedRecoveryGenerations"] = record.observedRecoveryGenerations;
    json["createdAt"] = warpjson::encodeDate(record.createdAt);
    json["updatedAt"] = warpjson::encodeDate(record.updatedAt);
    // Without an error the key is left out rather than written as null.
    if (record.lastErrorDescription)
        json["lastErrorDescription"] = *record.lastErrorDescription;
    json["destructionReason"] = std::string(rawValue(record.destructionReason));
    return json;
}

TessellariumWarpPendingRemoteDestructionRecord decodePendingRecord(const Json& value, const std::string& path)
{
    JsonObjectReader reader(value, path);
    TessellariumWarpPendingRemoteDestructionRecord record;
    // Taken as it stands, since the comparison with kCurrentVersion belongs to the journal's
    // validate. A record of version 2 whose keys still fit is decoded here and refused there.
    record.version = reader.int64("version");
    // The nested manifest is held to its own rules, so one bad entry path or size in it makes the
    // record, and the journal around it, fail to decode.
    record.manifest = warpjson::decodeWarpManifest(reader.required("manifest"), reader.pathOf("manifest"));
    record.restoredEntryCount = reader.int64("restoredEntryCount");
    record.destinationRootPath = reader.string("destinationRootPath");
    record.mutationCompletedAt = reader.date("mutationCompletedAt");
    record.redundancySettings =
        engine::decodeRedundancy(reader.required("redundancySettings"), reader.pathOf("redundancySettings"));
    // Only the form of the numbers is checked here. That each generation is at least 1 and occurs
    // once is left to validation.
    record.observedRecoveryGenerations =
        engine::readList<std::int64_t>(reader.required("observedRecoveryGenerations"),
                                       reader.pathOf("observedRecoveryGenerations"), engine::readInt64);
    record.createdAt = reader.date("createdAt");
    record.updatedAt = reader.date("updatedAt");
    record.lastErrorDescription = reader.optionalString("lastErrorDescription");
    // A text outside kReasonNames throws instead of leaving the member at its default, so an
    // unknown reason cannot pass for a verified restore.
    record.destructionReason =
        warpjson::readRawValue(reader, "destructionReason", tessellariumWarpRemoteDestructionReason,
                               "a Zira remote destruction reason");
    return record;
}

Json encodeJSON(const TessellariumWarpPendingRemoteDestructionJournal& journal)
{
    // Starts as an explicit array so that a journal without records is written as [] and not as
    // null.
    Json records = Json::array();
    for (const auto& record : journal.records)
        records.push_back(encodeJSON(record));
    return {{"version", journal.version}, {"records", std::move(records)}};
}

Json encodeJSON(const TessellariumWarpLocalMutationJournal& journal)
{
    Json json;
    json["version"] = journal.version;
    json["kind"] = std::string(rawValue(journal.kind));
    json["manifest"] = warpjson::encodeJSON(journal.manifest);
    json["destinationRootPath"] = journal.destinationRootPath;
    // Expected for a restore and not for a deletion: validate refuses a customerDelete journal
    // that has a staging path and a restore journal that has none.
    if (journal.stagingRootPath)
        json["stagingRootPath"] = *journal.stagingRootPath;
    json["localDeleteCandidatePath"] = journal.localDeleteCandidatePath;
    json["restoredEntryCount"] = journal.restoredEntryCount;
    json["redundancySettings"] = engine::encodeRedundancy(journal.redundancySettings);
    json["createdAt"] = warpjson::encodeDate(journal.createdAt);
    return json;
}

// The single exit for the tree-built forms. With sorted keys and one layout, equal values give
// equal bytes.
std::vector<std::uint8_t> encoded(const Json& json)
{
    return warpjson::makeWarpManifestJSONEncoder().encode(json);
}

} // namespace

std::string_view rawValue(TessellariumWarpRemoteDestructionReason value)
{
    return rawValueTableEntry(kReasonNames, value)->raw;
}

std::optional<TessellariumWarpRemoteDestructionReason>
tessellariumWarpRemoteDestructionReason(std::string_view raw)
{
    return rawValueTableKind(kReasonNames, raw);
}

std::string_view rawValue(TessellariumWarpLocalMutationKind value)
{
    return rawValueTableEntry(kMutationKindNames, value)->raw;
}

std::optional<TessellariumWarpLocalMutationKind> tessellariumWarpLocalMutationKind(std::string_view raw)
{
    return rawValueTableKind(kMutationKindNames, raw);
}

std::string_view rawValue(TessellariumWarpForegroundFailureKind value)
{
    return rawValueTableEntry(kFailureKindNames, value)->raw;
}

std::optional<TessellariumWarpForegroundFailureKind>
tessellariumWarpForegroundFailureKind(std::string_view raw)
{
    return rawValueTableKind(kFailureKindNames, raw);
}

// Built once, on the first call; the returned reference stays valid for later calls, so callers
// need no copy.
const std::vector<TessellariumWarpForegroundFailureKind>& allWarpForegroundFailureKinds()
{
    static const auto kinds = rawValueTableKinds(kFailureKindNames);
    return kinds;
}

std::vector<std::uint8_t>
encodeWarpPendingRemoteDestructionJournalJSON(const TessellariumWarpPendingRemoteDestructionJournal& journal)
{
    return encoded(encodeJSON(journal));
}

// Does not call validate. The caller has to pass the version and the records to it before using
// them, because duplicates and unsupported versions get through here.
TessellariumWarpPendingRemoteDestructionJournal
decodeWarpPendingRemoteDestructionJournalJSON(std::span<const std::uint8_t> bytes)
{
    const auto json = engine::parseEngineJSON(bytes);
    JsonObjectReader reader(json, "");
    TessellariumWarpPendingRemoteDestructionJournal journal;
    journal.version = reader.int64("version");
    // An exception from one record leaves this function too, so a journal with a bad record is
    // refused whole instead of coming back shortened.
    journal.records = engine::readList<TessellariumWarpPendingRemoteDestructionRecord>(
        reader.required("records"), reader.pathOf("records"), decodePendingRecord);
    return journal;
}

std::vector<std::uint8_t>
encodeWarpPendingRemoteDestructionRecordJSON(const TessellariumWarpPendingRemoteDestructionRecord& record)
{
    return encoded(encodeJSON(record));
}

// Uses the same reader as the list in the journal; the empty path marks this record as the root of
// its document.
TessellariumWarpPendingRemoteDestructionRecord
decodeWarpPendingRemoteDestructionRecordJSON(std::span<const std::uint8_t> bytes)
{
    return decodePendingRecord(engine::parseEngineJSON(bytes), "");
}

std::vector<std::uint8_t>
encodeWarpLocalMutationJournalJSON(const TessellariumWarpLocalMutationJournal& journal)
{
    return encoded(encodeJSON(journal));
}

TessellariumWarpLocalMutationJournal decodeWarpLocalMutationJournalJSON(std::span<const std::uint8_t> bytes)
{
    const auto json = engine::parseEngineJSON(bytes);
    JsonObjectReader reader(json, "");
    TessellariumWarpLocalMutationJournal journal;
    journal.version = reader.int64("version");
    // An unknown kind fails here, so for a decoded journal the switch in validate meets only kinds
    // it has a case for.
    journal.kind = warpjson::readRawValue(reader, "kind", tessellariumWarpLocalMutationKind,
                                          "a Zira local mutation kind");
    journal.manifest = warpjson::decodeWarpManifest(reader.required("manifest"), reader.pathOf("manifest"));
    journal.destinationRootPath = reader.string("destinationRootPath");
    journal.stagingRootPath = reader.optionalString("stagingRootPath");
    journal.localDeleteCandidatePath = reader.string("localDeleteCandidatePath");
    journal.restoredEntryCount = reader.int64("restoredEntryCount");
    journal.redundancySettings =
        engine::decodeRedundancy(reader.required("redundancySettings"), reader.pathOf("redundancySettings"));
    journal.createdAt = reader.date("createdAt");
    return journal;
}


// No records give "[]". The order version, kind, description, recordedAt is fixed by the appends
// below; passing whole objects through the shared encoder would sort the keys instead.
std::vector<std::uint8_t>
encodeWarpForegroundFailureRecordsJSON(const std::vector<TessellariumWarpForegroundFailureRecord>& records)
{
    // Written member by member: the settings value keeps the keys in their declared order.
    std::string text = "[";
    for (const auto& record : records) {
        // Before the first record the text holds just the opening bracket, so its size is 1 and no
        // comma is added; from the second record on there is one.
        if (text.size() > 1)
            text += ",";
        // Held as a double so that fractions of a second are kept, unlike the dates in the
        // journals.
        const std::chrono::duration<double> sinceUnixEpoch = record.recordedAt.time_since_epoch();
        text += "{\"version\":" + engine::canonicalJSONText(Json(record.version));
        text += ",\"kind\":" + engine::canonicalJSONText(Json(std::string(rawValue(record.kind))));
        // Going through the JSON writer escapes quotes and line breaks in the description, which
        // would otherwise break the hand-built text.
        text += ",\"description\":" + engine::canonicalJSONText(Json(record.description));
        // Moves the origin from 1970 to 2001: a failure recorded 90.5 seconds after the start of
        // 2001 is written as 90.5, and an earlier one becomes negative.
        text += ",\"recordedAt\":" + engine::canonicalJSONText(Json(
                                         sinceUnixEpoch.count() - double(plist::kReferenceDateUnixSeconds)));
        text += "}";
    }
    text += "]";
    return {text.begin(), text.end()};
}

// Expects the array itself at the top level, without a version around it; each record carries its
// own, which is read but not compared here.
std::vector<TessellariumWarpForegroundFailureRecord>
decodeWarpForegroundFailureRecordsJSON(std::span<const std::uint8_t> bytes)
{
    const auto json = engine::parseEngineJSON(bytes);
    return engine::readList<TessellariumWarpForegroundFailureRecord>(
        json, "", [](const Json& value, const std::string& path) {
            JsonObjectReader reader(value, path);
            TessellariumWarpForegroundFailureRecord record;
            record.version = reader.int64("version");
            record.kind = warpjson::readRawValue(reader, "kind", tessellariumWarpForegroundFailureKind,
                                                 "a Zira failure kind");
            record.description = reader.string("description");
            // Undoes the shift made when encoding: a stored 90.5 becomes the Unix time of the
            // start of 2001 plus 90.5 seconds.
            const double seconds = reader.real("recordedAt") + double(plist::kReferenceDateUnixSeconds);
            // A time the clock cannot hold would make the conversion undefined.
            constexpr double kClockLimit = double(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
                    .count());
            // Phrased as a negated range so that NaN, for which both comparisons are false, is
            // refused too. The limits themselves are excluded, because the rounded double could
            // lie just beyond what the clock holds.
            if (!(seconds > -kClockLimit && seconds < kClockLimit))
                reader.fail("recordedAt", "The date at " + reader.pathOf("recordedAt") + " is out of range.");
            // The cast truncates to whole clock ticks, so a decoded time can differ from the
            // recorded one by a tiny amount.
            record.recordedAt = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(seconds)));
            return record;
        });
}

} // namespace tess
