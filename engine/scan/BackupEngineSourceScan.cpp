#include "engine/scan/BackupEngineSourceScan.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "platform/base/Crypto.h"
#include "platform/base/SerialExchangePlacement.h"
#include "platform/base/Utf8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace tess {

bool BackupEngineQueuedUpload::operator==(const BackupEngineQueuedUpload& other) const
{
    return sourcePath == other.sourcePath && readURL() == other.readURL() && payloadKey == other.payloadKey &&
           size == other.size && modificationTimeNanoseconds == other.modificationTimeNanoseconds &&
           statusChangeTimeNanoseconds == other.statusChangeTimeNanoseconds &&
           payloadParts == other.payloadParts && completedPayloadPartCount == other.completedPayloadPartCount;
}

std::vector<std::size_t> queuedUploadEntryPlaces(std::span<const BackupEngineQueuedUpload> queued,
                                                 const std::vector<BackupEngineWorkingEntry>& entries)
{
    std::vector<std::size_t> places(queued.size(), kNotAnEntry);
    if (entries.empty())
        return places;
    const auto first = reinterpret_cast<std::uintptr_t>(&entries.front().path);
    for (std::size_t k = 0; k < queued.size(); ++k) {
        const auto* path = queued[k].sourcePath.readFrom();
        if (!path)
            continue;
        // Found by its address: the record reads the path of an entry of this list.
        const auto offset = reinterpret_cast<std::uintptr_t>(path) - first;
        const auto place = offset / sizeof(BackupEngineWorkingEntry);
        if (offset % sizeof(BackupEngineWorkingEntry) != 0 || place >= entries.size() ||
            &entries[place].path != path)
            throw std::logic_error("A queued upload reads a path outside the working entries.");
        places[k] = place;
    }
    return places;
}

namespace fs = std::filesystem;
using Profile = TessellariumLinuxMetadataProfile;

void BackupEngineSourceScanCancellationToken::requestCancellation()
{
    std::lock_guard lock(lock_);
    cancellationRequested_ = true;
}

bool BackupEngineSourceScanCancellationToken::cancellationRequested() const
{
    std::lock_guard lock(lock_);
    return cancellationRequested_;
}

void BackupEngineSourceScanCancellationToken::throwIfCancellationRequested() const
{
    if (cancellationRequested())
        throw BackupEngineError::plain(BackupEngineError::Kind::sourceScanStopped);
}

std::string payloadKeyOf(const UUID& uuid)
{
    // Written in place: a scan makes one for every new file.
    static constexpr std::string_view prefix = "payload_";
    static constexpr char digits[] = "0123456789abcdef";
    std::string key(prefix.size() + 2 * uuid.bytes.size(), '\0');
    std::copy(prefix.begin(), prefix.end(), key.begin());
    std::size_t at = prefix.size();
    for (const auto byte : uuid.bytes) {
        key[at++] = digits[byte >> 4];
        key[at++] = digits[byte & 0x0f];
    }
    return key;
}

namespace {

// Fresh random identifiers for one scan pass, drawn from the secure random source in batches: each
// draw costs the random source's own checks (a system call among them), which a per-file draw pays
// twice for every new file.
class ScanIdentifierSource {
public:
    UUID next()
    {
        if (used_ == buffer_.size()) {
            crypto::fillRandom(buffer_);
            used_ = 0;
        }
        UUID uuid;
        std::memcpy(uuid.bytes.data(), buffer_.data() + used_, uuid.bytes.size());
        used_ += uuid.bytes.size();
        uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
        uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
        return uuid;
    }

private:
    std::array<std::uint8_t, 16 * 128> buffer_{};
    std::size_t used_ = buffer_.size();
};

} // namespace

BackupEnginePayloadKeyLookup::BackupEnginePayloadKeyLookup(const std::set<std::string>& keys)
    : BackupEnginePayloadKeyLookup({&keys})
{
}

