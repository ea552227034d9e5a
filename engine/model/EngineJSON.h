#pragma once

// The one canonical JSON writer of the engine's journals and manifests, and the strict reader they
// are decoded with. Include only from .cpp files and from the coding headers of the engine: it brings
// nlohmann's header with it.

#include "engine/model/EngineJSONTypes.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess::engine {

// Compact text with keys sorted at every level, "/" written as "\/", no extra white space, integers
// exactly, other numbers in their shortest round-trip form.
std::string canonicalJSONText(const Json& value);
Bytes canonicalJSONBytes(const Json& value);
// The pretty form of the same text: keys sorted, two-space indents, "key" : value, every "/" escaped.
// Empty objects and lists stay "{}" and "[]".
std::string prettyCanonicalJSONText(const Json& value);

// Parses JSON bytes; anything that is not one JSON document fails as corrupted data at the top level.
Json parseEngineJSON(std::span<const std::uint8_t> bytes);
Json parseEngineJSON(std::string_view text);

// The canonical text of `object` with the list under `listKey` written element by element: each
// element's tree is made, written and dropped in turn, so a record of a hundred thousand entries never
// holds them all as one JSON tree (which costs several times the entries themselves). `object` must
// hold `listKey`; its value there is ignored. The bytes equal canonicalJSONBytes of the whole object.
// `appendElement` appends the canonical text of element i to the bytes. `expectedBytes`, when known
// (the size of the document this one replaces), sizes the buffer once instead of doubling it.
Bytes canonicalJSONBytesWithList(const Json& object, std::string_view listKey, std::size_t count,
                                 const std::function<void(Bytes&, std::size_t)>& appendElement,
                                 std::size_t expectedBytes = 0);
// The same text handed to `write` in pieces of a few hundred KiB, in order, so that the whole
// document is never held.
void writeCanonicalJSONWithList(const Json& object, std::string_view listKey, std::size_t count,
                                const std::function<void(Bytes&, std::size_t)>& appendElement,
                                const std::function<void(std::span<const std::uint8_t>)>& write);
// The same with several lists written element by element (each must be a member of `object`).
struct CanonicalJSONStreamedList {
    std::string_view key;
    std::size_t count = 0;
    std::function<void(Bytes&, std::size_t)> appendElement;
};
Bytes canonicalJSONBytesWithLists(const Json& object, std::span<const CanonicalJSONStreamedList> lists,
                                  std::size_t expectedBytes = 0);
void writeCanonicalJSONWithLists(const Json& object, std::span<const CanonicalJSONStreamedList> lists,
                                 const std::function<void(std::span<const std::uint8_t>)>& write);
// Appends the canonical text of a value.
void appendCanonicalJSON(Bytes& out, const Json& value);
// Appends the inside of a string's canonical text, without its quotes: `text` must be printable ASCII
// without a quote or a backslash (as Base64 is), whose only escape is "\/" for each "/".
void appendPlainJSONStringText(Bytes& out, std::string_view text);
// Appends the canonical text of one string, as canonicalJSONText of that string writes it.
void appendCanonicalJSONString(Bytes& out, std::string_view text);
// The same, telling `filled` after each stretch of the text is appended, so that a long string (a
// large tree's manifest as Base64) can be handed on in pieces instead of held whole beside itself.
void appendCanonicalJSONStringInPieces(Bytes& out, std::string_view text, const std::function<void(Bytes&)>& filled);

// A reader of a streamed list's object element from its text (and coding path), tried before the
// element is parsed: it returns whether it took the element, and takes only a text it has read as JSON
// whole (an element it leaves is parsed and given to `element` as usual). What it throws is the
// element's failure, as from `element`.
using EngineJSONElementTextReader = std::function<bool(std::string_view, const std::string&)>;

// Parses like parseEngineJSON, but each element of the list under the top-level object's `listKey` is
// given to `element` (with its coding path, "listKey[i]") as soon as it is read and then dropped. A
// key that appears twice keeps its last value, as in parseEngineJSON: the elements are read again from
// the start. Callers read the document's other keys first and take the element failure where they
// would have read the list, so failures come in the same order as from the whole tree.
EngineJSONWithStreamedList
parseEngineJSONStreamingList(std::span<const std::uint8_t> bytes, std::string_view listKey,
                             const std::function<void(const Json&, const std::string&)>& element,
                             const std::function<void()>& restart,
                             std::size_t maximumStringBytes = std::numeric_limits<std::size_t>::max(),
                             const EngineJSONElementTextReader& elementText = {});

// The same, reading the document from `nextPiece` until it gives an empty piece; each piece is read
// before the next is asked for. What `nextPiece` throws comes out as it is.
EngineJSONWithStreamedList parseEngineJSONPulledStreamingList(
    const std::function<std::span<const std::uint8_t>()>& nextPiece, std::string_view listKey,
    const std::function<void(const Json&, const std::string&)>& element, const std::function<void()>& restart,
    std::size_t maximumStringBytes = std::numeric_limits<std::size_t>::max(),
    const EngineJSONElementTextReader& elementText = {});

// As parseEngineJSONStreamingList, for each of `listKeys`: `element` is told which list the element
// is from, and `restart` which list starts again.
EngineJSONWithStreamedLists
parseEngineJSONStreamingLists(std::span<const std::uint8_t> bytes, const std::vector<std::string>& listKeys,
                              const std::function<void(std::string_view, const Json&, const std::string&)>& element,
                              const std::function<void(std::string_view)>& restart);
