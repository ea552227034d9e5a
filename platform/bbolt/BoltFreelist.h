#pragma once

#include "platform/bbolt/BoltFormat.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tess::bbolt {

// The free pages of one open database: pages free now, and pages freed by committed transactions that
// an open reader may still see ("pending", keyed by the freeing transaction). Both are written to the
// freelist page as free, since after a restart no reader survives.
class BoltFreelist {
public:
    // Replaces the contents with `ids` (any order). Throws when an id repeats or lies outside [2, pgid).
    void reset(std::vector<format::PageID> ids, format::PageID pgid);

    // Takes the first run of `count` contiguous free pages; none when there is no such run.
    std::optional<format::PageID> allocate(std::size_t count);
    // Gives pages taken by `allocate` back (a rolled-back transaction).
    void giveBack(const std::vector<format::PageID>& ids);
    // Records pages freed by the committed transaction `txid`.
    void addPending(std::uint64_t txid, std::vector<format::PageID> ids);
    void removePending(std::uint64_t txid);
    // Makes pages freed by transactions up to and including `txid` free for reuse.
    void release(std::uint64_t txid);

    // Every free and pending page id, sorted.
    std::vector<format::PageID> all() const;
    std::size_t count() const;

private:
    std::vector<format::PageID> ids_; // sorted
    std::map<std::uint64_t, std::vector<format::PageID>> pending_;
};

} // namespace tess::bbolt