namespace {

std::size_t keyCount(std::initializer_list<const std::set<std::string>*> keySets)
{
    std::size_t total = 0;
    for (const auto* keys : keySets)
        if (keys)
            total += keys->size();
    return total;
}

bool packedKeyBefore(const BackupEnginePackedPayloadKey& a, const BackupEnginePackedPayloadKey& b)
{
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

} // namespace

BackupEnginePayloadKeyLookup::BackupEnginePayloadKeyLookup(
    std::initializer_list<const std::set<std::string>*> keySets,
    std::shared_ptr<const BackupEnginePayloadKeySet> alsoKeys)
    : alsoKeys_(std::move(alsoKeys))
{
    packed_.reserve(keyCount(keySets));
    addAll(keySets);
    finish();
}

BackupEnginePayloadKeyLookup::BackupEnginePayloadKeyLookup(
    const BackupEnginePayloadKeyList& listed, std::initializer_list<const std::set<std::string>*> keySets)
{
    packed_.reserve(listed.packedKeys().size() + keyCount(keySets));
    packed_.insert(packed_.end(), listed.packedKeys().begin(), listed.packedKeys().end());
    for (const auto& key : listed.otherKeys())
        others_.insert(key);
    addAll(keySets);
    finish();
}

void BackupEnginePayloadKeyLookup::addAll(std::initializer_list<const std::set<std::string>*> keySets)
{
    bool inOrder = std::is_sorted(packed_.begin(), packed_.end(), packedKeyBefore);
    for (const auto* keys : keySets) {
        if (!keys)
            continue;
        const auto before = static_cast<std::ptrdiff_t>(packed_.size());
        for (const auto& key : *keys) {
            if (const auto value = Packed::of(key))
                packed_.push_back(*value);
            else
                others_.insert(key);
        }
        // A set's keys of this form come in their numbers' order (their texts differ only in digits of
        // one length), so each set merges into the keys before it instead of the whole list being sorted.
        inOrder = inOrder && std::is_sorted(packed_.begin() + before, packed_.end(), packedKeyBefore);
        if (inOrder)
            std::inplace_merge(packed_.begin(), packed_.begin() + before, packed_.end(), packedKeyBefore);
    }
}

void BackupEnginePayloadKeyLookup::finish()
{
    // A listing in key order (the daemon's) is merged with the sets as they come; any other is sorted here.
    if (!std::is_sorted(packed_.begin(), packed_.end(), packedKeyBefore))
        std::sort(packed_.begin(), packed_.end(), packedKeyBefore);
    // A key in two lists is kept once; the room it took is given back only when it is worth a copy.
    packed_.erase(std::unique(packed_.begin(), packed_.end()), packed_.end());
    if (packed_.capacity() - packed_.size() > packed_.size() / 16)
        packed_.shrink_to_fit();
    // About eight keys a run, at most 65,536 runs: the table of runs stays small beside the keys.
    unsigned runBits = 1;
    while (runBits < 16 && (std::size_t{1} << runBits) * 8 < packed_.size())
        ++runBits;
    runShift_ = 64 - runBits;
    runStarts_.assign((std::size_t{1} << runBits) + 1, 0);
    std::size_t place = 0;
    for (std::size_t run = 0; run + 1 < runStarts_.size(); ++run) {
        runStarts_[run] = place;
        while (place < packed_.size() && runOf(packed_[place]) == run)
            ++place;
    }
    runStarts_.back() = packed_.size();
}

bool BackupEnginePayloadKeyLookup::contains(std::string_view key) const
{
    const auto value = Packed::of(key);
    if (!value)
        return others_.contains(std::string(key)) || (alsoKeys_ && alsoKeys_->contains(key));
    const std::size_t run = runOf(*value);
    const auto end = packed_.begin() + static_cast<std::ptrdiff_t>(runStarts_[run + 1]);
    const auto found = std::lower_bound(packed_.begin() + static_cast<std::ptrdiff_t>(runStarts_[run]), end,
                                        *value, packedKeyBefore);
    if (found != end && *found == *value)
        return true;
    return alsoKeys_ && alsoKeys_->contains(key);
}

namespace {

std::string standardizedPath(const fs::path& path)
{
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The target of the link `name` in the folder open at `folder` (AT_FDCWD: `name` is its path).
std::string readLinkTarget(int folder, const char* name)
{
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t length = ::readlinkat(folder, name, buffer.data(), buffer.size());
        if (length < 0)
            throw std::system_error(errno, std::generic_category());
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void appendWorkingEntry(BackupEngineSourceScanAccumulator& accumulator, BackupEngineSnapshotEntry entry)
{
    accumulator.workingEntries.push_back({std::move(entry)});
}

// The entry's payload object keys (`payloadObjectKeys`) without copying them: the stored parts' keys,
// or the single payload key.
bool hasPayloadObjectKeys(const BackupEngineSnapshotEntry& entry)
{
    return !entry.payloadParts.empty() || entry.payloadKey.has_value();
}

template <class Test> bool everyPayloadObjectKey(const BackupEngineSnapshotEntry& entry, const Test& test)
{
    if (!entry.payloadParts.empty())
        return std::all_of(entry.payloadParts.begin(), entry.payloadParts.end(),
                           [&](const BackupEngineSnapshotPayloadPart& part) { return test(part.key); });
    return !entry.payloadKey || test(*entry.payloadKey);
}

bool isListedPayloadKey(const std::set<std::string>* keys, const BackupEnginePayloadKeyLookup* index,
                        const std::string& key)
{
    if (index)
        return index->contains(key);
    return keys && keys->contains(key);
}

void copyPayloadFields(BackupEngineSnapshotEntry& target, const BackupEngineSnapshotEntry& from)
{
    target.payloadKey = from.payloadKey;
    target.payloadParts = from.payloadParts;
    target.contentChecksumSHA256 = from.contentChecksumSHA256;
    target.payloadEncoding = from.payloadEncoding;
    target.storedSize = from.storedSize;
    target.setSparseExtents(from.sparseExtents());
}

// The fields the decision fills (the payload) as the read leaves them: raw, stored at its size.
bool hasReadPayloadFields(const BackupEngineSnapshotEntry& entry)
{
    return !entry.payloadKey && entry.payloadParts.empty() && !entry.contentChecksumSHA256 &&
           entry.payloadEncoding == TessellariumPayloadEncoding::raw && entry.storedSize == entry.size &&
           entry.sparseExtents().empty();
}

void restoreReadPayloadFields(BackupEngineSnapshotEntry& entry)
{
    entry.payloadKey.reset();
    entry.payloadParts.clear();
    entry.contentChecksumSHA256.reset();
    entry.payloadEncoding = TessellariumPayloadEncoding::raw;
    entry.storedSize = entry.size;
    entry.setSparseExtents({});
}

// True, and the read item held as its entry in the newest snapshot, when the decision would make it
// exactly that entry: a folder or link equal to it; a file equal to it but for the payload the reuse
// copies from it. Hard links are left to the list: their rules read their places in it.
bool holdAsUnchanged(const BackupEngineSourceScanInputs& inputs,
                     BackupEngineSourceScanAccumulator& accumulator, BackupEngineSnapshotEntry& read,
                     std::size_t& near)
{
    if (!inputs.newestSnapshotEntries || read.hardLinkIdentity() || read.hardLinkPrimaryPath())
        return false;
    const auto* prior = inputs.newestSnapshotEntries->find(read.path, near);
    if (!prior || prior->kind != read.kind)
        return false;
    bool same = false;
    if (read.kind != BackupEngineSnapshotEntryKind::file) {
        same = read == *prior;
    } else if (hasReadPayloadFields(read) && hasPayloadObjectKeys(*prior)) {
        copyPayloadFields(read, *prior);
        same = read == *prior;
        restoreReadPayloadFields(read);
    }
    if (same)
        accumulator.unchangedItems.push_back({accumulator.workingEntries.size(), prior});
    return same;
}

// The item as it was read, from the entry it was held as.
BackupEngineSnapshotEntry readItemOf(const BackupEngineSnapshotEntry& held)
{
    BackupEngineSnapshotEntry read = held;
    if (read.kind == BackupEngineSnapshotEntryKind::file)
        restoreReadPayloadFields(read);
    return read;
}

// The undecided unchanged items go back into the working list as they were read, each at its place,
// so that the decision takes them in walk order as if they had never been held apart.
void restoreUndecidedUnchangedItems(BackupEngineSourceScanAccumulator& accumulator)
{
    auto& items = accumulator.unchangedItems;
    const std::size_t first = accumulator.decidedUnchangedCount;
    if (first == items.size())
        return;
    auto& entries = accumulator.workingEntries;
    const std::size_t restored = items.size() - first;
    const std::size_t oldSize = entries.size();
    entries.resize(oldSize + restored);
    std::size_t from = oldSize;
    std::size_t to = oldSize + restored;
    for (std::size_t item = items.size(); item > first; --item) {
        const auto& held = items[item - 1];
        while (from > held.before)
            entries[--to] = std::move(entries[--from]);
        entries[--to] = readItemOf(*held.entry);
    }
    // The places of the files read at another URL move by the restored items before them.
    std::size_t before = first;
    for (auto& [place, url] : accumulator.readLiveURLs) {
        while (before < items.size() && items[before].before <= place)
            ++before;
        place += before - first;
    }
    items.resize(first);
}

} // namespace

namespace {

// Where an item is read: `name` in the folder open at `folder`, whose path is `path` (AT_FDCWD: `name`
// is the path itself). A walk that holds each folder open reads its items by name, and the kernel does
// not walk every component of every item's path again.
struct ItemPlace {
    int folder = AT_FDCWD;
    const char* name = nullptr;
    const char* path = nullptr;
};

ItemPlace placeAt(const std::string& path)
{
    return {AT_FDCWD, path.c_str(), path.c_str()};
}

// The item's entry from its status, read already, and its attributes, read here. The entry takes its
// path from `livePath`, which is left as it is when the read fails or the item is of no kind recorded.
std::optional<BackupEngineSnapshotEntry> sourceEntryOf(std::string& livePath, const ItemPlace& place,
                                                       const Profile::ItemStatus& status)
{
    BackupEngineSnapshotEntry entry;
    switch (status.type) {
    case Profile::ObjectType::regularFile:
        entry.kind = BackupEngineSnapshotEntryKind::file;
        break;
    case Profile::ObjectType::directory:
        entry.kind = BackupEngineSnapshotEntryKind::directory;
        break;
    case Profile::ObjectType::symlink:
        entry.kind = BackupEngineSnapshotEntryKind::symlink;
        break;
    case Profile::ObjectType::other:
        return std::nullopt;
    }
    entry.size = status.size;
    entry.modificationTimeNanoseconds = status.modificationTimeNanoseconds;
    if (status.statusChangeTimeNanoseconds > 0)
        entry.statusChangeTimeNanoseconds = status.statusChangeTimeNanoseconds;
    if (status.birthTimeNanoseconds && *status.birthTimeNanoseconds > 0)
        entry.birthTimeNanoseconds = status.birthTimeNanoseconds;
    entry.ownerUserID = status.ownerUserID;
    entry.ownerGroupID = status.ownerGroupID;
    entry.posixPermissions = static_cast<std::uint16_t>(status.mode & 07777);
    entry.bsdFlags = 0;
    auto attributes = Profile::readAttributeMetadataAt(place.folder, place.name, place.path,
                                                       entry.kind != BackupEngineSnapshotEntryKind::symlink);
    entry.extendedAttributes = std::move(attributes.extendedAttributes);
    entry.setAclText(std::move(attributes.aclText));
    if (entry.kind == BackupEngineSnapshotEntryKind::symlink)
        entry.setSymlinkTarget(readLinkTarget(place.folder, place.name));
    entry.payloadEncoding = TessellariumPayloadEncoding::raw;
    entry.storedSize = status.size;
    if (entry.kind == BackupEngineSnapshotEntryKind::file && status.linkCount > 1)
        entry.setHardLinkIdentity(TessellariumHardLinkIdentity{status.deviceID, status.inode});
    entry.path = std::move(livePath);
    return entry;
}

} // namespace

std::optional<BackupEngineSnapshotEntry> readStandardizedSourceEntry(const std::string& livePath,
                                                                     const fs::path& scanPath)
{
    std::string path = livePath;
    const std::string scan = scanPath.string();
    return sourceEntryOf(path, placeAt(scan), Profile::readItemStatusAt(AT_FDCWD, scan.c_str()));
}

namespace {

// A folder item's path joined with one of its names, as path's operator/ joins them.
std::string joinedPath(const std::string& folder, const std::string& name)
{
    std::string joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined = folder;
    if (!joined.empty() && joined.back() != '/')
        joined += '/';
    joined += name;
    return joined;
}

// The standardized path of a folder's child: a name from a listing is never empty, "." or "..", and
// has no '/', so joining it to a standardized absolute folder path is already standard (and is what
// joinedPath gives).
std::string standardizedChildPath(const std::string& standardizedFolder, const std::string& folderURL,
                                  const std::string& name)
{
    if (standardizedFolder.empty() || standardizedFolder.front() != '/')
        return standardizedPath(joinedPath(folderURL, name));
    return joinedPath(standardizedFolder, name);
}

struct FolderRead;

// One item as it was read for the walk, before the walk takes it in: its paths, and what the read found
// (the exclusion that leaves it out, or its entry, or the error the walk stops at). The live path is
// the entry's once it has one; the other two paths are empty where they are the live path, as for
// nearly every item.
struct ReadItem {
    std::string livePath;
    std::string liveURL;
    std::string scanPath;
    std::optional<std::string> exclusion;
    std::optional<BackupEngineSnapshotEntry> entry;
    std::exception_ptr error;
    // For a folder that is read: its items, read by whoever comes to it first.
    std::shared_ptr<FolderRead> folder;

    const std::string& path() const { return entry ? entry->path : livePath; }
};

// A folder's items in ascending byte order of their names (those whose names are not UTF-8 left out,
// each with its warning), or the error its listing met. Its paths are its own copies: the walk moves
// the folder's entry away while the folder may still be being read.
struct FolderRead {
    enum State { waiting, reading, read };
    std::string livePath;
    std::string liveURL;
    std::string scanPath;
    std::atomic<int> state{waiting};
    std::vector<ReadItem> items;
    std::vector<std::string> warnings;
    std::exception_ptr error;

    const std::string& url() const { return liveURL.empty() ? livePath : liveURL; }
    const std::string& scan() const { return scanPath.empty() ? livePath : scanPath; }
};

// What reading an item needs of the scan; the same for every reader.
struct ItemReader {
    const BackupEngineSourceExclusionContext* exclusionContext = nullptr;
    std::optional<std::uint64_t> rootDevice;
    const BackupEngineSourceScanCancellationToken* cancellationToken = nullptr;
    // Set when the walk ends before the readers do (it failed or was stopped): what they read is of
    // no use then.
    const std::atomic<bool>* abandoned = nullptr;

    bool cancelled() const
    {
        return (abandoned && abandoned->load(std::memory_order_relaxed)) ||
               (cancellationToken && cancellationToken->cancellationRequested());
    }
};

// Reads one item into `item`, as the walk used to read it where it met it: the exclusions first (with
// its device when its own status could be read at its live path), then its entry; every failure is
// kept as the error the walk raises there.
void readItem(const ItemReader& reader, ReadItem& item, bool isRoot, const ItemPlace& place)
{
    try {
        // Where the item is read at its own path, its status is read once, before the exclusions, and
        // serves both them and its entry. A status that cannot be read leaves it to the reading below,
        // after the exclusions, so an excluded item that vanished is still only skipped.
        std::optional<Profile::ItemStatus> status;
        if (item.scanPath.empty() && isCanonicalAbsolutePath(item.livePath)) {
            try {
                status = Profile::readItemStatusAt(place.folder, place.name);
            } catch (const std::system_error&) {
            }
        }
        if (reader.exclusionContext) {
            if (auto reason =
                    exclusionReason(item.livePath, isRoot, reader.rootDevice, *reader.exclusionContext,
                                    status ? std::optional<std::uint64_t>(status->deviceID) : std::nullopt)) {
                item.exclusion = std::move(reason);
                return;
            }
        }
        const std::string& livePath = item.livePath;
        try {
            item.entry = sourceEntryOf(
                item.livePath, place, status ? *status : Profile::readItemStatusAt(place.folder, place.name));
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory ||
                error.code() == std::errc::not_a_directory) {
                // The root is read first: when it is not there, the protected folder itself is missing,
                // which no rescan mends until the person puts it back or removes it.
                if (isRoot)
                    throw BackupEngineError::protectedFolderGone(livePath);
                throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, livePath);
            }
            throw BackupEngineError::stageFailed("Source entry read for " + livePath,
                                                 systemReasonText(error.code()) + ".");
        } catch (const std::exception& error) {
            throw BackupEngineError::stageFailed("Source entry read for " + livePath, error.what());
        }
        if (item.entry && item.entry->kind == BackupEngineSnapshotEntryKind::directory) {
            auto folder = std::make_shared<FolderRead>();
            folder->livePath = item.entry->path;
            folder->liveURL = item.liveURL;
            folder->scanPath = item.scanPath;
            item.folder = std::move(folder);
        }
    } catch (...) {
        item.error = std::current_exception();
    }
}

// Lists the folder and reads each of its items, through the folder held open where the items' scan
// paths lie in the folder the listing names.
void readFolder(const ItemReader& reader, FolderRead& folder)
{
    try {
        if (reader.cancelled())
            throw BackupEngineError::plain(BackupEngineError::Kind::sourceScanStopped);
        const std::string& url = folder.url();
        const std::string& scan = folder.scan();
        std::unique_ptr<DIR, int (*)(DIR*)> listing(nullptr, &::closedir);
        std::vector<std::string> names;
        try {
            const int descriptor = ::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
            if (descriptor < 0)
                throw std::system_error(errno, std::generic_category());
            listing.reset(::fdopendir(descriptor));
            if (!listing) {
                const int error = errno;
                ::close(descriptor);
                throw std::system_error(error, std::generic_category());
            }
            errno = 0;
            while (const dirent* item = ::readdir(listing.get())) {
                const std::string_view name = item->d_name;
                if (name != "." && name != "..")
                    names.emplace_back(name);
                errno = 0;
            }
            if (errno != 0)
                throw std::system_error(errno, std::generic_category());
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory ||
                error.code() == std::errc::not_a_directory)
                throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup,
                                                  folder.livePath);
            throw BackupEngineError::stageFailed("Directory enumeration for " + folder.livePath,
                                                 systemReasonText(error.code()) + ".");
        }
        std::sort(names.begin(), names.end());
        const bool absolute = !folder.livePath.empty() && folder.livePath.front() == '/';
        const bool urlIsLive = folder.liveURL.empty() && absolute;
        const bool scanIsLive = folder.scanPath.empty() && absolute;
        // The items are read by name in the listed folder only where their scan paths lie in it.
        const int atFolder = scan == url ? ::dirfd(listing.get()) : AT_FDCWD;
        folder.items.reserve(names.size());
        std::size_t count = 0;
        for (const auto& name : names) {
            if (++count % 256 == 0 && reader.cancelled())
                throw BackupEngineError::plain(BackupEngineError::Kind::sourceScanStopped);
            // Every path the backup records travels as UTF-8 text (the manifest, the journals, the
            // window), so a name in another encoding cannot be kept: it is left out and said so, and the
            // rest of the folder is backed up.
            if (!isWellFormedUtf8(name)) {
                folder.warnings.push_back("Skipped " + joinedPath(folder.livePath, utf8Repaired(name)) +
                                          ": its name is not valid UTF-8, so a backup cannot record it. "
                                          "Rename it to back it up.");
                continue;
            }
            ReadItem& item = folder.items.emplace_back();
            item.livePath = standardizedChildPath(folder.livePath, url, name);
            if (!urlIsLive) {
                item.liveURL = joinedPath(url, name);
                if (item.liveURL == item.livePath)
                    item.liveURL.clear();
            }
            if (!scanIsLive) {
                item.scanPath = standardizedChildPath(scan, scan, name);
                if (item.scanPath == item.livePath)
                    item.scanPath.clear();
            }
            const std::string& itemScan = item.scanPath.empty() ? item.livePath : item.scanPath;
            readItem(reader, item, false,
                     atFolder == AT_FDCWD ? placeAt(itemScan)
                                          : ItemPlace{atFolder, name.c_str(), itemScan.c_str()});
        }
    } catch (...) {
        folder.error = std::current_exception();
    }
}

