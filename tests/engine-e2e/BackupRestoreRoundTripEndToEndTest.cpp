// A tree of every kind of item goes through the program's own backup (the scan pass and its
// publication over the local daemon) twice, with changes in between; each snapshot then comes back
// into a new folder and is compared, byte for byte and field for field, with the tree as it stood when
// the snapshot was taken. Only the seed-recovery checkpoint, which is not built yet, is scripted.

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineSnapshotDeletion.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/restore/RestoredMetadata.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "tests/engine-e2e/EngineOverDaemonFixture.h"
#include "tests/engine-e2e/TreePrints.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::expectSameTree;
using test::noise;
using test::printOf;
using test::TreePrint;
using test::differences;

void setTimes(const fs::path& item, std::int64_t seconds, long nanoseconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << item;
}

void setACL(const fs::path& item, const char* text, bool isDefault)
{
    const auto value = TessellariumLinuxMetadataProfile::attributeValueFromACLText(text, isDefault);
    ASSERT_TRUE(value);
    const char* name = isDefault ? "system.posix_acl_default" : "system.posix_acl_access";
    ASSERT_EQ(::setxattr(item.c_str(), name, value->data(), value->size(), 0), 0) << item;
}

void setAttribute(const fs::path& item, const char* name, std::string_view value)
{
    ASSERT_EQ(::lsetxattr(item.c_str(), name, value.data(), value.size(), 0), 0) << item << " " << name;
}

std::string keyWithoutSlashes(std::string key)
{
    while (!key.empty() && key.front() == '/')
        key.erase(0, 1);
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    return key;
}

struct BackupRestoreRoundTrip : test::EngineOverDaemonFixture<test::ProgramCheckpointRuns> {
    std::unique_ptr<BackupEngineSnapshotRestore> restore;

    void SetUp() override
    {
        EngineOverDaemonFixture::SetUp();
        engine->setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(*service));

