#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "engine/recovery/TessellariumRecoveryImportValidation.h"
#include "engine/recovery/TessellariumRecoverySealing.h"
#include "platform/EventLoop.h"
#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
#include "platform/base/SerialExchangePlacement.h"
#include "platform/compression/CompressionError.h"
#include "platform/compression/LzfsePieces.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tess::TessellariumRecoveryBundleEncoding {

using compression::CompressionAlgorithm;
using compression::CompressionError;
using compression::CompressionOperation;
using compression::CompressionStatus;

namespace {

[[noreturn]] void failBundleEncoding(const std::string& message)
{
    throw BackupEngineError::stageFailed("Recovery bundle encoding", message);
}

[[noreturn]] void failBundleDecoding(const std::string& message)
{
    throw BackupEngineError::stageFailed("Recovery bundle decoding", message);
}

bool isBase64Letter(char c)
{
    return c == '+' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::unique_ptr<compression::CompressionStream> openBundleStream(CompressionOperation operation)
{
    try {
        return compression::makeCompressionStream(operation, CompressionAlgorithm::lzfse);
    } catch (const CompressionError&) {
        throwRecoveryCodecInitializationFailure();
    }
}

// Fills the slice as far as the reader goes; short only at the database's end.
std::size_t readDatabaseSlice(const DatabaseReader& reader, std::span<std::uint8_t> slice)
{
    std::size_t filled = 0;
    while (filled < slice.size()) {
        const std::size_t n = reader(slice.subspan(filled));
        if (n == 0)
            break;
        filled += n;
    }
    return filled;
}

// The SHA-256 of a long stream, taken on a thread of its own from the pieces handed to it in their
// order: a bundle's plain text runs to hundreds of MB, and hashing it where it is made or read took as
// long as the rest of that thread's work. At most `kPiecesAhead` pieces wait for the hash.
class Sha256Beside {
public:
    using Piece = std::shared_ptr<const std::vector<std::uint8_t>>;

    Sha256Beside() : thread_(startThreadOutsideHold([this] { run(); })) {}
    ~Sha256Beside() { end(); }
    Sha256Beside(const Sha256Beside&) = delete;
    Sha256Beside& operator=(const Sha256Beside&) = delete;

    // A piece that is not written again: hashed where it lies.
    void add(Piece piece)
    {
        if (piece->empty())
            return;
        std::unique_lock lock(mutex_);
        roomFreed_.wait(lock, [this] { return waiting_.size() < kPiecesAhead; });
        waiting_.push_back(std::move(piece));
        lock.unlock();
        pieceAdded_.notify_one();
    }

    // Bytes that are written again after this: gathered into pieces of their own first.
    void add(std::span<const std::uint8_t> bytes)
    {
        while (!bytes.empty()) {
            if (gathering_.capacity() < kGatheredBytes)
                gathering_.reserve(kGatheredBytes);
            const std::size_t n = std::min(bytes.size(), kGatheredBytes - gathering_.size());
            gathering_.insert(gathering_.end(), bytes.begin(),
                              bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(n);
            if (gathering_.size() == kGatheredBytes)
                add(std::make_shared<const std::vector<std::uint8_t>>(std::exchange(gathering_, {})));
        }
    }

    // The lower-case hexadecimal digest of every byte added, once all of them are hashed.
    std::string finish()
    {
        if (!gathering_.empty())
            add(std::make_shared<const std::vector<std::uint8_t>>(std::exchange(gathering_, {})));
        end();
        if (failure_)
            std::rethrow_exception(failure_);
        return crypto::lowerHex(hash_.finish());
    }

private:
    static constexpr std::size_t kPiecesAhead = 8;
    static constexpr std::size_t kGatheredBytes = std::size_t(1) << 20;

    void run()
    {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                pieceAdded_.wait(lock, [this] { return !waiting_.empty() || ended_; });
                if (waiting_.empty())
                    return;
                piece = std::move(waiting_.front());
                waiting_.pop_front();
            }
            roomFreed_.notify_one();
            if (failure_)
                continue;
            try {
                hash_.update(crypto::ByteView(piece->data(), piece->size()));
            } catch (...) {
                failure_ = std::current_exception();
            }
        }
    }

    void end()
    {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        pieceAdded_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    std::mutex mutex_;
    std::condition_variable pieceAdded_;
    std::condition_variable roomFreed_;
    std::deque<Piece> waiting_;
    bool ended_ = false;
    // The hashing thread's own until it is joined.
    crypto::Sha256 hash_;
    std::exception_ptr failure_;
    // The adding thread's own.
    std::vector<std::uint8_t> gathering_;
    std::thread thread_;
};

// The plain text goes to the compressor on a thread of its own as it is written: writing the text (the
// records read back from their own stream, their Base64) and compressing it took about as long each,
// one after the other. That thread counts and hashes the text and cuts it into pieces that the shared
// workers encode side by side, each on its own (`lzfseEncodeInPieces`): one encoder over a large
// bundle's text was the longest step of a checkpoint. The pieces' blocks follow one another in the
// text's order, closed by one end-of-stream marker, so the stream is one LZFSE stream as before, which
// any decoder reads; its bytes depend on the text alone.
class PlainTextCompressor {
public:
    PlainTextCompressor(const ByteSink& output, std::stop_token stop)
        : output_(output), stop_(std::move(stop)), thread_(startThreadOutsideHold([this] { compress(); }))
    {
    }
    ~PlainTextCompressor() { (void)stop(); }
    PlainTextCompressor(const PlainTextCompressor&) = delete;
    PlainTextCompressor& operator=(const PlainTextCompressor&) = delete;

    void feed(std::span<const std::uint8_t> bytes)
    {
        {
            std::unique_lock lock(mutex_);
            roomFreed_.wait(lock, [this] { return queue_.size() < kPiecesAhead || failure_; });
            if (failure_)
                std::rethrow_exception(failure_);
            queue_.push_back(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
        }
        pieceAdded_.notify_one();
    }
    void feed(std::string_view text) { feed(crypto::bytesOf(text)); }

    // After the last piece, or when the writing failed: every piece written is compressed and the
    // stream closed, and what the compression threw comes back (it came first when one thread did both).
    std::exception_ptr stop()
    {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        pieceAdded_.notify_one();
        if (thread_.joinable())
            thread_.join();
        return failure_;
    }

    // After `stop` gave no failure: the plain text's size and digest.
    CompressedOutput finish() { return {{}, count_, hash_.finish()}; }

private:
    // Pieces of a few hundred KiB each, as the writer hands them out.
    static constexpr std::size_t kPiecesAhead = 4;
    // Pieces encoded at once, the compressing thread among them: each holds its input and its blocks
    // (about 4 MiB at the default piece size), beside the export's own buffers at the checkpoint's
    // largest.
    static constexpr std::size_t kEncodedPiecesAtOnce = 4;

    void compress()
    {
        auto settings = compression::defaultLzfsePieceSettings();
        settings.piecesAtOnce = std::min(settings.piecesAtOnce, kEncodedPiecesAtOnce);
        std::exception_ptr failure;
        try {
            compression::lzfseEncodeInPieces([this](std::span<std::uint8_t> into) { return read(into); },
                                             [this](std::span<const std::uint8_t> blocks) { hand(blocks); },
                                             settings);
        } catch (const CompressionError&) {
            try {
                throwRecoveryCodecProcessingFailure();
            } catch (...) {
                failure = std::current_exception();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            return;
        {
            const std::lock_guard lock(mutex_);
            failure_ = failure;
            queue_.clear();
        }
        roomFreed_.notify_all();
    }

    // A piece's blocks go out a stream step at a time, as one encoder's output went.
    void hand(std::span<const std::uint8_t> blocks)
    {
        while (!blocks.empty()) {
            throwIfCancelled(stop_);
            const auto step = blocks.first(std::min(blocks.size(), kStreamStepBytes));
            output_(step);
            blocks = blocks.subspan(step.size());
        }
    }

    // Fills `into` from the written pieces, short only once the writing has ended.
    std::size_t read(std::span<std::uint8_t> into)
    {
        std::size_t filled = 0;
        while (filled < into.size()) {
            throwIfCancelled(stop_);
            if (taken_ == current_->size()) {
                {
                    std::unique_lock lock(mutex_);
                    pieceAdded_.wait(lock, [this] { return !queue_.empty() || ended_; });
                    if (queue_.empty())
                        break;
                    current_ = std::move(queue_.front());
                    queue_.pop_front();
                }
                taken_ = 0;
                roomFreed_.notify_one();
                count(current_->size());
                hash_.add(current_);
            }
            const std::size_t n = std::min(into.size() - filled, current_->size() - taken_);
            std::copy_n(current_->begin() + static_cast<std::ptrdiff_t>(taken_), n,
                        into.begin() + static_cast<std::ptrdiff_t>(filled));
            taken_ += n;
            filled += n;
        }
        return filled;
    }

    void count(std::size_t bytes)
    {
        if (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - count_) < bytes)
            throw BackupEngineError::withText(
                BackupEngineError::Kind::manifestCompressionFailed,
                "Tessellarium recovery payload size overflowed while it was being "
                "encoded.");
        count_ += static_cast<std::int64_t>(bytes);
    }

    const ByteSink& output_;
    std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable pieceAdded_;
    std::condition_variable roomFreed_;
    std::deque<Sha256Beside::Piece> queue_;
    bool ended_ = false;
    std::exception_ptr failure_;
    // The compressing thread's own: the piece it reads from and how far.
    Sha256Beside::Piece current_ = std::make_shared<const std::vector<std::uint8_t>>();
    std::size_t taken_ = 0;
    // Fed by the compressing thread with the pieces it takes, in their order.
    Sha256Beside hash_;
    std::int64_t count_ = 0;
    std::thread thread_;
};

void feedDatabaseBase64Slice(PlainTextCompressor& feeder, std::span<const std::uint8_t> slice)
{
    engine::Bytes escaped;
    appendBase64JSONStringText(escaped, slice);
    feeder.feed(escaped);
}

} // namespace

namespace {

CompressedOutput compressBundle(const TessellariumRecoveryBundle& bundle, const DatabaseReader* database,
                                const ByteSink& output, std::stop_token stop,
                                const TessellariumRecoveryImportRecords* importRecords,
                                TessellariumRecoveryBundleDatabaseField::Mode withoutDatabase,
                                const DatabaseAtItsField& databaseAtItsField = {})
{
    throwIfCancelled(stop);
    std::vector<std::uint8_t> slice;
    std::size_t sliceBytes = 0;
    const auto readHead = [&] {
        slice.resize(kDatabaseSliceBytes);
        sliceBytes = readDatabaseSlice(*database, slice);
        if (sliceBytes < kSQLiteHeaderText.size() ||
            !std::equal(kSQLiteHeaderText.begin(), kSQLiteHeaderText.end(), slice.begin(),
                        [](char c, std::uint8_t b) { return std::uint8_t(c) == b; }))
            failBundleEncoding("The Ziz3 Oreve metadata database is missing its SQLite header.");
    };
    if (database)
        readHead();
    throwIfCancelled(stop);
    PlainTextCompressor feeder(output, stop);
    TessellariumRecoveryBundleDatabaseField field{withoutDatabase, {}, {}};
    if (databaseAtItsField && !database) {
        // Known only at the field: the text before it is the same whether it is carried or not.
        field.carriedAtItsPlace = [&] {
            database = databaseAtItsField();
            throwIfCancelled(stop);
            if (!database)
                return false;
            readHead();
            return true;
        };
    }
    if (database || field.carriedAtItsPlace) {
        field.mode = TessellariumRecoveryBundleDatabaseField::Mode::streamed;
        // Each slice is a multiple of three bytes, so the Base64 texts of the slices join into the
        // Base64 of the whole database.
        field.writeValue = [&] {
            while (sliceBytes > 0) {
                feedDatabaseBase64Slice(feeder, std::span<const std::uint8_t>(slice.data(), sliceBytes));
                if (sliceBytes < kDatabaseSliceBytes)
                    break;
                sliceBytes = readDatabaseSlice(*database, slice);
            }
        };
    }
    try {
        writeTessellariumRecoveryBundle(
            bundle, importRecords, [&feeder](std::span<const std::uint8_t> piece) { feeder.feed(piece); },
            field);
    } catch (...) {
        if (const auto earlier = feeder.stop())
            std::rethrow_exception(earlier);
        throw;
    }
    if (const auto failure = feeder.stop())
        std::rethrow_exception(failure);
    return feeder.finish();
}

// The whole stream in memory, the database read from a span.
CompressedOutput compressToMemory(const TessellariumRecoveryBundle& bundle,
                                  std::optional<std::span<const std::uint8_t>> database, std::stop_token stop,
                                  const TessellariumRecoveryImportRecords* importRecords,
                                  TessellariumRecoveryBundleDatabaseField::Mode withoutDatabase,
                                  std::size_t room = 0)
{
    // `room` bytes stand in front of the stream.
    std::vector<std::uint8_t> data(room);
    const ByteSink sink = [&](std::span<const std::uint8_t> piece) { data.insert(data.end(), piece.begin(), piece.end()); };
    const DatabaseReader reader = database ? databaseReaderOf(*database) : DatabaseReader{};
    auto result = compressBundle(bundle, database ? &reader : nullptr, sink, std::move(stop), importRecords,
                                 withoutDatabase);
    result.data = std::move(data);
    return result;
}

} // namespace

DatabaseReader databaseReaderOf(std::span<const std::uint8_t> database)
{
    return [database, offset = std::size_t(0)](std::span<std::uint8_t> into) mutable {
        const std::size_t n = std::min(into.size(), database.size() - offset);
        std::copy_n(database.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
        offset += n;
        return n;
    };
}

CompressedOutput compressStreaming(const TessellariumRecoveryBundle& bundle, const DatabaseReader* database,
                                   const ByteSink& output, std::stop_token stop,
                                   const TessellariumRecoveryImportRecords* importRecords)
{
    return compressBundle(bundle, database, output, std::move(stop), importRecords,
                          TessellariumRecoveryBundleDatabaseField::Mode::asHeld);
}

CompressedOutput compress(const TessellariumRecoveryBundle& bundle,
                          std::optional<std::span<const std::uint8_t>> database, std::stop_token stop)
{
    return compressToMemory(bundle, database, std::move(stop), nullptr,
                            TessellariumRecoveryBundleDatabaseField::Mode::asHeld);
}

struct StreamingDecoder::State {
    ByteSink databaseSink;
    std::stop_token stop;
    std::unique_ptr<compression::CompressionStream> stream = openBundleStream(CompressionOperation::decode);
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kStreamStepBytes);
    bool ended = false;

    std::string pending;
    std::string jsonData;
    // After the field: the last characters written (a marker split across steps), and whether the
    // marker appeared again, which makes the field ambiguous.
    std::string afterFieldTail;
    bool markerAfterField = false;

    void appendAfterField(std::string_view text)
    {
        const std::string window = afterFieldTail + std::string(text);
        if (window.find(kKeyMarker) != std::string::npos)
            markerAfterField = true;
        const std::size_t keep = kKeyMarker.size() - 1;
        afterFieldTail = window.size() > keep ? window.substr(window.size() - keep) : window;
        jsonData += text;
    }
    bool inField = false;
    bool valueStarted = false;
    bool done = false;
    bool escape = false;
    int paddingCount = 0;
    std::string base64Buffer;
    std::int64_t decodedCount = 0;
    std::vector<std::uint8_t> headerBytes;

    void flushBase64()
    {
        if (base64Buffer.empty())
            return;
        const auto bytes = base64Buffer.size() % 4 == 0 ? engine::decodeBase64(base64Buffer) : std::nullopt;
        if (!bytes || bytes->empty())
            failBundleDecoding("The embedded Ziz3 Oreve metadata database is not valid base64.");
        if (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - decodedCount) < bytes->size())
            failBundleDecoding("The embedded Ziz3 Oreve metadata database is too large.");
        decodedCount += static_cast<std::int64_t>(bytes->size());
        for (std::size_t i = 0; i < bytes->size() && headerBytes.size() < kSQLiteHeaderText.size(); ++i)
            headerBytes.push_back((*bytes)[i]);
        if (databaseSink)
            databaseSink(*bytes);
        base64Buffer.clear();
    }

    void valueCharacters(std::string_view characters)
    {
        while (!characters.empty()) {
            // A stretch of letters goes at once, up to the chunk's end; any other character (an
            // escape, padding, a fault) is told on its own.
            if (!escape && paddingCount == 0) {
                const auto stretch = static_cast<std::size_t>(
                    std::find_if_not(characters.begin(), characters.end(), isBase64Letter) -
                    characters.begin());
                if (stretch > 0) {
                    const std::size_t take = std::min(stretch, kBase64ChunkCharacters - base64Buffer.size());
                    base64Buffer.append(characters.substr(0, take));
                    characters.remove_prefix(take);
                    if (base64Buffer.size() >= kBase64ChunkCharacters)
                        flushBase64();
                    continue;
                }
            }
            const char c = characters.front();
            characters.remove_prefix(1);
            if (escape) {
                if (c != '/')
                    failBundleDecoding("The embedded Ziz3 Oreve metadata database contains an invalid JSON escape.");
                escape = false;
            } else if (c == '\\') {
                escape = true;
                continue;
            }
            if (c == '=') {
                if (paddingCount >= 2)
                    failBundleDecoding("The embedded Ziz3 Oreve metadata database is not valid base64.");
                ++paddingCount;
            } else if (!isBase64Letter(c) || paddingCount > 0) {
                failBundleDecoding("The embedded Ziz3 Oreve metadata database is not valid base64.");
            }
            base64Buffer += c;
            if (base64Buffer.size() >= kBase64ChunkCharacters)
                flushBase64();
        }
    }

    void finishField(std::size_t quote)
    {
        valueCharacters(std::string_view(pending).substr(0, quote));
        if (escape)
            failBundleDecoding("The embedded Ziz3 Oreve metadata database contains an incomplete JSON escape.");
        flushBase64();
        if (decodedCount < static_cast<std::int64_t>(kSQLiteHeaderText.size()) ||
            !std::equal(headerBytes.begin(), headerBytes.end(), kSQLiteHeaderText.begin(),
                        [](std::uint8_t b, char c) { return std::uint8_t(c) == b; }))
            failBundleDecoding("The embedded Ziz3 Oreve metadata database is invalid.");
        pending.erase(0, quote + 1);
        done = true;
        appendAfterField(pending);
        pending.clear();
    }

    void scan()
    {
        if (done) {
            appendAfterField(pending);
            pending.clear();
            return;
        }
        if (!inField) {
            const auto at = pending.find(kKeyMarker);
            if (at == std::string::npos) {
                // Keep the marker's length less one, so that a marker split across steps is found.
                const std::size_t keep = kKeyMarker.size() - 1;
                if (pending.size() > keep) {
                    jsonData.append(pending, 0, pending.size() - keep);
                    pending.erase(0, pending.size() - keep);
                }
                return;
            }
            jsonData.append(pending, 0, at + kKeyMarker.size());
            pending.erase(0, at + kKeyMarker.size());
            inField = true;
        }
        if (pending.empty())
            return;
        if (!valueStarted) {
            if (pending.front() == '"') {
                pending.erase(0, 1);
                valueStarted = true;
                jsonData += '"';
                jsonData += kPlaceholder;
                jsonData += '"';
            } else if (pending.front() == 'n') {
                if (pending.size() < 4)
                    return;
                if (pending.compare(0, 4, "null") != 0)
                    failBundleDecoding("The embedded Ziz3 Oreve metadata database field is malformed.");
                jsonData += "null";
                pending.erase(0, 4);
                done = true;
                appendAfterField(pending);
                pending.clear();
                return;
            } else {
                failBundleDecoding("The embedded Ziz3 Oreve metadata database field is malformed.");
            }
        }
        const auto quote = pending.find('"');
        if (quote == std::string::npos) {
            valueCharacters(pending);
            pending.clear();
            return;
        }
        finishField(quote);
    }

    void produced(std::span<const std::uint8_t> bytes)
    {
        throwIfCancelled(stop);
        pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        scan();
    }

    void run(std::span<const std::uint8_t> input, bool final)
    {
        if (ended) {
            if (!input.empty() || !final)
                return;
        }
        std::size_t offset = 0;
        while (!ended) {
            compression::CompressionStep step;
            try {
                step = stream->process(input.subspan(offset), buffer, final);
            } catch (const CompressionError&) {
                throwRecoveryCodecProcessingFailure();
            }
            offset += step.consumed;
            if (step.produced > 0)
                produced(std::span<const std::uint8_t>(buffer.data(), step.produced));
            if (step.status == CompressionStatus::end) {
                ended = true;
                scan();
                break;
            }
            if (step.consumed == 0 && step.produced == 0)
                break;
        }
    }
};

StreamingDecoder::StreamingDecoder(ByteSink databaseSink, std::stop_token stop) : state_(std::make_unique<State>())
{
    state_->databaseSink = std::move(databaseSink);
    state_->stop = std::move(stop);
}

StreamingDecoder::~StreamingDecoder() = default;

void StreamingDecoder::push(std::span<const std::uint8_t> compressed)
{
    state_->run(compressed, false);
}

std::vector<std::uint8_t> StreamingDecoder::takeText()
{
    auto& text = state_->jsonData;
    std::vector<std::uint8_t> taken(text.begin(), text.end());
    text.clear();
    return taken;
}

std::pair<std::vector<std::uint8_t>, bool> StreamingDecoder::finish()
{
    auto& s = *state_;
    // Given the final flag, the platform stream fails on an input cut before its end marker instead of
    // waiting for more.
    s.run({}, true);
    if (!s.ended)
        throwRecoveryCodecProcessingFailure();
    if (!s.inField) {
        s.jsonData += s.pending;
        s.pending.clear();
    } else if (!s.done) {
        failBundleDecoding("The embedded Ziz3 Oreve metadata database field is incomplete.");
    } else {
        if (s.markerAfterField)
            failBundleDecoding("The embedded Ziz3 Oreve metadata database field is ambiguous.");
    }
    std::vector<std::uint8_t> rest(s.jsonData.begin(), s.jsonData.end());
    s.jsonData.clear();
    return {std::move(rest), s.inField && s.valueStarted};
}

DecodingInput decode(std::span<const std::uint8_t> compressed, bool keepSQLiteBackup, std::stop_token stop)
{
    std::vector<std::uint8_t> database;
    ByteSink sink;
    if (keepSQLiteBackup)
        sink = [&](std::span<const std::uint8_t> bytes) { database.insert(database.end(), bytes.begin(), bytes.end()); };
    StreamingDecoder decoder(sink, std::move(stop));
    decoder.push(compressed);
    auto [json, hadDatabase] = decoder.finish();
    DecodingInput result;
    result.jsonData = std::move(json);
    result.hadSQLiteBackup = hadDatabase;
    if (keepSQLiteBackup && hadDatabase)
        result.sqliteBackupData = std::move(database);
    return result;
}

} // namespace tess::TessellariumRecoveryBundleEncoding

namespace tess {

namespace {

// The field is checked as the stream will carry it: the placeholder when a database is streamed,
// absent otherwise. Neither can fail the field's own check, so the bundle is only copied when it
// holds a text of its own.
void validateBeforeSealing(const TessellariumRecoveryBundle& bundle,
                           const TessellariumRecoveryImportRecords* importRecords, bool carriesDatabase,
                           const TessellariumRecoveryValidationServices& services)
{
    const auto validate = [&](const TessellariumRecoveryBundle& checked) {
        // The list's own keys are read in place: copied out, a large bundle's would be held twice.
        if (importRecords)
            validateRecoveryImportMetadata(
                checked, importRecords->size(),
                [importRecords](std::size_t index) { return importRecords->view(index); }, std::nullopt,
                services);
        else
            validateRecoveryImportMetadata(checked, std::nullopt, services);
    };
    if (bundle.renterdSQLiteBackupBase64)
        validate(bundle.withSQLiteBackupBase64(
            carriesDatabase ? std::optional(std::string(TessellariumRecoveryBundleEncoding::kPlaceholder))
                            : std::nullopt));
    else
        validate(bundle);
}

TessellariumSealedRecoveryBundle
sealBundle(const TessellariumRecoveryBundle& bundle, const TessellariumRecoveryImportRecords* importRecords,
           std::optional<std::span<const std::uint8_t>> database, std::string_view seedPhrase,
           const TessellariumRecoveryValidationServices& services, std::stop_token stop)
{
    validateBeforeSealing(bundle, importRecords, database.has_value(), services);
    // The stream is written after room for the nonce and sealed where it lies.
    auto compressed = TessellariumRecoveryBundleEncoding::compressToMemory(
        bundle, database, std::move(stop), importRecords,
        TessellariumRecoveryBundleDatabaseField::Mode::leftOut, kSeedSealedNonceRoom);
    TessellariumSealedRecoveryBundle result;
    result.compressedByteCount = static_cast<std::int64_t>(compressed.data.size() - kSeedSealedNonceRoom);
    sealInPlaceWithSeedDerivedKey(compressed.data, seedPhrase, TessellariumSeedKeyPurpose::recoveryBundle);
    result.sealed = std::move(compressed.data);
    result.plainByteCount = compressed.plainByteCount;
    result.plainSHA256 = std::move(compressed.plainSHA256);
    return result;
}

} // namespace

TessellariumSealedRecoveryBundle sealRecoveryBundle(const TessellariumRecoveryBundle& bundle,
                                                    std::optional<std::span<const std::uint8_t>> database,
                                                    std::string_view seedPhrase,
                                                    const TessellariumRecoveryValidationServices& services,
                                                    std::stop_token stop)
{
    return sealBundle(bundle, nullptr, database, seedPhrase, services, std::move(stop));
}

TessellariumSealedRecoveryBundle sealRecoveryBundle(const TessellariumRecoveryBundle& bundle,
                                                    const TessellariumRecoveryImportRecords& importRecords,
                                                    std::optional<std::span<const std::uint8_t>> database,
                                                    std::string_view seedPhrase,
                                                    const TessellariumRecoveryValidationServices& services,
                                                    std::stop_token stop)
{
    return sealBundle(bundle, &importRecords, database, seedPhrase, services, std::move(stop));
}

void validateRecoveryBundleForSealing(const TessellariumRecoveryBundle& bundle,
                                      const TessellariumRecoveryImportRecords& importRecords,
                                      bool carriesDatabase,
                                      const TessellariumRecoveryValidationServices& services)
{
    validateBeforeSealing(bundle, &importRecords, carriesDatabase, services);
}

namespace {

// The database given from the start (`database`), or asked for at its field (`databaseAtItsField`).
TessellariumSealedRecoveryBundleSummary
sealInPieces(const TessellariumRecoveryBundle& bundle, const TessellariumRecoveryImportRecords& importRecords,
             const TessellariumRecoveryBundleEncoding::DatabaseReader* database,
             const TessellariumRecoveryBundleEncoding::DatabaseAtItsField& databaseAtItsField,
             std::string_view seedPhrase, const TessellariumRecoveryBundleEncoding::ByteSink& output,
             std::stop_token stop)
{
    crypto::Aes256GcmCombinedSealer sealer(
        seedDerivedKey(seedPhrase, TessellariumSeedKeyPurpose::recoveryBundle));
    crypto::Sha256 sealedHash;
    TessellariumSealedRecoveryBundleSummary result;
    const auto writeSealed = [&](std::span<const std::uint8_t> piece) {
        sealedHash.update(piece);
        result.size += static_cast<std::int64_t>(piece.size());
        output(piece);
    };
    writeSealed(sealer.nonce());
    // The compressor's pieces are gathered into steps of 1 MiB, each sealed where it lies.
    constexpr std::size_t kSealedStepBytes = std::size_t(1) << 20;
    std::vector<std::uint8_t> step;
    step.reserve(kSealedStepBytes);
    const auto flush = [&] {
        sealer.sealInPlace(step);
        writeSealed(step);
        step.clear();
    };
    const TessellariumRecoveryBundleEncoding::ByteSink compressedSink =
        [&](std::span<const std::uint8_t> piece) {
            result.compressedByteCount += static_cast<std::int64_t>(piece.size());
            while (!piece.empty()) {
                const std::size_t n = std::min(piece.size(), kSealedStepBytes - step.size());
                step.insert(step.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
                piece = piece.subspan(n);
                if (step.size() == kSealedStepBytes)
                    flush();
            }
        };
    auto compressed = TessellariumRecoveryBundleEncoding::compressBundle(
        bundle, database, compressedSink, std::move(stop), &importRecords,
        TessellariumRecoveryBundleDatabaseField::Mode::leftOut, databaseAtItsField);
    flush();
    const auto tag = sealer.finish();
    writeSealed(tag);
    result.sealedSHA256 = crypto::lowerHex(sealedHash.finish());
    result.plainByteCount = compressed.plainByteCount;
    result.plainSHA256 = std::move(compressed.plainSHA256);
    return result;
}

} // namespace

TessellariumSealedRecoveryBundleSummary sealRecoveryBundleInPiecesWithoutValidation(
    const TessellariumRecoveryBundle& bundle, const TessellariumRecoveryImportRecords& importRecords,
    const TessellariumRecoveryBundleEncoding::DatabaseReader* database, std::string_view seedPhrase,
    const TessellariumRecoveryBundleEncoding::ByteSink& output, std::stop_token stop)
{
    return sealInPieces(bundle, importRecords, database, {}, seedPhrase, output, std::move(stop));
}

TessellariumSealedRecoveryBundleSummary sealRecoveryBundleInPiecesWithoutValidation(
    const TessellariumRecoveryBundle& bundle, const TessellariumRecoveryImportRecords& importRecords,
    const TessellariumRecoveryBundleEncoding::DatabaseAtItsField& database, std::string_view seedPhrase,
    const TessellariumRecoveryBundleEncoding::ByteSink& output, std::stop_token stop)
{
    return sealInPieces(bundle, importRecords, nullptr, database, seedPhrase, output, std::move(stop));
}

namespace {

// The import summaries of the records a parse hands out, told beside that parse: a batch at a time on
// other workers, so that the parse of a large bundle's text goes on while each record's Base64 and JSON
// are read. The summaries come back in the records' order. A batch that no worker has taken yet when
// it is due is summarized by the caller, so the caller never waits for the pool, only for a batch
// another thread is already summarizing.
class ImportRecordSummariesBeside {
public:
    void add(TessellariumRecoveryObjectMetadataJSONRecord record)
    {
        filling_.push_back(std::move(record));
        if (filling_.size() == kBatchRecords)
            handOn();
    }

