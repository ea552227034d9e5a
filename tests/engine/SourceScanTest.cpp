#include "core/BackupEngineError.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/restore/RestoredMetadata.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "platform/base/TextPattern.h"
#include "platform/base/Utf8.h"
#include "tests/support/RecordedMetadataMismatches.h"
#include "tests/support/SourceEntries.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Profile = TessellariumLinuxMetadataProfile;

void write(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void setAttribute(const fs::path& path, const char* name, std::string_view value)
{
    ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
}

const std::string kACL = "user::rw-\nuser:1000:r--\ngroup::r--\nmask::r--\nother::r--";

struct SourceScan : ::testing::Test {
    test::TemporaryDirectory folder;
    fs::path root = folder.path() / "Documents";
    BackupEngineProtectionSourceSelection selection;
    BackupEngineSourceExclusionContext context;
    std::unordered_map<std::string, BackupEngineSnapshotEntry> previous;
    bool previousInPathOrder = false;
    std::set<std::string> available;
    std::set<std::string> counted;
    std::shared_ptr<BackupEngineSourceScanCancellationToken> token =
        std::make_shared<BackupEngineSourceScanCancellationToken>();

    void SetUp() override
    {
        write(root / "docs" / "a.txt", "alpha");
        setAttribute(root / "docs" / "a.txt", "user.color", "red");
        const auto acl = Profile::attributeValueFromACLText(kACL, false);
        ASSERT_TRUE(acl);
        setAttribute(root / "docs" / "a.txt", "system.posix_acl_access", *acl);
        fs::create_hard_link(root / "docs" / "a.txt", root / "docs" / "a-link.txt");
        fs::create_symlink("docs/a.txt", root / "link");
        ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
        write(root / "node_modules" / "pkg" / "index.js", "x");
        write(root / "clip.mov", "movie");
        write(root / "private" / "secret.txt", "s");
        const int fd = ::open((root / "docs" / "sparse.img").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
        ::close(fd);
        selection.optionalExclusions = {BackupEngineOptionalSourceExclusion::developerBuildData};
        selection.customExcludedFileExtensions = {"mov"};
        selection.customExclusionPaths = {(root / "private").string()};
        context = makeSourceExclusionContext(selection, "/home/nobody");
    }

    BackupEngineSourceScanAccumulator scan()
    {
        BackupEngineSourceScanAccumulator accumulator;
        // The root's device is absent when its status cannot be read, as the scan pass gives it.
        std::optional<std::uint64_t> rootDevice;
        try {
            rootDevice = Profile::readItemStatus(root).deviceID;
        } catch (const std::system_error&) {
        }
        BackupEngineReuseEntries reuse;
        // The previous entries as a published manifest lists them (in path order, searched in place)
        // or each placed in the table.
        std::vector<BackupEngineSnapshotEntry> ordered;
        if (previousInPathOrder) {
            for (const auto& [path, entry] : previous)
                ordered.push_back(entry);
            std::sort(ordered.begin(), ordered.end(),
                      [](const auto& a, const auto& b) { return a.path < b.path; });
            EXPECT_TRUE(reuse.placeOrdered(ordered));
        } else {
            for (const auto& [path, entry] : previous)
                reuse.place(entry);
        }
        BackupEngineSourceScanInputs inputs{root,       root,     &context, rootDevice, &reuse,
                                            &available, &counted, false,    token,      nullptr};
        readSourceDirectory(inputs, accumulator);
        decideSourceDirectoryRead(inputs, accumulator);
        return accumulator;
    }

    // The scan stops at the root with the missing folder's error: a change that waits for its rescan,
    // worded as the folder not being there.
    void expectTheRootFolderGone()
    {
        try {
            scan();
            ADD_FAILURE() << "the scan went on without the protected folder";
        } catch (const BackupEngineError& error) {
            EXPECT_EQ(error.kind(), BackupEngineError::Kind::fileChangedDuringBackup);
            EXPECT_TRUE(error.isProtectedFolderGone());
            EXPECT_EQ(error.text(), root.string());
            EXPECT_EQ(error.sentence(),
                      "The protected folder " + root.string() +
                          " is not there: it was moved, renamed or deleted. Put it back, or "
                          "remove it from Protected; Tessellarium scans again automatically.");
        }
    }

    static const BackupEngineSnapshotEntry& entry(const BackupEngineSourceScanAccumulator& a,
                                                  const fs::path& path)
    {
        const auto found =
            std::find_if(a.workingEntries.begin(), a.workingEntries.end(),
                         [&](const auto& working) { return working.path == path.string(); });
        if (found == a.workingEntries.end())
            throw std::out_of_range("no working entry for " + path.string());
        return *found;
    }
};

TEST_F(SourceScan, ReadsTheFixtureTreeWithFullMetadata)
{
    const auto result = scan();
    std::set<std::string> paths;
    for (const auto& working : result.workingEntries)
        paths.insert(working.path);
    const std::set<std::string> expected = {root.string(),
                                            (root / "docs").string(),
                                            (root / "docs" / "a.txt").string(),
                                            (root / "docs" / "a-link.txt").string(),
                                            (root / "docs" / "sparse.img").string(),
                                            (root / "link").string()};
    EXPECT_EQ(paths, expected);
    std::set<std::string> warnings;
    for (const auto& warning : result.warnings)
        warnings.insert(warning.message);
    EXPECT_EQ(warnings,
              (std::set<std::string>{
                  "Skipped " + (root / "node_modules").string() + ": developer build-data exclusion.",
                  "Skipped " + (root / "clip.mov").string() + ": custom file-extension exclusion.",
                  "Skipped " + (root / "private").string() + ": custom exclusion.",
                  "Skipped unsupported filesystem object: " + (root / "fifo").string()}));

    const auto& a = entry(result, root / "docs" / "a.txt");
    EXPECT_EQ(a.extendedAttributes,
              (std::vector<BackupEngineSnapshotExtendedAttribute>{{"user.color", "cmVk"}}));
    EXPECT_EQ(a.aclText(), kACL);
    EXPECT_TRUE(a.hardLinkIdentity());
    EXPECT_TRUE(TextPattern("^payload_[0-9a-f]{32}$").matches(*a.payloadKey));
    EXPECT_EQ(a.size, 5);
    EXPECT_EQ(a.bsdFlags, 0u);
    // Descending walk: a.txt is met before a-link.txt and becomes the primary.
    const auto& link = entry(result, root / "docs" / "a-link.txt");
    EXPECT_EQ(link.hardLinkPrimaryPath(), a.path);
    EXPECT_EQ(link.payloadKey, a.payloadKey);
    EXPECT_EQ(result.metrics.reusedPayloadFileCount, 1);
    const auto& symlink = entry(result, root / "link");
    EXPECT_EQ(symlink.kind, BackupEngineSnapshotEntryKind::symlink);
    EXPECT_EQ(symlink.symlinkTarget(), "docs/a.txt");
    EXPECT_EQ(entry(result, root / "docs" / "sparse.img").size, 1 << 20);
    // Two files need payloads (a.txt and sparse.img); the hard link shares one.
    EXPECT_EQ(result.queuedUploads.size(), 2u);
    EXPECT_EQ(result.progress.visitedFileCount, 3);
    EXPECT_EQ(result.progress.visitedDirectoryCount, 2);
}

// A name that is not UTF-8 is left out with a warning that shows it repaired: nothing the scan records
// may hold it, and the folder's other items are scanned as before.
TEST_F(SourceScan, ANameThatIsNotUtf8IsSkippedWithAWarningAndTheRestIsRead)
{
    write(root / "docs" / "caf\xe9.txt", "latin-1");
    const auto result = scan();
    for (const auto& working : result.workingEntries)
        EXPECT_TRUE(isWellFormedUtf8(working.path)) << working.path;
    EXPECT_NO_THROW(entry(result, root / "docs" / "a.txt"));
    std::vector<std::string> warnings;
    for (const auto& warning : result.warnings)
        warnings.push_back(warning.message);
    const std::string expected = "Skipped " + (root / "docs").string() +
                                 "/caf\xef\xbf\xbd.txt: its name is not valid UTF-8, so a backup cannot "
                                 "record it. Rename it to back it up.";
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end());
    EXPECT_EQ(result.progress.visitedFileCount, 3);
}

TEST_F(SourceScan, UnchangedFilesKeepTheirPayloadsAndChangedOnesGetNewOnes)
{
    const auto first = scan();
    for (const auto& working : first.workingEntries) {
        previous[working.path] = working;
        for (const auto& key : working.payloadObjectKeys())
            available.insert(key), counted.insert(key);
    }
    const auto second = scan();
    EXPECT_TRUE(second.queuedUploads.empty());
    EXPECT_EQ(entry(second, root / "docs" / "sparse.img").payloadKey,
              entry(first, root / "docs" / "sparse.img").payloadKey);
    EXPECT_EQ(second.metrics.reusedPayloadFileCount, 3);

    write(root / "docs" / "sparse.img", "now small");
    available.erase(*entry(first, root / "docs" / "a.txt").payloadKey);
    const auto third = scan();
    ASSERT_EQ(third.queuedUploads.size(), 2u);
    EXPECT_NE(entry(third, root / "docs" / "sparse.img").payloadKey,
              entry(first, root / "docs" / "sparse.img").payloadKey);
    EXPECT_NE(entry(third, root / "docs" / "a.txt").payloadKey,
              entry(first, root / "docs" / "a.txt").payloadKey);
}

TEST_F(SourceScan, ThePreviousEntriesInPathOrderDecideAsTheTableDoes)
{
    // Unchanged, changed, renamed, removed and new files under several folders, decided once against
    // the previous entries searched in path order and once against them in the table.
    fs::remove_all(root);
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 30; ++f)
            write(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                  "content " + std::to_string(d * 100 + f));
    fs::create_hard_link(root / "d0" / "f0.txt", root / "d3" / "linked.txt");
    const auto first = scan();
    for (const auto& working : first.workingEntries) {
        previous[working.path] = working;
        for (const auto& key : working.payloadObjectKeys())
            available.insert(key), counted.insert(key);
    }
    write(root / "d1" / "f3.txt", "changed, and longer than before");
    fs::rename(root / "d2" / "f4.txt", root / "d2" / "renamed.txt");
    fs::remove(root / "d3" / "f5.txt");
    write(root / "d0" / "new.txt", "new");

    struct Decided {
        std::map<std::string, bool> reusedByPath;
        std::vector<std::string> queuedPaths;
        std::int64_t reusedCount = 0;
    };
    const auto decide = [&](bool inPathOrder) {
        previousInPathOrder = inPathOrder;
        const auto result = scan();
        Decided decided;
        for (const auto& working : result.workingEntries)
            if (working.kind == BackupEngineSnapshotEntryKind::file) {
                const auto before = previous.find(working.path);
                decided.reusedByPath[working.path] =
                    before != previous.end() && before->second.payloadKey == working.payloadKey;
            }
        for (const auto& queued : result.queuedUploads)
            decided.queuedPaths.push_back(queued.sourcePath.str());
        decided.reusedCount = result.metrics.reusedPayloadFileCount;
        return decided;
    };
    const auto table = decide(false);
    const auto inOrder = decide(true);
    const auto path = [&](const char* folder, const char* name) { return (root / folder / name).string(); };
    for (const auto* decided : {&table, &inOrder}) {
        EXPECT_EQ(decided->queuedPaths,
                  (std::vector<std::string>{path("d2", "renamed.txt"), path("d1", "f3.txt"),
                                            path("d0", "new.txt")}));
        EXPECT_TRUE(decided->reusedByPath.at(path("d0", "f0.txt")));
        EXPECT_TRUE(decided->reusedByPath.at(path("d3", "linked.txt")));
        EXPECT_TRUE(decided->reusedByPath.at(path("d2", "f29.txt")));
        EXPECT_FALSE(decided->reusedByPath.at(path("d1", "f3.txt")));
        EXPECT_FALSE(decided->reusedByPath.contains(path("d3", "f5.txt")));
        EXPECT_EQ(decided->reusedCount, 4 * 30 + 1 - 3);
    }
    EXPECT_EQ(inOrder.reusedByPath, table.reusedByPath);
}

