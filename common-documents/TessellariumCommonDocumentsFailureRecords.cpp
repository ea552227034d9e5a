/*
 * Keeps at most one unresolved failure per kind in byKind_ and mirrors that map to a campaign file
 * when a campaign root is set, otherwise to the settings. loadUnresolvedFailures replaces the map
 * with what is stored; the methods that record, remove or clear a failure change the map first and
 * then save it whole. Storage errors on the campaign file are not passed on, so the map in memory
 * can be ahead of the disk.
 */
#include "common-documents/TessellariumCommonDocumentsFailureRecords.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumSettingsProviding.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"

#include <algorithm>

namespace tess {

namespace fs = std::filesystem;

// The pointer must hold an exception, since rethrowing a null one is undefined. Handlers are tried
// in order, so the crypto case stands before the general one; only a failed authentication gets
// the added hint about other words.
std::string commonDocumentsFailureSentence(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const crypto::CryptoError& error) {
        if (error.kind() == crypto::CryptoError::Kind::authenticationFailed)
            return std::string(error.what()) + " " + std::string(kCommonDocumentsSealedWithOtherWords);
        return error.what();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "Unknown error.";
}

TessellariumCommonDocumentsFailureRecords::TessellariumCommonDocumentsFailureRecords(
    TessellariumSettingsProviding& settings, std::optional<fs::path> campaignRoot, Log log)
    : settings_(settings), campaignRoot_(std::move(campaignRoot)), log_(std::move(log))
{
}

// The callback given at construction takes the place of the shared activity log; messages go to
// one or the other, not both.
void TessellariumCommonDocumentsFailureRecords::log(TessellariumActivityLogEntryKind kind,
                                                    const std::string& message) const
{
    if (log_)
        log_(kind, message);
    else
        TessellariumActivityLogStore::shared().append(std::string(kCommonDocumentsSourceName), kind, message);
}

// Empty stands for "nothing stored". A campaign file that cannot be read gives the same answer as
// one that does not exist, and the settings are not consulted in its place.
std::optional<std::vector<std::uint8_t>> TessellariumCommonDocumentsFailureRecords::storedBytes() const
{
    if (campaignRoot_) {
        try {
            return readWholeFileBytes(*campaignRoot_ / kCampaignFileName);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return settings_.data(std::string(kSettingsKey));
}

void TessellariumCommonDocumentsFailureRecords::loadUnresolvedFailures()
{
    byKind_.clear();
    const auto bytes = storedBytes();
    if (!bytes)
        return;
    std::vector<Record> records;
    bool readable = true;
    try {
        records = decodeCommonDocumentsFailureRecordsJSON(*bytes);
    } catch (const std::exception&) {
        readable = false;
    }
    // One record with another version or a blank description makes the whole list count as
    // unreadable; no part of it is kept.
    readable = readable && std::all_of(records.begin(), records.end(), [](const Record& record) {
                   return record.version == kCommonDocumentsFailureRecordVersion &&
                          !trimmedWhitespaceAndNewlines(record.description).empty();
               });
    if (!readable) {
        // The unreadable value stays as it is until the next save puts this record in its place.
        byKind_[Kind::statusRefresh] =
            Record{kCommonDocumentsFailureRecordVersion, Kind::statusRefresh, std::string(kUnreadableDescription), now()};
        log(TessellariumActivityLogEntryKind::error, std::string(kUnreadableDescription));
        return;
    }
    byKind_ = makeUnresolvedFailuresByKind(records);
    // A stored backup failure that only says a document changed during the scan is dropped at
    // load, and the save keeps it from coming back at the next one.
    if (const auto backup = byKind_.find(Kind::backup);
        backup != byKind_.end() && isFileChangedDuringScanMessage(backup->second.description)) {
        byKind_.erase(backup);
        saveUnresolvedFailures();
        log(TessellariumActivityLogEntryKind::action, "Recovered an older document-change result. The previous snapshot "
                                                      "remains protected and scanning will continue automatically.");
    }
}

void TessellariumCommonDocumentsFailureRecords::saveUnresolvedFailures() const
{
    std::vector<Record> records;
    for (const auto& [kind, record] : byKind_)
        records.push_back(record);
    // The map is ordered by kind, so the stored list is sorted by time, oldest first; equal times
    // keep the map's order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.recordedAt < b.recordedAt; });
    if (!campaignRoot_) {
        // No failures means no stored value, rather than an empty list.
        if (records.empty()) {
            settings_.removeValue(std::string(kSettingsKey));
            return;
        }
        const std::string json = encodeCommonDocumentsFailureRecordsJSON(records);
        settings_.setValue(plist::Value(plist::Data(json.begin(), json.end())), std::string(kSettingsKey));
        return;
    }
    const fs::path file = *campaignRoot_ / kCampaignFileName;
    std::error_code ignored;
    if (records.empty()) {
        fs::remove(file, ignored);
        return;
    }
    // An error here is left to the write below, which then fails and is caught.
    fs::create_directories(file.parent_path(), ignored);
    try {
        writeFileAtomically(file, encodeCommonDocumentsFailureRecordsJSON(records));
    } catch (const std::exception&) {
        // Written again with the next change.
    }
}

// A new failure replaces the earlier one of its kind. The text is trimmed first, so " disk full\n"
// is stored as "disk full" and a blank message changes nothing. A blank description must not be
// saved: the next load would reject the whole list.
void TessellariumCommonDocumentsFailureRecords::recordFailure(std::string_view message, Kind kind)
{
    const auto description = trimmedWhitespaceAndNewlines(message);
    if (description.empty())
        return;
    byKind_[kind] = Record{kCommonDocumentsFailureRecordVersion, kind, std::string(description), now()};
    saveUnresolvedFailures();
}

void TessellariumCommonDocumentsFailureRecords::recordFailure(const std::exception& error, Kind kind)
{
    recordFailure(std::string_view(error.what()), kind);
}

// Saves even if the kind had no record, which also rewrites the stored value from memory.
void TessellariumCommonDocumentsFailureRecords::removeFailure(Kind kind)
{
    byKind_.erase(kind);
    saveUnresolvedFailures();
}

// The strict comparison lets the first record in map order win when two times are equal.
std::optional<std::string> TessellariumCommonDocumentsFailureRecords::newestUnresolvedFailureDescription() const
{
    const Record* newest = nullptr;
    for (const auto& [kind, record] : byKind_)
        if (!newest || newest->recordedAt < record.recordedAt)
            newest = &record;
    if (!newest)
        return std::nullopt;
    return newest->description;
}

// Compares the newest snapshot with the recorded failure: one failed at 10:00 is cleared by
// snapshots from 9:00 and 10:05, but not by the 9:00 one alone.
void TessellariumCommonDocumentsFailureRecords::clearBackupFailureIfNewerSnapshotPublished(
    const std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& summaries)
{
    const auto backup = byKind_.find(Kind::backup);
    // The empty test is needed for more than speed: std::max_element returns the end iterator for
    // an empty list, and the code below reads through it.
    if (backup == byKind_.end() || summaries.empty())
        return;
    const auto newest = std::max_element(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
                            return a.createdAt < b.createdAt;
                        })->createdAt;
    // An equal time keeps the failure, since only a strictly later snapshot shows that backups
    // work again.
    if (newest <= backup->second.recordedAt)
        return;
    byKind_.erase(backup);
    saveUnresolvedFailures();
    log(TessellariumActivityLogEntryKind::action,
        "Cleared an older Backup issue because a newer Common Documents snapshot was published successfully.");
}

} // namespace tess
