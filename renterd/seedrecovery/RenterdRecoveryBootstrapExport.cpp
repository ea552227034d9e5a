/*
 * Turns the bundle object's metadata into a portable slice of the daemon's database. Selection
 * reduces each shard to one host and contract pair and returns two sorted key lists; the script
 * maker takes those lists, finds the matching rows in four tables and renders them as INSERT text.
 * No state is kept between the calls, so the caller carries the lists from one step to the next.
 * Keys travel as hexadecimal text and are bound as blobs, and the statements come out in the table
 * order that the import's parser insists on.
 */
#include "renterd/seedrecovery/RenterdRecoveryBootstrapExport.h"

#include "platform/base/AsciiText.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

RenterdServiceError exportFailure(std::string text)
{
    return RenterdServiceError::databaseMaintenanceFailure(std::move(text));
}

std::optional<std::string> normalizedHex64(std::string text)
{
    text = asciiLowercased(asciiTrimmed(text));
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    return text;
}

// SQLite never finds a blob equal to a text value, so the key has to be bound as raw bytes to
// match the key columns.
RenterdSQLiteBlob keyBlob(const std::string& hex)
{
    auto bytes = crypto::bytesFromHex(hex);
    if (!bytes)
        throw exportFailure("Recovery bootstrap export was given a key that is not hexadecimal.");
    return RenterdSQLiteBlob{std::move(*bytes)};
}

// One table's statement: every row the selection names, each column in its SQLite literal form.
std::string tableStatement(RenterdSQLiteConnection& connection, const std::string& table,
                           const std::string& selection, const std::vector<std::string>& keys)
{
    // Reading the columns from the database itself keeps the name list and the literal list in
    // step, whatever columns this schema has.
    const auto columns = connection.columnNames(table);
    if (columns.empty())
        throw exportFailure("Recovery bootstrap could not read columns for " + table + ".");
    std::string quotedColumns;
    std::string literals;
    for (const auto& column : columns) {
        quotedColumns += (quotedColumns.empty() ? "" : ",") + quotedSQLiteName(column);
        // For columns id and fcid this builds quote("id") || ',' || quote("fcid"), so each row
        // comes back as one text such as 7,X'AB12'. quote() turns NULL into the word NULL, which
        // keeps one empty column from making the whole concatenation NULL.
        literals +=
            std::string(literals.empty() ? "" : " || ',' || ") + "quote(" + quotedSQLiteName(column) + ")";
    }
    std::vector<std::string> rows;
    // One query per key, so the rows follow the order of the key list and then the row id. Sorted
    // keys therefore give the same text for the same data.
    for (const auto& key : keys)
        for (const auto& row : connection.query("SELECT " + literals + " FROM " + quotedSQLiteName(table) +
                                                    " WHERE " + selection + " ORDER BY id;",
                                                {keyBlob(key)}))
            if (const auto* text = std::get_if<std::string>(&row.front()))
                rows.push_back("(" + *text + ")");
    // An INSERT without any row would not be valid SQL, so a table with no match yields an empty
    // string, which the script maker leaves out.
    if (rows.empty())
        return {};
    std::string statement =
        "INSERT OR REPLACE INTO " + quotedSQLiteName(table) + " (" + quotedColumns + ") VALUES\n";
    for (std::size_t i = 0; i < rows.size(); ++i)
        statement += rows[i] + (i + 1 < rows.size() ? ",\n" : ";");
    return statement;
}

} // namespace

std::vector<std::pair<std::string, std::string>>
normalizedShardContractReferences(const std::string& hostKey, const std::vector<std::string>& contractIDs)
{
    std::string host = hostKey;
    // Removes the marker wherever it occurs, in this lower-case spelling. Each pass shortens the
    // text by eight characters, so the loop ends.
    for (std::size_t at; (at = host.find("ed25519:")) != std::string::npos;)
        host.erase(at, 8);
    const auto normalizedHost = normalizedHex64(host);
    std::vector<std::pair<std::string, std::string>> references;
    // An unusable host key voids the whole list, while an unusable contract ID below costs just
    // its own pair.
    if (!normalizedHost)
        return references;
    for (const auto& contract : contractIDs)
        if (const auto id = normalizedHex64(contract))
            references.emplace_back(*normalizedHost, *id);
    return references;
}

