// The words of a checkpoint whose bundle upload or durability check ended without a bundle on hosts.

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "engine/recovery/TessellariumRecoveryCheckpointSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tess {
namespace {

// Wraps the sentence in a std::runtime_error without throwing it, since the functions under test
// take a captured failure as an exception_ptr.
std::exception_ptr failing(const std::string& sentence)
{
    return std::make_exception_ptr(std::runtime_error(sentence));
}

TEST(RecoveryCheckpointWording, TheReasonFollowsTheFirstMatchingGroupOfTheFailuresSentence)
{
    // The blank is the 220th of 222 characters. The expected reason is the 219 x's followed
    // directly by the dots, so no blank may be left standing before them.
    const std::string longSentence = std::string(219, 'x') + " yz";
    struct Case {
        std::string phase;
        std::string sentence;
        std::string reason;
    };
    // The first row shows that matching ignores letter case and surrounding white space. A blank
    // sentence falls back to a reason built from the phase, while one that matches no group is
    // passed on as it is, with no full stop added.
    const std::vector<Case> cases = {
        {"upload", "  renterd: NOT ENOUGH FUNDS (5)\n", "Ziz3 Oreve upload accounts were still syncing."},
        // Accounts come before hosts, hosts before a lost connection.
        {"upload", "account requires resync on host h1",  "Ziz3 Oreve upload accounts were still syncing."},
        {"upload", "connection refused by host h1",
         "Ziz3 Oreve could not store the recovery bundle on enough hosts before the retry limit."},
        {"durability check", "database is locked", "Ziz3 Oreve became unavailable during the recovery bundle durability check."},
        {"upload", " \n ", "Ziz3 Oreve did not finish the recovery bundle upload."},
        {"upload", "object too large", "object too large"},
        {"upload", longSentence, std::string(219, 'x') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        // Comparing the whole message pins the fixed opening and closing sentences as well as the
        // reason between them.
        EXPECT_EQ(recoveryCheckpointFailureMessage(c.phase, failing(c.sentence)),
                  "Seed recovery checkpoint failed during recovery bundle " + c.phase + ": " + c.reason +
                      " Tessellarium did not mark seed recovery complete for this snapshot.");
    }
}

// A wait needs two things at once, a CancellationError and the flag that transfers are held back.
// The two last checks each remove one of them and expect an empty result.
TEST(RecoveryCheckpointWording, OnlyACancellationWhileTransfersAreHeldBackIsAWait)
{
    const auto cancelled = std::make_exception_ptr(CancellationError());
    const auto waiting = recoveryCheckpointWaitingError(cancelled, true, "Internet use is paused.");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->stageTitle(), "Internet usage");
    EXPECT_EQ(waiting->message(), "Recovery checkpoint is waiting: Internet use is paused.");
    EXPECT_FALSE(recoveryCheckpointWaitingError(cancelled, false, "Internet use is paused."));
    EXPECT_FALSE(recoveryCheckpointWaitingError(failing("connection refused"), true, "Internet use is paused."));
}

TEST(RecoveryCheckpointWording, ThePartialSlabSummarySaysWhatTheDaemonStillBuffered)
{
    // Units are decimal: 4'200'000 bytes read as 4.2 MB, and 999 bytes stay below the first step.
    // A zero beside a non-zero figure is spelled "Zero KB", but two zeros replace the whole
    // sentence.
    const struct {
        std::uint64_t packed;
        std::uint64_t unfinished;
        const char* text;
    } cases[] = {
        {0, 0, "No backup partial slabs remained at recovery checkpoint time."},
        {4'200'000, 0, "Buffered packed bytes: 4.2 MB; unfinished object bytes: Zero KB."},
        {0, 999, "Buffered packed bytes: Zero KB; unfinished object bytes: 999 bytes."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recoveryPartialSlabSummary(c.packed, c.unfinished), c.text) << c.packed << ", " << c.unfinished;
}

// An anchor search's failures: eight texts at most, each on one line and cut after 512 characters, the
// rest counted in the summary's last entry.
TEST(RecoveryCheckpointWording, AnchorFailuresAreKeptEightAtMostEachOnOneBoundedLine)
{
    TessellariumAnchorFailureList list;
    // Outer white space is trimmed, while the inner line break becomes one blank for \r and one
    // for \n, hence the two blanks expected.
    list.append("  generation 9: the bundle\r\nwas cut short \n");
    // This is 513 characters in 515 bytes. Keeping 512 characters retains the first two-byte
    // character whole; a cut after 512 bytes would split it and leave invalid UTF-8.
    list.append(std::string(511, 'a') + "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(list.texts, (std::vector<std::string>{"generation 9: the bundle  was cut short",
                                                     std::string(511, 'a') + "\xC3\xA9 [truncated]"}));
    EXPECT_EQ(list.summary(), list.texts[0] + " | " + list.texts[1]);
    // Nine more texts join the two already held: 3 to 8 fill the list up to eight, and 9, 10 and
    // 11 are merely counted, which gives the omitted count of 3.
    for (int i = 3; i <= 11; ++i)
        list.append("generation " + std::to_string(i));
    EXPECT_EQ(list.texts.size(), 8u);
    EXPECT_EQ(list.texts.back(), "generation 8");
    EXPECT_EQ(list.omittedCount, 3);
    EXPECT_TRUE(list.summary().ends_with(" | generation 8 | 3 additional anchor failure(s) omitted."));
    EXPECT_TRUE(TessellariumAnchorFailureList{}.empty());
}

// Candidates are tried newest generation first, then with a pinned bundle object, then the fewer payload
// bytes, then the higher generation hint.
TEST(RecoveryCheckpointWording, AnchorCandidatesAreTriedInTheirRanksOrder)
{
    using Rank = TessellariumAnchorCandidateRank;
    // In the first three rows the fields after the deciding one favour the second rank, so the
    // first can win only if its field is weighed earlier. The last two rows differ in the hint
    // alone, including a negative one.
    const struct {
        const char* name;
        Rank first;
        Rank second;
    } cases[] = {
        {"newer generation", {5, false, 900, -3}, {4, true, 10, 4}},
        {"pinned bundle object", {5, true, 900, -3}, {5, false, 10, 5}},
        {"fewer payload bytes", {5, true, 10, -3}, {5, true, 900, 5}},
        {"higher hint", {5, true, 10, 5}, {5, true, 10, 0}},
        {"single payloads in their order", {5, true, 10, 0}, {5, true, 10, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(isPreferredAnchorCandidate(c.first, c.second));
        EXPECT_FALSE(isPreferredAnchorCandidate(c.second, c.first));
    }
    // Equal ranks must not be preferred over one another, as a strict ordering requires.
    EXPECT_FALSE(isPreferredAnchorCandidate({5, true, 10, 5}, {5, true, 10, 5}));
}

} // namespace
} // namespace tess
