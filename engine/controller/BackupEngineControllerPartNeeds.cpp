/*
 * Builds the bundles of state and callbacks through which the parts of the engine work on the
 * controller without holding its whole interface. Members given directly are taken when a bundle
 * is built, while those given as lambdas ask the controller again at each call. The lambdas
 * capture the controller by reference, so a bundle, and a part that keeps one, must not be used
 * after the controller is gone. The work is done in one wiring struct, and the free functions at
 * the end are the way in for other code. One bundle may hold or create another, as the runs
 * environment does for uploads and restores.
 */
#include "engine/controller/BackupEngineControllerPartNeeds.h"

#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerManifestPublication.h"

namespace tess {

// The wiring reaches operations of the controller that only the engine calls.
struct BackupEngineControllerPartWiring {
    // The struct is defined in this source file, so other code can't call its functions directly
    // and goes through the free function of the same purpose below.
    static BackupEnginePendingSnapshotDeletionJobNeeds
    pendingSnapshotDeletionJobNeeds(BackupEngineController& engine)
    {
        // Designated initializers have to follow the order in which the target struct declares its
        // members, here and in the bundles below. A member put in elsewhere does not compile, and
        // one that is left out silently gets its default, which for a std::function is empty and
        // throws when called.
        return BackupEnginePendingSnapshotDeletionJobNeeds{
            .queue = engine.snapshotDeletionQueue(),
            .liveState = engine.liveState(),
            .engineDirectory = [&engine] { return engine.engineDirectoryURL(); },
            .scheduleAgain =
                [&engine](double delay) { engine.schedulePendingSnapshotDeletionMaintenance(delay); },
        };
    }

    // The browser gets both halves of its state: members to read it and publish callbacks to
    // replace it. Changes go back through the engine's publish operations.
    static BackupEngineRestoreBrowser::Needs restoreBrowserNeeds(BackupEngineController& engine)
    {
        // publishLiveState takes a complete state. A part that copies the live state, waits and
        // then publishes its copy would also write back old values of fields it never meant to
        // touch, so the copy should be taken right before it is published.
        return BackupEngineRestoreBrowser::Needs{
            .liveState = engine.liveState(),
            .publishLiveState =
                [&engine](BackupEngineLiveState state) { engine.publishLiveState(std::move(state)); },
            .snapshotSummaries = engine.backupBrowserSnapshotSummaries(),
            .publishSnapshotSummaries =
                [&engine](std::vector<BackupEngineSnapshotSummary> summaries) {
                    // The list comes in by value and is moved on, so a long list of summaries is
                    // not copied a second time on its way to the engine.
                    engine.publishBrowserSnapshotSummaries(std::move(summaries));
                },
            .loadedManifestSummary = engine.backupBrowserLoadedManifestSummary(),
            .publishLoadedManifestSummary =
                [&engine](std::optional<BackupEngineSnapshotSummary> summary) {
                    // The summary is optional: publishing an empty one tells the engine that no
                    // manifest summary is loaded.
                    engine.publishBrowserLoadedManifestSummary(std::move(summary));
                },
            .browser = engine.backupBrowser(),
            .listing = engine.snapshotListing(),
            .loadedBrowserSnapshot = engine.loadedBrowserSnapshot(),
            .manifestIndex = engine.manifestIndex(),
            .deletionQueue = engine.snapshotDeletionQueue(),
            .currentSnapshotSummaries = [&engine] { return engine.currentSnapshotSummaries(); },
            .loadLocalManifestIndex = [&engine] { return engine.loadLocalManifestIndex(); },
            .manifestCacheDirectory = [&engine] { return engine.manifestCacheDirectoryURL(); },
            .writeCachedManifest =
                [&engine](std::span<const std::uint8_t> encoded, const std::string& key) {
                    // The span does not own the encoded bytes. They belong to the caller and have
                    // to stay in place for the length of this call.
                    engine.writeCachedManifest(encoded, key);
                },
        };
    }

    // Used by the free function below and again by launchStartupEngineNeeds, which builds a new
    // bundle for a cleanup of interrupted parts.
    static BackupEngineMultipartNeeds multipartNeeds(BackupEngineController& engine)
    {
        // The builds and the saving of their journal are separate members, so a part that alters
        // the builds also has to ask for the save. The pending snapshot and the compaction journal
        // come along because the part has to see them beside its own builds.
        return BackupEngineMultipartNeeds{
            .builds = engine.multipartBuilds(),
            .pendingSnapshot = engine.pendingSnapshot(),
            .compactionJournal = engine.compactionJournal(),
            .sharedCachedManifest =
                [&engine](const std::string& key) { return engine.sharedCachedManifest(key); },
            .requirePersistedStateSafe =
                [&engine](const std::string& name) { engine.requirePersistedStateSafe(name); },
            .saveMultipartBuildJournal = [&engine] { engine.saveMultipartBuildJournal(); },
        };
    }

