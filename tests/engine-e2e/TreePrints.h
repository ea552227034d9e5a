/*
 * Turns a directory tree into a plain value and compares two such values, so a test can print a
 * tree before a backup and check the restored one against it. printOf walks the tree without
 * following links and fills a map keyed by path relative to the top, which lets trees under
 * different tops compare equal. expectSameTree prints the restored tree itself, so the expected
 * print has to be taken while the source is still as it should come back. noise stands apart and
 * only makes repeatable file contents.
 */
#pragma once

// What a restore must bring back of a tree, read straight from the file system, and the comparison
// that names every field that came back wrong; with incompressible test bytes.

#include "engine/restore/RestoreIntegrityChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace tess::test {

namespace fs = std::filesystem;

// Bytes that no compressor shrinks.
inline std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    // Seed 0 gives state 1: a zero state would stay zero through the shifts and xors below.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    // Whole words only: a size of 20 fills 16 bytes and leaves the last 4 zero.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + i, &state, 8);
    }
    return bytes;
}

// What a restore must bring back of one item, read straight from the file system.
struct ItemPrint {
    // Anything neither link nor directory is printed as 'f'.
    char kind = '?';
    std::uint32_t mode = 0; // the low twelve bits; a link's own mode is not restored on Linux
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::int64_t modificationTime = 0;
    std::map<std::string, std::string> attributes; // every attribute, the ACL attributes included
    std::string content;                           // a file's SHA-256, a link's target text
    bool hasHole = false;
    bool operator==(const ItemPrint&) const = default;
};

struct TreePrint {
    std::map<std::string, ItemPrint> items; // by path below the tree's top, "." for the top
    // Paths rather than inode numbers, since restored files get inodes of their own.
    std::set<std::set<std::string>> hardLinkGroups;
};

inline std::map<std::string, std::string> rawAttributes(const fs::path& item)
{
    std::map<std::string, std::string> attributes;
    // A null buffer asks only for the size. The l-forms read a link's own attributes, not its
    // target's.
    const ssize_t size = ::llistxattr(item.c_str(), nullptr, 0);
    if (size <= 0)
        return attributes;
    std::string names(static_cast<std::size_t>(size), '\0');
    ::llistxattr(item.c_str(), names.data(), names.size());
    // The list is names each ended by a null: "user.a" and "user.b" take 14 bytes, so start goes
    // 0, 7, 14 and stops.
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = names.find('\0', start);
        const std::string name = names.substr(start, end - start);
        start = end + 1;
        const ssize_t length = ::lgetxattr(item.c_str(), name.c_str(), nullptr, 0);
        // An empty value still gets its name into the map.
        std::string value(static_cast<std::size_t>(std::max<ssize_t>(length, 0)), '\0');
        if (length > 0)
            ::lgetxattr(item.c_str(), name.c_str(), value.data(), value.size());
        attributes[name] = value;
    }
    return attributes;
}

inline TreePrint printOf(const fs::path& top)
{
    TreePrint print;
    std::map<std::pair<dev_t, ino_t>, std::set<std::string>> byInode;
    std::vector<fs::path> items{top};
    // symlink_status keeps a top that is itself a link from being walked as its target.
    if (fs::is_directory(fs::symlink_status(top)))
        for (const auto& item : fs::recursive_directory_iterator(top))
            items.push_back(item.path());
    for (const auto& item : items) {
        struct stat status {};
        // An item that cannot be read fails the test but leaves the rest of the tree printed.
        if (::lstat(item.c_str(), &status) != 0) {
            ADD_FAILURE() << item;
            continue;
        }
        const std::string relative = item == top ? "." : item.lexically_relative(top).string();
        ItemPrint p;
        p.owner = status.st_uid;
        p.group = status.st_gid;
        // Nanoseconds in one number: 2 s and 5 ns become 2000000005.
        p.modificationTime = status.st_mtim.tv_sec * 1'000'000'000ll + status.st_mtim.tv_nsec;
        p.attributes = rawAttributes(item);
        if (S_ISLNK(status.st_mode)) {
            p.kind = 'l';
            p.content = fs::read_symlink(item).string();
        } else if (S_ISDIR(status.st_mode)) {
            p.kind = 'd';
            p.mode = status.st_mode & 07777;
        } else {
            p.kind = 'f';
            p.mode = status.st_mode & 07777;
            p.content = sha256HexOfFile(item);
            // st_blocks counts 512-byte units: a 1 MiB file with 8 blocks has 4096 bytes
            // allocated, so it has a hole.
            p.hasHole = status.st_blocks * 512 < status.st_size;
            // Directories stay out, as their link count says nothing of hard links. A file whose
            // other names lie outside the tree forms a group of one.
            if (status.st_nlink > 1)
                byInode[{status.st_dev, status.st_ino}].insert(relative);
        }
        print.items.emplace(relative, std::move(p));
    }
    for (auto& [inode, paths] : byInode)
        print.hardLinkGroups.insert(std::move(paths));
    return print;
}

// "path: field" for every difference, so a failure names what came back wrong.
inline std::vector<std::string> differences(const TreePrint& expected, const TreePrint& actual)
{
    std::vector<std::string> found;
    for (const auto& [path, item] : expected.items) {
        const auto other = actual.items.find(path);
        if (other == actual.items.end()) {
            found.push_back(path + ": missing");
            continue;
        }
        const ItemPrint& got = other->second;
        // Owner and group share one label, and holes compare only by presence, not by place or
        // size.
        const std::pair<const char*, bool> fields[] = {
            {"kind", item.kind == got.kind},
            {"mode", item.mode == got.mode},
            {"owner", item.owner == got.owner && item.group == got.group},
            {"modification time", item.modificationTime == got.modificationTime},
            {"attributes", item.attributes == got.attributes},
            {"content", item.content == got.content},
            {"holes", item.hasHole == got.hasHole},
        };
        for (const auto& [field, same] : fields)
            if (!same)
                found.push_back(path + ": " + field);
    }
    // The loop above sees only expected paths, so extra items need this second pass.
    for (const auto& [path, item] : actual.items)
        if (!expected.items.contains(path))
            found.push_back(path + ": unexpected");
    // Reported once without paths; a missing hard-linked file shows up here as well as under its
    // own path.
    if (expected.hardLinkGroups != actual.hardLinkGroups)
        found.push_back("hard-link groups");
    return found;
}

inline void expectSameTree(const TreePrint& expected, const fs::path& restoredTop)
{
    const auto found = differences(expected, printOf(restoredTop));
    // At most 20 differences are printed, while the count covers them all.
    EXPECT_TRUE(found.empty()) << found.size() << " difference(s), first: "
                               << ::testing::PrintToString(std::vector<std::string>(
                                      found.begin(),
                                      found.begin() + std::min<std::size_t>(found.size(), 20)));
}

} // namespace tess::test
