// The daemon side of a seed recovery on real SQLite files: the bootstrap rows from a locator, the
// hand-over of recovered metadata behind its journal, the rollback, and the no-spend boundary.

#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/account/TessellariumAccountDeviceIdentityStore.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/maintenance/RenterdMaintenanceBackups.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "renterd/seedrecovery/RenterdRecoveryBootstrapExport.h"
#include "renterd/seedrecovery/RenterdRecoveryBootstrapImport.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/renterd/SupervisedDaemonFixture.h"
#include "tests/support/ExchangeObservers.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The tables a seed recovery reads and writes, as the daemon lays them out.
constexpr const char* kDaemonSchema = R"SQL(
PRAGMA journal_mode = WAL;
CREATE TABLE hosts (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, public_key blob NOT NULL UNIQUE,
  settings text);
CREATE TABLE host_addresses (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime NOT NULL,
  db_host_id integer NOT NULL REFERENCES hosts(id) ON DELETE CASCADE, net_address text NOT NULL,
  protocol integer NOT NULL);
CREATE TABLE host_checks (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  db_host_id integer NOT NULL UNIQUE REFERENCES hosts(id) ON DELETE CASCADE,
  usability_blocked INTEGER NOT NULL DEFAULT 0, usability_offline INTEGER NOT NULL DEFAULT 0,
  usability_low_score INTEGER NOT NULL DEFAULT 0, usability_redundant_ip INTEGER NOT NULL DEFAULT 0,
  usability_gouging INTEGER NOT NULL DEFAULT 0, usability_low_max_duration INTEGER NOT NULL DEFAULT 0,
  usability_not_accepting_contracts INTEGER NOT NULL DEFAULT 0,
  usability_not_announced INTEGER NOT NULL DEFAULT 0, usability_not_completing_scan INTEGER NOT NULL DEFAULT 0,
  score_age REAL NOT NULL DEFAULT 0, score_collateral REAL NOT NULL DEFAULT 0,
  score_interactions REAL NOT NULL DEFAULT 0, score_storage_remaining REAL NOT NULL DEFAULT 0,
  score_uptime REAL NOT NULL DEFAULT 0, score_version REAL NOT NULL DEFAULT 0,
  score_prices REAL NOT NULL DEFAULT 0);
CREATE TABLE contracts (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, fcid blob NOT NULL UNIQUE,
  host_id integer REFERENCES hosts(id), host_key blob NOT NULL, archival_reason text DEFAULT NULL,
  start_height integer NOT NULL, usability integer NOT NULL);
CREATE TABLE ephemeral_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  account_id blob NOT NULL UNIQUE, clean_shutdown numeric DEFAULT false, host blob NOT NULL, balance text,
  requires_sync numeric, owner text NOT NULL);
CREATE TABLE buffered_slabs (id INTEGER PRIMARY KEY AUTOINCREMENT, filename text);
CREATE TABLE slabs (id INTEGER PRIMARY KEY AUTOINCREMENT, db_buffered_slab_id integer, key blob);
CREATE TABLE slices (id INTEGER PRIMARY KEY AUTOINCREMENT, db_object_id integer, db_slab_id integer);
CREATE TABLE objects (id INTEGER PRIMARY KEY AUTOINCREMENT, object_id text);
)SQL";

// The text form of a 32-byte key, 64 equal hex digits. It pairs with the SQL form below: key('c')
// and blob('c') name the same bytes, which is how the tests tie an allowed key to a row.
std::string key(char digit)
{
    return std::string(64, digit);
}

// An SQLite blob literal of 64 hex digits, so 32 bytes. The digit is upper-cased here while key()
// stays in lower case; both decode to the same bytes, so an importer that compared the literals'
// text without folding the case would refuse every row of the good script.
std::string blob(char digit)
{
    return "X'" + std::string(64, static_cast<char>(std::toupper(digit))) + "'";
}

// Builds a database with the daemon's tables and then the given rows. The schema switches the file
// to write-ahead logging, a mode SQLite stores in the file itself, so connections opened later use
// a log as well unless a test changes the mode back.
void makeDatabase(const fs::path& file, const std::string& rows = {})
{
    fs::create_directories(file.parent_path());
    // Opening the stream truncates a file that is already there, and SQLite takes an empty file as
    // an empty database. That lets recoveredBytes() build the same path twice in one test without
    // the second CREATE TABLE failing.
    std::ofstream(file).close();
    RenterdSQLiteConnection connection(file);
    connection.execute(kDaemonSchema);
    if (!rows.empty())
        connection.execute(rows);
}

// Turns a query's result into text for comparison: each value is followed by "|" and each row by a
// line break, so the fresh host reads "1|fresh host|\n" and an empty result is the empty string.
// The caller's SQL has to give the order, since rows are taken as they come.
std::string quotedRowsDigest(const fs::path& file, const std::string& sql)
{
    RenterdSQLiteConnection connection(file);
    std::string digest;
    for (const auto& row : connection.query(sql)) {
        for (const auto& value : row) {
            // The value's type decides its text. Reals go through std::to_string and so have six
            // decimals, which is why the expectations say "1.000000" and "0.400000"; integers have
            // none. A NULL prints as the word NULL, the same as a text holding that word would.
            if (const auto* integer = std::get_if<std::int64_t>(&value))
                digest += std::to_string(*integer);
            else if (const auto* text = std::get_if<std::string>(&value))
                digest += *text;
            else if (const auto* real = std::get_if<double>(&value))
                digest += std::to_string(*real);
            else if (std::holds_alternative<RenterdSQLiteNull>(value))
                digest += "NULL";
            else
                digest += crypto::lowerHex(std::get<RenterdSQLiteBlob>(value).bytes);
            digest += "|";
        }
        digest += "\n";
    }
    return digest;
}

// Everything the import may touch, in one comparable text.
std::string contentDigest(const fs::path& file)
{
    // Row ids and creation times are part of the digest because it selects every column, so a
    // rollback that left the right rows under new ids would still show as a change. The order by
    // id keeps two digests of equal content equal.
    std::string digest;
    for (const char* table :
         {"hosts", "host_addresses", "host_checks", "contracts", "ephemeral_accounts", "objects"})
        digest += std::string(table) + ":\n" +
                  quotedRowsDigest(file, std::string("SELECT * FROM ") + table + " ORDER BY id;");
    return digest;
}

// A script as the exporter writes it. Its hosts carry the row ids 1 and 2 of the old daemon, which in
// the fresh database belong to another host.
std::string hostsStatement()
{
    // The doubled single quotes are SQL escapes: the settings are stored as {"recovered":'a'}. The
    // punctuation inside the literal makes sure that the importer reads strings as SQL does and
    // does not end one at the first quote it meets.
    return "INSERT OR IGNORE INTO \"hosts\" (\"id\",\"created_at\",\"public_key\",\"settings\") VALUES\n"
           "(1,'2026-01-01 00:00:00'," +
           blob('a') +
           ",'{\"recovered\":''a''}'),\n"
           "(2,'2026-01-01 00:00:00'," +
           blob('b') + ",'{\"recovered\":''b''}');";
}

// The second address is pasted in as raw SQL, quotes included. That lets a test pass the bare word
// NULL, which is a well-formed value for the script's reader but breaks the table's NOT NULL rule
// once the row is applied.
std::string addressesStatement(const std::string& secondAddress = "'host-b.example:9982'")
{
    // The db_host_id values 1 and 2 refer to the host ids inside the same script. In the fresh
    // database id 1 is another host, so copying them literally would attach host-a's address to a
    // stranger.
    return "INSERT OR REPLACE INTO \"host_addresses\" (\"id\",\"created_at\",\"db_host_id\",\"net_address\","
           "\"protocol\") VALUES\n(7,'2026-01-01',1,'host-a.example:9982',1),\n(8,'2026-01-01',2," +
           secondAddress + ",1);";
}

std::string contractsStatement()
{
    // The first contract comes with an archival reason and both with usability 1. The import test
    // expects NULL and 2 afterwards, so these values are chosen to differ from the result and
    // prove that the import sets them.
    return "INSERT OR REPLACE INTO \"contracts\" (\"id\",\"created_at\",\"fcid\",\"host_id\",\"host_key\","
           "\"archival_reason\",\"start_height\",\"usability\") VALUES\n"
           "(1,'2026-01-01'," +
           blob('c') + ",1," + blob('a') +
           ",'renewed',10,1),\n"
           "(2,'2026-01-01'," +
           blob('d') + ",2," + blob('b') + ",NULL,10,1);";
}

std::string accountsStatement()
{
    // Both accounts arrive as needing a sync and without a clean shutdown. The import is expected
    // to turn both flags round, to requires_sync 0 and clean_shutdown 1; with the final values
    // already in the script the test could not tell whether it did.
    return "INSERT OR REPLACE INTO \"ephemeral_accounts\" "
           "(\"id\",\"created_at\",\"account_id\",\"clean_shutdown\","
           "\"host\",\"balance\",\"requires_sync\",\"owner\") VALUES\n"
           "(1,'2026-01-01'," +
           blob('e') + ",0," + blob('a') +
           ",'0',1,'worker'),\n"
           "(2,'2026-01-01'," +
           blob('f') + ",0," + blob('b') + ",'0',1,'worker');";
}

std::string goodScript()
{
    // The four statements follow the references: hosts before the addresses and contracts that
    // point at them. Each ends with a semicolon and stands apart by a line break; the refusal
    // table builds its bad scripts by leaving out, doubling or adding one of these parts.
    return hostsStatement() + "\n" + addressesStatement() + "\n" + contractsStatement() + "\n" +
           accountsStatement() + "\n";
}

// The fresh daemon already knows one host of its own, at row id 1, and one object.
constexpr const char* kFreshRows =
    "INSERT INTO hosts (id, created_at, public_key, settings) VALUES (1, '2026-02-02', "
    "X'9999999999999999999999999999999999999999999999999999999999999999', 'fresh host');"
    "INSERT INTO objects (object_id) VALUES ('fresh-object');";

// A data folder with the database at the place the importer looks for it, and the contract and
// host keys the script may hold. These two lists are separate arguments of the import: a row for a
// key outside them is refused even if the script is otherwise well formed.
struct BootstrapImport : ::testing::Test {
    test::TemporaryDirectory data;
    fs::path database() const { return data.path() / "db" / "db.sqlite"; }
    const std::vector<std::string> contracts{key('c'), key('d')};
    const std::vector<std::string> hosts{key('a'), key('b')};

    void import(const std::string& script)
    {
        // The importer gets the data folder and not the database file. It finds db/db.sqlite below
        // it and puts its rollback copy under MaintenanceBackups beside it, so both can be checked
        // in the one temporary folder.
        importRecoveryBootstrapSQL(data.path(), contracts, hosts, script);
    }
};

TEST_F(BootstrapImport, rowsLandUnderTheirOwnKeysAndNeverOverAnotherRecordsRowID)
{
    // The fresh host sits at row id 1, the very id the script gives to host a. A plain "insert or
    // replace" of the script would overwrite it, or with IGNORE drop host a; the ids 2 and 3
    // expected below show that rows are matched by public key.
    makeDatabase(database(), kFreshRows);
    import(goodScript());

    // The fresh host at row id 1 is untouched; the recovered hosts got ids of their own.
    EXPECT_EQ(quotedRowsDigest(database(), "SELECT id, settings FROM hosts ORDER BY id;"),
              "1|fresh host|\n2|{\"recovered\":'a'}|\n3|{\"recovered\":'b'}|\n");
    // Addresses and contracts point at the recovered hosts' current ids; the contracts are usable.
    EXPECT_EQ(quotedRowsDigest(database(),
                               "SELECT db_host_id, net_address FROM host_addresses ORDER BY db_host_id;"),
              "2|host-a.example:9982|\n3|host-b.example:9982|\n");
    // Both contracts must carry the new host ids 2 and 3 in place of the script's 1 and 2. The
    // first one's 'renewed' has to be gone, too, so that it counts as an active contract, and both
    // usabilities are raised from 1 to 2.
    EXPECT_EQ(quotedRowsDigest(database(),
                               "SELECT host_id, archival_reason, usability FROM contracts ORDER BY id;"),
              "2|NULL|2|\n3|NULL|2|\n");
    // The script holds no host_checks statement and the table's default score is 0, so these rows
    // with an uptime score of 1 can come only from the import itself, one for each recovered host.
    EXPECT_EQ(quotedRowsDigest(database(),
                               "SELECT db_host_id, score_uptime, usability_offline FROM host_checks "
                               "ORDER BY db_host_id;"),
              "2|1.000000|0|\n3|1.000000|0|\n");
    // Neither the order nor the account ids are asked for, because both rows must read the same:
    // no sync required and a clean shutdown, the reverse of what the script brought.
    EXPECT_EQ(quotedRowsDigest(database(), "SELECT requires_sync, clean_shutdown FROM ephemeral_accounts;"),
              "0|1|\n0|1|\n");
    // The rollback copy from before the import holds the fresh state.
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(data.path() / "MaintenanceBackups"))
        copies.push_back(entry.path() / "db.sqlite");
    // Exactly one copy is expected for one import. The size is asserted because front() on an
    // empty list would be undefined.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(quotedRowsDigest(copies.front(), "SELECT id, settings FROM hosts;"), "1|fresh host|\n");
}

