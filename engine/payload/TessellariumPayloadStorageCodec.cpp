#include "engine/payload/TessellariumPayloadStorageCodec.h"

#include "core/BackupEngineError.h"
#include "core/EarlyWriteback.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/base/Paths.h"
#include "platform/compression/CompressionError.h"
#include "platform/compression/CompressionStream.h"
#include "platform/compression/Lzfse.h"
#include "platform/compression/LzfsePieces.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tess {

namespace fs = std::filesystem;
using Codec = TessellariumPayloadStorageCodec;

namespace {

std::mutex& temporaryFolderLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<fs::path>& temporaryFolderOverride()
{
    static std::optional<fs::path> folder;
    return folder;
}

std::optional<compression::LzfsePieceSettings>& lzfsePieceSettingsOverride()
{
    static std::optional<compression::LzfsePieceSettings> settings;
    return settings;
}

compression::LzfsePieceSettings lzfsePieceSettings()
{
    std::lock_guard lock(temporaryFolderLock());
    return lzfsePieceSettingsOverride().value_or(compression::defaultLzfsePieceSettings());
}

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closing reports its failure when nothing else failed.
    void closeOrThrow()
    {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0)
            throw std::system_error(errno, std::generic_category(), "close");
    }

private:
    int fd_;
};

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

Descriptor openForReading(const fs::path& path)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throwErrno("open");
    return fd;
}