// The folders a walk meets, read on a few threads beside it, in the order the walk comes to them
// (depth first, the last-listed folder first), while the walk takes the items in where it always did.
// A folder no reader has taken yet when the walk comes to it is read by the walk itself. The readers
// stay at most `kItemsAhead` items ahead of the walk, so that a large tree is not held twice over.
class FolderReaders {
public:
    static constexpr std::int64_t kItemsAhead = 16384;

    FolderReaders(const ItemReader& reader, unsigned threadCount) : reader_(reader), threadCount_(threadCount)
    {
        reader_.abandoned = &abandoned_;
    }
    ~FolderReaders()
    {
        abandoned_.store(true, std::memory_order_relaxed);
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }
    FolderReaders(const FolderReaders&) = delete;
    FolderReaders& operator=(const FolderReaders&) = delete;

    // Returns once the folder is read, having read it here when no reader had taken it.
    void ensureRead(FolderRead& folder)
    {
        if (claim(folder)) {
            read(folder);
            return;
        }
        if (folder.state.load(std::memory_order_acquire) == FolderRead::read)
            return;
        std::unique_lock lock(lock_);
        done_.wait(lock, [&] { return folder.state.load(std::memory_order_acquire) == FolderRead::read; });
    }

    // The walk took in one item that a folder's read had read.
    void tookIn()
    {
        if (ahead_.fetch_sub(1, std::memory_order_acq_rel) == kItemsAhead + 1) {
            std::lock_guard lock(lock_);
            work_.notify_all();
        }
    }

private:
    static bool claim(FolderRead& folder)
    {
        int expected = FolderRead::waiting;
        return folder.state.compare_exchange_strong(expected, FolderRead::reading, std::memory_order_acq_rel);
    }

