// Opening a stored object for reading.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "local-daemon/StoredObjectReader.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace tess::localdaemon {

namespace {

// A slice's sectors from shard ?2 to ?3 of slab ?1, each with the hosts that hold it (from its contracts
// and from the host records), in shard order.
constexpr const char* kSectorsSql =
    "SELECT s.slab_index, s.root, NULL FROM sectors s WHERE s.db_slab_id = ?1 AND s.slab_index "
    "BETWEEN ?2 AND ?3 UNION SELECT s.slab_index, s.root, c.host_key FROM sectors s JOIN "
    "contract_sectors cs ON cs.db_sector_id = s.id JOIN contracts c ON c.id = cs.db_contract_id "
    "WHERE s.db_slab_id = ?1 AND s.slab_index BETWEEN ?2 AND ?3 UNION SELECT s.slab_index, "
    "s.root, h.public_key FROM sectors s JOIN host_sectors hs ON hs.db_sector_id = s.id JOIN "
    "hosts h ON h.id = hs.db_host_id WHERE s.db_slab_id = ?1 AND s.slab_index BETWEEN ?2 AND ?3 "
    "ORDER BY 1, 3";

} // namespace

std::unique_ptr<ObjectReader> DaemonCore::openObject(const std::string& bucket, const std::string& key)
{
    // The object's row with its slices in one statement (one set of file locks); the sectors, when they
    // are not kept from before, in one more.
    // columns: the object's id, size, etag, mime_type, created_at, key; then one slice's offset, length,
    // slab id, slab key, buffer file name and index in the object (null for an object without slices)
    static constexpr const char* kObjectSql =
        "SELECT o.id, o.size, o.etag, o.mime_type, o.created_at, o.key, sl.offset, sl.length, s.id, s.key, "
        "bs.filename, sl.object_index FROM objects o JOIN buckets b ON b.id = o.db_bucket_id LEFT JOIN "
        "slices sl ON sl.db_object_id = o.id LEFT JOIN slabs s ON s.id = sl.db_slab_id LEFT JOIN "
        "buffered_slabs bs ON bs.id = s.db_buffered_slab_id WHERE b.name = ? AND o.object_id = ?";
    DbRow object;
    // The object and its slices from `read` (a snapshot, or the writer's connection under its lock),
    // whose view holds every change to the shards' tables that `shardsAt` counts. A slice in a slab
    // buffer gets the buffer's name only: its file is opened afterwards, under the lock. With
    // `keptShardsOnly` (`read` then runs one statement alone), slices whose sectors are not kept from
    // before leave the answer incomplete (`complete` false) instead of reading them.
    bool complete = true;
    auto readSlices = [&](auto& read, std::uint64_t shardsAt, bool keptShardsOnly = false) {
        complete = true;
        auto rows = read.q(kObjectSql, bucket, key);
        if (rows.empty())
            throw ApiError(404, "object not found");
        // In the object's order of slices. Sorted here rather than by the statement: its sorter cost a
        // small object's download more than the few rows it orders (a missing index sorts first, as in
        // SQL).
        if (rows.size() > 1)
            std::stable_sort(rows.begin(), rows.end(), [](const DbRow& a, const DbRow& b) {
                if (a[11].isNull() || b[11].isNull())
                    return a[11].isNull() && !b[11].isNull();
                return a[11].asInt() < b[11].asInt();
            });
        std::vector<ReadSlice> slices;
        std::uint64_t objectOffset = 0;
        for (const DbRow& r : rows) {
            // A slice counts with its slab only, as it does in the object's record.
            if (r[8].isNull())
                continue;
            const std::span<const DbValue> s(r.data() + 6, 5);
            ReadSlice slice;
            slice.objectOffset = objectOffset;
            slice.slabOffset = static_cast<std::uint64_t>(s[0].asInt());
            slice.length = static_cast<std::uint64_t>(s[1].asInt());
            if (auto slabKey = keyFromBlob(s[3].asBlob()))
                slice.slabKey = *slabKey;
            if (!s[4].isNull()) {
                slice.bufferName = s[4].asText();
            } else if (slice.length > 0) {
                // Only the data shards the slice lies in, with their hosts, in one statement: a small
                // object packed into a slab needs one or two of the slab's sectors, not all of them.
                const std::int64_t firstShard = static_cast<std::int64_t>(slice.slabOffset / kSectorSize);
                const std::int64_t lastShard =
                    static_cast<std::int64_t>((slice.slabOffset + slice.length - 1) / kSectorSize);
                slice.firstShard = static_cast<std::size_t>(firstShard);
                // A small object packed into a slab reads the same sectors as its neighbours: they are
                // looked up once and kept until a table they are read from changes.
                const auto range = std::make_tuple(s[2].asInt(), firstShard, lastShard);
                if (!readShards_.use(shardsAt, range, [&](const auto& shards) { slice.shards = shards; })) {
                    if (keptShardsOnly) {
                        complete = false;
                        return std::vector<ReadSlice>{};
                    }
                    std::int64_t expected = firstShard;
                    for (const auto& row : read.q(kSectorsSql, s[2].asInt(), firstShard, lastShard)) {
                        const std::int64_t index = row[0].asInt();
                        if (index != expected - 1) {
                            // A shard the slab has no sector for ends the list: reading it fails as
                            // missing.
                            if (index != expected)
                                break;
                            Hash256 root{};
                            const Blob r = row[1].asBlob();
                            if (r.size() == root.size())
                                std::memcpy(root.data(), r.data(), root.size());
                            slice.shards.emplace_back(root, std::vector<PublicKey>{});
                            expected += 1;
                        }
                        if (row[2].isNull())
                            continue;
                        PublicKey k{};
                        const Blob b = row[2].asBlob();
                        if (b.size() == k.size()) {
                            std::memcpy(k.data(), b.data(), k.size());
                            slice.shards.back().second.push_back(k);
                        }
                    }
                    readShards_.keep(shardsAt, range, slice.shards);
                }
            }
            objectOffset += slice.length;
            slices.push_back(std::move(slice));
        }
        object = std::move(rows.front());
        return slices;
    };
    // Opens the files of the slices still in slab buffers (many slices may share one: each is opened
    // once); false when one of them is gone.
    auto openBuffers = [&](std::vector<ReadSlice>& slices) {
        std::map<std::string, std::shared_ptr<FileHandle>> open;
        for (ReadSlice& slice : slices) {
            if (slice.bufferName.empty())
                continue;
            auto& file = open[slice.bufferName];
            if (!file)
                file = std::make_shared<FileHandle>(bufferPath(slice.bufferName), O_RDONLY);
            if (file->fd() < 0)
                return false;
            slice.bufferFile = file;
        }
        return true;
    };
    // From a snapshot, beside the writer: a restore's downloads do not wait for a backup's writes, nor
    // hold them up.
    // A download of a small object packed beside others mostly finds its sectors kept: its one
    // statement then needs no transaction around it.
    std::vector<ReadSlice> slices;
    {
        Database::Snapshot once(db_, Database::Snapshot::OneStatement{});
        slices = readSlices(once, once.changesBefore(shardTablesGroup_), true);
    }
    if (!complete) {
        Database::Snapshot read(db_);
        slices = readSlices(read, read.changesBefore(shardTablesGroup_));
    }
    const bool buffered =
        std::any_of(slices.begin(), slices.end(), [](const ReadSlice& s) { return !s.bufferName.empty(); });
    std::unique_lock<std::recursive_mutex> lock;
    if (buffered) {
        // A buffer's file is opened under the lock, and kept open for the read: its upload deletes
        // the file only after the commit that moves the slab to its sectors, which waits for this lock.
        // A file already gone was uploaded after the snapshot began: the object is read again under
        // the lock, where no commit can come between the rows and the files.
        lock = db_.lock();
        if (!openBuffers(slices)) {
            slices = readSlices(db_, db_.watchedChanges(shardTablesGroup_));
            if (!openBuffers(slices))
                for (const ReadSlice& slice : slices)
                    if (!slice.bufferName.empty() && !slice.bufferFile)
                        throw ApiError(500, "couldn't download object: slab buffer " + slice.bufferName +
                                                " is missing");
        }
        lock.unlock();
    }
    return std::make_unique<StoredObjectReader>(*this, static_cast<std::uint64_t>(object[1].asInt()),
                                                object[2].asText(), object[3].asText(),
                                                parseSqlTime(object[4].asText()).value_or(TimePoint{}),
                                                keyFromBlob(object[5].asBlob()), std::move(slices));
}

} // namespace tess::localdaemon
