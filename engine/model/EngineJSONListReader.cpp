#include "engine/model/EngineJSONListReader.h"

#include <limits>

#include "platform/base/AsciiText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <locale.h> // newlocale, and strtod_l beside <cstdlib>
#include <utility>
#include <vector>

namespace tess::engine {

namespace {

// The member's place in the object, made empty. Every file the program writes lists an object's keys
// in order, so a key after the last one goes at the end with one comparison instead of a search of the
// whole object (a large record's entries are tens of keys each, read by the hundred thousand); any
// other key is looked up, and a key given again keeps its last value.
Json& memberSlot(Json& object, std::string key)
{
    auto& members = object.get_ref<Json::object_t&>();
    if (members.empty() || members.rbegin()->first < key)
        return members.emplace_hint(members.end(), std::move(key), Json())->second;
    Json& slot = object[key];
    slot = Json();
    return slot;
}

[[noreturn]] void notJSON()
{
    throw EngineDecodingError("", "The data is not valid JSON.");
}

// Bytes a string holds as they stand: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte)
        plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}();

class PieceInput {
public:
    explicit PieceInput(const std::function<std::span<const std::uint8_t>()>& nextPiece)
        : nextPiece_(nextPiece)
    {
    }

    // The next byte without taking it, or -1 at the end of the text.
    int peek()
    {
        if (at_ == end_ && !fill())
            return -1;
        return *at_;
    }
    int get()
    {
        const int c = peek();
        if (c >= 0)
            ++at_;
        return c;
    }
    // Takes the run of plain string bytes that starts here (within the current piece) into `out`.
    template <class Text>
    void takePlainRun(Text& out)
    {
        const std::uint8_t* run = at_;
        while (run != end_ && kPlainStringBytes[*run])
            ++run;
        if (run != at_)
            out.append(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(run - at_));
        at_ = run;
    }
    void skipWhitespace()
    {
        for (;;) {
            while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
                ++at_;
            if (at_ != end_ || !fill())
                return;
        }
    }

    // Reads the object that starts here into `out`, its strings' quotes and escapes as they stand, and
    // tells whether it ended within `limit` bytes. Nothing is checked but
    // where it ends: the bytes are read again (putBack) by the general reader unless their own reader
    // takes them.
    bool takeObjectText(std::string& out, std::size_t limit)
    {
        int depth = 0;
        bool inString = false;
        bool escaped = false;
        for (;;) {
            if (at_ == end_ && !fill())
                return false;
            const std::uint8_t* run = at_;
            // No further than the limit allows.
            const std::size_t room = limit - std::min(limit, out.size());
            const std::uint8_t* stop = static_cast<std::size_t>(end_ - at_) > room ? at_ + room : end_;
            if (stop == at_)
                return false;
            while (run != stop) {
                const std::uint8_t c = *run++;
                if (inString) {
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == '"')
                        inString = false;
                } else if (c == '"') {
                    inString = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    out.append(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(run - at_));
                    at_ = run;
                    return true;
                }
            }
            out.append(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(run - at_));
            at_ = run;
        }
    }
    // Puts `bytes` (just taken by takeObjectText) back in front of what is left of the input.
    void putBack(std::string bytes)
    {
        if (resumePending_) {
            // Still within bytes put back before: what is left of them follows these.
            bytes.append(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(end_ - at_));
        } else {
            resumeAt_ = at_;
            resumeEnd_ = end_;
            resumePending_ = true;
        }
        putBack_ = std::move(bytes);
        at_ = reinterpret_cast<const std::uint8_t*>(putBack_.data());
        end_ = at_ + putBack_.size();
    }

private:
    bool fill()
    {
        if (resumePending_) {
            resumePending_ = false;
            at_ = resumeAt_;
            end_ = resumeEnd_;
            if (at_ != end_)
                return true;
        }
        if (ended_)
            return false;
        const auto piece = nextPiece_();
        if (piece.empty()) {
            ended_ = true;
            return false;
        }
        at_ = piece.data();
        end_ = piece.data() + piece.size();
        return true;
    }

    const std::function<std::span<const std::uint8_t>()>& nextPiece_;
    const std::uint8_t* at_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    bool ended_ = false;
    std::string putBack_;
    const std::uint8_t* resumeAt_ = nullptr;
    const std::uint8_t* resumeEnd_ = nullptr;
    bool resumePending_ = false;
};

int readCodeUnit(PieceInput& in)
{
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = in.get();
        const int digit = c < 0 ? -1 : asciiHexDigitValue(static_cast<char>(c));
        if (digit < 0)
            notJSON();
        unit = unit * 16 + digit;
    }
    return unit;
}

