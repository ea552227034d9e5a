/*
 * Backs a restore browser that lists three kinds of source: backups, warped folders and Common
 * Documents snapshots. Backup state is read from what the engine publishes, while the other two
 * kinds share one set of auxiliary fields held here; an open auxiliary source wins over the backup
 * in the readers of the current source. User actions change that state, start tasks and bump
 * revision so that observers read again. Coroutines that touch the model after a suspension check
 * alive_ first. Cards, rows and texts are built afresh from the state on each call.
 */
#include "app/presentation/RestoreBrowserModel.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/controller/BackupEnginePublishedState.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/BackupEngineSnapshotDeletionQueue.h"
#include "platform/HttpMessage.h"

#include <algorithm>
#include <set>
#include <cctype>
#include <stdexcept>
#include <tuple>

namespace tess {

namespace {

using DeletionKind = RestoreBrowserDeletionTarget::Kind;
using ErrorCondition = RestoreBrowserConsumerErrorCondition;

// These words are the first half of a source key. The path gatherer writes the search index with
// them and the list filters and currentSourceKindWord look results up with them, so all sides must
// use the same constants or matches are lost.
const std::string kBackupSourceKind = "backup";
const std::string kCommonDocumentsSourceKind = "commonDocuments";
const std::string kWarpSourceKind = "warp";

// The browser shows and follows what the engine publishes; the engine changes it.
BackupEnginePublishedState& engineState(const RestoreBrowserModelServices& services)
{
    // The dereference relies on the constructor, which refuses services without an engine.
    return backupEnginePublishedState(*services.engine);
}

using SearchPathsReader = std::function<QCoro::Task<std::map<std::string, std::vector<std::string>>>()>;

// The paths of every listed snapshot the engine holds, of every known warped folder and of every
// listed Common Documents restore point, keyed by source key.
RestoreBrowserSearchStore::PathGatherer sourcesPathGatherer(BackupEngineRestoreBrowser* backupBrowser,
                                                            SearchPathsReader warped,
                                                            SearchPathsReader documents)
{
    // The closure holds its own copies of the two readers and a plain pointer to the backup
    // browser, and nothing of the model. The captures live in the closure and not in the coroutine
    // frame, so the closure has to outlive the task it returns.
    return [backupBrowser, warped,
            documents]() -> QCoro::Task<std::map<std::string, std::vector<std::string>>> {
        // emplace keeps the first entry for a key. The kind word in each key keeps a backup and a
        // warped folder with equal manifest keys apart.
        std::map<std::string, std::vector<std::string>> merged;
        for (auto& [key, paths] : backupBrowser->browserSearchEntryPathsByManifestKey())
            merged.emplace(restoreBrowserSourceKey(kBackupSourceKind, key), std::move(paths));
        // An empty reader means that this kind of source is not offered, so it adds no paths and
        // the gathering goes on.
        if (warped) {
            auto reading = warped();
            auto byKey = co_await std::move(reading);
            for (auto& [manifestKey, paths] : byKey)
                merged.emplace(restoreBrowserSourceKey(kWarpSourceKind, manifestKey), std::move(paths));
        }
        if (documents) {
            auto reading = documents();
            auto byID = co_await std::move(reading);
            for (auto& [snapshotID, paths] : byID)
                merged.emplace(restoreBrowserSourceKey(kCommonDocumentsSourceKind, snapshotID),
                               std::move(paths));
        }
        co_return merged;
    };
}

} // namespace

RestoreBrowserSourceSectionStore& RestoreBrowserSourceSectionStore::shared()
{
    // Built on the first call and then shared by every model that was given no store of its own,
    // so the open sections outlast a single browser.
    static RestoreBrowserSourceSectionStore store;
    return store;
}

void RestoreBrowserSourceSectionStore::toggle(RestoreBrowserSourceSection section)
{
    // A copy is changed and set back whole, so that observers see one change and no half-made set.
    auto sections = expandedSections.get();
    // erase returns 0 when the section was not in the set, and then it is inserted. With backups
    // open, toggling warpedFiles gives both sections, and toggling it again leaves backups alone.
    if (!sections.erase(section))
        sections.insert(section);
    expandedSections.set(std::move(sections));
}

RestoreBrowserModel::RestoreBrowserModel(RestoreBrowserModelServices services) : services_(std::move(services))
{
    // Later code dereferences both pointers without asking. The gate is not required here: without
    // one, canDeleteSelectedSource simply answers no.
    if (!services_.engine || !services_.backupBrowser)
        throw std::invalid_argument("The restore browser needs the backup engine.");
    // From here on the search and section stores are non-null, whether they were passed in or are
    // the shared ones.
    if (!services_.search)
        services_.search = &RestoreBrowserSearchStore::shared();
    if (!services_.sections)
        services_.sections = &RestoreBrowserSourceSectionStore::shared();
}

RestoreBrowserModel::~RestoreBrowserModel()
{
    // The weak pointers held by running coroutines must expire before the tasks are cancelled. A
    // coroutine that resumes during or after the cancelling then finds the model gone and returns
    // without touching it.
    alive_.reset();
    for (auto& task : tasks_)
        task.cancel();
}

void RestoreBrowserModel::changed()
{
    // The auxiliary fields are plain members that announce nothing themselves, so a method that
    // changes them has to end here for the change to be shown.
    revision.set(revision.get() + 1);
}

void RestoreBrowserModel::startTask(std::function<QCoro::Task<void>()> body)
{
    // Finished handles are dropped on each start, so the list holds the running tasks plus those
    // that ended since the last start.
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    // The body is moved into the closure and stays there while its coroutine runs, which keeps the
    // body's captures valid across suspensions. The stop token is not passed on, so a body that
    // needs to know whether the model still exists checks alive_.
    tasks_.push_back(TaskHandle<void>::start([body = std::move(body)](std::stop_token) -> QCoro::Task<void> {
        co_await body();
    }));
}

TessellariumLanguage RestoreBrowserModel::language() const
{
    // Asked anew each time, so a change of language shows at the next reading. Without a language
    // service the system default applies.
    return services_.language ? services_.language() : TessellariumLanguage(TessellariumLanguage::systemDefault);
}

std::string RestoreBrowserModel::text(const std::string& key) const
{
    // The key fills the place of the caller's English, which the table's own English overrides.
    return RestoreBrowserConsumerCopy::localized(key, key, language());
}

// ---- Reading ----

std::vector<BackupEngineSnapshotSummary> RestoreBrowserModel::listedBackupSnapshots() const
{
    // The reference is into the engine's published value, and both returns hand out copies, so
    // callers may keep the list after the engine publishes a new one.
    const auto& all = engineState(services_).backupBrowserSnapshotSummaries().get();
    if (!search().applies())
        return all;
    // The match result names sources by kind word and key, so each summary's key is built the same
    // way before the lookup. The engine's order is kept.
    const auto& found = search().matchResult.get().sourceKeys;
    std::vector<BackupEngineSnapshotSummary> listed;
    for (const auto& summary : all)
        if (found.contains(restoreBrowserSourceKey(kBackupSourceKind, summary.manifestKey)))
            listed.push_back(summary);
    return listed;
}

bool RestoreBrowserModel::isLoadingBackups() const
{
    return engineState(services_).liveState().get().isBackupBrowserLoadingSnapshots;
}

std::optional<BackupEngineSnapshotSummary> RestoreBrowserModel::openBackupSnapshot() const
{
    // This is the backup whose contents have been loaded. It can differ from the selected key
    // while a newly chosen backup is still loading.
    return engineState(services_).backupBrowserLoadedManifestSummary().get();
}

std::optional<DeletionKind> RestoreBrowserModel::currentSourceKind() const
{
    // The auxiliary source is asked first because the engine may still hold a loaded backup behind
    // it. selectBackupSnapshot clears the auxiliary source, which brings the backup into view
    // again.
    if (auxiliarySource_)
        return auxiliarySource_->kind == RestoreBrowserAuxiliarySourceKind::warp
                   ? DeletionKind::warp
                   : DeletionKind::commonDocuments;
    return openBackupSnapshot() ? std::optional<DeletionKind>(DeletionKind::backup) : std::nullopt;
}

std::optional<std::string> RestoreBrowserModel::currentSourceKey() const
{
    // For the engine's side the key comes from the loaded summary, so there is no key until
    // loading has finished.
    if (auxiliarySource_)
        return auxiliarySource_->keyIdentifier();
    const auto& open = engineState(services_).backupBrowserLoadedManifestSummary().get();
    return open ? std::optional<std::string>(open->manifestKey) : std::nullopt;
}

std::string RestoreBrowserModel::currentSourceKindWord() const
{
    // Also answers backup when nothing is open. currentVisibleRows uses the word only together
    // with a key, so that case does no harm there.
    if (!auxiliarySource_)
        return kBackupSourceKind;
    return auxiliarySource_->kind == RestoreBrowserAuxiliarySourceKind::warp ? kWarpSourceKind
                                                                             : kCommonDocumentsSourceKind;
}

bool RestoreBrowserModel::isSourceChosen() const
{
    // Looks at the selected key and not at the loaded summary, so a backup counts as chosen from
    // the press on, while its contents are still being read.
    return auxiliarySource_.has_value() ||
           engineState(services_).liveState().get().backupBrowserSelectedManifestKey.has_value();
}

std::optional<std::string> RestoreBrowserModel::selectedBackupKey() const
{
    return engineState(services_).liveState().get().backupBrowserSelectedManifestKey;
}

const BackupEngineBrowserTree& RestoreBrowserModel::currentTree() const
{
    // Both branches return a reference to live state. It is good only until another source is
    // opened or the tree is replaced, so nothing may hold it across a suspension.
    if (auxiliarySource_)
        return auxiliaryTree_;
    return engineState(services_).backupBrowser().backupBrowserTreeRoots.get();
}

std::vector<BackupEngineBrowserVisibleRow> RestoreBrowserModel::currentVisibleRows() const
{
    // With a search on, the rows come from the tree and the matched paths alone. The expanded
    // folders are not consulted, which is why treeRow offers no expansion then.
    const auto key = currentSourceKey();
    if (search().applies() && key)
        return searchFilteredBrowserRows(currentTree(), search().matchedPaths(currentSourceKindWord(), *key));
    if (auxiliarySource_)
        return auxiliaryVisibleRows_;
    return engineState(services_).backupBrowser().backupBrowserVisibleRows.get();
}

bool RestoreBrowserModel::isExpanded(const std::string& path) const
{
    // The set of expanded folders belongs to the source in view, so the same path can be open in
    // one source and closed in another.
    if (auxiliarySource_)
        return auxiliaryExpandedDirectoryPaths_.contains(path);
    return engineState(services_).backupBrowser().backupBrowserExpandedDirectoryPaths.get().contains(path);
}

const BackupEngineSelectedPaths& RestoreBrowserModel::currentSelectedPaths() const
{
    if (auxiliarySource_)
        return auxiliarySelectedPaths_;
    return engineState(services_).liveState().get().backupBrowserSelectedPaths;
}

bool RestoreBrowserModel::isSelected(const std::string& path) const
{
    // The binary search needs sorted paths. toggleSelection keeps to this by building both kinds
    // of selection from a std::set, and any other way of filling the list must sort it too.
    const auto& selected = currentSelectedPaths();
    return std::binary_search(selected.begin(), selected.end(), path);
}

bool RestoreBrowserModel::canExpandOrCollapse() const
{
    // Asks for folders in the tree, not for folders among the visible rows, so a fully collapsed
    // tree can still be expanded.
    const bool hasFolders =
        auxiliarySource_ ? !auxiliaryDirectoryPaths_.empty()
                         : !engineState(services_).backupBrowser().backupBrowserDirectoryPaths.get().empty();
    return hasFolders && !search().hasQuery();
}

bool RestoreBrowserModel::canReload() const
{
    // Loading the list, loading a tree of either kind and deleting a backup each hold a reload
    // back. A running restore does not.
    const auto& live = engineState(services_).liveState().get();
    return !live.isBackupBrowserLoadingSnapshots && !live.isBackupBrowserLoadingTree &&
           !live.isBackupBrowserDeletingSnapshot && !isAuxiliaryBrowserLoadingTree_;
}

std::optional<std::string> RestoreBrowserModel::destinationPath() const
{
    return engineState(services_).liveState().get().backupBrowserDestinationPath;
}

bool RestoreBrowserModel::isRestoring() const
{
    // Covers both kinds: the engine reports its own restores, and the flag here covers the
    // auxiliary ones. startRestore relies on this to ignore a second press.
    return engineState(services_).liveState().get().isRestoring || isAuxiliaryBrowserRestoring_;
}

bool RestoreBrowserModel::canRestoreSelection() const
{
    // These three conditions hold for every kind of source. The destination is kept by the engine
    // even when an auxiliary source is open.
    if (currentSelectedPaths().empty() || !destinationPath() || isRestoring())
        return false;
    // The controller of an auxiliary source checks its own admission when the restore begins.
    return auxiliarySource_.has_value() || services_.backupBrowser->canRestoreSelectedBrowserItems();
}

bool RestoreBrowserModel::canDeleteSelectedSource() const
{
    // Any exclusive operation holds deletion back, whichever kind of source is open.
    if (isDeletingSelectedSource_ || isAuxiliaryBrowserLoadingTree_ || isAuxiliaryBrowserRestoring_ ||
        !services_.gate || services_.gate->state().activeKind != TessellariumOperationKind::idle)
        return false;
    // An auxiliary source has passed every check by now. A backup must also be loaded and have the
    // engine's own consent.
    if (auxiliarySource_)
        return true;
    return currentSourceKind().has_value() && services_.backupBrowser->canDeleteBrowserSnapshot();
}

std::optional<std::string> RestoreBrowserModel::statusLine() const
{
    // What the browser says of its own (auxiliary) source comes first.
    if (auto own =
            RestoreBrowserConsumerCopy::auxiliaryStatusMessage(auxiliaryPresentationState_, language()))
        return own;
    // Worked out before the check below because it is either returned alone or set under the
    // notice about the stopped restore.
    const auto backupLine = backupStatusLine();
    // A restore the program's end cut short is told above everything else, until the next restore: the
    // person left it running and would otherwise find only part of it, without a word.
    if (const auto& stopped = engineState(services_).liveState().get().stoppedRestoreDestination) {
        // With a stopped restore and a backup line, the result is two lines: first the notice
        // naming the old destination, then the backup line. Without a backup line the notice
        // stands alone.
        auto told = RestoreBrowserConsumerCopy::format(
            "consumer.restore-browser.status.restore-stopped-at-end", {*stopped}, language());
        return backupLine ? told + "\n" + *backupLine : told;
    }
    return backupLine;
}

std::optional<std::string> RestoreBrowserModel::backupStatusLine() const
{
    const auto& state = engineState(services_).liveState().get().backupBrowserPresentationState;
    // The copy made here lives for the whole block, so the reference to its recovery details stays
    // valid until the return.
    if (const auto open = openBackupSnapshot(); open && open->deletedFileRecoveryInfo) {
        const auto& info = *open->deletedFileRecoveryInfo;
        // A point that keeps only earlier versions of files that are still there says so: they are no
        // deleted items.
        const bool onlyEarlierVersions = info.deletedPaths.empty() && !info.replacedPaths.empty();
        // No deleted paths and 3 replaced ones give the earlier-versions text with 3. With 2
        // deleted and 3 replaced, the deleted text is used with 2, and the replaced files are not
        // counted. The date is the day the point expires.
        auto deleted = RestoreBrowserConsumerCopy::counted(
            onlyEarlierVersions ? "consumer.restore-browser.earlier-versions-available"
                                : "consumer.restore-browser.deleted-available",
            static_cast<std::int64_t>(onlyEarlierVersions ? info.replacedPaths.size() : info.deletedPaths.size()),
            {RestoreBrowserConsumerCopy::restorePointDate(info.expiresAt, language())}, language());
        // A restore's outcome is never hidden behind the line about deleted files: it comes first, on
        // its own line, until the next action.
        if (state.kind == BackupEngineBrowserPresentationState::Case::restoredItems)
            if (const auto outcome = RestoreBrowserConsumerCopy::backupStatusMessage(state, language()))
                return *outcome + "\n" + deleted;
        return deleted;
    }
    // An ordinary backup has only the engine's state to tell, and that may be nothing, so the
    // result can be empty.
    return RestoreBrowserConsumerCopy::backupStatusMessage(state, language());
}

namespace {

// The system's own words for ENOSPC and EDQUOT, as the failure's description carries them.
bool isNoSpaceLeftDescription(std::string text)
{
    // The text is taken by value because it is lowered in place. The cast to unsigned char is
    // needed: std::tolower is undefined for negative values, which bytes above 0x7f can be in a
    // plain char.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Searched for anywhere in the text, because the system's words may be wrapped in a longer
    // description.
    return text.find("no space left on device") != std::string::npos ||
           text.find("disk quota exceeded") != std::string::npos;
}

// The operation gate's refusal as the failure's description renders it: its stage, then " failed. ".
bool isBusyRefusalDescription(std::string_view text)
{
    // The stage must open the text, so a description that merely mentions the words further in
    // does not match. The comparison minds case, unlike the one for the internet setting.
    return text.starts_with("Tessellarium busy failed. ");
}

// The storage daemon's connection refused or cut, as the request's failure describes it: the daemon was
// not running or ended under the restore, and nothing about the destination was wrong.
bool isDaemonUnreachableDescription(std::string_view text)
{
    // The texts to look for are taken from the errors themselves, so a change of their wording
    // carries over here. The temporary URLError lives until the whole condition is evaluated,
    // which keeps its text valid during the search.
    for (const auto code :
         {http::URLErrorCode::cannotConnectToHost, http::URLErrorCode::networkConnectionLost})
        if (text.find(http::URLError(code).what()) != std::string_view::npos)
            return true;
    return false;
}

// The internet usage policy's refusal, as the failure's description renders it: its stage (compared
// without regard to case, as the policy's other readers compare it), then " failed. ".
bool isInternetUsageRefusalDescription(std::string_view text)
{
    // Written in lower case because only the other side is lowered in the loop below. A capital
    // letter in this constant could never match.
    constexpr std::string_view stage = "internet usage failed. ";
    // Without this length check the loop would read past the end of a short text. It also makes an
    // empty description answer no.
    if (text.size() < stage.size())
        return false;
    for (std::size_t i = 0; i < stage.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != stage[i])
            return false;
    return true;
}

// The person answered Cancel when asked whether the transfer may use the metered connection.
bool isMeteredConnectionDeclinedDescription(std::string_view text)
{
    // The beginning and the end are both fixed, and whatever stands between them is free. The
    // leading space in the ending keeps it from matching in the middle of a word.
    return isInternetUsageRefusalDescription(text) &&
           text.ends_with(" was cancelled before using the metered connection.");
}

} // namespace

std::vector<ErrorCondition> RestoreBrowserModel::errorBanners() const
{
    // Holds at most two banners: one for the engine's failure, then one for the auxiliary side.
    std::vector<ErrorCondition> banners;
    const auto& live = engineState(services_).liveState().get();
    // The description decides whether the engine has a failure to show. A status condition without
    // a description yields no banner.
    if (live.backupBrowserErrorDescription) {
        switch (live.backupBrowserStatusCondition) {
        case BackupEngineBrowserStatusCondition::backupListUnavailable:
            banners.push_back(ErrorCondition::backupListUnavailable);
            break;
        case BackupEngineBrowserStatusCondition::backupContentsUnavailable:
            banners.push_back(ErrorCondition::backupContentsUnavailable);
            break;
        // The tests below run in order and the first match wins. A declined metered connection
        // also passes the wider internet usage test, so it has to be asked about first, or the
        // person would be told to wait for a connection they had refused.
        case BackupEngineBrowserStatusCondition::restoreFailed:
            // A full destination disk is said as such: "review the destination" sends the person
            // looking for a fault that is not there.
            // Nor is a restore that never started because a backup held the gate: the press has to be
            // made again, and nothing at the destination needs a look. Nor one that could not reach the
            // storage daemon: the backup could not be read, wherever it was to go. Nor one the internet
            // setting held back, or that the person did not let use a metered connection: it never
            // started, and the banner says what lets it run.
            banners.push_back(isNoSpaceLeftDescription(*live.backupBrowserErrorDescription)
                                  ? ErrorCondition::backupRestoreDestinationFull
                              : isBusyRefusalDescription(*live.backupBrowserErrorDescription)
                                  ? ErrorCondition::backupRestoreRefusedWhileBusy
                              : isDaemonUnreachableDescription(*live.backupBrowserErrorDescription)
                                  ? ErrorCondition::backupRestoreDaemonUnreachable
                              : isMeteredConnectionDeclinedDescription(*live.backupBrowserErrorDescription)
                                  ? ErrorCondition::backupRestoreMeteredConnectionDeclined
                              : isInternetUsageRefusalDescription(*live.backupBrowserErrorDescription)
                                  ? ErrorCondition::backupRestoreWaitingForInternet
                                  : ErrorCondition::backupRestoreFailed);
            break;
        case BackupEngineBrowserStatusCondition::deletionFailed:
            banners.push_back(ErrorCondition::backupDeletionFailed);
            break;
        // These conditions name no particular failure, but a description is present, so the
        // general text is shown instead of dropping the failure.
        case BackupEngineBrowserStatusCondition::none:
        case BackupEngineBrowserStatusCondition::selectionNeeded:
        case BackupEngineBrowserStatusCondition::other: banners.push_back(ErrorCondition::restoreActionFailed); break;
        }
    }
    // Comes from loading, restoring or deleting, and is independent of the engine's banner, so
    // both can stand at once.
    if (auxiliaryErrorCondition_)
        banners.push_back(*auxiliaryErrorCondition_);
    return banners;
}

std::pair<std::string, std::string> RestoreBrowserModel::emptyState() const
{
    // The order matters: with no source chosen there is nothing a search could have missed, so the
    // hint to choose one comes before the no-match text. The last pair is for a chosen source
    // without a search.
    if (!isSourceChosen())
        return {text("consumer.restore-browser.empty.choose-source.title"),
                text("consumer.restore-browser.empty.choose-source.detail")};
    if (search().applies())
        return {text("consumer.restore-browser.empty.no-match.title"),
                text("consumer.restore-browser.empty.no-match.detail")};
    return {text("consumer.restore-browser.empty.no-files.title"), text("consumer.restore-browser.empty.no-files.detail")};
}

std::string RestoreBrowserModel::sourceCardTitle(const BackupEngineSnapshotSummary& summary) const
{
    return RestoreBrowserConsumerCopy::restorePointDate(summary.createdAt, language());
}

namespace {

// Either sign is enough: the mark carried by the summary, or its key in the deletion queue. The
// queue is read at the time of the call, so a summary taken earlier still shows as waiting once
// its key is queued.
bool isWaitingForDeletion(const BackupEngineSnapshotSummary& summary, const BackupEngineController& engine)
{
    return summary.isDeletionPending ||
           backupEngineSnapshotDeletionQueue(engine).contains(summary.manifestKey);
}

std::pair<RestoreBrowserIcon, RestoreBrowserAccent> retentionLook(BackupEngineRetentionReason reason)
{
    using R = BackupEngineRetentionReason;
    // No default case, so a compiler that checks enum switches can point out a retention reason
    // added later.
    switch (reason) {
    case R::latest:
        return {RestoreBrowserIcon::latestOrRecent, RestoreBrowserAccent::green};
    case R::recent:
        return {RestoreBrowserIcon::latestOrRecent, RestoreBrowserAccent::teal};
    case R::daily:
    case R::weekly:
        return {RestoreBrowserIcon::calendar, RestoreBrowserAccent::teal};
    case R::longTerm:
        return {RestoreBrowserIcon::archive, RestoreBrowserAccent::teal};
    case R::deletedFiles:
        return {RestoreBrowserIcon::deletedOrWaiting, RestoreBrowserAccent::orange};
    }
    // Reached only by a value that is none of the enumerators. It then looks like the latest
    // backup.
    return {RestoreBrowserIcon::latestOrRecent, RestoreBrowserAccent::green};
}

// Returns a text key and not the text, so the caller still has to pass it through text(). The
// pointers are to string literals and need no owner.
const char* backupHelpKey(BackupEngineRetentionReason reason)
{
    using R = BackupEngineRetentionReason;
    switch (reason) {
    case R::latest:
        return "consumer.restore-browser.help.backup-latest";
    case R::recent:
        return "consumer.restore-browser.help.backup-recent";
    case R::daily:
        return "consumer.restore-browser.help.backup-daily";
    case R::weekly:
        return "consumer.restore-browser.help.backup-weekly";
    case R::longTerm:
        return "consumer.restore-browser.help.backup-long-term";
    case R::deletedFiles:
        return "consumer.restore-browser.help.deleted-recovery-source";
    }
    return "consumer.restore-browser.help.backup-latest";
}

} // namespace

std::string RestoreBrowserModel::sourceCardDetail(const BackupEngineSnapshotSummary& summary) const
{
    // Waiting for deletion hides the retention label, since why the backup was kept no longer
    // matters to the person.
    if (isWaitingForDeletion(summary, *services_.engine))
        return text("consumer.restore-browser.detail.deletion-queued");
    return RestoreBrowserConsumerCopy::retentionLabel(summary.retentionReason, language());
}

std::string RestoreBrowserModel::sourceCardMetadata(const BackupEngineSnapshotSummary& summary) const
{
    // Used only by the waiting text; the plain file count below is given the raw bytes and formats
    // them itself.
    const auto size = RestoreBrowserConsumerCopy::formattedByteCount(summary.logicalBytesUsed, language());
    // The size follows the count among the arguments. With 12 files the .other text receives the
    // count 12 and then the size, while with 1 file the .one text receives the size alone, because
    // its wording already holds the digit.
    if (isWaitingForDeletion(summary, *services_.engine))
        return RestoreBrowserConsumerCopy::counted("consumer.restore-browser.metadata.waiting", summary.fileCount,
                                                   {size}, language());
    if (!summary.deletedFileRecoveryInfo)
        return RestoreBrowserConsumerCopy::fileCountMetadata(summary.fileCount, summary.logicalBytesUsed,
                                                             language());
    // The same rule as in backupStatusLine, commonDocumentsSourceCard and details: earlier
    // versions are named only when nothing was deleted and something was replaced. The places must
    // agree, or the card and the contents column would describe one restore point differently.
    const auto& info = *summary.deletedFileRecoveryInfo;
    const bool onlyEarlierVersions = info.deletedPaths.empty() && !info.replacedPaths.empty();
    return RestoreBrowserConsumerCopy::counted(
        onlyEarlierVersions ? "consumer.restore-browser.metadata.earlier-versions"
                            : "consumer.restore-browser.metadata.deleted",
        static_cast<std::int64_t>(onlyEarlierVersions ? info.replacedPaths.size() : info.deletedPaths.size()),
        {RestoreBrowserConsumerCopy::restorePointDate(info.expiresAt, language())}, language());
}

// Turns one summary into a card ready to draw, with look, texts and selection taken from the state
// at this moment. The card holds copies, so it goes stale when the state changes and has to be
// built again.
RestoreBrowserSourceCard RestoreBrowserModel::sourceCard(const BackupEngineSnapshotSummary& summary) const
{
    RestoreBrowserSourceCard card;
    card.manifestKey = summary.manifestKey;
    const bool waiting = isWaitingForDeletion(summary, *services_.engine);
    // Waiting for deletion overrides the look of the retention reason, just as sourceCardDetail
    // lets it override the label.
    std::tie(card.icon, card.accent) =
        waiting ? std::pair(RestoreBrowserIcon::deletedOrWaiting, RestoreBrowserAccent::orange)
                : retentionLook(summary.retentionReason);
    card.title = sourceCardTitle(summary);
    card.detail = sourceCardDetail(summary);
    card.metadata = sourceCardMetadata(summary);
    card.helpText = text(waiting ? "consumer.restore-browser.help.backup-deletion-queued"
                                 : backupHelpKey(summary.retentionReason));
    // Built last, because it repeats the three finished texts. They are passed as detail, title,
    // metadata, and that order must match the places in the text's wording.
    card.accessibilityLabel =
        RestoreBrowserConsumerCopy::format("consumer.restore-browser.accessibility.source-card",
                                           {card.detail, card.title, card.metadata}, language());
    // An optional without a value is unequal to any key, so no card is marked while nothing is
    // selected. An open auxiliary source is not looked at here.
    card.isSelected = selectedBackupKey() == summary.manifestKey;
    return card;
}

std::vector<RestoreBrowserSourceCard> RestoreBrowserModel::backupSourceCards() const
{
    // Follows the filtered list, so a search shortens the cards without changing their order.
    std::vector<RestoreBrowserSourceCard> cards;
    for (const auto& summary : listedBackupSnapshots())
        cards.push_back(sourceCard(summary));
    return cards;
}

std::optional<std::string> RestoreBrowserModel::unlistedBackupsText() const
{
    // Taken from the engine's full list and not from the searched one. Otherwise every backup
    // hidden by a search would be reported as unlisted.
    std::set<std::string> offered;
    for (const auto& summary : engineState(services_).backupBrowserSnapshotSummaries().get())
        offered.insert(summary.manifestKey);
    std::int64_t waiting = 0;
    std::int64_t kept = 0;
    // Walks everything in the manifest index and skips what the browser already offers. With 5
    // entries, 3 of them offered and 1 of the other 2 queued for deletion, waiting and kept both
    // end at 1.
    for (const auto& summary : backupEngineManifestIndex(*services_.engine).summaries()) {
        if (offered.contains(summary.manifestKey))
            continue;
        if (backupEngineSnapshotDeletionQueue(*services_.engine).contains(summary.manifestKey))
            ++waiting;
        else
            ++kept;
    }
    // This local hides the member function text(), so the sentences below come from counted()
    // directly.
    std::string text;
    if (waiting > 0)
        text = RestoreBrowserConsumerCopy::counted("consumer.restore-browser.backups.unlisted-waiting", waiting, {},
                                                   language());
    // The space is added only when a waiting sentence stands before it, so one sentence alone has
    // no leading blank.
    if (kept > 0)
        text += (text.empty() ? "" : " ") + RestoreBrowserConsumerCopy::counted(
                                                "consumer.restore-browser.backups.unlisted-kept", kept, {}, language());
    // No value, instead of an empty string, tells the caller that there is no line to show.
    if (text.empty())
        return std::nullopt;
    return text;
}

bool RestoreBrowserModel::areBackupCardsEnabled() const
{
    // Cards stay locked while the engine deletes a backup, so no other one can be opened in the
    // middle of it.
    return !engineState(services_).liveState().get().isBackupBrowserDeletingSnapshot;
}

std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>
RestoreBrowserModel::listedCommonDocumentsSnapshots() const
{
    // A missing reader is treated as an empty list, so the callers need no check of their own.
    if (!services_.commonDocuments.snapshotSummaries)
        return {};
    auto all = services_.commonDocuments.snapshotSummaries();
    if (!search().applies())
        return all;
    const auto& found = search().matchResult.get().sourceKeys;
    // Removes what the search did not find from the local copy. The order of the rest is
    // unchanged.
    std::erase_if(all, [&](const auto& summary) {
        return !found.contains(restoreBrowserSourceKey(kCommonDocumentsSourceKind, summary.snapshotID));
    });
    return all;
}

namespace {

// Differs from a backup's look for the latest snapshot only and hands every other reason to
// retentionLook, so a change there shows in both lists.
std::pair<RestoreBrowserIcon, RestoreBrowserAccent> commonDocumentsLook(BackupEngineRetentionReason reason)
{
    // The latest Common Documents snapshot is blue, where the latest backup is green.
    if (reason == BackupEngineRetentionReason::latest)
        return {RestoreBrowserIcon::document, RestoreBrowserAccent::blue};
    return retentionLook(reason);
}

// The wording speaks of Common Documents, so the keys differ from those of backupHelpKey reason by
// reason. The return after the switch serves only a value outside the enumeration.
const char* commonDocumentsHelpKey(BackupEngineRetentionReason reason)
{
    using R = BackupEngineRetentionReason;
    switch (reason) {
    case R::latest:
        return "consumer.restore-browser.help.common-documents-latest";
    case R::recent:
        return "consumer.restore-browser.help.common-documents-recent";
    case R::daily:
        return "consumer.restore-browser.help.common-documents-daily";
    case R::weekly:
        return "consumer.restore-browser.help.common-documents-weekly";
    case R::longTerm:
        return "consumer.restore-browser.help.common-documents-long-term";
    case R::deletedFiles:
        return "consumer.restore-browser.help.common-documents-deleted";
    }
    return "consumer.restore-browser.help.common-documents-latest";
}

} // namespace

RestoreBrowserSourceCard RestoreBrowserModel::commonDocumentsSourceCard(
    const TessellariumCommonDocumentsBackupSnapshotSummary& summary) const
{
    const auto lang = language();
    RestoreBrowserSourceCard card;
    // The card's key field carries the snapshot ID here. Code that receives a card must know from
    // its section which kind of key it holds.
    card.manifestKey = summary.snapshotID;
    std::tie(card.icon, card.accent) = commonDocumentsLook(summary.retentionReason);
    card.title = RestoreBrowserConsumerCopy::restorePointDate(summary.createdAt, lang);
    card.detail = RestoreBrowserConsumerCopy::retentionLabel(summary.retentionReason, lang);
    // The pointer is null when there are no recovery details, which lets one condition both test
    // for them and name them for the block.
    if (const auto* info = summary.deletedFileRecoveryInfo ? &*summary.deletedFileRecoveryInfo : nullptr) {
        const bool onlyEarlierVersions = info->deletedPaths.empty() && !info->replacedPaths.empty();
        card.metadata = RestoreBrowserConsumerCopy::counted(
            onlyEarlierVersions ? "consumer.restore-browser.metadata.earlier-versions"
                                : "consumer.restore-browser.metadata.deleted",
            static_cast<std::int64_t>(onlyEarlierVersions ? info->replacedPaths.size()
                                                          : info->deletedPaths.size()),
            {RestoreBrowserConsumerCopy::restorePointDate(info->expiresAt, lang)}, lang);
    } else {
        card.metadata =
            RestoreBrowserConsumerCopy::fileCountMetadata(summary.fileCount, summary.totalLogicalBytes, lang);
    }
    card.helpText = text(commonDocumentsHelpKey(summary.retentionReason));
    card.accessibilityLabel = RestoreBrowserConsumerCopy::format(
        "consumer.restore-browser.accessibility.source-card", {card.detail, card.title, card.metadata}, lang);
    // The kind is compared as well as the ID, because the auxiliary fields are shared with warped
    // folders and an equal string there must not mark this card.
    card.isSelected = auxiliarySource_ &&
                      auxiliarySource_->kind == RestoreBrowserAuxiliarySourceKind::commonDocuments &&
                      auxiliarySource_->snapshotID == summary.snapshotID;
    return card;
}

std::vector<RestoreBrowserSourceCard> RestoreBrowserModel::commonDocumentsSourceCards() const
{
    std::vector<RestoreBrowserSourceCard> cards;
    for (const auto& summary : listedCommonDocumentsSnapshots())
        cards.push_back(commonDocumentsSourceCard(summary));
    return cards;
}

std::vector<TessellariumWarpSummary> RestoreBrowserModel::listedWarpedFolders() const
{
    // Without the service there are no warped folders to list, and the section header then counts
    // 0.
    if (!services_.warp.warpedFolders)
        return {};
    auto all = services_.warp.warpedFolders();
    if (!search().applies())
        return all;
    const auto& found = search().matchResult.get().sourceKeys;
    // Matches by manifest key under the warp kind word, the same key that the gatherer stored the
    // folder's paths under.
    std::erase_if(all, [&](const auto& summary) {
        return !found.contains(restoreBrowserSourceKey(kWarpSourceKind, summary.manifestKey));
    });
    return all;
}

RestoreBrowserSourceCard RestoreBrowserModel::warpedFolderCard(const TessellariumWarpSummary& summary) const
{
    const auto lang = language();
    RestoreBrowserSourceCard card;
    card.manifestKey = summary.manifestKey;
    card.icon = RestoreBrowserIcon::warpedFolder;
    card.accent = RestoreBrowserAccent::orange;
    // A warped folder is told apart by where it came from, so the path is the title and the
    // display name goes below it. Snapshots of the other two kinds have their date as the title.
    card.title = summary.originalFolderPath;
    card.detail = summary.displayName;
    card.metadata =
        RestoreBrowserConsumerCopy::fileCountMetadata(summary.fileCount, summary.logicalBytesUsed, lang);
    card.helpText = text("consumer.restore-browser.help.warped-folder-source");
    card.accessibilityLabel = RestoreBrowserConsumerCopy::format(
        "consumer.restore-browser.accessibility.source-card", {card.detail, card.title, card.metadata}, lang);
    // Stays false while the folder is still loading, because auxiliarySource_ is set only once its
    // contents have arrived.
    card.isSelected = auxiliarySource_ && auxiliarySource_->kind == RestoreBrowserAuxiliarySourceKind::warp &&
                      auxiliarySource_->manifestKey == summary.manifestKey;
    return card;
}

std::vector<RestoreBrowserSourceCard> RestoreBrowserModel::warpedFolderCards() const
{
    std::vector<RestoreBrowserSourceCard> cards;
    for (const auto& summary : listedWarpedFolders())
        cards.push_back(warpedFolderCard(summary));
    return cards;
}

// ---- The sidebar ----

RestoreBrowserSectionHeader RestoreBrowserModel::sectionHeader(RestoreBrowserSourceSection section) const
{
    RestoreBrowserSectionHeader header;
    header.section = section;
    std::size_t listed = 0;
    // These two start with the backups' keys, which is why the backups case below sets neither of
    // them.
    const char* titleKey = "consumer.restore-browser.section.backups";
    const char* helpKey = "consumer.restore-browser.help.backups-section";
    switch (section) {
    case RestoreBrowserSourceSection::backups:
        header.icon = RestoreBrowserIcon::latestOrRecent;
        header.accent = RestoreBrowserAccent::green;
        listed = listedBackupSnapshots().size();
        break;
    case RestoreBrowserSourceSection::warpedFiles:
        header.icon = RestoreBrowserIcon::warpedFolder;
        header.accent = RestoreBrowserAccent::orange;
        titleKey = "consumer.restore-browser.section.warped-files";
        helpKey = "consumer.restore-browser.help.warped-files-section";
        listed = listedWarpedFolders().size();
        break;
    case RestoreBrowserSourceSection::commonDocuments:
        header.icon = RestoreBrowserIcon::document;
        header.accent = RestoreBrowserAccent::blue;
        titleKey = "consumer.restore-browser.section.common-documents";
        helpKey = "consumer.restore-browser.help.common-documents-section";
        listed = listedCommonDocumentsSnapshots().size();
        break;
    }
    header.title = text(titleKey);
    header.helpText = text(helpKey);
    // Counts what the section lists now, so the number falls with a search.
    header.count = RestoreBrowserConsumerCopy::formattedCount(static_cast<std::int64_t>(listed), language());
    header.isExpanded = sections().expandedSections.get().contains(section);
    // A search hides a section in which it found nothing. Without a search an empty section stays
    // visible, so that emptySectionText can explain why it is empty.
    header.isShown = !(search().applies() && listed == 0);
    // The label names what a press will do, and the value set after it names the present state. An
    // open section therefore has the collapse label and the expanded value.
    header.accessibilityLabel = RestoreBrowserConsumerCopy::format(
        header.isExpanded ? "consumer.restore-browser.accessibility.section.collapse"
                          : "consumer.restore-browser.accessibility.section.expand",
        {header.title}, language());
    header.accessibilityValue =
        text(header.isExpanded ? "consumer.restore-browser.accessibility.state.expanded"
                               : "consumer.restore-browser.accessibility.state.collapsed");
    return header;
}

bool RestoreBrowserModel::showsNoMatches() const
{
    // True only when a search is in force and all three lists are empty under it. This is also the
    // case in which every section header is hidden.
    return search().applies() && listedBackupSnapshots().empty() && listedWarpedFolders().empty() &&
           listedCommonDocumentsSnapshots().empty();
}

std::string RestoreBrowserModel::emptySectionText(RestoreBrowserSourceSection section) const
{
    switch (section) {
    case RestoreBrowserSourceSection::backups:
        return text("consumer.restore-browser.empty.backups.title") + "\n" +
               text("consumer.restore-browser.empty.backups.detail");
    case RestoreBrowserSourceSection::warpedFiles:
        return text("consumer.restore-browser.empty.warped-files");
    case RestoreBrowserSourceSection::commonDocuments:
        // A missing check counts as unavailable, so a program without this service does not claim
        // that there are merely no snapshots yet.
        return text(services_.commonDocuments.isAvailable && services_.commonDocuments.isAvailable()
                        ? "consumer.restore-browser.empty.common-documents"
                        : "consumer.restore-browser.unavailable.common-documents");
    }
    return {};
}

std::optional<std::string> RestoreBrowserModel::commonDocumentsEmptyNote() const
{
    // Two steps can yield nothing: there may be no service to ask, or the service may have no note
    // for the present situation.
    if (!services_.commonDocuments.emptyListNoteKey)
        return std::nullopt;
    const auto key = services_.commonDocuments.emptyListNoteKey();
    return key ? std::optional(text(*key)) : std::nullopt;
}

bool RestoreBrowserModel::showsNoBackupsCard() const
{
    const auto& live = engineState(services_).liveState().get();
    // A list that could not be read is not the same as having no backups. The banner tells the
    // failure, and the card that says there are none stays away.
    const bool listFailed =
        live.backupBrowserErrorDescription.has_value() &&
        live.backupBrowserStatusCondition == BackupEngineBrowserStatusCondition::backupListUnavailable;
    return listedBackupSnapshots().empty() && !listFailed;
}

bool RestoreBrowserModel::showsSearchProgress() const
{
    // Indexing and searching count alike, so the progress mark does not flicker off between the
    // two when both flags overlap.
    return search().isIndexing.get() || search().isSearching.get();
}

bool RestoreBrowserModel::showsClearSearch() const
{
    // The clear button and the progress mark exclude each other: the button returns once the work
    // has ended and a query is still there.
    return !showsSearchProgress() && search().hasQuery();
}

void RestoreBrowserModel::setSearchQueryText(const std::string& typed)
{
    search().setQuery(typed);
}

void RestoreBrowserModel::clearSearch()
{
    search().setQuery({});
}

// ---- The contents column ----

RestoreBrowserDetails RestoreBrowserModel::details() const
{
    RestoreBrowserDetails details;
    const auto lang = language();
    // Set before the branches below, so every return carries it, including the one with no source
    // open.
    details.statusLine = statusLine();
    if (auxiliarySource_ && auxiliarySource_->kind == RestoreBrowserAuxiliarySourceKind::warp) {
        const auto& source = *auxiliarySource_;
        // A warped folder's path, name and date are optional in the source, so each one falls back
        // to this text.
        const auto unknown = text("consumer.restore-browser.value.unknown");
        details.hasSelectedSource = true;
        details.icon = RestoreBrowserIcon::warpedFolder;
        details.accent = RestoreBrowserAccent::orange;
        details.title = source.exactWarpPath.value_or(unknown);
        details.subtitle = source.exactWarpDisplayName.value_or(unknown);
        details.typeText = text("consumer.restore-browser.source-type.warped-files");
        details.savedText = source.createdAt
                                ? RestoreBrowserConsumerCopy::restorePointDate(*source.createdAt, lang)
                                : unknown;
        details.fileCountText = RestoreBrowserConsumerCopy::formattedCount(source.fileCount, lang);
        details.sizeText = RestoreBrowserConsumerCopy::formattedByteCount(source.logicalBytes, lang);
        details.canDelete = canDeleteSelectedSource();
        details.deleteLabel = text("consumer.restore-browser.action.delete");
        details.deleteHelp = text("consumer.restore-browser.help.delete-restore-point");
        return details;
    }
    if (auxiliarySource_ && auxiliarySource_->kind == RestoreBrowserAuxiliarySourceKind::commonDocuments) {
        const auto& source = *auxiliarySource_;
        // A source without a retention reason is shown as the latest one, both in its look and in
        // its subtitle.
        const auto reason = source.retentionReason.value_or(BackupEngineRetentionReason::latest);
        details.hasSelectedSource = true;
        std::tie(details.icon, details.accent) = commonDocumentsLook(reason);
        details.title = source.createdAt
                            ? RestoreBrowserConsumerCopy::restorePointDate(*source.createdAt, lang)
                            : text("consumer.restore-browser.value.unknown");
        details.subtitle = RestoreBrowserConsumerCopy::retentionLabel(reason, lang);
        details.typeText = text("consumer.restore-browser.source-type.common-documents");
        // For a snapshot the title already is the date it was saved, so the text is reused and
        // also carries the unknown fallback.
        details.savedText = details.title;
        details.fileCountText = RestoreBrowserConsumerCopy::formattedCount(source.fileCount, lang);
        details.sizeText = RestoreBrowserConsumerCopy::formattedByteCount(source.logicalBytes, lang);
        details.canDelete = canDeleteSelectedSource();
        details.deleteLabel = text("consumer.restore-browser.action.delete");
        details.deleteHelp = text("consumer.restore-browser.help.delete-restore-point");
        return details;
    }
    const auto open = openBackupSnapshot();
    // With nothing open the fields still get texts and zero counts, so the column has something in
    // every place. hasSelectedSource and canDelete keep their starting values.
    if (!open) {
        details.title = text("consumer.restore-browser.source.select");
        details.typeText = text("consumer.restore-browser.source-type.none");
        details.savedText = text("consumer.restore-browser.value.not-selected");
        details.fileCountText = RestoreBrowserConsumerCopy::formattedCount(0, lang);
        details.sizeText = RestoreBrowserConsumerCopy::formattedByteCount(0, lang);
        return details;
    }
    details.hasSelectedSource = true;
    std::tie(details.icon, details.accent) = retentionLook(open->retentionReason);
    details.title = RestoreBrowserConsumerCopy::restorePointDate(open->createdAt, lang);
    // Asks the mark in the loaded summary, whereas isDeletionQueued further down asks the live
    // queue.
    details.subtitle = open->isDeletionPending
                           ? text("consumer.restore-browser.source.deletion-queued")
                           : RestoreBrowserConsumerCopy::retentionLabel(open->retentionReason, lang);
    const auto* recovery = open->deletedFileRecoveryInfo ? &*open->deletedFileRecoveryInfo : nullptr;
    const char* type = "consumer.restore-browser.source-type.web3-cloud";
    // Nothing deleted and something replaced means earlier versions. Any deleted path, or two
    // empty lists, gives the recently deleted type.
    if (recovery)
        type = recovery->deletedPaths.empty() && !recovery->replacedPaths.empty()
                   ? "consumer.restore-browser.source-type.earlier-versions"
                   : "consumer.restore-browser.source-type.recently-deleted";
    details.typeText = text(type);
    details.savedText = details.title;
    details.fileCountText = RestoreBrowserConsumerCopy::formattedCount(open->fileCount, lang);
    details.sizeText = RestoreBrowserConsumerCopy::formattedByteCount(open->logicalBytesUsed, lang);
    const auto& live = engineState(services_).liveState().get();
    // The selected backup comes before the loaded one. While a newly chosen backup is loading, the
    // state of the delete button thus follows the new choice.
    const auto inView = live.backupBrowserSelectedManifestKey ? live.backupBrowserSelectedManifestKey
                                                              : live.backupBrowserLoadedManifestKey;
    // Without a key in view the answer is false, and the queue is not asked.
    details.isDeletionQueued =
        inView && backupEngineSnapshotDeletionQueue(*services_.engine).contains(*inView);
    details.canDelete = canDeleteSelectedSource();
    details.deleteLabel = text(details.isDeletionQueued ? "consumer.restore-browser.action.queued"
                                                        : "consumer.restore-browser.action.delete");
    details.deleteHelp =
        text(details.isDeletionQueued ? "consumer.restore-browser.help.deletion-pending"
                                      : "consumer.restore-browser.help.delete-restore-point");
    return details;
}

// Makes a name or path fit for a single row by replacing control characters with visible marks.
// The result is for display only, since the original cannot be recovered from it.
std::string restoreBrowserShownOnOneLine(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Needed for the comparisons below: bytes of multi-byte UTF-8 characters can be negative
        // in a plain char and would count as below 0x20. As unsigned values they are 0x80 or more
        // and pass through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        // Each byte is replaced by itself, so a carriage return followed by a line feed gives two
        // marks. A tab is 0x09 and falls to the next branch.
        if (c == '\n' || c == '\r')
            shown += "\u23ce";
        else if (byte < 0x20 || byte == 0x7f)
            shown += "\ufffd";
        else
            shown += c;
    }
    return shown;
}

