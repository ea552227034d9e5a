/*
 * Turns snapshot manifests and failure records into JSON and back, and decides which entries,
 * summaries and failures a caller gets. Decoding a manifest checks each entry by itself first,
 * then the rules that span entries: unique paths, containment in the source roots, complete
 * metadata and matching totals. The first broken rule throws, so a caller receives a whole
 * manifest or none. Encoding runs no such checks, so a manifest built with a wrong total is
 * refused only when it is read back. Summaries are sorted newest first and then filtered by the
 * retention policy.
 */
#include "common-documents/TessellariumCommonDocumentsBackupRecords.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "engine/model/EngineJSON.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <unistd.h>

namespace tess {

using engine::EngineDecodingError;
using engine::Json;
using engine::JsonObjectReader;

namespace {

constexpr std::string_view kUnsupportedVersion = "Unsupported Common Documents manifest version.";
constexpr std::string_view kUnsafeSnapshotID = "Common Documents snapshot identifiers must be storage-safe.";
constexpr std::string_view kBadSourceRoots = "Common Documents source roots must be unique canonical absolute paths.";
constexpr std::string_view kDuplicatePaths = "Common Documents manifests cannot contain duplicate source paths.";
constexpr std::string_view kOutsideRoots = "Common Documents entries must remain inside one of the recorded source roots.";
constexpr std::string_view kIncompleteMetadata = "Current Common Documents manifests require complete filesystem metadata.";
constexpr std::string_view kTotalOverflow = "Common Documents logical byte totals overflow UInt64.";
constexpr std::string_view kTotalMismatch = "Common Documents logical byte totals do not match their entries.";
constexpr std::string_view kCountMismatch = "Common Documents file counts do not match their entries.";
constexpr std::string_view kNonCanonicalPath = "Common Documents entries require canonical absolute source paths.";
constexpr std::string_view kUnsafePayloadKey = "Common Documents payload keys must be safe storage-directory filenames.";
constexpr std::string_view kRetiredFields = "Common Documents entries contain retired identity fields.";
constexpr std::string_view kRegularFilesOnly = "Common Documents manifests contain regular files only.";
constexpr std::string_view kMissingIdentity =
    "Current Common Documents entries require cheap content identity and encrypted payload storage.";
constexpr std::string_view kBadExtendedAttributes =
    "Common Documents extended attributes must have unique safe names and valid Base64 values.";

[[noreturn]] void fail(const std::string& path, std::string_view sentence)
{
    throw EngineDecodingError(path, std::string(sentence));
}

// Strips the six ASCII white-space characters from both ends, so a text made only of them becomes
// empty. The entry decoder uses the result just to detect a blank identity; the stored identity
// keeps its own spaces.
std::string trimmedOfWhiteSpace(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The key is joined to the storage folder to reach the file, so a slash could lead out of that
// folder and a NUL would cut the name short in a C call. The required prefix also rules out "."
// and "..". The suffix is taken after the last dot: "payload_v4_ab.tsicloudpayload" passes, while
// "payload_v4_ab.tsicloudpayload.tmp" fails.
bool isSafePayloadKey(std::string_view key)
{
    if (key.empty() || key.find('/') != std::string_view::npos || key.find('\0') != std::string_view::npos)
        return false;
    if (!key.starts_with("payload_v4_"))
        return false;
    const auto dot = key.rfind('.');
    return dot != std::string_view::npos && key.substr(dot + 1) == "tsicloudpayload";
}

Json encodeEntry(const TessellariumCommonDocumentsBackupEntry& entry)
{
    Json json = Json::object();
    json["absolutePath"] = entry.absolutePath;
    json["payloadKey"] = entry.payloadKey;
    json["size"] = entry.size;
    json["kind"] = entry.kind;
    json["modificationTimeNanoseconds"] = entry.modificationTimeNanoseconds;
    // An absent time leaves its key out instead of writing 0, so a recorded time of 0 stays
    // distinct from no time.
    if (entry.birthTimeNanoseconds)
        json["birthTimeNanoseconds"] = *entry.birthTimeNanoseconds;
    if (entry.statusChangeTimeNanoseconds)
        json["statusChangeTimeNanoseconds"] = *entry.statusChangeTimeNanoseconds;
    json["ownerUserID"] = entry.ownerUserID;
    json["ownerGroupID"] = entry.ownerGroupID;
    json["posixPermissions"] = entry.posixPermissions;
    json["bsdFlags"] = entry.bsdFlags;
    json["hasModificationTimeMetadata"] = entry.hasModificationTimeMetadata;
    json["hasOwnershipMetadata"] = entry.hasOwnershipMetadata;
    json["hasPOSIXPermissionsMetadata"] = entry.hasPOSIXPermissionsMetadata;
    json["hasBSDFlagsMetadata"] = entry.hasBSDFlagsMetadata;
    json["hasExtendedAttributesMetadata"] = entry.hasExtendedAttributesMetadata;
    Json attributes = Json::array();
    for (const auto& attribute : entry.extendedAttributes)
        attributes.push_back(Json{{"name", attribute.name}, {"base64Value", attribute.base64Value}});
    json["extendedAttributes"] = std::move(attributes);
    json["hasACLMetadata"] = entry.hasACLMetadata;
    // The flag and the text are stored separately: a true hasACLMetadata without aclText is a
    // valid record and decodes.
    if (entry.aclText)
        json["aclText"] = *entry.aclText;
    json["contentIdentity"] = entry.contentIdentity;
    return json;
}

// The twenty keys in declaration order; E1 and E2 right after their key, E3 to E7 after the last.
TessellariumCommonDocumentsBackupEntry decodeEntry(const Json& value, const std::string& path)
{
    const JsonObjectReader r(value, path);
    TessellariumCommonDocumentsBackupEntry e;
    e.absolutePath = r.string("absolutePath");
    if (!isCanonicalAbsolutePath(e.absolutePath))
        fail(r.pathOf("absolutePath"), kNonCanonicalPath);
    e.payloadKey = r.string("payloadKey");
    // Checked here because other code joins decoded keys to the storage folder without testing
    // them again.
    if (!isSafePayloadKey(e.payloadKey))
        fail(r.pathOf("payloadKey"), kUnsafePayloadKey);
    e.size = r.uint64("size");
    e.kind = r.string("kind");
    e.modificationTimeNanoseconds = r.int64("modificationTimeNanoseconds");
    e.birthTimeNanoseconds = r.optionalInt64("birthTimeNanoseconds");
    e.statusChangeTimeNanoseconds = r.optionalInt64("statusChangeTimeNanoseconds");
    e.ownerUserID = r.uint32("ownerUserID");
    e.ownerGroupID = r.uint32("ownerGroupID");
    e.posixPermissions = r.uint16("posixPermissions");
    e.bsdFlags = r.uint32("bsdFlags");
    e.hasModificationTimeMetadata = r.boolean("hasModificationTimeMetadata");
    e.hasOwnershipMetadata = r.boolean("hasOwnershipMetadata");
    e.hasPOSIXPermissionsMetadata = r.boolean("hasPOSIXPermissionsMetadata");
    e.hasBSDFlagsMetadata = r.boolean("hasBSDFlagsMetadata");
    e.hasExtendedAttributesMetadata = r.boolean("hasExtendedAttributesMetadata");
    e.extendedAttributes = engine::readList<BackupEngineSnapshotExtendedAttribute>(
        r.required("extendedAttributes"), r.pathOf("extendedAttributes"),
        [](const Json& element, const std::string& elementPath) {
            const JsonObjectReader a(element, elementPath);
            return BackupEngineSnapshotExtendedAttribute{a.string("name"), a.string("base64Value")};
        });
    e.hasACLMetadata = r.boolean("hasACLMetadata");
    e.aclText = r.optionalString("aclText");
    e.contentIdentity = r.string("contentIdentity");

    // A retired key fails whatever its value, null included.
    for (const char* retired : {"sha256Hex", "modificationDate", "creationDate"})
        if (value.contains(retired))
            fail(r.pathOf("contentIdentity"), kRetiredFields);
    if (e.kind != "file")
        fail(r.pathOf("kind"), kRegularFilesOnly);
    // The payload reuse index is keyed by this identity, so blank values would make unrelated
    // documents look alike. Spaces alone count as missing.
    if (trimmedOfWhiteSpace(e.contentIdentity).empty())
        fail(r.pathOf("contentIdentity"), kMissingIdentity);
    // A repeated name is refused because the two values would compete for one attribute on the
    // file.
    std::set<std::string> names;
    for (const auto& attribute : e.extendedAttributes)
        if (!names.insert(attribute.name).second)
            fail(r.pathOf("extendedAttributes"), kBadExtendedAttributes);
    // The decoded bytes are thrown away: this only proves that the value can be decoded, and the
    // entry keeps the Base64 text.
    for (const auto& attribute : e.extendedAttributes)
        if (attribute.name.empty() || attribute.name.find('\0') != std::string::npos ||
            !engine::decodeBase64(attribute.base64Value))
            fail(r.pathOf("extendedAttributes"), kBadExtendedAttributes);
    return e;
}

// Accepts exactly version 4; 3 and 5 fail alike. Both manifest decoders call it before reading any
// other key, so a document in another format is reported as unsupported and not as breaking some
// later rule.
std::int64_t readVersion(const JsonObjectReader& r)
{
    const std::int64_t version = r.int64("version");
    if (version != kCommonDocumentsManifestVersion)
        fail(r.pathOf("version"), kUnsupportedVersion);
    return version;
}

// Shared by the full and the header decoder, so a restore-point list cannot show an identifier
// that the full decoder would refuse.
std::string readSnapshotID(const JsonObjectReader& r)
{
    std::string id = r.string("snapshotID");
    if (!isStorageSafeCommonDocumentsSnapshotID(id))
        fail(r.pathOf("snapshotID"), kUnsafeSnapshotID);
    return id;
}

std::tm localCalendarTime(CommonDocumentsDate date)
{
    // Floors instead of cutting toward zero, so a time before 1970 falls in the second that
    // contains it: -0.25 s belongs to second -1. The millisecond part of a snapshot ID relies on
    // the same rounding.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    // POSIX does not require localtime_r to read the time zone setting itself, so tzset runs
    // first.
    std::tm calendar{};
    ::tzset();
    ::localtime_r(&seconds, &calendar);
    return calendar;
}

} // namespace

bool isStorageSafeCommonDocumentsSnapshotID(std::string_view snapshotID)
{
    // The empty test is needed because all_of is true for an empty range. Explicit ranges keep the
    // result independent of the locale, which isalnum would not.
    return !snapshotID.empty() && std::all_of(snapshotID.begin(), snapshotID.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string formatCommonDocumentsSnapshotTimestamp(CommonDocumentsDate date)
{
    const std::tm t = localCalendarTime(date);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 arrives as 124, 2 and 5 and
    // prints as "2024-03-05". Being local time, the same text can occur twice when clocks go back,
    // so it does not identify a snapshot by itself.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string makeCommonDocumentsSnapshotID(CommonDocumentsDate date)
{
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // The remainder of a negative number is negative in C++, so it is shifted into 0 to 999. For
    // -250 ms the remainder is -250, then 750, which together with second -1 gives -0.25 s again.
    const int withinSecond = static_cast<int>(((milliseconds % 1000) + 1000) % 1000);
    char millisecondText[8];
    std::snprintf(millisecondText, sizeof millisecondText, "%03d", withinSecond);
    std::string random = UUID::random().lowercaseUUIDString();
    random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
    // The pieces add only letters, digits, underscores and hyphens, so the result passes
    // isStorageSafeCommonDocumentsSnapshotID. The random digits separate snapshots made within the
    // same millisecond.
    return "icloud_snapshot_" + formatCommonDocumentsSnapshotTimestamp(date) + "_" + millisecondText + "_" +
           random.substr(0, 8);
}

// Writes the fields as they are held. The caller must set fileCount and totalLogicalBytes to match
// the entries, because neither is computed here and the decoder compares both. The fraction of a
// second in createdAt is dropped, so a decoded manifest may not compare equal to the one that was
// encoded.
std::string encodeCommonDocumentsManifestJSON(const TessellariumCommonDocumentsBackupManifest& manifest)
{
    Json json = Json::object();
    json["version"] = manifest.version;
    json["snapshotID"] = manifest.snapshotID;
    json["displayName"] = manifest.displayName;
    json["createdAt"] = engine::formatEngineDate(manifest.createdAt);
    json["sourceName"] = manifest.sourceName;
    json["sourceRootPaths"] = manifest.sourceRootPaths;
    json["totalLogicalBytes"] = manifest.totalLogicalBytes;
    json["fileCount"] = manifest.fileCount;
    Json entries = Json::array();
    for (const auto& entry : manifest.entries)
        entries.push_back(encodeEntry(entry));
    json["entries"] = std::move(entries);
    // nlohmann's objects keep their keys sorted.
    return json.dump(2);
}

// Each check runs at a fixed point, so a document with several faults reports the same one each
// time. Moving a check changes which error callers see.
TessellariumCommonDocumentsBackupManifest decodeCommonDocumentsManifestJSON(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    const JsonObjectReader r(json, "");
    TessellariumCommonDocumentsBackupManifest m;
    m.version = readVersion(r);
    m.snapshotID = readSnapshotID(r);
    m.displayName = r.string("displayName");
    m.createdAt = r.date("createdAt");
    m.sourceName = r.string("sourceName");
    m.sourceRootPaths = r.strings("sourceRootPaths");
    {
        // Roots are compared as exact strings, which is enough to find repeats once each has
        // passed the canonical test. An empty list passes.
        std::set<std::string> seen;
        for (const auto& root : m.sourceRootPaths)
            if (!isCanonicalAbsolutePath(root) || !seen.insert(root).second)
                fail(r.pathOf("sourceRootPaths"), kBadSourceRoots);
    }
    m.entries = engine::readList<TessellariumCommonDocumentsBackupEntry>(r.required("entries"), r.pathOf("entries"),
                                                                          decodeEntry);
    {
        // Two entries with one path would give a restore two sources for the same file.
        std::set<std::string> paths;
        for (const auto& entry : m.entries)
            if (!paths.insert(entry.absolutePath).second)
                fail(r.pathOf("entries"), kDuplicatePaths);
    }
    // Without recorded roots there is nothing to compare against and the rule is skipped.
    // Otherwise an entry needs just one root that accepts it.
    if (!m.sourceRootPaths.empty())
        for (const auto& entry : m.entries)
            if (std::none_of(m.sourceRootPaths.begin(), m.sourceRootPaths.end(),
                             [&](const std::string& root) { return isPathInsideOrEqual(entry.absolutePath, root); }))
                fail(r.pathOf("entries"), kOutsideRoots);
    // All six flags must be true, including those whose value may be empty, such as the attribute
    // list. A false flag means the value beside it was not captured.
    for (const auto& e : m.entries)
        if (!(e.hasModificationTimeMetadata && e.hasOwnershipMetadata && e.hasPOSIXPermissionsMetadata &&
              e.hasBSDFlagsMetadata && e.hasExtendedAttributesMetadata && e.hasACLMetadata))
            fail(r.pathOf("entries"), kIncompleteMetadata);
    std::uint64_t sum = 0;
    for (const auto& entry : m.entries) {
        // Compares with the room left before adding, because unsigned addition would wrap
        // silently. With 5 bytes of room, a size of 5 is accepted and reaches the maximum exactly,
        // while 6 fails.
        if (entry.size > std::numeric_limits<std::uint64_t>::max() - sum)
            fail(r.pathOf("totalLogicalBytes"), kTotalOverflow);
        sum += entry.size;
    }
    m.totalLogicalBytes = r.uint64("totalLogicalBytes");
    // The stored total is a cross-check on the entries, never a replacement for their sum. An
    // empty entry list therefore needs a total of 0.
    if (m.totalLogicalBytes != sum)
        fail(r.pathOf("totalLogicalBytes"), kTotalMismatch);
    m.fileCount = r.int64("fileCount");
    // The sign is tested before the cast, since -1 would turn into the largest 64-bit value.
    if (m.fileCount < 0 || static_cast<std::uint64_t>(m.fileCount) != m.entries.size())
        fail(r.pathOf("fileCount"), kCountMismatch);
    return m;
}

// Parses the whole JSON text but applies none of the rules on roots, entries or totals. A header
// that decodes therefore does not prove that the full manifest will.
TessellariumCommonDocumentsBackupManifestHeader
decodeCommonDocumentsManifestHeaderJSON(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    const JsonObjectReader r(json, "");
    // Called for its check alone; the returned version is not needed.
    readVersion(r);
    TessellariumCommonDocumentsBackupManifestHeader header;
    header.snapshotID = readSnapshotID(r);
    header.createdAt = r.date("createdAt");
    return header;
}

std::vector<TessellariumCommonDocumentsBackupEntry> TessellariumCommonDocumentsBackupManifest::entriesMatchingSelection(
    const TessellariumCommonDocumentsBackupManifest& manifest, const std::optional<std::vector<std::string>>& selectedPaths)
{
    using Entry = TessellariumCommonDocumentsBackupEntry;
    const auto byPath = [](const Entry& a, const Entry& b) { return a.absolutePath < b.absolutePath; };
    std::vector<Entry> sorted = manifest.entries;
    std::stable_sort(sorted.begin(), sorted.end(), byPath);
    // An empty selection means the same as none: every entry is returned. A caller that wants
    // nothing restored must not pass an empty list for it.
    if (!selectedPaths || selectedPaths->empty())
        return sorted;

    std::vector<std::string> normalized;
    for (const auto& selected : *selectedPaths) {
        // Made absolute first, so that a leading tilde stays a literal folder name.
        std::string absolute = selected;
        if (!absolute.starts_with('/')) {
            std::error_code ignored;
            absolute = std::filesystem::current_path(ignored).string() + "/" + absolute;
        }
        normalized.push_back(resolveStandardizedFileURL(absolute).string());
    }
    // A "/" anywhere in the selection takes everything and returns before the matching below, so
    // the other selected paths are not checked for a match.
    if (std::find(normalized.begin(), normalized.end(), "/") != normalized.end())
        return sorted;

    std::vector<Entry> collected;
    for (const auto& path : normalized) {
        // The closing slash keeps a folder from matching its neighbours: "/a/doc" becomes
        // "/a/doc/", which accepts "/a/doc/x" but not "/a/docs/x". The separate equality test
        // covers a selected file itself.
        const std::string prefix = path.ends_with('/') ? path : path + "/";
        bool matched = false;
        for (const auto& entry : sorted)
            if (entry.absolutePath == path || entry.absolutePath.starts_with(prefix)) {
                collected.push_back(entry);
                matched = true;
            }
        // One unmatched path fails the whole call, so a caller never gets part of a selection.
        if (!matched)
            throw BackupEngineError::withText(BackupEngineError::Kind::restoreSourceMissing, path);
    }
    std::vector<Entry> result;
    // Overlapping selections collect an entry twice: "/a" and "/a/b.txt" both take "/a/b.txt". The
    // set keeps the first copy, and it copies the path before the entry is moved away.
    std::set<std::string> seen;
    for (auto& entry : collected)
        if (seen.insert(entry.absolutePath).second)
            result.push_back(std::move(entry));
    // The entries were gathered in selection order, so path order has to be restored.
    std::stable_sort(result.begin(), result.end(), byPath);
    return result;
}

// The switch names every mode and has no default label, which lets a compiler warn when one is
// added. The empty result is reached only by a value outside the listed modes.
std::string_view rawValue(TessellariumCommonDocumentsBackupStorageMode mode)
{
    using M = TessellariumCommonDocumentsBackupStorageMode;
    switch (mode) {
    case M::appUbiquityContainer:
        return "appUbiquityContainer";
    case M::userICloudDriveFallback:
        return "userICloudDriveFallback";
    case M::mcpTestStorage:
        return "mcpTestStorage";
    case M::unavailable:
        return "unavailable";
    }
    return {};
}

std::optional<TessellariumCommonDocumentsBackupStorageMode> commonDocumentsStorageMode(std::string_view raw)
{
    using M = TessellariumCommonDocumentsBackupStorageMode;
    // Reading goes through rawValue, so the two directions share one spelling. A new mode must
    // also be added to this list, or its text yields no value.
    for (const M mode : {M::appUbiquityContainer, M::userICloudDriveFallback, M::mcpTestStorage, M::unavailable})
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

bool isNewerCommonDocumentsSummary(const TessellariumCommonDocumentsBackupSnapshotSummary& a,
                                   const TessellariumCommonDocumentsBackupSnapshotSummary& b)
{
    // Equal times fall back to the identifier, so summaries with different IDs have a definite
    // order whatever order they came in. Equal pairs give false both ways, as the sort requires.
    if (a.createdAt != b.createdAt)
        return a.createdAt > b.createdAt;
    return a.snapshotID > b.snapshotID;
}

void sortCommonDocumentsSummariesNewestFirst(std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& summaries)
{
    std::stable_sort(summaries.begin(), summaries.end(), isNewerCommonDocumentsSummary);
}

// The snapshot ID doubles as the manifest key, and commonDocumentsSummariesAfterPublishing uses it
// to look up the planner's answers; the two must stay the same value. A summary holds a single
// time, so it fills both dates. The reason set here is a fixed start value: the summary's own
// reason is not passed on.
BackupEngineSnapshotSummary retentionPlannerSummary(const TessellariumCommonDocumentsBackupSnapshotSummary& summary)
{
    BackupEngineSnapshotSummary planned;
    planned.id = summary.snapshotID;
    planned.manifestKey = summary.snapshotID;
    planned.capturedAt = summary.createdAt;
    planned.createdAt = summary.createdAt;
    planned.entryCount = summary.fileCount;
    planned.fileCount = summary.fileCount;
    planned.logicalBytesUsed = summary.totalLogicalBytes;
    planned.retentionReason = BackupEngineRetentionReason::latest;
    planned.isDeletionPending = false;
    return planned;
}

std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>
commonDocumentsSummariesAfterPublishing(const TessellariumCommonDocumentsBackupSnapshotSummary& newSummary,
                                        const std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& published,
                                        const BackupEngineRetentionPolicy& policy, CommonDocumentsDate createdAt)
{
    // The new summary goes in first and any published one with its ID is skipped, so it replaces
    // the old one instead of appearing beside it.
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> list{newSummary};
    for (const auto& summary : published)
        if (summary.snapshotID != newSummary.snapshotID)
            list.push_back(summary);
    sortCommonDocumentsSummariesNewestFirst(list);

    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> result;
    // The policy is normalized before the comparison, so settings that normalize to the preset
    // also take this branch. The planner is not asked: from new N, A kept as latest and B kept for
    // deleted files, the result is N and B, with their reasons unchanged.
    if (policy.normalized() == presetPolicy(BackupEngineRetentionPolicyPreset::mirror)) {
        for (const auto& summary : list)
            if (summary.snapshotID == newSummary.snapshotID ||
                summary.retentionReason == BackupEngineRetentionReason::deletedFiles)
                result.push_back(summary);
        return result;
    }
    std::vector<BackupEngineSnapshotSummary> planned;
    for (const auto& summary : list)
        planned.push_back(retentionPlannerSummary(summary));
    const auto reasons = retentionReasonsByManifestKey(planned, createdAt, policy);
    // A summary without a reason in the planner's answer is dropped, and that applies to the new
    // one too. Walking the sorted list, not the map, keeps the result newest first.
    for (const auto& summary : list)
        if (const auto found = reasons.find(summary.snapshotID); found != reasons.end()) {
            result.push_back(summary);
            // Only the reason is replaced in the copy; the recovery information and the other
            // fields stay as they were.
            result.back().retentionReason = found->second;
        }
    return result;
}

// These texts are written into the stored failure records, so changing one makes records already
// saved with it fail to decode.
std::string_view rawValue(TessellariumCommonDocumentsFailureKind kind)
{
    using K = TessellariumCommonDocumentsFailureKind;
    switch (kind) {
    case K::availability:
        return "availability";
    case K::statusRefresh:
        return "statusRefresh";
    case K::backup:
        return "backup";
    case K::restore:
        return "restore";
    case K::deletion:
        return "deletion";
    case K::retention:
        return "retention";
    case K::cleanup:
        return "cleanup";
    }
    return {};
}

const std::vector<TessellariumCommonDocumentsFailureKind>& allCommonDocumentsFailureKinds()
{
    using K = TessellariumCommonDocumentsFailureKind;
    // Built once on first use and returned by reference. commonDocumentsFailureKind searches this
    // list, so a kind left out of it could be written but not read back.
    static const std::vector<K> kinds{K::availability, K::statusRefresh, K::backup, K::restore,
                                      K::deletion,     K::retention,     K::cleanup};
    return kinds;
}

std::optional<TessellariumCommonDocumentsFailureKind> commonDocumentsFailureKind(std::string_view raw)
{
    for (const auto kind : allCommonDocumentsFailureKinds())
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

// The result is a bare JSON list without an enclosing object; no records give "[]". The order of
// the records is kept, and makeUnresolvedFailuresByKind depends on it when times are equal.
std::string encodeCommonDocumentsFailureRecordsJSON(const std::vector<TessellariumCommonDocumentsFailureRecord>& records)
{
    Json list = Json::array();
    for (const auto& record : records)
        list.push_back(Json{{"version", record.version},
                            {"kind", std::string(rawValue(record.kind))},
                            {"description", record.description},
                            {"recordedAt", engine::formatEngineDate(record.recordedAt)}});
    return list.dump(2);
}

std::vector<TessellariumCommonDocumentsFailureRecord>
decodeCommonDocumentsFailureRecordsJSON(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    return engine::readList<TessellariumCommonDocumentsFailureRecord>(
        json, "", [](const Json& element, const std::string& path) {
            const JsonObjectReader r(element, path);
            TessellariumCommonDocumentsFailureRecord record;
            // Any integer that can be read is kept as the version; no comparison is made here.
            record.version = r.int64("version");
            const auto kind = commonDocumentsFailureKind(r.string("kind"));
            // An unknown kind throws out of the list reader, so one such record makes the whole
            // list fail instead of being skipped.
            if (!kind)
                r.fail("kind", "The Common Documents failure kind is not one this version knows.");
            record.kind = *kind;
            record.description = r.string("description");
            record.recordedAt = r.date("recordedAt");
            return record;
        });
}

std::map<TessellariumCommonDocumentsFailureKind, TessellariumCommonDocumentsFailureRecord>
makeUnresolvedFailuresByKind(const std::vector<TessellariumCommonDocumentsFailureRecord>& records)
{
    std::map<TessellariumCommonDocumentsFailureKind, TessellariumCommonDocumentsFailureRecord> byKind;
    for (const auto& record : records) {
        // try_emplace leaves an existing record alone and returns its position, so one lookup
        // serves both cases.
        const auto [found, inserted] = byKind.try_emplace(record.kind, record);
        // Strictly earlier is required to replace. For one kind with times 5, 9 and 9, the second
        // record replaces the first and the third changes nothing.
        if (!inserted && found->second.recordedAt < record.recordedAt)
            found->second = record;
    }
    return byKind;
}

} // namespace tess
