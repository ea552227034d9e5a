// The worker side: object and part uploads (slabs to hosts, tails to slab buffers), slab-buffer
// uploads, and object reads.
#include "local-daemon/DaemonCore.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <set>
#include <unistd.h>

namespace tess::localdaemon {

namespace {

// Moves object data between clients, hosts and local slab buffers. An upload encrypts the arriving
// bytes with the object's key, cuts them into sectors and stores these on hosts under a slab key;
// finish() places the tail and writes all rows in one transaction. With packing, tails share
// buffer files, which uploadBuffer later turns into ordinary slabs under the same slab id. Reads
// walk an object's slices in order, fetch from buffer or hosts, and undo the object encryption
// last. The in-memory buffer list is shared state guarded by buffersMutex_, while rows belong to
// the database.
constexpr std::size_t kChunk = 1 << 20;

// Where a round over the contracts starts, so that uploads spread over the hosts.
std::uint32_t randomWord()
{
    std::array<std::uint8_t, sizeof(std::uint32_t)> bytes{};
    crypto::fillRandom(bytes);
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), sizeof word);
    return word;
}

// Builds the stored form of a key: one type byte followed by the 32 key bytes, 33 in all. Slab
// keys are written here with type 1 and object keys with type 2.
Blob keyBlob(std::uint8_t type, const Key256& key)
{
    Blob blob(33);
    blob[0] = type;
    std::memcpy(blob.data() + 1, key.data(), key.size());
    return blob;
}

// Reverses keyBlob. A blob of another length or with type 0 gives no value, which the callers take
// as "no key" and not as an error.
std::optional<Key256> keyFromBlob(const Blob& blob)
{
    if (blob.size() != 33 || blob[0] == 0)
        return std::nullopt;
    Key256 key{};
    std::memcpy(key.data(), blob.data() + 1, key.size());
    return key;
}

