#pragma once

#include "core/runtime/Continuation.h"
#include "core/runtime/TaskHandle.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineManifestIndex;

// Where one protected root is read: the live file system (there is no file-system snapshot), with
// nothing to clean up afterwards unless a context says so.
struct BackupEngineSourceSnapshotContext {
    std::filesystem::path liveRootURL;
    std::filesystem::path scanRootURL;
    std::function<void()> cleanup;
};

// One context per effective source root (as `effectiveSourceRootURLs` gives them, shortest path first).
std::vector<BackupEngineSourceSnapshotContext> prepareSourceSnapshotContexts(const std::vector<std::string>& roots);
// Runs each context's clean-up once, in list order.
void cleanUpSourceSnapshotContexts(std::vector<BackupEngineSourceSnapshotContext>& contexts);

// The scan's progress on its way to the main thread. It keeps only the newest unread report, so a slow
// reader skips reports and never holds the scan up. Reports may come from any thread.
class BackupEngineSourceScanProgressStream {
public:
    void yield(const BackupEngineSourceScanProgress& progress);
    void finish();
    // The next report, or none once the stream has finished and nothing is left unread. Main thread.
    QCoro::Task<std::optional<BackupEngineSourceScanProgress>> next(std::stop_token token);

private:
    std::mutex lock_;
    std::optional<BackupEngineSourceScanProgress> latest_;
    bool finished_ = false;
    std::optional<Continuation<void>> waiter_;
};

struct BackupEngineSourceScanTaskInputs {
    std::vector<BackupEngineSourceSnapshotContext> contexts;
    BackupEngineSourceExclusionContext exclusionContext;
    BackupEngineReuseEntries reuseEntriesByPath;
    std::set<std::string> knownPayloadKeys;
    std::set<std::string> referencedPayloadKeys;
    // Lookups of the two key sets built by the caller; when given, they answer in place of the sets,
    // which may then be left empty.
    std::shared_ptr<const BackupEnginePayloadKeyLookup> knownPayloadKeyLookup;
    std::shared_ptr<const BackupEnginePayloadKeyLookup> referencedPayloadKeyLookup;
    bool pendingSnapshotExisted = false;
    // About how many items the walk will find (the last snapshot's count), so that its list is made
    // at that size: grown by doubling, a large tree's list was held twice over while it moved.
    std::size_t expectedEntryCount = 0;
    // The newest snapshot, for the read: an item it holds as it was read is kept as its entry there
    // rather than copied (`BackupEngineSourceScanAccumulator::unchangedItems`).
    std::shared_ptr<const BackupEngineSnapshotManifest> newestSnapshot;
    std::shared_ptr<BackupEngineSourceScanCancellationToken> cancellationToken;
    std::function<void(const BackupEngineSourceScanProgress&)> progress;
};

struct BackupEngineSourceScanTaskResult {
    std::vector<BackupEngineWorkingEntry> workingEntries;
    std::vector<BackupEngineQueuedUpload> queuedUploads;
    std::vector<BackupEngineScanWarning> warnings;
    BackupEngineScanMetrics metrics;
    // When set, the working entries are exactly this snapshot's entries, and `workingEntries` is
    // empty: an unchanged tree's list is not built a second time beside the manifest index's
    // (`workingEntriesOf` gives them as a list).
    std::shared_ptr<const BackupEngineSnapshotManifest> entriesAsIn;
};

// The result's working entries as a list of their own.
std::vector<BackupEngineWorkingEntry> workingEntriesOf(BackupEngineSourceScanTaskResult& result);

// Sorts by snapshot path (byte order); entries with equal paths may come in any order, as with std::sort.
// Each of `queued` that reads its entry's path where it lies reads it at the entry's new place.
void sortWorkingEntriesByPath(std::vector<BackupEngineWorkingEntry>& entries,
                              std::span<BackupEngineQueuedUpload> queued = {});

// The scan of every root in path order, with one set of accumulators (so hard links across roots are
// seen), the stop flag checked between roots and after the last, and a final report without a path.
// Synchronous: the scan task runs it off the main thread.
BackupEngineSourceScanTaskResult scanSourceRoots(const BackupEngineSourceScanTaskInputs& inputs);
// The same on the worker pool.
QCoro::Task<BackupEngineSourceScanTaskResult> runSourceScanTask(std::shared_ptr<const BackupEngineSourceScanTaskInputs> inputs,
                                                                std::stop_token token = {});
// The scan in its two halves (scanSourceRoots is the second applied to the first). The read needs
// only the contexts, the exclusion context, the token and the reporter, so it can begin before the
// stored payloads are listed; the decision applies the reuse rule with the rest of the inputs, sends
// the final report and sorts.
BackupEngineSourceScanAccumulator readSourceRoots(const BackupEngineSourceScanTaskInputs& inputs);
BackupEngineSourceScanTaskResult decideSourceRoots(const BackupEngineSourceScanTaskInputs& inputs,
                                                   BackupEngineSourceScanAccumulator accumulator);
// The decision on the worker pool.
QCoro::Task<BackupEngineSourceScanTaskResult>
runSourceScanDecisionTask(std::shared_ptr<const BackupEngineSourceScanTaskInputs> inputs,
                          BackupEngineSourceScanAccumulator read, std::stop_token token = {});

// A reporter that hands every report to the stream.
std::function<void(const BackupEngineSourceScanProgress&)>
yieldSourceScanProgress(std::shared_ptr<BackupEngineSourceScanProgressStream> stream);

// The main-thread reader: every report it gets goes to `apply` until the stream ends or the task stops.
QCoro::Task<void> consumeSourceScanProgress(std::shared_ptr<BackupEngineSourceScanProgressStream> stream,
                                            std::function<void(const BackupEngineSourceScanProgress&)> apply,
                                            std::stop_token token);

} // namespace tess
