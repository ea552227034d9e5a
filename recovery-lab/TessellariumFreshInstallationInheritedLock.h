#pragma once

// The lock that an outside Fresh Installation harness holds while it freezes the owner's state, the
// persisted owner-freeze authority it writes beside the settings file, and the strict reader every
// Fresh Installation authority file passes through. Everything here fails closed: any error means the
// guarded action does not happen. Failures are BackupEngineError stageFailed ("Fresh Installation owner
// freeze") unless a function says otherwise; nothing is cached, every call reads the disk afresh.

#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "platform/process/ChildProcess.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tess {

using FreshInstallationEnvironment = std::map<std::string, std::string>;

inline constexpr const char* kFreshInstallationOwnerFreezeStage = "Fresh Installation owner freeze";
// Where a genuine harness keeps its lock; the program reads no other place.
inline constexpr const char* kFreshInstallationLockDirectory =
    "/tmp/tessellarium_mcp_tests/.app-runtime-test.lock";
inline constexpr const char* kFreshInstallationSuiteText = "Fresh Installation";

struct InheritedLockFile {
    std::vector<std::uint8_t> bytes;
    struct stat status {};
};

// One of the lock's small files (or the authority file): not followed through a link, at most 4096
// bytes, pinned by its lstat record while it is opened and read.
InheritedLockFile readInheritedLockFile(const std::filesystem::path& file);
// The line without its one trailing line feed; throws "... <name> is not one exact line.".
std::vector<std::uint8_t> requireOneExactLine(std::span<const std::uint8_t> bytes, std::string_view name);
// Bytes of non-empty, even-length text of 0-9 and a-f only; none otherwise.
std::optional<std::vector<std::uint8_t>> dataFromLowercaseHexText(std::string_view text);

// The lock as it lies now. `lockDirectory` is the fixed path in the program; tests of the reader alone
// pass a folder of their own.
TessellariumFreshInstallationInheritedLockIdentity readCurrentInheritedLockIdentity(
    const FreshInstallationEnvironment& environment, bool verifyEnvironment,
    const std::filesystem::path& lockDirectory = kFreshInstallationLockDirectory);
void verifyInheritedLockIdentityAgainstEnvironment(
    const TessellariumFreshInstallationInheritedLockIdentity& identity,
    const FreshInstallationEnvironment& environment);
void verifyObjectIdentityEnvironment(const ObjectIdentity& object, std::string_view prefix,
                                     const FreshInstallationEnvironment& environment);

// The fixed shape a genuine harness writes; "The persisted Fresh Installation owner-freeze authority is
// malformed." otherwise.
void validateOwnerMutationFreezeAuthority(
    const TessellariumFreshInstallationOwnerMutationFreezeAuthority& authority);

// The strict readers. Their own failures are engine::EngineDecodingError with an empty coding path.
void requireSupportedPersistedVersion(std::span<const std::uint8_t> bytes, std::int64_t minimum,
                                      std::int64_t maximum, std::string_view displayName);
void rejectUnknownAuthorityFields(const nlohmann::json& object, const std::set<std::string>& allowed,
                                  std::string_view displayName);
TessellariumFreshInstallationArchiveTransactionReceipt
decodeFreshInstallationReceipt(std::span<const std::uint8_t> bytes);
TessellariumFreshInstallationArchiveTransactionIntent
decodeFreshInstallationIntent(std::span<const std::uint8_t> bytes);
TessellariumFreshInstallationOwnerMutationFreezeAuthority
decodeOwnerMutationFreezeAuthority(std::span<const std::uint8_t> bytes);

// The marker read bounded, owner-only and strictly (not yet validated).
TessellariumFreshInstallationOwnerMutationFreezeAuthority
readOwnerMutationFreezeAuthority(const std::filesystem::path& marker);

} // namespace tess
