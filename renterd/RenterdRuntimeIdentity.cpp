/*
 * Decides whether a running daemon is the bundled build: version, commit and both worker memory
 * limits must match exactly, so a single differing value, such as a smaller download limit, gives
 * false.
 */
#include "renterd/RenterdRuntimeIdentity.h"

#include "renterd/RenterdCommandLine.h"
#include "renterd/RenterdLaunchConfiguration.h"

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
