/*
 * Turns small queues of whole and split uploads into option lists and checks what
 * fallbackBatchSelection picks from them. The option lists run parallel to the queue, one per
 * upload in the same order. The choices that come back are parallel too: an index into each
 * upload's options, where 0 takes nothing.
 */
#include "engine/publication/BackupEngineQueuedUploads.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tess {
namespace {

// Parts are equal and contiguous: 300 in 3 gives offsets 0, 100 and 200. A size that does not
// divide evenly would leave its remainder in no part. With 0 parts the loop never runs, so nothing
// is divided by zero.
BackupEngineQueuedUpload fallbackUpload(std::int64_t size, int parts)
{
    BackupEngineQueuedUpload upload;
    upload.sourcePath = "/src/f" + std::to_string(size);
    upload.payloadKey = "payload_f";
    upload.size = size;
    for (int i = 0; i < parts; ++i)
        upload.payloadParts.push_back({"payload_f_part_00000" + std::to_string(i + 1), i * (size / parts),
                                       size / parts, std::nullopt});
    return upload;
}

TEST(QueuedUploads, TheFallbackTakesTheHeadOfTheQueueAndNothingElse)
{
    const auto whole = fallbackUpload(500, 0);
    const auto split = fallbackUpload(300, 3);
    struct Row {
        std::vector<BackupEngineQueuedUpload> queue;
        std::uint64_t budget;
        std::vector<std::size_t> choices;
        std::int64_t bytes;
        std::int64_t files;
    };
    // Both uploads together need 800 of the 1000 budget, so lack of room is not why the second
    // stays at 0.
    const std::vector<Row> rows = {
        {{whole, split}, 1000, {1, 0}, 500, 1},
        // The head's first option is its first part, whatever more would fit.
        {{split, whole}, 1000, {1, 0}, 100, 1},
    };
    for (const auto& row : rows) {
        std::vector<std::vector<BackupEngineQueuedUploadBatchOption>> options;
        for (const auto& upload : row.queue)
            options.push_back(batchOptions(upload, row.budget));
        const auto selection = fallbackBatchSelection(row.queue, options);
        EXPECT_EQ(selection.choices, row.choices);
        EXPECT_EQ(selection.bytesUsed, row.bytes);
        EXPECT_EQ(selection.selectedFileCount, row.files);
    }
    // A head with nothing to take is left alone; empty lists are refused.
    std::vector<std::vector<BackupEngineQueuedUploadBatchOption>> nothing = {{BackupEngineQueuedUploadBatchOption{}}};
    EXPECT_EQ(fallbackBatchSelection({whole}, nothing), (BackupEngineFallbackBatchSelection{0, 0, {0}}));
    EXPECT_THROW(fallbackBatchSelection({}, nothing), std::invalid_argument);
    EXPECT_THROW(fallbackBatchSelection({whole}, {}), std::invalid_argument);
}

} // namespace
} // namespace tess
