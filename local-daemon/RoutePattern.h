#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::localdaemon {

// A route's path as the daemon's router spells it: literal text, `:name` for one non-empty path
// segment (no slash), and a final `*name` for the rest of the path (slashes included, possibly empty).
// Matching walks the path once, without a regular expression: a request is routed in the time it
// takes to compare its path with the routes' literal prefixes.
class RoutePattern {
public:
    // Throws std::logic_error for a pattern the router cannot take (a rest that is not last, two
    // captures in a row, a capture not preceded by a slash).
    explicit RoutePattern(std::string_view pattern);

    // The captured values in order, or none when the path is not this route's.
    std::optional<std::vector<std::string>> match(std::string_view path) const;
    // False when the path cannot be this route's, judged by the pattern's leading text alone: a router
    // that tries many routes in turn passes over most of them for the price of one comparison.
    bool mayMatch(std::string_view path) const
    {
        return pieces_.empty() || pieces_.front().kind != Piece::Kind::literal ||
               path.starts_with(pieces_.front().literal);
    }

    const std::string& text() const { return text_; }

private:
    struct Piece {
        enum class Kind { literal, segment, rest } kind;
        std::string literal;
    };
    std::string text_;
    std::vector<Piece> pieces_;
};

} // namespace tess::localdaemon
