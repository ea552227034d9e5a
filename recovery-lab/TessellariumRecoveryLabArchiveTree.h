#pragma once

// The keyed identity of one archive folder: every entry's relative path, type, permission bits, owner,
// group and content (a link's target text, never what it points at) fed into one HMAC-SHA256 keyed with a
// transaction's secret nonce, so that only the holder of the nonce can make or check a matching identity.
// The walk goes through open descriptors, never follows a link and checks every object's identity before
// and after reading it; a change under it fails the walk. It can also commit every file and folder to disk.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tess {

struct TreeIdentity {
    // 64 lower-case hexadecimal characters.
    std::string hmacSHA256;
    // The entries hashed, the archive folder itself included.
    std::int64_t entryCount = 0;
    // The bytes read from regular files.
    std::uint64_t logicalBytes = 0;
    bool operator==(const TreeIdentity&) const = default;
};

// The label every tree identity begins with (45 bytes, fed without a length prefix).
inline constexpr std::string_view kArchiveTreeDomainLabel = "Tessellarium.FreshInstallation.ArchiveTree.v1";
static_assert(kArchiveTreeDomainLabel.size() == 45);

// The identity of the folder at `archive` under `transactionNonce` (64 lower-case hexadecimal characters).
// `excludeReceipt` leaves FreshInstallationArchiveReceipt.json directly in the folder out (with
// `commitDurably` it is flushed instead); `commitDurably` flushes every file and folder during the walk.
// Every failure is stageFailed ("Fresh Installation archive receipt").
TreeIdentity archiveTreeHMAC(const std::filesystem::path& archive, std::string_view transactionNonce,
                             bool excludeReceipt, bool commitDurably);

} // namespace tess