    // Called in two ways: through the free function, and from the runs environment, which makes a
    // new bundle whenever it asks for one.
    static BackupEnginePayloadUploadNeeds payloadUploadNeeds(BackupEngineController& engine)
    {
        // The lambda for changeLiveState is generic, so it accepts the edit in whatever callable
        // form the part hands over and lets the engine apply it. Unlike a publish of a whole
        // state, such an edit touches just the fields it names.
        return BackupEnginePayloadUploadNeeds{
            .changeLiveState = [&engine](const auto& change) { engine.changeLiveState(change); },
            .multipartBuilds = engine.multipartBuilds(),
            .saveMultipartBuildJournal = [&engine] { engine.saveMultipartBuildJournal(); },
            .uploadProgressSamples = [&engine] { return engine.uploadProgressSamples(); },
            .storeUploadProgressSamples =
                [&engine](const BackupEngineUploadProgressSamples& samples) {
                    // The counterpart of uploadProgressSamples, whose lambda returns by value.
                    // Editing the samples that were read changes nothing in the engine until they
                    // are stored here.
                    engine.storeUploadProgressSamples(samples);
                },
            .resetCurrentUploadPresentation = [&engine] { engine.resetCurrentUploadPresentation(); },
            .recordOperationFailure =
                [&engine](const std::string& message, bool isAutomatic) {
                    engine.recordOperationFailure(message, isAutomatic);
                },
        };
    }

    // Serves ordinary restores and also the sample read of
    // BackupEngineControllerManifestPublication, so a change here affects how published entries
    // are verified too.
    static BackupEngineSnapshotRestore::Needs snapshotRestoreNeeds(BackupEngineController& engine)
    {
        // Two members reach past plain forwarding. The result of removeStaleEngineArtifacts is
        // dropped on purpose, and forgetRestoreSpeed follows the pointer to the transfer ticker at
        // the moment of the call, so the ticker has to exist by then but not yet when the bundle
        // is built.
        return BackupEngineSnapshotRestore::Needs{
            .liveState = engine.liveState(),
            .changeLiveState = [&engine](const auto& change) { engine.changeLiveState(change); },
            .unresolvedFailure = [&engine] { return engine.runScheduling().unresolvedFailure(); },
            .refreshLastErrorPresentation = [&engine] { engine.refreshLastErrorPresentation(); },
            .ensureManifestCached =
                [&engine](std::string key, BackupEngineSnapshotRestore::ManifestDownload download) {
                    // The download function is supplied by the restore, so the engine keeps the
                    // caching while the restore decides how the bytes are fetched. The middle
                    // argument is left at its default value.
                    return engine.ensureManifestCached(std::move(key), {}, std::move(download));
                },
            .engineDirectory = [&engine] { return engine.engineDirectoryURL(); },
            .manifestCacheDirectory = [&engine] { return engine.manifestCacheDirectoryURL(); },
            .loadedBrowserSnapshot = engine.loadedBrowserSnapshot(),
            .manifestIndex = engine.manifestIndex(),
            .waitForPendingSnapshotStartupTasks =
                [&engine] { return engine.waitForPendingSnapshotStartupTasks(); },
            .removeStaleEngineArtifacts = [&engine] { (void)engine.removeStaleEngineArtifacts(); },
            .forgetRestoreSpeed = [&engine] { engine.liveTransferTicker_->forgetRestoreSpeed(); },
        };
    }

    // Assembles a configuration from what the engine holds in memory and reads no file. It is a
    // copy: later changes in the engine do not reach it, and edits to it do not reach the engine.
    static BackupEngineConfiguration heldBackupConfiguration(const BackupEngineController& engine)
    {
        // Four members are filled in below and any other keeps its default. With two source
        // folders and a paused engine, for example, the result lists those two folders and has
        // isEnginePaused set. A new setting that recovery has to carry must be added here as well.
        BackupEngineConfiguration configuration;
        configuration.sourceFolders = engine.sourceFolders().get();
        // The pause flag is the one value taken from the live state; the other three come from
        // holders of their own.
        configuration.isEnginePaused = engine.liveState().get().isEnginePaused;
        configuration.protectionSourceSelection = engine.protectionSourceSelection().get();
        configuration.confirmedProtectionAtBySourcePath = engine.confirmedProtectionAtBySourcePath().get();
        return configuration;
    }

