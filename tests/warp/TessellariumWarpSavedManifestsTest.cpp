/*
 * Exercises the store of saved manifests against a temporary mirror folder, in-memory settings and
 * a map that plays the bucket. The fixture hands these to the object under test through callbacks,
 * so a test steers it by writing mirror files, filling the map or switching the freeze, then reads
 * back the mirror, the settings key, the download list and the reported names. Manifests are
 * written with the real codec, which makes the decoding and trust checks part of what is tested.
 * Tests that loop over several cases reset the disk and the namespace first, since the fixture is
 * shared by the passes of one test.
 */
#include "warp/controller/TessellariumWarpSavedManifests.h"

#include "core/BackupEngineError.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp-model/WarpModelSamples.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/model/TessellariumWarpManifestCodec.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace tess {
namespace {

// A Zira of the sample folder under its own identifier, status and creation time.
TessellariumWarpManifest manifestOf(const std::string& id, TessellariumWarpStatus status,
                                    int createdSecond = 0)
{
    auto manifest = test::sampleManifest();
    manifest.warpID = id;
    // The key carries the identifier, so manifests built with different identifiers also differ in
    // the bucket map and in the tombstones recorded for them.
    manifest.manifestKey = "devices/device_1/manifests/warp_20260101120000_" + id + ".json.lzfse";
    manifest.status = status;
    // The offset is added to the sample's own time; with the default of 0, two manifests share one
    // creation time, which the ordering test relies on.
    manifest.createdAt += std::chrono::seconds(createdSecond);
    return manifest;
}

// Gives a manifest the form a download must deliver: its JSON, then LZFSE compression. Plain JSON
// in the bucket map would fail at decompression instead of reaching the decoder.
std::string storedObjectOf(const TessellariumWarpManifest& manifest)
{
    const auto json = encodeWarpManifestJSON(manifest);
    const auto packed = processWarpManifestData(json, compression::CompressionOperation::encode,
                                                compression::CompressionAlgorithm::lzfse);
    return std::string(packed.begin(), packed.end());
}

// The object under test is declared after the fields its callbacks use through `this`. Members are
// built in declaration order and destroyed in reverse, so those fields exist for its whole life;
// keep it below them.
struct WarpSavedManifests : ::testing::Test {
    test::TemporaryDirectory folder;
    test::MemorySettings settings;
    // Turns the freeze on for as long as it is set, whatever the read count is.
    bool frozen = false;
    // Reads of the freeze flag so far; from the read of this number on (0: never) the freeze is on.
    int freezeReads = 0;
    // With 3 here and the counter at 0, the first two reads answer false and the third and later
    // ones true, which places the start of the freeze between two steps of one call.
    int freezeFromRead = 0;
    std::vector<std::vector<std::string>> reported;
    std::map<std::string, std::string> stored; // the bucket's objects; a missing one fails to download
    // Holds "bucket:key" for each request, failed ones included, so an empty list proves that no
    // request was made.
    std::vector<std::string> downloads;
    // The callbacks are matched to the fields of Needs by position; the empty braces leave the
    // third at its default. A field added or moved there must be followed here.
    TessellariumWarpSavedManifests saved{TessellariumWarpSavedManifests::Needs{
        [this] { return root(); },
        &settings,
        {},
        [this] {
            // Counted before the answer is formed, so a read under a fixed freeze counts too.
            ++freezeReads;
            return frozen || (freezeFromRead > 0 && freezeReads >= freezeFromRead);
        },
        [this](const std::vector<std::string>& unreadable) { reported.push_back(unreadable); },
        [this](std::string key, std::string bucket) -> QCoro::Task<std::string> {
            // Recorded before the lookup, because the offline case has to show that a request was
            // tried even though it throws.
            downloads.push_back(bucket + ":" + key);
            const auto found = stored.find(key);
            if (found == stored.end())
                throw BackupEngineError::stageFailed("Zira download", "Could not connect to the server.");
            co_return std::string(found->second); // a copy: the bucket keeps it
        }}};

