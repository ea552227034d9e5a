/*
 * Brings a recovery script's rows into the daemon's database without running the script as SQL.
 * Decoding checks version, checksum and encoding; the parser accepts one narrow INSERT grammar and
 * yields typed rows; the importer writes these through statements of its own with bound values.
 * Row ids differ between databases, so host rows go first and fill a map from carried to local ids
 * that later rows are rewritten with. Rows, follow-up updates and the final verification share one
 * transaction, begun after a backup copy, so a failure at any of these steps rolls all of them
 * back.
 */
#include "renterd/seedrecovery/RenterdRecoveryBootstrapImport.h"

#include "platform/base/AsciiText.h"
#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
#include "platform/base/Utf8.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/maintenance/RenterdMaintenanceBackups.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

namespace tess {

namespace {

namespace fs = std::filesystem;

RenterdServiceError bootstrapFailure(std::string text)
{
    return RenterdServiceError::databaseMaintenanceFailure(std::move(text));
}

RenterdServiceError refusedScript()
{
    return bootstrapFailure("Recovery bootstrap SQL script holds a statement Tessellarium does not accept.");
}

// ---- the script's grammar: INSERT OR {REPLACE|IGNORE} INTO name (names) VALUES (literals), ...; ----

class ScriptReader {
public:
    // The reader keeps a view and not a copy, so the script text must outlive it.
    explicit ScriptReader(std::string_view text) : text_(text) {}

    bool atEnd()
    {
        skipBlanks();
        return position_ == text_.size();
    }

    // The word must be given in upper case, since just the script's side is converted: "insert"
    // matches INSERT. After a mismatch the blanks before the word stay skipped, which is why
    // acceptWord restores the position itself.
    void expectWord(std::string_view word)
    {
        skipBlanks();
        if (text_.size() - position_ < word.size())
            throw refusedScript();
        for (std::size_t i = 0; i < word.size(); ++i)
            if (asciiUppercased(text_[position_ + i]) != word[i])
                throw refusedScript();
        position_ += word.size();
        // A keyword ends where a name character would continue it.
        if (position_ < text_.size() && isNameCharacter(text_[position_]))
            throw refusedScript();
    }

    // Tries a word without committing to it: on a refusal the position returns to where it was,
    // blanks included, so the caller can try another form from the same place.
    bool acceptWord(std::string_view word)
    {
        const auto saved = position_;
        try {
            expectWord(word);
            return true;
        } catch (const RenterdServiceError&) {
            position_ = saved;
            return false;
        }
    }

    void expect(char c)
    {
        if (!accept(c))
            throw refusedScript();
    }

    // Blanks are skipped even when the character is not there. That does no harm, as the other
    // readers skip them too.
    bool accept(char c)
    {
        skipBlanks();
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }

    std::string name()
    {
        skipBlanks();
        std::string result;
        // A quoted name may hold any character and writes a quote by doubling it, so "a""b" reads
        // as a"b. Such a name is compared with the known tables, or with the table's real columns,
        // before it goes into a statement.
        if (accept('"')) {
            for (;;) {
                if (position_ >= text_.size())
                    throw refusedScript();
                const char c = text_[position_++];
                if (c == '"') {
                    if (position_ < text_.size() && text_[position_] == '"') {
                        result += '"';
                        ++position_;
                        continue;
                    }
                    break;
                }
                result += c;
            }
        } else {
            while (position_ < text_.size() && isNameCharacter(text_[position_]))
                result += text_[position_++];
        }
        // Covers both an empty pair of quotes and a bare name that does not begin with a name
        // character.
        if (result.empty())
            throw refusedScript();
        return result;
    }