TEST_F(BootstrapImport, aHostTheFreshDatabaseKnowsIsUpdatedInPlaceAndKeepsItsScores)
{
    // Host a already exists at row id 5 with stale settings and a checks row. The three checks are
    // picked to tell a merge from an overwrite: an uptime score of 0.4 that must be kept, an age
    // score of 0 that must be filled, and an offline flag that must be cleared.
    makeDatabase(database(),
                 std::string(kFreshRows) + "INSERT INTO hosts (id, public_key, settings) VALUES (5, " +
                     blob('a') +
                     ", 'stale');"
                     "INSERT INTO host_checks (db_host_id, score_uptime, score_age, usability_offline) "
                     "VALUES (5, 0.4, 0, 1);");
    import(goodScript());
    EXPECT_EQ(quotedRowsDigest(database(), "SELECT id, settings FROM hosts WHERE id = 5;"),
              "5|{\"recovered\":'a'}|\n");
    // The 0.4 survives because it was already above zero, while the age score of 0 is raised to 1
    // and the offline flag goes from 1 to 0. Had the row been replaced, the uptime would read
    // 1.000000 like that of a new host.
    EXPECT_EQ(quotedRowsDigest(database(),
                               "SELECT score_uptime, score_age, usability_offline FROM host_checks "
                               "WHERE db_host_id = 5;"),
              "0.400000|1.000000|0|\n");
}

