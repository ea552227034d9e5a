#pragma once

// A resources folder of the test's own whose bundled daemon is the bundle's behind a script that adds
// the test hooks (the chain's advance, route failures) to every launch, with the bundle's database
// maintenance helper beside it, for tests whose daemon the program's own supervisor launches.

#include "platform/base/AtomicFile.h"

#include <filesystem>
#include <string>

namespace tess::test {

// Made in `folder`, which the test names in TESSELLARIUM_RESOURCES; returns it. `extraArguments` (plain
// words, no quoting) follow the test hooks on every launch: `--test-wallet-siacoins 0`, say.
inline std::filesystem::path makeHookedDaemonBundle(const std::filesystem::path& folder,
                                                    const std::string& extraArguments = {})
{
    const auto bundled = std::filesystem::path(TESS_BUNDLE_RESOURCES_DIR) / "BundledDuv3Ozodozu";
    std::filesystem::create_directories(folder / "BundledDuv3Ozodozu");
    const std::string daemon = (bundled / "duv3ozodozu").string();
    writeFileAtomically(folder / "BundledDuv3Ozodozu" / "duv3ozodozu",
                        "#!/bin/sh\n"
                        "case \"$1\" in -*) exec \"" +
                            daemon + "\" \"$@\" --test-hooks " + extraArguments +
                            " ;; esac\n"
                            "exec \"" +
                            daemon + "\" \"$@\"\n",
                        0700);
    std::filesystem::create_symlink(bundled / "tessellarium-consensus-maintenance",
                                    folder / "BundledDuv3Ozodozu" / "tessellarium-consensus-maintenance");
    return folder;
}

} // namespace tess::test
