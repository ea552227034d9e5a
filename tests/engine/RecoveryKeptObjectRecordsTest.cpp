// The records a durable wait keeps for the same run's recovery checkpoint: what the export reads of a
// kept record is what it would make of the record itself, and a change the run makes to an object
// forgets its record whether it comes before or after the keeping ends.

#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "engine/recovery/TessellariumRecoveryKeptObjectRecords.h"
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "tests/support/LiveHeapBytes.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <variant>

namespace tess {
namespace {

RenterdObjectMetadata keptObjectRecord(const std::string& key, std::int64_t size, std::optional<std::string> etag,
                                       std::optional<double> health)
{
    RenterdObjectMetadata record;
    record.bucket = "record-bucket";
    record.key = "/" + key;
    record.size = size;
    record.etag = std::move(etag);
    record.health = health;
    if (size > 0) {
        RenterdObjectSlabSliceMetadata slice;
        record.slabs = std::vector<RenterdObjectSlabSliceMetadata>{slice};
    }
    return record;
}

RenterdRecordText keptTextOf(const std::string& text)
{
    return {std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end()), 0, text.size()};
}

TEST(RecoveryKeptObjectRecords, TheExportReadsEachKeptRecordAsItWouldMakeItAndItsTextInOrder)
{
    const struct {
        std::string bucket;
        std::string key;
        RenterdObjectMetadata record;
        std::string text;
    } rows[] = {
        {"a", "payload_1", keptObjectRecord("payload_1", 0, std::nullopt, std::nullopt), "{\"n\":1}"},
        {"a", "payload_2", keptObjectRecord("payload_2", 10, std::string(32, 'e'), 1.0), "{\"n\":2}"},
        {"a", "payload_3", keptObjectRecord("payload_3", 5, std::string(), 0.25), "[3]"},
        {"b", "payload_1", keptObjectRecord("payload_1", 7, "tag", std::nullopt), "{\"n\":4}"},
    };
    // The texts lie in one buffer, as those of the records a read of several gives, each kept from its
    // own place in it.
    std::string together;
    for (const auto& row : rows)
        together += row.text;
    const auto buffer = std::make_shared<const std::vector<std::uint8_t>>(together.begin(), together.end());
    TessellariumRecoveryKeptObjectRecords kept;
    std::size_t at = 0;
    for (const auto& row : rows) {
        kept.keep(row.bucket, row.key, summarizeRenterdObjectRecord(row.record),
                  RenterdRecordText{buffer, at, row.text.size()});
        at += row.text.size();
    }
    EXPECT_FALSE(kept.placeOf("a", "payload_1"));
    EXPECT_FALSE(kept.texts());
    test::runSync(kept.finish());

    ASSERT_TRUE(kept.texts());
    TessellariumRecoveryImportRecords::ForwardReader texts(kept.texts());
    EXPECT_EQ(kept.standing(), std::size(rows));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bucket + "/" + row.key);
        const auto place = kept.placeOf(row.bucket, row.key);
        ASSERT_TRUE(place);
        auto expected = makeRecoveryObjectMetadataRecord(row.record);
        expected.bucket = row.bucket;
        expected.key = row.key;
        EXPECT_EQ(kept.record(*place), expected);
        EXPECT_EQ(kept.importable(*place), true);
        const auto text = texts.metadataJSON(kept.textIndex(*place));
        EXPECT_EQ(std::string(text.begin(), text.end()), row.text);
    }
    EXPECT_FALSE(kept.placeOf("a", "payload_4"));
    EXPECT_FALSE(kept.placeOf("c", "payload_1"));
}

// An export whose objects are the kept records from some place on takes the kept texts as its own:
// the list reads as the records from that place, to every reader, and nothing is kept after.
TEST(RecoveryKeptObjectRecords, TextsHandedOverFromAPlaceReadAsTheRecordsFromThere)
{
    const struct {
        std::string bucket;
        std::string key;
        std::string text;
    } rows[] = {
        {"a", "__staging", "{\"n\":0}"},
        {"a", "payload_1", "{\"n\":1}"},
        {"a", "payload_2", "[2]"},
        {"b", "payload_1", "{\"n\":3}"},
    };
    for (const std::size_t first : {std::size_t{0}, std::size_t{1}, std::size(rows)}) {
        SCOPED_TRACE(first);
        TessellariumRecoveryKeptObjectRecords kept;
        for (const auto& row : rows)
            kept.keep(row.bucket, row.key,
                      summarizeRenterdObjectRecord(keptObjectRecord(row.key, 1, "t", 1.0)),
                      keptTextOf(row.text));
        test::runSync(kept.finish());
        ASSERT_EQ(kept.size(), std::size(rows));
        EXPECT_EQ(kept.lowerBound("a", "payload_0"), 1u);
        EXPECT_EQ(kept.lowerBound("b", ""), 3u);
        EXPECT_EQ(kept.lowerBound("c", ""), 4u);

        auto texts = std::make_shared<TessellariumRecoveryImportRecords>(kept.takeTexts(first));
        EXPECT_EQ(kept.size(), 0u);
        EXPECT_EQ(kept.standing(), 0u);
        EXPECT_FALSE(kept.placeOf("a", "payload_1"));
        ASSERT_EQ(texts->size(), std::size(rows) - first);
        std::vector<TessellariumRecoveryObjectMetadataJSONRecord> handedOut;
        texts->forEach([&](const auto& record) { handedOut.push_back(record); });
        ASSERT_EQ(handedOut.size(), texts->size());
        TessellariumRecoveryImportRecords::ForwardReader forward(texts);
        for (std::size_t i = 0; i < texts->size(); ++i) {
            const auto& row = rows[first + i];
            EXPECT_EQ(texts->bucket(i), row.bucket);
            EXPECT_EQ(texts->key(i), row.key);
            EXPECT_EQ(texts->view(i).key, row.key);
            EXPECT_EQ(handedOut[i].bucket, row.bucket);
            EXPECT_EQ(handedOut[i].key, row.key);
            const auto json = forward.metadataJSON(i);
            EXPECT_EQ(std::string(json.begin(), json.end()), row.text);
        }
        EXPECT_THROW(texts->leaveOutFirst(texts->size() + 1), std::out_of_range);
    }
}

