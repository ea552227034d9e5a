// The program's guarded settings write of a saved-setup restore: one owner-only write of the settings
// file under the store's lock, between checks of the Fresh Installation capability, that leaves the
// restorable settings exactly those of the saved setup and every other setting as it was.

#include "app/TessellariumAppComposition.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumSettingsStore.h"
#include "platform/UserDefaults.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(GuardedRestoreSettingsWrite, OneWriteBetweenCapabilityChecksReplacesOnlyTheRestorableSettings)
{
    test::TemporaryDirectory home;
    const auto file = home.path() / "Settings.plist";
    TessellariumSettingsStore settings(std::make_shared<UserDefaults>("legacy", home.path() / "legacy.plist"),
                                       file);
    settings.setValue(plist::Value(std::string("metered")), "TessellariumInternetUsagePolicy");
    settings.setValue(plist::Value(std::string("/before")), "SavedDestinationDirectoryPath");
    // Not a setting a saved setup carries: it stays whatever the restore brings.
    settings.setValue(plist::Value(true), "TessellariumGuidedSetupSeedRecoverySubmittedV1");
    ASSERT_TRUE(settings.synchronize());

    bool verifies = true;
    int verifications = 0;
    setFreshInstallationOwnerMutationAuthorizationVerifier([&](const std::string&, std::int64_t) {
        ++verifications;
        if (!verifies)
            throw BackupEngineError::stageFailed(
                "Fresh Installation owner freeze",
                "The Fresh Installation owner-freeze capability did not match.");
    });
    TessellariumFreshInstallationArchiveTransaction transaction({});
    auto services = makeProgramGuardedRestoreServices(transaction, RenterdService::shared(), settings);
    const TessellariumFreshInstallationOwnerMutationAuthorization authorization{std::string(64, 'e'), 2};

    services.replaceRestorableSettings(
        {{"SavedDestinationDirectoryPath", plist::Value(std::string("/restored"))},
         {"TessellariumGuidedSetupCompletedV1", plist::Value(true)}},
        authorization);
    // Before the write, inside its commit and after it.
    EXPECT_EQ(verifications, 3);
    TessellariumSettingsStore reread(std::make_shared<UserDefaults>("reread", home.path() / "reread.plist"),
                                     file);
    for (auto* store : {&settings, &reread}) {
        EXPECT_EQ(store->string("SavedDestinationDirectoryPath"), "/restored");
        EXPECT_TRUE(store->boolean("TessellariumGuidedSetupCompletedV1"));
        EXPECT_FALSE(store->object("TessellariumInternetUsagePolicy"));
        EXPECT_TRUE(store->boolean("TessellariumGuidedSetupSeedRecoverySubmittedV1"));
    }

    // A capability that no longer verifies writes nothing.
    verifies = false;
    const auto before = test::readFileBytes(file);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  services.replaceRestorableSettings(
                      {{"SavedDestinationDirectoryPath", plist::Value(std::string("/other"))}},
                      authorization);
              }),
              "Fresh Installation owner freeze failed. The Fresh Installation owner-freeze capability did "
              "not match.");
    EXPECT_EQ(test::readFileBytes(file), before);
    EXPECT_EQ(settings.string("SavedDestinationDirectoryPath"), "/restored");
    setFreshInstallationOwnerMutationAuthorizationVerifier({});
}

// The program's stop of the exact daemon for a guarded archive takes the protected daemon's launch grant
// away before anything else, so that even a stop that is refused (the owner freeze has ended, or the
// capability no longer verifies) leaves no launch of it authorised.
TEST(GuardedRestoreSettingsWrite, AProtectedStopWithoutTheOwnerFreezeIsRefusedWithTheGrantTakenAway)
{
    test::TemporaryDirectory home;
    TessellariumSettingsStore settings(std::make_shared<UserDefaults>("legacy", home.path() / "legacy.plist"),
                                       home.path() / "Settings.plist");
    int verifications = 0;
    setFreshInstallationOwnerMutationAuthorizationVerifier([&](const std::string&, std::int64_t) {
        ++verifications;
        throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                             "The exact transaction-bound owner freeze is not active.");
    });
    TessellariumFreshInstallationArchiveTransaction transaction({});
    auto& renterd = RenterdService::shared();
    auto services = makeProgramGuardedRestoreServices(transaction, renterd, settings);
    ASSERT_FALSE(renterd.isOwnerFreezeActive());
    auto& daemon = renterd.protectedCheckpointReadDaemon();
    daemon.authorizeLaunchAfterGuardedTaskQuiescence();
    const auto granted = daemon.launchAuthorizationGeneration();

    EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] {
                  test::runSync(services.stopDaemonForGuardedArchive({std::string(64, 'e'), 2}, {}));
              }),
              "The Fresh Installation owner-freeze authority was missing before protected daemon shutdown.");
    EXPECT_FALSE(daemon.isLaunchAuthorizedAfterGuardedTaskQuiescence());
    EXPECT_EQ(daemon.launchAuthorizationGeneration(), granted + 1);
    EXPECT_EQ(verifications, 0);
    setFreshInstallationOwnerMutationAuthorizationVerifier({});
}

} // namespace
} // namespace tess
