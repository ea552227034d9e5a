/*
 * Tests reading manifests mirrored as JSON files, deciding which of them still have a live marker
 * in their original folder, and finding the marker folder that encloses a path. The fixture builds
 * a small manifest, writes it to the mirror under a chosen file name, and puts a marker into the
 * original folder, with everything below one temporary root. Loading one manifest is strict and
 * throws on damage; listing them skips what it cannot read. Liveness combines the marker on disk
 * with the tombstone index.
 */
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"

#include "platform/base/InternetDate.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace shared_manifest_mirror_test {

using Manifest = zira::TessellariumWarpSharedManifest;

class Fixture : public testing::Test {
protected:
    std::filesystem::path warpRoot() const { return root_.path() / "Zira"; }
    std::filesystem::path mirror() const { return warpRoot() / "ManifestMirror"; }
    std::string folderOf(const std::string& warpID) const
    {
        return (root_.path() / "home" / warpID).string();
    }

    // Builds a manifest with just enough set to survive encoding and decoding. The decoder
    // requires the root metadata to carry the original folder path, and entries and samples to lie
    // inside that folder, so these paths are all derived from folderOf(warpID).
    Manifest manifest(const std::string& warpID, const char* createdAt = "2026-01-01T00:00:00Z") const
    {
        Manifest made;
        made.warpID = warpID;
        made.deviceID = "device-1";
        made.manifestKey = "devices/device-1/manifests/warp_" + warpID + ".json.lzfse";
        made.originalFolderPath = folderOf(warpID);
        made.displayName = warpID;
        made.createdAt = *parseInternetDate(createdAt);
        made.status = TessellariumWarpSharedStatus::replaced;
        made.rootMetadata.relativePath = made.originalFolderPath;
        made.rootMetadata.kind = TessellariumWarpSharedEntryKind::directory;
        TessellariumWarpSharedEntry file;
        file.relativePath = made.originalFolderPath + "/a.txt";
        made.entries.push_back(file);
        made.verificationSampleRelativePaths = {file.relativePath};
        return made;
    }
    // The file name is independent of the manifest's identifier, which lets a test store a
    // manifest under a name that does not match it.
    void mirrorAs(const std::string& fileName, const Manifest& manifest) const
    {
        std::filesystem::create_directories(mirror());
        writeFileBytes(mirror() / fileName, encodeWarpSharedManifest(manifest));
    }
    // Creates the original folder on disk, which manifest() only names. The bytes are written as
    // given, so they may be broken JSON, and a second call replaces the first marker.
    void markerFor(const Manifest& manifest, const std::string& bytes) const
    {
        std::filesystem::create_directories(manifest.originalFolderPath);
        writeFileBytes(std::filesystem::path(manifest.originalFolderPath) / ".tessellarium-warped.json",
                       bytes);
    }
    void liveMarkerFor(const Manifest& manifest) const
    {
        markerFor(manifest, R"({"warpID":")" + manifest.warpID + R"(","status":"replaced"})");
    }

    TemporaryDirectory root_;
};

class TessellariumWarpSharedManifestMirrorTest : public Fixture {};

TEST_F(TessellariumWarpSharedManifestMirrorTest, OneManifestIsLoadedOnlyWhenItBelongsToTheRequestedZira)
{
    EXPECT_EQ(loadSharedManifest("a", warpRoot()), std::nullopt) << "no mirror folder";
    const auto a = manifest("a");
    mirrorAs("a.json", a);
    EXPECT_EQ(loadSharedManifest("a", warpRoot()), a);
    EXPECT_EQ(loadSharedManifest("b", warpRoot()), std::nullopt);

    // The file is found by name but holds the identifier "other". That is reported as corruptFile,
    // not as none, which is kept for an identifier without a file.
    mirrorAs("c.json", manifest("other"));
    const auto error = errorOf<std::system_error>(failureOf([&] { loadSharedManifest("c", warpRoot()); }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), makeWarpSharedFileErrorCode(TessellariumWarpSharedFileErrorCode::corruptFile));
    EXPECT_EQ(zira::loadSharedWarpManifests(warpRoot()).size(), 2u)
        << "the listing does not compare file names";
}

