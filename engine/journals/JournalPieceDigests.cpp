/*
 * Hashes a stream of bytes while it is being handed in, piece by piece and on request as a whole,
 * and later checks a descriptor's content against the piece digests. `add` gathers bytes in a
 * buffer: a short stream is hashed at once in `finish`, a longer one passes through a bounded
 * queue to one or two threads, and if no threads can be started the caller hashes it. All three
 * routes take the bytes in the order given. `finish` is called once, after the last `add`. Since
 * pieces are hashed separately, the check can read them back on several threads in any order.
 */
#include "engine/journals/JournalPieceDigests.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <unistd.h>

namespace tess {

// Where the caller cuts its bytes has no effect on the pieces. Were a piece 4 bytes, adds of 3 and
// 6 would complete two pieces and leave 1 byte for `finish`.
void DigestBeside::PieceHashes::add(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const auto take = std::min(kJournalReadBackPieceBytes - filled_, bytes.size());
        current_.update(crypto::ByteView(bytes.data(), take));
        filled_ += take;
        bytes = bytes.subspan(take);
        if (filled_ == kJournalReadBackPieceBytes) {
            done_.push_back(current_.finish());
            current_ = crypto::Sha256();
            filled_ = 0;
        }
    }
}

std::vector<crypto::Sha256Digest> DigestBeside::PieceHashes::finish()
{
    // A stream ending exactly on a piece's edge gets no digest of an empty piece, which keeps the
    // number of digests equal to the size divided by the piece size, rounded up.
    if (filled_ > 0)
        done_.push_back(current_.finish());
    filled_ = 0;
    return std::move(done_);
}

DigestBeside::~DigestBeside()
{
    // Threads still running must be joined, as destroying a joinable std::thread ends the program.
    // Their digests are no longer wanted, so the queue is not worked off.
    stopThreads(true);
}

void DigestBeside::hashHere(std::span<const std::uint8_t> bytes)
{
    if (wantsWhole_)
        whole_.update(crypto::ByteView(bytes.data(), bytes.size()));
    pieces_.add(bytes);
}

bool DigestBeside::startThreads()
{
    const std::size_t workers = wantsWhole_ ? 2 : 1;
    // Set before any thread starts, because the threads read their own count from it.
    taken_.assign(workers, 0);
    try {
        for (std::size_t worker = 0; worker < workers; ++worker)
            threads_.emplace_back([this, worker] { hashQueued(worker); });
    } catch (const std::system_error&) {
        // No thread to be had: what was started ends, and the bytes are hashed here.
        stopThreads(true);
        return false;
    }
    started_ = true;
    return true;
}

void DigestBeside::stopThreads(bool abandon)
{
    if (threads_.empty())
        return;
    {
        // The flags change under the lock so that a thread about to wait cannot miss the wake-up.
        // Without `abandon` the threads first hash all that is queued.
        std::lock_guard lock(mutex_);
        ending_ = true;
        abandoned_ = abandon;
    }
    changed_.notify_all();
    for (auto& thread : threads_)
        thread.join();
    threads_.clear();
}

// The bytes are hashed or copied before this returns, so the caller may reuse its buffer.
void DigestBeside::add(std::span<const std::uint8_t> bytes)
{
    size_ += bytes.size();
    if (noThread_) {
        hashHere(bytes);
        return;
    }
    if (!started_ && gathering_.size() + bytes.size() <= kBytesHashedHere) {
        gathering_.insert(gathering_.end(), bytes.begin(), bytes.end());
        return;
    }
    if (!started_ && !startThreads()) {
        noThread_ = true;
        // What was gathered came first in the stream, so it is hashed before the new bytes.
        hashHere(gathering_);
        std::vector<std::uint8_t>().swap(gathering_);
        hashHere(bytes);
        return;
    }
    gathering_.insert(gathering_.end(), bytes.begin(), bytes.end());
    if (gathering_.size() >= kGathered)
        handOver();
}

JournalWrittenDigests DigestBeside::finish()
{
    JournalWrittenDigests written;
    written.size = size_;
    if (started_) {
        // The last, partly filled buffer must be queued before the threads are told to end. Once
        // they are joined, their hashes can be read without the lock.
        if (!gathering_.empty())
            handOver();
        stopThreads(false);
    } else if (!noThread_ && !gathering_.empty()) {
        // All of it is the one piece: one digest stands for both.
        crypto::Sha256 hash;
        hash.update(crypto::ByteView(gathering_.data(), gathering_.size()));
        const auto digest = hash.finish();
        written.pieces.push_back(digest);
        written.whole = wantsWhole_ ? digest : crypto::Sha256Digest{};
        return written;
    }
    if (wantsWhole_)
        written.whole = whole_.finish();
    written.pieces = pieces_.finish();
    return written;
}

