// Test hooks: injected route failures, stalls, slab-buffer holds and account syncs.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"

#include <algorithm>

namespace tess::localdaemon {

// Malformed input gives 400 before the host is looked up; a well-formed key that the network does
// not know gives 404.
void DaemonCore::setHostStoragePrice(const std::string& hostKey, const std::string& storagePrice)
{
    const auto price = parseHastings(storagePrice);
    if (!price)
        throw ApiError(400, "invalid storage price");
    // The prefix test runs first, so substr(8) is always in range. isHex demands exactly 64
    // digits, which keeps fromHex below from throwing.
    if (hostKey.rfind("ed25519:", 0) != 0 || !isHex(hostKey.substr(8), 32))
        throw ApiError(400, "invalid host key");
    const auto bytes = fromHex(hostKey.substr(8));
    const PublicKey key = keyOf(Blob(bytes.begin(), bytes.end()));
    if (!network_.setHostStoragePrice(key, *price))
        throw ApiError(404, "host doesn't exist in hostdb");
    refreshContractUsability();
}

// A contract's capacity never drops below its size: a capacity of 0 on a contract holding 100
// bytes sets 100. The WHERE clause skips archived contracts and ensures the inner SELECT finds a
// row.
void DaemonCore::setContractCapacities(std::uint64_t capacity)
{
    db_.q("UPDATE contract_capacities SET capacity = MAX(?, (SELECT size FROM contracts c WHERE c.fcid = "
          "contract_capacities.fcid)) WHERE fcid IN (SELECT fcid FROM contracts WHERE archival_reason IS NULL)",
          static_cast<std::int64_t>(capacity));
}

void DaemonCore::addRouteHook(RouteHook hook)
{
    std::lock_guard guard(hooksMutex_);
    hooks_.push_back(std::move(hook));
}

void DaemonCore::clearRouteHooks()
{
    {
        // The scope ends before releaseStalls, which takes the same mutex and would otherwise
        // deadlock.
        std::lock_guard guard(hooksMutex_);
        hooks_.clear();
    }
    releaseStalls();
    holdBuffers_ = false;
    holdAccountSync_ = false;
}

bool DaemonCore::hasRouteHooks()
{
    std::lock_guard guard(hooksMutex_);
    return !hooks_.empty();
}

// The first match in the order of adding wins. An empty method matches every method, and an empty
// prefix every path.
std::optional<RouteHook> DaemonCore::takeRouteHook(const std::string& method, const std::string& path)
{
    std::lock_guard guard(hooksMutex_);
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (!it->method.empty() && it->method != method)
            continue;
        if (path.rfind(it->pathPrefix, 0) != 0)
            continue;
        // Copied before the erase below invalidates the iterator. A hook with remaining 2 serves
        // two calls and is then removed; one added with 0 is not counted down and stays until
        // clearRouteHooks.
        RouteHook hook = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            hooks_.erase(it);
        return hook;
    }
    return std::nullopt;
}

void DaemonCore::waitWhileStalled()
{
    std::unique_lock lock(hooksMutex_);
    // Remembering the generation means a release frees the calls waiting at that moment, while
    // later calls stall until the next one. Draining ends the wait too.
    const std::uint64_t generation = stallGeneration_;
    ++stalledCalls_;
    stallReleased_.wait(lock, [&] { return stallGeneration_ != generation || draining_; });
    --stalledCalls_;
}

void DaemonCore::waitForDelay(std::chrono::milliseconds delay)
{
    std::unique_lock lock(hooksMutex_);
    // Shares the condition variable with the stalls, but releaseStalls does not shorten the delay:
    // only draining satisfies the predicate.
    stallReleased_.wait_for(lock, delay, [&] { return draining_.load(); });
}

void DaemonCore::releaseStalls()
{
    {
        std::lock_guard guard(hooksMutex_);
        // Changed under the mutex, so a caller between testing its predicate and going to sleep
        // cannot miss the release.
        ++stallGeneration_;
    }
    stallReleased_.notify_all();
}

int DaemonCore::stalledCalls()
{
    std::lock_guard guard(hooksMutex_);
    return stalledCalls_;
}

void DaemonCore::holdSlabBuffers(bool hold)
{
    {
        std::lock_guard guard(buffersMutex_);
        holdBuffers_ = hold;
        buffersSettled_.notify_all();
    }
    if (!hold)
        wakeBackground();
}

void DaemonCore::markAccountsRequireSync(bool requireSync, bool holdSync)
{
    // Set before syncAccounts can run, so the call below already sees the new hold.
    holdAccountSync_ = holdSync;
    if (requireSync)
        db_.q("UPDATE ephemeral_accounts SET requires_sync = 1");
    else
        syncAccounts();
}

void DaemonCore::countReceivedUpload(const std::string& bucket, const std::string& key)
{
    std::lock_guard guard(hooksMutex_);
    ++receivedUploads_[bucket + ":" + key];
}

Json DaemonCore::receivedUploads()
{
    std::lock_guard guard(hooksMutex_);
    // Starts as an object, so that no uploads yields {} and not null.
    Json counts = Json::object();
    for (const auto& [name, count] : receivedUploads_)
        counts[name] = count;
    return counts;
}

Json DaemonCore::hookState()
{
    // Counted in its own scope because stalledCalls() locks hooksMutex_ again. The values are read
    // one after another and are not a single snapshot.
    std::size_t hooks = 0;
    {
        std::lock_guard guard(hooksMutex_);
        hooks = hooks_.size();
    }
    return Json{{"stalledCalls", stalledCalls()},
                {"routeHooks", hooks},
                {"holdSlabBuffers", holdBuffers_.load()},
                {"holdAccountSync", holdAccountSync_.load()},
                {"blockHeight", tip().height},
                {"objectReads", objectReads_.load()}};
}

} // namespace tess::localdaemon
