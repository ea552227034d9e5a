/*
 * Reads what Linux keeps about one file-system item: its status through statx, its extended
 * attributes as Base64 text, and its POSIX ACLs as lines of text. Attribute metadata is gathered
 * in two stages, first the list of names and then one value for each recorded name, so the item
 * may change in between and the readers handle lists and values that grow, shrink or vanish. Reads
 * by path act on a symbolic link itself, not on its target. ACLs pass through a pair of converters
 * between the kernel's binary value and the text. The only state shared between calls is a flag
 * that remembers whether names can be listed relative to an open folder.
 */
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"

#include "engine/model/EngineJSON.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;
using Profile = TessellariumLinuxMetadataProfile;

namespace {

constexpr std::string_view kACLAccess = "system.posix_acl_access";
constexpr std::string_view kACLDefault = "system.posix_acl_default";

// Must be called before anything else can change errno. A zero errno becomes EIO, so that the
// error thrown never carries the code for success.
[[noreturn]] void throwErrno()
{
    const int code = errno == 0 ? EIO : errno;
    throw std::system_error(code, std::generic_category());
}

// The nanosecond part counts forward even before 1970: -1 s with 500,000,000 ns gives
// -500,000,000, half a second before the epoch. The 64-bit result covers about 292 years on either
// side of 1970.
std::int64_t nanoseconds(const statx_timestamp& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// ACL tags and the "undefined" qualifier of the kernel's attribute format (version 2).
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;
// Written as the ID of entries that name no user or group. It is therefore refused as a numeric ID
// when ACL text is parsed.
constexpr std::uint32_t kUndefinedID = 0xFFFFFFFF;

std::uint32_t readLE32(const char* p)
{
    // The copy avoids a misaligned read, since entries may start at any address in the buffer. The
    // bytes are taken in host order, so this relies on a little-endian host.
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint16_t readLE16(const char* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// One attribute's value through `get` (a size query, then the value); none where it is absent.
template <typename Get> std::optional<std::string> readAttributeWith(const Get& get)
{
    // Cleared so that a value which shrank between the two calls is reported as EIO: the second
    // call then succeeds with another size and sets no errno. A value that grew fails with the
    // kernel's own ERANGE.
    errno = 0;
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
        // An item that does not exist also counts as having no attribute here, so a caller cannot
        // tell the two apart from the result.
        if (errno == ENODATA || errno == ENOTSUP || errno == ENOENT || errno == EINVAL)
            return std::nullopt;
        throwErrno();
    }
    // An attribute that is present but empty gives an empty string, which is distinct from no
    // value, and needs no second call.
    std::string value(static_cast<std::size_t>(size), '\0');
    if (size > 0 && get(value.data(), value.size()) != size)
        throwErrno();
    return value;
}

std::optional<std::string> readAttribute(const fs::path& path, std::string_view name)
{
    // A string_view need not end in NUL, which the system call requires, hence the copy.
    const std::string n(name);
    return readAttributeWith(
        [&](char* buffer, std::size_t size) { return ::lgetxattr(path.c_str(), n.c_str(), buffer, size); });
}

std::optional<std::string> readAttributeThrough(int openFile, std::string_view name)
{
    const std::string n(name);
    return readAttributeWith(
        [&](char* buffer, std::size_t size) { return ::fgetxattr(openFile, n.c_str(), buffer, size); });
}

// The item's attribute names as the kernel lists them (NUL-separated) through `list` (a buffer and its
// size, as llistxattr takes them), or none where the file system keeps no attributes. A stack-sized
// first try saves the size probe for the common small listing.
template <typename List> std::optional<std::string> listAttributeNamesWith(const List& list)
{
    char small[1024];
    errno = 0;
    ssize_t size = list(small, sizeof small);
    // Zero is a success too: an item without attributes gives an empty string, while no value
    // means the file system does not support them.
    if (size >= 0)
        return std::string(small, static_cast<std::size_t>(size));
    if (errno == ENOTSUP)
        return std::nullopt;
    // ERANGE means that the names exist but do not fit the small buffer; only then is the size
    // asked for.
    if (errno != ERANGE)
        throwErrno();
    while (true) {
        size = list(nullptr, 0);
        if (size < 0)
            throwErrno();
        std::string names(static_cast<std::size_t>(size), '\0');
        // The call is skipped for size 0, because a zero-sized buffer would make it another size
        // query, whose answer could be larger than the empty string here.
        const ssize_t read = size > 0 ? list(names.data(), names.size()) : 0;
        if (read >= 0) {
            // The list may have shrunk since the size was asked for, so the unused tail is cut
            // off.
            names.resize(static_cast<std::size_t>(read));
            return names;
        }
        // The list grew between the two calls: ask again.
        if (errno != ERANGE)
            throwErrno();
    }
}

std::optional<std::string> listAttributeNames(const char* path)
{
    return listAttributeNamesWith(
        [&](char* buffer, std::size_t size) { return ::llistxattr(path, buffer, size); });
}

// The kernel's listing of a name in an open folder (Linux 6.13 and later), where the C library has no
// wrapper yet; elsewhere the number is unknown and the path is listed instead.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kListAttributesAtCall = 465;
#else
constexpr long kListAttributesAtCall = -1;
#endif
// Goes from false to true at most once and is never reset. Relaxed access is enough because no
// other data depends on the flag; a thread that still sees the old value only makes one more
// refused call before it falls back to the path.
std::atomic<bool> listAttributesAtMissing{kListAttributesAtCall < 0};

// Both ways of naming the item, `name` within `folder` and `path`, must lead to the same item,
// since either may be used.
std::optional<std::string> listAttributeNamesAt(int folder, const char* name, const char* path)
{
    if (!listAttributesAtMissing.load(std::memory_order_relaxed)) {
        try {
            return listAttributeNamesWith([&](char* buffer, std::size_t size) {
                return static_cast<ssize_t>(
                    ::syscall(kListAttributesAtCall, folder, name, AT_SYMLINK_NOFOLLOW, buffer, size));
            });
        } catch (const std::system_error& error) {
            // A kernel without the call, or a sandbox that refuses it, is asked by path from then on;
            // any other failure is asked again by path too, so it reads as it always did.
            if (error.code().value() == ENOSYS || error.code().value() == EPERM)
                listAttributesAtMissing.store(true, std::memory_order_relaxed);
        }
    }
    return listAttributeNames(path);
}

// One attribute's value; none when it vanished after it was listed.
std::optional<std::string> readListedAttribute(const char* path, const std::string& name)
{
    char small[512];
    errno = 0;
    ssize_t size = ::lgetxattr(path, name.c_str(), small, sizeof small);
    if (size >= 0)
        return std::string(small, static_cast<std::size_t>(size));
    // Unlike readAttributeWith, only a vanished attribute gives no value; an item that has itself
    // vanished throws ENOENT.
    if (errno == ENODATA)
        return std::nullopt;
    if (errno != ERANGE)
        throwErrno();
    // Repeats until a value fits the size just asked for. The attribute may be removed at either
    // call, so ENODATA is checked after both.
    while (true) {
        size = ::lgetxattr(path, name.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA)
                return std::nullopt;
            throwErrno();
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        // As with the name list, size 0 must not reach the call, where it would mean a size query.
        const ssize_t read = size > 0 ? ::lgetxattr(path, name.c_str(), value.data(), value.size()) : 0;
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            return value;
        }
        if (errno == ENODATA)
            return std::nullopt;
        if (errno != ERANGE)
            throwErrno();
    }
}

} // namespace

Profile::ItemStatus Profile::readItemStatus(const fs::path& path)
{
    // AT_FDCWD makes a relative path start at the working directory; an absolute path is used as
    // it is.
    return readItemStatusAt(AT_FDCWD, path.c_str());
}

Profile::ItemStatus Profile::readItemStatusAt(int folder, const char* name)
{
    struct statx sx {};
    // The status is that of a symbolic link itself, and looking at an automount point does not
    // trigger a mount.
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
        0)
        throwErrno();
    ItemStatus status;
    // Sockets, pipes and devices match none of these and leave the type at its initial value.
    if (S_ISREG(sx.stx_mode))
        status.type = ObjectType::regularFile;
    else if (S_ISDIR(sx.stx_mode))
        status.type = ObjectType::directory;
    else if (S_ISLNK(sx.stx_mode))
        status.type = ObjectType::symlink;
    status.size = static_cast<std::int64_t>(sx.stx_size);
    status.modificationTimeNanoseconds = nanoseconds(sx.stx_mtime);
    status.statusChangeTimeNanoseconds = nanoseconds(sx.stx_ctime);
    // Not every file system records a birth time. The returned mask tells whether the field was
    // filled; without this test a missing time would read as 1970.
    if (sx.stx_mask & STATX_BTIME)
        status.birthTimeNanoseconds = nanoseconds(sx.stx_btime);
    status.ownerUserID = sx.stx_uid;
    status.ownerGroupID = sx.stx_gid;
    // The whole mode is kept, with the file type bits as well as the permissions.
    status.mode = sx.stx_mode;
    status.linkCount = sx.stx_nlink;
    status.deviceID = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    status.inode = sx.stx_ino;
    return status;
}

