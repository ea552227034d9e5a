/*
 * Holds one replaceable, process-wide check behind a mutex and asks it on demand, answering false
 * while none is set.
 */
#include "core/TessellariumProtectedLaunchAuthorizationUnderOwnerFreeze.h"

#include <mutex>

namespace tess {

namespace {
struct Installed {
    std::mutex mutex;
    ProtectedLaunchAuthorizationUnderOwnerFreezeCheck check;
};
Installed& installed()
{
    static Installed value;
    return value;
}
} // namespace

void setProtectedLaunchAuthorizationUnderOwnerFreezeCheck(
    ProtectedLaunchAuthorizationUnderOwnerFreezeCheck check)
{
    std::lock_guard lock(installed().mutex);
    installed().check = std::move(check);
}

bool isProtectedLaunchAuthorizedUnderOwnerFreeze()
{
    ProtectedLaunchAuthorizationUnderOwnerFreezeCheck check;
    {
        // Copied under the lock and called after its release, so the check may itself install
        // another without deadlocking.
        std::lock_guard lock(installed().mutex);
        check = installed().check;
    }
    return check && check();
}

} // namespace tess