TEST_F(BootstrapImport, hostileOrFailingBootstrapDataLeavesTheDatabaseUnchanged)
{
    const std::string good = goodScript();
    // Each case names a part of the refusal's sentence, which shows the stage that stopped it:
    // "does not accept" for the script's shape, "does not have" for an unknown column, "not made
    // for" for a foreign key, SQLite's own "NOT NULL" while rows are applied, and the counted
    // summary for the final check. An error from the wrong stage would fail the case.
    const struct {
        const char* name;
        std::string script;
        std::string sentence;
    } cases[] = {
        {"dot-command", ".shell touch /tmp/tess-owned\n" + good, "does not accept"},
        {"statement after the rows", good + "DROP TABLE objects;\n", "does not accept"},
        {"second statement on a line", hostsStatement() + " DELETE FROM objects;", "does not accept"},
        {"comment hiding text", "-- note\n" + good, "does not accept"},
        {"another table", good + "INSERT OR REPLACE INTO \"objects\" (\"object_id\") VALUES ('x');",
         "does not accept"},
        {"table twice", hostsStatement() + "\n" + hostsStatement(), "does not accept"},
        {"expression for a value",
         "INSERT OR REPLACE INTO \"hosts\" (\"public_key\",\"settings\") VALUES (" + blob('a') +
             ",(SELECT group_concat(object_id) FROM objects));",
         "does not accept"},
        {"column the table lacks",
         "INSERT OR REPLACE INTO \"hosts\" (\"public_key\",\"evil\") VALUES (" + blob('a') + ",1);",
         "does not have"},
        {"host it was not made for",
         "INSERT OR REPLACE INTO \"hosts\" (\"public_key\") VALUES (" + blob('7') + ");", "not made for"},
        {"failing row after applied rows",
         hostsStatement() + "\n" + addressesStatement("NULL") + "\n" + contractsStatement() + "\n" +
             accountsStatement(),
         "NOT NULL"},
        {"no ready account", hostsStatement() + "\n" + addressesStatement() + "\n" + contractsStatement(),
         "verified 2/2 contract rows, 2/2 host rows, 0 contract row(s) without valid host links, 2 usable "
         "recovered "
         "host(s), and 0 ready recovered account(s)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The database folder is rebuilt for each case, so a change left by one script cannot hide
        // or cause a difference in the next. The digest is taken after the rebuild and is
        // therefore this case's own baseline.
        fs::remove_all(data.path() / "db");
        makeDatabase(database(), kFreshRows);
        const auto before = contentDigest(database());
        try {
            import(c.script);
            // Reaching this line means the import returned. ADD_FAILURE throws nothing, so control
            // goes on to the digest comparison, which then also shows what the accepted script
            // changed.
            ADD_FAILURE() << "accepted";
        } catch (const RenterdServiceError& error) {
            EXPECT_TRUE(error.is(RenterdServiceError::Kind::databaseMaintenanceFailed));
            EXPECT_NE(std::string(error.what()).find(c.sentence), std::string::npos) << error.what();
        }
        // For the late cases this is the real check: the hosts of the "failing row" script go in
        // before the NULL address fails, and the script without accounts applies completely before
        // the count of 0 ready accounts refuses it. Equal digests mean that those rows were taken
        // back.
        EXPECT_EQ(contentDigest(database()), before);
    }
    // The first script's dot-command would create this file if its line reached a shell by way of
    // the sqlite3 tool.
    EXPECT_FALSE(fs::exists("/tmp/tess-owned"));
}

TEST_F(BootstrapImport, refusesWithoutTheDatabaseOrWithMalformedKeysBeforeWritingAnything)
{
    // The inner handler checks the sentence and throws the same error on, so that the outer macro
    // can check its type. Without the rethrow the statement would end normally and EXPECT_THROW
    // would report a missing exception.
    EXPECT_THROW(
        {
            try {
                import(goodScript());
            } catch (const RenterdServiceError& error) {
                EXPECT_STREQ(
                    error.what(),
                    "Tessellarium could not find renterd's db.sqlite file for recovery bootstrap import.");
                throw;
            }
        },
        RenterdServiceError);
    // A rollback copy is the first thing an import writes, so the missing folder shows that the
    // refusal came before that.
    EXPECT_FALSE(fs::exists(data.path() / "MaintenanceBackups"));

    makeDatabase(database(), kFreshRows);
    // Key lists are checked for their form before use: here a text with a quote in it, below a key
    // whose digits are in upper case. The second is the right key by value, so the rule is 64
    // lower-case hex digits, not just valid hex.
    EXPECT_THROW(importRecoveryBootstrapSQL(data.path(), {"' OR 1=1 --"}, hosts, goodScript()),
                 RenterdServiceError);
    EXPECT_THROW(importRecoveryBootstrapSQL(data.path(), {key('C'), key('d')}, hosts, goodScript()),
                 RenterdServiceError);
    EXPECT_FALSE(fs::exists(data.path() / "MaintenanceBackups"));
}

TEST(RecoveryBootstrapScript, decodesOnlyAnIntactVersionFourScript)
{
    const std::string script = goodScript();
    const std::string encoded = encodeBase64(script);
    const std::string digest = crypto::sha256Hex(crypto::bytesOf(script));
    // The digest is taken over the decoded script and not over its base64 text, and decoding gives
    // the script back byte for byte.
    EXPECT_EQ(decodeRecoveryBootstrapSQLScript(4, encoded, digest), script);
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    // Two bytes that can start no UTF-8 sequence. Their row carries correct base64 and a matching
    // checksum, so it passes those two checks and reaches the UTF-8 check, the one it is meant
    // for.
    const std::string invalidUTF8 = "\xff\xfe";
    const struct {
        std::int64_t version;
        std::string base64;
        std::string sha;
        const char* sentence;
    } refusals[] = {
        {3, encoded, digest, "Unsupported recovery bootstrap database version 3."},
        {4, encoded + "\n", digest, "Recovery bootstrap SQL script is not valid base64."},
        {4, encoded, upper, "Recovery bootstrap SQL script failed checksum verification."},
        {4, encodeBase64(invalidUTF8), crypto::sha256Hex(crypto::bytesOf(invalidUTF8)),
         "Recovery bootstrap SQL script is not valid UTF-8."},
    };
    // Each row breaks one thing and leaves the others right, so the sentence tells which check
    // refused. A line break after the base64 and a digest in upper case both count as wrong:
    // neither input is normalised before the comparison.
    for (const auto& refusal : refusals) {
        try {
            decodeRecoveryBootstrapSQLScript(refusal.version, refusal.base64, refusal.sha);
            ADD_FAILURE() << refusal.sentence;
        } catch (const RenterdServiceError& error) {
            EXPECT_STREQ(error.what(), refusal.sentence);
        }
    }
}

// ---- choosing the bundle's shards ----

// A slab of `count` shards, shard i on host i with contract i (as the daemon writes them).
RenterdObjectSlabSliceMetadata slabOnHosts(int count, int minShards = 10)
{
    // Shard i gets a host key and a contract id that end in i as two hex digits, such as "0a" for
    // 10, after 62 fixed digits. This makes 64 digits and keeps the hosts distinct and already
    // sorted, but only for up to 256 shards, since i is cut down to one byte.
    RenterdObjectSlabSliceMetadata slice;
    slice.slab.minShards = minShards;
    slice.slab.shards.emplace();
    for (int i = 0; i < count; ++i) {
        const std::string hex = crypto::lowerHex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
        RenterdObjectShardMetadata shard;
        shard.root = std::string(64, '9');
        shard.contracts = std::map<std::string, std::vector<std::string>>{
            {"ed25519:" + std::string(62, 'a') + hex, {std::string(62, 'c') + hex}}};
        slice.slab.shards->push_back(std::move(shard));
    }
    return slice;
}

// Gives "selected" when a choice was made, else the refusal's sentence, so that one comparison
// covers both. Errors of another type pass through and fail the test.
std::string selectionFailure(const RenterdObjectMetadata& metadata, std::int64_t cap)
{
    try {
        (void)selectRecoveryBootstrapShards(metadata, cap);
        return "selected";
    } catch (const RenterdServiceError& error) {
        return error.what();
    }
}

TEST(RecoveryBootstrapShards, everySlabKeepsItsShapeOnDistinctHostsOrTheCheckpointRefuses)
{
    RenterdObjectMetadata metadata;
    // A metadata record whose slab list is absent and one whose list is empty, as set on the next
    // line, are refused with the same sentence.
    EXPECT_EQ(selectionFailure(metadata, 30), "Recovery bundle metadata does not contain any remote slabs.");
    metadata.slabs.emplace();
    EXPECT_EQ(selectionFailure(metadata, 30), "Recovery bundle metadata does not contain any remote slabs.");

    // Two slabs on the same 30 hosts: one contract per host, sorted; the prefix and case do not matter.
    metadata.slabs = {slabOnHosts(30), slabOnHosts(30)};
    (*metadata.slabs)[1].slab.shards->at(0).contracts = std::map<std::string, std::vector<std::string>>{
        {"ed25519:" + std::string(62, 'A') + "00", {" " + std::string(62, 'C') + "00\n"}}};
    const auto [contracts, hosts] = selectRecoveryBootstrapShards(metadata, 30);
    // Sixty shards come down to thirty hosts, because both slabs use the same ones. Slab 2 names
    // host 0 in upper case and its contract with blanks around it; if these were not normalised,
    // there would be a 31st host or contract.
    EXPECT_EQ(hosts.size(), 30u);
    EXPECT_EQ(contracts.size(), 30u);
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
    EXPECT_EQ(hosts.front(), std::string(62, 'a') + "00");

    // The sentences count slabs from 1, so index 0 in a change is "slab 1". The first two changes
    // make a shard unusable and leave 29 references; the shared host still has 30 references but
    // just 29 distinct hosts, and so fails at the later step with another sentence.
    const struct {
        const char* name;
        std::function<void(RenterdObjectMetadata&)> change;
        std::int64_t cap;
        std::string sentence;
    } refusals[] = {
        {"an empty root", [](auto& m) { (*m.slabs)[0].slab.shards->at(3).root = ""; }, 30,
         "Recovery bundle slab 1 exposes only 29 remote shard reference(s), but its original shape requires "
         "30."},
        {"a host key one digit short",
         [](auto& m) {
             (*m.slabs)[1].slab.shards->at(5).contracts = std::map<std::string, std::vector<std::string>>{
                 {"ed25519:" + std::string(63, 'a'), {std::string(64, 'c')}}};
         },
         30,
         "Recovery bundle slab 2 exposes only 29 remote shard reference(s), but its original shape requires "
         "30."},
        {"two shards on one host",
         [](auto& m) {
             (*m.slabs)[0].slab.shards->at(7).contracts = (*m.slabs)[0].slab.shards->at(8).contracts;
         },
         30,
         "Recovery bootstrap selected only 29 shard(s) for recovery bundle slab 1, but 30 are required to "
         "preserve "
         "the original object shape."},
        {"a cap below the shape", [](auto&) {}, 20,
         "Recovery bootstrap cap 20 is lower than the recovery bundle slab 1 shape of 30 shard(s)."},
        {"a slab without shards", [](auto& m) { (*m.slabs)[0].slab.shards.reset(); }, 30,
         "Recovery bundle slab 1 exposes only 0 remote shard reference(s), but its original shape requires "
         "1."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // Every refusal starts from a copy of the sound metadata, which keeps its damage out of
        // the next case.
        auto changed = metadata;
        refusal.change(changed);
        EXPECT_EQ(selectionFailure(changed, refusal.cap), refusal.sentence);
    }
}

// ---- reading a recovered database's chain position ----

TEST(RecoveredDatabaseInspection, onlyTheNewestSoundCursorIsAcceptedAndNoWorkingCopyStays)
{
    test::TemporaryDirectory data;
    // Builds a candidate file with the given cursor rows and returns its bytes, since the
    // inspection takes a database as bytes and not as a path. The old file is removed first
    // because one path serves all cases.
    const auto databaseWith = [&](const std::string& rows) {
        const fs::path file = data.path() / "candidate.sqlite";
        fs::remove(file);
        makeDatabase(file,
                     "CREATE TABLE consensus_infos (id INTEGER PRIMARY KEY AUTOINCREMENT, height integer, "
                     "block_id blob);" +
                         rows);
        {
            // The schema left the database in write-ahead mode. Leaving that mode moves logged
            // pages into the main file, and the temporary connection is closed at the end of the
            // statement, so the bytes read next are the whole database with no log beside them.
            RenterdSQLiteConnection(file).execute("PRAGMA journal_mode = DELETE;");
        }
        return readWholeFile(file);
    };
    // Turns an inspection into its refusal sentence, or "accepted". The bytes are passed with the
    // same data folder each time, so leftovers of any of these runs would gather in the one folder
    // that is checked at the end.
    const auto failure = [&](const std::string& bytes) {
        try {
            (void)inspectRecoveredRenterdDatabaseBackup(bytes, data.path());
            return std::string("accepted");
        } catch (const RenterdServiceError& error) {
            return std::string(error.what());
        }
    };
    const std::string block = "X'" + std::string(64, 'A') + "'";
    // Several rows: only the one with the largest id counts; the block ID comes back in lower case.
    const auto cursor = inspectRecoveredRenterdDatabaseBackup(
        databaseWith("INSERT INTO consensus_infos (id, height, block_id) VALUES (1, 900, X'" +
                     std::string(64, 'B') + "'), (2, 42, " + block + ");"),
        data.path());
    // Row 1 has the greater height, 900, and row 2 the greater id. Getting 42 shows that the id
    // decides which cursor is the newest, not the height.
    EXPECT_EQ(cursor.height, 42u);
    EXPECT_EQ(cursor.blockIDHex, std::string(64, 'a'));
    EXPECT_EQ(failure(databaseWith("")),
              "Recovery renterd SQLite backup has no valid nonzero consensus cursor.");
    EXPECT_EQ(
        failure(databaseWith("INSERT INTO consensus_infos (height, block_id) VALUES (0, " + block + ");")),
        "Recovery renterd SQLite backup has no valid nonzero consensus cursor.");
    EXPECT_EQ(failure(databaseWith("INSERT INTO consensus_infos (height, block_id) VALUES (7, X'" +
                                   std::string(64, '0') + "');")),
              "Recovery renterd SQLite backup has an invalid consensus block ID.");
    // 62 hex digits are 31 bytes, one fewer than a block ID has. The height of 7 is fine, so it is
    // the length of the block ID that refuses this cursor.
    EXPECT_EQ(failure(databaseWith("INSERT INTO consensus_infos (height, block_id) VALUES (7, X'" +
                                   std::string(62, 'A') + "');")),
              "Recovery renterd SQLite backup has an invalid consensus block ID.");
    // Bytes that are no SQLite file at all must still end in this reader's own kind of sentence
    // and not in a bare SQLite error. Just the beginning is compared, as the rest depends on what
    // SQLite reports.
    EXPECT_TRUE(failure("not a database at all").starts_with("Recovery renterd SQLite backup"))
        << failure("x");
    // Checked after both accepted and refused inputs: the folder may exist, but every working copy
    // made in it has to be gone, including those of runs that threw.
    EXPECT_TRUE(fs::is_empty(data.path() / "RecoveryBootstrap"));
}

// ---- replacing the database and the restore journal ----

struct MetadataHandOver : ::testing::Test {
    // A data folder for the replacement and rollback tests. The database content is followed
    // through one table, objects, whose names say where a row came from: fresh, logged, recovered,
    // half-written or planted.
    test::TemporaryDirectory data;
    fs::path database() const { return data.path() / "db" / "db.sqlite"; }

    static std::string objects(const fs::path& file)
    {
        return quotedRowsDigest(file, "SELECT object_id FROM objects ORDER BY id;");
    }

    // A database whose newest row lives only in its write-ahead log.
    static std::unique_ptr<RenterdSQLiteConnection> holdWithLoggedRow(const fs::path& file,
                                                                      const std::string& object)
    {
        // The caller has to keep the returned connection alive. Automatic checkpoints are off, and
        // SQLite folds the log into the main file when the last connection closes, so dropping it
        // early would leave no log and the test would no longer cover that case.
        auto connection = std::make_unique<RenterdSQLiteConnection>(file);
        connection->execute("PRAGMA wal_autocheckpoint = 0; INSERT INTO objects (object_id) VALUES ('" +
                            object + "');");
        return connection;
    }

    std::string recoveredBytes()
    {
        const fs::path file = data.path() / "recovered.sqlite";
        makeDatabase(file, "INSERT INTO objects (object_id) VALUES ('recovered-object');");
        {
            // The recovered database travels as the bytes of one file. Leaving write-ahead mode
            // brings all rows into that file; otherwise the object could sit in a log that the
            // bytes do not include.
            RenterdSQLiteConnection(file).execute("PRAGMA journal_mode = DELETE;");
        }
        return readWholeFile(file);
    }

    std::vector<std::string> bootstrapLeftovers() const
    {
        // Lists what a hand-over left in its working folder apart from the journal, which is meant
        // to stay until a commit or a rollback. The folder itself must exist, because the
        // directory iterator throws when it does not.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(data.path() / "RecoveryBootstrap"))
            if (entry.path().filename() != "RecoveredMetadataRestoreJournal.json")
                names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(MetadataHandOver, aFailedCandidateLeavesTheTargetAndItsLogAsTheyWere)
{
    makeDatabase(database(), "INSERT INTO objects (object_id) VALUES ('fresh-object');");
    // Held open to the end of the test, so that "logged-object" is in the log alone while the
    // replacement is tried.
    const auto open = holdWithLoggedRow(database(), "logged-object");
    const fs::path corrupt = data.path() / "corrupt.sqlite";
    // 4096 bytes of "x" make a file of a plausible size that has no SQLite header. It can be
    // copied to a candidate, so the failure comes from checking that candidate and not from a
    // missing source.
    writeFileAtomically(corrupt, std::string(4096, 'x'));
    try {
        replaceDatabaseFileThroughRollbackCandidate(corrupt, database());
        ADD_FAILURE() << "a corrupt source replaced the database";
    } catch (const RenterdServiceError& error) {
        EXPECT_TRUE(std::string(error.what())
                        .starts_with("renterd metadata rollback candidate failed SQLite "
                                     "integrity_check: "));
    }
    EXPECT_TRUE(fs::exists(database().string() + "-wal"));
    // Both rows must still be readable: the first from the main file, the second through the log.
    // A replacement that had deleted the log early would have lost the second.
    EXPECT_EQ(objects(database()), "fresh-object|\nlogged-object|\n");
    // The candidate is made in the database's own folder, where a rename to the final name stays
    // on one file system. After a failure no file with its prefix may be left there.
    for (const auto& entry : fs::directory_iterator(database().parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tessellarium-db-rollback-"));
}

// A rollback journal that a crash left beside the replaced file would be taken as hot by SQLite and
// played back onto the new file; it goes with the replaced file.
TEST_F(MetadataHandOver, aStaleRollbackJournalOfTheReplacedFileDoesNotOutliveIt)
{
    makeDatabase(database(), "INSERT INTO objects (object_id) VALUES ('fresh-object');");
    const fs::path recovered = data.path() / "recovered-source.sqlite";
    writeFileAtomically(recovered, recoveredBytes());
    // A journal as a writer of the old file leaves it when it dies mid-transaction.
    const fs::path hot = data.path() / "hot-journal";
    {
        // Makes a genuine journal: with the mode set to DELETE, the open transaction keeps the
        // original pages in a "-journal" file. Synchronous is off so that SQLite writes the
        // journal's header as complete at once, not only after a sync, and the copy taken in
        // mid-transaction is one it would play back.
        RenterdSQLiteConnection writer(database());
        writer.execute(
            "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; BEGIN IMMEDIATE; DELETE FROM objects; "
            "INSERT INTO objects (object_id) VALUES ('half-written');");
        fs::copy_file(database().string() + "-journal", hot);
        // The rollback deletes the live journal and puts the old row back, so the database itself
        // is sound again. That is why the copy was taken before this line.
        writer.execute("ROLLBACK;");
    }
    // Put back after the writer has closed, so no connection is there to deal with it before the
    // replacement. From here on the folder looks like one left by a crash.
    fs::copy_file(hot, database().string() + "-journal", fs::copy_options::overwrite_existing);
    replaceDatabaseFileThroughRollbackCandidate(recovered, database());
    EXPECT_FALSE(fs::exists(database().string() + "-journal"));
    // Had the old journal stayed, opening the new file would have played the old file's pages onto
    // it, and this read would fail or show old content in place of the recovered row.
    EXPECT_EQ(objects(database()), "recovered-object|\n");
}

TEST_F(MetadataHandOver, installThenRollBackRestoresTheFreshDatabaseExactlyOnce)
{
    makeDatabase(database(), "INSERT INTO objects (object_id) VALUES ('fresh-object');");
    // Not const, unlike in the test above, because it is closed by hand after the install. Until
    // then the second row lives in the log, and the rollback copy has to pick it up from there.
    auto open = holdWithLoggedRow(database(), "logged-object");
    ASSERT_TRUE(fs::exists(database().string() + "-wal"));
    // The recovered bytes hold no consensus table, so this cursor is not compared with them at
    // this stage. The install takes it as given and writes it into the journal, where it is read
    // back below.
    const RenterdRecoveredConsensusCursor cursor{42, std::string(63, '0') + "1"};
    test::runSync(installRecoveredRenterdMetadata(recoveredBytes(), cursor, data.path()));
    open.reset();

    EXPECT_EQ(objects(database()), "recovered-object|\n");
    // A log of the replaced database must not stay beside the new one, as it belongs to other
    // pages.
    EXPECT_FALSE(fs::exists(database().string() + "-wal"));
    EXPECT_TRUE(bootstrapLeftovers().empty());
    // The journal outlives a successful install on purpose: it is the record of how to go back,
    // and it names the folder of the rollback copy. It goes only with a rollback or a commit.
    const auto journal = decodeRenterdJSON<RenterdRecoveryMetadataRestoreJournal>(
        readWholeFile(recoveredMetadataRestoreJournalFile(data.path())));
    EXPECT_EQ(journal.recoveredCursor, cursor);
    const fs::path folder = journal.freshDatabaseBackupDirectoryPath;
    // The expected path is standardised first, because the journal holds it in that form; a
    // temporary folder reached through a link could otherwise differ in spelling alone.
    EXPECT_EQ(folder.parent_path(),
              fs::path(standardizedFilePath((data.path() / "MaintenanceBackups").string())));
    // The rollback copy holds what the log held, too.
    EXPECT_EQ(objects(folder / "db.sqlite"), "fresh-object|\nlogged-object|\n");

    // The first call finds the journal, puts the copy back and deletes the journal. The second
    // finds none and returns false without touching anything, so a rollback may be asked for again
    // without harm. The copy's folder stays after both.
    EXPECT_TRUE(rollBackRecoveredMetadata(data.path()));
    EXPECT_EQ(objects(database()), "fresh-object|\nlogged-object|\n");
    EXPECT_FALSE(fs::exists(recoveredMetadataRestoreJournalFile(data.path())));
    EXPECT_FALSE(rollBackRecoveredMetadata(data.path()));
    EXPECT_TRUE(fs::exists(folder));
}

// A recovery run again over a hand-over that was never committed (the program stopped before the
// commit) plays the earlier journal back first: the rollback copy of the fresh database is never
// replaced by a copy of what the first run installed.
TEST_F(MetadataHandOver, aSecondInstallOverAnUncommittedJournalKeepsTheWayBackToTheFreshDatabase)
{
    makeDatabase(database(), "INSERT INTO objects (object_id) VALUES ('fresh-object');");
    const RenterdRecoveredConsensusCursor cursor{42, std::string(63, '0') + "1"};
    test::runSync(installRecoveredRenterdMetadata(recoveredBytes(), cursor, data.path()));
    std::vector<std::string> steps;
    // The observer is set for the whole program, not for one call, and its lambda refers to the
    // local list of steps. It therefore has to be taken away before that list goes out of scope.
    setRecoveredMetadataHandOverObserverForTesting([&](std::string_view step) { steps.emplace_back(step); });
    test::runSync(installRecoveredRenterdMetadata(recoveredBytes(), cursor, data.path()));
    setRecoveredMetadataHandOverObserverForTesting(nullptr);
    // This step is reported when an earlier journal was found and played back. It proves the order
    // from the inside, since the final database content would be the same without it.
    EXPECT_NE(std::find(steps.begin(), steps.end(), "earlier-rolled-back"), steps.end());
    EXPECT_EQ(objects(database()), "recovered-object|\n");
    const auto journal = decodeRenterdJSON<RenterdRecoveryMetadataRestoreJournal>(
        readWholeFile(recoveredMetadataRestoreJournalFile(data.path())));
    // This is the assertion that matters: the copy named by the second journal holds
    // "fresh-object". If the second run had simply copied the current database, it would hold
    // "recovered-object" and the way back would be lost.
    EXPECT_EQ(objects(fs::path(journal.freshDatabaseBackupDirectoryPath) / "db.sqlite"), "fresh-object|\n");

    EXPECT_TRUE(rollBackRecoveredMetadata(data.path()));
    EXPECT_EQ(objects(database()), "fresh-object|\n");
}

// A write-ahead log that cannot be folded in (a reader still holds part of it) is an error before the
// rename: the database and its log stay as they were.
TEST_F(MetadataHandOver, aWriteAheadLogThatCannotBeFoldedInStopsTheReplacement)
{
    makeDatabase(database(), "INSERT INTO objects (object_id) VALUES ('fresh-object');");
    RenterdSQLiteConnection reader(database());
    // BEGIN alone takes no snapshot in SQLite; the SELECT does. The row is logged after it, so a
    // checkpoint cannot fold in the log completely while this transaction stays open. Swapping
    // this line with the next would let the checkpoint succeed.
    reader.execute("BEGIN; SELECT COUNT(*) FROM objects;");
    const auto writer = holdWithLoggedRow(database(), "logged-object");
    const fs::path recovered = data.path() / "recovered-source.sqlite";
    writeFileAtomically(recovered, recoveredBytes());
    try {
        replaceDatabaseFileThroughRollbackCandidate(recovered, database());
        ADD_FAILURE() << "the database was replaced while its log could not be folded in";
    } catch (const RenterdServiceError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("The renterd database's write-ahead log could not be folded"))
            << error.what();
    }
    // Ends the snapshot only after the refusal was seen. The checks below then read the database
    // as any new connection finds it, with the second row still coming from the log.
    reader.execute("COMMIT;");
    EXPECT_TRUE(fs::exists(database().string() + "-wal"));
    EXPECT_EQ(objects(database()), "fresh-object|\nlogged-object|\n");
    for (const auto& entry : fs::directory_iterator(database().parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tessellarium-db-rollback-"));
}

TEST_F(MetadataHandOver, installRefusesWithoutARollbackPointAndLeavesNothingBehind)
{
    const RenterdRecoveredConsensusCursor cursor{42, std::string(63, '0') + "1"};
    try {
        // No database was made in this test, so there is nothing to copy for a way back. The
        // install refuses although the new database alone would be usable, because a journal
        // without a rollback copy could not undo anything.
        test::runSync(installRecoveredRenterdMetadata(recoveredBytes(), cursor, data.path()));
        ADD_FAILURE() << "installed without a fresh database";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(
            error.what(),
            "Fresh renterd metadata is missing; seed recovery refused to replace state without a rollback "
            "point.");
    }
    // The working folder exists by now but is empty. Together with the two checks below, no
    // working copy, no rollback folder and no journal is left that a later run could take for a
    // started hand-over.
    EXPECT_TRUE(bootstrapLeftovers().empty());
    EXPECT_FALSE(fs::exists(data.path() / "MaintenanceBackups"));
    EXPECT_FALSE(fs::exists(recoveredMetadataRestoreJournalFile(data.path())));
}

TEST_F(MetadataHandOver, aJournalNamingAFolderOutsideTheMaintenanceCopiesIsRefused)
{
    makeDatabase(database(), "INSERT INTO objects (object_id) VALUES ('current-object');");
    // The planted folder has a name like that of a real copy and holds a sound database. Just its
    // place is wrong, so the refusal rests on the parent folder and not on the name or the
    // content.
    const fs::path elsewhere = data.path() / "elsewhere" / "snapshot-orphan-cleanup-x";
    makeDatabase(elsewhere / "db.sqlite", "INSERT INTO objects (object_id) VALUES ('planted-object');");
    // This folder is in the right place, but its db.sqlite is a link to the planted file. It
    // therefore passes the journal's path check and is stopped by the later check of the file
    // itself, with that check's own sentence.
    const fs::path symlinked = data.path() / "MaintenanceBackups" / "snapshot-orphan-cleanup-link";
    fs::create_directories(symlinked);
    fs::create_symlink(elsewhere / "db.sqlite", symlinked / "db.sqlite");
    // The middle case is the same folder as the last with a slash at its end. It is refused as an
    // invalid journal before the database file is looked at, which shows that the path must be in
    // the exact form the program writes.
    const struct {
        fs::path folder;
        const char* sentence;
    } cases[] = {
        {elsewhere, kRenterdRestoreJournalInvalidSentence},
        {fs::path(symlinked.string() + "/"), kRenterdRestoreJournalInvalidSentence},
        {symlinked, "The seed-recovery rollback database is missing or is not a regular app-owned file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        RenterdRecoveryMetadataRestoreJournal journal;
        journal.freshDatabaseBackupDirectoryPath = c.folder.string();
        journal.recoveredCursor = {42, std::string(63, '0') + "1"};
        fs::create_directories(data.path() / "RecoveryBootstrap");
        writeFileAtomically(recoveredMetadataRestoreJournalFile(data.path()), encodeRenterdJSON(journal));
        try {
            rollBackRecoveredMetadata(data.path());
            ADD_FAILURE() << "rolled back";
        } catch (const RenterdServiceError& error) {
            EXPECT_STREQ(error.what(), c.sentence);
        }
        EXPECT_EQ(objects(database()), "current-object|\n");
        // A refused journal stays where it is. Deleting it would make the next rollback answer
        // "nothing to do", and the record of an unfinished hand-over would be gone.
        EXPECT_TRUE(fs::exists(recoveredMetadataRestoreJournalFile(data.path())));
    }
}

// A link planted where the journal's folder or the journal itself stands is never followed: not by the
// write of a hand-over (the folder swapped for a link just before it), not by a rollback, not by the
// pruning that keeps the copy a journal names. Each refuses and changes nothing; what the link points at
// is never read or written.
TEST_F(MetadataHandOver, aLinkPlantedAtTheJournalsFolderOrFileIsNeverFollowed)
{
    const RenterdRecoveredConsensusCursor cursor{42, std::string(63, '0') + "1"};
    const fs::path bootstrap = data.path() / "RecoveryBootstrap";
    const fs::path journalFile = recoveredMetadataRestoreJournalFile(data.path());
    const fs::path elsewhere = data.path() / "elsewhere";
    // Pruning reads the journal to learn which copy it must keep. When it cannot read it, it has
    // to stop entirely: going on would risk deleting the one copy a rollback needs. The prefix
    // names that reason; the text after it is the cause, which differs between the cases.
    const auto pruneRefuses = [&] {
        try {
            pruneMaintenanceBackups(
                data.path(), [] { return true; }, std::chrono::system_clock::now());
            ADD_FAILURE() << "pruned through the link";
        } catch (const RenterdServiceError& error) {
            EXPECT_TRUE(std::string(error.what())
                            .starts_with("Maintenance backup pruning stopped because the seed-recovery "
                                         "rollback journal is unreadable: "))
                << error.what();
        }
    };

    // The write: the folder goes and a link to another takes its name just before the journal is written.
    makeDatabase(database(), "INSERT INTO objects (object_id) VALUES ('fresh-object');");
    // The step "rollback-copied" is reported once the fresh database has been copied and before
    // the journal is written. Swapping the folder at that moment shows that a check made at the
    // start of the hand-over is not enough.
    setRecoveredMetadataHandOverObserverForTesting([&](std::string_view step) {
        if (step != "rollback-copied")
            return;
        fs::rename(bootstrap, data.path() / "moved-bootstrap");
        fs::create_directories(elsewhere);
        fs::create_directory_symlink(elsewhere, bootstrap);
    });
    EXPECT_THROW(test::runSync(installRecoveredRenterdMetadata(recoveredBytes(), cursor, data.path())),
                 RenterdServiceError);
    setRecoveredMetadataHandOverObserverForTesting(nullptr);
    // An empty target proves that the journal did not go through the link, and the unchanged
    // object below that the database was not replaced without a journal.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was written through the link";
    EXPECT_EQ(objects(database()), "fresh-object|\n");
    // fs::remove takes away the link itself and not the folder behind it. The real folder that was
    // moved aside goes next, so the second half starts without a working folder.
    fs::remove(bootstrap);
    fs::remove_all(data.path() / "moved-bootstrap");

    // A journal of a hand-over that went through, then moved away behind a link at its own name or at
    // its folder's: the rollback and the pruning would find a valid journal if they followed it.
    test::runSync(installRecoveredRenterdMetadata(recoveredBytes(), cursor, data.path()));
    ASSERT_EQ(objects(database()), "recovered-object|\n");
    // Kept to prove after each case that the journal came back unchanged, so that the second case
    // and the final rollback work on the same valid journal.
    const auto journalBytes = readWholeFile(journalFile);
    // The second case renames the whole working folder to this name, and the first creates it
    // anew, so the name has to be free before either.
    fs::remove_all(elsewhere);
    // Each case moves something real away, puts a link in its place and undoes exactly that. The
    // undo has to remove the link first: renaming back while the link still has the name would not
    // leave the state as it was.
    const struct {
        const char* planted;
        std::function<void()> plant;
        std::function<void()> undo;
    } cases[] = {
        {"the journal",
         [&] {
             fs::create_directories(elsewhere);
             fs::rename(journalFile, elsewhere / journalFile.filename());
             fs::create_symlink(elsewhere / journalFile.filename(), journalFile);
         },
         [&] {
             fs::remove(journalFile);
             fs::rename(elsewhere / journalFile.filename(), journalFile);
         }},
        {"its folder",
         [&] {
             fs::rename(bootstrap, elsewhere);
             fs::create_directory_symlink(elsewhere, bootstrap);
         },
         [&] {
             fs::remove(bootstrap);
             fs::rename(elsewhere, bootstrap);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted);
        c.plant();
        // The journal behind the link is valid and would roll the database back. The throw, as
        // opposed to a return of false, matters as well: a planted link is not taken for "there is
        // no journal".
        EXPECT_THROW(rollBackRecoveredMetadata(data.path()), RenterdServiceError);
        EXPECT_EQ(objects(database()), "recovered-object|\n") << "nothing was rolled back through the link";
        pruneRefuses();
        // Undone before the bytes are compared, as the journal's usual path leads through the link
        // until then.
        c.undo();
        fs::remove_all(elsewhere);
        EXPECT_EQ(readWholeFile(journalFile), journalBytes);
    }
    // Without the links the same journal rolls back.
    EXPECT_TRUE(rollBackRecoveredMetadata(data.path()));
    EXPECT_EQ(objects(database()), "fresh-object|\n");
}

// ---- the no-spend boundary ----

struct NoSpendBoundary : test::ServiceFixture {
    // Points a launch configuration at the fixture's application support folder. The other values
    // keep their defaults, as the marker functions are tested here through the data folder alone.
    RenterdLaunchConfiguration configuration() const
    {
        RenterdLaunchConfiguration c;
        c.dataDirectoryPath = (applicationSupport.path() / "Renterd").string();
        return c;
    }
    fs::path marker(const char* name) const
    {
        return applicationSupport.path() / "Renterd" / "Private" / name;
    }
};

TEST_F(NoSpendBoundary, persistedMarkersAreOwnerOnlyAndRemovalTakesWhateverIsLeft)
{
    persistNoSpendBoundary(configuration());
    for (const char* name :
         {"recovery-lab-contract-formation-disabled.txt", "recovery-lab-fresh-seed-recovery.txt"}) {
        EXPECT_EQ(readWholeFile(marker(name)), "enabled");
        // Equality with the two owner bits, not a test for their presence: any bit for the group
        // or for others fails the check.
        EXPECT_EQ(fs::status(marker(name)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(hasRecoveryLabContractFormationMarker(configuration()));
    // With the contract-formation marker gone, the remaining one still has to count as the
    // boundary. A crash between two deletions therefore leaves the protection on.
    fs::remove(marker("recovery-lab-contract-formation-disabled.txt"));
    EXPECT_TRUE(hasRecoveryLabContractFormationMarker(configuration()));
    // Called with one of the two files already missing, so the removal must accept that and still
    // take the other.
    removeNoSpendBoundary(configuration());
    EXPECT_FALSE(hasRecoveryLabContractFormationMarker(configuration()));
}

TEST_F(NoSpendBoundary, nothingToReleaseReturnsWithoutAStopOrALogLine)
{
    auto& service = makeService();
    // The first two arguments say that there is nothing to release and no marker exists. The call
    // has to return before it stops the daemon or writes the message it was given, which the empty
    // log shows.
    test::runSync(service.seedRecovery().enableRecoveredAccount(false, false, "released"));
    EXPECT_TRUE(log.empty());
}

TEST_F(NoSpendBoundary, anActiveStateReplacementKeepsTheBoundary)
{
    auto& service = makeService();
    persistNoSpendBoundary(service.currentLaunchConfiguration());
    // The replacement is begun by the test and not ended, which puts the service into the state of
    // an unfinished restore. The release must look at this before it removes any marker.
    service.supervisor().beginRenterdStateReplacement();
    try {
        test::runSync(service.seedRecovery().enableRecoveredAccount(true, true, "released"));
        ADD_FAILURE() << "released during a replacement";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(error.what(),
                     "Seed recovery restored metadata, but the local account replacement is still "
                     "active. Tessellarium preserved recovery protection and did not enable paid work.");
    }
    EXPECT_TRUE(hasRecoveryLabContractFormationMarker(service.currentLaunchConfiguration()));
    // The flag that marks a running release is cleared on the error path too. If it stayed set,
    // every later attempt would be turned away as a second release beside the first.
    EXPECT_FALSE(service.seedRecovery().isEnablingRecoveredAccount());
}

// Writes the daemon's account list as JSON, the ready ones first. For one ready and one syncing it
// gives [{"id":"a0","requiresSync":false},{"id":"a1","requiresSync":true}], and for none the empty
// list "[]".
std::string workerAccounts(int ready, int syncing)
{
    std::string json = "[";
    for (int i = 0; i < ready + syncing; ++i)
        json += std::string(i ? "," : "") + "{\"id\":\"a" + std::to_string(i) +
                "\",\"requiresSync\":" + (i < ready ? "false" : "true") + "}";
    return json + "]";
}

TEST_F(NoSpendBoundary, theWorkerAccountWaitReportsReadinessOnceAndATimeOutAsSuch)
{
    // Readiness is measured against the required shards, but never against more than the accounts
    // there are: 10 ready out of 10 is enough although 30 shards are required, while 16 of 20 is
    // not enough for 20. A refusal by the daemon is an error and not a time-out, so its row has no
    // readiness value.
    const struct {
        const char* name;
        int status;
        std::string body;
        std::int64_t requiredShards;
        std::optional<bool> ready; // none: the wait throws
        std::vector<std::string> lines;
    } cases[] = {
        {"all ten ready, capped by the total", 200, workerAccounts(10, 0), 30, true, {}},
        {"sixteen of twenty",
         200,
         workerAccounts(16, 4),
         20,
         false,
         {"Seed recovery is waiting for renterd worker accounts (16/20 ready, 4 still syncing).",
          "Seed recovery continued after waiting 120 seconds for renterd worker accounts."}},
        {"no accounts",
         200,
         "[]",
         10,
         false,
         {"Seed recovery is waiting for renterd worker accounts to repopulate after metadata import.",
          "Seed recovery continued after waiting 120 seconds for renterd worker accounts."}},
        {"refused", 401, "unauthorized", 10, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The automatic clock moves on by itself while the code waits, so the 120 seconds pass
        // without real time. It is installed before the service is made and renewed for each case.
        VirtualClock::Install automatic{VirtualClock::Mode::automatic};
        log.clear();
        auto& service = makeService();
        service.updateLiveState(
            [&](RenterdLiveState& state) { state.requiredUploadShardCount = c.requiredShards; });
        // The same answer is given to every poll, so a case that starts unready stays so until the
        // limit. Anything but the account route gets a 404, which keeps other requests from
        // deciding the outcome.
        server.setHandler([&](const test::ScriptedHttpServer::Received& r,
                              const std::shared_ptr<test::ScriptedHttpServer::Connection>& connection) {
            if (r.target == "/api/worker/accounts")
                return connection->respond(c.status, c.body);
            connection->respond(404, "not found");
        });
        auto configuration = service.currentLaunchConfiguration();
        configuration.httpAddress = address();
        if (!c.ready) {
            EXPECT_THROW(test::runSync(service.seedRecovery().waitForWorkerAccountsAfterMetadataImport(
                             configuration, password, 120)),
                         RenterdServiceError);
            continue;
        }
        const auto started = now();
        EXPECT_EQ(test::runSync(service.seedRecovery().waitForWorkerAccountsAfterMetadataImport(
                      configuration, password, 120)),
                  *c.ready);
        std::vector<std::string> lines;
        for (const auto& entry : log)
            lines.push_back(entry.message);
        // The whole list is compared. A progress line repeated at each poll would fail here, and
        // so would any line at all in the case that is ready at once.
        EXPECT_EQ(lines, c.lines);
        if (!*c.ready) {
            // Measured on the virtual clock. Returning false early with the right log lines would
            // otherwise pass.
            EXPECT_GE(now() - started, std::chrono::seconds(120));
        }
    }
}

// A failed read of a pinned bundle goes back to the bundle's verifier, which retries, after the recovery
// its cause needs: hosts whose prices ran out only a fresh worker, another passing daemon failure the
// read recovery, anything else none.
TEST_F(NoSpendBoundary, aFailedPinnedReadRunsTheRecoveryItsCauseNeedsAndReportsTheFailure)
{
    const std::string restarting =
        "Pinned seed recovery encountered expired host prices; restarting only the "
        "Ziz3 Oreve worker before the complete bundle verifier retries.";
    // The body and the status decide together. "prices expired" leads to a worker restart with
    // status 500 and to nothing with status 400, where the daemon refused the request itself; a
    // locked database asks for the general read recovery instead. No row expects both.
    const struct {
        const char* name;
        int status;
        std::string body;
        int restarts;
        int readRecoveriesRun;
    } cases[] = {
        {"expired prices", 500, "failed to fetch sector: prices expired", 1, 0},
        {"invalid prices", 500, "host prices are invalid", 1, 0},
        {"locked database", 500, "database is locked", 0, 1},
        {"refused request", 400, "prices expired", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock::Install automatic{VirtualClock::Mode::automatic};
        log.clear();
        // The counters belong to the fixture and not to the service, so a new service does not
        // reset them. Without these two lines each case would also count the recoveries of the
        // cases before it.
        durableRestarts = 0;
        readRecoveries = 0;
        auto& service = makeService();
        server.setHandler([&](const test::ScriptedHttpServer::Received& r,
                              const std::shared_ptr<test::ScriptedHttpServer::Connection>& connection) {
            if (r.target == "/api/worker/pinned/download")
                return connection->respond(c.status, c.body);
            connection->respond(404, "not found");
        });
        auto configuration = service.currentLaunchConfiguration();
        configuration.httpAddress = address();
        // The download takes no configuration as an argument, in contrast to the account wait
        // above. It has to be stored with the service first, or the request would not go to the
        // scripted server.
        service.persistLaunchConfiguration(configuration);
        // The caller gets the daemon's own answer in every case, even after a recovery that
        // worked. The download itself does not try again; that is left to the verifier, which
        // needs to see the failure for it.
        EXPECT_EQ(test::failureTextOf([&] {
                      (void)test::runSync(service.seedRecovery().downloadPinnedObjectForRecovery("{}", 90));
                  }),
                  "renterd returned HTTP status " + std::to_string(c.status) + ": " + c.body);
        EXPECT_EQ(durableRestarts, c.restarts);
        EXPECT_EQ(readRecoveries, c.readRecoveriesRun);
        // The line is counted and not just searched for, so a restart that is logged twice or
        // logged without having been done fails the case.
        EXPECT_EQ(std::count(log.begin(), log.end(), test::LogEntry{"renterd", "action", restarting}),
                  c.restarts);
    }
}

TEST(WorkerAccountRefusal, onlyTheDaemonsResyncAndFundingAnswersCount)
{
    // The words are matched without regard to case and within a longer text, as with "not enough
    // funds (5)". Both conditions are needed: an HTTP error without a body does not count, and
    // neither does the same wording in an error of another kind.
    EXPECT_TRUE(
        isWorkerAccountNotReadyFailure(RenterdServiceError::httpStatus(500, "ACCOUNT REQUIRES RESYNC")));
    EXPECT_TRUE(isWorkerAccountNotReadyFailure(RenterdServiceError::httpStatus(500, "not enough funds (5)")));
    EXPECT_FALSE(isWorkerAccountNotReadyFailure(RenterdServiceError::httpStatus(500, std::nullopt)));
    EXPECT_FALSE(
        isWorkerAccountNotReadyFailure(RenterdServiceError::databaseMaintenanceFailure("requires sync")));
    // A 404 counts as "route not there yet" when its body is an HTML page, here with blanks before
    // it and an upper-case tag. A 404 with a JSON body comes from a route that is served, so it is
    // a real answer and must not be waited out.
    EXPECT_TRUE(
        isAutopilotRouteNotYetServed(RenterdServiceError::httpStatus(404, "  <HTML><body>404</body>")));
    EXPECT_FALSE(isAutopilotRouteNotYetServed(RenterdServiceError::httpStatus(404, "{\"error\":\"no\"}")));
}

// ---- with the daemon the program launches ----

struct SeedRecoveryWithDaemon : test::SupervisedDaemonFixture {
    fs::path database() const { return renterdMetadataDatabaseFile(configuration); }

    // Starts the daemon and returns once it answers. The ASSERT macros end just this helper and
    // not the calling test, so after a failed start the test goes on and its next checks fail as
    // well.
    void startAndWait()
    {
        ASSERT_TRUE(service->startRenterdIfAllowed(true, false, false));
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
    }

    // The daemon's own database, but taken on a fork: its cursor's height is on this chain, its block
    // (64 times `digit`) not. `sql` runs on the copy first.
    fs::path forkedCopyOfDatabase(char digit, const std::string& sql = "")
    {
        // `sql` is put directly before the UPDATE in one string, so it has to end with its own
        // semicolon. The result is a sound database in every other way, which leaves the unknown
        // block as the one reason to refuse it.
        const fs::path copy = home.path() / "recovered.sqlite";
        RenterdSQLiteConnection(database()).backupInto(copy);
        RenterdSQLiteConnection recovered(copy);
        // The height is raised to at least 1 because a cursor at 0 is refused as no cursor, and
        // that would end the test at an earlier check. Just the row with the largest id is
        // changed, as it is the one that is read.
        recovered.execute(sql + "UPDATE consensus_infos SET height = max(height, 1), block_id = X'" +
                          std::string(64, digit) +
                          "' WHERE id = (SELECT max(id) FROM consensus_infos);"
                          "PRAGMA journal_mode = DELETE;");
        return copy;
    }

    // A saved setup's database: the daemon's own, copied whole, with the height of its newest cursor.
    std::pair<fs::path, std::string> savedCopyOfDatabase()
    {
        // The journal mode is changed so that the copy is one complete file. Each connection here
        // is a temporary that closes at the end of its statement, so none is open when the path is
        // handed out.
        const fs::path copy = home.path() / "saved.sqlite";
        RenterdSQLiteConnection(database()).backupInto(copy);
        RenterdSQLiteConnection(copy).execute("PRAGMA journal_mode = DELETE;");
        // The cast gives the height as text, the form the log lines need and the type std::get
        // asks for below; an integer in that place would make it throw. An empty cursor table ends
        // in an exception from at(0).
        const auto rows = RenterdSQLiteConnection(copy).query(
            "SELECT CAST(height AS TEXT) FROM consensus_infos ORDER BY id DESC LIMIT 1;");
        return {copy, std::get<std::string>(rows.at(0).at(0))};
    }

    // A preparation that found the cursor at `height` in the history at once: the replacement begun
    // (ended here again), the status, and the lines of what it waited for and how it found the cursor.
    void expectCursorVerifiedDirectly(const std::string& height)
    {
        // The two log lines are counted to be there exactly once, which also excludes a second
        // round of waiting. The replacement being active is part of a success: from this moment
        // the caller may exchange the private state.
        EXPECT_TRUE(service->supervisor().isRenterdStateReplacementActive());
        EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
                  "Saved setup cursor verified; private state can be restored safely.");
        EXPECT_EQ(
            logged("Saved-setup restore is waiting for public Ziz3 Oreve history to retain exact cursor " +
                   height + " before changing private state."),
            1u);
        EXPECT_EQ(logged("Verified saved-setup cursor " + height +
                         " directly in retained public Ziz3 Oreve history before private state replacement."),
                  1u);
        // The preparation leaves the replacement open for a restore that follows. Here none does,
        // so the test ends it itself and does not leave the supervisor inside one.
        service->supervisor().endRenterdStateReplacement();
    }
};

TEST_F(SeedRecoveryWithDaemon, bootstrapRowsGoIntoTheDaemonsOwnDatabaseAndItComesBack)
{
    startAndWait();
    // This entry point edits the database of a daemon that is already stopped; the test below uses
    // the one that stops and restarts it itself.
    test::runSync(service->stopRenterd(true));
    const auto generation = service->liveStateDatabaseGeneration;
    test::runSync(service->seedRecovery().applyRecoveryBootstrapDatabase(
        goodScript(), {key('c'), key('d')}, {key('a'), key('b')}, configuration));
    // The generation marks figures read from an earlier state of the database as out of date. It
    // has to grow with the edit, or the service could go on showing counts from before the import.
    EXPECT_GT(service->liveStateDatabaseGeneration, generation);
    // The join counts a contract only if its host_id leads to an existing host, so 2 means that
    // both links hold in the daemon's real schema, and not just in the reduced one used by the
    // tests above.
    EXPECT_EQ(queryDatabase(
                  "SELECT COUNT(*) FROM contracts c JOIN hosts h ON h.id = c.host_id WHERE c.usability = 2 "
                  "AND c.fcid IN (" +
                  blob('c') + "," + blob('d') + ");"),
              "2");
    EXPECT_EQ(queryDatabase("SELECT COUNT(*) FROM ephemeral_accounts WHERE requires_sync = 0 AND host IN (" +
                            blob('a') + "," + blob('b') + ");"),
              "2");
    // Starting again is a check of its own: the real daemon has to accept the rows that were
    // written into its database.
    startAndWait();
}

TEST_F(SeedRecoveryWithDaemon, aRefusedLocatorNeverStopsTheDaemonAndAFailedEditBringsItBack)
{
    startAndWait();
    // The process number tells an untouched daemon from one that was stopped and started again,
    // which a plain "it answers" could not.
    const auto before = service->supervisor().managedProcess()->processIdentifier();
    const std::string hostile =
        "INSERT OR REPLACE INTO \"hosts\" (\"public_key\") VALUES (" + blob('7') + ");";
    // The request is well formed, with a matching checksum, but its row is for host 7 while host a
    // is the allowed one. It therefore passes the decoding, and the refusal comes during the edit,
    // when the daemon is already stopped.
    RenterdRecoveryBootstrapImportRequest request{
        4, encodeBase64(hostile), crypto::sha256Hex(crypto::bytesOf(hostile)), {key('c')}, {key('a')}};
    // The copy differs from the request in its version alone, which is checked before the script
    // is decoded. This is the refusal that must not cost a restart.
    auto stale = request;
    stale.version = 3;
    try {
        test::runSync(
            service->seedRecovery().importRecoveryBootstrapDatabase(stale, "{}", "/bundle/", "tessellarium"));
        ADD_FAILURE() << "a version 3 record was imported";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(error.what(), "Unsupported recovery bootstrap database version 3.");
    }
    EXPECT_TRUE(answers());
    EXPECT_EQ(service->supervisor().managedProcess()->processIdentifier(), before);

    const auto hosts = queryDatabase("SELECT COUNT(*) FROM hosts;");
    try {
        test::runSync(service->seedRecovery().importRecoveryBootstrapDatabase(request, "{}", "/bundle/",
                                                                              "tessellarium"));
        ADD_FAILURE() << "rows for another host were imported";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(error.what(),
                     "Recovery bootstrap holds a row for a host or contract it was not made for.");
    }
    // Here the daemon was stopped for the edit, so the test waits until it answers again and
    // compares no process number. The host count below shows that the failed edit left no row.
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
    EXPECT_EQ(queryDatabase("SELECT COUNT(*) FROM hosts;"), hosts);
}

TEST_F(SeedRecoveryWithDaemon, aRecoveredDatabaseWhoseBlockTheChainDoesNotHoldIsNeverInstalled)
{
    startAndWait();
    // The row added to the copy looks its bucket up by name, so the bucket has to exist before the
    // copy is made. Otherwise the lookup gives NULL for the object's bucket.
    test::runSync(service->ensureBucket("tessellarium", configuration.httpAddress,
                                        service->localAPIPassword(configuration)));
    const fs::path copy = forkedCopyOfDatabase(
        'E', "INSERT INTO objects (db_bucket_id, object_id, key, size) VALUES ((SELECT id FROM buckets "
             "WHERE name = 'tessellarium'), 'recovered-only', x'00', 1);");
    // Counted in the daemon's own database after the copy was made. The copy has one object more,
    // so an equal count at the end shows that it is not what the daemon runs on.
    const auto freshObjects = queryDatabase("SELECT COUNT(*) FROM objects;");
    try {
        test::runSync(service->seedRecovery().verifyRecoveredCursorInCompactConsensus(readWholeFile(copy)));
        ADD_FAILURE() << "a cursor the chain does not hold was installed";
    } catch (const RenterdServiceError& error) {
        EXPECT_TRUE(
            std::string(error.what()).starts_with("Compact consensus does not retain recovered cursor "))
            << error.what();
        // The sentence names the block by its first eight digits in lower case, although the copy
        // was written with an upper-case E.
        EXPECT_NE(std::string(error.what()).find(":eeeeeeee. Fresh renterd state was left unchanged"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
    EXPECT_EQ(queryDatabase("SELECT COUNT(*) FROM objects;"), freshObjects);
    // The refusal comes after the recovered database was in place for a while, so the rollback ran
    // and has to have removed its journal. One left behind would make a later start undo a
    // hand-over that is already undone.
    EXPECT_FALSE(recoveredMetadataRestoreJournalExists(configuration.dataDirectoryPath));
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
              "Recovered metadata was not committed; fresh state remains safe.");
    EXPECT_FALSE(service->liveState.get().isPreparingConsensusForRecoveredMetadata);
}

// A saved setup's database whose cursor this daemon's history keeps is proved with the daemon stopped
// and no start: the restore may go on, the replacement begun, and the log says the cursor was found
// directly.
TEST_F(SeedRecoveryWithDaemon, aSavedSetupCursorTheHistoryKeepsIsProvedWithoutStartingTheDaemon)
{
    startAndWait();
    const auto [copy, height] = savedCopyOfDatabase();

    test::runSync(service->seedRecovery().prepareSavedSetupHistory(copy));
    // Nothing starts the daemon again after success: it stays stopped so that the private state
    // can be exchanged under it.
    EXPECT_FALSE(service->liveState.get().isProcessRunning);
    expectCursorVerifiedDirectly(height);
}

// Inside a guarded Fresh Installation the same preparation proves the daemon absent instead of
// stopping it, verifies the capability around its steps, and (the cursor kept) says what it waited for
// and what it verified, begins the replacement and starts nothing.
TEST_F(SeedRecoveryWithDaemon, aGuardedPreparationProvesTheDaemonAbsentAndStartsNothing)
{
    startAndWait();
    const auto [copy, height] = savedCopyOfDatabase();
    // The guarded preparation proves that no daemon runs but does not stop one, so the test does
    // that first. The copy was taken before, while the daemon was still up.
    test::runSync(service->stopRenterd(true));
    int verifications = 0;
    int absenceProofs = 0;
    // Both callbacks only count. The proof of absence is a coroutine that ends at once, which
    // stands for "no daemon found"; a guard that found one would throw from here.
    RenterdSavedSetupHistoryGuard guard;
    guard.verify = [&] { ++verifications; };
    guard.proveDaemonAbsent = [&](std::stop_token) -> QCoro::Task<void> {
        ++absenceProofs;
        co_return;
    };
    test::runSync(service->seedRecovery().prepareSavedSetupHistory(copy, {}, guard));
    EXPECT_EQ(absenceProofs, 1);
    // A lower bound, as the number of steps may grow. What matters is that the capability is
    // verified again between the steps and not just once at the start.
    EXPECT_GE(verifications, 5);
    // Either no process object exists or it is not running; both count as stopped. The pointer is
    // tested first because it may be null.
    EXPECT_FALSE(service->supervisor().managedProcess() &&
                 service->supervisor().managedProcess()->isRunning());
    expectCursorVerifiedDirectly(height);
}

// A guarded preparation whose cursor the kept chain data lacks, or that finds no chain data, refuses at
// once: no daemon is started to fetch the history, and none is asked to start on the way out.
TEST_F(SeedRecoveryWithDaemon, aGuardedPreparationWithoutTheCursorInTheKeptHistoryRefusesAndStartsNothing)
{
    startAndWait();
    const fs::path copy = forkedCopyOfDatabase('E');
    test::runSync(service->stopRenterd(true));
    const fs::path consensus = fs::path(configuration.dataDirectoryPath) / "consensus.db";
    // Both cases end in the same sentence, but at different points. With chain data on disk the
    // daemon's absence is proved once before the history is read; with none there is nothing to
    // read, and the refusal comes before that proof, so its count is 0.
    const struct {
        const char* name;
        bool withChainData;
        int absenceProofs;
    } cases[] = {{"a cursor on another fork", true, 1}, {"no chain data", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.withChainData)
            fs::rename(consensus, home.path() / "consensus.db");
        int absenceProofs = 0;
        RenterdSavedSetupHistoryGuard guard;
        guard.verify = [] {};
        guard.proveDaemonAbsent = [&](std::stop_token) -> QCoro::Task<void> {
            ++absenceProofs;
            co_return;
        };
        EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] {
                      test::runSync(service->seedRecovery().prepareSavedSetupHistory(copy, {}, guard));
                  }),
                  "The retained public Ziz3 Oreve history does not contain the saved setup cursor; seedless "
                  "Fresh Installation restore retained B+F without launching an unauthenticated daemon.");
        EXPECT_EQ(absenceProofs, c.absenceProofs);
        EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
                  "Saved setup history preparation failed; current setup remains active.");
        EXPECT_FALSE(service->supervisor().isRenterdStateReplacementActive());
        EXPECT_FALSE(service->liveState.get().isPreparingConsensusForRecoveredMetadata);
        // A start asked for on the way out would be queued and not yet visible. Draining the event
        // loop lets it run first, so the check below cannot pass just by being too early.
        test::drainEventLoop();
        EXPECT_FALSE(service->supervisor().managedProcess() &&
                     service->supervisor().managedProcess()->isRunning());
        EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("Verified saved-setup");
        }));
        // Moved back for the sake of the fixture, so that the daemon's folder is complete again
        // after the last case.
        if (!c.withChainData)
            fs::rename(home.path() / "consensus.db", consensus);
    }
}

// A saved setup taken on another fork: the current setup's daemon is started to bring its history up,
// stopped and asked again; still missing, the preparation refuses with the cursor named, the daemon of
// the current setup comes back and nothing is replaced.
TEST_F(SeedRecoveryWithDaemon, aSavedSetupCursorTheHistoryNeverReachesLeavesTheCurrentSetupRunning)
{
    startAndWait();
    const fs::path copy = forkedCopyOfDatabase('E');
    try {
        test::runSync(service->seedRecovery().prepareSavedSetupHistory(copy));
        ADD_FAILURE() << "a cursor the chain does not hold was proved";
    } catch (const RenterdServiceError& error) {
        // The height between the two parts is left out of the comparison, because it depends on
        // how far the daemon's chain has come. The shortened block at the end is fixed by the
        // copy.
        const std::string text = error.what();
        EXPECT_TRUE(
            text.starts_with("The current compact Ziz3 Oreve history does not retain saved-setup cursor "))
            << text;
        EXPECT_TRUE(text.ends_with(":eeeeeeee. The active setup was not changed.")) << text;
    }
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
              "Saved setup history preparation failed; current setup remains active.");
    EXPECT_FALSE(service->supervisor().isRenterdStateReplacementActive());
    EXPECT_FALSE(service->liveState.get().isPreparingConsensusForRecoveredMetadata);
    // The status and the error could be right while the log still claimed a proof. No line may say
    // that the cursor was verified.
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("Verified saved-setup");
    }));
    // The daemon was stopped for the last look at its history, so it has to be started again
    // before it can answer.
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
}

// The customer's Cancel arrives while the preparation is asking the daemon, whose history turns out to
// reach the cursor's height in that very answer: the cancel was accepted ("your current setup stays
// active"), so it ends the preparation as a cancellation; nothing goes on to the cursor's proof. (No
// chain data on disk: the running daemon is asked at once, without a stop and a start first.)
TEST_F(SeedRecoveryWithDaemon, aCancelAcceptedWhileTheDaemonIsAskedWinsOverAHistoryReadyInItsAnswer)
{
    startAndWait();
    const fs::path copy = forkedCopyOfDatabase('E');
    const fs::path consensus = fs::path(configuration.dataDirectoryPath) / "consensus.db";
    fs::rename(consensus, home.path() / "consensus.db");
    bool accepted = false;
    // The observer runs while a request is being sent, before its answer can have arrived. It asks
    // for the cancellation at the first such moment within the preparation and, because of the
    // flag, not again after one was accepted.
    test::ExchangeObservation cancelDuringTheLoopsFirstQuestion(
        [&](http::ExchangeMoment moment, const http::Request&) {
            if (moment == http::ExchangeMoment::sending && !accepted &&
                service->liveState.get().isPreparingConsensusForRecoveredMetadata)
                accepted = service->seedRecovery().requestRecoveredMetadataPreparationCancellation();
        });
    // The expected text is taken from the error kind itself, so the test checks that the
    // preparation ended as a cancellation without repeating the sentence here.
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>(
                  [&] { test::runSync(service->seedRecovery().prepareSavedSetupHistory(copy)); }),
              RenterdServiceError::plain(RenterdServiceError::Kind::savedSetupRestoreCancelled).what());
    // Without this check the test could pass for the wrong reason, for instance if the request was
    // turned down and the preparation ended in some other way.
    EXPECT_TRUE(accepted);
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
              "Saved setup preparation cancelled; current setup remains active.");
    EXPECT_FALSE(service->liveState.get().isPreparingConsensusForRecoveredMetadata);
    EXPECT_FALSE(service->supervisor().isRenterdStateReplacementActive());
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); })) << "the current setup runs";
    fs::rename(home.path() / "consensus.db", consensus);
}

