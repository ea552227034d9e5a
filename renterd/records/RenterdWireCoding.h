#pragma once

#include "platform/base/InternetDate.h"
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/records/RenterdJSON.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The strict reading of the daemon's JSON that every wire record uses. Only the record sources include
// this header; everyone else goes through decodeRenterdJSON / encodeRenterdJSON.
namespace tess::wire {

using Json = nlohmann::json;

// Parses a body. Integer literals too large for 64 bits are kept exactly (as their digits) instead of
// being rounded to a double, so exact readers can take them and 64-bit readers refuse them as out of
// range.
Json parse(std::string_view body);

bool isBigIntegerLiteral(const Json& value);

// Turns the literals `parse` kept (integers beyond 64 bits, numbers with a fraction or an exponent)
// into the doubles nlohmann's own parse makes of the same text, everywhere in `value`: what is left
// is the value a plain parse of the body gives, without reading the body again.
void restorePlainNumbers(Json& value);

std::string asString(const Json& value, const std::string& path);
bool asBool(const Json& value, const std::string& path);
std::uint64_t asUInt64(const Json& value, const std::string& path);
std::int64_t asInt64(const Json& value, const std::string& path);
double asDouble(const Json& value, const std::string& path);
// A JSON integer of any size, as its exact decimal text.
std::string asIntegerText(const Json& value, const std::string& path);
// An integer, or a number with a fraction or an exponent, as its exact plain decimal text ("1.5e3" is
// "1500").
std::string asDecimalText(const Json& value, const std::string& path);
// An internet date-time with whole seconds and a zone ("Z" or "+hh:mm"/"-hh:mm").
std::chrono::system_clock::time_point asInternetDate(const Json& value, const std::string& path);

std::string join(const std::string& path, const std::string& key);
std::string joinIndex(const std::string& path, std::size_t index);

// Reads the members of one JSON object by the presence rules of the daemon's records.
class ObjectReader {
public:
    ObjectReader(const Json& value, std::string path);

    // Present and not null.
    const Json* member(const std::string& key) const;
    const Json& required(const std::string& key) const;
    std::string pathOf(const std::string& key) const { return join(path_, key); }
    const std::string& path() const { return path_; }

    std::string requiredString(const std::string& key) const { return asString(required(key), pathOf(key)); }
    bool requiredBool(const std::string& key) const { return asBool(required(key), pathOf(key)); }
    std::uint64_t requiredUInt64(const std::string& key) const
    {
        return asUInt64(required(key), pathOf(key));
    }
    std::int64_t requiredInt64(const std::string& key) const { return asInt64(required(key), pathOf(key)); }
    double requiredDouble(const std::string& key) const { return asDouble(required(key), pathOf(key)); }

    std::optional<std::string> optionalString(const std::string& key) const;
    std::optional<bool> optionalBool(const std::string& key) const;
    std::optional<std::uint64_t> optionalUInt64(const std::string& key) const;
    std::optional<std::int64_t> optionalInt64(const std::string& key) const;
    std::optional<double> optionalDouble(const std::string& key) const;

    template <class T, class F> T requiredWith(const std::string& key, F decode) const
    {
        return decode(required(key), pathOf(key));
    }
    template <class T, class F> std::optional<T> optionalWith(const std::string& key, F decode) const
    {
        if (const auto* value = member(key))
            return decode(*value, pathOf(key));
        return std::nullopt;
    }

private:
    const Json& value_;
    std::string path_;
};

template <class T, class F>
std::vector<T> asArray(const Json& value, const std::string& path, F decodeElement)
{
    if (!value.is_array())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
    std::vector<T> result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        result.push_back(decodeElement(value[i], joinIndex(path, i)));
    return result;
}

// Compact JSON text.
std::string dump(const Json& value);

} // namespace tess::wire

namespace tess::wire {

// How one record type is read from and written to JSON; each record source specialises it.
template <class T> struct WireCodec;

template <class T> struct WireCodec<std::vector<T>> {
    static std::vector<T> decode(const Json& value, const std::string& path)
    {
        return asArray<T>(value, path, WireCodec<T>::decode);
    }
};

template <class T> struct WireCodec<std::optional<T>> {
    static std::optional<T> decode(const Json& value, const std::string& path)
    {
        if (value.is_null())
            return std::nullopt;
        return WireCodec<T>::decode(value, path);
    }
};

} // namespace tess::wire

namespace tess {

template <class T> T decodeRenterdJSON(std::string_view body)
{
    return wire::WireCodec<T>::decode(wire::parse(body), "");
}

template <class T> std::string encodeRenterdJSON(const T& value)
{
    return wire::dump(wire::WireCodec<T>::encode(value));
}

} // namespace tess

// Makes the decoder of a record (and of a list of it) available to every translation unit.
#define TESS_RENTERD_DECODABLE(Type)                                                                         \
    template Type tess::decodeRenterdJSON<Type>(std::string_view);                                           \
    template std::vector<Type> tess::decodeRenterdJSON<std::vector<Type>>(std::string_view);
#define TESS_RENTERD_ENCODABLE(Type) template std::string tess::encodeRenterdJSON<Type>(const Type&);
