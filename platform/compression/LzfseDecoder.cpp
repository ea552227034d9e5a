#include "platform/compression/LzfseDecoder.h"

#include "platform/compression/CompressionError.h"
#include "platform/compression/Fse.h"
#include "platform/compression/LzfseFormat.h"
#include "platform/compression/Lzvn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tess::compression {

using namespace lzfse;

namespace {

// The window keeps at least this much decoded history: more than the longest distance either coder
// can express (262,139 for LZFSE, 65,535 for LZVN).
constexpr std::size_t kHistory = std::size_t{1} << 18;
// Twice the history: a larger window moved its history back less often, but decoded through more memory
// than the processor's second-level cache holds, which cost more than the moves it saved.
constexpr std::size_t kWindowSize = 2 * kHistory;
// The most one decoding step writes, with room to spare for the slack of the word copies: an LZFSE
// literal run plus match (315 + 2359), or an LZVN opcode.
constexpr std::size_t kMaxStepOutput = 4096;
// LZVN payload is read in pieces of this size, so an LZVN block of any size needs no more memory.
constexpr std::size_t kLzvnChunk = 65536;

enum class Phase {
    blockMagic,
    uncompressedHeader,
    uncompressedBody,
    lzvnHeader,
    lzvnBody,
    v1Header,
    v2FixedHeader,
    v2Header,
    lzfsePayload,
    lzfseBody,
    ended,
};

enum class Progress { made, needInput };

[[noreturn]] void fail(CompressionError::Kind kind)
{
    throw CompressionError(kind);
}

// Slack the fast copies below may write past the end of what they copy (and read past their source).
constexpr std::size_t kCopySlack = 32;
static_assert(2 * lzvn::kMaxInstructionOutput + kCopySlack <= kMaxStepOutput);

// How the fast LZVN loop reads each opcode byte.
enum class LzvnForm : std::uint8_t {
    smallDistance,
    previousDistance,
    largeDistance,
    mediumDistance,
    shortLiterals,
    longLiterals,
    shortMatch,
    longMatch,
    nop,
    other, // the end opcode and the invalid ones: left to the checked loop
};

constexpr std::array<LzvnForm, 256> makeLzvnOpcodeForms()
{
    std::array<LzvnForm, 256> forms{};
    for (std::uint32_t op = 0; op < 256; ++op) {
        LzvnForm form;
        if (op >= 0xf0)
            form = op == 0xf0 ? LzvnForm::longMatch : LzvnForm::shortMatch;
        else if (op >= 0xe0)
            form = op == 0xe0 ? LzvnForm::longLiterals : LzvnForm::shortLiterals;
        else if (op >= 0xa0 && op <= 0xbf)
            form = LzvnForm::mediumDistance;
        else if ((op >= 0x70 && op <= 0x7f) || (op >= 0xd0 && op <= 0xdf))
            form = LzvnForm::other;
        else if ((op & 7) == 7)
            form = LzvnForm::largeDistance;
        else if ((op & 7) == 6)
            form = op >> 6 != 0               ? LzvnForm::previousDistance
                   : op == 0x0e || op == 0x16 ? LzvnForm::nop
                                              : LzvnForm::other;
        else
            form = LzvnForm::smallDistance;
        forms[op] = form;
    }
    return forms;
}

constexpr std::array<LzvnForm, 256> kLzvnOpcodeForms = makeLzvnOpcodeForms();
// The longest opcode's own bytes (the end opcode's eight are left to the checked loop).
constexpr std::ptrdiff_t kLzvnLongestOpcode = 3;

// 16 bytes through a register: the load completes before the store, so a source that ends inside the
// destination still reads the bytes as they were.
inline void copy16(std::uint8_t* dst, const std::uint8_t* src)
{
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
#else
    std::uint8_t piece[16];
    std::memcpy(piece, src, 16);
    std::memcpy(dst, piece, 16);
#endif
}

// Copies `length` bytes in 32-byte pieces, the first one whatever the length (most literal runs and
// matches are shorter, so most symbols take no loop branch at all): may write up to 31 bytes past
// `dst + length` and read as far past `src + length`. When the source lies before the destination, it
// must lie at least 16 bytes before it; the pieces then only read bytes already in their final state.
inline void copyWide(std::uint8_t* dst, const std::uint8_t* src, std::size_t length)
{
    copy16(dst, src);
    copy16(dst + 16, src + 16);
    if (length <= 32) [[likely]]
        return;
    std::uint8_t* const end = dst + length;
    dst += 32;
    src += 32;
    do {
        copy16(dst, src);
        copy16(dst + 16, src + 16);
        dst += 32;
        src += 32;
    } while (dst < end);
}

// A match from less than 16 bytes back, where a piece would read bytes it has not written yet. May
// write up to 31 bytes past `dst + length`, never reads before `dst - distance`.
[[gnu::noinline]] void copyNearMatch(std::uint8_t* dst, std::size_t distance, std::size_t length)
{
    if (distance == 1) {
        // A run of one byte (zeros, mostly): no period to build up.
        std::memset(dst, dst[-1], length);
        return;
    }
    const std::uint8_t* src = dst - distance;
    std::uint8_t* const end = dst + length;
    if (distance < 8) {
        // Lay down the first eight bytes one by one; from there on the pattern repeats at a multiple of
        // the distance that is at least eight, which word copies can use.
        for (std::size_t i = 0; i < 8; ++i)
            dst[i] = src[i];
        dst += 8;
        const std::size_t period = distance * ((8 + distance - 1) / distance);
        src = dst - period;
    }
    while (dst < end) {
        std::memcpy(dst, src, 8);
        dst += 8;
        src += 8;
    }
}

// A match copy from `distance` bytes back, in whole pieces where the distance allows; may write up to
// 31 bytes past `dst + length`, never reads before `dst - distance`.
inline void copyMatchWide(std::uint8_t* dst, std::size_t distance, std::size_t length)
{
    if (distance >= 16) [[likely]]
        copyWide(dst, dst - distance, length);
    else
        copyNearMatch(dst, distance, length);
}

// The window a stream starts with. One whose output is bounded by a limit starts at the least power of
// two that holds all of it with a step's room, and at the whole window when it may give more: a restore
// decodes thousands of small files, and each one's fresh 64 KiB window (and the pages it faults in)
// cost more than decoding the file, while a large one's window went through four sizes, each cleared
// and copied.
std::size_t firstWindowSize(const CompressionLimits& limits)
{
    constexpr std::size_t kUnboundedFirstWindow = 65536;
    if (!limits.maxOutputBytes)
        return kUnboundedFirstWindow;
    if (*limits.maxOutputBytes >= kWindowSize)
        return kWindowSize;
    const std::size_t needed = static_cast<std::size_t>(*limits.maxOutputBytes) + kMaxStepOutput;
    return std::min(kWindowSize, std::bit_ceil(std::max(needed, 2 * kMaxStepOutput)));
}

// What a decoder that ended on this thread leaves for the next one: its window, literals and block
// buffer, with the bytes they last held. A restore decodes thousands of small files on a few workers,
// and each stream's fresh buffers were cleared, faulted in page by page and handed back to the system
// (the larger ones unmapped) around a decoding that took less time than that. The decoder never hands
// out a byte it did not write in this stream, so what the buffers held before is never seen.
struct SpareWorkingMemory {
    std::vector<std::uint8_t> window;
    std::vector<std::uint8_t> literals;
    std::vector<std::uint8_t> pending;
};

// The block buffer is kept only up to this size: an LZFSE block may take about 2 MiB, most take far less.
constexpr std::size_t kLargestKeptPending = std::size_t{1} << 20;

SpareWorkingMemory& spareWorkingMemory()
{
    thread_local SpareWorkingMemory spare;
    return spare;
}

} // namespace

