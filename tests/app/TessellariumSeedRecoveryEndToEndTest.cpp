// Recovery from the seed words through the program's own recovery: a first installation backs up and
// its checkpoint's anchor is mined; a second data root of the same user (its own home, keyring, daemon
// data and account, its daemon launched by its own supervisor from the bundle, only the simulated
// network shared) is given the first one's words in the background recovery. The Recovery Lab's
// program services install the words behind the no-spend boundary, wait for the anchor, restore the metadata and commit the account; then every snapshot is
// listed, a file comes back byte for byte, the boundary is gone and the next backup continues the
// history. The window side (the seed panel) drives the same coordinator.

#include "app/TessellariumAppComposition.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "tests/app/SeedRecoveryTwoComputers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tess {
namespace {

namespace fs = std::filesystem;

struct SeedWordsRecovery : test::SeedRecoveryFixture {};

TEST_F(SeedWordsRecovery, TheWordsAloneOnASecondDataRootRecoverEverySnapshotReleaseTheBoundaryAndContinueTheHistory)
{
    test::PacedVirtualTime paced;
    const auto history = test::backUpOnTheFirstComputer(*this, paced);
    ASSERT_FALSE(HasFailure());
    const auto& keys = history.keys;
    const auto& newestTree = history.newestTree;

    // The second computer was set up with an account of its own before its owner typed the words.
    std::vector<std::string> labLog;
    test::SecondComputer computer(
        root.path() / "second", daemon->settings().networkDirectory,
        test::SecondComputer::newAccountWords(*service),
        test::keepingLabLines(labLog));
    ASSERT_FALSE(HasFatalFailure());
    auto& second = computer.second;
    auto& lab = computer.lab;

    // The background recovery as the window starts it; the setup's own records are the test's.
    bool submitted = false;
    std::vector<std::string> setupSteps;
    TessellariumConsumerSeedRecoveryEnvironment e;
    e.accountNeedsRecovery = [&] { return second.service->seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset(); };
    e.readKeptSeed = [] { return readCachedActiveWalletSeed(); };
    e.recordSeedRecoveryHandoff = [&] {
        setupSteps.push_back("handed off");
        submitted = true;
    };
    e.completeSeedRecoverySetup = [&](bool keepProgress) {
        setupSteps.push_back(keepProgress ? "complete, keeping progress" : "complete, reopened");
        submitted = false;
        return false;
    };
    e.isSeedRecoverySubmitted = [&] { return submitted; };
    e.recoverFromSeed = [&lab](std::string phrase, bool archive, bool resume, std::function<void()> handoff,
                               std::stop_token token) -> QCoro::Task<void> {
        TessellariumSeedRecoveryRequest request;
        request.seedPhrase = std::move(phrase);
        request.archivesCurrentStateFirst = archive;
        request.usesInstalledSeed = resume;
        request.afterSeedInstalled = std::move(handoff);
        (void)co_await lab.recoverFromEnteredSeed(std::move(request), token);
    };
    e.hasProtectedSource = [&] { return !second.engine->sourceFolders().get().empty(); };
    e.log = [&](const std::string& kind, const std::string& message) { labLog.push_back("Setup Recovery/" + kind + ": " + message); };
    TessellariumConsumerSeedRecoveryCoordinator coordinator(std::move(e));
    bool completed = false;
    std::vector<TessellariumSeedRecoveryNoticeKind> notices;
    // The words as a person types them: upper case, a line break, extra spaces.
    coordinator.startRecovery(
        "  " + uppercasedPOSIX(seed) + "\n", nullptr, [&] { completed = true; },
        [&](TessellariumSeedRecoveryNoticeKind kind) { notices.push_back(kind); },
        [&](TessellariumSeedRecoveryNoticeKind kind) { notices.push_back(kind); });
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return !coordinator.isRunning(); }, std::chrono::seconds(600)));
    std::string lines;
    for (const auto& line : labLog)
        lines += line + "\n";
    for (const auto& line : second.log)
        lines += line + "\n";
    ASSERT_TRUE(completed) << lab.liveState.get().statusDescription << "\n" << lines;
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(setupSteps, (std::vector<std::string>{"handed off", "complete, keeping progress"}));
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(lab.liveState.get().statusDescription.rfind("Seed recovery restored generation ", 0), 0u);
    // A computer whose daemon started without any metadata has nothing of its own to keep: its fresh
    // state is replaced, not archived.
    EXPECT_TRUE(lab.listArchiveManifests().empty()) << lines;

    // The account is back at normal work: the boundary is gone and one restart after the repair is armed
    // (or already done).
    EXPECT_FALSE(hasRecoveryLabContractFormationMarker(second.service->currentLaunchConfiguration()));
    EXPECT_FALSE(second.service->supervisor().isRecoveryLabSeedRecoveryMode());
    EXPECT_FALSE(second.service->liveState.get().isContractFormationProtected);
    EXPECT_TRUE(second.service->configurationPolicy().isPostRecoveryResourceRestartArmed ||
                second.service->liveState.get().postRecoveryResourceRestartCount == 1);

    // Every snapshot, and the newest one back byte for byte.
    auto listed = test::runSync(second.engine->loadLocalManifestIndex());
    std::sort(listed.begin(), listed.end());
    auto sortedKeys = keys;
    std::sort(sortedKeys.begin(), sortedKeys.end());
    EXPECT_EQ(listed, sortedKeys);
    BackupEngineRestoreServices services;
    services.renterd = second.service.get();
    services.beginUserInitiatedTransfer = [](std::string, std::string, bool) -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    BackupEngineSnapshotRestore restore(snapshotRestoreNeeds(*second.engine), *second.gate, services);
    const fs::path restored = root.path() / "restored";
    (void)test::runSync(restore.restoreSnapshotItems(keys.back(), {"/"}, restored));
    test::expectSameTree(newestTree, restored / source.relative_path());

    // The next backup on the second computer continues the history.
    test::writeFileBytes(source / "after-recovery.txt", "written on the second computer");
    const auto continued = test::backUpChanges(*second.engine, paced);
    ASSERT_EQ(continued.resultType, BackupEngineScanPassResultType::published);
    EXPECT_EQ(test::runSync(second.engine->loadLocalManifestIndex()).size(), keys.size() + 1);
}

} // namespace
} // namespace tess
