/*
 * Checks the records that renterd maintenance writes and reads as JSON, and the price arithmetic
 * shown beside them. The helper report and the restore journal are decoded from a sound body and
 * from copies with one thing changed, so a failure points at one rule. The journal is also
 * validated against a data directory, where the stored path is judged as text. The remaining tests
 * fix what equality and completeness mean for the report records and how a price per terabyte is
 * rounded.
 */
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/records/RenterdDecodingError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

using namespace tess;

namespace {
// The figures agree with one another: 500000 - 4320 = 495680 for the prune height, and 1000 - 400
// = 600 bytes reclaimed. The index fields are left out on purpose, as a maintenance run has none.
const std::string kMaintenanceReport =
    R"({"mode":"maintenance","dbPath":"/d/consensus.db","retainedBlocks":4320,"tipHeight":500000,)"
    R"("pruneBelowHeight":495680,"sizeBeforeBytes":1000,"sizeAfterPruneBytes":1000,"sizeAfterBytes":400,)"
    R"("reclaimedBytes":600,"durationSeconds":1.25,"didPrune":true,"didCompact":true,"didReplace":true,)"
    R"("didCheck":true,"checkDescription":"ok"})";

std::string without(const std::string& body, const std::string& key)
{
    // Works on a top-level key. A misspelt key would be erased without complaint, and the body
    // would then decode instead of failing.
    auto json = nlohmann::json::parse(body);
    json.erase(key);
    return json.dump();
}
} // namespace

TEST(HelperReport, MaintenanceAndIndexCheckShapes)
{
    const auto report = decodeRenterdJSON<RenterdConsensusMaintenanceHelperReport>(kMaintenanceReport);
    EXPECT_EQ(report.pruneBelowHeight, 495680u);
    EXPECT_EQ(report.indexPresent, std::nullopt);
    EXPECT_EQ(report.reclaimedBytes, 600);
    auto nullPrune = nlohmann::json::parse(kMaintenanceReport);
    // An explicit null has to read the same as an absent field.
    nullPrune["pruneBelowHeight"] = nullptr;
    EXPECT_EQ(decodeRenterdJSON<RenterdConsensusMaintenanceHelperReport>(nullPrune.dump()).pruneBelowHeight,
              std::nullopt);
    auto indexCheck = nlohmann::json::parse(kMaintenanceReport);
    indexCheck["mode"] = "index-check";
    indexCheck["requestedIndexHeight"] = 7;
    indexCheck["indexPresent"] = true;
    // An index check carries the maintenance fields as well, so the same record serves both modes
    // and the extra fields are optional.
    const auto check = decodeRenterdJSON<RenterdConsensusMaintenanceHelperReport>(indexCheck.dump());
    EXPECT_EQ(check.indexPresent, true);
    EXPECT_EQ(check.blockPresent, std::nullopt);

    auto textSize = nlohmann::json::parse(kMaintenanceReport);
    textSize["sizeBeforeBytes"] = "1000";
    // A size given as text is not converted, a missing description is not filled in, and a list is
    // no report.
    for (const auto& bad :
         {textSize.dump(), without(kMaintenanceReport, "checkDescription"), std::string("[]")})
        EXPECT_THROW(decodeRenterdJSON<RenterdConsensusMaintenanceHelperReport>(bad), RenterdDecodingError)
            << bad;
}

TEST(RestoreJournal, CodesCreatedAtAsSecondsSinceTheReferenceDate)
{
    RenterdRecoveryMetadataRestoreJournal journal;
    // One day and half a second after the reference date, so the fraction has to survive being
    // written and read back.
    journal.createdAt =
        RenterdReferenceDate(kRenterdReferenceDateEpoch) + std::chrono::duration<double>(86400.5);
    journal.freshDatabaseBackupDirectoryPath = "/d/MaintenanceBackups/snapshot-orphan-cleanup-1";
    // A block id has 64 hex digits: 63 of "a" and one "b".
    journal.recoveredCursor = {42, std::string(63, 'a') + "b"};
    const auto text = encodeRenterdJSON(journal);
    EXPECT_EQ(nlohmann::json::parse(text)["createdAt"], 86400.5);
    EXPECT_EQ(decodeRenterdJSON<RenterdRecoveryMetadataRestoreJournal>(text), journal);
    // 2001-01-01 00:00:00 UTC is 0.
    journal.createdAt = RenterdReferenceDate(std::chrono::sys_days(std::chrono::year(2001) / 1 / 1));
    EXPECT_EQ(nlohmann::json::parse(encodeRenterdJSON(journal))["createdAt"], 0.0);
    EXPECT_THROW(decodeRenterdJSON<RenterdRecoveryMetadataRestoreJournal>(without(text, "recoveredCursor")),
                 RenterdDecodingError);
}

