// The way back of a setup change that did not commit: the archived setup installed again (its daemon
// folder handed over in one exchange, its engine, Zira, settings and seed), its daemon brought up again
// from it, both for a failure under the setup rollback journal and for the launch after a stop; and the
// clean-up after a committed reset that kept the seed.

#include "recovery-lab/TessellariumRecoveryLabController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "recovery-lab/TessellariumRecoveryLabPrivateStateCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSetupChangeSupport.h"
#include "recovery-lab/TessellariumSavedSetupArchivedPreferences.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHandOffStage = "Restore saved setup";
constexpr const char* kReplacementCandidatePrefix = ".tessellarium-renterd-replacement-";
constexpr const char* kAnchorJournalName = "RecoveryAnchorJournal.json";
constexpr const char* kPreservedConsensusFolderName = "RecoveredActiveConsensusAfterCrash";
constexpr const char* kDatabaseFileNames[] = {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"};

bool isConsensusItem(const fs::path& entry)
{
    return entry.filename().string().starts_with("consensus.db");
}

// The candidate's name comes from the rollback archive of the change, so that a candidate a stop left
// behind is found and removed by the next hand-off under the same journal.
std::string replacementCandidateName(const std::string& rollbackArchivePath)
{
    return kReplacementCandidatePrefix +
           crypto::sha256Hex(crypto::bytesOf(rollbackArchivePath)).substr(0, 20);
}

} // namespace

void TessellariumRecoveryLabController::handOffDaemonDataFolder(
    const fs::path& archive, const std::optional<fs::path>& consensusCompatibleRoot)
{
    const auto daemon =
        archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory() : std::nullopt;
    if (!daemon)
        throw BackupEngineError::stageFailed(kHandOffStage, "The program's folders are not available.");
    const auto active = daemon->lexically_normal();
    // Only a change that a launch can undo may replace the daemon's folder: the journal names the
    // archive that holds the setup being replaced.
    const auto journal = stateFiles_.readSetupRollbackJournal();
    if (!journal)
        throw BackupEngineError::stageFailed(
            kHandOffStage,
            "The renterd state replacement has no verified rollback journal. Active state was not changed.");
    const auto candidate =
        (active.parent_path() / replacementCandidateName(journal->rollbackArchivePath)).lexically_normal();
    if (candidate.parent_path() != active.parent_path())
        throw BackupEngineError::stageFailed(
            kHandOffStage,
            "The renterd replacement candidate path is outside Tessellarium Application Support.");
    removeItemIfPresent(candidate);
    fs::create_directories(candidate.parent_path());
    try {
        if (recoverylab::existsUnfollowed(archive / "Renterd"))
            copyPrivateState(archive / "Renterd", candidate, [this] { noteDurableStep("item-copied"); });
        else
            fs::create_directory(candidate);
        if (consensusCompatibleRoot)
            takeConsensusCompatibleDatabase(candidate, *consensusCompatibleRoot);
        // The chain data is always the active one: an archive's own never replaces it.
        std::vector<fs::path> archivedChainData;
        for (const auto& entry : fs::directory_iterator(candidate))
            if (isConsensusItem(entry.path()))
                archivedChainData.push_back(entry.path());
        for (const auto& entry : archivedChainData)
            fs::remove_all(entry);
        if (recoverylab::existsUnfollowed(active))
            for (const auto& entry : fs::directory_iterator(active))
                if (isConsensusItem(entry.path()))
                    copyPrivateState(entry.path(), candidate / entry.path().filename(),
                                     [this] { noteDurableStep("item-copied"); });
        ensureReplacementRootIsOwnerOnly(candidate);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(candidate, ignored);
        throw;
    }
    noteDurableStep("candidate-sealed");
    if (!recoverylab::existsUnfollowed(active)) {
        fs::rename(candidate, active);
        (void)syncFolder(active.parent_path());
        noteDurableStep("state-installed");
        return;
    }
    try {
        exchangeItems(candidate, active);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(candidate, ignored);
        throw;
    }
    (void)syncFolder(active.parent_path());
    noteDurableStep("state-installed");
    // The candidate's name now holds the replaced state.
    std::error_code removal;
    fs::remove_all(candidate, removal);
    if (removal)
        environment_.appendActivityLogEntry(
            kLogSource, "error",
            "The saved setup activated atomically, but old renterd state cleanup will retry later: " +
                removal.message());
}