        BackupEngineRestoreServices services;
        services.renterd = service.get();
        services.beginUserInitiatedTransfer = [](std::string, std::string,
                                                 bool) -> QCoro::Task<std::optional<std::string>> {
            co_return std::nullopt;
        };
        restore = std::make_unique<BackupEngineSnapshotRestore>(snapshotRestoreNeeds(*engine), *gate,
                                                                std::move(services));
    }

    void TearDown() override
    {
        restore.reset();
        EngineOverDaemonFixture::TearDown();
    }

    std::string publishedPass()
    {
        const auto result = test::runSync(engine->runScanPass("manual", false));
        EXPECT_EQ(result.resultType, BackupEngineScanPassResultType::published);
        if (!result.publishedSnapshotSummary) {
            ADD_FAILURE() << "nothing was published";
            return {};
        }
        return result.publishedSnapshotSummary->manifestKey;
    }

    // A small change is published once the day-old rule lets it through the upload gate.
    std::string publishedPassAfterChanges(test::PacedVirtualTime& time)
    {
        EXPECT_EQ(test::runSync(engine->runScanPass("manual", false)).resultType,
                  BackupEngineScanPassResultType::droppedBelowThreshold);
        time.clock().advance(std::chrono::hours(25));
        return publishedPass();
    }

    // Sixty small files in one folder ("files", f100 to f159), published: more than a restore's window.
    std::string publishedFolderOfSixtyFiles(test::PacedVirtualTime& time)
    {
        for (int i = 0; i < 60; ++i)
            test::writeFileBytes(source / "files" / ("f" + std::to_string(100 + i)),
                                 noise(2'000 + i * 100, i));
        return publishedPassAfterChanges(time);
    }

    BackupEngineSnapshotRestoreResult restoreInto(const std::string& manifestKey, std::vector<std::string> paths,
                                                  const fs::path& destination)
    {
        return test::runSync(restore->restoreSnapshotItems(manifestKey, std::move(paths), destination));
    }

    std::set<std::string> bucketKeys()
    {
        std::set<std::string> keys;
        for (const auto& object : test::runSync(service->objectTransfer().listBackupObjects("")))
            keys.insert(keyWithoutSlashes(object.key));
        return keys;
    }

    BackupEngineSnapshotDeletionServices deletionServices()
    {
        BackupEngineSnapshotDeletionServices services;
        services.renterd = service.get();
        services.loadLocalManifestIndex = [this]() { return engine->loadLocalManifestIndex(); };
        services.preflightSnapshotDeletion = []() -> QCoro::Task<std::set<std::string>> { co_return {}; };
        services.requireReconciledWarpState = [](const std::string&) {};
        services.warpReferencedBackupPayloadKeys = [] { return std::set<std::string>{}; };
        services.listRecoveryBundleKeys = []() -> QCoro::Task<std::vector<std::string>> { co_return {}; };
        services.listBackupObjects = [this]() -> QCoro::Task<std::vector<std::string>> {
            auto listing = service->objectTransfer().listBackupObjects("");
            const auto listed = co_await std::move(listing);
            std::vector<std::string> keys;
            for (const auto& object : listed)
                keys.push_back(keyWithoutSlashes(object.key));
            std::sort(keys.begin(), keys.end());
            co_return keys;
        };
        services.deleteBackupBucketObject = [this](std::string key) -> QCoro::Task<void> {
            auto removal = service->deleteObject(key, "tessellarium");
            co_await std::move(removal);
        };
        services.refreshSeedRecoveryCheckpoint = [](std::string) -> QCoro::Task<void> { co_return; };
        return services;
    }

    fs::path stagingFolder() const
    {
        return BackupEngineControllerTestAccess::engineDirectoryURL(*engine) / "RestoreStaging";
    }

    void roundTrip(int fileCount);
};

std::set<std::string> payloadObjectKeysOf(const BackupEngineSnapshotManifest& manifest)
{
    std::set<std::string> keys;
    for (const auto& entry : manifest.entries)
        for (const auto& key : entry.payloadObjectKeys())
            keys.insert(key);
    return keys;
}

const BackupEngineSnapshotEntry& entryAt(const BackupEngineSnapshotManifest& manifest, const fs::path& path)
{
    const auto found = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                    [&](const auto& entry) { return entry.path == path.string(); });
    if (found == manifest.entries.end())
        throw std::runtime_error("no entry for " + path.string());
    return *found;
}

// The large file only needs to pass the multipart threshold (100 MiB); under the sanitizers every byte
// costs several times as much, so there it passes it by little, and the optimised build keeps the full
// size.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kLargeFileBytes = (101u << 20) + 12345;
#else
constexpr std::size_t kLargeFileBytes = 150u << 20;
#endif

