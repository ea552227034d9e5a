/*
 * Checks the helpers the engine uses around startup: source folder normalisation, file and digest
 * helpers, retained-data accounting, display order and texts, and the validation of two journals.
 * Small builder functions make folders, snapshot entries, manifests and multipart builds, and the
 * tests pass these through tables whose rows mostly differ in one property. Rejected journals are
 * compared by their full error text, so the wording and the choice of message are part of what is
 * fixed here. Tests that touch the disk work inside their own temporary directory.
 */
#include "engine/controller/BackupEngineController.h"
#include "engine/journals/BackupEngineMultipartBuildJournal.h"
#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/scan/BackupEngineEffectiveSourceRoots.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/startup/BackupEngineFileHelpers.h"
#include "engine/startup/BackupEngineRetainedDeletedData.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "platform/base/FileIdentity.h"
#include "tests/support/Failures.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;
using E = BackupEngineOptionalSourceExclusion;
using P = BackupEngineProtectionSourcePreset;

// Each call draws a new random id, so two folders with the same path can still be told apart by
// id.
BackupEngineSourceFolder sourceFolder(const std::string& path)
{
    return {UUID::random(), path};
}

std::vector<std::string> folderPaths(const std::vector<BackupEngineSourceFolder>& folders)
{
    std::vector<std::string> paths;
    for (const auto& folder : folders)
        paths.push_back(folder.path);
    return paths;
}

// Three spellings of one directory must collapse to one entry. The id of the first spelling
// survives, so anything that refers to the folder by that id keeps working after normalisation.
TEST(SourceFolderNormalisation, TildeAbsoluteAndTrailingSlashAreOneFolderWithTheFirstId)
{
    const char* home = std::getenv("HOME");
    // This has to be a fatal check, because building a std::string from a null pointer on the next
    // line is undefined behaviour.
    ASSERT_NE(home, nullptr);
    const std::string absolute = std::string(home) + "/Documents";
    const auto first = sourceFolder("~/Documents");
    const auto folders =
        normalizedSourceFolders({first, sourceFolder(absolute), sourceFolder(absolute + "/")});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, first.id);
    EXPECT_EQ(folders[0].path, resolvedPathText(absolute));
}