RestoreBrowserTreeRow RestoreBrowserModel::treeRow(const BackupEngineBrowserVisibleRow& visible) const
{
    const auto& node = *visible.node;
    const auto lang = language();
    RestoreBrowserTreeRow row;
    // The path stays exactly as it is, because the row hands it back to toggleExpansion and
    // toggleSelection, which look it up in the tree. Only the shown texts are put on one line.
    row.path = visible.path;
    row.depth = visible.depth;
    row.name = restoreBrowserShownOnOneLine(node.name());
    row.isRestorable = node.isRestorable;
    row.isSelected = isSelected(visible.path);
    row.isExpanded = isExpanded(visible.path);
    row.isRecentlyDeleted = node.isRecentlyDeleted;
    const bool folder = node.kind == BackupEngineSnapshotEntryKind::directory;
    // An empty folder has nothing to open, and under a search the expansion would have no effect
    // on the rows.
    row.canToggleExpansion = !search().applies() && folder && node.childCount != 0;
    switch (node.kind) {
    case BackupEngineSnapshotEntryKind::file:
        row.icon = RestoreBrowserIcon::file;
        row.accent = RestoreBrowserAccent::blue;
        break;
    case BackupEngineSnapshotEntryKind::directory:
        row.icon = row.isExpanded ? RestoreBrowserIcon::openFolder : RestoreBrowserIcon::folder;
        row.accent = RestoreBrowserAccent::orange;
        break;
    case BackupEngineSnapshotEntryKind::symlink:
        row.icon = RestoreBrowserIcon::symlink;
        row.accent = RestoreBrowserAccent::purple;
        break;
    }
    // Has to follow the switch, which would otherwise set the colour of the kind again.
    if (node.isRecentlyDeleted)
        row.accent = RestoreBrowserAccent::orange;
    if (folder) {
        // The root's path is a bare slash, which says little in a row, so it has a text of its
        // own.
        const auto location = node.path() == "/" ? text("consumer.restore-browser.tree.filesystem-root")
                                                 : restoreBrowserShownOnOneLine(node.path());
        row.detailText = node.isRecentlyDeleted
                             ? RestoreBrowserConsumerCopy::format(
                                   "consumer.restore-browser.tree.recently-deleted", {location}, lang)
                             : location;
    } else {
        // A negative size is raised to 0 before the cast. Cast directly, -1 would become
        // 18446744073709551615 bytes.
        const auto size = RestoreBrowserConsumerCopy::formattedByteCount(
            static_cast<std::uint64_t>(std::max<std::int64_t>(node.size(), 0)), lang);
        row.detailText =
            node.isRecentlyDeleted
                ? RestoreBrowserConsumerCopy::format("consumer.restore-browser.tree.recently-deleted-file",
                                                     {size, restoreBrowserShownOnOneLine(node.path())}, lang)
                : size + " \u2022 " + restoreBrowserShownOnOneLine(node.path());
    }
    // Both labels stay empty when the row lacks the control, so a label is present exactly when
    // there is something to press.
    if (row.canToggleExpansion)
        row.expansionLabel = RestoreBrowserConsumerCopy::format(
            row.isExpanded ? "consumer.restore-browser.accessibility.tree.collapse"
                           : "consumer.restore-browser.accessibility.tree.expand",
            {row.name}, lang);
    if (row.isRestorable)
        row.selectionLabel = RestoreBrowserConsumerCopy::format(
            row.isSelected ? "consumer.restore-browser.accessibility.selection.remove"
                           : "consumer.restore-browser.accessibility.selection.add",
            {row.name}, lang);
    return row;
}