TEST_F(SourceScan, ReuseIsCountedOnlyAgainstTheCountedKeys)
{
    const auto first = scan();
    for (const auto& working : first.workingEntries) {
        previous[working.path] = working;
        for (const auto& key : working.payloadObjectKeys())
            available.insert(key);
    }
    const auto second = scan();
    EXPECT_TRUE(second.queuedUploads.empty());
    // Only the hard link counts: the reused files' keys are not among the counted ones.
    EXPECT_EQ(second.metrics.reusedPayloadFileCount, 1);
}

TEST_F(SourceScan, StopsSafelyWhenAsked)
{
    token->requestCancellation();
    try {
        scan();
        ADD_FAILURE();
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.sentence(), "The source scan was stopped safely.");
    }
}

TEST_F(SourceScan, AnExcludedRootIsRejected)
{
    selection.customExclusionPaths = {root.string()};
    context = makeSourceExclusionContext(selection, "/home/nobody");
    try {
        scan();
        ADD_FAILURE();
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.sentence(), "Source root failed. Rejected " + root.string() + ": custom exclusion.");
    }
}

// A root that is not there when its scan begins is the protected folder itself gone: it waits and
// scans again as a change does, and its sentence names the folder and what to do, not a changed file.
TEST_F(SourceScan, AVanishedRootIsAChangeDuringBackup)
{
    fs::remove_all(root);
    expectTheRootFolderGone();
}

