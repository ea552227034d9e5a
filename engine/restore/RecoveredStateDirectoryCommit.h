#pragma once

#include <filesystem>
#include <functional>

namespace tess {

// Replaces the active folder of recovered state by a complete staged sibling in one exchange,
// verifies the installed folder and brings the previous generation back when that fails. Readers
// of the active folder see either the whole old or the whole new generation.
void commitRecoveredStateDirectory(const std::filesystem::path& staged, const std::filesystem::path& active,
                                   const std::function<void(const std::filesystem::path&)>& verification);

} // namespace tess
