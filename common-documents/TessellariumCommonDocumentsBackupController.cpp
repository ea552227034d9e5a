/*
 * Runs backup, restore and deletion of Common Documents snapshots and keeps one observable live
 * state in step with them. An operation checks the freeze, takes the operation gate, sends its
 * file work to the worker pool with values captured beforehand, publishes the outcome and then
 * finishes the gate. A backup stores its payloads first and persists the manifest last, so an
 * interrupted run leaves payloads that no manifest names, which the cleanup sweep looks for.
 * Status refreshes resolve the root at once and load the restore points in a task that the next
 * refresh cancels. Failures are kept in failures_, and the error shown in the state is taken from
 * there. Pruning is left to the background retention object, which calls back into this
 * controller.
 */
#include "common-documents/TessellariumCommonDocumentsBackupController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSettingsStore.h"
#include "core/TessellariumSharedConstants.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdService.h"
#include "renterd/internet/TessellariumInternetUsageService.h"

#include <algorithm>
#include <map>
#include <set>
#include <coroutine>

namespace tess {

namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;
using Condition = TessellariumCommonDocumentsAvailabilityCondition;
using Mode = TessellariumCommonDocumentsBackupStorageMode;
using FailureKind = TessellariumCommonDocumentsFailureKind;
using LogKind = TessellariumActivityLogEntryKind;

namespace {

// The built-in English sentences: the windows read them through the English table, which words them for
// this desktop (the cloud folder).
constexpr std::string_view kUnavailableStatus = "iCloud Drive is not available or the app is not entitled.";
// Shown when switching the source on finds no storage root, as opposed to the sentence above,
// which a status refresh shows.
constexpr std::string_view kNeedsCloudFolderStatus = "Common Documents needs iCloud Drive.";
// The least time between two progress reports in the document loops. Without it a run over many
// small documents would publish the whole live state once per document; the last document is
// reported whatever the interval.
constexpr auto kBackupProgressInterval = std::chrono::milliseconds(50);
constexpr auto kRestoreProgressInterval = std::chrono::milliseconds(100);

// Lets other main-thread work run once before the caller goes on.
struct MainThreadTurn {
    // Not ready by design: the coroutine suspends at every use and goes on from a separately
    // posted main-thread call. Between the two, a pause or another main-thread change can take
    // effect, which a long loop would otherwise hold back.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) const
    {
        eventloop::postToMainThread([waiter] { waiter.resume(); });
    }
    void await_resume() const noexcept {}
};

// Returns the error instead of throwing it, so the throw stays visible in the caller's own flow.
// The operation name opens the sentence and should begin with a capital letter.
BackupEngineError freezeRefusal(const std::string& operation)
{
    return BackupEngineError::stageFailed(
        "Fresh Installation owner freeze",
        operation + " is unavailable while the exact Fresh Installation transaction preserves owner state.");
}

// Gives the status refresh and the finished backup the same condition and sentence for a mode. Any
// mode outside the three storage modes ends in the unavailable pair after the switch.
std::pair<Condition, std::string> conditionOf(Mode mode)
{
    switch (mode) {
    case Mode::appUbiquityContainer:
        return {Condition::appICloudStorage, "Using hidden Tessellarium iCloud storage."};
    case Mode::userICloudDriveFallback:
        return {Condition::iCloudDriveStorage, "Using hidden Tessellarium storage in iCloud Drive."};
    case Mode::mcpTestStorage:
        return {Condition::testStorage, "Using isolated Common Documents test storage."};
    case Mode::unavailable:
        break;
    }
    return {Condition::unavailable, std::string(kUnavailableStatus)};
}

// Keeps the last-snapshot fields, the count and the list in agreement by setting them together.
// The first summary is taken as the latest snapshot, so the list must come newest first; an empty
// list clears the fields. The size and the front are read before the list is moved into the state.
void setSummaries(TessellariumCommonDocumentsBackupLiveState& state,
                  std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> summaries)
{
    if (summaries.empty()) {
        state.lastSnapshotID.reset();
        state.lastSnapshotAt.reset();
        state.lastSnapshotFileCount = 0;
        state.lastSnapshotLogicalBytes = 0;
    } else {
        state.lastSnapshotID = summaries.front().snapshotID;
        state.lastSnapshotAt = summaries.front().createdAt;
        state.lastSnapshotFileCount = summaries.front().fileCount;
        state.lastSnapshotLogicalBytes = summaries.front().totalLogicalBytes;
    }
    state.snapshotCount = static_cast<std::int64_t>(summaries.size());
    state.snapshotSummaries = std::move(summaries);
}

void checkRunCancellation(const TessellariumCommonDocumentsBackupCancellationToken& token)
{
    FileIO::checkCancellation(token);
}

TessellariumCommonDocumentsBackupEntry entryOf(const TessellariumCommonDocumentsBackupScannedFile& file,
                                               std::string payloadKey)
{
    TessellariumCommonDocumentsBackupEntry entry;
    entry.absolutePath = file.absolutePath;
    entry.payloadKey = std::move(payloadKey);
    entry.size = file.fileSize;
    entry.kind = file.kind;
    entry.modificationTimeNanoseconds = file.modificationTimeNanoseconds;
    entry.birthTimeNanoseconds = file.birthTimeNanoseconds;
    entry.statusChangeTimeNanoseconds = file.statusChangeTimeNanoseconds;
    entry.ownerUserID = file.ownerUserID;
    entry.ownerGroupID = file.ownerGroupID;
    entry.posixPermissions = file.posixPermissions;
    entry.bsdFlags = file.bsdFlags;
    entry.extendedAttributes = file.extendedAttributes;
    entry.aclText = file.aclText;
    entry.contentIdentity = file.contentIdentity;
    // The fields these flags stand for were all copied from the scanned file above. A field
    // dropped from the copy would leave its flag claiming metadata that the entry does not hold.
    entry.hasModificationTimeMetadata = entry.hasOwnershipMetadata = entry.hasPOSIXPermissionsMetadata = true;
    entry.hasBSDFlagsMetadata = entry.hasExtendedAttributesMetadata = entry.hasACLMetadata = true;
    return entry;
}

// Makes an absolute path relative: "/Users/Shared/a.txt" becomes "Users/Shared/a.txt", and "///"
// becomes an empty string. The restore joins the result to its destination, and joining a path
// that still began with a slash would replace the destination instead of extending it.
std::string trimmedSlashes(const std::string& path)
{
    const auto first = path.find_first_not_of('/');
    if (first == std::string::npos)
        return {};
    const auto last = path.find_last_not_of('/');
    return path.substr(first, last - first + 1);
}

// How a failed backup ends: stopped (by a pause, blocked internet use or a change of local state), a
// document that changed while it was read, or a failure.
enum class BackupEnding { paused, changed, failed };

// Rethrows the stored exception to learn its type. A cancellation and an enginePaused error both
// count as paused; an error of any type not named here counts as failed. The restore uses it too,
// but asks only whether the ending was a pause.
BackupEnding endingOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return BackupEnding::paused;
    } catch (const BackupEngineError& error) {
        if (error.kind() == BackupEngineError::Kind::enginePaused)
            return BackupEnding::paused;
        if (error.kind() == BackupEngineError::Kind::fileChangedDuringBackup)
            return BackupEnding::changed;
    } catch (...) {
    }
    return BackupEnding::failed;
}

