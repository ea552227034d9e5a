/*
 * Turns backup entries and whole manifests into canonical JSON and back, and holds the compact key
 * sets and entry comparisons that work beside them. Writing builds a small header tree with an
 * empty "entries" list and streams the entries' texts into that place, either in one pass or in
 * batches shared with helper threads. Reading goes the other way: the parser offers an entry's
 * text to a strict fast reader first, and what that declines goes through the general decode,
 * which produces the errors. The decoded entries then meet the header in one function that checks
 * the rules spanning entries, such as order, roots, hard links and totals. Writer, key table, fast
 * reader and general reader share one set of member names in byte order, so a new entry member has
 * to be added to each of them.
 */
#include "engine/model/BackupEngineSnapshotManifest.h"

#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/model/EngineJSONListReader.h"
#include "engine/model/ManifestCoding.h"
#include "engine/model/RecordedMetadataCoding.h"
#include "engine/restore/BackupEngineSharedUtilities.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

// One row ties a reason to `raw`, the word stored in a manifest, and to `text`, the wording
// reasonText returns. Changing a `raw` makes manifests that already hold the old word fail to
// decode, while `text` is never read back here.
struct ReasonRow {
    BackupEngineSnapshotPublicationReason reason;
    std::string_view raw;
    std::string_view text;
};

// All three lookups below scan this table, so a new reason needs just one row. A reason without a
// row would give an empty raw value, which the decode refuses as no publication reason.
constexpr ReasonRow kReasons[] = {
    {BackupEngineSnapshotPublicationReason::thresholdReached, "thresholdReached",
     "accepted scan upload gate reached"},
    {BackupEngineSnapshotPublicationReason::fullSlabBatchReady, "fullSlabBatchReady",
     "full staged slabs cleared"},
    {BackupEngineSnapshotPublicationReason::scanBatchCapReached, "scanBatchCapReached",
     "feed window reached"},
    {BackupEngineSnapshotPublicationReason::scanQueueDrained, "scanQueueDrained", "scan queue drained"},
    {BackupEngineSnapshotPublicationReason::multipartFileCompleted, "multipartFileCompleted",
     "large file finished uploading"},
    {BackupEngineSnapshotPublicationReason::deadlineForced, "deadlineForced",
     "24-hour deadline forced publication"},
    {BackupEngineSnapshotPublicationReason::manualForced, "manualForced", "manual publish override"},
};

// True when a + b does not fit in 64 signed bits. The builtin computes the sum with defined
// behaviour, where a plain signed addition would be undefined on overflow, so this has to be asked
// before the sum is used.
bool addOverflows(std::int64_t a, std::int64_t b)
{
    std::int64_t ignored;
    return __builtin_add_overflow(a, b, &ignored);
}

} // namespace

// The returned words are the stored form of "kind" and are matched exactly on reading. The switch
// has no default, and the return after it serves a value outside the three enumerators.
std::string_view rawValue(BackupEngineSnapshotEntryKind value)
{
    switch (value) {
    case BackupEngineSnapshotEntryKind::file:
        return "file";
    case BackupEngineSnapshotEntryKind::directory:
        return "directory";
    case BackupEngineSnapshotEntryKind::symlink:
        return "symlink";
    }
    return "file";
}

// Searches by calling rawValue, so both directions share one spelling. The list in the loop must
// name each kind: one left out could be written but not read back. Matching is exact, so "File"
// gives nullopt.
std::optional<BackupEngineSnapshotEntryKind> backupEngineSnapshotEntryKind(std::string_view raw)
{
    for (auto kind : {BackupEngineSnapshotEntryKind::file, BackupEngineSnapshotEntryKind::directory,
                      BackupEngineSnapshotEntryKind::symlink})
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

// A value other than raw is written as "lzfse", so a third encoding would need its own branch here
// and in the reader below, or it would come back as the wrong encoding.
std::string_view rawValue(TessellariumPayloadEncoding value)
{
    return value == TessellariumPayloadEncoding::raw ? "raw" : "lzfse";
}

std::optional<TessellariumPayloadEncoding> tessellariumPayloadEncoding(std::string_view raw)
{
    if (raw == "raw")
        return TessellariumPayloadEncoding::raw;
    if (raw == "lzfse")
        return TessellariumPayloadEncoding::lzfse;
    return std::nullopt;
}

// A value without a table row gives an empty view rather than an error.
std::string_view rawValue(BackupEngineSnapshotPublicationReason value)
{
    for (const auto& row : kReasons)
        if (row.reason == value)
            return row.raw;
    return "";
}

std::optional<BackupEngineSnapshotPublicationReason>
backupEngineSnapshotPublicationReason(std::string_view raw)
{
    for (const auto& row : kReasons)
        if (row.raw == raw)
            return row.reason;
    return std::nullopt;
}

std::string_view reasonText(BackupEngineSnapshotPublicationReason value)
{
    for (const auto& row : kReasons)
        if (row.reason == value)
            return row.text;
    return "";
}

// Gives both ways an entry can name its payload one shape, in ascending offset order. A filled
// payloadParts wins and payloadKey is then not looked at. A lone payloadKey becomes a single part
// at offset 0 with the entry's storedSize and no namespace. An entry with neither gives an empty
// list.
std::vector<BackupEngineSnapshotPayloadPart> BackupEngineSnapshotEntry::sortedPayloadParts() const
{
    if (!payloadParts.empty()) {
        auto parts = payloadParts;
        // The sort is stable, so parts with equal offsets, such as a zero-length part and its
        // neighbour, keep the order they were listed in.
        std::stable_sort(parts.begin(), parts.end(),
                         [](const auto& a, const auto& b) { return a.offset < b.offset; });
        return parts;
    }
    // The one part goes into the list as made: a list made from braces copies its key once more.
    std::vector<BackupEngineSnapshotPayloadPart> parts;
    if (payloadKey)
        parts.push_back(BackupEngineSnapshotPayloadPart{*payloadKey, 0, storedSize, std::nullopt});
    return parts;
}

// The keys follow the parts' offsets and a key used by two parts appears twice. The namespace is
// dropped, so keys from different namespaces cannot be told apart in the result.
std::vector<std::string> BackupEngineSnapshotEntry::payloadObjectKeys() const
{
    std::vector<std::string> keys;
    for (const auto& part : sortedPayloadParts())
        keys.push_back(part.key);
    return keys;
}

// Keeps the keys whose part lies in the backup namespace. A part without a namespace counts as
// backup, which is also how replacingPayloadReferences reads it.
std::vector<std::string> BackupEngineSnapshotEntry::backupPayloadParts() const
{
    std::vector<std::string> keys;
    for (const auto& part : sortedPayloadParts())
        if (part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup) ==
            TessellariumPayloadNamespace::backup)
            keys.push_back(part.key);
    return keys;
}

// Tells from metadata alone whether an entry still looks like the earlier one; neither the path
// nor the content checksum takes part.
bool BackupEngineSnapshotEntry::hasSameFilesystemIdentity(const BackupEngineSnapshotEntry& previous) const
{
    if (kind != previous.kind || size != previous.size ||
        modificationTimeNanoseconds != previous.modificationTimeNanoseconds)
        return false;
    // A birth time missing on either side is no evidence of a change, so it is compared only when
    // both are known. The status-change time below is stricter: two optionals are compared, so
    // known against missing counts as different.
    if (birthTimeNanoseconds && previous.birthTimeNanoseconds &&
        *birthTimeNanoseconds != *previous.birthTimeNanoseconds)
        return false;
    return statusChangeTimeNanoseconds == previous.statusChangeTimeNanoseconds;
}

// Swaps each part's (namespace, key) pair for its counterpart in the map and leaves offsets and
// sizes alone. References the map lacks stay as they are, and each part is looked up once, so a
// chain a to b to c in the map moves a to b and no further.
BackupEngineSnapshotEntry BackupEngineSnapshotEntry::replacingPayloadReferences(
    const std::unordered_map<TessellariumPayloadReference, TessellariumPayloadReference,
                             TessellariumPayloadReferenceHash>& map) const
{
    const auto oldParts = sortedPayloadParts();
    std::vector<BackupEngineSnapshotPayloadPart> newParts;
    bool changed = false;
    for (const auto& part : oldParts) {
        TessellariumPayloadReference reference{
            part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup), part.key};
        if (!map.empty())
            if (auto found = map.find(reference); found != map.end())
                reference = found->second;
        // The new part starts without a namespace and gets one only for warp, so a backup part
        // ends in the form that leaves the namespace out, even if it was spelled out before. That
        // spelling alone does not count as a change.
        BackupEngineSnapshotPayloadPart next{reference.key, part.offset, part.size, std::nullopt};
        if (reference.payloadNamespace == TessellariumPayloadNamespace::warp)
            next.payloadNamespace = TessellariumPayloadNamespace::warp;
        const auto oldNamespace = part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup);
        if (oldNamespace != reference.payloadNamespace || part.key != reference.key)
            changed = true;
        newParts.push_back(std::move(next));
    }
    // With no reference replaced, the entry is returned exactly as it was, including a spelled-out
    // backup namespace or the order of its parts, so it still compares equal to the original.
    if (!changed)
        return *this;
    BackupEngineSnapshotEntry result = *this;
    // An entry that used the single payloadKey form keeps it while its one part is still in the
    // backup namespace. payloadKey has no place for a namespace, so a key that moved to warp must
    // turn into a one-element payloadParts list, with payloadKey reset so that the two forms are
    // not both set.
    if (newParts.size() == 1 && !newParts.front().payloadNamespace && payloadParts.empty()) {
        result.payloadKey = newParts.front().key;
        result.payloadParts.clear();
    } else {
        result.payloadKey.reset();
        result.payloadParts = std::move(newParts);
    }
    return result;
}

// Rewrites the references in a copy and leaves this manifest untouched. The version is set to the
// current one, the only version decodeSnapshotManifestWith accepts, and the entries are left in
// path order.
BackupEngineSnapshotManifest BackupEngineSnapshotManifest::replacingPayloadReferences(
    const std::unordered_map<TessellariumPayloadReference, TessellariumPayloadReference,
                             TessellariumPayloadReferenceHash>& map) const
{
    BackupEngineSnapshotManifest result = *this;
    result.version = kCurrentVersion;
    for (auto& entry : result.entries)
        entry = entry.replacingPayloadReferences(map);
    sortEntriesByPath(result.entries);
    return result;
}

// Orders by the bytes of the path. Being stable, it keeps entries with the same path in their
// earlier relative order.
void sortEntriesByPath(std::vector<BackupEngineSnapshotEntry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
}

// Leaves one entry for each path: the last one given wins but stands where the path first
// appeared. For a1, b1, a2, where a1 and a2 share a path, the map gives a slot 0 and b slot 1,
// then a2 overwrites slot 0, and the result is a2, b1.
std::vector<BackupEngineSnapshotEntry>
indexSnapshotEntriesByPath(const std::vector<BackupEngineSnapshotEntry>& entries)
{
    std::unordered_map<std::string, std::size_t> slotByPath;
    std::vector<BackupEngineSnapshotEntry> result;
    slotByPath.reserve(entries.size());
    for (const auto& entry : entries) {
        auto [it, inserted] = slotByPath.try_emplace(entry.path, result.size());
        if (inserted)
            result.push_back(entry);
        else
            result[it->second] = entry;
    }
    return result;
}

namespace {

using EntryPointers = std::vector<const BackupEngineSnapshotEntry*>;

// The entries indexSnapshotEntriesByPath keeps, in its order, as pointers into the list.
template <class Entries, class Project> bool pathsAscendStrictly(const Entries& entries, Project entryOf)
{
    // Starts at 1 so that empty and one-entry lists pass without a comparison. Equal neighbours
    // fail the strict test, so true also means that no path occurs twice.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (!(entryOf(entries[i - 1]).path < entryOf(entries[i]).path))
            return false;
    return true;
}

// `entryOf` must return a reference to an entry that lives in the list, because its address is
// what the result keeps. The pointers are valid only while the list is neither changed nor
// destroyed.
template <class Entries, class Project>
EntryPointers indexedEntryPointers(const Entries& entries, Project entryOf)
{
    EntryPointers result;
    result.reserve(entries.size());
    // A list in strictly ascending path order (every manifest and every scan) indexes to itself.
    if (pathsAscendStrictly(entries, entryOf)) {
        for (const auto& item : entries)
            result.push_back(&entryOf(item));
        return result;
    }
    // The map's keys are views of the entries' own paths, so no path is copied. A later entry with
    // a known path replaces the pointer in the first one's slot, as in indexSnapshotEntriesByPath.
    std::unordered_map<std::string_view, std::size_t> slotByPath;
    slotByPath.reserve(entries.size());
    for (const auto& item : entries) {
        const BackupEngineSnapshotEntry& entry = entryOf(item);
        const auto [slot, inserted] = slotByPath.try_emplace(entry.path, result.size());
        if (inserted)
            result.push_back(&entry);
        else
            result[slot->second] = &entry;
    }
    return result;
}

// The projection for lists that hold the entries themselves. It returns by reference on purpose: a
// copy would leave indexedEntryPointers with the address of a temporary.
const BackupEngineSnapshotEntry& itself(const BackupEngineSnapshotEntry& entry)
{
    return entry;
}

// The form of std::equal with both ends also compares the lengths. Equal pointers skip the costly
// member-by-member comparison.
bool sameIndexedEntries(const EntryPointers& a, const EntryPointers& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto* x, const auto* y) { return x == y || *x == *y; });
}

