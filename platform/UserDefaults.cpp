/*
 * Stores key-value preferences in one property-list file per suite, a file that other processes
 * may read and write too. Reads pass through refreshLocked(), which decodes the file again only
 * when its stamp no longer matches the cached one or the cache is unusable. Writes pass through
 * change(), which takes the in-process mutex, then a lock file, then rereads, edits and atomically
 * replaces the file, so writers using the same lock keep each other's keys. The cache and the
 * latest error text are shared by these paths and touched only under the mutex.
 */
#include "platform/UserDefaults.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/Paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tess {

namespace {

// 16 MiB, or 16777216 bytes; a file of exactly this size is still read, one byte more makes it
// unreadable.
constexpr std::size_t kLargestFile = 16 * 1024 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Marks the descriptor as gone, so a later reset or the destructor cannot close a number
        // the system has since handed to another open.
        fd_ = -1;
    }

private:
    int fd_;
};

std::string fileName(const std::filesystem::path& file)
{
    return file.filename().string();
}

bool ensurePrivateFolder(const std::filesystem::path& folder, std::string& error)
{
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) {
        error =
            "The preferences folder " + folder.string() + " could not be created: " + code.message() + ".";
        return false;
    }
    // lstat looks at the entry itself, so a symbolic link in the folder's place is refused even
    // when it leads to a directory, which create_directories accepts.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        error = "The preferences folder " + folder.string() + " is not a private folder of this user.";
        return false;
    }
    // The mask includes the set-id and sticky bits: 0755 and 02700 both lead to a chmod, while
    // exactly 0700 needs none.
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        error = "The preferences folder " + folder.string() + " could not be made private.";
        return false;
    }
    return true;
}

// Publishes the bytes atomically: a unique owner-only temporary file in the same folder, flushed, then
// renamed.
bool replaceFile(const std::filesystem::path& file, const plist::Data& bytes, std::string& error)
{
    // Only filesystem errors become a message and false; an exception of another type passes
    // through to the caller.
    try {
        writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            0600);
        return true;
    } catch (const std::filesystem::filesystem_error& failure) {
        error = "The preferences file " + file.string() +
                " could not be written: " + failure.code().message() + ".";
        return false;
    }
}

