// The daemon side of Zira's wait before a folder is replaced by its marker: the warp's payloads and
// manifest must be stored on the network, each payload with the size it was sent with.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdGuardedRequests.h"

namespace tess {

namespace {

constexpr const char* kWarpFlushFillerPrefix = "__tessellarium_warp_internal/flush_";

} // namespace

// Each round checks the stored sizes, waits for the network to hold every key, then checks the
// sizes again. Only a transient failure leads to another round; any other outcome returns figures
// or throws.
QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
RenterdObjectTransfer::verifyWarpInternalFlush(std::map<std::string, std::int64_t> expectedPayloadSizes,
                                               std::string manifestKey, double timeout, std::stop_token token)
{
    {
        // Both results are dropped, since every round reads them anew. An exception from either
        // leaves here at once, outside the retry loop.
        const auto configuration = needs_.currentLaunchConfiguration();
        (void)needs_.localAPIPassword(configuration);
    }
    // Fixed once, so all rounds share the one timeout: with 60 seconds given and 45 spent on a
    // first round that failed, the second round's wait gets at most about 15.
    const auto deadline =
        tess::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));
    const auto manifest = trimmedRenterdObjectKey(manifestKey);
    // Keys are compared in trimmed form. Two keys that trim to the same text leave one entry, with
    // the size of the later one in map order.
    std::map<std::string, std::int64_t> expected;
    for (const auto& [key, size] : expectedPayloadSizes)
        expected[trimmedRenterdObjectKey(key)] = size;
    throwIfCancelled(token);

    for (;;) {
        // A catch handler cannot contain co_await, so the failure is carried out of it and the
        // recovery runs afterwards.
        std::exception_ptr failure;
        try {
            {
                const auto configuration = needs_.currentLaunchConfiguration();
                const auto password = needs_.localAPIPassword(configuration);
                co_await ensureBucket(kWarpBucket, configuration, password, token);
                const auto stats = co_await fetchBucketObjectStats(kWarpBucket, configuration, password, token);
                const auto manifestMetadata = co_await warpObjectMetadataOnly(manifest, token);
                // Describes the bucket before the wait. A false value does not end the round; it
                // only decides whether the wait's snapshot may be returned.
                bool clean = manifestMetadata.has_value() && stats.numUnfinishedObjects == 0 &&
                             stats.totalUnfinishedObjectsSize == 0;
                for (const auto& [key, size] : expected) {
                    // Read again for each payload, so a change made during the awaits reaches the
                    // next lookup.
                    const auto readConfiguration = needs_.currentLaunchConfiguration();
                    const auto readPassword = needs_.localAPIPassword(readConfiguration);
                    co_await ensureBucket(kWarpBucket, readConfiguration, readPassword, token);
                    const auto metadata = co_await objectMetadataWithRecovery(key, kWarpBucket, readConfiguration,
                                                                              readPassword, true, token);
                    // A missing payload counts like one of the wrong size: with 4096 bytes sent
                    // and 4000 stored the round is no longer clean, yet the wait still runs.
                    if (!metadata || metadata->size != size)
                        clean = false;
                }

                std::vector<std::string> required;
                for (const auto& [key, size] : expected)
                    required.push_back(key);
                required.push_back(manifest);
                // The checks above may have used up the time. With 0.2 seconds left, or less than
                // none, the wait still gets one full second, so a round can run past the deadline.
                const double left = std::chrono::duration<double>(deadline - tess::now()).count();
                auto wait = waitForDurableNetworkCommit(required, kWarpBucket, kWarpFlushFillerPrefix,
                                                        std::max(1.0, left), std::nullopt, token);
                auto snapshot = co_await wait;

                // The network holding an object says nothing about its size: a payload stored with
                // another size than the one sent is not the warp's data, whatever else passed.
                std::int64_t mismatched = 0;
                // Here a wrong size fails the round. A payload that was missing at the first look
                // but is right by now leaves the count at 0, and the round ends with freshly read
                // figures instead of the snapshot.
                for (const auto& [key, size] : expected) {
                    const auto readConfiguration = needs_.currentLaunchConfiguration();
                    const auto readPassword = needs_.localAPIPassword(readConfiguration);
                    const auto metadata = co_await objectMetadataWithRecovery(key, kWarpBucket, readConfiguration,
                                                                              readPassword, true, token);
                    if (!metadata || metadata->size != size)
                        ++mismatched;
                }
                if (mismatched > 0)
                    throw RenterdServiceError::withText(RenterdServiceError::Kind::warpDataDidNotReachNetwork,
                                                        std::to_string(mismatched) +
                                                            " payload(s) stored with another size than sent.");
                if (clean)
                    co_return snapshot;
            }
            // The first look was not clean: the wait's figures are not trusted, the storage figures are
            // read afresh (never an empty snapshot in their place).
            const auto configuration = needs_.currentLaunchConfiguration();
            auto refresh =
                refreshStorageAccounting(configuration, needs_.localAPIPassword(configuration), token);
            co_return co_await refresh;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!isTransientRenterdFailure(failure))
            std::rethrow_exception(failure);
        {
            // This stands outside the try block, so an exception from the recovery ends the
            // verification instead of starting another round. The recovery gets the shared
            // deadline, not a fresh timeout.
            const auto configuration = needs_.currentLaunchConfiguration();
            const auto password = needs_.localAPIPassword(configuration);
            auto recover = needs_.recoverForDurableBackupPublication;
            co_await recover(configuration, password, deadline, token);
        }
        // Tested after the recovery, so a transient failure is followed by one recovery even when
        // the time has already run out.
        if (tess::now() >= deadline)
            throw RenterdServiceError::withText(RenterdServiceError::Kind::warpDataDidNotReachNetwork,
                                                "Ziz3 Oreve API recovered from a transient transfer error.");
        // A stop only cuts the pause short; throwIfCancelled right after it is what ends the loop.
        try {
            co_await sleepFor(std::chrono::milliseconds(250), token);
        } catch (const CancellationError&) {
        }
        throwIfCancelled(token);
    }
}

} // namespace tess