// Two lists that both ascend strictly by path (every manifest and every scan) each index to
// themselves, so they are compared where they lie: a large tree's scan entries and its latest
// manifest's are whole at once when they are compared, and a list of pointers beside each took
// 8 bytes an entry more.
template <class Left, class ProjectLeft, class Right, class ProjectRight>
bool sameEntriesByPath(const Left& left, ProjectLeft leftEntryOf, const Right& right,
                       ProjectRight rightEntryOf)
{
    if (pathsAscendStrictly(left, leftEntryOf) && pathsAscendStrictly(right, rightEntryOf)) {
        if (left.size() != right.size())
            return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            const auto& x = leftEntryOf(left[i]);
            const auto& y = rightEntryOf(right[i]);
            if (&x != &y && !(x == y))
                return false;
        }
        return true;
    }
    // When either list is out of order or repeats a path, both are indexed first. The order of
    // first appearance then still counts, so the same entries in another order do not match.
    return sameIndexedEntries(indexedEntryPointers(left, leftEntryOf),
                              indexedEntryPointers(right, rightEntryOf));
}

} // namespace

// The result points into `entries`, so the caller must keep that list alive and unchanged while
// using it.
std::vector<const BackupEngineSnapshotEntry*>
indexedSnapshotEntryPointers(const std::vector<BackupEngineSnapshotEntry>& entries)
{
    return indexedEntryPointers(entries, itself);
}

bool snapshotEntriesMatch(const std::vector<BackupEngineSnapshotEntry>& entries,
                          const std::vector<BackupEngineSnapshotEntry>& other)
{
    return sameEntriesByPath(entries, itself, other, itself);
}

bool snapshotManifestMatches(const std::vector<std::string>& sourceRoots,
                             const std::vector<BackupEngineSnapshotEntry>& entries,
                             const std::optional<BackupEngineSnapshotManifest>& saved)
{
    // Passes the address of the held manifest on, so that it is not copied; an empty optional
    // becomes null, which does not match.
    return snapshotManifestMatches(sourceRoots, entries, saved ? &*saved : nullptr);
}

bool snapshotManifestMatches(const std::vector<std::string>& sourceRoots,
                             const std::vector<BackupEngineSnapshotEntry>& entries,
                             const BackupEngineSnapshotManifest* saved)
{
    // No saved manifest means no match. The roots are compared as lists, so the same roots in
    // another order count as a difference, and this cheap test runs before the walk over the
    // entries.
    return saved && sourceRoots == saved->sourceRoots && snapshotEntriesMatch(entries, saved->entries);
}

// Packs a key of the form "payload_" plus 32 lower-case hex digits, 40 bytes of text, into two
// 64-bit halves. Other text gives nullopt and has to be kept as a string. Upper-case digits are
// refused because writeText spells lower-case ones, so the text would not come back unchanged.
std::optional<BackupEnginePackedPayloadKey> BackupEnginePackedPayloadKey::of(std::string_view key)
{
    constexpr std::string_view prefix = "payload_";
    if (key.size() != prefix.size() + 32 || !key.starts_with(prefix))
        return std::nullopt;
    BackupEnginePackedPayloadKey value;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = key[prefix.size() + i];
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        else
            return std::nullopt;
        // The first 16 digits go to `high` and the rest to `low`, each digit shifting the earlier
        // ones up by four bits. The digits "1f" give 1, then (1 << 4) | 15 = 31. After 16 digits
        // the first one sits in the top four bits, so for keys of this fixed length numeric order
        // by high and then low is also text order.
        auto& half = i < 16 ? value.high : value.low;
        half = (half << 4) | digit;
    }
    return value;
}

std::string BackupEnginePackedPayloadKey::text() const
{
    std::string key(BackupEngineOrderedPayloadKeys::kPackedTextBytes, '\0');
    writeText(key.data());
    return key;
}

// Writes exactly 40 bytes, the prefix and 32 digits, with no terminating zero; the caller provides
// the room.
void BackupEnginePackedPayloadKey::writeText(char* out) const
{
    constexpr std::string_view prefix = "payload_";
    constexpr char digits[] = "0123456789abcdef";
    out = std::copy(prefix.begin(), prefix.end(), out);
    // Goes from the top four bits (shift 60) down to the lowest (shift 0), the reverse of the way
    // `of` filled the halves.
    for (const std::uint64_t half : {high, low})
        for (int shift = 60; shift >= 0; shift -= 4)
            *out++ = digits[(half >> shift) & 0xF];
}

// Sorts keys into the packed list or the list of strings. Nothing is checked for duplicates here,
// so a key added twice is listed twice.
void BackupEnginePayloadKeyList::add(std::string_view key)
{
    if (const auto packed = BackupEnginePackedPayloadKey::of(key))
        packed_.push_back(*packed);
    else
        others_.emplace_back(key);
}

// Visits the packed keys first and then the others, so the order is not the order of adding when
// both sorts are present. A packed key's string is a temporary: the callback must copy it to keep
// it.
void BackupEnginePayloadKeyList::forEach(const std::function<void(const std::string&)>& each) const
{
    for (const auto& key : packed_)
        each(key.text());
    for (const auto& key : others_)
        each(key);
}

// Packed keys are appended unsorted and with repeats, so finish() has to run after the last add
// and before contains(). The other keys are kept unique at once.
void BackupEnginePayloadKeySet::add(std::string_view key)
{
    if (const auto packed = BackupEnginePackedPayloadKey::of(key))
        packed_.push_back({packed->high, packed->low});
    else if (others_.find(key) == others_.end())
        others_.emplace(key);
}

void BackupEnginePayloadKeySet::finish()
{
    // The order is needed twice: unique removes only neighbouring repeats, and contains() does a
    // binary search. Shrinking afterwards returns the room left by repeats and by growth.
    std::sort(packed_.begin(), packed_.end());
    packed_.erase(std::unique(packed_.begin(), packed_.end()), packed_.end());
    packed_.shrink_to_fit();
}

// Asks one store only, chosen by the key's form as in add(), so a key is never sought where it
// cannot be. The packed half of the answer relies on finish() having sorted the list.
bool BackupEnginePayloadKeySet::contains(std::string_view key) const
{
    if (const auto packed = BackupEnginePackedPayloadKey::of(key))
        return std::binary_search(packed_.begin(), packed_.end(), Packed{packed->high, packed->low});
    return others_.find(key) != others_.end();
}

// Spells the keys out as an ordered set. This works before finish() too, since the set itself
// drops repeats.
std::set<std::string> BackupEnginePayloadKeySet::keys() const
{
    std::set<std::string> keys(others_.begin(), others_.end());
    for (const auto& key : packed_)
        keys.insert(BackupEnginePackedPayloadKey{key.high, key.low}.text());
    return keys;
}

bool BackupEngineOrderedPayloadKeys::contains(std::string_view key) const
{
    if (const auto packed = BackupEnginePackedPayloadKey::of(key))
        return std::binary_search(packed_.begin(), packed_.end(), *packed);
    return others_.contains(key);
}

// Takes over the keys and, when `added` is given, lists there just those not held before, so a
// caller can later take back exactly what this call put in.
void BackupEngineOrderedPayloadKeys::insert(std::set<std::string> keys, BackupEnginePayloadKeyList* added)
{
    std::vector<BackupEnginePackedPayloadKey> fresh;
    while (!keys.empty()) {
        // Each node is taken out of the set and freed at the end of its turn, so the set shrinks
        // while the packed list grows instead of both being whole at once.
        auto node = keys.extract(keys.begin());
        if (const auto packed = BackupEnginePackedPayloadKey::of(node.value())) {
            fresh.push_back(*packed);
        } else if (const auto moved = others_.insert(std::move(node.value())); moved.second && added) {
            // Reads the key from the set it now lives in, because the string in the node has been
            // moved from.
            added->add(*moved.first);
        }
    }
    insertPacked(std::move(fresh), added);
}

void BackupEngineOrderedPayloadKeys::insert(BackupEnginePayloadKeyList keys,
                                            BackupEnginePayloadKeyList* added)
{
    for (const auto& key : keys.otherKeys())
        if (const auto moved = others_.insert(key); moved.second && added)
            added->add(*moved.first);
    const auto packed = keys.packedKeys();
    std::vector<BackupEnginePackedPayloadKey> fresh(packed.begin(), packed.end());
    // The list is emptied once its packed keys are copied, so its memory is gone before
    // insertPacked enlarges the held list.
    keys = {};
    insertPacked(std::move(fresh), added);
}

// Merges new keys into the sorted `packed_`. The steps depend on each other: sort so that repeats
// are neighbours, drop them, drop the keys already held, report the rest, then merge. Without the
// filtering a key could be held twice, and an erase would count it twice.
void BackupEngineOrderedPayloadKeys::insertPacked(std::vector<BackupEnginePackedPayloadKey> fresh,
                                                  BackupEnginePayloadKeyList* added)
{
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    fresh.erase(std::remove_if(fresh.begin(), fresh.end(),
                               [this](const BackupEnginePackedPayloadKey& key) {
                                   return std::binary_search(packed_.begin(), packed_.end(), key);
                               }),
                fresh.end());
    if (added)
        for (const auto& key : fresh)
            added->add(key);
    // Merged from the back into the grown list: no second list of the held keys is made beside it.
    const std::size_t held = packed_.size();
    packed_.resize(held + fresh.size());
    auto out = packed_.rbegin();
    // `from` starts at the last held key, just before the newly made room, and `out` at the very
    // end. With 2, 5 held and 1, 3 fresh, the slots fill from the back: 5, then 3, then 2, then 1,
    // giving 1, 2, 3, 5. `out` stays ahead of `from` by the number of fresh keys left, so no held
    // key is overwritten before it is moved.
    auto from = packed_.rbegin() + static_cast<std::ptrdiff_t>(fresh.size());
    auto freshFrom = fresh.rbegin();
    // The loop ends when the fresh keys run out; the held keys not yet passed are smaller and
    // already lie in their places.
    while (freshFrom != fresh.rend()) {
        if (from != packed_.rend() && *freshFrom < *from)
            *out++ = *from++;
        else
            *out++ = *freshFrom++;
    }
}

// Removes the keys in one pass over both sorted lists and returns how many were really held.
// Repeats in `gone` and keys that are not held are stepped over and not counted.
std::size_t BackupEngineOrderedPayloadKeys::erasePacked(std::vector<BackupEnginePackedPayloadKey> gone)
{
    std::sort(gone.begin(), gone.end());
    std::size_t kept = 0;
    auto next = gone.begin();
    for (const auto& key : packed_) {
        while (next != gone.end() && *next < key)
            ++next;
        // Kept keys move down within the same list. `kept` never passes the key being read, so an
        // unread key is not overwritten.
        if (next == gone.end() || !(*next == key))
            packed_[kept++] = key;
    }
    const std::size_t removed = packed_.size() - kept;
    packed_.resize(kept);
    // A last package's keys leave together once its snapshot is saved; their room goes with them.
    if (packed_.capacity() > 4096 && packed_.size() < packed_.capacity() / 4)
        packed_.shrink_to_fit();
    return removed;
}

// Takes away the packed and the other keys in their own stores; the sum counts keys that were
// held, not keys that were asked for.
std::size_t BackupEngineOrderedPayloadKeys::erase(const BackupEnginePayloadKeyList& keys)
{
    const auto packed = keys.packedKeys();
    std::size_t removed = erasePacked({packed.begin(), packed.end()});
    for (const auto& key : keys.otherKeys())
        removed += others_.erase(key);
    return removed;
}

