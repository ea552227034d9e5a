#include "engine/journals/BackupEnginePendingSnapshotState.h"

#include "core/TessellariumPathHelpers.h"
#include "engine/journals/JournalCoding.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/ManifestCoding.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

template <class Keys>
std::pair<std::uint64_t, std::int64_t>
missingPayloadSummaryOf(const std::vector<BackupEngineSnapshotEntry>& entries, const Keys& payloadKeys)
{
    std::uint64_t bytes = 0;
    // The missing keys are counted where the entries hold them: a first backup of a large tree misses
    // every key, and a copy of each would cost about as much as the keys themselves. Keys of the
    // program's own form are counted by their packed digits (an entry holds its own key so).
    using Packed = std::array<unsigned char, kBackupEnginePayloadKeyTextForm.digitBytes>;
    std::vector<Packed> missingPacked;
    std::vector<std::string_view> missingOthers;
    for (const auto& entry : entries) {
        if (entry.kind != BackupEngineSnapshotEntryKind::file)
            continue;
        bool entryMissing = false;
        // An entry's stored objects, in any order: its parts' keys when it has parts, else its own key.
        if (!entry.payloadParts.empty()) {
            for (const auto& part : entry.payloadParts) {
                if (payloadKeys.contains(part.key))
                    continue;
                entryMissing = true;
                Packed packed;
                if (packed_text::pack(kBackupEnginePayloadKeyTextForm, part.key, packed.data()))
                    missingPacked.push_back(packed);
                else
                    missingOthers.push_back(part.key);
            }
        } else if (entry.payloadKey && !payloadKeys.contains(*entry.payloadKey)) {
            entryMissing = true;
            if (const auto* digits = entry.payloadKey.packedDigits()) {
                Packed packed;
                std::copy_n(digits, packed.size(), packed.begin());
                missingPacked.push_back(packed);
            } else {
                missingOthers.push_back(*entry.payloadKey.unpackedText());
            }
        }
        if (entryMissing)
            bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size));
    }
    std::sort(missingPacked.begin(), missingPacked.end());
    std::sort(missingOthers.begin(), missingOthers.end());
    const auto distinct = (std::unique(missingPacked.begin(), missingPacked.end()) - missingPacked.begin()) +
                          (std::unique(missingOthers.begin(), missingOthers.end()) - missingOthers.begin());
    return {bytes, static_cast<std::int64_t>(distinct)};
}

} // namespace

std::pair<std::uint64_t, std::int64_t>
BackupEnginePendingSnapshotState::missingPayloadSummary(const std::set<std::string>& payloadKeys) const
{
    return missingPayloadSummaryOf(entries, payloadKeys);
}

std::pair<std::uint64_t, std::int64_t>
BackupEnginePendingSnapshotState::missingPayloadSummary(const BackupEnginePayloadKeySet& payloadKeys) const
{
    return missingPayloadSummaryOf(entries, payloadKeys);
}

std::vector<std::uint8_t> encodeBackupEnginePendingSnapshotState(const BackupEnginePendingSnapshotState& s,
                                                                std::size_t expectedBytes)
{
    return encodeBackupEnginePendingSnapshotState(
        s, s.entries.size(), [&s](std::size_t index) -> const BackupEngineSnapshotEntry& { return s.entries[index]; },
        expectedBytes);
}

namespace {

// The journal without its entries: the canonical writer streams them into the "entries" list.
Json pendingSnapshotHeaderJSON(const BackupEnginePendingSnapshotState& s)
{
    Json json = {{"version", s.version},
                 {"capturedAt", engine::formatEngineDate(s.capturedAt)},
                 {"firstPendingChangeAt", engine::formatEngineDate(s.firstPendingChangeAt)},
                 {"lastScanFinishedAt", engine::formatEngineDate(s.lastScanFinishedAt)},
                 {"sourceRoots", s.sourceRoots},
                 {"entries", Json::array()},
                 {"pendingPayloadKeys", Json::array()},
                 {"capturedRedundancySettings", engine::encodeRedundancy(s.capturedRedundancySettings)}};
    if (s.minimumSlabFillFraction)
        json["minimumSlabFillFraction"] = *s.minimumSlabFillFraction;
    if (s.provisionalManifestKey)
        json["provisionalManifestKey"] = *s.provisionalManifestKey;
    return json;
}

} // namespace

namespace {

// The journal's two lists, written element by element: a large tree's entries and keys as one JSON tree
// would cost several times themselves, on every whole save.
std::array<engine::CanonicalJSONStreamedList, 2>
pendingSnapshotLists(const BackupEnginePendingSnapshotState& s, std::size_t entryCount,
                     const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt)
{
    return {engine::CanonicalJSONStreamedList{"entries", entryCount,
                                              [&entryAt](engine::Bytes& out, std::size_t index) {
                                                  engine::appendCanonicalEntryJSON(out, entryAt(index));
                                              }},
            engine::CanonicalJSONStreamedList{"pendingPayloadKeys", s.pendingPayloadKeys.size(),
                                              [&s](engine::Bytes& out, std::size_t index) {
                                                  engine::appendCanonicalJSONString(
                                                      out, s.pendingPayloadKeys[index].str());
                                              }}};
}

} // namespace