void DigestBeside::handOver()
{
    std::vector<std::uint8_t> next;
    {
        std::unique_lock lock(mutex_);
        // A full queue makes the caller wait, which bounds the memory held when bytes arrive
        // faster than they are hashed.
        changed_.wait(lock, [this] { return queued_.size() < kGatheredQueued; });
        queued_.push_back(std::move(gathering_));
        ++pushed_;
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    changed_.notify_all();
    next.clear();
    gathering_ = std::move(next);
    gathering_.reserve(kGathered + kGathered / 4);
}

// A thread's loop: every piece queued before the end is hashed, in order; the one that hashes the
// whole stream is worker 0 when it is wanted. A piece leaves the queue once every thread hashed it.
void DigestBeside::hashQueued(std::size_t worker)
{
    const bool hashesWhole = wantsWhole_ && worker == 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return abandoned_ || ending_ || taken_[worker] < pushed_; });
        if (abandoned_ || taken_[worker] == pushed_)
            return;
        // Pieces are only ever added behind it, and it is dropped only once this thread is past it.
        const auto& piece = queued_[static_cast<std::size_t>(taken_[worker] - dropped_)];
        // Hashing needs no lock: `whole_` and `pieces_` are each touched by one thread only.
        lock.unlock();
        if (hashesWhole)
            whole_.update(crypto::ByteView(piece.data(), piece.size()));
        else
            pieces_.add(piece);
        lock.lock();
        ++taken_[worker];
        // The slowest thread decides what may go. With `taken_` at 9 and 7 and `dropped_` at 6,
        // one buffer is dropped and two stay queued.
        const auto everyone = *std::min_element(taken_.begin(), taken_.end());
        bool dropped = false;
        while (dropped_ < everyone) {
            if (spare_.size() < 2)
                spare_.push_back(std::move(queued_.front()));
            queued_.pop_front();
            ++dropped_;
            dropped = true;
        }
        // Wakes `handOver`, which may be waiting for room.
        if (dropped)
            changed_.notify_all();
    }
}

namespace {

// A few threads read the pieces back: enough to hide most of the hashing, few enough to leave the
// other cores to the uploads and the daemon.
constexpr std::size_t kReadBackThreads = 4;

} // namespace

bool descriptorHoldsWrittenPieces(int fd, off_t offset, const JournalWrittenDigests& written,
                                  const std::filesystem::path& path)
{
    const std::uint64_t size = written.size;
    const std::uint64_t pieceBytes = kJournalReadBackPieceBytes;
    // Rounds up: were a piece 4 bytes, 10 bytes would give 13 / 4 = 3 pieces, the last of 2 bytes.
    const auto count = static_cast<std::size_t>((size + pieceBytes - 1) / pieceBytes);
    if (written.pieces.size() != count)
        return false;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> differs{false};
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto readBack = [&] {
        try {
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(size, pieceBytes)));
            for (;;) {
                // Hands each piece to exactly one thread.
                const auto index = next.fetch_add(1);
                if (index >= count || differs.load())
                    return;
                const std::uint64_t start = static_cast<std::uint64_t>(index) * pieceBytes;
                const auto want = static_cast<std::size_t>(std::min(pieceBytes, size - start));
                std::size_t got = 0;
                // `pread` may return less than asked, so it is repeated. It leaves the
                // descriptor's position alone, which lets the threads share `fd`.
                while (got < want) {
                    const auto read = ::pread(fd, buffer.data() + got, want - got,
                                              offset + static_cast<off_t>(start + got));
                    if (read < 0 && errno == EINTR)
                        continue;
                    if (read < 0)
                        throw std::filesystem::filesystem_error(
                            "The file could not be read", path,
                            std::error_code(errno, std::generic_category()));
                    if (read == 0)
                        break;
                    got += static_cast<std::size_t>(read);
                }
                crypto::Sha256 hash;
                hash.update(crypto::ByteView(buffer.data(), got));
                if (got != want || hash.finish() != written.pieces[index]) {
                    differs.store(true);
                    return;
                }
            }
        } catch (...) {
            // An exception leaving a thread's function would end the program, so the first is kept
            // for the caller, and `differs` stops the other threads.
            std::lock_guard lock(failureLock);
            if (!failure)
                failure = std::current_exception();
            differs.store(true);
        }
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the caller reads too: 3 pieces take 2 helpers, and one piece or none
    // takes no helper.
    for (std::size_t helper = 1; helper < std::min(count, kReadBackThreads); ++helper) {
        try {
            helpers.emplace_back(readBack);
        } catch (const std::system_error&) {
            // Fewer threads: the pieces left are read here.
            break;
        }
    }
    readBack();
    for (auto& helper : helpers)
        helper.join();
    // Looked at before `differs`, which a failed read sets as well; otherwise a read error would
    // pass for different content.
    if (failure)
        std::rethrow_exception(failure);
    if (differs.load())
        return false;
    // Nothing may follow: a longer file is not the one that was written.
    std::uint8_t beyond = 0;
    for (;;) {
        const auto read = ::pread(fd, &beyond, 1, offset + static_cast<off_t>(size));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            throw std::filesystem::filesystem_error("The file could not be read", path,
                                                    std::error_code(errno, std::generic_category()));
        return read == 0;
    }
}

} // namespace tess