bool Profile::isRecordedAttributeName(std::string_view name)
{
    // The two ACL attributes are left out because they are carried as ACL text instead; listing
    // them too would record the same ACL twice.
    return name != kACLAccess && name != kACLDefault && name != "com.apple.macl" &&
           name != "com.apple.provenance";
}

std::optional<std::string> Profile::aclTextFromAttributeValue(std::string_view value, bool isDefault)
{
    // The value is a 4-byte version followed by 8-byte entries, so valid sizes are 4, 12, 20 and
    // so on. This also keeps the reads in the loop inside the value.
    if (value.size() < 4 || (value.size() - 4) % 8 != 0 || readLE32(value.data()) != 2)
        return std::nullopt;
    std::string text;
    // An access ACL with only the owner, group and other entries says no more than the mode bits,
    // so it gives no text unless a named user, a named group or a mask appears. A default ACL has
    // no such counterpart in the mode and is kept even in that short form.
    bool extended = isDefault;
    for (std::size_t at = 4; at < value.size(); at += 8) {
        // Each entry is a 2-byte tag, a 2-byte permission set and a 4-byte ID. Tag 0x02,
        // permissions 5 and ID 1000 become "user:1000:r-x".
        const std::uint16_t tag = readLE16(value.data() + at);
        const std::uint16_t perm = readLE16(value.data() + at + 2);
        const std::uint32_t id = readLE32(value.data() + at + 4);
        std::string line = isDefault ? "default:" : "";
        switch (tag) {
        case kUserObj:
            line += "user::";
            break;
        case kUser:
            line += "user:" + std::to_string(id) + ":";
            extended = true;
            break;
        case kGroupObj:
            line += "group::";
            break;
        case kGroup:
            line += "group:" + std::to_string(id) + ":";
            extended = true;
            break;
        case kMask:
            line += "mask::";
            extended = true;
            break;
        case kOther:
            line += "other::";
            break;
        default:
            // One unknown tag drops the whole ACL, so that no partial text is returned as if it
            // were complete.
            return std::nullopt;
        }
        line += (perm & 4) ? 'r' : '-';
        line += (perm & 2) ? 'w' : '-';
        line += (perm & 1) ? 'x' : '-';
        if (!text.empty())
            text += '\n';
        text += line;
    }
    if (!extended || text.empty())
        return std::nullopt;
    return text;
}

