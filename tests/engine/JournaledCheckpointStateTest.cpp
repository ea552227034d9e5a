// The reuse decision's comparison of a journaled checkpoint's bundle with the current state: what it
// must hold of every retained manifest, and the record decoder it reads them with.

#include "core/BackupEngineError.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/EngineJSON.h"
#include "engine/seedrecovery/BackupEngineJournaledCheckpointState.h"
#include "platform/base/Crypto.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>

namespace tess {
namespace {

// Pins down when a journaled checkpoint's bundle still counts as matching the current state, and
// how strict the decoder of its manifest records is. Small one-file manifests are encoded into
// records, which serve both as the bundle's retained copies and as what the bucket stores now. The
// first test feeds the decoder a good record and damaged copies of it. The second starts from a
// matching bundle and state, then applies one change at a time and expects the match to fail. The
// stored records are a single vector that the state only points to, so a scenario has to refill it
// before comparing.
BackupEngineSnapshotManifest checkpointStateManifest(const std::string& root, const std::string& payloadKey)
{
    BackupEngineSnapshotManifest manifest;
    manifest.sourceRoots = {root};
    BackupEngineSnapshotEntry file;
    file.path = root + "/a.txt";
    file.size = 5;
    file.payloadKey = payloadKey;
    manifest.entries = {file};
    return manifest;
}

// Size and digest are taken from the encoded bytes, not from their base64 text, so a record built
// here is consistent until a test alters one of its fields.
TessellariumRecoveryManifestRecord checkpointStateRecord(const std::string& key,
                                                         const BackupEngineSnapshotManifest& manifest)
{
    const auto bytes = encodeManifestForStorage(manifest);
    return {key, TessellariumRecoveryStoredManifest::ofBase64(engine::encodeBase64(bytes)),
            static_cast<std::int64_t>(bytes.size()), crypto::sha256Hex(bytes)};
}

TEST(JournaledCheckpointState, TheRecordDecoderTakesTheDigestExactlyAsRecorded)
{
    const std::string key = "manifest_20260101000000_a.json.lzfse";
    const auto manifest = checkpointStateManifest("/source", "payload_1");
    const auto good = checkpointStateRecord(key, manifest);
    EXPECT_EQ(decodeRecoveryManifestRecord(good), manifest);

    // Same digest in upper-case hex: a comparison that ignored case would accept it, and the
    // expected checksum failure rules that out.
    auto upper = good;
    std::transform(upper.manifestSHA256.begin(), upper.manifestSHA256.end(), upper.manifestSHA256.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    // The digest stays the good one, so the expected text shows that undecodable base64 is
    // reported as such and not as a checksum mismatch.
    auto notBase64 = good;
    notBase64.compressedManifest = TessellariumRecoveryStoredManifest::ofBase64("@@@");
    // The size is not this decoder's to check.
    auto wrongSize = good;
    wrongSize.compressedSize += 1;
    EXPECT_EQ(decodeRecoveryManifestRecord(wrongSize), manifest);
    for (const auto& [record, text] : std::vector<std::pair<TessellariumRecoveryManifestRecord, std::string>>{
             {upper, "Recovery checkpoint reuse failed. Recovery manifest " + key +
                         " failed checksum verification."},
             {notBase64,
              "Recovery checkpoint reuse failed. Recovery manifest " + key + " is not valid base64."}})
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)decodeRecoveryManifestRecord(record); }),
                  text);
    // Contents, size and digest all agree here; only the key, which lacks the timestamp and the
    // .lzfse ending, can cause the failure.
    auto badName = checkpointStateRecord("manifest_a.json", manifest);
    EXPECT_THROW((void)decodeRecoveryManifestRecord(badName), BackupEngineError);
}

