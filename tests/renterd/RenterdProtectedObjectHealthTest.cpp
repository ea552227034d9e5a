/*
 * Checks how protected references are measured against the object listings of two buckets: how
 * many are present, missing or without usable health, and the lowest health among the rest. The
 * same figures are computed from whole listings and by a tally fed a page at a time, and the two
 * must agree. Further tests cover the digest kept for the empty selection, the heap a held tally
 * takes, and the walkers that feed pages from each bucket. A reference matches an object when the
 * bucket is the same and the keys are equal once their outer slashes are trimmed.
 */
#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "core/runtime/Cancellation.h"
#include "tests/support/Failures.h"
#include "tests/support/LiveHeapBytes.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

using namespace tess;
using Namespace = RenterdProtectedObjectNamespace;

namespace {

RenterdObjectMetadata objectWithHealth(std::string key, std::optional<double> health)
{
    RenterdObjectMetadata object;
    object.key = std::move(key);
    object.health = health;
    return object;
}

// A fixed time, so a snapshot can be compared as a whole and its time shown to be the one passed
// in.
const auto kCalculatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

} // namespace

TEST(ProtectedObjectHealth, TheWorkedCases)
{
    struct Case {
        const char* name;
        std::set<RenterdProtectedObjectReference> references;
        std::vector<RenterdObjectMetadata> backup;
        std::vector<RenterdObjectMetadata> warp;
        std::int64_t present, missing, unresolved;
        std::optional<double> minimum;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // An object with absent, infinite or not-a-number health still counts as present; it is only
    // left out of the minimum. In the third case a has 1.0, b has 0.6 and c has none, which gives
    // three present, one unresolved and a minimum of 0.6. Without any usable health there is no
    // minimum at all.
    const std::vector<Case> cases = {
        {"surrounding slashes match", {{Namespace::backup, "/manifests/a"}}, {objectWithHealth("manifests/a/", 1.0)}, {},
         1, 0, 0, 1.0},
        {"warp reference only in the backup bucket", {{Namespace::warp, "p"}}, {objectWithHealth("p", 1.0)}, {},
         0, 1, 0, std::nullopt},
        {"absent health is unresolved",
         {{Namespace::backup, "a"}, {Namespace::backup, "b"}, {Namespace::warp, "c"}},
         {objectWithHealth("a", 1.0), objectWithHealth("b", 0.6)}, {objectWithHealth("c", std::nullopt)},
         3, 0, 1, 0.6},
        {"not a number does not lower the minimum", {{Namespace::backup, "a"}, {Namespace::backup, "b"}},
         {objectWithHealth("a", nan), objectWithHealth("b", 0.9)}, {}, 2, 0, 1, 0.9},
        {"infinite health is unresolved", {{Namespace::backup, "a"}}, {objectWithHealth("a", -infinity)}, {},
         1, 0, 1, std::nullopt},
        {"the later of two keys equal without slashes wins", {{Namespace::backup, "k"}},
         {objectWithHealth("/k", 0.2), objectWithHealth("k/", 0.7)}, {}, 1, 0, 0, 0.7},
        {"empty selection", {}, {objectWithHealth("a", 0.1)}, {}, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = makeProtectedObjectHealthSnapshot(c.references, true, c.backup, c.warp, kCalculatedAt);
        EXPECT_EQ(snapshot.referenceCount, static_cast<std::int64_t>(c.references.size()));
        EXPECT_EQ(snapshot.presentCount, c.present);
        EXPECT_EQ(snapshot.missingCount, c.missing);
        EXPECT_EQ(snapshot.unresolvedHealthCount, c.unresolved);
        // Not-a-number equals nothing, not even itself, so one that slipped into the minimum would
        // fail here.
        EXPECT_EQ(snapshot.minimumHealth, c.minimum);
        // Every reference is either present or missing. Unresolved ones are part of the present
        // count and are not added a third time.
        EXPECT_EQ(snapshot.presentCount + snapshot.missingCount, snapshot.referenceCount);
        EXPECT_EQ(snapshot.calculatedAt, kCalculatedAt);
    }
}

TEST(ProtectedObjectHealth, AnIncompleteSelectionIsCopied)
{
    // The flag is passed through and does not change the counting: with empty listings the one
    // reference is missing.
    const auto snapshot = makeProtectedObjectHealthSnapshot({{Namespace::backup, "a"}}, false, {}, {}, kCalculatedAt);
    EXPECT_FALSE(snapshot.isReferenceSetComplete);
    EXPECT_EQ(snapshot.missingCount, 1);
}

TEST(ProtectedObjectHealth, TheKeptDigestOfTheEmptyCompleteSelectionIsThatSelectionsOwn)
{
    // The reset after every upload takes the kept digest: it must tell the same selections apart as a
    // digest made afresh.
    const auto& kept = digestOfEmptyCompleteProtectedObjectReferenceSelection();
    EXPECT_EQ(kept, digestOfProtectedObjectReferenceSelection({{}, true}));
    // The completeness flag is part of the digest, so an empty selection that is incomplete must
    // give a different one.
    EXPECT_NE(kept, digestOfProtectedObjectReferenceSelection({{}, false}));
    EXPECT_NE(kept, digestOfProtectedObjectReferenceSelection({{{Namespace::backup, "a"}}, true}));
    // The same address on both calls means the digest is made once and then shared.
    EXPECT_EQ(&kept, &digestOfEmptyCompleteProtectedObjectReferenceSelection());
}

// Measured a page at a time, the figures are those of the whole listings however they are cut: the later of
// two objects with one trimmed key wins across pages too, references that trim alike both count, and a
// bucket whose listing failed part way counts as holding none of its objects.
TEST(ProtectedObjectHealth, ATallyByPagesMeasuresWhatTheWholeListingsDo)
{
    // The references a and /a are two entries of the set but trim to one key, so a single object
    // makes both present.
    const std::set<RenterdProtectedObjectReference> references = {
        {Namespace::backup, "a"}, {Namespace::backup, "/a"}, {Namespace::backup, "b"},
        {Namespace::backup, "gone"}, {Namespace::warp, "a"}, {Namespace::warp, "w"}};
    // The later /a at 0.9 replaces a/ at 0.1. The object z has health 0.0 but nobody refers to it,
    // so it must not lower the minimum.
    const std::vector<RenterdObjectMetadata> backup = {objectWithHealth("a/", 0.1), objectWithHealth("b", 0.8),
                                                       objectWithHealth("z", 0.0), objectWithHealth("/a", 0.9)};
    const std::vector<RenterdObjectMetadata> warp = {objectWithHealth("w", 0.3), objectWithHealth("a", std::nullopt)};
    const auto whole = makeProtectedObjectHealthSnapshot(references, true, backup, warp, kCalculatedAt);
    // Present are both spellings of a, then b, and a and w in the warp bucket. Only gone is
    // missing, the warp bucket's a has no health, and w sets the minimum of 0.3.
    EXPECT_EQ(whole.presentCount, 5);
    EXPECT_EQ(whole.missingCount, 1);
    EXPECT_EQ(whole.unresolvedHealthCount, 1);
    EXPECT_EQ(whole.minimumHealth, 0.3);

    // The cuts at 0 and 4 add an empty page. Those at 1, 2 and 3 put a/ and /a on different pages,
    // where the later one must still win.
    for (std::size_t cut = 0; cut <= backup.size(); ++cut) {
        SCOPED_TRACE(cut);
        RenterdProtectedObjectHealthTally tally(references, true);
        tally.add(Namespace::backup, {backup.begin(), backup.begin() + static_cast<std::ptrdiff_t>(cut)});
        tally.add(Namespace::backup, {backup.begin() + static_cast<std::ptrdiff_t>(cut), backup.end()});
        tally.add(Namespace::warp, {warp.begin(), warp.begin() + 1});
        tally.add(Namespace::warp, {warp.begin() + 1, warp.end()});
        EXPECT_EQ(tally.snapshot(kCalculatedAt), whole);
    }

    RenterdProtectedObjectHealthTally failedWarp(references, false);
    failedWarp.add(Namespace::backup, backup);
    failedWarp.add(Namespace::warp, {warp.begin(), warp.begin() + 1});
    // Drops what the first warp page had added. Both warp references count as missing again, and
    // the 0.3 of w no longer sets the minimum, which goes back to 0.8.
    failedWarp.forget(Namespace::warp);
    EXPECT_EQ(failedWarp.snapshot(kCalculatedAt),
              makeProtectedObjectHealthSnapshot(references, false, backup, {}, kCalculatedAt));
}

// The tally is held across a restore that gave its pass no room to finish: with a snapshot's every
// payload key in it, a string and a heap block for each key cost a third more than the keys' own bytes
// in one block (96 bytes a 40-character key against 64). What it measures stays the same.
TEST(ProtectedObjectHealth, AHeldTallyCostsItsKeysBytesAndAFewMoreAReference)
{
    constexpr std::size_t kReferences = 20'000;
    std::set<RenterdProtectedObjectReference> references;
    std::vector<RenterdObjectMetadata> listed;
    for (std::size_t i = 0; i < kReferences; ++i) {
        char key[48];
        // Eight characters of prefix and 32 hex digits make a key of 40, which fits the buffer
        // with its end mark. Multiplying the index keeps the keys distinct.
        std::snprintf(key, sizeof key, "payload_%032zx", i * 7919);
        references.insert({Namespace::backup, key});
        // Every other key listed, every third of them without a health.
        if (i % 2 == 0)
            listed.push_back(
                objectWithHealth(key, i % 3 == 0 ? std::nullopt : std::optional(0.5 + (i % 5) / 10.0)));
    }
    // Read after the set of references is built, so the difference covers only what the tally
    // allocates for itself.
    const auto before = test::liveHeapBytes();
    std::optional<RenterdProtectedObjectHealthTally> tally(std::in_place, references, true);
    const auto tallyBytes = test::liveHeapBytes() - before;
    // 72 bytes a reference is 1440000 in all: the 64 named above and 8 to spare, still well under
    // the 96 of a layout with a block for each key.
    EXPECT_LT(tallyBytes, static_cast<std::int64_t>(kReferences * 72))
        << tallyBytes / static_cast<std::int64_t>(kReferences) << " bytes a reference";
    tally->add(Namespace::backup, listed);
    const auto measured = tally->snapshot(kCalculatedAt);
    EXPECT_EQ(measured.referenceCount, 20'000);
    EXPECT_EQ(measured.presentCount, 10'000);
    EXPECT_EQ(measured.missingCount, 10'000);
    // A listed object lacks health when its index divides by both 2 and 3, so every sixth from 0
    // to 19998, which makes 3334.
    EXPECT_EQ(measured.unresolvedHealthCount, 3'334);
    // The lowest value comes from indexes that divide by 5, such as 10, where 0.5 + 0 / 10 is 0.5.
    EXPECT_EQ(measured.minimumHealth, 0.5);
    EXPECT_TRUE(measured.isReferenceSetComplete);
}

TEST(ProtectedObjectHealth, TheListingsNameTheirBucketsAndAreUnavailableUntilInstalled)
{
    std::vector<std::string> buckets;
    // Stands in for the real listing: it notes the bucket it was asked for and delivers one page
    // whose key contains that name, so the consumer's keys show which bucket they came from.
    const RenterdBucketObjectWalker walker = [&](std::string bucket, RenterdLaunchConfiguration, std::string,
                                                 RenterdBucketObjectPageConsumer consume,
                                                 std::stop_token) -> QCoro::Task<void> {
        buckets.push_back(bucket);
        std::vector<RenterdObjectMetadata> page;
        page.push_back(objectWithHealth(bucket + "/x", 1.0));
        // The page is awaited, so the consumer is done with it before the walk ends.
        co_await consume(std::move(page));
    };
    std::vector<std::string> keys;
    const RenterdBucketObjectPageConsumer consume = [&](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
        for (const auto& object : page)
            keys.push_back(object.key);
        co_return;
    };
    test::runSync(walkProtectedBackupBucketObjects(walker, {}, "pw", consume));
    test::runSync(walkProtectedWarpBucketObjects(walker, {}, "pw", consume));
    EXPECT_EQ(buckets, (std::vector<std::string>{"tessellarium", "tessellarium-warped"}));
    EXPECT_EQ(keys, (std::vector<std::string>{"tessellarium/x", "tessellarium-warped/x"}));
    // An empty walker, as before one is installed, must end in the cancellation error and not look
    // like an empty bucket, which would make every reference count as missing.
    EXPECT_TRUE(test::errorOf<CancellationError>(
        test::failureOf([&] { test::runSync(walkProtectedBackupBucketObjects({}, {}, "pw", consume)); })));
}