std::vector<std::uint8_t>
encodeBackupEnginePendingSnapshotState(const BackupEnginePendingSnapshotState& s, std::size_t entryCount,
                                       const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                                       std::size_t expectedBytes)
{
    // Entry by entry: the journal is saved after every package.
    return engine::canonicalJSONBytesWithLists(pendingSnapshotHeaderJSON(s),
                                               pendingSnapshotLists(s, entryCount, entryAt), expectedBytes);
}

void writeBackupEnginePendingSnapshotState(const BackupEnginePendingSnapshotState& s, std::size_t entryCount,
                                           const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                                           const std::function<void(std::span<const std::uint8_t>)>& write)
{
    engine::writeCanonicalJSONWithLists(pendingSnapshotHeaderJSON(s),
                                        pendingSnapshotLists(s, entryCount, entryAt), write);
}

void writeBackupEnginePendingSnapshotState(
    const BackupEnginePendingSnapshotState& s, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::function<void(std::span<const std::uint8_t>)>& write,
    std::optional<BackupEnginePendingSnapshotEntriesPlace>& entriesPlace)
{
    entriesPlace.reset();
    // The text handed on so far, and what the writer holds beyond it, tell where each entry begins.
    std::uint64_t handed = 0;
    BackupEnginePendingSnapshotEntriesPlace place;
    auto lists = pendingSnapshotLists(s, entryCount, entryAt);
    lists[0].appendElement = [&](engine::Bytes& out, std::size_t index) {
        if (index == 0)
            place.begin = handed + out.size();
        engine::appendCanonicalEntryJSON(out, entryAt(index));
        if (index + 1 == entryCount)
            place.end = handed + out.size();
    };
    engine::writeCanonicalJSONWithLists(pendingSnapshotHeaderJSON(s), lists,
                                        [&](std::span<const std::uint8_t> piece) {
                                            handed += piece.size();
                                            write(piece);
                                        });
    if (entryCount > 0)
        entriesPlace = place;
}

void writeBackupEnginePendingSnapshotStateWithWrittenEntries(
    const BackupEnginePendingSnapshotState& s,
    const std::function<void(std::uint64_t offset, std::span<const std::uint8_t> before)>& prefix,
    const std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>& writeEntries,
    const std::function<void(std::span<const std::uint8_t>)>& write)
{
    // The list is written as one element of no text, which only tells where it stands; the entries go
    // in at that place as the pieces pass.
    std::uint64_t handed = 0;
    std::optional<std::uint64_t> at;
    bool inserted = false;
    engine::Bytes before;
    auto lists = pendingSnapshotLists(s, 1, {});
    lists[0].appendElement = [&](engine::Bytes& out, std::size_t) { at = handed + out.size(); };
    engine::writeCanonicalJSONWithLists(
        pendingSnapshotHeaderJSON(s), lists, [&](std::span<const std::uint8_t> piece) {
            const std::uint64_t start = handed;
            handed += piece.size();
            if (inserted || !at || *at > handed) {
                if (!inserted)
                    before.insert(before.end(), piece.begin(), piece.end());
                write(piece);
                return;
            }
            const auto split = static_cast<std::size_t>(*at - start);
            before.insert(before.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(split));
            prefix(*at, before);
            write(piece.first(split));
            writeEntries(write);
            inserted = true;
            write(piece.subspan(split));
        });
    if (!inserted)
        throw std::logic_error("The journal's entries found no place in its text.");
}

