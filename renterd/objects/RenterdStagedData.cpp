/*
 * Turns what the daemon reports, and staged files on disk, into the plain values the object
 * operations decide on. Buffer listings become a byte total or a comparable text, log text becomes
 * a stall cause, and object records become summaries whose network verdict is built up from shard
 * to slab to record. Key lists are trimmed, sorted and packed once, then shared read-only between
 * copies. The functions keep no state between calls, apart from one empty key list that lives for
 * the whole program. Unusable text mostly comes back as an empty value, while file failures throw.
 */
#include "renterd/objects/RenterdStagedData.h"

#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdRoutes.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

constexpr std::size_t kStagedDigestChunk = 1048576;
// From this many keys on, the strings a list of required keys was made of go back to the system at
// once: a walk of the allocator's heap that a handful of keys does not need.
constexpr std::size_t kReleasedKeyListSize = 100000;

// Takes the error from errno, so it has to be called straight after the failed system call, before
// anything else can overwrite it.
[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& file)
{
    throw std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor on every way out.
struct StagedFileDescriptor {
    // -1 means nothing was opened, and the destructor then closes nothing. The struct owns its
    // descriptor, so a copy would close the same number twice.
    int fd = -1;
    ~StagedFileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::int64_t renterdBufferedBytes(const std::vector<RenterdSlabBufferResponse>& buffers)
{
    std::int64_t total = 0;
    // Sizes of 5, -3 and 7 give 12: a negative size does not reduce the total.
    for (const auto& buffer : buffers)
        if (buffer.size > 0)
            total += buffer.size;
    return total;
}

// Buffers are written in the order given, so the same buffers listed in another order give a
// different text.
std::string slabBufferFingerprint(const std::vector<RenterdSlabBufferResponse>& buffers)
{
    std::string text;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (i > 0)
            text += '\n';
        const auto& buffer = buffers[i];
        text += buffer.filename + "|" + std::to_string(buffer.size) + "|" + std::to_string(buffer.maxSize) + "|" +
                (buffer.complete ? "true" : "false");
    }
    return text;
}

std::optional<RenterdUploadStallCause> uploadStallCause(std::string_view text)
{
    // Order here is priority. The table is walked from the top and the first phrase found anywhere
    // in the text wins, wherever it stands there: "failed to upload packed slab: prices expired"
    // gives hostPrices. The watcher picks its waiting time and whether to force a scan from this
    // result, so moving a row can change both. Phrases must be in lower case, because they are
    // sought in the lower-cased text.
    static constexpr std::pair<const char*, RenterdUploadStallCause> kPhrases[] = {
        {"account requires resync", RenterdUploadStallCause::workerAccountResync},
        {"file contract revision parent has invalid merkle proof", RenterdUploadStallCause::workerAccountResync},
        {"failed to broadcast contract revision", RenterdUploadStallCause::workerAccountResync},
        {"prices expired", RenterdUploadStallCause::hostPrices},
        {"prices are invalid", RenterdUploadStallCause::hostPrices},
        {"failed to upload packed slab", RenterdUploadStallCause::packedSlabUpload},
        {"couldn't upload packed slab", RenterdUploadStallCause::packedSlabUpload},
        {"failed to upload object", RenterdUploadStallCause::packedSlabUpload},
        {"couldn't upload object", RenterdUploadStallCause::packedSlabUpload},
    };
    const std::string lower = asciiLowercased(text);
    for (const auto& [phrase, cause] : kPhrases)
        if (lower.find(phrase) != std::string::npos)
            return cause;
    return std::nullopt;
}

// Slashes inside the key stay: for "//a/b/" first is 2 and last is 4, which leaves "a/b". The view
// is valid only as long as the text behind the argument.
std::string_view trimmedRenterdObjectKeyText(std::string_view key)
{
    const auto first = key.find_first_not_of('/');
    if (first == std::string_view::npos)
        return {};
    const auto last = key.find_last_not_of('/');
    return key.substr(first, last - first + 1);
}

std::string trimmedRenterdObjectKey(std::string_view key)
{
    return std::string(trimmedRenterdObjectKeyText(key));
}

std::vector<std::string> normalizedRequiredObjectKeys(std::vector<std::string> keys)
{
    // Sorted in place: a tree of one node per key would cost more than the keys themselves.
    for (auto& key : keys)
        if (key.starts_with('/') || key.ends_with('/'))
            key = trimmedRenterdObjectKey(key);
    // Runs after the trimming, since a key such as "/" becomes empty only there.
    std::erase_if(keys, [](const std::string& key) { return key.empty(); });
    std::sort(keys.begin(), keys.end());
    // std::unique drops only neighbouring duplicates, so it relies on the sort, and the sort on
    // the trimming: "/a" and "a" must already be the same text to end up side by side.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    keys.shrink_to_fit();
    return keys;
}

RenterdObjectKeyList::RenterdObjectKeyList(const std::vector<std::string>& keys)
{
    std::size_t bytes = 0;
    for (const auto& key : keys)
        bytes += key.size();
    text_.reserve(bytes);
    // One entry more than there are keys, because starts_ already holds the leading 0. Keys "ab"
    // and "c" give the text "abc" and the starts 0, 2, 3, so that key 1 is the range from 2 to 3.
    starts_.reserve(keys.size() + 1);
    for (const auto& key : keys) {
        text_ += key;
        starts_.push_back(text_.size());
    }
}

// given_ is set from the list before the body moves it away. It stays true for a list such as
// {"/"}, whose normalized list is empty.
RenterdRequiredObjectKeys::RenterdRequiredObjectKeys(std::vector<std::string> keys)
    : given_(!keys.empty())
{
    if (!given_)
        return;
    {
        // The inner block ends the life of the key strings before relieveMemoryPressure runs;
        // without it they would still be held at that point.
        const auto normalized = normalizedRequiredObjectKeys(std::move(keys));
        normalized_ = std::make_shared<const RenterdObjectKeyList>(normalized);
    }
    // A large snapshot's keys as strings were a heap block each, all freed together just now: their
    // pages go back before the wait that holds the list fills the process with what it reads.
    if (normalized_->size() >= kReleasedKeyListSize)
        relieveMemoryPressure();
}

RenterdRequiredObjectKeys::RenterdRequiredObjectKeys(std::initializer_list<std::string> keys)
    : RenterdRequiredObjectKeys(std::vector<std::string>(keys))
{
}

const RenterdObjectKeyList& RenterdRequiredObjectKeys::normalized() const
{
    // Stands in when no key was given, so callers can iterate without a null check. Otherwise the
    // returned reference lives only as long as some copy of this object holds the list.
    static const RenterdObjectKeyList none;
    return normalized_ ? *normalized_ : none;
}

bool isNetworkBackedSlab(const RenterdObjectSlabSliceMetadata& slice)
{
    const auto& shards = slice.slab.shards;
    if (!shards || shards->empty())
        return false;
    // The floor of 1 matters when minShards is missing or zero: without it a slab with no held
    // shard would pass as 0 >= 0.
    const std::int64_t required = slice.slab.minShards && *slice.slab.minShards > 1 ? *slice.slab.minShards : 1;
    std::int64_t counted = 0;
    for (const auto& shard : *shards) {
        if (!shard.root || shard.root->empty() || !shard.contracts)
            continue;
        // A shard counts once however many hosts hold it. With minShards at 10, nine such shards
        // fail and ten pass.
        const bool held = std::any_of(shard.contracts->begin(), shard.contracts->end(),
                                      [](const auto& host) { return !host.second.empty(); });
        if (held)
            ++counted;
    }
    return counted >= required;
}

bool allSlabsAreNetworkBacked(const std::optional<std::vector<RenterdObjectSlabSliceMetadata>>& slabs)
{
    // The check for an empty list is needed because std::all_of is true for an empty range.
    return slabs && !slabs->empty() && std::all_of(slabs->begin(), slabs->end(), isNetworkBackedSlab);
}

RenterdObjectRecordSummary summarizeRenterdObjectRecord(const RenterdObjectMetadata& record)
{
    RenterdObjectRecordSummary summary;
    summary.size = record.size;
    summary.etag = record.etag;
    summary.health = record.health;
    summary.slabCount = record.slabs ? static_cast<std::int64_t>(record.slabs->size()) : 0;
    // A record of size zero has no bytes to store, so it counts as network-backed even without
    // slabs.
    summary.networkBacked = record.size < 1 || allSlabsAreNetworkBacked(record.slabs);
    return summary;
}

RenterdObjectRecordSummary decodeRenterdObjectRecordSummary(std::string_view body)
{
    // The plain decoder is tried first; when it returns nothing, the full decoder reads the same
    // body again and its errors reach the caller.
    if (auto summary = decodePlainRenterdObjectRecordSummary(body))
        return std::move(*summary);
    return summarizeRenterdObjectRecord(decodeRenterdJSON<RenterdObjectMetadata>(body));
}

std::string trimmedRenterdETag(const std::optional<std::string>& eTag)
{
    if (!eTag)
        return {};
    // Blanks go first, since quotes can only be stripped once they are the outermost characters.
    // Blanks inside the quotes stay.
    std::string text = asciiTrimmed(*eTag);
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

std::string contentETagForComparison(const std::optional<std::string>& eTag)
{
    return asciiLowercased(trimmedRenterdETag(eTag));
}

bool isSimpleContentETag(std::string_view eTag)
{
    // Expects a tag already trimmed: with its quotes it would be 34 characters long and fail.
    // Either letter case passes.
    return eTag.size() == 32 && std::all_of(eTag.begin(), eTag.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::int64_t directPublicationStagingItemSize(const std::filesystem::path& file)
{
    struct stat status {};
    // lstat reports a symbolic link as a link, so even one that points to a regular file is
    // refused. A missing file ends in the same error.
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        throw RenterdServiceError::withText(RenterdServiceError::Kind::requiredObjectPromotionFailed,
                                            "The direct-publication staging item is not a regular file.");
    return static_cast<std::int64_t>(status.st_size);
}

std::string md5ContentETag(const std::filesystem::path& file)
{
    StagedFileDescriptor descriptor;
    descriptor.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor.fd < 0)
        throwFileError("cannot open the staged file", file);
    crypto::Md5 digest;
    std::vector<std::uint8_t> chunk(kStagedDigestChunk);
    for (;;) {
        // A read may return less than a full chunk, so only the counted bytes are hashed; zero
        // marks the end of the file. A read interrupted by a signal is repeated and not treated as
        // a failure.
        const ssize_t count = ::read(descriptor.fd, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("cannot read the staged file", file);
        }
        if (count == 0)
            break;
        digest.update(crypto::ByteView(chunk.data(), static_cast<std::size_t>(count)));
    }
    return crypto::lowerHex(digest.finish());
}

std::string percentEncodedPathSegment(std::string_view text)
{
    return renterdPathComponent(text);
}

std::optional<std::int64_t> contentRangeTotalLength(std::string_view value)
{
    std::string_view last;
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto end = value.find('/', start);
        const auto piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Empty pieces are passed over, so the last piece with text is used. A value without a
        // slash is itself that piece.
        if (!piece.empty())
            last = piece;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (last.empty())
        return std::nullopt;
    std::string_view digits = last;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept "+". The digit check
    // that follows then rejects a second sign, as in "--5", and an unknown total given as "*".
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A number too large for 64 bits gives no value instead of a cut-off one.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return negative ? -magnitude : magnitude;
}

} // namespace tess
