#pragma once

#include "recovery-lab/TessellariumRecoveryLabController.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tess::test {

// A Recovery Lab over `home`/Tessellarium with no active seed, whose log lines ("source/kind: message")
// go into `logLines`.
inline std::unique_ptr<TessellariumRecoveryLabController>
makeSeedlessRecoveryLab(TessellariumSettingsProviding& settings, const std::filesystem::path& home,
                        std::vector<std::string>& logLines)
{
    TessellariumRecoveryLabEnvironment environment;
    environment.programFolder = [home] {
        return std::optional<std::filesystem::path>(home / "Tessellarium");
    };
    environment.readActiveWalletSeedPhrase = [] { return std::optional<std::string>(); };
    environment.appendActivityLogEntry = [&logLines](const std::string& source, const std::string& kind,
                                                     const std::string& message) {
        logLines.push_back(source + "/" + kind + ": " + message);
    };
    return std::make_unique<TessellariumRecoveryLabController>(settings, std::move(environment));
}

} // namespace tess::test
