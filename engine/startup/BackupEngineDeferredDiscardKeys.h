#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>

namespace tess {

// Backup-bucket keys waiting for the deferred discard cleanup, and their journal
// (`PendingSnapshotDiscardState.json`, kept beside the engine journals so that a relaunch still
// deletes them). The journal's one owner: it loads, validates and replaces it through the journal
// replacement protocol; an empty list removes the file. A write begun beside the caller (below) is
// waited for by every later use of the list, so the file has one writer at a time and what memory
// holds follows it.
class BackupEngineDeferredDiscardKeys {
public:
    // `journalFile` names the journal; it throws when there is no engine directory.
    explicit BackupEngineDeferredDiscardKeys(std::function<std::filesystem::path()> journalFile);

    // Every queued key's text (the cleanup's candidates).
    std::set<std::string> keys() const
    {
        settleWriteBeside();
        return keys_.texts();
    }
    bool empty() const
    {
        settleWriteBeside();
        return keys_.empty();
    }
    bool contains(std::string_view key) const
    {
        settleWriteBeside();
        return keys_.contains(key);
    }

    // Adds the keys of the journal on disk; a missing journal (or engine directory) adds nothing. An
    // unreadable journal throws its decoding error and stays as it is.
    void load();
    // Adds the keys and writes the list; throws when it could not be written (the keys stay queued in
    // memory). Nothing is written when `keys` adds nothing new and is empty.
    void addAndSave(const std::set<std::string>& keys);
    // Adds the keys that are not queued yet and writes the list before returning them; when the list
    // could not be written, the keys added are taken back and the write's error is thrown. With none
    // new nothing is written: a removal waiting for its write waits on (below). A write begun beside
    // (next) is waited for first, so keys it carried are on disk, or added and written here, on return.
    // The keys come as a package's transfers name them: a key two of them share comes twice.
    BackupEnginePayloadKeyList addDurablyBeforeUse(BackupEnginePayloadKeyList keys);
    // The same for keys whose upload comes after the caller's next steps (the next package's, queued
    // while the current one goes up): the list's write goes on on a thread of its own beside those
    // steps, and the keys added are returned at once. Nothing is written when none is new and no
    // removal waits for a write. A write that failed takes the keys it added back when the next use
    // waits for it, so that their own `addDurablyBeforeUse` adds them again, writes them before their
    // upload and meets the failure itself.
    BackupEnginePayloadKeyList beginAddingBeside(BackupEnginePayloadKeyList keys);
    // Takes the keys out; the list is written (or removed when empty) when any was queued, or always
    // when `savesAlways`. A failed write keeps the older list, whose extra keys a later pass finds gone.
    void removeAndSave(const std::set<std::string>& keys, bool savesAlways = false);
    // The same for keys an addDurablyBeforeUse returned. A removal left to a later write (below) is
    // written now too, even when these keys add nothing to it.
    void removeAndSave(const BackupEnginePayloadKeyList& keys);
    // Takes the keys out in memory and leaves the journal naming them until the list's next write
    // (any add of a new key or any remove above writes the whole list; an add with none new does not):
    // for keys a saved journal already references, which the cleanup skips, so the journal's extra
    // keys cost nothing but that write's wait.
    void removeLeavingWriteToNextSave(const BackupEnginePayloadKeyList& keys);
    // Writes the list as it stands, or removes the journal when it is empty; a failed write keeps the
    // older list, and without an engine directory nothing is written.
    void save() const;
    // Waits for a write begun beside (every use above does so first); a failed one takes its keys back.
    void settleWriteBeside() const;
    // Forgets the keys in memory only; the journal stays.
    void forget()
    {
        settleWriteBeside();
        keys_.clear();
        journalBehind_ = false;
    }

private:
    void write() const;

    std::function<std::filesystem::path()> journalFile_;
    // Held compactly: a large tree's last package queues a key a file here and keeps it through its
    // upload. Whichever use of the list comes after a write begun beside, a reading one included,
    // settles it, and a failed one changes what memory holds: hence mutable.
    mutable BackupEngineOrderedPayloadKeys keys_;
    // Set by removeLeavingWriteToNextSave, cleared by the next write or removal of the journal.
    mutable bool journalBehind_ = false;
    // The write begun beside the caller, which reads `keys_` as they stood (nothing changes them
    // until it is waited for), and the keys it added.
    mutable std::future<void> writingBeside_;
    mutable BackupEnginePayloadKeyList addedBeside_;
};

} // namespace tess
