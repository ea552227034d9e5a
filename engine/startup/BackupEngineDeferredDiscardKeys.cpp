#include "engine/startup/BackupEngineDeferredDiscardKeys.h"

#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/SerialExchangePlacement.h"

#include <optional>

namespace tess {

namespace fs = std::filesystem;

BackupEngineDeferredDiscardKeys::BackupEngineDeferredDiscardKeys(std::function<fs::path()> journalFile)
    : journalFile_(std::move(journalFile))
{
}

void BackupEngineDeferredDiscardKeys::load()
{
    settleWriteBeside();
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
    settleWriteBeside();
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
    settleWriteBeside();
    BackupEnginePayloadKeyList added;
    keys_.insert(std::move(keys), &added);
    // A removal left to a later write waits on for one that adds keys: between packages the next
    // package's queueing beside the current upload carries it, where it costs no wait.
    if (added.empty())
        return added;
    try {
        write();
    } catch (...) {
        keys_.erase(added);
        throw;
    }
    return added;
}

BackupEnginePayloadKeyList BackupEngineDeferredDiscardKeys::beginAddingBeside(BackupEnginePayloadKeyList keys)
{
    settleWriteBeside();
    BackupEnginePayloadKeyList added;
    keys_.insert(std::move(keys), &added);
    if (added.empty() && !journalBehind_)
        return added;
    fs::path url;
    try {
        url = journalFile_();
    } catch (const std::exception&) {
        // Without an engine directory nothing can be written: nothing is added.
        keys_.erase(added);
        return {};
    }
    // Only a removal is left to write, and it empties the list: the journal goes at once.
    if (keys_.empty()) {
        save();
        return added;
    }
    // The list's one writer until it is waited for; it encodes the keys where they are, which no use
    // changes before waiting for it. Its thread runs where the main thread could before any hold to
    // one processor for the package's uploads.
    try {
        addedBeside_ = added;
        const ThreadStartOutsideHold start;
        writingBeside_ = std::async(std::launch::async, [this, url = std::move(url)] {
            persistAuthoritativeFile(url, encodeBackupEnginePendingDiscardKeysJournal(keys_),
                                     [](const std::vector<std::uint8_t>& bytes) {
                                         validateBackupEnginePendingDiscardKeysJournal(bytes);
                                     });
        });
    } catch (...) {
        // No write began: nothing is added.
        keys_.erase(added);
        addedBeside_ = {};
        return {};
    }
    return added;
}

void BackupEngineDeferredDiscardKeys::settleWriteBeside() const
{
    if (!writingBeside_.valid())
        return;
    try {
        writingBeside_.get();
        journalBehind_ = false;
    } catch (...) {
        // The older list stands: the keys it lacks are no longer queued, and a removal this write
        // carried waits for the next one.
        keys_.erase(addedBeside_);
    }
    addedBeside_ = {};
}

void BackupEngineDeferredDiscardKeys::removeAndSave(const std::set<std::string>& keys, bool savesAlways)
{
    settleWriteBeside();
    const std::size_t removed = keys_.erase(keys);
    if (removed != 0 || savesAlways || journalBehind_)
        save();
}

void BackupEngineDeferredDiscardKeys::removeAndSave(const BackupEnginePayloadKeyList& keys)
{
    settleWriteBeside();
    const std::size_t removed = keys_.erase(keys);
    if (removed != 0 || journalBehind_)
        save();
}

void BackupEngineDeferredDiscardKeys::removeLeavingWriteToNextSave(const BackupEnginePayloadKeyList& keys)
{
    settleWriteBeside();
    if (keys_.erase(keys) != 0)
        journalBehind_ = true;
}

void BackupEngineDeferredDiscardKeys::save() const
{
    settleWriteBeside();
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
