#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Property-list values and their binary (and XML) coding, on libplist. Nothing of libplist is visible
// here, so callers only see std types.
namespace tess::plist {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;
// Dates are kept to the microsecond, the finest step that survives a round trip through the file.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

// Seconds between 1970-01-01 and the property-list reference date 2001-01-01 (UTC).
inline constexpr std::int64_t kReferenceDateUnixSeconds = 978'307'200;
// The nearest representable date to a clock reading.
Date dateFrom(std::chrono::system_clock::time_point time);

class Value {
public:
    enum class Type { string, integer, real, boolean, date, data, array, dictionary };

    Value(std::string text) : storage_(std::move(text)) {}
    Value(std::string_view text) : storage_(std::string(text)) {}
    Value(const char* text) : storage_(std::string(text)) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T number) : storage_(static_cast<std::int64_t>(number)) {}
    Value(double number) : storage_(number) {}
    Value(bool flag) : storage_(flag) {}
    Value(Date date) : storage_(date) {}
    Value(Data bytes) : storage_(std::move(bytes)) {}
    Value(Array array) : storage_(std::move(array)) {}
    Value(Dictionary dictionary) : storage_(std::move(dictionary)) {}

    Type type() const { return static_cast<Type>(storage_.index()); }

    // Each gives the value when it has that type, otherwise null.
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asReal() const { return std::get_if<double>(&storage_); }
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const Date* asDate() const { return std::get_if<Date>(&storage_); }
    const Data* asData() const { return std::get_if<Data>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }

    // Equal when of the same type and equal by that type's own equality, containers element by
    // element. An integer never equals a real or a Boolean.
    bool operator==(const Value&) const;

    // Defined out of line: one compiled copy of the variant's copy, move and destruction over nested
    // arrays and dictionaries, not one in every unit that copies a value.
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

private:
    std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary> storage_;
};

class PlistError : public std::exception {
public:
    enum class Kind {
        // The bytes are not a property list of a supported format, or hold a type this layer lacks.
        readCorrupt,
        // A value cannot be written: text that is not UTF-8 or holds a NUL, a date out of range,
        // nesting deeper than the limit.
        invalidValue,
        writeFailed,
    };
    explicit PlistError(Kind kind);
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    Kind kind_;
    std::string sentence_;
};

// Deepest nesting of arrays and dictionaries read or written.
inline constexpr int kMaximumNestingDepth = 256;

// Whether the value can be written as a binary property list and read back equal.
bool isValidForBinaryFormat(const Value& value);

// A stored value read as one type, the way preferences read them. With no value, or a value of
// another type: none for the optional readings, 0 or false for the others. A number reads as a
// Boolean when it is not zero; a Boolean reads as 1 or 0; a real read as an integer drops its fraction
// and saturates at the ends of the 64-bit range (NaN reads as 0). An array is a string array only when
// every element is a string.
std::optional<std::string> stringValue(const std::optional<Value>& value);
std::optional<std::vector<std::string>> stringArrayValue(const std::optional<Value>& value);
std::optional<Data> dataValue(const std::optional<Value>& value);
bool booleanValue(const std::optional<Value>& value);
std::int64_t integerValue(const std::optional<Value>& value);
double doubleValue(const std::optional<Value>& value);

// Reads a binary or XML property list. Throws `readCorrupt`.
Value decode(std::span<const std::uint8_t> bytes);
// Writes a binary property list ("bplist00"). Throws `invalidValue` or `writeFailed`.
Data encodeBinary(const Value& value);
// Writes an XML property list. XML keeps dates to the second only.
std::string encodeXml(const Value& value);

} // namespace tess::plist