// Scratch and staged files hold the user's data, so they are owner-only from their first moment.
Descriptor createOwnerOnly(const fs::path& path)
{
    return Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// The same for a name nobody else can have made: whatever is found there is not replaced.
Descriptor createOwnerOnlyExclusively(const fs::path& path)
{
    return Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

void writeAll(int fd, const std::uint8_t* data, std::size_t count)
{
    if (const auto error = writeFully(fd, std::string_view(reinterpret_cast<const char*>(data), count)))
        throw std::system_error(error, "write");
}

ssize_t readSome(int fd, std::uint8_t* data, std::size_t count)
{
    while (true) {
        const ssize_t got = ::read(fd, data, count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throwErrno("read");
        return got;
    }
}

// Reads up to count bytes, stopping only at the end of the file.
std::size_t readFully(int fd, std::uint8_t* data, std::size_t count)
{
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got = readSome(fd, data + total, count - total);
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

void seekTo(int fd, std::int64_t offset)
{
    if (::lseek(fd, std::max<std::int64_t>(0, offset), SEEK_SET) < 0)
        throwErrno("lseek");
}

void copyExactByteCount(std::int64_t count, int from, int to)
{
    std::vector<std::uint8_t> buffer(Codec::kCopyChunk);
    std::int64_t remaining = count;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, Codec::kCopyChunk));
        const ssize_t got = readSome(from, buffer.data(), want);
        if (got == 0)
            break;
        writeAll(to, buffer.data(), static_cast<std::size_t>(got));
        remaining -= got;
    }
    if (remaining > 0)
        throw BackupEngineError::stageFailed("Payload codec",
                                             "The source changed while Tessellarium was reading it.");
}

std::int64_t fileSize(const fs::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throwErrno("stat");
    return status.st_size;
}

void removeTemporaryFile(const std::optional<fs::path>& path)
{
    if (!path)
        return;
    std::error_code ignored;
    fs::remove(*path, ignored);
}

std::string lowerCaseExtension(const fs::path& path)
{
    std::string extension = path.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

} // namespace

void Codec::PreparedPayload::removeTemporaryFiles() const
{
    for (const auto& url : temporaryURLs)
        removeTemporaryFile(url);
}

void Codec::setTemporaryDirectoryForTesting(std::optional<fs::path> folder)
{
    std::lock_guard lock(temporaryFolderLock());
    temporaryFolderOverride() = std::move(folder);
}

void Codec::setLzfsePieceSettingsForTesting(std::optional<compression::LzfsePieceSettings> settings)
{
    std::lock_guard lock(temporaryFolderLock());
    lzfsePieceSettingsOverride() = std::move(settings);
}

fs::path Codec::temporaryPayloadURL(std::string_view purpose)
{
    fs::path folder;
    {
        std::lock_guard lock(temporaryFolderLock());
        folder = temporaryFolderOverride().value_or(paths::temporary());
    }
    std::error_code ignored;
    if (fs::create_directories(folder, ignored))
        fs::permissions(folder, fs::perms::owner_all, ignored);
    return folder / ("tessellarium-payload-" + UUID::random().uuidString() + "." + std::string(purpose));
}

bool Codec::isNeverCompressedExtension(std::string_view extension)
{
    static const std::set<std::string_view> extensions = {
        "7z",  "aac", "avif", "bz2", "flac", "gif", "gz",  "heic", "heif", "jpeg", "jpg", "m4a",
        "m4v", "mkv", "mov",  "mp3", "mp4",  "pdf", "png", "rar",  "webm", "webp", "xz",  "zip"};
    return extensions.contains(extension);
}

std::optional<std::vector<TessellariumSparseExtent>> Codec::allocatedExtents(const fs::path& file,
                                                                             std::int64_t logicalSize)
{
    if (logicalSize <= 0)
        return std::nullopt;
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::vector<TessellariumSparseExtent> extents;
    std::int64_t offset = 0;
    std::int64_t stored = 0;
    while (offset < logicalSize) {
        errno = 0;
        const off_t data = ::lseek(fd.get(), offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;
            return std::nullopt;
        }
        const off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
        if (hole < data)
            return std::nullopt;
        const std::int64_t length = std::min<std::int64_t>(logicalSize, hole) - data;
        if (length < 1)
            break;
        extents.push_back({data, stored, length});
        stored += length;
        offset = hole;
    }
    return extents;
}

void Codec::stageAllocatedExtents(const fs::path& source, const fs::path& staged,
                                  const std::vector<TessellariumSparseExtent>& extents)
{
    removeTemporaryFile(staged);
    Descriptor out = createOwnerOnly(staged);
    if (!out.valid())
        throw BackupEngineError::stageFailed("Sparse upload", "Could not stage allocated file extents.");
    Descriptor in = openForReading(source);
    for (const auto& extent : extents) {
        if (extent.length <= 0)
            continue;
        seekTo(in.get(), extent.logicalOffset);
        copyExactByteCount(extent.length, in.get(), out.get());
    }
    out.closeOrThrow();
}

std::vector<std::int64_t> Codec::compressionSampleStarts(std::int64_t candidateSize)
{
    const std::int64_t d = candidateSize - kCompressionSampleWindow;
    std::set<std::int64_t> starts{0, d < 2 ? 0 : d / 2, d < 0 ? 0 : d};
    return {starts.begin(), starts.end()};
}

std::vector<std::uint8_t> Codec::compressionSample(const fs::path& candidate, std::int64_t candidateSize)
{
    Descriptor fd = openForReading(candidate);
    std::vector<std::uint8_t> sample;
    for (const std::int64_t start : compressionSampleStarts(candidateSize)) {
        const std::int64_t want = std::min(kCompressionSampleWindow, candidateSize - start);
        if (want <= 0)
            continue;
        seekTo(fd.get(), start);
        const std::size_t before = sample.size();
        sample.resize(before + static_cast<std::size_t>(want));
        sample.resize(before + readFully(fd.get(), sample.data() + before, static_cast<std::size_t>(want)));
    }
    return sample;
}

namespace {

// The compression decision's tests in their order, over a sample taken only once the cheap tests pass;
// any failure on the way answers no (nothing). The sample's LZFSE test comes back with its answer, so
// that the stream of the candidate can go on from the test's parse of the head they share; the test
// keeps nothing of the sample itself.
template <class TakeSample>
std::optional<compression::LzfseTrial> compressionTrial(const fs::path& source, std::int64_t candidateSize,
                                                        TakeSample takeSample)
{
    try {
        if (candidateSize < Codec::kMinimumCompressionCandidateSize)
            return std::nullopt;
        if (Codec::isNeverCompressedExtension(lowerCaseExtension(source)))
            return std::nullopt;
        const std::vector<std::uint8_t> sample = takeSample();
        if (sample.empty())
            return std::nullopt;
        // The sample passes when its stream's length over its own is at most the limit: the longest
        // such stream, found from the limit's product and checked by the same division, is all the
        // encoder needs to know to answer before the end of most samples.
        const auto sampleSize = static_cast<double>(sample.size());
        const auto within = [&](std::uint64_t length) {
            return static_cast<double>(length) / sampleSize <= Codec::kCompressionRatioLimit;
        };
        auto longest = static_cast<std::uint64_t>(sampleSize * Codec::kCompressionRatioLimit);
        while (within(longest + 1))
            ++longest;
        while (longest > 0 && !within(longest))
            --longest;
        return compression::LzfseTrial(sample, longest);
    } catch (...) {
        return std::nullopt;
    }
}

template <class TakeSample>
bool passesCompressionTest(const fs::path& source, std::int64_t candidateSize, TakeSample takeSample)
{
    const auto trial = compressionTrial(source, candidateSize, takeSample);
    return trial && trial->fits();
}

// The test over a candidate in memory: the sample is its head, middle and tail.
std::optional<compression::LzfseTrial> inMemoryCompressionTrial(const fs::path& source,
                                                                std::span<const std::uint8_t> candidate)
{
    const auto candidateSize = static_cast<std::int64_t>(candidate.size());
    return compressionTrial(source, candidateSize, [&] {
        std::vector<std::uint8_t> sample;
        for (const std::int64_t start : Codec::compressionSampleStarts(candidateSize)) {
            const std::int64_t want = std::min(Codec::kCompressionSampleWindow, candidateSize - start);
            if (want <= 0)
                continue;
            const auto from =
                candidate.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(want));
            sample.insert(sample.end(), from.begin(), from.end());
        }
        return sample;
    });
}

} // namespace

