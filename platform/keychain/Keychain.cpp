/*
 * Stores generic-password items as JSON files, one per item, in one of two locked store folders.
 * Each public call runs inside guarded, checks its dictionaries, turns the query into an
 * ItemAddress, and then holds an OpenStore while it reads, writes or unlinks the file whose name
 * is a digest of that address. Helpers report failure by throwing KeychainStatusError, which
 * guarded turns back into a status. The free functions at the end go through Keychain::shared(),
 * whose folder can be overridden under a process-wide mutex.
 */
#include "platform/keychain/Keychain.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/Paths.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

// Written into every item file and compared for equality on reading, so raising it makes the files
// already on disk fail with errSecDecode unless decodeItem learns to accept both.
constexpr int kItemFormatVersion = 1;
// The two store names are folder names on disk; items kept under a changed name would no longer be
// found.
constexpr std::string_view kDataProtectionStoreName = "DataProtection";
constexpr std::string_view kLegacyStoreName = "Legacy";

// Guards the override below. Being function-local, both statics are built on first use, so a
// caller running during static initialization still gets a constructed object.
std::mutex& sharedFolderMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the shared state itself, so the caller must hold sharedFolderMutex() for
// as long as it uses the reference. Empty means that no override is in force.
std::optional<std::filesystem::path>& sharedFolderOverride()
{
    static std::optional<std::filesystem::path> folder;
    return folder;
}

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so a descriptor is closed
// exactly once; closing also matters for locking, because OpenStore's lock ends when its
// descriptor does.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        // Without this check a self-move would close the descriptor and leave the object empty.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The status of a failed call, carried out of the helpers below.
struct KeychainStatusError {
    OSStatus status;
};

// Being noreturn, it may end a function that returns a value, as in attribute and decodeItem. Call
// it only beneath guarded, which is where the exception is caught.
[[noreturn]] void fail(OSStatus status)
{
    throw KeychainStatusError{status};
}

// Opens (creating when missing) a private folder inside parentFd, refusing anything that is not a real
// folder of ours, and tightens it to 0700.
FileDescriptor openPrivateFolder(int parentFd, const char* name)
{
    // A folder that already exists is fine here; whether it is acceptable is decided on the opened
    // descriptor below.
    if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST)
        fail(errSecNotAvailable);
    // O_NOFOLLOW makes a symbolic link in the folder's place fail to open. The later checks use
    // this descriptor and not the name, so they concern the very folder that is returned.
    FileDescriptor fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        fail(errSecNotAvailable);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        fail(errSecNotAvailable);
    // The mask covers the set-id and sticky bits too, so 02700 is reset to 0700 just as 0755 is.
    // It also repairs a folder whose mode the umask narrowed at creation.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        fail(errSecNotAvailable);
    return fd;
}

// Which store and which item a dictionary names.
struct ItemAddress {
    bool dataProtection = false;
    std::string accessGroup;
    std::string service;
    std::string account;
};

// An item as held in its file. The address fields are repeated inside the file so that decodeItem
// can compare them with the address asked for; the optional fields are left out of the JSON when
// unset.
struct StoredItem {
    std::string accessGroup;
    std::string service;
    std::string account;
    std::optional<std::string> accessible;
    std::optional<std::string> access;
    KeychainData data;
};

// Separates an absent key, which gives nullopt, from a value of the wrong type, which fails with
// errSecParam. A kSecReturnData holding a string is therefore an error and does not count as
// false.
template <class T> std::optional<T> attribute(const KeychainAttributes& attributes, std::string_view key)
{
    auto found = attributes.find(key);
    if (found == attributes.end())
        return std::nullopt;
    if (const T* value = std::get_if<T>(&found->second))
        return *value;
    fail(errSecParam);
}

