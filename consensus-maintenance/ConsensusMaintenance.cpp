/*
 * Shrinks a chain database by pruning old full blocks and compacting the file, or answers
 * read-only whether a given block is on the best chain. Maintenance prunes in place, closes the
 * database, copies it to a temporary file beside it, checks that copy twice and only then renames
 * it over the original. Each stage closes its handle before the next opens the same file. Errors
 * gain the name of their step on the way up, and consensusMaintenanceMain() turns them into text
 * and an exit status.
 */
#include "consensus-maintenance/ConsensusMaintenance.h"

#include "consensus-maintenance/ConsensusMaintenanceError.h"
#include "consensus-maintenance/ConsensusMaintenanceFlags.h"
#include "platform/base/AsciiText.h"
#include "platform/bbolt/BoltCompaction.h"
#include "platform/bbolt/BoltDB.h"
#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStore.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tess {

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for a file lock, ten seconds. It applies to the chain database opens and the
// read-only store opens; the new compaction file sets no wait.
constexpr std::chrono::milliseconds kLockWait{10000};
constexpr const char* kReplacementSentence =
    "compacted chain database reopened, retained full-block boundary verified and key-value store "
    "consistency check passed";
constexpr const char* kConsistencyCheckPrefix =
    "compacted chain db failed the key-value store consistency check";