void TessellariumRecoveryLabController::takeConsensusCompatibleDatabase(const fs::path& candidate,
                                                                        const fs::path& root)
{
    // The metadata database that matches the chain data in force replaces the archive's own; the
    // bootstrap state that came with the archive's database belongs to it and goes too.
    const auto database = candidate / "db";
    for (const char* name : kDatabaseFileNames)
        removeItemIfPresent(database / name);
    const auto standardizedRoot = root.lexically_normal();
    const auto source = (standardizedRoot / "Renterd" / "db").lexically_normal();
    const auto rootText = standardizedRoot.string();
    const auto prefix = rootText.ends_with('/') ? rootText : rootText + "/";
    if (!(source / "db.sqlite").string().starts_with(prefix) ||
        !recoverylab::existsUnfollowed(source / "db.sqlite"))
        throw BackupEngineError::stageFailed(
            kHandOffStage,
            "The current setup could not provide its consensus-compatible renterd rollback database.");
    fs::create_directories(database);
    for (const char* name : kDatabaseFileNames)
        if (recoverylab::existsUnfollowed(source / name))
            copyPrivateState(source / name, database / name, [this] { noteDurableStep("item-copied"); });
    removeItemIfPresent(candidate / "RecoveryBootstrap");
}

void TessellariumRecoveryLabController::preserveActiveConsensusAfterCrash(const fs::path& archive)
{
    const auto daemon =
        archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory() : std::nullopt;
    if (!daemon || !recoverylab::existsUnfollowed(*daemon) ||
        recoverylab::existsUnfollowed(*daemon / "consensus.db"))
        return;
    // A daemon folder left without chain data takes the chain data the archive preserved. An archive
    // without any (the setup it holds never had a chain, as a first run's) leaves the folder so and the
    // daemon syncs its chain anew; anything else standing there that cannot be listed as a folder (a
    // link included) refuses the restore with its listing error.
    const auto preserved = archive / kPreservedConsensusFolderName;
    struct stat status {};
    const bool found = ::lstat(preserved.c_str(), &status) == 0;
    if (!found && errno == ENOENT)
        return;
    if (found && S_ISLNK(status.st_mode))
        throw fs::filesystem_error("directory iterator cannot open directory", preserved,
                                   std::make_error_code(std::errc::not_a_directory));
    for (const auto& entry : fs::directory_iterator(preserved))
        if (isConsensusItem(entry.path()))
            copyItemPreservingMetadata(entry.path(), *daemon / entry.path().filename());
}

void TessellariumRecoveryLabController::reinstallArchivedSetup(
    const fs::path& archive, const std::optional<std::string>& seed,
    const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization)
{
    auto& s = archiveServices_;
    const auto folder = programFolder();
    if (!folder)
        throw BackupEngineError::stageFailed(kHandOffStage, "The program's folders are not available.");
    installArchivedState(archive, std::nullopt, seed ? std::optional(normalizedSeedPhrase(*seed)) : seed,
                         authorization);
    const auto engine = *folder / "BackupEngine";
    // The engine takes up the anchor journal that came back with its folder, so that the checkpoints
    // it names count again.
    const auto anchors = engine / kAnchorJournalName;
    std::error_code error;
    if (s.importRecoveryAnchorJournal && fs::exists(anchors, error))
        s.importRecoveryAnchorJournal(anchors);
}

QCoro::Task<void> TessellariumRecoveryLabController::startFromRestoredSetup(bool hasArchivedSeed,
                                                                            std::stop_token token)
{
    auto& s = archiveServices_;
    setStatusDescription("Starting Ziz3 Oreve from restored saved setup.");
    // The put-back state is the archived one: nothing of a seed recovery's no-spend state stays on it.
    if (s.restoreArchivedDaemonState)
        s.restoreArchivedDaemonState();
    // Applied again whatever the daemon does; each records its own failure.
    const auto applyPolicyAndPreset = [&]() -> QCoro::Task<void> {
        for (const auto* apply : {&s.applyInternetPolicy, &s.applyRedundancyPreset}) {
            if (!*apply)
                continue;
            try {
                auto applying = (*apply)();
                co_await applying;
            } catch (...) {
            }
        }
    };
    const auto refresh = [&]() -> QCoro::Task<void> {
        if (!s.requestLiveStateRefresh || token.stop_requested())
            co_return;
        try {
            auto refreshing = s.requestLiveStateRefresh();
            co_await refreshing;
        } catch (...) {
        }
    };
    if (!hasArchivedSeed) {
        // A first-run setup has no account: its daemon stays stopped.
        co_await refresh();
        co_await applyPolicyAndPreset();
        setStatusDescription("Restored the empty first-run setup without creating an account.");
        co_return;
    }
    try {
        if (s.startRestoredSetupDaemon) {
            auto starting = s.startRestoredSetupDaemon(token);
            co_await starting;
        } else if (s.startDaemonIfAllowed) {
            s.startDaemonIfAllowed();
        }
    } catch (...) {
        if (s.finishFreshConsensusTransition)
            s.finishFreshConsensusTransition();
        throw;
    }
    co_await refresh();
    co_await applyPolicyAndPreset();
    if (s.setNeedsSeedRecoveryAfterLocalReset)
        s.setNeedsSeedRecoveryAfterLocalReset(false);
    if (s.finishFreshConsensusTransition)
        s.finishFreshConsensusTransition();
}

