#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tess {

// A list of snapshot entries held as bytes, for a list that is only read while a large tree's other
// records are at their largest (a publication's manifest while its snapshot becomes durable): each
// entry's numbers as variable-length integers, its payload key and checksum as the 16 and 32 bytes
// their digits spell, its path as what differs from the path before it (a full path every
// few entries, so that any entry is read without reading the list from its start), and no heap block
// of its own. A small file's entry takes about 150 bytes instead of the 176 of its record and the
// heap block of its path. Every entry reads back equal to the one added; the list is read from any
// number of threads once it is made.
class BackupEnginePackedSnapshotEntries {
public:
    BackupEnginePackedSnapshotEntries();
    BackupEnginePackedSnapshotEntries(BackupEnginePackedSnapshotEntries&&) noexcept;
    BackupEnginePackedSnapshotEntries& operator=(BackupEnginePackedSnapshotEntries&&) noexcept;
    ~BackupEnginePackedSnapshotEntries();

    // The entries of `entries`, in their order; `entries` is emptied as they are packed, each entry's
    // own heap blocks and the pages of its record let go of as it is, so that the list is never held
    // twice over. `entries` is of no use once this has begun, even where it fails.
    static BackupEnginePackedSnapshotEntries taking(std::vector<BackupEngineSnapshotEntry>& entries);

    void add(const BackupEngineSnapshotEntry& entry);
    std::size_t size() const { return offsets_.size(); }
    bool empty() const { return offsets_.empty(); }

    // Reads entries one at a time into an entry of its own, reusing its room: the reference answered
    // stays valid until the next read. One reader per thread; reading the entries in order costs no
    // more than reading each once.
    class Reader {
    public:
        explicit Reader(const BackupEnginePackedSnapshotEntries& entries) : entries_(&entries) {}
        const BackupEngineSnapshotEntry& operator()(std::size_t index);

    private:
        const BackupEnginePackedSnapshotEntries* entries_;
        BackupEngineSnapshotEntry entry_;
        std::size_t last_ = 0;
        bool hasLast_ = false;
    };

private:
    friend class Reader;
    const std::uint8_t* bytesOf(std::size_t index) const;
    // Decodes entry `index` into `into`, whose path holds entry `index - 1`'s when `pathBefore`.
    void read(std::size_t index, BackupEngineSnapshotEntry& into, bool pathBefore) const;

    struct Chunk {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
        std::size_t capacity = 0;
    };
    std::vector<Chunk> chunks_;
    // Each entry's place: its chunk in the high 24 bits, its offset in that chunk in the low 40.
    std::vector<std::uint64_t> offsets_;
    std::string previousPath_;
    std::vector<std::uint8_t> scratch_;
};

} // namespace tess