// ---- Loading ----

QCoro::Task<void> RestoreBrowserModel::loadSourcesOnAppear()
{
    // Taken before the first suspension, while the model surely exists. The copy lies in the
    // coroutine's frame and can be asked even after the model is gone.
    const std::weak_ptr<bool> alive = alive_;
    // Showing the browser again keeps the list it has.
    if (engineState(services_).backupBrowserSnapshotSummaries().get().empty()) {
        try {
            co_await services_.backupBrowser->refreshBrowserSnapshots();
        } catch (...) {
            // The engine words its own failure in its browser status.
        }
        // The model may have been destroyed during the refresh. refreshOtherSources reads members,
        // so it must not be called then.
        if (alive.expired())
            co_return;
    }
    // Runs on every appearance, even when the backup list was kept.
    co_await refreshOtherSources();
}

QCoro::Task<bool> RestoreBrowserModel::refreshOtherSources()
{
    // The result tells the caller whether the model still exists. After false the caller must
    // return without touching a member, as reloadAllSources does.
    const std::weak_ptr<bool> alive = alive_;
    if (services_.refreshWarpedFolders) {
        try {
            co_await services_.refreshWarpedFolders();
        } catch (...) {
            // Zira words its own failure.
        }
        if (alive.expired())
            co_return false;
    }
    // This call is not awaited, so no further check of alive_ is needed after it.
    if (services_.commonDocuments.refreshStorageStatus)
        services_.commonDocuments.refreshStorageStatus();
    co_return true;
}

