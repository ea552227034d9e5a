/*
 * Turns snapshot entries into compact byte records and back, so that a large tree's list takes
 * less memory than the entries themselves. `add` builds a record in a scratch buffer through
 * `Writer` and copies it whole into a large chunk; `read` walks the same bytes through `Cursor`.
 * No field is tagged in the record: a presence word says which optional values follow, so the two
 * methods must keep exactly the same field order. Paths are stored as what differs from the
 * preceding entry's path, which makes reading in order cheap and a jump to any index dearer.
 * `taking` packs a whole vector while giving its memory back, and `Reader` remembers the last
 * index to profit from sequential reads.
 */
#include "engine/model/BackupEnginePackedSnapshotEntries.h"

#include "core/TessellariumRuntimeCoordinationSnapshot.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tess {

namespace {

// A full path every this many entries: reading any entry reads at most this many path pieces.
constexpr std::size_t kPathRun = 16;
// Entries are gathered in blocks of this size (a larger entry gets a block of its own), so that the
// list never moves to a larger buffer as it grows.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// The packed records' pages go back every this many records (about 1 MiB of them).
constexpr std::size_t kReleasedRecords = 4096;
// A record's place is one 64-bit number: the chunk's index in the upper 24 bits, the byte offset
// within that chunk in the lower 40. Chunk 3 at offset 5 is `3 << 40 | 5`; shifting right by 40
// gives back 3 and the mask gives back 5.
constexpr unsigned kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

// Which of an entry's values follow its fixed ones.
enum Presence : std::uint32_t {
    // The first thirteen bits announce bytes that follow in the record. The numbers are written
    // and tested only within this process's packed form, by `add` and `read`, which must agree on
    // them.
    statusChangeTime = 1u << 0,
    birthTime = 1u << 1,
    extendedAttributes = 1u << 2,
    aclText = 1u << 3,
    symlinkTarget = 1u << 4,
    // A key, like the checksum below, has two bits because it can be held in two ways; at most one
    // of them is set, and neither means that there is no value.
    packedPayloadKey = 1u << 5,
    textPayloadKey = 1u << 6,
    payloadParts = 1u << 7,
    packedChecksum = 1u << 8,
    textChecksum = 1u << 9,
    sparseExtents = 1u << 10,
    hardLinkIdentity = 1u << 11,
    hardLinkPrimaryPath = 1u << 12,
    // From here on the bits are the entry's own flags: the bit is the whole value and no bytes
    // follow for it.
    modificationTimeMetadata = 1u << 13,
    ownershipMetadata = 1u << 14,
    posixPermissionsMetadata = 1u << 15,
    bsdFlagsMetadata = 1u << 16,
    extendedAttributesMetadata = 1u << 17,
    aclMetadata = 1u << 18,
};

// Appends values to a buffer it borrows. Constructing one empties that buffer but keeps its
// capacity, so packing entry after entry through the same scratch buffer soon stops allocating.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) { out_.clear(); }

    // Seven bits to a byte, lowest first, with the top bit set on all bytes but the last. 300
    // becomes 0xAC 0x02; a value below 128 takes one byte and a full 64-bit value takes ten.
    void unsignedNumber(std::uint64_t value)
    {
        while (value >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(value));
    }
    // Folds the sign into the lowest bit so that small negative numbers stay short too: 0, -1, 1,
    // -2 become 0, 1, 2, 3. Without it -1 would take ten bytes. The left shift is done unsigned so
    // that large values cannot overflow.
    void signedNumber(std::int64_t value)
    {
        unsignedNumber((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
    }
    void bytes(const void* data, std::size_t size)
    {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), begin, begin + size);
    }
    // The length goes first, so the text may hold any byte, zero included.
    void text(std::string_view value)
    {
        unsignedNumber(value.size());
        bytes(value.data(), value.size());
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Reads back what `Writer` wrote. It knows only its position and not where the record ends, so it
// has to start at a record's first byte and make its calls in the order of the writes.
class Cursor {
public:
    explicit Cursor(const std::uint8_t* at) : at_(at) {}

    std::uint64_t unsignedNumber()
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t byte = *at_++;
            // For 0xAC 0x02 the first byte gives 0x2C and the second adds 2 << 7, which makes 300
            // again.
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                return value;
        }
    }
    std::int64_t signedNumber()
    {
        const std::uint64_t value = unsignedNumber();
        // `~(value & 1) + 1` is zero for an even number and all ones for an odd one, so 3 becomes
        // 1 with every bit flipped, which is -2.
        return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
    }
    const std::uint8_t* bytes(std::size_t size)
    {
        const auto* begin = at_;
        at_ += size;
        return begin;
    }
    // The view points into the record itself and lasts only as long as the chunk that holds it;
    // `textCopy` is for fields that must own their text.
    std::string_view text()
    {
        const auto size = static_cast<std::size_t>(unsignedNumber());
        return {reinterpret_cast<const char*>(bytes(size)), size};
    }
    std::string textCopy()
    {
        const auto value = text();
        return std::string(value);
    }

private:
    const std::uint8_t* at_;
};