// Owns one file descriptor and closes it on destruction; copying is forbidden because two owners
// would close the same descriptor twice. The constructor does not throw when opening fails, so
// callers have to check fd() before use.
class FileHandle {
public:
    FileHandle(const std::filesystem::path& path, int flags)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600))
    {
    }
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }
    // Reads exactly `size` bytes or returns false. pread may deliver less than asked, hence the
    // loop; reaching the end of the file early counts as failure. The position is passed with each
    // call, so the descriptor's own file position is not used.
    bool readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) const
    {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The counterpart of readAt: it goes on after a partial pwrite and returns true only when all
    // bytes are written.
    bool writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) const
    {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

// Guesses text or binary from the first bytes. Control bytes other than 0x09 to 0x0d and 0x1b mean
// binary: a tab keeps the data text, a 0x00 makes it an octet stream. Bytes from 0x80 up pass as
// text, and so does empty input.
std::string sniffMimeType(const std::string& head)
{
    if (head.empty())
        return "text/plain; charset=utf-8";
    // The bytes must be read as unsigned: with a signed char, 0xe9 would be negative and fall
    // under the first comparison.
    for (unsigned char c : head)
        if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

// Cuts a byte stream into slabs: full slabs are stored on hosts while the body arrives; what is left
// at the end goes into a slab buffer (packing) or is stored as one padded slab.
class SlabUploader : public Upload {
public:
    // Fetches the contracts before any data is accepted, so an upload that cannot meet its
    // redundancy fails here. uploadContracts never returns an empty list, which the modulo by its
    // size below relies on.
    SlabUploader(DaemonCore& core, Redundancy redundancy, bool packing, std::optional<Key256> objectKey,
                 std::uint64_t encryptionOffset)
        : core_(core), redundancy_(redundancy), packing_(packing), objectKey_(objectKey),
          encryptionOffset_(encryptionOffset), contracts_(core.uploadContracts(redundancy.totalShards)),
          started_(std::chrono::steady_clock::now())
    {
        const std::uint32_t start = randomWord();
        cursor_ = start % contracts_.size();
    }

    // Hashes and samples the plain bytes, then gathers them in sector_ and stores each sector as
    // soon as it is full. At most one sector of the body is held in this object, whatever the size
    // of the upload.
    void write(const char* data, std::size_t size) override
    {
        md5_.update(data, size);
        if (head_.size() < 512)
            head_.append(data, std::min<std::size_t>(size, 512 - head_.size()));
        // Reserved on the first data only, so an empty upload costs no sector of memory. clear()
        // keeps the capacity, so later sectors reuse it.
        if (size > 0 && sector_.capacity() < kSectorSize)
            sector_.reserve(kSectorSize);
        while (size > 0) {
            const std::size_t take = std::min<std::size_t>(size, kSectorSize - sector_.size());
            const std::size_t at = sector_.size();
            sector_.insert(sector_.end(), data, data + take);
            // Encrypts the copy in sector_, not the caller's data. The position in the key stream
            // is the byte's place in the whole object: a part with offset 100 that has taken 50
            // bytes goes on at 150. For that reason written_ may only grow after this call.
            if (objectKey_)
                xorKeyStream(*objectKey_, 0, encryptionOffset_ + written_, sector_.data() + at, take);
            written_ += take;
            inCurrentSlab_ += take;
            data += take;
            size -= take;
            if (sector_.size() == kSectorSize)
                storeSector();
        }
    }

protected:
    // Ends the byte stream: places the tail and returns the MD5 hex of everything written.
    std::string finishData()
    {
        // The bytes not yet in a finished slab: the sectors of the current slab already on hosts
        // plus what waits in sector_. It is zero for an empty upload and for one that ended
        // exactly on a slab boundary, and then nothing is placed.
        const std::uint64_t tail = static_cast<std::uint64_t>(shardIndex_) * kSectorSize + sector_.size();
        if (tail > 0) {
            if (packing_) {
                // Hands packTail any range of the tail, as if it lay in one piece. Ranges below
                // `stored` are read back from the hosts, the rest comes from sector_. With two
                // sectors stored, offset 2 * kSectorSize + 4 copies from byte 4 of sector_.
                // readShard removes the slab encryption but not the object's, so both sources
                // yield the same kind of bytes.
                auto reader = [this](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
                    while (size > 0) {
                        const std::uint64_t stored = static_cast<std::uint64_t>(shardIndex_) * kSectorSize;
                        if (offset < stored) {
                            const int shard = static_cast<int>(offset / kSectorSize);
                            const std::uint64_t within = offset % kSectorSize;
                            // A read stops at the end of its sector; the loop carries on with the
                            // next one, or with sector_.
                            const std::size_t take = std::min<std::size_t>(size, kSectorSize - within);
                            const auto& placement = current_->shards[static_cast<std::size_t>(shard)];
                            core_.readShard(current_->key, shard, {placement.host}, placement.root, within,
                                            out, take);
                            offset += take;
                            out += take;
                            size -= take;
                        } else {
                            // The rest of the request lies in sector_, because packTail never asks
                            // beyond the `tail` length it was given.
                            std::memcpy(out, sector_.data() + (offset - stored), size);
                            return;
                        }
                    }
                };
                auto packed = core_.packTail(redundancy_, reader, tail);
                // The tail's early sectors now live in the buffer as well, so the copies on hosts
                // are dropped. This must follow packTail, whose reader still fetches from them.
                if (current_)
                    for (const auto& shard : current_->shards)
                        core_.network().removeSector(shard.host, shard.root);
                slices_.insert(slices_.end(), packed.begin(), packed.end());
                current_.reset();
                shardIndex_ = 0;
                sector_.clear();
                inCurrentSlab_ = 0;
            } else {
                // Fills the slab up with zeros to its data shards. With minShards 3 and one and a
                // half sectors of tail, the second sector is padded and the third is all zeros.
                // The padding is not added to inCurrentSlab_, so the slice keeps the true length.
                while (shardIndex_ < redundancy_.minShards) {
                    sector_.resize(kSectorSize, 0);
                    storeSector();
                    // Completing the slab sets shardIndex_ back to 0, so the loop condition alone
                    // would start another slab and never end.
                    if (!current_)
                        break; // the slab completed
                }
            }
        }
        core_.recordUploadSpeed(written_, std::chrono::steady_clock::now() - started_);
        return md5_.finishHex();
    }

    // The caller's type wins, then the one guessed from the key, and only then the content in
    // head_. That sample is taken before encryption, so sniffing works for encrypted objects too.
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
        // The ids come back in the order of slabs_, so a slice's pendingSlab index picks its row
        // id. Slices from packTail have no such index and already carry the id of their buffer's
        // slab.
        const auto ids = core_.insertPendingSlabs(slabs_);
        std::vector<SliceRef> refs;
        for (const auto& s : slices_)
            refs.push_back(
                SliceRef{s.pendingSlab ? ids[*s.pendingSlab] : s.bufferedSlabId, s.offset, s.length});
        return refs;
    }

    // Inside the same transaction: the slice rows of `refs`, in order, owned by row `ownerRow` of the
    // column `ownerColumn` names (an object or a multipart part).
    void insertSlices(std::string_view ownerColumn, std::int64_t ownerRow, const std::vector<SliceRef>& refs)
    {
        const std::string sql = "INSERT INTO slices (created_at, " + std::string(ownerColumn) +
                                ", object_index, db_slab_id, offset, length) VALUES (?, ?, ?, ?, ?, ?)";
        auto& db = core_.database();
        // Numbering starts at 0 and follows the byte order of the data. Readers sort by this
        // column and add up the lengths to find where each slice begins, so the order must not
        // change.
        std::int64_t index = 0;
        for (const auto& ref : refs)
            db.q(sql, sqlTime(nowSeconds()), ownerRow, index++, ref.slabId,
                 static_cast<std::int64_t>(ref.offset), static_cast<std::int64_t>(ref.length));
    }

    // After the upload's rows are committed: slabs nothing refers to any more go, the buffer is held to
    // its limit and the waiting work is told.
    void settleAfterUpload()
    {
        core_.removeOrphanedSlabs();
        core_.enforceBufferLimit();
        core_.afterUpload();
    }

    DaemonCore& core_;
    // Bytes accepted so far, without padding. It gives the position in the key stream and, at the
    // end, the size recorded for the object or part.
    std::uint64_t written_ = 0;

private:
    // Stores the full sector_ as the next data shard of the current slab, opening a slab first if
    // there is none. The last data shard also adds the parity shards and moves the slab to slabs_,
    // with a slice that covers it. Callers must pass a sector of exactly kSectorSize bytes.
    void storeSector()
    {
        if (!current_) {
            current_ = PendingSlab{randomKey(), redundancy_, {}, 0};
            slabStart_ = cursor_;
            // Steps past the contracts this slab will take, so the next slab begins after them.
            // With 10 contracts, 4 shards and a start at 8, this slab uses 8, 9, 0 and 1 and the
            // next starts at 2. As there are at least totalShards contracts, no contract is used
            // twice within one slab.
            cursor_ = (cursor_ + static_cast<std::size_t>(redundancy_.totalShards)) % contracts_.size();
        }
        const auto& contract =
            contracts_[(slabStart_ + static_cast<std::size_t>(shardIndex_)) % contracts_.size()];
        // storeShard encrypts sector_ in place, so its content is no longer usable as object data
        // afterwards and is cleared below.
        current_->shards.push_back(core_.storeShard(current_->key, shardIndex_, sector_, contract));
        ++shardIndex_;
        sector_.clear();
        if (shardIndex_ == redundancy_.minShards) {
            for (int i = redundancy_.minShards; i < redundancy_.totalShards; ++i)
                current_->shards.push_back(core_.parityShard(
                    current_->key, i,
                    contracts_[(slabStart_ + static_cast<std::size_t>(i)) % contracts_.size()]));
            // The count of real bytes, which is less than the slab's capacity when finishData
            // padded it.
            current_->length = inCurrentSlab_;
            slabs_.push_back(*current_);
            // The slice starts at offset 0 of the slab just appended. Its slab id stays 0 here,
            // because recordSlabs looks the id up through the index once the row exists.
            slices_.push_back(PendingSlice{slabs_.size() - 1, 0, 0, inCurrentSlab_});
            current_.reset();
            shardIndex_ = 0;
            inCurrentSlab_ = 0;
        }
    }

    Redundancy redundancy_;
    bool packing_;
    // Without a value the bytes skip the object encryption and are protected by the slab key
    // alone.
    std::optional<Key256> objectKey_;
    // Where this upload's first byte lies in the object's key stream: 0 for a whole object, the
    // given offset for an encrypted part.
    std::uint64_t encryptionOffset_;
    std::vector<DaemonCore::Contract> contracts_;
    // Index in contracts_ where the next slab begins.
    std::size_t cursor_ = 0;
    // Index in contracts_ of the current slab's first shard; shard i goes to slabStart_ + i,
    // wrapping at the end of the list.
    std::size_t slabStart_ = 0;
    std::chrono::steady_clock::time_point started_;
    Md5Stream md5_;
    // Up to the first 512 plain bytes, kept for guessing the MIME type.
    std::string head_;
    // The sector being filled, already encrypted with the object's key when there is one.
    std::vector<std::uint8_t> sector_;
    // The slab whose data shards are still being stored; empty between slabs.
    std::optional<PendingSlab> current_;
    // The number of data shards of the current slab already stored, and so the index of the next
    // one.
    int shardIndex_ = 0;
    // Object bytes in the current slab, including those still waiting in sector_.
    std::uint64_t inCurrentSlab_ = 0;
    // Finished slabs whose data is placed but whose rows are not written until recordSlabs.
    std::vector<PendingSlab> slabs_;
    // The object's pieces in byte order: full slabs first, then whatever packTail returned for the
    // tail.
    std::vector<PendingSlice> slices_;
};

// Stores a whole object and replaces the one of the same name. The old row stays in place while
// data arrives, and the deletion and the new rows are committed together.
class ObjectUpload final : public SlabUploader {
public:
    ObjectUpload(DaemonCore& core, std::string bucket, std::string key, std::string mimeType,
                 std::map<std::string, std::string> metadata, Redundancy redundancy, bool packing,
                 const Key256& objectKey)
        : SlabUploader(core, redundancy, packing, objectKey, 0), bucket_(std::move(bucket)),
          key_(std::move(key)), mimeType_(std::move(mimeType)), metadata_(std::move(metadata)),
          objectKey_(keyBlob(2, objectKey))
    {
    }

    std::string finish() override
    {
        // Done before the transaction opens, so placing the tail on hosts or in a buffer does not
        // happen inside it.
        const std::string etag = finishData();
        auto& db = core_.database();
        {
            Database::Transaction tx(db);
            // Looked up again although beginObjectUpload checked it: the bucket may have been
            // deleted while the body arrived.
            const std::int64_t bucket = core_.bucketIdOrThrow(bucket_, 404, "bucket not found");
            db.q("DELETE FROM objects WHERE db_bucket_id = ? AND object_id = ?", bucket, key_);
            const auto refs = recordSlabs();
            db.q("INSERT INTO objects (created_at, db_bucket_id, object_id, key, health, size, mime_type, "
                 "etag) "
                 "VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
                 sqlTime(nowSeconds()), bucket, key_, objectKey_, static_cast<std::int64_t>(written_),
                 mimeTypeFor(key_, mimeType_), etag);
            // Must be read before the slices and metadata are inserted, since each insert changes
            // the last id.
            const std::int64_t objectRow = db.lastInsertId();
            insertSlices("db_object_id", objectRow, refs);
            for (const auto& [k, v] : metadata_)
                db.q("INSERT INTO object_user_metadata (created_at, db_object_id, key, value) VALUES (?, ?, "
                     "?, ?)",
                     sqlTime(nowSeconds()), objectRow, k, v);
            tx.commit();
        }
        settleAfterUpload();
        return etag;
    }

private:
    std::string bucket_;
    std::string key_;
    std::string mimeType_;
    std::map<std::string, std::string> metadata_;
    // The key in its stored form. The base class keeps the raw key for encrypting in a private
    // member of the same name.
    Blob objectKey_;
};

// Stores one part of a multipart upload. Its slices hang on the part's row, and the object key and
// stream offset come from beginPartUpload, so parts encrypted apart still fit into one key stream.
class PartUpload final : public SlabUploader {
public:
    PartUpload(DaemonCore& core, std::int64_t uploadRow, int partNumber, Redundancy redundancy, bool packing,
               std::optional<Key256> objectKey, std::uint64_t encryptionOffset)
        : SlabUploader(core, redundancy, packing, objectKey, encryptionOffset), uploadRow_(uploadRow),
          partNumber_(partNumber)
    {
    }

    std::string finish() override
    {
        const std::string etag = finishData();
        auto& db = core_.database();
        {
            Database::Transaction tx(db);
            // The multipart upload can vanish while the part's data arrives, and a part row must
            // not be added for it then.
            if (!db.one("SELECT id FROM multipart_uploads WHERE id = ?", uploadRow_))
                throw ApiError(404, "multipart upload not found");
            // Sending a part number again replaces the earlier part; the slabs it alone used are
            // left to the cleanup after the commit.
            db.q("DELETE FROM multipart_parts WHERE db_multipart_upload_id = ? AND part_number = ?",
                 uploadRow_, partNumber_);
            const auto refs = recordSlabs();
            db.q("INSERT INTO multipart_parts (created_at, etag, part_number, size, db_multipart_upload_id) "
                 "VALUES (?, ?, ?, ?, ?)",
                 sqlTime(nowSeconds()), etag, partNumber_, static_cast<std::int64_t>(written_), uploadRow_);
            const std::int64_t partRow = db.lastInsertId();
            insertSlices("db_multipart_part_id", partRow, refs);
            tx.commit();
        }
        settleAfterUpload();
        return etag;
    }

private:
    std::int64_t uploadRow_;
    int partNumber_;
};

// One contiguous piece of an object: `length` bytes that start at slabOffset in the slab and at
// objectOffset in the object.
struct ReadSlice {
    // The sum of the lengths of the slices before it, which keeps the list sorted for the search
    // in read().
    std::uint64_t objectOffset = 0;
    std::uint64_t slabOffset = 0;
    std::uint64_t length = 0;
    Key256 slabKey{};
    std::string bufferFile; // non-empty while the slab is still in a slab buffer
    // The root and the known hosts of each shard, where the position in the list is the shard
    // index. It is empty for a slab in a buffer.
    std::vector<std::pair<Hash256, std::vector<PublicKey>>> shards;
};

// Reads byte ranges of an object from a list of slices fixed at construction. openObject and
// openPinnedObject build that list in object order without gaps, and read() depends on this.
class StoredObjectReader final : public ObjectReader {
public:
    StoredObjectReader(DaemonCore& core, std::uint64_t size, std::string etag, std::string mime,
                       TimePoint modTime, std::optional<Key256> objectKey, std::vector<ReadSlice> slices)
        : core_(core), size_(size), etag_(std::move(etag)), mime_(std::move(mime)), modTime_(modTime),
          objectKey_(objectKey), slices_(std::move(slices))
    {
    }

    std::uint64_t size() const override { return size_; }
    const std::string& etag() const override { return etag_; }
    const std::string& mimeType() const override { return mime_; }
    TimePoint modTime() const override { return modTime_; }

    // Collects the range from each slice it touches and then removes the object encryption from
    // the whole range in one pass. An empty range inside the object reads nothing and succeeds.
    void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override
    {
        if (offset + size > size_)
            throw ApiError(400, "range out of bounds");
        const auto started = std::chrono::steady_clock::now();
        const std::uint64_t begin = offset;
        const std::size_t total = size;
        // Finds the first slice that starts after `offset` and steps back one. With slices
        // starting at 0, 100 and 250, offset 120 finds the one at 250 and steps back to the one at
        // 100, with `within` 20.
        auto it = std::upper_bound(slices_.begin(), slices_.end(), offset,
                                   [](std::uint64_t o, const ReadSlice& s) { return o < s.objectOffset; });
        if (it != slices_.begin())
            --it;
        while (size > 0) {
            if (it == slices_.end())
                throw ApiError(500, "couldn't download object: the object's slices do not cover its size");
            const ReadSlice& slice = *it;
            const std::uint64_t within = offset - slice.objectOffset;
            // Passes over slices of length zero, which share their start with the next slice.
            if (within >= slice.length) {
                ++it;
                continue;
            }
            const std::size_t take = std::min<std::uint64_t>(size, slice.length - within);
            readSlab(slice, slice.slabOffset + within, out, take);
            offset += take;
            out += take;
            size -= take;
            ++it;
        }
        // `out` has moved to the end of the range by now, so out - total is where the caller's
        // buffer began. `begin` keeps the original offset because the key stream is addressed by
        // position in the object.
        if (objectKey_)
            xorKeyStream(*objectKey_, 0, begin, out - total, total);
        core_.recordDownloadSpeed(total, std::chrono::steady_clock::now() - started);
    }

private:
    // Fetches bytes of one slice from slab offset `position` on, still under the object
    // encryption.
    void readSlab(const ReadSlice& slice, std::uint64_t position, std::uint8_t* out, std::size_t size)
    {
        // Buffer files hold the bytes without slab encryption, which is added when the buffer is
        // uploaded. So the slab key is not used on this path.
        if (!slice.bufferFile.empty()) {
            FileHandle file(core_.bufferPath(slice.bufferFile), O_RDONLY);
            if (file.fd() < 0 || !file.readAt(position, out, size))
                throw ApiError(500,
                               "couldn't download object: slab buffer " + slice.bufferFile + " is missing");
            return;
        }
        while (size > 0) {
            // The slab's data runs through its shards one after another: position 2 * kSectorSize
            // + 5 is byte 5 of shard 2. A read across a sector boundary takes another round of the
            // loop for the next shard.
            const std::size_t shard = static_cast<std::size_t>(position / kSectorSize);
            const std::uint64_t within = position % kSectorSize;
            const std::size_t take = std::min<std::uint64_t>(size, kSectorSize - within);
            if (shard >= slice.shards.size())
                throw ApiError(500,
                               "couldn't download object: slab is missing shard " + std::to_string(shard));
            core_.readShard(slice.slabKey, static_cast<int>(shard), slice.shards[shard].second,
                            slice.shards[shard].first, within, out, take);
            position += take;
            out += take;
            size -= take;
        }
    }

    DaemonCore& core_;
    std::uint64_t size_;
    std::string etag_;
    std::string mime_;
    TimePoint modTime_;
    std::optional<Key256> objectKey_;
    std::vector<ReadSlice> slices_;
};

} // namespace

