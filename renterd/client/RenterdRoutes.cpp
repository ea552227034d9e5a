#include "renterd/client/RenterdRoutes.h"

namespace tess {

namespace {

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percentEncoded(std::string_view text, bool keepsSlash)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || (keepsSlash && c == '/')) {
            result.push_back(ch);
        } else {
            result.push_back('%');
            result.push_back(kHex[c >> 4]);
            result.push_back(kHex[c & 0x0F]);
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
    return "/api/worker/object/" + renterdObjectKeyPath(trimmedKey) + "?bucket=" + renterdQueryValue(bucket);
}

} // namespace tess