TEST(SourceFolderNormalisation, NestedAndPrefixSharingFoldersAndOrder)
{
    struct Case {
        const char* name;
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    // A folder inside another selected folder is dropped, since its parent already covers it. The
    // comparison goes by path component, so "/Users/a/Doc" does not swallow "/Users/a/Documents".
    // The result is ordered by length and then by text: "/Users/b" (8 characters) comes before
    // "/Users/aa" (9), although plain text order would put it after.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"twice", {"/Users/a", "/Users/a"}, {"/Users/a"}},
        {"nested", {"/Users/a/Documents", "/Users/a"}, {"/Users/a"}},
        {"text prefix only", {"/Users/a/Documents", "/Users/a/Doc"}, {"/Users/a/Doc", "/Users/a/Documents"}},
        {"shortest first", {"/Users/aa", "/Users/b"}, {"/Users/b", "/Users/aa"}},
        {"equal lengths in text order", {"/Users/d", "/Users/c"}, {"/Users/c", "/Users/d"}},
        {"root covers all", {"/srv/x", "/"}, {"/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BackupEngineSourceFolder> input;
        for (const auto& path : c.input)
            input.push_back(sourceFolder(path));
        EXPECT_EQ(folderPaths(normalizedSourceFolders(input)), c.expected);
        // Both functions get the same raw folders and must agree on the paths.
        EXPECT_EQ(effectiveSourceRootURLs(input), c.expected);
    }
}

TEST(SourceFolderNormalisation, ExcludedExtensions)
{
    // Blanks at the ends and leading stars and dots are stripped, repeatedly if needed, so
    // "*.*.gz" becomes "gz". What is left must be 1 to 32 characters long, made of letters, digits
    // or signs such as plus, underscore and hyphen. A dot further in is refused, so "tar.gz" gives
    // nothing rather than "gz". Length is counted in characters as a reader sees them: an e with a
    // combining accent counts as one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {" *.JPG ", "jpg"},
        {"..tar", "tar"},
        {"*.*.gz", "gz"},
        {"tar.gz", std::nullopt},
        {"a+b_c-d", "a+b_c-d"},
        {"two words", std::nullopt},
        {std::string(33, 'a'), std::nullopt},
        {std::string(32, 'a'), std::string(32, 'a')},
        {"*.", std::nullopt},
        {"", std::nullopt},
        {"\u00A0*.H\u00C9IC\u2003", "h\u00E9ic"},     // Unicode blanks trimmed, letters lower-cased
        {"\u0420\u0410\u0420", "\u0440\u0430\u0440"}, // Cyrillic letters are alphanumeric
        {"e\u0301" + std::string(31, 'x'), "e\u0301" + std::string(31, 'x')}, // 32 characters, 34 code units
        {"a/b", std::nullopt},
        {"a*b", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(normalizedExcludedFileExtension(input), expected);
    }
}

TEST(SourceFolderNormalisation, PresetExclusionMigrationAndNesting)
{
    BackupEngineConfiguration configuration;
    // Two presets are chosen and no exclusion is set here by hand, so the test sees what migration
    // fills in from the presets.
    configuration.protectionSourceSelection.presets = {P::myMacFiles, P::chooseFolders};
    const auto migrated = migratePresetExclusionDefaults(configuration);
    EXPECT_EQ(migrated.protectionSourceSelection.optionalExclusions,
              (std::set<E>{E::tessellariumData, E::systemAndApplications, E::cachesLogsTemporaryTrash,
                           E::nestedMountedVolumes}));
    EXPECT_EQ(makeOptionalSourceExclusionSet({E::downloads, E::downloads, E::virtualMachines}),
              (std::set<E>{E::downloads, E::virtualMachines}));

    // Nesting is strict and goes by component: a path is not nested in itself, and "/data/ab" is
    // not inside "/data/a". Dot components are resolved first, so "/data/a/./b/../file.txt" counts
    // as "/data/a/file.txt". A trailing slash on the root makes no difference, and "/" contains
    // every other absolute path.
    EXPECT_TRUE(isPathNestedInAny("/data/a/file.txt", {"/other", "/data/a"}));
    EXPECT_TRUE(isPathNestedInAny("/data/a/./b/../file.txt", {"/data/a/"}));
    EXPECT_FALSE(isPathNestedInAny("/data/a", {"/data/a"}));
    EXPECT_FALSE(isPathNestedInAny("/data/ab", {"/data/a"}));
    EXPECT_TRUE(isPathNestedInAny("/x", {"/"}));
}

TEST(EngineFileHelpers, HexDigests)
{
    // 8 digits plus 56 make the 64 that stand for 32 bytes. The varied digits at the front show
    // that the high digit of each pair comes first: "10" must become 0x10, not 0x01.
    const std::string digest = "00ff10a0" + std::string(56, 'e');
    const auto bytes = dataFromLowercaseHex64(digest);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x00);
    EXPECT_EQ((*bytes)[1], 0xff);
    EXPECT_EQ((*bytes)[2], 0x10);
    EXPECT_EQ((*bytes)[31], 0xee);
    // Each text breaks one rule: lower case only, exactly 64 characters, hex digits only. The one
    // ending in a blank and an a has the right length; a parser built on strtoul would skip the
    // blank and accept it.
    for (const std::string& bad :
         {std::string("00FF10a0") + std::string(56, 'e'), std::string(63, 'a'), std::string(66, 'a'),
          std::string(64, 'g'), std::string(62, 'a') + " a", std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(dataFromLowercaseHex64(bad));
    }
}

TEST(EngineFileHelpers, RemovingAnItemThatMayBeGone)
{
    test::TemporaryDirectory directory;
    const auto missing = directory.path() / "missing";
    EXPECT_NO_THROW(removeItemIfPresent(missing));
    // A link whose target does not exist must still be removed. A presence test that follows links
    // would report it as absent and leave it behind.
    const auto link = directory.path() / "dangling";
    fs::create_symlink(directory.path() / "nowhere", link);
    removeItemIfPresent(link);
    // symlink_status looks at the link itself. Plain fs::exists on the path would return false
    // even if the dangling link were still there, and the check would prove nothing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    const auto folder = directory.path() / "folder";
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "inner" / "file") << "x";
    removeItemIfPresent(folder);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(EngineFileHelpers, AllocatedSizeCountsOnlyVisibleRegularFiles)
{
    test::TemporaryDirectory directory;
    const auto folder = directory.path() / "tree";
    // The tree mixes one visible file with a hidden file, a file of ordinary name inside a hidden
    // folder, and a link to the visible file. Counting any of the last three would raise the total
    // above the visible file's own allocation.
    fs::create_directories(folder / ".hidden-folder");
    std::ofstream(folder / "visible.bin") << std::string(4096, 'v');
    std::ofstream(folder / ".hidden.bin") << std::string(8192, 'h');
    std::ofstream(folder / ".hidden-folder" / "inside.bin") << std::string(8192, 'h');
    fs::create_symlink(folder / "visible.bin", folder / "link");
    struct stat status {};
    ASSERT_EQ(::stat((folder / "visible.bin").c_str(), &status), 0);
    // The expected value is read from the file system, because how many blocks 4096 bytes occupy
    // depends on the volume. st_blocks counts units of 512 bytes here, whatever the volume's block
    // size.
    const auto visibleAllocation = static_cast<std::uint64_t>(status.st_blocks) * 512u;
    EXPECT_EQ(allocatedByteCount(folder / "visible.bin"), visibleAllocation);
    EXPECT_EQ(allocatedByteCount(folder), visibleAllocation);
    // A link passed directly counts as zero and is not followed, while a missing path throws, so
    // "nothing there" cannot be mistaken for an empty item.
    EXPECT_EQ(allocatedByteCount(folder / "link"), 0u);
    EXPECT_THROW(allocatedByteCount(folder / "missing"), fs::filesystem_error);
}

TEST(EngineFileHelpers, CancelledUploadFailureTexts)
{
    const std::string ending = "The source data remains local, and Tessellarium did not finalize a snapshot.";
    // A text counts as a cancelled upload only if, after trimming, it has the FIFO opening, the
    // full closing sentence and a cancellation sign between them. "CancellationError error 1." may
    // follow other words, but "The operation was cancelled." must be all that stands between
    // opening and closing. That is why the row where the phrase is quoted after other words is
    // false.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"FIFO payload upload failed. The operation couldn't be completed. (CancellationError error 1.) " +
             ending,
         true},
        {"\n FIFO payload upload failed. (CancellationError error 1.) " + ending + "\n", true},
        {"FIFO payload upload failed. The network connection was lost. " + ending, false},
        {"FIFO payload upload failed. (CancellationError error 1.)", false},
        {"Payload upload failed. (CancellationError error 1.) " + ending, false},
        // This program's own cancelled upload, as the scan pass wraps it.
        {"FIFO payload upload failed. The operation was cancelled. " + ending, true},
        {"FIFO payload upload failed. The operation was cancelled. The upload will be retried.", false},
        {"The operation was cancelled.", false},
        {"FIFO payload upload failed. Ziz3 Oreve said: The operation was cancelled. " + ending, false},
    };
    for (const auto& [text, cancelled] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isCancelledPayloadUploadFailureText(text), cancelled);
    }
}

