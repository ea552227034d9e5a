#include "warp/controller/TessellariumWarpDeletion.h"

#include "core/BackupEngineError.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "platform/base/AtomicFile.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp-model/WarpModelSamples.h"
#include "tests/warp/WarpTestGate.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// The sample Zira moved under the test's folder.
TessellariumWarpManifest manifestRootedAt(const std::filesystem::path& folder)
{
    auto manifest = test::sampleManifest();
    const auto rebase = [&](std::string& path) { path = folder.string() + path.substr(test::kRoot.size()); };
    manifest.originalFolderPath = folder.string();
    rebase(manifest.rootMetadata.relativePath);
    for (auto& entry : manifest.entries) {
        rebase(entry.relativePath);
        if (entry.hardLinkPrimaryPath)
            rebase(*entry.hardLinkPrimaryPath);
    }
    for (auto& sample : manifest.verificationSampleRelativePaths)
        rebase(sample);
    manifest.status = TessellariumWarpStatus::replaced;
    return manifest;
}

struct WarpDeletion : ::testing::Test {
    test::TemporaryDirectory folder;
    test::WarpTestGate gating{folder.path()};
    Published<TessellariumWarpRuntimeState> state;
    std::filesystem::path docs = folder.path() / "Docs";
    TessellariumWarpManifest manifest = manifestRootedAt(docs);
    bool frozen = false;
    std::function<void()> whileLoading;
    std::optional<TessellariumWarpManifest> markerRead; // what the marker check reads; none: refused
    std::vector<std::string> steps;
    std::optional<TessellariumWarpLocalMutationJournal> journal;
    bool commitFails = false;
    std::vector<std::string> log;

    std::unique_ptr<TessellariumWarpDeletion> deletion =
        std::make_unique<TessellariumWarpDeletion>(TessellariumWarpDeletion::Needs{
            state,
            *gating.gate,
            [this] { return frozen; },
            [](const std::string&) { return false; },
            [](const std::string&) {},
            [](const std::string&) {},
            [] { return TessellariumWarpBackupActivity{}; },
            [this](std::string key) -> QCoro::Task<TessellariumWarpManifest> {
                steps.push_back("load " + key.substr(key.rfind('_') + 1));
                if (whileLoading)
                    whileLoading();
                co_return TessellariumWarpManifest(manifest); // a copy: the fixture keeps its own
            },
            [this](std::chrono::duration<double> timeout) {
                steps.push_back("lock " + std::to_string(static_cast<int>(timeout.count())));
                return acquireWarpMutationLock(timeout, folder.path() / "Zira");
            },
            [this](TessellariumWarpManifest m, std::filesystem::path original,
                   TessellariumWarpSharedMutationLock&) -> QCoro::Task<TessellariumWarpDeletionOutcome> {
                steps.push_back("remove record of " + original.filename().string());
                co_return TessellariumWarpDeletionOutcome{m.manifestKey, m.originalFolderPath, true, true};
            },
            [this](const TessellariumWarpManifest&, const std::string& title) {
                steps.push_back("durable " + title);
            },
            [this](const std::filesystem::path& marker) {
                if (!markerRead)
                    throw BackupEngineError::stageFailed("Zira restore", marker.filename().string() +
                                                                             " is not ready to restore yet.");
                return *markerRead;
            },
            [this](const TessellariumWarpLocalMutationJournal& j) {
                steps.push_back("journal");
                journal = j;
            },
            [this](TessellariumWarpLocalMutationJournal j) -> QCoro::Task<void> {
                steps.push_back("commit");
                if (commitFails)
                    throw BackupEngineError::stageFailed("Zira local state", "The tombstone was not saved.");
                removeItemMakingTreeWritable(j.localDeleteCandidatePath);
                co_return;
            },
            [] {
                return RenterdUploadRedundancySettings{10, 20};
            },
            [this](const std::filesystem::path& changed) { steps.push_back("changed " + changed.string()); },
            [this] { steps.push_back("refresh"); },
            [this](std::chrono::system_clock::time_point, double delay) {
                steps.push_back("schedule " + std::to_string(static_cast<int>(delay)));
            },
            [] { return std::optional<std::string>(); },
            [this](const std::string& kind, const std::string& message) {
                log.push_back(kind + ": " + message);
            }});

    void makeMarker(const TessellariumWarpManifest& named)
    {
        std::filesystem::create_directories(docs);
        test::writeFileBytes(docs / kWarpedMarkerFileName, encodeWarpManifestJSON(named));
        markerRead = named;
    }
    std::string failure()
    {
        return test::failureTextOf(
            [&] { (void)test::runSync(deletion->deleteWarpedFiles(manifest.manifestKey)); });
    }
    std::filesystem::path staging() const
    {
        return TessellariumWarpDeletion::stagingFolder(docs, manifest.warpID);
    }
};

