#include "engine/runs/BackupEnginePendingSnapshotPublication.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/model/BackupEnginePackedSnapshotEntries.h"
#include "engine/publication/BackupEngineHeldManifestBytes.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/runs/BackupEngineRunScheduling.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/publication/BackupEngineProvisionalManifestResume.h"
#include "engine/recovery/TessellariumRecoveryKeptObjectRecords.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "platform/TimeSource.h"
#include "platform/base/InternetDate.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <utility>

namespace tess {

namespace {

using Reason = BackupEngineSnapshotPublicationReason;
using Stage = BackupEngineFinalizePresentationStage;
using FaultKind = BackupEnginePersistedStateSafetyFaultKind;
using Baseline = std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot>;

void logPendingSnapshotPublication(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(kBackupEngineLogSource,
                                                  TessellariumActivityLogEntryKind::action, message);
}

// The published manifest's stored bytes made again on a worker, the same as its first encoding.
// Not a lambda's coroutine: the manifest comes as a plain parameter, never from a closure's capture.
// The stored bytes made again, in place, at the size they had when first made: read back from the
// unnamed file that holds them when there is one, encoded again from the manifest when there is none
// or it cannot be read.
QCoro::Task<std::string> remakeStoredManifestBytes(const BackupEngineSnapshotManifest* manifest,
                                                   const BackupEnginePackedSnapshotEntries* entries,
                                                   std::size_t size,
                                                   std::shared_ptr<const BackupEngineHeldManifestBytes> held)
{
    auto remade = co_await runDetached([manifest, entries, size, held = std::move(held)] {
        if (held) {
            try {
                return held->read();
            } catch (const std::exception&) {
            }
        }
        return encodeManifestForStorageAsText(*manifest, *entries, size);
    });
    co_return remade;
}

BackupEngineError noPendingSnapshotToPublish()
{
    return BackupEngineError::stageFailed("Pending snapshot publication",
                                          "No pending unpublished snapshot is available.");
}

// "manifest_" + the UTC creation time as fourteen digits + "_" + a fresh lower-case UUID without hyphens.
std::string makePublishedManifestKey(std::chrono::system_clock::time_point createdAt)
{
    std::string stamp;
    for (const char c : formatInternetDate(createdAt))
        if (c >= '0' && c <= '9')
            stamp.push_back(c);
    std::string unique;
    for (const char c : UUID::random().lowercaseUUIDString())
        if (c != '-')
            unique.push_back(c);
    return "manifest_" + stamp + "_" + unique + ".json.lzfse";
}

BackupEngineSnapshotSummary makePublishedSnapshotSummary(const BackupEngineSnapshotManifest& manifest, const std::string& key,
                                             Reason reason)
{
    BackupEngineSnapshotSummary summary;
    summary.id = summary.manifestKey = key;
    summary.capturedAt = manifest.capturedAt;
    summary.createdAt = manifest.createdAt;
    summary.publicationReason = reason;
    summary.entryCount = static_cast<std::int64_t>(manifest.entries.size());
    for (const auto& entry : manifest.entries)
        if (entry.kind == BackupEngineSnapshotEntryKind::file) {
            summary.fileCount += 1;
            summary.logicalBytesUsed += static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0));
        }
    summary.retentionReason = BackupEngineRetentionReason::latest;
    return summary;
}

// Sorts the entries by path as sortEntriesByPath does, and answers where each entry went: entry i of the
// order given is entry places[i] of the order made. The entries move once each, with no second list.
std::vector<std::uint32_t> sortEntriesByPathNotingPlaces(std::vector<BackupEngineSnapshotEntry>& entries)
{
    const std::size_t count = entries.size();
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [&entries](std::uint32_t a, std::uint32_t b) {
        return entries[a].path < entries[b].path;
    });
    // Place k takes the entry at order[k]: each cycle of the permutation is walked once.
    std::vector<std::uint32_t> places(count);
    std::vector<bool> placed(count, false);
    for (std::size_t start = 0; start < count; ++start) {
        if (placed[start])
            continue;
        BackupEngineSnapshotEntry first = std::move(entries[start]);
        std::size_t at = start;
        for (;;) {
            const std::size_t from = order[at];
            places[from] = static_cast<std::uint32_t>(at);
            placed[at] = true;
            if (from == start) {
                entries[at] = std::move(first);
                break;
            }
            entries[at] = std::move(entries[from]);
            at = from;
        }
    }
    return places;
}

