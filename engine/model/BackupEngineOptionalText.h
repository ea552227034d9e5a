#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tess {

// An optional text in one pointer: none, or a text of its own on the heap. A snapshot entry carries
// texts that nearly every entry lacks (an ACL, a link target, a hard link's primary path); as
// std::optional<std::string> each took 40 bytes of every entry of a tree, here it takes 8. It reads
// and is assigned as that optional does, and converts to and from it, so its readers stay as they are.
class BackupEngineOptionalText {
public:
    BackupEngineOptionalText() noexcept = default;
    BackupEngineOptionalText(std::nullopt_t) noexcept {}
    BackupEngineOptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
    BackupEngineOptionalText(const char* text) : text_(std::make_unique<std::string>(text)) {}
    BackupEngineOptionalText(const std::optional<std::string>& text)
        : text_(text ? std::make_unique<std::string>(*text) : nullptr)
    {
    }
    BackupEngineOptionalText(std::optional<std::string>&& text)
        : text_(text ? std::make_unique<std::string>(std::move(*text)) : nullptr)
    {
    }
    BackupEngineOptionalText(const BackupEngineOptionalText& other)
        : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr)
    {
    }
    BackupEngineOptionalText(BackupEngineOptionalText&&) noexcept = default;
    BackupEngineOptionalText& operator=(const BackupEngineOptionalText& other)
    {
        if (this != &other)
            assign(other.text_.get());
        return *this;
    }
    BackupEngineOptionalText& operator=(BackupEngineOptionalText&&) noexcept = default;
    BackupEngineOptionalText& operator=(std::nullopt_t) noexcept
    {
        reset();
        return *this;
    }
    BackupEngineOptionalText& operator=(std::string text)
    {
        if (text_)
            *text_ = std::move(text);
        else
            text_ = std::make_unique<std::string>(std::move(text));
        return *this;
    }
    BackupEngineOptionalText& operator=(const char* text) { return *this = std::string(text); }
    BackupEngineOptionalText& operator=(const std::optional<std::string>& text)
    {
        assign(text ? &*text : nullptr);
        return *this;
    }
    BackupEngineOptionalText& operator=(std::optional<std::string>&& text)
    {
        if (text)
            return *this = std::move(*text);
        reset();
        return *this;
    }

    bool has_value() const noexcept { return text_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    // As std::optional's: only on a text that is there.
    const std::string& operator*() const noexcept { return *text_; }
    std::string& operator*() noexcept { return *text_; }
    const std::string* operator->() const noexcept { return text_.get(); }
    std::string* operator->() noexcept { return text_.get(); }
    const std::string& value() const
    {
        if (!text_)
            throw std::bad_optional_access();
        return *text_;
    }
    std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }
    void reset() noexcept { text_.reset(); }
    std::string& emplace(std::string text)
    {
        *this = std::move(text);
        return *text_;
    }

    operator std::optional<std::string>() const
    {
        return text_ ? std::optional<std::string>(*text_) : std::nullopt;
    }

    bool operator==(const BackupEngineOptionalText& other) const noexcept
    {
        return text_ ? other.text_ && *text_ == *other.text_ : !other.text_;
    }
    bool operator==(std::nullopt_t) const noexcept { return !text_; }
    bool operator==(const std::optional<std::string>& other) const noexcept
    {
        return text_ ? other && *text_ == *other : !other;
    }
    template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view>
    bool operator==(const Text& other) const noexcept { return text_ && *text_ == std::string_view(other); }

private:
    void assign(const std::string* text)
    {
        if (!text)
            reset();
        else if (text_)
            *text_ = *text;
        else
            text_ = std::make_unique<std::string>(*text);
    }

    std::unique_ptr<std::string> text_;
};

} // namespace tess
