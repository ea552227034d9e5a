/*
 * Works through the JSON request files that Finder leaves in the handoff folder, in order of file
 * name and one at a time. Each file is read, its paths are dispatched one after another, and the
 * file is then removed, set aside or left in place depending on the outcome. A file left in place
 * is the retry mechanism, as the next pass reads the folder afresh. Results reach the user through
 * the runtime state, the failure callback and the log.
 */
#include "warp/controller/TessellariumWarpHandoffProcessing.h"

#include "core/TessellariumPathHelpers.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"
#include "warp/model/TessellariumWarpJournalValidation.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace tess {

namespace {

using Action = TessellariumWarpSharedHandoffAction;

// Decides under which kind a failed dispatch is remembered, and so which later success can resolve
// it. Materialization is also the result for a value outside the listed cases.
TessellariumWarpForegroundFailureKind failureKind(Action action)
{
    switch (action) {
    case Action::warpFolder:
        return TessellariumWarpForegroundFailureKind::upload;
    case Action::restoreMarkerFolder:
        return TessellariumWarpForegroundFailureKind::restore;
    case Action::materializeMarkerItem:
        break;
    }
    return TessellariumWarpForegroundFailureKind::materialization;
}

// A request file found as a folder is made writable by its owner throughout before it is removed.
void makeTreeOwnerWritable(const std::filesystem::path& root)
{
    // The folder itself is opened up first, because its entries cannot be listed or deleted
    // without the owner's rights on it. Errors are only collected in the code; a removal that
    // still fails reports them later.
    std::error_code error;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (!it->is_symlink())
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, error);
}

} // namespace

TessellariumWarpHandoffProcessing::TessellariumWarpHandoffProcessing(Needs needs) : needs_(std::move(needs))
{
}

void TessellariumWarpHandoffProcessing::log(const std::string& kind, const std::string& message) const
{
    if (needs_.log)
        needs_.log(kind, message);
}

void TessellariumWarpHandoffProcessing::publishLastError(const std::string& description)
{
    // The state is copied, changed and set as a whole, so the other fields keep their current
    // values.
    auto state = needs_.runtimeState.get();
    state.lastErrorDescription = description;
    needs_.runtimeState.set(std::move(state));
}

QCoro::Task<void> TessellariumWarpHandoffProcessing::processFinderHandoffRequests()
{
    // A pass that finds work under way returns without a trace: the files stay in the folder for a
    // later call. The own flag is needed as well, because this coroutine suspends during a
    // dispatch and could be entered again meanwhile.
    const auto& shown = needs_.runtimeState.get();
    if (shown.isWarping || shown.isRestoring || isProcessing_)
        co_return;
    isProcessing_ = true;
    // The destructor lowers the flag however the coroutine ends, by return or by exception.
    // Without it one failed pass would block all later ones.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{isProcessing_};

    std::vector<std::filesystem::path> files;
    try {
        // The folder is created when missing, so a first run sees an empty folder and not an
        // error. If creating or listing fails, the files found so far are not processed.
        const auto folder = resolveStandardizedFileURL(finderHandoffFolder(needs_.warpRoot()).string());
        std::filesystem::create_directories(folder);
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".json")
                files.push_back(entry.path());
    } catch (...) {
        const auto description = warpErrorDescription(std::current_exception());
        publishLastError(description);
        log("error", "Could not process Finder Zira handoff: " + description);
        co_return;
    }
    // Directory iteration has no defined order; sorting by name makes the sequence repeatable.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    // Shared by the files of one pass, so the same action on the same path is dispatched once even
    // if two files ask for it. It starts empty in the next pass, which lets a deferred path be
    // tried again.
    std::set<std::string> handled;
    for (const auto& file : files) {
        auto one = processFile(file, handled);
        co_await std::move(one);
    }
}

