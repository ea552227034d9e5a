// The swap of a verified folder for its marker folder, and the start-up recovery that finds a swap a
// stopped process left half-way: after each stopping point the folder is either the marker or the
// source, whole, and no copy of the user's files is lost.

#include "warp/send/TessellariumWarpMarkerCommit.h"
#include "warp/send/TessellariumWarpSourceScan.h"

#include "engine/restore/AtomicStagedReplace.h"
#include "platform/base/AtomicFile.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"
#include "warp-shared/TessellariumWarpSharedExtendedAttributes.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <optional>

namespace tess::test {
namespace {

// Each test starts with a small source folder and a manifest scanned from it. The commit compares
// the folder with that manifest, so whatever a test does to the folder after `SetUp` counts as a
// change made after the scan.
struct MarkerCommit : ::testing::Test {
    // Optional so that `fresh` can replace it: `emplace` destroys the old directory before it
    // makes the next one.
    std::optional<TemporaryDirectory> dir{std::in_place};
    std::filesystem::path folder;
    TessellariumWarpManifest verified;
    std::vector<std::string> logged;

    void SetUp() override
    {
        folder = dir->path() / "Photos";
        writeFileBytes(folder / "a.txt", std::string_view("alpha"));
        writeFileBytes(folder / "inner" / "b.txt", std::string_view("beta"));
        // The relative target stays the same text when the folder is renamed or exchanged, so
        // `sourceIsWhole` can check it at any path.
        std::filesystem::create_symlink("a.txt", folder / "link");
        verified.warpID = "0123456789abcdef0123456789abcdef";
        verified.deviceID = "device_x";
        verified.manifestKey =
            "devices/device_x/manifests/warp_20250101000000_" + verified.warpID + ".json.lzfse";
        verified.originalFolderPath = folder.string();
        verified.displayName = "Photos";
        verified.status = TessellariumWarpStatus::verified;
        // Scanned last, once the files and the link exist; anything added later would be seen as
        // gained.
        verified.rootMetadata = scanWarpItem(folder, verified.deviceID, verified.warpID);
        verified.entries = enumerateWarpSource(folder, verified.deviceID, verified.warpID);
    }

    // A new folder for the next case of a table.
    void fresh()
    {
        // `SetUp` then rebuilds the paths and the manifest, which otherwise would still describe
        // the old directory.
        dir.emplace();
        SetUp();
    }

    TessellariumWarpMarkerCommitNeeds needs()
    {
        // No manifest mirror is set here; a test that watches the mirror adds its own callback.
        TessellariumWarpMarkerCommitNeeds n;
        n.domainFolder = dir->path() / "Warped Files";
        n.log = [this](const std::string&, const std::string& message) { logged.push_back(message); };
        return n;
    }

