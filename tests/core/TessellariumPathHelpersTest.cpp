/*
 * Checks the helpers that turn path text into absolute, normalized paths, those that judge or
 * compare paths, and those that write a SHA-256 digest as hex. Resolution expands a leading tilde,
 * joins relative text to a current directory and removes dots from the text alone. The judging
 * helpers clean up nothing themselves, so a path has to be resolved before it is compared.
 */
#include "core/TessellariumPathHelpers.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using namespace tess;

TEST(ResolveStandardizedFileURL, ExpandsTildeAndStandardizesLexically)
{
    // Fixes what "~" expands to. The folder need not exist, because ".." is removed from the text
    // and not looked up on disk.
    test::ScopedEnvironmentVariable home("HOME", "/home/owner");
    struct Case {
        const char* path;
        const char* currentDirectory;
        const char* expected;
    };
    // For example "../up" joined to /srv/work gives /srv/work/../up and so /srv/up. An empty path
    // gives the current directory itself, ".." stops at the root, and a tilde naming an unknown
    // user stays an ordinary file name.
    const Case cases[] = {
        {"~/Documents/../Desktop", "/tmp", "/home/owner/Desktop"},
        {"~", "/tmp", "/home/owner"},
        {"Projects/./x", "/tmp", "/tmp/Projects/x"},
        {"Projects/./x", "/tmp/", "/tmp/Projects/x"},
        {"/a/b/../c/./d", "/tmp", "/a/c/d"},
        {"/a//b///c/", "/tmp", "/a/b/c"},
        {"/already/standard", "/tmp", "/already/standard"},
        {"/../..", "/tmp", "/"},
        {"", "/srv/work", "/srv/work"},
        {"../up", "/srv/work", "/srv/up"},
        {"~no-such-user-tessellarium/x", "/tmp", "/tmp/~no-such-user-tessellarium/x"},
        {"a~/b", "/tmp", "/tmp/a~/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveStandardizedFileURL(c.path, c.currentDirectory), std::filesystem::path(c.expected))
            << c.path;
}

// The text form agrees with the path form for every kind of path, the canonical ones (which it hands
// back untouched) and those it must standardize.
TEST(ResolveStandardizedFileURL, TheTextFormIsThePathFormsText)
{
    test::ScopedEnvironmentVariable home("HOME", "/home/owner");
    // The last entry states its length of 4 because a plain literal would end at the NUL and test
    // "/a" a second time.
    const std::vector<std::string> paths = {"/", "/a", "/a/b.c", "/a/b/", "/a//b", "/a/./b", "/a/../b", "/..", "~/x",
                                            "relative/x", "", "/a/b\xc3\xa9/c", std::string("/a\0b", 4)};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(resolveStandardizedFilePath(path), resolveStandardizedFileURL(path).string());
    }
}

TEST(ResolveStandardizedFileURL, ExpandsANamedUsersHome)
{
    const passwd* entry = ::getpwuid(::getuid());
    // getpwuid returns null when the user id has no account entry, as can happen in containers,
    // and the next line reads through the pointer.
    ASSERT_NE(entry, nullptr);
    const std::string path = std::string("~") + entry->pw_name + "/x/../y";
    EXPECT_EQ(resolveStandardizedFileURL(path, "/tmp"), std::filesystem::path(entry->pw_dir) / "y");
}

TEST(ResolveStandardizedFileURL, UsesTheProcessCurrentDirectoryByDefault)
{
    EXPECT_EQ(resolveStandardizedFileURL("x/./y"),
              std::filesystem::current_path().lexically_normal() / "x" / "y");
}

TEST(IsCanonicalAbsolutePath, AcceptsOnlyCanonicalAbsolutePaths)
{
    struct Case {
        std::string path;
        bool expected;
    };
    // Only whole "." and ".." components are refused, so "..." and ".config" pass as names. The
    // root is the one path that may end in a slash. The last case has 13 bytes with a NUL inside.
    const Case cases[] = {
        {"/", true},
        {"/Users/owner/Documents", true},
        {"/Users/owner/.config", true},
        {"/Users/owner/...", true},
        {"", false},
        {"Users/owner", false},
        {"/Users/owner/", false},
        {"/Users//owner", false},
        {"/Users/./owner", false},
        {"/Users/../owner", false},
        {"/.", false},
        {"//", false},
        {std::string("/Users/ow\0ner", 13), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isCanonicalAbsolutePath(c.path), c.expected) << c.path;
}

TEST(IsPathInsideOrEqual, ComparesCanonicalPathsTextually)
{
    struct Case {
        const char* path;
        const char* root;
        bool expected;
    };
    // A match must end at a component boundary: "/ab" starts with the text "/a" but is not inside
    // it. The root "/" already ends in a slash and still contains "/a/b". Letter case counts, and
    // a root written as "/a/" matches nothing here.
    const Case cases[] = {
        {"/a/b", "/a", true},   {"/a", "/a", true},       {"/a/b", "/", true},   {"/", "/", true},
        {"/ab", "/a", false},   {"/a", "/a/b", false},    {"/A/b", "/a", false}, {"/a/./b", "/a", false},
        {"/a/b", "/a/", false}, {"relative", "/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPathInsideOrEqual(c.path, c.root), c.expected) << c.path << " in " << c.root;
}

TEST(HexDigitPairsOfSHA256Digest, GivesTwoLowerCaseDigitsPerByteInOrder)
{
    crypto::Sha256Digest digest{};
    // 10 needs a leading zero to become "0a", and 255 shows that letters come out in lower case.
    digest[0] = 10;
    digest[1] = 255;
    digest[31] = 0x5c;
    const auto pairs = hexDigitPairsOfSHA256Digest(digest);
    ASSERT_EQ(pairs.size(), 32u);
    EXPECT_EQ(pairs[0], "0a");
    EXPECT_EQ(pairs[1], "ff");
    EXPECT_EQ(pairs[2], "00");
    EXPECT_EQ(pairs[31], "5c");
    // The digest's text is its pairs in order, every byte of it, the high and low ones among them.
    std::string joined;
    for (const auto& pair : pairs)
        joined += pair;
    EXPECT_EQ(sha256DigestText(digest), joined);
    // The published SHA-256 result for "abc", so this check does not rest on the pair function.
    EXPECT_EQ(sha256DigestText(crypto::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
