// Buckets, object metadata reads and listings: the reads every write and scan starts with.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/BlockingHttpExchange.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/records/RenterdJSON.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <set>

namespace tess {

namespace {

// The pause before read attempt n + 1: 2 s, 4 s, then 5 s.
std::chrono::nanoseconds transferReadPause(int attempt)
{
    // The added part is capped at 3 s: attempt 0 adds nothing, attempt 1 adds 2 s, and attempt 2
    // would add 4 s but gets 3 s, for 5 s in all.
    return std::chrono::seconds(2) + std::min(std::chrono::seconds(2) * attempt, std::chrono::seconds(3));
}

// The pages of one listing, in order: each next page's marker is the last one's, and a daemon that
// reports more pages without moving on is refused rather than walked for ever.
class ObjectListingMarkers {
public:
    // What a page names as the next page's start: its own marker, else its last object's key.
    static std::optional<std::string> candidateOf(const RenterdObjectListResponse& page)
    {
        // Needs the page with its objects still in it, so the walk calls this before it moves them
        // to the consumer.
        std::optional<std::string> candidate = page.nextMarker;
        if (!candidate && !page.objects.empty())
            candidate = page.objects.back().key;
        return candidate;
    }

    // The marker the page after a page is asked from, or none when that page was the last.
    std::optional<std::string> after(bool hasMore, const std::optional<std::string>& candidate)
    {
        // The daemon's word that nothing follows settles it, even when the page names a marker.
        if (!hasMore)
            return std::nullopt;
        // More pages are promised, but the page has neither a marker nor an object to go on from,
        // so the next request cannot be formed.
        if (!candidate)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        auto marker = asciiTrimmed(*candidate);
        // A marker seen anywhere earlier in the listing is refused, not just a repeat of the last
        // one: after "a" and "b", a second "a" would send the walk round the same pages again. The
        // comparison uses the trimmed text, which is also what the next request sends.
        if (marker.empty() || marker == previous_ || used_.contains(marker))
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        used_.insert(marker);
        previous_ = marker;
        return marker;
    }

private:
    std::optional<std::string> previous_;
    std::set<std::string> used_;
};

// The path already carries a query, so later pages can add their marker with "&". Each page asks
// for at most 1,000 objects.
std::string firstObjectListPagePath(const std::string& prefix, const std::string& bucket)
{
    return "/api/bus/objects" + renterdObjectKeyPath("/" + prefix) + "?bucket=" + renterdQueryValue(bucket) +
           "&limit=1000";
}

// Built from the first page's path each time, so a request carries one marker and not a growing
// chain of them.
std::string objectListPagePath(const std::string& firstPath, const std::string& marker)
{
    return firstPath + "&marker=" + renterdQueryValue(marker);
}

// A page's keys without their leading "/" (and trailing ones too with `trimsTrailingSlashes`).
void appendListedKeys(std::vector<std::string>& keys, const std::vector<RenterdObjectMetadata>& page,
                      bool trimsTrailingSlashes)
{
    for (const auto& object : page) {
        std::string_view key = object.key;
        // The view only narrows and the text is copied at the end. "//a/b/" becomes "a/b/", or
        // "a/b" when trailing slashes go too; a key made of slashes alone becomes an empty entry
        // and is not dropped.
        while (key.starts_with('/'))
            key.remove_prefix(1);
        while (trimsTrailingSlashes && key.ends_with('/'))
            key.remove_suffix(1);
        keys.emplace_back(key);
    }
}

// The exchange a worker's listing runs now, ended from the main thread by a stop.
struct WorkerListingExchange {
    // Guards both fields below, which the worker and the thread that requests the stop touch at
    // the same time.
    std::mutex mutex;
    // Never set back, so once a stop has come no later page of this listing can begin.
    bool ended = false;
    std::shared_ptr<http::BlockingExchange> current;