    // Checks both file texts and the link's target, so a folder that is only partly put back does
    // not pass.
    bool sourceIsWhole(const std::filesystem::path& at) const
    {
        return readFileText(at / "a.txt") == "alpha" && readFileText(at / "inner" / "b.txt") == "beta" &&
               std::filesystem::read_symlink(at / "link") == "a.txt";
    }
};

TEST_F(MarkerCommit, ReplacesTheFolderByLinksIntoTheDomainAndRemovesTheSource)
{
    // The swap is done when this returns: the folder is the marker, its files are links into the
    // domain folder at the same relative places, and the source set aside is gone.
    const auto marker = commitWarpMarker(verified, folder, needs());
    EXPECT_EQ(marker.status, TessellariumWarpStatus::replaced);
    EXPECT_TRUE(marker.replacedAt);
    EXPECT_TRUE(folderHoldsMarkerOf(folder, verified.warpID));
    EXPECT_EQ(std::filesystem::read_symlink(folder / "inner" / "b.txt"),
              fileProviderDomainItemURL((folder / "inner" / "b.txt").string(), dir->path() / "Warped Files"));
    EXPECT_FALSE(std::filesystem::exists(supersededSourceCleanupURL(folder, verified.warpID)));
    // Both working names carry the warp id, and start-up recovery has to find them on disk after a
    // restart. Changing either name would hide what a stopped swap had left under the old one.
    EXPECT_EQ(supersededSourceCleanupURL(folder, verified.warpID).filename(),
              ".Photos.tessellarium-warp-delete-" + verified.warpID);
    EXPECT_EQ(warpMarkerStagingURL(folder, verified.warpID).filename(),
              ".Photos.tessellarium-warp-marker-" + verified.warpID);
}

// The marker folder carries the product's tag and its label colour; what lies inside it says only that
// it is remote, and the label colour the person gives an item is never set for them.
TEST_F(MarkerCommit, TheMarkerCarriesItsTagAndColourAndWhatIsInsideItTheRemoteTagAlone)
{
    (void)commitWarpMarker(verified, folder, needs());
    const auto attribute = [](const std::filesystem::path& item,
                              const char* name) -> std::optional<std::string> {
        char buffer[256] = {};
        // `lgetxattr` reads the item itself and does not follow a link. A negative result reads as
        // none. The string is built with the returned length because the value may contain zero
        // bytes.
        const auto n = ::lgetxattr(item.c_str(), name, buffer, sizeof buffer);
        return n < 0 ? std::nullopt : std::optional(std::string(buffer, static_cast<std::size_t>(n)));
    };
    EXPECT_EQ(attribute(folder / "inner", warpExtendedAttributeNames::userTags), "Tessellarium Remote");
    EXPECT_EQ(attribute(folder / "inner", warpExtendedAttributeNames::finderInfo), std::nullopt);
    EXPECT_EQ(attribute(folder, warpExtendedAttributeNames::userTags), "Tessellarium");
    const auto info = attribute(folder, warpExtendedAttributeNames::finderInfo);
    ASSERT_TRUE(info);
    // Must hold before byte 9 is read below. The colour sits in bits 1 to 3 of that byte: a value
    // of 12 shifted right by one gives 6, and the mask drops the higher bits.
    ASSERT_EQ(info->size(), 32u);
    EXPECT_EQ(((*info)[9] >> 1) & 7, 6) << "the label colour of the marker";
}

TEST_F(MarkerCommit, AFolderThatChangedAfterTheScanIsLeftAsItWas)
{
    // `expected` is only a part of the message, since the text for a rewritten file has more
    // around it.
    struct Change {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string expected;
    };
    // The rewritten file grows from 5 to 8 bytes, so the change shows in its size and not only in
    // a time stamp.
    const std::vector<Change> changes = {
        {"a gained file", [](const auto& f) { writeFileBytes(f / "new.txt", std::string_view("new")); },
         "The source tree gained an item after scanning."},
        {"a lost file", [](const auto& f) { std::filesystem::remove(f / "inner" / "b.txt"); },
         "The source tree lost 1 item(s) after scanning."},
        {"a rewritten file", [](const auto& f) { writeFileBytes(f / "a.txt", std::string_view("alphabet")); },
         "changed after it was scanned"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // Rebuilds folder and scan first, so each case contains its own change and nothing from
        // the case before.
        fresh();
        change.make(folder);
        TessellariumWarpManifest attention;
        auto n = needs();
        // Catches the manifest the commit writes when it gives up. Its status must be
        // needs-attention, so that the mirror does not go on saying the folder was replaced.
        n.persistManifestMirror = [&attention](const TessellariumWarpManifest& m) { attention = m; };
        try {
            commitWarpMarker(verified, folder, n);
            ADD_FAILURE() << "a changed folder was replaced";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(change.expected), std::string::npos) << error.what();
        }
        // After a refusal the folder is no marker and the staging folder has been removed again,
        // so a later attempt starts clear.
        EXPECT_FALSE(folderHoldsMarkerOf(folder, verified.warpID));
        EXPECT_EQ(attention.status, TessellariumWarpStatus::needsAttention);
        EXPECT_FALSE(std::filesystem::exists(warpMarkerStagingURL(folder, verified.warpID)));
    }
}

// A process stopped at each point between the first and the last step of the swap: the next launch
// puts the folder back or finishes, and the user's files are whole in exactly one place.
TEST_F(MarkerCommit, StartUpRecoveryFinishesOrUndoesASwapStoppedAtAnyStep)
{
    // Declared outside the table because its functions capture them by reference; the loop assigns
    // them anew for each case, after `fresh` has changed the directory.
    std::filesystem::path staging;
    std::filesystem::path cleanup;
    // The marker file with the warp id is enough for `folderHoldsMarkerOf`, so no links are made.
    // The staging path must not exist yet.
    auto buildMarker = [&] {
        std::filesystem::create_directory(staging);
        writeFileBytes(staging / ".tessellarium-warped.json", "{\"warpID\":\"" + verified.warpID + "\"}");
    };
    struct Stop {
        const char* name;
        std::function<void()> reach;
        bool expectMarker;
        // Whether the mirror, which says replaced from just before the swap, is told the folder is
        // whole again.
        bool expectAttention;
    };
    // The rows follow the swap in order. An exchange switches the two names, so afterwards the
    // marker is at the folder's place and the source lies in staging, then in cleanup. What stands
    // at the folder's place decides the outcome: with the marker there recovery finishes and
    // removes the source, otherwise the source stays or returns, even if a marker is ready in
    // staging.
    const std::vector<Stop> stops = {
        {"while the marker was staged", [&] { buildMarker(); }, false, true},
        {"with the staging folder made, before its marker file",
         [&] { std::filesystem::create_directory(staging); }, false, true},
        {"after the exchange, before the source moved aside",
         [&] {
             buildMarker();
             exchangeItems(staging, folder);
         },
         true, false},
        {"after the source moved aside",
         [&] {
             buildMarker();
             exchangeItems(staging, folder);
             std::filesystem::rename(staging, cleanup);
         },
         true, false},
        {"with the source aside and no folder at its place",
         [&] { std::filesystem::rename(folder, cleanup); }, false, true},
        {"between the two renames of a swap without an atomic exchange",
         [&] {
             buildMarker();
             std::filesystem::rename(folder, cleanup);
         },
         false, true},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        fresh();
        staging = warpMarkerStagingURL(folder, verified.warpID);
        cleanup = supersededSourceCleanupURL(folder, verified.warpID);
        // Recovery is given the manifest as the mirror has it by then, already marked replaced.
        auto marked = verified;
        marked.status = TessellariumWarpStatus::replaced;
        // Runs after both paths are set, since the step uses them.
        stop.reach();
        std::optional<TessellariumWarpManifest> mirrored;
        recoverInterruptedWarpMarkerCommits(
            {marked}, [](const std::string&, const std::string&) {},
            [&](const TessellariumWarpManifest& manifest) { mirrored = manifest; });
        EXPECT_EQ(folderHoldsMarkerOf(folder, verified.warpID), stop.expectMarker);
        // The mirror is written only when the source is back, because then its "replaced" is no
        // longer true.
        EXPECT_EQ(mirrored.has_value(), stop.expectAttention);
        if (mirrored)
            EXPECT_EQ(mirrored->status, TessellariumWarpStatus::needsAttention);
        if (!stop.expectMarker)
            EXPECT_TRUE(sourceIsWhole(folder));
        // Neither working folder may remain, whichever way the swap was settled.
        EXPECT_FALSE(std::filesystem::exists(staging));
        EXPECT_FALSE(std::filesystem::exists(cleanup));
    }
}

// An unfinished marker that holds a file of its own is no marker the commit made: it stays, and so does
// what the mirror says.
TEST_F(MarkerCommit, AnUnfinishedMarkerHoldingAFileOfItsOwnIsPreserved)
{
    // The staging path is the commit's own, but it has no marker file and holds a file that no
    // commit would put there. Removing it could lose a person's data.
    const auto staging = warpMarkerStagingURL(folder, verified.warpID);
    writeFileBytes(staging / "somebody's.txt", std::string_view("not a placeholder"));
    auto marked = verified;
    marked.status = TessellariumWarpStatus::replaced;
    bool mirrorWritten = false;
    recoverInterruptedWarpMarkerCommits(
        {marked}, [this](const std::string&, const std::string& message) { logged.push_back(message); },
        [&](const TessellariumWarpManifest&) { mirrorWritten = true; });
    EXPECT_TRUE(std::filesystem::exists(staging / "somebody's.txt"));
    EXPECT_TRUE(sourceIsWhole(folder));
    // The status stays replaced although the folder is the source; the single log message is what
    // reports the case.
    EXPECT_FALSE(mirrorWritten);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged.front().find("holds files of its own"), std::string::npos) << logged.front();
}

} // namespace
} // namespace tess::test