std::size_t BackupEngineOrderedPayloadKeys::erase(const std::set<std::string>& keys)
{
    std::vector<BackupEnginePackedPayloadKey> gone;
    std::size_t removed = 0;
    // Packed keys are gathered first and removed together, because each call of erasePacked walks
    // the whole held list.
    for (const auto& key : keys) {
        if (const auto packed = BackupEnginePackedPayloadKey::of(key))
            gone.push_back(*packed);
        else
            removed += others_.erase(key);
    }
    return removed + erasePacked(std::move(gone));
}

void BackupEngineOrderedPayloadKeys::clear()
{
    packed_ = {};
    others_.clear();
}

// Spells out all held keys as strings. `packed_` is in ascending order, so the end of the set is a
// good hint for each insertion; a wrong hint would cost time but not change the result.
std::set<std::string> BackupEngineOrderedPayloadKeys::texts() const
{
    std::set<std::string> keys(others_.begin(), others_.end());
    for (const auto& key : packed_)
        keys.insert(keys.end(), key.text());
    return keys;
}

// The bytes the keys would take as text, not the memory they occupy: a packed key counts as its
// full 40 characters although it is held as two 64-bit numbers.
std::size_t BackupEngineOrderedPayloadKeys::textBytes() const
{
    std::size_t bytes = packed_.size() * kPackedTextBytes;
    for (const auto& key : others_)
        bytes += key.size();
    return bytes;
}

// Keeps a reference to the key set and an iterator into it, so the set must outlive the reader and
// must not change while it is read.
BackupEngineOrderedPayloadKeys::Reader::Reader(const BackupEngineOrderedPayloadKeys& keys)
    : keys_(keys), other_(keys.others_.begin())
{
}

// Merges the two sorted stores and gives the keys in text order, one per call, with an empty view
// at the end. A packed key's view lies in the reader's own buffer, which the next call overwrites,
// so the caller must finish with it or copy it first.
std::string_view BackupEngineOrderedPayloadKeys::Reader::next()
{
    std::optional<std::string_view> packed;
    if (packed_ < keys_.packed_.size()) {
        keys_.packed_[packed_].writeText(text_.data());
        packed = std::string_view(text_.data(), text_.size());
    }
    // The smaller of the two candidates goes out. When the other key wins, `packed_` is not
    // advanced, so the same packed key is spelled again and compared on the next call.
    if (other_ != keys_.others_.end() && (!packed || std::string_view(*other_) < *packed))
        return *other_++;
    if (!packed)
        return {};
    ++packed_;
    return *packed;
}

// A manifest key must be a single name: both kinds of slash are refused on top of the general
// storage-key rule, because a storage key may otherwise be a path of several parts.
bool isValidManifestKey(std::string_view key)
{
    return key.starts_with("manifest_") && key.ends_with(".json.lzfse") && isSafeStorageKey(key) &&
           key.find('/') == std::string_view::npos && key.find('\\') == std::string_view::npos;
}

namespace engine {

Json encodeJSON(const BackupEngineSnapshotPayloadPart& part)
{
    Json json = {{"key", part.key}, {"offset", part.offset}, {"size", part.size}};
    // The namespace is left out when the part has none, so the absence survives a round trip
    // instead of turning into a spelled-out backup namespace.
    if (part.payloadNamespace)
        json["namespace"] = std::string(rawValue(*part.payloadNamespace));
    return json;
}

BackupEngineSnapshotPayloadPart decodePayloadPart(const Json& value, const std::string& path)
{
    JsonObjectReader reader(value, path);
    BackupEngineSnapshotPayloadPart part;
    part.key = reader.string("key");
    part.offset = reader.int64("offset");
    part.size = reader.int64("size");
    if (auto raw = reader.optionalString("namespace")) {
        part.payloadNamespace = tessellariumPayloadNamespace(*raw);
        // An unknown namespace is an error and not treated as absent, since an absent one is read
        // as backup and the key would then be sought in the wrong place.
        if (!part.payloadNamespace)
            reader.fail("namespace",
                        "The value at " + reader.pathOf("namespace") + " is not a payload namespace.");
    }
    return part;
}

Json encodeJSON(const BackupEngineSnapshotEntry& entry)
{
    Json json;
    json["path"] = entry.path;
    json["kind"] = std::string(rawValue(entry.kind));
    json["size"] = entry.size;
    engine::encodeRecordedMetadataJSON(entry, json);
    // An empty list is written as well, here and for sparseExtents: decodeCanonicalEntryText
    // requires both members to be present.
    json["payloadParts"] = Json::array();
    for (const auto& part : entry.payloadParts)
        json["payloadParts"].push_back(encodeJSON(part));
    if (entry.contentChecksumSHA256)
        json["contentChecksumSHA256"] = *entry.contentChecksumSHA256;
    json["payloadEncoding"] = std::string(rawValue(entry.payloadEncoding));
    json["storedSize"] = entry.storedSize;
    json["sparseExtents"] = Json::array();
    for (const auto& extent : entry.sparseExtents())
        json["sparseExtents"].push_back({{"logicalOffset", extent.logicalOffset},
                                         {"storedOffset", extent.storedOffset},
                                         {"length", extent.length}});
    if (entry.hardLinkIdentity())
        json["hardLinkIdentity"] = {{"deviceID", entry.hardLinkIdentity()->deviceID},
                                    {"inode", entry.hardLinkIdentity()->inode}};
    if (entry.hardLinkPrimaryPath())
        json["hardLinkPrimaryPath"] = *entry.hardLinkPrimaryPath();
    return json;
}

namespace {

// The canonical text of an entry written straight into the output, members in the canonical
// (byte-sorted) key order; encodeJSON(entry) written canonically gives the same bytes.
class CanonicalEntryWriter {
public:
    explicit CanonicalEntryWriter(Bytes& out) : out_(out) {}

    // Opens the object lazily: the first key writes the brace and later ones a comma, so callers
    // can leave optional members out without tracking separators. The caller must write the value
    // next, and must call the keys in byte order, which is not checked.
    void key(std::string_view name)
    {
        out_.push_back(first_ ? '{' : ',');
        first_ = false;
        appendCanonicalJSONString(out_, name);
        out_.push_back(':');
    }
    void text(std::string_view name, std::string_view value)
    {
        key(name);
        appendCanonicalJSONString(out_, value);
    }
    // A std::optional<std::string> or a BackupEngineOptionalText, read where it is.
    template <class OptionalText> void optionalText(std::string_view name, const OptionalText& value)
    {
        if (value)
            text(name, *value);
    }
    template <class Integer>
    void integer(std::string_view name, Integer value)
    {
        key(name);
        number(value);
    }
    template <class Integer>
    void number(Integer value)
    {
        // The longest 64-bit integers take 20 characters, sign included, so 24 is enough and the
        // error code of to_chars needs no check.
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out_.insert(out_.end(), buffer, end);
    }
    void boolean(std::string_view name, bool value)
    {
        key(name);
        const std::string_view word = value ? "true" : "false";
        out_.insert(out_.end(), word.begin(), word.end());
    }
    void end()
    {
        // With no key written the opening brace is still missing, so it is added here and an empty
        // object comes out as {}.
        if (first_)
            out_.push_back('{');
        out_.push_back('}');
    }
    Bytes& out() { return out_; }

private:
    // A reference to the caller's buffer, so nested writers for lists and inner objects append to
    // the same text; only `first_` belongs to the single object.
    Bytes& out_;
    bool first_ = true;
};

template <class Item, class Write>
void writeList(Bytes& out, const std::vector<Item>& items, Write write)
{
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        // A fresh writer for each item, because the choice between brace and comma starts anew
        // with each object.
        CanonicalEntryWriter item(out);
        write(item, items[i]);
        item.end();
    }
    out.push_back(']');
}

} // namespace

// The order of these calls is the format: byte order of the names, in which capitals come before
// small letters, so hasACLMetadata precedes hasBSDFlagsMetadata. The fast reader walks the keys in
// that same order and declines an entry that breaks it. Members without a value are left out, not
// written as null.
void appendCanonicalEntryJSON(Bytes& out, const BackupEngineSnapshotEntry& entry)
{
    CanonicalEntryWriter w(out);
    w.optionalText("aclText", entry.aclText());
    if (entry.birthTimeNanoseconds)
        w.integer("birthTimeNanoseconds", *entry.birthTimeNanoseconds);
    w.integer("bsdFlags", entry.bsdFlags);
    w.optionalText("contentChecksumSHA256", entry.contentChecksumSHA256);
    w.key("extendedAttributes");
    writeList(out, entry.extendedAttributes.list(), [](CanonicalEntryWriter& item, const auto& attribute) {
        item.text("base64Value", attribute.base64Value);
        item.text("name", attribute.name);
    });
    if (entry.hardLinkIdentity()) {
        w.key("hardLinkIdentity");
        // The inner object needs its own writer on the same buffer; with `w` its first member
        // would begin with a comma instead of a brace.
        CanonicalEntryWriter identity(out);
        identity.integer("deviceID", entry.hardLinkIdentity()->deviceID);
        identity.integer("inode", entry.hardLinkIdentity()->inode);
        identity.end();
    }
    w.optionalText("hardLinkPrimaryPath", entry.hardLinkPrimaryPath());
    w.boolean("hasACLMetadata", entry.hasACLMetadata);
    w.boolean("hasBSDFlagsMetadata", entry.hasBSDFlagsMetadata);
    w.boolean("hasExtendedAttributesMetadata", entry.hasExtendedAttributesMetadata);
    w.boolean("hasModificationTimeMetadata", entry.hasModificationTimeMetadata);
    w.boolean("hasOwnershipMetadata", entry.hasOwnershipMetadata);
    w.boolean("hasPOSIXPermissionsMetadata", entry.hasPOSIXPermissionsMetadata);
    w.text("kind", rawValue(entry.kind));
    w.integer("modificationTimeNanoseconds", entry.modificationTimeNanoseconds);
    w.integer("ownerGroupID", entry.ownerGroupID);
    w.integer("ownerUserID", entry.ownerUserID);
    w.text("path", entry.path);
    w.text("payloadEncoding", rawValue(entry.payloadEncoding));
    w.optionalText("payloadKey", entry.payloadKey);
    w.key("payloadParts");
    writeList(out, entry.payloadParts.list(), [](CanonicalEntryWriter& item, const auto& part) {
        item.text("key", part.key);
        if (part.payloadNamespace)
            item.text("namespace", rawValue(*part.payloadNamespace));
        item.integer("offset", part.offset);
        item.integer("size", part.size);
    });
    w.integer("posixPermissions", entry.posixPermissions);
    w.integer("size", entry.size);
    w.key("sparseExtents");
    writeList(out, entry.sparseExtents().list(), [](CanonicalEntryWriter& item, const auto& extent) {
        item.integer("length", extent.length);
        item.integer("logicalOffset", extent.logicalOffset);
        item.integer("storedOffset", extent.storedOffset);
    });
    if (entry.statusChangeTimeNanoseconds)
        w.integer("statusChangeTimeNanoseconds", *entry.statusChangeTimeNanoseconds);
    w.integer("storedSize", entry.storedSize);
    w.optionalText("symlinkTarget", entry.symlinkTarget());
    w.end();
}

namespace {

bool isSHA256Hex(std::string_view text)
{
    // A SHA-256 value is 32 bytes, hence 64 hex digits; the cheap length test comes first.
    return text.size() == 64 && !containsNonHexCharacter(text);
}

} // namespace

