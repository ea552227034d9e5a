#include "engine/runs/BackupEngineAutomaticBackupRetry.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsProviding.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/Plist.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tess {

namespace {

constexpr const char* kRetryWaitingText = "Backup is waiting and will retry automatically.";
constexpr const char* kInternetRetryReason = "Waiting for the internet connection to return.";

std::string lowerCasedRetryText(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

std::optional<std::string> trimmedNonEmptyText(std::string_view text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    if (first >= last)
        return std::nullopt;
    return std::string(first, last);
}

bool BackupEngineController::isAutomaticSchedulingSuspended() const
{
    return runScheduling_.isSuspendedForTests();
}

bool BackupEngineController::scheduleAutomaticBackupRetry(Date slotStart, const std::string& reason,
                                                          double delaySeconds)
{
    if (isAutomaticSchedulingSuspended() || freezeGate_.isActive())
        return false;
    const bool wasPending = runScheduling_.pendingRetrySlotStartAt().has_value();
    // A retry keeps the slot it was first asked for; later requests only refresh reason and due time.
    if (!wasPending)
        runScheduling_.setPendingRetrySlot(slotStart);
    const auto delay = std::chrono::duration_cast<Date::duration>(
        std::chrono::duration<double>(std::isfinite(delaySeconds) ? std::max(delaySeconds, 0.0) : 0.0));
    const auto dueAt = tess::now() + delay;
    updateLiveState([&](BackupEngineLiveState& state) {
        state.isAutomaticBackupRetryPending = true;
        state.automaticBackupRetryReason = reason;
        state.automaticBackupRetryAt = dueAt;
        state.nextScheduledBackupAt = dueAt;
        state.activityDescription = kRetryWaitingText;
    });
    saveAutomaticRetryJournal();
    if (!wasPending)
        log("Scheduled an automatic backup retry. " + reason);
    return true;
}

void BackupEngineController::clearAutomaticBackupRetry()
{
    runScheduling_.setPendingRetrySlot(std::nullopt);
    updateLiveState([](BackupEngineLiveState& state) {
        state.isAutomaticBackupRetryPending = false;
        state.automaticBackupRetryAt.reset();
        state.automaticBackupRetryReason.reset();
    });
    settings_.removeValue(kAutomaticRetryJournalKey);
}

void BackupEngineController::saveAutomaticRetryJournal()
{
    if (isAutomaticSchedulingSuspended() || freezeGate_.isActive() || !runScheduling_.pendingRetrySlotStartAt())
        return;
    const auto reason = trimmedNonEmptyText(liveState_.get().automaticBackupRetryReason.value_or(""));
    if (!reason)
        return;
    try {
        const auto bytes =
            encodeBackupEngineAutomaticRetryJournal({1, *runScheduling_.pendingRetrySlotStartAt(), *reason});
        settings_.setValue(plist::Value(plist::Data(bytes.begin(), bytes.end())), kAutomaticRetryJournalKey);
    } catch (const std::exception&) {
        // The journal only lets a retry survive a relaunch; the retry itself stays pending in memory.
    }
}

bool BackupEngineController::scheduleZiz3OreveSetupRetry()
{
    const bool scheduled = scheduleAutomaticBackupRetry(automaticBackupSlotStart(tess::now()),
                                                        "Waiting for Ziz3 Oreve setup to finish.", 60);
    if (scheduled) {
        runScheduling_.cancelScheduler();
        refreshAutomaticBackupSchedule();
    }
    return scheduled;
}

bool BackupEngineController::deferAutomaticBackupForInternetUsage(Date slotStart)
{
    try {
        ensureAutomaticTransfersAllowed(runsEnvironment_->internetUsageState(), "Backing Up");
        return false;
    } catch (const std::exception& refusal) {
        scheduleAutomaticBackupRetry(slotStart, kInternetRetryReason, 60);
        if (const auto text = trimmedNonEmptyText(refusal.what()))
            recordOperationFailure(*text, true);
        return true;
    }
}

void BackupEngineController::recordOperationFailure(const std::string& message, bool isAutomatic)
{
    const auto text = trimmedNonEmptyText(message);
    if (!text)
        return;
    const auto lowered = lowerCasedRetryText(*text);
    if (lowered.find("tessellarium busy failed") != std::string::npos) {
        updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = *text; });
        log("Skipped a duplicate request because another operation already owned the shared gate.");
        return;
    }
    const bool isInternetRefusal = lowered.starts_with("internet usage failed.");
    if (isAutomatic && !runScheduling_.pendingRetrySlotStartAt() && hasAnyBackupSource() &&
        !liveState_.get().isEnginePaused && isInternetRefusal) {
        scheduleAutomaticBackupRetry(automaticBackupSlotStart(tess::now()), kInternetRetryReason, 60);
        runScheduling_.cancelScheduler();
        refreshAutomaticBackupSchedule();
    }
    std::optional<std::string> shown;
    if (compactionJournal_.state())
        shown = compactionJournal_.state()->latestFailureDescription();
    if (!shown)
        shown = runScheduling_.unresolvedFailure();
    if (!shown)
        shown = *text;
    updateLiveState([&](BackupEngineLiveState& state) {
        state.lastErrorDescription = shown;
        state.lastErrorCondition = BackupEngineErrorCondition::other;
    });
    TessellariumActivityLogStore::shared().append(kLogSource, TessellariumActivityLogEntryKind::error, *text);
}

} // namespace tess