// Checks the name before joining it to the folder. The form allows digits, dashes and lowercase
// hex digits alone, so no separator or ".." can get into the path. packTail builds names of this
// form from the two shard counts and a random value, such as "10-30-" and 64 digits.
std::filesystem::path DaemonCore::bufferPath(const std::string& filename) const
{
    // The name comes from the database, which the program and copies from other installations edit:
    // only names of the daemon's own form may become a path.
    static const std::regex form(R"(^[0-9]{1,3}-[0-9]{1,3}-[0-9a-f]{64}$)");
    if (!std::regex_match(filename, form))
        throw ApiError(500, "invalid slab buffer file name \"" + filename + "\"");
    return dataDirectory_ / "partial_slabs" / filename;
}

// Lists the contracts that can take an upload, as pairs of host key and contract id in a fixed
// order. Rows whose host key has the wrong length are left out before the count is compared with
// `count`.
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
    // The extra test for an empty list matters when `count` is 0, since callers divide by the size
    // of the list.
    if (list.size() < static_cast<std::size_t>(count) || list.empty())
        throw ApiError(500, "couldn't upload object: not enough contracts to satisfy redundancy: have " +
                                std::to_string(list.size()) + ", need " + std::to_string(count));
    return list;
}

// Encrypts the sector in place, sends it to the contract's host and returns where it went. The
// caller's buffer holds ciphertext afterwards and has to be refilled before it is used again.
ShardPlacement DaemonCore::storeShard(const Key256& slabKey, int index, std::vector<std::uint8_t>& sector,
                                      const Contract& contract)
{
    // Comes before the hash, because the root must name the bytes the host really holds. The shard
    // index separates the key streams, so equal shards of one slab are not encrypted alike.
    xorKeyStream(slabKey, static_cast<std::uint64_t>(index), 0, sector.data(), sector.size());
    const Hash256 root = blake2b256(sector);
    throttle(true, sector.size());
    network_.writeSector(contract.first, root, sector.data(), sector.size());
    countHostTraffic(sector.size(), 0);
    return ShardPlacement{root, contract.first, contract.second};
}

