/*
 * Settles a publication that was cut off after its provisional key was recorded: it ends either as
 * a finalized snapshot or as a pending snapshot that can be published again. The entry coroutine
 * asks whether the final object exists. If not, leftovers and marker are removed; if so, an inner
 * coroutine waits for durability, downloads the manifest, compares it with the journal, samples
 * it, caches it and creates a recovery checkpoint. Every remote and journal effect goes through
 * the environment. The journal is cleared after the checkpoint, so an earlier failure leaves it
 * there for another attempt.
 */
#include "engine/publication/BackupEngineProvisionalManifestResume.h"

#include "engine/cache/BackupEngineManifestCache.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "platform/compression/CompressionStream.h"

#include <algorithm>
#include <sys/stat.h>

#include <fstream>

#include <limits>

namespace tess {

namespace {

// Fifteen minutes for the manifest and all pending payloads together, since one wait covers them
// as a single list.
constexpr double kResumeCommitTimeoutSeconds = 900;

// The suffix is tested before any byte is decoded, so a key of another form fails as an invalid
// name and not as damaged data.
BackupEngineSnapshotManifest decodeDownloadedManifest(const std::string& key, const std::string& bytes)
{
    if (!key.ends_with(".json.lzfse"))
        throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, key);
    // The stored form's own reader: its text bounded, and its integrity trailer checked where it has one.
    // A provisional manifest an earlier build left has none; what it holds is compared with the pending
    // journal entry by entry before anything is finalized, so it is read as the cache reads such a file,
    // rather than failing the resume that every later scan pass starts with.
    return decodeManifestFromStorage(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                     ManifestIntegrityTrailer::absentIfNeverWritten);
}


// Objects go first and the marker last: if a deletion throws, the key is still recorded and the
// next resume repeats the removal. The false skips the environment's own stop checks, while the
// token still reaches the remote calls.
QCoro::Task<void> undoInterruptedPublication(BackupEngineProvisionalResumeEnvironment& environment,
                                             const std::string& finalKey, std::stop_token token)
{
    co_await discardProvisionalManifestObjects(environment, finalKey, false, token);
    environment.recordProvisionalManifestKey(std::nullopt);
}

// An empty result means that the manifest differed from the journal and was undone; other failures
// are thrown. The reference parameters are used across suspensions, so the caller must keep them
// alive until this completes, as resumeProvisionalManifest does by awaiting it with its own
// locals.
QCoro::Task<std::optional<BackupEngineSnapshotSummary>>
finishResume(BackupEngineProvisionalResumeEnvironment& environment, const BackupEnginePendingSnapshotState& pending,
             const std::string& finalKey, BackupEngineSnapshotPublicationReason fallbackReason, std::stop_token token)
{
    // A manifest is of use only with the payloads it refers to, so both are waited for before
    // anything is read: three pending payloads make a list of four keys.
    std::vector<std::string> required{finalKey};
    required.insert(required.end(), pending.pendingPayloadKeys.begin(), pending.pendingPayloadKeys.end());
    co_await environment.waitForDurableNetworkCommit(required, kResumeCommitTimeoutSeconds, std::nullopt,
                                                     token, nullptr, nullptr);
    const auto bytes = co_await environment.downloadBackupObject(finalKey, token);
    const auto manifest = decodeDownloadedManifest(finalKey, bytes);
    // The publication wrote the pending entries stably sorted by path; the journal keeps them as fed.
    auto expectedEntries = pending.entries;
    // The comparison below goes position by position, so entries that share a path must keep the
    // order they were fed in. That is why the sort is stable, and why it works on a copy of the
    // journal's entries.
    std::stable_sort(expectedEntries.begin(), expectedEntries.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    if (manifest.sourceRoots != pending.sourceRoots || manifest.entries != expectedEntries) {
        // The mismatch is kept once for diagnosis, then resolved as a missing final object is, so a
        // publication interrupted this way never blocks every later Backup.
        const auto kept = environment.keepForDiagnosis(finalKey, bytes);
        // Follows the diagnosis copy: had keeping it thrown, the remote object and the marker
        // would both still be there.
        co_await undoInterruptedPublication(environment, finalKey, token);
        environment.appendActivity("The remote provisional manifest " + finalKey +
                                   " did not exactly match its pending journal. Both were kept for diagnosis in " +
                                   kept.string() +
                                   ", the provisional manifest was removed and the pending snapshot will be "
                                   "published again.");
        co_return std::nullopt;
    }
    // Sampling comes before the cache write and the checkpoint, so a failure thrown here stops the
    // resume while the journal is still whole.
    const auto verified = co_await reverifyRemoteSamples(environment, manifest, token);
    if (!verified.empty())
        environment.appendActivity("Reverified " + std::to_string(verified.size()) +
                                   " remote sample(s) while resuming provisional manifest " + finalKey + ".");
    // The downloaded bytes are handed over as they came, without encoding the manifest again.
    environment.writeCachedManifest(finalKey, bytes);

    // The checkpoint holds the whole manifest in memory: freed pages go back before and after it.
    relieveMemoryPressure();
    // The exception is held instead of passing straight through, so that memory is relieved after
    // a failed checkpoint too.
    std::exception_ptr checkpointFailure;
    std::int64_t generation = 0;
    try {
        generation =
            co_await environment.createRecoveryCheckpoint(manifest, finalKey, pending.capturedRedundancySettings, token);
    } catch (...) {
        checkpointFailure = std::current_exception();
    }
    relieveMemoryPressure();
    if (checkpointFailure)
        std::rethrow_exception(checkpointFailure);

    // From here on a checkpoint exists. Clearing the journal takes away what a resume starts from,
    // so it has to come after every step that might need to be repeated.
    environment.recordConfirmedProtection(manifest.sourceRoots);
    co_await environment.clearFinalizedPendingSnapshot(token);
    environment.scheduleRecoveryAndRetentionMaintenance(30);
    // Built from the local manifest, because the environment's pending snapshot has been cleared
    // by now.
    auto summary = resumedSnapshotSummary(manifest, finalKey, fallbackReason);
    environment.markBackupFinished("Backup finalized after safely resuming its recovery checkpoint.");
    environment.recordRunJournalPhase(BackupEngineRunJournalPhase::finalized,
                                      "Finalized after resuming a provisional manifest and recovery checkpoint.",
                                      finalKey);
    environment.resolveUnresolvedBackupFailure();
    environment.appendActivity("Finalized resumed manifest " + finalKey + " with recovery checkpoint generation " +
                               std::to_string(generation) + ".");
    environment.advanceFinalizeProgress("Done", BackupEngineFinalizePresentationStage::general, 1);
    environment.resetFlowUploadSpeed();
    co_return summary;
}

} // namespace

// The folder is named after the final key, so a second call for the same key replaces both files
// instead of adding another set.
std::filesystem::path keepProvisionalManifestForDiagnosis(const std::filesystem::path& engineDirectory,
                                                          const std::string& finalKey, const std::string& manifestBytes,
                                                          const std::vector<std::uint8_t>& pendingJournalBytes)
{
    namespace fs = std::filesystem;
    const auto parent = engineDirectory / "ProvisionalManifestDiagnosis";
    const auto folder = parent / finalKey;
    // This makes the parent as well and accepts folders that are already there. It leaves the
    // permissions of existing folders alone, which is why they are set explicitly afterwards.
    fs::create_directories(folder);
    // The copies hold every path of the backup: nobody but the owner reads them.
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const auto write = [](const fs::path& file, const char* data, std::size_t size) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            // Restricted while the file is still empty, so no content is written under wider
            // default permissions.
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
            out.write(data, static_cast<std::streamsize>(size));
            if (!out)
                throw fs::filesystem_error("The diagnosis copy could not be written.", file,
                                           std::make_error_code(std::errc::io_error));
        }
    };
    write(folder / finalKey, manifestBytes.data(), manifestBytes.size());
    write(folder / "PendingSnapshotState.json", reinterpret_cast<const char*>(pendingJournalBytes.data()),
          pendingJournalBytes.size());
    return folder;
}

