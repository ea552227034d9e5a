/*
 * Holds manifest keys in a sorted set without duplicates and mirrors it to one settings entry:
 * each change updates the set first, then persist rewrites the whole list.
 */
#include "engine/restore/BackupEngineSnapshotDeletionQueue.h"

#include "core/TessellariumSettingsProviding.h"

#include <vector>

namespace tess {

BackupEngineSnapshotDeletionQueue::BackupEngineSnapshotDeletionQueue(TessellariumSettingsProviding& settings)
    : settings_(settings)
{
}

void BackupEngineSnapshotDeletionQueue::load()
{
    std::set<std::string> keys;
    // A missing setting loads as an empty queue; "manifest_a/b.json.lzfse" is dropped for its
    // slash although both ends match.
    for (const auto& key : settings_.stringArray(kSettingsKey).value_or(std::vector<std::string>{}))
        if (key.starts_with("manifest_") && key.ends_with(".json.lzfse") && key.find('/') == std::string::npos)
            keys.insert(key);
    keys_ = std::move(keys);
}

void BackupEngineSnapshotDeletionQueue::enqueue(const std::string& manifestKey)
{
    keys_.insert(manifestKey);
    // Runs even when the key was already queued, so the saved list is rewritten from memory either
    // way.
    persist();
}

bool BackupEngineSnapshotDeletionQueue::remove(const std::string& manifestKey)
{
    if (keys_.erase(manifestKey) == 0)
        return false;
    persist();
    return true;
}

void BackupEngineSnapshotDeletionQueue::persist()
{
    if (keys_.empty()) {
        settings_.removeValue(kSettingsKey);
        return;
    }
    plist::Array keys;
    for (const auto& key : keys_)
        keys.emplace_back(key);
    settings_.setValue(plist::Value(std::move(keys)), kSettingsKey);
}

} // namespace tess