TEST_F(SourceScan, AnUnreadableFolderFailsTheScanWithItsPath)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser reads every folder";
    fs::permissions(root / "docs", fs::perms::none);
    try {
        scan();
        ADD_FAILURE();
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.stageTitle(), "Directory enumeration for " + (root / "docs").string());
    }
    fs::permissions(root / "docs", fs::perms::owner_all);
}

// A file where the last backup had the protected folder is the folder gone, not a root that is a file:
// taken for the root, its scan would list everything the folder held as deleted.
TEST_F(SourceScan, AFileWhereTheLastBackupHadTheRootFolderIsTheFolderGone)
{
    for (const auto& working : scan().workingEntries)
        previous[working.path] = working;
    fs::remove_all(root);
    write(root, "a file now");
    expectTheRootFolderGone();
}

TEST_F(SourceScan, ARootThatIsAFileYieldsOneEntry)
{
    root = root / "docs" / "a.txt";
    const auto result = scan();
    ASSERT_EQ(result.workingEntries.size(), 1u);
    EXPECT_EQ(result.workingEntries[0].path, root.string());
    // Its upload reads the file as the root names it.
    ASSERT_EQ(result.queuedUploads.size(), 1u);
    EXPECT_EQ(result.queuedUploads[0].readURL(), root.string());
    // A root in its standard form is read at the entry's own path, which the record does not hold twice.
    EXPECT_TRUE(result.queuedUploads[0].fileURL.empty());
}

