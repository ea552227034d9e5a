#pragma once

#include "renterd/TessellariumFreshInstallationOwnerFreezeReleasePermit.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess {

class RenterdPipelinedRead;

// One request on the transfer session (RenterdService::sendRenterdTransferRequest): object bytes and
// calls that may run for minutes.
struct RenterdTransferRequest {
    // Route with its query; every name in it percent-encoded (RenterdRoutes.h).
    std::string path;
    std::string method = "GET";
    // httpAddress forms the URL; logFilePath is read when finalization is tracked.
    RenterdLaunchConfiguration launchConfiguration;
    // When set, the configuration the request goes with in place of launchConfiguration: a caller that
    // holds it shared hands it on instead of a copy of its texts (every uploaded file's PUT).
    std::shared_ptr<const RenterdLaunchConfiguration> sharedLaunchConfiguration;
    std::string apiPassword;
    // The body streamed from this file; wins over uploadData.
    std::optional<std::filesystem::path> uploadFileURL;
    // Only this stretch of the file (offset, length) is sent, read from the file as it goes out.
    std::optional<std::pair<std::int64_t, std::int64_t>> uploadFileRange;
    std::optional<std::string> uploadData;
    // A body from memory shared with the caller (who may send it again) instead of copied into
    // uploadData; used when uploadData is absent.
    std::shared_ptr<const std::vector<std::uint8_t>> uploadBytes;
    // A body of this many zero bytes, made as it goes out; used when uploadData is absent.
    std::optional<std::int64_t> uploadZeroBytes;
    std::optional<std::string> contentType;
    RenterdTransferSessionDelegate::ProgressHandler uploadProgressHandler;
    // Whether the end of the body starts tracked upload finalization.
    bool tracksUploadFinalization = false;
    // Seconds; 900 when absent. A body from memory also waits at most this long for the answer after
    // it has been sent.
    std::optional<double> requestTimeoutInterval;
    // A body from a file waits as long for its answer too, as one from memory does: a file that stands
    // in for bytes once held in memory keeps their bound.
    bool boundsAnswerAfterFileBody = false;
    // A Fresh Installation's permit: lets a mutating request through the owner freeze.
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit;
    // A read to go on this upload's connection right behind its body (RenterdPipelinedRead); only a
    // request with a body carries one.
    std::shared_ptr<RenterdPipelinedRead> followingRead;
    // The request as RenterdDaemonClient::makeAuthorizedDaemonRequest makes it of the path, method,
    // address and password above, made before the upload's turn; it goes only while it is still
    // exactly that request, else the request is made anew.
    std::optional<http::Request> madeRequest;

    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    RenterdTransferRequest();
    RenterdTransferRequest(const RenterdTransferRequest&);
    RenterdTransferRequest(RenterdTransferRequest&&) noexcept;
    RenterdTransferRequest& operator=(const RenterdTransferRequest&);
    RenterdTransferRequest& operator=(RenterdTransferRequest&&) noexcept;
    ~RenterdTransferRequest();
};

} // namespace tess
