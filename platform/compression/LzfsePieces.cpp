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

// The pieces in their order as they are added, at most `piecesAtOnce` of them held: each one is offered
// to a helper as it comes, and once the bound is reached (and for every piece at the end) the oldest is
// handed to `sink` as its turn comes; the end marker goes last.
class LzfsePieceRun {
public:
    LzfsePieceRun(std::function<void(std::span<const std::uint8_t>)> sink, const LzfsePieceSettings& settings)
        : queue_(std::make_shared<LzfsePieceQueue>()), sink_(std::move(sink)),
          startHelper_(settings.startHelper), atOnce_(std::max<std::size_t>(1, settings.piecesAtOnce)),
          helpersAtMost_(settings.startHelper ? atOnce_ - 1 : 0), demand_(settings.demand),
          helpersAhead_(std::min(helpersAtMost_, std::max<std::size_t>(1, settings.piecesAtOnceAhead) - 1)),
          lastBound_(helpersNow())
    {
        queue_->encode = settings.encodePiece ? settings.encodePiece : lzfseEncodePieceBlocks;
    }
    LzfsePieceRun(const LzfsePieceRun&) = delete;
    LzfsePieceRun& operator=(const LzfsePieceRun&) = delete;

    // On every way out no piece is left to start, and the pieces helpers are encoding are waited for:
    // their input may be the caller's buffer and their encoder the caller's.
    ~LzfsePieceRun()
    {
        std::unique_lock guard(queue_->lock);
        queue_->waiting.clear();
        queue_->finished.wait(guard, [&] {
            return std::all_of(held_.begin(), held_.end(),
                               [](const auto& job) { return !job->claimed || job->done; });
        });
    }

    void add(std::shared_ptr<LzfsePieceJob> job)
    {
        held_.push_back(job);
        // One helper for the piece just added, as a rule; a run that was just allowed more cores
        // starts one for each piece that waits, up to its bound.
        std::size_t starting = 0;
        {
            std::lock_guard guard(queue_->lock);
            queue_->waiting.push_back(std::move(job));
            const std::size_t bound = helpersNow();
            const std::size_t wanted = bound > lastBound_ ? queue_->waiting.size() : 1;
            lastBound_ = bound;
            while (queue_->helpersRunning < bound && starting < wanted) {
                ++queue_->helpersRunning;
                ++starting;
            }
        }
        for (; starting > 0; --starting) {
            try {
                startHelper_([queue = queue_] { LzfsePieceQueue::help(queue); });
            } catch (...) {
                std::lock_guard guard(queue_->lock);
                queue_->helpersRunning -= starting;
                break;
            }
        }
        while (held_.size() >= atOnce_)
            handFront();
    }

    void finish()
    {
        while (!held_.empty())
            handFront();
        std::vector<std::uint8_t> marker;
        lzfse::append32(marker, lzfse::kEndOfStreamMagic);
        sink_(marker);
    }

private:
    // Until something waits for the stream, a run made ahead of its need keeps to its narrower bound.
    std::size_t helpersNow() const { return demand_ && !demand_->raised() ? helpersAhead_ : helpersAtMost_; }

    void handFront()
    {
        const std::shared_ptr<LzfsePieceJob> front = held_.front();
        std::unique_lock guard(queue_->lock);
        if (!front->claimed) {
            // Not taken by any helper yet: the caller's own turn, so no piece waits on a busy pool.
            std::erase(queue_->waiting, front);
            front->claimed = true;
            guard.unlock();
            LzfsePieceQueue::run(queue_, *front);
            guard.lock();
        }
        queue_->finished.wait(guard, [&] { return front->done; });
        guard.unlock();
        if (front->error)
            std::rethrow_exception(front->error);
        sink_(front->blocks);
        held_.pop_front();
        // Its input is done with: the next piece is read into it instead of into fresh pages.
        if (recycles_ && spare_.empty() && !front->owned.empty() && front.use_count() == 1)
            spare_ = std::move(front->owned);
    }

public:
    // From now on the input of a piece that is done with is kept for the next one (a run whose pieces
    // bring their own input buffers).
    void recycleInputs() { recycles_ = true; }
    // A buffer a piece read before was done with (empty when there is none).
    std::vector<std::uint8_t> takeSpare() { return std::exchange(spare_, {}); }

private:
    bool recycles_ = false;
    std::vector<std::uint8_t> spare_;

