#include "warp-shared/TessellariumWarpRootPaths.h"

#include "core/TessellariumPathHelpers.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace tess {

namespace {

bool pathBeginsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A relative path keeps its leading ".." components: there is nothing above them to resolve against.
std::string standardizedRelativePath(std::string_view path)
{
    std::vector<std::string_view> components;
    std::size_t position = 0;
    while (position <= path.size()) {
        auto next = path.find('/', position);
        if (next == std::string_view::npos)
            next = path.size();
        const auto component = path.substr(position, next - position);
        if (component == "..") {
            if (!components.empty() && components.back() != "..")
                components.pop_back();
            else
                components.push_back(component);
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        position = next + 1;
    }
    std::string result;
    for (const auto component : components) {
        if (!result.empty())
            result.push_back('/');
        result.append(component);
    }
    return result;
}

} // namespace

std::string standardizedPath(const std::string& path)
{
    if (path.empty())
        return path;
    // An absolute path, or one that names a home folder, is made canonical the one way the program
    // makes every absolute path canonical.
    if (path.front() == '/' || path.front() == '~')
        return resolveStandardizedFileURL(path).string();
    return standardizedRelativePath(path);
}

std::string standardizedAbsolutePathOrEmpty(const std::string& candidate, const std::string& fallback)
{
    if (candidate.empty())
        return standardizedPath(fallback);
    if (candidate.front() != '/' || candidate.find('\0') != std::string::npos)
        return {};
    return standardizedPath(candidate);
}

std::vector<std::string> normalizedWarpRootPaths(const std::vector<std::string>& roots)
{
    std::set<std::string> unique;
    for (const auto& root : roots) {
        auto standardized = standardizedPath(root);
        if (pathBeginsWith(standardized, "/"))
            unique.insert(std::move(standardized));
    }
    std::vector<std::string> sorted(unique.begin(), unique.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return sorted;
}

std::optional<std::string> enclosingRootPath(const std::string& itemPath,
                                             const std::vector<std::string>& roots)
{
    const auto item = standardizedPath(itemPath);
    if (!pathBeginsWith(item, "/"))
        return std::nullopt;
    for (const auto& root : normalizedWarpRootPaths(roots)) {
        if (root == item)
            return item;
        if (root == "/")
            return root;
        if (item.size() > root.size() && pathBeginsWith(item, root) && item[root.size()] == '/')
            return root;
    }
    return std::nullopt;
}

std::optional<std::string> nestedRootPath(const std::string& itemPath, const std::vector<std::string>& roots)
{
    const auto item = standardizedPath(itemPath);
    if (!pathBeginsWith(item, "/"))
        return std::nullopt;
    const auto prefix = item == "/" ? item : item + "/";
    for (const auto& root : normalizedWarpRootPaths(roots)) {
        if (root == item)
            continue;
        if (pathBeginsWith(root, prefix))
            return root;
    }
    return std::nullopt;
}

std::vector<std::string> standardizedUniquePaths(const std::vector<std::string>& paths)
{
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& path : paths) {
        if (path.empty())
            continue;
        auto standardized = resolveStandardizedFileURL(path).string();
        if (standardized.empty() || !seen.insert(standardized).second)
            continue;
        kept.push_back(std::move(standardized));
    }
    return kept;
}

} // namespace tess
