#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tess {

// Daemon documents the program owns only in part (the autopilot configuration, the gouging settings)
// are edited in place: every member the program does not own goes back with the same value, numbers
// of any size and precision included.

// Parses a document. Numbers that a 64-bit integer does not hold exactly (big integers, fractions,
// exponents) are kept as their literal text. Throws RenterdDecodingError (notJSON) on text that is
// not JSON.
nlohmann::json parseRenterdDocument(std::string_view body);
// Compact JSON text; a kept literal is written back as it was read.
std::string serializeRenterdDocument(const nlohmann::json& document);
// The literal text of a number kept by parseRenterdDocument; none for anything else.
std::optional<std::string> renterdNumberLiteral(const nlohmann::json& value);

} // namespace tess
