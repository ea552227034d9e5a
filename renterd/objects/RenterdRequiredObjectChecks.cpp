// Whether required objects are stored on the network, the filler a local packed tail still needs,
// and the reading of the slab buffers with the bucket's statistics.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/RunDetached.h"
#include "core/runtime/TaskHandle.h"
#include "platform/BlockingHttpExchange.h"
#include "platform/EventLoop.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdBackedObjectRecords.h"
#include "renterd/objects/RenterdFoundObjectKeys.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <deque>

namespace tess {

namespace {

// A packed tail is measured against a full slab of 40 MiB, whatever the object's redundancy.
constexpr std::int64_t kFullSlabLength = 41943040;
// Object records read at once by the network-backed check: as many as the client's transfer reads run
// side by side, each carried by a worker rather than by one of the API session's connections.
constexpr std::size_t kRequiredObjectReadsInFlight =
    static_cast<std::size_t>(RenterdDaemonClient::kTransferMaximumConnectionsPerHost);

// Records read ahead of the one judged: a few KiB each, decoded to their summaries as they arrive.
constexpr std::size_t kRequiredObjectRecordsAhead = 64;

// A record as the window decodes it: its summary (the slabs' shards and contracts are read and let go
// on the worker, so the large part of a record never reaches this thread), and the canonical text only
// where it was asked for and the body is of the daemon's plain form.
struct DecodedObjectRecord {
    RenterdObjectRecordSummary record;
    std::optional<std::vector<std::uint8_t>> canonicalText;
};

using ObjectRecordDecode = DecodedObjectRecord (*)(std::string& text);

DecodedObjectRecord decodeRecordOnly(std::string& text)
{
    return {decodeRenterdObjectRecordSummary(text), std::nullopt};
}

// The record is the one the plain decode gives, with the same errors: a body the one-pass reader does
// not take (or refuses) is decoded as without the text, and nothing is kept of it.
DecodedObjectRecord decodeWithCanonicalText(std::string& text)
{
    std::vector<std::uint8_t> canonical;
    std::optional<RenterdObjectRecordSummary> record;
    try {
        record = decodePlainRenterdObjectRecordSummary(text, &canonical);
    } catch (...) {
        record.reset();
    }
    if (!record)
        return decodeRecordOnly(text);
    return {std::move(*record), std::move(canonical)};
}

// The answer to a record's GET as `readObjectRecordTextOnce` judges it: the body of a 2xx answer, none
// for 404, else the HTTP status error the daemon client gives.
std::optional<std::string> recordTextOfAnswer(http::BlockingExchange::Answer answer)
{
    const int status = answer.response.statusCode;
    if (status >= 200 && status <= 299)
        return std::move(answer.body);
    if (status == 404)
        return std::nullopt;
    throw RenterdServiceError::httpStatus(status, renterdResponseText(answer.body));
}

// One record read and decoded by a worker: the request, its answer and the decode never reach this
// thread, which for a wait over thousands of payloads spent most of its time sending the requests and
// reading the answers while the daemon waited on it. The request and its time-outs are those of the
// daemon client's session; an address a worker cannot reach without the session is read through it.
// A stop of `token` ends the read as it ends the session's (URLError cancelled); a stop of `own` (the
// window going) ends it at once.
QCoro::Task<std::optional<DecodedObjectRecord>>
readDecodedObjectRecord(RenterdDaemonClient& client, RenterdObjectTransfer& transfer, std::string key,
                        std::string bucket, std::string address, std::string apiPassword,
                        ObjectRecordDecode decode, std::stop_token token, std::stop_token own)
{
    client.admit();
    auto exchange = http::BlockingExchange::make(RenterdDaemonClient::makeAuthorizedDaemonRequest(
        RenterdObjectTransfer::recordReadRoute(key, bucket, false), "GET", address, apiPassword));
    if (!exchange) {
        auto reading = transfer.readObjectRecordTextOnce(key, bucket, false, address, apiPassword, token);
        auto text = co_await std::move(reading);
        if (!text)
            co_return std::nullopt;
        // Named before the wait: a temporary in the awaited expression would be destroyed twice.
        auto decoding = runDetached([decode, text = std::move(*text)]() mutable { return decode(text); }, own);
        co_return co_await std::move(decoding);
    }
    if (token.stop_requested())
        throw http::URLError(http::URLErrorCode::cancelled);
    http::BlockingExchange::armTimeouts(exchange, std::chrono::duration<double>(RenterdDaemonClient::kAPIRequestTimeout),
                                        std::chrono::duration<double>(RenterdDaemonClient::kAPIResourceTimeout));
    const auto group = client.workerReads();
    group->add(exchange);
    // However the wait ends, the exchange leaves the client's reads; one the worker may still run (the
    // window went, or the exchange failed) is ended with it.
    struct Finish {
        std::shared_ptr<http::BlockingExchange> exchange;
        std::shared_ptr<http::BlockingExchangeGroup> group;
        bool answered = false;
        ~Finish()
        {
            if (!answered)
                exchange->end(http::URLErrorCode::cancelled);
            exchange->disarmTimeouts();
            group->remove(exchange);
        }
    } finish{exchange, group};
    const auto end = [exchange] { exchange->end(http::URLErrorCode::cancelled); };
    std::stop_callback onStop(token, end);
    std::stop_callback onOwnStop(own, end);
    // Named before the wait: a temporary in the awaited expression would be destroyed twice.
    auto reading = runDetached(
        [exchange, decode]() -> std::optional<DecodedObjectRecord> {
            eventloop::WorkerThreadWait waiting(static_cast<int>(kRequiredObjectReadsInFlight));
            auto text = recordTextOfAnswer(exchange->run());
            if (!text)
                return std::nullopt;
            return decode(*text);
        },
        own);
    auto record = co_await std::move(reading);
    finish.answered = true;
    co_return record;
}

// The full records of the keys at `places` in `keys`, read in that order with up to
// kRequiredObjectReadsInFlight reads under way: the reads of the following keys start as soon as
// one ends, so the daemon and this thread are not left idle while a whole group waits for its
// slowest read. Each record is read and decoded on a worker. Reads still under way when the window
// goes are cancelled.
class ObjectRecordReadWindow {
public:
    using Read = std::optional<DecodedObjectRecord>;

