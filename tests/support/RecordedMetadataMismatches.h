#pragma once

// What a restored item no longer matches of its snapshot entry, read from the item itself: a check of
// the tests' own, apart from the restore's verification it is meant to check.

#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tess::test {

// The names of the recorded fields that the item no longer matches; the birth time never counts.
inline std::vector<std::string> recordedMetadataMismatches(const std::filesystem::path& path,
                                                           const BackupEngineSnapshotEntry& entry)
{
    using Profile = TessellariumLinuxMetadataProfile;
    std::vector<std::string> mismatches;
    const auto status = Profile::readItemStatus(path);
    const bool isLink = status.type == Profile::ObjectType::symlink;
    if (status.modificationTimeNanoseconds != entry.modificationTimeNanoseconds)
        mismatches.push_back("modificationTimeNanoseconds");
    if (status.ownerUserID != entry.ownerUserID || status.ownerGroupID != entry.ownerGroupID)
        mismatches.push_back("ownership");
    if (!isLink && (status.mode & 07777) != (entry.posixPermissions & 07777u))
        mismatches.push_back("posixPermissions");
    if (Profile::readAttributeMetadata(path, false).extendedAttributes != entry.extendedAttributes)
        mismatches.push_back("extendedAttributes");
    if (!isLink && Profile::readACLText(path) != entry.aclText())
        mismatches.push_back("aclText");
    return mismatches;
}

} // namespace tess::test
