#pragma once

#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tess::localdaemon::test {

using Json = nlohmann::json;

using tess::test::TemporaryDirectory;

using ProcessResult = tess::test::DaemonCommandResult;
using DaemonStartFailure = tess::test::LocalDaemonStartFailure;

// Runs the daemon executable to completion (for commands such as `seed`, or refused command lines).
ProcessResult runDaemonCommand(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment = {});

// The shared launcher, with this build's daemon executable and a seed made in process unless the test
// names them.
class DaemonProcess : public tess::test::LocalDaemonProcess {
public:
    explicit DaemonProcess(Settings settings);
};

// A repeatable pseudo-random body of the given size.
std::string patternBytes(std::size_t size, unsigned seed);

// A fresh 12-word recovery phrase.
std::string freshSeedPhrase();

} // namespace tess::localdaemon::test
