/*
 * Builds the folder tree that the file system shows from the shared manifests, and translates
 * between item identifiers, original folder paths and mount paths. Manifests are loaded into
 * immutable indexed copies, kept for a short lifetime in a cache behind one lock; callers hold
 * shared pointers to them and so work on without the lock. Listings and mount-path lookups start
 * from the manifests that pass the visibility check, derive the plain folders above them from
 * their original paths, and turn each result into an Item. An Item's identifier text can be given
 * back to item() or children(), which parse it and look the manifest or entry up again.
 */
#include "extensions/file-provider/TessellariumFileProviderTree.h"

#include "platform/base/AsciiText.h"
#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
#include "platform/base/Utf8.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp-shared/TessellariumWarpSharedVisibility.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>

namespace tess::fileprovider {

namespace {

// Joins the first count components into an absolute path, so count must not exceed the vector's
// size. {"a","b","c"} with 2 gives "/a/b"; a count of 0 gives "/".
std::string joinComponents(const std::vector<std::string>& components, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i)
        path += "/" + components[i];
    return path.empty() ? "/" : path;
}

// File-name order as a file manager shows it: letters without case, runs of digits by their value.
bool nameLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        // Digit runs are compared as numbers just when both names have a digit at this point;
        // otherwise the two characters are compared as usual.
        if (da && db) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            auto na = a.substr(i, ei - i);
            auto nb = b.substr(j, ej - j);
            // Leading zeros do not count towards the value. For a run of zeros alone
            // find_first_not_of returns npos, which min turns into the full length, so "000" and
            // "0" both become empty and compare equal.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // order as text. "file9" thus comes before "file10" (1 digit against 2), and a run of
            // any length is compared without converting it to an integer that could overflow.
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        const char ca = asciiLowercased(a[i]);
        const char cb = asciiLowercased(b[j]);
        // Compared as unsigned bytes, so the bytes of non-ASCII characters sort after ASCII
        // whether or not plain char is signed.
        if (ca != cb)
            return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
        ++i;
        ++j;
    }
    // One name has run out: the one with less left comes first, so "a" precedes "ab". "a01" and
    // "a1" both end here with nothing left and neither is less, which leaves their order to the
    // stable sort.
    return (a.size() - i) < (b.size() - j);
}

// The sort is stable because nameLess treats names that differ just in ASCII case or leading zeros
// as equal; such items keep the order they came in.
template <class T, class Key> void sortByName(std::vector<T>& items, Key key)
{
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& x, const T& y) { return nameLess(key(x), key(y)); });
}

std::optional<std::chrono::system_clock::time_point> nanosecondsDate(std::optional<std::int64_t> nanoseconds)
{
    // Zero and negative values count as no date, not as a moment at or before 1970.
    if (!nanoseconds || *nanoseconds < 1)
        return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(*nanoseconds)));
}

// A missing date becomes 0.0, which keeps the version and anchor texts built from it well defined.
double secondsSince1970(const std::optional<std::chrono::system_clock::time_point>& date)
{
    if (!date)
        return 0.0;
    return std::chrono::duration<double>(date->time_since_epoch()).count();
}

// The latest recorded step decides: the replacement date if there is one, else the upload date,
// else the creation date.
std::chrono::system_clock::time_point manifestActivityDate(const TessellariumWarpSharedManifest& manifest)
{
    return manifest.replacedAt.value_or(manifest.uploadedAt.value_or(manifest.createdAt));
}

} // namespace

// Base64 with '-' and '_' in place of '+' and '/', and without padding. The result has no ':' or
// '/', so it can stand as the last piece of an identifier split at colons. "/a" encodes to "L2E="
// and is returned as "L2E".
std::string encodeIdentifierPath(const std::string& path)
{
    auto text = encodeBase64(path);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '+')
            out += '-';
        else if (c == '/')
            out += '_';
        else if (c != '=')
            out += c;
    }
    return out;
}