void RestoreBrowserModel::appear()
{
    startTask([this] { return loadSourcesOnAppear(); });
    // Forgetting the signature makes the next comparison fail, so the index is rebuilt each time
    // the browser appears, even with the same list of sources.
    indexedSignature_.reset();
    rebuildSearchIndexWhenSourcesChange();
}

QCoro::Task<void> RestoreBrowserModel::reloadAllSources()
{
    // One weak pointer serves the whole sequence. It is asked after the refresh of the backups,
    // and refreshOtherSources reports its own check.
    const std::weak_ptr<bool> alive = alive_;
    // Each step runs whatever became of the one before.
    try {
        co_await services_.backupBrowser->refreshBrowserSnapshots();
    } catch (...) {
    }
    if (alive.expired())
        co_return;
    if (!co_await refreshOtherSources())
        co_return;
    // Recorded after the lists are fresh and before the rebuild starts. If a change of the lists
    // is announced meanwhile, rebuildSearchIndexWhenSourcesChange sees the same signature and
    // starts no second rebuild.
    indexedSignature_ = searchSourceSignature();
    // Unlike the rebuild on a change of sources, a reload rebuilds without comparing, since the
    // contents may differ under the same keys.
    auto rebuilding = search().rebuildIndex(pathGatherer());
    co_await std::move(rebuilding);
}

