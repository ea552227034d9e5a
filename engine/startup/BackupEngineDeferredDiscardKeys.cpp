#include "engine/startup/BackupEngineDeferredDiscardKeys.h"

#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "platform/base/AtomicFile.h"

#include <optional>

namespace tess {

namespace fs = std::filesystem;

BackupEngineDeferredDiscardKeys::BackupEngineDeferredDiscardKeys(std::function<fs::path()> journalFile)
    : journalFile_(std::move(journalFile))
{
}

void BackupEngineDeferredDiscardKeys::load()
{
    std::optional<fs::path> url;
    try {
        url = journalFile_();
    } catch (const std::exception&) {
        return;
    }
    if (!itemExists(*url))
        return;
    auto journal = decodeBackupEnginePendingDiscardKeysJournal(readWholeFileBytes(*url));
    keys_.insert(std::move(journal.payloadKeys));
    journalBehind_ = false;
}

void BackupEngineDeferredDiscardKeys::write() const
{
    // Encoded from the keys where they are: a large tree's last package queues most of its keys here.
    persistAuthoritativeFile(journalFile_(), encodeBackupEnginePendingDiscardKeysJournal(keys_),
                             [](const std::vector<std::uint8_t>& bytes) {
                                 validateBackupEnginePendingDiscardKeysJournal(bytes);
                             });
    journalBehind_ = false;
}

void BackupEngineDeferredDiscardKeys::addAndSave(const std::set<std::string>& keys)
{
    keys_.insert(keys);
    if (keys_.empty() || keys.empty())
        return;
    write();
}

BackupEnginePayloadKeyList
BackupEngineDeferredDiscardKeys::addDurablyBeforeUse(BackupEnginePayloadKeyList keys)
{
    // The texts handed over are freed as they are queued, and the added ones are noted compactly: a
    // large tree's last package queues a key a file here, and a second tree of them would cost as much.
    BackupEnginePayloadKeyList added;
    keys_.insert(std::move(keys), &added);
    if (added.empty()) {
        // A removal left to this write is written (or the emptied list removed) all the same; its
        // failure keeps the older list, whose extra keys the cleanup skips.
        if (journalBehind_)
            save();
        return added;
    }
    try {
        write();
    } catch (...) {
        keys_.erase(added);
        throw;
    }
    return added;
}

void BackupEngineDeferredDiscardKeys::removeAndSave(const std::set<std::string>& keys, bool savesAlways)
{
    const std::size_t removed = keys_.erase(keys);
    if (removed != 0 || savesAlways || journalBehind_)
        save();
}

void BackupEngineDeferredDiscardKeys::removeAndSave(const BackupEnginePayloadKeyList& keys)
{
    const std::size_t removed = keys_.erase(keys);
    if (removed != 0 || journalBehind_)
        save();
}

void BackupEngineDeferredDiscardKeys::removeLeavingWriteToNextSave(const BackupEnginePayloadKeyList& keys)
{
    if (keys_.erase(keys) != 0)
        journalBehind_ = true;
}

void BackupEngineDeferredDiscardKeys::save() const
{
    fs::path url;
    try {
        url = journalFile_();
    } catch (const std::exception&) {
        return;
    }
    if (keys_.empty()) {
        // A list that stays behind only queues deletions that find nothing; it is not a fault.
        std::error_code error;
        fs::remove(url, error);
        if (!error)
            journalBehind_ = false;
        return;
    }
    try {
        write();
    } catch (const std::exception&) {
        // The older list names more keys than remain; a later pass finds them gone (404).
    }
}

} // namespace tess