namespace {

// Shared by decodeSnapshotEntry and checkSnapshotEntryValues, so a broken rule reads the same
// whichever of them finds it.
constexpr const char* kEntryPathSentence = "Backup entries require canonical absolute source paths.";
constexpr const char* kEntrySizeSentence = "Backup entry sizes cannot be negative.";

// The rules of an entry's values that its fields do not show one by one, whatever the values were
// read from. `fail` throws at the offending key.
template <class Fail> void checkEntryValueRules(const BackupEngineSnapshotEntry& e, const Fail& fail)
{
    // The file system takes no longer path or link target (PATH_MAX); a longer one is no entry the scan
    // made, and would only cost memory wherever the entry goes.
    if (e.path.size() > kMaximumEntryPathBytes)
        fail("path", "Backup entry paths cannot be longer than 4096 bytes.");
    if (e.symlinkTarget() && e.symlinkTarget()->size() > kMaximumEntryPathBytes)
        fail("symlinkTarget", "Backup symbolic-link targets cannot be longer than 4096 bytes.");
    if (e.hardLinkPrimaryPath() && e.hardLinkPrimaryPath()->size() > kMaximumEntryPathBytes)
        fail("hardLinkPrimaryPath", "Backup entry paths cannot be longer than 4096 bytes.");
    if (e.storedSize < 0)
        fail("storedSize", "Backup stored sizes cannot be negative.");
    if (e.hardLinkPrimaryPath() && !isCanonicalAbsolutePath(*e.hardLinkPrimaryPath()))
        fail("hardLinkPrimaryPath", "Hard-link primary paths must be canonical absolute paths.");
    // A packed checksum or key is its form's lower-case digits, which pass; only another is spelled out.
    if (e.contentChecksumSHA256 && !e.contentChecksumSHA256.packedDigits() &&
        !isSHA256Hex(*e.contentChecksumSHA256))
        fail("contentChecksumSHA256", "Backup content checksums must be SHA-256 hex values.");
    {
        const char* sentence =
            "Backup extended attributes must have unique safe names and valid Base64 values.";
        std::unordered_set<std::string> names;
        // insert reports false in `second` when the name is already there, which is how a repeated
        // attribute name is found.
        for (const auto& attribute : e.extendedAttributes)
            if (!names.insert(attribute.name).second)
                fail("extendedAttributes", sentence);
        for (const auto& attribute : e.extendedAttributes)
            if (attribute.name.empty() || attribute.name.find('\0') != std::string::npos ||
                !decodeBase64(attribute.base64Value))
                fail("extendedAttributes", sentence);
    }
    // The overflow test guards later arithmetic: code that adds offset and size of an accepted
    // part can rely on the sum fitting. Gaps or overlaps between parts are not looked at here.
    for (const auto& part : e.payloadParts)
        if (part.offset < 0 || part.size < 0 || addOverflows(part.offset, part.size) ||
            !isSafeStorageKey(part.key))
            fail("payloadParts", "Backup payload parts contain an invalid range or object key.");
    if (e.payloadKey && !e.payloadKey.packedDigits() && !isSafeStorageKey(*e.payloadKey))
        fail("payloadKey", "Backup payload keys must be safe relative object keys.");
    // Extents address the bytes after any LZFSE decoding. For a raw payload those are the stored bytes,
    // so they must fit in storedSize; for LZFSE over sparse, storedSize is the compressed length and the
    // decoded stream (the extents back to back) can hold at most the logical size.
    const std::int64_t storedLimit =
        e.payloadEncoding == TessellariumPayloadEncoding::raw ? e.storedSize : e.size;
    // The tests run left to right, so both sums are known to fit before they are formed. An extent
    // may end exactly at the limit: offset 4096 with length 4096 passes for a size of 8192 and
    // fails for 8000.
    for (const auto& extent : e.sparseExtents())
        if (extent.logicalOffset < 0 || extent.storedOffset < 0 || extent.length < 0 ||
            addOverflows(extent.logicalOffset, extent.length) ||
            addOverflows(extent.storedOffset, extent.length) ||
            extent.logicalOffset + extent.length > e.size ||
            extent.storedOffset + extent.length > storedLimit)
            fail("sparseExtents", "Backup sparse extents fall outside the logical or stored file range.");
}

} // namespace

namespace {

// The keys an entry's text may hold, each a slot of EntryMembers.
enum EntryKey : std::size_t {
    // The values are slots in EntryMembers and in the `seen` list of the fast reader, not
    // positions in the text. The text order comes from the names in sortedEntryKeys.
    kAclText,
    kBirthTimeNanoseconds,
    kBSDFlags,
    kContentChecksumSHA256,
    kExtendedAttributes,
    kHardLinkIdentity,
    kHardLinkPrimaryPath,
    kHasACLMetadata,
    kHasBSDFlagsMetadata,
    kHasExtendedAttributesMetadata,
    kHasModificationTimeMetadata,
    kHasOwnershipMetadata,
    kHasPOSIXPermissionsMetadata,
    kKind,
    kModificationTimeNanoseconds,
    kOwnerGroupID,
    kOwnerUserID,
    kPath,
    kPayloadEncoding,
    kPayloadKey,
    kPayloadParts,
    kPOSIXPermissions,
    kSize,
    kSparseExtents,
    kStatusChangeTimeNanoseconds,
    kStoredSize,
    kSymlinkTarget,
    // Must stay last: it is the number of keys and the length of the arrays indexed by EntryKey.
    kEntryKeyCount
};

struct EntryKeyName {
    std::string_view name;
    EntryKey key;
};

// In the order an object's members are iterated in (byte order of the keys).
const std::array<EntryKeyName, kEntryKeyCount>& sortedEntryKeys()
{
    // Built and sorted once, on the first call; initialisation of a local static is thread-safe,
    // which matters because several threads may decode.
    static const auto keys = [] {
        // Each key of the enum needs a row here. With one missing, a row with an empty name would
        // stand in its place and the member of that key would never be matched.
        std::array<EntryKeyName, kEntryKeyCount> k{{
            {"aclText", kAclText},
            {"birthTimeNanoseconds", kBirthTimeNanoseconds},
            {"bsdFlags", kBSDFlags},
            {"contentChecksumSHA256", kContentChecksumSHA256},
            {"extendedAttributes", kExtendedAttributes},
            {"hardLinkIdentity", kHardLinkIdentity},
            {"hardLinkPrimaryPath", kHardLinkPrimaryPath},
            {"hasACLMetadata", kHasACLMetadata},
            {"hasBSDFlagsMetadata", kHasBSDFlagsMetadata},
            {"hasExtendedAttributesMetadata", kHasExtendedAttributesMetadata},
            {"hasModificationTimeMetadata", kHasModificationTimeMetadata},
            {"hasOwnershipMetadata", kHasOwnershipMetadata},
            {"hasPOSIXPermissionsMetadata", kHasPOSIXPermissionsMetadata},
            {"kind", kKind},
            {"modificationTimeNanoseconds", kModificationTimeNanoseconds},
            {"ownerGroupID", kOwnerGroupID},
            {"ownerUserID", kOwnerUserID},
            {"path", kPath},
            {"payloadEncoding", kPayloadEncoding},
            {"payloadKey", kPayloadKey},
            {"payloadParts", kPayloadParts},
            {"posixPermissions", kPOSIXPermissions},
            {"size", kSize},
            {"sparseExtents", kSparseExtents},
            {"statusChangeTimeNanoseconds", kStatusChangeTimeNanoseconds},
            {"storedSize", kStoredSize},
            {"symlinkTarget", kSymlinkTarget},
        }};
        // Sorting here means the rows above may be listed in any order; both readers that walk
        // this table rely on the result being ascending.
        std::sort(k.begin(), k.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return k;
    }();
    return keys;
}

// An entry object's members found in one walk beside the sorted key names, in place of a lookup of
// each of its keys (a large tree's manifest has millions of them). A null member counts as absent, as
// for JsonObjectReader. Each read below takes the member when it plainly has the expected type and
// otherwise asks the reader, so that every failure is the reader's own, at the same key, in the same
// order.
class EntryMembers {
public:
    // Walks the object's members and the key table side by side, which needs both in ascending
    // order. A member the table lacks is passed by without losing the place: for path, pathExtra,
    // payloadEncoding the table moves on to payloadEncoding at pathExtra, finds no match and waits
    // there for the next member. The object and the reader must outlive this, since pointers into
    // them are kept.
    EntryMembers(const Json& object, const JsonObjectReader& reader) : reader_(reader)
    {
        const auto& keys = sortedEntryKeys();
        std::size_t k = 0;
        for (auto it = object.begin(); it != object.end() && k < keys.size(); ++it) {
            const std::string_view name = it.key();
            // A canonical entry's next member is mostly the next key: equality is tried first.
            while (k < keys.size() && keys[k].name != name && keys[k].name < name)
                ++k;
            if (k < keys.size() && keys[k].name == name) {
                if (!it->is_null())
                    at_[keys[k].key] = &*it;
                ++k;
            }
        }
    }

    const Json* at(EntryKey key) const { return at_[key]; }
    std::string_view name(EntryKey key) const
    {
        // A linear search is good enough: the name is needed only when the reader is asked, which
        // the quick reads avoid.
        for (const auto& k : sortedEntryKeys())
            if (k.key == key)
                return k.name;
        return {};
    }

    // The text at a key, read in place; null when the reader has to say what is wrong.
    const std::string* text(EntryKey key) const
    {
        const Json* value = at_[key];
        return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
    }
    std::string string(EntryKey key) const
    {
        const std::string* value = text(key);
        return value ? *value : reader_.string(name(key));
    }
    std::optional<std::string> optionalString(EntryKey key) const
    {
        // An absent member, which includes null, gives nullopt. One of the wrong type is not
        // treated as absent but goes to the reader, which reports it.
        if (!at_[key])
            return std::nullopt;
        const std::string* value = text(key);
        return value ? *value : reader_.optionalString(name(key));
    }
    bool boolean(EntryKey key) const
    {
        const Json* value = at_[key];
        return value && value->is_boolean() ? value->get<bool>() : reader_.boolean(name(key));
    }
    std::int64_t int64(EntryKey key) const
    {
        if (const auto value = plainInt64(at_[key]))
            return *value;
        return reader_.int64(name(key));
    }
    std::optional<std::int64_t> optionalInt64(EntryKey key) const
    {
        if (!at_[key])
            return std::nullopt;
        if (const auto value = plainInt64(at_[key]))
            return value;
        return reader_.optionalInt64(name(key));
    }
    template <class Unsigned> Unsigned unsignedValue(EntryKey key) const
    {
        // Takes the value only when it is non-negative and fits the target type: 65535 is taken
        // for uint16_t and 65536 goes to the reader. The narrowing cast is therefore exact.
        const Json* value = at_[key];
        if (value && value->is_number_unsigned() &&
            value->get<std::uint64_t>() <= std::numeric_limits<Unsigned>::max())
            return static_cast<Unsigned>(value->get<std::uint64_t>());
        // Chooses between the reader's two narrow reads: any type other than uint32_t goes to the
        // uint16 one, so a further width needs its own branch.
        if constexpr (std::is_same_v<Unsigned, std::uint32_t>)
            return reader_.uint32(name(key));
        else
            return reader_.uint16(name(key));
    }
    // An empty list at the key (the common case) needs no reader.
    bool emptyList(EntryKey key) const
    {
        // A missing member or one that is no list gives false too, so the caller goes on to the
        // reader and the error is not lost.
        const Json* value = at_[key];
        return value && value->is_array() && value->empty();
    }

private:
    // Integers the parser read as unsigned (every one that is not negative) or signed.
    static std::optional<std::int64_t> plainInt64(const Json* value)
    {
        if (!value)
            return std::nullopt;
        // Asked before is_number_integer, which is also true for unsigned numbers: a value above
        // the signed maximum would otherwise be converted to a negative one. Such a value gives
        // nullopt, and the caller hands it to the reader.
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(number);
            return std::nullopt;
        }
        if (value->is_number_integer())
            return value->get<std::int64_t>();
        return std::nullopt;
    }

    const JsonObjectReader& reader_;
    // A null slot means the member is absent or null; the braces set all slots to that before the
    // walk fills them.
    std::array<const Json*, kEntryKeyCount> at_{};
};

// A payload key or checksum is packed straight from the text in place, without a string of its own.
template <class PackedText>
void assignOptionalText(PackedText& target, const EntryMembers& m, EntryKey key, const JsonObjectReader& r)
{
    // An absent member leaves the target in its initial state, without a value.
    if (!m.at(key))
        return;
    if (const std::string* text = m.text(key))
        target = std::string_view(*text);
    else
        target = r.optionalString(m.name(key));
}

} // namespace

