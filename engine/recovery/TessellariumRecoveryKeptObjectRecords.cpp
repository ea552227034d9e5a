#include "engine/recovery/TessellariumRecoveryKeptObjectRecords.h"

#include "core/runtime/RunDetached.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "renterd/records/RenterdObjectRecords.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace tess {

namespace {

// Texts handed to a worker at once: a few hundred KiB, compressed in about a millisecond.
constexpr std::size_t kKeptTextsPerBatch = 64;
// Texts that may wait for the batch under way before the look waits for it: a few MiB. A million-file
// wait whose reads outran the worker (the machine busy) held a quarter of a million texts, 670 MB,
// until its last batch.
constexpr std::size_t kKeptTextsWaitingAtMost = 2048;

} // namespace

// The compressed list, shared with the worker that appends to it; a failed append leaves it unusable.
struct TessellariumRecoveryKeptObjectRecords::List {
    TessellariumRecoveryImportRecords texts;
    bool failed = false;
};

TessellariumRecoveryKeptObjectRecords::TessellariumRecoveryKeptObjectRecords()
    : list_(std::make_shared<List>())
{
}

TessellariumRecoveryKeptObjectRecords::TessellariumRecoveryKeptObjectRecords(
    std::filesystem::path spillFolder)
    : spillFolder_(std::move(spillFolder))
{
    list_ = makeList();
}

std::shared_ptr<TessellariumRecoveryKeptObjectRecords::List>
TessellariumRecoveryKeptObjectRecords::makeList() const
{
    auto list = std::make_shared<List>();
    if (spillFolder_)
        list->texts.spillFullBlocksTo(*spillFolder_);
    return list;
}

TessellariumRecoveryKeptObjectRecords::~TessellariumRecoveryKeptObjectRecords() = default;

void TessellariumRecoveryKeptObjectRecords::keep(const std::string& bucket, std::string_view key,
                                                 const RenterdObjectRecordSummary& record,
                                                 RenterdRecordText canonicalText)
{
    if (finished_)
        return;
    if (!kept_.empty() && !(std::make_tuple(std::string_view(lastBucket_), std::string_view(lastKey_)) <
                            std::make_tuple(std::string_view(bucket), key)))
        return;
    // What the export's own record (makeRecoveryObjectMetadataRecord) takes of the summary, without the
    // bucket and the key, which the list keeps.
    Kept kept;
    kept.size = record.size;
    kept.slabCount = record.slabCount;
    kept.isFullyBackedByRemoteShards = record.networkBacked;
    if (record.health) {
        kept.hasHealth = true;
        kept.health = *record.health;
    }
    kept.tag = record.etag;
    kept_.push_back(std::move(kept));
    lastBucket_ = bucket;
    lastKey_ = key;
    keptKeyBytes_ += key.size();
    if (batch_.records.empty()) {
        batch_.records.reserve(kKeptTextsPerBatch);
        batch_.keys.reserve(key.size() * kKeptTextsPerBatch);
    }
    batch_.records.push_back({bucket, batch_.keys.size(), key.size(), std::move(canonicalText)});
    batch_.keys.append(key);
    if (batch_.records.size() >= kKeptTextsPerBatch && (!running_.isValid() || running_.isFinished()))
        startBatch();
}

// Appends a batch of texts to the list on a worker (and, for the last batch, finishes the list); a
// failure leaves the list marked unusable.
QCoro::Task<void> TessellariumRecoveryKeptObjectRecords::appendOnWorker(std::shared_ptr<List> list,
                                                                        Batch batch, Room room, bool finishes)
{
    return runDetached([list = std::move(list), batch = std::move(batch), room, finishes]() mutable {
        if (list->failed)
            return;
        try {
            list->texts.reserve(room.records, room.keyBytes);
            for (auto& text : batch.records)
                list->texts.append(std::move(text.bucket), batch.keys.substr(text.keyAt, text.keyLength),
                                   text.text.bytes(), true);
            if (finishes)
                list->texts.finish();
        } catch (...) {
            list->failed = true;
        }
    });
}

void TessellariumRecoveryKeptObjectRecords::startBatch()
{
    running_ = TaskHandle<void>::start(
        [list = list_, batch = std::exchange(batch_, {}), room = room_](std::stop_token) mutable {
            return appendOnWorker(std::move(list), std::move(batch), room, false);
        });
}

void TessellariumRecoveryKeptObjectRecords::expect(std::size_t records, std::size_t keyBytes)
{
    if (finished_)
        return;
    // The look reads only keys not found before, so what it may keep comes on top of what is kept.
    room_.records = std::max(room_.records, kept_.size() + records);
    room_.keyBytes = std::max(room_.keyBytes, keptKeyBytes_ + keyBytes);
    kept_.reserve(room_.records);
}

bool TessellariumRecoveryKeptObjectRecords::fallingBehind() const
{
    return !finished_ && batch_.records.size() >= kKeptTextsWaitingAtMost && running_.isValid() &&
           !running_.isFinished();
}

QCoro::Task<void> TessellariumRecoveryKeptObjectRecords::catchUp()
{
    if (finished_ || !running_.isValid())
        co_return;
    // The wait holds the batch's state: a `forgetAll` meanwhile lets go of the batch (which goes on
    // with the list it was given) and may end the wait early, which only ends the catching up.
    auto ended = running_.result();
    try {
        co_await std::move(ended);
    } catch (...) {
    }
    if (!finished_ && !batch_.records.empty() && (!running_.isValid() || running_.isFinished()))
        startBatch();
}

