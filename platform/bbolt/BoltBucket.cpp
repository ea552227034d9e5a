/*
 * Keeps one bucket of the database as a B+ tree whose nodes are loaded from pages on demand and
 * changed in memory. A change descends from the root through leafFor to one leaf, loading the
 * nodes it passes. At commit, rebalance merges nodes that deletions left too small, and spill then
 * writes the loaded nodes to new pages, nested buckets before the bucket whose leaf holds their
 * entry. A bucket without a loaded root counts as unchanged. A small bucket has no pages of its
 * own: it is stored inside its entry in the parent, with a root of 0.
 */
#include "platform/bbolt/BoltDB.h"

#include "platform/bbolt/BoltError.h"
#include "platform/bbolt/BoltNode.h"
#include "platform/bbolt/BoltPage.h"

#include <algorithm>

namespace tess::bbolt {

using namespace format;

namespace {

struct PageRefKey {
    std::string key;
    PageID id = 0;
};

// A new nested bucket is stored inline: its header, then an empty leaf page.
std::string emptyInlineBucketValue()
{
    std::string value(kBucketHeaderSize + kPageHeaderSize, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(value.data());
    writeBucketHeader(p, {0, 0});
    writePageHeader(p + kBucketHeaderSize, {0, kLeafPage, 0, 0});
    return value;
}

void checkKey(std::string_view key)
{
    if (key.empty()) {
        throw BoltError(BoltError::Kind::keyRequired);
    }
    if (key.size() > kMaxKeySize) {
        throw BoltError(BoltError::Kind::keyTooLarge);
    }
}

std::vector<std::size_t> pageSplitPoints(const BoltNode& node, std::size_t pageSize, double fillPercent);

} // namespace

BoltBucket::BoltBucket(BoltTx& tx, BucketHeader header, std::string inlinePage)
    : tx_(tx), header_(header), inlinePage_(std::move(inlinePage))
{
}

BoltBucket::~BoltBucket() = default;

void BoltBucket::requireWritable() const
{
    tx_.requireOpen();
    tx_.requireWritable();
}

// The loaded node stays in root_, and its presence is what spill takes as the mark of a changed
// bucket, so a call in a write transaction makes the commit write the root anew.
BoltNode& BoltBucket::rootNode()
{
    if (!root_) {
        if (header_.root == 0) {
            if (inlinePage_.size() < kPageHeaderSize) {
                throw BoltError(BoltError::Kind::corrupt, "an inline bucket is truncated");
            }
            root_ = BoltNode::fromPage(reinterpret_cast<const std::uint8_t*>(inlinePage_.data()),
                                       inlinePage_.size(), 0);
            // An inline page is part of the parent's value and owns no page of the file. With a
            // pgid of 0 the commit has nothing to free for it.
            root_->pgid = 0;
            root_->overflow = 0;
            if (!root_->isLeaf) {
                throw BoltError(BoltError::Kind::corrupt, "an inline bucket is not a leaf");
            }
        } else {
            const auto ref = tx_.page(header_.root);
            root_ = BoltNode::fromPage(ref.data, ref.span, header_.root);
        }
    }
    return *root_;
}

// Loads a child once and keeps it in the parent's entry, so later descents meet the changes made
// to it and spill finds it through that pointer.
BoltNode& BoltBucket::childNode(BoltNode& parent, std::size_t index)
{
    BoltInode& inode = parent.inodes[index];
    if (!inode.child) {
        const auto ref = tx_.page(inode.pgid);
        inode.child = BoltNode::fromPage(ref.data, ref.span, inode.pgid);
    }
    return *inode.child;
}

// Descends by childIndex until it reaches a leaf and, when `path` is given, records the nodes
// passed, root first and leaf last. The recorded pointers hold until the tree changes shape. The
// limit of 64 levels turns a loop of page references into an error instead of an endless descent.
BoltNode& BoltBucket::leafFor(std::string_view key, std::vector<BoltNode*>* path)
{
    BoltNode* node = &rootNode();
    std::size_t depth = 0;
    if (path != nullptr) {
        path->assign(1, node);
    }
    while (!node->isLeaf) {
        if (node->inodes.empty() || ++depth > 64) {
            throw BoltError(BoltError::Kind::corrupt, "a branch page is empty or the tree has a cycle");
        }
        node = &childNode(*node, node->childIndex(key));
        if (path != nullptr) {
            path->push_back(node);
        }
    }
    return *node;
}

void BoltBucket::splitLargeLeaf(std::vector<BoltNode*>& path, std::size_t insertedAt)
{
    // A leaf grows without bound inside one transaction until the commit splits it into pages; inserting
    // into a huge leaf moves every entry behind the new one. Splitting early keeps each insert cheap.
    BoltNode& leaf = *path.back();
    // The size is looked at only when the count is a multiple of 16, from 32 up, which spares the
    // other inserts the call. With 4096-byte pages the leaf has to exceed 32768 bytes to be cut.
    const std::size_t count = leaf.inodes.size();
    if (count < 32 || count % 16 != 0 || leaf.size() <= 8 * tx_.pageSize()) {
        return;
    }
    // Appending in key order cuts where the commit would cut anyway, so the pages come out as full as
    // if the leaf had grown whole; other inserts cut in the middle.
    std::size_t at = count / 2;
    // For example, an insert at index 10 that makes 48 entries cuts at 24, so entries 24 to 47
    // move to the sibling. An insert at index 47 is an append and cuts at the last split point
    // instead.
    if (insertedAt + 1 == count) {
        const auto points = pageSplitPoints(leaf, tx_.pageSize(), fillPercent_);
        if (points.size() > 1) {
            at = points.back();
        }
    }
    auto sibling = std::make_unique<BoltNode>();
    sibling->isLeaf = true;
    sibling->inodes.reserve(count - at);
    for (std::size_t i = at; i < count; ++i) {
        sibling->inodes.push_back(std::move(leaf.inodes[i]));
    }
    leaf.inodes.resize(at);

    BoltInode right;
    right.assign(sibling->inodes.front().key, {});
    right.child = std::move(sibling);
    // A leaf that is the root has no parent, so a new branch takes its place and the old root
    // becomes the left child. It keeps its page number, by which the commit later frees the old
    // page.
    if (path.size() == 1) {
        auto branch = std::make_unique<BoltNode>();
        branch->isLeaf = false;
        BoltInode left;
        left.assign(root_->inodes.front().key, {});
        left.pgid = root_->pgid;
        left.child = std::move(root_);
        branch->inodes.push_back(std::move(left));
        branch->inodes.push_back(std::move(right));
        root_ = std::move(branch);
        return;
    }
    // The entry is searched for by node address, as the parent's key is not updated when the
    // leaf's first key changes. The right half goes directly behind it, which keeps the parent in
    // key order.
    BoltNode& parent = *path[path.size() - 2];
    for (std::size_t i = 0; i < parent.inodes.size(); ++i) {
        if (parent.inodes[i].child.get() == &leaf) {
            parent.inodes.insert(parent.inodes.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                 std::move(right));
            return;
        }
    }
    throw BoltError(BoltError::Kind::corrupt, "a changed leaf is missing from its parent");
}

std::optional<std::string_view> BoltBucket::get(std::string_view key)
{
    BoltCursor c(*this);
    const auto raw = c.seekRaw(key);
    // The seek may end at another key, so the key is compared. A nested bucket under this key
    // reads as absent, not as its raw header bytes.
    if (!raw || raw->key != key || (raw->flags & kBucketLeafFlag) != 0) {
        return std::nullopt;
    }
    return raw->value;
}

void BoltBucket::put(std::string_view key, std::string_view value)
{
    requireWritable();
    checkKey(key);
    if (value.size() > kMaxValueSize) {
        throw BoltError(BoltError::Kind::valueTooLarge);
    }
    std::vector<BoltNode*> path;
    BoltNode& leaf = leafFor(key, &path);
    const std::size_t i = leaf.lowerBound(key);
    // An existing key only has its value replaced, so the entry count and the order stay as they
    // are. A nested bucket is refused, since overwriting its header would lose track of its pages.
    if (i < leaf.inodes.size() && leaf.inodes[i].key == key) {
        if ((leaf.inodes[i].flags & kBucketLeafFlag) != 0) {
            throw BoltError(BoltError::Kind::incompatibleValue);
        }
        leaf.inodes[i].setValue(value);
        return;
    }
    BoltInode inode;
    inode.assign(key, value);
    leaf.inodes.insert(leaf.inodes.begin() + static_cast<std::ptrdiff_t>(i), std::move(inode));
    splitLargeLeaf(path, i);
}

// A missing or empty key is no error. The leaf is only marked here, even when its last entry goes;
// rebalance merges or removes it at commit.
void BoltBucket::del(std::string_view key)
{
    requireWritable();
    if (key.empty()) {
        return;
    }
    BoltNode& leaf = leafFor(key);
    const std::size_t i = leaf.lowerBound(key);
    if (i >= leaf.inodes.size() || leaf.inodes[i].key != key) {
        return;
    }
    if ((leaf.inodes[i].flags & kBucketLeafFlag) != 0) {
        throw BoltError(BoltError::Kind::incompatibleValue);
    }
    leaf.inodes.erase(leaf.inodes.begin() + static_cast<std::ptrdiff_t>(i));
    leaf.unbalanced = true;
}

std::unique_ptr<BoltBucket> BoltBucket::openChild(std::string_view value)
{
    if (value.size() < kBucketHeaderSize) {
        throw BoltError(BoltError::Kind::corrupt, "a bucket value is truncated");
    }
    const BucketHeader header = readBucketHeader(reinterpret_cast<const std::uint8_t*>(value.data()));
    std::string inlinePage;
    // A root of 0 means that the bucket lives in the value itself, behind the header. That page is
    // copied, since spill may later replace the value in the parent.
    if (header.root == 0) {
        inlinePage.assign(value.substr(kBucketHeaderSize));
    }
    return std::unique_ptr<BoltBucket>(new BoltBucket(tx_, header, std::move(inlinePage)));
}

// The first open of a name creates the object and later ones return the same one, so changes made
// through different calls meet in one tree, which spill finds in children_. The pointer is valid
// until the bucket is deleted or its parent goes away. A plain value under the name gives null, as
// a missing key does.
BoltBucket* BoltBucket::bucket(std::string_view name)
{
    tx_.requireOpen();
    if (auto it = children_.find(name); it != children_.end()) {
        return it->second.get();
    }
    if (name.empty()) {
        return nullptr;
    }
    BoltCursor c(*this);
    const auto raw = c.seekRaw(name);
    if (!raw || raw->key != name || (raw->flags & kBucketLeafFlag) == 0) {
        return nullptr;
    }
    auto child = openChild(raw->value);
    BoltBucket* result = child.get();
    children_.emplace(std::string(name), std::move(child));
    return result;
}

BoltBucket& BoltBucket::createBucket(std::string_view name)
{
    requireWritable();
    if (name.empty()) {
        throw BoltError(BoltError::Kind::bucketNameRequired);
    }
    checkKey(name);
    BoltNode& leaf = leafFor(name);
    const std::size_t i = leaf.lowerBound(name);
    if (i < leaf.inodes.size() && leaf.inodes[i].key == name) {
        throw BoltError((leaf.inodes[i].flags & kBucketLeafFlag) != 0 ? BoltError::Kind::bucketExists
                                                                      : BoltError::Kind::incompatibleValue);
    }
    BoltInode inode;
    inode.flags = kBucketLeafFlag;
    inode.assign(name, emptyInlineBucketValue());
    leaf.inodes.insert(leaf.inodes.begin() + static_cast<std::ptrdiff_t>(i), std::move(inode));
    // Opening goes through `bucket`, so the new child is entered in children_ like one read from
    // the file.
    BoltBucket* child = bucket(name);
    if (child == nullptr) {
        throw BoltError(BoltError::Kind::corrupt, "a bucket just created cannot be found");
    }
    return *child;
}

// An existing bucket is returned without asking for a writable transaction; only createBucket asks
// for one. A plain value under the name makes createBucket throw incompatibleValue.
BoltBucket& BoltBucket::createBucketIfNotExists(std::string_view name)
{
    if (BoltBucket* existing = bucket(name)) {
        return *existing;
    }
    return createBucket(name);
}

void BoltBucket::deleteBucket(std::string_view name)
{
    requireWritable();
    BoltBucket* child = bucket(name);
    if (child == nullptr) {
        if (!name.empty() && get(name)) {
            throw BoltError(BoltError::Kind::incompatibleValue);
        }
        throw BoltError(BoltError::Kind::bucketNotFound);
    }
    // The pages go first, while the child object still knows its tree. Erasing it from children_
    // destroys it and keeps spill from looking for an entry that is gone.
    child->freeAll();
    children_.erase(children_.find(name));
    BoltNode& leaf = leafFor(name);
    const std::size_t i = leaf.lowerBound(name);
    if (i < leaf.inodes.size() && leaf.inodes[i].key == name) {
        leaf.inodes.erase(leaf.inodes.begin() + static_cast<std::ptrdiff_t>(i));
        leaf.unbalanced = true;
    }
}

void BoltBucket::setSequence(std::uint64_t value)
{
    requireWritable();
    // Materialising the root marks the bucket as changed, so its header is written at commit.
    rootNode();
    header_.sequence = value;
}

// A new bucket starts at 0, so its first call gives 1.
std::uint64_t BoltBucket::nextSequence()
{
    setSequence(header_.sequence + 1);
    return header_.sequence;
}

void BoltBucket::forEach(
    const std::function<void(std::string_view key, std::optional<std::string_view> value)>& visit)
{
    BoltCursor c(*this);
    for (auto entry = c.first(); entry; entry = c.next()) {
        visit(entry->key, entry->value);
    }
}

// ---- freeing ----

void BoltBucket::freeNodeTree(BoltNode& node)
{
    // A pgid of 0 marks a node without a page of its own, such as an inline root. Setting it to 0
    // after the free keeps a later pass from freeing the same page twice.
    if (node.pgid != 0) {
        tx_.freePage(node.pgid, node.overflow);
        node.pgid = 0;
    }
    if (!node.isLeaf) {
        for (BoltInode& inode : node.inodes) {
            if (inode.child) {
                freeNodeTree(*inode.child);
            } else {
                // This child was not loaded, so its subtree is walked in the pages themselves.
                freePageTree(inode.pgid, 0);
            }
        }
    }
}

void BoltBucket::freePageTree(PageID id, int depth)
{
    if (depth > 64) {
        throw BoltError(BoltError::Kind::corrupt, "the tree has a cycle");
    }
    const auto ref = tx_.page(id);
    tx_.freePage(id, ref.header.overflow);
    if ((ref.header.flags & kBranchPage) != 0) {
        for (std::size_t i = 0; i < ref.header.count; ++i) {
            const auto element = tryBranchElement(ref.data, ref.span, i);
            if (!element) {
                throw BoltError(BoltError::Kind::corrupt,
                                "page " + std::to_string(id) + " has a damaged element");
            }
            freePageTree(element->child, depth + 1);
        }
    }
}

// Only pages are given up here. Loaded nodes keep their entries, which spill relies on when it
// writes the tree as an inline value right after.
void BoltBucket::freeTree()
{
    if (root_) {
        freeNodeTree(*root_);
    } else if (header_.root != 0) {
        freePageTree(header_.root, 0);
    }
    header_.root = 0;
}

void BoltBucket::freeAll()
{
    // The names are collected first, so that no nested bucket is opened and emptied in the middle
    // of the walk over this one.
    std::vector<std::string> nested;
    forEach([&](std::string_view key, std::optional<std::string_view> value) {
        if (!value) {
            nested.emplace_back(key);
        }
    });
    for (const auto& name : nested) {
        if (BoltBucket* child = bucket(name)) {
            child->freeAll();
        }
    }
    freeTree();
    root_.reset();
    children_.clear();
}

// ---- commit: rebalance ----

namespace {

// With 4096-byte pages a node of 1024 bytes or less is underfilled, and so is a leaf with at most
// one key or a branch with at most two, whatever their size.
bool underfilled(const BoltNode& node, std::size_t pageSize)
{
    const std::size_t minKeys = node.isLeaf ? 1 : 2;
    return !(node.size() > pageSize / 4 && node.inodes.size() > minKeys);
}

} // namespace

// Looks for loaded nodes marked as unbalanced; an unloaded neighbour is read only when a merge
// needs it. The merged nodes stay in memory until spill writes them.
void BoltBucket::rebalance()
{
    if (root_) {
        const std::size_t pageSize = tx_.pageSize();
        // Bottom-up: children first, then merge underfilled children into a neighbour.
        std::function<void(BoltNode&)> fix = [&](BoltNode& parent) {
            if (parent.isLeaf) {
                return;
            }
            for (BoltInode& inode : parent.inodes) {
                if (inode.child && !inode.child->isLeaf) {
                    fix(*inode.child);
                }
            }
            // The index stays where it is after an erase at `i`, because the next sibling has
            // moved into that place.
            for (std::size_t i = 0; i < parent.inodes.size();) {
                BoltNode* child = parent.inodes[i].child.get();
                if (child == nullptr || !child->unbalanced || !underfilled(*child, pageSize)) {
                    ++i;
                    continue;
                }
                // The parent may lose an entry now, so it is marked for the level above, which
                // looks at it once this level is done.
                child->unbalanced = false;
                parent.unbalanced = true;
                if (child->inodes.empty()) {
                    freeNodeTree(*child);
                    parent.inodes.erase(parent.inodes.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                // An only child has no neighbour to merge with and stays small. If the parent is
                // the root, the loop further down removes the parent instead.
                if (parent.inodes.size() < 2) {
                    ++i;
                    continue;
                }
                // The first child takes in its right neighbour, and any other child goes into its
                // left one, so entries are appended in key order both ways. Only the page of the
                // node that vanishes is freed here; the survivor's page is freed when spill writes
                // it.
                if (i == 0) {
                    BoltNode& right = childNode(parent, 1);
                    if (right.pgid != 0) {
                        tx_.freePage(right.pgid, right.overflow);
                    }
                    for (BoltInode& moved : right.inodes) {
                        child->inodes.push_back(std::move(moved));
                    }
                    parent.inodes.erase(parent.inodes.begin() + 1);
                    ++i;
                } else {
                    BoltNode& left = childNode(parent, i - 1);
                    if (child->pgid != 0) {
                        tx_.freePage(child->pgid, child->overflow);
                    }
                    for (BoltInode& moved : child->inodes) {
                        left.inodes.push_back(std::move(moved));
                    }
                    parent.inodes.erase(parent.inodes.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        };
        fix(*root_);
        // A root branch with one child gives way to that child; an emptied branch becomes an empty leaf.
        while (!root_->isLeaf && root_->inodes.size() == 1) {
            // Loads the child if needed, so that the pointer moved out next is not null.
            childNode(*root_, 0);
            std::unique_ptr<BoltNode> child = std::move(root_->inodes[0].child);
            if (root_->pgid != 0) {
                tx_.freePage(root_->pgid, root_->overflow);
            }
            root_ = std::move(child);
        }
        if (!root_->isLeaf && root_->inodes.empty()) {
            if (root_->pgid != 0) {
                tx_.freePage(root_->pgid, root_->overflow);
            }
            root_ = std::make_unique<BoltNode>();
        }
    }
    // Nested buckets have trees of their own. One that was not opened is missing from children_
    // and has no changes to balance.
    for (auto& [name, child] : children_) {
        child->rebalance();
    }
}

// ---- commit: spill ----

bool BoltBucket::inlineable() const
{
    // Without a loaded root there is no change to store, and the entry in the parent can stay as
    // it is.
    if (!root_ || !root_->isLeaf) {
        return false;
    }
    // With 4096-byte pages the inline page, its header included, may take up to 1024 bytes. One
    // nested bucket among the entries rules inlining out.
    std::size_t size = kPageHeaderSize;
    for (const BoltInode& inode : root_->inodes) {
        size += kElementSize + inode.key.size() + inode.value.size();
        if ((inode.flags & kBucketLeafFlag) != 0 || size > tx_.pageSize() / 4) {
            return false;
        }
    }
    return true;
}

std::string BoltBucket::inlineValue() const
{
    std::string value(kBucketHeaderSize + root_->size(), '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(value.data());
    // The root of 0 tells openChild that the page follows the header; the sequence is kept.
    writeBucketHeader(p, {0, header_.sequence});
    root_->write(p + kBucketHeaderSize, 0, 0, 0, root_->inodes.size());
    return value;
}

namespace {

// Where the commit cuts a node into pages: the first index of each piece. A node is cut only while
// more than two pages' worth of minimum keys remain and they do not fit one page; each piece is filled
// to the fill threshold and keeps at least the minimum number of keys.
std::vector<std::size_t> pageSplitPoints(const BoltNode& node, std::size_t pageSize, double fillPercent)
{
    // A clamped fill of 0.5 on 4096-byte pages gives a threshold of 2048. The rest of the page is
    // left free for later inserts.
    const double fill = std::clamp(fillPercent, kMinFillPercent, kMaxFillPercent);
    const auto threshold = static_cast<std::size_t>(static_cast<double>(pageSize) * fill);
    std::vector<std::size_t> points;
    std::size_t begin = 0;
    const std::size_t end = node.inodes.size();
    while (begin < end) {
        points.push_back(begin);
        bool fits = true;
        if (end - begin > kMinKeysPerPage * 2) {
            std::size_t size = kPageHeaderSize;
            for (std::size_t i = begin; i < end && fits; ++i) {
                size += kElementSize + node.inodes[i].key.size() + node.inodes[i].value.size();
                fits = size < pageSize;
            }
        }
        if (fits) {
            break;
        }
        std::size_t size = kPageHeaderSize;
        std::size_t index = 0;
        // Stopping short of the last kMinKeysPerPage entries leaves enough for the next piece.
        // More than twice that many remain at this point, so the unsigned subtraction cannot wrap,
        // and `index` ends at kMinKeysPerPage or above, which moves `begin` forward.
        for (std::size_t i = 0; i < end - begin - kMinKeysPerPage; ++i) {
            index = i;
            const BoltInode& inode = node.inodes[begin + i];
            const std::size_t elementSize = kElementSize + inode.key.size() + inode.value.size();
            // The minimum keys are taken whatever their size, so a piece can outgrow one page.
            // After them, a piece of 2000 bytes refuses a 100-byte element when the threshold is
            // 2048.
            if (i >= kMinKeysPerPage && size + elementSize > threshold) {
                break;
            }
            size += elementSize;
        }
        begin += index;
    }
    return points;
}

// Writes `node` (after its materialised children) into new pages split by the fill threshold, frees
// the page it came from, and gives the first key and page of each written piece.
std::vector<PageRefKey> spillNode(BoltNode& node, std::size_t pageSize, double fillPercent,
                                  const std::function<PageID(std::size_t)>& allocate,
                                  const std::function<std::uint8_t*(PageID, std::size_t)>& dirtyPage,
                                  const std::function<void(PageID, std::uint32_t)>& freePage)
{
    // Children are written first, because their new page numbers have to stand in this node before
    // it is written itself. An entry whose child was not loaded keeps its old page number.
    if (!node.isLeaf) {
        std::vector<BoltInode> written;
        written.reserve(node.inodes.size());
        for (BoltInode& inode : node.inodes) {
            if (!inode.child) {
                written.push_back(std::move(inode));
                continue;
            }
            // A loaded child may come back as several pages, or as none when it is empty, so its
            // one entry is replaced by as many as were written.
            for (auto& ref : spillNode(*inode.child, pageSize, fillPercent, allocate, dirtyPage, freePage)) {
                BoltInode replacement;
                replacement.assign(ref.key, {});
                replacement.pgid = ref.id;
                written.push_back(std::move(replacement));
            }
        }
        node.inodes = std::move(written);
    }
    // A loaded node is not written over its old page: that page is freed and new ones are
    // allocated, even if only a child's page number changed.
    if (node.pgid != 0) {
        freePage(node.pgid, node.overflow);
        node.pgid = 0;
    }
    std::vector<PageRefKey> refs;
    if (node.inodes.empty()) {
        return refs;
    }
    const auto pieces = pageSplitPoints(node, pageSize, fillPercent);
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const std::size_t begin = pieces[p];
        const std::size_t pieceEnd = p + 1 < pieces.size() ? pieces[p + 1] : node.inodes.size();
        const std::size_t bytes = node.sizeOf(begin, pieceEnd);
        // Rounds up to whole pages: 5000 bytes on 4096-byte pages take 2, and the page header then
        // records an overflow of 1.
        const std::size_t pages = (bytes + pageSize - 1) / pageSize;
        const PageID id = allocate(pages);
        node.write(dirtyPage(id, pages), id, static_cast<std::uint32_t>(pages - 1), begin, pieceEnd);
        refs.push_back({std::string(node.inodes[begin].key), id});
    }
    return refs;
}

} // namespace

bool BoltBucket::spill()
{
    // Nested buckets come first, because their new root or inline value has to be in this bucket's
    // leaf before that leaf is written.
    for (auto& [name, child] : children_) {
        std::string value;
        if (child->inlineable()) {
            // The order matters: freeTree needs the page numbers of the loaded nodes, inlineValue
            // needs their entries, and only then may the root be dropped.
            child->freeTree();
            value = child->inlineValue();
            child->root_.reset();
        } else {
            // False means that neither the child nor a bucket below it changed, so its entry stays
            // valid.
            if (!child->spill()) {
                continue;
            }
            value.assign(kBucketHeaderSize, '\0');
            writeBucketHeader(reinterpret_cast<std::uint8_t*>(value.data()), child->header_);
        }
        // This descent loads the root as well, so a changed nested bucket makes this bucket count
        // as changed, and so on up to the outermost one.
        BoltNode& leaf = leafFor(name);
        const std::size_t i = leaf.lowerBound(name);
        if (i >= leaf.inodes.size() || leaf.inodes[i].key != name ||
            (leaf.inodes[i].flags & kBucketLeafFlag) == 0) {
            throw BoltError(BoltError::Kind::commitFailed, "a changed bucket lost its entry in its parent");
        }
        leaf.inodes[i].setValue(value);
    }
    if (!root_) {
        return false;
    }
    const std::size_t pageSize = tx_.pageSize();
    auto allocate = [this](std::size_t n) { return tx_.allocate(n); };
    auto dirty = [this](PageID id, std::size_t n) { return tx_.dirtyPage(id, n); };
    auto freePage = [this](PageID id, std::uint32_t overflow) { tx_.freePage(id, overflow); };
    auto refs = spillNode(*root_, pageSize, fillPercent_, allocate, dirty, freePage);
    // Add branch levels until one page holds the root.
    while (refs.size() > 1) {
        // Each round makes the page references into entries of a new branch. Three leaf pages
        // become a branch of three entries, and once that gives a single reference, its page is
        // the root.
        BoltNode parent;
        parent.isLeaf = false;
        for (auto& ref : refs) {
            BoltInode inode;
            inode.assign(ref.key, {});
            inode.pgid = ref.id;
            parent.inodes.push_back(std::move(inode));
        }
        refs = spillNode(parent, pageSize, fillPercent_, allocate, dirty, freePage);
    }
    // An empty tree still gets a page, an empty leaf, since a root of 0 would mean an inline
    // bucket.
    if (refs.empty()) {
        BoltNode empty;
        const PageID id = tx_.allocate(1);
        empty.write(tx_.dirtyPage(id, 1), id, 0, 0, 0);
        header_.root = id;
    } else {
        header_.root = refs.front().id;
    }
    // The nodes in memory are spent: their entries were moved and their page numbers cleared. A
    // later rootNode call reads the tree from the new root page.
    root_.reset();
    return true;
}

} // namespace tess::bbolt
