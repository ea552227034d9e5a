/*
 * Turns page images into editable nodes and back. fromPage fills inodes whose keys and values
 * still view the page, assign gives a changed inode memory of its own, and write lays a range of
 * inodes out as a new image. sizeOf tells how many bytes such a range needs, which the caller of
 * write must have ready. The searches rely on the inodes being sorted by key.
 */
#include "platform/bbolt/BoltNode.h"

#include "platform/bbolt/BoltError.h"
#include "platform/bbolt/BoltPage.h"

#include <algorithm>
#include <string>

namespace tess::bbolt {

using namespace format;

void BoltInode::assign(std::string_view newKey, std::string_view newValue)
{
    // The new buffer is filled before storage_ is replaced, because setValue passes the current
    // key, which may lie in the old buffer.
    auto storage = std::make_unique<char[]>(newKey.size() + newValue.size());
    std::copy(newKey.begin(), newKey.end(), storage.get());
    std::copy(newValue.begin(), newValue.end(), storage.get() + newKey.size());
    key = std::string_view(storage.get(), newKey.size());
    value = std::string_view(storage.get() + newKey.size(), newValue.size());
    storage_ = std::move(storage);
}

std::unique_ptr<BoltNode> BoltNode::fromPage(const std::uint8_t* page, std::size_t span, PageID id)
{
    const PageHeader header = readPageHeader(page);
    auto node = std::make_unique<BoltNode>();
    node->pgid = id;
    node->overflow = header.overflow;
    if ((header.flags & kLeafPage) != 0) {
        node->isLeaf = true;
    } else if ((header.flags & kBranchPage) != 0) {
        node->isLeaf = false;
    } else {
        throw BoltError(BoltError::Kind::corrupt,
                        "page " + std::to_string(id) + " is neither branch nor leaf");
    }
    node->inodes.resize(header.count);
    for (std::size_t i = 0; i < header.count; ++i) {
        BoltInode& inode = node->inodes[i];
        if (node->isLeaf) {
            const auto element = tryLeafElement(page, span, i);
            if (!element) {
                throw BoltError(BoltError::Kind::corrupt,
                                "page " + std::to_string(id) + " has a damaged element");
            }
            inode.flags = element->flags;
            // Only the view is taken, so the page bytes must outlive the node or at least this
            // inode's use of them.
            inode.key = element->key;
            inode.value = element->value;
        } else {
            const auto element = tryBranchElement(page, span, i);
            if (!element) {
                throw BoltError(BoltError::Kind::corrupt,
                                "page " + std::to_string(id) + " has a damaged element");
            }
            inode.pgid = element->child;
            inode.key = element->key;
        }
    }
    return node;
}

std::size_t BoltNode::sizeOf(std::size_t begin, std::size_t end) const
{
    std::size_t size = kPageHeaderSize;
    for (std::size_t i = begin; i < end; ++i) {
        // Branch inodes read from a page have an empty value, so the same sum serves both kinds of
        // node.
        size += kElementSize + inodes[i].key.size() + inodes[i].value.size();
    }
    return size;
}

std::size_t BoltNode::size() const
{
    return sizeOf(0, inodes.size());
}

void BoltNode::write(std::uint8_t* out, PageID id, std::uint32_t overflowPages, std::size_t begin,
                     std::size_t end) const
{
    const std::size_t count = end - begin;
    // The page header holds the count in 16 bits; a larger one would be cut off by the cast below.
    if (count > 0xFFFF) {
        throw BoltError(BoltError::Kind::commitFailed, "too many elements for one page");
    }
    writePageHeader(out,
                    {id, isLeaf ? kLeafPage : kBranchPage, static_cast<std::uint16_t>(count), overflowPages});
    std::size_t dataOffset = kPageHeaderSize + count * kElementSize;
    for (std::size_t i = 0; i < count; ++i) {
        const BoltInode& inode = inodes[begin + i];
        std::uint8_t* element = out + kPageHeaderSize + i * kElementSize;
        // Positions count from the element's own start, not from the page. With two elements the
        // data begins at 16 + 2 * 16 = 48, so the first pos is 48 - 16 = 32; if its key and value
        // take 5 bytes, the second is 53 - 32 = 21.
        const auto pos = static_cast<std::uint32_t>(dataOffset - (kPageHeaderSize + i * kElementSize));
        if (isLeaf) {
            store(element, inode.flags);
            store(element + 4, pos);
            store(element + 8, static_cast<std::uint32_t>(inode.key.size()));
            store(element + 12, static_cast<std::uint32_t>(inode.value.size()));
        } else {
            store(element, pos);
            store(element + 4, static_cast<std::uint32_t>(inode.key.size()));
            store(element + 8, inode.pgid);
        }
        std::copy(inode.key.begin(), inode.key.end(), out + dataOffset);
        dataOffset += inode.key.size();
        std::copy(inode.value.begin(), inode.value.end(), out + dataOffset);
        dataOffset += inode.value.size();
    }
}

std::size_t BoltNode::childIndex(std::string_view key) const
{
    auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                               [](const BoltInode& inode, std::string_view k) { return inode.key < k; });
    std::size_t index = static_cast<std::size_t>(it - inodes.begin());
    const bool exact = it != inodes.end() && it->key == key;
    // The lower bound is one child too far unless the key matches exactly. With child keys b, f,
    // m, the key g finds index 2 and steps back to f, while f itself stays at 1. A key below b
    // gives 0, so it goes to the first child.
    if (!exact && index > 0) {
        --index;
    }
    return index;
}

std::size_t BoltNode::lowerBound(std::string_view key) const
{
    // The result equals inodes.size() when every key is smaller, so test it before using it as an
    // index.
    auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                               [](const BoltInode& inode, std::string_view k) { return inode.key < k; });
    return static_cast<std::size_t>(it - inodes.begin());
}

} // namespace tess::bbolt
