#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tess {

enum class RenterdActivityKind { action, error };

// Where the daemon supervisor's activity entries go: the program's activity log unless a test installs
// a recorder of its own.
using RenterdActivitySink =
    std::function<void(const std::string& source, RenterdActivityKind kind, const std::string& message)>;

// Installs a sink and answers the one it replaced (none restores the program's activity log).
RenterdActivitySink setRenterdActivitySink(RenterdActivitySink sink);

// Any thread. An installed sink is called on the calling thread; the program's activity log lives on
// the main thread and receives the entry on the main thread's next turn.
void appendRenterdActivity(std::string_view source, RenterdActivityKind kind, std::string_view message);

inline void logRenterdAction(std::string_view message)
{
    appendRenterdActivity("renterd", RenterdActivityKind::action, message);
}

} // namespace tess
