/*
 * Runs the superseded payload cleanup against in-memory fakes and checks which keys it deletes,
 * which it keeps for later and what it reports. The fakes are callbacks that read the fixture's
 * members when called, so a test sets up a reference, a listing or a refusal by assigning a member
 * and then starts a pass with `remove` or the retry method. Deletion attempts go to `deletions`,
 * while `stored` shows what is left in the bucket. The last test skips deletion and looks at the
 * set of manifests that decides what is still referenced.
 */
#include "warp/controller/TessellariumWarpSupersededPayloadCleanup.h"

#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp-model/WarpModelSamples.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tess {
namespace {

// Lies under `devices/device_1`, the same namespace the fixture's `deviceNamespace` callback
// returns.
const std::string kOld = "devices/device_1/payloads/old";

// Superseded payloads old, old-2, ... of an edited file, over fakes of the engine's reference sets, of
// the Zira bucket (its objects and manifests) and of the local mirror's visible Warps.
struct WarpSupersededPayloadCleanup : ::testing::Test {
    test::TemporaryDirectory folder;
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    // Shared with the cleanup, which publishes its failure here; the failure test reads it back.
    Published<TessellariumWarpRuntimeState> state;
    std::set<std::string> stored;
    // Serves both the listing and the loads, keyed by object key. These keys are not in `stored`,
    // which holds payloads only.
    std::map<std::string, TessellariumWarpManifest> remoteManifests;
    std::vector<TessellariumWarpManifest> visible;
    std::set<std::string> backupNamed;
    std::set<std::string> compactionNamed;
    // A function rather than a plain value, so that a test can make the recovery check throw.
    std::function<TessellariumRecoveryProtectedObjectKeys()> recovery = [] {
        return TessellariumRecoveryProtectedObjectKeys{};
    };
    // Deleting one of these keys fails with status 500 and leaves the object in `stored`.
    std::set<std::string> refused;
    // Attempts in call order, including those that then fail.
    std::vector<std::string> deletions;
    // The stored manifests the cleanup-safety set asked for.
    std::vector<std::string> loaded;
    std::vector<std::pair<std::string, std::string>> log;
    // Declared last so that it is destroyed first: its callbacks hold `this` and use the members
    // above.
    std::unique_ptr<TessellariumWarpSupersededPayloadCleanup> cleanup;

    // The first key has no number: old(1) is kOld itself, old(2) is
    // "devices/device_1/payloads/old-2".
    static std::string old(int i) { return i == 1 ? kOld : kOld + "-" + std::to_string(i); }

    // A Zira whose one file names `key` in the given namespace, and a folder entry naming `other`.
    static TessellariumWarpManifest
    manifestNaming(const std::string& manifestKey, const std::string& key,
                   std::optional<TessellariumPayloadNamespace> space = std::nullopt)
    {
        auto manifest = test::sampleManifest();
        manifest.manifestKey = manifestKey;
        auto file = test::entryAt(test::kRoot + "/a.txt");
        // Cleared so that the single part below is the file's only payload reference, whatever the
        // sample entry carried.
        file.payloadKey.reset();
        file.payloadParts = {{key, 0, 10, space}};
        manifest.entries = {file};
        return manifest;
    }

