#pragma once

#include "app/presentation/RestoreBrowserAuxiliarySource.h"
#include "app/presentation/RestoreBrowserCommonDocumentsSide.h"
#include "app/presentation/RestoreBrowserConsumerCopy.h"
#include "app/presentation/RestoreBrowserSearch.h"
#include "app/presentation/RestoreBrowserWarpSide.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "engine/restore/BackupEngineBrowserTree.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The restore browser's state and actions, apart from any widget: which source is open, its rows and
// selection (kept by the backup engine for backup snapshots), the search, the restore and the two-step
// deletion of a whole source. The window only draws what this model says and calls its actions.
namespace tess {

class BackupEngineController;
class BackupEngineRestoreBrowser;
class TessellariumOperationGate;

// Which sidebar sections are open, all at first; the program's browser keeps its host's, which outlives a
// closed browser (shared() is the store of a model given none).
class RestoreBrowserSourceSectionStore {
public:
    static RestoreBrowserSourceSectionStore& shared();
    Published<std::set<RestoreBrowserSourceSection>> expandedSections{
        {RestoreBrowserSourceSection::backups, RestoreBrowserSourceSection::warpedFiles,
         RestoreBrowserSourceSection::commonDocuments}};
    void toggle(RestoreBrowserSourceSection section);
};

struct RestoreBrowserDeletionTarget {
    enum class Kind { backup, warp, commonDocuments };
    Kind kind = Kind::backup;
    std::string identifier;
    std::optional<std::chrono::system_clock::time_point> createdAt;
    std::optional<std::string> exactPath;
    std::int64_t fileCount = 0;
    std::uint64_t logicalBytes = 0;
    bool operator==(const RestoreBrowserDeletionTarget&) const = default;
};

enum class RestoreBrowserDeletionConfirmationStage { review, final };

// The symbols and accent colours of the browser's roles; the window draws each as it can.
enum class RestoreBrowserIcon {
    sidebar,
    latestOrRecent,
    calendar,
    archive,
    deletedOrWaiting,
    document,
    warpedFolder,
    file,
    folder,
    openFolder,
    symlink
};
enum class RestoreBrowserAccent { secondary, green, teal, orange, blue, purple };

// One source card of the sidebar: the title and metadata show; the detail is read out before them.
struct RestoreBrowserSourceCard {
    std::string manifestKey;
    RestoreBrowserIcon icon = RestoreBrowserIcon::latestOrRecent;
    RestoreBrowserAccent accent = RestoreBrowserAccent::green;
    std::string title;
    std::string detail;
    std::string metadata;
    std::string helpText;
    std::string accessibilityLabel;
    bool isSelected = false;
    bool operator==(const RestoreBrowserSourceCard&) const = default;
};

// A section header: icon and accent are the section's; the count is what the section lists now.
struct RestoreBrowserSectionHeader {
    RestoreBrowserSourceSection section = RestoreBrowserSourceSection::backups;
    RestoreBrowserIcon icon = RestoreBrowserIcon::latestOrRecent;
    RestoreBrowserAccent accent = RestoreBrowserAccent::green;
    std::string title;
    std::string count;
    bool isExpanded = true;
    // Left out while the search applies and the section lists nothing.
    bool isShown = true;
    std::string accessibilityLabel;
    std::string accessibilityValue;
    std::string helpText;
    bool operator==(const RestoreBrowserSectionHeader&) const = default;
};

// The details card of the open source.
struct RestoreBrowserDetails {
    bool hasSelectedSource = false;
    RestoreBrowserIcon icon = RestoreBrowserIcon::sidebar;
    RestoreBrowserAccent accent = RestoreBrowserAccent::secondary;
    std::string title;
    std::optional<std::string> subtitle;
    std::string typeText;
    std::string savedText;
    std::string fileCountText;
    std::string sizeText;
    bool isDeletionQueued = false;
    bool canDelete = false;
    std::string deleteLabel;
    std::string deleteHelp;
    std::optional<std::string> statusLine;
    bool operator==(const RestoreBrowserDetails&) const = default;
};

// A recorded name or path as one line of a row: a line break (which a name on this system may hold)
// shows as "⏎" and any other control character as U+FFFD, so that the row neither grows a line
// nor draws over the next one. The recorded text itself is never changed.
std::string restoreBrowserShownOnOneLine(std::string_view text);

// One row of the file tree as drawn.
struct RestoreBrowserTreeRow {
    std::string path;
    std::int64_t depth = 0;
    std::string name;
    std::string detailText;
    RestoreBrowserIcon icon = RestoreBrowserIcon::file;
    RestoreBrowserAccent accent = RestoreBrowserAccent::blue;
    bool isRestorable = false;
    bool isSelected = false;
    bool isExpanded = false;
    bool canToggleExpansion = false;
    bool isRecentlyDeleted = false;
    // "Collapse %@" / "Expand %@" of the chevron, when it has one; "Add/Remove %@ ..." of the box.
    std::string expansionLabel;
    std::string selectionLabel;
    bool operator==(const RestoreBrowserTreeRow&) const = default;
};

// What the browser needs of the program; the composition root fills it. Without a deletion the
// delete action fails with "not available"; Zira and Common Documents offer no sources without their
// needs.
struct RestoreBrowserModelServices {
    BackupEngineController* engine = nullptr;
    BackupEngineRestoreBrowser* backupBrowser = nullptr;
    // One manual deletion of a backup snapshot.
    std::function<QCoro::Task<void>(std::string manifestKey)> deleteSnapshot;
    // Deletes a warped folder by its manifest key: the marker goes now, the stored data later.
    std::function<QCoro::Task<void>(std::string manifestKey)> deleteWarpedFolder;
    // Asks Zira for its warped folders; the answer and any failure are not used here.
    std::function<QCoro::Task<void>()> refreshWarpedFolders;
    // Zira's warped folders, their items and the restore of a selection.
    RestoreBrowserWarpNeeds warp;
    // The Common Documents restore points, their items, restore and deletion.
    RestoreBrowserCommonDocumentsNeeds commonDocuments;
    // An error line of the activity log under the source "Restore Browser".
    std::function<void(const std::string& message)> logError;
    std::function<TessellariumLanguage()> language;
    RestoreBrowserSearchStore* search = nullptr;
    RestoreBrowserSourceSectionStore* sections = nullptr;
    // Deleting waits while any exclusive operation runs; without a gate nothing is deleted.
    TessellariumOperationGate* gate = nullptr;
};

class RestoreBrowserModel {
public:
    explicit RestoreBrowserModel(RestoreBrowserModelServices services);
    // Ends every task the model started: none outlives it.
    ~RestoreBrowserModel();
    RestoreBrowserModel(const RestoreBrowserModel&) = delete;
    RestoreBrowserModel& operator=(const RestoreBrowserModel&) = delete;

