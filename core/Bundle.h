#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tess {

// A strings table that cannot be read: the lookups that use it fall back to their defaults.
class StringsTableError : public std::exception {
public:
    enum class Kind { malformed };

    StringsTableError(Kind kind, std::size_t line);
    Kind kind() const { return kind_; }
    std::size_t line() const { return line_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::size_t line_;
    std::string message_;
};

// Reads a strings table: UTF-8 text of entries `"key" = "value";`, with /* */ and // comments and the
// escapes \" \\ \n \t \r \uXXXX and \UXXXX. A later entry with the same key replaces the earlier one.
// Throws StringsTableError for anything else, so that a damaged table is never half used.
std::map<std::string, std::string, std::less<>> parseStringsTable(std::string_view text);

namespace detail {
struct ScopedStringsTables;
}

// While one is alive on a thread, the lookups made on it ask the file system about each strings table
// once, at the first lookup of that table, and read the table as it was then: the texts of one refresh
// come from one reading of the language's table, and a table replaced meanwhile counts from the next
// scope (or the next lookup outside one).
class StringsTableReadScope {
public:
    StringsTableReadScope();
    ~StringsTableReadScope();
    StringsTableReadScope(const StringsTableReadScope&) = delete;
    StringsTableReadScope& operator=(const StringsTableReadScope&) = delete;

    // How often a table's file has been asked about since the program started, on any thread.
    static std::uint64_t fileChecks();

private:
    std::unique_ptr<detail::ScopedStringsTables> owned_;
};

// A folder of resources, as the program's bundle of resources or one language folder inside it.
class Bundle {
public:
    explicit Bundle(std::filesystem::path directory);

    // The resources shipped with the program (share/tessellarium of the bundle).
    static Bundle main();

    // The folder, opened as a bundle of its own; none when it is not a readable folder.
    static std::optional<Bundle> open(const std::filesystem::path& directory);

    const std::filesystem::path& directory() const { return directory_; }

    // The resource named name + "." + type directly in this bundle, opened as a bundle of its own; none
    // when it is not a folder. Names that would leave the bundle's folder find nothing.
    std::optional<Bundle> bundleForResource(std::string_view name, std::string_view type) const;

    // The value of key in the strings table `table` + ".strings" of this bundle; `value` when there is
    // no table, the table cannot be read or it has no entry for the key. The table is looked up anew
    // on every call; its parsed form is reused only while the file is unchanged.
    std::string localizedString(std::string_view key, std::string_view value,
                                std::string_view table = "Localizable") const;
    // bundleForResource(name, type)->localizedString(key, value, table), or `value` when there is no
    // such resource folder; the same answer without opening the folder first.
    std::string resourceLocalizedString(std::string_view name, std::string_view type, std::string_view key,
                                        std::string_view value, std::string_view table = "Localizable") const;

    // The table resourceLocalizedString reads, as a handle that stays the same while the table's file
    // does; none when there is no such table.
    std::shared_ptr<const void> resourceStringsTable(std::string_view name, std::string_view type,
                                                     std::string_view table = "Localizable") const;

    bool operator==(const Bundle&) const = default;

private:
    std::filesystem::path directory_;
};

} // namespace tess