    // The table test also calls this by hand for its cases. It adds the four payloads and builds a
    // new cleanup but empties none of the fakes, so that caller must clear them first.
    void SetUp() override
    {
        for (int i = 1; i <= 4; ++i)
            stored.insert(old(i));
        cleanup = std::make_unique<TessellariumWarpSupersededPayloadCleanup>(
            TessellariumWarpSupersededPayloadCleanup::Needs{
                .runtimeState = state,
                .warpRoot = [this] { return folder.path(); },
                .deviceNamespace = [](const std::string&) { return std::string("device_1"); },
                .visibleManifests = [this] { return visible; },
                .loadWarpManifest = [this](std::string key) -> QCoro::Task<TessellariumWarpManifest> {
                    // Recorded before the lookup, so a manifest that is asked for but absent still
                    // shows up as read.
                    loaded.push_back(key);
                    // `at` throws for an unknown key, so a wrong key fails the load instead of
                    // yielding an empty manifest that protects nothing.
                    co_return remoteManifests.at(key);
                },
                .listWarpObjectKeys = [this](std::string prefix,
                                             std::stop_token) -> QCoro::Task<std::vector<std::string>> {
                    std::vector<std::string> keys;
                    for (const auto& [key, manifest] : remoteManifests)
                        if (key.starts_with(prefix))
                            keys.push_back(key);
                    co_return keys;
                },
                .backupReferencedWarpPayloadKeys = [this]() -> QCoro::Task<std::set<std::string>> {
                    co_return backupNamed;
                },
                .compactionProtectedWarpObjectKeys = [this] { return compactionNamed; },
                .recoveryProtectedObjectKeys = [this](std::stop_token)
                    -> QCoro::Task<TessellariumRecoveryProtectedObjectKeys> { co_return recovery(); },
                .deleteObject = [this](std::string key, std::string bucket,
                                       std::stop_token) -> QCoro::Task<void> {
                    EXPECT_EQ(bucket, "tessellarium-warped");
                    deletions.push_back(key);
                    // Tested before the erase, so a refused object stays in the bucket.
                    if (refused.contains(key))
                        throw RenterdServiceError::httpStatus(500, "disk full");
                    // `erase` returns 0 for a key that is not there, which becomes the 404 of an
                    // object already gone.
                    if (!stored.erase(key))
                        throw RenterdServiceError::httpStatus(404, "object not found");
                    co_return;
                },
                .log = [this](const std::string& kind,
                              const std::string& message) { log.emplace_back(kind, message); }});
    }

    // Runs the pass to its end; an error thrown by the pass comes out of here, which the tests
    // below rely on. "report.txt" is the file name that the failure message repeats.
    void remove(std::vector<std::string> keys)
    {
        test::runSync(cleanup->removeSupersededWarpPayloads(std::move(keys), "report.txt"));
    }

