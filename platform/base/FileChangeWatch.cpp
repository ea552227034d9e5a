#include "platform/base/FileChangeWatch.h"

#include "platform/base/OwnedDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits.h>
#include <map>
#include <string_view>
#include <mutex>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tess {

namespace {

// Every change to a name in the folder, and to the folder itself. A folder reached through a link of
// its own is not watched: the link could later name another folder than the one watched.
constexpr std::uint32_t kWatchedChanges = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                          IN_ONLYDIR | IN_DONT_FOLLOW;

// The shared reads in scope on this thread, and the queues read under them so far.
thread_local int sharedReadDepth = 0;
thread_local std::vector<const void*> queuesReadUnderSharedRead;

} // namespace

FileChangeWatch::SharedRead::SharedRead()
{
    ++sharedReadDepth;
}

FileChangeWatch::SharedRead::~SharedRead()
{
    if (--sharedReadDepth == 0)
        queuesReadUnderSharedRead.clear();
}

struct FileChangeWatch::Impl {
    struct Folder {
        int descriptor = -1; // the kernel's watch; -1 while the folder is not watched
        // Each name asked about in the folder, with its count: a change to the folder itself moves
        // every name's count.
        // Found by the text of a question without a copy of it.
        std::map<std::string, std::uint64_t, std::less<>> names;
    };

    std::mutex lock;
    OwnedDescriptor queue;
    // The counts are one sequence, so a name whose folder was dropped and watched again never repeats
    // a count it answered before.
    std::uint64_t nextGeneration = 1;
    std::map<std::string, Folder, std::less<>> folders;
    std::unordered_map<int, Folder*> byDescriptor;

    // The last few paths asked about, each with its folder and count where they are kept: a daemon
    // request asks about the same few files (its settings file, its secret's folder and file) every
    // time, and the two lookups by text took more than the rest of a question. Folders and names are
    // never removed from the maps, so what these point at stays.
    struct Recent {
        std::string path;
        const std::string* folderPath = nullptr;
        Folder* folder = nullptr;
        std::uint64_t* generation = nullptr;
    };
    std::array<Recent, 4> recent;
    std::size_t nextRecent = 0;

    Impl() : queue(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    void markFolder(Folder& folder)
    {
        for (auto& [name, generation] : folder.names)
            generation = nextGeneration++;
    }

    void forget(Folder& folder)
    {
        byDescriptor.erase(folder.descriptor);
        folder.descriptor = -1;
        markFolder(folder);
    }

    // Takes every note queued so far, unless a shared read in scope on this thread took them already.
    void drain()
    {
        if (sharedReadDepth > 0) {
            if (std::find(queuesReadUnderSharedRead.begin(), queuesReadUnderSharedRead.end(), this) !=
                queuesReadUnderSharedRead.end())
                return;
            queuesReadUnderSharedRead.push_back(this);
        }
        alignas(inotify_event) std::array<char, 16 * (sizeof(inotify_event) + NAME_MAX + 1)> buffer;
        for (;;) {
            const ssize_t length = ::read(queue.get(), buffer.data(), buffer.size());
            if (length < 0 && errno == EINTR)
                continue;
            if (length <= 0)
                return;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                note(*event);
            }
        }
    }

    void note(const inotify_event& event)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            // Notes were lost: any name may have changed.
            for (auto& [path, folder] : folders)
                markFolder(folder);
            return;
        }
        const auto found = byDescriptor.find(event.wd);
        if (found == byDescriptor.end())
            return;
        Folder& folder = *found->second;
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            // The watch is gone or watches another place now; the next question watches the path again.
            ::inotify_rm_watch(queue.get(), folder.descriptor);
            forget(folder);
            return;
        }
        if (event.len == 0) {
            markFolder(folder); // the folder's own mode or owner
            return;
        }
        const auto name = folder.names.find(std::string_view(event.name, ::strnlen(event.name, event.len)));
        if (name != folder.names.end())
            name->second = nextGeneration++;
    }

    // The count of one path, with the queue already taken; under the lock.
    std::optional<std::uint64_t> generationOf(const std::string& path);

    bool watch(const std::string& path, Folder& folder)
    {
        if (folder.descriptor >= 0)
            return true;
        const int descriptor = ::inotify_add_watch(queue.get(), path.c_str(), kWatchedChanges);
        if (descriptor < 0)
            return false;
        // Two paths of one folder (through a link) share the kernel's watch: the later one takes it.
        if (const auto other = byDescriptor.find(descriptor); other != byDescriptor.end())
            forget(*other->second);
        folder.descriptor = descriptor;
        byDescriptor[descriptor] = &folder;
        // Whatever happened before the watch began is unknown.
        markFolder(folder);
        return true;
    }
};

FileChangeWatch& FileChangeWatch::shared()
{
    static FileChangeWatch watch;
    return watch;
}

FileChangeWatch::FileChangeWatch() : impl_(std::make_unique<Impl>()) {}

FileChangeWatch::~FileChangeWatch()
{
    // A watch made later at the same place must not pass for one already read.
    std::erase(queuesReadUnderSharedRead, static_cast<const void*>(impl_.get()));
}

std::optional<std::uint64_t> FileChangeWatch::generation(const std::string& path)
{
    if (!impl_->queue.valid())
        return std::nullopt;
    std::lock_guard guard(impl_->lock);
    impl_->drain();
    return impl_->generationOf(path);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> FileChangeWatch::generations(const std::string& first,
                                                                                      const std::string& second)
{
    if (!impl_->queue.valid())
        return std::nullopt;
    std::lock_guard guard(impl_->lock);
    impl_->drain();
    const auto one = impl_->generationOf(first);
    if (!one)
        return std::nullopt;
    const auto two = impl_->generationOf(second);
    if (!two)
        return std::nullopt;
    return std::pair(*one, *two);
}

std::optional<std::uint64_t> FileChangeWatch::Impl::generationOf(const std::string& path)
{
    // Only paths answered before are kept, so a path found there needs no check of its form.
    for (const auto& known : recent)
        if (known.folder && known.path == path) {
            if (!watch(*known.folderPath, *known.folder))
                return std::nullopt;
            return *known.generation;
        }

    const auto slash = path.rfind('/');
    if (slash == std::string::npos || !path.starts_with('/') || slash + 1 == path.size())
        return std::nullopt;
    // Asked on every daemon request: a folder and name asked about before are found without a copy.
    const std::string_view folderPath =
        slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
    const std::string_view name = std::string_view(path).substr(slash + 1);

    auto found = folders.find(folderPath);
    if (found == folders.end())
        found = folders.emplace(std::string(folderPath), Folder{}).first;
    auto& folder = found->second;
    if (!watch(found->first, folder))
        return std::nullopt;
    auto entry = folder.names.find(name);
    if (entry == folder.names.end())
        entry = folder.names.emplace(std::string(name), nextGeneration++).first;
    // The slot's text keeps its buffer: a question about a path not kept costs no allocation for it.
    auto& slot = recent[nextRecent];
    slot.path.assign(path);
    slot.folderPath = &found->first;
    slot.folder = &folder;
    slot.generation = &entry->second;
    nextRecent = (nextRecent + 1) % recent.size();
    return entry->second;
}

} // namespace tess