    // Recovery can both load state into the engine and read what the engine already holds. The
    // load callbacks return nothing, so after loadSourceConfiguration the outcome is read through
    // heldConfiguration, and after loadRecoveryAnchorJournal through loadedRecoveryAnchorJournal.
    static BackupEngineSeedRecovery::Needs seedRecoveryNeeds(BackupEngineController& engine)
    {
        // The lambda for loadedRecoveryAnchorJournal names no return type and so returns a copy.
        // In the bundles that spell out a reference type, the caller sees the engine's own journal
        // instead.
        return BackupEngineSeedRecovery::Needs{
            .liveState = engine.liveState(),
            .publishLiveState =
                [&engine](BackupEngineLiveState state) { engine.publishLiveState(std::move(state)); },
            .isOwnerFreezeActive = [&engine] { return engine.isOwnerFreezeActive(); },
            .engineDirectory = [&engine] { return engine.engineDirectoryURL(); },
            .manifestCacheDirectory = [&engine] { return engine.manifestCacheDirectoryURL(); },
            .loadSourceConfiguration = [&engine] { engine.loadSourceConfiguration(); },
            .heldConfiguration = [&engine] { return heldBackupConfiguration(engine); },
            .loadedRecoveryAnchorJournal = [&engine] { return engine.loadedRecoveryAnchorJournal(); },
            .loadRecoveryAnchorJournal = [&engine] { engine.loadRecoveryAnchorJournal(); },
            .recordPersistedStateSafetyFault =
                [&engine](BackupEnginePersistedStateSafetyFaultKind kind, const std::string& text) {
                    // Faults are recorded and resolved by kind. Recovery has to resolve with the
                    // same kind it recorded, or the first fault stays in place.
                    engine.recordPersistedStateSafetyFault(kind, text);
                },
            .resolvePersistedStateSafetyFault =
                [&engine](BackupEnginePersistedStateSafetyFaultKind kind) {
                    engine.resolvePersistedStateSafetyFault(kind);
                },
            .reloadLocalManifestIndex = [&engine] { engine.reloadLocalManifestIndex(); },
            .recordConfirmedProtection =
                [&engine](const std::vector<std::string>& sourceRoots,
                          std::chrono::system_clock::time_point time) {
                    // The time is given by the caller here, whereas the manifest publication
                    // passes the current time itself.
                    engine.recordConfirmedProtection(sourceRoots, time);
                },
        };
    }

    static std::function<BackupEngineConfiguration()>
    heldBackupConfigurationReader(const BackupEngineController& engine)
    {
        // Builds the configuration anew at each call. A part that keeps this reader sees a folder
        // added later, while one that keeps the result of heldBackupConfiguration does not.
        return [&engine] { return heldBackupConfiguration(engine); };
    }

