#include "engine/cache/BackupEngineManifestIndex.h"

#include "engine/cache/BackupEngineManifestCache.h"

#include "core/BackupEngineError.h"
#include "platform/base/AtomicFile.h"

#include <algorithm>
#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;

BackupEngineManifestIndex::BackupEngineManifestIndex(std::function<fs::path()> cacheFolder)
    : cacheFolder_(std::move(cacheFolder))
{
}

void BackupEngineManifestIndex::install(BackupEngineLocalManifestIndex index,
                                        std::map<std::string, crypto::Sha256Digest> fileDigests)
{
    // The same bytes decode to the same manifest: when both indexes name the file of every manifest
    // they hold, and those files' digests agree, the manifests are the ones installed before.
    // (Whether the replaced one did was noted at its install.)
    index_ = std::make_shared<BackupEngineLocalManifestIndex>(std::move(index));
    std::erase_if(fileDigests,
                  [this](const auto& pair) { return !index_->manifestsByKey.contains(pair.first); });
    const bool coversEveryManifest = fileDigests.size() == index_->manifestsByKey.size();
    const bool sameManifests = revision_ > 0 && digestsCoverEveryManifest_ && coversEveryManifest &&
                               fileDigests == cachedFileDigests_;
    digestsCoverEveryManifest_ = coversEveryManifest;
    cachedFileDigests_ = std::move(fileDigests);
    needsDiskRefresh_ = false;
    revision_ += 1;
    if (!sameManifests)
        manifestsRevision_ += 1;
}

fs::path BackupEngineManifestIndex::cacheFolder() const
{
    return cacheFolder_().lexically_normal();
}

void BackupEngineManifestIndex::writeCachedManifest(std::span<const std::uint8_t> encodedManifest,
                                                    const std::string& manifestKey)
{
    // A key is a file name here: nothing but one safe manifest file name is written.
    if (!isValidManifestKey(manifestKey))
        throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, manifestKey);
    const fs::path directory = cacheFolder();
    // Every path, attribute and ACL of the person's files is in here: owner-only.
    fs::create_directories(directory);
    ::chmod(directory.c_str(), 0700);
    writeFileAtomically(directory / manifestKey,
                        std::string_view(reinterpret_cast<const char*>(encodedManifest.data()), encodedManifest.size()),
                        0600);
    if (hasManifestIntegrityTrailer(encodedManifest))
        recordManifestIntegrityTrailer(directory, manifestKey);
    markNeedsDiskRefresh();
}

void BackupEngineManifestIndex::removeCachedManifest(const std::string& manifestKey) noexcept
{
    fs::path directory;
    try {
        directory = cacheFolder();
    } catch (...) {
        return;
    }
    // Only a name inside the cache folder is removed (a stray cached name may be no manifest key).
    if (manifestKey.empty() || manifestKey == "." || manifestKey == ".." ||
        manifestKey.find('/') != std::string::npos)
        return;
    std::error_code ignored;
    fs::remove(directory / manifestKey, ignored);
    markNeedsDiskRefresh();
}

BackupEngineSnapshotManifest
BackupEngineManifestIndex::loadCachedManifest(const std::string& manifestKey) const
{
    if (!isValidManifestKey(manifestKey))
        throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, manifestKey);
    const fs::path file = cacheFolder() / manifestKey;
    if (!itemExists(file))
        throw BackupEngineError::withText(BackupEngineError::Kind::manifestNotFound, manifestKey);
    const auto bytes = readWholeFileBytes(file);
    if (const auto* installed = installedManifestDecodedFrom(manifestKey, bytes))
        return *installed;
    return decodeManifestReadOnceFromStorage(bytes, manifestIntegrityTrailerRule(cacheFolder(), manifestKey));
}

const BackupEngineSnapshotManifest*
BackupEngineManifestIndex::installedManifestDecodedFrom(const std::string& manifestKey,
                                                        std::span<const std::uint8_t> bytes) const
{
    // Bytes an installed manifest was decoded from decode to that manifest again.
    if (const auto digest = cachedFileDigests_.find(manifestKey); digest != cachedFileDigests_.end())
        if (const auto installed = index_->manifestsByKey.find(manifestKey);
            installed != index_->manifestsByKey.end() && crypto::sha256(bytes) == digest->second)
            return &*installed->second;
    return nullptr;
}

const BackupEngineSnapshotManifest*
BackupEngineManifestIndex::installedManifestStillCached(const std::string& manifestKey) const
{
    if (!isValidManifestKey(manifestKey) || !cachedFileDigests_.contains(manifestKey) ||
        !index_->manifestsByKey.contains(manifestKey))
        return nullptr;
    // Whatever keeps the file from being read here is left to the caller's own read, which says so.
    try {
        const fs::path file = cacheFolder() / manifestKey;
        // A link in the file's place is never followed.
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            return nullptr;
        // Hashed a piece at a time: a large snapshot's file is never held whole only to be compared.
        crypto::Sha256 hash;
        readFileInPieces(file, [&hash](std::span<const std::uint8_t> piece) {
            hash.update(piece);
            return true;
        });
        if (hash.finish() != cachedFileDigests_.at(manifestKey))
            return nullptr;
        return &*index_->manifestsByKey.at(manifestKey);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<const BackupEngineSnapshotManifest>
BackupEngineManifestIndex::sharedManifest(const std::string& manifestKey) const
{
    const auto found = index_->manifestsByKey.find(manifestKey);
    if (found == index_->manifestsByKey.end())
        return nullptr;
    // Owned on its own: an install replaces index_, and the manifest lives on for its holders.
    return found->second.shared();
}

std::vector<std::string> BackupEngineManifestIndex::cachedManifestFileNames() const
{
    const fs::path directory = cacheFolder();
    std::error_code error;
    if (!fs::exists(fs::symlink_status(directory, error)))
        return {};
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(directory, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.starts_with("manifest_"))
            names.push_back(std::move(name));
    }
    if (error)
        throw fs::filesystem_error("The manifest cache could not be listed.", directory, error);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tess
