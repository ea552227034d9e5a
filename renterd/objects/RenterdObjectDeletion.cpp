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
    const bool frozenMeanwhile = needs_.isOwnerFreezeActive();
    if (status < 200 || status > 299) {
        if (frozenMeanwhile)
            throw RenterdServiceError::withText(
                RenterdServiceError::Kind::databaseMaintenanceFailed,
                "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.");
        throw RenterdServiceError::httpStatus(status, renterdResponseText(answer.body));
    }
    // The daemon deleted the object, so the deletion succeeded even if the freeze began meanwhile; only
    // the pruning request, itself a change of the owner's storage, waits for the freeze to end.
    needs_.invalidateStorageUsageCaches();
    if (!frozenMeanwhile)
        needs_.requestWorthwhilePruning("Deleted " + bucket + "/" + trimmed + ".");
}

} // namespace tess
