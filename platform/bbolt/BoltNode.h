#pragma once

// The in-memory form of a page that a write transaction changes. Nodes are made only along paths from
// a bucket's root, so a page that is not materialised has no materialised descendants.

#include "platform/bbolt/BoltFormat.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tess::bbolt {

struct BoltNode;

// Key and value view either the transaction's mapping of the file (which a write transaction never
// overwrites) or the inode's own storage, so that materialising a page copies no data.
struct BoltInode {
    std::uint32_t flags = 0;
    format::PageID pgid = 0; // branch: the child page
    std::string_view key;
    std::string_view value;          // leaf only
    std::unique_ptr<BoltNode> child; // branch only: the materialised child, when there is one

    // Copies `newKey` and `newValue` (which may view the current storage) into own storage.
    void assign(std::string_view newKey, std::string_view newValue);
    void setValue(std::string_view newValue) { assign(key, newValue); }

private:
    std::unique_ptr<char[]> storage_;
};

struct BoltNode {
    bool isLeaf = true;
    format::PageID pgid = 0; // the page it was read from (0 for a new node)
    std::uint32_t overflow = 0;
    bool unbalanced = false;
    std::vector<BoltInode> inodes;

    // Reads a branch or leaf page image; throws when it is damaged.
    static std::unique_ptr<BoltNode> fromPage(const std::uint8_t* page, std::size_t span, format::PageID id);

    std::size_t size() const;
    // Size of the inodes [begin, end) written as one page.
    std::size_t sizeOf(std::size_t begin, std::size_t end) const;
    // Writes the inodes [begin, end) as a page image (header included) into `out`.
    void write(std::uint8_t* out, format::PageID id, std::uint32_t overflow, std::size_t begin,
               std::size_t end) const;
    // Index of the child that holds `key`: the last child whose first key is at most `key`.
    std::size_t childIndex(std::string_view key) const;
    // First leaf inode whose key is at least `key`.
    std::size_t lowerBound(std::string_view key) const;
};

} // namespace tess::bbolt
