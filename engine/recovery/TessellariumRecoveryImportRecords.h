#pragma once

// The full object records a recovery checkpoint collects for its bundle, one per retained object. Each
// is several KiB of JSON (mostly its slabs' shard lists, which neighbouring objects share), so a
// hundred thousand of them would hold half a GiB as a list: they are kept LZFSE-compressed as they
// arrive and read back one at a time when the bundle is written.

#include "engine/recovery/TessellariumRecoveryMetadataJSONRecord.h"
#include "platform/base/OwnedDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

namespace compression {
class CompressionStream;
}

class TessellariumRecoveryImportRecords {
public:
    TessellariumRecoveryImportRecords();
    ~TessellariumRecoveryImportRecords();
    TessellariumRecoveryImportRecords(TessellariumRecoveryImportRecords&&) noexcept;
    TessellariumRecoveryImportRecords& operator=(TessellariumRecoveryImportRecords&&) noexcept;

    // From here on each compressed block that fills is written to a file of the list's own in
    // `folder` (opened there without a name, so it goes with the list) and leaves memory; it is read
    // back from there when the list is read. A list kept through a publication's waits for the
    // checkpoint after them is a quarter of a GiB at a million records. Where no such file can be
    // made, or a write fails, the blocks stay in memory. Before the first append only.
    void spillFullBlocksTo(const std::filesystem::path& folder);

    // `metadataJSON` is the record's JSON text as the bundle carries it (Base64 is added when written).
    void append(std::string bucket, std::string key, std::span<const std::uint8_t> metadataJSON);
    // The same, with what `isImportableMetadataJSONText` says of `metadataJSON` judged by the caller
    // (on the worker that made the text, so that a large export's main thread does not read it again).
    void append(std::string bucket, std::string key, std::span<const std::uint8_t> metadataJSON,
                bool importable);
    // Room for `records` records in all whose keys take `keyBytes` together, made at once: a list that
    // a durable wait fills with a tree's records would otherwise move its summaries and keys to doubled
    // room again and again, holding old and new at once each time. Room beyond what is appended is
    // never touched.
    void reserve(std::size_t records, std::size_t keyBytes);
    // After the last append; `forEach` may then run any number of times.
    void finish();
    // Leaves out the first `count` records of a finished list that no reader has taken: from here on
    // the list reads as the records after them (their compressed texts stay in the stream, passed over
    // when it is read). A list kept for another purpose becomes an export's own this way, without a
    // copy of every text beside it.
    void leaveOutFirst(std::size_t count);

    // What validation reads of record `index`, in place in the list (valid while the list is).
    TessellariumRecoveryImportRecordView view(std::size_t index) const;
    std::size_t size() const { return packed_.size() - first_; }
    // Record `index`'s bucket and key (valid while the list is), and whether its text is importable.
    std::string_view bucket(std::size_t index) const;
    std::string_view key(std::size_t index) const;
    bool importable(std::size_t index) const;
    // The compressed stream's size, records left out included.
    std::size_t compressedBytes() const { return compressedBytes_; }

    // Hands out each record as the bundle's list holds it, in the order appended.
    void
    forEach(const std::function<void(const TessellariumRecoveryObjectMetadataJSONRecord&)>& record) const;
    // The same with each record's bucket, key and JSON text as they lie in the list (valid during the
    // call), for a writer that encodes the text itself.
    void forEachText(const std::function<void(std::string_view bucket, std::string_view key,
                                              std::span<const std::uint8_t> json)>& record) const;

    // Reads the JSON texts of a finished list forward, one record at a time, with bounded memory: a
    // record asked for comes after every one asked for before it, and the records between are passed
    // over. Used by one thread at a time.
    class ForwardReader {
    public:
        explicit ForwardReader(std::shared_ptr<const TessellariumRecoveryImportRecords> records);
        // The list's only reader from here on, which gives each compressed block back once it has
        // read past it: a list read once to be copied elsewhere is not held whole beside its copy.
        // Its summaries stay; its texts are read by no other reader afterwards.
        struct GivingBackReadBlocks {};
        ForwardReader(std::shared_ptr<TessellariumRecoveryImportRecords> records, GivingBackReadBlocks);
        ~ForwardReader();
        ForwardReader(const ForwardReader&) = delete;
        ForwardReader& operator=(const ForwardReader&) = delete;

        // The JSON text of record `index` (as appended); valid until the next call.
        std::span<const std::uint8_t> metadataJSON(std::size_t index);

    private:
        std::shared_ptr<const TessellariumRecoveryImportRecords> records_;
        // The same list when the reader gives its blocks back.
        std::shared_ptr<TessellariumRecoveryImportRecords> givingBack_;
        std::unique_ptr<compression::CompressionStream> decoder_;
        // A block read back from the list's file, and which one it is.
        std::vector<std::uint8_t> readBack_;
        std::size_t readBackBlock_ = static_cast<std::size_t>(-1);
        // Where the decoder's next input starts: a block and a place in it.
        std::size_t block_ = 0;
        std::size_t consumed_ = 0;
        std::vector<std::uint8_t> pending_;
        std::size_t offset_ = 0;
        std::size_t next_ = 0;
        bool ended_ = false;
    };

private:
    void store(std::span<const std::uint8_t> bytes, bool final);
    bool isFull(std::size_t block) const;
    std::size_t blockSize(std::size_t block) const;
    // Block `block`'s bytes: in memory, or read back from the file into `readBack`.
    std::span<const std::uint8_t> blockBytes(std::size_t block, std::vector<std::uint8_t>& readBack) const;

    std::unique_ptr<compression::CompressionStream> encoder_;
    // The compressed bytes in blocks of a fixed size, filled in order: a hundred thousand records make
    // tens of MiB, which one growing buffer would hold twice over each time it moved to a larger one
    // (and once more when trimmed at the end), beside the doubled buffer's unused room.
    std::vector<std::vector<std::uint8_t>> blocks_;
    // The blocks written to `spill_` (full ones, at their place in the file), their room in memory gone.
    std::vector<bool> spilled_;
    OwnedDescriptor spill_;
    std::size_t compressedBytes_ = 0;
    // A record's summary without strings of its own: its key is a range of `keys_`, its bucket one of
    // the few `buckets_`. A large tree's hundred thousand records are kept to the export, at the
    // run's largest, where a bucket and a key as strings of their own would cost twice as much.
    struct PackedSummary {
        std::uint64_t keyOffset = 0;
        std::uint32_t keyLength = 0;
        std::uint32_t bucket : 31 = 0;
        std::uint32_t importable : 1 = 0;
    };
    std::vector<PackedSummary> packed_;
    // Not a std::string, whose reserve may double a request.
    std::vector<char> keys_;
    std::vector<std::string> buckets_;
    // The records left out at the front (`leaveOutFirst`).
    std::size_t first_ = 0;
    bool finished_ = false;
    // A reader that gives its blocks back has been made: the texts are its alone.
    bool givenToOneReader_ = false;
};

} // namespace tess