    // Moves on every change of the model's own fields; the engine and the stores publish their own.
    Published<std::uint64_t> revision{0};

    RestoreBrowserSearchStore& search() const { return *services_.search; }
    RestoreBrowserSourceSectionStore& sections() const { return *services_.sections; }
    TessellariumLanguage language() const;
    std::string text(const std::string& key) const;

    // ---- Reading the sources ----
    // The backup snapshots the sidebar lists: all of them, or those the search finds.
    std::vector<BackupEngineSnapshotSummary> listedBackupSnapshots() const;
    // What the backups the list leaves out are (waiting for deletion, kept only as recovery points), so
    // that a person who made five backups and sees one knows where the others went; none when every
    // stored backup is listed.
    std::optional<std::string> unlistedBackupsText() const;
    bool isLoadingBackups() const;
    std::optional<BackupEngineSnapshotSummary> openBackupSnapshot() const;
    std::optional<RestoreBrowserDeletionTarget::Kind> currentSourceKind() const;
    std::optional<std::string> currentSourceKey() const;
    bool isSourceChosen() const;
    std::optional<std::string> selectedBackupKey() const;
    const BackupEngineBrowserTree& currentTree() const;
    // The rows to show: the expanded tree, or every match of the search at its own depth.
    std::vector<BackupEngineBrowserVisibleRow> currentVisibleRows() const;
    bool isExpanded(const std::string& path) const;
    const BackupEngineSelectedPaths& currentSelectedPaths() const;
    bool isSelected(const std::string& path) const;
    bool canExpandOrCollapse() const;
    bool canReload() const;
    std::optional<std::string> destinationPath() const;
    bool isRestoring() const;
    bool canRestoreSelection() const;
    bool canDeleteSelectedSource() const;
    // The status line of the open source.
    std::optional<std::string> statusLine() const;
    // The error banners, the engine's first: its banner shows while it holds an error description,
    // worded by its condition; the browser's own shows while it holds a condition.
    std::vector<RestoreBrowserConsumerErrorCondition> errorBanners() const;
    // The file panel's empty state (title, detail) when it shows no rows.
    std::pair<std::string, std::string> emptyState() const;

