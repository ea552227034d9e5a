// A backup killed again and again: a child process backs up a tree of about 300 MiB (250 MiB under the
// sanitizers) against the local daemon and is killed (SIGKILL) at moments drawn from a seeded
// generator across the scan, the payload and multipart uploads, the staging upload, the rename and the
// cache write of a publication, and at each step of a journal's replacement (before its previous copy is
// made, before the new bytes are written, before they are read back, before the previous copy is
// removed). After each kill a fresh launch runs the start-up reconciliation and a backup to its end.
// At the end every published snapshot restores byte for byte and the bucket holds nothing that no
// snapshot and no journal references.
//
// The moments are events, not times: the child reports each event it passes and stops dead at the
// chosen one (the k-th event of the chosen kind), where the test kills it.

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/UUID.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/journals/BackupEngineCompactionJournalState.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"
#include "engine/publication/BackupEngineProvisionalManifestResume.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/engine-e2e/JournalKillKinds.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/KillPoint.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/SelfChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMebibyte = 1048576;
constexpr const char* kKindScan = "scan";
constexpr const char* kKindUpload = "upload";
constexpr const char* kKindMultipart = "multipart";
constexpr const char* kKindStaging = "staging";
constexpr const char* kKindRename = "rename";
constexpr const char* kKindCache = "cache";
constexpr const char* kKindJournalCopy = "journal-copy";
constexpr const char* kKindJournalWrite = "journal-write";
constexpr const char* kKindJournalReadBack = "journal-read-back";
constexpr const char* kKindJournalRemoval = "journal-removal";

using test::KillPoint;

// The program's payload upload over the daemon, reporting each stored payload or part before the
// engine records it.
struct ReportingUploads final : BackupEnginePayloadUploadEnvironment {
    ReportingUploads(std::unique_ptr<BackupEnginePayloadUploadEnvironment> inner, KillPoint& point)
        : inner(std::move(inner)), point(point)
    {
    }
    std::unique_ptr<BackupEnginePayloadUploadEnvironment> inner;
    KillPoint& point;

    BackupEnginePayloadUploadRetryEnvironment& retries() override { return inner->retries(); }
    QCoro::Task<void> uploadTransfer(const BackupEngineQueuedUploadTransfer& transfer,
                                     const BackupEngineQueuedUpload& queued,
                                     BackupEnginePayloadUploadBody file, std::int64_t size,
                                     std::int64_t minShards, std::int64_t totalShards,
                                     BackupEngineUploadProgressHandler progress,
                                     std::stop_token token) override
    {
        const bool isPart = transfer.fileOffset != 0 || transfer.byteCount != transfer.expectedFileSize;
        auto upload = inner->uploadTransfer(transfer, queued, std::move(file), size, minShards, totalShards,
                                            std::move(progress), token);
        co_await std::move(upload);
        point.reached(isPart ? kKindMultipart : kKindUpload);
    }
};

// The program's publication over the daemon, reporting the staging upload, the rename and the cache
// write once each has happened.
struct ReportingPublication final : BackupEngineProvisionalResumeEnvironment {
    ReportingPublication(std::unique_ptr<BackupEngineProvisionalResumeEnvironment> inner, KillPoint& point)
        : inner(std::move(inner)), point(point)
    {
    }
    std::unique_ptr<BackupEngineProvisionalResumeEnvironment> inner;
    KillPoint& point;

    QCoro::Task<void> uploadBackupObject(std::string bytes, std::string key, RenterdUploadRedundancySettings redundancy,
                                         std::stop_token token) override
    {
        const bool staging = key.starts_with(kStagingManifestKeyPrefix);
        auto upload = inner->uploadBackupObject(std::move(bytes), std::move(key), redundancy, token);
        co_await std::move(upload);
        if (staging)
            point.reached(kKindStaging);
    }
    QCoro::Task<void> renameBackupObject(std::string from, std::string to, std::stop_token token) override
    {
        auto rename = inner->renameBackupObject(std::move(from), std::move(to), token);
        co_await std::move(rename);
        point.reached(kKindRename);
    }
    void writeCachedManifest(const std::string& key, const std::string& bytes) override
    {
        inner->writeCachedManifest(key, bytes);
        point.reached(kKindCache);
    }

