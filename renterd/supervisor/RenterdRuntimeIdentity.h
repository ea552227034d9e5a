#pragma once

#include <cstdint>
#include <string_view>

namespace tess {

// A running daemon is this build's daemon only when its version, its build identifier and both worker
// memory totals are exactly the expected ones; the network and the available amounts do not count.
bool isExpectedRuntimeIdentity(std::string_view version, std::string_view commit,
                               std::int64_t uploadMemoryTotal, std::int64_t downloadMemoryTotal,
                               std::string_view expectedCommit);

} // namespace tess