// Rejects a key the call does not handle instead of ignoring it, so that a caller never believes
// an unsupported constraint was applied. For example, kSecMatchLimit is accepted by copyMatching
// but gives errSecParam in remove.
void requireOnlyKeys(const KeychainAttributes& attributes, std::initializer_list<std::string_view> allowed)
{
    for (const auto& [key, value] : attributes) {
        bool known = false;
        for (auto name : allowed)
            known = known || key == name;
        if (!known)
            fail(errSecParam);
    }
}

// Reads the attributes that name an item. Only fully named generic passwords are supported: that is
// all the program asks for. A synchronizable item never exists here, so asking for one finds nothing
// and adding one is a misuse.
ItemAddress itemAddress(const KeychainAttributes& attributes, bool forAdd)
{
    auto itemClass = attribute<std::string>(attributes, kSecClass);
    auto service = attribute<std::string>(attributes, kSecAttrService);
    auto account = attribute<std::string>(attributes, kSecAttrAccount);
    if (!itemClass || *itemClass != kSecClassGenericPassword || !service || !account)
        fail(errSecParam);
    // Tested after the class, service and account, so an incomplete query reports errSecParam even
    // when it asks for a synchronizable item.
    if (attribute<bool>(attributes, kSecAttrSynchronizable).value_or(false))
        fail(forAdd ? errSecParam : errSecItemNotFound);
    ItemAddress address;
    address.dataProtection = attribute<bool>(attributes, kSecUseDataProtectionKeychain).value_or(false);
    auto group = attribute<std::string>(attributes, kSecAttrAccessGroup);
    // A legacy query may carry an access group; its type is checked but its value is dropped, so
    // queries with and without it reach the same legacy item. In the other store a missing group
    // becomes the app group, both when adding and when searching.
    if (address.dataProtection)
        address.accessGroup = group.value_or(paths::kAppGroupIdentifier);
    address.service = *service;
    address.account = *account;
    return address;
}

// Item files are named by a digest of their address, so that no service or account text ever becomes
// part of a path.
std::string itemFileName(const ItemAddress& address)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Prefixes each part with its length so that neighbouring parts cannot run together: service
    // "ab" with account "c" feeds "2:ab1:c", while "a" with "bc" feeds "1:a2:bc". Bare
    // concatenation would give "abc" for both.
    auto addPart = [&hash](const std::string& part) {
        hash.addData(QByteArray::number(static_cast<qulonglong>(part.size())));
        hash.addData(QByteArrayView(":"));
        hash.addData(QByteArrayView(part.data(), static_cast<qsizetype>(part.size())));
    };
    // The order and form of these parts fix the name of every stored file; any change leaves
    // existing items unreachable under their old names. A legacy item contributes "0:" for its
    // empty access group.
    addPart(std::string(kSecClassGenericPassword));
    addPart(address.accessGroup);
    addPart(address.service);
    addPart(address.account);
    return hash.result().toHex().toStdString() + ".item";
}

// The value is Base64 text because it may hold arbitrary bytes, whereas JSON strings must be
// UTF-8.
std::string encodeItem(const StoredItem& item)
{
    QByteArray data(reinterpret_cast<const char*>(item.data.data()),
                    static_cast<qsizetype>(item.data.size()));
    nlohmann::json json = {
        {"version", kItemFormatVersion},   {"class", kSecClassGenericPassword},
        {"service", item.service},         {"account", item.account},
        {"accessGroup", item.accessGroup}, {"data", data.toBase64().toStdString()},
    };
    if (item.accessible)
        json["accessible"] = *item.accessible;
    if (item.access)
        json["access"] = *item.access;
    try {
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        // Service or account text that is not UTF-8.
        fail(errSecParam);
    }
}

