#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tess {

enum class RenterdActivityKind { action, error };

// Where the daemon supervisor's activity entries go: the program's activity log once it is wired in,
// a test's recorder in tests. Entries are handed over on the calling thread.
using RenterdActivitySink =
    std::function<void(const std::string& source, RenterdActivityKind kind, const std::string& message)>;

// Installs a sink and answers the one it replaced (none drops entries).
RenterdActivitySink setRenterdActivitySink(RenterdActivitySink sink);

void appendRenterdActivity(std::string_view source, RenterdActivityKind kind, std::string_view message);

inline void logRenterdAction(std::string_view message)
{
    appendRenterdActivity("renterd", RenterdActivityKind::action, message);
}

} // namespace tess