    // Only a path: the folder does not exist until something writes below it, which lets a test
    // start with no mirror at all.
    std::filesystem::path root() const { return folder.path() / "Zira"; }
    std::filesystem::path mirror() const { return root() / "ManifestMirror"; }
    // Takes the name and the bytes as given, so a test can plant a wrong extension, an older
    // version or broken JSON that mirrorManifest would not produce.
    void mirrorFile(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        std::filesystem::create_directories(mirror());
        test::writeFileBytes(mirror() / name, bytes);
    }
    void mirrorManifest(const TessellariumWarpManifest& manifest)
    {
        mirrorFile(manifest.warpID + ".json", encodeWarpManifestJSON(manifest));
    }
    // The mirror's files by name with their text.
    std::map<std::string, std::string> mirrorContents() const
    {
        // A missing mirror gives an empty map, so states before and after a call can be compared
        // without a separate check that the folder exists.
        std::map<std::string, std::string> contents;
        if (std::filesystem::exists(mirror()))
            for (const auto& item : std::filesystem::directory_iterator(mirror()))
                contents[item.path().filename().string()] = test::readFileText(item.path());
        return contents;
    }
    // Whether a staging folder of an installation is still beside the mirror.
    bool holdsStaging() const
    {
        if (std::filesystem::exists(root()))
            for (const auto& item : std::filesystem::directory_iterator(root()))
                if (item.path().filename().string().starts_with(".recovered-warp-manifests-"))
                    return true;
        return false;
    }
    // A mirror of one earlier Zira and this computer's namespace, as a recovery finds them.
    void keepEarlierState()
    {
        // Removes the whole root and not just the mirror, so that an index, tombstone or staging
        // folder from an earlier pass cannot affect the next one.
        std::filesystem::remove_all(root());
        mirrorManifest(manifestOf("earlier", TessellariumWarpStatus::replaced));
        // Differs from the samples' device_1, so an adopted namespace can be told from an
        // untouched one.
        settings.setValue(plist::Value(std::string("device_earlier")), kWarpDeviceIDSettingsKey);
    }
};

// Files fall into three groups: loaded, named as unreadable, or passed over silently because the
// extension is not exactly ".json". The list is expected newest first.
TEST_F(WarpSavedManifests, TheMirrorLoadsOnlyExactJsonFilesAndNamesEveryOneItCannotTrust)
{
    EXPECT_TRUE(saved.loadWarpManifestMirror().manifests.empty()) << "no mirror folder";
    EXPECT_TRUE(saved.loadWarpManifestMirror().unreadable.empty());

    const auto a = manifestOf("a", TessellariumWarpStatus::verified, 0);
    const auto same = manifestOf("same", TessellariumWarpStatus::verified, 0);
    const auto newer = manifestOf("newer", TessellariumWarpStatus::replaced, 60);
    mirrorManifest(a);
    mirrorManifest(same);
    mirrorManifest(newer);
    // Valid contents under the wrong extension: if either of these files were considered, the
    // count of 3 or the unreadable list would change.
    mirrorFile("b.JSON", encodeWarpManifestJSON(a));
    mirrorFile("c.txt", encodeWarpManifestJSON(a));
    auto old = manifestOf("old", TessellariumWarpStatus::verified);
    // The pointer comes from one encoding and the length from a second, so both must encode alike.
    // The temporaries live until the end of this full expression, by which time the string has
    // copied the bytes.
    auto json = std::string(reinterpret_cast<const char*>(encodeWarpManifestJSON(old).data()),
                            encodeWarpManifestJSON(old).size());
    // Depends on the encoder's exact spacing and on its current version being 4. If either
    // changes, nothing is replaced, old.json loads as a valid manifest and the count below becomes
    // 4.
    json = std::regex_replace(json, std::regex("\"version\" : 4"), "\"version\" : 3");
    mirrorFile("old.json", std::vector<std::uint8_t>(json.begin(), json.end()));
    auto outside = manifestOf("outside", TessellariumWarpStatus::verified);
    // The file still parses as a manifest; it is the entry's path outside the original folder that
    // makes it untrusted.
    outside.entries[0].relativePath = "/Users/a/Elsewhere/x";
    mirrorFile("outside.json", encodeWarpManifestJSON(outside));

    const auto loaded = saved.loadWarpManifestMirror();
    // Stops the test on a wrong count, because the lines below index up to element 2.
    ASSERT_EQ(loaded.manifests.size(), 3u);
    EXPECT_EQ(loaded.manifests[0].warpID, "newer");
    // Equal creation times keep the listing's order, whichever it is.
    EXPECT_NE(loaded.manifests[1].warpID, loaded.manifests[2].warpID);
    // Compared as a list, so the names must also arrive in this order, whatever order the
    // directory listing gives.
    EXPECT_EQ(loaded.unreadable, (std::vector<std::string>{"old.json", "outside.json"}));
}

TEST_F(WarpSavedManifests, ALookupPrefersATrustedMirrorFallsBackToTheNetworkAndThenToAnyMirroredCopy)
{
    // The status decides the route: a replaced manifest is trusted from the mirror, an uploading
    // one sends the lookup to the network first, and the verified one exists just in the bucket.
    const auto replaced = manifestOf("r", TessellariumWarpStatus::replaced);
    const auto uploading = manifestOf("u", TessellariumWarpStatus::uploading);
    const auto remoteOnly = manifestOf("n", TessellariumWarpStatus::verified);
    mirrorManifest(replaced);
    mirrorManifest(uploading);
    stored[remoteOnly.manifestKey] = storedObjectOf(remoteOnly);
    // This download succeeds, so the failure expected below comes from unpacking the bytes and not
    // from the connection.
    stored["garbage"] = "not a manifest";

    EXPECT_EQ(test::runSync(saved.loadWarpManifest(replaced.manifestKey)), replaced);
    EXPECT_TRUE(downloads.empty()) << "a trusted mirrored copy needs no request";
    // The bucket map has no object under this key, so the download throws and the lookup returns
    // to the mirrored copy.
    EXPECT_EQ(test::runSync(saved.loadWarpManifest(uploading.manifestKey)), uploading)
        << "offline, the untrusted copy stands in";
    EXPECT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0], "tessellarium-warped:" + uploading.manifestKey);
    EXPECT_EQ(test::runSync(saved.loadWarpManifest(remoteOnly.manifestKey)), remoteOnly);
    EXPECT_EQ(test::failureTextOf([&] { (void)test::runSync(saved.loadWarpManifest("garbage")); }),
              "Snapshot manifest compression failed. Tessellarium could not process the Zira manifest data.");

    // A tombstone refuses the mirrored copy and the downloaded one alike.
    recordDestroyedManifest(replaced.warpID, replaced.manifestKey, replaced.originalFolderPath, test::kTime,
                            root());
    recordDestroyedManifest(remoteOnly.warpID, remoteOnly.manifestKey, remoteOnly.originalFolderPath,
                            test::kTime, root());
    // One text serves both lookups because the two manifests keep the sample's original folder.
    const std::string refusal =
        "Zira restore failed. Docs was already restored or deleted. Local and remote data "
        "were unchanged.";
    EXPECT_EQ(test::failureTextOf([&] { (void)test::runSync(saved.loadWarpManifest(replaced.manifestKey)); }),
              refusal);
    EXPECT_EQ(
        test::failureTextOf([&] { (void)test::runSync(saved.loadWarpManifest(remoteOnly.manifestKey)); }),
        refusal);
}

