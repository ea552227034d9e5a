#pragma once

// The words a checkpoint uses when its bundle upload or durability check ends without a bundle on hosts.

#include "core/BackupEngineError.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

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

// The bundle's sentence about backup data the daemon still buffered locally when it was made: packed
// bytes and unfinished object bytes, in file byte-count style.
std::string recoveryPartialSlabSummary(std::uint64_t bufferedPackedBytes, std::uint64_t unfinishedObjectBytes);

} // namespace tess
