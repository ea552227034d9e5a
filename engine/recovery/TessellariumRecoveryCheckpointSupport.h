#pragma once

// The words a checkpoint uses when its bundle upload or durability check ends without a bundle on hosts.

#include "core/BackupEngineError.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// A cancellation while the internet usage policy holds transfers back is a wait, not a failure:
// stageFailed "Internet usage" with "Recovery checkpoint is waiting: " and the policy's sentence.
// None otherwise.
std::optional<BackupEngineError> recoveryCheckpointWaitingError(const std::exception_ptr& failure,
                                                                bool blocksAutomaticTransfers,
                                                                const std::string& statusSentence);

// "Seed recovery checkpoint failed during recovery bundle <phase>: <reason> Tessellarium did not mark
// seed recovery complete for this snapshot.", the reason chosen from the failure's sentence.
std::string recoveryCheckpointFailureMessage(const std::string& phase, const std::exception_ptr& failure);

// The failures of an anchor search, bounded: at most 8 texts, each on one line and cut after 512
// characters (" [truncated]" then says so); the failures past those are only counted.
struct TessellariumAnchorFailureList {
    std::vector<std::string> texts;
    std::int64_t omittedCount = 0;
    void append(std::string text);
    // The texts joined with " | ", and the count of omitted ones last when there are any.
    std::string summary() const;
    bool empty() const { return texts.empty() && omittedCount == 0; }
};

// What decides which of two anchor candidates is tried first: the newer generation, then a locator
// that carries its bundle's pinned object (a new installation reads it straight from the hosts), then
// the fewer payload bytes, then the higher generation hint (a generation the chunk headers named before
// single payloads, and among those the one gathered first).
struct TessellariumAnchorCandidateRank {
    std::int64_t generation = 0;
    bool carriesPinnedObject = false;
    std::size_t payloadBytes = 0;
    std::int64_t generationHint = 0;
};
bool isPreferredAnchorCandidate(const TessellariumAnchorCandidateRank& lhs, const TessellariumAnchorCandidateRank& rhs);

// The bundle's sentence about backup data the daemon still buffered locally when it was made: packed
// bytes and unfinished object bytes, in file byte-count style.
std::string recoveryPartialSlabSummary(std::uint64_t bufferedPackedBytes, std::uint64_t unfinishedObjectBytes);

} // namespace tess
