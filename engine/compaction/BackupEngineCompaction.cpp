/*
 * Repacks the Backup payloads that stored manifests name into fewer slabs, as a transaction spread
 * over several passes. The first pass stages copies and rewritten manifests under hidden keys,
 * verifies them and asks for a recovery checkpoint. Later passes resume from the journal: they
 * write the rewritten manifests over the active ones, ask for a second checkpoint and then delete
 * the originals. The journal names staged objects before they are written, so an interrupted pass
 * can be undone or carried on from its phase. `optimize` holds the operation gate around the work
 * and queues another pass when a transaction has to wait.
 */
#include "engine/compaction/BackupEngineCompaction.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/UUID.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/compaction/BackupEngineCompactionJournal.h"
#include "engine/controller/BackupEngineSafetyFaults.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePayloadReferenceInventory.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/TessellariumPayloadReferenceSizes.h"
#include "engine/startup/TessellariumPayloadReferenceText.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdText.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace tess {

using Phase = BackupEngineCompactionJournalPhase;
using Journal = BackupEngineCompactionJournalState;

namespace {

// The bucket's active manifests may include some stored before the integrity trailer; a damaged
// trailer is refused all the same (its bytes do not end at the codec's end marker). The candidates
// compaction writes itself always carry theirs.
constexpr auto kStoredManifestTrailerRule = ManifestIntegrityTrailer::absentIfNeverWritten;
constexpr const char* kCompletionFile = "CompactionCompletionState.json";
// Staged objects live below this prefix. deleteHiddenObjects skips any key outside it, so a
// journal that names an ordinary object cannot have that object removed by a rollback or a
// discard.
constexpr const char* kHiddenPrefix = "_tessellarium/compaction/";
// The leading `Deferred:` matters: `optimize` tells a waiting transaction from a finished pass by
// it. Without the prefix the staged pass would be recorded as a completed assessment and no retry
// would be queued.
constexpr const char* kDeferredAtCheckpoint1 = "Deferred: Compaction safely staged and verified its "
                                               "candidate layout and is waiting in the background for "
                                               "recovery checkpoint 1 of 2.";
// The completion a pass records when it stopped before judging the layout: no digest equals it, so the
// next pass assesses the layout afresh.
constexpr const char* kLayoutNotAssessed = "not assessed";

// Makes the text form that the journal and the maps here use as their key: `payload_a` becomes
// `backup|payload_a`. keyOf is the way back.
std::string reference(const std::string& key)
{
    return "backup|" + key;
}

// The key of a backup-namespace reference text; the journal's validation allows no other form here.
std::string keyOf(const std::string& referenceText)
{
    // Splits at the first bar, so the key itself may contain bars: `backup|a|b` gives `a|b`.
    // Another namespace, or no bar at all, throws instead of yielding a key that would name the
    // wrong object.
    const auto bar = referenceText.find('|');
    if (bar == std::string::npos || referenceText.substr(0, bar) != "backup")
        throw BackupEngineError::stageFailed(BackupEngineCompaction::kRecoveryStage,
                                             "The replacement journal contains an invalid object reference.");
    return referenceText.substr(bar + 1);
}

// A random UUID without its dashes, 32 lower-case hexadecimal digits, which keeps the staged keys
// of different transactions and objects apart.
std::string freshIdentifier()
{
    auto text = UUID::random().lowercaseUUIDString();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

// A plain byte copy, like textOf in the other direction. No character conversion takes place, so
// manifest bytes can be held as text, compared and turned back without changing.
std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

std::string textOf(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The references of reference texts, in their order; every text here was made from a reference.
std::vector<TessellariumPayloadReference> referencesOf(const std::vector<std::string>& texts)
{
    std::vector<TessellariumPayloadReference> references;
    references.reserve(texts.size());
    for (const auto& text : texts)
        if (auto reference = parsePayloadReferenceText(text))
            references.push_back(std::move(*reference));
    return references;
}

std::vector<std::string> sample(const std::vector<std::string>& texts)
{
    return payloadReferenceSampleTokens(referencesOf(texts));
}

void logLine(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(kBackupEngineLogSource,
                                                  TessellariumActivityLogEntryKind::action, message);
}

std::string describe(const std::exception_ptr& error)
{
    return localizedDescription(error);
}

// Collects the Backup payload keys that file entries name. A part without a namespace counts as
// Backup, parts of another namespace are left out, and a key shared by several entries appears
// once.
std::set<std::string> payloadKeysOf(const BackupEngineSnapshotManifest& manifest)
{
    std::set<std::string> keys;
    for (const auto& entry : manifest.entries)
        if (entry.kind == BackupEngineSnapshotEntryKind::file)
            for (const auto& part : entry.sortedPayloadParts())
                if (part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup) ==
                    TessellariumPayloadNamespace::backup)
                    keys.insert(part.key);
    return keys;
}

} // namespace

// A greedy choice, largest first: a payload that does not fit what is left of the budget is passed
// over, and smaller ones after it are still tried. With at most 3 payloads and 100 bytes, sizes
// 70, 50, 20 and 10 select 70, 20 and 10; 50 stays out because 70 + 50 exceeds 100. A size of zero
// or less is not selected, which also keeps out payloads whose metadata was missing, as `run`
// gives those size 0.
BackupEngineCompactionSelection selectCompactionCandidates(const std::map<std::string, std::int64_t>& sizes,
                                                           std::int64_t maximumCount,
                                                           std::int64_t maximumBytes)
{
    std::vector<std::pair<TessellariumPayloadReference, std::int64_t>> pairs;
    pairs.reserve(sizes.size());
    BackupEngineCompactionSelection selection;
    for (const auto& [text, size] : sizes) {
        // A text that does not parse is listed as not selected rather than dropped, so the two
        // lists together still account for every entry of `sizes`.
        if (auto reference = parsePayloadReferenceText(text))
            pairs.emplace_back(std::move(*reference), size);
        else
            selection.notSelected.push_back(text);
    }
    sortPayloadReferenceSizesLargestFirst(pairs);
    // Limits below one are raised to one: a zero or negative setting means one payload or one
    // byte, not "no limit".
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(1, maximumCount));
    const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(1, maximumBytes));
    for (const auto& [reference, size] : pairs) {
        const auto text = payloadReferenceText(reference);
        const auto unsignedSize = static_cast<std::uint64_t>(std::max<std::int64_t>(0, size));
        // The test against the largest 64-bit value comes before the sum, so the sum in the last
        // condition cannot wrap round to a small number and let an oversized batch through.
        const bool fits = size > 0 && selection.selected.size() < count &&
                          unsignedSize <= std::numeric_limits<std::uint64_t>::max() - selection.totalBytes &&
                          selection.totalBytes + unsignedSize <= bytes;
        if (fits) {
            selection.totalBytes += unsignedSize;
            selection.selected.emplace_back(text, size);
        } else {
            selection.notSelected.push_back(text);
        }
    }
    return selection;
}

// Estimates the host storage of the rewritten payloads, with each protection shape packed into
// slabs of its own. Take slabBytes 4 and 100 logical bytes at 10-of-30: a slab holds 10 × 4 = 40
// logical bytes, 100 bytes need 3 slabs, and 30 × 3 × 4 gives 360 physical bytes. A shape below
// one, a zero slab size or a product beyond 64 bits gives none, on which `run` stops instead of
// judging by a clipped figure.
std::optional<std::uint64_t> projectedCompactionPhysicalBytes(
    const std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t>& logicalBytesByShape,
    std::uint64_t slabBytes)
{
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const auto& [shape, logical] : logicalBytesByShape) {
        const auto [minimum, shards] = shape;
        if (minimum < 1 || shards < 1 || slabBytes == 0)
            return std::nullopt;
        const auto minimumBytes = static_cast<std::uint64_t>(minimum);
        if (minimumBytes > kMax / slabBytes)
            return std::nullopt;
        const std::uint64_t perSlab = minimumBytes * slabBytes;
        // Rounds up by adding the remainder test, not perSlab - 1, which could overflow. The lower
        // bound of one charges a full slab even to a group without bytes.
        const std::uint64_t slabs = std::max<std::uint64_t>(1, logical / perSlab + (logical % perSlab != 0));
        const auto shardCount = static_cast<std::uint64_t>(shards);
        // Both products are checked by division before they are formed. A wrapped product would
        // look like a small projection, and so like a large gain.
        if (slabs > kMax / shardCount || shardCount * slabs > kMax / slabBytes)
            return std::nullopt;
        const std::uint64_t bytes = shardCount * slabs * slabBytes;
        if (bytes > kMax - total)
            return std::nullopt;
        total += bytes;
    }
    return total;
}

// Logical over physical bytes, clamped to 0 to 1. Redundancy counts as physical, so completely
// filled 10-of-30 slabs give about 0.33, not 1. Without physical bytes the answer is 0, and `run`
// tests for a positive physical total itself before it calls storage well used.
double currentSlabUtilization(std::uint64_t logicalBytes, std::uint64_t physicalBytes)
{
    if (physicalBytes == 0)
        return 0;
    const double u = static_cast<double>(logicalBytes) / static_cast<double>(physicalBytes);
    return u > 1 ? 1 : (u > 0 ? u : 0);
}

// For the texts shown to the user. It rounds to the nearest whole percent and keeps the sign:
// 0.333 gives 33 and a gain of -0.126 gives -13.
std::int64_t roundedPercent(double fraction)
{
    return static_cast<std::int64_t>(std::round(fraction * 100));
}

// Counts logical bytes per object but physical bytes per slab, because several small objects can
// share a slab. Two objects of 10 and 20 bytes in one 30-shard slab give 30 logical bytes and 30 ×
// sectorBytes physical bytes, not twice that.
BackupEngineCompactionFootprint measureCompactionFootprint(const std::vector<RenterdObjectMetadata>& objects,
                                                           std::uint64_t sectorBytes)
{
    BackupEngineCompactionFootprint footprint;
    // Starts out exact and loses that as soon as an object with bytes does not report its slabs, a
    // slab's key or its shards. The sums then cover just the known part, and `run` does not judge
    // the layout by them.
    footprint.isExact = true;
    std::map<std::string, std::uint64_t> physicalBySlab;
    for (const auto& object : objects) {
        footprint.logicalObjectBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, object.size));
        // An empty object needs no slab, so its missing slab list must not make the measurement
        // inexact.
        if (object.size <= 0)
            continue;
        if (!object.slabs || object.slabs->empty()) {
            footprint.isExact = false;
            continue;
        }
        for (const auto& slice : *object.slabs) {
            if (!slice.slab.encryptionKey || !slice.slab.shards || slice.slab.shards->empty()) {
                footprint.isExact = false;
                continue;
            }
            // Assigned, not added: a slab met again through another object, or through another
            // slice of the same one, overwrites its own figure and is counted once.
            physicalBySlab[*slice.slab.encryptionKey] = slice.slab.shards->size() * sectorBytes;
        }
    }
    for (const auto& [slab, bytes] : physicalBySlab)
        footprint.uniquePhysicalBytes += bytes;
    footprint.retainedPhysicalBytes = static_cast<std::int64_t>(footprint.uniquePhysicalBytes);
    return footprint;
}

// ---- The environment's refusals ----

namespace {

// Used by the environment operations below that have nothing to do the work. They throw instead of
// returning an empty result, because an empty listing or a silent "deleted" would be taken for
// fact by the transaction.
[[noreturn]] void refuse(const std::string& what)
{
    throw BackupEngineError::stageFailed(
        BackupEngineCompaction::kStage,
        what + " is not available in this build, so storage compaction does nothing.");
}

} // namespace

QCoro::Task<std::vector<std::string>> BackupEngineCompactionEnvironment::listBackupObjectKeys(std::string,
                                                                                              std::stop_token)
{
    refuse("The backup bucket listing");
    // Not reached, but it makes the function a coroutine: the refusal is then stored in the task
    // and surfaces where the task is awaited, like any other failure of that step.
    co_return {};
}
QCoro::Task<std::optional<RenterdObjectMetadata>>
BackupEngineCompactionEnvironment::objectMetadata(std::string, std::stop_token)
{
    refuse("The object metadata");
    co_return std::nullopt;
}
QCoro::Task<std::string> BackupEngineCompactionEnvironment::downloadObject(std::string, std::stop_token)
{
    refuse("The object download");
    co_return {};
}
QCoro::Task<void> BackupEngineCompactionEnvironment::uploadObject(std::string, std::string,
                                                                  RenterdUploadRedundancySettings,
                                                                  std::stop_token)
{
    refuse("The object upload");
    co_return;
}
QCoro::Task<void> BackupEngineCompactionEnvironment::downloadObjectToFile(std::string, std::filesystem::path,
                                                                          std::int64_t, std::stop_token)
{
    refuse("The object download");
    co_return;
}
QCoro::Task<void> BackupEngineCompactionEnvironment::uploadObjectFile(
    std::string, std::filesystem::path, std::int64_t, RenterdUploadRedundancySettings,
    std::function<void(std::int64_t, std::int64_t)>, std::stop_token)
{
    refuse("The object upload");
    co_return;
}
QCoro::Task<void> BackupEngineCompactionEnvironment::secureObjects(std::vector<std::string>, std::stop_token)
{
    refuse("The durable network commit");
    co_return;
}
QCoro::Task<void> BackupEngineCompactionEnvironment::deleteObject(std::string, std::stop_token)
{
    refuse("The object deletion");
    co_return;
}
QCoro::Task<BackupEngineCompactionFootprint> BackupEngineCompactionEnvironment::footprint(std::stop_token)
{
    co_return BackupEngineCompactionFootprint{};
}
// The total shards of a checkpoint. `run` pairs it with 10 minimum shards and saves both in the
// journal, so checkpoint 2 is made with the shape of checkpoint 1 even when a later pass would get
// another answer here.
std::int64_t BackupEngineCompactionEnvironment::checkpointTotalShards()
{
    return 30;
}
QCoro::Task<std::int64_t>
BackupEngineCompactionEnvironment::createRecoveryCheckpoint(std::map<std::string, std::string>, std::int64_t,
                                                            std::int64_t, std::stop_token)
{
    refuse("The recovery checkpoint");
    co_return 0;
}
// Answers that nothing is confirmed, which keeps a resumed transaction waiting with its old
// objects in place.
QCoro::Task<bool> BackupEngineCompactionEnvironment::isRecoveryCheckpointConfirmed(std::int64_t,
                                                                                   std::stop_token)
{
    co_return false;
}
// Answers that one is still confirming, which makes `run` skip before it has staged anything.
QCoro::Task<bool> BackupEngineCompactionEnvironment::isNewerRecoveryCheckpointConfirming(std::stop_token)
{
    co_return true;
}
QCoro::Task<void> BackupEngineCompactionEnvironment::refreshRecoveryStateWhileRotationPends(std::stop_token)
{
    co_return;
}
// An empty list proves no checkpoint recoverable, and `release` then stops before it deletes an
// original.
QCoro::Task<std::vector<std::string>>
BackupEngineCompactionEnvironment::confirmedRecoveryBundleKeys(std::set<std::int64_t>, std::stop_token)
{
    co_return {};
}
QCoro::Task<std::optional<std::int64_t>>
BackupEngineCompactionEnvironment::refreshCurrentLayoutCheckpoint(std::stop_token)
{
    refuse("The recovery checkpoint");
    co_return std::nullopt;
}
QCoro::Task<std::set<std::int64_t>>
BackupEngineCompactionEnvironment::listedRecoveryGenerations(std::stop_token)
{
    refuse("The recovery bundle listing");
    co_return {};
}
// Without summaries there is no newer checkpoint to adopt, so a transaction goes on waiting for
// its own checkpoint 2.
QCoro::Task<std::vector<BackupEngineCompactionRecoveryCheckpointSummary>>
BackupEngineCompactionEnvironment::confirmedCheckpointSummariesAbove(std::int64_t, std::stop_token)
{
    co_return {};
}
QCoro::Task<std::set<std::string>>
BackupEngineCompactionEnvironment::recoveryProtectedObjectKeys(std::stop_token)
{
    refuse("The recovery protection");
    co_return {};
}
QCoro::Task<BackupEngineRecoveryCheckpointPruning>
BackupEngineCompactionEnvironment::pruneRecoveryCheckpoints(std::stop_token)
{
    refuse("The recovery checkpoint pruning");
    co_return {};
}
QCoro::Task<void> BackupEngineCompactionEnvironment::applyPreferredUploadPacking(std::stop_token)
{
    refuse("The upload packing setting");
    co_return;
}
std::int64_t BackupEngineCompactionEnvironment::retainedPhysicalBytes()
{
    return 0;
}
void BackupEngineCompactionEnvironment::log(const std::string& message)
{
    logLine(message);
}

