#pragma once

#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumPayloadReference.h"
#include "engine/model/BackupEngineOptionalNanoseconds.h"
#include "engine/model/BackupEngineOptionalPackedText.h"
#include "engine/model/BackupEngineOptionalText.h"
#include "engine/model/BackupEngineRareFields.h"

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tess {

// A key of the program's own form, "payload_" and 32 lower-case hexadecimal digits, as its 128-bit
// number: held in sets of a tree's size, 16 bytes instead of a text and the node that holds it.
struct BackupEnginePackedPayloadKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // None for a key of any other form.
    static std::optional<BackupEnginePackedPayloadKey> of(std::string_view key);
    std::string text() const;
    // The text written into `out`, which has room for its 40 characters.
    void writeText(char* out) const;
    // Numbers order as their texts do: the digits are of one length and '0'-'9' come before 'a'-'f'.
    auto operator<=>(const BackupEnginePackedPayloadKey&) const = default;
};

// Payload keys held compactly, those of the program's own form packed, any other as its text.
class BackupEnginePayloadKeyList {
public:
    void add(std::string_view key);
    void add(const BackupEnginePackedPayloadKey& key) { packed_.push_back(key); }
    std::size_t size() const { return packed_.size() + others_.size(); }
    bool empty() const { return size() == 0; }
    // Each key's text, the packed ones first, each in the order it was added.
    void forEach(const std::function<void(const std::string&)>& each) const;
    // The keys as they are held, for a reader that takes the packed ones as numbers.
    std::span<const BackupEnginePackedPayloadKey> packedKeys() const { return packed_; }
    std::span<const std::string> otherKeys() const { return others_; }

private:
    std::vector<BackupEnginePackedPayloadKey> packed_;
    std::vector<std::string> others_;
};

// A set of payload keys held as BackupEnginePayloadKeyList holds them, in order and without repeats:
// the cached manifests' referenced keys stay in memory between passes, a tree's worth of them, at 16
// bytes a key instead of a text and a tree node. Keys are added, then `finish` orders them once;
// `contains` and `keys` read a finished set.
class BackupEnginePayloadKeySet {
public:
    void add(std::string_view key);
    void finish();
    bool contains(std::string_view key) const;
    std::size_t size() const { return packed_.size() + others_.size(); }
    bool empty() const { return size() == 0; }
    // Every key's text, for the few readers that need them all (compaction's keep list).
    std::set<std::string> keys() const;
    bool operator==(const BackupEnginePayloadKeySet&) const = default;

private:
    struct Packed {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        auto operator<=>(const Packed&) const = default;
    };
    std::vector<Packed> packed_;
    std::set<std::string, std::less<>> others_;
};

// Payload keys in their texts' order, without repeats, held as BackupEnginePayloadKeyList holds them
// and kept in order as keys come and go: the deferred cleanup's list takes a large tree's last
// package, a key a file, and keeps it through that package's upload, where a tree of texts would cost
// eight times as much.
class BackupEngineOrderedPayloadKeys {
public:
    // "payload_" and its 32 digits.
    static constexpr std::size_t kPackedTextBytes = 40;
    std::size_t size() const { return packed_.size() + others_.size(); }
    bool empty() const { return size() == 0; }
    bool contains(std::string_view key) const;
    // Adds the keys, each node freed as it is read; `added`, when given, gets those not held before.
    void insert(std::set<std::string> keys, BackupEnginePayloadKeyList* added = nullptr);
    // The same for a list, which may name a key more than once.
    void insert(BackupEnginePayloadKeyList keys, BackupEnginePayloadKeyList* added = nullptr);
    // Take the keys out; each returns how many were held.
    std::size_t erase(const BackupEnginePayloadKeyList& keys);
    std::size_t erase(const std::set<std::string>& keys);
    void clear();
    // Every key's text, for the few readers that need them all as a set (the cleanup's candidates).
    std::set<std::string> texts() const;
    // The keys' texts in their order, one at a time, for a writer that takes them that way.
    class Reader {
    public:
        explicit Reader(const BackupEngineOrderedPayloadKeys& keys);
        // The next key's text, valid until the next call; empty past the last key.
        std::string_view next();