// Builds an entry from its JSON value or throws at the first thing wrong. The order of the reads
// decides which fault is reported when there are several, so moving a line changes the error seen.
// `path` is the place of the value in the document and is used for errors.
BackupEngineSnapshotEntry decodeSnapshotEntry(const Json& value, const std::string& path)
{
    JsonObjectReader r(value, path);
    const EntryMembers m(value, r);
    BackupEngineSnapshotEntry e;
    e.path = m.string(kPath);
    if (!isCanonicalAbsolutePath(e.path))
        r.fail("path", kEntryPathSentence);
    {
        // The text is used where it lies when it is a string. Otherwise r.string is asked, which
        // reports the missing or mistyped member, and `read` also keeps its result alive for the
        // lookup.
        const std::string* inPlace = m.text(kKind);
        const std::string read = inPlace ? std::string() : r.string("kind");
        const auto kind = backupEngineSnapshotEntryKind(inPlace ? *inPlace : read);
        if (!kind)
            r.fail("kind", "The value at " + r.pathOf("kind") + " is not an entry kind.");
        e.kind = *kind;
    }
    e.size = m.int64(kSize);
    if (e.size < 0)
        r.fail("size", kEntrySizeSentence);
    e.hasModificationTimeMetadata = m.boolean(kHasModificationTimeMetadata);
    e.modificationTimeNanoseconds = m.int64(kModificationTimeNanoseconds);
    e.statusChangeTimeNanoseconds = m.optionalInt64(kStatusChangeTimeNanoseconds);
    e.birthTimeNanoseconds = m.optionalInt64(kBirthTimeNanoseconds);
    e.hasOwnershipMetadata = m.boolean(kHasOwnershipMetadata);
    e.ownerUserID = m.unsignedValue<std::uint32_t>(kOwnerUserID);
    e.ownerGroupID = m.unsignedValue<std::uint32_t>(kOwnerGroupID);
    e.hasPOSIXPermissionsMetadata = m.boolean(kHasPOSIXPermissionsMetadata);
    e.posixPermissions = m.unsignedValue<std::uint16_t>(kPOSIXPermissions);
    e.hasBSDFlagsMetadata = m.boolean(kHasBSDFlagsMetadata);
    e.bsdFlags = m.unsignedValue<std::uint32_t>(kBSDFlags);
    e.hasExtendedAttributesMetadata = m.boolean(kHasExtendedAttributesMetadata);
    // A plainly empty list leaves the default in place; anything else, including a missing member,
    // goes through r.list, so the failure has the right position.
    if (!m.emptyList(kExtendedAttributes))
        e.extendedAttributes = r.list<BackupEngineSnapshotExtendedAttribute>(
            "extendedAttributes", [](const Json& item, const std::string& at) {
                JsonObjectReader a(item, at);
                return BackupEngineSnapshotExtendedAttribute{a.string("name"), a.string("base64Value")};
            });
    e.hasACLMetadata = m.boolean(kHasACLMetadata);
    e.setAclText(m.optionalString(kAclText));
    e.setSymlinkTarget(m.optionalString(kSymlinkTarget));
    assignOptionalText(e.payloadKey, m, kPayloadKey, r);
    if (!m.emptyList(kPayloadParts))
        e.payloadParts = r.list<BackupEngineSnapshotPayloadPart>("payloadParts", decodePayloadPart);
    assignOptionalText(e.contentChecksumSHA256, m, kContentChecksumSHA256, r);
    {
        const std::string* inPlace = m.text(kPayloadEncoding);
        const std::string read = inPlace ? std::string() : r.string("payloadEncoding");
        const auto encoding = tessellariumPayloadEncoding(inPlace ? *inPlace : read);
        if (!encoding)
            r.fail("payloadEncoding",
                   "The value at " + r.pathOf("payloadEncoding") + " is not a payload encoding.");
        e.payloadEncoding = *encoding;
    }
    e.storedSize = m.int64(kStoredSize);
    if (!m.emptyList(kSparseExtents))
        e.setSparseExtents(
            r.list<TessellariumSparseExtent>("sparseExtents", [](const Json& item, const std::string& at) {
                JsonObjectReader x(item, at);
                return TessellariumSparseExtent{x.int64("logicalOffset"), x.int64("storedOffset"),
                                                x.int64("length")};
            }));
    // The identity is optional, but once present both numbers are required. They are read as
    // unsigned 64-bit values, as device and inode numbers may use the top bit.
    if (const Json* identity = m.at(kHardLinkIdentity)) {
        JsonObjectReader h(*identity, r.pathOf("hardLinkIdentity"));
        e.setHardLinkIdentity(TessellariumHardLinkIdentity{h.uint64("deviceID"), h.uint64("inode")});
    }
    e.setHardLinkPrimaryPath(m.optionalString(kHardLinkPrimaryPath));

    // Runs after all members are set, since some rules compare members, such as the extents with
    // size, storedSize and encoding.
    checkEntryValueRules(e,
                         [&r](std::string_view key, const std::string& sentence) { r.fail(key, sentence); });
    return e;
}

// Applies the rules of decodeSnapshotEntry to an entry that did not come from a JSON value. It
// throws EngineDecodingError with the offending key joined to `path`; returning means the entry
// passed.
void checkSnapshotEntryValues(const BackupEngineSnapshotEntry& e, const std::string& path)
{
    const auto fail = [&path](std::string_view key, const std::string& sentence) {
        throw EngineDecodingError(joinCodingPath(path, std::string(key)), sentence);
    };
    // Path and size are checked here because checkEntryValueRules leaves them out:
    // decodeSnapshotEntry checks them itself, right where it reads them.
    if (!isCanonicalAbsolutePath(e.path))
        fail("path", kEntryPathSentence);
    if (e.size < 0)
        fail("size", kEntrySizeSentence);
    checkEntryValueRules(e, fail);
}

namespace {

// A reader of an entry's text as this program writes it (appendCanonicalEntryJSON): members in the
// canonical key order, no spaces, integers as plain digits, strings of printable ASCII with the
// canonical writer's simple escapes. Any other text, though it may be a valid entry, is declined
// (nullopt) and left to the general decode, which gives its errors; only texts read as JSON to their
// end are taken.
class CanonicalEntryText {
public:
    // Keeps two pointers into the text, which must outlive the reader. A read that returns false
    // may have moved the position, so the caller has to give up on the whole text and not try
    // another read.
    explicit CanonicalEntryText(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool atEnd() const { return at_ == end_; }
    bool take(char c)
    {
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }

    // Copies runs of plain characters at once and stops at a quote, an escape or a character it
    // does not take. On false, `out` may hold the part read so far.
    bool string(std::string& out)
    {
        if (!take('"'))
            return false;
        out.clear();
        // The whole text's room at once: grown an escape at a time (each "/" of a path is one), a path
        // kept about twice the room it needs in every decoded manifest a large tree's phases hold.
        out.reserve(unescapedLength());
        for (;;) {
            const char* run = at_;
            while (run != end_ && isPlain(*run))
                ++run;
            out.append(at_, static_cast<std::size_t>(run - at_));
            at_ = run;
            if (at_ == end_)
                return false;
            const char c = *at_++;
            if (c == '"')
                return true;
            // Reached by control characters and bytes of 0x80 and above as well as by a backslash
            // at the very end; all of these decline the text.
            if (c != '\\' || at_ == end_)
                return false;
            const auto escaped = jsonOneLetterEscape(*at_++);
            if (!escaped)
                return false;
            out.push_back(*escaped);
        }
    }
    // A key and its colon, which must be `name`.
    bool key(std::string_view name)
    {
        // After the opening quote there must be room for the name, the closing quote and the
        // colon, hence size + 2. The length test comes first so that the comparisons after it stay
        // inside the text.
        if (!take('"') || static_cast<std::size_t>(end_ - at_) < name.size() + 2 ||
            std::string_view(at_, name.size()) != name || at_[name.size()] != '"' ||
            at_[name.size() + 1] != ':')
            return false;
        at_ += name.size() + 2;
        return true;
    }
    // The name of the next key, when it is plain, without taking it.
    std::optional<std::string_view> peekKey() const
    {
        // Lets a caller choose by name before committing; the position does not move. A name with
        // an escape in it gives nullopt.
        if (at_ == end_ || *at_ != '"')
            return std::nullopt;
        const char* run = at_ + 1;
        while (run != end_ && isPlain(*run))
            ++run;
        if (run == end_ || *run != '"')
            return std::nullopt;
        return std::string_view(at_ + 1, static_cast<std::size_t>(run - at_ - 1));
    }
    template <class Integer> bool integer(Integer& value)
    {
        const char* first = at_;
        // `digits` skips a minus sign while `first` keeps it for from_chars: for "-12" the digits
        // start at 1 and the parsed range is all three characters.
        const char* digits = first != end_ && *first == '-' ? first + 1 : first;
        if (digits == end_ || *digits < '0' || *digits > '9')
            return false;
        const char* last = digits;
        while (last != end_ && *last >= '0' && *last <= '9')
            ++last;
        // A leading zero, a fraction or an exponent is for the general decode.
        if ((*digits == '0' && last - digits > 1) ||
            (last != end_ && (*last == '.' || *last == 'e' || *last == 'E')))
            return false;
        // A minus sign is refused for unsigned targets before the conversion, so a negative number
        // falls to the general decode.
        if constexpr (std::is_unsigned_v<Integer>)
            if (first != digits)
                return false;
        // from_chars reports a value too large for the target, so 70000 read into a 16-bit member
        // is declined and not cut down.
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last)
            return false;
        at_ = last;
        return true;
    }
    bool boolean(bool& value)
    {
        const auto word = [&](std::string_view w) {
            if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w)
                return false;
            at_ += w.size();
            return true;
        };
        if (word("true"))
            value = true;
        else if (word("false"))
            value = false;
        else
            return false;
        return true;
    }
    // A list of objects, each read by `item` (which reads between the braces).
    template <class Item> bool list(const Item& item)
    {
        if (!take('['))
            return false;
        if (take(']'))
            return true;
        // After a comma another object must follow, so a trailing comma as in [{...},] fails at
        // the missing brace.
        do {
            if (!take('{') || !item() || !take('}'))
                return false;
        } while (take(','));
        return take(']');
    }

private:
    // The length of the string text at the reader, up to its closing quote, once its escapes (one
    // letter after a backslash each) are read; where the text has no closing quote, what lies before its end.
    std::size_t unescapedLength() const
    {
        // Counts what string() will append. For a\/b followed by the closing quote it counts a,
        // then the escape as one, then b: 3 bytes of room for 4 bytes of text.
        std::size_t length = 0;
        for (const char* at = at_; at != end_ && *at != '"'; ++at, ++length)
            if (*at == '\\' && ++at == end_)
                break;
        return length;
    }
    static bool isPlain(char c)
    {
        // Converted to unsigned first: where char is signed, bytes from 0x80 on would be negative,
        // and the range test must see their real value.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    }

    const char* at_;
    const char* end_;
};

// Reads one entry in a single pass without building a JSON tree. nullopt is not an error but a
// request to use decodeSnapshotEntry, so this function must never accept a text that the general
// decode would read differently or refuse.
std::optional<BackupEngineSnapshotEntry> decodeCanonicalEntryText(std::string_view text,
                                                                  const std::string& path)
{
    CanonicalEntryText in(text);
    BackupEngineSnapshotEntry e;
    // One buffer serves all strings that are converted or copied into the entry, so its room is
    // reused from member to member.
    std::string scratch;
    std::vector<BackupEngineSnapshotExtendedAttribute> attributes;
    std::vector<BackupEngineSnapshotPayloadPart> parts;
    std::vector<TessellariumSparseExtent> extents;
    std::array<bool, kEntryKeyCount> seen{};
    if (!in.take('{'))
        return std::nullopt;
    const auto& keys = sortedEntryKeys();
    std::size_t next = 0;
    bool first = true;
    // A closing brace ends the loop at any turn. After a comma, though, peekKey must find a quote,
    // so a comma before the closing brace declines the text.
    while (!in.take('}')) {
        if (!first && !in.take(','))
            return std::nullopt;
        first = false;
        const auto name = in.peekKey();
        if (!name)
            return std::nullopt;
        // Keys come in their order, each once; another key is for the general decode.
        while (next < keys.size() && keys[next].name < *name)
            ++next;
        // The table only moves forward, so a key given twice or out of order finds its row already
        // passed. With size read, the table stands at sparseExtents and a following path matches
        // nothing.
        if (next == keys.size() || keys[next].name != *name)
            return std::nullopt;
        const EntryKey key = keys[next++].key;
        if (!in.key(*name))
            return std::nullopt;
        seen[key] = true;
        bool read = true;
        // The cases may store a value even when its read failed; that does no harm, because `read`
        // is tested after the switch and the whole entry is dropped. A null value fails its read
        // as well and so goes to the general decode, which counts it as absent.
        switch (key) {
        case kAclText:
            read = in.string(scratch);
            e.setAclText(scratch);
            break;
        case kBirthTimeNanoseconds: {
            std::int64_t value = 0;
            read = in.integer(value);
            e.birthTimeNanoseconds = value;
            break;
        }
        case kBSDFlags:
            read = in.integer(e.bsdFlags);
            break;
        case kContentChecksumSHA256:
            read = in.string(scratch);
            e.contentChecksumSHA256 = std::string_view(scratch);
            break;
        case kExtendedAttributes:
            read = in.list([&] {
                BackupEngineSnapshotExtendedAttribute attribute;
                // Inside nested objects the names are fixed in canonical order, base64Value before
                // name, with no table to allow others.
                if (!in.key("base64Value") || !in.string(attribute.base64Value) || !in.take(',') ||
                    !in.key("name") || !in.string(attribute.name))
                    return false;
                attributes.push_back(std::move(attribute));
                return true;
            });
            break;
        case kHardLinkIdentity: {
            TessellariumHardLinkIdentity identity;
            read = in.take('{') && in.key("deviceID") && in.integer(identity.deviceID) && in.take(',') &&
                   in.key("inode") && in.integer(identity.inode) && in.take('}');
            e.setHardLinkIdentity(identity);
            break;
        }
        case kHardLinkPrimaryPath:
            read = in.string(scratch);
            e.setHardLinkPrimaryPath(scratch);
            break;
        case kHasACLMetadata:
            read = in.boolean(e.hasACLMetadata);
            break;
        case kHasBSDFlagsMetadata:
            read = in.boolean(e.hasBSDFlagsMetadata);
            break;
        case kHasExtendedAttributesMetadata:
            read = in.boolean(e.hasExtendedAttributesMetadata);
            break;
        case kHasModificationTimeMetadata:
            read = in.boolean(e.hasModificationTimeMetadata);
            break;
        case kHasOwnershipMetadata:
            read = in.boolean(e.hasOwnershipMetadata);
            break;
        case kHasPOSIXPermissionsMetadata:
            read = in.boolean(e.hasPOSIXPermissionsMetadata);
            break;
        case kKind: {
            read = in.string(scratch);
            const auto kind = backupEngineSnapshotEntryKind(scratch);
            // Both must hold: the string was read and it names a known kind. An unknown word
            // leaves the error message to the general decode.
            read = read && kind;
            if (kind)
                e.kind = *kind;
            break;
        }
        case kModificationTimeNanoseconds:
            read = in.integer(e.modificationTimeNanoseconds);
            break;
        case kOwnerGroupID:
            read = in.integer(e.ownerGroupID);
            break;
        case kOwnerUserID:
            read = in.integer(e.ownerUserID);
            break;
        case kPath:
            read = in.string(e.path);
            break;
        case kPayloadEncoding: {
            read = in.string(scratch);
            const auto encoding = tessellariumPayloadEncoding(scratch);
            read = read && encoding;
            if (encoding)
                e.payloadEncoding = *encoding;
            break;
        }
        case kPayloadKey:
            read = in.string(scratch);
            e.payloadKey = std::string_view(scratch);
            break;
        case kPayloadParts:
            read = in.list([&] {
                BackupEngineSnapshotPayloadPart part;
                if (!in.key("key") || !in.string(part.key) || !in.take(','))
                    return false;
                // The namespace is the only optional member of a part, so it is the one place
                // where a look ahead decides. A missing key gives nullopt, which differs from the
                // name compared with.
                if (in.peekKey() == std::string_view("namespace")) {
                    std::string raw;
                    if (!in.key("namespace") || !in.string(raw) || !in.take(','))
                        return false;
                    part.payloadNamespace = tessellariumPayloadNamespace(raw);
                    if (!part.payloadNamespace)
                        return false;
                }
                if (!in.key("offset") || !in.integer(part.offset) || !in.take(',') || !in.key("size") ||
                    !in.integer(part.size))
                    return false;
                parts.push_back(std::move(part));
                return true;
            });
            break;
        case kPOSIXPermissions:
            read = in.integer(e.posixPermissions);
            break;
        case kSize:
            read = in.integer(e.size);
            break;
        case kSparseExtents:
            read = in.list([&] {
                TessellariumSparseExtent extent;
                if (!in.key("length") || !in.integer(extent.length) || !in.take(',') ||
                    !in.key("logicalOffset") || !in.integer(extent.logicalOffset) || !in.take(',') ||
                    !in.key("storedOffset") || !in.integer(extent.storedOffset))
                    return false;
                extents.push_back(extent);
                return true;
            });
            break;
        case kStatusChangeTimeNanoseconds: {
            std::int64_t value = 0;
            read = in.integer(value);
            e.statusChangeTimeNanoseconds = value;
            break;
        }
        case kStoredSize:
            read = in.integer(e.storedSize);
            break;
        case kSymlinkTarget:
            read = in.string(scratch);
            e.setSymlinkTarget(scratch);
            break;
        // No row of the key table carries this value; the case keeps the switch complete without a
        // default, so that a compiler can warn about a key that is not handled.
        case kEntryKeyCount:
            read = false;
            break;
        }
        if (!read)
            return std::nullopt;
    }
    // Text left after the closing brace, even a space, declines the entry.
    if (!in.atEnd())
        return std::nullopt;
    // Every member the writer always writes is there.
    for (const EntryKey required :
         {kBSDFlags, kExtendedAttributes, kHasACLMetadata, kHasBSDFlagsMetadata,
          kHasExtendedAttributesMetadata, kHasModificationTimeMetadata, kHasOwnershipMetadata,
          kHasPOSIXPermissionsMetadata, kKind, kModificationTimeNanoseconds, kOwnerGroupID, kOwnerUserID,
          kPath, kPayloadEncoding, kPayloadParts, kPOSIXPermissions, kSize, kSparseExtents, kStoredSize})
        if (!seen[required])
            return std::nullopt;
    // The lists are gathered apart and handed over whole; an empty one leaves the entry's member
    // at its default, as decodeSnapshotEntry does for an empty list.
    if (!attributes.empty())
        e.extendedAttributes = std::move(attributes);
    if (!parts.empty())
        e.payloadParts = std::move(parts);
    if (!extents.empty())
        e.setSparseExtents(std::move(extents));
    // An entry its rules refuse is for the general decode too, which says where and why.
    try {
        // The rules report by throwing, so a refusal is turned into nullopt here. The text is then
        // decoded a second time in the general way, a cost that falls on bad entries alone.
        checkSnapshotEntryValues(e, path);
    } catch (const EngineDecodingError&) {
        return std::nullopt;
    }
    return e;
}

} // namespace