// Undoes encodeIdentifierPath: the two characters are swapped back and '=' is added up to a
// multiple of four, so "L2E" becomes "L2E=" and then "/a". Text that does not decode, or decodes
// to bytes that are not UTF-8, gives no path.
std::optional<std::string> decodeIdentifierPath(const std::string& text)
{
    std::string standard;
    for (char c : text)
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    while (standard.size() % 4 != 0)
        standard += '=';
    auto bytes = decodeBase64(standard);
    if (!bytes || !isWellFormedUtf8(*bytes))
        return std::nullopt;
    return bytes;
}

// The counterpart of identifierText: the prefix chooses the kind, and text of no known form gives
// nullopt. The 9 passed to substr is the length of both "manifest:" and "absolute:".
std::optional<Identifier> parseIdentifier(const std::string& text)
{
    if (text == kWarpedRootIdentifier)
        return WarpedRootIdentifier{};
    if (text.starts_with("manifest:"))
        return ManifestIdentifier{text.substr(9)};
    if (text.starts_with("absolute:")) {
        auto path = decodeIdentifierPath(text.substr(9));
        if (!path)
            return std::nullopt;
        return AbsoluteDirectoryIdentifier{*path};
    }
    if (text.starts_with("entry:")) {
        std::vector<std::string> pieces;
        std::size_t position = 0;
        // At most two splits, so whatever follows the second colon stays in one piece:
        // "entry:W1:L2E" gives "entry", "W1" and "L2E".
        for (int splits = 0; splits < 2; ++splits) {
            const auto colon = text.find(':', position);
            if (colon == std::string::npos)
                break;
            pieces.push_back(text.substr(position, colon - position));
            position = colon + 1;
        }
        pieces.push_back(text.substr(position));
        // Dropping empty pieces before counting makes an identifier with an empty ID or an empty
        // path fail the test for three: "entry::L2E" keeps just two pieces and is refused.
        std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
        if (pieces.size() != 3)
            return std::nullopt;
        auto path = decodeIdentifierPath(pieces[2]);
        if (!path)
            return std::nullopt;
        return EntryIdentifier{pieces[1], *path};
    }
    return std::nullopt;
}

// std::visit needs an overload for each alternative of Identifier, so a new kind does not compile
// until it is handled here. parseIdentifier must learn the same form, or the new text will not be
// recognized when it comes back.
std::string identifierText(const Identifier& identifier)
{
    struct Visitor {
        std::string operator()(const WarpedRootIdentifier&) const { return kWarpedRootIdentifier; }
        std::string operator()(const ManifestIdentifier& m) const { return "manifest:" + m.warpID; }
        std::string operator()(const EntryIdentifier& e) const
        {
            return "entry:" + e.warpID + ":" + encodeIdentifierPath(e.relativePath);
        }
        std::string operator()(const AbsoluteDirectoryIdentifier& a) const
        {
            return "absolute:" + encodeIdentifierPath(a.path);
        }
    };
    return std::visit(Visitor{}, identifier);
}

// Splits the standardized path at slashes and drops empty pieces, so the root folder has no
// components and "/a/b" has two. The leading slash is not recorded; joinComponents puts it back.
std::vector<std::string> warpPathComponents(const std::string& path)
{
    std::vector<std::string> components;
    const auto standardized = standardizedPath(path);
    std::size_t position = 0;
    while (position <= standardized.size()) {
        auto next = standardized.find('/', position);
        if (next == std::string::npos)
            next = standardized.size();
        auto component = standardized.substr(position, next - position);
        if (!component.empty() && component != "/")
            components.push_back(std::move(component));
        position = next + 1;
    }
    return components;
}

// "/a/b" gives "/a". The root folder and a folder directly below it give nullopt, since nothing
// but the root lies above them; absoluteParentIdentifier turns that into the warped root.
std::optional<std::string> parentFolderPath(const std::string& path)
{
    const auto c = warpPathComponents(path);
    if (c.size() < 2)
        return std::nullopt;
    return joinComponents(c, c.size() - 1);
}

std::string folderDisplayName(const std::string& path)
{
    const auto c = warpPathComponents(path);
    // The root folder has no last component to take a name from.
    if (c.empty())
        return "System";
    return c.back();
}

