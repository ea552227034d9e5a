/*
 * Computes a keyed identity for an archive folder: one HMAC-SHA256 over names, types, modes,
 * owners, file bytes and link targets, plus an entry count and a byte total. archiveTreeHMAC
 * checks the root and starts the stream, then authenticateArchiveDirectory recurses depth first,
 * with one Walk carrying the running hash, options and totals. Objects are examined by name,
 * opened relative to their parent's descriptor without following links, and compared again after
 * reading, so a change during the walk throws instead of yielding a mixed digest. The order and
 * width of the fields fed are part of the identity: altering either changes the digest of an
 * unchanged tree.
 */
#include "recovery-lab/TessellariumRecoveryLabArchiveTree.h"
#include "platform/base/FileIdentity.h"

#include "core/BackupEngineError.h"
#include "engine/startup/BackupEngineFileHelpers.h"
#include "platform/base/Crypto.h"
#include "platform/base/OwnedDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace tess {

namespace {

constexpr const char* kTreeStage = "Fresh Installation archive receipt";
// Left out by name when excludeReceipt is set, because the receipt records the tree's identity and
// so cannot be part of what it records.
constexpr const char* kTreeReceiptName = "FreshInstallationArchiveReceipt.json";
constexpr off_t kMostLinkTargetBytes = 1024 * 1024;

[[noreturn]] void failTree(const char* message)
{
    throw BackupEngineError::stageFailed(kTreeStage, message);
}

// HMAC-SHA256 over a message that arrives in pieces (the key is at most one block).
class StreamingHmac {
public:
    // The 32-byte key is zero-padded to SHA-256's 64-byte block, so bytes 32 to 63 of the two pads
    // are plain 0x36 and 0x5c. Both pads are absorbed here; message bytes then go to the inner
    // hash alone.
    explicit StreamingHmac(const std::array<std::uint8_t, 32>& key)
    {
        std::array<std::uint8_t, 64> inner{}, outer{};
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint8_t k = i < key.size() ? key[i] : 0;
            inner[i] = k ^ 0x36;
            outer[i] = k ^ 0x5c;
        }
        inner_.update(crypto::ByteView(inner.data(), inner.size()));
        outer_.update(crypto::ByteView(outer.data(), outer.size()));
    }
    void update(crypto::ByteView bytes) { inner_.update(bytes); }
    void update(std::string_view text) { inner_.update(crypto::bytesOf(text)); }
    // Writes the low `bytes` bytes, highest first, whatever the machine's byte order. Mode 0600
    // (0x180) in 4 bytes becomes 00 00 01 80. `bytes` must not exceed 8, the size of the buffer.
    void updateBigEndian(std::uint64_t value, int bytes)
    {
        std::array<std::uint8_t, 8> out{};
        for (int i = 0; i < bytes; ++i)
            out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
        inner_.update(crypto::ByteView(out.data(), static_cast<std::size_t>(bytes)));
    }
    // The length keeps neighbouring fields apart: without it, "ab" followed by "c" would feed the
    // same bytes as "a" followed by "bc".
    void updateLengthPrefixed(std::string_view bytes)
    {
        updateBigEndian(bytes.size(), 8);
        update(bytes);
    }
    crypto::Sha256Digest finish()
    {
        const auto innerDigest = inner_.finish();
        outer_.update(crypto::ByteView(innerDigest.data(), innerDigest.size()));
        return outer_.finish();
    }

private:
    crypto::Sha256 inner_;
    crypto::Sha256 outer_;
};

// Shared by reference through the whole recursion; the counts and digest describe the tree only
// once the root call has returned.
struct Walk {
    StreamingHmac hmac;
    bool excludeReceipt;
    bool commitDurably;
    std::int64_t entryCount = 0;
    std::uint64_t logicalBytes = 0;
    bool receiptSeen = false;
};

