#include "engine/publication/BackupEngineUploadPlanning.h"

#include "engine/publication/BackupEngineUploadQueue.h"

#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <utility>

namespace tess {

namespace {

constexpr std::uint64_t kPlanningMiB = 1048576;
constexpr std::uint64_t kShardSlabBytes = 4 * kPlanningMiB;
constexpr std::int64_t kHugeShardCount = std::int64_t{1} << 42;
constexpr std::uint64_t kTenShardSlabBytes = 10 * kShardSlabBytes;
constexpr std::uint64_t kTenShardWindowBytes = 4 * kTenShardSlabBytes;
// Only the head of the queue takes part in one package's selection, so planning stays bounded.
constexpr std::size_t kConsideredRecordLimit = 128;

std::uint64_t nonNegative(std::int64_t value)
{
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

BackupEngineQueuedUploadTransfer transferOf(const BackupEngineQueuedUpload& upload, std::string key,
                                            std::int64_t offset, std::int64_t count, bool completes)
{
    BackupEngineQueuedUploadTransfer transfer;
    transfer.sourcePath = upload.sourcePath.str();
    transfer.fileURL = upload.readURL();
    transfer.payloadKey = std::move(key);
    transfer.fileOffset = offset;
    transfer.byteCount = count;
    transfer.completesLogicalFile = completes;
    transfer.expectedFileSize = upload.size;
    transfer.modificationTimeNanoseconds = upload.modificationTimeNanoseconds;
    transfer.statusChangeTimeNanoseconds = upload.statusChangeTimeNanoseconds;
    return transfer;
}

// How many transfers `queuedUploadTransfers` makes of the record.
std::size_t transferCountOf(const BackupEngineQueuedUpload& upload)
{
    if (upload.payloadParts.empty())
        return 1;
    const auto first = completedPartIndex(upload);
    return first < upload.payloadParts.size() ? upload.payloadParts.size() - first : 0;
}

std::uint64_t ceilDivide(std::uint64_t value, std::uint64_t divisor)
{
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

std::uint64_t unitsOf(std::uint64_t bytes)
{
    return std::max<std::uint64_t>(1, ceilDivide(bytes, kPlanningMiB));
}

constexpr std::size_t kNoChoice = static_cast<std::size_t>(-1);

// One record's option taken on the way to a cell, and the choice made before it (kNoChoice at the
// empty package). A cell names its last choice only: copying every record's choice into each
// candidate cost the search a copy of the whole list per cell and record.
struct SelectionChoice {
    std::size_t earlier = kNoChoice;
    std::size_t record = 0;
    std::size_t option = 0;
};

// One selection cell: what the package holds so far and the last of the choices that made it.
struct SelectionState {
    std::uint64_t bytes = 0;
    std::int64_t files = 0;
    std::size_t lastChoice = kNoChoice;
};

// Whether candidate ranks above incumbent: whole slabs first, then how well the package ends on a
// slab boundary, then closeness to the target, then size, then fewer files.
bool ranksAbove(const SelectionState& candidate, const SelectionState& incumbent, std::uint64_t slab,
                std::uint64_t target)
{
    const auto a = candidate.bytes;
    const auto b = incumbent.bytes;
    if (a / slab != b / slab)
        return a / slab > b / slab;
    if (a < slab && a != b)
        return a > b;
    const auto ra = a % slab;
    const auto rb = b % slab;
    if (ra != rb) {
        if (ra == 0)
            return true;
        if (rb == 0)
            return false;
        return ra < rb;
    }
    const auto da = a > target ? a - target : target - a;
    const auto db = b > target ? b - target : target - b;
    if (da != db)
        return da < db;
    if (a != b)
        return a > b;
    return candidate.files < incumbent.files;
}

} // namespace

BackupEngineMultipartBuildState planPayloadParts(const BackupEngineQueuedUpload& upload, const RenterdLiveState& live)
{
    const auto shards = live.minimumRequiredUploadShardCount;
    std::int64_t partSize = static_cast<std::int64_t>(kTenShardSlabBytes);
    if (shards < kHugeShardCount)
        partSize = std::min<std::int64_t>(std::max<std::int64_t>(shards, 10) * static_cast<std::int64_t>(kShardSlabBytes),
                                          kBackupEngineMultipartThresholdBytes);
    BackupEngineMultipartBuildState build;
    build.sourcePath = upload.sourcePath.str();
    build.size = upload.size;
    build.modificationTimeNanoseconds = upload.modificationTimeNanoseconds;
    build.statusChangeTimeNanoseconds = upload.statusChangeTimeNanoseconds;
    const std::int64_t count = upload.size > 0 ? (upload.size + partSize - 1) / partSize : 0;
    for (std::int64_t i = 0; i < count; ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(i + 1));
        BackupEngineSnapshotPayloadPart part;
        part.key = upload.payloadKey + "_part_" + number;
        part.offset = i * partSize;
        part.size = std::min(upload.size - part.offset, partSize);
        build.payloadParts.push_back(std::move(part));
    }
    build.completedPayloadPartCount = 0;
    return build;
}

void applyUploadedPayloadParts(const BackupEngineMultipartBuildState& build,
                               std::vector<BackupEngineWorkingEntry>& entries, const std::string& checksum)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const BackupEngineWorkingEntry& entry) {
        return entry.path == build.sourcePath;
    });
    if (found == entries.end())
        return;
    const auto identity = found->hardLinkIdentity();
    std::int64_t storedSize = 0;
    for (const auto& part : build.payloadParts)
        storedSize += std::max<std::int64_t>(0, part.size);
    for (auto& working : entries) {
        auto& entry = working;
        const bool matches =
            entry.path == build.sourcePath ||
            (identity && entry.hardLinkIdentity() && *entry.hardLinkIdentity() == *identity &&
             entry.hardLinkPrimaryPath() && *entry.hardLinkPrimaryPath() == build.sourcePath);
        if (!matches)
            continue;
        entry.hasModificationTimeMetadata = true;
        entry.hasOwnershipMetadata = true;
        entry.hasPOSIXPermissionsMetadata = true;
        entry.hasBSDFlagsMetadata = true;
        entry.hasExtendedAttributesMetadata = true;
        entry.hasACLMetadata = true;
        entry.payloadKey.reset();
        entry.payloadParts = build.payloadParts;
        entry.contentChecksumSHA256 = checksum;
        entry.payloadEncoding = TessellariumPayloadEncoding::raw;
        entry.storedSize = storedSize;
        entry.setSparseExtents({});
    }
}

