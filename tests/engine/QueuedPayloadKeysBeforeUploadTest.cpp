// Payload keys queued for the discard cleanup before they are stored, and taken back once a journal
// references them: what a launch that dies in between finds on disk.

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "engine/startup/BackupEngineDeferredDiscardKeys.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "platform/base/AtomicFile.h"
#include "tests/engine/JournalTestSupport.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Keys = std::set<std::string>;

Keys textsOf(const BackupEnginePayloadKeyList& list)
{
    Keys keys;
    list.forEach([&](const std::string& key) { EXPECT_TRUE(keys.insert(key).second) << key; });
    EXPECT_EQ(keys.size(), list.size());
    return keys;
}

// The keys as a package's transfers give them, each `times` over.
BackupEnginePayloadKeyList listOf(const Keys& keys, int times = 1)
{
    BackupEnginePayloadKeyList list;
    for (int time = 0; time < times; ++time)
        for (const auto& key : keys)
            list.add(key);
    return list;
}

struct QueuedPayloadKeys : test::RestoreControllerFixture {
    fs::path journal() const
    {
        return BackupEngineControllerTestAccess::engineDirectoryURL(*controller) /
               BackupEnginePendingDiscardKeysJournal::kFileName;
    }
    Keys onDisk() const
    {
        if (!fs::exists(journal()))
            return {};
        return decodeBackupEnginePendingDiscardKeysJournal(readWholeFileBytes(journal())).payloadKeys;
    }
};

TEST_F(QueuedPayloadKeys, KeysAreOnDiskBeforeTheUploadAndOnlyTheAddedOnesAreTakenBack)
{
    // Queued by a discard earlier: not this package's to take back.
    ASSERT_TRUE(
        BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(*controller, {"payload_discarded"})
            .size() == 1);

    const auto added = BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(
        *controller, {"payload_a", "payload_b", "payload_discarded"});
    EXPECT_EQ(textsOf(added), (Keys{"payload_a", "payload_b"}));
    EXPECT_EQ(onDisk(), (Keys{"payload_a", "payload_b", "payload_discarded"}));
    // A relaunch here (the process died before the pending journal named the payloads) finds them.
    controller = std::make_unique<BackupEngineController>(settings, environment, *gate, coordinator, true);
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).keys(),
              (Keys{"payload_a", "payload_b", "payload_discarded"}));

    BackupEngineControllerTestAccess::takeBackPayloadKeysAfterRecording(*controller, added);
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).keys(),
              Keys{"payload_discarded"});
    EXPECT_EQ(onDisk(), Keys{"payload_discarded"});
    BackupEnginePayloadKeyList discarded;
    discarded.add("payload_discarded");
    BackupEngineControllerTestAccess::takeBackPayloadKeysAfterRecording(*controller, discarded);
    EXPECT_FALSE(fs::exists(journal()));
}

// The added keys are held as numbers when they have the program's own form; every other text, one
// that only looks close to it included, comes back and is taken back exactly as it was given.
TEST_F(QueuedPayloadKeys, EveryFormOfKeyIsTakenBackAsItWasGiven)
{
    const std::string own = "payload_0123456789abcdef0fedcba987654321";
    const std::string zeros = "payload_" + std::string(32, '0');
    const std::string upper = "payload_0123456789ABCDEF0FEDCBA987654321";
    const std::string longer = own + "0";
    const std::string otherPrefix = "payloax_0123456789abcdef0fedcba987654321";
    const std::string notHex = "payload_0123456789abcdeg0fedcba987654321";
    const Keys all{own, zeros, upper, longer, otherPrefix, notHex, "payload_a"};
    ASSERT_EQ(
        BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(*controller, {"payload_discarded"})
            .size(),
        1u);

    const auto added = BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(*controller, all);
    EXPECT_EQ(textsOf(added), all);
    auto queued = all;
    queued.insert("payload_discarded");
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).keys(), queued);
    EXPECT_EQ(onDisk(), queued);

    BackupEngineControllerTestAccess::takeBackPayloadKeysAfterRecording(*controller, added);
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).keys(),
              Keys{"payload_discarded"});
    EXPECT_EQ(onDisk(), Keys{"payload_discarded"});
}

