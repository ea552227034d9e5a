#pragma once

// A small disk of a test's own, while the test may mount one (as root).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tess::test {

// A small disk of its own at the folder; `options` are its mount options ("ro,size=64k" gives a
// read-only one). `mounted` says whether the test could mount it.
struct SmallDisk {
    std::filesystem::path folder;
    bool mounted = false;
    explicit SmallDisk(std::filesystem::path at, const std::string& options = "size=64k")
        : folder(std::move(at))
    {
        std::filesystem::create_directories(folder);
        const std::string command =
            "mount -t tmpfs -o " + options + " tmpfs '" + folder.string() + "' 2>/dev/null";
        mounted = ::geteuid() == 0 && std::system(command.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted)
            (void)std::system(("umount '" + folder.string() + "'").c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};

} // namespace tess::test