    std::shared_ptr<LzfsePieceQueue> queue_;
    std::function<void(std::span<const std::uint8_t>)> sink_;
    std::function<void(std::function<void()>)> startHelper_;
    std::size_t atOnce_;
    std::size_t helpersAtMost_;
    std::shared_ptr<const LzfseDemand> demand_;
    std::size_t helpersAhead_;
    // The bound the last piece was added under.
    std::size_t lastBound_;
    std::deque<std::shared_ptr<LzfsePieceJob>> held_;
};

// The pieces in their order from `next` (which fills a job's input and says whether there was one). A
// job comes with the buffer of a piece that is done with, when there is one, as its `owned` bytes.
void encodePieces(const std::function<bool(LzfsePieceJob&)>& next,
                  const std::function<void(std::span<const std::uint8_t>)>& sink,
                  const LzfsePieceSettings& settings)
{
    LzfsePieceRun run(sink, settings);
    run.recycleInputs();
    for (;;) {
        auto job = std::make_shared<LzfsePieceJob>();
        job->owned = run.takeSpare();
        if (!next(*job))
            break;
        run.add(std::move(job));
    }
    run.finish();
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
                                              const LzfsePieceSettings& settings,
                                              std::vector<std::uint8_t> into)
{
    const std::size_t pieceBytes = std::max<std::size_t>(1, settings.pieceBytes);
    std::size_t offset = 0;
    bool any = false;
    std::vector<std::uint8_t> out = std::move(into);
    out.clear();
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

struct LzfsePieceWriter::State {
    State(std::function<void(std::span<const std::uint8_t>)> sink, const LzfsePieceSettings& settings)
        : pieceBytes(std::max<std::size_t>(1, settings.pieceBytes)), run(std::move(sink), settings)
    {
    }
    std::size_t pieceBytes;
    LzfsePieceRun run;
    std::shared_ptr<LzfsePieceJob> current;
    bool anyAdded = false;
    bool over = false;
};

LzfsePieceWriter::LzfsePieceWriter(std::function<void(std::span<const std::uint8_t>)> sink,
                                   const LzfsePieceSettings& settings)
    : state_(std::make_unique<State>(std::move(sink), settings))
{
}

LzfsePieceWriter::~LzfsePieceWriter() = default;

void LzfsePieceWriter::write(std::span<const std::uint8_t> bytes)
{
    if (state_->over)
        throw CompressionError(CompressionError::Kind::invalidUse);
    // A failure (of a piece or of the sink) ends the stream: nothing more is taken.
    state_->over = true;
    while (!bytes.empty()) {
        auto& current = state_->current;
        if (!current) {
            current = std::make_shared<LzfsePieceJob>();
            current->owned.reserve(state_->pieceBytes);
        }
        const std::size_t take = std::min(bytes.size(), state_->pieceBytes - current->owned.size());
        current->owned.insert(current->owned.end(), bytes.begin(),
                              bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (current->owned.size() == state_->pieceBytes) {
            current->input = current->owned;
            state_->anyAdded = true;
            state_->run.add(std::exchange(current, nullptr));
        }
    }
    state_->over = false;
}

void LzfsePieceWriter::finish()
{
    if (state_->over)
        throw CompressionError(CompressionError::Kind::invalidUse);
    state_->over = true;
    // The last, short piece; an empty input is still one (empty) piece, as in the reading form.
    auto& current = state_->current;
    if (current || !state_->anyAdded) {
        if (!current)
            current = std::make_shared<LzfsePieceJob>();
        current->input = current->owned;
        state_->run.add(std::exchange(current, nullptr));
    }
    state_->run.finish();
}

} // namespace tess::compression
