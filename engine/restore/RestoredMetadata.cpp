#include "engine/restore/RestoredMetadata.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/model/EngineJSON.h"
#include "engine/restore/BackupEngineSharedUtilities.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <set>
#include <tuple>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;
using Record = TessellariumFilesystemMetadataSnapshot;

namespace {

constexpr std::string_view kACLAccessName = "system.posix_acl_access";
constexpr std::string_view kACLDefaultName = "system.posix_acl_default";

int currentErrno()
{
    return errno > 0 ? errno : EIO;
}

std::string systemErrorText(int code)
{
    return systemReasonText(code);
}

BackupEngineError metadataStageError(const Record& record, const std::string& message)
{
    return BackupEngineError::stageFailed("Restore metadata for " + record.itemDescription, message);
}

[[noreturn]] void throwPosixError(const fs::path& item)
{
    throw std::system_error(currentErrno(), std::generic_category(), item.string());
}

std::int64_t saturatedNanoseconds(std::int64_t seconds, std::int64_t nanoseconds)
{
    std::int64_t product = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &product) ||
        __builtin_add_overflow(product, nanoseconds, &total))
        return seconds >= 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return total;
}

std::set<std::string> comparableNames(const std::vector<std::string>& names)
{
    std::set<std::string> result;
    for (const auto& name : names)
        if (!isSystemManagedExtendedAttributeName(name))
            result.insert(name);
    return result;
}

bool ownershipIsGivenAway()
{
    return ::geteuid() == 0;
}

// One line of ACL text in the profile's form, checked on its own; none when it is not one.
bool isValidACLLine(std::string_view line)
{
    const bool isDefault = line.starts_with("default:");
    std::string single(line);
    return TessellariumLinuxMetadataProfile::attributeValueFromACLText(single, isDefault).has_value();
}

// Orders the lines of a normalised ACL text as the kernel keeps them; refuses a line that is not an
// entry of the profile's text form.
std::string orderedForKernel(const std::string& normalized, const Record& record)
{
    struct Line {
        int isDefault, rank;
        std::uint64_t id;
        std::string text;
    };
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < normalized.size()) {
        std::size_t end = normalized.find('\n', start);
        if (end == std::string::npos)
            end = normalized.size();
        const std::string line = normalized.substr(start, end - start);
        start = end + 1;
        if (!isValidACLLine(line))
            throw metadataStageError(record, "The access-control list is invalid.");
        std::string_view body = line;
        const bool isDefault = body.starts_with("default:");
        if (isDefault)
            body.remove_prefix(8);
        const auto colon = body.find(':');
        const auto kind = body.substr(0, colon);
        const auto qualifier = body.substr(colon + 1, body.find(':', colon + 1) - colon - 1);
        int rank = 5;
        if (kind == "user")
            rank = qualifier.empty() ? 0 : 1;
        else if (kind == "group")
            rank = qualifier.empty() ? 2 : 3;
        else if (kind == "mask")
            rank = 4;
        const std::uint64_t id = qualifier.empty() ? 0 : std::stoull(std::string(qualifier));
        lines.push_back({isDefault ? 1 : 0, rank, id, line});
    }
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return std::tie(a.isDefault, a.rank, a.id) < std::tie(b.isDefault, b.rank, b.id);
    });
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty())
            joined += '\n';
        joined += line.text;
    }
    return joined;
}

// Whether a list of the item's attribute names (the ACL attributes included, as the kernel lists them)
// shows an access or default ACL.
bool namesShowAnACL(const std::vector<std::string>& names)
{
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name == kACLAccessName || name == kACLDefaultName; });
}

bool isPrivilegedAttributeName(std::string_view name)
{
    return name.starts_with("security.") || name.starts_with("trusted.");
}