constexpr const char* kConsistencyOpenPrefix = "open compacted db for the key-value store consistency check";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work`; a failure becomes "<prefix>: <its text>".
template <typename Work> auto step(const char* prefix, Work&& work) -> decltype(work())
{
    try {
        // Returning the call directly also works when the work returns nothing, so one helper
        // serves both kinds of step.
        return work();
    } catch (const ConsensusMaintenanceError&) {
        // An error that already names its step passes unchanged, so nested steps keep the
        // innermost prefix instead of piling up several.
        throw;
    } catch (const std::exception& e) {
        throw ConsensusMaintenanceError::step(prefix, e);
    }
}

// Throws a plain error without a step name, so callers run it inside step(), which adds one.
std::int64_t fileSize(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
    }
    return static_cast<std::int64_t>(st.st_size);
}

// The size of the database file, which must be a regular, non-empty file named directly: a symbolic
// link would have the compaction replace the link with a file while the pruning changed its target,
// and opening an empty file would write a new store into it.
std::int64_t databaseFileSize(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw ConsensusMaintenanceError::step(
            "stat consensus db", std::runtime_error("stat " + path + ": " + std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument,
                                        "consensus db path is a symbolic link: " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument,
                                        "consensus db is not a regular file: " + path);
    }
    if (st.st_size == 0) {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument,
                                        "consensus db is empty: " + path);
    }
    return static_cast<std::int64_t>(st.st_size);
}

void validateDatabasePath(const std::string& dbPath)
{
    if (dbPath.empty()) {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument, "missing -db");
    }
    // An absolute path always has a parent directory, which the disk space check and the directory
    // sync both use.
    if (dbPath[0] != '/') {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument,
                                        "consensus db path must be absolute: " + dbPath);
    }
}

// Used on failure paths, where a file that cannot be removed must not hide the error being
// reported.
void removeQuietly(const std::string& path)
{
    ::unlink(path.c_str());
}

// Makes a rename in `directory` durable.
void syncDirectory(const std::filesystem::path& directory)
{
    // Best effort: by now the rename has happened, so a directory that cannot be opened or synced
    // does not fail the run.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Pruning and the check of the copy both open with readOnly false, so the copy is tried with the
// same options as the original. The index check passes true.
chainstore::ChainDB::Options chainDBOptions(bool readOnly)
{
    chainstore::ChainDB::Options options;
    options.readOnly = readOnly;
    options.noFreelistSync = false;
    options.noGrowSync = true;
    options.lockTimeout = kLockWait;
    return options;
}

void closeQuietly(chainstore::ChainDB& db)
{
    try {
        db.close();
    } catch (...) {
        // Closing after a failure only releases the file; its error adds nothing to the first one.
    }
}

} // namespace

std::int64_t requiredCompactionSpace(std::int64_t databaseSize)
{
    if (databaseSize < 0) {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument,
                                        "compaction headroom values must not be negative");
    }
    // The limit is tested by subtraction because the addition itself could overflow, which is
    // undefined for signed integers.
    if (databaseSize > std::numeric_limits<std::int64_t>::max() - kCompactionHeadroomBytes) {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument,
                                        "compaction headroom exceeds supported size");
    }
    return databaseSize + kCompactionHeadroomBytes;
}

void checkCompactionHeadroom(std::int64_t available, std::int64_t required)
{
    // Exactly enough is accepted: 100 available for 100 required passes, 99 does not.
    if (available < required) {
        throw ConsensusMaintenanceError(
            ConsensusMaintenanceError::Kind::stepFailed,
            "insufficient temporary disk space for atomic compaction: " + std::to_string(available) +
                " bytes available, " + std::to_string(required) + " bytes required");
    }
}

std::int64_t availableDiskCapacity(const std::filesystem::path& directory)
{
    struct statvfs st {};
    if (::statvfs(directory.c_str(), &st) != 0) {
        throw std::runtime_error("statfs " + directory.string() + ": " + std::strerror(errno));
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The product is
    // formed in 128 bits because it can exceed 64: 2^52 blocks of 4096 bytes make 2^64, which is
    // then capped at the largest signed 64-bit value.
    const auto blocks = static_cast<unsigned __int128>(st.f_bavail);
    const auto product = blocks * static_cast<unsigned __int128>(st.f_frsize);
    if (product > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(product);
}

// Trims, removes one leading 0x, lowercases and then requires 64 characters. Only the length is
// checked, so text of 64 characters that is not hexadecimal passes and simply matches no index
// later.
std::string normalizedRequestedBlockID(const std::string& text)
{
    std::string id = asciiTrimmed(text);
    if (id.size() >= 2 && id.compare(0, 2, "0x") == 0) {
        id.erase(0, 2);
    }
    id = asciiLowercased(id);
    if (id.size() != 64) {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument,
                                        "invalid requested block ID length " + std::to_string(id.size()));
    }
    return id;
}

void pruneBestChainBlocksBelow(chainstore::ChainStore& store, std::uint64_t height)
{
    // The test lowers h after comparing it, so height 3 visits 2, 1 and 0, and height 0 visits
    // nothing. A plain h >= 0 test would never end with an unsigned counter.
    for (std::uint64_t h = height; h-- > 0;) {
        const auto index = store.bestIndex(h);
        if (!index) {
            // A height without an index ends the walk. A block whose body is already gone does
            // not, so a pass that was interrupted earlier is completed by the next one.
            break;
        }
        if (store.hasFullBlock(index->id)) {
            store.pruneBlock(index->id);
        }
    }
}

// Copies the store into a new file. The caller must have closed its writable handle on the source
// first, and it removes the destination if anything here throws.
void compactBoltDB(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const ConsensusCompactionSettings& settings)
{
    auto sourceDB = step("open pruned db for compaction", [&] {
        bbolt::BoltOptions options;
        options.readOnly = true;
        options.lockTimeout = kLockWait;
        return bbolt::BoltDB::open(source, options);
    });
    auto destinationDB = step("open compacted db", [&] {
        bbolt::BoltOptions options;
        options.noGrowSync = true;
        options.noFreelistSync = true;
        // The copy later takes the database's place by rename, so this owner-only mode becomes the
        // mode of the database file.
        options.mode = 0600;
        return bbolt::BoltDB::open(destination, options);
    });
    step("compact bolt db", [&] {
        bbolt::copyBoltDBWithFillPercent(*destinationDB, *sourceDB, settings.transactionByteLimit,
                                         settings.fillPercent);
    });
    // The data must reach the disk before the rename makes this file the database; otherwise a
    // power loss could leave the new name pointing at incomplete contents.
    step("sync compacted db", [&] { destinationDB->sync(); });
    destinationDB->close();
    sourceDB->close();
}

// Checks the two heights on either side of the pruning boundary, not every block. With tip 1000
// and 300 retained, height 700 must have an index and a full block, while 699 must have an index
// but no full block. When the tip is not above the retained count, opening the store and reading
// the tip is the whole check.
void verifyChainDB(const std::filesystem::path& path, std::uint64_t retainedBlocks)
{
    auto db = chainstore::ChainDB::open(path, chainDBOptions(false));
    try {
        // The store lives inside the try block, so it is destroyed before either path below closes
        // the database it refers to.
        chainstore::ChainStore store(*db);
        const std::uint64_t tip = store.tip().height;
        if (retainedBlocks < tip) {
            const std::uint64_t windowStart = tip - retainedBlocks;
            const auto start = store.bestIndex(windowStart);
            if (!start) {
                throw std::runtime_error("missing retained window start index at height " +
                                         std::to_string(windowStart));
            }
            if (!store.hasFullBlock(start->id)) {
                throw std::runtime_error("missing retained window start block at height " +
                                         std::to_string(windowStart));
            }
            // The subtraction cannot wrap: retainedBlocks is less than tip here, so windowStart is
            // at least 1.
            const auto below = store.bestIndex(windowStart - 1);
            if (!below) {
                throw std::runtime_error("missing pruned boundary index at height " +
                                         std::to_string(windowStart - 1));
            }
            if (store.hasFullBlock(below->id)) {
                throw std::runtime_error("full block below retained window is still present at height " +
                                         std::to_string(windowStart - 1));
            }
        }
    } catch (...) {
        closeQuietly(*db);
        throw;
    }
    closeQuietly(*db);
}

// Runs the key-value store's own check in a read transaction and throws the first problem it
// lists. The database is closed before that throw.
void checkBoltDB(const std::filesystem::path& path)
{
    auto db = step(kConsistencyOpenPrefix, [&] {
        bbolt::BoltOptions options;
        options.readOnly = true;
        options.lockTimeout = kLockWait;
        return bbolt::BoltDB::open(path, options);
    });
    std::vector<std::string> problems;
    db->view([&](bbolt::BoltTx& tx) { problems = tx.check(); });
    db->close();
    if (!problems.empty()) {
        throw std::runtime_error(problems.front());
    }
}

// Arguments, file type and free space are all checked before the database is opened, so a refusal
// there leaves it unchanged. After pruning begins, a failure can leave a pruned but uncompacted
// database, which stays in place under its own name.
ConsensusMaintenanceReport runConsensusMaintenance(const std::string& dbPath, std::uint64_t retainedBlocks,
                                                   const ConsensusCompactionSettings& compaction)
{
    const auto start = Clock::now();
    validateDatabasePath(dbPath);
    if (retainedBlocks < kMinimumRetainedBlocks) {
        throw ConsensusMaintenanceError(ConsensusMaintenanceError::Kind::invalidArgument,
                                        "refusing unsafe retained block count " +
                                            std::to_string(retainedBlocks));
    }
    const std::int64_t sizeBefore = databaseFileSize(dbPath);
    // Based on the size before pruning, so a lack of space is found while every block is still
    // there.
    const std::int64_t required = requiredCompactionSpace(sizeBefore);
    const std::filesystem::path directory = std::filesystem::path(dbPath).parent_path();
    const std::int64_t available =
        step("inspect temporary disk capacity", [&] { return availableDiskCapacity(directory); });
    checkCompactionHeadroom(available, required);

    ConsensusMaintenanceReport report;
    report.mode = "maintenance";
    report.dbPath = dbPath;
    report.retainedBlocks = retainedBlocks;
    report.sizeBeforeBytes = sizeBefore;

    auto db = step("open chain db", [&] { return chainstore::ChainDB::open(dbPath, chainDBOptions(false)); });
    std::uint64_t tip = 0;
    // Held in an optional so that it can be destroyed by reset() before the database it refers to
    // is closed.
    std::optional<chainstore::ChainStore> store;
    try {
        store.emplace(*db);
        tip = store->tip().height;
    } catch (const std::exception& e) {
        closeQuietly(*db);
        throw ConsensusMaintenanceError::step("open chain store", e);
    }
    report.tipHeight = tip;

    // A tip equal to the retained count also skips pruning, and the subtraction below cannot wrap.
    // With tip 1000 and 300 retained, pruning covers heights 699 down to 0 and keeps 700 to 1000,
    // which is 301 heights including the tip.
    if (retainedBlocks < tip) {
        report.pruneBelowHeight = tip - retainedBlocks;
        try {
            pruneBestChainBlocksBelow(*store, report.pruneBelowHeight);
        } catch (const std::exception& e) {
            closeQuietly(*db);
            throw ConsensusMaintenanceError::step("prune chain store", e);
        }
        try {
            db->flush();
        } catch (const std::exception& e) {
            closeQuietly(*db);
            throw ConsensusMaintenanceError::step("flush pruned chain store", e);
        }
        // The store goes first because it refers to the database. The close must then finish
        // before compactBoltDB() opens the same path, or that open would meet this handle's lock.
        store.reset();
        step("close pruned chain db", [&] { db->close(); });
        // Says that the pruning pass ran, even if every block below the boundary was already gone.
        report.didPrune = true;
        report.sizeAfterPruneBytes = step("stat pruned consensus db", [&] { return fileSize(dbPath); });

        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // The copy lies in the same directory because a rename replaces a file atomically only
        // within one file system. The time in the name keeps it apart from a copy left by an
        // earlier run.
        const std::string temporary = dbPath + ".tessellarium-compacted-" + std::to_string(nanoseconds);
        try {
            compactBoltDB(dbPath, temporary, compaction);
            // The hook runs on the finished copy and inside this try block, so an exception from
            // it also removes the copy.
            if (compaction.beforeCheck)
                compaction.beforeCheck(temporary);
        } catch (...) {
            removeQuietly(temporary);
            throw;
        }
        report.didCompact = true;
        // Until the rename below, the database in place is the pruned original: every failure from here
        // leaves it untouched and takes the copy away.
        try {
            verifyChainDB(temporary, retainedBlocks);
        } catch (const std::exception& e) {
            removeQuietly(temporary);
            throw ConsensusMaintenanceError::step("check compacted chain db", e);
        }
        try {
            checkBoltDB(temporary);
        } catch (const ConsensusMaintenanceError&) {
            // A failed open inside checkBoltDB() already carries its step name, so it passes on as
            // it is. The next handler adds a prefix to the problems the check found.
            removeQuietly(temporary);
            throw;
        } catch (const std::exception& e) {
            removeQuietly(temporary);
            throw ConsensusMaintenanceError::step(kConsistencyCheckPrefix, e);
        }
        report.didCheck = true;
        // Any process that opens the path finds either the whole old file or the whole new one,
        // never a partial copy.
        if (::rename(temporary.c_str(), dbPath.c_str()) != 0) {
            const std::runtime_error e("rename " + temporary + " " + dbPath + ": " + std::strerror(errno));
            removeQuietly(temporary);
            throw ConsensusMaintenanceError::step("replace consensus db atomically", e);
        }
        syncDirectory(directory);
        report.didReplace = true;
        report.sizeAfterBytes = step("stat compacted consensus db", [&] { return fileSize(dbPath); });
        // Measured against the size before pruning: 100 bytes before and 60 after give 40. The
        // value is signed, so a copy that came out larger gives a negative number.
        report.reclaimedBytes = sizeBefore - report.sizeAfterBytes;
        report.checkDescription = kReplacementSentence;
    } else {
        // Nothing was pruned, so compaction is skipped as well, and all three sizes report the one
        // measured at the start.
        store.reset();
        step("close chain db", [&] { db->close(); });
        report.pruneBelowHeight = 0;
        report.sizeAfterPruneBytes = sizeBefore;
        report.sizeAfterBytes = sizeBefore;
        report.reclaimedBytes = 0;
        report.checkDescription = "tip is below retained window; no pruning needed";
    }
    report.durationSeconds = secondsSince(start);
    return report;
}

// Looks up the best-chain index at one height and compares its ID with the requested one. A
// mismatch or a missing block is a normal answer in the report, not an error.
ConsensusMaintenanceReport runConsensusIndexCheck(const std::string& dbPath, std::uint64_t height,
                                                  const std::string& idText)
{
    const auto start = Clock::now();
    validateDatabasePath(dbPath);
    const std::string requested = normalizedRequestedBlockID(idText);
    const std::int64_t size = databaseFileSize(dbPath);

    // Read-only: an index check answers a question and must leave the daemon's database as it was.
    auto db = step("open chain db", [&] { return chainstore::ChainDB::open(dbPath, chainDBOptions(true)); });
    ConsensusMaintenanceReport report;
    try {
        chainstore::ChainStore store(*db);
        report.tipHeight = step("open chain store", [&] { return store.tip().height; });
        report.mode = "index-check";
        report.dbPath = dbPath;
        report.sizeBeforeBytes = size;
        report.sizeAfterPruneBytes = size;
        report.sizeAfterBytes = size;
        report.requestedIndexHeight = height;
        report.requestedIndexID = requested;
        step("read chain index", [&] {
            if (const auto index = store.bestIndex(height)) {
                // Stays empty when the height has no index, which is how the description below
                // tells that case from a mismatch. The full block is looked up only after the IDs
                // match, so a block of another chain is never reported as present.
                report.actualIndexID = chainstore::toHex(index->id);
                report.indexPresent = report.actualIndexID == requested;
                if (report.indexPresent) {
                    report.blockPresent = store.hasFullBlock(index->id);
                }
            }
        });
    } catch (const ConsensusMaintenanceError&) {
        closeQuietly(*db);
        throw;
    } catch (const std::exception& e) {
        // Reached by errors raised outside the inner steps, such as one from constructing the
        // store, so it uses the same prefix as reading the tip.
        closeQuietly(*db);
        throw ConsensusMaintenanceError::step("open chain store", e);
    }
    // Means the question was answered, whatever the answer was.
    report.didCheck = true;
    report.durationSeconds = secondsSince(start);
    if (report.indexPresent && report.blockPresent) {
        report.checkDescription = "exact recovered chain index and full block are present";
    } else if (report.actualIndexID.empty()) {
        report.checkDescription = "requested chain height is not retained";
    } else if (!report.indexPresent) {
        report.checkDescription = "retained chain index does not match recovered block ID";
    } else {
        report.checkDescription = "recovered chain index exists but its full block is not retained";
    }
    closeQuietly(*db);
    return report;
}

// Returns the parser's own status when no flags result, 1 when the run or the writing of the
// report fails, and 0 otherwise. An index check that finds no match still returns 0, so callers
// must read the report.
int consensusMaintenanceMain(const std::string& programName, const std::vector<std::string>& arguments,
                             std::ostream& out, std::ostream& err)
{
    const auto parse = parseConsensusMaintenanceFlags(programName, arguments);
    if (!parse.flags) {
        err << parse.diagnostics;
        err.flush();
        return parse.exitStatus;
    }
    const ConsensusMaintenanceFlags& flags = *parse.flags;
    try {
        const ConsensusMaintenanceReport report =
            flags.checkIndexID.empty()
                ? runConsensusMaintenance(flags.db, flags.retainBlocks)
                : runConsensusIndexCheck(flags.db, flags.checkIndexHeight, flags.checkIndexID);
        out << encodeConsensusMaintenanceReport(report);
        out.flush();
        // The stream is tested after the flush because buffered output may fail only then. Status
        // 1 from here does not mean that maintenance failed: the database may already have been
        // replaced.
        if (!out) {
            throw std::runtime_error("write report: standard output could not be written");
        }
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        err.flush();
        return 1;
    }
    return 0;
}

} // namespace tess