// The folder that holds an entry, or nullopt when the entry sits at the top. Entries may be
// recorded with absolute or relative paths: an absolute one ends at the manifest's original
// folder, a relative one when no parent is left. "docs/a.txt" gives "docs", while "a.txt" gives
// nullopt. Relative results keep their recorded spelling; absolute ones are standardized.
std::optional<std::string> entryParentPath(const std::string& relativePath,
                                           const TessellariumWarpSharedManifest& manifest)
{
    if (relativePath.starts_with("/")) {
        const auto path = standardizedPath(relativePath);
        if (path == standardizedPath(manifest.originalFolderPath))
            return std::nullopt;
        return standardizedPath(std::filesystem::path(path).parent_path().string());
    }
    const auto parent = std::filesystem::path(relativePath).parent_path().string();
    if (parent.empty() || parent == ".")
        return std::nullopt;
    return parent;
}

// Accepts the spellings a parent path can have for the manifest's own folder: empty, "." or the
// original folder's path.
bool isManifestRootPath(const std::string& path, const TessellariumWarpSharedManifest& manifest)
{
    return path.empty() || path == "." ||
           standardizedPath(path) == standardizedPath(manifest.originalFolderPath);
}

int Item::capabilities() const
{
    return contentType == ItemContentType::folder ? kCapabilityReading
                                                  : kCapabilityReading | kCapabilityWriting;
}

// Items for plain folders and for a Zira's own folder carry no entry and so are not openable; a
// directory entry is refused by its kind.
bool Item::isOpenableOnDemand() const
{
    return entry && (entry->kind == TessellariumWarpSharedEntryKind::file ||
                     entry->kind == TessellariumWarpSharedEntryKind::symlink);
}

// to_chars without a format writes the shortest digits that read back as the same double, which
// needs far fewer than 64 characters. A result with neither point nor exponent gets ".0": 0 gives
// "0.0", 1.5 stays "1.5" and 100000 stays "1e+05". Item versions and the sync anchor contain this
// text, so another format would change them all.
std::string shortestSecondsText(double seconds)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// Name, size and modification date make the version, with 0 and 0.0 for missing ones: "a.txt", 12
// bytes and 1.5 seconds give "a.txt-12-1.5". A change in any other field leaves the version as it
// was.
std::string Item::itemVersion() const
{
    return filename + "-" + std::to_string(documentSize.value_or(0)) + "-" +
           shortestSecondsText(secondsSince1970(contentModificationDate));
}

Tree::Tree(std::filesystem::path warpRoot, Clock clock)
    : warpRoot_(std::move(warpRoot)), clock_(std::move(clock))
{
}