    QCoro::Task<void> waitForDurableNetworkCommit(std::vector<std::string> keys, double timeout,
                                                  std::optional<RenterdUploadRedundancySettings> redundancy,
                                                  std::stop_token token, RenterdFoundObjectKeys* foundBacked,
                                                  RenterdBackedObjectRecords* kept) override
    {
        return inner->waitForDurableNetworkCommit(std::move(keys), timeout, redundancy, token, foundBacked,
                                                  kept);
    }
    std::uint64_t daemonRecoveriesStarted() const override { return inner->daemonRecoveriesStarted(); }
    QCoro::Task<bool> backupObjectExists(std::string key, std::stop_token token) override
    {
        return inner->backupObjectExists(std::move(key), token);
    }
    QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token token) override
    {
        return inner->deleteBackupObject(std::move(key), token);
    }
    QCoro::Task<bool> allPendingPayloadObjectsPresentRemotely(std::vector<std::string> keys,
                                                              std::stop_token token) override
    {
        return inner->allPendingPayloadObjectsPresentRemotely(std::move(keys), token);
    }
    QCoro::Task<bool> cleanStaleLocalSlabMetadata(std::vector<std::string> keys, std::stop_token token) override
    {
        return inner->cleanStaleLocalSlabMetadata(std::move(keys), token);
    }
    void recordProvisionalManifestKey(const std::optional<std::string>& finalKey) override
    {
        inner->recordProvisionalManifestKey(finalKey);
    }
    void recordRunJournalPhase(BackupEngineRunJournalPhase phase, const std::string& reason,
                               const std::optional<std::string>& manifestKey) override
    {
        inner->recordRunJournalPhase(phase, reason, manifestKey);
    }
    QCoro::Task<void> verifyRemoteEntry(BackupEngineSnapshotEntry entry, std::stop_token token) override
    {
        return inner->verifyRemoteEntry(std::move(entry), token);
    }
    void beginRenterdNetworkWait(const std::string& text) override { inner->beginRenterdNetworkWait(text); }
    void noteRenterdNetworkProgress() override { inner->noteRenterdNetworkProgress(); }
    void advanceFinalizeProgress(const std::string& text, BackupEngineFinalizePresentationStage stage,
                                 double fraction) override
    {
        inner->advanceFinalizeProgress(text, stage, fraction);
    }
    void setPublishingCurrentBatchToHosts(bool publishing) override { inner->setPublishingCurrentBatchToHosts(publishing); }
    void appendActivity(const std::string& text) override { inner->appendActivity(text); }
    const std::optional<BackupEnginePendingSnapshotState>& pendingSnapshot() const override
    {
        return inner->pendingSnapshot();
    }
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token) override
    {
        return inner->downloadBackupObject(std::move(key), token);
    }
    void removeCachedManifest(const std::string& key) override { inner->removeCachedManifest(key); }
    void setActivityDescription(const std::string& text) override { inner->setActivityDescription(text); }
    void throwIfBackgroundWorkMustStop() override { inner->throwIfBackgroundWorkMustStop(); }
    fs::path keepForDiagnosis(const std::string& finalKey, const std::string& manifestBytes) override
    {
        return inner->keepForDiagnosis(finalKey, manifestBytes);
    }
    QCoro::Task<std::int64_t> createRecoveryCheckpoint(BackupEngineSnapshotManifest manifest, std::string key,
                                                       RenterdUploadRedundancySettings redundancy,
                                                       std::stop_token token) override
    {
        return inner->createRecoveryCheckpoint(std::move(manifest), std::move(key), redundancy, token);
    }
    void recordConfirmedProtection(const std::vector<std::string>& roots) override
    {
        inner->recordConfirmedProtection(roots);
    }
    QCoro::Task<void> clearFinalizedPendingSnapshot(std::stop_token token) override
    {
        return inner->clearFinalizedPendingSnapshot(token);
    }
    void scheduleRecoveryAndRetentionMaintenance(double delaySeconds) override
    {
        inner->scheduleRecoveryAndRetentionMaintenance(delaySeconds);
    }
    void markBackupFinished(const std::string& text) override { inner->markBackupFinished(text); }
    void resolveUnresolvedBackupFailure() override { inner->resolveUnresolvedBackupFailure(); }
    void resetFlowUploadSpeed() override { inner->resetFlowUploadSpeed(); }
};

// The program's runs environment over the daemon. The daemon is marked live by the launch instead of by
// a supervisor. The kills land in the scan, the uploads and the publication; the seed-recovery checkpoint
// passes through here, since sealing, storing and reading back a bundle in each of the twenty-odd
// launches would multiply this already long test's time (the checkpoint's own tests run it for real).
struct KillRunsEnvironment final : test::ProgramCheckpointRuns {
    using ProgramCheckpointRuns::ProgramCheckpointRuns;
    KillPoint* point = nullptr;