    // False once ended: the page is then not asked for.
    bool begin(const std::shared_ptr<http::BlockingExchange>& exchange)
    {
        std::lock_guard lock(mutex);
        if (ended)
            return false;
        current = exchange;
        return true;
    }
    // Sets the flag and ends the exchange under one lock. A stop therefore comes either before
    // `begin`, which then refuses, or after it, when `current` already names the exchange to end;
    // none slips between the two.
    void end()
    {
        std::lock_guard lock(mutex);
        ended = true;
        if (current)
            current->end(http::URLErrorCode::cancelled);
    }
};

} // namespace

// Decides between two read attempts whether another follows: it rethrows the failure to give up,
// or returns once the caller may try again. The callers' endless loops rely on this to come to an
// end.
QCoro::Task<void> RenterdObjectTransfer::prepareNextObjectReadAttempt(int attempt, std::exception_ptr failure,
                                                                      std::stop_token token)
{
    // Attempts count from 0, so a read is tried at most eight times. The seven pauses between them
    // add up to 2 + 4 + 5 × 5 = 31 seconds, without the time spent on recovery.
    if (attempt == 7)
        std::rethrow_exception(failure);
    const bool transient = isTransientRenterdFailure(failure);
    // Two kinds of failure are worth another try: a transient one and an invalid response. Any
    // other is rethrown at once, without a pause.
    if (!transient && !isInvalidRenterdResponseFailure(failure))
        std::rethrow_exception(failure);
    // An invalid response skips the recovery and just waits. An exception from the recovery is not
    // caught here and ends the whole read.
    if (transient)
        co_await recoverForBackupObjectRead(token);
    try {
        co_await sleepFor(transferReadPause(attempt), token);
    } catch (const CancellationError&) {
        // The next attempt follows at once and meets the stop in its request.
    }
}

bool isRenterdObjectNotFoundAnswer(const RenterdServiceError& error)
{
    // A 404 alone is not enough, since the object's absence has to be told from other reasons for
    // that status. The text must match in full, in any letter case; a 404 without text counts as a
    // failure.
    if (!error.is(RenterdServiceError::Kind::httpStatus) || error.statusCode() != 404 || !error.responseText())
        return false;
    return asciiLowercased(*error.responseText()) == "object not found";
}

bool RenterdObjectTransfer::bucketIsConfirmed(const std::string& bucket, const std::string& httpAddress) const
{
    // Confirmations are kept per daemon address as well as per bucket, so one daemon's bucket says
    // nothing about another's. Where confirmed state is not in use the answer is no, and the
    // bucket is read every time.
    return usesConfirmedUploadState() &&
           confirmedUploadState_.bucketIsConfirmed(httpAddress, bucket, tess::now());
}

// Reads the bucket first and creates it only when the daemon answers 404, so the usual case
// changes nothing on the daemon. A bucket confirmed earlier costs no request at all.
QCoro::Task<void> RenterdObjectTransfer::ensureBucket(std::string bucket, RenterdLaunchConfiguration configuration,
                                                      std::string apiPassword, std::stop_token token)
{
    if (bucketIsConfirmed(bucket, configuration.httpAddress))
        co_return;
    const std::string get = "GET";
    const std::string post = "POST";
    const std::string createRoute = "/api/bus/buckets";
    const std::string readRoute = "/api/bus/bucket/" + renterdPathComponent(bucket);
    bool missing = false;
    try {
        co_await performGuardedAPIRequest(get, readRoute, configuration,
                                          apiPassword, std::nullopt, std::nullopt, token);
    } catch (const RenterdServiceError& error) {
        // Only a 404 means the bucket is missing. Any other failure leaves its existence open, so
        // it goes to the caller and no creation is tried.
        if (!error.is(RenterdServiceError::Kind::httpStatus) || error.statusCode() != 404)
            throw;
        missing = true;
    }
    if (!missing) {
        if (usesConfirmedUploadState())
            confirmedUploadState_.confirmBucket(configuration.httpAddress, bucket, tess::now());
        co_return;
    }
    // During the owner freeze an existing bucket may still be read, which is why this test comes
    // after the read; only the creation is refused.
    if (needs_.isOwnerFreezeActive())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::persistedStateUnreadable,
            "The protected Fresh Installation checkpoint-read daemon will not create a missing bucket.");
    // Building the body as JSON escapes whatever the name contains. A bucket just created is not
    // marked as confirmed here, so the next call reads it once more.
    const std::string body = nlohmann::json{{"name", bucket}}.dump();
    co_await performGuardedAPIRequest(post, createRoute, configuration, apiPassword, body, std::nullopt, token);
}

