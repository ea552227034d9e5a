#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tess::test {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction
// (permissions are opened up first, so a test may leave a locked folder behind).
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tess-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("A temporary folder could not be created.");
        path_ = pattern;
    }
    // The folder the variable names when it is set, left in place on destruction: a child process of a
    // test works in its parent's folder, which the parent removes. A fresh one otherwise.
    explicit TemporaryDirectory(const char* adoptedFromVariable)
    {
        if (const char* adopted = std::getenv(adoptedFromVariable); adopted && *adopted) {
            path_ = adopted;
            owned_ = false;
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "tess-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("A temporary folder could not be created.");
        path_ = pattern;
    }
    ~TemporaryDirectory()
    {
        if (!owned_)
            return;
        std::error_code error;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, error);
        }
        std::filesystem::remove_all(path_, error);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool owned_ = true;
};

// Sets (or, with null, unsets) an environment variable for the lifetime of the object.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironmentVariable()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The process's temporary folder (TMPDIR) moved to a fresh folder of the test's own for the object's
// lifetime, so that a test sees whether a run left any temporary file behind.
class ScopedTemporaryFolder {
public:
    ScopedTemporaryFolder() : variable_("TMPDIR", folder_.path().c_str()) {}
    const std::filesystem::path& path() const { return folder_.path(); }
    bool isEmpty() const { return std::filesystem::is_empty(folder_.path()); }

private:
    TemporaryDirectory folder_;
    ScopedEnvironmentVariable variable_;
};

// A stand-in for a tool the program runs: `body` as a shell script named `name` in `folder`, executable
// by its owner.
inline std::filesystem::path writeToolScript(const std::filesystem::path& folder, const std::string& name,
                                             const std::string& body)
{
    const auto path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

} // namespace tess::test
