#include "recovery-lab/TessellariumRecoveryLabController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "core/TessellariumSettingsStore.h"
#include "core/runtime/RunDetached.h"
#include "engine/model/TessellariumRecoveryLabArchiveValidation.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Paths.h"
#include "recovery-lab/TessellariumRecoveryLabSeedFingerprint.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;

namespace {

// Presence of a directory entry whatever it is: a link is not followed, so a dangling one counts.
bool recoveryLabEntryExists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::optional<std::string> readDefaultActiveWalletSeedPhrase()
{
    if (TessellariumOwnerMutationFreezeGate::shared().isActive()) {
        // The owner freeze forbids any write, so the keychain item is read as it is; the read takes
        // the seed lock itself (holding it here as well deadlocked the lookup and every later seed read).
        return readActiveWalletSeedPhrase();
    }
    return readCachedActiveWalletSeed();
}

TessellariumRecoveryLabSeedIdentity computeActiveSeedIdentity(
    const std::function<std::optional<std::string>()>& readPhrase)
{
    std::optional<std::string> phrase;
    try {
        phrase = readPhrase();
    } catch (...) {
        // A seed that cannot be read is shown as no seed.
        phrase.reset();
    }
    if (!phrase)
        return {};
    return {true, recoveryLabSeedFingerprint(*phrase)};
}

} // namespace

TessellariumRecoveryLabController& TessellariumRecoveryLabController::shared()
{
    static TessellariumRecoveryLabController controller(TessellariumSettingsStore::shared());
    return controller;
}

TessellariumRecoveryLabController::TessellariumRecoveryLabController(
    TessellariumSettingsProviding& settings, TessellariumRecoveryLabEnvironment environment)
    : userDefaults_(settings), environment_(std::move(environment)),
      stateFiles_({[this] { return programFolder(); }, [this] { refreshSeedAndSavedSetups(); },
                   [this] {
                       return archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory()
                                                                   : std::nullopt;
                   },
                   [](const std::string& key) { return restorableSettingsKeys().contains(key); },
                   [this] { return sharedWarpRoot(); }})
{
    if (!environment_.programFolder)
        environment_.programFolder = [] { return std::optional<fs::path>(paths::applicationSupport()); };
    if (!environment_.readActiveWalletSeedPhrase)
        environment_.readActiveWalletSeedPhrase = readDefaultActiveWalletSeedPhrase;
    if (!environment_.appendActivityLogEntry)
        environment_.appendActivityLogEntry = [](const std::string& source, const std::string& kind,
                                                 const std::string& message) {
            TessellariumActivityLogStore::shared().append(
                source, kind == "error" ? TessellariumActivityLogEntryKind::error : TessellariumActivityLogEntryKind::action,
                message);
        };

    refreshSeedAndSavedSetups();

    // The rollback journal's test creates the program folder first, so the test of the consensus
    // journal must come first to see the folder as it was left.
    const bool consensusTransition = consensusTransitionJournalExists();
    const bool setupRollback = setupRollbackJournalExists(true);
    // The recovery acts through the saved setups' neighbours, so it starts once they are installed (the
    // composition root installs them right after construction).
    transitionRecoveryIsDue_ = consensusTransition || setupRollback;
}

void TessellariumRecoveryLabController::installArchiveServices(
    TessellariumRecoveryLabArchiveServices services)
{
    archiveServices_ = std::move(services);
    if (!transitionRecoveryIsDue_) {
        removeLeftoverArchiveWork();
        return;
    }
    transitionRecoveryIsDue_ = false;
    transitionRecoveryTask_ = TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
        if (token.stop_requested())
            co_return;
        auto recovery = recoverInterruptedSetupTransition();
        co_await std::move(recovery);
    });
}

TessellariumRecoveryLabController::~TessellariumRecoveryLabController()
{
    // The tasks refer to this controller; they are stopped before it goes.
    transitionRecoveryTask_.cancel();
    activeSeedRefreshTask_.cancel();
}