    std::vector<TessellariumRecoveryImportRecordSummary> finish()
    {
        if (!filling_.empty()) {
            batches_.push_back(std::make_shared<Batch>(std::exchange(filling_, {})));
        }
        // One list of the summaries' size, each batch's going as it is moved in: a large bundle's
        // summaries are not held twice, nor copied while the list grows.
        std::vector<TessellariumRecoveryImportRecordSummary> summaries;
        summaries.reserve(batches_.size() * kBatchRecords);
        for (const auto& batch : batches_) {
            batch->join();
            batch->releaseRecords();
            if (batch->failure)
                std::rethrow_exception(batch->failure);
            std::move(batch->summaries.begin(), batch->summaries.end(), std::back_inserter(summaries));
            std::vector<TessellariumRecoveryImportRecordSummary>().swap(batch->summaries);
        }
        batches_.clear();
        return summaries;
    }

private:
    // A few KiB of Base64 each: the records waiting for a worker stay under about a MiB.
    static constexpr std::size_t kBatchRecords = 64;
    static constexpr std::size_t kBatchesAhead = 3;

    struct Batch {
        explicit Batch(std::vector<TessellariumRecoveryObjectMetadataJSONRecord> taken) : records(std::move(taken)) {}

        // Summarizes the batch unless another thread has taken it.
        bool run()
        {
            if (taken.exchange(true))
                return false;
            try {
                summaries.reserve(records.size());
                for (const auto& record : records)
                    summaries.push_back(summarizeImportRecord(record));
            } catch (...) {
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex);
                done = true;
            }
            ended.notify_all();
            return true;
        }
        bool finished()
        {
            const std::lock_guard lock(mutex);
            return done;
        }
        void join()
        {
            if (run())
                return;
            std::unique_lock lock(mutex);
            ended.wait(lock, [this] { return done; });
        }
        // After join, on the thread that made the records: freed by another thread, each would take the
        // lock of the heap it came from while this thread allocates from that heap.
        void releaseRecords() { std::vector<TessellariumRecoveryObjectMetadataJSONRecord>().swap(records); }

