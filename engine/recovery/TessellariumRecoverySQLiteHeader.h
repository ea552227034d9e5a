#pragma once

// The 16 bytes every SQLite database file begins with: the bundle's writer puts them where the daemon's
// database goes, and its validation looks for them in the field it reads back.

#include "platform/base/Crypto.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tess::TessellariumRecoveryBundleEncoding {

// "SQLite format 3" and a zero byte.
inline constexpr std::string_view kSQLiteHeaderText{"SQLite format 3\0", 16};

inline std::span<const std::uint8_t> sqliteHeader()
{
    return crypto::bytesOf(kSQLiteHeaderText);
}

} // namespace tess::TessellariumRecoveryBundleEncoding
