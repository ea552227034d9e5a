/*
 * Checks the file that hands badge changes to their consumer, from the fixed state names to the
 * merge of new changes with those still waiting. A write takes a lock, decodes the pending file,
 * merges by standardized path, replaces the file and then posts one notification. The fixture uses
 * a manual clock and its own notification center, so dates, waiting times and posts can be checked
 * exactly.
 */
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"

#include "platform/TimeSource.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Badge = TessellariumWarpSharedFinderBadgeState;
using States = std::map<std::string, Badge>;
using BadgePaths = std::vector<std::string>;

// A file that cannot be opened gives an empty text, not an error.
std::string badgeFileText(const fs::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Members are built in the order written, so container, zira, file and later center and
// observation must keep their order: each depends on one before it.
class FinderBadgeUpdateFile : public testing::Test {
protected:
    test::TemporaryDirectory container;
    fs::path zira = container.path() / "Zira";
    fs::path file = zira / "finder-badge-update.json";
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    std::unique_ptr<DistributedNotificationCenter> center = DistributedNotificationCenter::inProcess();
    int posted = 0;
    // Posts arrive through the event loop. A test has to drain the loop before it reads posted, or
    // the count may still be too low.
    NotificationObservation observation =
        center->observe(kFinderBadgeUpdateNotificationName, [this](const auto&) { posted += 1; });

    std::optional<TessellariumWarpSharedFinderBadgeUpdate>
    write(const States& states, const BadgePaths& clear, std::optional<std::string> id = "R")
    {
        return writeFinderBadgeUpdate(states, clear, id, zira, *center);
    }
    // Reads the file again each time, so a check sees what is stored and not what write returned.
    // An undecodable file throws.
    TessellariumWarpSharedFinderBadgeUpdate pending() { return decodeFinderBadgeUpdate(badgeFileText(file)); }
};

TEST(TessellariumWarpSharedFinderBadgeState, StatesAndTheirTags)
{
    const struct {
        Badge state;
        const char* raw;
        const char* tag;
    } rows[] = {
        {Badge::warpedRoot, "warpedRoot", "Tessellarium"},
        {Badge::remoteOnly, "remoteOnly", "Tessellarium Remote"},
        {Badge::cached, "cached", "Tessellarium Cached"},
        {Badge::opening, "opening", "Tessellarium Opening"},
        {Badge::issue, "issue", "Tessellarium Issue"},
    };
    // Collected in table order to compare with the full list, which fixes both its members and
    // their order.
    std::vector<Badge> order;
    for (const auto& row : rows) {
        order.push_back(row.state);
        EXPECT_EQ(rawValue(row.state), row.raw);
        EXPECT_EQ(warpSharedFinderBadgeStateFromRawValue(row.raw), row.state);
        EXPECT_EQ(finderTagName(row.state), row.tag);
        EXPECT_EQ(finderBadgeStateForTagName(row.tag), row.state);
    }
    EXPECT_EQ(allWarpSharedFinderBadgeStates(), order);
    // Whole, exact names only.
    for (const auto* other : {"tessellarium", "Tessellarium ", "Tessellarium Cached\n2", "", "Cached"})
        EXPECT_FALSE(finderBadgeStateForTagName(other)) << other;
    // Raw values are case-sensitive: "cached" is a state, "Cached" is not.
    EXPECT_FALSE(warpSharedFinderBadgeStateFromRawValue("Cached"));
}

TEST_F(FinderBadgeUpdateFile, WritesTheMergedChangesCompactlyAndPostsOnce)
{
    // 2.7 seconds after the clock's start, the written time is 00:00:02: the fraction is cut, not
    // rounded up.
    clock->advance(2700ms);
    // Both inputs are spelled loosely and the cleared paths are out of order. The file must hold
    // the standardized paths, with "/b" before "/c/d".
    const auto update = write({{"/a/b/", Badge::cached}, {"/w", Badge::warpedRoot}}, {"/c/./d", "/b"}, "R1");
    ASSERT_TRUE(update);
    EXPECT_EQ(badgeFileText(file),
              R"({"badgeStatesByPath":{"/a/b":"cached","/w":"warpedRoot"},"clearPaths":["/b","/c/d"],)"
              R"("createdAt":"2025-01-01T00:00:02Z","requestIdentifier":"R1"})");
    // The returned update equals the decoded file, so it too carries the cut time.
    EXPECT_EQ(*update, pending());
    test::drainEventLoop();
    EXPECT_EQ(posted, 1);
}

TEST_F(FinderBadgeUpdateFile, LaterWritesMergeIntoWhatWasNotConsumed)
{
    // Spelled "/a/b/" here and "/a/b" below: one key.
    ASSERT_TRUE(write({{"/a/b/", Badge::cached}}, {}));
    EXPECT_EQ(pending().badgeStatesByPath, (States{{"/a/b", Badge::cached}}));

    // Cleared by one write, given a state by the next: the state stands and it is no longer cleared.
    ASSERT_TRUE(write({}, {"/x"}));
    ASSERT_TRUE(write({{"/x/", Badge::issue}}, {}));
    EXPECT_EQ(pending().badgeStatesByPath, (States{{"/a/b", Badge::cached}, {"/x", Badge::issue}}));
    // A path is listed either with a state or as cleared, never both; otherwise the reader could
    // not tell which change came last.
    EXPECT_TRUE(pending().clearPaths.empty());

    // Given a state, then cleared: no state, listed as cleared.
    ASSERT_TRUE(write({}, {"/a/b"}));
    EXPECT_EQ(pending().badgeStatesByPath, (States{{"/x", Badge::issue}}));
    EXPECT_EQ(pending().clearPaths, BadgePaths{"/a/b"});

    // Cleared and given a state in one call: the state wins.
    ASSERT_TRUE(write({{"/y", Badge::remoteOnly}}, {"/y"}));
    EXPECT_EQ(pending().badgeStatesByPath.at("/y"), Badge::remoteOnly);
    // "/y" must not be added to the cleared paths, while "/a/b" from the earlier write stays
    // there.
    EXPECT_EQ(pending().clearPaths, BadgePaths{"/a/b"});

    // No changes still renews the identifier and the time.
    clock->advance(1h);
    // Nothing to merge, but the file is still replaced, with a new time and without the identifier
    // key, since none was given.
    const auto renewed = write({}, {}, std::nullopt);
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(renewed->requestIdentifier);
    EXPECT_EQ(renewed->createdAt, VirtualClock::defaultStart() + 1h);
    EXPECT_EQ(pending(), *renewed);
    EXPECT_EQ(badgeFileText(file).find("requestIdentifier"), std::string::npos);
    test::drainEventLoop();
    // Six writes succeeded in this test, the empty one included, and each posted once.
    EXPECT_EQ(posted, 6);
}

TEST_F(FinderBadgeUpdateFile, AnUndecodablePendingFileIsReplacedByTheNewChanges)
{
    fs::create_directories(zira);
    // An unknown state name, a missing date and text that is no JSON. The second holds a valid
    // state for "/old", but one missing key makes the whole file unusable and nothing of it is
    // merged.
    for (const auto* damaged :
         {R"({"badgeStatesByPath":{"/old":"glowing"},"clearPaths":[],"createdAt":"2025-01-01T00:00:00Z"})",
          R"({"badgeStatesByPath":{"/old":"cached"},"clearPaths":[]})", "not json"}) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before write reads it.
        std::ofstream(file) << damaged;
        const auto update = write({{"/new", Badge::cached}}, {"/gone"});
        ASSERT_TRUE(update) << damaged;
        EXPECT_EQ(update->badgeStatesByPath, (States{{"/new", Badge::cached}}));
        EXPECT_EQ(update->clearPaths, BadgePaths{"/gone"});
    }
}