void feedHeader(Walk& walk, const std::string& relativePath, const struct stat& info)
{
    walk.hmac.updateLengthPrefixed(relativePath);
    walk.hmac.updateBigEndian(info.st_mode & S_IFMT, 4);
    // 07777 keeps the set-user, set-group and sticky bits along with the ordinary permissions, so
    // a change to any of them changes the digest.
    walk.hmac.updateBigEndian(info.st_mode & 07777, 4);
    walk.hmac.updateBigEndian(info.st_uid, 4);
    walk.hmac.updateBigEndian(info.st_gid, 4);
}

void makeReceiptDurable(int folder, const std::string& name)
{
    struct stat first {};
    if (::fstatat(folder, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode))
        failTree("The archive receipt was not one regular file.");
    OwnedDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        failTree("The archive receipt could not be opened safely.");
    struct stat opened {};
    // The order matters: the descriptor is matched to the object examined by name before it is
    // synced, so a file swapped in between is refused.
    if (::fstat(fd.get(), &opened) != 0 || !sameUnchangedObject(first, opened) || ::fsync(fd.get()) != 0)
        failTree("The archive receipt could not be committed durably.");
    struct stat after {};
    if (::fstatat(folder, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameUnchangedObject(first, after))
        failTree("The archive receipt changed during durable commit.");
}

// Keeps one descriptor open per level of nesting. Names are hashed in the order the listing
// returns them, so the digest depends on that order.
void authenticateArchiveDirectory(Walk& walk, int folder, const std::string& relativePath)
{
    for (const auto& name : listArchiveDirectoryEntriesExactly(folder)) {
        const std::string relative = relativePath.empty() ? name : relativePath + "/" + name;
        // The comparison uses the path relative to the root, so only a top-level receipt is
        // skipped; a file of the same name in a subfolder is hashed and counted like any other.
        if (walk.excludeReceipt && relative == kTreeReceiptName) {
            if (walk.commitDurably)
                makeReceiptDurable(folder, name);
            walk.receiptSeen = true;
            continue;
        }
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            failTree("An archive item disappeared while its tree identity was read.");
        ++walk.entryCount;
        if (S_ISDIR(info.st_mode)) {
            feedHeader(walk, relative, info);
            OwnedDescriptor child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid())
                failTree("An archive directory could not be opened without following links.");
            struct stat opened {};
            if (::fstat(child.get(), &opened) != 0 || !sameUnchangedObject(info, opened))
                failTree("An archive directory changed before its entries were read.");
            authenticateArchiveDirectory(walk, child.get(), relative);
            // Synced after its contents, so that files and subfolders are committed before the
            // folder that names them.
            if (walk.commitDurably && ::fsync(child.get()) != 0)
                failTree("An archive directory could not be committed durably.");
            struct stat afterOpen {
            }, afterName{};
            if (::fstat(child.get(), &afterOpen) != 0 || !sameUnchangedObject(info, afterOpen) ||
                ::fstatat(folder, name.c_str(), &afterName, AT_SYMLINK_NOFOLLOW) != 0 ||
                !sameUnchangedObject(info, afterName))
                failTree("An archive directory changed while its tree identity was read.");
        } else if (S_ISREG(info.st_mode)) {
            feedHeader(walk, relative, info);
            const auto size = static_cast<std::uint64_t>(info.st_size);
            // Subtracting from the maximum tests for overflow without causing it. The later
            // addition to logicalBytes relies on this, since total must equal size by then.
            if (info.st_size < 0 || size > std::numeric_limits<std::uint64_t>::max() - walk.logicalBytes)
                failTree("An archive file size was invalid or overflowed its exact total.");
            walk.hmac.updateBigEndian(size, 8);
            OwnedDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!file.valid())
                failTree("An archive file could not be opened without following links.");
            struct stat opened {};
            if (::fstat(file.get(), &opened) != 0 || !sameUnchangedObject(info, opened))
                failTree("An archive file changed before its bytes were read.");
            std::vector<std::uint8_t> buffer(65536);
            std::uint64_t total = 0;
            // Reads until end of file, not until the expected size, so growth is noticed too. A
            // file of 100000 bytes may arrive as 65536, then 34464, then 0, leaving total at
            // 100000.
            for (;;) {
                const auto n = ::read(file.get(), buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    failTree("An archive file failed while its bytes were read.");
                if (n == 0)
                    break;
                walk.hmac.update(crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
                total += static_cast<std::uint64_t>(n);
            }
            if (walk.commitDurably && ::fsync(file.get()) != 0)
                failTree("An archive file could not be committed durably.");
            struct stat after {};
            if (::fstat(file.get(), &after) != 0 || !sameUnchangedObject(info, after) || total != size)
                failTree("An archive file changed while its bytes were read.");
            walk.logicalBytes += total;
        } else if (S_ISLNK(info.st_mode)) {
            feedHeader(walk, relative, info);
            if (info.st_size < 0 || info.st_size > kMostLinkTargetBytes)
                failTree("An archive symbolic-link target length was invalid.");
            // At least one byte is asked for, because readlinkat rejects a zero-sized buffer. A
            // target that grew would be cut to the buffer's size and pass the length test; the
            // second stat below is there to catch it.
            std::string target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 1)), '\0');
            const auto n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            if (n < 0 || n != info.st_size)
                failTree("An archive symbolic-link target could not be read exactly.");
            target.resize(static_cast<std::size_t>(n));
            walk.hmac.updateLengthPrefixed(target);
            struct stat after {};
            if (::fstatat(folder, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 ||
                !sameUnchangedObject(info, after))
                failTree("An archive symbolic link changed while its identity was read.");
        } else {
            failTree("An archive tree contained an unsupported filesystem object.");
        }
    }
}

} // namespace

