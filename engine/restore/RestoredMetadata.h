#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Gives a restored item the metadata recorded for it and proves it by re-reading the item, as the
// Linux metadata profile records it: no birth time is set or compared (Linux cannot set one), a
// symbolic link's mode is neither set nor compared (there is no lchmod), file flags are the word 0,
// and the two POSIX ACL attributes travel as the ACL text, not as attributes.
namespace tess {

struct TessellariumFilesystemMetadataSnapshot {
    std::string itemDescription;
    bool isSymbolicLink = false;
    // What the item must be when the record is applied; an item of another kind (a link, or anything
    // swapped in for the restored one) is refused and left unchanged.
    enum class ItemKind { any, directory, regularFile };
    ItemKind expectedKind = ItemKind::any;
    std::optional<std::int64_t> modificationTimeNanoseconds;
    std::optional<std::int64_t> birthTimeNanoseconds;
    std::optional<std::uint32_t> ownerUserID;
    std::optional<std::uint32_t> ownerGroupID;
    std::optional<std::uint16_t> posixPermissions;
    std::optional<std::uint32_t> bsdFlags;
    bool hasExtendedAttributesMetadata = false;
    std::vector<BackupEngineSnapshotExtendedAttribute> extendedAttributes;
    bool hasACLMetadata = false;
    std::optional<std::string> aclText;
    // A process that may not give files away restores them as its own user: a refused ownership
    // change is then not an error, and an item owned by the process's user verifies. Such a process
    // also leaves out the security.* and trusted.* attributes, which need privilege to write.
    bool ownershipIsBestEffort = false;
    bool operator==(const TessellariumFilesystemMetadataSnapshot&) const = default;
};

// The recorded metadata that every entry form (a snapshot's, a Zira's, a Common Documents one) carries
// under the same names: times, owner, mode, flags, extended attributes and the ACL text. Ownership is
// best effort.
template <class Entry>
void copyRecordedMetadata(const Entry& entry, TessellariumFilesystemMetadataSnapshot& record)
{
    if (entry.hasModificationTimeMetadata)
        record.modificationTimeNanoseconds = entry.modificationTimeNanoseconds;
    record.birthTimeNanoseconds = entry.birthTimeNanoseconds;
    if (entry.hasOwnershipMetadata) {
        record.ownerUserID = entry.ownerUserID;
        record.ownerGroupID = entry.ownerGroupID;
    }
    if (entry.hasPOSIXPermissionsMetadata)
        record.posixPermissions = entry.posixPermissions;
    if (entry.hasBSDFlagsMetadata)
        record.bsdFlags = entry.bsdFlags;
    record.hasExtendedAttributesMetadata = entry.hasExtendedAttributesMetadata;
    record.extendedAttributes = entry.extendedAttributes;
    record.hasACLMetadata = entry.hasACLMetadata;
    record.aclText = recordedACLText(entry);
    record.ownershipIsBestEffort = true;
}

// The record of a snapshot entry; ownership is best effort.
TessellariumFilesystemMetadataSnapshot metadataSnapshotOfEntry(const BackupEngineSnapshotEntry& entry);

struct TessellariumMetadataApplyOutcome {
    // The recorded owner and group could not be given to the item (best effort only).
    bool ownershipNotApplied = false;
    // Recorded security.* or trusted.* attributes were left out (best effort only).
    bool privilegedAttributesNotApplied = false;
};

// Who reads the applied record back. `here`: the apply step itself, before it returns. `byTheCaller`: the
// caller's own verification of the same item, which comes next and before the item goes anywhere (the
// commit's check of a staged candidate, the flags step of a folder); reading everything back twice in a
// row found nothing the second reading would not.
enum class AppliedMetadataCheck { here, byTheCaller };

// Applies the record through descriptors opened under the item's parent without following a link:
// the item must be of the kind the record expects, and nothing outside it is ever changed.
TessellariumMetadataApplyOutcome
applyRestoredMetadata(const TessellariumFilesystemMetadataSnapshot& record, const std::filesystem::path& item,
                      AppliedMetadataCheck check = AppliedMetadataCheck::here);
// The same through `openFile`, a descriptor of a regular file the caller made at `item` and still holds
// (a candidate it has just written, before closing it): neither the file nor its folder is looked up
// again, and the descriptor stays open.
TessellariumMetadataApplyOutcome
applyRestoredMetadataThrough(int openFile, const TessellariumFilesystemMetadataSnapshot& record,
                             const std::filesystem::path& item,
                             AppliedMetadataCheck check = AppliedMetadataCheck::here);
// Gives a folder the restore made (one no entry records) the mode a plain mkdir would have given it,
// through the same descriptors.
void applyDefaultFolderMode(const std::filesystem::path& folder, mode_t mode);
void verifyRestoredMetadata(const TessellariumFilesystemMetadataSnapshot& record,
                            const std::filesystem::path& item, bool verifyFlags);
void restoreFileFlagsAndVerifyMetadata(const TessellariumFilesystemMetadataSnapshot& record,
                                       const std::filesystem::path& item);
// The same with the item's lstat already taken by the caller's own check of the same item, so that
// one look serves both.
void verifyRestoredMetadata(const TessellariumFilesystemMetadataSnapshot& record,
                            const std::filesystem::path& item, bool verifyFlags, const struct stat& status);
void restoreFileFlagsAndVerifyMetadata(const TessellariumFilesystemMetadataSnapshot& record,
                                       const std::filesystem::path& item, const struct stat& status);
// The same verification of a regular file read through `openFile` (its fstat is `status`), for a
// candidate that has no name yet; `item` names it in the errors.
void verifyRestoredMetadataThrough(int openFile, const TessellariumFilesystemMetadataSnapshot& record,
                                   const std::filesystem::path& item, bool verifyFlags,
                                   const struct stat& status);
// The flags step and the full verification of the file at `item` (its lstat is `status`), its attributes
// read through `openFile`, a descriptor of that very file.
void restoreFileFlagsAndVerifyMetadataThrough(int openFile,
                                              const TessellariumFilesystemMetadataSnapshot& record,
                                              const std::filesystem::path& item, const struct stat& status);
// The flags step and the checks that the file's status (`status`, its lstat at `item`) answers alone:
// owner, permissions, times. For a file whose attributes were read back and verified through the only
// descriptor that reached it, just before it took the name at `item`; a name gives the file no other
// attributes, so they are not read once more.
void restoreFileFlagsAndVerifyStatusMetadata(const TessellariumFilesystemMetadataSnapshot& record,
                                             const std::filesystem::path& item, const struct stat& status);

// Every attribute name the item carries (the ACL attributes included), ascending.
std::vector<std::string> listExtendedAttributeNames(const std::filesystem::path& item, bool noFollow);
std::string readExtendedAttributeValue(const std::string& name, const std::filesystem::path& item,
                                       bool noFollow);
std::optional<std::string> readAccessControlListText(const std::filesystem::path& item);
std::string normalizedAccessControlListText(std::string_view text);

// The time rule of verification: within 2 s inclusive; an overflowing difference never matches.
bool restoredTimeMatches(std::int64_t actualSeconds, std::int64_t actualNanoseconds, std::int64_t recorded);

// An attribute name that is never captured, removed, written or compared: the ACL attributes (they
// travel as ACL text) and the names the program's first platform manages itself.
bool isSystemManagedExtendedAttributeName(std::string_view name);

} // namespace tess