TEST(JournaledCheckpointState, ABundleMatchesOnlyWhileEveryRetainedManifestHoldsWhatTheBucketHoldsNow)
{
    const std::string older = "manifest_20260101000000_a.json.lzfse";
    const std::string latest = "manifest_20260102000000_b.json.lzfse";
    const auto olderManifest = checkpointStateManifest("/source", "payload_1");
    const auto latestManifest = checkpointStateManifest("/source", "payload_2");
    TessellariumRecoveryBundle bundle;
    bundle.latestManifestKey = latest;
    bundle.retainedManifestIndex = {older, latest};
    bundle.retainedSnapshotManifests = {checkpointStateRecord(older, olderManifest),
                                        checkpointStateRecord(latest, latestManifest)};
    bundle.appConfiguration.internetPolicyRawValue = "always";

    std::vector<TessellariumRecoveryManifestRecord> stored;
    // Builds a fresh state that agrees with the unmodified bundle. Owner settings come from the
    // original bundle, so a change to a copy of it is not mirrored here.
    const auto state = [&] {
        BackupEngineJournaledCheckpointCurrentState current;
        current.latestManifestKey = latest;
        // Listed in the reverse of the bundle's index order, so the matches expected below also
        // show that order does not count.
        current.retainedManifestKeys = {latest, older};
        current.ownerSettings = bundle.appConfiguration;
        // A pointer, not a copy: refilling or erasing from the vector later also changes states
        // already built.
        current.storedManifests = &stored;
        return current;
    };
    const auto storedNow = [&](const BackupEngineSnapshotManifest& olderNow,
                               const BackupEngineSnapshotManifest& latestNow) {
        stored = {checkpointStateRecord(older, olderNow), checkpointStateRecord(latest, latestNow)};
    };
    storedNow(olderManifest, latestManifest);
    EXPECT_TRUE(journaledCheckpointMatchesCurrentState(bundle, state()));
    // The same contents stored again as other bytes (another capture time) still match.
    auto recaptured = latestManifest;
    // The new capture time gives the record another digest, so comparing digests alone would
    // wrongly reject this bundle.
    recaptured.capturedAt += std::chrono::seconds(5);
    storedNow(olderManifest, recaptured);
    EXPECT_TRUE(journaledCheckpointMatchesCurrentState(bundle, state()));

    struct Case {
        std::string name;
        std::function<void(TessellariumRecoveryBundle&, BackupEngineJournaledCheckpointCurrentState&)> change;
    };
    // Differs from the latest manifest in the payload key alone; path, size and root are the same.
    const auto movedPayload = checkpointStateManifest("/source", "payload_3");
    const auto otherRoot = checkpointStateManifest("/elsewhere", "payload_2");
    // Each entry breaks one thing in the bundle copy, the state or the stored records. Erasing the
    // first stored record removes the older manifest, because storedNow puts it first. The
    // callback returning false must refuse even though that bundle holds no Zira records, so it
    // has to be asked about an empty list too.
    const std::vector<Case> cases = {
        {"another bundle version", [](auto& b, auto&) { b.version = 3; }},
        {"changed owner settings", [](auto&, auto& c) { c.ownerSettings.internetPolicyRawValue = "wifi"; }},
        {"one more retained manifest now",
         [](auto&, auto& c) { c.retainedManifestKeys.push_back("manifest_20260103000000_c.json.lzfse"); }},
        {"a retained manifest twice in the bundle",
         [](auto& b, auto&) { b.retainedSnapshotManifests.push_back(b.retainedSnapshotManifests.front()); }},
        {"the latest manifest's file in another payload",
         [&](auto&, auto&) { storedNow(olderManifest, movedPayload); }},
        {"the latest manifest over other roots", [&](auto&, auto&) { storedNow(olderManifest, otherRoot); }},
        {"an older manifest rewritten under its key",
         [&](auto&, auto&) { storedNow(movedPayload, latestManifest); }},
        {"an older manifest the bucket no longer holds", [&](auto&, auto&) { stored.erase(stored.begin()); }},
        {"a recorded manifest that does not decode",
         [](auto& b, auto&) { b.retainedSnapshotManifests[0].manifestSHA256 = std::string(64, '0'); }},
        {"a Zira manifest in the bundle where Zira is not known",
         [](auto& b, auto&) { b.retainedWarpManifests.push_back({}); }},
        {"Zira's manifests changed since the bundle",
         [](auto&, auto& c) { c.warpManifestsMatch = [](const auto&) { return false; }; }},
        {"another latest manifest with other contents", [&](auto& b, auto&) { b.latestManifestKey = older; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case did to the shared records; after the erasing case, for
        // instance, only one would be left.
        storedNow(olderManifest, latestManifest);
        auto changedBundle = bundle;
        auto current = state();
        // Runs after the state is built, yet cases that call storedNow still take effect through
        // the state's pointer.
        c.change(changedBundle, current);
        EXPECT_FALSE(journaledCheckpointMatchesCurrentState(changedBundle, current));
    }

    // Zira's answer decides for the bundle's Zira records, and it is asked about exactly those.
    auto withZira = bundle;
    withZira.retainedWarpManifests = {{"devices/D/manifests/m",
                                       TessellariumRecoveryStoredManifest::ofBase64("AA=="), 1,
                                       std::string(64, '0')}};
    auto asked = state();
    // Starts empty, so the equality check below also fails if the callback is never called.
    std::vector<TessellariumRecoveryWarpManifestRecord> seen;
    asked.warpManifestsMatch = [&seen](const auto& records) {
        seen = records;
        return true;
    };
    EXPECT_TRUE(journaledCheckpointMatchesCurrentState(withZira, asked));
    EXPECT_EQ(seen, withZira.retainedWarpManifests);

    // A checkpoint that named the older manifest latest stands while the current latest one holds the
    // same contents.
    auto twins = bundle;
    // Only the bundle's choice of latest changes; the state still names the newer key. In the
    // table's last case the same switch fails, because there the two manifests hold payload_1 and
    // payload_2.
    twins.latestManifestKey = older;
    twins.retainedSnapshotManifests = {checkpointStateRecord(older, olderManifest),
                                       checkpointStateRecord(latest, olderManifest)};
    // The bucket must hold the same pair as the bundle, or the retained manifests would differ and
    // hide what is tested here.
    storedNow(olderManifest, olderManifest);
    EXPECT_TRUE(journaledCheckpointMatchesCurrentState(twins, state()));
}

} // namespace
} // namespace tess