// A key or checksum: its digits when it has the packed form, else its text (the presence bits say which).
template <const BackupEnginePackedTextForm& Form>
void writeOptionalPackedText(Writer& out, const BackupEngineOptionalPackedText<Form>& text)
{
    if (const auto* digits = text.packedDigits())
        out.bytes(digits, Form.digitBytes);
    else if (const auto* spelled = text.unpackedText())
        out.text(*spelled);
}

// With neither flag set the target is reset, because the entry being filled may still hold the
// value of the one read before it.
template <const BackupEnginePackedTextForm& Form>
void readOptionalPackedText(Cursor& in, bool packed, bool spelled, BackupEngineOptionalPackedText<Form>& into)
{
    if (packed)
        into.assignPackedDigits(in.bytes(Form.digitBytes));
    else if (spelled)
        into = in.text();
    else
        into.reset();
}

// A list an entry rarely has: its count, then each item as `readOne` reads it.
template <class T, class ReadOne>
void readRareList(Cursor& in, bool present, BackupEngineRareList<T>& into, const ReadOne& readOne)
{
    into.clear();
    if (!present)
        return;
    // The items are new ones and not those of a reused entry, so a field that `readOne` leaves
    // alone keeps its default.
    std::vector<T> items(static_cast<std::size_t>(in.unsignedNumber()));
    for (auto& item : items)
        readOne(item);
    into = std::move(items);
}

// Counts equal leading bytes, not characters. A cut inside a multi-byte character does no harm,
// since `read` joins the same bytes again.
std::size_t sharedPrefix(std::string_view a, std::string_view b)
{
    const std::size_t most = std::min(a.size(), b.size());
    std::size_t shared = 0;
    while (shared < most && a[shared] == b[shared])
        ++shared;
    return shared;
}

} // namespace

BackupEnginePackedSnapshotEntries::BackupEnginePackedSnapshotEntries() = default;
BackupEnginePackedSnapshotEntries::BackupEnginePackedSnapshotEntries(
    BackupEnginePackedSnapshotEntries&&) noexcept = default;
BackupEnginePackedSnapshotEntries&
BackupEnginePackedSnapshotEntries::operator=(BackupEnginePackedSnapshotEntries&&) noexcept = default;
BackupEnginePackedSnapshotEntries::~BackupEnginePackedSnapshotEntries() = default;

// Leaves the caller's vector empty and without storage. The packed list keeps the original order:
// after the reversal the first entry is at the back and is packed first.
BackupEnginePackedSnapshotEntries
BackupEnginePackedSnapshotEntries::taking(std::vector<BackupEngineSnapshotEntry>& entries)
{
    BackupEnginePackedSnapshotEntries packed;
    packed.offsets_.reserve(entries.size());
    // Packed from the list's end after a reversal, so that the records already packed lie past the
    // list's size, where no record is alive, and their pages go back while the packing goes on. Packed
    // from the front, a million records (about 200 MiB) stayed whole beside the packed list as it grew
    // to about 150 MiB, the highest point of a large tree's publication.
    std::reverse(entries.begin(), entries.end());
    // This pointer stays good through the loop because `pop_back` does not reallocate the vector.
    const auto* storage = reinterpret_cast<const std::uint8_t*>(entries.data());
    std::size_t releasedFrom = entries.size();
    while (!entries.empty()) {
        packed.add(entries.back());
        entries.pop_back();
        // With 10000 entries the pages are released when 5904, 1808 and 0 are left. The range runs
        // from the end of the live records to where the previous release began, so it must be
        // computed after the `pop_back`.
        if (releasedFrom - entries.size() == kReleasedRecords || entries.empty()) {
            releaseReadPages({storage + entries.size() * sizeof(BackupEngineSnapshotEntry),
                              (releasedFrom - entries.size()) * sizeof(BackupEngineSnapshotEntry)});
            releasedFrom = entries.size();
        }
    }
    std::vector<BackupEngineSnapshotEntry>().swap(entries);
    std::vector<std::uint8_t>().swap(packed.scratch_);
    return packed;
}