bool Codec::shouldCompress(const fs::path& source, const fs::path& candidate, std::int64_t candidateSize)
{
    return passesCompressionTest(source, candidateSize,
                                 [&] { return compressionSample(candidate, candidateSize); });
}

namespace {

// Runs the whole input through one LZFSE stream and hands each produced piece to `sink` in order.
void streamThroughLZFSE(int in, Codec::Operation operation, std::optional<std::uint64_t> maximumOutputBytes,
                        const std::function<void(const std::uint8_t*, std::size_t)>& sink)
{
    std::unique_ptr<compression::CompressionStream> stream;
    try {
        stream = compression::makeCompressionStream(
            operation == Codec::Operation::encode ? compression::CompressionOperation::encode
                                                  : compression::CompressionOperation::decode,
            compression::CompressionAlgorithm::lzfse,
            compression::CompressionLimits{.maxOutputBytes = maximumOutputBytes});
    } catch (...) {
        throw BackupEngineError::stageFailed("Payload codec", "Could not initialize LZFSE.");
    }
    std::vector<std::uint8_t> chunk(Codec::kStreamChunk);
    std::vector<std::uint8_t> buffer(Codec::kStreamChunk);
    bool ended = false;
    try {
        while (!ended) {
            const std::size_t got = readFully(in, chunk.data(), chunk.size());
            const bool final = got == 0;
            std::size_t offset = 0;
            while (true) {
                const auto step =
                    stream->process(std::span(chunk.data() + offset, got - offset), buffer, final);
                offset += step.consumed;
                if (step.produced > 0)
                    sink(buffer.data(), step.produced);
                if (step.status == compression::CompressionStatus::end) {
                    ended = true;
                    break;
                }
                // A final call that neither takes nor gives anything would repeat for ever.
                if (final && step.consumed == 0 && step.produced == 0)
                    throw compression::CompressionError(compression::CompressionError::Kind::truncatedStream);
                const bool moreOutput = step.produced == buffer.size();
                if (offset >= got && !moreOutput && !final)
                    break;
            }
        }
    } catch (const compression::CompressionError&) {
        throw BackupEngineError::stageFailed("Payload codec", "LZFSE processing failed.");
    }
}

} // namespace

void Codec::transformFileWithLZFSE(const fs::path& input, const fs::path& output, Operation operation,
                                   std::optional<std::uint64_t> maximumOutputBytes,
                                   std::shared_ptr<const compression::LzfseDemand> demand)
{
    removeTemporaryFile(output);
    Descriptor out = createOwnerOnly(output);
    if (!out.valid())
        throw BackupEngineError::stageFailed("Payload codec", "Could not create a temporary codec file.");
    Descriptor in = openForReading(input);
    if (operation == Operation::encode) {
        // One stream made of pieces encoded side by side, so that a large file's compression takes
        // as many cores as it can have instead of one while the uploads wait for it.
        auto settings = lzfsePieceSettings();
        settings.demand = std::move(demand);
        try {
            compression::lzfseEncodeInPieces(
                [&](std::span<std::uint8_t> piece) {
                    return readFully(in.get(), piece.data(), piece.size());
                },
                [&](std::span<const std::uint8_t> bytes) { writeAll(out.get(), bytes.data(), bytes.size()); },
                settings);
        } catch (const compression::CompressionError&) {
            throw BackupEngineError::stageFailed("Payload codec", "LZFSE processing failed.");
        }
        out.closeOrThrow();
        return;
    }
    streamThroughLZFSE(
        in.get(), operation, maximumOutputBytes,
        [&](const std::uint8_t* data, std::size_t count) { writeAll(out.get(), data, count); });
    out.closeOrThrow();
}