// Derives the root from a fixed label, the slab key and the shard index, so the same slab and
// index always give the same root and different indexes give different input to the hash.
ShardPlacement DaemonCore::parityShard(const Key256& slabKey, int index, const Contract& contract)
{
    std::string input = "tessellarium-parity:";
    input.append(reinterpret_cast<const char*>(slabKey.data()), slabKey.size());
    input += std::to_string(index);
    return ShardPlacement{blake2b256(input), contract.first, contract.second};
}

// Reads part of a shard and decrypts it into `out`. The recorded hosts are tried in order, and any
// other host the network knows to hold the root comes after them, so outdated records do not make
// a read fail by themselves.
void DaemonCore::readShard(const Key256& slabKey, int index, const std::vector<PublicKey>& hosts,
                           const Hash256& root, std::uint64_t offset, std::uint8_t* out, std::size_t size)
{
    throttle(false, size);
    bool found = false;
    for (const auto& host : hosts)
        if ((found = network_.readSector(host, root, offset, out, size)))
            break;
    if (!found)
        for (const auto& host : network_.holdersOf(root))
            if ((found = network_.readSector(host, root, offset, out, size)))
                break;
    if (!found)
        throw ApiError(500, "couldn't download object: no host holds sector " + crypto::lowerHex(root));
    countHostTraffic(0, size);
    // The key stream starts at the offset within the sector, so a range can be decrypted without
    // the bytes before it.
    xorKeyStream(slabKey, static_cast<std::uint64_t>(index), offset, out, size);
}

// Writes the sector rows of a slab and links them to contracts and hosts, updating each contract's
// size, revision and spending. It opens no transaction itself and relies on the caller's. The
// order of `shards` becomes slab_index, so it must be the shard order, data before parity.
void DaemonCore::attachShards(std::int64_t slabId, const std::vector<ShardPlacement>& shards)
{
    std::map<Blob, std::vector<Hash256>> rootsByContract;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        const ShardPlacement& shard = shards[i];
        const Blob root(shard.root.begin(), shard.root.end());
        db_.q("INSERT INTO sectors (created_at, db_slab_id, slab_index, root) VALUES (?, ?, ?, ?)",
              sqlTime(nowSeconds()), slabId, static_cast<std::int64_t>(i), root);
        const std::int64_t sectorId = db_.lastInsertId();
        auto contract = db_.one(
            "SELECT id, host_id, revision_number, upload_spending, size FROM contracts WHERE fcid = ?",
            shard.contractId);
        // Without a contract row the sector is still recorded but gets no links or accounting;
        // readShard can then find it through the network's holders.
        if (!contract)
            continue;
        db_.q("INSERT OR IGNORE INTO contract_sectors (db_sector_id, db_contract_id) VALUES (?, ?)", sectorId,
              (*contract)[0].asInt());
        if (!(*contract)[1].isNull())
            db_.q(
                "INSERT OR IGNORE INTO host_sectors (updated_at, db_sector_id, db_host_id) VALUES (?, ?, ?)",
                sqlTime(nowSeconds()), sectorId, (*contract)[1].asInt());
        // A host the network does not know adds no cost, and a spending text that cannot be parsed
        // counts as 0.
        const auto host = network_.host(shard.host);
        const Hastings cost = host ? host->ingressPrice * kSectorSize : 0;
        const Hastings spent = parseHastings((*contract)[3].asText()).value_or(0) + cost;
        const std::int64_t newSize = (*contract)[4].asInt() + static_cast<std::int64_t>(kSectorSize);
        db_.q("UPDATE contracts SET size = ?, revision_number = ?, upload_spending = ? WHERE id = ?", newSize,
              std::to_string((*contract)[2].asInt() + 1), hastingsText(spent), (*contract)[0].asInt());
        // The capacity only grows: if 5 sectors are recorded and the new size is 4, it stays at 5.
        db_.q("INSERT INTO contract_capacities (fcid, capacity) VALUES (?1, ?2) ON CONFLICT(fcid) DO UPDATE "
              "SET "
              "capacity = MAX(capacity, ?2)",
              shard.contractId, newSize);
        rootsByContract[shard.contractId].push_back(shard.root);
    }
    // Roots are grouped first, so each contract is reported once per call with all its new roots
    // in shard order.
    for (const auto& [fcid, roots] : rootsByContract)
        network_.recordContractRoots(crypto::lowerHex(fcid), roots);
}

