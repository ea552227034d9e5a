// Multipart builds against the local daemon: a file above the multipart threshold is uploaded part by
// part, its build survives a relaunch whose journal lags behind the bucket, and the upload pieces of dropped
// builds are removed only when nothing can still reference them.

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"
#include "engine/publication/BackupEngineQueuedUploads.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/engine-e2e/DaemonPayloadUploads.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/SelfChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The stored keys the queue builder is given, as the scan pass hands them over.
std::shared_ptr<const BackupEnginePayloadKeyLookup> knownKeys(const std::set<std::string>& keys)
{
    return std::make_shared<const BackupEnginePayloadKeyLookup>(keys);
}

constexpr std::int64_t kMiB = 1048576;

bool activityLogHas(const std::string& text)
{
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        if (entry.message == text)
            return true;
    return false;
}

struct MultipartBuilds : ::testing::Test {
    test::TemporaryDirectory home;
    // The daemon works in real time beside the engine's virtual waits.
    std::optional<test::PacedVirtualTime> clock;
    test::MemorySettings serviceSettings;
    test::MemorySettings engineSettings;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<test::LocalDaemonProcess> daemon;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> controller;
    BackupEngineMultipartCleanupServices cleanup;
    RenterdLiveState live;

    test::TessellariumHomeOverride homeOverride;

    void makeService() { service = test::makeLocalDaemonService(serviceSettings, home.path()); }

    void installCleanupServices()
    {
        live.minimumRequiredUploadShardCount = 10;
        cleanup.requireReconciledWarpState = [](const std::string&) {};
        cleanup.loadLocalManifestIndex = []() -> QCoro::Task<std::vector<std::string>> { co_return {}; };
        cleanup.warpReferencedBackupPayloadKeys = [] { return std::set<std::string>{}; };
        cleanup.recoveryProtectedBackupObjectKeys = []() -> QCoro::Task<std::set<std::string>> { co_return {}; };
        cleanup.deleteBackupBucketObject = [this](std::string key) -> QCoro::Task<void> {
            return deleteBackupBucketObjectTreatingAbsentAsDeleted(*service, std::move(key));
        };
    }

    void SetUp() override
    {
        // A child process of the test finds the same launch settings and password through it.
        homeOverride.apply(home.path());
        clock.emplace();
        makeService();
        auto daemonSettings = test::LocalDaemonProcess::Settings::in(home.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemon = test::startDaemonForService(*service, daemonSettings);
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home.path() / "no-marker");
        relaunch();
        installCleanupServices();
    }

    void TearDown() override
    {
        controller.reset();
        coordinator.cancelAll();
        daemon.reset();
        service.reset();
        clock.reset();
        homeOverride.restore();
    }

    // A new controller that loads what the last one left on disk, as a relaunch does.
    void relaunch()
    {
        controller.reset();
        auto environment = std::make_shared<test::ProgramFolderEnvironment>();
        environment->program = home.path() / "Tessellarium";
        fs::create_directories(environment->program);
        controller = std::make_unique<BackupEngineController>(engineSettings, environment, *freeze, coordinator, true);
    }

    fs::path journalFile() const
    {
        return BackupEngineControllerTestAccess::engineDirectoryURL(*controller) / "MultipartBuildState.json";
    }

    std::vector<std::string> bucketKeys() { return test::bucketKeys(*daemon); }

    std::optional<std::string> storedBytes(const std::string& key)
    {
        auto answer = daemon->get("/api/worker/object" + renterdObjectKeyPath("/" + key) + "?bucket=tessellarium");
        if (!answer || answer->status != 200)
            return std::nullopt;
        return answer->body;
    }

    void putObject(const std::string& key, const std::string& bytes)
    {
        const auto result = daemon->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", bytes);
        ASSERT_TRUE(result && result->status == 200);
    }

