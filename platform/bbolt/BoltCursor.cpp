/*
 * Moves through a bucket's tree with a stack of frames that runs from the root to the current
 * leaf, where each frame's index marks the branch taken or the entry selected. A frame reads from
 * an in-memory node or from a page, and the movement code treats both alike. `first`, `last` and
 * the seeks rebuild the stack, while `next` and `prev` continue from it and return nothing when it
 * is empty. Frames keep the entry count taken when they were built, so position the cursor again
 * after changing the bucket.
 */
#include "platform/bbolt/BoltDB.h"

#include "platform/bbolt/BoltError.h"
#include "platform/bbolt/BoltNode.h"
#include "platform/bbolt/BoltPage.h"

#include <string>

namespace tess::bbolt {

using namespace format;

namespace {

// Deeper trees than this cannot be built from a valid file; a deeper walk means a cycle of pages.
constexpr std::size_t kMaxDepth = 64;

// Being noreturn, it lets callers dereference an optional right after the check that calls it.
[[noreturn]] void damaged(const std::string& what)
{
    throw BoltError(BoltError::Kind::corrupt, what);
}

} // namespace

BoltCursor::Frame BoltCursor::rootFrame() const
{
    BoltBucket& b = *bucket_;
    b.tx_.requireOpen();
    Frame frame;
    // The in-memory root comes first because it carries the transaction's changes, which the page
    // does not show yet.
    if (b.root_) {
        frame.node = b.root_.get();
        frame.leaf = b.root_->isLeaf;
        frame.count = b.root_->inodes.size();
        return frame;
    }
    // Root 0 marks an inline bucket, whose single leaf page is held in `inlinePage_`. The size is
    // checked before the header is read from it.
    if (b.header_.root == 0) {
        if (b.inlinePage_.size() < kPageHeaderSize) {
            damaged("an inline bucket is truncated");
        }
        frame.page = reinterpret_cast<const std::uint8_t*>(b.inlinePage_.data());
        frame.span = b.inlinePage_.size();
        frame.count = readPageHeader(frame.page).count;
        frame.leaf = true;
        return frame;
    }
    const auto ref = b.tx_.page(b.header_.root);
    frame.page = ref.data;
    frame.span = ref.span;
    frame.count = ref.header.count;
    frame.leaf = (ref.header.flags & kLeafPage) != 0;
    if (!frame.leaf && (ref.header.flags & kBranchPage) == 0) {
        damaged("page " + std::to_string(b.header_.root) + " is neither branch nor leaf");
    }
    return frame;
}

// Call this for a branch frame with `index` below its count. A child already loaded as a node is
// preferred over its page, as at the root.
BoltCursor::Frame BoltCursor::childFrame(const Frame& parent, std::size_t index) const
{
    PageID id = 0;
    if (parent.node != nullptr) {
        const BoltInode& inode = parent.node->inodes[index];
        if (inode.child) {
            Frame frame;
            frame.node = inode.child.get();
            frame.leaf = inode.child->isLeaf;
            frame.count = inode.child->inodes.size();
            return frame;
        }
        id = inode.pgid;
    } else {
        const auto element = tryBranchElement(parent.page, parent.span, index);
        if (!element) {
            damaged("a branch page has a damaged element");
        }
        id = element->child;
    }
    const auto ref = bucket_->tx_.page(id);
    Frame frame;
    frame.page = ref.data;
    frame.span = ref.span;
    frame.count = ref.header.count;
    frame.leaf = (ref.header.flags & kLeafPage) != 0;
    if (!frame.leaf && (ref.header.flags & kBranchPage) == 0) {
        damaged("page " + std::to_string(id) + " is neither branch nor leaf");
    }
    // The descents need a child to follow in each branch, so an empty one is an error. An empty
    // leaf is let through, and the movement code steps over it.
    if (!frame.leaf && frame.count == 0) {
        damaged("branch page " + std::to_string(id) + " is empty");
    }
    return frame;
}

std::string_view BoltCursor::keyAt(const Frame& frame, std::size_t index) const
{
    if (frame.node != nullptr) {
        return frame.node->inodes[index].key;
    }
    if (frame.leaf) {
        const auto element = tryLeafElement(frame.page, frame.span, index);
        if (!element) {
            damaged("a leaf page has a damaged element");
        }
        return element->key;
    }
    const auto element = tryBranchElement(frame.page, frame.span, index);
    if (!element) {
        damaged("a branch page has a damaged element");
    }
    return element->key;
}

BoltCursor::RawEntry BoltCursor::leafAt(const Frame& frame, std::size_t index) const
{
    if (frame.node != nullptr) {
        const BoltInode& inode = frame.node->inodes[index];
        return {inode.flags, inode.key, inode.value};
    }
    const auto element = tryLeafElement(frame.page, frame.span, index);
    if (!element) {
        damaged("a leaf page has a damaged element");
    }
    return {element->flags, element->key, element->value};
}

void BoltCursor::push(Frame frame)
{
    // Descents add their frames here, so a cycle of pages ends in an error at the 65th frame
    // instead of looping forever.
    if (stack_.size() >= kMaxDepth) {
        damaged("the tree is deeper than any valid file allows");
    }
    stack_.push_back(frame);
}

// The caller sets the top frame's index beforehand; the frames added below it start at 0.
void BoltCursor::goFirst()
{
    while (!stack_.back().leaf) {
        Frame child = childFrame(stack_.back(), stack_.back().index);
        child.index = 0;
        push(child);
    }
}

void BoltCursor::goLast()
{
    while (!stack_.back().leaf) {
        Frame child = childFrame(stack_.back(), stack_.back().index);
        // The test keeps an empty leaf at index 0, since 0 - 1 would wrap around in an unsigned
        // index.
        child.index = child.count > 0 ? child.count - 1 : 0;
        push(child);
    }
}

bool BoltCursor::moveNext()
{
    for (;;) {
        std::size_t level = stack_.size();
        // Finds the deepest frame that still has a following element. With the root at 0 of 2 and
        // the leaf at 2 of 3, the leaf is exhausted, so the root moves to 1 and the descent starts
        // again from there. Adding 1 to the index, rather than subtracting from the count, keeps
        // empty frames correct.
        while (level > 0 && stack_[level - 1].index + 1 >= stack_[level - 1].count) {
            --level;
        }
        if (level == 0) {
            // Stay past the end so that a further `next` also reports the end.
            if (!stack_.empty()) {
                stack_.back().index = stack_.back().count;
            }
            return false;
        }
        stack_.resize(level);
        ++stack_.back().index;
        goFirst();
        // Deletions inside a write transaction can leave an empty leaf until the commit.
        if (stack_.back().count > 0) {
            return true;
        }
    }
}

bool BoltCursor::movePrev()
{
    for (;;) {
        // Mirrors `moveNext`, but drops frames as it climbs. Moving before the first entry
        // therefore empties the stack, and both `next` and `prev` return nothing until the cursor
        // is positioned again.
        while (!stack_.empty() && stack_.back().index == 0) {
            stack_.pop_back();
        }
        if (stack_.empty()) {
            return false;
        }
        --stack_.back().index;
        goLast();
        if (stack_.back().count > 0) {
            return true;
        }
    }
}

std::optional<BoltCursor::RawEntry> BoltCursor::currentRaw() const
{
    if (stack_.empty() || stack_.back().index >= stack_.back().count) {
        return std::nullopt;
    }
    return leafAt(stack_.back(), stack_.back().index);
}

std::optional<BoltCursor::Entry> BoltCursor::current() const
{
    const auto raw = currentRaw();
    if (!raw) {
        return std::nullopt;
    }
    Entry entry{raw->key, std::nullopt};
    // A nested bucket is reported without a value; callers that need its stored bytes use the raw
    // entry.
    if ((raw->flags & kBucketLeafFlag) == 0) {
        entry.value = raw->value;
    }
    return entry;
}

std::optional<BoltCursor::Entry> BoltCursor::first()
{
    stack_.clear();
    push(rootFrame());
    goFirst();
    // The leftmost leaf can be empty, either in an empty bucket or after deletions, so the search
    // goes on to the next leaf that has entries.
    if (stack_.back().count == 0 && !moveNext()) {
        return std::nullopt;
    }
    return current();
}

std::optional<BoltCursor::Entry> BoltCursor::last()
{
    stack_.clear();
    Frame root = rootFrame();
    root.index = root.count > 0 ? root.count - 1 : 0;
    push(root);
    goLast();
    if (stack_.back().count == 0) {
        stack_.back().index = 0;
        if (!movePrev()) {
            return std::nullopt;
        }
    }
    return current();
}

std::optional<BoltCursor::Entry> BoltCursor::next()
{
    if (stack_.empty() || !moveNext()) {
        return std::nullopt;
    }
    return current();
}

std::optional<BoltCursor::Entry> BoltCursor::prev()
{
    if (stack_.empty()) {
        return std::nullopt;
    }
    // From past the end of a leaf, the previous entry is that leaf's last one.
    Frame& top = stack_.back();
    if (top.index >= top.count && top.count > 0) {
        // A seek beyond the last key also ends here: in a leaf of three entries, index 3 becomes
        // 2.
        top.index = top.count - 1;
        return current();
    }
    if (!movePrev()) {
        return std::nullopt;
    }
    return current();
}

// Stops at the first entry whose key is at least `key`, so a caller wanting an exact match must
// compare the returned key.
std::optional<BoltCursor::RawEntry> BoltCursor::seekRaw(std::string_view key)
{
    stack_.clear();
    push(rootFrame());
    for (;;) {
        Frame& top = stack_.back();
        // Binary search over the frame's keys: the first index whose key is at least `key`.
        std::size_t lo = 0;
        std::size_t hi = top.count;
        bool exact = false;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const std::string_view k = keyAt(top, mid);
            if (k < key) {
                lo = mid + 1;
            } else {
                if (k == key) {
                    exact = true;
                }
                hi = mid;
            }
        }
        if (top.leaf) {
            top.index = lo;
            break;
        }
        // A branch key is the lower bound of its child, so without an exact match the child to
        // enter is the one before. With branch keys a, m, t and a search for p, `lo` is 2 and
        // steps back to m. A key below a keeps `lo` at 0.
        if (!exact && lo > 0) {
            --lo;
        }
        // After the step back, this can hold only when the count is 0.
        if (lo >= top.count) {
            damaged("a branch page is empty");
        }
        top.index = lo;
        Frame child = childFrame(top, lo);
        // Pushing can move the stack's storage, so `top` must not be used after this; the loop
        // fetches it again.
        push(child);
    }
    // The chosen leaf can end before `key`. If the leaf under m holds m and n, a search for p
    // leaves the index at 2 of 2, and the answer is the first entry of the next leaf that is not
    // empty.
    if (stack_.back().index >= stack_.back().count && !moveNext()) {
        return std::nullopt;
    }
    return currentRaw();
}

std::optional<BoltCursor::Entry> BoltCursor::seek(std::string_view key)
{
    if (!seekRaw(key)) {
        return std::nullopt;
    }
    return current();
}

} // namespace tess::bbolt
