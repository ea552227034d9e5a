// Slab buffers: packed tails of uploads, kept in files until a buffer is full and goes to hosts.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "local-daemon/SectorBuffers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

namespace tess::localdaemon {

namespace {

// A slab buffer file name of the daemon's own form: `<min shards>-<total shards>-<64 lower-case hex digits>`,
// each count of one to three digits. Checked on every upload and read of a buffer, so by hand rather than
// with a regular expression.
bool isSlabBufferFileName(std::string_view name)
{
    auto digits = [&](std::size_t& at) {
        const std::size_t start = at;
        while (at < name.size() && at - start < 4 && name[at] >= '0' && name[at] <= '9')
            ++at;
        return at > start && at - start <= 3;
    };
    std::size_t at = 0;
    if (!digits(at) || at >= name.size() || name[at++] != '-' || !digits(at) || at >= name.size() ||
        name[at++] != '-' || name.size() - at != 64)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::filesystem::path DaemonCore::bufferPath(const std::string& filename) const
{
    // The name comes from the database, which the program and copies from other installations edit:
    // only names of the daemon's own form may become a path.
    if (!isSlabBufferFileName(filename))
        throw ApiError(500, "invalid slab buffer file name \"" + filename + "\"");
    return dataDirectory_ / "partial_slabs" / filename;
}

std::vector<PendingSlice> DaemonCore::packTail(const Redundancy& redundancy, const TailReader& reader,
                                               std::uint64_t length)
{
    std::vector<PendingSlice> slices;
    // Every byte of the chunk is read into before it is written out: no need to clear it first.
    const std::size_t chunkSize = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk));
    const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[chunkSize]);
    std::lock_guard guard(buffersMutex_);
    std::uint64_t source = 0;
    while (source < length) {
        BufferState* target = nullptr;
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
            fresh.filename = std::to_string(redundancy.minShards) + "-" +
                             std::to_string(redundancy.totalShards) + "-" + crypto::lowerHex(randomKey());
            {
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
            fresh.writer = std::make_shared<FileHandle>(bufferPath(fresh.filename), O_WRONLY | O_CREAT | O_TRUNC);
            if (fresh.writer->fd() < 0)
                throw ApiError(500, "couldn't upload object: failed to create slab buffer");
            target = &buffers_.emplace(fresh.id, fresh).first->second;
        }
        const std::uint64_t take = std::min(length - source, target->maxSize() - target->size);
        if (!target->writer)
            target->writer = std::make_shared<FileHandle>(bufferPath(target->filename), O_WRONLY);
        if (target->writer->fd() < 0) {
            target->writer.reset();
            throw ApiError(500, "couldn't upload object: slab buffer " + target->filename + " is missing");
        }
        const FileHandle& file = *target->writer;
        for (std::uint64_t done = 0; done < take;) {
            const std::size_t n = std::min<std::uint64_t>(take - done, chunkSize);
            reader(source + done, chunk.get(), n);
            if (!file.writeAt(target->size + done, chunk.get(), n))
                throw ApiError(500, "couldn't upload object: failed to write slab buffer");
            done += n;
        }
        slices.push_back(PendingSlice{std::nullopt, target->slabId, target->size, take});
        ++target->packedUncommitted;
        target->size += take;
        source += take;
    }
    return slices;
}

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
            log_.warn("bus", "ignoring a slab buffer with an invalid file name",
                      Json{{"filename", b.filename}}.dump());
            continue;
        }
        const auto size = std::filesystem::file_size(path, error);
        if (error)
            log_.warn("bus", "slab buffer file is missing", Json{{"filename", b.filename}}.dump());
        b.size = error ? 0 : size;
        buffers_.emplace(b.id, b);
    }
    // Buffer files whose rows are gone (the program purges unreferenced buffers while the daemon is
    // stopped) hold nothing any object needs.
    std::set<std::string> known;
    for (const auto& [id, buffer] : buffers_)
        known.insert(buffer.filename);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dataDirectory_ / "partial_slabs", error)) {
        const std::string name = entry.path().filename().string();
        if (isSlabBufferFileName(name) && !known.count(name)) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

void DaemonCore::releasePackedSlices(const std::vector<PendingSlice>& slices)
{
    std::lock_guard guard(buffersMutex_);
    for (const PendingSlice& slice : slices) {
        if (slice.pendingSlab)
            continue;
        for (auto& [id, buffer] : buffers_)
            if (buffer.slabId == slice.bufferedSlabId && buffer.packedUncommitted > 0)
                --buffer.packedUncommitted;
    }
}

bool DaemonCore::bufferedSlabUsed(const BufferState& buffer)
{
    return buffer.packedUncommitted > 0 ||
           db_.one("SELECT 1 FROM slices WHERE db_slab_id = ? LIMIT 1", buffer.slabId).has_value();
}

void DaemonCore::dropUnusedBuffer(const BufferState& buffer)
{
    {
        Database::Transaction tx(db_);
        db_.q("DELETE FROM slabs WHERE id = ?", buffer.slabId);
        db_.q("DELETE FROM buffered_slabs WHERE id = ?", buffer.id);
        tx.commit();
    }
    const std::string filename = buffer.filename;
    buffers_.erase(buffer.id);
    std::error_code ignored;
    std::filesystem::remove(bufferPath(filename), ignored);
}

bool DaemonCore::uploadBuffer(std::int64_t bufferId)
{
    BufferState buffer;
    {
        std::lock_guard guard(buffersMutex_);
        auto it = buffers_.find(bufferId);
        if (it == buffers_.end() || it->second.locked || it->second.size == 0)
            return false;
        // The objects of every slice in the buffer were deleted while it waited: nothing needs its bytes
        // on hosts. (Locked, it takes no new slices; deletes take the last ones away only.)
        if (!bufferedSlabUsed(it->second)) {
            dropUnusedBuffer(it->second);
            buffersSettled_.notify_all();
            return false;
        }
        it->second.locked = true;
        it->second.uploadFailed = false;
        buffer = it->second;
    }
    auto unlock = [&] {
        std::lock_guard guard(buffersMutex_);
        if (auto it = buffers_.find(bufferId); it != buffers_.end()) {
            it->second.locked = false;
            it->second.uploadFailed = true;
        }
        buffersSettled_.notify_all();
    };
    std::vector<ShardPlacement> shards;
    try {
        const auto started = std::chrono::steady_clock::now();
        const auto contracts = uploadContracts(buffer.redundancy.totalShards);
        const std::uint32_t start = randomWord();
        FileHandle file(bufferPath(buffer.filename), O_RDONLY);
        if (file.fd() < 0)
            throw std::runtime_error("slab buffer " + buffer.filename + " is missing");
        // A page-aligned sector buffer, so that the sector files are written past the page cache as an
        // upload's are; only the stretch the buffer file does not fill is zeroed.
        const SectorBytes sector = takeSectorBuffer();
        // The data sectors are written without a flush each and flushed together before the commit
        // that names them, as an upload's are: one flush of a sector after another kept a slab's
        // buffer (and the daemon's window) full for a second or more after its bytes were written.
        std::vector<ShardPlacement> dataShards;
        for (int i = 0; i < buffer.redundancy.totalShards; ++i) {
            const auto& contract = contracts[(start + static_cast<std::size_t>(i)) % contracts.size()];
            if (i >= buffer.redundancy.minShards) {
                shards.push_back(parityShard(buffer.key, i, contract));
                continue;
            }
            const std::uint64_t from = static_cast<std::uint64_t>(i) * kSectorSize;
            std::size_t n = 0;
            if (from < buffer.size) {
                n = std::min<std::uint64_t>(kSectorSize, buffer.size - from);
                if (!file.readAt(from, sector.get(), n))
                    throw std::runtime_error("slab buffer " + buffer.filename + " is shorter than recorded");
            }
            std::memset(sector.get() + n, 0, kSectorSize - n);
            shards.push_back(
                storeShard(buffer.key, i, sector.get(), sector.get(), kSectorSize, contract, false));
            dataShards.push_back(shards.back());
        }
        syncShards(dataShards);
        bool unused = false;
        {
            // The buffers' lock first, then the database's, as packing takes them.
            std::lock_guard guard(buffersMutex_);
            auto it = buffers_.find(bufferId);
            // The last slices may have gone while the bytes went to the hosts: the slab goes instead of
            // staying on the contracts with nothing to read it.
            unused = it != buffers_.end() && !bufferedSlabUsed(it->second);
            if (unused) {
                dropUnusedBuffer(it->second);
            } else {
                Database::Transaction tx(db_);
                attachShards(buffer.slabId, shards);
                db_.q("UPDATE slabs SET db_buffered_slab_id = NULL WHERE id = ?", buffer.slabId);
                db_.q("DELETE FROM buffered_slabs WHERE id = ?", buffer.id);
                tx.commit();
                buffers_.erase(bufferId);
            }
            buffersSettled_.notify_all();
        }
        if (unused) {
            const std::vector<ShardPlacement> stored = std::move(shards);
            shards.clear();
            discardShards(stored);
            return false;
        }
        settleShards(shards);
        shards.clear();
        std::error_code ignored;
        std::filesystem::remove(bufferPath(buffer.filename), ignored);
        recordUploadSpeed(buffer.redundancy.slabSize(), std::chrono::steady_clock::now() - started);
        removeOrphanedSlabs();
        return true;
    } catch (const std::exception& e) {
        try {
            discardShards(shards);
        } catch (const std::exception&) {
            // left pending on the contract for its next prune
        }
        unlock();
        log_.error("worker", "failed to upload packed slab",
                   Json{{"error", e.what()}, {"buffer", buffer.filename}}.dump());
        return false;
    }
}

bool DaemonCore::bufferSettling(const BufferState& buffer) const
{
    return buffer.complete() && (buffer.locked || (!holdBuffers_ && !buffer.uploadFailed));
}

Json DaemonCore::slabBuffers()
{
    std::unique_lock guard(buffersMutex_);
    // The last upload of a backup completes its buffer, and the durable wait lists the buffers right
    // after that answer: a listing a few milliseconds later would find the buffer on the hosts. The
    // answer waits for that, within a bound, and is the state at the moment it is given.
    const auto settleBy =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(slabBufferSettleWait_.load());
    buffersSettled_.wait_until(guard, settleBy, [&] {
        return std::none_of(buffers_.begin(), buffers_.end(),
                            [&](const auto& entry) { return bufferSettling(entry.second); });
    });
    std::vector<const BufferState*> list;
    for (const auto& [id, buffer] : buffers_)
        list.push_back(&buffer);
    std::stable_sort(list.begin(), list.end(), [](const BufferState* a, const BufferState* b) {
        return a->complete() && !b->complete();
    });
    Json out = Json::array();
    for (const BufferState* b : list)
        out.push_back(Json{{"complete", b->complete()},
                           {"filename", b->filename},
                           {"size", b->size},
                           {"maxSize", b->maxSize()},
                           {"locked", b->locked}});
    return out;
}

int DaemonCore::flushSlabBuffers(bool includeIncomplete)
{
    std::vector<std::int64_t> ids;
    {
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

std::int64_t DaemonCore::bufferSoftLimit()
{
    return uploadSettings().bufferSoftLimit;
}

void DaemonCore::enforceBufferLimit(std::optional<std::int64_t> knownSoftLimit)
{
    const std::int64_t softMax = knownSoftLimit ? *knownSoftLimit : bufferSoftLimit();
    std::optional<std::int64_t> candidate;
    {
        std::lock_guard guard(buffersMutex_);
        std::uint64_t total = 0;
        std::uint64_t largest = 0;
        for (const auto& [id, buffer] : buffers_) {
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

} // namespace tess::localdaemon
