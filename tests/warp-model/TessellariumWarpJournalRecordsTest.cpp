/*
 * Checks the JSON in which Zira journals, cleanup records and failure records are kept: values are
 * encoded, decoded and compared with the original, and damaged documents must be refused with an
 * EngineDecodingError. Most damage is done by parsing encoded bytes, changing one field and
 * writing the document back through bytesOf, so that field alone explains the refusal.
 * pendingRecord and localJournal give a fresh valid sample on each call. The last two tests leave
 * JSON aside and check how file identities compare and how the runtime state starts and names its
 * cases.
 */
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "engine/model/EngineJSON.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include "tests/warp-model/WarpModelSamples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tess {
namespace {

using engine::Json;
using test::kTime;

// The three times differ by a second each and the optional error text is set, so a codec that
// swaps two times or drops the text fails the round trip.
TessellariumWarpPendingRemoteDestructionRecord pendingRecord()
{
    TessellariumWarpPendingRemoteDestructionRecord record;
    record.manifest = test::sampleManifest();
    record.restoredEntryCount = 4;
    record.destinationRootPath = test::kRoot;
    record.mutationCompletedAt = kTime;
    record.redundancySettings = {10, 20};
    record.observedRecoveryGenerations = {3, 4};
    record.createdAt = kTime + std::chrono::seconds(1);
    record.updatedAt = kTime + std::chrono::seconds(2);
    record.lastErrorDescription = "The daemon was not ready.";
    record.destructionReason = TessellariumWarpRemoteDestructionReason::customerDelete;
    return record;
}

TessellariumWarpLocalMutationJournal localJournal()
{
    return test::sampleLocalMutationJournal();
}

// Turns an edited document back into the bytes the decoders take.
std::vector<std::uint8_t> bytesOf(const Json& json)
{
    return engine::canonicalJSONBytes(json);
}

TEST(WarpJournalRecords, RoundTripEveryRecordAndLeaveAbsentOptionalsOut)
{
    TessellariumWarpPendingRemoteDestructionJournal pending{1, {pendingRecord()}};
    EXPECT_EQ(
        decodeWarpPendingRemoteDestructionJournalJSON(encodeWarpPendingRemoteDestructionJournalJSON(pending)),
        pending);

    auto quiet = pendingRecord();
    // An empty optional must leave no key at all, not a null. The parsed document is checked for
    // that, because a round trip alone would pass with either form.
    quiet.lastErrorDescription.reset();
    const auto quietBytes = encodeWarpPendingRemoteDestructionRecordJSON(quiet);
    EXPECT_FALSE(engine::parseEngineJSON(quietBytes).contains("lastErrorDescription"));
    EXPECT_EQ(decodeWarpPendingRemoteDestructionRecordJSON(quietBytes), quiet);

    const auto journal = localJournal();
    EXPECT_EQ(decodeWarpLocalMutationJournalJSON(encodeWarpLocalMutationJournalJSON(journal)), journal);
    auto unstaged = journal;
    unstaged.stagingRootPath.reset();
    const auto unstagedBytes = encodeWarpLocalMutationJournalJSON(unstaged);
    EXPECT_FALSE(engine::parseEngineJSON(unstagedBytes).contains("stagingRootPath"));
    EXPECT_EQ(decodeWarpLocalMutationJournalJSON(unstagedBytes).stagingRootPath, std::nullopt);

}

TEST(WarpJournalRecords, RefuseMissingOrUnknownValuesAndEmbeddedManifestFaults)
{
    auto noReason = engine::parseEngineJSON(encodeWarpPendingRemoteDestructionRecordJSON(pendingRecord()));
    // The reason has no default: a record without one is refused.
    noReason.erase("destructionReason");
    EXPECT_THROW(decodeWarpPendingRemoteDestructionRecordJSON(bytesOf(noReason)),
                 engine::EngineDecodingError);

    auto oldManifest = engine::parseEngineJSON(encodeWarpLocalMutationJournalJSON(localJournal()));
    // The fault sits in the embedded manifest, yet the error must give its path from the top of
    // the journal, "manifest.version", and keep the manifest's own sentence.
    oldManifest["manifest"]["version"] = 3;
    try {
        decodeWarpLocalMutationJournalJSON(bytesOf(oldManifest));
        // Reached when the decoder accepts the journal. FAIL records the failure and returns from
        // the test.
        FAIL();
    } catch (const engine::EngineDecodingError& error) {
        EXPECT_EQ(error.codingPath(), "manifest.version");
        EXPECT_EQ(error.description(), "Unsupported Zira manifest version 3.");
    }
    auto unknownKind = engine::parseEngineJSON(encodeWarpLocalMutationJournalJSON(localJournal()));
    // Differs from the case name customerDelete by one capital, so names must match exactly in
    // letter case.
    unknownKind["kind"] = "customerdelete";
    EXPECT_THROW(decodeWarpLocalMutationJournalJSON(bytesOf(unknownKind)), engine::EngineDecodingError);
}

TEST(WarpJournalRecords, KeepFailureRecordsInTheSettingsForm)
{
    // The quotes in the first description exercise escaping, and the 1500 ms in the second time
    // show that fractions of a second survive the round trip.
    const std::vector<TessellariumWarpForegroundFailureRecord> records = {
        {1, TessellariumWarpForegroundFailureKind::upload, "Upload \"x\" failed.", kTime},
        {1, TessellariumWarpForegroundFailureKind::remoteDestructionJournal, "Cleanup failed.",
         kTime + std::chrono::milliseconds(1500)}};
    const auto bytes = encodeWarpForegroundFailureRecordsJSON(records);
    const std::string text(bytes.begin(), bytes.end());
    // Pins the order of the keys as well as their values. The comparison stops within the time's
    // number, so the way that number ends is left open.
    EXPECT_TRUE(text.starts_with("[{\"version\":1,\"kind\":\"upload\",\"description\":\"Upload \\\"x\\\" "
                                 "failed.\",\"recordedAt\":788961600"));
    EXPECT_EQ(decodeWarpForegroundFailureRecordsJSON(bytes), records);
    // 1e300 is a valid JSON number but far beyond what a 64-bit count of clock ticks can hold, so
    // it must be refused before it is converted. The other fields are valid.
    EXPECT_THROW(decodeWarpForegroundFailureRecordsJSON(bytesOf(Json::array(
                     {{{"version", 1}, {"kind", "upload"}, {"description", "x"}, {"recordedAt", 1e300}}}))),
                 engine::EngineDecodingError);
    // A kind added to the list, or a new last one, has to be reflected here.
    EXPECT_EQ(allWarpForegroundFailureKinds().size(), 7u);
    EXPECT_EQ(rawValue(allWarpForegroundFailureKinds().back()), "remoteDestructionJournal");
}

TEST(WarpJournalRecords, TellLocalFileIdentitiesApartByTheirStatusChangeTime)
{
    TessellariumWarpLocalFileIdentity a{1, 2, 1, 10, 100, 200, 50, 501, 20, 0644, 0};
    auto b = a;
    // The sixth value above, 200, is the status change time. One nanosecond more makes the
    // identities differ while all else agrees, and setting it back makes them equal again.
    b.statusChangeTimeNanoseconds = 201;
    EXPECT_NE(a, b);
    b.statusChangeTimeNanoseconds = 200;
    EXPECT_EQ(a, b);
}

TEST(WarpRuntimeState, StartsIdleAndReadsStagesAndReasonsByTheirCaseNames)
{
    // Nothing is assigned, so the values below are the defaults a fresh state shows before
    // anything has run.
    const TessellariumWarpRuntimeState state;
    EXPECT_EQ(state.currentOperationTitle, "Idle");
    EXPECT_EQ(state.currentOperationDetail, "No Zira operation is running.");
    EXPECT_EQ(state.presentationStage, TessellariumWarpPresentationStage::idle);
    EXPECT_FALSE(state.requestBlockReason);
    EXPECT_EQ(state.fileProviderDomainStatus, "Not registered");
    EXPECT_EQ(state.fileProviderDomainCondition, TessellariumWarpFileProviderDomainCondition::notReady);
    EXPECT_EQ(state.fileProviderDomainIdentifier, "warped-files");
    EXPECT_EQ(state.fileProviderRootName, "Warped Files");
    EXPECT_TRUE(state.isFileProviderDomainHidden);
    EXPECT_EQ(state.pendingRemoteDestructionStatus, "None");
    EXPECT_TRUE(state.knownWarpedFolders.empty());

    EXPECT_EQ(tessellariumWarpPresentationStage("recoveryCheckpoint"),
              TessellariumWarpPresentationStage::recoveryCheckpoint);
    EXPECT_EQ(rawValue(TessellariumWarpPresentationStage::replacingLocalFolder), "replacingLocalFolder");
    EXPECT_EQ(rawValue(TessellariumWarpPresentationStage::failed), "failed");
    // "Idle" is the title shown for the operation, while the stage is named "idle". An unknown
    // name gives an empty result here, as it does for block reasons below.
    EXPECT_FALSE(tessellariumWarpPresentationStage("Idle"));
    EXPECT_EQ(tessellariumWarpRequestBlockReason("unownedWarpData"),
              TessellariumWarpRequestBlockReason::unownedWarpData);
    EXPECT_FALSE(tessellariumWarpRequestBlockReason("tooMany"));

    // The error carries both the sentence for the reader and the reason for code that branches on
    // it.
    const TessellariumWarpRequestValidationError error(TessellariumWarpRequestBlockReason::invalidFolder,
                                                       "Docs has no files to Zira.");
    EXPECT_STREQ(error.what(), "Docs has no files to Zira.");
    EXPECT_EQ(error.reason(), TessellariumWarpRequestBlockReason::invalidFolder);
}

} // namespace
} // namespace tess
