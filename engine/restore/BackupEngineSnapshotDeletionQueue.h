#pragma once

#include <set>
#include <string>

namespace tess {

class TessellariumSettingsProviding;

// The manifest keys queued for deletion. Its one owner: it reads the queue from the settings store at
// launch (only keys that are one safe manifest file name) and writes it back whenever it changes, so
// that a relaunch resumes the deletions.
class BackupEngineSnapshotDeletionQueue {
public:
    static constexpr const char* kSettingsKey = "TessellariumPendingSnapshotDeletionManifestKeysV1";

    explicit BackupEngineSnapshotDeletionQueue(TessellariumSettingsProviding& settings);

    const std::set<std::string>& keys() const { return keys_; }
    bool contains(const std::string& manifestKey) const { return keys_.contains(manifestKey); }
    bool empty() const { return keys_.empty(); }

    // Reads the saved queue.
    void load();
    // Queues the key and saves the queue.
    void enqueue(const std::string& manifestKey);
    // Takes the key out and saves the queue; false when it was not queued (nothing is saved then).
    bool remove(const std::string& manifestKey);
    // Writes the queue as it stands; an empty queue removes the setting.
    void persist();
    // Forgets the queue in memory only; the saved queue stays.
    void forget() { keys_.clear(); }

private:
    TessellariumSettingsProviding& settings_;
    std::set<std::string> keys_;
};

} // namespace tess