bool sourceRootsMatch(const std::vector<std::string>& roots, const std::vector<BackupEngineSnapshotEntry>& entries)
{
    std::set<std::string> normalizedRoots;
    for (const auto& root : roots)
        normalizedRoots.insert(resolvedPathText(root));
    if (normalizedRoots.empty() || entries.size() != normalizedRoots.size())
        return false;
    std::set<std::string> paths;
    for (const auto& entry : entries) {
        if (entry.kind != BackupEngineSnapshotEntryKind::directory)
            return false;
        paths.insert(resolvedPathText(entry.path));
    }
    return paths == normalizedRoots;
}

bool workingEntriesAreSourceRoots(const std::vector<std::string>& roots,
                                  const std::vector<BackupEngineWorkingEntry>& entries)
{
    // Only a list no longer than the roots can match, so a scan's whole tree is never copied.
    if (entries.size() > roots.size())
        return false;
    std::vector<BackupEngineSnapshotEntry> snapshot;
    for (const auto& working : entries)
        snapshot.push_back(working);
    return sourceRootsMatch(roots, snapshot);
}

BackupEngineFeedWindow renterdFeedWindow(const RenterdLiveState& live)
{
    const auto shards = live.minimumRequiredUploadShardCount;
    BackupEngineFeedWindow window;
    if (shards >= kHugeShardCount) {
        window.slabBytes = kTenShardSlabBytes;
        window.windowBytes = kTenShardWindowBytes;
    } else {
        const auto m = static_cast<std::uint64_t>(std::max<std::int64_t>(shards, 10));
        window.slabBytes = m * kShardSlabBytes;
        window.windowBytes = m >= (std::uint64_t{1} << 40) ? kTenShardWindowBytes : m * 4 * kShardSlabBytes;
    }
    // The two counts are the daemon's own figures; a sum past 64 bits is a full window.
    const std::uint64_t buffered = live.backupBucketBufferedPackedBytesUsed;
    const std::uint64_t unfinished = live.backupBucketUnfinishedObjectBytesUsed;
    const std::uint64_t staged = buffered > UINT64_MAX - unfinished ? UINT64_MAX : buffered + unfinished;
    std::uint64_t room = staged < window.windowBytes ? window.windowBytes - staged : 0;
    // A partly filled window takes no less than a whole slab.
    if (staged > 0 && room < window.slabBytes)
        room = 0;
    window.targetBytes = room;
    window.hardLimitBytes = room;
    return window;
}