void TessellariumRecoveryLabController::removeLeftoverArchiveWork()
{
    // Without a journal no unfinished change owns them: an archive copy a stop left before its commit,
    // or an archive a stop left while it was discarded. While a Fresh Installation freezes the owner's
    // state they stay as they are, as everything of that state does.
    const auto& frozen = archiveServices_.freshInstallationFreezeIsActive;
    if (!frozen || frozen())
        return;
    if (stateFiles_.setupRollbackJournalExists() || stateFiles_.consensusTransitionJournalExists())
        return;
    const auto archives = archivesDirectory();
    if (!archives)
        return;
    std::error_code error;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(*archives, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(".staging-") || name.starts_with(".discarded-"))
            leftovers.push_back(it->path());
    }
    for (const auto& leftover : leftovers) {
        std::error_code removal;
        fs::remove_all(leftover, removal);
        if (removal)
            environment_.appendActivityLogEntry(
                "Setup", "error", "An unfinished archive folder could not be removed: " + removal.message());
    }
}

void TessellariumRecoveryLabController::ensureNoOtherCoreOperationIsActive(
    const std::function<void(const std::string& action, bool toleratesHeldSeedRecovery)>& servicesCheck,
    const std::string& action, bool toleratesHeldSeedRecovery) const
{
    const auto& warpBusy = archiveServices_.warpIsWarpingOrRestoring;
    if (liveState.get().isRunning || (warpBusy && warpBusy()))
        throw BackupEngineError::stageFailed(kLogSource,
                                             "Cannot " + action + " while another core operation is active.");
    servicesCheck(action, toleratesHeldSeedRecovery);
}

std::optional<fs::path> TessellariumRecoveryLabController::programFolder() const
{
    try {
        auto folder = environment_.programFolder();
        if (folder)
            return folder->lexically_normal();
    } catch (...) {
        // No Application Support folder: nothing of the Recovery Lab can be there.
    }
    return std::nullopt;
}

std::optional<fs::path> TessellariumRecoveryLabController::archivesDirectory() const
{
    const auto folder = programFolder();
    if (!folder)
        return std::nullopt;
    const auto archives = *folder / kArchivesFolderName;
    std::error_code error;
    fs::create_directories(archives, error);
    if (error || !fs::is_directory(archives, error))
        return std::nullopt;
    return archives;
}

fs::path TessellariumRecoveryLabController::archivesFolder() const
{
    const auto archives = archivesDirectory();
    if (!archives)
        throw BackupEngineError::stageFailed(kLogSource, "The Recovery Lab archives folder is not available.");
    return *archives;
}

bool TessellariumRecoveryLabController::consensusTransitionJournalExists() const
{
    const auto folder = programFolder();
    return folder && recoveryLabEntryExists(*folder / kConsensusTransitionJournalFileName);
}

bool TessellariumRecoveryLabController::setupRollbackJournalExists(bool createsProgramFolder) const
{
    const auto folder = programFolder();
    if (!folder)
        return false;
    if (createsProgramFolder) {
        std::error_code error;
        fs::create_directories(*folder, error);
        if (error)
            return false;
    }
    return recoveryLabEntryExists(*folder / kSetupRollbackJournalFileName);
}

std::vector<TessellariumRecoveryLabArchiveManifest> TessellariumRecoveryLabController::listArchiveManifests()
{
    std::vector<TessellariumRecoveryLabArchiveManifest> manifests;
    const auto root = archivesDirectory();
    if (!root)
        return manifests;
    std::error_code error;
    for (fs::directory_iterator entry(*root, error), end; !error && entry != end; entry.increment(error)) {
        try {
            // The strict reader: a manifest that is a link, a pipe or a device, or larger than any
            // manifest, is refused before it is opened or read.
            manifests.push_back(stateFiles_.readArchiveManifest(entry->path(), entry->path(), *root));
        } catch (...) {
            // An unreadable or invalid archive folder is not a saved setup; it is left alone.
        }
    }
    return manifests;
}

std::vector<TessellariumRecoveryLabArchiveManifest>
TessellariumRecoveryLabController::strictArchiveInventory()
{
    return stateFiles_.strictArchiveInventory(stateFiles_.archivesDirectory());
}

