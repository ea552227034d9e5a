// Whether required objects are stored on the network, the filler a local packed tail still needs,
// and the reading of the slab buffers with the bucket's statistics.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/TessellariumRuntimeCoordinationSnapshot.h"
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
// Reads of object records under way at once in the network-backed check: as many as the client's
// transfer reads run side by side, each carried by a worker rather than by one of the API session's
// connections.
constexpr std::size_t kRequiredObjectReadsInFlight =
    static_cast<std::size_t>(RenterdDaemonClient::kTransferMaximumConnectionsPerHost);

// Records one worker reads one after another on its kept connection, in the keys' order: a wait over a
// large snapshot reads a record for every payload, and starting each on its own worker (its request
// made, its limits armed, its worker woken, its answer handed back to this thread) cost this thread and
// the workers more than the daemon spent answering it. Sixteen rather than eight halve those costs
// again and let the daemon answer a run in fewer segments, still well within a run's time limits.
constexpr std::size_t kRequiredObjectRecordsPerRead = 16;

// Records read ahead of the one judged: a few KiB each, decoded to their summaries as they arrive. Twice
// what the reads under way hold, so that a read that ends while an earlier one still runs makes room
// for the next at once instead of leaving its connection idle until the earlier one ends.
constexpr std::size_t kRequiredObjectRecordsAhead =
    2 * kRequiredObjectReadsInFlight * kRequiredObjectRecordsPerRead;

// Records judged between two givings-back of the memory their reads freed. A wait over a tree's
// payloads reads a record of several KiB for each of a million keys, on workers, while the records it
// keeps and the keys it found grow beside them: the freed room of the texts lay among those, and
// stayed with the process (160 MiB by the end of a million-file wait) until the wait ended. A giving
// back costs a few milliseconds; this many records take seconds to read.
constexpr std::size_t kRecordsBetweenMemoryRelief = 65536;

// A record as the window decodes it: its summary (the slabs' shards and contracts are read and let go
// on the worker, so the large part of a record never reaches this thread), and the canonical text only
// where it was asked for and the body is of the daemon's plain form.
struct DecodedObjectRecord {
    RenterdObjectRecordSummary record;
    std::optional<RenterdRecordText> canonicalText;
};

// Where one read's decodes leave their work: the texts of all the records it reads go into one buffer,
// shared once the read has ended, and the room of each body and text is used again for the next, so
// that a read of a run of records makes a few buffers instead of two for every record.
struct RecordDecodeRoom {
    std::string body;
    std::vector<std::uint8_t> text;
    std::shared_ptr<std::vector<std::uint8_t>> texts = std::make_shared<std::vector<std::uint8_t>>();
    // Records whose texts the buffer is to hold, for its room once the first text is known.
    std::size_t records = 1;
};

// Hands a decoded record its text's buffer, once every text of its read is in it.
void shareRecordText(std::optional<DecodedObjectRecord>& decoded,
                     const std::shared_ptr<const std::vector<std::uint8_t>>& texts)
{
    if (decoded && decoded->canonicalText)
        decoded->canonicalText->buffer = texts;
}

using ObjectRecordDecode = DecodedObjectRecord (*)(std::string& text, RecordDecodeRoom& room);

DecodedObjectRecord decodeRecordOnly(std::string& text, RecordDecodeRoom&)
{
    return {decodeRenterdObjectRecordSummary(text), std::nullopt};
}

