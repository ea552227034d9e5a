// The stages of a warp that wait on the storage daemon: its readiness before anything is read, each
// payload's bounded and retried upload, the bounded wait until the network holds the Zira, and the one
// direct re-publication without packing when packed storage stalled.

#include "warp/send/TessellariumWarpSendPipeline.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumFirstResultTimeoutBox.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/publication/BackupEnginePayloadUploadRetries.h"
#include "engine/publication/BackupEngineUploadAttempt.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/send/TessellariumWarpDurabilityWait.h"

#include <algorithm>
#include <chrono>

namespace tess {

namespace {

// Every call to the daemon goes through the callbacks in needs_.transfers, and each stage tells
// the runtime state and the operation gate what it is doing. Payload uploads meet in the free
// uploadWarpPayloadWithRetries; the member of the same name only ties it to that state, and the
// direct re-publication goes through the member with packing off. The durability wait and the
// re-publication both work from the manifest, so its keys, parts and sizes have to be final before
// either runs. Cancellation is passed down as a stop token and checked between steps.
constexpr double kReadinessTimeoutSeconds = 55;
// Shorter than the 55 s around it, because the loop reads its deadline only between steps. An
// account wait begun at 20 s could run to 65 s, and only the outer limit bounds that one.
constexpr auto kReadinessLoopDuration = std::chrono::seconds(45);
constexpr auto kReadinessPause = std::chrono::seconds(2);
constexpr double kUploadAccountWaitSeconds = 45;
// Counts the first try as well, so there are at most six retries.
constexpr int kUploadAttempts = 7;
constexpr std::int64_t kSinglePutLimit = 104857600;
constexpr std::int64_t kMultipartPartSize = 8388608;

// An exception_ptr can only be inspected by rethrowing it. The match also takes classes derived
// from Error. The pointer must not be null, since rethrowing a null one is undefined.
template <class Error> bool holds(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Type and kind must both match; a BackupEngineError of another kind is not a stall.
bool isUploadAttemptTimeout(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& failure) {
        return failure.kind() == BackupEngineError::Kind::uploadAttemptTimedOut;
    } catch (...) {
        return false;
    }
}

} // namespace

// Decided by the error's type and kind, not by its text, so rewording a message changes nothing
// here. An error of any other type or kind gives false. The pointer must not be null.
bool isWarpDirectFallbackError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RenterdServiceError& failure) {
        using Kind = RenterdServiceError::Kind;
        return failure.kind() == Kind::completedPackedSlabsDidNotReachNetwork ||
               failure.kind() == Kind::bufferedBackupDataDidNotReachNetwork ||
               failure.kind() == Kind::requiredObjectPromotionFailed;
    } catch (...) {
        return false;
    }
}

namespace {

// The single object that holds a file's stored bytes, when that is what the entry records.
bool isWholeOwnObject(const TessellariumWarpEntry& entry)
{
    // secureRequiredWarpDataDirectly dereferences payloadKey without a test of its own and relies
    // on this one.
    if (!entry.payloadKey)
        return false;
    auto parts = entry.payloadParts;
    // No recorded parts means the whole payload lies under payloadKey.
    if (parts.empty())
        return true;
    if (parts.size() != 1)
        return false;
    const auto& part = parts.front();
    // The part must cover its object as this entry knows it: same key, from offset 0, for the full
    // stored size. A part at offset 4096 is a slice of something larger, and writing this file
    // alone under that key would replace the rest. Objects in the backup namespace are not the
    // warp's to rewrite.
    return part.payloadNamespace != TessellariumPayloadNamespace::backup && part.key == *entry.payloadKey &&
           part.offset == 0 && part.size == entry.storedSize;
}

} // namespace

