/*
 * Compares what a daemon reports with this build's constants. Both memory totals are held against
 * the same worker limit, so a daemon of the right version running with other totals is refused as
 * well.
 */
#include "renterd/supervisor/RenterdRuntimeIdentity.h"

#include "renterd/supervisor/RenterdCommandLine.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

namespace tess {

bool isExpectedRuntimeIdentity(std::string_view version, std::string_view commit,
                               std::int64_t uploadMemoryTotal, std::int64_t downloadMemoryTotal,
                               std::string_view expectedCommit)
{
    return version == kRenterdBundledVersion && commit == expectedCommit &&
           uploadMemoryTotal == kRenterdWorkerMaxMemoryBytes &&
           downloadMemoryTotal == kRenterdWorkerMaxMemoryBytes;
}

} // namespace tess
