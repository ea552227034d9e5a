#pragma once

#include "warp-shared/TessellariumWarpSharedManifest.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The extension's one read-only view of the shared Zira manifests: which Warps it shows, the items of
// the domain and their identifiers, and where each item sits in the mounted file system. Everything
// comes from the manifest mirror and the indexes in the Zira folder; nothing here writes a file.
// Callable from any thread: one lock guards the manifest cache, held while the mirror is read. Each
// cached manifest keeps its entries indexed by path and by folder, so a lookup or a folder's listing
// costs what it finds, not the size of the Zira.
namespace tess::fileprovider {

inline constexpr const char* kWarpedRootIdentifier = "warped-root";
inline constexpr const char* kRootContainerIdentifier = "root";
inline constexpr const char* kWorkingSetIdentifier = "working-set";
inline constexpr const char* kWarpedFilesName = "Warped Files";

// URL-safe Base64 of the path's UTF-8 bytes without padding, and back (none: not an encoded path).
std::string encodeIdentifierPath(const std::string& path);
std::optional<std::string> decodeIdentifierPath(const std::string& text);

struct WarpedRootIdentifier {
    bool operator==(const WarpedRootIdentifier&) const = default;
};
struct ManifestIdentifier {
    std::string warpID;
    bool operator==(const ManifestIdentifier&) const = default;
};
struct EntryIdentifier {
    std::string warpID;
    std::string relativePath;
    bool operator==(const EntryIdentifier&) const = default;
};
struct AbsoluteDirectoryIdentifier {
    std::string path;
    bool operator==(const AbsoluteDirectoryIdentifier&) const = default;
};
using Identifier =
    std::variant<WarpedRootIdentifier, ManifestIdentifier, EntryIdentifier, AbsoluteDirectoryIdentifier>;

std::optional<Identifier> parseIdentifier(const std::string& text);
std::string identifierText(const Identifier& identifier);

// Path helpers over standardized absolute paths.
std::vector<std::string> warpPathComponents(const std::string& path);
std::optional<std::string> parentFolderPath(const std::string& path);
std::string folderDisplayName(const std::string& path);
std::optional<std::string> entryParentPath(const std::string& relativePath,
                                           const TessellariumWarpSharedManifest& manifest);
bool isManifestRootPath(const std::string& path, const TessellariumWarpSharedManifest& manifest);

enum class ItemContentType { folder, symbolicLink, data };

struct Item {
    std::string itemIdentifier;
    std::string parentItemIdentifier;
    std::string filename;
    ItemContentType contentType = ItemContentType::folder;
    std::optional<std::int64_t> documentSize;
    std::optional<std::chrono::system_clock::time_point> creationDate;
    std::optional<std::chrono::system_clock::time_point> contentModificationDate;
    std::optional<std::string> warpID;
    std::optional<TessellariumWarpSharedEntry> entry;
    // The name the item has in the mounted file system: the last component of the absolute path it
    // stands for, so that the marker folder's links (which name the item by that path) reach it.
    std::string mountName;

    // Reading only for folders (1), reading and writing (3) otherwise.
    int capabilities() const;
    static constexpr int kCapabilityReading = 1;
    static constexpr int kCapabilityWriting = 2;
    // The name, the size and the modification time; changes whenever one of them does.
    std::string itemVersion() const;
    // A file or link entry: contents come on demand.
    bool isOpenableOnDemand() const;
};

// The shortest decimal text that reads back as the same double, always with a fraction part.
std::string shortestSecondsText(double seconds);

class Tree {
public:
    static constexpr std::chrono::milliseconds kManifestCacheLifetime{750};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit Tree(std::filesystem::path warpRoot, Clock clock = {});

    std::optional<std::chrono::system_clock::time_point> latestManifestDate();

    std::optional<Item> item(const std::string& identifier);

    std::vector<Item> children(const std::string& containerIdentifier);
    std::vector<Item> workingSetItems();
    std::vector<Item> absoluteFolderChildren(const std::optional<std::string>& path);
    std::string currentSyncAnchor();

    // The item at a path of the mounted file system ("/" is the domain root, "/Warped Files" its one
    // folder, below it the absolute paths of the visible Warps and their items); none when nothing
    // visible is there.
    std::optional<Item> itemAtMountPath(const std::string& mountPath);

    const std::filesystem::path& warpRoot() const { return warpRoot_; }

private:
    struct IndexedManifest;
    using IndexedManifests = std::vector<std::shared_ptr<const IndexedManifest>>;

    IndexedManifests indexedManifests();
    std::shared_ptr<const IndexedManifest> indexedManifest(const std::string& warpID);
    IndexedManifests visibleIndexedManifests();
    Item entryItem(const TessellariumWarpSharedEntry& entry, const IndexedManifest& manifest) const;
    std::string entryParentIdentifier(const TessellariumWarpSharedEntry& entry,
                                      const IndexedManifest& manifest) const;
    std::optional<Item> manifestItem(const std::string& identifier, const IndexedManifest& manifest);
    Item folderItem(const std::string& identifier, const std::string& parent, const std::string& filename);
    std::chrono::steady_clock::time_point now() const;

    std::filesystem::path warpRoot_;
    Clock clock_;
    std::mutex manifestCacheLock_;
    std::optional<std::chrono::steady_clock::time_point> cachedManifestLoadAt_;
    IndexedManifests cachedManifests_;
};

} // namespace tess::fileprovider
