#include "engine/publication/BackupEnginePendingSnapshot.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/ManifestCoding.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <future>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tess {

namespace fs = std::filesystem;

namespace {

// A whole replacement that failed: a failure to make the text comes out as it is, any other as the
// journal's.
[[noreturn]] void throwReplacementFailure(const std::exception& error,
                                          const std::exception_ptr& encodingFailure)
{
    if (encodingFailure)
        std::rethrow_exception(encodingFailure);
    throw BackupEngineError::stageFailed("Pending Backup journal",
                                         std::string("The pending Backup state was not replaced safely: ") +
                                             error.what());
}

// Whether the text of the entries `changed` names, alone, is longer than `room` bytes: a change line
// holds each of them whole, so one that is cannot fit. Measured a block at a time on threads of their
// own (the entries may be read at once); false when that cannot be told (a thread or an entry's text
// failed), which leaves the exact measure to the caller.
bool changedEntriesTextPastRoom(const std::vector<std::size_t>& changed,
                                const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                                std::uint64_t room)
{
    constexpr std::size_t kBlockEntries = 4096;
    constexpr std::size_t kThreads = 6;
    std::atomic<std::uint64_t> measured{0};
    std::atomic<std::size_t> nextBlock{0};
    std::atomic<bool> failed{false};
    const std::size_t blocks = (changed.size() + kBlockEntries - 1) / kBlockEntries;
    const auto measure = [&] {
        try {
            engine::Bytes text;
            for (std::size_t block = nextBlock++; block < blocks && measured.load() <= room && !failed.load();
                 block = nextBlock++) {
                std::uint64_t bytes = 0;
                const std::size_t end = std::min(changed.size(), (block + 1) * kBlockEntries);
                for (std::size_t at = block * kBlockEntries; at < end; ++at) {
                    text.clear();
                    engine::appendCanonicalEntryJSON(text, entryAt(changed[at]));
                    bytes += text.size();
                }
                measured += bytes;
            }
        } catch (...) {
            failed = true;
        }
    };
    std::vector<std::future<void>> measuring;
    for (std::size_t thread = 0; thread < std::min(kThreads, blocks); ++thread) {
        try {
            measuring.push_back(std::async(std::launch::async, measure));
        } catch (const std::system_error&) {
            failed = true;
        }
    }
    for (auto& one : measuring)
        one.get();
    return !failed.load() && measured.load() > room;
}

} // namespace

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

std::filesystem::path BackupEnginePendingSnapshot::changesFile() const
{
    return journalFile_().parent_path() / kChangesFileName;
}

std::optional<BackupEnginePendingSnapshotState> BackupEnginePendingSnapshot::read() const
{
    const auto url = file();
    if (!url || !itemExists(*url))
        return std::nullopt;
    const auto changes = url->parent_path() / kChangesFileName;
    return decodeBackupEnginePendingSnapshotStateWithChanges(
        readWholeFileBytes(*url), itemExists(changes) ? readWholeFileBytes(changes) : std::vector<std::uint8_t>{});
}

void BackupEnginePendingSnapshot::removeChanges() const
{
    try {
        std::error_code ignored;
        std::filesystem::remove(changesFile(), ignored);
    } catch (const std::exception&) {
        // Without an engine directory there is nothing to remove.
    }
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
    // The journal replaced here need not hold what is held any more: parked entries come back first.
    restoreParkedEntries();
    // What is held need not be what is saved here: changes are recorded again only after a
    // replacement of the journal by what is held.
    base_.reset();
    (void)saveWhole(record, entryCount, entryAt);
}

