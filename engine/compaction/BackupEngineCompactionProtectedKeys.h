#pragma once

#include "engine/journals/BackupEngineCompactionJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <optional>
#include <set>
#include <string>

namespace tess {

// The object keys of one namespace that an unfinished compaction journal still owns: both sides of its
// replacement plan and of its candidate-manifest plan. Every cleanup that deletes stored objects leaves
// them alone; a completed journal, or one without a replacement plan, owns nothing. Texts that are not
// payload references are skipped: the journal's validation refuses unsafe plans before they get here.
std::set<std::string> compactionProtectedObjectKeys(const std::optional<BackupEngineCompactionJournalState>& journal,
                                                    TessellariumPayloadNamespace payloadNamespace);

} // namespace tess