// The whole round trip over a tree with the given number of small files beside the others.
void BackupRestoreRoundTrip::roundTrip(int fileCount)
{
    test::PacedVirtualTime time;
    const auto file = [&](const std::string& relative, std::string_view bytes) {
        test::writeFileBytes(source / relative, bytes);
    };
    std::string text;
    for (int i = 0; text.size() < (2u << 20); ++i)
        text += "line " + std::to_string(i % 977) + " of a text that compresses well\n";
    file("text/compressible.txt", text);
    file("text/notes.md", "# notes\n");
    file("random.bin", noise(3u << 20, 1));
    file("large.bin", noise(kLargeFileBytes, 2));
    file("empty", "");
    file("text/empty-too", "");
    fs::create_directories(source / "empty-folder");
    {
        // Data at both ends and in the middle of 9 MiB, holes between.
        const int fd = ::open((source / "sparse.img").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        const std::string block = noise(8192, 3);
        for (const off_t at : {off_t{0}, off_t{4} << 20, (off_t{9} << 20) - 8192})
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), 8192);
        ::close(fd);
    }
    fs::create_directories(source / "links");
    fs::create_hard_link(source / "random.bin", source / "links" / "hard-a");
    fs::create_hard_link(source / "random.bin", source / "text" / "hard-b");
    fs::create_symlink("../random.bin", source / "links" / "to-file");
    fs::create_symlink("../text", source / "links" / "to-folder");
    fs::create_symlink("nowhere/at/all", source / "links" / "dangling");
    fs::create_symlink("/nonexistent/absolute/target", source / "links" / "absolute");
    setAttribute(source / "text" / "compressible.txt", "user.colour", "blue");
    setAttribute(source / "text" / "compressible.txt", "user.empty", "");
    setAttribute(source / "text" / "compressible.txt", "user.binary", std::string("\0\x01\xff\n", 4));
    setAttribute(source / "text", "user.folder", "yes");
    setACL(source / "text" / "notes.md", "user::rw-\nuser:4321:r--\ngroup::r--\nmask::r--\nother::---", false);
    fs::create_directories(source / "acl-folder");
    setACL(source / "acl-folder", "default:user::rwx\ndefault:user:4321:r-x\ndefault:group::r-x\n"
                                  "default:mask::r-x\ndefault:other::---", true);
    file("acl-folder/inherits", "a file that took the folder's default entries");
    // Ownership the restore (run as root here) must give back.
    ASSERT_EQ(::chown((source / "text" / "notes.md").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::lchown((source / "links" / "to-file").c_str(), 4321, 4322), 0);
    fs::create_directories(source / "owned");
    file("owned/theirs", "owned by somebody else");
    ASSERT_EQ(::chown((source / "owned" / "theirs").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chown((source / "owned").c_str(), 4321, 4322), 0);
    // Modes whose order against the ownership change matters (a chown clears set-id bits).
    file("setuid-tool", "#!/bin/sh\n");
    ASSERT_EQ(::chown((source / "setuid-tool").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod((source / "setuid-tool").c_str(), 04750), 0);
    fs::create_directories(source / "shared-group");
    ASSERT_EQ(::chmod((source / "shared-group").c_str(), 02770), 0);
    fs::create_directories(source / "sticky");
    ASSERT_EQ(::chmod((source / "sticky").c_str(), 01777), 0);
    file("read-only/inside", "kept although its folder is read-only");
    ASSERT_EQ(::chmod((source / "read-only" / "inside").c_str(), 0400), 0);
    // Small files of many sizes, some empty, a hundred to a folder.
    for (int i = 0; i < fileCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/d%02d/f%03d", i / 100, i % 100);
        file(name, i % 97 == 0 ? std::string() : std::string(static_cast<std::size_t>((i * 37) % 2000), 'a' + i % 26) +
                                                       std::to_string(i));
    }
    // Times last, once nothing more is created inside the folders; one before 1970.
    setTimes(source / "text" / "notes.md", -31'536'000, 5);
    setTimes(source / "links" / "to-file", 1'000'000'000, 123'456'789);
    setTimes(source / "read-only", 1'200'000'000, 1);
    ASSERT_EQ(::chmod((source / "read-only").c_str(), 0555), 0);

    // First snapshot.
    const std::string olderKey = publishedPass();
    const TreePrint olderTree = printOf(source);
    ASSERT_EQ(olderTree.items.size(), fileCount + (fileCount + 99) / 100 + 27u);
    ASSERT_EQ(olderTree.hardLinkGroups.size(), 1u);
    ASSERT_TRUE(olderTree.items.at("sparse.img").hasHole);
    ASSERT_NE(olderTree.items.at("acl-folder/inherits").attributes.count("system.posix_acl_access"), 0u);
    // The cached manifest names every path, attribute and ACL of the tree: owner-only.
    struct stat cache {};
    ASSERT_EQ(::stat(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*engine).c_str(), &cache),
              0);
    EXPECT_EQ(cache.st_mode & 0777, 0700u);
    ASSERT_EQ(
        ::stat((BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*engine) / olderKey).c_str(),
               &cache),
        0);
    EXPECT_EQ(cache.st_mode & 0777, 0600u);

    // Changes: contents, an attribute, a removed and an added file, a mode, an owner, a link target and
    // the contents of a hard-link group; the large and the sparse file stay as they are.
    file("text/compressible.txt", text + "a new last line\n");
    setAttribute(source / "text" / "compressible.txt", "user.colour", "red");
    file("many/d07/f042", "a changed small file");
    fs::remove(source / "many" / "d13" / "f013");
    file("many/d13/new", "a file only the newer snapshot has");
    ASSERT_EQ(::chmod((source / "text" / "notes.md").c_str(), 0600), 0);
    ASSERT_EQ(::chown((source / "empty").c_str(), 4321, 4322), 0);
    fs::remove(source / "links" / "dangling");
    fs::create_symlink("somewhere/else", source / "links" / "dangling");
    file("links/hard-a", noise(3u << 20, 4));
    const std::string newerKey = publishedPassAfterChanges(time);
    const TreePrint newerTree = printOf(source);
    ASSERT_NE(newerKey, olderKey);
    ASSERT_EQ(test::runSync(engine->loadLocalManifestIndex()), (std::vector<std::string>{olderKey, newerKey}));

    // The older snapshot into a new folder, the tree as it was. The scratch folder, through which the
    // decoded files pass, is owner-only whenever it is looked at.
    std::set<unsigned> stagingFolderModes;
    std::size_t scratchFilesSeen = 0;
    auto watch = engine->liveState().subscribe([&](const BackupEngineLiveState&) {
        struct stat status {};
        if (::stat(stagingFolder().c_str(), &status) != 0)
            return;
        stagingFolderModes.insert(status.st_mode & 0777);
        std::error_code ignored;
        for (auto item = fs::directory_iterator(stagingFolder(), ignored); !ignored && item != fs::directory_iterator();
             item.increment(ignored))
            ++scratchFilesSeen;
    });
    const fs::path olderRestore = root.path() / "restored-older";
    const auto older = BackupEngineControllerTestAccess::loadCachedManifest(*engine, olderKey);
    const auto olderResult = restoreInto(olderKey, {"/"}, olderRestore);
    watch.cancel();
    EXPECT_EQ(olderResult.restoredEntryCount, static_cast<std::int64_t>(older.entries.size()));
    EXPECT_EQ(olderResult.ownershipNotAppliedCount, 0);
    expectSameTree(olderTree, olderRestore / source.relative_path());
    EXPECT_EQ(stagingFolderModes, std::set<unsigned>{0700});
    EXPECT_GT(scratchFilesSeen, 0u);
    EXPECT_TRUE(!fs::exists(stagingFolder()) || fs::is_empty(stagingFolder()));

    // Deleting the older snapshot removes exactly the payloads only it used.
    const auto newer = BackupEngineControllerTestAccess::loadCachedManifest(*engine, newerKey);
    const auto olderPayloads = payloadObjectKeysOf(older);
    const auto newerPayloads = payloadObjectKeysOf(newer);
    std::vector<std::string> shared;
    std::set_intersection(olderPayloads.begin(), olderPayloads.end(), newerPayloads.begin(), newerPayloads.end(),
                          std::back_inserter(shared));
    const auto large = entryAt(older, source / "large.bin").payloadObjectKeys();
    EXPECT_GT(large.size(), 1u) << "the large file is stored in parts";
    for (const auto& key : large)
        EXPECT_TRUE(std::binary_search(shared.begin(), shared.end(), key)) << key;
    ASSERT_LT(shared.size(), olderPayloads.size());
    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*engine), *gate, deletionServices());
    const auto report = test::runSync(deletion.deleteSnapshot(olderKey));
    EXPECT_EQ(report.deletedPayloadKeys.size() + report.deletedOtherObjectKeys.size(),
              olderPayloads.size() - shared.size());
    EXPECT_TRUE(report.failedPayloadDeletes.empty()) << ::testing::PrintToString(report.failedPayloadDeletes);
    std::set<std::string> remainingPayloads;
    std::set<std::string> manifests;
    for (const auto& key : bucketKeys()) {
        if (key.starts_with("payload_"))
            remainingPayloads.insert(key);
        else if (key.starts_with("manifest_"))
            manifests.insert(key);
    }
    EXPECT_EQ(remainingPayloads, newerPayloads);
    EXPECT_EQ(manifests, std::set<std::string>{newerKey});
    EXPECT_EQ(BackupEngineControllerTestAccess::cachedManifestFileURLs(*engine),
              std::vector<std::string>{newerKey});

    // The newer snapshot, restored from what is left on the daemon, is the changed tree.
    const fs::path newerRestore = root.path() / "restored-newer";
    const auto newerResult = restoreInto(newerKey, {"/"}, newerRestore);
    EXPECT_EQ(newerResult.restoredEntryCount, static_cast<std::int64_t>(newer.entries.size()));
    expectSameTree(newerTree, newerRestore / source.relative_path());
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

TEST_F(BackupRestoreRoundTrip, EachSnapshotComesBackAsTheTreeWasAndDeletionKeepsWhatTheNewerOneUses)
{
    roundTrip(100);
}

// The same with 5,000 small files: every small file costs several daemon requests on the way up, which
// under the sanitizers takes minutes, so it is run by hand (--gtest_also_run_disabled_tests).
TEST_F(BackupRestoreRoundTrip, DISABLED_FiveThousandSmallFilesMakeTheSameRoundTrip)
{
    roundTrip(5000);
}


// What a caller of the commit checks: every entry at or below the snapshot's item verifies at the URL.
void verifyAgainstSnapshot(const BackupEngineSnapshotManifest& manifest, const fs::path& item, const fs::path& url)
{
    for (const auto& entry : manifest.entries) {
        if (entry.path != item.string() && !entry.path.starts_with(item.string() + "/"))
            continue;
        const fs::path at = entry.path == item.string() ? url : url / fs::path(entry.path).lexically_relative(item);
        if (entry.kind == BackupEngineSnapshotEntryKind::file)
            verifyRestoredEntryForCommit(entry, at, entry.path);
        else if (entry.kind == BackupEngineSnapshotEntryKind::symlink)
            verifyRestoredSymbolicLinkForCommit(at, entry.symlinkTarget().value_or(""), entry, entry.path);
        else
            verifyRestoredEntryMetadata(entry, at, entry.path);
    }
}

std::vector<std::string> hiddenScratchItems(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.path().filename().string().find(".tessellarium-") != std::string::npos)
            found.push_back(item.path().string());
    return found;
}