    // Texts of a source card: title (its date), detail (its retention), metadata, accessibility.
    std::string sourceCardTitle(const BackupEngineSnapshotSummary& summary) const;
    std::string sourceCardDetail(const BackupEngineSnapshotSummary& summary) const;
    std::string sourceCardMetadata(const BackupEngineSnapshotSummary& summary) const;
    RestoreBrowserSourceCard sourceCard(const BackupEngineSnapshotSummary& summary) const;
    // The backup cards the sidebar lists, in the engine's order.
    std::vector<RestoreBrowserSourceCard> backupSourceCards() const;
    bool areBackupCardsEnabled() const;
    // The Common Documents restore points the sidebar lists (all, or those the search finds), and
    // their cards (a card's key is the snapshot ID).
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> listedCommonDocumentsSnapshots() const;
    RestoreBrowserSourceCard
    commonDocumentsSourceCard(const TessellariumCommonDocumentsBackupSnapshotSummary& summary) const;
    std::vector<RestoreBrowserSourceCard> commonDocumentsSourceCards() const;
    // The warped folders the sidebar lists (all, or those the search finds), newest first, and their
    // cards (a card's key is the folder's manifest key).
    std::vector<TessellariumWarpSummary> listedWarpedFolders() const;
    RestoreBrowserSourceCard warpedFolderCard(const TessellariumWarpSummary& summary) const;
    std::vector<RestoreBrowserSourceCard> warpedFolderCards() const;

    // ---- The open warped folder or Common Documents restore point (the auxiliary source), kept by
    // the browser itself ----
    const std::optional<RestoreBrowserAuxiliarySource>& auxiliarySource() const { return auxiliarySource_; }
    const RestoreBrowserAuxiliaryPresentationState& auxiliaryPresentationState() const
    {
        return auxiliaryPresentationState_;
    }
    bool isAuxiliaryBrowserLoadingTree() const { return isAuxiliaryBrowserLoadingTree_; }
    bool isAuxiliaryBrowserRestoring() const { return isAuxiliaryBrowserRestoring_; }
    // Shows the loading state and reads the restore point's items; the previous source stays until
    // they replace it (the load that ends last decides).
    void selectCommonDocumentsSnapshot(const TessellariumCommonDocumentsBackupSnapshotSummary& summary);
    QCoro::Task<void> loadCommonDocumentsSource(TessellariumCommonDocumentsBackupSnapshotSummary summary);
    void applyLoadedCommonDocumentsSource(const TessellariumCommonDocumentsBackupSnapshotSummary& summary,
                                          BackupEngineBrowserTree roots);
    void applyCommonDocumentsLoadFailure(const std::exception_ptr& error);
    // The same for a warped folder: its manifest is asked of Zira and its tree starts at the folder.
    void selectWarpedFolder(const TessellariumWarpSummary& summary);
    QCoro::Task<void> loadWarpSource(TessellariumWarpSummary summary);
    void applyLoadedWarpSource(const TessellariumWarpSummary& summary, BackupEngineBrowserTree roots);
    void applyWarpLoadFailure(const std::exception_ptr& error);
    void clearAuxiliarySource();

    // ---- The sidebar ----
    RestoreBrowserSectionHeader sectionHeader(RestoreBrowserSourceSection section) const;
    // The no-matches card stands in for the sections: the search applies and no section lists anything.
    bool showsNoMatches() const;
    // The one-line text of an empty Zira or Common Documents section.
    std::string emptySectionText(RestoreBrowserSourceSection section) const;
    // Under the Common Documents section's restore points or its empty card: why the list says nothing of
    // backups a person may expect there (another account's, another computer's), in the chosen language.
    std::optional<std::string> commonDocumentsEmptyNote() const;
    // The backups section says it has none ("No backups yet", "Run a backup first.") only while the
    // list could be loaded: after a failed load it would tell a person whose backups exist to make one.
    bool showsNoBackupsCard() const;
    // The search field's third item: a progress indicator while indexing or matching, else the clear
    // button while a query is present.
    bool showsSearchProgress() const;
    bool showsClearSearch() const;
    void setSearchQueryText(const std::string& text);
    void clearSearch();

    // ---- The contents column ----
    RestoreBrowserDetails details() const;
    RestoreBrowserTreeRow treeRow(const BackupEngineBrowserVisibleRow& row) const;

