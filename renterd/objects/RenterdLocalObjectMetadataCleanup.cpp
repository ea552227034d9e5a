/*
 * Removes object rows of one bucket, and the slab rows nothing uses any more, from the daemon's
 * SQLite database while the daemon is stopped. The caller first takes a row watermark and later
 * passes it in with the keys to keep; rows above the watermark are never deleted. The clean-up
 * then stops the daemon, copies the database, edits it in one transaction and compares the
 * remaining keys with those expected. If a step fails once the edit has begun, the copy is put
 * back. The daemon is started again before a result or failure of the edit is reported.
 */
#include "renterd/objects/RenterdLocalObjectMetadataCleanup.h"

#include "core/UUID.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/maintenance/RenterdMaintenanceBackups.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>

namespace tess {

namespace fs = std::filesystem;

namespace {

// Shared by all clean-ups of the process and written only by ActiveCleanup.
bool localObjectMetadataCleanupActive = false;

// Gives the failures raised here one kind, so that a caller can recognise them without reading the
// text.
RenterdServiceError cleanupFailure(std::string text)
{
    return RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed, std::move(text));
}

// Accepts plain digits only, so a sign, a second column or an error text is refused. The limit of
// 18 digits keeps std::stoll from overflowing: 999999999999999999 still fits in 64 bits, while
// some numbers of 19 digits do not.
std::int64_t parsedCount(const std::string& text)
{
    const std::string trimmed = asciiTrimmed(text);
    if (trimmed.empty() || trimmed.size() > 18 ||
        !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw cleanupFailure("sqlite3 returned an unexpected count: " + trimmed);
    return std::stoll(trimmed);
}

// A condition for a WHERE clause. For a bucket name the database does not know, the inner
// selection is empty and no row matches.
std::string bucketObjectsSelection(const std::string& bucket)
{
    return "db_bucket_id IN (SELECT id FROM buckets WHERE name = " + renterdSQLStringLiteral(bucket) + ")";
}

QCoro::Task<RenterdBackupBucketMetadataTableCounts> countLocalMetadata(fs::path database, std::string bucket,
                                                                      std::stop_token token)
{
    // One statement, one row: the eight counts come from the same read of the database.
    const std::string b = renterdSQLStringLiteral(bucket);
    // The first three counts are limited to the bucket; the other five cover the whole database.
    // Their order is the one parsedMetadataTableCounts relies on, so a change here needs the same
    // change there.
    auto run = runSQLite3(
        database,
        "SELECT\n    (SELECT COUNT(*) FROM objects o JOIN buckets b ON b.id = o.db_bucket_id WHERE b.name "
        "= " +
            b +
            "),\n    (SELECT COUNT(*) FROM multipart_uploads mu JOIN buckets b ON b.id = mu.db_bucket_id "
            "WHERE "
            "b.name = " +
            b +
            "),\n    (SELECT COUNT(*) FROM multipart_parts mp JOIN multipart_uploads mu ON mu.id = "
            "mp.db_multipart_upload_id JOIN buckets b ON b.id = mu.db_bucket_id WHERE b.name = " +
            b +
            "),\n    (SELECT COUNT(*) FROM slices),\n    (SELECT COUNT(*) FROM slabs),\n    (SELECT COUNT(*) "
            "FROM "
            "sectors),\n    (SELECT COUNT(*) FROM contract_sectors),\n    (SELECT COUNT(*) FROM "
            "buffered_slabs);",
        token);
    co_return parsedMetadataTableCounts(co_await run);
}

// The bucket's object keys as the clean-up compares them (trimmed of "/" at both ends), optionally only
// those of rows above a watermark.
QCoro::Task<std::set<std::string>> bucketObjectKeys(fs::path database, std::string bucket,
                                                    std::optional<std::int64_t> above, std::stop_token token)
{
    // The bound is exclusive: with a watermark of 500, row 501 is included and row 500 is not.
    // Without one, all rows of the bucket are read.
    auto run = runSQLite3(database,
                          "SELECT trim(o.object_id, '/')\nFROM objects o\nJOIN buckets b ON b.id = o.db_bucket_id\n"
                          "WHERE b.name = " +
                              renterdSQLStringLiteral(bucket) +
                              (above ? " AND o.id > " + std::to_string(*above) : std::string()) +
                              "\nORDER BY trim(o.object_id, '/');",
                          token);
    const std::string output = co_await run;
    // A set, because two rows may become the same key once trimmed, and because the clean-up
    // compares whole sets.
    std::set<std::string> keys;
    std::string line;
    // The added line break ends the last line even when the output has none. A "\r\n" ends a line
    // twice, and the empty line in between is skipped.
    for (const char c : output + "\n") {
        if (c == '\n' || c == '\r') {
            if (!line.empty())
                keys.insert(line);
            line.clear();
        } else {
            line += c;
        }
    }
    co_return keys;
}

// Holds the process-wide flag for as long as it lives, so an exception on any way out clears it
// too.
struct ActiveCleanup {
    ActiveCleanup()
    {
        // A throwing constructor never gets its destructor run, so a refused second clean-up
        // leaves the flag of the first one set.
        if (localObjectMetadataCleanupActive)
            throw cleanupFailure("Another local Ziz3 Oreve database maintenance operation is already active.");
        localObjectMetadataCleanupActive = true;
    }
    ~ActiveCleanup() { localObjectMetadataCleanupActive = false; }
    // A copy would clear the flag when it is destroyed, while the original still counts on it.
    ActiveCleanup(const ActiveCleanup&) = delete;
    ActiveCleanup& operator=(const ActiveCleanup&) = delete;
};

} // namespace

RenterdBackupBucketMetadataTableCounts parsedMetadataTableCounts(std::string_view output)
{
    // Used for a piece that is no integer and for a wrong number of pieces, so a caller sees one
    // message for both.
    const auto unparsable = [] {
        return cleanupFailure("Tessellarium could not parse renterd's local metadata counts.");
    };
    std::vector<std::int64_t> counts;
    // Must stay alive through the loop, because the pieces are views into it.
    const std::string trimmed = asciiTrimmed(output);
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        // Without a further "|" the piece runs to the end of the text, and start then passes the
        // size and ends the loop. "7|0|0|9" gives 7, 0, 0 and 9.
        const auto end = std::min(trimmed.find('|', start), trimmed.size());
        std::string_view piece(trimmed.data() + start, end - start);
        start = end + 1;
        // Empty pieces are skipped, so a missing value shows up as a count below eight, and empty
        // output fails the same way.
        if (piece.empty())
            continue;
        const auto value = sqliteSignedInteger(piece);
        if (!value)
            throw unparsable();
        counts.push_back(*value);
    }
    if (counts.size() != 8)
        throw unparsable();
    // Assigned by position, in the order of the query's columns.
    return {counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7]};
}

