/*
 * Supplies the small checks that backup file work leans on: stopping on request, confirming that a
 * storage folder is hidden, dropping duplicate paths, proving payloads present and classifying
 * errors. The cancellation flag is the state shared between threads, and long loops poll it
 * through checkCancellation, which turns it into an exception. Nothing here writes to disk; failed
 * checks throw, while the error classifiers answer true or false.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumPathHelpers.h"
#include "core/runtime/Cancellation.h"

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;

const std::set<std::string, std::less<>>& commonDocumentsFileExtensions()
{
    // Built once on first call and shared afterwards, so the returned reference stays valid;
    // std::less<> allows lookup by string_view without building a string.
    static const std::set<std::string, std::less<>> extensions{
        "txt", "rtf",  "md",      "markdown", "pdf",  "doc", "docx", "pages", "odt", "xls", "xlsx",
        "numbers", "csv", "tsv", "ppt",      "pptx", "key", "keynote", "json", "xml", "yaml", "yml"};
    return extensions;
}

void TessellariumCommonDocumentsBackupCancellationToken::cancel()
{
    // The lock makes the flag visible to a worker polling from another thread. Cancelling twice is
    // harmless.
    std::lock_guard guard(lock_);
    isCancelledStorage_ = true;
}

bool TessellariumCommonDocumentsBackupCancellationToken::isCancelled() const
{
    std::lock_guard guard(lock_);
    return isCancelledStorage_;
}

void TessellariumCommonDocumentsBackupFileIO::checkCancellation(
    const TessellariumCommonDocumentsBackupCancellationToken& token)
{
    if (token.isCancelled())
        throw CancellationError();
}

void TessellariumCommonDocumentsBackupFileIO::markCommonDocumentsStorageHidden(const fs::path& folder)
{
    // Comes before any look at the folder, so an active freeze is reported even when the folder is
    // missing.
    if (TessellariumOwnerMutationFreezeGate::shared().isActive())
        throw TessellariumOwnerMutationFreezeGate::freezeError("Updating Common Documents storage metadata");
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        throw fs::filesystem_error("Common Documents storage folder", folder,
                                   std::error_code(errno > 0 ? errno : EIO, std::generic_category()));
    // Linux file managers hide a name that begins with a dot and have no hidden flag to set.
    if (!folder.filename().string().starts_with('.'))
        throw fs::filesystem_error("Common Documents storage folder", folder,
                                   std::make_error_code(std::errc::not_supported));
}

std::vector<fs::path> TessellariumCommonDocumentsBackupFileIO::uniqueFileURLsByStandardizedPath(
    const std::vector<fs::path>& paths)
{
    std::set<std::string> seen;
    std::vector<fs::path> kept;
    for (const auto& path : paths)
        if (seen.insert(resolveStandardizedFileURL(path.string()).string()).second)
            kept.push_back(path);
    return kept;
}

void TessellariumCommonDocumentsBackupFileIO::verifyPayloadFilesPresent(
    const std::vector<TessellariumCommonDocumentsBackupEntry>& entries,
    const TessellariumCommonDocumentsBackupCancellationToken& token, const fs::path& root)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // With 130 entries the token is checked at indexes 0, 64 and 128, then once more after the
        // loop.
        if (i % kCommonDocumentsCancellationCheckInterval == 0)
            checkCancellation(token);
        struct stat status {};
        // The payload itself, never what a link in its place points at.
        if (::lstat((root / entries[i].payloadKey).c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_size < 1)
            throw BackupEngineError::stageFailed(
                "Common Documents backup",
                "A document payload was unavailable before the snapshot commit. The snapshot was not published.");
    }
    // Catches a stop requested since the last interval, and is the only check when the list is
    // empty.
    checkCancellation(token);
}

bool TessellariumCommonDocumentsBackupFileIO::isOutOfSpaceError(const std::exception_ptr& error, int depth)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // The category must match too, because the same number in another category means a
        // different error.
        if (e.code().value() == ENOSPC &&
            (e.code().category() == std::generic_category() || e.code().category() == std::system_category()))
            return true;
        // Depth counts the levels still to unwrap: at 1, the error and its direct cause are
        // examined, but not that cause's own cause.
        if (depth <= 0)
            return false;
        try {
            // Returns normally when nothing is nested, and control then reaches the final false.
            std::rethrow_if_nested(e);
        } catch (...) {
            return isOutOfSpaceError(std::current_exception(), depth - 1);
        }
    } catch (const std::exception& e) {
        if (depth <= 0)
            return false;
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            return isOutOfSpaceError(std::current_exception(), depth - 1);
        }
    } catch (...) {
    }
    return false;
}

bool TessellariumCommonDocumentsBackupFileIO::isMissingItemPOSIXError(int code)
{
    // ENOTDIR counts as missing because a parent in the path is not a folder, so the item cannot
    // exist.
    return code == ENOENT || code == ENOTDIR;
}

} // namespace tess
