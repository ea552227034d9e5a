#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <filesystem>
#include <string>

// A restored item is accepted only when it proves to be what its snapshot entry recorded.
namespace tess {

// SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in 1 MiB chunks. A file
// that cannot be opened or read throws std::system_error; a partial digest is never returned.
std::string sha256HexOfFile(const std::filesystem::path& file);

// Size (from lstat, so a link has its own size), then the checksum when one was recorded.
void verifyRestoredFileIntegrity(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& item);

// The link's text against the expected target, then the entry's metadata.
void verifyRestoredSymbolicLinkForCommit(const std::filesystem::path& item, const std::string& expectedTarget,
                                         const BackupEngineSnapshotEntry& entry,
                                         const std::filesystem::path& finalDestination);

// Integrity, then the entry's metadata.
void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& item,
                                  const std::filesystem::path& finalDestination);

// At the final destination: the flags step and the full verification; on the staged candidate: the
// verification without flags.
void verifyRestoredEntryMetadata(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& item,
                                 const std::filesystem::path& finalDestination);

// True for a symbolic link, a dangling one included.
bool isSymbolicLinkAtPath(const std::filesystem::path& path);

} // namespace tess