RestoreBrowserSearchStore::PathGatherer RestoreBrowserModel::pathGatherer() const
{
    // Passes the pointer and the two readers by value, so the gatherer does not refer back to the
    // model.
    return sourcesPathGatherer(services_.backupBrowser, services_.warp.searchPaths,
                               services_.commonDocuments.searchPaths);
}

void RestoreBrowserModel::startReload()
{
    startTask([this] { return reloadAllSources(); });
}

void RestoreBrowserModel::selectBackupSnapshot(const BackupEngineSnapshotSummary& summary)
{
    // Must come first: while an auxiliary source is set, the readers of the current source would
    // go on showing it over the backup.
    clearAuxiliarySource();
    // Copied to a local so that the task captures the controller and the key, not the model. It
    // therefore needs no check of alive_.
    auto* backupBrowser = services_.backupBrowser;
    startTask([backupBrowser, key = summary.manifestKey]() -> QCoro::Task<void> {
        try {
            auto loading = backupBrowser->loadBrowserSnapshot(key);
            co_await std::move(loading);
        } catch (...) {
            // The engine shows its own loading failure.
        }
    });
}

void RestoreBrowserModel::clearAuxiliarySource()
{
    // All the auxiliary fields go back to empty together, so no tree, selection or banner of the
    // old source is left for the next one. isAuxiliaryBrowserRestoring_ is left alone, because a
    // running restore resets it when it ends.
    auxiliarySource_.reset();
    auxiliaryTree_ = BackupEngineBrowserTree();
    auxiliaryDirectoryPaths_.clear();
    auxiliaryExpandedDirectoryPaths_.clear();
    auxiliaryVisibleRows_.clear();
    auxiliarySelectedPaths_.clear();
    auxiliaryPresentationState_ = {};
    auxiliaryErrorDescription_.reset();
    auxiliaryErrorCondition_.reset();
    isAuxiliaryBrowserLoadingTree_ = false;
    changed();
}

