#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tess {

// The restore browser's selected paths, shared by the copies of the live state that hold the same
// selection. Every change of the live state copies the whole state, compares it with the last and
// hands a copy to the subscribers; a restore of a whole snapshot changes it thousands of times while
// its selection (every path of the snapshot) stays as it is, and copying that list each time was most
// of the restore's work.
class BackupEngineSelectedPaths {
public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    BackupEngineSelectedPaths() = default;
    BackupEngineSelectedPaths(std::vector<std::string> paths)
        : paths_(paths.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(paths)))
    {
    }
    // A list held elsewhere as well (every restorable path of the loaded snapshot), shared as it is.
    explicit BackupEngineSelectedPaths(std::shared_ptr<const std::vector<std::string>> paths)
        : paths_(paths && !paths->empty() ? std::move(paths) : nullptr)
    {
    }

    const std::vector<std::string>& paths() const
    {
        static const std::vector<std::string> none;
        return paths_ ? *paths_ : none;
    }
    operator const std::vector<std::string>&() const { return paths(); }
    bool empty() const { return paths().empty(); }
    std::size_t size() const { return paths().size(); }
    const_iterator begin() const { return paths().begin(); }
    const_iterator end() const { return paths().end(); }
    void clear() { paths_.reset(); }
    template <class Iterator> void assign(Iterator first, Iterator last)
    {
        *this = BackupEngineSelectedPaths(std::vector<std::string>(first, last));
    }

    friend bool operator==(const BackupEngineSelectedPaths& a, const BackupEngineSelectedPaths& b)
    {
        return a.paths_ == b.paths_ || a.paths() == b.paths();
    }
    friend bool operator==(const BackupEngineSelectedPaths& a, const std::vector<std::string>& b)
    {
        return a.paths() == b;
    }

private:
    std::shared_ptr<const std::vector<std::string>> paths_;
};

} // namespace tess