TEST_F(SourceScan, AQueuedFileIsReadAsTheRootNamesIt)
{
    // A root given with a "." in it: the entry's path is standardized, the upload reads the file by the
    // root's own form.
    const auto standard = root / "docs";
    write(standard / "deeper" / "b.txt", "beta");
    root = root / "." / "docs";
    const auto result = scan();
    const auto queued =
        std::find_if(result.queuedUploads.begin(), result.queuedUploads.end(),
                     [&](const auto& upload) { return upload.sourcePath == (standard / "a.txt").string(); });
    ASSERT_NE(queued, result.queuedUploads.end());
    EXPECT_EQ(queued->readURL(), (root / "a.txt").string());
    // Every queued file, in the folder and below it, is read by its own name in the root's form.
    ASSERT_EQ(result.queuedUploads.size(), 3u);
    const auto standardPrefix = standard.string();
    for (const auto& upload : result.queuedUploads) {
        ASSERT_EQ(upload.sourcePath.view().rfind(standardPrefix, 0), 0u) << upload.sourcePath.view();
        EXPECT_EQ(upload.readURL(), root.string() + upload.sourcePath.str().substr(standardPrefix.size()));
    }
}

TEST_F(SourceScan, TenThousandFilesWithLinksAndExclusions)
{
    fs::remove_all(root);
    for (int d = 0; d < 100; ++d) {
        const fs::path dir = root / ("dir" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) {
            const fs::path file = dir / ("f" + std::to_string(f) + ".txt");
            if (f == 99 && d > 0) {
                fs::create_hard_link(root / "dir0" / "f0.txt", file);
                continue;
            }
            write(file, "content " + std::to_string(d * 100 + f));
            if (f % 10 == 0)
                setAttribute(file, "user.n", std::to_string(f));
        }
        fs::create_symlink("f0.txt", dir / "latest");
    }
    write(root / "node_modules" / "x.js", "x");
    const auto first = scan();
    EXPECT_EQ(first.progress.visitedFileCount, 10000);
    EXPECT_EQ(first.queuedUploads.size(), 10000u - 99u);
    EXPECT_EQ(first.metrics.reusedPayloadFileCount, 99);
    EXPECT_EQ(first.warnings.size(), 1u);
    for (const auto& working : first.workingEntries) {
        previous[working.path] = working;
        for (const auto& key : working.payloadObjectKeys())
            available.insert(key), counted.insert(key);
    }
    const auto second = scan();
    EXPECT_TRUE(second.queuedUploads.empty());
    EXPECT_EQ(second.metrics.reusedPayloadFileCount, 10000);
}

