#include "core/Bundle.h"

#include "platform/base/Paths.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

namespace tess {

StringsTableError::StringsTableError(Kind kind, std::size_t line)
    : kind_(kind), line_(line),
      message_("The strings table is malformed at line " + std::to_string(line) + ".")
{
}

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

class StringsParser {
public:
    explicit StringsParser(std::string_view text) : text_(text)
    {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF")
            pos_ = 3;
    }

    Table parse()
    {
        Table table;
        for (;;) {
            skipSpaceAndComments();
            if (atEnd())
                return table;
            std::string key = quoted();
            skipSpaceAndComments();
            expect('=');
            skipSpaceAndComments();
            std::string value = quoted();
            skipSpaceAndComments();
            expect(';');
            table.insert_or_assign(std::move(key), std::move(value));
        }
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const
    {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    [[noreturn]] void fail() const { throw StringsTableError(StringsTableError::Kind::malformed, line_); }

    void advance()
    {
        if (text_[pos_] == '\n')
            ++line_;
        ++pos_;
    }

    void skipSpaceAndComments()
    {
        while (!atEnd()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                advance();
            } else if (c == '/' && peek(1) == '*') {
                pos_ += 2;
                while (!(peek() == '*' && peek(1) == '/')) {
                    if (atEnd())
                        fail();
                    advance();
                }
                pos_ += 2;
            } else if (c == '/' && peek(1) == '/') {
                while (!atEnd() && peek() != '\n')
                    advance();
            } else {
                return;
            }
        }
    }

    void expect(char c)
    {
        if (peek() != c || atEnd())
            fail();
        advance();
    }

    unsigned hexQuad()
    {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = peek();
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                fail();
            value = value * 16 + digit;
            advance();
        }
        return value;
    }

