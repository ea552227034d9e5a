#pragma once

#include "core/UUID.h"
#include "engine/model/BackupEngineRareFields.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/scan/BackupEngineReuseEntries.h"
#include "engine/scan/BackupEngineSourceExclusions.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tess {

// Shared by a running scan pass and whoever asks it to stop; the flag is read and set under its lock
// and never returns to false.
class BackupEngineSourceScanCancellationToken {
public:
    void requestCancellation();
    bool cancellationRequested() const;
    // Throws sourceScanStopped once cancellation was requested.
    void throwIfCancellationRequested() const;

private:
    mutable std::mutex lock_;
    bool cancellationRequested_ = false;
};

// A scan's entry is the snapshot entry it becomes, so that the pass's last save hands the whole list
// to the pending snapshot as it is instead of moving every entry into a second list of a tree's size.
// The file a queued upload reads is named by the upload (`BackupEngineQueuedUpload::fileURL`); the
// entry keeps no second copy of it, a tree's worth of paths that nothing reads again.
using BackupEngineWorkingEntry = BackupEngineSnapshotEntry;

// Nothing names a queued file but its path: a tree's queue holds one record a file, so each field is
// one more word a file until its package is sent.
struct BackupEngineQueuedUpload {
    // In a block of its own size: a tree's queue holds a path a file until its package is sent.
    BackupEngineExactText sourcePath;
    // Text, for the reason the working entry's is. Empty when the file is read at `sourcePath`, as
    // nearly every file is: a tree's queue would otherwise hold each path twice, and a pointer while
    // empty. Read it through `readURL`.
    BackupEngineRareText fileURL;
    // Packed, as the entry's (a tree's queue holds a key a file).
    BackupEnginePayloadKeyText payloadKey;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    std::optional<std::int64_t> statusChangeTimeNanoseconds;
    // A pointer while empty, as the entry's (only a large file is queued in parts).
    BackupEngineRareList<BackupEngineSnapshotPayloadPart> payloadParts;
    std::int64_t completedPayloadPartCount = 0;
    // The file the upload reads.
    std::string readURL() const { return fileURL.empty() ? sourcePath.str() : fileURL.str(); }
    // Records that read the same file are equal whether or not they spell the file out.
    bool operator==(const BackupEngineQueuedUpload& other) const;
};

// The place in `entries` of the entry whose path each of `queued` reads where it lies (a scan's
// records, `BackupEngineExactText::readingFrom`), or kNotAnEntry for one that holds its own path: for
// whoever moves the entries, so that it can point the records at their new places.
inline constexpr std::size_t kNotAnEntry = static_cast<std::size_t>(-1);
std::vector<std::size_t> queuedUploadEntryPlaces(std::span<const BackupEngineQueuedUpload> queued,
                                                 const std::vector<BackupEngineWorkingEntry>& entries);

struct BackupEngineScanWarning {
    std::string message;
    bool operator==(const BackupEngineScanWarning&) const = default;
};

struct BackupEngineScanMetrics {
    std::int64_t reusedPayloadFileCount = 0;
    std::uint64_t reusedPayloadBytesUsed = 0;
    bool operator==(const BackupEngineScanMetrics&) const = default;
};

struct BackupEngineSourceScanProgress {
    std::int64_t visitedItemCount = 0;
    std::int64_t visitedFileCount = 0;
    std::int64_t visitedDirectoryCount = 0;
    std::string currentPath;
    bool operator==(const BackupEngineSourceScanProgress&) const = default;
};

// Everything a scan pass carries from root to root.
struct BackupEngineSourceScanAccumulator {
    std::vector<BackupEngineWorkingEntry> workingEntries;
    std::vector<BackupEngineQueuedUpload> queuedUploads;
    std::vector<BackupEngineScanWarning> warnings;
    BackupEngineScanMetrics metrics;
    BackupEngineSourceScanProgress progress;
    std::chrono::steady_clock::time_point lastProgressReportAt{};
    // The working entry of each hard link's primary, by place: a later link finds it without an index
    // of every entry by path, so hard-link lookups stay linear in the tree.
    std::unordered_map<TessellariumHardLinkIdentity, std::size_t, TessellariumHardLinkIdentityHash>
        hardLinkPrimaries;
    // Entries the walk read and the hard-link and reuse rules have not decided yet wait at the end of
    // `workingEntries`, from this place on, in walk order: they are decided where they lie, so the
    // tree's entries are held once and not in a read list beside the working list.
    std::size_t decidedEntryCount = 0;
    // For each read file whose path is not the text an upload reads (a root given in another form):
    // its place in `workingEntries` and its live URL, the caller's root joined with names; in walk
    // order.
    std::vector<std::pair<std::size_t, std::string>> readLiveURLs;
    // Read items that are, as read, their entry in the newest snapshot and would become exactly that
    // entry: each is held as the place it would take in `workingEntries` (it comes before the entry
    // now at `before`) and that entry, 16 bytes in place of a copy of the entry and its path. An
    // unchanged tree is then held once, in the manifest index, and not a second time in the scan's
    // list. In walk order; the first `decidedUnchangedCount` were decided and stay their entries.
    struct UnchangedItem {
        std::size_t before = 0;
        const BackupEngineSnapshotEntry* entry = nullptr;
    };
    std::vector<UnchangedItem> unchangedItems;
    std::size_t decidedUnchangedCount = 0;
    // The snapshot the unchanged items' entries belong to, kept alive while they are held.
    std::shared_ptr<const BackupEngineSnapshotManifest> unchangedItemsSnapshot;
};