BackupEnginePendingSnapshot::SavedJournal BackupEnginePendingSnapshot::saveWhole(
    const BackupEnginePendingSnapshotState& record, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt, bool entriesReadAtOnce) const
{
    const auto target = journalFile_();
    // Writing a tree's journal whole makes the largest buffers of a package's save; what the packages
    // since the last replacement freed (the sent records' texts among them, freed on the scan's
    // threads and so not reused by this one) goes back first, so that the buffers come on top of the
    // memory in use rather than on top of pages the process only keeps.
    relieveMemoryPressure();
    SavedJournal saved;
    // The replacement hashes the text as it writes it, for its read-back: the journal is named by that
    // digest, not by a second pass over a large tree's text.
    crypto::Sha256Digest finished{};
    // A failure to make the text is not one of the replacement and comes out as it is.
    std::exception_ptr encodingFailure;
    try {
        finished = persistAuthoritativeFileInPieces(
            target,
            [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
                try {
                    writeBackupEnginePendingSnapshotState(
                        record, entryCount, entryAt,
                        [&](std::span<const std::uint8_t> piece) {
                            saved.bytes += piece.size();
                            write(piece);
                        },
                        saved.entriesPlace);
                } catch (...) {
                    encodingFailure = std::current_exception();
                    throw;
                }
            },
            [](const fs::path& written) { validateBackupEnginePendingSnapshotStateFile(written); },
            // The text is this program's own writing of these values: they are checked by the rules a
            // launch reads the journal by, instead of the whole journal being parsed back from the
            // staged file before it is put in place. The read-back after the rename finds a torn or
            // wrong write by its digest.
            // While the text is written, when the entries may be read twice at once.
            [&] { checkBackupEnginePendingSnapshotStateValues(record, entryCount, entryAt); },
            entriesReadAtOnce);
    } catch (const std::exception& error) {
        throwReplacementFailure(error, encodingFailure);
    }
    return replacedWhole(std::move(saved), finished, record.pendingPayloadKeys.size());
}

std::optional<BackupEnginePendingSnapshot::SavedJournal>
BackupEnginePendingSnapshot::saveWholeKeepingEntriesText(const BackupEnginePendingSnapshotState& record,
                                                         const SavedJournal& base) const
{
    // Keys lent away for the moment are not the journal's.
    if (!base.entriesPlace || !base.entriesAsSaved || !base.keysAsSaved ||
        record.pendingPayloadKeys.size() != base.keyCount)
        return std::nullopt;
    const auto target = journalFile_();
    const auto place = *base.entriesPlace;
    relieveMemoryPressure();
    SavedJournal saved;
    saved.entriesPlace = place;
    crypto::Sha256Digest finished{};
    std::exception_ptr encodingFailure;
    try {
        finished = persistAuthoritativeFileInPiecesFrom(
            target, base.rawDigest,
            [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
                try {
                    const auto counted = [&](std::span<const std::uint8_t> piece) {
                        saved.bytes += piece.size();
                        write(piece);
                    };
                    // The entries' text is the current journal's, read where the earlier save put it:
                    // what precedes it must be the same text too, and the journal the same size.
                    std::ifstream current(target, std::ios::binary);
                    const auto readAt = [&](std::uint64_t offset, char* into, std::size_t size) {
                        current.seekg(static_cast<std::streamoff>(offset));
                        current.read(into, static_cast<std::streamsize>(size));
                        if (!current || static_cast<std::size_t>(current.gcount()) != size)
                            throw JournalTextNotAsExpected();
                    };
                    std::error_code sizeError;
                    if (!current || std::filesystem::file_size(target, sizeError) != base.bytes ||
                        sizeError || place.end > base.bytes || place.begin > place.end)
                        throw JournalTextNotAsExpected();
                    writeBackupEnginePendingSnapshotStateWithWrittenEntries(
                        record,
                        [&](std::uint64_t offset, std::span<const std::uint8_t> before) {
                            if (offset != place.begin || before.size() != offset)
                                throw JournalTextNotAsExpected();
                            std::vector<char> earlier(before.size());
                            readAt(0, earlier.data(), earlier.size());
                            if (!std::equal(
                                    before.begin(), before.end(), earlier.begin(), earlier.end(),
                                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
                                throw JournalTextNotAsExpected();
                        },
                        [&](const std::function<void(std::span<const std::uint8_t>)>& writeEntries) {
                            constexpr std::size_t kPiece = 256 * 1024;
                            std::vector<char> piece(kPiece);
                            for (std::uint64_t at = place.begin; at < place.end;) {
                                const auto size =
                                    static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, place.end - at));
                                readAt(at, piece.data(), size);
                                writeEntries(std::span<const std::uint8_t>(
                                    reinterpret_cast<const std::uint8_t*>(piece.data()), size));
                                at += size;
                            }
                            char closing = 0;
                            readAt(place.end, &closing, 1);
                            if (closing != ']')
                                throw JournalTextNotAsExpected();
                        },
                        counted);
                } catch (...) {
                    encodingFailure = std::current_exception();
                    throw;
                }
            },
            [](const fs::path& written) { validateBackupEnginePendingSnapshotStateFile(written); },
            // The entries and keys are the journal's, checked by every rule when it was saved, and the
            // roots with them; the values around them are checked here.
            [&] { checkBackupEnginePendingSnapshotValuesBesideSavedEntries(record); });
    } catch (const JournalTextNotAsExpected&) {
        return std::nullopt;
    } catch (const std::exception& error) {
        throwReplacementFailure(error, encodingFailure);
    }
    return replacedWhole(std::move(saved), finished, record.pendingPayloadKeys.size());
}

