#pragma once

// A recovery anchor journal whose newest generation is one confirmed checkpoint of a seed: one anchor
// payload sealing that generation's locator under the seed, as a broadcast checkpoint leaves it. For the
// tests whose Fresh Installation must find the owner's checkpoint durable before it archives the setup.

#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryAnchorPayloadSet.h"
#include "platform/base/Crypto.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tess::test {

// The one anchor payload of a checkpoint of `generation` sealed under `seed`; `bundle` names the
// bundle's bytes, so that two computers' checkpoints of one generation differ.
inline std::vector<std::uint8_t> checkpointAnchorPayload(std::string_view seed, std::int64_t generation,
                                                         std::string_view bundle = "bundle")
{
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    const std::string pinned = R"({"encryptionKey":")" + a + R"(","slabs":[{"encryptionKey":")" + b +
                               R"(","minShards":1,"offset":0,"length":100,"sectors":[{"root":")" + c +
                               R"(","hostKey":"ed25519:)" + a + R"("}]}]})";
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56);
    TessellariumRecoveryLocator locator;
    locator.version = 7;
    locator.generation = generation;
    locator.createdAt = at;
    locator.bucketName = "tessellarium";
    locator.bundleKey = recoveryBundleObjectKey(generation);
    locator.bundleSize = 123;
    locator.bundleHashSHA256 = crypto::sha256Hex(crypto::bytesOf(bundle));
    locator.bundlePinnedObjectJSONBase64 = engine::encodeBase64(crypto::bytesOf(pinned));
    locator.encryption = "AES-256-GCM";
    locator.redundancyShape = "minShards=1,totalShards=1";
    return makeAnchorPayloadSets(locator, seed).front().anchorPayloads.front();
}

inline void writeConfirmedRecoveryCheckpointJournal(const std::filesystem::path& journal,
                                                    std::string_view seed, std::int64_t generation)
{
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56);
    const auto payload = checkpointAnchorPayload(seed, generation);
    TessellariumRecoveryAnchorJournalEntry entry;
    entry.generation = generation;
    entry.createdAt = at;
    entry.updatedAt = at;
    entry.payloadBase64 = engine::encodeBase64(payload);
    entry.payloadSHA256 = crypto::sha256Hex(payload);
    entry.status = "confirmed";
    std::filesystem::create_directories(journal.parent_path());
    saveRecoveryAnchorJournal({1, {entry}}, journal);
}

} // namespace tess::test