// Walks one store through its states in order: nothing saved, a configured value, a mirror that
// names another namespace, then a mirror with an unreadable file. Later steps depend on the
// settings and files left by earlier ones.
TEST_F(WarpSavedManifests, TheDeviceNamespaceIsCreatedAdoptedOrRefusedAndProvedStored)
{
    const auto created = saved.resolveWarpDeviceNamespace("Zira");
    EXPECT_TRUE(std::regex_match(created, std::regex("device_[0-9a-f]{32}"))) << created;
    EXPECT_EQ(settings.string(kWarpDeviceIDSettingsKey), created);
    EXPECT_EQ(saved.resolveWarpDeviceNamespace("Zira"), created) << "used as configured";

    mirrorManifest(manifestOf("a", TessellariumWarpStatus::verified)); // namespace device_1
    // Under the freeze the mirror's namespace still wins over the configured one in the answer,
    // but the setting must keep the old value.
    frozen = true;
    EXPECT_EQ(saved.resolveWarpDeviceNamespace("Zira"), "device_1");
    EXPECT_EQ(settings.string(kWarpDeviceIDSettingsKey), created) << "nothing is written under the freeze";
    frozen = false;
    // Adoption has to be stored before the namespace is returned; a refused write therefore ends
    // in an error and not in a name that the next start would not find.
    settings.refuseWrites = true;
    EXPECT_EQ(
        test::failureTextOf([&] { (void)saved.resolveWarpDeviceNamespace("Zira"); }),
        "Zira device identity failed. Zira stopped because the saved Zira device namespace could not be "
        "persisted exactly. No Zira upload started.");
    settings.refuseWrites = false;
    EXPECT_EQ(saved.resolveWarpDeviceNamespace("Zira"), "device_1");
    EXPECT_EQ(settings.string(kWarpDeviceIDSettingsKey), "device_1");

    // A lone brace is incomplete JSON. The readable a.json beside it still names device_1, yet one
    // unreadable file is enough to refuse.
    mirrorFile("broken.json", std::vector<std::uint8_t>{'{'});
    EXPECT_EQ(
        test::failureTextOf([&] { (void)saved.resolveWarpDeviceNamespace("Zira"); }),
        "Zira device identity failed. Zira stopped before upload because The saved Zira manifest mirror is "
        "not completely readable. Every saved Zira and remote object was preserved.");
    EXPECT_EQ(reported.back(), (std::vector<std::string>{"broken.json"}));
}