    // With `withCanonicalText`, each record comes with the canonical text of its body, for whoever
    // keeps the records found on the network.
    ObjectRecordReadWindow(RenterdDaemonClient& client, RenterdObjectTransfer& transfer,
                           const std::vector<std::string>& keys, const std::vector<std::uint32_t>& places,
                           const std::string& bucket, const std::string& address,
                           const std::string& apiPassword, std::stop_token token,
                           bool withCanonicalText = false)
        : client_(client), transfer_(transfer), keys_(keys), places_(places), bucket_(bucket),
          address_(address), apiPassword_(apiPassword), token_(token),
          decode_(withCanonicalText ? decodeWithCanonicalText : decodeRecordOnly)
    {
    }

    // The next key's record (or its read's or decode's failure). Reads of the keys after it start
    // here: once a read has failed no other starts until the caller comes back for the next key, so
    // the caller's recovery of the daemon meets no more reads than before it. Called once per place,
    // at most as many times as there are places.
    QCoro::Task<Read> next()
    {
        for (;;) {
            // The reads that ended are taken in the keys' order, each freeing its place for another.
            for (auto& record : records_) {
                if (record.arrived)
                    continue;
                if (!record.reading.isFinished())
                    break;
                co_await absorb(record);
            }
            if (!holdsFailure())
                refill();
            if (records_.front().arrived)
                break;
            co_await absorb(records_.front());
        }
        Record record = std::move(records_.front());
        records_.pop_front();
        if (record.failure) {
            --failures_;
            std::rethrow_exception(record.failure);
        }
        co_return std::move(record.read);
    }

private:
    struct Record {
        TaskHandle<Read> reading;
        bool arrived = false;
        std::exception_ptr failure;
        Read read;
    };

    QCoro::Task<void> absorb(Record& record)
    {
        try {
            auto answer = record.reading.result();
            record.read = co_await std::move(answer);
        } catch (...) {
            record.failure = std::current_exception();
        }
        record.arrived = true;
        --readsUnderway_;
        if (record.failure)
            ++failures_;
    }

    bool holdsFailure() const { return failures_ > 0; }

    void refill()
    {
        while (started_ < places_.size() && readsUnderway_ < kRequiredObjectReadsInFlight &&
               records_.size() < kRequiredObjectRecordsAhead) {
            Record record;
            record.reading = TaskHandle<Read>::start([&client = client_, &transfer = transfer_,
                                                      key = keys_[places_[started_++]], bucket = bucket_,
                                                      address = address_, apiPassword = apiPassword_,
                                                      decode = decode_, token = token_](std::stop_token own) {
                return readDecodedObjectRecord(client, transfer, key, bucket, address, apiPassword, decode,
                                               token, own);
            });
            records_.push_back(std::move(record));
            ++readsUnderway_;
        }
    }