struct LzfseDecoder::Impl {
    explicit Impl(std::size_t firstWindow) : firstWindow(firstWindow)
    {
        auto& spare = spareWorkingMemory();
        // A kept window at least as large as this stream starts with serves as it is; a smaller one
        // stays for a smaller stream.
        if (spare.window.size() >= firstWindow)
            window = std::move(spare.window);
        literals = std::move(spare.literals);
        pending = std::move(spare.pending);
        pending.clear();
    }
    ~Impl()
    {
        auto& spare = spareWorkingMemory();
        if (window.size() > spare.window.size())
            spare.window = std::move(window);
        if (literals.size() > spare.literals.size())
            spare.literals = std::move(literals);
        if (pending.capacity() <= kLargestKeptPending && pending.capacity() > spare.pending.capacity())
            spare.pending = std::move(pending);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Phase phase = Phase::blockMagic;
    std::vector<std::uint8_t> pending;
    std::size_t needed = 0;

    // Grows up to `kWindowSize` as output is made, from `firstWindow`, so a short stream stays cheap.
    const std::size_t firstWindow;
    std::vector<std::uint8_t> window;
    std::size_t end = 0;
    std::size_t delivered = 0;
    // Where a decoding step stops making output (it may pass it by one symbol or opcode): as far as the
    // caller takes now. Decoding the whole window ahead left the bytes to be handed out later, by then
    // out of the processor's caches.
    std::size_t aheadStop = 0;

    // Uncompressed and LZVN blocks.
    std::uint32_t rawLeft = 0;
    std::uint32_t lzvnUnread = 0;
    std::size_t cursor = 0;
    std::uint32_t lzvnPrevious = 0;

    // LZFSE blocks.
    BlockHeader header;
    std::size_t headerSize = 0;
    std::vector<std::uint8_t> literals;
    std::size_t literalCount = 0;
    std::size_t literalPos = 0;
    std::array<fse::DecoderEntry, kLiteralStates> literalTable;
    // The L, M and D tables one after the other, so that the match loop reaches all three from one
    // register.
    static constexpr std::size_t kMTableAt = kLStates;
    static constexpr std::size_t kDTableAt = kLStates + kMStates;
    std::array<fse::ValueDecoderEntry, kLStates + kMStates + kDStates> valueTables;
    fse::BackwardBitReader lmd;
    std::uint32_t lState = 0;
    std::uint32_t mState = 0;
    std::uint32_t dState = 0;
    std::uint32_t matchesLeft = 0;
    // No distance yet in this block: larger than any output, so a match that repeats it is refused.
    static constexpr std::uint64_t kNoDistance = ~std::uint64_t{0};
    std::uint64_t previousDistance = kNoDistance;

    // The input of the current step.
    std::span<const std::uint8_t> input;
    std::size_t consumed = 0;

    std::size_t inputLeft() const { return input.size() - consumed; }

    // Moves input into `pending` until it holds `target` bytes; true once it does.
    bool gather(std::size_t target)
    {
        const std::size_t take = std::min(target - pending.size(), inputLeft());
        pending.insert(pending.end(), input.begin() + static_cast<std::ptrdiff_t>(consumed),
                       input.begin() + static_cast<std::ptrdiff_t>(consumed + take));
        consumed += take;
        return pending.size() == target;
    }

    bool roomForStep() const { return end + kMaxStepOutput <= window.size(); }

    // Decoding stops short of what it needs: the stream waits for input, or fails without it.
    void needInput(bool finalInput) const
    {
        if (finalInput)
            fail(phase == Phase::blockMagic && pending.empty() ? CompressionError::Kind::missingEndMarker
                                                                : CompressionError::Kind::truncatedStream);
    }

    void makeRoom()
    {
        if (roomForStep())
            return;
        if (window.size() < kWindowSize) {
            window.resize(window.empty() ? firstWindow : std::min(kWindowSize, 2 * window.size()));
            if (roomForStep())
                return;
        }
        // Everything decoded has been handed out; keep only the history that distances may reach.
        std::memmove(window.data(), window.data() + end - kHistory, kHistory);
        end = delivered = kHistory;
    }

    void startBlock(Phase next, std::size_t headerBytes)
    {
        phase = next;
        needed = headerBytes;
    }

    void endBlock()
    {
        pending.clear();
        phase = Phase::blockMagic;
    }

    Progress advance()
    {
        switch (phase) {
        case Phase::blockMagic:
            return readMagic();
        case Phase::uncompressedHeader:
            if (!gather(kUncompressedHeaderSize))
                return Progress::needInput;
            rawLeft = load32(pending.data() + 4);
            pending.clear();
            phase = Phase::uncompressedBody;
            return Progress::made;
        case Phase::uncompressedBody:
            return copyUncompressed();
        case Phase::lzvnHeader:
            if (!gather(kLzvnHeaderSize))
                return Progress::needInput;
            rawLeft = load32(pending.data() + 4);
            lzvnUnread = load32(pending.data() + 8);
            pending.clear();
            cursor = 0;
            lzvnPrevious = 0;
            phase = Phase::lzvnBody;
            return Progress::made;
        case Phase::lzvnBody:
            return decodeLzvn();
        case Phase::v1Header:
            if (!gather(kV1HeaderSize))
                return Progress::needInput;
            header = parseV1Header(pending);
            headerSize = kV1HeaderSize;
            checkV1Header();
            prepareLzfseBlock();
            return Progress::made;
        case Phase::v2FixedHeader: {
            if (!gather(kV2FixedHeaderSize))
                return Progress::needInput;
            const std::uint32_t size = v2HeaderSize(pending);
            if (size < kV2FixedHeaderSize || size > kV2MaxHeaderSize)
                fail(CompressionError::Kind::corruptData);
            needed = size;
            phase = Phase::v2Header;
            return Progress::made;
        }
        case Phase::v2Header: {
            if (!gather(needed))
                return Progress::needInput;
            auto parsed = parseV2Header(pending);
            if (!parsed)
                fail(CompressionError::Kind::corruptData);
            header = *parsed;
            headerSize = needed;
            prepareLzfseBlock();
            return Progress::made;
        }
        case Phase::lzfsePayload:
            if (!gather(needed))
                return Progress::needInput;
            decodeLiterals();
            return Progress::made;
        case Phase::lzfseBody:
            decodeMatches();
            return Progress::made;
        case Phase::ended:
            return Progress::made;
        }
        return Progress::made;
    }

    Progress readMagic()
    {
        if (!gather(4))
            return Progress::needInput;
        switch (load32(pending.data())) {
        case kEndOfStreamMagic:
            pending.clear();
            phase = Phase::ended;
            break;
        case kUncompressedMagic:
            startBlock(Phase::uncompressedHeader, kUncompressedHeaderSize);
            break;
        case kLzvnMagic:
            startBlock(Phase::lzvnHeader, kLzvnHeaderSize);
            break;
        case kCompressedV1Magic:
            startBlock(Phase::v1Header, kV1HeaderSize);
            break;
        case kCompressedV2Magic:
            startBlock(Phase::v2FixedHeader, kV2FixedHeaderSize);
            break;
        default:
            fail(CompressionError::Kind::unknownBlockMagic);
        }
        return Progress::made;
    }

    Progress copyUncompressed()
    {
        if (rawLeft == 0) {
            endBlock();
            return Progress::made;
        }
        const std::size_t n = std::min(
            {static_cast<std::size_t>(rawLeft), inputLeft(), window.size() - end, aheadStop - end});
        if (n == 0)
            return Progress::needInput;
        std::memcpy(window.data() + end, input.data() + consumed, n);
        end += n;
        consumed += n;
        rawLeft -= static_cast<std::uint32_t>(n);
        return Progress::made;
    }

    // Brings more of the LZVN payload into `pending`; false when the input has none to give now.
    bool loadLzvn()
    {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cursor));
        cursor = 0;
        const std::size_t take = std::min({static_cast<std::size_t>(lzvnUnread), inputLeft(), kLzvnChunk});
        if (take == 0)
            return false;
        pending.insert(pending.end(), input.begin() + static_cast<std::ptrdiff_t>(consumed),
                       input.begin() + static_cast<std::ptrdiff_t>(consumed + take));
        consumed += take;
        lzvnUnread -= static_cast<std::uint32_t>(take);
        return true;
    }

    // How an opcode's copies go, known from its form: up to three literals riding on a match, literals
    // alone, or a match alone; each form's opcodes then take only the branches their kind needs.
    enum class LzvnCopies { literalsAndMatch, literals, match };

    // One opcode of the fast loop: false when its literals reach within the copies' slack of the
    // payload's end (the checked loop then takes it).
    template <LzvnCopies kCopies>
    [[gnu::always_inline]] static bool
    lzvnStep(const std::uint8_t*& p, const std::uint8_t* pEnd, std::uint8_t*& at, const std::uint8_t* out,
             std::uintptr_t rawEnd, std::uint32_t& previous, std::uint32_t opBytes, std::uint32_t l,
             std::uint32_t m, std::uint32_t d)
    {
        if (static_cast<std::size_t>(pEnd - p) < opBytes + l + kCopySlack)
            return false;
        if (reinterpret_cast<std::uintptr_t>(at) + l + m > rawEnd) [[unlikely]]
            fail(CompressionError::Kind::inconsistentBlockSize);
        // Up to four literals in one word: the wide copy's two stores and its slack would lie under the
        // match copy's reads of the bytes just made, which then wait for both to land.
        if constexpr (kCopies == LzvnCopies::literalsAndMatch) {
            std::memcpy(at, p + opBytes, 4);
        } else if constexpr (kCopies == LzvnCopies::literals) {
            if (l <= 4)
                std::memcpy(at, p + opBytes, 4);
            else
                copyWide(at, p + opBytes, l);
        }
        at += l;
        p += opBytes + l;
        if constexpr (kCopies != LzvnCopies::literals) {
            if (d == 0 || d > static_cast<std::size_t>(at - out)) [[unlikely]]
                fail(CompressionError::Kind::corruptData);
            // A short match from nearby (a binary's tables: a few bytes at the same stride, opcode after
            // opcode) in one word: a piece read across several of the stores just made waits for all of
            // them to land, which halved the speed of such inputs.
            if (m <= 8 && d >= 8)
                std::memcpy(at, at - d, 8);
            else
                copyMatchWide(at, d, m);
            at += m;
            previous = d;
        }
        return true;
    }

    // Decodes opcodes while the payload holds an opcode's longest form after the cursor and the window a
    // step's room after `end`, so that no opcode's own bytes need a check of the payload's end. An opcode
    // whose literals reach within the copies' slack of the payload's end, and the end and invalid opcodes,
    // are left to the checked loop; true when it read any opcode.
    bool decodeLzvnFast()
    {
        const std::uint8_t* const begin = pending.data() + cursor;
        const std::uint8_t* p = begin;
        const std::uint8_t* const pEnd = pending.data() + pending.size();
        std::uint8_t* const out = window.data();
        std::uint8_t* at = out + end;
        std::uint8_t* const stop = out + std::min(window.size() - kMaxStepOutput, aheadStop - 1);
        const std::uintptr_t rawEnd = reinterpret_cast<std::uintptr_t>(at) + rawLeft;
        std::uint32_t previous = lzvnPrevious;
        using enum LzvnCopies;
        while (at <= stop && pEnd - p >= kLzvnLongestOpcode) {
            const std::uint32_t op = p[0];
            bool taken;
            switch (kLzvnOpcodeForms[op]) {
            case LzvnForm::smallDistance:
                taken = lzvnStep<literalsAndMatch>(p, pEnd, at, out, rawEnd, previous, 2, op >> 6,
                                                   ((op >> 3) & 7) + 3, ((op & 7) << 8) | p[1]);
                break;
            case LzvnForm::previousDistance:
                taken = lzvnStep<literalsAndMatch>(p, pEnd, at, out, rawEnd, previous, 1, op >> 6,
                                                   ((op >> 3) & 7) + 3, previous);
                break;
            case LzvnForm::largeDistance:
                taken = lzvnStep<literalsAndMatch>(p, pEnd, at, out, rawEnd, previous, 3, op >> 6,
                                                   ((op >> 3) & 7) + 3,
                                                   p[1] | static_cast<std::uint32_t>(p[2]) << 8);
                break;
            case LzvnForm::mediumDistance: {
                const std::uint32_t word = p[1] | static_cast<std::uint32_t>(p[2]) << 8;
                taken = lzvnStep<literalsAndMatch>(p, pEnd, at, out, rawEnd, previous, 3, (op >> 3) & 3,
                                                   (((op & 7) << 2) | (word & 3)) + 3, word >> 2);
                break;
            }
            case LzvnForm::shortLiterals:
                taken = lzvnStep<literals>(p, pEnd, at, out, rawEnd, previous, 1, op & 0xf, 0, 0);
                break;
            case LzvnForm::longLiterals:
                taken = lzvnStep<literals>(p, pEnd, at, out, rawEnd, previous, 2, p[1] + 16u, 0, 0);
                break;
            case LzvnForm::shortMatch:
                taken = lzvnStep<match>(p, pEnd, at, out, rawEnd, previous, 1, 0, op & 0xf, previous);
                break;
            case LzvnForm::longMatch:
                taken = lzvnStep<match>(p, pEnd, at, out, rawEnd, previous, 2, 0, p[1] + 16u, previous);
                break;
            case LzvnForm::nop:
                ++p;
                continue;
            default: // the end opcode and invalid ones
                taken = false;
                break;
            }
            if (!taken)
                break;
        }
        cursor = static_cast<std::size_t>(p - pending.data());
        end = static_cast<std::size_t>(at - out);
        rawLeft = static_cast<std::uint32_t>(rawEnd - reinterpret_cast<std::uintptr_t>(at));
        lzvnPrevious = previous;
        return p != begin;
    }

    Progress decodeLzvn()
    {
        bool progressed = decodeLzvnFast();
        while (roomForStep() && end < aheadStop) {
            const std::span<const std::uint8_t> rest(pending.data() + cursor, pending.size() - cursor);
            const auto instruction = lzvn::parseInstruction(rest);
            const bool complete =
                instruction && (instruction->kind != lzvn::Instruction::Kind::copy ||
                                rest.size() >= std::size_t{instruction->opcodeBytes} + instruction->literals);
            if (!complete) {
                if (lzvnUnread == 0) // the payload ends inside an instruction or without the end opcode
                    fail(CompressionError::Kind::inconsistentBlockSize);
                if (!loadLzvn())
                    return progressed ? Progress::made : Progress::needInput;
                progressed = true;
                continue;
            }
            progressed = true;
            switch (instruction->kind) {
            case lzvn::Instruction::Kind::invalid:
                fail(CompressionError::Kind::corruptData);
            case lzvn::Instruction::Kind::nop:
                cursor += instruction->opcodeBytes;
                continue;
            case lzvn::Instruction::Kind::endOfStream:
                cursor += instruction->opcodeBytes;
                if (lzvnUnread != 0 || cursor != pending.size() || rawLeft != 0)
                    fail(CompressionError::Kind::inconsistentBlockSize);
                endBlock();
                return Progress::made;
            case lzvn::Instruction::Kind::copy:
                break;
            }
            const std::uint32_t l = instruction->literals;
            const std::uint32_t m = instruction->match;
            if (std::uint64_t{l} + m > rawLeft)
                fail(CompressionError::Kind::inconsistentBlockSize);
            // The window has a step's room past `end`, more than one opcode writes with the wide
            // copies' slack; the literals are read in wide pieces while the payload has that slack too.
            const std::uint8_t* const literalBytes = rest.data() + instruction->opcodeBytes;
            if (rest.size() - instruction->opcodeBytes >= l + kCopySlack)
                copyWide(window.data() + end, literalBytes, l);
            else
                std::memcpy(window.data() + end, literalBytes, l);
            end += l;
            if (m > 0) {
                const std::uint32_t distance =
                    instruction->previousDistance ? lzvnPrevious : instruction->distance;
                if (distance == 0 || distance > end)
                    fail(CompressionError::Kind::corruptData);
                copyMatchWide(window.data() + end, distance, m);
                end += m;
                lzvnPrevious = distance;
            }
            rawLeft -= l + m;
            cursor += instruction->opcodeBytes + l;
            decodeLzvnFast();
        }
        return Progress::made;
    }

    void checkV1Header()
    {
        if (header.literalPayloadBytes > kV2FieldLimit || header.lmdPayloadBytes > kV2FieldLimit ||
            header.matchCount > kV2FieldLimit)
            fail(CompressionError::Kind::corruptData);
        if (header.payloadBytes != header.literalPayloadBytes + header.lmdPayloadBytes)
            fail(CompressionError::Kind::inconsistentBlockSize);
        if (header.literalBits < -7 || header.literalBits > 0 || header.lmdBits < -7 || header.lmdBits > 0)
            fail(CompressionError::Kind::corruptData);
    }

    void prepareLzfseBlock()
    {
        const auto& h = header;
        if (h.literalCount > kMaxDecodedLiterals)
            fail(CompressionError::Kind::corruptData);
        for (std::uint16_t s : h.literalState)
            if (s >= kLiteralStates)
                fail(CompressionError::Kind::corruptData);
        if (h.lState >= kLStates || h.mState >= kMStates || h.dState >= kDStates)
            fail(CompressionError::Kind::corruptData);
        const bool tables =
            fse::buildDecoderTable(kLiteralStates, h.literalFreq, literalTable) &&
            fse::buildValueDecoderTable(kLStates, h.lFreq, kLExtraBits, kLBaseValue,
                                        std::span(valueTables).first(kLStates)) &&
            fse::buildValueDecoderTable(kMStates, h.mFreq, kMExtraBits, kMBaseValue,
                                        std::span(valueTables).subspan(kMTableAt, kMStates)) &&
            fse::buildValueDecoderTable(kDStates, h.dFreq, kDExtraBits, kDBaseValue,
                                        std::span(valueTables).subspan(kDTableAt, kDStates));
        if (!tables)
            fail(CompressionError::Kind::corruptData);
        // The whole block (header and both payloads) stays in `pending` while it is decoded: the bit
        // readers run backwards and may look at bytes before their payload, as far as the header.
        needed = headerSize + h.literalPayloadBytes + h.lmdPayloadBytes;
        phase = Phase::lzfsePayload;
    }

    // The two decoding loops are built twice on x86-64: as the baseline allows, and for processors with
    // BMI2, whose shifts by a register count need no count register and whose masks need no shifts (a
    // quarter of these loops' instructions); the choice is made once per process.
    void decodeLiterals()
    {
#if TESS_LZFSE_BIT_MANIPULATION_CLONES
        if (hasBitManipulation())
            return decodeLiteralsBmi2();
#endif
        decodeLiteralsBody();
    }

    void decodeMatches()
    {
#if TESS_LZFSE_BIT_MANIPULATION_CLONES
        if (hasBitManipulation())
            return decodeMatchesBmi2();
#endif
        decodeMatchesBody();
    }

