/*
 * Parses the daemon's JSON without losing digits and gives the record codecs their checked
 * readers. parse feeds ExactBuilder, which stores a number that does not fit a 64-bit integer as a
 * binary value holding its text, with a subtype telling big integers from decimals. The as...
 * functions know these two forms and convert or refuse them, and ObjectReader applies them to
 * members and builds the error paths. Code that needs ordinary JSON numbers must run
 * restorePlainNumbers first, after any exact reading, since that step rounds to doubles.
 */
#include "renterd/records/RenterdWireCoding.h"

#include "core/Decimal.h"
#include "platform/base/AsciiText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tess {

namespace {

std::string sentenceFor(RenterdDecodingError::Kind kind, const std::string& path)
{
    // An empty path stands for the whole answer.
    const std::string where = path.empty() ? "the answer" : "the member \"" + path + "\"";
    switch (kind) {
    case RenterdDecodingError::Kind::notJSON:
        return "The storage daemon's answer is not valid JSON.";
    case RenterdDecodingError::Kind::wrongType:
        return "The storage daemon's answer could not be read: " + where + " has the wrong type.";
    case RenterdDecodingError::Kind::missingMember:
        return "The storage daemon's answer could not be read: " + where + " is missing.";
    case RenterdDecodingError::Kind::outOfRange:
        return "The storage daemon's answer could not be read: " + where + " is out of range.";
    case RenterdDecodingError::Kind::invalidDate:
        return "The storage daemon's answer could not be read: " + where + " is not a valid date.";
    }
    return "The storage daemon's answer could not be read.";
}

} // namespace

// Members are initialised in their declaration order, so kind_ and path_ must be declared before
// sentence_, which is built from them; the path parameter has been moved from by then.
RenterdDecodingError::RenterdDecodingError(Kind kind, std::string path)
    : kind_(kind), path_(std::move(path)), sentence_(sentenceFor(kind_, path_))
{
}

} // namespace tess

