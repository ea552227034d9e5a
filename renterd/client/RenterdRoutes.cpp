#include "renterd/client/RenterdRoutes.h"

#include <array>
#include <string>
#include <string_view>

namespace tess {

namespace {

// The characters a name keeps as they are, looked up by byte (every request names its key and bucket
// here): the unreserved ones, and "/" where a key keeps its hierarchy.
struct KeptCharacters {
    std::array<bool, 256> component{};
    std::array<bool, 256> keyPath{};
};

constexpr KeptCharacters kKeptCharacters = [] {
    KeptCharacters kept;
    for (int c = 0; c < 256; ++c)
        kept.component[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    kept.keyPath = kept.component;
    kept.keyPath['/'] = true;
    return kept;
}();

std::string percentEncoded(std::string_view text, bool keepsSlash)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto& kept = keepsSlash ? kKeptCharacters.keyPath : kKeptCharacters.component;
    const auto keeps = [&kept](unsigned char c) { return kept[c]; };
    // Every upload and read-back names its key here; a key without a character to escape (the usual
    // case) is copied whole instead of character by character.
    std::size_t escaped = 0;
    for (const char ch : text)
        escaped += keeps(static_cast<unsigned char>(ch)) ? 0 : 1;
    if (escaped == 0)
        return std::string(text);
    std::string result(text.size() + 2 * escaped, '\0');
    std::size_t at = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keeps(c)) {
            result[at++] = ch;
        } else {
            result[at++] = '%';
            result[at++] = kHex[c >> 4];
            result[at++] = kHex[c & 0x0F];
        }
    }
    return result;
}

} // namespace

std::string renterdPathComponent(std::string_view text)
{
    return percentEncoded(text, false);
}

std::string renterdObjectKeyPath(std::string_view key)
{
    return percentEncoded(key, true);
}

std::string renterdQueryValue(std::string_view text)
{
    return percentEncoded(text, false);
}

std::string renterdWorkerObjectRoute(std::string_view trimmedKey, std::string_view bucket)
{
    // Made at its whole length at once: every upload and read-back builds one.
    constexpr std::string_view prefix = "/api/worker/object/";
    constexpr std::string_view query = "?bucket=";
    const auto key = renterdObjectKeyPath(trimmedKey);
    const auto bucketValue = renterdQueryValue(bucket);
    std::string route;
    route.reserve(prefix.size() + key.size() + query.size() + bucketValue.size());
    route += prefix;
    route += key;
    route += query;
    route += bucketValue;
    return route;
}

} // namespace tess