// Brings the keys into the form the SQL gets with trim(object_id, '/'), as otherwise a kept object
// would not be recognised and its row would go. "/a/b/" becomes "a/b"; slashes inside stay. The
// result is sorted and free of duplicates.
std::vector<std::string> normalizedCleanupObjectKeys(std::vector<std::string> keys)
{
    std::set<std::string> normalized;
    for (auto& key : keys) {
        const auto first = key.find_first_not_of('/');
        // A key that is empty or made of slashes alone names nothing and is dropped.
        if (first == std::string::npos)
            continue;
        const auto last = key.find_last_not_of('/');
        normalized.insert(key.substr(first, last - first + 1));
    }
    return {normalized.begin(), normalized.end()};
}

// The highest object row id at this moment, or 0 for an empty table. The clean-up deletes only
// rows up to it, so an object stored later is spared although the caller's list cannot name it.
QCoro::Task<std::int64_t> renterdLocalObjectRowWatermark(RenterdLocalObjectMetadataCleanupNeeds needs,
                                                         std::stop_token token)
{
    const auto database = renterdMetadataDatabaseFile(needs.currentLaunchConfiguration());
    // A read beside the running daemon: the database is in WAL mode, and the tool waits out a busy
    // moment.
    auto run = runSQLite3(database, "SELECT COALESCE(MAX(id), 0) FROM objects;", token);
    co_return parsedCount(co_await run);
}