    QCoro::Task<void> exportRecoveryObjectMetadata(std::string, std::stop_token) override { co_return; }
    QCoro::Task<std::int64_t> createRecoveryCheckpoint(std::string, BackupEngineSnapshotManifest,
                                                       RenterdUploadRedundancySettings, std::stop_token,
                                                       std::shared_ptr<TessellariumRecoveryKeptObjectRecords>,
                                                       std::function<void()>) override
    {
        co_return 1;
    }

    std::unique_ptr<BackupEngineProvisionalResumeEnvironment> makeManifestPublicationEnvironment() override
    {
        return std::make_unique<ReportingPublication>(
            RenterdBackupEngineRunsEnvironment::makeManifestPublicationEnvironment(), *point);
    }
    std::unique_ptr<BackupEnginePayloadUploadEnvironment> makePayloadUploadEnvironment() override
    {
        return std::make_unique<ReportingUploads>(
            RenterdBackupEngineRunsEnvironment::makePayloadUploadEnvironment(), *point);
    }
};

// The daemon half of the start-up work is the program's; Zira and the recovery bundles, which do not
// exist in this tree, reference and protect nothing, and the daemon's database is left alone.
struct KillStartupEnvironment final : RenterdStartupEnvironment {
    KillStartupEnvironment(RenterdService& service, TessellariumOwnerMutationFreezeGate& freeze,
                           BackupEngineController& controller)
        : RenterdStartupEnvironment(service, freeze), controller(controller)
    {
    }
    BackupEngineController& controller;

    BackupEngineStartupDaemonFigures daemonFigures() override
    {
        auto figures = RenterdStartupEnvironment::daemonFigures();
        figures.isUploadReady = true;
        return figures;
    }
    bool mayRefreshLiveState() override { return false; }
    void requireReconciledWarpState(const std::string&) override {}
    std::set<std::string> warpReferencedBackupPayloadKeys() override { return {}; }
    QCoro::Task<std::set<std::string>> authenticateRecoveryProtectionForCleanup(std::stop_token) override
    {
        co_return {};
    }
    QCoro::Task<std::vector<std::string>> listRecoveryBundleKeys(std::stop_token) override { co_return {}; }
    std::set<std::string> compactionProtectedObjectKeys() override { return {}; }
    QCoro::Task<bool> refreshRecoveryBundleInventory(bool, bool, std::stop_token) override { co_return true; }
    QCoro::Task<void> cleanLocalObjectMetadata(std::vector<std::string>, std::string, std::string,
                                               std::stop_token) override
    {
        co_return;
    }
    QCoro::Task<void> cleanupInterruptedMultipartBuild(BackupEngineMultipartBuildState build,
                                                       std::set<std::string> extra, std::stop_token) override
    {
        BackupEngineMultipartCleanupServices services;
        services.requireReconciledWarpState = [](const std::string&) {};
        services.loadLocalManifestIndex = [this] { return controller.loadLocalManifestIndex(); };
        services.warpReferencedBackupPayloadKeys = [] { return std::set<std::string>{}; };
        services.recoveryProtectedBackupObjectKeys = []() -> QCoro::Task<std::set<std::string>> { co_return {}; };
        services.deleteBackupBucketObject = [this](std::string key) -> QCoro::Task<void> {
            return deleteBackupBucketObjectTreatingAbsentAsDeleted(service_, std::move(key));
        };
        auto cleanup = cleanUpInterruptedMultipartParts(multipartNeeds(controller), services,
                                                        std::move(build), std::move(extra));
        (void)co_await std::move(cleanup);
    }
};

// One launch of the program's engine over the state folder under `home` and the daemon its launch
// configuration names.
struct EngineLaunch {
    test::MemorySettings serviceSettings;
    test::MemorySettings engineSettings;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> controller;
    std::shared_ptr<KillRunsEnvironment> runs;
    KillPoint point;
    Subscription scanEvents;

