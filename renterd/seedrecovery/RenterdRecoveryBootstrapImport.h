#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "renterd/seedrecovery/RenterdSQLiteConnection.h"

// The rows that let a fresh daemon reach the hosts holding the recovery bundle: read from the
// locator's script and written into the daemon's database by our own code. The script arrives from
// outside (a locator found on the network), so it is never run as SQL: it is parsed, and only plain
// INSERT rows into the four expected tables, for the expected hosts and contracts, are accepted.
namespace tess {

// What the daemon side needs of a locator's bootstrap record.
struct RenterdRecoveryBootstrapImportRequest {
    std::int64_t version = 0;
    std::string scriptBase64;
    std::string scriptSHA256;
    std::vector<std::string> expectedContractIDHexes;
    std::vector<std::string> expectedHostPublicKeyHexes;
    bool operator==(const RenterdRecoveryBootstrapImportRequest&) const = default;
};

// The script's text, after its version, Base64 and checksum were checked; databaseMaintenanceFailed
// with one sentence otherwise.
std::string decodeRecoveryBootstrapSQLScript(std::int64_t version, std::string_view scriptBase64,
                                             std::string_view scriptSHA256);

// One INSERT statement of the script: its table, its columns and its rows of literal values.
struct RenterdRecoveryBootstrapStatement {
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::vector<RenterdSQLiteValue>> rows;
    bool operator==(const RenterdRecoveryBootstrapStatement&) const = default;
};

// The script's statements, hosts first, then host addresses, contracts and worker accounts, each at
// most once. Anything else (another statement, a dot-command, another table, an expression where a
// literal belongs, a second statement for a table) refuses the whole script.
std::vector<RenterdRecoveryBootstrapStatement> parseRecoveryBootstrapSQLScript(std::string_view script);

// Writes the script's rows into the database file (the daemon stopped) in one transaction together
// with the rebinding of the recovered contracts, their usability and the worker accounts' sync state,
// and proves the result with the five counts before the commit: any refusal, failing row or shortfall
// rolls everything back. Rows are matched to existing ones by their natural keys (host key, contract
// ID, account ID), never by the row ids they carried, so no recovered row replaces another record.
// A rollback copy of the database goes into MaintenanceBackups first.
void importRecoveryBootstrapSQL(const std::filesystem::path& dataDirectory,
                                const std::vector<std::string>& expectedContractIDHexes,
                                const std::vector<std::string>& expectedHostPublicKeyHexes, const std::string& script);

} // namespace tess
