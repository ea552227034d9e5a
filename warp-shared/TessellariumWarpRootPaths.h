#pragma once

#include <optional>
#include <string>
#include <vector>

// How chosen paths are normalised and compared with the folders of the active Warps (their roots), so
// that the warp button, the Finder services and the cache all decide alike. Pure text operations: no
// file is touched and no link resolved.
namespace tess {

// Path standardization: a leading tilde expanded, empty, "." and ".." components removed (".." of an
// absolute path resolved lexically, at the root it stays there) and no trailing "/". A relative path
// stays relative.
std::string standardizedPath(const std::string& path);

// The standardized candidate, or empty when it does not begin with "/" or holds a NUL character; an
// empty candidate gives the standardized fallback, unchecked.
std::string standardizedAbsolutePathOrEmpty(const std::string& candidate, const std::string& fallback);

// The roots standardized, relative ones dropped, without repeats, longest first (equal lengths in
// ascending order), so that the first match of a walk over the list is the deepest root.
std::vector<std::string> normalizedWarpRootPaths(const std::vector<std::string>& roots);

// The deepest root that is or contains the item's standardized path (the root "/" contains every
// absolute path); none for a relative item or when no root qualifies.
std::optional<std::string> enclosingRootPath(const std::string& itemPath,
                                             const std::vector<std::string>& roots);

// The deepest root that lies strictly inside the item's standardized path; none for a relative item or
// when none does.
std::optional<std::string> nestedRootPath(const std::string& itemPath, const std::vector<std::string>& roots);

// Each path as its standardized file URL's path (a relative one taken against the current folder),
// empty results and repeats dropped, in the order of first appearance.
std::vector<std::string> standardizedUniquePaths(const std::vector<std::string>& paths);

} // namespace tess