// The set is held by reference and lives in the calling coroutine, which awaits this one to its
// end before it goes on.
QCoro::Task<void> TessellariumWarpHandoffProcessing::processFile(std::filesystem::path file,
                                                                 std::set<std::string>& handled)
{
    TessellariumFinderHandoffRequest request;
    try {
        request = readFinderHandoffRequestFile(file);
    } catch (const TessellariumFinderHandoffFileRefusal& refusal) {
        if (refusal.kind == TessellariumFinderHandoffFileRefusal::Kind::notTrusted) {
            // Written by someone else, or reachable by others: left where it is, reported once.
            if (reportedUntrustedFiles_.insert(file.string()).second) {
                publishLastError(refusal.what());
                log("error", "Could not read Finder Zira handoff " + file.filename().string() + ": " +
                                 refusal.what() + " It was left in place.");
            }
            co_return;
        }
        setAsideUnreadable(file, refusal.what());
        co_return;
    } catch (...) {
        setAsideUnreadable(file, warpErrorDescription(std::current_exception()));
        co_return;
    }
    // Checked before the first dispatch, so a selection that is too large is declined whole and
    // not cut down to the limit. A count equal to the limit goes through.
    if (request.folderPaths.size() > kFinderHandoffMaximumPathCount) {
        decline(file, request.action, request.folderPaths.size());
        co_return;
    }
    const std::string actionName(rawValue(request.action));
    for (const auto& path : request.folderPaths) {
        const auto standardized = resolveStandardizedFileURL(path);
        // The path is standardized first, so two spellings that resolve to one path share a key.
        // The action is part of it, so warping and restoring the same folder remain two separate
        // requests.
        const auto key = actionName + "|" + standardized.string();
        if (!handled.insert(key).second)
            continue;
        std::exception_ptr failure;
        try {
            auto dispatched = needs_.dispatch(request.action, standardized);
            co_await std::move(dispatched);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        // A validation refusal means the work never started, so it is not recorded as a failure
        // and the next path is tried. Any other exception falls through to the tests below.
        try {
            std::rethrow_exception(failure);
        } catch (const TessellariumWarpRequestValidationError& refusal) {
            // The warp entry presents its own refusal.
            if (request.action != Action::warpFolder && needs_.presentWarpNotStarted)
                needs_.presentWarpNotStarted(refusal.reason(), refusal.message());
            continue;
        } catch (...) {
        }
        // Returns before the file is removed, which keeps the request queued. With three paths and
        // a transient block on the second, the third is not tried now, and the next pass starts
        // the file from its first path.
        if (isTransientWarpBlocker(failure)) {
            log("action", "Deferred Finder " + actionName + " handoff for " + standardized.string() +
                              ". The queued request will retry automatically.");
            co_return;
        }
        // Other failures do not stop the file: the failure is recorded, the remaining paths still
        // run, and the file is removed at the end, so the failed path is not retried by itself.
        if (needs_.recordForegroundFailure)
            needs_.recordForegroundFailure(failure, failureKind(request.action));
        log("error", "Skipped Finder " + actionName + " handoff for " + standardized.string() + ": " +
                         warpErrorDescription(failure));
    }
    removeRequestFile(file);
}

void TessellariumWarpHandoffProcessing::removeRequestFile(const std::filesystem::path& file)
{
    // Looks at the entry itself and does not follow a link, so a link to a folder takes the plain
    // branch and only the link is removed. An entry that cannot be examined, such as one already
    // gone, is passed over.
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0)
        return;
    try {
        if (S_ISDIR(status.st_mode)) {
            makeTreeOwnerWritable(file);
            std::filesystem::remove_all(file);
        } else {
            std::filesystem::remove(file);
        }
    } catch (...) {
        // A request that was dealt with but cannot be deleted is set aside, as it would otherwise
        // be read as a new request in the next pass.
        setAsideUnreadable(file, warpErrorDescription(std::current_exception()));
    }
}

void TessellariumWarpHandoffProcessing::decline(const std::filesystem::path& file, Action action,
                                                std::size_t count)
{
    const std::string message = "Finder " + std::string(rawValue(action)) + " selected " +
                                std::to_string(count) + " item(s). Tessellarium supports up to " +
                                std::to_string(kFinderHandoffMaximumPathCount) +
                                " items per Finder action. Select fewer items and try again.";
    // Replaces what the display shows with a blocked request: no fraction, and 0 processed out of
    // the number selected. The explanation goes into the operation detail, while the last error
    // goes back to the newest unresolved failure, or to none.
    auto state = needs_.runtimeState.get();
    state.isWarping = false;
    state.isRestoring = false;
    state.currentOperationTitle = "Zira not started";
    state.currentOperationDetail = message;
    state.presentationStage = TessellariumWarpPresentationStage::blocked;
    state.requestBlockReason = TessellariumWarpRequestBlockReason::tooManyFolders;
    state.currentProgressFraction.reset();
    state.currentTotalFileCount = static_cast<std::int64_t>(count);
    state.currentProcessedFileCount = 0;
    state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                     ? needs_.latestForegroundFailureDescription()
                                     : std::nullopt;
    needs_.runtimeState.set(std::move(state));
    log("action",
        "Finder Zira request safely declined: " + message + " Local and remote data were unchanged.");
    removeRequestFile(file);
}

void TessellariumWarpHandoffProcessing::setAsideUnreadable(const std::filesystem::path& file,
                                                           const std::string& description)
{
    // The reason is published and logged before the move, so it is known even when the move fails.
    // In that case only a second log line is added and the exception goes no further, so the other
    // files are still processed.
    publishLastError(description);
    log("error", "Could not read Finder Zira handoff " + file.filename().string() + ": " + description);
    try {
        setAsideInvalidFile(file);
    } catch (...) {
        log("error", "Could not quarantine unreadable Finder Zira handoff " + file.filename().string() +
                         ": " + warpErrorDescription(std::current_exception()));
    }
}

} // namespace tess