// Works from its arguments alone. The key serves as both the identity and the manifest key, and a
// manifest that carries no publication reason takes the fallback.
BackupEngineSnapshotSummary resumedSnapshotSummary(const BackupEngineSnapshotManifest& manifest,
                                                   const std::string& key,
                                                   BackupEngineSnapshotPublicationReason fallbackReason)
{
    BackupEngineSnapshotSummary summary;
    summary.id = key;
    summary.manifestKey = key;
    summary.capturedAt = manifest.capturedAt;
    summary.createdAt = manifest.createdAt;
    summary.publicationReason = manifest.publicationReason.value_or(fallbackReason);
    // Counts entries of every kind, whereas the file count and byte total below take in files
    // alone: two files and one entry of another kind give 3 and 2.
    summary.entryCount = static_cast<std::int64_t>(manifest.entries.size());
    for (const auto& entry : manifest.entries) {
        if (entry.kind != BackupEngineSnapshotEntryKind::file)
            continue;
        ++summary.fileCount;
        // A negative size counts as 0. Cast directly, -1 would become the largest 64-bit value and
        // swamp the total.
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size));
        // The room left is checked before adding, because unsigned addition would wrap. With room
        // for 10 more bytes, a size of 10 is added exactly and a size of 11 pins the total at the
        // maximum.
        summary.logicalBytesUsed = size > std::numeric_limits<std::uint64_t>::max() - summary.logicalBytesUsed
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : summary.logicalBytesUsed + size;
    }
    summary.retentionReason = BackupEngineRetentionReason::latest;
    summary.isDeletionPending = false;
    return summary;
}

