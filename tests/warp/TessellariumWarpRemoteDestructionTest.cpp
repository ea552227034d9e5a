/*
 * Checks how a retired Zira's remote objects are sorted into deletions and protected keys, and how
 * one destruction pass deletes them and proves them gone. A table test calls the planning function
 * directly, without a daemon. The other tests go through a fixture whose fake daemon keeps its
 * objects in one set and records each deletion attempt. A pass deletes first, then compares
 * listings, and reads the manifest last, so a failure at one stage shows by what the later stages
 * were never asked. One helper runs a pass that should succeed and another expects it to throw and
 * returns the message.
 */
#include "warp/controller/TessellariumWarpRemoteDestruction.h"

#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp-model/WarpModelSamples.h"
#include "tests/warp/WarpTestGate.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tess {
namespace {

using namespace std::chrono_literals;

// Objects are labelled with the bucket, a slash and the key throughout this fixture, so equal keys
// in the two buckets stay apart.
constexpr const char* kWarp = "tessellarium-warped";
constexpr const char* kBackup = "tessellarium";

// A retired Zira whose files name payloads a..e of its own, one Backup payload, a directory and a link,
// over a fake daemon that holds "bucket/key" objects and can be told to refuse a deletion or keep
// serving a deleted manifest.
struct WarpRemoteDestruction : ::testing::Test {
    test::TemporaryDirectory folder;
    // No test here advances the clock by hand, though the last one expects a minute of it to go by
    // while the manifest is polled.
    VirtualClock::Install clock{VirtualClock::Mode::automatic};
    test::WarpTestGate gate{folder.path()};
    Published<TessellariumWarpRuntimeState> state;
    std::set<std::string> stored;
    // Labels whose deletion is answered with status 500. Such an object stays stored.
    std::set<std::string> refused;
    bool servesDeletedManifest = false;
    // Answered as deleted, yet still stored.
    std::string forgotten;
    // Counts each download request, whether it is answered with data or with a 404.
    int manifestReads = 0;
    std::vector<std::string> deletions;
    std::vector<std::string> log;
    // Five payloads, the manifest and the Backup payload give seven objects to plan when nothing
    // is protected.
    TessellariumWarpManifest manifest = manifestNaming({"a", "b", "c", "d", "e"});

    static std::string payload(const std::string& name) { return "devices/device_1/payloads/" + name; }

    static TessellariumWarpManifest manifestNaming(const std::vector<std::string>& names)
    {
        auto manifest = test::sampleManifest();
        manifest.entries.clear();
        manifest.entries.push_back(test::entryAt(test::kRoot + "/dir", TessellariumWarpEntryKind::directory));
        auto link = test::entryAt(test::kRoot + "/link", TessellariumWarpEntryKind::symlink);
        // A link with a payload key that no stored object matches. If links were planned, this key
        // would turn up among the recorded deletions and in the counts.
        link.payloadKey = payload("from-a-link");
        manifest.entries.push_back(link);
        for (const auto& name : names) {
            auto file = test::entryAt(test::kRoot + "/" + name);
            file.payloadKey = payload(name);
            manifest.entries.push_back(file);
        }
        auto reused = test::entryAt(test::kRoot + "/reused");
        // Dropping the entry's own key leaves the Backup part as the one payload it names, so this
        // file adds nothing to the Zira's bucket.
        reused.payloadKey.reset();
        reused.payloadParts = {{"payload_backup", 0, 10, TessellariumPayloadNamespace::backup}};
        manifest.entries.push_back(reused);
        return manifest;
    }

    void SetUp() override
    {
        // Restores the stored objects and nothing else. A test that calls this again midway has to
        // clear the refusals, the recorded deletions and the other switches itself.
        stored = {std::string(kWarp) + "/" + manifest.manifestKey, std::string(kBackup) + "/payload_backup"};
        for (const auto& name : {"a", "b", "c", "d", "e"})
            stored.insert(std::string(kWarp) + "/" + payload(name));
    }

    std::vector<std::string> listed(const std::string& bucket, const std::string& prefix) const
    {
        std::vector<std::string> keys;
        // The slash after the bucket matters, since "tessellarium" is also how
        // "tessellarium-warped" begins. With it, a Backup listing can't pick up objects of the
        // Zira's bucket.
        for (const auto& label : stored)
            if (label.starts_with(bucket + "/" + prefix))
                keys.push_back(label.substr(bucket.size() + 1));
        return keys;
    }