namespace {

// The manifest's members with an empty entry list.
Json manifestHeaderJSON(const BackupEngineSnapshotManifest& manifest)
{
    Json json;
    json["version"] = manifest.version;
    json["capturedAt"] = formatEngineDate(manifest.capturedAt);
    json["createdAt"] = formatEngineDate(manifest.createdAt);
    // Left out when there is no reason; the decode reads it as optional.
    if (manifest.publicationReason)
        json["publicationReason"] = std::string(rawValue(*manifest.publicationReason));
    json["sourceRoots"] = manifest.sourceRoots;
    // The empty list marks the place: the list writers are given this tree with the name "entries"
    // and supply the elements themselves, while encodeJSON fills the list in the tree.
    json["entries"] = Json::array();
    return json;
}

// Entries decoded while the document was parsed, in place of the document's (empty) list.
struct StreamedManifestEntries {
    std::vector<BackupEngineSnapshotEntry> entries;
    // The first failure of an entry, kept instead of thrown while parsing, so that the header's
    // own faults are reported before it.
    std::exception_ptr failure;
};

BackupEngineSnapshotManifest decodeSnapshotManifestWith(const Json& value, StreamedManifestEntries* streamed);

} // namespace

// Builds the whole tree, entries included, unlike encodeBackupEngineSnapshotManifest, which writes
// the entries as text directly.
Json encodeJSON(const BackupEngineSnapshotManifest& manifest)
{
    Json json = manifestHeaderJSON(manifest);
    for (const auto& entry : manifest.entries)
        json["entries"].push_back(encodeJSON(entry));
    return json;
}

BackupEngineSnapshotManifest decodeSnapshotManifest(const Json& value)
{
    return decodeSnapshotManifestWith(value, nullptr);
}

namespace {

// The one place where a manifest is judged, for each way of reading it. `streamed` is null when
// the entries are still in `value`; otherwise they are moved out of it and the document's own list
// is only checked to be a list. It throws at the first broken rule, header members before entries.
BackupEngineSnapshotManifest decodeSnapshotManifestWith(const Json& value, StreamedManifestEntries* streamed)
{
    JsonObjectReader r(value, "");
    BackupEngineSnapshotManifest m;
    m.version = r.int64("version");
    // Exactly the current version is accepted, so older and newer manifests both fail here before
    // the rest is interpreted.
    if (m.version != BackupEngineSnapshotManifest::kCurrentVersion)
        r.fail("version", "Unsupported Backup manifest version " + std::to_string(m.version) + ".");
    m.createdAt = r.date("createdAt");
    m.capturedAt = r.date("capturedAt");
    if (auto raw = r.optionalString("publicationReason")) {
        m.publicationReason = backupEngineSnapshotPublicationReason(*raw);
        if (!m.publicationReason)
            r.fail("publicationReason", "The value at publicationReason is not a publication reason.");
    }
    m.sourceRoots = r.strings("sourceRoots");
    if (streamed) {
        (void)readArray(r.required("entries"), "entries");
        // Thrown at the point where readList would fail in the other branch, so both ways of
        // reading report the same fault first when the header is wrong too.
        if (streamed->failure)
            std::rethrow_exception(streamed->failure);
        m.entries = std::move(streamed->entries);
    } else {
        m.entries = readList<BackupEngineSnapshotEntry>(r.required("entries"), "entries", decodeSnapshotEntry);
    }
    // Stored manifests are written in path order; only one that is not pays for the sort.
    if (!std::is_sorted(m.entries.begin(), m.entries.end(),
                        [](const auto& a, const auto& b) { return a.path < b.path; }))
        sortEntriesByPath(m.entries);

    for (const auto& root : m.sourceRoots)
        if (!isCanonicalAbsolutePath(root))
            r.fail("sourceRoots", "Backup manifest source roots must be canonical absolute paths.");
    // The set drops repeats, so a smaller size means that some root was given twice.
    if (std::unordered_set<std::string>(m.sourceRoots.begin(), m.sourceRoots.end()).size() !=
        m.sourceRoots.size())
        r.fail("sourceRoots", "Backup manifest source roots must be unique.");
    // Sorted, so duplicates are neighbours.
    for (std::size_t i = 1; i < m.entries.size(); ++i)
        if (m.entries[i].path == m.entries[i - 1].path)
            r.fail("entries", "Backup manifests cannot contain duplicate absolute paths.");
    // Without any roots the containment rule does not apply and entries may lie anywhere. With
    // roots, each entry needs at least one that contains it or equals it.
    if (!m.sourceRoots.empty())
        for (const auto& entry : m.entries)
            if (std::none_of(m.sourceRoots.begin(), m.sourceRoots.end(),
                             [&](const std::string& root) { return isPathInsideOrEqual(entry.path, root); }))
                r.fail("entries", "Backup entries must remain inside one of the manifest source roots.");
    // Entries can be read with these flags false, but a manifest may not hold such an entry: all
    // six kinds of metadata must have been recorded.
    for (const auto& e : m.entries)
        if (!(e.hasModificationTimeMetadata && e.hasOwnershipMetadata && e.hasPOSIXPermissionsMetadata &&
              e.hasBSDFlagsMetadata && e.hasExtendedAttributesMetadata && e.hasACLMetadata))
            r.fail("entries", "Current Backup manifests require complete filesystem metadata.");
    // The entries are sorted by path now, so a hard link's primary is found without a copy of every path.
    const auto hasEntryAt = [&](const std::string& path) {
        // A binary search, which relies on the sort above. lower_bound gives the first path not
        // below the one sought, so equality still has to be tested.
        const auto found =
            std::lower_bound(m.entries.begin(), m.entries.end(), path,
                             [](const auto& entry, const std::string& p) { return entry.path < p; });
        return found != m.entries.end() && found->path == path;
    };
    // A link naming itself is refused separately, since the search would find its own entry and
    // let it pass.
    for (const auto& entry : m.entries)
        if (entry.hardLinkPrimaryPath() &&
            (*entry.hardLinkPrimaryPath() == entry.path || !hasEntryAt(*entry.hardLinkPrimaryPath())))
            r.fail("entries",
                   "Backup hard-link references must point to another entry in the same manifest.");
    std::uint64_t total = 0;
    // Only files count towards the total. The sizes were checked as non-negative when the entries
    // were decoded, so the conversion to unsigned keeps their value.
    for (const auto& entry : m.entries)
        if (entry.kind == BackupEngineSnapshotEntryKind::file &&
            __builtin_add_overflow(total, static_cast<std::uint64_t>(entry.size), &total))
            r.fail("entries", "Backup manifest logical byte totals overflow UInt64.");
    return m;
}

} // namespace

} // namespace engine