    // The first character decides the type: a quote starts text, X directly followed by a quote
    // starts a blob, then NULL is tried, and what remains must be a number. Expressions and
    // function calls thus have no way in.
    RenterdSQLiteValue literal()
    {
        skipBlanks();
        if (position_ >= text_.size())
            throw refusedScript();
        const char c = text_[position_];
        if (c == '\'')
            return RenterdSQLiteValue(quotedText());
        if ((c == 'X' || c == 'x') && position_ + 1 < text_.size() && text_[position_ + 1] == '\'') {
            // Steps over the X so that quotedText starts on the opening quote, as it expects.
            ++position_;
            const auto hex = quotedText();
            auto bytes = crypto::bytesFromHex(hex);
            if (!bytes)
                throw refusedScript();
            return RenterdSQLiteBlob{std::move(*bytes)};
        }
        if (acceptWord("NULL"))
            return RenterdSQLiteNull{};
        return number();
    }

private:
    static bool isNameCharacter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }

    void skipBlanks()
    {
        while (position_ < text_.size() &&
               (text_[position_] == ' ' || text_[position_] == '\n' || text_[position_] == '\r' || text_[position_] == '\t'))
            ++position_;
    }

    // The position must stand on the opening quote. A doubled quote inside stands for one, so
    // 'it''s' gives it's, and text that ends before the closing quote is refused.
    std::string quotedText()
    {
        ++position_; // the opening quote
        std::string result;
        for (;;) {
            if (position_ >= text_.size())
                throw refusedScript();
            const char c = text_[position_++];
            if (c == '\'') {
                if (position_ < text_.size() && text_[position_] == '\'') {
                    result += '\'';
                    ++position_;
                    continue;
                }
                return result;
            }
            result += c;
        }
    }

    // Reads an integer or a real: -12 stays an integer, while 1.5e3 and 5. become reals. At least
    // one digit must come before a point and after an exponent, so .5 and 1e are refused.
    RenterdSQLiteValue number()
    {
        const auto start = position_;
        if (position_ < text_.size() && (text_[position_] == '-' || text_[position_] == '+'))
            ++position_;
        const auto digits = [&] {
            const auto from = position_;
            while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9')
                ++position_;
            return position_ - from;
        };
        if (digits() == 0)
            throw refusedScript();
        bool isReal = false;
        if (position_ < text_.size() && text_[position_] == '.') {
            ++position_;
            isReal = true;
            digits();
        }
        if (position_ < text_.size() && (text_[position_] == 'e' || text_[position_] == 'E')) {
            ++position_;
            isReal = true;
            if (position_ < text_.size() && (text_[position_] == '-' || text_[position_] == '+'))
                ++position_;
            if (digits() == 0)
                throw refusedScript();
        }
        std::string token(text_.substr(start, position_ - start));
        if (isReal)
            return asciiStrtod(token.c_str());
        // std::from_chars takes a leading minus but no plus.
        if (token.front() == '+')
            token.erase(0, 1);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        // An integer beyond 64 bits, such as 9223372036854775808, is refused and not rounded to a
        // real.
        if (error != std::errc() || end != token.data() + token.size())
            throw refusedScript();
        return value;
    }