    // A file of the given size, written a MiB at a time, each MiB different.
    static void writePatternedFile(const fs::path& file, std::int64_t size)
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(static_cast<std::size_t>(kMiB), '\0');
        for (std::int64_t written = 0, round = 0; written < size; written += kMiB, ++round) {
            for (std::size_t i = 0; i < block.size(); i += 4096)
                block[i] = static_cast<char>(round * 31 + static_cast<std::int64_t>(i / 4096));
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(kMiB, size - written)));
        }
    }

    static BackupEngineWorkingEntry workingEntryOf(const BackupEngineQueuedUpload& upload)
    {
        BackupEngineWorkingEntry working;
        working.path = upload.sourcePath.str();
        working.kind = BackupEngineSnapshotEntryKind::file;
        working.size = upload.size;
        working.payloadKey = upload.payloadKey.str();
        return working;
    }

    BackupEngineMultipartBuildJournal journalOnDisk()
    {
        return decodeBackupEngineMultipartBuildJournal(readWholeFileBytes(journalFile()));
    }
};

TEST_F(MultipartBuilds, ABuildResumesFromTheBucketListingAfterItsJournalWasLeftBehind)
{
    const auto big = home.path() / "big.bin";
    writePatternedFile(big, 100 * kMiB + 1);
    const auto small = home.path() / "small.txt";
    std::ofstream(small) << "a small file goes whole";
    auto bigUpload = test::queuedUploadOfFile(big, "payload_0123456789abcdef0123456789abcdef");
    const auto smallUpload = test::queuedUploadOfFile(small, "payload_fedcba9876543210fedcba9876543210");
    std::vector<BackupEngineWorkingEntry> entries = {workingEntryOf(bigUpload), workingEntryOf(smallUpload)};

    auto queue = test::runSync(buildQueuedUploads(multipartNeeds(*controller), cleanup,
                                                  {bigUpload, smallUpload}, entries, live, {}));
    ASSERT_EQ(queue.size(), 2u);
    ASSERT_EQ(queue[0].payloadParts.size(), 3u);
    EXPECT_EQ(queue[0].payloadParts[2].size, 20 * kMiB + 1);
    EXPECT_EQ(queue[1].payloadParts.size(), 0u);
    EXPECT_EQ(journalOnDisk().buildStates.size(), 1u);

    // The small file and the first two parts. The first part's journal save is refused once (a
    // previous copy is in the way): the builds are read back from disk, that upload piece is sent again and
    // counted once.
    const auto blocker = journalPreviousCopyURL(journalFile());
    std::ofstream(blocker) << "in the way";
    test::DaemonUploads uploads(*service);
    int checks = 0;
    // The small file is looked at before its PUT and after it (1, 2), the first part likewise (3, 4);
    // the blocker goes as that part is sent again (5).
    uploads.quiet.beforeSourceCheck = [&] {
        if (++checks == 5)
            fs::remove(blocker);
    };
    const auto bigTransfers = queuedUploadTransfers(queue[0]);
    std::vector<BackupEngineQueuedUploadTransfer> package = queuedUploadTransfers(queue[1]);
    package.push_back(bigTransfers[0]);
    package.push_back(bigTransfers[1]);
    test::runSync(
        uploadQueuedPayloads(payloadUploadNeeds(*controller), uploads, package, queue, entries, 2, 3));
    EXPECT_EQ(BackupEngineControllerTestAccess::multipartJournalSaveFailures(*controller).size(), 1u);
    EXPECT_EQ(uploads.quiet.retries, 1);
    EXPECT_EQ(BackupEngineControllerTestAccess::multipartBuilds(*controller)
                  .builds()
                  .at(big.string())
                  .completedPayloadPartCount,
              2);
    EXPECT_EQ(journalOnDisk().buildStates.at(0).completedPayloadPartCount, 2);
    EXPECT_EQ(controller->liveState().get().uploadedFileCount, 1);
    EXPECT_EQ(controller->liveState().get().currentFlowUploadedPayloadPartCount, 3);
    const auto& smallEntry = entries[1];
    EXPECT_EQ(smallEntry.payloadKey, smallUpload.payloadKey);
    EXPECT_EQ(smallEntry.contentChecksumSHA256, sha256HexOfFile(small));
    EXPECT_FALSE(entries[0].contentChecksumSHA256);

    // The program died after the second part was stored but before its count was saved.
    auto counted = BackupEngineControllerTestAccess::multipartBuilds(*controller).builds().at(big.string());
    counted.completedPayloadPartCount = 1;
    BackupEngineControllerTestAccess::multipartBuilds(*controller).put(big.string(), counted);
    BackupEngineControllerTestAccess::saveMultipartBuildJournal(*controller);
    relaunch();
    ASSERT_EQ(BackupEngineControllerTestAccess::multipartBuilds(*controller)
                  .builds()
                  .at(big.string())
                  .completedPayloadPartCount,
              1);

    // The next scan gives the changed file a fresh payload key; the build is resumed from the listing.
    bigUpload.payloadKey = "payload_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    std::vector<BackupEngineWorkingEntry> again = {workingEntryOf(bigUpload)};
    const auto listed = bucketKeys();
    queue = test::runSync(buildQueuedUploads(multipartNeeds(*controller), cleanup, {bigUpload}, again, live,
                                             knownKeys(std::set<std::string>(listed.begin(), listed.end()))));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].completedPayloadPartCount, 2);
    const auto rest = queuedUploadTransfers(queue[0]);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].payloadKey, "payload_0123456789abcdef0123456789abcdef_part_000003");
    EXPECT_TRUE(rest[0].completesLogicalFile);

    test::DaemonUploads resumed(*service);
    test::runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), resumed, rest, queue, again, 2, 3));
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(*controller).empty());
    EXPECT_TRUE(journalOnDisk().buildStates.empty());
    const auto& entry = again[0];
    EXPECT_FALSE(entry.payloadKey);
    ASSERT_EQ(entry.payloadParts.size(), 3u);
    EXPECT_EQ(entry.storedSize, 100 * kMiB + 1);
    EXPECT_EQ(entry.contentChecksumSHA256, sha256HexOfFile(big));

    // Exactly the three parts (and the small payload) are stored, each its stretch of the file.
    EXPECT_EQ(bucketKeys(), (std::vector<std::string>{"payload_0123456789abcdef0123456789abcdef_part_000001",
                                                      "payload_0123456789abcdef0123456789abcdef_part_000002",
                                                      "payload_0123456789abcdef0123456789abcdef_part_000003",
                                                      smallUpload.payloadKey}));
    std::ifstream in(big, std::ios::binary);
    in.seekg(80 * kMiB);
    std::string tail(static_cast<std::size_t>(20 * kMiB + 1), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(storedBytes(rest[0].payloadKey), tail);

    // A file whose segments are all stored is finished in its entry and leaves the queue; the files
    // queued around it stay, in their order.
    const auto later = home.path() / "later.txt";
    std::ofstream(later) << "queued after the large file";
    const auto laterUpload = test::queuedUploadOfFile(later, "payload_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    auto finished = bigUpload;
    finished.payloadKey = "payload_0123456789abcdef0123456789abcdef";
    std::vector<BackupEngineWorkingEntry> around = {workingEntryOf(smallUpload), workingEntryOf(finished),
                                                    workingEntryOf(laterUpload)};
    const auto stored = bucketKeys();
    queue = test::runSync(buildQueuedUploads(multipartNeeds(*controller), cleanup,
                                             {smallUpload, finished, laterUpload}, around, live,
                                             knownKeys(std::set<std::string>(stored.begin(), stored.end()))));
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0], smallUpload);
    EXPECT_EQ(queue[1], laterUpload);
    EXPECT_EQ(around[1].payloadParts.size(), 3u);
    EXPECT_EQ(around[1].contentChecksumSHA256, sha256HexOfFile(big));
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(*controller).empty());
}

