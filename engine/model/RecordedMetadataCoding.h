#pragma once

// The recorded metadata that a backup entry and a Zira entry carry under the same names (times, owner,
// mode, flags, extended attributes, ACL text, link target and payload key), written into an entry's JSON
// object in one way for both manifests.

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSONTypes.h"

namespace tess::engine {

template <class Entry>
void encodeRecordedMetadataJSON(const Entry& entry, Json& json)
{
    json["modificationTimeNanoseconds"] = entry.modificationTimeNanoseconds;
    if (entry.statusChangeTimeNanoseconds)
        json["statusChangeTimeNanoseconds"] = *entry.statusChangeTimeNanoseconds;
    if (entry.birthTimeNanoseconds)
        json["birthTimeNanoseconds"] = *entry.birthTimeNanoseconds;
    json["ownerUserID"] = entry.ownerUserID;
    json["ownerGroupID"] = entry.ownerGroupID;
    json["posixPermissions"] = entry.posixPermissions;
    json["bsdFlags"] = entry.bsdFlags;
    json["hasModificationTimeMetadata"] = entry.hasModificationTimeMetadata;
    json["hasOwnershipMetadata"] = entry.hasOwnershipMetadata;
    json["hasPOSIXPermissionsMetadata"] = entry.hasPOSIXPermissionsMetadata;
    json["hasBSDFlagsMetadata"] = entry.hasBSDFlagsMetadata;
    json["hasExtendedAttributesMetadata"] = entry.hasExtendedAttributesMetadata;
    json["hasACLMetadata"] = entry.hasACLMetadata;
    json["extendedAttributes"] = Json::array();
    for (const auto& attribute : entry.extendedAttributes)
        json["extendedAttributes"].push_back({{"name", attribute.name}, {"base64Value", attribute.base64Value}});
    if (const auto& aclText = recordedACLText(entry))
        json["aclText"] = *aclText;
    if (const auto& symlinkTarget = recordedSymlinkTarget(entry))
        json["symlinkTarget"] = *symlinkTarget;
    if (entry.payloadKey)
        json["payloadKey"] = *entry.payloadKey;
}

} // namespace tess::engine
