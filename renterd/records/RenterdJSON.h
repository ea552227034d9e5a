#pragma once

#include <string>
#include <string_view>

namespace tess {

// Decodes one wire record (or a std::vector of them) from a daemon body, strictly: a missing or null
// required member, a member of the wrong JSON type or an integer out of range throws
// RenterdDecodingError and no record exists. Instantiated for every wire record of the daemon client.
template <class T> T decodeRenterdJSON(std::string_view body);

// Compact JSON of a request record.
template <class T> std::string encodeRenterdJSON(const T& value);

} // namespace tess