// A clock given to the constructor replaces the steady clock; the age of the manifest cache is
// measured by whichever is in use.
std::chrono::steady_clock::time_point Tree::now() const
{
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

namespace {

// The original folder paths of manifests, for the folder chains above the Warps.
template <class Manifests> std::vector<std::string> originalFolderPathsOf(const Manifests& manifests)
{
    std::vector<std::string> paths;
    paths.reserve(manifests.size());
    for (const auto& manifest : manifests)
        paths.push_back(manifest->manifest.originalFolderPath);
    return paths;
}

// The folders directly below `path` (the top when none) on the way to a Zira's folder, not a Zira's
// folder itself, by name.
std::vector<std::string> childFolderPathsOf(const std::optional<std::string>& path,
                                            const std::vector<std::string>& originalFolderPaths)
{
    // Folders that belong to a Zira are left out here, because absoluteFolderChildren adds them as
    // manifest items; without this set such a folder would be listed twice.
    std::set<std::string> roots;
    for (const auto& folder : originalFolderPaths)
        roots.insert(standardizedPath(folder));
    const auto base = path ? warpPathComponents(*path) : std::vector<std::string>{};
    const auto h = base.size();
    std::set<std::string> seen;
    std::vector<std::string> result;
    for (const auto& folder : originalFolderPaths) {
        const auto c = warpPathComponents(folder);
        // Strictly more than h + 1 components means that the next folder down is still above the
        // Zira's own. With no path (h = 0), "/a/b/Z" yields "/a"; with "/a/b" (h = 2) it has just
        // 3 components and yields nothing. The size test also has to come first, since std::equal
        // reads base.size() components of c.
        if (c.size() > h + 1 && std::equal(base.begin(), base.end(), c.begin())) {
            auto candidate = joinComponents(c, h + 1);
            if (!roots.count(candidate) && seen.insert(candidate).second)
                result.push_back(std::move(candidate));
        }
    }
    sortByName(result, [](const std::string& s) -> const std::string& { return s; });
    return result;
}

// Collects each folder above a Zira's own, at all depths: "/a/b/Z" gives "/a" and "/a/b". A folder
// shared by several Ziras appears once, and one that is itself a Zira's folder is left out.
std::vector<std::string> ancestorFolderPathsOf(const std::vector<std::string>& originalFolderPaths)
{
    std::set<std::string> roots;
    for (const auto& folder : originalFolderPaths)
        roots.insert(standardizedPath(folder));
    std::set<std::string> seen;
    std::vector<std::string> result;
    for (const auto& folder : originalFolderPaths) {
        const auto c = warpPathComponents(folder);
        for (std::size_t i = 1; i < c.size(); ++i) {
            auto candidate = joinComponents(c, i);
            if (!roots.count(candidate) && seen.insert(candidate).second)
                result.push_back(std::move(candidate));
        }
    }
    sortByName(result, [](const std::string& s) -> const std::string& { return s; });
    return result;
}

} // namespace

// A manifest as loaded, with its entries found by their recorded path, by their standardized path and
// by the folder that holds them: the first entry of a path wins, as a scan from the front would find.
struct Tree::IndexedManifest {
    // Must stay declared before root, which is computed from it after the loaded manifest has been
    // moved in.
    TessellariumWarpSharedManifest manifest;
    std::string root;
    bool hasFile = false;
    std::unordered_map<std::string, std::size_t> byRelativePath;
    std::unordered_map<std::string, std::size_t> byStandardizedPath;
    // This list and the maps hold positions in manifest.entries, which stay right because the
    // manifest is not changed after construction and is shared as const.
    std::vector<std::size_t> rootChildren;
    // The keys are spelled as entryParentPath returns them, so a lookup must use the folder's path
    // in that same spelling.
    std::unordered_map<std::string, std::vector<std::size_t>> childrenByFolder;

    explicit IndexedManifest(TessellariumWarpSharedManifest loaded)
        : manifest(std::move(loaded)), root(standardizedPath(manifest.originalFolderPath))
    {
        const auto& entries = manifest.entries;
        byRelativePath.reserve(entries.size());
        byStandardizedPath.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            hasFile = hasFile || entry.kind == TessellariumWarpSharedEntryKind::file;
            byRelativePath.emplace(entry.relativePath, i);
            byStandardizedPath.emplace(standardizedPath(entry.relativePath), i);
            const auto parent = entryParentPath(entry.relativePath, manifest);
            // Both the missing parent and the original folder's own path count as the top,
            // whichever way the entry was recorded.
            if (!parent || parent->empty() || *parent == "." || standardizedPath(*parent) == root)
                rootChildren.push_back(i);
            if (parent)
                childrenByFolder[*parent].push_back(i);
        }
    }

    // The pointer leads into this object's entries, so the caller must keep its shared pointer to
    // the manifest for as long as it uses the result. An unknown path gives nullptr.
    const TessellariumWarpSharedEntry* entryAt(const std::unordered_map<std::string, std::size_t>& index,
                                               const std::string& path) const
    {
        const auto found = index.find(path);
        return found == index.end() ? nullptr : &manifest.entries[found->second];
    }
};

