/*
 * Keeps the open multipart builds by source path, together with the keys of abandoned parts, and
 * converts both to and from one journal file. Loading replaces the state in memory, while saving
 * takes two steps: encodedJournal() produces the bytes and write() stores them. The same
 * validation runs on loading, on encoding and in the check handed over with a write.
 */
#include "engine/publication/BackupEngineMultipartBuilds.h"

#include "engine/journals/PersistAuthoritativeFile.h"
#include "platform/base/AtomicFile.h"

namespace tess {

namespace fs = std::filesystem;

BackupEngineMultipartBuilds::BackupEngineMultipartBuilds(std::function<fs::path()> journalFile)
    : journalFile_(std::move(journalFile))
{
}

// The pointer leads into builds_, so it must not be used after forget() or load(), which clear the
// container.
const BackupEngineMultipartBuildState* BackupEngineMultipartBuilds::find(const std::string& sourcePath) const
{
    const auto found = builds_.find(sourcePath);
    return found == builds_.end() ? nullptr : &found->second;
}

// Abandoned part keys are not included; only parts of open builds count.
std::set<std::string> BackupEngineMultipartBuilds::referencedPayloadKeys() const
{
    std::set<std::string> keys;
    for (const auto& [path, build] : builds_)
        for (const auto& part : build.payloadParts)
            keys.insert(part.key);
    return keys;
}

void BackupEngineMultipartBuilds::forget()
{
    builds_.clear();
    abandonedPartKeys_.clear();
}

// A path that cannot be determined becomes an empty result, which load() treats like a missing
// file. write() calls journalFile_ directly, so there the exception reaches the caller.
std::optional<fs::path> BackupEngineMultipartBuilds::file() const
{
    try {
        return journalFile_();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void BackupEngineMultipartBuilds::load()
{
    // Clearing comes first and filling only after decoding and validation, so a throw in between
    // leaves both containers empty rather than half loaded.
    forget();
    const auto url = file();
    if (!url || !itemExists(*url))
        return;
    const auto journal = decodeBackupEngineMultipartBuildJournal(readWholeFileBytes(*url));
    BackupEngineMultipartBuildJournal::validate(journal.version, journal.buildStates);
    validateAbandonedMultipartPartKeys(journal.abandonedPartKeys);
    for (const auto& build : journal.buildStates)
        builds_[build.sourcePath] = build;
    abandonedPartKeys_.insert(journal.abandonedPartKeys.begin(), journal.abandonedPartKeys.end());
}

std::vector<std::uint8_t> BackupEngineMultipartBuilds::encodedJournal() const
{
    BackupEngineMultipartBuildJournal journal;
    for (const auto& [path, build] : builds_)
        journal.buildStates.push_back(build);
    journal.abandonedPartKeys.assign(abandonedPartKeys_.begin(), abandonedPartKeys_.end());
    BackupEngineMultipartBuildJournal::validate(journal.version, journal.buildStates);
    validateAbandonedMultipartPartKeys(journal.abandonedPartKeys);
    return encodeBackupEngineMultipartBuildJournal(journal);
}

void BackupEngineMultipartBuilds::write(const std::vector<std::uint8_t>& bytes) const
{
    persistAuthoritativeFile(journalFile_(), bytes, [](const std::vector<std::uint8_t>& b) {
        const auto decoded = decodeBackupEngineMultipartBuildJournal(b);
        BackupEngineMultipartBuildJournal::validate(decoded.version, decoded.buildStates);
        validateAbandonedMultipartPartKeys(decoded.abandonedPartKeys);
    });
}

} // namespace tess