// Malformed JSON, a missing field, a field of the wrong type and an empty file all end as
// errSecDecode. The fail calls inside the try block pass through its handler, since
// KeychainStatusError is not a JSON exception.
StoredItem decodeItem(const std::string& text, const ItemAddress& expected)
{
    try {
        auto json = nlohmann::json::parse(text);
        if (json.at("version").get<int>() != kItemFormatVersion ||
            json.at("class").get<std::string>() != kSecClassGenericPassword)
            fail(errSecDecode);
        StoredItem item;
        item.service = json.at("service").get<std::string>();
        item.account = json.at("account").get<std::string>();
        item.accessGroup = json.at("accessGroup").get<std::string>();
        // Catches a file that was copied or renamed to another item's name: its content must agree
        // with the address that led to it.
        if (item.service != expected.service || item.account != expected.account ||
            item.accessGroup != expected.accessGroup)
            fail(errSecDecode);
        if (json.contains("accessible"))
            item.accessible = json.at("accessible").get<std::string>();
        if (json.contains("access"))
            item.access = json.at("access").get<std::string>();
        auto encoded = QByteArray::fromStdString(json.at("data").get<std::string>());
        // Strict decoding: the default mode would skip invalid characters and return altered bytes
        // as though they were the stored value.
        auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            fail(errSecDecode);
        item.data.assign(decoded.decoded.begin(), decoded.decoded.end());
        return item;
    } catch (const nlohmann::json::exception&) {
        fail(errSecDecode);
    }
}

