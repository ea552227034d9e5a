/*
 * Turns a local folder into a Zira: its files are stored remotely and the folder is then replaced
 * by a marker. performWarp refuses what it can before taking a place in the shared operation gate,
 * then hands over to run, which scans, reuses or uploads payloads, uploads the manifest, checks
 * samples, writes the local mirror, and only then commits the marker. That order is what protects
 * the user's data, because a throw at any earlier step ends the run before commitWarpMarker is
 * reached. The stages share the runtime state, changed through setState, and the mirror folder of
 * manifest JSON files, which admission, device identity and start-up recovery read back.
 */
#include "warp/send/TessellariumWarpSendPipeline.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumFirstResultTimeoutBox.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/controller/TessellariumWarpCountedManifests.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"
#include "warp/model/TessellariumWarpDeviceIdentity.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/model/TessellariumWarpPathRules.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"
#include "warp/send/TessellariumWarpSourceScan.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace tess {

namespace {

// Starts with a space because it is appended to a feature name: "Zira" plus this text reads "Zira
// is unavailable while ...".
constexpr const char* kSendOwnerFreezeSuffix =
    " is unavailable while the exact Fresh Installation transaction preserves owner state.";

// How long a verification sample may take to arrive: 45 s, and 2 s more for each MiB stored, at most
// 15 minutes. A sample that stalls would otherwise hold the warp, and the shared gate, until Stop.
double verificationSampleDeadlineSeconds(std::int64_t storedSize)
{
    if (storedSize <= 0)
        return 45;
    // The formula is linear between the two limits: 10 MiB stored gives 45 + 20 = 65 s, and the
    // 900 s cap is reached at 427.5 MiB.
    return std::clamp(45.0 + 2.0 * (static_cast<double>(storedSize) / 1048576.0), 45.0, 900.0);
}

// A sample's stored bytes: its parts in offset order, one after another, as a restore joins them. A
// file reused from a multi-part Backup entry is checked whole, never by its first part alone. An empty
// file that stores nothing reads as no bytes.
QCoro::Task<std::string> downloadVerificationSample(TessellariumWarpSendTransfers::Download download,
                                                    std::vector<TessellariumWarpPayloadPart> parts,
                                                    std::stop_token token)
{
    std::string joined;
    // Parts are fetched one after another and joined in the order of the vector; offsets are not
    // looked at here, so the order the caller passes decides the result. An empty vector skips the
    // loop and gives an empty string. Parameters are taken by value, so the suspended coroutine
    // owns its own copies.
    for (const auto& part : parts) {
        auto fetching =
            download(part.key, part.payloadNamespace == TessellariumPayloadNamespace::backup, token);
        joined += co_await std::move(fetching);
    }
    co_return joined;
}

// A random UUID is 36 characters with 4 hyphens; without them the ID is 32 characters long. The
// same text goes into the manifest's object key, names the mirror file and identifies this Zira to
// the marker commit.
std::string compactWarpID()
{
    auto text = UUID::random().lowercaseUUIDString();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

// lstat does not follow a symbolic link, so a link reports the file system it sits on, not the one
// its target is on. An item that cannot be read gives 0, which run() compares with the root's
// device like any other value.
dev_t deviceOf(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// A negative size becomes 0; a plain cast would turn -1 into the largest 64-bit value and ruin the
// byte totals.
std::uint64_t nonNegative(std::int64_t value)
{
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

bool reusesBackupStorage(const TessellariumWarpEntry& entry)
{
    // The empty check is needed because all_of is true for an empty range, which would make an
    // entry with nothing stored look reused. One part outside the backup namespace is enough to
    // send the whole file through the upload.
    const auto parts = entry.effectivePayloadParts();
    return !parts.empty() && std::all_of(parts.begin(), parts.end(), [](const auto& part) {
        return part.payloadNamespace == TessellariumPayloadNamespace::backup;
    });
}

// Carries the metadata and checksum by which a stored backup file can be recognised. The path is
// not part of it; run() passes that beside it in canonical form.
BackupEngineWarpFileEntry reuseQuestion(const TessellariumWarpEntry& entry)
{
    BackupEngineWarpFileEntry question;
    question.size = entry.size;
    question.modificationTimeNanoseconds = entry.modificationTimeNanoseconds;
    question.statusChangeTimeNanoseconds = entry.statusChangeTimeNanoseconds;
    question.birthTimeNanoseconds = entry.birthTimeNanoseconds;
    question.hardLinkIdentity = entry.hardLinkIdentity;
    question.contentChecksumSHA256 = entry.contentChecksumSHA256;
    return question;
}

std::string byteCountText(std::uint64_t bytes)
{
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Units step by 1000, not 1024: 1,500,000 is divided twice and reads "1.5 MB", while 999 stays
    // "999 bytes". The limit on unit keeps the index inside the array, so anything larger is still
    // given in TB.
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    if (unit == 0)
        return std::to_string(bytes) + " bytes";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

} // namespace

TessellariumWarpSendPipeline::TessellariumWarpSendPipeline(Needs needs) : needs_(std::move(needs)) {}

void TessellariumWarpSendPipeline::log(const std::string& kind, const std::string& message) const
{
    if (needs_.log)
        needs_.log(kind, message);
}

// Works on a copy: read the state, change it, write the whole of it back. A change callback must
// therefore not call setState or publishProgress itself, since the outer write would replace what
// the inner call stored.
void TessellariumWarpSendPipeline::setState(const std::function<void(TessellariumWarpRuntimeState&)>& change)
{
    auto state = needs_.runtimeState.get();
    change(state);
    needs_.runtimeState.set(std::move(state));
}

void TessellariumWarpSendPipeline::updateGateDetail(const std::string& detail)
{
    // The detail belongs to whichever operation holds the gate, so it is updated only while that
    // is a warp upload. Otherwise this text would be asked for on behalf of an operation that is
    // not active.
    if (needs_.operationGate.state().activeKind == TessellariumOperationKind::warpUpload)
        needs_.operationGate.updateOperationDetail(TessellariumOperationKind::warpUpload, detail);
}

void TessellariumWarpSendPipeline::publishProgress(double fraction)
{
    setState([fraction](auto& state) {
        // The bar never moves backwards within one Zira.
        state.currentProgressFraction =
            std::max(state.currentProgressFraction.value_or(0), std::clamp(fraction, 0.0, 1.0));
    });
}

// ---- Mirror

std::vector<TessellariumWarpManifest> TessellariumWarpSendPipeline::loadMirroredManifests() const
{
    std::vector<TessellariumWarpManifest> manifests;
    const auto folder = sharedWarpItemURL(sharedWarpNames::manifestMirrorFolder, needs_.warpRoot());
    std::error_code listing;
    // With an error code passed, a folder that does not exist yet gives an empty iteration instead
    // of an exception, so the result before the first Zira is an empty list.
    for (const auto& item : std::filesystem::directory_iterator(folder, listing)) {
        if (item.path().extension() != ".json")
            continue;
        // Each file is decoded on its own, so one that cannot be read is logged and left out while
        // the others still load. Callers see a shorter list and no error.
        try {
            manifests.push_back(decodeWarpManifestJSON(readWholeFileBytes(item.path())));
        } catch (...) {
            log("error", "Could not read the saved Zira manifest " + item.path().filename().string() + ".");
        }
    }
    return manifests;
}

void TessellariumWarpSendPipeline::persistManifestMirror(const TessellariumWarpManifest& manifest)
{
    // Validation comes before the folder is created or a file is written, so a manifest with
    // unacceptable paths leaves the mirror as it was.
    manifest.validateAbsolutePaths();
    const auto folder = sharedWarpItemURL(sharedWarpNames::manifestMirrorFolder, needs_.warpRoot());
    std::filesystem::create_directories(folder);
    // The file is named by warpID alone, so persisting a later status of the same Zira writes to
    // the same file. run() relies on this when it saves first the verified and then the replaced
    // manifest, and when it withdraws the file after a failed checkpoint.
    writeWarpManifestFileVerified(folder / (manifest.warpID + ".json"), manifest, "Zira manifest mirror",
                                  "The local Zira manifest did not persist exactly. Remote Zira data was "
                                  "preserved.",
                                  "The saved local Zira manifest no longer identifies the expected Zira. "
                                  "Remote Zira data was preserved.");
    // The index is refreshed before the enumerators are signalled; in the other order an extension
    // that reacts at once could still read the old index.
    refreshSharedManifestVisibility();
    if (needs_.signalFileProviderEnumerators)
        needs_.signalFileProviderEnumerators({});
}

void TessellariumWarpSendPipeline::refreshSharedManifestVisibility()
{
    // Asking which Warps are visible keeps the index the extensions read.
    if (needs_.visibleManifests)
        (void)needs_.visibleManifests();
    else
        (void)countWarpManifestsKeepingIndex(loadMirroredManifests(), needs_.warpRoot());
}

// Ends the activity flag and the speed display but leaves title, detail and stage alone.
// performWarp calls it on success and on failure, so the completion text set by run() survives it
// and presentOutcome can still write its own.
void TessellariumWarpSendPipeline::clearWarpingPresentation()
{
    setState([](auto& state) {
        state.isWarping = false;
        state.currentTransferSpeedBytesPerSecond = 0;
        state.currentTransferSpeedUpdatedAt.reset();
    });
}

void TessellariumWarpSendPipeline::recoverInterruptedLocalTransactions()
{
    // Recovery is driven by the mirror: a Zira is examined only if its manifest file could be
    // loaded. Corrected manifests go back through persistManifestMirror, so the index and the
    // extensions follow the change.
    recoverInterruptedWarpMarkerCommits(
        loadMirroredManifests(),
        [this](const std::string& kind, const std::string& message) { log(kind, message); },
        [this](const TessellariumWarpManifest& manifest) { persistManifestMirror(manifest); });
}

// ---- Admission

std::string TessellariumWarpSendPipeline::warpDeviceID()
{
    if (!needs_.settings)
        throw BackupEngineError::stageFailed("Zira", "Zira has no settings to keep its device identity in.");
    // Each mirrored manifest offers its device ID together with its manifest key as evidence of
    // the identity used before. This lets an identity missing from the settings be taken over from
    // earlier Ziras instead of being replaced by a new one.
    std::vector<TessellariumWarpDeviceIdentityCandidate> candidates;
    for (const auto& manifest : loadMirroredManifests())
        candidates.push_back({manifest.deviceID, manifest.manifestKey});
    const auto resolution =
        resolveWarpDeviceIdentity(configuredWarpDeviceID(*needs_.settings), candidates, true);
    // An ID to use is returned without writing. An adopted or newly made one is stored in the
    // settings first, so the next call finds it configured and later Ziras stay under the same
    // device namespace.
    switch (resolution.kind) {
    case TessellariumWarpDeviceIdentityResolution::Kind::use:
        return resolution.value;
    case TessellariumWarpDeviceIdentityResolution::Kind::adopt:
        needs_.settings->setValue(plist::Value(resolution.value), kWarpDeviceIDSettingsKey);
        return resolution.value;
    case TessellariumWarpDeviceIdentityResolution::Kind::create: {
        const auto made = makeWarpDeviceNamespace();
        needs_.settings->setValue(plist::Value(made), kWarpDeviceIDSettingsKey);
        return made;
    }
    case TessellariumWarpDeviceIdentityResolution::Kind::refuse:
        break;
    }
    // On refusal, resolution.value holds the explanation for the user, not an ID.
    throw BackupEngineError::stageFailed("Zira", resolution.value);
}

// Throws a validation error with a reason when the folder may not be warped, and changes nothing
// in the folder. The path must already be standardized, because it is compared as text with the
// standardized roots of active Ziras and of backup sources.
void TessellariumWarpSendPipeline::admit(const std::filesystem::path& folder)
{
    using Reason = TessellariumWarpRequestBlockReason;
    // lstat makes a symbolic link to a folder fail the directory test, so the link itself can
    // never be the thing that gets replaced.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw TessellariumWarpRequestValidationError(Reason::invalidFolder,
                                                     "The selected item is not a readable folder.");
    // The marker is built beside the folder and exchanged with it, and a rename cannot cross file
    // systems. A folder that is itself a mount point has another device number than its parent and
    // is refused here, before anything is uploaded. The root path has no parent to compare with
    // and skips the test.
    struct stat parent {};
    if (folder.has_parent_path() && folder != folder.root_path() &&
        (::lstat(folder.parent_path().c_str(), &parent) != 0 || parent.st_dev != status.st_dev))
        throw TessellariumWarpRequestValidationError(
            Reason::invalidFolder, "The selected folder is on another file system than its parent folder, so "
                                   "Tessellarium cannot replace it in one safe step.");
    const auto visible = needs_.visibleManifests
                             ? needs_.visibleManifests()
                             : countWarpManifests(loadMirroredManifests(), needs_.warpRoot()).visible;
    std::vector<std::string> roots;
    for (const auto& manifest : visible)
        roots.push_back(resolveStandardizedFileURL(manifest.originalFolderPath).string());
    std::sort(roots.begin(), roots.end());
    const auto path = folder.string();
    // Overlap is refused in both directions. With an active Zira at /data/photos, a request for
    // /data/photos or /data/photos/2020 is caught here, and a request for /data by the nested
    // check below.
    if (const auto enclosing = enclosingRootPath(path, roots))
        throw TessellariumWarpRequestValidationError(
            Reason::currentWarp, *enclosing == path
                                     ? "This folder is already an active Zira. Restore it first."
                                     : "This folder is inside an active Zira. Restore that Zira first.");
    if (nestedRootPath(path, roots))
        throw TessellariumWarpRequestValidationError(
            Reason::currentWarp, "This folder contains an active Zira. Restore that Zira first.");
    if (needs_.backupSourceFolders) {
        const auto sources = needs_.backupSourceFolders();
        std::vector<std::string> standardized;
        // With a backup source at /data/docs, a request for /data/docs or for /data is refused,
        // but /data/docs/old passes: only the source itself or a folder around it is blocked.
        for (const auto& source : sources)
            standardized.push_back(resolveStandardizedFileURL(source).string());
        // Backup would see the marker in place of the files it protects.
        if (enclosingRootPath(path, standardized) == path || nestedRootPath(path, standardized))
            throw TessellariumWarpRequestValidationError(Reason::backupSourceFolder,
                                                         std::string(kBackupSourceFolderRefusal));
    }
}

// Runs one Zira from request to outcome. Everything up to admit() may throw without clean-up
// because nothing is held yet. After that the reservation, and later the started operation, must
// be finished on every path, or the gate would stay occupied for other operations. An error from
// run() is shown in the state and also rethrown to the caller.
QCoro::Task<TessellariumWarpManifest>
TessellariumWarpSendPipeline::performWarp(std::filesystem::path requested, std::stop_token token)
{
    if (needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive())
        throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                             std::string("Zira") + kSendOwnerFreezeSuffix);
    if (needs_.ensureAutomaticTransfersAllowed)
        needs_.ensureAutomaticTransfersAllowed("Zira");
    if (needs_.requireReconciledWarpState)
        needs_.requireReconciledWarpState("Starting Zira");
    if (needs_.requirePersistedStateSafe)
        needs_.requirePersistedStateSafe("Starting Zira");
    ensureBackupUploadIsNotFinishing(needs_.backupActivity ? needs_.backupActivity()
                                                           : TessellariumWarpBackupActivity{},
                                     "warping folder", false);
    // From here on only the resolved path is used, so the admission checks, the scan, the manifest
    // and the marker commit all speak of the same folder.
    const auto folder = resolveStandardizedFileURL(requested.string());
    admit(folder);

    const auto displayName = folder.filename().string();
    auto reservation = needs_.operationGate.reserve(TessellariumOperationKind::warpUpload,
                                                    "Zira queued. It will start automatically.");
    TessellariumOperationKind started{};
    // Waiting for the gate can end in an exception, for instance when the token is stopped while
    // queued. No operation has started then, so only the reservation is given back.
    try {
        auto beginning = needs_.operationGate.beginReserved(
            reservation, reservation.kind, "Warping " + displayName + ".", std::nullopt, token);
        started = co_await std::move(beginning);
    } catch (...) {
        needs_.operationGate.finishReservation(reservation);
        throw;
    }
    const std::int64_t totalShards = needs_.redundancyTotalShards ? needs_.redundancyTotalShards() : 20;
    std::string deviceID;
    // The gate is held by now, so a failure here has to finish both the operation and the
    // reservation before it leaves.
    try {
        deviceID = warpDeviceID();
    } catch (...) {
        needs_.operationGate.finish(started);
        needs_.operationGate.finishReservation(reservation);
        throw;
    }
    const auto warpID = compactWarpID();
    // The failure is kept instead of leaving the function at once, so that success and failure go
    // through the same clean-up. The gate is released before the outcome is presented.
    std::exception_ptr failure;
    TessellariumWarpManifest manifest;
    try {
        auto running = run(folder, warpID, deviceID, totalShards, token);
        manifest = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    clearWarpingPresentation();
    needs_.operationGate.finish(started);
    needs_.operationGate.finishReservation(reservation);
    if (failure) {
        presentOutcome(failure, folder);
        std::rethrow_exception(failure);
    }
    co_return manifest;
}

// Sorts a failed run into paused, refused, queued again or failed, in that order; the first match
// wins. It only writes state and log, and performWarp rethrows the error afterwards.
void TessellariumWarpSendPipeline::presentOutcome(const std::exception_ptr& error,
                                                  const std::filesystem::path& folder)
{
    bool cancelled = false;
    bool refused = false;
    // Rethrowing is the way to learn the type behind an exception_ptr. Other types fall into the
    // empty handler and leave both flags false.
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const TessellariumWarpRequestValidationError&) {
        refused = true;
    } catch (...) {
    }
    const bool internetBlocks =
        needs_.internetBlocksAutomaticTransfers && needs_.internetBlocksAutomaticTransfers();
    // Blocked internet use outranks the kind of error: whatever was thrown, the run is then shown
    // as paused and no foreground failure is recorded.
    if (cancelled || internetBlocks) {
        setState([this](auto& state) {
            state.currentOperationTitle = "Zira paused";
            state.currentOperationDetail =
                "No local data was changed. Resume internet use and run Zira again.";
            state.presentationStage = TessellariumWarpPresentationStage::failed;
            state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                             ? needs_.latestForegroundFailureDescription()
                                             : std::nullopt;
        });
        log("action", "Zira stopped safely for " + folder.string() +
                          " because Tessellarium network activity was paused. The original local data "
                          "remains unchanged.");
        return;
    }
    // A refusal is neither recorded nor shown as a failure here; the caller receives the rethrown
    // error with its reason.
    if (refused)
        return;
    // A transient blocker counts as queued only while handoff requests are being processed. The
    // same error in a run started otherwise falls through and is shown as failed. The counters,
    // fraction and keys of the abandoned attempt are cleared so that the queued Zira does not show
    // old progress.
    if (needs_.isProcessingHandoffRequests && needs_.isProcessingHandoffRequests() &&
        isTransientWarpBlocker(error)) {
        setState([this](auto& state) {
            state.currentOperationTitle = "Zira queued";
            state.currentOperationDetail = "Waiting for Ziz3 Oreve. Zira will retry automatically.";
            state.presentationStage = TessellariumWarpPresentationStage::preparing;
            state.requestBlockReason.reset();
            state.currentProgressFraction.reset();
            state.currentWarpID.reset();
            state.currentManifestKey.reset();
            state.currentProcessedFileCount = state.currentTotalFileCount = 0;
            state.currentProcessedBytes = state.currentTotalBytes = 0;
            state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                             ? needs_.latestForegroundFailureDescription()
                                             : std::nullopt;
        });
        return;
    }
    // Only this last case records a foreground failure; a later completed run resolves it under
    // the same upload kind.
    if (needs_.recordForegroundFailure)
        needs_.recordForegroundFailure(error, TessellariumWarpForegroundFailureKind::upload);
    const auto description = warpErrorDescription(error);
    setState([&description](auto& state) {
        state.currentOperationTitle = "Zira failed";
        state.currentOperationDetail = description;
        state.presentationStage = TessellariumWarpPresentationStage::failed;
    });
    log("error", "Zira failed for " + folder.string() + ": " + description);
}

// ---- The warp itself

QCoro::Task<TessellariumWarpManifest>
TessellariumWarpSendPipeline::run(std::filesystem::path folder, std::string warpID, std::string deviceID,
                                  std::int64_t totalShards, std::stop_token token)
{
    const auto displayName = folder.filename().string();
    const auto createdAt = now();
    // The key is derived once from device, creation time and ID, then used for both the displayed
    // state and the manifest, so the two cannot differ.
    const auto manifestKey = warpManifestObjectKey(deviceID, createdAt, warpID);
    const auto before = needs_.runtimeState.get();
    {
        // Starts from default values so that counts, fraction and block reason of an earlier Zira
        // disappear. Only what outlives a single run is copied from the previous state: the file
        // provider status, the known folders and the last completed key.
        TessellariumWarpRuntimeState fresh;
        fresh.isWarping = true;
        fresh.currentOperationTitle = "Warping";
        fresh.currentOperationDetail = "Scanning " + displayName + ".";
        fresh.currentWarpID = warpID;
        fresh.currentManifestKey = manifestKey;
        fresh.fileProviderDomainStatus = before.fileProviderDomainStatus;
        fresh.fileProviderDomainCondition = before.fileProviderDomainCondition;
        fresh.lastProviderRefreshAt = before.lastProviderRefreshAt;
        fresh.lastErrorDescription = needs_.latestForegroundFailureDescription
                                         ? needs_.latestForegroundFailureDescription()
                                         : std::nullopt;
        fresh.knownWarpedFolders = before.knownWarpedFolders;
        fresh.lastCompletedManifestKey = before.lastCompletedManifestKey;
        fresh.presentationStage = TessellariumWarpPresentationStage::preparing;
        needs_.runtimeState.set(std::move(fresh));
    }

    // The wait comes before the scan, so sizes, times and checksums are recorded after it, however
    // long it takes.
    co_await waitForRenterdReadyForWarp(displayName, token);

    // Scan.
    setState([&](auto& state) {
        state.currentOperationTitle = "Warping";
        state.currentOperationDetail = "Scanning " + displayName + ".";
        state.presentationStage = TessellariumWarpPresentationStage::uploading;
    });
    updateGateDetail("Scanning " + displayName + ".");
    struct stat rootStatus {};
    ::lstat(folder.c_str(), &rootStatus);
    // Despite its name, relativePath is passed to lstat, hashing and copying just as it is,
    // without the folder being put in front of it.
    auto entries = enumerateWarpSource(folder, deviceID, warpID,
                                       [this](const std::string& message) { log("error", message); });
    std::int64_t fileCount = 0;
    std::uint64_t byteTotal = 0;
    for (const auto& entry : entries) {
        // A folder mounted inside would not move with the swap.
        if (deviceOf(entry.relativePath) != rootStatus.st_dev)
            throw TessellariumWarpRequestValidationError(
                TessellariumWarpRequestBlockReason::invalidFolder,
                entry.relativePath + " is on another file system than " + displayName +
                    ", so Tessellarium cannot replace the folder in one safe step.");
        if (entry.kind != TessellariumWarpEntryKind::file)
            continue;
        // Every name of a hard-linked file counts here with its full size: three names for one 10
        // MB file add 3 files and 30 MB. The upload loop counts the same way, so processed and
        // total agree at the end.
        ++fileCount;
        byteTotal += nonNegative(entry.size);
    }
    // Also guards the arithmetic below: fraction() divides by fileCount when all files are empty
    // and byteTotal is 0.
    if (fileCount == 0)
        throw TessellariumWarpRequestValidationError(TessellariumWarpRequestBlockReason::invalidFolder,
                                                     displayName + " has no files to Zira.");
    setState([&](auto& state) {
        state.currentTotalFileCount = fileCount;
        state.currentTotalBytes = byteTotal;
        state.currentOperationDetail = "Checking reusable backup data for " + displayName + ".";
    });
    updateGateDetail("Checking reusable backup data for Zira.");

    // Reuse of what backups already store, asked for the whole folder at once. An empty file is never
    // asked about: a Backup stores no object for one, so there is nothing to reuse, and an entry left
    // with no stored part would be refused by the upload below; it is stored as its own empty object.
    // Each path is asked in its canonical form: an invalid one under the sentinel, which no Backup
    // entry can hold.
    if (needs_.reusableBackupEntries) {
        std::vector<BackupEngineWarpReuseQuestion> questions;
        // Remembers which entry each question came from, since folders, links and empty files are
        // left out. For a folder, a 5-byte file, an empty file and a 7-byte file, asked is {1, 3},
        // and the second answer belongs to entry 3.
        std::vector<std::size_t> asked;
        for (std::size_t index = 0; index < entries.size(); ++index) {
            const auto& entry = entries[index];
            if (entry.kind != TessellariumWarpEntryKind::file || entry.size <= 0)
                continue;
            questions.push_back(
                {reuseQuestion(entry), canonicalWarpEntryPath(entry.relativePath, folder.string())});
            asked.push_back(index);
        }
        auto asking = needs_.reusableBackupEntries(std::move(questions), token);
        const auto answers = co_await std::move(asking);
        // Stops at the shorter of the two lists. An entry without an answer keeps its own payload
        // and is uploaded like a new file.
        for (std::size_t at = 0; at < asked.size() && at < answers.size(); ++at)
            if (answers[at])
                entries[asked[at]] = entries[asked[at]].reusingBackupPayload(*answers[at]);
    }
    // From here on an entry with hardLinkPrimaryPath set is another name for a file that a
    // different entry stores. The loop below counts it but does not upload it.
    entries = resolveHardLinkGroups(std::move(entries));

    // Upload, one file at a time.
    std::int64_t processedFiles = 0;
    std::uint64_t processedBytes = 0;
    // Uploading fills the bar up to 0.85 and leaves the rest to the later stages: 50 of 200 bytes
    // gives 0.25 * 0.85 = 0.2125. When every file is empty, the share of finished files is used
    // instead of bytes.
    auto fraction = [&](std::uint64_t bytes, std::int64_t files) {
        const double part = byteTotal > 0 ? static_cast<double>(bytes) / static_cast<double>(byteTotal)
                                          : static_cast<double>(files) / static_cast<double>(fileCount);
        return std::min(0.85, std::max(0.0, part) * 0.85);
    };
    // Called once for each file entry, whether linked, reused or uploaded, and for an upload only
    // after it succeeded. The shown bytes are capped at the scanned total.
    auto count = [&](std::uint64_t bytes) {
        ++processedFiles;
        processedBytes += bytes;
        setState([&](auto& state) {
            state.currentProcessedFileCount = processedFiles;
            state.currentProcessedBytes = std::min(processedBytes, byteTotal);
        });
        publishProgress(fraction(processedBytes, processedFiles));
    };
    const auto temporary = sharedWarpItemURL(sharedWarpNames::temporaryDownloadsFolder, needs_.warpRoot());
    std::filesystem::create_directories(temporary);
    for (auto& entry : entries) {
        if (entry.kind != TessellariumWarpEntryKind::file)
            continue;
        if (entry.hardLinkPrimaryPath) {
            count(nonNegative(entry.size));
            continue;
        }
        if (reusesBackupStorage(entry)) {
            count(nonNegative(entry.size));
            log("action", "Reused durable backup payload for Zira item " + entry.relativePath + ".");
            continue;
        }
        if (!entry.payloadKey)
            throw BackupEngineError::withText(BackupEngineError::Kind::missingPayloadKey, entry.relativePath);
        // The upload reads a private copy, never the live file, and the live file is proved unchanged
        // before the copy is made.
        const auto live = std::filesystem::path(entry.relativePath);
        const auto copy = temporary / ("upload-" + UUID::random().lowercaseUUIDString());
        std::error_code ignored;
        // The content is hashed against the scan before copying, and the copy is hashed again
        // below. The second check catches a write that lands between the first hash and the end of
        // the copy, so the bytes uploaded are those the manifest describes.
        if (sha256HexOfFile(live) != entry.contentChecksumSHA256.value_or("") ||
            std::filesystem::file_size(live) != nonNegative(entry.size))
            throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup,
                                              entry.relativePath);
        copyFileAtomically(live, copy, 0600);
        TessellariumPayloadStorageCodec::PreparedPayload prepared;
        try {
            if (sha256HexOfFile(copy) != entry.contentChecksumSHA256.value_or(""))
                throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup,
                                                  entry.relativePath);
            // The prepared payload may be stored in another form than the file, so its uploadURL
            // and storedSize are used for the transfer, while entry.size stays the logical size.
            prepared = TessellariumPayloadStorageCodec::preparePayload(copy, entry.size);
        } catch (...) {
            std::filesystem::remove(copy, ignored);
            throw;
        }
        // Holding the exception lets the temporary files be removed on both paths before it is
        // thrown again.
        std::exception_ptr uploadFailure;
        try {
            setState(
                [&](auto& state) { state.currentOperationDetail = "Uploading " + entry.relativePath + "."; });
            updateGateDetail("Uploading " + entry.relativePath + ".");
            const auto filesBefore = processedFiles;
            const auto bytesBefore = processedBytes;
            const auto size = nonNegative(entry.size);
            TessellariumWarpSendTransfers::Progress progress =
                [this, filesBefore, bytesBefore, size, byteTotal, &fraction](std::int64_t sent, std::int64_t,
                                                                             double speed) {
                    // Bytes sent are capped at this file's logical size, so a file cannot claim
                    // more than its share: with 300 bytes done before and a 100-byte file, 120
                    // sent still shows 400. The max below keeps the figure from dropping if a
                    // retry starts counting from zero. The callback refers to the local
                    // fraction(), so it must not be called after this run has ended.
                    const auto bytes =
                        std::min(byteTotal, bytesBefore + std::min<std::uint64_t>(nonNegative(sent), size));
                    setState([&](auto& state) {
                        state.currentProcessedBytes = std::max(state.currentProcessedBytes, bytes);
                        state.currentTransferSpeedBytesPerSecond = speed;
                        state.currentTransferSpeedUpdatedAt = now();
                    });
                    publishProgress(fraction(bytes, filesBefore));
                };
            const auto uploaded = co_await uploadWarpPayloadWithRetries(
                prepared.uploadURL, *entry.payloadKey, prepared.storedSize, entry.relativePath, true,
                totalShards, progress, token);
            // How the object was stored is known only now. These fields go into the manifest, and
            // restorePayload needs the encoding and sparse extents to rebuild the file.
            entry.uploadStrategy = uploaded.strategy;
            entry.multipartPartCount = uploaded.multipartPartCount;
            entry.multipartPartSizeBytes = uploaded.multipartPartSizeBytes;
            entry.payloadEncoding = prepared.encoding;
            entry.storedSize = prepared.storedSize;
            entry.sparseExtents = prepared.sparseExtents;
            // The other names of this file receive the same storage description, so each entry in
            // the manifest can be read back by itself. All entries are searched, so a linked name
            // may stand before or after its primary.
            for (auto& member : entries)
                if (member.hardLinkPrimaryPath == entry.relativePath) {
                    member.payloadKey = entry.payloadKey;
                    member.payloadParts = entry.payloadParts;
                    member.uploadStrategy = entry.uploadStrategy;
                    member.multipartPartCount = entry.multipartPartCount;
                    member.multipartPartSizeBytes = entry.multipartPartSizeBytes;
                    member.contentChecksumSHA256 = entry.contentChecksumSHA256;
                    member.payloadEncoding = entry.payloadEncoding;
                    member.storedSize = entry.storedSize;
                    member.sparseExtents = entry.sparseExtents;
                }
        } catch (...) {
            uploadFailure = std::current_exception();
        }
        // Runs after each file, so the temporary folder holds the copy of only one file at a time
        // and not a second copy of the whole folder.
        prepared.removeTemporaryFiles();
        std::filesystem::remove(copy, ignored);
        if (uploadFailure)
            std::rethrow_exception(uploadFailure);
        count(nonNegative(entry.size));
    }