bool renterdFeedWindowHasRoom(const RenterdLiveState& live)
{
    return renterdFeedWindow(live).targetBytes > 0;
}

namespace {

// `total` is what a queue that is not empty has to upload.
std::int64_t packageCountOf(std::uint64_t total, const RenterdLiveState& live)
{
    const auto room = renterdFeedWindow(live).targetBytes;
    if (room == 0)
        return 1;
    // Empty files still make one package: their objects are stored like any other.
    if (total == 0)
        return 1;
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(ceilDivide(total, room), std::numeric_limits<std::int64_t>::max()));
}

} // namespace

std::int64_t plannedUploadPackageCount(const std::vector<BackupEngineQueuedUpload>& queue,
                                       const RenterdLiveState& live)
{
    if (queue.empty())
        return 0;
    std::uint64_t total = 0;
    for (const auto& upload : queue) {
        const auto bytes = remainingPayloadBytes(upload);
        total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + bytes;
    }
    return packageCountOf(total, live);
}

BackupEngineQueuedUploadTransfer queuedWholeFileTransfer(const BackupEngineQueuedUpload& upload)
{
    return transferOf(upload, upload.payloadKey, 0, upload.size, true);
}

std::vector<BackupEngineQueuedUploadTransfer> queuedUploadTransfers(const BackupEngineQueuedUpload& upload)
{
    std::vector<BackupEngineQueuedUploadTransfer> transfers;
    if (upload.payloadParts.empty()) {
        transfers.push_back(queuedWholeFileTransfer(upload));
        return transfers;
    }
    const auto first = completedPartIndex(upload);
    for (auto i = first; i < upload.payloadParts.size(); ++i) {
        const auto& part = upload.payloadParts[i];
        const bool last = i + 1 == upload.payloadParts.size();
        transfers.push_back(transferOf(upload, part.key, part.offset, part.size, last));
    }
    return transfers;
}

std::vector<BackupEngineQueuedUploadBatchOption> batchOptions(const BackupEngineQueuedUpload& upload,
                                                              std::uint64_t budget)
{
    std::vector<BackupEngineQueuedUploadBatchOption> options;
    options.push_back({0, 0, {}, upload});
    if (upload.payloadParts.empty()) {
        options.push_back({static_cast<std::int64_t>(nonNegative(upload.size)), 1,
                           {transferOf(upload, upload.payloadKey, 0, upload.size, true)}, std::nullopt});
        return options;
    }
    const auto first = completedPartIndex(upload);
    const auto count = upload.payloadParts.size();
    std::uint64_t taken = 0;
    std::vector<BackupEngineQueuedUploadTransfer> transfers;
    for (auto i = first; i < count; ++i) {
        const auto& part = upload.payloadParts[i];
        const auto size = nonNegative(part.size);
        // The first part is always offered, even when it alone passes the budget.
        if (!transfers.empty() && taken + size > budget)
            break;
        taken += size;
        transfers.push_back(transferOf(upload, part.key, part.offset, part.size, i + 1 == count));
        std::optional<BackupEngineQueuedUpload> rest;
        if (i + 1 < count) {
            rest = upload;
            rest->completedPayloadPartCount = static_cast<std::int64_t>(i + 1);
        }
        options.push_back({static_cast<std::int64_t>(taken), 1, transfers, rest});
    }
    return options;
}

