#pragma once

#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/publication/BackupEngineSnapshotEntryDigest.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The captured but unpublished snapshot (`PendingSnapshotState.json`) and the record of it held in
// memory. Its one owner: every read of the file, every replacement and every change of the record in
// memory goes through here. The journal is replaced after every package, so it is written and checked
// a piece at a time rather than held whole.
class BackupEnginePendingSnapshot {
public:
    static constexpr const char* kFileName = "PendingSnapshotState.json";
    // The changes recorded after the journal, one line each (see BackupEnginePendingSnapshotChange).
    static constexpr const char* kChangesFileName = "PendingSnapshotChanges.jsonl";

    // `journalFile` names the journal; it throws when there is no engine directory. `saveGuard` runs
    // before every save and throws when saved state must not be replaced now.
    BackupEnginePendingSnapshot(std::function<std::filesystem::path()> journalFile, std::function<void()> saveGuard);

    // Entries let go of by `parkEntries` are read back from the journal first; a journal that no longer
    // holds them throws stageFailed "Pending Backup journal".
    const std::optional<BackupEnginePendingSnapshotState>& state() const
    {
        restoreParkedEntries();
        return state_;
    }
    // The record as held, for a reader of its other values only: while the entries are parked its
    // `entries` are empty, and nothing is read back for it.
    const std::optional<BackupEnginePendingSnapshotState>& stateWithoutEntries() const { return state_; }
    // The journal's file; none without an engine directory.
    std::optional<std::filesystem::path> file() const;
    // The file's bytes as they are now; empty when it is missing or cannot be read (a diagnosis copy
    // takes what it can).
    std::vector<std::uint8_t> bytesOnDisk() const;

