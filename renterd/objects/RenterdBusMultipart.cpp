// The bus's side of multipart uploads (create, complete, abort, list) and the check of the object a
// completed upload committed.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Sleep.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <set>

namespace tess {

namespace {

// Sent as the limit of each listing request; a longer upload is read page by page in
// listMultipartUploadedBytes.
constexpr std::int64_t kMultipartListLimit = 1000;
// With a 500 ms pause between attempts, 12 attempts mean 11 pauses: about 5.5 seconds of waiting
// plus the time the requests take.
constexpr int kCommittedObjectVerificationAttempts = 12;

// Used for answers that decode correctly but break a rule checked here. Because it never returns,
// a branch ending in this call needs no return value.
[[noreturn]] void throwInvalidMultipartAnswer()
{
    throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
}

} // namespace

// The key is normalized in the same way in the create, complete, abort and list requests, so one
// spelling of a key gives the same object key in all four.
QCoro::Task<std::string> RenterdObjectTransfer::createMultipartUpload(std::string key, std::string bucket,
                                                                      std::stop_token token)
{
    ObjectRequest request;
    request.route = "/api/bus/multipart/create";
    request.method = "POST";
    request.body = encodeRenterdJSON(RenterdMultipartCreateRequest{bucket, normalizedRenterdObjectKey(key)});
    request.contentType = "application/json";
    const auto body = co_await sendObjectRequest(std::move(request), token);
    co_return decodeRenterdJSON<RenterdMultipartCreateResponse>(body).uploadID;
}

// The parts list is consumed by the request. The ETag returned has passed the usability check, so
// a caller gets either a usable ETag or an exception.
QCoro::Task<std::string> RenterdObjectTransfer::completeMultipartUpload(std::string key, std::string uploadID,
                                                                        std::vector<RenterdMultipartCompletedPart> parts,
                                                                        std::string bucket, std::stop_token token)
{
    ObjectRequest request;
    request.route = "/api/bus/multipart/complete";
    request.method = "POST";
    request.body = encodeRenterdJSON(
        RenterdMultipartCompleteRequest{bucket, normalizedRenterdObjectKey(key), uploadID, std::move(parts)});
    request.contentType = "application/json";
    const auto body = co_await sendObjectRequest(std::move(request), token);
    auto response = decodeRenterdJSON<RenterdMultipartCompleteResponse>(body);
    // A throw here comes after the request has been sent and answered, so it does not show that
    // the upload is still open.
    if (!response.hasUsableETag())
        throwInvalidMultipartAnswer();
    co_return std::move(response.eTag);
}

// The answer's body is dropped; the abort counts as accepted when sendObjectRequest returns
// without throwing.
QCoro::Task<void> RenterdObjectTransfer::abortMultipartUpload(std::string key, std::string uploadID,
                                                              std::string bucket, std::stop_token token)
{
    ObjectRequest request;
    request.route = "/api/bus/multipart/abort";
    request.method = "POST";
    request.body =
        encodeRenterdJSON(RenterdMultipartAbortRequest{bucket, normalizedRenterdObjectKey(key), uploadID});
    request.contentType = "application/json";
    co_await sendObjectRequest(std::move(request), token);
}

// Adds up the part sizes over all pages. With parts 1 to 1000 on a first page that has more, the
// second request carries marker 1000, and the total is returned once a page says nothing follows.
QCoro::Task<std::int64_t> RenterdObjectTransfer::listMultipartUploadedBytes(std::string key, std::string uploadID,
                                                                            std::string bucket,
                                                                            std::stop_token token)
{
    // Both sets outlive a page, so a part or marker repeated on a later page is caught as well as
    // one repeated within a page.
    std::set<std::int64_t> seenParts;
    std::set<std::int64_t> seenMarkers;
    std::int64_t total = 0;
    std::int64_t previousMarker = 0;
    bool firstPage = true;
    // Stays empty for the first request, which therefore starts at the beginning of the list.
    std::optional<std::int64_t> marker;
    for (;;) {
        ObjectRequest request;
        request.route = "/api/bus/multipart/listparts";
        request.method = "POST";
        request.body = encodeRenterdJSON(RenterdMultipartListPartsRequest{
            bucket, normalizedRenterdObjectKey(key), uploadID, marker, kMultipartListLimit});
        request.contentType = "application/json";
        const auto body = co_await sendObjectRequest(std::move(request), token);
        const auto page = decodeRenterdJSON<RenterdMultipartListPartsResponse>(body);
        for (const auto& part : page.parts) {
            // Part numbers start at 1 and a size of 0 is accepted. A repeated part number would be
            // counted twice, so it rejects the whole answer.
            if (part.partNumber < 1 || part.size < 0 || !seenParts.insert(part.partNumber).second)
                throwInvalidMultipartAnswer();
            if (__builtin_add_overflow(total, part.size, &total))
                throwInvalidMultipartAnswer();
        }
        // A marker on the last page is ignored, and an upload without parts gives 0.
        if (!page.hasMore)
            co_return total;
        std::int64_t next = 0;
        // Without an explicit marker the last part's number serves: a page ending in part 1000
        // continues from 1000. An empty page that promises more but gives no marker leaves nowhere
        // to continue.
        if (page.nextMarker)
            next = *page.nextMarker;
        else if (!page.parts.empty())
            next = page.parts.back().partNumber;
        else
            throwInvalidMultipartAnswer();
        // Markers must grow strictly. If marker 1000 were answered with 1000 again, the same page
        // would be requested forever.
        if (next < 1 || (!firstPage && next <= previousMarker) || !seenMarkers.insert(next).second)
            throwInvalidMultipartAnswer();
        previousMarker = next;
        firstPage = false;
        marker = next;
    }
}

// Each attempt asks the bus first and the worker second, and the first confirmation ends the loop.
// The bus must match in size and ETag; the worker may confirm by size alone when either ETag is
// empty. A mismatch or a failed request leads to another attempt until the last one.
QCoro::Task<RenterdObjectMetadata>
RenterdObjectTransfer::verifyCommittedMultipartObject(std::string key, std::int64_t expectedSize,
                                                      std::string expectedETag, std::string bucket,
                                                      std::stop_token token)
{
    const auto trimmedKey = trimmedRenterdObjectKey(key);
    const auto expected = trimmedRenterdETag(expectedETag);
    for (int attempt = 1;; ++attempt) {
        // The bus's record confirms the object only with the expected size and the expected ETag: an
        // empty or absent ETag proves nothing about the content.
        try {
            // Read again in each attempt, so a configuration that becomes available or changes
            // during the wait is picked up.
            const auto configuration = needs_.currentLaunchConfiguration();
            const auto password = needs_.localAPIPassword(configuration);
            co_await needs_.client.ensureBucket(bucket, configuration.httpAddress, password, token);
            try {
                auto record = co_await readObjectMetadataIfPresent(key, bucket, true, configuration, password, token);
                if (record && record->size == expectedSize) {
                    const auto reported = trimmedRenterdETag(record->etag);
                    // An empty expected ETag can never match here, so such a call can only be
                    // confirmed by the worker.
                    if (!reported.empty() && reported == expected)
                        co_return std::move(*record);
                }
            } catch (...) {
                // The worker is asked instead.
            }
        } catch (...) {
            // Without configuration, password or bucket the metadata step is skipped.
        }

        std::string detail;
        try {
            const auto probe = co_await probeCommittedObject(key, bucket, token);
            const auto probeETag = trimmedRenterdETag(probe.eTag);
            // Size is compared before the ETag, so a wrong size is what gets reported when both
            // differ: expecting 4096 and finding 0 gives "size 0 instead of 4096".
            if (probe.size != expectedSize) {
                detail = "worker probe reported size " + std::to_string(probe.size) + " instead of " +
                         std::to_string(expectedSize) + ".";
            } else if (!expected.empty() && !probeETag.empty() && probeETag != expected) {
                detail = "worker probe reported eTag " + probeETag + " instead of " + expected + ".";
            } else {
                // What the worker confirmed: the size, and the ETag only when it sent one. Health was
                // not measured, so none is reported.
                RenterdObjectMetadata confirmed;
                confirmed.bucket = bucket;
                confirmed.key = trimmedKey;
                confirmed.size = expectedSize;
                if (!probeETag.empty())
                    confirmed.etag = probeETag;
                confirmed.mimeType = "application/octet-stream";
                co_return confirmed;
            }
        } catch (...) {
            // Only the text is kept here. C++ allows no co_await inside a handler, so the pause
            // before the next attempt has to stay outside it.
            detail = localizedDescription(std::current_exception());
        }
        // Tested before the pause, so the last failure is reported at once. The detail comes from
        // that last worker probe, not from earlier attempts or the bus.
        if (attempt == kCommittedObjectVerificationAttempts)
            throw RenterdServiceError::multipartStageFailed("verifying committed multipart object " + trimmedKey,
                                                            detail);
        co_await sleepFor(std::chrono::milliseconds(500), token);
    }
}

} // namespace tess