// Folders of several levels with files, links, attributes, an excluded folder, a name that is not
// UTF-8, an unsupported object and empty folders: enough folders that they are read beside the walk.
void writeWideTree(const fs::path& root)
{
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) {
            const fs::path folder = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
            for (int f = 0; f < 12; ++f)
                write(folder / ("f" + std::to_string(f) + ".txt"),
                      std::string(static_cast<std::size_t>(a * b + f), 'x'));
            setAttribute(folder / "f3.txt", "user.mark", std::to_string(a * 8 + b));
            fs::create_symlink("f0.txt", folder / "latest");
            if (b % 3 == 0)
                fs::create_directories(folder / "empty");
        }
    }
    write(root / "a2" / "b5" / "node_modules" / "pkg" / "index.js", "x");
    write(root / "a6" / "b1" / "caf\xe9.txt", "latin-1");
    ASSERT_EQ(::mkfifo((root / "a4" / "fifo").c_str(), 0600), 0);
}

// The items the walk visits, in its order: each folder before its items, a folder's items from the last
// name to the first; an excluded folder is visited but not entered, a name that is not UTF-8 never.
void visitInWalkOrder(const fs::path& item, std::vector<std::string>& visited)
{
    visited.push_back(item.string());
    if (!fs::is_directory(fs::symlink_status(item)) || item.filename() == "node_modules")
        return;
    std::vector<std::string> names;
    for (const auto& child : fs::directory_iterator(item))
        if (isWellFormedUtf8(child.path().filename().string()))
            names.push_back(child.path().filename().string());
    std::sort(names.rbegin(), names.rend());
    for (const auto& name : names)
        visitInWalkOrder(item / name, visited);
}