QCoro::Task<void> TessellariumRecoveryLabController::stopDaemonBeforeItsFolderMoves(std::stop_token token)
{
    auto& s = archiveServices_;
    auto stopping = s.stopDaemon(token);
    co_await std::move(stopping);
    if (!s.isDaemonStillRunning)
        co_return;
    // A daemon that outlived its stop would go on writing into the folder the change moves away, and
    // open what is put in its place: lost or mixed metadata. A daemon that ended after all (its stop
    // said nothing either way) lets the change go on.
    auto asking = s.isDaemonStillRunning(token);
    if (co_await std::move(asking))
        throw BackupEngineError::stageFailed(
            "Recovery Lab",
            "Ziz3 Oreve is still running after it was asked to stop, so nothing of the setup was moved.");
}

QCoro::Task<void> TessellariumRecoveryLabController::rollBackUncommittedArchiveReset(
    const TessellariumRecoveryLabArchiveManifest& archive, bool replacementActive, bool& replacementPending)
{
    auto& s = archiveServices_;
    const fs::path folder(archive.archivePath);
    writeFreshSetupFailureEvidence(folder);
    const auto archivedSeed = archivedSeedOf(archive);
    // Nothing starts the daemon on the state while it goes back.
    if (!replacementActive && s.beginStateReplacement) {
        s.beginStateReplacement();
        replacementPending = true;
    }
    auto stopping = stopDaemonBeforeItsFolderMoves({});
    co_await stopping;
    // The chain data first, then the setup that used it; the archive is copied, so it stays whole.
    putBackChainDataOfUncommittedReset();
    reinstallArchivedSetup(folder, archivedSeed);
    if (replacementPending && s.endStateReplacement)
        s.endStateReplacement(!archivedSeed.has_value());
    replacementPending = false;
    auto starting = startFromRestoredSetup(archivedSeed.has_value(), {});
    co_await starting;
    stateFiles_.removeSetupRollbackJournal();
    noteDurableStep("journal-removed");
}