    void read(FolderRead& folder)
    {
        readFolder(reader_, folder);
        ahead_.fetch_add(static_cast<std::int64_t>(folder.items.size()), std::memory_order_acq_rel);
        std::size_t found = 0;
        {
            std::lock_guard lock(lock_);
            if (!folder.error) {
                // In listing order: the walk comes to the last one first, and readers take the newest first.
                for (auto& item : folder.items) {
                    if (item.folder && threadCount_ > 0) {
                        queue_.push_back(item.folder);
                        ++found;
                    }
                }
            }
            folder.state.store(FolderRead::read, std::memory_order_release);
            if (found > 0 && threads_.empty())
                startThreads();
        }
        done_.notify_all();
        if (found == 1)
            work_.notify_one();
        else if (found > 1)
            work_.notify_all();
    }

    // Under the lock.
    void startThreads()
    {
        try {
            for (unsigned k = 0; k < threadCount_; ++k)
                threads_.push_back(startThreadOutsideHold([this] { run(); }));
        } catch (const std::system_error&) {
            // Fewer readers, or none: the walk reads what no reader takes.
        }
    }

    void run()
    {
        while (true) {
            std::shared_ptr<FolderRead> next;
            {
                std::unique_lock lock(lock_);
                work_.wait(lock, [&] {
                    return stopping_ ||
                           (!queue_.empty() && ahead_.load(std::memory_order_acquire) <= kItemsAhead);
                });
                if (stopping_)
                    return;
                next = std::move(queue_.back());
                queue_.pop_back();
            }
            if (claim(*next))
                read(*next);
        }
    }