// A saved database without a sound cursor names no place in the chain: refused with the reader's
// sentence before anything is published, logged or stopped.
TEST_F(SeedRecoveryWithDaemon, aSavedSetupWithoutASoundCursorIsRefusedBeforeTheDaemonIsTouched)
{
    startAndWait();
    const auto before = service->supervisor().managedProcess()->processIdentifier();
    const struct {
        std::string edit;
        std::string refusal;
    } cases[] = {
        {"UPDATE consensus_infos SET height = 0",
         "Recovery renterd SQLite backup has no valid nonzero consensus cursor."},
        {"UPDATE consensus_infos SET height = 5, block_id = X'" + std::string(64, '0') + "'",
         "Recovery renterd SQLite backup has an invalid consensus block ID."},
    };
    // Each round builds the copy anew and takes its own baseline of the status and the log length.
    // The edit has no WHERE part of its own; it is added below, so that just the newest cursor is
    // spoiled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        const fs::path copy = home.path() / "saved.sqlite";
        fs::remove(copy);
        RenterdSQLiteConnection(database()).backupInto(copy);
        RenterdSQLiteConnection(copy).execute(c.edit + " WHERE id = (SELECT max(id) FROM consensus_infos);"
                                                       "PRAGMA journal_mode = DELETE;");
        const auto status = service->liveState.get().recoveredMetadataRestoreStatus;
        const auto lines = log.size();
        try {
            test::runSync(service->seedRecovery().prepareSavedSetupHistory(copy));
            ADD_FAILURE() << "an unsound cursor was prepared for";
        } catch (const RenterdServiceError& error) {
            EXPECT_STREQ(error.what(), c.refusal.c_str());
        }
        EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus, status);
        // An unchanged number of lines means that not even the "waiting for history" message was
        // written. The person sees the refusal alone, and the daemon's process number below stays
        // the same.
        EXPECT_EQ(log.size(), lines);
        EXPECT_TRUE(answers());
        EXPECT_EQ(service->supervisor().managedProcess()->processIdentifier(), before);
    }
}

