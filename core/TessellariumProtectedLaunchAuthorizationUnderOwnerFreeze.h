#pragma once

#include <functional>

namespace tess {

// Whether the durable Fresh Installation owner-freeze authority allows a protected checkpoint-read
// daemon to be launched now: automatic scheduling suspended and the persisted authority (or a pending
// rebind authorization) matching this process's inherited lock identity. The backup engine owns that
// authority and installs its check here; until it does, every protected launch is refused.
using ProtectedLaunchAuthorizationUnderOwnerFreezeCheck = std::function<bool()>;

void setProtectedLaunchAuthorizationUnderOwnerFreezeCheck(
    ProtectedLaunchAuthorizationUnderOwnerFreezeCheck check);
bool isProtectedLaunchAuthorizedUnderOwnerFreeze();

} // namespace tess