void RestoreBrowserModel::selectCommonDocumentsSnapshot(
    const TessellariumCommonDocumentsBackupSnapshotSummary& summary)
{
    // Runs at once, before the task, so the loading state is visible as soon as the card is
    // pressed.
    beginAuxiliaryLoad(RestoreBrowserAuxiliaryPresentationSource::commonDocuments(summary.createdAt));
    // The summary is copied into the closure and again into the coroutine's parameter, so the
    // caller's reference may end right after this call.
    startTask([this, summary] { return loadCommonDocumentsSource(summary); });
}

QCoro::Task<void>
RestoreBrowserModel::loadCommonDocumentsSource(TessellariumCommonDocumentsBackupSnapshotSummary summary)
{
    BackupEngineBrowserTree roots;
    std::exception_ptr failure;
    try {
        // A missing service is raised as an error, so that it takes the same path to a banner and
        // the log as a failed reading.
        if (!services_.commonDocuments.loadEntries)
            throw BackupEngineError::plain(BackupEngineError::Kind::commonDocumentsStorageUnavailable);
        // The entries are read in a plain call and not awaited. The coroutine thus has no
        // suspension between its start and its end, and needs no check of alive_.
        roots = buildAuxiliaryBrowserTree(services_.commonDocuments.loadEntries(summary.snapshotID),
                                          std::nullopt, false);
    } catch (...) {
        // Kept and handled after the handler, so that success and failure are applied in one
        // place.
        failure = std::current_exception();
    }
    if (failure)
        applyCommonDocumentsLoadFailure(failure);
    else
        applyLoadedCommonDocumentsSource(summary, std::move(roots));
    co_return;
}

void RestoreBrowserModel::applyLoadedCommonDocumentsSource(
    const TessellariumCommonDocumentsBackupSnapshotSummary& summary, BackupEngineBrowserTree roots)
{
    // The snapshot ID is stored twice: as the general id, and in the field that restoring,
    // deleting and marking the card read. The manifest key stays unset, which steers the later
    // choices between the two kinds.
    RestoreBrowserAuxiliarySource source;
    source.kind = RestoreBrowserAuxiliarySourceKind::commonDocuments;
    source.id = summary.snapshotID;
    source.snapshotID = summary.snapshotID;
    source.createdAt = summary.createdAt;
    source.fileCount = summary.fileCount;
    source.logicalBytes = summary.totalLogicalBytes;
    source.restoreRootName = summary.displayName;
    source.retentionReason = summary.retentionReason;
    applyLoadedAuxiliarySource(std::move(source), std::move(roots),
                               RestoreBrowserAuxiliaryPresentationSource::commonDocuments(summary.createdAt));
}

void RestoreBrowserModel::applyCommonDocumentsLoadFailure(const std::exception_ptr& error)
{
    // The full sentence is for the log and the stored description. The banner is worded from the
    // condition alone.
    applyAuxiliaryLoadFailure("Could not load Common Documents backup: " +
                                  engineErrorText(error, kUnknownErrorOccurredText),
                              ErrorCondition::commonDocumentsContentsUnavailable);
}

void RestoreBrowserModel::selectWarpedFolder(const TessellariumWarpSummary& summary)
{
    // Names the source by its display name while loading, since the status line speaks of a warped
    // folder by that name.
    beginAuxiliaryLoad(RestoreBrowserAuxiliaryPresentationSource::warp(summary.displayName));
    startTask([this, summary] { return loadWarpSource(summary); });
}

QCoro::Task<void> RestoreBrowserModel::loadWarpSource(TessellariumWarpSummary summary)
{
    const std::weak_ptr<bool> alive = alive_;
    BackupEngineBrowserTree roots;
    std::exception_ptr failure;
    try {
        // Checked before the call, so the person sees the usual failure banner instead of an empty
        // function being called.
        if (!services_.warp.loadManifest)
            throw BackupEngineError::stageFailed("Restore browser", "Zira is not available in this program.");
        auto loading = services_.warp.loadManifest(summary.manifestKey);
        const auto manifest = co_await std::move(loading);
        // The success path must stop here already, before the tree is built for a model that no
        // longer exists.
        if (alive.expired())
            co_return;
        roots =
            buildAuxiliaryBrowserTree(warpBrowserEntries(manifest), warpBrowserFolderPath(manifest), true);
    } catch (...) {
        failure = std::current_exception();
    }
    // Repeats the check for the case in which the awaited load threw and skipped the one above.
    if (alive.expired())
        co_return;
    if (failure)
        applyWarpLoadFailure(failure);
    else
        applyLoadedWarpSource(summary, std::move(roots));
}

void RestoreBrowserModel::applyLoadedWarpSource(const TessellariumWarpSummary& summary,
                                                BackupEngineBrowserTree roots)
{
    // The original path and display name are kept for the details and for the deletion dialog. The
    // manifest key is what the restore and the deletion act on, and the snapshot ID stays unset.
    RestoreBrowserAuxiliarySource source;
    source.kind = RestoreBrowserAuxiliarySourceKind::warp;
    source.id = summary.manifestKey;
    source.manifestKey = summary.manifestKey;
    source.exactWarpPath = summary.originalFolderPath;
    source.exactWarpDisplayName = summary.displayName;
    source.restoreRootName = summary.displayName;
    source.createdAt = summary.createdAt;
    source.fileCount = summary.fileCount;
    source.logicalBytes = summary.logicalBytesUsed;
    applyLoadedAuxiliarySource(std::move(source), std::move(roots),
                               RestoreBrowserAuxiliaryPresentationSource::warp(summary.displayName));
}

void RestoreBrowserModel::applyWarpLoadFailure(const std::exception_ptr& error)
{
    // Goes through the shared failure path, which also ends the loading state.
    applyAuxiliaryLoadFailure("Could not load warped files: " +
                                  engineErrorText(error, kUnknownErrorOccurredText),
                              ErrorCondition::warpContentsUnavailable);
}

void RestoreBrowserModel::beginAuxiliaryLoad(RestoreBrowserAuxiliaryPresentationSource loading)
{
    // While this is set, reloading and deleting are refused. Both ends of a load clear it again:
    // applyLoadedAuxiliarySource and applyAuxiliaryLoadFailure.
    isAuxiliaryBrowserLoadingTree_ = true;
    auxiliaryErrorDescription_.reset();
    auxiliaryErrorCondition_.reset();
    // The source that was open stays in auxiliarySource_ for now. It is replaced only when the new
    // contents arrive.
    auxiliaryPresentationState_ = {RestoreBrowserAuxiliaryPresentationState::Case::loading,
                                   std::move(loading), 0};
    // No backup items stay selected beside the source being opened.
    services_.backupBrowser->updateBrowserSelection({});
    changed();
}

void RestoreBrowserModel::applyLoadedAuxiliarySource(RestoreBrowserAuxiliarySource source,
                                                     BackupEngineBrowserTree roots,
                                                     RestoreBrowserAuxiliaryPresentationSource loaded)
{
    auxiliarySource_ = std::move(source);
    // The root paths are copied out before the tree is moved from, because afterwards the
    // parameter can no longer be relied on.
    std::set<std::string> rootPaths;
    for (const auto& root : roots.roots())
        rootPaths.emplace(root.path());
    auxiliaryTree_ = std::move(roots);
    // Read from the member, which owns the tree since the line above.
    auxiliaryDirectoryPaths_ = collectDirectoryPaths(auxiliaryTree_.roots());
    // The root shows its immediate contents.
    auxiliaryExpandedDirectoryPaths_ = std::move(rootPaths);
    // The paths were chosen in another source and would mean nothing in this one.
    auxiliarySelectedPaths_.clear();
    auxiliaryPresentationState_ = {RestoreBrowserAuxiliaryPresentationState::Case::selectItems,
                                   std::move(loaded), 0};
    // Cleared before the rows are rebuilt, since rebuilding ends with changed() and observers must
    // then find the finished state.
    isAuxiliaryBrowserLoadingTree_ = false;
    rebuildAuxiliaryVisibleRows();
}

