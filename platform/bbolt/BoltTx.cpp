/*
 * Runs one transaction from its snapshot to its end. The constructor copies the database's meta
 * and mapping, and reads go through page() against that copy. A writer gathers new page images in
 * dirty_ and replaced pages in freed_, leaving the pages in use untouched. commit() writes those
 * images, syncs, then writes and syncs the meta that makes them current, and only then publishes
 * it to the database. The checking functions walk the same snapshot and compare the pages in use
 * with the free ones.
 */
#include "platform/bbolt/BoltDB.h"

#include "platform/bbolt/BoltError.h"
#include "platform/bbolt/BoltFreelist.h"
#include "platform/bbolt/BoltNode.h"
#include "platform/bbolt/BoltPage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace tess::bbolt {

using namespace format;

BoltTx::BoltTx(BoltDB& db, bool writable, std::unique_lock<std::mutex> writerLock)
    : db_(db), writable_(writable), writerLock_(std::move(writerLock))
{
    {
        // Meta, mapping and reader registration are taken under one lock, so there is no moment
        // when a reader holds a snapshot but is missing from readers_.
        std::lock_guard lock(db_.stateMutex_);
        meta_ = db_.meta_;
        map_ = db_.map_;
        if (!writable_) {
            db_.readers_.insert(meta_.txid);
        }
    }
    if (writable_) {
        // The writer's own number is one above its snapshot's. It later selects the meta page to
        // write and keys the pages this transaction frees.
        meta_.txid += 1;
    }
    root_ = std::unique_ptr<BoltBucket>(new BoltBucket(*this, meta_.root, {}));
}

BoltTx::~BoltTx()
{
    // A transaction dropped without commit or rollback is undone here; after either of them open_
    // is false and nothing happens.
    if (open_) {
        rollback();
    }
}

std::uint64_t BoltTx::size() const
{
    return meta_.pgid * meta_.pageSize;
}

void BoltTx::requireOpen() const
{
    if (!open_) {
        throw BoltError(BoltError::Kind::transactionClosed);
    }
}

void BoltTx::requireWritable() const
{
    if (!writable_) {
        throw BoltError(BoltError::Kind::transactionNotWritable);
    }
}

BoltTx::PageRef BoltTx::page(PageID id) const
{
    const std::uint64_t pageSize = meta_.pageSize;
    if (id < 2) {
        throw BoltError(BoltError::Kind::corrupt,
                        "page " + std::to_string(id) + " is a meta page where a data page was expected");
    }
    if (id >= meta_.pgid) {
        throw BoltError(BoltError::Kind::corrupt, "page " + std::to_string(id) +
                                                      " is past the meta page's count of " +
                                                      std::to_string(meta_.pgid) + " pages");
    }
    // The first page must lie inside the mapping before its header can be read; the overflow count
    // in that header is then checked separately below.
    if ((id + 1) * pageSize > map_->size) {
        throw BoltError(BoltError::Kind::corrupt,
                        "page " + std::to_string(id) + " lies beyond the end of the file");
    }
    PageRef ref;
    ref.data = map_->data + id * pageSize;
    ref.header = readPageHeader(ref.data);
    if (ref.header.id != id) {
        throw BoltError(BoltError::Kind::corrupt,
                        "page " + std::to_string(id) + " carries the id " + std::to_string(ref.header.id));
    }
    const std::uint64_t pages = std::uint64_t{ref.header.overflow} + 1;
    if (id + pages > meta_.pgid || (id + pages) * pageSize > map_->size) {
        throw BoltError(BoltError::Kind::corrupt, "page " + std::to_string(id) + " overflows the file");
    }
    // The span covers the overflow pages too: overflow 2 with 4096-byte pages gives 12288 bytes.
    // Element checks use it as their limit.
    ref.span = static_cast<std::size_t>(pages * pageSize);
    return ref;
}

PageID BoltTx::allocate(std::size_t count)
{
    if (auto id = db_.freelist_->allocate(count)) {
        // Ids from the shared freelist are noted so that rollback can return them. Pages taken
        // from the end need no note, because only this transaction's copy of pgid grows.
        for (std::size_t i = 0; i < count; ++i) {
            allocatedFromFreelist_.push_back(*id + i);
        }
        return *id;
    }
    const PageID id = meta_.pgid;
    meta_.pgid += count;
    return id;
}

