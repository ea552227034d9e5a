#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

// The entries a scan may reuse, by path, read where they are: in the manifest index's manifests, the
// pending snapshot's entries and Zira's, which this holds shares of for as long as it lives. A copy of
// each would hold a large tree's entries once more for the whole scan. The index is one open-addressed
// table of entry addresses keyed by the entries' own paths: a node per path and the bucket list beside
// it took about three times the room.
class BackupEngineReuseEntries {
public:
    // Keeps `owner` alive for the entries placed from it.
    void hold(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }
    // Room for `count` paths without growing.
    void reserve(std::size_t count)
    {
        if (count * 2 > slots_.size())
            rehash(count * 2);
    }
    // The first entry placed for a path stays; `entry` must live as long as one of the held owners.
    bool place(const BackupEngineSnapshotEntry& entry)
    {
        if ((count_ + 1) * 2 > slots_.size())
            rehash((count_ + 1) * 2);
        std::size_t slot = slotOf(entry.path);
        for (; slots_[slot] != nullptr; slot = (slot + 1) & mask_)
            if (slots_[slot]->path == entry.path)
                return false;
        slots_[slot] = &entry;
        ++count_;
        return true;
    }

    const BackupEngineSnapshotEntry* find(std::string_view path) const
    {
        if (count_ == 0)
            return nullptr;
        for (std::size_t slot = slotOf(path); slots_[slot] != nullptr; slot = (slot + 1) & mask_)
            if (slots_[slot]->path == path)
                return slots_[slot];
        return nullptr;
    }
    bool contains(std::string_view path) const { return find(path) != nullptr; }
    // The entry of a path the index holds; throws std::out_of_range for any other.
    const BackupEngineSnapshotEntry& at(std::string_view path) const
    {
        const auto* entry = find(path);
        if (!entry)
            throw std::out_of_range("No reusable entry for the path.");
        return *entry;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Each placed path with its entry, in no particular order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<std::string_view, const BackupEngineSnapshotEntry*>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const { return {(*slot_)->path, *slot_}; }
        const_iterator& operator++()
        {
            ++slot_;
            skipEmpty();
            return *this;
        }
        const_iterator operator++(int)
        {
            auto before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return slot_ == other.slot_; }

    private:
        friend class BackupEngineReuseEntries;
        using Slot = std::vector<const BackupEngineSnapshotEntry*>::const_iterator;
        const_iterator(Slot slot, Slot end) : slot_(slot), end_(end) { skipEmpty(); }
        void skipEmpty()
        {
            while (slot_ != end_ && *slot_ == nullptr)
                ++slot_;
        }
        Slot slot_{};
        Slot end_{};
    };
    const_iterator begin() const { return {slots_.begin(), slots_.end()}; }
    const_iterator end() const { return {slots_.end(), slots_.end()}; }

    void clear()
    {
        slots_ = {};
        mask_ = 0;
        count_ = 0;
        owners_.clear();
    }

private:
    std::size_t slotOf(std::string_view path) const
    {
        const std::size_t hash = std::hash<std::string_view>{}(path);
        return hash & mask_;
    }
    // A power of two of at least `wanted` slots, every placed entry moved over.
    void rehash(std::size_t wanted)
    {
        std::size_t capacity = 16;
        while (capacity < wanted)
            capacity *= 2;
        auto old = std::exchange(slots_, std::vector<const BackupEngineSnapshotEntry*>(capacity, nullptr));
        mask_ = capacity - 1;
        for (const auto* entry : old)
            if (entry) {
                std::size_t slot = slotOf(entry->path);
                while (slots_[slot] != nullptr)
                    slot = (slot + 1) & mask_;
                slots_[slot] = entry;
            }
    }

    // Linear probing over a table at most half full; an empty slot holds no address.
    std::vector<const BackupEngineSnapshotEntry*> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
    std::vector<std::shared_ptr<const void>> owners_;
};

} // namespace tess
