/*
 * Tracks reusable pages in two stages. Ids in ids_ can be handed out at once, while those in
 * pending_ wait until release() moves them over. allocate() finds runs by comparing neighbours, so
 * whatever changes ids_ has to leave it sorted.
 */
#include "platform/bbolt/BoltFreelist.h"

#include "platform/bbolt/BoltError.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace tess::bbolt {

using format::PageID;

void BoltFreelist::reset(std::vector<PageID> ids, PageID pgid)
{
    // Sorting brings equal ids together, so comparing neighbours is enough to find a duplicate.
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 2) {
            throw BoltError(BoltError::Kind::corrupt,
                            "free page " + std::to_string(ids[i]) + " is a meta page");
        }
        if (ids[i] >= pgid) {
            throw BoltError(BoltError::Kind::corrupt, "free page " + std::to_string(ids[i]) +
                                                          " is past the meta page's count of " +
                                                          std::to_string(pgid) + " pages");
        }
        if (i > 0 && ids[i] == ids[i - 1]) {
            throw BoltError(BoltError::Kind::corrupt, "page " + std::to_string(ids[i]) + " is freed twice");
        }
    }
    // Reached only after every id has passed, so a rejected list leaves the previous contents in
    // place.
    ids_ = std::move(ids);
    pending_.clear();
}

std::optional<PageID> BoltFreelist::allocate(std::size_t count)
{
    if (count == 0 || ids_.empty()) {
        return std::nullopt;
    }
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        // A gap starts a new run. With ids 3, 4, 7, 8, 9 and count 3, runStart moves to index 2,
        // index 4 completes the run, 7 is returned and 3, 4 remain.
        if (i > 0 && ids_[i] != ids_[i - 1] + 1) {
            runStart = i;
        }
        if (i - runStart + 1 == count) {
            const PageID first = ids_[runStart];
            ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(runStart),
                       ids_.begin() + static_cast<std::ptrdiff_t>(i + 1));
            return first;
        }
    }
    return std::nullopt;
}

void BoltFreelist::giveBack(const std::vector<PageID>& ids)
{
    std::vector<PageID> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    std::vector<PageID> merged;
    merged.reserve(ids_.size() + sorted.size());
    // The merge keeps the order but drops no duplicates, so an id that is already free must not be
    // given back.
    std::merge(ids_.begin(), ids_.end(), sorted.begin(), sorted.end(), std::back_inserter(merged));
    ids_ = std::move(merged);
}

void BoltFreelist::addPending(std::uint64_t txid, std::vector<PageID> ids)
{
    if (ids.empty()) {
        return;
    }
    auto& list = pending_[txid];
    list.insert(list.end(), ids.begin(), ids.end());
}

void BoltFreelist::removePending(std::uint64_t txid)
{
    pending_.erase(txid);
}

void BoltFreelist::release(std::uint64_t txid)
{
    std::vector<PageID> released;
    // The map is ordered by transaction id, so the loop can stop at the first one newer than
    // `txid`.
    for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
        released.insert(released.end(), it->second.begin(), it->second.end());
        it = pending_.erase(it);
    }
    if (!released.empty()) {
        giveBack(released);
    }
}

std::vector<PageID> BoltFreelist::all() const
{
    std::vector<PageID> result = ids_;
    for (const auto& [txid, ids] : pending_) {
        result.insert(result.end(), ids.begin(), ids.end());
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::size_t BoltFreelist::count() const
{
    std::size_t n = ids_.size();
    for (const auto& [txid, ids] : pending_) {
        n += ids.size();
    }
    return n;
}

} // namespace tess::bbolt