QCoro::Task<void> RenterdObjectTransfer::ensureBackupBucket(std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    co_await ensureBucket(kBackupBucket, configuration, password, token);
}

// Returns none only when the daemon says the object does not exist. Every other failure goes
// through the retry decision and reaches the caller as an exception once that gives up, so none
// can be taken as an answer and not as a failed read.
QCoro::Task<std::optional<RenterdObjectMetadata>>
RenterdObjectTransfer::objectMetadataWithRecovery(std::string key, std::string bucket,
                                                  RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                  bool onlyMetadata, std::stop_token token)
{
    const auto path = "/api/bus/object" + renterdObjectKeyPath("/" + trimmedRenterdObjectKey(key)) +
                      "?bucket=" + renterdQueryValue(bucket) + (onlyMetadata ? "&onlymetadata=true" : "");
    for (int attempt = 0;; ++attempt) {
        // The failure is carried out of the handler because a coroutine may not await inside a
        // catch block, and the retry decision has to be awaited.
        std::exception_ptr failure;
        try {
            RenterdTransferRequest request;
            request.path = path;
            request.method = "GET";
            request.launchConfiguration = configuration;
            request.apiPassword = apiPassword;
            auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
            auto metadata = decodeRenterdJSON<RenterdObjectMetadata>(answer.body);
            // Trimmed by the same function as the key in the request path, so callers see one form
            // of the key whatever form the daemon sends.
            metadata.key = trimmedRenterdObjectKey(metadata.key);
            co_return metadata;
        } catch (const RenterdServiceError& error) {
            if (isRenterdObjectNotFoundAnswer(error))
                co_return std::nullopt;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        // Returns only when another attempt is allowed; otherwise it throws, which leaves the
        // loop.
        auto next = prepareNextObjectReadAttempt(attempt, failure, token);
        co_await std::move(next);
    }
}

QCoro::Task<std::optional<RenterdObjectMetadata>> RenterdObjectTransfer::warpObjectMetadataOnly(std::string key,
                                                                                               std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    // The bucket comes first, so that the read is not answered with a 404 for a missing bucket,
    // which the read would treat as a failure and not as a missing object. Both requests use the
    // same configuration and password.
    co_await ensureBucket(kWarpBucket, configuration, password, token);
    co_return co_await objectMetadataWithRecovery(std::move(key), kWarpBucket, configuration, password, true, token);
}

QCoro::Task<RenterdObjectListResponse> RenterdObjectTransfer::fetchObjectListPage(std::string path,
                                                                                  RenterdLaunchConfiguration configuration,
                                                                                  std::string apiPassword,
                                                                                  std::stop_token token)
{
    // Copied into the coroutine's frame before the first await, so it can be tested later without
    // touching the object, which may be gone by then.
    const auto lifetime = needs_.serviceLifetime;
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            RenterdTransferRequest request;
            request.path = path;
            request.method = "GET";
            request.launchConfiguration = configuration;
            request.apiPassword = apiPassword;
            auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
            // A page of a large bucket takes tens of milliseconds to decode: on a worker, so that the
            // uploads and their answers on the main thread do not wait behind a background listing.
            // The decode's result or error is the one it was on the main thread; a stop (the owner's
            // end among them) ends the wait at once, as it ends the request's, so nothing after it
            // runs against an owner that is gone.
            auto decoding = runDetached(
                [body = std::move(answer.body)] {
                    return decodeRenterdJSON<RenterdObjectListResponse>(body);
                },
                token);
            auto page = co_await std::move(decoding);
            // The owner can end while the worker decodes. The exception thrown here is caught by
            // the general handler below and rethrown by the lifetime test after it.
            if (lifetime.expired())
                throw CancellationError();
            co_return page;
        } catch (const RenterdDecodingError&) {
            // A page that does not decode goes straight to the caller without another attempt,
            // unlike the single object's read, which leaves that choice to the retry decision.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // Must come before the retry decision, which is a member function and would use the
        // destroyed owner.
        if (lifetime.expired())
            std::rethrow_exception(failure);
        auto next = prepareNextObjectReadAttempt(attempt, failure, token);
        co_await std::move(next);
    }
}