// The scan's queued records read their working entries' paths instead of holding them: a large file
// queued so opens the build the journal keeps under the file's path, byte for byte the journal a
// record holding its own path saves, and a relaunch reads it back as that build.
TEST_F(MultipartBuilds, ARecordThatReadsItsEntrysPathSavesTheJournalARecordHoldingItWould)
{
    const auto big = home.path() / "big.bin";
    writePatternedFile(big, 100 * kMiB + 1);
    const auto holding = test::queuedUploadOfFile(big, "payload_0123456789abcdef0123456789abcdef");
    std::vector<BackupEngineWorkingEntry> entries = {workingEntryOf(holding)};
    auto reading = holding;
    reading.sourcePath = BackupEngineExactText::readingFrom(entries[0].path);
    ASSERT_TRUE(reading.sourcePath.readsElsewhere());

    std::vector<BackupEngineQueuedUpload> scanned;
    scanned.push_back(std::move(reading));
    const auto queue = test::runSync(
        buildQueuedUploads(multipartNeeds(*controller), cleanup, std::move(scanned), entries, live, {}));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].sourcePath.readFrom(), &entries[0].path) << "the queue still reads the entry's path";
    ASSERT_EQ(queue[0].payloadParts.size(), 3u);
    const auto saved = readWholeFileBytes(journalFile());
    const auto build =
        BackupEngineControllerTestAccess::multipartBuilds(*controller).builds().at(big.string());
    EXPECT_EQ(build.sourcePath, big.string());

    // The same file queued by a record that holds its path: the same journal, byte for byte.
    BackupEngineControllerTestAccess::multipartBuilds(*controller).erase(big.string());
    std::vector<BackupEngineWorkingEntry> own = {workingEntryOf(holding)};
    const auto held =
        test::runSync(buildQueuedUploads(multipartNeeds(*controller), cleanup, {holding}, own, live, {}));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], queue[0]);
    EXPECT_EQ(readWholeFileBytes(journalFile()), saved);

    relaunch();
    const auto& builds = BackupEngineControllerTestAccess::multipartBuilds(*controller).builds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds.at(big.string()), build);
    EXPECT_EQ(journalOnDisk().buildStates.at(0).sourcePath, big.string());
}