// Appends one entry, whose index is the count of offsets before the call. The path depends on the
// entry added just before it, so records cannot be reordered or removed singly.
void BackupEnginePackedSnapshotEntries::add(const BackupEngineSnapshotEntry& entry)
{
    Writer out(scratch_);
    const bool runStarts = offsets_.size() % kPathRun == 0;
    // After "docs/a.txt", the path "docs/b.txt" is stored as 5 and "b.txt". The first entry of a
    // run stores 0 and its full path, so that `read` can start there.
    const std::size_t shared = runStarts ? 0 : sharedPrefix(previousPath_, entry.path);
    out.unsignedNumber(shared);
    out.text(std::string_view(entry.path).substr(shared));
    previousPath_ = entry.path;

    std::uint32_t presence = 0;
    const auto mark = [&presence](bool present, std::uint32_t bit) {
        if (present)
            presence |= bit;
    };
    mark(entry.statusChangeTimeNanoseconds.has_value(), statusChangeTime);
    mark(entry.birthTimeNanoseconds.has_value(), birthTime);
    mark(!entry.extendedAttributes.empty(), extendedAttributes);
    mark(entry.aclText().has_value(), aclText);
    mark(entry.symlinkTarget().has_value(), symlinkTarget);
    mark(entry.payloadKey.packedDigits() != nullptr, packedPayloadKey);
    mark(entry.payloadKey.unpackedText() != nullptr, textPayloadKey);
    mark(!entry.payloadParts.empty(), payloadParts);
    mark(entry.contentChecksumSHA256.packedDigits() != nullptr, packedChecksum);
    mark(entry.contentChecksumSHA256.unpackedText() != nullptr, textChecksum);
    mark(!entry.sparseExtents().empty(), sparseExtents);
    mark(entry.hardLinkIdentity().has_value(), hardLinkIdentity);
    mark(entry.hardLinkPrimaryPath().has_value(), hardLinkPrimaryPath);
    mark(entry.hasModificationTimeMetadata, modificationTimeMetadata);
    mark(entry.hasOwnershipMetadata, ownershipMetadata);
    mark(entry.hasPOSIXPermissionsMetadata, posixPermissionsMetadata);
    mark(entry.hasBSDFlagsMetadata, bsdFlagsMetadata);
    mark(entry.hasExtendedAttributesMetadata, extendedAttributesMetadata);
    mark(entry.hasACLMetadata, aclMetadata);
    // The presence word has to come before the optional values, since `read` decides from it which
    // of them to expect. The test that guards a value's bytes below must match the one that marked
    // its bit.
    out.unsignedNumber(presence);
    out.unsignedNumber(static_cast<std::uint64_t>(entry.kind));
    out.unsignedNumber(static_cast<std::uint64_t>(entry.payloadEncoding));
    out.signedNumber(entry.size);
    out.signedNumber(entry.modificationTimeNanoseconds);
    if (entry.statusChangeTimeNanoseconds)
        out.signedNumber(*entry.statusChangeTimeNanoseconds);
    if (entry.birthTimeNanoseconds)
        out.signedNumber(*entry.birthTimeNanoseconds);
    out.unsignedNumber(entry.ownerUserID);
    out.unsignedNumber(entry.ownerGroupID);
    out.unsignedNumber(entry.bsdFlags);
    out.unsignedNumber(entry.posixPermissions);
    out.signedNumber(entry.storedSize);
    if (!entry.extendedAttributes.empty()) {
        out.unsignedNumber(entry.extendedAttributes.size());
        for (const auto& attribute : entry.extendedAttributes) {
            out.text(attribute.name);
            out.text(attribute.base64Value);
        }
    }
    if (entry.aclText())
        out.text(*entry.aclText());
    if (entry.symlinkTarget())
        out.text(*entry.symlinkTarget());
    writeOptionalPackedText(out, entry.payloadKey);
    if (!entry.payloadParts.empty()) {
        out.unsignedNumber(entry.payloadParts.size());
        for (const auto& part : entry.payloadParts) {
            out.text(part.key);
            out.signedNumber(part.offset);
            out.signedNumber(part.size);
            // Shifted up by one so that 0 can stand for no namespace; `read` takes the one off
            // again.
            out.unsignedNumber(part.payloadNamespace ? static_cast<std::uint64_t>(*part.payloadNamespace) + 1
                                                     : 0);
        }
    }
    writeOptionalPackedText(out, entry.contentChecksumSHA256);
    if (!entry.sparseExtents().empty()) {
        out.unsignedNumber(entry.sparseExtents().size());
        for (const auto& extent : entry.sparseExtents()) {
            out.signedNumber(extent.logicalOffset);
            out.signedNumber(extent.storedOffset);
            out.signedNumber(extent.length);
        }
    }
    if (entry.hardLinkIdentity()) {
        out.unsignedNumber(entry.hardLinkIdentity()->deviceID);
        out.unsignedNumber(entry.hardLinkIdentity()->inode);
    }
    if (entry.hardLinkPrimaryPath())
        out.text(*entry.hardLinkPrimaryPath());

    const std::size_t size = scratch_.size();
    // A record is not split across chunks, so its bytes can be read in one run. Space left at a
    // chunk's end that is too small for the next record stays unused.
    if (chunks_.empty() || chunks_.back().capacity - chunks_.back().size < size) {
        // Keeps both halves of a place within their bits: a chunk index below 2^24 and an offset
        // below 2^40.
        if (chunks_.size() >= (std::size_t{1} << (64 - kOffsetBits)) || size > kOffsetMask)
            throw std::length_error("Too many snapshot entries to hold packed.");
        Chunk chunk;
        chunk.capacity = std::max(kChunkBytes, size);
        // The bytes are left uninitialised, since only the part below `chunk.size` is read. They
        // stay where they are when `chunks_` grows, because only the owning pointers move.
        chunk.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(chunk.capacity);
        chunks_.push_back(std::move(chunk));
    }
    auto& chunk = chunks_.back();
    std::memcpy(chunk.bytes.get() + chunk.size, scratch_.data(), size);
    // Takes the chunk's size before it is advanced below: that is where this record begins.
    offsets_.push_back((static_cast<std::uint64_t>(chunks_.size() - 1) << kOffsetBits) | chunk.size);
    chunk.size += size;
}

