#pragma once

// Values built from database rows, kept for the view of one count of committed changes to the tables
// they are read from. Readers on several threads each read from a snapshot of their own: one whose view
// is newer than the kept values starts them over, one at the same count uses and adds to them, and an
// older one builds its own (what is kept may be newer than what its snapshot holds).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tess::localdaemon {

template <class Map> class CommitLabelledCache {
public:
    using Key = typename Map::key_type;
    using Value = typename Map::mapped_type;

    // At most `most` values are kept; one more starts them over.
    explicit CommitLabelledCache(std::size_t most) : most_(most) {}

    // Calls `use` with the value kept for `key` as of `at`, under the cache's lock; false when none is.
    template <class Use> bool use(std::uint64_t at, const Key& key, Use&& use)
    {
        std::lock_guard guard(mutex_);
        moveTo(at);
        if (at != at_)
            return false;
        const auto found = values_.find(key);
        if (found == values_.end())
            return false;
        use(found->second);
        return true;
    }

    // Keeps `value` for `key` when `at` is not older than the kept values.
    void keep(std::uint64_t at, Key key, Value value)
    {
        std::lock_guard guard(mutex_);
        moveTo(at);
        if (at != at_)
            return;
        if (values_.size() >= most_)
            values_.clear();
        values_.emplace(std::move(key), std::move(value));
    }

private:
    void moveTo(std::uint64_t at)
    {
        if (at > at_) {
            values_.clear();
            at_ = at;
        }
    }

    const std::size_t most_;
    std::mutex mutex_;
    std::uint64_t at_ = 0;
    Map values_;
};

} // namespace tess::localdaemon