    EngineLaunch(const fs::path& home, const fs::path& source, const UUID& sourceId)
    {
        service = test::makeLocalDaemonService(serviceSettings, home);
        service->updateLiveState([](RenterdLiveState& s) {
            s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
        });
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        gate = test::makeOpenOperationGate(engineSettings, *freeze, *relief, home / "runtime");
        auto folder = std::make_shared<test::ProgramFolderEnvironment>();
        folder->program = home / "Tessellarium";
        fs::create_directories(folder->program);
        controller = std::make_unique<BackupEngineController>(engineSettings, folder, *freeze, coordinator, true);
        runs = std::make_shared<KillRunsEnvironment>(*service, renterdRunsEnvironmentNeeds(*controller));
        runs->gate = gate.get();
        runs->point = &point;
        runs->reconciledWarpStateCheck = [](const std::string&) {};
        controller->setRunsEnvironment(runs);
        controller->setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(*service));
        controller->setStartupEnvironment(std::make_shared<KillStartupEnvironment>(*service, *freeze, *controller));
        controller->publishSourceFolders({BackupEngineSourceFolder{sourceId, source.string()}});
        // The scan's start and each of its progress reports.
        scanEvents = controller->liveState().subscribe(
            [this, wasScanning = false, visited = std::int64_t(-1)](const BackupEngineLiveState& s) mutable {
                const bool starts = s.isScanningSources && !wasScanning;
                const bool advances = s.isScanningSources && s.currentSourceScanVisitedItemCount != visited;
                wasScanning = s.isScanningSources;
                visited = s.currentSourceScanVisitedItemCount;
                if (starts || advances)
                    point.reached(kKindScan);
            });
    }

    ~EngineLaunch()
    {
        scanEvents.cancel();
        // A publication the engine started in the background ends first, then the engine's and the
        // service's other background work, while the event loop still turns.
        for (int turn = 0; turn < 600 && (gate->state().activeKind != TessellariumOperationKind::idle ||
                                          controller->liveState().get().isPublishingPendingSnapshot);
             ++turn) {
            auto pause = sleepFor(std::chrono::seconds(1));
            test::runSync(std::move(pause));
        }
        // Ten seconds for the background work, in steps: once nothing runs and no maintenance job falls
        // due within them, the rest of the ten would only wait (a second of the wall clock a launch).
        const auto settled = now() + std::chrono::seconds(10);
        const auto busy = [&] {
            if (coordinator.isExecutingJob() || gate->state().activeKind != TessellariumOperationKind::idle ||
                service->objectTransfer().durableBackupUploadSessionDepth() > 0)
                return true;
            const auto due =
                TessellariumMaintenanceCoordinator::nextRunDate(coordinator.pendingJobSnapshots());
            return due && *due <= settled;
        };
        while (now() < settled && busy()) {
            auto pause = sleepFor(std::chrono::seconds(1));
            test::runSync(std::move(pause));
        }
        controller->prepareForApplicationTermination();
        controller->runScheduling().setSuspendedForTests(true);
        controller->refreshAutomaticBackupSchedule();
        coordinator.cancelAll();
        test::drainEventLoop();
        controller.reset();
        runs.reset();
        test::drainEventLoop();
        service.reset();
        test::drainEventLoop();
        gate.reset();
    }

    // The reconciliation pass, then scan passes until the tree is backed up; a change below the upload
    // threshold waits out the day-old rule on the virtual clock. The last pass's result. Automatic work
    // runs as in the program (the deferred cleanups among it), but the schedule is paused so that no
    // backup starts beside the test's own.
    BackupEngineScanPassResultType reconcileAndBackUp(VirtualClock& clock)
    {
        controller->runScheduling().setSuspendedForTests(false);
        if (!controller->liveState().get().isEnginePaused)
            controller->toggleScheduledBackupPause();
        test::runSync(BackupEngineControllerTestAccess::reconcileInterruptedStorageAfterLaunch(*controller));
        auto result = BackupEngineScanPassResultType::noChanges;
        for (int pass = 0; pass < 4; ++pass) {
            waitForIdleGate();
            result = test::runSync(controller->runScanPass("manual", true)).resultType;
            if (result != BackupEngineScanPassResultType::droppedBelowThreshold)
                break;
            clock.advance(std::chrono::hours(25));
        }
        return result;
    }

    // A background cleanup may hold the gate for a moment.
    void waitForIdleGate()
    {
        for (int turn = 0; turn < 600 && gate->state().activeKind != TessellariumOperationKind::idle; ++turn) {
            auto pause = sleepFor(std::chrono::seconds(1));
            test::runSync(std::move(pause));
        }
    }
};

constexpr int kChildPace = 4;

