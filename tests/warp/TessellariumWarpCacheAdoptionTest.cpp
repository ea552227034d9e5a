/*
 * Tests how cached copies without a record are adopted, and how a cached item is judged to be
 * modified. The fixture builds a small world on disk: mirrored manifests, original folders, a
 * domain folder with copies and one record already written. Both tests run tables of cases against
 * it. The adoption test rebuilds that world for each case because adoption writes records, while
 * the second one keeps a single world and lets a case arrange what it needs.
 */
#include "warp/controller/TessellariumWarpCacheAdoption.h"

#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace tess {
namespace {

// Two warped folders in the mirror, "live" (its marker in place) and "stale" (no marker), each with
// files a..d, and the domain folder where their copies are: a file with data is a cached copy, a
// file of holes only is a placeholder.
struct WarpCacheAdoption : ::testing::Test {
    // Must stay the first member: the paths below are initialised from it in order of declaration.
    test::TemporaryDirectory folder;
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    std::filesystem::path warpRoot = folder.path() / "group" / "Zira";
    std::filesystem::path domain = folder.path() / "Domain";

    std::string original(const std::string& warpID) const
    {
        return (folder.path() / "home" / warpID).string();
    }
    std::string item(const std::string& warpID, const std::string& name) const
    {
        return original(warpID) + "/" + name;
    }

    // Writes the manifest to the mirror and creates the original folder, adding the marker file
    // only when `live` is set. The files a..d are entries only; none of them is created here.
    TessellariumWarpSharedManifest mirror(const std::string& warpID, bool live)
    {
        TessellariumWarpSharedManifest made;
        made.warpID = warpID;
        made.deviceID = "device-1";
        made.manifestKey = "devices/device-1/manifests/warp_" + warpID + ".json.lzfse";
        made.originalFolderPath = original(warpID);
        made.displayName = warpID;
        made.status = TessellariumWarpSharedStatus::replaced;
        made.rootMetadata.relativePath = made.originalFolderPath;
        made.rootMetadata.kind = TessellariumWarpSharedEntryKind::directory;
        for (const auto& name : {"a", "b", "c", "d"}) {
            TessellariumWarpSharedEntry file;
            file.relativePath = item(warpID, name);
            file.size = 5;
            // Each file is expected to hold "12345". A copy with "edit!" therefore has the right
            // size of 5 but the wrong checksum, and only a check of the contents can tell them
            // apart.
            file.contentChecksumSHA256 = crypto::sha256Hex(crypto::bytesOf(std::string("12345")));
            made.entries.push_back(file);
        }
        TessellariumWarpSharedEntry sub;
        sub.relativePath = item(warpID, "sub");
        sub.kind = TessellariumWarpSharedEntryKind::directory;
        made.entries.push_back(sub);
        made.verificationSampleRelativePaths = {item(warpID, "a")};
        std::filesystem::create_directories(warpRoot / "ManifestMirror");
        test::writeFileBytes(warpRoot / "ManifestMirror" / (warpID + ".json"),
                             encodeWarpSharedManifest(made));
        std::filesystem::create_directories(made.originalFolderPath);
        if (live)
            test::writeFileBytes(std::filesystem::path(made.originalFolderPath) / ".tessellarium-warped.json",
                                 R"({"warpID":")" + warpID + R"("})");
        return made;
    }

    std::filesystem::path copyOf(const std::string& path) const
    {
        return fileProviderDomainItemURL(path, domain);
    }

    // The sync makes the file system write the data out. Until then, some file systems can report
    // a new file as having no blocks, which would make it look like a placeholder.
    void cachedCopy(const std::string& path, const std::string& bytes) const
    {
        test::writeFileBytes(copyOf(path), bytes);
        ::sync();
    }

    // Growing an empty file to 5 bytes leaves a hole, so its size matches the manifest entry
    // although no data is stored.
    void placeholder(const std::string& path) const
    {
        std::filesystem::create_directories(copyOf(path).parent_path());
        test::writeFileBytes(copyOf(path), std::string_view(""));
        std::filesystem::resize_file(copyOf(path), 5);
    }

    // Turns the records into short keys. The original folder's path and the slash after it are cut
    // off, so item "b" of "live" becomes "live:b".
    std::set<std::string> recorded() const
    {
        std::set<std::string> keys;
        for (const auto& record : loadWarpCachedItemRecords(warpRoot))
            keys.insert(record.warpID + ":" + record.relativePath.substr(original(record.warpID).size() + 1));
        return keys;
    }

