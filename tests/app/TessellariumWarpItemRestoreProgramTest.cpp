// Bringing warped items back through the program's composition and the test's own local daemon:
// opening items into a folder the person chose (each item under its whole original path), materializing
// items of a marker folder in place from the file manager's handoff, and the refusals that keep a
// damaged payload or a hostile manifest from leaving anything half-installed or outside the destination.

#include "tests/app/AppCompositionFixture.h"
#include "tests/app/ProgramZiraFixture.h"

#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpSharedExtendedAttributes.h"
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <functional>

namespace tess::test {
namespace {

struct ProgramItemRestore : ProgramZira {
    std::filesystem::path photos;

    void SetUp() override
    {
        ProgramPath::SetUp();
        makeWarp(programWarpServices());
        photos = folder / "photos";
        writeMixedZiraItems(photos, std::string(70'000, 'h'), "a.jpg");
    }

    // Where an open into `destination` puts the warped folder's items.
    std::filesystem::path openedFolder(const std::filesystem::path& destination) const
    {
        return destination / photos.relative_path();
    }

    std::filesystem::path temporaryDownloads() const { return warpRoot / "TemporaryDownloads"; }

    bool holdsNothing(const std::filesystem::path& folder) const
    {
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
    }

    // The mirror's copy of the manifest, changed by `change`: what the open then reads for the key.
    void tamperMirror(const TessellariumWarpManifest& manifest,
                      const std::function<void(TessellariumWarpManifest&)>& change)
    {
        auto changed = manifest;
        change(changed);
        writeFileBytes(warpRoot / "ManifestMirror" / (manifest.warpID + ".json"),
                       encodeWarpManifestJSON(changed));
    }

    TessellariumWarpEntry& entryOf(TessellariumWarpManifest& manifest, const std::string& relative)
    {
        for (auto& entry : manifest.entries)
            if (entry.relativePath == (photos / relative).string())
                return entry;
        throw std::runtime_error("no entry " + relative);
    }

    bool isPlaceholder(const std::filesystem::path& item) const
    {
        return std::filesystem::is_symlink(item) &&
               std::filesystem::read_symlink(item) == fileProviderDomainItemURL(item.string(), domainFolder);
    }

    // A walk line without the fields named (" inode-of=", " xattr:user.xdg.tags=", ...).
    static std::string without(std::string text, std::initializer_list<const char*> fields)
    {
        for (const auto* field : fields)
            if (const auto at = text.find(field); at != std::string::npos) {
                const auto end = text.find(' ', at + 1);
                text.erase(at, end == std::string::npos ? std::string::npos : end - at);
            }
        return text;
    }

    static std::string tagsOf(const std::filesystem::path& item)
    {
        char buffer[256] = {};
        const auto n = ::lgetxattr(item.c_str(), warpExtendedAttributeNames::userTags, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// The whole Zira opened into a chosen folder: folders, files, links, the hard link as one file, with
// their bytes, modes, times and attributes; nothing of the download stays behind.
TEST_F(ProgramItemRestore, OpeningTheWarpedFolderRestoresEveryItemUnderItsOriginalPath)
{
    const auto before = fidelityWalkOf(photos);
    const auto manifest = runSync(warp->warpFolder(photos));
    const auto chosen = root.path() / "Chosen";

    const auto report = runSync(warp->openWarpedItem(manifest.manifestKey, photos.string(), chosen, true));

    EXPECT_EQ(fidelityWalkOf(openedFolder(chosen)), before);
    EXPECT_EQ(report.manifestKey, manifest.manifestKey);
    EXPECT_EQ(report.restoredEntryCount, static_cast<std::int64_t>(manifest.entries.size()));
    EXPECT_EQ(report.destinationRootPath, openedFolder(chosen).string());
    EXPECT_FALSE(report.didDestroyRemoteWarpData);
    EXPECT_FALSE(report.isRemoteDestructionPending);
    // The marker folder is untouched: an open never changes the Zira itself.
    EXPECT_TRUE(folderHoldsMarkerOf(photos, manifest.warpID));
    EXPECT_TRUE(isPlaceholder(photos / "original.bin"));
    EXPECT_TRUE(holdsNothing(temporaryDownloads()));
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Open complete");
    EXPECT_EQ(state.currentOperationDetail,
              "Materialized " + std::to_string(manifest.entries.size()) + " item(s).");
    EXPECT_EQ(state.presentationStage, TessellariumWarpPresentationStage::completed);
    EXPECT_EQ(state.currentProgressFraction, 1.0);
    EXPECT_FALSE(state.isRestoring);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);

    // A second open into the same place would replace what the first put there: refused, unchanged.
    EXPECT_THROW(runSync(warp->openWarpedItem(manifest.manifestKey, photos.string(), chosen, true)),
                 std::exception);
    EXPECT_EQ(fidelityWalkOf(openedFolder(chosen)), before);
}

// One item of a Zira at a time, each into a folder of its own: only that item (and a folder's content)
// arrives, byte for byte; a hard link whose primary is not opened arrives as a file of its own.
TEST_F(ProgramItemRestore, OpeningOneItemBringsOnlyThatItem)
{
    const auto before = fidelityWalkOf(photos);
    const auto manifest = runSync(warp->warpFolder(photos));
    struct Case {
        const char* item;
        std::set<std::string> arrives;
    };
    const std::vector<Case> cases{
        {"nested", {"nested", "nested/deeper", "nested/deeper/notes.md", "nested/hard-link.bin"}},
        {"original.bin", {"original.bin"}},
        {"relative-link", {"relative-link"}},
        {"nested/deeper/notes.md", {"nested/deeper/notes.md"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto chosen = root.path() / ("Open" + std::to_string(n++));
        runSync(warp->openWarpedItem(manifest.manifestKey, (photos / c.item).string(), chosen, true));
        const auto opened = openedFolder(chosen);
        std::set<std::string> arrived;
        for (const auto& item : std::filesystem::recursive_directory_iterator(opened)) {
            const auto relative = item.path().lexically_relative(opened).string();
            if (std::filesystem::is_directory(item.symlink_status()) && !c.arrives.contains(relative))
                continue; // a folder on the way to the item
            arrived.insert(relative);
        }
        EXPECT_EQ(arrived, c.arrives) << c.item;
        // Each item (and what a folder holds) as it was before the warp; an item opened alone is the
        // first name of its hard-link group there.
        const auto walk = fidelityWalkOf(opened);
        for (const auto& relative : c.arrives)
            EXPECT_EQ(without(walk.at(relative), {" inode-of="}),
                      without(before.at(relative), {" inode-of="}))
                << c.item << ": " << relative;
    }
    EXPECT_TRUE(holdsNothing(temporaryDownloads()));
}

// The file manager's Download action on items of a marker folder: each placeholder becomes the real
// item in place, tagged as a local copy, while every other item stays remote.
TEST_F(ProgramItemRestore, MaterializingFromTheFileManagerReplacesThePlaceholdersInPlace)
{
    const auto before = fidelityWalkOf(photos);
    const auto manifest = runSync(warp->warpFolder(photos));
    ASSERT_TRUE(isPlaceholder(photos / "nested" / "deeper" / "notes.md"));

    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::materializeMarkerItem,
                                          {(photos / "nested").string(), (photos / "original.bin").string()},
                                          warpRoot));
    runSync(warp->processFinderHandoffRequests());

    const auto now = fidelityWalkOf(photos);
    for (const auto* item : {"nested/deeper/notes.md", "nested/hard-link.bin", "original.bin"}) {
        ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(photos / item))) << item;
        // Materialized one by one, the two names of the hard link are two files now; the cue is the
        // only attribute a materialized file carries beyond its own.
        EXPECT_EQ(without(now.at(item),
                          {" inode-of=", " xattr:user.xdg.tags=", " xattr:user.tessellarium.finder-info="}),
                  without(before.at(item), {" inode-of="}))
            << item;
        EXPECT_EQ(tagsOf(photos / item), "Tessellarium Cached") << item;
    }
    EXPECT_EQ(without(now.at("nested"), {" xattr:user.xdg.tags=", " xattr:user.tessellarium.finder-info="}),
              before.at("nested"));
    // The rest stays remote and the folder stays a Zira.
    for (const auto* item : {"a.jpg", "zero.bin", "relative-link", "dangling-link"})
        EXPECT_TRUE(isPlaceholder(photos / item)) << item;
    EXPECT_TRUE(folderHoldsMarkerOf(photos, manifest.warpID));
    EXPECT_TRUE(holdsNothing(warpRoot / "FinderHandoff"));
    // The in-place copies are cached items the cache pass looks after, and the file manager's badges
    // say so.
    std::set<std::string> cached;
    for (const auto& record : loadWarpCachedItemRecords(warpRoot)) {
        EXPECT_EQ(record.warpID, manifest.warpID);
        cached.insert(record.relativePath);
    }
    EXPECT_EQ(cached, (std::set<std::string>{(photos / "nested" / "deeper" / "notes.md").string(),
                                             (photos / "nested" / "hard-link.bin").string(),
                                             (photos / "original.bin").string()}));
    const auto badges = decodeFinderBadgeUpdate(readFileText(warpRoot / "finder-badge-update.json"));
    for (const auto& path : cached)
        EXPECT_EQ(badges.badgeStatesByPath.at(path), TessellariumWarpSharedFinderBadgeState::cached) << path;
    EXPECT_TRUE(holdsNothing(temporaryDownloads()));
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Open complete");
    EXPECT_EQ(state.currentOperationDetail, "Materialized 1 item(s).");
    EXPECT_FALSE(state.lastErrorDescription);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

// The on-demand files extension's open of an item shows on the item's place in its warped folder:
// opening while it runs, an issue when it reports an error, cached once it is done. (A placeholder is a
// link, which carries no tag of its own on Linux; its badge shows the same.)
TEST_F(ProgramItemRestore, TheExtensionsOpenShowsOnTheItemInItsWarpedFolder)
{
    const auto manifest = runSync(warp->warpFolder(photos));
    const auto item = photos / "original.bin";
    runSync(warp->materializeMarkerItem(item, true));
    const auto badgeOf = [&](const std::filesystem::path& path) {
        const auto badges = decodeFinderBadgeUpdate(readFileText(warpRoot / "finder-badge-update.json"));
        const auto found = badges.badgeStatesByPath.find(path.string());
        return found == badges.badgeStatesByPath.end() ? std::nullopt : std::optional(found->second);
    };
    struct Case {
        bool isActive;
        std::optional<std::string> error;
        const char* tag;
        TessellariumWarpSharedFinderBadgeState badge;
    };
    for (const auto& c : std::vector<Case>{
             {true, std::nullopt, "Tessellarium Opening", TessellariumWarpSharedFinderBadgeState::opening},
             {true, "The daemon is not ready.", "Tessellarium Issue",
              TessellariumWarpSharedFinderBadgeState::issue},
             {false, std::nullopt, "Tessellarium Cached", TessellariumWarpSharedFinderBadgeState::cached}}) {
        SCOPED_TRACE(c.tag);
        TessellariumWarpSharedMaterializationState state;
        state.isActive = c.isActive;
        state.warpID = manifest.warpID;
        state.relativePath = item.string();
        state.errorDescription = c.error;
        state.updatedAt = tess::now();
        writeMaterializationState(state, warpRoot, [] {});
        warp->applyFileProviderMaterializationState();
        EXPECT_EQ(tagsOf(item), c.tag);
        EXPECT_EQ(badgeOf(item), c.badge);
    }
    // A state of a Zira the program does not know marks nothing.
    TessellariumWarpSharedMaterializationState stranger;
    stranger.isActive = true;
    stranger.warpID = "not-a-known-zira";
    stranger.relativePath = (photos / "a.jpg").string();
    stranger.updatedAt = tess::now();
    writeMaterializationState(stranger, warpRoot, [] {});
    warp->applyFileProviderMaterializationState();
    EXPECT_FALSE(badgeOf(photos / "a.jpg"));
    // The extension's state gone, the reflected open ends.
    std::filesystem::remove(warpRoot / "file-provider-materialization-state.json");
    warp->applyFileProviderMaterializationState();
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

// What the person put in place of a placeholder is theirs: a materialize of it, or of the folder that
// holds it, stops there and keeps it.
TEST_F(ProgramItemRestore, AnItemThatIsNoLongerItsPlaceholderIsKept)
{
    const auto manifest = runSync(warp->warpFolder(photos));
    const auto mine = photos / "nested" / "deeper" / "notes.md";
    std::filesystem::remove(mine);
    writeFileBytes(mine, std::string_view("my own notes"));

    for (const auto& item : {mine, photos / "nested"}) {
        SCOPED_TRACE(item.string());
        EXPECT_THROW(runSync(warp->materializeMarkerItem(item, true)), std::exception);
        EXPECT_EQ(readFileText(mine), "my own notes");
        EXPECT_NE(warp->runtimeState.get().currentOperationDetail.find(
                      "nested/deeper/notes.md is no longer a Tessellarium placeholder. The newer local item "
                      "was preserved."),
                  std::string::npos)
            << warp->runtimeState.get().currentOperationDetail;
        EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Open failed");
        EXPECT_TRUE(holdsNothing(temporaryDownloads()));
    }
    EXPECT_TRUE(isPlaceholder(photos / "original.bin"));
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

// Stored bytes that do not match the manifest's checksum are never installed: the placeholder (or the
// empty destination) stays, no temporary file is left and the failure stays shown.
TEST_F(ProgramItemRestore, ADamagedPayloadIsRefusedAndNothingIsHalfInstalled)
{
    const auto manifest = runSync(warp->warpFolder(photos));
    tamperMirror(manifest, [&](TessellariumWarpManifest& changed) {
        entryOf(changed, "nested/deeper/notes.md").contentChecksumSHA256 = std::string(64, 'a');
    });

    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::materializeMarkerItem,
                                          {(photos / "nested" / "deeper" / "notes.md").string()}, warpRoot));
    runSync(warp->processFinderHandoffRequests());
    EXPECT_TRUE(isPlaceholder(photos / "nested" / "deeper" / "notes.md"));
    EXPECT_TRUE(holdsNothing(temporaryDownloads()));
    for (const auto& item : std::filesystem::directory_iterator(photos / "nested" / "deeper"))
        EXPECT_EQ(item.path().filename(), "notes.md") << "a staged item was left: " << item.path();
    auto state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Open failed");
    ASSERT_TRUE(state.lastErrorDescription);
    EXPECT_NE(state.lastErrorDescription->find("The restored file checksum did not match " +
                                               (photos / "nested" / "deeper" / "notes.md").string() + "."),
              std::string::npos)
        << *state.lastErrorDescription;

    const auto chosen = root.path() / "Chosen";
    EXPECT_THROW(
        runSync(warp->openWarpedItem(manifest.manifestKey, (photos / "nested").string(), chosen, true)),
        std::exception);
    EXPECT_FALSE(std::filesystem::exists(openedFolder(chosen) / "nested" / "deeper" / "notes.md"));
    EXPECT_TRUE(holdsNothing(temporaryDownloads()));
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Open failed");
    EXPECT_FALSE(warp->runtimeState.get().isRestoring);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

// A manifest whose paths would reach outside the destination, or a destination with a link planted on
// the way, is refused before anything lands where it must not.
TEST_F(ProgramItemRestore, HostileEntryPathsAndPlantedLinksAreRefused)
{
    const auto manifest = runSync(warp->warpFolder(photos));
    const auto outside = root.path() / "Outside";
    std::filesystem::create_directories(outside);
    struct Case {
        const char* name;
        std::function<void(TessellariumWarpManifest&)> change;
        std::function<void(const std::filesystem::path& chosen)> plant;
        std::string says;
    };
    const std::vector<Case> cases{
        {"a file entry at the folder's own path",
         [&](TessellariumWarpManifest& m) {
             auto entry = entryOf(m, "original.bin");
             entry.relativePath = photos.string();
             entry.hardLinkPrimaryPath.reset();
             m.entries.push_back(entry);
         },
         {},
         "Zira restore failed. The Zira manifest names " + photos.string() +
             ", which is not an item inside its folder. Nothing was restored."},
        {"a file below a link the manifest itself makes",
         [&](TessellariumWarpManifest& m) {
             entryOf(m, "relative-link").symlinkTarget = outside.string();
             auto planted = entryOf(m, "nested/deeper/notes.md");
             planted.relativePath = (photos / "relative-link" / "planted.md").string();
             planted.displayName = "planted.md";
             m.entries.push_back(planted);
         },
         {},
         "/relative-link is a symbolic link or non-directory item. Tessellarium did not write through it."},
        {"a link planted in the destination", [](TessellariumWarpManifest&) {},
         [&](const std::filesystem::path& chosen) {
             std::filesystem::create_directories(chosen);
             std::filesystem::create_directory_symlink(outside, chosen / *photos.relative_path().begin());
         },
         "Restore destination safety failed."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tamperMirror(manifest, c.change);
        const auto chosen = root.path() / ("Hostile" + std::to_string(n++));
        if (c.plant)
            c.plant(chosen);
        EXPECT_THROW(runSync(warp->openWarpedItem(manifest.manifestKey, photos.string(), chosen, true)),
                     std::exception);
        EXPECT_TRUE(std::filesystem::is_empty(outside));
        EXPECT_TRUE(holdsNothing(temporaryDownloads()));
        EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Open failed");
        EXPECT_NE(warp->runtimeState.get().currentOperationDetail.find(c.says), std::string::npos)
            << warp->runtimeState.get().currentOperationDetail;
        EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
    }
    // The file at the folder's own path is refused before anything is written.
    EXPECT_TRUE(holdsNothing(root.path() / "Hostile0"));
    EXPECT_TRUE(isPlaceholder(photos / "original.bin"));
}

} // namespace
} // namespace tess::test
