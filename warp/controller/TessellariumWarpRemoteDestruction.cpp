/*
 * Deletes the remote objects of a restored Zira and then proves that they are gone. The planner
 * first splits the manifest's payload keys into deletable and protected sets; the pass then runs
 * strictly in order: deletions, listings of both buckets, repeated downloads of the manifest until
 * a 404, and the final counts. Each proof starts only when the step before it left no shortfall.
 * Progress and wording go through the shared runtime state, and shortfalls found by the pass
 * itself end in one common failure path that updates that state, logs and throws.
 */
#include "warp/controller/TessellariumWarpRemoteDestruction.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

constexpr const char* kDestructionWarpBucket = "tessellarium-warped";
constexpr const char* kDestructionBackupBucket = "tessellarium";
constexpr const char* kDestructionStage = "Zira restore cleanup";
constexpr const char* kDestructionDetail = "Deleting restored Tessellarium Zira data.";
constexpr auto kManifestCheckSpan = std::chrono::seconds(60);
// The check polls about once a second; the bound keeps a wait that returns at once (a cancelled task)
// from spinning while the clock stands still.
constexpr int kMostManifestChecks = 60;

// Keeps a message short however many objects failed: items after the third are dropped without a
// mark. With "; " and the items a, b, c, d the result is "a; b; c", and an empty list gives an
// empty string.
std::string firstThreeJoined(const std::vector<std::string>& items, const std::string& separator)
{
    std::string joined;
    for (std::size_t i = 0; i < items.size() && i < 3; ++i)
        joined += (i ? separator : "") + items[i];
    return joined;
}

// A std::set iterates in ascending order and holds no duplicates, so a plain copy gives the lists
// their promised order.
std::vector<std::string> ascendingKeys(const std::set<std::string>& keys)
{
    return {keys.begin(), keys.end()};
}

} // namespace

// The type of a stored exception can only be learned by rethrowing it. The pointer must not be
// null, so both callers test it first. Other HTTP statuses, other kinds of service error and
// foreign exceptions all answer false.
bool isDaemonNotFoundError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RenterdServiceError& failure) {
        return failure.kind() == RenterdServiceError::Kind::httpStatus && failure.statusCode() == 404;
    } catch (...) {
        return false;
    }
}

// Sorts each payload part by namespace, then by whether something else still needs it. A part
// shared by several entries is counted once, because the sets swallow repeats. For example, two
// files that share warp key A, plus a backup key B that an active backup uses, give warp deletions
// {manifest, A}, no backup deletions and B as protected.
TessellariumWarpRemoteDestructionPlan
planRemoteDestructionKeys(const TessellariumWarpManifest& manifest,
                          const TessellariumWarpRemoteDestructionCleanupSafetyContext& safety)
{
    // Seeding with the manifest key means that even a manifest without file entries plans one
    // deletion. The progress division in the destruction pass relies on this total never being
    // zero.
    std::set<std::string> warpDeletions{manifest.manifestKey};
    std::set<std::string> backupDeletions;
    std::set<std::string> protectedWarp;
    std::set<std::string> protectedBackup;
    for (const auto& entry : manifest.entries) {
        if (entry.kind != TessellariumWarpEntryKind::file)
            continue;
        for (const auto& part : entry.effectivePayloadParts()) {
            const auto& key = part.key;
            if (part.payloadNamespace == TessellariumPayloadNamespace::backup) {
                // A single match in one of the four sets is enough to keep the object; it is
                // deleted only when none of them names it.
                const bool kept = safety.backupReferencedBackupPayloadKeys.contains(key) ||
                                  safety.activeBackupObjectKeys.contains(key) ||
                                  safety.recoveryProtectedBackupObjectKeys.contains(key) ||
                                  safety.compactionProtectedBackupObjectKeys.contains(key);
                (kept ? protectedBackup : backupDeletions).insert(key);
            } else {
                // The same rule with the warp sets. A warp key is not looked up in the backup
                // sets, nor the reverse, since the two namespaces are separate buckets.
                const bool kept = safety.backupReferencedWarpPayloadKeys.contains(key) ||
                                  safety.activeWarpObjectKeys.contains(key) ||
                                  safety.recoveryProtectedWarpObjectKeys.contains(key) ||
                                  safety.compactionProtectedWarpObjectKeys.contains(key);
                (kept ? protectedWarp : warpDeletions).insert(key);
            }
        }
    }
    return {ascendingKeys(warpDeletions), ascendingKeys(backupDeletions), ascendingKeys(protectedWarp),
            ascendingKeys(protectedBackup)};
}

