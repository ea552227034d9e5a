#include "core/runtime/Cancellation.h"
#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
        EXPECT_EQ(snapshot.minimumHealth, c.minimum);
        EXPECT_EQ(snapshot.presentCount + snapshot.missingCount, snapshot.referenceCount);
        EXPECT_EQ(snapshot.calculatedAt, kCalculatedAt);
    }
}

TEST(ProtectedObjectHealth, AnIncompleteSelectionIsCopied)
{
    const auto snapshot = makeProtectedObjectHealthSnapshot({{Namespace::backup, "a"}}, false, {}, {}, kCalculatedAt);
    EXPECT_FALSE(snapshot.isReferenceSetComplete);
    EXPECT_EQ(snapshot.missingCount, 1);
}

TEST(ProtectedObjectHealth, TheListingsNameTheirBucketsAndAreUnavailableUntilInstalled)
{
    std::vector<std::string> buckets;
    const RenterdBucketObjectLister lister = [&](std::string bucket, RenterdLaunchConfiguration, std::string,
                                                 std::stop_token) -> QCoro::Task<std::vector<RenterdObjectMetadata>> {
        buckets.push_back(bucket);
        co_return std::vector<RenterdObjectMetadata>{objectWithHealth(bucket + "/x", 1.0)};
    };
    const auto backup = test::runSync(listProtectedBackupBucketObjects(lister, {}, "pw"));
    const auto warp = test::runSync(listProtectedWarpBucketObjects(lister, {}, "pw"));
    EXPECT_EQ(buckets, (std::vector<std::string>{"tessellarium", "tessellarium-warped"}));
    EXPECT_EQ(backup.at(0).key, "tessellarium/x");
    EXPECT_EQ(warp.at(0).key, "tessellarium-warped/x");
    EXPECT_TRUE(test::errorOf<CancellationError>(
        test::failureOf([] { test::runSync(listProtectedBackupBucketObjects({}, {}, "pw")); })));
}
