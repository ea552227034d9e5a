/*
 * Supplies the wording of the restore browser: labels, counts, sizes, dates, errors and status
 * lines. Fixed wording lives in one table of keys and English texts, and an index built from it
 * answers lookups by key. localized() finds the text in the wanted language, format() fills in its
 * arguments, and counted() first chooses between a singular and a plural row. The message
 * functions above these turn an enum or a presentation state into a key, so a new message usually
 * needs both a table row and a switch case. The only shared data are the table and its index,
 * built on first use and then only read.
 */
#include "app/presentation/RestoreBrowserConsumerCopy.h"

#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "renterd/RenterdText.h"

#include <stdexcept>

namespace tess {

// The table is a local static, so it is built at the first call, once even when several threads
// arrive together, and the returned reference stays valid until the program's static objects are
// destroyed. The order of the rows carries no meaning for lookups, which go through the index.
const std::vector<RestoreBrowserConsumerCopy::Entry>& RestoreBrowserConsumerCopy::entries()
{
    // Each row is a key and its English text. A lone "%@" takes the only argument, while "%1$@"
    // and "%2$@" name theirs by position, so the numbers must agree with the order in which
    // callers pass them. Rows ending in ".one" and ".other" form pairs for counted(): the ".one"
    // row writes its 1 out and has places only for the remaining arguments, while the ".other" row
    // takes the count as its first argument. Changing one row of a pair usually means changing the
    // other as well.
    static const std::vector<Entry> table = {
        {"consumer.restore-browser.help.backups-section", "Green is latest, teal is retained history, and orange keeps deleted files for 30 days."},
        {"consumer.restore-browser.help.backup-latest", "Latest Ziz3 Oreve backup available for restore."},
        {"consumer.restore-browser.help.backup-recent", "Recent backup kept by your Backup level."},
        {"consumer.restore-browser.help.backup-daily", "Daily backup kept by your Backup level."},
        {"consumer.restore-browser.help.backup-weekly", "Weekly backup kept by your Backup level."},
        {"consumer.restore-browser.help.backup-long-term", "Long-term backup kept by your Backup level."},
        {"consumer.restore-browser.help.backup-deletion-queued", "Deletion waits until Tessellarium confirms your remaining recovery is safe."},
        {"consumer.restore-browser.help.deleted-recovery-source", "Orange marks files deleted after this backup that remain restorable for 30 days."},
        {"consumer.restore-browser.help.warped-files-section", "Offloaded folders that remain browsable at their original locations."},
        {"consumer.restore-browser.help.warped-folder-source", "Warped folder: browse items in place or restore selected items to your chosen destination."},
        {"consumer.restore-browser.help.common-documents-section", "Encrypted backups use the same Mirror, Light, or 12-month Backup level."},
        {"consumer.restore-browser.help.common-documents-latest", "Latest encrypted Common Documents backup."},
        {"consumer.restore-browser.help.common-documents-recent", "Recent encrypted Common Documents backup kept by your Backup level."},
        {"consumer.restore-browser.help.common-documents-daily", "Daily encrypted Common Documents backup kept by your Backup level."},
        {"consumer.restore-browser.help.common-documents-weekly", "Weekly encrypted Common Documents backup kept by your Backup level."},
        {"consumer.restore-browser.help.common-documents-long-term", "Long-term encrypted Common Documents backup kept by your Backup level."},
        {"consumer.restore-browser.help.common-documents-deleted", "Deleted files from this encrypted backup stay restorable for 30 days."},
        {"consumer.restore-browser.selection.none", "No files or folders selected."},
        {"consumer.restore-browser.selection.one", "1 item selected."},
        {"consumer.restore-browser.selection.other", "%@ items selected."},
        {"consumer.restore-browser.error.backup-list-unavailable", "Tessellarium could not load your backups. Try Refresh."},
        {"consumer.restore-browser.error.backup-contents-unavailable", "Tessellarium could not load this backup. Try again."},
        {"consumer.restore-browser.error.restore-failed", "Tessellarium could not finish restoring the selected items. Review the destination before trying again."},
        {"consumer.restore-browser.error.restore-refused-busy", "The restore did not start because Tessellarium was busy with another task, such as a backup. Press Restore again when it finishes."},
        {"consumer.restore-browser.error.restore-destination-full", "The destination disk is full. Free up space there or choose another destination, then restore again."},
        {"consumer.restore-browser.error.restore-daemon-unreachable", "Ziz3 Oreve was not available, so the backup could not be read. Once Ziz3 Oreve is connected, restore again into an empty folder."},
        {"consumer.restore-browser.error.restore-metered-declined", "Nothing was restored: you chose not to use this metered connection. Press Restore and choose Continue to use it, or restore on another connection."},
        {"consumer.restore-browser.error.restore-waiting-for-internet", "Nothing was restored: Tessellarium may not use the internet now. Once it may (Internet, under Actions), press Restore again."},
        {"consumer.restore-browser.error.deletion-failed", "Tessellarium could not finish this deletion. Review Restore before trying again."},
        {"consumer.restore-browser.error.warp-contents-unavailable", "Tessellarium could not load the selected warped files. Try again."},
        {"consumer.restore-browser.error.common-documents-contents-unavailable", "Tessellarium could not load the selected Common Documents backup. Try again."},
        {"consumer.restore-browser.error.action-failed", "Tessellarium could not finish this Restore action. Try again."},
        {"consumer.restore-browser.source-kind.backup", "backup"},
        {"consumer.restore-browser.source-kind.warp", "Warped Files folder"},
        {"consumer.restore-browser.source-kind.common-documents", "Common Documents backup"},
        {"consumer.restore-browser.delete.review-title", "Delete %@?"},
        {"consumer.restore-browser.delete.review-title-fallback", "Delete protected data?"},
        {"consumer.restore-browser.delete.cancel", "Cancel"},
        {"consumer.restore-browser.delete.continue", "Continue"},
        {"consumer.restore-browser.delete.final-title", "Really delete this item?"},
        {"consumer.restore-browser.delete.final-action", "Delete permanently"},
        {"consumer.restore-browser.title", "RESTORE"},
        {"consumer.restore-browser.subtitle", "Choose a source, select files, and restore them to a folder."},
        {"consumer.restore-browser.sidebar.title", "Restore from"},
        {"consumer.restore-browser.help.refresh", "Reload every restore source and its latest status."},
        {"consumer.restore-browser.empty.search.title", "No matches"},
        {"consumer.restore-browser.empty.search.detail", "Try another file or folder name."},
        {"consumer.restore-browser.search.placeholder", "Search files and folders"},
        {"consumer.restore-browser.help.clear-search", "Clear Restore search."},
        {"consumer.restore-browser.help.search", "Search names and original locations in every restore source."},
        {"consumer.restore-browser.section.backups", "Backups"},
        {"consumer.restore-browser.loading.backups", "Loading backups"},
        {"consumer.restore-browser.loading.deleting-backup", "Deleting backup"},
        {"consumer.restore-browser.empty.backups.title", "No backups yet"},
        {"consumer.restore-browser.empty.backups.detail", "Run a backup first."},
        {"consumer.restore-browser.section.common-documents", "Common Documents"},
        {"consumer.restore-browser.empty.common-documents", "No backups yet."},
        {"consumer.restore-browser.unavailable.common-documents", "Storage unavailable."},
        {"consumer.restore-browser.common-documents.other-words",
         "Common Documents backups in this cloud folder were made with other recovery words or are damaged; "
         "Tessellarium keeps them as they are."},
        {"consumer.restore-browser.common-documents.other-computer",
         "Backups made on another computer show here once you choose its synced cloud folder with \u2026 on the "
         "Common Documents row."},
        {"consumer.restore-browser.section.warped-files", "Warped Files"},
        {"consumer.restore-browser.empty.warped-files", "No warped files yet."},
        {"consumer.restore-browser.accessibility.section.collapse", "Collapse %@"},
        {"consumer.restore-browser.accessibility.section.expand", "Expand %@"},
        {"consumer.restore-browser.accessibility.state.expanded", "Expanded"},
        {"consumer.restore-browser.accessibility.state.collapsed", "Collapsed"},
        {"consumer.restore-browser.loading.backup-contents", "Loading backup contents"},
        {"consumer.restore-browser.loading.selected-contents", "Loading selected contents"},
        {"consumer.restore-browser.details.title", "Restore point details"},
        {"consumer.restore-browser.help.current-restore-point", "This is the restore point currently open."},
        {"consumer.restore-browser.action.queued", "Queued"},
        {"consumer.restore-browser.action.delete", "Delete"},
        {"consumer.restore-browser.help.deletion-pending", "Deletion will finish after Tessellarium confirms your remaining recovery is safe."},
        {"consumer.restore-browser.help.delete-restore-point", "Permanently delete this selected source after two confirmations."},
        {"consumer.restore-browser.help.original-location", "Shows the original location represented by this restore point."},
        {"consumer.restore-browser.metric.type", "Type"},
        {"consumer.restore-browser.metric.type.help", "Where this restore point is stored."},
        {"consumer.restore-browser.metric.saved", "Saved"},
        {"consumer.restore-browser.metric.saved.help", "When this restore point was created."},
        {"consumer.restore-browser.metric.files", "Files"},
        {"consumer.restore-browser.metric.files.help", "How many protected files this restore point contains."},
        {"consumer.restore-browser.metric.size", "Size"},
        {"consumer.restore-browser.metric.size.help", "Total size of the original files."},
        {"consumer.restore-browser.source.select", "Select a source"},
        {"consumer.restore-browser.source.deletion-queued", "Deletion queued safely"},
        {"consumer.restore-browser.source.choose-left", "Choose one source on the left."},
        {"consumer.restore-browser.source-type.warped-files", "Warped Files"},
        {"consumer.restore-browser.source-type.common-documents", "Common Documents"},
        {"consumer.restore-browser.source-type.web3-cloud", "Ziz3 Oreve"},
        {"consumer.restore-browser.source-type.recently-deleted", "Recently deleted"},
        {"consumer.restore-browser.source-type.earlier-versions", "Earlier versions"},
        {"consumer.restore-browser.source-type.none", "None"},
        {"consumer.restore-browser.value.unknown", "Unknown"},
        {"consumer.restore-browser.value.not-selected", "Not selected"},
        {"consumer.restore-browser.deleted-available.one", "1 deleted item available until %@."},
        {"consumer.restore-browser.deleted-available.other", "%1$@ deleted items available until %2$@."},
        {"consumer.restore-browser.earlier-versions-available.one", "1 earlier version available until %@."},
        {"consumer.restore-browser.earlier-versions-available.other", "%1$@ earlier versions available until %2$@."},
        {"consumer.restore-browser.delete.review-none", "Nothing is selected."},
        {"consumer.restore-browser.delete.review-one", "%1$@ contains 1 file, totaling %2$@. Data shared with other protected items is kept."},
        {"consumer.restore-browser.delete.review-other", "%1$@ contains %2$@ files, totaling %3$@. Data shared with other protected items is kept."},
        {"consumer.restore-browser.delete.final-none", "This action cannot be undone."},
        {"consumer.restore-browser.delete.final-warp", "Delete %@? It disappears now; stored data is removed later after Tessellarium confirms your remaining recovery is safe."},
        {"consumer.restore-browser.delete.final-restore-point", "Delete %@? This removes the restore point and cannot be undone."},
        {"consumer.restore-browser.panel.files", "Files"},
        {"consumer.restore-browser.action.expand-all", "Expand All"},
        {"consumer.restore-browser.action.collapse", "Collapse"},
        {"consumer.restore-browser.help.expand-all", "Expand every folder in the selected restore source."},
        {"consumer.restore-browser.help.collapse", "Collapse the file tree to its top-level folders."},
        {"consumer.restore-browser.help.select-items", "Select files or folders. A selected folder restores its contents."},
        {"consumer.restore-browser.empty.loading.title", "Loading"},
        {"consumer.restore-browser.empty.loading.detail", "Preparing the file list."},
        {"consumer.restore-browser.empty.choose-source.title", "Choose a source"},
        {"consumer.restore-browser.empty.choose-source.detail", "Pick an item on the left."},
        {"consumer.restore-browser.empty.no-match.title", "No matching files"},
        {"consumer.restore-browser.empty.no-match.detail", "This source has no item matching the current search."},
        {"consumer.restore-browser.empty.no-files.title", "No files"},
        {"consumer.restore-browser.empty.no-files.detail", "Nothing browsable was found."},
        {"consumer.restore-browser.panel.restore-files", "Restore files"},
        {"consumer.restore-browser.help.choose-destination-first", "Choose a destination, then restore the selected files."},
        {"consumer.restore-browser.loading.restoring", "Restoring selected items"},
        {"consumer.restore-browser.metric.selection", "Selection"},
        {"consumer.restore-browser.metric.selection.help", "Files and folders that will be restored."},
        {"consumer.restore-browser.metric.destination", "Destination"},
        {"consumer.restore-browser.value.choose-destination", "Choose destination"},
        {"consumer.restore-browser.metric.destination.help", "Where restored files will be written on this Mac."},
        {"consumer.restore-browser.action.destination", "Destination"},
        {"consumer.restore-browser.help.destination", "Choose a restore destination."},
        {"consumer.restore-browser.action.restore", "Restore"},
        {"consumer.restore-browser.help.restore", "Restore and verify the selected items."},
        {"consumer.restore-browser.status.loading-source", "Loading %@."},
        {"consumer.restore-browser.status.choose-items-from", "Choose files or folders from %@."},
        {"consumer.restore-browser.status.restoring", "Restoring selected items."},
        {"consumer.restore-browser.status.restored-common-documents.one", "Restored 1 Common Documents file."},
        {"consumer.restore-browser.status.restored-common-documents.other", "Restored %@ Common Documents files."},
        {"consumer.restore-browser.status.restored-warp.one", "Restored 1 warped item."},
        {"consumer.restore-browser.status.restored-warp.other", "Restored %@ warped items."},
        {"consumer.restore-browser.picker.destination", "Choose"},
        {"consumer.restore-browser.detail.deletion-queued", "Deletion queued"},
        {"consumer.restore-browser.metadata.waiting.one", "Waiting safely \u2022 1 file \u2022 %@"},
        {"consumer.restore-browser.metadata.waiting.other", "Waiting safely \u2022 %1$@ files \u2022 %2$@"},
        {"consumer.restore-browser.metadata.files.one", "1 file \u2022 %@"},
        {"consumer.restore-browser.metadata.files.other", "%1$@ files \u2022 %2$@"},
        {"consumer.restore-browser.metadata.deleted.one", "1 deleted \u2022 until %@"},
        {"consumer.restore-browser.metadata.deleted.other", "%1$@ deleted \u2022 until %2$@"},
        {"consumer.restore-browser.metadata.earlier-versions.one", "1 earlier version \u2022 until %@"},
        {"consumer.restore-browser.metadata.earlier-versions.other", "%1$@ earlier versions \u2022 until %2$@"},
        {"consumer.restore-browser.backups.unlisted-waiting.one", "1 older backup is waiting for deletion."},
        {"consumer.restore-browser.backups.unlisted-waiting.other", "%@ older backups are waiting for deletion."},
        {"consumer.restore-browser.backups.unlisted-kept.one", "1 older backup is kept only as a recovery point."},
        {"consumer.restore-browser.backups.unlisted-kept.other", "%@ older backups are kept only as recovery points."},
        {"consumer.restore-browser.accessibility.source-card", "%1$@, %2$@, %3$@"},
        {"consumer.restore-browser.accessibility.tree.collapse", "Collapse %@"},
        {"consumer.restore-browser.accessibility.tree.expand", "Expand %@"},
        {"consumer.restore-browser.accessibility.selection.remove", "Remove %@ from the restore selection"},
        {"consumer.restore-browser.accessibility.selection.add", "Add %@ to the restore selection"},
        {"consumer.restore-browser.badge.deleted", "Deleted"},
        {"consumer.restore-browser.tree.recently-deleted", "Recently deleted \u2022 %@"},
        {"consumer.restore-browser.tree.recently-deleted-file", "Recently deleted \u2022 %1$@ \u2022 %2$@"},
        {"consumer.restore-browser.tree.filesystem-root", "Filesystem root /"},
        {"consumer.restore-browser.retention.latest", "Latest backup"},
        {"consumer.restore-browser.retention.recent", "Recent restore point"},
        {"consumer.restore-browser.retention.daily", "Daily restore point"},
        {"consumer.restore-browser.retention.weekly", "Weekly restore point"},
        {"consumer.restore-browser.retention.long-term", "Long-term restore point"},
        {"consumer.restore-browser.retention.deleted-files", "Recently deleted recovery point"},
        {"consumer.restore-browser.status.paused-no-cached", "Ziz3 Oreve is paused. No cached backups are available."},
        {"consumer.restore-browser.status.showing-cached-paused", "Showing cached backups while Ziz3 Oreve is paused."},
        {"consumer.restore-browser.status.loaded-cached-reconnecting", "Loaded cached backups while Ziz3 Oreve reconnects."},
        {"consumer.restore-browser.status.no-backups", "No backups available."},
        {"consumer.restore-browser.status.loaded-source", "Loaded %@."},
        {"consumer.restore-browser.status.previous-unavailable", "The previously selected backup is no longer available."},
        {"consumer.restore-browser.status.empty-backup", "This backup does not contain any browsable entries."},
        {"consumer.restore-browser.status.select-items", "Select files or folders to restore."},
        {"consumer.restore-browser.status.selected.one", "Selected 1 item for restore."},
        {"consumer.restore-browser.status.selected.other", "Selected %@ items for restore."},
        {"consumer.restore-browser.status.waiting-web3-cloud", "Waiting for Ziz3 Oreve to finish preparing."},
        {"consumer.restore-browser.status.restored-backup.one", "Restored 1 item to %@."},
        {"consumer.restore-browser.status.restored-backup.other", "Restored %1$@ items to %2$@."},
        {"consumer.restore-browser.status.restore-stopped-at-end", "The last restore into %@ stopped when Tessellarium ended, before it finished. What it restored there is complete; restore the items again into an empty folder to finish."},
        {"consumer.restore-browser.status.deletion-queued", "Deletion is queued. Tessellarium will finish it after confirming your remaining recovery is safe."},
        {"consumer.restore-browser.status.backup-already-absent", "The selected backup was already absent."},
        {"consumer.restore-browser.status.deletion-complete", "Restore point deleted. Select another backup to browse."},
        {"consumer.restore-browser.accessibility.window", "Restore browser"},
        {"consumer.restore-browser.accessibility.title", "Restore title"},
        {"consumer.restore-browser.accessibility.open-source", "Open source"},
        {"consumer.restore-browser.accessibility.open-source-detail", "Open source detail"},
        {"consumer.restore-browser.accessibility.status", "Restore status"},
        {"consumer.restore-browser.accessibility.files-empty-title", "Files empty title"},
        {"consumer.restore-browser.accessibility.files-empty-detail", "Files empty detail"},
        {"consumer.restore-browser.accessibility.restoring", "Restoring"},
        {"consumer.restore-browser.accessibility.error", "Restore error"},
        {"consumer.restore-browser.accessibility.source-error", "Restore source error"},
        {"consumer.restore-browser.accessibility.destination-path", "Destination path"},
    };
    return table;
}

// Gives the table by key, so that a lookup does not search a few hundred rows. The index holds
// copies of the rows, which costs some memory but leaves it independent of where the table keeps
// them.
const std::unordered_map<std::string, RestoreBrowserConsumerCopy::Entry>& RestoreBrowserConsumerCopy::entriesByKey()
{
    // The initialiser runs at the first lookup and checks the whole table then. If it throws on a
    // repeated key, the static remains uninitialised and the next lookup runs it again, so a
    // duplicate makes every lookup fail and not just those of the repeated key.
    static const auto index = [] {
        std::unordered_map<std::string, Entry> made;
        // emplace leaves the first row in place and reports false for a key already present.
        // Without that test the second wording would be lost silently, and which text is shown
        // would depend on the order of the rows.
        for (const auto& entry : entries())
            if (!made.emplace(entry.key, entry).second)
                throw std::logic_error("The restore browser's text table names " + entry.key + " twice.");
        return made;
    }();
    return index;
}

// The table's English comes before the caller's: the english argument counts only for a key that
// has no row. With the key "consumer.restore-browser.delete.cancel", localizedString receives
// "Cancel" whatever the caller passed. To change an English text, change its row and not the
// argument at a call.
std::string RestoreBrowserConsumerCopy::localized(const std::string& key, const std::string& english,
                                                  TessellariumLanguage language)
{
    const auto& index = entriesByKey();
    const auto found = index.find(key);
    // The key goes along with the English text, so localizedString has both to work with. A key
    // without a row is no error here; the caller's text simply takes the place of the row's.
    return localizedString(key, found == index.end() ? english : found->second.english, language);
}

// Passes the key as its own English text, so a mistyped or missing key hands on the key itself,
// which is easy to recognise, rather than failing. The caller must supply the arguments in the
// order the row's placeholders expect; nothing here compares their number with the row.
std::string RestoreBrowserConsumerCopy::format(const std::string& key, const std::vector<std::string>& arguments,
                                               TessellariumLanguage language)
{
    // The pattern is localised first and filled afterwards. The arguments, such as a folder's path
    // or a date already written for the language, therefore go in unchanged, and the localised
    // pattern decides where they stand.
    return fillFormat(localized(key, key, language), arguments);
}

std::string RestoreBrowserConsumerCopy::counted(const std::string& keyStem, std::int64_t count,
                                                const std::vector<std::string>& rest, TessellariumLanguage language)
{
    if (count == 1)
        return format(keyStem + ".one", rest, language);
    std::vector<std::string> arguments{formattedCount(count, language)};
    // The count comes first and the rest follow in their own order, so the first of the rest
    // becomes "%2$@". In "Restored %1$@ items to %2$@." that is the destination.
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return format(keyStem + ".other", arguments, language);
}

// Writes a count in the manner of the language. When the formatter returns nothing, the plain
// decimal digits stand in, so a sentence built around the count never has a gap in its place.
std::string RestoreBrowserConsumerCopy::formattedCount(std::int64_t count, TessellariumLanguage language)
{
    const auto text = formatWholeInteger(count, language);
    return text.empty() ? std::to_string(count) : text;
}

// Localises a size in two ways, depending on the English text. With a number, a space and a unit,
// as in "1.5 MB", only "1.5" is rewritten for the language and " MB" is added back as it stands. A
// text without a space, or one that begins with "Zero", has no number to rewrite and is translated
// whole.
std::string RestoreBrowserConsumerCopy::formattedByteCount(std::uint64_t bytes, TessellariumLanguage language)
{
    // The file style's English, with its number written the presentation locale's way.
    const std::string english = renterdFileStyleByteCount(bytes);
    const auto space = english.find(' ');
    // This test must come before the split: with no space found, substr(space) would start beyond
    // the end of the text and throw std::out_of_range.
    if (space == std::string::npos || english.starts_with("Zero"))
        return TessellariumConsumerMainCopy::translate(english, language);
    // The second part begins at the space itself, so the gap between number and unit is kept and
    // none has to be added.
    return TessellariumConsumerMainCopy::localizeNumberText(english.substr(0, space), language) + english.substr(space);
}

// The one place here that decides how a restore point's date is written. Both the backup and the
// auxiliary status lines call it, so a change made here reaches both and their dates keep the same
// form.
std::string RestoreBrowserConsumerCopy::restorePointDate(std::chrono::system_clock::time_point date,
                                                         TessellariumLanguage language)
{
    return formatDateTime(date, language);
}

// Passes the size on as finished text. For one file it fills the only placeholder of the ".one"
// row; for any other count it is the second argument, after the number of files.
std::string RestoreBrowserConsumerCopy::fileCountMetadata(std::int64_t fileCount, std::uint64_t bytes,
                                                          TessellariumLanguage language)
{
    return counted("consumer.restore-browser.metadata.files", fileCount, {formattedByteCount(bytes, language)},
                   language);
}

// Names the reason a restore point is kept. These are the short labels under "retention"; the
// longer explanations under "help" in the table have keys of their own and are not chosen here.
std::string RestoreBrowserConsumerCopy::retentionLabel(BackupEngineRetentionReason reason, TessellariumLanguage language)
{
    // This starting value covers a reason that matches no case, so the key is never null. The
    // switch has no default, which lets a compiler with switch warnings on point out an enumerator
    // added later without a case; until it gets one, it would be labelled as the latest backup.
    const char* key = "consumer.restore-browser.retention.latest";
    switch (reason) {
    case BackupEngineRetentionReason::latest: key = "consumer.restore-browser.retention.latest"; break;
    case BackupEngineRetentionReason::recent: key = "consumer.restore-browser.retention.recent"; break;
    case BackupEngineRetentionReason::daily: key = "consumer.restore-browser.retention.daily"; break;
    case BackupEngineRetentionReason::weekly: key = "consumer.restore-browser.retention.weekly"; break;
    case BackupEngineRetentionReason::longTerm: key = "consumer.restore-browser.retention.long-term"; break;
    case BackupEngineRetentionReason::deletedFiles: key = "consumer.restore-browser.retention.deleted-files"; break;
    }
    return localized(key, key, language);
}

// Maps each failure to a text that tells the person what to do next, and several conditions may
// share one. Only the condition is used: no detail of the underlying error enters the message, so
// a cause that needs its own advice needs its own condition and row.
std::string RestoreBrowserConsumerCopy::errorMessage(RestoreBrowserConsumerErrorCondition condition,
                                                     TessellariumLanguage language)
{
    using C = RestoreBrowserConsumerErrorCondition;
    // The general text is set before the switch, so a condition without a case still gives a
    // usable message instead of a null key.
    const char* key = "consumer.restore-browser.error.action-failed";
    switch (condition) {
    case C::backupListUnavailable: key = "consumer.restore-browser.error.backup-list-unavailable"; break;
    case C::backupContentsUnavailable: key = "consumer.restore-browser.error.backup-contents-unavailable"; break;
    // A failed restore reads the same for all three kinds of source, since the row speaks only of
    // the selected items and the destination. The cases that follow, for a full disk, a busy
    // program or a missing connection, have separate texts because the advice differs.
    case C::backupRestoreFailed:
    case C::warpRestoreFailed:
    case C::commonDocumentsRestoreFailed: key = "consumer.restore-browser.error.restore-failed"; break;
    case C::backupRestoreDestinationFull: key = "consumer.restore-browser.error.restore-destination-full"; break;
    case C::backupRestoreRefusedWhileBusy: key = "consumer.restore-browser.error.restore-refused-busy"; break;
    case C::backupRestoreDaemonUnreachable: key = "consumer.restore-browser.error.restore-daemon-unreachable"; break;
    case C::backupRestoreMeteredConnectionDeclined:
        key = "consumer.restore-browser.error.restore-metered-declined";
        break;
    case C::backupRestoreWaitingForInternet:
        key = "consumer.restore-browser.error.restore-waiting-for-internet";
        break;
    // Both deletion conditions lead to one text, so a change to that row changes what is shown for
    // either of them.
    case C::backupDeletionFailed:
    case C::deletionFailed: key = "consumer.restore-browser.error.deletion-failed"; break;
    case C::warpContentsUnavailable: key = "consumer.restore-browser.error.warp-contents-unavailable"; break;
    case C::commonDocumentsContentsUnavailable:
        key = "consumer.restore-browser.error.common-documents-contents-unavailable";
        break;
    // This is the same key as the starting value. The case is still listed so that the switch
    // names the condition and a missing one can stand out.
    case C::restoreActionFailed: key = "consumer.restore-browser.error.action-failed"; break;
    }
    return localized(key, key, language);
}

// Gives the status line for the browser's backup side, or nullopt when the state has nothing to
// say. The caller must treat nullopt as no message, which is different from an empty text. Which
// fields of the state are read depends on its kind: the date for a loaded source, the item count
// for a selection, and the count with the destination after a restore.
std::optional<std::string>
RestoreBrowserConsumerCopy::backupStatusMessage(const BackupEngineBrowserPresentationState& state,
                                                TessellariumLanguage language)
{
    using C = BackupEngineBrowserPresentationState::Case;
    // Serves the states whose text has no placeholders. It skips the filling step, so a row that
    // gains a "%@" can no longer be reached through it and needs format() or counted() instead.
    const auto keyed = [&](const char* key) { return std::optional<std::string>(localized(key, key, language)); };
    switch (state.kind) {
    // The date is optional, so it is tested before it is read; without one, an empty text fills
    // the placeholder.
    case C::sourceLoaded:
        return format("consumer.restore-browser.status.loaded-source",
                      {state.createdAt ? restorePointDate(*state.createdAt, language) : std::string()}, language);
    // No further arguments are passed, because "Selected 1 item for restore." has no placeholder
    // and the plural row has only the one for the count.
    case C::selectedItems: return counted("consumer.restore-browser.status.selected", state.itemCount, {}, language);
    case C::restoredItems:
        // The destination is the only argument of the singular row and the second of the plural
        // one. Two items restored to "/Restore" read "Restored 2 items to /Restore." in English.
        return counted("consumer.restore-browser.status.restored-backup", state.itemCount, {state.destinationPath},
                       language);
    // These two states are silent on purpose of the switch: they return nullopt as listed cases,
    // so they cannot be mistaken for states that were forgotten.
    case C::idle:
    case C::diagnosticOnly: return std::nullopt;
    // Some states from here on borrow rows from outside the "status" group, such as this one, the
    // choice of a source, the loading of its contents and its deletion. Rewording such a row for
    // the status line also rewords it wherever else its key is used.
    case C::loadingBackups: return keyed("consumer.restore-browser.loading.backups");
    case C::pausedWithoutCachedBackups: return keyed("consumer.restore-browser.status.paused-no-cached");
    case C::showingCachedBackupsWhilePaused: return keyed("consumer.restore-browser.status.showing-cached-paused");
    case C::loadedCachedBackupsWhileReconnecting:
        return keyed("consumer.restore-browser.status.loaded-cached-reconnecting");
    case C::noBackups: return keyed("consumer.restore-browser.status.no-backups");
    case C::chooseSource: return keyed("consumer.restore-browser.source.choose-left");
    case C::previousSourceUnavailable: return keyed("consumer.restore-browser.status.previous-unavailable");
    case C::loadingSource: return keyed("consumer.restore-browser.loading.backup-contents");
    case C::emptySource: return keyed("consumer.restore-browser.status.empty-backup");
    case C::selectItems: return keyed("consumer.restore-browser.status.select-items");
    case C::restoring: return keyed("consumer.restore-browser.status.restoring");
    case C::waitingForZiz3Oreve: return keyed("consumer.restore-browser.status.waiting-web3-cloud");
    case C::deletionQueued: return keyed("consumer.restore-browser.status.deletion-queued");
    case C::deletingSource: return keyed("consumer.restore-browser.loading.deleting-backup");
    case C::sourceAlreadyAbsent: return keyed("consumer.restore-browser.status.backup-already-absent");
    case C::deletionComplete: return keyed("consumer.restore-browser.status.deletion-complete");
    }
    // Reached only when the kind matches none of the cases. It gives the function a result on that
    // path too, where running off the end would be undefined behaviour.
    return std::nullopt;
}

// Does for warped folders and Common Documents what backupStatusMessage does for backups, again
// with nullopt for no message. The loading and selection lines name the source, the two restored
// lines give a count, and the restoring line needs neither, so a state has to carry only what its
// kind uses.
std::optional<std::string>
RestoreBrowserConsumerCopy::auxiliaryStatusMessage(const RestoreBrowserAuxiliaryPresentationState& state,
                                                   TessellariumLanguage language)
{
    using C = RestoreBrowserAuxiliaryPresentationState::Case;
    // Runs only in the two cases that call it, so states without a source never pay for it or
    // depend on it. Each return gives a std::string, as a lambda with a deduced return type
    // requires.
    const auto name = [&] {
        if (!state.source)
            return std::string();
        // The source's kind decides which field means something. One made by warp() has its
        // display name and a default time, while one made by commonDocuments() has its time and an
        // empty name. Reading the other field would therefore show an empty name or the clock's
        // epoch.
        return state.source->kind == RestoreBrowserAuxiliaryPresentationSource::Case::warp
                   ? state.source->exactDisplayName
                   : restorePointDate(state.source->createdAt, language);
    };
    switch (state.kind) {
    case C::loading:
        return format("consumer.restore-browser.status.loading-source", {name()}, language);
    case C::selectItems:
        return format("consumer.restore-browser.status.choose-items-from", {name()}, language);
    // The two restored kinds differ in wording as well as in source: this one counts items, the
    // next one files. With a count of 1 they read "Restored 1 warped item." and "Restored 1 Common
    // Documents file." in English.
    case C::restoredWarpItems:
        return counted("consumer.restore-browser.status.restored-warp", state.count, {}, language);
    case C::restoredCommonDocumentsFiles:
        return counted("consumer.restore-browser.status.restored-common-documents", state.count, {},
                       language);
    case C::restoring:
        // Uses the same row as the restoring state of the backup side, so both show one wording.
        // The text comes from the table, and the second argument plays no part while the row
        // exists.
        return localized("consumer.restore-browser.status.restoring", "", language);
    case C::none:
        return std::nullopt;
    }
    return std::nullopt;
}

// Words the size of the selection in three ways: nothing selected, one item, or a number of items.
// For 0, 1 and 5 the English is "No files or folders selected.", "1 item selected." and "5 items
// selected."
std::string RestoreBrowserConsumerCopy::selectionSummary(std::size_t selectedCount, TessellariumLanguage language)
{
    // Zero is handled before counted(), which knows only ".one" and ".other" and would produce "0
    // items selected." from the plural row.
    if (selectedCount == 0)
        return localized("consumer.restore-browser.selection.none", "", language);
    // counted() takes a signed 64-bit number, hence the explicit cast. The stem has no ending of
    // its own, because counted() adds ".one" or ".other" to it.
    return counted("consumer.restore-browser.selection", static_cast<std::int64_t>(selectedCount), {}, language);
}

} // namespace tess
