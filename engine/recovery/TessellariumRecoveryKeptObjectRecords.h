#pragma once

// The records a publication's durable wait read of the payload objects it found on the network, kept
// for the recovery checkpoint of the same run, whose export would otherwise read every one of them
// again. What is kept is what the export makes of a record: its summary, and its canonical text in a
// compressed list as the bundle's records are kept. A record stands only while nothing in the run has
// changed its object since it was read: a write, a rename or a removal of the key forgets it, and a
// failure of the publication forgets them all. The run that made them owns them and lets them go
// with the checkpoint's export, or at its end.
//
// Records are kept in key order (the wait's order), so that the export, which judges its objects in
// that order too, reads their texts forward; one that comes out of order is not kept.
//
// A large tree's run keeps a record for each of its hundred thousand objects until the export, at the
// run's peak: each record is held once and small. Its bucket and key are the compressed list's own (a
// record is found through them once the list is finished), its tag is packed as the export's record
// packs it, and a change heard of before the list is finished is noted and applied to it then.

#include "core/runtime/TaskHandle.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "renterd/objects/RenterdBackedObjectRecords.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumRecoveryImportRecords;

class TessellariumRecoveryKeptObjectRecords final : public RenterdBackedObjectRecords {
public:
    TessellariumRecoveryKeptObjectRecords();
    // The texts' compressed blocks go to a file in `spillFolder` as they fill (see
    // TessellariumRecoveryImportRecords::spillFullBlocksTo).
    explicit TessellariumRecoveryKeptObjectRecords(std::filesystem::path spillFolder);
    ~TessellariumRecoveryKeptObjectRecords() override;
    TessellariumRecoveryKeptObjectRecords(const TessellariumRecoveryKeptObjectRecords&) = delete;
    TessellariumRecoveryKeptObjectRecords& operator=(const TessellariumRecoveryKeptObjectRecords&) = delete;

    // Until `finish`; the texts go into their compressed list on a worker, a batch at a time.
    void keep(const std::string& bucket, std::string_view key, const RenterdObjectRecordSummary& record,
              RenterdRecordText canonicalText) override;
    void forget(const std::string& key) override;
    void forgetAll() override;
    // The list's room for every record kept so far and those the look to come may keep, made by the
    // worker before its next batch.
    void expect(std::size_t records, std::size_t keyBytes) override;
    // Behind when a batch is being appended and a few thousand texts (a few MiB) wait for the next;
    // the catching up waits for the batch under way and hands the waiting texts on at once.
    bool fallingBehind() const override;
    QCoro::Task<void> catchUp() override;

    // Ends the keeping: once it has run every kept text is in the finished list and later keeps are
    // refused. A list that could not be made forgets everything.
    QCoro::Task<void> finish();

    // After `finish`: the place of the record still standing for `key` in `bucket`, if any.
    std::optional<std::size_t> placeOf(const std::string& bucket, const std::string& key) const;
    // The export's summary of the record at `place`, its place in `texts()`, and whether its text is
    // importable.
    TessellariumRecoveryObjectMetadataRecord record(std::size_t place) const;
    std::size_t textIndex(std::size_t place) const;
    bool importable(std::size_t place) const;
    // The finished list of the kept texts (none before `finish`); the export, its last reader, takes
    // it with a reader that gives its blocks back as it goes.
    std::shared_ptr<TessellariumRecoveryImportRecords> texts();
    // Records still standing once `finish` has run.
    std::size_t standing() const;

    // After `finish`: the records kept (standing or not), in the list's order, and the first place
    // whose bucket and key are not below `bucket` and `key`.
    std::size_t size() const;
    std::size_t lowerBound(std::string_view bucket, std::string_view key) const;
    // Whether the record at `place` stands, and its bucket and key (valid while the list is here).
    bool stands(std::size_t place) const;
    std::string_view bucket(std::size_t place) const;
    std::string_view key(std::size_t place) const;
    // The whole list of texts from `first` on, for an export whose objects are exactly the records
    // from there: what it would copy record by record is handed over as it is. Nothing is kept after.
    TessellariumRecoveryImportRecords takeTexts(std::size_t first);

private:
    // The summary without its bucket and key (the list's), its tag as the export's record holds it
    // (the daemon's own form in the record, any other text on the heap).
    struct Kept {
        std::int64_t size = 0;
        std::int64_t slabCount = 0;
        double health = 0;
        BackupEngineOptionalPackedText<kRecoveryObjectETagTextForm> tag;
        bool hasHealth = false;
        bool isFullyBackedByRemoteShards = false;
        bool forgotten = false;
    };
    // Its key lies in the batch's keys, its text where the read left it: a record waiting here holds
    // no room of its own, and the worker that compresses it frees none that another thread made.
    struct Pending {
        std::string bucket;
        std::size_t keyAt = 0;
        std::size_t keyLength = 0;
        RenterdRecordText text;
    };
    struct Batch {
        std::vector<Pending> records;
        std::string keys;
    };
    // A key forgotten before the list was finished, with the number of records kept by then: a
    // record kept after the change was read after it too, and stands.
    struct Forgotten {
        std::string key;
        std::size_t keptBefore = 0;
    };
    struct List;
    // The room the list is to have: records in all, and their keys' bytes.
    struct Room {
        std::size_t records = 0;
        std::size_t keyBytes = 0;
    };

    // Not a coroutine: the worker's function takes its values from plain parameters, never from a
    // coroutine frame's.
    static QCoro::Task<void> appendOnWorker(std::shared_ptr<List> list, Batch batch, Room room,
                                            bool finishes);
    void startBatch();
    // A fresh list for the texts, its blocks going where the records' go.
    std::shared_ptr<List> makeList() const;
    void forgetKept(const std::string& key, std::size_t keptBefore);
    std::optional<std::size_t> find(const std::string& bucket, const std::string& key) const;

    // Record `i` is the list's text `i`. Its room is made once for what the looks expect (`expect`):
    // a million records never move to a doubled list with the old one still held, and lie in one
    // block of their own rather than in small blocks among the texts that come and go while they are
    // read, whose freed room would stay resident around them.
    std::vector<Kept> kept_;
    // The last record kept, for the order of the next.
    std::string lastBucket_;
    std::string lastKey_;
    std::vector<Forgotten> forgottenBeforeFinish_;
    Batch batch_;
    // The bytes of the keys kept so far, and the room asked for the list.
    std::size_t keptKeyBytes_ = 0;
    Room room_;
    std::shared_ptr<List> list_;
    // Where the texts' blocks go, if anywhere.
    std::optional<std::filesystem::path> spillFolder_;
    // The batch being appended on a worker; the next starts once it has ended.
    TaskHandle<void> running_;
    bool finished_ = false;
};

} // namespace tess