BackupEnginePendingSnapshot::SavedJournal
BackupEnginePendingSnapshot::replacedWhole(SavedJournal saved, const std::array<std::uint8_t, 32>& digest,
                                           std::size_t keyCount) const
{
    // The new journal holds every change recorded after the one it replaced; those changes name the
    // replaced text and would never be applied to this one, so they go.
    saved.digest = crypto::lowerHex(crypto::ByteView(digest.data(), digest.size()));
    saved.rawDigest = digest;
    saved.keyCount = keyCount;
    removeChanges();
    ++wholeReplacements_;
    return saved;
}

bool BackupEnginePendingSnapshot::recordChange(
    const BackupEnginePendingSnapshotState& record, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt, bool recordHoldsHeldKeys,
    const std::vector<std::size_t>* onlyEntries, bool entriesReadAtOnce)
{
    if (!base_ || !state_ || !base_->acceptsChanges)
        return false;
    auto& held = *state_;
    const auto& heldKeys = recordHoldsHeldKeys ? record.pendingPayloadKeys : held.pendingPayloadKeys;
    // Parked entries are compared by their digests; entries parked without them are not compared.
    const bool byDigest = parked_;
    if (byDigest && !hasParkedDigests_)
        return false;
    const std::size_t heldCount = byDigest ? parkedDigests_.size() : held.entries.size();
    if (heldCount != entryCount || held.sourceRoots != record.sourceRoots ||
        held.capturedRedundancySettings != record.capturedRedundancySettings ||
        held.version != record.version)
        return false;
    // The keys are compared only when the record holds a list of its own: lent ones are the held ones.
    if (!recordHoldsHeldKeys &&
        (!std::is_sorted(heldKeys.begin(), heldKeys.end()) ||
         !std::is_sorted(record.pendingPayloadKeys.begin(), record.pendingPayloadKeys.end())))
        return false;
    std::vector<std::size_t> changed;
    std::vector<BackupEngineSnapshotEntryDigest> changedDigests;
    const std::size_t visited = onlyEntries ? onlyEntries->size() : entryCount;
    for (std::size_t visit = 0; visit < visited; ++visit) {
        const std::size_t index = onlyEntries ? (*onlyEntries)[visit] : visit;
        const auto& entry = entryAt(index);
        if (byDigest) {
            const auto digest = backupEngineSnapshotEntryDigest(entry);
            const auto& before = parkedDigests_[index];
            if (digest == before)
                continue;
            if (digest.path != before.path)
                return false;
            changedDigests.push_back(digest);
        } else {
            if (held.entries[index] == entry)
                continue;
            if (held.entries[index].path != entry.path)
                return false;
        }
        changed.push_back(index);
    }
    std::vector<std::string> added;
    std::vector<std::string> removed;
    if (!recordHoldsHeldKeys) {
        std::set_difference(record.pendingPayloadKeys.begin(), record.pendingPayloadKeys.end(),
                            heldKeys.begin(), heldKeys.end(), std::back_inserter(added));
        std::set_difference(heldKeys.begin(), heldKeys.end(), record.pendingPayloadKeys.begin(),
                            record.pendingPayloadKeys.end(), std::back_inserter(removed));
    }
    // The pass's last package changes most of a large tree's entries, and its line, tens of MB, would
    // stand whole beside them: it is measured, then written, a piece at a time, and never held.
    const auto writeLine = [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
        writeBackupEnginePendingSnapshotChange(base_->digest, record, changed, entryAt, added, removed,
                                               write);
    };
    // Changes never outgrow the journal: past that the journal is replaced with them folded in, so
    // that a launch reads at most about twice the journal and a pass writes a bounded multiple of it.
    // A change that cannot fit is measured only until it passes the room, and never written.
    const std::uint64_t room = base_->bytes > base_->changeBytes ? base_->bytes - base_->changeBytes : 0;
    // A pass's last package that changed most of a large tree's entries is told past the room by their
    // text alone, measured on several threads, before the line is measured on this one.
    constexpr std::size_t kChangesMeasuredBeside = 8192;
    if (entriesReadAtOnce && changed.size() >= kChangesMeasuredBeside &&
        changedEntriesTextPastRoom(changed, entryAt, room))
        return false;
    struct PastTheRoom {};
    std::uint64_t lineBytes = 0;
    try {
        writeLine([&lineBytes, room](std::span<const std::uint8_t> piece) {
            lineBytes += piece.size();
            if (lineBytes > room)
                throw PastTheRoom{};
        });
    } catch (const PastTheRoom&) {
        return false;
    }
    try {
        // The line is this program's own text of the values checked here by the rules a launch reads it
        // by: parsing it again before it is written told nothing more, at the cost of a package's
        // entries read back. That it is one whole line is what the append still checks; the read-back
        // after the write finds a torn or wrong write.
        BackupEnginePendingSnapshotChangeLineForm form;
        appendAuthoritativeRecord(
            changesFile(),
            [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
                writeLine([&](std::span<const std::uint8_t> piece) {
                    form.add(piece);
                    write(piece);
                });
            },
            !base_->changesStarted,
            [&] {
                checkBackupEnginePendingSnapshotChangeValues(base_->digest, record, changed, entryAt, added);
            },
            [&] {
                if (!form.isWholeLine())
                    throw std::invalid_argument("The change is not one whole line.");
            });
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed(
            "Pending Backup journal",
            std::string("The pending Backup state was not replaced safely: ") + error.what());
    }
    base_->changeBytes += lineBytes;
    base_->changesStarted = true;
    if (!changed.empty())
        base_->entriesAsSaved = false;
    if (!added.empty() || !removed.empty())
        base_->keysAsSaved = false;
    held.version = record.version;
    held.capturedAt = record.capturedAt;
    held.firstPendingChangeAt = record.firstPendingChangeAt;
    held.lastScanFinishedAt = record.lastScanFinishedAt;
    held.minimumSlabFillFraction = record.minimumSlabFillFraction;
    held.provisionalManifestKey = record.provisionalManifestKey;
    // Keys lent to the record go back to the held state by the one who lent them.
    if (!recordHoldsHeldKeys && added.size() + removed.size() > 0)
        held.pendingPayloadKeys = record.pendingPayloadKeys;
    for (std::size_t changedIndex = 0; changedIndex < changed.size(); ++changedIndex) {
        const auto index = changed[changedIndex];
        if (byDigest)
            parkedDigests_[index] = changedDigests[changedIndex];
        else
            held.entries[index] = entryAt(index);
    }
    return true;
}

