#pragma once

#include "recovery-lab/TessellariumFreshInstallationInheritedLock.h"

#include <string>
#include <string_view>

namespace tess {

// The variables an outside Fresh Installation harness hands the child it starts under its lock: the
// three flags and, for each of the lock's three objects, its device, inode, type, mode, owner and (when
// read) bytes. The program only reads them; the tests play the harness.
inline FreshInstallationEnvironment
inheritedLockEnvironment(const TessellariumFreshInstallationInheritedLockIdentity& identity)
{
    FreshInstallationEnvironment environment{
        {"TESSELLARIUM_FRESH_INSTALL_PARENT_LOCK", "YES"},
        {"TESSELLARIUM_SPECIALIZED_OWNER_STATE_ARCHIVE", "YES"},
        {"TESSELLARIUM_RUNTIME_LOCK_OWNER_PID", std::to_string(identity.ownerProcessID)}};
    const auto describe = [&](const ObjectIdentity& object, std::string_view prefix) {
        const std::string p(prefix);
        environment.emplace(p + "_DEV", std::to_string(object.deviceID));
        environment.emplace(p + "_INO", std::to_string(object.inode));
        environment.emplace(p + "_TYPE", object.type);
        environment.emplace(p + "_MODE", object.mode);
        environment.emplace(p + "_UID", std::to_string(object.ownerUserID));
        if (object.bytesHex)
            environment.emplace(p + "_BYTES_HEX", *object.bytesHex);
    };
    describe(identity.directory, "TESSELLARIUM_FRESH_INSTALL_LOCK_DIR");
    describe(identity.processIDFile, "TESSELLARIUM_FRESH_INSTALL_LOCK_PID");
    describe(identity.suiteFile, "TESSELLARIUM_FRESH_INSTALL_LOCK_SUITE");
    return environment;
}

} // namespace tess
