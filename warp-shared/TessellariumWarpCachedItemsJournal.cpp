/*
 * Turns cached-item records into a JSON journal and back, checks them, and changes single records
 * under a lock. A load decodes, validates and then drops old clean records in memory; a write puts
 * records with pending work first, fills up with clean ones and reads the file back. Single-record
 * changes take the lock, load, compare the stored record with the one the caller saw, and write
 * only on a match. Dates lose their fractions in the JSON, so comparisons with stored data use
 * values that have made the same trip.
 */
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"

#include "core/TessellariumPathHelpers.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace tess {

namespace cached_items_journal {
namespace {

using warp_shared_coding::Json;
using warp_shared_coding::ObjectReader;

constexpr const char* kJournalFileName = "file-provider-cached-items.json";
constexpr const char* kPendingWritebackFolderName = "FileProviderPendingWriteback";

// These must match the optional fields that encodeRecord writes and decodeRecord reads. The
// optional readers alone would not insist on a key, so a new optional field that is not listed
// here could go missing unnoticed.
const char* const kNullableKeys[] = {
    "materializedModificationTimeNanoseconds",
    "materializedStatusChangeTimeNanoseconds",
    "materializedBirthTimeNanoseconds",
    "modifiedAt",
    "pendingWritebackFilePath",
    "pendingWritebackSize",
    "pendingWritebackChecksumSHA256",
    "recoveryCheckpointPendingSince",
};

// An absent value is written as an explicit null, because decodeRecord rejects a record in which
// the key itself is missing.
template <class T> Json orNull(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json orNullDate(const std::optional<std::chrono::system_clock::time_point>& value)
{
    return value ? Json(warp_shared_coding::formatDate(*value)) : Json(nullptr);
}

Json encodeRecord(const TessellariumWarpSharedCachedItemRecord& record)
{
    return Json{
        {"warpID", record.warpID},
        {"absolutePath", record.relativePath},
        {"size", record.size},
        {"cachedAt", warp_shared_coding::formatDate(record.cachedAt)},
        {"materializedModificationTimeNanoseconds", orNull(record.materializedModificationTimeNanoseconds)},
        {"materializedStatusChangeTimeNanoseconds", orNull(record.materializedStatusChangeTimeNanoseconds)},
        {"materializedBirthTimeNanoseconds", orNull(record.materializedBirthTimeNanoseconds)},
        {"modifiedAt", orNullDate(record.modifiedAt)},
        {"pendingWritebackFilePath", orNull(record.pendingWritebackFilePath)},
        {"pendingWritebackSize", orNull(record.pendingWritebackSize)},
        {"pendingWritebackChecksumSHA256", orNull(record.pendingWritebackChecksumSHA256)},
        {"recoveryCheckpointPendingSince", orNullDate(record.recoveryCheckpointPendingSince)}};
}

// The path names the record's place in the document, so that an error can point at the record and
// key that failed.
TessellariumWarpSharedCachedItemRecord decodeRecord(const Json& value, const std::string& path)
{
    const ObjectReader object(value, path);
    // Every safety field must be written, even as null: a writer that does not know one of them would
    // otherwise drop a pending edit or checkpoint wait without a trace.
    for (const char* key : kNullableKeys)
        if (!object.hasKey(key))
            throw TessellariumWarpSharedDecodingError(
                TessellariumWarpSharedDecodingError::Kind::keyNotFound, object.pathOf(key),
                "Current Zira cached-item records require every nullable safety field.");
    TessellariumWarpSharedCachedItemRecord record;
    record.warpID = object.string("warpID");
    record.relativePath = object.string("absolutePath");
    record.size = object.int64("size");
    record.cachedAt = object.date("cachedAt");
    record.materializedModificationTimeNanoseconds =
        object.optionalInt64("materializedModificationTimeNanoseconds");
    record.materializedStatusChangeTimeNanoseconds =
        object.optionalInt64("materializedStatusChangeTimeNanoseconds");
    record.materializedBirthTimeNanoseconds = object.optionalInt64("materializedBirthTimeNanoseconds");
    record.modifiedAt = object.optionalDate("modifiedAt");
    record.pendingWritebackFilePath = object.optionalString("pendingWritebackFilePath");
    record.pendingWritebackSize = object.optionalInt64("pendingWritebackSize");
    record.pendingWritebackChecksumSHA256 = object.optionalString("pendingWritebackChecksumSHA256");
    record.recoveryCheckpointPendingSince = object.optionalDate("recoveryCheckpointPendingSince");
    return record;
}

std::string encodeState(const TessellariumWarpSharedCachedItemsState& state)
{
    Json records = Json::array();
    for (const auto& record : state.records)
        records.push_back(encodeRecord(record));
    return Json{{"version", state.version},
                {"updatedAt", warp_shared_coding::formatDate(state.updatedAt)},
                {"records", std::move(records)}}
        .dump();
}

// Marked noreturn: code after a failed check never runs, so later lines may rely on the condition
// just tested.
[[noreturn]] void corrupt()
{
    throw warpSharedFileError(TessellariumWarpSharedFileErrorCode::corruptFile);
}

} // namespace
} // namespace cached_items_journal

// An empty write-back path counts as no pending file, while a checkpoint wait is enough by itself.
// Both pruning by age and the record limit depend on this answer.
bool hasPendingLocalWork(const TessellariumWarpSharedCachedItemRecord& record)
{
    return (record.pendingWritebackFilePath && !record.pendingWritebackFilePath->empty()) ||
           record.recoveryCheckpointPendingSince.has_value();
}

std::string encodeWarpCachedItemsState(const TessellariumWarpSharedCachedItemsState& state)
{
    return cached_items_journal::encodeState(state);
}

TessellariumWarpSharedCachedItemsState decodeWarpCachedItemsState(std::string_view json)
{
    const auto document = warp_shared_coding::parseDocument(json);
    const warp_shared_coding::ObjectReader object(document, "");
    TessellariumWarpSharedCachedItemsState state;
    state.version = object.int64("version");
    // Checked before the remaining fields, so a journal of another version is refused for its
    // version and not for some field that its layout may lack.
    if (state.version != kWarpCachedItemsJournalVersion)
        object.corrupted("version", "Unsupported Zira cached-item journal version.");
    state.updatedAt = object.date("updatedAt");
    const auto& list = object.array("records");
    state.records.reserve(list.size());
    // The index becomes part of the coding path, so an error in the third record is reported at
    // index 2 of "records".
    for (std::size_t i = 0; i < list.size(); ++i)
        state.records.push_back(cached_items_journal::decodeRecord(
            list[i], warp_shared_coding::joinCodingPath(object.pathOf("records"), i)));
    return state;
}

void validateWarpCachedItemsState(const TessellariumWarpSharedCachedItemsState& state,
                                  const std::optional<std::string>& pendingWritebackFolderPath)
{
    using cached_items_journal::corrupt;
    // Dates are instants of the system clock and always finite.
    std::optional<std::string> prefix;
    if (pendingWritebackFolderPath) {
        // Both this folder and the files checked below go through the same path resolution, so
        // they are compared in one form. The closing slash keeps a sibling out: with a folder
        // "/z/Pending", the file "/z/Pending/a" passes but "/z/Pending2/a" does not.
        prefix = resolveStandardizedFilePath(*pendingWritebackFolderPath);
        if (prefix->empty() || prefix->back() != '/')
            *prefix += '/';
    }
    std::unordered_set<std::string> seen;
    for (const auto& record : state.records) {
        // A size of zero is valid, as for an empty file.
        if (record.warpID.empty() || !isCanonicalAbsoluteWarpPath(record.relativePath) || record.size < 0)
            corrupt();
        // Insertion reports false for an ID already seen. IDs must be unique because the
        // single-record changes below look for the first match and would miss a second one.
        if (!seen.insert(record.id()).second)
            corrupt();
        // Path, size and checksum stand or fall together. Without a path, a leftover size or
        // checksum is a breach; with one, both are required by the checks that follow.
        if (!record.pendingWritebackFilePath) {
            if (record.pendingWritebackSize || record.pendingWritebackChecksumSHA256)
                corrupt();
            continue;
        }
        if (!prefix || !resolveStandardizedFilePath(*record.pendingWritebackFilePath).starts_with(*prefix))
            corrupt();
        if (!record.pendingWritebackSize || *record.pendingWritebackSize < 0)
            corrupt();
        if (!record.pendingWritebackChecksumSHA256 ||
            !isSHA256HexText(*record.pendingWritebackChecksumSHA256))
            corrupt();
    }
}

std::vector<TessellariumWarpSharedCachedItemRecord>
loadWarpCachedItemRecords(const std::filesystem::path& warpRoot)
{
    const auto target = warp_shared_coding::sharedFile(warpRoot, cached_items_journal::kJournalFileName);
    // A link counts as a file here: one that leads nowhere fails to read rather than reading as an
    // empty journal, which would forget pending edits.
    if (!warp_shared_coding::itemStandsAt(target))
        return {};
    // Decoding and validation cover the whole file before anything is pruned, so a malformed
    // record fails the load even if it is old enough to be dropped.
    auto state = decodeWarpCachedItemsState(warp_shared_coding::readFileBytes(target));
    const auto pendingFolder =
        warp_shared_coding::sharedFile(warpRoot, cached_items_journal::kPendingWritebackFolderName);
    validateWarpCachedItemsState(state, pendingFolder.string());
    // The comparison is strict: a clean record cached exactly 2,592,000 seconds ago stays, and one
    // second more drops it. Pruning touches only the list in memory; the file loses such records
    // when a caller writes the loaded list back.
    const auto cutOff = now() - kWarpCachedItemCleanRetention;
    std::erase_if(state.records, [&](const auto& record) {
        return !hasPendingLocalWork(record) && record.cachedAt < cutOff;
    });
    // A member of a local object is not moved implicitly on return, so without the explicit move
    // the whole list would be copied.
    return std::move(state.records);
}

// The records are not put through validateWarpCachedItemsState here, so they must already meet its
// rules; a record that breaks them makes the next load fail.
void writeWarpCachedItemRecords(const std::vector<TessellariumWarpSharedCachedItemRecord>& records,
                                const std::filesystem::path& warpRoot)
{
    const auto target = warp_shared_coding::sharedFile(warpRoot, cached_items_journal::kJournalFileName);
    TessellariumWarpSharedCachedItemsState state{kWarpCachedItemsJournalVersion, now(), {}};
    for (const auto& record : records)
        if (hasPendingLocalWork(record))
            state.records.push_back(record);
    const auto protectedCount = state.records.size();
    // The test guards an unsigned subtraction that would wrap to a huge number. With the limit of
    // 20,000, 150 pending records leave room for 19,850 clean ones; 20,500 pending records are all
    // written and leave room for none.
    const std::size_t allowance = protectedCount < kWarpCachedItemsJournalRecordLimit
                                      ? kWarpCachedItemsJournalRecordLimit - protectedCount
                                      : 0;
    std::size_t cleanKept = 0;
    // Clean records are taken in the caller's order, not by date, so those at the end of the list
    // are the ones lost at the limit. Testing the count first means that an allowance of zero
    // keeps none.
    for (const auto& record : records) {
        if (cleanKept == allowance)
            break;
        if (!hasPendingLocalWork(record)) {
            state.records.push_back(record);
            ++cleanKept;
        }
    }
    const auto bytes = encodeWarpCachedItemsState(state);
    // The comparison uses the decoded bytes and not the caller's records, whose dates may carry
    // fractions that the JSON drops. Decoding before the write also means that bytes which cannot
    // be read back throw while the old journal is still in place.
    const auto expected = decodeWarpCachedItemsState(bytes).records;
    std::filesystem::create_directories(target.parent_path());
    writeFileAtomically(target, bytes);
    if (decodeWarpCachedItemsState(warp_shared_coding::readFileBytes(target)).records != expected)
        throw warpSharedFileError(TessellariumWarpSharedFileErrorCode::writeUnknown);
}

// Gives the form in which a record comes back from disk: a time of 10:00:00.6 becomes 10:00:00. A
// record just changed in memory has to be compared in this form, since field-by-field equality
// would otherwise fail on the fraction.
TessellariumWarpSharedCachedItemRecord
normalizedWarpCachedItemRecord(const TessellariumWarpSharedCachedItemRecord& record)
{
    const auto text = cached_items_journal::encodeRecord(record).dump();
    return cached_items_journal::decodeRecord(warp_shared_coding::parseDocument(text), "");
}

std::filesystem::path warpPendingWritebackFolder(const std::filesystem::path& warpRoot)
{
    return warp_shared_coding::sharedFile(warpRoot, cached_items_journal::kPendingWritebackFolderName);
}

namespace {

// Returns end() when no record has the ID. The iterator points into the caller's vector and is no
// longer valid once records are added or erased.
std::vector<TessellariumWarpSharedCachedItemRecord>::iterator
firstRecordWithID(std::vector<TessellariumWarpSharedCachedItemRecord>& records, const std::string& id)
{
    return std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id() == id; });
}

