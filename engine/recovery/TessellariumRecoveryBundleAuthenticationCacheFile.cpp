/*
 * Turns the cache into bytes for one file and back again; exceptions met while saving reach the
 * caller, while reading gives an empty result instead.
 */
#include "engine/recovery/TessellariumRecoveryBundleAuthenticationCacheFile.h"

#include "platform/base/AtomicFile.h"

namespace tess {

void saveRecoveryBundleAuthenticationCache(const TessellariumRecoveryBundleAuthenticationCache& cache,
                                           const std::filesystem::path& file)
{
    // A bare file name has an empty parent path, so there is no directory to create.
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    const auto bytes = encodeTessellariumRecoveryBundleAuthenticationCache(cache);
    writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
}

std::optional<TessellariumRecoveryBundleAuthenticationCache>
readRecoveryBundleAuthenticationCache(const std::filesystem::path& file)
{
    try {
        return decodeTessellariumRecoveryBundleAuthenticationCache(readWholeFileBytes(file));
    } catch (const std::exception&) {
        // Covers failures of both the read and the decoding, so the caller cannot tell them apart.
        return std::nullopt;
    }
}

} // namespace tess