namespace {

bool isSlabFillInRange(const std::optional<double>& fraction)
{
    return !fraction || (std::isfinite(*fraction) && *fraction >= 0 && *fraction <= 1);
}

bool isProvisionalManifestKey(const std::string& key)
{
    return key.starts_with("manifest_") && key.ends_with(".json.lzfse") && isSafeStorageKey(key) &&
           key.find('/') == std::string::npos;
}

// Payload keys as a check gathers them. One of the program's own form is held as its 16 packed digits
// in a record of 24 bytes, where its text end to end in one buffer, where it ends and a view of it for
// the sort took about 70, and more while the buffer moved to a doubled one: a check of a large tree's
// journal gathers its every key twice (the entries' and the index's). The records lie in blocks of a
// fixed size, so the list never stands beside a doubled copy of itself; they sort as their texts do.
class PayloadKeyList {
public:
    void add(std::string_view key) { keys_.emplace_back(key); }
    std::size_t size() const { return keys_.size(); }
    void sort() { std::sort(keys_.begin(), keys_.end()); }
    // After `sort`.
    bool hasDuplicate() const { return std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end(); }
    void makeDistinct()
    {
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        keys_.shrink_to_fit();
    }
    bool operator==(const PayloadKeyList& other) const { return keys_ == other.keys_; }
    bool operator==(std::span<const BackupEnginePayloadKeyText> other) const
    {
        return std::equal(keys_.begin(), keys_.end(), other.begin(), other.end());
    }
    // A key of the program's form is always a safe storage key.
    bool allSafeStorageKeys() const
    {
        return std::all_of(keys_.begin(), keys_.end(),
                           [](const auto& key) { return key.isPacked() || isSafeStorageKey(key.str()); });
    }

private:
    std::deque<BackupEnginePayloadKeyText> keys_;
};

// A journal's own list of keys read where it lies, for a list that is in order already, as the
// writer keeps it: a large tree's list is not copied to be put in order. Answers as PayloadKeyList.
// The entries' keys are matched against it as they come instead of being gathered beside it (a list
// as long as the tree's, 24 bytes a key, made and sorted at every whole save of a large tree's
// journal): the entries use exactly the list's keys when each key they use is in it and each of its
// keys is used, which is the gathered list's equality once the list names no key twice, as the rules
// require before they compare.
class HeldPayloadKeys {
public:
    explicit HeldPayloadKeys(std::span<const BackupEnginePayloadKeyText> keys)
        : keys_(keys), used_(keys.size())
    {
    }
    void sort() {}
    bool hasDuplicate() const { return std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end(); }
    bool allSafeStorageKeys() const
    {
        return std::all_of(keys_.begin(), keys_.end(),
                           [](const auto& key) { return key.isPacked() || isSafeStorageKey(key.str()); });
    }
    void use(std::string_view key)
    {
        const BackupEnginePayloadKeyText text(key);
        const auto found = std::lower_bound(keys_.begin(), keys_.end(), text);
        if (found == keys_.end() || !(*found == text))
            usesOthers_ = true;
        else
            used_[static_cast<std::size_t>(found - keys_.begin())] = true;
    }
    // Whether the keys passed to `use` are exactly the list's.
    bool usedExactly() const
    {
        return !usesOthers_ && std::find(used_.begin(), used_.end(), false) == used_.end();
    }
    friend bool operator==(const PayloadKeyList& seen, const HeldPayloadKeys& held)
    {
        return seen == held.keys_;
    }

private:
    std::span<const BackupEnginePayloadKeyText> keys_;
    std::vector<bool> used_;
    bool usesOthers_ = false;
};

// What the rules ask of the entries, gathered while they are read, so that a check of a journal
// need not hold its entries. Paths and keys are gathered in lists and put in order once at the end:
// a tree of one node per item would cost more than the items themselves.
//
// A check that keeps no entries keeps no path either while the paths come in strictly increasing
// order, as the journal's writer puts them: such a list names no path twice, and each of its paths
// is inside a saved root exactly when each "anchor" is, an anchor being a path that is not inside
// the anchor before it (inside is transitive). Any other order is checked again the full way.
struct PendingSnapshotEntriesSeen {
    bool keepsEveryPath = true;
    // Every path, or only the anchors.
    std::vector<std::string> paths;
    bool pathsInOrder = true;
    bool hasPreviousPath = false;
    std::string previousPath;
    // Put in order and made distinct by finishAndFindDuplicatePath; left empty while the keys are
    // matched against `matchedKeys`.
    PayloadKeyList referencedPayloadKeys;
    HeldPayloadKeys* matchedKeys = nullptr;

