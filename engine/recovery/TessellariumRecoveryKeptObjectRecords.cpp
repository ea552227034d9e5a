#include "engine/recovery/TessellariumRecoveryKeptObjectRecords.h"

#include "core/runtime/RunDetached.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "renterd/records/RenterdObjectRecords.h"

#include <algorithm>
#include <tuple>

namespace tess {

namespace {

// Texts handed to a worker at once: a few hundred KiB, compressed in about a millisecond.
constexpr std::size_t kKeptTextsPerBatch = 64;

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

TessellariumRecoveryKeptObjectRecords::~TessellariumRecoveryKeptObjectRecords() = default;

void TessellariumRecoveryKeptObjectRecords::keep(const std::string& bucket, const std::string& key,
                                                 const RenterdObjectMetadata& metadata,
                                                 std::vector<std::uint8_t> canonicalText)
{
    if (finished_)
        return;
    if (!kept_.empty() &&
        !(std::tie(kept_.back().record.bucket, kept_.back().record.key) < std::tie(bucket, key)))
        return;
    // The summary is the export's own: made from the record with the bucket and the key it asks for.
    Kept kept;
    kept.record = makeRecoveryObjectMetadataRecord(metadata);
    kept.record.bucket = bucket;
    kept.record.key = key;
    kept.text = texts_++;
    kept_.push_back(std::move(kept));
    batch_.push_back({bucket, key, std::move(canonicalText)});
    if (batch_.size() >= kKeptTextsPerBatch && (!running_.isValid() || running_.isFinished()))
        startBatch();
}

// Appends a batch of texts to the list on a worker (and, for the last batch, finishes the list); a
// failure leaves the list marked unusable.
QCoro::Task<void> TessellariumRecoveryKeptObjectRecords::appendOnWorker(std::shared_ptr<List> list,
                                                                       std::vector<Pending> batch,
                                                                       bool finishes)
{
    return runDetached([list = std::move(list), batch = std::move(batch), finishes]() mutable {
        if (list->failed)
            return;
        try {
            for (auto& text : batch)
                list->texts.append(std::move(text.bucket), std::move(text.key), text.text, true);
            if (finishes)
                list->texts.finish();
        } catch (...) {
            list->failed = true;
        }
    });
}

void TessellariumRecoveryKeptObjectRecords::startBatch()
{
    running_ =
        TaskHandle<void>::start([list = list_, batch = std::exchange(batch_, {})](std::stop_token) mutable {
            return appendOnWorker(std::move(list), std::move(batch), false);
        });
}

std::vector<TessellariumRecoveryKeptObjectRecords::Kept>::const_iterator
TessellariumRecoveryKeptObjectRecords::find(const std::string& bucket, const std::string& key) const
{
    const auto found = std::lower_bound(kept_.begin(), kept_.end(), std::tie(bucket, key),
                                        [](const Kept& kept, const auto& wanted) {
                                            return std::tie(kept.record.bucket, kept.record.key) < wanted;
                                        });
    if (found == kept_.end() || found->record.bucket != bucket || found->record.key != key)
        return kept_.end();
    return found;
}

void TessellariumRecoveryKeptObjectRecords::forget(const std::string& key)
{
    // A publication forgets a handful of keys: a pass over the records costs less than an index.
    for (auto& kept : kept_)
        if (kept.record.key == key)
            kept.forgotten = true;
}

void TessellariumRecoveryKeptObjectRecords::forgetAll()
{
    // A batch still running appends to the list it was given, which goes with it.
    std::vector<Kept>().swap(kept_);
    std::vector<Pending>().swap(batch_);
    running_ = {};
    list_ = std::make_shared<List>();
    texts_ = 0;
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
    auto last = appendOnWorker(list_, std::exchange(batch_, {}), true);
    co_await std::move(last);
    if (list_->failed) {
        std::vector<Kept>().swap(kept_);
        list_ = std::make_shared<List>();
        list_->texts.finish();
    }
}

std::optional<std::size_t> TessellariumRecoveryKeptObjectRecords::placeOf(const std::string& bucket,
                                                                          const std::string& key) const
{
    if (!finished_)
        return std::nullopt;
    const auto found = find(bucket, key);
    if (found == kept_.end() || found->forgotten)
        return std::nullopt;
    return static_cast<std::size_t>(found - kept_.begin());
}

const TessellariumRecoveryObjectMetadataRecord&
TessellariumRecoveryKeptObjectRecords::record(std::size_t place) const
{
    return kept_.at(place).record;
}

std::size_t TessellariumRecoveryKeptObjectRecords::textIndex(std::size_t place) const
{
    return kept_.at(place).text;
}

bool TessellariumRecoveryKeptObjectRecords::importable(std::size_t place) const
{
    return list_->texts.summaries().at(kept_.at(place).text).importable;
}

std::shared_ptr<const TessellariumRecoveryImportRecords> TessellariumRecoveryKeptObjectRecords::texts() const
{
    if (!finished_)
        return nullptr;
    return std::shared_ptr<const TessellariumRecoveryImportRecords>(list_, &list_->texts);
}

std::size_t TessellariumRecoveryKeptObjectRecords::standing() const
{
    return static_cast<std::size_t>(
        std::count_if(kept_.begin(), kept_.end(), [](const Kept& kept) { return !kept.forgotten; }));
}

} // namespace tess
