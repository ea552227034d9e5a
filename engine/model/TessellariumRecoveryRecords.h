#pragma once

// The coded form of two records of the recovery checkpoint; their meaning and use belong to the
// recovery-checkpoint subsystem. Sets are written as JSON arrays in ascending order.

#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tess {

struct TessellariumRecoveryProtectedObjectKeys {
    std::set<std::string> backupObjectKeys;
    std::set<std::string> warpObjectKeys;
    std::set<std::int64_t> retainedGenerations;
    bool operator==(const TessellariumRecoveryProtectedObjectKeys&) const = default;
};

struct TessellariumRecoveryBundleAuthenticationCache {
    std::string seedFingerprint;
    std::vector<std::string> availableBundleKeys;
    std::string confirmedAnchorFingerprint;
    std::vector<std::string> retainedBundleKeys;
    TessellariumRecoveryProtectedObjectKeys protectedObjectKeys;
    std::int64_t successfulAuthenticationCount = 0;
    std::chrono::system_clock::time_point lastAuthenticatedAt;
    bool operator==(const TessellariumRecoveryBundleAuthenticationCache&) const = default;
};

std::vector<std::uint8_t>
encodeTessellariumRecoveryProtectedObjectKeys(const TessellariumRecoveryProtectedObjectKeys& keys);
// Every key required; throws engine::EngineDecodingError at the first missing or mistyped one.
TessellariumRecoveryProtectedObjectKeys
decodeTessellariumRecoveryProtectedObjectKeys(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encodeTessellariumRecoveryBundleAuthenticationCache(
    const TessellariumRecoveryBundleAuthenticationCache& cache);
TessellariumRecoveryBundleAuthenticationCache
decodeTessellariumRecoveryBundleAuthenticationCache(std::span<const std::uint8_t> bytes);

} // namespace tess