    private:
        const BackupEngineOrderedPayloadKeys& keys_;
        std::size_t packed_ = 0;
        std::set<std::string, std::less<>>::const_iterator other_;
        std::array<char, kPackedTextBytes> text_{};
    };
    // The length of every key's text together.
    std::size_t textBytes() const;

private:
    std::size_t erasePacked(std::vector<BackupEnginePackedPayloadKey> gone);
    void insertPacked(std::vector<BackupEnginePackedPayloadKey> fresh, BackupEnginePayloadKeyList* added);

    std::vector<BackupEnginePackedPayloadKey> packed_;
    std::set<std::string, std::less<>> others_;
};

enum class BackupEngineSnapshotEntryKind : std::uint8_t { file, directory, symlink };
std::string_view rawValue(BackupEngineSnapshotEntryKind value);
std::optional<BackupEngineSnapshotEntryKind> backupEngineSnapshotEntryKind(std::string_view raw);

enum class TessellariumPayloadEncoding : std::uint8_t { raw, lzfse };
std::string_view rawValue(TessellariumPayloadEncoding value);
std::optional<TessellariumPayloadEncoding> tessellariumPayloadEncoding(std::string_view raw);

enum class BackupEngineSnapshotPublicationReason {
    thresholdReached,
    fullSlabBatchReady,
    scanBatchCapReached,
    scanQueueDrained,
    multipartFileCompleted,
    deadlineForced,
    manualForced,
};
std::string_view rawValue(BackupEngineSnapshotPublicationReason value);
std::optional<BackupEngineSnapshotPublicationReason>
backupEngineSnapshotPublicationReason(std::string_view raw);
// The words the publication progress texts put after "because".
std::string_view reasonText(BackupEngineSnapshotPublicationReason value);

// Why retention keeps a restore point; the retention subsystem decides, the summary only carries it.
enum class BackupEngineRetentionReason { latest, recent, daily, weekly, longTerm, deletedFiles };

struct BackupEngineSnapshotPayloadPart {
    std::string key;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::optional<TessellariumPayloadNamespace> payloadNamespace;
    bool operator==(const BackupEngineSnapshotPayloadPart&) const = default;
};

struct BackupEngineSnapshotExtendedAttribute {
    std::string name;
    std::string base64Value;
    bool operator==(const BackupEngineSnapshotExtendedAttribute&) const = default;
};

struct TessellariumSparseExtent {
    std::int64_t logicalOffset = 0;
    std::int64_t storedOffset = 0;
    std::int64_t length = 0;
    bool operator==(const TessellariumSparseExtent&) const = default;
};

struct TessellariumHardLinkIdentity {
    std::uint64_t deviceID = 0;
    std::uint64_t inode = 0;
    bool operator==(const TessellariumHardLinkIdentity&) const = default;
};

struct TessellariumHardLinkIdentityHash {
    std::size_t operator()(const TessellariumHardLinkIdentity& identity) const
    {
        return std::hash<std::uint64_t>()(identity.inode * 1000003u ^ identity.deviceID);
    }
};

// The longest entry path, hard-link primary path and link target a decoder takes: the file system's
// PATH_MAX.
inline constexpr std::size_t kMaximumEntryPathBytes = 4096;
// The longest text a manifest's decoder reads (a path, a link target, an extended attribute's Base64
// value, which the system keeps within 64 KiB of bytes, or a key): a longer one fails the decode before
// it has grown much past this, instead of being held whole (and copied) only to be refused.
inline constexpr std::size_t kMaximumManifestStringBytes = std::size_t{1} << 20;