// The stored record replaced by `change` of the expected one, confirmed by a second load.
std::optional<TessellariumWarpSharedCachedItemRecord>
replaceUnchangedCachedItemRecord(const TessellariumWarpSharedCachedItemRecord& expected,
                                 const std::function<void(TessellariumWarpSharedCachedItemRecord&)>& change,
                                 const std::filesystem::path& warpRoot)
{
    // Held in a named variable until the function returns, so the load, the write and the
    // confirming load all happen under one lock.
    auto lock = acquireWarpCachedItemsLock(std::chrono::seconds(5), warpRoot);
    auto records = loadWarpCachedItemRecords(warpRoot);
    const auto found = firstRecordWithID(records, expected.id());
    // Equality covers every field, so the caller should pass a record as a load returned it; one
    // with fractional seconds never matches. A clean record past its retention was already dropped
    // by the load and counts as missing.
    if (found == records.end() || !(*found == expected))
        return std::nullopt;
    auto updated = expected;
    // The change must leave warpID and relativePath alone, because the confirming lookup still
    // searches by the expected record's ID.
    change(updated);
    *found = updated;
    writeWarpCachedItemRecords(records, warpRoot);
    const auto normalized = normalizedWarpCachedItemRecord(updated);
    auto reloaded = loadWarpCachedItemRecords(warpRoot);
    const auto confirmed = firstRecordWithID(reloaded, expected.id());
    if (confirmed == reloaded.end() || !(*confirmed == normalized))
        throw warpSharedFileError(TessellariumWarpSharedFileErrorCode::writeUnknown);
    return normalized;
}

} // namespace