    std::string_view text_;
    // Never passes the end of the text, and expectWord relies on this when it subtracts the
    // position from the size.
    std::size_t position_ = 0;
};

// The order is part of the format: the parser accepts tables in this sequence alone, and the row
// applier depends on hosts being first.
constexpr const char* kTables[] = {"hosts", "host_addresses", "contracts", "ephemeral_accounts"};

// ---- applying the rows ----

using KeySet = std::set<std::vector<std::uint8_t>>;

// Turns the expected keys into 32-byte values for comparison with the blobs of the rows.
// Upper-case digits are refused, and so is a repeated key, which keeps the set as large as the
// list that verify counts against.
KeySet keySet(const std::vector<std::string>& hexes)
{
    KeySet keys;
    for (const auto& hex : hexes) {
        const bool lowerHexDigits = std::all_of(hex.begin(), hex.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
        auto bytes = hex.size() == 64 && lowerHexDigits ? crypto::bytesFromHex(hex) : std::nullopt;
        if (!bytes || !keys.insert(std::move(*bytes)).second)
            throw bootstrapFailure("Recovery bootstrap lists a contract ID or host key that is not 64 unique hexadecimal digits.");
    }
    return keys;
}

// Writes parsed rows inside the caller's transaction. It holds references, so the connection and
// both key sets must outlive it, and one applier must serve all statements because the host map
// grows in the first and is read by the later ones.
struct RowApplier {
    RenterdSQLiteConnection& connection;
    const KeySet& contracts;
    const KeySet& hosts;
    // The host row ids the script's rows carried, to the ids of the same hosts in this database.
    std::map<std::int64_t, std::int64_t> hostIDs;

    static std::optional<std::size_t> indexOf(const std::vector<std::string>& columns, const std::string& name)
    {
        const auto found = std::find(columns.begin(), columns.end(), name);
        if (found == columns.end())
            return std::nullopt;
        return static_cast<std::size_t>(found - columns.begin());
    }

    // Gives a reference into the row, valid while that element is unchanged. An absent column and
    // a value that is not a blob raise the same error.
    static const std::vector<std::uint8_t>& blobAt(const std::vector<RenterdSQLiteValue>& row,
                                                   std::optional<std::size_t> index)
    {
        const auto* blob = index ? std::get_if<RenterdSQLiteBlob>(&row[*index]) : nullptr;
        if (!blob)
            throw bootstrapFailure("Recovery bootstrap holds a row without its host key, contract ID or account ID.");
        return blob->bytes;
    }

    static RenterdServiceError foreignRow()
    {
        return bootstrapFailure("Recovery bootstrap holds a row for a host or contract it was not made for.");
    }

    // Updates the row with the key when there is one, otherwise inserts a new row; the current row id.
    // The carried id never reaches the table.
    std::int64_t upsert(const std::string& table, const std::vector<std::string>& columns,
                        const std::vector<RenterdSQLiteValue>& row, const std::string& keyColumn,
                        const std::vector<std::uint8_t>& key)
    {
        std::vector<std::string> names;
        std::vector<RenterdSQLiteValue> values;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // The carried id belongs to the database the script was made from and could already
            // name another row here.
            if (columns[i] == "id")
                continue;
            names.push_back(columns[i]);
            values.push_back(row[i]);
        }
        const auto existing = connection.query("SELECT id FROM " + quotedSQLiteName(table) + " WHERE " +
                                                   quotedSQLiteName(keyColumn) + " = ?1;",
                                               {RenterdSQLiteBlob{key}});
        if (!existing.empty()) {
            const auto id = std::get<std::int64_t>(existing.front().front());
            std::string sql = "UPDATE " + quotedSQLiteName(table) + " SET ";
            // With two columns a and b this gives SET "a" = ?1, "b" = ?2 WHERE id = ?3, and the
            // row id is appended to the values last to match. Columns the script does not name
            // keep their present values. The list is never empty, because the callers have found
            // the key column in the row.
            for (std::size_t i = 0; i < names.size(); ++i)
                sql += (i ? ", " : "") + quotedSQLiteName(names[i]) + " = ?" + std::to_string(i + 1);
            sql += " WHERE id = ?" + std::to_string(names.size() + 1) + ";";
            values.emplace_back(id);
            connection.query(sql, values);
            return id;
        }
        insert(table, names, values);
        // Has to follow the insert directly, as another insert on this connection would change the
        // answer.
        return connection.lastInsertRowID();
    }

    // Names go into the statement quoted and values are bound by position, so both lists must have
    // the same length and order.
    void insert(const std::string& table, const std::vector<std::string>& names,
                const std::vector<RenterdSQLiteValue>& values)
    {
        std::string sql = "INSERT INTO " + quotedSQLiteName(table) + " (";
        std::string marks;
        for (std::size_t i = 0; i < names.size(); ++i) {
            sql += (i ? ", " : "") + quotedSQLiteName(names[i]);
            marks += (i ? ", ?" : "?") + std::to_string(i + 1);
        }
        connection.query(sql + ") VALUES (" + marks + ");", values);
    }

    void apply(const RenterdRecoveryBootstrapStatement& statement)
    {
        // Column names end up in SQL text, so each must be a column the table really has. None may
        // repeat, so one index stands for one value of the row.
        const auto known = connection.columnNames(statement.table);
        std::set<std::string> seen;
        for (const auto& column : statement.columns)
            if (std::find(known.begin(), known.end(), column) == known.end() || !seen.insert(column).second)
                throw bootstrapFailure("Recovery bootstrap names a column " + statement.table + " does not have.");
        const auto& columns = statement.columns;
        const auto idColumn = indexOf(columns, "id");
        // A copy, because carried host ids in it are overwritten with local ones.
        for (auto row : statement.rows) {
            if (row.size() != columns.size())
                throw refusedScript();
            if (statement.table == "hosts") {
                const auto& key = blobAt(row, indexOf(columns, "public_key"));
                if (!hosts.contains(key))
                    throw foreignRow();
                const auto id = upsert("hosts", columns, row, "public_key", key);
                // If the script's host 7 is host 3 here, the map gets 7 to 3, and an address or
                // contract that says 7 is written with 3. Without an id column nothing is mapped,
                // and an address for that host is then refused.
                if (idColumn)
                    if (const auto* carried = std::get_if<std::int64_t>(&row[*idColumn]))
                        hostIDs[*carried] = id;
            } else if (statement.table == "host_addresses") {
                const auto hostColumn = indexOf(columns, "db_host_id");
                const auto* carried = hostColumn ? std::get_if<std::int64_t>(&row[*hostColumn]) : nullptr;
                if (!carried || !hostIDs.contains(*carried))
                    throw bootstrapFailure("Recovery bootstrap holds a host address for a host it does not carry.");
                // Done before the comparison below, so that existing addresses are matched by the
                // local host id.
                row[*hostColumn] = hostIDs.at(*carried);
                std::vector<std::string> names;
                std::vector<RenterdSQLiteValue> values;
                std::string match;
                for (std::size_t i = 0; i < columns.size(); ++i) {
                    // Two addresses are the same when all carried columns but these two agree. The
                    // comparison uses IS and not =, because NULL = NULL is not true in SQL and
                    // such a row would be added again by each import.
                    if (columns[i] == "id" || columns[i] == "created_at")
                        continue;
                    match += (names.empty() ? "" : " AND ") + quotedSQLiteName(columns[i]) + " IS ?" +
                             std::to_string(names.size() + 1);
                    names.push_back(columns[i]);
                    values.push_back(row[i]);
                }
                if (connection.queryInteger("SELECT COUNT(*) FROM host_addresses WHERE " + match + ";", values) > 0)
                    continue;
                // Joins the lists after the lookup, whose statement has no parameter for it, and
                // goes last in both so that the positions still agree.
                if (const auto created = indexOf(columns, "created_at")) {
                    names.push_back("created_at");
                    values.push_back(row[*created]);
                }
                insert("host_addresses", names, values);
            } else if (statement.table == "contracts") {
                const auto& key = blobAt(row, indexOf(columns, "fcid"));
                if (!contracts.contains(key))
                    throw foreignRow();
                // The host link is set again below from the host key; a carried id is only a hint.
                if (const auto hostColumn = indexOf(columns, "host_id")) {
                    const auto* carried = std::get_if<std::int64_t>(&row[*hostColumn]);
                    // An unmapped id becomes NULL, since the number might belong to an unrelated
                    // host here. Unlike an address, the contract is not refused: it also carries
                    // its host's key, from which the follow-up restores the link. The key
                    // reference above stays valid, as this changes another element of the row.
                    row[*hostColumn] = carried && hostIDs.contains(*carried) ? RenterdSQLiteValue(hostIDs.at(*carried))
                                                                              : RenterdSQLiteValue(RenterdSQLiteNull{});
                }
                upsert("contracts", columns, row, "fcid", key);
            } else {
                // The parser admits four table names, so this branch is for ephemeral_accounts. A
                // row is admitted by its host but looked up by its account ID.
                if (!hosts.contains(blobAt(row, indexOf(columns, "host"))))
                    throw foreignRow();
                upsert("ephemeral_accounts", columns, row, "account_id", blobAt(row, indexOf(columns, "account_id")));
            }
        }
    }
};

// Used in three places that must agree: the inserted check rows, the reset of existing ones, and
// the test in verify that counts a host as usable.
constexpr const char* kUsabilityFlags[] = {
    "usability_blocked",       "usability_offline",          "usability_low_score",
    "usability_redundant_ip",  "usability_gouging",          "usability_low_max_duration",
    "usability_not_accepting_contracts", "usability_not_announced", "usability_not_completing_scan"};
constexpr const char* kScores[] = {"score_age",           "score_collateral", "score_interactions",
                                   "score_storage_remaining", "score_uptime", "score_version", "score_prices"};

// The five follow-up statements, on the key lists held in two temporary tables.
std::string followUpStatements()
{
    // Both temporary tables must exist and be filled before this SQL runs. Keys never appear in
    // its text; the pieces joined here are constants of this file.
    const std::string contractIDs = "(SELECT fcid FROM temp.recovery_contract_ids)";
    const std::string hostKeys = "(SELECT public_key FROM temp.recovery_host_keys)";
    std::string sql =
        "-- Older recovery locators can carry host rows whose SQLite IDs differ from this fresh database.\n"
        "-- Rebind recovered contracts to the current host IDs before renterd imports object metadata.\n"
        "UPDATE contracts SET host_id = (SELECT h.id FROM hosts h WHERE h.public_key = contracts.host_key LIMIT 1) "
        "WHERE fcid IN " + contractIDs + " AND host_key IN " + hostKeys +
        " AND EXISTS (SELECT 1 FROM hosts h WHERE h.public_key = contracts.host_key);\n"
        "UPDATE contracts SET archival_reason = NULL, usability = 2 WHERE fcid IN " + contractIDs +
        " AND host_key IN " + hostKeys + ";\n"
        "INSERT OR IGNORE INTO host_checks (created_at, db_host_id";
    // Grows in step with the column list: two leading columns, nine flags as 0 and seven scores as
    // 1.0 make 18 names and 18 values. A column added to one side alone would break the insert.
    std::string selected = "SELECT datetime('now'), hosts.id";
    std::string reset;
    for (const char* flag : kUsabilityFlags) {
        sql += std::string(", ") + flag;
        selected += ", 0";
        reset += std::string(reset.empty() ? "" : ", ") + flag + " = 0";
    }
    for (const char* score : kScores) {
        sql += std::string(", ") + score;
        selected += ", 1.0";
        // A score of 0 or -1 becomes 1.0, while 0.4 stays as it is. The comma needs no test for an
        // empty list, because the flags came before.
        reset += std::string(", ") + score + " = CASE WHEN " + score + " <= 0 THEN 1.0 ELSE " + score + " END";
    }
    sql += ") " + selected + " FROM hosts WHERE public_key IN " + hostKeys + ";\n";
    // Needed after the insert, because OR IGNORE leaves a conflicting row as it was; this clears
    // the flags of such hosts too.
    sql += "UPDATE host_checks SET " + reset + " WHERE db_host_id IN (SELECT id FROM hosts WHERE public_key IN " +
           hostKeys + ");\n";
    sql += "UPDATE ephemeral_accounts SET requires_sync = 0, clean_shutdown = 1 WHERE host IN " + hostKeys + ";\n";
    return sql;
}

void verify(RenterdSQLiteConnection& connection, std::size_t contractCount, std::size_t hostCount)
{
    const std::string contractIDs = "(SELECT fcid FROM temp.recovery_contract_ids)";
    const std::string hostKeys = "(SELECT public_key FROM temp.recovery_host_keys)";
    const auto contractRows = connection.queryInteger("SELECT COUNT(*) FROM contracts WHERE fcid IN " + contractIDs + ";");
    const auto hostRows = connection.queryInteger("SELECT COUNT(*) FROM hosts WHERE public_key IN " + hostKeys + ";");
    // The LEFT JOIN keeps contracts whose host_id is NULL or names no host, and exactly those have
    // no hosts.id.
    const auto unlinked = connection.queryInteger(
        "SELECT COUNT(*) FROM contracts LEFT JOIN hosts ON hosts.id = contracts.host_id WHERE contracts.fcid IN " +
        contractIDs + " AND hosts.id IS NULL;");
    std::string flagsClear;
    for (const char* flag : kUsabilityFlags)
        flagsClear += std::string(" AND hc.") + flag + " = 0";
    // A host may join several contracts and check rows, so it is counted once with DISTINCT. It
    // needs at least one listed contract that is not archived and a check row with all flags at 0.
    const auto usable = connection.queryInteger(
        "SELECT COUNT(DISTINCT h.id) FROM hosts h JOIN contracts c ON c.host_id = h.id AND c.archival_reason IS NULL "
        "AND c.usability = 2 JOIN host_checks hc ON hc.db_host_id = h.id WHERE h.public_key IN " + hostKeys +
        " AND c.fcid IN " + contractIDs + flagsClear + ";");
    const auto ready = connection.queryInteger("SELECT COUNT(*) FROM ephemeral_accounts WHERE host IN " + hostKeys +
                                               " AND requires_sync = 0;");
    const auto expectedContracts = static_cast<std::int64_t>(contractCount);
    const auto expectedHosts = static_cast<std::int64_t>(hostCount);
    // Rows and links must be complete, but usable hosts need to reach just 10 or the number of
    // hosts, whichever is smaller: 4 of 4, or 10 of 30. At least one account must be ready, so an
    // import with an empty host list always fails here.
    if (contractRows == expectedContracts && hostRows == expectedHosts && unlinked == 0 &&
        usable >= std::min<std::int64_t>(hostRows, 10) && ready >= 1)
        return;
    throw bootstrapFailure("Recovery bootstrap import verified " + std::to_string(contractRows) + "/" +
                  std::to_string(expectedContracts) + " contract rows, " + std::to_string(hostRows) + "/" +
                  std::to_string(expectedHosts) + " host rows, " + std::to_string(unlinked) +
                  " contract row(s) without valid host links, " + std::to_string(usable) +
                  " usable recovered host(s), and " + std::to_string(ready) + " ready recovered account(s).");
}

} // namespace