// Holds the cross-process lock of one preferences file for a read-modify-write.
class ProcessLock {
public:
    explicit ProcessLock(const std::filesystem::path& file)
    {
        // The lock sits on a neighbour file, ".a.plist.lock" for "a.plist", because each write
        // renames a new file into place: a lock on the preferences file itself would stay with the
        // replaced one and not hold back a process that opens the new one.
        const auto lockFile = file.parent_path() / ("." + fileName(file) + ".lock");
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return;
        int result = 0;
        // Waits until the current holder lets go; a signal that interrupts the wait starts it
        // again instead of counting as a failure.
        do {
            result = ::flock(fd_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        locked_ = result == 0;
    }
    ~ProcessLock()
    {
        if (fd_ >= 0) {
            if (locked_)
                ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

} // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard()
{
    return suite(kStandardSuiteName);
}

std::filesystem::path UserDefaults::fileForSuite(const std::string& name)
{
    const auto folder = name == paths::kAppGroupIdentifier ? paths::appGroupContainer() / "Preferences"
                                                           : paths::applicationSupport() / "Preferences";
    return folder / (name + ".plist");
}

// Instances are shared by file path, so callers of one suite use the same mutex and cache. The
// static map holds a reference to each, so an instance lives on after its callers drop theirs.
std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name)
{
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<UserDefaults>> instances;
    const auto file = fileForSuite(name);
    std::lock_guard guard(mutex);
    auto& instance = instances[file];
    if (!instance)
        instance = std::make_shared<UserDefaults>(name, file);
    return instance;
}

UserDefaults::UserDefaults(std::string suiteName, std::filesystem::path file)
    : suiteName_(std::move(suiteName)), file_(std::move(file))
{
}

// Touches neither the cache nor the error text; the caller stores the result while holding the
// mutex.
UserDefaults::Loaded UserDefaults::readFile() const
{
    Loaded loaded;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then rejects.
    // O_NOFOLLOW makes a symbolic link fail to open.
    FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A missing file counts as readable with no values, so a first write can create it; any
        // other failure, such as denied permission, must not pass for an empty set of preferences.
        loaded.readable = errno == ENOENT;
        return loaded;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > kLargestFile) {
        loaded.readable = false;
        return loaded;
    }
    // The stamp comes from the open descriptor rather than the path, so it describes the same file
    // the bytes are read from. If the path is replaced meanwhile, the next refresh sees a
    // different stamp and reads again.
    loaded.stamp =
        FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                  static_cast<std::int64_t>(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    plist::Data bytes(static_cast<std::size_t>(status.st_size));
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t count = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        total += static_cast<std::size_t>(count);
    }
    // The file became shorter than its size at fstat, or a read failed; part of the data is not
    // decoded.
    if (total != bytes.size()) {
        loaded.readable = false;
        return loaded;
    }
    if (bytes.empty())
        return loaded; // an empty file holds no keys
    try {
        auto value = plist::decode(bytes);
        if (const auto* dictionary = value.asDictionary()) {
            loaded.values = *dictionary;
            return loaded;
        }
    } catch (const plist::PlistError&) {
    }
    loaded.readable = false;
    return loaded;
}

// The caller must hold the mutex. An unreadable result is never reused: each call tries the file
// again, so a repaired file is picked up even if its stamp stayed the same.
bool UserDefaults::refreshLocked()
{
    std::optional<FileStamp> current;
    struct stat status {};
    if (::lstat(file_.c_str(), &status) == 0)
        current = FileStamp{
            static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    if (!cache_ || !cache_->readable || cache_->stamp != current)
        cache_ = readFile();
    if (!cache_->readable) {
        latestError_ = "The preferences file " + file_.string() + " is unreadable and was left unchanged.";
        return false;
    }
    return true;
}

// Returns a copy, which stays valid when the cache is replaced. A missing key and an unreadable
// file both give nullopt, but the latter also sets the latest error.
std::optional<plist::Value> UserDefaults::object(const std::string& key)
{
    std::lock_guard guard(mutex_);
    if (!refreshLocked())
        return std::nullopt;
    auto found = cache_->values.find(key);
    if (found == cache_->values.end())
        return std::nullopt;
    return found->second;
}

// This and the typed readers below take no lock themselves, since object() does, and leave the
// conversion of a missing value to the plist helpers.
std::optional<std::string> UserDefaults::string(const std::string& key)
{
    return plist::stringValue(object(key));
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key)
{
    return plist::stringArrayValue(object(key));
}

std::optional<plist::Data> UserDefaults::data(const std::string& key)
{
    return plist::dataValue(object(key));
}

double UserDefaults::doubleValue(const std::string& key)
{
    return plist::doubleValue(object(key));
}

std::int64_t UserDefaults::integer(const std::string& key)
{
    return plist::integerValue(object(key));
}

bool UserDefaults::boolean(const std::string& key)
{
    return plist::booleanValue(object(key));
}

plist::Dictionary UserDefaults::dictionaryRepresentation()
{
    std::lock_guard guard(mutex_);
    if (!refreshLocked())
        return {};
    return cache_->values;
}

bool UserDefaults::change(const std::string& key, const std::optional<plist::Value>& value)
{
    std::lock_guard guard(mutex_);
    // Checked before the disk is touched, so a refused value creates no folder or lock file and
    // sets no old file aside.
    if (value && !plist::isValidForBinaryFormat(*value)) {
        latestError_ = "The value for " + key + " is not a valid property-list value.";
        return false;
    }
    std::string error;
    if (!ensurePrivateFolder(file_.parent_path(), error)) {
        latestError_ = error;
        return false;
    }
    ProcessLock lock(file_);
    if (!lock.locked()) {
        latestError_ = "The preferences file " + file_.string() + " could not be locked.";
        return false;
    }
    // Start from what the file holds now, so another process's keys are kept.
    cache_ = readFile();
    if (!cache_->readable) {
        // Besides data that does not decode, a regular file that is too large or cannot be opened
        // arrives here and is set aside too. A symbolic link or directory is left where it is.
        struct stat status {};
        if (::lstat(file_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            latestError_ =
                "The preferences file " + file_.string() + " is not a regular file and was left unchanged.";
            return false;
        }
        // A regular file that does not decode is kept aside as evidence, never overwritten.
        std::string evidenceName = "." + fileName(file_) + ".unreadable-" +
                                   std::to_string(static_cast<std::uint64_t>(status.st_ino)) + "-" +
                                   std::to_string(status.st_mtim.tv_sec);
        // For "a.plist" with inode 42 and modification second 1000 the new name is
        // ".a.plist.unreadable-42-1000". The change then goes on from an empty dictionary.
        if (::rename(file_.c_str(), (file_.parent_path() / evidenceName).c_str()) != 0) {
            latestError_ = "The unreadable preferences file " + file_.string() + " could not be set aside.";
            return false;
        }
        cache_ = Loaded{};
    }
    // Edits a copy, so the cache still matches the disk if encoding or writing fails below.
    plist::Dictionary next = cache_->values;
    if (value)
        next.insert_or_assign(key, *value);
    else if (next.erase(key) == 0)
        return true; // nothing to remove
    plist::Data bytes;
    try {
        bytes = plist::encodeBinary(plist::Value(next));
    } catch (const plist::PlistError& failure) {
        latestError_ = failure.what();
        return false;
    }
    if (!replaceFile(file_, bytes, error)) {
        latestError_ = error;
        return false;
    }
    // The replacement is a new file with a new stamp; reading it now, still under the lock, lets
    // the next refresh use the cache unless someone writes again.
    cache_ = readFile();
    latestError_.reset();
    return true;
}

bool UserDefaults::set(const plist::Value& value, const std::string& key)
{
    return change(key, value);
}

bool UserDefaults::setObject(const std::optional<plist::Value>& value, const std::string& key)
{
    return change(key, value);
}

bool UserDefaults::remove(const std::string& key)
{
    return change(key, std::nullopt);
}

// Drops the cache to force a read even when the stamp looks unchanged. There is nothing to flush,
// as change() writes to disk before it returns.
bool UserDefaults::synchronize()
{
    std::lock_guard guard(mutex_);
    cache_.reset();
    if (!refreshLocked())
        return false;
    latestError_.reset();
    return true;
}

std::optional<std::string> UserDefaults::latestErrorDescription()
{
    std::lock_guard guard(mutex_);
    return latestError_;
}

} // namespace tess