TEST_F(SourceScan, FoldersReadBesideTheWalkKeepItsOrderItsEntriesAndItsProgress)
{
    fs::remove_all(root);
    writeWideTree(root);
    std::vector<std::string> visited;
    visitInWalkOrder(root, visited);
    std::vector<BackupEngineSourceScanProgress> reports;
    BackupEngineSourceScanAccumulator accumulator;
    const BackupEngineSourceScanInputs inputs{
        root,     root,
        &context, Profile::readItemStatus(root).deviceID,
        nullptr,  nullptr,
        nullptr,  false,
        token,    [&](const BackupEngineSourceScanProgress& progress) {
                                                  reports.push_back(progress); }};
    readSourceDirectory(inputs, accumulator);

    const auto skipped = (root / "a2" / "b5" / "node_modules").string();
    const auto fifo = (root / "a4" / "fifo").string();
    std::vector<std::string> expectedPaths;
    for (const auto& path : visited)
        if (path != skipped && path != fifo)
            expectedPaths.push_back(path);
    std::vector<std::string> paths;
    for (const auto& working : accumulator.workingEntries)
        paths.push_back(working.path);
    ASSERT_EQ(paths, expectedPaths);
    // Each entry is what reading its item alone gives, attributes and link targets included.
    for (const auto& working : accumulator.workingEntries) {
        const auto alone = readStandardizedSourceEntry(working.path, working.path);
        ASSERT_TRUE(alone) << working.path;
        EXPECT_EQ(working, *alone) << working.path;
    }
    EXPECT_EQ(entry(accumulator, root / "a3" / "b4" / "f3.txt").extendedAttributes,
              (std::vector<BackupEngineSnapshotExtendedAttribute>{{"user.mark", "Mjg="}}));
    EXPECT_EQ(entry(accumulator, root / "a3" / "b4" / "latest").symlinkTarget(), "f0.txt");
    // The warnings come in walk order: a6 is entered before a4, and a4 before a2.
    std::vector<std::string> warnings;
    for (const auto& warning : accumulator.warnings)
        warnings.push_back(warning.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Skipped " + (root / "a6" / "b1").string() +
                                "/caf\xef\xbf\xbd.txt: its name is not valid UTF-8, so a backup cannot "
                                "record it. Rename it to back it up.",
                            "Skipped unsupported filesystem object: " + fifo,
                            "Skipped " + skipped + ": developer build-data exclusion."}));
    // Every report names the item the walk had come to, with the counts up to it.
    EXPECT_EQ(accumulator.progress.visitedItemCount, static_cast<std::int64_t>(visited.size()));
    EXPECT_EQ(accumulator.progress.visitedFileCount, 8 * 8 * 12);
    EXPECT_EQ(accumulator.progress.visitedDirectoryCount, 1 + 8 + 8 * 8 + 8 * 3);
    ASSERT_GE(reports.size(), visited.size() / 64);
    for (const auto& report : reports) {
        ASSERT_GE(report.visitedItemCount, 1);
        EXPECT_EQ(report.currentPath, visited[static_cast<std::size_t>(report.visitedItemCount - 1)]);
    }
    EXPECT_EQ(reports.front().visitedItemCount, 1);
}

// A tree scanned through another path to it (the scan root names the same folder another way) is read
// there item by item and recorded under the live paths, as the tree itself.
TEST_F(SourceScan, ATreeReadThroughAnotherPathIsRecordedAsTheTreeItself)
{
    fs::remove_all(root);
    writeWideTree(root);
    // The scan root's last name is the folder itself (a link there would be read as the link it is).
    const auto alias = folder.path() / "alias";
    fs::create_directory_symlink(folder.path(), alias);
    const auto view = alias / root.filename();
    const auto scanThrough = [&](const fs::path& scanRoot) {
        BackupEngineSourceScanAccumulator accumulator;
        const BackupEngineSourceScanInputs inputs{
            root,  scanRoot, &context, Profile::readItemStatus(root).deviceID, nullptr, nullptr, nullptr,
            false, token,    nullptr};
        readSourceDirectory(inputs, accumulator);
        return accumulator;
    };
    const auto direct = scanThrough(root);
    const auto through = scanThrough(view);
    ASSERT_EQ(through.workingEntries.size(), direct.workingEntries.size());
    for (std::size_t k = 0; k < direct.workingEntries.size(); ++k)
        ASSERT_EQ(through.workingEntries[k], direct.workingEntries[k]) << direct.workingEntries[k].path;
    EXPECT_EQ(through.warnings, direct.warnings);
    EXPECT_EQ(through.warnings.size(), 3u);
    EXPECT_EQ(through.progress, direct.progress);
}

