// The middle of a scan pass against the local daemon: the bucket listing, the scan of a real tree, the
// upload gate with its durable session, package planning and feeding, and a second pass that finds
// every unchanged file on its stored payload.

#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEnginePayloadObjectUpload.h"
#include "engine/runs/BackupEngineScanPassChangeBaseline.h"
#include "engine/runs/BackupEngineScanPassFeedWindow.h"
#include "engine/runs/BackupEngineScanPassPackagePlanning.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/engine-e2e/DaemonPayloadUploads.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;

// A scan pass environment that hands listings, live state and the durable session straight to the
// real daemon environment, and replaces only the feeding of a package, which it counts and uploads
// itself. The fixture below drives the passes through it in a fixed order, with one pass state
// carrying each step's results to the next. The counter and the stored keys then show whether a
// pass uploaded anything.
struct DaemonFeedEnvironment final : BackupEngineScanPassFeedEnvironment {
    DaemonFeedEnvironment(RenterdService& service)
        : daemon(makeRenterdScanPassFeedEnvironment(service)), uploads(service)
    {
    }
    // Kept reachable so that the test can call the daemon's own payload listing directly and
    // compare it with the bucket.
    std::shared_ptr<BackupEngineScanPassFeedEnvironment> daemon;
    test::DaemonUploads uploads;
    // The engine whose packages the daemon is fed.
    BackupEngineController* controller = nullptr;
    // Counts over the life of the environment, not per pass, so a later pass that feeds nothing
    // leaves the number where it was.
    int fedPackages = 0;

    QCoro::Task<std::set<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token) override
    {
        return daemon->listBackupObjectKeys(std::move(prefix), std::move(token));
    }
    QCoro::Task<BackupEnginePayloadKeyList> listBackupPayloadKeys(std::string prefix,
                                                                  std::stop_token token) override
    {
        return daemon->listBackupPayloadKeys(std::move(prefix), std::move(token));
    }
    RenterdLiveState renterdLiveState() override { return daemon->renterdLiveState(); }
    QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token token) override
    {
        return daemon->beginDurableBackupUploadSession(std::move(token));
    }
    // The engine needs passed in are ignored: the upload takes its needs from the controller
    // pointer, which must therefore be set before any package is fed.
    QCoro::Task<void> feedScanPassPackage(const BackupEngineScanPassEngineNeeds&,
                                          BackupEngineScanPassFeedState& pass, std::stop_token token) override
    {
        // Counted before the upload starts, so a package whose upload fails is counted too.
        ++fedPackages;
        // Transfers, queue and working entries are handed over from the pass state itself, so that
        // state must stay alive until the await below finishes. The 10 is the data shard count
        // that the size of the test's large file is chosen against.
        auto upload = uploadQueuedPayloads(
            payloadUploadNeeds(*controller), uploads, pass.currentPackage->activeTransfers,
            pass.currentPackage->activeQueue, pass.workingEntries, 10, 30, token, nullptr, std::nullopt,
            pass.currentPackage->transfersFollowActiveQueue);
        co_await std::move(upload);
    }
};

struct ScanPassFeedEndToEnd : ::testing::Test {
    test::TemporaryDirectory home;
    // Optional so that virtual time begins in SetUp and ends in TearDown instead of lasting as
    // long as the fixture object.
    std::optional<test::PacedVirtualTime> clock;
    test::MemorySettings serviceSettings;
    test::MemorySettings engineSettings;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<test::LocalDaemonProcess> daemon;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    TessellariumMaintenanceCoordinator coordinator;
    // Built on the freeze gate and the coordinator, so it is declared after both: members are
    // destroyed in reverse order, and it would go first even without the explicit reset.
    std::unique_ptr<BackupEngineController> controller;
    test::TessellariumHomeOverride homeOverride;

    void SetUp() override
    {
        // The home override comes first, so that whatever is built afterwards already sees the
        // temporary home.
        homeOverride.apply(home.path());
        clock.emplace();
        service = test::makeLocalDaemonService(serviceSettings, home.path());
        auto daemonSettings = test::LocalDaemonProcess::Settings::in(home.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemon = test::startDaemonForService(*service, daemonSettings);
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home.path() / "no-marker");
        auto environment = std::make_shared<test::ProgramFolderEnvironment>();
        environment->program = home.path() / "Tessellarium";
        fs::create_directories(environment->program);
        controller = std::make_unique<BackupEngineController>(engineSettings, environment, *freeze, coordinator, true);
    }

    // Takes things down from the user to the used: the controller before the coordinator it was
    // given, the daemon before its service, and the home override last. Googletest also runs this
    // after a failed assertion in the test body.
    void TearDown() override
    {
        controller.reset();
        coordinator.cancelAll();
        daemon.reset();
        service.reset();
        clock.reset();
        homeOverride.restore();
    }

    // Reads the bucket through the test helper and not through the engine's listing, so it can
    // serve as the independent side of a comparison with that listing.
    std::set<std::string> storedPayloadKeys()
    {
        std::set<std::string> keys;
        for (const auto& key : test::bucketKeys(*daemon))
            if (key.starts_with("payload_"))
                keys.insert(key);
        return keys;
    }

