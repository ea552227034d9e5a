#pragma once

#include "renterd/records/RenterdObjectRecords.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The small rules shared by the object operations: what sits in the daemon's slab buffers, why an
// upload stalls, whether a slab is stored on the network, and the digests of staged files.

// One reading of the slab buffers with one bucket's statistics. The buffered bytes count only sizes
// of zero or more.
struct RenterdSlabBufferReading {
    std::int64_t bufferedBytes = 0;
    std::vector<RenterdSlabBufferResponse> slabBuffers;
    RenterdBackupBucketObjectStatsResponse bucketStats;
    bool operator==(const RenterdSlabBufferReading&) const = default;
};

std::int64_t renterdBufferedBytes(const std::vector<RenterdSlabBufferResponse>& buffers);

// "filename|size|maxSize|complete" per buffer, joined by line feeds; tells two readings apart.
std::string slabBufferFingerprint(const std::vector<RenterdSlabBufferResponse>& buffers);

enum class RenterdUploadStallCause { workerAccountResync, hostPrices, packedSlabUpload };

// The first known stall phrase in the daemon's text (case ignored), none without one.
std::optional<RenterdUploadStallCause> uploadStallCause(std::string_view text);

// The key without any leading or trailing "/" ("" for a key of slashes only).
std::string trimmedRenterdObjectKey(std::string_view key);
// The same, as a view into the key.
std::string_view trimmedRenterdObjectKeyText(std::string_view key);

// Trimmed keys, without duplicates or empty ones, in ascending byte order. The given keys' texts are
// reused.
std::vector<std::string> normalizedRequiredObjectKeys(std::vector<std::string> keys);

// Object keys in order, held in one text with each key's place in it: a durable wait over a large
// snapshot names a million payload keys, which as strings cost a string and a heap block each (about
// 96 bytes for a payload key) where here they cost their text and a place (about 48).
class RenterdObjectKeyList {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        using pointer = void;

        Iterator() = default;
        Iterator(const RenterdObjectKeyList* list, std::size_t index) : list_(list), index_(index) {}
        std::string_view operator*() const { return (*list_)[index_]; }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        Iterator operator++(int)
        {
            auto before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const = default;

    private:
        const RenterdObjectKeyList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    RenterdObjectKeyList() = default;
    // The keys as they are, in their order.
    explicit RenterdObjectKeyList(const std::vector<std::string>& keys);

    std::size_t size() const { return starts_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view operator[](std::size_t index) const
    {
        return std::string_view(text_).substr(starts_[index], starts_[index + 1] - starts_[index]);
    }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

private:
    std::string text_;
    // Key `n` is text_[starts_[n], starts_[n + 1]).
    std::vector<std::uint64_t> starts_{0};
};

// The keys of the objects an operation requires on the network, normalized once and shared by the
// looks that read them: a durable wait over a large snapshot names every payload of it, and each
// look, read ahead or estimate would otherwise hold a copy of its own. Copies share the one list, so a
// coroutine that takes these by value keeps them alive for as long as it runs.
class RenterdRequiredObjectKeys {
public:
    RenterdRequiredObjectKeys() = default;
    RenterdRequiredObjectKeys(std::vector<std::string> keys);
    RenterdRequiredObjectKeys(std::initializer_list<std::string> keys);

    // Whether no key was given at all (a list of empty keys is not empty, though it names nothing).
    bool empty() const { return !given_; }
    // The keys as normalizedRequiredObjectKeys gives them.
    const RenterdObjectKeyList& normalized() const;

private:
    std::shared_ptr<const RenterdObjectKeyList> normalized_;
    bool given_ = false;
};

// A slice whose shards include max(1, minShards) shards with a root and at least one host that
// holds a contract.
bool isNetworkBackedSlab(const RenterdObjectSlabSliceMetadata& slice);
// Slabs present, not empty and every one network-backed.
bool allSlabsAreNetworkBacked(const std::optional<std::vector<RenterdObjectSlabSliceMetadata>>& slabs);

// The record's summary: its size, tag, health and slab count, and whether it is network-backed as the
// two checks above judge it.
RenterdObjectRecordSummary summarizeRenterdObjectRecord(const RenterdObjectMetadata& record);
// A record body's summary with the same results and errors as decodeRenterdJSON's record gives.
RenterdObjectRecordSummary decodeRenterdObjectRecordSummary(std::string_view body);

// The ETag trimmed of blanks and line ends, then of double quotes ("" for none).
std::string trimmedRenterdETag(const std::optional<std::string>& eTag);
// The same, lower-cased: the form in which the direct fallback compares content ETags.
std::string contentETagForComparison(const std::optional<std::string>& eTag);
// 32 hexadecimal digits: the MD5 of the object's bytes, as the daemon gives it for a simple upload.
bool isSimpleContentETag(std::string_view eTag);

// The size of a regular file, status read without following a final link. Anything else throws
// RenterdServiceError requiredObjectPromotionFailed.
std::int64_t directPublicationStagingItemSize(const std::filesystem::path& file);

// The MD5 of the file's bytes in 32 lower-case hexadecimal digits, read 1 MiB at a time. Throws
// std::filesystem::filesystem_error when the file cannot be opened or read.
std::string md5ContentETag(const std::filesystem::path& file);

// Every byte but letters, digits and "-", ".", "_", "~" as %XX.
std::string percentEncodedPathSegment(std::string_view text);

// The total after the last "/" of a Content-Range value ("bytes 0-0/1048576" gives 1048576); none
// when there is none or it is not a decimal number.
std::optional<std::int64_t> contentRangeTotalLength(std::string_view value);

} // namespace tess