    static void appendUtf8(std::string& out, char32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    char32_t unicodeEscape()
    {
        char32_t cp = hexQuad();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by its low half as a second escape.
            if (peek() != '\\' || (peek(1) != 'u' && peek(1) != 'U'))
                fail();
            pos_ += 2;
            char32_t low = hexQuad();
            if (low < 0xDC00 || low > 0xDFFF)
                fail();
            return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            fail();
        return cp;
    }

    std::string quoted()
    {
        expect('"');
        std::string out;
        for (;;) {
            if (atEnd())
                fail();
            char c = peek();
            if (c == '"') {
                advance();
                return out;
            }
            if (c != '\\') {
                out += c;
                advance();
                continue;
            }
            advance();
            char e = peek();
            if (atEnd())
                fail();
            advance();
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '\'':
                out += '\'';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'u':
            case 'U':
                appendUtf8(out, unicodeEscape());
                break;
            default:
                fail();
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

// A parsed table as lookups read it: by hash, without building a text of the key.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
using LookupTable = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

struct CachedTable {
    struct timespec modified {};
    std::uintmax_t size = 0;
    std::shared_ptr<const LookupTable> table;
};

// The tables a read scope has already asked the file system about on this thread, by path (none for
// a file that was not there); null outside a scope.
using ScopedTables =
    std::unordered_map<std::string, std::shared_ptr<const LookupTable>, KeyHash, std::equal_to<>>;
thread_local ScopedTables* scopedTables = nullptr;
std::atomic<std::uint64_t> tableFileChecks{0};

// Parsed tables by path. A table is re-read whenever its file's time or size changes, so a language
// folder that is replaced while the program runs takes effect on the next lookup. Each text a window
// draws is looked up here, so a lookup asks the file system once (one stat: the kind, time and size),
// and inside a read scope only the scope's first lookup of a table does.
std::shared_ptr<const LookupTable> loadTableFromFile(const std::string& path)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, CachedTable, KeyHash, std::equal_to<>> cache;

    tableFileChecks.fetch_add(1, std::memory_order_relaxed);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    const auto modified = status.st_mtim;
    const auto size = static_cast<std::uintmax_t>(status.st_size);

    std::lock_guard lock(mutex);
    auto found = cache.find(path);
    if (found != cache.end() && found->second.modified.tv_sec == modified.tv_sec &&
        found->second.modified.tv_nsec == modified.tv_nsec && found->second.size == size)
        return found->second.table;

    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    std::ostringstream contents;
    contents << in.rdbuf();
    auto table = std::make_shared<LookupTable>();
    try {
        for (auto& [key, value] : StringsParser(contents.str()).parse())
            table->emplace(key, std::move(value));
    } catch (const StringsTableError&) {
        table->clear();
    }
    cache.insert_or_assign(path, CachedTable{modified, size, table});
    return table;
}

std::shared_ptr<const LookupTable> loadTable(const std::string& path)
{
    if (!scopedTables)
        return loadTableFromFile(path);
    if (auto found = scopedTables->find(path); found != scopedTables->end())
        return found->second;
    auto table = loadTableFromFile(path);
    scopedTables->emplace(path, table);
    return table;
}

bool isPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The file name of a resource of this name and type; none for a name that would reach outside the
// folder it is looked for in.
std::optional<std::string> resourceFileName(std::string_view name, std::string_view type)
{
    std::string file(name);
    if (!type.empty())
        file.append(".").append(type);
    if (!isPlainName(name) || !isPlainName(file))
        return std::nullopt;
    return file;
}

// Where a resource of this name and type lies in `directory`, whether or not it is there; none for a
// name that would reach outside it.
std::optional<std::filesystem::path> resourcePathIn(const std::filesystem::path& directory,
                                                    std::string_view name, std::string_view type)
{
    auto file = resourceFileName(name, type);
    if (!file)
        return std::nullopt;
    return directory / *file;
}

// `directory` / `file` as a text, for the lookups that only hand the path to the system: a path object
// would split it into its parts each time.
void appendPathPart(std::string& directory, std::string_view file)
{
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    directory += file;
}

// The value of key in the strings table `table` + ".strings" in `directory`, or in the folders
// `folders` below it, or `value`. The table's file is looked for by loading it: a missing one, or one
// in a folder that is missing or no folder, loads no table.
std::shared_ptr<const LookupTable> tableIn(const std::filesystem::path& directory,
                                           std::initializer_list<std::string_view> folders,
                                           std::string_view table)
{
    const auto file = resourceFileName(table.empty() ? "Localizable" : table, "strings");
    if (!file)
        return nullptr;
    std::string path = directory.native();
    for (auto folder : folders)
        appendPathPart(path, folder);
    appendPathPart(path, *file);
    return loadTable(path);
}

std::string tableString(const std::filesystem::path& directory,
                        std::initializer_list<std::string_view> folders, std::string_view key,
                        std::string_view value, std::string_view table)
{
    auto entries = tableIn(directory, folders, table);
    if (!entries)
        return std::string(value);
    auto found = entries->find(key);
    return found == entries->end() ? std::string(value) : found->second;
}

} // namespace

std::map<std::string, std::string, std::less<>> parseStringsTable(std::string_view text)
{
    return StringsParser(text).parse();
}

namespace detail {
struct ScopedStringsTables {
    ScopedTables tables;
};
} // namespace detail

StringsTableReadScope::StringsTableReadScope()
{
    // An inner scope reads what the outer one has read.
    if (scopedTables)
        return;
    owned_ = std::make_unique<detail::ScopedStringsTables>();
    scopedTables = &owned_->tables;
}

StringsTableReadScope::~StringsTableReadScope()
{
    if (owned_ && scopedTables == &owned_->tables)
        scopedTables = nullptr;
}

std::uint64_t StringsTableReadScope::fileChecks()
{
    return tableFileChecks.load(std::memory_order_relaxed);
}

Bundle::Bundle(std::filesystem::path directory) : directory_(std::move(directory)) {}

Bundle Bundle::main()
{
    return Bundle(paths::resourcesDirectory());
}

std::optional<Bundle> Bundle::open(const std::filesystem::path& directory)
{
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error) || error)
        return std::nullopt;
    return Bundle(directory);
}

std::optional<Bundle> Bundle::bundleForResource(std::string_view name, std::string_view type) const
{
    auto path = resourcePathIn(directory_, name, type);
    if (!path)
        return std::nullopt;
    return open(*path);
}

std::string Bundle::localizedString(std::string_view key, std::string_view value,
                                    std::string_view table) const
{
    return tableString(directory_, {}, key, value, table);
}

std::string Bundle::resourceLocalizedString(std::string_view name, std::string_view type,
                                            std::string_view key, std::string_view value,
                                            std::string_view table) const
{
    // Only the table is stat-ed: each text a window draws comes through here.
    const auto folder = resourceFileName(name, type);
    return folder ? tableString(directory_, {*folder}, key, value, table) : std::string(value);
}

std::shared_ptr<const void> Bundle::resourceStringsTable(std::string_view name, std::string_view type,
                                                         std::string_view table) const
{
    const auto folder = resourceFileName(name, type);
    if (!folder)
        return nullptr;
    return tableIn(directory_, {*folder}, table);
}

} // namespace tess
