#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tess {

// A text of a fixed form: a fixed prefix and then `digitBytes * 2` lower-case hexadecimal digits.
struct BackupEnginePackedTextForm {
    std::string_view prefix;
    std::size_t digitBytes = 0;
};
// A payload key of the program's own form: "payload_" and 32 digits.
inline constexpr BackupEnginePackedTextForm kBackupEnginePayloadKeyTextForm{"payload_", 16};
// A SHA-256 checksum as the records spell it: 64 digits.
inline constexpr BackupEnginePackedTextForm kBackupEngineSHA256TextForm{"", 32};

namespace packed_text {
// The digits of `text` packed into `bytes` when it has the form; whether it had.
bool pack(const BackupEnginePackedTextForm& form, std::string_view text, unsigned char* bytes) noexcept;
// The text whose digits `bytes` holds.
std::string unpack(const BackupEnginePackedTextForm& form, const unsigned char* bytes);
} // namespace packed_text

// An optional text that a tree's every entry carries (its payload key, its content's checksum): one
// of the form `Form` names is held as the number its digits spell, in the record and not on the heap,
// any other text as itself on the heap. A key's 40 characters or a checksum's 64 cost a heap block of
// 48 or 80 bytes beside the 40 of std::optional<std::string>; packed they cost their 16 or 32 bytes.
// It reads and is assigned as that optional does and converts to and from it, so that its readers stay
// as they are; a reader gets the text as a value, spelled exactly as it was given.
template <const BackupEnginePackedTextForm& Form> class BackupEngineOptionalPackedText {
public:
    BackupEngineOptionalPackedText() noexcept = default;
    BackupEngineOptionalPackedText(std::nullopt_t) noexcept {}
    BackupEngineOptionalPackedText(std::string_view text) { assign(text); }
    BackupEngineOptionalPackedText(const std::string& text) { assign(text); }
    BackupEngineOptionalPackedText(const char* text) { assign(text); }
    BackupEngineOptionalPackedText(const std::optional<std::string>& text)
    {
        if (text)
            assign(*text);
    }
    BackupEngineOptionalPackedText(const BackupEngineOptionalPackedText& other) { copyFrom(other); }
    BackupEngineOptionalPackedText(BackupEngineOptionalPackedText&& other) noexcept { takeFrom(other); }
    ~BackupEngineOptionalPackedText() { reset(); }

    BackupEngineOptionalPackedText& operator=(const BackupEngineOptionalPackedText& other)
    {
        if (this != &other) {
            reset();
            copyFrom(other);
        }
        return *this;
    }
    BackupEngineOptionalPackedText& operator=(BackupEngineOptionalPackedText&& other) noexcept
    {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    BackupEngineOptionalPackedText& operator=(std::nullopt_t) noexcept
    {
        reset();
        return *this;
    }
    BackupEngineOptionalPackedText& operator=(std::string_view text)
    {
        reset();
        assign(text);
        return *this;
    }
    BackupEngineOptionalPackedText& operator=(const std::string& text)
    {
        return *this = std::string_view(text);
    }
    BackupEngineOptionalPackedText& operator=(const char* text) { return *this = std::string_view(text); }
    BackupEngineOptionalPackedText& operator=(const std::optional<std::string>& text)
    {
        if (text)
            return *this = std::string_view(*text);
        reset();
        return *this;
    }

    bool has_value() const noexcept { return state_ != State::none; }
    explicit operator bool() const noexcept { return has_value(); }
    // As std::optional's: only on a text that is there.
    std::string operator*() const
    {
        return state_ == State::packed ? packed_text::unpack(Form, bytes_) : *heap();
    }
    // Holds the text for the length of one expression, for `text->size()`.
    struct Arrow {
        std::string text;
        const std::string* operator->() const noexcept { return &text; }
    };
    Arrow operator->() const { return Arrow{**this}; }
    std::string value() const
    {
        if (!has_value())
            throw std::bad_optional_access();
        return **this;
    }
    std::string value_or(std::string_view fallback) const
    {
        return has_value() ? **this : std::string(fallback);
    }
    void reset() noexcept
    {
        if (state_ == State::heap)
            delete heap();
        state_ = State::none;
    }
    std::string emplace(std::string_view text)
    {
        *this = text;
        return **this;
    }
    // The text's length without spelling it out.
    std::size_t size() const noexcept
    {
        return state_ == State::packed ? Form.prefix.size() + Form.digitBytes * 2
               : state_ == State::heap ? heap()->size()
                                       : 0;
    }

    operator std::optional<std::string>() const
    {
        return has_value() ? std::optional<std::string>(**this) : std::nullopt;
    }

    // Where the text is held, for a reader that keeps a reference to it: its packed digits
    // (`Form.digitBytes` of them) when it has the form, else its text; both null without a text.
    const unsigned char* packedDigits() const noexcept { return state_ == State::packed ? bytes_ : nullptr; }
    // Holds the text whose digits `digits` are (`Form.digitBytes` of them, as `packedDigits` gives
    // them), without spelling it out.
    void assignPackedDigits(const unsigned char* digits) noexcept
    {
        reset();
        std::memcpy(bytes_, digits, Form.digitBytes);
        state_ = State::packed;
    }
    const std::string* unpackedText() const noexcept { return state_ == State::heap ? heap() : nullptr; }

    bool operator==(const BackupEngineOptionalPackedText& other) const noexcept
    {
        if (state_ != other.state_)
            return false;
        if (state_ == State::packed)
            return std::memcmp(bytes_, other.bytes_, Form.digitBytes) == 0;
        return state_ == State::none || *heap() == *other.heap();
    }
    bool operator==(std::nullopt_t) const noexcept { return !has_value(); }
    bool operator==(const std::optional<std::string>& other) const
    {
        return has_value() ? other && equals(*other) : !other;
    }
    template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view>
    bool operator==(const Text& other) const { return has_value() && equals(std::string_view(other)); }

private:
    enum class State : std::uint8_t { none, packed, heap };

    std::string* heap() const noexcept
    {
        std::string* text;
        std::memcpy(&text, bytes_, sizeof text);
        return text;
    }
    void assign(std::string_view text)
    {
        if (packed_text::pack(Form, text, bytes_)) {
            state_ = State::packed;
            return;
        }
        auto* copy = new std::string(text);
        std::memcpy(bytes_, &copy, sizeof copy);
        state_ = State::heap;
    }
    void copyFrom(const BackupEngineOptionalPackedText& other)
    {
        if (other.state_ == State::heap)
            assign(*other.heap());
        else {
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            state_ = other.state_;
        }
    }
    void takeFrom(BackupEngineOptionalPackedText& other) noexcept
    {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        state_ = other.state_;
        other.state_ = State::none;
    }
    bool equals(std::string_view text) const
    {
        if (state_ == State::heap)
            return *heap() == text;
        unsigned char packed[Form.digitBytes];
        return packed_text::pack(Form, text, packed) && std::memcmp(packed, bytes_, Form.digitBytes) == 0;
    }

    static_assert(Form.digitBytes >= sizeof(std::string*));
    alignas(std::string*) unsigned char bytes_[Form.digitBytes] = {};
    State state_ = State::none;
};

// A text held as BackupEngineOptionalPackedText holds it, for a record whose text is always there (an
// empty one takes no heap either); it reads as the std::string it converts to.
template <const BackupEnginePackedTextForm& Form> class BackupEnginePackedText {
public:
    BackupEnginePackedText() noexcept = default;
    BackupEnginePackedText(std::string_view text) { *this = text; }
    BackupEnginePackedText(const std::string& text) { *this = std::string_view(text); }
    BackupEnginePackedText(const char* text) { *this = std::string_view(text); }
    BackupEnginePackedText& operator=(std::string_view text)
    {
        if (text.empty())
            text_.reset();
        else
            text_ = text;
        return *this;
    }
    BackupEnginePackedText& operator=(const std::string& text) { return *this = std::string_view(text); }
    BackupEnginePackedText& operator=(const char* text) { return *this = std::string_view(text); }

    std::string str() const { return text_ ? *text_ : std::string(); }
    operator std::string() const { return str(); }
    bool empty() const noexcept { return !text_; }
    // Whether the text has the form and is held as its digits.
    bool isPacked() const noexcept { return text_.packedDigits() != nullptr; }
    std::size_t size() const noexcept { return text_.size(); }
    void clear() noexcept { text_.reset(); }

    bool operator==(const BackupEnginePackedText&) const noexcept = default;
    template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view>
    bool operator==(const Text& other) const
    {
        const std::string_view text(other);
        return text.empty() ? !text_ : text_ == text;
    }
    // In the order of the texts (packed digits sort as the digits they spell).
    friend bool operator<(const BackupEnginePackedText& a, const BackupEnginePackedText& b)
    {
        const auto* left = a.text_.packedDigits();
        const auto* right = b.text_.packedDigits();
        if (left && right)
            return std::memcmp(left, right, Form.digitBytes) < 0;
        return a.str() < b.str();
    }
    friend std::string operator+(const BackupEnginePackedText& text, std::string_view tail)
    {
        return text.str().append(tail);
    }
    friend std::string operator+(std::string_view head, const BackupEnginePackedText& text)
    {
        return std::string(head).append(text.str());
    }

private:
    BackupEngineOptionalPackedText<Form> text_;
};

// A list of packed texts is the list of the texts they spell.
template <const BackupEnginePackedTextForm& Form>
bool operator==(const std::vector<BackupEnginePackedText<Form>>& texts,
                const std::vector<std::string>& spelled)
{
    return std::equal(texts.begin(), texts.end(), spelled.begin(), spelled.end(),
                      [](const auto& text, const std::string& other) { return text == other; });
}

template <const BackupEnginePackedTextForm& Form>
std::ostream& operator<<(std::ostream& out, const BackupEnginePackedText<Form>& text)
{
    return out << text.str();
}

// The texts of a list of packed texts, for a reader that needs them spelled out (a request's body).
template <const BackupEnginePackedTextForm& Form>
std::vector<std::string> spelledOut(const std::vector<BackupEnginePackedText<Form>>& texts)
{
    std::vector<std::string> spelled;
    spelled.reserve(texts.size());
    for (const auto& text : texts)
        spelled.push_back(text.str());
    return spelled;
}

using BackupEngineOptionalPayloadKeyText = BackupEngineOptionalPackedText<kBackupEnginePayloadKeyTextForm>;
using BackupEngineOptionalSHA256Text = BackupEngineOptionalPackedText<kBackupEngineSHA256TextForm>;
using BackupEnginePayloadKeyText = BackupEnginePackedText<kBackupEnginePayloadKeyTextForm>;

} // namespace tess