// Everything after the admission, in either mode, as named steps over what they share.
class AdmittedPublication {
public:
    using Needs = BackupEnginePendingSnapshotPublication::Needs;

    AdmittedPublication(const Needs& needs, std::shared_ptr<BackupEngineRunsEnvironment> environment,
                        Reason reason)
        : needs_(needs), environment_(std::move(environment)), reason_(reason), raw_(rawValue(reason)),
          because_(reasonText(reason)), costLabel_("the " + because_ + " snapshot publication")
    {
    }

    // `entriesRevision`, when given: the admission was made without its entries, which are those the
    // pending snapshot holds at that revision and are handed over when the manifest is made.
    QCoro::Task<BackupEngineSnapshotSummary> run(BackupEnginePendingSnapshotState admission,
                                                 std::optional<std::uint64_t> entriesRevision)
    {
        announceFinalizing();
        co_await readCostBaseline();
        publicationEnvironment_ = needs_.makeManifestPublicationEnvironment();
        if (!publicationEnvironment_)
            throw BackupEngineError::stageFailed("Durable snapshot publication",
                                                 "Publishing snapshots through Ziz3 Oreve is not available in this build.");
        // An interrupted publication of this pending snapshot is finished (or undone) before a new manifest.
        if (auto resumed = co_await resumeInterruptedPublication())
            co_return *resumed;
        auto manifest = makeManifest(admission, entriesRevision);
        const std::string manifestKey = makePublishedManifestKey(manifest->createdAt);
        // The summary's figures are the entries' and stay so: taken while the entries are at hand.
        const auto summary = makePublishedSnapshotSummary(*manifest, manifestKey, reason_);
        // From here on the manifest's entries are the only copy in memory, held packed (about half
        // the room of a small file's record and path) through the encoding, the waits and the
        // caching, where the run holds its largest buffers beside them: the pending snapshot's wait
        // in its journal, and a save of the journal meanwhile reads them from the packed ones.
        auto packed = std::make_shared<BackupEnginePackedSnapshotEntries>(
            BackupEnginePackedSnapshotEntries::taking(manifest->entries));
        const ServingParkedEntries serving{needs_.pendingSnapshot};
        serveParkedEntriesFrom(*packed);
        co_await runRecoveryPreflight(manifestKey);
        // The stored bytes are not held in memory through the waits: they wait in an unnamed file of
        // the engine's folder, beside the pending journal, and are read back for the local cache (and
        // a re-upload) instead of compressing the whole manifest a second time. Without that file the
        // manifest, which stays with the publication until it is durable, makes them again.
        const auto journal = needs_.pendingSnapshot.file();
        auto compressed = co_await compress(
            manifest, packed, journal ? std::optional(journal->parent_path()) : std::nullopt);
        auto held = std::move(compressed.held);
        BackupEngineManifestPublication publication = preparePublication(
            std::move(compressed.bytes), std::move(admission), std::move(manifest), manifestKey);
        // The journal's saves read the entries where they now are.
        publication.packedEntries = std::move(*packed);
        serveParkedEntriesFrom(publication.packedEntries);
        packed.reset();
        publication.remakeManifestBytes = [manifest = &publication.manifest,
                                           entries = &publication.packedEntries,
                                           size = publication.manifestBytes.size(), held = std::move(held)] {
            return remakeStoredManifestBytes(manifest, entries, size, held);
        };
        // The pending snapshot keeps the admitted keys, unchanged while the publication holds the
        // operation: the waits are given them from there instead of from a second list held beside.
        // Only its keys are read: its parked entries stay in the journal, not read back beside the
        // manifest's.
        if (const auto& held = needs_.pendingSnapshot.stateWithoutEntries();
            held && held->pendingPayloadKeys == publication.pendingSnapshot.pendingPayloadKeys)
            publication.remakePayloadKeys = [&pending = needs_.pendingSnapshot] {
                const auto& now = pending.stateWithoutEntries();
                if (!now)
                    throw noPendingSnapshotToPublish();
                return now->pendingPayloadKeys;
            };
        // What the durable waits read of the payloads serves the checkpoint's export, which would read
        // the same records again; the run owns it until the export has taken it. Its texts wait on the
        // disk, in the engine's folder beside the pending journal, rather than in memory beside the
        // manifest's entries through the waits.
        keptRecords_ = journal
                           ? std::make_shared<TessellariumRecoveryKeptObjectRecords>(journal->parent_path())
                           : std::make_shared<TessellariumRecoveryKeptObjectRecords>();
        publication.keptRecords = keptRecords_.get();
        // The encoding's buffers are gone; their pages go back before the durability wait reads every
        // stored object's record, instead of staying with the process beneath that wait's own.
        relieveMemoryPressure();
        co_await commitDurably(publication);
        // The published manifest's entries and text go before the checkpoint, whose buffers are the
        // largest of the publication.
        needs_.pendingSnapshot.stopServingParkedEntries();
        std::vector<BackupEngineSnapshotEntry>().swap(publication.manifest.entries);
        publication.packedEntries = BackupEnginePackedSnapshotEntries();
        std::string().swap(publication.manifestBytes);
        publication.remakeManifestBytes = nullptr;
        // The payload keys served the durability wait only; the engine's pending snapshot keeps
        // its own, which a failed checkpoint resumes from.
        std::vector<BackupEnginePayloadKeyText>().swap(publication.pendingSnapshot.pendingPayloadKeys);
        publication.remakePayloadKeys = nullptr;
        publication.keptRecords = nullptr;
        const std::int64_t generation =
            co_await createRecoveryCheckpoint(publication, std::move(keptRecords_));
        co_return co_await finishPublished(publication, summary, generation);
    }

private:
    void announceFinalizing()
    {
        needs_.changeLiveState([&](BackupEngineLiveState& state) {
            state.isPublishingPendingSnapshot = true;
            state.isFinalizingSnapshot = true;
            state.isEvaluatingPendingSnapshotPublication = false;
            state.currentFinalizeSnapshotReason = raw_;
            state.pendingSnapshotPublishReason = raw_;
        });
        needs_.advanceFinalizeProgress("Preparing", Stage::general, 0.08);
        auto& gate = environment_->operationGate();
        if (gate.state().activeKind == TessellariumOperationKind::backup)
            gate.updateOperationDetail(TessellariumOperationKind::backup, "Finalizing backup and confirming seed recovery.",
                                       std::nullopt, TessellariumOperationPresentationStage::backupFinalization);
        needs_.changeLiveState([](BackupEngineLiveState& state) { state.lastBackupStartedAt = tess::now(); });
        const std::string finalizing = "Finalizing the snapshot because " + because_ + ".";
        needs_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = finalizing; });
        needs_.recordRunJournalPhase(BackupEngineRunJournalPhase::finalizingSnapshot, finalizing,
                                     std::nullopt);
        logPendingSnapshotPublication(finalizing);
    }

    QCoro::Task<void> readCostBaseline()
    {
        auto baselineReading = environment_->networkUsageAndSpendingSnapshot();
        const auto baselineValue = co_await baselineReading;
        baseline_ = baselineValue ? std::make_shared<const RenterdNetworkUsageAndSpendingSnapshot>(*baselineValue)
                                  : nullptr;
    }

    QCoro::Task<void> logCost(bool failed, std::optional<std::string> label = std::nullopt)
    {
        auto cost = needs_.logStorageCostSnapshot(label.value_or(costLabel_), baseline_, failed);
        co_await cost;
    }

    // The cost line of a publication that ended early: a stop or the program's end cut it off, which
    // the run reports as a stop, so its cost line does not call it failed.
    QCoro::Task<void> logCostOfEnd(const std::exception_ptr& failure)
    {
        if (needs_.runScheduling.endedAsAStop(failure))
            co_await logCost(false, costLabel_ + " stopped");
        else
            co_await logCost(true);
    }

    QCoro::Task<std::optional<BackupEngineSnapshotSummary>> resumeInterruptedPublication()
    {
        auto resuming = resumeProvisionalManifest(*publicationEnvironment_, reason_);
        auto resumed = co_await resuming;
        if (resumed)
            co_await logCost(false, "the resumed " + because_ + " snapshot publication");
        co_return resumed;
    }

    // The entries move into the manifest: after this point the admitted snapshot is read only for its
    // payload keys, roots and protection, and a large tree's entries are not held twice more. The
    // encoder shares the manifest instead of copying it once more.
    std::shared_ptr<BackupEngineSnapshotManifest> makeManifest(BackupEnginePendingSnapshotState& admission,
                                                               std::optional<std::uint64_t> entriesRevision)
    {
        // The admitted entries come over from the pending snapshot, which keeps them in its journal:
        // a copy made at the admission would hold a large tree's entries twice until here. Entries
        // that changed since (nothing changes them while a publication holds the operation) are read
        // as they are now.
        if (entriesRevision) {
            auto& pending = needs_.pendingSnapshot;
            if (auto taken = pending.takeEntriesParkingThem(*entriesRevision))
                admission.entries = std::move(*taken);
            else if (const auto& held = pending.state())
                admission.entries = held->entries;
        }
        auto manifest = std::make_shared<BackupEngineSnapshotManifest>();
        manifest->version = BackupEngineSnapshotManifest::kCurrentVersion;
        manifest->capturedAt = admission.capturedAt;
        manifest->createdAt = tess::now();
        manifest->publicationReason = reason_;
        manifest->sourceRoots = admission.sourceRoots;
        manifest->entries = std::move(admission.entries);
        admission.entries.clear();
        admission.entries.shrink_to_fit();
        // In path order, and where each entry of the pending snapshot's order went.
        journalPlaces_ = sortEntriesByPathNotingPlaces(manifest->entries);
        return manifest;
    }

    // Ends the serving of the parked entries from the manifest on every way out of the publication.
    struct ServingParkedEntries {
        BackupEnginePendingSnapshot& pendingSnapshot;
        ~ServingParkedEntries() { pendingSnapshot.stopServingParkedEntries(); }
    };
    // The pending snapshot's entries, in its own order, are read from the manifest's packed ones.
    void serveParkedEntriesFrom(const BackupEnginePackedSnapshotEntries& entries)
    {
        needs_.pendingSnapshot.parkEntriesServedBy(
            entries.size(),
            [reader = std::make_shared<BackupEnginePackedSnapshotEntries::Reader>(entries),
             places = &journalPlaces_](std::size_t index) -> const BackupEngineSnapshotEntry& {
                return (*reader)((*places)[index]);
            });
    }

    QCoro::Task<void> runRecoveryPreflight(const std::string& manifestKey)
    {
        needs_.advanceFinalizeProgress("Safety check", Stage::general, 0.14);
        std::exception_ptr failure;
        try {
            auto preflight = environment_->exportRecoveryObjectMetadata(manifestKey, {});
            co_await preflight;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw BackupEngineError::stageFailed(
                "Recovery dependency preflight",
                "Tessellarium did not upload a new manifest because retained recovery data is incomplete. " +
                    engineErrorText(failure, kUnknownErrorOccurredText));
    }

    struct CompressedManifest {
        std::string bytes;
        // Where the bytes wait outside memory once the staging upload has taken them; none when no
        // file could hold them.
        std::shared_ptr<const BackupEngineHeldManifestBytes> held;
    };

    // The stored bytes, and with `folder` their copy in an unnamed file there, written by the worker
    // that made them (which holds them until it returns).
    QCoro::Task<CompressedManifest> compress(std::shared_ptr<BackupEngineSnapshotManifest> manifest,
                                             std::shared_ptr<const BackupEnginePackedSnapshotEntries> entries,
                                             std::optional<std::filesystem::path> folder)
    {
        needs_.advanceFinalizeProgress("Compressing", Stage::general, 0.18);
        // Made as the text the publication keeps: a large tree's stored manifest is not copied once more.
        CompressedManifest compressed;
        std::exception_ptr failure;
        try {
            auto compressing =
                runDetached([encoding = std::shared_ptr<const BackupEngineSnapshotManifest>(manifest), entries,
                             folder = std::move(folder)] {
                    CompressedManifest made{encodeManifestForStorageAsText(*encoding, *entries), nullptr};
                    if (folder)
                        made.held = BackupEngineHeldManifestBytes::keep(*folder, made.bytes);
                    return made;
                });
            compressed = co_await compressing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await logCostOfEnd(failure);
            throw BackupEngineError::stageFailed("Snapshot manifest compression", engineErrorText(failure, kUnknownErrorOccurredText));
        }
        co_return compressed;
    }

    BackupEngineManifestPublication preparePublication(std::string compressed,
                                                       BackupEnginePendingSnapshotState admission,
                                                       std::shared_ptr<BackupEngineSnapshotManifest> manifest,
                                                       const std::string& manifestKey)
    {
        needs_.advanceFinalizeProgress("Confirming", Stage::general, 0.3);
        BackupEngineManifestPublication publication;
        publication.manifestBytes = std::move(compressed);
        publication.stagingKey = stagingManifestKey(manifestKey);
        publication.pendingSnapshot = std::move(admission);
        publication.maximumAttempts = 3;
        publication.finalManifestKey = manifestKey;
        publication.manifest = std::move(*manifest);
        manifest.reset();
        return publication;
    }

    // Up to the publication's attempts, each inside a durable upload session; only a retry signal of
    // the daemon's buffered data is tried again.
    QCoro::Task<void> commitDurably(BackupEngineManifestPublication& publication)
    {
        for (std::int64_t attempt = 0;; ++attempt) {
            publication.attempt = attempt;
            std::exception_ptr attemptFailure;
            bool sessionBegun = false;
            try {
                auto beginning = environment_->beginDurableBackupUploadSession({});
                co_await beginning;
                sessionBegun = true;
                auto publishing = publishManifestDurably(*publicationEnvironment_, publication);
                co_await publishing;
            } catch (...) {
                attemptFailure = std::current_exception();
            }
            if (sessionBegun) {
                auto ending = environment_->endDurableBackupUploadSession();
                co_await ending;
            }
            if (!attemptFailure)
                co_return;
            std::optional<DurablePublicationRetrySignal> signal;
            try {
                std::rethrow_exception(attemptFailure);
            } catch (const DurablePublicationRetrySignal& retry) {
                signal = retry;
            } catch (...) {
            }
            if (!signal || attempt + 1 >= publication.maximumAttempts) {
                co_await logCostOfEnd(attemptFailure);
                std::rethrow_exception(attemptFailure);
            }
            co_await waitBeforeRetry(*signal);
            auto refresh = environment_->requestLiveStateRefresh(false, {});
            co_await refresh;
        }
    }

    QCoro::Task<void> waitBeforeRetry(const DurablePublicationRetrySignal& signal)
    {
        const std::string buffered = signal.bufferedText();
        const std::string finalRetry = "Retrying the pending snapshot publication one final time because renterd still had " +
                                       buffered + " buffered locally after the previous durable commit attempts.";
        if (!signal.delaySeconds()) {
            logPendingSnapshotPublication("Retrying the pending snapshot publication because renterd still had " + buffered +
                                          " buffered locally after the first durable commit attempt.");
        } else if (const double wait = *signal.delaySeconds(); wait > 0) {
            logPendingSnapshotPublication("All pending payload objects were already present remotely, so Tessellarium is waiting " +
                                          std::to_string(static_cast<std::int64_t>(std::trunc(wait))) +
                                          " seconds before one final durable publication retry.");
            try {
                auto pause = sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(wait)));
                co_await pause;
            } catch (const CancellationError&) {
            }
            logPendingSnapshotPublication(finalRetry);
        } else {
            logPendingSnapshotPublication(finalRetry);
        }
    }

    // A checkpoint that fails keeps the provisional manifest for the next attempt.
    QCoro::Task<std::int64_t>
    createRecoveryCheckpoint(const BackupEngineManifestPublication& publication,
                             std::shared_ptr<TessellariumRecoveryKeptObjectRecords> kept)
    {
        const auto& manifestKey = publication.finalManifestKey;
        // The checkpoint holds large buffers for a short time: the pending entries wait in their journal
        // meanwhile (read back by whoever needs them next, as a failed checkpoint's resumption does),
        // and free heap goes back around it.
        needs_.pendingSnapshot.parkEntries();
        relieveMemoryPressure();
        std::int64_t generation = 0;
        std::exception_ptr failure;
        try {
            // The manifest's entries went once it was durable (see `run`): the checkpoint reads its
            // roots and the stored manifests, not a copy of a large tree's entries.
            // Once the bundle is sent (its buffers gone), the manifest the reload after the checkpoint
            // reads is decoded on a worker beside the checkpoint's read-back instead of after it.
            auto checkpoint = environment_->createRecoveryCheckpoint(
                manifestKey, publication.manifest, publication.pendingSnapshot.capturedRedundancySettings, {},
                std::move(kept), [this, manifestKey] {
                    if (!decodingAhead_)
                        decodingAhead_.emplace(needs_.decodeCachedManifestAhead(manifestKey));
                });
            generation = co_await checkpoint;
        } catch (...) {
            failure = std::current_exception();
        }
        relieveMemoryPressure();
        if (failure) {
            // Not waited for: a stop goes on at once, and the decode ends on the worker by itself.
            decodingAhead_.reset();
            needs_.reloadLocalManifestIndex(nullptr);
            auto evaluation = needs_.evaluatePendingSnapshotPublication();
            (void)co_await evaluation;
            logPendingSnapshotPublication("Preserved provisional manifest " + manifestKey +
                                          " because its seed recovery checkpoint did not complete; the exact pending "
                                          "snapshot will resume safely.");
            co_await logCostOfEnd(failure);
            std::rethrow_exception(failure);
        }
        co_return generation;
    }

    // The manifest decoded ahead for the reload after the checkpoint, once its decode is over; none when
    // it was not begun or failed (the reload then decodes the file itself and says what it makes of it).
    QCoro::Task<std::optional<BackupEngineManifestDecodedAhead>> takeDecodedAhead()
    {
        std::optional<BackupEngineManifestDecodedAhead> decoded;
        if (!decodingAhead_)
            co_return decoded;
        auto decoding = std::move(*decodingAhead_);
        decodingAhead_.reset();
        try {
            decoded = co_await std::move(decoding);
        } catch (...) {
        }
        co_return decoded;
    }

    QCoro::Task<BackupEngineSnapshotSummary> finishPublished(BackupEngineManifestPublication& publication,
                                                             const BackupEngineSnapshotSummary& summary,
                                                             std::int64_t generation)
    {
        auto decodedAhead = co_await takeDecodedAhead();
        const std::string manifestKey = publication.finalManifestKey;
        const auto finishedAt = tess::now();
        needs_.recordConfirmedProtection(publication.pendingSnapshot.sourceRoots, finishedAt);
        needs_.clearPendingSnapshotState(true);
        needs_.reloadLocalManifestIndex(decodedAhead ? &*decodedAhead : nullptr);
        decodedAhead.reset();
        // The published snapshot's pending entries are gone: their pages go back rather than stay with
        // the process until the next backup.
        relieveMemoryPressure();
        auto evaluation = needs_.evaluatePendingSnapshotPublication();
        (void)co_await evaluation;
        needs_.scheduleRecoveryAndRetentionMaintenance(30);
        // The index reloaded above is already what the cache holds: with no pending snapshot left the
        // evaluation changes no manifest, and a second decode of a large tree's manifest would hold
        // it twice beside the index it replaces.
        needs_.advanceFinalizeProgress("Finishing", Stage::general, 0.98);
        const std::string finalized = "Finalized " + manifestKey +
                                      " after renterd confirmed the network upload and recovery checkpoint generation " +
                                      std::to_string(generation) + " (" + because_ + ").";
        needs_.changeLiveState([&](BackupEngineLiveState& state) {
            state.lastBackupFinishedAt = tess::now();
            state.lastPublishedSnapshotCapturedAt = summary.capturedAt;
            state.lastPublishedSnapshotReason = raw_;
            state.latestManifestKey = manifestKey;
            state.latestManifestLogicalBytesUsed = summary.logicalBytesUsed;
            state.activityDescription = finalized;
        });
        needs_.runScheduling.clearDroppedSmallChange();
        needs_.recordRunJournalPhase(BackupEngineRunJournalPhase::finalized,
                                     "Finalized after renterd confirmed the network upload.", manifestKey);
        needs_.resolveUnresolvedBackupFailure();
        logPendingSnapshotPublication(finalized);
        needs_.advanceFinalizeProgress("Done", Stage::general, 1.0);
        needs_.resetFlowUploadSpeedPresentation();
        co_await logCost(false);
        co_return summary;
    }

    const Needs& needs_;
    std::shared_ptr<BackupEngineRunsEnvironment> environment_;
    const Reason reason_;
    const std::string raw_;
    const std::string because_;
    const std::string costLabel_;
    Baseline baseline_;
    std::unique_ptr<BackupEngineProvisionalResumeEnvironment> publicationEnvironment_;
    // The records the durable waits kept, until the checkpoint takes them.
    std::shared_ptr<TessellariumRecoveryKeptObjectRecords> keptRecords_;
    // Where each entry of the pending snapshot's order is in the manifest's.
    std::vector<std::uint32_t> journalPlaces_;
    // The published manifest's decode for the reload after the checkpoint, begun once the bundle is sent.
    std::optional<QCoro::Task<BackupEngineManifestDecodedAhead>> decodingAhead_;
};

