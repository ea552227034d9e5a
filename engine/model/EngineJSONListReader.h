#pragma once

// The reader behind the streamed-list parses of EngineJSON.h. It accepts exactly the texts the JSON
// library's parser accepts and builds the same values, but reads a string as stretches of plain bytes
// instead of a byte at a time through the library's lexer: a recovery bundle's read-back is tens of MB
// of Base64 in strings, and the lexer's per-byte bookkeeping was most of its time.

#include "engine/model/EngineJSONTypes.h"

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess::engine {

// Reads the document from `nextPiece` (an empty piece ends it); the elements of each top-level list
// under one of `listKeys` go to `element` and are left out of the document, as
// parseEngineJSONPulledStreamingLists describes. A text (a string or a key) longer than
// `maximumStringBytes` fails the read before it grows much past that. With `elementText`, each object
// element of a streamed list is first offered as its text (key, text, coding path), which only marks
// where the object ends: it returns whether it took the element, and an element it did not take is
// read and handed to `element` as without it. What it throws is the element's failure.
EngineJSONWithStreamedLists readJSONWithStreamedLists(
    const std::function<std::span<const std::uint8_t>()>& nextPiece, const std::vector<std::string>& listKeys,
    const std::function<void(std::string_view, const Json&, const std::string&)>& element,
    const std::function<void(std::string_view)>& restart,
    std::size_t maximumStringBytes = std::numeric_limits<std::size_t>::max(),
    const std::function<bool(std::string_view, std::string_view, const std::string&)>& elementText = {});

// The byte a one-letter escape (after its backslash) stands for in a JSON string, or none for any
// other letter (\u among them).
constexpr std::optional<char> jsonOneLetterEscape(char letter)
{
    switch (letter) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '/':
        return '/';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return std::nullopt;
    }
}

// Whether the bytes are one JSON text, as the library's accept tells, read the same way.
bool isJSONText(std::span<const std::uint8_t> bytes);

} // namespace tess::engine
