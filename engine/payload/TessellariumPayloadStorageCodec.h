#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/payload/TessellariumPayloadBuffers.h"
#include "platform/compression/LzfsePieces.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// Turns one source file into the bytes of its payload object (raw, sparse extents back to back, and
// either of those as one LZFSE stream) and a downloaded payload back into the file. It keeps no
// state; every temporary file it hands out is listed in the result for the caller to remove. All
// operations are synchronous file work: callers run them off the main thread (the Task forms below).
class TessellariumPayloadStorageCodec {
public:
    static constexpr std::int64_t kMinimumUnallocatedBytesForSparsePacking = 65536;
    static constexpr std::int64_t kMinimumCompressionCandidateSize = 65536;
    static constexpr std::int64_t kCompressionSampleWindow = 131072;
    static constexpr double kCompressionRatioLimit = 0.9;
    static constexpr std::size_t kCopyChunk = 262144;
    static constexpr std::size_t kStreamChunk = 262144;

    struct PreparedPayload {
        std::filesystem::path uploadURL;
        TessellariumPayloadEncoding encoding = TessellariumPayloadEncoding::raw;
        std::int64_t originalSize = 0;
        std::int64_t storedSize = 0;
        std::vector<TessellariumSparseExtent> sparseExtents;
        std::vector<std::filesystem::path> temporaryURLs;
        // A payload prepared in memory holds its bytes here (no temporary file then, and `uploadURL`
        // names the source it was read from), with the SHA-256 of the source's bytes as that one read
        // saw them.
        std::shared_ptr<const std::vector<std::uint8_t>> uploadBytes;
        std::optional<std::string> contentSHA256;
        bool operator==(const PreparedPayload&) const = default;

        // Removes every temporary file; one that is already gone or cannot be removed is skipped.
        void removeTemporaryFiles() const;
    };

    enum class Operation { encode, decode };

    // `demand`: the payload is made ahead of its upload, and its LZFSE stream takes only a few cores
    // until the demand is raised (see LzfsePieceSettings).
    static PreparedPayload preparePayload(const std::filesystem::path& source, std::int64_t logicalSize,
                                          std::shared_ptr<const compression::LzfseDemand> demand = nullptr);
    // Sources up to this size are prepared in memory; larger ones keep the staged files, so that a
    // few large files never hold several times their size in memory at once.
    static constexpr std::int64_t kInMemoryPreparationLimit = 16 * 1024 * 1024;

    // The same payload as `preparePayload`, made from one read of the source: the allocated extents
    // (or the whole file) are read once into memory and hashed as they come, the compression sample
    // is taken from those bytes and the LZFSE stream is made in memory, so no temporary file is
    // written and nothing is read twice. Nothing when the source is larger than
    // `kInMemoryPreparationLimit` or cannot be opened or read whole: the caller then prepares it with
    // `preparePayload`, whose failures are the specified ones.
    //
    // With `buffers`, the read and the stream go into buffers taken there, and the payload's bytes go
    // back there once nothing holds them.
    static std::optional<PreparedPayload>
    preparePayloadInMemory(const std::filesystem::path& source, std::int64_t logicalSize,
                           const std::shared_ptr<TessellariumPayloadBuffers>& buffers = nullptr);
    // Writes the file the payload stands for. A whole-file LZFSE stream is decoded straight into the
    // destination and hashed as it is written: the SHA-256 of its bytes (64 lower-case hexadecimal
    // digits) comes back; sparse and raw payloads, written by extents, return nothing.
    static std::optional<std::string>
    restorePayload(const std::filesystem::path& stored, const std::filesystem::path& destination,
                   TessellariumPayloadEncoding encoding, std::int64_t logicalSize,
                   const std::vector<TessellariumSparseExtent>& sparseExtents);
    // The same for a whole-file payload (raw or one LZFSE stream, no extents) held in memory: written
    // or decoded straight into the destination and hashed once as it is written. The SHA-256 comes
    // back, or nothing for a stream that decodes to nothing (the file is then its logical size of
    // holes). Failures and their texts are `restorePayload`'s.
    //
    // `freshName`: the destination is a name the caller just chose in a folder of its own, so nothing
    // is removed there first; the file is made exclusively, and an item found at the name fails the
    // write ("open") instead of being replaced. `startsWriting`: the written bytes are handed to the
    // early writeback through the open descriptor (best effort, not waited for), so a caller that
    // flushes later needs no second open of the file to start them.
    // `beforeClosing` runs with the candidate's descriptor once its every byte (and its size) is in
    // place, before it is closed: what the caller does to the file next needs no second open of it.
    struct CandidateWriting {
        bool freshName = false;
        bool startsWriting = false;
    };
    static std::optional<std::string> restoreWholePayloadFromMemory(
        std::span<const std::uint8_t> stored, const std::filesystem::path& destination,
        TessellariumPayloadEncoding encoding, std::int64_t logicalSize, CandidateWriting writing,
        const std::function<void(int)>& beforeClosing = {});
    // The same into `openFile`, an empty file the caller made and keeps open (an unnamed candidate, as a
    // rule): its bytes are written through it and the descriptor stays the caller's, who discards the
    // file when this fails. `startsWriting` as above.
    static std::optional<std::string> writeWholePayloadFromMemory(std::span<const std::uint8_t> stored,
                                                                  int openFile,
                                                                  TessellariumPayloadEncoding encoding,
                                                                  std::int64_t logicalSize,
                                                                  bool startsWriting);

    // The steps, open for tests.
    static std::optional<std::vector<TessellariumSparseExtent>>
    allocatedExtents(const std::filesystem::path& file, std::int64_t logicalSize);
    static void stageAllocatedExtents(const std::filesystem::path& source,
                                      const std::filesystem::path& staged,
                                      const std::vector<TessellariumSparseExtent>& extents);
    static bool shouldCompress(const std::filesystem::path& source, const std::filesystem::path& candidate,
                               std::int64_t candidateSize);
    static std::vector<std::int64_t> compressionSampleStarts(std::int64_t candidateSize);
    static std::vector<std::uint8_t> compressionSample(const std::filesystem::path& candidate,
                                                       std::int64_t candidateSize);
    // `maximumOutputBytes` bounds a decoded stream so a hostile payload cannot fill the disk.
    // `demand` as for `preparePayload` (an encoding's only).
    static void transformFileWithLZFSE(const std::filesystem::path& input,
                                       const std::filesystem::path& output, Operation operation,
                                       std::optional<std::uint64_t> maximumOutputBytes = std::nullopt,
                                       std::shared_ptr<const compression::LzfseDemand> demand = nullptr);
    static bool isNeverCompressedExtension(std::string_view lowerCaseExtension);
    // "tessellarium-payload-" + UUID + "." + purpose in the program's temporary folder.
    static std::filesystem::path temporaryPayloadURL(std::string_view purpose);
    static void setTemporaryDirectoryForTesting(std::optional<std::filesystem::path> folder);
    // How an encoding stream is cut into pieces and who encodes them (the machine's cores by default).
    static void setLzfsePieceSettingsForTesting(std::optional<compression::LzfsePieceSettings> settings);
};

} // namespace tess
