/*
 * Opens one SQLite file, runs parameterised SQL on it, copies it and checks its integrity,
 * reporting failed calls as database maintenance failures. query is the centre: it prepares a
 * statement, binds the given values, steps through the rows and converts each column to a
 * RenterdSQLiteValue; queryInteger, columnNames and the integrity check build on it. The
 * connection handle is opened in the constructor and shared by the methods until the destructor
 * closes it, so error texts must be read from a handle before it is closed.
 */
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"

#include "renterd/RenterdServiceError.h"

#include <sqlite3.h>

namespace tess {

namespace {

// The message belongs to the handle, so build the error before closing that handle. The handle is
// null when SQLite could not even allocate one.
RenterdServiceError sqliteFailure(sqlite3* database, const std::string& prefix)
{
    return RenterdServiceError::databaseMaintenanceFailure(prefix + (database ? sqlite3_errmsg(database) : "no database") +
                                                           ".");
}

// Finalises a prepared statement on every way out.
struct Statement {
    // Stays null when preparing fails; sqlite3_finalize accepts null, so that path needs no
    // special case.
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

// The index counts from 1, as SQLite numbers its parameters. SQLITE_TRANSIENT makes SQLite take
// its own copy of text and blobs, so the value need not outlive this call.
void bind(sqlite3* database, sqlite3_stmt* statement, int index, const RenterdSQLiteValue& value)
{
    int status = SQLITE_OK;
    if (std::holds_alternative<RenterdSQLiteNull>(value))
        status = sqlite3_bind_null(statement, index);
    else if (const auto* integer = std::get_if<std::int64_t>(&value))
        status = sqlite3_bind_int64(statement, index, *integer);
    else if (const auto* real = std::get_if<double>(&value))
        status = sqlite3_bind_double(statement, index, *real);
    else if (const auto* text = std::get_if<std::string>(&value))
        status = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else {
        const auto& blob = std::get<RenterdSQLiteBlob>(value).bytes;
        status = sqlite3_bind_blob64(statement, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
    }
    if (status != SQLITE_OK)
        throw sqliteFailure(database, "Tessellarium could not bind a recovery value: ");
}

RenterdSQLiteValue column(sqlite3_stmt* statement, int index)
{
    switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, index);
    case SQLITE_TEXT: {
        // The text is fetched before its length, because fetching may convert the stored encoding
        // and change the byte count. Using that count keeps zero bytes inside the text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    }
    case SQLITE_BLOB: {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
        return RenterdSQLiteBlob{std::vector<std::uint8_t>(bytes, bytes + size)};
    }
    default:
        return RenterdSQLiteNull{};
    }
}

} // namespace

// Doubling the inner quotes keeps them from ending the identifier early: the name a"b becomes
// "a""b".
std::string quotedSQLiteName(const std::string& name)
{
    std::string result = "\"";
    for (const char c : name) {
        result += c;
        if (c == '"')
            result += '"';
    }
    return result + "\"";
}

RenterdSQLiteConnection::RenterdSQLiteConnection(const std::filesystem::path& file)
{
    // No URI names and no file creation: the path is a file that exists.
    if (sqlite3_open_v2(file.c_str(), &database_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle, which has to be closed. The destructor does
        // not run when a constructor throws, so that happens here, after the message was read.
        const auto error = sqliteFailure(database_, "Tessellarium could not open " + file.filename().string() + ": ");
        sqlite3_close(database_);
        database_ = nullptr;
        throw error;
    }
    // Waits up to 25 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(database_, 25000);
    sqlite3_extended_result_codes(database_, 1);
}

RenterdSQLiteConnection::~RenterdSQLiteConnection()
{
    sqlite3_close(database_);
}

void RenterdSQLiteConnection::execute(const std::string& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocated the message, so it is copied first and then released with sqlite3_free.
        const std::string text = message ? message : sqlite3_errmsg(database_);
        sqlite3_free(message);
        throw RenterdServiceError::databaseMaintenanceFailure("SQLite refused a recovery statement: " + text + ".");
    }
}

std::vector<std::vector<RenterdSQLiteValue>> RenterdSQLiteConnection::query(const std::string& sql,
                                                                             const std::vector<RenterdSQLiteValue>& values)
{
    // Owns the prepared statement, so a throw while binding or stepping still finalises it.
    Statement statement;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(database_, sql.c_str(), static_cast<int>(sql.size()), &statement.handle, &tail) != SQLITE_OK)
        throw sqliteFailure(database_, "SQLite refused a recovery statement: ");
    // values[0] goes to parameter ?1, values[1] to ?2. A value too many makes the bind fail and
    // throws.
    for (std::size_t i = 0; i < values.size(); ++i)
        bind(database_, statement.handle, static_cast<int>(i + 1), values[i]);
    std::vector<std::vector<RenterdSQLiteValue>> rows;
    for (;;) {
        // A statement that returns no rows reaches SQLITE_DONE on the first step. Constraint
        // violations also show up here, not at prepare time.
        const int status = sqlite3_step(statement.handle);
        if (status == SQLITE_DONE)
            break;
        if (status != SQLITE_ROW)
            throw sqliteFailure(database_, "SQLite refused a recovery row: ");
        std::vector<RenterdSQLiteValue> row;
        const int count = sqlite3_column_count(statement.handle);
        for (int i = 0; i < count; ++i)
            row.push_back(column(statement.handle, i));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Accepts just one row with one integer column. A SUM over an empty table yields NULL and is
// therefore refused, while COUNT yields 0 and passes.
std::int64_t RenterdSQLiteConnection::queryInteger(const std::string& sql, const std::vector<RenterdSQLiteValue>& values)
{
    const auto rows = query(sql, values);
    if (rows.size() != 1 || rows.front().size() != 1 || !std::holds_alternative<std::int64_t>(rows.front().front()))
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not parse SQLite integer result.");
    return std::get<std::int64_t>(rows.front().front());
}

std::int64_t RenterdSQLiteConnection::lastInsertRowID() const
{
    return sqlite3_last_insert_rowid(database_);
}

std::vector<std::string> RenterdSQLiteConnection::columnNames(const std::string& table)
{
    std::vector<std::string> names;
    for (const auto& row : query("SELECT name FROM pragma_table_info(?1);", {table}))
        if (const auto* name = std::get_if<std::string>(&row.front()))
            names.push_back(*name);
    return names;
}

void RenterdSQLiteConnection::backupInto(const std::filesystem::path& target)
{
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        const auto error = sqliteFailure(copy, "Tessellarium could not create the rollback copy: ");
        sqlite3_close(copy);
        throw error;
    }
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", database_, "main");
    // Passing -1 copies all pages in one step, so SQLITE_DONE is the sole complete outcome. When
    // the backup cannot start, SQLite leaves the error on the destination handle.
    int status = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(copy);
    // Finished before the copy is closed, since sqlite3_close refuses a connection with an
    // unfinished backup.
    if (backup)
        sqlite3_backup_finish(backup);
    if (status != SQLITE_DONE) {
        const auto error = sqliteFailure(copy, "Tessellarium could not write the rollback copy: ");
        sqlite3_close(copy);
        throw error;
    }
    // The copy is one self-contained file: no write-ahead log stays beside it.
    char* message = nullptr;
    status = sqlite3_exec(copy, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, &message);
    sqlite3_free(message);
    sqlite3_close(copy);
    if (status != SQLITE_OK)
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not settle the rollback copy.");
}

void requireRenterdSQLiteIntegrity(const std::filesystem::path& file, const std::string& label)
{
    std::string output;
    // A file that cannot be opened or queried ends up in the same output text, so callers get one
    // kind of failure, with their label.
    try {
        RenterdSQLiteConnection connection(file);
        for (const auto& row : connection.query("PRAGMA integrity_check;")) {
            // A healthy file gives the single row "ok". Several problems come as several rows,
            // joined by line breaks here, and fail the comparison below.
            if (!output.empty())
                output += "\n";
            if (const auto* text = std::get_if<std::string>(&row.front()))
                output += *text;
        }
    } catch (const std::exception& error) {
        output = error.what();
    }
    if (output != "ok")
        throw RenterdServiceError::databaseMaintenanceFailure(label + " failed SQLite integrity_check: " + output);
}

} // namespace tess
