/*
 * Exercises payload reuse, the sweep of unreferenced payloads and the staging of restored
 * documents in real temporary folders. The index and sweep tests first seal manifests through
 * `storeManifest`, then place payload files by name, and compare what the file layer answers with
 * what is left on disk. Manifests are sealed and opened with the same seed, so `storeManifest` and
 * the custody closure from `theSeed` must stay in step. The restore tests need no manifest: they
 * hand an entry and a file, or an entry and bytes, straight to the file layer.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

using namespace tess;
namespace fs = std::filesystem;

namespace payload_reuse_test {

using FileIO = TessellariumCommonDocumentsBackupFileIO;
using Entry = TessellariumCommonDocumentsBackupEntry;

// Both sealing in `storeManifest` and the closure from `theSeed` take this constant; if the two
// differed, the index and sweep tests could not open the manifests they had just written.
constexpr std::string_view kReuseSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// The name is one character repeated 64 times between a fixed prefix and suffix, so each character
// gives a distinct payload name and a test can refer to a payload by a single letter.
std::string payload(char digit)
{
    return "payload_v4_" + std::string(64, digit) + ".tsicloudpayload";
}

// The default size of 4 matches the four-byte texts such as "aaaa" that the tests write as
// payloads. Passing `identity` overrides the derived one, which is how a case gives two different
// paths the same identity.
Entry entry(const std::string& path, const std::string& payloadKey, std::uint64_t size = 4,
            std::optional<std::string> identity = std::nullopt)
{
    Entry e;
    e.absolutePath = path;
    e.payloadKey = payloadKey;
    e.size = size;
    e.modificationTimeNanoseconds = 1;
    e.hasModificationTimeMetadata = e.hasOwnershipMetadata = e.hasPOSIXPermissionsMetadata = true;
    e.hasBSDFlagsMetadata = e.hasExtendedAttributesMetadata = e.hasACLMetadata = true;
    // For "/d/a.txt" with the default size this gives "/d/a.txt|file|4|1|nil|nil". The payload key
    // is not part of it, so two entries can share a payload and still differ in identity. The 1
    // repeats the modification time set above; a test that changes that field afterwards leaves
    // the identity as it was.
    e.contentIdentity = identity.value_or(path + "|file|" + std::to_string(size) + "|1|nil|nil");
    return e;
}

// A sealed manifest of the entries under `fileName` ("manifest_v4_" + id, or a journal's name).
void storeManifest(const fs::path& root, const std::string& id, std::vector<Entry> entries,
                   std::optional<std::string> fileName = std::nullopt)
{
    TessellariumCommonDocumentsBackupManifest m;
    m.snapshotID = id;
    m.displayName = id;
    m.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
    m.sourceName = "Common Documents";
    // The total and the count are both taken from `entries` before it is moved into the manifest;
    // after the move they could no longer be read from it.
    for (const auto& e : entries)
        m.totalLogicalBytes += e.size;
    m.fileCount = static_cast<std::int64_t>(entries.size());
    m.entries = std::move(entries);
    // A deletion journal here is an ordinary sealed manifest stored under another name, so the
    // same writer produces both. With no `fileName`, the location is derived from the snapshot
    // identifier.
    const fs::path location = fileName ? root / *fileName : FileIO::manifestURL(root, id);
    FileIO::persistSealedManifest(FileIO::writeManifest(m, kReuseSeed), location, kReuseSeed, m);
}

CommonDocumentsSeedCache::Custody theSeed()
{
    return [] { return std::optional<std::string>(std::string(kReuseSeed)); };
}

// Each call uses a new token that is never cancelled, so an exception from here cannot come from
// cancellation. The cancelled run is tested by calling the loader directly.
std::map<std::string, std::string> indexOf(const fs::path& root)
{
    TessellariumCommonDocumentsBackupCancellationToken token;
    return FileIO::loadReusablePayloadIndex(root, token, theSeed());
}

TEST(CommonDocumentsPayloadReuse, OnlyTheNewestSnapshotsUnambiguousPresentPayloadsAreReused)
{
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        // Payload files present beside the manifest: name -> bytes (an empty text: a folder).
        std::map<std::string, std::string> payloads;
        // Content identity to payload name, compared as a whole map, so an extra reusable payload
        // fails a case just as a missing one does.
        std::map<std::string, std::string> expected;
    };
    const auto a = entry("/d/a.txt", payload('a'));
    const auto b = entry("/d/b.txt", payload('b'));
    // The index leaves out whatever is ambiguous or absent instead of failing. A payload claimed
    // by two identities, or by one identity with two sizes (4 and 5), is reused for neither entry.
    // A missing payload drops its own entry and leaves the other: with only 'b' on disk, only
    // b.txt stays. In the last case payload 'c' exists too, but the first entry has already
    // settled that identity on 'a'.
    const std::vector<Case> cases{
        {"each its own payload", {a, b}, {{payload('a'), "aaaa"}, {payload('b'), "bbbb"}},
         {{a.contentIdentity, payload('a')}, {b.contentIdentity, payload('b')}}},
        {"two identities naming one payload", {a, entry("/d/b.txt", payload('a'))}, {{payload('a'), "aaaa"}}, {}},
        {"one identity, one payload, two sizes",
         {a, entry("/d/c.txt", payload('a'), 5, a.contentIdentity)},
         {{payload('a'), "aaaa"}},
         {}},
        {"a missing payload file", {a, b}, {{payload('b'), "bbbb"}}, {{b.contentIdentity, payload('b')}}},
        {"an empty payload file", {a}, {{payload('a'), "\x01"}}, {}},
        {"a folder in the payload's place", {a}, {{payload('a'), ""}}, {}},
        {"one identity with two payloads: the first decides",
         {a, entry("/d/copy-of-a.txt", payload('c'), 4, a.contentIdentity)},
         {{payload('a'), "aaaa"}, {payload('c'), "cccc"}},
         {{a.contentIdentity, payload('a')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory root;
        storeManifest(root.path(), "icloud_snapshot_1", c.entries);
        // An empty text already means a folder, so a file of zero bytes needs a marker of its own:
        // the one-byte text "\x01" is never written, it selects the empty file. Other texts are
        // written as they stand.
        for (const auto& [name, bytes] : c.payloads) {
            if (bytes.empty())
                fs::create_directories(root.path() / name);
            else if (bytes == "\x01")
                test::writeFileBytes(root.path() / name, std::string_view());
            else
                test::writeFileBytes(root.path() / name, bytes);
        }
        EXPECT_EQ(indexOf(root.path()), c.expected);
    }
}

TEST(CommonDocumentsPayloadReuse, TheIndexLooksAtTheNewestRestorePointAndFinishesInterruptedDeletionsFirst)
{
    test::TemporaryDirectory root;
    // A root that does not exist and a root without manifests both answer an empty index, not an
    // error.
    EXPECT_TRUE(indexOf(root.path() / "absent").empty());
    EXPECT_TRUE(indexOf(root.path()).empty());

    const auto older = entry("/d/old.txt", payload('a'));
    const auto newer = entry("/d/new.txt", payload('b'));
    const auto deleted = entry("/d/gone.txt", payload('c'));
    storeManifest(root.path(), "icloud_snapshot_1", {older});
    storeManifest(root.path(), "icloud_snapshot_2", {newer});
    // The journal carries the identifier and the entry of a snapshot that has no manifest under
    // its regular name, so payload 'c' is named by this journal alone.
    storeManifest(root.path(), "icloud_snapshot_0", {deleted}, ".deleting-manifest_v4_icloud_snapshot_0.tsicloudmanifest-x");
    for (const char digit : {'a', 'b', 'c'})
        test::writeFileBytes(root.path() / payload(digit), std::string_view("data"));

    // A cancelled run stops before anything is finished.
    TessellariumCommonDocumentsBackupCancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(FileIO::loadReusablePayloadIndex(root.path(), cancelled, theSeed()), CancellationError);
    // Payload 'c' is the one the pending deletion would remove, so its presence shows that the
    // cancelled call left the journal's work undone.
    EXPECT_TRUE(fs::exists(root.path() / payload('c')));

    // One call does both jobs: it completes the journaled deletion and answers the index. Only
    // snapshot 2 contributes; payload 'a' is on disk and named by snapshot 1, yet it is not
    // offered for reuse.
    EXPECT_EQ(indexOf(root.path()), (std::map<std::string, std::string>{{newer.contentIdentity, payload('b')}}));
    EXPECT_FALSE(fs::exists(root.path() / payload('c'))) << "the journal's own payload went with it";
    EXPECT_FALSE(FileIO::hasPendingDeletionJournal(root.path()));
    // Being left out of the index does not make a payload removable: the older manifest still
    // names this one.
    EXPECT_TRUE(fs::exists(root.path() / payload('a')));
}

TEST(CommonDocumentsPayloadReuse, TheSweepKeepsWhatAManifestOrAJournalNamesAndStopsOnAnUnreadableOne)
{
    test::TemporaryDirectory root;
    // The return value is the number of payload files removed, and a root that does not exist
    // counts as zero.
    EXPECT_EQ(FileIO::removeUnreferencedPayloadFiles(root.path() / "absent", theSeed()), 0);
    storeManifest(root.path(), "icloud_snapshot_1", {entry("/d/a.txt", payload('a'))});
    storeManifest(root.path(), "icloud_snapshot_0", {entry("/d/b.txt", payload('b'))},
                  ".deleting-manifest_v4_icloud_snapshot_0.tsicloudmanifest-x");
    for (const char digit : {'a', 'b', 'c', 'd'})
        test::writeFileBytes(root.path() / payload(digit), std::string_view("data"));
    // Neither 'e' nor 'f' is named by a manifest or a journal. They stay because one is a folder
    // and the other a symbolic link, so being unreferenced is not enough for the sweep to remove
    // an item.
    fs::create_directories(root.path() / payload('e'));
    fs::create_symlink(root.path() / payload('a'), root.path() / payload('f'));

    // The two are 'c' and 'd'. Payload 'b' survives although only the journal names it: the sweep
    // counts a journal as a reference and, unlike loading the index, does not complete the
    // deletion.
    EXPECT_EQ(FileIO::removeUnreferencedPayloadFiles(root.path(), theSeed()), 2);
    // `symlink_status` looks at the link itself, so 'f' is checked as an item of its own and not
    // through the payload it points to.
    for (const char kept : {'a', 'b', 'e', 'f'})
        EXPECT_TRUE(fs::exists(fs::symlink_status(root.path() / payload(kept)))) << kept;
    for (const char removed : {'c', 'd'})
        EXPECT_FALSE(fs::exists(root.path() / payload(removed))) << removed;

    // Payload 'c' is unreferenced again and would be removed by a sweep that ran to its end. It
    // must outlive the failure, since a manifest that cannot be opened might name it.
    test::writeFileBytes(root.path() / payload('c'), std::string_view("data"));
    test::writeFileBytes(FileIO::manifestURL(root.path(), "icloud_snapshot_9"), std::string_view("not sealed"));
    EXPECT_ANY_THROW(FileIO::removeUnreferencedPayloadFiles(root.path(), theSeed()));
    EXPECT_TRUE(fs::exists(root.path() / payload('c')));
}

TEST(CommonDocumentsRestoreStaging, ARestoredDocumentMustBeARegularFileOfItsSizeAndTime)
{
    test::TemporaryDirectory root;
    const fs::path file = root.path() / "Plan.txt";
    test::writeFileBytes(file, std::string_view("four"));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Seconds and nanoseconds are joined into one count of nanoseconds, the unit of the entry's
    // `modificationTimeNanoseconds`, so the cases can shift it by exact amounts.
    const std::int64_t modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::int64_t recordedTime;
        std::optional<std::string> error;
    };
    // The recorded time may differ from the file's by up to one second in either direction, limits
    // included: 1'000'000'000 passes and 1'000'000'001 is refused. The size must match exactly.
    // Messages name the entry's recorded path, "/d/Plan.txt", not the place where the file lies on
    // disk.
    const std::vector<Case> cases{
        {"exact", 4, modified, std::nullopt},
        {"one second later", 4, modified + 1'000'000'000, std::nullopt},
        {"one second earlier", 4, modified - 1'000'000'000, std::nullopt},
        {"one second and a nanosecond", 4, modified + 1'000'000'001,
         "Common Documents restore failed. Restored modification time mismatch for /d/Plan.txt."},
        {"another size", 5, modified, "Common Documents restore failed. Restored size mismatch for /d/Plan.txt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = entry("/d/Plan.txt", payload('a'), c.size);
        e.modificationTimeNanoseconds = c.recordedTime;
        // Stays empty when nothing is thrown, so a single comparison covers the accepted cases and
        // the exact text of the refused ones.
        std::optional<std::string> error;
        try {
            FileIO::verifyRestoredCommonDocument(e, file);
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        EXPECT_EQ(error, c.error);
    }
    const auto folderEntry = entry("/d/Folder", payload('a'), 4);
    fs::create_directories(root.path() / "Folder");
    EXPECT_THROW(FileIO::verifyRestoredCommonDocument(folderEntry, root.path() / "Folder"), BackupEngineError);
}

TEST(CommonDocumentsRestoreStaging, StagingWritesNothingThroughALinkAndLeavesNoStagingFile)
{
    test::TemporaryDirectory root;
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    const fs::path restoreRoot = root.path() / "restore";
    fs::create_directories(restoreRoot / "d");
    // The link lies inside the restore root but leads out of it, so the target's path looks
    // contained while a write through it would land in `outside`.
    fs::create_symlink(outside, restoreRoot / "d" / "linked");
    auto e = entry("/d/linked/Plan.txt", payload('a'), 4);
    const std::vector<std::uint8_t> bytes{'f', 'o', 'u', 'r'};
    EXPECT_THROW(FileIO::restoreIntoStaging(bytes, e, restoreRoot / "d" / "linked" / "Plan.txt", restoreRoot),
                 BackupEngineError);
    EXPECT_TRUE(fs::is_empty(outside));

    // A document whose folders do not exist yet lands at its target with its recorded time, and no
    // staging file stays beside it.
    e = entry("/d/new/deeper/Plan.txt", payload('a'), 4);
    // This is 1'700'000'000 seconds in nanoseconds, the value `st_mtim.tv_sec` must show once the
    // document is in place.
    e.modificationTimeNanoseconds = 1'700'000'000'000'000'000;
    e.posixPermissions = 0640;
    const fs::path target = restoreRoot / "d" / "new" / "deeper" / "Plan.txt";
    FileIO::restoreIntoStaging(bytes, e, target, restoreRoot);
    EXPECT_EQ(test::readFileText(target), "four");
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1'700'000'000);
    // The mask keeps the permission bits with set-user, set-group and sticky, and drops the file
    // type that `st_mode` also holds.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // The target's own folder is searched, which is where a leftover under the staging name would
    // sit beside the finished document.
    for (const auto& item : fs::directory_iterator(target.parent_path()))
        EXPECT_EQ(item.path().filename().string().find(".tessellarium-common-documents-restore-"), std::string::npos);
}

} // namespace payload_reuse_test
