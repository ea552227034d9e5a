#include "core/SerialFileWriter.h"

#include "core/ReusableByteBuffers.h"

#include "platform/EventLoop.h"
#include "platform/base/AtomicFile.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <unistd.h>

namespace tess {

namespace {

// Pieces that wait behind a write under way join the last waiting one up to this size: each write is a
// trip to a worker and a notice back, and writes of a few hundred KiB are where the kernel's copy into
// the page cache runs fastest. A piece never waits for others to come.
constexpr std::size_t kJoinedWriteBytes = 256 * 1024;

} // namespace

struct SerialFileWriter::State : std::enable_shared_from_this<SerialFileWriter::State> {
    int descriptor = -1;
    std::size_t queueLimit = 0;
    std::function<void()> afterEachWrite;
    std::function<void(std::string_view)> eachWrittenPiece;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> pieces;
    std::size_t queued = 0;   // bytes in `pieces`
    std::size_t inFlight = 0; // bytes of the piece being written
    // One thread at a time holds the right to write: a worker, or the owner when it must not wait.
    bool writing = false;
    bool workerScheduled = false;
    bool closed = false;
    std::error_code failure;
    std::int64_t written = 0;

    bool canWrite() const { return !closed && !failure && !pieces.empty(); }

    // Writes the oldest piece with the lock released; the caller holds the lock and the queue is not empty.
    void writeOldest(std::unique_lock<std::mutex>& lock)
    {
        std::string piece = std::move(pieces.front());
        pieces.pop_front();
        queued -= piece.size();
        inFlight = piece.size();
        writing = true;
        lock.unlock();
        const auto error = writeFully(descriptor, piece);
        lock.lock();
        inFlight = 0;
        if (error) {
            failure = error;
            // Nothing after a failed piece may reach the file, and nobody waits for room any more.
            pieces.clear();
            queued = 0;
        } else {
            written += static_cast<std::int64_t>(piece.size());
            if (eachWrittenPiece) {
                // Still holding the right to write: the pieces are shown one at a time, in file order.
                lock.unlock();
                eachWrittenPiece(piece);
                lock.lock();
            }
        }
        // The piece's buffer takes a later piece (of this download or the next): a fresh buffer of this
        // size is mapped anew and faulted in page by page as the bytes are copied into it.
        ReusableByteBuffers::give(std::move(piece));
        if (afterEachWrite) {
            // Still holding the right to write, so that finish() waits for the notice too.
            lock.unlock();
            afterEachWrite();
            lock.lock();
        }
        writing = false;
        changed.notify_all();
    }

    void drain()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !writing; });
            if (!canWrite())
                break;
            writeOldest(lock);
        }
        workerScheduled = false;
        changed.notify_all();
    }

    // Queues the piece and starts a worker unless one is on its way; releases the lock.
    void handOver(std::unique_lock<std::mutex>& lock, std::string piece)
    {
        queued += piece.size();
        pieces.push_back(std::move(piece));
        if (workerScheduled)
            return;
        workerScheduled = true;
        lock.unlock();
        // The worker holds the state, so it outlives the owner when the owner goes first.
        eventloop::runOnWorkerThread([state = shared_from_this()] { state->drain(); });
    }

    // Waits for the queue to hold no more than the limit, writing itself while no worker writes.
    void makeRoom(std::unique_lock<std::mutex>& lock, std::size_t incoming)
    {
        while (canWrite() && queued + inFlight + incoming > queueLimit) {
            if (!writing)
                writeOldest(lock);
            else
                changed.wait(lock);
        }
    }
};

SerialFileWriter::SerialFileWriter(int descriptor, std::size_t queueLimit,
                                   std::function<void()> afterEachWrite,
                                   std::function<void(std::string_view)> eachWrittenPiece)
    : state_(std::make_shared<State>())
{
    state_->descriptor = descriptor;
    state_->queueLimit = queueLimit;
    state_->afterEachWrite = std::move(afterEachWrite);
    state_->eachWrittenPiece = std::move(eachWrittenPiece);
}

SerialFileWriter::~SerialFileWriter()
{
    finish(true);
}

void SerialFileWriter::write(std::string_view bytes)
{
    if (bytes.empty())
        return;
    std::unique_lock lock(state_->mutex);
    if (state_->closed || state_->failure)
        return;
    state_->makeRoom(lock, bytes.size());
    if (state_->failure)
        return;
    auto& pieces = state_->pieces;
    if (!pieces.empty() && pieces.back().size() + bytes.size() <= kJoinedWriteBytes) {
        // A waiting piece is not being written: the bytes join it.
        pieces.back().append(bytes);
        state_->queued += bytes.size();
        return; // a worker is on its way for the queue
    }
    std::string piece =
        ReusableByteBuffers::take(std::max(bytes.size(), std::min(kJoinedWriteBytes, state_->queueLimit)));
    piece.assign(bytes);
    state_->handOver(lock, std::move(piece));
}

std::error_code SerialFileWriter::failure() const
{
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

std::int64_t SerialFileWriter::bytesWritten() const
{
    std::lock_guard lock(state_->mutex);
    return state_->written;
}

std::size_t SerialFileWriter::queuedBytes() const
{
    std::lock_guard lock(state_->mutex);
    return state_->queued + state_->inFlight;
}

std::error_code SerialFileWriter::finish(bool discardQueued)
{
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.closed)
        return state.failure;
    if (discardQueued) {
        state.pieces.clear();
        state.queued = 0;
    }
    state.makeRoom(lock, state.queueLimit + 1); // room for more than the limit: an empty queue
    state.changed.wait(lock, [&state] { return !state.writing; });
    state.closed = true;
    // Every write was checked as it happened; a failing close adds nothing to that.
    if (state.descriptor >= 0)
        ::close(state.descriptor);
    state.descriptor = -1;
    state.pieces.clear();
    state.queued = 0;
    state.changed.notify_all();
    return state.failure;
}

} // namespace tess
