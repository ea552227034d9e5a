/*
 * Exercises the store of unresolved backup failures: at most one record per kind, saved as a JSON
 * list in the settings or, when a campaign folder is given, in a file there. The tests write
 * through one records object and read back through a second one built on the same storage, which
 * stands in for a restart. Nothing is loaded by construction, so loadUnresolvedFailures has to run
 * before a restarted object is inspected. Most tests install a manual clock first, because record
 * times decide which failure is newest and whether a snapshot resolves it.
 */
#include "common-documents/TessellariumCommonDocumentsFailureRecords.h"
#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace tess;
namespace fs = std::filesystem;
using Records = TessellariumCommonDocumentsFailureRecords;
using Kind = TessellariumCommonDocumentsFailureKind;

namespace failure_records_test {

const std::string kKey(Records::kSettingsKey);

// Collects what a Records object logs. The callback from log() captures this, so a Logged must
// stay in place and outlive the Records it was handed to; the tests declare it first for that
// reason.
struct Logged {
    std::vector<std::pair<TessellariumActivityLogEntryKind, std::string>> entries;
    Records::Log log()
    {
        return [this](TessellariumActivityLogEntryKind kind, const std::string& message) {
            entries.emplace_back(kind, message);
        };
    }
};

// Returns a marker instead of an empty string when the key is missing, so a removed key can't be
// confused with a stored empty value.
std::string storedText(test::MemorySettings& settings)
{
    const auto data = settings.data(kKey);
    return data ? std::string(data->begin(), data->end()) : "<absent>";
}

// Puts raw JSON under the key as plist data, the shape storedText reads back, so a test can plant
// values that recordFailure wouldn't write.
void store(test::MemorySettings& settings, std::string_view json)
{
    settings.setValue(plist::Value(plist::Data(json.begin(), json.end())), kKey);
}

TessellariumCommonDocumentsBackupSnapshotSummary summaryAt(std::chrono::system_clock::time_point createdAt)
{
    TessellariumCommonDocumentsBackupSnapshotSummary summary;
    summary.snapshotID = "s";
    summary.createdAt = createdAt;
    return summary;
}


// Follows the records through saving, replacement, reload and removal. Three failures of two kinds
// leave two records, since the second backup failure takes the place of the first.
TEST(CommonDocumentsFailureRecords, OneRecordPerKindSurvivesARestartAndTheLastGoesWithTheKey)
{
    // With a manual clock time moves only through advance, so the restore failure lies 5 seconds
    // and the second backup failure 10 seconds after the first record.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    test::MemorySettings settings;
    Logged logged;
    Records records(settings, std::nullopt, logged.log());
    // A description of nothing but whitespace is ignored: no record is made and the key isn't even
    // created.
    records.recordFailure(" \n ", Kind::backup);
    EXPECT_EQ(storedText(settings), "<absent>");

    records.recordFailure(BackupEngineError::stageFailed("Common Documents backup", "The disk is full."), Kind::backup);
    clock->advance(std::chrono::seconds(5));
    // The surrounding spaces and the line break are trimmed before saving, as the reloaded
    // description shows.
    records.recordFailure("  Restore destination missing.\n", Kind::restore);
    clock->advance(std::chrono::seconds(5));
    records.recordFailure("Second backup failure.", Kind::backup);
    EXPECT_EQ(records.newestUnresolvedFailureDescription(), "Second backup failure.");

    // Shares only the settings with the first object, so whatever it knows after loading came from
    // the stored text.
    Records restarted(settings, std::nullopt, logged.log());
    restarted.loadUnresolvedFailures();
    ASSERT_EQ(restarted.unresolvedFailuresByKind().size(), 2u);
    EXPECT_EQ(restarted.unresolvedFailuresByKind().at(Kind::restore).description, "Restore destination missing.");
    EXPECT_EQ(restarted.newestUnresolvedFailureDescription(), "Second backup failure.");
    // Oldest first in the stored list.
    const auto text = storedText(settings);
    EXPECT_LT(text.find("Restore destination missing."), text.find("Second backup failure."));

    // Each removal saves at once. Taking out the last record deletes the key rather than leaving
    // an empty list behind.
    restarted.removeFailure(Kind::backup);
    restarted.removeFailure(Kind::restore);
    EXPECT_EQ(storedText(settings), "<absent>");
    EXPECT_FALSE(settings.object(kKey).has_value());
    EXPECT_EQ(restarted.newestUnresolvedFailureDescription(), std::nullopt);
    EXPECT_TRUE(logged.entries.empty());
}

// One unusable record or unreadable text must not make failures vanish silently. Loading then
// yields a single statusRefresh record with a fixed description plus one error in the log.
TEST(CommonDocumentsFailureRecords, AnUnsafeStoredValueBecomesOneVisibleRecordAndStaysUntilTheNextSave)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    // The first four values are valid JSON with a single bad field each, which shows that version,
    // description, date and kind are all checked; the last one doesn't parse at all.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a newer version",
         R"([{"version":2,"kind":"backup","description":"x","recordedAt":"2025-01-01T00:00:00Z"}])"},
        {"an empty description",
         R"([{"version":1,"kind":"backup","description":"  ","recordedAt":"2025-01-01T00:00:00Z"}])"},
        {"an unparsable date", R"([{"version":1,"kind":"backup","description":"x","recordedAt":"yesterday"}])"},
        {"an unknown kind",
         R"([{"version":1,"kind":"weather","description":"x","recordedAt":"2025-01-01T00:00:00Z"}])"},
        {"not JSON", "{"},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        test::MemorySettings settings;
        store(settings, json);
        Logged logged;
        Records records(settings, std::nullopt, logged.log());
        records.loadUnresolvedFailures();
        ASSERT_EQ(records.unresolvedFailuresByKind().size(), 1u);
        EXPECT_EQ(records.unresolvedFailuresByKind().at(Kind::statusRefresh).description,
                  Records::kUnreadableDescription);
        // Loading leaves the unreadable value untouched, byte for byte. Only the next save
        // replaces it.
        EXPECT_EQ(storedText(settings), json);
        ASSERT_EQ(logged.entries.size(), 1u);
        EXPECT_EQ(logged.entries[0].first, TessellariumActivityLogEntryKind::error);

        // Saving a new failure rewrites the whole list from memory, so the old text is gone while
        // the placeholder record is written beside the deletion record.
        records.recordFailure("A deletion failed.", Kind::deletion);
        EXPECT_EQ(storedText(settings).find("weather"), std::string::npos);
        EXPECT_NE(storedText(settings).find(std::string(Records::kUnreadableDescription)), std::string::npos);
    }
}

