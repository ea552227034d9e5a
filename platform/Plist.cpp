/*
 * Converts between the Value tree and libplist's node tree, and reads stored values loosely as a
 * wanted type. Writing runs isValid over the whole tree first, then toNode builds the nodes and
 * libplist serialises them; toNode relies on that check, because it passes text on as C strings.
 * Reading goes the other way: decode has libplist parse the bytes, and fromNode copies the result
 * into std types before the node tree is freed. Both directions share one nesting limit and one
 * way of splitting dates, which is what lets a written value be read back equal. Failures surface
 * as PlistError, while the loose readers fall back to none, zero or false.
 */
#include "platform/Plist.h"

#include "platform/base/Utf8.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

namespace tess::plist {

namespace {

using std::chrono::microseconds;

const char* sentenceFor(PlistError::Kind kind)
{
    switch (kind) {
    case PlistError::Kind::readCorrupt:
        return "The data could not be read because it is not a valid property list.";
    case PlistError::Kind::invalidValue:
        return "The value cannot be written as a property list.";
    case PlistError::Kind::writeFailed:
        return "The property list could not be written.";
    }
    return "The property list operation failed.";
}

// Frees a node together with all its children, so a Node may own only a root or a subtree not yet
// attached to a parent.
struct NodeDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// For the strings and buffers that libplist allocates with malloc and leaves to the caller to
// free.
struct MallocDeleter {
    void operator()(char* pointer) const { std::free(pointer); }
};

// A NUL has to be refused because toNode hands text over through c_str(): "a\0b" would be stored
// as "a" without any error.
bool isValidUtf8WithoutNul(std::string_view text)
{
    return text.find('\0') == std::string_view::npos && isWellFormedUtf8(text);
}

// libplist 2.2 keeps a date as seconds + microseconds / 10^6 since the reference date, whole seconds
// in 32 bits. The split below is the one the writer uses, so that the reader can recognise it.
struct DateParts {
    std::int32_t seconds;
    std::int32_t microseconds;
};

// Both parts carry the sign of the distance from the reference date. For 1.5 s before it, total is
// -1'500'000, giving seconds -1 and microseconds -500'000; for 0.25 s before it, seconds is 0 and
// only the microseconds are negative. Gives none when the whole seconds do not fit in 32 bits.
std::optional<DateParts> datePartsOf(Date date)
{
    const std::int64_t total = date.time_since_epoch().count() - kReferenceDateUnixSeconds * 1'000'000;
    const std::int64_t seconds = total / 1'000'000; // toward zero; the remainder keeps the sign
    if (seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return DateParts{static_cast<std::int32_t>(seconds), static_cast<std::int32_t>(total % 1'000'000)};
}

Date dateOfReferenceMicroseconds(std::int64_t total)
{
    return Date(microseconds(total + kReferenceDateUnixSeconds * 1'000'000));
}

// Walks the tree before anything is built, so the depth limit also bounds the recursion of toNode.
// Integers, reals, Booleans and data pass unconditionally.
bool isValid(const Value& value, int depth)
{
    // The root has depth 0, so a value at depth 256 still passes and one at 257 does not. fromNode
    // applies the same bound, so nothing accepted here is refused for its depth when read back.
    if (depth > kMaximumNestingDepth)
        return false;
    // type() is the variant's index, so the enumerators must stay in the order of the variant's
    // alternatives; the unchecked dereferences below depend on it.
    switch (value.type()) {
    case Value::Type::string:
        return isValidUtf8WithoutNul(*value.asString());
    case Value::Type::date:
        return datePartsOf(*value.asDate()).has_value();
    case Value::Type::array:
        for (const auto& element : *value.asArray())
            if (!isValid(element, depth + 1))
                return false;
        return true;
    case Value::Type::dictionary:
        for (const auto& [key, element] : *value.asDictionary())
            if (!isValidUtf8WithoutNul(key) || !isValid(element, depth + 1))
                return false;
        return true;
    default:
        return true;
    }
}

// Builds the subtree for one value, recursing into containers. Expects a value that passed
// isValid. If a nested call throws, the Node held at each level frees what was built so far.
Node toNode(const Value& value)
{
    switch (value.type()) {
    case Value::Type::string:
        return Node(plist_new_string(value.asString()->c_str()));
    case Value::Type::integer:
        // The binary writer stores the two's-complement bits, which is how signed integers are kept.
        return Node(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
    case Value::Type::real:
        return Node(plist_new_real(*value.asReal()));
    case Value::Type::boolean:
        return Node(plist_new_bool(*value.asBool() ? 1 : 0));
    case Value::Type::date: {
        const auto parts = datePartsOf(*value.asDate());
        if (!parts)
            throw PlistError(PlistError::Kind::invalidValue);
        return Node(plist_new_date(parts->seconds, parts->microseconds));
    }
    case Value::Type::data: {
        const Data& bytes = *value.asData();
        // data() of an empty vector may be null, so empty data is passed as a valid pointer with
        // length 0.
        static const char empty = 0;
        return Node(plist_new_data(bytes.empty() ? &empty : reinterpret_cast<const char*>(bytes.data()),
                                   bytes.size()));
    }
    case Value::Type::array: {
        Node array(plist_new_array());
        // release() hands the child to the array, which frees it from then on; keeping it owned
        // here as well would free it twice.
        for (const auto& element : *value.asArray())
            plist_array_append_item(array.get(), toNode(element).release());
        return array;
    }
    case Value::Type::dictionary: {
        Node dictionary(plist_new_dict());
        for (const auto& [key, element] : *value.asDictionary())
            plist_dict_set_item(dictionary.get(), key.c_str(), toNode(element).release());
        return dictionary;
    }
    }
    throw PlistError(PlistError::Kind::invalidValue);
}

// The common first step of both writers. Checking first separates a value that cannot be
// represented (invalidValue) from a root node that could not be made (writeFailed).
Node checkedNode(const Value& value)
{
    if (!isValid(value, 0))
        throw PlistError(PlistError::Kind::invalidValue);
    Node node = toNode(value);
    if (!node)
        throw PlistError(PlistError::Kind::writeFailed);
    return node;
}

// The getter truncates the fraction to whole microseconds (and loses the sign between -1 and 0
// seconds), so the exact date is recovered by comparing the stored double with the candidates near it.
Date readDate(plist_t node)
{
    std::int32_t seconds = 0;
    std::int32_t fraction = 0;
    plist_get_date_val(node, &seconds, &fraction);
    const std::int64_t whole = static_cast<std::int64_t>(seconds) * 1'000'000;
    // The fraction comes without its sign, so it is applied away from zero. For 1.5 s before the
    // reference date the getter gives -1 and 500'000, and base becomes -1'500'000.
    const std::int64_t base = seconds < 0 ? whole - fraction : whole + fraction;
    // Truncating a double that lies just under a whole microsecond gives a result one step too
    // close to zero, hence the neighbours on both sides.
    std::vector<std::int64_t> candidates = {base, base + 1, base - 1};
    // With zero seconds the sign is lost altogether: -0.25 s reads as 0 and 250'000. The negative
    // candidates are tried too, and -250'000 is the one that matches.
    if (seconds == 0)
        candidates.insert(candidates.end(),
                          {-static_cast<std::int64_t>(fraction), -fraction - 1LL, -fraction + 1LL});
    for (std::int64_t candidate : candidates) {
        const Date date = dateOfReferenceMicroseconds(candidate);
        const auto parts = datePartsOf(date);
        // A neighbour of a date at the very end of the 32-bit range can fall outside it and cannot
        // be probed.
        if (!parts)
            continue;
        // The probe is built with the writer's own split, so a date written by toNode yields the
        // same double and is recognised exactly.
        Node probe(plist_new_date(parts->seconds, parts->microseconds));
        if (probe && plist_compare_node_value(node, probe.get()))
            return date;
    }
    // A date written elsewhere with a finer fraction: keep it to the microsecond below.
    return dateOfReferenceMicroseconds(base);
}

// Copies a node borrowed from the tree that decode owns; nothing in the result points back into
// it. A null node or nesting beyond the limit counts as corrupt input.
Value fromNode(plist_t node, int depth)
{
    if (node == nullptr || depth > kMaximumNestingDepth)
        throw PlistError(PlistError::Kind::readCorrupt);
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        // Owned before the copy is made, so the text is freed even if building the std::string
        // throws.
        std::unique_ptr<char, MallocDeleter> owned(text);
        return Value(std::string(text ? text : ""));
    }
    case PLIST_UINT: {
        std::uint64_t number = 0;
        plist_get_uint_val(node, &number);
        // Undoes the cast in toNode: -1 is written as 2^64 - 1 and becomes -1 again here.
        return Value(static_cast<std::int64_t>(number));
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return Value(number);
    }
    case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return Value(flag != 0);
    }
    case PLIST_DATE:
        return Value(readDate(node));
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        if (bytes == nullptr && length != 0)
            throw PlistError(PlistError::Kind::readCorrupt);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        return Value(length == 0 ? Data{} : Data(begin, begin + length));
    }
    case PLIST_ARRAY: {
        Array array;
        const std::uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
            array.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
        return Value(std::move(array));
    }
    case PLIST_DICT: {
        Dictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        // The iterator is a malloc block too; owning it frees it when a nested fromNode throws out
        // of the loop.
        std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
        while (true) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            // The key is a fresh copy on each step and must be freed, while the item still belongs
            // to the dictionary and must not be.
            std::unique_ptr<char, MallocDeleter> ownedKey(key);
            // A null item marks the end of the dictionary.
            if (item == nullptr)
                break;
            if (key == nullptr)
                throw PlistError(PlistError::Kind::readCorrupt);
            // If a key occurs twice, the later entry wins.
            dictionary.insert_or_assign(std::string(key), fromNode(item, depth + 1));
        }
        return Value(std::move(dictionary));
    }
    default:
        // Keys outside a dictionary and keyed-archive identifiers are not values of this layer.
        throw PlistError(PlistError::Kind::readCorrupt);
    }
}

} // namespace

