#pragma once

#include "core/TessellariumActivityLogEntry.h"
#include "core/runtime/Published.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumActivityLogFile;

// The one channel through which every part of the program reports what it did and what went wrong.
// Keeps the newest 200 entries in memory, newest first, for the windows to observe, and writes every
// accepted entry (redacted) to the 48-hour diagnostics file. Main thread only.
class TessellariumActivityLogStore {
public:
    static constexpr std::size_t kMaximumEntries = 200;
    static constexpr std::chrono::seconds kDuplicateWindow{60};
    static constexpr std::size_t kMaximumExportBytes = 524'288;

    // The process-wide store on the process-wide diagnostics file, created on first use.
    static TessellariumActivityLogStore& shared();

    // Fills itself from the file, waiting once for the file's queue.
    explicit TessellariumActivityLogStore(TessellariumActivityLogFile& file);
    TessellariumActivityLogStore(const TessellariumActivityLogStore&) = delete;
    TessellariumActivityLogStore& operator=(const TessellariumActivityLogStore&) = delete;

    using Entries = std::deque<TessellariumActivityLogEntry>;

    const Entries& entries() const { return entries_; }
    // Told of each change (an insertion, then a cut back to 200) with the entries as they are then.
    [[nodiscard]] Subscription subscribeToEntries(std::function<void(const Entries&)> observer);

    // Records a report unless its trimmed message is empty or the same source, kind and message were
    // recorded less than 60 seconds ago. Never fails; never waits for the file. Costs the same
    // whatever the entries already held: nothing is copied or compared entry by entry.
    void append(const std::string& source, TessellariumActivityLogEntryKind kind, const std::string& message);

    // The diagnostics file's recent entries as export lines, at most 512 KiB of UTF-8 (the newest
    // part). The file work runs on its queue, never on the main thread.
    QCoro::Task<std::string> exportRecentText();

private:
    // A report's duplicate key with its hash, worked out once: a report is looked up and then stored
    // under the same key, and hashing its text for each was a tenth of what a report cost.
    struct DuplicateKey {
        std::string text;
        std::size_t hash = 0;
        explicit DuplicateKey(std::string keyText);
        bool operator==(const DuplicateKey& other) const { return hash == other.hash && text == other.text; }
    };
    struct DuplicateKeyHash {
        std::size_t operator()(const DuplicateKey& key) const { return key.hash; }
    };

    using RecordedByKey =
        std::unordered_multimap<DuplicateKey, std::chrono::system_clock::time_point, DuplicateKeyHash>;

    void insertNewest(TessellariumActivityLogEntry entry, DuplicateKey duplicateKey);
    void dropOldest();

    TessellariumActivityLogFile& file_;
    // Newest first.
    Entries entries_;
    // Each held entry's recording time under its duplicate key (kind, source and message up to
    // canonical equivalence), so that the duplicate check looks at the entries that could match. Its
    // buckets are made for the most it ever holds (one past the limit, before the oldest leaves), so
    // it never rehashes and the places below stay valid.
    RecordedByKey recordedByKey_;
    // Each held entry's own place in `recordedByKey_`, in the entries' order: the oldest one leaves
    // (once per report once 200 are held) without its key being copied, hashed or compared again.
    std::deque<RecordedByKey::iterator> keys_;
    // Counts changes; its subscribers are the entries' observers.
    Published<std::uint64_t> revision_;
};

// Leading and trailing Unicode white space and line breaks removed.
std::string trimmedActivityLogMessage(const std::string& message);

// The export lines of entries joined by line feeds; when longer than 512 KiB, its last 524,288 bytes,
// with a character cut at the start replaced by U+FFFD.
std::string activityLogExportText(const std::vector<TessellariumActivityLogEntry>& entries);

} // namespace tess