// The members of a snapshot entry that nearly every entry of a tree lacks: an ACL's text, a link's
// target, a sparse file's extents, a hard link's identity and its primary path. An entry holds them
// in one block of their own, none while every one is empty, so that a tree's records carry one
// pointer for the five instead of one each.
struct BackupEngineSnapshotEntryRareFields {
    BackupEngineOptionalText aclText;
    BackupEngineOptionalText symlinkTarget;
    BackupEngineRareList<TessellariumSparseExtent> sparseExtents;
    BackupEngineRareValue<TessellariumHardLinkIdentity> hardLinkIdentity;
    BackupEngineOptionalText hardLinkPrimaryPath;

    bool empty() const noexcept
    {
        return !aclText && !symlinkTarget && sparseExtents.empty() && !hardLinkIdentity &&
               !hardLinkPrimaryPath;
    }
    bool operator==(const BackupEngineSnapshotEntryRareFields&) const = default;
};

// The block an entry keeps its rare members in: none, or the members on the heap. Two blocks are
// equal when their members are, whether or not either has been taken.
class BackupEngineSnapshotEntryRareBlock {
public:
    const BackupEngineSnapshotEntryRareFields& read() const noexcept { return fields_ ? *fields_ : none(); }
    bool held() const noexcept { return fields_.has_value(); }
    BackupEngineSnapshotEntryRareFields& edit()
    {
        if (!fields_)
            fields_ = BackupEngineSnapshotEntryRareFields{};
        return *fields_;
    }
    // Gives the block back once every member is empty.
    void tidy() noexcept
    {
        if (fields_ && fields_->empty())
            fields_.reset();
    }
    bool operator==(const BackupEngineSnapshotEntryRareBlock& other) const noexcept
    {
        return read() == other.read();
    }

private:
    static const BackupEngineSnapshotEntryRareFields& none() noexcept
    {
        static const BackupEngineSnapshotEntryRareFields empty;
        return empty;
    }
    BackupEngineRareValue<BackupEngineSnapshotEntryRareFields> fields_;
};

// A tree's every entry is held while a backup runs, so the record is laid out to be small: the lists
// that nearly every entry lacks are a pointer each (BackupEngineRareList), the rarer members one
// pointer together (BackupEngineSnapshotEntryRareFields, read and set through the functions named
// after them); the payload key and checksum are held as the numbers their digits spell
// (BackupEngineOptionalPackedText); and the small values sit in the room the optional values leave
// after their flags (each such value may share its record's words with the members after it), so
// that no word of the record is padding: 176 bytes where the members in their natural order took 240.
struct BackupEngineSnapshotEntry {
    std::string path;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    [[no_unique_address]] BackupEngineOptionalNanoseconds statusChangeTimeNanoseconds;
    BackupEngineSnapshotEntryKind kind = BackupEngineSnapshotEntryKind::file;
    TessellariumPayloadEncoding payloadEncoding = TessellariumPayloadEncoding::raw;
    bool hasModificationTimeMetadata = true;
    std::uint32_t ownerUserID = 0;
    [[no_unique_address]] BackupEngineOptionalNanoseconds birthTimeNanoseconds;
    bool hasOwnershipMetadata = true;
    std::uint16_t posixPermissions = 0;
    bool hasPOSIXPermissionsMetadata = true;
    bool hasBSDFlagsMetadata = true;
    bool hasExtendedAttributesMetadata = true;
    bool hasACLMetadata = true;
    [[no_unique_address]] BackupEngineOptionalPayloadKeyText payloadKey;
    std::uint32_t bsdFlags = 0;
    BackupEngineRareList<BackupEngineSnapshotExtendedAttribute> extendedAttributes;
    BackupEngineRareList<BackupEngineSnapshotPayloadPart> payloadParts;
    [[no_unique_address]] BackupEngineOptionalSHA256Text contentChecksumSHA256;
    std::uint32_t ownerGroupID = 0;
    std::int64_t storedSize = 0;

