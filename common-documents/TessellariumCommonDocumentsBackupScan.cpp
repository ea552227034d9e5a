/*
 * Walks the chosen source folders, decides which files go into a snapshot and can later check that
 * those files are still the same. scanSources runs one SourceScan over the roots in turn; walk
 * hands each visible item to examine, which has it entered, skipped or selected. Running size and
 * result are shared by the roots, so the budget covers the whole scan and not each root. A
 * selected file carries an identity string built from its status, and the verify methods read the
 * status again and compare. An item that vanishes on the way is reported as a changed document,
 * not as a read failure.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;
using Profile = TessellariumLinuxMetadataProfile;
using FileIO = TessellariumCommonDocumentsBackupFileIO;

namespace {

constexpr std::string_view kScanStage = "Common Documents scan";

// The path names what the caller was working on: for a failed walk that is the root, not the inner
// item that vanished.
BackupEngineError fileChanged(const std::string& path)
{
    return BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, path);
}

// Zero and negative times count as unknown, so a stored 0 and an absent value both come out empty.
std::optional<std::int64_t> positiveTime(const std::optional<std::int64_t>& nanoseconds)
{
    if (nanoseconds && *nanoseconds >= 1)
        return nanoseconds;
    return std::nullopt;
}

// A negative size becomes 0; a plain cast would turn -1 into a huge unsigned number and push the
// file over the limits.
std::uint64_t sizeOf(const Profile::ItemStatus& status)
{
    return status.size < 0 ? 0 : static_cast<std::uint64_t>(status.size);
}

// Path, kind, size and the three times: one version of one document, told from its status alone.
std::string contentIdentity(const std::string& absolutePath, const std::string& kind, const Profile::ItemStatus& status)
{
    // An unknown time is written as "nil", so each field keeps its place. A 12-byte file modified
    // at 500, with no birth time and a status change at 700, gives "/d/a.txt|file|12|500|nil|700".
    const auto timeText = [](const std::optional<std::int64_t>& nanoseconds) {
        const auto positive = positiveTime(nanoseconds);
        return positive ? std::to_string(*positive) : std::string("nil");
    };
    return absolutePath + "|" + kind + "|" + std::to_string(sizeOf(status)) + "|" +
           std::to_string(status.modificationTimeNanoseconds) + "|" + timeText(status.birthTimeNanoseconds) + "|" +
           timeText(status.statusChangeTimeNanoseconds);
}

// The cast drops whatever is finer than the date's own tick, so exact comparisons belong to the
// nanosecond values and not to these dates.
CommonDocumentsDate dateOfNanoseconds(std::int64_t nanoseconds)
{
    return CommonDocumentsDate(
        std::chrono::duration_cast<CommonDocumentsDate::duration>(std::chrono::nanoseconds(nanoseconds)));
}

} // namespace

// Digit runs compare by value and other characters by byte with ASCII letters folded, so "file2"
// comes before "File10". A result of 0 does not mean identical text: "a01" and "A1" give 0 as
// well.
int compareCommonDocumentsPathsLikeFileBrowser(std::string_view a, std::string_view b)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto folded = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            std::string_view da = a.substr(i, ei - i);
            std::string_view db = b.substr(j, ej - j);
            // One digit is always kept, so "000" becomes "0" and not an empty run.
            while (da.size() > 1 && da.front() == '0')
                da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0')
                db.remove_prefix(1);
            // Without leading zeros the run with more digits is the larger number. Nothing is
            // converted, so runs of any length work without overflow: "9" against "10" is settled
            // by 1 digit against 2.
            if (da.size() != db.size())
                return da.size() < db.size() ? -1 : 1;
            // At equal length the text order of digits is also their numeric order.
            if (const int c = da.compare(db); c != 0)
                return c < 0 ? -1 : 1;
            // Each index moves past its own full run, because equal numbers can differ in length,
            // as "007" and "7" do.
            i = ei;
            j = ej;
            continue;
        }
        // The unsigned comparison puts bytes above 127, as in UTF-8 names, after ASCII whether or
        // not char is signed.
        const auto ca = static_cast<unsigned char>(folded(a[i]));
        const auto cb = static_cast<unsigned char>(folded(b[j]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // Everything up to here matched, so the text that ran out first comes first: "doc" before
    // "docs".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

namespace {

// Stable, so paths that compare as 0 stay in the order in which the walk met them.
template <class T> void sortByPathLikeFileBrowser(std::vector<T>& items)
{
    std::stable_sort(items.begin(), items.end(), [](const T& x, const T& y) {
        return compareCommonDocumentsPathsLikeFileBrowser(x.absolutePath, y.absolutePath) < 0;
    });
}

// Takes what follows the last dot: "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz". A name
// without a dot, or ending in one, gives empty text.
std::string lowerCaseExtension(const fs::path& path)
{
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string extension = name.substr(dot + 1);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::string sentenceOf(const std::error_code& code)
{
    std::string text = systemReasonText(code);
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

// Collects one result over any number of scanRoot calls; finish comes last, since it moves that
// result out. The token is held by reference and must outlive the object.
class SourceScan {
public:
    explicit SourceScan(const TessellariumCommonDocumentsBackupCancellationToken& token) : token_(token) {}

    void scanRoot(const fs::path& root)
    {
        FileIO::checkCancellation(token_);
        const std::string rootPath = resolveStandardizedFileURL(root.string()).string();
        std::error_code opened;
        // The root is opened apart from the walk, so a source that cannot be opened gets a
        // different message from one that fails partway.
        fs::directory_iterator first(root, opened);
        if (opened) {
            if (FileIO::isMissingItemPOSIXError(opened.value()))
                throw fileChanged(rootPath);
            throw BackupEngineError::stageFailed(
                std::string(kScanStage),
                "The selected source could not be opened: " + rootPath + ". No snapshot was published.");
        }
        std::optional<std::error_code> walkError;
        walk(std::move(first), walkError);
        if (walkError) {
            if (FileIO::isMissingItemPOSIXError(walkError->value()))
                throw fileChanged(rootPath);
            throw BackupEngineError::stageFailed(std::string(kScanStage),
                                                 "The selected source could not be read completely: " + rootPath +
                                                     ". " + sentenceOf(*walkError) + " No snapshot was published.");
        }
    }

    // Callable only on an rvalue, which makes the caller spell out that the scan is used up.
    // Sorting waits until here because the lists grow across all roots.
    TessellariumCommonDocumentsBackupScanResult finish() &&
    {
        sortByPathLikeFileBrowser(result_.selectedFiles);
        sortByPathLikeFileBrowser(result_.skippedFiles);
        return std::move(result_);
    }

private:
    // Depth first, each folder entered where it is met; hidden names are neither reported nor entered,
    // and links are never followed. The first error stops the whole walk.
    bool walk(fs::directory_iterator it, std::optional<std::error_code>& walkError)
    {
        for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
            if (step) {
                walkError = step;
                return false;
            }
            const fs::path item = it->path();
            // Tested before examine, so hidden items do not enter the scanned or skipped counts
            // either.
            if (item.filename().string().starts_with('.'))
                continue;
            FileIO::checkCancellation(token_);
            if (const bool isFolder = examine(item); isFolder) {
                std::error_code opened;
                fs::directory_iterator inside(item, opened);
                if (opened) {
                    walkError = opened;
                    return false;
                }
                // The deeper call has already filled walkError; false only carries the stop
                // upwards.
                if (!walk(std::move(inside), walkError))
                    return false;
            }
        }
        return true;
    }

    // Whether the item is a folder to enter.
    bool examine(const fs::path& item)
    {
        const std::string absolutePath = resolveStandardizedFileURL(item.string()).string();
        Profile::ItemStatus status;
        try {
            status = Profile::readItemStatus(absolutePath);
        } catch (const std::system_error& e) {
            if (FileIO::isMissingItemPOSIXError(e.code().value()))
                throw fileChanged(absolutePath);
            throw BackupEngineError::stageFailed(
                std::string(kScanStage),
                "The selected file could not be read: " + absolutePath + ". No snapshot was published.");
        }
        // Folders leave before the count, so scannedFileCount covers the other items, whether they
        // are then selected or skipped.
        if (status.type == Profile::ObjectType::directory)
            return true;
        ++result_.scannedFileCount;
        if (status.type != Profile::ObjectType::regularFile)
            return skip(absolutePath, "notRegularFile");
        // The order of the tests decides the reported reason: an oversized file of an unsupported
        // type is listed as unsupportedFileType, not as singleFileLimit.
        if (!commonDocumentsFileExtensions().contains(lowerCaseExtension(item)))
            return skip(absolutePath, "unsupportedFileType");
        const std::uint64_t size = sizeOf(status);
        if (size > kCommonDocumentsSingleFileLimitBytes)
            return skip(absolutePath, "singleFileLimit");
        // Compares with what is left, so no sum can overflow, and std::min keeps the difference
        // from wrapping below 0. With a budget of 100 and 70 used, a size of 30 passes and 31 is
        // skipped. A skipped file uses nothing, so a smaller one met later may still fit.
        if (size > kCommonDocumentsSnapshotBudgetBytes - std::min(runningBytes_, kCommonDocumentsSnapshotBudgetBytes))
            return skip(absolutePath, "snapshotBudgetLimit");
        runningBytes_ += size;
        result_.selectedFiles.push_back(select(item, absolutePath, status));
        return false;
    }

    // The count takes in every skip while the list stops at its limit, so the two can differ. The
    // result is false so that examine can return it directly as "not a folder to enter".
    bool skip(const std::string& absolutePath, const char* reason)
    {
        ++result_.skippedFileCount;
        if (result_.skippedFiles.size() < kCommonDocumentsListedSkippedFileLimit)
            result_.skippedFiles.push_back({absolutePath, reason});
        return false;
    }

    // Works from the status examine has already read, so the size charged to the budget and the
    // recorded one are the same reading.
    TessellariumCommonDocumentsBackupScannedFile select(const fs::path& item, const std::string& absolutePath,
                                                        const Profile::ItemStatus& status)
    {
        TessellariumCommonDocumentsBackupScannedFile file;
        file.fileURL = item;
        file.absolutePath = absolutePath;
        file.kind = "file";
        file.fileSize = sizeOf(status);
        file.modificationTimeNanoseconds = status.modificationTimeNanoseconds;
        file.birthTimeNanoseconds = positiveTime(status.birthTimeNanoseconds);
        file.statusChangeTimeNanoseconds = positiveTime(status.statusChangeTimeNanoseconds);
        file.ownerUserID = status.ownerUserID;
        file.ownerGroupID = status.ownerGroupID;
        // Keeps the permission bits with setuid, setgid and sticky and drops the file type:
        // 0100644 becomes 0644.
        file.posixPermissions = static_cast<std::uint16_t>(status.mode & 07777);
        // Linux has no BSD file flags.
        file.bsdFlags = 0;
        try {
            auto metadata = Profile::readAttributeMetadata(absolutePath, true);
            file.extendedAttributes = std::move(metadata.extendedAttributes);
            file.aclText = std::move(metadata.aclText);
        } catch (const std::system_error& e) {
            // A listed attribute that vanished before its read is a change as well.
            if (FileIO::isMissingItemPOSIXError(e.code().value()) || e.code().value() == ENODATA)
                throw fileChanged(absolutePath);
            throw;
        }
        // Built from the status read before the attributes, so a status change that came in
        // between shows up at the next verification.
        file.contentIdentity = contentIdentity(absolutePath, file.kind, status);
        file.modificationDate = dateOfNanoseconds(file.modificationTimeNanoseconds);
        if (file.birthTimeNanoseconds)
            file.creationDate = dateOfNanoseconds(*file.birthTimeNanoseconds);
        return file;
    }

    const TessellariumCommonDocumentsBackupCancellationToken& token_;
    std::uint64_t runningBytes_ = 0;
    TessellariumCommonDocumentsBackupScanResult result_;
};

} // namespace

QCoro::Task<TessellariumCommonDocumentsBackupScanResult>
TessellariumCommonDocumentsBackupFileIO::scanSources(std::vector<fs::path> roots, CommonDocumentsCancellation token)
{
    // The work keeps its own token, because SourceScan holds only a reference to what the token
    // points to.
    co_return co_await runCommonDocumentsFileWork([roots = std::move(roots), token] {
        SourceScan scan(*token);
        for (const auto& root : roots)
            scan.scanRoot(root);
        return std::move(scan).finish();
    });
}

// Rebuilds the identity with the stored path and kind, so only the status can make the two strings
// differ. The document's bytes are not read here.
void TessellariumCommonDocumentsBackupFileIO::verifyContentIdentityUnchanged(
    const TessellariumCommonDocumentsBackupScannedFile& file)
{
    Profile::ItemStatus status;
    try {
        status = Profile::readItemStatus(file.fileURL);
    } catch (const std::system_error& e) {
        if (isMissingItemPOSIXError(e.code().value()))
            throw fileChanged(file.absolutePath);
        throw;
    }
    if (contentIdentity(file.absolutePath, file.kind, status) != file.contentIdentity)
        throw fileChanged(file.absolutePath);
}

QCoro::Task<void> TessellariumCommonDocumentsBackupFileIO::verifySourcesUnchanged(
    std::vector<TessellariumCommonDocumentsBackupScannedFile> files, CommonDocumentsCancellation token)
{
    co_await runCommonDocumentsFileWork([files = std::move(files), token] {
        // Index 0 passes the test too, so a cancelled job stops before the first file. The check
        // after the loop covers an empty list and a cancellation during the last stretch.
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i % kCommonDocumentsCancellationCheckInterval == 0)
                checkCancellation(*token);
            verifyContentIdentityUnchanged(files[i]);
        }
        checkCancellation(*token);
    });
}

} // namespace tess