namespace {

// Whether a file this long can hold enough holes to be sent without them: a shorter one cannot, so its
// extents (another open and two seeks for each small file) are not looked for.
bool mayLeaveHolesOut(std::int64_t logicalSize)
{
    return logicalSize >= Codec::kMinimumUnallocatedBytesForSparsePacking;
}

} // namespace

Codec::PreparedPayload Codec::preparePayload(const fs::path& source, std::int64_t logicalSize,
                                             std::shared_ptr<const compression::LzfseDemand> demand)
{
    PreparedPayload result;
    result.uploadURL = source;
    result.originalSize = logicalSize;
    fs::path candidate = source;
    if (auto extents = mayLeaveHolesOut(logicalSize) ? allocatedExtents(source, logicalSize) : std::nullopt) {
        std::int64_t allocated = 0;
        for (const auto& extent : *extents)
            allocated += std::max<std::int64_t>(0, extent.length);
        if (logicalSize - allocated >= kMinimumUnallocatedBytesForSparsePacking) {
            const fs::path staged = temporaryPayloadURL("sparse");
            try {
                stageAllocatedExtents(source, staged, *extents);
                candidate = staged;
                result.sparseExtents = std::move(*extents);
                result.temporaryURLs.push_back(staged);
            } catch (...) {
                removeTemporaryFile(staged);
            }
        }
    }
    std::int64_t candidateSize = 0;
    try {
        candidateSize = fileSize(candidate);
    } catch (...) {
        result.removeTemporaryFiles();
        throw;
    }
    result.uploadURL = candidate;
    result.storedSize = candidateSize;
    if (!shouldCompress(source, candidate, candidateSize))
        return result;
    const fs::path compressed = temporaryPayloadURL("lzfse");
    std::int64_t compressedSize = 0;
    try {
        transformFileWithLZFSE(candidate, compressed, Operation::encode, std::nullopt, std::move(demand));
        compressedSize = fileSize(compressed);
    } catch (...) {
        removeTemporaryFile(compressed);
        return result;
    }
    const auto limit = static_cast<std::int64_t>(
        static_cast<double>(std::max<std::int64_t>(0, candidateSize)) * kCompressionRatioLimit);
    if (compressedSize >= limit) {
        removeTemporaryFile(compressed);
        return result;
    }
    result.uploadURL = compressed;
    result.encoding = TessellariumPayloadEncoding::lzfse;
    result.storedSize = compressedSize;
    result.temporaryURLs.push_back(compressed);
    return result;
}

namespace {

// Holes read as zeros, so the digest of a sparse file's logical bytes takes zeros for them.
void hashZeros(crypto::Sha256& digest, std::int64_t count)
{
    static const std::vector<std::uint8_t> zeros(Codec::kCopyChunk, 0);
    while (count > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::int64_t>(count, Codec::kCopyChunk));
        digest.update(crypto::ByteView(zeros.data(), step));
        count -= static_cast<std::int64_t>(step);
    }
}

// The allocated extents read back to back, with the digest of the file's logical bytes up to the
// logical size; nothing when an extent ends early (the staging failure, which falls back to the
// whole file).
std::optional<std::pair<std::vector<std::uint8_t>, std::string>>
readAllocatedExtents(int fd, const std::vector<TessellariumSparseExtent>& extents, std::int64_t allocated,
                     std::int64_t logicalSize)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(allocated));
    crypto::Sha256 digest;
    std::size_t stored = 0;
    std::int64_t hashedUpTo = 0;
    for (const auto& extent : extents) {
        if (extent.length <= 0)
            continue;
        const auto offset = std::max<std::int64_t>(0, extent.logicalOffset);
        seekTo(fd, offset);
        const auto want = static_cast<std::size_t>(extent.length);
        if (readFully(fd, bytes.data() + stored, want) != want)
            return std::nullopt;
        hashZeros(digest, offset - hashedUpTo);
        digest.update(crypto::ByteView(bytes.data() + stored, want));
        stored += want;
        hashedUpTo = offset + extent.length;
    }
    hashZeros(digest, logicalSize - hashedUpTo);
    return std::make_pair(std::move(bytes), sha256DigestText(digest.finish()));
}