    // The rare members; a reader of an entry without them gets empty ones.
    const BackupEngineOptionalText& aclText() const noexcept { return rareFields().aclText; }
    const BackupEngineOptionalText& symlinkTarget() const noexcept { return rareFields().symlinkTarget; }
    const BackupEngineRareList<TessellariumSparseExtent>& sparseExtents() const noexcept
    {
        return rareFields().sparseExtents;
    }
    const BackupEngineRareValue<TessellariumHardLinkIdentity>& hardLinkIdentity() const noexcept
    {
        return rareFields().hardLinkIdentity;
    }
    const BackupEngineOptionalText& hardLinkPrimaryPath() const noexcept
    {
        return rareFields().hardLinkPrimaryPath;
    }
    const BackupEngineSnapshotEntryRareFields& rareFields() const noexcept { return rare_.read(); }
    // Setting an empty value takes no block; the block goes once every rare member is empty.
    void setAclText(BackupEngineOptionalText text)
    {
        setRare(&BackupEngineSnapshotEntryRareFields::aclText, std::move(text));
    }
    void setSymlinkTarget(BackupEngineOptionalText target)
    {
        setRare(&BackupEngineSnapshotEntryRareFields::symlinkTarget, std::move(target));
    }
    void setSparseExtents(BackupEngineRareList<TessellariumSparseExtent> extents)
    {
        setRare(&BackupEngineSnapshotEntryRareFields::sparseExtents, std::move(extents));
    }
    void setHardLinkIdentity(BackupEngineRareValue<TessellariumHardLinkIdentity> identity)
    {
        setRare(&BackupEngineSnapshotEntryRareFields::hardLinkIdentity, std::move(identity));
    }
    void setHardLinkPrimaryPath(BackupEngineOptionalText primaryPath)
    {
        setRare(&BackupEngineSnapshotEntryRareFields::hardLinkPrimaryPath, std::move(primaryPath));
    }

    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineSnapshotEntry();
    BackupEngineSnapshotEntry(const BackupEngineSnapshotEntry&);
    BackupEngineSnapshotEntry(BackupEngineSnapshotEntry&&) noexcept;
    BackupEngineSnapshotEntry& operator=(const BackupEngineSnapshotEntry&);
    BackupEngineSnapshotEntry& operator=(BackupEngineSnapshotEntry&&) noexcept;
    ~BackupEngineSnapshotEntry();

    bool operator==(const BackupEngineSnapshotEntry&) const;

    // The effective parts: the stored parts in offset order, or one part synthesized from payloadKey.
    std::vector<BackupEngineSnapshotPayloadPart> sortedPayloadParts() const;
    std::vector<std::string> payloadObjectKeys() const;
    // Keys of the effective parts in the backup namespace (or without one).
    std::vector<std::string> backupPayloadParts() const;
    // The reuse test of a freshly scanned entry (this) against the previous snapshot's entry.
    bool hasSameFilesystemIdentity(const BackupEngineSnapshotEntry& previous) const;
    BackupEngineSnapshotEntry replacingPayloadReferences(
        const std::unordered_map<TessellariumPayloadReference, TessellariumPayloadReference,
                                 TessellariumPayloadReferenceHash>& map) const;

private:
    template <class Value> void setRare(Value BackupEngineSnapshotEntryRareFields::*member, Value value)
    {
        const bool none = [&] {
            if constexpr (requires { value.empty(); })
                return value.empty();
            else
                return !value;
        }();
        if (none && !rare_.held())
            return;
        rare_.edit().*member = std::move(value);
        if (none)
            rare_.tidy();
    }

    BackupEngineSnapshotEntryRareBlock rare_;
};

// An entry's ACL text and link target, for code written once for a backup entry and for a record
// that holds them as members of its own.
template <class Entry> const auto& recordedACLText(const Entry& entry)
{
    if constexpr (requires { entry.aclText(); })
        return entry.aclText();
    else
        return entry.aclText;
}
template <class Entry> const auto& recordedSymlinkTarget(const Entry& entry)
{
    if constexpr (requires { entry.symlinkTarget(); })
        return entry.symlinkTarget();
    else
        return entry.symlinkTarget;
}

struct BackupEngineSnapshotManifest {
    static constexpr std::int64_t kCurrentVersion = 6;

