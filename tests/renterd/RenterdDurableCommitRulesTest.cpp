/*
 * Runs tables of inputs through the rules that steer a durable commit and compares each answer
 * with a fixed expectation. A slab buffer's file name and sizes give its redundancy, filler size
 * and identity; attempt counts and stall flags decide whether to wait, recover or give up. The
 * cause of a recovery then settles whether a restart comes first, whether a scan is forced, which
 * reason is shown and how long a flush may stall. All inputs are passed in as values, with no
 * service or clock behind them, so rows do not depend on their order.
 */
#include "renterd/objects/RenterdDurableCommitRules.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tess;

TEST(RenterdDurableCommitRules, RedundancyIsReadFromTheSlabBufferFileName)
{
    struct Case {
        const char* filename;
        std::optional<RenterdUploadRedundancySettings> redundancy;
    };
    // A valid name is two plain numbers and a non-empty rest, separated by dashes; the rest may
    // hold dashes itself. The first number must be at least 1 and the second no smaller than the
    // first, so 10-10 passes while 0-30 and 10-9 do not. A leading plus sign is refused too.
    // Anything invalid gives nullopt, never a partial result.
    for (const auto& c : std::vector<Case>{
             {"10-30-abc", RenterdUploadRedundancySettings{10, 30}},
             {"10-30-a-b", RenterdUploadRedundancySettings{10, 30}},
             {"2-3-7f3a.dat", RenterdUploadRedundancySettings{2, 3}},
             {"10-10-x", RenterdUploadRedundancySettings{10, 10}},
             {"10-x-abc", std::nullopt},
             {"0-30-abc", std::nullopt},
             {"10-9-abc", std::nullopt},
             {"10-30", std::nullopt},
             {"10-30-", std::nullopt},
             {"abc-10-30", std::nullopt},
             {"+10-30-abc", std::nullopt},
             {"", std::nullopt},
         }) {
        RenterdSlabBufferResponse buffer;
        buffer.filename = c.filename;
        EXPECT_EQ(redundancyFromSlabBufferFilename(buffer), c.redundancy) << c.filename;
    }
}

TEST(RenterdDurableCommitRules, AFillerFillsTheBufferUpTo4096BytesBelowItsLimit)
{
    struct Case {
        std::int64_t size, maxSize, filler;
    };
    // The filler is maxSize - 4096 - size, but at least 1. A size of 1000 gives 41937944; a buffer
    // exactly at the margin would give 0, and one 10 bytes below its limit -4086, and both become
    // 1.
    for (const auto& c : std::vector<Case>{
             {1000, 41943040, 41943040 - 4096 - 1000},
             {41943040 - 4096 - 1, 41943040, 1},
             {41943040 - 4096, 41943040, 1},
             {41943040 - 10, 41943040, 1},
         }) {
        RenterdSlabBufferResponse buffer{false, "10-30-a", c.size, c.maxSize, false};
        EXPECT_EQ(slabTailFillerSize(buffer), c.filler) << c.size;
    }
    // The identity joins file name, size and limit and leaves out both flags. A buffer that has
    // grown therefore counts as a different one.
    EXPECT_EQ(slabBufferIdentity({false, "10-30-a", 5, 9, true}), "10-30-a|5|9");
}

TEST(RenterdDurableCommitRules, TheStallTableDecidesBetweenWaitingRecoveringAndGivingUp)
{
    using enum RenterdCommitStallDecision;
    struct Case {
        bool known;
        std::int64_t attempts;
        bool stalled, spacing, required;
        RenterdCommitStallDecision decision;
    };
    // Recovery is expected only below two attempts; from two on, a stall gives up if the commit is
    // required and otherwise keeps waiting. With one attempt made and no stall, spacing alone is
    // enough to recover when known is true, but not when it is false.
    for (const auto& c : std::vector<Case>{
             {true, 0, true, false, true, recover},
             {true, 1, false, true, true, recover},
             {true, 0, false, false, true, keepWaiting},
             {true, 2, true, true, true, giveUp},
             {true, 2, true, true, false, keepWaiting},
             {true, 3, false, true, true, keepWaiting},
             {false, 0, true, false, false, recover},
             {false, 1, false, true, true, keepWaiting},
             {false, 2, true, false, true, giveUp},
             {false, 2, true, false, false, keepWaiting},
             {false, 5, false, false, true, keepWaiting},
         }) {
        // The message runs the five inputs together: 12110 is known, 2 attempts, stalled, spacing,
        // not required.
        EXPECT_EQ(renterdCommitStallDecision({c.known, c.attempts, c.stalled, c.spacing, c.required}), c.decision)
            << c.known << c.attempts << c.stalled << c.spacing << c.required;
    }
}

