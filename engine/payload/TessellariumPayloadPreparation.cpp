/*
 * Checks a source against its scanned entry around the codec's preparation, and runs preparation
 * and restoring away from the calling thread. A payload is handed over only if the source matches
 * both before and after the codec has run. The coroutine forms pack their arguments into a closure
 * for `runDetached`; restoring makes no such check.
 */
#include "engine/payload/TessellariumPayloadPreparation.h"

#include "core/BackupEngineError.h"
#include "core/runtime/RunDetached.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"

namespace tess {

namespace {

bool matchesEntry(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& source)
{
    try {
        const auto status = TessellariumLinuxMetadataProfile::readItemStatus(source);
        // A time of zero or less counts as absent, so 0 matches only an entry recorded without a
        // status-change time.
        const std::optional<std::int64_t> ctime = status.statusChangeTimeNanoseconds > 0
                                                      ? std::optional(status.statusChangeTimeNanoseconds)
                                                      : std::nullopt;
        return status.type == TessellariumLinuxMetadataProfile::ObjectType::regularFile &&
               status.size == entry.size &&
               status.modificationTimeNanoseconds == entry.modificationTimeNanoseconds &&
               ctime == entry.statusChangeTimeNanoseconds;
    } catch (const std::exception&) {
        // A source that is gone or unreadable counts as changed, so its status error never reaches
        // the caller.
        return false;
    }
}

} // namespace

TessellariumPayloadStorageCodec::PreparedPayload
prepareUnchangedPayload(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& source)
{
    const auto changed = [&] {
        return BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, entry.path);
    };
    if (!matchesEntry(entry, source))
        throw changed();
    auto prepared = TessellariumPayloadStorageCodec::preparePayload(source, entry.size);
    if (!matchesEntry(entry, source)) {
        // The caller never receives `prepared`, so its sparse and LZFSE files must go here; the
        // source itself is never in that list.
        prepared.removeTemporaryFiles();
        throw changed();
    }
    return prepared;
}

QCoro::Task<TessellariumPayloadStorageCodec::PreparedPayload>
prepareUnchangedPayloadOffMainThread(BackupEngineSnapshotEntry entry, std::filesystem::path source,
                                     std::stop_token token)
{
    // The closure owns the entry and path, and never looks at the token: once begun, it runs until
    // it returns or throws.
    auto work = [entry = std::move(entry), source = std::move(source)] {
        return prepareUnchangedPayload(entry, source);
    };
    co_return co_await runDetached(std::move(work), std::move(token));
}

QCoro::Task<void> restorePayloadOffMainThread(std::filesystem::path stored, std::filesystem::path destination,
                                              TessellariumPayloadEncoding encoding, std::int64_t logicalSize,
                                              std::vector<TessellariumSparseExtent> sparseExtents,
                                              std::stop_token token)
{
    auto work = [=] {
        // The digest that a whole-file LZFSE restore returns is dropped here.
        TessellariumPayloadStorageCodec::restorePayload(stored, destination, encoding, logicalSize,
                                                        sparseExtents);
    };
    co_await runDetached(std::move(work), std::move(token));
}

} // namespace tess