// A save that fails takes back exactly the keys it added, those held as numbers among them, and
// keeps those queued before it in their own place in the list's order.
TEST_F(QueuedPayloadKeys, AFailedSaveTakesBackOnlyTheKeysItAddedInEveryForm)
{
    const std::string low = "payload_" + std::string(32, '1');
    const std::string high = "payload_" + std::string(32, 'e');
    const std::string middle = "payload_7" + std::string(31, '0');
    const Keys before{high, "payload_discarded"};
    ASSERT_EQ(BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(*controller, before).size(), 2u);
    const auto saved = readWholeFileBytes(journal());

    fs::remove(journal());
    fs::create_directories(journal() / "blocked");
    EXPECT_TRUE(test::failureTextOf<BackupEngineError>([&] {
                    (void)BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(
                        *controller, {low, middle, high, "payload_a", "payload_discarded"});
                }).starts_with("FIFO payload upload failed."));
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).keys(), before);
    for (const auto& key : {low, middle, std::string("payload_a")})
        EXPECT_FALSE(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).contains(key)) << key;
    fs::remove_all(journal());
    BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).save();
    EXPECT_EQ(readWholeFileBytes(journal()), saved);

    // Saved, the same keys go in between those queued before, and come back out in the take-back.
    const auto added = BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(
        *controller, {low, middle, high, "payload_a", "payload_discarded"});
    EXPECT_EQ(textsOf(added), (Keys{low, middle, "payload_a"}));
    EXPECT_EQ(onDisk(), (Keys{low, middle, high, "payload_a", "payload_discarded"}));
    BackupEngineControllerTestAccess::takeBackPayloadKeysAfterRecording(*controller, added);
    EXPECT_EQ(readWholeFileBytes(journal()), saved);
}

