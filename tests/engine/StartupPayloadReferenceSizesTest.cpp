// The size every referenced object must have, the sample of references messages quote, and their orders.

#include "engine/startup/TessellariumPayloadReferenceSizes.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using NS = TessellariumPayloadNamespace;

// Manifest entries built by this helper and hand-written Zira entries go through
// payloadReferenceSizes, which folds them into one map from namespace and key to a byte size. The
// other two tests call the recording step directly, where a returned text means a refusal, and
// then the sampling and sorting helpers. The recording test keeps one map across its calls, so the
// order of those calls matters.
BackupEngineSnapshotEntry entry(BackupEngineSnapshotEntryKind kind, std::optional<std::string> key, std::int64_t stored,
                                std::vector<BackupEngineSnapshotPayloadPart> parts = {})
{
    BackupEngineSnapshotEntry e;
    e.kind = kind;
    e.payloadKey = std::move(key);
    e.storedSize = stored;
    e.payloadParts = std::move(parts);
    return e;
}

TEST(PayloadReferenceSizes, TheLargestSizeOfEveryReferencedObject)
{
    BackupEngineSnapshotManifest first;
    // The key on the directory is ignored, and so is payload_part, whose size is 0. The 4-byte
    // part counts under its own namespace.
    first.entries = {entry(BackupEngineSnapshotEntryKind::directory, "payload_stale", 99),
                     entry(BackupEngineSnapshotEntryKind::file, "payload_shared", 10),
                     entry(BackupEngineSnapshotEntryKind::file, std::nullopt, 0,
                           {{"payload_part", 0, 0, std::nullopt}, {"zira_object", 0, 4, NS::warp}})};
    BackupEngineSnapshotManifest second;
    second.entries = {entry(BackupEngineSnapshotEntryKind::file, "payload_shared", 12)};
    // The first two entries carry the same figures, 100 and 0, yet bundle counts as 100 and plain
    // is left out: besides the key, they differ in the text bundle-direct-unpacked against direct.
    // The folder_key entry adds nothing despite its 50.
    const std::vector<TessellariumWarpPayloadEntryView> warp = {
        {true, std::nullopt, {{"bundle", 100, 0, std::nullopt}}, "bundle-direct-unpacked", 0},
        {true, std::nullopt, {{"plain", 100, 0, std::nullopt}}, "direct", 0},
        {false, "folder_key", {}, "", 50},
    };
    const auto sizes = payloadReferenceSizes({first, second}, warp);
    const TessellariumPayloadReferenceSizeMap expected = {
        {{NS::backup, "payload_shared"}, 12}, {{NS::warp, "zira_object"}, 4}, {{NS::warp, "bundle"}, 100}};
    EXPECT_EQ(sizes, expected);
}

TEST(PayloadReferenceSizes, RecordingRefusesNegativeAndConflictingSizesUnlessTheLargerMayWin)
{
    TessellariumPayloadReferenceSizeMap map;
    EXPECT_FALSE(recordPayloadReferenceSize(NS::backup, "k", 5, false, map));
    // Recording the same size again is not a conflict.
    EXPECT_FALSE(recordPayloadReferenceSize(NS::backup, "k", 5, false, map));
    EXPECT_EQ(recordPayloadReferenceSize(NS::backup, "k", 7, false, map), "payload backup|k has conflicting stored sizes");
    // The refused 7 leaves the earlier 5 in place.
    EXPECT_EQ(map.at({NS::backup, "k"}), 5);
    // Letting the larger size win does not admit a negative one.
    EXPECT_EQ(recordPayloadReferenceSize(NS::warp, "n", -1, true, map), "payload warp|n has an invalid negative size");
    EXPECT_FALSE(map.contains({NS::warp, "n"}));
    EXPECT_FALSE(recordPayloadReferenceSize(NS::backup, "k", 7, true, map));
    // A smaller size is accepted without a message here, but the stored 7 stays.
    EXPECT_FALSE(recordPayloadReferenceSize(NS::backup, "k", 6, true, map));
    EXPECT_EQ(map.at({NS::backup, "k"}), 7);
}

TEST(PayloadReferenceSizes, SamplesAndOrders)
{
    std::vector<TessellariumPayloadReference> references;
    // Keys run down from k124 to k100, 25 in total. The first 20 are k124 to k105, and the sample
    // gives them back in ascending order, so k105 leads.
    for (int i = 24; i >= 0; --i)
        references.push_back({NS::backup, "k" + std::to_string(100 + i)});
    const auto sample = payloadReferenceSampleTokens(references);
    ASSERT_EQ(sample.size(), 20u);
    EXPECT_EQ(sample.front(), "backup|k105") << "the first 20 in list order, not the 20 smallest";
    EXPECT_EQ(sample.back(), "backup|k124");

    std::vector<std::pair<TessellariumPayloadReference, std::int64_t>> pairs = {
        {{NS::warp, "k"}, 5}, {{NS::backup, "z"}, 9}, {{NS::backup, "k"}, 5}};
    // Larger sizes come first; the two references of size 5 tie, and backup then goes before warp.
    sortPayloadReferenceSizesLargestFirst(pairs);
    EXPECT_EQ(pairs, (std::vector<std::pair<TessellariumPayloadReference, std::int64_t>>{
                         {{NS::backup, "z"}, 9}, {{NS::backup, "k"}, 5}, {{NS::warp, "k"}, 5}}));
    sortPayloadReferenceSizes(pairs);
    // This order ignores the sizes and compares the namespace before the key: backup|k, backup|z,
    // warp|k.
    EXPECT_EQ(pairs.front().first, (TessellariumPayloadReference{NS::backup, "k"}));
    EXPECT_EQ(pairs.back().first, (TessellariumPayloadReference{NS::warp, "k"}));
}

} // namespace
} // namespace tess
