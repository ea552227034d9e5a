#pragma once

// What a person would miss of a folder: per item its kind, bytes, mode, modification time, link
// target, extended attributes and which items share one file. Two folders that walk alike lost nothing
// of each other.

#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/restore/RestoreIntegrityChecks.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tess::test {

inline std::map<std::string, std::string> fidelityWalkOf(const std::filesystem::path& top)
{
    using Profile = TessellariumLinuxMetadataProfile;
    std::map<std::string, std::string> walk;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> firstOfInode;
    std::vector<std::filesystem::path> items{top};
    for (const auto& item : std::filesystem::recursive_directory_iterator(top))
        items.push_back(item.path());
    for (const auto& item : items) {
        const auto status = Profile::readItemStatus(item);
        const auto relative = item.lexically_relative(top).string();
        std::string text = "type=" + std::to_string(static_cast<int>(status.type)) +
                           " mtime=" + std::to_string(status.modificationTimeNanoseconds);
        if (status.type != Profile::ObjectType::symlink)
            text += " mode=" + std::to_string(status.mode & 07777);
        if (status.type == Profile::ObjectType::regularFile) {
            text += " sha=" + sha256HexOfFile(item);
            const auto [at, first] = firstOfInode.emplace(std::pair(status.deviceID, status.inode), relative);
            text += " inode-of=" + at->second;
        }
        if (status.type == Profile::ObjectType::symlink)
            text += " target=" + std::filesystem::read_symlink(item).string();
        for (const auto& attribute : Profile::readAttributeMetadata(item, false).extendedAttributes)
            text += " xattr:" + attribute.name + "=" + attribute.base64Value;
        walk[relative] = text;
    }
    return walk;
}

} // namespace tess::test