void BackupEnginePendingSnapshot::savePackage(
    BackupEnginePendingSnapshotState record, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::function<std::vector<BackupEngineSnapshotEntry>()>& takeEntries, bool keysAreHeld)
{
    savePackageHolding(std::move(record), entryCount, entryAt, takeEntries, false, nullptr, keysAreHeld);
}

void BackupEnginePendingSnapshot::savePackageKeepingEntriesInJournal(
    BackupEnginePendingSnapshotState record, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt)
{
    savePackageHolding(std::move(record), entryCount, entryAt, {}, true, nullptr, false, true);
}

void BackupEnginePendingSnapshot::savePackageChangeKeepingEntriesInJournal(
    BackupEnginePendingSnapshotState record, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt, const PackageChange& change,
    const std::function<std::vector<BackupEnginePayloadKeyText>()>& pendingKeys)
{
    const bool known = knowsChange(change, entryCount);
    if (!known || !change.sameKeys)
        record.pendingPayloadKeys = pendingKeys();
    savePackageHolding(std::move(record), entryCount, entryAt, {}, true, known ? &change : nullptr, false,
                       true);
}

bool BackupEnginePendingSnapshot::knowsChange(const PackageChange& change, std::size_t entryCount) const
{
    if (change.since != entriesRevision_ || !state_ || !base_ || !parked_ || !hasParkedDigests_ ||
        parkedDigests_.size() != entryCount)
        return false;
    for (std::size_t at = 0; at < change.entries.size(); ++at)
        if (change.entries[at] >= entryCount || (at > 0 && change.entries[at - 1] >= change.entries[at]))
            return false;
    return true;
}