    ItemReader reader_;
    const unsigned threadCount_;
    std::atomic<bool> abandoned_{false};
    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable done_;
    // Folders met and not yet taken (or taken by the walk meanwhile), the newest last.
    std::vector<std::shared_ptr<FolderRead>> queue_;
    bool stopping_ = false;
    // Items read and not yet taken in by the walk.
    std::atomic<std::int64_t> ahead_{0};
    std::vector<std::thread> threads_;
};

// Readers beside the walk: one processor is the walk's own, and a few more are enough to keep the walk
// fed with a tree's metadata (each item costs a few system calls and no more).
unsigned folderReaderCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int processors = 0;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        processors = CPU_COUNT(&allowed);
    else
        processors = static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp(processors - 1, 0, 3));
}

} // namespace

void readSourceDirectory(const BackupEngineSourceScanInputs& inputs,
                         BackupEngineSourceScanAccumulator& accumulator)
{
    const auto checkCancellation = [&] {
        if (inputs.cancellationToken)
            inputs.cancellationToken->throwIfCancellationRequested();
    };
    const ItemReader reader{inputs.exclusionContext, inputs.rootDevice, inputs.cancellationToken.get(),
                            nullptr};
    // Paths travel as text: a path object per item splits its components again on every join.
    ReadItem root;
    root.livePath = standardizedPath(inputs.liveRootURL);
    root.liveURL = inputs.liveRootURL.string();
    if (root.liveURL == root.livePath)
        root.liveURL.clear();
    root.scanPath = standardizedPath(inputs.scanRootURL);
    if (root.scanPath == root.livePath)
        root.scanPath.clear();
    // The items waiting on the walk, the next last; each lies in a folder of `open` (or is the root).
    std::vector<ReadItem*> stack{&root};
    // The folders whose items are on the stack, each with the stack's size before its items: a folder
    // is let go once the walk has taken in all of its items.
    struct OpenFolder {
        std::shared_ptr<FolderRead> folder;
        std::size_t stackBase = 0;
    };
    std::vector<OpenFolder> open;
    // Last, so that its readers are stopped before the folders they read go.
    FolderReaders readers(reader, folderReaderCount());
    auto& progress = accumulator.progress;
    std::size_t nearNewest = BackupEngineReuseEntries::kNowhere;
    while (!stack.empty()) {
        while (!open.empty() && stack.size() <= open.back().stackBase)
            open.pop_back();
        ReadItem& item = *stack.back();
        stack.pop_back();
        checkCancellation();
        const bool isRoot = &item == &root;
        progress.visitedItemCount += 1;
        progress.currentPath = item.path();
        const auto now = std::chrono::steady_clock::now();
        if (progress.visitedItemCount == 1 || progress.visitedItemCount % 64 == 0 ||
            now - accumulator.lastProgressReportAt >= std::chrono::milliseconds(200)) {
            if (inputs.progress)
                inputs.progress(progress);
            accumulator.lastProgressReportAt = now;
        }
        if (isRoot)
            readItem(reader, root, true, placeAt(root.scanPath.empty() ? root.livePath : root.scanPath));
        else
            readers.tookIn();
        if (item.exclusion) {
            if (isRoot)
                throw BackupEngineError::stageFailed("Source root", "Rejected " + item.livePath + ": " +
                                                                        *item.exclusion + ".");
            accumulator.warnings.push_back({"Skipped " + item.livePath + ": " + *item.exclusion + "."});
            continue;
        }
        if (item.error)
            std::rethrow_exception(item.error);
        if (!item.entry) {
            accumulator.warnings.push_back({"Skipped unsupported filesystem object: " + item.livePath});
            continue;
        }
        auto& read = *item.entry;
        const auto kind = read.kind;
        // A file where the last backup had the protected folder is the folder gone too: taken for the
        // root, it would count every file the folder held as deleted.
        if (isRoot && kind == BackupEngineSnapshotEntryKind::file) {
            for (const auto* earlier : {inputs.newestSnapshotEntries, inputs.previousEntriesByPath}) {
                const auto* before = earlier ? earlier->find(read.path) : nullptr;
                if (before && before->kind == BackupEngineSnapshotEntryKind::directory)
                    throw BackupEngineError::protectedFolderGone(read.path);
            }
        }
        if (kind == BackupEngineSnapshotEntryKind::file)
            progress.visitedFileCount += 1;
        else if (kind == BackupEngineSnapshotEntryKind::directory)
            progress.visitedDirectoryCount += 1;
        if (kind != BackupEngineSnapshotEntryKind::directory) {
            // Only a file may be read again later, by its upload; its path usually names it already.
            if (kind == BackupEngineSnapshotEntryKind::file && !item.liveURL.empty())
                accumulator.readLiveURLs.emplace_back(accumulator.workingEntries.size(), std::move(item.liveURL));
            else if (holdAsUnchanged(inputs, accumulator, read, nearNewest))
                continue;
            appendWorkingEntry(accumulator, std::move(read));
            continue;
        }
        auto folder = std::move(item.folder);
        if (!holdAsUnchanged(inputs, accumulator, read, nearNewest))
            appendWorkingEntry(accumulator, std::move(read));
        checkCancellation();
        readers.ensureRead(*folder);
        if (folder->error)
            std::rethrow_exception(folder->error);
        for (auto& warning : folder->warnings)
            accumulator.warnings.push_back({std::move(warning)});
        open.push_back({folder, stack.size()});
        for (auto& child : folder->items)
            stack.push_back(&child);
    }
}