const std::uint8_t* BackupEnginePackedSnapshotEntries::bytesOf(std::size_t index) const
{
    const std::uint64_t place = offsets_[index];
    return chunks_[place >> kOffsetBits].bytes.get() + (place & kOffsetMask);
}

// Overwrites all the fields that a record carries, so one entry can be reused for many reads.
// `pathBefore` is the caller's promise that `into.path` still holds the path of entry `index - 1`;
// if it does not, the path comes out wrong without an error.
void BackupEnginePackedSnapshotEntries::read(std::size_t index, BackupEngineSnapshotEntry& into,
                                             bool pathBefore) const
{
    auto& path = into.path;
    if (!pathBefore || index % kPathRun == 0) {
        // The path is rebuilt from the last full one.
        path.clear();
        // For index 35 this replays entries 32, 33 and 34, and the common step below adds 35. At
        // the start of a run the loop does nothing.
        for (std::size_t from = index - index % kPathRun; from < index; ++from) {
            Cursor piece(bytesOf(from));
            path.resize(static_cast<std::size_t>(piece.unsignedNumber()));
            path.append(piece.text());
        }
    }
    Cursor in(bytesOf(index));
    // Cuts the preceding path down to the shared part before the new ending is appended.
    path.resize(static_cast<std::size_t>(in.unsignedNumber()));
    path.append(in.text());

    const auto presence = static_cast<std::uint32_t>(in.unsignedNumber());
    const auto has = [presence](std::uint32_t bit) { return (presence & bit) != 0; };
    into.kind = static_cast<BackupEngineSnapshotEntryKind>(in.unsignedNumber());
    into.payloadEncoding = static_cast<TessellariumPayloadEncoding>(in.unsignedNumber());
    into.size = in.signedNumber();
    into.modificationTimeNanoseconds = in.signedNumber();
    into.statusChangeTimeNanoseconds.reset();
    if (has(statusChangeTime))
        into.statusChangeTimeNanoseconds = in.signedNumber();
    into.birthTimeNanoseconds.reset();
    if (has(birthTime))
        into.birthTimeNanoseconds = in.signedNumber();
    into.ownerUserID = static_cast<std::uint32_t>(in.unsignedNumber());
    into.ownerGroupID = static_cast<std::uint32_t>(in.unsignedNumber());
    into.bsdFlags = static_cast<std::uint32_t>(in.unsignedNumber());
    into.posixPermissions = static_cast<std::uint16_t>(in.unsignedNumber());
    into.storedSize = in.signedNumber();
    into.hasModificationTimeMetadata = has(modificationTimeMetadata);
    into.hasOwnershipMetadata = has(ownershipMetadata);
    into.hasPOSIXPermissionsMetadata = has(posixPermissionsMetadata);
    into.hasBSDFlagsMetadata = has(bsdFlagsMetadata);
    into.hasExtendedAttributesMetadata = has(extendedAttributesMetadata);
    into.hasACLMetadata = has(aclMetadata);

    readRareList(in, has(extendedAttributes), into.extendedAttributes,
                 [&in](BackupEngineSnapshotExtendedAttribute& attribute) {
                     attribute.name = in.textCopy();
                     attribute.base64Value = in.textCopy();
                 });
    // Cleared before the presence test, as are the other optional values, so that nothing of the
    // previously read entry survives.
    into.setAclText(std::nullopt);
    if (has(aclText))
        into.setAclText(in.textCopy());
    into.setSymlinkTarget(std::nullopt);
    if (has(symlinkTarget))
        into.setSymlinkTarget(in.textCopy());
    readOptionalPackedText(in, has(packedPayloadKey), has(textPayloadKey), into.payloadKey);
    readRareList(in, has(payloadParts), into.payloadParts, [&in](BackupEngineSnapshotPayloadPart& part) {
        part.key = in.textCopy();
        part.offset = in.signedNumber();
        part.size = in.signedNumber();
        // Zero means that the part has no namespace, and the new part's field then keeps its
        // default.
        if (const auto space = in.unsignedNumber())
            part.payloadNamespace = static_cast<TessellariumPayloadNamespace>(space - 1);
    });
    readOptionalPackedText(in, has(packedChecksum), has(textChecksum), into.contentChecksumSHA256);
    {
        // Read into a list of its own because the entry takes its extents through a setter. An
        // absent list is handed over empty, which replaces the extents of the entry read before.
        BackupEngineRareList<TessellariumSparseExtent> extents;
        readRareList(in, has(sparseExtents), extents, [&in](TessellariumSparseExtent& extent) {
            extent.logicalOffset = in.signedNumber();
            extent.storedOffset = in.signedNumber();
            extent.length = in.signedNumber();
        });
        into.setSparseExtents(std::move(extents));
    }
    into.setHardLinkIdentity(std::nullopt);
    if (has(hardLinkIdentity)) {
        TessellariumHardLinkIdentity identity;
        identity.deviceID = in.unsignedNumber();
        identity.inode = in.unsignedNumber();
        into.setHardLinkIdentity(identity);
    }
    into.setHardLinkPrimaryPath(std::nullopt);
    if (has(hardLinkPrimaryPath))
        into.setHardLinkPrimaryPath(in.textCopy());
}

// Returns a reference to the reader's single entry, which the next call overwrites; a caller that
// needs two entries at once must copy the first.
const BackupEngineSnapshotEntry& BackupEnginePackedSnapshotEntries::Reader::operator()(std::size_t index)
{
    // Only a step to the very next index can reuse the path. Reading the same index again, going
    // back or skipping ahead rebuilds it from the start of the run.
    const bool next = hasLast_ && index == last_ + 1;
    entries_->read(index, entry_, next);
    last_ = index;
    hasLast_ = true;
    return entry_;
}

} // namespace tess
