/*
 * Pins down how the paths of a warped folder are canonicalised, validated and selected, and which
 * saved messages count as refusals. The helpers are called directly first, where a bad path
 * becomes a sentinel string or an empty answer; the manifest methods then run on small manifests
 * from manifestOf and turn bad paths into a BackupEngineError. Validation sentences are compared
 * in full, so rewording one in the code means changing it here too.
 */
#include "warp/model/TessellariumWarpPathRules.h"
#include "core/BackupEngineError.h"
#include "warp/model/TessellariumWarpManifest.h"

#include "tests/warp-model/WarpModelSamples.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tess {
namespace {

using test::entryAt;
using test::kRoot;

// Written out instead of taken from the constant, so that a changed constant fails the first check
// below. It starts with a slash and is therefore itself an absolute path, one that lies outside
// kRoot.
const std::string kSentinel = "/__tessellarium_invalid_relative_warp_path__";

TEST(WarpPathRules, CanonicalisesEntryPathsUnderTheirRoot)
{
    EXPECT_EQ(kInvalidWarpEntryPathSentinel, kSentinel);
    EXPECT_EQ(canonicalWarpEntryPath("relative/file", kRoot), kSentinel);
    EXPECT_EQ(canonicalWarpEntryPath(kRoot + "/", kRoot), kSentinel);
    EXPECT_EQ(canonicalWarpEntryPath(kRoot + "/../x", kRoot), kSentinel);
    // An empty path stands for the root itself, while a relative path, a trailing slash or a
    // dot-dot step gives the sentinel.
    EXPECT_EQ(canonicalWarpEntryPath("", kRoot), kRoot);
    EXPECT_EQ(canonicalWarpEntryPath(kRoot + "/x", kRoot), kRoot + "/x");
    // This variant answers the root with an empty string and keeps the sentinel for a bad path, so
    // the two can be told apart.
    EXPECT_EQ(canonicalWarpEntryPathExcludingRoot(kRoot, kRoot), "");
    EXPECT_EQ(canonicalWarpEntryPathExcludingRoot("", kRoot), "");
    EXPECT_EQ(canonicalWarpEntryPathExcludingRoot("x", kRoot), kSentinel);

    EXPECT_EQ(relativePathWithinWarpRoot(kRoot + "/x/y.txt", kRoot), "x/y.txt");
    // "/Users/a/DocsOther" begins with the letters of "/Users/a/Docs" but not with
    // "/Users/a/Docs/", so a bare prefix comparison would wrongly accept it. An empty result does
    // not separate an outside path from the root.
    EXPECT_EQ(relativePathWithinWarpRoot("/Users/a/DocsOther/y", kRoot), "");
    EXPECT_EQ(relativePathWithinWarpRoot(kRoot, kRoot), "");
    EXPECT_EQ(relativePathWithinWarpRoot("x/y", kRoot), "");
    // The root "/" already ends in a slash; adding another before comparing would look for "//"
    // and miss "/a".
    EXPECT_EQ(relativePathWithinWarpRoot("/a", "/"), "a");

    // Here an outside path is nullopt and the root is an empty string, so the two stay distinct.
    EXPECT_EQ(relativePathUnderRoot("/Users/a/DocsOther", kRoot), std::nullopt);
    EXPECT_EQ(relativePathUnderRoot(kRoot, kRoot), "");
    EXPECT_EQ(relativePathUnderRoot(kRoot + "/x/./y", kRoot), "x/y");
    EXPECT_EQ(relativePathUnderRoot("/a/b", "/"), "a/b");
}

TessellariumWarpManifest manifestOf(std::vector<std::string> paths)
{
    TessellariumWarpManifest manifest;
    manifest.originalFolderPath = kRoot;
    manifest.rootMetadata = entryAt(kRoot);
    for (const auto& path : paths)
        manifest.entries.push_back(entryAt(path));
    return manifest;
}

TEST(WarpPathRules, ValidatesEveryManifestPathWithItsSentence)
{
    struct Case {
        const char* name;
        std::function<void(TessellariumWarpManifest&)> damage;
        std::string message;
    };
    // The sentences name an entry by its display name, which entryAt takes from after the last
    // slash: "x/relative" is reported as "relative".
    const std::vector<Case> cases = {
        {"root with slash",
         [](auto& m) {
             // Two paths are damaged at once, and the root's sentence is the one expected: the
             // root metadata is judged before the entries.
             m.rootMetadata.relativePath = kRoot + "/";
             m.entries.push_back(entryAt("relative"));
         },
         "Zira root metadata is not the original absolute path."},
        {"relative entry", [](auto& m) { m.entries.push_back(entryAt("x/relative")); },
         "Zira entry relative is not an absolute path."},
        {"sentinel-like dot-dot", [](auto& m) { m.entries.push_back(entryAt(kRoot + "/../escape")); },
         "Zira entry escape is not an absolute path."},
        {"sibling", [](auto& m) { m.entries.push_back(entryAt("/Users/a/Docs2/f")); },
         "Zira entry f is outside the original root."},
        {"sentinel", [](auto& m) { m.entries.push_back(entryAt(kSentinel)); },
         "Zira entry __tessellarium_invalid_relative_warp_path__ is outside the original root."},
        {"relative sample", [](auto& m) { m.verificationSampleRelativePaths = {"a.txt"}; },
         "Zira verification sample path is not absolute."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = manifestOf({kRoot + "/a.txt"});
        c.damage(manifest);
        try {
            manifest.validateAbsolutePaths();
            ADD_FAILURE() << "accepted";
        } catch (const BackupEngineError& error) {
            EXPECT_TRUE(error.isStageFailed("Zira manifest"));
            EXPECT_EQ(error.message(), c.message);
        }
    }
    auto valid = manifestOf({kRoot, kRoot + "/a.txt"});
    // A sample path only has to be absolute, not inside the root, and an entry for the root itself
    // is allowed.
    valid.verificationSampleRelativePaths = {"/elsewhere/b"};
    EXPECT_NO_THROW(valid.validateAbsolutePaths());

    // "/" is refused as the original folder even though the root metadata and the entry agree with
    // it.
    auto wholeDisk = manifestOf({});
    wholeDisk.originalFolderPath = "/";
    wholeDisk.rootMetadata = entryAt("/");
    wholeDisk.entries = {entryAt("/a")};
    EXPECT_THROW(wholeDisk.validateAbsolutePaths(), BackupEngineError);
}

std::vector<std::string> pathsOf(const std::vector<TessellariumWarpEntry>& entries)
{
    std::vector<std::string> paths;
    for (const auto& entry : entries)
        paths.push_back(entry.relativePath);
    return paths;
}

TEST(WarpPathRules, ResolvesASelectionToTheEntriesItCovers)
{
    // The entries are given out of order to show that the result comes back sorted by path.
    // "/subway" shares its first letters with "/sub" but does not lie below it, so it must stay
    // out.
    const auto manifest = manifestOf({kRoot + "/subway", kRoot + "/sub/b", kRoot + "/sub", kRoot + "/a"});
    EXPECT_EQ(pathsOf(manifest.entriesMatchingSelection({kRoot + "/sub"})),
              (std::vector<std::string>{kRoot + "/sub", kRoot + "/sub/b"}));
    // Overlapping and repeated selections still yield an entry once.
    EXPECT_EQ(pathsOf(manifest.entriesMatchingSelection({kRoot + "/sub", kRoot + "/sub/b", kRoot + "/sub"})),
              (std::vector<std::string>{kRoot + "/sub", kRoot + "/sub/b"}));
    const std::vector<std::string> all = {kRoot + "/a", kRoot + "/sub", kRoot + "/sub/b", kRoot + "/subway"};
    EXPECT_EQ(pathsOf(manifest.entriesMatchingSelection({kRoot})), all);
    EXPECT_EQ(pathsOf(manifest.entriesMatchingSelection({kRoot + "/a", ""})), all);

    // One bad path refuses the whole selection, even beside "/a", which matches. The error carries
    // the canonical form: a well-formed missing path appears as itself, whereas "relative" and the
    // path with a trailing slash appear as the sentinel.
    for (const auto& [selected, carried] :
         std::vector<std::pair<std::string, std::string>>{{kRoot + "/missing", kRoot + "/missing"},
                                                          {"relative", kSentinel},
                                                          {kRoot + "/sub/", kSentinel}}) {
        SCOPED_TRACE(selected);
        try {
            manifest.entriesMatchingSelection({kRoot + "/a", selected});
            ADD_FAILURE() << "matched";
        } catch (const BackupEngineError& error) {
            EXPECT_EQ(error.kind(), BackupEngineError::Kind::restoreSourceMissing);
            EXPECT_EQ(error.text(), carried);
        }
    }
}

TEST(WarpPathRules, RecognisesSavedRequestRefusals)
{
    // White space round the text is ignored. The "already warped folder" sentence counts only with
    // its advice to restore or remove; the same opening without that advice is not a refusal.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"The selected item is not a readable folder.", true},
        {"Docs is already warped to Tessellarium.", true},
        {"x is already inside the warped Tessellarium folder Docs.", true},
        {"  Docs has no files to Zira.\n", true},
        {"Docs has no files to warp.", true},
        {"Docs contains an already warped marker at /a. Restore or remove that marker before warping the "
         "parent "
         "folder.",
         true},
        {"Docs contains an already warped folder at /a. Restore or remove that folder before warping the "
         "parent "
         "folder.",
         true},
        {"Docs contains an already warped folder at /a.", false},
        {"The network connection was lost.", false},
        {"", false},
    };
    for (const auto& [text, refusal] : cases)
        EXPECT_EQ(isSavedWarpRequestRefusal(text), refusal) << text;
}

} // namespace
} // namespace tess