// Closes a whole-file candidate that was hashed as it was written, with its digest. A stream that
// decoded to nothing stands for a file with no allocated bytes: the file becomes its logical size of
// holes, and nothing was hashed.
std::optional<std::string> finishHashedCandidate(Descriptor& out, bool decodedToNothing,
                                                 std::int64_t logicalSize, crypto::Sha256& digest,
                                                 const std::function<void(int)>& beforeClosing = {})
{
    const bool hole = decodedToNothing && logicalSize > 0;
    if (hole && ::ftruncate(out.get(), logicalSize) != 0)
        throwErrno("ftruncate");
    if (beforeClosing)
        beforeClosing(out.get());
    out.closeOrThrow();
    if (hole)
        return std::nullopt;
    return sha256DigestText(digest.finish());
}

} // namespace

std::optional<Codec::PreparedPayload>
Codec::preparePayloadInMemory(const fs::path& source, std::int64_t logicalSize,
                              const std::shared_ptr<TessellariumPayloadBuffers>& buffers)
{
    if (logicalSize > kInMemoryPreparationLimit)
        return std::nullopt;
    PreparedPayload result;
    result.uploadURL = source;
    result.originalSize = logicalSize;
    std::vector<std::uint8_t> candidate;
    try {
        Descriptor in = openForReading(source);
        // Step 1: the extents, when their holes are worth leaving out.
        if (auto extents =
                mayLeaveHolesOut(logicalSize) ? allocatedExtents(source, logicalSize) : std::nullopt) {
            std::int64_t allocated = 0;
            for (const auto& extent : *extents)
                allocated += std::max<std::int64_t>(0, extent.length);
            if (logicalSize - allocated >= kMinimumUnallocatedBytesForSparsePacking) {
                if (auto read = readAllocatedExtents(in.get(), *extents, allocated, logicalSize)) {
                    candidate = std::move(read->first);
                    result.contentSHA256 = std::move(read->second);
                    result.sparseExtents = std::move(*extents);
                }
            }
        }
        // Otherwise the whole file, as far as it goes: a file that changed size is caught by the
        // source check after the preparation, as when the candidate's size was read from disk.
        if (!result.contentSHA256) {
            seekTo(in.get(), 0);
            const auto size = static_cast<std::size_t>(std::max<std::int64_t>(0, logicalSize));
            if (buffers)
                candidate = buffers->take(size);
            else
                candidate.resize(size);
            // Hashed piece by piece as the pieces arrive, while they are still in the cache.
            crypto::Sha256 digest;
            std::size_t got = 0;
            while (got < candidate.size()) {
                const std::size_t want = std::min(candidate.size() - got, kCopyChunk);
                const std::size_t read = readFully(in.get(), candidate.data() + got, want);
                digest.update(crypto::ByteView(candidate.data() + got, read));
                got += read;
                if (read < want)
                    break;
            }
            candidate.resize(got);
            result.contentSHA256 = sha256DigestText(digest.finish());
        }
    } catch (...) {
        return std::nullopt;
    }
    const auto candidateSize = static_cast<std::int64_t>(candidate.size());
    result.storedSize = candidateSize;
    if (auto trial = inMemoryCompressionTrial(source, candidate); trial && trial->fits()) {
        // The whole-file test keeps the stream only when strictly below the limit, so a stream that
        // would reach it is cut off there instead of being finished and thrown away.
        const auto limit = static_cast<std::int64_t>(
            static_cast<double>(std::max<std::int64_t>(0, candidateSize)) * kCompressionRatioLimit);
        if (limit >= 1) {
            try {
                // Encoded where the candidate lies, into one buffer that is the payload: a candidate of
                // one piece on from the test's parse of the head that the sample starts with, a longer
                // one in the pieces the staged form has, on several cores.
                const auto settings = lzfsePieceSettings();
                // Room for the longest stream kept: a taken buffer then never grows.
                std::vector<std::uint8_t> into = buffers ? buffers->takeEmpty(static_cast<std::size_t>(limit))
                                                         : std::vector<std::uint8_t>{};
                std::optional<std::vector<std::uint8_t>> encoded;
                if (candidate.size() > settings.pieceBytes) {
                    encoded = compression::lzfseEncodeInPieces(candidate, settings, std::move(into));
                } else {
                    const auto sharedHead =
                        static_cast<std::size_t>(std::min(kCompressionSampleWindow, candidateSize));
                    encoded = trial->encodeWithin(candidate, sharedHead,
                                                  static_cast<std::uint64_t>(limit - 1), std::move(into));
                }
                if (encoded && static_cast<std::int64_t>(encoded->size()) < limit) {
                    std::vector<std::uint8_t> compressed = std::move(*encoded);
                    result.encoding = TessellariumPayloadEncoding::lzfse;
                    result.storedSize = static_cast<std::int64_t>(compressed.size());
                    if (buffers) {
                        // The stream's room stays with it until it comes back (no copy into a buffer
                        // of its own size); it is less than the source's bytes, which the window counts.
                        buffers->giveBack(std::move(candidate));
                        result.uploadBytes = buffers->share(std::move(compressed));
                    } else {
                        compressed.shrink_to_fit();
                        result.uploadBytes =
                            std::make_shared<const std::vector<std::uint8_t>>(std::move(compressed));
                    }
                    return result;
                }
                if (buffers && encoded)
                    buffers->giveBack(std::move(*encoded));
            } catch (...) {
                // As a failed compression: the candidate goes as it is.
            }
        }
    }
    result.uploadBytes = buffers ? buffers->share(std::move(candidate))
                                 : std::make_shared<const std::vector<std::uint8_t>>(std::move(candidate));
    return result;
}


