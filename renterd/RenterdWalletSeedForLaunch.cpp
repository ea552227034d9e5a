#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "renterd/RenterdCommandLine.h"
#include "renterd/RenterdConnectionSnapshot.h"
#include "renterd/RenterdSeedCreation.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdWalletSeedCustody.h"

// The seed a managed launch hands to the daemon. An existing seed is always used as it is; a new one
// is made only where nothing on this machine could belong to a different seed.
namespace tess {

QCoro::Task<RenterdWalletSeedForLaunch>
RenterdService::walletSeedForLaunch(std::filesystem::path executable,
                                    RenterdLaunchConfiguration configuration, bool allowsNewSeedCreation,
                                    std::stop_token token)
{
    const auto weak = weakReference();
    const auto ensureStillWanted = [&] {
        if (!weak.get())
            throw CancellationError();
        throwIfCancelled(token);
    };
    // The keychain is read off the main thread.
    const auto cached = co_await loadCachedActiveWalletSeed();
    ensureStillWanted();
    if (cached)
        co_return RenterdWalletSeedForLaunch{normalizedSeedPhrase(*cached),
                                             configuration.generatedWalletAddress};
    if (auto migrated = activeWalletSeedPhrase(configuration))
        co_return RenterdWalletSeedForLaunch{std::move(*migrated), configuration.generatedWalletAddress};

    if (!allowsNewSeedCreation || isAutomaticSchedulingSuspended())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::newSeedGenerationRequiresExplicitSetup);

    const auto warpRoot =
        collaborators_.sharedWarpRoot ? collaborators_.sharedWarpRoot() : sharedWarpRootURL();
    const auto existing = inspectExistingPrivateState(configuration, warpRoot);
    const bool recordsAddress =
        existing.generatedWalletAddress && !asciiTrimmed(*existing.generatedWalletAddress).empty();
    if (recordsAddress || existing.hasMetadataDatabase || existing.hasBackupEngineState ||
        existing.hasWarpManifests || existing.hasRecoveryBootstrap)
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::persistedStateUnreadable,
            "The active Tessellarium seed is unavailable while existing private backup state is still "
            "present. "
            "Tessellarium refused to create a different seed; recover the existing seed to continue.");

    auto seed = co_await generateWalletSeed(std::move(executable));
    ensureStillWanted();
    // Nothing is stored when automatic work was suspended while the command ran.
    if (isAutomaticSchedulingSuspended())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::newSeedGenerationRequiresExplicitSetup);
    storeActiveWalletSeed(normalizedSeedPhrase(seed.recoveryPhrase));
    currentAccountNeedsSeedRecoveryAfterLocalReset = false;
    co_return RenterdWalletSeedForLaunch{std::move(seed.recoveryPhrase), std::move(seed.address)};
}

} // namespace tess
