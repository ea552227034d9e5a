#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 (RFC 4648 alphabet, '=' padding), the form the daemon's JSON and HTTP Basic
// authentication use. One strict decoder serves every reader of outside input.
namespace tess {

std::string encodeBase64(std::string_view bytes);
// The Base64 of `bytes` appended to `out` as a JSON string's text holds it in the canonical form, each
// "/" written "\/" (the alphabet has no other letter JSON escapes): the text encodeBase64 gives,
// escaped, without that text made and read again on its way.
void appendBase64JSONStringText(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// Only padded standard Base64: none for a length that is not a multiple of four, a letter outside the
// alphabet or padding anywhere but at the end of the last quantum. With `badByte`, the index of the
// first byte that made the text unreadable.
std::optional<std::string> decodeBase64(std::string_view text, std::size_t* badByte = nullptr);
// The same into bytes, for readers that want them as bytes (no copy of the text's worth).
std::optional<std::vector<std::uint8_t>> decodeBase64Bytes(std::string_view text,
                                                           std::size_t* badByte = nullptr);

} // namespace tess
