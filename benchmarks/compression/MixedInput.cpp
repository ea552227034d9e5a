/*
 * Gathers a fixed amount of real file data per class and weaves it into one benchmark buffer.
 * buildMixedInput splits the requested size into equal quotas, fill collects each class's quota
 * from the files listFiles picks, and the slices are then dealt out class by class. Sorting before
 * the seeded shuffle takes the file system's listing order out of the result. All classes are
 * filled before interleaving starts, and one that falls short of its quota stops the build with an
 * exception.
 */
#include "MixedInput.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace tess::compression::bench {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSlice = std::size_t{1} << 20;
// Files are cut to this length so that no single large file dominates its class.
constexpr std::size_t kMaxPerFile = std::size_t{256} << 10;
// A different seed picks different files, so results measured before and after a change to it do
// not compare.
constexpr std::uint32_t kSeed = 20261216;

struct Class {
    const char* name;
    std::vector<const char*> roots;
    bool (*accepts)(const fs::path&);
    std::vector<std::uint8_t> bytes;
    std::size_t files = 0;
};

bool endsWith(const std::string& s, const char* suffix)
{
    const std::string tail(suffix);
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Also turns away .json, because /usr/share/doc lies under a root of the json class.
bool isText(const fs::path& p)
{
    const std::string name = p.filename().string();
    // Compressed documentation says nothing about how text compresses.
    return !endsWith(name, ".gz") && !endsWith(name, ".xz") && !endsWith(name, ".bz2") &&
           !endsWith(name, ".zst") && !endsWith(name, ".png") && !endsWith(name, ".jpg") &&
           !endsWith(name, ".svg") && !endsWith(name, ".pdf") && !endsWith(name, ".json");
}

bool isCode(const fs::path& p)
{
    const std::string name = p.filename().string();
    return endsWith(name, ".h") || endsWith(name, ".hpp") || endsWith(name, ".py") || endsWith(name, ".c");
}

bool isJson(const fs::path& p)
{
    return endsWith(p.filename().string(), ".json");
}

// Looks for ".so" anywhere in the name, so versioned libraries such as libz.so.1 match too.
bool isBinary(const fs::path& p)
{
    return p.filename().string().find(".so") != std::string::npos;
}

std::vector<fs::path> listFiles(const Class& c)
{
    std::vector<fs::path> files;
    for (const char* root : c.roots) {
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        // An error while walking ends this root only; the files found so far stay and the next
        // root is tried.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code typeError;
            // is_regular_file follows symbolic links, so links need a test of their own.
            if (it->is_regular_file(typeError) && !it->is_symlink(typeError) &&
                it->file_size(typeError) > 0 && c.accepts(it->path()))
                files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    // Fisher-Yates with a fixed generator: the same order for the same files on every build.
    std::mt19937 rng(kSeed);
    for (std::size_t i = files.size(); i > 1; --i)
        std::swap(files[i - 1], files[rng() % i]);
    return files;
}

void fill(Class& c, std::size_t quota)
{
    for (const fs::path& path : listFiles(c)) {
        if (c.bytes.size() >= quota)
            break;
        std::ifstream file(path, std::ios::binary);
        if (!file)
            continue;
        // With 100 KiB left to the quota, a larger file gives just those 100 KiB, so the class
        // never exceeds its quota.
        const std::size_t want = std::min(kMaxPerFile, quota - c.bytes.size());
        const std::size_t at = c.bytes.size();
        c.bytes.resize(at + want);
        file.read(reinterpret_cast<char*>(c.bytes.data() + at), static_cast<std::streamsize>(want));
        // A file shorter than want leaves a zeroed tail after the read; cutting back to gcount
        // removes it.
        c.bytes.resize(at + static_cast<std::size_t>(file.gcount()));
        if (c.bytes.size() > at)
            ++c.files;
    }
    if (c.bytes.size() < quota)
        throw std::runtime_error(std::string("Not enough ") + c.name +
                                 " on this machine for the mixed input.");
}

} // namespace

MixedInput buildMixedInput(std::size_t size)
{
    std::vector<Class> classes = {
        {"text", {"/usr/share/doc", "/usr/share/common-licenses", "/usr/share/perl"}, isText, {}, 0},
        {"code", {"/usr/include", "/usr/lib/python3"}, isCode, {}, 0},
        {"json", {"/usr/share", "/usr/lib"}, isJson, {}, 0},
        {"binaries", {"/usr/lib/x86_64-linux-gnu", "/usr/lib"}, isBinary, {}, 0},
    };
    // Rounds up so that the quotas together cover size: for 10 bytes, (10 + 3) / 4 = 3 from each
    // class.
    const std::size_t quota = (size + classes.size() - 1) / classes.size();
    MixedInput input;
    for (Class& c : classes) {
        fill(c, quota);
        input.description += std::string(c.name) + ": " + std::to_string(c.files) + " files from";
        for (const char* root : c.roots)
            input.description += std::string(" ") + root;
        input.description += "\n";
    }
    input.bytes.reserve(size);
    for (std::size_t offset = 0; input.bytes.size() < size; offset += kSlice) {
        for (const Class& c : classes) {
            if (offset >= c.bytes.size())
                continue;
            // The last term trims the final slice: for size 10 the classes give 3, 3, 3 and 1
            // bytes.
            const std::size_t n = std::min({kSlice, c.bytes.size() - offset, size - input.bytes.size()});
            input.bytes.insert(input.bytes.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                               c.bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
        }
    }
    return input;
}

} // namespace tess::compression::bench