    void add(BackupEngineSnapshotEntry& entry, bool keepsEntry)
    {
        addKeys(entry);
        addPath(keepsEntry ? std::string(entry.path) : std::move(entry.path));
    }
    // The same of an entry that stays as it is.
    void add(const BackupEngineSnapshotEntry& entry)
    {
        addKeys(entry);
        addPath(entry.path);
    }
    void addKeys(const BackupEngineSnapshotEntry& entry)
    {
        for (const auto& key : entry.backupPayloadParts()) {
            if (matchedKeys)
                matchedKeys->use(key);
            else
                referencedPayloadKeys.add(key);
        }
    }
    // Whether the entries' keys are exactly `streamed`.
    bool usesExactly(const PayloadKeyList& streamed) const { return referencedPayloadKeys == streamed; }
    bool usesExactly(const HeldPayloadKeys& streamed) const
    {
        return matchedKeys == &streamed ? streamed.usedExactly() : referencedPayloadKeys == streamed;
    }
    void addPath(std::string path)
    {
        if (keepsEveryPath) {
            paths.push_back(std::move(path));
            return;
        }
        if (hasPreviousPath && !(previousPath < path))
            pathsInOrder = false;
        if (paths.empty() || !isPathInsideOrEqual(path, paths.back()))
            paths.push_back(path);
        previousPath = std::move(path);
        hasPreviousPath = true;
    }
    void clear()
    {
        const bool every = keepsEveryPath;
        *this = {};
        keepsEveryPath = every;
    }
    // Puts both lists in order; whether a path was seen twice.
    bool finishAndFindDuplicatePath()
    {
        referencedPayloadKeys.sort();
        referencedPayloadKeys.makeDistinct();
        if (!keepsEveryPath)
            return false;
        std::sort(paths.begin(), paths.end());
        return std::adjacent_find(paths.begin(), paths.end()) != paths.end();
    }
};

// Parses the document with the elements of the named top-level lists handed out as they are read.
using StreamedListsParser = std::function<engine::EngineJSONWithStreamedLists(
    const std::vector<std::string>&, const std::function<void(std::string_view, const Json&, const std::string&)>&,
    const std::function<void(std::string_view)>&)>;

constexpr std::string_view kEntriesList = "entries";
constexpr std::string_view kPayloadKeysList = "pendingPayloadKeys";

// The rules of a journal's values beyond each entry's own, once its entries were gathered in `seen`
// and its index of keys in `keys`, whatever the values were read from. `fail` throws at the key.
template <class Keys, class Fail>
void checkPendingSnapshotRules(const BackupEnginePendingSnapshotState& s, PendingSnapshotEntriesSeen& seen,
                               Keys& streamedKeys, const Fail& fail)
{
    const char* rootsSentence =
        "The pending Backup journal contains invalid dates, source roots, or duplicate paths.";
    // Dates decoded from the stored text form are always finite.
    for (const auto& root : s.sourceRoots)
        if (!isCanonicalAbsolutePath(root))
            fail("entries", rootsSentence);
    if (std::unordered_set<std::string>(s.sourceRoots.begin(), s.sourceRoots.end()).size() !=
        s.sourceRoots.size())
        fail("entries", rootsSentence);
    if (seen.finishAndFindDuplicatePath())
        fail("entries", rootsSentence);
    if (!s.sourceRoots.empty())
        for (const auto& path : seen.paths)
            if (std::none_of(s.sourceRoots.begin(), s.sourceRoots.end(),
                             [&](const auto& root) { return isPathInsideOrEqual(path, root); }))
                fail("entries", "Pending Backup entries must remain inside one of the saved source roots.");
    {
        const char* sentence = "The pending Backup payload index does not exactly match its entry graph.";
        streamedKeys.sort();
        if (streamedKeys.hasDuplicate())
            fail("pendingPayloadKeys", sentence);
        if (!seen.usesExactly(streamedKeys) || !streamedKeys.allSafeStorageKeys())
            fail("pendingPayloadKeys", sentence);
    }
    if (!isSlabFillInRange(s.minimumSlabFillFraction))
        fail("minimumSlabFillFraction", "The pending Backup slab utilization is outside its valid range.");
    const auto& redundancy = s.capturedRedundancySettings;
    if (redundancy.minShards < 1 || redundancy.totalShards < redundancy.minShards)
        fail("capturedRedundancySettings", "The pending Backup protection shape is invalid.");
    if (s.provisionalManifestKey && !isProvisionalManifestKey(*s.provisionalManifestKey))
        fail("provisionalManifestKey", "The pending Backup provisional manifest key is invalid.");
}

// Decodes and validates the document `parse` reads; the entries are kept only when asked for.
BackupEnginePendingSnapshotState decodePendingSnapshotState(const StreamedListsParser& parse, bool keepsEntries,
                                                            bool keepsEveryPath = true)
{
    std::vector<BackupEngineSnapshotEntry> entries;
    PendingSnapshotEntriesSeen seen;
    seen.keepsEveryPath = keepsEveryPath;
    // A check that keeps nothing reads the keys as they come, end to end in one buffer: a document's
    // list of a large tree's keys costs several times the keys themselves.
    PayloadKeyList streamedKeys;
    std::vector<std::string> lists{std::string(kEntriesList)};
    if (!keepsEntries)
        lists.emplace_back(kPayloadKeysList);
    auto parsed = parse(
        lists,
        [&](std::string_view list, const Json& value, const std::string& path) {
            if (list == kPayloadKeysList) {
                streamedKeys.add(engine::readString(value, path));
                return;
            }
            auto entry = engine::decodeSnapshotEntry(value, path);
            seen.add(entry, keepsEntries);
            if (keepsEntries)
                entries.push_back(std::move(entry));
        },
        [&](std::string_view list) {
            if (list == kPayloadKeysList) {
                streamedKeys = {};
                return;
            }
            entries.clear();
            seen.clear();
        });
    if (!seen.pathsInOrder)
        return decodePendingSnapshotState(parse, keepsEntries, true);
    const auto listFailure = [&parsed](std::string_view list) {
        if (const auto failure = parsed.firstElementFailures.find(list); failure != parsed.firstElementFailures.end())
            std::rethrow_exception(failure->second);
    };
    Json& json = parsed.document;
    JsonObjectReader r(json, "");
    BackupEnginePendingSnapshotState s;
    s.version = r.int64("version");
    if (s.version != BackupEnginePendingSnapshotState::kVersion)
        r.fail("version", "Unsupported pending Backup journal version.");
    s.capturedAt = r.date("capturedAt");
    s.firstPendingChangeAt = r.date("firstPendingChangeAt");
    s.lastScanFinishedAt = r.date("lastScanFinishedAt");
    s.sourceRoots = r.strings("sourceRoots");
    (void)engine::readArray(r.required("entries"), "entries");
    listFailure(kEntriesList);
    s.entries = std::move(entries);
    // The keys are checked in a list of their own: a second set of a large tree's keys would cost as
    // much as the keys themselves. A check that keeps nothing reads them where they were streamed to,
    // with the errors of a read into a list.
    if (keepsEntries) {
        const auto keys = r.strings("pendingPayloadKeys");
        // Read: the document's copy of a large tree's keys goes before the checks below are made.
        json.erase("pendingPayloadKeys");
        s.pendingPayloadKeys.assign(keys.begin(), keys.end());
        for (const auto& key : keys)
            streamedKeys.add(key);
    } else {
        (void)engine::readArray(r.required("pendingPayloadKeys"), r.pathOf("pendingPayloadKeys"));
        listFailure(kPayloadKeysList);
    }
    s.minimumSlabFillFraction = r.optionalReal("minimumSlabFillFraction");
    s.capturedRedundancySettings =
        engine::decodeRedundancy(r.required("capturedRedundancySettings"), "capturedRedundancySettings");
    s.provisionalManifestKey = r.optionalString("provisionalManifestKey");

    checkPendingSnapshotRules(s, seen, streamedKeys, [&r](std::string_view key, const std::string& sentence) {
        r.fail(key, sentence);
    });
    return s;
}

StreamedListsParser parserOfBytes(std::span<const std::uint8_t> bytes)
{
    return [bytes](const auto& lists, const auto& element, const auto& restart) {
        return engine::parseEngineJSONStreamingLists(bytes, lists, element, restart);
    };
}

} // namespace

