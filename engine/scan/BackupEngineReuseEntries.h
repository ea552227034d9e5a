#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tess {

// The entries a scan may reuse, by path, read where they are: in the manifest index's manifests, the
// pending snapshot's entries and Zira's, which this holds shares of for as long as it lives. A copy of
// each would hold a large tree's entries once more for the whole scan.
class BackupEngineReuseEntries {
public:
    using Map = std::unordered_map<std::string_view, const BackupEngineSnapshotEntry*>;

    // Keeps `owner` alive for the entries placed from it.
    void hold(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }
    void reserve(std::size_t count) { byPath_.reserve(count); }
    // The first entry placed for a path stays; `entry` must live as long as one of the held owners.
    bool place(const BackupEngineSnapshotEntry& entry) { return byPath_.try_emplace(entry.path, &entry).second; }

    const BackupEngineSnapshotEntry* find(std::string_view path) const
    {
        const auto found = byPath_.find(path);
        return found == byPath_.end() ? nullptr : found->second;
    }
    bool contains(std::string_view path) const { return byPath_.contains(path); }
    // The entry of a path the index holds.
    const BackupEngineSnapshotEntry& at(std::string_view path) const { return *byPath_.at(path); }
    std::size_t size() const { return byPath_.size(); }
    bool empty() const { return byPath_.empty(); }
    Map::const_iterator begin() const { return byPath_.begin(); }
    Map::const_iterator end() const { return byPath_.end(); }

    void clear()
    {
        byPath_.clear();
        owners_.clear();
    }

private:
    Map byPath_;
    std::vector<std::shared_ptr<const void>> owners_;
};

} // namespace tess
