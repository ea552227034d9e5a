#pragma once

#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineRecoveryCheckpoints;

// Which of the recovery generations storage compaction relies on a new installation could recover from
// the seed alone: each requested generation (highest first) that has a stored bundle is accepted when
// the wallet's confirmed anchors, matched to live journal entries, lead to exactly that bundle and it
// opens. Returns the accepted bundle keys, highest generation first; an empty request asks nothing of the
// daemon. A generation without a bundle, or whose bundle is not borne out, is left out (the reason goes
// to the engine's log); a failure to list the bundles is thrown.
QCoro::Task<std::vector<std::string>>
validateCompactionRecoveryGenerations(BackupEngineRecoveryCheckpoints& checkpoints,
                                      std::set<std::int64_t> generations, std::stop_token token = {});

} // namespace tess
