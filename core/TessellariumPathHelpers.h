#pragma once

#include "platform/base/Crypto.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Stateless helpers for paths that people or settings supply, and the text form of SHA-256 digests.
namespace tess {

// Expands a leading tilde ("~" or "~/..." for the current user, "~name/..." for that user; an unknown
// user leaves the path as given), makes a relative path absolute against the current directory, and
// removes "." and resolves ".." lexically (".." at the root stays at the root). Symbolic links are
// not resolved and nothing on disk is touched. Never fails.
std::filesystem::path resolveStandardizedFileURL(std::string_view path);
std::filesystem::path resolveStandardizedFileURL(std::string_view path,
                                                 const std::filesystem::path& currentDirectory);

// The text of resolveStandardizedFileURL(path), without the path object: a path already canonical
// comes back unchanged, with no parsing into components. For checks made on every restored item.
std::string resolveStandardizedFilePath(std::string_view path);

// True for "/" and for absolute paths without a trailing slash whose components are all non-empty,
// neither "." nor "..", and which hold no NUL character.
bool isCanonicalAbsolutePath(std::string_view path);

// A safe relative object key: non-empty, no leading "/", no NUL, every "/"-separated piece non-empty
// and neither "." nor "..".
bool isSafeStorageKey(std::string_view key);

// Exact, case-sensitive textual containment of two canonical absolute paths; no file-system lookup.
bool isPathInsideOrEqual(std::string_view path, std::string_view root);

// The 32 bytes of a digest as 32 two-digit lower-case hexadecimal texts, in digest order.
std::vector<std::string> hexDigitPairsOfSHA256Digest(const crypto::Sha256Digest& digest);
// The 64-character text those pairs make when joined.
std::string sha256DigestText(const crypto::Sha256Digest& digest);

// Removes the item at the path with everything below it, making each folder writable first so that a
// read-only tree goes too; links are never followed and an absent path is fine. Throws the file
// system's error.
void removeItemMakingTreeWritable(const std::filesystem::path& path);

} // namespace tess
