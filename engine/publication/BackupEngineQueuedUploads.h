#pragma once

#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

struct RenterdLiveState;

// Whether an open build still describes the queued file: same path, size and times.
bool multipartBuildMatches(const BackupEngineMultipartBuildState& build, const BackupEngineQueuedUpload& upload);

// Turns the scan's queue into the upload queue. Files of 100 MiB or more become multipart builds that
// resume from the pieces the bucket already holds (`knownPayloadKeys`, none when null; counted as
// leading parts in plan order); builds whose file changed or left the queue are dropped after their stored
// parts were cleaned up, and parts that could not be removed stay tracked in the journal. A file whose parts
// are all stored is finished in the working entries and queues nothing. Saves the multipart journal.
QCoro::Task<std::vector<BackupEngineQueuedUpload>> buildQueuedUploads(
    BackupEngineMultipartNeeds engine, const BackupEngineMultipartCleanupServices& cleanupServices,
    std::vector<BackupEngineQueuedUpload> queue, std::vector<BackupEngineWorkingEntry>& workingEntries,
    const RenterdLiveState& live, std::shared_ptr<const BackupEnginePayloadKeyLookup> knownPayloadKeys,
    std::stop_token token = {});

} // namespace tess