std::uint8_t* BoltTx::dirtyPage(PageID id, std::size_t count)
{
    auto& buffer = dirty_[id];
    // The buffer starts zeroed, so unused tails are written as zeros. A second call for the same
    // id discards what the first one held.
    buffer.assign(count * meta_.pageSize, 0);
    return buffer.data();
}

void BoltTx::freePage(PageID id, std::uint32_t overflow)
{
    // Pages are only noted here and cannot be reused yet, since the last committed tree still
    // refers to them. Page 10 with overflow 2 adds 10, 11 and 12.
    for (std::uint64_t i = 0; i <= overflow; ++i) {
        freed_.push_back(id + i);
    }
}

BoltBucket* BoltTx::bucket(std::string_view name)
{
    return root_->bucket(name);
}
BoltBucket& BoltTx::createBucket(std::string_view name)
{
    return root_->createBucket(name);
}
BoltBucket& BoltTx::createBucketIfNotExists(std::string_view name)
{
    return root_->createBucketIfNotExists(name);
}
void BoltTx::deleteBucket(std::string_view name)
{
    root_->deleteBucket(name);
}
BoltCursor BoltTx::cursor()
{
    return root_->cursor();
}

void BoltTx::forEachBucket(const std::function<void(std::string_view name, BoltBucket& bucket)>& visit)
{
    // Names are copied before any visit, so the callback may change buckets without disturbing the
    // iteration; a bucket no longer found by then is skipped.
    std::vector<std::string> names;
    root_->forEach([&](std::string_view key, std::optional<std::string_view> value) {
        if (!value) {
            names.emplace_back(key);
        }
    });
    for (const auto& name : names) {
        if (BoltBucket* b = root_->bucket(name)) {
            visit(name, *b);
        }
    }
}

// With `errors` null the first problem throws. Otherwise it is appended and an empty list
// returned, so a check can go on to the rest of the file.
std::vector<PageID> BoltTx::readFreelistPage(std::vector<std::string>* errors) const
{
    std::vector<PageID> ids;
    if (meta_.freelist == kNoFreelist) {
        return ids;
    }
    auto fail = [&](const std::string& text) {
        if (errors == nullptr) {
            throw BoltError(BoltError::Kind::corrupt, text);
        }
        errors->push_back(text);
    };
    PageRef ref;
    try {
        ref = page(meta_.freelist);
    } catch (const BoltError& e) {
        fail("freelist page " + std::to_string(meta_.freelist) + ": " + e.detail());
        return ids;
    }
    if ((ref.header.flags & kFreelistPage) == 0) {
        fail("page " + std::to_string(meta_.freelist) + ": invalid freelist page type");
        return ids;
    }
    std::uint64_t count = ref.header.count;
    std::size_t offset = kPageHeaderSize;
    // A header count of 0xFFFF means that the real count is in the first 8 bytes of the data, and
    // the ids start after it.
    if (count == kFreelistCountOverflow) {
        if (offset + 8 > ref.span) {
            fail("page " + std::to_string(meta_.freelist) + ": freelist count is truncated");
            return ids;
        }
        count = load<std::uint64_t>(ref.data + offset);
        offset += 8;
    }
    // Dividing the space avoids the overflow that multiplying a damaged count could cause. A
    // 4096-byte span with the ids at offset 16 holds at most 510. This also bounds the reserve
    // below.
    if (count > (ref.span - offset) / 8) {
        fail("page " + std::to_string(meta_.freelist) + ": freelist is longer than its pages");
        return ids;
    }
    ids.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        ids.push_back(load<std::uint64_t>(ref.data + offset + i * 8));
    }
    return ids;
}