std::string decodeRecoveryBootstrapSQLScript(std::int64_t version, std::string_view scriptBase64,
                                             std::string_view scriptSHA256)
{
    if (version != 4)
        throw bootstrapFailure("Unsupported recovery bootstrap database version " + std::to_string(version) + ".");
    auto bytes = decodeBase64(scriptBase64);
    if (!bytes)
        throw bootstrapFailure("Recovery bootstrap SQL script is not valid base64.");
    // The checksum covers the decoded bytes and not the base64 text. It is compared as a string,
    // so its letters must have the case that sha256Hex writes.
    if (crypto::sha256Hex(crypto::bytesOf(*bytes)) != scriptSHA256)
        throw bootstrapFailure("Recovery bootstrap SQL script failed checksum verification.");
    if (!isWellFormedUtf8(*bytes))
        throw bootstrapFailure("Recovery bootstrap SQL script is not valid UTF-8.");
    return std::move(*bytes);
}

// Reads the whole script before returning, so one refused statement yields no statements at all.
// An empty script gives an empty list.
std::vector<RenterdRecoveryBootstrapStatement> parseRecoveryBootstrapSQLScript(std::string_view script)
{
    std::vector<RenterdRecoveryBootstrapStatement> statements;
    ScriptReader reader(script);
    // The first table still allowed. After contracts, at index 2, it becomes 3, so a later
    // host_addresses or a second contracts is refused. A table may be left out, because the search
    // moves forward from here.
    std::size_t nextTable = 0;
    while (!reader.atEnd()) {
        RenterdRecoveryBootstrapStatement statement;
        reader.expectWord("INSERT");
        reader.expectWord("OR");
        // Either word is accepted and neither is recorded: the row applier decides by itself
        // between updating and inserting.
        if (!reader.acceptWord("REPLACE"))
            reader.expectWord("IGNORE");
        reader.expectWord("INTO");
        statement.table = reader.name();
        // The tables in their order, each once: hosts come before the rows that point at them.
        std::size_t index = nextTable;
        while (index < std::size(kTables) && statement.table != kTables[index])
            ++index;
        if (index == std::size(kTables))
            throw refusedScript();
        nextTable = index + 1;
        reader.expect('(');
        do
            statement.columns.push_back(reader.name());
        while (reader.accept(','));
        reader.expect(')');
        reader.expectWord("VALUES");
        do {
            reader.expect('(');
            std::vector<RenterdSQLiteValue> row;
            do
                row.push_back(reader.literal());
            while (reader.accept(','));
            reader.expect(')');
            // Later code uses a column's index on the row, so each row must be as wide as the
            // column list.
            if (row.size() != statement.columns.size())
                throw refusedScript();
            statement.rows.push_back(std::move(row));
        } while (reader.accept(','));
        reader.expect(';');
        statements.push_back(std::move(statement));
    }
    return statements;
}