BackupEnginePendingSnapshotState decodeBackupEnginePendingSnapshotState(std::span<const std::uint8_t> bytes)
{
    return decodePendingSnapshotState(parserOfBytes(bytes), true);
}

void validateBackupEnginePendingSnapshotState(std::span<const std::uint8_t> bytes)
{
    (void)decodePendingSnapshotState(parserOfBytes(bytes), false, false);
}

void validateBackupEnginePendingSnapshotStateFile(const std::filesystem::path& file)
{
    (void)decodePendingSnapshotState(
        [&file](const auto& lists, const auto& element, const auto& restart) {
            return engine::parseEngineJSONFileStreamingLists(file, lists, element, restart);
        },
        false, false);
}

namespace {

// The error a launch's read gives at `key` of a journal or a change.
[[noreturn]] void failAtKey(std::string_view key, const std::string& sentence)
{
    throw engine::EngineDecodingError(engine::joinCodingPath(std::string(), std::string(key)), sentence);
}

// A journal's or a change's dates as a launch reads them: each from the text it is written as.
void checkPendingSnapshotDates(const BackupEnginePendingSnapshotState& s)
{
    for (const auto& [key, date] :
         {std::pair{"capturedAt", s.capturedAt}, std::pair{"firstPendingChangeAt", s.firstPendingChangeAt},
          std::pair{"lastScanFinishedAt", s.lastScanFinishedAt}})
        if (!engine::parseEngineDate(engine::formatEngineDate(date)))
            failAtKey(key, "The date at " + std::string(key) + " is not an ISO-8601 date-time.");
}

} // namespace

void checkBackupEnginePendingSnapshotStateValues(
    const BackupEnginePendingSnapshotState& s, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt)
{
    if (s.version != BackupEnginePendingSnapshotState::kVersion)
        failAtKey("version", "Unsupported pending Backup journal version.");
    checkPendingSnapshotDates(s);
    // As the decoding gathers the entries: without their paths while those come in order, and all of
    // them when they do not.
    // A save checks the list it is about to write: one in order is read in place (the whole
    // replacements of a large tree's journal would otherwise copy its list each time), the entries'
    // keys matched against it as they come.
    const bool keysInOrder = std::is_sorted(s.pendingPayloadKeys.begin(), s.pendingPayloadKeys.end());
    for (const bool keepsEveryPath : {false, true}) {
        PendingSnapshotEntriesSeen seen;
        seen.keepsEveryPath = keepsEveryPath;
        std::optional<HeldPayloadKeys> held;
        if (keysInOrder)
            seen.matchedKeys = &held.emplace(s.pendingPayloadKeys);
        for (std::size_t index = 0; index < entryCount; ++index) {
            const auto& entry = entryAt(index);
            if (!keepsEveryPath)
                engine::checkSnapshotEntryValues(entry,
                                                 engine::joinCodingPath(std::string(kEntriesList), index));
            seen.add(entry);
        }
        if (!seen.pathsInOrder)
            continue;
        if (held) {
            checkPendingSnapshotRules(s, seen, *held, failAtKey);
            return;
        }
        PayloadKeyList keys;
        for (const auto& key : s.pendingPayloadKeys)
            keys.add(key.str());
        checkPendingSnapshotRules(s, seen, keys, failAtKey);
        return;
    }
}

