/*
 * Checks how a pending snapshot, renterd's slab buffer state, the size of the unpublished delta
 * and the clock become a decision to publish, a reason for it and the sentences shown with it.
 * Small builders fill in just the fields a test needs, and the current time is an argument, so no
 * daemon and no waiting are involved. The decision table places values at a limit and just beside
 * it. The later tests cover the wording, the counts shown for a pending snapshot and the summary
 * of payloads that are still absent.
 */
#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"

#include "core/TessellariumActivityLogEntry.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

namespace tess {
namespace {

using Clock = std::chrono::system_clock;
using Reason = BackupEngineSnapshotPublicationReason;
// Limits are given in binary units while the sentences print decimal ones: 80 MiB less one byte is
// 83,886,079 bytes, which reads as 83.9 MB.
constexpr std::uint64_t kMiB = 1048576;

// Leaves entries and the slab fill fraction unset. The deadline the tests expect lies 86,400
// seconds after the time given here.
BackupEnginePendingSnapshotState pendingAt(Clock::time_point firstChange)
{
    BackupEnginePendingSnapshotState pending;
    pending.capturedAt = firstChange;
    pending.firstPendingChangeAt = firstChange;
    pending.lastScanFinishedAt = firstChange;
    return pending;
}

// The flag hasBufferedSlabs follows the complete count, not bufferedBytes, so buffers(5000) has
// staged bytes with the flag off. A test that wants the flag by itself sets it afterwards.
RenterdPackedSlabBufferSnapshot buffers(std::int64_t bufferedBytes, std::uint64_t unfinished = 0,
                                        std::int64_t complete = 0)
{
    RenterdPackedSlabBufferSnapshot snapshot;
    snapshot.bufferedBytes = bufferedBytes;
    snapshot.totalUnfinishedObjectsSize = unfinished;
    snapshot.completeSlabBufferCount = complete;
    snapshot.hasBufferedSlabs = complete > 0;
    return snapshot;
}

TEST(PendingSnapshotPublicationStatus, BoundaryTable)
{
    const auto first = Clock::time_point{} + 1'700'000'000s;
    const auto deadline = first + 86400s;
    // Reports zero bytes but has the flag set. The flag alone must keep the queue from counting as
    // drained, since buffers(0, 4096) with an empty delta is ready.
    auto bufferHeld = buffers(0);
    bufferHeld.hasBufferedSlabs = true;
    const struct Row {
        const char* name;
        Clock::time_point now;
        // Empty means there is no buffer state from the daemon. The deadline must still force
        // publication then, so an unreachable daemon cannot hold a snapshot back for good.
        std::optional<RenterdPackedSlabBufferSnapshot> slabs;
        // Empty buffers count as drained only together with an empty delta: buffers(0) with one
        // payload of 10 bytes has to wait, because the staged state may not show that payload yet.
        std::uint64_t deltaBytes;
        std::int64_t deltaPayloads;
        // The gate is two slabs, and a slab takes 4 MiB per shard: 10 shards give 2 x 40 = 80 MiB,
        // 20 give 160 and 30 give 240. Zero shards and 2^42 shards both use the 80 MiB gate; 2^42
        // times 4 MiB is 2^64, one more than a 64-bit unsigned integer can hold.
        std::int64_t shards;
        bool ready;
        // Set exactly in the rows that are ready, so a status that waits must not carry a reason.
        std::optional<Reason> reason;
    } rows[] = {
        {"deadline reached without daemon state", deadline, std::nullopt, 0, 5, 10, true, Reason::deadlineForced},
        {"one second before the deadline", deadline - 1s, std::nullopt, 0, 0, 10, false, std::nullopt},
        {"drained at 4096 staged bytes", first, buffers(4096), 0, 0, 10, true, Reason::scanQueueDrained},
        {"4097 staged bytes wait", first, buffers(4097), 0, 0, 10, false, std::nullopt},
        {"unfinished bytes wait", first, buffers(0, 4097), 0, 0, 10, false, std::nullopt},
        {"80 MiB minus one byte", first, buffers(5000), 80 * kMiB - 1, 3, 10, false, std::nullopt},
        {"exactly 80 MiB", first, buffers(5000), 80 * kMiB, 3, 10, true, Reason::thresholdReached},
        {"two complete buffers", first, buffers(5000, 0, 2), 10, 1, 10, true, Reason::thresholdReached},
        {"30 shards below 240 MiB", first, buffers(5000), 240 * kMiB - 1, 3, 30, false, std::nullopt},
        {"30 shards at 240 MiB", first, buffers(5000), 240 * kMiB, 3, 30, true, Reason::thresholdReached},
        {"0 shards at 80 MiB", first, buffers(5000), 80 * kMiB, 3, 0, true, Reason::thresholdReached},
        {"huge shard count at 80 MiB", first, buffers(5000), 80 * kMiB, 3, std::int64_t{1} << 42, true,
         Reason::thresholdReached},
        {"past the deadline with staged data", deadline + 1s, buffers(90 * kMiB, 5000, 1), 10, 1, 10, true,
         Reason::deadlineForced},
        {"drained at 4096 unfinished bytes", first, buffers(0, 4096), 0, 0, 10, true, Reason::scanQueueDrained},
        {"a slab buffer above 4096 bytes waits", first, bufferHeld, 0, 0, 10, false, std::nullopt},
        {"payloads fed, nothing staged yet", first, buffers(0), 10, 1, 10, false, std::nullopt},
        // The delta's slabs and the daemon's complete buffers are two views of one data: the larger counts.
        {"one slab of delta and one complete buffer", first, buffers(5000, 0, 1), 40 * kMiB, 2, 10, false,
         std::nullopt},
        {"20 shards below 160 MiB", first, buffers(5000), 160 * kMiB - 1, 3, 20, false, std::nullopt},
        {"20 shards at 160 MiB", first, buffers(5000), 160 * kMiB, 3, 20, true, Reason::thresholdReached},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto status = makePendingSnapshotPublicationStatus(pendingAt(first), row.slabs, row.deltaBytes,
                                                                 row.deltaPayloads, row.shards, row.now);
        EXPECT_EQ(status.isReadyToPublish, row.ready);
        EXPECT_EQ(status.publicationReason, row.reason);
        // The deadline is reported in every row, whether or not the snapshot is ready and whether
        // or not buffer state was given.
        EXPECT_EQ(status.forcedPublicationDeadlineAt, deadline);
    }
}

TEST(PendingSnapshotPublicationStatus, Sentences)
{
    const auto first = Clock::time_point{} + 1'700'000'000s;
    const auto deadlineText = formatActivityLogTimestamp(first + 86400s);

    // One byte short of two slabs leaves one whole slab of 40 MiB. The sentence takes that count
    // from the delta, as this buffer snapshot reports no complete buffer.
    auto status = makePendingSnapshotPublicationStatus(pendingAt(first), buffers(5000), 80 * kMiB - 1, 3, 10, first);
    EXPECT_EQ(status.statusDescription,
              "The unpublished delta is 83.9 MB across 3 payload(s). Renterd currently has 1 full slab staged "
              "locally, so the scan is still below the 2 full slabs upload gate.");
    EXPECT_EQ(status.projectedNextPublicationDescription,
              "Wait for the 2 full slabs upload gate or fallback at " + deadlineText + ".");

    status = makePendingSnapshotPublicationStatus(pendingAt(first), buffers(0), 1234, 1, 10, first);
    EXPECT_EQ(status.statusDescription, "The unpublished delta is 1 KB across 1 payload(s). Tessellarium has fed "
                                        "renterd but is still waiting for renterd's staged-state snapshot to settle.");

    // One incomplete buffer filled to 0.37 adds the "37.0% tail" to the sentence. The same delta
    // without such a buffer, further down, gets the sentence without the tail.
    auto withTail = buffers(5000);
    withTail.incompleteSlabBufferCount = 1;
    withTail.minimumIncompleteFillFraction = 0.37;
    withTail.minimumIncompleteMaxSize = 41943040;
    status = makePendingSnapshotPublicationStatus(pendingAt(first), withTail, 90 * kMiB, 3, 10, first);
    EXPECT_EQ(status.statusDescription, "The accepted scan reached 2 full slabs. Tessellarium is clearing all staged "
                                        "data including the 37.0% tail to hosts before finalizing.");
    EXPECT_EQ(status.currentWorkingSlabTargetBytes, 41943040);
    EXPECT_EQ(status.minimumSlabFillFraction, 0.37);

    status = makePendingSnapshotPublicationStatus(pendingAt(first), buffers(5000), 90 * kMiB, 3, 10, first);
    EXPECT_EQ(status.statusDescription, "The accepted scan reached 2 full slabs. Tessellarium is clearing all staged "
                                        "data to hosts before finalizing.");

    // With no buffer state the fill fraction stored in the pending snapshot is reported, whereas
    // above the daemon's 0.37 was. The projected text then speaks of the fallback deadline instead
    // of the slab gate.
    auto pending = pendingAt(first);
    pending.minimumSlabFillFraction = 0.5;
    status = makePendingSnapshotPublicationStatus(pending, std::nullopt, 0, 0, 10, first);
    EXPECT_EQ(status.minimumSlabFillFraction, 0.5);
    EXPECT_EQ(status.projectedNextPublicationDescription,
              "If staged slab fill stays low, renterd's fallback deadline is " + deadlineText + ".");
}

// These texts appear inside longer sentences, so zero, the singular "byte" and the singular "slab"
// each need their own form. Larger sizes divide by powers of 1000.
TEST(PendingSnapshotPublicationStatus, ByteCountsAndSlabTexts)
{
    EXPECT_EQ(formattedFileByteCount(0), "Zero KB");
    EXPECT_EQ(formattedFileByteCount(1), "1 byte");
    EXPECT_EQ(formattedFileByteCount(999), "999 bytes");
    EXPECT_EQ(formattedFileByteCount(12'300'000), "12.3 MB");
    EXPECT_EQ(formattedFileByteCount(1'230'000'000), "1.23 GB");
    EXPECT_EQ(fullSlabText(0), "0 full slabs");
    EXPECT_EQ(fullSlabText(1), "1 full slab");
}

TEST(PendingSnapshotPublicationStatus, PresentationCountsFilesOnly)
{
    const auto first = Clock::time_point{} + 1'700'000'000s;
    auto pending = pendingAt(first);
    BackupEngineSnapshotEntry file;
    file.path = "/a";
    file.size = 10;
    // A negative size still counts as a file but adds no bytes: /a and /b give 2 files and 10
    // bytes, not 6. The folder's 4096 bytes and the symlink are left out of both numbers.
    auto negative = file;
    negative.path = "/b";
    negative.size = -4;
    auto folder = file;
    folder.path = "/c";
    folder.kind = BackupEngineSnapshotEntryKind::directory;
    folder.size = 4096;
    auto link = file;
    link.path = "/d";
    link.kind = BackupEngineSnapshotEntryKind::symlink;
    pending.entries = {file, negative, folder, link};
    const auto status = makePendingSnapshotPublicationStatus(pending, buffers(0), 0, 0, 10, first);
    const auto shown = pendingSnapshotPresentation(&pending, status, 0, 0);
    EXPECT_TRUE(shown.pendingSnapshotExists);
    EXPECT_EQ(shown.pendingSnapshotLogicalBytesUsed, 10u);
    EXPECT_EQ(shown.pendingSnapshotFileCount, 2);
    EXPECT_TRUE(shown.pendingSnapshotReadyToPublish);
    EXPECT_EQ(shown.pendingSnapshotPublishReason, "scanQueueDrained");

    // Without a pending snapshot the result is the default presentation, even though the status
    // passed in is ready and the last two arguments are not zero.
    EXPECT_EQ(pendingSnapshotPresentation(nullptr, status, 5, 5), BackupEnginePendingSnapshotPresentation{});
}

// What publication adds: each absent key once however many entries name it (a hard link, a shared
// part), an entry's size once however many of its keys are absent, files only.
TEST(PendingSnapshotPublicationStatus, MissingPayloadsCountEachAbsentKeyAndEntryOnce)
{
    // Parts get offsets 0, 1, 2 in the order given, which need not be key order. Their lengths do
    // not add up to the entry's size, so the expected 100 bytes for /d can only come from the
    // entry itself.
    const auto file = [](std::string path, std::int64_t size, std::optional<std::string> key,
                         std::vector<std::string> parts = {}) {
        BackupEngineSnapshotEntry entry;
        entry.path = std::move(path);
        entry.kind = BackupEngineSnapshotEntryKind::file;
        entry.size = size;
        entry.payloadKey = std::move(key);
        std::int64_t offset = 0;
        for (auto& part : parts)
            entry.payloadParts.push_back({std::move(part), offset++, 1, std::nullopt});
        return entry;
    };
    BackupEnginePendingSnapshotState pending;
    // A directory with a key of its own: k9 is in none of the present sets, yet it must add
    // neither a key nor its 4096 bytes.
    auto folder = file("/f", 4096, "k9");
    folder.kind = BackupEngineSnapshotEntryKind::directory;
    // A split file's parts stand for its key, which is not looked up.
    pending.entries = {file("/a", 10, "k1"),
                       file("/b", 5, "k1"),
                       file("/c", 7, "k2"),
                       file("/d", 100, "whole", {"p3", "p1", "p2"}),
                       file("/e", 3, std::nullopt, {"p1"}),
                       folder,
                       file("/g", 4, std::nullopt),
                       file("/h", -4, "k3")};
    // With nothing present the bytes are 10 + 5 + 7 + 100 + 3 = 125, with /h's negative size
    // adding none, and the keys are k1, k2, k3, p1, p2 and p3. With k2 and p2 present /c drops
    // out, leaving 118, while /d stays because p1 and p3 are absent. When p2 alone is absent, /d
    // still counts its full 100 bytes.
    const struct {
        std::set<std::string> present;
        std::uint64_t bytes;
        std::int64_t keys;
    } cases[] = {
        {{}, 125, 6},
        {{"k2", "p2"}, 118, 4},
        {{"k1", "k2", "k3", "p1", "p3"}, 100, 1},
        {{"k1", "k2", "k3", "p1", "p2", "p3"}, 0, 0},
    };
    for (const auto& c : cases) {
        const auto [bytes, keys] = pending.missingPayloadSummary(c.present);
        EXPECT_EQ(bytes, c.bytes) << c.present.size() << " present";
        EXPECT_EQ(keys, c.keys) << c.present.size() << " present";
    }
}

} // namespace
} // namespace tess
