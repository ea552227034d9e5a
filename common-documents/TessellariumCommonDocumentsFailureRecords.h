#pragma once

// The unresolved Common Documents failures: at most one per kind, kept until a later success of that
// kind proves it resolved, across restarts. The newest one is what the windows show as the last error.

#include "common-documents/TessellariumCommonDocumentsBackupRecords.h"
#include "core/TessellariumActivityLogEntry.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

class TessellariumSettingsProviding;

// Said after a sealed file that does not open with the words in force. A cloud folder shared with another
// account (a new account, or a second computer, over the same synced folder) holds backups that this
// account can neither read nor prove unneeded, so they stay; without this a person reads only that the
// data "failed authentication".
inline constexpr std::string_view kCommonDocumentsSealedWithOtherWords =
    "Common Documents backups in this cloud folder were made with other recovery words or are damaged; "
    "Tessellarium keeps them as they are.";

// The sentence a Common Documents failure is recorded and logged with: the error's own, followed by
// kCommonDocumentsSealedWithOtherWords where a sealed file did not open.
std::string commonDocumentsFailureSentence(const std::exception_ptr& failure);

class TessellariumCommonDocumentsFailureRecords {
public:
    static constexpr std::string_view kSettingsKey = "TessellariumCommonDocumentsUnresolvedFailures.v2";
    // Under a test campaign root the records live in this file there, and the settings are not touched.
    static constexpr std::string_view kCampaignFileName = ".tessellarium-common-documents-failures.json";
    static constexpr std::string_view kUnreadableDescription =
        "The persisted Common Documents failure journal cannot be read safely. Its original bytes were preserved "
        "and the fault remains visible until a successful status refresh.";

    using Kind = TessellariumCommonDocumentsFailureKind;
    using Record = TessellariumCommonDocumentsFailureRecord;
    // Writes one activity-log entry of the "Common Documents" source.
    using Log = std::function<void(TessellariumActivityLogEntryKind, const std::string&)>;

    // Records and logs nothing until load(). Without a log the shared activity log is written.
    TessellariumCommonDocumentsFailureRecords(TessellariumSettingsProviding& settings,
                                              std::optional<std::filesystem::path> campaignRoot, Log log = {});

    const std::map<Kind, Record>& unresolvedFailuresByKind() const { return byKind_; }

    // Replaces the set by the stored one. Stored data that cannot be read safely becomes one
    // statusRefresh record (nothing is written until the next save); a stored backup failure about a
    // document that changed while it was read is dropped, since the next scan retries it.
    void loadUnresolvedFailures();
    // Stores the set, oldest first; an empty set removes the stored value. Failures are silent: the
    // set is written again with the next change.
    void saveUnresolvedFailures() const;

    // Records the error's own sentence, trimmed, in place of any record of the kind, and saves. An
    // empty sentence records nothing.
    void recordFailure(std::string_view message, Kind kind);
    void recordFailure(const std::exception& error, Kind kind);
    // Removes the kind's record (if any) and saves.
    void removeFailure(Kind kind);

    std::optional<std::string> newestUnresolvedFailureDescription() const;
    // A backup failure older than the newest of these restore points was resolved by it.
    void clearBackupFailureIfNewerSnapshotPublished(
        const std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& summaries);

private:
    std::optional<std::vector<std::uint8_t>> storedBytes() const;
    void log(TessellariumActivityLogEntryKind kind, const std::string& message) const;

    TessellariumSettingsProviding& settings_;
    std::optional<std::filesystem::path> campaignRoot_;
    Log log_;
    std::map<Kind, Record> byKind_;
};

} // namespace tess