void decideSourceDirectoryRead(const BackupEngineSourceScanInputs& inputs,
                               BackupEngineSourceScanAccumulator& accumulator)
{
    const auto checkCancellation = [&] {
        if (inputs.cancellationToken)
            inputs.cancellationToken->throwIfCancellationRequested();
    };
    ScanIdentifierSource identifiers;
    std::size_t nearPrevious = BackupEngineReuseEntries::kNowhere;
    const auto available = [&](const std::string& key) {
        return isListedPayloadKey(inputs.availablePayloadKeys, inputs.availablePayloadKeyIndex, key);
    };
    const auto counted = [&](const std::string& key) {
        return isListedPayloadKey(inputs.countedPayloadKeys, inputs.countedPayloadKeyIndex, key);
    };
    // The unchanged items stay their entries when the reuse rule below keeps every one of them (each
    // file's entry is the one the rule finds for its path, and its payloads are all stored); the
    // counts are then those the rule gives. Otherwise they go back into the list and are decided
    // there, in walk order.
    {
        auto& items = accumulator.unchangedItems;
        bool allReused = true;
        for (std::size_t item = accumulator.decidedUnchangedCount; allReused && item < items.size(); ++item) {
            checkCancellation();
            const auto& entry = *items[item].entry;
            if (entry.kind != BackupEngineSnapshotEntryKind::file)
                continue;
            allReused = inputs.previousEntriesByPath &&
                        inputs.previousEntriesByPath->find(entry.path, nearPrevious) == &entry &&
                        everyPayloadObjectKey(entry, available);
        }
        if (allReused) {
            for (std::size_t item = accumulator.decidedUnchangedCount; item < items.size(); ++item) {
                const auto& entry = *items[item].entry;
                if (entry.kind != BackupEngineSnapshotEntryKind::file)
                    continue;
                if (inputs.countsEveryReuse || everyPayloadObjectKey(entry, counted)) {
                    accumulator.metrics.reusedPayloadFileCount += 1;
                    accumulator.metrics.reusedPayloadBytesUsed +=
                        static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size));
                }
            }
            accumulator.decidedUnchangedCount = items.size();
        } else {
            restoreUndecidedUnchangedItems(accumulator);
        }
        nearPrevious = BackupEngineReuseEntries::kNowhere;
    }
    auto& entries = accumulator.workingEntries;
    // At most every file read is queued: room for them all at once spares the queue's moves as it grows
    // (room never filled is never touched).
    std::size_t files = 0;
    for (std::size_t index = accumulator.decidedEntryCount; index < entries.size(); ++index)
        files += entries[index].kind == BackupEngineSnapshotEntryKind::file ? 1 : 0;
    accumulator.queuedUploads.reserve(accumulator.queuedUploads.size() + files);
    std::size_t nextLiveURL = 0;
    for (std::size_t index = accumulator.decidedEntryCount; index < entries.size(); ++index) {
        checkCancellation();
        std::string liveURL;
        if (nextLiveURL < accumulator.readLiveURLs.size() && accumulator.readLiveURLs[nextLiveURL].first == index)
            liveURL = std::move(accumulator.readLiveURLs[nextLiveURL++].second);
        BackupEngineSnapshotEntry& entry = entries[index];
        if (entry.kind != BackupEngineSnapshotEntryKind::file)
            continue;
        const std::uint64_t countedSize = static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size));
        if (entry.hardLinkIdentity()) {
            const auto primary = accumulator.hardLinkPrimaries.find(*entry.hardLinkIdentity());
            if (primary != accumulator.hardLinkPrimaries.end()) {
                const auto& primaryEntry = entries[primary->second];
                copyPayloadFields(entry, primaryEntry);
                entry.setSymlinkTarget(std::nullopt);
                entry.setHardLinkPrimaryPath(primaryEntry.path);
                accumulator.metrics.reusedPayloadFileCount += 1;
                accumulator.metrics.reusedPayloadBytesUsed += countedSize;
                continue;
            }
        }
        bool reused = false;
        if (inputs.previousEntriesByPath && !inputs.previousEntriesByPath->empty()) {
            const auto* previous = inputs.previousEntriesByPath->find(entry.path, nearPrevious);
            if (previous != nullptr && previous->kind == BackupEngineSnapshotEntryKind::file &&
                entry.hasSameFilesystemIdentity(*previous)) {
                const auto& prior = *previous;
                if (hasPayloadObjectKeys(prior) && everyPayloadObjectKey(prior, available)) {
                    copyPayloadFields(entry, prior);
                    entry.setHardLinkPrimaryPath(std::nullopt);
                    reused = true;
                    if (inputs.countsEveryReuse || everyPayloadObjectKey(prior, counted)) {
                        accumulator.metrics.reusedPayloadFileCount += 1;
                        accumulator.metrics.reusedPayloadBytesUsed += countedSize;
                    }
                }
            }
        }
        if (!reused) {
            // Both records pack the key from its text: the entry's packed key is not spelled out again.
            const std::string key = payloadKeyOf(identifiers.next());
            entry.payloadKey = key;
            accumulator.queuedUploads.push_back({BackupEngineExactText::readingFrom(entry.path),
                                                 liveURL == entry.path ? std::string() : std::move(liveURL),
                                                 key,
                                                 entry.size,
                                                 entry.modificationTimeNanoseconds,
                                                 entry.statusChangeTimeNanoseconds,
                                                 {},
                                                 0});
        }
        if (entry.hardLinkIdentity())
            accumulator.hardLinkPrimaries[*entry.hardLinkIdentity()] = index;
    }
    accumulator.decidedEntryCount = entries.size();
    accumulator.readLiveURLs.clear();
}