// Inserts a row for each finished slab, with its shards, and returns the ids in the same order,
// which recordSlabs uses for its lookup. The caller must hold an open transaction.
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

// Appends a tail to open slab buffers of the same redundancy and returns one slice for each buffer
// used. With 100 bytes to place and 30 free in the first buffer, it returns slices of 30 and 70,
// the second in another buffer. The mutex is held throughout, also while `reader` runs, so two
// tails cannot take the same stretch and the reader must not need that mutex.
std::vector<PendingSlice> DaemonCore::packTail(const Redundancy& redundancy, const TailReader& reader,
                                               std::uint64_t length)
{
    std::vector<PendingSlice> slices;
    // Data passes through a chunk of at most 1 MiB, so a long tail is not loaded into memory as a
    // whole.
    std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(length, kChunk));
    std::lock_guard guard(buffersMutex_);
    std::uint64_t source = 0;
    while (source < length) {
        BufferState* target = nullptr;
        // Locked buffers are passed over because uploadBuffer is sending them with the size it
        // copied; bytes added now would not be uploaded.
        for (auto& [id, buffer] : buffers_)
            if (buffer.redundancy == redundancy && !buffer.locked && !buffer.complete() &&
                buffer.size < buffer.maxSize()) {
                target = &buffer;
                break;
            }
        if (target == nullptr) {
            BufferState fresh;
            fresh.redundancy = redundancy;
            fresh.key = randomKey();
            // The random part of the name is drawn separately from the slab key, so the file name
            // gives nothing of the key away.
            fresh.filename = std::to_string(redundancy.minShards) + "-" +
                             std::to_string(redundancy.totalShards) + "-" + crypto::lowerHex(randomKey());
            {
                // The buffer and its slab are created together, so a buffer never appears without
                // the slab that slices refer to.
                Database::Transaction tx(db_);
                db_.q("INSERT INTO buffered_slabs (created_at, filename) VALUES (?, ?)",
                      sqlTime(nowSeconds()), fresh.filename);
                fresh.id = db_.lastInsertId();
                db_.q("INSERT INTO slabs (created_at, db_buffered_slab_id, health, health_valid_until, key, "
                      "min_shards, "
                      "total_shards) VALUES (?, ?, 1, 0, ?, ?, ?)",
                      sqlTime(nowSeconds()), fresh.id, keyBlob(1, fresh.key), redundancy.minShards,
                      redundancy.totalShards);
                fresh.slabId = db_.lastInsertId();
                tx.commit();
            }
            FileHandle create(bufferPath(fresh.filename), O_WRONLY | O_CREAT | O_TRUNC);
            if (create.fd() < 0)
                throw ApiError(500, "couldn't upload object: failed to create slab buffer");
            target = &buffers_.emplace(fresh.id, fresh).first->second;
        }
        // Bounded by the room left in the buffer; what does not fit goes round the loop into
        // another one.
        const std::uint64_t take = std::min(length - source, target->maxSize() - target->size);
        FileHandle file(bufferPath(target->filename), O_WRONLY);
        if (file.fd() < 0)
            throw ApiError(500, "couldn't upload object: slab buffer " + target->filename + " is missing");
        // Copies through `chunk` to the place just behind the buffer's recorded end. The size is
        // raised only after the whole stretch is written, so bytes of a failed write lie past the
        // end and are overwritten by the next tail.
        for (std::uint64_t done = 0; done < take;) {
            const std::size_t n = std::min<std::uint64_t>(take - done, chunk.size());
            reader(source + done, chunk.data(), n);
            if (!file.writeAt(target->size + done, chunk.data(), n))
                throw ApiError(500, "couldn't upload object: failed to write slab buffer");
            done += n;
        }
        // Refers to the slab by its row id, not by an index, since the slab's row exists already.
        // The offset is the buffer's size before this stretch.
        slices.push_back(PendingSlice{std::nullopt, target->slabId, target->size, take});
        target->size += take;
        source += take;
    }
    return slices;
}

