/*
 * Removes replaced payload objects from the Zira bucket in a fixed order: the keys are written to
 * a small JSON file, the keys still in use are gathered from four sources, the rest are deleted
 * one by one, and those gone are struck from the file. An error while gathering therefore leaves
 * both the objects and the list intact. A retry feeds the stored keys through the same path. The
 * coroutines share an ownership flag, held weakly and tested after each wait, because the object
 * may be destroyed while they are suspended.
 */
#include "warp/controller/TessellariumWarpSupersededPayloadCleanup.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"
#include "warp/controller/TessellariumWarpRemoteDestruction.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace tess {

namespace {

constexpr const char* kSupersededWarpBucket = "tessellarium-warped";
constexpr const char* kCleanupSafetyTitle = "Validating Zira cleanup safety";
// The superseded payloads a pass could not delete yet, for the next one.
constexpr const char* kRememberedFile = "SupersededPayloadCleanup.json";

// Call this after a co_await and before touching any member. The coroutine holds only a weak
// reference, so expiry means the owner is gone, and the exception unwinds the frame without
// reading needs_.
void requireOwner(const std::weak_ptr<bool>& alive)
{
    if (alive.expired())
        throw CancellationError();
}

} // namespace

TessellariumWarpSupersededPayloadCleanup::TessellariumWarpSupersededPayloadCleanup(Needs needs)
    : needs_(std::move(needs))
{
}

QCoro::Task<std::vector<TessellariumWarpManifest>>
TessellariumWarpSupersededPayloadCleanup::loadWarpManifestsForCleanupSafety()
{
    const std::weak_ptr<bool> alive = alive_;
    const auto deviceNamespace = needs_.deviceNamespace(kCleanupSafetyTitle);
    // An unreadable index might hide a live Zira as much as a destroyed one: it stops the cleanup.
    std::set<std::string> destroyed;
    // A destroyed manifest may still appear in the bucket listing. Its key is dropped there, so
    // that it neither has to load nor keeps its payloads protected.
    for (const auto& record : loadDestroyedManifestRecords(needs_.warpRoot()))
        destroyed.insert(record.manifestKey);
    auto listing = needs_.listWarpObjectKeys("devices/" + deviceNamespace + "/manifests", {});
    const auto listed = co_await std::move(listing);
    requireOwner(alive);
    std::vector<std::string> remoteKeys;
    for (const auto& key : listed)
        if (key.ends_with(".json.lzfse") && !destroyed.contains(key))
            remoteKeys.push_back(key);
    std::sort(remoteKeys.begin(), remoteKeys.end());
    // unique removes only adjacent duplicates, so it depends on the sort above. Each manifest is
    // then downloaded once.
    remoteKeys.erase(std::unique(remoteKeys.begin(), remoteKeys.end()), remoteKeys.end());

    // Of two mirrored manifests with one key the newer (the mirror lists newest first) stands.
    std::map<std::string, TessellariumWarpManifest> byKey;
    for (auto& manifest : needs_.visibleManifests())
        byKey.try_emplace(manifest.manifestKey, std::move(manifest));
    // The stored copy replaces a mirrored one, and a failed load ends the whole call instead of
    // returning a partial set. With A and B mirrored and B and C listed, the result is A from the
    // mirror, then B and C as loaded.
    for (const auto& key : remoteKeys) {
        auto loading = needs_.loadWarpManifest(key);
        auto manifest = co_await std::move(loading);
        requireOwner(alive);
        byKey.insert_or_assign(key, std::move(manifest));
    }
    std::vector<TessellariumWarpManifest> manifests;
    manifests.reserve(byKey.size());
    for (auto& [key, manifest] : byKey)
        manifests.push_back(std::move(manifest));
    co_return manifests;
}