// Both directions go entry by entry: a manifest's whole JSON tree costs several times its entries.
std::vector<std::uint8_t> encodeBackupEngineSnapshotManifest(const BackupEngineSnapshotManifest& manifest)
{
    // The text is measured before it is written: grown by doubling, a large tree's manifest text would
    // be held up to three times over while its buffer is copied to a larger one.
    std::size_t entryBytes = 0;
    engine::Bytes measured;
    for (const auto& entry : manifest.entries) {
        measured.clear();
        engine::appendCanonicalEntryJSON(measured, entry);
        // One byte more for the comma after each entry. The last has none, so the estimate runs
        // one byte over and not short.
        entryBytes += measured.size() + 1;
    }
    // The entries are written a second time here, now into the buffer made for the measured size:
    // time is spent to keep the memory peak down.
    return engine::canonicalJSONBytesWithList(engine::manifestHeaderJSON(manifest), "entries",
                                              manifest.entries.size(), [&](engine::Bytes& out, std::size_t index) {
                                                  engine::appendCanonicalEntryJSON(out, manifest.entries[index]);
                                              }, entryBytes);
}

void writeBackupEngineSnapshotManifest(const BackupEngineSnapshotManifest& manifest,
                                       const std::function<void(std::span<const std::uint8_t>)>& write)
{
    writeBackupEngineSnapshotManifest(
        manifest, manifest.entries.size(),
        [&manifest](std::size_t index) -> const BackupEngineSnapshotEntry& {
            return manifest.entries[index];
        },
        write);
}

// Takes the header from `manifest` and the entries from `entryAt`, so manifest.entries is not read
// here and may be empty. Indices run over `entryCount`, and the order given is the order written;
// a reader wanting strictly ascending paths gets them only if `entryAt` supplies them so.
void writeBackupEngineSnapshotManifest(
    const BackupEngineSnapshotManifest& manifest, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::function<void(std::span<const std::uint8_t>)>& write)
{
    engine::writeCanonicalJSONWithList(
        engine::manifestHeaderJSON(manifest), "entries", entryCount,
        [&](engine::Bytes& out, std::size_t index) { engine::appendCanonicalEntryJSON(out, entryAt(index)); },
        write);
}

namespace {

// The entries' texts in batches, in order: each batch is offered to a helper as it is started, and the
// writer takes them in turn, making one itself when no helper has taken it yet. Shared with the
// helpers, which may find it after the writing ended (by an error) and then find nothing to take.
class EntryTextBatches {
public:
    // A run of entries from `begin` up to but not including `end`. `claimed` says that one thread
    // has taken it on and `done` that its text or error is final. `text` is filled without the
    // lock, which is sound because only the claiming thread touches it until `done` is set.
    struct Batch {
        std::size_t begin = 0;
        std::size_t end = 0;
        engine::Bytes text;
        std::exception_ptr error;
        bool claimed = false;
        bool done = false;
    };

    struct Shared {
        // Guards the queue, the helper count and the `claimed`, `done` and `error` members of the
        // batches.
        std::mutex lock;
        std::condition_variable finished;
        std::deque<std::shared_ptr<Batch>> waiting;
        std::size_t helpersRunning = 0;
        // Called only for a batch claimed before the writing ended, which the writing waits for.
        std::function<void(Batch&)> make;

        // Makes a batch the calling thread has already claimed, without holding the lock, so that
        // several batches are made at once. An exception is stored instead of leaving the helper's
        // thread, and `done` is set in either case, or the writer would wait for ever.
        static void run(Shared& shared, Batch& batch)
        {
            std::exception_ptr error;
            try {
                shared.make(batch);
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard guard(shared.lock);
                batch.error = error;
                batch.done = true;
            }
            shared.finished.notify_all();
        }

        // The body of a helper: it takes waiting batches one after another and ends when there are
        // none. Its own share of the state keeps that alive even when the writer has gone.
        static void help(const std::shared_ptr<Shared>& shared)
        {
            for (;;) {
                std::shared_ptr<Batch> batch;
                {
                    const std::lock_guard guard(shared->lock);
                    if (shared->waiting.empty()) {
                        // Counted down under the same lock that found the queue empty. Otherwise
                        // start() could queue a batch while still counting a helper that is about
                        // to leave, and start no other for it.
                        --shared->helpersRunning;
                        return;
                    }
                    batch = std::move(shared->waiting.front());
                    shared->waiting.pop_front();
                    batch->claimed = true;
                }
                run(*shared, *batch);
            }
        }
    };

    EntryTextBatches(std::size_t count, const ManifestEntryTextSideBySide& settings,
                     std::function<void(Batch&)> make)
        : shared_(std::make_shared<Shared>()), count_(count),
          batchEntries_(std::max<std::size_t>(1, settings.batchEntries)), ahead_(settings.batchesAhead),
          startHelper_(settings.startHelper)
    {
        shared_->make = std::move(make);
    }
    EntryTextBatches(const EntryTextBatches&) = delete;
    EntryTextBatches& operator=(const EntryTextBatches&) = delete;

    // On every way out nothing is left to start, and the batches helpers are making are waited for:
    // they read the caller's entries.
    ~EntryTextBatches()
    {
        // Clearing the queue first stops further claims; then the wait covers what is already
        // claimed. Batches not claimed are dropped, as nothing will ever set them done.
        std::unique_lock guard(shared_->lock);
        shared_->waiting.clear();
        shared_->finished.wait(guard, [&] {
            return std::all_of(held_.begin(), held_.end(),
                               [](const auto& b) { return !b->claimed || b->done; });
        });
    }

    // Division rounded up: 10 entries in batches of 4 give (10 + 3) / 4 = 3 batches, 0 to 4, 4 to
    // 8 and 8 to 10. No entries give no batches.
    std::size_t batchCount() const { return (count_ + batchEntries_ - 1) / batchEntries_; }

    // Batch `index` (taken in ascending order, each once) once it is made.
    std::shared_ptr<Batch> take(std::size_t index)
    {
        // Keeps the wanted batch and up to `ahead_` more started. With 3 ahead, taking batch 0
        // starts batches 0 to 3 and taking batch 1 adds batch 4, so the finished text held in
        // memory stays bounded however fast the helpers are.
        const std::size_t startUpTo = std::min(batchCount(), index + 1 + ahead_);
        while (started_ < startUpTo)
            start();
        // The front is batch `index` only because batches are taken in order; the index itself is
        // not compared.
        std::shared_ptr<Batch> front = std::move(held_.front());
        held_.pop_front();
        std::unique_lock guard(shared_->lock);
        // No helper has it, so the writer makes it itself. It leaves the queue and is claimed
        // under the lock, so no helper can take it as well, and the lock is released while the
        // text is made. With no helpers at all, every batch goes this way.
        if (!front->claimed) {
            std::erase(shared_->waiting, front);
            front->claimed = true;
            guard.unlock();
            Shared::run(*shared_, *front);
            guard.lock();
        }
        shared_->finished.wait(guard, [&] { return front->done; });
        guard.unlock();
        // An error from making the batch comes out on the writer's thread, in list order, even if
        // a later batch failed earlier in time.
        if (front->error)
            std::rethrow_exception(front->error);
        return front;
    }

private:
    void start()
    {
        auto batch = std::make_shared<Batch>();
        batch->begin = started_ * batchEntries_;
        batch->end = std::min(count_, batch->begin + batchEntries_);
        ++started_;
        // Held before it is queued, so the destructor knows each batch a helper might claim.
        held_.push_back(batch);
        bool starting = false;
        {
            const std::lock_guard guard(shared_->lock);
            shared_->waiting.push_back(std::move(batch));
            // At most `ahead_` helpers run at a time. An empty startHelper_ or a value of 0 ahead
            // leaves all the work to the writer.
            if (startHelper_ && shared_->helpersRunning < ahead_) {
                ++shared_->helpersRunning;
                starting = true;
            }
        }
        if (!starting)
            return;
        try {
            // Called without the lock, because a helper that began at once on this thread would
            // ask for the same mutex. The helper gets its own share of the state, not a pointer to
            // this object.
            startHelper_([shared = shared_] { Shared::help(shared); });
        } catch (...) {
            const std::lock_guard guard(shared_->lock);
            // A helper that could not be started is no error: the count is put back and the batch
            // stays in the queue for another helper or the writer.
            --shared_->helpersRunning;
        }
    }

    std::shared_ptr<Shared> shared_;
    std::size_t count_;
    std::size_t batchEntries_;
    std::size_t ahead_;
    std::function<void(std::function<void()>)> startHelper_;
    std::size_t started_ = 0;
    // Started and not yet taken, in order.
    std::deque<std::shared_ptr<Batch>> held_;
};

} // namespace

void writeBackupEngineSnapshotManifestSideBySide(
    const BackupEngineSnapshotManifest& manifest, std::size_t entryCount,
    const std::function<std::function<const BackupEngineSnapshotEntry&(std::size_t)>()>& entryReader,
    const std::function<void(std::span<const std::uint8_t>)>& write,
    const ManifestEntryTextSideBySide& settings)
{
    // `entryReader` is called once for each batch, on the thread that makes it, so threads need
    // not share one accessor. The lambda refers to the caller's arguments, which stay valid
    // because the destructor of `batches` waits for the helpers even when `write` throws.
    EntryTextBatches batches(entryCount, settings, [&entryReader](EntryTextBatches::Batch& batch) {
        const auto entryAt = entryReader();
        for (std::size_t i = batch.begin; i < batch.end; ++i) {
            // Commas inside a batch are written here, with none before its first entry.
            if (i > batch.begin)
                batch.text.push_back(',');
            engine::appendCanonicalEntryJSON(batch.text, entryAt(i));
        }
    });
    // Each batch stands as one element of the list, so the commas between batches are the list's own.
    // The text before a batch is handed on first and the batch's text goes to `write` as it lies,
    // rather than through the list writer's buffer: a large tree's text is not copied once more.
    engine::writeCanonicalJSONWithList(
        engine::manifestHeaderJSON(manifest), "entries", batches.batchCount(),
        [&](engine::Bytes& out, std::size_t index) {
            const auto batch = batches.take(index);
            // What the list writer has gathered, the header's start or a comma, precedes the batch
            // in the text, so it must go out before it; clearing then keeps it from being written
            // twice.
            if (!out.empty()) {
                write(out);
                out.clear();
            }
            write(batch->text);
        },
        write);
}

namespace {

// Entries gathered in blocks of a fixed size and moved into one list of the exact size at the end,
// block by block: a list grown by doubling would hold a large manifest's entries up to three times
// over while it moves them to a larger one, and keep up to twice their room afterwards.
class EntryBlocks {
public:
    void push(BackupEngineSnapshotEntry entry)
    {
        // A block gets its full room when it is made and is never filled beyond it, so entries are
        // not moved while they are gathered.
        if (blocks_.empty() || blocks_.back().size() == kBlockEntries) {
            blocks_.emplace_back();
            blocks_.back().reserve(kBlockEntries);
        }
        blocks_.back().push_back(std::move(entry));
        ++count_;
    }
    // Starts over when the parser begins the list again, so that entries of an earlier list do not
    // mix with those of the next.
    void clear()
    {
        blocks_.clear();
        count_ = 0;
    }
    std::vector<BackupEngineSnapshotEntry> take()
    {
        std::vector<BackupEngineSnapshotEntry> entries;
        entries.reserve(count_);
        for (auto& block : blocks_) {
            std::move(block.begin(), block.end(), std::back_inserter(entries));
            // The block's pages go back before it is freed: once a larger mapped block was freed
            // earlier in the process's life, the allocator raises its mapping threshold past a
            // block's size and takes blocks from its arena, where freed room stays resident until the
            // next trim. A million entries' blocks then stayed beside the list they were moved into.
            const auto storage = std::as_bytes(std::span(block.data(), block.capacity()));
            // The moved-from entries are destroyed while their pages still hold them; after the
            // pages are released their bytes could not be relied on. The address range for the
            // release is taken beforehand, and the block itself is freed last, by the swap.
            block.clear();
            releaseReadPages({reinterpret_cast<const std::uint8_t*>(storage.data()), storage.size()});
            std::vector<BackupEngineSnapshotEntry>().swap(block);
        }
        clear();
        return entries;
    }

private:
    // About 1 MiB a block: a block that large is mapped on its own while the allocator's mapping
    // threshold is at its start (256 KiB and up), and its pages are handed back explicitly in `take`
    // for when it is not. Blocks from the allocator's arena kept their freed room with the process: a
    // million entries' blocks then stayed resident beside the list they were moved into, about 200 MiB
    // above the manifest's own size each time a large tree's manifest was read.
    static constexpr std::size_t kBlockEntries = 4096;
    // With 4096 entries a block this asks for at least 128 bytes an entry. Should the entry become
    // smaller, kBlockEntries has to grow for the blocks to stay large.
    static_assert(kBlockEntries * sizeof(BackupEngineSnapshotEntry) >= 512 * 1024);
    std::vector<std::vector<BackupEngineSnapshotEntry>> blocks_;
    std::size_t count_ = 0;
};

// Joins a parser to the entry decoders. `parse` is handed three callbacks: one for an entry
// already parsed to JSON, one for the start of the list and one for an entry's raw text, whose
// false sends the entry to the first. Entries land in blocks in document order, and the final
// checks run on the remaining document.
template <typename Parse> BackupEngineSnapshotManifest decodeStreamedSnapshotManifest(const Parse& parse)
{
    engine::StreamedManifestEntries streamed;
    EntryBlocks blocks;
    auto parsed =
        parse([&](const engine::Json& value,
                  const std::string& path) { blocks.push(engine::decodeSnapshotEntry(value, path)); },
              [&] { blocks.clear(); },
              [&](std::string_view text, const std::string& path) {
                  auto entry = engine::decodeCanonicalEntryText(text, path);
                  if (!entry)
                      return false;
                  blocks.push(std::move(*entry));
                  return true;
              });
    streamed.entries = blocks.take();
    // A failed entry is only handed on here; decodeSnapshotManifestWith decides when it is thrown.
    streamed.failure = parsed.firstElementFailure;
    return engine::decodeSnapshotManifestWith(parsed.document, &streamed);
}

} // namespace

