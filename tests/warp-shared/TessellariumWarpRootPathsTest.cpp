/*
 * Checks path handling that works on text: standardizing, choosing a fallback, ordering root
 * lists, and finding the roots around or below an item. The tests use tables of inputs whose
 * folders need not exist. Standardizing underlies the rest, so different spellings of one path are
 * treated as equal.
 */
#include "warp-shared/TessellariumWarpRootPaths.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tess {
namespace {

using Roots = std::vector<std::string>;
using Found = std::optional<std::string>;

TEST(TessellariumWarpRootPaths, StandardizesPathsAsText)
{
    // Fixes HOME for this test, so the results for "~" do not depend on who runs it.
    test::ScopedEnvironmentVariable home("HOME", "/home/ann");
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"/a/./b/", "/a/b"},
        {"//a//b", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/..", "/"},
        {"/", "/"},
        {"~", "/home/ann"},
        {"~/Music/", "/home/ann/Music"},
        // A relative path stays relative; its leading ".." has nothing to resolve against.
        {"b/", "b"},
        {"a/./b", "a/b"},
        {"a/../../b", "../b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(standardizedPath(c.path), c.expected) << c.path;
}

TEST(TessellariumWarpRootPaths, AbsoluteCandidatesOrTheFallback)
{
    // The fallback replaces an empty candidate, not a bad one: "a/b" and the path with a NUL give
    // "" although "/valid" is available. The fallback itself is standardized but may stay
    // relative.
    const struct {
        std::string candidate;
        std::string fallback;
        std::string expected;
    } cases[] = {
        {"a/b", "/valid", ""},
        {"", "/x/./y/", "/x/y"},
        {"", "relative/./f", "relative/f"},
        {"/a/./b/", "/ignored", "/a/b"},
        {std::string("/a\0b", 4), "/valid", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(standardizedAbsolutePathOrEmpty(c.candidate, c.fallback), c.expected) << c.candidate;
}

TEST(TessellariumWarpRootPaths, RootListsRunDeepestFirst)
{
    // "/a/b/" and "/a/b" become one entry, and the relative "b" is dropped.
    EXPECT_EQ(normalizedWarpRootPaths({"/a", "/a/b/", "/a/b", "b"}), (Roots{"/a/b", "/a"}));
    // Depth comes first, then the alphabet: "/b/c" has two parts, "/aa" and "/zz" have one, and
    // "/" has none.
    EXPECT_EQ(normalizedWarpRootPaths({"/zz", "/b/c", "/aa", "/", ""}), (Roots{"/b/c", "/aa", "/zz", "/"}));
}

TEST(TessellariumWarpRootPaths, EnclosingAndNestedRoots)
{
    // An enclosing root is the deepest one equal to the item or above it; a nested root is the
    // deepest one strictly below. Whole path parts are compared, so "/a/b" does not enclose
    // "/a/bc". For "/a", the root "/a" encloses and "/a/b/c" is nested.
    const struct {
        std::string item;
        Roots roots;
        Found enclosing;
        Found nested;
    } cases[] = {
        {"/a/b/c", {"/a", "/a/b"}, "/a/b", std::nullopt},
        {"/a/bc", {"/a/b"}, std::nullopt, std::nullopt},
        {"/x/y", {"/"}, "/", std::nullopt},
        {"/", {"/"}, "/", std::nullopt},
        {"/a/b/", {"/a/b"}, "/a/b", std::nullopt},
        {"/a/./b/../b", {"/a/b/"}, "/a/b", std::nullopt},
        {"/a", {"/a", "/a/b", "/a/b/c"}, "/a", "/a/b/c"},
        {"/a/b", {"/a"}, "/a", std::nullopt},
        {"/", {"/x", "/x/y"}, std::nullopt, "/x/y"},
        {"/ab", {"/a/b"}, std::nullopt, std::nullopt},
        // A relative item has no place among absolute roots.
        {"a/b", {"/", "a"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enclosingRootPath(c.item, c.roots), c.enclosing) << c.item;
        EXPECT_EQ(nestedRootPath(c.item, c.roots), c.nested) << c.item;
    }
}

TEST(TessellariumWarpRootPaths, UniquePathsKeepTheFirstSpellingsOrder)
{
    EXPECT_EQ(standardizedUniquePaths({"/x/y", "/x/./y", "/x/z"}), (Roots{"/x/y", "/x/z"}));
    // The empty path is dropped; it does not turn into the current folder.
    EXPECT_EQ(standardizedUniquePaths({"/a/b/", "/a/b", "/a/./c", ""}), (Roots{"/a/b", "/a/c"}));
    // A relative path is taken against the current folder.
    EXPECT_EQ(standardizedUniquePaths({"r/./s"}),
              (Roots{(std::filesystem::current_path() / "r" / "s").lexically_normal().string()}));
    EXPECT_TRUE(standardizedUniquePaths({}).empty());
}

} // namespace
} // namespace tess
