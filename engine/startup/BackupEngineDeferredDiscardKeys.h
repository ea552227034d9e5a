#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace tess {

// Backup-bucket keys waiting for the deferred discard cleanup, and their journal
// (`PendingSnapshotDiscardState.json`, kept beside the engine journals so that a relaunch still
// deletes them). The journal's one owner: it loads, validates and replaces it through the journal
// replacement protocol; an empty list removes the file.
class BackupEngineDeferredDiscardKeys {
public:
    // `journalFile` names the journal; it throws when there is no engine directory.
    explicit BackupEngineDeferredDiscardKeys(std::function<std::filesystem::path()> journalFile);

    // Every queued key's text (the cleanup's candidates).
    std::set<std::string> keys() const { return keys_.texts(); }
    bool empty() const { return keys_.empty(); }
    bool contains(std::string_view key) const { return keys_.contains(key); }

    // Adds the keys of the journal on disk; a missing journal (or engine directory) adds nothing. An
    // unreadable journal throws its decoding error and stays as it is.
    void load();
    // Adds the keys and writes the list; throws when it could not be written (the keys stay queued in
    // memory). Nothing is written when `keys` adds nothing new and is empty.
    void addAndSave(const std::set<std::string>& keys);
    // Adds the keys that are not queued yet and writes the list before returning them; when the list
    // could not be written, the keys added are taken back and the write's error is thrown. With none
    // new, a removal waiting for its write is saved as `save` does.
    // The keys come as a package's transfers name them: a key two of them share comes twice.
    BackupEnginePayloadKeyList addDurablyBeforeUse(BackupEnginePayloadKeyList keys);
    // Takes the keys out; the list is written (or removed when empty) when any was queued, or always
    // when `savesAlways`. A failed write keeps the older list, whose extra keys a later pass finds gone.
    void removeAndSave(const std::set<std::string>& keys, bool savesAlways = false);
    // The same for keys an addDurablyBeforeUse returned. A removal left to a later write (below) is
    // written now too, even when these keys add nothing to it.
    void removeAndSave(const BackupEnginePayloadKeyList& keys);
    // Takes the keys out in memory and leaves the journal naming them until the list's next write
    // (any add or remove above writes the whole list): for keys a saved journal already references,
    // which the cleanup skips, so the journal's extra keys cost nothing but that write's wait.
    void removeLeavingWriteToNextSave(const BackupEnginePayloadKeyList& keys);
    // Writes the list as it stands, or removes the journal when it is empty; a failed write keeps the
    // older list, and without an engine directory nothing is written.
    void save() const;
    // Forgets the keys in memory only; the journal stays.
    void forget()
    {
        keys_.clear();
        journalBehind_ = false;
    }

private:
    void write() const;

    std::function<std::filesystem::path()> journalFile_;
    // Held compactly: a large tree's last package queues a key a file here and keeps it through its
    // upload.
    BackupEngineOrderedPayloadKeys keys_;
    // Set by removeLeavingWriteToNextSave, cleared by the next write or removal of the journal.
    mutable bool journalBehind_ = false;
};

} // namespace tess
