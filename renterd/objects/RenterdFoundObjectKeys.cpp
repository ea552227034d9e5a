#include "renterd/objects/RenterdFoundObjectKeys.h"

#include "renterd/objects/RenterdStagedData.h"

#include <functional>
#include <stdexcept>
#include <utility>

namespace tess {

namespace {

std::size_t hashOf(std::string_view key)
{
    return std::hash<std::string_view>()(key);
}

} // namespace

RenterdFoundObjectKeys::RenterdFoundObjectKeys(std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys)
        insert(key);
}

std::string_view RenterdFoundObjectKeys::keyAt(std::uint32_t number) const
{
    return std::string_view(text_).substr(starts_[number], starts_[number + 1] - starts_[number]);
}

std::size_t RenterdFoundObjectKeys::find(std::string_view key) const
{
    if (slots_.empty())
        return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hashOf(key) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = slots_[slot];
        if (held == 0)
            return slots_.size();
        if (held != kRemoved && keyAt(held - 1) == key)
            return slot;
    }
}

bool RenterdFoundObjectKeys::contains(std::string_view key) const
{
    return find(key) != slots_.size();
}

bool RenterdFoundObjectKeys::insert(std::string_view key)
{
    if (contains(key))
        return false;
    if ((taken_ + 1) * 2 > slots_.size())
        rehash(live_ + 1);
    // The numbers fit the slots, short of the two marks.
    if (starts_.size() >= kRemoved - 1)
        throw std::length_error("A set of found object keys takes fewer keys.");
    const auto number = static_cast<std::uint32_t>(starts_.size() - 1);
    text_ += key;
    starts_.push_back(text_.size());
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hashOf(key) & mask;
    while (slots_[slot] != 0 && slots_[slot] != kRemoved)
        slot = (slot + 1) & mask;
    if (slots_[slot] == 0)
        ++taken_;
    slots_[slot] = number + 1;
    ++live_;
    return true;
}

void RenterdFoundObjectKeys::erase(std::string_view key)
{
    const std::size_t slot = find(key);
    if (slot == slots_.size())
        return;
    // The slot stays taken, so that the keys placed past it are still found.
    slots_[slot] = kRemoved;
    --live_;
}

void RenterdFoundObjectKeys::rehash(std::size_t keys)
{
    // The keys standing are placed again; the removed ones' slots come free.
    std::size_t size = 16;
    while (size < keys * 4)
        size *= 2;
    if (size == slots_.size() && taken_ == live_)
        return;
    std::vector<std::uint32_t> table(size, 0);
    const std::size_t mask = size - 1;
    for (const std::uint32_t held : slots_) {
        if (held == 0 || held == kRemoved)
            continue;
        std::size_t slot = hashOf(keyAt(held - 1)) & mask;
        while (table[slot] != 0)
            slot = (slot + 1) & mask;
        table[slot] = held;
    }
    slots_ = std::move(table);
    taken_ = live_;
}

void RenterdFoundObjectKeys::reserveFor(const RenterdObjectKeyList& keys)
{
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto key : keys)
        if (!contains(key)) {
            ++count;
            bytes += key.size();
        }
    if (count == 0)
        return;
    // With a sixty-fourth more: the next wait of the same publication, which names the final manifest
    // and what was not found, then fits the room made, where a buffer of a million keys moved to room a
    // few keys larger (a text doubled by its reserve) held both for a moment.
    const std::size_t wanted = text_.size() + bytes;
    if (wanted > text_.capacity())
        text_.reserve(wanted + bytes / 64 + 4096);
    const std::size_t starts = starts_.size() + count;
    if (starts > starts_.capacity())
        starts_.reserve(starts + count / 64 + 64);
    if ((taken_ + count) * 2 > slots_.size())
        rehash(live_ + count);
}

void RenterdFoundObjectKeys::clear()
{
    std::string().swap(text_);
    std::vector<std::uint64_t>{0}.swap(starts_);
    std::vector<std::uint32_t>().swap(slots_);
    live_ = taken_ = 0;
}

} // namespace tess
