#include "engine/runs/BackupEngineManifestCacheSync.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;

namespace {

bool isVanishedObject(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RenterdServiceError& error) {
        return error.is(RenterdServiceError::Kind::httpStatus) && error.statusCode() == 404;
    } catch (...) {
        return false;
    }
}

// The full listing and the published one: the provisional manifest of an unfinished publication is
// in the bucket but not yet a published snapshot.
std::vector<std::string> publishedKeysOf(const std::vector<std::string>& full,
                                         const std::optional<BackupEnginePendingSnapshotState>& pending)
{
    std::vector<std::string> published = full;
    if (pending && pending->provisionalManifestKey)
        std::erase(published, *pending->provisionalManifestKey);
    return published;
}

} // namespace

std::vector<std::string> BackupEngineManifestCacheSync::cachedManifestFileURLs() const
{
    return needs_.manifestIndex.cachedManifestFileNames();
}

QCoro::Task<std::vector<std::string>> BackupEngineManifestCacheSync::loadLocalManifestIndex()
{
    // Taken once: the stop reaches the waits through it while this frame stays alive.
    const std::stop_token stopped = stop_.get_token();
    throwIfCancelled(stopped);
    const auto environment = needs_.runsEnvironment();
    auto ensuring = environment->ensureBackupBucket(stopped);
    co_await ensuring;
    // A listed key becomes a cache file name only when it is one safe manifest file name: a stray
    // "manifest_" object in the bucket is left alone and said once per sync, and never stops the others.
    const auto safeKeys = [this](std::vector<std::string> keys) {
        std::erase_if(keys, [this](const std::string& key) {
            if (isValidManifestKey(key))
                return false;
            needs_.log("Skipped the stored object " + key +
                       " while syncing backup manifests: it is not a manifest name.");
            return true;
        });
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    auto listing = environment->listBackupObjectKeys("manifest_", stopped);
    std::vector<std::string> full = safeKeys(co_await listing);
    // Only the provisional key is read: parked entries are not read back for it.
    std::vector<std::string> published = publishedKeysOf(full, needs_.pendingSnapshot.stateWithoutEntries());

    const fs::path directory = needs_.manifestCacheDirectory();
    fs::create_directories(directory);
    std::vector<std::string> cached = cachedManifestFileURLs();

    // Downloads what is not cached yet, oldest key first; a manifest deleted since the listing is
    // skipped and noted.
    bool listingChanged = false;
    for (int pass = 0; pass < 2; ++pass) {
        const std::set<std::string> present(cached.begin(), cached.end());
        for (const auto& key : published) {
            if (present.contains(key))
                continue;
            std::exception_ptr failure;
            try {
                auto download = environment->downloadBackupObject(key, stopped);
                const std::string bytes = co_await download;
                needs_.writeCachedManifest(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), key);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure)
                continue;
            if (!isVanishedObject(failure))
                std::rethrow_exception(failure);
            listingChanged = true;
        }
        if (pass == 1 || !listingChanged)
            break;
        auto relisting = environment->listBackupObjectKeys("manifest_", stopped);
        full = safeKeys(co_await relisting);
        published = publishedKeysOf(full, needs_.pendingSnapshot.stateWithoutEntries());
        cached = cachedManifestFileURLs();
    }
    if (!listingChanged)
        cached = cachedManifestFileURLs();

    const std::set<std::string> listed(full.begin(), full.end());
    for (const auto& name : cached)
        if (!listed.contains(name))
            needs_.removeCachedManifest(name);

    std::set<std::string> indexed;
    for (const auto& [key, manifest] : needs_.manifestIndex.manifestsByKey())
        indexed.insert(key);
    if (!needs_.manifestIndex.needsDiskRefresh() &&
        indexed == std::set<std::string>(published.begin(), published.end())) {
        needs_.clearPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind::manifestCache);
        co_return published;
    }
    // An unreadable cache ends the sync with the read's own error; the recorded fault keeps its own
    // text, so the failure is said once, not wrapped in the fault's sentence.
    if (const auto unreadable = needs_.reloadLocalManifestIndex())
        std::rethrow_exception(unreadable);
    co_return published;
}

std::vector<BackupEngineSnapshotSummary> BackupEngineManifestCacheSync::currentSnapshotSummaries()
{
    if (needs_.manifestIndex.needsDiskRefresh()) {
        if (const auto unreadable = needs_.reloadLocalManifestIndex())
            std::rethrow_exception(unreadable);
    }
    return needs_.manifestIndex.summaries();
}

} // namespace tess