std::optional<std::string> Codec::restorePayload(const fs::path& stored, const fs::path& destination,
                                                 TessellariumPayloadEncoding encoding,
                                                 std::int64_t logicalSize,
                                                 const std::vector<TessellariumSparseExtent>& sparseExtents)
{
    if (encoding == TessellariumPayloadEncoding::lzfse && sparseExtents.empty()) {
        // The whole file as one stream: decoded straight into the destination and hashed on its way.
        std::error_code ignored;
        fs::remove(destination, ignored);
        Descriptor in = openForReading(stored);
        Descriptor out = createOwnerOnly(destination);
        if (!out.valid())
            throwErrno("open");
        crypto::Sha256 digest;
        std::int64_t written = 0;
        try {
            // The decoded stream is the file: never more than the logical size.
            streamThroughLZFSE(in.get(), Operation::decode,
                               static_cast<std::uint64_t>(std::max<std::int64_t>(0, logicalSize)),
                               [&](const std::uint8_t* data, std::size_t count) {
                                   writeAll(out.get(), data, count);
                                   digest.update(crypto::ByteView(data, count));
                                   written += static_cast<std::int64_t>(count);
                               });
            return finishHashedCandidate(out, written == 0, logicalSize, digest);
        } catch (...) {
            // What a failed stream wrote is not the file.
            fs::remove(destination, ignored);
            throw;
        }
    }
    std::optional<fs::path> decoded;
    fs::path source = stored;
    if (encoding == TessellariumPayloadEncoding::lzfse) {
        decoded = temporaryPayloadURL("decoded");
        try {
            // The decoded stream is the file's extents back to back: never more than the logical size.
            transformFileWithLZFSE(stored, *decoded, Operation::decode,
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(0, logicalSize)));
        } catch (...) {
            removeTemporaryFile(decoded);
            throw;
        }
        source = *decoded;
    }
    try {
        std::error_code ignored;
        fs::remove(destination, ignored);
        const std::int64_t sourceSize = fileSize(source);
        Descriptor in = openForReading(source);
        Descriptor out = createOwnerOnly(destination);
        if (!sparseExtents.empty() || (logicalSize > 0 && sourceSize == 0)) {
            if (!out.valid())
                throw BackupEngineError::stageFailed("Sparse restore",
                                                     "Could not create " + destination.string() + ".");
            if (::ftruncate(out.get(), std::max<std::int64_t>(0, logicalSize)) != 0)
                throwErrno("ftruncate");
            for (const auto& extent : sparseExtents) {
                if (extent.length <= 0)
                    continue;
                seekTo(in.get(), extent.storedOffset);
                seekTo(out.get(), extent.logicalOffset);
                copyExactByteCount(extent.length, in.get(), out.get());
            }
        } else {
            if (!out.valid())
                throwErrno("open");
            copyExactByteCount(sourceSize, in.get(), out.get());
        }
        out.closeOrThrow();
    } catch (...) {
        removeTemporaryFile(decoded);
        throw;
    }
    removeTemporaryFile(decoded);
    // Extents land out of order and holes are never written: nothing was hashed on the way.
    return std::nullopt;
}

