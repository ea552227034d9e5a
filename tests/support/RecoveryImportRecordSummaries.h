#pragma once

// A compressed record list's summaries copied out, in order, for tests that compare them as values.

#include "engine/recovery/TessellariumRecoveryImportRecords.h"

#include <string>
#include <vector>

namespace tess::test {

inline std::vector<TessellariumRecoveryImportRecordSummary>
importRecordSummaries(const TessellariumRecoveryImportRecords& records)
{
    std::vector<TessellariumRecoveryImportRecordSummary> summaries;
    for (std::size_t index = 0; index < records.size(); ++index) {
        const auto view = records.view(index);
        summaries.push_back({std::string(view.bucket), std::string(view.key), view.importable});
    }
    return summaries;
}

} // namespace tess::test
