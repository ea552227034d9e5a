/*
 * Installs a staged folder at the active path and keeps it there only if the caller's
 * verification, which signals refusal by throwing, accepts it. The check runs on the staged folder
 * before the active path is touched, and again once the folder is in place. An item already at the
 * active path is exchanged with the staged one; otherwise the staged folder is simply moved in. A
 * refusal after installation triggers the same step in reverse.
 */
#include "engine/restore/RecoveredStateDirectoryCommit.h"

#include "engine/restore/BackupEngineSharedUtilities.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/restore/AtomicStagedReplace.h"

#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

} // namespace

void commitRecoveredStateDirectory(const fs::path& staged, const fs::path& active,
                                   const std::function<void(const fs::path&)>& verification)
{
    constexpr const char* kCommit = "Recovered state commit";
    // Only the parents are compared: /a/new with /a/state passes, /b/new with /a/state is refused.
    if (resolveStandardizedFileURL(staged.string()).parent_path() !=
        resolveStandardizedFileURL(active.string()).parent_path())
        throw BackupEngineError::stageFailed(
            kCommit, "The staged and active metadata directories are not on the same atomic filesystem boundary.");
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a directory is refused too.
    if (::lstat(staged.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw BackupEngineError::stageFailed(kCommit, "The complete staged metadata directory is unavailable.");
    verification(staged);
    fs::create_directories(active.parent_path());

    struct stat activeStatus {};
    if (::lstat(active.c_str(), &activeStatus) == 0) {
        exchangeItems(staged, active);
        std::exception_ptr failure;
        try {
            verification(active);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            try {
                exchangeItems(staged, active);
            } catch (...) {
                throw BackupEngineError::stageFailed(
                    "Recovered state rollback",
                    "Recovered metadata verification failed and the atomic rollback also failed. Both directory "
                    "generations were preserved. Verification error: " +
                        engineErrorText(failure) + ". Rollback error: " + engineErrorText(std::current_exception()) +
                        ".");
            }
            std::rethrow_exception(failure);
        }
        // After the exchange the staged path holds the previous generation; failing to delete it
        // does not fail the commit.
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        return;
    }
    moveItem(staged, active);
    try {
        verification(active);
    } catch (...) {
        try {
            moveItem(active, staged);
        } catch (...) {
        }
        throw;
    }
}

} // namespace tess