std::pair<std::vector<std::string>, std::vector<std::string>>
selectRecoveryBootstrapShards(const RenterdObjectMetadata& metadata, std::int64_t cap)
{
    if (!metadata.slabs || metadata.slabs->empty())
        throw exportFailure("Recovery bundle metadata does not contain any remote slabs.");
    std::set<std::string> hosts;
    std::set<std::string> contracts;
    std::int64_t n = 0;
    for (const auto& slice : *metadata.slabs) {
        ++n;
        std::vector<std::pair<std::string, std::string>> references;
        // Counts the shards before any is skipped, so one without a root or a usable contract
        // shows up as a shortfall and not as a smaller slab.
        const auto shardCount = slice.slab.shards ? static_cast<std::int64_t>(slice.slab.shards->size()) : 0;
        for (const auto& shard : slice.slab.shards.value_or(std::vector<RenterdObjectShardMetadata>{})) {
            if (!shard.root || shard.root->empty() || !shard.contracts)
                continue;
            std::vector<std::pair<std::string, std::string>> pairs;
            for (const auto& [host, ids] : *shard.contracts)
                for (auto& pair : normalizedShardContractReferences(host, ids))
                    pairs.push_back(std::move(pair));
            // Pairs compare by host and then by contract, so the smallest one is the same choice
            // whatever order the map or the lists have.
            if (!pairs.empty())
                references.push_back(*std::min_element(pairs.begin(), pairs.end()));
        }
        // A slab listing 0 or 1 shards needs one reference, and one listing 30 needs all 30. With
        // no shards at all the count is 0, which the next check refuses.
        const std::int64_t required = shardCount < 2 ? 1 : shardCount;
        const auto count = static_cast<std::int64_t>(references.size());
        if (count < required)
            throw exportFailure("Recovery bundle slab " + std::to_string(n) + " exposes only " +
                                std::to_string(count) +
                                " remote shard reference(s), but its original shape requires " +
                                std::to_string(required) + ".");
        // The cap never trims the selection; it can just refuse a slab that needs more shards than
        // it allows.
        if (cap < required)
            throw exportFailure("Recovery bootstrap cap " + std::to_string(cap) +
                                " is lower than the recovery bundle slab " + std::to_string(n) +
                                " shape of " + std::to_string(required) + " shard(s).");
        std::set<std::string> slabHosts;
        std::int64_t selected = 0;
        for (const auto& [host, contract] : references) {
            // A host counts once per slab. Three shards that chose hosts a, a and b give a
            // selection of 2 against 3 required, and the check after the loop throws.
            if (!slabHosts.insert(host).second)
                continue;
            hosts.insert(host);
            contracts.insert(contract);
            ++selected;
        }
        if (selected < required)
            throw exportFailure("Recovery bootstrap selected only " + std::to_string(selected) +
                                " shard(s) for recovery bundle slab " + std::to_string(n) + ", but " +
                                std::to_string(required) +
                                " are required to preserve the original object shape.");
    }
    // The sets have merged hosts and contracts shared between slabs. Contracts come first, the
    // same order as the script maker's parameters.
    return {std::vector<std::string>(contracts.begin(), contracts.end()),
            std::vector<std::string>(hosts.begin(), hosts.end())};
}

std::string makeRecoveryBootstrapSQLScript(const std::vector<std::string>& contractIDHexes,
                                           const std::vector<std::string>& hostPublicKeyHexes,
                                           const std::filesystem::path& database)
{
    RenterdSQLiteConnection connection(database);
    // One read transaction: the four tables and the counts see the same state of a running daemon.
    connection.execute("BEGIN;");
    // Hosts must come first: the import learns from their rows which local host each carried id
    // stands for, and needs that for the addresses and contracts after them.
    std::vector<std::string> blocks = {
        tableStatement(connection, "hosts", "public_key = ?1", hostPublicKeyHexes),
        tableStatement(connection, "host_addresses",
                       "db_host_id IN (SELECT id FROM hosts WHERE public_key = ?1)", hostPublicKeyHexes),
        tableStatement(connection, "contracts", "fcid = ?1", contractIDHexes),
        tableStatement(connection, "ephemeral_accounts", "host = ?1", hostPublicKeyHexes),
    };
    // The rendered text does not tell which key found nothing, so the rows are counted again per
    // key. Three IDs with one missing give 2 of 3 and an error after the transaction has ended.
    std::int64_t contractRows = 0;
    for (const auto& id : contractIDHexes)
        contractRows +=
            connection.queryInteger("SELECT COUNT(*) FROM contracts WHERE fcid = ?1;", {keyBlob(id)});
    std::int64_t hostRows = 0;
    for (const auto& key : hostPublicKeyHexes)
        hostRows +=
            connection.queryInteger("SELECT COUNT(*) FROM hosts WHERE public_key = ?1;", {keyBlob(key)});
    connection.execute("COMMIT;");
    if (contractRows != static_cast<std::int64_t>(contractIDHexes.size()))
        throw exportFailure("Recovery bootstrap export found " + std::to_string(contractRows) + " of " +
                            std::to_string(contractIDHexes.size()) + " expected contract rows.");
    if (hostRows != static_cast<std::int64_t>(hostPublicKeyHexes.size()))
        throw exportFailure("Recovery bootstrap export found " + std::to_string(hostRows) + " of " +
                            std::to_string(hostPublicKeyHexes.size()) + " expected host rows.");
    std::string script;
    // Missing addresses or accounts are no error here; their empty blocks drop out.
    for (const auto& block : blocks)
        if (!block.empty())
            script += block + "\n";
    return script;
}

std::optional<std::string> highestRenterdMigrationID(const std::filesystem::path& database)
{
    RenterdSQLiteConnection connection(database);
    // Text ids sort as text under SQLite's default collation: "00010" comes above "00009", but
    // "10" comes below "9".
    const auto rows = connection.query("SELECT id FROM migrations ORDER BY id DESC LIMIT 1;");
    if (rows.empty())
        return std::nullopt;
    // A blank text id counts as none, an integer id is returned in decimal, and a value of another
    // type falls through to none.
    if (const auto* text = std::get_if<std::string>(&rows.front().front()))
        return asciiTrimmed(*text).empty() ? std::nullopt : std::optional(std::string(asciiTrimmed(*text)));
    if (const auto* number = std::get_if<std::int64_t>(&rows.front().front()))
        return std::to_string(*number);
    return std::nullopt;
}

} // namespace tess
