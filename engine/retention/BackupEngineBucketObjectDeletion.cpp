#include "engine/controller/BackupEngineController.h"

#include "core/BackupEngineError.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"

namespace tess {

// This program has no test-campaign hooks, so no owner object is ever under a campaign's protection and
// that guard has nothing to refuse; the confirmation that the object is gone is what keeps callers honest.
QCoro::Task<void> BackupEngineController::deleteBackupBucketObject(std::string key, std::string stageTitle,
                                                                   bool checksBackgroundStop, std::stop_token token)
{
    const auto check = [&] {
        if (checksBackgroundStop)
            throwIfBackgroundWorkMustStop(token);
    };
    check();
    const auto environment = startupEnvironment();
    {
        auto removal = environment->deleteBackupObject(key, token);
        co_await std::move(removal);
    }
    check();
    auto reading = environment->backupObjectExists(key, token);
    const bool stillThere = co_await std::move(reading);
    check();
    if (stillThere)
        throw BackupEngineError::stageFailed(stageTitle, "Ziz3 Oreve still exposes " + key +
                                                             " after deletion. Tessellarium preserved every dependent "
                                                             "payload and will retry later.");
}

} // namespace tess
