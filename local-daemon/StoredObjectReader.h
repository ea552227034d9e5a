#pragma once

// Reads an object's bytes from its slices: slabs on hosts, or stretches of slab buffers not uploaded yet.
#include "local-daemon/DaemonCore.h"
#include "local-daemon/DaemonCoreSupport.h"

#include <algorithm>
#include <memory>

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

private:
    static constexpr std::size_t kBlock = 256 << 10;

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
            core_.readShard(slice.slabKey, static_cast<int>(shard), hosts, root, within, out, take, objectKey,
                            objectOffset);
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
};

} // namespace tess::localdaemon