    // The record the file holds, with the changes recorded after it: none when the file or the engine
    // directory is missing. An unreadable journal throws its decoding error; memory does not change
    // either way.
    std::optional<BackupEnginePendingSnapshotState> read() const;
    // Writes the record with its entries read through `entryAt` (`record.entries` is ignored); memory
    // does not change. The save guard's refusal, a failure to make the text comes out as it is; a failed
    // replacement throws stageFailed "Pending Backup journal".
    void save(const BackupEnginePendingSnapshotState& record, std::size_t entryCount,
              const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt) const;
    void save(const BackupEnginePendingSnapshotState& record) const;
    // Saves a package's state, whose entries are read through `entryAt` (`record.entries` is ignored),
    // and holds it. When the state held now is the journal's and only some entries changed (the same
    // entries in the same order, roots and redundancy kept), only the change is recorded after the
    // journal, so that a package costs what it changed; otherwise, or once the recorded changes would
    // outgrow the journal, the journal is replaced whole with everything folded in. `takeEntries`,
    // when given, hands over the entries that `entryAt` reads once a whole replacement no longer
    // reads them (instead of a copy). Errors as `save`; a failed save leaves memory and the files as
    // they were.
    // `keysAreHeld` tells that the payload keys held now are exactly the record's, whose own list is
    // then left empty: the held ones are lent to it, as a known change's same keys are.
    void savePackage(BackupEnginePendingSnapshotState record, std::size_t entryCount,
                     const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                     const std::function<std::vector<BackupEngineSnapshotEntry>()>& takeEntries = {},
                     bool keysAreHeld = false);
    // As `savePackage`, for a package whose entries their owner keeps on (a scan pass's working list
    // between packages): once saved, the entries are held in the journal only, as `parkEntries` holds
    // them, with a digest of each, so that the next package's change is found without a second copy of
    // a large tree's entries. A reader before then reads them back from the journal. `entryAt` may be
    // called on two threads at once (a whole replacement checks the entries while it writes them): it
    // only reads what the caller holds.
    void savePackageKeepingEntriesInJournal(
        BackupEnginePendingSnapshotState record, std::size_t entryCount,
        const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt);
    // What the saver of a package knows of its change since its previous save: `since` is the
    // `entriesRevision()` that save left, `entries` the only entries that may differ from that save's (in
    // increasing order), `sameKeys` whether the payload keys are still that save's.
    struct PackageChange {
        std::uint64_t since = 0;
        std::vector<std::size_t> entries;
        bool sameKeys = false;
    };
    // As `savePackageKeepingEntriesInJournal`, for a package that knows its change: while the state held
    // is still the one that save left (parked with its digests), only the named entries are compared and,
    // with the same keys, the held keys serve the record, so that a package costs what it changed. Otherwise
    // the record's keys are made through `pendingKeys` and every entry is compared. Errors as `save`.
    // `entryAt` may be called on two threads at once, as for `savePackageKeepingEntriesInJournal`.
    void savePackageChangeKeepingEntriesInJournal(
        BackupEnginePendingSnapshotState record, std::size_t entryCount,
        const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
        const PackageChange& change,
        const std::function<std::vector<BackupEnginePayloadKeyText>()>& pendingKeys);
    // Takes entries parked by `savePackageKeepingEntriesInJournal` back from a copy the caller holds,
    // when the copy is exactly what was parked (every entry's digest the same), so that a reader finds
    // them without the journal being read; otherwise they stay parked.
    void
    restoreParkedEntriesFrom(std::size_t entryCount,
                             const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt);
    // Holds a record the file already holds (read at launch or just saved by `save`).
    void hold(BackupEnginePendingSnapshotState record)
    {
        ++entriesRevision_;
        state_ = std::move(record);
        base_.reset();
        unpark();
    }
    // Saves the record and then holds it; a failed save leaves memory as it was.
    void replace(BackupEnginePendingSnapshotState record);
    // Marks (or clears) the manifest key a publication stores under before it is final, in memory and
    // in the file; a failed save puts memory back. Throws stageFailed "Pending Backup journal" when
    // there is no pending snapshot or the key is not a snapshot key.
    void recordProvisionalManifestKey(const std::optional<std::string>& finalKey);
    // Sets the slab fill a publication waits for, in memory and in the file; a failed save puts memory
    // back and throws. Nothing happens without a pending snapshot.
    void recordMinimumSlabFillFraction(std::optional<double> fraction);
    // Lets go of the entries held in memory once the file holds newer ones, so that a large tree's
    // entries are not held three times while the newer ones are made.
    void releaseEntries();
    // Lets go of the entries held in memory while the journal holds exactly them, for a step whose own
    // buffers are the largest of its operation (a publication's recovery checkpoint): the next reader
    // or save reads them back from the journal first, checked against the text that was saved.
    // Nothing happens unless the state held is the journal's.
    void parkEntries();
    // While a publication holds the same entries in another form (its manifest's, in path order), the
    // entries held here go to the journal with a digest of each, as `parkEntries` holds them; a whole
    // save of the journal meanwhile (the provisional manifest key's) reads them through `entryAt`, in
    // the journal's order and checked against the digests first, instead of reading them back. Nothing
    // happens unless the state held is the journal's. Called again, it only changes where they are
    // read; `stopServingParkedEntries` ends the serving (they stay parked).
    void parkEntriesServedBy(std::size_t entryCount,
                             std::function<const BackupEngineSnapshotEntry&(std::size_t)> entryAt);
    void stopServingParkedEntries() const
    {
        parkedEntrySource_ = {};
        parkedEntrySourceCount_ = 0;
    }
    // A copy of the record held but for its entries, which it leaves out; none is read back.
    BackupEnginePendingSnapshotState copyWithoutEntries() const;
    // Changes whenever the entries held may have changed.
    std::uint64_t entriesRevision() const { return entriesRevision_; }
    // How many times the journal was replaced whole: only such a save frees the state it replaced and
    // makes the whole text, where a change recorded after the journal makes only the change.
    std::uint64_t wholeReplacementCount() const { return wholeReplacements_; }
    // Whether `takeEntriesParkingThem` can take the entries held now: they are in memory and the
    // state held is the journal's.
    bool canHandOverEntries() const { return state_ && base_ && !parked_; }
    // The entries held, moved out to a publication that holds them from then on, when they are still
    // those of `revision` and can be handed over: they stay in the journal, parked with a digest of
    // each as `parkEntriesServedBy` parks them, so that a large tree's entries are not copied for the
    // publication beside the ones held here. None otherwise, and nothing changes.
    std::optional<std::vector<BackupEngineSnapshotEntry>> takeEntriesParkingThem(std::uint64_t revision);
    // Forgets the record in memory only (once the file is confirmed gone, or at a reset).
    void forget()
    {
        ++entriesRevision_;
        state_.reset();
        base_.reset();
        unpark();
    }
    // Removes the changes recorded after a journal that is gone (they apply to no journal any more;
    // one left behind is never applied to a later journal either).
    void removeChanges() const;

private:
    // The journal text that the state held extends, and the changes recorded after it.
    struct SavedJournal {
        std::string digest;
        std::uint64_t bytes = 0;
        std::uint64_t changeBytes = 0;
        bool changesStarted = false;
        // False once a replacement of this journal failed: its parked entries are still read back
        // from it, but no change is recorded after it.
        bool acceptsChanges = true;
        // The digest as bytes, and where the entries' text lies in the journal's text (none without
        // entries): a replacement that changes neither entries nor keys takes that text as it is.
        std::array<std::uint8_t, 32> rawDigest{};
        std::optional<BackupEnginePendingSnapshotEntriesPlace> entriesPlace;
        // Whether the changes recorded after the journal left its entries, and its keys, as it holds them.
        bool entriesAsSaved = true;
        bool keysAsSaved = true;
        std::size_t keyCount = 0;
    };