TEST(RestoreJournal, ValidityRules)
{
    const std::filesystem::path dataDirectory = "/home/u/Renterd";
    // Makes a new valid journal on every call, so the edit of one case cannot reach the next. The
    // uppercase digits show that either letter case is accepted.
    const auto good = [&] {
        RenterdRecoveryMetadataRestoreJournal journal;
        journal.freshDatabaseBackupDirectoryPath =
            "/home/u/Renterd/MaintenanceBackups/snapshot-orphan-cleanup-7";
        journal.recoveredCursor = {10, std::string(64, 'A')};
        return journal;
    };
    EXPECT_EQ(RenterdRecoveryMetadataRestoreJournal::validate(good(), dataDirectory),
              std::filesystem::path("/home/u/Renterd/MaintenanceBackups/snapshot-orphan-cleanup-7"));
    // A slash at the end of the data directory is harmless, whereas one at the end of the
    // journal's own path is refused below.
    EXPECT_NO_THROW(RenterdRecoveryMetadataRestoreJournal::validate(good(), "/home/u/Renterd/"));

    using Edit = std::function<void(RenterdRecoveryMetadataRestoreJournal&)>;
    // Each edit breaks a single rule of a valid journal, and the name says which when a case
    // fails.
    const std::pair<const char*, Edit> bad[] = {
        {"version 2", [](auto& j) { j.version = 2; }},
        {"not finite",
         [](auto& j) { j.createdAt = RenterdReferenceDate(std::chrono::duration<double>(NAN)); }},
        {"height 0", [](auto& j) { j.recoveredCursor.height = 0; }},
        {"63 digits", [](auto& j) { j.recoveredCursor.blockIDHex = std::string(63, 'a'); }},
        {"letter after f", [](auto& j) { j.recoveredCursor.blockIDHex = std::string(63, 'a') + "g"; }},
        {"all zeros", [](auto& j) { j.recoveredCursor.blockIDHex = std::string(64, '0'); }},
        {"outside",
         [](auto& j) { j.freshDatabaseBackupDirectoryPath = "/home/u/Other/snapshot-orphan-cleanup-7"; }},
        {"prefix",
         [](auto& j) { j.freshDatabaseBackupDirectoryPath = "/home/u/Renterd/MaintenanceBackups/snap-7"; }},
        {"trailing slash",
         [](auto& j) {
             j.freshDatabaseBackupDirectoryPath =
                 "/home/u/Renterd/MaintenanceBackups/snapshot-orphan-cleanup-7/";
         }},
        {"dot dot",
         [](auto& j) {
             // Resolved, this is the very path that good() holds. It is refused all the same,
             // because the path must already be written in its plain form.
             j.freshDatabaseBackupDirectoryPath =
                 "/home/u/Renterd/x/../MaintenanceBackups/snapshot-orphan-cleanup-7";
         }},
        {"relative",
         [](auto& j) {
             j.freshDatabaseBackupDirectoryPath = "MaintenanceBackups/snapshot-orphan-cleanup-7";
         }},
        {"nested deeper",
         [](auto& j) {
             // The snapshot folder must lie directly in MaintenanceBackups, not in a folder below
             // it.
             j.freshDatabaseBackupDirectoryPath =
                 "/home/u/Renterd/MaintenanceBackups/a/snapshot-orphan-cleanup-7";
         }},
    };
    for (const auto& [what, edit] : bad) {
        auto journal = good();
        edit(journal);
        try {
            RenterdRecoveryMetadataRestoreJournal::validate(journal, dataDirectory);
            // Reached only when validate accepts the journal. ADD_FAILURE records the case and
            // lets the loop go on to the others.
            ADD_FAILURE() << what;
        } catch (const RenterdServiceError& e) {
            EXPECT_TRUE(e.is(RenterdServiceError::Kind::databaseMaintenanceFailed)) << what;
            // Every broken rule gives the same sentence, so the message does not tell which one it
            // was.
            EXPECT_STREQ(e.what(), kRenterdRestoreJournalInvalidSentence) << what;
        }
    }
}

