// Whole-object uploads with one PUT, the packing they need, and the hold that keeps uploads of
// different packing or redundancy from overlapping.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdTransferRequests.h"

namespace tess {

// One upload waiting in line. The queue and the waiting coroutine each hold a shared pointer to
// it, so releaseUploadShape() can drop it from the queue and still mark and resume it, and the
// coroutine can read granted afterwards.
struct RenterdObjectTransfer::UploadShapeWaiter {
    UploadShape shape;
    Continuation<void> admitted;
    // Counted among the holders by the release that let it go.
    bool granted = false;
};

RenterdObjectTransfer::UploadShapeHold&
RenterdObjectTransfer::UploadShapeHold::operator=(UploadShapeHold&& other) noexcept
{
    // Moving a hold onto itself must not release it. Otherwise the hold already here is given back
    // first, and the source is left without an owner, so its destructor releases nothing and each
    // admission is given back once.
    if (this != &other) {
        if (owner_)
            owner_->releaseUploadShape();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

RenterdObjectTransfer::UploadShapeHold::~UploadShapeHold()
{
    if (owner_)
        owner_->releaseUploadShape();
}

// Admits at once when nobody holds, or when the same shape holds and nobody waits. With A holding
// and B in line, a new A queues behind B instead of joining the running A. The token matters only
// to an upload that has to wait.
QCoro::Task<RenterdObjectTransfer::UploadShapeHold>
RenterdObjectTransfer::holdUploadShape(UploadShape shape, std::stop_token token)
{
    // Uploads of the same shape share the daemon's settings; another shape waits its turn, first come
    // first served, so that a stream of one shape cannot starve the other.
    if (uploadShapeHolders_ == 0 || (heldUploadShape_ == shape && uploadShapeWaiters_.empty())) {
        heldUploadShape_ = shape;
        ++uploadShapeHolders_;
        co_return UploadShapeHold(this);
    }
    // Thrown before joining the line, so there is no waiter to take out again.
    if (token.stop_requested())
        throw CancellationError();
    auto waiter = std::make_shared<UploadShapeWaiter>(UploadShapeWaiter{shape, Continuation<void>(token)});
    uploadShapeWaiters_.push_back(waiter);
    try {
        co_await waiter->admitted;
    } catch (const CancellationError&) {
        // A cancelled upload leaves the line at once; one that was let go as it was cancelled gives
        // its turn back to whoever comes next.
        if (waiter->granted)
            releaseUploadShape();
        else
            std::erase(uploadShapeWaiters_, waiter);
        throw;
    }
    // The count is not raised here: releaseUploadShape() already counted this waiter before
    // resuming it. Raising it again would leave a holder that no release ever removes.
    co_return UploadShapeHold(this);
}

// Applies the same admission rule as holdUploadShape(), but returns nothing instead of joining the
// line, for callers that must not wait behind uploads.
std::optional<RenterdObjectTransfer::UploadShapeHold> RenterdObjectTransfer::tryHoldUploadShape(UploadShape shape)
{
    if (uploadShapeHolders_ != 0 && (heldUploadShape_ != shape || !uploadShapeWaiters_.empty()))
        return std::nullopt;
    heldUploadShape_ = shape;
    ++uploadShapeHolders_;
    return UploadShapeHold(this);
}

// Ends one admission and, when it was the last, admits the next group. With B, B, A in line, the
// last release sets the held shape to B, counts two holders and leaves A waiting until both are
// done.
void RenterdObjectTransfer::releaseUploadShape()
{
    uploadShapeHolders_ = std::max<std::int64_t>(0, uploadShapeHolders_ - 1);
    if (uploadShapeHolders_ > 0)
        return;
    heldUploadShape_.reset();
    if (uploadShapeWaiters_.empty())
        return;
    // The next shape in line goes, with every waiter of that shape directly behind it.
    heldUploadShape_ = uploadShapeWaiters_.front()->shape;
    while (!uploadShapeWaiters_.empty() && uploadShapeWaiters_.front()->shape == *heldUploadShape_) {
        auto waiter = uploadShapeWaiters_.front();
        uploadShapeWaiters_.pop_front();
        // Counting and marking come before the resume, so the waiter finds its hold in place
        // whenever it runs, and a cancellation that arrives after the grant knows it has a turn to
        // give back.
        ++uploadShapeHolders_;
        waiter->granted = true;
        waiter->admitted.resume();
    }
}

// Without an explicit choice this follows the preset selected at the moment of the call, so two
// calls can differ if the selection changes between them.
RenterdUploadRedundancySettings
RenterdObjectTransfer::resolvedRedundancy(std::optional<RenterdUploadRedundancySettings> redundancy) const
{
    if (redundancy)
        return *redundancy;
    return uploadRedundancy(needs_.selectedRedundancyPreset());
}

// Only an upload that holds this very shape may trust an earlier look: the hold keeps every other
// shape's switch away while it lasts.
bool RenterdObjectTransfer::holdsUploadShapeForPacking(const RenterdUploadRedundancySettings& resolved) const
{
    return usesConfirmedUploadState() && uploadShapeHolders_ > 0 &&
           heldUploadShape_ == UploadShape{true, resolved};
}

// A confirmation counts only for the same daemon address and the same redundancy with packing on,
// and only while that shape is held. Otherwise the caller has to apply the settings again.
bool RenterdObjectTransfer::uploadPackingIsConfirmed(
    std::optional<RenterdUploadRedundancySettings> redundancy,
    const RenterdLaunchConfiguration& configuration) const
{
    const auto resolved = resolvedRedundancy(redundancy);
    return holdsUploadShapeForPacking(resolved) &&
           confirmedUploadState_.packingIsConfirmed(
               configuration.httpAddress, RenterdConfirmedUploadState::Packing{true, resolved}, tess::now());
}

QCoro::Task<void>
RenterdObjectTransfer::enableUploadPackingForNewData(std::optional<RenterdUploadRedundancySettings> redundancy,
                                                     std::stop_token token)
{
    const auto resolved = resolvedRedundancy(redundancy);
    // Kept in the coroutine frame so that the reference below stays valid across the await.
    const auto shared = needs_.sharedLaunchConfiguration();
    const RenterdLaunchConfiguration& configuration = *shared;
    if (uploadPackingIsConfirmed(resolved, configuration))
        co_return;
    const RenterdConfirmedUploadState::Packing packing{true, resolved};
    // Decided before the request goes out. If no hold covered the switch from its start, another
    // shape could change the settings during the await, so the result must not be remembered.
    const bool trusted = holdsUploadShapeForPacking(resolved);
    const auto password = needs_.localAPIPassword(configuration);
    const std::string reason = "for new Backup and Zira data";
    co_await needs_.applyUploadPacking(true, resolved, reason, configuration, password, token);
    // Reached only when applying did not throw, so a failed switch is never recorded as confirmed.
    if (trusted)
        confirmedUploadState_.confirmPacking(configuration.httpAddress, packing, tess::now());
}

// Sends the object under a shape hold, then polls until the daemon reports it with the expected
// size. The session begins outside the try: if beginning fails, there is none to end here.
QCoro::Task<RenterdObjectMetadata>
RenterdObjectTransfer::uploadWholeObject(std::string data, std::string key, std::string bucket,
                                         std::optional<RenterdUploadRedundancySettings> redundancy,
                                         ProgressCallback progressHandler, std::stop_token token)
{
    co_await beginDurableBackupUploadSession(token);
    std::exception_ptr failure;
    try {
        // Taken now because the data is moved into the request below, and the polling still needs
        // its size.
        const auto expectedSize = static_cast<std::int64_t>(data.size());
        {
            // The daemon stores the body with the settings in force while the PUT runs.
            auto hold = co_await holdUploadShape(UploadShape{true, resolvedRedundancy(redundancy)}, token);
            co_await enableUploadPackingForNewData(redundancy, token);
            const auto trimmed = trimmedRenterdObjectKey(key);
            {
                const auto configuration = needs_.currentLaunchConfiguration();
                const auto password = needs_.localAPIPassword(configuration);
                co_await ensureBucket(bucket, configuration, password, token);
            }
            RenterdTransferRequest request;
            request.path = renterdWorkerObjectRoute(trimmed, bucket) + "&mimetype=application%2Foctet-stream";
            request.method = "PUT";
            // Read afresh after the awaits above, so the PUT goes out with the configuration
            // current at that point.
            request.launchConfiguration = needs_.currentLaunchConfiguration();
            request.apiPassword = needs_.localAPIPassword(request.launchConfiguration);
            request.uploadData = std::move(data);
            request.contentType = "application/octet-stream";
            request.uploadProgressHandler = std::move(progressHandler);
            const auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
            if (answer.response.statusCode != 200)
                throw RenterdServiceError::httpStatus(answer.response.statusCode, std::nullopt);
        }
        // The hold is already released here, so other shapes can proceed during the polling. There
        // are at most ten looks, attempts 0 to 9, with nine pauses of 500 ms between them: 4.5
        // seconds of pausing plus the requests themselves.
        for (int attempt = 0;; ++attempt) {
            const auto configuration = needs_.currentLaunchConfiguration();
            const auto password = needs_.localAPIPassword(configuration);
            co_await ensureBucket(bucket, configuration, password, token);
            auto metadata = co_await objectMetadataWithRecovery(key, bucket, configuration, password, true, token);
            // Existence alone is not enough: an object of another size under this key, such as an
            // earlier one, does not count as this upload.
            if (metadata && metadata->size == expectedSize) {
                needs_.invalidateStorageUsageCaches();
                co_await endDurableBackupUploadSession(token);
                co_return *metadata;
            }
            if (attempt == 9)
                throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
            co_await sleepFor(std::chrono::milliseconds(500), token);
        }
    } catch (...) {
        // Kept for later because a coroutine cannot await inside a catch handler, and ending the
        // session is awaited.
        failure = std::current_exception();
    }
    co_await endDurableBackupUploadSession(token);
    std::rethrow_exception(failure);
}

// Not a coroutine itself: it hands on the task of uploadWholeObject() with the backup bucket, an
// explicit redundancy and no progress handler.
QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadBackupObject(std::string data, std::string key,
                                                                             RenterdUploadRedundancySettings redundancy,
                                                                             std::stop_token token)
{
    return uploadWholeObject(std::move(data), std::move(key), kBackupBucket, redundancy, {}, token);
}

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadWarpObject(std::string data, std::string key,
                                                                           RenterdUploadRedundancySettings redundancy,
                                                                           std::stop_token token)
{
    return uploadWholeObject(std::move(data), std::move(key), kWarpBucket, redundancy, {}, token);
}

} // namespace tess
