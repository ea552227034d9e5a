#pragma once

// One LZFSE stream made on several cores. The input is cut into pieces of a fixed size and each piece
// is encoded on its own, so that its blocks refer only to its own bytes; the pieces' blocks, one after
// another in the input's order and closed by one end-of-stream marker, are a stream of the format that
// any decoder turns back into the whole input. A piece starts with no history, so the stream is a
// little longer than one encoder running over the whole input would make it (a fraction of a percent
// at the default piece size); the bytes depend only on the input and the piece size, never on how many
// cores took part or in which order they finished.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tess::compression {

// Whether anything waits for a stream that is made ahead of its need. It is raised once, by whoever
// starts to wait, and never lowered again.
class LzfseDemand {
public:
    void raise() noexcept { raised_.store(true, std::memory_order_relaxed); }
    bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> raised_{false};
};

struct LzfsePieceSettings {
    // Input bytes of every piece but the last.
    std::size_t pieceBytes = 2 * 1024 * 1024;
    // The most pieces held at once (read, being encoded, or encoded and waiting for their turn to be
    // handed out): the memory bound is about twice this many pieces. Also the most cores that work at
    // once, the caller's own thread among them.
    std::size_t piecesAtOnce = 8;
    // Starts one helper beside the caller's thread (the shared worker pool in the program). Helpers
    // never wait for each other or for the caller: a helper that finds no piece left to encode ends,
    // and the caller encodes any piece no helper has taken yet itself, so the stream is made even when
    // no helper ever runs.
    std::function<void(std::function<void()>)> startHelper;
    // A stream made ahead of its need: until `demand` is raised, at most `piecesAtOnceAhead` cores work
    // on it (the caller's thread among them), so that a long stream made in the background leaves the
    // others to the work that is waited for now; once it is raised, the run takes up to `piecesAtOnce`
    // from the next piece it adds. The bound on pieces held stays `piecesAtOnce` throughout, and the
    // stream's bytes are the same either way. Without a demand, every stream is made as wide as it goes.
    std::shared_ptr<const LzfseDemand> demand;
    std::size_t piecesAtOnceAhead = 2;
    // Encodes one piece into its blocks, without the end-of-stream marker (`lzfseEncodePieceBlocks`);
    // open for tests.
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> encodePiece;
};

// The blocks of one piece's stream: the stream of `piece` without its end-of-stream marker.
std::vector<std::uint8_t> lzfseEncodePieceBlocks(std::span<const std::uint8_t> piece);

// Pieces as many cores as the machine has, at most 8, and the program's shared worker pool.
LzfsePieceSettings defaultLzfsePieceSettings();

// Reads the input through `read` (which fills the front of its buffer and returns how many bytes it
// wrote: fewer than asked only at the end of the input), encodes it in pieces and hands the stream to
// `sink` in order, piece by piece, the end-of-stream marker last. An error of any piece (or of `read`
// or `sink`) is thrown once the pieces before it are handed out; nothing of the pieces after it is.
void lzfseEncodeInPieces(const std::function<std::size_t(std::span<std::uint8_t>)>& read,
                         const std::function<void(std::span<const std::uint8_t>)>& sink,
                         const LzfsePieceSettings& settings);

// The same over an input in memory, as one buffer: `into`, emptied first (a caller may hand in one
// with room).
std::vector<std::uint8_t> lzfseEncodeInPieces(std::span<const std::uint8_t> input,
                                              const LzfsePieceSettings& settings,
                                              std::vector<std::uint8_t> into = {});

// The same stream for a writer that hands its bytes out a little at a time as it makes them (a text
// written entry by entry): they are gathered into the same pieces, so the stream is the one
// `lzfseEncodeInPieces` makes of all of them at once. Each full piece is started as it is gathered and
// the stream goes to `sink` in order, at the latest by `finish` (after the last write), which adds the
// end-of-stream marker. An error of a piece or of `sink` is thrown by the write or the `finish` that
// meets it, once the pieces before it are handed out; the writer takes nothing after that. The writer
// going without `finish` waits for the pieces still being encoded and hands out nothing more.
class LzfsePieceWriter {
public:
    LzfsePieceWriter(std::function<void(std::span<const std::uint8_t>)> sink,
                     const LzfsePieceSettings& settings);
    ~LzfsePieceWriter();
    LzfsePieceWriter(const LzfsePieceWriter&) = delete;
    LzfsePieceWriter& operator=(const LzfsePieceWriter&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tess::compression
