#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tess {

// A list that nearly every record of a tree leaves empty (a small file's extended attributes, payload
// parts and sparse extents), in one pointer: none while it is empty, a list of its own on the heap
// once it holds something. As std::vector each took 24 bytes of every entry and queued upload of a
// tree; here it takes 8, and a record that has items pays one small block more. It reads as the
// std::vector it converts to, so its readers stay as they are; an emptied list gives its block back.
template <class T> class BackupEngineRareList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    BackupEngineRareList() noexcept = default;
    BackupEngineRareList(const std::vector<T>& items) { assign(items); }
    BackupEngineRareList(std::vector<T>&& items) { assign(std::move(items)); }
    BackupEngineRareList(std::initializer_list<T> items) { assign(std::vector<T>(items)); }
    BackupEngineRareList(const BackupEngineRareList& other)
    {
        if (other.items_)
            items_ = std::make_unique<std::vector<T>>(*other.items_);
    }
    BackupEngineRareList(BackupEngineRareList&&) noexcept = default;
    BackupEngineRareList& operator=(const BackupEngineRareList& other)
    {
        if (this != &other)
            assign(other.list());
        return *this;
    }
    BackupEngineRareList& operator=(BackupEngineRareList&&) noexcept = default;
    BackupEngineRareList& operator=(const std::vector<T>& items)
    {
        assign(items);
        return *this;
    }
    BackupEngineRareList& operator=(std::vector<T>&& items)
    {
        assign(std::move(items));
        return *this;
    }
    BackupEngineRareList& operator=(std::initializer_list<T> items)
    {
        assign(std::vector<T>(items));
        return *this;
    }
    ~BackupEngineRareList() = default;

    // The list as a std::vector, for a reader that takes one.
    const std::vector<T>& list() const noexcept { return items_ ? *items_ : empty_(); }
    operator const std::vector<T>&() const noexcept { return list(); }
    // The list to change in place; it takes its block here if it had none.
    std::vector<T>& edit()
    {
        if (!items_)
            items_ = std::make_unique<std::vector<T>>();
        return *items_;
    }

    bool empty() const noexcept { return !items_ || items_->empty(); }
    size_type size() const noexcept { return items_ ? items_->size() : 0; }
    iterator begin() noexcept { return items_ ? items_->data() : nullptr; }
    iterator end() noexcept { return items_ ? items_->data() + items_->size() : nullptr; }
    const_iterator begin() const noexcept { return items_ ? items_->data() : nullptr; }
    const_iterator end() const noexcept { return items_ ? items_->data() + items_->size() : nullptr; }
    const T& operator[](size_type index) const { return (*items_)[index]; }
    T& operator[](size_type index) { return (*items_)[index]; }
    const T& front() const { return items_->front(); }
    const T& back() const { return items_->back(); }
    T& front() { return items_->front(); }
    T& back() { return items_->back(); }

    void clear() noexcept { items_.reset(); }
    void reserve(size_type count)
    {
        if (count > 0)
            edit().reserve(count);
    }
    void push_back(const T& item) { edit().push_back(item); }
    void push_back(T&& item) { edit().push_back(std::move(item)); }
    template <class... Arguments> T& emplace_back(Arguments&&... arguments)
    {
        return edit().emplace_back(std::forward<Arguments>(arguments)...);
    }

    bool operator==(const BackupEngineRareList& other) const { return list() == other.list(); }
    bool operator==(const std::vector<T>& other) const { return list() == other; }

private:
    static const std::vector<T>& empty_() noexcept
    {
        static const std::vector<T> none;
        return none;
    }
    template <class Items> void assign(Items&& items)
    {
        if (items.empty())
            items_.reset();
        else if (items_)
            *items_ = std::forward<Items>(items);
        else
            items_ = std::make_unique<std::vector<T>>(std::forward<Items>(items));
    }

    std::unique_ptr<std::vector<T>> items_;
};