// One store, opened and locked for the duration of one call.
class OpenStore {
public:
    OpenStore(const std::filesystem::path& folder, bool dataProtection)
    {
        std::error_code error;
        // The error is not examined here because the open that follows fails if the parent folder
        // is unavailable. Only the keychain folder and the store inside it get the ownership and
        // mode checks.
        std::filesystem::create_directories(folder.parent_path(), error);
        FileDescriptor parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid())
            fail(errSecNotAvailable);
        auto root = openPrivateFolder(parent.get(), folder.filename().c_str());
        std::string storeName(dataProtection ? kDataProtectionStoreName : kLegacyStoreName);
        store_ = openPrivateFolder(root.get(), storeName.c_str());
        // The lock has a file of its own because item files are replaced by renaming, and a lock
        // on one would stay with the replaced file.
        lock_ =
            FileDescriptor(::openat(store_.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock_.valid())
            fail(errSecNotAvailable);
        int locked;
        do {
            // Waits until the lock is free, retrying when a signal interrupts. An flock lock
            // belongs to the open file description, and each OpenStore opens its own, so threads
            // of one process exclude each other just as processes do.
            locked = ::flock(lock_.get(), LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0)
            fail(errSecIO);
    }

    std::optional<StoredItem> read(const ItemAddress& address) const
    {
        auto name = itemFileName(address);
        FileDescriptor fd(::openat(store_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            // Only a missing file means there is no item. Other failures, such as a symbolic link
            // refused by O_NOFOLLOW, become errSecIO so that they are not mistaken for absence.
            if (errno == ENOENT)
                return std::nullopt;
            fail(errSecIO);
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            fail(errSecIO);
        std::string text;
        char buffer[8192];
        for (;;) {
            ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                fail(errSecIO);
            if (count == 0)
                break;
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return decodeItem(text, address);
    }

    // Writes the item's file atomically: a private temporary file, flushed, then renamed into place.
    // `replace` false refuses to overwrite (a file that appeared in between is a duplicate).
    void write(const ItemAddress& address, const StoredItem& item, bool replace) const
    {
        auto name = itemFileName(address);
        // Encoding comes before the temporary file is created, so text that cannot be encoded
        // fails without touching the store.
        auto bytes = encodeItem(item);
        auto temporary =
            "." + name + "." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".tmp";
        // The temporary file is created in the store folder itself, since a rename is atomic only
        // within one file system. The random UUID keeps its name apart from leftovers of earlier
        // writes.
        StagedFile staged(temporary, 0600, store_.get());
        std::error_code error = staged.creationError();
        if (!error)
            error = staged.write(bytes);
        if (!error)
            error = staged.sync();
        if (error)
            fail(errSecIO);
        error = replace ? staged.publish(name) : staged.publishExclusively(name);
        if (error)
            fail(error == std::errc::file_exists ? errSecDuplicateItem : errSecIO);
        ::fsync(store_.get());
    }

    // Works by name alone and never decodes the content, so an item whose file read rejects with
    // errSecDecode can still be deleted.
    bool remove(const ItemAddress& address) const
    {
        auto name = itemFileName(address);
        if (::unlinkat(store_.get(), name.c_str(), 0) == 0) {
            ::fsync(store_.get());
            return true;
        }
        if (errno == ENOENT)
            return false;
        fail(errSecIO);
    }

private:
    FileDescriptor store_;
    FileDescriptor lock_;
};

// A legacy item whose access list does not name this program can only be read after the user
// confirms. There is no one to ask here, so such a read fails; with interaction not allowed it fails
// with the status that says so.
OSStatus confirmationStatus(const StoredItem& item, const KeychainAttributes& query)
{
    // An item without an access value compares unequal to the constant and so needs no
    // confirmation.
    if (item.access != kSecAttrAccessConfirmationRequired)
        return errSecSuccess;
    auto context = attribute<std::shared_ptr<LAContext>>(query, kSecUseAuthenticationContext);
    // A null context pointer counts like an absent one, giving errSecAuthFailed.
    if (context && *context && (*context)->interactionNotAllowed)
        return errSecInteractionNotAllowed;
    return errSecAuthFailed;
}

// Turns the helpers' exceptions into the status the public calls return. By the time a handler
// runs, unwinding has destroyed the body's OpenStore and so released the lock.
template <class Body> OSStatus guarded(Body&& body)
{
    try {
        return body();
    } catch (const KeychainStatusError& error) {
        return error.status;
    } catch (const std::bad_alloc&) {
        return errSecIO;
    }
}

} // namespace

Keychain::Keychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

Keychain Keychain::shared()
{
    // Held while the folder is copied into the result. The returned Keychain keeps its own path,
    // so a later change of the override does not affect it.
    std::lock_guard lock(sharedFolderMutex());
    if (auto& folder = sharedFolderOverride())
        return Keychain(*folder);
    return Keychain(paths::appGroupContainer() / "Keychain");
}

Keychain::ScopedSharedFolder::ScopedSharedFolder(std::filesystem::path folder)
{
    std::lock_guard lock(sharedFolderMutex());
    // Remembers the override it replaces, so scopes can nest: with A and then B, ending B brings
    // back A, and ending A restores the state before both. They must end in reverse order.
    previous_ = std::exchange(sharedFolderOverride(), std::move(folder));
}

Keychain::ScopedSharedFolder::~ScopedSharedFolder()
{
    std::lock_guard lock(sharedFolderMutex());
    sharedFolderOverride() = std::move(previous_);
}

OSStatus Keychain::add(const KeychainAttributes& attributes) const
{
    // All attributes are checked before the store is opened, so a misuse returns errSecParam
    // without creating folders or waiting for the lock.
    return guarded([&] {
        requireOnlyKeys(attributes, {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrSynchronizable,
                                     kSecUseDataProtectionKeychain, kSecAttrAccessGroup, kSecAttrAccessible,
                                     kSecValueData, kSecAttrAccess});
        auto address = itemAddress(attributes, true);
        StoredItem item;
        item.accessGroup = address.accessGroup;
        item.service = address.service;
        item.account = address.account;
        item.accessible = attribute<std::string>(attributes, kSecAttrAccessible);
        item.access = attribute<std::string>(attributes, kSecAttrAccess);
        // The access marker is accepted only for legacy items and only with the confirmation
        // value.
        if (item.access && (address.dataProtection || *item.access != kSecAttrAccessConfirmationRequired))
            fail(errSecParam);
        // An item added without value data is stored with empty data.
        item.data = attribute<KeychainData>(attributes, kSecValueData).value_or(KeychainData{});
        OpenStore store(folder_, address.dataProtection);
        // The lock spans this check and the write, so two concurrent adds of one item cannot both
        // succeed. An existing file that cannot be decoded makes the add fail with errSecDecode
        // and is not overwritten.
        if (store.read(address))
            return errSecDuplicateItem;
        store.write(address, item, false);
        return errSecSuccess;
    });
}

OSStatus Keychain::copyMatching(const KeychainAttributes& query, KeychainMatch* result) const
{
    return guarded([&] {
        requireOnlyKeys(query, {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrSynchronizable,
                                kSecUseDataProtectionKeychain, kSecAttrAccessGroup, kSecReturnData,
                                kSecMatchLimit, kSecUseAuthenticationContext});
        // A missing limit means one match, which is also the most a fully named query can find.
        if (auto limit = attribute<std::string>(query, kSecMatchLimit); limit && *limit != kSecMatchLimitOne)
            fail(errSecParam);
        bool returnData = attribute<bool>(query, kSecReturnData).value_or(false);
        auto address = itemAddress(query, false);
        OpenStore store(folder_, address.dataProtection);
        auto item = store.read(address);
        if (!item)
            return errSecItemNotFound;
        KeychainMatch match;
        // Confirmation is needed only to hand out the data. A query without kSecReturnData learns
        // that the item exists and gets a match whose data is unset, which differs from data that
        // is present but empty.
        if (returnData) {
            if (auto status = confirmationStatus(*item, query); status != errSecSuccess)
                return status;
            match.data = std::move(item->data);
        }
        // The result may be null when only the status matters. It is assigned only on success, so
        // a failed call leaves the caller's object as it was.
        if (result)
            *result = std::move(match);
        return errSecSuccess;
    });
}

OSStatus Keychain::update(const KeychainAttributes& query, const KeychainAttributes& attributesToUpdate) const
{
    return guarded([&] {
        requireOnlyKeys(query,
                        {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrSynchronizable,
                         kSecUseDataProtectionKeychain, kSecAttrAccessGroup, kSecUseAuthenticationContext});
        requireOnlyKeys(attributesToUpdate, {kSecValueData, kSecAttrAccessible});
        auto data = attribute<KeychainData>(attributesToUpdate, kSecValueData);
        auto accessible = attribute<std::string>(attributesToUpdate, kSecAttrAccessible);
        auto address = itemAddress(query, false);
        OpenStore store(folder_, address.dataProtection);
        auto item = store.read(address);
        if (!item)
            return errSecItemNotFound;
        // Changing an item needs the same confirmation as reading its data, even when only the
        // accessibility is being updated.
        if (auto status = confirmationStatus(*item, query); status != errSecSuccess)
            return status;
        // Only the attributes given are replaced; the rest, including the access marker, are
        // written back as read. An empty update therefore rewrites the item unchanged and
        // succeeds.
        if (data)
            item->data = std::move(*data);
        if (accessible)
            item->accessible = std::move(accessible);
        store.write(address, *item, true);
        return errSecSuccess;
    });
}

OSStatus Keychain::remove(const KeychainAttributes& query) const
{
    return guarded([&] {
        // No authentication context is accepted here and no confirmation is checked, so a legacy
        // item whose data cannot be read can still be removed.
        requireOnlyKeys(query, {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrSynchronizable,
                                kSecUseDataProtectionKeychain, kSecAttrAccessGroup});
        auto address = itemAddress(query, false);
        OpenStore store(folder_, address.dataProtection);
        return store.remove(address) ? errSecSuccess : errSecItemNotFound;
    });
}

// This and the three calls below look up the shared keychain afresh each time, so a
// ScopedSharedFolder takes effect from the next call on.
OSStatus SecItemAdd(const KeychainAttributes& attributes)
{
    return Keychain::shared().add(attributes);
}

OSStatus SecItemCopyMatching(const KeychainAttributes& query, KeychainMatch* result)
{
    return Keychain::shared().copyMatching(query, result);
}

OSStatus SecItemUpdate(const KeychainAttributes& query, const KeychainAttributes& attributesToUpdate)
{
    return Keychain::shared().update(query, attributesToUpdate);
}

OSStatus SecItemDelete(const KeychainAttributes& query)
{
    return Keychain::shared().remove(query);
}

} // namespace tess