// Rebuilds the in-memory list from the database and then deletes stray buffer files. The list is
// cleared first, so locks and sizes held before are lost.
void DaemonCore::loadBuffers()
{
    std::lock_guard guard(buffersMutex_);
    buffers_.clear();
    for (const auto& row : db_.q("SELECT bs.id, bs.filename, s.id, s.key, s.min_shards, s.total_shards FROM "
                                 "buffered_slabs bs JOIN slabs s ON s.db_buffered_slab_id = bs.id")) {
        BufferState b;
        b.id = row[0].asInt();
        b.filename = row[1].asText();
        b.slabId = row[2].asInt();
        if (auto key = keyFromBlob(row[3].asBlob()))
            b.key = *key;
        b.redundancy = Redundancy{static_cast<int>(row[4].asInt()), static_cast<int>(row[5].asInt())};
        std::error_code error;
        std::filesystem::path path;
        try {
            path = bufferPath(b.filename);
        } catch (const ApiError&) {
            // A bad name in one row must not stop the others from loading, so the exception from
            // bufferPath ends here and the row is left out.
            log_.warn("bus", "ignoring a slab buffer with an invalid file name",
                      Json{{"filename", b.filename}}.dump());
            continue;
        }
        const auto size = std::filesystem::file_size(path, error);
        if (error)
            log_.warn("bus", "slab buffer file is missing", Json{{"filename", b.filename}}.dump());
        // The fill level comes from the file, as no column holds it. A missing file gives size 0,
        // and uploadBuffer does nothing with such a buffer.
        b.size = error ? 0 : size;
        buffers_.emplace(b.id, b);
    }
    // Buffer files whose rows are gone (the program purges unreferenced buffers while the daemon is
    // stopped) hold nothing any object needs.
    std::set<std::string> known;
    for (const auto& [id, buffer] : buffers_)
        known.insert(buffer.filename);
    static const std::regex form(R"(^[0-9]{1,3}-[0-9]{1,3}-[0-9a-f]{64}$)");
    std::error_code error;
    // With the error argument a missing folder gives an empty iteration instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dataDirectory_ / "partial_slabs", error)) {
        const std::string name = entry.path().filename().string();
        // Files whose names do not have the buffer form are left alone, whoever put them there.
        if (std::regex_match(name, form) && !known.count(name)) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

// Sends a buffer to hosts as a regular slab and returns whether that worked; errors are logged and
// not thrown. The buffer is marked locked and copied under the mutex, and the slow transfer then
// runs without it, so tails can go on filling other buffers. A buffer that is unknown, empty or
// already being sent gives false.
bool DaemonCore::uploadBuffer(std::int64_t bufferId)
{
    BufferState buffer;
    {
        std::lock_guard guard(buffersMutex_);
        auto it = buffers_.find(bufferId);
        if (it == buffers_.end() || it->second.locked || it->second.size == 0)
            return false;
        it->second.locked = true;
        buffer = it->second;
    }
    // Makes the buffer available again after a failure, so that a later call can retry it. It
    // searches anew because the mutex was released in between.
    auto unlock = [&] {
        std::lock_guard guard(buffersMutex_);
        if (auto it = buffers_.find(bufferId); it != buffers_.end())
            it->second.locked = false;
    };
    try {
        const auto started = std::chrono::steady_clock::now();
        const auto contracts = uploadContracts(buffer.redundancy.totalShards);
        const std::uint32_t start = randomWord();
        std::vector<ShardPlacement> shards;
        FileHandle file(bufferPath(buffer.filename), O_RDONLY);
        if (file.fd() < 0)
            throw std::runtime_error("slab buffer " + buffer.filename + " is missing");
        std::vector<std::uint8_t> sector;
        for (int i = 0; i < buffer.redundancy.totalShards; ++i) {
            const auto& contract = contracts[(start + static_cast<std::size_t>(i)) % contracts.size()];
            if (i >= buffer.redundancy.minShards) {
                shards.push_back(parityShard(buffer.key, i, contract));
                continue;
            }
            // Refilled with zeros for every shard, since storeShard left ciphertext in it. With 3
            // data shards and one and a half sectors of data, shard 1 is half zeros and shard 2
            // all zeros.
            sector.assign(kSectorSize, 0);
            const std::uint64_t from = static_cast<std::uint64_t>(i) * kSectorSize;
            if (from < buffer.size) {
                const std::size_t n = std::min<std::uint64_t>(kSectorSize, buffer.size - from);
                if (!file.readAt(from, sector.data(), n))
                    throw std::runtime_error("slab buffer " + buffer.filename + " is shorter than recorded");
            }
            shards.push_back(storeShard(buffer.key, i, sector, contract));
        }
        {
            // The slab keeps its row id and gets sectors in place of the buffer, so slices that
            // point to it stay valid unchanged. Committed together, readers see the slab either in
            // the buffer or on hosts.
            Database::Transaction tx(db_);
            attachShards(buffer.slabId, shards);
            db_.q("UPDATE slabs SET db_buffered_slab_id = NULL WHERE id = ?", buffer.slabId);
            db_.q("DELETE FROM buffered_slabs WHERE id = ?", buffer.id);
            tx.commit();
        }
        {
            std::lock_guard guard(buffersMutex_);
            buffers_.erase(bufferId);
        }
        std::error_code ignored;
        // The file goes last. If anything fails before the commit, the rows still name the buffer
        // and its data is still there.
        std::filesystem::remove(bufferPath(buffer.filename), ignored);
        recordUploadSpeed(buffer.redundancy.slabSize(), std::chrono::steady_clock::now() - started);
        removeOrphanedSlabs();
        return true;
    } catch (const std::exception& e) {
        unlock();
        log_.error("worker", "failed to upload packed slab",
                   Json{{"error", e.what()}, {"buffer", buffer.filename}}.dump());
        return false;
    }
}

// Uploads the complete buffers, or with `includeIncomplete` every buffer that holds data, and
// returns how many succeeded.
int DaemonCore::flushSlabBuffers(bool includeIncomplete)
{
    std::vector<std::int64_t> ids;
    {
        // Only ids are collected under the mutex, because uploadBuffer takes it itself. It also
        // checks each buffer again, so one that was locked or removed meanwhile is merely not
        // counted.
        std::lock_guard guard(buffersMutex_);
        for (const auto& [id, buffer] : buffers_)
            if (!buffer.locked && buffer.size > 0 && (buffer.complete() || includeIncomplete))
                ids.push_back(id);
    }
    int uploaded = 0;
    for (std::int64_t id : ids)
        if (uploadBuffer(id))
            ++uploaded;
    return uploaded;
}

// Uploads the largest free buffer when all buffers together exceed the limit. One call sends at
// most one buffer, so the total may still be above the limit afterwards. A limit of 0 or less
// turns this off.
void DaemonCore::enforceBufferLimit()
{
    const std::int64_t softMax = uploadSettingsJson()["packing"].value("slabBufferMaxSizeSoft", 4294967296LL);
    std::optional<std::int64_t> candidate;
    {
        std::lock_guard guard(buffersMutex_);
        std::uint64_t total = 0;
        std::uint64_t largest = 0;
        for (const auto& [id, buffer] : buffers_) {
            // Locked buffers count toward the total but cannot be chosen. With a limit of 100 and
            // sizes 60 (locked), 30 and 20, the total is 110 and the one of 30 is sent. Starting
            // `largest` at 0 keeps empty buffers out.
            total += buffer.size;
            if (!buffer.locked && buffer.size > largest) {
                largest = buffer.size;
                candidate = id;
            }
        }
        if (softMax <= 0 || total <= static_cast<std::uint64_t>(softMax))
            candidate.reset();
    }
    if (candidate)
        uploadBuffer(*candidate);
}

// Checks the bucket and the sync state before any body data is taken, then starts an upload with a
// fresh random key for this object.
std::unique_ptr<Upload> DaemonCore::beginObjectUpload(const std::string& bucket, const std::string& key,
                                                      const std::string& mimeType,
                                                      const std::map<std::string, std::string>& metadata,
                                                      std::optional<Redundancy> redundancy)
{
    bucketIdOrThrow(bucket, 404, "bucket not found");
    if (!isSynced())
        throw ApiError(503, "consensus is not synced");
    const Redundancy rs = redundancy.value_or(defaultRedundancy());
    auto upload = std::make_unique<ObjectUpload>(*this, bucket, key, mimeType, metadata, rs, packingEnabled(),
                                                 randomKey());
    return upload;
}

// Prepares the upload of one part under the key of its multipart upload. If there is a key, the
// offset is required: it places the part in the object's key stream, and without it the joined
// parts could not be decrypted as one object.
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
    return std::make_unique<PartUpload>(*this, (*row)[0].asInt(), partNumber, defaultRedundancy(),
                                        packingEnabled(), objectKey,
                                        objectKey ? static_cast<std::uint64_t>(*encryptionOffset) : 0);
}

