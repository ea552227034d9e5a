// Opening a stored object for reading.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "local-daemon/StoredObjectReader.h"

#include <cstring>

namespace tess::localdaemon {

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
    // Many slices may share a buffer: each file is opened once.
    std::map<std::string, std::shared_ptr<FileHandle>> openBuffers;
    std::uint64_t objectOffset = 0;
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
        if (!s[4].isNull()) {
            // Opened under the database lock: the buffer's upload deletes the file only after its
            // commit, which waits for this lock, so the file is still there.
            slice.bufferName = s[4].asText();
            auto& open = openBuffers[slice.bufferName];
            if (!open)
                open = std::make_shared<FileHandle>(bufferPath(slice.bufferName), O_RDONLY);
            slice.bufferFile = open;
            if (slice.bufferFile->fd() < 0)
                throw ApiError(500,
                               "couldn't download object: slab buffer " + slice.bufferName + " is missing");
        } else {
            for (const auto& sector : db_.q(
                     "SELECT id, root FROM sectors WHERE db_slab_id = ? ORDER BY slab_index", s[2].asInt())) {
                Hash256 root{};
                const Blob r = sector[1].asBlob();
                if (r.size() == root.size())
                    std::memcpy(root.data(), r.data(), root.size());
                std::vector<PublicKey> hosts;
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
