#include "engine/model/EngineJSON.h"

#include "renterd/records/RenterdWireCoding.h"

#include <array>
#include <limits>

namespace tess::engine {

namespace {

[[noreturn]] void wrongType(const std::string& path, const char* expected)
{
    throw EngineDecodingError(path, "The value at " + (path.empty() ? std::string("the top level") : path) +
                                        " is not " + expected + ".");
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string canonicalJSONText(const Json& value)
{
    // nlohmann's object type is an ordered map, so its compact form already has sorted keys at every
    // level. A "/" can only occur inside a string in JSON text, so escaping every one is exact.
    const std::string compact = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    std::string out;
    out.reserve(compact.size() + compact.size() / 16);
    for (char c : compact) {
        if (c == '/')
            out += "\\/";
        else
            out += c;
    }
    return out;
}

Bytes canonicalJSONBytes(const Json& value)
{
    const std::string text = canonicalJSONText(value);
    return Bytes(text.begin(), text.end());
}

Json parseEngineJSON(std::span<const std::uint8_t> bytes)
{
    return parseEngineJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Json parseEngineJSON(std::string_view text)
{
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        throw EngineDecodingError("", "The data is not valid JSON.");
    return value;
}

std::string formatEngineDate(Date date)
{
    return wire::formatInternetDate(date);
}

std::optional<Date> parseEngineDate(std::string_view text)
{
    return wire::parseInternetDate(text);
}

std::string encodeBase64(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += kBase64Alphabet[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2)
            n |= bytes[i + 1] << 8;
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt; // a letter after padding
            v[k] = table[static_cast<unsigned char>(c)];
            if (v[k] < 0)
                return std::nullopt;
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string joinCodingPath(const std::string& path, const std::string& key)
{
    return path.empty() ? key : path + "." + key;
}

std::string joinCodingPath(const std::string& path, std::size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

std::string readString(const Json& value, const std::string& path)
{
    if (!value.is_string())
        wrongType(path, "a text");
    return value.get<std::string>();
}

bool readBool(const Json& value, const std::string& path)
{
    if (!value.is_boolean())
        wrongType(path, "a Boolean");
    return value.get<bool>();
}

std::int64_t readInt64(const Json& value, const std::string& path)
{
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            wrongType(path, "a signed 64-bit integer");
        return static_cast<std::int64_t>(n);
    }
    if (!value.is_number_integer())
        wrongType(path, "a signed 64-bit integer");
    return value.get<std::int64_t>();
}

std::uint64_t readUInt64(const Json& value, const std::string& path)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    wrongType(path, "an unsigned 64-bit integer");
}

std::uint32_t readUInt32(const Json& value, const std::string& path)
{
    const std::uint64_t n = readUInt64(value, path);
    if (n > std::numeric_limits<std::uint32_t>::max())
        wrongType(path, "an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(n);
}

std::uint16_t readUInt16(const Json& value, const std::string& path)
{
    const std::uint64_t n = readUInt64(value, path);
    if (n > std::numeric_limits<std::uint16_t>::max())
        wrongType(path, "an unsigned 16-bit integer");
    return static_cast<std::uint16_t>(n);
}

double readDouble(const Json& value, const std::string& path)
{
    if (!value.is_number())
        wrongType(path, "a number");
    return value.get<double>();
}

Date readDate(const Json& value, const std::string& path)
{
    if (!value.is_string())
        wrongType(path, "a date text");
    const auto date = parseEngineDate(value.get_ref<const std::string&>());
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
    return value;
}

JsonObjectReader::JsonObjectReader(const Json& value, std::string path)
    : value_(value), path_(std::move(path))
{
    if (!value_.is_object())
        wrongType(path_, "an object");
}

const Json* JsonObjectReader::member(const std::string& key) const
{
    const auto found = value_.find(key);
    if (found == value_.end() || found->is_null())
        return nullptr;
    return &*found;
}

const Json& JsonObjectReader::required(const std::string& key) const
{
    if (const Json* value = member(key))
        return *value;
    throw EngineDecodingError(pathOf(key), "The required key " + pathOf(key) + " is missing.");
}

std::optional<std::string> JsonObjectReader::optionalString(const std::string& key) const
{
    if (const Json* value = member(key))
        return readString(*value, pathOf(key));
    return std::nullopt;
}

std::optional<std::int64_t> JsonObjectReader::optionalInt64(const std::string& key) const
{
    if (const Json* value = member(key))
        return readInt64(*value, pathOf(key));
    return std::nullopt;
}

std::optional<std::uint64_t> JsonObjectReader::optionalUInt64(const std::string& key) const
{
    if (const Json* value = member(key))
        return readUInt64(*value, pathOf(key));
    return std::nullopt;
}

std::optional<double> JsonObjectReader::optionalReal(const std::string& key) const
{
    if (const Json* value = member(key))
        return readDouble(*value, pathOf(key));
    return std::nullopt;
}

std::optional<Date> JsonObjectReader::optionalDate(const std::string& key) const
{
    if (const Json* value = member(key))
        return readDate(*value, pathOf(key));
    return std::nullopt;
}

void JsonObjectReader::fail(const std::string& key, const std::string& sentence) const
{
    throw EngineDecodingError(pathOf(key), sentence);
}

} // namespace tess::engine