void BoltTx::walkReachable(std::vector<bool>& reachable, const std::vector<bool>* freed,
                           std::vector<std::string>& errors) const
{
    const PageID pgid = meta_.pgid;
    const std::uint64_t pageSize = meta_.pageSize;

    // These are std::function objects declared ahead of their bodies because they call each other:
    // a leaf leads to bucket values, and those lead to inline leaves or to further pages.
    std::function<void(const std::uint8_t*, std::size_t, const std::string&)> walkLeafBuckets;
    std::function<void(PageID, std::optional<std::string>, std::optional<std::string>)> walkPage;

    auto walkBucketValue = [&](std::string_view value, const std::string& where) {
        if (value.size() < kBucketHeaderSize) {
            errors.push_back(where + ": bucket value is truncated");
            return;
        }
        const BucketHeader header = readBucketHeader(reinterpret_cast<const std::uint8_t*>(value.data()));
        // Root 0 marks an inline bucket, whose leaf page image follows the header inside the value
        // itself. It takes up no page of its own, so nothing is marked reachable for it.
        if (header.root == 0) {
            if (value.size() < kBucketHeaderSize + kPageHeaderSize) {
                errors.push_back(where + ": inline bucket is truncated");
                return;
            }
            walkLeafBuckets(reinterpret_cast<const std::uint8_t*>(value.data()) + kBucketHeaderSize,
                            value.size() - kBucketHeaderSize, where + " (inline bucket)");
            return;
        }
        walkPage(header.root, std::nullopt, std::nullopt);
    };

    walkLeafBuckets = [&](const std::uint8_t* p, std::size_t span, const std::string& where) {
        const PageHeader header = readPageHeader(p);
        std::optional<std::string> previous;
        for (std::size_t i = 0; i < header.count; ++i) {
            const auto element = tryLeafElement(p, span, i);
            if (!element) {
                errors.push_back(where + ": element " + std::to_string(i) + " is out of bounds");
                return;
            }
            if (previous && !(*previous < element->key)) {
                errors.push_back(where + ": keys out of order at element " + std::to_string(i));
            }
            previous.emplace(element->key);
            if ((element->flags & kBucketLeafFlag) != 0) {
                walkBucketValue(element->value, where);
            }
        }
    };

    int depth = 0;
    walkPage = [&](PageID id, std::optional<std::string> lower, std::optional<std::string> upper) {
        const std::string where = "page " + std::to_string(id);
        // This bounds the recursion on a damaged file. Nested buckets count towards it as well,
        // since their pages are walked from within the parent's leaf.
        if (depth >= 128) {
            errors.push_back(where + ": the tree is deeper than any valid file allows");
            return;
        }
        // The destructor lowers the depth on every early return, so siblings start from the same
        // level.
        struct DepthGuard {
            int& d;
            explicit DepthGuard(int& value) : d(value) { ++d; }
            ~DepthGuard() { --d; }
        } guard(depth);
        if (id < 2) {
            errors.push_back(where + ": points at a meta page");
            return;
        }
        if (id >= pgid) {
            errors.push_back(where + ": out of bounds: past the meta page's count of " +
                             std::to_string(pgid) + " pages");
            return;
        }
        // The bounds tests of page() are repeated here so that a bad page adds a message and ends
        // only its own branch of the walk, where page() would throw.
        if ((id + 1) * pageSize > map_->size) {
            errors.push_back(where + ": lies beyond the end of the file");
            return;
        }
        const std::uint8_t* p = map_->data + id * pageSize;
        const PageHeader header = readPageHeader(p);
        const std::uint64_t pages = std::uint64_t{header.overflow} + 1;
        if (id + pages > pgid || (id + pages) * pageSize > map_->size) {
            errors.push_back(where + ": overflow runs out of bounds");
            return;
        }
        for (std::uint64_t i = 0; i < pages; ++i) {
            const PageID member = id + i;
            // Meeting a marked page ends this branch, which also stops a cycle: a child that
            // points back to an ancestor finds it marked already.
            if (reachable[member]) {
                errors.push_back("page " + std::to_string(member) + ": multiple references");
                return;
            }
            if (freed != nullptr && (*freed)[member]) {
                errors.push_back("page " + std::to_string(member) + ": reachable freed");
            }
            reachable[member] = true;
        }
        if (header.id != id) {
            errors.push_back(where + ": carries the id " + std::to_string(header.id));
            return;
        }
        const bool leaf = (header.flags & kLeafPage) != 0 && (header.flags & kBranchPage) == 0;
        const bool branch = (header.flags & kBranchPage) != 0 && (header.flags & kLeafPage) == 0;
        if (!leaf && !branch) {
            errors.push_back(where + ": invalid type: " + std::to_string(header.flags));
            return;
        }
        const std::size_t span = static_cast<std::size_t>(pages * pageSize);
        std::vector<BranchElement> children;
        std::optional<std::string_view> previous;
        for (std::size_t i = 0; i < header.count; ++i) {
            std::string_view key;
            if (leaf) {
                const auto element = tryLeafElement(p, span, i);
                if (!element) {
                    errors.push_back(where + ": element " + std::to_string(i) + " is out of bounds");
                    return;
                }
                key = element->key;
            } else {
                const auto element = tryBranchElement(p, span, i);
                if (!element) {
                    errors.push_back(where + ": element " + std::to_string(i) + " is out of bounds");
                    return;
                }
                key = element->key;
                children.push_back(*element);
            }
            if (previous && !(*previous < key)) {
                errors.push_back(where + ": keys out of order at element " + std::to_string(i));
            }
            // Only the first key needs the lower bound, because the order test covers the later
            // ones. The upper bound is tested for each key.
            if (i == 0 && lower && key < *lower) {
                errors.push_back(where + ": first key is below the key that points to the page");
            }
            if (upper && !(key < *upper)) {
                errors.push_back(where + ": key " + std::to_string(i) + " is not below the next branch key");
            }
            previous = key;
        }
        if (branch) {
            if (header.count == 0) {
                errors.push_back(where + ": branch page is empty");
            }
            for (std::size_t i = 0; i < children.size(); ++i) {
                // A child's keys must stay below the next child's key, and the last child inherits
                // the parent's limit. Children b, f, m under the limit t get the ranges b to f, f
                // to m and m to t.
                std::optional<std::string> next = upper;
                if (i + 1 < children.size()) {
                    next = std::string(children[i + 1].key);
                }
                walkPage(children[i].child, std::string(children[i].key), next);
            }
        } else {
            walkLeafBuckets(p, span, where);
        }
    };

    walkPage(meta_.root.root, std::nullopt, std::nullopt);
}