// The wording of the readiness sentence matters here. With the process up and its API answering,
// "Ziz3 Oreve is not ready." holds none of the phrases and ends the warp at once, while a sentence
// with "Syncing" in it is waited on, since case is ignored.
bool isWaitableRenterdReadiness(const RenterdLiveState& state, const std::string& description)
{
    if (!state.isProcessRunning || !state.isApiResponsive)
        return true;
    for (const char* phrase :
         {"starting", "syncing", "forming upload contracts", "being enabled", "upload packing is off"})
        if (containsIgnoringCase(description, phrase))
            return true;
    return false;
}

QCoro::Task<void> TessellariumWarpSendPipeline::refreshRenterdLiveStateIfAllowed(std::stop_token token)
{
    // A cancelled token makes this return quietly instead of throwing, so callers that must stop
    // check the token themselves afterwards.
    if (token.stop_requested() || (needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive()) ||
        !needs_.transfers.refreshLiveStateIfAllowed)
        co_return;
    auto refreshing = needs_.transfers.refreshLiveStateIfAllowed(token);
    co_await std::move(refreshing);
}

// ---- Readiness

QCoro::Task<void> TessellariumWarpSendPipeline::waitForRenterdReadyForWarp(std::string displayName,
                                                                           std::stop_token token)
{
    auto box = std::make_shared<TessellariumFirstResultTimeoutBox<void>>();
    // The captures live in the lambda object, not in the coroutine's frame, so the object handed
    // to race has to outlive the task it starts. The check follows raceToken, the token race gives
    // it, rather than the outer one.
    auto check = [this, displayName](std::stop_token raceToken) -> QCoro::Task<void> {
        co_await checkRenterdReadinessForWarp(displayName, raceToken);
    };
    // Uses the same error kind as the loop's own refusals, so a caller handles one kind for every
    // readiness failure. The cast makes the text read 55 and not 55.000000.
    auto timedOut = [] {
        return std::make_exception_ptr(
            BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                        "Ziz3 Oreve readiness did not finish within " +
                                            std::to_string(static_cast<long long>(kReadinessTimeoutSeconds)) +
                                            " seconds. Try Zira again after Ziz3 Oreve settles."));
    };
    co_await TessellariumFirstResultTimeoutBox<void>::race(
        std::move(box), std::move(check), kReadinessTimeoutSeconds, std::move(timedOut), token);
}

// Each pass refreshes the live state, then takes one of three ways: ready leads to the account
// check, a passing condition to a pause and another pass, anything else to an error carrying the
// daemon's own sentence. It returns normally only once the daemon is ready and the accounts are
// usable.
QCoro::Task<void> TessellariumWarpSendPipeline::checkRenterdReadinessForWarp(std::string name,
                                                                             std::stop_token token)
{
    const auto deadline = now() + kReadinessLoopDuration;
    auto show = [this](const std::string& title, const std::string& detail, const std::string& gateDetail) {
        setState([&](auto& state) {
            state.currentOperationTitle = title;
            state.currentOperationDetail = detail;
            state.presentationStage = TessellariumWarpPresentationStage::preparing;
        });
        updateGateDetail(gateDetail);
    };
    for (;;) {
        throwIfCancelled(token);
        show("Checking Ziz3 Oreve", "Checking Ziz3 Oreve before warping " + name + ".",
             "Checking Ziz3 Oreve readiness before Zira.");
        co_await refreshRenterdLiveStateIfAllowed(token);
        // Needed after the refresh, which skips silently on a cancelled token; otherwise a stale
        // state would be judged.
        throwIfCancelled(token);
        const auto live = needs_.transfers.liveState ? needs_.transfers.liveState() : RenterdLiveState{};
        if (live.uploadReadinessStage() == RenterdUploadReadinessStage::ready) {
            show("Checking Ziz3 Oreve", "Checking Ziz3 Oreve upload accounts before warping " + name + ".",
                 "Checking Ziz3 Oreve upload accounts before Zira.");
            // Without an account callback a ready daemon is enough.
            bool ready = true;
            if (needs_.transfers.waitForUploadAccounts) {
                auto waiting = needs_.transfers.waitForUploadAccounts(kUploadAccountWaitSeconds, token);
                ready = co_await std::move(waiting);
            }
            // The account wait never throws, so a cancelled one comes back as a plain true or
            // false. Checking here keeps it from being taken for success or reported as accounts
            // still syncing.
            throwIfCancelled(token);
            if (ready)
                co_return;
            show("Waiting for Ziz3 Oreve",
                 "Preparing Ziz3 Oreve upload accounts before warping " + name + ".",
                 "Waiting for Ziz3 Oreve upload accounts.");
            // A wait that gives up at 12 s leaves time for another pass; one that uses its full 45
            // s has reached the deadline and ends here, before the outer limit speaks.
            if (!(now() < deadline))
                throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                                  "Ziz3 Oreve upload accounts are still syncing.");
            co_await refreshRenterdLiveStateIfAllowed(token);
            co_await sleepFor(kReadinessPause, token);
            continue;
        }
        const auto description = live.uploadReadinessDescription().value_or("Ziz3 Oreve is not ready.");
        // Once the deadline has passed, even a waitable state falls through to the throw below, so
        // the user sees the daemon's last sentence.
        if (isWaitableRenterdReadiness(live, description) && now() < deadline) {
            show("Waiting for Ziz3 Oreve", "Preparing Ziz3 Oreve before warping " + name + ".",
                 "Waiting for Ziz3 Oreve to finish starting.");
            co_await sleepFor(kReadinessPause, token);
            continue;
        }
        throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, description);
    }
}