        std::vector<TessellariumRecoveryObjectMetadataJSONRecord> records;
        std::vector<TessellariumRecoveryImportRecordSummary> summaries;
        std::exception_ptr failure;
        std::atomic<bool> taken{false};
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };

    void handOn()
    {
        auto batch = std::make_shared<Batch>(std::exchange(filling_, {}));
        filling_.reserve(kBatchRecords);
        batches_.push_back(batch);
        eventloop::runOnWorkerThread([batch] { (void)batch->run(); });
        // The records of summarized batches go, and batches the workers have not come to yet are not
        // left to pile up.
        while (joined_ < batches_.size()) {
            auto& oldest = *batches_[joined_];
            if (batches_.size() - joined_ <= kBatchesAhead && !oldest.finished())
                break;
            oldest.join();
            oldest.releaseRecords();
            ++joined_;
        }
    }

    std::vector<TessellariumRecoveryObjectMetadataJSONRecord> filling_;
    std::vector<std::shared_ptr<Batch>> batches_;
    std::size_t joined_ = 0;
};

// The plain stream a step at a time; an empty step at its end.
using CompressedSteps = std::function<std::span<const std::uint8_t>()>;

// The steps of a stream that lies in memory. With `releasesReadInput` its read front goes back to the
// system while the records are made of it, instead of lasting until the text's end.
CompressedSteps compressedStepsOf(std::span<const std::uint8_t> compressed, bool releasesReadInput)
{
    struct Position {
        std::span<const std::uint8_t> rest;
        std::size_t releasedUpTo = 0;
    };
    auto position = std::make_shared<Position>(Position{compressed});
    return [compressed, releasesReadInput, position]() -> std::span<const std::uint8_t> {
        auto& rest = position->rest;
        if (rest.empty())
            return {};
        const std::size_t step = std::min(rest.size(), TessellariumRecoveryBundleEncoding::kStreamStepBytes);
        const auto piece = rest.first(step);
        rest = rest.subspan(step);
        constexpr std::size_t kReleasedInputStepBytes = std::size_t(1) << 20;
        const std::size_t read = compressed.size() - rest.size();
        // The decoder copies what it still needs of a step, so the step before this one may go.
        const std::size_t releasable = read - step;
        if (releasesReadInput && (releasable - position->releasedUpTo >= kReleasedInputStepBytes)) {
            releaseReadPages(compressed.first(releasable));
            position->releasedUpTo = releasable;
        }
        return piece;
    };
}

TessellariumOpenedRecoveryBundle
decodeOpenedRecoveryStream(const CompressedSteps& nextCompressed, bool keepSQLiteBackup,
                           const std::optional<TessellariumRecoveryLocator>& locator,
                           const TessellariumRecoveryValidationServices& services, std::stop_token stop,
                           bool keepImportRecords, const std::function<void()>& streamRead = {},
                           bool keepObjectRecords = true)
{
    namespace Encoding = TessellariumRecoveryBundleEncoding;
    std::vector<std::uint8_t> database;
    Encoding::ByteSink sink;
    if (keepSQLiteBackup)
        sink = [&](std::span<const std::uint8_t> bytes) {
            database.insert(database.end(), bytes.begin(), bytes.end());
        };
    Encoding::StreamingDecoder decoder(sink, std::move(stop));
    // The JSON reader pulls the text as the stream is decompressed, a step of input at a time.
    std::optional<bool> hadDatabase;
    bool streamFailed = false;
    std::vector<std::uint8_t> piece;
    const std::function<std::span<const std::uint8_t>()> nextPiece = [&]() -> std::span<const std::uint8_t> {
        // A failure of the stream itself ends the reading: the decoder takes no more input after one.
        struct Failing {
            bool& failed;
            int exceptions = std::uncaught_exceptions();
            ~Failing()
            {
                if (std::uncaught_exceptions() > exceptions)
                    failed = true;
            }
        } failing{streamFailed};
        for (;;) {
            piece = decoder.takeText();
            if (!piece.empty() || hadDatabase)
                return piece;
            const auto step = nextCompressed();
            if (step.empty()) {
                auto [last, carried] = decoder.finish();
                hadDatabase = carried;
                piece = std::move(last);
                return piece;
            }
            decoder.push(step);
        }
    };
    std::optional<ImportRecordSummariesBeside> beside;
    std::function<void(TessellariumRecoveryObjectMetadataJSONRecord)> dropRecord;
    if (!keepImportRecords) {
        beside.emplace();
        dropRecord = [&beside](TessellariumRecoveryObjectMetadataJSONRecord record) { beside->add(std::move(record)); };
    }
    std::optional<TessellariumRecoveryObjectRecordChecks> objectChecks;
    if (!keepObjectRecords)
        objectChecks.emplace();
    std::optional<TessellariumRecoveryBundle> bundle;
    std::exception_ptr textFailure;
    try {
        bundle =
            decodeTessellariumRecoveryBundle(nextPiece, dropRecord, objectChecks ? &*objectChecks : nullptr);
    } catch (...) {
        textFailure = std::current_exception();
    }
    // A damaged stream or database field is reported before what it did to the text, as when the
    // whole stream was decoded first.
    if (textFailure && !streamFailed) {
        while (!hadDatabase)
            (void)nextPiece();
    }
    if (textFailure)
        std::rethrow_exception(textFailure);
    // The whole stream is read, whatever the text reader needed of it: a sealed stream read in pieces
    // is proved authentic only at its end, before anything of it is trusted.
    while (!hadDatabase)
        (void)nextPiece();
    if (streamRead)
        streamRead();
    TessellariumOpenedRecoveryBundle result{std::move(*bundle), std::nullopt, *hadDatabase};
    if (keepSQLiteBackup && *hadDatabase)
        result.sqliteBackupData = std::move(database);
    if (objectChecks) {
        std::vector<TessellariumRecoveryImportRecordSummary> summaries;
        if (keepImportRecords)
            for (const auto& record : result.bundle.fullObjectMetadataJSONRecords)
                summaries.push_back(summarizeImportRecord(record));
        else
            summaries = beside->finish();
        validateRecoveryImportMetadata(result.bundle, *objectChecks, summaries, locator, services);
    } else if (keepImportRecords)
        validateRecoveryImportMetadata(result.bundle, locator, services);
    else
        validateRecoveryImportMetadata(result.bundle, beside->finish(), locator, services);
    return result;
}

} // namespace

TessellariumOpenedRecoveryBundle openRecoveryBundle(std::span<const std::uint8_t> sealed,
                                                    std::string_view seedPhrase, bool keepSQLiteBackup,
                                                    const std::optional<TessellariumRecoveryLocator>& locator,
                                                    const TessellariumRecoveryValidationServices& services,
                                                    std::stop_token stop, bool keepImportRecords)
{
    const auto compressed =
        openWithSeedDerivedKey(sealed, seedPhrase, TessellariumSeedKeyPurpose::recoveryBundle);
    return decodeOpenedRecoveryStream(compressedStepsOf(compressed, false), keepSQLiteBackup, locator, services,
                                      std::move(stop), keepImportRecords);
}

TessellariumOpenedRecoveryBundle
openRecoveryBundleTakingBytes(std::string sealed, std::string_view seedPhrase, bool keepSQLiteBackup,
                              const std::optional<TessellariumRecoveryLocator>& locator,
                              const TessellariumRecoveryValidationServices& services, std::stop_token stop,
                              bool keepImportRecords)
{
    const auto compressed = openInPlaceWithSeedDerivedKey(
        std::span(reinterpret_cast<std::uint8_t*>(sealed.data()), sealed.size()), seedPhrase,
        TessellariumSeedKeyPurpose::recoveryBundle);
    return decodeOpenedRecoveryStream(compressedStepsOf(compressed, true), keepSQLiteBackup, locator, services,
                                      std::move(stop), keepImportRecords, [&sealed] { std::string().swap(sealed); });
}

namespace {

// The opened stream of a sealed bundle read a piece at a time: each read of the writer's sealed step is
// opened where it lies and handed out in stream steps; the tag at the object's end is checked when the
// reads end, before the end of the stream is handed out.
class OpenedSealedBundleSteps {
public:
    OpenedSealedBundleSteps(const TessellariumSealedBundleReader& read, std::string_view seedPhrase)
        : read_(read), buffer_(kSealedBundleReadStepBytes + crypto::kGcmTagByteCount)
    {
        nonceRead_ = readInto(nonce_);
        if (nonceRead_ == nonce_.size())
            opener_.emplace(seedDerivedKey(seedPhrase, TessellariumSeedKeyPurpose::recoveryBundle), nonce_);
    }

