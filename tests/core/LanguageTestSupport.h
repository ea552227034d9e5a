/*
 * Gives a test its own bundle folder on disk. The constructor makes a uniquely named folder,
 * writeTable fills one language folder per call, bundle() opens a Bundle on whatever has been
 * written, and the destructor deletes the whole tree.
 */
#pragma once

#include "core/Bundle.h"
#include "core/TessellariumLanguage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tess::test {

// A throw-away bundle folder with language tables written by the test.
class TemporaryBundle {
public:
    TemporaryBundle()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tess-bundle-XXXXXX").string();
        // mkdtemp overwrites the trailing X characters in place, so it needs writable storage, and
        // the string names the folder only after it succeeds.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("Could not create a temporary folder.");
        root_ = pattern;
    }
    ~TemporaryBundle()
    {
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Two owners of one path would each delete it, the first while the other still used it.
    TemporaryBundle(const TemporaryBundle&) = delete;
    TemporaryBundle& operator=(const TemporaryBundle&) = delete;

    void writeTable(const std::string& languageFolder, const std::string& contents) const
    {
        std::filesystem::create_directories(root_ / languageFolder);
        std::ofstream(root_ / languageFolder / "Localizable.strings", std::ios::binary | std::ios::trunc)
            << contents;
    }

    Bundle bundle() const { return Bundle(root_); }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// The locale the texts' expected forms are written for.
inline const TessellariumLocaleEnvironment kUnitedStates{{"en-US"}, "en_US"};

} // namespace tess::test