// A recovered database put in place of the daemon's: once it is in place, the service has forgotten
// the chain and wallet figures it read from the replaced database, so the catch-up wait judges only the
// daemon that runs on the recovered one; the hand-over then commits.
TEST_F(SeedRecoveryWithDaemon, theRecoveredDaemonIsJudgedOnlyOnWhatItReportsItself)
{
    startAndWait();
    test::runSync(service->ensureBucket("tessellarium", configuration.httpAddress,
                                        service->localAPIPassword(configuration)));
    // Fills the live state with figures from the database that is about to be replaced. The two
    // assertions after it make sure that there is something to forget; without them the empty
    // values seen later would prove nothing.
    test::runSync(service->liveStateRefresher().refreshLiveState(configuration,
                                                                 service->localAPIPassword(configuration)));
    ASSERT_TRUE(service->liveState.get().isConsensusSynced);
    ASSERT_TRUE(service->liveState.get().blockHeight);
    // The copy is not changed apart from its journal mode, so its cursor is on the daemon's own
    // chain and the hand-over can succeed.
    const fs::path copy = home.path() / "recovered.sqlite";
    RenterdSQLiteConnection(database()).backupInto(copy);
    RenterdSQLiteConnection(copy).execute("PRAGMA journal_mode = DELETE;");
    const auto generation = service->liveStateDatabaseGeneration;
    std::optional<RenterdLiveState> atRestart;
    std::optional<std::uint64_t> generationAtRestart;
    // Takes a snapshot at the first restart only. Later steps fill the live state again with the
    // new daemon's figures, so reading it after the run would be too late.
    setRecoveredMetadataHandOverObserverForTesting([&](std::string_view step) {
        if (step == "daemon-restarted" && !atRestart) {
            atRestart = service->liveState.get();
            generationAtRestart = service->liveStateDatabaseGeneration;
        }
    });
    // Takes the observer away on every way out of the test, also when an ASSERT returns early or
    // the hand-over throws. It is declared after the two snapshots the lambda writes to and so
    // runs before they are destroyed.
    struct ObserverReset {
        ~ObserverReset() { setRecoveredMetadataHandOverObserverForTesting(nullptr); }
    } observerReset;

    test::runSync(service->seedRecovery().verifyRecoveredCursorInCompactConsensus(readWholeFile(copy)));
    ASSERT_TRUE(atRestart);
    // The generation has moved on and the figures are empty at the moment of the restart. If the
    // old "synced" flag were still set here, the wait could end before the recovered daemon had
    // reported anything.
    EXPECT_GT(*generationAtRestart, generation);
    EXPECT_FALSE(atRestart->isConsensusSynced);
    EXPECT_FALSE(atRestart->hasLoadedWalletState);
    EXPECT_FALSE(atRestart->blockHeight);
    EXPECT_FALSE(atRestart->walletScanHeight);
    EXPECT_EQ(atRestart->recoveredMetadataRestoreStatus, "Replaying the short recovered metadata gap.");
    // The journal's absence together with the status below marks the commit: from here on there is
    // no way back to the replaced database.
    EXPECT_FALSE(recoveredMetadataRestoreJournalExists(configuration.dataDirectoryPath));
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
              "Recovered metadata is synced against compact consensus.");
}