// A recovered set that cannot be trusted whole, or that arrives under the owner freeze, is refused
// before anything is written: the mirror, the namespace and the folder stay as they were.
TEST_F(WarpSavedManifests, RecoveredManifestsThatCannotBeInstalledChangeNothing)
{
    // A valid manifest plus one stray entry; the refusal names that entry by its last path
    // component, x.txt.
    auto outside = manifestOf("b", TessellariumWarpStatus::replaced);
    outside.entries.push_back(test::entryAt("/elsewhere/x.txt"));
    auto otherDevice = manifestOf("b", TessellariumWarpStatus::replaced);
    otherDevice.deviceID = "device_2";
    const auto a = manifestOf("a", TessellariumWarpStatus::replaced);
    struct Case {
        const char* name;
        std::vector<TessellariumWarpManifest> manifests;
        bool frozen;
        std::string says;
    };
    // Each case breaks one rule, so the expected text shows which check refused. The empty set has
    // its own freeze message, as installing nothing is also a change to the mirror.
    const std::vector<Case> cases{
        {"one identifier twice",
         {a, a},
         false,
         "Seed recovery restore failed. The recovery bundle contains duplicate Zira identifiers. Existing "
         "local Zira state was preserved."},
        {"two namespaces",
         {a, otherDevice},
         false,
         "Seed recovery restore failed. The recovery bundle mixes Zira manifests from multiple device "
         "identities. Existing local Zira state was preserved."},
        {"an entry outside its root",
         {a, outside},
         false,
         "Zira manifest failed. Zira entry x.txt is outside the original root."},
        {"under the freeze",
         {a},
         true,
         "Fresh Installation owner freeze failed. Recovered Zira manifest installation requires the exact "
         "Fresh transaction authority."},
        {"none under the freeze",
         {},
         true,
         "Fresh Installation owner freeze failed. Empty Zira manifest installation requires the exact Fresh "
         "transaction authority."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keepEarlierState();
        // Taken after the reset, with file texts as well as names, so a rewritten file would show
        // up as clearly as an added or removed one.
        const auto before = mirrorContents();
        frozen = c.frozen;
        EXPECT_EQ(test::failureTextOf([&] { (void)saved.installRecoveredWarpManifests(c.manifests); }),
                  c.says);
        EXPECT_EQ(mirrorContents(), before);
        EXPECT_EQ(settings.string(kWarpDeviceIDSettingsKey), "device_earlier");
        EXPECT_FALSE(holdsStaging());
    }
}

// The freeze may begin at any moment of an installation: from then on nothing more lands. Readers see
// the whole earlier mirror or the whole recovered one, and the namespace is adopted only with the
// recovered mirror in place.
TEST_F(WarpSavedManifests, AFreezeThatBeginsDuringARecoveredInstallationStopsIt)
{
    const std::vector<TessellariumWarpManifest> recovered{manifestOf("a", TessellariumWarpStatus::replaced),
                                                          manifestOf("b", TessellariumWarpStatus::verified)};
    // Built with the same naming and encoding as a mirrored manifest; the earlier file is absent
    // because an installation replaces the mirror as a whole.
    std::map<std::string, std::string> recoveredMirror;
    for (const auto& manifest : recovered) {
        const auto bytes = encodeWarpManifestJSON(manifest);
        recoveredMirror[manifest.warpID + ".json"] = std::string(bytes.begin(), bytes.end());
    }
    std::set<std::string> refusals;
    bool refusedWithTheEarlierMirror = false;
    bool refusedWithTheRecoveredMirror = false;
    bool installed = false;
    // Each pass lets the freeze begin one read later, until an installation ends before reaching
    // that read. For example, read = 3 allows two checks to pass and refuses at the third. The
    // limit of 100 only keeps a never-ending refusal from looping forever.
    for (int read = 1; read < 100 && !installed; ++read) {
        SCOPED_TRACE(read);
        keepEarlierState();
        const auto earlierMirror = mirrorContents();
        // The counter runs on across passes; without this reset the freeze would already be on at
        // the first read of the next pass.
        freezeReads = 0;
        freezeFromRead = read;
        try {
            // The result is the number of manifests installed. A refusal throws before the flag
            // below is set, so the loop goes on.
            EXPECT_EQ(saved.installRecoveredWarpManifests(recovered), 2);
            installed = true;
        } catch (const BackupEngineError& error) {
            EXPECT_EQ(error.stageTitle(), "Fresh Installation owner freeze");
            refusals.insert(error.message());
        }
        EXPECT_FALSE(holdsStaging());
        const auto now = mirrorContents();
        if (installed) {
            EXPECT_EQ(now, recoveredMirror);
        } else if (now == earlierMirror) {
            refusedWithTheEarlierMirror = true;
            EXPECT_EQ(settings.string(kWarpDeviceIDSettingsKey), "device_earlier");
        } else {
            // The mirror is no longer the earlier one, so it has to equal the recovered one
            // exactly; a mixture of both fails here.
            EXPECT_EQ(now, recoveredMirror);
            refusedWithTheRecoveredMirror = true;
        }
    }
    ASSERT_TRUE(installed);
    EXPECT_EQ(settings.string(kWarpDeviceIDSettingsKey), "device_1");
    EXPECT_EQ(loadVisibleWarpIDs(root()), (std::set<std::string>{"a", "b"}));
    // Together these two show that the loop stopped installations both before and after the mirror
    // was exchanged. Without them the test could pass while covering one side.
    EXPECT_TRUE(refusedWithTheEarlierMirror);
    EXPECT_TRUE(refusedWithTheRecoveredMirror);
    // Equality on the set requires that each of the three checks refused at least once and that no
    // other text appeared.
    EXPECT_EQ(refusals,
              (std::set<std::string>{
                  "Recovered Zira manifest installation requires the exact Fresh transaction authority.",
                  "Installing recovered Zira manifests is unavailable while the exact Fresh Installation "
                  "transaction preserves owner state.",
                  "Zira device identity adoption requires the exact Fresh transaction authority."}));
}

// The recovered namespace is adopted without blanks at its ends; a blank one names none and leaves
// this computer's as it was.
TEST_F(WarpSavedManifests, TheRecoveredNamespaceIsAdoptedTrimmed)
{
    // Pairs of recorded and expected namespace: " device_9\n\t" is kept as "device_9", while " \n"
    // trims to nothing and leaves "device_earlier".
    for (const auto& [recorded, kept] : std::vector<std::pair<std::string, std::string>>{
             {" device_9\n\t", "device_9"}, {" \n", "device_earlier"}, {"device_1", "device_1"}}) {
        SCOPED_TRACE(recorded);
        keepEarlierState();
        auto manifest = manifestOf("a", TessellariumWarpStatus::replaced);
        manifest.deviceID = recorded;
        EXPECT_EQ(saved.installRecoveredWarpManifests({manifest}), 1);
        EXPECT_EQ(settings.string(kWarpDeviceIDSettingsKey), kept);
        // The manifest is installed in the blank case too; a missing name holds back just the
        // adoption.
        EXPECT_TRUE(mirrorContents().contains("a.json"));
    }
}

// Three mirrored manifests, of which one has no files and one has a tombstone, so a single summary
// must remain.
TEST_F(WarpSavedManifests, KnownFoldersAreTheMirroredWarpsThatHoldFilesAndWereNotDestroyed)
{
    auto empty = manifestOf("empty", TessellariumWarpStatus::verified, 30);
    empty.entries = {test::entryAt(test::kRoot + "/sub", TessellariumWarpEntryKind::directory)};
    // Cleared along with the entries, because the files these paths named are no longer in the
    // manifest.
    empty.verificationSampleRelativePaths.clear();
    const auto kept = manifestOf("kept", TessellariumWarpStatus::replaced, 20);
    const auto gone = manifestOf("gone", TessellariumWarpStatus::replaced, 10);
    for (const auto& m : {empty, kept, gone})
        mirrorManifest(m);
    // The mirror file of this one stays in place, so its absence from the summaries comes from the
    // tombstone.
    recordDestroyedManifest(gone.warpID, gone.manifestKey, gone.originalFolderPath, test::kTime, root());

    const auto summaries = saved.buildKnownWarpedFolderSummaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].warpID, "kept");
    EXPECT_EQ(summaries[0].manifestKey, kept.manifestKey);
    EXPECT_EQ(summaries[0].fileCount, 2) << "the file and its hard link";
    EXPECT_EQ(summaries[0].logicalBytesUsed, 20u);
    // The shared index names the visible Warps: one without files has nothing to show.
    EXPECT_EQ(loadVisibleWarpIDs(root()), (std::set<std::string>{"kept"}));
}

} // namespace
} // namespace tess