    // Also nested in the bundle of renterdCompactionEnvironmentNeeds, so what is added here
    // reaches compaction as well.
    static BackupEngineRecoveryCheckpoints::Needs recoveryCheckpointNeeds(BackupEngineController& engine)
    {
        // The refresh generation has one callback to read it and one to advance it. That lets a
        // refresh note the number before it waits and compare it afterwards: if it noted 4 and now
        // reads 5, another refresh was started in between and its own result is out of date.
        return BackupEngineRecoveryCheckpoints::Needs{
            .engineDirectoryURL = [&engine] { return engine.engineDirectoryURL(); },
            .liveState = engine.liveState(),
            .changeLiveState = [&engine](const auto& change) { engine.changeLiveState(change); },
            .publishLiveState =
                [&engine](BackupEngineLiveState state) { engine.publishLiveState(std::move(state)); },
            .advanceFinalizeProgress =
                [&engine](const std::string& text, BackupEngineFinalizePresentationStage stage,
                          double fraction) { engine.advanceFinalizeProgress(text, stage, fraction); },
            .recordOperationFailure =
                [&engine](const std::string& message, bool isAutomatic) {
                    engine.recordOperationFailure(message, isAutomatic);
                },
            .refreshLastErrorPresentation = [&engine] { engine.refreshLastErrorPresentation(); },
            .isOwnerFreezeActive = [&engine] { return engine.isOwnerFreezeActive(); },
            .requirePersistedStateSafe =
                [&engine](const std::string& name) { engine.requirePersistedStateSafe(name); },
            .persistedStateSafetyFaults = engine.persistedStateSafetyFaults(),
            .compactionJournal = engine.compactionJournal(),
            .currentSnapshotSummaries = [&engine] { return engine.currentSnapshotSummaries(); },
            .sharedCachedManifest =
                [&engine](const std::string& key) { return engine.sharedCachedManifest(key); },
            .loadRecoveryAnchorJournal = [&engine] { engine.loadRecoveryAnchorJournal(); },
            .loadedRecoveryAnchorJournal =
                [&engine]() -> const std::optional<TessellariumRecoveryAnchorJournal>& {
                // The written return type is needed. Without it the lambda would return a copy,
                // and a callback declared to give a reference would then refer to a temporary that
                // is already gone.
                return engine.loadedRecoveryAnchorJournal();
            },
            .publishRecoveryAnchorJournal =
                [&engine](TessellariumRecoveryAnchorJournal journal) {
                    // Takes the journal by value and moves it in, so a caller that has no more use
                    // for it can hand it over without a copy.
                    engine.publishRecoveryAnchorJournal(std::move(journal));
                },
            .clearSupersededRecoveryReadbackFailure =
                [&engine] { engine.clearSupersededRecoveryReadbackFailure(); },
            .currentRecoveryLiveStateRefreshGeneration =
                [&engine] { return engine.currentRecoveryLiveStateRefreshGeneration(); },
            .advanceRecoveryLiveStateRefreshGeneration =
                [&engine] { engine.advanceRecoveryLiveStateRefreshGeneration(); },
            .scheduleRecoveryAndRetentionMaintenance =
                [&engine](double delay) { engine.scheduleRecoveryAndRetentionMaintenance(delay); },
        };
    }

    // The widest of the bundles, since compaction touches the manifest index, the journals, the
    // multipart builds and the scheduling. Its state changes still pass through engine operations.
    static BackupEngineCompaction::Needs compactionNeeds(BackupEngineController& engine)
    {
        // The permission checks, such as isOwnerFreezeActive and canRunBackgroundMaintenance, are
        // callbacks and not stored values. A long compaction can therefore ask again between steps
        // and notice a freeze that began after it started.
        return BackupEngineCompaction::Needs{
            .compactionJournal = engine.compactionJournal(),
            .compactionCompletion =
                [&engine]() -> const std::optional<BackupEngineCompactionCompletionState>& {
                // As with the recovery journal, the return type has to be spelled out to hand on
                // the engine's own optional and not a copy. It is empty while no completion is
                // held.
                return engine.compactionCompletion();
            },
            .holdCompactionCompletion =
                [&engine](const BackupEngineCompactionCompletionState& completion) {
                    // The write side of compactionCompletion: a completion held here is what that
                    // callback gives on its next call.
                    engine.holdCompactionCompletion(completion);
                },
            .engineDirectoryURL = [&engine] { return engine.engineDirectoryURL(); },
            .manifestIndex = engine.manifestIndex(),
            .reloadLocalManifestIndex = [&engine] { engine.reloadLocalManifestIndex(); },
            .writeCachedManifest =
                [&engine](std::span<const std::uint8_t> encoded, const std::string& key) {
                    engine.writeCachedManifest(encoded, key);
                },
            .liveState = engine.liveState(),
            .changeLiveState = [&engine](const auto& change) { engine.changeLiveState(change); },
            .refreshLastErrorPresentation = [&engine] { engine.refreshLastErrorPresentation(); },
            .recordOperationFailure =
                [&engine](const std::string& message, bool isAutomatic) {
                    engine.recordOperationFailure(message, isAutomatic);
                },
            .persistedStateSafetyFaults = engine.persistedStateSafetyFaults(),
            .recordPersistedStateSafetyFault =
                [&engine](BackupEnginePersistedStateSafetyFaultKind kind, const std::string& text) {
                    engine.recordPersistedStateSafetyFault(kind, text);
                },
            .removePersistedStateFile =
                [&engine](const std::filesystem::path& url, BackupEnginePersistedStateSafetyFaultKind kind,
                          const std::string& label) {
                    // The removal goes through the engine with a fault kind, the same type that
                    // recordPersistedStateSafetyFault takes, so the file and the kind passed have
                    // to belong together.
                    return engine.removePersistedStateFile(url, kind, label);
                },
            .requirePersistedStateSafe =
                [&engine](const std::string& name) { engine.requirePersistedStateSafe(name); },
            .isOwnerFreezeActive = [&engine] { return engine.isOwnerFreezeActive(); },
            .isAutomaticSchedulingSuspended = [&engine] { return engine.isAutomaticSchedulingSuspended(); },
            .canRunBackgroundMaintenance = [&engine] { return engine.canRunBackgroundMaintenance(); },
            .hasKnownWarpedFolders = [&engine] { return engine.hasKnownWarpedFolders(); },
            .readWarpManifestMirror = [&engine]() -> std::optional<BackupEngineWarpManifestMirror> {
                // The reader is looked up at each call and not when the bundle is built. One that
                // is installed later is therefore still found, and the order of installing it and
                // building the bundle does not matter.
                const auto& reader = engine.publicationHelpers_->warpManifestMirrorReader();
                // Without a reader the answer is empty, which tells the caller that no mirror can
                // be had. Calling an empty std::function would throw instead. The optional return
                // type has to be written out because the two return statements have different
                // types.
                if (!reader)
                    return std::nullopt;
                return reader();
            },
            .multipartBuilds = engine.multipartBuilds(),
            .pendingSnapshot = engine.pendingSnapshot(),
            .waitForPendingSnapshotStartupTasks =
                [&engine] { return engine.waitForPendingSnapshotStartupTasks(); },
            .scheduleDeferredCompactionResume =
                [&engine](double delay, bool useJournalDelay) {
                    // Both values are handed on unchanged; the engine decides how the given delay
                    // and the journal's own delay are weighed.
                    engine.scheduleDeferredCompactionResume(delay, useJournalDelay);
                },
            .runsEnvironment = [&engine] { return engine.runsEnvironment(); },
            .logStorageCostSnapshot =
                [&engine](std::string label,
                          std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline,
                          bool failed) {
                    // The baseline is shared and const, so it can be kept for a later comparison
                    // without a copy and without a risk of being altered. The label and the
                    // baseline are moved, and the result goes back to the caller.
                    return engine.logStorageCostSnapshot(std::move(label), std::move(baseline), failed);
                },
        };
    }

