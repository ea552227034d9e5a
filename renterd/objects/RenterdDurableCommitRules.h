#pragma once

#include "renterd/objects/RenterdStagedData.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The fixed rules of the durable commit wait and its recoveries, apart from the waiting itself.

// What a bucket still holds in the daemon's slab buffers. Buffers of 4096 bytes or less count only in
// bufferedBytes.
struct RenterdPackedSlabBufferSnapshot {
    std::int64_t bufferedBytes = 0;
    std::uint64_t totalSectorsSize = 0;
    std::uint64_t totalUnfinishedObjectsSize = 0;
    bool hasBufferedSlabs = false;
    bool hasIncompleteSlabBuffers = false;
    std::optional<double> minimumIncompleteFillFraction;
    std::optional<std::int64_t> minimumIncompleteMaxSize;
    std::int64_t completeSlabBufferCount = 0;
    std::int64_t unlockedCompleteSlabBufferCount = 0;
    std::int64_t incompleteSlabBufferCount = 0;
    bool operator==(const RenterdPackedSlabBufferSnapshot&) const = default;
};
RenterdPackedSlabBufferSnapshot summarizePackedSlabBuffers(const RenterdBackupBucketObjectStatsResponse& stats,
                                                          const std::vector<RenterdSlabBufferResponse>& buffers);

// The redundancy a slab buffer was created for, from its file name "<min>-<total>-<rest>"; none unless
// both numbers parse, min > 0 and total >= min.
std::optional<RenterdUploadRedundancySettings> redundancyFromSlabBufferFilename(const RenterdSlabBufferResponse& buffer);

// "filename|size|maxSize": the slab buffer a filler aims at.
std::string slabBufferIdentity(const RenterdSlabBufferResponse& buffer);

// Zero bytes that fill the buffer up to 4096 bytes below its limit, so the daemon treats it as full; 1
// byte when it is that close already.
std::int64_t slabTailFillerSize(const RenterdSlabBufferResponse& buffer);

// What a pass of the commit wait does when the required data has not moved.
enum class RenterdCommitStallDecision { keepWaiting, recover, giveUp };

struct RenterdCommitStallInputs {
    bool causeKnown = false;
    std::int64_t recoveryAttempts = 0;
    // No change of the buffer state for 90 s.
    bool stalled = false;
    // 90 s since the last recovery action.
    bool recoverySpacingElapsed = false;
    bool hasRequiredObjects = false;
};
RenterdCommitStallDecision renterdCommitStallDecision(const RenterdCommitStallInputs& inputs);

inline constexpr std::chrono::seconds kRenterdCommitStallThreshold{90};
inline constexpr std::chrono::seconds kRenterdCommitRecoverySpacing{90};
inline constexpr std::chrono::seconds kRenterdCommitFillerSpacing{12};
inline constexpr std::chrono::milliseconds kRenterdCommitPassPause{250};
inline constexpr int kRenterdCommitFillersBeforePromotion = 3;

// The cause a recovery acts on, as far as the restart decision needs it.
enum class RenterdCommitRecoveryCause { workerAccountResync, expiredHostPrices, packedSlabUploadFailures, stalledUpload };

// The recovery cause of what the daemon's log says stalled an upload; no cause read is a plain stall.
RenterdCommitRecoveryCause renterdCommitRecoveryCause(std::optional<RenterdUploadStallCause> cause);

// Whether the recovery restarts the daemon before repairing accounts: a locked buffer or an unexplained
// stall gets one gentle attempt first; failing prices or packed uploads need a fresh daemon at once;
// an account resync never restarts.
bool renterdCommitRecoveryRestartsFirst(bool anyLargeBufferLocked, std::int64_t recoveryAttempts,
                                        RenterdCommitRecoveryCause cause);
// Whether the recovery asks for a forced autopilot scan; none leaves the choice to the account repair.
std::optional<bool> renterdCommitRecoveryForceScan(bool anyLargeBufferLocked, RenterdCommitRecoveryCause cause);
// The words of the recovery's log line.
const char* renterdCommitRecoveryReason(RenterdCommitRecoveryCause cause);

// How long the completed-slab flush tolerates buffers that do not move before it recovers, by cause:
// an account resync or expired prices show at once, an upload in flight gets time to finish.
std::chrono::seconds renterdFlushStallThreshold(RenterdCommitRecoveryCause cause, bool anyBufferUploading,
                                                bool activeCommitWait);

// How long the completed-slab flush may take inside a commit wait: the time left, 1 s to 720 s.
std::chrono::seconds renterdCommitFlushTimeout(std::chrono::system_clock::duration remaining);

// A byte count as a person reads it, in decimal units ("4.2 MB").
std::string renterdFileSizeText(std::int64_t bytes);

} // namespace tess
