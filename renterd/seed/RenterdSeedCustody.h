#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

struct RenterdLaunchConfiguration;

// The seed phrase a launch passes to the daemon and the wallet address to record for it.
struct RenterdWalletSeedForLaunch {
    std::string seedPhrase;
    std::optional<std::string> walletAddress;

    bool operator==(const RenterdWalletSeedForLaunch&) const = default;
};

// The wallet seed as the service hands it to a launch. An existing seed is always used as it is; a
// new one is made only where nothing on this machine could belong to a different seed.
class RenterdSeedCustody {
public:
    // What the seed custody needs of the daemon service.
    struct Needs {
        // Expires when the service goes: a launch's seed then is no longer wanted.
        std::weak_ptr<const void> serviceLifetime;
        // While automatic work is suspended no new seed is made.
        std::function<bool()> isAutomaticSchedulingSuspended;
        // The extensions' shared folder, where warp manifests of an existing seed would be.
        std::function<std::filesystem::path()> sharedWarpRoot;
    };

    // hasExistingMetadataDatabase: a machine without the daemon's metadata database was reset
    // locally, so its account needs seed recovery until a seed is created or recovered here.
    RenterdSeedCustody(Needs needs, bool hasExistingMetadataDatabase);
    RenterdSeedCustody(const RenterdSeedCustody&) = delete;
    RenterdSeedCustody& operator=(const RenterdSeedCustody&) = delete;

    // The seed phrase and wallet address for a managed launch; may create a seed through the daemon's
    // seed command when none exists, creation is allowed and no private backup state remains.
    QCoro::Task<RenterdWalletSeedForLaunch> walletSeedForLaunch(std::filesystem::path executable,
                                                                RenterdLaunchConfiguration configuration,
                                                                bool allowsNewSeedCreation,
                                                                std::stop_token token = {});

    bool currentAccountNeedsSeedRecoveryAfterLocalReset() const
    {
        return currentAccountNeedsSeedRecoveryAfterLocalReset_;
    }
    // A completed seed recovery (or a reset that kept the seed) says so here.
    void setCurrentAccountNeedsSeedRecoveryAfterLocalReset(bool value)
    {
        currentAccountNeedsSeedRecoveryAfterLocalReset_ = value;
    }

private:
    Needs needs_;
    bool currentAccountNeedsSeedRecoveryAfterLocalReset_;
};

} // namespace tess