TEST_F(FinderBadgeUpdateFile, ABusyLockOrAFailedWriteChangesNothing)
{
    ASSERT_TRUE(write({{"/kept", Badge::cached}}, {}));
    const auto before = badgeFileText(file);
    {
        // Held until the end of the block, so the write below meets a busy lock.
        auto held = acquireFinderBadgeUpdateLock(0s, zira);
        const auto start = clock->now();
        EXPECT_FALSE(write({{"/other", Badge::issue}}, {}));
        // The wait runs on the manual clock: write gives up after exactly five virtual seconds and
        // the test does not spend them in real time.
        EXPECT_EQ(clock->now() - start, 5s);
    }
    EXPECT_EQ(badgeFileText(file), before);

    // The file's name is taken by a folder: it cannot be replaced.
    fs::remove(file);
    // A folder under the file's name lets the write get past the lock and fail at the replacement.
    fs::create_directory(file);
    EXPECT_FALSE(write({{"/other", Badge::issue}}, {}));
    test::drainEventLoop();
    // The single post belongs to the first write; neither failure announced anything.
    EXPECT_EQ(posted, 1);
    // Both semaphores must be free again after the timeout and the failed write, or later writers
    // would wait in vain.
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
    EXPECT_TRUE(finderBadgeUpdateLockSemaphore()->isAvailable());
}

TEST(TessellariumWarpSharedFinderBadgeUpdateCoding, DecodingNeedsEveryRequiredKey)
{
    // The key order is free and the identifier may be absent, which reads as no value.
    const auto decoded = decodeFinderBadgeUpdate(
        R"({"clearPaths":["/c"],"createdAt":"2026-01-31T09:15:00Z","badgeStatesByPath":{"/a":"issue"}})");
    EXPECT_FALSE(decoded.requestIdentifier);
    EXPECT_EQ(decoded.badgeStatesByPath, (States{{"/a", Badge::issue}}));
    // Besides missing keys these cover a date with a fraction and values of the wrong type. The
    // identifier is optional, but the number 7 in its place is still an error and is not taken as
    // absent.
    for (
        const auto* damaged : {
            R"({"clearPaths":[],"badgeStatesByPath":{}})",
            R"({"createdAt":"2026-01-31T09:15:00Z","badgeStatesByPath":{}})",
            R"({"createdAt":"2026-01-31T09:15:00Z","clearPaths":[]})",
            R"({"createdAt":"2026-01-31T09:15:00.5Z","clearPaths":[],"badgeStatesByPath":{}})",
            R"({"createdAt":"2026-01-31T09:15:00Z","clearPaths":[],"badgeStatesByPath":{"/a":2}})",
            R"({"createdAt":"2026-01-31T09:15:00Z","clearPaths":[3],"badgeStatesByPath":{}})",
            R"({"createdAt":"2026-01-31T09:15:00Z","clearPaths":[],"badgeStatesByPath":{},"requestIdentifier":7})",
            "[]",
            "",
        })
        EXPECT_THROW((void)decodeFinderBadgeUpdate(damaged), std::invalid_argument) << damaged;
}

} // namespace
} // namespace tess
