// Whether required objects are stored on the network, the filler a local packed tail still needs,
// and the reading of the slab buffers with the bucket's statistics.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/TaskHandle.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <deque>

namespace tess {

namespace {

// A packed tail is measured against a full slab of 40 MiB, whatever the object's redundancy.
constexpr std::int64_t kFullSlabLength = 41943040;
// Object records read at once by the network-backed check (the API session's connections per host).
constexpr std::size_t kRequiredObjectReadsInFlight = 6;

// The full records of the keys at `places` in `keys`, read in that order with up to
// kRequiredObjectReadsInFlight reads under way: the reads of the following keys start as soon as the
// oldest is taken, so the daemon and this thread are not left idle while a whole group waits for its
// slowest read. Reads still under way when the window goes are cancelled.
class ObjectRecordReadWindow {
public:
    using Read = std::optional<RenterdObjectMetadata>;

    ObjectRecordReadWindow(RenterdObjectTransfer& transfer, const std::vector<std::string>& keys,
                           const std::vector<std::uint32_t>& places, const std::string& bucket,
                           const std::string& address, const std::string& apiPassword, std::stop_token token)
        : transfer_(transfer), keys_(keys), places_(places), bucket_(bucket), address_(address),
          apiPassword_(apiPassword), token_(std::move(token))
    {
    }

    // The next key's record (or its read's failure). Its read and those after it, up to
    // kRequiredObjectReadsInFlight, start here: a failed read starts no other until the caller comes
    // back for the next key, so the caller's recovery of the daemon meets no more reads than before it.
    // Called once per place, at most as many times as there are places.
    QCoro::Task<Read> next()
    {
        refill();
        TaskHandle<Read> read = std::move(underway_.front());
        underway_.pop_front();
        auto result = read.result();
        co_return co_await std::move(result);
    }

private:
    void refill()
    {
        while (started_ < places_.size() && underway_.size() < kRequiredObjectReadsInFlight)
            underway_.push_back(transfer_.startObjectRecordRead(keys_[places_[started_++]], bucket_, address_,
                                                                apiPassword_, token_));
    }

