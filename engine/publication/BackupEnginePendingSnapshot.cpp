#include "engine/publication/BackupEnginePendingSnapshot.h"

#include "core/BackupEngineError.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "platform/base/AtomicFile.h"

#include <exception>
#include <span>

namespace tess {

namespace fs = std::filesystem;

BackupEnginePendingSnapshot::BackupEnginePendingSnapshot(std::function<fs::path()> journalFile,
                                                         std::function<void()> saveGuard)
    : journalFile_(std::move(journalFile)), saveGuard_(std::move(saveGuard))
{
}

std::optional<fs::path> BackupEnginePendingSnapshot::file() const
{
    try {
        return journalFile_();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::uint8_t> BackupEnginePendingSnapshot::bytesOnDisk() const
{
    try {
        if (const auto url = file())
            return readWholeFileBytes(*url);
    } catch (const std::exception&) {
    }
    return {};
}

std::optional<BackupEnginePendingSnapshotState> BackupEnginePendingSnapshot::read() const
{
    const auto url = file();
    if (!url || !itemExists(*url))
        return std::nullopt;
    return decodeBackupEnginePendingSnapshotState(readWholeFileBytes(*url));
}

void BackupEnginePendingSnapshot::save(const BackupEnginePendingSnapshotState& record) const
{
    save(record, record.entries.size(),
         [&record](std::size_t index) -> const BackupEngineSnapshotEntry& { return record.entries[index]; });
}

void BackupEnginePendingSnapshot::save(
    const BackupEnginePendingSnapshotState& record, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt) const
{
    if (saveGuard_)
        saveGuard_();
    const auto target = journalFile_();
    // A failure to make the text is not one of the replacement and comes out as it is.
    std::exception_ptr encodingFailure;
    try {
        persistAuthoritativeFileInPieces(
            target,
            [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
                try {
                    writeBackupEnginePendingSnapshotState(record, entryCount, entryAt, write);
                } catch (...) {
                    encodingFailure = std::current_exception();
                    throw;
                }
            },
            [](const fs::path& written) { validateBackupEnginePendingSnapshotStateFile(written); });
    } catch (const std::exception& error) {
        if (encodingFailure)
            std::rethrow_exception(encodingFailure);
        throw BackupEngineError::stageFailed(
            "Pending Backup journal",
            std::string("The pending Backup state was not replaced safely: ") + error.what());
    }
}

void BackupEnginePendingSnapshot::replace(BackupEnginePendingSnapshotState record)
{
    save(record);
    state_ = std::move(record);
}

void BackupEnginePendingSnapshot::recordProvisionalManifestKey(const std::optional<std::string>& finalKey)
{
    if (!state_)
        throw BackupEngineError::stageFailed("Pending Backup journal",
                                             "No pending snapshot exists for the provisional manifest transition.");
    if (finalKey && (!finalKey->starts_with("manifest_") || finalKey->find('/') != std::string::npos ||
                     finalKey->find('\\') != std::string::npos))
        throw BackupEngineError::stageFailed("Pending Backup journal",
                                             "The provisional manifest key is not a valid snapshot key.");
    auto previousKey = state_->provisionalManifestKey;
    amendInPlace([&](BackupEnginePendingSnapshotState& state) { state.provisionalManifestKey = finalKey; },
                 [&](BackupEnginePendingSnapshotState& state) { state.provisionalManifestKey = std::move(previousKey); });
}

void BackupEnginePendingSnapshot::recordMinimumSlabFillFraction(std::optional<double> fraction)
{
    if (!state_)
        return;
    const auto previousFill = state_->minimumSlabFillFraction;
    amendInPlace([&](BackupEnginePendingSnapshotState& state) { state.minimumSlabFillFraction = fraction; },
                 [&](BackupEnginePendingSnapshotState& state) { state.minimumSlabFillFraction = previousFill; });
}

void BackupEnginePendingSnapshot::amendInPlace(const std::function<void(BackupEnginePendingSnapshotState&)>& change,
                                               const std::function<void(BackupEnginePendingSnapshotState&)>& undo)
{
    auto& state = *state_;
    const auto previousVersion = state.version;
    state.version = BackupEnginePendingSnapshotState::kVersion;
    change(state);
    try {
        save(state);
    } catch (...) {
        state.version = previousVersion;
        undo(state);
        throw;
    }
}

void BackupEnginePendingSnapshot::releaseEntries()
{
    if (!state_)
        return;
    state_->entries.clear();
    state_->entries.shrink_to_fit();
}

} // namespace tess
