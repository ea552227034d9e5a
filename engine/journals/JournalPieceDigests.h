#pragma once

#include "platform/base/Crypto.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <span>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tess {

// A journal's bytes are read back in pieces of this size, each compared with the digest of the same
// piece as it was written. One SHA-256 stream over a large tree's pending journal (tens of MB) was a
// wait of its own on the saving thread after every whole replacement; pieces are hashed side by side.
inline constexpr std::size_t kJournalReadBackPieceBytes = std::size_t(1) << 20;

// What was written: its size, the SHA-256 of each piece of kJournalReadBackPieceBytes from its start
// (the last may be shorter; none for no bytes), and, when asked for, the SHA-256 of all of it.
struct JournalWrittenDigests {
    std::uint64_t size = 0;
    std::vector<crypto::Sha256Digest> pieces;
    crypto::Sha256Digest whole{};
};

// The digests of bytes handed over in order, as a journal's candidate or record is written. Past the
// first MiB they are hashed on threads of their own (the whole stream on one, the pieces on another),
// gathered into pieces of a few hundred KiB and copied as they are handed over, so that the writing
// thread goes on making the text meanwhile: hashing a large tree's journal as it was made was a third
// of each whole save on the saving thread. A small journal's save takes less than starting a thread:
// its bytes are held and hashed once, where they are written, their one piece being all of them.
class DigestBeside {
public:
    // `wantsWhole`: whether the digest of all the bytes is taken too (a record read back only by its
    // pieces needs none).
    explicit DigestBeside(bool wantsWhole = true) : wantsWhole_(wantsWhole) {}
    DigestBeside(const DigestBeside&) = delete;
    DigestBeside& operator=(const DigestBeside&) = delete;
    ~DigestBeside();

    void add(std::span<const std::uint8_t> bytes);
    // The digests of every byte added; once.
    JournalWrittenDigests finish();

private:
    static constexpr std::size_t kBytesHashedHere = std::size_t(1) << 20;
    static_assert(kBytesHashedHere <= kJournalReadBackPieceBytes,
                  "bytes hashed where they are written must be one piece");
    static constexpr std::size_t kGathered = 256 * 1024;
    static constexpr std::size_t kGatheredQueued = 8;

    // The digests of each piece of the bytes given, in order.
    class PieceHashes {
    public:
        void add(std::span<const std::uint8_t> bytes);
        std::vector<crypto::Sha256Digest> finish();

    private:
        crypto::Sha256 current_;
        std::size_t filled_ = 0;
        std::vector<crypto::Sha256Digest> done_;
    };

    bool startThreads();
    void hashHere(std::span<const std::uint8_t> bytes);
    void handOver();
    void hashQueued(std::size_t worker);
    void stopThreads(bool abandon);

    const bool wantsWhole_;
    std::uint64_t size_ = 0;
    bool started_ = false;
    bool noThread_ = false;
    std::vector<std::uint8_t> gathering_;
    // Each touched by the thread that hashes the writing's stream (or here, without threads) only.
    crypto::Sha256 whole_;
    PieceHashes pieces_;

    // Gathered bytes waiting for the threads: each stays until every thread has hashed it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queued_;
    std::uint64_t dropped_ = 0;
    std::uint64_t pushed_ = 0;
    std::vector<std::uint64_t> taken_;
    std::vector<std::vector<std::uint8_t>> spare_;
    bool ending_ = false;
    bool abandoned_ = false;
    std::vector<std::thread> threads_;
};

// Whether the file open as `fd` holds, from `offset` on, exactly the bytes `written` describes and
// nothing after them: every piece read back and compared with its digest, the pieces on a few threads
// at once. A read that fails throws std::filesystem::error (naming `path`); a file that ends early or
// goes on is not the one written.
bool descriptorHoldsWrittenPieces(int fd, off_t offset, const JournalWrittenDigests& written,
                                  const std::filesystem::path& path);

} // namespace tess
