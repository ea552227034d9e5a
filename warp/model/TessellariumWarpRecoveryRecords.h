#pragma once

// The Zira half of a recovery bundle: each Zira manifest as one record (its canonical JSON, LZFSE
// compressed, in Base64 with its size and digest), the checks a record passes before it is trusted, the
// payload objects the records name, and whether the recorded manifests still describe the current ones.
// Plain functions without state.

#include "core/TessellariumPayloadReference.h"
#include "engine/recovery/TessellariumRecoveryBundle.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tess {

// One record per manifest, in order: canonical JSON (sorted keys, no white space, whole-second dates),
// LZFSE, standard Base64 of the compressed bytes, their count and their lower-case hex SHA-256. An
// encoding or compression failure is thrown.
std::vector<TessellariumRecoveryWarpManifestRecord>
makeRecoveryWarpManifestRecords(const std::vector<TessellariumWarpManifest>& manifests);

// The manifests a recovered bundle carries, in record order, each proved by its Base64, its digest
// (exactly as recorded, letter case included; the size is not compared) and its own key. stageFailed
// "Seed recovery restore"; codec and decoding failures are passed on.
std::vector<TessellariumWarpManifest>
decodeRecoveredWarpManifests(const std::vector<TessellariumRecoveryWarpManifestRecord>& records);

// The payload objects of every file entry of the records' manifests, without repeats, sorted by key.
// Each record is proved first (Base64 of the stated size, digest in any letter case, its own key): a
// bundle that names a manifest it cannot carry whole is not made. stageFailed "Recovery object metadata"
// ending "No recovery checkpoint was created."; codec and decoding failures are passed on.
std::vector<TessellariumPayloadReference>
requiredRecoveryWarpPayloadReferences(const std::vector<TessellariumRecoveryWarpManifestRecord>& records);

// Whether the recorded manifests are the current ones: the same keys, and each recorded manifest, once
// it took over the current copy's progress (status, failure text, samples, upload and replace dates),
// equal to the current copy member by member. A record that does not decode, or a key named twice on
// either side, answers false. Never throws.
bool recoveryWarpManifestsMatch(const std::vector<TessellariumRecoveryWarpManifestRecord>& recorded,
                                const std::vector<TessellariumWarpManifest>& current) noexcept;

// The check a folder of recovered manifests passes where it is staged and again where it lands: every
// ".json" file (others are ignored) decodes and keeps its paths inside its root (those errors are
// passed on), no identifier comes twice, and the identifiers are exactly the expected ones, one file
// each, each file named by its own identifier as the mirror is read. stageFailed "Seed recovery
// restore"; a listing failure is thrown.
void verifyStagedWarpManifestDirectory(const std::filesystem::path& folder,
                                       const std::set<std::string>& expectedWarpIDs);

} // namespace tess