    // The next step of the opened stream; empty once the object is read and authenticated.
    std::span<const std::uint8_t> next()
    {
        for (;;) {
            if (!opened_.empty()) {
                const std::size_t step =
                    std::min(opened_.size(), TessellariumRecoveryBundleEncoding::kStreamStepBytes);
                const auto piece = opened_.first(step);
                opened_ = opened_.subspan(step);
                return piece;
            }
            if (ended_)
                return {};
            if (!opener_) {
                finishStream();
                return {};
            }
            const std::size_t filled =
                readInto(std::span(buffer_).subspan(held_, kSealedBundleReadStepBytes));
            if (filled == 0) {
                finishStream();
                return {};
            }
            const std::size_t total = held_ + filled;
            const std::size_t text = total > crypto::kGcmTagByteCount ? total - crypto::kGcmTagByteCount : 0;
            // The text of this read is opened where it lies; the held-back bytes move to the front.
            opener_->openInPlace(std::span(buffer_).first(text));
            // The decoder copies each step it is given, so the text may be moved over once handed out:
            // it is handed out in full before the next read.
            std::rotate(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(text),
                        buffer_.begin() + static_cast<std::ptrdiff_t>(total));
            held_ = total - text;
            opened_ = std::span<const std::uint8_t>(buffer_).subspan(held_, text);
        }
    }

