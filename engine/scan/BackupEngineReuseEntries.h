#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

// The entries a scan may reuse, by path, read where they are: in the manifest index's manifests, the
// pending snapshot's entries and Zira's, which this holds shares of for as long as it lives. A copy of
// each would hold a large tree's entries once more for the whole scan. The newest manifest's entries,
// already in path order, are found by searching them where they lie, with no table beside them; the
// other entries go in one open-addressed table of entry addresses keyed by the entries' own paths (a
// node per path and the bucket list beside it took about three times the room). Only paths the newest
// manifest leaves free take a slot, so an unchanged tree's scan holds no table at all.
class BackupEngineReuseEntries {
public:
    // Keeps `owner` alive for the entries placed from it.
    void hold(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }
    // Takes `entries` as the list every later placed entry yields to, when nothing was placed yet and
    // its paths strictly ascend (each path once); false, taking nothing, otherwise. `entries` must live
    // as long as one of the held owners.
    bool placeOrdered(std::span<const BackupEngineSnapshotEntry> entries)
    {
        if (count_ != 0 || !ordered_.empty())
            return false;
        for (std::size_t index = 1; index < entries.size(); ++index)
            if (!(entries[index - 1].path < entries[index].path))
                return false;
        ordered_ = entries;
        count_ = entries.size();
        return true;
    }
    // Room for `count` paths without growing.
    void reserve(std::size_t count)
    {
        if (count * 2 > slots_.size())
            rehash(count * 2);
    }
    // The first entry placed for a path stays; `entry` must live as long as one of the held owners.
    bool place(const BackupEngineSnapshotEntry& entry)
    {
        // A list placed in its order (an older manifest's, from its end) finds its paths one beside another.
        if (findOrdered(entry.path, placeNear_))
            return false;
        if ((placed_ + 1) * 2 > slots_.size())
            rehash((placed_ + 1) * 2);
        std::size_t slot = slotOf(entry.path);
        for (; slots_[slot] != nullptr; slot = (slot + 1) & mask_)
            if (slots_[slot]->path == entry.path)
                return false;
        slots_[slot] = &entry;
        ++placed_;
        ++count_;
        return true;
    }

    // Where the last path found lay in the ordered list: a scan that asks for neighbouring paths one
    // after another (a folder's files) finds each beside the one before it. One per reading thread.
    static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
    const BackupEngineSnapshotEntry* find(std::string_view path, std::size_t& near) const
    {
        if (const auto* entry = findOrdered(path, near))
            return entry;
        if (placed_ == 0)
            return nullptr;
        for (std::size_t slot = slotOf(path); slots_[slot] != nullptr; slot = (slot + 1) & mask_)
            if (slots_[slot]->path == path)
                return slots_[slot];
        return nullptr;
    }
    const BackupEngineSnapshotEntry* find(std::string_view path) const
    {
        std::size_t near = kNowhere;
        return find(path, near);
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
        value_type operator*() const
        {
            const auto* entry = ordered_ != orderedEnd_ ? &*ordered_ : *slot_;
            return {entry->path, entry};
        }
        const_iterator& operator++()
        {
            if (ordered_ != orderedEnd_)
                ++ordered_;
            else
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
        bool operator==(const const_iterator& other) const
        {
            return ordered_ == other.ordered_ && slot_ == other.slot_;
        }

    private:
        friend class BackupEngineReuseEntries;
        using Slot = std::vector<const BackupEngineSnapshotEntry*>::const_iterator;
        using Ordered = std::span<const BackupEngineSnapshotEntry>::iterator;
        const_iterator(Ordered ordered, Ordered orderedEnd, Slot slot, Slot end)
            : ordered_(ordered), orderedEnd_(orderedEnd), slot_(slot), end_(end)
        {
            skipEmpty();
        }
        void skipEmpty()
        {
            if (ordered_ != orderedEnd_)
                return;
            while (slot_ != end_ && *slot_ == nullptr)
                ++slot_;
        }
        Ordered ordered_{};
        Ordered orderedEnd_{};
        Slot slot_{};
        Slot end_{};
    };
    const_iterator begin() const { return {ordered_.begin(), ordered_.end(), slots_.begin(), slots_.end()}; }
    const_iterator end() const { return {ordered_.end(), ordered_.end(), slots_.end(), slots_.end()}; }

    void clear()
    {
        ordered_ = {};
        placeNear_ = kNowhere;
        slots_ = {};
        mask_ = 0;
        placed_ = 0;
        count_ = 0;
        owners_.clear();
    }

private:
    // The ordered list's entry of `path`: first beside `near`, then by halving; `near` then names it.
    const BackupEngineSnapshotEntry* findOrdered(std::string_view path, std::size_t& near) const
    {
        if (ordered_.empty())
            return nullptr;
        if (near < ordered_.size()) {
            for (const std::size_t index : {near - 1, near + 1})
                if (index < ordered_.size() && ordered_[index].path == path) {
                    near = index;
                    return &ordered_[index];
                }
        }
        const auto found =
            std::lower_bound(ordered_.begin(), ordered_.end(), path,
                             [](const BackupEngineSnapshotEntry& entry, std::string_view wanted) {
                                 return std::string_view(entry.path) < wanted;
                             });
        if (found == ordered_.end() || found->path != path)
            return nullptr;
        near = static_cast<std::size_t>(found - ordered_.begin());
        return &*found;
    }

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

    std::span<const BackupEngineSnapshotEntry> ordered_;
    std::size_t placeNear_ = kNowhere;
    // Linear probing over a table at most half full; an empty slot holds no address.
    std::vector<const BackupEngineSnapshotEntry*> slots_;
    std::size_t mask_ = 0;
    std::size_t placed_ = 0;
    // The ordered list's entries and the placed ones.
    std::size_t count_ = 0;
    std::vector<std::shared_ptr<const void>> owners_;
};

} // namespace tess