void RestoreBrowserModel::applyAuxiliaryLoadFailure(const std::string& message, ErrorCondition condition)
{
    // The source and its tree are not touched, so whatever was open before the failed load is
    // still open.
    auxiliaryErrorDescription_ = message;
    auxiliaryErrorCondition_ = condition;
    auxiliaryPresentationState_ = {};
    isAuxiliaryBrowserLoadingTree_ = false;
    // Logging is optional; the banner does not depend on it.
    if (services_.logError)
        services_.logError(message);
    changed();
}

void RestoreBrowserModel::rebuildAuxiliaryVisibleRows()
{
    // The rows depend on the tree and on the expanded folders, so this has to run after each
    // change to either. It starts from the roots at depth 0 and also announces the change.
    auxiliaryVisibleRows_.clear();
    appendBrowserVisibleRows(auxiliaryTree_, auxiliaryTree_.roots(), 0, auxiliaryVisibleRows_,
                             auxiliaryExpandedDirectoryPaths_);
    changed();
}

std::string RestoreBrowserModel::searchSourceSignature() const
{
    std::string signature;
    // Two backups a and b and one warped folder c give a, 0x1f, b, 0x1d, c. Only keys and their
    // order count, so a changed date or size under the same key leaves the signature as it was.
    for (const auto& summary : engineState(services_).backupBrowserSnapshotSummaries().get()) {
        if (!signature.empty())
            signature += '\x1f';
        signature += summary.manifestKey;
    }
    // Each list has a separator of its own, so that no key can pass from one list into the next.
    if (services_.warp.warpedFolders)
        for (const auto& summary : services_.warp.warpedFolders())
            signature += '\x1d' + summary.manifestKey;
    if (services_.commonDocuments.snapshotSummaries)
        for (const auto& summary : services_.commonDocuments.snapshotSummaries())
            signature += '\x1e' + summary.snapshotID;
    return signature;
}

void RestoreBrowserModel::rebuildSearchIndexWhenSourcesChange()
{
    const auto signature = searchSourceSignature();
    // An unset signature is unequal to any string, even an empty one, so the first call goes
    // through.
    if (indexedSignature_ == signature)
        return;
    // Stored before the task starts, so a second notice about the same lists returns above while
    // the index is still being built.
    indexedSignature_ = signature;
    // The task holds the store and a gatherer of its own, and so does not need the model.
    auto* store = services_.search;
    startTask([store, gather = pathGatherer()] { return store->rebuildIndex(gather); });
}

// ---- The file tree ----

const BackupEngineBrowserNode* RestoreBrowserModel::nodeAt(const std::string& path) const
{
    // Down the tree along the path: the cost is the path's depth times the width of each folder on it.
    std::span<const BackupEngineBrowserNode> level = currentTree().roots();
    // Each round either returns or goes down one level, so the loop ends at the latest below the
    // deepest folder.
    for (;;) {
        const BackupEngineBrowserNode* next = nullptr;
        for (const auto& node : level) {
            if (node.path() == path)
                return &node;
            // The closing slash keeps siblings with a common beginning apart: for /a/bc, the node
            // /a/b gives the prefix /a/b/, which does not match. The root is already a slash, and
            // a second one would match no path.
            const std::string prefix = node.path() == "/" ? "/" : std::string(node.path()) + "/";
            if (path.starts_with(prefix)) {
                // At most one node of a level can be an ancestor of the path, so the search of
                // this level can stop.
                next = &node;
                break;
            }
        }
        // The path is not in this tree, for example because it belongs to a source that was open
        // before. Callers must allow for null.
        if (!next)
            return nullptr;
        level = next->children();
    }
}

void RestoreBrowserModel::toggleExpansion(const std::string& path)
{
    if (auxiliarySource_) {
        // erase returns 0 for a folder that was closed, and then it is opened. The rows have to be
        // rebuilt afterwards, because they list only what the open folders show.
        if (!auxiliaryExpandedDirectoryPaths_.erase(path))
            auxiliaryExpandedDirectoryPaths_.insert(path);
        rebuildAuxiliaryVisibleRows();
        return;
    }
    // The engine keeps the expanded folders of a backup and its rows, so only the request is
    // passed on.
    if (isExpanded(path))
        services_.backupBrowser->collapseBrowserDirectory(path);
    else
        services_.backupBrowser->expandBrowserDirectory(path);
}

void RestoreBrowserModel::toggleSelection(const std::string& path)
{
    // A folder stands for everything restorable in it; only that folder of the tree is walked.
    const auto* node = nodeAt(path);
    // A path without a node gives an empty set, and the selection then stays as it is.
    const auto affected = node ? restorableBrowserPaths(std::span(node, 1), path) : std::set<std::string>{};
    // An ordered set serves twice: std::includes below needs sorted ranges, and the list written
    // back must be sorted for isSelected.
    std::set<std::string> selection;
    for (const auto chosen : currentSelectedPaths())
        selection.emplace(chosen);
    // An empty set is contained in every other, so it is excluded first. With f1 and f2 in a
    // folder and only f1 selected, a press selects both, and the next press removes both.
    const bool allIn = !affected.empty() && std::includes(selection.begin(), selection.end(), affected.begin(),
                                                          affected.end());
    for (const auto& item : affected) {
        if (allIn)
            selection.erase(item);
        else
            selection.insert(item);
    }
    if (auxiliarySource_) {
        // The set is written out in order, which keeps the binary search in isSelected valid.
        auxiliarySelectedPaths_.assign(selection.begin(), selection.end());
        changed();
        return;
    }
    services_.backupBrowser->updateBrowserSelection(std::vector<std::string>(selection.begin(), selection.end()));
}

void RestoreBrowserModel::expandAllFolders()
{
    if (auxiliarySource_) {
        // Every folder path was collected when the source was loaded, so the tree need not be
        // walked again.
        auxiliaryExpandedDirectoryPaths_ = auxiliaryDirectoryPaths_;
        rebuildAuxiliaryVisibleRows();
        return;
    }
    engineState(services_).backupBrowser().expandAllBrowserDirectories();
}

void RestoreBrowserModel::collapseFolders()
{
    if (auxiliarySource_) {
        // The roots are opened again right away, which gives the same view as just after loading.
        // Left closed, they would hide their contents.
        auxiliaryExpandedDirectoryPaths_.clear();
        for (const auto& root : auxiliaryTree_.roots())
            auxiliaryExpandedDirectoryPaths_.emplace(root.path());
        rebuildAuxiliaryVisibleRows();
        return;
    }
    engineState(services_).backupBrowser().collapseBrowserTreeToTopLevel();
}

// ---- Restoring ----

void RestoreBrowserModel::setDestination(const std::optional<std::string>& path)
{
    // One destination serves every kind of source, and the engine holds it. destinationPath()
    // reads it back from the engine's live state.
    services_.backupBrowser->setBrowserDestinationPath(path);
}