TEST_F(MultipartBuilds, CleanupDeletesOnlyUnreferencedPartsAndDefersWithoutProof)
{
    BackupEngineMultipartBuildState build;
    build.sourcePath = "/home/person/video.mkv";
    build.size = 300;
    for (int i = 1; i <= 3; ++i) {
        const auto key = "payload_c_part_00000" + std::to_string(i);
        build.payloadParts.push_back({key, (i - 1) * 100, 100, std::nullopt});
        putObject(key, std::string(100, static_cast<char>('a' + i)));
    }
    const auto part = [&](int i) { return build.payloadParts[static_cast<std::size_t>(i - 1)].key; };

    // Without the Zira check nothing can be proven: nothing is deleted, every part stays tracked.
    auto left = test::runSync(cleanUpInterruptedMultipartParts(
        multipartNeeds(*controller), BackupEngineMultipartCleanupServices{}, build, {}));
    EXPECT_EQ(left, (std::set<std::string>{part(1), part(2), part(3)}));
    EXPECT_TRUE(activityLogHas("Deferred interrupted multipart cleanup because ownership could not be proven "
                               "safely: The reconciled Zira state is not available."));
    // A recorded safety fault defers too.
    BackupEngineControllerTestAccess::recordPersistedStateSafetyFault(
        *controller, BackupEnginePersistedStateSafetyFaultKind::runJournal, "unreadable");
    left = test::runSync(cleanUpInterruptedMultipartParts(multipartNeeds(*controller), cleanup, build, {}));
    EXPECT_EQ(left.size(), 3u);
    BackupEngineControllerTestAccess::clearPersistedStateSafetyFault(
        *controller, BackupEnginePersistedStateSafetyFaultKind::runJournal);
    EXPECT_EQ(bucketKeys().size(), 3u);

    // The pending snapshot holds the first part and the scan's entries the second: only the third
    // may go, and its removal fails once: it is the one left to track.
    BackupEnginePendingSnapshotState holdingFirstPart;
    holdingFirstPart.pendingPayloadKeys = {part(1)};
    controller->pendingSnapshot().hold(holdingFirstPart);
    daemon->failRoute("DELETE", "/api/worker/object/" + part(3), 500, "disk on fire", 1);
    left = test::runSync(
        cleanUpInterruptedMultipartParts(multipartNeeds(*controller), cleanup, build, {part(2)}));
    EXPECT_EQ(left, std::set<std::string>{part(3)});
    EXPECT_TRUE(activityLogHas("Preserved 2 interrupted multipart payload part(s) because Backup, Zira, recovery, "
                               "compaction, pending, or another multipart state still references them."));
    EXPECT_EQ(bucketKeys().size(), 3u);

    // Nothing references them any more; the second removal fails, the first and third still go, in
    // key order.
    controller->pendingSnapshot().forget();
    std::vector<std::string> order;
    auto recordingDelete = cleanup;
    recordingDelete.deleteBackupBucketObject = [&](std::string key) -> QCoro::Task<void> {
        order.push_back(key);
        return cleanup.deleteBackupBucketObject(std::move(key));
    };
    daemon->failRoute("DELETE", "/api/worker/object/" + part(2), 500, "disk on fire", 1);
    left = test::runSync(
        cleanUpInterruptedMultipartParts(multipartNeeds(*controller), recordingDelete, build, {}));
    EXPECT_EQ(left, std::set<std::string>{part(2)});
    EXPECT_EQ(order, (std::vector<std::string>{part(1), part(2), part(3)}));
    EXPECT_EQ(bucketKeys(), std::vector<std::string>{part(2)});
    bool named = false;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        named = named || entry.message.starts_with("Deferred cleanup of interrupted multipart payload " + part(2) + ": ");
    EXPECT_TRUE(named);
}