TEST_F(TessellariumWarpSharedManifestMirrorTest, ADamagedMirrorFileFailsItsLoadAndIsLeftInPlace)
{
    std::filesystem::create_directories(mirror());
    // Broken JSON, an object with a version the decoder refuses, and a valid manifest cut off
    // after 200 bytes.
    for (const std::string& bytes : {std::string("{"), std::string(R"({"version":5})"),
                                     encodeWarpSharedManifest(manifest("a")).substr(0, 200)}) {
        writeFileBytes(mirror() / "a.json", bytes);
        const auto failure = failureOf([&] { loadSharedManifest("a", warpRoot()); });
        EXPECT_TRUE(errorOf<TessellariumWarpSharedDecodingError>(failure)) << bytes;
        EXPECT_EQ(readFileText(mirror() / "a.json"), bytes);
        EXPECT_TRUE(zira::loadSharedWarpManifests(warpRoot()).empty());
    }
    // The key is changed in the encoded JSON, leaving the rest of the manifest valid, so the
    // refusal can only come from the key.
    auto unsafeKey = nlohmann::json::parse(encodeWarpSharedManifest(manifest("a")));
    for (const char* key : {"devices//a", "devices/./a", "devices/../a", "devices/a/", "/devices/a"}) {
        unsafeKey["manifestKey"] = key;
        writeFileBytes(mirror() / "a.json", unsafeKey.dump());
        EXPECT_TRUE(failureOf([&] { loadSharedManifest("a", warpRoot()); })) << key;
    }
}

TEST_F(TessellariumWarpSharedManifestMirrorTest,
       AnIdentifierThatIsNoPlainFileNameReadsNothingOutsideTheMirror)
{
    // The file sits beside the mirror folder and carries the identifier "../x". Joining the mirror
    // path with "../x.json" would therefore reach a valid manifest whose identifier even matches,
    // and only a check of the name itself gives none.
    auto outside = manifest("x");
    outside.warpID = "../x";
    std::filesystem::create_directories(mirror());
    writeFileBytes(warpRoot() / "x.json", encodeWarpSharedManifest(outside));
    for (const char* warpID : {"../x", "..", ".", "", "sub/x"})
        EXPECT_EQ(loadSharedManifest(warpID, warpRoot()), std::nullopt) << warpID;
}

TEST_F(TessellariumWarpSharedManifestMirrorTest,
       AllMirroredManifestsAreListedNewestFirstSkippingWhatCannotBeRead)
{
    // The three names that do not count, "text.txt", "capital.JSON" and ".json", hold the newest
    // date, so accepting one would put it at the front. The extension is compared by case, and
    // std::filesystem gives ".json" no extension because its only dot leads the name, while
    // ".hidden.json" has one.
    mirrorAs("old.json", manifest("old", "2026-01-01T00:00:00Z"));
    mirrorAs(".hidden.json", manifest("hidden", "2026-01-03T00:00:00Z"));
    mirrorAs("new.json", manifest("new", "2026-01-05T00:00:00Z"));
    mirrorAs("text.txt", manifest("text", "2026-01-06T00:00:00Z"));
    mirrorAs("capital.JSON", manifest("capital", "2026-01-06T00:00:00Z"));
    mirrorAs(".json", manifest("bare", "2026-01-06T00:00:00Z"));
    writeFileBytes(mirror() / "broken.json", "{");
    std::filesystem::create_directory(mirror() / "folder.json");
    std::filesystem::create_symlink(root_.path() / "nowhere", mirror() / "dangling.json");

    std::vector<std::string> order;
    for (const auto& listed : zira::loadSharedWarpManifests(warpRoot()))
        order.push_back(listed.warpID);
    EXPECT_EQ(order, (std::vector<std::string>{"new", "hidden", "old"}));
    EXPECT_EQ(readFileText(mirror() / "broken.json"), "{");
}

