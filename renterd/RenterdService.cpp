#include "renterd/RenterdService.h"

#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsStore.h"
#include "core/runtime/TimeSource.h"
#include "platform/Plist.h"
#include "platform/base/Crypto.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tess {

namespace {

http::SessionConfiguration apiSessionConfiguration()
{
    http::SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest =
        std::chrono::duration<double>(RenterdService::kAPIRequestTimeout);
    configuration.timeoutIntervalForResource =
        std::chrono::duration<double>(RenterdService::kAPIResourceTimeout);
    return configuration;
}

http::SessionConfiguration transferSessionConfiguration()
{
    http::SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest =
        std::chrono::duration<double>(RenterdService::kTransferRequestTimeout);
    configuration.timeoutIntervalForResource =
        std::chrono::duration<double>(RenterdService::kTransferResourceTimeout);
    configuration.httpMaximumConnectionsPerHost = RenterdService::kTransferMaximumConnectionsPerHost;
    return configuration;
}

std::shared_ptr<DelayedWorkScheduler> schedulerOf(const RenterdService::Collaborators& collaborators)
{
    return collaborators.scheduler ? collaborators.scheduler : systemDelayedWorkScheduler();
}

// A regular file owned by this user, judged by its own entry (a symbolic link does not count).
bool isOwnRegularFile(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// Whether the daemon's metadata database exists in its data directory. The supervisor's launch
// configuration owns the same test; this copy keeps the service constructible on its own.
bool daemonMetadataDatabaseExists(const std::optional<std::filesystem::path>& applicationSupport)
{
    if (!applicationSupport)
        return false;
    const auto dataDirectory = *applicationSupport / "Renterd";
    return isOwnRegularFile(dataDirectory / "db" / "db.sqlite") ||
           isOwnRegularFile(dataDirectory / "db.sqlite");
}

std::string newIdentifier()
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto bytes = crypto::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace

RenterdService& RenterdService::shared()
{
    static RenterdService service(TessellariumSettingsStore::shared());
    return service;
}

RenterdService::RenterdService(TessellariumSettingsProviding& settings,
                               std::optional<bool> hasExistingMetadataDatabase, Collaborators collaborators)
    : userDefaults(settings),
      urlSession(std::make_shared<http::Session>(apiSessionConfiguration(), schedulerOf(collaborators))),
      transferSessionDelegate(std::make_shared<RenterdTransferSessionDelegate>(schedulerOf(collaborators))),
      transferSession(
          std::make_shared<http::Session>(transferSessionConfiguration(), schedulerOf(collaborators))),
      liveState(RenterdLiveState::initial()), collaborators_(std::move(collaborators)),
      self_(std::make_shared<RenterdService*>(this))
{
    if (!collaborators_.scheduler)
        collaborators_.scheduler = systemDelayedWorkScheduler();

    contractCapacityCache = RenterdContractCapacityCache::loadSaved(userDefaults);

    const bool databaseExists =
        hasExistingMetadataDatabase
            ? *hasExistingMetadataDatabase
            : daemonMetadataDatabaseExists(
                  collaborators_.applicationSupportDirectory
                      ? collaborators_.applicationSupportDirectory()
                      : std::optional<std::filesystem::path>(paths::applicationSupport()));
    currentAccountNeedsSeedRecoveryAfterLocalReset = !databaseExists;

    // The first size check is due at once unless one was scheduled; a saved time never puts it off by
    // more than a day.
    std::chrono::system_clock::time_point nextCheck = kRenterdDistantPast;
    if (const auto saved = userDefaults.object(kNextAutomaticSizeCheckSettingsKey)) {
        if (const auto* date = saved->asDate()) {
            const auto savedTime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*date);
            nextCheck = std::min(savedTime, now() + std::chrono::hours(24));
        }
    }
    nextAutomaticConsensusDatabaseSizeCheckAt = nextCheck;
    updateLiveState(
        [&](RenterdLiveState& state) { state.nextAutomaticConsensusDatabaseSizeCheckAt = nextCheck; });
}

// Dropping the service releases its fields only: the daemon keeps running. Its tasks are cancelled
// first, while everything they may touch still exists, and later callbacks of the daemon's process find
// the service gone.
RenterdService::~RenterdService()
{
    self_.reset();
    if (renterdProcess) {
        renterdProcess->removeOutputHandler();
        renterdProcess->removeTerminationHandler();
    }
    renterdStartupTask.cancel();
    automaticRestartTask.cancel();
    liveStateRefreshTask.cancel();
    for (auto& task : daemonTerminationTasks)
        task.cancel();
}

void RenterdService::updateLiveState(const std::function<void(RenterdLiveState&)>& change)
{
    auto state = liveState.get();
    change(state);
    liveState.set(std::move(state));
}

RenterdService* RenterdService::WeakReference::get() const
{
    const auto self = self_.lock();
    return self ? *self : nullptr;
}

RenterdService::WeakReference RenterdService::weakReference() const
{
    WeakReference reference;
    reference.self_ = self_;
    return reference;
}

bool RenterdService::ownerFreezeIsActive() const
{
    if (collaborators_.ownerFreezeIsActive)
        return collaborators_.ownerFreezeIsActive();
    return TessellariumOwnerMutationFreezeGate::shared().isActive();
}

void RenterdService::startRetainedOwnerFreezeDaemonQuarantine()
{
    if (retainedOwnerFreezeDaemonQuarantineTask.isValid() &&
        !retainedOwnerFreezeDaemonQuarantineTask.isFinished())
        return;
    const auto identifier = newIdentifier();
    retainedOwnerFreezeDaemonQuarantineTaskID = identifier;
    retainedOwnerFreezeDaemonQuarantineTask = TaskHandle<void>::start(
        [weak = weakReference(), identifier](std::stop_token token) -> QCoro::Task<void> {
            if (auto* service = weak.get();
                service && service->collaborators_.retainedOwnerFreezeDaemonQuarantine) {
                auto quarantine = service->collaborators_.retainedOwnerFreezeDaemonQuarantine;
                try {
                    co_await quarantine(token);
                } catch (...) {
                }
            } else if (service) {
                try {
                    auto running = service->runRetainedOwnerFreezeDaemonQuarantine(identifier, token);
                    co_await std::move(running);
                } catch (...) {
                }
            }
            // Only the task that still owns the slot clears it; a newer one keeps its own.
            if (auto* service = weak.get();
                service && service->retainedOwnerFreezeDaemonQuarantineTaskID == identifier) {
                service->retainedOwnerFreezeDaemonQuarantineTaskID.reset();
                service->retainedOwnerFreezeDaemonQuarantineTask = TaskHandle<void>();
            }
        });
}

void RenterdService::ensureProtectedCheckpointReadDaemonAvailable() const
{
    const auto& state = liveState.get();
    // The managed process must run and, once one was recorded, be the very process the protected launch
    // proved.
    const bool processRuns =
        collaborators_.isProtectedCheckpointReadDaemonProcessRunning
            ? collaborators_.isProtectedCheckpointReadDaemonProcessRunning()
            : renterdProcess && renterdProcess->isRunning() &&
                  (!protectedCheckpointReadDaemonProcessIdentifier ||
                   *protectedCheckpointReadDaemonProcessIdentifier == renterdProcess->processIdentifier());
    if (ownerFreezeIsActive() && protectedCheckpointReadDaemonLaunchIsAuthorizedAfterGuardedTaskQuiescence &&
        protectedCheckpointReadDaemonIsAvailableForFreshInstallationOwnerFreeze && processRuns &&
        state.isProcessRunning && state.isApiResponsive && !isRenterdStateReplacementActive)
        return;
    throw RenterdServiceError::withText(
        RenterdServiceError::Kind::databaseMaintenanceFailed,
        "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");
}

void RenterdService::recordLastError(std::string_view text)
{
    const auto trimmed = asciiTrimmed(text);
    if (trimmed.empty())
        return;
    const auto lower = asciiLowercased(trimmed);
    if (lower == "cancelled")
        return;
    // A daemon that has not answered yet in this launch is expected to refuse connections.
    if (lower.find("could not connect to the server") != std::string::npos &&
        !didReachStableApiStateForCurrentLaunch)
        return;
    updateLiveState([&](RenterdLiveState& state) { state.lastErrorDescription = trimmed; });
    appendActivity("renterd", "error", trimmed);
}

bool RenterdService::hasPendingRecoveryLabTransaction() const
{
    const auto folder = collaborators_.applicationSupportDirectory
                            ? collaborators_.applicationSupportDirectory()
                            : std::optional<std::filesystem::path>(paths::applicationSupport());
    if (!folder)
        return false;
    // Existence of the entry alone counts, whatever it is; a dangling link counts too.
    const auto exists = [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    };
    return exists(*folder / "RecoveryLabConsensusTransition.json") ||
           exists(*folder / "RecoveryLabArchiveTransaction.json");
}

QCoro::Task<void> RenterdService::restartForDurableUploadRecovery(std::stop_token token)
{
    if (collaborators_.restartForDurableUploadRecovery) {
        auto restart = collaborators_.restartForDurableUploadRecovery;
        co_await restart(token);
    }
}

QCoro::Task<void> RenterdService::recoverForBackupObjectRead(std::stop_token token)
{
    if (collaborators_.recoverForBackupObjectRead) {
        auto recover = collaborators_.recoverForBackupObjectRead;
        try {
            co_await recover(token);
        } catch (...) {
            // The read recovery never fails its caller; the next attempt tells whether it helped.
        }
    }
}

} // namespace tess