// The settings of a controller without storage: kept in memory only, so that it never touches the
// user's own.
class InMemorySettings final : public TessellariumSettingsProviding {
public:
    std::optional<plist::Value> object(const std::string& key) override
    {
        const auto found = values_.find(key);
        return found == values_.end() ? std::nullopt : std::optional<plist::Value>(found->second);
    }
    std::optional<std::string> string(const std::string& key) override
    {
        const auto value = object(key);
        // A value of another type reads as absent, not as an error; the typed readers below work
        // the same way, with false or 0 where they have no optional to return.
        return value && value->asString() ? std::optional<std::string>(*value->asString()) : std::nullopt;
    }
    std::optional<std::vector<std::string>> stringArray(const std::string&) override { return std::nullopt; }
    std::optional<plist::Data> data(const std::string& key) override
    {
        const auto value = object(key);
        return value && value->asData() ? std::optional<plist::Data>(*value->asData()) : std::nullopt;
    }
    bool boolean(const std::string& key) override
    {
        const auto value = object(key);
        return value && value->asBool() && *value->asBool();
    }
    std::int64_t integer(const std::string& key) override
    {
        const auto value = object(key);
        return value && value->asInteger() ? *value->asInteger() : 0;
    }
    double doubleValue(const std::string& key) override { return static_cast<double>(integer(key)); }
    void setValue(const std::optional<plist::Value>& value, const std::string& key) override
    {
        // Storing no value removes the key, so a later read finds it absent.
        if (value)
            values_.insert_or_assign(key, *value);
        else
            values_.erase(key);
    }
    void removeValue(const std::string& key) override { values_.erase(key); }
    bool synchronize() override { return true; }

private:
    std::map<std::string, plist::Value> values_;
};

} // namespace

// Test storage counts as available like the two real places. Conditions such as needsICloudDrive
// and unavailable give false.
bool TessellariumCommonDocumentsBackupLiveState::isAvailable() const
{
    return availabilityCondition == Condition::appICloudStorage ||
           availabilityCondition == Condition::iCloudDriveStorage || availabilityCondition == Condition::testStorage;
}

// Connects the controller to the program's shared services. The places, the seed and the retention
// policy are given as functions, so they are asked for at each use and a change takes effect
// without a new controller; the test isolation is read once, here.
TessellariumCommonDocumentsBackupController::Needs TessellariumCommonDocumentsBackupController::Needs::standard()
{
    Needs needs;
    needs.settings = &TessellariumSettingsStore::shared();
    needs.freezeGate = &TessellariumOwnerMutationFreezeGate::shared();
    needs.operationGate = &TessellariumOperationGate::shared();
    needs.storagePlaces = [](const std::optional<fs::path>& chosen) {
        return TessellariumCommonDocumentsStoragePlaces::forThisComputer(chosen);
    };
    needs.defaultSources = &TessellariumCommonDocumentsBackupController::defaultSourceRoots;
    needs.isolation = TessellariumCommonDocumentsTestIsolation::fromEnvironment(
        TessellariumCommonDocumentsStoragePlaces::forThisComputer().canonicalTestRoot);
    needs.seedPhrase = [] {
        return loadCurrentSeedPhrase(TessellariumOwnerMutationFreezeGate::shared(), RenterdService::shared());
    };
    needs.ensureAutomaticTransfersAllowed = [](const std::string& operation) {
        TessellariumInternetUsageService::shared().ensureAutomaticTransfersAllowed(operation);
    };
    needs.retentionPolicy = [] { return BackupEngineRetentionPolicyStore::shared().policy.get(); };
    return needs;
}

TessellariumCommonDocumentsBackupController::TessellariumCommonDocumentsBackupController()
    : TessellariumCommonDocumentsBackupController([] {
          Needs needs;
          needs.storagePlaces = [](const std::optional<fs::path>&) { return TessellariumCommonDocumentsStoragePlaces{}; };
          return needs;
      }())
{
}

// The order matters: settings must be in place before the failure records, which take a reference
// to them, and before the stored source switch is read. When none are given, the controller owns
// the in-memory ones and needs_.settings points at them.
TessellariumCommonDocumentsBackupController::TessellariumCommonDocumentsBackupController(Needs needs)
    : liveState(TessellariumCommonDocumentsBackupLiveState{}), needs_(std::move(needs))
{
    if (!needs_.settings) {
        ownSettings_ = std::make_unique<InMemorySettings>();
        needs_.settings = ownSettings_.get();
    }
    failures_ = std::make_unique<TessellariumCommonDocumentsFailureRecords>(
        *needs_.settings, needs_.isolation.mcpCampaignStorageRootURL, needs_.log);
    // The state starts with the stored source switch but without a storage root; a root appears
    // after the first refreshStorageStatus, which this constructor leaves to its caller.
    auto state = liveState.get();
    state.isSourceEnabled = storedSourceEnabled();
    liveState.set(state);
    failures_->loadUnresolvedFailures();
}

TessellariumCommonDocumentsBackupController::~TessellariumCommonDocumentsBackupController() = default;

TessellariumCommonDocumentsBackupController& TessellariumCommonDocumentsBackupController::shared()
{
    // The controller is allocated once and not deleted, so tasks that captured it stay valid while
    // the program shuts down. The first refresh runs inside the static's initialisation; nothing
    // it calls directly may call shared() again, because re-entering that initialisation is
    // undefined.
    static auto* controller = [] {
        auto* made = new TessellariumCommonDocumentsBackupController(Needs::standard());
        made->refreshStorageStatus();
        return made;
    }();
    return *controller;
}

TessellariumCommonDocumentsStorageLocation TessellariumCommonDocumentsBackupController::location() const
{
    // Without a freeze gate of its own (no storage) nothing is created, so no freeze is ever asked;
    // the location still wants one, and one whose marker cannot exist never holds.
    static const TessellariumOwnerMutationFreezeGate fallbackFreeze(
        fs::path("/nonexistent") / TessellariumOwnerMutationFreezeGate::kMarkerFileName);
    // Built anew on each call, so a newly chosen synced folder counts from the next call on. The
    // location receives this controller inside its import function and should not be kept longer
    // than the controller lives.
    return TessellariumCommonDocumentsStorageLocation(
        needs_.storagePlaces ? needs_.storagePlaces(chosenSyncedFolder())
                             : TessellariumCommonDocumentsStoragePlaces{},
        needs_.isolation, needs_.freezeGate ? *needs_.freezeGate : fallbackFreeze, needs_.defaultSources,
        [this](const fs::path& containerRoot) { importFallbackObjectsIntoPrivateStorage(containerRoot); });
}

// Without a freeze gate the answer is false.
bool TessellariumCommonDocumentsBackupController::isFrozen() const
{
    return needs_.freezeGate && needs_.freezeGate->isActive();
}

// Copies the state, lets the caller change the copy and sets it once, so observers see the fields
// of one change together. The change function must not call publish itself: the outer copy was
// taken earlier and would overwrite what the inner call set.
void TessellariumCommonDocumentsBackupController::publish(
    const std::function<void(TessellariumCommonDocumentsBackupLiveState&)>& change)
{
    auto state = liveState.get();
    change(state);
    liveState.set(std::move(state));
}

void TessellariumCommonDocumentsBackupController::log(LogKind kind, const std::string& message) const
{
    if (needs_.log)
        needs_.log(kind, message);
    else
        TessellariumActivityLogStore::shared().append(std::string(kCommonDocumentsSourceName), kind, message);
}

// Puts the same detail sentence on the gate that the live state shows. The kind must be the one
// the running operation began with.
void TessellariumCommonDocumentsBackupController::mirrorIntoGate(TessellariumOperationKind kind,
                                                                 const std::string& detail)
{
    if (needs_.operationGate)
        needs_.operationGate->updateOperationDetail(kind, detail);
}

bool TessellariumCommonDocumentsBackupController::storedSourceEnabled() const
{
    return needs_.settings->boolean(std::string(kSourceEnabledKey));
}

void TessellariumCommonDocumentsBackupController::storeSourceEnabled(bool enabled)
{
    needs_.settings->setValue(plist::Value(enabled), std::string(kSourceEnabledKey));
}

// An empty stored path counts as no choice, the same as a missing key.
std::optional<fs::path> TessellariumCommonDocumentsBackupController::chosenSyncedFolder() const
{
    const auto folder = needs_.settings->string(std::string(kSyncedFolderKey));
    if (!folder || folder->empty())
        return std::nullopt;
    return fs::path(*folder);
}

// Stores the choice in standardized form, or removes the key to go back to the default place. The
// method itself moves no snapshots.
bool TessellariumCommonDocumentsBackupController::setChosenSyncedFolder(const std::optional<fs::path>& folder)
{
    if (isFrozen())
        return false;
    if (folder)
        needs_.settings->setValue(plist::Value(resolveStandardizedFileURL(folder->string()).string()),
                                  std::string(kSyncedFolderKey));
    else
        needs_.settings->removeValue(std::string(kSyncedFolderKey));
    log(LogKind::action, folder ? "Common Documents keeps its snapshots in the synced folder " + folder->string() + "."
                                : "Common Documents keeps its snapshots in the cloud-documents folder.");
    // Comes after the setting is written, because the refresh resolves the root from the stored
    // folder. If the root differs, the refresh also empties the restore points of the old one.
    refreshStorageStatus();
    return true;
}