// A stop asked for in the middle of the walk ends it there with the stop's error, whatever the folders
// read beside it had reached; what the walk took in is the start of its order.
TEST_F(SourceScan, AStopInTheMiddleOfTheWalkEndsItThere)
{
    fs::remove_all(root);
    writeWideTree(root);
    std::vector<std::string> visited;
    visitInWalkOrder(root, visited);
    BackupEngineSourceScanAccumulator accumulator;
    const BackupEngineSourceScanInputs inputs{root,
                                              root,
                                              &context,
                                              Profile::readItemStatus(root).deviceID,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              false,
                                              token,
                                              [&](const BackupEngineSourceScanProgress& progress) {
                                                  if (progress.visitedItemCount >= 320)
                                                      token->requestCancellation();
                                              }};
    try {
        readSourceDirectory(inputs, accumulator);
        ADD_FAILURE() << "the walk went on after the stop";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::sourceScanStopped);
    }
    EXPECT_EQ(accumulator.progress.visitedItemCount, 320);
    ASSERT_FALSE(accumulator.workingEntries.empty());
    for (std::size_t k = 0; k < accumulator.workingEntries.size(); ++k)
        ASSERT_EQ(accumulator.workingEntries[k].path, visited[k]);
}

// A new payload's key is the identifier's sixteen bytes in order, two lower-case digits each, after
// the prefix: the spelling the stored payloads and the decoders' key form take.
TEST(PayloadKeyOf, SpellsTheIdentifiersBytesInOrder)
{
    const struct {
        std::array<std::uint8_t, 16> bytes;
        std::string key;
    } cases[] = {
        {{}, "payload_00000000000000000000000000000000"},
        {{0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7, 0xf6, 0xf5, 0xf4, 0xf3, 0xf2, 0xf1, 0xf0},
         "payload_fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe},
         "payload_0123456789abcdef1032547698badcfe"},
    };
    for (const auto& [bytes, key] : cases) {
        UUID uuid;
        uuid.bytes = bytes;
        EXPECT_EQ(payloadKeyOf(uuid), key);
        std::string hex = uuid.lowercaseUUIDString();
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        EXPECT_EQ(payloadKeyOf(uuid), "payload_" + hex);
    }
}

TEST(LinuxMetadataProfile, ACLTextRoundTripsThroughTheKernelForm)
{
    const std::string text = kACL + "\ndefault:user::rwx\ndefault:group::r-x\ndefault:other::---";
    const auto access = TessellariumLinuxMetadataProfile::attributeValueFromACLText(text, false);
    const auto defaults = TessellariumLinuxMetadataProfile::attributeValueFromACLText(text, true);
    ASSERT_TRUE(access && defaults);
    EXPECT_EQ(*TessellariumLinuxMetadataProfile::aclTextFromAttributeValue(*access, false), kACL);
    EXPECT_EQ(*TessellariumLinuxMetadataProfile::aclTextFromAttributeValue(*defaults, true),
              "default:user::rwx\ndefault:group::r-x\ndefault:other::---");
    // A minimal access list says no more than the mode bits: nothing is recorded.
    const auto minimal = TessellariumLinuxMetadataProfile::attributeValueFromACLText(
        "user::rw-\ngroup::r--\nother::r--", false);
    EXPECT_FALSE(TessellariumLinuxMetadataProfile::aclTextFromAttributeValue(*minimal, false));
    EXPECT_FALSE(TessellariumLinuxMetadataProfile::attributeValueFromACLText("user:bob:rw-", false));
}

TEST(LinuxMetadataProfile, WhatIsRecordedIsAppliedAndVerified)
{
    test::TemporaryDirectory folder;
    const fs::path source = folder.path() / "source.txt";
    const fs::path restored = folder.path() / "restored.txt";
    write(source, "data");
    write(restored, "data");
    setAttribute(source, "user.a", "1");
    setAttribute(source, "system.posix_acl_access",
                 *TessellariumLinuxMetadataProfile::attributeValueFromACLText(kACL, false));
    ::chmod(source.c_str(), 0640);
    const auto entry = test::sourceEntryOf(source);
    ASSERT_TRUE(entry);
    auto atRestored = *entry;
    atRestored.path = restored.string();
    EXPECT_FALSE(test::recordedMetadataMismatches(restored, atRestored).empty());
    // Applied as the restore applies an entry's metadata.
    (void)applyRestoredMetadata(metadataSnapshotOfEntry(atRestored), restored);
    EXPECT_EQ(test::recordedMetadataMismatches(restored, atRestored), std::vector<std::string>{});
}

} // namespace
} // namespace tess