namespace {

// Puts the maintenance copy back in place of the edited database, its companions removed.
void restoreFromMaintenanceCopy(const fs::path& copy, const fs::path& database)
{
    // The companions belong to the edited database. A write-ahead log left beside the restored
    // file could be applied to it and bring edited pages back.
    std::error_code ignored;
    for (const char* companion : {"-wal", "-shm", "-journal"})
        fs::remove(database.string() + companion, ignored);
    // Staged in the database's own folder, so the rename stays within one file system and replaces
    // the file in one step. The maintenance copy itself stays where it is.
    const fs::path staged = database.string() + ".tessellarium-restore";
    fs::copy_file(copy, staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, database);
}

QCoro::Task<RenterdBackupBucketMetadataCleanupReport> cleanLocalObjectMetadataRows(
    RenterdLocalObjectMetadataCleanupNeeds needs, std::vector<std::string> keptObjectKeys, std::string bucket,
    std::string label, std::int64_t objectRowWatermark, bool removesEveryObjectRow, std::stop_token token)
{
    // Refuses before anything is touched when other maintenance holds the lease; the guard after
    // it does the same for a second clean-up.
    if (needs.isLocalDatabaseMaintenanceActive())
        throw cleanupFailure("Another local Ziz3 Oreve database maintenance operation is already active.");
    // Lives until the coroutine ends, so the restart and the wait for the daemon are covered as
    // well.
    ActiveCleanup active;
    RenterdBackupBucketMetadataCleanupReport report;
    report.keptObjectKeys = normalizedCleanupObjectKeys(std::move(keptObjectKeys));
    const auto configuration = needs.currentLaunchConfiguration();
    const fs::path database = renterdMetadataDatabaseFile(configuration);
    // Only the path is chosen here. The folder is made after the daemon has stopped.
    const fs::path backupFolder = newRenterdMaintenanceCopyFolder(configuration.dataDirectoryPath);
    const fs::path keysFile = backupFolder / "kept-object-keys.json";
    // An empty list keeps nothing only when the caller asked for exactly that; otherwise no object row
    // goes and only what nothing uses any more is removed.
    const bool removesObjectRows = removesEveryObjectRow || !report.keptObjectKeys.empty();
    // Tells a failure before the edit, which leaves the database as it was, from one after it,
    // which needs the copy.
    bool edited = false;
    std::exception_ptr failure;

    // The lease keeps the daemon stopped and every other local database edit out until the end.
    needs.setLocalDatabaseMaintenanceActive(true);
    auto stop = needs.stopRenterd(true);
    try {
        co_await stop;
    } catch (...) {
        // The daemon did not stop as asked and nothing has been edited, so the lease is given back
        // and the failure goes straight to the caller.
        needs.setLocalDatabaseMaintenanceActive(false);
        throw;
    }
    try {
        std::error_code error;
        if (!fs::is_regular_file(database, error))
            throw cleanupFailure("Tessellarium could not find renterd's db.sqlite file before the metadata cleanup.");
        // The copy holds every object name of the person: owner-only.
        fs::create_directories(backupFolder);
        ::chmod(backupFolder.parent_path().c_str(), 0700);
        ::chmod(backupFolder.c_str(), 0700);
        report.databaseBackupDirectoryPath = backupFolder.string();
        {
            // The keys reach SQLite through a file, so their characters need no quoting in the
            // script. The flush is checked because a list cut short would let the rows of kept
            // objects be deleted.
            std::ofstream out(keysFile, std::ios::binary | std::ios::trunc);
            out << nlohmann::json(report.keptObjectKeys).dump();
            if (!out.flush())
                throw cleanupFailure("Tessellarium could not write the kept object list for the metadata cleanup.");
        }
        ::chmod(keysFile.c_str(), 0600);
        // A copy of a large database may take longer than any query: a script, without a time limit.
        auto copy = runSQLite3Script(
            database, "VACUUM INTO " + renterdSQLStringLiteral((backupFolder / "db.sqlite").string()) + ";\n", token);
        co_await copy;
        ::chmod((backupFolder / "db.sqlite").c_str(), 0600);
        // Every new copy is followed by a pruning of the older ones; the new copy is the newest.
        pruneMaintenanceBackups(configuration.dataDirectoryPath, {}, tess::now());

        // Taken with the daemon stopped, so the difference to the later counts comes from the
        // clean-up.
        auto before = countLocalMetadata(database, bucket, token);
        report.countsBefore = co_await before;
        // What must survive the edit: the kept objects the database holds, and every object written
        // after the listing. Nothing else may remain once object rows go.
        auto present = bucketObjectKeys(database, bucket, std::nullopt, token);
        const auto keysBefore = co_await present;
        auto written = bucketObjectKeys(database, bucket, objectRowWatermark, token);
        const auto keysWrittenLater = co_await written;
        // Example with watermark 10: the kept keys are a and b, and the database holds a (row 3),
        // c (row 4) and d (row 12). Then a and d must survive, and c goes. b is not demanded,
        // because it was not there before the edit.
        std::set<std::string> mustSurvive;
        for (const auto& key : report.keptObjectKeys)
            if (keysBefore.contains(key))
                mustSurvive.insert(key);
        mustSurvive.insert(keysWrittenLater.begin(), keysWrittenLater.end());
        // When no object rows go, the whole earlier key set must still be there.
        const auto& expectedAfter = removesObjectRows ? mustSurvive : keysBefore;

        // The names of the partial slab files whose rows go are printed before those rows are deleted.
        const std::string script =
            "PRAGMA foreign_keys = ON;\n"
            "BEGIN IMMEDIATE;\n"
            "CREATE TEMP TABLE kept_keys (key TEXT PRIMARY KEY);\n"
            "INSERT OR IGNORE INTO kept_keys SELECT value FROM json_each(CAST(readfile(" +
            renterdSQLStringLiteral(keysFile.string()) +
            ") AS TEXT));\n" +
            (removesObjectRows ? "DELETE FROM objects WHERE " + bucketObjectsSelection(bucket) + " AND id <= " +
                                     std::to_string(objectRowWatermark) +
                                     " AND trim(object_id, '/') NOT IN (SELECT key FROM kept_keys);\n"
                               : std::string()) +
            "DELETE FROM slabs WHERE id NOT IN (SELECT db_slab_id FROM slices WHERE db_slab_id IS NOT NULL);\n"
            "SELECT filename FROM buffered_slabs WHERE id NOT IN "
            "(SELECT db_buffered_slab_id FROM slabs WHERE db_buffered_slab_id IS NOT NULL);\n"
            "DELETE FROM buffered_slabs WHERE id NOT IN "
            "(SELECT db_buffered_slab_id FROM slabs WHERE db_buffered_slab_id IS NOT NULL);\n"
            "COMMIT;\n";
        // Set before the script starts, because a cancellation or an error may arrive when the
        // commit has already happened.
        edited = true;
        // A cancellation ends the tool and waits for it: the copy is put back only once nothing writes
        // the database any more.
        auto clean = runSQLite3Script(database, script, token);
        // The output is the list of file names from the script's plain SELECT. The order of the
        // script matters: a slab is unused only once no slice names it, and a buffered slab only
        // once no slab does. The IS NOT NULL filters are needed too, since a single NULL in a NOT
        // IN list would keep the condition from ever being true.
        const std::string orphanNames = co_await clean;
        auto check = runSQLite3(database, "PRAGMA integrity_check;", token);
        // SQLite answers with the single word "ok" when it finds no damage, and with a list of
        // problems otherwise.
        if (asciiTrimmed(co_await check) != "ok")
            throw cleanupFailure("renterd's db.sqlite failed its integrity check after the metadata cleanup.");
        // Moves the changes from the write-ahead log into the database file and empties the log.
        auto checkpoint = runSQLite3(database, "PRAGMA wal_checkpoint(TRUNCATE);", token);
        co_await checkpoint;
        auto remaining = bucketObjectKeys(database, bucket, std::nullopt, token);
        const auto keysAfter = co_await remaining;
        // Lost keys are counted first to give them a message of their own. If a and d are expected
        // and a, c and d are found, none is missing, but the sets differ, and the next check
        // reports 2 expected and 3 found.
        std::size_t missing = 0;
        for (const auto& key : expectedAfter)
            missing += keysAfter.contains(key) ? 0 : 1;
        if (missing > 0)
            throw cleanupFailure(label + " is missing " + std::to_string(missing) +
                                 " object row(s) that Tessellarium was required to preserve.");
        if (keysAfter != expectedAfter)
            throw cleanupFailure(label + " retained an unexpected object-key set (expected " +
                                 std::to_string(expectedAfter.size()) + ", found " +
                                 std::to_string(keysAfter.size()) + ").");

        std::string name;
        // Runs only after the key check has passed, because the maintenance copy holds the
        // database and not these files.
        const auto removePartialSlab = [&](const std::string& fileName) {
            const std::string trimmed = asciiTrimmed(fileName);
            // The name comes from a database row and is joined to a path, so only a plain file
            // name is accepted. That keeps the deletion inside the partial_slabs folder.
            if (trimmed.empty() || trimmed.find('/') != std::string::npos || trimmed == "." || trimmed == "..")
                return;
            const fs::path file = fs::path(configuration.dataDirectoryPath) / "partial_slabs" / trimmed;
            struct stat info {};
            std::error_code ignored;
            // lstat does not follow a symbolic link, so links and folders are left alone. A file
            // that is missing or cannot be removed is not counted and does not fail the clean-up.
            if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && fs::remove(file, ignored))
                ++report.deletedOrphanPartialSlabFileCount;
        };
        for (const char c : orphanNames) {
            if (c == '\n') {
                removePartialSlab(name);
                name.clear();
            } else {
                name += c;
            }
        }
        // Handles a last name without a line break after it; an empty rest is ignored.
        removePartialSlab(name);

        auto after = countLocalMetadata(database, bucket, token);
        report.countsAfter = co_await after;
    } catch (...) {
        // Kept instead of rethrown, since the restart below has to be awaited and a catch handler
        // cannot do that.
        failure = std::current_exception();
    }
    std::error_code ignored;
    // The list of kept names is needed only by the script, so it goes on success and on failure.
    // An error here is ignored.
    fs::remove(keysFile, ignored);
    // A failed edit leaves the database as the maintenance copy holds it (a failing statement already
    // rolled its transaction back; a failure after the commit needs the copy).
    if (failure && edited && fs::is_regular_file(backupFolder / "db.sqlite", ignored)) {
        try {
            restoreFromMaintenanceCopy(backupFolder / "db.sqlite", database);
            needs.logAction(
                "The metadata cleanup failed; renterd's db.sqlite was put back from its maintenance copy.");
        } catch (const std::exception& rollback) {
            // Stands when the failure is not a std::exception and so has no text to show.
            std::string cause = "cancelled";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                cause = error.what();
            } catch (...) {
            }
            // Replaces the first failure with one that carries both causes and the place of the
            // copy, which is then needed for a repair by hand.
            failure = std::make_exception_ptr(
                cleanupFailure("renterd metadata cleanup failed (" + cause + ") and its verified rollback also failed (" +
                               rollback.what() + "). The maintenance copy remains at " + backupFolder.string() + "."));
        }
    }

    // The daemon comes back in every case before anything is reported. Its database was edited (or
    // put back), so the bucket's figures measured before say nothing about it any more.
    needs.setLocalDatabaseMaintenanceActive(false);
    needs.invalidateStorageUsageCaches();
    needs.startRenterdAfterMaintenance();
    // Read again after the start, so the wait does not use the configuration taken before the
    // stop.
    const auto restarted = needs.currentLaunchConfiguration();
    auto wait = needs.waitForAPIResponse(
        restarted, needs.localAPIPassword(restarted),
        "renterd did not become responsive again after the metadata cleanup.", true, 30, token);
    co_await wait;
    // Reached only once the daemon has answered.
    report.restartedRenterd = true;
    if (failure)
        std::rethrow_exception(failure);
    // The figures are differences of the two counts: 1200 object rows before and 900 after are
    // logged as 300 removed. The slab figure covers all buckets, as its count does.
    needs.logAction(
        "Local renterd metadata cleanup for " + label + " removed " +
        std::to_string(report.countsBefore.objectCount - report.countsAfter.objectCount) +
        " object row(s), " + std::to_string(report.countsBefore.slabCount - report.countsAfter.slabCount) +
        " slab row(s) and " + std::to_string(report.deletedOrphanPartialSlabFileCount) +
        " orphaned partial slab file(s), keeping " + std::to_string(report.keptObjectKeys.size()) +
        " listed object(s) and every object written after the listing.");
    co_return report;
}

} // namespace

QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanLocalObjectMetadata(RenterdLocalObjectMetadataCleanupNeeds needs,
                         std::vector<std::string> keptObjectKeys, std::string bucket, std::string label,
                         std::int64_t objectRowWatermark, std::stop_token token)
{
    // With false, an empty list of kept keys deletes no object row; only unused slab rows and
    // their files go.
    return cleanLocalObjectMetadataRows(std::move(needs), std::move(keptObjectKeys), std::move(bucket),
                                        std::move(label), objectRowWatermark, false, token);
}

QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanAllLocalObjectMetadata(RenterdLocalObjectMetadataCleanupNeeds needs, std::string bucket,
                            std::string label, std::int64_t objectRowWatermark, std::stop_token token)
{
    // With true, the empty list means that all of the bucket's rows up to the watermark go.
    // Objects written later still survive and are checked for.
    return cleanLocalObjectMetadataRows(std::move(needs), {}, std::move(bucket), std::move(label),
                                        objectRowWatermark, true, token);
}

} // namespace tess
