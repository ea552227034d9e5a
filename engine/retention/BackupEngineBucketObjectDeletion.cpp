#include "engine/retention/BackupEngineBucketObjectDeletion.h"

#include "core/BackupEngineError.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"

namespace tess {

// This program has no test-campaign hooks, so no owner object is ever under a campaign's protection and
// that guard has nothing to refuse; the confirmation that the object is gone is what keeps callers honest.
QCoro::Task<void>
deleteBackupBucketObjectConfirmingAbsence(std::shared_ptr<BackupEngineStartupEnvironment> storage,
                                          std::string key, std::string stageTitle,
                                          std::function<void()> checkStop, std::stop_token token)
{
    const auto check = [&] {
        if (checkStop)
            checkStop();
    };
    check();
    {
        auto removal = storage->deleteBackupObject(key, token);
        co_await std::move(removal);
    }
    check();
    auto reading = storage->backupObjectExists(key, token);
    const bool stillThere = co_await std::move(reading);
    check();
    if (stillThere)
        throw BackupEngineError::stageFailed(stageTitle,
                                             "Ziz3 Oreve still exposes " + key +
                                                 " after deletion. Tessellarium preserved every dependent "
                                                 "payload and will retry later.");
}

} // namespace tess