// A file and a folder of a snapshot put back over what stands at their paths now: the restored item is
// exchanged in, verified in place and the previous one removed; when the verification in place fails,
// the previous item is exchanged back untouched. Both with the kernel's atomic exchange and with the
// three-rename fallback of a file system that has none.
TEST_F(BackupRestoreRoundTrip, AFileAndAFolderPutBackOverTheirCurrentVersionsSwapOrRollBack)
{
    test::PacedVirtualTime time;
    test::writeFileBytes(source / "doc.txt", "the text as the snapshot has it");
    setAttribute(source / "doc.txt", "user.k", "snapshot");
    ASSERT_EQ(::chmod((source / "doc.txt").c_str(), 0640), 0);
    test::writeFileBytes(source / "folder" / "a", "a as the snapshot has it");
    test::writeFileBytes(source / "folder" / "sub" / "b", std::string(100'000, 'b'));
    fs::create_symlink("a", source / "folder" / "link");
    setTimes(source / "folder" / "sub", 1'100'000'000, 7);
    const std::string key = publishedPassAfterChanges(time);
    const auto manifest = BackupEngineControllerTestAccess::loadCachedManifest(*engine, key);
    const std::map<std::string, TreePrint> atSnapshot = {{"doc.txt", printOf(source / "doc.txt")},
                                                         {"folder", printOf(source / "folder")}};

    struct Case {
        std::string item;
        bool atomicExchange;
        bool changedInPlace;
    };
    std::vector<Case> cases;
    for (const char* item : {"doc.txt", "folder"})
        for (const bool atomicExchange : {true, false})
            for (const bool changedInPlace : {false, true})
                cases.push_back({item, atomicExchange, changedInPlace});
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item + (c.atomicExchange ? ", atomic exchange" : ", three renames") +
                     (c.changedInPlace ? ", changed in place" : ""));
        // What stands there now differs from the snapshot.
        const fs::path destination = source / c.item;
        fs::remove_all(destination);
        if (c.item == "doc.txt") {
            test::writeFileBytes(destination, "the current text, edited since");
            setAttribute(destination, "user.k", "current");
        } else {
            test::writeFileBytes(destination / "a", "the current a");
            test::writeFileBytes(destination / "extra", "added since");
        }
        const TreePrint current = printOf(destination);

        // The snapshot's item comes back into a clean folder first, then over the current one.
        const fs::path scratch = root.path() / ("put-back-" + std::to_string(round++));
        restoreInto(key, {destination.string()}, scratch);
        RestoredItemCommitRequest request;
        request.stagedItemURL = scratch / destination.relative_path();
        request.destinationURL = destination;
        request.restoreRootURL = source;
        request.verification = [&](const fs::path& url) {
            // Somebody writes into the restored item between the exchange and its verification.
            if (c.changedInPlace && url == destination)
                test::writeFileBytes(c.item == "doc.txt" ? url : url / "a", "written meanwhile");
            verifyAgainstSnapshot(manifest, destination, url);
        };
        setAtomicExchangeUnavailableForTesting(!c.atomicExchange);
        const std::string failure = test::failureTextOf([&] { commitRestoredItemAtomically(request); });
        setAtomicExchangeUnavailableForTesting(false);

        if (c.changedInPlace) {
            const fs::path changed = c.item == "doc.txt" ? destination : destination / "a";
            EXPECT_TRUE(failure.starts_with("Restore integrity for " + changed.string() + " failed. ")) << failure;
            const auto found = differences(current, printOf(destination));
            EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
        } else {
            EXPECT_EQ(failure, "no failure");
            const auto found = differences(atSnapshot.at(c.item), printOf(destination));
            EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
        }
        EXPECT_EQ(hiddenScratchItems(source), std::vector<std::string>{});
    }
}

// A restore by a user who may not give files away: every item comes back owned by that user with the
// rest of its metadata as recorded, and the ownership that could not be applied is said once.
TEST_F(BackupRestoreRoundTrip, AUserWhoMayNotChownRestoresAsThatUserAndSaysSoOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    test::PacedVirtualTime time;
    test::writeFileBytes(source / "theirs.txt", "owned by somebody else");
    ASSERT_EQ(::chown((source / "theirs.txt").c_str(), 4321, 4322), 0);
    test::writeFileBytes(source / "folder" / "root-owned", std::string(70'000, 'r'));
    ASSERT_EQ(::chmod((source / "folder" / "root-owned").c_str(), 0640), 0);
    setAttribute(source / "folder" / "root-owned", "user.k", "v");
    setACL(source / "folder" / "root-owned", "user::rw-\nuser:4321:r--\ngroup::r--\nmask::r--\nother::---", false);
    test::writeFileBytes(source / "tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((source / "tool").c_str(), 04755), 0);
    // Attributes only a privileged process writes: the user's restore leaves them out and says so,
    // instead of failing on them.
    test::writeFileBytes(source / "labelled", "labelled");
    const fs::path labelled = source / "labelled";
    const bool hasPrivilegedAttributes = ::setxattr(labelled.c_str(), "trusted.k", "t", 1, 0) == 0 &&
                                         ::setxattr(labelled.c_str(), "security.k", "s", 1, 0) == 0;
    fs::create_symlink("theirs.txt", source / "link");
    ASSERT_EQ(::lchown((source / "link").c_str(), 4321, 4322), 0);
    setTimes(source / "folder", 1'300'000'000, 9);
    const std::string key = publishedPassAfterChanges(time);
    const std::size_t entryCount =
        BackupEngineControllerTestAccess::loadCachedManifest(*engine, key).entries.size();
    TreePrint expected = printOf(source);
    constexpr uid_t user = 65534;
    for (auto& [path, item] : expected.items) {
        item.owner = item.group = user;
        std::erase_if(item.attributes, [](const auto& attribute) {
            return attribute.first.starts_with("trusted.") || attribute.first.starts_with("security.");
        });
    }

    // The program's folders and the destination's folder belong to the user, as they would; the backed-up
    // tree stays as it is (the daemon, another process, keeps running as root).
    const fs::path destination = root.path() / "home" / "restored";
    fs::create_directories(destination.parent_path());
    ASSERT_EQ(::chown(root.path().c_str(), user, user), 0);
    for (auto item = fs::recursive_directory_iterator(root.path()); item != fs::recursive_directory_iterator(); ++item) {
        if (item->path() == source) {
            item.disable_recursion_pending();
            continue;
        }
        ASSERT_EQ(::lchown(item->path().c_str(), user, user), 0) << item->path();
    }

    // The codec's scratch folder of the user's own.
    fs::create_directories(root.path() / "user-temporary");
    ASSERT_EQ(::chown((root.path() / "user-temporary").c_str(), user, user), 0);
    TessellariumPayloadStorageCodec::setTemporaryDirectoryForTesting(root.path() / "user-temporary");

    // The activity log outlives a test run, so only the lines this restore adds are counted.
    const auto countLines = [](const std::string& text) {
        int count = 0;
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message.find(text) != std::string::npos)
                ++count;
        return count;
    };
    const int sayingsBefore = countLines("as the current user");
    const int attributeSayingsBefore = countLines("without their security or trusted extended attributes");
    ASSERT_EQ(::setegid(user), 0);
    ASSERT_EQ(::seteuid(user), 0);
    BackupEngineSnapshotRestoreResult result;
    const std::string failure = test::failureTextOf([&] { result = restoreInto(key, {"/"}, destination); });
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(::setegid(0), 0);
    TessellariumPayloadStorageCodec::setTemporaryDirectoryForTesting(std::nullopt);

    EXPECT_EQ(failure, "no failure");
    EXPECT_EQ(result.restoredEntryCount, static_cast<std::int64_t>(entryCount));
    EXPECT_EQ(result.ownershipNotAppliedCount, static_cast<std::int64_t>(entryCount));
    expectSameTree(expected, destination / source.relative_path());
    EXPECT_EQ(countLines("as the current user") - sayingsBefore, 1);
    if (hasPrivilegedAttributes) {
        EXPECT_EQ(result.privilegedAttributesNotAppliedCount, 1);
        EXPECT_EQ(countLines("without their security or trusted extended attributes") - attributeSayingsBefore, 1);
    }
}

// Somebody else puts a file at one target while the restore is committing the files of its window:
// that file is left as they wrote it and ends the restore, while the other files of the window are still
// on their way; they are cancelled or finish into a restore that is over, and nothing of them is lost.
TEST_F(BackupRestoreRoundTrip, AnItemThatAppearsMidWindowIsKeptAndEndsTheRestoreWithTheOthersInFlight)
{
    test::PacedVirtualTime time;
    const std::string key = publishedFolderOfSixtyFiles(time);
    const auto manifest = BackupEngineControllerTestAccess::loadCachedManifest(*engine, key);
    const fs::path destination = root.path() / "restored";
    const fs::path theirs = destination / source.relative_path() / "files" / "f105";
    setBeforeFinalDestinationCheckForTesting([&](const fs::path& committed) {
        if (committed == theirs)
            test::writeFileBytes(theirs, "somebody else's");
    });
    const std::string failure = test::failureTextOf([&] { restoreInto(key, {"/"}, destination); });
    setBeforeFinalDestinationCheckForTesting({});

    EXPECT_EQ(failure, "Restore destination safety failed. The destination appeared while restore data was being "
                       "committed. Tessellarium preserved it and stopped instead of replacing it.");
    EXPECT_EQ(test::readFileBytes(theirs), (std::vector<std::uint8_t>{'s', 'o', 'm', 'e', 'b', 'o', 'd', 'y', ' ', 'e',
                                                                     'l', 's', 'e', '\'', 's'}));
    EXPECT_TRUE(!fs::exists(stagingFolder()) || fs::is_empty(stagingFolder()));
    EXPECT_EQ(hiddenScratchItems(destination), std::vector<std::string>{});
    EXPECT_FALSE(engine->liveState().get().isRestoring);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    // What did arrive verifies against the snapshot.
    for (const auto& item : fs::recursive_directory_iterator(destination))
        if (item.is_regular_file() && item.path() != theirs) {
            const auto& entry = entryAt(manifest, fs::path("/") / item.path().lexically_relative(destination));
            EXPECT_EQ(sha256HexOfFile(item.path()), entry.contentChecksumSHA256) << item.path();
        }
}

// The folder the restore is filling is swapped for a link to a folder outside while its files are
// being committed: no file reaches the folder outside, the file being committed is refused where its
// folder is looked at again after its link and leaves no name behind, and what did arrive in the folder
// that was moved away verifies against the snapshot.
TEST_F(BackupRestoreRoundTrip, AFolderSwappedForALinkMidRestoreRedirectsNothing)
{
    test::PacedVirtualTime time;
    const std::string key = publishedFolderOfSixtyFiles(time);
    const auto manifest = BackupEngineControllerTestAccess::loadCachedManifest(*engine, key);
    const fs::path destination = root.path() / "restored";
    const fs::path files = destination / source.relative_path() / "files";
    const fs::path movedAway = destination / source.relative_path() / "moved-away";
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    bool swapped = false;
    setBeforeFinalDestinationCheckForTesting([&](const fs::path& committed) {
        if (swapped || committed != files / "f110")
            return;
        swapped = true;
        fs::rename(files, movedAway);
        fs::create_directory_symlink(outside, files);
    });
    const std::string failure = test::failureTextOf([&] { restoreInto(key, {"/"}, destination); });
    setBeforeFinalDestinationCheckForTesting({});

    ASSERT_TRUE(swapped);
    EXPECT_EQ(failure,
              "Restore destination safety failed. " + files.string() +
                  " is a symbolic link or non-directory item. Tessellarium did not write through it.");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(fs::symlink_status(movedAway / "f110")));
    EXPECT_EQ(hiddenScratchItems(destination), std::vector<std::string>{});
    EXPECT_TRUE(!fs::exists(stagingFolder()) || fs::is_empty(stagingFolder()));
    EXPECT_FALSE(engine->liveState().get().isRestoring);
    for (const auto& item : fs::directory_iterator(movedAway)) {
        ASSERT_TRUE(item.is_regular_file()) << item.path();
        const auto& entry = entryAt(
            manifest, fs::path("/") / (files / item.path().filename()).lexically_relative(destination));
        EXPECT_EQ(sha256HexOfFile(item.path()), entry.contentChecksumSHA256) << item.path();
    }
}

} // namespace
} // namespace tess
