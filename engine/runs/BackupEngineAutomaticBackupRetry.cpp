/*
 * Keeps the one retry owed to an automatic backup in three places that must agree: the slot in the
 * run scheduling, the reason and due time in the live state, and a settings journal holding slot
 * and reason. Scheduling fills them in that order, because saving the journal reads back the first
 * two; clearing empties them all. Recording a failure can itself owe a retry, and then the
 * scheduler is restarted so that it does not sleep on towards an older date.
 */
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"

#include "core/TessellariumSettingsProviding.h"
#include "engine/journals/BackupEngineMultipartBuildJournal.h"
#include "engine/runs/BackupEngineAutomaticBackupSlots.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "platform/Plist.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tess {

namespace {

constexpr const char* kRetryWaitingText = "Backup is waiting and will retry automatically.";
constexpr const char* kInternetRetryReason = "Waiting for the internet connection to return.";

// Used for matching only; the text that is shown and logged keeps its own casing. The unsigned
// char parameter matters because std::tolower is undefined for negative char values, which UTF-8
// bytes can be.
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
    // base() points one past the last non-space character, so first and last form a half-open
    // range. For " a b " first is index 1 and last is index 4, giving "a b". For blank text first
    // is the end and last the beginning, which the test below catches.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    if (first >= last)
        return std::nullopt;
    return std::string(first, last);
}

bool BackupEngineAutomaticBackupRetry::isAutomaticSchedulingSuspended() const
{
    return needs_.runScheduling.isSuspendedForTests();
}

bool BackupEngineAutomaticBackupRetry::scheduleAutomaticBackupRetry(Date slotStart, const std::string& reason,
                                                                    double delaySeconds)
{
    // A refusal comes before any change, so slot, live state and journal all stay as they were.
    if (isAutomaticSchedulingSuspended() || needs_.isOwnerFreezeActive())
        return false;
    const bool wasPending = needs_.runScheduling.pendingRetrySlotStartAt().has_value();
    // A retry keeps the slot it was first asked for; later requests only refresh reason and due time.
    if (!wasPending)
        needs_.runScheduling.setPendingRetrySlot(slotStart);
    // A negative, infinite or NaN delay becomes zero, making the retry due at once; converting a
    // non-finite value to an integer duration would be undefined.
    const auto delay = std::chrono::duration_cast<Date::duration>(
        std::chrono::duration<double>(std::isfinite(delaySeconds) ? std::max(delaySeconds, 0.0) : 0.0));
    const auto dueAt = tess::now() + delay;
    needs_.changeLiveState([&](BackupEngineLiveState& state) {
        state.isAutomaticBackupRetryPending = true;
        state.automaticBackupRetryReason = reason;
        state.automaticBackupRetryAt = dueAt;
        state.nextScheduledBackupAt = dueAt;
        state.activityDescription = kRetryWaitingText;
    });
    // Must follow the live state change, since the reason is read from there.
    saveAutomaticRetryJournal();
    // Only the first request is logged, so a retry renewed every minute does not fill the activity
    // log.
    if (!wasPending)
        needs_.log("Scheduled an automatic backup retry. " + reason);
    return true;
}

// Unlike scheduling, this tests neither suspension nor the freeze, so an owed retry can be dropped
// at any time. The next scheduled date and the activity text are left for the caller to update.
void BackupEngineAutomaticBackupRetry::clearAutomaticBackupRetry()
{
    needs_.runScheduling.setPendingRetrySlot(std::nullopt);
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.isAutomaticBackupRetryPending = false;
        state.automaticBackupRetryAt.reset();
        state.automaticBackupRetryReason.reset();
    });
    needs_.settings.removeValue(kJournalKey);
}

void BackupEngineAutomaticBackupRetry::saveAutomaticRetryJournal()
{
    if (isAutomaticSchedulingSuspended() || needs_.isOwnerFreezeActive() ||
        !needs_.runScheduling.pendingRetrySlotStartAt())
        return;
    // A blank reason writes nothing and leaves an earlier journal entry in place. The due time is
    // not journalled.
    const auto reason = trimmedNonEmptyText(needs_.liveState.get().automaticBackupRetryReason.value_or(""));
    if (!reason)
        return;
    try {
        const auto bytes = encodeBackupEngineAutomaticRetryJournal(
            {1, *needs_.runScheduling.pendingRetrySlotStartAt(), *reason});
        needs_.settings.setValue(plist::Value(plist::Data(bytes.begin(), bytes.end())), kJournalKey);
    } catch (const std::exception&) {
        // The journal only lets a retry survive a relaunch; the retry itself stays pending in memory.
    }
}

bool BackupEngineAutomaticBackupRetry::scheduleZiz3OreveSetupRetry()
{
    const bool scheduled = scheduleAutomaticBackupRetry(backupEngineAutomaticBackupSlotStart(tess::now()),
                                                        "Waiting for Ziz3 Oreve setup to finish.", 60);
    if (scheduled) {
        needs_.restartScheduler();
    }
    return scheduled;
}

bool BackupEngineAutomaticBackupRetry::deferAutomaticBackupForInternetUsage(Date slotStart)
{
    try {
        // A refusal arrives as an exception, so returning normally means transfers are allowed and
        // nothing was changed.
        ensureAutomaticTransfersAllowed(needs_.runsEnvironment().internetUsageState(), "Backing Up");
        return false;
    } catch (const std::exception& refusal) {
        // Owed before the failure is recorded: with a slot already pending, recordOperationFailure
        // neither picks a slot of its own nor restarts the scheduler.
        scheduleAutomaticBackupRetry(slotStart, kInternetRetryReason, 60);
        if (const auto text = trimmedNonEmptyText(refusal.what()))
            recordOperationFailure(*text, true);
        return true;
    }
}

void BackupEngineAutomaticBackupRetry::recordOperationFailure(const std::string& message, bool isAutomatic)
{
    const auto text = trimmedNonEmptyText(message);
    if (!text)
        return;
    const auto lowered = lowerCasedRetryText(*text);
    // A busy gate only changes the activity line; the last error stays untouched and no retry is
    // owed here.
    if (lowered.find("tessellarium busy failed") != std::string::npos) {
        needs_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = *text; });
        needs_.log("Skipped a duplicate request because another operation already owned the shared gate.");
        return;
    }
    const bool isInternetRefusal = lowered.starts_with("internet usage failed.");
    // An owed retry is left alone here, so its due time is not pushed back by a later failure.
    if (isAutomatic && !needs_.runScheduling.pendingRetrySlotStartAt() && needs_.hasAnyBackupSource() &&
        !needs_.liveState.get().isEnginePaused && isInternetRefusal) {
        scheduleAutomaticBackupRetry(backupEngineAutomaticBackupSlotStart(tess::now()), kInternetRetryReason,
                                     60);
        needs_.restartScheduler();
    }
    // The error shown may differ from the one logged: a storage optimisation failure comes first,
    // then an unresolved run failure, and this message only when neither exists.
    std::optional<std::string> shown = needs_.latestCompactionFailure();
    if (!shown)
        shown = needs_.runScheduling.unresolvedFailure();
    if (!shown)
        shown = *text;
    needs_.changeLiveState([&](BackupEngineLiveState& state) {
        state.lastErrorDescription = shown;
        state.lastErrorCondition = BackupEngineErrorCondition::other;
    });
    needs_.logError(*text);
}

} // namespace tess
