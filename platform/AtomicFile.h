#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Whole-file reads and writes for small state files. A write goes to a private temporary file in the
// same folder, is flushed, and is renamed over the target in one step, so readers see the old or the
// new complete file. Failures throw std::filesystem::filesystem_error with the path.
namespace tess {

// mode: the new file's permission bits (the temporary file is created with them, so the contents are
// never readable by others, not even for a moment); none keeps 0666 less the process's umask.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt);

std::string readWholeFile(const std::filesystem::path& path);

} // namespace tess
