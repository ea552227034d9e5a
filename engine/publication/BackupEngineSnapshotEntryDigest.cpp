/*
 * Condenses a snapshot entry into a fixed-size digest, so that two copies of an entry can be
 * compared without keeping either. One hasher takes the path alone and a second takes the whole
 * entry, path included, field by field. Each field ends up as 64-bit words that update two running
 * lanes, so the result depends on the order of the fields as well as on their values.
 */
#include "engine/publication/BackupEngineSnapshotEntryDigest.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tess {

namespace {

// Two multiply-and-fold lanes with different constants over 64-bit words. Every value goes in with
// its length or presence first, so that no two different field sequences feed the same words.
class EntryHasher {
public:
    void word(std::uint64_t value)
    {
        // The order of these two lines matters: the low lane mixes in the high lane's new value,
        // and the shift binds tighter than the exclusive or.
        high_ = fold((high_ ^ value) * 0x9E3779B97F4A7C15ull);
        low_ = fold((low_ + value) * 0xC2B2AE3D27D4EB4Full) ^ high_ >> 7;
    }

    void text(std::string_view value)
    {
        // The length tells apart texts that the zero padding below would make equal, such as "a"
        // and "a" followed by a zero byte. An 11-byte text feeds three words: 11, its first 8
        // bytes, and its last 3 bytes with zeros in the rest.
        word(value.size());
        std::size_t offset = 0;
        for (; offset + 8 <= value.size(); offset += 8) {
            std::uint64_t chunk = 0;
            // Copying the bytes avoids an unaligned read; the word takes the machine's own byte
            // order.
            std::memcpy(&chunk, value.data() + offset, 8);
            word(chunk);
        }
        if (offset < value.size()) {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, value.data() + offset, value.size() - offset);
            word(chunk);
        }
    }

    template <class T> void number(T value)
    {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
        word(static_cast<std::uint64_t>(value));
    }

    // A std::optional of a number or an enumeration, or a BackupEngineOptionalNanoseconds.
    template <class Optional> void optionalNumber(const Optional& value)
    {
        word(value.has_value());
        if (value)
            number(*value);
    }

    // A std::optional<std::string>, a BackupEngineOptionalText or a BackupEngineOptionalPackedText.
    template <class OptionalText> void optionalText(const OptionalText& value)
    {
        // An absent text feeds a single 0, while a present but empty one feeds 1 and then its
        // length 0.
        word(value.has_value());
        if (value)
            text(*value);
    }

    std::uint64_t high() const { return fold(high_ * 0xFF51AFD7ED558CCDull); }
    std::uint64_t low() const { return fold(low_ * 0xC4CEB9FE1A85EC53ull); }

private:
    // A product carries changes only towards its high bits, so the shifts bring those back down to
    // the low ones.
    static std::uint64_t fold(std::uint64_t value) { return value ^ (value >> 29) ^ (value >> 47); }

    std::uint64_t high_ = 0x243F6A8885A308D3ull;
    std::uint64_t low_ = 0x13198A2E03707344ull;
};

// An entry that gains a field needs it in the digest below too: a change the digest did not see would
// never reach the journal.
static_assert(sizeof(BackupEngineSnapshotEntry) == 176, "every field of the entry goes into its digest");

} // namespace

BackupEngineSnapshotEntryDigest backupEngineSnapshotEntryDigest(const BackupEngineSnapshotEntry& entry)
{
    EntryHasher path;
    path.text(entry.path);

    EntryHasher all;
    all.text(entry.path);
    all.number(entry.kind);
    all.number(entry.size);
    all.number(entry.modificationTimeNanoseconds);
    all.optionalNumber(entry.statusChangeTimeNanoseconds);
    all.optionalNumber(entry.birthTimeNanoseconds);
    all.number(entry.ownerUserID);
    all.number(entry.ownerGroupID);
    all.number(entry.posixPermissions);
    all.number(entry.bsdFlags);
    // Each flag has its own bit, so one word holds all six: modification time and ACL metadata
    // alone give 1 + 32 = 33.
    all.number((entry.hasModificationTimeMetadata ? 1u : 0u) | (entry.hasOwnershipMetadata ? 2u : 0u) |
               (entry.hasPOSIXPermissionsMetadata ? 4u : 0u) | (entry.hasBSDFlagsMetadata ? 8u : 0u) |
               (entry.hasExtendedAttributesMetadata ? 16u : 0u) | (entry.hasACLMetadata ? 32u : 0u));
    all.number(entry.extendedAttributes.size());
    for (const auto& attribute : entry.extendedAttributes) {
        all.text(attribute.name);
        all.text(attribute.base64Value);
    }
    all.optionalText(entry.aclText());
    all.optionalText(entry.symlinkTarget());
    all.optionalText(entry.payloadKey);
    // The count marks where the list ends, so a part cannot be mistaken for the fields that follow
    // it.
    all.number(entry.payloadParts.size());
    for (const auto& part : entry.payloadParts) {
        all.text(part.key);
        all.number(part.offset);
        all.number(part.size);
        all.optionalNumber(part.payloadNamespace);
    }
    all.optionalText(entry.contentChecksumSHA256);
    all.number(entry.payloadEncoding);
    all.number(entry.storedSize);
    all.number(entry.sparseExtents().size());
    for (const auto& extent : entry.sparseExtents()) {
        all.number(extent.logicalOffset);
        all.number(extent.storedOffset);
        all.number(extent.length);
    }
    all.word(entry.hardLinkIdentity().has_value());
    if (entry.hardLinkIdentity()) {
        all.number(entry.hardLinkIdentity()->deviceID);
        all.number(entry.hardLinkIdentity()->inode);
    }
    all.optionalText(entry.hardLinkPrimaryPath());
    // The path digest is one lane of its own hasher, 64 bits, and stays the same when other fields
    // change.
    return {all.high(), all.low(), path.high()};
}

} // namespace tess