QCoro::Task<void> TessellariumRecoveryLabController::rollBackToArchiveAtLaunch(
    const TessellariumRecoveryLabArchiveManifest& manifest, const std::optional<std::string>& seed,
    bool& replacing)
{
    auto& s = archiveServices_;
    const auto archives = archivesDirectory();
    if (!archives || !s.stopDaemon)
        throw BackupEngineError::stageFailed(kHandOffStage, "Restoring a saved setup is not available.");
    const fs::path archive = fs::path(manifest.archivePath).lexically_normal();
    // While the state is replaced nothing starts the daemon on it; a failure part-way leaves automatic
    // starts off, and the journal for the next launch.
    // A caller that began the replacement stopped the daemon after it.
    const bool stopped = replacing;
    if (!replacing && s.beginStateReplacement) {
        s.beginStateReplacement();
        replacing = true;
    }
    std::exception_ptr failure;
    try {
        if (!stopped) {
            auto stop = stopDaemonBeforeItsFolderMoves({});
            co_await stop;
        }
        putBackChainDataOfUncommittedReset();
        // The archive is copied, not moved, so a run that stops here again starts over from the same
        // archive, and it stays a saved setup afterwards.
        reinstallArchivedSetup(archive, seed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (replacing && s.endStateReplacement)
        s.endStateReplacement(failure || !seed);
    replacing = false;
    if (failure)
        std::rethrow_exception(failure);
    auto starting = startFromRestoredSetup(seed.has_value(), {});
    co_await starting;
    if (stateFiles_.setupRollbackJournalExists()) {
        stateFiles_.removeSetupRollbackJournal();
        noteDurableStep("journal-removed");
    }
}

QCoro::Task<TessellariumRecoveryLabRollbackOutcome>
TessellariumRecoveryLabController::rollBackHeldSetupArchive(std::exception_ptr cause)
{
    const auto causeText = engineErrorText(cause);
    std::optional<TessellariumRecoveryLabArchiveManifest> manifest;
    std::exception_ptr rollbackFailure;
    try {
        const auto journal = stateFiles_.readSetupRollbackJournal();
        if (!journal)
            co_return TessellariumRecoveryLabRollbackOutcome{cause};
        if (!archiveServices_.stopDaemon)
            throw BackupEngineError::stageFailed("Recovery Lab", "Restoring a saved setup is not available.");
        manifest = stateFiles_.readArchiveManifest(fs::path(journal->rollbackArchivePath).lexically_normal());
        // Nothing may start a fresh daemon while the archived setup goes back.
        if (archiveServices_.finishFreshConsensusTransition)
            archiveServices_.finishFreshConsensusTransition();
        bool replacementPending = false;
        std::exception_ptr failure;
        try {
            auto rollingBack = rollBackUncommittedArchiveReset(*manifest, false, replacementPending);
            co_await rollingBack;
        } catch (...) {
            failure = std::current_exception();
        }
        if (replacementPending && archiveServices_.endStateReplacement)
            archiveServices_.endStateReplacement(true);
        if (failure)
            std::rethrow_exception(failure);
    } catch (...) {
        rollbackFailure = std::current_exception();
    }
    const auto where = manifest ? manifest->archivePath : std::string("its saved setup");
    if (rollbackFailure)
        // The journal and the archive stay: the next launch takes the rollback up again.
        co_return TessellariumRecoveryLabRollbackOutcome{
            reportFailedArchiveRollback(causeText, rollbackFailure, where)};
    logAutomaticArchiveRollback(where);
    environment_.appendActivityLogEntry(kLogSource, "error",
                                        "Recovery Lab archive/reset failed: " + causeText +
                                            " Tessellarium restored the exact archived setup automatically.");
    co_return TessellariumRecoveryLabRollbackOutcome{std::make_exception_ptr(BackupEngineError::stageFailed(
        "Recovery Lab",
        "The setup transition could not be committed. Tessellarium restored the exact archived "
        "setup automatically. Cause: " +
            causeText))};
}

void TessellariumRecoveryLabController::removeSupersededLocalArtifactsAfterReset()
{
    constexpr const char* source = "Reset";
    auto& s = archiveServices_;
    if (s.removeAllSettings) {
        if (const auto failure = recoverylab::failureOf([&] { s.removeAllSettings(); }))
            environment_.appendActivityLogEntry(
                source, "error",
                "Local reset committed, but app settings cleanup needs attention: " +
                    engineErrorText(failure));
    }
    const auto folder = programFolder();
    if (!folder)
        return;
    const auto remains = [&](const fs::path& path, const std::exception_ptr& failure) {
        environment_.appendActivityLogEntry(
            source, "error",
            "Local reset committed, but a superseded local artifact remains at " + path.string() + ": " +
                engineErrorText(failure));
    };
    // The saved setups the reset made obsolete: those of the kept seed (its account is recovered from the
    // seed) and those without a seed. A saved setup of another seed holds the only copy of that seed on
    // this computer, so it stays, as does one whose seed cannot be read or that a journal still protects.
    const auto archives = *folder / "RecoveryLabArchives";
    if (recoverylab::existsUnfollowed(archives)) {
        std::vector<TessellariumRecoveryLabArchiveManifest> inventory;
        std::set<std::string> protectedPaths;
        std::optional<std::string> keptSeed;
        const auto unreadable = recoverylab::failureOf([&] {
            inventory = stateFiles_.strictArchiveInventory(archives);
            protectedPaths = protectedArchivePaths();
            if (s.readActiveSeed)
                keptSeed = s.readActiveSeed();
        });
        if (unreadable) {
            remains(archives, unreadable);
        } else {
            const auto kept = keptSeed ? normalizedSeedPhrase(*keptSeed) : std::string();
            bool keptAny = false;
            for (const auto& manifest : inventory) {
                std::optional<std::string> archived;
                const bool seedUnreadable =
                    static_cast<bool>(recoverylab::failureOf([&] { archived = archivedSeedOf(manifest); }));
                const bool obsolete =
                    !seedUnreadable && !protectedPaths.contains(manifest.archivePath) &&
                    (!archived || (!kept.empty() && normalizedSeedPhrase(*archived) == kept));
                if (!obsolete) {
                    keptAny = true;
                    environment_.appendActivityLogEntry(
                        source, "action",
                        "Kept the saved setup at " + manifest.archivePath +
                            " after the local reset because it holds another account's seed, a seed that "
                            "could not be read, or the rollback of an unfinished setup change.");
                    continue;
                }
                if (const auto failure =
                        recoverylab::failureOf([&] { discardArchiveFolder(manifest.archivePath); })) {
                    keptAny = true;
                    remains(manifest.archivePath, failure);
                } else {
                    noteDurableStep("artifact-removed");
                }
            }
            if (!keptAny)
                if (const auto failure = recoverylab::failureOf([&] { fs::remove_all(archives); }))
                    remains(archives, failure);
        }
    }
    const auto diagnostics = *folder / "Diagnostics";
    if (recoverylab::existsUnfollowed(diagnostics))
        if (const auto failure = recoverylab::failureOf([&] { fs::remove_all(diagnostics); }))
            remains(diagnostics, failure);
}

} // namespace tess
