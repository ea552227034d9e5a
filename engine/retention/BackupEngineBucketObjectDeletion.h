#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace tess {

class BackupEngineStartupEnvironment;

// The one guarded deletion of a backup-bucket object for the engine's destructive cleanups: an object the
// daemon does not know counts as deleted, and success comes only once the daemon no longer returns it
// (else stageFailed with `stageTitle`). `checkStop`, when given, runs between the steps and throws to end
// the deletion there.
QCoro::Task<void>
deleteBackupBucketObjectConfirmingAbsence(std::shared_ptr<BackupEngineStartupEnvironment> storage,
                                          std::string key, std::string stageTitle,
                                          std::function<void()> checkStop, std::stop_token token = {});

} // namespace tess
