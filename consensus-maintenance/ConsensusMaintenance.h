#pragma once

#include "consensus-maintenance/ConsensusMaintenanceReport.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tess {

namespace chainstore {
class ChainStore;
}

inline constexpr std::int64_t kCompactionHeadroomBytes = 268435456;       // 256 MiB
inline constexpr std::int64_t kCompactionTransactionByteLimit = 67108864; // 64 MiB
inline constexpr double kCompactionFillPercent = 0.9;
inline constexpr std::uint64_t kMinimumRetainedBlocks = 1000;

// How the compacted copy is written: a commit whenever a transaction's key and value bytes would pass
// the limit, pages packed to the fill percent (0.1 to 1.0).
struct ConsensusCompactionSettings {
    std::int64_t transactionByteLimit = kCompactionTransactionByteLimit;
    double fillPercent = kCompactionFillPercent;
    // Called with the finished copy before it is verified and checked; none in the helper.
    std::function<void(const std::filesystem::path&)> beforeCheck;
};

// Maintenance mode: prune full blocks below the retained window, compact into a temporary file next
// to the database, verify and check that copy, and rename it over the database. Throws
// ConsensusMaintenanceError with the line the helper prints; a failure after the copy was begun
// removes the copy and leaves the database in place.
ConsensusMaintenanceReport runConsensusMaintenance(const std::string& dbPath, std::uint64_t retainedBlocks,
                                                   const ConsensusCompactionSettings& compaction = {});

// Index-check mode: whether the chain index (height, ID) is on the best chain and its full block is
// stored. Opens the database read-only and never changes it.
ConsensusMaintenanceReport runConsensusIndexCheck(const std::string& dbPath, std::uint64_t height,
                                                  const std::string& idText);

// Space that must be free beside the database before compaction; throws the helper's messages.
std::int64_t requiredCompactionSpace(std::int64_t databaseSize);
// Fails with the "insufficient temporary disk space" message when `available` is below `required`.
void checkCompactionHeadroom(std::int64_t available, std::int64_t required);
// Bytes available to an unprivileged user on the file system of `directory`.
std::int64_t availableDiskCapacity(const std::filesystem::path& directory);

// The block ID text as the index check compares it: trimmed, one "0x" removed, lower case; throws
// when it is not 64 bytes long.
std::string normalizedRequestedBlockID(const std::string& text);

// Prunes the stored full blocks of the best chain below `height`, walking down until a height has no
// index. Changes land in the store's open transaction.
void pruneBestChainBlocksBelow(chainstore::ChainStore& store, std::uint64_t height);
// Copies the database at `source` into a new file at `destination`, densely packed.
void compactBoltDB(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const ConsensusCompactionSettings& settings = {});
// Checks that the retained window starts with a full block and the block below it is pruned.
void verifyChainDB(const std::filesystem::path& path, std::uint64_t retainedBlocks);
// Runs the key-value store's consistency check on the file.
void checkBoltDB(const std::filesystem::path& path);

// The helper's whole process contract: parses `arguments` (after the program name), runs the mode,
// writes the report or the error line, and gives the exit status.
int consensusMaintenanceMain(const std::string& programName, const std::vector<std::string>& arguments,
                             std::ostream& out, std::ostream& err);

} // namespace tess