void checkBackupEnginePendingSnapshotValuesBesideSavedEntries(const BackupEnginePendingSnapshotState& s)
{
    if (s.version != BackupEnginePendingSnapshotState::kVersion)
        failAtKey("version", "Unsupported pending Backup journal version.");
    checkPendingSnapshotDates(s);
    if (!isSlabFillInRange(s.minimumSlabFillFraction))
        failAtKey("minimumSlabFillFraction",
                  "The pending Backup slab utilization is outside its valid range.");
    const auto& redundancy = s.capturedRedundancySettings;
    if (redundancy.minShards < 1 || redundancy.totalShards < redundancy.minShards)
        failAtKey("capturedRedundancySettings", "The pending Backup protection shape is invalid.");
    if (s.provisionalManifestKey && !isProvisionalManifestKey(*s.provisionalManifestKey))
        failAtKey("provisionalManifestKey", "The pending Backup provisional manifest key is invalid.");
}

namespace {

constexpr const char* kKeysSentence = "The pending Backup payload index does not exactly match its entry graph.";
constexpr const char* kChangeSentence = "The pending Backup package records do not belong to the saved journal.";

} // namespace

namespace {

// A change's values other than its changed entries, and the writer of each changed entry.
struct PendingSnapshotChangeText {
    Json header;
    std::function<void(engine::Bytes&, std::size_t)> appendChange;
};

PendingSnapshotChangeText
pendingSnapshotChangeText(const std::string& baseDigest, const BackupEnginePendingSnapshotState& s,
                          const std::vector<std::size_t>& changedIndices,
                          const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                          const std::vector<std::string>& addedPayloadKeys,
                          const std::vector<std::string>& removedPayloadKeys)
{
    Json json = {{"version", s.version},
                 {"baseDigest", baseDigest},
                 {"capturedAt", engine::formatEngineDate(s.capturedAt)},
                 {"firstPendingChangeAt", engine::formatEngineDate(s.firstPendingChangeAt)},
                 {"lastScanFinishedAt", engine::formatEngineDate(s.lastScanFinishedAt)},
                 {"changedEntries", Json::array()},
                 {"addedPayloadKeys", addedPayloadKeys},
                 {"removedPayloadKeys", removedPayloadKeys}};
    if (s.minimumSlabFillFraction)
        json["minimumSlabFillFraction"] = *s.minimumSlabFillFraction;
    if (s.provisionalManifestKey)
        json["provisionalManifestKey"] = *s.provisionalManifestKey;
    return {std::move(json), [&changedIndices, &entryAt](engine::Bytes& out, std::size_t i) {
                static constexpr std::string_view entryKey = "{\"entry\":";
                out.insert(out.end(), entryKey.begin(), entryKey.end());
                engine::appendCanonicalEntryJSON(out, entryAt(changedIndices[i]));
                const std::string index = ",\"index\":" + std::to_string(changedIndices[i]) + "}";
                out.insert(out.end(), index.begin(), index.end());
            }};
}

constexpr std::uint8_t kLineBreak = '\n';

} // namespace

std::vector<std::uint8_t> encodeBackupEnginePendingSnapshotChange(
    const std::string& baseDigest, const BackupEnginePendingSnapshotState& s,
    const std::vector<std::size_t>& changedIndices,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::vector<std::string>& addedPayloadKeys, const std::vector<std::string>& removedPayloadKeys,
    std::size_t entryBytes)
{
    auto text = pendingSnapshotChangeText(baseDigest, s, changedIndices, entryAt, addedPayloadKeys,
                                          removedPayloadKeys);
    // A line made whole is made in a buffer of its size rather than one that doubles as it fills.
    std::size_t expectedBytes = 0;
    if (entryBytes > 0) {
        // Each change's index and punctuation; each key quoted, every character escaped at worst;
        // the values that are not lists.
        expectedBytes =
            entryBytes + changedIndices.size() * 40 + 4096 + 2 * s.provisionalManifestKey.value_or("").size();
        for (const auto* keys : {&addedPayloadKeys, &removedPayloadKeys})
            for (const auto& key : *keys)
                expectedBytes += 2 * key.size() + 3;
    }
    auto bytes = engine::canonicalJSONBytesWithList(text.header, "changedEntries", changedIndices.size(),
                                                    text.appendChange, expectedBytes);
    bytes.push_back(kLineBreak);
    return bytes;
}