// The records are in the list's order, which is key order.
std::optional<std::size_t> TessellariumRecoveryKeptObjectRecords::find(const std::string& bucket,
                                                                      const std::string& key) const
{
    const std::size_t low = lowerBound(bucket, key);
    if (low == size() || list_->texts.bucket(low) != bucket || list_->texts.key(low) != key)
        return std::nullopt;
    return low;
}

// Marks the records of `key` among the first `keptBefore`; the list must be finished.
void TessellariumRecoveryKeptObjectRecords::forgetKept(const std::string& key, std::size_t keptBefore)
{
    // A publication forgets a handful of keys: a pass over the records costs less than an index.
    const auto& texts = list_->texts;
    const std::size_t count = std::min({keptBefore, kept_.size(), texts.size()});
    for (std::size_t place = 0; place < count; ++place)
        if (texts.key(place) == key)
            kept_[place].forgotten = true;
}

void TessellariumRecoveryKeptObjectRecords::forget(const std::string& key)
{
    // Until the list is finished a worker may be appending the keys to it.
    if (finished_)
        forgetKept(key, kept_.size());
    else if (!kept_.empty())
        forgottenBeforeFinish_.push_back({key, kept_.size()});
}

void TessellariumRecoveryKeptObjectRecords::forgetAll()
{
    // A batch still running appends to the list it was given, which goes with it.
    std::vector<Kept>().swap(kept_);
    lastBucket_.clear();
    lastKey_.clear();
    std::vector<Forgotten>().swap(forgottenBeforeFinish_);
    batch_ = {};
    keptKeyBytes_ = 0;
    room_ = {};
    running_ = {};
    list_ = makeList();
}

QCoro::Task<void> TessellariumRecoveryKeptObjectRecords::finish()
{
    if (finished_)
        co_return;
    finished_ = true;
    if (running_.isValid()) {
        TaskHandle<void> running = std::move(running_);
        auto ended = running.result();
        co_await std::move(ended);
    }
    auto last = appendOnWorker(list_, std::exchange(batch_, {}), room_, true);
    co_await std::move(last);
    if (list_->failed || list_->texts.size() != kept_.size()) {
        std::vector<Kept>().swap(kept_);
        list_ = std::make_shared<List>();
        list_->texts.finish();
    }
    for (const auto& forgotten : std::exchange(forgottenBeforeFinish_, {}))
        forgetKept(forgotten.key, forgotten.keptBefore);
}

std::optional<std::size_t> TessellariumRecoveryKeptObjectRecords::placeOf(const std::string& bucket,
                                                                          const std::string& key) const
{
    if (!finished_)
        return std::nullopt;
    const auto found = find(bucket, key);
    if (!found || kept_[*found].forgotten)
        return std::nullopt;
    return found;
}

TessellariumRecoveryObjectMetadataRecord TessellariumRecoveryKeptObjectRecords::record(std::size_t place) const
{
    const Kept& kept = kept_.at(place);
    const auto& texts = list_->texts;
    TessellariumRecoveryObjectMetadataRecord record;
    record.bucket = std::string(texts.bucket(place));
    record.key = std::string(texts.key(place));
    record.size = kept.size;
    record.etag = kept.tag;
    if (kept.hasHealth)
        record.health = kept.health;
    record.slabCount = kept.slabCount;
    record.isFullyBackedByRemoteShards = kept.isFullyBackedByRemoteShards;
    return record;
}

std::size_t TessellariumRecoveryKeptObjectRecords::textIndex(std::size_t place) const
{
    (void)kept_.at(place);
    return place;
}

bool TessellariumRecoveryKeptObjectRecords::importable(std::size_t place) const
{
    (void)kept_.at(place);
    return list_->texts.importable(place);
}

std::shared_ptr<TessellariumRecoveryImportRecords> TessellariumRecoveryKeptObjectRecords::texts()
{
    if (!finished_)
        return nullptr;
    return std::shared_ptr<TessellariumRecoveryImportRecords>(list_, &list_->texts);
}

std::size_t TessellariumRecoveryKeptObjectRecords::size() const
{
    return finished_ ? std::min(kept_.size(), list_->texts.size()) : 0;
}

std::size_t TessellariumRecoveryKeptObjectRecords::lowerBound(std::string_view bucket,
                                                              std::string_view key) const
{
    const auto& texts = list_->texts;
    std::size_t low = 0;
    std::size_t high = size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (std::make_tuple(texts.bucket(middle), texts.key(middle)) < std::make_tuple(bucket, key))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

bool TessellariumRecoveryKeptObjectRecords::stands(std::size_t place) const
{
    return place < size() && !kept_[place].forgotten;
}

std::string_view TessellariumRecoveryKeptObjectRecords::bucket(std::size_t place) const
{
    return list_->texts.bucket(place);
}

std::string_view TessellariumRecoveryKeptObjectRecords::key(std::size_t place) const
{
    return list_->texts.key(place);
}

TessellariumRecoveryImportRecords TessellariumRecoveryKeptObjectRecords::takeTexts(std::size_t first)
{
    if (!finished_)
        throw std::logic_error("Kept records are handed over once their list is finished.");
    auto texts = std::move(list_->texts);
    texts.leaveOutFirst(first);
    // The summaries went into the export's records before this: they go now, with the list's room.
    std::vector<Kept>().swap(kept_);
    list_ = std::make_shared<List>();
    list_->texts.finish();
    return texts;
}

std::size_t TessellariumRecoveryKeptObjectRecords::standing() const
{
    return static_cast<std::size_t>(
        std::count_if(kept_.begin(), kept_.end(), [](const Kept& kept) { return !kept.forgotten; }));
}

} // namespace tess