TEST_F(MultipartBuilds, PartsOfADroppedBuildStayTrackedUntilRemoved)
{
    BackupEngineMultipartBuildState build;
    build.sourcePath = "/home/person/gone.iso";
    build.size = 200;
    build.payloadParts = {{"payload_d_part_000001", 0, 100, std::nullopt},
                          {"payload_d_part_000002", 100, 100, std::nullopt}};
    build.completedPayloadPartCount = 2;
    putObject("payload_d_part_000001", std::string(100, 'x'));
    putObject("payload_d_part_000002", std::string(100, 'y'));
    BackupEngineControllerTestAccess::multipartBuilds(*controller).put(build.sourcePath, build);
    BackupEngineControllerTestAccess::saveMultipartBuildJournal(*controller);

    // The file left the sources; one removal fails, so that part is tracked in the journal.
    daemon->failRoute("DELETE", "/api/worker/object/payload_d_part_000002", 500, "busy", 1);
    std::vector<BackupEngineWorkingEntry> none;
    EXPECT_TRUE(
        test::runSync(buildQueuedUploads(multipartNeeds(*controller), cleanup, {}, none, live, {})).empty());
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(*controller).empty());
    EXPECT_EQ(BackupEngineControllerTestAccess::multipartBuilds(*controller).abandonedPartKeys(),
              std::set<std::string>{"payload_d_part_000002"});
    EXPECT_EQ(journalOnDisk().abandonedPartKeys, std::vector<std::string>{"payload_d_part_000002"});
    struct stat status {};
    ASSERT_EQ(::stat(journalFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // After a relaunch the next pass removes it and stops tracking it.
    relaunch();
    EXPECT_EQ(BackupEngineControllerTestAccess::multipartBuilds(*controller).abandonedPartKeys(),
              std::set<std::string>{"payload_d_part_000002"});
    EXPECT_TRUE(
        test::runSync(buildQueuedUploads(multipartNeeds(*controller), cleanup, {}, none, live, {})).empty());
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(*controller).abandonedPartKeys().empty());
    EXPECT_TRUE(journalOnDisk().abandonedPartKeys.empty());
    EXPECT_TRUE(bucketKeys().empty());

    // A file that shrank below the threshold since its build was planned: the stored parts go and
    // the file is queued as one object.
    const auto shrunk = home.path() / "shrunk.bin";
    std::ofstream(shrunk) << "now small";
    auto upload = test::queuedUploadOfFile(shrunk, "payload_33333333333333333333333333333333");
    auto old = build;
    old.sourcePath = upload.sourcePath;
    old.payloadParts = {{"payload_e_part_000001", 0, 100, std::nullopt}, {"payload_e_part_000002", 100, 100, std::nullopt}};
    old.completedPayloadPartCount = 1;
    putObject("payload_e_part_000001", std::string(100, 'z'));
    BackupEngineControllerTestAccess::multipartBuilds(*controller).put(old.sourcePath, old);
    std::vector<BackupEngineWorkingEntry> entries = {workingEntryOf(upload)};
    const auto queue = test::runSync(buildQueuedUploads(multipartNeeds(*controller), cleanup, {upload},
                                                        entries, live, knownKeys({"payload_e_part_000001"})));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue[0].payloadParts.empty());
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(*controller).empty());
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(*controller).abandonedPartKeys().empty());
    EXPECT_TRUE(bucketKeys().empty());
}