// Where a check of the text alone puts what a string holds: nowhere, so that telling whether bytes are
// JSON builds no value and allocates nothing.
struct DiscardedText {
    void append(const char*, std::size_t) {}
    void push_back(char) {}
    std::size_t size() const { return 0; }
};

[[noreturn]] void textTooLong(std::size_t maximumStringBytes)
{
    throw EngineDecodingError("", "The data holds a text longer than the " + std::to_string(maximumStringBytes) +
                                      " bytes a text of it may have.");
}

template <class Text>
void appendUTF8(Text& out, std::uint32_t point)
{
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// One continuation byte within [low, high], appended.
template <class Text>
void takeContinuation(PieceInput& in, Text& out, int low = 0x80, int high = 0xBF)
{
    const int c = in.get();
    if (c < low || c > high)
        notJSON();
    out.push_back(static_cast<char>(c));
}

// The rest of a string after its opening quote: escapes as RFC 8259 has them (a surrogate pair in two
// escapes, no lone surrogate), no control byte, and well-formed UTF-8 (RFC 3629), as the library reads.
// What the string holds goes to `out`.
template <class Text>
void scanString(PieceInput& in, Text& out, std::size_t maximumStringBytes = std::numeric_limits<std::size_t>::max())
{
    for (;;) {
        // Checked once per run of plain bytes (at most one piece of the input) and per escape or
        // sequence: a text is refused within a piece of its bound, before it has grown past it.
        if (out.size() > maximumStringBytes)
            textTooLong(maximumStringBytes);
        in.takePlainRun(out);
        if (out.size() > maximumStringBytes)
            textTooLong(maximumStringBytes);
        const int c = in.get();
        if (c == '"')
            return;
        if (c < 0x20) // the end of the text, or a control byte
            notJSON();
        if (kPlainStringBytes[static_cast<std::size_t>(c)]) {
            // The run went to the end of a piece.
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c == '\\') {
            const int letter = in.get();
            if (const auto escaped =
                    letter < 0 ? std::nullopt : jsonOneLetterEscape(static_cast<char>(letter))) {
                out.push_back(*escaped);
                continue;
            }
            switch (letter) {
            case 'u': {
                std::uint32_t point = static_cast<std::uint32_t>(readCodeUnit(in));
                if (point >= 0xDC00 && point <= 0xDFFF)
                    notJSON();
                if (point >= 0xD800 && point <= 0xDBFF) {
                    if (in.get() != '\\' || in.get() != 'u')
                        notJSON();
                    const auto low = static_cast<std::uint32_t>(readCodeUnit(in));
                    if (low < 0xDC00 || low > 0xDFFF)
                        notJSON();
                    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUTF8(out, point);
                break;
            }
            default:
                notJSON();
            }
            continue;
        }
        // A byte above ASCII starts a UTF-8 sequence.
        out.push_back(static_cast<char>(c));
        if (c >= 0xC2 && c <= 0xDF) {
            takeContinuation(in, out);
        } else if (c == 0xE0) {
            takeContinuation(in, out, 0xA0, 0xBF);
            takeContinuation(in, out);
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            takeContinuation(in, out);
            takeContinuation(in, out);
        } else if (c == 0xED) {
            takeContinuation(in, out, 0x80, 0x9F);
            takeContinuation(in, out);
        } else if (c == 0xF0) {
            takeContinuation(in, out, 0x90, 0xBF);
            takeContinuation(in, out);
            takeContinuation(in, out);
        } else if (c >= 0xF1 && c <= 0xF3) {
            takeContinuation(in, out);
            takeContinuation(in, out);
            takeContinuation(in, out);
        } else if (c == 0xF4) {
            takeContinuation(in, out, 0x80, 0x8F);
            takeContinuation(in, out);
            takeContinuation(in, out);
        } else {
            notJSON();
        }
    }
}

std::string readString(PieceInput& in, std::size_t maximumStringBytes)
{
    std::string out;
    scanString(in, out, maximumStringBytes);
    return out;
}

void readLiteral(PieceInput& in, std::string_view rest)
{
    for (const char expected : rest)
        if (in.get() != static_cast<unsigned char>(expected))
            notJSON();
}

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

// A number as the library reads it: an integer without fraction or exponent is a signed 64-bit value
// when negative and an unsigned one otherwise, while it fits; anything else is a finite double,
// read in the C locale whatever the process's is.
Json readNumber(PieceInput& in)
{
    std::string text;
    const auto take = [&] { text.push_back(static_cast<char>(in.get())); };
    bool integer = true;
    if (in.peek() == '-')
        take();
    if (in.peek() == '0') {
        take();
    } else if (isDigit(in.peek())) {
        while (isDigit(in.peek()))
            take();
    } else {
        notJSON();
    }
    if (in.peek() == '.') {
        integer = false;
        take();
        if (!isDigit(in.peek()))
            notJSON();
        while (isDigit(in.peek()))
            take();
    }
    if (in.peek() == 'e' || in.peek() == 'E') {
        integer = false;
        take();
        if (in.peek() == '+' || in.peek() == '-')
            take();
        if (!isDigit(in.peek()))
            notJSON();
        while (isDigit(in.peek()))
            take();
    }
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integer) {
        if (text.front() == '-') {
            std::int64_t value = 0;
            if (const auto [end, error] = std::from_chars(first, last, value);
                error == std::errc() && end == last)
                return Json(static_cast<Json::number_integer_t>(value));
        } else {
            std::uint64_t value = 0;
            if (const auto [end, error] = std::from_chars(first, last, value);
                error == std::errc() && end == last)
                return Json(static_cast<Json::number_unsigned_t>(value));
        }
    }
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const double value = ::strtod_l(first, nullptr, cLocale);
    if (!std::isfinite(value))
        notJSON();
    return Json(static_cast<Json::number_float_t>(value));
}

// An element longer than this is read by the general reader alone: its text is not gathered first.
constexpr std::size_t kMaximumElementTextBytes = 256 * 1024;

// An open object or array, with what the reader does with its members.
struct Frame {
    Frame(Json* opened, bool isObject) : node(opened), object(isObject) {}

    Json* node;
    bool object;
    bool empty = true;
    // Set on the top-level list whose elements are handed out instead of kept.
    const std::string* streamedList = nullptr;
    Json element;
    std::size_t index = 0;
};

} // namespace