// Covers two clean-ups during loading. Four stored records end as two: the older restore record
// loses to the newer one, and the backup record about a changed file is dropped.
TEST(CommonDocumentsFailureRecords, LoadingKeepsTheLaterRecordOfAKindAndDropsAChangedDocumentResult)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    test::MemorySettings settings;
    // The later restore record comes first here, so simply letting the last one win would give the
    // wrong answer. The dropped backup record has the newest date of all, so its wording and not
    // its age removes it.
    store(settings, R"([
      {"version":1,"kind":"restore","description":"later","recordedAt":"2025-01-02T00:00:00Z"},
      {"version":1,"kind":"restore","description":"earlier","recordedAt":"2025-01-01T00:00:00Z"},
      {"version":1,"kind":"cleanup","description":"kept as it is","recordedAt":"2025-01-01T00:00:00Z"},
      {"version":1,"kind":"backup","description":"The file changed while Tessellarium was backing it up: /d/a.txt","recordedAt":"2025-01-03T00:00:00Z"}
    ])");
    Logged logged;
    Records records(settings, std::nullopt, logged.log());
    records.loadUnresolvedFailures();
    ASSERT_EQ(records.unresolvedFailuresByKind().size(), 2u);
    EXPECT_EQ(records.unresolvedFailuresByKind().at(Kind::restore).description, "later");
    EXPECT_TRUE(records.unresolvedFailuresByKind().contains(Kind::cleanup));
    // No save was requested after loading, so the load itself must write the reduced list back.
    EXPECT_EQ(storedText(settings).find("changed while"), std::string::npos);
    ASSERT_EQ(logged.entries.size(), 1u);
    EXPECT_EQ(logged.entries[0].second, "Recovered an older document-change result. The previous snapshot remains "
                                        "protected and scanning will continue automatically.");

    // Any other backup failure survives the restart.
    test::MemorySettings other;
    store(other, R"([{"version":1,"kind":"backup","description":"The disk is full.","recordedAt":"2025-01-03T00:00:00Z"}])");
    Records kept(other, std::nullopt, logged.log());
    kept.loadUnresolvedFailures();
    EXPECT_TRUE(kept.unresolvedFailuresByKind().contains(Kind::backup));
}