void BackupEnginePendingSnapshot::savePackageHolding(
    BackupEnginePendingSnapshotState record, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::function<std::vector<BackupEngineSnapshotEntry>()>& takeEntries, bool keepInJournal,
    const PackageChange* change, bool keysAreHeld, bool entriesReadAtOnce)
{
    ++entriesRevision_;
    if (saveGuard_)
        saveGuard_();
    // Entries parked with their digests are compared by them; others come back to be compared.
    if (!hasParkedDigests_)
        restoreParkedEntries();
    const auto digestsOfEntries = [&] {
        std::vector<BackupEngineSnapshotEntryDigest> digests;
        digests.reserve(entryCount);
        for (std::size_t index = 0; index < entryCount; ++index)
            digests.push_back(backupEngineSnapshotEntryDigest(entryAt(index)));
        return digests;
    };
    const auto holdEntries = [&](std::vector<BackupEngineSnapshotEntry>& into) {
        into.clear();
        if (takeEntries) {
            into = takeEntries();
            return;
        }
        into.reserve(entryCount);
        for (std::size_t index = 0; index < entryCount; ++index)
            into.push_back(entryAt(index));
    };
    // A pass names its files' keys from its first package on, so the keys seldom change from one
    // package to the next: the record then takes the held list instead of keeping a second one of a
    // large tree's keys beside it while the journal is written, and gives it back if the save fails.
    // A change known to keep the keys lends them without comparing them.
    bool keysLent = false;
    if (((change && change->sameKeys) || keysAreHeld) && state_) {
        record.pendingPayloadKeys = std::move(state_->pendingPayloadKeys);
        state_->pendingPayloadKeys.clear();
        keysLent = true;
    } else {
        keysLent = lendHeldKeysTo(record);
    }
    const auto giveBackKeys = [&] {
        if (keysLent)
            state_->pendingPayloadKeys = std::move(record.pendingPayloadKeys);
    };
    bool recorded = false;
    try {
        recorded = recordChange(record, entryCount, entryAt, keysLent, change ? &change->entries : nullptr,
                                entriesReadAtOnce);
    } catch (...) {
        giveBackKeys();
        throw;
    }
    if (recorded) {
        giveBackKeys();
        // The held state now describes `entryAt`'s entries; it keeps them in the form asked for.
        if (keepInJournal && !parked_) {
            auto digests = digestsOfEntries();
            std::vector<BackupEngineSnapshotEntry>().swap(state_->entries);
            parked_ = true;
            parkedDigests_ = std::move(digests);
            hasParkedDigests_ = true;
        } else if (!keepInJournal && parked_) {
            holdEntries(state_->entries);
            unpark();
        }
        return;
    }
    auto previousBase = std::move(base_);
    base_.reset();
    SavedJournal saved;
    try {
        saved = saveWhole(record, entryCount, entryAt, entriesReadAtOnce);
    } catch (...) {
        // A failed replacement leaves memory as it was: parked entries stay readable from the journal
        // they were saved in (checked against its text when they are read back).
        giveBackKeys();
        if (parked_ && previousBase) {
            previousBase->acceptsChanges = false;
            base_ = std::move(previousBase);
        }
        throw;
    }
    // The file now holds the new state: the previous state's entries go before the new ones are
    // made, so that a large tree's entries are held twice here, not three times.
    releaseEntries();
    record.entries.clear();
    if (keepInJournal) {
        parkedDigests_ = digestsOfEntries();
        hasParkedDigests_ = true;
        parked_ = true;
    } else {
        holdEntries(record.entries);
    }
    state_ = std::move(record);
    base_ = std::move(saved);
}

bool BackupEnginePendingSnapshot::lendHeldKeysTo(BackupEnginePendingSnapshotState& record)
{
    if (!state_ || state_->pendingPayloadKeys != record.pendingPayloadKeys)
        return false;
    record.pendingPayloadKeys = std::move(state_->pendingPayloadKeys);
    state_->pendingPayloadKeys.clear();
    return true;
}

void BackupEnginePendingSnapshot::replace(BackupEnginePendingSnapshotState record)
{
    ++entriesRevision_;
    save(record);
    state_ = std::move(record);
    unpark();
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
    // Replaced whole: a publication works from the journal's own text (its diagnosis copy among others).
    amendInPlace([&](BackupEnginePendingSnapshotState& state) { state.provisionalManifestKey = finalKey; },
                 [&](BackupEnginePendingSnapshotState& state) { state.provisionalManifestKey = std::move(previousKey); },
                 false);
}

