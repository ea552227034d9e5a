#pragma once

#include "platform/Plist.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// A named suite of user defaults: a dictionary of property-list values kept in one owner-only binary
// property list. The main program's own suite and the app-group suite shared with the extensions are
// the two the program uses. Every change is written through at once under a lock shared by all
// processes, and every read notices a file changed by another process, so two processes never lose
// each other's keys.
class UserDefaults {
public:
    // The main program's own suite (its bundle identifier).
    static constexpr const char* kStandardSuiteName = "io.quorvatel.Tessellarium";

    // The shared instance of the program's own suite.
    static std::shared_ptr<UserDefaults> standard();
    // The shared instance of a named suite; the app-group name lives in the app-group container.
    // One instance exists per backing file, so a changed data root gets instances of its own.
    static std::shared_ptr<UserDefaults> suite(const std::string& name);
    // <app-group container>/Preferences/<name>.plist for the app-group suite, otherwise
    // <Application Support>/Preferences/<name>.plist.
    static std::filesystem::path fileForSuite(const std::string& name);

    UserDefaults(std::string suiteName, std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& suiteName() const { return suiteName_; }
    const std::filesystem::path& file() const { return file_; }

    std::optional<plist::Value> object(const std::string& key);
    std::optional<std::string> string(const std::string& key);
    std::optional<std::vector<std::string>> stringArray(const std::string& key);
    std::optional<plist::Data> data(const std::string& key);
    // Numbers and Booleans convert; anything else (or nothing) gives false, 0 and 0.
    bool boolean(const std::string& key);
    std::int64_t integer(const std::string& key);
    double doubleValue(const std::string& key);
    plist::Dictionary dictionaryRepresentation();

    // Each change is persisted before it returns; false (with `latestErrorDescription`) when the
    // value is not a valid property-list value or the file could not be written. Memory then keeps
    // what the file holds.
    bool set(const plist::Value& value, const std::string& key);
    // None removes the key.
    bool setObject(const std::optional<plist::Value>& value, const std::string& key);
    bool remove(const std::string& key);
    // Re-reads the file; false when it cannot be read.
    bool synchronize();

    std::optional<std::string> latestErrorDescription();

private:
    struct FileStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modificationSeconds = 0;
        std::int64_t modificationNanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct Loaded {
        plist::Dictionary values;
        std::optional<FileStamp> stamp; // none when the file does not exist
        bool readable = true;
    };

    // Re-reads when the file on disk differs from the cached one; returns false when unreadable.
    bool refreshLocked();
    Loaded readFile() const;
    bool change(const std::string& key, const std::optional<plist::Value>& value);

    std::string suiteName_;
    std::filesystem::path file_;
    std::mutex mutex_;
    std::optional<Loaded> cache_;
    std::optional<std::string> latestError_;
};

} // namespace tess
