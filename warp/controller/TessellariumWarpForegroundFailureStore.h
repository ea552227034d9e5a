#pragma once

#include "warp/model/TessellariumWarpJournalRecords.h"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class TessellariumSettingsProviding;

// The Zira failures the user has not seen resolved, at most one per kind, kept in the settings so that
// a Zira warning stays visible across launches until the work of its kind succeeds. Main thread only.
class TessellariumWarpForegroundFailureStore {
public:
    static constexpr const char* kSettingsKey = "TessellariumWarpUnresolvedForegroundFailures.v1";
    static constexpr const char* kUnreadableStoreSentence =
        "The persisted Zira failure journal cannot be read safely. Its original bytes were preserved and "
        "this fault remains visible until Zira state is repaired.";

    struct Needs {
        // None keeps the failures in memory only.
        TessellariumSettingsProviding* settings = nullptr;
        // kind "action" or "error"; the source is Zira's.
        std::function<void(const std::string& kind, const std::string& message)> log;
        // Called with the newest unresolved failure's description after every change.
        std::function<void(const std::optional<std::string>&)> publishLatest;
    };

    explicit TessellariumWarpForegroundFailureStore(Needs needs);

    // Reads the saved failures once, dropping the stale warnings older programs kept. Unreadable saved
    // data becomes the one localState failure and its bytes stay as they are until the store is next
    // persisted.
    void load();
    // The error's description, trimmed; a blank one records nothing.
    void record(const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind);
    void record(const std::string& description, TessellariumWarpForegroundFailureKind kind);
    // Removes the failure of the kind and persists, also when there was none.
    void resolve(TessellariumWarpForegroundFailureKind kind);
    // Removes every failure (the key goes) and publishes none.
    void clear();
    void persist();
    std::optional<std::string> latestDescription() const;
    std::optional<TessellariumWarpForegroundFailureRecord>
    failure(TessellariumWarpForegroundFailureKind kind) const;
    // Saved manifests that could not be read keep one manifestMirror warning naming their count; none
    // clears it.
    void reportUnreadableSavedManifests(const std::vector<std::string>& unreadableFiles);

private:
    void publish() const;
    void log(const std::string& kind, const std::string& message) const;

    Needs needs_;
    std::map<TessellariumWarpForegroundFailureKind, TessellariumWarpForegroundFailureRecord> byKind_;
};

// The error's sentence for a person, trimmed of white space and line breaks.
std::string warpErrorDescription(const std::exception_ptr& error);

} // namespace tess