// The inverse of aclTextFromAttributeValue for one kind of ACL. The text may hold both kinds;
// lines of the other kind are skipped before they are parsed, so a malformed one among them goes
// unnoticed. Entries keep the order of the text.
std::optional<std::string> Profile::attributeValueFromACLText(std::string_view text, bool isDefault)
{
    std::string value(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    bool any = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        // The last line needs no newline: find then gives npos, end becomes the text's size, and
        // start moves one past it, which ends the loop.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        const bool lineIsDefault = line.starts_with("default:");
        if (lineIsDefault != isDefault)
            continue;
        if (lineIsDefault)
            line.remove_prefix(8);
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        // Exactly three characters must follow the second colon. In "user:1000:r-x" the colons are
        // at 4 and 9 and the size is 13, which is 9 + 4. When there is no first colon, first + 1
        // wraps to 0, so the second search is harmless and the line is refused here.
        if (first == std::string_view::npos || second == std::string_view::npos || line.size() != second + 4)
            return std::nullopt;
        const auto kind = line.substr(0, first);
        const auto qualifier = line.substr(first + 1, second - first - 1);
        const auto perms = line.substr(second + 1);
        std::uint16_t tag = 0;
        std::uint32_t id = kUndefinedID;
        if (kind == "user")
            tag = qualifier.empty() ? kUserObj : kUser;
        else if (kind == "group")
            tag = qualifier.empty() ? kGroupObj : kGroup;
        else if (kind == "mask" && qualifier.empty())
            tag = kMask;
        else if (kind == "other" && qualifier.empty())
            tag = kOther;
        else
            return std::nullopt;
        if (!qualifier.empty()) {
            // Ten digits are enough for any 32-bit ID, and the limit keeps stoull from overflowing
            // and throwing. Values such as 9999999999 still pass this test and are refused by the
            // range check that follows.
            if (!std::all_of(qualifier.begin(), qualifier.end(),
                             [](char c) { return c >= '0' && c <= '9'; }) ||
                qualifier.size() > 10)
                return std::nullopt;
            const auto n = std::stoull(std::string(qualifier));
            if (n >= kUndefinedID)
                return std::nullopt;
            id = static_cast<std::uint32_t>(n);
        }
        std::uint16_t perm = 0;
        const char expected[] = {'r', 'w', 'x'};
        // Each letter is accepted only in its own place, with weights 4, 2 and 1: "r-x" gives 4 +
        // 1 = 5, while "xr-" is refused.
        for (int i = 0; i < 3; ++i) {
            if (perms[i] == expected[i])
                perm |= static_cast<std::uint16_t>(4 >> i);
            else if (perms[i] != '-')
                return std::nullopt;
        }
        char entry[8];
        std::memcpy(entry, &tag, 2);
        std::memcpy(entry + 2, &perm, 2);
        std::memcpy(entry + 4, &id, 4);
        value.append(entry, 8);
        any = true;
    }
    // Text without a line of the wanted kind gives no value, the same result as malformed text,
    // rather than a bare version header.
    if (!any)
        return std::nullopt;
    return value;
}