namespace {

// Decodes (or copies) a whole-file payload held in memory into the open file, hashing what it writes;
// returns how many bytes it wrote. Failures and their texts are restorePayload's.
std::int64_t writeWholePayload(std::span<const std::uint8_t> stored, int out,
                               TessellariumPayloadEncoding encoding, std::int64_t logicalSize,
                               bool startsWriting, crypto::Sha256& digest)
{
    std::int64_t written = 0;
    const auto sink = [&](std::span<const std::uint8_t> piece) {
        writeAll(out, piece.data(), piece.size());
        digest.update(crypto::ByteView(piece.data(), piece.size()));
        written += static_cast<std::int64_t>(piece.size());
    };
    if (encoding == TessellariumPayloadEncoding::lzfse) {
        std::unique_ptr<compression::CompressionStream> stream;
        try {
            // The decoded stream is the file: never more than the logical size.
            stream = compression::makeCompressionStream(
                compression::CompressionOperation::decode, compression::CompressionAlgorithm::lzfse,
                compression::CompressionLimits{
                    .maxOutputBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, logicalSize))});
        } catch (...) {
            throw BackupEngineError::stageFailed("Payload codec", "Could not initialize LZFSE.");
        }
        try {
            // Pieces no larger than the file: a small file's decoding needs no buffer of a whole chunk.
            const auto piece = static_cast<std::size_t>(
                std::clamp<std::int64_t>(logicalSize, 1, static_cast<std::int64_t>(Codec::kStreamChunk)));
            compression::processAll(*stream, stored, true, sink, piece);
        } catch (const compression::CompressionError&) {
            throw BackupEngineError::stageFailed("Payload codec", "LZFSE processing failed.");
        }
    } else {
        sink(stored);
    }
    if (startsWriting && written > 0)
        EarlyWriteback::start(out, static_cast<std::uint64_t>(written));
    return written;
}

} // namespace

std::optional<std::string>
Codec::restoreWholePayloadFromMemory(std::span<const std::uint8_t> stored, const fs::path& destination,
                                     TessellariumPayloadEncoding encoding, std::int64_t logicalSize,
                                     CandidateWriting writing, const std::function<void(int)>& beforeClosing)
{
    std::error_code ignored;
    if (!writing.freshName)
        fs::remove(destination, ignored);
    Descriptor out = writing.freshName ? createOwnerOnlyExclusively(destination) : createOwnerOnly(destination);
    if (!out.valid())
        throwErrno("open");
    crypto::Sha256 digest;
    try {
        const std::int64_t written =
            writeWholePayload(stored, out.get(), encoding, logicalSize, writing.startsWriting, digest);
        return finishHashedCandidate(out, encoding == TessellariumPayloadEncoding::lzfse && written == 0,
                                     logicalSize, digest, beforeClosing);
    } catch (...) {
        // What a failed stream wrote is not the file.
        fs::remove(destination, ignored);
        throw;
    }
}

std::optional<std::string> Codec::writeWholePayloadFromMemory(std::span<const std::uint8_t> stored,
                                                              int openFile,
                                                              TessellariumPayloadEncoding encoding,
                                                              std::int64_t logicalSize, bool startsWriting)
{
    crypto::Sha256 digest;
    const std::int64_t written =
        writeWholePayload(stored, openFile, encoding, logicalSize, startsWriting, digest);
    // A stream that decodes to nothing stands for a file of holes, as the named candidate's does.
    const bool hole = encoding == TessellariumPayloadEncoding::lzfse && written == 0 && logicalSize > 0;
    if (hole) {
        if (::ftruncate(openFile, logicalSize) != 0)
            throwErrno("ftruncate");
        return std::nullopt;
    }
    return sha256DigestText(digest.finish());
}

} // namespace tess
