/*
 * Holds a long list of object records as a single LZFSE stream cut into 1 MiB blocks, with keys,
 * bucket numbers and importable flags kept uncompressed beside it for lookup by index. An append
 * frames the record, feeds the encoder and adds a summary, so the position of a summary is also
 * the position of its record in the stream. Full blocks can move to an unnamed file. The order of
 * use is fixed: choose the spill folder, append, finish, leave records out if wanted, then read
 * from the front with forEach or a ForwardReader.
 */
#include "engine/recovery/TessellariumRecoveryImportRecords.h"

#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "platform/base/DescriptorTransfer.h"
#include "platform/compression/CompressionError.h"
#include "platform/compression/CompressionStream.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tess {

using compression::CompressionAlgorithm;
using compression::CompressionError;
using compression::CompressionOperation;

namespace {

// Large enough that the blocks' own records cost nothing, and mapped on its own by the allocator, so
// its unwritten room takes no memory and a freed block goes straight back.
constexpr std::size_t kCompressedBlockBytes = 1024 * 1024;

// Each record is stored as three length-prefixed texts: bucket, key, JSON.
void appendText(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> text)
{
    // The length is written as four bytes, lowest first: 300 becomes 44, 1, 0, 0.
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), text.begin(), text.end());
}

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads one length-prefixed text at `offset`, or answers false when the bytes end first.
bool readText(const std::vector<std::uint8_t>& in, std::size_t& offset, std::span<const std::uint8_t>& text)
{
    // The bounds are tested by subtraction, which cannot wrap while offset stays within the
    // buffer. A false answer leaves offset alone, so the caller can try again from the same place
    // once more bytes have come.
    if (in.size() - offset < 4)
        return false;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(in[offset + static_cast<std::size_t>(i)]) << (8 * i);
    if (in.size() - offset - 4 < size)
        return false;
    // The text is a view into the buffer and lasts only until that buffer is changed.
    text = std::span<const std::uint8_t>(in.data() + offset + 4, size);
    offset += 4 + size;
    return true;
}

off_t blockOffset(std::size_t block)
{
    // Only full blocks are written to the file, so the index alone gives the place: block 3 starts
    // at byte 3145728.
    return static_cast<off_t>(block * kCompressedBlockBytes);
}