void writeBackupEnginePendingSnapshotChange(
    const std::string& baseDigest, const BackupEnginePendingSnapshotState& s,
    const std::vector<std::size_t>& changedIndices,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::vector<std::string>& addedPayloadKeys, const std::vector<std::string>& removedPayloadKeys,
    const std::function<void(std::span<const std::uint8_t>)>& write)
{
    const auto text = pendingSnapshotChangeText(baseDigest, s, changedIndices, entryAt, addedPayloadKeys,
                                                removedPayloadKeys);
    engine::writeCanonicalJSONWithList(text.header, "changedEntries", changedIndices.size(),
                                       text.appendChange, write);
    write(std::span(&kLineBreak, 1));
}

void checkBackupEnginePendingSnapshotChangeValues(
    const std::string& baseDigest, const BackupEnginePendingSnapshotState& s,
    const std::vector<std::size_t>& changedIndices,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::vector<std::string>& addedPayloadKeys)
{
    if (s.version != BackupEnginePendingSnapshotState::kVersion)
        failAtKey("version", "Unsupported pending Backup journal version.");
    if (baseDigest.size() != 64 || !crypto::bytesFromHex(baseDigest))
        failAtKey("baseDigest", kChangeSentence);
    checkPendingSnapshotDates(s);
    for (std::size_t at = 0; at < changedIndices.size(); ++at)
        engine::checkSnapshotEntryValues(
            entryAt(changedIndices[at]),
            engine::joinCodingPath(engine::joinCodingPath("changedEntries", at), std::string("entry")));
    if (!std::all_of(addedPayloadKeys.begin(), addedPayloadKeys.end(),
                     [](const std::string& key) { return isSafeStorageKey(key); }))
        failAtKey("addedPayloadKeys", kKeysSentence);
    if (!isSlabFillInRange(s.minimumSlabFillFraction))
        failAtKey("minimumSlabFillFraction",
                  "The pending Backup slab utilization is outside its valid range.");
    if (s.provisionalManifestKey && !isProvisionalManifestKey(*s.provisionalManifestKey))
        failAtKey("provisionalManifestKey", "The pending Backup provisional manifest key is invalid.");
}

void BackupEnginePendingSnapshotChangeLineForm::add(std::span<const std::uint8_t> piece)
{
    if (piece.empty())
        return;
    if (size_ == 0)
        first_ = piece.front();
    // The canonical writer escapes every control character inside its strings: the only line break
    // of a change is the one that ends it.
    if (lastTwo_[1] == kLineBreak || std::find(piece.begin(), piece.end() - 1, kLineBreak) != piece.end() - 1)
        innerLineBreak_ = true;
    if (piece.size() >= 2)
        lastTwo_ = {piece[piece.size() - 2], piece.back()};
    else
        lastTwo_ = {lastTwo_[1], piece.back()};
    size_ += piece.size();
}

bool BackupEnginePendingSnapshotChangeLineForm::isWholeLine() const
{
    return size_ >= 3 && first_ == '{' && lastTwo_[0] == '}' && lastTwo_[1] == kLineBreak && !innerLineBreak_;
}

namespace {

constexpr std::string_view kChangedEntriesList = "changedEntries";

// Decodes a change with its changed entries handed to `changed` as they are read, so that the change
// of a package holding most of a large tree's files is never held as one JSON tree (several times its
// text). The checks, their order and their errors are those of a read of the whole tree.
BackupEnginePendingSnapshotChange
decodePendingSnapshotChange(std::span<const std::uint8_t> bytes,
                            const std::function<void(std::size_t, BackupEngineSnapshotEntry&&)>& changed,
                            const std::function<void()>& restart)
{
    auto parsed = engine::parseEngineJSONStreamingList(
        bytes, kChangedEntriesList,
        [&changed](const Json& value, const std::string& path) {
            JsonObjectReader element(value, path);
            const auto index = element.int64("index");
            if (index < 0)
                element.fail("index", kChangeSentence);
            changed(static_cast<std::size_t>(index),
                    engine::decodeSnapshotEntry(element.required("entry"), element.pathOf("entry")));
        },
        restart);
    const Json& json = parsed.document;
    JsonObjectReader r(json, "");
    if (r.int64("version") != BackupEnginePendingSnapshotState::kVersion)
        r.fail("version", "Unsupported pending Backup journal version.");
    BackupEnginePendingSnapshotChange change;
    change.baseDigest = r.string("baseDigest");
    if (change.baseDigest.size() != 64 || !crypto::bytesFromHex(change.baseDigest))
        r.fail("baseDigest", kChangeSentence);
    change.capturedAt = r.date("capturedAt");
    change.firstPendingChangeAt = r.date("firstPendingChangeAt");
    change.lastScanFinishedAt = r.date("lastScanFinishedAt");
    change.minimumSlabFillFraction = r.optionalReal("minimumSlabFillFraction");
    change.provisionalManifestKey = r.optionalString("provisionalManifestKey");
    (void)engine::readArray(r.required(kChangedEntriesList), r.pathOf(kChangedEntriesList));
    if (parsed.firstElementFailure)
        std::rethrow_exception(parsed.firstElementFailure);
    change.addedPayloadKeys = r.strings("addedPayloadKeys");
    change.removedPayloadKeys = r.strings("removedPayloadKeys");
    if (!std::all_of(change.addedPayloadKeys.begin(), change.addedPayloadKeys.end(),
                     [](const std::string& key) { return isSafeStorageKey(key); }))
        r.fail("addedPayloadKeys", kKeysSentence);
    if (!isSlabFillInRange(change.minimumSlabFillFraction))
        r.fail("minimumSlabFillFraction", "The pending Backup slab utilization is outside its valid range.");
    if (change.provisionalManifestKey && !isProvisionalManifestKey(*change.provisionalManifestKey))
        r.fail("provisionalManifestKey", "The pending Backup provisional manifest key is invalid.");
    return change;
}

} // namespace