// The same hand-over under a Fresh Installation's capability: the capability is verified before and
// after the waits, the daemon is stopped and started again only through the guard's protected steps
// (never the ordinary stop or start), and the refused cursor still takes the way back. A capability
// that no longer verifies stops the hand-over before anything is stopped.
TEST_F(SeedRecoveryWithDaemon, aGuardedHandOverStopsAndRestartsOnlyThroughItsProtectedSteps)
{
    startAndWait();
    test::runSync(service->ensureBucket("tessellarium", configuration.httpAddress,
                                        service->localAPIPassword(configuration)));
    const fs::path copy = forkedCopyOfDatabase('D');
    std::vector<std::string> steps;
    bool verifies = true;
    // Each callback writes its name into one list, so the test can check the order of the steps
    // and not just how often they ran. The service is still used inside them, but an ordinary stop
    // or start made outside the guard leaves no entry or brings one too few.
    RenterdRecoveredMetadataGuard guard;
    guard.verify = [&] {
        steps.push_back("verify");
        if (!verifies)
            throw BackupEngineError::stageFailed(
                "Fresh Installation owner freeze",
                "The Fresh Installation owner-freeze capability did not match.");
    };
    guard.stopProtectedDaemon = [&](std::stop_token) -> QCoro::Task<void> {
        steps.push_back("protected stop");
        co_await service->stopRenterd(true);
    };
    guard.relaunchProtectedDaemon = [&](std::stop_token) -> QCoro::Task<void> {
        steps.push_back("protected relaunch");
        (void)service->startRenterdIfAllowed(true, false, false);
        co_return;
    };
    // The waits read the chain position through the guard, never the live state; repeated polls show as
    // one step.
    std::optional<std::string> readFailure;
    guard.readChainState = [&](std::stop_token stop)
        -> QCoro::Task<std::pair<RenterdConsensusStateResponse, RenterdWalletStateResponse>> {
        if (steps.empty() || steps.back() != "chain read")
            steps.push_back("chain read");
        if (readFailure)
            throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed,
                                                *readFailure);
        const auto password = service->localAPIPassword(configuration);
        auto consensus =
            co_await service->client().getConsensusState(configuration.httpAddress, password, stop);
        auto wallet = co_await service->client().getWalletState(configuration.httpAddress, password, stop);
        co_return std::pair{consensus, wallet};
    };
    // Catches any standard exception, because the errors come from two families: the failed
    // capability is a BackupEngineError, the others are service errors. The bytes are read anew
    // for each run.
    const auto handOver = [&] {
        return test::failureTextOf<std::exception>([&] {
            test::runSync(service->seedRecovery().verifyRecoveredCursorInCompactConsensus(readWholeFile(copy),
                                                                                          guard, {}));
        });
    };

    verifies = false;
    EXPECT_EQ(handOver(),
              "Fresh Installation owner freeze failed. The Fresh Installation owner-freeze capability "
              "did not match.");
    // One entry: the capability is verified first, and its failure ends the hand-over before the
    // chain is read or the daemon stopped.
    EXPECT_EQ(steps, std::vector<std::string>{"verify"});
    EXPECT_TRUE(answers());

    verifies = true;
    steps.clear();
    const auto text = handOver();
    EXPECT_TRUE(text.starts_with("Compact consensus does not retain recovered cursor ")) << text;
    EXPECT_NE(text.find(":dddddddd. Fresh renterd state was left unchanged"), std::string::npos) << text;
    // The order to keep: verify, wait by reading the chain, stop, verify again after the waits,
    // and then for the refused cursor a stop and a relaunch. Missing the second verification would
    // let a capability that ended during the waits go unnoticed.
    const std::vector<std::string> expected{"verify", "chain read",     "protected stop",
                                            "verify", "protected stop", "protected relaunch"};
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(recoveredMetadataRestoreJournalExists(configuration.dataDirectoryPath));
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
              "Recovered metadata was not committed; fresh state remains safe.");
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));

    // A read the protected daemon refuses ends the wait with its own error, before anything is stopped,
    // and leaves the preparation idle.
    readFailure = "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.";
    steps.clear();
    EXPECT_EQ(handOver(), *readFailure);
    // The extra parentheses are for the macro, which would otherwise split its arguments at the
    // comma between the braces.
    EXPECT_EQ(steps, (std::vector<std::string>{"verify", "chain read"}));
    EXPECT_FALSE(service->liveState.get().isPreparingConsensusForRecoveredMetadata);
    EXPECT_FALSE(recoveredMetadataRestoreJournalExists(configuration.dataDirectoryPath));
    EXPECT_TRUE(answers());

    // A guard that cannot read the protected daemon cannot wait at all: nothing is stopped.
    guard.readChainState = nullptr;
    // Without the reader callback there is no falling back to the ordinary live state: the
    // hand-over ends after the first verification, with the same sentence as for a daemon that
    // cannot be reached.
    steps.clear();
    EXPECT_EQ(handOver(),
              "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");
    EXPECT_EQ(steps, std::vector<std::string>{"verify"});
    EXPECT_TRUE(answers());
}

