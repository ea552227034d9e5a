/*
 * Turns the entries of a warped folder or a Common Documents snapshot into the browser's tree, and
 * turns a selection made there back into paths for a restore. Entry paths, the tree's root path
 * and the selected paths take one form through normalizedBrowserPath, so later steps can compare
 * them as plain strings. Two small tables translate the section and source kinds to and from their
 * stored words. Paths that must be absolute are checked before they are normalised, and a relative
 * one is refused with a stage error.
 */
#include "app/presentation/RestoreBrowserAuxiliarySource.h"

#include "app/presentation/RestoreBrowserSearch.h"
#include "core/BackupEngineError.h"
#include "core/RawValueTable.h"
#include "core/TessellariumPathHelpers.h"

#include <algorithm>
#include <memory>

namespace tess {

namespace {

const char* const kBrowserStage = "Restore browser";

void collectRestorable(std::span<const BackupEngineBrowserNode> nodes, const std::string& path,
                       const std::string& prefix, std::set<std::string>& into)
{
    for (const auto& node : nodes) {
        // The prefix ends in "/", so for "/a" it is "/a/": "/a" itself and "/a/b" match, "/ab"
        // does not.
        if (node.isRestorable && (node.path() == path || node.path().starts_with(prefix)))
            into.emplace(node.path());
        // The walk goes on below nodes that do not match, because the wanted path may lie deeper
        // than the roots it was given.
        collectRestorable(node.children(), path, prefix, into);
    }
}

} // namespace

// The raw-value functions dereference the row they find without a test, so each enumerator needs
// its own row in these tables.
constexpr RawValueEntry<RestoreBrowserSourceSection> kSections[] = {
    {RestoreBrowserSourceSection::backups, "backups"},
    {RestoreBrowserSourceSection::warpedFiles, "warpedFiles"},
    {RestoreBrowserSourceSection::commonDocuments, "commonDocuments"},
};
constexpr RawValueEntry<RestoreBrowserAuxiliarySourceKind> kSourceKinds[] = {
    {RestoreBrowserAuxiliarySourceKind::warp, "warp"},
    {RestoreBrowserAuxiliarySourceKind::commonDocuments, "freeICloud"},
};

std::string_view restoreBrowserSourceSectionRawValue(RestoreBrowserSourceSection section)
{
    return rawValueTableEntry(kSections, section)->raw;
}

std::optional<RestoreBrowserSourceSection> restoreBrowserSourceSection(std::string_view rawValue)
{
    return rawValueTableKind(kSections, rawValue);
}

std::string_view restoreBrowserAuxiliarySourceKindRawValue(RestoreBrowserAuxiliarySourceKind kind)
{
    return rawValueTableEntry(kSourceKinds, kind)->raw;
}

std::optional<RestoreBrowserAuxiliarySourceKind> restoreBrowserAuxiliarySourceKind(std::string_view rawValue)
{
    return rawValueTableKind(kSourceKinds, rawValue);
}

std::string normalizedBrowserPath(std::string_view text)
{
    std::string path = restoreBrowserTrimmedPath(std::string(text));
    if (path.empty() || path == "/")
        return "/";
    if (!path.starts_with("/"))
        path.insert(path.begin(), '/');
    // The leading "/" is added first, so that ".." is resolved against the root: "docs/../a"
    // becomes "/docs/../a" and then "/a".
    path = restoreBrowserStandardizedPath(path);
    return path.empty() ? "/" : path;
}

std::string browserNodeName(const std::string& path)
{
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last.empty() ? path : last;
}

BackupEngineBrowserTree buildAuxiliaryBrowserTree(const std::vector<RestoreBrowserAuxiliaryEntry>& entries,
                                                  const std::optional<std::string>& rootPath,
                                                  bool checksAbsolutePaths)
{
    if (entries.empty())
        return {};
    // Shared with the tree, whose nodes read them.
    auto shared = std::make_shared<std::vector<BackupEngineSnapshotEntry>>();
    auto& normalized = *shared;
    normalized.reserve(entries.size());
    for (const auto& entry : entries) {
        // The test reads the entry's own path, since normalizedBrowserPath would put "/" before a
        // relative path and hide it.
        if (checksAbsolutePaths && !restoreBrowserTrimmedPath(entry.path).starts_with("/"))
            throw BackupEngineError::stageFailed(kBrowserStage, "Zira browser entry path is not absolute.");
        BackupEngineSnapshotEntry made;
        made.path = normalizedBrowserPath(entry.path);
        made.kind = entry.kind;
        made.size = entry.size;
        made.modificationTimeNanoseconds = entry.modificationTimeNanoseconds;
        normalized.push_back(std::move(made));
    }
    return buildRestorableBrowserTree(std::move(shared),
                                      rootPath ? std::optional<std::string>(normalizedBrowserPath(*rootPath))
                                               : std::nullopt);
}

std::set<std::string> restorableBrowserPaths(std::span<const BackupEngineBrowserNode> roots,
                                             const std::string& path)
{
    // For "/" the prefix stays "/" and so matches every absolute path; "//" would match none of
    // the normalised ones.
    const std::string prefix = path.ends_with("/") ? path : path + "/";
    std::set<std::string> paths;
    collectRestorable(roots, path, prefix, paths);
    return paths;
}

std::vector<std::string> normalizedWarpRestoreSelection(const std::vector<std::string>& paths)
{
    std::vector<std::string> ordered;
    ordered.reserve(paths.size());
    for (const auto& path : paths)
        ordered.push_back(normalizedBrowserPath(path));
    // A folder's path is shorter than any path below it, so after this sort one pass is enough:
    // whatever could cover a path has been seen before it. "/a/b", "/ab" and "/a" are sorted to
    // "/a", "/ab", "/a/b", and "/a" and "/ab" are kept.
    std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
        if ((a == "/") != (b == "/"))
            return a == "/";
        if (a.size() != b.size())
            return a.size() < b.size();
        return a < b;
    });
    std::vector<std::string> kept;
    for (const auto& path : ordered) {
        // The equality test drops duplicates; the added "/" keeps "/a" from covering "/ab".
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& earlier) {
            return earlier == "/" || earlier == path || path.starts_with(earlier + "/");
        });
        if (!covered)
            kept.push_back(path);
    }
    return kept;
}

std::string warpRestoreItemPath(const std::string& path)
{
    const std::string trimmed = restoreBrowserTrimmedPath(path);
    if (!trimmed.starts_with("/"))
        throw BackupEngineError::stageFailed(kBrowserStage,
                                             "Zira restore selection is not an absolute path.");
    const std::string resolved = resolveStandardizedFileURL(trimmed).string();
    return resolved == "/" ? std::string() : resolved;
}

} // namespace tess