void BackupEnginePendingSnapshot::recordMinimumSlabFillFraction(std::optional<double> fraction)
{
    if (!state_)
        return;
    const auto previousFill = state_->minimumSlabFillFraction;
    amendInPlace([&](BackupEnginePendingSnapshotState& state) { state.minimumSlabFillFraction = fraction; },
                 [&](BackupEnginePendingSnapshotState& state) { state.minimumSlabFillFraction = previousFill; }, true);
}

void BackupEnginePendingSnapshot::amendInPlace(const std::function<void(BackupEnginePendingSnapshotState&)>& change,
                                               const std::function<void(BackupEnginePendingSnapshotState&)>& undo,
                                               bool mayRecordChange)
{
    if (saveGuard_)
        saveGuard_();
    // Served parked entries stay parked: the save reads them where the publication holds them.
    const bool served = servesParkedEntries();
    if (!served)
        restoreParkedEntries();
    // The change is recorded against the state as it was, so it is made on a copy of the values
    // that are not entries; the entries are the held ones.
    auto& state = *state_;
    const std::size_t entryCount = served ? parkedEntrySourceCount_ : state.entries.size();
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)> heldEntryAt =
        [&state](std::size_t index) -> const BackupEngineSnapshotEntry& { return state.entries[index]; };
    const auto& entryAt = served ? parkedEntrySource_ : heldEntryAt;
    if (mayRecordChange && base_) {
        BackupEnginePendingSnapshotState amended;
        amended.version = BackupEnginePendingSnapshotState::kVersion;
        amended.capturedAt = state.capturedAt;
        amended.firstPendingChangeAt = state.firstPendingChangeAt;
        amended.lastScanFinishedAt = state.lastScanFinishedAt;
        amended.sourceRoots = state.sourceRoots;
        // Lent, not copied: the amendment changes no key.
        amended.pendingPayloadKeys = std::move(state.pendingPayloadKeys);
        amended.minimumSlabFillFraction = state.minimumSlabFillFraction;
        amended.capturedRedundancySettings = state.capturedRedundancySettings;
        amended.provisionalManifestKey = state.provisionalManifestKey;
        change(amended);
        bool recorded = false;
        try {
            recorded = recordChange(amended, entryCount, entryAt, true);
        } catch (...) {
            state.pendingPayloadKeys = std::move(amended.pendingPayloadKeys);
            throw;
        }
        state.pendingPayloadKeys = std::move(amended.pendingPayloadKeys);
        if (recorded)
            return;
    }
    const auto previousVersion = state.version;
    state.version = BackupEnginePendingSnapshotState::kVersion;
    change(state);
    auto previousBase = std::move(base_);
    base_.reset();
    try {
        // Only values other than the entries and keys change here: the journal's text of a large
        // tree's entries is taken as it stands instead of being made again, when the journal holds
        // them as they are held (and it is still that text).
        std::optional<SavedJournal> kept;
        if (previousBase && previousBase->acceptsChanges && entryCount > 0)
            kept = saveWholeKeepingEntriesText(state, *previousBase);
        base_ = kept ? std::move(*kept) : saveWhole(state, entryCount, entryAt);
    } catch (...) {
        state.version = previousVersion;
        undo(state);
        // Parked entries stay readable from the journal they were saved in.
        if (parked_ && previousBase) {
            previousBase->acceptsChanges = false;
            base_ = std::move(previousBase);
        }
        throw;
    }
}

void BackupEnginePendingSnapshot::releaseEntries()
{
    ++entriesRevision_;
    base_.reset();
    unpark();
    if (!state_)
        return;
    state_->entries.clear();
    state_->entries.shrink_to_fit();
}

} // namespace tess