void TessellariumRecoveryLabController::refreshArchiveSummary()
{
    auto manifests = listArchiveManifests();
    update([&](auto& s) { s.archiveCount = static_cast<std::int64_t>(manifests.size()); });

    std::stable_sort(manifests.begin(), manifests.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
    update([&](auto& s) {
        if (manifests.empty()) {
            s.latestArchivePath.reset();
            s.latestArchiveCreatedAt.reset();
            s.latestArchivedSeedPath.reset();
        } else {
            s.latestArchivePath = manifests.front().archivePath;
            s.latestArchiveCreatedAt = manifests.front().createdAt;
            s.latestArchivedSeedPath = manifests.front().archivedSeedCopyPath;
        }
    });

    bool consensusKept = false;
    if (const auto folder = programFolder()) {
        for (const char* name : {"consensus.db", "consensus.db-wal", "consensus.db-shm"}) {
            std::error_code error;
            if (fs::exists(*folder / "Renterd" / name, error)) {
                consensusKept = true;
                break;
            }
        }
    }
    update([&](auto& s) { s.activeConsensusKept = consensusKept; });

    const bool pending = consensusTransitionJournalExists() || setupRollbackJournalExists(false);
    update([&](auto& s) { s.hasPendingConsensusTransitionRecovery = pending; });
}

void TessellariumRecoveryLabController::publishActiveSeedIdentity(const TessellariumRecoveryLabSeedIdentity& identity)
{
    update([&](auto& s) { s.activeSeedExists = identity.exists; });
    update([&](auto& s) { s.activeSeedFingerprint = identity.fingerprint; });
    update([&](auto& s) { s.didFinishActiveSeedLookup = true; });
}

void TessellariumRecoveryLabController::refreshSeedAndSavedSetups()
{
    refreshArchiveSummary();
    activeSeedRefreshTask_.cancel();
    activeSeedRefreshTask_ = TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
        auto read = environment_.readActiveWalletSeedPhrase;
        auto lookup = runDetached([read] { return computeActiveSeedIdentity(read); }, token);
        const auto identity = co_await std::move(lookup);
        // Only the newest lookup publishes; a cancelled one ends at its wait above or here.
        if (token.stop_requested())
            co_return;
        publishActiveSeedIdentity(identity);
    });
}