TEST_F(MultipartBuilds, WholeFilesReachEveryHardLinkAndAChangedSourceLeavesNoRecord)
{
    // Compressible bytes, so the codec stores fewer than it reads.
    const auto file = home.path() / "notes.txt";
    std::ofstream(file) << std::string(200000, 'n');
    auto upload = test::queuedUploadOfFile(file, "payload_11111111111111111111111111111111");
    auto primary = workingEntryOf(upload);
    primary.setHardLinkIdentity(TessellariumHardLinkIdentity{7, 9});
    auto sibling = primary;
    sibling.path = (home.path() / "notes-link.txt").string();
    sibling.setHardLinkPrimaryPath(upload.sourcePath.str());
    std::vector<BackupEngineWorkingEntry> entries = {primary, sibling};

    // A transfer of a file that is not in the package's queue leaves no trace.
    auto stray = queuedUploadTransfers(upload).front();
    stray.sourcePath = "/nowhere/else";
    stray.payloadKey = "payload_stray";
    auto package = queuedUploadTransfers(upload);
    package.insert(package.begin(), stray);
    test::DaemonUploads uploads(*service);
    test::runSync(
        uploadQueuedPayloads(payloadUploadNeeds(*controller), uploads, package, {upload}, entries, 2, 3));
    for (const auto& working : entries) {
        EXPECT_EQ(working.payloadKey, upload.payloadKey);
        EXPECT_EQ(working.payloadEncoding, TessellariumPayloadEncoding::lzfse);
        EXPECT_LT(working.storedSize, 200000);
        EXPECT_EQ(working.contentChecksumSHA256, sha256HexOfFile(file));
    }
    EXPECT_EQ(bucketKeys(), std::vector<std::string>{upload.payloadKey});
    EXPECT_TRUE(activityLogHas("ZIRE prepared " + upload.sourcePath + " as lzfse payload; stored " +
                               std::to_string(entries[0].storedSize) + " of 200000 bytes, saving " +
                               std::to_string(200000 - entries[0].storedSize) +
                               " bytes before Ziz3 Oreve protection."));
    EXPECT_TRUE(activityLogHas("Verified renterd upload for " + upload.sourcePath + "."));
    EXPECT_FALSE(controller->liveState().get().currentQueueItemPath);

    // The file changes while its bytes are on their way: the package ends, nothing is recorded.
    const auto other = home.path() / "draft.txt";
    std::ofstream(other) << "first words";
    auto draft = test::queuedUploadOfFile(other, "payload_22222222222222222222222222222222");
    std::vector<BackupEngineWorkingEntry> draftEntries = {workingEntryOf(draft)};
    test::DaemonUploads changing(*service);
    int checks = 0;
    changing.quiet.beforeSourceCheck = [&] {
        if (++checks == 2)
            std::ofstream(other, std::ios::app) << " and more";
    };
    try {
        test::runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), changing,
                                           queuedUploadTransfers(draft), {draft}, draftEntries, 2, 3));
        ADD_FAILURE() << "the change was not noticed";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::fileChangedDuringBackup);
    }
    EXPECT_FALSE(draftEntries[0].contentChecksumSHA256);
    EXPECT_EQ(draftEntries[0].payloadKey, draft.payloadKey);
    EXPECT_EQ(changing.quiet.retries, 0);
}

// The body of the child process of the test below: the program's engine uploading a multipart build
// against the test's daemon until it is killed right after a part was stored and before its count was
// saved. It does nothing when run on its own.
struct MultipartBuildChild : ::testing::Test {
    std::optional<test::PacedVirtualTime> clock;
    test::MemorySettings serviceSettings;
    test::MemorySettings engineSettings;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> controller;
};

