#pragma once

#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/scan/BackupEngineSourceExclusions.h"

#include <set>
#include <string_view>

namespace tess {

// The members of a group of optional exclusions that the editor switches as one.
std::set<BackupEngineOptionalSourceExclusion> exclusions(BackupEngineSourceExclusionPreset preset);

// The catalogue texts the editor shows for an optional exclusion.
std::string_view title(BackupEngineOptionalSourceExclusion exclusion);
std::string_view detailText(BackupEngineOptionalSourceExclusion exclusion);
std::string_view ruleDescription(BackupEngineOptionalSourceExclusion exclusion);

} // namespace tess
