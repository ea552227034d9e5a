/*
 * Supplies the daemon side of a scan pass: base-class defaults that mostly refuse with
 * renterdNotReady, and an implementation that forwards to the daemon service. In that
 * implementation both key listings run through walkListedKeys, which strips leading slashes and
 * hands over one key at a time, so they differ just in the container they fill. The service is
 * held by reference and must outlive the environment and its running tasks. makeScanPassFeedState
 * prepares the state that the pass's steps then share.
 */
#include "engine/runs/BackupEngineScanPassFeed.h"

#include "core/BackupEngineError.h"
#include "renterd/RenterdService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdObjectTransfer.h"

namespace tess {

namespace {

BackupEngineError scanPassDaemonNotReady(const char* what)
{
    return BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, what);
}

} // namespace

QCoro::Task<std::set<std::string>> BackupEngineScanPassFeedEnvironment::listBackupObjectKeys(std::string,
                                                                                            std::stop_token)
{
    throw scanPassDaemonNotReady("The backup bucket cannot be listed without renterd.");
    // Not reached, but it makes the function a coroutine: the error is kept in the task and comes
    // out at the caller's co_await. Without it the throw would leave the call itself. The two
    // co_return lines after a throw further down do the same.
    co_return {};
}

QCoro::Task<BackupEnginePayloadKeyList>
BackupEngineScanPassFeedEnvironment::listBackupPayloadKeys(std::string prefix, std::stop_token token)
{
    // The call is virtual, so an environment that overrides just the text listing gets this one
    // too. The set and the packed list are both in memory until the return.
    auto listing = listBackupObjectKeys(std::move(prefix), token);
    const auto keys = co_await std::move(listing);
    BackupEnginePayloadKeyList list;
    for (const auto& key : keys)
        list.add(key);
    co_return list;
}

QCoro::Task<void> BackupEngineScanPassFeedEnvironment::beginDurableBackupUploadSession(std::stop_token)
{
    throw scanPassDaemonNotReady("A durable upload session needs renterd.");
    co_return;
}

QCoro::Task<void>
BackupEngineScanPassFeedEnvironment::feedScanPassPackage(const BackupEngineScanPassEngineNeeds&,
                                                         BackupEngineScanPassFeedState&, std::stop_token)
{
    throw scanPassDaemonNotReady("Feeding a package to renterd is not available.");
    co_return;
}

QCoro::Task<void> BackupEngineScanPassFeedEnvironment::reevaluatePendingSnapshotPublication(
    const BackupEngineScanPassEngineNeeds& engine)
{
    // The readiness is dropped here; the caller learns just that the evaluation has ended, or gets
    // its exception.
    auto evaluation = engine.evaluatePendingSnapshotPublication();
    (void)co_await std::move(evaluation);
}

namespace {

class RenterdScanPassFeedEnvironment final : public BackupEngineScanPassFeedEnvironment {
public:
    RenterdScanPassFeedEnvironment(RenterdService& service, std::chrono::nanoseconds packageSelectionPause)
        : service_(service), packageSelectionPause_(packageSelectionPause)
    {
    }

    QCoro::Task<std::set<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token) override
    {
        // Page by page: only the keys of a large bucket are held, not every object's record.
        std::set<std::string> keys;
        // The daemon lists in ascending key order: each key goes after the last one without a search
        // through the whole set.
        auto listing = walkListedKeys(std::move(prefix), token, [&keys](std::string_view key) {
            // With "a/1" and "a/3" held, "a/4" goes straight to the end, while "a/2" or a second
            // "a/3" takes the searching emplace, which sorts it in or ignores the duplicate. The
            // result is therefore right even if the order is not ascending.
            if (keys.empty() || *keys.rbegin() < key)
                keys.emplace_hint(keys.end(), key);
            else
                keys.emplace(key);
        });
        // The lambda writes into the local keys by reference, so the walk must be finished before
        // keys is returned.
        co_await std::move(listing);
        co_return keys;
    }

    QCoro::Task<BackupEnginePayloadKeyList> listBackupPayloadKeys(std::string prefix,
                                                                  std::stop_token token) override
    {
        // Page by page, each key packed as it comes: the daemon lists each key once.
        BackupEnginePayloadKeyList keys;
        // Packs straight from the walk, without the intermediate set that the base class builds.
        auto listing =
            walkListedKeys(std::move(prefix), token, [&keys](std::string_view key) { keys.add(key); });
        co_await std::move(listing);
        co_return keys;
    }

    RenterdLiveState renterdLiveState() override { return service_.liveState.get(); }

    void requestLiveStateRefresh() override
    {
        // The catch covers the configuration, the password and the scheduling alike, so a failed
        // request does not end the pass that made it.
        try {
            const auto configuration = service_.currentLaunchConfiguration();
            service_.liveStateRefresher().scheduleLiveStateRefresh(configuration,
                                                                   service_.localAPIPassword(configuration));
        } catch (...) {
            // Without a launch configuration there is nothing to refresh; the next test sees the old state.
        }
    }

    QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token token) override
    {
        auto begin = service_.objectTransfer().beginDurableBackupUploadSession(token);
        co_await std::move(begin);
    }

    std::chrono::nanoseconds packageSelectionPause() override { return packageSelectionPause_; }

private:
    // Hands each key listed under `prefix` to `eachKey` without its leading slashes, page by page as
    // the daemon lists them.
    template <class EachKey>
    QCoro::Task<void> walkListedKeys(std::string prefix, std::stop_token token, EachKey eachKey)
    {
        // Takes each page by value, so the page lives as long as this coroutine does. It refers to
        // eachKey in the outer coroutine's frame, which the co_await below keeps alive during the
        // walk.
        const auto keep = [&eachKey](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
            for (const auto& object : page) {
                // "//a/b" is handed on as "a/b". A key made up of slashes alone gives npos and is
                // skipped; substr would throw for it. The view points into the page, so eachKey
                // must copy what it keeps.
                const auto start = object.key.find_first_not_of('/');
                if (start != std::string::npos)
                    eachKey(std::string_view(object.key).substr(start));
            }
            co_return;
        };
        auto listing = service_.objectTransfer().walkBackupObjects(std::move(prefix), keep, token);
        co_await std::move(listing);
    }

    RenterdService& service_;
    std::chrono::nanoseconds packageSelectionPause_;
};

} // namespace

// Copies the frame's values, so a later change to its trigger, manifest keys or pending snapshot
// does not reach the pass. The cancellation and stop tokens still share their state with the
// frame, and a stop asked for there is seen here. Other fields keep their defaults for the later
// steps to fill.
BackupEngineScanPassFeedState makeScanPassFeedState(const BackupEngineScanPassFrame& frame)
{
    BackupEngineScanPassFeedState pass;
    pass.trigger = frame.trigger;
    pass.scanStartedAt = frame.scanStartedAt;
    pass.startingPendingSnapshot = frame.startingPendingSnapshot;
    // The set sorts the keys and drops duplicates.
    pass.remoteManifestKeys = std::set<std::string>(frame.manifestKeys.begin(), frame.manifestKeys.end());
    pass.cancellationToken = frame.cancellationToken;
    pass.runStop = frame.runStop;
    pass.isHeldByPause = frame.isHeldByPause;
    return pass;
}

std::shared_ptr<BackupEngineScanPassFeedEnvironment>
makeRenterdScanPassFeedEnvironment(RenterdService& service, std::chrono::nanoseconds packageSelectionPause)
{
    return std::make_shared<RenterdScanPassFeedEnvironment>(service, packageSelectionPause);
}

} // namespace tess