// Loads the object's row and its slices into a reader that no longer needs these rows. The
// database lock is held to the end, so the object, its slices and their sectors belong together.
std::unique_ptr<ObjectReader> DaemonCore::openObject(const std::string& bucket, const std::string& key)
{
    auto lock = db_.lock();
    auto row =
        db_.one("SELECT o.id, o.size, o.etag, o.mime_type, o.created_at, o.key FROM objects o JOIN buckets b "
                "ON b.id = o.db_bucket_id WHERE b.name = ? AND o.object_id = ?",
                bucket, key);
    if (!row)
        throw ApiError(404, "object not found");
    std::vector<ReadSlice> slices;
    std::uint64_t objectOffset = 0;
    // The order by object_index is essential, as objectOffset is a running sum. The left join
    // keeps slabs without a buffer, whose file name is then null.
    for (const auto& s :
         db_.q("SELECT sl.offset, sl.length, s.id, s.key, bs.filename FROM slices sl JOIN slabs s ON "
               "s.id = sl.db_slab_id LEFT JOIN buffered_slabs bs ON bs.id = s.db_buffered_slab_id "
               "WHERE sl.db_object_id = ? ORDER BY sl.object_index",
               (*row)[0].asInt())) {
        ReadSlice slice;
        slice.objectOffset = objectOffset;
        slice.slabOffset = static_cast<std::uint64_t>(s[0].asInt());
        slice.length = static_cast<std::uint64_t>(s[1].asInt());
        if (auto slabKey = keyFromBlob(s[3].asBlob()))
            slice.slabKey = *slabKey;
        slice.bufferFile = s[4].isNull() ? std::string() : s[4].asText();
        if (slice.bufferFile.empty()) {
            for (const auto& sector : db_.q(
                     "SELECT id, root FROM sectors WHERE db_slab_id = ? ORDER BY slab_index", s[2].asInt())) {
                Hash256 root{};
                const Blob r = sector[1].asBlob();
                // A root of the wrong length still gets an entry, because dropping it would move
                // the following shards to wrong indexes.
                if (r.size() == root.size())
                    std::memcpy(root.data(), r.data(), root.size());
                std::vector<PublicKey> hosts;
                // The UNION merges the hosts from contracts with those from host records and drops
                // duplicates, so readShard does not try a host twice from this list.
                for (const auto& h :
                     db_.q("SELECT c.host_key FROM contract_sectors cs JOIN contracts c ON "
                           "c.id = cs.db_contract_id WHERE cs.db_sector_id = ? UNION SELECT "
                           "h.public_key FROM host_sectors hs JOIN hosts h ON h.id = hs.db_host_id "
                           "WHERE hs.db_sector_id = ?",
                           sector[0].asInt(), sector[0].asInt())) {
                    PublicKey k{};
                    const Blob b = h[0].asBlob();
                    if (b.size() == k.size()) {
                        std::memcpy(k.data(), b.data(), k.size());
                        hosts.push_back(k);
                    }
                }
                slice.shards.emplace_back(root, std::move(hosts));
            }
        }
        objectOffset += slice.length;
        slices.push_back(std::move(slice));
    }
    return std::make_unique<StoredObjectReader>(*this, static_cast<std::uint64_t>((*row)[1].asInt()),
                                                (*row)[2].asText(), (*row)[3].asText(),
                                                parseSqlTime((*row)[4].asText()).value_or(TimePoint{}),
                                                keyFromBlob((*row)[5].asBlob()), std::move(slices));
}

} // namespace tess::localdaemon