// The attribute names a list call gives (a size query, then the list), ascending; a file system
// without attributes has none. A list that changes size between the two calls is an error, not a retry.
std::vector<std::string> attributeNamesFrom(const std::function<ssize_t(char*, std::size_t)>& list,
                                            const fs::path& item)
{
    errno = 0;
    const ssize_t size = list(nullptr, 0);
    if (size == 0)
        return {};
    if (size < 0) {
        if (errno == ENOTSUP)
            return {};
        throwPosixError(item);
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const ssize_t again = list(buffer.data(), buffer.size());
    if (again != size) {
        if (again >= 0)
            errno = EAGAIN;
        throwPosixError(item);
    }
    std::vector<std::string> names;
    for (std::size_t start = 0; start < buffer.size();) {
        std::size_t end = buffer.find('\0', start);
        if (end == std::string::npos)
            end = buffer.size();
        if (end > start)
            names.emplace_back(buffer.substr(start, end - start));
        start = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One attribute's value through `get` (a size query, then the value). A value that changes size
// between the two calls is an error, not a retry.
std::string attributeValueFrom(const std::function<ssize_t(char*, std::size_t)>& get, const fs::path& item)
{
    errno = 0;
    const ssize_t size = get(nullptr, 0);
    if (size < 0)
        throwPosixError(item);
    std::string value(static_cast<std::size_t>(size), '\0');
    if (size == 0)
        return value;
    const ssize_t again = get(value.data(), value.size());
    if (again != size) {
        if (again >= 0)
            errno = EAGAIN;
        throwPosixError(item);
    }
    return value;
}

// The item a record is applied to, opened under its parent without following a link at its name, so
// that an item swapped for a link after the restore's checks redirects nothing. Every change goes
// through the descriptor (a link's own changes name it under the parent with the no-follow forms).
// An item the process may not read is held by an O_PATH descriptor, whose /proc/self/fd name leads to
// exactly that item.
class MetadataTarget {
public:
    MetadataTarget(const Record& record, const fs::path& item) : record_(record), item_(item)
    {
        const fs::path parent = item.has_parent_path() ? item.parent_path() : fs::path(".");
        name_ = item.filename().string();
        // The parent itself is never reached through a link at its own name.
        parent_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (parent_ < 0)
            throwPosixError(parent);
        if (record.isSymbolicLink) {
            fd_ = ::openat(parent_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            pathOnly_ = true;
        } else {
            fd_ = ::openat(parent_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0 && errno == EACCES) {
                fd_ = ::openat(parent_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                pathOnly_ = true;
            }
        }
        if (fd_ < 0) {
            const int code = currentErrno();
            ::close(parent_);
            if (code == ELOOP)
                throw notTheRecordedKind();
            throw std::system_error(code, std::generic_category(), item.string());
        }
        if (::fstat(fd_, &status_) != 0) {
            const int code = currentErrno();
            close();
            throw std::system_error(code, std::generic_category(), item.string());
        }
        const bool kindMatches =
            record.isSymbolicLink ? S_ISLNK(status_.st_mode)
            : record.expectedKind == Record::ItemKind::directory ? S_ISDIR(status_.st_mode)
            : record.expectedKind == Record::ItemKind::regularFile ? S_ISREG(status_.st_mode)
                                                                     : !S_ISLNK(status_.st_mode);
        if (!kindMatches) {
            close();
            throw notTheRecordedKind();
        }
    }
    // A file the caller made and still holds open: no lookup of it or its folder, and the descriptor
    // stays the caller's.
    MetadataTarget(const Record& record, const fs::path& item, int openFile)
        : record_(record), item_(item), ownsDescriptor_(false)
    {
        if (::fstat(openFile, &status_) != 0)
            throw std::system_error(currentErrno(), std::generic_category(), item.string());
        if (record.isSymbolicLink || record.expectedKind == Record::ItemKind::directory ||
            !S_ISREG(status_.st_mode))
            throw notTheRecordedKind();
        fd_ = openFile;
    }
    ~MetadataTarget() { close(); }
    MetadataTarget(const MetadataTarget&) = delete;
    MetadataTarget& operator=(const MetadataTarget&) = delete;

    const struct stat& status() const { return status_; }
    std::string path() const { return item_.string(); }

    int changeOwner(uid_t user, gid_t group) const
    {
        if (record_.isSymbolicLink)
            return ::fchownat(parent_, name_.c_str(), user, group, AT_SYMLINK_NOFOLLOW);
        return ::fchownat(fd_, "", user, group, AT_EMPTY_PATH);
    }
    int changeMode(mode_t mode) const
    {
        return pathOnly_ ? ::chmod(descriptorPath().c_str(), mode) : ::fchmod(fd_, mode);
    }
    int changeTimes(const timespec times[2]) const
    {
        if (record_.isSymbolicLink)
            return ::utimensat(parent_, name_.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return pathOnly_ ? ::utimensat(AT_FDCWD, descriptorPath().c_str(), times, 0) : ::futimens(fd_, times);
    }
    int setAttribute(const std::string& name, const void* value, std::size_t size) const
    {
        if (record_.isSymbolicLink)
            return ::lsetxattr(linkPath().c_str(), name.c_str(), value, size, 0);
        return pathOnly_ ? ::setxattr(descriptorPath().c_str(), name.c_str(), value, size, 0)
                         : ::fsetxattr(fd_, name.c_str(), value, size, 0);
    }
    int removeAttribute(const std::string& name) const
    {
        if (record_.isSymbolicLink)
            return ::lremovexattr(linkPath().c_str(), name.c_str());
        return pathOnly_ ? ::removexattr(descriptorPath().c_str(), name.c_str()) : ::fremovexattr(fd_, name.c_str());
    }
    // The names the item carries; a file system without attributes has none.
    std::vector<std::string> attributeNames() const
    {
        const auto list = [this](char* buffer, std::size_t size) -> ssize_t {
            if (record_.isSymbolicLink)
                return ::llistxattr(linkPath().c_str(), buffer, size);
            return pathOnly_ ? ::listxattr(descriptorPath().c_str(), buffer, size) : ::flistxattr(fd_, buffer, size);
        };
        return attributeNamesFrom(list, item_);
    }

private:
    BackupEngineError notTheRecordedKind() const
    {
        return metadataStageError(record_, item_.string() +
                                               " is not the kind of item the manifest records (a link or another "
                                               "item was put in its place). Tessellarium did not change it.");
    }
    std::string descriptorPath() const { return "/proc/self/fd/" + std::to_string(fd_); }
    // The link by its name under the parent the descriptor holds; the no-follow calls never leave it.
    std::string linkPath() const { return "/proc/self/fd/" + std::to_string(parent_) + "/" + name_; }
    void close()
    {
        if (fd_ >= 0 && ownsDescriptor_)
            ::close(fd_);
        if (parent_ >= 0)
            ::close(parent_);
        fd_ = parent_ = -1;
    }

    const Record& record_;
    // The caller's item, which outlives the target: only the errors name it.
    const fs::path& item_;
    std::string name_;
    int parent_ = -1;
    int fd_ = -1;
    bool ownsDescriptor_ = true;
    bool pathOnly_ = false;
    struct stat status_ {};
};

void removeACLAttribute(const Record& record, const MetadataTarget& target, std::string_view name)
{
    if (target.removeAttribute(std::string(name)) == 0)
        return;
    const int code = currentErrno();
    if (code == ENODATA || code == ENOENT || code == ENOTSUP || code == EINVAL)
        return;
    throw metadataStageError(record, "Could not clear access-control entries at " + target.path() + ": " +
                                         systemErrorText(code));
}

void applyAccessControlListText(const std::string& text, const Record& record, const MetadataTarget& target)
{
    // Every line must be one entry of the profile's text form; the access and default lists are
    // written as the kernel's two attributes.
    // The kernel takes the entries in its own order only: owner, named users by id, owning group,
    // named groups by id, mask, other.
    const std::string normalized = orderedForKernel(normalizedAccessControlListText(text), record);
    for (const bool isDefault : {false, true}) {
        const auto name = std::string(isDefault ? kACLDefaultName : kACLAccessName);
        const auto value = TessellariumLinuxMetadataProfile::attributeValueFromACLText(normalized, isDefault);
        if (!value) {
            removeACLAttribute(record, target, name);
            continue;
        }
        if (target.setAttribute(name, value->data(), value->size()) != 0)
            throw metadataStageError(record, "Could not restore access-control entries at " + target.path() +
                                                 ": " + systemErrorText(currentErrno()));
    }
}

void clearAccessControlList(const Record& record, const MetadataTarget& target)
{
    // Linux keeps no ACL on a symbolic link.
    if (record.isSymbolicLink)
        return;
    removeACLAttribute(record, target, kACLDefaultName);
    // An access ACL without named entries says what the mode says; removing it keeps the mode.
    removeACLAttribute(record, target, kACLAccessName);
}

// Attributes in the kernel's security and trusted namespaces need privilege to write (and trusted ones
// to read). A process without it restores the others and leaves these out, as it does ownership.
bool skipsPrivilegedAttributes(const Record& record)
{
    return record.ownershipIsBestEffort && !ownershipIsGivenAway();
}

} // namespace

bool isSystemManagedExtendedAttributeName(std::string_view name)
{
    return !TessellariumLinuxMetadataProfile::isRecordedAttributeName(name);
}

Record metadataSnapshotOfEntry(const BackupEngineSnapshotEntry& entry)
{
    Record record;
    record.itemDescription = entry.path;
    record.isSymbolicLink = entry.kind == BackupEngineSnapshotEntryKind::symlink;
    if (entry.kind == BackupEngineSnapshotEntryKind::directory)
        record.expectedKind = Record::ItemKind::directory;
    else if (entry.kind == BackupEngineSnapshotEntryKind::file)
        record.expectedKind = Record::ItemKind::regularFile;
    copyRecordedMetadata(entry, record);
    return record;
}

bool restoredTimeMatches(std::int64_t actualSeconds, std::int64_t actualNanoseconds, std::int64_t recorded)
{
    const std::int64_t actual = saturatedNanoseconds(actualSeconds, actualNanoseconds);
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(actual, recorded, &difference) ||
        difference == std::numeric_limits<std::int64_t>::min())
        return false;
    return (difference < 0 ? -difference : difference) <= 2'000'000'000;
}

std::vector<std::string> listExtendedAttributeNames(const fs::path& item, bool noFollow)
{
    return attributeNamesFrom(
        [&](char* buffer, std::size_t size) {
            return noFollow ? ::llistxattr(item.c_str(), buffer, size) : ::listxattr(item.c_str(), buffer, size);
        },
        item);
}

std::string readExtendedAttributeValue(const std::string& name, const fs::path& item, bool noFollow)
{
    return attributeValueFrom(
        [&](char* buffer, std::size_t size) {
            return noFollow ? ::lgetxattr(item.c_str(), name.c_str(), buffer, size)
                            : ::getxattr(item.c_str(), name.c_str(), buffer, size);
        },
        item);
}

namespace {

// The ACL text without the white space around it; none when nothing is left.
std::optional<std::string> trimmedAccessControlListText(std::optional<std::string> text)
{
    if (!text)
        return std::nullopt;
    const auto first = text->find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return std::nullopt;
    const auto last = text->find_last_not_of(" \t\r\n\v\f");
    return text->substr(first, last - first + 1);
}

} // namespace

std::optional<std::string> readAccessControlListText(const fs::path& item)
{
    return trimmedAccessControlListText(TessellariumLinuxMetadataProfile::readACLText(item));
}

std::string normalizedAccessControlListText(std::string_view text)
{
    std::vector<std::string> lines;
    std::string current;
    const auto flush = [&] {
        const auto first = current.find_first_not_of(" \t");
        if (first != std::string::npos) {
            const auto last = current.find_last_not_of(" \t");
            lines.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            flush();
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            flush();
            i += 1;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            flush();
            i += 2;
        } else {
            current += static_cast<char>(c);
        }
    }
    flush();
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty())
            joined += '\n';
        joined += line;
    }
    return joined;
}

namespace {

TessellariumMetadataApplyOutcome applyThrough(const MetadataTarget& target, const Record& record)
{
    TessellariumMetadataApplyOutcome outcome;
    {
        // The item's text is made only for an error that names it.
        const auto path = [&target] { return target.path(); };
        const struct stat& status = target.status();
        // Whether a step below may have changed the mode read with `status`: an owner change clears
        // the set-id bits, an ACL's access list sets the group bits.
        bool modeMayHaveMoved = false;

        if (record.ownerUserID && record.ownerGroupID) {
            const bool alreadyOwned =
                status.st_uid == *record.ownerUserID && status.st_gid == *record.ownerGroupID;
            modeMayHaveMoved = !alreadyOwned;
            if (!alreadyOwned && target.changeOwner(*record.ownerUserID, *record.ownerGroupID) != 0) {
                const int code = currentErrno();
                if (!(record.ownershipIsBestEffort && code == EPERM && !ownershipIsGivenAway()))
                    throw metadataStageError(record, "Could not restore ownership at " + path() + ": " +
                                                         systemErrorText(code));
                outcome.ownershipNotApplied = true;
            }
        }

        // Asked of the process only for an item or a record that has privileged attributes at all: a
        // file without any (most of a restore's) needs no look at who the process is.
        std::optional<bool> skipsKnown;
        const auto skipsPrivileged = [&] {
            if (!skipsKnown)
                skipsKnown = skipsPrivilegedAttributes(record);
            return *skipsKnown;
        };
        // The names the item carried before the record's attributes were written, when they were listed.
        std::optional<std::vector<std::string>> listed;
        if (record.hasExtendedAttributesMetadata) {
            std::set<std::string> expected;
            for (const auto& attribute : record.extendedAttributes)
                if (!isSystemManagedExtendedAttributeName(attribute.name))
                    expected.insert(attribute.name);
            listed = target.attributeNames();
            for (const auto& name : *listed) {
                if (isSystemManagedExtendedAttributeName(name) || expected.contains(name) ||
                    (isPrivilegedAttributeName(name) && skipsPrivileged()))
                    continue;
                if (target.removeAttribute(name) != 0)
                    throw metadataStageError(record, "Could not remove unexpected extended attribute " + name +
                                                         " at " + path() + ": " + systemErrorText(currentErrno()));
            }
        }
        for (const auto& attribute : record.extendedAttributes) {
            if (isSystemManagedExtendedAttributeName(attribute.name))
                continue;
            const auto value = engine::decodeBase64(attribute.base64Value);
            if (!value)
                throw metadataStageError(record, "Extended attribute " + attribute.name + " is not valid Base64.");
            if (isPrivilegedAttributeName(attribute.name) && skipsPrivileged()) {
                outcome.privilegedAttributesNotApplied = true;
                continue;
            }
            if (target.setAttribute(attribute.name, value->data(), value->size()) != 0)
                throw metadataStageError(record, "Could not restore extended attribute " + attribute.name + " at " +
                                                     path() + ": " + systemErrorText(currentErrno()));
        }

        if (record.hasACLMetadata && !record.isSymbolicLink) {
            if (record.aclText && !record.aclText->empty()) {
                modeMayHaveMoved = true;
                applyAccessControlListText(*record.aclText, record, target);
            } else if (!listed || namesShowAnACL(*listed)) {
                // The recorded attributes written since the list never include the ACL's: an item the
                // list showed without one (a file the restore just made) has none to clear.
                modeMayHaveMoved = true;
                clearAccessControlList(record, target);
            }
        }

        if (record.modificationTimeNanoseconds) {
            const std::int64_t ns = *record.modificationTimeNanoseconds;
            std::int64_t seconds = ns / 1'000'000'000;
            std::int64_t remainder = ns % 1'000'000'000;
            if (remainder < 0) {
                remainder += 1'000'000'000;
                seconds -= 1;
            }
            timespec times[2]{};
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = static_cast<time_t>(seconds);
            times[1].tv_nsec = static_cast<long>(remainder);
            if (target.changeTimes(times) != 0)
                throw metadataStageError(record, "Could not restore modification time at " + path() + ": " +
                                                     systemErrorText(currentErrno()));
        }

        // After the ACL, whose access list has set the group bits to its mask; there is no lchmod, so a
        // link keeps the mode the kernel gave it.
        // The mode the item already has (a candidate made with it, as a rule), untouched since it was
        // read, is left as it is.
        if (record.posixPermissions && !record.isSymbolicLink) {
            const auto wanted = static_cast<mode_t>(*record.posixPermissions & 07777);
            if ((modeMayHaveMoved || (status.st_mode & 07777) != wanted) && target.changeMode(wanted) != 0)
                throw metadataStageError(record, "Could not restore permissions at " + path() + ": " +
                                                     systemErrorText(currentErrno()));
        }
    }
    return outcome;
}

} // namespace

TessellariumMetadataApplyOutcome applyRestoredMetadata(const Record& record, const fs::path& item,
                                                       AppliedMetadataCheck check)
{
    TessellariumMetadataApplyOutcome outcome;
    {
        const MetadataTarget target(record, item);
        outcome = applyThrough(target, record);
    }
    if (check == AppliedMetadataCheck::here)
        verifyRestoredMetadata(record, item, false);
    return outcome;
}

TessellariumMetadataApplyOutcome applyRestoredMetadataThrough(int openFile, const Record& record,
                                                              const fs::path& item,
                                                              AppliedMetadataCheck check)
{
    TessellariumMetadataApplyOutcome outcome;
    {
        const MetadataTarget target(record, item, openFile);
        outcome = applyThrough(target, record);
    }
    if (check == AppliedMetadataCheck::here)
        verifyRestoredMetadata(record, item, false);
    return outcome;
}

void applyDefaultFolderMode(const fs::path& folder, mode_t mode)
{
    Record record;
    record.itemDescription = folder.string();
    record.expectedKind = Record::ItemKind::directory;
    const MetadataTarget target(record, folder);
    if (target.changeMode(mode & 07777) != 0)
        throw metadataStageError(record, "Could not restore permissions at " + folder.string() + ": " +
                                             systemErrorText(currentErrno()));
}

void verifyRestoredMetadata(const Record& record, const fs::path& item, bool verifyFlags)
{
    verifyRestoredMetadata(record, item, verifyFlags, lstatOrThrow(item));
}

namespace {

// Where a verification reads an item's attributes back: by its path (a link's own, never followed),
// or through a descriptor of a file that may have no name yet.
struct AttributeReads {
    const fs::path& item;
    int openFile = -1;
    // The attributes were verified already, through the file's only descriptor: none is read again.
    bool alreadyVerified = false;

    std::vector<std::string> names() const
    {
        if (openFile < 0)
            return listExtendedAttributeNames(item, true);
        return attributeNamesFrom(
            [this](char* buffer, std::size_t size) { return ::flistxattr(openFile, buffer, size); }, item);
    }
    std::string value(const std::string& name) const
    {
        if (openFile < 0)
            return readExtendedAttributeValue(name, item, true);
        return attributeValueFrom(
            [&](char* buffer, std::size_t size) { return ::fgetxattr(openFile, name.c_str(), buffer, size); },
            item);
    }
    std::optional<std::string> aclText() const
    {
        if (openFile < 0)
            return readAccessControlListText(item);
        return trimmedAccessControlListText(TessellariumLinuxMetadataProfile::readACLTextThrough(openFile));
    }
};

void verifyRestoredMetadataWith(const Record& record, bool verifyFlags, const struct stat& status,
                                const AttributeReads& reads);

} // namespace

void verifyRestoredMetadata(const Record& record, const fs::path& item, bool verifyFlags, const struct stat& status)
{
    verifyRestoredMetadataWith(record, verifyFlags, status, AttributeReads{item});
}

void verifyRestoredMetadataThrough(int openFile, const Record& record, const fs::path& item, bool verifyFlags,
                                   const struct stat& status)
{
    verifyRestoredMetadataWith(record, verifyFlags, status, AttributeReads{item, openFile});
}

namespace {

void verifyRestoredMetadataWith(const Record& record, bool verifyFlags, const struct stat& status,
                                const AttributeReads& reads)
{
    if (record.ownerUserID && record.ownerGroupID &&
        (status.st_uid != *record.ownerUserID || status.st_gid != *record.ownerGroupID)) {
        const bool restoredAsOwnUser =
            record.ownershipIsBestEffort && !ownershipIsGivenAway() && status.st_uid == ::geteuid();
        if (!restoredAsOwnUser)
            throw metadataStageError(record, "Restored ownership does not match the manifest.");
    }
    if (record.posixPermissions && !record.isSymbolicLink &&
        (status.st_mode & 07777) != (*record.posixPermissions & 07777))
        throw metadataStageError(record, "Restored permissions do not match the manifest.");
    if (record.modificationTimeNanoseconds &&
        !restoredTimeMatches(status.st_mtim.tv_sec, status.st_mtim.tv_nsec, *record.modificationTimeNanoseconds))
        throw metadataStageError(record, "Restored modification time does not match the manifest.");
    // Linux keeps no file flags: the word reads as 0.
    if (verifyFlags && record.bsdFlags && *record.bsdFlags != 0)
        throw metadataStageError(record, "Restored file flags do not match the manifest.");
    // As when the record is applied: who the process is matters only where privileged names turn up.
    std::optional<bool> skipsKnown;
    const auto skipsPrivileged = [&] {
        if (!skipsKnown)
            skipsKnown = skipsPrivilegedAttributes(record);
        return *skipsKnown;
    };
    const auto comparable = [&skipsPrivileged](const std::vector<std::string>& names) {
        auto result = comparableNames(names);
        if (std::any_of(result.begin(), result.end(),
                        [](const std::string& name) { return isPrivilegedAttributeName(name); }) &&
            skipsPrivileged())
            std::erase_if(result, [](const std::string& name) { return isPrivilegedAttributeName(name); });
        return result;
    };
    if (reads.alreadyVerified)
        return;
    std::optional<std::vector<std::string>> listed;
    if (record.hasExtendedAttributesMetadata) {
        std::vector<std::string> recorded;
        for (const auto& attribute : record.extendedAttributes)
            recorded.push_back(attribute.name);
        listed = reads.names();
        if (comparable(*listed) != comparable(recorded))
            throw metadataStageError(record, "Restored extended-attribute names do not match the manifest.");
    }
    for (const auto& attribute : record.extendedAttributes) {
        if (isSystemManagedExtendedAttributeName(attribute.name) ||
            (isPrivilegedAttributeName(attribute.name) && skipsPrivileged()))
            continue;
        const auto expected = engine::decodeBase64(attribute.base64Value);
        const std::string actual = reads.value(attribute.name);
        if (!expected || expected->size() != actual.size() ||
            !std::equal(expected->begin(), expected->end(), actual.begin(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
            throw metadataStageError(record,
                                     "Restored extended attribute " + attribute.name + " does not match the manifest.");
    }
    if (record.hasACLMetadata && !record.isSymbolicLink) {
        const std::string expected = normalizedAccessControlListText(record.aclText.value_or(""));
        // The names just listed show whether the item carries an ACL at all: without one there is no
        // text to read, and an item without an ACL reads as the empty text.
        const std::string actual = listed && !namesShowAnACL(*listed)
                                       ? std::string()
                                       : normalizedAccessControlListText(reads.aclText().value_or(""));
        if (expected != actual)
            throw metadataStageError(record, "Restored access-control entries do not match the manifest.");
    }
}

} // namespace

void restoreFileFlagsAndVerifyMetadata(const Record& record, const fs::path& item)
{
    restoreFileFlagsAndVerifyMetadata(record, item, lstatOrThrow(item));
}

namespace {

void restoreFileFlagsAndVerifyMetadataWith(const Record& record, const fs::path& item,
                                           const struct stat& status, const AttributeReads& reads)
{
    // The item was looked at (a missing one failed there): flags Linux cannot keep fail here.
    if (record.bsdFlags && *record.bsdFlags != 0)
        throw metadataStageError(record, "Could not restore file flags at " + item.string() + ": " +
                                             systemErrorText(ENOTSUP));
    verifyRestoredMetadataWith(record, true, status, reads);
}

} // namespace

void restoreFileFlagsAndVerifyMetadata(const Record& record, const fs::path& item, const struct stat& status)
{
    restoreFileFlagsAndVerifyMetadataWith(record, item, status, AttributeReads{item});
}

void restoreFileFlagsAndVerifyMetadataThrough(int openFile, const Record& record, const fs::path& item,
                                              const struct stat& status)
{
    restoreFileFlagsAndVerifyMetadataWith(record, item, status, AttributeReads{item, openFile});
}

void restoreFileFlagsAndVerifyStatusMetadata(const Record& record, const fs::path& item,
                                             const struct stat& status)
{
    restoreFileFlagsAndVerifyMetadataWith(record, item, status, AttributeReads{item, -1, true});
}

} // namespace tess
