#pragma once

#include <chrono>

#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Reading a chosen folder into the entries of its Zira: one entry per item below it with its metadata,
// the SHA-256 of every regular file and the key its payload is stored under. Nothing on disk changes.
namespace tess {

// "devices/<deviceID>/payloads/<warpID>/<the path's UTF-8 bytes in URL-safe Base64, no padding>".
std::string warpPayloadObjectKey(const std::string& deviceID, const std::string& warpID,
                                 const std::string& absolutePath);

// "devices/<deviceID>/payloads/<warpID>/writebacks/<yyyyMMddHHmmss UTC>_<32 lower-case hex digits>_<the
// path in URL-safe Base64, no padding>": a new generation of an edited file, never the key of an
// earlier one.
std::string warpWritebackPayloadObjectKey(const std::string& deviceID, const std::string& warpID,
                                          const std::string& absolutePath,
                                          std::chrono::system_clock::time_point time);

// The on-demand files domain's identifier of an item of a Zira: "entry:" + warpID + ":" + the path in
// URL-safe Base64 without padding.
std::string warpFileProviderEntryIdentifier(const std::string& warpID, const std::string& absolutePath);

// The entry of an item from one look at it (its status, attributes and ACL text), without the bytes'
// digest or a link's target, which the caller reads. Reads nothing; throws stageFailed "Zira scan" for
// an item that is not a regular file, folder or link.
TessellariumWarpEntry warpEntryOfItemReading(const std::string& path,
                                             const TessellariumLinuxMetadataProfile::ItemStatus& status,
                                             TessellariumLinuxMetadataProfile::AttributeMetadata attributes,
                                             const std::string& deviceID, const std::string& warpID);

// One item (links not followed). Throws stageFailed "Zira scan" for an item that is not a regular file,
// folder or link, and fileChangedDuringBackup for a file that changed while it was hashed.
TessellariumWarpEntry scanWarpItem(const std::filesystem::path& item, const std::string& deviceID,
                                   const std::string& warpID);

// Every item below the folder (hidden ones included, links not descended), sorted by path, with the
// further members of each hard-link group marked as secondaries of its first member. The first item
// that cannot be read stops the walk: `logError` hears it and stageFailed "Zira scan" is thrown.
std::vector<TessellariumWarpEntry>
enumerateWarpSource(const std::filesystem::path& folder, const std::string& deviceID,
                    const std::string& warpID, const std::function<void(const std::string&)>& logError = {});

// Ties each hard-link group to its member with the smallest path: the primary keeps its fields, every
// other member takes the primary's stored form (key, parts, strategy, checksum, encoding, stored size,
// extents) and its path as `hardLinkPrimaryPath`; all of them record every kind of metadata. The list
// keeps its order and length.
std::vector<TessellariumWarpEntry> resolveHardLinkGroups(std::vector<TessellariumWarpEntry> entries);

} // namespace tess