// ---- Payload uploads

QCoro::Task<TessellariumWarpPayloadUploadResult> TessellariumWarpSendPipeline::uploadWarpPayloadWithRetries(
    std::filesystem::path file, std::string key, std::int64_t size, std::string name, bool usesUploadPacking,
    std::int64_t totalShards, TessellariumWarpSendTransfers::Progress progress, std::stop_token token)
{
    TessellariumWarpUploadRetryNeeds retry;
    retry.showRetry = [this](const std::string& detail, const std::string& gateDetail) {
        setState([&](auto& state) {
            state.currentOperationTitle = "Waiting for Ziz3 Oreve";
            state.presentationStage = TessellariumWarpPresentationStage::preparing;
            state.currentOperationDetail = detail;
        });
        updateGateDetail(gateDetail);
    };
    retry.log = [this](const std::string& kind, const std::string& message) { log(kind, message); };
    // Copied as they are, even when empty; the retry loop tests each one before calling it.
    retry.internetBlocksAutomaticTransfers = needs_.internetBlocksAutomaticTransfers;
    retry.ownerFreezeIsActive = needs_.ownerFreezeIsActive;
    // The tess:: is needed: inside the class the bare name finds the member, which hides the free
    // function. needs_.transfers goes by reference, so the pipeline must outlive the upload.
    auto uploading = tess::uploadWarpPayloadWithRetries(
        needs_.transfers, std::move(retry), std::move(file), std::move(key), size, std::move(name),
        usesUploadPacking, totalShards, std::move(progress), token);
    co_return co_await std::move(uploading);
}

