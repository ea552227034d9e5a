#pragma once

// The keys a durable wait has found stored on the network, handed from one wait to the next of the same
// publication. A large tree's publication finds every payload of the tree, a million keys, while it
// also holds the tree's entries and the records it keeps for the checkpoint: a set of strings spent a
// node, a heap block for the text and a bucket on each (about 130 bytes), where here a key costs its
// text in one shared buffer, its place in it and a slot of a table kept at most half full (about 60).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

class RenterdObjectKeyList;

class RenterdFoundObjectKeys {
public:
    RenterdFoundObjectKeys() = default;
    RenterdFoundObjectKeys(std::initializer_list<std::string_view> keys);

    bool contains(std::string_view key) const;
    // Whether the key was new.
    bool insert(std::string_view key);
    // A removed key's text stays in the buffer until the set is cleared: a publication removes a
    // handful of keys (a renamed manifest), never a tree's worth.
    void erase(std::string_view key);
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Gives every block back.
    void clear();
    // Room for those of `keys` not held yet, taken at once: a wait that is about to find a tree's
    // payloads would otherwise move the buffer to a doubled one again and again as they come in.
    void reserveFor(const RenterdObjectKeyList& keys);

private:
    // A slot holds the key's number + 1; 0 is free, kRemoved a key that was removed.
    static constexpr std::uint32_t kRemoved = 0xFFFFFFFFu;

    std::string_view keyAt(std::uint32_t number) const;
    // The slot holding `key`, or the table's size when no slot does.
    std::size_t find(std::string_view key) const;
    // A table for at least `keys` keys at most a quarter full.
    void rehash(std::size_t keys);

    // Key `n` is text_[starts_[n], starts_[n + 1]); starts_ ends with the buffer's size.
    std::string text_;
    std::vector<std::uint64_t> starts_{0};
    std::vector<std::uint32_t> slots_;
    std::size_t live_ = 0;
    std::size_t taken_ = 0;
};

} // namespace tess
