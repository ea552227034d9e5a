/*
 * Carries two stored objects from one daemon installation to another through SQL alone, then reads
 * them back. The first daemon uploads and flushes the objects; their records tell selectShards
 * which hosts and contracts matter, and those two sets of hex keys steer the later steps.
 * bootstrapScript copies the matching rows out of the old database as INSERT statements, and
 * importTransaction wraps them with the updates that make them usable. Both databases are touched
 * by sqlite3 only while their daemon is stopped, and the second daemon must have run once so that
 * its tables exist. The records are put through the bus last, after the imported contracts are
 * known to be active.
 */
#include "DaemonTestSupport.h"

#include "platform/base/AsciiText.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

using namespace tess::localdaemon::test;

namespace {

// The outcome of one sqlite3 process: status is what pclose returns, 0 for success and -1 until
// the process has been waited for. The output mixes results and error messages, since the command
// joins the two streams.
struct Sqlite3Run {
    int status = -1;
    std::string output;
};

// Runs a script through /usr/bin/sqlite3 on its standard input, as the program does.
Sqlite3Run runSqlite3(const std::filesystem::path& database, const std::string& script)
{
    // The script goes into a file beside the database under a fixed name, so two runs in the same
    // directory must not overlap.
    const std::filesystem::path file = database.parent_path() / "import-script.sql";
    // The stream is a temporary, closed at the end of this statement, so the whole script is on
    // disk before the shell opens it.
    std::ofstream(file, std::ios::binary) << script;
    const std::string command =
        "/usr/bin/sqlite3 -batch '" + database.string() + "' < '" + file.string() + "' 2>&1";
    Sqlite3Run run;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    // Reading until fread returns 0 drains the pipe before pclose waits; a process blocked on a
    // full pipe would otherwise not get to its end.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, n);
    run.status = ::pclose(pipe);
    std::filesystem::remove(file);
    return run;
}

// Returns the output without its trailing newlines, so a query with no rows, or with a single
// NULL, gives an empty string. A failure is recorded with EXPECT because ASSERT needs a function
// that returns void.
std::string queryText(const std::filesystem::path& database, const std::string& sql)
{
    Sqlite3Run run = runSqlite3(database, sql);
    EXPECT_EQ(run.status, 0) << sql << ": " << run.output;
    while (!run.output.empty() && run.output.back() == '\n')
        run.output.pop_back();
    return run.output;
}

// The query must yield a number: stoll throws on empty output or on an error message, which ends
// the test.
long long queryInteger(const std::filesystem::path& database, const std::string& sql)
{
    return std::stoll(queryText(database, sql));
}

std::string upperHex(const std::string& hex)
{
    std::string out = hex;
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// "X'AB..',X'CD..'": the key lists of the import, as blob literals.
std::string blobList(const std::set<std::string>& hexes)
{
    // The set has already sorted the keys and dropped duplicates: {"ab", "cd"} becomes
    // X'AB',X'CD'. An empty set gives an empty string, and SQLite accepts IN () as a list that
    // matches nothing.
    std::string out;
    for (const auto& hex : hexes)
        out += (out.empty() ? "X'" : ",X'") + upperHex(hex) + "'";
    return out;
}

// Brings keys to one spelling, bare lowercase hex, so that those from object records and those
// from the contract list compare equal as strings. Text without the prefix is only lowercased.
std::string normalizedHex(std::string text)
{
    if (text.rfind("ed25519:", 0) == 0)
        text.erase(0, 8);
    return tess::asciiLowercased(text);
}

// Per shard the smallest (host, contract) pair of its contracts map, one host per slab at most: the
// hosts and contracts a fresh daemon needs to reach every shard of the objects.
void selectShards(const Json& record, std::set<std::string>& hosts, std::set<std::string>& contracts)
{
    // The records must be taken after a flush, as a slab still in a buffer has no shards to walk.
    // The two sets are added to, not cleared, so one pair of sets gathers the keys of several
    // objects.
    for (const auto& slice : record["slabs"]) {
        std::set<std::string> slabHosts;
        for (const auto& shard : slice["slab"]["shards"]) {
            std::vector<std::pair<std::string, std::string>> pairs;
            for (const auto& [host, ids] : shard["contracts"].items())
                for (const auto& id : ids)
                    pairs.emplace_back(normalizedHex(host), normalizedHex(id.get<std::string>()));
            // ASSERT leaves only this function; the caller goes on with what the sets hold so far.
            ASSERT_FALSE(pairs.empty());
            // Pairs order by host first, then by contract: of (bb,01), (aa,09) and (aa,03) the
            // last is taken.
            const auto pair = *std::min_element(pairs.begin(), pairs.end());
            // When an earlier shard of the slab already claimed the host, insert reports false and
            // this shard adds neither host nor contract.
            if (slabHosts.insert(pair.first).second) {
                hosts.insert(pair.first);
                contracts.insert(pair.second);
            }
        }
    }
}

// The bootstrap script of the old installation: its rows of the four tables, every column as quote()
// gives it, selected by the expected keys.
std::string bootstrapScript(const std::filesystem::path& database, const std::set<std::string>& hosts,
                            const std::set<std::string>& contracts)
{
    const std::string h = blobList(hosts), c = blobList(contracts);
    // Each table comes with the condition that picks its rows. Addresses refer to a host by its
    // row ID, hence the subquery; the other tables hold the key itself.
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"hosts", "public_key IN (" + h + ")"},
        {"host_addresses", "db_host_id IN (SELECT id FROM hosts WHERE public_key IN (" + h + "))"},
        {"contracts", "fcid IN (" + c + ")"},
        {"ephemeral_accounts", "host IN (" + h + ")"},
    };
    std::string script;
    for (const auto& [table, where] : tables) {
        // Column names are read from the database, one per line in declaration order, so the
        // script follows the schema without listing it here.
        std::istringstream names(
            queryText(database, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid;"));
        std::vector<std::string> columns;
        for (std::string name; std::getline(names, name);)
            columns.push_back(name);
        // Both strings grow in the same order, so each value lands under its own name. Columns id
        // and fcid give "id","fcid" and quote("id") || ',' || quote("fcid").
        std::string columnList, rowExpression;
        for (const auto& column : columns) {
            columnList += (columnList.empty() ? "\"" : ",\"") + column + "\"";
            rowExpression += (rowExpression.empty() ? "" : " || ',' || ") + ("quote(\"" + column + "\")");
        }
        // quote() turns each value into an SQL literal, NULL included; a bare NULL would make the
        // whole concatenated row NULL and group_concat would drop it. Two rows come out as
        // (1,X'AB'), and (2,X'CD') on separate lines.
        const std::string rows =
            queryText(database, "SELECT group_concat('(' || " + rowExpression +
                                    " || ')', ',' || char(10)) FROM \"" + table + "\" WHERE " + where + ";");
        // With no matching row group_concat yields NULL, which prints as nothing, and an INSERT
        // without values would not parse.
        if (rows.empty())
            continue;
        script += "INSERT OR REPLACE INTO \"" + table + "\" (" + columnList + ") VALUES\n" + rows + ";\n";
    }
    return script;
}

// The import transaction the program runs on the stopped daemon's database.
std::string importTransaction(const std::string& script, const std::set<std::string>& hosts,
                              const std::set<std::string>& contracts)
{
    const std::string h = blobList(hosts), c = blobList(contracts);
    std::string rewritten = script;
    // The replacement does not contain the searched text, so the loop ends; 21 is the length of
    // that text. IGNORE would keep a conflicting row of the fresh database, REPLACE lets the old
    // installation's row win. Scripts from bootstrapScript already say REPLACE and pass unchanged.
    for (std::size_t at; (at = rewritten.find("INSERT OR IGNORE INTO")) != std::string::npos;)
        rewritten.replace(at, 21, "INSERT OR REPLACE INTO");
    const std::string flags[] = {"usability_blocked",
                                 "usability_offline",
                                 "usability_low_score",
                                 "usability_redundant_ip",
                                 "usability_gouging",
                                 "usability_low_max_duration",
                                 "usability_not_accepting_contracts",
                                 "usability_not_announced",
                                 "usability_not_completing_scan"};
    const std::string scores[] = {
        "score_age",    "score_collateral", "score_interactions", "score_storage_remaining",
        "score_uptime", "score_version",    "score_prices"};
    // The INSERT pieces carry a leading comma because they follow another column, and names and
    // values grow together so their counts match. flagsToZero has none, as it opens the SET
    // clause, and scoresFixed follows it.
    std::string flagColumns, zeroFlags, oneScores, scoreColumns, flagsToZero, scoresFixed;
    for (const auto& f : flags) {
        flagColumns += ", " + f;
        zeroFlags += ", 0";
        flagsToZero += std::string(flagsToZero.empty() ? "" : ", ") + f + " = 0";
    }
    for (const auto& s : scores) {
        scoreColumns += ", " + s;
        oneScores += ", 1.0";
        // A score of 0 or less becomes 1.0, while 0.4 stays 0.4.
        scoresFixed += ", " + s + " = CASE WHEN " + s + " <= 0 THEN 1.0 ELSE " + s + " END";
    }
    std::string text = "PRAGMA foreign_keys = OFF;\nBEGIN IMMEDIATE;\n" + rewritten + "\n";
    // A contract whose host_id is 7 moves to 3 if its host_key belongs to host row 3 here. The
    // EXISTS condition leaves contracts without a matching host alone, where the subquery would
    // set NULL.
    text += "-- Older recovery locators can carry host rows whose SQLite IDs differ from this fresh "
            "database.\n-- Rebind recovered contracts to the current host IDs before renterd imports "
            "object metadata.\n"
            "UPDATE contracts SET host_id = (SELECT hosts.id FROM hosts WHERE hosts.public_key = "
            "contracts.host_key LIMIT 1) WHERE fcid IN (" +
            c + ") AND host_key IN (" + h +
            ") AND EXISTS (SELECT 1 FROM hosts WHERE hosts.public_key = contracts.host_key);\n";
    // The verification below counts a host only through a contract with exactly these two values.
    text += "UPDATE contracts SET archival_reason = NULL, usability = 2 WHERE fcid IN (" + c +
            ") AND host_key IN (" + h + ");\n";
    // Gives hosts without a check row one with cleared flags and scores of 1.0. A row that already
    // exists and conflicts is ignored here, and the UPDATE that follows brings it to the same
    // flags.
    text += "INSERT OR IGNORE INTO host_checks (created_at, db_host_id" + flagColumns + scoreColumns +
            ") SELECT datetime('now'), hosts.id" + zeroFlags + oneScores +
            " FROM hosts WHERE hosts.public_key IN (" + h + ");\n";
    text += "UPDATE host_checks SET " + flagsToZero + scoresFixed +
            " WHERE db_host_id IN (SELECT id FROM hosts WHERE public_key IN (" + h + "));\n";
    text +=
        "UPDATE ephemeral_accounts SET requires_sync = 0, clean_shutdown = 1 WHERE host IN (" + h + ");\n";
    // The checkpoint comes after COMMIT because it cannot run inside the open transaction. It
    // moves the write-ahead log into the main database file and empties the log.
    text += "\nCOMMIT;\nPRAGMA wal_checkpoint(TRUNCATE);";
    return text;
}

} // namespace

// An old installation's objects reach a fresh daemon of the same seed through the bootstrap rows
// imported into its stopped database with sqlite3, then the objects' records put through the bus.
TEST(RecoveryImport, BootstrapRowsImportIntoAFreshDatabaseAndTheObjectsReadBack)
{
    // Declared first, so the directory is removed after the daemons that work in it are gone.
    TemporaryDirectory dir;
    const std::string seed = freshSeedPhrase();
    const std::vector<StoredObject> objects = {
        {"recovery/bundle.bin", patternBytes(300000, 16)},
        {"recovery/extra.bin", patternBytes(2 * kMiB + 3, 17)},
    };
    DaemonProcess::Settings old = DaemonProcess::Settings::in(dir.path() / "old");
    // Both installations get their own data directory but share this one, so the second daemon
    // finds the hosts that hold the first one's shards.
    old.networkDirectory = dir.path() / "network";
    old.seed = seed;
    std::vector<Json> records;
    std::set<std::string> hosts, contracts;
    {
        DaemonProcess daemon(old);
        daemon.prepareForUploads();
        for (const auto& o : objects)
            ASSERT_EQ(
                daemon.putBytes("/api/worker/object/" + o.key + "?bucket=tessellarium", o.bytes)->status,
                200);
        // The two objects are far too small to complete a slab buffer, so without
        // includeIncomplete their records would name no hosts.
        ASSERT_EQ(daemon.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);
        for (const auto& o : objects) {
            records.push_back(daemon.getJson("/api/bus/object/" + o.key + "?bucket=tessellarium"));
            selectShards(records.back(), hosts, contracts);
        }
        // The daemon must have stopped before sqlite3 reads its database.
        ASSERT_EQ(daemon.terminate(), 0);
    }
    // Empty sets would let most of the counts below agree at zero without anything having been
    // imported.
    ASSERT_FALSE(hosts.empty());
    const std::string script = bootstrapScript(old.dataDirectory / "db" / "db.sqlite", hosts, contracts);
    // bootstrapScript passes over a table without rows in silence, so the ones the recovery
    // depends on are looked for here.
    ASSERT_NE(script.find("INSERT OR REPLACE INTO \"contracts\""), std::string::npos) << script;
    ASSERT_NE(script.find("INSERT OR REPLACE INTO \"ephemeral_accounts\""), std::string::npos) << script;

    // A fresh installation with the seed: it runs once, so its database is the daemon's own.
    DaemonProcess::Settings fresh = DaemonProcess::Settings::in(dir.path() / "fresh");
    fresh.networkDirectory = dir.path() / "network";
    fresh.seed = seed;
    // The temporary daemon is destroyed with this statement, so no process has the database open
    // when the import runs.
    ASSERT_EQ(DaemonProcess(fresh).terminate(), 0);
    const std::filesystem::path database = fresh.dataDirectory / "db" / "db.sqlite";
    const Sqlite3Run imported = runSqlite3(database, importTransaction(script, hosts, contracts));
    ASSERT_EQ(imported.status, 0) << imported.output;

    // The program's verification of the import.
    const std::string h = blobList(hosts), c = blobList(contracts);
    EXPECT_EQ(queryInteger(database, "SELECT COUNT(*) FROM contracts WHERE fcid IN (" + c + ");"),
              static_cast<long long>(contracts.size()));
    EXPECT_EQ(queryInteger(database, "SELECT COUNT(*) FROM hosts WHERE public_key IN (" + h + ");"),
              static_cast<long long>(hosts.size()));
    // The left join keeps contracts whose host_id points to no host row; the rebinding must have
    // left none.
    EXPECT_EQ(queryInteger(database, "SELECT COUNT(*) FROM contracts LEFT JOIN hosts ON hosts.id = "
                                     "contracts.host_id WHERE contracts.fcid IN (" +
                                         c + ") AND hosts.id IS NULL;"),
              0);
    // Counts hosts that have an active recovered contract and a check with no flag set. At least
    // 10 are required, or all of them when there are fewer: 30 selected hosts need 10, 4 need 4.
    EXPECT_GE(queryInteger(database,
                           "SELECT COUNT(DISTINCT h.id) FROM hosts h JOIN contracts c ON c.host_id = h.id "
                           "AND c.archival_reason IS NULL AND c.usability = 2 JOIN host_checks hc ON "
                           "hc.db_host_id = h.id WHERE h.public_key IN (" +
                               h + ") AND c.fcid IN (" + c +
                               ") AND hc.usability_blocked = 0 AND hc.usability_offline = 0 AND "
                               "hc.usability_low_score = 0 AND hc.usability_redundant_ip = 0 AND "
                               "hc.usability_gouging = 0 AND hc.usability_low_max_duration = 0 AND "
                               "hc.usability_not_accepting_contracts = 0 AND hc.usability_not_announced = 0 "
                               "AND hc.usability_not_completing_scan = 0;"),
              std::min<long long>(static_cast<long long>(hosts.size()), 10));
    EXPECT_GE(queryInteger(database, "SELECT COUNT(*) FROM ephemeral_accounts WHERE host IN (" + h +
                                         ") AND requires_sync = 0;"),
              1);
    EXPECT_EQ(queryText(database, "PRAGMA integrity_check;"), "ok");

    // The daemon starts on the rewritten database, knows the recovered contracts as active, and
    // reads every object back once its record is registered.
    DaemonProcess daemon(fresh);
    const Json active = daemon.getJson("/api/bus/contracts");
    std::set<std::string> activeIds;
    for (const auto& contract : active)
        activeIds.insert(normalizedHex(contract["id"].get<std::string>()));
    // Checks membership rather than equality, since the daemon may list contracts beyond the
    // recovered ones.
    for (const auto& id : contracts)
        EXPECT_TRUE(activeIds.count(id)) << id;
    auto bucket = daemon.post("/api/bus/buckets", Json{{"name", "tessellarium"}});
    // 409 is accepted because it means that the bucket is already there.
    ASSERT_TRUE(bucket->status == 200 || bucket->status == 409) << bucket->body;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Only the record is sent, without the object's bytes, so the read that follows has to
        // fetch them through the imported hosts and contracts. records and objects were filled in
        // the same order and share the index.
        auto put = daemon.put("/api/bus/object/" + objects[i].key, Json{{"bucket", "tessellarium"},
                                                                        {"contractSet", ""},
                                                                        {"object", records[i]},
                                                                        {"eTag", records[i]["eTag"]},
                                                                        {"mimeType", records[i]["mimeType"]},
                                                                        {"metadata", Json::object()}});
        ASSERT_EQ(put->status, 200) << put->body;
        auto read = daemon.get("/api/worker/object/" + objects[i].key + "?bucket=tessellarium");
        ASSERT_EQ(read->status, 200) << read->body;
        EXPECT_EQ(read->body.size(), objects[i].bytes.size());
        // Compared inside EXPECT_TRUE so that a mismatch prints the key and not megabytes of
        // content.
        EXPECT_TRUE(read->body == objects[i].bytes) << objects[i].key;
    }
    EXPECT_EQ(daemon.terminate(), 0);
}