// ---- The transaction ----

struct BackupEngineCompaction::Impl {
    Needs engine;
    // Borrowed, like the coordinator: both must outlive this object and the passes that are still
    // running on it.
    TessellariumOperationGate& gate;
    TessellariumMaintenanceCoordinator& coordinator;
    std::shared_ptr<BackupEngineCompactionEnvironment> environment;
    BackupEngineCompactionLimits limits;

    BackupEngineCompactionEnvironment& env() { return *environment; }

    using Presentation = BackupEngineCompactionPresentationPhase;

    // What the windows show of the pass: the step's text and phase, and the overall fraction.
    void show(std::string text, Presentation phase, std::optional<double> overall, std::int64_t checkpoint = 0)
    {
        engine.changeLiveState([&](BackupEngineLiveState& state) {
            state.currentCompactionPayloadPhase = std::move(text);
            state.currentCompactionPresentationPhase = phase;
            // Set on each call, so a step that passes no number returns it to 0 and an earlier
            // checkpoint's number does not linger.
            state.currentCompactionRecoveryCheckpointNumber = checkpoint;
            // Without a fraction the overall value stays where the last step left it; a given one
            // is clamped to 0 to 1.
            if (overall)
                state.currentCompactionOverallProgressFraction = std::min(1.0, std::max(0.0, *overall));
        });
    }
    void progress(const std::function<void(BackupEngineLiveState&)>& change)
    {
        engine.changeLiveState(change);
    }
    // Clears the figures of the current pass, both when a pass has taken the gate and when it has
    // given it back. The overall fraction becomes empty, not 0, which keeps "no measure" apart
    // from "just started". The results of the last finished pass are separate fields and stay as
    // they are.
    void resetProgress()
    {
        progress([](BackupEngineLiveState& state) {
            state.currentCompactionCandidatePayloadCount = 0;
            state.currentCompactionSelectedPayloadCount = 0;
            state.currentCompactionProcessedPayloadCount = 0;
            state.currentCompactionRewrittenPayloadCount = 0;
            state.currentCompactionFailedPayloadCount = 0;
            state.currentCompactionSelectedBytes = 0;
            state.currentCompactionProcessedBytes = 0;
            state.currentCompactionPayloadKey.reset();
            state.currentCompactionPayloadBytes = 0;
            state.currentCompactionPayloadPhase = "Preparing";
            state.currentCompactionPresentationPhase = Presentation::preparing;
            state.currentCompactionRecoveryCheckpointNumber = 0;
            state.currentCompactionPayloadPhaseFraction = 0;
            state.currentCompactionOverallProgressFraction.reset();
        });
    }
    // A fraction that stays within 0 to 1: 150 of 100 bytes gives 1, and 0 of 0 gives 0 because
    // the divisor is at least 1.
    static double share(std::uint64_t part, std::uint64_t whole)
    {
        return static_cast<double>(std::min(part, whole)) / static_cast<double>(std::max<std::uint64_t>(whole, 1));
    }
    // Items done over items planned, with the divisor kept at one or more for an empty plan.
    static double step(std::size_t done, std::size_t count)
    {
        return static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(count, 1));
    }
    BackupEngineCompactionJournal& journal() { return engine.compactionJournal; }

    // Stops with the title of the compaction stage. The steps of a resume throw with
    // kRecoveryStage instead, so the error tells staging and recovery apart.
    [[noreturn]] static void fail(const std::string& message)
    {
        throw BackupEngineError::stageFailed(kStage, message);
    }

    // The next journal from the held one: stamped, saved, and only then held.
    void recordPhase(Phase phase, const std::function<void(Journal&)>& change = {})
    {
        // Works on a copy, so a change that throws leaves the held journal as it was. A journal
        // must be held when this is called; steps that may find none test for it first.
        Journal next = *journal().state();
        next.phase = phase;
        const std::chrono::system_clock::time_point now =
            std::chrono::time_point_cast<std::chrono::seconds>(tess::now());
        // Keeps the stamp at or after the start. When the run started at 12:00:10 and the clock
        // has since been set back to 11:59:00, the journal is stamped 12:00:10.
        next.updatedAt = std::max(next.startedAt, now);
        if (change)
            change(next);
        journal().replace(next);
    }

    // The bucket's manifests by key, with their stored bytes.
    QCoro::Task<std::map<std::string, std::string>> loadStoredManifests(std::stop_token token)
    {
        std::map<std::string, std::string> manifests;
        auto listing = env().listBackupObjectKeys(std::string("manifest_"), token);
        const auto keys = co_await std::move(listing);
        // Keys that share the prefix without being valid manifest keys are passed over. An error
        // from a download ends the whole read, so a caller does not mistake part of the manifests
        // for all of them.
        for (const auto& key : keys)
            if (isValidManifestKey(key)) {
                auto download = env().downloadObject(key, token);
                manifests[key] = co_await std::move(download);
            }
        co_return manifests;
    }

    // Every payload key the bucket's manifests name.
    QCoro::Task<std::set<std::string>> activeReferencedKeys(std::stop_token token)
    {
        // Reads and decodes the stored manifests afresh instead of asking the local index, because
        // what may be deleted depends on what the bucket holds now. A manifest that is refused
        // while decoding ends the call; leaving it out would make its payloads look unused.
        std::set<std::string> keys;
        auto loading = loadStoredManifests(token);
        const auto manifests = co_await std::move(loading);
        for (const auto& [key, bytes] : manifests) {
            const auto used = payloadKeysOf(decodeManifestFromStorage(bytesOf(bytes), kStoredManifestTrailerRule));
            keys.insert(used.begin(), used.end());
        }
        co_return keys;
    }

    // The report of a pass that rewrote nothing. `selectedBytes` is what the selection came to, or
    // 0 when the pass ended before one was made; `count` is the full number of retained payloads,
    // while `keys` carries just a sample of them.
    BackupEngineCompactionReport skip(const BackupEngineCompactionReport& base, std::string reason,
                                      std::uint64_t selectedBytes, std::int64_t count,
                                      std::vector<std::string> keys)
    {
        auto report = base;
        report.finishedAt = tess::now();
        report.selectedPayloadBytes = selectedBytes;
        report.skippedReason = std::move(reason);
        report.skippedPayloadCount = count;
        report.skippedPayloadKeys = std::move(keys);
        return report;
    }

    // One line per retained object in token order: the token, a NUL, the stored size and a line feed.
    static std::string layoutFingerprint(const std::map<std::string, std::int64_t>& candidates)
    {
        // The digest covers the payloads and their sizes alone. It changes when a payload is
        // added, removed or stored with another size, and stays the same when manifests change
        // around the same payloads.
        BackupEnginePayloadReferenceSizes inventory;
        for (const auto& [text, size] : candidates)
            if (auto reference = parsePayloadReferenceText(text))
                inventory[std::move(*reference)] = size;
        return payloadReferenceDigest(inventory);
    }

    // The retained layout as the bucket's manifests name it, each payload with its stored size.
    QCoro::Task<std::map<std::string, std::int64_t>> measureRetainedLayout(std::stop_token token)
    {
        auto referencing = activeReferencedKeys(token);
        const auto referenced = co_await std::move(referencing);
        std::map<std::string, std::int64_t> layout;
        for (const auto& key : referenced) {
            auto reading = env().objectMetadata(key, token);
            const auto metadata = co_await std::move(reading);
            // A payload without metadata enters with size 0, exactly as `run` enters it. The two
            // must agree, or one unchanged layout would get two fingerprints and be assessed
            // again.
            layout[reference(key)] = metadata ? metadata->size : 0;
        }
        co_return layout;
    }

    // The layout this pass last measured, so the completion record does not measure it again.
    std::optional<std::string> assessedFingerprint;

    // The completion record of a finished pass: its time and the retained layout it leaves.
    QCoro::Task<void> saveCompletion(std::chrono::system_clock::time_point finishedAt, std::stop_token token)
    {
        // Still empty when the pass neither ran an assessment nor released old storage, as after a
        // discarded transaction. In that case the layout is measured here, with one metadata read
        // per payload.
        if (!assessedFingerprint) {
            auto measuring = measureRetainedLayout(token);
            assessedFingerprint = layoutFingerprint(co_await std::move(measuring));
        }
        writeCompletion(*assessedFingerprint, finishedAt);
    }

    void writeCompletion(const std::string& fingerprint, std::chrono::system_clock::time_point finishedAt)
    {
        BackupEngineCompactionCompletionState completion;
        completion.finishedAt = std::chrono::time_point_cast<std::chrono::seconds>(finishedAt);
        completion.retainedLayoutFingerprint = fingerprint;
        // The record only spares the next pass an assessment, and a damaged one counts as none: it is
        // replaced whole, never kept as evidence that would refuse every later record.
        const auto folder = engine.engineDirectoryURL();
        std::filesystem::create_directories(folder);
        const auto bytes = encodeBackupEngineCompactionCompletionState(completion);
        writeFileAtomically((folder / kCompletionFile).lexically_normal(),
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // Held after the file was written, so a write that throws leaves the earlier completion in
        // effect here as well as on disk.
        engine.holdCompactionCompletion(completion);
    }

    // Removes the journal; false when it is still there (the failure is recorded and logged, never
    // passed off as a discarded journal).
    bool clearJournal()
    {
        using Kind = BackupEnginePersistedStateSafetyFaultKind;
        // While a compaction fault is on record the journal is what that fault refers to, so it is
        // neither removed nor forgotten.
        if (engine.persistedStateSafetyFaults.contains(Kind::compaction))
            return false;
        const auto url = journal().file();
        if (!url) {
            engine.recordPersistedStateSafetyFault(
                Kind::compaction,
                "Storage optimization journal is unreadable and was preserved: the engine folder "
                "could not be resolved.");
            logLine("The storage-optimization journal could not be removed because the engine folder could "
                    "not be "
                    "resolved; it was preserved.");
            return false;
        }
        // The file goes first and the held state second. Forgetting first would let a new run open
        // its journal over one that is still on disk and still names staged objects.
        if (engine.removePersistedStateFile(*url, Kind::compaction, "storage-optimization journal")) {
            journal().forget();
            return true;
        }
        logLine("The storage-optimization journal could not be removed and was preserved for the next pass.");
        return false;
    }

    // Deletes the hidden objects of the transaction that nothing still needs: never what an active
    // manifest names, never what a local manifest copy names (one left as the candidate because its
    // stored manifest could not be proved whole), and never what the recovery bundles protect (a
    // checkpoint may already have been broadcast for the candidate layout). When that protection cannot
    // be proved, replacements stay.
    QCoro::Task<std::vector<std::string>> deleteHiddenObjects(const Journal& held, bool checkpointMayExist,
                                                              std::stop_token token)
    {
        auto referencing = activeReferencedKeys(token);
        std::set<std::string> keep = co_await std::move(referencing);
        // Reloaded here because writing a cached manifest leaves the index stale, and an outdated
        // one would miss the names in the newest local copies.
        if (engine.manifestIndex.needsDiskRefresh())
            engine.reloadLocalManifestIndex();
        keep.merge(engine.manifestIndex.referencedPayloadKeys().keys());
        // A local cache that cannot be read may name any of them.
        bool keepReplacements = engine.manifestIndex.needsDiskRefresh();
        // Asked just when a checkpoint may exist. The query can be refused while a confirmation is
        // pending, and that would hold back replacements of an early phase that no bundle can name
        // yet.
        if (checkpointMayExist && !keepReplacements) {
            try {
                auto proving = env().recoveryProtectedObjectKeys(token);
                const auto protectedKeys = co_await std::move(proving);
                keep.insert(protectedKeys.begin(), protectedKeys.end());
            } catch (...) {
                keepReplacements = true;
            }
        }
        std::vector<std::string> targets;
        // A missing proof holds back the payload copies alone. The hidden candidate manifests
        // below remain targets, unless `keep` names them.
        if (held.replacementObjectKeysByOriginalReference && !keepReplacements)
            for (const auto& [from, to] : *held.replacementObjectKeysByOriginalReference)
                targets.push_back(to);
        if (held.candidateManifestKeysByActiveReference)
            for (const auto& [from, to] : *held.candidateManifestKeysByActiveReference)
                targets.push_back(to);
        // Sorting the texts gives each attempt the same order of deletions and of reported
        // failures.
        std::sort(targets.begin(), targets.end());
        std::vector<std::string> failures;
        std::int64_t kept = 0;
        for (const auto& text : targets) {
            const auto key = keyOf(text);
            // Both conditions are tested right before each deletion: the key must lie under the
            // hidden prefix and must be absent from `keep`. What fails either test is counted for
            // the log and left in the bucket.
            if (!key.starts_with(kHiddenPrefix) || keep.contains(key)) {
                ++kept;
                continue;
            }
            try {
                auto removal = env().deleteObject(key, token);
                co_await std::move(removal);
            } catch (...) {
                // One failed deletion does not stop the others. The failures are returned as
                // texts, and both callers keep the journal for as long as there are some.
                failures.push_back(text + ": " + describe(std::current_exception()));
            }
        }
        if (keepReplacements || kept > 0)
            logLine("Storage compaction kept " +
                    std::to_string(keepReplacements ? held.replacementObjectKeysByOriginalReference->size()
                                                    : kept) +
                    " rewritten object(s) that a recovery checkpoint or an active manifest may still name.");
        co_return failures;
    }

    // Undoes a run: the local manifests shown again as stored, the hidden objects removed and the journal
    // retired; while cleanup is owed the journal stays as it is, protecting what is left for the pass
    // that cleans it up (the storage-optimization pass records the failure). Always throws.
    QCoro::Task<void> rollback(std::exception_ptr primary,
                               const std::map<std::string, std::string>& installed, bool checkpointMayExist,
                               std::stop_token token)
    {
        // A local copy that cannot be put back would leave a candidate shown as active: the rollback stops
        // there with that error and deletes nothing, and the journal, which still names every staged
        // object, has the next pass discard them once the copies are right again.
        for (const auto& [key, bytes] : installed) {
            try {
                engine.writeCachedManifest(bytesOf(bytes), key);
            } catch (...) {
                // Reloaded before the error goes on, so the index shows the copies that were put
                // back up to this point.
                engine.reloadLocalManifestIndex();
                throw;
            }
        }
        if (!installed.empty())
            engine.reloadLocalManifestIndex();
        std::vector<std::string> failures;
        if (journal().state()) {
            // Taken by value, because the deletions are awaited and clearJournal then drops the
            // held state this would otherwise refer to.
            const Journal held = *journal().state();
            try {
                auto deleting = deleteHiddenObjects(held, checkpointMayExist, token);
                failures = co_await std::move(deleting);
            } catch (...) {
                // A failure before the first deletion, such as a manifest listing that could not
                // be read, counts as cleanup owed too: the staged objects are all still there.
                failures.push_back(describe(std::current_exception()));
            }
            if (failures.empty())
                clearJournal();
        }
        // With nothing left to clean up the caller gets the original error unchanged, so a busy
        // refusal or a network error is still recognised as such by `optimize`.
        if (failures.empty())
            std::rethrow_exception(primary);
        // Carries the text of the original error and what is still owed. `optimize` knows this
        // kind, keeps the journal's phase and queues another pass for the cleanup.
        throw BackupEngineError::compactionRollbackCleanupPending(describe(primary), failures);
    }

    // The Backup payload keys the visible Zira manifests name; none, with the reason in `refusal`, when
    // they cannot all be named (no reader while Zira knows a warped folder, an unreadable mirror file,
    // or Zira refusing to answer).
    std::optional<std::set<std::string>> warpHeldBackupPayloadKeys(std::string& refusal)
    {
        std::optional<BackupEngineWarpManifestMirror> mirror;
        try {
            mirror = engine.readWarpManifestMirror ? engine.readWarpManifestMirror() : std::nullopt;
        } catch (...) {
            refusal = "Zira manifests could not be read (" + describe(std::current_exception()) +
                      "), so every payload they may share was left in place.";
            return std::nullopt;
        }
        // Having no reader is acceptable only while no warped folder is known: the set is then
        // really empty. Otherwise its contents are unknown, and an empty set would let shared
        // payloads be moved or deleted.
        if (!mirror) {
            if (!engine.hasKnownWarpedFolders())
                return std::set<std::string>{};
            refusal = "Zira manifests cannot be read by storage compaction yet, so every payload they may "
                      "share was left in place.";
            return std::nullopt;
        }
        // A single unreadable file spoils the whole answer, because the payloads it names cannot
        // be listed.
        if (!mirror->unreadableFileNames.empty()) {
            refusal = std::to_string(mirror->unreadableFileNames.size()) +
                      " saved Zira manifest file(s) cannot be read, so every payload they may share was left "
                      "in place.";
            return std::nullopt;
        }
        std::set<std::string> keys;
        for (const auto& entry : mirror->visibleEntries) {
            if (!entry.isFile)
                continue;
            // Parts in another namespace are ignored, since compaction moves and deletes Backup
            // payloads alone.
            for (const auto& part : entry.payloadParts)
                if (part.payloadNamespace == TessellariumPayloadNamespace::backup)
                    keys.insert(part.key);
        }
        return keys;
    }

    // ---- The run ----

    QCoro::Task<BackupEngineCompactionReport> run(std::stop_token token)
    {
        // Starts a new transaction, and is called when no journal is held. Down to the point where
        // the journal is opened, each return or error leaves the bucket as it was; from there on a
        // failure goes through `rollback`. Success means staged, verified and waiting for
        // checkpoint 1, not compacted.
        BackupEngineCompactionReport base;
        base.startedAt = std::chrono::time_point_cast<std::chrono::seconds>(tess::now());
        // The utilization tests judge the storage as the daemon measures it now, not as its last periodic
        // refresh left it: one refresh first, awaited (none while the program ends or the owner freeze
        // holds; a failed one leaves the last measurement).
        {
            const auto runs = engine.runsEnvironment();
            auto refreshing = runs->requestLiveStateRefresh(true, token);
            co_await std::move(refreshing);
        }
        auto measuring = env().footprint(token);
        const auto footprint = co_await std::move(measuring);
        // Before and after get the same value, because no original payload is released during a
        // new run. The gain shows up in the daemon's figures after a later pass has deleted the
        // originals.
        base.observedHostFootprintBeforeBytes = footprint.retainedPhysicalBytes;
        base.observedHostFootprintAfterBytes = footprint.retainedPhysicalBytes;

        auto loading = loadStoredManifests(token);
        const auto manifests = co_await std::move(loading);
        std::map<std::string, BackupEngineSnapshotManifest> decoded;
        std::set<std::string> payloadKeys;
        for (const auto& [key, bytes] : manifests) {
            // A manifest that cannot be decoded ends the pass here. Going on without it would
            // rewrite a layout whose payloads are not all known.
            decoded[key] = decodeManifestFromStorage(bytesOf(bytes), kStoredManifestTrailerRule);
            const auto used = payloadKeysOf(decoded[key]);
            payloadKeys.insert(used.begin(), used.end());
        }
        std::map<std::string, std::int64_t> candidates;
        std::map<std::string, RenterdObjectMetadata> metadataByKey;
        for (const auto& key : payloadKeys) {
            auto reading = env().objectMetadata(key, token);
            const auto metadata = co_await std::move(reading);
            // Missing metadata counts as size 0: the payload stays in the count and the
            // fingerprint, but the selection passes it over.
            candidates[reference(key)] = metadata ? metadata->size : 0;
            if (metadata)
                metadataByKey[key] = *metadata;
        }
        base.candidatePayloadCount = static_cast<std::int64_t>(candidates.size());
        progress([&](BackupEngineLiveState& state) {
            state.currentCompactionCandidatePayloadCount = base.candidatePayloadCount;
        });
        // Gathered before the payloads held by a Zira are taken out, so skip reports speak of the
        // whole retained layout and not just of what could be moved.
        std::vector<std::string> candidateTexts;
        for (const auto& [text, size] : candidates)
            candidateTexts.push_back(text);
        const auto count = base.candidatePayloadCount;
        // Covers the payloads a Zira holds as well, the same set that measureRetainedLayout and
        // `release` digest. Taken after the removal below, it would not equal their fingerprints
        // for the same layout.
        const auto fingerprint = layoutFingerprint(candidates);
        assessedFingerprint = fingerprint;

        // Zira may share Backup payloads: every one a visible Zira manifest names stays where it is, and
        // when those cannot all be named nothing is rewritten.
        std::string warpRefusal;
        const auto warpHeld = warpHeldBackupPayloadKeys(warpRefusal);
        // Neither this refusal nor an inexact footprint judged the layout: the next pass over the same
        // layout assesses it, instead of taking it for one already found not worth rewriting.
        if (!warpHeld) {
            // A pass that ends without a transaction leaves no journal behind; the skips below do
            // the same. When removal fails, clearJournal has logged it and the skip still stands.
            clearJournal();
            assessedFingerprint = kLayoutNotAssessed;
            co_return skip(base, warpRefusal, 0, count, sample(candidateTexts));
        }
        for (const auto& key : *warpHeld)
            candidates.erase(reference(key));
        // Reached not just when nothing is stored, but also when a Zira names each payload there
        // is.
        if (candidates.empty()) {
            clearJournal();
            co_return skip(base, "no retained Backup or Zira payloads are available to compact.", 0, 0, {});
        }
        // The same digest means that an earlier pass judged these payloads at these sizes, and
        // judging them again would give the same answer. A backup that adds a payload changes the
        // digest and so opens the assessment again.
        if (engine.compactionCompletion() &&
            engine.compactionCompletion()->retainedLayoutFingerprint == fingerprint) {
            clearJournal();
            co_return skip(
                base,
                "the retained Backup and Zira layout has not changed since its last successful storage "
                "assessment.",
                0, count, sample(candidateTexts));
        }
        if (!footprint.isExact) {
            clearJournal();
            assessedFingerprint = kLayoutNotAssessed;
            co_return skip(
                base,
                "the unique physical slab union is not exact yet; maintenance will retry after Ziz3 Oreve "
                "metadata settles.",
                0, count, sample(candidateTexts));
        }
        const double current =
            currentSlabUtilization(footprint.logicalObjectBytes, footprint.uniquePhysicalBytes);
        // Tested against the whole measured storage, before a selection is made, so that a bucket
        // that is well packed costs no further work.
        if (footprint.uniquePhysicalBytes > 0 && current >= limits.skipUtilization) {
            clearJournal();
            co_return skip(base,
                           "retained Backup and Zira storage is already " +
                               std::to_string(roundedPercent(current)) + "% utilized.",
                           0, count, sample(candidateTexts));
        }
        const auto selection =
            selectCompactionCandidates(candidates, limits.maximumPayloadCount, limits.maximumPayloadBytes);
        // With a positive floor this also ends a pass in which not one payload fitted the limits,
        // as the total is then 0.
        if (selection.totalBytes < limits.rewriteFloorBytes) {
            clearJournal();
            co_return skip(base,
                           "compactable Backup and Zira payloads are below the slab-efficient rewrite floor.",
                           selection.totalBytes, count, sample(candidateTexts));
        }
        // The scheduled pass follows a backup that has just broadcast its own checkpoint: staging now would
        // upload the whole batch only to be refused at checkpoint 1 and rolled back. The journal is left as
        // it is, and the layout counts as not assessed, so that a later pass tries again.
        {
            auto asking = env().isNewerRecoveryCheckpointConfirming(token);
            if (co_await std::move(asking)) {
                assessedFingerprint = kLayoutNotAssessed;
                co_return skip(base,
                               "a current seed-recovery checkpoint is still confirming; compaction will retry "
                               "during a later idle maintenance pass.",
                               selection.totalBytes, count, sample(candidateTexts));
            }
        }

        // Inspection: every selected payload's shape must be proved before anything is written.
        progress([&](BackupEngineLiveState& state) {
            state.currentCompactionSelectedPayloadCount = static_cast<std::int64_t>(selection.selected.size());
            state.currentCompactionSelectedBytes = static_cast<std::int64_t>(selection.totalBytes);
        });
        show("Inspecting", Presentation::inspecting, 0.02);
        // One identifier for the transaction groups its staged keys, and each object gets a random
        // name below it. A second attempt therefore does not write over objects that an earlier
        // one left behind.
        const std::string transaction = freshIdentifier();
        std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> logicalByShape;
        std::map<std::string, std::string> replacements;
        std::map<std::string, RenterdUploadRedundancySettings> shapes;
        for (const auto& [text, size] : selection.selected) {
            const auto found = metadataByKey.find(keyOf(text));
            const auto shape =
                found == metadataByKey.end() ? std::nullopt : uniformRedundancyShape(found->second);
            // Fails when the metadata is missing or shows no single shape. The replacement must be
            // stored with the protection the original had, and there is no default to fall back
            // on. The journal is not open yet, so there is nothing to undo.
            if (!shape)
                fail("Could not prove the original protection shape for " + text + ".");
            // Summed per shape because the projection packs each shape on its own: 60 and 40 bytes
            // at 10-of-30 become one group of 100, while a payload at 10-of-40 starts another.
            logicalByShape[{shape->minShards, shape->totalShards}] += static_cast<std::uint64_t>(size);
            replacements[text] = reference(kHiddenPrefix + transaction + "/payloads/" + freshIdentifier());
            shapes[text] = *shape;
        }
        const auto projected = projectedCompactionPhysicalBytes(logicalByShape, limits.slabBytes);
        if (!projected)
            fail("The projected storage of the rewritten payloads cannot be computed.");
        // The utilization the selected payloads would have once rewritten. 100 logical bytes
        // projected onto 360 physical ones give 0.28; with a current utilization of 0.10 the gain
        // is 0.18, and that is what the threshold is compared with.
        const double projectedUtilization =
            *projected == 0 ? 0 : static_cast<double>(selection.totalBytes) / static_cast<double>(*projected);
        const double gain = projectedUtilization - current;
        // Compared as a fraction, while the message shows a rounded percentage. A gain just under
        // the threshold can therefore be reported with the threshold's own number.
        if (gain < limits.minimumGain) {
            clearJournal();
            co_return skip(base,
                           "projected unique-slab utilization gain is only " +
                               std::to_string(roundedPercent(gain)) + "%, below the rewrite threshold.",
                           selection.totalBytes, count, sample(candidateTexts));
        }

        // Opening the journal: the whole plan is saved before any object is written.
        Journal opened;
        opened.startedAt = base.startedAt;
        // The same moment as the start, which meets the rule that the update time does not precede
        // it.
        opened.updatedAt = base.startedAt;
        for (const auto& [text, size] : selection.selected)
            opened.selectedBackupPayloadKeys.push_back(text);
        opened.selectedPayloadBytes = selection.totalBytes;
        opened.transactionID = transaction;
        opened.replacementObjectKeysByOriginalReference = replacements;
        // The original shapes are saved because a later pass needs them: after a restart the
        // journal is the only place `activate` takes them from.
        opened.originalRedundancyByObjectReference = shapes;
        opened.recoveryCheckpointRedundancySettings =
            RenterdUploadRedundancySettings{10, env().checkpointTotalShards()};
        journal().replace(opened);

        // Filled by stageAndSecure through references, so that after an error they tell how far it
        // got. `installed` holds the earlier bytes of the local copies it replaced, and
        // checkpointMayExist turns true just before the first checkpoint is requested.
        std::map<std::string, std::string> installed;
        bool checkpointMayExist = false;
        std::vector<std::filesystem::path> stagingFiles;
        // The exception is carried out of the handler, because a coroutine cannot await inside a
        // catch block and the rollback has to await. The other steps that recover from an error by
        // awaiting use the same pattern.
        std::exception_ptr failure;
        try {
            recordPhase(Phase::downloading);
            auto staging = stageAndSecure(selection, manifests, decoded, installed, checkpointMayExist,
                                          stagingFiles, token);
            co_await std::move(staging);
        } catch (...) {
            failure = std::current_exception();
        }
        // The local files are dropped after success and failure alike; later passes read the
        // staged objects from the bucket.
        removeStagingFiles(stagingFiles);
        if (failure) {
            // This always ends in a throw, so the report below is reached just by a run whose
            // staging succeeded.
            auto undoing = rollback(failure, installed, checkpointMayExist, token);
            co_await std::move(undoing);
        }
        logLine("Compaction candidates are durable and verified; recovery checkpoint 1 of 2 was broadcast "
                "and will be "
                "confirmed by background maintenance.");
        auto report = base;
        report.finishedAt = tess::now();
        report.selectedPayloadBytes = selection.totalBytes;
        // The active layout has not changed yet, so the report is still a skip. Its reason starts
        // with `Deferred:`, and its skipped payloads are the ones left out of the batch.
        report.skippedReason = kDeferredAtCheckpoint1;
        report.skippedPayloadCount = static_cast<std::int64_t>(selection.notSelected.size());
        report.skippedPayloadKeys = sample(selection.notSelected);
        co_return report;
    }

    // A rewritten manifest on its way into the bucket: the key it will replace, the hidden key it
    // is staged under, its encoded bytes and the protection shape of the object it replaces. The
    // bytes stay in memory, since the later comparison is made against exactly these.
    struct Candidate {
        std::string active;
        std::string candidateKey;
        std::string bytes;
        RenterdUploadRedundancySettings shape;
    };

    // One selected payload, downloaded into its staging file; the replacement is uploaded from that file
    // and read back into the second one.
    struct StagedPayload {
        std::string original;
        std::string replacement;
        std::int64_t size = 0;
        // What the download really produced, while `size` is what the stored metadata promised.
        // The two are equal for each payload that reaches the staged list.
        std::uint64_t bytes = 0;
        RenterdUploadRedundancySettings redundancy;
        std::filesystem::path downloadFile;
        std::filesystem::path verifyFile;
        // The SHA-256 of the downloaded original. The replacement is held against it after it has
        // been uploaded and read back.
        std::string originalChecksum;
    };

    // A fresh file name in the engine's compaction staging folder, which launch sweeps; no file is made.
    std::filesystem::path makeStagingPayloadFile()
    {
        const auto folder = (engine.engineDirectoryURL() / "CompactionStaging").lexically_normal();
        std::filesystem::create_directories(folder);
        return folder / (UUID::random().uuidString() + ".payload");
    }
    // Uses the form of remove that does not throw. A verification file that was not written
    // because the pass stopped early is no error, and a file that cannot be removed must not hide
    // how the pass itself ended.
    static void removeStagingFiles(const std::vector<std::filesystem::path>& files)
    {
        for (const auto& file : files) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    }

    // Shows an upload's progress: the payload's own fraction, the bytes processed with it, and the overall
    // fraction over the upload stretch, 0.26 to 0.5. It holds the compaction only weakly: once it is gone
    // (and the engine with it) a late report changes nothing.
    std::shared_ptr<const bool> lifetime = std::make_shared<const bool>(true);
    std::function<void(std::int64_t, std::int64_t)> transferProgress(std::uint64_t before, std::uint64_t selected)
    {
        return [alive = std::weak_ptr<const bool>(lifetime), needs = &engine, before,
                selected](std::int64_t done, std::int64_t toDo) {
            // Tested before `needs` is touched, since that pointer refers to a member of this
            // object and is valid just as long as the token lives.
            if (alive.expired())
                return;
            const auto sent = static_cast<std::uint64_t>(std::max<std::int64_t>(done, 0));
            const auto processed = before + sent;
            needs->changeLiveState([&](BackupEngineLiveState& state) {
                // A transfer that reports no length shows 0 instead of dividing by it.
                state.currentCompactionPayloadPhaseFraction =
                    toDo < 1 ? 0.0 : std::min(1.0, static_cast<double>(sent) / static_cast<double>(toDo));
                state.currentCompactionProcessedBytes = static_cast<std::int64_t>(processed);
                // Worked through: with 100 bytes selected, 40 uploaded earlier and 10 sent by now,
                // the value is 0.26 + 0.24 × 50 / 100 = 0.38. The minimum keeps it at 0.5 when
                // more is reported than was selected.
                state.currentCompactionOverallProgressFraction =
                    0.26 + 0.24 * static_cast<double>(std::min(selected, processed)) /
                               static_cast<double>(std::max<std::uint64_t>(selected, 1));
            });
        };
    }

    // Takes a new transaction from the opened journal to the request for checkpoint 1: download,
    // rewrite the manifests, upload, secure, verify, show the candidates locally, request the
    // checkpoint. The phases are recorded along the way, so a pass that dies in between is
    // discarded by the next one. No active object in the bucket is changed here. The last three
    // reference parameters are how `run` learns what must be undone.
    QCoro::Task<void> stageAndSecure(const BackupEngineCompactionSelection& selection,
                                     const std::map<std::string, std::string>& manifests,
                                     const std::map<std::string, BackupEngineSnapshotManifest>& decoded,
                                     std::map<std::string, std::string>& installed, bool& checkpointMayExist,
                                     std::vector<std::filesystem::path>& stagingFiles, std::stop_token token)
    {
        // By value, because each recordPhase replaces the held journal while `replacements` goes
        // on referring into this copy.
        const Journal plan = *journal().state();
        const auto& replacements = *plan.replacementObjectKeysByOriginalReference;
        const auto total = selection.totalBytes;
        // The journal's text pairs as reference pairs, the form in which the manifests are
        // rewritten further down.
        std::unordered_map<TessellariumPayloadReference, TessellariumPayloadReference,
                           TessellariumPayloadReferenceHash>
            rewrite;
        for (const auto& [from, to] : replacements)
            rewrite[{TessellariumPayloadNamespace::backup, keyOf(from)}] = {
                TessellariumPayloadNamespace::backup, keyOf(to)};

        // Downloads: every selected payload into a staging file of its own, checked against its stored
        // size and hashed, one at a time. Nothing of a payload is held in memory.
        std::vector<StagedPayload> staged;
        std::uint64_t downloaded = 0;
        for (const auto& [text, size] : selection.selected) {
            const auto found = replacements.find(text);
            const auto shape = plan.originalRedundancyByObjectReference->find(text);
            // Both maps were filled from this same selection. A gap means that plan and selection
            // do not belong together, and the payload is not even downloaded.
            if (found == replacements.end() || shape == plan.originalRedundancyByObjectReference->end())
                fail("The versioned replacement plan is incomplete.");
            StagedPayload payload;
            payload.original = text;
            payload.replacement = found->second;
            payload.size = size;
            payload.redundancy = shape->second;
            payload.downloadFile = makeStagingPayloadFile();
            payload.verifyFile = makeStagingPayloadFile();
            // Registered before the download starts, so that the partial file of an interrupted
            // download is removed as well.
            stagingFiles.push_back(payload.downloadFile);
            stagingFiles.push_back(payload.verifyFile);
            const auto index = static_cast<std::int64_t>(staged.size());
            progress([&](BackupEngineLiveState& state) {
                state.currentCompactionPayloadKey = text;
                state.currentCompactionPayloadBytes = std::max<std::int64_t>(0, size);
                state.currentCompactionProcessedPayloadCount = index;
                state.currentCompactionProcessedBytes = static_cast<std::int64_t>(downloaded);
            });
            // Downloads fill the stretch from 0.04 to 0.24: with half the selected bytes
            // downloaded the value is 0.14.
            show("Downloading", Presentation::downloading, 0.04 + 0.2 * share(downloaded, total));
            auto download = env().downloadObjectToFile(keyOf(text), payload.downloadFile, size, token);
            co_await std::move(download);
            payload.bytes = std::filesystem::file_size(payload.downloadFile);
            // A file shorter or longer than the metadata promised stops the pass here, before its
            // hash could become the measure for the replacement.
            if (static_cast<std::int64_t>(payload.bytes) != size)
                fail("Downloaded " + std::to_string(payload.bytes) + " byte(s), expected " + std::to_string(size) +
                     " for " + text + ".");
            payload.originalChecksum = sha256HexOfFile(payload.downloadFile);
            downloaded += payload.bytes;
            staged.push_back(std::move(payload));
            progress([&](BackupEngineLiveState& state) {
                state.currentCompactionProcessedPayloadCount = index + 1;
                state.currentCompactionProcessedBytes = static_cast<std::int64_t>(downloaded);
                state.currentCompactionPayloadPhaseFraction = 0;
                state.currentCompactionOverallProgressFraction = 0.04 + 0.2 * share(downloaded, total);
            });
        }

        // Candidate manifests: every loaded manifest, rewritten to the replacements and stored with the
        // shape of the manifest object it will replace. One that names no selected payload gets its
        // candidate too, so that activation and its verification prove the whole layout, not a part.
        std::vector<Candidate> candidates;
        std::map<std::string, std::string> candidatePlan;
        auto redundancy = *plan.originalRedundancyByObjectReference;
        for (const auto& [key, manifest] : decoded) {
            auto reading = env().objectMetadata(key, token);
            const auto metadata = co_await std::move(reading);
            // A manifest that has left the bucket since it was loaded has no metadata and so no
            // shape, and stops the pass in the same way. Staging it anyway would prepare the
            // return of a removed snapshot.
            const auto shape = metadata ? uniformRedundancyShape(*metadata) : std::nullopt;
            if (!shape)
                fail("Could not prove the protection shape for backup manifest " + key + ".");
            Candidate candidate;
            candidate.active = key;
            candidate.candidateKey =
                kHiddenPrefix + *plan.transactionID + "/manifests/backup/" + freshIdentifier();
            // Encoded once and used throughout: these bytes are uploaded, compared after the
            // read-back, written to the local cache and handed to the checkpoint. Encoding again
            // at each step would make the comparison depend on the encoder.
            candidate.bytes = textOf(encodeManifestForStorage(manifest.replacingPayloadReferences(rewrite)));
            candidate.shape = *shape;
            candidatePlan[reference(key)] = reference(candidate.candidateKey);
            // The manifests' shapes join those of the payloads in the journal, where `activate`
            // looks them up by the active reference in a later pass.
            redundancy[reference(key)] = *shape;
            candidates.push_back(std::move(candidate));
        }
        // Saved before the first upload, so that each hidden key about to be written is already
        // named when a pass has to clean up.
        recordPhase(Phase::uploading, [&](Journal& next) {
            next.candidateManifestKeysByActiveReference = candidatePlan;
            next.originalRedundancyByObjectReference = redundancy;
        });

        // Uploads, one protection shape after the other (fewest minimum shards first, then fewest total):
        // the shape's replacements from their staging files, then its candidate manifests, so that what
        // shares a shape is packed into the daemon's slabs together.
        progress([](BackupEngineLiveState& state) {
            state.currentCompactionProcessedPayloadCount = 0;
            state.currentCompactionProcessedBytes = 0;
            state.currentCompactionPayloadPhaseFraction = 0;
        });
        // The ordering of the set gives the sequence described above and visits each shape once:
        // 10-of-30, then 10-of-40, then 20-of-30.
        std::set<std::pair<std::int64_t, std::int64_t>> shapes;
        for (const auto& payload : staged)
            shapes.emplace(payload.redundancy.minShards, payload.redundancy.totalShards);
        for (const auto& candidate : candidates)
            shapes.emplace(candidate.shape.minShards, candidate.shape.totalShards);
        // Counts payload bytes alone. Candidate manifests leave both counters as they are, so the
        // figures shown end at the selected total.
        std::uint64_t uploaded = 0;
        std::int64_t done = 0;
        for (const auto& [minShards, totalShards] : shapes) {
            const RenterdUploadRedundancySettings group{minShards, totalShards};
            for (const auto& payload : staged) {
                if (payload.redundancy != group)
                    continue;
                progress([&](BackupEngineLiveState& state) {
                    state.currentCompactionPayloadKey = payload.replacement;
                    state.currentCompactionPayloadPhaseFraction = 0;
                });
                // No overall fraction is given, because transferProgress moves it as the bytes go
                // out and a fixed value here would make it jump.
                show("Uploading", Presentation::uploading, std::nullopt);
                auto upload = env().uploadObjectFile(keyOf(payload.replacement), payload.downloadFile, payload.size,
                                                     group, transferProgress(uploaded, total), token);
                co_await std::move(upload);
                // Advanced after the upload has finished, so the next payload's progress starts
                // from whole payloads and does not count the bytes of this one twice.
                uploaded += payload.bytes;
                ++done;
                progress([&](BackupEngineLiveState& state) {
                    state.currentCompactionProcessedPayloadCount = done;
                    // Every payload processed here was written under its replacement key.
                    state.currentCompactionRewrittenPayloadCount = done;
                    state.currentCompactionProcessedBytes = static_cast<std::int64_t>(uploaded);
                    state.currentCompactionPayloadPhaseFraction = 0;
                });
            }
            for (const auto& candidate : candidates) {
                if (candidate.shape != group)
                    continue;
                progress([&](BackupEngineLiveState& state) {
                    state.currentCompactionPayloadKey = reference(candidate.candidateKey);
                });
                show("Candidate manifests", Presentation::candidateManifests, std::nullopt);
                auto upload = env().uploadObject(candidate.candidateKey, candidate.bytes, candidate.shape, token);
                co_await std::move(upload);
            }
        }
        // From securing on the journal names every replacement written, in the order they were staged.
        recordPhase(Phase::securing, [&](Journal& next) {
            next.rewrittenBackupPayloadKeys.clear();
            for (const auto& payload : staged)
                next.rewrittenBackupPayloadKeys.push_back(payload.replacement);
        });
        progress([&](BackupEngineLiveState& state) {
            state.currentCompactionProcessedPayloadCount = static_cast<std::int64_t>(selection.selected.size());
            state.currentCompactionProcessedBytes = static_cast<std::int64_t>(total);
            state.currentCompactionPayloadPhaseFraction = 0;
        });
        show("Securing candidates", Presentation::securing, 0.52);
        // Securing: nothing is verified while it may still sit in the daemon's local buffers.
        std::vector<std::string> toSecure;
        for (const auto& payload : staged)
            toSecure.push_back(keyOf(payload.replacement));
        for (const auto& candidate : candidates)
            toSecure.push_back(candidate.candidateKey);
        if (!toSecure.empty()) {
            auto securing = env().secureObjects(std::move(toSecure), token);
            co_await std::move(securing);
        }
        recordPhase(Phase::verifying);
        progress([](BackupEngineLiveState& state) {
            state.currentCompactionProcessedPayloadCount = 0;
            state.currentCompactionProcessedBytes = 0;
            state.currentCompactionPayloadPhaseFraction = 0;
        });
        show("Verifying candidates", Presentation::verifying, 0.52);

        // Verifying: every replacement is read back from the daemon into its second staging file and
        // compared with the original's digest, every candidate read back and compared byte for byte.
        std::uint64_t verifiedBytes = 0;
        std::int64_t verified = 0;
        for (const auto& payload : staged) {
            const auto& expected = payload.redundancy;
            progress([&](BackupEngineLiveState& state) { state.currentCompactionPayloadKey = payload.replacement; });
            auto reading = env().objectMetadata(keyOf(payload.replacement), token);
            const auto metadata = co_await std::move(reading);
            // The comparison is with an optional, so a replacement whose slabs show no single
            // shape fails it just as one with another shape does.
            if (!metadata || uniformRedundancyShape(*metadata) != expected)
                fail("Versioned replacement " + payload.replacement + " did not retain " +
                     std::to_string(expected.minShards) + "-of-" + std::to_string(expected.totalShards) +
                     " protection.");
            auto readBack = env().downloadObjectToFile(keyOf(payload.replacement), payload.verifyFile, payload.size,
                                                       token);
            co_await std::move(readBack);
            // Compared with the digest of the original as it was downloaded, which covers the
            // upload, the storage and the read-back in one test.
            if (sha256HexOfFile(payload.verifyFile) != payload.originalChecksum)
                fail("Versioned replacement " + payload.replacement + " failed byte verification.");
            verifiedBytes += payload.bytes;
            ++verified;
            progress([&](BackupEngineLiveState& state) {
                state.currentCompactionProcessedPayloadCount = verified;
                state.currentCompactionProcessedBytes = static_cast<std::int64_t>(verifiedBytes);
                // Verification moves the value from 0.6 to 0.7: with half the bytes read back it
                // shows 0.65.
                state.currentCompactionOverallProgressFraction =
                    0.6 + 0.1 * static_cast<double>(verifiedBytes) /
                              static_cast<double>(std::max<std::uint64_t>(total, 1));
            });
        }
        show("Verifying manifests", Presentation::verifying, std::nullopt);
        for (const auto& candidate : candidates) {
            auto reading = env().objectMetadata(candidate.candidateKey, token);
            const auto metadata = co_await std::move(reading);
            // The shape is tested first, so a candidate stored with the wrong protection is not
            // downloaded as well.
            bool durable = metadata && uniformRedundancyShape(*metadata) == candidate.shape;
            if (durable) {
                auto readBack = env().downloadObject(candidate.candidateKey, token);
                durable = co_await std::move(readBack) == candidate.bytes;
            }
            if (!durable)
                fail("Candidate manifest " + reference(candidate.candidateKey) +
                     " failed durability or byte verification.");
        }
        progress([&](BackupEngineLiveState& state) {
            state.currentCompactionProcessedPayloadCount = static_cast<std::int64_t>(selection.selected.size());
            state.currentCompactionProcessedBytes = static_cast<std::int64_t>(total);
        });
        recordPhase(Phase::replacementsDurable);
        // Recorded before the checkpoint is requested. This is the phase from which `resume`
        // assumes that a checkpoint may exist, so a pass cut off during the request makes the next
        // one ask what recovery protects before it deletes replacements.
        recordPhase(Phase::candidateManifestsDurable);

        // The local cache shows the candidate layout under the active keys from here on.
        std::map<std::string, std::string> overrides;
        for (const auto& candidate : candidates) {
            // The earlier bytes are noted before the copy is overwritten, so `rollback` can also
            // put right a write that failed partway.
            installed[candidate.active] = manifests.at(candidate.active);
            engine.writeCachedManifest(bytesOf(candidate.bytes), candidate.active);
            // Hands the checkpoint the candidate bytes under the active keys, since the bucket
            // still holds the old manifests there.
            overrides[candidate.active] = candidate.bytes;
        }

        // Recovery checkpoint 1 of 2 covers the candidate layout before anything active changes.
        show("Recovery checkpoint 1 of 2", Presentation::recoveryCheckpoint, 0.72, 1);
        // Set before the request, not after it: a call that ends in an error may already have
        // broadcast its checkpoint, and the rollback must then respect what that checkpoint names.
        checkpointMayExist = true;
        const auto shape = *plan.recoveryCheckpointRedundancySettings;
        auto checkpoint =
            env().createRecoveryCheckpoint(overrides, shape.minShards, shape.totalShards, token);
        const auto generation = co_await std::move(checkpoint);
        // Generations count from 1, so 0 stands for "none created" and must not be recorded as a
        // checkpoint to wait for.
        if (generation < 1)
            fail("No recovery checkpoint could be created for the candidate layout.");
        recordPhase(Phase::preActivationCheckpointPending,
                    [&](Journal& next) { next.preActivationRecoveryGeneration = generation; });
    }

    // ---- What the stored layout proves ----

    [[noreturn]] static void mismatch()
    {
        throw BackupEngineError::stageFailed(
            kRecoveryStage, "An activated manifest did not match its remote-durable candidate.");
    }

    // Rethrows the stored exception to look at its type and kind; an exception of another type is
    // simply not a match. The pointer has to hold an exception, which is why callers with an
    // optional failure test it first.
    static bool isEngineError(const std::exception_ptr& failure, BackupEngineError::Kind kind)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const BackupEngineError& error) {
            return error.kind() == kind;
        } catch (...) {
            return false;
        }
    }
    static bool isRotationPending(const std::exception_ptr& failure)
    {
        return isEngineError(failure, BackupEngineError::Kind::recoveryCheckpointRotationPending);
    }

    // The first problem with the objects a manifest names: each must be stored with the size the manifest
    // gives it and, when it holds bytes, be backed by enough host shards. None when every one is. One
    // metadata read per object, in reference order, stopping at the first problem.
    QCoro::Task<std::optional<std::string>>
    payloadDurabilityFailure(const BackupEngineSnapshotManifest& manifest, std::stop_token token)
    {
        // The parts are gathered by reference before the bucket is asked, so an object that
        // several entries name costs one metadata read. A problem found while gathering is
        // returned without asking the bucket at all.
        TessellariumPayloadReferenceSizeMap expected;
        for (const auto& entry : manifest.entries) {
            if (entry.kind != BackupEngineSnapshotEntryKind::file)
                continue;
            for (const auto& part : entry.sortedPayloadParts())
                if (auto problem = recordPayloadReferenceSize(
                        part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup), part.key,
                        part.size, false, expected))
                    co_return problem;
        }
        std::vector<std::pair<TessellariumPayloadReference, std::int64_t>> ordered(expected.begin(),
                                                                                   expected.end());
        // Sorted because the gathered map is not relied on for an order; the same damage is then
        // reported in the same way each time.
        sortPayloadReferenceSizes(ordered);
        for (const auto& [payload, size] : ordered) {
            const auto text = payloadReferenceText(payload);
            // Compaction reads nothing back from the Zira bucket yet, so a part there cannot be proved
            // stored.
            if (payload.payloadNamespace != TessellariumPayloadNamespace::backup)
                co_return "payload " + text +
                    " is in the Zira bucket, which storage compaction cannot read yet";
            auto reading = env().objectMetadata(payload.key, token);
            const auto metadata = co_await std::move(reading);
            if (!metadata)
                co_return "payload " + text + " is missing";
            // The size comes from the manifest, not from the journal, so an object that was
            // replaced by one of another length is noticed here.
            if (metadata->size != size)
                co_return "payload " + text + " has size " + std::to_string(metadata->size) + ", expected " +
                    std::to_string(size);
            if (size > 0 && !makeRecoveryObjectMetadataRecord(*metadata).isFullyBackedByRemoteShards)
                co_return "payload " + text + " is not fully durable on remote hosts";
        }
        co_return std::nullopt;
    }

    // The stored manifest becomes the local copy once every payload it names is proved stored; otherwise
    // the log says why and the local copy stays as it is. False when it was skipped.
    QCoro::Task<bool> installDurableActiveManifest(const std::string& bytes, const std::string& key,
                                                   std::stop_token token)
    {
        // Decoded before the local write, so bytes that are not a manifest cannot replace a local
        // copy.
        const auto manifest = decodeManifestFromStorage(bytesOf(bytes), kStoredManifestTrailerRule);
        auto checking = payloadDurabilityFailure(manifest, token);
        if (const auto problem = co_await std::move(checking)) {
            logLine("Skipped incomplete active backup manifest " + key +
                    " during compaction recovery because " + *problem + ".");
            co_return false;
        }
        engine.writeCachedManifest(bytesOf(bytes), key);
        co_return true;
    }

    // ---- The resume ----

    static BackupEngineCompactionResumeOutcome deferred(std::string message)
    {
        return {BackupEngineCompactionResumeOutcomeKind::deferred, std::move(message), {}};
    }

    // For a journal and a bucket that contradict each other. The fault is recorded before the
    // throw, and while it stands clearJournal refuses to remove the journal.
    [[noreturn]] void safetyStop(const std::string& sentence)
    {
        engine.recordPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind::compaction,
                                               "Storage optimization journal is unsafe and was preserved: " +
                                                   sentence);
        throw BackupEngineError::stageFailed(kRecoveryStage, sentence);
    }

    // A transaction that never reached activation: the local copies of its active manifests are put back
    // in line with the stored ones (each only once its payloads are proved stored), its hidden objects go
    // but for what an active manifest, a local copy or a checkpoint still names, and the journal is
    // removed. A journal that cannot be removed is reported as a wait, never as discarded.
    QCoro::Task<BackupEngineCompactionResumeOutcome> discardBeforeActivation(bool checkpointMayExist,
                                                                             std::string logMessage,
                                                                             std::string message,
                                                                             std::stop_token token)
    {
        const Journal held = *journal().state();
        if (held.candidateManifestKeysByActiveReference) {
            for (const auto& [active, candidate] : *held.candidateManifestKeysByActiveReference) {
                const auto key = keyOf(active);
                auto reading = env().objectMetadata(key, token);
                // A manifest no longer in the bucket is passed over: there is nothing to put back,
                // and a copy made from the candidate would bring back a removed snapshot.
                if (!co_await std::move(reading))
                    continue;
                auto download = env().downloadObject(key, token);
                const auto bytes = co_await std::move(download);
                auto installing = installDurableActiveManifest(bytes, key, token);
                (void)co_await std::move(installing);
            }
            // Comes before the deletion below, which learns from the index what the local copies
            // name. A copy that still is the candidate then protects the replacements it points
            // to.
            engine.reloadLocalManifestIndex();
        }
        auto deleting = deleteHiddenObjects(held, checkpointMayExist, token);
        const auto failures = co_await std::move(deleting);
        if (!failures.empty()) {
            // The journal stays, marked failed and listing what could not be deleted, so that a
            // later pass still knows the staged objects. Removing it here would leave them without
            // a record.
            recordPhase(Phase::failed, [&](Journal& next) { next.failedPayloads = failures; });
            co_return deferred("Storage optimization cleanup is still owed for " +
                               std::to_string(failures.size()) + " staged object(s); it will be retried.");
        }
        logLine(logMessage);
        // The log line above concerns the staged objects, which are dealt with at this point. The
        // outcome still says deferred when the journal file remains, since the next launch would
        // take that file for an open transaction.
        if (!clearJournal())
            co_return deferred("The storage-optimization journal could not be removed and was preserved.");
        co_return BackupEngineCompactionResumeOutcome{
            BackupEngineCompactionResumeOutcomeKind::discarded, message, {}};
    }

    // The active manifests the journal means to replace that the bucket no longer holds, in plan order.
    QCoro::Task<std::vector<std::string>> staleActiveManifests(std::stop_token token)
    {
        std::vector<std::string> stale;
        const Journal held = *journal().state();
        if (!held.candidateManifestKeysByActiveReference)
            co_return stale;
        for (const auto& [active, candidate] : *held.candidateManifestKeysByActiveReference) {
            // Reads the bucket and not the local index, whose copies may still be the candidates
            // that staging wrote under the active keys.
            auto reading = env().objectMetadata(keyOf(active), token);
            if (!co_await std::move(reading))
                stale.push_back(active);
        }
        co_return stale;
    }

    static BackupEngineCompactionResumeOutcome supersededReleased()
    {
        return {BackupEngineCompactionResumeOutcomeKind::discarded,
                "Recovered a superseded storage-optimization journal without deleting current data.",
                {}};
    }

    // A failed transaction whose active manifests are not all current any more (newer backups, retention or
    // a deletion replaced them) is not carried on: its journal is released once a confirmed recovery
    // checkpoint protects the current layout. Nothing is deleted here; releasing the journal only ends the
    // protection of its staged objects, which the cleanups that remove unprotected objects then take
    // (never what a manifest or a retained checkpoint names). None while every active manifest it names is
    // current: the resume carries the failed journal on as usual.
    QCoro::Task<std::optional<BackupEngineCompactionResumeOutcome>>
    recoverSupersededJournal(std::stop_token token)
    {
        const Journal held = *journal().state();
        // A journal that failed before it planned its candidate manifests was not going to replace
        // any, so it cannot be superseded and the ordinary resume deals with it.
        if (!held.candidateManifestKeysByActiveReference ||
            held.candidateManifestKeysByActiveReference->empty())
            co_return std::nullopt;
        if (engine.manifestIndex.needsDiskRefresh())
            engine.reloadLocalManifestIndex();
        const auto& current = engine.manifestIndex.manifestsByKey();
        // Zira manifests are not read here yet, so a Zira reference never counts as current.
        const bool superseded =
            std::any_of(held.candidateManifestKeysByActiveReference->begin(),
                        held.candidateManifestKeysByActiveReference->end(), [&](const auto& pair) {
                            // One manifest that is no longer current is enough, because activation
                            // would write it back. A text that does not parse counts as not
                            // current.
                            const auto parsed = parsePayloadReferenceText(pair.first);
                            return !parsed ||
                                   parsed->payloadNamespace != TessellariumPayloadNamespace::backup ||
                                   !current.contains(parsed->key);
                        });
        if (!superseded)
            co_return std::nullopt;
        // Every snapshot went and Zira knows no warped folder: no current layout is left for a checkpoint
        // to protect, so the journal is let go at once and nothing is deleted.
        if (current.empty() && !engine.hasKnownWarpedFolders()) {
            logLine("Abandoned a superseded failed storage-optimization journal after all protected content had "
                    "already been intentionally removed; no remote object was deleted by recovery.");
            if (!clearJournal())
                co_return deferred("The storage-optimization journal could not be removed and was preserved.");
            engine.refreshLastErrorPresentation();
            co_return supersededReleased();
        }
        std::optional<std::int64_t> generation;
        std::exception_ptr failure;
        try {
            auto refreshing = env().refreshCurrentLayoutCheckpoint(token);
            generation = co_await std::move(refreshing);
        } catch (...) {
            failure = std::current_exception();
        }
        // An earlier checkpoint that still has to confirm is a reason to wait, not a failure. The
        // journal is left as it is, and the next pass asks for the checkpoint again.
        if (failure && isRotationPending(failure)) {
            engine.refreshLastErrorPresentation();
            logLine(
                "A failed storage-optimization transaction was superseded by current manifests and is safely "
                "waiting for their existing recovery checkpoint.");
            co_return deferred("A superseded storage-optimization transaction is safely waiting for the "
                               "current recovery checkpoint.");
        }
        if (failure)
            std::rethrow_exception(failure);
        if (!generation || *generation < 1)
            throw BackupEngineError::stageFailed(
                kRecoveryStage, "A current-layout recovery checkpoint could not be created before "
                                "abandoning the superseded transaction.");
        const auto number = std::to_string(*generation);
        // The journal held now records the checkpoint it waits for, its failure text gone. With none held
        // any more nothing is written: a journal without its plan is not a valid one, and without a
        // journal nothing is left whose protection waits for the checkpoint.
        if (!journal().state())
            co_return supersededReleased();
        // The phase stays failed, so the next pass comes back to this method first. Storing the
        // generation in the post-activation slot also rules out the activation route in `resume`,
        // which requires that slot to be empty.
        recordPhase(Phase::failed, [&](Journal& next) {
            next.failedPayloads.clear();
            next.postActivationRecoveryGeneration = *generation;
        });
        auto confirming = env().isRecoveryCheckpointConfirmed(*generation, token);
        const bool confirmed = co_await std::move(confirming);
        auto listing = env().listedRecoveryGenerations(token);
        const auto listed = co_await std::move(listing);
        // Both are needed: a confirmed checkpoint whose bundle is no longer listed could not bring
        // the current layout back.
        if (confirmed && listed.contains(*generation)) {
            logLine(
                "Released a superseded failed storage-optimization journal after confirmed current-layout "
                "recovery checkpoint " +
                number + "; no current object was deleted.");
            if (!clearJournal())
                co_return deferred(
                    "The storage-optimization journal could not be removed and was preserved.");
            engine.refreshLastErrorPresentation();
            co_return supersededReleased();
        }
        engine.refreshLastErrorPresentation();
        logLine(
            "A failed storage-optimization transaction was superseded by current manifests; current recovery "
            "checkpoint " +
            number + " will be confirmed in the background before its journal is released.");
        co_return deferred(
            "A superseded storage-optimization transaction is safely waiting for current recovery "
            "checkpoint " +
            number + ".");
    }

    // Checkpoint 2 of 2, when its own is still unconfirmed: a newer fully confirmed checkpoint whose bundle,
    // opened through the wallet's confirmed anchors, retains every activated manifest serves instead.
    QCoro::Task<std::optional<std::int64_t>> newerCheckpointCoveringActivatedManifests(std::int64_t pending,
                                                                                       std::stop_token token)
    {
        // Two sets, because the summaries are compared with the manifests of each namespace
        // separately. References that do not parse are left out.
        std::set<std::string> backupKeys, warpKeys;
        const Journal held = *journal().state();
        if (held.candidateManifestKeysByActiveReference)
            for (const auto& [active, candidate] : *held.candidateManifestKeysByActiveReference)
                if (const auto parsed = parsePayloadReferenceText(active))
                    (parsed->payloadNamespace == TessellariumPayloadNamespace::backup ? backupKeys : warpKeys)
                        .insert(parsed->key);
        std::vector<BackupEngineCompactionRecoveryCheckpointSummary> summaries;
        try {
            auto reading = env().confirmedCheckpointSummariesAbove(pending, token);
            summaries = co_await std::move(reading);
        } catch (...) {
            // A failed read counts as "no substitute found": the pass goes on waiting for its own
            // checkpoint instead of failing.
            co_return std::nullopt;
        }
        co_return newestCoveringCompactionCheckpoint(summaries, pending, backupKeys, warpKeys);
    }

    // A checkpoint of the transaction that the chain has not confirmed yet: the pass ends and the app goes on.
    static BackupEngineCompactionResumeOutcome stillAwaitingCheckpoint(int number)
    {
        const auto n = std::to_string(number);
        logLine("Compaction checkpoint " + n +
                " of 2 is still awaiting blockchain confirmation; normal app work remains available.");
        return deferred("Compaction is safely waiting in the background for recovery checkpoint " + n + " of 2.");
    }

    // Takes a held journal as far as its phase allows. A completed one finishes its cleanup, a
    // failed one is first tested for being superseded, and one that stopped before its checkpoint
    // is discarded. The others confirm the checkpoint they wait for, then activate or just verify
    // again, and end by requesting checkpoint 2 or by releasing the originals. The order of the
    // tests matters, since the later ones rely on what the earlier ones ruled out.
    QCoro::Task<BackupEngineCompactionResumeOutcome> resume(std::stop_token token)
    {
        if (!journal().state())
            co_return BackupEngineCompactionResumeOutcome{};
        const Phase phase = journal().state()->phase;
        if (phase == Phase::completed) {
            // By value, because the references of the rewritten objects are returned after
            // clearJournal has dropped the held state. The originals are already gone in this
            // phase; hidden candidates and the journal are what remains.
            const Journal held = *journal().state();
            auto finishing = removeHiddenCandidates(held, token);
            if (!co_await std::move(finishing))
                co_return deferred("Storage optimization is complete and will retry hidden candidate cleanup during "
                                   "idle maintenance.");
            if (!clearJournal())
                co_return deferred("Storage optimization is complete and is waiting to retire its local recovery "
                                   "journal.");
            logLine("Retired the completed storage-optimization journal after confirming every hidden candidate "
                    "manifest was absent.");
            co_return BackupEngineCompactionResumeOutcome{BackupEngineCompactionResumeOutcomeKind::completed, {},
                                                          held.rewrittenBackupPayloadKeys};
        }
        if (phase == Phase::failed) {
            auto recovering = recoverSupersededJournal(token);
            if (auto outcome = co_await std::move(recovering))
                co_return *outcome;
        }
        const bool hasFirstCheckpoint = journal().state()->preActivationRecoveryGeneration.has_value();
        // The comparison relies on the order in which the phases are declared. `failed` does not
        // tell how far the transaction got, so for it the missing first checkpoint is the evidence
        // that nothing was activated.
        if (phase <= Phase::candidateManifestsDurable || (phase == Phase::failed && !hasFirstCheckpoint)) {
            // Before the candidates are durable no checkpoint can have been made over them.
            const bool checkpointMayExist =
                phase == Phase::candidateManifestsDurable || phase == Phase::failed;
            auto discarding = discardBeforeActivation(checkpointMayExist,
                                                      "Discarded an interrupted pre-checkpoint compaction "
                                                      "candidate; the active layout was not changed.",
                                                      "Discarded an interrupted staged layout after "
                                                      "verifying its hidden objects were absent; current "
                                                      "Backup and Zira data remained authoritative.",
                                                      token);
            co_return co_await std::move(discarding);
        }
        // A journal that waits for a checkpoint names the one it waits for: without it there is nothing to
        // confirm, and the pass stops with the journal as it is rather than guess at a generation.
        if ((phase == Phase::preActivationCheckpointPending &&
             !journal().state()->preActivationRecoveryGeneration) ||
            (phase == Phase::postActivationCheckpointPending &&
             !journal().state()->postActivationRecoveryGeneration))
            throw BackupEngineError::stageFailed(
                kRecoveryStage,
                "The pending recovery-checkpoint generation is missing from the compaction journal.");
        // From here on the candidate layout may be active: nothing goes without the first checkpoint.
        if (!journal().state()->preActivationRecoveryGeneration)
            safetyStop(
                "The storage-optimization journal reached activation without its first recovery checkpoint. "
                "Nothing was deleted.");
        // A transaction that has not released anything yet is dropped when a manifest it means to
        // replace is gone: activating it would bring the removed snapshot back.
        const bool beforeRelease =
            phase == Phase::preActivationCheckpointPending ||
            (phase == Phase::failed && !journal().state()->postActivationRecoveryGeneration);
        // Not tested once activation is under way or checkpoint 2 is recorded: the active
        // manifests may then already be the candidates, and dropping the transaction would take
        // away payloads they name.
        if (beforeRelease) {
            auto checking = staleActiveManifests(token);
            const auto stale = co_await std::move(checking);
            if (!stale.empty()) {
                std::string named;
                for (std::size_t i = 0; i < stale.size() && i < 3; ++i)
                    named += (i == 0 ? "" : ", ") + stale[i];
                auto discarding = discardBeforeActivation(
                    true,
                    "Discarded a stale pre-activation compaction transaction because its active manifest set "
                    "changed or was reset (" +
                        named + ").",
                    "Discarded stale staged compaction data after the active manifest set changed; current "
                    "Backup and Zira data remained authoritative.",
                    token);
                co_return co_await std::move(discarding);
            }
        }
        // Each checkpoint is confirmed before the step it fences: checkpoint 1 before any active manifest
        // is written (also for a failed journal that reached it), checkpoint 2 before old storage goes.
        if (phase == Phase::preActivationCheckpointPending ||
            (phase == Phase::failed && !journal().state()->postActivationRecoveryGeneration)) {
            auto confirming = env().isRecoveryCheckpointConfirmed(
                *journal().state()->preActivationRecoveryGeneration, token);
            if (!co_await std::move(confirming))
                co_return stillAwaitingCheckpoint(1);
            // Activation uploads every manifest again: it waits for a later maintenance pass rather than
            // riding on whichever pass happened to see the confirmation.
            if (phase == Phase::preActivationCheckpointPending) {
                // Just the pending phase stops here. A failed journal whose first checkpoint is
                // confirmed goes on to activation in this same pass.
                recordPhase(Phase::preActivationCheckpointConfirmed);
                logLine("Compaction checkpoint 1 of 2 is confirmed; upload-capable activation is deferred to the "
                        "next cost-efficient hourly maintenance window.");
                co_return deferred("Compaction checkpoint 1 of 2 is confirmed; verified layout activation is queued "
                                   "for the next cost-efficient maintenance pass.");
            }
        }
        if (phase == Phase::postActivationCheckpointPending ||
            (phase == Phase::failed && journal().state()->postActivationRecoveryGeneration)) {
            const auto pending = *journal().state()->postActivationRecoveryGeneration;
            auto confirming = env().isRecoveryCheckpointConfirmed(pending, token);
            std::optional<std::int64_t> confirmed;
            // Its own checkpoint is asked first, and the search for a newer one is the fallback,
            // which has to read the summaries of other checkpoints.
            if (co_await std::move(confirming))
                confirmed = pending;
            if (!confirmed) {
                auto searching = newerCheckpointCoveringActivatedManifests(pending, token);
                confirmed = co_await std::move(searching);
                if (confirmed)
                    logLine(
                        "Compaction adopted newer confirmed recovery checkpoint " +
                        std::to_string(*confirmed) +
                        " after its authenticated bundle proved every activated Backup and Zira manifest.");
            }
            if (!confirmed)
                co_return stillAwaitingCheckpoint(2);
            // Stores the generation that was really confirmed, because `release` later requires
            // both generations in the journal to be recoverable. Example: 7 is pending but 9
            // covers the layout, so 9 is written. A failed journal keeps its phase and is saved
            // again just when the number changed.
            if (phase == Phase::postActivationCheckpointPending || *confirmed != pending)
                recordPhase(phase == Phase::failed ? Phase::failed : Phase::postActivationCheckpointConfirmed,
                            [&](Journal& next) { next.postActivationRecoveryGeneration = *confirmed; });
        }
        // The activation route writes the candidates over the active manifests; the verification route
        // (a layout already activated) only proves them again.
        const Phase now = journal().state()->phase;
        // A stored second generation rules activation out. The phase is read again because the
        // confirmations above may have moved it on. In activeManifestsDurable neither applies: the
        // layout is verified once more, and then checkpoint 2 is requested.
        const bool activationRoute = !journal().state()->postActivationRecoveryGeneration &&
                                     (now == Phase::preActivationCheckpointConfirmed ||
                                      now == Phase::activatingManifests || now == Phase::failed);
        auto reading = protectedRecords(activationRoute, token);
        const auto records = co_await std::move(reading);
        if (activationRoute) {
            auto activating = activate(records, token);
            co_await std::move(activating);
        }
        auto verifying = verifyActivatedLayout(records, token);
        co_await std::move(verifying);
        // Recorded after the verification, not after the writes. A pass that ends in between stays
        // on the activation route and writes the manifests again.
        if (activationRoute)
            recordPhase(Phase::activeManifestsDurable);
        // A second generation in the journal has been confirmed by this point, so the originals
        // can be considered for release. Without one, checkpoint 2 still has to be made.
        if (journal().state()->postActivationRecoveryGeneration) {
            show("Confirming safe cleanup", Presentation::confirmingSafeCleanup, 0.9);
            auto releasing = release(records, token);
            co_return co_await std::move(releasing);
        }
        auto checkpointing = createSecondCheckpoint(token);
        co_return co_await std::move(checkpointing);
    }

    // Checkpoint 2 of 2 covers the activated layout before old storage may go. While an earlier
    // checkpoint still waits for its confirmation, the pass waits instead.
    QCoro::Task<BackupEngineCompactionResumeOutcome> createSecondCheckpoint(std::stop_token token)
    {
        show("Recovery checkpoint 2 of 2", Presentation::recoveryCheckpoint, 0.88, 2);
        const auto shape = *journal().state()->recoveryCheckpointRedundancySettings;
        std::int64_t generation = 0;
        std::exception_ptr failure;
        try {
            // No overrides this time, because the active keys in the bucket now hold the rewritten
            // manifests themselves.
            auto checkpoint = env().createRecoveryCheckpoint({}, shape.minShards, shape.totalShards, token);
            generation = co_await std::move(checkpoint);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && isRotationPending(failure)) {
            // Sets the phase even when the journal had failed, and clears its failure text. The
            // deferred job turns failed journals away, so this is what lets the transaction go on
            // by itself.
            recordPhase(Phase::activeManifestsDurable, [](Journal& next) { next.failedPayloads.clear(); });
            auto refreshing = env().refreshRecoveryStateWhileRotationPends(token);
            co_await std::move(refreshing);
            logLine(
                "Compaction activated its verified layout and is waiting in the background for an existing "
                "recovery checkpoint before publishing checkpoint 2 of 2.");
            co_return deferred(
                "Compaction activated its verified layout and is safely waiting in the background to "
                "publish recovery checkpoint 2 of 2.");
        }
        if (failure)
            std::rethrow_exception(failure);
        if (generation < 1)
            throw BackupEngineError::stageFailed(kRecoveryStage,
                                                 "The second recovery checkpoint could not be created.");
        recordPhase(Phase::postActivationCheckpointPending,
                    [&](Journal& next) { next.postActivationRecoveryGeneration = generation; });
        logLine("Compaction activated the verified manifests and broadcast recovery checkpoint 2 of 2; old "
                "objects "
                "remain protected while confirmation completes in the background.");
        co_return deferred(
            "Compaction activated its verified layout and is safely waiting in the background for recovery "
            "checkpoint 2 of 2.");
    }

    // A staged candidate as the bucket returned it. `active` is the reference text of the manifest
    // it replaces, and `bytes` is written out again unchanged by `activate`, with no new encoding
    // in between.
    struct CandidateRecord {
        std::string active;
        std::string bytes;
        BackupEngineSnapshotManifest manifest;
    };

    // The protected records: every candidate read back from the network and decoded, so nothing is written
    // or trusted from bytes that were not stored whole.
    QCoro::Task<std::vector<CandidateRecord>> protectedRecords(bool activationRoute, std::stop_token token)
    {
        const Journal held = *journal().state();
        // The two routes show different stretches of the bar: 0.66 to 0.71 before activation and
        // 0.8 to 0.83 when only verifying. With 2 of 4 records read, the activation route shows
        // 0.66 + 0.05 × 0.5 = 0.685.
        const double base = activationRoute ? 0.66 : 0.8;
        const double span = activationRoute ? 0.05 : 0.03;
        show("Checking protected records", Presentation::checkingProtectedRecords, base);
        std::vector<CandidateRecord> records;
        if (held.candidateManifestKeysByActiveReference) {
            const auto count = held.candidateManifestKeysByActiveReference->size();
            for (const auto& [active, candidate] : *held.candidateManifestKeysByActiveReference) {
                auto download = env().downloadObject(keyOf(candidate), token);
                auto bytes = co_await std::move(download);
                // Called without kStoredManifestTrailerRule, the allowance for manifests stored
                // before the trailer existed, because candidates carry theirs.
                auto manifest = decodeManifestFromStorage(bytesOf(bytes));
                records.push_back({active, std::move(bytes), std::move(manifest)});
                show("Checking protected records", Presentation::checkingProtectedRecords,
                     base + span * step(records.size(), count));
            }
        }
        if (!activationRoute)
            show("Verifying activated manifests", Presentation::verifying, 0.84);
        co_return records;
    }

    // The candidate bytes are written over the active manifests, one by one, with each one's original
    // shape; a pass cut off midway writes them all again. They are secured together, so they share the
    // daemon's packed slabs instead of one padded slab each.
    QCoro::Task<void> activate(const std::vector<CandidateRecord>& records, std::stop_token token)
    {
        const Journal held = *journal().state();
        show("Resuming manifest activation", Presentation::resuming, 0.72);
        // Recorded before the first active manifest is overwritten. From this phase on `resume` no
        // longer discards the transaction; it writes the candidates again, which completes a
        // half-finished activation.
        recordPhase(Phase::activatingManifests);
        std::vector<std::string> toSecure;
        for (const auto& record : records) {
            std::optional<RenterdUploadRedundancySettings> shape;
            if (held.originalRedundancyByObjectReference)
                if (const auto found = held.originalRedundancyByObjectReference->find(record.active);
                    found != held.originalRedundancyByObjectReference->end())
                    shape = found->second;
            // The upload needs the protection the active manifest had. Taking some other shape
            // would change that protection without notice, so a missing one stops the activation.
            if (!shape)
                throw BackupEngineError::stageFailed(
                    kRecoveryStage, "The candidate manifest or its protection shape is missing.");
            auto upload = env().uploadObject(keyOf(record.active), record.bytes, *shape, token);
            co_await std::move(upload);
            // Each active key is collected as it is written and they are secured in one call after
            // the loop. Until then the uploads do not count as durable.
            toSecure.push_back(keyOf(record.active));
            show("Resuming manifest activation", Presentation::resuming,
                 0.72 + 0.08 * step(toSecure.size(), records.size()));
        }
        auto securing = env().secureObjects(std::move(toSecure), token);
        co_await std::move(securing);
    }

    // Every activated manifest holds exactly its candidate's bytes on fully backed shards and names only
    // payloads that are stored whole; the local copies then show the activated layout.
    QCoro::Task<void> verifyActivatedLayout(const std::vector<CandidateRecord>& records,
                                            std::stop_token token)
    {
        std::size_t verified = 0;
        for (const auto& record : records) {
            const auto key = keyOf(record.active);
            auto reading = env().objectMetadata(key, token);
            const auto metadata = co_await std::move(reading);
            if (!metadata || !makeRecoveryObjectMetadataRecord(*metadata).isFullyBackedByRemoteShards)
                mismatch();
            auto download = env().downloadObject(key, token);
            // Compares bytes, not decoded content, so any difference from the candidate stops the
            // pass before the local copy is replaced.
            if (co_await std::move(download) != record.bytes)
                mismatch();
            auto checking = payloadDurabilityFailure(record.manifest, token);
            if (const auto problem = co_await std::move(checking))
                throw BackupEngineError::stageFailed(
                    kRecoveryStage, "An activated manifest is incomplete: " + *problem + ".");
            // The local copy follows the proof, one manifest at a time. When a later manifest
            // fails, the copies written so far match what the bucket holds.
            engine.writeCachedManifest(bytesOf(record.bytes), key);
            const double fraction = 0.84 + 0.03 * step(++verified, records.size());
            progress([&](BackupEngineLiveState& state) {
                state.currentCompactionOverallProgressFraction = fraction;
            });
        }
        // The writes above leave the index stale, and one reload after the last of them brings it
        // in line for all.
        if (!records.empty())
            engine.reloadLocalManifestIndex();
    }

    // The copies of the candidates under the transaction's hidden keys; false while one is still there.
    QCoro::Task<bool> removeHiddenCandidates(const Journal& held, std::stop_token token)
    {
        show("Finishing cleanup", Presentation::finishingCleanup, 0.98);
        // A journal without planned candidates has nothing hidden to remove, which counts as done.
        if (!held.candidateManifestKeysByActiveReference)
            co_return true;
        const auto count = held.candidateManifestKeysByActiveReference->size();
        std::size_t done = 0;
        std::int64_t failures = 0;
        for (const auto& [active, candidate] : *held.candidateManifestKeysByActiveReference) {
            try {
                auto removal = env().deleteObject(keyOf(candidate), token);
                co_await std::move(removal);
            } catch (...) {
                // Counted, and the loop goes on, so one object that cannot be removed does not
                // keep the others in the bucket.
                ++failures;
            }
            // The last stretch runs from 0.98 to 0.995. It advances after a failure too, since it
            // shows how many were tried.
            show("Finishing cleanup", Presentation::finishingCleanup, 0.98 + 0.015 * step(++done, count));
        }
        if (failures > 0)
            logLine("Completed storage optimization is safely waiting to remove " + std::to_string(failures) +
                    " hidden candidate manifest(s).");
        co_return failures == 0;
    }

    // Old storage goes only once the second checkpoint is confirmed, and never an object that an active
    // manifest still names: finding one means the journal does not describe the bucket, and the pass stops.
    // The journal records deletingOldObjects only once every check below passed: a check that fails leaves
    // it where it was, so a later pass proves the layout again before anything goes.
    QCoro::Task<BackupEngineCompactionResumeOutcome> release(const std::vector<CandidateRecord>& records,
                                                             std::stop_token token)
    {
        // Everything down to the recorded deletingOldObjects is proof. A return or an error before
        // that point leaves all the originals in place, and a later pass starts the proof from the
        // beginning. The copy keeps the list of originals steady while the journal is rewritten
        // during the steps below.
        const Journal held = *journal().state();
        // The older checkpoints name the old layout: they are pruned first, keeping the two of this
        // transaction, and an original that a retained checkpoint still names stays until it is not.
        auto pruning = env().pruneRecoveryCheckpoints(token);
        (void)co_await std::move(pruning);
        // Both checkpoints of this transaction are ones a new installation recovers from the seed alone,
        // found through the wallet's confirmed anchors and opened end to end, before anything goes.
        bool bothRecoverable = held.preActivationRecoveryGeneration && held.postActivationRecoveryGeneration;
        if (bothRecoverable) {
            const std::set<std::int64_t> required{*held.preActivationRecoveryGeneration,
                                                  *held.postActivationRecoveryGeneration};
            auto validating = env().confirmedRecoveryBundleKeys(required, token);
            std::set<std::int64_t> recoverable;
            for (const auto& key : co_await std::move(validating))
                if (const auto generation = recoveryGenerationFromBundleKey(key))
                    recoverable.insert(*generation);
            // A subset test over two ordered sets: required 5 and 8 against recoverable 4, 5 and 8
            // passes, and without the 8 it fails.
            bothRecoverable =
                std::includes(recoverable.begin(), recoverable.end(), required.begin(), required.end());
        }
        if (!bothRecoverable)
            throw BackupEngineError::stageFailed(
                kRecoveryStage,
                "Both current-layout recovery checkpoints are not retained, so old payloads were preserved.");
        // A newer checkpoint (a backup's since) that is still confirming only postpones the release.
        std::set<std::string> protectedKeys;
        std::exception_ptr unproved;
        try {
            auto proving = env().recoveryProtectedObjectKeys(token);
            protectedKeys = co_await std::move(proving);
        } catch (...) {
            unproved = std::current_exception();
        }
        if (isRecoveryConfirmationPendingError(unproved))
            co_return deferred("Storage optimization is waiting for the newest recovery checkpoint to confirm before "
                               "it releases old storage.");
        if (unproved)
            std::rethrow_exception(unproved);
        show("Checking safe cleanup", Presentation::checkingSafeCleanup, 0.92);
        // A candidate that still names an original would lose its data with it: every piece of every entry
        // counts, in the namespace the piece names (the Backup one when it names none).
        std::set<std::pair<TessellariumPayloadNamespace, std::string>> oldObjects;
        // Held as pairs of namespace and key, because the same key in another namespace is a
        // different object.
        for (const auto& [from, to] : *held.replacementObjectKeysByOriginalReference)
            if (const auto old = parsePayloadReferenceText(from))
                oldObjects.emplace(old->payloadNamespace, old->key);
        for (const auto& record : records)
            for (const auto& entry : record.manifest.entries)
                for (const auto& part : entry.sortedPayloadParts())
                    if (oldObjects.contains(
                            {part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup), part.key}))
                        throw BackupEngineError::stageFailed(
                            kRecoveryStage, "A candidate manifest still references an old payload.");
        // A second look from another side. The candidates were checked above; this reads all
        // manifests now in the bucket, including those of backups made since the transaction
        // began. The set is used again for the completion fingerprint at the end.
        auto referencing = activeReferencedKeys(token);
        const auto referenced = co_await std::move(referencing);
        for (const auto& [from, to] : *held.replacementObjectKeysByOriginalReference)
            if (referenced.contains(keyOf(from)))
                safetyStop("An active manifest still names " + from +
                           ", which storage optimization was about to release. Nothing was deleted.");
        // A Zira made since the run may have reused an original: it stays for as long as a Zira names it.
        std::string warpRefusal;
        const auto warpHeld = warpHeldBackupPayloadKeys(warpRefusal);
        if (!warpHeld)
            co_return deferred("Storage optimization is keeping the old payloads: " + warpRefusal);
        std::int64_t namedByWarp = 0;
        for (const auto& [from, to] : *held.replacementObjectKeysByOriginalReference)
            namedByWarp += warpHeld->contains(keyOf(from)) ? 1 : 0;
        // One shared original keeps the whole batch. The loop above still goes through all of
        // them, so that the message can give their number.
        if (namedByWarp > 0)
            co_return deferred("Storage optimization is keeping " + std::to_string(namedByWarp) +
                               " old payload(s) that a Zira still names; they are released once no Zira "
                               "names them.");
        std::int64_t stillNamed = 0;
        // Counts the originals a retained checkpoint still names. As with the Zira check, a single
        // one postpones the release of the whole batch, so the old layout is not taken apart piece
        // by piece.
        for (const auto& [from, to] : *held.replacementObjectKeysByOriginalReference)
            stillNamed += protectedKeys.contains(keyOf(from)) ? 1 : 0;
        if (stillNamed > 0)
            co_return deferred(
                "Storage optimization is keeping " + std::to_string(stillNamed) +
                " old payload(s) that a retained recovery checkpoint still names; they are released "
                "once it is pruned.");
        recordPhase(Phase::deletingOldObjects);
        show("Releasing old storage", Presentation::releasingOldStorage, 0.94);
        const auto oldCount = held.replacementObjectKeysByOriginalReference->size();
        std::size_t released = 0;
        for (const auto& [from, to] : *held.replacementObjectKeysByOriginalReference) {
            auto removal = env().deleteObject(keyOf(from), token);
            // An error here is not caught: it ends the pass with the journal still naming all the
            // originals, including those already deleted. A later pass goes through the checks
            // again before it carries on with the deletions.
            co_await std::move(removal);
            show("Releasing old storage", Presentation::releasingOldStorage, 0.94 + 0.04 * step(++released, oldCount));
        }
        // What the transaction rewrote is named by the replacements, sorted as text, so that the
        // completed journal and the report name the objects that now hold the data.
        std::vector<std::string> rewritten;
        for (const auto& [from, to] : *held.replacementObjectKeysByOriginalReference)
            rewritten.push_back(to);
        std::sort(rewritten.begin(), rewritten.end());
        // Saved once the last original is gone. From here on a later pass does not return to the
        // originals; it just removes hidden candidates and retires the journal.
        recordPhase(Phase::completed, [&](Journal& next) { next.rewrittenBackupPayloadKeys = rewritten; });
        // The hidden candidates go only once the journal says the transaction completed.
        auto finishing = removeHiddenCandidates(held, token);
        if (!co_await std::move(finishing))
            co_return deferred("Storage optimization is complete and will retry hidden candidate cleanup during idle "
                               "maintenance.");
        std::map<std::string, std::int64_t> layout;
        // `referenced` was read before the deletions, but the check above proved that it contains
        // none of the deleted originals, so it still describes the layout that is left.
        for (const auto& key : referenced) {
            auto reading = env().objectMetadata(key, token);
            const auto metadata = co_await std::move(reading);
            layout[reference(key)] = metadata ? metadata->size : 0;
        }
        // Lets saveCompletion record the compacted layout as assessed. The next pass then skips it
        // instead of looking for a reason to rewrite it again.
        assessedFingerprint = layoutFingerprint(layout);
        // A journal still on disk is an unfinished transaction to the next launch: the pass is not
        // complete until it is retired.
        if (!clearJournal()) {
            logLine("Completed storage optimization safely; its local recovery journal remains available for "
                    "deterministic cleanup retry.");
            co_return deferred("Storage optimization is complete and is waiting to retire its local recovery "
                               "journal.");
        }
        logLine("Completed interrupted versioned compaction recovery without deleting either layout before two "
                "confirmed checkpoints.");
        co_return BackupEngineCompactionResumeOutcome{
            BackupEngineCompactionResumeOutcomeKind::completed, {}, rewritten};
    }

    // ---- The storage-optimization pass ----

    void announce(const std::string& sentence)
    {
        engine.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = sentence; });
        logLine(sentence);
    }
    void summarize(const std::string& summary)
    {
        // Unlike `announce`, this also replaces the summary of the last compaction, so it is meant
        // for the result of a pass and not for a passing remark.
        engine.changeLiveState([&](BackupEngineLiveState& state) {
            state.lastCompactionSummaryDescription = summary;
            state.activityDescription = summary;
        });
        logLine(summary);
    }
    // The pending deferred job is queued again after its phase's delay, or dropped without an unfinished
    // journal.
    void queueDeferredRetry() { engine.scheduleDeferredCompactionResume(0, true); }

    // The report of a pass that has to wait. Its start time and figures come from the journal when
    // there is one, so a transaction spread over several passes keeps showing when it began. Both
    // footprint values are the retained bytes the environment reports now.
    BackupEngineCompactionReport deferredReport(const std::optional<Journal>& held, const std::string& reason)
    {
        show("Waiting in background", Presentation::waitingInBackground, std::nullopt);
        const auto now = tess::now();
        BackupEngineCompactionReport report;
        report.startedAt = held ? held->startedAt : now;
        report.finishedAt = now;
        report.candidatePayloadCount =
            held ? static_cast<std::int64_t>(held->selectedBackupPayloadKeys.size()) : 0;
        report.selectedPayloadBytes = held ? held->selectedPayloadBytes.value_or(0) : 0;
        report.observedHostFootprintBeforeBytes = report.observedHostFootprintAfterBytes =
            env().retainedPhysicalBytes();
        // The prefix is the mark `optimize` tests for; it is taken off again before the text is
        // shown.
        report.skippedReason = "Deferred: " + reason;
        return report;
    }

    // A report of a resumed transaction: its figures come from the journal the pass started with.
    BackupEngineCompactionReport resumedReport(const std::optional<Journal>& atStart,
                                               const BackupEngineCompactionResumeOutcome& outcome)
    {
        const auto now = tess::now();
        BackupEngineCompactionReport report;
        report.startedAt = atStart ? atStart->startedAt : now;
        report.finishedAt = now;
        const bool completed = outcome.kind == BackupEngineCompactionResumeOutcomeKind::completed;
        report.candidatePayloadCount =
            atStart ? static_cast<std::int64_t>(atStart->selectedBackupPayloadKeys.size())
                    : (completed ? static_cast<std::int64_t>(outcome.rewrittenReferences.size()) : 0);
        report.selectedPayloadBytes = atStart ? atStart->selectedPayloadBytes.value_or(0) : 0;
        report.observedHostFootprintBeforeBytes = report.observedHostFootprintAfterBytes =
            env().retainedPhysicalBytes();
        if (completed) {
            report.rewrittenPayloadKeys = outcome.rewrittenReferences;
            // A completed transaction rewrote each payload it had selected, so the selected size
            // is the rewritten size.
            report.rewrittenBytes = static_cast<std::int64_t>(report.selectedPayloadBytes);
        } else {
            // A discarded transaction ends up here: its message becomes the reason, and the
            // summary reads as a skipped compaction.
            report.skippedReason = outcome.message;
        }
        return report;
    }

    // A stale compaction failure text goes from the last-error presentation after a clean pass.
    void refreshErrorPresentation(const std::optional<std::string>& expected)
    {
        const auto& shown = engine.liveState.get().lastErrorDescription;
        // Refreshes when the text shown speaks of storage compaction, when it equals the failure
        // the journal held at the start, or when there is neither a text nor an expected failure.
        // An error from other work, such as a failed backup, stays visible.
        const bool ours = shown && containsIgnoringCase(*shown, "storage compaction");
        if (ours || (shown && expected && *shown == *expected) || (!shown && !expected))
            engine.refreshLastErrorPresentation();
    }

    static bool isBusyRefusal(const std::exception_ptr& failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const BackupEngineError& error) {
            using Kind = BackupEngineError::Kind;
            // The busy gate is recognised by the exact stage title. If that title were changed
            // where it is thrown, a refusal that should just wait would be recorded as a failed
            // compaction.
            return (error.kind() == Kind::stageFailed && error.stageTitle() == "Tessellarium busy") ||
                   error.kind() == Kind::backupAlreadyRunning || error.kind() == Kind::restoreAlreadyRunning;
        } catch (...) {
            return false;
        }
    }
    static bool isRollbackCleanupPending(const std::exception_ptr& failure)
    {
        return isEngineError(failure, BackupEngineError::Kind::compactionRollbackCleanupPending);
    }

    // The journal keeps the failure text; an unsaved record leaves the journal as it was.
    void noteFailureInJournal(Phase phase, const std::string& description)
    {
        if (!journal().state())
            return;
        try {
            // Replaces the list of failures with this one text, so the journal shows the latest
            // failure rather than a growing history.
            recordPhase(phase, [&](Journal& next) { next.failedPayloads = {description}; });
        } catch (...) {
        }
    }

    // Puts the preferred upload packing in place after a pass. Its errors do not escape, because
    // the outcome of the pass matters more; they are logged after a pass that went well and
    // dropped after one that failed.
    QCoro::Task<void> applyPreferredPacking(std::stop_token token, bool logsFailure)
    {
        try {
            auto applying = env().applyPreferredUploadPacking(token);
            co_await std::move(applying);
        } catch (...) {
            if (logsFailure)
                logLine("Ziz3 Oreve will retry the selected protection setting after compaction: " +
                        describe(std::current_exception()));
        }
    }

    QCoro::Task<void> logCost(std::string label,
                              std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline,
                              bool failed)
    {
        // The cost line is information for the log. An error in it must not turn a finished pass
        // into a failed one or cover the failure being handled.
        try {
            auto logging = engine.logStorageCostSnapshot(std::move(label), std::move(baseline), failed);
            co_await std::move(logging);
        } catch (...) {
        }
    }

    [[noreturn]] static void refuseUnderOwnerFreeze()
    {
        throw BackupEngineError::stageFailed(
            "Fresh Installation owner freeze",
            "Storage optimization is unavailable while the exact Fresh Installation "
            "transaction preserves owner state.");
    }

    // One whole pass, from admission to report. It refuses or waits before taking the gate, then
    // resumes the held journal or starts a new run. A deferred result queues a retry, and any
    // other result records a completion. Errors are dealt with after the try block: the gate is
    // given back, the failure is sorted into busy, cleanup owed, network or other, and it is then
    // rethrown to the caller in each case.
    QCoro::Task<BackupEngineCompactionReport> optimize(bool isBackground, std::stop_token token)
    {
        using Kind = TessellariumOperationKind;
        // Admission: a refusal here changes nothing.
        if (engine.isOwnerFreezeActive())
            refuseUnderOwnerFreeze();
        engine.requirePersistedStateSafe("Starting storage optimization");
        const auto runs = engine.runsEnvironment();
        runs->requireReconciledWarpState("Starting storage optimization");
        // An early refusal, before the pending job is cancelled and before anything is awaited.
        gate.ensureCanBegin(Kind::storageCompaction);
        // This pass takes the place of the pending retry. The outcomes that still need one queue
        // it again further down.
        coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
        {
            auto settling = engine.waitForPendingSnapshotStartupTasks();
            co_await std::move(settling);
        }
        // Asked a second time, because the freeze may have begun while the startup tasks were
        // awaited.
        if (engine.isOwnerFreezeActive())
            refuseUnderOwnerFreeze();
        std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline;
        // The baseline for the cost lines at the end. Without a snapshot it stays empty, and the
        // pass goes on.
        try {
            auto reading = runs->networkUsageAndSpendingSnapshot();
            if (auto snapshot = co_await std::move(reading))
                baseline =
                    std::make_shared<const RenterdNetworkUsageAndSpendingSnapshot>(std::move(*snapshot));
        } catch (...) {
        }

        // Drops what an earlier pass measured. Otherwise saveCompletion could record that old
        // layout as the result of this pass.
        assessedFingerprint.reset();
        // Tells the error path whether there is a gate to give back, since an error can also come
        // from the checks before it was taken.
        bool holdsGate = false;
        Kind activeKind = Kind::storageCompaction;
        std::exception_ptr failure;
        BackupEngineCompactionReport report;
        try {
            ensureAutomaticTransfersAllowed(runs->internetUsageState(), "Storage optimization");
            // Asked again: another operation may have begun during the awaits since the first
            // test.
            gate.ensureCanBegin(Kind::storageCompaction);
            const auto& live = engine.liveState.get();
            // A failed journal is still looked at when nothing is left: with no layout to protect it is
            // abandoned, deleting nothing.
            const bool abandonsFailedJournal = live.manifestCount < 1 && !engine.hasKnownWarpedFolders() &&
                                               journal().state() && journal().state()->phase == Phase::failed;
            std::optional<std::string> waiting;
            if (live.isRestoring || live.isRunningBackup || live.isFinalizingSnapshot)
                waiting =
                    "Storage optimization is safely waiting for the current backup or restore to finish.";
            else if (!engine.multipartBuilds.empty() || engine.pendingSnapshot.state())
                waiting = "Storage optimization is safely waiting for pending backup data to finalize.";
            else if (live.manifestCount < 1 && !engine.hasKnownWarpedFolders() && !abandonsFailedJournal)
                waiting = "Storage optimization found no retained Backup or Zira data to compact.";
            if (waiting) {
                // Leaves before the gate is taken, so there is nothing to release. The report
                // still shows the figures of a held journal.
                report = deferredReport(journal().state(), *waiting);
                summarize(*waiting);
                // Retried by itself just when a journal is open and has not failed. Without one
                // there is nothing to carry on, and the deferred job would turn a failed one away.
                if (journal().state() && journal().state()->phase != Phase::failed)
                    queueDeferredRetry();
                auto logging = logCost("the deferred compaction check", baseline, false);
                co_await std::move(logging);
                co_return report;
            }
            if (!engine.canRunBackgroundMaintenance() && !abandonsFailedJournal)
                fail("Storage optimization reached an inconsistent readiness state. Protected data remains "
                     "untouched.");
            auto beginning =
                gate.beginOperation(Kind::storageCompaction, "Repacking retained backup payloads.",
                                    "1 of 1: Optimizing Backup and Zira storage.", isBackground, true, token);
            // The kind the gate answers with is the one given back to `finish`, on the error path
            // too.
            activeKind = co_await std::move(beginning);
            holdsGate = true;

            engine.changeLiveState([](BackupEngineLiveState& state) { state.isCompactingStorage = true; });
            resetProgress();
            engine.changeLiveState([](BackupEngineLiveState& state) {
                state.activityDescription = "Starting storage compaction.";
            });
            logLine("Starting storage compaction for retained backup payloads.");
            // Copied before the resume, which may retire the journal. The report and the search
            // for a stale error text still need its figures afterwards.
            const std::optional<Journal> atStart = journal().state();
            auto resuming = resume(token);
            const auto outcome = co_await std::move(resuming);
            if (outcome.kind == BackupEngineCompactionResumeOutcomeKind::deferred) {
                report = deferredReport(journal().state() ? journal().state() : atStart, outcome.message);
            } else if (outcome.kind == BackupEngineCompactionResumeOutcomeKind::nothingToResume) {
                // A new run starts just when there was no transaction to resume. After a completed
                // or discarded one the pass ends, and the next batch waits for a later pass.
                auto running = run(token);
                report = co_await std::move(running);
            } else {
                report = resumedReport(atStart, outcome);
            }

            // Needs both the prefix and a held journal. A reason that merely starts with the
            // prefix has nothing to come back to and is treated as an ordinary skip.
            const bool isDeferred =
                journal().state() && report.skippedReason && report.skippedReason->starts_with("Deferred:");
            if (isDeferred) {
                show("Waiting in background", Presentation::waitingInBackground, std::nullopt);
                std::string summary = *report.skippedReason;
                // A message that went through deferredReport may carry the prefix more than once,
                // so each occurrence is removed. The 10 is the length of `Deferred: ` including
                // its space.
                for (auto at = summary.find("Deferred: "); at != std::string::npos;
                     at = summary.find("Deferred: "))
                    summary.erase(at, 10);
                summarize(summary);
                queueDeferredRetry();
                auto logging = logCost("the compaction run", baseline, false);
                co_await std::move(logging);
            } else {
                std::optional<BackupEngineRecoveryCheckpointPruning> pruning;
                // A pruning that fails costs the log line about recovery bundles and nothing else;
                // the compaction result stands.
                try {
                    auto pruningTask = env().pruneRecoveryCheckpoints(token);
                    pruning = co_await std::move(pruningTask);
                } catch (...) {
                }
                const auto rewrittenCount = static_cast<std::int64_t>(report.rewrittenPayloadKeys.size());
                const auto failedCount = static_cast<std::int64_t>(report.failedPayloads.size());
                engine.changeLiveState([&](BackupEngineLiveState& state) {
                    state.lastCompactionFinishedAt = report.finishedAt;
                    state.lastCompactionRewrittenPayloadCount = rewrittenCount;
                    state.lastCompactionRewrittenBytes = report.rewrittenBytes;
                    state.lastCompactionFailedPayloadCount = failedCount;
                    state.currentCompactionRewrittenPayloadCount = rewrittenCount;
                    state.currentCompactionFailedPayloadCount = failedCount;
                });
                const auto bytes = renterdFileStyleByteCount(
                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, report.rewrittenBytes)));
                std::string summary;
                // The skip reason is used just while nothing was rewritten. Once a payload was,
                // the counts make the summary, with the failures when there are some.
                if (report.skippedReason && rewrittenCount == 0)
                    summary = "Compaction skipped: " + *report.skippedReason;
                else if (failedCount > 0)
                    summary = "Compaction rewrote " + std::to_string(rewrittenCount) + " payload(s) (" +
                              bytes + ") and failed " + std::to_string(failedCount) + ".";
                else
                    summary = "Compaction rewrote " + std::to_string(rewrittenCount) + " payload(s) (" +
                              bytes + ") across backups and Zira.";
                summarize(summary);
                if (pruning)
                    logLine("ZIRE Recovery maintenance retained " +
                            std::to_string(pruning->retainedBundleCount) +
                            " recovery bundle(s) and deleted " + std::to_string(pruning->deletedBundleCount) +
                            " old bundle(s).");
                auto logging = logCost("the compaction run", baseline, false);
                co_await std::move(logging);
            }

            // Done after waiting and finished passes alike, and while the gate is still held.
            auto packing = applyPreferredPacking(token, true);
            co_await std::move(packing);
            try {
                auto refreshing = runs->requestLiveStateRefresh(false, token);
                co_await std::move(refreshing);
            } catch (...) {
            }

            // A waiting transaction records no completion. Its fingerprint was taken before the
            // activation, and recording it would mark an unfinished layout as assessed.
            if (!isDeferred) {
                auto saving = saveCompletion(report.finishedAt, token);
                co_await std::move(saving);
                if (report.failedPayloads.empty())
                    refreshErrorPresentation(atStart ? atStart->latestFailureDescription() : std::nullopt);
            }
            gate.finish(activeKind);
            // Cleared right after the gate was given back, so an error in the lines that follow
            // does not make the error path finish it a second time.
            holdsGate = false;
            engine.changeLiveState([](BackupEngineLiveState& state) { state.isCompactingStorage = false; });
            resetProgress();
            co_return report;
        } catch (...) {
            failure = std::current_exception();
        }

        // The gate goes back before the failure is sorted, because the steps below await other
        // work and may queue another pass.
        if (holdsGate) {
            gate.finish(activeKind);
            engine.changeLiveState([](BackupEngineLiveState& state) { state.isCompactingStorage = false; });
            resetProgress();
        }
        engine.changeLiveState([](BackupEngineLiveState& state) { state.isCompactingStorage = false; });
        const auto description = describe(failure);
        // Tested first, because giving way is not a failure: the journal keeps its phase and no
        // failed operation is recorded.
        if (isBusyRefusal(failure)) {
            announce("Storage optimization yielded to foreground work and will retry later.");
            if (journal().state() && journal().state()->phase != Phase::failed)
                queueDeferredRetry();
            std::rethrow_exception(failure);
        }
        if (isRollbackCleanupPending(failure)) {
            // Keeps the phase the journal has and just adds the text. Marking it failed would make
            // the deferred job turn it away, although the staged objects still have to be removed.
            if (journal().state())
                noteFailureInJournal(journal().state()->phase, description);
            engine.changeLiveState([](BackupEngineLiveState& state) {
                state.activityDescription =
                    "Storage optimization restored the active layout and queued staged cleanup.";
            });
            logLine(description);
            queueDeferredRetry();
            auto logging = logCost("the compaction rollback", baseline, true);
            co_await std::move(logging);
            engine.recordOperationFailure(description, false);
            std::rethrow_exception(failure);
        }
        // A stop caused by internet usage says nothing about the data, so the journal keeps its
        // phase and the transaction continues where it was. Other errors move it to failed, which
        // a later pass examines before it carries on. An already failed journal is left with its
        // earlier text when the network is the cause.
        const bool internet = isInternetUsageStageFailure(failure);
        if (journal().state()) {
            if (!internet)
                noteFailureInJournal(Phase::failed, description);
            else if (journal().state()->phase != Phase::failed)
                noteFailureInJournal(journal().state()->phase, description);
        }
        {
            auto packing = applyPreferredPacking(token, false);
            co_await std::move(packing);
        }
        {
            auto logging = logCost("the compaction run", baseline, true);
            co_await std::move(logging);
        }
        engine.recordOperationFailure(description, false);
        // Just the network case comes back by itself. After another failure the pending job is
        // cancelled, so that the same error is not repeated at intervals, and the journal waits
        // for a pass started some other way.
        if (internet && journal().state() && journal().state()->phase != Phase::failed)
            queueDeferredRetry();
        else
            coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
        std::rethrow_exception(failure);
    }
};