// Membership in a set of payload keys, asked once per reused file of a scan. Keys of the program's
// own form ("payload_" and 32 lower-case hexadecimal digits) are held as 128-bit numbers in one sorted
// list, 16 bytes a key: an open-addressed table at most half full took twice that, and a large tree's
// lookup is held through the end of its scan, where the scan's other records are at their largest.
// A short table beside the list names where the keys of each value of the leading bits begin, so a
// test reads about one cache line of the table and one or two of the list (the program's keys are
// random numbers); any other key is looked up as text.
class BackupEnginePayloadKeyLookup {
public:
    explicit BackupEnginePayloadKeyLookup(const std::set<std::string>& keys);
    // The union of several sets, read where they are: a pass asks for the keys of the daemon's listing
    // and of other lists together, and a merged copy of them all would hold each key once more. Keys of
    // `alsoKeys`, a set that is already compact (the manifest index's), are asked there and not copied.
    explicit BackupEnginePayloadKeyLookup(
        std::initializer_list<const std::set<std::string>*> keySets,
        std::shared_ptr<const BackupEnginePayloadKeySet> alsoKeys = nullptr);
    // The keys of `listed` (as the daemon's listing holds them) and of `keySets`.
    BackupEnginePayloadKeyLookup(const BackupEnginePayloadKeyList& listed,
                                 std::initializer_list<const std::set<std::string>*> keySets);
    bool contains(std::string_view key) const;

private:
    using Packed = BackupEnginePackedPayloadKey;
    void addAll(std::initializer_list<const std::set<std::string>*> keySets);
    // Once every key is added: sorts them, keeps each once and places the runs.
    void finish();
    std::size_t runOf(const Packed& key) const { return static_cast<std::size_t>(key.high >> runShift_); }

    // Ascending by (high, low), each key once.
    std::vector<Packed> packed_;
    // The keys whose leading bits (the high half shifted right by `runShift_`) are r lie in
    // packed_[runStarts_[r], runStarts_[r + 1]).
    std::vector<std::size_t> runStarts_;
    unsigned runShift_ = 63;
    // Owned: a lookup outlives the set it was built from.
    std::unordered_set<std::string> others_;
    std::shared_ptr<const BackupEnginePayloadKeySet> alsoKeys_;
};

struct BackupEngineSourceScanInputs {
    std::filesystem::path liveRootURL;
    std::filesystem::path scanRootURL;
    const BackupEngineSourceExclusionContext* exclusionContext = nullptr;
    std::optional<std::uint64_t> rootDevice;
    const BackupEngineReuseEntries* previousEntriesByPath = nullptr;
    const std::set<std::string>* availablePayloadKeys = nullptr;
    const std::set<std::string>* countedPayloadKeys = nullptr;
    bool countsEveryReuse = false;
    std::shared_ptr<BackupEngineSourceScanCancellationToken> cancellationToken;
    std::function<void(const BackupEngineSourceScanProgress&)> progress;
    // Faster lookups of the two key sets above, when the caller built them: a tree of a hundred
    // thousand reused files asks each set once per file.
    const BackupEnginePayloadKeyLookup* availablePayloadKeyIndex = nullptr;
    const BackupEnginePayloadKeyLookup* countedPayloadKeyIndex = nullptr;
    // The newest snapshot's entries, by path, for the read: an item equal to its entry there is held
    // as that entry (`BackupEngineSourceScanAccumulator::unchangedItems`). Its snapshot must be the
    // accumulator's `unchangedItemsSnapshot`.
    const BackupEngineReuseEntries* newestSnapshotEntries = nullptr;
};

// The key of a new payload: "payload_" + the 32 lower-case hexadecimal digits of a fresh UUID.
std::string payloadKeyOf(const UUID& uuid);

// One item's entry, or none for an object that is not a regular file, directory or symlink. Both
// paths are already standardized (absolute, no "." or ".." component, no trailing "/"); the walk
// hands them over as it builds them.
std::optional<BackupEngineSnapshotEntry> readStandardizedSourceEntry(const std::string& livePath,
                                                                     const std::filesystem::path& scanPath);

// The walk of one source root, depth first, into the accumulator, in two halves; both throw
// BackupEngineError. The first reads the tree (exclusions, item status, attributes, progress,
// warnings, every error of the walk) into undecided working entries and needs nothing of earlier snapshots; the
// second applies the hard-link and reuse rules to the read entries in walk order, and so can run once
// the stored payloads are known.
void readSourceDirectory(const BackupEngineSourceScanInputs& inputs,
                         BackupEngineSourceScanAccumulator& accumulator);
// A file it queues reads its path in its working entry (`BackupEngineExactText::readingFrom`): the
// list must not move under the queue (`queuedUploadEntryPlaces` names the places for one that moves it).
void decideSourceDirectoryRead(const BackupEngineSourceScanInputs& inputs,
                               BackupEngineSourceScanAccumulator& accumulator);
// The decided unchanged items' entries joined to the working list (which then holds every entry, in no
// particular order), unless the list is empty and they are the whole of their snapshot, in order:
// then that snapshot, whose entries are the working list, and the list stays empty.
std::shared_ptr<const BackupEngineSnapshotManifest>
joinUnchangedItems(BackupEngineSourceScanAccumulator& accumulator);

} // namespace tess