// Returns a copy of the list of shared pointers, so a later reload does not disturb a caller still
// using the old manifests. The lock is held during the load as well, which makes other threads
// wait for it and not start their own.
Tree::IndexedManifests Tree::indexedManifests()
{
    std::lock_guard guard(manifestCacheLock_);
    const auto current = now();
    if (cachedManifestLoadAt_ && current - *cachedManifestLoadAt_ < kManifestCacheLifetime)
        return cachedManifests_;
    cachedManifests_.clear();
    try {
        for (auto& manifest : loadSharedWarpManifests(warpRoot_))
            cachedManifests_.push_back(std::make_shared<const IndexedManifest>(std::move(manifest)));
    } catch (...) {
        // A load that throws leaves an empty list, not a part of one. The load time is still set
        // below, so the empty answer stands until the lifetime has passed.
        cachedManifests_.clear();
    }
    cachedManifestLoadAt_ = current;
    return cachedManifests_;
}

// Looks for one manifest in the cache while that is within its lifetime, and otherwise loads just
// this manifest. When the load throws or finds nothing, the result is nullptr and the cache and
// its time stay untouched, so the next call tries again.
std::shared_ptr<const Tree::IndexedManifest> Tree::indexedManifest(const std::string& warpID)
{
    std::lock_guard guard(manifestCacheLock_);
    const auto current = now();
    if (cachedManifestLoadAt_ && current - *cachedManifestLoadAt_ < kManifestCacheLifetime)
        for (const auto& manifest : cachedManifests_)
            if (manifest->manifest.warpID == warpID)
                return manifest;
    std::optional<TessellariumWarpSharedManifest> fresh;
    try {
        fresh = loadSharedManifest(warpID, warpRoot_);
    } catch (...) {
        return nullptr;
    }
    if (!fresh)
        return nullptr;
    // The older copy goes first, so that an ID occurs once in the list. Callers that still hold
    // the older copy keep it alive through their own pointer.
    std::erase_if(cachedManifests_, [&](const auto& manifest) { return manifest->manifest.warpID == warpID; });
    auto indexed = std::make_shared<const IndexedManifest>(std::move(*fresh));
    cachedManifests_.push_back(indexed);
    cachedManifestLoadAt_ = current;
    return indexed;
}

Tree::IndexedManifests Tree::visibleIndexedManifests()
{
    const auto index = loadVisibleWarpIDs(warpRoot_);
    const auto destroyedSets = loadDestroyedSetsOrNone(warpRoot_);
    // The main program keeps the index by the visibility rule; a tombstone recorded since still hides
    // its Zira at once. Without an index the rule is applied here.
    IndexedManifests visible;
    for (auto& indexed : indexedManifests()) {
        const auto& manifest = indexed->manifest;
        const bool destroyed = destroyedSets.names(manifest.warpID, manifest.manifestKey);
        // With an index, a Zira must be listed there, have at least one file entry and not be
        // destroyed. Without one, warpVisibility decides from the status, the file entries, the
        // tombstone and the marker in the original folder; that marker is read just for Ziras that
        // are not destroyed.
        const bool shown =
            index ? !destroyed && indexed->hasFile && index->count(manifest.warpID)
                  : warpVisibility({.status = manifest.status,
                                    .hasFileEntry = indexed->hasFile,
                                    .destroyed = destroyed,
                                    .marker = destroyed ? TessellariumWarpMarkerReading::absent
                                                        : readWarpMarker(manifest.originalFolderPath,
                                                                         manifest.warpID)}) ==
                        TessellariumWarpVisibility::visible;
        // Moving is harmless to the cache, because the loop runs over the copy that
        // indexedManifests returned.
        if (shown)
            visible.push_back(std::move(indexed));
    }
    return visible;
}

std::optional<std::chrono::system_clock::time_point> Tree::latestManifestDate()
{
    std::optional<std::chrono::system_clock::time_point> latest;
    for (const auto& indexed : visibleIndexedManifests()) {
        const auto date = manifestActivityDate(indexed->manifest);
        if (!latest || date > *latest)
            latest = date;
    }
    return latest;
}

// Plain folders have no date of their own, so they all take the newest activity date among the
// visible manifests, or none when nothing is visible. Each call works out the visible manifests
// again.
Item Tree::folderItem(const std::string& identifier, const std::string& parent, const std::string& filename)
{
    Item item;
    item.itemIdentifier = identifier;
    item.parentItemIdentifier = parent;
    item.filename = filename;
    item.mountName = filename;
    item.contentType = ItemContentType::folder;
    item.contentModificationDate = latestManifestDate();
    return item;
}