    // Gives the engine the function that reads the mirror. Until one is set,
    // readWarpManifestMirror in the compaction bundle answers with an empty value.
    static void installWarpManifestMirrorReader(BackupEngineController& engine,
                                                std::function<BackupEngineWarpManifestMirror()> reader)
    {
        engine.setWarpManifestMirrorReader(std::move(reader));
    }

    // Combines two bundles defined above with access to the startup environment, so the compaction
    // environment can make checkpoints under the same rules as the engine.
    static RenterdCompactionEnvironmentNeeds renterdCompactionEnvironmentNeeds(BackupEngineController& engine)
    {
        // The checkpoint needs are built now, while the configuration is passed as a reader and is
        // put together when compaction asks for it.
        return RenterdCompactionEnvironmentNeeds{
            .checkpoints = recoveryCheckpointNeeds(engine),
            .heldConfiguration = heldBackupConfigurationReader(engine),
            .startupEnvironment = [&engine] { return engine.startupEnvironment(); },
        };
    }

    // Deletion has to know what still uses a payload before it removes anything, which is why the
    // pending snapshot, the multipart keys and the compaction journal are here beside the queue
    // itself.
    static BackupEngineSnapshotDeletion::Needs snapshotDeletionNeeds(BackupEngineController& engine)
    {
        // Removing a cached manifest and reloading the index are separate callbacks. After
        // removals the index has to be reloaded, or it still lists the manifests that are gone;
        // one reload after several removals is enough.
        return BackupEngineSnapshotDeletion::Needs{
            .snapshotDeletionQueue = engine.snapshotDeletionQueue(),
            .liveState = engine.liveState(),
            .changeLiveState = [&engine](const auto& change) { engine.changeLiveState(change); },
            .backupBrowserSnapshotSummaries = engine.backupBrowserSnapshotSummaries(),
            .backupBrowser = engine.backupBrowser(),
            .listing = engine.snapshotListing(),
            .refreshLastErrorPresentation = [&engine] { engine.refreshLastErrorPresentation(); },
            .recordOperationFailure =
                [&engine](const std::string& message, bool isAutomatic) {
                    // The flag travels with the message so that the engine can tell a failure of
                    // automatic work from one of work the user started.
                    engine.recordOperationFailure(message, isAutomatic);
                },
            .isOwnerFreezeActive = [&engine] { return engine.isOwnerFreezeActive(); },
            .requirePersistedStateSafe =
                [&engine](const std::string& name) { engine.requirePersistedStateSafe(name); },
            .sharedCachedManifest =
                [&engine](const std::string& key) { return engine.sharedCachedManifest(key); },
            .removeCachedManifest = [&engine](const std::string& key) { engine.removeCachedManifest(key); },
            .reloadLocalManifestIndex = [&engine] { engine.reloadLocalManifestIndex(); },
            .pendingSnapshot = engine.pendingSnapshot(),
            .multipartReferencedPayloadKeys = [&engine] { return engine.multipartReferencedPayloadKeys(); },
            .compactionJournal = engine.compactionJournal(),
            .scheduleDeferredCompactionResume =
                [&engine](double delay, bool useJournalDelay) {
                    // Deletion and compaction can hold each other up, so this part can ask for
                    // compaction to be resumed later as well as for its own next round.
                    engine.scheduleDeferredCompactionResume(delay, useJournalDelay);
                },
            .schedulePendingSnapshotDeletionMaintenance =
                [&engine](double delay) { engine.schedulePendingSnapshotDeletionMaintenance(delay); },
        };
    }

