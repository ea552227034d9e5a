#pragma once

#include <filesystem>

namespace tess::paths {

// The one place that knows where Tessellarium keeps things on Linux. Everything lives under one root
// so that tests and a second instance stay isolated: TESSELLARIUM_HOME if set, else $XDG_DATA_HOME,
// else ~/.local/share.
std::filesystem::path root();

// The program's Application Support folder: <root>/Tessellarium
std::filesystem::path applicationSupport();
// The app-group container shared with the extensions: <root>/group.io.quorvatel.Tessellarium
std::filesystem::path appGroupContainer();
// The cloud-documents (ubiquity) container: <root>/Tessellarium-CloudDocuments
std::filesystem::path ubiquityContainer();
// Caches: <root>/Tessellarium-Caches
std::filesystem::path caches();
// Temporary files that must stay on the same file system as the data: <root>/Tessellarium-Temporary
std::filesystem::path temporary();

// The simulated storage network that the local daemons of one user share, whatever data root each
// runs in, as every computer shares the one real network: TESS_LOCAL_NETWORK_DIR if set, else a
// network folder that an older version made under the data root (<root>/Tessellarium-LocalNetwork)
// while it is still there, else $XDG_STATE_HOME/Tessellarium-LocalNetwork (~/.local/state when unset).
std::filesystem::path localNetwork();

// The bundle's resources (share/tessellarium beside bin/ of the running executable);
// TESSELLARIUM_RESOURCES overrides it for programs that do not run from the bundle, such as tests.
std::filesystem::path resourcesDirectory();
// The folder that holds the running executable.
std::filesystem::path executableDirectory();

inline constexpr const char* kAppGroupIdentifier = "group.io.quorvatel.Tessellarium";

} // namespace tess::paths
