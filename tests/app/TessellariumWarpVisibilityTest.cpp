// Which Warps count, over every state a mirrored Zira can be in: the program's answers, the index the
// extensions read and what the on-demand mount lists agree, and no Zira whose folder may hold only
// placeholders loses the protection of the objects its files are stored in.

#include "core/TessellariumMaintenanceCoordinator.h"
#include "extensions/file-provider/TessellariumFileProviderTree.h"
#include "platform/TimeSource.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp-model/WarpModelSamples.h"
#include "tests/warp/WarpTestGate.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpManifestCodec.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace tess::test {
namespace {

// Sets up one Zira for each row of a table of states, all under a temporary root: a manifest in
// the mirror, perhaps a marker file in its folder and perhaps a tombstone. The controller is then
// asked which Zira are visible, which hold storage and which Backup payload keys are protected,
// and the index on disk and the mount tree are compared with its answers. All rows are on disk
// before the first question, so each is judged beside the others. Each has its own ID, manifest
// key, folder and payload key, which keeps one row's protection from hiding another's loss.
struct WarpVisibility : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    TemporaryDirectory folder;
    WarpTestGate gating{folder.path()};
    TessellariumMaintenanceCoordinator coordinator;
    // Declared last so that it is destroyed first: the services it is built from hold plain
    // pointers into gating and coordinator.
    std::unique_ptr<TessellariumWarpController> warp;

    std::filesystem::path root() const { return folder.path() / "Zira"; }

    // Supplies the root, log, settings, gate and maintenance coordinator and leaves the other
    // services at their defaults; the test works from files under root().
    void SetUp() override
    {
        TessellariumWarpControllerServices s;
        s.warpRoot = [this] { return root(); };
        s.log = [](const std::string&, const std::string&, const std::string&) {};
        s.settings = &gating.settings;
        s.operationGate = gating.gate.get();
        s.maintenance = &coordinator;
        warp = std::make_unique<TessellariumWarpController>(std::move(s));
        std::filesystem::create_directories(root() / "ManifestMirror");
    }

    // The sample folder as the Zira numbered `n`, at a folder of the test's own, its file stored partly
    // in the Backup object "payload_<n>".
    TessellariumWarpManifest zira(int n, TessellariumWarpStatus status) const
    {
        auto manifest = sampleManifest();
        // Adding 100 keeps the number at three digits, so the 29 fixed characters of the ID become
        // 32: n = 7 ends in "107".
        const auto number = std::to_string(100 + n);
        manifest.warpID = "0123456789abcdef0123456789abc" + number;
        manifest.manifestKey =
            "devices/device_1/manifests/warp_20260101120000_" + manifest.warpID + ".json.lzfse";
        manifest.status = status;
        const auto place = (folder.path() / ("Docs" + number)).string();
        // Swaps the sample's root for this Zira's folder by cutting kRoot's length, without
        // comparing the text, so every path given must begin with kRoot. The root itself leaves an
        // empty rest and becomes the folder.
        const auto moved = [&](std::string& path) { path = place + path.substr(kRoot.size()); };
        moved(manifest.originalFolderPath);
        moved(manifest.rootMetadata.relativePath);
        for (auto& sample : manifest.verificationSampleRelativePaths)
            moved(sample);
        for (auto& entry : manifest.entries) {
            moved(entry.relativePath);
            if (entry.hardLinkPrimaryPath)
                moved(*entry.hardLinkPrimaryPath);
            // Only parts kept in the Backup namespace get the numbered key; parts in other
            // namespaces keep the sample's.
            for (auto& part : entry.payloadParts)
                if (part.payloadNamespace == TessellariumPayloadNamespace::backup)
                    part.key = "payload_" + number;
        }
        // The folder exists in every row, so Marker::none means a folder without a marker file.
        std::filesystem::create_directories(place);
        return manifest;
    }

    void mirror(const TessellariumWarpManifest& manifest) const
    {
        writeFileBytes(root() / "ManifestMirror" / (manifest.warpID + ".json"),
                       encodeWarpManifestJSON(manifest));
    }

    // Takes raw bytes instead of encoding the manifest, so that foreign and broken markers can be
    // written too.
    static void placeMarker(const TessellariumWarpManifest& manifest, const std::string& bytes)
    {
        writeFileBytes(std::filesystem::path(manifest.originalFolderPath) / ".tessellarium-warped.json",
                       bytes);
    }
};

bool names(const std::vector<TessellariumWarpManifest>& manifests, const std::string& warpID)
{
    return std::any_of(manifests.begin(), manifests.end(), [&](const auto& m) { return m.warpID == warpID; });
}