QCoro::Task<void>
TessellariumWarpSupersededPayloadCleanup::removeSupersededWarpPayloads(std::vector<std::string> obsoleteKeys,
                                                                       std::string fileName)
{
    if (obsoleteKeys.empty())
        co_return;
    const std::weak_ptr<bool> alive = alive_;
    // Remembered before anything is asked, so that a stop or an error on the way leaves them for the
    // next pass.
    remember(obsoleteKeys);

    // Everything up to the deletion loop only adds to this set. An exception from any source
    // leaves the function before the first delete, since a partial set could let a payload still
    // in use be removed.
    std::set<std::string> protectedKeys;
    {
        auto reading = needs_.backupReferencedWarpPayloadKeys();
        protectedKeys = co_await std::move(reading);
    }
    requireOwner(alive);
    protectedKeys.merge(needs_.compactionProtectedWarpObjectKeys());
    {
        std::exception_ptr failure;
        TessellariumRecoveryProtectedObjectKeys recovery;
        try {
            auto authenticating = needs_.recoveryProtectedObjectKeys({});
            recovery = co_await std::move(authenticating);
        } catch (...) {
            // A handler cannot contain co_await and the owner may have gone during the wait, so
            // the error is only stored here. It is examined after the ownership check.
            failure = std::current_exception();
        }
        requireOwner(alive);
        // Pending confirmation is an expected state and not a failure: the call returns normally,
        // deletes nothing and leaves the keys in the file for a later pass.
        if (failure && isRecoveryConfirmationPendingError(failure)) {
            needs_.log("action", "ZIRE deferred cleanup of " + std::to_string(obsoleteKeys.size()) +
                                     " superseded Zira payload(s) while recovery protection confirms in the "
                                     "background.");
            co_return;
        }
        if (failure)
            std::rethrow_exception(failure);
        protectedKeys.merge(recovery.warpObjectKeys);
    }
    {
        auto loading = loadWarpManifestsForCleanupSafety();
        const auto manifests = co_await std::move(loading);
        requireOwner(alive);
        for (const auto& manifest : manifests)
            for (const auto& entry : manifest.entries) {
                if (entry.kind != TessellariumWarpEntryKind::file)
                    continue;
                // A part without a namespace counts as a Zira payload and is protected. Parts that
                // name another namespace add nothing to the set.
                for (const auto& part : entry.effectivePayloadParts())
                    if (part.payloadNamespace.value_or(TessellariumPayloadNamespace::warp) ==
                        TessellariumPayloadNamespace::warp)
                        protectedKeys.insert(part.key);
            }
    }

    // Kept keys are only counted and logged. They never enter the set of gone keys, so they stay
    // in the file.
    const auto kept = std::count_if(obsoleteKeys.begin(), obsoleteKeys.end(),
                                    [&](const auto& key) { return protectedKeys.contains(key); });
    if (kept > 0)
        needs_.log("action", "ZIRE retained " + std::to_string(kept) +
                                 " superseded Zira payload(s) because Backup, Zira, recovery, or compaction "
                                 "state still references them.");

    std::vector<std::string> failures;
    std::set<std::string> gone;
    for (const auto& key : obsoleteKeys) {
        if (protectedKeys.contains(key))
            continue;
        // Each deletion has its own error slot, so one failure does not stop the keys after it.
        std::exception_ptr failure;
        try {
            auto deleting = needs_.deleteObject(key, kSupersededWarpBucket, {});
            co_await std::move(deleting);
        } catch (...) {
            failure = std::current_exception();
        }
        requireOwner(alive);
        // An object already gone is what the deletion wanted.
        if (!failure || isDaemonNotFoundError(failure))
            gone.insert(key);
        else
            failures.push_back(key + ": " + warpErrorDescription(failure));
    }
    // This must run before the throw below, or finished deletions would be tried again. If a is
    // protected, b is deleted and c fails, only b leaves the file; a and c remain, and the error
    // names c.
    forget(gone);
    if (failures.empty())
        co_return;

    std::string listed;
    // At most three failures are quoted, joined by semicolons, which bounds the message shown in
    // the state.
    for (std::size_t i = 0; i < failures.size() && i < 3; ++i)
        listed += (i ? "; " : "") + failures[i];
    const auto message = "Edited Zira file " + fileName +
                         " was uploaded, but obsolete remote payload cleanup failed: " + listed;
    auto state = needs_.runtimeState.get();
    state.currentOperationTitle = "Zira cleanup issue";
    state.currentOperationDetail = message;
    state.presentationStage = TessellariumWarpPresentationStage::failed;
    state.lastErrorDescription = message;
    needs_.runtimeState.set(std::move(state));
    needs_.log("error", message);
    throw BackupEngineError::stageFailed("Zira cache cleanup", message);
}