namespace {

// `consumed`, when given, holds `queue`: when a package forms, the records it takes whole leave its
// head, and the split files it begins leave what remains of them in their places; the plan's deferred
// queue is then left empty, for `consumed` is it, and the remaining counts are its sums.
// With `transfersOnly` the plan holds its active transfers and window figures only: no record is
// copied into its queues. `queueBytes`, when known, is what the whole queue has to upload.
// With `followingRecords`, a package that takes a consumed queue whole lists no transfers.
BackupEngineQueuedUploadBatchPlan
planQueuedUploadBatchFrom(std::span<const BackupEngineQueuedUpload> queue, const RenterdLiveState& live,
                          BackupEngineUploadQueue* consumed, bool transfersOnly = false,
                          std::optional<std::uint64_t> queueBytes = std::nullopt,
                          bool followingRecords = false)
{
    const auto window = renterdFeedWindow(live);
    BackupEngineQueuedUploadBatchPlan plan;
    plan.windowBytes = window.windowBytes;
    plan.targetBytes = window.targetBytes;
    plan.hardLimitBytes = window.hardLimitBytes;
    if (queue.empty())
        return plan;
    const auto finish = [&plan, consumed] {
        if (consumed) {
            plan.remainingFileCount = static_cast<std::int64_t>(consumed->size());
            plan.remainingBytesUsed = consumed->remainingBytes();
            plan.remainingPartCount = consumed->remainingPartCount();
            return;
        }
        plan.remainingFileCount = static_cast<std::int64_t>(plan.deferredQueue.size());
        plan.remainingBytesUsed = 0;
        plan.remainingPartCount = 0;
        for (const auto& upload : plan.deferredQueue) {
            plan.remainingBytesUsed += remainingPayloadBytes(upload);
            addRemainingPayloadPartCount(plan.remainingPartCount, upload);
        }
    };
    if (window.targetBytes == 0) {
        if (transfersOnly)
            return plan;
        // Nothing is taken: a consumed queue stays as it is, and is the deferred one.
        if (!consumed)
            plan.deferredQueue.assign(queue.begin(), queue.end());
        finish();
        return plan;
    }
    // Whether the whole queue fits is known once the sum passes the room: a large tree's queue is not
    // summed again for each of its packages.
    std::uint64_t total = 0;
    if (queueBytes) {
        total = *queueBytes;
    } else {
        for (const auto& upload : queue) {
            total += remainingPayloadBytes(upload);
            if (total > window.targetBytes)
                break;
        }
    }
    // A queue of empty files alone goes whole: it takes no room, but its objects must still be stored.
    if (total <= window.targetBytes) {
        // A large tree's last package holds most of its files: its records alone name its transfers.
        if (consumed && followingRecords && !transfersOnly) {
            std::size_t count = 0;
            for (const auto& upload : queue)
                count += transferCountOf(upload);
            if (count == 0) {
                plan.activeQueue.assign(queue.begin(), queue.end());
                return plan;
            }
            plan.activeQueue = consumed->take();
            plan.transfersFollowActiveQueue = true;
            return plan;
        }
        // One transfer per whole file: a large tree's last package is sized once instead of growing
        // by doubling, which would leave up to as much again unused.
        // The transfers alone serve a look ahead at the package's first files: the considered records'.
        const auto taken = transfersOnly ? std::min(queue.size(), kConsideredRecordLimit) : queue.size();
        plan.activeTransfers.reserve(taken);
        for (std::size_t r = 0; r < taken; ++r)
            for (auto& transfer : queuedUploadTransfers(queue[r]))
                plan.activeTransfers.push_back(std::move(transfer));
        if (transfersOnly)
            return plan;
        if (consumed && !plan.activeTransfers.empty())
            plan.activeQueue = consumed->take();
        else
            plan.activeQueue.assign(queue.begin(), queue.end());
        return plan;
    }

    const auto hardLimit = window.hardLimitBytes;
    const auto considered = std::min(queue.size(), kConsideredRecordLimit);
    const std::uint64_t slab = std::max<std::uint64_t>(window.slabBytes, 1);
    // Whole files that together stay below one slab and within the limit: below a slab every ranking
    // rule prefers more bytes, so the search can only end with every file of size taken, and the
    // empty ones join them. A large tree of small files makes thousands of such packages, each of
    // which the search would cost a record's options and a pass over the cells per record.
    std::uint64_t wholeBytes = 0;
    bool takesAllConsidered = true;
    for (std::size_t r = 0; r < considered && takesAllConsidered; ++r) {
        wholeBytes += nonNegative(queue[r].size);
        takesAllConsidered = queue[r].payloadParts.empty() && wholeBytes < slab && wholeBytes <= hardLimit;
    }
    if (takesAllConsidered) {
        plan.activeTransfers.reserve(considered);
        for (std::size_t r = 0; r < considered; ++r)
            plan.activeTransfers.push_back(queuedWholeFileTransfer(queue[r]));
        if (transfersOnly)
            return plan;
        const auto end = queue.begin() + static_cast<std::ptrdiff_t>(considered);
        plan.activeQueue.assign(queue.begin(), end);
        if (consumed)
            consumed->dropFront(considered);
        else
            plan.deferredQueue.assign(end, queue.end());
        finish();
        return plan;
    }

    std::vector<std::vector<BackupEngineQueuedUploadBatchOption>> options;
    options.reserve(considered);
    for (std::size_t r = 0; r < considered; ++r)
        options.push_back(batchOptions(queue[r], hardLimit));

    const std::uint64_t capacity = std::max<std::uint64_t>(1, ceilDivide(hardLimit, kPlanningMiB));
    // Only the cells that hold a state are kept, in the order of their units; the capacity bounds
    // their index. A package's search writes mostly into cells that exist already (of small files,
    // all but one a record), so those are a sorted list searched in place, and the few a record makes
    // wait beside it until its turn ends: a tree of nodes cost each package an allocation and a
    // pointer chase per cell it looked at.
    using Cell = std::pair<std::uint64_t, SelectionState>;
    std::vector<Cell> cells{{0, SelectionState{}}};
    std::map<std::uint64_t, SelectionState> made;
    std::vector<SelectionChoice> taken;
    std::vector<Cell> snapshot;
    std::vector<Cell> merged;
    const auto cellAt = [&cells](std::uint64_t units) -> SelectionState* {
        const auto at =
            std::lower_bound(cells.begin(), cells.end(), units,
                             [](const Cell& cell, std::uint64_t value) { return cell.first < value; });
        return at != cells.end() && at->first == units ? &at->second : nullptr;
    };
    for (std::size_t r = 0; r < considered; ++r) {
        // Each record adds to the cells as they were before it, in the order of their units.
        snapshot.assign(cells.begin(), cells.end());
        for (const auto& [units, state] : snapshot) {
            for (std::size_t k = 1; k < options[r].size(); ++k) {
                const auto& option = options[r][k];
                const auto optionBytes = nonNegative(option.bytesUsed);
                const auto bytes = state.bytes + optionBytes;
                if (bytes > hardLimit && state.files > 0)
                    continue;
                const auto target = std::min(capacity, units + unitsOf(optionBytes));
                SelectionState candidate{bytes, state.files + option.selectedFileCount, taken.size()};
                SelectionState* cell = cellAt(target);
                if (!cell) {
                    auto found = made.find(target);
                    if (found == made.end())
                        found = made.emplace(target, candidate).first;
                    else if (ranksAbove(candidate, found->second, slab, window.targetBytes))
                        found->second = candidate;
                    else
                        continue;
                } else if (ranksAbove(candidate, *cell, slab, window.targetBytes)) {
                    *cell = candidate;
                } else {
                    continue;
                }
                taken.push_back({state.lastChoice, r, k});
            }
        }
        if (!made.empty()) {
            merged.clear();
            merged.reserve(cells.size() + made.size());
            std::merge(cells.begin(), cells.end(), made.begin(), made.end(), std::back_inserter(merged),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
            cells.swap(merged);
            made.clear();
        }
    }

    const SelectionState* best = nullptr;
    for (const auto& [units, state] : cells) {
        if (units == 0)
            continue;
        if (!best || ranksAbove(state, *best, slab, window.targetBytes))
            best = &state;
    }
    std::vector<std::size_t> choices(considered, 0);
    if (best) {
        for (auto at = best->lastChoice; at != kNoChoice; at = taken[at].earlier)
            choices[taken[at].record] = taken[at].option;
    } else if (considered > 0) {
        const std::vector<BackupEngineQueuedUpload> head(queue.begin(), queue.begin() + 1);
        choices = fallbackBatchSelection(head, options).choices;
    }
    // An empty file among the considered records goes with the package: it takes no room, and the
    // ranking (fewer files at equal bytes) would never choose it. Left queued instead, such files
    // gather at the head until they are all the records considered but one, and every package after
    // that holds a single file.
    if (std::any_of(choices.begin(), choices.end(), [](std::size_t choice) { return choice != 0; }))
        for (std::size_t r = 0; r < considered; ++r)
            if (choices[r] == 0 && options[r].size() > 1 && options[r][1].bytesUsed == 0)
                choices[r] = 1;

    for (std::size_t r = 0; r < considered; ++r) {
        if (choices[r] == 0)
            continue;
        if (!transfersOnly)
            plan.activeQueue.push_back(queue[r]);
        for (const auto& transfer : options[r][choices[r]].transfers)
            plan.activeTransfers.push_back(transfer);
    }
    if (transfersOnly)
        return plan;
    std::vector<BackupEngineQueuedUpload> rests;
    for (std::size_t r = 0; r < considered; ++r) {
        const auto& rest = options[r][choices[r]].resultingQueuedUpload;
        // An untaken empty file stays queued: dropping it would leave its payload missing for ever.
        if (rest && (choices[r] == 0 || remainingPayloadBytes(*rest) > 0))
            rests.push_back(*rest);
    }
    // The records past the considered ones would otherwise be copied for every package of a large
    // tree: when a package forms, the considered records' last places take what remains of them and
    // the places before those leave the queue's head.
    const bool formsPackage = !plan.activeQueue.empty() && !plan.activeTransfers.empty();
    if (consumed && formsPackage) {
        const std::size_t dropped = considered - rests.size();
        consumed->dropFront(dropped);
        for (std::size_t i = 0; i < rests.size(); ++i)
            consumed->replace(i, std::move(rests[i]));
    } else if (!consumed) {
        plan.deferredQueue = std::move(rests);
        plan.deferredQueue.reserve(plan.deferredQueue.size() + (queue.size() - considered));
        plan.deferredQueue.insert(plan.deferredQueue.end(),
                                  queue.begin() + static_cast<std::ptrdiff_t>(considered), queue.end());
    }
    finish();
    return plan;
}

} // namespace

BackupEngineQueuedUploadBatchPlan planQueuedUploadBatch(const std::vector<BackupEngineQueuedUpload>& queue,
                                                        const RenterdLiveState& live)
{
    return planQueuedUploadBatchFrom(queue, live, nullptr);
}

BackupEngineQueuedUploadBatchPlan planQueuedUploadBatch(std::vector<BackupEngineQueuedUpload>&& queue,
                                                        const RenterdLiveState& live)
{
    BackupEngineUploadQueue consumed(std::move(queue));
    auto plan =
        planQueuedUploadBatchFrom(consumed.records(), live, &consumed, false, consumed.remainingBytes());
    if (!plan.activeQueue.empty() && !plan.activeTransfers.empty()) {
        plan.deferredQueue = consumed.take();
        return plan;
    }
    queue = consumed.take();
    return planQueuedUploadBatchFrom(queue, live, nullptr);
}

BackupEngineQueuedUploadBatchPlan planQueuedUploadBatch(BackupEngineUploadQueue& queue,
                                                        const RenterdLiveState& live)
{
    return planQueuedUploadBatchFrom(queue.records(), live, &queue, false, queue.remainingBytes(), true);
}

std::size_t activeTransferCount(const BackupEngineQueuedUploadBatchPlan& plan)
{
    if (!plan.transfersFollowActiveQueue)
        return plan.activeTransfers.size();
    std::size_t count = 0;
    for (const auto& upload : plan.activeQueue)
        count += transferCountOf(upload);
    return count;
}

void forEachActiveTransfer(const BackupEngineQueuedUploadBatchPlan& plan,
                           const std::function<void(const BackupEngineQueuedUploadTransfer&)>& visit)
{
    if (!plan.transfersFollowActiveQueue) {
        for (const auto& transfer : plan.activeTransfers)
            visit(transfer);
        return;
    }
    for (const auto& upload : plan.activeQueue)
        for (const auto& transfer : queuedUploadTransfers(upload))
            visit(transfer);
}

std::vector<BackupEngineQueuedUploadTransfer>
plannedQueuedUploadBatchTransfers(const std::vector<BackupEngineQueuedUpload>& queue,
                                  const RenterdLiveState& live)
{
    return planQueuedUploadBatchFrom(queue, live, nullptr, true).activeTransfers;
}

std::vector<BackupEngineQueuedUploadTransfer>
plannedQueuedUploadBatchTransfers(const BackupEngineUploadQueue& queue, const RenterdLiveState& live)
{
    return planQueuedUploadBatchFrom(queue.records(), live, nullptr, true, queue.remainingBytes())
        .activeTransfers;
}

std::int64_t plannedUploadPackageCountOf(const BackupEngineUploadQueue& queue, const RenterdLiveState& live)
{
    return queue.empty() ? 0 : packageCountOf(queue.remainingBytes(), live);
}

} // namespace tess

namespace tess {

BackupEngineQueuedUploadTransfer::BackupEngineQueuedUploadTransfer() = default;
BackupEngineQueuedUploadTransfer::BackupEngineQueuedUploadTransfer(const BackupEngineQueuedUploadTransfer&) =
    default;
BackupEngineQueuedUploadTransfer::BackupEngineQueuedUploadTransfer(
    BackupEngineQueuedUploadTransfer&&) noexcept = default;
BackupEngineQueuedUploadTransfer&
BackupEngineQueuedUploadTransfer::operator=(const BackupEngineQueuedUploadTransfer&) = default;
BackupEngineQueuedUploadTransfer&
BackupEngineQueuedUploadTransfer::operator=(BackupEngineQueuedUploadTransfer&&) noexcept = default;
BackupEngineQueuedUploadTransfer::~BackupEngineQueuedUploadTransfer() = default;
bool BackupEngineQueuedUploadTransfer::operator==(const BackupEngineQueuedUploadTransfer&) const = default;

} // namespace tess