EngineJSONWithStreamedLists readJSONWithStreamedLists(
    const std::function<std::span<const std::uint8_t>()>& nextPiece, const std::vector<std::string>& listKeys,
    const std::function<void(std::string_view, const Json&, const std::string&)>& element,
    const std::function<void(std::string_view)>& restart, std::size_t maximumStringBytes,
    const std::function<bool(std::string_view, std::string_view, const std::string&)>& elementText)
{
    EngineJSONWithStreamedLists result;
    std::string elementTextBuffer;
    PieceInput in(nextPiece);
    // A byte order mark is passed over at the very start only.
    if (in.peek() == 0xEF) {
        in.get();
        if (in.get() != 0xBB || in.get() != 0xBF)
            notJSON();
    }
    Json document;
    // A deque, so that a frame's element stays where the frames opened inside it point.
    std::deque<Frame> frames;
    const auto handOut = [&](Frame& list) {
        const std::string& key = *list.streamedList;
        if (!result.firstElementFailures.contains(key)) {
            try {
                element(key, list.element, joinCodingPath(key, list.index));
            } catch (...) {
                result.firstElementFailures.emplace(key, std::current_exception());
            }
        }
        ++list.index;
        list.element = Json();
    };
    // Reads the value that starts here into `slot`; a container stays open on the frames.
    const auto readValue = [&](Json& slot, const std::string* streamedList) {
        in.skipWhitespace();
        switch (in.peek()) {
        case '{':
            in.get();
            slot = Json::object();
            frames.emplace_back(&slot, true);
            return;
        case '[':
            in.get();
            slot = Json::array();
            frames.emplace_back(&slot, false);
            if (streamedList) {
                frames.back().streamedList = streamedList;
                result.firstElementFailures.erase(*streamedList);
                if (restart)
                    restart(*streamedList);
            }
            return;
        case '"':
            in.get();
            slot = readString(in, maximumStringBytes);
            return;
        case 't':
            readLiteral(in, "true");
            slot = true;
            return;
        case 'f':
            readLiteral(in, "false");
            slot = false;
            return;
        case 'n':
            readLiteral(in, "null");
            slot = nullptr;
            return;
        default:
            slot = readNumber(in);
            return;
        }
    };
    // A value just ended (a scalar read, or a container closed): the frame now on top is the one
    // that holds it, and a streamed list hands it out.
    const auto valueEnded = [&] {
        if (!frames.empty() && frames.back().streamedList)
            handOut(frames.back());
    };
    readValue(document, nullptr);
    while (!frames.empty()) {
        Frame& open = frames.back();
        in.skipWhitespace();
        const int c = in.peek();
        if (c == (open.object ? '}' : ']')) {
            in.get();
            frames.pop_back();
            valueEnded();
            continue;
        }
        if (!open.empty) {
            if (c != ',')
                notJSON();
            in.get();
        }
        open.empty = false;
        const std::size_t before = frames.size();
        if (open.object) {
            in.skipWhitespace();
            if (in.get() != '"')
                notJSON();
            std::string key = readString(in, maximumStringBytes);
            in.skipWhitespace();
            if (in.get() != ':')
                notJSON();
            const std::string* list = nullptr;
            if (frames.size() == 1) {
                in.skipWhitespace();
                if (in.peek() == '[')
                    for (const auto& listKey : listKeys)
                        if (key == listKey)
                            list = &listKey;
            }
            readValue(memberSlot(*open.node, std::move(key)), list);
        } else if (open.streamedList) {
            const std::string& key = *open.streamedList;
            bool taken = false;
            if (elementText && !result.firstElementFailures.contains(key)) {
                in.skipWhitespace();
                if (in.peek() == '{') {
                    // An object element goes to its own reader as text first; what that reader does
                    // not take is read again by the general one, from the same bytes.
                    elementTextBuffer.clear();
                    // No longer than a string may be, so that no string of it is too long.
                    if (in.takeObjectText(elementTextBuffer,
                                          std::min(kMaximumElementTextBytes, maximumStringBytes))) {
                        try {
                            taken = elementText(key, elementTextBuffer, joinCodingPath(key, open.index));
                        } catch (...) {
                            result.firstElementFailures.emplace(key, std::current_exception());
                            taken = true;
                        }
                    }
                    if (taken)
                        ++open.index;
                    else
                        in.putBack(std::move(elementTextBuffer));
                }
            }
            if (taken)
                continue;
            readValue(open.element, nullptr);
        } else {
            open.node->push_back(Json());
            readValue(open.node->back(), nullptr);
        }
        if (frames.size() == before)
            valueEnded();
    }
    in.skipWhitespace();
    // The library takes a NUL byte where a token would start for the end of the text, and reads
    // nothing after it: a file whose end was filled with zeros still reads as the text before them.
    if (in.peek() > 0)
        notJSON();
    result.document = std::move(document);
    return result;
}

