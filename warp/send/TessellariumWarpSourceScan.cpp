/*
 * Turns a folder on disk into a path-sorted list of manifest entries, and builds the object keys
 * and identifiers that name them. Enumeration walks the tree and hands each item to the
 * single-item scan, which reads status, digest or link target, then attributes, and for a file
 * reads status again. The pure entry builder in the middle does no reading, so it also serves
 * callers that already hold a reading. Hard links are tied together last, because a group is known
 * only once the whole list exists. No state is kept between calls, and failures leave as
 * exceptions, so a caller gets a complete list or none.
 */
#include "warp/send/TessellariumWarpSourceScan.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/base/Base64.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp/model/TessellariumWarpManifestCodec.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

namespace tess {

namespace {

using Profile = TessellariumLinuxMetadataProfile;

// Standard Base64 may contain '/', which would add extra levels to the object keys built below, so
// '+' becomes '-' and '/' becomes '_'. Padding is dropped. For example, the path "/a" encodes to
// "L2E=" and comes out as "L2E".
std::string urlSafeBase64WithoutPadding(std::string_view bytes)
{
    auto text = encodeBase64(bytes);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '=')
            continue;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

// Zero and negative times become an absent value, so the entry says "not known" instead of
// recording the epoch or an earlier moment.
std::optional<std::int64_t> positive(std::int64_t value)
{
    return value > 0 ? std::optional(value) : std::nullopt;
}

BackupEngineError unsupportedScanItem(const std::string& path)
{
    return BackupEngineError::stageFailed("Zira scan", path + " is an unsupported filesystem object. "
                                                              "Tessellarium preserved the complete local "
                                                              "folder and did not Zira it.");
}

} // namespace

std::string warpPayloadObjectKey(const std::string& deviceID, const std::string& warpID,
                                 const std::string& absolutePath)
{
    return "devices/" + deviceID + "/payloads/" + warpID + "/" + urlSafeBase64WithoutPadding(absolutePath);
}

std::string warpWritebackPayloadObjectKey(const std::string& deviceID, const std::string& warpID,
                                          const std::string& absolutePath,
                                          std::chrono::system_clock::time_point time)
{
    // The timestamp in the key is only as fine as a second, so two writebacks of one path within a
    // second are told apart by this random part. Removing the four hyphens leaves 32 hex digits.
    auto unique = UUID::random().lowercaseUUIDString();
    std::erase(unique, '-');
    return "devices/" + deviceID + "/payloads/" + warpID + "/writebacks/" + compactUTCTimestamp(time) + "_" +
           unique + "_" + urlSafeBase64WithoutPadding(absolutePath);
}

std::string warpFileProviderEntryIdentifier(const std::string& warpID, const std::string& absolutePath)
{
    return "entry:" + warpID + ":" + urlSafeBase64WithoutPadding(absolutePath);
}

// The path goes unchanged into the entry and the payload key, so pass it in the standardized form
// that scanWarpItem uses; another spelling of the same path would give another key.
TessellariumWarpEntry warpEntryOfItemReading(const std::string& path,
                                             const TessellariumLinuxMetadataProfile::ItemStatus& status,
                                             TessellariumLinuxMetadataProfile::AttributeMetadata attributes,
                                             const std::string& deviceID, const std::string& warpID)
{
    TessellariumWarpEntry entry;
    entry.relativePath = path;
    entry.displayName = std::filesystem::path(path).filename().string();
    switch (status.type) {
    case Profile::ObjectType::regularFile:
        entry.kind = TessellariumWarpEntryKind::file;
        entry.payloadKey = warpPayloadObjectKey(deviceID, warpID, path);
        entry.uploadStrategy = "pending";
        // The identity is kept only when the inode has more than one name. Those other names may
        // lie outside the scanned folder, so an identity alone does not mean the list holds a
        // second member.
        if (status.linkCount > 1)
            entry.hardLinkIdentity = TessellariumHardLinkIdentity{status.deviceID, status.inode};
        break;
    case Profile::ObjectType::directory:
        entry.kind = TessellariumWarpEntryKind::directory;
        break;
    case Profile::ObjectType::symlink:
        entry.kind = TessellariumWarpEntryKind::symlink;
        break;
    case Profile::ObjectType::other:
        throw unsupportedScanItem(path);
    }
    // Both sizes start out equal to the size in the status reading.
    entry.size = entry.storedSize = status.size;
    entry.modificationTimeNanoseconds = status.modificationTimeNanoseconds;
    entry.statusChangeTimeNanoseconds = positive(status.statusChangeTimeNanoseconds);
    entry.birthTimeNanoseconds =
        status.birthTimeNanoseconds ? positive(*status.birthTimeNanoseconds) : std::nullopt;
    entry.ownerUserID = status.ownerUserID;
    entry.ownerGroupID = status.ownerGroupID;
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // bits: a mode of 0100644 is stored as 0644.
    entry.posixPermissions = static_cast<std::uint16_t>(status.mode & 07777);
    entry.bsdFlags = 0;
    entry.extendedAttributes = std::move(attributes.extendedAttributes);
    entry.aclText = std::move(attributes.aclText);
    return entry;
}

TessellariumWarpEntry scanWarpItem(const std::filesystem::path& item, const std::string& deviceID,
                                   const std::string& warpID)
{
    const auto path = standardizedPath(item.string());
    const auto before = Profile::readItemStatus(path);
    // Refused before anything opens the item, since reading something like a FIFO for a digest
    // could block. The entry builder repeats the check for callers that come to it directly.
    if (before.type == Profile::ObjectType::other)
        throw unsupportedScanItem(path);
    std::optional<std::string> checksum;
    std::optional<std::string> linkTarget;
    if (before.type == Profile::ObjectType::regularFile)
        checksum = sha256HexOfFile(path);
    else if (before.type == Profile::ObjectType::symlink)
        linkTarget = std::filesystem::read_symlink(path).string();
    // Attributes are read after the digest but before the second status reading, so for a regular
    // file a change to them that moves the status change time is caught below too. Folders and
    // links get no second look.
    auto entry =
        warpEntryOfItemReading(path, before, Profile::readAttributeMetadata(path, true), deviceID, warpID);
    entry.contentChecksumSHA256 = std::move(checksum);
    entry.symlinkTarget = std::move(linkTarget);
    if (entry.kind == TessellariumWarpEntryKind::file) {
        // The digest was taken between the two looks: a file written meanwhile is refused.
        const auto after = Profile::readItemStatus(path);
        if (after.size != before.size ||
            after.modificationTimeNanoseconds != before.modificationTimeNanoseconds ||
            after.statusChangeTimeNanoseconds != before.statusChangeTimeNanoseconds)
            throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, path);
    }
    return entry;
}

