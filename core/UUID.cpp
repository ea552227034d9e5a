#include "core/UUID.h"

#include "platform/base/Crypto.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <pthread.h>

namespace tess {

namespace {

constexpr std::size_t kTextLength = 36;

bool isHyphenPosition(std::size_t index)
{
    return index == 8 || index == 13 || index == 18 || index == 23;
}

// The 32 hexadecimal digits of the bytes, in the given case, grouped 8-4-4-4-12: written in place, as
// every restored file's staged name and every activity log entry takes one, and the pieces cut and joined
// cost more than the random draw.
std::string hyphenated(const std::array<std::uint8_t, 16>& bytes, const char (&digits)[17])
{
    std::string text(kTextLength, '-');
    std::size_t at = 0;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10)
            at += 1;
        text[at++] = digits[bytes[index] >> 4];
        text[at++] = digits[bytes[index] & 0x0f];
    }
    return text;
}

// Secure random bytes drawn for several identifiers at once: the activity log makes one for every
// entry, and a draw from the system's generator cost more than the rest of the entry. Each thread
// keeps its own, so identifiers never wait on each other, and a forked child drops what its parent
// had drawn, so the two never hand out the same identifier.
constexpr std::size_t kIdentifiersPerDraw = 64;

struct RandomReserve {
    std::array<std::uint8_t, kIdentifiersPerDraw * 16> bytes{};
    std::size_t used = sizeof(bytes);
};

thread_local RandomReserve reserve;

void dropReserveInChild()
{
    std::memset(reserve.bytes.data(), 0, reserve.bytes.size());
    reserve.used = reserve.bytes.size();
}

} // namespace

UUID UUID::random()
{
    static const bool forkDropsReserve = ::pthread_atfork(nullptr, nullptr, dropReserveInChild) == 0;
    UUID uuid;
    if (!forkDropsReserve) {
        crypto::fillRandom(uuid.bytes);
    } else {
        if (reserve.used == reserve.bytes.size()) {
            crypto::fillRandom(reserve.bytes);
            reserve.used = 0;
        }
        std::uint8_t* taken = reserve.bytes.data() + reserve.used;
        std::memcpy(uuid.bytes.data(), taken, uuid.bytes.size());
        // Handed out once: nothing left in memory tells an identifier already given.
        std::memset(taken, 0, uuid.bytes.size());
        reserve.used += uuid.bytes.size();
    }
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<UUID> UUID::fromString(std::string_view text)
{
    if (text.size() != kTextLength)
        return std::nullopt;
    std::string hex;
    for (std::size_t i = 0; i < kTextLength; ++i) {
        if (isHyphenPosition(i) != (text[i] == '-'))
            return std::nullopt;
        if (!isHyphenPosition(i))
            hex.push_back(text[i]);
    }
    const auto decoded = crypto::bytesFromHex(hex);
    if (!decoded)
        return std::nullopt;
    UUID uuid;
    std::copy(decoded->begin(), decoded->end(), uuid.bytes.begin());
    return uuid;
}

std::string UUID::uuidString() const
{
    return hyphenated(bytes, "0123456789ABCDEF");
}

std::string UUID::lowercaseUUIDString() const
{
    return hyphenated(bytes, "0123456789abcdef");
}

} // namespace tess
