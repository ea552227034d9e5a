#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A direct connection to one of the daemon's SQLite files, for the recovery steps that must bind
// outside values as parameters instead of writing them into SQL text. Only while the daemon is stopped.
namespace tess {

// One SQL value as SQLite stores it.
struct RenterdSQLiteNull {
    bool operator==(const RenterdSQLiteNull&) const = default;
};
struct RenterdSQLiteBlob {
    std::vector<std::uint8_t> bytes;
    bool operator==(const RenterdSQLiteBlob&) const = default;
};
using RenterdSQLiteValue = std::variant<RenterdSQLiteNull, std::int64_t, double, std::string, RenterdSQLiteBlob>;

class RenterdSQLiteConnection {
public:
    // Opens an existing file for reading and writing; databaseMaintenanceFailed when it cannot.
    explicit RenterdSQLiteConnection(const std::filesystem::path& file);
    ~RenterdSQLiteConnection();
    RenterdSQLiteConnection(const RenterdSQLiteConnection&) = delete;
    RenterdSQLiteConnection& operator=(const RenterdSQLiteConnection&) = delete;

    // Runs statements that take no values and return no rows.
    void execute(const std::string& sql);
    // Runs one statement with its values bound in order; the rows it returned.
    std::vector<std::vector<RenterdSQLiteValue>> query(const std::string& sql,
                                                        const std::vector<RenterdSQLiteValue>& values = {});
    // The single integer a counting statement returns.
    std::int64_t queryInteger(const std::string& sql, const std::vector<RenterdSQLiteValue>& values = {});
    std::int64_t lastInsertRowID() const;
    // The table's column names in their order; empty for a table that does not exist.
    std::vector<std::string> columnNames(const std::string& table);
    // Copies the whole database into a new file through SQLite's online backup: one consistent file,
    // whatever its write-ahead log holds.
    void backupInto(const std::filesystem::path& target);

private:
    sqlite3* database_ = nullptr;
};

// A table or column name as an SQL identifier: in double quotes, each double quote doubled.
std::string quotedSQLiteName(const std::string& name);

// "ok" from PRAGMA integrity_check, or databaseMaintenanceFailed with the label and the check's output.
void requireRenterdSQLiteIntegrity(const std::filesystem::path& file, const std::string& label);

} // namespace tess