    std::int64_t version = kCurrentVersion;
    std::chrono::system_clock::time_point capturedAt;
    std::chrono::system_clock::time_point createdAt;
    std::optional<BackupEngineSnapshotPublicationReason> publicationReason;
    std::vector<std::string> sourceRoots;
    std::vector<BackupEngineSnapshotEntry> entries;

    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineSnapshotManifest();
    BackupEngineSnapshotManifest(const BackupEngineSnapshotManifest&);
    BackupEngineSnapshotManifest(BackupEngineSnapshotManifest&&) noexcept;
    BackupEngineSnapshotManifest& operator=(const BackupEngineSnapshotManifest&);
    BackupEngineSnapshotManifest& operator=(BackupEngineSnapshotManifest&&) noexcept;
    ~BackupEngineSnapshotManifest();

    bool operator==(const BackupEngineSnapshotManifest&) const;

    BackupEngineSnapshotManifest replacingPayloadReferences(
        const std::unordered_map<TessellariumPayloadReference, TessellariumPayloadReference,
                                 TessellariumPayloadReferenceHash>& map) const;
};

struct BackupEngineDeletedFileRecoveryInfo {
    // Paths the next snapshot no longer holds.
    std::set<std::string> deletedPaths;
    std::int64_t deletedFileCount = 0;
    std::int64_t deletedFolderCount = 0;
    std::chrono::system_clock::time_point deletionDetectedAt;
    std::chrono::system_clock::time_point expiresAt;
    // Files the next snapshot holds in another version: this snapshot keeps their earlier version,
    // which is no deleted file.
    std::set<std::string> replacedPaths;
    bool operator==(const BackupEngineDeletedFileRecoveryInfo&) const = default;
};

// One row of the snapshot list; in memory only.
struct BackupEngineSnapshotSummary {
    std::string id;
    std::string manifestKey;
    std::chrono::system_clock::time_point capturedAt;
    std::chrono::system_clock::time_point createdAt;
    std::optional<BackupEngineSnapshotPublicationReason> publicationReason;
    std::int64_t entryCount = 0;
    std::int64_t fileCount = 0;
    std::uint64_t logicalBytesUsed = 0;
    std::optional<BackupEngineDeletedFileRecoveryInfo> deletedFileRecoveryInfo;
    BackupEngineRetentionReason retentionReason = BackupEngineRetentionReason::latest;
    bool isDeletionPending = false;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineSnapshotSummary();
    BackupEngineSnapshotSummary(const BackupEngineSnapshotSummary&);
    BackupEngineSnapshotSummary(BackupEngineSnapshotSummary&&) noexcept;
    BackupEngineSnapshotSummary& operator=(const BackupEngineSnapshotSummary&);
    BackupEngineSnapshotSummary& operator=(BackupEngineSnapshotSummary&&) noexcept;
    ~BackupEngineSnapshotSummary();

    bool operator==(const BackupEngineSnapshotSummary&) const;
};

// What retention compares to tell whether a file changed between snapshots; in memory only.
struct BackupEngineFilesystemPayloadIdentity {
    BackupEngineSnapshotEntryKind kind = BackupEngineSnapshotEntryKind::file;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    std::optional<std::int64_t> statusChangeTimeNanoseconds;
    std::optional<std::int64_t> birthTimeNanoseconds;
    bool operator==(const BackupEngineFilesystemPayloadIdentity&) const = default;
};

// Paths are compared and ordered as byte strings (see engine/README.md).
void sortEntriesByPath(std::vector<BackupEngineSnapshotEntry>& entries);

// One entry per distinct path, in order of first appearance, each the last entry seen for its path.
std::vector<BackupEngineSnapshotEntry>
indexSnapshotEntriesByPath(const std::vector<BackupEngineSnapshotEntry>& entries);
// The same entries as pointers into `entries`, for a reader that would only copy from the list.
std::vector<const BackupEngineSnapshotEntry*>
indexedSnapshotEntryPointers(const std::vector<BackupEngineSnapshotEntry>& entries);
bool snapshotManifestMatches(const std::vector<std::string>& sourceRoots,
                             const std::vector<BackupEngineSnapshotEntry>& entries,
                             const std::optional<BackupEngineSnapshotManifest>& saved);
