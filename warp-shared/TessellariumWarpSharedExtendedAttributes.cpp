#include "warp-shared/TessellariumWarpSharedExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>

namespace tess {

ssize_t extendedAttributeSize(const char* path, const char* name, bool followLinks)
{
    return followLinks ? ::getxattr(path, name, nullptr, 0) : ::lgetxattr(path, name, nullptr, 0);
}

ssize_t readExtendedAttribute(const char* path, const char* name, std::span<std::uint8_t> buffer,
                              bool followLinks)
{
    return followLinks ? ::getxattr(path, name, buffer.data(), buffer.size())
                       : ::lgetxattr(path, name, buffer.data(), buffer.size());
}

bool writeExtendedAttribute(const char* path, const char* name, std::span<const std::uint8_t> value,
                            bool followLinks)
{
    return (followLinks ? ::setxattr(path, name, value.data(), value.size(), 0)
                        : ::lsetxattr(path, name, value.data(), value.size(), 0)) == 0;
}

bool removeExtendedAttribute(const char* path, const char* name, bool followLinks)
{
    return (followLinks ? ::removexattr(path, name) : ::lremovexattr(path, name)) == 0 || errno == ENODATA;
}

ssize_t finderInfoSize(const char* path, bool followLinks)
{
    return extendedAttributeSize(path, warpExtendedAttributeNames::finderInfo, followLinks);
}

ssize_t readFinderInfo(const char* path, std::span<std::uint8_t> buffer, bool followLinks)
{
    return readExtendedAttribute(path, warpExtendedAttributeNames::finderInfo, buffer, followLinks);
}

bool writeFinderInfo(const char* path, std::span<const std::uint8_t> value, bool followLinks)
{
    return writeExtendedAttribute(path, warpExtendedAttributeNames::finderInfo, value, followLinks);
}

} // namespace tess
