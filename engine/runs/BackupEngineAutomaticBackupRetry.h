#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tess {

// The text trimmed of white space and newlines, or nothing when that leaves it empty.
std::optional<std::string> trimmedNonEmptyText(std::string_view text);

} // namespace tess