// The record is the one the plain decode gives, with the same errors: a body the one-pass reader does
// not take (or refuses) is decoded as without the text, and nothing is kept of it.
DecodedObjectRecord decodeWithCanonicalText(std::string& text, RecordDecodeRoom& room)
{
    std::optional<RenterdObjectRecordSummary> record;
    try {
        record = decodePlainRenterdObjectRecordSummary(text, &room.text);
    } catch (...) {
        record.reset();
    }
    if (!record)
        return decodeRecordOnly(text, room);
    auto& texts = *room.texts;
    // The records of a run are alike in length: room for them all, a little over, made at once.
    if (texts.empty())
        texts.reserve(room.text.size() * room.records + room.text.size() * room.records / 8);
    RenterdRecordText kept;
    kept.at = texts.size();
    kept.length = room.text.size();
    texts.insert(texts.end(), room.text.begin(), room.text.end());
    return {std::move(*record), std::move(kept)};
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

// What one read of a run of keys gave for each of them: its record (none for an absent object), or its
// failure. The keys after a failed one are not read (`read` false): each is read in its own turn.
struct RecordReadOutcome {
    bool read = false;
    std::optional<DecodedObjectRecord> record;
    std::exception_ptr failure;
};

// The records of a run of keys, read and decoded one after another by one worker: the requests, their
// answers and the decodes never reach this thread, which for a wait over thousands of payloads spent
// most of its time sending the requests and reading the answers while the daemon waited on it. Each
// request and its time-outs are those of the daemon client's session, the limits of the run's first
// record as they were; a later record's limits count from the start of the run too, so both are widened
// by the whole-exchange limit of every record before it, each of which ends within its own (one wake on
// the time source keeps them all, where a wake armed and cancelled for each record cost this thread
// more than building its request): a daemon
// that stops answering is still found out by the first read of a run within the session's limits, and
// the keys after it are then read alone in their turns. An address a worker cannot reach without
// the session is read through it, key by key. A stop of `token` ends the reads as it ends the
// session's (URLError cancelled); a stop of `own` (the window going) ends them at once. A failure
// before any read (the client refusing, a stop) fails the run as a whole.
QCoro::Task<std::vector<RecordReadOutcome>>
readDecodedObjectRecords(RenterdDaemonClient& client, RenterdObjectTransfer& transfer,
                         std::vector<std::string> keys, std::string bucket, std::string address,
                         std::string apiPassword, ObjectRecordDecode decode, std::stop_token token,
                         std::stop_token own)
{
    client.admit();
    std::vector<RecordReadOutcome> outcomes(keys.size());
    std::vector<std::shared_ptr<http::BlockingExchange>> exchanges;
    // Each read starts at the latest once every read before it has ended within its own limits.
    const auto limitsBefore = [](std::size_t index) {
        return RenterdDaemonClient::kAPIResourceTimeout * static_cast<double>(index);
    };
    // The run's requests differ only by their routes: one request, made and checked as the client
    // makes any (its authorization, its URL), stands for all of them, each exchange sending it with its
    // own route. Without a time-out of its own, each exchange's is the one armed for it below, as a
    // request of its own would have it (the session's time-out widened by the limits before it).
    if (!keys.empty()) {
        std::vector<std::string> routes;
        routes.reserve(keys.size());
        for (const auto& key : keys)
            routes.push_back(RenterdObjectTransfer::recordReadRoute(key, bucket, false));
        auto model =
            RenterdDaemonClient::makeAuthorizedDaemonRequest(routes.front(), "GET", address, apiPassword);
        model.timeoutInterval.reset();
        exchanges = http::BlockingExchange::makeForPaths(
            std::make_shared<const http::Request>(std::move(model)), std::move(routes));
    }
    if (exchanges.size() < keys.size()) {
        for (std::size_t index = 0; index < keys.size(); ++index) {
            auto& outcome = outcomes[index];
            outcome.read = true;
            try {
                if (index > 0)
                    client.admit();
                auto reading = transfer.readObjectRecordTextOnce(keys[index], bucket, false, address,
                                                                 apiPassword, token);
                auto text = co_await std::move(reading);
                if (text) {
                    // Named before the wait: a temporary in the awaited expression would be destroyed twice.
                    auto decoding = runDetached(
                        [decode, text = std::move(*text)]() mutable {
                            RecordDecodeRoom room;
                            std::optional<DecodedObjectRecord> decoded = decode(text, room);
                            shareRecordText(decoded, std::move(room.texts));
                            return std::move(*decoded);
                        },
                        own);
                    outcome.record = co_await std::move(decoding);
                }
            } catch (...) {
                outcome.failure = std::current_exception();
                break;
            }
        }
        co_return outcomes;
    }
    if (token.stop_requested())
        throw http::URLError(http::URLErrorCode::cancelled);
    const auto group = client.workerReads();
    std::vector<http::BlockingExchange::TimeoutLimits> limits;
    limits.reserve(exchanges.size());
    for (std::size_t index = 0; index < exchanges.size(); ++index)
        limits.push_back(
            {std::chrono::duration<double>(RenterdDaemonClient::kAPIRequestTimeout + limitsBefore(index)),
             std::chrono::duration<double>(RenterdDaemonClient::kAPIResourceTimeout + limitsBefore(index))});
    http::BlockingExchange::armTimeoutsTogether(exchanges, limits);
    group->add(exchanges);
    // However the wait ends, the exchanges leave the client's reads; those the worker may still run
    // (the window went, or the wait failed) are ended with them.
    struct Finish {
        const std::vector<std::shared_ptr<http::BlockingExchange>>& exchanges;
        std::shared_ptr<http::BlockingExchangeGroup> group;
        bool answered = false;
        ~Finish()
        {
            for (const auto& exchange : exchanges) {
                if (!answered)
                    exchange->end(http::URLErrorCode::cancelled);
                exchange->disarmTimeouts();
            }
            group->remove(exchanges);
        }
    } finish{exchanges, group};
    const auto end = [&exchanges] {
        for (const auto& exchange : exchanges)
            exchange->end(http::URLErrorCode::cancelled);
    };
    std::stop_callback onStop(token, end);
    std::stop_callback onOwnStop(own, end);
    // Named before the wait: a temporary in the awaited expression would be destroyed twice.
    auto reading = runDetached(
        [exchanges, decode, outcomes = std::move(outcomes)]() mutable {
            eventloop::WorkerThreadWait waiting(static_cast<int>(kRequiredObjectReadsInFlight));
            // The run's requests go ahead of their answers on one connection: the daemon reads them
            // together and answers each as soon as the one before it went, where a request sent only
            // once the answer before it was read left both sides waking for every record. The reads are
            // of records alone, so a request sent behind one whose answer ends the run changes nothing
            // on the daemon; its answer is not read, and its key is read in its own turn.
            http::BlockingPipeline pipeline;
            pipeline.send(exchanges);
            RecordDecodeRoom room;
            room.records = exchanges.size();
            // Each body is read into the room the one before it left, never more than that on the
            // daemon's word alone: a longer body grows its room as its bytes come, as without it.
            const http::BlockingExchange::BodyRoom bodyRoom = [&room](std::size_t announced) {
                std::string body = std::move(room.body);
                body.resize(std::min(announced, body.capacity()));
                return body;
            };
            for (std::size_t index = 0; index < exchanges.size(); ++index) {
                auto& outcome = outcomes[index];
                outcome.read = true;
                try {
                    if (auto text = recordTextOfAnswer(pipeline.run(*exchanges[index], bodyRoom))) {
                        outcome.record = decode(*text, room);
                        room.body = std::move(*text);
                    }
                } catch (...) {
                    outcome.failure = std::current_exception();
                    break;
                }
            }
            const std::shared_ptr<const std::vector<std::uint8_t>> texts = std::move(room.texts);
            for (auto& outcome : outcomes)
                shareRecordText(outcome.record, texts);
            return std::move(outcomes);
        },
        own);
    auto read = co_await std::move(reading);
    finish.answered = true;
    co_return read;
}

// The full records of the keys at `places` in `keys`, read in that order with up to
// kRequiredObjectReadsInFlight reads under way, each of a run of up to kRequiredObjectRecordsPerRead
// keys: the reads of the following keys start as soon as one ends, so the daemon and this thread are
// not left idle while a whole group waits for its slowest read. Each record is read and decoded on a
// worker. Reads still under way when the window goes are cancelled.
class ObjectRecordReadWindow {
public:
    using Read = std::optional<DecodedObjectRecord>;

    // With `withCanonicalText`, each record comes with the canonical text of its body, for whoever
    // keeps the records found on the network.
    ObjectRecordReadWindow(RenterdDaemonClient& client, RenterdObjectTransfer& transfer,
                           const RenterdObjectKeyList& keys, const std::vector<std::uint32_t>& places,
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
    // the caller's recovery of the daemon meets no more reads than before it; a key its run left
    // unread after the failure is read in its own turn. Called once per place, at most as many times
    // as there are places.
    QCoro::Task<Read> next()
    {
        for (;;) {
            // Every read that ended is taken, whether or not the reads before it have, each freeing its
            // place for another; its records wait for their turns.
            for (std::size_t index = 0; index < underway_.size(); ++index)
                if (underway_[index]->reading.isFinished())
                    co_await absorb(underway_[index]);
            std::erase_if(underway_, [](const std::shared_ptr<Run>& run) { return run->absorbed; });
            if (!holdsFailure())
                refill();
            if (!records_.front().arrived) {
                co_await absorb(records_.front().run);
                continue;
            }
            if (!records_.front().unread)
                break;
            // Its turn has come: read alone now, as any other read.
            auto& front = records_.front();
            front.arrived = false;
            front.unread = false;
            start(front, 1, {std::string(keys_[places_[front.place]])});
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
    struct Record;
    // One read of a run of keys, and the records it gives.
    struct Run {
        TaskHandle<std::vector<RecordReadOutcome>> reading;
        bool absorbed = false;
        std::vector<Record*> records;
    };
    struct Record {
        std::size_t place = 0;
        std::shared_ptr<Run> run;
        bool arrived = false;
        // The run failed before this key, which was not read.
        bool unread = false;
        std::exception_ptr failure;
        Read read;
    };

    // Hands each record of the run what the run gave it. The run is held here: its records let go of
    // it as they take what it gave.
    QCoro::Task<void> absorb(std::shared_ptr<Run> held)
    {
        auto& run = *held;
        if (run.absorbed)
            co_return;
        std::vector<RecordReadOutcome> outcomes;
        std::exception_ptr failure;
        try {
            auto answer = run.reading.takeResult();
            outcomes = co_await std::move(answer);
        } catch (...) {
            failure = std::current_exception();
        }
        run.absorbed = true;
        --readsUnderway_;
        for (std::size_t index = 0; index < run.records.size(); ++index) {
            auto& record = *run.records[index];
            record.arrived = true;
            record.run.reset();
            if (failure) {
                if (index == 0)
                    record.failure = failure;
                else
                    record.unread = true;
            } else if (index >= outcomes.size() || !outcomes[index].read) {
                record.unread = true;
            } else if (outcomes[index].failure) {
                record.failure = outcomes[index].failure;
            } else {
                record.read = std::move(outcomes[index].record);
            }
            if (record.failure)
                ++failures_;
        }
        run.records.clear();
    }

    bool holdsFailure() const { return failures_ > 0; }

    // Starts the read of `count` records from `first` on, their keys given.
    void start(Record& first, std::size_t count, std::vector<std::string> keys)
    {
        auto run = std::make_shared<Run>();
        const auto at =
            std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return &r == &first; });
        for (auto record = at; record != records_.end() && run->records.size() < count; ++record) {
            record->run = run;
            run->records.push_back(&*record);
        }
        run->reading = TaskHandle<std::vector<RecordReadOutcome>>::start(
            [&client = client_, &transfer = transfer_, keys = std::move(keys), bucket = bucket_,
             address = address_, apiPassword = apiPassword_, decode = decode_,
             token = token_](std::stop_token own) {
                return readDecodedObjectRecords(client, transfer, keys, bucket, address, apiPassword, decode,
                                                token, own);
            });
        underway_.push_back(run);
        ++readsUnderway_;
    }

    void refill()
    {
        while (started_ < places_.size() && readsUnderway_ < kRequiredObjectReadsInFlight &&
               records_.size() < kRequiredObjectRecordsAhead) {
            const auto count = std::min({kRequiredObjectRecordsPerRead, places_.size() - started_,
                                         kRequiredObjectRecordsAhead - records_.size()});
            std::vector<std::string> keys;
            keys.reserve(count);
            const auto firstAt = records_.size();
            for (std::size_t index = 0; index < count; ++index) {
                Record record;
                record.place = started_;
                keys.emplace_back(keys_[places_[started_++]]);
                records_.push_back(std::move(record));
            }
            start(records_[firstAt], count, std::move(keys));
        }
    }

    RenterdDaemonClient& client_;
    RenterdObjectTransfer& transfer_;
    const RenterdObjectKeyList& keys_;
    const std::vector<std::uint32_t>& places_;
    const std::string& bucket_;
    const std::string& address_;
    const std::string& apiPassword_;
    std::stop_token token_;
    ObjectRecordDecode decode_;
    // Its records stay where they are while others come and go at its ends: each run names its own.
    std::deque<Record> records_;
    // Runs under way, and those of them not yet taken, in the order they started.
    std::size_t readsUnderway_ = 0;
    std::vector<std::shared_ptr<Run>> underway_;
    // Reads that failed and wait for their key's turn.
    std::size_t failures_ = 0;
    std::size_t started_ = 0;
};

// The places of the keys not yet found on the network, in the keys' order: a look reads only those,
// without a copy of their texts.
std::vector<std::uint32_t> placesNotFound(const RenterdObjectKeyList& keys,
                                          const RenterdFoundObjectKeys* foundBacked)
{
    std::vector<std::uint32_t> places;
    for (std::size_t index = 0; index < keys.size(); ++index)
        if (!foundBacked || !foundBacked->contains(keys[index]))
            places.push_back(static_cast<std::uint32_t>(index));
    return places;
}

// Tells whoever keeps the records how many a look over `places` may keep, and their keys' length,
// with a sixty-fourth more: a later look of the same wait (its confirmation, a key that moved) or the
// next wait (the final manifest, a payload not found before) then fits the room made, where a list of a
// million summaries moved to room a few records larger held both for a moment (50 MiB).
void expectKeptRecords(RenterdBackedObjectRecords* kept, const RenterdObjectKeyList& keys,
                       const std::vector<std::uint32_t>& places)
{
    if (!kept)
        return;
    std::size_t keyBytes = 0;
    for (const auto place : places)
        keyBytes += keys[place].size();
    kept->expect(places.size() + places.size() / 64 + 64, keyBytes + keyBytes / 64 + 4096);
}

} // namespace

QCoro::Task<bool> RenterdObjectTransfer::requiredObjectsAreNetworkBacked(
    RenterdRequiredObjectKeys keys, std::string bucket, std::stop_token token,
    RenterdFoundObjectKeys* foundBacked, RenterdBackedObjectRecords* kept, std::string* shortAt)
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
    expectKeptRecords(kept, normalized, places);
    ObjectRecordReadWindow reads(needs_.client, *this, normalized, places, bucket, configuration.httpAddress,
                                 password, token, kept != nullptr);
    std::size_t judged = 0;
    for (const auto place : places) {
        const std::string_view key = normalized[place];
        std::optional<RenterdObjectRecordSummary> object;
        std::optional<RenterdRecordText> canonicalText;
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
            if (const auto read = co_await readObjectMetadataIfPresent(std::string(key), bucket, false,
                                                                       configuration, password, token))
                object = summarizeRenterdObjectRecord(*read);
        }
        if (!object || !object->networkBacked) {
            if (shortAt)
                *shortAt = key;
            co_return false;
        }
        if (foundBacked)
            foundBacked->insert(key);
        if (kept && canonicalText) {
            kept->keep(bucket, key, *object, std::move(*canonicalText));
            if (kept->fallingBehind())
                co_await kept->catchUp();
        }
        if (++judged % kRecordsBetweenMemoryRelief == 0)
            relieveMemoryPressure();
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
    expectKeptRecords(kept, normalized, places);
    ObjectRecordReadWindow reads(needs_.client, *this, normalized, places, bucket, configuration.httpAddress,
                                 password, token, kept != nullptr);
    std::size_t judged = 0;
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
            if (kept && object->canonicalText) {
                kept->keep(bucket, normalized[place], object->record, std::move(*object->canonicalText));
                if (kept->fallingBehind())
                    co_await kept->catchUp();
            }
        }
        if (++judged % kRecordsBetweenMemoryRelief == 0)
            relieveMemoryPressure();
    }
}

QCoro::Task<std::optional<std::int64_t>>
RenterdObjectTransfer::packedTailFillerBytesForRequiredObjects(RenterdRequiredObjectKeys keys,
                                                               std::string bucket, std::stop_token token,
                                                               const RenterdFoundObjectKeys* foundBacked)
{
    std::int64_t largestNeed = 0;
    for (const auto view : keys.normalized()) {
        if (foundBacked && foundBacked->contains(view))
            continue;
        const std::string key(view);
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