// Objects that are not there are skipped, so the call can be repeated after a partial removal. The
// key is taken by value because the coroutine needs it after its suspensions.
QCoro::Task<void> discardProvisionalManifestObjects(BackupEngineProvisionalResumeEnvironment& environment,
                                                    std::string finalKey, bool honoursStopRequests,
                                                    std::stop_token token)
{
    const auto checkStop = [&environment, honoursStopRequests] {
        if (honoursStopRequests)
            environment.throwIfBackgroundWorkMustStop();
    };
    // The staging object goes first. If the work ends between the two, the final object is still
    // there, and a later resume treats it as a manifest to finish.
    for (const auto& key : {stagingManifestKey(finalKey), finalKey}) {
        checkStop();
        const bool exists = co_await environment.backupObjectExists(key, token);
        // Asked again after the remote answer, so a stop that arose during the wait prevents the
        // deletion.
        checkStop();
        if (exists) {
            co_await environment.deleteBackupObject(key, token);
            checkStop();
        }
    }
    checkStop();
    environment.removeCachedManifest(finalKey);
}

// An empty result covers three cases: no marker to resume, no final object, or a manifest that
// differed from its journal. In the last two the marker has been cleared.
QCoro::Task<std::optional<BackupEngineSnapshotSummary>>
resumeProvisionalManifest(BackupEngineProvisionalResumeEnvironment& environment,
                          BackupEngineSnapshotPublicationReason fallbackReason, std::stop_token token)
{
    const auto& current = environment.pendingSnapshot();
    if (!current || !current->provisionalManifestKey)
        co_return std::nullopt;
    // Copied because `current` refers to the environment's own state, which clearing the marker or
    // the journal changes while this coroutine still needs the key and the entries.
    const auto pending = *current;
    const auto finalKey = *pending.provisionalManifestKey;
    // The final object alone decides: a staging object without it is not resumed but removed.
    if (!co_await environment.backupObjectExists(finalKey, token)) {
        co_await undoInterruptedPublication(environment, finalKey, token);
        environment.appendActivity("Cleared an interrupted pre-rename manifest marker after confirming that no final "
                                   "manifest was visible remotely.");
        co_return std::nullopt;
    }
    environment.setActivityDescription("Resuming the interrupted snapshot safety checkpoint.");
    environment.recordRunJournalPhase(BackupEngineRunJournalPhase::finalizingSnapshot,
                                      "Resuming a provisional manifest after relaunch.", finalKey);
    environment.beginRenterdNetworkWait("Rechecking the interrupted snapshot manifest and payloads on remote hosts.");
    std::exception_ptr failure;
    std::optional<BackupEngineSnapshotSummary> summary;
    try {
        summary = co_await finishResume(environment, pending, finalKey, fallbackReason, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after a summary, an undone mismatch and a failure alike, so the publishing flag is
    // lowered in each case before a held exception goes on.
    environment.noteRenterdNetworkProgress();
    environment.setPublishingCurrentBatchToHosts(false);
    if (failure)
        std::rethrow_exception(failure);
    co_return summary;
}

} // namespace tess