// Between packages the take-back of keys a saved journal names waits for the list's next write (the
// cleanup skips every key a journal names): the list on disk keeps them until a queueing that adds a
// key writes it (beside the caller or not), a queueing beside the caller with nothing new writes it
// too, or the pass's end takes back what it queued ahead; a queueing with nothing new before an upload
// leaves it waiting.
TEST_F(QueuedPayloadKeys, ATakeBackLeftToTheNextWriteIsWrittenByIt)
{
    enum class Step { queueNew, queueNothing, queueNewBeside, queueNothingBeside, passEnd };
    struct Case {
        const char* name;
        Step step;
        Keys queuedBefore;
        Keys onDiskAfter;
    };
    const Keys left{"payload_discarded", "payload_a", "payload_b"};
    const Case cases[] = {
        {"by the next queueing of a new key",
         Step::queueNew,
         {"payload_discarded"},
         {"payload_discarded", "payload_c"}},
        {"not by a queueing with nothing new", Step::queueNothing, {"payload_discarded"}, left},
        {"by the next queueing beside",
         Step::queueNewBeside,
         {"payload_discarded"},
         {"payload_discarded", "payload_c"}},
        {"by a queueing beside with nothing new",
         Step::queueNothingBeside,
         {"payload_discarded"},
         {"payload_discarded"}},
        {"by the pass's end", Step::passEnd, {"payload_discarded"}, {"payload_discarded"}},
        {"emptying the list beside", Step::queueNothingBeside, {}, {}},
        {"emptying the list at the pass's end", Step::passEnd, {}, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackupEngineDeferredDiscardKeys keys([this] { return journal(); });
        if (!testCase.queuedBefore.empty())
            (void)keys.addDurablyBeforeUse(listOf(testCase.queuedBefore));
        const auto added = keys.addDurablyBeforeUse(listOf({"payload_a", "payload_b"}));
        keys.removeLeavingWriteToNextSave(added);
        EXPECT_EQ(keys.keys(), testCase.queuedBefore);
        auto stillOnDisk = testCase.queuedBefore;
        stillOnDisk.insert({"payload_a", "payload_b"});
        EXPECT_EQ(onDisk(), stillOnDisk);

        switch (testCase.step) {
        case Step::queueNew:
            EXPECT_EQ(textsOf(keys.addDurablyBeforeUse(listOf({"payload_c"}))), Keys{"payload_c"});
            break;
        case Step::queueNothing:
            EXPECT_TRUE(keys.addDurablyBeforeUse(listOf(testCase.queuedBefore)).empty());
            break;
        case Step::queueNewBeside:
            EXPECT_EQ(textsOf(keys.beginAddingBeside(listOf({"payload_c"}))), Keys{"payload_c"});
            keys.settleWriteBeside();
            break;
        case Step::queueNothingBeside:
            EXPECT_TRUE(keys.beginAddingBeside(listOf(testCase.queuedBefore)).empty());
            keys.settleWriteBeside();
            break;
        case Step::passEnd:
            keys.removeAndSave(BackupEnginePayloadKeyList{});
            break;
        }
        EXPECT_EQ(onDisk(), testCase.onDiskAfter);
        EXPECT_EQ(fs::exists(journal()), !testCase.onDiskAfter.empty());
        // The pass's end writes whatever is still left behind.
        keys.removeAndSave(BackupEnginePayloadKeyList{});
        EXPECT_EQ(onDisk(), keys.keys());
        // Nothing is written again once the list on disk is the one in memory.
        fs::remove(journal());
        keys.removeAndSave(BackupEnginePayloadKeyList{});
        EXPECT_TRUE(keys.addDurablyBeforeUse({}).empty());
        EXPECT_TRUE(keys.beginAddingBeside({}).empty());
        keys.settleWriteBeside();
        EXPECT_FALSE(fs::exists(journal()));
    }
}

// A write beside the caller that fails takes back exactly the keys it added, so that their own
// queueing before their upload adds and writes them again, and leaves the older list on disk.
TEST_F(QueuedPayloadKeys, AFailedWriteBesideTakesItsKeysBackForTheirOwnQueueing)
{
    BackupEngineDeferredDiscardKeys keys([this] { return journal(); });
    (void)keys.addDurablyBeforeUse(listOf({"payload_discarded"}));
    const auto saved = readWholeFileBytes(journal());
    fs::remove(journal());
    fs::create_directories(journal() / "blocked");
    EXPECT_EQ(textsOf(keys.beginAddingBeside(listOf({"payload_a", "payload_discarded"}, 2))),
              Keys{"payload_a"});
    EXPECT_EQ(keys.keys(), Keys{"payload_discarded"});
    EXPECT_THROW((void)keys.addDurablyBeforeUse(listOf({"payload_a"})), std::exception);
    EXPECT_EQ(keys.keys(), Keys{"payload_discarded"});
    fs::remove_all(journal());
    EXPECT_EQ(textsOf(keys.addDurablyBeforeUse(listOf({"payload_a"}))), Keys{"payload_a"});
    EXPECT_EQ(onDisk(), (Keys{"payload_a", "payload_discarded"}));
    keys.removeAndSave(listOf({"payload_a"}));
    EXPECT_EQ(readWholeFileBytes(journal()), saved);
}

TEST_F(QueuedPayloadKeys, AListThatCannotBeSavedRefusesTheUploadAndQueuesNothing)
{
    // A directory where the journal goes: the save fails.
    fs::create_directories(journal());
    const auto text = test::failureTextOf<BackupEngineError>([&] {
        (void)BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(*controller, {"payload_a"});
    });
    EXPECT_TRUE(text.starts_with("FIFO payload upload failed. The payloads about to be uploaded could not be "
                                 "recorded first: "))
        << text;
    EXPECT_TRUE(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).keys().empty());

    // A key queued before the failed save is not this package's: it stays queued, on disk as before.
    fs::remove(journal());
    ASSERT_EQ(
        BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(*controller, {"payload_discarded"})
            .size(),
        1u);
    const auto before = readWholeFileBytes(journal());
    fs::remove(journal());
    fs::create_directories(journal() / "blocked");
    EXPECT_TRUE(test::failureTextOf<BackupEngineError>([&] {
                    (void)BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(
                        *controller, {"payload_a", "payload_discarded"});
                }).starts_with("FIFO payload upload failed."));
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).keys(),
              Keys{"payload_discarded"});
    fs::remove_all(journal());
    BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).save();
    // The list is written from the queued keys where they are, in the journal's one text.
    EXPECT_EQ(readWholeFileBytes(journal()), before);
    const std::string expected = R"({"payloadKeys":["payload_discarded"],"version":1})";
    EXPECT_EQ(before, std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

// The list is written without a document of its keys, in the text a document gives, and checked
// after its write without one either: both ways of reading it see the same faults in the same words.
TEST(PendingDiscardKeysJournalText, WrittenAsTheDocumentWritesItAndCheckedAsItIsDecoded)
{
    const Keys keys = {"payload_b", "payload_a", "_tessellarium/compaction/c"};
    engine::Json document = engine::Json::object();
    document["version"] = BackupEnginePendingDiscardKeysJournal::kVersion;
    document["payloadKeys"] = engine::Json::array();
    for (const auto& key : keys)
        document["payloadKeys"].push_back(key);
    const auto bytes = encodeBackupEnginePendingDiscardKeysJournal(keys);
    EXPECT_EQ(bytes, engine::canonicalJSONBytes(document));
    EXPECT_EQ(decodeBackupEnginePendingDiscardKeysJournal(bytes).payloadKeys, keys);
    EXPECT_FALSE(test::decodingFailure([&] { validateBackupEnginePendingDiscardKeysJournal(bytes); }));
    // A list given twice counts as its last one, as in a document: a key only the first names is not
    // discarded.
    const std::string twice = R"({"payloadKeys":["payload_a","payload_b"],"version":1,"payloadKeys":["payload_c"]})";
    EXPECT_EQ(decodeBackupEnginePendingDiscardKeysJournal(std::vector<std::uint8_t>(twice.begin(), twice.end())).payloadKeys,
              (Keys{"payload_c"}));
    EXPECT_EQ(
        encodeBackupEnginePendingDiscardKeysJournal(Keys{}),
        engine::canonicalJSONBytes(engine::Json{{"payloadKeys", engine::Json::array()}, {"version", 1}}));

    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> faults = {
        {"[1]", {"", "The deferred cleanup list is not a JSON object."}},
        {R"({"payloadKeys":[]})", {"version", "The deferred cleanup list has no whole-number version."}},
        {R"({"payloadKeys":[],"version":2})", {"version", "The deferred cleanup list has an unsupported version."}},
        {R"({"version":1})", {"payloadKeys", "The deferred cleanup list has no list of keys."}},
        {R"({"payloadKeys":"payload_a","version":1})", {"payloadKeys", "The deferred cleanup list has no list of keys."}},
        {R"({"payloadKeys":["payload_a","../up"],"version":1})",
         {"payloadKeys[1]", "The deferred cleanup list names an unsafe object key."}},
        {R"({"payloadKeys":["payload_a",7],"version":1})",
         {"payloadKeys[1]", "The deferred cleanup list names an unsafe object key."}},
        // The version is read before the keys, as a decoder of the whole document reads them.
        {R"({"payloadKeys":[7],"version":2})", {"version", "The deferred cleanup list has an unsupported version."}},
    };
    for (const auto& [text, expected] : faults) {
        SCOPED_TRACE(text);
        const std::vector<std::uint8_t> faulty(text.begin(), text.end());
        EXPECT_EQ(test::decodingFailure([&] { (void)decodeBackupEnginePendingDiscardKeysJournal(faulty); }),
                  expected);
        EXPECT_EQ(test::decodingFailure([&] { validateBackupEnginePendingDiscardKeysJournal(faulty); }), expected);
    }
}

// Keys held as numbers write the journal's text their set of texts writes, in the texts' order, as
// keys come and go: a text that only looks like the program's own form sorts among them by its text.
TEST(PendingDiscardKeysJournalText, KeysHeldCompactlyWriteTheTextTheirSetWrites)
{
    const std::string zeros = "payload_" + std::string(32, '0');
    const std::string nines = "payload_" + std::string(32, '9');
    const std::string as = "payload_" + std::string(32, 'a');
    const std::string fs = "payload_" + std::string(32, 'f');
    const std::string mixed = "payload_0123456789abcdef0fedcba987654321";
    const Keys lookAlikes = {
        "_tessellarium/compaction/c",            // before every payload
        "payload_",                              // a prefix of each own key
        "payload_0",                             // shorter, between the prefix and the zeros
        zeros + "0",                             // longer: just after its own prefix
        "payload_" + std::string(32, 'A'),       // capitals: between the nines and the a's
        "payload_" + std::string(31, '9') + ":", // just after the nines
        "payload_" + std::string(32, 'g'),       // past every digit
        "zz",                                    // after every payload
    };
    enum class Step { insert, insertList, eraseSet, eraseList };
    struct Change {
        Step step;
        Keys keys;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
    };
    const Case cases[] = {
        {"own keys only, given out of the order they end in",
         {{Step::insert, {fs, zeros}}, {Step::insert, {nines, mixed, as}}, {Step::eraseList, {zeros, fs}}}},
        {"look-alikes among them",
         {{Step::insert, {mixed, as}}, {Step::insertList, lookAlikes}, {Step::insert, {zeros, nines, fs}}}},
        {"keys given again, and taken back with keys never held",
         {{Step::insert, {zeros, "payload_0", as}},
          {Step::insertList, {zeros, "payload_0", fs, "zz", nines}},
          {Step::eraseSet, {as, "payload_0", nines, "never"}},
          {Step::eraseList, {zeros, fs, "zz", mixed}}}},
        {"every key out and in again",
         {{Step::insert, lookAlikes},
          {Step::insert, {zeros, mixed}},
          {Step::eraseSet, lookAlikes},
          {Step::eraseList, {zeros, mixed}},
          {Step::insertList, {fs, "payload_0"}}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackupEngineOrderedPayloadKeys held;
        Keys expected;
        for (std::size_t index = 0; index < testCase.changes.size(); ++index) {
            SCOPED_TRACE(index);
            const auto& change = testCase.changes[index];
            switch (change.step) {
            case Step::insert:
            case Step::insertList: {
                Keys fresh;
                std::set_difference(change.keys.begin(), change.keys.end(), expected.begin(), expected.end(),
                                    std::inserter(fresh, fresh.end()));
                BackupEnginePayloadKeyList added;
                // A list names a key as often as the package's transfers do.
                if (change.step == Step::insert)
                    held.insert(change.keys, &added);
                else
                    held.insert(listOf(change.keys, 2), &added);
                EXPECT_EQ(textsOf(added), fresh);
                expected.merge(fresh);
                break;
            }
            case Step::eraseSet:
            case Step::eraseList: {
                Keys gone;
                std::set_intersection(change.keys.begin(), change.keys.end(), expected.begin(),
                                      expected.end(), std::inserter(gone, gone.end()));
                BackupEnginePayloadKeyList list;
                for (const auto& key : change.keys)
                    list.add(key);
                EXPECT_EQ(change.step == Step::eraseSet ? held.erase(change.keys) : held.erase(list),
                          gone.size());
                for (const auto& key : gone)
                    expected.erase(key);
                break;
            }
            }
            EXPECT_EQ(held.texts(), expected);
            EXPECT_EQ(held.size(), expected.size());
            for (const auto& key : lookAlikes)
                EXPECT_EQ(held.contains(key), expected.contains(key)) << key;
            for (const auto& key : {zeros, nines, as, fs, mixed})
                EXPECT_EQ(held.contains(key), expected.contains(key)) << key;
            const auto bytes = encodeBackupEnginePendingDiscardKeysJournal(held);
            EXPECT_EQ(bytes, encodeBackupEnginePendingDiscardKeysJournal(expected));
            EXPECT_EQ(decodeBackupEnginePendingDiscardKeysJournal(bytes).payloadKeys, expected);
        }
    }
}

} // namespace
} // namespace tess
