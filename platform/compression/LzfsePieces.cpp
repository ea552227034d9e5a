#include "platform/compression/LzfsePieces.h"

#include "platform/EventLoop.h"
#include "platform/compression/CompressionError.h"
#include "platform/compression/LzfseEncoder.h"
#include "platform/compression/LzfseFormat.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tess::compression {

namespace {

// One piece on its way: its input (its own copy, or a view of the caller's buffer), then its blocks.
struct LzfsePieceJob {
    std::vector<std::uint8_t> owned;
    std::span<const std::uint8_t> input;
    std::vector<std::uint8_t> blocks;
    std::exception_ptr error;
    bool claimed = false;
    bool done = false;
};

// Shared by the caller and its helpers, which may outlive the call when it ends by an error: they then
// find nothing left to take and end.
struct LzfsePieceQueue {
    std::mutex lock;
    std::condition_variable finished;
    std::deque<std::shared_ptr<LzfsePieceJob>> waiting;
    std::size_t helpersRunning = 0;
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> encode;

    static void run(const std::shared_ptr<LzfsePieceQueue>& queue, LzfsePieceJob& job)
    {
        std::vector<std::uint8_t> blocks;
        std::exception_ptr error;
        try {
            blocks = queue->encode(job.input);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard guard(queue->lock);
            job.blocks = std::move(blocks);
            job.error = error;
            job.done = true;
        }
        queue->finished.notify_all();
    }

    static void help(const std::shared_ptr<LzfsePieceQueue>& queue)
    {
        for (;;) {
            std::shared_ptr<LzfsePieceJob> job;
            {
                std::lock_guard guard(queue->lock);
                if (queue->waiting.empty()) {
                    --queue->helpersRunning;
                    return;
                }
                job = std::move(queue->waiting.front());
                queue->waiting.pop_front();
                job->claimed = true;
            }
            run(queue, *job);
        }
    }
};

// The pieces in their order from `next` (which fills a job's input and says whether there was one),
// at most `piecesAtOnce` of them held, handed to `sink` as their turns come, then the end marker.
void encodePieces(const std::function<bool(LzfsePieceJob&)>& next,
                  const std::function<void(std::span<const std::uint8_t>)>& sink,
                  const LzfsePieceSettings& settings)
{
    auto queue = std::make_shared<LzfsePieceQueue>();
    queue->encode = settings.encodePiece ? settings.encodePiece : lzfseEncodePieceBlocks;
    const std::size_t atOnce = std::max<std::size_t>(1, settings.piecesAtOnce);
    const std::size_t helpersAtMost = settings.startHelper ? atOnce - 1 : 0;
    std::deque<std::shared_ptr<LzfsePieceJob>> held;
    bool inputEnded = false;
    // On every way out no piece is left to start, and the pieces helpers are encoding are waited for:
    // their input may be the caller's buffer and their encoder the caller's.
    struct Settle {
        LzfsePieceQueue& queue;
        std::deque<std::shared_ptr<LzfsePieceJob>>& held;
        ~Settle()
        {
            std::unique_lock guard(queue.lock);
            queue.waiting.clear();
            queue.finished.wait(guard, [&] {
                return std::all_of(held.begin(), held.end(),
                                   [](const auto& job) { return !job->claimed || job->done; });
            });
        }
    } settle{*queue, held};
    for (;;) {
        while (!inputEnded && held.size() < atOnce) {
            auto job = std::make_shared<LzfsePieceJob>();
            if (!next(*job)) {
                inputEnded = true;
                break;
            }
            held.push_back(job);
            bool startOne = false;
            {
                std::lock_guard guard(queue->lock);
                queue->waiting.push_back(job);
                if (queue->helpersRunning < helpersAtMost) {
                    ++queue->helpersRunning;
                    startOne = true;
                }
            }
            if (startOne) {
                try {
                    settings.startHelper([queue] { LzfsePieceQueue::help(queue); });
                } catch (...) {
                    std::lock_guard guard(queue->lock);
                    --queue->helpersRunning;
                }
            }
        }
        if (held.empty())
            break;
        const std::shared_ptr<LzfsePieceJob> front = held.front();
        std::unique_lock guard(queue->lock);
        if (!front->claimed) {
            // Not taken by any helper yet: the caller's own turn, so no piece waits on a busy pool.
            std::erase(queue->waiting, front);
            front->claimed = true;
            guard.unlock();
            LzfsePieceQueue::run(queue, *front);
            guard.lock();
        }
        queue->finished.wait(guard, [&] { return front->done; });
        guard.unlock();
        if (front->error)
            std::rethrow_exception(front->error);
        sink(front->blocks);
        held.pop_front();
    }
    std::vector<std::uint8_t> marker;
    lzfse::append32(marker, lzfse::kEndOfStreamMagic);
    sink(marker);
}

} // namespace

std::vector<std::uint8_t> lzfseEncodePieceBlocks(std::span<const std::uint8_t> piece)
{
    auto stream = lzfseEncodeWithin(piece, std::numeric_limits<std::uint64_t>::max());
    if (!stream || stream->size() < 4 ||
        lzfse::load32(stream->data() + stream->size() - 4) != lzfse::kEndOfStreamMagic)
        throw CompressionError(CompressionError::Kind::invalidUse);
    stream->resize(stream->size() - 4);
    return std::move(*stream);
}

LzfsePieceSettings defaultLzfsePieceSettings()
{
    LzfsePieceSettings settings;
    settings.piecesAtOnce = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    settings.startHelper = [](std::function<void()> work) { eventloop::runOnWorkerThread(std::move(work)); };
    return settings;
}

void lzfseEncodeInPieces(const std::function<std::size_t(std::span<std::uint8_t>)>& read,
                         const std::function<void(std::span<const std::uint8_t>)>& sink,
                         const LzfsePieceSettings& settings)
{
    const std::size_t pieceBytes = std::max<std::size_t>(1, settings.pieceBytes);
    bool ended = false;
    bool any = false;
    encodePieces(
        [&](LzfsePieceJob& job) {
            if (ended)
                return false;
            job.owned.resize(pieceBytes);
            const std::size_t got = std::min(read(job.owned), pieceBytes);
            job.owned.resize(got);
            ended = got < pieceBytes;
            // An empty input is still one (empty) piece: its stream is the format's empty stream.
            if (got == 0 && any)
                return false;
            any = true;
            job.input = job.owned;
            return true;
        },
        sink, settings);
}

std::vector<std::uint8_t> lzfseEncodeInPieces(std::span<const std::uint8_t> input,
                                              const LzfsePieceSettings& settings)
{
    const std::size_t pieceBytes = std::max<std::size_t>(1, settings.pieceBytes);
    std::size_t offset = 0;
    bool any = false;
    std::vector<std::uint8_t> out;
    encodePieces(
        [&](LzfsePieceJob& job) {
            if (any && offset >= input.size())
                return false;
            any = true;
            const std::size_t take = std::min(pieceBytes, input.size() - offset);
            job.input = input.subspan(offset, take);
            offset += take;
            return true;
        },
        [&](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); },
        settings);
    return out;
}

} // namespace tess::compression