TEST_F(MultipartBuildChild, UploadsUntilKilled)
{
    const char* homeText = std::getenv("TESS_MULTIPART_CHILD_HOME");
    if (!homeText)
        GTEST_SKIP() << "runs only as the child process of a multipart build test";
    const fs::path home = homeText;
    clock.emplace();
    service = test::makeLocalDaemonService(serviceSettings, home);
    freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home / "no-marker");
    auto environment = std::make_shared<test::ProgramFolderEnvironment>();
    environment->program = home / "Tessellarium";
    controller = std::make_unique<BackupEngineController>(engineSettings, environment, *freeze, coordinator, true);

    const auto big = home / "big.bin";
    auto upload = test::queuedUploadOfFile(big, "payload_0123456789abcdef0123456789abcdef");
    std::vector<BackupEngineWorkingEntry> entries = {MultipartBuilds::workingEntryOf(upload)};
    RenterdLiveState live;
    live.minimumRequiredUploadShardCount = 10;
    const auto queue =
        test::runSync(buildQueuedUploads(multipartNeeds(*controller), {}, {upload}, entries, live, {}));
    ASSERT_EQ(queue.size(), 1u);
    test::DaemonUploads uploads(*service);
    int checks = 0;
    // Checks 1 and 2 surround the first part; the fourth follows the second part's upload.
    uploads.quiet.beforeSourceCheck = [&checks] {
        if (++checks == 4) {
            std::fputs("SECOND-PART-STORED\n", stdout);
            std::fflush(stdout);
            for (;;)
                ::pause();
        }
    };
    test::runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), uploads,
                                       queuedUploadTransfers(queue[0]), queue, entries, 2, 3));
    ADD_FAILURE() << "the build finished before the test killed it";
}

TEST_F(MultipartBuilds, AKilledProgramResumesItsBuildWithoutAMissingOrDoubledPart)
{
    const auto big = home.path() / "big.bin";
    writePatternedFile(big, 100 * kMiB + 1);

    test::SelfChildProcess child(
        {"MultipartBuildChild.UploadsUntilKilled", {"TESS_MULTIPART_CHILD_HOME=" + home.path().string()}});
    ASSERT_EQ(child.pipeError(), 0);
    ASSERT_EQ(child.spawnError(), 0);

    // The child says when it holds the second part stored and not yet counted; then it dies at once.
    const bool stored = child.readUntil("SECOND-PART-STORED");
    const int status = child.killAndWait();
    ASSERT_TRUE(stored) << child.output();
    ASSERT_TRUE(WIFSIGNALED(status));

    // Starting again: the journal counts one part, the bucket holds two; the build resumes at the third.
    relaunch();
    ASSERT_EQ(BackupEngineControllerTestAccess::multipartBuilds(*controller)
                  .builds()
                  .at(big.string())
                  .completedPayloadPartCount,
              1);
    const auto upload = test::queuedUploadOfFile(big, "payload_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    std::vector<BackupEngineWorkingEntry> entries = {workingEntryOf(upload)};
    const auto listed = bucketKeys();
    const auto queue =
        test::runSync(buildQueuedUploads(multipartNeeds(*controller), cleanup, {upload}, entries, live,
                                         knownKeys(std::set<std::string>(listed.begin(), listed.end()))));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].completedPayloadPartCount, 2);
    // The program's own wiring of the upload this time: the daemon service's transfers and recoveries.
    const auto uploads = makeRenterdPayloadUploadEnvironment(*service, payloadUploadNeeds(*controller));
    test::runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), *uploads,
                                       queuedUploadTransfers(queue[0]), queue, entries, 2, 3));
    EXPECT_EQ(controller->liveState().get().uploadedFileCount, 1);

    const auto& entry = entries[0];
    ASSERT_EQ(entry.payloadParts.size(), 3u);
    EXPECT_EQ(entry.contentChecksumSHA256, sha256HexOfFile(big));
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(*controller).empty());
    std::vector<std::string> partKeys;
    std::ifstream in(big, std::ios::binary);
    for (const auto& part : entry.payloadParts) {
        partKeys.push_back(part.key);
        std::string expected(static_cast<std::size_t>(part.size), '\0');
        in.seekg(part.offset);
        in.read(expected.data(), static_cast<std::streamsize>(expected.size()));
        EXPECT_EQ(storedBytes(part.key), expected) << part.key;
    }
    EXPECT_EQ(bucketKeys(), partKeys);
}

} // namespace
} // namespace tess