bool isJSONText(std::span<const std::uint8_t> bytes)
{
    // The reader's grammar, step for step, without the values: a bundle's read-back asks this of
    // every object record it carries, and building each record's tree only to drop it was most of
    // that read-back's work.
    bool given = false;
    const std::function<std::span<const std::uint8_t>()> whole = [&]() -> std::span<const std::uint8_t> {
        if (std::exchange(given, true))
            return {};
        return bytes;
    };
    PieceInput in(whole);
    DiscardedText discarded;
    // The open containers: whether each is an object, and whether it has a member yet.
    struct Open {
        bool object;
        bool empty = true;
    };
    std::vector<Open> open;
    const auto scanValue = [&] {
        in.skipWhitespace();
        switch (in.peek()) {
        case '{':
            in.get();
            open.push_back({true});
            return;
        case '[':
            in.get();
            open.push_back({false});
            return;
        case '"':
            in.get();
            scanString(in, discarded);
            return;
        case 't':
            readLiteral(in, "true");
            return;
        case 'f':
            readLiteral(in, "false");
            return;
        case 'n':
            readLiteral(in, "null");
            return;
        default:
            // Read as the reader reads it: a number out of a double's range is no JSON.
            (void)readNumber(in);
            return;
        }
    };
    try {
        if (in.peek() == 0xEF) {
            in.get();
            if (in.get() != 0xBB || in.get() != 0xBF)
                notJSON();
        }
        scanValue();
        while (!open.empty()) {
            Open& top = open.back();
            in.skipWhitespace();
            const int c = in.peek();
            if (c == (top.object ? '}' : ']')) {
                in.get();
                open.pop_back();
                continue;
            }
            if (!top.empty) {
                if (c != ',')
                    notJSON();
                in.get();
            }
            top.empty = false;
            if (top.object) {
                in.skipWhitespace();
                if (in.get() != '"')
                    notJSON();
                scanString(in, discarded);
                in.skipWhitespace();
                if (in.get() != ':')
                    notJSON();
            }
            // May open a container, and so move `top`: it is not used after this.
            scanValue();
        }
        in.skipWhitespace();
        if (in.peek() > 0)
            notJSON();
        return true;
    } catch (const EngineDecodingError&) {
        return false;
    }
}

} // namespace tess::engine
