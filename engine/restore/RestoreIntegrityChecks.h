#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>

// A restored item is accepted only when it proves to be what its snapshot entry recorded.
namespace tess {

struct TessellariumFilesystemMetadataSnapshot;

// SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in 1 MiB chunks. A file
// that cannot be opened or read throws std::system_error; a partial digest is never returned.
std::string sha256HexOfFile(const std::filesystem::path& file);

// What a restore knows of a file it wrote: the SHA-256 of the bytes as they were written, and which
// file took them (device, inode, size and modification time, read once its metadata was applied).
struct RestoredFileProof {
    std::string sha256;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;

    // The file's identity now, beside the digest of what went into it.
    static RestoredFileProof of(const std::filesystem::path& item, std::string sha256);
    // The same from a status the caller just read of the file (through the descriptor it wrote it by).
    static RestoredFileProof of(const struct stat& status, std::string sha256);
    bool describes(const struct stat& status) const;
};

// Size (from lstat, so a link has its own size), then the checksum when one was recorded. With a proof
// for the very file at `item` (same identity, untouched since), its digest stands for reading the file
// again; any other file is read and hashed.
void verifyRestoredFileIntegrity(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& item,
                                 const RestoredFileProof* proof = nullptr);

// The link's text against the expected target, then the entry's metadata.
void verifyRestoredSymbolicLinkForCommit(const std::filesystem::path& item, const std::string& expectedTarget,
                                         const BackupEngineSnapshotEntry& entry,
                                         const std::filesystem::path& finalDestination);

// Integrity, then the entry's metadata.
void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& item,
                                  const std::filesystem::path& finalDestination,
                                  const RestoredFileProof* proof = nullptr);

// The same check of the item, where `openFile` (when not -1) is a descriptor open for reading on the
// file the restore wrote: when the item proves to be that very file (its device and inode), its bytes
// and attributes are read through the descriptor rather than by the path once more.
void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& item,
                                  const std::filesystem::path& finalDestination,
                                  const RestoredFileProof* proof, int openFile);

// The same with the item's lstat (`status`) and the descriptor's own fstat (`opened`) already read by
// the caller: a descriptor's file keeps its device and inode, so neither is read again. With
// `attributesVerified`, the caller verified the file's attributes through `openFile` while nothing
// else could reach the file (an unnamed candidate before its first name): where the item proves to be
// that file, its status is checked again and its attributes are not read once more.
void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& item,
                                  const std::filesystem::path& finalDestination,
                                  const RestoredFileProof* proof, int openFile, const struct stat& status,
                                  const struct stat& opened, bool attributesVerified = false);

// The same with `record`, the entry's metadata record as metadataSnapshotOfEntry gives it: a file's
// restore builds it once for all of its checks (each build copies the path and the recorded
// attributes).
void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry,
                                  const TessellariumFilesystemMetadataSnapshot& record,
                                  const std::filesystem::path& item,
                                  const std::filesystem::path& finalDestination,
                                  const RestoredFileProof* proof, int openFile, const struct stat& status,
                                  const struct stat& opened, bool attributesVerified = false);

// The same check of a regular file through `openFile`, a descriptor open for reading and writing (a
// candidate that has no name yet); `item` names it in the errors.
void verifyRestoredEntryForCommitThrough(const BackupEngineSnapshotEntry& entry, int openFile,
                                         const std::filesystem::path& item,
                                         const RestoredFileProof* proof = nullptr);
// The same with the file's fstat (`status`) read since anything last changed it, by the caller that
// holds the only way to it (an unnamed candidate it has just given its metadata).
void verifyRestoredEntryForCommitThrough(const BackupEngineSnapshotEntry& entry, int openFile,
                                         const std::filesystem::path& item, const RestoredFileProof* proof,
                                         const struct stat& status);
// The same with the entry's record built by the caller (as above).
void verifyRestoredEntryForCommitThrough(const BackupEngineSnapshotEntry& entry,
                                         const TessellariumFilesystemMetadataSnapshot& record, int openFile,
                                         const std::filesystem::path& item, const RestoredFileProof* proof,
                                         const struct stat& status);

// At the final destination: the flags step and the full verification; on the staged candidate: the
// verification without flags.
void verifyRestoredEntryMetadata(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& item,
                                 const std::filesystem::path& finalDestination);

} // namespace tess