PlistError::PlistError(Kind kind) : kind_(kind), sentence_(sentenceFor(kind)) {}

// Rounds to the nearest microsecond, with ties going to the even one: 1'500 ns becomes 2 µs, and
// 2'500 ns becomes 2 µs as well.
Date dateFrom(std::chrono::system_clock::time_point time)
{
    return std::chrono::round<microseconds>(time);
}

// The same test that checkedNode makes, so a value accepted here does not make the encoders throw
// invalidValue.
bool isValidForBinaryFormat(const Value& value)
{
    return isValid(value, 0);
}

std::optional<std::string> stringValue(const std::optional<Value>& value)
{
    if (value && value->asString())
        return *value->asString();
    return std::nullopt;
}

// One element of another type discards the whole result, whereas an empty array gives an empty
// vector rather than none.
std::optional<std::vector<std::string>> stringArrayValue(const std::optional<Value>& value)
{
    if (!value || !value->asArray())
        return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : *value->asArray()) {
        if (!element.asString())
            return std::nullopt;
        texts.push_back(*element.asString());
    }
    return texts;
}

std::optional<Data> dataValue(const std::optional<Value>& value)
{
    if (value && value->asData())
        return *value->asData();
    return std::nullopt;
}

// Text is not interpreted, so the string "1" reads as false. A NaN real reads as true, since it
// compares unequal to zero.
bool booleanValue(const std::optional<Value>& value)
{
    if (!value)
        return false;
    if (const auto* flag = value->asBool())
        return *flag;
    if (const auto* integer = value->asInteger())
        return *integer != 0;
    if (const auto* real = value->asReal())
        return *real != 0;
    return false;
}