    // Manifest.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
    TessellariumWarpManifest manifest;
    manifest.warpID = warpID;
    manifest.deviceID = deviceID;
    manifest.manifestKey = manifestKey;
    manifest.originalFolderPath = folder.string();
    manifest.displayName = displayName;
    manifest.createdAt = createdAt;
    manifest.uploadedAt = now();
    manifest.status = TessellariumWarpStatus::uploading;
    // The root's own metadata is read now, after the uploads, while the entries still carry the
    // values of the first scan.
    manifest.rootMetadata = scanWarpItem(folder, deviceID, warpID);
    manifest.entries = std::move(entries);
    // Has to follow the assignment of the entries it draws from, and precede the upload so that
    // the stored manifest names its samples too.
    manifest.verificationSampleRelativePaths = manifest.randomVerificationSamplePaths();
    log("action",
        "Waiting for Ziz3 Oreve durable storage before sample verification for " + displayName + ".");
    // This uploads the manifest with status uploading. The verified and replaced statuses set
    // later in this method are saved through the local mirror.
    co_await uploadWarpManifest(needs_.transfers, manifest, true, totalShards, token);

    // Durability, with one direct re-publication when the packed path stalled.
    std::exception_ptr stalled;
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the fallback below has to await. Errors that direct publication cannot help with
    // are rethrown at once.
    try {
        co_await waitForWarpDataToReachStorageNetwork(
            manifest,
            "Waiting for Ziz3 Oreve to finish storing Zira payloads and manifest before verification.", 0.88,
            token);
    } catch (...) {
        stalled = std::current_exception();
        if (!isWarpDirectFallbackError(stalled))
            throw;
    }
    if (stalled) {
        log("action", "ZIRE Re-publishing required Zira objects without packing after the packed-tail "
                      "durability path stalled.");
        // Payloads are secured first, then the manifest that refers to them is uploaded again
        // without packing. The second wait is not caught, so another stall ends the run with the
        // local folder still in place.
        co_await secureRequiredWarpDataDirectly(manifest, totalShards, token);
        co_await uploadWarpManifest(needs_.transfers, manifest, false, totalShards, token);
        co_await waitForWarpDataToReachStorageNetwork(
            manifest, "Confirming directly published Zira data reached Ziz3 Oreve before verification.", 0.89,
            token);
    }