// An optional value that nearly every record of a tree lacks (a hard link's identity), in one
// pointer: none, or a value of its own on the heap. As std::optional it took 24 bytes of every entry
// of a tree; here it takes 8. It reads and is assigned as that optional does.
template <class T> class BackupEngineRareValue {
public:
    BackupEngineRareValue() noexcept = default;
    BackupEngineRareValue(std::nullopt_t) noexcept {}
    BackupEngineRareValue(const T& value) : value_(std::make_unique<T>(value)) {}
    BackupEngineRareValue(const std::optional<T>& value)
        : value_(value ? std::make_unique<T>(*value) : nullptr)
    {
    }
    BackupEngineRareValue(const BackupEngineRareValue& other)
        : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr)
    {
    }
    BackupEngineRareValue(BackupEngineRareValue&&) noexcept = default;
    BackupEngineRareValue& operator=(const BackupEngineRareValue& other)
    {
        if (this != &other)
            assign(other.value_.get());
        return *this;
    }
    BackupEngineRareValue& operator=(BackupEngineRareValue&&) noexcept = default;
    BackupEngineRareValue& operator=(std::nullopt_t) noexcept
    {
        value_.reset();
        return *this;
    }
    BackupEngineRareValue& operator=(const T& value)
    {
        assign(&value);
        return *this;
    }
    BackupEngineRareValue& operator=(const std::optional<T>& value)
    {
        assign(value ? &*value : nullptr);
        return *this;
    }
    ~BackupEngineRareValue() = default;

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    // As std::optional's: only on a value that is there.
    const T& operator*() const noexcept { return *value_; }
    T& operator*() noexcept { return *value_; }
    const T* operator->() const noexcept { return value_.get(); }
    T* operator->() noexcept { return value_.get(); }
    const T& value() const
    {
        if (!value_)
            throw std::bad_optional_access();
        return *value_;
    }
    void reset() noexcept { value_.reset(); }
    operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

    bool operator==(const BackupEngineRareValue& other) const
    {
        return value_ ? other.value_ && *value_ == *other.value_ : !other.value_;
    }
    bool operator==(std::nullopt_t) const noexcept { return !value_; }
    bool operator==(const std::optional<T>& other) const
    {
        return value_ ? other && *value_ == *other : !other;
    }
    bool operator==(const T& other) const { return value_ && *value_ == other; }

private:
    void assign(const T* value)
    {
        if (!value)
            value_.reset();
        else if (value_)
            *value_ = *value;
        else
            value_ = std::make_unique<T>(*value);
    }

    std::unique_ptr<T> value_;
};

// A text that nearly every record of a tree leaves empty (a queued upload's file named apart from its
// path), in one pointer: none while it is empty, a text of its own on the heap otherwise. As
// std::string it took 32 bytes of every queued upload of a tree; here it takes 8. It reads as the
// std::string it converts to.
class BackupEngineRareText {
public:
    BackupEngineRareText() noexcept = default;
    BackupEngineRareText(std::string_view text) { assign(text); }
    BackupEngineRareText(const std::string& text) { assign(text); }
    BackupEngineRareText(std::string&& text) { assign(std::move(text)); }
    BackupEngineRareText(const char* text) { assign(std::string_view(text)); }
    BackupEngineRareText(const BackupEngineRareText& other) { assign(other.str()); }
    BackupEngineRareText(BackupEngineRareText&&) noexcept = default;
    BackupEngineRareText& operator=(const BackupEngineRareText& other)
    {
        if (this != &other)
            assign(other.str());
        return *this;
    }
    BackupEngineRareText& operator=(BackupEngineRareText&&) noexcept = default;
    BackupEngineRareText& operator=(std::string_view text)
    {
        assign(text);
        return *this;
    }
    BackupEngineRareText& operator=(const std::string& text)
    {
        assign(text);
        return *this;
    }
    BackupEngineRareText& operator=(std::string&& text)
    {
        assign(std::move(text));
        return *this;
    }
    BackupEngineRareText& operator=(const char* text) { return *this = std::string_view(text); }
    ~BackupEngineRareText() = default;

    const std::string& str() const noexcept { return text_ ? *text_ : empty_(); }
    operator const std::string&() const noexcept { return str(); }
    const char* c_str() const noexcept { return str().c_str(); }
    bool empty() const noexcept { return !text_; }
    std::size_t size() const noexcept { return text_ ? text_->size() : 0; }
    void clear() noexcept { text_.reset(); }

    bool operator==(const BackupEngineRareText& other) const noexcept { return str() == other.str(); }
    template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view>
    bool operator==(const Text& other) const noexcept
    {
        return std::string_view(str()) == std::string_view(other);
    }

private:
    static const std::string& empty_() noexcept
    {
        static const std::string none;
        return none;
    }
    template <class Text> void assign(Text&& text)
    {
        if (std::string_view(text).empty())
            text_.reset();
        else if (text_)
            *text_ = std::forward<Text>(text);
        else
            text_ = std::make_unique<std::string>(std::forward<Text>(text));
    }

    std::unique_ptr<std::string> text_;
};