TreeIdentity archiveTreeHMAC(const std::filesystem::path& archive, std::string_view transactionNonce,
                             bool excludeReceipt, bool commitDurably)
{
    const auto key = dataFromLowercaseHex64(transactionNonce);
    if (!key)
        failTree("The owner-only Fresh Installation transaction nonce was invalid.");
    // A trailing slash survives normalisation as an empty file name and would make lstat follow a
    // link at the root. "/a/b/" therefore becomes "/a/b", while "/" stays as it is.
    auto path = archive.lexically_normal();
    if (path.has_relative_path() && !path.has_filename())
        path = path.parent_path();
    struct stat root {};
    if (::lstat(path.c_str(), &root) != 0 || !S_ISDIR(root.st_mode))
        failTree("The archive tree root was not one exact directory.");
    Walk walk{StreamingHmac(*key), excludeReceipt, commitDurably};
    walk.hmac.update(kArchiveTreeDomainLabel);
    // The root is named "." so that the archive's location stays out of the digest, which is
    // therefore the same before and after the folder is renamed into place.
    feedHeader(walk, ".", root);
    walk.entryCount = 1;
    OwnedDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        failTree("The archive tree root could not be opened without following links.");
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0 || !sameUnchangedObject(root, opened))
        failTree("The archive tree root changed before its entries were read.");
    authenticateArchiveDirectory(walk, folder.get(), "");
    // A durable activation needs the receipt it leaves out of the tree.
    if (excludeReceipt && commitDurably && !walk.receiptSeen)
        makeReceiptDurable(folder.get(), kTreeReceiptName);
    if (commitDurably && ::fsync(folder.get()) != 0)
        failTree("The archive tree root could not be committed durably.");
    struct stat afterOpen {
    }, afterPath{};
    if (::fstat(folder.get(), &afterOpen) != 0 || !sameUnchangedObject(root, afterOpen) ||
        ::lstat(path.c_str(), &afterPath) != 0 || !sameUnchangedObject(root, afterPath))
        failTree("The archive tree root changed while its identity was read.");
    const auto digest = walk.hmac.finish();
    // The count includes the root, and the byte total covers regular files only. A root holding a
    // folder with one 5-byte file, beside an excluded receipt, gives 3 entries and 5 bytes.
    return {crypto::lowerHex(crypto::ByteView(digest.data(), digest.size())), walk.entryCount,
            walk.logicalBytes};
}

} // namespace tess
