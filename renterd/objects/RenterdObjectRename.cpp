// Moving an object of the backup bucket to another key on the bus, as the manifest publication does
// from its staging key to its final one.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/records/RenterdJSON.h"

namespace tess {

QCoro::Task<void> RenterdObjectTransfer::renameBackupObject(std::string sourceKey, std::string targetKey,
                                                            std::stop_token token)
{
    // The keys travel in the JSON body, where the daemon expects them as they are, with one leading "/".
    const auto body = encodeRenterdJSON(RenterdObjectsRenameRequest{
        kBackupBucket, false, "/" + trimmedRenterdObjectKey(sourceKey),
        "/" + trimmedRenterdObjectKey(targetKey), "single"});
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    const std::string post = "POST";
    const std::string route = "/api/bus/objects/rename";
    co_await performGuardedAPIRequest(post, route, configuration, password, body, std::nullopt, token);
    needs_.invalidateStorageUsageCaches();
}

} // namespace tess
