// What the windows read of the anchor journal: the newest bundle's anchor status and the broadcast
// retries waiting, and when each generation's anchoring began for the steps that wait for confirmed
// checkpoints made after a moment.

#include "engine/recovery/TessellariumRecoveryStatusPresentation.h"
#include "platform/TimeSource.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using Entry = TessellariumRecoveryAnchorJournalEntry;
using namespace std::chrono_literals;

// Creation and update times are the same, so createdAfter alone moves an anchor in time; left at
// 0s, entries share the clock's starting moment and differ by generation and status.
Entry entryOf(std::int64_t generation, std::string status, std::chrono::seconds createdAfter = 0s)
{
    Entry e;
    e.generation = generation;
    e.createdAt = e.updatedAt = VirtualClock::defaultStart() + createdAfter;
    e.payloadBase64 = "cA==";
    // Gives a digest of the right length in hex letters, not a hash of the payload: generation 7
    // gives 7 % 6 = 1, hence 64 times 'b'. Entries of one generation share it.
    e.payloadSHA256 = std::string(64, static_cast<char>('a' + generation % 6));
    e.status = std::move(status);
    return e;
}

TEST(RecoveryAnchorJournalStatus, DescribesTheNewestBundleAndCountsTheBroadcastsStillWaiting)
{
    // The fields up to entries set up the state and the journal; the last three are what must be
    // read back after the journal has been applied.
    struct Case {
        const char* name;
        std::int64_t bundleGeneration;
        const char* uploadStatus;
        const char* anchorStatusBefore;
        std::vector<Entry> entries;
        const char* anchorStatus;
        std::int64_t describedGeneration;
        const char* retryStatus;
    };
    // An older anchor never speaks for a newer bundle: with bundle 7 and anchors for 3 and 5, the
    // earlier "confirmed" gives way to a needed check. Waiting broadcasts are counted across
    // generations, so two entries of 4 and one of 3 make 3, whereas "broadcasted" no longer counts
    // as waiting.
    const std::vector<Case> cases = {
        {"the newest bundle has no journaled anchor",
         7,
         "Durable",
         "confirmed",
         {entryOf(3, "confirmed"), entryOf(5, "confirmed")},
         "Recovery anchor check needed",
         7,
         "None"},
        {"a durable bundle's failed broadcast stays visible",
         0,
         "Durable",
         "Failed: no funds",
         {},
         "Failed: no funds",
         0,
         "None"},
        {"without a durable bundle nothing was created",
         0,
         "Checking durability",
         "Failed: no funds",
         {},
         "Not created",
         0,
         "None"},
        {"the journal's newest generation when no bundle is known",
         0,
         "Not created",
         "Not created",
         {entryOf(1, "confirmed"), entryOf(2, "broadcasted")},
         "broadcasted",
         2,
         "None"},
        {"three entries await broadcast",
         4,
         "Durable",
         "Not created",
         {entryOf(4, "journaledForBroadcast"), entryOf(4, "pendingBroadcastRetry"),
          entryOf(3, "pendingBroadcastRetry")},
         "pendingBroadcastRetry",
         4,
         "3 pending anchor broadcast retry"},
        {"a pruned generation is no anchor of the newest bundle",
         2,
         "Durable",
         "confirmed",
         {entryOf(2, "obsoleteBundlePruned")},
         "obsoleteBundlePruned",
         2,
         "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineLiveState state;
        state.latestRecoveryBundleGeneration = c.bundleGeneration;
        state.latestRecoveryBundleUploadStatus = c.uploadStatus;
        state.latestRecoveryAnchorStatus = c.anchorStatusBefore;
        // The state is changed in place. The generation is checked afterwards as well, because a
        // state that knows no bundle (0) takes over the journal's newest one, 2 in the fourth
        // case.
        applyRecoveryAnchorJournalStatus(state, c.entries);
        EXPECT_EQ(state.latestRecoveryAnchorStatus, c.anchorStatus);
        EXPECT_EQ(state.latestRecoveryBundleGeneration, c.describedGeneration);
        EXPECT_EQ(state.pendingRecoveryAnchorRetryStatus, c.retryStatus);
    }
}

TEST(AnchorJournalGenerationDates, EachGenerationWithLiveAnchorsIsConfirmedOrNotFromItsEarliestAnchor)
{
    // An empty journal gives three empty maps rather than an error.
    EXPECT_EQ(anchorJournalGenerationDates({}), TessellariumAnchorJournalGenerationDates{});

    const auto start = VirtualClock::defaultStart();
    // Generation 1 has nothing but superseded and pruned anchors, so it appears in no map.
    // Generation 3 lists its later anchor first, which shows that the date comes from comparing
    // times (20s) and not from list order. One anchor still broadcasting keeps the whole
    // generation unconfirmed, although its earliest anchor is confirmed.
    const auto dates = anchorJournalGenerationDates({
        entryOf(1, "supersededByCompactAnchor"),
        entryOf(1, "obsoleteBundlePruned"),
        entryOf(2, "confirmed", 10s),
        entryOf(3, "broadcasted", 21s),
        entryOf(3, "confirmed", 20s),
    });
    EXPECT_EQ(dates.all, (std::map<std::int64_t, std::chrono::system_clock::time_point>{{2, start + 10s},
                                                                                        {3, start + 20s}}));
    EXPECT_EQ(dates.confirmed,
              (std::map<std::int64_t, std::chrono::system_clock::time_point>{{2, start + 10s}}));
    EXPECT_EQ(dates.unconfirmed,
              (std::map<std::int64_t, std::chrono::system_clock::time_point>{{3, start + 20s}}));

    // The bound is inclusive: an anchor begun exactly at the moment asked about counts, one begun
    // a second before it does not.
    EXPECT_TRUE(recoveryGenerationDateIsOnOrAfter(*dates.all.find(2), start + 10s));
    EXPECT_FALSE(recoveryGenerationDateIsOnOrAfter(*dates.all.find(2), start + 11s));

    // Only a generation newer than every confirmed one holds up work that makes another checkpoint.
    const struct {
        // Pending generation 6 below confirmed 7 holds up nothing, while 8 above confirmed 7 does.
        // With no confirmed generation at all, a single waiting one is enough.
        std::vector<TessellariumRecoveryAnchorJournalEntry> entries;
        bool confirming;
    } cases[] = {
        {{}, false},
        {{entryOf(7, "confirmed"), entryOf(8, "broadcasted")}, true},
        {{entryOf(6, "pendingBroadcastRetry"), entryOf(7, "confirmed")}, false},
        {{entryOf(4, "journaledForBroadcast")}, true},
        {{entryOf(7, "confirmed")}, false},
    };
    // The message guards back() because the first case has no entries; the last entry is the
    // newest here as the lists are written in ascending order.
    for (const auto& c : cases)
        EXPECT_EQ(isNewerRecoveryGenerationConfirming(anchorJournalGenerationDates(c.entries)), c.confirming)
            << c.entries.size() << " entries, newest generation "
            << (c.entries.empty() ? 0 : c.entries.back().generation);
}

} // namespace
} // namespace tess