QCoro::Task<BackupEngineSnapshotSummary> publishAdmittedPendingSnapshot(
    const AdmittedPublication::Needs& needs, std::shared_ptr<BackupEngineRunsEnvironment> environment,
    Reason reason, BackupEnginePendingSnapshotState admission, std::optional<std::uint64_t> entriesRevision)
{
    AdmittedPublication publication(needs, std::move(environment), reason);
    co_return co_await publication.run(std::move(admission), entriesRevision);
}

} // namespace

QCoro::Task<BackupEngineSnapshotSummary> BackupEnginePendingSnapshotPublication::publish(Reason reason,
                                                                                         bool onlyOutsideARun)
{
    auto environment = needs_.runsEnvironment();
    auto& pendingSnapshot = needs_.pendingSnapshot;
    needs_.requirePersistedStateSafe("Publishing pending Backup data");
    auto startup = needs_.waitForPendingSnapshotStartupTasks();
    co_await startup;
    if (!pendingSnapshot.state())
        throw noPendingSnapshotToPublish();
    auto recovering = recoverIncompletePendingQueue();
    if (co_await recovering)
        throw BackupEngineError::plain(BackupEngineError::Kind::pendingSnapshotRescanScheduled);
    if (!pendingSnapshot.state())
        throw noPendingSnapshotToPublish();
    // The admission is the state held now; its entries, when they can be handed over, are taken only
    // once the manifest is made, instead of being copied here.
    std::optional<std::uint64_t> entriesRevision;
    BackupEnginePendingSnapshotState admission;
    if (pendingSnapshot.canHandOverEntries()) {
        admission = pendingSnapshot.copyWithoutEntries();
        entriesRevision = pendingSnapshot.entriesRevision();
    } else {
        admission = *pendingSnapshot.state();
    }

    const bool wasRunning = needs_.liveState.get().isRunningBackup;
    if (wasRunning && onlyOutsideARun)
        throw BackupEngineError::plain(BackupEngineError::Kind::backupAlreadyRunning);
    auto& gate = environment->operationGate();
    std::optional<TessellariumOperationReservation> reservation;
    std::optional<TessellariumOperationKind> begun;
    if (!wasRunning) {
        if (needs_.liveState.get().isRestoring)
            throw BackupEngineError::plain(BackupEngineError::Kind::restoreAlreadyRunning);
        const std::string detail = "Finalizing recovered backup data.";
        reservation = gate.reserve(TessellariumOperationKind::backup, detail);
        auto waiting = needs_.waitForRenterdUploadReadiness();
        if (!co_await waiting) {
            gate.finishReservation(*reservation);
            throw renterdUploadReadinessError(environment->renterdUploadFigures());
        }
        try {
            auto beginning = gate.beginReserved(*reservation, TessellariumOperationKind::backup, detail);
            begun = co_await beginning;
        } catch (...) {
            gate.finishReservation(*reservation);
            throw;
        }
        needs_.changeLiveState([](BackupEngineLiveState& state) {
            state.isRunningBackup = true;
            state.queueDepth = 0;
            state.uploadedFileCount = 0;
            state.retryCount = 0;
            state.isEvaluatingPendingSnapshotPublication = false;
            state.isFinalizingSnapshot = false;
        });
        needs_.resetCurrentUploadPresentation();
        needs_.changeLiveState([](BackupEngineLiveState& state) { state.currentQueueItemPath.reset(); });
    }

    std::exception_ptr failure;
    std::optional<BackupEngineSnapshotSummary> summary;
    try {
        auto publishing = publishAdmittedPendingSnapshot(needs_, environment, reason, std::move(admission),
                                                         entriesRevision);
        summary = co_await publishing;
    } catch (...) {
        failure = std::current_exception();
    }
    needs_.endSnapshotPublicationPresentation(!wasRunning);
    if (begun)
        gate.finish(*begun);
    if (reservation)
        gate.finishReservation(*reservation);
    if (failure)
        std::rethrow_exception(failure);
    co_return *summary;
}

QCoro::Task<bool> BackupEnginePendingSnapshotPublication::recoverIncompletePendingQueue()
{
    auto& pendingSnapshot = needs_.pendingSnapshot;
    if (!pendingSnapshot.state() || pendingSnapshot.state()->pendingPayloadKeys.empty())
        co_return false;
    auto environment = needs_.runsEnvironment();
    // The final package's feed may have begun this listing already.
    auto listing = environment->listBackupObjectKeysTakingAhead("payload_", {});
    auto keys = co_await listing;
    // A file reused from a compacted snapshot names the payload under compaction's own key.
    auto rewritten = environment->listBackupObjectKeys("_tessellarium/compaction/", {});
    for (auto& key : co_await rewritten)
        keys.push_back(std::move(key));
    co_return needs_.recoverIncompleteBackupQueueFromListing(std::move(keys));
}

} // namespace tess
