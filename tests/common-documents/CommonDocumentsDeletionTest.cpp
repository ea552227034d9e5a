/*
 * Exercises deletion, crash recovery and cleanup of Common Documents storage against real files in
 * temporary folders. Tests seal small snapshots on disk, run one static FileIO operation, then
 * compare folder listings, reports or failure text. The order they pin down is that a deletion
 * first finishes pending journals, then turns the manifest into a ".deleting-" journal, then
 * proves the payloads of kept snapshots, and only then removes what nothing else needs. A journal
 * outlives a failed step so that a later pass can resume. Each test builds its own folder, so
 * tests share only constants and helpers and can run in any order.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "renterd/RenterdServiceError.h"
#include "tests/common-documents/SealedSnapshots.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace tess;
namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;

namespace deletion_test {

// The same phrase seals the snapshots and is handed back by theSeed to open them. If the two
// differed, the manifests written here could not be read by the code under test.
constexpr std::string_view kDeletionSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";
// Every snapshot gets this one creation time. The retention test depends on it, because a
// descriptor whose time differs from the one sealed in its manifest is refused.
const auto kCreated = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

using test::commonDocumentsPayloadName;

// The digit selects the payload file, so two snapshots share a payload when they use the same
// digit. Path and digit should be reused together: the same digit under two different paths counts
// as conflicting metadata, which one test provokes on purpose.
TessellariumCommonDocumentsBackupEntry documentIn(const std::string& path, char payloadDigit)
{
    return test::recordedCommonDocument(path, payloadDigit, 1);
}

// A sealed snapshot of those documents, with a payload file for each, stored under `fileID` (its
// manifest's snapshot ID is `id`).
void storeSnapshot(const fs::path& root, const std::string& id, std::vector<TessellariumCommonDocumentsBackupEntry> entries,
                   const std::string& fileID = {})
{
    test::storeSealedCommonDocumentsSnapshot(root, id, kCreated, std::move(entries), kDeletionSeed, fileID);
}

// Has the shape of a seed provider, so it can be passed to deleteSnapshot directly or wrapped in a
// CommonDocumentsSeedCache.
std::optional<std::string> theSeed()
{
    return std::string(kDeletionSeed);
}

// A sorted set makes the comparison independent of the order in which the file system lists
// entries. The listing is not recursive, and iterating a missing folder throws, so tests that
// expect the whole root to vanish ask fs::exists instead.
std::set<std::string> namesIn(const fs::path& root)
{
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(root))
        names.insert(item.path().filename().string());
    return names;
}

// Goes by the name alone and opens nothing. A finished deletion leaves this list empty, while an
// interrupted or refused one leaves its journal in it.
std::vector<std::string> journalsIn(const fs::path& root)
{
    std::vector<std::string> journals;
    for (const auto& name : namesIn(root))
        if (FileIO::isCurrentDeletionJournalName(name))
            journals.push_back(name);
    return journals;
}

// Must match the name under which storeSnapshot writes a manifest when no separate file ID is
// passed, because tests rename and look up manifests through it.
std::string manifestName(const std::string& id)
{
    return "manifest_v4_" + id + ".tsicloudmanifest";
}

// Joins title and message so that one comparison checks both. A call that did not fail, or that
// threw another type, yields the fallback text, so the comparison fails with something readable
// instead of a null access.
std::string stageMessage(const std::exception_ptr& failure)
{
    const auto error = test::errorOf<BackupEngineError>(failure);
    return error ? error->stageTitle() + ": " + error->message() : "no stage failure";
}


// Payload a belongs to both snapshots and must survive, b belongs only to "old" and must go, and c
// was never involved.
TEST(CommonDocumentsDeletion, SharedPayloadsStayAndTheRestGoesWithTheSnapshot)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path() / ".Tessellarium";
    fs::create_directories(root);
    storeSnapshot(root, "old", {documentIn("/d/a.txt", 'a'), documentIn("/d/b.txt", 'b')});
    storeSnapshot(root, "new", {documentIn("/d/a.txt", 'a'), documentIn("/d/c.txt", 'c')});
    // What an interrupted write left: recognised, needed by nothing.
    test::writeFileBytes(root / ("." + commonDocumentsPayloadName('d') + ".tmp-1234"), std::string_view("x"));

    // The leftover temporary file is removed in the same call but does not count as a payload: the
    // deleted count is 1, for b alone.
    const auto report = FileIO::deleteSnapshot(root, "old", {root}, theSeed);
    EXPECT_EQ(report, (TessellariumCommonDocumentsBackupDeleteReport{"old", 1, 1, {}}));
    // An exact listing also proves that the old manifest, its journal and the temporary file are
    // gone, which separate existence checks could miss.
    EXPECT_EQ(namesIn(root), (std::set<std::string>{manifestName("new"), commonDocumentsPayloadName('a'),
                                                    commonDocumentsPayloadName('c')}));
    EXPECT_FALSE(FileIO::hasPendingDeletionJournal(root));
}

// Once no snapshot is left, the folder itself is removed. The storage folder is therefore a child
// of the temporary directory here, and the .DS_Store in it must not keep it alive.
TEST(CommonDocumentsDeletion, TheOnlySnapshotTakesItsStorageFolderWithIt)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path() / ".Tessellarium";
    fs::create_directories(root);
    storeSnapshot(root, "only", {documentIn("/d/a.txt", 'a')});
    test::writeFileBytes(root / ".DS_Store", std::string_view("x"));
    const auto report = FileIO::deleteSnapshot(root, "only", {root}, theSeed);
    EXPECT_EQ(report.deletedPayloadCount, 1);
    EXPECT_TRUE(report.failedPayloadDeletes.empty());
    EXPECT_FALSE(fs::exists(root));
}

// Deleting an identifier that is not there is no error: the report repeats the identifier with
// zero counts and no failures.
TEST(CommonDocumentsDeletion, AnUnknownSnapshotChangesNothingAndARootWithoutJournalsIsNotRead)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "kept", {documentIn("/d/a.txt", 'a')});
    const auto before = namesIn(root);
    EXPECT_EQ(FileIO::deleteSnapshot(root, "absent", {root}, theSeed),
              (TessellariumCommonDocumentsBackupDeleteReport{"absent", 0, 0, {}}));
    EXPECT_EQ(namesIn(root), before);

    // Without a journal no manifest is opened: not even the seed is asked for.
    bool asked = false;
    // The provider records that it was called. Opening a sealed manifest needs the seed, so an
    // untouched flag shows that none was opened, even though the root holds one.
    CommonDocumentsSeedCache seed([&]() -> std::optional<std::string> {
        asked = true;
        return std::nullopt;
    });
    EXPECT_EQ(FileIO::reconcileDeletionJournals(root, seed), CommonDocumentsJournalReconciliation{});
    EXPECT_FALSE(asked);
}

// The two deletions need different views of what is kept. While "crashed" is finished, "second"
// still needs b, so only a goes. When "second" is deleted afterwards, b has no owner left and goes
// too, while c stays for "third".
TEST(CommonDocumentsDeletion, AJournalLeftByACrashIsFinishedBeforeTheNextDeletion)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "crashed", {documentIn("/d/a.txt", 'a'), documentIn("/d/b.txt", 'b')});
    storeSnapshot(root, "second", {documentIn("/d/b.txt", 'b'), documentIn("/d/c.txt", 'c')});
    storeSnapshot(root, "third", {documentIn("/d/c.txt", 'c')});
    // Any text after the prefix makes a journal.
    fs::rename(root / manifestName("crashed"), root / (".deleting-" + manifestName("crashed") + "-whatever"));
    ASSERT_TRUE(FileIO::hasPendingDeletionJournal(root));

    const auto report = FileIO::deleteSnapshot(root, "second", {root}, theSeed);
    // The report covers only the snapshot that was asked for. Payload a, removed while finishing
    // the older journal, does not raise the deleted count, which stays at 1 for b.
    EXPECT_EQ(report, (TessellariumCommonDocumentsBackupDeleteReport{"second", 1, 1, {}}));
    EXPECT_EQ(namesIn(root), (std::set<std::string>{manifestName("third"), commonDocumentsPayloadName('c')}));
}

// A kept snapshot with a missing payload may be only partly present, so nothing is removed until
// it is whole again. The refusal comes after the manifest has become a journal, which is why the
// deletion is pending rather than undone.
TEST(CommonDocumentsDeletion, AMissingPayloadOfAKeptSnapshotHoldsTheDeletionJournaled)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "gone", {documentIn("/d/a.txt", 'a')});
    storeSnapshot(root, "kept", {documentIn("/d/b.txt", 'b')});
    storeSnapshot(root, "later", {documentIn("/d/c.txt", 'c')});
    fs::remove(root / commonDocumentsPayloadName('b')); // not downloaded yet

    const std::string unavailable =
        "Common Documents retention: A retained payload is unavailable. No snapshot or payload was deleted.";
    // After this call the manifest of "gone" exists only under its journal name and payload a is
    // still on disk, so the deletion can be resumed without loss.
    EXPECT_EQ(stageMessage(test::failureOf([&] { FileIO::deleteSnapshot(root, "gone", {root}, theSeed); })), unavailable);
    EXPECT_EQ(journalsIn(root).size(), 1u);
    EXPECT_TRUE(fs::exists(root / commonDocumentsPayloadName('a')));
    EXPECT_FALSE(fs::exists(root / manifestName("gone")));
    // Every later deletion stops at its first pass, before moving anything.
    EXPECT_EQ(stageMessage(test::failureOf([&] { FileIO::deleteSnapshot(root, "later", {root}, theSeed); })), unavailable);
    EXPECT_TRUE(fs::exists(root / manifestName("later")));

    // Once the payload is back the journal is finished.
    test::writeFileBytes(root / commonDocumentsPayloadName('b'), std::string_view("data"));
    CommonDocumentsSeedCache seed(theSeed);
    EXPECT_EQ(FileIO::reconcileDeletionJournals(root, seed), (CommonDocumentsJournalReconciliation{1, 1, {}}));
    EXPECT_TRUE(journalsIn(root).empty());
}

// Cancellation is checked before the first removal, so the listing must be identical afterwards,
// journal included. The second half runs the same journal with a token that was not cancelled,
// showing that the stopped pass left it fit to finish.
TEST(CommonDocumentsDeletion, ACancelledBackupStopsThePassBeforeAnythingIsRemoved)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "gone", {documentIn("/d/a.txt", 'a')});
    storeSnapshot(root, "kept", {documentIn("/d/b.txt", 'b')});
    fs::rename(root / manifestName("gone"), root / (".deleting-" + manifestName("gone") + "-X"));
    const auto before = namesIn(root);
    TessellariumCommonDocumentsBackupCancellationToken token;
    token.cancel();
    CommonDocumentsSeedCache seed(theSeed);
    EXPECT_TRUE(test::errorOf<CancellationError>(
                    test::failureOf([&] { FileIO::reconcileDeletionJournals(root, seed, &token); }))
                    .has_value());
    EXPECT_EQ(namesIn(root), before);

    TessellariumCommonDocumentsBackupCancellationToken running;
    EXPECT_EQ(FileIO::reconcileDeletionJournals(root, seed, &running), (CommonDocumentsJournalReconciliation{1, 1, {}}));
}

// Both manifests carry the snapshot ID "twin" but lie under different file names. Moving one into
// a journal leaves the other active under the same ID, so it is unclear whether the snapshot is
// meant to be gone, and neither payload may be touched.
TEST(CommonDocumentsDeletion, TwoManifestsOfOneSnapshotAreBothPreserved)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "twin", {documentIn("/d/a.txt", 'a')});
    storeSnapshot(root, "twin", {documentIn("/d/b.txt", 'b')}, "twin_copy");
    EXPECT_EQ(stageMessage(test::failureOf([&] { FileIO::deleteSnapshot(root, "twin", {root}, theSeed); })),
              "Common Documents deletion recovery: Conflicting active/deletion manifests were preserved. No payload "
              "was removed.");
    EXPECT_EQ(journalsIn(root).size(), 1u);
    EXPECT_TRUE(fs::exists(root / commonDocumentsPayloadName('a')));
    EXPECT_TRUE(fs::exists(root / commonDocumentsPayloadName('b')));
}

// The conflict lies between two kept snapshots, not in the one being deleted. It still blocks the
// journal of "three", because ownership of payloads is settled across all kept manifests before
// any removal.
TEST(CommonDocumentsDeletion, ConflictingPayloadMetadataStopsBeforeAnythingGoes)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    // Uses digit a with a path other than the one in snapshot "one", so two manifests describe the
    // same payload file differently.
    auto other = documentIn("/d/other.txt", 'a');
    storeSnapshot(root, "one", {documentIn("/d/a.txt", 'a')});
    storeSnapshot(root, "two", {other});
    storeSnapshot(root, "three", {documentIn("/d/c.txt", 'c')});
    fs::rename(root / manifestName("three"), root / (".deleting-" + manifestName("three") + "-X"));
    CommonDocumentsSeedCache seed(theSeed);
    EXPECT_EQ(stageMessage(test::failureOf([&] { FileIO::reconcileDeletionJournals(root, seed); })),
              "Common Documents retention: A retained payload has conflicting metadata. No snapshot or payload was "
              "deleted.");
    EXPECT_TRUE(fs::exists(root / commonDocumentsPayloadName('c')));
}

// One failed removal does not stop the others: a, b and c cannot go, d still does. The journal
// stays because work remains, and the newly requested deletion of "next" is refused before its
// manifest is moved.
TEST(CommonDocumentsDeletion, FailedRemovalsKeepTheJournalAndTheNextDeletionNamesTheFirstTwo)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "stuck", {documentIn("/d/a.txt", 'a'), documentIn("/d/b.txt", 'b'), documentIn("/d/c.txt", 'c'),
                                  documentIn("/d/d.txt", 'd')});
    storeSnapshot(root, "next", {documentIn("/d/e.txt", 'e')});
    fs::rename(root / manifestName("stuck"), root / (".deleting-" + manifestName("stuck") + "-X"));
    // A folder that is not empty cannot be removed in place of a payload.
    for (char digit : {'a', 'b', 'c'}) {
        // The payload file has to go first, since a folder cannot be created where a regular file
        // already stands. The inner folder makes the outer one non-empty, so a plain remove fails
        // on it.
        fs::remove(root / commonDocumentsPayloadName(digit));
        fs::create_directories(root / commonDocumentsPayloadName(digit) / "inside");
    }

    const auto failure = test::failureOf([&] { FileIO::deleteSnapshot(root, "next", {root}, theSeed); });
    const auto error = test::errorOf<BackupEngineError>(failure);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->stageTitle(), "Delete Common Documents backup");
    // Taken from the standard library because the wording of system errors differs between
    // platforms.
    const std::string reason = std::make_error_code(std::errc::directory_not_empty).message();
    // Three removals fail but the message names only a and b, which keeps it short however many
    // payloads are stuck.
    EXPECT_EQ(error->message(),
              "An earlier deletion still needs cleanup. No additional backup was deleted. " +
                  commonDocumentsPayloadName('a') + ": " + reason + " " + commonDocumentsPayloadName('b') +
                  ": " + reason);
    EXPECT_TRUE(fs::exists(root / manifestName("next")));
    EXPECT_EQ(journalsIn(root).size(), 1u);
    // The payload that could go went.
    EXPECT_FALSE(fs::exists(root / commonDocumentsPayloadName('d')));
}

// Cleanup of the storage folder follows the deletion proper. When it refuses because of a foreign
// file, the snapshot and its payload are already gone, so the refusal is added to the report
// instead of being thrown as a failure.
TEST(CommonDocumentsDeletion, ACleanupRefusalIsReportedAndTheDeletionStillSucceeds)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "gone", {documentIn("/d/a.txt", 'a')});
    storeSnapshot(root, "kept", {documentIn("/d/b.txt", 'b')});
    test::writeFileBytes(root / "notes.txt", std::string_view("the user's"));
    const auto report = FileIO::deleteSnapshot(root, "gone", {root}, theSeed);
    EXPECT_EQ(report.deletedPayloadCount, 1);
    ASSERT_EQ(report.failedPayloadDeletes.size(), 1u);
    EXPECT_EQ(report.failedPayloadDeletes[0], "Common Documents retention failed. An unrecognized item exists in app-owned Common Documents storage. It "
                                              "was preserved and cleanup stopped safely.");
    EXPECT_TRUE(fs::exists(root / "notes.txt"));
}

// These name rules decide what cleanup may remove, so a name accepted too freely could cost a
// user's file. The near misses in the table matter as much as the matches.
TEST(CommonDocumentsDeletion, TheNamesOfTheStorageFoldersAreRecognisedByTheirClass)
{
    // Upper-case digits are accepted. The length must be exactly 64: the cases below also try 63
    // digits, 63 digits followed by a "g", and 64 digits with a "v" in front, and all three are
    // rejected.
    const std::string hex64(64, 'A');
    const std::string uuid = "0B0C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D";
    struct Case {
        std::string name;
        // At most one of the first three flags is set for a name. The last can be true with none
        // of them, as for .DS_Store and for temporary files.
        bool current, legacy, migration, recognised;
    };
    // A temporary name counts only if the part between its leading dot and ".tmp-" is itself a
    // storage name. So ".notes.txt.tmp-1" and the bare ".tmp-anything" stay unrecognised, while a
    // payload name wrapped this way passes.
    const std::vector<Case> cases = {
        {"manifest_v4_x.tsicloudmanifest", true, false, false, true},
        {"payload_v4_" + hex64 + ".tsicloudpayload", true, false, false, true},
        {".deleting-manifest_v4_anything", true, false, false, true},
        {"manifest_icloud_snapshot_1.tsicloudmanifest", false, true, false, true},
        {".deleting-manifest_icloud_snapshot_1.tsicloudmanifest-X.tsicloudmanifest", false, true, false, true},
        {"payload_" + hex64 + ".tsicloudpayload", false, true, false, true},
        {"payload_" + std::string(63, 'a') + ".tsicloudpayload", false, false, false, false},
        {"payload_" + std::string(63, 'a') + "g.tsicloudpayload", false, false, false, false},
        {"payload_v" + hex64 + ".tsicloudpayload", false, false, false, false},
        {".migration-" + uuid + ".tmp", false, false, true, true},
        {".migration-not-a-uuid.tmp", false, false, false, false},
        {".payload_v4_" + hex64 + ".tsicloudpayload.tmp-anything", false, false, false, true},
        {".manifest_icloud_snapshot_1.tsicloudmanifest.tmp-", false, false, false, true},
        {".tmp-anything", false, false, false, false},
        {".notes.txt.tmp-1", false, false, false, false},
        {".DS_Store", false, false, false, true},
        {"manifest_v4_x.tsicloudmanifest.bak", false, false, false, false},
        {"notes.txt", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileIO::isCurrentStorageName(c.name), c.current);
        EXPECT_EQ(FileIO::isLegacyStorageName(c.name), c.legacy);
        EXPECT_EQ(FileIO::isMigrationTemporaryName(c.name), c.migration);
        EXPECT_EQ(FileIO::isRecognisedStorageName(c.name), c.recognised);
    }
}

// Covers a difference at the very end, a difference in length and a missing file, which counts as
// not identical rather than throwing.
TEST(CommonDocumentsDeletion, FilesAreIdenticalOnlyWithTheSameBytesThroughTheLastChunk)
{
    test::TemporaryDirectory folder;
    const auto a = folder.path() / "a";
    const auto b = folder.path() / "b";
    // 3 * 65536 + 17 is 196625 bytes, so a reader working in 65536-byte blocks ends on a short
    // block of 17 bytes, where a comparison is easiest to cut off too early.
    const std::string bytes = test::patternedBytes(3 * 65536 + 17);
    test::writeFileBytes(a, bytes);
    test::writeFileBytes(b, bytes);
    EXPECT_TRUE(FileIO::filesAreIdentical(a, b));
    std::string changed = bytes;
    // Flips one bit of the last byte. The sizes stay equal, so only comparing contents to the end
    // can tell the files apart.
    changed.back() ^= 1;
    test::writeFileBytes(b, changed);
    EXPECT_FALSE(FileIO::filesAreIdentical(a, b));
    test::writeFileBytes(b, bytes.substr(1));
    EXPECT_FALSE(FileIO::filesAreIdentical(a, b));
    EXPECT_FALSE(FileIO::filesAreIdentical(a, folder.path() / "missing"));
}

// Every root must pass inspection before the first file is removed from any of them. A problem in
// one root therefore has to protect the files in the other as well.
TEST(CommonDocumentsCleanup, RefusalsLeaveEveryRootAsItWas)
{
    const std::string payload = commonDocumentsPayloadName('a');
    struct Case {
        const char* name;
        // Runs after both roots exist and hold their removable files, and before the listings are
        // taken, so whatever it adds is part of the state that must survive.
        std::function<void(const fs::path& active, const fs::path& other)> arrange;
        std::set<std::string> referenced;
        std::string message;
    };
    const std::string unrecognised =
        "An unrecognized item exists in app-owned Common Documents storage. It was preserved and cleanup stopped safely.";
    const std::string noCopy = "A current encrypted object outside the active storage root has no exact verified copy. "
                               "Cleanup stopped safely.";
    const std::vector<Case> cases = {
        {"an unrecognised temporary name",
         [](const fs::path&, const fs::path& other) { test::writeFileBytes(other / ".tmp-x", std::string_view("x")); },
         {},
         unrecognised},
        {"a nested folder",
         [](const fs::path& active, const fs::path&) { fs::create_directories(active / "folder"); },
         {},
         unrecognised},
        {"a link in place of a payload",
         [&](const fs::path& active, const fs::path& other) {
             test::writeFileBytes(other / "target", std::string_view("x"));
             fs::create_symlink(other / "target", active / commonDocumentsPayloadName('b'));
         },
         {},
         unrecognised},
        {"a copy one byte apart",
         [&](const fs::path& active, const fs::path& other) {
             // Both files are four bytes long and differ only in the last one, so equal names and
             // sizes do not make a verified copy.
             test::writeFileBytes(active / payload, std::string_view("data"));
             test::writeFileBytes(other / payload, std::string_view("datb"));
         },
         {payload},
         noCopy},
        {"a current object with no copy",
         [&](const fs::path&, const fs::path& other) { test::writeFileBytes(other / payload, std::string_view("data")); },
         {},
         noCopy},
        {"a referenced file missing",
         [&](const fs::path& active, const fs::path&) {
             // The manifest is present but the payload referenced with it is not. One missing
             // referenced name is enough to stop the whole cleanup.
             test::writeFileBytes(active / manifestName("x"), std::string_view("m"));
         },
         {manifestName("x"), payload},
         "A file referenced by a visible Common Documents restore point disappeared. No cleanup was performed."},
        {"an app-owned root that is a link",
         [](const fs::path& active, const fs::path& other) {
             // The folder must be removed before a link can take its place. The link points at the
             // active root, so following it would treat the active files as leftovers of another
             // root.
             fs::remove_all(other);
             fs::create_directory_symlink(active, other);
         },
         {},
         "An app-owned Common Documents storage root has an unsafe filesystem type. Nothing outside the validated "
         "graph was deleted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder;
        const auto active = folder.path() / ".Tessellarium";
        const auto other = folder.path() / "Older" / ".Tessellarium";
        fs::create_directories(active);
        fs::create_directories(other);
        // This file and the older payload below would both be removed by a cleanup that goes
        // ahead. Without them, unchanged listings would not show that the refusal came before any
        // removal.
        test::writeFileBytes(active / ".DS_Store", std::string_view("x"));
        test::writeFileBytes(other / ("payload_" + std::string(64, 'f') + ".tsicloudpayload"), std::string_view("x"));
        c.arrange(active, other);
        const auto activeBefore = namesIn(active);
        const auto otherBefore = namesIn(other);
        EXPECT_EQ(stageMessage(test::failureOf(
                      [&] { FileIO::cleanUpUnprotectedStorage(active, {active, other}, c.referenced); })),
                  "Common Documents retention: " + c.message);
        EXPECT_EQ(namesIn(active), activeBefore);
        EXPECT_EQ(namesIn(other), otherBefore);
    }
}

// Combines the kinds of removable item with the two ways a root can end: the active one stays
// because it holds referenced files, the other is emptied and removed.
TEST(CommonDocumentsCleanup, RemovesWhatNoRestorePointNeedsOncePerRoot)
{
    test::TemporaryDirectory folder;
    const auto active = folder.path() / ".Tessellarium";
    const auto other = folder.path() / "Older" / ".Tessellarium";
    fs::create_directories(active);
    fs::create_directories(other);
    const std::string kept = manifestName("kept");
    const std::string keptPayload = commonDocumentsPayloadName('a');
    for (const std::string& name : std::vector<std::string>{
             kept, keptPayload, commonDocumentsPayloadName('b'),
             "manifest_icloud_snapshot_1.tsicloudmanifest",
             ".migration-0B0C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D.tmp", std::string(".DS_Store")})
        test::writeFileBytes(active / name, std::string_view("data"));
    // A verified copy and a legacy payload in a root the storage left behind.
    test::writeFileBytes(other / keptPayload, std::string_view("data"));
    // An older-style payload needs no copy in the active root to be removed, unlike the current
    // payload written just above, which may go only because an identical one exists there.
    test::writeFileBytes(other / ("payload_" + std::string(64, 'c') + ".tsicloudpayload"), std::string_view("x"));

    // The active root named twice (once by a path that standardizes to it) and a root that does not exist.
    const auto report = FileIO::cleanUpUnprotectedStorage(
        active, {active, folder.path() / "Older" / ".." / ".Tessellarium", other, folder.path() / "absent"},
        {kept, keptPayload});
    // Six items go: four from the active root (payload b, the older manifest, the migration file
    // and .DS_Store) and two from the other. Naming the active root twice does not change the
    // result, and the absent root is no error.
    EXPECT_EQ(report, (TessellariumCommonDocumentsProtectionCleanupReport{1, 6}));
    EXPECT_EQ(namesIn(active), (std::set<std::string>{kept, keptPayload}));
    EXPECT_FALSE(fs::exists(other));

    // With nothing referenced the active root goes whole.
    EXPECT_EQ(FileIO::cleanUpUnprotectedStorage(active, {active}, {}),
              (TessellariumCommonDocumentsProtectionCleanupReport{1, 2}));
    EXPECT_FALSE(fs::exists(active));
}

TEST(CommonDocumentsCleanup, RetainedPayloadsAreProvedBeforeRetentionPrunes)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "one", {documentIn("/d/a.txt", 'a'), documentIn("/d/b.txt", 'b')});
    storeSnapshot(root, "two", {documentIn("/d/a.txt", 'a')});
    // Builds what a directory scan would hand over. Its identifiers and creation time must agree
    // with the sealed manifest, since validation compares them to notice a manifest that changed
    // after the scan.
    const auto descriptor = [&](const std::string& id) {
        return FileIO::ManifestDescriptor{FileIO::manifestURL(root, id), id, id, kCreated, 1, 4};
    };
    CommonDocumentsSeedCache seed(theSeed);
    // Payload a is named by both snapshots with the same metadata, so it is shared rather than
    // conflicting and appears once in the result.
    EXPECT_EQ(FileIO::validateRetainedPayloads({descriptor("one"), descriptor("two")}, root, seed),
              (std::set<std::string>{commonDocumentsPayloadName('a'), commonDocumentsPayloadName('b')}));

    // Duplicate identifiers stop before any manifest is read.
    bool asked = false;
    CommonDocumentsSeedCache unused([&]() -> std::optional<std::string> {
        asked = true;
        return theSeed();
    });
    EXPECT_EQ(stageMessage(test::failureOf(
                  [&] { FileIO::validateRetainedPayloads({descriptor("one"), descriptor("one")}, root, unused); })),
              "Common Documents retention: Conflicting retained snapshot identifiers were preserved. No snapshot or "
              "payload was deleted.");
    EXPECT_FALSE(asked);

    auto moved = descriptor("two");
    // One second is enough to make the descriptor disagree with the manifest, which validation
    // takes as a change made underneath it.
    moved.createdAt += std::chrono::seconds(1);
    EXPECT_EQ(stageMessage(test::failureOf([&] { FileIO::validateRetainedPayloads({moved}, root, seed); })),
              "Common Documents retention: A retained manifest changed while Tessellarium was validating payload "
              "ownership.");

    // An empty file is treated like a missing one, so the mere existence of a payload is not proof
    // that it is usable.
    test::writeFileBytes(root / commonDocumentsPayloadName('b'), std::string_view(""));
    EXPECT_EQ(stageMessage(test::failureOf([&] { FileIO::validateRetainedPayloads({descriptor("one")}, root, seed); })),
              "Common Documents retention: A retained payload is unavailable. No snapshot or payload was deleted.");

    // A cancelled run stops before the next manifest.
    TessellariumCommonDocumentsBackupCancellationToken token;
    token.cancel();
    EXPECT_NE(test::errorOf<CancellationError>(
                  test::failureOf([&] { FileIO::validateRetainedPayloads({descriptor("two")}, root, seed, &token); })),
              std::nullopt);
}

TEST(CommonDocumentsCleanup, DocumentPathsOfTheAskedSnapshotsShareEqualPaths)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "one", {documentIn("/d/a.txt", 'a'), documentIn("/d/b.txt", 'b')});
    storeSnapshot(root, "two", {documentIn("/d/a.txt", 'a')});
    storeSnapshot(root, "three", {documentIn("/d/c.txt", 'c')});
    CommonDocumentsSeedCache seed(theSeed);
    const auto paths = FileIO::documentPathsBySnapshot(root, {"one", "two", "absent"}, seed);
    // An identifier without a manifest gets no entry at all, not an empty list, and "three" is
    // left out because it was not asked for.
    ASSERT_EQ(paths.size(), 2u);
    ASSERT_EQ(paths.at("one").size(), 2u);
    EXPECT_EQ(*paths.at("one")[0], "/d/a.txt");
    EXPECT_EQ(*paths.at("one")[1], "/d/b.txt");
    ASSERT_EQ(paths.at("two").size(), 1u);
    // Compares addresses, not text: both snapshots hold the same string object, so a path repeated
    // across many snapshots is stored once.
    EXPECT_EQ(paths.at("two")[0].get(), paths.at("one")[0].get());

    // No identifiers: the root is not even listed.
    const auto notAFolder = root / commonDocumentsPayloadName('a');
    EXPECT_TRUE(FileIO::documentPathsBySnapshot(notAFolder, {}, seed).empty());
    EXPECT_TRUE(FileIO::documentPathsBySnapshot(root / "absent", {"one"}, seed).empty());
}

} // namespace deletion_test
