/*
 * Compiles a pattern once into a std::regex held behind a pointer, and runs each whole-text match
 * or search against that one compiled object.
 */
#include "platform/base/TextPattern.h"

#include <regex>
#include <string>

namespace tess {

struct TextPattern::Compiled {
    std::regex expression;
};

TextPattern::TextPattern(std::string_view pattern)
    : compiled_(std::make_unique<const Compiled>(Compiled{std::regex(pattern.begin(), pattern.end())}))
{
}

// Defaulted here, where Compiled is complete, because unique_ptr needs the full type to delete it.
TextPattern::TextPattern(TextPattern&&) noexcept = default;
TextPattern& TextPattern::operator=(TextPattern&&) noexcept = default;
TextPattern::~TextPattern() = default;

bool TextPattern::matches(std::string_view text) const
{
    return std::regex_match(text.begin(), text.end(), compiled_->expression);
}

bool TextPattern::isFoundIn(std::string_view text) const
{
    return std::regex_search(text.begin(), text.end(), compiled_->expression);
}

} // namespace tess