QCoro::Task<void> TessellariumWarpSupersededPayloadCleanup::retryRememberedSupersededPayloads()
{
    const std::weak_ptr<bool> alive = alive_;
    std::vector<std::string> keys;
    try {
        keys = rememberedSupersededPayloadKeys();
    } catch (...) {
        needs_.log("error", "The superseded Zira payloads waiting for cleanup could not be read: " +
                                warpErrorDescription(std::current_exception()));
        co_return;
    }
    if (keys.empty())
        co_return;
    std::exception_ptr failure;
    try {
        auto removing = removeSupersededWarpPayloads(std::move(keys), "from an earlier pass");
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    // The catch above also takes the cancellation raised when the owner has gone. This check
    // raises it again before needs_ is used for the log.
    requireOwner(alive);
    if (failure)
        needs_.log("action",
                   "Superseded Zira payload cleanup will retry safely: " + warpErrorDescription(failure));
}

std::filesystem::path TessellariumWarpSupersededPayloadCleanup::rememberedFile() const
{
    return needs_.warpRoot() / kRememberedFile;
}

std::vector<std::string> TessellariumWarpSupersededPayloadCleanup::rememberedSupersededPayloadKeys() const
{
    const auto file = rememberedFile();
    // With an error code, exists returns false instead of throwing, so a file whose status cannot
    // be read counts as no remembered keys. Malformed JSON or another version does throw.
    std::error_code missing;
    if (!std::filesystem::exists(file, missing))
        return {};
    const auto json = nlohmann::json::parse(readWholeFile(file));
    if (json.at("version").get<int>() != 1)
        throw BackupEngineError::stageFailed("Saved Zira state",
                                             "Unknown version of " + file.filename().string() + ".");
    return json.at("keys").get<std::vector<std::string>>();
}

void TessellariumWarpSupersededPayloadCleanup::writeRemembered(const std::vector<std::string>& keys) const
{
    const auto file = rememberedFile();
    // An empty list is represented by having no file. A failed removal is ignored.
    if (keys.empty()) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
    }
    writeFileAtomically(file, nlohmann::json{{"version", 1}, {"keys", keys}}.dump(2), 0600);
}

void TessellariumWarpSupersededPayloadCleanup::remember(const std::vector<std::string>& keys)
{
    // A list that cannot be read is started again rather than lose the new keys.
    std::vector<std::string> remembered;
    try {
        remembered = rememberedSupersededPayloadKeys();
    } catch (...) {
    }
    // Known keys keep their place and new ones go to the end: a, b joined with b, c gives a, b, c.
    // A retry, which passes in the stored keys, therefore leaves the list as it was.
    for (const auto& key : keys)
        if (std::find(remembered.begin(), remembered.end(), key) == remembered.end())
            remembered.push_back(key);
    writeRemembered(remembered);
}

void TessellariumWarpSupersededPayloadCleanup::forget(const std::set<std::string>& keys)
{
    if (keys.empty())
        return;
    // The list is read again because another pass may have added keys while this one was waiting;
    // writing back an earlier copy would lose them.
    auto remembered = rememberedSupersededPayloadKeys();
    std::erase_if(remembered, [&](const auto& key) { return keys.contains(key); });
    writeRemembered(remembered);
}

} // namespace tess
