#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/TimeSource.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdAPIPassword.h"
#include "renterd/RenterdActivityLog.h"
#include "renterd/RenterdConnectionSnapshot.h"
#include "renterd/RenterdFailureClassification.h"
#include "renterd/RenterdProcessTable.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"

#include <system_error>

// What every launch, adoption and stop starts from: the data directory, the launch configuration and
// the API password in force, the extensions' connection snapshot, the bundled executable, and the
// process-table work carried off the main thread.
namespace tess {

void RenterdOutputPipe::removeReadabilityHandler() const
{
    if (process)
        process->removeOutputHandler();
}

void RenterdService::appendActivity(std::string_view source, std::string_view kind,
                                    std::string_view message) const
{
    if (collaborators_.appendActivityLogEntry) {
        collaborators_.appendActivityLogEntry(std::string(source), std::string(kind), std::string(message));
        return;
    }
    appendRenterdActivity(source, kind == "error" ? RenterdActivityKind::error : RenterdActivityKind::action,
                          message);
}

void RenterdService::recordFailure(const std::exception_ptr& error)
{
    if (const auto description = errorDescriptionUnlessCancelled(error))
        recordLastError(*description);
}

std::filesystem::path RenterdService::renterdDataDirectory() const
{
    if (collaborators_.renterdDataDirectory)
        return collaborators_.renterdDataDirectory();
    if (collaborators_.applicationSupportDirectory) {
        const auto folder = collaborators_.applicationSupportDirectory();
        if (!folder)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::missingApplicationSupportDirectory);
        return standardizedFilePath((*folder / "Renterd").string());
    }
    return renterdDataDirectoryURL();
}

RenterdLaunchConfiguration RenterdService::currentLaunchConfiguration() const
{
    return RenterdLaunchConfigurationStore(renterdDataDirectory(), [this] { return ownerFreezeIsActive(); })
        .currentLaunchConfiguration();
}

RenterdLaunchConfiguration RenterdService::existingLaunchConfiguration() const
{
    return RenterdLaunchConfigurationStore(renterdDataDirectory(), [this] { return ownerFreezeIsActive(); })
        .existingLaunchConfiguration();
}

RenterdLaunchConfiguration
RenterdService::persistLaunchConfiguration(const RenterdLaunchConfiguration& configuration) const
{
    return RenterdLaunchConfigurationStore(renterdDataDirectory(), [this] { return ownerFreezeIsActive(); })
        .persistLaunchConfiguration(configuration);
}

std::string RenterdService::localAPIPassword(const RenterdLaunchConfiguration& configuration) const
{
    return tess::localAPIPassword(configuration, ownerFreezeIsActive());
}

bool RenterdService::isAutomaticSchedulingSuspended() const
{
    return collaborators_.isAutomaticSchedulingSuspended && collaborators_.isAutomaticSchedulingSuspended();
}

void RenterdService::persistWarpConnectionSnapshot()
{
    if (ownerFreezeIsActive() || isAutomaticSchedulingSuspended()) {
        hasDeferredWarpConnectionSnapshotPersistenceForFreshInstallationOwnerFreeze = true;
        return;
    }
    const auto configuration = currentLaunchConfiguration();
    const auto password = localAPIPassword(configuration);
    if (collaborators_.sharedWarpRoot)
        writeWarpConnectionSnapshot(configuration, password, now(), collaborators_.sharedWarpRoot());
    else
        writeWarpConnectionSnapshot(configuration, password, now());
}

std::filesystem::path RenterdService::bundledDaemonExecutableURL() const
{
    std::filesystem::path executable;
    try {
        executable =
            paths::resourcesDirectory() / "BundledDuv3Ozodozu" / std::string(kBundledDaemonExecutableName);
    } catch (const std::exception&) {
        throw RenterdServiceError::plain(RenterdServiceError::Kind::missingBundledBinary);
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(executable, error))
        throw RenterdServiceError::plain(RenterdServiceError::Kind::missingBundledBinary);
    return executable;
}

QCoro::Task<bool> RenterdService::isAnyMatchingDaemonRunning(RenterdLaunchConfiguration configuration,
                                                             std::stop_token token)
{
    // Callers that only look whether a daemon is there treat an unreadable table as none; the stops and
    // the absence proof, which must not be wrong, read it themselves and fail.
    try {
        const bool running = co_await tess::isAnyMatchingDaemonRunning(std::move(configuration), token);
        co_return running;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> RenterdService::signalMatchingDaemons(RenterdLaunchConfiguration configuration, bool force,
                                                        std::stop_token token)
{
    return tess::signalMatchingDaemons(std::move(configuration), force, token);
}

QCoro::Task<bool> RenterdService::waitForMatchingDaemonsToExit(RenterdLaunchConfiguration configuration,
                                                               double timeoutSeconds, std::stop_token token)
{
    return tess::waitForMatchingDaemonsToExit(std::move(configuration),
                                              std::chrono::duration<double>(timeoutSeconds), token);
}

QCoro::Task<bool> RenterdService::isMatchingDaemonProcessAlive(RenterdLaunchConfiguration configuration,
                                                               std::int32_t processIdentifier,
                                                               std::stop_token token)
{
    return tess::isMatchingDaemonProcessAlive(std::move(configuration), processIdentifier, token);
}

QCoro::Task<void> RenterdService::terminateDaemonProcess(RenterdLaunchConfiguration configuration,
                                                         std::int32_t processIdentifier,
                                                         std::stop_token token)
{
    return tess::terminateDaemonProcess(std::move(configuration), processIdentifier, token);
}

void RenterdService::verifyDaemonAbsentForSeedlessRebind(
    const RenterdLaunchConfiguration& configuration) const
{
    if (!listMatchingDaemonProcessIdentifiers(configuration, true).empty())
        throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed,
                                            "A matching Ziz3 Oreve daemon was present during seedless "
                                            "funded-archive rebind.");
}

QCoro::Task<RenterdDataDirectoryHousekeepingReport>
RenterdService::runDataDirectoryHousekeepingDetached(RenterdLaunchConfiguration configuration,
                                                     std::stop_token token)
{
    if (!collaborators_.runDataDirectoryHousekeeping)
        co_return RenterdDataDirectoryHousekeepingReport{};
    auto housekeeping = collaborators_.runDataDirectoryHousekeeping;
    auto freeze = collaborators_.ownerFreezeIsActive;
    // The check runs on the worker: it reads only the token and the freeze gate (under its own lock).
    const auto mayContinue = [token, freeze] {
        if (token.stop_requested())
            return false;
        return freeze ? !freeze() : !TessellariumOwnerMutationFreezeGate::shared().isActive();
    };
    auto work = [housekeeping, configuration = std::move(configuration), mayContinue] {
        return housekeeping(configuration, mayContinue);
    };
    auto report = co_await runDetached(std::move(work), token);
    co_return report;
}

} // namespace tess