TEST(ReportRecords, EqualityComparesEveryField)
{
    RenterdConsensusDatabaseMaintenanceReport a, b;
    b.helperDurationSeconds = 0.5;
    EXPECT_NE(a, b);
    RenterdNetworkUsageAndSpendingSnapshot u, v;
    // The epoch is still a date: a field set to it differs from one never set.
    v.crossBucketPhysicalFootprint.calculatedAt = std::chrono::system_clock::time_point{};
    EXPECT_NE(u, v);
    RenterdBackupBucketMetadataCleanupReport c1, c2;
    // The same keys in another order make another report, as the list is compared in sequence.
    c1.keptObjectKeys = {"a", "b"};
    c2.keptObjectKeys = {"b", "a"};
    EXPECT_NE(c1, c2);
    RenterdProtectedObjectHealthSnapshot nan1, nan2;
    // NaN equals nothing, itself included, so two records that both hold it are unequal.
    nan1.minimumHealth = NAN;
    nan2.minimumHealth = NAN;
    EXPECT_NE(nan1, nan2);
    // Amounts are compared as text, so "0" and "00" differ though their value is the same.
    RenterdNetworkSpendDelta zero{"0", "0", "0", "0", "0"}, doubleZero{"00", "0", "0", "0", "0"};
    EXPECT_NE(zero, doubleZero);
}

TEST(ReportRecords, EmptyValuesAndCompleteness)
{
    const auto& health = RenterdProtectedObjectHealthSnapshot::empty();
    // An empty health snapshot counts as complete, while an empty footprint does not, because a
    // footprint needs a calculation date.
    EXPECT_TRUE(health.isReferenceSetComplete);
    EXPECT_EQ(health.minimumHealth, std::nullopt);
    EXPECT_FALSE(RenterdCrossBucketPhysicalFootprintSnapshot::empty().isComplete());
    RenterdCrossBucketPhysicalFootprintSnapshot footprint;
    EXPECT_FALSE(footprint.isComplete());
    footprint.calculatedAt = std::chrono::system_clock::now();
    EXPECT_TRUE(footprint.isComplete());
    // One unresolved object is enough to undo completeness, even with the date set.
    footprint.unresolvedObjectCount = 1;
    EXPECT_FALSE(footprint.isComplete());
}

TEST(PricePerTerabyte, ExactDecimalArithmetic)
{
    struct Case {
        const char* hastings;
        std::uint64_t bytes;
        const char* expected;
    };
    // The result is hastings × 10^12 / bytes, rounded to a whole number: 2 × 10^12 / 3 =
    // 666666666666.67 becomes 666666666667, and 0.0000000000005 for one byte is 0.5, which becomes
    // 1. Zero bytes, or text that is not a number from end to end, gives "0".
    const Case cases[] = {
        {"12000000", 1000000000000ULL, "12000000"},
        {"1", 3, "333333333333"},
        {"2", 3, "666666666667"}, // rounds half up and above
        {"1", 8, "125000000000"},
        {"5", 0, "0"},
        {"not a number", 10, "0"},
        {"", 10, "0"},
        {"12abc", 10, "0"},
        {"-1", 3, "-333333333333"},
        {"0.5", 1000000000000ULL, "1"}, // half away from zero
        {"0.4999", 1000000000000ULL, "0"},
        {"1e-12", 1, "1"},
        {"0.0000000000005", 1, "1"},
        {"0.0000000000004", 1, "0"},
        {"1.5E3", 1000000000000ULL, "1500"},
        // Amounts beyond binary floating point stay exact.
        {"123456789012345678901234567890", 1, "123456789012345678901234567890000000000000"},
        {"1000000000000000000000000", 18446744073709551615ULL, "54210108624275222"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pricePerTerabyteForHastings(c.hastings, c.bytes), c.expected)
            << c.hastings << " / " << c.bytes;
}
