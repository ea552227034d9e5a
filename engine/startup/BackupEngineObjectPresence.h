#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineStartupEnvironment;

// Whether the objects a manifest needs are in the backup bucket, and the daemon's local object
// metadata cut down to what the bucket lists.
class BackupEngineObjectPresence {
public:
    // What the presence checks need of the engine.
    struct Needs {
        // The start-up environment the engine holds now (the composition root may install another).
        std::function<BackupEngineStartupEnvironment&()> startupEnvironment;
        // The start-up work's refresh of the daemon's live state, which never fails.
        std::function<QCoro::Task<void>(std::stop_token)> refreshLiveStateGuarded;
    };

    explicit BackupEngineObjectPresence(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineObjectPresence(const BackupEngineObjectPresence&) = delete;
    BackupEngineObjectPresence& operator=(const BackupEngineObjectPresence&) = delete;

    // True when every key (at least one) names an object of the backup bucket.
    QCoro::Task<bool> allPresent(std::vector<std::string> keys, std::stop_token token = {});
    // Drops the daemon's local metadata of every object the backup bucket no longer lists.
    QCoro::Task<void> cleanLocalObjectMetadataKeepingListedObjects(std::stop_token token = {});
    // Slab data the daemon still buffers while every one of the keys is already stored remotely: the
    // local metadata is cut down to the listed objects; true when the daemon then buffers nothing.
    QCoro::Task<bool> recoverStaleBufferedSlabData(std::vector<std::string> keys, std::stop_token token = {});

private:
    Needs needs_;
};

} // namespace tess