QCoro::Task<void> RestoreBrowserModel::restoreSelection(std::filesystem::path destination)
{
    if (!auxiliarySource_) {
        // The engine shows the restore, its outcome and its failure in its own live state.
        auto restoring = services_.backupBrowser->restoreSelectedBrowserItems(std::move(destination));
        (void)co_await std::move(restoring);
        co_return;
    }
    // Only the auxiliary part needs this, because the backup path above touches no member after
    // its await.
    const std::weak_ptr<bool> alive = alive_;
    // A copy, because another source may be opened while the restore is suspended. What was chosen
    // at the start is what gets restored.
    const auto source = *auxiliarySource_;
    const auto selection = normalizedWarpRestoreSelection(
        std::vector<std::string>(auxiliarySelectedPaths_.begin(), auxiliarySelectedPaths_.end()));
    // Set before the first suspension, so isRestoring() answers yes at once and a second press is
    // turned away.
    isAuxiliaryBrowserRestoring_ = true;
    auxiliaryErrorDescription_.reset();
    auxiliaryErrorCondition_.reset();
    // An earlier backup restore's failure is answered by this restore: its banner would otherwise stand
    // beside this one's outcome, success or failure.
    services_.backupBrowser->clearBrowserFailureForAnotherRestore();
    auxiliaryPresentationState_ = {RestoreBrowserAuxiliaryPresentationState::Case::restoring, std::nullopt,
                                   0};
    changed();
    // Taken from the copy, so the outcome is reported for the kind that was restored, even if
    // another source is open by then.
    const bool isWarp = source.kind == RestoreBrowserAuxiliarySourceKind::warp;
    std::exception_ptr failure;
    std::int64_t restored = 0;
    try {
        if (isWarp) {
            if (!source.manifestKey)
                throw BackupEngineError::stageFailed("Zira restore", "No warped folder is selected.");
            // One item after another; the first failure stops the rest, and what came back stays.
            for (const auto& path : selection) {
                const auto item = warpRestoreItemPath(path);
                // Asked inside the try block, so a missing service ends in the same failure state
                // and log line as a failed item.
                if (!services_.warp.openWarpedItem)
                    throw BackupEngineError::stageFailed("Zira restore",
                                                         "Zira is not available in this program.");
                // The destination is passed as it is and not moved, because the next item needs it
                // again.
                auto opening = services_.warp.openWarpedItem(*source.manifestKey, item, destination, false);
                co_await std::move(opening);
                // Asked after every item, so once the model is gone the loop starts no further
                // one.
                if (alive.expired())
                    co_return;
            }
            // A folder counts once, whatever it holds.
            restored = static_cast<std::int64_t>(selection.size());
        } else {
            if (!source.snapshotID)
                throw BackupEngineError::stageFailed("Common Documents restore",
                                                     "No Common Documents backup is selected.");
            if (!services_.commonDocuments.restoreSnapshot)
                throw BackupEngineError::plain(BackupEngineError::Kind::commonDocumentsStorageUnavailable);
            // There is a single call for the whole selection, so the destination can be moved into
            // it.
            auto restoring = services_.commonDocuments.restoreSnapshot(*source.snapshotID, selection,
                                                                       std::move(destination));
            // This count is of files, as the restore reports them. Three chosen folders with 40
            // files would give 40 here, but 3 in the warp branch.
            restored = (co_await std::move(restoring)).restoredFileCount;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired())
        co_return;
    // Reached on success and on failure alike, since the exception was caught above. If it stayed
    // set, restoring and deleting would remain blocked.
    isAuxiliaryBrowserRestoring_ = false;
    if (!failure) {
        auxiliaryPresentationState_ = {
            isWarp ? RestoreBrowserAuxiliaryPresentationState::Case::restoredWarpItems
                   : RestoreBrowserAuxiliaryPresentationState::Case::restoredCommonDocumentsFiles,
            std::nullopt, restored};
        changed();
        co_return;
    }
    // The description is stored and logged as it stands, while the banner has its own wording for
    // each kind.
    const auto description = engineErrorText(failure, kUnknownErrorOccurredText);
    auxiliaryErrorDescription_ = description;
    auxiliaryErrorCondition_ = source.kind == RestoreBrowserAuxiliarySourceKind::commonDocuments
                                   ? ErrorCondition::commonDocumentsRestoreFailed
                                   : ErrorCondition::warpRestoreFailed;
    if (services_.logError)
        services_.logError("Auxiliary restore failed: " + description);
    // An empty state removes the restoring line, so the status does not go on saying that work is
    // under way beside the failure banner.
    auxiliaryPresentationState_ = {};
    changed();
    // Thrown on only after the state is complete, so whoever awaits the restore learns of the
    // failure and observers have already been told. startRestore swallows it.
    std::rethrow_exception(failure);
}

void RestoreBrowserModel::startRestore()
{
    // A second press of a restore under way (before the button is redrawn disabled) is the same press;
    // only the gate's answer is left to the restore itself.
    const auto destination = destinationPath();
    // Without a destination, or with nothing selected, the press does nothing and says nothing.
    if (!destination || isRestoring() || currentSelectedPaths().empty())
        return;
    // The destination is resolved now and kept in the closure, so choosing another folder later
    // does not redirect a restore that has begun.
    startTask([this, url = resolveStandardizedFileURL(*destination)]() -> QCoro::Task<void> {
        try {
            auto restoring = restoreSelection(url);
            co_await std::move(restoring);
        } catch (...) {
            // Recorded and shown by the engine.
        }
    });
}

// ---- Deleting ----

void RestoreBrowserModel::requestSelectedSourceDeletion()
{
    // Deletes nothing. It records what is to be deleted and opens the first of two confirmation
    // stages.
    if (auxiliarySource_) {
        const auto& source = *auxiliarySource_;
        // The target holds copies of the values, so a source opened while the dialog is up does
        // not change what will be deleted.
        RestoreBrowserDeletionTarget target;
        target.kind = source.kind == RestoreBrowserAuxiliarySourceKind::warp ? DeletionKind::warp
                                                                             : DeletionKind::commonDocuments;
        // A warped folder has a manifest key and a Common Documents snapshot has a snapshot ID, so
        // the first one that is set fits the kind. The general id is the last resort.
        target.identifier = source.manifestKey  ? *source.manifestKey
                            : source.snapshotID ? *source.snapshotID
                                                : source.id;
        target.createdAt = source.createdAt;
        // Only a warped folder has a path of its own. Snapshots leave it unset and are named by
        // their date in deletionTargetTitle.
        if (target.kind == DeletionKind::warp)
            target.exactPath = source.exactWarpPath;
        target.fileCount = source.fileCount;
        target.logicalBytes = source.logicalBytes;
        pendingDeletionTarget_ = target;
        stage_ = RestoreBrowserDeletionConfirmationStage::review;
        changed();
        return;
    }
    const auto open = openBackupSnapshot();
    // With nothing open there is nothing to ask about, and a stage that was already set stays.
    if (!open)
        return;
    RestoreBrowserDeletionTarget target;
    target.kind = DeletionKind::backup;
    target.identifier = open->manifestKey;
    target.createdAt = open->createdAt;
    target.fileCount = open->fileCount;
    target.logicalBytes = open->logicalBytesUsed;
    pendingDeletionTarget_ = target;
    stage_ = RestoreBrowserDeletionConfirmationStage::review;
    changed();
}

void RestoreBrowserModel::cancelDeletion()
{
    // Target and stage are cleared together, so no stage is left without something to delete.
    pendingDeletionTarget_.reset();
    stage_.reset();
    changed();
}

void RestoreBrowserModel::continueDeletionReview()
{
    // Moves on to the final question and leaves the target alone. The deletion itself begins only
    // in confirmDeletion.
    stage_ = RestoreBrowserDeletionConfirmationStage::final;
    changed();
}

void RestoreBrowserModel::confirmDeletion()
{
    // A second press finds the target already taken and returns, so one confirmation starts one
    // deletion.
    if (!pendingDeletionTarget_)
        return;
    auto target = *pendingDeletionTarget_;
    pendingDeletionTarget_.reset();
    stage_.reset();
    // An older failure must not stand beside the outcome of this deletion.
    auxiliaryErrorDescription_.reset();
    auxiliaryErrorCondition_.reset();
    // Set before the task starts, so canDeleteSelectedSource refuses at once. Both endings of
    // runSourceDeletion clear it.
    isDeletingSelectedSource_ = true;
    changed();
    startTask([this, target]() { return runSourceDeletion(target); });
}

QCoro::Task<void> RestoreBrowserModel::runSourceDeletion(RestoreBrowserDeletionTarget target)
{
    const std::weak_ptr<bool> alive = alive_;
    std::exception_ptr failure;
    try {
        // The chosen function is copied into the coroutine's frame, so it stays alive for as long
        // as the task it returned is awaited.
        std::function<QCoro::Task<void>(std::string)> owner;
        if (target.kind == DeletionKind::backup)
            owner = services_.deleteSnapshot;
        else if (target.kind == DeletionKind::warp)
            owner = services_.deleteWarpedFolder;
        else if (target.kind == DeletionKind::commonDocuments)
            owner = services_.commonDocuments.deleteSnapshot;
        // A kind without a deletion service fails like any other, with a banner and a log line.
        if (!owner)
            throw std::runtime_error("Deleting this source is not available.");
        auto deleting = owner(target.identifier);
        co_await std::move(deleting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired())
        co_return;
    if (!failure) {
        // Done before the reload, so that the contents of a deleted source do not stay in view
        // while the lists are refreshed. For a deleted backup it clears fields that may already be
        // empty.
        clearAuxiliarySource();
        co_await reloadAllSources();
        // The reload returns early when the model is gone, and that looks the same from here as a
        // finished one, so it has to be asked again.
        if (alive.expired())
            co_return;
        // Cleared only after the reload, so no further deletion can be asked for while the list
        // may still show the deleted source.
        isDeletingSelectedSource_ = false;
        changed();
        co_return;
    }
    const std::string description = engineErrorText(failure, kUnknownErrorOccurredText);
    // A warped folder is named by its path and the other kinds by their identifier.
    const std::string message =
        "Could not delete " + (target.exactPath ? *target.exactPath : target.identifier) + ": " + description;
    auxiliaryErrorDescription_ = message;
    const auto& live = engineState(services_).liveState().get();
    // A failure the engine already reports in its own browser state is reported once.
    const bool engineReports = target.kind == DeletionKind::backup &&
                               live.backupBrowserStatusCondition == BackupEngineBrowserStatusCondition::deletionFailed &&
                               live.backupBrowserErrorDescription == description;
    if (engineReports) {
        // errorBanners already adds the deletion banner from the engine's state, and setting the
        // condition as well would show it twice.
        auxiliaryErrorCondition_.reset();
    } else {
        auxiliaryErrorCondition_ = target.kind == DeletionKind::backup ? ErrorCondition::backupDeletionFailed : ErrorCondition::deletionFailed;
        if (services_.logError)
            services_.logError(message);
    }
    // After a failure the source stays open and the lists are not reloaded, so the person can try
    // again at once.
    isDeletingSelectedSource_ = false;
    changed();
}

std::string RestoreBrowserModel::deletionTargetTitle(const RestoreBrowserDeletionTarget& target) const
{
    // A path says more than a date, so it comes first. The unknown text is for a target that has
    // neither.
    if (target.exactPath)
        return *target.exactPath;
    if (target.createdAt)
        return RestoreBrowserConsumerCopy::restorePointDate(*target.createdAt, language());
    return text("consumer.restore-browser.value.unknown");
}

std::string RestoreBrowserModel::deletionReviewTitle() const
{
    // The versions without an argument word the pending target. Those with one take any target, or
    // none, and so do not depend on the dialog still being open.
    return deletionReviewTitle(pendingDeletionTarget_);
}

std::string RestoreBrowserModel::deletionReviewMessage() const
{
    return deletionReviewMessage(pendingDeletionTarget_);
}

std::string RestoreBrowserModel::deletionFinalMessage() const
{
    return deletionFinalMessage(pendingDeletionTarget_);
}

std::string
RestoreBrowserModel::deletionReviewTitle(const std::optional<RestoreBrowserDeletionTarget>& pending) const
{
    // Without a target the title falls back to a general wording, so the function can also be
    // called once the deletion has been confirmed or cancelled.
    if (!pending)
        return text("consumer.restore-browser.delete.review-title-fallback");
    // Backup is the starting value, so only the other two kinds need a branch.
    const char* kindKey = "consumer.restore-browser.source-kind.backup";
    if (pending->kind == DeletionKind::warp)
        kindKey = "consumer.restore-browser.source-kind.warp";
    else if (pending->kind == DeletionKind::commonDocuments)
        kindKey = "consumer.restore-browser.source-kind.common-documents";
    return RestoreBrowserConsumerCopy::format("consumer.restore-browser.delete.review-title", {text(kindKey)}, language());
}

std::string
RestoreBrowserModel::deletionReviewMessage(const std::optional<RestoreBrowserDeletionTarget>& pending) const
{
    if (!pending)
        return text("consumer.restore-browser.delete.review-none");
    const auto& target = *pending;
    const auto name = deletionTargetTitle(target);
    const auto size = RestoreBrowserConsumerCopy::formattedByteCount(target.logicalBytes, language());
    // counted() is not used here because it puts the count first, while this sentence begins with
    // the name. One file gives the name and size only; 0 or 5 files go to the other text as name,
    // count, size.
    if (target.fileCount == 1)
        return RestoreBrowserConsumerCopy::format("consumer.restore-browser.delete.review-one", {name, size}, language());
    return RestoreBrowserConsumerCopy::format(
        "consumer.restore-browser.delete.review-other",
        {name, RestoreBrowserConsumerCopy::formattedCount(target.fileCount, language()), size}, language());
}

std::string
RestoreBrowserModel::deletionFinalMessage(const std::optional<RestoreBrowserDeletionTarget>& pending) const
{
    if (!pending)
        return text("consumer.restore-browser.delete.final-none");
    // The final question gives the name without count or size. A warped folder has its own
    // wording, and the two snapshot kinds share the other one.
    const auto name = deletionTargetTitle(*pending);
    return RestoreBrowserConsumerCopy::format(pending->kind == DeletionKind::warp
                                                  ? "consumer.restore-browser.delete.final-warp"
                                                  : "consumer.restore-browser.delete.final-restore-point",
                                              {name}, language());
}

} // namespace tess
