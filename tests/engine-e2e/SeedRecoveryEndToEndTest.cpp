// A second installation from the seed words alone: a tree is backed up through the program's own scan
// and publication in several snapshots, each checkpoint's anchor is mined, then a second data root on
// the same machine (its own home, keychain and daemon data folder, its daemon launched by its own
// supervisor from the bundle; only the simulated network is shared, as two machines share the real one)
// is given only the seed. It finds the newest bundle, puts the old daemon's database in place of its
// fresh one, lists every snapshot, restores them byte for byte and field for field, and its next
// backup continues the history.
//
// The tree is small under the sanitizer. TESS_SEED_RECOVERY_TREE_MIB (the large file's size) and
// TESS_SEED_RECOVERY_SNAPSHOTS run the full-size version (a Release build; figures on standard output).

#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"
#include "platform/base/Paths.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/seedrecovery/RenterdRecoveryBootstrapExport.h"
#include "renterd/seedrecovery/RenterdRecoveryBootstrapImport.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/engine-e2e/SeedRecoveryFixtures.h"
#include "tests/engine-e2e/TreePrints.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <sys/resource.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

std::size_t fromEnvironment(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}

struct SeedRecovery : test::SeedRecoveryFixture {};

using test::backUpChanges;
using test::SecondInstallation;

BackupEngineRestoreServices restoreServices(RenterdService& service)
{
    BackupEngineRestoreServices services;
    services.renterd = &service;
    services.beginUserInitiatedTransfer = [](std::string, std::string,
                                             bool) -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    return services;
}

std::set<std::string> payloadKeysOf(const BackupEngineSnapshotManifest& manifest, const fs::path& path)
{
    for (const auto& entry : manifest.entries)
        if (entry.path == path.string()) {
            const auto keys = entry.payloadObjectKeys();
            return {keys.begin(), keys.end()};
        }
    return {};
}