TEST(RenterdDurableCommitRules, TheRecoveryActionRestartsAndScansByCause)
{
    using enum RenterdCommitRecoveryCause;
    struct Case {
        bool locked;
        std::int64_t attempts;
        RenterdCommitRecoveryCause cause;
        bool restartFirst;
        // nullopt is a separate answer from false, so the comparison tells no stated preference
        // from a refusal.
        std::optional<bool> forceScan;
        const char* reason;
    };
    // Both locked rows force a scan; without the lock only the account resync does. Attempts
    // matter for the restart: an unlocked stalled upload goes without one at 0 attempts and
    // restarts first at 1.
    for (const auto& c : std::vector<Case>{
             {true, 0, packedSlabUploadFailures, false, true, "packed-slab upload failures"},
             {true, 1, workerAccountResync, true, true, "worker account resync recovery"},
             {false, 0, expiredHostPrices, true, std::nullopt, "expired host prices"},
             {false, 0, packedSlabUploadFailures, true, std::nullopt, "packed-slab upload failures"},
             {false, 1, workerAccountResync, false, true, "worker account resync recovery"},
             {false, 0, stalledUpload, false, std::nullopt, "stalled packed-slab upload"},
             {false, 1, stalledUpload, true, std::nullopt, "stalled packed-slab upload"},
         }) {
        EXPECT_EQ(renterdCommitRecoveryRestartsFirst(c.locked, c.attempts, c.cause), c.restartFirst)
            << c.reason << c.attempts;
        EXPECT_EQ(renterdCommitRecoveryForceScan(c.locked, c.cause), c.forceScan) << c.reason;
        EXPECT_STREQ(renterdCommitRecoveryReason(c.cause), c.reason);
    }
}

TEST(RenterdDurableCommitRules, TheFlushGetsTheTimeLeftWithinOneSecondAndTwelveMinutes)
{
    using namespace std::chrono_literals;
    // Time left can be negative once a deadline has passed; the flush still gets one second. At
    // the other end, 900 s is cut to 720 s.
    EXPECT_EQ(renterdCommitFlushTimeout(-5s), 1s);
    EXPECT_EQ(renterdCommitFlushTimeout(400ms), 1s);
    EXPECT_EQ(renterdCommitFlushTimeout(300s), 300s);
    EXPECT_EQ(renterdCommitFlushTimeout(900s), 720s);
    EXPECT_EQ(renterdFileSizeText(0), "Zero KB");
    // Units are decimal: 41943040 / 1000000 is 41.94, shown as 41.9. Binary units would give 40.
    EXPECT_EQ(renterdFileSizeText(41943040), "41.9 MB");
}

TEST(RenterdDurableCommitRules, TheFlushStallThresholdFollowsTheCause)
{
    using enum RenterdCommitRecoveryCause;
    using std::chrono::seconds;
    struct Case {
        RenterdCommitRecoveryCause cause;
        bool uploading, activeCommitWait;
        seconds threshold;
    };
    // Uploading works in opposite directions. For packed-slab failures during an active commit
    // wait it raises the threshold from 90 to 660 seconds; for a stalled upload without such a
    // wait it lowers it from 660 to 180. An account resync stays at 5 in both rows.
    for (const auto& c : std::vector<Case>{
             {workerAccountResync, true, true, seconds(5)},
             {workerAccountResync, false, false, seconds(5)},
             {expiredHostPrices, true, false, seconds(20)},
             {packedSlabUploadFailures, true, true, seconds(660)},
             {packedSlabUploadFailures, false, true, seconds(90)},
             {stalledUpload, true, true, seconds(90)},
             {stalledUpload, false, true, seconds(90)},
             {stalledUpload, true, false, seconds(180)},
             {stalledUpload, false, false, seconds(660)},
         }) {
        EXPECT_EQ(renterdFlushStallThreshold(c.cause, c.uploading, c.activeCommitWait), c.threshold)
            << static_cast<int>(c.cause) << c.uploading << c.activeCommitWait;
    }
}