namespace {

std::string absoluteParentIdentifier(const std::string& path)
{
    const auto parent = parentFolderPath(path);
    return parent ? identifierText(AbsoluteDirectoryIdentifier{*parent}) : std::string(kWarpedRootIdentifier);
}

} // namespace

// The item has two names: filename is the manifest's display name, while mountName is the last
// component of the original folder, which is what a mount path contains. For "/a/b/Z" the mount
// name is "Z" and the parent is the identifier of "/a/b".
std::optional<Item> Tree::manifestItem(const std::string& identifier, const IndexedManifest& indexed)
{
    const auto& manifest = indexed.manifest;
    Item item;
    item.itemIdentifier = identifier;
    item.parentItemIdentifier = absoluteParentIdentifier(manifest.originalFolderPath);
    item.filename = manifest.displayName;
    item.mountName = folderDisplayName(manifest.originalFolderPath);
    item.contentType = ItemContentType::folder;
    item.creationDate = manifest.createdAt;
    item.contentModificationDate = manifestActivityDate(manifest);
    item.warpID = manifest.warpID;
    return item;
}

std::optional<Item> Tree::item(const std::string& identifier)
{
    // The root container is its own parent. It is handled before parsing because Identifier has no
    // alternative for it.
    if (identifier == kRootContainerIdentifier)
        return folderItem(kRootContainerIdentifier, kRootContainerIdentifier, "Tessellarium");
    const auto parsed = parseIdentifier(identifier);
    if (!parsed)
        return std::nullopt;
    if (std::holds_alternative<WarpedRootIdentifier>(*parsed))
        return folderItem(kWarpedRootIdentifier, kRootContainerIdentifier, kWarpedFilesName);
    if (const auto* absolute = std::get_if<AbsoluteDirectoryIdentifier>(&*parsed))
        return folderItem(identifier, absoluteParentIdentifier(absolute->path), folderDisplayName(absolute->path));
    if (const auto* m = std::get_if<ManifestIdentifier>(&*parsed)) {
        const auto indexed = indexedManifest(m->warpID);
        if (!indexed)
            return std::nullopt;
        return manifestItem(identifier, *indexed);
    }
    const auto& e = std::get<EntryIdentifier>(*parsed);
    const auto indexed = indexedManifest(e.warpID);
    if (!indexed)
        return std::nullopt;
    // Searched by the path as recorded, since entryItem encodes exactly that text into the
    // identifier.
    if (const auto* entry = indexed->entryAt(indexed->byRelativePath, e.relativePath))
        return entryItem(*entry, *indexed);
    return std::nullopt;
}

// An entry at the top hangs below the manifest's identifier and not below an entry identifier for
// the original folder, so that it matches the container whose children list it.
std::string Tree::entryParentIdentifier(const TessellariumWarpSharedEntry& entry,
                                        const IndexedManifest& indexed) const
{
    const auto& warpID = indexed.manifest.warpID;
    const auto parent = entryParentPath(entry.relativePath, indexed.manifest);
    if (!parent || isManifestRootPath(*parent, indexed.manifest))
        return identifierText(ManifestIdentifier{warpID});
    return identifierText(EntryIdentifier{warpID, *parent});
}

Item Tree::entryItem(const TessellariumWarpSharedEntry& entry, const IndexedManifest& indexed) const
{
    const auto& warpID = indexed.manifest.warpID;
    Item item;
    item.itemIdentifier = identifierText(EntryIdentifier{warpID, entry.relativePath});
    item.parentItemIdentifier = entryParentIdentifier(entry, indexed);
    item.filename = entry.displayName;
    item.mountName = folderDisplayName(entry.relativePath);
    item.contentType = entry.kind == TessellariumWarpSharedEntryKind::directory ? ItemContentType::folder
                       : entry.kind == TessellariumWarpSharedEntryKind::symlink
                           ? ItemContentType::symbolicLink
                           : ItemContentType::data;
    // Just files report a size; for directories and symlinks it stays unset and itemVersion counts
    // it as 0.
    if (entry.kind == TessellariumWarpSharedEntryKind::file)
        item.documentSize = entry.size;
    item.creationDate = nanosecondsDate(entry.birthTimeNanoseconds);
    item.contentModificationDate = nanosecondsDate(entry.modificationTimeNanoseconds);
    item.warpID = warpID;
    item.entry = entry;
    return item;
}