// The same, reading the document from a file a piece at a time. A file that cannot be read throws
// std::filesystem::filesystem_error.
EngineJSONWithStreamedLists parseEngineJSONFileStreamingLists(
    const std::filesystem::path& file, const std::vector<std::string>& listKeys,
    const std::function<void(std::string_view, const Json&, const std::string&)>& element,
    const std::function<void(std::string_view)>& restart);
// As parseEngineJSONPulledStreamingList, for each of `listKeys`: `element` is told which list the
// element is from, and `restart` which list starts again.
EngineJSONWithStreamedLists parseEngineJSONPulledStreamingLists(
    const std::function<std::span<const std::uint8_t>()>& nextPiece, const std::vector<std::string>& listKeys,
    const std::function<void(std::string_view, const Json&, const std::string&)>& element,
    const std::function<void(std::string_view)>& restart);

// ISO-8601 internet date-time in UTC with whole seconds, through the program's one date helper.
std::string formatEngineDate(Date date);
std::optional<Date> parseEngineDate(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encodeBase64(std::span<const std::uint8_t> bytes);
// None for any text that is not exactly that form; no character is skipped.
std::optional<Bytes> decodeBase64(std::string_view text);

std::string joinCodingPath(const std::string& path, const std::string& key);
std::string joinCodingPath(const std::string& path, std::size_t index);

// Typed reads of JSON values; every failure is an EngineDecodingError at the given path.
std::string readString(const Json& value, const std::string& path);
bool readBool(const Json& value, const std::string& path);
std::int64_t readInt64(const Json& value, const std::string& path);
std::uint64_t readUInt64(const Json& value, const std::string& path);
std::uint32_t readUInt32(const Json& value, const std::string& path);
std::uint16_t readUInt16(const Json& value, const std::string& path);
double readDouble(const Json& value, const std::string& path);
Date readDate(const Json& value, const std::string& path);
std::vector<std::string> readStringList(const Json& value, const std::string& path);
const Json& readArray(const Json& value, const std::string& path);

// Reads the members of one JSON object; keys the record does not know are ignored, and a key whose
// value is null counts as absent.
class JsonObjectReader {
public:
    JsonObjectReader(const Json& value, std::string path);

    const Json* member(std::string_view key) const;
    const Json& required(std::string_view key) const;
    std::string pathOf(std::string_view key) const { return joinCodingPath(path_, std::string(key)); }
    const std::string& path() const { return path_; }

    // The coding path of a key is made only when its read fails: a record of a hundred thousand
    // entries reads millions of values.
    std::string string(std::string_view key) const
    {
        const Json& value = required(key);
        return value.is_string() ? value.get<std::string>() : readString(value, pathOf(key));
    }
    bool boolean(std::string_view key) const
    {
        const Json& value = required(key);
        return value.is_boolean() ? value.get<bool>() : readBool(value, pathOf(key));
    }
    std::int64_t int64(std::string_view key) const
    {
        const Json& value = required(key);
        return value.is_number_integer() && !value.is_number_unsigned() ? value.get<std::int64_t>()
                                                                        : readInt64(value, pathOf(key));
    }
    std::uint64_t uint64(std::string_view key) const
    {
        const Json& value = required(key);
        return value.is_number_unsigned() ? value.get<std::uint64_t>() : readUInt64(value, pathOf(key));
    }
    std::uint32_t uint32(std::string_view key) const
    {
        const Json& value = required(key);
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return readUInt32(value, pathOf(key));
    }
    std::uint16_t uint16(std::string_view key) const
    {
        const Json& value = required(key);
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max())
            return static_cast<std::uint16_t>(value.get<std::uint64_t>());
        return readUInt16(value, pathOf(key));
    }
    double real(std::string_view key) const { return readDouble(required(key), pathOf(key)); }
    Date date(std::string_view key) const { return readDate(required(key), pathOf(key)); }
    std::vector<std::string> strings(std::string_view key) const
    {
        return readStringList(required(key), pathOf(key));
    }

    // The list at the key, each element decoded. Its coding path is made only when it holds an element
    // or is no list: a record's entries mostly hold empty lists, read by the hundred thousand.
    template <class T, class F> std::vector<T> list(std::string_view key, F decodeElement) const;

    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::optional<std::uint64_t> optionalUInt64(std::string_view key) const;
    std::optional<double> optionalReal(std::string_view key) const;
    std::optional<Date> optionalDate(std::string_view key) const;

    // A data-corrupted failure at one of this object's keys.
    [[noreturn]] void fail(std::string_view key, const std::string& sentence) const;

private:
    const Json& value_;
    std::string path_;
};

template <class T, class F>
std::vector<T> readList(const Json& value, const std::string& path, F decodeElement)
{
    const Json& array = readArray(value, path);
    std::vector<T> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i)
        result.push_back(decodeElement(array[i], joinCodingPath(path, i)));
    return result;
}

template <class T, class F> std::vector<T> JsonObjectReader::list(std::string_view key, F decodeElement) const
{
    const Json& value = required(key);
    if (value.is_array() && value.empty())
        return {};
    return readList<T>(value, pathOf(key), decodeElement);
}

} // namespace tess::engine
