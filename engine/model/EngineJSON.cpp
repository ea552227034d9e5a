/*
 * Writes JSON values in one fixed text form and reads JSON back with errors that name the place in
 * the document. The canonical writers rest on appendCanonicalText, which gives compact text with
 * sorted keys and each "/" escaped; the list writers make the same form but take the list elements
 * from callbacks, so the result can be built whole or handed on in pieces. Reading either parses a
 * text at once or pulls pieces from memory, a file or the caller into readJSONWithStreamedLists.
 * The typed readers and JsonObjectReader then take values out of the parsed document and throw
 * EngineDecodingError with the path of the value that does not fit.
 */
#include "engine/model/EngineJSON.h"

#include "engine/model/EngineJSONListReader.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Base64.h"
#include "platform/base/InternetDate.h"
#include "platform/base/TypedJSONValues.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <unistd.h>
#include <stdexcept>
#include <limits>

namespace tess::engine {

namespace {

// Always throws, so a reader can call it as a plain statement and treat the value as checked from
// there on. It also serves as the error callback of the typed_json functions. An empty path stands
// for the root: "The value at the top level is not an object."
[[noreturn]] void wrongType(const std::string& path, const char* expected)
{
    throw EngineDecodingError(path, "The value at " + (path.empty() ? std::string("the top level") : path) +
                                        " is not " + expected + ".");
}

} // namespace

namespace {

// nlohmann's object type is an ordered map, so its compact form already has sorted keys at every
// level. A "/" can only occur inside a string in JSON text, so escaping every one is exact.
template <class Out>
void appendCanonicalText(Out& out, const Json& value)
{
    // The indent of -1 gives text without added whitespace, and the false keeps non-ASCII
    // characters as UTF-8. The strict handler throws on invalid UTF-8 instead of replacing it; as
    // this runs before the first insert, `out` is then unchanged.
    const std::string compact = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    std::size_t start = 0;
    // Copies the stretch up to the next "/" and then writes the escaped pair. For the text "a/b"
    // with its quotes, the slash is at 2: the quote and a are copied, \/ is added, start becomes
    // 3, and the last round copies b and the closing quote.
    while (start < compact.size()) {
        const std::size_t slash = compact.find('/', start);
        const std::size_t end = slash == std::string::npos ? compact.size() : slash;
        out.insert(out.end(), compact.begin() + static_cast<std::ptrdiff_t>(start),
                   compact.begin() + static_cast<std::ptrdiff_t>(end));
        if (slash == std::string::npos)
            break;
        out.push_back('\\');
        out.push_back('/');
        start = slash + 1;
    }
}

} // namespace

std::string canonicalJSONText(const Json& value)
{
    std::string out;
    appendCanonicalText(out, value);
    return out;
}

Bytes canonicalJSONBytes(const Json& value)
{
    Bytes out;
    appendCanonicalText(out, value);
    return out;
}

namespace {

// `depth` is the level of the value itself: its members are indented by (depth + 1) * 2 spaces and
// its closing bracket by depth * 2, so 4 and 2 at depth 1. The caller has already written the
// indent or the key before the value, so the opening bracket goes out without one. Each nesting
// level costs one recursive call.
void appendPrettyText(std::string& out, const Json& value, int depth)
{
    const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ",\n";
            first = false;
            out += indent;
            // The key is wrapped as a JSON string so that it gets the same quoting and escaping as
            // any text value.
            appendCanonicalText(out, Json(key));
            out += " : ";
            appendPrettyText(out, member, depth + 1);
        }
        out += "\n" + closing + "}";
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out += ",\n";
            out += indent;
            appendPrettyText(out, value[i], depth + 1);
        }
        out += "\n" + closing + "]";
    } else {
        // Empty objects and lists come here too and stay on one line as {} or [], because the
        // branches above would put a blank line between their brackets.
        appendCanonicalText(out, value);
    }
}

} // namespace

