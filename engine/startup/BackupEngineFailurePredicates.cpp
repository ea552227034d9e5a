/*
 * Small decisions about failed runs and pending deletions, plus a helper that makes a file of a
 * given length. The error tests rethrow the stored exception to learn its type and answer false
 * for a null pointer or an unrelated type, so no exception escapes them.
 */
#include "engine/startup/BackupEngineFailurePredicates.h"

#include "core/BackupEngineError.h"
#include "engine/recovery/TessellariumJournaledRecoveryCheckpointReuseFailure.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tess {

namespace {

constexpr std::size_t kPendingSnapshotDeletionBatchSize = 4;

bool isPreparationPendingError(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so it is ruled out first.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        return engineError.kind() == BackupEngineError::Kind::ziz3OrevePreparationPending;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void fileOfLengthFailure(const char* what, const std::filesystem::path& path)
{
    // Takes the cause from errno, so no call that may change errno can come between the failure
    // and this line.
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

} // namespace

bool isIndeterminateCheckpointReuseFailure(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const TessellariumJournaledRecoveryCheckpointReuseFailure& failure) {
        return failure.reuseCase() ==
               TessellariumJournaledRecoveryCheckpointReuseFailure::Case::indeterminate;
    } catch (...) {
        return false;
    }
}

bool shouldRecordOperationFailure(const std::exception_ptr& error, bool isBackgroundRun)
{
    // Tested before the run kind, because waiting for preparation goes unrecorded in the
    // foreground too.
    if (isPreparationPendingError(error))
        return false;
    if (!isBackgroundRun)
        return true;
    return !isCancellationLikeError(error) && !isTransientURLError(error);
}

std::vector<std::string> nextPendingSnapshotDeletionBatch(const std::set<std::string>& manifestKeys)
{
    std::vector<std::string> batch;
    // The set iterates in sorted order, so an unchanged set gives the same batch again. Of six
    // keys the first four are returned; the last two follow once those four have left the set.
    for (const auto& key : manifestKeys) {
        if (batch.size() == kPendingSnapshotDeletionBatchSize)
            break;
        batch.push_back(key);
    }
    return batch;
}

void makeFileOfLength(const std::filesystem::path& path, std::uint64_t length)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        fileOfLengthFailure("Cannot create the file", path);
    // O_TRUNC has already emptied an existing file, so the whole length set here reads as zeros.
    if (::ftruncate(descriptor, static_cast<off_t>(length)) != 0) {
        // Closing may overwrite errno, so the truncation's own error is kept and put back for the
        // report.
        const int truncateError = errno;
        ::close(descriptor);
        errno = truncateError;
        fileOfLengthFailure("Cannot extend the file", path);
    }
    if (::close(descriptor) != 0)
        fileOfLengthFailure("Cannot close the file", path);
}

} // namespace tess
