#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

// The restore browser's selected paths, shared by the copies of the live state that hold the same
// selection. Every change of the live state copies the whole state, compares it with the last and
// hands a copy to the subscribers; a restore of a whole snapshot changes it thousands of times while
// its selection (every path of the snapshot) stays as it is, and copying that list each time was most
// of the restore's work.
//
// A list of its own holds its texts in one block, each path kept as where it starts in the block and
// how long it is. The list of every restorable path of a loaded snapshot reads the nodes of the
// browser's tree instead, each by its number in the tree's array, and keeps a share of that tree: a
// copy of each path would hold a large snapshot's every path once more for as long as the snapshot
// stays loaded, a restore of it included, and a view a path was four times the size of a number.
class BackupEngineSelectedPaths {
    struct List;

public:
    // Where one path is in the block.
    struct Place {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
    };
    // The path of item `number` of `items`.
    using PathOfItem = std::string_view (*)(const void* items, std::uint32_t number);

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        // A path read through the iterator is made where it is read.
        struct pointer {
            std::string_view path;
            const std::string_view* operator->() const { return &path; }
        };

        const_iterator() = default;
        const_iterator(const List* list, std::ptrdiff_t place) : list_(list), place_(place) {}

        std::string_view operator*() const { return list_->at(static_cast<std::size_t>(place_)); }
        pointer operator->() const { return {**this}; }
        std::string_view operator[](difference_type offset) const { return *(*this + offset); }
        const_iterator& operator++()
        {
            ++place_;
            return *this;
        }
        const_iterator operator++(int)
        {
            auto was = *this;
            ++place_;
            return was;
        }
        const_iterator& operator--()
        {
            --place_;
            return *this;
        }
        const_iterator operator--(int)
        {
            auto was = *this;
            --place_;
            return was;
        }
        const_iterator& operator+=(difference_type offset)
        {
            place_ += offset;
            return *this;
        }
        const_iterator& operator-=(difference_type offset)
        {
            place_ -= offset;
            return *this;
        }
        friend const_iterator operator+(const_iterator at, difference_type offset) { return at += offset; }
        friend const_iterator operator+(difference_type offset, const_iterator at) { return at += offset; }
        friend const_iterator operator-(const_iterator at, difference_type offset) { return at -= offset; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b)
        {
            return a.place_ - b.place_;
        }
        // Two iterators are equal at the same place of the same list.
        friend bool operator==(const const_iterator& a, const const_iterator& b)
        {
            return a.list_ == b.list_ && a.place_ == b.place_;
        }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b)
        {
            return a.place_ <=> b.place_;
        }

    private:
        const List* list_ = nullptr;
        std::ptrdiff_t place_ = 0;
    };
    using value_type = std::string_view;
    using iterator = const_iterator;

    BackupEngineSelectedPaths() = default;
    BackupEngineSelectedPaths(std::vector<std::string> paths)
    {
        if (paths.empty())
            return;
        auto list = std::make_shared<List>();
        std::size_t size = 0;
        for (const auto& path : paths)
            size += path.size();
        list->texts.reserve(size);
        list->places.reserve(paths.size());
        for (const auto& path : paths) {
            list->places.push_back(placeOf(list->texts.size(), path.size()));
            list->texts.append(path);
        }
        list->block = list->texts.data();
        list_ = std::move(list);
    }
    // The paths of these items of `items`, which `owner` keeps, in this order.
    BackupEngineSelectedPaths(const void* items, PathOfItem pathOf, std::vector<std::uint32_t> numbers,
                              std::shared_ptr<const void> owner)
    {
        if (numbers.empty())
            return;
        auto list = std::make_shared<List>();
        list->items = items;
        list->pathOf = pathOf;
        list->numbers = std::move(numbers);
        list->owner = std::move(owner);
        list_ = std::move(list);
    }

    // Where a text of `length` bytes at `start` of a block is: a block of more than 4 GiB cannot be
    // viewed this way.
    static Place placeOf(std::size_t start, std::size_t length)
    {
        if (start + length > UINT32_MAX)
            throw std::length_error("A snapshot of more items than a browser tree can hold.");
        return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length)};
    }

    bool empty() const { return size() == 0; }
    std::size_t size() const { return list_ ? list_->size() : 0; }
    const_iterator begin() const { return const_iterator(list_.get(), 0); }
    const_iterator end() const { return begin() + static_cast<std::ptrdiff_t>(size()); }
    std::string_view operator[](std::size_t index) const
    {
        return begin()[static_cast<std::ptrdiff_t>(index)];
    }
    void clear() { list_.reset(); }
    template <class Iterator> void assign(Iterator first, Iterator last)
    {
        std::vector<std::string> texts;
        for (; first != last; ++first)
            texts.emplace_back(*first);
        *this = BackupEngineSelectedPaths(std::move(texts));
    }

    friend bool operator==(const BackupEngineSelectedPaths& a, const BackupEngineSelectedPaths& b)
    {
        return a.list_ == b.list_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const BackupEngineSelectedPaths& a, const std::vector<std::string>& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // Either texts of its own at places, or items that `owner` keeps, read by their numbers.
    struct List {
        std::string texts;
        const char* block = nullptr;
        std::vector<Place> places;
        const void* items = nullptr;
        PathOfItem pathOf = nullptr;
        std::vector<std::uint32_t> numbers;
        std::shared_ptr<const void> owner;

        std::size_t size() const { return pathOf != nullptr ? numbers.size() : places.size(); }
        std::string_view at(std::size_t place) const
        {
            if (pathOf != nullptr)
                return pathOf(items, numbers[place]);
            return {block + places[place].start, places[place].length};
        }
    };
    std::shared_ptr<const List> list_;
};

} // namespace tess
