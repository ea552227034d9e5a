#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The one place that decides which file-system metadata a snapshot entry records on Linux, and how
// it is applied to a restored item and verified afterwards (see engine/README.md):
// - mode bits (the low twelve), owner and group, modification and status-change times in nanoseconds;
// - the birth time only where statx reports it; recorded, never required on restore;
// - extended attributes read and written without following links; the POSIX ACL attributes are not
//   listed among them because they travel as `aclText`;
// - POSIX ACLs (access and default) in their long text form, only when they say more than the mode;
// - no BSD flags: `bsdFlags` is always 0 and counts as captured.
class TessellariumLinuxMetadataProfile {
public:
    enum class ObjectType { regularFile, directory, symlink, other };

    struct ItemStatus {
        ObjectType type = ObjectType::other;
        std::int64_t size = 0;
        std::int64_t modificationTimeNanoseconds = 0;
        std::int64_t statusChangeTimeNanoseconds = 0;
        std::optional<std::int64_t> birthTimeNanoseconds;
        std::uint32_t ownerUserID = 0;
        std::uint32_t ownerGroupID = 0;
        std::uint32_t mode = 0;
        std::uint64_t linkCount = 0;
        std::uint64_t deviceID = 0;
        std::uint64_t inode = 0;
        bool operator==(const ItemStatus&) const = default;
    };

    // The item itself (links not followed); failures throw std::system_error with the POSIX code.
    static ItemStatus readItemStatus(const std::filesystem::path& path);
    // The same for `name` in the folder open at `folder` (AT_FDCWD: `name` is a path): a walk that holds
    // the folder open spares the kernel the walk of the whole path again for each item.
    static ItemStatus readItemStatusAt(int folder, const char* name);
    static bool isRecordedAttributeName(std::string_view name);
    // The extended ACL of the item itself as text, none when it has none.
    static std::optional<std::string> readACLText(const std::filesystem::path& path);
    // The same for the file open at `openFile` (one that may have no name yet).
    static std::optional<std::string> readACLTextThrough(int openFile);

    struct AttributeMetadata {
        std::vector<BackupEngineSnapshotExtendedAttribute> extendedAttributes;
        std::optional<std::string> aclText;
    };
    // The extended attributes (sorted by name; the two ACL attributes and the never-recorded names are
    // left out) and the ACL text, from one listing of the item's attribute names: the ACL attributes are
    // read only when the listing names them, so an item without attributes costs one system call.
    static AttributeMetadata readAttributeMetadata(const std::filesystem::path& path, bool includeACL);
    // The same for `name` in the folder open at `folder`, whose path is `path`: the listing is asked at
    // the folder where the kernel can, the few values a listing names by path.
    static AttributeMetadata readAttributeMetadataAt(int folder, const char* name, const char* path,
                                                     bool includeACL);

    // The kernel's binary ACL attribute value and the text form, both ways.
    static std::optional<std::string> aclTextFromAttributeValue(std::string_view value, bool isDefault);
    static std::optional<std::string> attributeValueFromACLText(std::string_view text, bool isDefault);
};

} // namespace tess
