#pragma once

#include "engine/payload/TessellariumPayloadStorageCodec.h"

#include <qcoro/qcorotask.h>

#include <stop_token>

namespace tess {

// Prepares the payload of a scanned file and refuses it when the file no longer matches what the scan
// recorded (size, modification and status-change time), checked before and after its bytes are read:
// the live tree is backed up without a file-system snapshot, so a change during the read must be
// caught rather than stored. Throws fileChangedDuringBackup with the entry's path. Synchronous.
TessellariumPayloadStorageCodec::PreparedPayload
prepareUnchangedPayload(const BackupEngineSnapshotEntry& entry, const std::filesystem::path& source);

// The same on the worker pool; the main thread continues with the result.
QCoro::Task<TessellariumPayloadStorageCodec::PreparedPayload>
prepareUnchangedPayloadOffMainThread(BackupEngineSnapshotEntry entry, std::filesystem::path source,
                                     std::stop_token token = {});

QCoro::Task<void> restorePayloadOffMainThread(std::filesystem::path stored, std::filesystem::path destination,
                                              TessellariumPayloadEncoding encoding, std::int64_t logicalSize,
                                              std::vector<TessellariumSparseExtent> sparseExtents,
                                              std::stop_token token = {});

} // namespace tess
