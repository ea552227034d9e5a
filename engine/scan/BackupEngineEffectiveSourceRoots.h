#pragma once

#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <string>
#include <vector>

namespace tess {

// The folders a scan walks: each listed folder made canonical, shortest path first (equal lengths in
// text order), without a folder that repeats or lies inside an earlier one, so no file is scanned
// twice. Paths that only share a text prefix ("/a/Doc" and "/a/Documents") are both roots.
std::vector<std::string> effectiveSourceRootURLs(const std::vector<BackupEngineSourceFolder>& sourceFolders);

} // namespace tess
