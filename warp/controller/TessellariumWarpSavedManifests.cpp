/*
 * Reads the local mirror of Zira manifests and builds on it: finding one manifest, choosing the
 * device namespace, listing known folders and installing a recovered set. Lookups read the mirror
 * from disk anew each time and pass on the names of files they could not read. A single manifest
 * comes from a trusted mirrored copy, then the network, then whatever copy the mirror holds, and
 * each route passes the same acceptance check. Namespace changes go through one
 * write-and-read-back step. The owner freeze, when active, blocks namespace writes and the
 * installation.
 */
#include "warp/controller/TessellariumWarpSavedManifests.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "engine/restore/RecoveredStateDirectoryCommit.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedVisibility.h"
#include "warp/controller/TessellariumWarpCountedManifests.h"
#include "warp/model/TessellariumWarpDeviceIdentity.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/model/TessellariumWarpRecoveryRecords.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace tess {

namespace {

// Stands in the unreadable list for the whole folder, where otherwise single file names appear.
constexpr const char* kManifestDirectory = "manifest-directory";
constexpr const char* kDeviceIdentityStage = "Zira device identity";

// Decides whether a mirrored manifest may answer without asking the network. A copy with another
// status is used only after the download has failed.
bool isTrustedStatus(TessellariumWarpStatus status)
{
    return status == TessellariumWarpStatus::verified || status == TessellariumWarpStatus::replaced ||
           status == TessellariumWarpStatus::needsAttention;
}

} // namespace

TessellariumWarpSavedManifests::TessellariumWarpSavedManifests(Needs needs) : needs_(std::move(needs)) {}

// Turns a failing root lookup into "no root", so reading can go on with less. The installation
// calls the underlying function directly instead, because there the error must stop the work.
std::optional<std::filesystem::path> TessellariumWarpSavedManifests::warpRoot() const
{
    try {
        return needs_.warpRoot();
    } catch (...) {
        return std::nullopt;
    }
}

// Three outcomes must stay apart: no folder yet gives an empty mirror with nothing unreadable; an
// unknown root or a failed listing gives the folder marker; a bad file gives its own name while
// the others still load. The namespace decision depends on this, since an empty unreadable list
// tells it that the mirror is complete.
TessellariumWarpSavedManifests::Mirror TessellariumWarpSavedManifests::loadWarpManifestMirror() const
{
    Mirror mirror;
    const auto root = warpRoot();
    if (!root) {
        mirror.unreadable = {kManifestDirectory};
        return mirror;
    }
    const auto folder = sharedWarpItemURL(sharedWarpNames::manifestMirrorFolder, *root);
    if (!itemExists(folder))
        return mirror;
    // Paths are gathered before any file is decoded, so a listing that breaks halfway yields no
    // manifests at all instead of an arbitrary part of them.
    std::vector<std::filesystem::path> files;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files.push_back(entry.path());
    } catch (...) {
        mirror.unreadable = {kManifestDirectory};
        return mirror;
    }
    for (const auto& file : files) {
        // Only the exact lower-case extension names a mirrored manifest.
        if (file.extension().string() != ".json")
            continue;
        // Decoding and path validation share one guard: a manifest that parses but has
        // unacceptable paths counts as unreadable too.
        try {
            auto manifest = decodeWarpManifestJSON(readWholeFileBytes(file));
            manifest.validateAbsolutePaths();
            mirror.manifests.push_back(std::move(manifest));
        } catch (...) {
            mirror.unreadable.push_back(file.filename().string());
        }
    }
    // Newest first. A lookup by key takes the first match, so of two files carrying the same key
    // the newer manifest wins.
    std::stable_sort(mirror.manifests.begin(), mirror.manifests.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
    // Directory order is unspecified; sorting gives the same report for the same set of bad files.
    std::sort(mirror.unreadable.begin(), mirror.unreadable.end());
    return mirror;
}

// Reports unreadable files whether or not the key is found, because a miss may be due to one of
// them.
std::optional<TessellariumWarpManifest>
TessellariumWarpSavedManifests::mirroredManifest(const std::string& manifestKey) const
{
    auto mirror = loadWarpManifestMirror();
    if (needs_.reportUnreadableSavedManifests)
        needs_.reportUnreadableSavedManifests(mirror.unreadable);
    for (auto& manifest : mirror.manifests)
        if (manifest.manifestKey == manifestKey)
            return std::move(manifest);
    return std::nullopt;
}

