#pragma once

// "RecoveryBundleAuthenticationCache.json": the last authentication of the retained recovery bundles,
// kept so that nothing is downloaded again while the seed, the confirmed anchors and the retained set
// are unchanged. It names the seed by a keyed digest (recoveryAuthenticationSeedFingerprint) and is
// written owner-only: it lists what the retained bundles protect.

#include "engine/model/TessellariumRecoveryRecords.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tess {

inline constexpr std::string_view kRecoveryBundleAuthenticationCacheFileName = "RecoveryBundleAuthenticationCache.json";

// Atomic whole-file replace, mode 0600; not read back (a cache).
void saveRecoveryBundleAuthenticationCache(const TessellariumRecoveryBundleAuthenticationCache& cache,
                                           const std::filesystem::path& file);
// A missing, unreadable or undecodable file counts as absent.
std::optional<TessellariumRecoveryBundleAuthenticationCache>
readRecoveryBundleAuthenticationCache(const std::filesystem::path& file);

} // namespace tess