TessellariumWarpRemoteDestruction::TessellariumWarpRemoteDestruction(Needs needs) : needs_(std::move(needs))
{
}

// Changes a copy and sets it back whole, so the other fields keep their current values.
void TessellariumWarpRemoteDestruction::setDetail(const std::string& detail)
{
    auto state = needs_.runtimeState.get();
    state.currentOperationDetail = detail;
    needs_.runtimeState.set(std::move(state));
}

// Does not return: state first, then the log, then the throw, so the issue is already visible when
// the caller catches. The shown and thrown text is `message`, while `reported` goes to the log
// alone and may carry more detail.
void TessellariumWarpRemoteDestruction::fail(const std::string& message, const std::string& reported)
{
    auto state = needs_.runtimeState.get();
    state.currentOperationTitle = "Zira cleanup issue";
    state.currentOperationDetail = message;
    state.presentationStage = TessellariumWarpPresentationStage::failed;
    // A background cleanup's failure is not the Zira's last error: only a foreground one is shown.
    state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                     ? needs_.latestForegroundFailureDescription()
                                     : std::nullopt;
    needs_.runtimeState.set(std::move(state));
    needs_.log("action", "Deferred Zira cleanup will retry safely: " + reported);
    throw BackupEngineError::stageFailed(kDestructionStage, message);
}

