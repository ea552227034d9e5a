#include "platform/base/Paths.h"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tess::paths {

namespace {

std::filesystem::path environmentPath(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return {};
    return std::filesystem::path(value);
}

std::filesystem::path homeDirectory()
{
    if (auto home = environmentPath("HOME"); !home.empty())
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return std::filesystem::path(entry->pw_dir);
    throw std::runtime_error("The home folder could not be determined.");
}

std::filesystem::path unrememberedRoot()
{
    if (auto home = environmentPath("TESSELLARIUM_HOME"); !home.empty())
        return std::filesystem::absolute(home).lexically_normal();
    // XDG says a relative value is invalid and must be ignored.
    if (auto data = environmentPath("XDG_DATA_HOME"); !data.empty() && data.is_absolute())
        return data.lexically_normal();
    return homeDirectory() / ".local" / "share";
}

// The root, as root() answers it: the kept answer itself where there is one (no copy), else
// `unkept` made for this question alone.
const std::filesystem::path& rootOf(std::filesystem::path& unkept)
{
    // Every request to the daemon finds its data directory from here, a few times per backed-up file;
    // the folder follows from the variables' text alone unless it is relative to the current folder,
    // so the last such answer is kept with the text it came from (per thread: no lock, no sharing).
    struct Remembered {
        std::string home;
        std::string data;
        std::string user;
        bool homeSet = false;
        bool dataSet = false;
        bool userSet = false;
        std::filesystem::path root;
    };
    thread_local std::optional<Remembered> remembered;
    const char* homeText = std::getenv("TESSELLARIUM_HOME");
    const char* dataText = std::getenv("XDG_DATA_HOME");
    const char* userText = std::getenv("HOME");
    const auto same = [](bool set, const std::string& kept, const char* text) {
        return text == nullptr ? !set : set && kept == text;
    };
    if (remembered && same(remembered->homeSet, remembered->home, homeText) &&
        same(remembered->dataSet, remembered->data, dataText) && same(remembered->userSet, remembered->user, userText))
        return remembered->root;
    auto found = unrememberedRoot();
    const bool followsCurrentFolder = homeText != nullptr && *homeText != '\0' && *homeText != '/';
    if (followsCurrentFolder) {
        remembered.reset();
        unkept = std::move(found);
        return unkept;
    }
    remembered = Remembered{homeText ? homeText : "", dataText ? dataText : "", userText ? userText : "",
                            homeText != nullptr, dataText != nullptr, userText != nullptr, std::move(found)};
    return remembered->root;
}

} // namespace

std::filesystem::path localNetwork()
{
    if (auto chosen = environmentPath("TESS_LOCAL_NETWORK_DIR"); !chosen.empty())
        return std::filesystem::absolute(chosen).lexically_normal();
    // A network an earlier version kept beside the data holds sectors of backups made there: it stays
    // in use rather than being moved, so nothing of it can be lost half way or split from a daemon
    // still running on it.
    std::error_code error;
    auto beside = root() / "Tessellarium-LocalNetwork";
    if (std::filesystem::is_directory(beside, error))
        return beside;
    if (auto state = environmentPath("XDG_STATE_HOME"); !state.empty() && state.is_absolute())
        return state.lexically_normal() / "Tessellarium-LocalNetwork";
    return homeDirectory() / ".local" / "state" / "Tessellarium-LocalNetwork";
}

std::filesystem::path root()
{
    std::filesystem::path unkept;
    return rootOf(unkept);
}

std::filesystem::path applicationSupport()
{
    // Asked with the root by every daemon request: the folder made for the last root's text is kept
    // with it (per thread), instead of a copy of the root with a name appended each time.
    struct Made {
        std::string root;
        std::filesystem::path folder;
    };
    thread_local std::optional<Made> last;
    std::filesystem::path unkept;
    const auto& base = rootOf(unkept);
    if (!last || last->root != base.native())
        last = Made{base.native(), base / "Tessellarium"};
    return last->folder;
}
std::filesystem::path appGroupContainer()
{
    return root() / kAppGroupIdentifier;
}
std::filesystem::path ubiquityContainer()
{
    return root() / "Tessellarium-CloudDocuments";
}
std::filesystem::path caches()
{
    return root() / "Tessellarium-Caches";
}
std::filesystem::path temporary()
{
    return root() / "Tessellarium-Temporary";
}

std::filesystem::path executableDirectory()
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("The running program's location could not be determined.");
    return exe.parent_path();
}

std::filesystem::path resourcesDirectory()
{
    if (auto resources = environmentPath("TESSELLARIUM_RESOURCES"); !resources.empty())
        return resources;
    return (executableDirectory() / ".." / "share" / "tessellarium").lexically_normal();
}

} // namespace tess::paths
