#include "engine/seedrecovery/BackupEngineCompactionRecoveryValidation.h"

#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"

#include <map>

namespace tess {

QCoro::Task<std::vector<std::string>>
validateCompactionRecoveryGenerations(BackupEngineRecoveryCheckpoints& checkpoints,
                                      std::set<std::int64_t> generations, std::stop_token token)
{
    std::vector<std::string> accepted;
    if (generations.empty())
        co_return accepted;
    auto listing = checkpoints.listRecoveryBundleKeys(token);
    const auto keys = co_await std::move(listing);
    // The system never writes two bundles of one generation; should it meet them, the first listed counts.
    std::map<std::int64_t, std::string, std::greater<>> keyOfGeneration;
    for (const auto& key : keys)
        if (const auto generation = recoveryGenerationFromBundleKey(key))
            keyOfGeneration.try_emplace(*generation, key);
    for (const auto& [generation, key] : keyOfGeneration) {
        if (!generations.contains(generation))
            continue;
        // One candidate at a time, so that every requested generation is judged on its own.
        auto validating = checkpoints.validateRetainedRecoveryBundles(std::vector<std::string>{key},
                                                                      std::nullopt, std::nullopt, token);
        const auto evidence = co_await std::move(validating);
        for (const auto& proof : evidence)
            if (proof.generation == generation && proof.bundleKey == key)
                accepted.push_back(key);
    }
    co_return accepted;
}

} // namespace tess