namespace tess::localdaemon {

namespace {

std::string rawHex(const std::array<std::uint8_t, 32>& bytes)
{
    return crypto::lowerHex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

[[noreturn]] void pinnedDecodeFailure(const std::string& detail)
{
    throw ApiError(400, "couldn't decode request type (api.PinnedObject): " + detail);
}

// A key of the pinned description: bare 64 hex digits (the bus's "key:"/"skey:" forms are taken too).
Key256 pinnedKey(const Json& value, const std::string& what)
{
    if (!value.is_string())
        pinnedDecodeFailure(what + " must be a string");
    const auto key = parseKeyText(value.get<std::string>());
    if (!key)
        pinnedDecodeFailure(what + " is not 64 hexadecimal digits");
    return *key;
}

// Reads a required number between 0 and `max`. The unsigned test refuses negative numbers,
// fractions and strings; the bounds the caller passes also keep offset + length from overflowing
// 64 bits.
std::uint64_t pinnedNumber(const Json& slab, const char* name, std::uint64_t max, std::size_t index)
{
    if (!slab.contains(name) || !slab[name].is_number_unsigned() || slab[name].get<std::uint64_t>() > max)
        pinnedDecodeFailure("slab " + std::to_string(index) + " has an invalid " + name);
    return slab[name].get<std::uint64_t>();
}

} // namespace

// Describes an object with its keys, slabs and sector locations, so that openPinnedObject can read
// it without the database rows. The lock keeps the several queries on one state.
Json DaemonCore::pinnedObject(const std::string& bucket, const std::string& key)
{
    if (key == "/")
        throw ApiError(400, "object key is required");
    auto lock = db_.lock();
    auto row =
        db_.one("SELECT o.id, o.key, o.mime_type FROM objects o JOIN buckets b ON b.id = o.db_bucket_id "
                "WHERE b.name = ? AND o.object_id = ?",
                bucket, key);
    if (!row)
        throw ApiError(404, "object not found");
    const Blob objectKey = (*row)[1].asBlob();
    Key256 rawObjectKey{};
    // Copies the key bytes behind the type byte, which the description leaves out.
    if (objectKey.size() == 33)
        std::memcpy(rawObjectKey.data(), objectKey.data() + 1, rawObjectKey.size());
    Json slabs = Json::array();
    for (const auto& slice :
         db_.q("SELECT sl.offset, sl.length, s.id, s.key, s.min_shards, s.db_buffered_slab_id "
               "FROM slices sl JOIN slabs s ON s.id = sl.db_slab_id "
               "WHERE sl.db_object_id = ? ORDER BY sl.object_index",
               (*row)[0].asInt())) {
        Key256 slabKey{};
        const Blob slabKeyBlob = slice[3].asBlob();
        if (slabKeyBlob.size() == 33)
            std::memcpy(slabKey.data(), slabKeyBlob.data() + 1, slabKey.size());
        // A slab still in a slab buffer has no sectors on hosts yet: its description cannot be read from
        // the network, which a reader of the description finds out from the empty list.
        Json sectors = Json::array();
        if (slice[5].isNull()) {
            // Takes one host for each sector, the first from its contracts and the first from the
            // host records. Sectors are listed in shard order, because a reader takes the position
            // in the list as the shard index.
            for (const auto& sector :
                 db_.q("SELECT s.root, (SELECT c.host_key FROM contract_sectors cs JOIN contracts c ON "
                       "c.id = cs.db_contract_id WHERE cs.db_sector_id = s.id ORDER BY c.id LIMIT 1), "
                       "(SELECT h.public_key FROM host_sectors hs JOIN hosts h ON h.id = hs.db_host_id "
                       "WHERE hs.db_sector_id = s.id ORDER BY h.id LIMIT 1) "
                       "FROM sectors s WHERE s.db_slab_id = ? ORDER BY s.slab_index",
                       slice[2].asInt())) {
                // The contract's host is preferred; the host record serves when there is no
                // contract.
                Blob host = sector[1].isNull() ? sector[2].asBlob() : sector[1].asBlob();
                if (host.size() != 32) {
                    Hash256 root{};
                    const Blob r = sector[0].asBlob();
                    if (r.size() == root.size())
                        std::memcpy(root.data(), r.data(), root.size());
                    // With no usable host recorded, the network is asked. If it knows none either,
                    // 32 zero bytes keep the field well formed, and reading then depends on
                    // finding a holder by root.
                    const auto holders = network_.holdersOf(root);
                    host =
                        holders.empty() ? Blob(32, 0) : Blob(holders.front().begin(), holders.front().end());
                }
                sectors.push_back(Json{{"root", crypto::lowerHex(sector[0].asBlob())},
                                       {"hostKey", "ed25519:" + crypto::lowerHex(host)}});
            }
        }
        slabs.push_back(Json{{"encryptionKey", rawHex(slabKey)},
                             {"minShards", slice[4].asInt()},
                             {"sectors", sectors},
                             {"offset", slice[0].asInt()},
                             {"length", slice[1].asInt()}});
    }
    const std::string mime = (*row)[2].asText();
    return Json{{"key", key},
                {"mimeType", mime.empty() ? "application/octet-stream" : mime},
                {"encryptionKey", rawHex(rawObjectKey)},
                {"slabs", slabs}};
}

// Builds a reader from a description instead of the database, checking every field before it is
// used. The object's size is the sum of the slab lengths, as the description names none.
std::unique_ptr<ObjectReader> DaemonCore::openPinnedObject(const Json& pinned)
{
    if (!pinned.is_object())
        pinnedDecodeFailure("the body is not a JSON object");
    if (!pinned.contains("encryptionKey"))
        pinnedDecodeFailure("encryptionKey is missing");
    const Key256 objectKey = pinnedKey(pinned["encryptionKey"], "encryptionKey");
    if (!pinned.contains("slabs") || !pinned["slabs"].is_array())
        pinnedDecodeFailure("slabs must be an array");
    std::vector<ReadSlice> slices;
    std::uint64_t objectOffset = 0;
    for (std::size_t i = 0; i < pinned["slabs"].size(); ++i) {
        const Json& slab = pinned["slabs"][i];
        if (!slab.is_object() || !slab.contains("encryptionKey") || !slab.contains("sectors") ||
            !slab["sectors"].is_array())
            pinnedDecodeFailure("slab " + std::to_string(i) + " is missing required fields");
        ReadSlice slice;
        slice.objectOffset = objectOffset;
        slice.slabKey = pinnedKey(slab["encryptionKey"], "slab " + std::to_string(i) + " encryptionKey");
        const std::uint64_t minShards = pinnedNumber(slab, "minShards", 255, i);
        slice.slabOffset = pinnedNumber(slab, "offset", 0xFFFFFFFFULL, i);
        slice.length = pinnedNumber(slab, "length", 0xFFFFFFFFULL, i);
        // At least minShards sectors are required, so the probe below cannot index past the list
        // once the range check has passed.
        if (minShards == 0 || slab["sectors"].size() < minShards)
            throw ApiError(400, "slab " + std::to_string(i) + " does not contain enough sectors");
        // The data of a slab is its first minShards shards; a range beyond them is not in the slab.
        if (slice.slabOffset + slice.length > minShards * kSectorSize)
            throw ApiError(400, "slab " + std::to_string(i) + ": offset and length exceed the slab's data");
        for (const auto& sector : slab["sectors"]) {
            if (!sector.is_object() || !sector.contains("root") || !sector["root"].is_string() ||
                !sector.contains("hostKey") || !sector["hostKey"].is_string())
                pinnedDecodeFailure("a sector of slab " + std::to_string(i) + " is missing required fields");
            std::string hostText = sector["hostKey"].get<std::string>();
            // The prefix is optional, so both "ed25519:" with the digits and the bare digits are
            // taken.
            if (hostText.rfind("ed25519:", 0) == 0)
                hostText = hostText.substr(8);
            const std::string rootText = sector["root"].get<std::string>();
            // Must come before the copies below, which take the full length of a root and a host
            // key from the decoded bytes.
            if (!isHex(rootText, 32) || !isHex(hostText, 32))
                pinnedDecodeFailure("a sector of slab " + std::to_string(i) +
                                    " has an invalid root or host key");
            Hash256 root{};
            PublicKey host{};
            const auto rootBytes = fromHex(rootText);
            const auto hostBytes = fromHex(hostText);
            std::memcpy(root.data(), rootBytes.data(), root.size());
            std::memcpy(host.data(), hostBytes.data(), host.size());
            slice.shards.emplace_back(root, std::vector<PublicKey>{host});
        }
        // Every sector the range needs must be on some host before the first byte is sent.
        if (slice.length > 0) {
            const std::size_t firstShard = static_cast<std::size_t>(slice.slabOffset / kSectorSize);
            // The last byte decides, hence the minus one: a range that ends exactly at 2 *
            // kSectorSize ends in shard 1, not 2. A length of 0 is excluded above, where the
            // subtraction would point before the range.
            const std::size_t lastShard =
                static_cast<std::size_t>((slice.slabOffset + slice.length - 1) / kSectorSize);
            for (std::size_t shard = firstShard; shard <= lastShard; ++shard) {
                const auto& [root, hosts] = slice.shards[shard];
                // A read of zero bytes serves as the probe. The named host is asked first, and
                // another holder is enough, matching the order in which readShard searches.
                if (!network_.readSector(hosts.front(), root, 0, nullptr, 0) &&
                    network_.holdersOf(root).empty())
                    throw ApiError(500, "couldn't download object: no host holds sector " +
                                            crypto::lowerHex(root));
            }
        }
        objectOffset += slice.length;
        slices.push_back(std::move(slice));
    }
    // A missing type or one that is not a string is taken as empty and does not fail the request.
    const std::string mime =
        pinned.value("mimeType", Json()).is_string() ? pinned["mimeType"].get<std::string>() : std::string();
    // An all-zero object key stands for an object stored without object encryption.
    const std::optional<Key256> key = objectKey == Key256{} ? std::nullopt : std::optional<Key256>(objectKey);
    // The description carries neither an etag nor a date, so the etag is empty and the time of
    // opening is used.
    return std::make_unique<StoredObjectReader>(*this, objectOffset, std::string(), mime, nowSeconds(), key,
                                                std::move(slices));
}

} // namespace tess::localdaemon
