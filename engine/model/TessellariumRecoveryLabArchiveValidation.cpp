/*
 * Decides whether a saved-setup manifest or a setup rollback journal is acceptable, from its
 * recorded fields and the folders the caller names. Both validators bring those folders to one
 * spelling, require the recorded archive to sit directly under the archives root, and throw a
 * stage failure at the first broken rule. They keep no state, so a normal return is the only sign
 * of success.
 */
#include "engine/model/TessellariumRecoveryLabArchiveValidation.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"

#include <algorithm>
#include <set>
#include <string>

namespace tess {

namespace {

// A folder's path without "." or ".." parts and without a trailing separator, so that two spellings
// of one folder compare equal.
std::filesystem::path standardizedArchiveFolder(const std::filesystem::path& folder)
{
    // Works on the text alone, so symbolic links are not resolved. "/r/x/../a/" becomes "/r/a/",
    // whose empty file name is then cut to leave "/r/a"; a bare "/" has no relative part and
    // stays.
    auto normal = folder.lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename())
        normal = normal.parent_path();
    return normal;
}

[[noreturn]] void refuseArchive(const char* message)
{
    throw BackupEngineError::stageFailed("Recovery Lab archive", message);
}

} // namespace

void validateSavedSetupArchiveManifest(const TessellariumRecoveryLabArchiveManifest& manifest,
                                       const std::filesystem::path& archiveFolder,
                                       const std::filesystem::path& archivesRoot)
{
    // Only the folder arguments are standardized, not the recorded path. With root "/r", a
    // recorded "/r/x/a" fails even when it is the folder given, because its parent is "/r/x".
    const std::filesystem::path archivePath(manifest.archivePath);
    // A time point is always finite here; the decoder refuses dates that are not.
    if (manifest.version != 4 || !isCanonicalAbsolutePath(manifest.archivePath) ||
        archivePath != standardizedArchiveFolder(archiveFolder) ||
        archivePath.parent_path() != standardizedArchiveFolder(archivesRoot))
        refuseArchive("The saved setup archive has an unsupported version, date, or archive path.");

    if (manifest.archivedSeedCopyPath) {
        const auto& seed = *manifest.archivedSeedCopyPath;
        // The added slash keeps a sibling out: "/r/a-old/seed" starts with "/r/a" but not with
        // "/r/a/".
        const std::string prefix = manifest.archivePath + "/";
        if (!isCanonicalAbsolutePath(seed) || !seed.starts_with(prefix))
            refuseArchive("The saved setup seed path is outside its archive.");
    }

    // One set serves all three lists, so a path recorded as both kept and moved is refused just
    // like a repeat within one list.
    std::set<std::string> recordedPaths;
    bool unsafe = false;
    for (const auto* list : {&manifest.keptConsensusPaths, &manifest.archivedConsensusPaths, &manifest.movedPaths})
        for (const auto& path : *list)
            unsafe = unsafe || !isCanonicalAbsolutePath(path) || !recordedPaths.insert(path).second;
    std::set<std::string> keys;
    for (const auto& key : manifest.archivedUserDefaultsKeys)
        unsafe = unsafe || key.empty() || !keys.insert(key).second;
    if (unsafe)
        refuseArchive("The saved setup archive contains ambiguous or unsafe recorded state.");

    // An absent balance is accepted, but an empty one needs its own test because all_of is true
    // for no characters. Signs and decimal points fail; leading zeros pass.
    if (const auto& hastings = manifest.archivedEffectiveTPHastings;
        hastings && (hastings->empty() ||
                     !std::all_of(hastings->begin(), hastings->end(), [](char c) { return c >= '0' && c <= '9'; })))
        refuseArchive("The saved setup historical balance observation is invalid.");
}

void validateSetupRollbackJournal(const TessellariumRecoveryLabArchiveTransactionJournal& journal,
                                  const std::filesystem::path& archivesRoot)
{
    const auto root = standardizedArchiveFolder(archivesRoot);
    // With root "/r", "/r/a" passes, while "/r/a/b" and "/r" itself fail.
    const auto directlyInsideRoot = [&root](const std::string& path) {
        return isCanonicalAbsolutePath(path) && std::filesystem::path(path).parent_path() == root;
    };
    // A time point is always finite here; the decoder refuses dates that are not.
    if (journal.version != 1 || !directlyInsideRoot(journal.rollbackArchivePath))
        throw BackupEngineError::stageFailed(
            "Recovery Lab transaction",
            "The setup rollback journal has an unsupported version, date, or archive path.");
    if (journal.selectedArchivePath && (!directlyInsideRoot(*journal.selectedArchivePath) ||
                                        *journal.selectedArchivePath == journal.rollbackArchivePath))
        throw BackupEngineError::stageFailed(
            "Recovery Lab transaction",
            "The selected setup path in the rollback journal is unsafe or ambiguous.");
}

} // namespace tess