TEST_F(WarpVisibility, EveryStateOfAZiraIsShownAndProtectedByOneRule)
{
    using Status = TessellariumWarpStatus;
    enum class Marker { none, own, another, unreadable };
    struct Case {
        const char* state;
        Status status;
        Marker marker;
        bool visible;
        // Its objects stay protected from Backup's deletions and it goes into the recovery copy.
        bool holds;
        bool onlyFoldersAndLinks = false;
        bool tombstoned = false;
        bool keyTombstonedUnderAnotherID = false;
    };
    // Status alone does not decide: row 5 and row 7 are both failed, yet row 7 has its own marker
    // and is therefore visible and holding.
    const std::vector<Case> cases = {
        {"uploading", Status::uploading, Marker::none, false, false},
        {"verified, not yet replaced", Status::verified, Marker::none, true, true},
        {"replaced", Status::replaced, Marker::own, true, true},
        {"replaced, its folder moved away", Status::replaced, Marker::none, true, true},
        {"needing attention", Status::needsAttention, Marker::none, true, true},
        {"failed", Status::failed, Marker::none, false, false},
        // Stopped between the marker swap and the mirror's update: the folder holds placeholders.
        {"uploading with its own marker", Status::uploading, Marker::own, true, true},
        {"failed with its own marker", Status::failed, Marker::own, true, true},
        // Its folder may have gone elsewhere with its placeholders: hidden, but nothing of it deleted.
        {"replaced, another Zira's marker in its place", Status::replaced, Marker::another, false, true},
        {"replaced, an unreadable marker in its place", Status::replaced, Marker::unreadable, false, true},
        // Nothing to show, and no object of a file; it stays in the recovery copy.
        {"replaced, only folders and links", Status::replaced, Marker::own, false, true, true},
        {"replaced, then restored", Status::replaced, Marker::own, false, false, false, true},
        {"replaced, its manifest key restored under another Zira", Status::replaced, Marker::own, false,
         false, false, false, true},
    };
    // Kept in the order of the cases, so that one index finds both the expectation and its
    // manifest.
    std::vector<TessellariumWarpManifest> manifests;
    std::vector<TessellariumWarpSharedDestroyedManifestRecord> tombstones;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto manifest = zira(static_cast<int>(i), c.status);
        if (c.onlyFoldersAndLinks) {
            // The payload parts go with the file entries, so this Zira can hold storage without
            // protecting any payload key.
            std::erase_if(manifest.entries,
                          [](const auto& entry) { return entry.kind == TessellariumWarpEntryKind::file; });
            manifest.verificationSampleRelativePaths.clear();
        }
        switch (c.marker) {
        case Marker::none:
            break;
        case Marker::own:
            // The extra member checks that a marker is recognised by its warpID even when it
            // carries more than that.
            placeMarker(manifest, "{\"warpID\":\"" + manifest.warpID + "\",\"more\":1}");
            break;
        case Marker::another:
            // No row has this ID, as theirs all begin with "0123".
            placeMarker(manifest, "{\"warpID\":\"fedcba9876543210fedcba9876543210\"}");
            break;
        case Marker::unreadable:
            // The JSON ends before the value, so no ID can be read from it.
            placeMarker(manifest, "{\"warpID\":");
            break;
        }
        if (c.tombstoned)
            tombstones.push_back({manifest.warpID, manifest.manifestKey, manifest.originalFolderPath, now()});
        // The tombstone's ID differs from the row's, leaving the manifest key and folder path as
        // the link between them. Row 12 gives the ending "22", again 32 characters.
        if (c.keyTombstonedUnderAnotherID)
            tombstones.push_back({"fedcba9876543210fedcba98765432" + std::to_string(10 + i),
                                  manifest.manifestKey, manifest.originalFolderPath, now()});
        mirror(manifest);
        manifests.push_back(std::move(manifest));
    }
    writeDestroyedManifestRecords(tombstones, root());

    const auto visible = warp->visibleManifests();
    const auto holding = warp->manifestsHoldingStorage();
    // Read after visibleManifests() so that it can be compared with the answer just given.
    const auto index = loadVisibleWarpIDs(root());
    ASSERT_TRUE(index);
    const auto protectedKeys = warp->warpReferencedBackupPayloadKeys();
    fileprovider::Tree mount(root());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& manifest = manifests[i];
        SCOPED_TRACE(c.state);
        EXPECT_EQ(names(visible, manifest.warpID), c.visible);
        EXPECT_EQ(index->contains(manifest.warpID), c.visible);
        // The mount path is the domain's name followed by the whole original path, as in "/Warped
        // Files" + "/tmp/x/Docs102".
        const auto listed = mount.itemAtMountPath("/Warped Files" + manifest.originalFolderPath);
        // An item found there counts only if it belongs to this Zira.
        EXPECT_EQ(listed.has_value() && listed->warpID == manifest.warpID, c.visible);
        EXPECT_EQ(names(holding, manifest.warpID), c.holds);
        // For the row with only folders and links, holds is true but the expected protection is
        // true && false, hence false.
        EXPECT_EQ(protectedKeys.contains("payload_" + std::to_string(100 + i)),
                  c.holds && !c.onlyFoldersAndLinks);
    }

    // The same answer again leaves the index as it is: the extensions are not told of a change.
    struct stat first {};
    ASSERT_EQ(::stat((root() / "manifest-visibility-index.json").c_str(), &first), 0);
    (void)warp->visibleManifests();
    struct stat second {};
    ASSERT_EQ(::stat((root() / "manifest-visibility-index.json").c_str(), &second), 0);
    // Replacing the file by a rename would give the path another inode number, so an equal number
    // shows that the second call did not do so.
    EXPECT_EQ(second.st_ino, first.st_ino);
}

} // namespace
} // namespace tess::test
