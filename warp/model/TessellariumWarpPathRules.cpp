/*
 * Decides how paths relate to a warped folder, and uses those rules to validate manifests and pick
 * entries from them. Paths are resolved to a standard form before they are compared, and
 * containment is tested against the root plus a slash. The root itself is often represented by an
 * empty string, which the selection code relies on to mean everything. One further function
 * recognises saved refusal messages by their wording.
 */
#include "warp/model/TessellariumWarpPathRules.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumPathHelpers.h"
#include "platform/base/AsciiText.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <algorithm>
#include <unordered_set>

namespace tess {

namespace {

std::string resolvedRoot(std::string_view root)
{
    return resolveStandardizedFileURL(root).string();
}

// The closing slash stops a sibling from matching: "/a/b/" is no prefix of "/a/bc". A root of "/"
// stays as it is, since "//" would match none of its children.
std::string prefixOf(const std::string& root)
{
    return root.ends_with('/') ? root : root + "/";
}

BackupEngineError manifestPathFailure(std::string message)
{
    return BackupEngineError::stageFailed("Zira manifest", std::move(message));
}

// Plain byte order puts a folder before its contents, but not always directly before: "/a",
// "/a.txt", "/a/x", because "." sorts below "/". Entries with equal paths keep their order.
std::vector<TessellariumWarpEntry> sortedByPath(std::vector<TessellariumWarpEntry> entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
    return entries;
}

} // namespace

std::string canonicalWarpEntryPath(std::string_view path, std::string_view root)
{
    if (path.empty())
        return resolvedRoot(root);
    // A malformed path yields the sentinel instead of an exception, so callers receive an ordinary
    // string to compare.
    if (!isCanonicalAbsolutePath(path))
        return std::string(kInvalidWarpEntryPathSentinel);
    return resolveStandardizedFileURL(path).string();
}

std::string canonicalWarpEntryPathExcludingRoot(std::string_view path, std::string_view root)
{
    if (path.empty())
        return {};
    auto canonical = canonicalWarpEntryPath(path, root);
    return canonical == resolvedRoot(root) ? std::string() : canonical;
}

std::string relativePathWithinWarpRoot(std::string_view path, std::string_view root)
{
    const auto canonical = canonicalWarpEntryPath(path, root);
    const auto resolved = resolvedRoot(root);
    if (canonical == resolved)
        return {};
    const auto prefix = prefixOf(resolved);
    // An empty result means either the root or a path outside it. Where that difference matters,
    // `relativePathUnderRoot` returns no value for the outside case.
    return canonical.starts_with(prefix) ? canonical.substr(prefix.size()) : std::string();
}

std::optional<std::string> relativePathUnderRoot(std::string_view path, std::string_view root)
{
    const auto standardizedPath = resolveStandardizedFileURL(path).string();
    const auto standardizedRoot = resolveStandardizedFileURL(root).string();
    if (standardizedPath == standardizedRoot)
        return std::string();
    // With root "/a/b", the path "/a/b/c/d" gives "c/d", while "/a/bc" gives no value.
    const auto prefix = standardizedRoot == "/" ? std::string("/") : standardizedRoot + "/";
    if (standardizedPath.starts_with(prefix))
        return standardizedPath.substr(prefix.size());
    return std::nullopt;
}

bool isSavedWarpRequestRefusal(std::string_view text)
{
    // The text is lowercased first, so the phrases below must stay in lower case or they can never
    // match. Names and paths vary between messages, which is why mostly endings and inner
    // fragments are tested.
    const auto lowered = asciiLowercased(trimmedActivityLogMessage(std::string(text)));
    const auto contains = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
    return lowered == "the selected item is not a readable folder." ||
           lowered.ends_with(" is already warped to tessellarium.") ||
           contains(" is already inside the warped tessellarium folder ") ||
           // The refusal of a folder without files has been worded both ways.
           lowered.ends_with(" has no files to warp.") || lowered.ends_with(" has no files to zira.") ||
           (contains(" contains an already warped marker at ") &&
            lowered.ends_with("restore or remove that marker before warping the parent folder.")) ||
           (contains(" contains an already warped folder at ") &&
            lowered.ends_with("restore or remove that folder before warping the parent folder."));
}

void TessellariumWarpManifest::validateAbsolutePaths() const
{
    const auto root = resolvedRoot(originalFolderPath);
    if (!root.starts_with('/'))
        throw manifestPathFailure("Zira root path is not absolute.");
    // Compared without resolving the stored path, so the root entry must already hold the resolved
    // form.
    if (rootMetadata.relativePath != root)
        throw manifestPathFailure("Zira root metadata is not the original absolute path.");
    // The "/" is added even to a root of "/": nothing may lie inside the whole file system's root.
    const auto prefix = root + "/";
    for (const auto& entry : entries) {
        if (!isCanonicalAbsolutePath(entry.relativePath))
            throw manifestPathFailure("Zira entry " + entry.displayName + " is not an absolute path.");
        // Canonical spelling alone does not show where an entry lies, so the resolved path is
        // tested too. For root "/a/b", "/a/b/c" passes and "/a/bc" is refused.
        const auto resolved = resolveStandardizedFileURL(entry.relativePath).string();
        if (resolved != root && !resolved.starts_with(prefix))
            throw manifestPathFailure("Zira entry " + entry.displayName + " is outside the original root.");
    }
    for (const auto& sample : verificationSampleRelativePaths)
        if (!sample.starts_with('/'))
            throw manifestPathFailure("Zira verification sample path is not absolute.");
}

std::vector<TessellariumWarpEntry>
TessellariumWarpManifest::entriesMatchingSelection(const std::vector<std::string>& selectedPaths) const
{
    std::vector<std::string> selections;
    for (const auto& path : selectedPaths)
        selections.push_back(canonicalWarpEntryPathExcludingRoot(path, originalFolderPath));
    // One selection of the root outweighs all others, even ones that match nothing. An empty list
    // of selections does not count as the root and ends with no entries.
    if (std::find(selections.begin(), selections.end(), std::string()) != selections.end())
        return sortedByPath(entries);

    // Shares its indexes with `entries`, so each path is resolved once instead of once per
    // selection. The root's own entry becomes an empty string here and is therefore not matched by
    // a narrower selection.
    std::vector<std::string> entryPaths;
    entryPaths.reserve(entries.size());
    for (const auto& entry : entries)
        entryPaths.push_back(canonicalWarpEntryPathExcludingRoot(entry.relativePath, originalFolderPath));
    std::vector<TessellariumWarpEntry> matched;
    std::unordered_set<std::string> seen;
    for (const auto& selection : selections) {
        const auto prefix = prefixOf(selection);
        bool found = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entryPaths[i] != selection && !entryPaths[i].starts_with(prefix))
                continue;
            // Set before the duplicate test, so overlapping selections both count as found: after
            // "/a/b/c", selecting "/a/b/c/d" adds nothing new but does not throw.
            found = true;
            if (seen.insert(entries[i].relativePath).second)
                matched.push_back(entries[i]);
        }
        // A single unmatched selection fails the whole call; entries already collected are
        // dropped.
        if (!found)
            throw BackupEngineError::withText(BackupEngineError::Kind::restoreSourceMissing, selection);
    }
    return sortedByPath(std::move(matched));
}

} // namespace tess