std::optional<TessellariumWarpSharedCachedItemRecord>
updateWarpCachedItemRecords(const TessellariumWarpSharedCachedItemRecord& expected,
                            std::chrono::system_clock::time_point since,
                            const std::filesystem::path& warpRoot)
{
    return replaceUnchangedCachedItemRecord(
        expected,
        [since](auto& record) {
            // Keeping the earlier time lets the wait be measured from its first mark. The journal
            // is written again even when the mark was already there.
            if (!record.recoveryCheckpointPendingSince)
                record.recoveryCheckpointPendingSince = since;
        },
        warpRoot);
}

std::optional<TessellariumWarpSharedCachedItemRecord>
clearWarpCachedItemRecoveryCheckpointPending(const TessellariumWarpSharedCachedItemRecord& expected,
                                             const std::filesystem::path& warpRoot)
{
    return replaceUnchangedCachedItemRecord(
        expected, [](auto& record) { record.recoveryCheckpointPendingSince.reset(); }, warpRoot);
}

bool removeWarpCachedItemRecordIfUnchanged(const TessellariumWarpSharedCachedItemRecord& expected,
                                           const std::filesystem::path& warpRoot)
{
    auto lock = acquireWarpCachedItemsLock(std::chrono::seconds(5), warpRoot);
    auto records = loadWarpCachedItemRecords(warpRoot);
    const auto found = firstRecordWithID(records, expected.id());
    // Absence counts as success, so a repeated removal gives the same answer. This path writes
    // nothing, even if the load has just pruned old records in memory.
    if (found == records.end())
        return true;
    if (!(*found == expected))
        return false;
    std::erase_if(records, [&](const auto& r) { return r.id() == expected.id(); });
    // Writes the loaded list without this record, so clean records that the load pruned by age
    // leave the file too.
    writeWarpCachedItemRecords(records, warpRoot);
    return true;
}

} // namespace tess