QCoro::Task<TessellariumWarpRemoteDestructionCounts>
TessellariumWarpRemoteDestruction::destroyRestoredWarpObjects(
    TessellariumWarpManifest manifest, TessellariumWarpRemoteDestructionCleanupSafetyContext safety,
    TessellariumOperationKind operationKind, std::stop_token token)
{
    // The plan is fixed here, before the first suspension. Everything later, from the counts to
    // the listing checks, is measured against these same lists.
    const auto plan = planRemoteDestructionKeys(manifest, safety);
    const auto planned = static_cast<std::int64_t>(plan.warpDeletions.size() + plan.backupDeletions.size());
    const auto protectedCount =
        static_cast<std::int64_t>(plan.protectedWarpKeys.size() + plan.protectedBackupKeys.size());

    {
        auto state = needs_.runtimeState.get();
        state.currentOperationTitle = "Destroying Zira";
        state.currentOperationDetail = kDestructionDetail;
        state.presentationStage = TessellariumWarpPresentationStage::cleaning;
        needs_.runtimeState.set(std::move(state));
    }
    needs_.publishProgressFraction(0.97);
    auto& gate = needs_.operationGate;
    // The gate's detail is touched only while this kind of operation holds it; otherwise the text
    // would overwrite that of a different operation.
    if (gate.state().activeKind == operationKind) {
        gate.updateOperationDetail(operationKind, kDestructionDetail);
        gate.persistRuntimeSnapshot(false);
    }

    // One object at a time, Zira's bucket first; a failure is noted and the rest still go.
    std::int64_t deleted = 0;
    // Shared by both bucket passes, so numbering runs on: with three warp and two backup
    // deletions, the first backup object shows "Deleting 4 of 5."
    std::int64_t index = 0;
    std::vector<std::string> failures;
    // Its arguments are its own: a coroutine must not hold references to the caller's temporaries.
    const auto deleteAll = [&](std::vector<std::string> keys, std::string bucket) -> QCoro::Task<void> {
        for (const auto& key : keys) {
            ++index;
            setDetail("Deleting " + std::to_string(index) + " of " + std::to_string(planned) + ".");
            // Counts finished objects, not the one being started. With four planned, the third
            // shows 0.97 + 0.02 * 2 / 4 = 0.98. The loop therefore stays below 0.99, which is
            // published only after the proofs.
            needs_.publishProgressFraction(
                std::min(1.0, 0.97 + 0.02 * static_cast<double>(index - 1) / static_cast<double>(planned)));
            std::exception_ptr failure;
            try {
                auto deleting = needs_.deleteObject(key, bucket, token);
                co_await std::move(deleting);
            } catch (const CancellationError&) {
                // Cancellation ends the whole pass at once and is not collected as a failed
                // object, so the issue state is not shown for it.
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            // A 404 counts as deleted, which lets a repeated pass succeed on objects that an
            // earlier one already removed.
            if (!failure || isDaemonNotFoundError(failure))
                ++deleted;
            else
                failures.push_back(bucket + "/" + key + ": " + warpErrorDescription(failure));
        }
    };
    {
        auto deleting = deleteAll(plan.warpDeletions, kDestructionWarpBucket);
        co_await std::move(deleting);
    }
    {
        auto deleting = deleteAll(plan.backupDeletions, kDestructionBackupBucket);
        co_await std::move(deleting);
    }
    // With a known failure the listings are skipped. The message names at most three objects, each
    // with its bucket and its own error.
    if (!failures.empty()) {
        const auto message =
            "Could not delete all restored Zira objects: " + firstThreeJoined(failures, "; ");
        fail(message, message);
    }

    // The listings' own errors are thrown as they come: nothing was proved either way.
    std::vector<std::string> stillListed;
    {
        // Only planned keys are looked up in the listing; other objects under this device's prefix
        // may belong to other Zira data and do not matter here.
        auto listing = needs_.listWarpObjectKeys("devices/" + manifest.deviceID + "/", token);
        const auto listed = co_await std::move(listing);
        const std::set<std::string> keys(listed.begin(), listed.end());
        for (const auto& key : plan.warpDeletions)
            if (keys.contains(key))
                stillListed.push_back(std::string(kDestructionWarpBucket) + "/" + key);
    }
    {
        // This listing runs even when no backup object was planned, so its error can still end the
        // pass.
        auto listing = needs_.listBackupObjectKeys("", token);
        const auto listed = co_await std::move(listing);
        const std::set<std::string> keys(listed.begin(), listed.end());
        for (const auto& key : plan.backupDeletions)
            if (keys.contains(key))
                stillListed.push_back(std::string(kDestructionBackupBucket) + "/" + key);
    }
    if (!stillListed.empty()) {
        const auto message = "Ziz3 Oreve still lists restored Zira objects after deletion: " +
                             firstThreeJoined(stillListed, ", ");
        fail(message, message);
    }

    // The daemon may serve a deleted object from its caches for a while: only a 404 proves it gone.
    const auto deadline = now() + kManifestCheckSpan;
    // Holds the latest download error that was not a 404. It reaches the log only, as a hint why
    // the proof failed.
    std::optional<std::string> lastError;
    bool gone = false;
    for (int attempt = 0; attempt < kMostManifestChecks && now() < deadline; ++attempt) {
        std::exception_ptr failure;
        try {
            // A download that succeeds is the bad case here: its data is dropped and the loop
            // tries again.
            auto downloading = needs_.downloadObjectData(manifest.manifestKey, kDestructionWarpBucket);
            (void)co_await std::move(downloading);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && isDaemonNotFoundError(failure)) {
            gone = true;
            break;
        }
        if (failure)
            lastError = warpErrorDescription(failure);
        // A cancelled wait is swallowed because the deletions are already done; the remaining
        // attempts still decide whether the manifest is gone.
        try {
            auto waiting = sleepFor(std::chrono::seconds(1), token);
            co_await std::move(waiting);
        } catch (const CancellationError&) {
        }
    }
    if (!gone) {
        const auto message =
            "Ziz3 Oreve still serves restored Zira manifest after deletion: " + manifest.manifestKey;
        fail(message, lastError ? message + ". Last error: " + *lastError : message);
    }

    needs_.publishProgressFraction(0.99);
    {
        auto state = needs_.runtimeState.get();
        state.currentOperationDetail =
            protectedCount == 0 ? "Destroyed restored Tessellarium Zira data."
                                : "Removed unreferenced Zira data; shared payloads remain protected.";
        // Success also replaces the last error, so text left by an earlier failed cleanup
        // disappears unless a foreground failure still stands.
        state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                         ? needs_.latestForegroundFailureDescription()
                                         : std::nullopt;
        needs_.runtimeState.set(std::move(state));
    }
    needs_.log("action", "ZIRE destroyed " + std::to_string(deleted) + " unreferenced Zira object(s) for " +
                             manifest.displayName + "; " + std::to_string(protectedCount) +
                             " shared payload object(s) remain protected.");
    // Reaching this point means that no deletion failed and no planned key was still listed, so
    // `planned` also serves as the verified-absent count.
    co_return TessellariumWarpRemoteDestructionCounts{
        planned, deleted, planned, protectedCount,
        static_cast<std::int64_t>(plan.protectedBackupKeys.size())};
}

} // namespace tess