QCoro::Task<std::vector<RenterdObjectMetadata>>
RenterdObjectTransfer::listAllObjects(std::string prefix, std::string bucket, RenterdLaunchConfiguration configuration,
                                      std::string apiPassword, bool yieldsToOperationGate, std::stop_token token)
{
    std::vector<RenterdObjectMetadata> objects;
    // The lambda refers to the local vector, which is sound because the walk is awaited to its end
    // within this frame. When a later page fails, the objects gathered so far go with the frame
    // and no partial list is returned.
    const auto keep = [&objects](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
        for (auto& object : page)
            objects.push_back(std::move(object));
        co_return;
    };
    co_await walkAllObjects(std::move(prefix), std::move(bucket), std::move(configuration),
                            std::move(apiPassword), yieldsToOperationGate, keep, token);
    co_return objects;
}

// Fetches pages one after another and awaits the consumer on each before asking for the next, so
// at most one fetched page waits here. With 2,500 objects in full pages the consumer gets 1,000,
// 1,000 and 500. If the walk throws, the consumer may already have had earlier pages.
QCoro::Task<void> RenterdObjectTransfer::walkAllObjects(std::string prefix, std::string bucket,
                                                        RenterdLaunchConfiguration configuration,
                                                        std::string apiPassword, bool yieldsToOperationGate,
                                                        ObjectListPageConsumer consume, std::stop_token token)
{
    const auto gateTest = [&] {
        if (!yieldsToOperationGate)
            return;
        const auto gate = needs_.operationGateState();
        // A listing that yields gives way not only to a running operation but also to a foreground
        // one still waiting for its turn. It ends as cancelled and does not pause, so the caller
        // has to start again from the first page.
        if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind)
            throw CancellationError();
    };
    ObjectListingMarkers markers;
    gateTest();
    const auto firstPath = firstObjectListPagePath(prefix, bucket);
    auto path = firstPath;
    for (;;) {
        auto page = co_await fetchObjectListPage(path, configuration, apiPassword, token);
        // Work may have begun during the fetch, in which case the page just received is dropped
        // unseen.
        gateTest();
        // Taken before the objects are moved out on the next line; afterwards the page could no
        // longer supply its last key as a marker.
        const auto candidate = ObjectListingMarkers::candidateOf(page);
        // The consumer lives in this frame, which keeps a lambda's captures alive until the task
        // it returned has finished.
        auto consuming = consume(std::move(page.objects));
        co_await std::move(consuming);
        // Checked after the page was handed over, so a page with an unusable marker is still
        // consumed before the walk fails.
        const auto marker = markers.after(page.hasMore, candidate);
        if (!marker)
            co_return;
        gateTest();
        path = objectListPagePath(firstPath, *marker);
    }
}

QCoro::Task<std::vector<RenterdObjectMetadata>> RenterdObjectTransfer::listBackupObjects(std::string prefix,
                                                                                        std::stop_token token)
{
    co_await ensureBackupBucket(token);
    // Read only after the bucket's check, so that the listing uses the settings in force once that
    // wait is over.
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    co_return co_await listAllObjects(trimmedRenterdObjectKey(prefix), kBackupBucket, configuration, password, false,
                                      token);
}