struct KeepStep {
    std::string bucket;
    std::string key;
};
struct ForgetStep {
    std::string key;
};
struct ForgetAllStep {};
struct FinishStep {};
using KeptRecordsStep = std::variant<KeepStep, ForgetStep, ForgetAllStep, FinishStep>;

TEST(RecoveryKeptObjectRecords, AChangeForgetsTheRecordsKeptBeforeItWhetherOrNotTheKeepingHasEnded)
{
    const struct {
        std::string name;
        std::vector<KeptRecordsStep> steps;
        std::set<std::pair<std::string, std::string>> standing;
    } cases[] = {
        {"a key forgotten while keeping, in every bucket",
         {KeepStep{"a", "k1"}, KeepStep{"a", "k2"}, KeepStep{"b", "k1"}, ForgetStep{"k1"}, FinishStep{}},
         {{"a", "k2"}}},
        {"a record kept after its key was forgotten was read after the change",
         {KeepStep{"a", "k1"}, ForgetStep{"k2"}, KeepStep{"a", "k2"}, FinishStep{}},
         {{"a", "k1"}, {"a", "k2"}}},
        {"a key forgotten once the keeping ended",
         {KeepStep{"a", "k1"}, KeepStep{"a", "k2"}, FinishStep{}, ForgetStep{"k2"}},
         {{"a", "k1"}}},
        {"a key forgotten before anything was kept",
         {ForgetStep{"k1"}, KeepStep{"a", "k1"}, FinishStep{}},
         {{"a", "k1"}}},
        {"everything forgotten, then more kept",
         {KeepStep{"a", "k1"}, ForgetStep{"k1"}, ForgetAllStep{}, KeepStep{"a", "k0"}, FinishStep{}},
         {{"a", "k0"}}},
        {"everything forgotten once the keeping ended",
         {KeepStep{"a", "k1"}, FinishStep{}, ForgetAllStep{}},
         {}},
        {"out of order or repeated, and after the end, nothing is kept",
         {KeepStep{"a", "k2"}, KeepStep{"a", "k1"}, KeepStep{"a", "k2"}, FinishStep{}, KeepStep{"a", "k3"}},
         {{"a", "k2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TessellariumRecoveryKeptObjectRecords kept;
        std::set<std::pair<std::string, std::string>> asked;
        for (const auto& step : c.steps) {
            if (const auto* keep = std::get_if<KeepStep>(&step)) {
                kept.keep(keep->bucket, keep->key,
                          summarizeRenterdObjectRecord(keptObjectRecord(keep->key, 1, "t", 1.0)),
                          keptTextOf("{\"k\":\"" + keep->key + "\"}"));
                asked.insert({keep->bucket, keep->key});
            } else if (const auto* forget = std::get_if<ForgetStep>(&step)) {
                kept.forget(forget->key);
            } else if (std::holds_alternative<ForgetAllStep>(step)) {
                kept.forgetAll();
            } else {
                test::runSync(kept.finish());
            }
        }
        std::set<std::pair<std::string, std::string>> standing;
        for (const auto& [bucket, key] : asked)
            if (const auto place = kept.placeOf(bucket, key)) {
                standing.insert({bucket, key});
                EXPECT_EQ(kept.record(*place).key, key);
            }
        EXPECT_EQ(standing, c.standing);
        EXPECT_EQ(kept.standing(), c.standing.size());
    }
}

// A durable wait that expects a tree's records makes their room once: the records read back as kept
// without it, and the list holds less than one grown by doubling (a key text and a summary list each
// moved to doubled room, and the summaries in small blocks). 33,000 records are just past a doubling of
// each list, which then holds more than 1 MB it does not use; the rest of the process (the workers'
// own blocks) moves the heap by far less.
TEST(RecoveryKeptObjectRecords, RoomExpectedForTheRecordsIsMadeOnceAndTheyReadAsKept)
{
    constexpr std::size_t kRecords = 33000;
    const auto keyOf = [](std::size_t index) {
        char digits[33];
        std::snprintf(digits, sizeof digits, "%032zx", index);
        return "payload_" + std::string(digits);
    };
    const auto keepAll = [&](TessellariumRecoveryKeptObjectRecords& kept) {
        for (std::size_t index = 0; index < kRecords; ++index) {
            const auto key = keyOf(index);
            kept.keep("tessellarium", key,
                      summarizeRenterdObjectRecord(
                          keptObjectRecord(key, static_cast<std::int64_t>(index), "t",
                                           index % 2 ? std::optional<double>(0.5) : std::nullopt)),
                      keptTextOf("{\"n\":" + std::to_string(index) + "}"));
        }
        test::runSync(kept.finish());
    };
    // Each reading is taken with the worker pool idle: a worker still ending the turn of an earlier list
    // (freeing its batch, or the list itself once the last owner let go) took bytes off a reading, and a
    // list grown by doubling read as holding less than nothing on a loaded machine.
    const auto heldAfter = [](const auto& make) {
        test::drainEventLoop();
        const auto before = test::liveHeapBytes();
        auto kept = make();
        test::drainEventLoop();
        return std::make_pair(test::liveHeapBytes() - before, std::move(kept));
    };
    // Another thread's passing allocation (a worker finishing its turn) only ever adds to a reading, so
    // the least of three is the records' own: one reading alone failed on a loaded machine.
    const auto leastHeldAfter = [&](const auto& make) {
        auto least = heldAfter(make);
        for (int again = 0; again < 2; ++again) {
            auto another = heldAfter(make);
            if (another.first < least.first)
                least = std::move(another);
        }
        return least;
    };
    auto [grown, asGrown] = leastHeldAfter([&] {
        auto kept = std::make_unique<TessellariumRecoveryKeptObjectRecords>();
        keepAll(*kept);
        return kept;
    });
    auto [expected, asExpected] = leastHeldAfter([&] {
        auto kept = std::make_unique<TessellariumRecoveryKeptObjectRecords>();
        kept->expect(kRecords, kRecords * keyOf(0).size());
        keepAll(*kept);
        return kept;
    });

    ASSERT_EQ(asExpected->size(), kRecords);
    ASSERT_EQ(asGrown->size(), kRecords);
    for (std::size_t place = 0; place < kRecords; ++place) {
        EXPECT_EQ(asExpected->key(place), keyOf(place));
        EXPECT_EQ(asExpected->record(place), asGrown->record(place));
        EXPECT_EQ(asExpected->importable(place), asGrown->importable(place));
    }
    TessellariumRecoveryImportRecords::ForwardReader expectedTexts(asExpected->texts());
    TessellariumRecoveryImportRecords::ForwardReader grownTexts(asGrown->texts());
    for (const std::size_t place : {std::size_t{0}, kRecords / 2, kRecords - 1}) {
        const auto a = expectedTexts.metadataJSON(place);
        const auto b = grownTexts.metadataJSON(place);
        EXPECT_EQ(std::string(a.begin(), a.end()), std::string(b.begin(), b.end()));
    }
    EXPECT_LT(expected + 600000, grown);
}

// Texts kept while a batch is appended wait for the next; once a few thousand wait, the look is told
// to catch up, which hands them all on, and every record still reads as kept.
TEST(RecoveryKeptObjectRecords, TextsWaitingInNumbersAreCaughtUpWithBeforeMoreAreRead)
{
    TessellariumRecoveryKeptObjectRecords kept;
    std::size_t count = 0;
    const auto keepOne = [&] {
        char digits[33];
        std::snprintf(digits, sizeof digits, "%032zx", count);
        const std::string key = "payload_" + std::string(digits);
        kept.keep("tessellarium", key, summarizeRenterdObjectRecord(keptObjectRecord(key, 1, "t", 1.0)),
                  keptTextOf("{\"n\":" + std::to_string(count) + "}"));
        ++count;
    };
    // The first full batch goes to a worker; until the event loop hears it has ended, the rest wait.
    for (int i = 0; i < 64; ++i)
        keepOne();
    EXPECT_FALSE(kept.fallingBehind());
    while (!kept.fallingBehind() && count < 10000)
        keepOne();
    EXPECT_EQ(count, 64u + 2048u);
    test::runSync(kept.catchUp());
    EXPECT_FALSE(kept.fallingBehind());
    keepOne();
    test::runSync(kept.finish());
    EXPECT_FALSE(kept.fallingBehind());
    ASSERT_EQ(kept.size(), count);
    EXPECT_EQ(kept.standing(), count);
    TessellariumRecoveryImportRecords::ForwardReader texts(kept.texts());
    for (const std::size_t place : {std::size_t{0}, std::size_t{64}, count - 1}) {
        const auto text = texts.metadataJSON(place);
        EXPECT_EQ(std::string(text.begin(), text.end()), "{\"n\":" + std::to_string(place) + "}");
    }
}

} // namespace
} // namespace tess