TEST_F(SeedRecoveryWithDaemon, theReleaseRunsOnceRemovesTheBoundaryAndRestartsTheDaemon)
{
    persistNoSpendBoundary(configuration);
    startAndWait();
    EXPECT_TRUE(service->supervisor().isRecoveryLabSeedRecoveryMode() ||
                hasRecoveryLabContractFormationMarker(configuration));

    // The task is kept and not yet waited for. It has already run up to its first suspension,
    // which is why the flag is set on the next line and the second call meets a release under way.
    auto first = service->seedRecovery().enableRecoveredAccount(false, true, "Recovered account released.");
    ASSERT_TRUE(service->seedRecovery().isEnablingRecoveredAccount());
    try {
        test::runSync(service->seedRecovery().enableRecoveredAccount(false, true, "A second release."));
        ADD_FAILURE() << "a second release ran beside the first";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(error.what(), "Seed recovery is already activating the recovered account.");
    }
    // The refused second call must not have disturbed the first, which is now driven to its end.
    // The two counts below show that one message was logged and the other never.
    test::runSync(std::move(first));

    // The boundary has three parts, and the release has to lift all of them: the marker files, the
    // supervisor's mode and the protection shown in the live state. One left behind would keep the
    // account blocked after a restart or in the display.
    EXPECT_FALSE(hasRecoveryLabContractFormationMarker(configuration));
    EXPECT_FALSE(service->supervisor().isRecoveryLabSeedRecoveryMode());
    EXPECT_FALSE(service->liveState.get().isContractFormationProtected);
    EXPECT_EQ(logged("Recovered account released."), 1u);
    EXPECT_EQ(logged("A second release."), 0u);
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
}