// Either identifier is enough to refuse: a manifest stored under a new key is still caught by its
// warp ID, and the reverse.
void TessellariumWarpSavedManifests::ensureWarpNotAlreadyRestored(
    const TessellariumWarpManifest& manifest) const
{
    std::vector<TessellariumWarpSharedDestroyedManifestRecord> records;
    try {
        if (const auto root = warpRoot())
            records = loadDestroyedManifestRecords(*root);
    } catch (...) {
        records.clear();
    }
    for (const auto& record : records)
        if (record.warpID == manifest.warpID || record.manifestKey == manifest.manifestKey)
            throw BackupEngineError::stageFailed(
                "Zira restore", manifest.displayName +
                                    " was already restored or deleted. Local and remote data "
                                    "were unchanged.");
}

// The common check for mirrored and downloaded copies alike. It throws on refusal, and what that
// means depends on where the caller stands: inside the download attempt it leads to the mirror,
// elsewhere it reaches the caller.
void TessellariumWarpSavedManifests::accept(const TessellariumWarpManifest& manifest) const
{
    manifest.validateAbsolutePaths();
    ensureWarpNotAlreadyRestored(manifest);
}

// Takes the key by value because the coroutine uses it again after suspending. The first mirror
// check lies outside the try block, so refusing a trusted copy ends the call without a download.
QCoro::Task<TessellariumWarpManifest>
TessellariumWarpSavedManifests::loadWarpManifest(std::string manifestKey)
{
    if (const auto mirrored = mirroredManifest(manifestKey); mirrored && isTrustedStatus(mirrored->status)) {
        accept(*mirrored);
        co_return *mirrored;
    }
    // The object may be destroyed while the download is suspended. This local weak pointer
    // survives in the coroutine frame and tells afterwards whether members may still be touched.
    const std::weak_ptr<bool> alive = alive_;
    std::exception_ptr networkFailure;
    try {
        if (!needs_.downloadObjectData)
            throw BackupEngineError::stageFailed("Zira download",
                                                 "The Zira manifest cannot be downloaded here.");
        auto downloading = needs_.downloadObjectData(manifestKey, kWarpBucket);
        const std::string stored = co_await std::move(downloading);
        // Thrown inside the try block, so the handler below catches it first; the second expiry
        // check then passes it on.
        if (alive.expired())
            throw CancellationError();
        // The stored object is LZFSE-compressed JSON. The span only views `stored`, which must
        // outlive this call.
        const auto json = processWarpManifestData(
            std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()),
            compression::CompressionOperation::decode, compression::CompressionAlgorithm::lzfse);
        auto manifest = decodeWarpManifestJSON(json);
        // A downloaded manifest that is refused here is handled like a failed download, and the
        // mirror gets its turn.
        accept(manifest);
        co_return manifest;
    } catch (...) {
        networkFailure = std::current_exception();
    }
    // Must come before the mirror is read again, since that reading uses members of an object that
    // may be gone.
    if (alive.expired())
        std::rethrow_exception(networkFailure);
    // Offline, or the stored copy was refused: any copy the mirror holds now stands in, whatever its
    // status; without one the network's error stands.
    if (const auto mirrored = mirroredManifest(manifestKey)) {
        // If this copy is refused as well, its own error replaces the network's.
        accept(*mirrored);
        co_return *mirrored;
    }
    std::rethrow_exception(networkFailure);
}

// Writes the value, reloads, then reads it back through the same function that later callers use.
// Success means that the exact text came back; a value altered on the way throws. Without settings
// nothing can be read back, so the call throws then too.
void TessellariumWarpSavedManifests::persistNamespace(const std::string& deviceNamespace,
                                                      const std::string& mismatchMessage)
{
    if (needs_.settings)
        needs_.settings->setValue(plist::Value(deviceNamespace), kWarpDeviceIDSettingsKey);
    if (needs_.reloadSettings)
        needs_.reloadSettings();
    const auto stored = needs_.settings ? configuredWarpDeviceID(*needs_.settings) : std::nullopt;
    if (stored != deviceNamespace)
        throw BackupEngineError::stageFailed(kDeviceIdentityStage, mismatchMessage);
}