std::string_view viewOf(std::span<const std::uint8_t> bytes)
{
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace

TessellariumRecoveryImportRecords::TessellariumRecoveryImportRecords()
{
    try {
        // One encoder serves the list until finish, so the blocks are slices of one stream and
        // cannot be decoded on their own.
        encoder_ =
            compression::makeCompressionStream(CompressionOperation::encode, CompressionAlgorithm::lzfse);
    } catch (const CompressionError&) {
        throwRecoveryCodecInitializationFailure();
    }
}

TessellariumRecoveryImportRecords::~TessellariumRecoveryImportRecords() = default;
TessellariumRecoveryImportRecords::TessellariumRecoveryImportRecords(
    TessellariumRecoveryImportRecords&&) noexcept = default;
TessellariumRecoveryImportRecords&
TessellariumRecoveryImportRecords::operator=(TessellariumRecoveryImportRecords&&) noexcept = default;

void TessellariumRecoveryImportRecords::spillFullBlocksTo(const std::filesystem::path& folder)
{
    // With the first record the encoder may already have filled blocks in memory, so the choice is
    // refused from then on.
    if (!packed_.empty() || finished_)
        throw std::logic_error("A record list chooses where its blocks go before its first record.");
    // O_TMPFILE makes a file without a name, which vanishes when its descriptor closes. If the
    // open fails, store finds no valid file and keeps the blocks in memory.
    spill_.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

bool TessellariumRecoveryImportRecords::isFull(std::size_t block) const
{
    // A spilled block has given up its memory and its vector is empty, so the flag has to be asked
    // before the size.
    return spilled_[block] || blocks_[block].size() == kCompressedBlockBytes;
}

std::size_t TessellariumRecoveryImportRecords::blockSize(std::size_t block) const
{
    return spilled_[block] ? kCompressedBlockBytes : blocks_[block].size();
}

std::span<const std::uint8_t>
TessellariumRecoveryImportRecords::blockBytes(std::size_t block, std::vector<std::uint8_t>& readBack) const
{
    // A block in memory is returned as a view of the list itself. A spilled one is read into
    // readBack, and the view then lasts only until that buffer is used again.
    if (!spilled_[block])
        return blocks_[block];
    readBack.resize(kCompressedBlockBytes);
    if (!transferWholeAt(spill_.get(), readBack.data(), readBack.size(), blockOffset(block), false))
        throw std::system_error(errno, std::generic_category(),
                                "Could not read the recovery records back from their file");
    return readBack;
}

void TessellariumRecoveryImportRecords::store(std::span<const std::uint8_t> bytes, bool final)
{
    // A block that has filled goes to the file, when the list has one; a failed write keeps it, and
    // every later block, in memory.
    const auto spillFull = [this] {
        const std::size_t last = blocks_.size() - 1;
        if (!spill_.valid() || blocks_[last].size() != kCompressedBlockBytes)
            return;
        auto& block = blocks_[last];
        if (!transferWholeAt(spill_.get(), block.data(), block.size(), blockOffset(last), true)) {
            spill_.reset();
            return;
        }
        // Swapping with an empty vector frees the memory at once; clear() would keep the whole
        // capacity.
        std::vector<std::uint8_t>().swap(block);
        spilled_[last] = true;
    };
    try {
        compression::processAll(*encoder_, bytes, final, [&](std::span<const std::uint8_t> piece) {
            // A piece may cross a block boundary: a block holding 1048000 bytes takes 576 of a
            // 1000-byte piece, and the other 424 start the next block.
            while (!piece.empty()) {
                // A block is opened only when there are bytes to put in it, so the list never ends
                // in an empty one. spilled_ grows along with blocks_ because both are read by the
                // same index.
                if (blocks_.empty() || isFull(blocks_.size() - 1)) {
                    blocks_.emplace_back();
                    blocks_.back().reserve(kCompressedBlockBytes);
                    spilled_.push_back(false);
                }
                auto& block = blocks_.back();
                const std::size_t n = std::min(piece.size(), kCompressedBlockBytes - block.size());
                block.insert(block.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
                compressedBytes_ += n;
                piece = piece.subspan(n);
                spillFull();
            }
        });
    } catch (const CompressionError&) {
        throwRecoveryCodecProcessingFailure();
    }
}

void TessellariumRecoveryImportRecords::append(std::string bucket, std::string key,
                                               std::span<const std::uint8_t> metadataJSON)
{
    // What `summarizeImportRecord` says of the record the bundle will carry, read from its text.
    const bool importable = isImportableMetadataJSONText(metadataJSON);
    append(std::move(bucket), std::move(key), metadataJSON, importable);
}

void TessellariumRecoveryImportRecords::append(std::string bucket, std::string key,
                                               std::span<const std::uint8_t> metadataJSON, bool importable)
{
    if (finished_)
        throw std::logic_error("A finished record list takes no more records.");
    // Refused before anything is stored, so that the list's texts and summaries stay in step.
    if (key.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("A record's key is longer than a record list takes.");
    std::vector<std::uint8_t> frame;
    // The 12 extra bytes are the three four-byte lengths.
    frame.reserve(metadataJSON.size() + bucket.size() + key.size() + 12);
    appendText(frame, bytesOf(bucket));
    appendText(frame, bytesOf(key));
    appendText(frame, metadataJSON);
    // The encoder may hold these bytes back, so the blocks need not contain the record yet; the
    // final flag in finish brings out the rest.
    store(frame, false);
    // Records come in one bucket or a handful: the last one is almost always theirs.
    auto place = buckets_.size();
    if (!buckets_.empty() && buckets_.back() == bucket)
        place = buckets_.size() - 1;
    else
        place = static_cast<std::size_t>(std::find(buckets_.begin(), buckets_.end(), bucket) - buckets_.begin());
    // A search without a match gives the size of the list, which is the very index the new bucket
    // is about to get: with two buckets known, an unknown one becomes number 2.
    if (place == buckets_.size()) {
        if (place >= (std::size_t{1} << 31))
            throw std::length_error("A record list takes fewer buckets.");
        buckets_.push_back(std::move(bucket));
    }
    PackedSummary summary;
    // The offset is taken before the key is added. After the key "ab", the key "cde" gets offset 2
    // and length 3.
    summary.keyOffset = keys_.size();
    summary.keyLength = static_cast<std::uint32_t>(key.size());
    summary.bucket = static_cast<std::uint32_t>(place);
    summary.importable = importable ? 1 : 0;
    keys_.insert(keys_.end(), key.begin(), key.end());
    packed_.push_back(summary);
}

TessellariumRecoveryImportRecordView TessellariumRecoveryImportRecords::view(std::size_t index) const
{
    return {bucket(index), key(index), importable(index)};
}

std::string_view TessellariumRecoveryImportRecords::bucket(std::size_t index) const
{
    // Indexes count from the first record not left out: after two are left out, index 0 means the
    // third one appended. at() throws on an index past the end. The view points into the list's
    // own text, so a later append can make it invalid.
    return buckets_[packed_.at(first_ + index).bucket];
}

std::string_view TessellariumRecoveryImportRecords::key(std::size_t index) const
{
    const auto& record = packed_.at(first_ + index);
    return std::string_view(keys_.data() + record.keyOffset, record.keyLength);
}

bool TessellariumRecoveryImportRecords::importable(std::size_t index) const
{
    return packed_.at(first_ + index).importable != 0;
}

void TessellariumRecoveryImportRecords::reserve(std::size_t records, std::size_t keyBytes)
{
    // A finished list takes no more records, so room set aside now would never be used.
    if (finished_)
        return;
    packed_.reserve(records);
    keys_.reserve(keyBytes);
}

void TessellariumRecoveryImportRecords::finish()
{
    if (finished_)
        return;
    // The empty final input makes the encoder write out what it still holds and close the stream.
    // finished_ is set only afterwards, so a failure here leaves the list unfinished and readers
    // go on refusing it.
    store({}, true);
    encoder_.reset();
    finished_ = true;
}

void TessellariumRecoveryImportRecords::leaveOutFirst(std::size_t count)
{
    if (!finished_ || givenToOneReader_)
        throw std::logic_error("Records are left out of a finished list that no reader has taken.");
    if (count > size())
        throw std::out_of_range("A record list leaves out no more records than it holds.");
    // Nothing is removed: the records stay in the stream and the readers decode past them. Calls
    // add up, so leaving out 2 and then 3 hides the first 5.
    first_ += count;
}

void TessellariumRecoveryImportRecords::forEach(
    const std::function<void(const TessellariumRecoveryObjectMetadataJSONRecord&)>& record) const
{
    // The texts handed over are views into a decoding buffer that soon changes, so the record gets
    // copies of its own.
    forEachText([&record](std::string_view bucket, std::string_view key, std::span<const std::uint8_t> json) {
        record({std::string(bucket), std::string(key), engine::encodeBase64(json)});
    });
}

void TessellariumRecoveryImportRecords::forEachText(
    const std::function<void(std::string_view bucket, std::string_view key,
                             std::span<const std::uint8_t> json)>& record) const
{
    if (!finished_ || givenToOneReader_)
        throw std::logic_error(
            "The record list is read only once it is finished, and not after a reader took its texts.");
    // Each call has a decoder of its own and starts at the first block, so a finished list can be
    // gone through more than once.
    std::unique_ptr<compression::CompressionStream> decoder;
    try {
        decoder =
            compression::makeCompressionStream(CompressionOperation::decode, CompressionAlgorithm::lzfse);
    } catch (const CompressionError&) {
        throwRecoveryCodecInitializationFailure();
    }
    std::vector<std::uint8_t> pending;
    std::size_t offset = 0;
    std::size_t handed = 0;
    const auto handOut = [&] {
        for (;;) {
            // The position moves on only when all three texts are complete. A record cut by the
            // end of a decoded piece stays in pending and is tried again when the next piece has
            // been added.
            std::size_t at = offset;
            std::span<const std::uint8_t> bucket, key, json;
            if (!readText(pending, at, bucket) || !readText(pending, at, key) || !readText(pending, at, json))
                break;
            // Left-out records still have to be decoded and counted, as the stream can be read
            // only from its start.
            if (handed >= first_)
                record(viewOf(bucket), viewOf(key), json);
            ++handed;
            offset = at;
        }
        // Only the start of a record is left over; moving it down keeps the buffer at about one step.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
    };
    const auto take = [&](std::span<const std::uint8_t> piece) {
        pending.insert(pending.end(), piece.begin(), piece.end());
        handOut();
    };
    std::vector<std::uint8_t> readBack;
    try {
        // Without blocks the loop below would not run at all, so the decoder gets its final flag
        // here.
        if (blocks_.empty())
            compression::processAll(*decoder, {}, true, take);
        // readBack is reused from block to block, so at most one spilled block is back in memory
        // at a time.
        for (std::size_t block = 0; block < blocks_.size(); ++block)
            compression::processAll(*decoder, blockBytes(block, readBack), block + 1 == blocks_.size(), take);
    } catch (const CompressionError&) {
        throwRecoveryCodecProcessingFailure();
    }
    // The count includes the left-out records, hence packed_.size() and not size(). By this point
    // the callback has already received the complete records, so a caller must not treat them as
    // final until this function returns.
    if (!pending.empty() || handed != packed_.size())
        throwRecoveryCodecProcessingFailure();
}

TessellariumRecoveryImportRecords::ForwardReader::ForwardReader(
    std::shared_ptr<const TessellariumRecoveryImportRecords> records)
    : records_(std::move(records))
{
    // The null test comes first because the others look inside the list.
    if (!records_ || !records_->finished_ || records_->givenToOneReader_)
        throw std::logic_error(
            "The record list is read only once it is finished, and not after a reader took its texts.");
    try {
        decoder_ =
            compression::makeCompressionStream(CompressionOperation::decode, CompressionAlgorithm::lzfse);
    } catch (const CompressionError&) {
        throwRecoveryCodecInitializationFailure();
    }
}

TessellariumRecoveryImportRecords::ForwardReader::ForwardReader(
    std::shared_ptr<TessellariumRecoveryImportRecords> records, GivingBackReadBlocks)
    : ForwardReader(std::shared_ptr<const TessellariumRecoveryImportRecords>(records))
{
    // The other constructor has run its checks and opened the decoder by now, so a failure there
    // leaves the list unmarked. Once marked, the list refuses further readers, forEach and
    // leaveOutFirst, because its blocks are freed as this reader moves along.
    givingBack_ = std::move(records);
    givingBack_->givenToOneReader_ = true;
}

TessellariumRecoveryImportRecords::ForwardReader::~ForwardReader() = default;

std::span<const std::uint8_t>
TessellariumRecoveryImportRecords::ForwardReader::metadataJSON(std::size_t index)
{
    // The reader counts the records in the stream, the left-out ones included.
    index += records_->first_;
    // Indexes may skip ahead but not go back: after record 0, asking for 3 decodes and drops 1 and
    // 2, and asking for 1 then throws.
    if (index < next_ || index >= records_->packed_.size())
        throw std::logic_error("A forward reader reads each record once, in the order appended.");
    constexpr std::size_t kStep = 65536;
    const auto& blocks = records_->blocks_;
    for (;;) {
        // Records already decoded are used up first; more is decoded only when no complete one is
        // left.
        std::size_t at = offset_;
        std::span<const std::uint8_t> bucket, key, json;
        if (readText(pending_, at, bucket) && readText(pending_, at, key) && readText(pending_, at, json)) {
            offset_ = at;
            // The returned view points into pending_, so it lasts only until the next call.
            if (next_++ == index)
                return json;
            continue;
        }
        // The summaries promise this record, so a stream that has ended without it is damaged.
        if (ended_)
            throwRecoveryCodecProcessingFailure();
        // Only the start of a record is left over: it moves down before more is decoded behind it.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
        const std::size_t held = pending_.size();
        // Room for one step is added behind the leftover bytes, and the resize after decoding cuts
        // it back to what was produced.
        pending_.resize(held + kStep);
        try {
            // A block read to its end gives way to the next; the last is the final input.
            while (block_ + 1 < blocks.size() && consumed_ == records_->blockSize(block_)) {
                // Earlier blocks are never visited again, so the memory of one that has been read
                // can go. The last block is not freed here.
                if (givingBack_)
                    std::vector<std::uint8_t>().swap(givingBack_->blocks_[block_]);
                ++block_;
                consumed_ = 0;
            }
            const bool last = block_ + 1 >= blocks.size();
            std::span<const std::uint8_t> input;
            if (block_ < blocks.size()) {
                // One block usually takes many steps of 65536 bytes, so readBackBlock_ remembers
                // which spilled block is in readBack_ and spares reading it from the file again at
                // each step.
                if (!records_->spilled_[block_])
                    input = blocks[block_];
                else if (readBackBlock_ == block_)
                    input = readBack_;
                else {
                    input = records_->blockBytes(block_, readBack_);
                    readBackBlock_ = block_;
                }
                input = input.subspan(consumed_);
            }
            const auto step = decoder_->process(input, std::span<std::uint8_t>(pending_).subspan(held), last);
            consumed_ += step.consumed;
            pending_.resize(held + step.produced);
            // The end is only noted: the next pass still takes the records just decoded. A step
            // that neither consumes nor produces counts as the end too, since repeating it would
            // loop forever.
            if (step.status == compression::CompressionStatus::end)
                ended_ = true;
            else if (step.consumed == 0 && step.produced == 0)
                ended_ = true;
        } catch (const CompressionError&) {
            throwRecoveryCodecProcessingFailure();
        }
    }
}

} // namespace tess