BackupEnginePendingSnapshotChange decodeBackupEnginePendingSnapshotChange(std::span<const std::uint8_t> bytes)
{
    std::vector<std::pair<std::size_t, BackupEngineSnapshotEntry>> entries;
    auto change = decodePendingSnapshotChange(
        bytes,
        [&entries](std::size_t index, BackupEngineSnapshotEntry&& entry) {
            entries.emplace_back(index, std::move(entry));
        },
        [&entries] { entries.clear(); });
    change.changedEntries = std::move(entries);
    return change;
}

BackupEnginePendingSnapshotState
decodeBackupEnginePendingSnapshotStateWithChanges(std::span<const std::uint8_t> journal,
                                                  std::span<const std::uint8_t> changes)
{
    auto state = decodeBackupEnginePendingSnapshotState(journal);
    // Whole lines only: a line without its break was being written when the process ended.
    std::vector<std::span<const std::uint8_t>> lines;
    for (std::size_t start = 0; start < changes.size();) {
        const auto end = std::find(changes.begin() + static_cast<std::ptrdiff_t>(start), changes.end(), '\n');
        if (end == changes.end())
            break;
        const auto length = static_cast<std::size_t>(end - changes.begin()) - start;
        lines.push_back(changes.subspan(start, length));
        start += length + 1;
    }
    if (lines.empty())
        return state;
    const auto digest = crypto::sha256Hex(crypto::ByteView(journal.data(), journal.size()));
    const auto fail = [](const std::string& path, const char* sentence) {
        throw engine::EngineDecodingError(path, sentence);
    };
    std::set<std::string> keys(state.pendingPayloadKeys.begin(), state.pendingPayloadKeys.end());
    for (std::size_t line = 0; line < lines.size(); ++line) {
        auto change = decodeBackupEnginePendingSnapshotChange(lines[line]);
        if (change.baseDigest != digest) {
            // Changes of an earlier journal: the journal was replaced after them and holds them all.
            if (line == 0)
                return state;
            fail("baseDigest", kChangeSentence);
        }
        state.capturedAt = change.capturedAt;
        state.firstPendingChangeAt = change.firstPendingChangeAt;
        state.lastScanFinishedAt = change.lastScanFinishedAt;
        state.minimumSlabFillFraction = change.minimumSlabFillFraction;
        state.provisionalManifestKey = std::move(change.provisionalManifestKey);
        for (auto& [index, entry] : change.changedEntries) {
            if (index >= state.entries.size() || state.entries[index].path != entry.path)
                fail("changedEntries", kChangeSentence);
            state.entries[index] = std::move(entry);
        }
        for (const auto& key : change.removedPayloadKeys)
            if (keys.erase(key) == 0)
                fail("removedPayloadKeys", kKeysSentence);
        for (auto& key : change.addedPayloadKeys)
            if (!keys.insert(std::move(key)).second)
                fail("addedPayloadKeys", kKeysSentence);
    }
    state.pendingPayloadKeys.assign(keys.begin(), keys.end());
    // The whole result meets every rule of a journal, as a replaced journal would have to.
    validateBackupEnginePendingSnapshotState(encodeBackupEnginePendingSnapshotState(state));
    return state;
}

} // namespace tess

namespace tess {

BackupEnginePendingSnapshotState::BackupEnginePendingSnapshotState() = default;
BackupEnginePendingSnapshotState::BackupEnginePendingSnapshotState(const BackupEnginePendingSnapshotState&) =
    default;
BackupEnginePendingSnapshotState::BackupEnginePendingSnapshotState(
    BackupEnginePendingSnapshotState&&) noexcept = default;
BackupEnginePendingSnapshotState&
BackupEnginePendingSnapshotState::operator=(const BackupEnginePendingSnapshotState&) = default;
BackupEnginePendingSnapshotState&
BackupEnginePendingSnapshotState::operator=(BackupEnginePendingSnapshotState&&) noexcept = default;
BackupEnginePendingSnapshotState::~BackupEnginePendingSnapshotState() = default;
bool BackupEnginePendingSnapshotState::operator==(const BackupEnginePendingSnapshotState&) const = default;

} // namespace tess
