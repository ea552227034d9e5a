#pragma once

namespace tess {

// The name the engine's entries carry in the activity log.
inline constexpr const char* kBackupEngineLogSource = "Backup Engine";

} // namespace tess
