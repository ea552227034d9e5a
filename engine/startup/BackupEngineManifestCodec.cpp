#include "engine/startup/BackupEngineManifestCodec.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "platform/compression/LzfsePieces.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace tess {

namespace {

constexpr std::size_t kManifestCodecChunkBytes = 65536;
// Read input is handed back in steps of this size, and only what lies this far behind the codec's
// position: a call to the system per step, and a margin past what the codec reports it took.
constexpr std::size_t kReleasedReadInputStepBytes = std::size_t{1} << 20;

[[noreturn]] void manifestCodecFailure(const char* message)
{
    throw BackupEngineError::withText(BackupEngineError::Kind::manifestCompressionFailed, message);
}

// Bytes appended to a text in its own room while they fit, and past it into pieces of their own,
// joined to the text once at the end. A large tree's stored manifest (tens of MB) made by a text
// that doubles its room as it grows was copied whole into a buffer twice its size at each step,
// old and new resident at once: at the last step a transient of the manifest's size on top of the
// publication at its largest. Each piece is large enough to be mapped on its own, so that it goes
// back to the system as soon as it is joined.
class ManifestTextOutput {
public:
    explicit ManifestTextOutput(std::string& text) : text_(text) {}

    void append(std::span<const std::uint8_t> bytes)
    {
        if (pieces_.empty() && text_.capacity() - text_.size() >= bytes.size()) {
            text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return;
        }
        while (!bytes.empty()) {
            if (pieces_.empty() || pieces_.back().size() == kPieceBytes) {
                pieces_.emplace_back();
                pieces_.back().reserve(kPieceBytes);
            }
            auto& piece = pieces_.back();
            const auto taken = std::min(bytes.size(), kPieceBytes - piece.size());
            piece.insert(piece.end(), bytes.begin(), bytes.begin() + static_cast<long>(taken));
            bytes = bytes.subspan(taken);
        }
    }

    // The pieces joined to the text, with `roomAfter` bytes of room left after them.
    void finish(std::size_t roomAfter)
    {
        if (pieces_.empty())
            return;
        std::size_t total = text_.size() + roomAfter;
        for (const auto& piece : pieces_)
            total += piece.size();
        std::string whole;
        whole.reserve(total);
        whole.append(text_);
        std::string().swap(text_);
        for (auto& piece : pieces_) {
            whole.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            std::vector<std::uint8_t>().swap(piece);
        }
        pieces_.clear();
        text_ = std::move(whole);
    }

private:
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

    std::string& text_;
    std::vector<std::vector<std::uint8_t>> pieces_;
};

void appendBytes(std::vector<std::uint8_t>& output, std::span<const std::uint8_t> bytes)
{
    output.insert(output.end(), bytes.begin(), bytes.end());
}

void appendBytes(ManifestTextOutput& output, std::span<const std::uint8_t> bytes)
{
    output.append(bytes);
}

} // namespace

