#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tess {

// Whether a failed run records its failure: never while only waiting for Ziz3 Oreve's preparation;
// always in the foreground; in a background run not for a cancellation or a passing network fault.
bool shouldRecordOperationFailure(const std::exception_ptr& error, bool isBackgroundRun);

// Whether a failed run only could not tell if its journaled recovery checkpoint is still reusable: the
// scheduled slot then waits and checks again rather than reporting a failed backup.
bool isIndeterminateCheckpointReuseFailure(const std::exception_ptr& error);

// The next manifests the pending snapshot deletion removes: the first 4 keys in text order.
std::vector<std::string> nextPendingSnapshotDeletionBatch(const std::set<std::string>& manifestKeys);

// Makes (or replaces) a file of exactly `length` zero bytes without writing them. Throws
// std::filesystem::filesystem_error.
void makeFileOfLength(const std::filesystem::path& path, std::uint64_t length);

} // namespace tess