    // After a failure before the stream's end: the rest is read, so that another seed or an altered
    // byte is said as such (the tag's failure is thrown from here).
    void readToEnd()
    {
        while (!ended_) {
            opened_ = {};
            (void)next();
        }
    }

    const TessellariumSealedBundleReadFigures& figures() const { return counted_; }

private:
    std::size_t readInto(std::span<std::uint8_t> room)
    {
        std::size_t filled = 0;
        while (filled < room.size()) {
            const auto asked = room.subspan(filled);
            const std::size_t got = read_(asked);
            if (got > asked.size())
                throw std::length_error(
                    "A sealed recovery bundle reader answered more bytes than it was asked for.");
            if (got == 0)
                break;
            filled += got;
            counted_.bytesRead += static_cast<std::int64_t>(got);
        }
        counted_.largestHeldBytes = std::max(counted_.largestHeldBytes, held_ + filled);
        return filled;
    }

    void finishStream()
    {
        if (ended_)
            return;
        ended_ = true;
        if (nonceRead_ < nonce_.size() || held_ < crypto::kGcmTagByteCount)
            throw crypto::CryptoError(crypto::CryptoError::Kind::invalidInputLength);
        crypto::GcmTag tag{};
        std::copy_n(buffer_.begin(), tag.size(), tag.begin());
        opener_->finish(tag);
    }