std::vector<PageID> BoltTx::unreachablePages() const
{
    std::vector<bool> reachable(meta_.pgid, false);
    // Pages 0 and 1 hold the metas, which no tree refers to.
    reachable[0] = reachable[1] = true;
    std::vector<std::string> errors;
    walkReachable(reachable, nullptr, errors);
    // Any error makes the result unusable: a page below a damaged one would look unreachable
    // although it still holds data, and reusing it would destroy that data.
    if (!errors.empty()) {
        throw BoltError(BoltError::Kind::corrupt, errors.front());
    }
    std::vector<PageID> ids;
    // The walk follows the tree alone, so the page of a stored freelist, if the meta names one, is
    // listed here too.
    for (PageID id = 2; id < meta_.pgid; ++id) {
        if (!reachable[id]) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> BoltTx::check()
{
    requireOpen();
    std::vector<std::string> errors;
    const PageID pgid = meta_.pgid;

    // Free pages: the open database's list when it keeps one, else the stored freelist page.
    bool freeKnown = true;
    std::vector<PageID> freeIds;
    if (db_.freelist_ && !writable_) {
        freeIds = db_.freelist_->all();
    } else if (meta_.freelist != kNoFreelist) {
        freeIds = readFreelistPage(&errors);
    } else {
        // Without a list, an unused page cannot be told from a lost one, so the final pass is
        // skipped.
        freeKnown = false;
    }
    std::vector<bool> freed(pgid, false);
    for (PageID id : freeIds) {
        if (id >= pgid || id < 2) {
            errors.push_back("page " + std::to_string(id) + ": freed page out of bounds");
            continue;
        }
        if (freed[id]) {
            errors.push_back("page " + std::to_string(id) + ": already freed");
        }
        freed[id] = true;
    }

    std::vector<bool> reachable(pgid, false);
    reachable[0] = reachable[1] = true;
    // The freelist page hangs from the meta, not from the tree. Marking it before the walk keeps
    // it from being reported as lost, and a tree that points at it is reported as a multiple
    // reference.
    if (meta_.freelist != kNoFreelist && meta_.freelist < pgid) {
        try {
            const auto ref = page(meta_.freelist);
            // page() has already held the overflow within pgid, so these indexes stay inside the
            // vector.
            for (std::uint64_t i = 0; i <= ref.header.overflow; ++i) {
                reachable[meta_.freelist + i] = true;
            }
        } catch (const BoltError&) {
            reachable[meta_.freelist] = true;
        }
    }
    walkReachable(reachable, &freed, errors);

    if (freeKnown) {
        for (PageID id = 0; id < pgid; ++id) {
            if (!reachable[id] && !freed[id]) {
                errors.push_back("page " + std::to_string(id) + ": unreachable unfreed");
            }
        }
    }
    return errors;
}

// ---- commit ----

void BoltTx::writeFreelist()
{
    // Size the page for every free and pending page plus this transaction's; taking the page can only
    // shorten the list.
    const std::size_t estimate = db_.freelist_->count() + freed_.size();
    // The extra slot is for the 8-byte count that long lists need. For 600 ids this is 16 + 601 *
    // 8 = 4824 bytes, which rounds up to two pages of 4096.
    const std::size_t bytes = kPageHeaderSize + (estimate + 1) * 8;
    const std::size_t pages = (bytes + meta_.pageSize - 1) / meta_.pageSize;
    // This has to come before all() is read; otherwise the pages taken for the list would be
    // listed in it as free.
    const PageID id = allocate(pages);

    std::vector<PageID> ids = db_.freelist_->all();
    // On disk this transaction's freed pages count as free at once. In memory they go through the
    // pending list first, because open readers may still use them.
    ids.insert(ids.end(), freed_.begin(), freed_.end());
    std::sort(ids.begin(), ids.end());

    std::uint8_t* p = dirtyPage(id, pages);
    std::size_t offset = kPageHeaderSize;
    std::uint16_t count = 0;
    if (ids.size() < kFreelistCountOverflow) {
        count = static_cast<std::uint16_t>(ids.size());
    } else {
        count = kFreelistCountOverflow;
        store<std::uint64_t>(p + offset, ids.size());
        offset += 8;
    }
    writePageHeader(p, {id, kFreelistPage, count, static_cast<std::uint32_t>(pages - 1)});
    for (PageID free : ids) {
        store<std::uint64_t>(p + offset, free);
        offset += 8;
    }
    meta_.freelist = id;
}

namespace {

void pwritevFully(int fd, std::vector<iovec>& iov, std::uint64_t offset)
{
    std::size_t first = 0;
    while (first < iov.size()) {
        // One call accepts at most IOV_MAX buffers, so longer runs go out in several rounds.
        const int n = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ssize_t written = ::pwritev(fd, iov.data() + first, n, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw BoltError(BoltError::Kind::io, std::string("write: ") + std::strerror(errno));
        }
        offset += static_cast<std::uint64_t>(written);
        // A short write drops the finished buffers and trims the one it stopped in. If 5000 bytes
        // of two 4096-byte buffers were written, the first is skipped and the second continues at
        // byte 904 with 3192 left. The caller's vector is changed by this.
        while (written > 0 && first < iov.size()) {
            if (static_cast<std::size_t>(written) >= iov[first].iov_len) {
                written -= static_cast<ssize_t>(iov[first].iov_len);
                ++first;
            } else {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + written;
                iov[first].iov_len -= static_cast<std::size_t>(written);
                written = 0;
            }
        }
    }
}

} // namespace

void BoltTx::writeToDisk()
{
    const std::uint64_t pageSize = meta_.pageSize;
    db_.grow((meta_.pgid + 1) * pageSize);

    // Contiguous runs of pages go out in one vectored write each.
    std::vector<iovec> run;
    std::uint64_t runStart = 0;
    std::uint64_t runEnd = 0;
    for (auto& [id, buffer] : dirty_) {
        // Runs count pages, not buffers. A two-page buffer at 5 sets runEnd to 7, so page 7 joins
        // the run and moves runEnd to 8; page 9 then starts a new write.
        if (!run.empty() && id != runEnd) {
            pwritevFully(db_.fd_, run, runStart * pageSize);
            run.clear();
        }
        if (run.empty()) {
            runStart = id;
            runEnd = id;
        }
        run.push_back({buffer.data(), buffer.size()});
        runEnd += buffer.size() / pageSize;
    }
    if (!run.empty()) {
        pwritevFully(db_.fd_, run, runStart * pageSize);
    }
    // The data pages must be durable before the meta that refers to them. Without this sync a
    // crash could leave a valid meta pointing at pages that were never written.
    if (::fdatasync(db_.fd_) != 0) {
        throw BoltError(BoltError::Kind::io, std::string("sync: ") + std::strerror(errno));
    }

    if (db_.options_.beforeMetaWrite) {
        // If this callback throws, commit() rolls back, and the previous meta is still the current
        // one on disk.
        db_.options_.beforeMetaWrite();
    }

    // The meta goes into the page the previous commit did not use, so a torn write leaves the other.
    std::vector<std::uint8_t> metaPage(pageSize, 0);
    // Transaction ids rise by one per commit, so the page alternates: 41 writes page 1 and 42
    // writes page 0.
    const PageID metaID = meta_.txid % 2;
    writePageHeader(metaPage.data(), {metaID, kMetaPage, 0, 0});
    writeMeta(metaPage.data() + kPageHeaderSize, meta_);
    std::vector<iovec> iov{{metaPage.data(), metaPage.size()}};
    pwritevFully(db_.fd_, iov, metaID * pageSize);
    if (::fdatasync(db_.fd_) != 0) {
        throw BoltError(BoltError::Kind::io, std::string("sync: ") + std::strerror(errno));
    }
}

void BoltTx::commit()
{
    requireOpen();
    requireWritable();
    try {
        root_->rebalance();
        root_->spill();
        // The header is copied after spill, so the meta gets the root that the spill settled on.
        meta_.root = root_->header_;

        // The old freelist page is freed before the new list is written, so that it is counted in
        // the size estimate and listed as free.
        if (meta_.freelist != kNoFreelist) {
            const auto ref = page(meta_.freelist);
            freePage(meta_.freelist, ref.header.overflow);
        }
        if (!db_.options_.noFreelistSync) {
            writeFreelist();
        } else {
            meta_.freelist = kNoFreelist;
        }
        writeToDisk();
    } catch (const BoltError&) {
        rollback();
        throw;
    } catch (const std::exception& e) {
        rollback();
        throw BoltError(BoltError::Kind::commitFailed, e.what());
    }
    // The meta page is on disk: the transaction is committed and must not be undone from here on.
    db_.freelist_->addPending(meta_.txid, std::move(freed_));
    {
        std::lock_guard lock(db_.stateMutex_);
        // Transactions begun from now on start from the new tree; those already open keep the meta
        // and mapping they copied.
        db_.meta_ = meta_;
    }
    // These pages now belong to the committed tree, so the list is emptied and nothing can give
    // them back as free.
    allocatedFromFreelist_.clear();
    try {
        if (db_.fileSize_ > map_->size) {
            db_.remap(db_.fileSize_);
        }
    } catch (...) {
        // A failed remap ends the transaction with close(), not rollback(): the caller gets the
        // error, but the commit on disk stands.
        close();
        throw;
    }
    close();
}

void BoltTx::rollback()
{
    if (!open_) {
        return;
    }
    // Only pages taken from the shared freelist need undoing. The dirty buffers, the freed list
    // and the raised page count are private to this transaction and go with it.
    if (writable_ && !allocatedFromFreelist_.empty()) {
        db_.freelist_->giveBack(allocatedFromFreelist_);
    }
    close();
}

void BoltTx::close()
{
    if (!open_) {
        return;
    }
    // Cleared first, so a later rollback() or the destructor finds nothing left to do.
    open_ = false;
    // The tree goes before the mapping is let go at the end, since keys and values in its nodes
    // may view the mapped file.
    root_.reset();
    dirty_.clear();
    freed_.clear();
    allocatedFromFreelist_.clear();
    if (writable_) {
        if (writerLock_.owns_lock()) {
            writerLock_.unlock();
        }
    } else {
        // A reader's txid is still the one the constructor put into readers_, because only a
        // writer raises it.
        std::uint64_t txid = meta_.txid;
        db_.readerEnded(txid);
    }
    map_.reset();
}

} // namespace tess::bbolt