    RenterdObjectTransfer& transfer_;
    const std::vector<std::string>& keys_;
    const std::vector<std::uint32_t>& places_;
    const std::string& bucket_;
    const std::string& address_;
    const std::string& apiPassword_;
    std::stop_token token_;
    std::deque<TaskHandle<Read>> underway_;
    std::size_t started_ = 0;
};

// The places of the keys not yet found on the network, in the keys' order: a look reads only those,
// without a copy of their texts.
std::vector<std::uint32_t> placesNotFound(const std::vector<std::string>& keys,
                                          const std::unordered_set<std::string>* foundBacked)
{
    std::vector<std::uint32_t> places;
    for (std::size_t index = 0; index < keys.size(); ++index)
        if (!foundBacked || !foundBacked->contains(keys[index]))
            places.push_back(static_cast<std::uint32_t>(index));
    return places;
}

} // namespace

TaskHandle<std::optional<RenterdObjectMetadata>>
RenterdObjectTransfer::startObjectRecordRead(const std::string& key, const std::string& bucket,
                                             const std::string& address, const std::string& apiPassword,
                                             std::stop_token token)
{
    return TaskHandle<std::optional<RenterdObjectMetadata>>::start(
        [this, key, bucket, address, apiPassword, token](std::stop_token) {
            return readObjectMetadataOnce(key, bucket, false, address, apiPassword, token);
        });
}

QCoro::Task<bool>
RenterdObjectTransfer::requiredObjectsAreNetworkBacked(RenterdRequiredObjectKeys keys, std::string bucket,
                                                       std::stop_token token,
                                                       std::unordered_set<std::string>* foundBacked)
{
    // `keys` stays with this frame: the reads below refer to its shared list.
    const auto& normalized = keys.normalized();
    // An object stays on the network once it is there (contract pruning is off while a durable wait
    // runs), so a key found backed at an earlier look is not read again.
    const auto places = placesNotFound(normalized, foundBacked);
    if (places.empty())
        co_return true;
    // One bucket check and one reading of the daemon's address for the pass, not one per key: a pass
    // over a whole snapshot's payloads names thousands of keys in the same bucket.
    const auto configuration = service_.currentLaunchConfiguration();
    const auto password = service_.localAPIPassword(configuration);
    co_await service_.client().ensureBucket(bucket, configuration.httpAddress, password, token);

    // The records are read a few at a time and judged in the keys' order. A read that fails is made
    // again in its turn through the read that recovers the daemon, so that a failure still meets one
    // recovery at a time, as when the keys were read one by one.
    using Read = std::optional<RenterdObjectMetadata>;
    ObjectRecordReadWindow reads(*this, normalized, places, bucket, configuration.httpAddress, password, token);
    for (const auto place : places) {
        const auto& key = normalized[place];
        Read object;
        bool readFailed = false;
        try {
            object = co_await reads.next();
        } catch (...) {
            readFailed = true;
        }
        if (readFailed)
            object = co_await readObjectMetadataIfPresent(key, bucket, false, configuration, password, token);
        if (!object)
            co_return false;
        if (object->size >= 1 && !allSlabsAreNetworkBacked(object->slabs))
            co_return false;
        if (foundBacked)
            foundBacked->insert(key);
    }
    co_return true;
}

QCoro::Task<void>
RenterdObjectTransfer::noteNetworkBackedObjects(RenterdRequiredObjectKeys keys, std::string bucket,
                                                std::stop_token token,
                                                std::unordered_set<std::string>& foundBacked)
{
    const auto& normalized = keys.normalized();
    const auto places = placesNotFound(normalized, &foundBacked);
    if (places.empty())
        co_return;
    const auto configuration = service_.currentLaunchConfiguration();
    const auto password = service_.localAPIPassword(configuration);
    co_await service_.client().ensureBucket(bucket, configuration.httpAddress, password, token);
    using Read = std::optional<RenterdObjectMetadata>;
    if (token.stop_requested())
        co_return;
    ObjectRecordReadWindow reads(*this, normalized, places, bucket, configuration.httpAddress, password, token);
    for (const auto place : places) {
        Read object;
        try {
            object = co_await reads.next();
        } catch (...) {
            object.reset();
        }
        if (token.stop_requested())
            co_return;
        if (object && (object->size < 1 || allSlabsAreNetworkBacked(object->slabs)))
            foundBacked.insert(normalized[place]);
    }
}

QCoro::Task<std::optional<std::int64_t>> RenterdObjectTransfer::packedTailFillerBytesForRequiredObjects(
    RenterdRequiredObjectKeys keys, std::string bucket, std::stop_token token,
    const std::unordered_set<std::string>* foundBacked)
{
    std::int64_t largestNeed = 0;
    for (const auto& key : keys.normalized()) {
        if (foundBacked && foundBacked->contains(key))
            continue;
        const auto configuration = service_.currentLaunchConfiguration();
        const auto password = service_.localAPIPassword(configuration);
        co_await service_.client().ensureBucket(bucket, configuration.httpAddress, password, token);
        const auto object =
            co_await readObjectMetadataIfPresent(key, bucket, false, configuration, password, token);
        if (!object || !object->slabs)
            continue;
        for (const auto& slice : *object->slabs) {
            if (isNetworkBackedSlab(slice) || !slice.length)
                continue;
            const std::int64_t length = *slice.length;
            if (length >= 1 && length < kFullSlabLength)
                largestNeed = std::max(largestNeed, kFullSlabLength - length);
        }
    }
    if (largestNeed < 1)
        co_return std::nullopt;
    co_return largestNeed;
}

QCoro::Task<RenterdBackupBucketObjectStatsResponse>
RenterdObjectTransfer::fetchBucketObjectStats(std::string bucket, RenterdLaunchConfiguration configuration,
                                              std::string apiPassword, std::stop_token token)
{
    co_return co_await service_.client().getBucketObjectStats(std::move(bucket), configuration.httpAddress,
                                                              std::move(apiPassword), token);
}

QCoro::Task<RenterdSlabBufferReading> RenterdObjectTransfer::readSlabBuffersAndBucketStats(
    RenterdLaunchConfiguration configuration, std::string apiPassword, std::string bucket,
    std::stop_token token, std::optional<std::chrono::system_clock::time_point> deadline)
{
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            RenterdSlabBufferReading reading;
            reading.slabBuffers =
                co_await service_.client().getSlabBuffers(configuration.httpAddress, apiPassword, token);
            reading.bucketStats = co_await fetchBucketObjectStats(bucket, configuration, apiPassword, token);
            reading.bufferedBytes = renterdBufferedBytes(reading.slabBuffers);
            co_return reading;
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt > 0 || !isTransientRenterdFailure(failure))
            std::rethrow_exception(failure);
        auto recover = service_.collaborators().recoverForDurableBackupPublication;
        co_await recover(configuration, apiPassword, deadline, token);
    }
}

} // namespace tess