// A text every record of a tree carries and nothing changes once it is made (a queued upload's path),
// in one pointer to a block of its exact size: its length and then its characters, none while it is
// empty. As std::string it took 32 bytes of every record beside its heap block; here it takes 8. Its
// characters stay where they are while the record moves, so a view of them lives as long as the record.
//
// Or, made by `readingFrom`, the address of a text another record holds (a queued upload's working
// entry's path): a tree's queue then holds no second copy of its paths, about a hundred bytes a file
// with the allocator's own. That text must stay where it is, unchanged, while this one is moved about;
// a copy holds its own characters, so a record copied out of the queue (a package's) depends on
// nothing.
class BackupEngineExactText {
public:
    BackupEngineExactText() noexcept = default;
    // Reads `text` where it lies; see above.
    static BackupEngineExactText readingFrom(const std::string& text) noexcept
    {
        BackupEngineExactText read;
        read.block_ = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(&text) | kReadsElsewhere);
        return read;
    }
    // Whether it reads a text held elsewhere, and which.
    bool readsElsewhere() const noexcept
    {
        return (reinterpret_cast<std::uintptr_t>(block_) & kReadsElsewhere) != 0;
    }
    const std::string* readFrom() const noexcept
    {
        return readsElsewhere() ? reinterpret_cast<const std::string*>(
                                      reinterpret_cast<std::uintptr_t>(block_) & ~kReadsElsewhere)
                                : nullptr;
    }
    BackupEngineExactText(std::string_view text) { assign(text); }
    BackupEngineExactText(const std::string& text) { assign(text); }
    BackupEngineExactText(const char* text) { assign(text); }
    BackupEngineExactText(const BackupEngineExactText& other) { assign(other.view()); }
    BackupEngineExactText(BackupEngineExactText&& other) noexcept
        : block_(std::exchange(other.block_, nullptr))
    {
    }
    BackupEngineExactText& operator=(const BackupEngineExactText& other)
    {
        if (this != &other)
            assign(other.view());
        return *this;
    }
    BackupEngineExactText& operator=(BackupEngineExactText&& other) noexcept
    {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    BackupEngineExactText& operator=(std::string_view text)
    {
        assign(text);
        return *this;
    }
    BackupEngineExactText& operator=(const std::string& text) { return *this = std::string_view(text); }
    BackupEngineExactText& operator=(const char* text) { return *this = std::string_view(text); }
    ~BackupEngineExactText() { release(); }

    std::string_view view() const noexcept
    {
        if (!block_)
            return {};
        if (const auto* elsewhere = readFrom())
            return *elsewhere;
        std::uint32_t size = 0;
        std::memcpy(&size, block_, sizeof size);
        return {block_ + sizeof size, size};
    }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    bool empty() const noexcept { return view().empty(); }
    std::size_t size() const noexcept { return view().size(); }
    void clear() noexcept { release(); }

    friend bool operator==(const BackupEngineExactText& a, const BackupEngineExactText& b) noexcept
    {
        return a.view() == b.view();
    }
    friend bool operator==(const BackupEngineExactText& a, std::string_view b) noexcept
    {
        return a.view() == b;
    }
    friend bool operator==(const BackupEngineExactText& a, const std::string& b) noexcept
    {
        return a.view() == std::string_view(b);
    }
    friend bool operator==(const BackupEngineExactText& a, const char* b) noexcept
    {
        return a.view() == std::string_view(b);
    }
    friend std::string operator+(std::string_view head, const BackupEngineExactText& text)
    {
        return std::string(head).append(text.view());
    }
    friend std::string operator+(const BackupEngineExactText& text, std::string_view tail)
    {
        return text.str().append(tail);
    }
    friend std::ostream& operator<<(std::ostream& out, const BackupEngineExactText& text)
    {
        return out << text.view();
    }

private:
    void assign(std::string_view text)
    {
        if (text.size() > UINT32_MAX)
            throw std::length_error("A text this long is not held in one block.");
        char* block = nullptr;
        if (!text.empty()) {
            const auto size = static_cast<std::uint32_t>(text.size());
            block = new char[sizeof size + text.size()];
            std::memcpy(block, &size, sizeof size);
            std::memcpy(block + sizeof size, text.data(), text.size());
        }
        release();
        block_ = block;
    }
    void release() noexcept
    {
        if (!readsElsewhere())
            delete[] block_;
        block_ = nullptr;
    }

    // Set in the pointer's lowest bit, which neither a block nor a std::string's address has.
    static constexpr std::uintptr_t kReadsElsewhere = 1;
    static_assert(alignof(std::string) > 1);
    char* block_ = nullptr;
};

} // namespace tess