    // The replacement of the journal by `record`, after the save guard: the text's digest and size.
    // `entriesReadAtOnce`: `entryAt` may be called on two threads at once, so the values are checked
    // while the text is written.
    SavedJournal saveWhole(const BackupEnginePendingSnapshotState& record, std::size_t entryCount,
                           const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                           bool entriesReadAtOnce = false) const;
    // The same replacement, by `record` whose entries and keys are those of the journal `base` names
    // (only other values changed), taking the entries' text from that journal instead of making it
    // again; none when the journal is not that text any more (nothing changed then).
    std::optional<SavedJournal> saveWholeKeepingEntriesText(const BackupEnginePendingSnapshotState& record,
                                                            const SavedJournal& base) const;
    // What a whole replacement leaves once its text is in place (`digest`, its SHA-256): the changes
    // recorded after the replaced journal go, and the replacement is counted.
    SavedJournal replacedWhole(SavedJournal saved, const std::array<std::uint8_t, 32>& digest,
                               std::size_t keyCount) const;
    // Records `record` as a change of the state held when it can be one; whether it was recorded (the
    // held state then has the change too, but for the keys when `recordHoldsHeldKeys`: the record
    // holds the held state's keys, lent by `lendHeldKeysTo`, and the lender takes them back).
    // `onlyEntries`, when given, names the only entries that may differ from the held ones (in
    // increasing order); the others are not compared. `entriesReadAtOnce` as for `saveWhole`: a change
    // of many entries is then told too large for the room left on several threads first.
    bool recordChange(const BackupEnginePendingSnapshotState& record, std::size_t entryCount,
                      const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                      bool recordHoldsHeldKeys = false, const std::vector<std::size_t>* onlyEntries = nullptr,
                      bool entriesReadAtOnce = false);
    // When the record names exactly the held state's keys, its list is replaced by the held one,
    // which it holds until given back; whether it was.
    bool lendHeldKeysTo(BackupEnginePendingSnapshotState& record);
    std::filesystem::path changesFile() const;
    // Reads parked entries back from the journal whose text `base_` names.
    void restoreParkedEntries() const;
    // The package save of both forms: with `keepInJournal` the entries end up parked with their digests,
    // otherwise held (taken through `takeEntries` when given). `change`, when given, is what the caller
    // knows of the change since the state held (checked by `knowsChange` first): its keys are lent to the
    // record when they are the same, and only its entries are compared. `entriesReadAtOnce` as for
    // `saveWhole`.
    void savePackageHolding(BackupEnginePendingSnapshotState record, std::size_t entryCount,
                            const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                            const std::function<std::vector<BackupEngineSnapshotEntry>()>& takeEntries,
                            bool keepInJournal, const PackageChange* change = nullptr,
                            bool keysAreHeld = false, bool entriesReadAtOnce = false);
    // Whether `change` describes the state held: nothing replaced it since, its entries are parked with
    // their digests, and the entries named are in range and in increasing order.
    bool knowsChange(const PackageChange& change, std::size_t entryCount) const;
    // Marks the held entries as in memory again, their digests gone.
    void unpark() const
    {
        parked_ = false;
        std::vector<BackupEngineSnapshotEntryDigest>().swap(parkedDigests_);
        hasParkedDigests_ = false;
        stopServingParkedEntries();
    }
    // Whether the parked entries are served (see `parkEntriesServedBy`) and the source gives exactly
    // them.
    bool servesParkedEntries() const;

    // Saves the record in memory after `change`, at the current version; on failure the version and
    // whatever `change` touched (`undo`) go back and the error is thrown. The change is made in place so
    // that memory keeps following the file without a copy of every entry for the save.
    // With `mayRecordChange` the amendment may be recorded as a change after the journal.
    void amendInPlace(const std::function<void(BackupEnginePendingSnapshotState&)>& change,
                      const std::function<void(BackupEnginePendingSnapshotState&)>& undo, bool mayRecordChange);

    std::function<std::filesystem::path()> journalFile_;
    std::function<void()> saveGuard_;
    // Mutable so that parked entries come back for a reader.
    mutable std::optional<BackupEnginePendingSnapshotState> state_;
    // Known only while the state held is exactly the journal with the changes recorded after it.
    mutable std::optional<SavedJournal> base_;
    // The held state's entries are in the journal only (see `parkEntries`).
    mutable bool parked_ = false;
    // While parked by `savePackageKeepingEntriesInJournal`: the digest of each parked entry, in order.
    mutable std::vector<BackupEngineSnapshotEntryDigest> parkedDigests_;
    mutable bool hasParkedDigests_ = false;
    mutable std::function<const BackupEngineSnapshotEntry&(std::size_t)> parkedEntrySource_;
    mutable std::size_t parkedEntrySourceCount_ = 0;
    std::uint64_t entriesRevision_ = 0;
    mutable std::uint64_t wholeReplacements_ = 0;
};

} // namespace tess
