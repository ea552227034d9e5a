#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// A random (version 4) universally unique identifier.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A new identifier from the system's secure random source; throws crypto::CryptoError when it fails.
    static UUID random();
    // Reads the canonical 36-character hyphenated form, hexadecimal digits in either case.
    static std::optional<UUID> fromString(std::string_view text);

    // The canonical hyphenated form with upper-case hexadecimal digits.
    std::string uuidString() const;
    // The same in lower case, the form of identifiers and file names this system writes itself.
    std::string lowercaseUUIDString() const;

    auto operator<=>(const UUID&) const = default;
    bool operator==(const UUID&) const = default;
};

} // namespace tess