// The values are given by position and must follow the order in which Impl declares its fields,
// ending with assessedFingerprint. `lifetime` is left to its own initialiser, so each object gets
// a token of its own.
BackupEngineCompaction::BackupEngineCompaction(Needs needs, TessellariumOperationGate& gate,
                                               TessellariumMaintenanceCoordinator& coordinator,
                                               std::shared_ptr<BackupEngineCompactionEnvironment> environment,
                                               BackupEngineCompactionLimits limits)
    : impl_(std::make_unique<Impl>(
          Impl{std::move(needs), gate, coordinator, std::move(environment), limits, std::nullopt}))
{
}

// Defined here because the unique_ptr needs the complete Impl to delete it. Destroying it also
// ends `lifetime`, after which late upload reports do nothing.
BackupEngineCompaction::~BackupEngineCompaction() = default;

// The returned task works on impl_, so this object has to live until the task has finished.
// runDeferredJob sees to that with a shared pointer; other callers must keep the object alive
// themselves.
QCoro::Task<BackupEngineCompactionReport> BackupEngineCompaction::optimizeStorage(bool isBackground,
                                                                                  std::stop_token token)
{
    return impl_->optimize(isBackground, std::move(token));
}

// The entry for the scheduled retry. It starts a pass just for an open journal that has not
// failed, and queues itself again while something else has priority. An error from the pass goes
// no further than this method: it leads to another retry or to a log line and a cancelled job.
QCoro::Task<void> BackupEngineCompaction::runDeferredCompactionJob(std::stop_token token)
{
    auto& d = *impl_;
    const auto& held = d.journal().state();
    if (d.engine.isAutomaticSchedulingSuspended() || !held || held->phase == Phase::failed)
        co_return;
    // Not now (something runs or waits, nothing to keep, the network policy says no): the same delay again.
    if (!d.engine.canRunBackgroundMaintenance()) {
        d.queueDeferredRetry();
        co_return;
    }
    const auto& gateState = d.gate.state();
    // A foreground operation that is merely waiting counts as busy too, so a background pass does
    // not get in ahead of it.
    if (gateState.activeKind != TessellariumOperationKind::idle || gateState.pendingForegroundKind) {
        d.queueDeferredRetry();
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto pass = optimizeStorage(true, token);
        (void)co_await std::move(pass);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (Impl::isBusyRefusal(failure)) {
        logLine("Deferred compaction yielded to foreground work and will retry later.");
        d.queueDeferredRetry();
    } else if (d.journal().state() && d.journal().state()->phase != Phase::failed &&
               isInternetUsageStageFailure(failure)) {
        // Needs a journal that is still open: `optimize` kept its phase for a network failure, so
        // the next attempt carries on from there.
        logLine("Deferred compaction remains safely journaled and will retry after connectivity returns: " +
                describe(failure));
        d.queueDeferredRetry();
    } else {
        logLine("Deferred compaction stopped after an internal fault; protected data remains preserved and "
                "the error stays visible: " +
                describe(failure));
        d.coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
    }
}

namespace {

// A free coroutine instead of a lambda: its parameters are kept in the coroutine's own frame,
// whereas the captures of a lambda end with the lambda. The locked pointer keeps the compaction
// alive until the job is done, and when the object is already gone the job ends without doing
// anything.
QCoro::Task<void> runDeferredJob(std::weak_ptr<BackupEngineCompaction> weak, std::stop_token token)
{
    const auto compaction = weak.lock();
    if (!compaction)
        co_return;
    try {
        auto job = compaction->runDeferredCompactionJob(std::move(token));
        co_await std::move(job);
    } catch (...) {
    }
}

} // namespace

// The stored callback holds just a weak pointer, so a job that is still queued does not keep the
// compaction alive. Each call passes its own stop token on to the pass it starts.
std::function<QCoro::Task<void>(std::stop_token)>
makeDeferredCompactionJob(std::weak_ptr<BackupEngineCompaction> compaction)
{
    return [weak = std::move(compaction)](std::stop_token token) {
        return runDeferredJob(weak, std::move(token));
    };
}

} // namespace tess