    // Also called by hand after the folder has been wiped, so it has to build everything from
    // nothing. In both Ziras a is an edited copy, b an unchanged one, c a placeholder, and d has
    // no copy. Only b of "live" starts with a record.
    void SetUp() override
    {
        mirror("live", true);
        mirror("stale", false);
        for (const auto& warpID : {"live", "stale"}) {
            cachedCopy(item(warpID, "a"), "edit!");
            cachedCopy(item(warpID, "b"), "12345");
            placeholder(item(warpID, "c"));
        }
        TessellariumWarpSharedCachedItemRecord known;
        known.warpID = "live";
        known.relativePath = item("live", "b");
        known.size = 5;
        known.cachedAt = now();
        writeWarpCachedItemRecords({known}, warpRoot);
    }
};

TEST_F(WarpCacheAdoption, CopiesWithDataAndNoRecordAreRecordedWithinTheLimitAndTheFilters)
{
    struct Case {
        const char* name;
        int limit;
        std::optional<std::string> warpID;
        std::optional<std::string> relativePath;
        // Counts new records only. For every live folder it is 1, since b is already known and
        // just a is added; "stale" has no records, so a and b make 2.
        int adopted;
        std::set<std::string> recorded;
    };
    const std::vector<Case> cases{
        {"a limit of 0 adopts nothing", 0, std::nullopt, std::nullopt, 0, {"live:b"}},
        // Without a Zira named, only the live folders; the placeholder c and the missing d stay out.
        {"every live folder", 10, std::nullopt, std::nullopt, 1, {"live:a", "live:b"}},
        {"a Zira named, live or not", 10, "stale", std::nullopt, 2, {"live:b", "stale:a", "stale:b"}},
        {"one path named", 10, "stale", item("stale", "b"), 1, {"live:b", "stale:b"}},
        {"the limit stops it", 1, "stale", std::nullopt, 1, {"live:b", "stale:a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records adopted by one case would be already known to the next and change its count, so
        // each case starts from a wiped folder.
        std::filesystem::remove_all(folder.path());
        SetUp();
        EXPECT_EQ(adoptUntrackedMaterializedItems(warpRoot, domain, c.limit, c.warpID, c.relativePath),
                  c.adopted);
        EXPECT_EQ(recorded(), c.recorded);
    }

    // While Fresh Installation holds the write boundary, nothing is recorded.
    std::filesystem::remove_all(folder.path());
    SetUp();
    const auto barrier =
        warpRoot.parent_path() / "Zira" / ".fresh-installation-file-provider-writeback.freeze";
    test::writeFileBytes(barrier, std::string_view(""));
    std::filesystem::permissions(barrier, std::filesystem::perms(0600));
    // The same arguments adopted live:a in the table above, so the 0 is due to the barrier file
    // alone.
    EXPECT_EQ(adoptUntrackedMaterializedItems(warpRoot, domain, 10, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(recorded(), (std::set<std::string>{"live:b"}));
}

TEST_F(WarpCacheAdoption, ACachedItemIsModifiedWhenItsFileDiffersFromItsEntryOrItsEditIsNotDurable)
{
    const auto record = [&](const std::string& name) {
        TessellariumWarpSharedCachedItemRecord made;
        made.warpID = "live";
        made.relativePath = item("live", name);
        made.size = 5;
        made.cachedAt = now();
        return made;
    };
    struct Case {
        const char* name;
        std::function<TessellariumWarpSharedCachedItemRecord()> arrange;
        // Whether contents are compared too. Without it, a copy of a with 5 bytes passes as
        // unchanged; with it, the checksum of "edit!" differs from that of "12345" and the item is
        // modified.
        bool verifies;
        bool modified;
    };
    const std::vector<Case> cases{
        {"an edit waiting for its write-back",
         [&] {
             // c is a placeholder, which another case shows to be unmodified on its own, so the
             // pending checkpoint alone decides here.
             auto made = record("c");
             made.recoveryCheckpointPendingSince = now();
             return made;
         },
         false, true},
        // An empty pending path is no edit: the contents decide.
        {"an empty pending path over an unchanged copy",
         [&] {
             auto made = record("b");
             made.pendingWritebackFilePath = "";
             return made;
         },
         true, false},
        {"same size, not verified", [&] { return record("a"); }, false, false},
        {"same size, other bytes, verified", [&] { return record("a"); }, true, true},
        {"a placeholder", [&] { return record("c"); }, true, false},
        {"a real file at its own place of another size",
         [&] {
             // Written to the original path and not to the domain folder, where d has no copy.
             // "longer" has 6 bytes against 5 in the entry, so the size settles it without
             // verification.
             test::writeFileBytes(item("live", "d"), std::string_view("longer"));
             return record("d");
         },
         false, true},
        {"a Zira without a mirror",
         [&] {
             auto made = record("a");
             // No manifest exists under this ID, so there is no entry to compare with and the item
             // counts as unmodified, even with verification on.
             made.warpID = "missing";
             return made;
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is arranged only now, so files it writes appear just before its own check. They
        // stay for later cases, which works because no later case uses d.
        EXPECT_EQ(isCachedItemModified(c.arrange(), c.verifies, warpRoot, domain), c.modified);
    }
}

} // namespace
} // namespace tess