TEST_F(TessellariumWarpSharedManifestMirrorTest, AMarkerIsLiveOnlyWhenItNamesTheSameZiraThatWasNotDestroyed)
{
    const auto a = manifest("a");
    EXPECT_FALSE(sharedManifestHasLiveMarker(a, {}, {})) << "no marker";
    liveMarkerFor(a);
    EXPECT_TRUE(sharedManifestHasLiveMarker(a, {}, {}));
    // The second argument holds destroyed identifiers and the third destroyed manifest keys; a
    // match in either one is enough to overrule the marker.
    EXPECT_FALSE(sharedManifestHasLiveMarker(a, {"a"}, {}));
    EXPECT_FALSE(sharedManifestHasLiveMarker(a, {}, {a.manifestKey}));
    // The identifier must be a string under "warpID" in a top-level object and match exactly, so
    // "A" does not stand for "a". Malformed markers count as not live and do not throw.
    for (const char* marker : {R"({"warpID":7})", R"([{"warpID":"a"}])", R"({"warpID":"A"})", R"({"id":"a"})",
                               "{", R"({"warpID":null})"}) {
        markerFor(a, marker);
        EXPECT_FALSE(sharedManifestHasLiveMarker(a, {}, {})) << marker;
    }
}

TEST_F(TessellariumWarpSharedManifestMirrorTest, LiveManifestsLeaveOutTheDestroyedOnesByTheTombstoneIndex)
{
    const auto a = manifest("a");
    const auto b = manifest("b");
    const auto c = manifest("c");
    liveMarkerFor(a);
    liveMarkerFor(b);
    liveMarkerFor(c);
    // The tombstone names another identifier but b's key, so b is left out by its key alone. The
    // result keeps the order of the input: {c, b, a} becomes {c, a}.
    recordDestroyedManifest("other", b.manifestKey, "/home/ann/Other",
                            *parseInternetDate("2026-01-01T00:00:00Z"), warpRoot());
    EXPECT_EQ(zira::liveWarpedRootManifests({c, b, a}, warpRoot()), (std::vector<Manifest>{c, a}));

    // loadDestroyedManifestRecords throws on this file, but the live listing carries on without
    // tombstones, so b comes back on the strength of its marker.
    writeFileBytes(warpRoot() / "destroyed-manifest-index.json", "{");
    EXPECT_EQ(zira::liveWarpedRootManifests({c, b, a}, warpRoot()), (std::vector<Manifest>{c, b, a}))
        << "unreadable tombstones count as none here";
    EXPECT_EQ(readFileText(warpRoot() / "destroyed-manifest-index.json"), "{");
}

TEST_F(TessellariumWarpSharedManifestMirrorTest, TheEnclosingMarkerFolderIsFoundWithinSixtyFourFolders)
{
    const auto a = manifest("a");
    liveMarkerFor(a);
    const std::filesystem::path marker(a.originalFolderPath);
    std::filesystem::create_directories(marker / "x" / "y" / "z");
    writeFileBytes(marker / "x" / "y" / "z" / "file.txt", "f");

    // The path may be a file, a missing name or the marker folder itself. Relative and empty paths
    // give none, and so does the temporary root, which lies above the marker.
    EXPECT_EQ(enclosingWarpMarkerRoot((marker / "x/y/z/file.txt").string()), marker);
    EXPECT_EQ(enclosingWarpMarkerRoot((marker / "x/y/z/missing.txt").string()), marker);
    EXPECT_EQ(enclosingWarpMarkerRoot(marker.string()), marker);
    EXPECT_EQ(enclosingWarpMarkerRoot(marker.string() + "/x/../x/y/"), marker);
    EXPECT_EQ(enclosingWarpMarkerRoot(root_.path().string()), std::nullopt);
    EXPECT_EQ(enclosingWarpMarkerRoot("relative/path"), std::nullopt);
    EXPECT_EQ(enclosingWarpMarkerRoot(""), std::nullopt);

    // The starting folder counts as the first candidate. From 63 folders below, the search tries
    // those 63 and then the marker folder as number 64; from one deeper, the marker would be
    // number 65.
    auto deep = marker;
    for (int i = 0; i < 63; ++i)
        deep /= "d";
    // The 64th folder has to exist to be a starting folder itself. A name that does not exist
    // starts from its parent instead, so the missing file inside `deep` still reaches the marker.
    std::filesystem::create_directories(deep / "d");
    EXPECT_EQ(enclosingWarpMarkerRoot(deep.string()), marker) << "63 folders below is the 64th candidate";
    EXPECT_EQ(enclosingWarpMarkerRoot((deep / "file-that-is-not-there").string()), marker);
    EXPECT_EQ(enclosingWarpMarkerRoot((deep / "d").string()), std::nullopt) << "64 folders below";
}

} // namespace shared_manifest_mirror_test