    // Shares many members with the deletion bundle but is built on its own, so a callback added to
    // one does not appear in the other.
    static BackupEngineRetention::Needs retentionNeeds(BackupEngineController& engine)
    {
        // It offers two ways to the index: loadLocalManifestIndex returns what it read, while
        // reloadLocalManifestIndex returns nothing and renews what the engine holds. The delay
        // given to scheduleRecoveryAndRetentionMaintenance is in seconds.
        return BackupEngineRetention::Needs{
            .engineDirectoryURL = [&engine] { return engine.engineDirectoryURL(); },
            .liveState = engine.liveState(),
            .changeLiveState = [&engine](const auto& change) { engine.changeLiveState(change); },
            .refreshLastErrorPresentation = [&engine] { engine.refreshLastErrorPresentation(); },
            .recordOperationFailure =
                [&engine](const std::string& message, bool isAutomatic) {
                    engine.recordOperationFailure(message, isAutomatic);
                },
            .requirePersistedStateSafe =
                [&engine](const std::string& name) { engine.requirePersistedStateSafe(name); },
            .manifestIndex = engine.manifestIndex(),
            .currentSnapshotSummaries = [&engine] { return engine.currentSnapshotSummaries(); },
            .sharedCachedManifest =
                [&engine](const std::string& key) { return engine.sharedCachedManifest(key); },
            .removeCachedManifest = [&engine](const std::string& key) { engine.removeCachedManifest(key); },
            .reloadLocalManifestIndex = [&engine] { engine.reloadLocalManifestIndex(); },
            .loadLocalManifestIndex = [&engine] { return engine.loadLocalManifestIndex(); },
            .payloadKeysReferencedByManifests =
                [&engine](const std::set<std::string>& keys) {
                    // The candidate keys are passed by reference and the engine's answer is
                    // returned. Payload can also be referenced by multipart builds, so
                    // multipartReferencedPayloadKeys has to be asked as well before a key counts
                    // as unused.
                    return engine.payloadKeysReferencedByManifests(keys);
                },
            .pendingSnapshot = engine.pendingSnapshot(),
            .multipartReferencedPayloadKeys = [&engine] { return engine.multipartReferencedPayloadKeys(); },
            .compactionJournal = engine.compactionJournal(),
            .snapshotDeletionQueue = engine.snapshotDeletionQueue(),
            .waitForPendingSnapshotStartupTasks =
                [&engine] { return engine.waitForPendingSnapshotStartupTasks(); },
            .scheduleDeferredCompactionResume =
                [&engine](double delay, bool useJournalDelay) {
                    engine.scheduleDeferredCompactionResume(delay, useJournalDelay);
                },
            .schedulePendingSnapshotDeletionMaintenance =
                [&engine](double delay) { engine.schedulePendingSnapshotDeletionMaintenance(delay); },
            .scheduleRecoveryAndRetentionMaintenance =
                [&engine](double delay) { engine.scheduleRecoveryAndRetentionMaintenance(delay); },
            .startupEnvironment = [&engine] { return engine.startupEnvironment(); },
        };
    }