// The bootstrap rows of the newest bundle, selected from its shards and exported from the first
// daemon's database, go into a copy of the second daemon's fresh database through the import, which
// proves there every contract, host and worker account the bundle's shards need.
void expectBootstrapRowsReachTheBundleHostsFromAFreshDatabase(RenterdService& service,
                                                              BackupEngineController& engine,
                                                              SecondInstallation& fresh,
                                                              const fs::path& scratch)
{
    const auto bundleKey = engine.liveState().get().latestRecoveryBundleKey;
    ASSERT_TRUE(bundleKey);
    const auto json = test::runSync(service.fetchObjectMetadata(*bundleKey, "tessellarium"));
    ASSERT_TRUE(json);
    const auto [contracts, hosts] =
        selectRecoveryBootstrapShards(decodeRenterdJSON<RenterdObjectMetadata>(*json), 30);
    const auto exported =
        test::runSync(service.seedRecovery().exportRecoveryBootstrapDatabase(contracts, hosts, *bundleKey));
    EXPECT_EQ(exported.expectedContractIDHexes, contracts);
    EXPECT_EQ(exported.expectedHostPublicKeyHexes, hosts);
    const auto script = decodeRecoveryBootstrapSQLScript(4, exported.scriptBase64, exported.scriptSHA256);
    EXPECT_EQ(static_cast<std::int64_t>(script.size()), exported.scriptSize);
    fs::create_directories(scratch / "db");
    RenterdSQLiteConnection(renterdMetadataDatabaseFile(fresh.configuration))
        .backupInto(scratch / "db" / "db.sqlite");
    EXPECT_NO_THROW(importRecoveryBootstrapSQL(scratch, contracts, hosts, script));
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(SeedRecovery, ASecondInstallationWithOnlyTheSeedWordsGetsEverySnapshotBackAndContinuesTheHistory)
{
    const std::size_t largeMiB = fromEnvironment("TESS_SEED_RECOVERY_TREE_MIB", 6);
    const std::size_t snapshotCount =
        std::max<std::size_t>(2, fromEnvironment("TESS_SEED_RECOVERY_SNAPSHOTS", 2));
    test::PacedVirtualTime paced;
    const auto write = [](const fs::path& path, const std::string& bytes) {
        test::writeFileBytes(path, bytes);
    };
    // A large file, files of many sizes, an empty file, a symbolic link and a folder of its own mode.
    {
        // Written a few MiB at a time, so that the test's own memory does not hide the program's.
        std::ofstream large(source / "large.bin", std::ios::binary);
        for (std::size_t mebibytes = 0; mebibytes < largeMiB; mebibytes += 8) {
            const auto chunk = test::noise(std::min<std::size_t>(8, largeMiB - mebibytes) << 20,
                                           static_cast<std::uint32_t>(1 + mebibytes));
            large.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        ASSERT_TRUE(large.good());
    }
    fs::create_directories(source / "many");
    for (int i = 0; i < 12; ++i)
        write(source / "many" / ("file-" + std::to_string(i) + ".dat"),
              test::noise(static_cast<std::size_t>(1 + i * 37'000), 10 + i));
    write(source / "empty.txt", "");
    fs::create_symlink("many/file-4.dat", source / "symlink");
    fs::permissions(source / "many", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    const auto backupStart = std::chrono::steady_clock::now();
    std::vector<std::string> keys;
    std::vector<test::TreePrint> trees;
    std::vector<BackupEngineSnapshotManifest> manifests;
    for (std::size_t n = 0; n < snapshotCount; ++n) {
        if (n > 0) {
            write(source / "many" / ("file-" + std::to_string(n % 12) + ".dat"),
                  "changed in snapshot " + std::to_string(n));
            write(source / ("added-" + std::to_string(n) + ".txt"), test::noise(300'000, 100 + n));
        }
        const auto published = backUpChanges(*engine, paced);
        ASSERT_EQ(published.resultType, BackupEngineScanPassResultType::published) << n;
        keys.push_back(published.publishedSnapshotSummary->manifestKey);
        trees.push_back(test::printOf(source));
        manifests.push_back(BackupEngineControllerTestAccess::loadCachedManifest(*engine, keys.back()));
        mineBlocks(1);
        ASSERT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    }
    const double backupSeconds = secondsSince(backupStart);
    for (const auto& line : recoveryLog)
        EXPECT_FALSE(line.starts_with("The recovery bundle carries no copy")) << line;

    auto sortedKeys = keys;
    std::sort(sortedKeys.begin(), sortedKeys.end());
    // The second installation knows nothing but the seed words.
    const auto recoveryStart = std::chrono::steady_clock::now();
    SecondInstallation recovered(root.path() / "second", daemon->settings().networkDirectory,
                                 daemon->settings().seed);
    recovered.start();
    // The recovery runs as the program runs it: inside the seed-recovery operation, the only one that
    // may start this computer's daemon while its account waits for the recovery.
    recovered.gate->beginReflectedOperation(TessellariumOperationKind::seedRecovery,
                                            "Validating seed recovery from the newest confirmed checkpoint.");
    expectBootstrapRowsReachTheBundleHostsFromAFreshDatabase(*service, *engine, recovered,
                                                             root.path() / "bootstrap");
    BackupEngineSeedRecovery recovery(seedRecoveryNeeds(*recovered.engine), recovered.checkpoints,
                                      makeRenterdSeedRecoveryEnvironment(
                                          *recovered.service, *recovered.redundancy, *recovered.internetUsage,
                                          recovered.engine->settings(), *recovered.retention));
    // The dry run first: it says what the recovery would bring back and installs nothing.
    const auto dryRun = test::runSync(recovery.runSeedRecoveryDryRun(seed, std::nullopt, std::nullopt));
    EXPECT_EQ(dryRun.manifestCount, static_cast<std::int64_t>(snapshotCount));
    EXPECT_EQ(dryRun.retainedManifestKeys, sortedKeys);
    EXPECT_EQ(dryRun.anchorStatus, "discoveredFromConfirmedWalletEvents");
    EXPECT_TRUE(dryRun.bundleHasRenterdSQLiteBackup);
    EXPECT_TRUE(dryRun.locatorHasPinnedDirectMetadata);
    EXPECT_FALSE(dryRun.containsPrivateAnchorStrings);
    EXPECT_GT(dryRun.anchorPayloadPublicBytes, 0);
    EXPECT_TRUE(!fs::exists(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*recovered.engine)) ||
                fs::is_empty(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*recovered.engine)));
    EXPECT_FALSE(itemExists(seedRecoveryLocalInstallJournalURL(
        BackupEngineControllerTestAccess::engineDirectoryURL(*recovered.engine))));
    EXPECT_EQ(RenterdSQLiteConnection(renterdMetadataDatabaseFile(recovered.configuration))
                  .queryInteger("SELECT COUNT(*) FROM objects;"),
              0);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)test::runSync(
                      recovery.runSeedRecoveryDryRun(seed, dryRun.generation + 1, std::nullopt));
              }),
              "Seed recovery dry run failed. No confirmed recovery anchors were found for this seed.")
        << "only the anchors of the exact generation are searched";
    // An exact bundle identity: refused before any search without its generation or in another form, and
    // a bundle of another hash is not the one asked for.
    const std::string invalidIdentity =
        "Seed recovery locator failed. An exact recovery-bundle hash requires its "
        "positive generation and 64 lowercase hexadecimal characters.";
    for (const auto& [generation, hash] : std::vector<std::pair<std::optional<std::int64_t>, std::string>>{
             {std::nullopt, dryRun.verifiedBundleHashSHA256}, {dryRun.generation, std::string(64, 'A')}}) {
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { (void)test::runSync(recovery.runSeedRecoveryDryRun(seed, generation, hash)); }),
                  invalidIdentity);
    }
    auto otherHash = dryRun.verifiedBundleHashSHA256;
    otherHash.back() = otherHash.back() == '0' ? '1' : '0';
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)test::runSync(recovery.runSeedRecoveryDryRun(seed, dryRun.generation, otherHash));
              }),
              "Seed recovery dry run failed. No valid recovery locator for generation " +
                  std::to_string(dryRun.generation) +
                  " with the requested bundle identity could be decrypted with the supplied seed.");

    const auto report = test::runSync(recovery.restoreMetadataFromSeed(seed, std::nullopt));
    recovered.gate->finishReflectedOperation(TessellariumOperationKind::seedRecovery);
    const double recoverySeconds = secondsSince(recoveryStart);
    EXPECT_TRUE(report.restoredRenterdSQLiteBackup);
    EXPECT_TRUE(report.restoredAppConfiguration);
    EXPECT_EQ(recovered.redundancy->selectedPreset.get(), TessellariumRedundancyPreset::balanced);
    // The retention choice came back as its preset's record, and is the active one.
    EXPECT_EQ(recovered.retention->selectedPreset(), BackupEngineRetentionPolicyPreset::light);
    EXPECT_EQ(recovered.engine->settings().integer("TessellariumSourceExclusionDefaultsVersion"), 3);
    EXPECT_EQ(report.manifestCount, static_cast<std::int64_t>(snapshotCount));
    // The old daemon's database carries every object the snapshots use: none had to be imported.
    EXPECT_GT(report.requiredObjectMetadataCount, 0);
    EXPECT_EQ(report.verifiedExistingObjectMetadataCount, report.requiredObjectMetadataCount);
    EXPECT_EQ(report.importedObjectMetadataCount, 0);
    // The person sees which generation came back and what it brought; the engine no longer restores,
    // and the recovered checkpoint counts as this installation's durable one.
    const auto& recoveredState = recovered.engine->liveState().get();
    EXPECT_FALSE(recoveredState.isRestoring);
    EXPECT_EQ(recoveredState.activityDescription,
              "Recovered Tessellarium state from seed generation " + std::to_string(report.generation) + ".");
    EXPECT_EQ(recoveredState.lastRestoreDescription,
              "Recovered " + std::to_string(snapshotCount) +
                  " backup manifest(s), 0 Zira manifest(s), and 0 object metadata record(s).");
    EXPECT_EQ(recoveredState.latestRecoveryBundleGeneration, dryRun.generation);
    EXPECT_EQ(recoveredState.latestRecoveryBundleKey, dryRun.bundleKey);
    EXPECT_EQ(recoveredState.latestRecoveryBundleUploadStatus, "Durable");
    EXPECT_TRUE(recoveredState.lastSuccessfulSeedRecoveryCheckpointAt);
    EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*recovered.engine)
                     .contains(BackupEnginePersistedStateSafetyFaultKind::seedRecoveryInstall));
    EXPECT_FALSE(itemExists(seedRecoveryLocalInstallJournalURL(
        BackupEngineControllerTestAccess::engineDirectoryURL(*recovered.engine))));
    EXPECT_FALSE(itemExists(fs::path(recovered.configuration.dataDirectoryPath) / "RecoveryBootstrap" /
                            "RecoveredMetadataRestoreJournal.json"));
    EXPECT_EQ(recovered.service->liveState.get().recoveredMetadataRestoreStatus,
              "Recovered metadata is synced against compact consensus.");

    // Every snapshot is listed, and the newest is the one the first installation made.
    auto listed = test::runSync(recovered.engine->loadLocalManifestIndex());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, sortedKeys);
    EXPECT_EQ(BackupEngineControllerTestAccess::loadCachedManifest(*recovered.engine, keys.back()),
              manifests.back());

    // The newest snapshot whole, and one item of the oldest, byte for byte and field for field.
    const auto restoreStart = std::chrono::steady_clock::now();
    BackupEngineSnapshotRestore restore(snapshotRestoreNeeds(*recovered.engine), *recovered.gate,
                                        restoreServices(*recovered.service));
    const fs::path newest = root.path() / "restored-newest";
    const auto whole = test::runSync(restore.restoreSnapshotItems(keys.back(), {"/"}, newest));
    EXPECT_EQ(whole.restoredEntryCount, static_cast<std::int64_t>(manifests.back().entries.size()));
    test::expectSameTree(trees.back(), newest / source.relative_path());
    const fs::path older = root.path() / "restored-oldest";
    const fs::path item = source / "many" / "file-1.dat";
    (void)test::runSync(restore.restoreSnapshotItems(keys.front(), {item.string()}, older));
    const auto olderItem = test::printOf(older / item.relative_path());
    ASSERT_EQ(olderItem.items.size(), 1u);
    EXPECT_EQ(olderItem.items.at("."), trees.front().items.at("many/file-1.dat"));
    EXPECT_NE(olderItem.items.at(".").content, trees.back().items.at("many/file-1.dat").content);
    const double restoreSeconds = secondsSince(restoreStart);

    // The recovered installation's next backup continues the history: the unchanged large file keeps
    // its stored payloads, and the new checkpoint's generation follows the recovered one.
    write(source / "after-recovery.txt", "written on the second installation");
    const auto continued = backUpChanges(*recovered.engine, paced);
    ASSERT_EQ(continued.resultType, BackupEngineScanPassResultType::published);
    const auto next = BackupEngineControllerTestAccess::loadCachedManifest(
        *recovered.engine, continued.publishedSnapshotSummary->manifestKey);
    EXPECT_EQ(payloadKeysOf(next, source / "large.bin"),
              payloadKeysOf(manifests.back(), source / "large.bin"));
    EXPECT_FALSE(payloadKeysOf(next, source / "large.bin").empty());
    listed = test::runSync(recovered.engine->loadLocalManifestIndex());
    EXPECT_EQ(listed.size(), snapshotCount + 1);
    EXPECT_GT(recovered.engine->liveState().get().latestRecoveryBundleGeneration, report.generation);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::cout << "seed recovery figures: large file " << largeMiB << " MiB, " << snapshotCount
              << " snapshots; backups " << backupSeconds << " s, recovery " << recoverySeconds
              << " s, restores " << restoreSeconds << " s; test process peak " << usage.ru_maxrss / 1024
              << " MiB" << std::endl;
}

} // namespace
} // namespace tess