namespace {

constexpr ManifestCodecSentences kSnapshotManifestCodecSentences{
    "Tessellarium could not initialize the built-in manifest codec.",
    "Tessellarium could not process the manifest data with the built-in codec."};

std::unique_ptr<compression::CompressionStream>
makeManifestCodecStream(compression::CompressionOperation operation, compression::CompressionAlgorithm algorithm,
                        const ManifestCodecSentences& sentences = kSnapshotManifestCodecSentences)
{
    std::unique_ptr<compression::CompressionStream> stream;
    try {
        stream = compression::makeCompressionStream(operation, algorithm);
    } catch (...) {
        stream.reset();
    }
    if (!stream)
        manifestCodecFailure(sentences.initializationFailed);
    return stream;
}

// Thrown out of the input writer when the codec failed, so that the writer stops at once.
struct ManifestCodecStopped {};

enum class ManifestCodecProgress { needsInput, ended, stuck };

// Runs the stream over `source`, appending what it gives to `output`, until the stream ends, until
// `source` is taken whole when `moreInputComes`, or until a step neither takes nor gives anything. A
// truncated stream answers so and no more input will ever come: waiting would never end, so it is
// the same failure as corrupt data.
template <typename Output>
ManifestCodecProgress driveManifestCodec(compression::CompressionStream& stream,
                                         std::span<const std::uint8_t> source, bool finalInput,
                                         bool moreInputComes, std::vector<std::uint8_t>& chunk, Output& output)
{
    for (;;) {
        const auto step = stream.process(source, chunk, finalInput);
        source = source.subspan(step.consumed);
        if (step.produced > 0)
            appendBytes(output, std::span<const std::uint8_t>(chunk).first(step.produced));
        if (step.status == compression::CompressionStatus::end)
            return ManifestCodecProgress::ended;
        if (moreInputComes && source.empty())
            return ManifestCodecProgress::needsInput;
        if (step.consumed == 0 && step.produced == 0)
            return ManifestCodecProgress::stuck;
    }
}

} // namespace

namespace {

using ManifestInputWriter = std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>;

// Hands each piece `writeInput` writes to `step`, then the end (`finalInput`, no bytes). A step that
// fails (false or thrown) stops the writer at once and fails the encoding; a failure of `writeInput`
// itself comes out as it is.
void feedManifestEncoder(const ManifestInputWriter& writeInput,
                         const std::function<bool(std::span<const std::uint8_t>, bool)>& step)
{
    bool failed = false;
    const auto feed = [&](std::span<const std::uint8_t> source, bool finalInput) {
        try {
            if (step(source, finalInput))
                return;
        } catch (...) {
        }
        failed = true;
        throw ManifestCodecStopped{};
    };
    try {
        writeInput([&](std::span<const std::uint8_t> piece) { feed(piece, false); });
        feed({}, true);
    } catch (const ManifestCodecStopped&) {
    }
    if (failed)
        manifestCodecFailure(kSnapshotManifestCodecSentences.processingFailed);
}

// Pieces encoded at once, the writer's own thread among them: each holds its input and its blocks
// (about 4 MiB at the default piece size), beside the stored bytes being made.
constexpr std::size_t kManifestPiecesAtOnce = 4;

// An LZFSE manifest is made in independent pieces on the shared workers (`LzfsePieceWriter`): one
// encoder over a large tree's manifest text held up the publication on one core. The stream is one
// LZFSE stream, which any decoder reads; its bytes depend on the text alone.
template <typename Output>
void encodeManifestStreamInPiecesInto(const ManifestInputWriter& writeInput, Output& output)
{
    auto settings = compression::defaultLzfsePieceSettings();
    settings.piecesAtOnce = std::min(settings.piecesAtOnce, kManifestPiecesAtOnce);
    std::optional<compression::LzfsePieceWriter> writer;
    try {
        writer.emplace([&output](std::span<const std::uint8_t> blocks) { appendBytes(output, blocks); },
                       settings);
    } catch (...) {
        writer.reset();
    }
    if (!writer)
        manifestCodecFailure(kSnapshotManifestCodecSentences.initializationFailed);
    feedManifestEncoder(writeInput, [&](std::span<const std::uint8_t> source, bool finalInput) {
        if (finalInput)
            writer->finish();
        else
            writer->write(source);
        return true;
    });
}

template <typename Output>
void encodeManifestStreamInto(const ManifestInputWriter& writeInput,
                              compression::CompressionAlgorithm algorithm, Output& output)
{
    if (algorithm == compression::CompressionAlgorithm::lzfse) {
        encodeManifestStreamInPiecesInto(writeInput, output);
        return;
    }
    const auto stream = makeManifestCodecStream(compression::CompressionOperation::encode, algorithm);
    std::vector<std::uint8_t> chunk(kManifestCodecChunkBytes);
    // Every piece is taken whole before the writer goes on; the last call, with the final flag, drives
    // the stream to its end.
    feedManifestEncoder(writeInput, [&](std::span<const std::uint8_t> source, bool finalInput) {
        return driveManifestCodec(*stream, source, finalInput, !finalInput, chunk, output) !=
               ManifestCodecProgress::stuck;
    });
}

} // namespace