namespace tess {

void BackupEnginePendingSnapshot::parkEntries()
{
    if (!state_ || !base_ || parked_)
        return;
    std::vector<BackupEngineSnapshotEntry>().swap(state_->entries);
    parked_ = true;
}

void BackupEnginePendingSnapshot::parkEntriesServedBy(
    std::size_t entryCount, std::function<const BackupEngineSnapshotEntry&(std::size_t)> entryAt)
{
    if (!state_ || !base_)
        return;
    if (!parked_) {
        std::vector<BackupEngineSnapshotEntryDigest> digests;
        digests.reserve(state_->entries.size());
        for (const auto& entry : state_->entries)
            digests.push_back(backupEngineSnapshotEntryDigest(entry));
        std::vector<BackupEngineSnapshotEntry>().swap(state_->entries);
        parked_ = true;
        parkedDigests_ = std::move(digests);
        hasParkedDigests_ = true;
    }
    // Entries parked without digests have nothing to check a source against.
    if (!hasParkedDigests_)
        return;
    parkedEntrySource_ = std::move(entryAt);
    parkedEntrySourceCount_ = entryCount;
}

BackupEnginePendingSnapshotState BackupEnginePendingSnapshot::copyWithoutEntries() const
{
    if (!state_)
        return {};
    // The entries step aside for the copy and come back: nothing else runs meanwhile.
    std::vector<BackupEngineSnapshotEntry> entries;
    entries.swap(state_->entries);
    BackupEnginePendingSnapshotState copy = *state_;
    entries.swap(state_->entries);
    return copy;
}

std::optional<std::vector<BackupEngineSnapshotEntry>>
BackupEnginePendingSnapshot::takeEntriesParkingThem(std::uint64_t revision)
{
    if (revision != entriesRevision_ || !canHandOverEntries())
        return std::nullopt;
    std::vector<BackupEngineSnapshotEntryDigest> digests;
    digests.reserve(state_->entries.size());
    for (const auto& entry : state_->entries)
        digests.push_back(backupEngineSnapshotEntryDigest(entry));
    std::vector<BackupEngineSnapshotEntry> entries;
    entries.swap(state_->entries);
    parked_ = true;
    parkedDigests_ = std::move(digests);
    hasParkedDigests_ = true;
    return entries;
}

bool BackupEnginePendingSnapshot::servesParkedEntries() const
{
    if (!parked_ || !hasParkedDigests_ || !parkedEntrySource_ ||
        parkedEntrySourceCount_ != parkedDigests_.size())
        return false;
    for (std::size_t index = 0; index < parkedEntrySourceCount_; ++index)
        if (backupEngineSnapshotEntryDigest(parkedEntrySource_(index)) != parkedDigests_[index])
            return false;
    return true;
}

void BackupEnginePendingSnapshot::restoreParkedEntriesFrom(
    std::size_t entryCount, const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt)
{
    if (!parked_ || !hasParkedDigests_ || !state_ || entryCount != parkedDigests_.size())
        return;
    for (std::size_t index = 0; index < entryCount; ++index)
        if (backupEngineSnapshotEntryDigest(entryAt(index)) != parkedDigests_[index])
            return;
    std::vector<BackupEngineSnapshotEntry> entries;
    entries.reserve(entryCount);
    for (std::size_t index = 0; index < entryCount; ++index)
        entries.push_back(entryAt(index));
    state_->entries = std::move(entries);
    unpark();
}

void BackupEnginePendingSnapshot::restoreParkedEntries() const
{
    if (!parked_)
        return;
    // Stays parked when the journal cannot give them back: nothing is ever saved from a state whose
    // entries are missing.
    try {
        const auto journal = journalFile_();
        const auto bytes = readWholeFileBytes(journal);
        const auto digest = crypto::sha256(crypto::ByteView(bytes.data(), bytes.size()));
        if (!base_ || crypto::lowerHex(crypto::ByteView(digest.data(), digest.size())) != base_->digest)
            throw std::runtime_error("its text changed since it was saved.");
        const auto changes = journal.parent_path() / kChangesFileName;
        auto changeBytes = base_->changesStarted && itemExists(changes) ? readWholeFileBytes(changes)
                                                                         : std::vector<std::uint8_t>{};
        // What follows the changes recorded is the rest of an append that failed: never held.
        const std::size_t recorded = base_->changesStarted ? base_->changeBytes : 0;
        if (changeBytes.size() < recorded)
            throw std::runtime_error("its recorded changes are shorter than the ones saved.");
        changeBytes.resize(recorded);
        auto restored = decodeBackupEnginePendingSnapshotStateWithChanges(bytes, changeBytes);
        // Entries parked with their digests come back only as they were parked.
        if (hasParkedDigests_) {
            bool same = restored.entries.size() == parkedDigests_.size();
            for (std::size_t index = 0; same && index < restored.entries.size(); ++index)
                same = backupEngineSnapshotEntryDigest(restored.entries[index]) == parkedDigests_[index];
            if (!same)
                throw std::runtime_error("its entries differ from the ones saved.");
        }
        state_->entries = std::move(restored.entries);
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed(
            "Pending Backup journal",
            std::string("The pending Backup entries could not be read back from the journal: ") + error.what());
    }
    unpark();
}

} // namespace tess
