#pragma once

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tess::test {

// The permission bits of `path` itself (a link is not followed).
inline unsigned modeOf(const std::filesystem::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

} // namespace tess::test