#if TESS_LZFSE_BIT_MANIPULATION_CLONES
    [[gnu::target("bmi2"), gnu::noinline]] void decodeLiteralsBmi2() { decodeLiteralsBody(); }
    [[gnu::target("bmi2"), gnu::noinline]] void decodeMatchesBmi2() { decodeMatchesBody(); }
#endif

    [[gnu::always_inline]] void decodeLiteralsBody()
    {
        const auto& h = header;
        fse::BackwardBitReader started;
        if (!started.init(std::span<const std::uint8_t>(pending.data(), headerSize + h.literalPayloadBytes),
                          h.literalBits))
            fail(CompressionError::Kind::corruptData);
        literalCount = (h.literalCount + 3) & ~std::size_t{3};
        // The slack after the literals lets the match loop copy them in whole words; what it holds
        // (zeros or an earlier block's literals) only ever lands past the end of the output.
        if (literals.size() < literalCount + kCopySlack)
            literals.resize(literalCount + kCopySlack);
        // Locals whose address never escapes: a byte store may alias anything reached through memory,
        // which sent the reader and the states to the stack and back for every group.
        fse::BackwardBitReader reader = started;
        const fse::DecoderEntry* const table = literalTable.data();
        std::uint8_t* const into = literals.data();
        const std::size_t count = literalCount;
        int s0 = h.literalState[0];
        int s1 = h.literalState[1];
        int s2 = h.literalState[2];
        int s3 = h.literalState[3];
        for (std::size_t i = 0; i < count; i += 4) {
            if (!reader.refill())
                fail(CompressionError::Kind::corruptData);
            // Through pointers, not copies: the compiler then reads each field where it is used instead
            // of holding sixteen of them in registers (and on the stack, as it ran out).
            const fse::DecoderEntry* const e0 = table + s0;
            const fse::DecoderEntry* const e1 = table + s1;
            const fse::DecoderEntry* const e2 = table + s2;
            const fse::DecoderEntry* const e3 = table + s3;
            // A state no symbol owns has all bits of `bits` set; valid counts stay below 16, so one
            // test per group finds it before any bit is read with it.
            if ((e0->bits | e1->bits | e2->bits | e3->bits) & 0x80)
                fail(CompressionError::Kind::corruptData);
            const std::uint8_t c0 = e0->symbol;
            const std::uint8_t c1 = e1->symbol;
            const std::uint8_t c2 = e2->symbol;
            const std::uint8_t c3 = e3->symbol;
            // The four states' bits, the first state's first: at most 4 * 10 bits, within the 56 a refill
            // leaves. Each takes its field from the reader's word by its own mask, so no state waits on
            // another's shift.
            s0 = e0->delta + static_cast<int>(reader.pullUnmasked(e0->bits) & e0->mask);
            s1 = e1->delta + static_cast<int>(reader.pullUnmasked(e1->bits) & e1->mask);
            s2 = e2->delta + static_cast<int>(reader.pullUnmasked(e2->bits) & e2->mask);
            s3 = e3->delta + static_cast<int>(reader.pullUnmasked(e3->bits) & e3->mask);
            // Stored last: a byte store may alias the table, which would make every field above a load
            // again after it.
            into[i] = c0;
            into[i + 1] = c1;
            into[i + 2] = c2;
            into[i + 3] = c3;
        }
        literalPos = 0;
        if (!lmd.init(std::span<const std::uint8_t>(pending.data(), needed), h.lmdBits))
            fail(CompressionError::Kind::corruptData);
        lState = h.lState;
        mState = h.mState;
        dState = h.dState;
        matchesLeft = h.matchCount;
        rawLeft = h.rawBytes;
        previousDistance = kNoDistance;
        phase = Phase::lzfseBody;
    }

    // The value and next state of `e` from the reader's bits at `position` (state bits first).
    [[gnu::always_inline]] static std::uint32_t decodeValue(const fse::BackwardBitReader& reader, int position, std::uint32_t& state,
                                     const fse::ValueDecoderEntry& e)
    {
        const std::uint64_t field = reader.above(position);
        state = e.delta + (static_cast<std::uint32_t>(field >> e.valueBits) & e.stateMask);
        return static_cast<std::uint32_t>(e.base) +
               (static_cast<std::uint32_t>(field) & ((std::uint32_t{1} << e.valueBits) - 1));
    }

    [[gnu::always_inline]] void decodeMatchesBody()
    {
        // Locals, so that the loop keeps them in registers.
        fse::BackwardBitReader reader = lmd;
        std::uint32_t ls = lState;
        std::uint32_t ms = mState;
        std::uint32_t ds = dState;
        std::uint64_t distance = previousDistance;
        std::uint32_t left = matchesLeft;
        const std::uint8_t* literal = literals.data() + literalPos;
        const std::uint8_t* const literalEnd = literals.data() + literalCount;
        std::uint8_t* const out = window.data();
        std::uint8_t* at = out + end;
        // Where the block's announced size ends, as an address (it may lie past the window: only
        // compared with).
        const std::uintptr_t rawEnd = reinterpret_cast<std::uintptr_t>(at) + rawLeft;
        // Room for a whole block's worst step plus the copies' slack is kept free after `at`.
        std::uint8_t* const stop = out + std::min(window.size() - kMaxStepOutput, aheadStop - 1);
        const fse::ValueDecoderEntry* const entries = valueTables.data();
        while (left > 0 && at <= stop) {
            if (!reader.refill())
                fail(CompressionError::Kind::corruptData);
            // Through pointers, as the literals' entries are.
            const fse::ValueDecoderEntry* const le = entries + ls;
            const fse::ValueDecoderEntry* const me = entries + kMTableAt + ms;
            const fse::ValueDecoderEntry* const de = entries + kDTableAt + ds;
            // Unowned states have all bits of `totalBits` set; valid counts stay below 32.
            if ((le->totalBits | me->totalBits | de->totalBits) & 0x80)
                fail(CompressionError::Kind::corruptData);
            // L's field first, then M's and D's: at most 14 + 17 + 23 bits, within the 56 a refill leaves.
            const int lBits = le->totalBits;
            const int lmBits = lBits + me->totalBits;
            const int bits = reader.available();
            const std::uint32_t l = decodeValue(reader, bits - lBits, ls, *le);
            const std::uint32_t m = decodeValue(reader, bits - lmBits, ms, *me);
            const std::uint32_t d = decodeValue(reader, bits - de->totalBits - lmBits, ds, *de);
            reader.skip(lmBits + de->totalBits);
            --left;
            // Zero repeats the block's previous distance; the first match of a block must name one.
            if (d != 0)
                distance = d;
            // More literals than the block has left, or a distance before the first byte (or none).
            const auto made = static_cast<std::uint64_t>(at - out);
            if (l > static_cast<std::size_t>(literalEnd - literal) || distance > made + l) [[unlikely]]
                fail(CompressionError::Kind::corruptData);
            if (reinterpret_cast<std::uintptr_t>(at) + l + m > rawEnd) [[unlikely]]
                fail(CompressionError::Kind::inconsistentBlockSize);
            // Both copies run whatever the lengths (an empty one only writes slack), which spares a
            // branch that the data decides.
            copyWide(at, literal, l);
            literal += l;
            at += l;
            copyMatchWide(at, static_cast<std::size_t>(distance), m);
            at += m;
        }
        const std::size_t literalAt = static_cast<std::size_t>(literal - literals.data());
        end = static_cast<std::size_t>(at - out);
        lmd = reader;
        lState = ls;
        mState = ms;
        dState = ds;
        previousDistance = distance;
        matchesLeft = left;
        rawLeft = static_cast<std::uint32_t>(rawEnd - reinterpret_cast<std::uintptr_t>(at));
        literalPos = literalAt;
        // A block must make exactly the bytes its header announces. Other decoders let a block whose
        // matches make more or fewer pass when the rest of it decodes; the format has no checksum, and
        // this count is the one cross-check a block carries, which every conforming encoder writes
        // exactly, so a disagreement is treated as damage rather than guessed around.
        if (matchesLeft == 0) {
            if (rawLeft != 0)
                fail(CompressionError::Kind::inconsistentBlockSize);
            endBlock();
        }
    }
};

LzfseDecoder::LzfseDecoder(CompressionLimits limits)
    : CompressionStream(limits), impl_(std::make_unique<Impl>(firstWindowSize(limits)))
{
}

LzfseDecoder::~LzfseDecoder() = default;

CompressionStep LzfseDecoder::step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                   bool finalInput)
{
    Impl& s = *impl_;
    s.input = input;
    s.consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        if (s.delivered < s.end) {
            const std::size_t n = std::min(output.size() - produced, s.end - s.delivered);
            std::memcpy(output.data() + produced, s.window.data() + s.delivered, n);
            s.delivered += n;
            produced += n;
            if (s.delivered < s.end)
                return {s.consumed, produced, CompressionStatus::ok};
        }
        if (s.phase == Phase::ended)
            return {s.consumed, produced, CompressionStatus::end};
        s.makeRoom();
        s.aheadStop = s.end + std::max<std::size_t>(output.size() - produced, 1);
        if (s.advance() == Progress::needInput) {
            s.needInput(finalInput);
            return {s.consumed, produced, CompressionStatus::ok};
        }
    }
}

} // namespace tess::compression
