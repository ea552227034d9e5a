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

std::size_t escapedCount(std::string_view text, const std::array<bool, 256>& kept)
{
    const auto keeps = [&](std::size_t i) {
        return static_cast<unsigned>(kept[static_cast<unsigned char>(text[i])]);
    };
    std::size_t escaped = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Runs of kept characters, all of a usual key, are passed four at a time.
        if (i + 4 <= text.size() && (keeps(i) & keeps(i + 1) & keeps(i + 2) & keeps(i + 3))) {
            i += 4;
            continue;
        }
        escaped += keeps(i) ? 0 : 1;
        ++i;
    }
    return escaped;
}

// Appends the text encoded, given how many of its bytes are escaped (escapedCount).
void appendPercentEncoded(std::string& out, std::string_view text, const std::array<bool, 256>& kept,
                          std::size_t escaped)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Every upload and read-back names its key here; a key without a character to escape (the usual
    // case) is copied whole instead of character by character.
    if (escaped == 0) {
        out += text;
        return;
    }
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept[c]) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

std::string percentEncoded(std::string_view text, bool keepsSlash)
{
    const auto& kept = keepsSlash ? kKeptCharacters.keyPath : kKeptCharacters.component;
    const auto escaped = escapedCount(text, kept);
    std::string result;
    result.reserve(text.size() + 2 * escaped);
    appendPercentEncoded(result, text, kept, escaped);
    return result;
}

// prefix + key (its "/" kept) + "?bucket=" + bucket + suffix, made at its whole length at once: every
// upload and read-back builds one, and each piece made apart and joined took the allocator again.
std::string objectRoute(std::string_view prefix, std::string_view key, std::string_view bucket,
                        std::string_view suffix)
{
    constexpr std::string_view query = "?bucket=";
    const auto keyEscaped = escapedCount(key, kKeptCharacters.keyPath);
    const auto bucketEscaped = escapedCount(bucket, kKeptCharacters.component);
    std::string route;
    route.reserve(prefix.size() + key.size() + 2 * keyEscaped + query.size() + bucket.size() +
                  2 * bucketEscaped + suffix.size());
    route += prefix;
    appendPercentEncoded(route, key, kKeptCharacters.keyPath, keyEscaped);
    route += query;
    appendPercentEncoded(route, bucket, kKeptCharacters.component, bucketEscaped);
    route += suffix;
    return route;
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
    return objectRoute("/api/worker/object/", trimmedKey, bucket, {});
}

std::string renterdBusObjectRoute(std::string_view trimmedKey, std::string_view bucket, bool onlyMetadata)
{
    return objectRoute("/api/bus/object/", trimmedKey, bucket, onlyMetadata ? "&onlymetadata=true" : "");
}

} // namespace tess
