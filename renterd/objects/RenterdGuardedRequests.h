#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tess {

class RenterdServiceError;

// Which session a daemon route of object transfer and the configuration policy travels on.
enum class RenterdRouteSession {
    api,      // the guarded request on the API session: short JSON calls
    getRead,  // the daemon client's typed GET reads, which run the same guarded sequence
    transfer, // the transfer session: bodies and long calls
};

// One daemon route that object transfer or the configuration policy calls. Names in braces are filled
// in by the caller, percent-encoded.
struct RenterdDaemonRoute {
    std::string_view method;
    std::string_view pathAndQuery;
    std::string_view body;
    RenterdRouteSession session;
};

// Every daemon route of object transfer and the configuration policy, with the session it uses.
const std::vector<RenterdDaemonRoute>& renterdObjectTransferRoutes();

// Whether a request on the transfer session changes the daemon's state: every method but "GET",
// except the multipart part listing, which is a read sent as POST.
bool isMutatingRenterdTransferRequest(std::string_view method, std::string_view path);

// Whether a transfer request only cleans up after an interrupted upload (the multipart abort): it goes
// out while the program quits too, so that no upload's parts are left open on the daemon.
bool isRenterdTransferCleanUpRequest(std::string_view method, std::string_view path);

// Whether the error is the daemon's answer that an object does not exist: 404 with its plain-text
// "object not found". A 404 for a missing bucket or for a route the daemon does not serve is not.
bool isRenterdObjectNotFoundAnswer(const RenterdServiceError& error);

} // namespace tess