BackupEngineSnapshotEntry fileEntry(const std::string& path, std::int64_t size,
                                    std::vector<BackupEngineSnapshotPayloadPart> parts)
{
    BackupEngineSnapshotEntry entry;
    entry.path = path;
    entry.kind = BackupEngineSnapshotEntryKind::file;
    entry.size = size;
    entry.payloadParts = std::move(parts);
    return entry;
}

// Describes a file stored as one object: the key and stored size sit on the entry itself and the
// part list stays empty. Together with fileEntry this covers both ways an entry can refer to its
// payload.
BackupEngineSnapshotEntry singleKeyEntry(const std::string& path, std::int64_t size, const std::string& key)
{
    BackupEngineSnapshotEntry entry = fileEntry(path, size, {});
    entry.payloadKey = key;
    entry.storedSize = size;
    return entry;
}

// The day is counted from the clock's epoch and serves only to order manifests by age; a larger
// number is newer.
BackupEngineSnapshotManifest manifestAt(int day, std::vector<BackupEngineSnapshotEntry> entries)
{
    BackupEngineSnapshotManifest manifest;
    manifest.createdAt = std::chrono::system_clock::time_point(std::chrono::hours(24 * day));
    manifest.entries = std::move(entries);
    return manifest;
}

TEST(RetainedDeletedData, Table)
{
    using N = TessellariumPayloadNamespace;
    BackupEngineSnapshotEntry folder;
    folder.kind = BackupEngineSnapshotEntryKind::directory;
    folder.path = "/d";
    folder.size = 100;
    // The link is given a key and a size, so its kind is the only thing that keeps it out of the
    // sum.
    BackupEngineSnapshotEntry link = singleKeyEntry("/l", 100, "payload_link");
    link.kind = BackupEngineSnapshotEntryKind::symlink;
    // The two parts make up a 100-byte payload in which the first 60 bytes can be shared with a
    // newer snapshot and the last 40 cannot.
    const auto shared60 = BackupEngineSnapshotPayloadPart{"payload_60", 0, 60, std::nullopt};
    const auto own40 = BackupEngineSnapshotPayloadPart{"payload_40", 60, 40, std::nullopt};
    struct Case {
        const char* name;
        std::vector<BackupEngineSnapshotManifest> manifests;
        TessellariumPayloadReferenceSet active;
        std::uint64_t expected;
    };
    // The sum covers payloads that only older manifests use, where the newest is found by creation
    // time and not by position. A file with some new parts counts in proportion: size 1000 with 40
    // of 100 part bytes new gives 400, and size 1 gives 0.4, which is raised to 1. An entry
    // without a namespace is treated as backup, so an active warp reference with the same key does
    // not keep it out. Saturation needs three files, because two of INT64_MAX add up to 2^64 - 2,
    // which still fits.
    const std::vector<Case> cases = {
        {"no manifest", {}, {}, 0},
        {"single manifest", {manifestAt(1, {singleKeyEntry("/a", 10, "payload_a")})}, {}, 0},
        {"changed file counts its older size once",
         {manifestAt(2, {singleKeyEntry("/a", 12, "payload_a2")}),
          manifestAt(1, {singleKeyEntry("/a", 10, "payload_a1")})},
         {},
         10},
        {"unchanged file",
         {manifestAt(1, {singleKeyEntry("/a", 10, "payload_a")}),
          manifestAt(2, {singleKeyEntry("/a", 10, "payload_a")})},
         {},
         0},
        {"deleted file in three older snapshots counts once",
         {manifestAt(4, {}), manifestAt(3, {singleKeyEntry("/a", 10, "payload_a")}),
          manifestAt(2, {singleKeyEntry("/a", 10, "payload_a")}),
          manifestAt(1, {singleKeyEntry("/a", 10, "payload_a")})},
         {},
         10},
        {"partly new parts count in proportion",
         {manifestAt(2, {fileEntry("/n", 60, {shared60})}),
          manifestAt(1, {fileEntry("/a", 1000, {shared60, own40})})},
         {},
         400},
        {"a proportion below one byte counts one",
         {manifestAt(2, {fileEntry("/n", 60, {shared60})}),
          manifestAt(1, {fileEntry("/a", 1, {shared60, own40})})},
         {},
         1},
        {"active references keep a file out",
         {manifestAt(2, {}), manifestAt(1, {singleKeyEntry("/a", 10, "payload_a")})},
         {TessellariumPayloadReference{N::backup, "payload_a"}},
         0},
        {"namespaces are part of the identity",
         {manifestAt(2, {}), manifestAt(1, {singleKeyEntry("/a", 10, "payload_a")})},
         {TessellariumPayloadReference{N::warp, "payload_a"}},
         10},
        {"folders, links and empty files never count",
         {manifestAt(2, {}), manifestAt(1, {folder, link, singleKeyEntry("/e", 0, "payload_e")})},
         {},
         0},
        {"a part repeated within one entry is new once",
         {manifestAt(2, {}), manifestAt(1, {fileEntry("/r", 100,
                                                      {{"payload_r", 0, 50, std::nullopt},
                                                       {"payload_r", 50, 50, std::nullopt}})})},
         {},
         50},
        {"sums saturate",
         {manifestAt(2, {}), manifestAt(1, {singleKeyEntry("/a", INT64_MAX, "payload_a"),
                                            singleKeyEntry("/b", INT64_MAX, "payload_b"),
                                            singleKeyEntry("/c", INT64_MAX, "payload_c")})},
         {},
         UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const BackupEngineSnapshotManifest*> manifests;
        // The loop variable must stay a reference: the pointers then lead into the case table,
        // which outlives the call. With a copy, each pointer would dangle after its round.
        for (const auto& manifest : c.manifests)
            manifests.push_back(&manifest);
        EXPECT_EQ(retainedDeletedLogicalBytes(manifests, c.active), c.expected);
    }
}

TEST(SmallEngineHelpers, ExclusionDisplayOrder)
{
    // This is the order used when no preset asks for anything else. Exclusions that belong to the
    // chosen presets move to the front, and the others follow; both groups keep this relative
    // order.
    const std::vector<E> fixed = {E::tessellariumData,
                                  E::systemAndApplications,
                                  E::userLibraryAndAppData,
                                  E::cachesLogsTemporaryTrash,
                                  E::timeMachineBackups,
                                  E::nestedMountedVolumes,
                                  E::cloudOnlyPlaceholders,
                                  E::virtualMachines,
                                  E::developerBuildData,
                                  E::largeGeneratedFiles,
                                  E::downloads};
    EXPECT_EQ(optionalExclusionDisplayOrder({}), fixed);
    EXPECT_EQ(optionalExclusionDisplayOrder({P::commonDocuments}), fixed);
    // With two presets the front group is the union of their exclusions, sorted by the fixed order
    // and not preset by preset.
    const auto order = optionalExclusionDisplayOrder({P::allPersonalFiles, P::myMacFiles});
    EXPECT_EQ(order,
              (std::vector<E>{E::tessellariumData, E::systemAndApplications, E::cachesLogsTemporaryTrash,
                              E::nestedMountedVolumes, E::userLibraryAndAppData, E::timeMachineBackups,
                              E::cloudOnlyPlaceholders, E::virtualMachines, E::developerBuildData,
                              E::largeGeneratedFiles, E::downloads}));
    // For this preset alone the front group has three members. systemAndApplications comes fourth
    // as the first of the remaining ones, whereas the pair of presets above places it second.
    const auto chosen = optionalExclusionDisplayOrder({P::allPersonalFiles});
    EXPECT_EQ(std::vector<E>(chosen.begin(), chosen.begin() + 4),
              (std::vector<E>{E::tessellariumData, E::cachesLogsTemporaryTrash, E::nestedMountedVolumes,
                              E::systemAndApplications}));
}

// The slab geometry behind the publication status's "full slab" texts.
TEST(SmallEngineHelpers, SlabGeometry)
{
    constexpr std::uint64_t MiB = 1048576;
    // The slab size follows the second argument at 4 MiB per unit but does not fall below 40 MiB:
    // 3 would give 12 and is raised to 40, while 30 gives 120. For 2^42 the product would be 2^64
    // bytes, one more than 64 bits can hold, and the result expected is the 40 MiB minimum.
    EXPECT_EQ(measureDeltaSlabs(0, 3).slabBytes, 40 * MiB);
    EXPECT_EQ(measureDeltaSlabs(0, 10).slabBytes, 40 * MiB);
    EXPECT_EQ(measureDeltaSlabs(0, 30).slabBytes, 120 * MiB);
    EXPECT_EQ(measureDeltaSlabs(0, std::int64_t{1} << 42).slabBytes, 40 * MiB);
    // The fields are slab size, full slabs, bytes left over and the left-over share of a slab. 90
    // MiB in slabs of 40 gives 2 full ones, 10 MiB left and 10/40 = 0.25. An exact 40 MiB counts
    // as one full slab with nothing begun.
    EXPECT_EQ(measureDeltaSlabs(40 * MiB, 10), (BackupEngineDeltaSlabs{40 * MiB, 1, 0, 0.0}));
    EXPECT_EQ(measureDeltaSlabs(90 * MiB, 10), (BackupEngineDeltaSlabs{40 * MiB, 2, 10 * MiB, 0.25}));
    EXPECT_EQ(measureDeltaSlabs(0, 10), (BackupEngineDeltaSlabs{40 * MiB, 0, 0, 0.0}));
}

TEST(SmallEngineHelpers, PathsAndTexts)
{
    // The restore's roots: each selected subtree once, by its topmost path.
    EXPECT_EQ(collapseNestedRestorePaths({"/a/b", "/ab", "/a"}), (std::vector<std::string>{"/a", "/ab"}));
    // A trailing slash is removed even when there is nothing to collapse.
    EXPECT_EQ(collapseNestedRestorePaths({"/a/"}), (std::vector<std::string>{"/a"}));
    // Both copies of the excluded text go, not just the first. Without a text to exclude, the list
    // is only sorted.
    EXPECT_EQ(sortedStringsExcluding({"c", "a", "b", "a"}, std::string("a")),
              (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(sortedStringsExcluding({"c", "a"}, std::nullopt), (std::vector<std::string>{"a", "c"}));
    // The total is raised to at least 1 and the position is held between 1 and the total, so an
    // empty job reads "1 of 1" and an overrun of 5 out of 3 reads "3 of 3".
    EXPECT_EQ(progressCountText(0, 0, "Files"), "1 of 1: Files");
    EXPECT_EQ(progressCountText(5, 3, "Files"), "3 of 3: Files");
    EXPECT_EQ(progressCountText(2, 7, "x"), "2 of 7: x");
    // In UTC this is 01:02:03 on 1 January 1971. The formatters use local time, so the test
    // compares the two texts with each other instead of with a fixed string that would hold in one
    // time zone only.
    const auto date = std::chrono::system_clock::from_time_t(0) + std::chrono::seconds(86400 * 365 + 3723);
    const std::string compact = formatCompactLocalTimestamp(date);
    const std::string local = formatLocalTimestamp(date);
    // The lengths are checked fatally first, because the indexing and substr calls below rely on
    // them. The compact form has a hyphen for the blank and no separators in the time, which makes
    // it two characters shorter.
    ASSERT_EQ(compact.size(), 17u);
    ASSERT_EQ(local.size(), 19u);
    EXPECT_EQ(compact.substr(0, 10), local.substr(0, 10));
    EXPECT_EQ(compact[10], '-');
    EXPECT_EQ(local[10], ' ');
    // Hours, minutes and seconds start at 11, 14 and 17 in the long form; joined without their
    // separators they must equal the compact form's tail.
    EXPECT_EQ(compact.substr(11), local.substr(11, 2) + local.substr(14, 2) + local.substr(17, 2));
}

TEST(SmallEngineHelpers, FileStatusComparison)
{
    test::TemporaryDirectory directory;
    const auto file = directory.path() / "f";
    std::ofstream(file) << "same";
    struct stat before {};
    struct stat after {};
    // The file is read between the two stat calls, which may move its access time. Reading alone
    // must not make it look changed.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    {
        std::ifstream in(file);
        std::string ignored;
        in >> ignored;
    }
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_TRUE(sameUnchangedObject(before, after));
    // Another file with the same size and times renamed over it is a different item.
    const auto other = directory.path() / "g";
    std::ofstream(other) << "same";
    // utimensat takes the access time first and the modification time second. Copying both leaves
    // size and times equal, so the replacement has to be noticed by identity. Both files exist at
    // once before the rename, so they cannot have the same inode number.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    fs::rename(other, file);
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_FALSE(sameUnchangedObject(before, after));
    auto changedTime = before;
    // One nanosecond is enough to count as a change, so times must not be compared in whole
    // seconds.
    changedTime.st_mtim.tv_nsec += 1;
    EXPECT_FALSE(sameUnchangedObject(before, changedTime));
    auto accessed = before;
    // Access time and link count may differ, since neither says anything about the content.
    accessed.st_atim.tv_sec += 10;
    accessed.st_nlink += 1;
    EXPECT_TRUE(sameUnchangedObject(before, accessed));
}

BackupEngineMultipartBuildState multipartBuild(const std::string& path, std::int64_t size,
                                               std::vector<BackupEngineSnapshotPayloadPart> parts,
                                               std::int64_t completed = 0)
{
    BackupEngineMultipartBuildState build;
    build.sourcePath = path;
    build.size = size;
    build.payloadParts = std::move(parts);
    build.completedPayloadPartCount = completed;
    return build;
}

TEST(JournalValidation, MultipartBuildTable)
{
    using N = TessellariumPayloadNamespace;
    // The three messages separate the build's own fields (m1), its keys and ranges (m2), and a
    // total that falls short of the file size (m3). Which one appears depends on the order of the
    // checks, so a build without parts reports m1, although it also covers nothing.
    const std::string m1 = "A multipart build has an invalid or duplicate source path, size, or "
                           "completed-part count. The journal "
                           "was preserved.";
    const std::string m2 = "A multipart build contains an unsafe key, duplicate key, namespace mismatch, or "
                           "non-contiguous range. The journal was preserved.";
    const std::string m3 =
        "A multipart build does not cover its exact logical file size. The journal was preserved.";
    const auto part = [](std::string key, std::int64_t offset, std::int64_t size,
                         std::optional<N> ns = std::nullopt) {
        return BackupEngineSnapshotPayloadPart{std::move(key), offset, size, ns};
    };
    struct Case {
        const char* name;
        std::vector<BackupEngineMultipartBuildState> builds;
        std::string expected; // empty: valid
    };
    // Parts must start at 0 and join without gaps: p1 ends at 100, so p2 starting at 120 is a gap.
    // Ending at 200 of 250 is m3, but ending at 200 of 150 already fails as a range, m2. Keys must
    // be unique across all builds, not just within one. The NUL key is built with an explicit
    // length, since the plain literal would stop at "a" and be valid. In the overflow row, 10 +
    // INT64_MAX does not fit, so the end has to be tested without adding blindly.
    const std::vector<Case> cases = {
        {"two contiguous parts", {multipartBuild("/f", 250, {part("p1", 0, 100), part("p2", 100, 150)})}, ""},
        {"backup namespace", {multipartBuild("/f", 10, {part("p1", 0, 10, N::backup)}, 1)}, ""},
        {"gap", {multipartBuild("/f", 250, {part("p1", 0, 100), part("p2", 120, 130)})}, m2},
        {"short", {multipartBuild("/f", 250, {part("p1", 0, 100), part("p2", 100, 100)})}, m3},
        {"beyond the file", {multipartBuild("/f", 150, {part("p1", 0, 100), part("p2", 100, 100)})}, m2},
        {"Zira part", {multipartBuild("/f", 10, {part("p1", 0, 10, N::warp)})}, m2},
        {"shared key across builds",
         {multipartBuild("/f", 10, {part("p1", 0, 10)}), multipartBuild("/g", 10, {part("p1", 0, 10)})},
         m2},
        {"duplicate path",
         {multipartBuild("/f", 10, {part("p1", 0, 10)}), multipartBuild("/f", 10, {part("p2", 0, 10)})},
         m1},
        {"completed beyond parts", {multipartBuild("/f", 10, {part("p1", 0, 10)}, 2)}, m1},
        {"negative completed", {multipartBuild("/f", 10, {part("p1", 0, 10)}, -1)}, m1},
        {"trailing slash", {multipartBuild("/f/", 10, {part("p1", 0, 10)})}, m1},
        {"dot component", {multipartBuild("/a/./f", 10, {part("p1", 0, 10)})}, m1},
        {"relative path", {multipartBuild("f", 10, {part("p1", 0, 10)})}, m1},
        {"empty file", {multipartBuild("/f", 0, {part("p1", 0, 1)})}, m1},
        {"no parts", {multipartBuild("/f", 10, {})}, m1},
        {"unsafe key", {multipartBuild("/f", 10, {part("a//b", 0, 10)})}, m2},
        {"leading slash key", {multipartBuild("/f", 10, {part("/a", 0, 10)})}, m2},
        {"dot-dot key", {multipartBuild("/f", 10, {part("a/../b", 0, 10)})}, m2},
        {"NUL key", {multipartBuild("/f", 10, {part(std::string("a\0b", 3), 0, 10)})}, m2},
        {"zero-sized part", {multipartBuild("/f", 10, {part("p0", 0, 0), part("p1", 0, 10)})}, m2},
        {"overflowing end",
         {multipartBuild("/f", INT64_MAX, {part("p1", 0, 10), part("p2", 10, INT64_MAX)})},
         m2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text =
            test::failureTextOf<BackupEngineError>([&] { validateMultipartBuildStates(c.builds); });
        EXPECT_EQ(text, c.expected.empty() ? "no failure" : "Multipart upload journal failed. " + c.expected);
        // For version 1 the journal's own validation must give exactly the result of the direct
        // call, on valid builds as well as on bad ones.
        const auto versioned = test::failureTextOf<BackupEngineError>(
            [&] { BackupEngineMultipartBuildJournal::validate(1, c.builds); });
        EXPECT_EQ(versioned, text);
    }
    // The build list is empty, so the version is the only thing that can fail.
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([] { BackupEngineMultipartBuildJournal::validate(2, {}); }),
        "Multipart upload journal failed. Unsupported multipart journal version 2. The journal was preserved "
        "without changing remote data.");
}

TEST(JournalValidation, SeedRecoveryInstallJournalTable)
{
    // A complete, acceptable journal from which each row starts. Because a row changes one aspect,
    // a rejection can be traced to that change.
    TessellariumSeedRecoveryLocalInstallJournal valid;
    valid.version = 1;
    valid.generation = 3;
    valid.bundleHashSHA256 = std::string(64, 'a');
    valid.expectedBackupManifestKeys = {"manifest_1.json.lzfse", "manifest_2.json.lzfse"};
    valid.expectedWarpIDs = {"W1", "W2"};
    struct Case {
        const char* name;
        std::function<void(TessellariumSeedRecoveryLocalInstallJournal&)> change;
        bool passes;
    };
    // Upper-case hash digits are accepted here, unlike in dataFromLowercaseHex64. The non-hex hash
    // keeps its 64 characters, and the keys with a slash or backslash keep the "manifest_" prefix,
    // so in each case only the intended rule can reject them.
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, true},
        {"upper-case hash", [](auto& j) { j.bundleHashSHA256 = std::string(64, 'F'); }, true},
        {"nothing expected",
         [](auto& j) {
             // Both lists may be empty together; duplicates and bad names matter only where there
             // are names.
             j.expectedBackupManifestKeys.clear();
             j.expectedWarpIDs.clear();
         },
         true},
        {"version 2", [](auto& j) { j.version = 2; }, false},
        {"generation 0", [](auto& j) { j.generation = 0; }, false},
        {"63-digit hash", [](auto& j) { j.bundleHashSHA256 = std::string(63, 'a'); }, false},
        {"non-hex hash", [](auto& j) { j.bundleHashSHA256 = std::string(63, 'a') + "g"; }, false},
        {"duplicate manifest key",
         [](auto& j) { j.expectedBackupManifestKeys.push_back("manifest_1.json.lzfse"); }, false},
        {"duplicate Zira id", [](auto& j) { j.expectedWarpIDs.push_back("W1"); }, false},
        {"manifest key with a slash", [](auto& j) { j.expectedBackupManifestKeys = {"manifest_/x"}; }, false},
        {"manifest key with a backslash", [](auto& j) { j.expectedBackupManifestKeys = {"manifest_\\x"}; },
         false},
        {"key without the prefix", [](auto& j) { j.expectedBackupManifestKeys = {"payload_1"}; }, false},
        {"empty Zira id", [](auto& j) { j.expectedWarpIDs = {""}; }, false},
        {"Zira id with a slash", [](auto& j) { j.expectedWarpIDs = {"../x"}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy, so no change leaks into the next row.
        auto journal = valid;
        c.change(journal);
        // All rejections give the same sentence, so the text does not tell which rule failed; the
        // case name in the trace has to do that.
        const auto text = test::failureTextOf<BackupEngineError>([&] { journal.validate(); });
        EXPECT_EQ(text, c.passes ? "no failure"
                                 : "Seed recovery restore failed. The local seed-recovery install journal is "
                                   "unsupported or unsafe.");
    }
}

} // namespace
} // namespace tess
