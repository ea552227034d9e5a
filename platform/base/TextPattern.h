#pragma once

#include <memory>
#include <string_view>

namespace tess {

// A regular expression (ECMAScript grammar, as std::regex reads it), compiled once and then matched
// against whole texts or searched for in them. The regular-expression library is templates from end to
// end: every unit that used it compiled its own copy of the compiler and the matcher, to be thrown away
// by the linker but one. Behind this type it is compiled once, in TextPattern.cpp. A pattern the
// grammar refuses throws std::regex_error, as std::regex does.
class TextPattern {
public:
    explicit TextPattern(std::string_view pattern);
    TextPattern(TextPattern&&) noexcept;
    TextPattern& operator=(TextPattern&&) noexcept;
    ~TextPattern();

    // Whether the whole text matches (std::regex_match).
    bool matches(std::string_view text) const;
    // Whether some stretch of the text matches (std::regex_search).
    bool isFoundIn(std::string_view text) const;

private:
    struct Compiled;
    std::unique_ptr<const Compiled> compiled_;
};

} // namespace tess
