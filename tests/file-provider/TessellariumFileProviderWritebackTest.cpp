/*
 * Saves new file contents through queueEditedContents against a folder tree built in a temporary
 * directory, and checks what each save leaves behind. The setup writes the mirrored manifest and
 * the marker before a test runs; a test then passes an item made from one manifest entry together
 * with a file of new bytes. The outcome is read back from the journal, the pending-writeback
 * folder and the materialization state, so the return value, the record, the copy and the phase
 * can be compared for the same save. Both the marker and an open write boundary are needed for a
 * save to go through, as the last test shows by taking each away.
 */
#include "extensions/file-provider/TessellariumFileProviderWriteback.h"

#include "platform/base/Crypto.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace tess::fileprovider;
using namespace tess::test;

namespace {

using Kind = CustomerErrorCondition::Kind;
using Phase = TessellariumWarpSharedMaterializationPhase;

// One warped folder mirrored in the shared Zira folder, its marker in place, and the new contents a
// writer left.
class TessellariumFileProviderWritebackTest : public testing::Test {
protected:
    void SetUp() override
    {
        manifest_.warpID = "w1";
        manifest_.deviceID = "device-1";
        manifest_.manifestKey = "devices/device-1/manifests/warp_w1.json.lzfse";
        manifest_.originalFolderPath = (root_.path() / "home" / "Plans").string();
        manifest_.displayName = "Plans";
        manifest_.status = TessellariumWarpSharedStatus::replaced;
        manifest_.rootMetadata.relativePath = manifest_.originalFolderPath;
        manifest_.rootMetadata.kind = TessellariumWarpSharedEntryKind::directory;
        // Both entries describe the six bytes "stored", so the size and the checksum agree. A save
        // of exactly those bytes is the unchanged case, while "edited!" differs in length and
        // checksum. The order matters to the tests: index 0 is notes.txt, which has an extension,
        // and index 1 is Makefile, which has none.
        for (const char* name : {"notes.txt", "Makefile"}) {
            TessellariumWarpSharedEntry file;
            file.relativePath = manifest_.originalFolderPath + "/" + name;
            file.displayName = name;
            file.size = 6;
            file.contentChecksumSHA256 = crypto::sha256Hex(crypto::bytesOf("stored"));
            manifest_.entries.push_back(file);
        }
        std::filesystem::create_directories(warpRoot() / "ManifestMirror");
        writeFileBytes(warpRoot() / "ManifestMirror" / "w1.json", encodeWarpSharedManifest(manifest_));
        std::filesystem::create_directories(manifest_.originalFolderPath);
        writeFileBytes(std::filesystem::path(manifest_.originalFolderPath) / ".tessellarium-warped.json",
                       std::string_view(R"({"warpID":"w1","status":"replaced"})"));
    }

    std::filesystem::path warpRoot() const { return root_.path() / "group" / "Zira"; }
    // The index goes unchecked into manifest_.entries, so it must be 0 or 1. It also ends the
    // identifier: item(1) becomes "entry:w1:1".
    Item item(std::size_t index) const
    {
        Item made;
        made.itemIdentifier = "entry:w1:" + std::to_string(index);
        made.contentType = ItemContentType::data;
        made.warpID = "w1";
        made.entry = manifest_.entries[index];
        return made;
    }
    // Each call writes to the same path, so a path returned earlier names the newest bytes. A
    // queued edit can outlive the next call only because it is kept in a copy of its own.
    std::filesystem::path contents(std::string_view bytes) const
    {
        const auto file = root_.path() / "written";
        writeFileBytes(file, bytes);
        return file;
    }
    // Dereferences the result without a check, so call it only after a save was attempted. A
    // refused save is enough, since it records a phase as well.
    Phase lastPhase() const { return readMaterializationState(warpRoot())->phase; }