void TessellariumCommonDocumentsBackupController::setAutomaticBackupScheduleRefresh(std::function<void()> refresh)
{
    needs_.refreshAutomaticBackupSchedule = std::move(refresh);
}

// In this file only createSnapshot passes true. Status, restore, deletion and retention look for
// the root without creating it.
TessellariumCommonDocumentsResolvedStorageRoot TessellariumCommonDocumentsBackupController::resolveStorageRoot(bool create) const
{
    return location().resolveStorageRoot(create);
}

std::vector<fs::path> TessellariumCommonDocumentsBackupController::resolveSourceRoots(const fs::path& storageRoot) const
{
    return location().resolveSourceRoots(storageRoot);
}

bool TessellariumCommonDocumentsBackupController::canRunWithSourceRoots(const std::optional<std::vector<fs::path>>& roots)
{
    return TessellariumCommonDocumentsStorageLocation::canRunWithSourceRoots(roots);
}

std::optional<std::string> TessellariumCommonDocumentsBackupController::seedIfStored() const
{
    if (!needs_.seedPhrase)
        return std::nullopt;
    try {
        return needs_.seedPhrase();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Storage status

void TessellariumCommonDocumentsBackupController::refreshStorageStatus()
{
    ++storageStatusRefreshCount_;
    // Cancelled first, so a load for the previous root cannot publish its restore points after
    // this refresh has published the new status.
    statusRefreshTask_.cancel();
    // During a freeze the live state is still refreshed, but the failure records are left as they
    // are and no layout inspection starts.
    const bool frozen = isFrozen();
    TessellariumCommonDocumentsResolvedStorageRoot resolved;
    try {
        resolved = resolveStorageRoot(false);
    } catch (const std::exception& error) {
        if (!frozen)
            failures_->recordFailure(error, FailureKind::availability);
        // Without a root, a cached or running inspection describes storage that is no longer
        // current.
        invalidateStorageLayoutInspection();
        publish([&](auto& state) {
            state.storageMode = Mode::unavailable;
            state.availabilityCondition = Condition::unavailable;
            state.rootPath.reset();
            state.storageStatusDescription = std::string(kUnavailableStatus);
            // Counts as loaded although nothing was read: no load follows on this path, so nothing
            // later would set it.
            state.hasLoadedSnapshotState = true;
            state.snapshotCount = 0;
            state.snapshotSummaries.clear();
            state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
        });
        return;
    }
    const std::string rootPath = resolved.root.string();
    // Taken before the publish below writes the new path, or it would always be false. On the
    // first refresh the old path is empty, so the root counts as changed and the launch check for
    // retention starts over.
    const bool rootChanged = liveState.get().rootPath != rootPath;
    if (!frozen)
        failures_->removeFailure(FailureKind::availability);
    publish([&](auto& state) {
        // A new root empties the list at once, so restore points of the old root are not shown
        // under the new one. With the same root the old list stays visible until the load replaces
        // it.
        if (state.rootPath != rootPath) {
            state.hasLoadedSnapshotState = false;
            setSummaries(state, {});
        }
        const auto [condition, text] = conditionOf(resolved.mode);
        state.storageMode = resolved.mode;
        state.availabilityCondition = condition;
        state.storageStatusDescription = text;
        state.rootPath = rootPath;
        state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
    });
    if (backgroundRetention_)
        backgroundRetention_->scheduleLaunchRetentionIfNeeded(resolved.root, rootChanged);
    if (!frozen)
        scheduleStorageLayoutInspection(resolved.root);
    // The root is copied into the task, because the resolved value ends with this call while the
    // load goes on.
    statusRefreshTask_ = TaskHandle<void>::start(
        [this, root = resolved.root](std::stop_token stop) { return loadSnapshotState(root, std::move(stop)); });
}

// Loads the restore points on the worker pool and publishes them, unless a newer refresh has taken
// over in the meantime. It then looks for an unfinished deletion and asks for background retention
// if there is one. Both parameters are taken by value, since the coroutine outlives the call that
// starts it.
QCoro::Task<void> TessellariumCommonDocumentsBackupController::loadSnapshotState(fs::path root, std::stop_token stop)
{
    const auto policy = needs_.retentionPolicy ? needs_.retentionPolicy() : BackupEngineRetentionPolicy{};
    const auto at = tess::now();
    // The seed is read here, on the main thread; the listing asks for it only when there is a restore point.
    const auto seed = seedIfStored();
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> summaries;
    std::exception_ptr failure;
    try {
        summaries = co_await runCommonDocumentsFileWork([root, policy, at, seed] {
            return FileIO::loadRestorePointSummaries(root, policy, at, [seed] { return seed; });
        });
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer refresh (or the controller's end) superseded this one: nothing of it is published.
    if (stop.stop_requested())
        co_return;
    // Read after the wait, since a freeze may have begun while the worker was listing.
    const bool frozen = isFrozen();
    if (failure) {
        if (!frozen)
            failures_->recordFailure(commonDocumentsFailureSentence(failure), FailureKind::statusRefresh);
        // A failed load keeps the restore points already shown. It still marks the state as
        // loaded, so that the failure is shown in place of a load that never ends.
        publish([&](auto& state) {
            state.hasLoadedSnapshotState = true;
            state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
        });
        co_return;
    }
    if (!frozen) {
        failures_->removeFailure(FailureKind::statusRefresh);
        // Needs the summaries, so it must come before they are moved into the state below.
        failures_->clearBackupFailureIfNewerSnapshotPublished(summaries);
    }
    publish([&](auto& state) {
        setSummaries(state, std::move(summaries));
        state.hasLoadedSnapshotState = true;
        state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
    });
    // An interrupted deletion is finished by the background retention job.
    if (frozen || !backgroundRetention_)
        co_return;
    const bool journaled = co_await runCommonDocumentsFileWork([root] {
        // A journal that cannot be looked for counts as absent; the exception would otherwise
        // leave the task after its results were already published.
        try {
            return FileIO::hasPendingDeletionJournal(root);
        } catch (const std::exception&) {
            return false;
        }
    });
    // The stop and the freeze are checked once more, because the journal lookup was another wait.
    if (!stop.stop_requested() && journaled && !isFrozen())
        (void)requestBackgroundRetention(root);
}

void TessellariumCommonDocumentsBackupController::invalidateStorageLayoutInspection()
{
    storageLayoutInspectionTask_.cancel();
    // The handle is emptied as well as cancelled. A cancelled task may still be unfinished, and
    // scheduleStorageLayoutInspection would take it for a running inspection and start no new one.
    storageLayoutInspectionTask_ = {};
    cachedStorageLayoutInspection_.reset();
}

// Does nothing when an inspection of this root is cached or when one is still running. Code that
// has changed the stored files therefore calls invalidateStorageLayoutInspection first; otherwise
// the inspection from before the change would be kept.
void TessellariumCommonDocumentsBackupController::scheduleStorageLayoutInspection(const fs::path& root)
{
    if ((cachedStorageLayoutInspection_ && cachedStorageLayoutInspection_->rootPath == root.string()) ||
        (storageLayoutInspectionTask_.isValid() && !storageLayoutInspectionTask_.isFinished()))
        return;
    const auto legacy = location().legacyVisibleStorageRoots();
    storageLayoutInspectionTask_ =
        TaskHandle<void>::start([this, root, legacy](std::stop_token stop) -> QCoro::Task<void> {
            std::optional<TessellariumCommonDocumentsBackupStorageLayoutInspection> inspection;
            try {
                inspection = co_await runCommonDocumentsFileWork(
                    [root, legacy] { return FileIO::inventoryStorageRoot(root, legacy); });
            } catch (const std::exception&) {
            }
            // After a failure nothing is cached, so the next status refresh starts another
            // inspection. A cancelled one must not store its result, since the storage has changed
            // since it began.
            if (stop.stop_requested() || !inspection)
                co_return;
            cachedStorageLayoutInspection_ = std::move(inspection);
        });
}

// ---- The source switch and stops

bool TessellariumCommonDocumentsBackupController::setSourceEnabled(bool wanted)
{
    if (isFrozen())
        return false;
    // Switching on needs a storage root that can be resolved now. Without one the switch is stored
    // as off, the state says that the cloud folder is needed, and the caller gets false. Switching
    // off has no such condition.
    if (wanted) {
        try {
            (void)resolveStorageRoot(false);
        } catch (const std::exception&) {
            statusRefreshTask_.cancel();
            publish([](auto& state) {
                state.isSourceEnabled = false;
                state.storageMode = Mode::unavailable;
                state.availabilityCondition = Condition::needsICloudDrive;
                state.rootPath.reset();
                state.storageStatusDescription = std::string(kNeedsCloudFolderStatus);
                // Cleared rather than refilled from the failure records: the status sentence
                // already tells why the source stayed off.
                state.lastErrorDescription.reset();
            });
            storeSourceEnabled(false);
            log(LogKind::action, "Common Documents was not enabled because iCloud Drive is unavailable.");
            return false;
        }
    }
    // Stored before the schedule refresh below, so that whatever it reads from the settings is the
    // new value.
    storeSourceEnabled(wanted);
    publish([wanted](auto& state) { state.isSourceEnabled = wanted; });
    if (wanted) {
        refreshStorageStatus();
    } else {
        // With the source off, a load still under way has no use, and a failure about missing
        // storage no longer concerns the user. Snapshots already stored are not touched here.
        statusRefreshTask_.cancel();
        failures_->removeFailure(FailureKind::availability);
    }
    if (needs_.refreshAutomaticBackupSchedule)
        needs_.refreshAutomaticBackupSchedule();
    log(LogKind::action, wanted ? "Enabled the Common Documents source." : "Removed the Common Documents source.");
    return true;
}

void TessellariumCommonDocumentsBackupController::reloadAfterLocalStateChange()
{
    // A running backup or restore holds its own shared pointer to the token, so it still sees the
    // cancellation after the member is dropped. It then ends by its usual path and publishes that
    // end itself.
    for (auto* token : {&activeBackupCancellationToken_, &activeRestoreCancellationToken_}) {
        if (*token)
            (*token)->cancel();
        token->reset();
    }
    const bool enabled = storedSourceEnabled();
    invalidateStorageLayoutInspection();
    if (backgroundRetention_)
        backgroundRetention_->resetAfterLocalStateChange();
    // Starts from an empty state and takes over only the stored source switch, so restore points,
    // progress and errors of the replaced local state do not linger until the refresh publishes.
    TessellariumCommonDocumentsBackupLiveState fresh;
    fresh.isSourceEnabled = enabled;
    liveState.set(fresh);
    refreshStorageStatus();
    if (needs_.refreshAutomaticBackupSchedule)
        needs_.refreshAutomaticBackupSchedule();
}

// Only asks the run to stop. The run notices at its next cancellation check, cleans up and
// publishes the end, so isRunningBackup stays true until then and just the detail sentence changes
// here.
void TessellariumCommonDocumentsBackupController::pauseBackup()
{
    if (activeBackupCancellationToken_)
        activeBackupCancellationToken_->cancel();
    if (!liveState.get().isRunningBackup)
        return;
    const std::string detail = "Pausing Common Documents backup.";
    publish([&](auto& state) { state.currentOperationDetail = detail; });
    mirrorIntoGate(TessellariumOperationKind::commonDocumentsBackup, detail);
}

// Cancels backup and restore alike, then says so only if one of them is running. The gate's detail
// goes to the restore if that flag is set, otherwise to the backup.
void TessellariumCommonDocumentsBackupController::stopForBlockedInternet()
{
    for (const auto& token : {activeBackupCancellationToken_, activeRestoreCancellationToken_})
        if (token)
            token->cancel();
    const auto state = liveState.get();
    if (!state.isRunningBackup && !state.isRestoring)
        return;
    const std::string detail = "Stopping because internet use is blocked.";
    publish([&](auto& s) { s.currentOperationDetail = detail; });
    mirrorIntoGate(state.isRestoring ? TessellariumOperationKind::commonDocumentsRestore
                                     : TessellariumOperationKind::commonDocumentsBackup,
                   detail);
}

// ---- The sweep after an interrupted run

QCoro::Task<void> TessellariumCommonDocumentsBackupController::cleanUpAfterInterruptedBackup(std::optional<fs::path> root)
{
    // There is no root when storage could not be resolved after the failure; then there is nothing
    // to sweep.
    if (!root)
        co_return;
    const auto seed = seedIfStored();
    // Removes payloads that the interrupted run stored before any manifest named them. A failure
    // is logged and not thrown, because the caller is already ending with the error of the backup
    // and must still publish it and finish the gate.
    try {
        const auto removed = co_await runCommonDocumentsFileWork(
            [root = *root, seed] { return FileIO::removeUnreferencedPayloadFiles(root, [seed] { return seed; }); });
        if (removed > 0)
            log(LogKind::action, "Removed " + std::to_string(removed) +
                                     " unreferenced Common Documents payload(s) after an interrupted scan.");
    } catch (const std::exception& error) {
        log(LogKind::action,
            std::string("Interrupted Common Documents cleanup skipped because manifest state could not be read: ") +
                error.what());
    }
}

// ---- Restore points for the windows, and deleting one

QCoro::Task<void> TessellariumCommonDocumentsBackupController::reloadSnapshotSummaries()
{
    // Stops a status load under way, so its list cannot replace the one published here. Unlike
    // that load, this method lets failures reach its caller and publishes nothing when it fails.
    statusRefreshTask_.cancel();
    const fs::path root = resolveStorageRoot(false).root;
    const auto policy = needs_.retentionPolicy ? needs_.retentionPolicy() : BackupEngineRetentionPolicy{};
    const auto at = tess::now();
    const auto seed = seedIfStored();
    auto summaries = co_await runCommonDocumentsFileWork([root, policy, at, seed] {
        return FileIO::loadRestorePointSummaries(root, policy, at, [seed] { return seed; });
    });
    publish([&](auto& state) {
        setSummaries(state, std::move(summaries));
        state.hasLoadedSnapshotState = true;
    });
}

// Returns, for the restore points currently in the live state, the paths of their documents keyed
// by snapshot identifier. A snapshot without documents gets no key, and a failed read gives an
// empty map, so a missing key does not prove that a snapshot is gone.
QCoro::Task<std::map<std::string, std::vector<std::string>>> TessellariumCommonDocumentsBackupController::publishedSnapshotIDs()
{
    const auto state = liveState.get();
    std::map<std::string, std::vector<std::string>> paths;
    if (!state.rootPath)
        co_return paths;
    // Copied out of the state before the wait, so the worker looks at a fixed set even if the list
    // changes meanwhile.
    std::set<std::string> identifiers;
    for (const auto& summary : state.snapshotSummaries)
        identifiers.insert(summary.snapshotID);
    const auto seed = seedIfStored();
    try {
        auto shared = co_await runCommonDocumentsFileWork([root = fs::path(*state.rootPath), identifiers, seed] {
            CommonDocumentsSeedCache cache([seed] { return seed; });
            return FileIO::documentPathsBySnapshot(root, identifiers, cache);
        });
        // The listing hands out pointers to its paths; the text is copied here so the result
        // stands on its own.
        for (const auto& [identifier, documents] : shared)
            for (const auto& path : documents)
                paths[identifier].push_back(*path);
    } catch (const std::exception&) {
        paths.clear();
    }
    co_return paths;
}

fs::path TessellariumCommonDocumentsBackupController::manifestURL(const fs::path& root,
                                                                  std::string_view snapshotID)
{
    return FileIO::manifestURL(root, snapshotID);
}

TessellariumCommonDocumentsBackupManifest
TessellariumCommonDocumentsBackupController::loadManifest(std::span<const std::uint8_t> sealed) const
{
    // A missing provider ends in this error; what the provider itself throws passes through,
    // unlike in seedIfStored.
    if (!needs_.seedPhrase)
        throw BackupEngineError::stageFailed("Common Documents", "No wallet seed is reachable.");
    return FileIO::openManifest(sealed, needs_.seedPhrase());
}

// Deletes one snapshot under the gate, reads the remaining restore points again and publishes
// them. The identifier is taken by value because the coroutine needs it after its first wait.
QCoro::Task<TessellariumCommonDocumentsBackupDeleteReport>
TessellariumCommonDocumentsBackupController::deleteSnapshot(std::string snapshotID)
{
    using Kind = TessellariumOperationKind;
    if (isFrozen())
        throw freezeRefusal("Deleting a Common Documents backup");
    if (!needs_.operationGate)
        throw BackupEngineError::plain(BackupEngineError::Kind::commonDocumentsStorageUnavailable);
    auto& gate = *needs_.operationGate;
    const Kind kind =
        co_await gate.beginOperation(Kind::dataDeletion, "Preparing to delete the selected Common Documents backup safely.");
    fs::path root;
    // The root is resolved once the gate is held. No destructor releases the gate in this method,
    // so an early exit has to finish it by hand before the error goes on.
    try {
        root = resolveStorageRoot(false).root;
    } catch (...) {
        gate.finish(kind);
        throw;
    }
    // A general name for a snapshot that is not in the published list. The name is used for
    // messages only; the deletion goes by the identifier.
    std::string label = "selected Common Documents backup";
    for (const auto& summary : liveState.get().snapshotSummaries)
        if (summary.snapshotID == snapshotID) {
            label = summary.displayName;
            break;
        }
    const std::string detail = "Deleting " + label + " while preserving shared files.";
    publish([&](auto& state) {
        state.currentOperationTitle = "Deleting backup";
        state.currentOperationDetail = detail;
        state.currentProgressFraction.reset();
        state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
    });
    mirrorIntoGate(Kind::dataDeletion, detail);
    const auto appOwnedRoots = location().knownStorageRoots(root);
    const auto seed = seedIfStored();
    const auto policy = needs_.retentionPolicy ? needs_.retentionPolicy() : BackupEngineRetentionPolicy{};
    TessellariumCommonDocumentsBackupDeleteReport report;
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> summaries;
    std::exception_ptr failure;
    try {
        report = co_await runCommonDocumentsFileWork([root, snapshotID, appOwnedRoots, seed] {
            return FileIO::deleteSnapshot(root, snapshotID, appOwnedRoots, [seed] { return seed; });
        });
        summaries = co_await runCommonDocumentsFileWork([root, policy, at = tess::now(), seed] {
            return FileIO::loadRestorePointSummaries(root, policy, at, [seed] { return seed; });
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string description = commonDocumentsFailureSentence(failure);
        // Recorded before the publish below, which reads the newest failure from the records.
        failures_->recordFailure(description, FailureKind::deletion);
        publish([&](auto& state) {
            state.currentOperationTitle = "Delete failed";
            state.currentOperationDetail = "The Common Documents backup was not deleted.";
            state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
        });
        log(LogKind::error, "Common Documents backup deletion failed: " + description);
        gate.finish(kind);
        std::rethrow_exception(failure);
    }
    failures_->removeFailure(FailureKind::deletion);
    publish([&](auto& state) {
        setSummaries(state, std::move(summaries));
        state.currentOperationTitle = "Backup deleted";
        state.currentOperationDetail = "Deleted " + label + ".";
        state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
    });
    // Invalidate first, then schedule: a cached inspection of the same root would otherwise count
    // as current although files have just been removed.
    invalidateStorageLayoutInspection();
    scheduleStorageLayoutInspection(root);
    // Empty when everything went. With two payloads left behind the log line ends in " 2
    // unprotected storage item(s) remain for later cleanup."
    const std::string suffix =
        report.failedPayloadDeletes.empty()
            ? std::string()
            : " " + std::to_string(report.failedPayloadDeletes.size()) +
                  " unprotected storage item(s) remain for later cleanup.";
    // The payloads left behind belong to no restore point any more; the retention job's cleanup is
    // what removes them later, so it is asked for now rather than at the next backup.
    if (!report.failedPayloadDeletes.empty())
        (void)requestBackgroundRetention(root);
    log(LogKind::action, "ZIRE deleted " + label + ", removed " + std::to_string(report.deletedPayloadCount) +
                             " unshared payload(s), and retained " + std::to_string(report.retainedSharedPayloadCount) +
                             " shared payload(s)." + suffix);
    gate.finish(kind);
    co_return report;
}

// ---- The backup run

QCoro::Task<TessellariumCommonDocumentsBackupReport> TessellariumCommonDocumentsBackupController::createSnapshot()
{
    using Kind = TessellariumOperationKind;
    // This and the following checks come before the gate is taken, so a refused backup never
    // occupies it.
    if (isFrozen())
        throw freezeRefusal("Common Documents backup");
    location().validateMCPSourceRoots(std::nullopt);
    if (needs_.ensureAutomaticTransfersAllowed)
        needs_.ensureAutomaticTransfersAllowed("Common Documents backup");
    // Waits for a status load under way, since the restore points it publishes are the list that
    // the new snapshot is added to at the end. The freeze is checked again afterwards because it
    // may have begun during the wait.
    if (statusRefreshTask_.isValid() && !statusRefreshTask_.isFinished()) {
        try {
            co_await statusRefreshTask_.result();
        } catch (const std::exception&) {
            // A superseded or failed load has published what it should; the run goes on.
        }
        if (isFrozen())
            throw freezeRefusal("Common Documents backup");
    }
    // Read after the wait, so a source switched off in the meantime stops the backup.
    if (!liveState.get().isSourceEnabled)
        throw BackupEngineError::stageFailed("Common Documents", "The Common Documents source is removed.");
    if (!needs_.operationGate)
        throw BackupEngineError::plain(BackupEngineError::Kind::commonDocumentsStorageUnavailable);
    auto& gate = *needs_.operationGate;
    const Kind kind = co_await gate.beginOperation(Kind::commonDocumentsBackup,
                                                   "Creating a Common Documents backup snapshot.");

    // Shared between this run, its workers and the member that pauseBackup cancels. The run uses
    // its own copy, so it goes on seeing the cancellation even if the member is reset or replaced.
    const auto token = std::make_shared<TessellariumCommonDocumentsBackupCancellationToken>();
    activeBackupCancellationToken_ = token;
    const auto progress = [&](std::string detail, std::optional<double> fraction) {
        publish([&](auto& state) {
            state.currentOperationDetail = detail;
            state.currentProgressFraction = fraction;
        });
        mirrorIntoGate(Kind::commonDocumentsBackup, detail);
    };
    {
        const std::string detail = "Reviewing existing backups and scanning common documents.";
        publish([&](auto& state) {
            state.isRunningBackup = true;
            state.currentOperationTitle = "Common Documents";
            state.currentOperationDetail = detail;
            state.currentProgressFraction.reset();
            state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
        });
        mirrorIntoGate(Kind::commonDocumentsBackup, detail);
    }

    // Declared outside the try because the code after it needs them for the final publication.
    TessellariumCommonDocumentsResolvedStorageRoot resolved;
    TessellariumCommonDocumentsBackupReport report;
    TessellariumCommonDocumentsBackupManifest manifest;
    std::exception_ptr failure;
    try {
        checkRunCancellation(*token);
        resolved = resolveStorageRoot(true);
        const fs::path root = resolved.root;
        const auto sources = resolveSourceRoots(root);
        // Read once on the main thread and copied into the workers, so all payloads and the
        // manifest of one snapshot are sealed with the same seed.
        const std::string seed = needs_.seedPhrase ? needs_.seedPhrase() : throw BackupEngineError::stageFailed(
                                                                               "Common Documents backup",
                                                                               "No wallet seed is reachable.");
        // The index of reusable payloads and the scan run side by side, under the run's token.
        auto indexing = runCommonDocumentsFileWork([root, token, seed] {
            return FileIO::loadReusablePayloadIndex(root, *token,
                                                    [seed] { return std::optional<std::string>(seed); });
        });
        auto scanning = FileIO::scanSources(sources, token);
        std::map<std::string, std::string> index;
        TessellariumCommonDocumentsBackupScanResult scan;
        std::exception_ptr childFailure;
        // Both tasks are awaited even if the first one fails, so neither is left running on this
        // run's data. A failed index cancels the token, which tells the scan to stop early; the
        // scan's own error is then ignored, and the first failure is the one reported.
        try {
            index = co_await std::move(indexing);
        } catch (...) {
            childFailure = std::current_exception();
            token->cancel();
        }
        try {
            scan = co_await std::move(scanning);
        } catch (...) {
            if (!childFailure)
                childFailure = std::current_exception();
        }
        if (childFailure)
            std::rethrow_exception(childFailure);

        checkRunCancellation(*token);
        const auto count = scan.selectedFiles.size();
        const std::string countText = std::to_string(count);
        progress("Saving " + countText + " small document(s).", count > 0 ? 0.1 : 0.5);

        // One instant gives the identifier, the display name and the creation time, so the three
        // cannot disagree.
        const auto createdAt = tess::now();
        manifest.snapshotID = makeCommonDocumentsSnapshotID(createdAt);
        manifest.displayName = formatCommonDocumentsSnapshotTimestamp(createdAt);
        std::replace(manifest.displayName.begin(), manifest.displayName.end(), '_', '-');
        manifest.createdAt = createdAt;
        manifest.sourceName = std::string(kCommonDocumentsSourceName);
        for (const auto& source : sources)
            manifest.sourceRootPaths.push_back(source.string());

        // The documents are compared with the scan before anything is stored, and again after the
        // last one, because they can change while the loop runs. Without the second check a
        // manifest could mix states from before and after an edit.
        co_await FileIO::verifySourcesUnchanged(scan.selectedFiles, token);
        // Gives the main thread a turn, so the progress sentence can be shown before the loop
        // starts.
        if (count > 0)
            co_await MainThreadTurn{};
        std::optional<std::chrono::system_clock::time_point> lastProgressAt;
        for (std::size_t i = 0; i < count; ++i) {
            checkRunCancellation(*token);
            const auto& file = scan.selectedFiles[i];
            std::string key;
            // Payloads are shared by content identity, within the run as well as with earlier
            // snapshots. Say three documents have the identities A, A and B, and the index already
            // holds B: the first is stored and added to the index, the second reuses it, and the
            // third reuses the earlier payload. That makes storedFileCount 1 and
            // reusedPayloadCount 2, with three manifest entries that name two payloads.
            if (const auto reused = index.find(file.contentIdentity); reused != index.end()) {
                key = reused->second;
                ++report.reusedPayloadCount;
            } else {
                key = co_await runCommonDocumentsFileWork(
                    [identity = file.contentIdentity, root] { return FileIO::reservePayloadName(identity, root); });
                // A pause that came while the name was being reserved stops the run here, before
                // the payload is written.
                checkRunCancellation(*token);
                co_await runCommonDocumentsFileWork([token, destination = root / key, file, seed] {
                    return FileIO::storePayload(*token, destination, file, seed);
                });
                // Added only after the payload has been stored, so no later document can point at
                // one whose storing failed.
                index.emplace(file.contentIdentity, key);
                ++report.storedFileCount;
            }
            // Counts the size of each document, shared or not: two equal documents of 5,000 bytes
            // add 10,000, though one payload is stored.
            manifest.totalLogicalBytes += file.fileSize;
            manifest.entries.push_back(entryOf(file, std::move(key)));
            const auto at = tess::now();
            // Reports the first and the last document and, in between, at most one per interval.
            // Documents that report nothing still give the main thread a turn after every tenth,
            // so a pause can arrive even when the loop runs fast.
            if (i + 1 == count || !lastProgressAt || at - *lastProgressAt >= kBackupProgressInterval) {
                // The loop covers 0.1 to 0.85 of the bar: document 10 of 40 gives 0.1 + 0.75 *
                // 0.25 = 0.2875, and the last gives 0.85. The steps after it continue at 0.88 and
                // 0.95, so the bar does not go back.
                progress("Stored " + std::to_string(i + 1) + " of " + countText + " document(s).",
                         0.1 + 0.75 * static_cast<double>(i + 1) / static_cast<double>(std::max<std::size_t>(count, 1)));
                lastProgressAt = at;
                co_await MainThreadTurn{};
            } else if ((i + 1) % 10 == 0) {
                co_await MainThreadTurn{};
            }
        }
        progress("Verifying " + countText + " document(s) before publishing.", 0.88);
        co_await FileIO::verifySourcesUnchanged(scan.selectedFiles, token);

        // Sorted before sealing, so the stored order is the one of a file browser. The sort is
        // stable: entries that compare equal keep the order in which they were scanned.
        std::stable_sort(manifest.entries.begin(), manifest.entries.end(), [](const auto& a, const auto& b) {
            return compareCommonDocumentsPathsLikeFileBrowser(a.absolutePath, b.absolutePath) < 0;
        });
        manifest.fileCount = static_cast<std::int64_t>(manifest.entries.size());
        // Checked before the manifest is written, because a reused payload comes from an index
        // loaded earlier in the run and a manifest must not name payloads that are missing.
        co_await runCommonDocumentsFileWork(
            [entries = manifest.entries, token, root] { FileIO::verifyPayloadFilesPresent(entries, *token, root); });
        auto sealed = co_await runCommonDocumentsFileWork([manifest, seed] { return FileIO::writeManifest(manifest, seed); });
        const fs::path manifestLocation = FileIO::manifestURL(root, manifest.snapshotID);
        // The last point at which a pause stops the run. Persisting the manifest takes no token
        // and no check follows it, so from here the snapshot is completed.
        checkRunCancellation(*token);
        co_await runCommonDocumentsFileWork([sealed = std::move(sealed), manifestLocation, seed, manifest] {
            FileIO::persistSealedManifest(sealed, manifestLocation, seed, manifest);
        });
        progress("Finishing the Common Documents snapshot.", 0.95);
        co_await MainThreadTurn{};

        report.snapshotID = manifest.snapshotID;
        report.manifestPath = manifestLocation.string();
        report.scannedFileCount = scan.scannedFileCount;
        report.skippedFileCount = scan.skippedFileCount;
        report.skippedFiles = scan.skippedFiles;
        report.snapshotFileCount = manifest.fileCount;
        report.totalLogicalBytes = manifest.totalLogicalBytes;
    } catch (...) {
        failure = std::current_exception();
    }

    // Handled after the try and not inside the catch, because C++ does not allow co_await in a
    // handler and the cleanup has to be awaited.
    if (failure) {
        const auto ending = endingOf(failure);
        std::exception_ptr thrown = failure;
        // Callers see a stop as enginePaused, whether it came from a cancellation or from the
        // engine. A failure for lack of space is reported as unavailable storage. A changed
        // document and any other failure keep their own error.
        if (ending == BackupEnding::paused)
            thrown = std::make_exception_ptr(BackupEngineError::plain(BackupEngineError::Kind::enginePaused));
        else if (ending == BackupEnding::failed && FileIO::isOutOfSpaceError(failure, 4))
            thrown = std::make_exception_ptr(
                BackupEngineError::plain(BackupEngineError::Kind::commonDocumentsStorageUnavailable));
        std::optional<fs::path> root;
        // Resolved again without creating anything, because the run may have failed before it had
        // a root. If this fails too, the cleanup gets no root and returns.
        try {
            root = resolveStorageRoot(false).root;
        } catch (const std::exception&) {
        }
        co_await cleanUpAfterInterruptedBackup(root);
        const std::string description = commonDocumentsFailureSentence(thrown);
        // A pause or a changed document is an expected end and leaves no failure record; only a
        // real failure is recorded.
        if (ending == BackupEnding::failed)
            failures_->recordFailure(description, FailureKind::backup);
        invalidateStorageLayoutInspection();
        publish([&](auto& state) {
            state.isRunningBackup = false;
            state.currentProgressFraction.reset();
            state.currentOperationDetail = ending == BackupEnding::paused  ? "Common Documents backup paused."
                                           : ending == BackupEnding::changed
                                               ? "A document changed. Tessellarium will scan again automatically."
                                               : "Common Documents backup failed.";
            state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
        });
        switch (ending) {
        case BackupEnding::paused:
            log(LogKind::action, "Stopped the Common Documents backup because the customer paused backup work.");
            break;
        case BackupEnding::changed:
            log(LogKind::action, "A document changed during scanning. Preserved the previous snapshot and deferred "
                                 "publication until the next automatic scan.");
            break;
        case BackupEnding::failed:
            log(LogKind::error, "Common Documents backup failed: " + description);
            break;
        }
        // Only the run's own token is cleared. A change of local state may already have dropped
        // it, and one that belongs to another run must stay cancellable.
        if (activeBackupCancellationToken_ == token)
            activeBackupCancellationToken_.reset();
        // Finished after the cleanup and the publication, so the next operation does not begin
        // while this one is still removing payloads.
        gate.finish(kind);
        std::rethrow_exception(thrown);
    }

    TessellariumCommonDocumentsBackupSnapshotSummary summary;
    summary.snapshotID = manifest.snapshotID;
    summary.displayName = manifest.displayName;
    summary.createdAt = manifest.createdAt;
    summary.manifestPath = report.manifestPath;
    summary.fileCount = manifest.fileCount;
    summary.totalLogicalBytes = manifest.totalLogicalBytes;
    const auto policy = needs_.retentionPolicy ? needs_.retentionPolicy() : BackupEngineRetentionPolicy{};
    // The new snapshot is merged into the published list in memory, so the windows show it at once
    // instead of waiting for a listing. The policy is applied as of the snapshot's own creation
    // time.
    auto summaries =
        commonDocumentsSummariesAfterPublishing(summary, liveState.get().snapshotSummaries, policy, manifest.createdAt);
    failures_->removeFailure(FailureKind::backup);
    // The root is published together with the list. The refresh below then finds the same root and
    // keeps the list while it reads the storage again.
    publish([&](auto& state) {
        const auto [condition, text] = conditionOf(resolved.mode);
        state.storageMode = resolved.mode;
        state.availabilityCondition = condition;
        state.storageStatusDescription = text;
        // The run may have created this root, so the state may have had none or another one until
        // now.
        state.rootPath = resolved.root.string();
        state.isRunningBackup = false;
        state.currentOperationDetail = "Latest Common Documents backup is " + manifest.displayName + ".";
        state.currentProgressFraction.reset();
        setSummaries(state, std::move(summaries));
        state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
    });
    invalidateStorageLayoutInspection();
    scheduleStorageLayoutInspection(resolved.root);
    refreshStorageStatus();
    // Pruning never runs inside the run: the background job comes later.
    if (!isMCPEnabledByEnvironment())
        (void)requestBackgroundRetention(resolved.root);
    log(LogKind::action, "ZIRE Common Documents snapshot " + manifest.displayName + ": " +
                             std::to_string(manifest.fileCount) + " file(s), " +
                             formattedFileByteCount(manifest.totalLogicalBytes) + " logical data, " +
                             std::to_string(report.storedFileCount) + " new payload(s), " +
                             std::to_string(report.reusedPayloadCount) +
                             " reused payload(s). Uses the user's cloud folder, not Ziz3 Oreve.");
    if (activeBackupCancellationToken_ == token)
        activeBackupCancellationToken_.reset();
    gate.finish(kind);
    co_return report;
}

// ---- Restore

QCoro::Task<TessellariumCommonDocumentsRestoreReport>
TessellariumCommonDocumentsBackupController::restoreSnapshot(std::string snapshotID,
                                                             std::optional<std::vector<std::string>> selectedPaths,
                                                             fs::path destination)
{
    using Kind = TessellariumOperationKind;
    // As with the backup, the refusals come before the gate is taken.
    if (isFrozen())
        throw freezeRefusal("Common Documents restore");
    if (needs_.ensureAutomaticTransfersAllowed)
        needs_.ensureAutomaticTransfersAllowed("Common Documents restore");
    if (!needs_.operationGate)
        throw BackupEngineError::plain(BackupEngineError::Kind::commonDocumentsStorageUnavailable);
    auto& gate = *needs_.operationGate;
    const Kind kind = co_await gate.beginOperation(Kind::commonDocumentsRestore,
                                                   "Restoring a Common Documents backup snapshot.");
    const auto token = std::make_shared<TessellariumCommonDocumentsBackupCancellationToken>();
    // Lets stopForBlockedInternet and reloadAfterLocalStateChange stop this run; pauseBackup
    // cancels only backups.
    activeRestoreCancellationToken_ = token;
    const auto progress = [&](std::string detail, std::optional<double> fraction) {
        publish([&](auto& state) {
            state.currentOperationDetail = detail;
            state.currentProgressFraction = fraction;
        });
        mirrorIntoGate(Kind::commonDocumentsRestore, detail);
    };
    publish([&](auto& state) {
        state.isRestoring = true;
        state.currentOperationTitle = "Common Documents restore";
        state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
    });
    progress("Preparing restore.", 0.0);

    TessellariumCommonDocumentsRestoreReport report;
    report.snapshotID = snapshotID;
    std::string displayName;
    std::exception_ptr failure;
    try {
        checkRunCancellation(*token);
        const fs::path root = resolveStorageRoot(false).root;
        const fs::path manifestLocation = FileIO::manifestURL(root, snapshotID);
        if (!needs_.seedPhrase)
            throw BackupEngineError::stageFailed("Common Documents restore", "No wallet seed is reachable.");
        const std::string seed = needs_.seedPhrase();
        // Opened before the destination folder is created, so an unreadable manifest or a wrong
        // seed leaves the destination untouched.
        const auto manifest = FileIO::openManifest(readWholeFileBytes(manifestLocation), seed);
        displayName = manifest.displayName;
        const auto entries = TessellariumCommonDocumentsBackupManifest::entriesMatchingSelection(manifest, selectedPaths);
        const fs::path restoreRoot = resolveStandardizedFileURL(destination.string());
        report.destinationRootPath = restoreRoot.string();
        createRestoreDirectorySafely(restoreRoot, restoreRoot);
        // Each document keeps its full original path below the destination: "/Users/Shared/a.txt"
        // restored into "/r" goes to "/r/Users/Shared/a.txt". All targets are worked out first, in
        // the order of the entries, so the check below covers the whole set before anything is
        // written.
        std::vector<std::string> targets;
        targets.reserve(entries.size());
        for (const auto& entry : entries)
            targets.push_back((restoreRoot / trimmedSlashes(entry.absolutePath)).string());
        ensureCleanMultiItemRestoreDestination(targets, restoreRoot);
        // Under the test hooks the manifest's own source roots are checked as well, since they
        // come from the stored snapshot and not from this run.
        if (isMCPEnabledByEnvironment())
            location().validateMCPSourceRoots(manifest.sourceRootPaths);

        const auto count = entries.size();
        std::optional<std::chrono::system_clock::time_point> lastProgressAt;
        for (std::size_t i = 0; i < count; ++i) {
            const auto& entry = entries[i];
            // At documents 0, 10, 20 and so on, the main thread gets a turn and a stop is noticed
            // even before the next payload is read.
            if (i % 10 == 0) {
                co_await MainThreadTurn{};
                checkRunCancellation(*token);
            }
            auto bytes = co_await runCommonDocumentsFileWork([payload = root / entry.payloadKey, seed, entry] {
                return FileIO::readPayload(payload, seed, entry.size, "Common Documents restore", entry.absolutePath);
            });
            // A stop that came during the read ends the run before this document is written.
            // Nothing on the failure path removes the documents restored before it.
            checkRunCancellation(*token);
            co_await runCommonDocumentsFileWork(
                [bytes = std::move(bytes), entry, target = fs::path(targets[i]), restoreRoot] {
                    FileIO::restoreIntoStaging(bytes, entry, target, restoreRoot);
                });
            // Compared before adding, because an unsigned sum would wrap round silently. With a
            // total of UINT64_MAX - 5, a size of 5 still fits and reaches the maximum exactly,
            // while a size of 6 is refused.
            if (report.restoredBytes > UINT64_MAX - entry.size)
                throw BackupEngineError::stageFailed("Common Documents restore",
                                                     "The restored-byte total exceeded the supported range.");
            report.restoredBytes += entry.size;
            ++report.restoredFileCount;
            ++report.verifiedFileCount;
            const auto at = tess::now();
            // The same rhythm as in the backup: the first document, the last one, and at most one
            // per interval in between. Here the bar runs straight through, so document 3 of 4
            // gives 0.75.
            if (i + 1 == count || !lastProgressAt || at - *lastProgressAt >= kRestoreProgressInterval) {
                progress("Restored " + std::to_string(i + 1) + " of " + std::to_string(count) + " document(s).",
                         static_cast<double>(i + 1) / static_cast<double>(std::max<std::size_t>(count, 1)));
                lastProgressAt = at;
                co_await MainThreadTurn{};
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // Done before the outcomes part, so both leave the member clear; a token that belongs to
    // another run is left alone.
    if (activeRestoreCancellationToken_ == token)
        activeRestoreCancellationToken_.reset();
    if (failure) {
        // Only a pause counts as stopped. A changed-document error, which a backup treats as an
        // expected end, is an ordinary failure here and is recorded.
        const bool stopped = endingOf(failure) == BackupEnding::paused;
        const std::string description = commonDocumentsFailureSentence(failure);
        if (!stopped)
            failures_->recordFailure(description, FailureKind::restore);
        publish([&](auto& state) {
            state.isRestoring = false;
            state.currentProgressFraction.reset();
            state.currentOperationDetail = stopped ? "Common Documents restore stopped." : "Common Documents restore failed.";
            state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
        });
        if (stopped)
            log(LogKind::action, "Stopped the Common Documents restore because internet use became blocked.");
        else
            log(LogKind::error, "Common Documents restore failed: " + description);
        gate.finish(kind);
        // A stop reaches the caller as enginePaused, like a paused backup, whatever exception
        // ended the loop.
        if (stopped)
            throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);
        std::rethrow_exception(failure);
    }
    failures_->removeFailure(FailureKind::restore);
    publish([&](auto& state) {
        state.isRestoring = false;
        state.currentProgressFraction.reset();
        state.currentOperationDetail = "Restore complete.";
        state.lastRestoreDescription = "Restored " + std::to_string(report.restoredFileCount) + " Common Documents file(s).";
        state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
    });
    log(LogKind::action, "Restored Common Documents snapshot " + displayName + ": " +
                             std::to_string(report.verifiedFileCount) + " verified file(s), " +
                             formattedFileByteCount(report.restoredBytes) + ".");
    gate.finish(kind);
    co_return report;
}

// ---- Background retention and the move into private storage

void TessellariumCommonDocumentsBackupController::installBackgroundRetention(
    TessellariumCommonDocumentsBackgroundRetention::ProgramNeeds program)
{
    // The functions below capture this controller, so they may be called only while it lives. They
    // go through its own methods and therefore read the policy, the seed and the places as they
    // are at the time of the call.
    TessellariumCommonDocumentsBackgroundRetention::ControllerNeeds side;
    side.isFrozen = [this] { return isFrozen(); };
    side.resolveStorageRoot = [this] { return resolveStorageRoot(false); };
    side.knownStorageRoots = [this](const fs::path& root) { return location().knownStorageRoots(root); };
    side.retentionPolicy = [this] {
        return needs_.retentionPolicy ? needs_.retentionPolicy() : BackupEngineRetentionPolicy{};
    };
    side.seedPhrase = [this] { return seedIfStored(); };
    side.publishRetainedRestorePoints =
        [this](const fs::path& root, std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> kept) {
            // The failure check reads the list and must come before the next line moves it into
            // the state.
            failures_->clearBackupFailureIfNewerSnapshotPublished(kept);
            publish([&](auto& state) { setSummaries(state, std::move(kept)); });
            // Retention has removed files, so the old inspection is dropped before a new one is
            // asked for.
            invalidateStorageLayoutInspection();
            scheduleStorageLayoutInspection(root);
        };
    side.settleRetentionFailure = [this](const std::optional<std::string>& failure) {
        if (failure)
            failures_->recordFailure(*failure, FailureKind::retention);
        else
            failures_->removeFailure(FailureKind::retention);
        publish([&](auto& state) {
            state.lastErrorDescription = failures_->newestUnresolvedFailureDescription();
        });
    };
    side.log = [this](LogKind kind, const std::string& message) { log(kind, message); };
    // Must be a shared object: its jobs hold it through weak_from_this. Until this has run,
    // backgroundRetention_ is empty and the controller works without retention.
    backgroundRetention_ =
        std::make_shared<TessellariumCommonDocumentsBackgroundRetention>(std::move(program), std::move(side));
}

// False when no retention object is installed, as well as when it refuses the request. Callers in
// this file ignore the answer, since retention is not part of their own result.
bool TessellariumCommonDocumentsBackupController::requestBackgroundRetention(const fs::path& root)
{
    return backgroundRetention_ && backgroundRetention_->requestBackgroundRetention(root);
}

// Copies sealed objects from the cloud drive place into the given root. The originals are not
// removed here, so an import that stops halfway loses nothing, and the next one takes up what is
// still missing.
void TessellariumCommonDocumentsBackupController::importFallbackObjectsIntoPrivateStorage(
    const fs::path& destinationRoot) const
{
    const auto places = needs_.storagePlaces ? needs_.storagePlaces(chosenSyncedFolder())
                                             : TessellariumCommonDocumentsStoragePlaces{};
    const auto fallback = places.cloudDriveRoot();
    if (!fallback)
        return;
    const fs::path source = resolveStandardizedFileURL(fallback->string());
    const fs::path destination = resolveStandardizedFileURL(destinationRoot.string());
    // Compared in standardized form, so two spellings of one folder are recognised and the storage
    // is not imported into itself.
    if (source == destination || !itemExists(source))
        return;
    // Visible items only: deletion journals and temporary files stay behind.
    std::vector<fs::path> listed;
    // The folder is listed completely before the first copy. If it cannot be read, nothing is
    // imported and the log says that a later attempt will follow.
    try {
        for (const auto& item : fs::directory_iterator(source))
            if (!item.path().filename().string().starts_with('.'))
                listed.push_back(item.path());
    } catch (const std::exception&) {
        log(LogKind::action,
            "Previous encrypted Common Documents storage remains preserved and will be imported "
            "when the system allows access.");
        return;
    }
    std::int64_t imported = 0;
    for (const auto& item : listed) {
        const std::string name = item.filename().string();
        if (!name.starts_with("manifest_v4_") && !name.starts_with("payload_v4_"))
            continue;
        std::error_code error;
        // Looks at the item itself and not at what a link points to, so symbolic links and folders
        // with a matching name are skipped.
        const auto status = fs::symlink_status(item, error);
        if (error || !fs::is_regular_file(status))
            continue;
        const auto size = fs::file_size(item, error);
        if (error)
            continue;
        const fs::path target = destination / name;
        // An object already present is left alone. This keeps repeated imports short: they copy
        // only what an earlier one did not bring over.
        if (itemExists(target))
            continue;
        // Copied under a temporary name in the destination folder and renamed afterwards, so a
        // half-copied file never carries a manifest or payload name. The random part keeps two
        // attempts apart, and the leading dot makes it one of the hidden items that a listing like
        // the one above passes over.
        const fs::path temporary = destination / (".migration-" + UUID::random().uuidString() + ".tmp");
        bool moved = false;
        try {
            fs::copy_file(item, temporary, fs::copy_options::none);
            const auto copied = fs::symlink_status(temporary);
            // The copy takes its final name only if it is a regular file of the size measured
            // before copying. For example, a source of 4,096 bytes whose copy has 4,000 is not
            // moved; it is removed below and counts as not imported.
            if (fs::is_regular_file(copied) && fs::file_size(temporary) == size) {
                moveItem(temporary, target);
                moved = true;
            }
        } catch (const std::exception&) {
        }
        if (moved) {
            ++imported;
            continue;
        }
        std::error_code ignored;
        // A failed removal is ignored, because one object that could not be imported should not
        // keep the loop from the others.
        fs::remove(temporary, ignored);
        log(LogKind::action,
            "One previous encrypted Common Documents object remains preserved for a later import retry.");
    }
    if (imported > 0)
        log(LogKind::action,
            "Imported " + std::to_string(imported) +
                " encrypted object(s) into private app storage; reference cleanup will retire the old "
                "copies.");
}

} // namespace tess
