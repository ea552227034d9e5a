#pragma once

// Where the Recovery Lab keeps its archives and journals in the program's folder, and the verified
// operations on them that make a setup change resumable after a crash at any point:
// - the locations (the archive root, the journals, the consensus transition folder), archive paths
//   confined strictly to the archive root, the strict inventory of that root and the exact digest of a
//   manifest;
// - the presence tests and the strict readers of the two journals and of an archive manifest;
// - the setup rollback journal, written exclusively, owner-only and flushed before any active state
//   changes, and removed only by compare-and-delete once the new setup is committed;
// - the consensus transition: the daemon's consensus files moved aside under their own journal, the
//   replacement committed, then the old files discarded, or before the commit put back.
// Refusals are BackupEngineError stageFailed; file-system errors pass through as thrown.

#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The bytes of a trusted file and its status, read without following a link.
struct TessellariumRecoveryLabExactFile {
    std::string bytes;
    struct stat status {};
};

// The setup rollback journal's bytes through an owner-only staging file beside `destination`, synced,
// closed and moved into place only where nothing is yet. Each failing step is its own stageFailed
// ("Recovery Lab transaction"); the staging file never stays.
void writeSetupRollbackJournalExclusively(std::string_view bytes, const std::filesystem::path& destination);

// Reads a regular file of at most `bound` bytes through a descriptor opened without following links;
// its identity (device, inode, size, modification and status-change times) must be the same before and
// after the read. Refusals are stageFailed under `stage`; none when nothing is at the path.
std::optional<TessellariumRecoveryLabExactFile>
readAuthoritativeRecoveryLabFile(const std::filesystem::path& path, std::size_t bound, const char* stage);

// Version 2, archive path canonical and directly inside `archivesRoot`, staged folder canonical and
// directly inside `transitionFolder`, file names unique, plain and of the consensus database. Throws
// stageFailed ("Recovery Lab transition").
void validateConsensusTransitionJournal(const TessellariumRecoveryLabConsensusTransitionJournal& journal,
                                        const std::filesystem::path& archivesRoot,
                                        const std::filesystem::path& transitionFolder);

class TessellariumRecoveryLabStateFiles {
public:
    static constexpr const char* kArchivesFolderName = "RecoveryLabArchives";
    static constexpr const char* kManifestFileName = "TessellariumRecoveryLabArchive.json";
    static constexpr const char* kSetupRollbackJournalFileName = "RecoveryLabArchiveTransaction.json";
    static constexpr const char* kConsensusTransitionJournalFileName = "RecoveryLabConsensusTransition.json";
    static constexpr const char* kConsensusTransitionFolderName = "RecoveryLabConsensusTransition";
    static constexpr std::size_t kJournalBound = 1024 * 1024;

    struct Needs {
        // The program's folder (Application Support/Tessellarium); none when there is none.
        std::function<std::optional<std::filesystem::path>()> programFolder;
        // Runs after the consensus files moved aside, back or away (the summary and seed refresh).
        std::function<void()> consensusTransitionChanged;
        // The daemon's data folder; empty or none: "Renterd" in the program folder.
        std::function<std::optional<std::filesystem::path>()> daemonDataFolder;
        // The settings keys an archive may hold.
        std::function<bool(const std::string& key)> isArchivedSettingsKey;
        // The shared Zira folder; none: no Zira item is managed setup state.
        std::function<std::optional<std::filesystem::path>()> sharedWarpRoot;
    };
    explicit TessellariumRecoveryLabStateFiles(Needs needs);

    // Locations. The program folder throws RenterdServiceError missingApplicationSupportDirectory
    // without one; the archive root is created when missing.
    std::filesystem::path productFolder() const;
    std::filesystem::path applicationSupportItemURL(std::string_view name) const;
    std::filesystem::path archivesDirectory() const;
    // Creates the program folder first.
    std::filesystem::path rollbackJournalURL() const;
    std::filesystem::path consensusTransitionJournalURL() const;
    std::filesystem::path consensusTransitionFolder() const;
    // A standardized existing path strictly inside the archive root ("Setup" refusals).
    std::filesystem::path validatedArchiveURL(std::string_view archivePath) const;
    // Every entry of `root` must be a folder with a valid manifest; the first that is not stops it all.
    std::vector<TessellariumRecoveryLabArchiveManifest>
    strictArchiveInventory(const std::filesystem::path& root) const;
    // The lower-case SHA-256 of the manifest file's exact bytes, refused when it changes while read.
    std::string
    exactSavedSetupManifestSHA256(const TessellariumRecoveryLabArchiveManifest& manifest,
                                  const std::optional<std::filesystem::path>& archiveFolder) const;

    // Presence (a link counts) and the strict readers: none without a file; a link, a folder or an
    // invalid journal throws and is never taken for absent.
    bool setupRollbackJournalExists() const;
    bool consensusTransitionJournalExists() const;
    std::optional<TessellariumRecoveryLabArchiveTransactionJournal> readSetupRollbackJournal() const;
    std::optional<TessellariumRecoveryLabConsensusTransitionJournal> readConsensusTransitionJournal() const;
    TessellariumRecoveryLabArchiveManifest
    readArchiveManifest(const std::filesystem::path& archiveFolder,
                        const std::optional<std::filesystem::path>& expectedArchive = std::nullopt,
                        const std::optional<std::filesystem::path>& archivesRoot = std::nullopt) const;

    // The setup rollback journal. Writing refuses while one exists and needs both archives complete.
    void writeSetupRollbackJournal(const std::filesystem::path& rollbackArchive,
                                   const std::optional<std::string>& selectedArchive,
                                   TessellariumRecoveryLabArchiveTransactionPurpose purpose);
    void removeSetupRollbackJournal();

    // Removes the archived active state (a manifest's movedPaths and archivedUserDefaultsKeys), deepest
    // first, only under a setup rollback journal and only inside the managed setup folders: a direct
    // child of the daemon's folder other than its consensus files, the engine's folder itself, or a
    // direct child of the shared Zira folder other than its lock files. Every
    // path is checked before anything goes; `afterEach` runs after each removal. The settings keys are
    // only checked here: the caller clears them.
    void removeArchivedActiveState(const std::vector<std::string>& paths,
                                   const std::vector<std::string>& keys,
                                   const std::function<void()>& afterEach = {});

    // The consensus transition journal and its folder.
    void writeConsensusTransitionJournal(const TessellariumRecoveryLabConsensusTransitionJournal& journal,
                                         bool replacingExisting);
    void removeConsensusTransitionJournal();
    void removeEmptyConsensusTransitionDirectory();
    static void replaceItemByMove(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);

    // The consensus transition of a setup change that keeps the seed. `afterEach` runs once the journal
    // is written and after each file moved (aside, or back), so that a stop can be told to fall there.
    void beginFreshSetupConsensusTransition(const TessellariumRecoveryLabArchiveManifest& manifest,
                                            const std::function<void()>& afterEach = {});
    void commitFreshSetupConsensusTransition();
    void discardSupersededConsensus();
    void rollBackFreshSetupConsensusTransition(const std::function<void()>& afterEach = {});

private:
    std::filesystem::path daemonDataFolder() const;
    void transitionChanged() const;
    Needs needs_;
};

} // namespace tess