// Lists the plain folders and the Ziras directly below path, where no path means the top.
std::vector<Item> Tree::absoluteFolderChildren(const std::optional<std::string>& path)
{
    const auto visible = visibleIndexedManifests();
    std::vector<Item> folders;
    for (const auto& folder : childFolderPathsOf(path, originalFolderPathsOf(visible)))
        if (auto item = this->item(identifierText(AbsoluteDirectoryIdentifier{folder})))
            folders.push_back(std::move(*item));
    IndexedManifests taken;
    for (const auto& indexed : visible) {
        const auto c = warpPathComponents(indexed->manifest.originalFolderPath);
        // A Zira belongs here when its parent folder is path. One with fewer than two components,
        // such as "/Z", has no parent folder and is listed at the top.
        const bool inside = c.size() < 2 ? !path : (path && *path == joinComponents(c, c.size() - 1));
        if (inside)
            taken.push_back(indexed);
    }
    sortByName(taken, [](const std::shared_ptr<const IndexedManifest>& m) -> const std::string& {
        return m->manifest.displayName;
    });
    for (const auto& indexed : taken)
        if (auto item = manifestItem(identifierText(ManifestIdentifier{indexed->manifest.warpID}), *indexed))
            folders.push_back(std::move(*item));
    // Puts folders and Ziras into one order. The sort is stable, so where names tie a plain folder
    // stays ahead of a Zira.
    sortByName(folders, [](const Item& item) -> const std::string& { return item.filename; });
    return folders;
}

std::vector<Item> Tree::children(const std::string& containerIdentifier)
{
    if (containerIdentifier == kWorkingSetIdentifier)
        return workingSetItems();
    // The dereference relies on item() always giving a value for the warped root, which it builds
    // without looking up any manifest.
    if (containerIdentifier == kRootContainerIdentifier)
        return {*item(kWarpedRootIdentifier)};
    const auto parsed = parseIdentifier(containerIdentifier);
    if (!parsed)
        return {};
    if (std::holds_alternative<WarpedRootIdentifier>(*parsed))
        return absoluteFolderChildren(std::nullopt);
    if (const auto* absolute = std::get_if<AbsoluteDirectoryIdentifier>(&*parsed))
        return absoluteFolderChildren(absolute->path);
    std::string warpID;
    std::optional<std::string> folder;
    if (const auto* m = std::get_if<ManifestIdentifier>(&*parsed))
        warpID = m->warpID;
    else {
        const auto& e = std::get<EntryIdentifier>(*parsed);
        warpID = e.warpID;
        folder = e.relativePath;
    }
    const auto indexed = indexedManifest(warpID);
    if (!indexed)
        return {};
    const std::vector<std::size_t>* members = &indexed->rootChildren;
    // Static, so that members can still point to a valid empty list after the block below, for a
    // directory that has no entries.
    static const std::vector<std::size_t> none;
    if (folder) {
        const auto* found = indexed->entryAt(indexed->byRelativePath, *folder);
        // A path that is not in the manifest, or that names a file or symlink, has no children.
        if (!found || found->kind != TessellariumWarpSharedEntryKind::directory)
            return {};
        const auto inside = indexed->childrenByFolder.find(*folder);
        members = inside == indexed->childrenByFolder.end() ? &none : &inside->second;
    }
    // Sorting pointers orders the entries without touching the shared manifest; Items are built
    // afterwards, in the final order.
    std::vector<const TessellariumWarpSharedEntry*> kept;
    kept.reserve(members->size());
    for (const auto i : *members)
        kept.push_back(&indexed->manifest.entries[i]);
    sortByName(kept, [](const TessellariumWarpSharedEntry* e) -> const std::string& { return e->displayName; });
    std::vector<Item> items;
    items.reserve(kept.size());
    for (const auto* entry : kept)
        items.push_back(entryItem(*entry, *indexed));
    return items;
}