    // Each call builds a new pass over the same fixture, so state, log and stored objects carry
    // over from one pass to the next.
    TessellariumWarpRemoteDestruction pass()
    {
        return TessellariumWarpRemoteDestruction(TessellariumWarpRemoteDestruction::Needs{
            .runtimeState = state,
            .operationGate = *gate.gate,
            .publishProgressFraction =
                [this](double fraction) {
                    auto s = state.get();
                    // Progress never moves backwards: with 0.6 already shown, a report of 0.4
                    // leaves 0.6 in place.
                    s.currentProgressFraction = std::max(fraction, s.currentProgressFraction.value_or(0));
                    state.set(std::move(s));
                },
            .latestForegroundFailureDescription = [] { return std::optional<std::string>{}; },
            .log = [this](const std::string&, const std::string& message) { log.push_back(message); },
            .deleteObject = [this](std::string key, std::string bucket,
                                   std::stop_token) -> QCoro::Task<void> {
                const auto label = bucket + "/" + key;
                // Recorded before the outcome is known, so refused attempts and attempts on
                // missing objects are in the list too.
                deletions.push_back(label);
                if (refused.contains(label))
                    throw RenterdServiceError::httpStatus(500, "disk full");
                // Returns as if the deletion had worked while the object stays in the set, which
                // only a later listing can reveal.
                if (label == forgotten)
                    co_return;
                // Erasing a label that isn't there is answered with 404, as for an object an
                // earlier pass has already removed.
                if (!stored.erase(label))
                    throw RenterdServiceError::httpStatus(404, "object not found");
                co_return;
            },
            .listWarpObjectKeys = [this](std::string prefix, std::stop_token)
                -> QCoro::Task<std::vector<std::string>> { co_return listed(kWarp, prefix); },
            .listBackupObjectKeys = [this](std::string prefix, std::stop_token)
                -> QCoro::Task<std::vector<std::string>> { co_return listed(kBackup, prefix); },
            .downloadObjectData = [this](std::string key, std::string bucket) -> QCoro::Task<std::string> {
                ++manifestReads;
                // The switch wins over the stored set, so the manifest can go on being served
                // after its deletion.
                if (servesDeletedManifest || stored.contains(bucket + "/" + key))
                    co_return std::string("stored");
                throw RenterdServiceError::httpStatus(404, "object not found");
            }});
    }

    TessellariumWarpRemoteDestructionCounts
    destroy(const TessellariumWarpRemoteDestructionCleanupSafetyContext& safety = {})
    {
        auto destruction = pass();
        return test::runSync(destruction.destroyRestoredWarpObjects(
            manifest, safety, TessellariumOperationKind::storageMaintenance, {}));
    }

