/*
 * Turns path text into absolute, normalized form and checks paths and keys by their text alone.
 * Resolving runs in a fixed order: tilde expansion, joining to a base folder, then cleaning of the
 * components. The predicates never repair their input, they only accept or refuse it. Digest
 * formatting and the recursive removal stand apart from this path work, and the removal is the one
 * function here that changes the disk.
 */
#include "core/TessellariumPathHelpers.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

std::string currentUserHome()
{
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // A missing entry is reported as return value 0 with a null result, so both are tested. pw_dir
    // points into the local buffer, and returning it as std::string copies it before the buffer
    // goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr)
        return result->pw_dir;
    return {};
}

std::string homeOfUser(const std::string& name)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr)
        return result->pw_dir;
    return {};
}

std::string expandTilde(std::string_view path)
{
    if (path.empty() || path.front() != '~')
        return std::string(path);
    // For "~ana/docs" the slash is at 4, so three characters from index 1 give "ana". For "~/docs"
    // it is at 1 and the name is empty, meaning the current user.
    const auto slash = path.find('/');
    const std::string user(
        path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    const std::string home = user.empty() ? currentUserHome() : homeOfUser(user);
    if (home.empty())
        return std::string(path);
    // The remainder keeps its leading slash, so "/home/ana" and "/docs" join without a separator
    // being added.
    return home + std::string(slash == std::string_view::npos ? std::string_view() : path.substr(slash));
}

std::string standardize(std::string_view absolute)
{
    // The components are views into the argument, so its text must outlive this loop and the
    // joining below.
    std::vector<std::string_view> components;
    std::size_t position = 0;
    while (position <= absolute.size()) {
        auto next = absolute.find('/', position);
        if (next == std::string_view::npos)
            next = absolute.size();
        const auto component = absolute.substr(position, next - position);
        if (component == "..") {
            // A ".." with nothing left to remove is dropped, so "/a/../../b" becomes "/b".
            if (!components.empty())
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        position = next + 1;
    }
    if (components.empty())
        return "/";
    std::string result;
    for (auto component : components) {
        result.push_back('/');
        result.append(component);
    }
    return result;
}

std::filesystem::path currentDirectoryOrRoot()
{
    std::error_code error;
    auto current = std::filesystem::current_path(error);
    return error ? std::filesystem::path("/") : current;
}

} // namespace

std::filesystem::path resolveStandardizedFileURL(std::string_view path)
{
    // An absolute path needs no working folder, and asking for it costs a system call per path.
    if (!path.empty() && path.front() == '/')
        return std::filesystem::path(standardize(path));
    // An empty path arrives here too and resolves to the working folder itself.
    return resolveStandardizedFileURL(path, currentDirectoryOrRoot());
}

std::string resolveStandardizedFilePath(std::string_view path)
{
    // Standardizing a canonical path would give back the same text, so the shortcut changes only
    // the cost.
    if (isCanonicalAbsolutePath(path))
        return std::string(path);
    return resolveStandardizedFileURL(path).string();
}

std::filesystem::path resolveStandardizedFileURL(std::string_view path,
                                                 const std::filesystem::path& currentDirectory)
{
    std::string expanded = expandTilde(path);
    // A tilde that could not be expanded still stands in front and is treated as a relative name:
    // "~nobody/x" under "/work" becomes "/work/~nobody/x".
    if (expanded.empty() || expanded.front() != '/') {
        std::string base = currentDirectory.string();
        if (base.empty() || base.back() != '/')
            base.push_back('/');
        expanded = base + expanded;
    }
    return std::filesystem::path(standardize(expanded));
}

bool isSafeStorageKey(std::string_view key)
{
    if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (true) {
        const auto end = key.find('/', start);
        const auto piece =
            key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A trailing slash is caught here: for "a/" the second piece starts at the end of the text
        // and is empty.
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool isCanonicalAbsolutePath(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return false;
    // The root is accepted before the trailing-slash test, which would otherwise refuse it.
    if (path == "/")
        return true;
    if (path.back() == '/')
        return false;
    // Starts after the leading slash, which would otherwise yield an empty first component. In
    // "/a//b" the component at position 3 is empty, so the path is refused.
    std::size_t position = 1;
    while (position <= path.size()) {
        auto next = path.find('/', position);
        if (next == std::string_view::npos)
            next = path.size();
        const auto component = path.substr(position, next - position);
        if (component.empty() || component == "." || component == "..")
            return false;
        position = next + 1;
    }
    return true;
}

bool isPathInsideOrEqual(std::string_view path, std::string_view root)
{
    if (!isCanonicalAbsolutePath(path) || !isCanonicalAbsolutePath(root))
        return false;
    // The root needs its own case because it already ends in the slash that the test below looks
    // for after the prefix.
    if (path == root || root == "/")
        return true;
    // The slash after the prefix keeps siblings apart: "/data/app2" starts with "/data/app" but is
    // not inside it, while "/data/app/x" is.
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

std::vector<std::string> hexDigitPairsOfSHA256Digest(const crypto::Sha256Digest& digest)
{
    std::vector<std::string> pairs;
    pairs.reserve(digest.size());
    for (std::uint8_t byte : digest)
        pairs.push_back(crypto::lowerHex(crypto::ByteView(&byte, 1)));
    return pairs;
}

std::string sha256DigestText(const crypto::Sha256Digest& digest)
{
    // The pairs joined, in one text: a restore makes this text for every file it writes, and the list of
    // pairs took a block too large for a thread's cache of small blocks, allocated under its arena's lock.
    return crypto::lowerHex(crypto::ByteView(digest.data(), digest.size()));
}

void removeItemMakingTreeWritable(const std::filesystem::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return;
    // lstat describes a link itself, so a link to a folder fails this test and only the link is
    // removed below.
    if (S_ISDIR(status.st_mode)) {
        // Only folders need the owner's write and search bits for their entries to go; links are never
        // followed and files keep their modes until they go with the folder.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        for (const auto& entry : std::filesystem::directory_iterator(path))
            removeItemMakingTreeWritable(entry.path());
    }
    // Runs after the children are gone, because a folder must be empty to be removed. The parent
    // of the topmost item is not made writable, so it must already permit the removal.
    std::filesystem::remove(path);
}

} // namespace tess