    TemporaryDirectory root_;
    TessellariumWarpSharedManifest manifest_;
};

TEST_F(TessellariumFileProviderWritebackTest, NewBytesAreCopiedForTheProgramAndRecordedAsAQueuedEdit)
{
    struct Case {
        std::size_t entry;
        const char* extension;
    };
    // The copy keeps the item's extension; a name without one gets "warp".
    for (const auto& c : {Case{0, ".txt"}, Case{1, ".warp"}}) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(queueEditedContents(item(c.entry), contents("edited!"), warpRoot()),
                  WritebackOutcome::updateQueued);
        const auto records = loadWarpCachedItemRecords(warpRoot());
        ASSERT_FALSE(records.empty());
        // Both cases share one temporary root, so the record of notes.txt is already in the
        // journal when Makefile is saved; the latest save is the last record.
        const auto& record = records.back();
        EXPECT_EQ(record.relativePath, manifest_.entries[c.entry].relativePath);
        ASSERT_TRUE(record.pendingWritebackFilePath);
        const std::filesystem::path copy = *record.pendingWritebackFilePath;
        // Path equality compares the spelling and not the file it leads to, which is why the
        // expected folder is normalized first.
        EXPECT_EQ(copy.parent_path(), warpPendingWritebackFolder(warpRoot()).lexically_normal());
        EXPECT_EQ(copy.extension(), c.extension);
        EXPECT_EQ(readFileText(copy), "edited!");
        EXPECT_EQ(record.pendingWritebackSize, 7);
        EXPECT_EQ(record.pendingWritebackChecksumSHA256, crypto::sha256Hex(crypto::bytesOf("edited!")));
        EXPECT_TRUE(record.modifiedAt);
        EXPECT_EQ(lastPhase(), Phase::updateQueued);
    }
}

TEST_F(TessellariumFileProviderWritebackTest, BytesEqualToTheStoredFileQueueNothingAndKeepAnEarlierQueuedEdit)
{
    // Queues a real edit first, so that there is one record and one copy for the unchanged save to
    // disturb. It is an ASSERT because front() on the next line needs a record.
    ASSERT_EQ(queueEditedContents(item(0), contents("edited!"), warpRoot()), WritebackOutcome::updateQueued);
    const auto queued = loadWarpCachedItemRecords(warpRoot()).front();

    EXPECT_EQ(queueEditedContents(item(0), contents("stored"), warpRoot()), WritebackOutcome::updateComplete);
    const auto records = loadWarpCachedItemRecords(warpRoot());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pendingWritebackFilePath, queued.pendingWritebackFilePath);
    // The record carries the size of the stored bytes, 6, and not the 7 of the queued edit, whose
    // path stays in place beside it.
    EXPECT_EQ(records[0].size, 6);
    // Counted on disk as well, because a stray copy that no record names would not show in the
    // journal.
    std::size_t copies = 0;
    for ([[maybe_unused]] const auto& file :
         std::filesystem::directory_iterator(warpPendingWritebackFolder(warpRoot())))
        ++copies;
    EXPECT_EQ(copies, 1u) << "the unchanged save left no copy of its own";
    EXPECT_EQ(lastPhase(), Phase::updateComplete);
}

TEST_F(TessellariumFileProviderWritebackTest, ASaveIsRefusedWhileTheZiraIsFrozenOrNoLongerInPlace)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The boundary belongs to the group folder, the parent of warpRoot(), so its paths are made
    // from there.
    const auto boundary = TessellariumWarpSharedFreshMutationAdmissionPaths::make(root_.path() / "group");
    const auto flushNothing = [](const std::filesystem::path&) {};
    const std::vector<Case> cases = {
        {"Fresh Installation holds the write boundary",
         [&] { closeSharedWarpWriteBoundary(boundary, flushNothing); }},
        // The boundary opens again: only the missing marker refuses this one.
        {"the marker is gone",
         [&] {
             openSharedWarpWriteBoundary(boundary, flushNothing);
             std::filesystem::remove(std::filesystem::path(manifest_.originalFolderPath) /
                                     ".tessellarium-warped.json");
         }},
    };
    // The cases run in order on the same root: the second starts with the boundary closed by the
    // first and has to open it before it removes the marker.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto refusal = errorOf<CustomerErrorCondition>(
            failureOf([&] { (void)queueEditedContents(item(0), contents("edited!"), warpRoot()); }));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->kind(), Kind::warpRestoringOrRemoving);
        EXPECT_EQ(std::string(refusal->what()),
                  "This Zira is being restored or removed. Copy your changes to another file, then try again "
                  "after Tessellarium finishes.");
        // A refused save adds no record but still leaves the phase updateFailed, so the journal is
        // as empty after the second refusal as after the first.
        EXPECT_TRUE(loadWarpCachedItemRecords(warpRoot()).empty());
        EXPECT_EQ(lastPhase(), Phase::updateFailed);
    }
}

} // namespace
