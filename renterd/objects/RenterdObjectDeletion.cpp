// Deleting one object through the worker, under the owner freeze's guard.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

namespace tess {

QCoro::Task<void> RenterdObjectTransfer::deleteObject(std::string key, std::string bucket, std::stop_token token)
{
    const auto trimmed = trimmedRenterdObjectKey(key);
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    const std::string route = renterdWorkerObjectRoute(trimmed, bucket);
    if (needs_.didPrepareForApplicationTermination())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress);
    if (needs_.isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();
    if (needs_.isOwnerFreezeActive())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.");

    const std::string method = "DELETE";
    auto request =
        RenterdDaemonClient::makeAuthorizedDaemonRequest(route, method, configuration.httpAddress, password);
    auto answer = co_await RenterdDaemonClient::performDataRequest(needs_.client.urlSession(),
                                                                   std::move(request), std::nullopt, token);
    const int status = answer.response.statusCode;
    const bool deleted = status >= 200 && status <= 299;
    if (needs_.isOwnerFreezeActive()) {
        // A freeze that began while the request ran withholds the answer from the caller, whatever the
        // daemon did: the Fresh Installation that froze the owner's data decides what stands. The
        // cached figures go all the same when the daemon did delete the object (they would count it
        // until the next refresh); the pruning request, itself a change of the owner's storage, does not.
        if (deleted)
            needs_.invalidateStorageUsageCaches();
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.");
    }
    if (!deleted)
        throw RenterdServiceError::httpStatus(status, renterdResponseText(answer.body));
    needs_.invalidateStorageUsageCaches();
    needs_.requestWorthwhilePruning("Deleted " + bucket + "/" + trimmed + ".");
}

} // namespace tess