    // Verification samples.
    setState([](auto& state) {
        state.currentOperationTitle = "Verifying Zira";
        state.currentOperationDetail = "Verifying random sample files.";
        state.presentationStage = TessellariumWarpPresentationStage::verifying;
    });
    publishProgress(0.9);
    updateGateDetail("Verifying uploaded samples.");
    log("action", "Verifying random sample files after Ziz3 Oreve durable storage for " + displayName + ".");
    for (const auto& samplePath : manifest.verificationSampleRelativePaths) {
        const auto found = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                        [&](const auto& entry) { return entry.relativePath == samplePath; });
        if (found == manifest.entries.end())
            continue;
        // An empty file may have no parts and is then checked as zero bytes. A file with content
        // but no parts could not be restored, so it stops the run.
        auto parts = found->effectivePayloadParts();
        if (parts.empty() && found->size != 0)
            throw BackupEngineError::withText(BackupEngineError::Kind::missingPayloadKey, samplePath);
        const double deadline = verificationSampleDeadlineSeconds(found->storedSize);
        // Captures the download function and the parts by value, so a fetch still winding down
        // after losing the race does not depend on this loop's variables.
        auto fetch = [download = needs_.transfers.download,
                      parts = std::move(parts)](std::stop_token raceToken) {
            return downloadVerificationSample(download, parts, raceToken);
        };
        auto late = [deadline] {
            return std::make_exception_ptr(BackupEngineError::stageFailed(
                "Zira verification", "A remote verification sample did not finish within " +
                                         std::to_string(static_cast<long long>(deadline)) +
                                         " seconds. The original folder remains unchanged; try Zira again after "
                                         "Ziz3 Oreve settles."));
        };
        // Whichever comes first decides: the joined bytes, or the error made by late once the
        // deadline has passed. The race is also given the run's token, so that Stop can reach it.
        const auto stored = co_await TessellariumFirstResultTimeoutBox<std::string>::race(
            std::make_shared<TessellariumFirstResultTimeoutBox<std::string>>(), std::move(fetch), deadline,
            std::move(late), token);
        const auto downloaded = temporary / ("sample-" + UUID::random().lowercaseUUIDString());
        const auto decoded = temporary / ("sample-" + UUID::random().lowercaseUUIDString());
        std::error_code ignored;
        std::string digest;
        try {
            writeFileAtomically(downloaded, stored, 0600);
            // Goes through the same decoding a restore needs, so the sample tests the recorded
            // encoding, size and extents as well as the stored bytes.
            TessellariumPayloadStorageCodec::restorePayload(downloaded, decoded, found->payloadEncoding,
                                                            found->size, found->sparseExtents);
            digest = sha256HexOfFile(decoded);
        } catch (...) {
            std::filesystem::remove(downloaded, ignored);
            std::filesystem::remove(decoded, ignored);
            throw;
        }
        std::filesystem::remove(downloaded, ignored);
        std::filesystem::remove(decoded, ignored);
        // The digest must match the checksum from the scan and the live file as it is now. The
        // first comparison finds a bad stored object; the second finds a local file that was
        // edited after the scan, whose new content would be missing remotely.
        if (digest != found->contentChecksumSHA256.value_or("") || digest != sha256HexOfFile(samplePath))
            throw BackupEngineError::stageFailed("Zira verification", "The verification sample " +
                                                                          samplePath +
                                                                          " did not match after download.");
    }
    manifest.status = TessellariumWarpStatus::verified;
    manifest.failureDescription.reset();

    // Recovery checkpoint.
    setState([](auto& state) {
        state.currentOperationTitle = "Recovery checkpoint";
        state.currentOperationDetail = "Publishing seed-recovery metadata before freeing local disk space.";
        state.presentationStage = TessellariumWarpPresentationStage::recoveryCheckpoint;
    });
    publishProgress(0.93);
    updateGateDetail("Publishing seed-recovery metadata before replacing local files.");
    // The mirror is written before the checkpoint is requested, so the manifest is on disk when
    // the checkpoint is made. If this write throws, the run ends with the folder not yet replaced.
    persistManifestMirror(manifest);
    if (needs_.createRecoveryCheckpoint) {
        std::exception_ptr checkpointFailure;
        try {
            auto checkpointing =
                needs_.createRecoveryCheckpoint("Zira completion for " + displayName, 10, totalShards, token);
            co_await std::move(checkpointing);
        } catch (...) {
            checkpointFailure = std::current_exception();
        }
        if (checkpointFailure) {
            // Nothing may be replaced on the strength of a mirror whose checkpoint did not publish.
            try {
                removeItemMakingTreeWritable(
                    sharedWarpItemURL(sharedWarpNames::manifestMirrorFolder, needs_.warpRoot()) /
                    (warpID + ".json"));
                // The extensions must not keep showing the Zira the withdrawn file named.
                refreshSharedManifestVisibility();
                if (needs_.signalFileProviderEnumerators)
                    needs_.signalFileProviderEnumerators({});
            } catch (...) {
            }
            std::rethrow_exception(checkpointFailure);
        }
    }

    // Replacement.
    setState([](auto& state) {
        state.currentOperationTitle = "Replacing Zira";
        state.currentOperationDetail = "Replacing local folder with a Tessellarium marker.";
        state.presentationStage = TessellariumWarpPresentationStage::replacingLocalFolder;
    });
    publishProgress(0.95);
    updateGateDetail("Replacing the local folder with a marker.");
    // The callbacks capture this and are passed to a plain call that finishes before run() goes
    // on. Through them the commit can save the manifest before its swap and move the same progress
    // bar.
    TessellariumWarpMarkerCommitNeeds commit;
    commit.domainFolder = needs_.domainFolder ? needs_.domainFolder() : fileProviderDomainFolderURL();
    commit.persistManifestMirror = [this](const TessellariumWarpManifest& m) { persistManifestMirror(m); };
    commit.publishPlaceholderProgress = [this](const std::string& detail, double f) {
        setState([&](auto& state) { state.currentOperationDetail = detail; });
        publishProgress(f);
        updateGateDetail(detail);
    };
    commit.log = [this](const std::string& kind, const std::string& message) { log(kind, message); };
    commit.scheduleLocalReconciliation = [this] {
        if (needs_.scheduleLocalReconciliation)
            needs_.scheduleLocalReconciliation(1);
    };
    // The point of no return: once this comes back, the folder's path holds the marker and
    // manifest has the status replaced. Sampling, the mirror and the checkpoint must therefore all
    // stay above this line.
    manifest = commitWarpMarker(manifest, folder, commit);
    setState([&](auto& state) { state.lastMarkerFolderPath = folder.string(); });
    persistManifestMirror(manifest);

    // Completion.
    publishProgress(1);
    setState([&](auto& state) {
        state.currentOperationTitle = "Zira complete";
        state.currentOperationDetail = "Warped " + displayName + ".";
        state.presentationStage = TessellariumWarpPresentationStage::completed;
        state.lastCompletedManifestKey = manifestKey;
        state.currentManifestKey = manifestKey;
    });
    // The upload failure is resolved before the latest description is read, so
    // lastErrorDescription shows only a failure that is still open.
    if (needs_.resolveForegroundFailure)
        needs_.resolveForegroundFailure(TessellariumWarpForegroundFailureKind::upload);
    setState([this](auto& state) {
        state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                         ? needs_.latestForegroundFailureDescription()
                                         : std::nullopt;
    });
    if (needs_.refreshKnownWarpedFolders)
        needs_.refreshKnownWarpedFolders();
    log("action",
        "Warped " + displayName + " into tessellarium-warped and replaced the local folder with a marker.");
    // byteTotal is the logical size with each hard-linked name counted, not the bytes sent.
    // processedFiles includes reused and linked files, so it equals fileCount here.
    log("action", "ZIRE Zira stored " + byteCountText(byteTotal) + " logical across " +
                      std::to_string(fileCount) + " file(s); " + std::to_string(processedFiles) +
                      " file reference(s) now durable in Ziz3 Oreve.");
    co_return manifest;
}

} // namespace tess
