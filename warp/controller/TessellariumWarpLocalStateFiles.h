#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tess {

// Removes the main program's shared Zira files (the manifest mirror, both indexes, the materialization
// state, the cached-items journal, the badge update, queued write-backs, handoff files and the pending
// remote-destruction journal) from the shared Zira folder; the local mutation journal, the locks and
// everything else stay. Returns the paths removed. An item that cannot be removed stays, with one error
// line; the others still go. Never fails.
std::vector<std::filesystem::path>
clearLocalWarpStateFiles(const std::function<std::filesystem::path()>& warpRoot,
                         const std::function<void(const std::string& kind, const std::string& message)>& log);

} // namespace tess