// Arguments taken by value live in the coroutine's frame across its suspensions; transfers is a
// reference that the caller keeps alive until the task ends. When no further try is due, the last
// attempt's own exception is rethrown unchanged.
QCoro::Task<TessellariumWarpPayloadUploadResult> uploadWarpPayloadWithRetries(
    const TessellariumWarpSendTransfers& transfers, TessellariumWarpUploadRetryNeeds retry,
    std::filesystem::path file, std::string key, std::int64_t size, std::string name, bool usesUploadPacking,
    std::int64_t totalShards, TessellariumWarpSendTransfers::Progress progress, std::stop_token token)
{
    // Depends on the size alone, and each attempt gets the full time again.
    const auto timeout = uploadAttemptTimeoutSeconds(size);
    for (int retries = 0;; ++retries) {
        // Carried out of the handler because C++ forbids co_await inside a catch block, and the
        // recovery and pause below need it.
        std::exception_ptr failure;
        RenterdObjectMetadata metadata;
        try {
            // Captures copies of file, key and progress, since a later attempt needs them again.
            std::function<QCoro::Task<RenterdObjectMetadata>(std::stop_token)> attempt =
                [&transfers, file, key, size, usesUploadPacking, totalShards,
                 progress](std::stop_token attemptToken) -> QCoro::Task<RenterdObjectMetadata> {
                auto uploading = transfers.uploadPayload(file, key, size, usesUploadPacking, totalShards,
                                                         progress, attemptToken);
                co_return co_await std::move(uploading);
            };
            auto attempting = runUploadAttemptWithTimeout<RenterdObjectMetadata>(file.string(), timeout,
                                                                                 std::move(attempt), token);
            metadata = co_await std::move(attempting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            TessellariumWarpPayloadUploadResult result;
            result.metadata = std::move(metadata);
            // The strategy is worked out from the size, not read from the stored object. Exactly
            // 104857600 bytes is still "direct"; one byte more is "multipart" with 13 parts, as
            // the division rounds up from just over 12.5. Above the limit the packing choice
            // leaves no trace in the name.
            if (size > kSinglePutLimit) {
                result.strategy = "multipart";
                result.multipartPartCount = (size + kMultipartPartSize - 1) / kMultipartPartSize;
                result.multipartPartSizeBytes = kMultipartPartSize;
            } else {
                result.strategy = usesUploadPacking ? "direct" : "direct-unpacked";
            }
            co_return result;
        }
        // A failure that arrives after a stop request ends the loop too, whatever its type, and
        // keeps its own error.
        if (holds<CancellationError>(failure) || token.stop_requested())
            std::rethrow_exception(failure);
        // A blocked connection ends the retries, whereas the owner freeze only skips the live
        // state refresh further down.
        if (retry.internetBlocksAutomaticTransfers && retry.internetBlocksAutomaticTransfers())
            std::rethrow_exception(failure);
        // retries is 0 during the first attempt, so the seventh failure, at 6, is final.
        if (retries >= kUploadAttempts - 1)
            std::rethrow_exception(failure);
        const bool stalled = isUploadAttemptTimeout(failure);
        const bool accounts = isUploadAccountSyncError(failure);
        // Anything not known to pass, such as a changed file, goes straight to the caller.
        if (!stalled && !accounts && !isTransientRenterdFailure(failure))
            std::rethrow_exception(failure);
        // A stall outranks an account error in the pause and the texts, while the recovery below
        // looks at the account flag alone.
        const auto pause = stalled    ? std::chrono::seconds(20)
                           : accounts ? std::chrono::seconds(5)
                                      : std::chrono::seconds(2);
        const std::string detail =
            stalled    ? "Retrying " + name + " after a stalled Ziz3 Oreve upload."
            : accounts ? "Waiting for Ziz3 Oreve upload accounts before retrying " + name + "."
                       : "Retrying " + name + " after Ziz3 Oreve startup.";
        const std::string gateDetail =
            stalled    ? "Retrying Zira upload after a stalled Ziz3 Oreve upload."
            : accounts ? "Waiting for Ziz3 Oreve upload accounts before retrying Zira upload."
                       : "Retrying Zira upload after Ziz3 Oreve startup.";
        if (retry.showRetry)
            retry.showRetry(detail, gateDetail);
        // Names the attempt about to start: after the first failure retries is 0 and the line says
        // "Attempt 2 of 7."
        if (retry.log)
            retry.log("action", detail + " Attempt " + std::to_string(retries + 2) + " of " +
                                    std::to_string(kUploadAttempts) + ".");
        if (accounts) {
            if (transfers.recoverUploadAccountsForRetry) {
                auto recovering = transfers.recoverUploadAccountsForRetry(token);
                co_await std::move(recovering);
            }
            // The answer is dropped on purpose: the next attempt shows whether the accounts work,
            // and its failure is classified afresh.
            if (transfers.waitForUploadAccounts) {
                auto waiting = transfers.waitForUploadAccounts(kUploadAccountWaitSeconds, token);
                (void)co_await std::move(waiting);
            }
        } else if (!token.stop_requested() && !(retry.ownerFreezeIsActive && retry.ownerFreezeIsActive()) &&
                   transfers.refreshLiveStateIfAllowed) {
            auto refreshing = transfers.refreshLiveStateIfAllowed(token);
            co_await std::move(refreshing);
        }
        // Comes on top of the recovery, so an account retry can wait up to 45 s there and then 5 s
        // here.
        co_await sleepFor(pause, token);
    }
}

QCoro::Task<void> uploadWarpManifest(const TessellariumWarpSendTransfers& transfers,
                                     const TessellariumWarpManifest& manifest, bool usesUploadPacking,
                                     std::int64_t totalShards, std::stop_token token)
{
    // Encoding and compression finish before the upload starts, so a failure in either sends
    // nothing.
    const auto json = encodeWarpManifestJSON(manifest);
    const auto stored = processWarpManifestData(json, compression::CompressionOperation::encode,
                                                compression::CompressionAlgorithm::lzfse);
    // The string is only a byte container; building it from iterators keeps zero bytes in the
    // compressed data.
    auto uploading = transfers.uploadData(std::string(stored.begin(), stored.end()), manifest.manifestKey,
                                          usesUploadPacking, totalShards, token);
    co_await std::move(uploading);
}

// ---- Durability

QCoro::Task<void> TessellariumWarpSendPipeline::waitForWarpDataToReachStorageNetwork(
    const TessellariumWarpManifest& manifest, std::string detail, double fraction, std::stop_token token)
{
    setState([&](auto& state) {
        state.currentOperationTitle = "Securing Zira";
        state.currentOperationDetail = detail;
        state.presentationStage = TessellariumWarpPresentationStage::securingRemoteData;
    });
    publishProgress(fraction);
    updateGateDetail(detail);
    // Maps each object to the furthest byte the manifest needs from it. Parts at 0 with 4096 bytes
    // and at 4096 with 1000 bytes under one key give 5096. Hard links add nothing because their
    // primary carries the payload, and backup objects were stored earlier by backups.
    std::map<std::string, std::int64_t> sizes;
    for (const auto& entry : manifest.entries)
        if (entry.kind == TessellariumWarpEntryKind::file && !entry.hardLinkPrimaryPath && entry.payloadKey)
            for (const auto& part : entry.effectivePayloadParts())
                if (part.payloadNamespace != TessellariumPayloadNamespace::backup)
                    sizes[part.key] = std::max(sizes[part.key], part.offset + part.size);
    auto waiting = waitForWarpDataDurability(
        {needs_.transfers.waitUntilDurable, needs_.holdDurabilityWait, needs_.releaseDurabilityWait},
        std::move(sizes), manifest.manifestKey, token);
    co_await std::move(waiting);
    // Reached only when the wait succeeded; a failure leaves through the line above.
    co_await refreshRenterdLiveStateIfAllowed(token);
}

// Stores payloads only: the manifest upload and a new durability wait are not part of it. Files go
// one at a time, and the first failure stops the rest while those already stored stay. Files
// inside bundles or reused from backups are left out by isWholeOwnObject.
QCoro::Task<void>
TessellariumWarpSendPipeline::secureRequiredWarpDataDirectly(const TessellariumWarpManifest& manifest,
                                                             std::int64_t totalShards, std::stop_token token)
{
    // Points into manifest.entries, so the manifest must stay alive and unchanged until the task
    // ends.
    std::vector<const TessellariumWarpEntry*> candidates;
    for (const auto& entry : manifest.entries)
        if (entry.kind == TessellariumWarpEntryKind::file && !entry.hardLinkPrimaryPath &&
            entry.uploadStrategy.value_or("") != "bundle-direct-unpacked" && isWholeOwnObject(entry))
            candidates.push_back(&entry);
    const auto temporary = sharedWarpItemURL(sharedWarpNames::temporaryDownloadsFolder, needs_.warpRoot());
    std::size_t n = 0;
    for (const auto* entry : candidates) {
        ++n;
        // The same bytes the manifest records under the key, from the same private copy as the first
        // upload: the live file is proved unchanged before and after the copy.
        const std::filesystem::path live = entry->relativePath;
        // Clamped before the cast, as a negative size would wrap to a huge unsigned one.
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(entry->size, 0));
        std::error_code sizing;
        const auto liveSize = std::filesystem::file_size(live, sizing);
        // The cheap size test comes first and spares hashing a file that plainly changed. An entry
        // without a checksum is refused as well, which also lets the copy's check below
        // dereference it.
        if (sizing || liveSize != size || !entry->contentChecksumSHA256 ||
            sha256HexOfFile(live) != *entry->contentChecksumSHA256)
            throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup,
                                              entry->relativePath);
        std::filesystem::create_directories(temporary);
        const auto copy = temporary / ("upload-" + UUID::random().lowercaseUUIDString());
        copyFileAtomically(live, copy, 0600);
        std::error_code ignored;
        TessellariumPayloadStorageCodec::PreparedPayload prepared;
        // Until preparation succeeds the copy is the only thing to clean up, so this handler
        // removes just that.
        try {
            if (sha256HexOfFile(copy) != *entry->contentChecksumSHA256)
                throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup,
                                                  entry->relativePath);
            prepared = TessellariumPayloadStorageCodec::preparePayload(copy, entry->size);
        } catch (...) {
            std::filesystem::remove(copy, ignored);
            throw;
        }
        std::exception_ptr failure;
        try {
            // The manifest already tells readers how to decode this key. Storing another encoding,
            // size or sparse layout under it would leave the two in disagreement, so the upload is
            // refused.
            if (prepared.encoding != entry->payloadEncoding || prepared.storedSize != entry->storedSize ||
                prepared.sparseExtents != entry->sparseExtents)
                throw BackupEngineError::stageFailed(
                    "Zira durability", entry->displayName +
                                           " changed its prepared storage representation before "
                                           "the safe direct fallback.");
            setState([&](auto& state) {
                state.currentOperationTitle = "Securing Zira";
                state.currentOperationDetail =
                    "Directly securing " + entry->displayName + " after packed storage stalled.";
                state.presentationStage = TessellariumWarpPresentationStage::securingRemoteData;
            });
            // Moves from 0.88 to 0.89 across the files: with four of them the steps are 0.8825,
            // 0.885, 0.8875 and 0.89, each shown as its upload begins. The list cannot be empty
            // inside this loop.
            publishProgress(0.88 + 0.01 * static_cast<double>(n) / static_cast<double>(candidates.size()));
            updateGateDetail("Directly securing required Zira data after packed storage stalled.");
            TessellariumWarpSendTransfers::Progress speed = [this](std::int64_t, std::int64_t,
                                                                   double bytesPerSecond) {
                // A report without a speed keeps the last one on show.
                if (bytesPerSecond > 0)
                    setState([&](auto& state) {
                        state.currentTransferSpeedBytesPerSecond = bytesPerSecond;
                        state.currentTransferSpeedUpdatedAt = now();
                    });
            };
            (void)co_await uploadWarpPayloadWithRetries(prepared.uploadURL, *entry->payloadKey,
                                                        prepared.storedSize, entry->relativePath, false,
                                                        totalShards, std::move(speed), token);
        } catch (...) {
            failure = std::current_exception();
        }
        // Runs after success and failure alike, and not before the upload has ended, because the
        // upload reads from prepared.uploadURL.
        prepared.removeTemporaryFiles();
        // Uses the error code form so that a failed removal cannot hide the upload's own error.
        std::filesystem::remove(copy, ignored);
        if (failure)
            std::rethrow_exception(failure);
    }
}

} // namespace tess