// The body of the child process: one launch that reconciles and backs up until the kill point. It
// does nothing when run on its own.
TEST(KilledBackupChild, BacksUpUntilKilled)
{
    const char* home = std::getenv("TESS_KILL_CHILD_HOME");
    if (!home)
        GTEST_SKIP() << "runs only as the child process of the killed-backup test";
    // A daemon request's time-out must not run out while the daemon, busy beside the other tests of a
    // loaded machine, works on it: the clock holds while a request awaits its answer.
    test::PacedVirtualTime time(kChildPace, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    // Each launch starts later than the last one ended, as real launches do.
    time.clock().advance(std::chrono::hours(24 * 3 * std::atoi(std::getenv("TESS_KILL_CHILD_LAUNCH"))));
    EngineLaunch launch(home, std::getenv("TESS_KILL_CHILD_SOURCE"),
                        *UUID::fromString(std::getenv("TESS_KILL_CHILD_SOURCE_ID")));
    launch.point.kind = std::getenv("TESS_KILL_CHILD_KIND");
    launch.point.ordinal = std::atoi(std::getenv("TESS_KILL_CHILD_ORDINAL"));
    // Each step of every journal replacement is a moment the child may stop dead at; it fails none.
    setJournalReplacementFaultInjectorForTesting([&point = launch.point](JournalReplacementStep step) {
        point.reached(test::journalReplacementKillKind(step));
        return false;
    });
    struct InjectorReset {
        ~InjectorReset() { setJournalReplacementFaultInjectorForTesting(nullptr); }
    } injectorReset;
    const auto result = launch.reconcileAndBackUp(time.clock());
    std::fprintf(stdout, "BACKUP-ENDED %d", static_cast<int>(result));
    for (const auto& [kind, count] : launch.point.seen)
        std::fprintf(stdout, " %s=%d", kind.c_str(), count);
    std::fprintf(stdout, "\n");
    EXPECT_TRUE(result == BackupEngineScanPassResultType::published ||
                result == BackupEngineScanPassResultType::noChanges)
        << static_cast<int>(result);
}

struct KilledBackups : ::testing::Test {
    test::TemporaryDirectory home;
    test::TessellariumHomeOverride homeOverride;
    std::unique_ptr<test::LocalDaemonProcess> daemon;
    fs::path source;
    UUID sourceId = UUID::random();
    int launches = 0;

    void SetUp() override
    {
        // The children find the same launch configuration and API password through it.
        homeOverride.apply(home.path());
        test::MemorySettings settings;
        const auto service = test::makeLocalDaemonService(settings, home.path());
        auto daemonSettings = test::LocalDaemonProcess::Settings::in(home.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemon = test::startDaemonForService(*service, daemonSettings);
        source = home.path() / "source";
        fs::create_directories(source);
    }

    void TearDown() override
    {
        (void)test::runSync(TessellariumActivityLogStore::shared().exportRecentText());
        daemon.reset();
        homeOverride.restore();
    }

    struct ChildEnd {
        bool killed = false;
        bool exitedCleanly = false;
        std::string output;
    };

    // One launch in a child process, killed at the k-th event of `kind` if it gets there.
    ChildEnd runChild(const std::string& kind, int ordinal)
    {
        test::SelfChildProcess child({"KilledBackupChild.BacksUpUntilKilled",
                                      {"TESS_KILL_CHILD_HOME=" + home.path().string(),
                                       "TESS_KILL_CHILD_SOURCE=" + source.string(),
                                       "TESS_KILL_CHILD_SOURCE_ID=" + sourceId.uuidString(),
                                       "TESS_KILL_CHILD_LAUNCH=" + std::to_string(++launches),
                                       "TESS_KILL_CHILD_KIND=" + kind,
                                       "TESS_KILL_CHILD_ORDINAL=" + std::to_string(ordinal)},
                                      true});
        EXPECT_EQ(child.pipeError(), 0);
        EXPECT_EQ(child.spawnError(), 0);

        ChildEnd end;
        if (child.readUntil(test::kKillPointMarker)) {
            child.kill();
            end.killed = true;
        }
        const int status = child.wait();
        end.output = child.output();
        end.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return end;
    }
};

// The file contents of the tree: each file's bytes follow from its name and its version, so any
// version can be told apart from every other.
struct TreeWriter {
    fs::path root;
    std::map<std::string, std::string> checksums; // path -> SHA-256 of what is there now

    void write(const std::string& name, std::int64_t size, int version)
    {
        const fs::path file = root / name;
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::string block(static_cast<std::size_t>(std::min<std::int64_t>(size, kMebibyte)), '\0');
        const auto salt = std::hash<std::string>{}(name) + static_cast<std::size_t>(version) * 7919;
        for (std::int64_t written = 0, round = 0; written < size; written += kMebibyte, ++round) {
            for (std::size_t i = 0; i < block.size(); i += 512)
                block[i] = static_cast<char>(salt + static_cast<std::size_t>(round) * 131 + i / 512);
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(kMebibyte, size - written)));
        }
        out.close();
        checksums[file.string()] = sha256HexOfFile(file);
    }
};