QCoro::Task<void> TessellariumRecoveryLabController::recoverInterruptedSetupTransition()
{
    constexpr const char* detail = "Recovering an interrupted setup transition.";
    auto& s = archiveServices_;
    update([](auto& state) {
        state.isRunning = true;
        state.lastErrorDescription.reset();
    });
    setStatusDescription(detail);
    try {
        if (!s.freshInstallationFreezeIsActive || !s.beginReflectedSeedRecovery)
            throw BackupEngineError::stageFailed(kLogSource,
                                                 "Recovering an interrupted setup change is not available.");
        // The gate refuses the run while a Fresh Installation freezes the owner's state; the same refusal
        // is made here first, so that no gate in the gate's place lets the run touch a frozen state.
        if (s.freshInstallationFreezeIsActive())
            throw TessellariumOwnerMutationFreezeGate::freezeError(
                TessellariumOperationGate::operationTitle(TessellariumOperationKind::seedRecovery));
        s.beginReflectedSeedRecovery(detail);
    } catch (...) {
        // Nothing was touched and no run holds the gate: the journals stay for a launch that may act on
        // them.
        const auto text = engineErrorText(std::current_exception());
        update([&](auto& state) {
            state.isRunning = false;
            state.lastErrorDescription = text;
            state.interruptedChangeOutcome = kInterruptedChangeLeft;
        });
        setStatusDescription("Interrupted setup recovery remains frozen.");
        co_return;
    }
    archiveRunHoldsGate_ = true;
    if (s.cancelPendingMaintenanceJobs)
        s.cancelPendingMaintenanceJobs();

    std::exception_ptr failure;
    // Held while the setup is put back, let go in the reverse order on every way out.
    std::vector<std::shared_ptr<void>> warpLocks;
    // Whether this run has the daemon's state replacement begun; a failure ends it with automatic starts
    // suppressed, so that the daemon stays stopped on a state that is only partly put back.
    bool replacing = false;
    try {
        const auto rollback = stateFiles_.readSetupRollbackJournal();
        const auto transition = stateFiles_.readConsensusTransitionJournal();
        if (rollback || transition) {
            if (s.acquireWarpLock)
                for (const char* name : {"warp-mutation.lock", "warp-cached-items.lock"}) {
                    auto acquiring = s.acquireWarpLock(name, std::chrono::seconds(30), {});
                    warpLocks.push_back(co_await std::move(acquiring));
                }
            using Phase = TessellariumRecoveryLabConsensusTransitionPhase;
            if (transition && transition->phase == Phase::replacementCommitted) {
                // The new setup was committed: only the clean-up of the old consensus was left.
                if (rollback)
                    stateFiles_.removeSetupRollbackJournal();
                stateFiles_.discardSupersededConsensus();
                if (s.startDaemonIfAllowed)
                    s.startDaemonIfAllowed();
                setStatusDescription("Finished cleanup for the committed fresh setup.");
                update([](auto& state) { state.interruptedChangeOutcome = kInterruptedChangeFinished; });
                environment_.appendActivityLogEntry(
                    kLogSource, "action",
                    "Finished an interrupted committed setup transaction without rolling back the verified "
                    "replacement.");
            } else {
                // The archive to return to: the setup rollback journal's, else the transition's own
                // (kept as a saved setup afterwards).
                TessellariumRecoveryLabArchiveTransactionJournal journal;
                if (rollback) {
                    journal = *rollback;
                } else {
                    journal.version = 1;
                    journal.createdAt = transition->createdAt;
                    journal.rollbackArchivePath = transition->archivePath;
                    journal.purpose = TessellariumRecoveryLabArchiveTransactionPurpose::restoreSavedSetup;
                }
                // Only an archive of an earlier build that was never committed is settled from its
                // staging folder; any other is read with its seed before the first file changes, so that
                // an archive that went after its commit, or one that cannot be read, leaves both journals
                // and the state as they are.
                const bool staged = rollback && uncommittedRollbackArchiveStaging(*rollback).has_value();
                std::optional<TessellariumRecoveryLabArchiveManifest> manifest;
                std::optional<std::string> seed;
                const auto readArchive = [&] {
                    manifest = stateFiles_.readArchiveManifest(
                        fs::path(journal.rollbackArchivePath).lexically_normal());
                    seed = archivedSeedOf(*manifest);
                };
                if (!staged)
                    readArchive();
                if (transition || !staged) {
                    // The replacement begins before the daemon stops: from then on nothing starts it, and
                    // no automatic maintenance edits the chain data, while the old consensus files go
                    // back (before the setup that used them does) and the setup after them.
                    if (!s.stopDaemon)
                        throw BackupEngineError::stageFailed("Recovery Lab",
                                                             "Restoring a saved setup is not available.");
                    if (s.beginStateReplacement) {
                        s.beginStateReplacement();
                        replacing = true;
                    }
                    auto stopping = stopDaemonBeforeItsFolderMoves({});
                    co_await std::move(stopping);
                    if (transition)
                        stateFiles_.rollBackFreshSetupConsensusTransition(
                            [this] { noteDurableStep("consensus-restored"); });
                }
                // The daemon's folder is replaced only under a setup rollback journal; a transition left
                // without one gets the journal of its own archive first, so that a stop during the way
                // back is again found at the next launch.
                if (!rollback) {
                    stateFiles_.writeSetupRollbackJournal(journal.rollbackArchivePath, std::nullopt,
                                                          journal.purpose);
                    noteDurableStep("journal-written");
                }
                if (!staged || !settleUncommittedRollbackArchive(*rollback)) {
                    if (!manifest)
                        readArchive();
                    auto rollingBack = rollBackToArchiveAtLaunch(*manifest, seed, replacing);
                    co_await std::move(rollingBack);
                    environment_.appendActivityLogEntry(kLogSource, "action",
                                                        "Recovered an interrupted setup transaction from " +
                                                            journal.rollbackArchivePath + ".");
                } else if (replacing) {
                    // The setup stayed in place; its daemon stays stopped as the consensus rollback left it.
                    replacing = false;
                    if (s.endStateReplacement)
                        s.endStateReplacement(true);
                }
                setStatusDescription("Recovered the setup that was active before interruption.");
                update([](auto& state) { state.interruptedChangeOutcome = kInterruptedChangeRolledBack; });
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (replacing && s.endStateReplacement)
        s.endStateReplacement(true);
    while (!warpLocks.empty())
        warpLocks.pop_back();
    if (!failure)
        removeLeftoverArchiveWork();
    if (failure) {
        const auto text = engineErrorText(failure);
        update([&](auto& state) {
            state.lastErrorDescription = text;
            state.interruptedChangeOutcome = kInterruptedChangeLeft;
        });
        setStatusDescription("Interrupted setup recovery needs attention.");
        environment_.appendActivityLogEntry(
            kLogSource, "error", "Could not recover an interrupted fresh-setup transaction safely: " + text);
    }
    finishArchiveRun();
}

} // namespace tess