    // Ties the runs environment back to the engine: the environment starts scans and publications
    // through these callbacks, and the engine in turn reaches the environment through
    // runsEnvironment.
    static RenterdBackupEngineRunsEnvironment::Needs
    renterdRunsEnvironmentNeeds(BackupEngineController& engine)
    {
        // hasQueuedSnapshotDeletions tests the queue at the time of the call, so deletions queued
        // after the bundle was built count too. runScanPassChanges lends the frame by reference,
        // so the caller has to keep it alive until that work has ended.
        return RenterdBackupEngineRunsEnvironment::Needs{
            .liveState = engine.liveState(),
            .changeLiveState = [&engine](const auto& change) { engine.changeLiveState(change); },
            .publishPendingSnapshot =
                [&engine](BackupEngineSnapshotPublicationReason reason, bool onlyOutsideARun) {
                    // The lambda is no coroutine itself; it hands back what the engine's call
                    // returns, and waiting for it is left to the caller.
                    return engine.publishPendingSnapshot(reason, onlyOutsideARun);
                },
            .runScanPass =
                [&engine](std::string trigger, bool ignoresEnginePause, std::stop_token stop) {
                    // The trigger and the stop token are moved into the pass, so it owns them and
                    // does not depend on the caller's variables.
                    return engine.runScanPass(std::move(trigger), ignoresEnginePause, std::move(stop));
                },
            .runScanPassChanges =
                [&engine](BackupEngineScanPassFrame& frame) { return engine.runScanPassChanges(frame); },
            .scheduleRecoveryAndRetentionMaintenance =
                [&engine](double delay) { engine.scheduleRecoveryAndRetentionMaintenance(delay); },
            .loadedRecoveryAnchorJournal =
                [&engine]() -> const std::optional<TessellariumRecoveryAnchorJournal>& {
                return engine.loadedRecoveryAnchorJournal();
            },
            .isNewestRecoveryAnchorAwaitingConfirmation =
                [&engine] { return engine.isNewestRecoveryAnchorAwaitingConfirmation(); },
            .isAutomaticSchedulingSuspended = [&engine] { return engine.isAutomaticSchedulingSuspended(); },
            .isOwnerFreezeActive = [&engine] { return engine.isOwnerFreezeActive(); },
            .hasQueuedSnapshotDeletions = [&engine] { return !engine.snapshotDeletionQueue().empty(); },
            .schedulePendingSnapshotDeletionMaintenance =
                [&engine](double delay) { engine.schedulePendingSnapshotDeletionMaintenance(delay); },
            .makeManifestPublication = [&engine](RenterdService& service)
                -> std::unique_ptr<BackupEngineProvisionalResumeEnvironment> {
                // The publication is returned as its base type, which is why the lambda states its
                // return type. It keeps a reference to the engine and must not outlive it. The
                // inner lambda is run for each verified entry, so every check gets newly built
                // restore needs and not those from the time the publication was made.
                return std::make_unique<BackupEngineControllerManifestPublication>(
                    service, engine, [&engine] { return snapshotRestoreNeeds(engine); });
            },
            .payloadUploadNeeds = [&engine] { return payloadUploadNeeds(engine); },
        };
    }
    // Covers the work at launch that needs the engine: looking at an interrupted compaction,
    // cleaning up leftover multipart parts and resuming an interrupted queue.
    static RenterdLaunchStartupEnvironment::EngineNeeds
    launchStartupEngineNeeds(BackupEngineController& engine)
    {
        return RenterdLaunchStartupEnvironment::EngineNeeds{
            .compactionJournalState =
                [&engine]() -> const std::optional<BackupEngineCompactionJournalState>& {
                // Returns the state inside the journal and not the journal itself; an empty
                // optional means that no compaction is recorded.
                return engine.compactionJournal().state();
            },
            .loadLocalManifestIndex = [&engine] { return engine.loadLocalManifestIndex(); },
            .cleanUpInterruptedMultipartParts =
                [&engine](const BackupEngineMultipartCleanupServices& services,
                          BackupEngineMultipartBuildState build, std::set<std::string> extraReferencedKeys) {
                    // The multipart needs are built at this call and not with the surrounding
                    // bundle. The build and the extra referenced keys are moved in, while the
                    // services are only lent and have to outlast the cleanup.
                    return tess::cleanUpInterruptedMultipartParts(
                        multipartNeeds(engine), services, std::move(build), std::move(extraReferencedKeys));
                },
            .resumeInterruptedBackupQueue =
                [&engine] {
                    // Looks for pending state at the moment of the call. With none there is
                    // nothing to resume and the callback does nothing; otherwise the state is lent
                    // to the engine by reference, without a copy.
                    if (const auto& pending = engine.pendingSnapshot().state())
                        engine.resumeInterruptedBackupQueue(*pending);
                },
        };
    }

