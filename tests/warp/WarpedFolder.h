/*
 * Builds a small folder of files, links and attributes for tests and takes it through a warp
 * without any network. The constructor works in a fixed order: it writes the items, records their
 * contents, scans them, copies the payloads into a local store and then commits the marker. The
 * store stands beside the folder and names its files by storeName, so a test can look up an
 * entry's payload from its key. The contents map and the marker stay as members, for comparison
 * with whatever a test does to the folder next.
 */
#pragma once

#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/base/AtomicFile.h"
#include "tests/support/FileContents.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"
#include "warp/send/TessellariumWarpSourceScan.h"

#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

namespace tess::test {

// An entry of a test manifest that records only its kind and mode: no time, owner, flags, attributes
// or ACL to give back or check.
inline TessellariumWarpEntry entryRecordingOnlyMode(const std::string& path, TessellariumWarpEntryKind kind,
                                                    std::uint16_t mode)
{
    // Each flag is cleared by hand, so an entry made here does not depend on the type's defaults.
    TessellariumWarpEntry entry;
    entry.relativePath = path;
    entry.displayName = std::filesystem::path(path).filename().string();
    entry.kind = kind;
    entry.posixPermissions = mode;
    entry.hasModificationTimeMetadata = false;
    entry.hasOwnershipMetadata = false;
    entry.hasBSDFlagsMetadata = false;
    entry.hasExtendedAttributesMetadata = false;
    entry.hasACLMetadata = false;
    return entry;
}

// The name a stored object's key has in a test's store folder.
inline std::string storeName(const std::string& key)
{
    // Slashes become underscores so that a key with several segments names one file directly in
    // the store, with no subfolders to create: "a/b/c" gives "a_b_c".
    std::string name = key;
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// The folder's files by relative path with their bytes' digest, links with their targets.
inline std::map<std::string, std::string> contentsOf(const std::filesystem::path& top)
{
    std::map<std::string, std::string> contents;
    // The iterator does not descend into linked folders by default, so a link adds one entry and a
    // link cycle cannot trap the walk.
    for (const auto& item : std::filesystem::recursive_directory_iterator(top)) {
        const auto relative = item.path().lexically_relative(top).string();
        // Links are tested first because is_regular_file follows them: "link", which leads to
        // "a.txt", would otherwise be recorded as a file with the digest of "alpha".
        if (item.is_symlink())
            contents[relative] = "link:" + std::filesystem::read_symlink(item.path()).string();
        else if (item.is_regular_file())
            contents[relative] = sha256HexOfFile(item.path());
        else
            contents[relative] = "folder";
    }
    return contents;
}

// A folder warped by hand: its items scanned, their bytes kept as stored objects, the marker committed
// and mirrored.
struct WarpedFolder {
    std::filesystem::path top;
    std::filesystem::path folder;
    std::filesystem::path warpRoot;
    std::filesystem::path store;
    TessellariumWarpManifest marker;
    std::map<std::string, std::string> before;

    explicit WarpedFolder(const std::filesystem::path& at) : top(at)
    {
        folder = top / "Photos";
        warpRoot = top / "group" / "Zira";
        store = top / "store";
        writeFileBytes(folder / "a.txt", std::string_view("alpha"));
        writeFileBytes(folder / "inner" / "b.txt", std::string_view("beta"));
        writeFileBytes(folder / "inner" / "c.bin", patternedBytes(5000));
        std::filesystem::create_directories(folder / "empty");
        std::filesystem::create_symlink("a.txt", folder / "link");
        ::setxattr((folder / "a.txt").c_str(), "user.kept", "yes", 3, 0);
        // The person's own tag, which the Zira's cues must not outlive nor replace.
        ::setxattr((folder / "a.txt").c_str(), "user.xdg.tags", "Work", 4, 0);
        // Taken before the commit, so it shows the folder as the person left it. Extended
        // attributes are not part of the map; a test that cares about them has to read them
        // itself.
        before = contentsOf(folder);
        TessellariumWarpManifest verified;
        verified.warpID = "0123456789abcdef0123456789abcdef";
        verified.deviceID = "device_x";
        verified.manifestKey =
            "devices/device_x/manifests/warp_20250101000000_" + verified.warpID + ".json.lzfse";
        verified.originalFolderPath = folder.string();
        verified.displayName = "Photos";
        verified.status = TessellariumWarpStatus::verified;
        // The root and its entries are scanned while the folder still holds the original items,
        // with the same device and warp IDs that the manifest carries.
        verified.rootMetadata = scanWarpItem(folder, verified.deviceID, verified.warpID);
        verified.entries = enumerateWarpSource(folder, verified.deviceID, verified.warpID);
        std::filesystem::create_directories(store);
        // Payloads are copied before the commit, while the originals are still in place. The
        // entry's path is used as it stands, without joining it to the folder. Folders, links and
        // files without a payload key have nothing to store.
        for (const auto& entry : verified.entries)
            if (entry.kind == TessellariumWarpEntryKind::file && entry.payloadKey)
                std::filesystem::copy_file(entry.relativePath, store / storeName(*entry.payloadKey));
        TessellariumWarpMarkerCommitNeeds needs;
        needs.domainFolder = top / "Warped Files";
        // The commit may call this while the constructor is still running; mirror reads only
        // warpRoot, which is set by then.
        needs.persistManifestMirror = [this](const TessellariumWarpManifest& manifest) { mirror(manifest); };
        marker = commitWarpMarker(verified, folder, needs);
        // Mirrors the manifest that the commit returned, so the mirror ends up equal to the marker
        // member whatever was mirrored during the commit.
        mirror(marker);
    }

    // The file name comes from the warp ID alone, so a later call for the same warp replaces the
    // earlier mirror instead of adding a second one.
    void mirror(const TessellariumWarpManifest& manifest) const
    {
        const auto bytes = encodeWarpManifestJSON(manifest);
        std::filesystem::create_directories(warpRoot / "ManifestMirror");
        writeFileAtomically(warpRoot / "ManifestMirror" / (manifest.warpID + ".json"),
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};

} // namespace tess::test