// Runs in a fixed order: check the input, back up, write the rows, run the follow-ups, verify,
// commit. Errors are thrown, and one raised inside the transaction undoes its changes first.
void importRecoveryBootstrapSQL(const fs::path& dataDirectory, const std::vector<std::string>& expectedContractIDHexes,
                                const std::vector<std::string>& expectedHostPublicKeyHexes, const std::string& script)
{
    const fs::path database = (dataDirectory / "db" / "db.sqlite").lexically_normal();
    std::error_code error;
    if (!fs::is_regular_file(database, error))
        throw bootstrapFailure("Tessellarium could not find renterd's db.sqlite file for recovery bootstrap import.");
    // Everything from outside is judged before the database is touched.
    const auto contracts = keySet(expectedContractIDHexes);
    const auto hosts = keySet(expectedHostPublicKeyHexes);
    const auto statements = parseRecoveryBootstrapSQLScript(script);

    RenterdSQLiteConnection connection(database);
    // Precedes every change to the daemon's tables, so the backup holds the state before the
    // import.
    makeRenterdDatabaseMaintenanceBackup(dataDirectory, [&](const fs::path& copy) { connection.backupInto(copy); });

    connection.execute("PRAGMA foreign_keys = OFF;");
    // Takes the write lock at once, so another writer makes the import fail here and not halfway
    // through the rows.
    connection.execute("BEGIN IMMEDIATE;");
    try {
        RowApplier applier{connection, contracts, hosts, {}};
        for (const auto& statement : statements)
            applier.apply(statement);
        // Created inside the transaction, so a rollback removes them along with the rows.
        connection.execute("CREATE TEMP TABLE recovery_contract_ids (fcid BLOB PRIMARY KEY);"
                           "CREATE TEMP TABLE recovery_host_keys (public_key BLOB PRIMARY KEY);");
        for (const auto& key : contracts)
            connection.query("INSERT INTO temp.recovery_contract_ids (fcid) VALUES (?1);", {RenterdSQLiteBlob{key}});
        for (const auto& key : hosts)
            connection.query("INSERT INTO temp.recovery_host_keys (public_key) VALUES (?1);", {RenterdSQLiteBlob{key}});
        // Needs the rows and both key tables in place, since it links contracts to hosts by key
        // and touches just the listed ones.
        connection.execute(followUpStatements());
        // Proved before the commit: a shortfall leaves the database as it was.
        verify(connection, contracts.size(), hosts.size());
        connection.execute("DROP TABLE temp.recovery_contract_ids; DROP TABLE temp.recovery_host_keys;");
        connection.execute("COMMIT;");
    } catch (...) {
        // A rollback can fail too, for instance when SQLite has already ended the transaction.
        // That error is swallowed so that the first one, which names the cause, reaches the
        // caller.
        try {
            connection.execute("ROLLBACK;");
        } catch (...) {
        }
        throw;
    }
    // Moves the committed pages from the write-ahead log into db.sqlite and empties the log. It
    // runs after the commit, so an error raised here would no longer undo the import.
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE);");
}

} // namespace tess
