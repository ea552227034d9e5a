/*
 * Checks when the backup engine next wakes by itself and whether enough changed data has gathered
 * to upload. The slot tests build a real controller and reach its wake calculation through the
 * test access class, passing in the moment to judge instead of moving the virtual clock. The gate
 * test needs no controller: the gate is a free function that is given its sizes and times.
 */
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <cstdlib>
#include <ctime>

namespace tess {
namespace {

using test::utc;
using Date = std::chrono::system_clock::time_point;

// Slots follow the local time zone; these tests pin one with daylight-saving changes.
struct NewYorkTime {
    // Empty when TZ was not set at all; the destructor then unsets it, which is not the same as
    // setting it to an empty string.
    std::optional<std::string> previous;
    NewYorkTime()
    {
        // Copied into a string before setenv runs, because the pointer from getenv may not stay
        // valid once the variable changes.
        if (const char* tz = std::getenv("TZ"))
            previous = tz;
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
    }
    ~NewYorkTime()
    {
        if (previous)
            ::setenv("TZ", previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

// The expected times are compared as text, so they need formatInternetDate's exact form: UTC,
// whole seconds and a final Z.
struct SlotCase {
    const char* name;
    const char* at;
    const char* slotStart;
    const char* nextWake;
};

// Slots last three hours of elapsed time. On 8 March local midnight is 05:00Z, so 08:00Z opens the
// second slot although clocks show 04:00. On 1 November midnight is 04:00Z, so 06:30Z, two and a
// half hours on, is still in the first. Each wake is the slot start plus three hours, also on the
// 23-hour day: 02:00Z gives 05:00Z, although the next local midnight is 04:00Z.
TEST(AutomaticBackupSlots, SlotStartsAndWakeDatesFollowElapsedTimeFromLocalMidnight)
{
    // Declared first so that it is destroyed last: the zone stays pinned until the controller is
    // gone.
    NewYorkTime zone;
    test::MemorySettings settings;
    // Times are written in UTC; New York is UTC-5 before 8 March 2026 and UTC-4 after.
    const SlotCase cases[] = {
        {"02:59:59 local is still the midnight slot", "2026-03-07T07:59:59Z", "2026-03-07T05:00:00Z",
         "2026-03-07T08:00:00Z"},
        {"03:00 local starts the next slot", "2026-03-07T08:00:00Z", "2026-03-07T08:00:00Z",
         "2026-03-07T11:00:00Z"},
        {"midnight itself", "2026-03-07T05:00:00Z", "2026-03-07T05:00:00Z", "2026-03-07T08:00:00Z"},
        {"last second of the day", "2026-03-08T04:59:59Z", "2026-03-08T02:00:00Z", "2026-03-08T05:00:00Z"},
        // Spring forward: 02:00 EST becomes 03:00 EDT, so the second slot starts at 04:00 on the wall clock.
        {"03:30 EDT on the change day is in the midnight slot", "2026-03-08T07:30:00Z", "2026-03-08T05:00:00Z",
         "2026-03-08T08:00:00Z"},
        {"04:00 EDT on the change day starts the second slot", "2026-03-08T08:00:00Z", "2026-03-08T08:00:00Z",
         "2026-03-08T11:00:00Z"},
        {"the change day's last slot starts at 22:00 EDT", "2026-03-09T03:30:00Z", "2026-03-09T02:00:00Z",
         "2026-03-09T05:00:00Z"},
        // Fall back: 02:00 EDT becomes 01:00 EST; the second slot starts at 02:00 EST.
        {"01:30 EST after the fall-back change", "2026-11-01T06:30:00Z", "2026-11-01T04:00:00Z",
         "2026-11-01T07:00:00Z"},
        {"02:00 EST after the fall-back change", "2026-11-01T07:00:00Z", "2026-11-01T07:00:00Z",
         "2026-11-01T10:00:00Z"},
    };
    VirtualClock::Install clock{utc("2026-03-07T00:00:00Z"), VirtualClock::Mode::manual};
    TessellariumMaintenanceCoordinator coordinator;
    test::TemporaryDirectory folder;
    auto environment = std::make_shared<test::NoBoundaryEnvironment>();
    environment->program = folder.path();
    TessellariumOwnerMutationFreezeGate freeze(folder.path() / "no-marker");
    BackupEngineController controller(settings, environment, freeze, coordinator, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatInternetDate(backupEngineAutomaticBackupSlotStart(utc(c.at))), c.slotStart);
        // Asked of the controller because leftover work can bring the wake forward; this one has
        // none, so the end of the slot comes back.
        EXPECT_EQ(formatInternetDate(
                      BackupEngineControllerTestAccess::nextAutomaticBackupDate(controller, utc(c.at))),
                  c.nextWake);
    }
}

TEST(AutomaticBackupSlots, RemainingFlowWorkOrARecoveredQueueWakesAfterFiveSeconds)
{
    test::MemorySettings settings;
    VirtualClock::Install clock{utc("2026-03-07T00:00:00Z"), VirtualClock::Mode::manual};
    TessellariumMaintenanceCoordinator coordinator;
    test::TemporaryDirectory folder;
    auto environment = std::make_shared<test::NoBoundaryEnvironment>();
    environment->program = folder.path();
    TessellariumOwnerMutationFreezeGate freeze(folder.path() / "no-marker");
    BackupEngineController controller(settings, environment, freeze, coordinator, true);
    const auto at = utc("2026-03-07T10:00:00Z");
    const std::function<void(BackupEngineLiveState&)> remaining[] = {
        [](BackupEngineLiveState& s) { s.currentFlowRemainingPayloadFileCount = 1; },
        [](BackupEngineLiveState& s) { s.currentFlowRemainingPayloadPartCount = 1; },
        [](BackupEngineLiveState& s) { s.currentFlowRemainingPayloadBytesUsed = 1; },
    };
    for (const auto& set : remaining) {
        // A fresh state each round leaves just one counter non-zero, which proves that each is
        // enough by itself.
        auto state = BackupEngineLiveState{};
        set(state);
        BackupEngineControllerTestAccess::publishLiveState(controller, state);
        EXPECT_EQ(BackupEngineControllerTestAccess::nextAutomaticBackupDate(controller, at),
                  at + std::chrono::seconds(5));
    }
    // Clears the byte count of the last round, which would otherwise keep the five-second wake and
    // hide whether the flag below works alone.
    BackupEngineControllerTestAccess::publishLiveState(controller, BackupEngineLiveState{});
    EXPECT_GT(BackupEngineControllerTestAccess::nextAutomaticBackupDate(controller, at),
              at + std::chrono::hours(1));
    controller.runScheduling().setRecoveredDeferredQueueContinuation(true);
    EXPECT_EQ(BackupEngineControllerTestAccess::nextAutomaticBackupDate(controller, at),
              at + std::chrono::seconds(5));
}

// A row with hasDeadline set must also give droppedSecondsAgo, since the test dereferences the
// dropped time to work out the expected deadline.
struct GateCase {
    const char* name;
    std::uint64_t changedBytes;
    std::int64_t shardCount;
    std::optional<std::int64_t> droppedSecondsAgo;
    bool ready;
    std::uint64_t threshold;
    const char* description;
    bool hasDeadline;
};

// The usual threshold is 8,388,608 bytes per shard, so 10 shards need 83,886,080, and reaching it
// exactly is enough. Below it, one changed byte passes once the dropped time is 86,400 seconds
// old, but not at 86,399. A below-threshold row with a dropped time has a deadline even with zero
// bytes; a row that passes by size has none.
TEST(UploadGate, DecidesByTwoSlabsOrTheDayOldFallback)
{
    const char* reached = "changed payload data reached the 2-slab upload threshold";
    const char* below = "changed payload data is below the 2-slab upload threshold";
    const char* fallback = "the 24-hour fallback window was reached for below-threshold changes";
    // Edges of unsigned 64-bit arithmetic: 2^41 - 1 shards times 8,388,608 is just under 2^64 and
    // fits, while 2^41 shards give exactly 2^64 and do not. The rows at 2^41 and 2^42 - 1 expect
    // 167,772,160; those from 2^42 on expect the ten-shard value.
    const std::int64_t twoTo41 = std::int64_t{1} << 41;
    const std::int64_t twoTo42 = std::int64_t{1} << 42;
    const GateCase cases[] = {
        {"one byte short of two slabs", 83'886'079, 10, std::nullopt, false, 83'886'080, below, false},
        {"exactly two slabs", 83'886'080, 10, std::nullopt, true, 83'886'080, reached, false},
        {"zero shards count as ten", 83'886'080, 0, std::nullopt, true, 83'886'080, reached, false},
        {"negative shards count as ten", 83'886'079, -7, std::nullopt, false, 83'886'080, below, false},
        {"S = 30", 251'658'239, 30, std::nullopt, false, 251'658'240, below, false},
        {"S = 30 reached", 251'658'240, 30, std::nullopt, true, 251'658'240, reached, false},
        {"S = 2^41 - 1 still fits", 0, twoTo41 - 1, std::nullopt, false,
         static_cast<std::uint64_t>(twoTo41 - 1) * 8'388'608, below, false},
        {"S = 2^41: a slab no longer fits", 167'772'159, twoTo41, std::nullopt, false, 167'772'160, below, false},
        {"S = 2^42 - 1", 167'772'160, twoTo42 - 1, std::nullopt, true, 167'772'160, reached, false},
        {"S = 2^42: implausible", 83'886'080, twoTo42, std::nullopt, true, 83'886'080, reached, false},
        {"S = largest", 83'886'079, INT64_MAX, std::nullopt, false, 83'886'080, below, false},
        {"dropped exactly a day ago", 1, 10, 86'400, true, 83'886'080, fallback, true},
        {"dropped a second less than a day ago", 1, 10, 86'399, false, 83'886'080, below, true},
        {"zero bytes never pass the fallback", 0, 10, 10 * 86'400, false, 83'886'080, below, true},
        {"no dropped time: no deadline", 1, 10, std::nullopt, false, 83'886'080, below, false},
        {"above the threshold: no deadline", 90'000'000, 10, 10 * 86'400, true, 83'886'080, reached, false},
    };
    const auto now = utc("2026-03-07T12:00:00Z");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Date> dropped;
        if (c.droppedSecondsAgo)
            dropped = now - std::chrono::seconds(*c.droppedSecondsAgo);
        const auto decision = evaluateBackupEngineUploadGate(c.changedBytes, dropped, c.shardCount, now);
        EXPECT_EQ(decision.isReady, c.ready);
        EXPECT_EQ(decision.thresholdBytes, c.threshold);
        EXPECT_EQ(decision.description, c.description);
        if (c.hasDeadline) {
            EXPECT_EQ(decision.forcedDeadline, *dropped + std::chrono::seconds(86'400));
        } else {
            EXPECT_FALSE(decision.forcedDeadline);
        }
    }
}

} // namespace
} // namespace tess
