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
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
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

} // namespace
} // namespace tess