// A snapshot resolves a backup failure only if it was created strictly later, and it never touches
// the restore failure.
TEST(CommonDocumentsFailureRecords, ANewerRestorePointResolvesAnOlderBackupFailureOnly)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    test::MemorySettings settings;
    Logged logged;
    Records records(settings, std::nullopt, logged.log());
    records.recordFailure("The disk is full.", Kind::backup);
    records.recordFailure("Restore failed.", Kind::restore);
    // The manual clock hasn't moved, so this equals the time of both records.
    const auto failedAt = now();

    // One snapshot is an hour too old and the other has exactly the failure's time. Equal isn't
    // newer, so the record stays and nothing is logged.
    records.clearBackupFailureIfNewerSnapshotPublished({summaryAt(failedAt - std::chrono::hours(1)), summaryAt(failedAt)});
    EXPECT_TRUE(records.unresolvedFailuresByKind().contains(Kind::backup));
    EXPECT_TRUE(logged.entries.empty());

    records.clearBackupFailureIfNewerSnapshotPublished({summaryAt(failedAt + std::chrono::seconds(1))});
    EXPECT_FALSE(records.unresolvedFailuresByKind().contains(Kind::backup));
    EXPECT_TRUE(records.unresolvedFailuresByKind().contains(Kind::restore));
    EXPECT_EQ(storedText(settings).find("The disk is full."), std::string::npos);
    ASSERT_EQ(logged.entries.size(), 1u);
    EXPECT_EQ(logged.entries[0].second,
              "Cleared an older Backup issue because a newer Common Documents snapshot was published successfully.");
}

// A campaign root moves the storage from the settings to a file; saving, reloading and removal
// otherwise behave the same.
TEST(CommonDocumentsFailureRecords, UnderATestCampaignRootTheRecordsLiveInItsFileAndNotInTheSettings)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    test::TemporaryDirectory folder;
    // The test never creates this folder, so the first save has to.
    const fs::path campaign = folder.path() / "campaign";
    const fs::path file = campaign / Records::kCampaignFileName;
    test::MemorySettings settings;
    Records records(settings, campaign, [](auto, const auto&) {});
    records.recordFailure("A deletion failed.", Kind::deletion);
    EXPECT_NE(test::readFileText(file).find("A deletion failed."), std::string::npos);
    EXPECT_TRUE(settings.values.empty());

    Records restarted(settings, campaign, [](auto, const auto&) {});
    restarted.loadUnresolvedFailures();
    EXPECT_EQ(restarted.newestUnresolvedFailureDescription(), "A deletion failed.");
    // Removing the last record deletes the file, just as it deletes the key in the settings case.
    restarted.removeFailure(Kind::deletion);
    EXPECT_FALSE(fs::exists(file));
}

} // namespace failure_records_test
