/*
 * Runs whole retention passes over sealed snapshots and judges them by the returned report and by
 * the names left in the folder. `storeSnapshot` lays down a manifest with its payload files,
 * `prune` applies a policy at a fixed time, and `namesIn` reads back what survived. Refusals are
 * compared through `stageMessageOf`, which turns the error into one line of text. The passes use
 * the same seed that sealed the snapshots.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/BackupEngineError.h"
#include "tests/common-documents/SealedSnapshots.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace tess;
namespace fs = std::filesystem;

namespace retention_pass_test {

using FileIO = TessellariumCommonDocumentsBackupFileIO;
using Reason = BackupEngineRetentionReason;

constexpr std::string_view kSeed =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
// The single reference for creation times and for the pass itself, so `kNow - 10 * kDay` is
// exactly ten days old whenever the test runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
constexpr auto kDay = std::chrono::hours(24);

using test::commonDocumentsPayloadName;

// The digit selects the payload, so giving the same path and digit in two snapshots describes an
// unchanged document whose payload both of them share.
TessellariumCommonDocumentsBackupEntry documentIn(const std::string& path, char payloadDigit)
{
    return test::recordedCommonDocument(path, payloadDigit, payloadDigit);
}

// A sealed restore point of those documents made at `createdAt`, with a payload file for each.
void storeSnapshot(const fs::path& root, const std::string& id, CommonDocumentsDate createdAt,
                   std::vector<TessellariumCommonDocumentsBackupEntry> entries)
{
    test::storeSealedCommonDocumentsSnapshot(root, id, createdAt, std::move(entries), kSeed);
}

// Takes in hidden names as well, so a deletion journal left behind, whose name begins with a dot,
// would show up in the comparison.
std::set<std::string> namesIn(const fs::path& root)
{
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(root))
        names.insert(item.path().filename().string());
    return names;
}

TessellariumCommonDocumentsRetentionApplicationResult prune(const fs::path& root,
                                                            const BackupEngineRetentionPolicy& policy)
{
    return FileIO::applyRetention(root, {root}, policy, kNow,
                                  [] { return std::optional<std::string>(std::string(kSeed)); });
}

// Joins stage and message as "stage: message". Only `BackupEngineError` is caught; another
// exception leaves the function and fails the test, and a pass that succeeds gives "no error",
// which matches none of the expected texts.
std::string stageMessageOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const BackupEngineError& error) {
        return error.stageTitle() + ": " + error.message();
    }
    return "no error";
}

// Under keep-latest-only the newest stays, and so does its predecessor while a document it held is
// missing from the newest (for 30 days); the oldest goes, its payloads staying while the kept ones
// share them, and a payload no restore point names goes too.
TEST(CommonDocumentsRetentionPass, KeepLatestOnlyKeepsWhatARecentlyDeletedDocumentNeedsAndDropsTheRest)
{
    test::TemporaryDirectory folder;
    const auto root = folder.path() / ".Tessellarium";
    fs::create_directories(root);
    // The snapshots are 40, 10 and 1 days old. The first two hold the same documents and the
    // newest lacks y.txt, so the loss dates from one day ago and only the direct predecessor is
    // needed to recover it.
    storeSnapshot(root, "icloud_snapshot_a", kNow - 40 * kDay,
                  {documentIn("/d/x.txt", 'a'), documentIn("/d/y.txt", 'b')});
    storeSnapshot(root, "icloud_snapshot_b", kNow - 10 * kDay,
                  {documentIn("/d/x.txt", 'a'), documentIn("/d/y.txt", 'b')});
    storeSnapshot(root, "icloud_snapshot_c", kNow - 1 * kDay, {documentIn("/d/x.txt", 'a')});
    // No snapshot names payload 'f', so only the removal of unreferenced payloads can take it
    // away.
    test::writeFileBytes(root / commonDocumentsPayloadName('f'),
                         std::string_view("left by an interrupted run"));

    const auto result = prune(root, presetPolicy(BackupEngineRetentionPolicyPreset::mirror));
    EXPECT_EQ(result.report.prunedSnapshotCount, 1);
    // The one payload is 'f'. Dropping the oldest snapshot frees nothing, because the snapshot
    // after it still names both 'a' and 'b'.
    EXPECT_EQ(result.report.prunedPayloadCount, 1);
    // No journal existed before the pass, so the one counted here belongs to the snapshot the pass
    // itself removed: its deletion goes through a journal that is then completed.
    EXPECT_EQ(result.report.reconciledDeletionJournalCount, 1);
    ASSERT_EQ(result.snapshotSummaries.size(), 2u);
    EXPECT_EQ(result.snapshotSummaries[0].snapshotID, "icloud_snapshot_c");
    EXPECT_EQ(result.snapshotSummaries[1].snapshotID, "icloud_snapshot_b");
    EXPECT_EQ(result.snapshotSummaries[1].retentionReason, Reason::deletedFiles);
    ASSERT_TRUE(result.snapshotSummaries[1].deletedFileRecoveryInfo);
    EXPECT_EQ(result.snapshotSummaries[1].deletedFileRecoveryInfo->deletedPaths,
              std::set<std::string>{"/d/y.txt"});
    // The full listing is compared, so it also proves that neither the journal nor a temporary
    // file remains.
    EXPECT_EQ(namesIn(root),
              (std::set<std::string>{FileIO::manifestURL(root, "icloud_snapshot_b").filename().string(),
                                     FileIO::manifestURL(root, "icloud_snapshot_c").filename().string(),
                                     commonDocumentsPayloadName('a'), commonDocumentsPayloadName('b')}));
}

TEST(CommonDocumentsRetentionPass, EveryRefusalStopsThePassBeforeItRemovesMore)
{
    struct Case {
        const char* name;
        // Runs after two good snapshots are in place and before the pass, so each case spoils just
        // one thing.
        std::function<void(const fs::path& root)> arrange;
        // Compared as a prefix, since the first message goes on after the payload's name with the
        // cause of the failure, whose wording is left open.
        std::string stopsWith;
        std::set<std::string> stays;
    };
    const std::string manifest = "manifest_v4_icloud_snapshot_a.tsicloudmanifest";
    // The refusals come at different points of the pass. The unfinished journal and the missing
    // payload stop it while both restore points are still there. The folder under a payload name
    // is met later, when unreferenced payloads are removed, and by then the older restore point
    // may be gone.
    const std::vector<Case> cases = {
        {"an interrupted deletion whose unshared payload cannot go",
         [](const fs::path& root) {
             storeSnapshot(root, "icloud_snapshot_z", kNow - 2 * kDay, {documentIn("/d/old.txt", 'c')});
             const auto journal = root / (".deleting-manifest_v4_icloud_snapshot_z.tsicloudmanifest-" +
                                          std::string("5D2E0E6C-1F0B-4C2B-9E0B-6D5A3B1C2D3E"));
             // Renaming the sealed manifest to a journal name reproduces a deletion that was begun
             // and not completed. Payload 'c' belongs to that journal alone.
             fs::rename(FileIO::manifestURL(root, "icloud_snapshot_z"), journal);
             // A folder with something in it where the payload is: its removal fails.
             fs::remove(root / commonDocumentsPayloadName('c'));
             test::writeFileBytes(root / commonDocumentsPayloadName('c') / "inside", std::string_view("x"));
         },
         "Common Documents retention: An interrupted deletion still needs cleanup. No additional restore "
         "point "
         "was removed. " +
             commonDocumentsPayloadName('c') + ": ",
         {commonDocumentsPayloadName('c')}},
        {"an unreferenced payload name that is a folder",
         [](const fs::path& root) { fs::create_directories(root / commonDocumentsPayloadName('e')); },
         "Common Documents retention: An unreferenced payload has an unsafe filesystem type. No further "
         "payload "
         "was deleted.",
         {commonDocumentsPayloadName('e')}},
        {"a kept restore point whose payload is missing",
         [](const fs::path& root) { fs::remove(root / commonDocumentsPayloadName('a')); },
         "Common Documents retention: A retained payload is unavailable. No snapshot or payload was deleted.",
         {"manifest_v4_icloud_snapshot_b.tsicloudmanifest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder;
        const auto root = folder.path() / ".Tessellarium";
        fs::create_directories(root);
        // Both snapshots hold the same document and payload 'a', so keep-latest-only has no lost
        // document to protect and would drop the older one if the pass were not refused.
        storeSnapshot(root, "icloud_snapshot_a", kNow - 3 * kDay, {documentIn("/d/x.txt", 'a')});
        storeSnapshot(root, "icloud_snapshot_b", kNow - 1 * kDay, {documentIn("/d/x.txt", 'a')});
        c.arrange(root);
        const auto message = stageMessageOf(
            [&] { (void)prune(root, presetPolicy(BackupEngineRetentionPolicyPreset::mirror)); });
        EXPECT_TRUE(message.starts_with(c.stopsWith)) << message;
        // Read after the refusal, so the checks below see what the stopped pass left on disk.
        const auto names = namesIn(root);
        // The older restore point was not journaled: nothing was decided before the refusal.
        EXPECT_TRUE(names.contains(manifest) || c.stopsWith.find("unsafe") != std::string::npos);
        for (const auto& name : c.stays)
            EXPECT_TRUE(names.contains(name)) << name;
    }
}

TEST(CommonDocumentsRetentionPass, AMissingRootPrunesNothing)
{
    test::TemporaryDirectory folder;
    // With no folder there is nothing to apply the policy to, and the pass returns default reports
    // and no summaries instead of raising an error.
    const auto result = prune(folder.path() / ".Tessellarium", BackupEngineRetentionPolicy{});
    EXPECT_EQ(result.report, TessellariumCommonDocumentsRetentionReport{});
    EXPECT_TRUE(result.snapshotSummaries.empty());
    EXPECT_EQ(result.protectionCleanupReport, TessellariumCommonDocumentsProtectionCleanupReport{});
}

} // namespace retention_pass_test
