/*
 * Decides which seed a managed launch gets, trying the least invasive source first: the cached
 * keychain seed, then a copy moved in from legacy storage, then a newly generated one. Generation
 * has to pass the permission checks and a search for traces of an earlier seed, and its result is
 * stored before it is returned. Because the coroutine suspends twice, it checks after each wait
 * that the service still exists and the launch is not cancelled.
 */
#include "renterd/seed/RenterdSeedCustody.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdCommandLine.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

// The seed a managed launch hands to the daemon. An existing seed is always used as it is; a new one
// is made only where nothing on this machine could belong to a different seed.
namespace tess {

RenterdSeedCustody::RenterdSeedCustody(Needs needs, bool hasExistingMetadataDatabase)
    : needs_(std::move(needs)), currentAccountNeedsSeedRecoveryAfterLocalReset_(!hasExistingMetadataDatabase)
{
}

QCoro::Task<RenterdWalletSeedForLaunch>
RenterdSeedCustody::walletSeedForLaunch(std::filesystem::path executable,
                                        RenterdLaunchConfiguration configuration, bool allowsNewSeedCreation,
                                        std::stop_token token)
{
    // Copied into the coroutine, so the check after a wait does not read needs_ from an object
    // that may have gone with the service.
    const auto lifetime = needs_.serviceLifetime;
    const auto ensureStillWanted = [&] {
        if (lifetime.expired())
            throw CancellationError();
        throwIfCancelled(token);
    };
    // The keychain is read off the main thread.
    const auto cached = co_await loadCachedActiveWalletSeed();
    ensureStillWanted();
    if (cached)
        co_return RenterdWalletSeedForLaunch{normalizedSeedPhrase(*cached),
                                             configuration.generatedWalletAddress};
    // Reached only when the keychain gave no seed; this call may write one there from a legacy
    // copy.
    if (auto migrated = activeWalletSeedPhrase(configuration))
        co_return RenterdWalletSeedForLaunch{std::move(*migrated), configuration.generatedWalletAddress};

    if (!allowsNewSeedCreation || needs_.isAutomaticSchedulingSuspended())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::newSeedGenerationRequiresExplicitSetup);

    const auto warpRoot = needs_.sharedWarpRoot();
    const auto existing = inspectExistingPrivateState(configuration, warpRoot);
    // A recorded address of nothing but whitespace does not count as a trace of an earlier seed.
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
    if (needs_.isAutomaticSchedulingSuspended())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::newSeedGenerationRequiresExplicitSetup);
    // Stored before it is returned, so a failed write throws and the daemon does not start on a
    // seed that was not saved. The keychain gets the normalised phrase, the launch the phrase as
    // printed.
    storeActiveWalletSeed(normalizedSeedPhrase(seed.recoveryPhrase));
    currentAccountNeedsSeedRecoveryAfterLocalReset_ = false;
    co_return RenterdWalletSeedForLaunch{std::move(seed.recoveryPhrase), std::move(seed.address)};
}

} // namespace tess
