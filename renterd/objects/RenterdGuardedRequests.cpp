/*
 * Lists the daemon routes of object transfer with the session each one travels on, and sorts
 * single requests by method and path. The table is fixed data, built on first use and then shared
 * by its callers. The two classifiers look only at the strings they are given, so they hold no
 * state and can be called in any order. The guarded request at the end passes its arguments on to
 * the daemon client, which does the sending.
 */
#include "renterd/objects/RenterdGuardedRequests.h"

#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/objects/RenterdObjectTransfer.h"

namespace tess {

// The reference stays valid until the program ends, because the table is a function-local static
// that is initialised once, even when several threads make the first call together.
const std::vector<RenterdDaemonRoute>& renterdObjectTransferRoutes()
{
    using enum RenterdRouteSession;
    static const std::vector<RenterdDaemonRoute> routes{
        {"GET", "/api/bus/syncer/peers", "", api},
        {"POST", "/api/bus/syncer/connect", "a JSON string: one peer address", api},
        {"GET", "/api/bus/bucket/{name}", "", api},
        {"POST", "/api/bus/buckets", "{\"name\": bucket}", api},
        {"GET", "/api/bus/objects/{prefix}?bucket={bucket}&limit=1000[&marker={marker}]", "", transfer},
        {"GET", "/api/bus/autopilot", "", getRead},
        {"PUT", "/api/bus/autopilot", "autopilot configuration", api},
        {"POST", "/api/autopilot/trigger", "{\"forceScan\": Bool}", api},
        {"GET", "/api/autopilot/state", "", getRead},
        {"GET", "/api/bus/settings/upload", "", getRead},
        {"PUT", "/api/bus/settings/upload", "upload settings", api},
        {"GET", "/api/bus/contracts?filtermode=active", "", getRead},
        {"GET", "/api/bus/contracts/prunable", "", getRead},
        {"GET", "/api/bus/stats/objects?bucket={bucket}", "", getRead},
        {"GET", "/api/bus/settings/gouging", "", api},
        {"PUT", "/api/bus/settings/gouging", "gouging settings", api},
        {"POST", "/api/autopilot/config/evaluate", "configuration to evaluate", api},
        {"GET", "/api/bus/consensus/state", "", getRead},
        {"GET", "/api/bus/wallet", "", getRead},
        {"GET", "/api/worker/accounts", "", getRead},
        {"GET", "/api/worker/stats/uploads", "", getRead},
        {"POST", "/api/worker/account/{id}/resetdrift", "{}", api},
        {"GET", "/api/bus/slabbuffers", "", getRead},
        {"PUT", "/api/worker/object/{key}?bucket={bucket}&mimetype=application%2Foctet-stream",
         "object bytes, application/octet-stream", transfer},
        {"PUT", "/api/worker/object/{key}?bucket=tessellarium-warped", "object bytes from a file", transfer},
        {"DELETE", "/api/worker/object/{key}?bucket={bucket}", "", api},
        {"GET", "/api/worker/pinned/{key}?bucket={bucket}", "", transfer},
        {"GET", "/api/bus/object/{key}?bucket={bucket}[&onlymetadata=true]", "", transfer},
        {"PUT", "/api/bus/object/{key}", "object record", api},
        {"PUT",
         "/api/worker/multipart/{key}?bucket={bucket}&uploadid={id}&partnumber={n}&encryptionoffset={offset}",
         "part bytes, application/octet-stream", transfer},
        {"POST", "/api/bus/objects/rename", "rename request", api},
        {"POST", "/api/bus/system/sqlite3/backup", "export request", transfer},
        {"POST", "/api/bus/multipart/create", "multipart create request", transfer},
        {"POST", "/api/bus/multipart/complete", "multipart complete request", transfer},
        {"POST", "/api/bus/multipart/abort", "multipart abort request", transfer},
        {"POST", "/api/bus/multipart/listparts", "multipart list-parts request", transfer},
    };
    return routes;
}

namespace {

// The route itself, with or without a query.
bool isRoute(std::string_view path, std::string_view route)
{
    // The character after the route must end the path or start a query.
    // "/api/bus/multipart/abort?x=1" matches the abort route, while "/api/bus/multipart/aborted"
    // does not. Reading path[route.size()] stays in range: it happens only when the prefix matched
    // and the sizes differ, so the path is longer.
    return path.substr(0, route.size()) == route &&
           (path.size() == route.size() || path[route.size()] == '?');
}

} // namespace

bool isMutatingRenterdTransferRequest(std::string_view method, std::string_view path)
{
    // The comparison is case-sensitive: "get" would count as a change.
    if (method == "GET")
        return false;
    // For a method other than "GET" the path alone decides, so an unknown route counts as changing
    // the daemon's state.
    return !isRoute(path, "/api/bus/multipart/listparts");
}

bool isRenterdTransferCleanUpRequest(std::string_view method, std::string_view path)
{
    // Both must match: another method on the abort route is not a clean-up.
    return method == "POST" && isRoute(path, "/api/bus/multipart/abort");
}

// Not a coroutine itself: it returns the client's task, so the arguments are moved into that call
// and nothing here has to outlive it. Of the launch configuration only the HTTP address is used.
QCoro::Task<RenterdDataResponse> RenterdObjectTransfer::performGuardedAPIRequest(
    std::string method, std::string path, RenterdLaunchConfiguration launchConfiguration,
    std::string apiPassword, std::optional<std::string> body,
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit, std::stop_token token)
{
    // The client's request is this sequence; the effective time-out is its 2 s.
    return needs_.client.sendDaemonRequest(std::move(method), std::move(path), std::move(body), std::nullopt,
                                           std::move(launchConfiguration.httpAddress), std::move(apiPassword),
                                           std::move(releasePermit), token);
}

} // namespace tess
