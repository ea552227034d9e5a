#include "platform/base/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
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

} // namespace

std::filesystem::path root()
{
    if (auto home = environmentPath("TESSELLARIUM_HOME"); !home.empty())
        return std::filesystem::absolute(home).lexically_normal();
    // XDG says a relative value is invalid and must be ignored.
    if (auto data = environmentPath("XDG_DATA_HOME"); !data.empty() && data.is_absolute())
        return data.lexically_normal();
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path applicationSupport()
{
    return root() / "Tessellarium";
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
