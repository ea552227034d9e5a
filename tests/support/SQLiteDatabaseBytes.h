#pragma once

// The bytes of a small SQLite database that names `marker` in a one-row table: a stand-in for a daemon's
// metadata database wherever the program reads one through the sqlite3 tool (a saved setup's is read
// through a checkpointed snapshot). The same marker always gives the same bytes.

#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <string>
#include <string_view>

namespace tess::test {

inline std::string databaseHolding(const std::string& marker)
{
    TemporaryDirectory folder;
    const auto file = folder.path() / "db.sqlite";
    writeFileBytes(file, std::string_view());
    RenterdSQLiteConnection(file).execute("CREATE TABLE marker(name TEXT); INSERT INTO marker VALUES('" +
                                          marker + "');");
    return readFileText(file);
}

} // namespace tess::test