    // Compares the whole message and ignores the kind it was logged under.
    bool logged(const std::string& text) const
    {
        return std::any_of(log.begin(), log.end(), [&](const auto& line) { return line.second == text; });
    }
};

// Each case passes old(1), with at most one reference to it, together with old(2), which nothing
// names. One kept key must not hold back the other.
TEST_F(WarpSupersededPayloadCleanup, OnlyKeysNothingNamesAreDeletedAndTheKeptOnesWaitForALaterPass)
{
    const auto remoteOnly = "devices/device_1/manifests/warp_remote_only.json.lzfse";
    const auto destroyed = "devices/device_1/manifests/warp_destroyed.json.lzfse";
    struct Case {
        const char* name;
        std::function<void(WarpSupersededPayloadCleanup&)> arrange;
        bool keepsOld;
    };
    const std::vector<Case> cases{
        {"nothing names it", [](auto&) {}, false},
        {"a retained backup names it", [](auto& t) { t.backupNamed = {kOld}; }, true},
        {"an unfinished compaction owns it", [](auto& t) { t.compactionNamed = {kOld}; }, true},
        {"a retained recovery bundle names it",
         [](auto& t) {
             t.recovery = [] { return TessellariumRecoveryProtectedObjectKeys{{}, {kOld}, {1}}; };
         },
         true},
        {"a visible Zira names it", [](auto& t) { t.visible = {manifestNaming("mirror-only", kOld)}; }, true},
        {"a stored manifest missing from the mirror names it",
         [&](auto& t) { t.remoteManifests[remoteOnly] = manifestNaming(remoteOnly, kOld); }, true},
        // A destroyed Zira's manifest waits for its own remote cleanup and protects nothing.
        {"only a destroyed manifest names it",
         [&](auto& t) {
             t.remoteManifests[destroyed] = manifestNaming(destroyed, kOld);
             // The manifest is still listed remotely; only this record marks it as destroyed. It
             // is written to the folder that the `warpRoot` callback returns, where the cleanup
             // can find it.
             recordDestroyedManifest("gone", destroyed, test::kRoot, now(), t.folder.path());
         },
         false},
        {"a Backup part of the same text names it",
         [](auto& t) {
             // The text is equal, but the part points into the Backup namespace and so names a
             // different object.
             t.visible = {manifestNaming("mirror-only", kOld, TessellariumPayloadNamespace::backup)};
         },
         false},
        {"a directory entry names it",
         [](auto& t) {
             auto manifest = manifestNaming("mirror-only", kOld);
             // The same manifest with a file entry would protect the key, as the visible case
             // above shows; the entry's kind alone changes the outcome.
             manifest.entries.front().kind = TessellariumWarpEntryKind::directory;
             t.visible = {manifest};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from an empty Zira folder and fresh fakes.
        std::filesystem::remove_all(folder.path());
        // `remove_all` takes the directory itself as well, so it is made again. Without the
        // removal, the destroyed record written by one case would reach the later ones.
        std::filesystem::create_directories(folder.path());
        backupNamed.clear();
        compactionNamed.clear();
        visible.clear();
        remoteManifests.clear();
        recovery = [] { return TessellariumRecoveryProtectedObjectKeys{}; };
        stored.clear();
        log.clear();
        deletions.clear();
        loaded.clear();
        SetUp();
        // Runs after SetUp, yet still takes effect, because the callbacks look at the members only
        // during the pass.
        c.arrange(*this);
        remove({old(1), old(2)});
        EXPECT_EQ(stored.contains(kOld), c.keepsOld);
        // A destroyed Zira's manifest is not even read.
        EXPECT_EQ(std::find(loaded.begin(), loaded.end(), destroyed), loaded.end());
        EXPECT_FALSE(stored.contains(old(2)));
        EXPECT_EQ(cleanup->rememberedSupersededPayloadKeys(),
                  c.keepsOld ? std::vector<std::string>{kOld} : std::vector<std::string>{});
        // The count is 1 because only old(1) is kept, and the line must be absent when both keys
        // go.
        EXPECT_EQ(logged("ZIRE retained 1 superseded Zira payload(s) because Backup, Zira, recovery, or "
                         "compaction state still references them."),
                  c.keepsOld);
    }
}

TEST_F(WarpSupersededPayloadCleanup, AKeyKeptForARecoveryCopyStillConfirmingGoesOnALaterPass)
{
    // This error and the later one share their type and stage; only the message tells a pending
    // confirmation from a real refusal.
    recovery = []() -> TessellariumRecoveryProtectedObjectKeys {
        throw BackupEngineError::stageFailed("Recovery cleanup safety",
                                             "Newer recovery generation 4 is still pending; destructive "
                                             "cleanup will retry after confirmation.");
    };
    // Returns normally: a pending confirmation puts the work off and is not passed on to the
    // caller.
    remove({old(1), old(2)});
    EXPECT_TRUE(deletions.empty());
    EXPECT_TRUE(logged("ZIRE deferred cleanup of 2 superseded Zira payload(s) while recovery protection "
                       "confirms in the background."));
    EXPECT_EQ(cleanup->rememberedSupersededPayloadKeys(), (std::vector<std::string>{old(1), old(2)}));

    // Any other refusal of the recovery check is an error, and the keys still wait.
    recovery = []() -> TessellariumRecoveryProtectedObjectKeys {
        throw BackupEngineError::stageFailed("Recovery cleanup safety",
                                             "Recovery bundle objects exist, but none could be independently "
                                             "authenticated; destructive cleanup was blocked.");
    };
    // The error reaches the caller here, yet old(3) must already be remembered, as the list below
    // shows.
    EXPECT_THROW(remove({old(3)}), BackupEngineError);
    EXPECT_TRUE(deletions.empty());
    // The retry meets the same refusal but does not throw; an escaping error would fail the test.
    test::runSync(cleanup->retryRememberedSupersededPayloads());
    EXPECT_TRUE(deletions.empty());
    EXPECT_EQ(cleanup->rememberedSupersededPayloadKeys(), (std::vector<std::string>{old(1), old(2), old(3)}));

    // Once confirmed, the next pass deletes them all; one already gone counts as deleted.
    recovery = [] { return TessellariumRecoveryProtectedObjectKeys{}; };
    // Taken out of the bucket beforehand so that its deletion gets the 404.
    stored.erase(old(2));
    test::runSync(cleanup->retryRememberedSupersededPayloads());
    // The earlier passes attempted nothing, so these three attempts all belong to the last one;
    // old(2) is among them despite its 404.
    EXPECT_EQ(deletions, (std::vector<std::string>{old(1), old(2), old(3)}));
    // old(4) was never handed to the cleanup, so it stays although nothing names it.
    EXPECT_EQ(stored, (std::set<std::string>{old(4)}));
    EXPECT_TRUE(cleanup->rememberedSupersededPayloadKeys().empty());
}

TEST_F(WarpSupersededPayloadCleanup, FailedDeletionsAreReportedAfterTryingEveryKeyAndNameTheFirstThree)
{
    refused = {old(1), old(2), old(3), old(4)};
    stored.insert("devices/device_1/payloads/fine");
    try {
        // The deletable key stands between two failures on either side, so its removal shows that
        // the pass goes on after an error.
        remove({old(1), old(2), "devices/device_1/payloads/fine", old(3), old(4)});
        // Without this, a pass that throws nothing would skip the checks in the handler unnoticed.
        ADD_FAILURE() << "the cleanup succeeded";
    } catch (const BackupEngineError& error) {
        EXPECT_TRUE(error.isStageFailed("Zira cache cleanup"));
        const std::string message = error.message();
        // `rfind` with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text.
        EXPECT_EQ(
            message.rfind("Edited Zira file report.txt was uploaded, but obsolete remote payload cleanup "
                          "failed: " +
                              old(1) + ": ",
                          0),
            0u)
            << message;
        EXPECT_NE(message.find("; " + old(2) + ": "), std::string::npos) << message;
        EXPECT_NE(message.find("; " + old(3) + ": "), std::string::npos) << message;
        // The fourth failure is left out of the message but is still attempted and remembered, as
        // the checks after the handler show.
        EXPECT_EQ(message.find(old(4)), std::string::npos) << message;
        EXPECT_EQ(state.get().currentOperationTitle, "Zira cleanup issue");
        EXPECT_EQ(state.get().presentationStage, TessellariumWarpPresentationStage::failed);
        EXPECT_EQ(state.get().lastErrorDescription, message);
        // Unlike `logged`, this also requires the kind to be "error".
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& line) {
            return line == std::pair{std::string("error"), message};
        }));
    }
    // Five keys were handed over: four refused attempts and one that succeeded.
    EXPECT_EQ(deletions.size(), 5u);
    EXPECT_FALSE(stored.contains("devices/device_1/payloads/fine"));
    // What failed waits for the next pass; what went does not.
    EXPECT_EQ(cleanup->rememberedSupersededPayloadKeys(),
              (std::vector<std::string>{old(1), old(2), old(3), old(4)}));
}

