#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 alphabet, '=' padding), the form the daemon's JSON and HTTP Basic
// authentication use. One strict decoder serves every reader of outside input.
namespace tess {

std::string encodeBase64(std::string_view bytes);

// Only padded standard Base64: none for a length that is not a multiple of four, a letter outside the
// alphabet or padding anywhere but at the end of the last quantum. With `badByte`, the index of the
// first byte that made the text unreadable.
std::optional<std::string> decodeBase64(std::string_view text, std::size_t* badByte = nullptr);

} // namespace tess