std::vector<std::uint8_t>
runManifestEncoder(const std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>& writeInput,
                   compression::CompressionAlgorithm algorithm)
{
    std::vector<std::uint8_t> output;
    encodeManifestStreamInto(writeInput, algorithm, output);
    return output;
}

void runManifestEncoder(
    const std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>& writeInput,
    compression::CompressionAlgorithm algorithm, std::string& output, std::size_t roomAfter)
{
    ManifestTextOutput text(output);
    encodeManifestStreamInto(writeInput, algorithm, text);
    text.finish(roomAfter);
}

ManifestDecodingStream::ManifestDecodingStream(std::span<const std::uint8_t> input,
                                               compression::CompressionAlgorithm algorithm,
                                               ReadInput readInput)
    : stream_(makeManifestCodecStream(compression::CompressionOperation::decode, algorithm)), whole_(input),
      input_(input), chunk_(kManifestCodecChunkBytes), readInput_(readInput)
{
}

void ManifestDecodingStream::releaseReadInput()
{
    const std::size_t read = whole_.size() - input_.size();
    if (read < kReleasedReadInputStepBytes)
        return;
    const std::size_t releasable = read - kReleasedReadInputStepBytes;
    if (releasable - releasedUpTo_ < kReleasedReadInputStepBytes)
        return;
    releaseReadPages(whole_.first(releasable));
    releasedUpTo_ = releasable;
}

ManifestDecodingStream::~ManifestDecodingStream() = default;

std::span<const std::uint8_t> ManifestDecodingStream::next()
{
    if (failed_)
        manifestCodecFailure(kSnapshotManifestCodecSentences.processingFailed);
    // Driven as a whole decompression is: without the final-input flag, ending at the stream's own end
    // marker, and failing when a step neither takes nor gives anything.
    try {
        while (!ended_) {
            const auto step = stream_->process(input_, chunk_, false);
            input_ = input_.subspan(step.consumed);
            if (readInput_ == ReadInput::released)
                releaseReadInput();
            if (step.status == compression::CompressionStatus::end)
                ended_ = true;
            if (step.produced > 0)
                return std::span<const std::uint8_t>(chunk_.data(), step.produced);
            if (!ended_ && step.consumed == 0)
                break;
        }
        if (ended_)
            return {};
    } catch (...) {
    }
    failed_ = true;
    manifestCodecFailure(kSnapshotManifestCodecSentences.processingFailed);
}

void ManifestDecodingStream::drain()
{
    while (!next().empty()) {
    }
}

std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> bytes,
                                           compression::CompressionOperation operation,
                                           compression::CompressionAlgorithm algorithm)
{
    return runManifestCodec(bytes, operation, algorithm, kSnapshotManifestCodecSentences);
}

std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> bytes,
                                           compression::CompressionOperation operation,
                                           compression::CompressionAlgorithm algorithm,
                                           const ManifestCodecSentences& sentences)
{
    const auto stream = makeManifestCodecStream(operation, algorithm, sentences);

    // Compressing has the whole input from the start, so every step may finish the stream; a
    // decompression is driven without that flag and ends at the stream's own end marker.
    const bool finalInput = operation == compression::CompressionOperation::encode;
    std::vector<std::uint8_t> chunk(kManifestCodecChunkBytes);
    std::vector<std::uint8_t> output;
    try {
        if (driveManifestCodec(*stream, bytes, finalInput, false, chunk, output) ==
            ManifestCodecProgress::ended)
            return output;
    } catch (...) {
    }
    manifestCodecFailure(sentences.processingFailed);
}

} // namespace tess