// The same against a manifest held elsewhere (none: no match).
bool snapshotManifestMatches(const std::vector<std::string>& sourceRoots,
                             const std::vector<BackupEngineSnapshotEntry>& entries,
                             const BackupEngineSnapshotManifest* saved);
// Whether indexSnapshotEntriesByPath would make equal lists of the two, without making them.
bool snapshotEntriesMatch(const std::vector<BackupEngineSnapshotEntry>& entries,
                          const std::vector<BackupEngineSnapshotEntry>& other);

// "manifest_" ... ".json.lzfse", a safe key without "/" (and without "\").
bool isValidManifestKey(std::string_view key);

// The canonical JSON of a manifest, and its validating decoder (throws engine::EngineDecodingError).
std::vector<std::uint8_t> encodeBackupEngineSnapshotManifest(const BackupEngineSnapshotManifest& manifest);
// The same text handed to `write` a piece at a time, so that it can be compressed without being held whole.
void writeBackupEngineSnapshotManifest(const BackupEngineSnapshotManifest& manifest,
                                       const std::function<void(std::span<const std::uint8_t>)>& write);
// The same text with the `entryCount` entries `entryAt` gives (in that order) in place of the manifest's
// own, for a manifest whose entries are held in another form; each entry is read once, in order.
void writeBackupEngineSnapshotManifest(
    const BackupEngineSnapshotManifest& manifest, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::function<void(std::span<const std::uint8_t>)>& write);
// The same text with its entries' texts made side by side, a batch of `batchEntries` at a time, and
// handed to `write` in order: one writer over a large tree's entries was the whole of the manifest's
// encoding after its last upload while the compression beside it waited. `entryReader` makes a reader
// of the entries, answering entry i for ascending i from any start; each batch makes one and uses it on
// one thread, several at once. `startHelper` starts one helper beside the caller (the shared workers in
// the program); helpers never wait, and the caller makes any batch no helper took yet itself, so the
// text is made without a helper ever running. At most `batchesAhead` batches past the one being written
// are held. The bytes equal the writer's above.
struct ManifestEntryTextSideBySide {
    std::size_t batchEntries = 1024;
    std::size_t batchesAhead = 4;
    std::function<void(std::function<void()>)> startHelper;
};
void writeBackupEngineSnapshotManifestSideBySide(
    const BackupEngineSnapshotManifest& manifest, std::size_t entryCount,
    const std::function<std::function<const BackupEngineSnapshotEntry&(std::size_t)>()>& entryReader,
    const std::function<void(std::span<const std::uint8_t>)>& write,
    const ManifestEntryTextSideBySide& settings);
BackupEngineSnapshotManifest decodeBackupEngineSnapshotManifest(std::span<const std::uint8_t> bytes);
// The same, reading the text from `nextPiece` until it gives an empty piece, so that the text need not
// be held whole; what `nextPiece` throws comes out as it is.
BackupEngineSnapshotManifest
decodeBackupEngineSnapshotManifestPieces(const std::function<std::span<const std::uint8_t>()>& nextPiece);
std::vector<std::uint8_t> encodeBackupEngineSnapshotEntry(const BackupEngineSnapshotEntry& entry);
// The same decoding, handing each entry to `entry` as it is read instead of holding them: a hundred
// thousand entries are tens of MB, their paths a tenth of that. Answers the manifest's source roots when
// the whole decode would accept it as the text lies; none when the whole decode must say what it makes
// of it (entries out of path order are sorted there, anything else fails there), in which case `entry`
// may have seen part of it. A text that is not a manifest may also throw; the whole decode then says
// which of its failures comes first.
std::optional<std::vector<std::string>> readBackupEngineSnapshotManifestEntriesPieces(
    const std::function<std::span<const std::uint8_t>()>& nextPiece,
    const std::function<void(const BackupEngineSnapshotEntry&)>& entry);

} // namespace tess