QCoro::Task<void> RenterdObjectTransfer::walkBackupObjects(std::string prefix, ObjectListPageConsumer consume,
                                                           std::stop_token token)
{
    co_await ensureBackupBucket(token);
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    // Does not yield to the operation gate, so a running operation does not cancel this walk.
    co_await walkAllObjects(trimmedRenterdObjectKey(prefix), kBackupBucket, configuration, password, false,
                            std::move(consume), token);
}

QCoro::Task<std::vector<std::string>> RenterdObjectTransfer::listBackupObjectKeys(std::string prefix,
                                                                                  bool trimsTrailingSlashes,
                                                                                  std::stop_token token)
{
    std::vector<std::string> keys;
    const auto keep = [&keys,
                       trimsTrailingSlashes](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
        // Keeps just the keys and lets each page's metadata go before the next is fetched, which
        // spares memory on a large listing.
        appendListedKeys(keys, page, trimsTrailingSlashes);
        co_return;
    };
    co_await walkBackupObjects(std::move(prefix), keep, token);
    co_return keys;
}

// Does the whole key listing with blocking requests on a worker. None means the listing could not
// be done this way and the caller has to use the session's listing; an empty vector is a complete
// answer that found no keys. The service's settings are read before the hand-over and the worker
// gets copies, so it does not reach into this object.
QCoro::Task<std::optional<std::vector<std::string>>>
RenterdObjectTransfer::listBackupObjectKeysOnWorker(std::string prefix, bool trimsTrailingSlashes,
                                                    std::stop_token token)
{
    std::optional<std::vector<std::string>> none;
    if (needs_.isNetworkSuspendedByInternetPolicy.get())
        co_return none;
    needs_.client.admit();
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    const auto& address = configuration.httpAddress;
    // The bucket's read that ensureBackupBucket would make here goes first on the worker too (a bucket
    // confirmed a moment ago is not read again, as there); a bucket it does not find is made by the
    // session's listing, not here.
    std::shared_ptr<http::BlockingExchange> bucketRead;
    // With a confirmed bucket the pointer stays null, and the worker goes straight to the first
    // page.
    if (!bucketIsConfirmed(kBackupBucket, address)) {
        auto request = RenterdDaemonClient::makeAuthorizedDaemonRequest(
            "/api/bus/bucket/" + renterdPathComponent(kBackupBucket), "GET", address, password);
        request.timeoutInterval = std::chrono::duration<double>(RenterdDaemonClient::kAPIRequestTimeout);
        bucketRead = http::BlockingExchange::make(std::move(request));
        if (!bucketRead)
            co_return none;
        // The bucket's read gets the limits of an ordinary API request, while the pages below get
        // the longer-lived transfer's own limits.
        bucketRead->limitWaits({std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::duration<double>(RenterdDaemonClient::kAPIRequestTimeout)),
                                std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::duration<double>(RenterdDaemonClient::kAPIResourceTimeout)),
                                {},
                                {}});
    }
    const auto firstPath = firstObjectListPagePath(trimmedRenterdObjectKey(prefix), kBackupBucket);
    // Made here, so that an address a worker cannot reach is known before any work is handed over.
    if (!http::BlockingExchange::make(
            RenterdDaemonClient::makeAuthorizedDaemonRequest(firstPath, "GET", address, password)))
        co_return none;
    const auto group = needs_.client.workerReads();
    // Shared between this frame, the stop callback and the worker, because the worker may still be
    // running when the wait for it has already ended.
    const auto running = std::make_shared<WorkerListingExchange>();
    // If the stop was requested earlier, the callback runs right here, and the worker's first
    // `begin` then refuses.
    std::stop_callback onStop(token, [running] { running->end(); });
    // Runs one exchange as the worker's current one; its answer's body when it is a success.
    const auto exchangeBody = [group, running](const std::shared_ptr<http::BlockingExchange>& exchange,
                                               bool isTransfer) -> std::optional<std::string> {
        if (!running->begin(exchange))
            return std::nullopt;
        // The exchange belongs to the client's group while it runs and is taken out on success and
        // failure alike, so the group does not collect finished ones.
        group->add(exchange);
        try {
            auto answer = exchange->run();
            group->remove(exchange);
            if (!isTransfer) {
                const int status = answer.response.statusCode;
                // The bucket's read needs only a success status. Its body may be empty, since the
                // caller tests whether there is a result and not what it holds.
                if (status < 200 || status > 299)
                    return std::nullopt;
                return std::move(answer.body);
            }
            auto checked = RenterdDaemonClient::checkedTransferAnswer(
                RenterdDataResponse{std::move(answer.body), std::move(answer.response)}, true);
            return std::move(checked.body);
        } catch (...) {
            // Every exception ends here as none, so the worker's loop has a single kind of failure
            // to handle.
            group->remove(exchange);
            return std::nullopt;
        }
    };
    // Each page waits as long as the session would let it: the request's own limit without a byte of
    // the answer, and the transfer's whole limit, counted by the worker itself (the main thread may be
    // busy for the whole listing, which is why it runs there). Any failure leaves the listing to the
    // session, which asks again with its own attempts and says what it met.
    auto listing = runDetached(
        [firstPath, address, password, trimsTrailingSlashes, bucketRead,
         exchangeBody]() -> std::optional<std::vector<std::string>> {
            eventloop::WorkerThreadWait waiting(RenterdDaemonClient::kTransferMaximumConnectionsPerHost);
            // A missing bucket ends the listing before any page is requested.
            if (bucketRead && !exchangeBody(bucketRead, false))
                return std::nullopt;
            std::vector<std::string> keys;
            // The same marker rules as the session's walk, so both ways accept and refuse the same
            // sequences of pages.
            ObjectListingMarkers markers;
            auto path = firstPath;
            for (;;) {
                auto request =
                    RenterdDaemonClient::makeAuthorizedDaemonRequest(path, "GET", address, password);
                request.timeoutInterval =
                    std::chrono::duration<double>(RenterdDaemonClient::kTransferRequestTimeout);
                auto exchange = http::BlockingExchange::make(std::move(request));
                if (!exchange)
                    return std::nullopt;
                exchange->limitWaits(
                    {std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::duration<double>(RenterdDaemonClient::kTransferRequestTimeout)),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::duration<double>(RenterdDaemonClient::kTransferResourceTimeout)),
                     {},
                     {}});
                auto body = exchangeBody(exchange, true);
                // The keys gathered so far are given up with the failed page: a caller gets all of
                // them or none, never a shortened list that looks complete.
                if (!body)
                    return std::nullopt;
                std::optional<std::string> marker;
                // Covers both a page that does not decode and a marker that is refused. The
                // session's walk lets these errors out; here they become none.
                try {
                    auto page = decodeRenterdJSON<RenterdObjectListResponse>(*body);
                    appendListedKeys(keys, page.objects, trimsTrailingSlashes);
                    marker = markers.after(page.hasMore, ObjectListingMarkers::candidateOf(page));
                } catch (...) {
                    return std::nullopt;
                }
                if (!marker)
                    return keys;
                path = objectListPagePath(firstPath, *marker);
            }
        },
        token);
    std::optional<std::vector<std::string>> keys;
    try {
        keys = co_await std::move(listing);
    } catch (...) {
        // A stop can end the wait while the worker is still in a request. Ending the running
        // exchange, and refusing later ones, keeps it from walking on through pages nobody is
        // waiting for.
        running->end();
        throw;
    }
    // The bucket was read as ensureBackupBucket reads it, and counts as confirmed as it would there.
    if (keys && bucketRead && usesConfirmedUploadState())
        confirmedUploadState_.confirmBucket(address, kBackupBucket, tess::now());
    co_return keys;
}

} // namespace tess