std::string prettyCanonicalJSONText(const Json& value)
{
    std::string out;
    appendPrettyText(out, value, 0);
    return out;
}

void appendCanonicalJSON(Bytes& out, const Json& value)
{
    appendCanonicalText(out, value);
}

namespace {

// Printable ASCII without a quote or a backslash is written as it stands ("/" escaped); anything
// else takes the JSON library's own escaping and UTF-8 check.
bool isPlainJSONStringText(std::string_view text)
{
    // The cast makes the range test independent of whether char is signed. 0x7f counts as plain
    // here, and an empty text passes.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
}

} // namespace

// Written into room made once: Base64 (a bundle's records and manifests, tens of MB) goes through
// here, and a push with its capacity check per letter cost more than the rest of the writing.
void appendPlainJSONStringText(Bytes& out, std::string_view text)
{
    // The text must already have passed isPlainJSONStringText: nothing is checked here, and the
    // surrounding quotes are left to the caller.
    const std::size_t start = out.size();
    // The size has to be exact, since the loop writes through a bare pointer: one byte for each
    // character and one more for each "/". "a/b" needs 3 + 1 = 4.
    out.resize(start + text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')));
    // Taken after the resize, which may move the buffer.
    auto* to = out.data() + start;
    for (const char c : text) {
        if (c == '/')
            *to++ = '\\';
        *to++ = static_cast<std::uint8_t>(c);
    }
}

// One pass over the text, a run of plain bytes copied at a time: a journal's or a manifest's save
// writes every entry's path, key and checksum this way, and a look at the whole text before the
// copy, then a count of its "/", then a test per byte cost three passes.
void appendCanonicalJSONString(Bytes& out, std::string_view text)
{
    // Remembered from before the opening quote, so that the fallback below can drop everything
    // written for this text.
    const std::size_t start = out.size();
    out.push_back('"');
    for (std::string_view rest = text;;) {
        const std::size_t run = plainJSONStringTextLength(rest, true);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());
        out.insert(out.end(), bytes, bytes + run);
        rest.remove_prefix(run);
        // Tested before front(), which must not be called on an empty view. An empty text leaves
        // here in the first round and becomes two quotes.
        if (rest.empty())
            break;
        if (rest.front() == '/') {
            out.push_back('\\');
            out.push_back('/');
        } else if (rest.front() == '\x7f') {
            // The library also leaves 0x7f unescaped when it is not asked for pure ASCII, so both
            // routes give the same bytes.
            out.push_back(0x7f);
        } else {
            // The part already written is dropped and the library writes the whole text again: a"b
            // has its quote and a removed before the escaped form goes in. Shrinking first also
            // means that, if the library throws on invalid UTF-8, `out` holds just what it held on
            // entry.
            out.resize(start);
            appendCanonicalText(out, Json(std::string(text)));
            return;
        }
        rest.remove_prefix(1);
    }
    out.push_back('"');
}

// `filled` must be callable, and it may empty `out`. The closing quote follows its last call for
// plain text, so the caller still has to take what is left in `out`. For an empty text it is not
// called at all.
void appendCanonicalJSONStringInPieces(Bytes& out, std::string_view text, const std::function<void(Bytes&)>& filled)
{
    // Text that needs the library's escaping is written in one go, because a cut could fall inside
    // a multi-byte character and fail the UTF-8 check.
    if (!isPlainJSONStringText(text)) {
        appendCanonicalJSONString(out, text);
        filled(out);
        return;
    }
    constexpr std::size_t kStretch = 64 * 1024;
    out.push_back('"');
    // Plain bytes are escaped one by one, so any cut gives the same text. substr shortens the last
    // stretch: 150,000 bytes go out as 65,536, 65,536 and 18,928.
    for (std::size_t at = 0; at < text.size(); at += kStretch) {
        appendPlainJSONStringText(out, text.substr(at, kStretch));
        filled(out);
    }
    out.push_back('"');
}

