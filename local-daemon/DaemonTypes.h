#pragma once

// The JSON value and public key types every part of the daemon core speaks in.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace tess::localdaemon {

using Json = nlohmann::json;
using PublicKey = std::array<std::uint8_t, 32>;

} // namespace tess::localdaemon