    // Baseline, scan, gate, planning and every package, as a scan pass runs them.
    BackupEngineScanPassFeedState runMiddleOfPass(DaemonFeedEnvironment& environment,
                                                  std::optional<BackupEnginePendingSnapshotState> pending)
    {
        environment.controller = controller.get();
        BackupEngineScanPassFeedState pass;
        pass.scanStartedAt = tess::now();
        // Without a value the pass starts with no earlier entries; with one, the scan can match
        // files against what an earlier pass recorded.
        pass.startingPendingSnapshot = std::move(pending);
        test::runSync(prepareScanPassChangeBaseline(
            BackupEngineControllerTestAccess::scanPassEngineNeeds(*controller), environment, pass));
        test::runSync(scanScanPassSources(BackupEngineControllerTestAccess::scanPassEngineNeeds(*controller),
                                          environment, pass));
        // Must hold for a pass with nothing to upload as well. It is an EXPECT because the fatal
        // ASSERT form cannot be used in a function that returns a value.
        EXPECT_TRUE(test::runSync(passScanPassUploadGate(
            BackupEngineControllerTestAccess::scanPassEngineNeeds(*controller), environment, pass)));
        planScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(*controller), environment,
                             pass);
        test::runSync(feedScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(*controller),
                                           environment, pass));
        test::runSync(releaseScanPassSources(pass));
        // Only a pass that began a session ends one. The second pass of the test begins none and
        // skips this call.
        if (pass.didBeginDurableSession)
            test::runSync(service->objectTransfer().endDurableBackupUploadSession());
        return pass;
    }
};

TEST_F(ScanPassFeedEndToEnd, ATreeIsFedWholeAndASecondPassFindsEveryPayloadStored)
{
    const auto source = home.path() / "Documents";
    fs::create_directories(source / "nested");
    {
        // Above the two-slab gate of ten data shards, below the multipart threshold.
        std::ofstream big(source / "big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 81; ++i) {
            // Gives each of the 81 blocks its own first byte, 0 to 80, so no two MiB of the file
            // are alike. With 4 MiB sectors, ten data shards make a 40 MiB slab, and 81 MiB lies
            // just above two of them.
            block[0] = static_cast<char>(i);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // hard link is made and the scan reads it.
    std::ofstream(source / "nested" / "small.txt") << "a small file";
    std::ofstream(source / "empty.txt").flush();
    // The target is relative and resolves against the link's own folder. The link is not an entry
    // of kind file, so it stays out of the count of four below.
    fs::create_symlink("nested/small.txt", source / "link");
    fs::create_hard_link(source / "nested" / "small.txt", source / "hard.txt");
    controller->publishSourceFolders({BackupEngineSourceFolder{UUID::random(), source.string()}});

    // One environment serves both passes, which is what lets the second check of the package
    // counter mean "nothing more was fed".
    DaemonFeedEnvironment environment(*service);
    const auto first = runMiddleOfPass(environment, std::nullopt);
    EXPECT_TRUE(first.didBeginDurableSession);
    EXPECT_EQ(environment.fedPackages, 1);
    EXPECT_TRUE(first.scanQueue.empty());

    // Every file entry, the empty one included, names payloads the bucket holds.
    const auto stored = storedPayloadKeys();
    BackupEnginePendingSnapshotState pending;
    int files = 0;
    for (const auto& working : first.workingEntries) {
        // Added before the kind check, so folders and the link also reach the second pass, not
        // just the files.
        pending.entries.push_back(working);
        if (working.kind != BackupEngineSnapshotEntryKind::file)
            continue;
        ++files;
        SCOPED_TRACE(working.path);
        EXPECT_TRUE(working.contentChecksumSHA256);
        const auto keys = working.payloadObjectKeys();
        // Stops the test here, since an empty key list would let the loop below pass without
        // checking anything.
        ASSERT_FALSE(keys.empty());
        for (const auto& key : keys)
            EXPECT_TRUE(stored.contains(key)) << key;
    }
    // The large file, the small one, its hard link and the empty file: a second name for the same
    // content still gets its own entry.
    EXPECT_EQ(files, 4);

    // The daemon's listing, held as payload keys, names exactly the stored payloads (their bucket
    // names without the leading slash), each once.
    const auto listed = test::runSync(environment.daemon->listBackupPayloadKeys("payload_", {}));
    // A multiset, because a plain set would swallow a key listed twice and hide the duplicate.
    std::multiset<std::string> listedTexts;
    listed.forEach([&](const std::string& key) { listedTexts.insert(key); });
    EXPECT_EQ(listedTexts, (std::multiset<std::string>(stored.begin(), stored.end())));
    EXPECT_EQ(listed.packedKeys().size(), stored.size());

    // Nothing changed: nothing is queued, fed or stored anew.
    const auto second = runMiddleOfPass(environment, pending);
    EXPECT_TRUE(second.scanQueue.empty());
    EXPECT_FALSE(second.didBeginDurableSession);
    // Still the one package of the first pass.
    EXPECT_EQ(environment.fedPackages, 1);
    EXPECT_EQ(second.metrics.reusedPayloadFileCount, 4);
    // Equality works in both directions: the second pass neither added a payload nor removed one.
    EXPECT_EQ(storedPayloadKeys(), stored);
}

} // namespace
} // namespace tess