namespace {

// The one writer of a document with streamed lists: `filled` is told after every element, so a
// caller may hand the text on in pieces instead of holding it whole.
void appendCanonicalJSONWithLists(Bytes& out, const Json& object,
                                  std::span<const CanonicalJSONStreamedList> lists,
                                  const std::function<void(Bytes&)>& filled)
{
    // All checks come before the first byte is written. Without the key check a list missing from
    // the object would silently be left out, as the loop below only visits the object's own
    // members.
    if (!object.is_object())
        throw std::invalid_argument("The streamed list must be a member of the object.");
    for (const auto& list : lists)
        if (!object.contains(list.key))
            throw std::invalid_argument("The streamed list must be a member of the object.");
    out.push_back('{');
    bool first = true;
    // The object's sorted order decides where a list appears, not the order of `lists`. The value
    // the object holds under a list key is only a placeholder and is never written:
    // {"a":1,"items":null} with two elements x and y becomes {"a":1,"items":[x,y]}.
    for (const auto& [key, value] : object.items()) {
        if (!first)
            out.push_back(',');
        first = false;
        appendCanonicalText(out, Json(key));
        out.push_back(':');
        const auto list =
            std::find_if(lists.begin(), lists.end(), [&key](const auto& l) { return key == l.key; });
        if (list == lists.end()) {
            appendCanonicalText(out, value);
            continue;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < list->count; ++i) {
            if (i > 0)
                out.push_back(',');
            // The callback must append exactly one complete value in canonical form. Nothing
            // checks it, and the commas are written here.
            list->appendElement(out, i);
            // `filled` may clear `out`, so no position in `out` may be kept from one element to
            // the next.
            if (filled)
                filled(out);
        }
        out.push_back(']');
    }
    out.push_back('}');
}

} // namespace

Bytes canonicalJSONBytesWithLists(const Json& object, std::span<const CanonicalJSONStreamedList> lists,
                                  std::size_t expectedBytes)
{
    Bytes out;
    // A little room over the expected size: the next document usually differs by a few entries.
    if (expectedBytes > 0)
        out.reserve(expectedBytes + expectedBytes / 16 + 4096);
    appendCanonicalJSONWithLists(out, object, lists, nullptr);
    return out;
}

void writeCanonicalJSONWithLists(const Json& object, std::span<const CanonicalJSONStreamedList> lists,
                                 const std::function<void(std::span<const std::uint8_t>)>& write)
{
    // Pieces of about the size the kernel copies fastest (see writeFully).
    constexpr std::size_t kPiece = 256 * 1024;
    Bytes out;
    // A piece is handed on only after it has reached kPiece, so it usually overshoots. The spare
    // quarter, 64 KiB, takes the element that crosses the mark without a reallocation if it is no
    // longer than that.
    out.reserve(kPiece + kPiece / 4);
    // Runs after list elements only, so members outside the streamed lists gather in `out` however
    // large they are.
    appendCanonicalJSONWithLists(out, object, lists, [&write](Bytes& text) {
        if (text.size() < kPiece)
            return;
        // The span points into `out`, which is cleared next: `write` must use or copy the bytes
        // before it returns.
        write(text);
        text.clear();
    });
    // Writes the end of the document, which has at least the final "}", as that is appended after
    // the last element.
    if (!out.empty())
        write(out);
}

Bytes canonicalJSONBytesWithList(const Json& object, std::string_view listKey, std::size_t count,
                                 const std::function<void(Bytes&, std::size_t)>& appendElement,
                                 std::size_t expectedBytes)
{
    // The single list is passed as a span of length one over this local, which lives until the
    // call returns.
    const CanonicalJSONStreamedList list{listKey, count, appendElement};
    return canonicalJSONBytesWithLists(object, std::span(&list, 1), expectedBytes);
}