// A seed from the person goes in behind the no-spend boundary: the markers, the mode and the published
// protection are in force before anything runs with the new seed, the stored seed is proved by its
// account, and the daemon comes back with it and its autopilot off.
TEST_F(SeedRecoveryWithDaemon, anInstalledSeedRunsOnlyBehindTheNoSpendBoundary)
{
    startAndWait();
    const auto before = *readCachedActiveWalletSeed();
    // A phrase of blanks and a line break is empty once trimmed. It is refused before the stored
    // seed or the markers are touched, which the two checks after it confirm.
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] {
                  test::runSync(service->seedRecovery().installArchivedSeed(" \n ", nullptr, true));
              }),
              "The archived seed phrase is empty.");
    EXPECT_EQ(readCachedActiveWalletSeed(), before);
    EXPECT_FALSE(hasRecoveryLabContractFormationMarker(configuration));

    // A real phrase made by the daemon's own seed command, since the install derives an account
    // from it and a made-up text might not pass.
    const auto entered = runDaemonSeedCommand(service->supervisor().bundledDaemonExecutableURL()).recoveryPhrase;
    bool boundaryWasInForce = false;
    test::runSync(service->seedRecovery().installArchivedSeed(
        "  " + uppercasedPOSIX(entered) + " ",
        [&] {
            // The hook runs inside the install, after the seed is stored and before the daemon is
            // started. All four conditions are read at that one moment, since checking them after
            // the install would not show that they came first.
            boundaryWasInForce = hasRecoveryLabContractFormationMarker(configuration) &&
                                 service->supervisor().isRecoveryLabSeedRecoveryMode() &&
                                 service->liveState.get().isContractFormationProtected &&
                                 readCachedActiveWalletSeed() == normalizedSeedPhrase(entered);
        },
        true));
    EXPECT_TRUE(boundaryWasInForce);
    // The phrase was entered in upper case with blanks around it but is stored in its normal form.
    // The account ID below is derived from that same form, so both entries belong to one account.
    EXPECT_EQ(readCachedActiveWalletSeed(), normalizedSeedPhrase(entered));
    EXPECT_TRUE(hasRecoveryLabContractFormationMarker(configuration));
    EXPECT_TRUE(service->liveState.get().isContractFormationProtected);
    EXPECT_EQ(service->liveState.get().accountState.identity->accountID, deriveAccountID(normalizedSeedPhrase(entered)));
    EXPECT_EQ(logged("Recovery Lab installed an archived funded seed with renterd autopilot contract formation "
                     "disabled."),
              1u);
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
}

// A seed whose daemon the start decision will not queue (here the internet policy holds the network) is
// not reported as installed: the install says so, the seed and its launch settings stay for the retry,
// and the boundary stays in force for whatever starts the daemon later.
TEST_F(SeedRecoveryWithDaemon, anInstalledSeedWhoseDaemonCannotBeQueuedIsReportedAndKeepsTheBoundary)
{
    startAndWait();
    const auto entered =
        runDaemonSeedCommand(service->supervisor().bundledDaemonExecutableURL()).recoveryPhrase;
    // Closes the network by policy, so that the start decision says no without any fault in the
    // seed or the daemon. It is set after the first start, which had to go through.
    service->isNetworkSuspendedByInternetPolicy.set(true);
    bool hookRan = false;
    EXPECT_EQ(
        test::failureTextOf<RenterdServiceError>([&] {
            test::runSync(service->seedRecovery().installArchivedSeed(
                entered, [&] { hookRan = true; }, true));
        }),
        "Tessellarium could not queue the protected Ziz3 Oreve process after installing the recovered seed.");
    // The hook still ran, so the failure came at the very last step. Everything before it is done
    // and stays: the stored seed, the account and the boundary.
    EXPECT_TRUE(hookRan);
    EXPECT_EQ(readCachedActiveWalletSeed(), normalizedSeedPhrase(entered));
    EXPECT_EQ(service->liveState.get().accountState.identity->accountID,
              deriveAccountID(normalizedSeedPhrase(entered)));
    EXPECT_TRUE(hasRecoveryLabContractFormationMarker(configuration));
    EXPECT_TRUE(service->supervisor().isRecoveryLabSeedRecoveryMode());
    // The log reports the seed as installed although the call failed, because that part is true.
    // The error speaks of the start alone.
    EXPECT_EQ(
        logged("Recovery Lab installed an archived funded seed with renterd autopilot contract formation "
               "disabled."),
        1u);
    // Nothing answers with the new seed: the stop before the install was the last the daemon did.
    EXPECT_FALSE(service->liveState.get().isProcessRunning);
    // Set back so that the rest of the fixture's work is not held up by the closed network.
    service->isNetworkSuspendedByInternetPolicy.set(false);
}

// The commit hands the account back only once consensus and wallet are ready; before that it changes
// nothing, and the boundary stays.
TEST_F(SeedRecoveryWithDaemon, theCommitRefusesUntilConsensusAndWalletAreReadyAndArmsNothing)
{
    persistNoSpendBoundary(configuration);
    startAndWait();
    // Each round makes just one of the two conditions true. A commit that looked at either of them
    // alone would pass one of the rounds and be caught here.
    for (const auto& [synced, loaded] : {std::pair{true, false}, std::pair{false, true}}) {
        service->updateLiveState([synced, loaded](RenterdLiveState& state) {
            state.isConsensusSynced = synced;
            state.hasLoadedWalletState = loaded;
        });
        EXPECT_EQ(test::failureTextOf<RenterdServiceError>(
                      [&] { test::runSync(service->seedRecovery().commitRecoveredAccountState()); }),
                  "Seed recovery restored metadata, but Ziz3 Oreve consensus or wallet state is not ready yet. "
                  "Tessellarium preserved recovery protection and did not enable paid work.");
        EXPECT_TRUE(hasRecoveryLabContractFormationMarker(configuration));
        // A refused commit must not leave the later restart armed or announced, as that would
        // restart the daemon for a recovery that was not completed.
        EXPECT_FALSE(service->configurationPolicy().isPostRecoveryResourceRestartArmed);
        EXPECT_FALSE(service->liveState.get().isPostRecoveryResourceRestartPending);
    }
}

// The restart after a committed recovery: it holds the gate as maintenance, restarts the daemon once
// and counts it; a gate that is busy, or a daemon that is not idle and healthy, leaves it armed and the
// daemon as it is.
TEST_F(SeedRecoveryWithDaemon, thePostRecoveryRestartRestartsAnIdleHealthyDaemonOnceAndOtherwiseStaysArmed)
{
    // The gate's environment keeps plain pointers to the freeze gate, the relief coordinator and
    // the settings. They are declared before the gate and so outlive it.
    TessellariumOwnerMutationFreezeGate freeze(home.path() / "no-marker");
    TessellariumIdleMemoryReliefCoordinator relief([] {});
    TessellariumOperationGate::Environment environment;
    environment.settings = &settings;
    environment.freezeGate = &freeze;
    environment.idleRelief = &relief;
    environment.relieveMemory = [] {};
    environment.runtimeFolder = [this] { return std::optional<std::filesystem::path>(home.path()); };
    TessellariumOperationGate gate(std::move(environment));
    // The check ends at once without an error, so that no network condition decides whether the
    // gate may be taken.
    gate.setNetworkOperationCheck([](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
    installPostRecoveryResourceRestart(*service, gate);
    startAndWait();
    // The live state is written by hand from here on. A refresh running in the background could
    // replace the values between setting them and the restart's decision.
    service->liveStateRefresher().stopRefresh();
    auto& policy = service->configurationPolicy();
    policy.isPostRecoveryResourceRestartArmed = true;
    // Sets everything the restart asks for: a running and synced daemon, and one protected object
    // that is present, not missing, with full health and a recent calculation time. It is called
    // before each attempt, so both start from the same state.
    const auto idleAndHealthy = [&] {
        service->updateLiveState([](RenterdLiveState& s) {
            s.isProcessRunning = true;
            s.isApiResponsive = true;
            s.isConsensusSynced = true;
            s.isPostRecoveryResourceRestartPending = true;
            s.protectedObjectHealthCalculatedAt = now();
            s.isProtectedObjectReferenceSetComplete = true;
            s.protectedObjectReferenceCount = 1;
            s.protectedObjectPresentCount = 1;
            s.protectedObjectMissingCount = 0;
            s.protectedObjectUnresolvedHealthCount = 0;
            s.protectedObjectMinimumHealth = 1.0;
        });
    };
    // Schedules the restart and waits until the attempt is over, whether it restarted the daemon
    // or not. The outcome is read from the state afterwards, since the schedule call itself
    // returns nothing to check.
    const auto run = [&] {
        policy.schedulePostRecoveryResourceRestart();
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return !policy.isPostRecoveryResourceRestartRunning(); }));
    };
    const auto pid = service->supervisor().managedProcess()->processIdentifier();

    // The gate is busy with a backup: nothing is stopped, the restart stays armed.
    gate.beginReflectedOperation(TessellariumOperationKind::backup, "Backing up.");
    idleAndHealthy();
    run();
    gate.finishReflectedOperation(TessellariumOperationKind::backup);
    EXPECT_TRUE(policy.isPostRecoveryResourceRestartArmed);
    EXPECT_EQ(service->supervisor().managedProcess()->processIdentifier(), pid);
    // The count stays at 0 because the attempt was given up before it touched the daemon. Since
    // the restart is still armed, the next attempt needs no new arming.
    EXPECT_EQ(service->liveState.get().postRecoveryResourceRestartCount, 0);

    idleAndHealthy();
    run();
    EXPECT_FALSE(policy.isPostRecoveryResourceRestartArmed);
    const auto& state = service->liveState.get();
    EXPECT_FALSE(state.isPostRecoveryResourceRestartPending);
    EXPECT_EQ(state.postRecoveryResourceRestartCount, 1);
    EXPECT_TRUE(state.lastPostRecoveryResourceRestartAt.has_value());
    EXPECT_EQ(logged("Ziz3 Oreve released seed-recovery working memory after repair completed."), 1u);
    // A new process answered its API (the restart waited for it).
    ASSERT_TRUE(service->supervisor().managedProcess());
    // A different process number is the proof that the daemon was really replaced, and not just
    // the counter raised.
    EXPECT_NE(service->supervisor().managedProcess()->processIdentifier(), pid);
    // The restart has to give the gate back when it is done. If it stayed in maintenance, the next
    // backup or restore would find it busy.
    EXPECT_EQ(gate.state().activeKind, TessellariumOperationKind::idle);
}

} // namespace
} // namespace tess