    // The failure's message, after the pass threw it.
    std::string failure(const TessellariumWarpRemoteDestructionCleanupSafetyContext& safety = {})
    {
        // Only the engine's own error type is caught. An exception of an unrelated type leaves the
        // helper and fails the test, so a raw error can't pass for the wrapped message.
        try {
            (void)destroy(safety);
        } catch (const BackupEngineError& error) {
            EXPECT_EQ(state.get().currentOperationTitle, "Zira cleanup issue");
            EXPECT_EQ(state.get().presentationStage, TessellariumWarpPresentationStage::failed);
            return error.what();
        }
        // Reached only when nothing was thrown. The empty string returned after it keeps the
        // caller going, with the failure already noted.
        ADD_FAILURE() << "the pass succeeded";
        return {};
    }
};

TEST(WarpRemoteDestructionPlan, OnlyFilesNameKeysEachOnceAndTheContextSortsThemIntoKeptAndDeleted)
{
    auto manifest = test::sampleManifest();
    auto twin = test::entryAt(test::kRoot + "/twin.txt");
    // Names p2 a second time. The expected plans list it once, so two files sharing a payload lead
    // to one deletion.
    twin.payloadKey = "devices/device_1/payloads/p2";
    manifest.entries.push_back(twin);
    auto folder = test::entryAt(test::kRoot + "/folder", TessellariumWarpEntryKind::directory);
    // A directory's key must be left out of both the deletions and the protected keys. No expected
    // plan below contains it.
    folder.payloadKey = "devices/device_1/payloads/never";
    manifest.entries.push_back(folder);

    // The expected plan lists the Zira deletions, the Backup deletions, the protected Zira keys
    // and the protected Backup keys, in that order.
    struct Case {
        const char* name;
        TessellariumWarpRemoteDestructionCleanupSafetyContext safety;
        TessellariumWarpRemoteDestructionPlan plan;
    };
    const std::string p1 = "devices/device_1/payloads/p1";
    const std::string p2 = "devices/device_1/payloads/p2";
    const std::vector<Case> cases{
        {"nothing protected", {}, {{manifest.manifestKey, p1, p2}, {"payload_0123"}, {}, {}}},
        {"another Zira shares p2 and a backup keeps its payload",
         {.activeWarpObjectKeys = {p2}, .backupReferencedBackupPayloadKeys = {"payload_0123"}},
         {{manifest.manifestKey, p1}, {}, {p2}, {"payload_0123"}}},
        // A Backup-set key protects only the Backup bucket's object of that text, and the manifest is
        // never tested against the context.
        {"sets of the other bucket protect nothing here",
         {.recoveryProtectedBackupObjectKeys = {p1, manifest.manifestKey},
          .compactionProtectedWarpObjectKeys = {"payload_0123"}},
         {{manifest.manifestKey, p1, p2}, {"payload_0123"}, {}, {}}},
        {"every Zira payload referenced by backups",
         {.backupReferencedWarpPayloadKeys = {p1, p2},
          .compactionProtectedBackupObjectKeys = {"payload_0123"}},
         {{manifest.manifestKey}, {}, {p1, p2}, {"payload_0123"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = planRemoteDestructionKeys(manifest, c.safety);
        // The four lists are compared separately so that a failure tells which of them differs.
        EXPECT_EQ(plan.warpDeletions, c.plan.warpDeletions);
        EXPECT_EQ(plan.backupDeletions, c.plan.backupDeletions);
        EXPECT_EQ(plan.protectedWarpKeys, c.plan.protectedWarpKeys);
        EXPECT_EQ(plan.protectedBackupKeys, c.plan.protectedBackupKeys);
    }
}

TEST_F(WarpRemoteDestruction,
       EveryPlannedObjectGoesInKeyOrderAndIsProvedAbsentByListingAndByTheManifestsNotFound)
{
    // One payload was already deleted by an earlier pass.
    stored.erase(std::string(kWarp) + "/" + payload("c"));
    // The deletion of payload c is answered with 404, and the object still counts as deleted and
    // as verified absent. That is why the counts are seven with only six objects stored, and a
    // repeated pass can finish.
    const auto counts = destroy();

    EXPECT_EQ(counts.planned, 7);
    EXPECT_EQ(counts.deleted, 7);
    EXPECT_EQ(counts.verifiedAbsent, 7);
    EXPECT_EQ(counts.protectedCount, 0);
    std::vector<std::string> expected{std::string(kWarp) + "/" + manifest.manifestKey};
    for (const auto& name : {"a", "b", "c", "d", "e"})
        expected.push_back(std::string(kWarp) + "/" + payload(name));
    expected.push_back(std::string(kBackup) + "/payload_backup");
    EXPECT_EQ(deletions, expected);
    EXPECT_TRUE(stored.empty());
    // The first read already answers 404, which is proof enough, so there is no second poll.
    EXPECT_EQ(manifestReads, 1);
    const auto& shown = state.get();
    EXPECT_EQ(shown.currentOperationTitle, "Destroying Zira");
    EXPECT_EQ(shown.currentOperationDetail, "Destroyed restored Tessellarium Zira data.");
    // The pass stops just short of 1 and leaves the final step of the progress to its caller.
    EXPECT_EQ(shown.currentProgressFraction, 0.99);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ZIRE destroyed 7 unreferenced Zira object(s) for Docs; 0 shared payload object(s) "
                          "remain protected.");
}

TEST_F(WarpRemoteDestruction, PayloadsStillNamedStayAndAreCountedWhileTheManifestGoes)
{
    TessellariumWarpRemoteDestructionCleanupSafetyContext safety;
    for (const auto& name : {"a", "b", "c", "d", "e"})
        safety.backupReferencedWarpPayloadKeys.insert(payload(name));
    safety.backupReferencedBackupPayloadKeys = {"payload_backup"};
    const auto counts = destroy(safety);

    EXPECT_EQ(counts.planned, 1);
    EXPECT_EQ(counts.deleted, 1);
    // Five payloads of the Zira and one Backup payload are protected. The next count is the Backup
    // share of those six and not an addition to them.
    EXPECT_EQ(counts.protectedCount, 6);
    EXPECT_EQ(counts.protectedBackupCount, 1);
    EXPECT_EQ(deletions, (std::vector<std::string>{std::string(kWarp) + "/" + manifest.manifestKey}));
    EXPECT_EQ(stored.size(), 6u);
    EXPECT_EQ(state.get().currentOperationDetail,
              "Removed unreferenced Zira data; shared payloads remain protected.");
}

TEST_F(WarpRemoteDestruction, FailedDeletionsDoNotStopTheOthersAndTheFirstThreeAreNamed)
{
    struct Case {
        const char* name;
        std::vector<std::string> refusedPayloads;
        std::string message;
    };
    // Builds the same text by which the fake knows an object and the failure message names it.
    const auto label = [](const std::string& name) { return std::string(kWarp) + "/" + payload(name); };
    const std::vector<Case> cases{
        {"one of five", {"c"}, label("c")},
        {"all five", {"a", "b", "c", "d", "e"}, label("a") + "; " + label("b") + "; " + label("c")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The setup call above refills the stored objects only, so attempts and refusals of the
        // previous case have to be dropped here.
        deletions.clear();
        refused.clear();
        for (const auto& name : c.refusedPayloads)
            refused.insert(label(name));
        const auto message = failure();
        EXPECT_NE(message.find("Could not delete all restored Zira objects: "), std::string::npos) << message;
        // Each failure is the object's bucket, a slash, its key, a colon and the daemon's reason.
        EXPECT_NE(message.find(label(c.refusedPayloads.front()) + ": "), std::string::npos) << message;
        // With five refusals the fourth, payload d, must not be named, which shows that the list
        // ends after three. With a single refusal the text looked for belongs to no object, so the
        // check passes without testing anything more.
        EXPECT_EQ(message.find(label(c.refusedPayloads.size() > 3 ? c.refusedPayloads[3] : "none")),
                  std::string::npos)
            << message;
        // All seven deletions were tried even where five of them were refused.
        EXPECT_EQ(deletions.size(), 7u);
        EXPECT_EQ(stored, std::set<std::string>(refused.begin(), refused.end()));
        // A reverse search limited to position 0 finds the text only at the very start, so this
        // checks how the last log line begins.
        EXPECT_EQ(log.back().rfind("Deferred Zira cleanup will retry safely: Could not delete all", 0), 0u);
    }
}

TEST_F(WarpRemoteDestruction, AnObjectTheListingStillShowsOrAManifestStillServedFailsThePass)
{
    // The daemon answers a deletion but keeps the object listed.
    forgotten = std::string(kWarp) + "/" + payload("b");
    auto message = failure();
    EXPECT_NE(message.find("Ziz3 Oreve still lists restored Zira objects after deletion: " + forgotten),
              std::string::npos)
        << message;
    // The listing failed the pass first, so the manifest was never asked for.
    EXPECT_EQ(manifestReads, 0);

    // The daemon keeps serving the manifest: a minute of polls about a second apart, then the failure.
    SetUp();
    // Without this the listing check would fail again and the manifest polling would not be
    // reached.
    forgotten.clear();
    servesDeletedManifest = true;
    // Read from the virtual clock, so the minute of waiting is measured in the same time the polls
    // use.
    const auto started = now();
    message = failure();
    EXPECT_NE(message.find("Ziz3 Oreve still serves restored Zira manifest after deletion: " +
                           manifest.manifestKey),
              std::string::npos)
        << message;
    EXPECT_GE(now() - started, 60s);
    EXPECT_GE(manifestReads, 55);
    // Both bounds matter: too few reads would mean long gaps between polls, too many would mean
    // polling without the pause of about a second.
    EXPECT_LE(manifestReads, 60);
}

} // namespace
} // namespace tess
