/*
 * Turns a route pattern into a list of pieces once, then matches request paths against that list.
 * The constructor cuts the text at each capture mark and throws on a misplaced one. Matching
 * carries one position from piece to piece and returns the captures only if the pieces use up the
 * whole path.
 */
#include "local-daemon/RoutePattern.h"

#include <stdexcept>

namespace tess::localdaemon {

RoutePattern::RoutePattern(std::string_view pattern) : text_(pattern)
{
    std::size_t position = 0;
    while (position < pattern.size()) {
        const char c = pattern[position];
        if (c == ':' || c == '*') {
            if (pieces_.empty() || pieces_.back().kind != Piece::Kind::literal ||
                !pieces_.back().literal.ends_with('/'))
                throw std::logic_error("a route capture must follow a slash: " + text_);
            // The capture's name is skipped, not stored: values are told apart by order alone.
            auto end = pattern.find('/', position);
            if (end == std::string_view::npos)
                end = pattern.size();
            if (c == '*' && end != pattern.size())
                throw std::logic_error("a route's rest capture must end it: " + text_);
            pieces_.push_back({c == ':' ? Piece::Kind::segment : Piece::Kind::rest, {}});
            position = end;
            continue;
        }
        auto end = pattern.find_first_of(":*", position);
        if (end == std::string_view::npos)
            end = pattern.size();
        // "/a/:id/x" becomes literal "/a/", a segment, and literal "/x".
        pieces_.push_back({Piece::Kind::literal, std::string(pattern.substr(position, end - position))});
        position = end;
    }
}

std::optional<std::vector<std::string>> RoutePattern::match(std::string_view path) const
{
    std::vector<std::string> captures;
    std::size_t position = 0;
    for (const Piece& piece : pieces_) {
        switch (piece.kind) {
        case Piece::Kind::literal:
            // position never passes the path's end, so substr cannot throw; a path that is too
            // short simply compares unequal.
            if (path.substr(position, piece.literal.size()) != piece.literal)
                return std::nullopt;
            position += piece.literal.size();
            break;
        case Piece::Kind::segment: {
            auto end = path.find('/', position);
            if (end == std::string_view::npos)
                end = path.size();
            if (end == position)
                return std::nullopt;
            captures.emplace_back(path.substr(position, end - position));
            position = end;
            break;
        }
        case Piece::Kind::rest:
            captures.emplace_back(path.substr(position));
            position = path.size();
            break;
        }
    }
    // Pattern "/a" on path "/a/b" stops at 2 of 4 characters and is refused here.
    if (position != path.size())
        return std::nullopt;
    return captures;
}

} // namespace tess::localdaemon