std::int64_t integerValue(const std::optional<Value>& value)
{
    if (!value)
        return 0;
    if (const auto* integer = value->asInteger())
        return *integer;
    if (const auto* real = value->asReal()) {
        // Out-of-range reals would be undefined to convert; they saturate instead.
        if (std::isnan(*real))
            return 0;
        // This literal is 2^63. The largest 64-bit integer, 2^63 - 1, has no exact double, so the
        // test is >= against the first value that is out of range.
        if (*real >= 9.2233720368547758e18)
            return std::numeric_limits<std::int64_t>::max();
        if (*real <= -9.2233720368547758e18)
            return std::numeric_limits<std::int64_t>::min();
        // Truncates toward zero: 2.7 gives 2 and -2.7 gives -2.
        return static_cast<std::int64_t>(*real);
    }
    if (const auto* flag = value->asBool())
        return *flag ? 1 : 0;
    return 0;
}

double doubleValue(const std::optional<Value>& value)
{
    if (!value)
        return 0;
    // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    if (const auto* integer = value->asInteger())
        return static_cast<double>(*integer);
    if (const auto* real = value->asReal())
        return *real;
    if (const auto* flag = value->asBool())
        return *flag ? 1 : 0;
    return 0;
}

Value decode(std::span<const std::uint8_t> bytes)
{
    // libplist takes a 32-bit length; without this bound the cast below would silently drop the
    // upper bits of a larger size.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw PlistError(PlistError::Kind::readCorrupt);
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                      &root);
    Node owned(root);
    // A parse failure shows as a root that is still null.
    if (!owned)
        throw PlistError(PlistError::Kind::readCorrupt);
    return fromNode(owned.get(), 0);
}

Data encodeBinary(const Value& value)
{
    Node node = checkedNode(value);
    char* buffer = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node.get(), &buffer, &length);
    // Takes over libplist's buffer at once, so it is freed on the throw below and after the copy
    // into Data.
    std::unique_ptr<char, MallocDeleter> owned(buffer);
    if (buffer == nullptr || length == 0)
        throw PlistError(PlistError::Kind::writeFailed);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(buffer);
    return Data(begin, begin + length);
}

std::string encodeXml(const Value& value)
{
    // Applies the same rules as the binary form, including the 32-bit range for dates.
    Node node = checkedNode(value);
    char* buffer = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node.get(), &buffer, &length);
    std::unique_ptr<char, MallocDeleter> owned(buffer);
    if (buffer == nullptr || length == 0)
        throw PlistError(PlistError::Kind::writeFailed);
    return std::string(buffer, length);
}

} // namespace tess::plist

namespace tess::plist {

Value::Value(const Value&) = default;
// Being noexcept lets a growing Array move its elements; otherwise std::vector would deep-copy
// nested containers on reallocation.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
// Written out rather than defaulted: clang, deciding whether a defaulted comparison of this recursive
// variant is deleted, recurses through the vector and map comparisons until it overflows its stack.
bool Value::operator==(const Value& other) const
{
    // The variant compares the held type first, then the values, descending through nested
    // containers. A real that is NaN is unequal even to its own copy.
    return storage_ == other.storage_;
}

} // namespace tess::plist