// Weighs the configured identity against those found in the mirror. `use` returns without writing,
// `refuse` throws with the reason, `adopt` persists an identity already found, and `create` makes
// a new one. A new or adopted value is returned only after it was stored exactly, except for
// adoption under the freeze.
std::string TessellariumWarpSavedManifests::resolveWarpDeviceNamespace(const std::string& operationTitle)
{
    const auto mirror = loadWarpManifestMirror();
    if (needs_.reportUnreadableSavedManifests)
        needs_.reportUnreadableSavedManifests(mirror.unreadable);
    const auto configured = needs_.settings ? configuredWarpDeviceID(*needs_.settings) : std::nullopt;
    std::vector<TessellariumWarpDeviceIdentityCandidate> candidates;
    for (const auto& manifest : mirror.manifests)
        candidates.push_back({manifest.deviceID, manifest.manifestKey});
    // The last argument says whether the mirror was read completely: one unreadable file might
    // name a different device, so the resolver has to know.
    const auto resolution = resolveWarpDeviceIdentity(configured, candidates, mirror.unreadable.empty());
    const bool frozen = needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive();
    using Kind = TessellariumWarpDeviceIdentityResolution::Kind;
    switch (resolution.kind) {
    case Kind::use:
        return resolution.value;
    case Kind::refuse:
        throw BackupEngineError::stageFailed(
            kDeviceIdentityStage, operationTitle + " stopped before upload because " + resolution.value +
                                      " Every saved Zira and remote object was preserved.");
    case Kind::adopt:
        // The adopted identity already exists, so it can be used for this operation without being
        // written; a later call resolves it again.
        if (frozen)
            return resolution.value;
        persistNamespace(resolution.value, operationTitle +
                                               " stopped because the saved Zira device namespace could "
                                               "not be persisted exactly. No Zira upload started.");
        return resolution.value;
    case Kind::create:
        break;
    }
    // A new namespace would have to be written; under the freeze nothing may be, and no key may be
    // formed from an empty namespace, so the work stops here.
    if (frozen)
        throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                             operationTitle +
                                                 " is unavailable while the exact Fresh Installation "
                                                 "transaction preserves owner state.");
    // Persisted before it is returned, so no upload can use a namespace that the next start would
    // not find.
    const auto created = makeWarpDeviceNamespace();
    persistNamespace(created, operationTitle + " stopped because a new Zira device namespace could not be "
                                               "persisted exactly. No Zira upload started.");
    return created;
}

// Builds the list from the mirror, leaving out destroyed Ziras and those without files. The index
// written at the end gets the full mirror, not this shortened list, so manifests hidden here are
// still handed to it.
std::vector<TessellariumWarpSummary> TessellariumWarpSavedManifests::buildKnownWarpedFolderSummaries()
{
    const auto mirror = loadWarpManifestMirror();
    if (needs_.reportUnreadableSavedManifests)
        needs_.reportUnreadableSavedManifests(mirror.unreadable);
    const auto root = warpRoot();
    // An unreadable tombstone index hides nothing here; every mutation refuses on it instead.
    const auto destroyed = root ? loadDestroyedSetsOrNone(*root) : TessellariumWarpDestroyedSets{};
    std::vector<TessellariumWarpSummary> summaries;
    for (const auto& manifest : mirror.manifests) {
        if (destroyed.names(manifest.warpID, manifest.manifestKey))
            continue;
        // Folders and other entry kinds do not count. A manifest with three directories and no
        // file has a count of zero and is skipped.
        const auto files =
            std::count_if(manifest.entries.begin(), manifest.entries.end(),
                          [](const auto& entry) { return entry.kind == TessellariumWarpEntryKind::file; });
        if (files == 0)
            continue;
        TessellariumWarpSummary summary;
        summary.id = manifest.manifestKey;
        summary.warpID = manifest.warpID;
        summary.manifestKey = manifest.manifestKey;
        summary.displayName = manifest.displayName;
        summary.originalFolderPath = manifest.originalFolderPath;
        summary.status = manifest.status;
        summary.createdAt = manifest.createdAt;
        summary.fileCount = files;
        // A manifest that yields no byte total is still listed, with 0 bytes.
        summary.logicalBytesUsed = manifest.logicalByteTotal().value_or(0);
        summaries.push_back(std::move(summary));
    }
    // A computer without a shared Zira folder yet keeps none: the index is written where one exists.
    // A failed write leaves the extensions the index they read last; the list shown here is still whole.
    if (root && itemExists(*root))
        (void)countWarpManifestsKeepingIndex(mirror.manifests, *root);
    return summaries;
}

