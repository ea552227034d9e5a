#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The publishing side of the recovery bootstrap: which hosts and contracts hold the recovery bundle's
// shards, and the rows of the daemon's database that let a fresh daemon reach them, as the SQL script
// the bootstrap import reads (and parses; it never runs it).
namespace tess {

struct RenterdObjectMetadata;

// One (host key, contract ID) pair of a shard's contracts map: the host's "ed25519:" removed, both
// trimmed and lower-cased, kept only when 64 hexadecimal digits. In list order.
std::vector<std::pair<std::string, std::string>>
normalizedShardContractReferences(const std::string& hostKey, const std::vector<std::string>& contractIDs);

// For every slab of the bundle object, one shard per distinct host as the slab's shape requires; the
// chosen contract IDs and host keys, each sorted ascending. databaseMaintenanceFailed naming the slab
// when a slab cannot keep its shape, or when `cap` is below a slab's shard count.
std::pair<std::vector<std::string>, std::vector<std::string>>
selectRecoveryBootstrapShards(const RenterdObjectMetadata& metadata, std::int64_t cap);

// The script of INSERT OR REPLACE statements for the hosts with the keys, their addresses, the contracts
// with the IDs and the hosts' worker accounts, read from the database with the keys bound as values.
// databaseMaintenanceFailed when a contract or host has no row. Only reads the file.
std::string makeRecoveryBootstrapSQLScript(const std::vector<std::string>& contractIDHexes,
                                           const std::vector<std::string>& hostPublicKeyHexes,
                                           const std::filesystem::path& database);

// The newest migration's id; none when the table is empty.
std::optional<std::string> highestRenterdMigrationID(const std::filesystem::path& database);

} // namespace tess
