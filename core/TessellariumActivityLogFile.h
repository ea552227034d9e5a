#pragma once

#include "core/SerialQueue.h"
#include "core/TessellariumActivityLogEntry.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The activity log of the last 48 hours on disk, so that entries outlive restarts and the recent log
// can go out with a bug report: one redacted JSON line per accepted entry in
// <Application Support>/Diagnostics/tessellarium-diagnostics-48h.jsonl (0600), pruned to 48 hours and
// 2000 lines. Every read and write of the file runs on one serial queue; nothing here ever reports a
// failure, since the log is the place failures would be reported to.
class TessellariumActivityLogFile {
public:
    static constexpr std::string_view kFileName = "tessellarium-diagnostics-48h.jsonl";
    static constexpr std::string_view kQueueLabel = "io.quorvatel.Tessellarium.diagnostics";
    static constexpr std::uintmax_t kPruneSizeThreshold = 2'097'152;
    static constexpr std::chrono::seconds kPruneInterval{1800};
    static constexpr std::chrono::seconds kRetention{172'800};
    static constexpr std::size_t kMaximumLines = 2000;
    static constexpr std::size_t kMaximumFieldLength = 4000;

    struct Options {
        // Default: <Application Support>/Diagnostics.
        std::optional<std::filesystem::path> diagnosticsFolder;
        // Default: the process's home folder.
        std::optional<std::string> homeFolder;
    };

    explicit TessellariumActivityLogFile(Options options = {});
    // Finishes the work already handed over, so that no accepted line is lost at exit.
    ~TessellariumActivityLogFile() = default;
    TessellariumActivityLogFile(const TessellariumActivityLogFile&) = delete;
    TessellariumActivityLogFile& operator=(const TessellariumActivityLogFile&) = delete;

    static TessellariumActivityLogFile& shared();

    // The file's location; creates the folder (and missing parents). Throws std::filesystem's error.
    std::filesystem::path activityLogFileURL() const;

    // Hands a copy of the entry to the queue without waiting; the queue redacts it and appends it, so
    // that the reporting (main) thread pays for neither. Entries that come close together are appended
    // together: the queue is woken once for them, not once each (a backup reports a line or more a
    // file, and waking the queue's thread was a large part of the reporting thread's work); an entry
    // waits at most kAppendGathering, and anything else handed to the queue (a prune, a read, the
    // queue's end) finds it appended first.
    void persistActivityLogEntry(const TessellariumActivityLogEntry& entry);
    static constexpr std::chrono::milliseconds kAppendGathering{20};
    // The least room the list entries gather in is made with.
    static constexpr std::size_t kGatheringRoom = 16;

    // Drops lines older than 48 hours, keeps the newest 2000, rewrites the file and returns what it
    // kept, oldest first. Runs on the queue (called elsewhere it waits for the queue).
    std::vector<TessellariumActivityLogEntry> pruneActivityLogFile();

    TessellariumActivityLogEntry redactedActivityLogEntry(const TessellariumActivityLogEntry& entry) const;

    SerialQueue& activityLogFileQueue() { return queue_; }

private:
    // The file, kept open for appending between prunes (a prune replaces it). Touched only on the queue.
    struct OpenFile {
        int fd = -1;
        std::filesystem::path location;
        OpenFile() = default;
        OpenFile(const OpenFile&) = delete;
        OpenFile& operator=(const OpenFile&) = delete;
        ~OpenFile() { close(); }
        void close();
    };

    void appendGatheredOnQueue();
    void appendOnQueue(const std::vector<TessellariumActivityLogEntry>& entries);
    std::vector<TessellariumActivityLogEntry> pruneOnQueue();

    Options options_;
    std::string homeFolder_;
    // Touched only on the queue; empty means the distant past.
    std::optional<std::chrono::system_clock::time_point> lastActivityLogPruneDate_;
    OpenFile open_;
    // Entries handed over and not yet taken by the queue, and whether the queue has been asked to.
    std::mutex gatheringMutex_;
    std::vector<TessellariumActivityLogEntry> gathered_;
    bool gatheringQueued_ = false;
    // How many entries the queue took last time, on the queue only: the list left to gather into is
    // made with room for as many, so that the reports on the main thread do not grow it entry by entry.
    std::size_t lastGatheredCount_ = 0;
    // Last, so that it is destroyed first: its thread finishes the handed-over work while the rest
    // of this object still exists.
    SerialQueue queue_;
};

// The redaction of one field: the home folder, secrets the program registered, e-mail addresses, a
// payment provider's API keys, hexadecimal values labelled as secrets (nonce, key, HMAC, ...),
// hexadecimal words of 96 or more digits, recovery phrases (twelve or more list words in a row) and
// absolute paths are replaced by placeholders, then the text is cut to 4000 user-perceived characters.
// Unlabelled 64-digit values (block and transaction IDs) stay.
std::string redactedActivityLogText(std::string_view text, std::string_view homeFolder);

// Hides this secret (a Fresh Installation transaction nonce, ...) wherever it appears in later
// redactions, labelled or not. Texts shorter than 16 characters are ignored; the newest 32 are kept.
void redactSecretInActivityLog(std::string_view secret);

// One compact JSON object (without the line feed); empty when the entry cannot be encoded.
std::optional<std::string> encodeActivityLogLine(const TessellariumActivityLogEntry& entry);
// The entry of one line; empty when the line is not one.
std::optional<TessellariumActivityLogEntry> decodeActivityLogLine(std::string_view line);

} // namespace tess