    RenterdDaemonClient& client_;
    RenterdObjectTransfer& transfer_;
    const std::vector<std::string>& keys_;
    const std::vector<std::uint32_t>& places_;
    const std::string& bucket_;
    const std::string& address_;
    const std::string& apiPassword_;
    std::stop_token token_;
    ObjectRecordDecode decode_;
    std::deque<Record> records_;
    std::size_t readsUnderway_ = 0;
    // Reads that failed and wait for their key's turn.
    std::size_t failures_ = 0;
    std::size_t started_ = 0;
};

// The places of the keys not yet found on the network, in the keys' order: a look reads only those,
// without a copy of their texts.
std::vector<std::uint32_t> placesNotFound(const std::vector<std::string>& keys,
                                          const RenterdFoundObjectKeys* foundBacked)
{
    std::vector<std::uint32_t> places;
    for (std::size_t index = 0; index < keys.size(); ++index)
        if (!foundBacked || !foundBacked->contains(keys[index]))
            places.push_back(static_cast<std::uint32_t>(index));
    return places;
}

} // namespace

QCoro::Task<bool> RenterdObjectTransfer::requiredObjectsAreNetworkBacked(RenterdRequiredObjectKeys keys,
                                                                         std::string bucket,
                                                                         std::stop_token token,
                                                                         RenterdFoundObjectKeys* foundBacked,
                                                                         RenterdBackedObjectRecords* kept)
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
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    co_await needs_.client.ensureBucket(bucket, configuration.httpAddress, password, token);

    // The records are read a few at a time and judged in the keys' order. A read that fails is made
    // again in its turn through the read that recovers the daemon, so that a failure still meets one
    // recovery at a time, as when the keys were read one by one.
    ObjectRecordReadWindow reads(needs_.client, *this, normalized, places, bucket, configuration.httpAddress,
                                 password, token, kept != nullptr);
    for (const auto place : places) {
        const auto& key = normalized[place];
        std::optional<RenterdObjectRecordSummary> object;
        std::optional<std::vector<std::uint8_t>> canonicalText;
        bool readFailed = false;
        try {
            if (auto read = co_await reads.next()) {
                object = std::move(read->record);
                canonicalText = std::move(read->canonicalText);
            }
        } catch (...) {
            readFailed = true;
        }
        // The read that recovers the daemon gives the record alone: nothing is kept of it.
        if (readFailed) {
            if (const auto read =
                    co_await readObjectMetadataIfPresent(key, bucket, false, configuration, password, token))
                object = summarizeRenterdObjectRecord(*read);
        }
        if (!object)
            co_return false;
        if (!object->networkBacked)
            co_return false;
        if (foundBacked)
            foundBacked->insert(key);
        if (kept && canonicalText)
            kept->keep(bucket, key, *object, std::move(*canonicalText));
    }
    co_return true;
}

QCoro::Task<void> RenterdObjectTransfer::noteNetworkBackedObjects(RenterdRequiredObjectKeys keys,
                                                                  std::string bucket, std::stop_token token,
                                                                  RenterdFoundObjectKeys& foundBacked,
                                                                  RenterdBackedObjectRecords* kept)
{
    const auto& normalized = keys.normalized();
    const auto places = placesNotFound(normalized, &foundBacked);
    if (places.empty())
        co_return;
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    co_await needs_.client.ensureBucket(bucket, configuration.httpAddress, password, token);
    if (token.stop_requested())
        co_return;
    ObjectRecordReadWindow reads(needs_.client, *this, normalized, places, bucket, configuration.httpAddress,
                                 password, token, kept != nullptr);
    for (const auto place : places) {
        ObjectRecordReadWindow::Read object;
        try {
            object = co_await reads.next();
        } catch (...) {
            object.reset();
        }
        if (token.stop_requested())
            co_return;
        if (object && object->record.networkBacked) {
            foundBacked.insert(normalized[place]);
            if (kept && object->canonicalText)
                kept->keep(bucket, normalized[place], object->record, std::move(*object->canonicalText));
        }
    }
}

QCoro::Task<std::optional<std::int64_t>>
RenterdObjectTransfer::packedTailFillerBytesForRequiredObjects(RenterdRequiredObjectKeys keys,
                                                               std::string bucket, std::stop_token token,
                                                               const RenterdFoundObjectKeys* foundBacked)
{
    std::int64_t largestNeed = 0;
    for (const auto& key : keys.normalized()) {
        if (foundBacked && foundBacked->contains(key))
            continue;
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        co_await needs_.client.ensureBucket(bucket, configuration.httpAddress, password, token);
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
    co_return co_await needs_.client.getBucketObjectStats(std::move(bucket), configuration.httpAddress,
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
                co_await needs_.client.getSlabBuffers(configuration.httpAddress, apiPassword, token);
            reading.bucketStats = co_await fetchBucketObjectStats(bucket, configuration, apiPassword, token);
            reading.bufferedBytes = renterdBufferedBytes(reading.slabBuffers);
            co_return reading;
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt > 0 || !isTransientRenterdFailure(failure))
            std::rethrow_exception(failure);
        auto recover = needs_.recoverForDurableBackupPublication;
        co_await recover(configuration, apiPassword, deadline, token);
    }
}

} // namespace tess
