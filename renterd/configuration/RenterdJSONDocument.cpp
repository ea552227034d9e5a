/*
 * Carries daemon documents from text to a JSON tree and back without altering their numbers. A
 * number kept as literal text sits in the tree as a binary value holding its characters, a type
 * JSON text itself can't produce. renterdNumberLiteral recognises these values, and writeDocument
 * relies on it while walking the tree recursively.
 */
#include "renterd/configuration/RenterdJSONDocument.h"

#include "renterd/records/RenterdWireCoding.h"

namespace tess {

nlohmann::json parseRenterdDocument(std::string_view body)
{
    return wire::parse(body);
}

std::optional<std::string> renterdNumberLiteral(const nlohmann::json& value)
{
    if (!value.is_binary())
        return std::nullopt;
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

namespace {

void writeDocument(const nlohmann::json& value, std::string& out)
{
    // This test has to come before the final dump(), which would write a binary value as an object
    // listing its bytes instead of as the number.
    if (const auto literal = renterdNumberLiteral(value)) {
        out += *literal;
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            // Going through a JSON string gives the key its quotes and escapes.
            out += nlohmann::json(it.key()).dump();
            out += ':';
            writeDocument(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            writeDocument(element, out);
        }
        out += ']';
    } else {
        out += value.dump();
    }
}

} // namespace

std::string serializeRenterdDocument(const nlohmann::json& document)
{
    std::string out;
    writeDocument(document, out);
    return out;
}

} // namespace tess
