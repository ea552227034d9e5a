#pragma once

// Reads an object's bytes from its slices: slabs on hosts, or stretches of slab buffers not uploaded yet.
#include "local-daemon/DaemonCore.h"
#include "local-daemon/DaemonCoreSupport.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace tess::localdaemon {

struct ReadSlice {
    std::uint64_t objectOffset = 0;
    std::uint64_t slabOffset = 0;
    std::uint64_t length = 0;
    Key256 slabKey{};
    // While the slab is still in a slab buffer: the buffer file, opened when the object was opened, so
    // that a background upload that removes the file cannot cut the read short.
    std::string bufferName;
    std::shared_ptr<FileHandle> bufferFile;
    // The slab's sectors from shard `firstShard` on, each with the hosts that hold it.
    std::size_t firstShard = 0;
    std::vector<std::pair<Hash256, std::vector<PublicKey>>> shards;
};

// A stretch of one sector that a download will read: the slice it lies in, its shard, where it starts
// in the sector and how long it is.
struct SectorStretch {
    std::size_t slice = 0;
    std::size_t shard = 0;
    std::uint64_t within = 0;
    std::uint64_t length = 0;

    bool operator==(const SectorStretch&) const = default;
};

// The stretches of the `window` sectors (on hosts; a slab buffer's counts but is not asked for) that a
// download reading up to object offset `end` meets from object offset `from` on, leaving out what lies
// before `askedUntil`. The object's slices are in `slices`, in object order.
std::vector<SectorStretch> sectorsAhead(const std::vector<ReadSlice>& slices, std::uint64_t from,
                                        std::uint64_t end, std::uint64_t askedUntil, std::size_t window);

class StoredObjectReader final : public ObjectReader {
public:
    StoredObjectReader(DaemonCore& core, std::uint64_t size, std::string etag, std::string mime,
                       TimePoint modTime, std::optional<Key256> objectKey, std::vector<ReadSlice> slices)
        : core_(core), size_(size), etag_(std::move(etag)), mime_(std::move(mime)), modTime_(modTime),
          objectKey_(objectKey), slices_(std::move(slices)), readEnd_(size)
    {
    }

    std::uint64_t size() const override { return size_; }
    const std::string& etag() const override { return etag_; }
    const std::string& mimeType() const override { return mime_; }
    TimePoint modTime() const override { return modTime_; }

    void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override
    {
        if (offset + size > size_)
            throw ApiError(400, "range out of bounds");
        const auto started = std::chrono::steady_clock::now();
        const std::size_t total = size;
        auto it = std::upper_bound(slices_.begin(), slices_.end(), offset,
                                   [](std::uint64_t o, const ReadSlice& s) { return o < s.objectOffset; });
        if (it != slices_.begin())
            --it;
        while (size > 0) {
            if (it == slices_.end())
                throw ApiError(500, "couldn't download object: the object's slices do not cover its size");
            const ReadSlice& slice = *it;
            const std::uint64_t within = offset - slice.objectOffset;
            if (within >= slice.length) {
                ++it;
                continue;
            }
            const std::size_t take = std::min<std::uint64_t>(size, slice.length - within);
            readSlab(slice, slice.slabOffset + within, offset, out, take);
            offset += take;
            out += take;
            size -= take;
            ++it;
        }
        core_.recordDownloadSpeed(total, std::chrono::steady_clock::now() - started);
    }

    void willRead(std::uint64_t first, std::uint64_t length) override
    {
        readEnd_ = std::min(size_, first + length);
    }

private:
    static constexpr std::size_t kBlock = 256 << 10;
    // Sectors asked for ahead of a read that had to wait for the device. The device serves reads side by
    // side far faster than one after another (a cold GiB in a third of a second with eight 4 MiB reads
    // at a time, seven times longer with one), and a download's later chunks are read only as earlier
    // ones go out; the window asked for moves on with each read that waits again.
    static constexpr std::size_t kSectorsAhead = 8;

    // A read of a sector waited for the device: the sectors after it that the download reads are asked
    // for, those not asked for before, so that the device reads them while this one is decrypted and sent.
    // Asked under the lock: once a read that waited returns, its whole window has been asked for, by it or
    // by a read beside it (an ask only starts the device's reads, it does not wait for them).
    void askAhead(std::uint64_t from)
    {
        std::lock_guard guard(askedMutex_);
        const std::vector<SectorStretch> stretches =
            sectorsAhead(slices_, from, readEnd_, askedUntil_, kSectorsAhead);
        if (stretches.empty())
            return;
        const SectorStretch& last = stretches.back();
        const ReadSlice& lastSlice = slices_[last.slice];
        askedUntil_ = std::max(askedUntil_, lastSlice.objectOffset +
                                                (last.shard * kSectorSize + last.within - lastSlice.slabOffset) +
                                                last.length);
        for (const SectorStretch& stretch : stretches) {
            const ReadSlice& slice = slices_[stretch.slice];
            const auto& [root, hosts] = slice.shards[stretch.shard - slice.firstShard];
            core_.askForShard(hosts, root, stretch.within, static_cast<std::size_t>(stretch.length));
        }
    }

    // The object's bytes [objectOffset, objectOffset + size), which lie in the slice from `position` on.
    void readSlab(const ReadSlice& slice, std::uint64_t position, std::uint64_t objectOffset, std::uint8_t* out,
                  std::size_t size)
    {
        const Key256* objectKey = objectKey_ ? &*objectKey_ : nullptr;
        if (slice.bufferFile) {
            // Block by block, so that the object key's pass finds each block still in the processor's
            // cache from the read.
            for (std::size_t done = 0; done < size;) {
                const std::size_t block = std::min(size - done, kBlock);
                if (!slice.bufferFile->readAt(position + done, out + done, block))
                    throw ApiError(500, "couldn't download object: slab buffer " + slice.bufferName +
                                            " is shorter than recorded");
                if (objectKey)
                    xorKeyStream(*objectKey, 0, objectOffset + done, out + done, block);
                done += block;
            }
            return;
        }
        while (size > 0) {
            const std::size_t shard = static_cast<std::size_t>(position / kSectorSize);
            const std::uint64_t within = position % kSectorSize;
            const std::size_t take = std::min<std::uint64_t>(size, kSectorSize - within);
            if (shard < slice.firstShard || shard - slice.firstShard >= slice.shards.size())
                throw ApiError(500,
                               "couldn't download object: slab is missing shard " + std::to_string(shard));
            const auto& [root, hosts] = slice.shards[shard - slice.firstShard];
            if (core_.readShard(slice.slabKey, static_cast<int>(shard), hosts, root, within, out, take, objectKey,
                                objectOffset)) {
                // From the next sector on: the rest of this one was asked for by the read. A slice that
                // ends inside the sector goes on in another slab's.
                const std::uint64_t rest = (kSectorSize - (within + take) % kSectorSize) % kSectorSize;
                const std::uint64_t sliceEnd = slice.objectOffset + slice.length;
                askAhead(std::min(objectOffset + take + rest, sliceEnd));
            }
            position += take;
            objectOffset += take;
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
    std::uint64_t readEnd_;
    std::mutex askedMutex_;
    std::uint64_t askedUntil_ = 0; // the object's bytes before this were asked for ahead of their reads
};

} // namespace tess::localdaemon