// Works in a fixed order: check the freeze, validate the whole set, stage it on disk, exchange it
// with the active mirror, adopt the device identity, then rewrite the index. Errors before the
// exchange leave the active mirror alone. Later ones are still thrown, but the recovered manifests
// stay in place, since the handler removes only the staging folder.
std::int64_t TessellariumWarpSavedManifests::installRecoveredWarpManifests(
    const std::vector<TessellariumWarpManifest>& manifests)
{
    constexpr const char* kRestoreStage = "Seed recovery restore";
    constexpr const char* kFreezeStage = "Fresh Installation owner freeze";
    // Without a callback there is no freeze. The answer is asked for anew on each call and must
    // not be stored.
    const auto frozen = [this] { return needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive(); };
    if (frozen())
        throw BackupEngineError::stageFailed(kFreezeStage,
                                             std::string(manifests.empty() ? "Empty" : "Recovered") +
                                                 " Zira manifest installation requires the exact Fresh "
                                                 "transaction authority.");
    // Read again before each step that changes shared state, and once more just before admitting: the
    // freeze may begin while the installation runs, and nothing of it may land after that.
    const auto admit = [&frozen] {
        if (frozen())
            throw BackupEngineError::stageFailed(kFreezeStage,
                                                 "Recovered Zira manifest installation requires "
                                                 "the exact Fresh transaction authority.");
        if (frozen())
            throw BackupEngineError::stageFailed(
                kFreezeStage, "Installing recovered Zira manifests is unavailable while the "
                              "exact Fresh Installation transaction preserves owner "
                              "state.");
    };
    admit();
    // These IDs have two uses: they expose duplicates now, and later they are the exact set that
    // the staged folder is verified against.
    std::set<std::string> warpIDs;
    std::set<std::string> deviceIDs;
    for (const auto& manifest : manifests) {
        if (!warpIDs.insert(manifest.warpID).second)
            throw BackupEngineError::stageFailed(kRestoreStage, "The recovery bundle contains duplicate Zira "
                                                                "identifiers. Existing local Zira state was "
                                                                "preserved.");
        deviceIDs.insert(manifest.deviceID);
    }
    // An empty set of manifests passes: it has no identity at all, installs an empty mirror and
    // adopts nothing.
    if (deviceIDs.size() > 1)
        throw BackupEngineError::stageFailed(kRestoreStage,
                                             "The recovery bundle mixes Zira manifests from multiple device "
                                             "identities. Existing local Zira state was preserved.");
    // All manifests are validated before anything is written, so one bad path in the last of them
    // leaves the disk untouched.
    for (const auto& manifest : manifests)
        manifest.validateAbsolutePaths();
    admit();

    // The new mirror is written beside the active one and exchanged with it in one step: readers see
    // the whole old or the whole new set.
    const auto root = needs_.warpRoot();
    std::filesystem::create_directories(root);
    // Staged under the same root as the mirror, which a one-step exchange needs: a rename cannot
    // cross file systems. The random part keeps two runs from sharing a folder.
    const auto staging = root / (".recovered-warp-manifests-" + UUID::random().lowercaseUUIDString());
    std::filesystem::create_directory(staging);
    // Uses the error-code form so that a failed cleanup cannot throw and hide the error being
    // handled.
    const auto removeStaging = [&staging] {
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
    };
    try {
        for (const auto& manifest : manifests) {
            const auto bytes = encodeWarpManifestJSON(manifest);
            // One file per warp ID; the duplicate check above is what keeps one manifest from
            // overwriting another. The lower-case extension is required, as the mirror reader
            // skips other files.
            writeFileAtomically(staging / (manifest.warpID + ".json"),
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        // Handed to the commit, so the freeze is asked again from within it, right before the
        // folder's contents are compared with the expected IDs.
        const auto verification = [&warpIDs, &admit](const std::filesystem::path& folder) {
            admit();
            verifyStagedWarpManifestDirectory(folder, warpIDs);
        };
        commitRecoveredStateDirectory(staging, sharedWarpItemURL(sharedWarpNames::manifestMirrorFolder, root),
                                      verification);
        admit();
        // The objects of the recovered Warps live under their device namespace: the next warp here
        // stores beside them. A blank identity names none, and nothing is adopted.
        const auto adopted = deviceIDs.size() == 1 ? trimmedActivityLogMessage(*deviceIDs.begin()) : "";
        // Both no manifests and a single blank identity end here as an empty string. Persisting
        // that would replace a configured namespace with nothing.
        if (!adopted.empty()) {
            if (frozen())
                throw BackupEngineError::stageFailed(kFreezeStage,
                                                     "Zira device identity adoption requires the "
                                                     "exact Fresh transaction authority.");
            persistNamespace(adopted, "Seed recovery could not adopt the recovered Zira device identity "
                                      "exactly. The recovered manifests were kept.");
        }
        admit();
        (void)countWarpManifestsKeepingIndex(manifests, root);
    } catch (...) {
        removeStaging();
        throw;
    }
    removeStaging();
    // The mirror now consists only of manifests that were just validated and verified, so an
    // earlier report of unreadable files is cleared.
    if (needs_.reportUnreadableSavedManifests)
        needs_.reportUnreadableSavedManifests({});
    return static_cast<std::int64_t>(manifests.size());
}

} // namespace tess
