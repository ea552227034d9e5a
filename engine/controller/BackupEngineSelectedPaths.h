#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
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
// The paths are read as views. A list of its own holds its texts; the list of every restorable path
// of a loaded snapshot views the texts of the browser's tree instead and keeps a share of that tree:
// a copy of each path would hold a large snapshot's every path once more for as long as the snapshot
// stays loaded, a restore of it included.
class BackupEngineSelectedPaths {
public:
    using value_type = std::string_view;
    using const_iterator = std::vector<std::string_view>::const_iterator;
    using iterator = const_iterator;

    BackupEngineSelectedPaths() = default;
    BackupEngineSelectedPaths(std::vector<std::string> paths)
    {
        if (paths.empty())
            return;
        auto list = std::make_shared<List>();
        list->texts = std::move(paths);
        list->views.assign(list->texts.begin(), list->texts.end());
        list_ = std::move(list);
    }
    // Texts that `owner` keeps, viewed in this order.
    BackupEngineSelectedPaths(std::vector<std::string_view> paths, std::shared_ptr<const void> owner)
    {
        if (paths.empty())
            return;
        auto list = std::make_shared<List>();
        list->views = std::move(paths);
        list->owner = std::move(owner);
        list_ = std::move(list);
    }

    const std::vector<std::string_view>& paths() const
    {
        static const std::vector<std::string_view> none;
        return list_ ? list_->views : none;
    }
    bool empty() const { return paths().empty(); }
    std::size_t size() const { return paths().size(); }
    const_iterator begin() const { return paths().begin(); }
    const_iterator end() const { return paths().end(); }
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
        return a.list_ == b.list_ || a.paths() == b.paths();
    }
    friend bool operator==(const BackupEngineSelectedPaths& a, const std::vector<std::string>& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    struct List {
        std::vector<std::string> texts;
        std::vector<std::string_view> views;
        std::shared_ptr<const void> owner;
    };
    std::shared_ptr<const List> list_;
};

} // namespace tess