namespace {

template <typename Read> std::optional<std::string> aclTextFromAttributes(const Read& read)
{
    std::string text;
    // Access lines come first, then default lines. The "default:" prefix keeps them apart in the
    // joined text, so attributeValueFromACLText can pick out either kind again.
    for (const bool isDefault : {false, true}) {
        const auto value = read(isDefault ? kACLDefault : kACLAccess);
        if (!value)
            continue;
        if (auto part = Profile::aclTextFromAttributeValue(*value, isDefault)) {
            if (!text.empty())
                text += '\n';
            text += *part;
        }
    }
    if (text.empty())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<std::string> Profile::readACLText(const fs::path& path)
{
    return aclTextFromAttributes([&](std::string_view name) { return readAttribute(path, name); });
}

std::optional<std::string> Profile::readACLTextThrough(int openFile)
{
    // Reading through the descriptor stays with the opened file even if its path is renamed or
    // replaced meanwhile.
    return aclTextFromAttributes([&](std::string_view name) { return readAttributeThrough(openFile, name); });
}

namespace {

// The attributes and the ACL text of the item at `path` whose attribute names are `names`.
Profile::AttributeMetadata attributeMetadataOf(const std::optional<std::string>& names, const char* path,
                                               bool includeACL)
{
    Profile::AttributeMetadata metadata;
    // An unsupported file system and an item without attributes give the same empty metadata.
    if (!names || names->empty())
        return metadata;
    bool hasAccessACL = false;
    bool hasDefaultACL = false;
    // Each name ends in NUL: for "user.a\0user.b\0" the ends are 6 and 13, and start moves to 7
    // and then to 14, the size, which stops the loop.
    for (std::size_t start = 0; start < names->size();) {
        std::size_t end = names->find('\0', start);
        if (end == std::string::npos)
            end = names->size();
        const std::string name = names->substr(start, end - start);
        start = end + 1;
        if (name == kACLAccess)
            hasAccessACL = true;
        else if (name == kACLDefault)
            hasDefaultACL = true;
        if (name.empty() || !Profile::isRecordedAttributeName(name))
            continue;
        // A listed attribute that vanishes before it is read fails the read.
        const auto value = readListedAttribute(path, name);
        if (!value)
            throw std::system_error(ENODATA, std::generic_category());
        // Values may hold arbitrary bytes, including NUL, so they are stored as Base64.
        metadata.extendedAttributes.push_back(
            {name, engine::encodeBase64(
                       std::span(reinterpret_cast<const std::uint8_t*>(value->data()), value->size()))});
    }
    // The kernel promises no order of names; sorting makes equal sets of attributes come out as
    // equal lists.
    std::sort(metadata.extendedAttributes.begin(), metadata.extendedAttributes.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    if (includeACL) {
        std::string text;
        for (const bool isDefault : {false, true}) {
            // The names already tell which ACLs exist, so items without one cost no further system
            // call.
            if (!(isDefault ? hasDefaultACL : hasAccessACL))
                continue;
            const auto value = readListedAttribute(path, std::string(isDefault ? kACLDefault : kACLAccess));
            // An ACL that vanished after the listing is left out, whereas a vanished ordinary
            // attribute fails the whole read.
            if (!value)
                continue;
            if (auto part = Profile::aclTextFromAttributeValue(*value, isDefault)) {
                if (!text.empty())
                    text += '\n';
                text += *part;
            }
        }
        if (!text.empty())
            metadata.aclText = std::move(text);
    }
    return metadata;
}

} // namespace

Profile::AttributeMetadata Profile::readAttributeMetadata(const fs::path& path, bool includeACL)
{
    return attributeMetadataOf(listAttributeNames(path.c_str()), path.c_str(), includeACL);
}

Profile::AttributeMetadata Profile::readAttributeMetadataAt(int folder, const char* name, const char* path,
                                                            bool includeACL)
{
    // Only the names are listed relative to the folder; the values are still read by `path`, so it
    // has to be usable even where the listing through `folder` works.
    return attributeMetadataOf(listAttributeNamesAt(folder, name, path), path, includeACL);
}

} // namespace tess