BackupEngineSnapshotManifest decodeBackupEngineSnapshotManifest(std::span<const std::uint8_t> bytes)
{
    return decodeStreamedSnapshotManifest([&](const auto& element, const auto& restart, const auto& text) {
        return engine::parseEngineJSONStreamingList(bytes, "entries", element, restart,
                                                    kMaximumManifestStringBytes, text);
    });
}

// The same decode for text that arrives in pieces, so the whole manifest text need not be in
// memory at once.
BackupEngineSnapshotManifest
decodeBackupEngineSnapshotManifestPieces(const std::function<std::span<const std::uint8_t>()>& nextPiece)
{
    return decodeStreamedSnapshotManifest([&](const auto& element, const auto& restart, const auto& text) {
        return engine::parseEngineJSONPulledStreamingList(nextPiece, "entries", element, restart,
                                                          kMaximumManifestStringBytes, text);
    });
}

// Goes through a JSON tree, which is affordable for a single entry; the manifest writers above
// avoid that cost.
std::vector<std::uint8_t> encodeBackupEngineSnapshotEntry(const BackupEngineSnapshotEntry& entry)
{
    return engine::canonicalJSONBytes(engine::encodeJSON(entry));
}

namespace {

// Paths added in increasing order, each held as the length it shares with the one before and the rest
// of it: a large tree's sorted paths share most of their bytes, so a million of them take a few tens
// of MiB instead of a string and a heap block each (about 110 MiB at a million small files). Read back
// in order only.
class IncreasingPaths {
public:
    bool empty() const { return count_ == 0; }
    const std::string& back() const { return last_; }
    // Stores the length shared with the previous path, the length of the rest and the rest itself.
    // After /a/b, the path /a/c shares 3 bytes and is stored as 3, 1 and the letter c. The order
    // of the paths is the caller's concern; it is not checked here.
    void push(std::string_view path)
    {
        const std::size_t most = std::min(last_.size(), path.size());
        std::size_t shared = 0;
        while (shared < most && last_[shared] == path[shared])
            ++shared;
        number(shared);
        number(path.size() - shared);
        bytes_.insert(bytes_.end(), path.begin() + static_cast<std::ptrdiff_t>(shared), path.end());
        // The whole path is kept once, as the base for the next push and as the answer of back().
        last_.assign(path);
        ++count_;
    }
    // Each path in the order added; the view is valid during the call only.
    template <class Visit> void forEach(const Visit& visit) const
    {
        std::string path;
        std::size_t at = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const std::size_t shared = read(at);
            const std::size_t rest = read(at);
            // `path` still holds the previous path, and the shared length is never more than its
            // size, so resize only cuts it and the rest is appended.
            path.resize(shared);
            path.append(reinterpret_cast<const char*>(bytes_.data() + at), rest);
            at += rest;
            visit(std::string_view(path));
        }
    }

private:
    void number(std::size_t value)
    {
        // Seven bits a byte, lowest first, with the top bit set while more follow. 300 becomes
        // 0xAC and 0x02, read back as 44 + (2 << 7) = 300. Lengths below 128 take a single byte.
        while (value >= 0x80) {
            bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        bytes_.push_back(static_cast<std::uint8_t>(value));
    }
    std::size_t read(std::size_t& at) const
    {
        std::size_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t byte = bytes_[at++];
            value |= static_cast<std::size_t>(byte & 0x7f) << shift;
            if (byte < 0x80)
                return value;
        }
    }

    std::vector<std::uint8_t> bytes_;
    std::string last_;
    std::size_t count_ = 0;
};

} // namespace

// Hands each entry to `entry` as it is read and returns the source roots at the end. nullopt means
// that the text needs the whole decode to judge it, and faults in the header are thrown. Both can
// come after many entries were handed out, so a caller must not treat what it saw as valid until
// the roots are returned.
std::optional<std::vector<std::string>> readBackupEngineSnapshotManifestEntriesPieces(
    const std::function<std::span<const std::uint8_t>()>& nextPiece,
    const std::function<void(const BackupEngineSnapshotEntry&)>& entry)
{
    // Only the paths stay, for the checks that need every entry: the roots come after the list in the
    // text, and a hard link's primary may come after the link.
    IncreasingPaths paths;
    std::vector<std::string> primaries;
    std::uint64_t total = 0;
    // Counts the entries met, so a second start of the list can be told from the first.
    std::size_t read = 0;
    // Once false it stays false: `take` runs only while it is true, and the restart callback can
    // only keep or clear it. From then on entries are passed over and nullopt is certain.
    bool plain = true;
    const auto take =
        [&](BackupEngineSnapshotEntry decoded) {
            // Out of path order (or a path twice), incomplete metadata, a link to itself or an overflowing
            // total: the whole decode says what it makes of that.
            plain = (paths.empty() || paths.back() < decoded.path) && decoded.hasModificationTimeMetadata &&
                    decoded.hasOwnershipMetadata && decoded.hasPOSIXPermissionsMetadata &&
                    decoded.hasBSDFlagsMetadata && decoded.hasExtendedAttributesMetadata &&
                    decoded.hasACLMetadata &&
                    (!decoded.hardLinkPrimaryPath() || *decoded.hardLinkPrimaryPath() != decoded.path) &&
                    (decoded.kind != BackupEngineSnapshotEntryKind::file ||
                     !__builtin_add_overflow(total, static_cast<std::uint64_t>(decoded.size), &total));
            if (!plain)
                return;
            if (decoded.hardLinkPrimaryPath())
                primaries.push_back(*decoded.hardLinkPrimaryPath());
            // Called before the path is stored and before roots and hard links are judged, as
            // these need the end of the document.
            entry(decoded);
            paths.push(decoded.path);
        };
    const auto parsed = engine::parseEngineJSONPulledStreamingList(
        nextPiece, "entries",
        [&](const engine::Json& value, const std::string& path) {
            ++read;
            if (plain)
                take(engine::decodeSnapshotEntry(value, path));
        },
        // The list starts (again, for a key given twice): only a start before any entry reads as the
        // whole decode's.
        [&] { plain = plain && read == 0; }, kMaximumManifestStringBytes,
        [&](std::string_view text, const std::string& path) {
            // An entry after the first that is not plain is only read through.
            if (!plain)
                return false;
            auto decoded = engine::decodeCanonicalEntryText(text, path);
            if (!decoded)
                return false;
            // Counted only after the text was accepted, since a declined entry comes again through
            // the other callback and is counted there.
            ++read;
            take(std::move(*decoded));
            return true;
        });
    if (!plain || parsed.firstElementFailure)
        return std::nullopt;
    // Every other check of the whole decode, on the document without its entries.
    engine::StreamedManifestEntries none;
    // With an empty entry list the checks of single entries have nothing to test, so what remains
    // are the rules for version, dates, reason and roots. Those throw here.
    const auto header = engine::decodeSnapshotManifestWith(parsed.document, &none);
    const auto& roots = header.sourceRoots;
    // The paths are strictly increasing: each primary is sought in one pass beside them, in order.
    std::sort(primaries.begin(), primaries.end());
    // An index into the sorted primaries that moves along with the paths, so one pass settles all
    // links without a set of paths.
    std::size_t primary = 0;
    bool judged = true;
    paths.forEach([&](std::string_view path) {
        // forEach cannot be stopped early, so after a failure the remaining paths are just passed
        // over.
        if (!judged)
            return;
        if (!roots.empty() && std::none_of(roots.begin(), roots.end(), [&](const std::string& root) {
                return isPathInsideOrEqual(path, root);
            }))
            judged = false;
        // A primary below this path is below every path to come: none names it.
        if (primary < primaries.size() && std::string_view(primaries[primary]) < path)
            judged = false;
        // Several links may name the same primary, so all equal ones are passed together. With
        // primaries /a/x, /a/x, /b and paths /a/w, /a/x, /c, both /a/x are settled at the second
        // path, and at /c the leftover /b shows that it has no entry.
        while (primary < primaries.size() && std::string_view(primaries[primary]) == path)
            ++primary;
    });
    // Primaries left over are above the last path and so name no entry.
    if (!judged || primary < primaries.size())
        return std::nullopt;
    return roots;
}

} // namespace tess

namespace tess {

// The special members are defaulted here and not in the class, so their code is made in this one
// place.
BackupEngineSnapshotEntry::BackupEngineSnapshotEntry() = default;
BackupEngineSnapshotEntry::BackupEngineSnapshotEntry(const BackupEngineSnapshotEntry&) = default;
// noexcept matters for std::vector, which moves elements to a larger buffer only when the move
// cannot throw and otherwise copies them.
BackupEngineSnapshotEntry::BackupEngineSnapshotEntry(BackupEngineSnapshotEntry&&) noexcept = default;
BackupEngineSnapshotEntry& BackupEngineSnapshotEntry::operator=(const BackupEngineSnapshotEntry&) = default;
BackupEngineSnapshotEntry&
BackupEngineSnapshotEntry::operator=(BackupEngineSnapshotEntry&&) noexcept = default;
BackupEngineSnapshotEntry::~BackupEngineSnapshotEntry() = default;
// Compares all members, so a member added to the entry takes part in snapshotEntriesMatch at once,
// and entries that differ in it alone no longer match.
bool BackupEngineSnapshotEntry::operator==(const BackupEngineSnapshotEntry&) const = default;

BackupEngineSnapshotSummary::BackupEngineSnapshotSummary() = default;
BackupEngineSnapshotSummary::BackupEngineSnapshotSummary(const BackupEngineSnapshotSummary&) = default;
BackupEngineSnapshotSummary::BackupEngineSnapshotSummary(BackupEngineSnapshotSummary&&) noexcept = default;
BackupEngineSnapshotSummary&
BackupEngineSnapshotSummary::operator=(const BackupEngineSnapshotSummary&) = default;
BackupEngineSnapshotSummary&
BackupEngineSnapshotSummary::operator=(BackupEngineSnapshotSummary&&) noexcept = default;
BackupEngineSnapshotSummary::~BackupEngineSnapshotSummary() = default;
bool BackupEngineSnapshotSummary::operator==(const BackupEngineSnapshotSummary&) const = default;

BackupEngineSnapshotManifest::BackupEngineSnapshotManifest() = default;
BackupEngineSnapshotManifest::BackupEngineSnapshotManifest(const BackupEngineSnapshotManifest&) = default;
BackupEngineSnapshotManifest::BackupEngineSnapshotManifest(BackupEngineSnapshotManifest&&) noexcept = default;
BackupEngineSnapshotManifest&
BackupEngineSnapshotManifest::operator=(const BackupEngineSnapshotManifest&) = default;
BackupEngineSnapshotManifest&
BackupEngineSnapshotManifest::operator=(BackupEngineSnapshotManifest&&) noexcept = default;
BackupEngineSnapshotManifest::~BackupEngineSnapshotManifest() = default;
bool BackupEngineSnapshotManifest::operator==(const BackupEngineSnapshotManifest&) const = default;

} // namespace tess