// Everything visible in one flat list, from the top down: the warped root, the folders above the
// Ziras, the Ziras, then their entries in recorded order.
std::vector<Item> Tree::workingSetItems()
{
    const auto visible = visibleIndexedManifests();
    std::vector<Item> items;
    if (auto root = item(kWarpedRootIdentifier))
        items.push_back(std::move(*root));
    for (const auto& folder : ancestorFolderPathsOf(originalFolderPathsOf(visible)))
        if (auto found = item(identifierText(AbsoluteDirectoryIdentifier{folder})))
            items.push_back(std::move(*found));
    for (const auto& indexed : visible)
        if (auto found = manifestItem(identifierText(ManifestIdentifier{indexed->manifest.warpID}), *indexed))
            items.push_back(std::move(*found));
    for (const auto& indexed : visible)
        for (const auto& entry : indexed->manifest.entries)
            items.push_back(entryItem(entry, *indexed));
    return items;
}

std::string Tree::currentSyncAnchor()
{
    auto visible = visibleIndexedManifests();
    // Sorted by ID so that the order in which manifests were loaded does not change the digest.
    std::stable_sort(visible.begin(), visible.end(),
                     [](const auto& a, const auto& b) { return a->manifest.warpID < b->manifest.warpID; });
    std::string joined;
    for (const auto& indexed : visible) {
        const auto& manifest = indexed->manifest;
        if (!joined.empty())
            joined += "|";
        // A Zira with 3 entries, no replacement date and an upload at 1.5 seconds contributes its
        // ID and status followed by ":3:0.0:1.5". The anchor therefore changes when a Zira appears
        // or disappears, or when its status, entry count or either date changes.
        joined += manifest.warpID + ":" + std::string(rawValue(manifest.status)) + ":" +
                  std::to_string(manifest.entries.size()) + ":" +
                  shortestSecondsText(secondsSince1970(manifest.replacedAt)) + ":" +
                  shortestSecondsText(secondsSince1970(manifest.uploadedAt));
    }
    return crypto::sha256Hex(crypto::bytesOf(joined));
}

std::optional<Item> Tree::itemAtMountPath(const std::string& mountPath)
{
    const auto components = warpPathComponents(mountPath);
    if (components.empty())
        return item(kRootContainerIdentifier);
    if (components.front() != kWarpedFilesName)
        return std::nullopt;
    if (components.size() == 1)
        return item(kWarpedRootIdentifier);
    // Below the warped files folder the mount repeats the original paths, so dropping the first
    // component gives the original path back: "a", "b" and "Z" become "/a/b/Z".
    const std::vector<std::string> rest(components.begin() + 1, components.end());
    const auto path = joinComponents(rest, rest.size());
    const auto visible = visibleIndexedManifests();
    for (const auto& indexed : visible) {
        const auto& root = indexed->root;
        if (root == path)
            return manifestItem(identifierText(ManifestIdentifier{indexed->manifest.warpID}), *indexed);
        // The added slash keeps "/a/Zed/x" from matching the root "/a/Z"; the root "/" already
        // ends in one. If this Zira has no such entry the loop goes on, since another Zira's
        // folder may lie inside this one.
        if (path.starts_with(root == "/" ? root : root + "/"))
            if (const auto* entry = indexed->entryAt(indexed->byStandardizedPath, path))
                return entryItem(*entry, *indexed);
    }
    // Plain folders come last and exist just as long as a visible Zira lies below them; any other
    // path gives nullopt.
    const auto ancestors = ancestorFolderPathsOf(originalFolderPathsOf(visible));
    if (std::find(ancestors.begin(), ancestors.end(), path) != ancestors.end())
        return item(identifierText(AbsoluteDirectoryIdentifier{path}));
    return std::nullopt;
}

} // namespace tess::fileprovider