    const TessellariumSealedBundleReader& read_;
    TessellariumSealedBundleReadFigures counted_;
    // One buffer of the writer's sealed step and the 16 bytes held back in case they are the tag.
    std::vector<std::uint8_t> buffer_;
    std::size_t held_ = 0; // bytes at the buffer's start carried over from the last read
    bool ended_ = false;
    std::array<std::uint8_t, kSeedSealedNonceRoom> nonce_{};
    std::size_t nonceRead_ = 0;
    std::optional<crypto::Aes256GcmCombinedOpener> opener_;
    // Each read's bytes but the last 16 are ciphertext; those 16 wait for the next read.
    std::span<const std::uint8_t> opened_;
};

} // namespace

TessellariumOpenedRecoveryBundle
openRecoveryBundleStreamed(const TessellariumSealedBundleReader& read, std::string_view seedPhrase,
                           bool keepSQLiteBackup, const std::optional<TessellariumRecoveryLocator>& locator,
                           const TessellariumRecoveryValidationServices& services, std::stop_token stop,
                           bool keepImportRecords, TessellariumSealedBundleReadFigures* figures,
                           bool keepObjectRecords)
{
    OpenedSealedBundleSteps opened(read, seedPhrase);
    const CompressedSteps steps = [&opened] { return opened.next(); };
    try {
        auto result = decodeOpenedRecoveryStream(steps, keepSQLiteBackup, locator, services, stop,
                                                 keepImportRecords, {}, keepObjectRecords);
        if (figures)
            *figures = opened.figures();
        return result;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // A stream that fails before its end may have been opened with another seed or altered on its
        // way: that is said, as when the whole object was opened first.
        auto failure = std::current_exception();
        opened.readToEnd();
        if (figures)
            *figures = opened.figures();
        std::rethrow_exception(failure);
    }
}

TessellariumRecoveryPlainStreamFigures
measureSealedRecoveryBundleStreamed(const TessellariumSealedBundleReader& read, std::string_view seedPhrase,
                                    std::stop_token stop, TessellariumSealedBundleReadFigures* figures)
{
    throwIfCancelled(stop);
    OpenedSealedBundleSteps opened(read, seedPhrase);
    const auto stream =
        TessellariumRecoveryBundleEncoding::openBundleStream(compression::CompressionOperation::decode);
    // The decoded text is hashed on a thread beside the opening and decoding, which took as long.
    TessellariumRecoveryBundleEncoding::Sha256Beside hash;
    TessellariumRecoveryPlainStreamFigures measured;
    std::vector<std::uint8_t> output(TessellariumRecoveryBundleEncoding::kStreamStepBytes);
    // Runs one step of input (the final, empty one at the end) through the codec, hashing what it gives.
    const auto run = [&](std::span<const std::uint8_t> input, bool final) {
        bool ended = false;
        for (;;) {
            compression::CompressionStep step;
            try {
                step = stream->process(input, output, final);
            } catch (const compression::CompressionError&) {
                throwRecoveryCodecProcessingFailure();
            }
            input = input.subspan(step.consumed);
            if (step.produced > 0) {
                hash.add(std::span<const std::uint8_t>(output.data(), step.produced));
                measured.byteCount += static_cast<std::int64_t>(step.produced);
            }
            if (step.status == compression::CompressionStatus::end) {
                ended = true;
                break;
            }
            if (step.consumed == 0 && step.produced == 0)
                break;
        }
        return ended;
    };
    try {
        bool ended = false;
        for (;;) {
            throwIfCancelled(stop);
            const auto step = opened.next();
            if (step.empty())
                break;
            if (!ended)
                ended = run(step, false);
        }
        // Given the final flag, the stream fails on an input cut before its end marker.
        if (!ended && !run({}, true))
            throwRecoveryCodecProcessingFailure();
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        auto failure = std::current_exception();
        opened.readToEnd();
        if (figures)
            *figures = opened.figures();
        std::rethrow_exception(failure);
    }
    if (figures)
        *figures = opened.figures();
    measured.sha256 = hash.finish();
    return measured;
}

} // namespace tess