    // Gives warp reuse its three sources: the local manifest index, the keys of the backup objects
    // and single cached manifests. It offers no callback that changes engine state.
    static BackupEngineWarpReuseSources warpReuseSources(BackupEngineController& engine)
    {
        return BackupEngineWarpReuseSources{
            .loadLocalManifestIndex = [&engine] { return engine.loadLocalManifestIndex(); },
            .listBackupObjectKeys =
                [&engine](std::stop_token stop) {
                    // The startup environment is asked for at each call, so a listing uses the one
                    // in place at that time. The stop token goes along so that a long listing can
                    // be cancelled.
                    return engine.startupEnvironment()->listBackupObjectKeys(std::move(stop));
                },
            .loadCachedManifest =
                [&engine](const std::string& manifestKey) { return engine.loadCachedManifest(manifestKey); },
        };
    }

    // Read access for code that holds a const controller. The reference shows later changes to the
    // queue and is valid as long as the controller lives.
    static const BackupEngineSnapshotDeletionQueue&
    snapshotDeletionQueue(const BackupEngineController& engine)
    {
        return engine.snapshotDeletionQueue();
    }

    // Works like the queue accessor above. A caller that needs a fixed view across a reload of the
    // index has to copy it.
    static const BackupEngineManifestIndex& manifestIndex(const BackupEngineController& engine)
    {
        return engine.manifestIndex();
    }
};

// From here on the functions open the wiring to other code. They add no logic, so a change in what
// a part receives belongs in the struct above.
BackupEnginePendingSnapshotDeletionJobNeeds pendingSnapshotDeletionJobNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::pendingSnapshotDeletionJobNeeds(engine);
}

BackupEngineRestoreBrowser::Needs restoreBrowserNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::restoreBrowserNeeds(engine);
}

BackupEngineMultipartNeeds multipartNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::multipartNeeds(engine);
}

BackupEnginePayloadUploadNeeds payloadUploadNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::payloadUploadNeeds(engine);
}

BackupEngineSnapshotRestore::Needs snapshotRestoreNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::snapshotRestoreNeeds(engine);
}

// Returns the values of this moment. Code that runs later or more than once should take
// heldBackupConfigurationReader instead.
BackupEngineConfiguration heldBackupConfiguration(const BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::heldBackupConfiguration(engine);
}

BackupEngineSeedRecovery::Needs seedRecoveryNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::seedRecoveryNeeds(engine);
}

std::function<BackupEngineConfiguration()> heldBackupConfigurationReader(const BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::heldBackupConfigurationReader(engine);
}

// Needs no wiring, since it calls the controller directly. The environment is fetched at each
// call, so one that was set or replaced later is found, and the shared pointer keeps it alive
// while the caller uses it.
std::function<std::shared_ptr<BackupEngineRunsEnvironment>()>
runsEnvironmentReader(const BackupEngineController& engine)
{
    return [&engine] { return engine.runsEnvironment(); };
}

BackupEngineRecoveryCheckpoints::Needs recoveryCheckpointNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::recoveryCheckpointNeeds(engine);
}

BackupEngineCompaction::Needs compactionNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::compactionNeeds(engine);
}

// Takes the reader by value and moves it through both layers. Whatever the reader captures has to
// stay valid for as long as the engine may call it.
void installWarpManifestMirrorReader(BackupEngineController& engine,
                                     std::function<BackupEngineWarpManifestMirror()> reader)
{
    BackupEngineControllerPartWiring::installWarpManifestMirrorReader(engine, std::move(reader));
}

RenterdCompactionEnvironmentNeeds renterdCompactionEnvironmentNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::renterdCompactionEnvironmentNeeds(engine);
}

BackupEngineSnapshotDeletion::Needs snapshotDeletionNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::snapshotDeletionNeeds(engine);
}

BackupEngineRetention::Needs retentionNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::retentionNeeds(engine);
}

// The bundle built here can create manifest publications, which makes it the link to
// BackupEngineControllerManifestPublication.
RenterdBackupEngineRunsEnvironment::Needs renterdRunsEnvironmentNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::renterdRunsEnvironmentNeeds(engine);
}

RenterdLaunchStartupEnvironment::EngineNeeds launchStartupEngineNeeds(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::launchStartupEngineNeeds(engine);
}

BackupEngineWarpReuseSources warpReuseSources(BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::warpReuseSources(engine);
}

// The name differs from the wiring function's, as does that of the index accessor below. Both
// return references into the controller, so they must not be called on a temporary or kept beyond
// its life.
const BackupEngineSnapshotDeletionQueue&
backupEngineSnapshotDeletionQueue(const BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::snapshotDeletionQueue(engine);
}

const BackupEngineManifestIndex& backupEngineManifestIndex(const BackupEngineController& engine)
{
    return BackupEngineControllerPartWiring::manifestIndex(engine);
}

} // namespace tess