std::vector<TessellariumWarpEntry> resolveHardLinkGroups(std::vector<TessellariumWarpEntry> entries)
{
    // Keyed by device and inode together, because inode numbers are unique only within one
    // filesystem.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> groups;
    for (std::size_t index = 0; index < entries.size(); ++index)
        if (const auto& identity = entries[index].hardLinkIdentity)
            groups[std::pair(identity->deviceID, identity->inode)].push_back(index);
    const auto markEveryMetadataKind = [](TessellariumWarpEntry& entry) {
        entry.hasModificationTimeMetadata = entry.hasOwnershipMetadata = entry.hasPOSIXPermissionsMetadata =
            entry.hasBSDFlagsMetadata = entry.hasExtendedAttributesMetadata = entry.hasACLMetadata = true;
    };
    for (auto& [identity, members] : groups) {
        // The only name of its inode in this list stays an ordinary file with its own key.
        if (members.size() < 2)
            continue;
        // Sorts the indices, not the entries, so the list keeps its order. With "/d/b" at index 0
        // and "/d/a" at index 1, the members become {1, 0}: "/d/a" is the primary and "/d/b" takes
        // its key.
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            return entries[a].relativePath < entries[b].relativePath;
        });
        auto& primary = entries[members.front()];
        markEveryMetadataKind(primary);
        // Clears a link left by an earlier pass, so a primary never points at another entry.
        primary.hardLinkPrimaryPath.reset();
        // A member carries the primary's stored form, whatever the reuse step found for its own path:
        // only the primary's objects are uploaded (or already stored by a backup), so a member left
        // with its own key would name an object that never exists.
        for (auto at = std::next(members.begin()); at != members.end(); ++at) {
            auto& member = entries[*at];
            member.payloadKey = primary.payloadKey;
            member.payloadParts = primary.payloadParts;
            member.uploadStrategy = primary.uploadStrategy;
            member.multipartPartCount = primary.multipartPartCount;
            member.multipartPartSizeBytes = primary.multipartPartSizeBytes;
            member.contentChecksumSHA256 = primary.contentChecksumSHA256;
            member.payloadEncoding = primary.payloadEncoding;
            member.storedSize = primary.storedSize;
            member.sparseExtents = primary.sparseExtents;
            markEveryMetadataKind(member);
            member.hardLinkPrimaryPath = primary.relativePath;
        }
    }
    return entries;
}

std::vector<TessellariumWarpEntry>
enumerateWarpSource(const std::filesystem::path& folder, const std::string& deviceID,
                    const std::string& warpID, const std::function<void(const std::string&)>& logError)
{
    const auto rootPath = standardizedPath(folder.string());
    std::error_code opening;
    // With no options set, links to folders are not followed, and a folder without read permission
    // is reported as an error instead of being skipped silently.
    std::filesystem::recursive_directory_iterator walk(rootPath, std::filesystem::directory_options::none,
                                                       opening);
    if (opening)
        throw BackupEngineError::stageFailed("Zira scan", "Could not enumerate " + rootPath + ".");
    std::vector<TessellariumWarpEntry> entries;
    for (auto it = walk; it != std::filesystem::recursive_directory_iterator();) {
        // Copied before the step below, because a failed increment turns the iterator into the end
        // iterator and the message still needs this path.
        const auto item = it->path();
        if (standardizedPath(item.string()) != rootPath)
            entries.push_back(scanWarpItem(item, deviceID, warpID));
        std::error_code stepping;
        it.increment(stepping);
        // This check must stay: after a failed step the iterator equals end, so the loop would
        // finish normally and a cut-short list would pass for the whole folder.
        if (stepping) {
            const auto reason = systemReasonText(stepping);
            if (logError)
                logError("Could not read " + item.string() + ": " + reason +
                         ". Zira stopped without changing local data.");
            throw BackupEngineError::stageFailed("Zira scan", "Tessellarium could not read every item in " +
                                                                  rootPath + ": " + reason +
                                                                  ". Nothing was replaced locally.");
        }
    }
    // Plain string order puts a folder before its contents, though not always directly before:
    // "/d", "/d.txt", "/d/x", since '.' sorts below '/'.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
    return resolveHardLinkGroups(std::move(entries));
}

} // namespace tess