TEST_F(WarpSupersededPayloadCleanup, TheSafetySetHoldsStoredAndVisibleManifestsOncePerKeyInKeyOrder)
{
    const auto b = "devices/device_1/manifests/warp_b.json.lzfse";
    const auto a = "devices/device_1/manifests/warp_a.json.lzfse";
    remoteManifests[b] = manifestNaming(b, "devices/device_1/payloads/b-remote");
    remoteManifests[a] = manifestNaming(a, "devices/device_1/payloads/a");
    // Sits beside the manifests without being named like one. If it were taken in, its manifest
    // key "x" would appear in the result.
    remoteManifests["devices/device_1/manifests/notes.txt"] = manifestNaming("x", "y");
    // The mirror's copy of b is replaced by the stored one; a mirror-only Zira stays.
    visible = {manifestNaming(b, "devices/device_1/payloads/b-mirror"), manifestNaming("local", "z")};
    const auto manifests = test::runSync(cleanup->loadWarpManifestsForCleanupSafety());
    std::vector<std::pair<std::string, std::string>> seen;
    // `front` is valid because `manifestNaming` gives each manifest one entry with one part. The
    // part's key tells which copy of b was kept.
    for (const auto& manifest : manifests)
        seen.emplace_back(manifest.manifestKey, manifest.entries.front().payloadParts.front().key);
    // Ordered by key text, with remote and local manifests mixed: "devices/..." sorts before
    // "local", and warp_a before warp_b.
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, std::string>>{{a, "devices/device_1/payloads/a"},
                                                                {b, "devices/device_1/payloads/b-remote"},
                                                                {"local", "z"}}));
}

} // namespace
} // namespace tess