std::shared_ptr<const BackupEngineSnapshotManifest>
joinUnchangedItems(BackupEngineSourceScanAccumulator& accumulator)
{
    auto& items = accumulator.unchangedItems;
    items.resize(accumulator.decidedUnchangedCount);
    auto snapshot = std::move(accumulator.unchangedItemsSnapshot);
    accumulator.unchangedItemsSnapshot.reset();
    if (items.empty())
        return nullptr;
    // The snapshot's entries ascend by path in its list, so its whole list, each entry once, is its
    // entries' addresses in that list's order with none left out.
    const auto& all = snapshot->entries;
    bool whole = accumulator.workingEntries.empty() && items.size() == all.size();
    for (std::size_t index = 0; whole && index < items.size(); ++index)
        whole = items[index].entry == &all[index];
    if (!whole && accumulator.workingEntries.empty() && items.size() == all.size()) {
        std::vector<const BackupEngineSnapshotEntry*> held(items.size());
        for (std::size_t index = 0; index < items.size(); ++index)
            held[index] = items[index].entry;
        std::sort(held.begin(), held.end());
        whole = true;
        for (std::size_t index = 0; whole && index < held.size(); ++index)
            whole = held[index] == &all[index];
    }
    if (whole) {
        items = {};
        accumulator.decidedUnchangedCount = 0;
        return snapshot;
    }
    accumulator.workingEntries.reserve(accumulator.workingEntries.size() + items.size());
    for (const auto& item : items)
        accumulator.workingEntries.push_back(*item.entry);
    items = {};
    accumulator.decidedUnchangedCount = 0;
    return nullptr;
}

} // namespace tess