// The first large file only needs to pass the multipart threshold; under the sanitizers every byte
// costs several times as much, so there it passes it by little, and the optimised build keeps the full
// size.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kFirstLargeFileBytes = 101 * kMebibyte + 12345;
#else
constexpr std::int64_t kFirstLargeFileBytes = 150 * kMebibyte + 12345;
#endif

TEST_F(KilledBackups, EverySnapshotRestoresAndNothingIsLeftBehindAfterTwentyKills)
{
    std::uint32_t seed = std::random_device{}();
    if (const char* fixed = std::getenv("TESS_KILL_SEED"))
        seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set TESS_KILL_SEED to run it again)");
    std::mt19937 random(seed);

    // About 300 MiB, mostly a few big files: two above the multipart threshold, a few medium ones and
    // a folder of small ones.
    TreeWriter tree{source, {}};
    std::map<std::string, int> versions;
    const auto writeVersioned = [&](const std::string& name, std::int64_t size) {
        tree.write(name, size, ++versions[name]);
    };
    writeVersioned("large/first.bin", kFirstLargeFileBytes);
    writeVersioned("large/second.bin", 101 * kMebibyte);
    for (int i = 0; i < 4; ++i)
        writeVersioned("medium/" + std::to_string(i) + ".bin", 10 * kMebibyte + i * 4099);
    for (int i = 0; i < 40; ++i)
        writeVersioned("small/" + std::to_string(i / 10) + "/" + std::to_string(i) + ".txt", 1 + i * 2711);
    std::vector<std::map<std::string, std::string>> states = {tree.checksums};

    // Each kill point drawn: a kind, then the ordinal of its event within the launch.
    const std::vector<std::pair<std::string, int>> kinds = {{kKindScan, 2},   {kKindUpload, 2}, {kKindMultipart, 3},
                                                            {kKindStaging, 1}, {kKindRename, 1}, {kKindCache, 1},
                                                            {kKindJournalCopy, 4}, {kKindJournalWrite, 4},
                                                            {kKindJournalReadBack, 4}, {kKindJournalRemoval, 4}};
    std::map<std::string, int> killsByKind;
    int kills = 0;
    std::string history;
    for (int round = 0; kills < 20 && round < 40; ++round) {
        // Kinds no kill has hit yet go first, so that each kind of moment is among the twenty.
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < kinds.size(); ++i)
            if (!killsByKind.contains(kinds[i].first))
                candidates.push_back(i);
        if (candidates.empty())
            for (std::size_t i = 0; i < kinds.size(); ++i)
                candidates.push_back(i);
        const auto& [kind, most] =
            kinds[candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(random)]];
        const int ordinal = std::uniform_int_distribution<int>(1, most)(random);
        // Something to back up in every launch after the first: a few small files, and a big file
        // again when the kill is to fall among multipart parts.
        if (round > 0) {
            for (int i = 0; i < 3; ++i) {
                const int which = std::uniform_int_distribution<int>(0, 39)(random);
                writeVersioned("small/" + std::to_string(which / 10) + "/" + std::to_string(which) + ".txt",
                               1 + which * 2711 + versions.size());
            }
            writeVersioned("medium/" + std::to_string(round % 4) + ".bin", 10 * kMebibyte + round);
            if (kind == kKindMultipart)
                writeVersioned("large/second.bin", 101 * kMebibyte + round);
            states.push_back(tree.checksums);
        }
        const auto killed = runChild(kind, ordinal);
        history += " " + kind + "#" + std::to_string(ordinal) + (killed.killed ? "!" : "");
        if (!killed.killed) {
            // The launch got through before its kill point: it must have ended well.
            ASSERT_TRUE(killed.exitedCleanly) << history << "\n" << killed.output;
            continue;
        }
        ++kills;
        ++killsByKind[kind];
        const auto recovered = runChild("none", 0);
        ASSERT_TRUE(recovered.exitedCleanly) << "after the kill at " << kind << " #" << ordinal << history << "\n"
                                             << recovered.output;
    }
    ASSERT_EQ(kills, 20) << history;
    // Each kind of moment was among the kills (a kind whose events never come would show here).
    EXPECT_EQ(killsByKind.size(), kinds.size()) << history;

    // A last launch in this process over the same state: reconciled, nothing more to back up.
    test::PacedVirtualTime time(kChildPace, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    time.clock().advance(std::chrono::hours(24 * 3 * (launches + 1)));
    EngineLaunch last(home.path(), source, sourceId);
    last.point.kind = "none";
    EXPECT_EQ(last.reconcileAndBackUp(time.clock()), BackupEngineScanPassResultType::noChanges) << history;
    auto& controller = *last.controller;
    // The deletions queued by the killed launches run once the engine is idle.
    last.waitForIdleGate();
    test::runSync(BackupEngineControllerTestAccess::runPendingSnapshotDiscardCleanup(controller));
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(controller).keys(),
              std::set<std::string>{})
        << history;
    const auto manifestKeys = test::runSync(controller.loadLocalManifestIndex());
    ASSERT_FALSE(manifestKeys.empty());

    // Every snapshot restores, and its files are one of the trees the test wrote, byte for byte. Each
    // stored payload is restored once: the same payload gives the same bytes in every snapshot.
    BackupEngineRestoreServices services;
    services.renterd = last.service.get();
    services.beginUserInitiatedTransfer = [](std::string, std::string, bool) -> QCoro::Task<std::optional<std::string>> {
        co_return std::optional<std::string>("approved");
    };
    services.endUserInitiatedTransfer = [](const std::optional<std::string>&) {};
    BackupEngineSnapshotRestore restore(snapshotRestoreNeeds(controller), *last.gate, std::move(services));
    std::map<std::string, std::string> restoredByPayload;
    std::set<std::string> referenced(manifestKeys.begin(), manifestKeys.end());
    const auto payloadOf = [](const BackupEngineSnapshotEntry& entry) {
        std::string signature;
        for (const auto& part : entry.sortedPayloadParts())
            signature += part.key + "@" + std::to_string(part.offset) + ";";
        return signature;
    };
    int restoreRound = 0;
    for (const auto& key : manifestKeys) {
        SCOPED_TRACE(key);
        const auto manifest = BackupEngineControllerTestAccess::loadCachedManifest(controller, key);
        std::vector<std::string> toRestore;
        for (const auto& entry : manifest.entries) {
            for (const auto& part : entry.sortedPayloadParts())
                referenced.insert(part.key);
            if (entry.kind == BackupEngineSnapshotEntryKind::file && entry.size > 0 &&
                !restoredByPayload.contains(payloadOf(entry)))
                toRestore.push_back(entry.path);
        }
        if (!toRestore.empty()) {
            const fs::path destination = home.path() / ("restored-" + std::to_string(++restoreRound));
            (void)test::runSync(restore.restoreSnapshotItems(key, toRestore, destination));
            for (const auto& entry : manifest.entries)
                if (std::find(toRestore.begin(), toRestore.end(), entry.path) != toRestore.end())
                    restoredByPayload[payloadOf(entry)] = sha256HexOfFile(destination / entry.path.substr(1));
            fs::remove_all(destination);
        }
        std::map<std::string, std::string> files;
        for (const auto& entry : manifest.entries)
            if (entry.kind == BackupEngineSnapshotEntryKind::file)
                files[entry.path] = entry.size == 0 ? sha256HexOfFile("/dev/null") : restoredByPayload.at(payloadOf(entry));
        EXPECT_NE(std::find(states.begin(), states.end(), files), states.end())
            << "the snapshot holds no tree the test wrote" << history;
    }

    // What the journals still reference, then the bucket: nothing else may be in it.
    if (controller.pendingSnapshot().state())
        for (const auto& entry : controller.pendingSnapshot().state()->entries)
            for (const auto& part : entry.sortedPayloadParts())
                referenced.insert(part.key);
    for (const auto& [path, build] : BackupEngineControllerTestAccess::multipartBuilds(controller).builds())
        for (const auto& part : build.payloadParts)
            referenced.insert(part.key);
    referenced.insert(
        BackupEngineControllerTestAccess::multipartBuilds(controller).abandonedPartKeys().begin(),
        BackupEngineControllerTestAccess::multipartBuilds(controller).abandonedPartKeys().end());
    referenced.merge(BackupEngineControllerTestAccess::deferredDiscardKeys(controller).keys());
    std::vector<std::string> unreferenced;
    for (const auto& object : test::runSync(last.service->objectTransfer().listBackupObjects(""))) {
        const auto key = object.key.substr(object.key.find_first_not_of('/'));
        if (!referenced.contains(key))
            unreferenced.push_back(key);
    }
    EXPECT_EQ(unreferenced, std::vector<std::string>{}) << history;
}