TEST_F(WarpDeletion, AMatchingMarkerIsJournaledMovedAsideAndCommitted)
{
    makeMarker(manifest);
    // A read-only tree an earlier attempt left at the staging name goes first.
    std::filesystem::create_directories(staging() / "inner");
    test::writeFileBytes(staging() / "inner" / "left.txt", std::string_view("x"));
    std::filesystem::permissions(staging() / "inner",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto outcome = test::runSync(deletion->deleteWarpedFiles(manifest.manifestKey));

    EXPECT_EQ(outcome, (TessellariumWarpDeletionOutcome{manifest.manifestKey, docs.string(), true, true}));
    EXPECT_FALSE(itemExists(docs));
    EXPECT_FALSE(itemExists(staging()));
    EXPECT_EQ(staging().filename().string(), ".Docs.tessellarium-delete-" + manifest.warpID);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "load " + manifest.warpID + ".json.lzfse", "lock 10", "durable Delete Warped Files",
                         "journal", "commit", "changed " + folder.path().string(), "refresh", "schedule 1"}));
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->kind, TessellariumWarpLocalMutationKind::customerDelete);
    EXPECT_EQ(journal->destinationRootPath, docs.string());
    EXPECT_EQ(journal->localDeleteCandidatePath, staging().string());
    EXPECT_FALSE(journal->stagingRootPath);
    EXPECT_EQ(journal->redundancySettings, (RenterdUploadRedundancySettings{10, 20}));
    EXPECT_EQ(state.get().currentOperationTitle, "Zira deleted");
    EXPECT_EQ(state.get().currentOperationDetail, "Deleted Docs. Remote cleanup is safely queued.");
    EXPECT_EQ(state.get().presentationStage, TessellariumWarpPresentationStage::completed);
    EXPECT_FALSE(state.get().currentManifestKey);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "action: ZIRE deleted Zira Docs from the original location. Remote objects "
                       "remain protected until two newer recovery checkpoints confirm."}));
    EXPECT_EQ(gating.gate->state().activeKind, TessellariumOperationKind::idle);
}

TEST_F(WarpDeletion, RefusalsLeaveTheMarkerFolderAndGiveTheGateBack)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string sentence; // empty: the incomplete Zira's record is removed instead
    };
    auto otherKey = manifest;
    otherKey.manifestKey += ".other";
    const std::vector<Case> cases = {
        {"no marker, verified",
         [&] {
             manifest.status = TessellariumWarpStatus::verified;
             std::filesystem::create_directories(docs);
         },
         ""},
        {"no marker, needs attention",
         [&] {
             manifest.status = TessellariumWarpStatus::needsAttention;
             std::filesystem::create_directories(docs);
         },
         ""},
        {"no marker, replaced", [&] { std::filesystem::create_directories(docs); },
         "Zira restore failed. Docs is not ready to restore yet."},
        {"marker of another key", [&] { makeMarker(otherKey); },
         "Delete Warped Files failed. The original marker no longer matches the selected Zira. Nothing was "
         "deleted."},
        {"freeze begins while the manifest loads",
         [&] {
             makeMarker(manifest);
             whileLoading = [&] { frozen = true; };
         },
         "Fresh Installation owner freeze failed. Deleting a Zira is unavailable while the exact Fresh "
         "Installation "
         "transaction preserves owner state."},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(docs);
        manifest = manifestRootedAt(docs);
        markerRead.reset();
        whileLoading = {};
        frozen = false;
        steps.clear();
        c.arrange();
        if (c.sentence.empty()) {
            const auto outcome = test::runSync(deletion->deleteWarpedFiles(manifest.manifestKey));
            EXPECT_TRUE(outcome.isRemoteCleanupQueued) << c.what;
            EXPECT_EQ(steps.back(), "remove record of Docs") << c.what;
        } else {
            EXPECT_EQ(failure(), c.sentence) << c.what;
        }
        EXPECT_TRUE(itemExists(docs)) << c.what;
        EXPECT_FALSE(journal) << c.what;
        EXPECT_EQ(gating.gate->state().activeKind, TessellariumOperationKind::idle) << c.what;
    }
}

// Once the journal is written, a failed move or commit is passed on and leaves the journal for the
// start-up reconciliation, which finishes the deletion: nothing is undone by guesswork here.
TEST_F(WarpDeletion, AFailedMoveOrCommitIsPassedOnAndLeavesTheJournalForReconciliation)
{
    makeMarker(manifest);
    setMoveRenameFailuresForTesting(1, EIO);
    EXPECT_EQ(failure(), std::system_error(EIO, std::generic_category(), docs.string()).what());
    setMoveRenameFailuresForTesting(0);
    ASSERT_TRUE(journal) << "the journal came first";
    EXPECT_TRUE(itemExists(docs / kWarpedMarkerFileName));
    EXPECT_FALSE(itemExists(staging()));
    EXPECT_EQ(steps.back(), "journal");
    EXPECT_EQ(gating.gate->state().activeKind, TessellariumOperationKind::idle);

    journal.reset();
    steps.clear();
    commitFails = true;
    EXPECT_EQ(failure(), "Zira local state failed. The tombstone was not saved.");
    ASSERT_TRUE(journal);
    EXPECT_FALSE(itemExists(docs));
    EXPECT_TRUE(itemExists(staging() / kWarpedMarkerFileName))
        << "the moved marker waits for the reconciliation";
    EXPECT_EQ(steps.back(), "commit");
    EXPECT_EQ(log, (std::vector<std::string>{
                       "error: Zira deletion is safely journaled but needs local-state reconciliation: Zira "
                       "local state failed. The tombstone was not saved.. Remote data remains protected."}));
    // What was shown when the local change began stays: the failure is the caller's to present.
    EXPECT_EQ(state.get().currentOperationTitle, "Deleting Zira");
    EXPECT_EQ(gating.gate->state().activeKind, TessellariumOperationKind::idle);
}

} // namespace
} // namespace tess