void writeCanonicalJSONWithList(const Json& object, std::string_view listKey, std::size_t count,
                                const std::function<void(Bytes&, std::size_t)>& appendElement,
                                const std::function<void(std::span<const std::uint8_t>)>& write)
{
    const CanonicalJSONStreamedList list{listKey, count, appendElement};
    writeCanonicalJSONWithLists(object, std::span(&list, 1), write);
}

Json parseEngineJSON(std::span<const std::uint8_t> bytes)
{
    return parseEngineJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Json parseEngineJSON(std::string_view text)
{
    // With exceptions turned off the parser returns a discarded value on bad input, empty text
    // included. Callers thus see an EngineDecodingError with an empty path and not the library's
    // own exception.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        throw EngineDecodingError("", "The data is not valid JSON.");
    return value;
}

namespace {

// The bytes of a file for the JSON reader, read a piece at a time: a journal is
// checked without being held whole.
class FileBytesReader {
public:
    explicit FileBytesReader(const std::filesystem::path& path) : path_(path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw std::filesystem::filesystem_error("The file could not be read", path,
                                                    std::error_code(errno, std::generic_category()));
        fill();
    }
    ~FileBytesReader() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    FileBytesReader(const FileBytesReader&) = delete;
    FileBytesReader& operator=(const FileBytesReader&) = delete;

    // What is read and not yet taken, reading more when nothing is; empty at the end of the file.
    std::span<const std::uint8_t> takePiece()
    {
        // The first call hands out what the constructor has read. The returned span views buffer_,
        // so it is valid only until the next call, which may read over it. With full reads, a file
        // of 100,000 bytes gives 65,536, then 34,464, then an empty span.
        if (position_ == length_)
            fill();
        const std::span piece(reinterpret_cast<const std::uint8_t*>(buffer_.data()) + position_,
                              length_ - position_);
        position_ = length_;
        return piece;
    }

private:
    void fill()
    {
        // Reset before reading, so that a failed read does not leave old bytes to be handed out
        // again.
        position_ = 0;
        length_ = 0;
        for (;;) {
            const ssize_t count = ::read(fd_, buffer_.data(), buffer_.size());
            // A signal can interrupt the read before any byte has arrived; that is no failure, so
            // it is tried again.
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw std::filesystem::filesystem_error("The file could not be read", path_,
                                                        std::error_code(errno, std::generic_category()));
            // A short read is fine, as the next piece goes on from there. A count of 0 is the end
            // of the file and becomes the empty span.
            length_ = static_cast<std::size_t>(count);
            return;
        }
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    // The bytes from position_ up to length_ are read but not yet taken; when the two are equal,
    // the next call reads again.
    std::size_t position_ = 0;
    std::size_t length_ = 0;
};

using PieceSource = std::function<std::span<const std::uint8_t>()>;

// The text held whole, as one piece.
PieceSource onePiece(std::span<const std::uint8_t> bytes)
{
    // The first call gives all the bytes, later ones an empty span as the sign of the end. Only
    // the view is kept, so the bytes must outlive the source.
    return [bytes, given = false]() mutable -> std::span<const std::uint8_t> {
        if (std::exchange(given, true))
            return {};
        return bytes;
    };
}

EngineJSONWithStreamedList
parseStreamingList(const PieceSource& nextPiece, std::string_view listKey,
                   const std::function<void(const Json&, const std::string&)>& element,
                   const std::function<void()>& restart, std::size_t maximumStringBytes,
                   const EngineJSONElementTextReader& elementText)
{
    const std::string key(listKey);
    std::function<bool(std::string_view, std::string_view, const std::string&)> textReader;
    // Without an elementText, textReader stays an empty function; wrapping the empty one would
    // give a callable that throws when it is used.
    if (elementText)
        textReader = [&](std::string_view, std::string_view text, const std::string& path) {
            return elementText(text, path);
        };
    // There is just one list, so the wrappers drop the key that the reader passes and callers get
    // the simpler callbacks.
    auto parsed = readJSONWithStreamedLists(
        nextPiece, {key},
        [&](std::string_view, const Json& value, const std::string& path) { element(value, path); },
        [&](std::string_view) {
            if (restart)
                restart();
        },
        maximumStringBytes, textReader);
    EngineJSONWithStreamedList result;
    result.document = std::move(parsed.document);
    // The reader keeps failures by list key. No entry for this key leaves firstElementFailure as
    // it was made.
    if (const auto failure = parsed.firstElementFailures.find(key);
        failure != parsed.firstElementFailures.end())
        result.firstElementFailure = failure->second;
    return result;
}

} // namespace

EngineJSONWithStreamedList
parseEngineJSONStreamingList(std::span<const std::uint8_t> bytes, std::string_view listKey,
                             const std::function<void(const Json&, const std::string&)>& element,
                             const std::function<void()>& restart, std::size_t maximumStringBytes,
                             const EngineJSONElementTextReader& elementText)
{
    return parseStreamingList(onePiece(bytes), listKey, element, restart, maximumStringBytes, elementText);
}

EngineJSONWithStreamedList parseEngineJSONPulledStreamingList(
    const std::function<std::span<const std::uint8_t>()>& nextPiece, std::string_view listKey,
    const std::function<void(const Json&, const std::string&)>& element, const std::function<void()>& restart,
    std::size_t maximumStringBytes, const EngineJSONElementTextReader& elementText)
{
    return parseStreamingList(nextPiece, listKey, element, restart, maximumStringBytes, elementText);
}

EngineJSONWithStreamedLists
parseEngineJSONStreamingLists(std::span<const std::uint8_t> bytes, const std::vector<std::string>& listKeys,
                              const std::function<void(std::string_view, const Json&, const std::string&)>& element,
                              const std::function<void(std::string_view)>& restart)
{
    return readJSONWithStreamedLists(onePiece(bytes), listKeys, element, restart);
}

EngineJSONWithStreamedLists parseEngineJSONFileStreamingLists(
    const std::filesystem::path& file, const std::vector<std::string>& listKeys,
    const std::function<void(std::string_view, const Json&, const std::string&)>& element,
    const std::function<void(std::string_view)>& restart)
{
    // Lives for the whole parse, as the pieces point into its buffer, and closes the file on
    // return or on a throw. A read error in the middle of the file comes out as a
    // filesystem_error, not as a decoding error.
    FileBytesReader reader(file);
    return readJSONWithStreamedLists([&reader] { return reader.takePiece(); }, listKeys, element, restart);
}

EngineJSONWithStreamedLists parseEngineJSONPulledStreamingLists(
    const std::function<std::span<const std::uint8_t>()>& nextPiece, const std::vector<std::string>& listKeys,
    const std::function<void(std::string_view, const Json&, const std::string&)>& element,
    const std::function<void(std::string_view)>& restart)
{
    return readJSONWithStreamedLists(nextPiece, listKeys, element, restart);
}

std::string formatEngineDate(Date date)
{
    return formatInternetDate(date);
}

std::optional<Date> parseEngineDate(std::string_view text)
{
    return parseInternetDate(text);
}

std::string encodeBase64(std::span<const std::uint8_t> bytes)
{
    // The qualifier is needed: inside tess::engine the bare name finds this function and hides the
    // outer one. The view carries its length, so zero bytes do not end it.
    return tess::encodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> decodeBase64(std::string_view text)
{
    return tess::decodeBase64Bytes(text);
}

std::string joinCodingPath(const std::string& path, const std::string& key)
{
    return typed_json::memberPath(path, key);
}

std::string joinCodingPath(const std::string& path, std::size_t index)
{
    return typed_json::elementPath(path, index);
}

std::string readString(const Json& value, const std::string& path)
{
    // Nothing is converted: a number, a bool or null is refused here.
    if (!value.is_string())
        wrongType(path, "a text");
    return value.get<std::string>();
}

bool readBool(const Json& value, const std::string& path)
{
    return typed_json::boolean(value, path, wrongType);
}

std::int64_t readInt64(const Json& value, const std::string& path)
{
    return typed_json::int64(value, path, wrongType);
}

std::uint64_t readUInt64(const Json& value, const std::string& path)
{
    return typed_json::uint64(value, path, wrongType);
}

std::uint32_t readUInt32(const Json& value, const std::string& path)
{
    return typed_json::uint32(value, path, wrongType);
}

std::uint16_t readUInt16(const Json& value, const std::string& path)
{
    return typed_json::uint16(value, path, wrongType);
}

double readDouble(const Json& value, const std::string& path)
{
    return typed_json::number(value, path, wrongType);
}

Date readDate(const Json& value, const std::string& path)
{
    if (!value.is_string())
        wrongType(path, "a date text");
    // Borrows the string without a copy, which the type check above makes valid.
    const auto date = parseEngineDate(value.get_ref<const std::string&>());
    // A wrong type and a wrong format get different sentences: 5 is "not a date text", while
    // "soon" is "not an ISO-8601 date-time".
    if (!date)
        throw EngineDecodingError(path, "The date at " + path + " is not an ISO-8601 date-time.");
    return *date;
}

std::vector<std::string> readStringList(const Json& value, const std::string& path)
{
    return readList<std::string>(value, path, readString);
}

const Json& readArray(const Json& value, const std::string& path)
{
    if (!value.is_array())
        wrongType(path, "a list");
    // Hands back the same value, not a copy, so the result is valid only as long as the argument.
    return value;
}

JsonObjectReader::JsonObjectReader(const Json& value, std::string path)
    : value_(value), path_(std::move(path))
{
    // Uses path_, because the parameter has already been moved from.
    if (!value_.is_object())
        wrongType(path_, "an object");
}

const Json* JsonObjectReader::member(std::string_view key) const
{
    const auto found = value_.find(key);
    // A key set to null is treated like a missing one, and every reader below inherits this. The
    // returned pointer refers to the value inside the object.
    if (found == value_.end() || found->is_null())
        return nullptr;
    return &*found;
}

const Json& JsonObjectReader::required(std::string_view key) const
{
    if (const Json* value = member(key))
        return *value;
    // Also reached for a key that is present but null.
    throw EngineDecodingError(pathOf(key), "The required key " + pathOf(key) + " is missing.");
}

std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) const
{
    // A string is taken directly, so the path is built only when there is an error to report. A
    // value of another type throws; only a missing or null one gives nullopt.
    if (const Json* value = member(key))
        return value->is_string() ? value->get<std::string>() : readString(*value, pathOf(key));
    return std::nullopt;
}

std::optional<std::int64_t> JsonObjectReader::optionalInt64(std::string_view key) const
{
    // The parser stores non-negative integers as unsigned, so -5 takes the short way and 5 goes
    // through readInt64. A signed value always fits, whereas an unsigned one can lie above the
    // int64 range.
    if (const Json* value = member(key))
        return value->is_number_integer() && !value->is_number_unsigned() ? value->get<std::int64_t>()
                                                                          : readInt64(*value, pathOf(key));
    return std::nullopt;
}

std::optional<std::uint64_t> JsonObjectReader::optionalUInt64(std::string_view key) const
{
    if (const Json* value = member(key))
        return readUInt64(*value, pathOf(key));
    return std::nullopt;
}

std::optional<double> JsonObjectReader::optionalReal(std::string_view key) const
{
    if (const Json* value = member(key))
        return readDouble(*value, pathOf(key));
    return std::nullopt;
}

std::optional<Date> JsonObjectReader::optionalDate(std::string_view key) const
{
    if (const Json* value = member(key))
        return readDate(*value, pathOf(key));
    return std::nullopt;
}

void JsonObjectReader::fail(std::string_view key, const std::string& sentence) const
{
    // Lets a caller report a broken rule of its own with the path of the key, in the same error
    // type as the readers.
    throw EngineDecodingError(pathOf(key), sentence);
}

} // namespace tess::engine