namespace tess::wire {

namespace {

// Marks an integer beyond 64 bits, kept as its digits. JSON text has no binary values of its own,
// so after parsing a subtype like this can only come from ExactBuilder.
constexpr std::uint8_t kBigIntegerSubtype = 0x4e;
// A number with a fraction or an exponent, kept as its literal so that amounts decode exactly.
constexpr std::uint8_t kDecimalLiteralSubtype = 0x4f;

bool isDecimalLiteral(const Json& value)
{
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == kDecimalLiteralSubtype;
}

std::string literalText(const Json& value)
{
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

// An optional minus and at least one digit: "-12" passes, while "1.5", "1e3" and "-" do not.
bool isIntegerLiteral(std::string_view text)
{
    if (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The DOM builder of nlohmann's parser, except for integer literals beyond 64 bits.
class ExactBuilder : public nlohmann::json_sax<Json> {
public:
    Json root;

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool value) override { return place(Json(value)); }
    bool number_integer(number_integer_t value) override { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
    // The lexer reports fractions and exponents here, and also integers that overflow 64 bits:
    // 18446744073709551616 becomes a big integer, 1e3 a decimal literal. The double it passes is
    // ignored because it may already be rounded.
    bool number_float(number_float_t, const string_t& text) override
    {
        // The lexer hands over its token with the locale's decimal point in place of the body's "."
        // (for its own strtod); the literal keeps the body's text, which every reading of it expects. A
        // JSON number holds no other byte than digits, signs, exponent marks and that point.
        std::vector<std::uint8_t> literal(text.begin(), text.end());
        for (auto& byte : literal)
            if ((byte < '0' || byte > '9') && byte != '-' && byte != '+' && byte != 'e' && byte != 'E')
                byte = '.';
        return place(Json::binary(std::move(literal),
                                  isIntegerLiteral(text) ? kBigIntegerSubtype : kDecimalLiteralSubtype));
    }
    bool string(string_t& value) override { return place(Json(std::move(value))); }
    bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override
    {
        // The empty container goes into its parent first and is then filled in place through the
        // pointer.
        stack_.push_back(placed(Json::object()));
        return true;
    }
    bool key(string_t& value) override
    {
        // A repeated key finds the existing slot, so the last value wins. A repeated object
        // replaces the earlier one and is not merged with it.
        slot_ = &(*stack_.back())[value];
        return true;
    }
    bool end_object() override
    {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        stack_.push_back(placed(Json::array()));
        return true;
    }
    bool end_array() override
    {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        // Returning false stops the parse; parse() then throws notJSON.
        return false;
    }

private:
    bool place(Json&& value)
    {
        placed(std::move(value));
        return true;
    }
    // Puts a value where the parser stands and returns its address: as the root when nothing is
    // open, at the end of an open array, or else in the slot that key() chose.
    Json* placed(Json&& value)
    {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    // The open containers, innermost last. The pointers hold because a parent gains no element
    // while its child is open, so its array cannot reallocate beneath them.
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
};

} // namespace

Json parse(std::string_view body)
{
    ExactBuilder builder;
    bool ok = false;
    try {
        // Empty input and text after the first value count as failures too.
        ok = Json::sax_parse(body.begin(), body.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok)
        throw RenterdDecodingError(RenterdDecodingError::Kind::notJSON, "");
    // root is a member and not a local variable, so without std::move it would be copied.
    return std::move(builder.root);
}

// Replaces the stored literals, at any depth, by doubles. Beyond 64 bits an integer loses its last
// digits here.
void restorePlainNumbers(Json& value)
{
    if (value.is_binary()) {
        // The literal is the token nlohmann's lexer read, which it hands to strtod for a number it
        // cannot hold as a 64-bit integer; the same reading of the same text gives the same double.
        const auto& bytes = value.get_binary();
        // Copied out because strtod needs a terminated text and the assignment below replaces the
        // bytes.
        const std::string text(bytes.begin(), bytes.end());
        value = Json(asciiStrtod(text.c_str()));
        return;
    }
    if (value.is_object() || value.is_array())
        for (auto& element : value)
            restorePlainNumbers(element);
}

bool isBigIntegerLiteral(const Json& value)
{
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string join(const std::string& path, const std::string& key)
{
    // "packing" and "enabled" give "packing.enabled"; with an empty path the result is just
    // "enabled".
    return path.empty() ? key : path + "." + key;
}

std::string joinIndex(const std::string& path, std::size_t index)
{
    // Index 2 under "uploadersStats" gives "uploadersStats[2]".
    return path + "[" + std::to_string(index) + "]";
}

std::string asString(const Json& value, const std::string& path)
{
    if (!value.is_string())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
    return value.get<std::string>();
}

bool asBool(const Json& value, const std::string& path)
{
    if (!value.is_boolean())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
    return value.get<bool>();
}

std::uint64_t asUInt64(const Json& value, const std::string& path)
{
    // Must come first: nlohmann's is_number_integer is also true for unsigned values. The parser
    // stores non-negative integers as unsigned, so a parsed integer that gets past this test is
    // negative. 5.0 is a decimal literal and ends as wrongType.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() || isBigIntegerLiteral(value))
        throw RenterdDecodingError(RenterdDecodingError::Kind::outOfRange, path); // negative or too large
    throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
}

std::int64_t asInt64(const Json& value, const std::string& path)
{
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // 9223372036854775807 passes and 9223372036854775808 is refused; without this test the
        // cast would turn it negative.
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw RenterdDecodingError(RenterdDecodingError::Kind::outOfRange, path);
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (isBigIntegerLiteral(value))
        throw RenterdDecodingError(RenterdDecodingError::Kind::outOfRange, path);
    throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
}

double asDouble(const Json& value, const std::string& path)
{
    if (value.is_number())
        return value.get<double>();
    // Stored literals are binary to nlohmann, so is_number() above does not see them.
    if (isBigIntegerLiteral(value) || isDecimalLiteral(value)) {
        const std::string text = literalText(value);
        return asciiStrtod(text.c_str()); // the nearest double
    }
    throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
}

std::string asDecimalText(const Json& value, const std::string& path)
{
    // Integers of any size need no decimal parsing and keep their digits.
    if (!isDecimalLiteral(value))
        return asIntegerText(value, path);
    const auto decimal = Decimal::parse(literalText(value), DecimalSyntax::withExponent);
    if (!decimal)
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
    return decimal->toString();
}

std::string asIntegerText(const Json& value, const std::string& path)
{
    if (value.is_number_unsigned())
        return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    if (isBigIntegerLiteral(value)) {
        const auto& digits = value.get_binary();
        // The stored text is the answer already, minus sign included.
        return std::string(digits.begin(), digits.end());
    }
    throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
}

std::chrono::system_clock::time_point asInternetDate(const Json& value, const std::string& path)
{
    const auto text = asString(value, path);
    // A value that is not a string has thrown wrongType by now; invalidDate is for a string that
    // does not parse.
    const auto date = parseInternetDate(text);
    if (!date)
        throw RenterdDecodingError(RenterdDecodingError::Kind::invalidDate, path);
    return *date;
}

ObjectReader::ObjectReader(const Json& value, std::string path) : value_(value), path_(std::move(path))
{
    // Tests and reports through the members, as the path parameter has been moved from.
    if (!value_.is_object())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path_);
}

// Treats an explicit null like an absent member, which the optional and required readers build on.
// The pointer leads into the JSON being read, so it must not outlive it.
const Json* ObjectReader::member(const std::string& key) const
{
    const auto found = value_.find(key);
    if (found == value_.end() || found->is_null())
        return nullptr;
    return &*found;
}

const Json& ObjectReader::required(const std::string& key) const
{
    if (const auto* value = member(key))
        return *value;
    // A null member therefore counts as missing and not as a wrong type.
    throw RenterdDecodingError(RenterdDecodingError::Kind::missingMember, pathOf(key));
}

// This and the four readers below give an empty result only for an absent or null member; a
// present value that does not convert throws.
std::optional<std::string> ObjectReader::optionalString(const std::string& key) const
{
    return optionalWith<std::string>(key, asString);
}
std::optional<bool> ObjectReader::optionalBool(const std::string& key) const
{
    return optionalWith<bool>(key, asBool);
}
std::optional<std::uint64_t> ObjectReader::optionalUInt64(const std::string& key) const
{
    return optionalWith<std::uint64_t>(key, asUInt64);
}
std::optional<std::int64_t> ObjectReader::optionalInt64(const std::string& key) const
{
    return optionalWith<std::int64_t>(key, asInt64);
}
std::optional<double> ObjectReader::optionalDouble(const std::string& key) const
{
    return optionalWith<double>(key, asDouble);
}

std::string dump(const Json& value)
{
    // Stored literals would come out as objects of bytes and not as numbers, hence
    // restorePlainNumbers beforehand. nlohmann throws here on a string that is not valid UTF-8.
    return value.dump();
}

} // namespace tess::wire