    // ---- Loading ----
    QCoro::Task<void> loadSourcesOnAppear();
    // The browser came on screen: its sources load where missing and the search index is rebuilt.
    void appear();
    QCoro::Task<void> reloadAllSources();
    // Starts the reload of every source without waiting (the sidebar's reload button).
    void startReload();
    void selectBackupSnapshot(const BackupEngineSnapshotSummary& summary);
    // The search index follows the list of sources: rebuilt when it first shows and when the list changes.
    std::string searchSourceSignature() const;
    void rebuildSearchIndexWhenSourcesChange();

    // ---- The file tree ----
    void toggleExpansion(const std::string& path);
    // A folder stands for its restorable contents: all are added, or all removed when all were in.
    void toggleSelection(const std::string& path);
    void expandAllFolders();
    void collapseFolders();

    // ---- Restoring ----
    void setDestination(const std::optional<std::string>& path);
    QCoro::Task<void> restoreSelection(std::filesystem::path destination);
    // The Restore button: restores into the stored destination without waiting.
    void startRestore();

    // ---- Deleting a whole source ----
    std::optional<RestoreBrowserDeletionTarget> pendingDeletionTarget() const { return pendingDeletionTarget_; }
    std::optional<RestoreBrowserDeletionConfirmationStage> deletionConfirmationStage() const { return stage_; }
    bool isDeletingSelectedSource() const { return isDeletingSelectedSource_; }
    const std::optional<std::string>& auxiliaryErrorDescription() const { return auxiliaryErrorDescription_; }
    void requestSelectedSourceDeletion();
    void cancelDeletion();
    void continueDeletionReview();
    void confirmDeletion();
    QCoro::Task<void> runSourceDeletion(RestoreBrowserDeletionTarget target);
    std::string deletionTargetTitle(const RestoreBrowserDeletionTarget& target) const;
    std::string deletionReviewTitle() const;
    std::string deletionReviewMessage() const;
    std::string deletionFinalMessage() const;
    // The same texts for a given target (none: nothing selected), as the two confirmations word it.
    std::string deletionReviewTitle(const std::optional<RestoreBrowserDeletionTarget>& target) const;
    std::string deletionReviewMessage(const std::optional<RestoreBrowserDeletionTarget>& target) const;
    std::string deletionFinalMessage(const std::optional<RestoreBrowserDeletionTarget>& target) const;

private:
    // The backups' own line: the restore's outcome, the open backup's deleted items, the engine's state.
    std::optional<std::string> backupStatusLine() const;
    void changed();
    // Zira's folders and the Common Documents status, after the backups; false when the model ended
    // meanwhile.
    QCoro::Task<bool> refreshOtherSources();
    void startTask(std::function<QCoro::Task<void>()> body);
    const BackupEngineBrowserNode* nodeAt(const std::string& path) const;
    void rebuildAuxiliaryVisibleRows();
    // What both kinds of auxiliary source do when one is picked, when its tree arrives and when its load
    // fails.
    void beginAuxiliaryLoad(RestoreBrowserAuxiliaryPresentationSource loading);
    void applyLoadedAuxiliarySource(RestoreBrowserAuxiliarySource source, BackupEngineBrowserTree roots,
                                    RestoreBrowserAuxiliaryPresentationSource loaded);
    void applyAuxiliaryLoadFailure(const std::string& message,
                                   RestoreBrowserConsumerErrorCondition condition);
    // The word of the open source's kind in the search's source keys.
    std::string currentSourceKindWord() const;
    RestoreBrowserSearchStore::PathGatherer pathGatherer() const;

    RestoreBrowserModelServices services_;
    std::optional<std::string> auxiliaryErrorDescription_;
    std::optional<RestoreBrowserConsumerErrorCondition> auxiliaryErrorCondition_;
    std::optional<RestoreBrowserDeletionTarget> pendingDeletionTarget_;
    std::optional<RestoreBrowserDeletionConfirmationStage> stage_;
    bool isDeletingSelectedSource_ = false;
    std::optional<RestoreBrowserAuxiliarySource> auxiliarySource_;
    BackupEngineBrowserTree auxiliaryTree_;
    std::set<std::string> auxiliaryDirectoryPaths_;
    std::set<std::string> auxiliaryExpandedDirectoryPaths_;
    std::vector<BackupEngineBrowserVisibleRow> auxiliaryVisibleRows_;
    // Sorted ascending.
    BackupEngineSelectedPaths auxiliarySelectedPaths_;
    bool isAuxiliaryBrowserLoadingTree_ = false;
    bool isAuxiliaryBrowserRestoring_ = false;
    RestoreBrowserAuxiliaryPresentationState auxiliaryPresentationState_;
    std::optional<std::string> indexedSignature_;
    std::vector<TaskHandle<void>> tasks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tess