// The program's own start-up environment over the same daemon: the provisional manifest goes with its
// staging copy, the daemon-database edit keeps what the bucket lists, and each subsystem this build
// lacks gives its safe answer.
using LaunchStartupEnvironment = KilledBackups;

TEST_F(LaunchStartupEnvironment, RemovesAProvisionalManifestAndGivesEachMissingSubsystemsSafeAnswer)
{
    test::PacedVirtualTime time;
    EngineLaunch launch(home.path(), source, sourceId);
    RenterdLaunchStartupEnvironment environment(*launch.service, *launch.freeze,
                                                launchStartupEngineNeeds(*launch.controller));

    const std::string manifest = "manifest_20260101000000_00000000000000000000000000000001.json.lzfse";
    for (const auto& key : {stagingManifestKey(manifest), manifest, std::string("payload_kept")}) {
        const auto stored = daemon->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", "bytes");
        ASSERT_TRUE(stored && stored->status == 200);
    }
    test::runSync(environment.removeProvisionalManifest(manifest, {}));
    EXPECT_EQ(test::runSync(environment.listBackupObjectKeys({})), std::vector<std::string>{"payload_kept"});
    // Gone already: removed all the same.
    EXPECT_NO_THROW(test::runSync(environment.removeProvisionalManifest(manifest, {})));

    struct Case {
        const char* name;
        std::function<void()> ask;
        bool refuses;
    };
    const std::vector<Case> cases = {
        {"Zira is reconciled", [&] { environment.requireReconciledWarpState("Cleaning"); }, false},
        {"Zira references nothing",
         [&] { EXPECT_TRUE(environment.warpReferencedBackupPayloadKeys().empty()); }, false},
        {"no compaction journal owns nothing",
         [&] { EXPECT_TRUE(environment.compactionProtectedObjectKeys().empty()); }, false},
        {"a held compaction journal protects both sides of its backup plans",
         [&] {
             BackupEngineCompactionJournalState journal;
             journal.phase = BackupEngineCompactionJournalPhase::failed;
             journal.replacementObjectKeysByOriginalReference =
                 std::map<std::string, std::string>{{"backup|payload_old", "backup|_tessellarium/compaction/new"},
                                                    {"warp|warp_payload", "warp|warp_new"}};
             journal.candidateManifestKeysByActiveReference =
                 std::map<std::string, std::string>{{"backup|manifest_a", "backup|manifest_b"}};
             BackupEngineControllerTestAccess::compactionJournal(*launch.controller).hold(journal);
             EXPECT_EQ(environment.compactionProtectedObjectKeys(),
                       (std::set<std::string>{"_tessellarium/compaction/new", "manifest_a", "manifest_b",
                                              "payload_old"}));
             journal.phase = BackupEngineCompactionJournalPhase::completed;
             BackupEngineControllerTestAccess::compactionJournal(*launch.controller).hold(journal);
             EXPECT_TRUE(environment.compactionProtectedObjectKeys().empty());
             BackupEngineControllerTestAccess::compactionJournal(*launch.controller).forget();
         },
         false},
        {"recovery protection cannot be proved",
         [&] { (void)test::runSync(environment.authenticateRecoveryProtectionForCleanup({})); }, true},
        {"recovery bundles cannot be listed",
         [&] { (void)test::runSync(environment.listRecoveryBundleKeys({})); }, true},
        {"the daemon database edit keeps every object the bucket lists, though none was named",
         [&] {
             test::runSync(environment.cleanLocalObjectMetadata({}, "tessellarium", "Tessellarium", {}));
             EXPECT_EQ(test::runSync(environment.listBackupObjectKeys({})), std::vector<std::string>{"payload_kept"});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<bool>(test::failureOf(c.ask)), c.refuses);
    }

    // The recovery inventory is skipped at once, with one line however often it is asked.
    const std::string skipped = "Skipped the recovery bundle inventory after launch because recovery checkpoints "
                                "are not available in this build.";
    const auto lines = [&] {
        const auto entries = TessellariumActivityLogStore::shared().entries();
        return std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.message == skipped; });
    };
    const auto before = lines();
    EXPECT_TRUE(test::runSync(environment.refreshRecoveryBundleInventory(false, true, {})));
    EXPECT_TRUE(test::runSync(environment.refreshRecoveryBundleInventory(true, true, {})));
    EXPECT_EQ(lines(), before + 1);
}

} // namespace
} // namespace tess
