// Object and part uploads: full slabs go to hosts while the body arrives, the tail into a slab buffer.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "local-daemon/GrowingThreadPool.h"
#include "local-daemon/SectorBuffers.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tess::localdaemon {

namespace {

std::string sniffMimeType(const std::string& head)
{
    if (head.empty())
        return "text/plain; charset=utf-8";
    for (unsigned char c : head)
        if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

// The threads that hash uploads, kept between uploads: a thread started for every upload cost each one
// its start, and its end before the answer could go out. A stream holds one only while it has bytes
// waiting to be hashed, so that uploads that wait for their next bytes never hold every thread while
// another's bytes wait.
GrowingThreadPool& md5Workers()
{
    // Never destroyed: an upload that ended may still have a piece being hashed as the process ends.
    static auto* const workers = new GrowingThreadPool(16, std::chrono::seconds(10), {}, {});
    return *workers;
}

// The MD5 of an upload's bytes, hashed on a worker as they arrive, beside the sectors' encryption and
// storage and beside the packing of a tail: the hash is the one step of an upload that cannot be split
// up, so it must not wait for the others, nor start only once the last byte is in (an upload of a few
// MiB then answered a hash of all of it later). A small stream is hashed without a worker. Whoever
// hashes takes the pieces in order, one at a time; once the upload waits for the hash, its own thread
// goes on with the pieces still waiting instead of waiting for the worker to be given a processor for
// each of them and to end.
class BackgroundMd5 {
public:
    BackgroundMd5() = default;
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;
    ~BackgroundMd5()
    {
        // An upload that ends here has no use for its hash: a piece being hashed now finishes on its
        // worker, which owns the stream with it.
        std::lock_guard guard(state_->mutex);
        state_->closed = true;
        state_->queue.clear();
    }

    // Hashes the next `size` bytes of the stream, those at `offset` in `bytes`, which stay alive (and
    // unchanged) until they are done. Unless `ownThread`, bytes of a stream that never went to a worker
    // are hashed here and now (a small upload takes no worker for its only piece).
    void add(SectorBytes bytes, std::size_t offset, std::size_t size, bool ownThread = true)
    {
        State& state = *state_;
        std::unique_lock lock(state.mutex);
        if (state.closed || (!ownThread && !state.everOnWorker)) {
            // Nothing waits before these bytes, and nobody else hashes this stream from now on.
            state.md5.update(bytes.get() + offset, size);
            return;
        }
        state.queue.push_back(Piece{std::move(bytes), offset, size});
        state.everOnWorker = true;
        if (state.asked)
            return; // the worker's turn takes these too
        state.asked = true;
        lock.unlock();
        try {
            md5Workers().enqueue([state = state_] { hashQueued(*state); });
        } catch (...) {
            // No worker could be had: the pieces wait for the next one, or for drained().
            lock.lock();
            state.asked = false;
        }
    }

    // Waits until everything added is hashed, hashing what still waits itself; the rest of the stream is
    // then added to the returned hash here.
    crypto::Md5& drained()
    {
        State& state = *state_;
        std::unique_lock lock(state.mutex);
        state.closed = true;
        for (;;) {
            if (state.hashing) {
                // A worker's piece in hand: it takes no other once it is done.
                state.changed.wait(lock, [&] { return !state.hashing; });
                continue;
            }
            if (state.queue.empty())
                return state.md5;
            hashFront(state, lock);
        }
    }

private:
    struct Piece {
        SectorBytes bytes;
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    struct State {
        crypto::Md5 md5;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Piece> queue;
        // A worker's turn was asked for and has not ended: it takes the pieces that come meanwhile.
        bool asked = false;
        // A piece is being hashed (by a worker or by drained()), outside the lock.
        bool hashing = false;
        // No worker takes another piece: the upload hashes the rest itself, or has ended.
        bool closed = false;
        bool everOnWorker = false;
    };

    // Hashes the oldest waiting piece; `lock` is held before and after.
    static void hashFront(State& state, std::unique_lock<std::mutex>& lock)
    {
        Piece piece = std::move(state.queue.front());
        state.queue.pop_front();
        state.hashing = true;
        lock.unlock();
        state.md5.update(piece.bytes.get() + piece.offset, piece.size);
        piece.bytes.reset();
        lock.lock();
        state.hashing = false;
    }

    // A worker's turn: the waiting pieces in order, until none waits or the upload takes over.
    static void hashQueued(State& state)
    {
        std::unique_lock lock(state.mutex);
        while (!state.closed && !state.queue.empty()) {
            hashFront(state, lock);
            if (state.closed)
                state.changed.notify_all(); // drained() waits for this piece
        }
        state.asked = false;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Bounds how many sectors of one upload are being encrypted and stored at once.
class SectorSlots {
public:
    explicit SectorSlots(std::size_t limit) : limit_(limit) {}
    void acquire()
    {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return busy_ < limit_; });
        ++busy_;
    }
    void release()
    {
        {
            std::lock_guard guard(mutex_);
            --busy_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t limit_;
    std::size_t busy_ = 0;
};

// Cuts a byte stream into slabs: full slabs are stored on hosts while the body arrives; what is left
// at the end goes into a slab buffer (packing) or is stored as one padded slab. Sectors are encrypted,
// hashed and written by helper threads while the next ones arrive. Until the upload commits, its sectors
// are pending (a prune keeps them); an upload that ends without committing removes them again.
class SlabUploader : public Upload {
public:
    SlabUploader(DaemonCore& core, Redundancy redundancy, bool packing, std::int64_t bufferSoftLimit,
                 std::optional<Key256> objectKey, std::uint64_t encryptionOffset)
        : core_(core), redundancy_(redundancy), packing_(packing), objectKey_(objectKey),
          encryptionOffset_(encryptionOffset), bufferSoftLimit_(bufferSoftLimit),
          started_(std::chrono::steady_clock::now())
    {
        // The caller made sure that contracts enough exist (before the body is read); the contracts
        // themselves are read once a full sector needs one.
    }

    ~SlabUploader() override
    {
        // Whatever was stored for an upload that did not commit is removed again.
        std::vector<ShardPlacement> stored;
        auto collect = [&](std::vector<std::future<ShardPlacement>>& futures) {
            for (auto& future : futures) {
                try {
                    if (future.valid())
                        stored.push_back(future.get());
                } catch (const std::exception&) {
                    // a sector that failed to store left nothing behind
                }
            }
        };
        for (auto& entry : unresolved_)
            collect(entry.futures);
        collect(currentFutures_);
        core_.releasePackedSlices(slices_);
        if (committed_)
            return;
        for (const auto& slab : slabs_)
            stored.insert(stored.end(), slab.shards.begin(), slab.shards.end());
        if (current_)
            stored.insert(stored.end(), current_->shards.begin(), current_->shards.end());
        try {
            core_.discardShards(stored);
        } catch (const std::exception&) {
            // the sectors stay pending on the contract until its next prune removes them
        }
    }

    void announceLength(std::uint64_t length) override { announcedLength_ = length; }

    void write(const char* data, std::size_t size) override
    {
        while (size > 0) {
            const std::span<char> room = space();
            const std::size_t take = std::min(size, room.size());
            std::memcpy(room.data(), data, take);
            wrote(take);
            data += take;
            size -= take;
        }
    }

    std::span<char> space() override
    {
        if (!sector_) {
            sector_ = budget_->take();
            sectorFill_ = 0;
            sectorHashed_ = 0;
            sectorStart_ = written_;
        }
        return {reinterpret_cast<char*>(sector_.get()) + sectorFill_, kSectorSize - sectorFill_};
    }

    void wrote(std::size_t size) override
    {
        const std::uint8_t* bytes = sector_.get() + sectorFill_;
        if (head_.size() < 512)
            head_.append(reinterpret_cast<const char*>(bytes), std::min<std::size_t>(size, 512 - head_.size()));
        sectorFill_ += size;
        written_ += size;
        inCurrentSlab_ += size;
        if (sectorFill_ == kSectorSize)
            storeSector();
        else if (sectorFill_ - sectorHashed_ >=
                 (written_ > sectorFill_ || sectorHashed_ > 0 ? kHashPiece : kFirstHashPiece))
            hashArrived(true);
    }

protected:
    // Ends the byte stream: places the tail and returns the MD5 hex of everything written.
    std::string finishData()
    {
        // A packed tail is read without changing the bytes still in memory, so they go to the hash's
        // thread like every sector before them, and the tail is placed (and the complete slabs flushed)
        // while the hash catches up with the stream: the hash is what a large upload waits for.
        const bool packTail = packing_ && (shardIndex_ > 0 || !held_.empty() || sectorFill_ > 0);
        if (packTail && sectorFill_ > sectorHashed_)
            hashArrived(false);
        else if (!packTail && sectorFill_ > 0) {
            // The bytes still in memory are the last of the stream: they complete the hash before
            // anything encrypts them in place. A body that ended with its last full sector has none, so
            // its slabs are flushed below while the hash catches up (a part of whole slabs waited for
            // the hash, and then for the flush).
            crypto::Md5& md5 = md5_.drained();
            if (sectorFill_ > sectorHashed_)
                md5.update(sector_.get() + sectorHashed_, sectorFill_ - sectorHashed_);
            sectorHashed_ = sectorFill_;
        }
        resolveAll();
        // Every sector the commit will refer to is flushed before it, all of them at once; those of the
        // slabs complete by now while the tail is placed.
        const std::size_t slabsBeforeTail = slabs_.size();
        std::future<void> flushed;
        if (std::vector<ShardPlacement> shards = dataShards(0, slabsBeforeTail); !shards.empty())
            flushed = std::async(std::launch::async,
                                 [&core = core_, shards = std::move(shards)] { core.syncShards(shards); });
        const std::uint64_t tail =
            (static_cast<std::uint64_t>(shardIndex_) + held_.size()) * kSectorSize + sectorFill_;
        if (tail > 0) {
            if (packing_) {
                auto reader = [this](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
                    while (size > 0) {
                        const std::uint64_t stored =
                            (static_cast<std::uint64_t>(shardIndex_) + held_.size()) * kSectorSize;
                        if (offset < stored) {
                            const int shard = static_cast<int>(offset / kSectorSize);
                            const std::uint64_t within = offset % kSectorSize;
                            const std::size_t take = std::min<std::size_t>(size, kSectorSize - within);
                            if (!held_.empty()) {
                                const std::uint8_t* plain =
                                    held_[static_cast<std::size_t>(shard)].get() + within;
                                if (objectKey_)
                                    xorKeyStream(*objectKey_, 0, encryptionOffset_ + heldStart_ + offset,
                                                 plain, out, take);
                                else
                                    std::memcpy(out, plain, take);
                            } else {
                                const auto& placement = current_->shards[static_cast<std::size_t>(shard)];
                                core_.readShard(current_->key, shard, {placement.host}, placement.root,
                                                within, out, take);
                            }
                            offset += take;
                            out += take;
                            size -= take;
                        } else {
                            // Not yet encrypted with the object key: encrypted into the copy.
                            const std::uint8_t* plain = sector_.get() + (offset - stored);
                            if (objectKey_)
                                xorKeyStream(*objectKey_, 0, encryptionOffset_ + sectorStart_ + (offset - stored),
                                             plain, out, size);
                            else
                                std::memcpy(out, plain, size);
                            return;
                        }
                    }
                };
                auto packed = core_.packTail(redundancy_, reader, tail);
                if (current_)
                    core_.discardShards(current_->shards);
                slices_.insert(slices_.end(), packed.begin(), packed.end());
                current_.reset();
                shardIndex_ = 0;
                held_.clear();
                sector_.reset();
                sectorFill_ = 0;
                sectorHashed_ = 0;
                inCurrentSlab_ = 0;
            } else {
                while (shardIndex_ < redundancy_.minShards) {
                    space();
                    std::memset(sector_.get() + sectorFill_, 0, kSectorSize - sectorFill_);
                    sectorFill_ = kSectorSize;
                    padding_ = true;
                    storeSector();
                    if (!current_)
                        break; // the slab completed
                }
                resolveAll();
            }
        }
        const std::string etag = crypto::lowerHex(md5_.drained().finish());
        if (flushed.valid())
            flushed.get();
        core_.syncShards(dataShards(slabsBeforeTail, slabs_.size()));
        core_.recordUploadSpeed(written_, std::chrono::steady_clock::now() - started_);
        return etag;
    }

    // The placements of the data sectors (not the parity shards) of slabs_[first, last).
    std::vector<ShardPlacement> dataShards(std::size_t first, std::size_t last) const
    {
        std::vector<ShardPlacement> shards;
        for (std::size_t i = first; i < last; ++i) {
            const auto& slab = slabs_[i];
            const auto data = std::min<std::size_t>(static_cast<std::size_t>(slab.redundancy.minShards),
                                                    slab.shards.size());
            shards.insert(shards.end(), slab.shards.begin(),
                          slab.shards.begin() + static_cast<std::ptrdiff_t>(data));
        }
        return shards;
    }

    std::string mimeTypeFor(const std::string& key, const std::string& given) const
    {
        if (!given.empty())
            return given;
        const std::string guessed = mimeTypeForKey(key);
        return guessed.empty() ? sniffMimeType(head_) : guessed;
    }

    // Inside an open transaction: stores the slabs and returns the slice rows to insert.
    std::vector<SliceRef> recordSlabs()
    {
        const auto ids = core_.insertPendingSlabs(slabs_);
        std::vector<SliceRef> refs;
        for (const auto& s : slices_)
            refs.push_back(
                SliceRef{s.pendingSlab ? ids[*s.pendingSlab] : s.bufferedSlabId, s.offset, s.length});
        return refs;
    }

    // Inside the same transaction: the slice rows of `refs`, in order, owned by row `ownerRow` of the
    // owner `sql` inserts them for (kInsertObjectSlice or kInsertPartSlice).
    void insertSlices(const Database::HeldStatement& sql, std::int64_t ownerRow,
                      const std::vector<SliceRef>& refs, const std::string& createdAt)
    {
        auto& db = core_.database();
        std::int64_t index = 0;
        for (const auto& ref : refs)
            db.q(sql, createdAt, ownerRow, index++, ref.slabId, static_cast<std::int64_t>(ref.offset),
                 static_cast<std::int64_t>(ref.length));
    }

    // The slice rows' insert for each kind of owner.
    static inline const Database::HeldStatement kInsertObjectSlice{
        "INSERT INTO slices (created_at, db_object_id, object_index, db_slab_id, offset, length) "
        "VALUES (?, ?, ?, ?, ?, ?)"};
    static inline const Database::HeldStatement kInsertPartSlice{
        "INSERT INTO slices (created_at, db_multipart_part_id, object_index, db_slab_id, offset, length) "
        "VALUES (?, ?, ?, ?, ?, ?)"};

    // Called once the upload's rows are committed: its sectors are no longer pending but referenced.
    void markCommitted()
    {
        committed_ = true;
        std::vector<ShardPlacement> shards;
        for (const auto& slab : slabs_)
            shards.insert(shards.end(), slab.shards.begin(), slab.shards.end());
        core_.settleShards(shards);
    }

    // After the upload's rows are committed (and with them the removal of the slabs they left without
    // slices): the buffer is held to its limit and the waiting work is told.
    void settleAfterUpload()
    {
        core_.enforceBufferLimit(bufferSoftLimit_);
        core_.afterUpload();
    }

    DaemonCore& core_;
    std::uint64_t written_ = 0;

private:
    // Sectors of one upload being stored at once; each holds a 4 MiB buffer.
    static constexpr std::size_t kSectorsInFlight = 6;

    struct UnresolvedSlab {
        std::size_t slab = 0; // index into slabs_
        std::vector<std::future<ShardPlacement>> futures;
        std::vector<ShardPlacement> parity;
    };

    void storeSector()
    {
        SectorBytes plain = std::move(sector_);
        const std::size_t hashed = sectorHashed_;
        sectorFill_ = 0;
        sectorHashed_ = 0;
        if (!padding_)
            md5_.add(plain, hashed, kSectorSize - hashed);
        // Decided at each slab's first sector: a slab the body ends in before it is full is packed into
        // a buffer, so its sectors stay here instead of going to hosts only to be read back and removed
        // as the upload ends (a file of a few sectors wrote and read each of them once more).
        if (shardIndex_ == 0 && held_.empty())
            holding_ = !padding_ && packing_ && announcedLength_ &&
                       static_cast<std::size_t>(redundancy_.minShards) <= kSectorBuffers &&
                       *announcedLength_ - sectorStart_ <
                           static_cast<std::uint64_t>(redundancy_.minShards) * kSectorSize;
        if (holding_) {
            if (held_.empty())
                heldStart_ = sectorStart_;
            held_.push_back(std::move(plain));
            if (held_.size() < static_cast<std::size_t>(redundancy_.minShards))
                return;
            // A body longer than it announced fills the slab after all: it goes to hosts as usual.
            holding_ = false;
            std::vector<SectorBytes> held = std::move(held_);
            held_.clear();
            for (std::size_t i = 0; i < held.size(); ++i)
                storePlain(std::move(held[i]), heldStart_ + i * kSectorSize);
            return;
        }
        storePlain(std::move(plain), sectorStart_);
    }

    // Encrypts the sector `plain`, which starts at byte `start` of the upload, and stores it on the slab's
    // next host while the next bytes arrive.
    void storePlain(SectorBytes plain, std::uint64_t start)
    {
        if (contracts_.empty()) {
            contracts_ = core_.uploadContracts(redundancy_.totalShards);
            cursor_ = randomWord() % contracts_.size();
        }
        if (!current_) {
            current_ = PendingSlab{randomKey(), redundancy_, {}, 0};
            slabStart_ = cursor_;
            cursor_ = (cursor_ + static_cast<std::size_t>(redundancy_.totalShards)) % contracts_.size();
        }
        const auto& contract =
            contracts_[(slabStart_ + static_cast<std::size_t>(shardIndex_)) % contracts_.size()];
        // The object key covers the data only, never the padding of a slab.
        std::optional<Key256> objectKey = padding_ ? std::nullopt : objectKey_;
        const std::uint64_t streamOffset = encryptionOffset_ + start;
        if (padding_) {
            // The data part was hashed already; this buffer is the task's alone.
            const std::size_t encrypted =
                static_cast<std::size_t>(std::min<std::uint64_t>(written_ - start, kSectorSize));
            if (objectKey_ && encrypted > 0)
                xorKeyStream(*objectKey_, 0, streamOffset, plain.get(), encrypted);
        }
        const bool hashing = !padding_;
        // Waiting for any one sector to finish (not a whole slab) keeps the pipeline full.
        slots_->acquire();
        currentFutures_.push_back(std::async(
            std::launch::async, [&core = core_, key = current_->key, index = shardIndex_, plain = std::move(plain),
                                 hashing, contract, objectKey, streamOffset, slots = slots_]() mutable {
                struct Release {
                    SectorSlots& slots;
                    ~Release() { slots.release(); }
                } release{*slots};
                // While the plain bytes are being hashed they stay as they are: the sector is encrypted
                // into a buffer of its own.
                SectorBytes sector = hashing ? takeSectorBuffer() : plain;
                const std::uint8_t* from = plain.get();
                if (objectKey) {
                    xorKeyStream(*objectKey, 0, streamOffset, plain.get(), sector.get(), kSectorSize);
                    plain.reset();
                    from = sector.get();
                }
                return core.storeShard(key, index, from, sector.get(), kSectorSize, contract, false);
            }));
        ++shardIndex_;
        if (shardIndex_ == redundancy_.minShards) {
            UnresolvedSlab entry;
            for (int i = redundancy_.minShards; i < redundancy_.totalShards; ++i)
                entry.parity.push_back(core_.parityShard(
                    current_->key, i,
                    contracts_[(slabStart_ + static_cast<std::size_t>(i)) % contracts_.size()]));
            current_->length = inCurrentSlab_;
            slabs_.push_back(*current_);
            entry.slab = slabs_.size() - 1;
            entry.futures = std::move(currentFutures_);
            currentFutures_.clear();
            unresolved_.push_back(std::move(entry));
            slices_.push_back(PendingSlice{slabs_.size() - 1, 0, 0, inCurrentSlab_});
            current_.reset();
            shardIndex_ = 0;
            inCurrentSlab_ = 0;
        }
        // Slabs whose sectors are all stored are recorded now, so that a failed store ends the upload
        // early.
        while (!unresolved_.empty() && std::all_of(unresolved_.front().futures.begin(),
                                                   unresolved_.front().futures.end(), [](const auto& future) {
                                                       return future.wait_for(std::chrono::seconds(0)) ==
                                                              std::future_status::ready;
                                                   }))
            resolveOldest();
    }

    // Hands the bytes of the current sector that arrived since the last piece to the hash; on its
    // thread if `ownThread` (or if it runs already), else here and now.
    void hashArrived(bool ownThread)
    {
        md5_.add(sector_, sectorHashed_, sectorFill_ - sectorHashed_, ownThread);
        sectorHashed_ = sectorFill_;
    }

    // Waits for the oldest complete slab's sectors and records their placements.
    void resolveOldest()
    {
        UnresolvedSlab& entry = unresolved_.front();
        auto& shards = slabs_[entry.slab].shards;
        std::exception_ptr failure;
        for (auto& future : entry.futures) {
            try {
                shards.push_back(future.get());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure); // stored shards are in slabs_ and removed by the destructor
        shards.insert(shards.end(), entry.parity.begin(), entry.parity.end());
        unresolved_.pop_front();
    }

    void resolveCurrent()
    {
        std::exception_ptr failure;
        for (auto& future : currentFutures_) {
            try {
                current_->shards.push_back(future.get());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        currentFutures_.clear();
        if (failure)
            std::rethrow_exception(failure);
    }

    void resolveAll()
    {
        while (!unresolved_.empty())
            resolveOldest();
        if (!currentFutures_.empty())
            resolveCurrent();
    }

    Redundancy redundancy_;
    bool packing_;
    std::optional<Key256> objectKey_;
    std::uint64_t encryptionOffset_;
    std::vector<DaemonCore::Contract> contracts_;
    // Read with the other settings as the upload starts, not in a read of its own after the commit.
    std::int64_t bufferSoftLimit_;
    std::size_t cursor_ = 0;
    std::size_t slabStart_ = 0;
    std::chrono::steady_clock::time_point started_;
    // Buffers of the sector being received, being hashed and waiting to be encrypted: a sender faster
    // than the hash or the disks waits for one to come back.
    static constexpr std::size_t kSectorBuffers = kSectorsInFlight + 4;
    std::shared_ptr<SectorBufferBudget> budget_ = std::make_shared<SectorBufferBudget>(kSectorBuffers);
    BackgroundMd5 md5_;
    std::string head_;
    SectorBytes sector_;
    std::size_t sectorFill_ = 0;
    // How much of sector_ went to the hash already: it takes the sector in pieces of kHashPiece as they
    // arrive, which the bytes after them, still arriving, do not touch.
    std::size_t sectorHashed_ = 0;
    static constexpr std::size_t kHashPiece = 256 << 10;
    // The stream's first piece is smaller: the hash, which the answer waits for and which runs slower
    // than the body arrives, starts as soon as a body is long enough to be worth a worker, instead of
    // once a quarter MiB is in (a body of a few hundred KiB waited that long for its hash to begin, and
    // one below a quarter MiB was hashed only as it ended, before its tail was packed rather than beside
    // it).
    static constexpr std::size_t kFirstHashPiece = 64 << 10;
    // The body's length as its request announced it, if it did: only a guide (a body that ends early is
    // never committed, one that goes on is stored as it comes).
    std::optional<std::uint64_t> announcedLength_;
    // The full sectors of a slab the body ends in, kept in memory for the slab buffer (all within the
    // budget: a slab of more sectors than it allows is stored as usual), and where the first starts.
    std::vector<SectorBytes> held_;
    std::uint64_t heldStart_ = 0;
    bool holding_ = false;
    std::uint64_t sectorStart_ = 0; // byte of the upload where sector_ starts
    bool padding_ = false;          // the slab is being filled up with zeros
    std::optional<PendingSlab> current_;
    std::vector<std::future<ShardPlacement>> currentFutures_;
    std::deque<UnresolvedSlab> unresolved_;
    std::shared_ptr<SectorSlots> slots_ = std::make_shared<SectorSlots>(kSectorsInFlight);
    int shardIndex_ = 0;
    std::uint64_t inCurrentSlab_ = 0;
    std::vector<PendingSlab> slabs_;
    std::vector<PendingSlice> slices_;
    bool committed_ = false;
};

class ObjectUpload final : public SlabUploader {
public:
    ObjectUpload(DaemonCore& core, std::string bucket, std::int64_t bucketId, std::string key,
                 std::string mimeType, std::map<std::string, std::string> metadata, Redundancy redundancy,
                 bool packing, std::int64_t bufferSoftLimit, const Key256& objectKey)
        : SlabUploader(core, redundancy, packing, bufferSoftLimit, objectKey, 0), bucket_(std::move(bucket)),
          bucketId_(bucketId), key_(std::move(key)), mimeType_(std::move(mimeType)),
          metadata_(std::move(metadata)), objectKey_(keyBlob(2, objectKey))
    {
    }

    std::string finish() override
    {
        const std::string etag = finishData();
        auto& db = core_.database();
        DaemonCore::ObjectMetadataFields committed;
        std::uint64_t committedAt = 0;
        {
            Database::Transaction tx(db);
            const std::string now = sqlTime(nowSeconds());
            const std::string mimeType = mimeTypeFor(key_, mimeType_);
            // The bucket's row as the upload's checks found it: buckets are never removed while the
            // daemon runs (and the object's reference to it is checked by the database as well).
            // Almost every upload stores a new key, which takes this one statement; a key stored before
            // keeps its row, which then goes (with its slices and metadata) before the new one is added.
            static const Database::HeldStatement kInsertObject{
                "INSERT INTO objects (created_at, db_bucket_id, object_id, key, health, size, mime_type, "
                "etag) VALUES (?, ?, ?, ?, 1, ?, ?, ?) ON CONFLICT (db_bucket_id, object_id) DO NOTHING"};
            auto insertObject = [&] {
                db.q(kInsertObject, now, bucketId_, key_, objectKey_, static_cast<std::int64_t>(written_),
                     mimeType, etag);
                return db.changes() > 0;
            };
            const bool replaced = !insertObject();
            if (replaced) {
                db.q("DELETE FROM objects WHERE db_bucket_id = ? AND object_id = ?", bucketId_, key_);
                if (!insertObject())
                    throw DatabaseError("couldn't store object: its earlier version stayed");
            }
            const std::int64_t objectRow = db.lastInsertId();
            const auto refs = recordSlabs();
            insertSlices(kInsertObjectSlice, objectRow, refs, now);
            for (const auto& [k, v] : metadata_)
                db.q("INSERT INTO object_user_metadata (created_at, db_object_id, key, value) VALUES (?, ?, "
                     "?, ?)",
                     now, objectRow, k, v);
            // Slabs the replaced version leaves without slices go in the same commit, which saves
            // the two transactions of their own a small upload would otherwise pay; a new key
            // removes no slices, and so leaves no slab behind.
            if (replaced)
                core_.removeOrphanedSlabs();
            tx.commit();
            // Still under the writer's lock: the count holds this commit and no later one.
            committedAt = core_.objectTablesCommittedChanges();
            committed = DaemonCore::ObjectMetadataFields{
                bucket_, key_, static_cast<std::int64_t>(written_), etag, 1.0, now, mimeType, metadata_};
        }
        core_.rememberCommittedObject(std::move(committed), committedAt);
        markCommitted();
        settleAfterUpload();
        return etag;
    }

private:
    std::string bucket_;
    std::int64_t bucketId_;
    std::string key_;
    std::string mimeType_;
    std::map<std::string, std::string> metadata_;
    Blob objectKey_;
};

class PartUpload final : public SlabUploader {
public:
    PartUpload(DaemonCore& core, std::int64_t uploadRow, int partNumber, Redundancy redundancy, bool packing,
               std::int64_t bufferSoftLimit, std::optional<Key256> objectKey, std::uint64_t encryptionOffset)
        : SlabUploader(core, redundancy, packing, bufferSoftLimit, objectKey, encryptionOffset),
          uploadRow_(uploadRow),
          partNumber_(partNumber)
    {
    }

    std::string finish() override
    {
        const std::string etag = finishData();
        auto& db = core_.database();
        {
            Database::Transaction tx(db);
            if (!db.one("SELECT id FROM multipart_uploads WHERE id = ?", uploadRow_))
                throw ApiError(404, "multipart upload not found");
            db.q("DELETE FROM multipart_parts WHERE db_multipart_upload_id = ? AND part_number = ?",
                 uploadRow_, partNumber_);
            const bool replaced = db.changes() > 0;
            const auto refs = recordSlabs();
            const std::string now = sqlTime(nowSeconds());
            db.q("INSERT INTO multipart_parts (created_at, etag, part_number, size, db_multipart_upload_id) "
                 "VALUES (?, ?, ?, ?, ?)",
                 now, etag, partNumber_, static_cast<std::int64_t>(written_), uploadRow_);
            const std::int64_t partRow = db.lastInsertId();
            insertSlices(kInsertPartSlice, partRow, refs, now);
            if (replaced)
                core_.removeOrphanedSlabs();
            tx.commit();
        }
        markCommitted();
        settleAfterUpload();
        return etag;
    }

private:
    std::int64_t uploadRow_;
    int partNumber_;
};

} // namespace

std::vector<DaemonCore::Contract> DaemonCore::uploadContracts(int count)
{
    std::vector<Contract> list;
    for (const auto& row :
         db_.q("SELECT host_key, fcid FROM contracts WHERE archival_reason IS NULL AND usability = 2 "
               "AND state IN (1, 2) ORDER BY id")) {
        PublicKey key{};
        const Blob host = row[0].asBlob();
        if (host.size() != key.size())
            continue;
        std::memcpy(key.data(), host.data(), key.size());
        list.emplace_back(key, row[1].asBlob());
    }
    if (list.size() < static_cast<std::size_t>(count) || list.empty())
        throw ApiError(500, "couldn't upload object: not enough contracts to satisfy redundancy: have " +
                                std::to_string(list.size()) + ", need " + std::to_string(count));
    return list;
}

namespace {

// How much of a shard's read both key streams cover before the next: a block stays in the cache.
constexpr std::size_t kDecryptBlock = 256 << 10;

// Counts the rows uploadContracts would take, alike (host keys of 32 bytes); ?1 is that size.
constexpr std::string_view kUsableContractCount =
    "SELECT COUNT(*) FROM contracts WHERE archival_reason IS NULL AND usability = 2 AND state IN (1, 2) "
    "AND length(CAST(host_key AS BLOB)) = ?1";

} // namespace

void DaemonCore::requireContractCount(std::int64_t have, int count)
{
    if (have < count || have == 0)
        throw ApiError(500, "couldn't upload object: not enough contracts to satisfy redundancy: have " +
                                std::to_string(have) + ", need " + std::to_string(count));
}

void DaemonCore::requireUploadContracts(int count)
{
    const auto row = db_.one(kUsableContractCount, static_cast<std::int64_t>(PublicKey{}.size()));
    requireContractCount(row ? (*row)[0].asInt() : 0, count);
}

ShardPlacement DaemonCore::storeShard(const Key256& slabKey, int index, const std::uint8_t* in, std::uint8_t* out,
                                      std::size_t size, const Contract& contract, bool durable)
{
    xorKeyStream(slabKey, static_cast<std::uint64_t>(index), 0, in, out, size);
    const std::span<const std::uint8_t> sector(out, size);
    // Nothing reads a sector's root as a hash of its bytes (the simulated hosts do not check it, and
    // neither does the program), so a data sector is named as a parity shard is: by its slab key and
    // index, which fix its bytes as surely as a hash of them would (the key is fresh for every slab),
    // without a pass over 4 MiB. A retry of a failed slab-buffer upload writes the same names again
    // with the same key, after the failed attempt's sectors were discarded.
    std::string naming = "tessellarium-sector:";
    naming.append(reinterpret_cast<const char*>(slabKey.data()), slabKey.size());
    naming += std::to_string(index);
    const Hash256 root = blake2b256(naming);
    throttle(true, sector.size());
    {
        std::lock_guard guard(pendingMutex_);
        ++pendingSectors_[root];
    }
    try {
        // Recorded first: a daemon killed between the two leaves a root its contract's prune can reclaim.
        network_.recordContractRoots(crypto::lowerHex(contract.second), {root});
        network_.writeSector(contract.first, root, sector.data(), sector.size(), durable);
    } catch (...) {
        discardShards({ShardPlacement{root, contract.first, contract.second}});
        throw;
    }
    countHostTraffic(sector.size(), 0);
    return ShardPlacement{root, contract.first, contract.second};
}

void DaemonCore::syncShards(const std::vector<ShardPlacement>& shards)
{
    std::vector<std::pair<PublicKey, Hash256>> sectors;
    sectors.reserve(shards.size());
    for (const auto& shard : shards)
        sectors.emplace_back(shard.host, shard.root);
    network_.syncSectors(sectors);
}

void DaemonCore::settleShards(const std::vector<ShardPlacement>& shards)
{
    std::lock_guard guard(pendingMutex_);
    for (const auto& shard : shards)
        if (auto it = pendingSectors_.find(shard.root); it != pendingSectors_.end() && --it->second <= 0)
            pendingSectors_.erase(it);
}

void DaemonCore::discardShards(const std::vector<ShardPlacement>& shards)
{
    // Removed before they stop being pending, so that no prune can see them half-way.
    for (const auto& shard : shards)
        network_.removeSector(shard.host, shard.root);
    settleShards(shards);
}

bool DaemonCore::isPendingSector(const Hash256& root)
{
    std::lock_guard guard(pendingMutex_);
    return pendingSectors_.count(root) > 0;
}

ShardPlacement DaemonCore::parityShard(const Key256& slabKey, int index, const Contract& contract)
{
    std::string input = "tessellarium-parity:";
    input.append(reinterpret_cast<const char*>(slabKey.data()), slabKey.size());
    input += std::to_string(index);
    return ShardPlacement{blake2b256(input), contract.first, contract.second};
}

void DaemonCore::readShard(const Key256& slabKey, int index, const std::vector<PublicKey>& hosts,
                           const Hash256& root, std::uint64_t offset, std::uint8_t* out, std::size_t size,
                           const Key256* objectKey, std::uint64_t objectOffset)
{
    throttle(false, size);
    // Each block is decrypted as soon as it is read: both key streams find it still in the processor's
    // cache from the read, instead of each pass making a trip of its own through memory.
    auto decrypt = [&](std::size_t at, std::size_t block) {
        xorKeyStream(slabKey, static_cast<std::uint64_t>(index), offset + at, out + at, block);
        if (objectKey)
            xorKeyStream(*objectKey, 0, objectOffset + at, out + at, block);
    };
    bool found = false;
    for (const auto& host : hosts)
        if ((found = network_.readSector(host, root, offset, out, size, kDecryptBlock, decrypt)))
            break;
    if (!found)
        for (const auto& host : network_.holdersOf(root))
            if ((found = network_.readSector(host, root, offset, out, size, kDecryptBlock, decrypt)))
                break;
    if (!found)
        throw ApiError(500, "couldn't download object: no host holds sector " + crypto::lowerHex(root));
    countHostTraffic(0, size);
}

void DaemonCore::attachShards(std::int64_t slabId, const std::vector<ShardPlacement>& shards)
{
    for (std::size_t i = 0; i < shards.size(); ++i) {
        const ShardPlacement& shard = shards[i];
        const Blob root(shard.root.begin(), shard.root.end());
        db_.q("INSERT INTO sectors (created_at, db_slab_id, slab_index, root) VALUES (?, ?, ?, ?)",
              sqlTime(nowSeconds()), slabId, static_cast<std::int64_t>(i), root);
        const std::int64_t sectorId = db_.lastInsertId();
        auto contract = db_.one(
            "SELECT id, host_id, revision_number, upload_spending, size FROM contracts WHERE fcid = ?",
            shard.contractId);
        if (!contract)
            continue;
        db_.q("INSERT OR IGNORE INTO contract_sectors (db_sector_id, db_contract_id) VALUES (?, ?)", sectorId,
              (*contract)[0].asInt());
        if (!(*contract)[1].isNull())
            db_.q(
                "INSERT OR IGNORE INTO host_sectors (updated_at, db_sector_id, db_host_id) VALUES (?, ?, ?)",
                sqlTime(nowSeconds()), sectorId, (*contract)[1].asInt());
        const auto host = network_.host(shard.host);
        const Hastings cost = host ? host->ingressPrice * kSectorSize : 0;
        const Hastings spent = parseHastings((*contract)[3].asText()).value_or(0) + cost;
        const std::int64_t newSize = (*contract)[4].asInt() + static_cast<std::int64_t>(kSectorSize);
        db_.q("UPDATE contracts SET size = ?, revision_number = ?, upload_spending = ? WHERE id = ?", newSize,
              std::to_string((*contract)[2].asInt() + 1), hastingsText(spent), (*contract)[0].asInt());
        db_.q("INSERT INTO contract_capacities (fcid, capacity) VALUES (?1, ?2) ON CONFLICT(fcid) DO UPDATE "
              "SET "
              "capacity = MAX(capacity, ?2)",
              shard.contractId, newSize);
    }
}

std::vector<std::int64_t> DaemonCore::insertPendingSlabs(const std::vector<PendingSlab>& slabs)
{
    std::vector<std::int64_t> ids;
    for (const auto& slab : slabs) {
        db_.q("INSERT INTO slabs (created_at, health, health_valid_until, key, min_shards, total_shards) "
              "VALUES (?, 1, 0, ?, ?, ?)",
              sqlTime(nowSeconds()), keyBlob(1, slab.key), slab.redundancy.minShards,
              slab.redundancy.totalShards);
        const std::int64_t slabId = db_.lastInsertId();
        attachShards(slabId, slab.shards);
        ids.push_back(slabId);
    }
    return ids;
}

DaemonCore::UploadChecks DaemonCore::uploadChecks(const std::string& bucket)
{
    // Read before the rows: a change that lands during the read leaves the answer kept under an older
    // count, which the next upload then reads anew.
    const std::uint64_t at = db_.watchedChanges();
    {
        std::lock_guard guard(checksMutex_);
        if (checksAt_ == at)
            if (auto it = checks_.find(bucket); it != checks_.end())
                return it->second;
    }
    // One statement, one snapshot: no transaction of its own (and the statements to begin and end it).
    static const std::string sql = "SELECT (SELECT id FROM buckets WHERE name = ?2), "
                                   "(SELECT value FROM settings WHERE key = 'upload'), (" +
                                   std::string(kUsableContractCount) + ")";
    const auto row = db_.one(sql, static_cast<std::int64_t>(PublicKey{}.size()), bucket);
    UploadChecks checks;
    if (row && !(*row)[0].isNull())
        checks.bucketId = (*row)[0].asInt();
    if (row && !(*row)[1].isNull())
        checks.settings = (*row)[1].asText();
    checks.usableContracts = row ? (*row)[2].asInt() : 0;
    std::lock_guard guard(checksMutex_);
    // Bucket names come from requests: the kept answers stay few.
    if (checksAt_ != at || checks_.size() >= 64)
        checks_.clear();
    checksAt_ = at;
    checks_[bucket] = checks;
    return checks;
}

std::unique_ptr<Upload> DaemonCore::beginObjectUpload(const std::string& bucket, const std::string& key,
                                                      const std::string& mimeType,
                                                      const std::map<std::string, std::string>& metadata,
                                                      std::optional<Redundancy> redundancy)
{
    // Asked before the database lock is taken: the chain's lock is held while the chain writes there.
    const bool synced = isSynced();
    const UploadChecks checks = uploadChecks(bucket);
    if (!checks.bucketId)
        throw ApiError(404, "bucket not found");
    if (!synced)
        throw ApiError(503, "consensus is not synced");
    const UploadSettings settings = uploadSettingsFrom(checks.settings);
    const Redundancy rs = redundancy.value_or(settings.redundancy);
    requireContractCount(checks.usableContracts, rs.totalShards);
    auto upload = std::make_unique<ObjectUpload>(*this, bucket, *checks.bucketId, key, mimeType, metadata, rs,
                                                 settings.packing, settings.bufferSoftLimit, randomKey());
    return upload;
}

std::unique_ptr<Upload> DaemonCore::beginPartUpload(const std::string& bucket, const std::string& uploadId,
                                                    int partNumber,
                                                    std::optional<std::int64_t> encryptionOffset)
{
    auto row =
        db_.one("SELECT u.id, u.key, b.name FROM multipart_uploads u JOIN buckets b ON b.id = u.db_bucket_id "
                "WHERE u.upload_id = ?",
                uploadId);
    if (!row)
        throw ApiError(404, "multipart upload not found");
    if (!bucketId(bucket))
        throw ApiError(404, "bucket not found");
    const auto objectKey = keyFromBlob((*row)[1].asBlob());
    if (objectKey && (!encryptionOffset || *encryptionOffset < 0))
        throw ApiError(
            400, "invalid multipart encryption settings: encryption offset must be set and non-negative");
    if (!isSynced())
        throw ApiError(503, "consensus is not synced");
    const UploadSettings settings = uploadSettings();
    requireUploadContracts(settings.redundancy.totalShards);
    return std::make_unique<PartUpload>(*this, (*row)[0].asInt(), partNumber, settings.redundancy,
                                        settings.packing, settings.bufferSoftLimit, objectKey,
                                        objectKey ? static_cast<std::uint64_t>(*encryptionOffset) : 0);
}

} // namespace tess::localdaemon
