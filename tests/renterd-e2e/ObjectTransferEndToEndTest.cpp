/*
 * Drives the service's object transfer against a real local daemon and checks each result twice:
 * by what the call returns or throws, and by what the daemon then holds, read over plain HTTP. The
 * calls are coroutines, which runSync runs to their end on the test's thread. Failures are staged
 * by arming canned answers on the daemon's routes before the call; each answers a set number of
 * requests, after which the daemon replies for itself, so the hooks left over tell how many
 * requests were made. The freeze flag, the log and the recovery counter come from the fixture and
 * are shared with the service under test, so a test resets or measures them around the step it
 * judges.
 */
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdDurableCommitRules.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/FoundObjectKeys.h"
#include "tests/support/LiveHeapBytes.h"
#include "tests/support/PacedVirtualTime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fstream>
#include <unordered_set>

using namespace tess;
using Kind = RenterdServiceError::Kind;

namespace {

// Adds direct looks at the daemon to the transfer fixture, so that a test can compare the
// service's account of an upload with the stored state. The metadata helper is the exception: it
// goes through the service, recovery included.
struct ObjectTransferAgainstLocalDaemon : test::ObjectTransferFixture {
    void SetUp() override
    {
        // The base set-up has to come first, because the daemon it provides is used on the very
        // next line.
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
    }

    // The daemon's upload settings: (packing on, redundancy).
    std::pair<bool, RenterdUploadRedundancySettings> uploadSettings()
    {
        // Read afresh on every call, since opening an upload session rewrites these settings; a
        // value kept from before an upload would not show what the session did.
        const auto settings = daemon->getJson("/api/bus/settings/upload");
        return {settings["packing"]["enabled"].get<bool>(),
                {settings["redundancy"]["minShards"].get<std::int64_t>(),
                 settings["redundancy"]["totalShards"].get<std::int64_t>()}};
    }

    // Gives nullopt when the daemon says the object does not exist and throws for other failures,
    // so a test can tell an absent object from a failed read.
    std::optional<RenterdObjectMetadata> metadata(const std::string& key, const std::string& bucket = "tessellarium")
    {
        return test::runSync(service->objectTransfer().objectMetadataWithRecovery(key, bucket, configuration,
                                                                                    password(), true));
    }

    // The stored bytes, read straight from the daemon's worker.
    std::string storedBytes(const std::string& key, const std::string& bucket = "tessellarium")
    {
        // The leading slash is added here, so callers pass the bare key. Key and bucket are
        // encoded separately, as one is part of the path and the other a query value.
        auto answer = daemon->get("/api/worker/object" + renterdObjectKeyPath("/" + key) +
                                  "?bucket=" + renterdQueryValue(bucket));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns a string. With no answer at all the caller gets an empty
        // string next to the recorded failure.
        EXPECT_TRUE(answer && answer->status == 200) << key;
        return answer ? answer->body : std::string();
    }
};

} // namespace

TEST_F(ObjectTransferAgainstLocalDaemon, BucketsAreCreatedWhenMissingAndNeverUnderTheFreeze)
{
    auto& transfer = service->objectTransfer();
    EXPECT_NO_THROW(test::runSync(transfer.ensureBucket("made-on-demand", configuration, password())));
    EXPECT_EQ(daemon->get("/api/bus/bucket/made-on-demand")->status, 200);
    // The bucket exists by now, so a second call must pass quietly: callers may ensure a bucket
    // before each use without tracking whether it was made.
    EXPECT_NO_THROW(test::runSync(transfer.ensureBucket("made-on-demand", configuration, password())));

    freeze = true;
    // The freeze forbids creating a bucket, not using one. An existing bucket is found by reading,
    // so this call still succeeds.
    EXPECT_NO_THROW(test::runSync(transfer.ensureBucket("made-on-demand", configuration, password())));
    // failureOf catches whatever is thrown and errorOf narrows it to the expected type. The result
    // is empty when nothing or something else was thrown, which is why it is asserted before it is
    // dereferenced.
    const auto refused = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(transfer.ensureBucket("frozen-bucket", configuration, password())); }));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is(Kind::persistedStateUnreadable));
    EXPECT_STREQ(refused->what(), "The protected Fresh Installation checkpoint-read daemon will not create a missing bucket.");
    freeze = false;
    // The daemon's own 404 shows that the refusal came before the create request was sent, not
    // after it.
    EXPECT_EQ(daemon->get("/api/bus/bucket/frozen-bucket")->status, 404);

    // The bucket is absent when looked up, but creating it is answered with a conflict. That
    // answer is handed on as an error with its status and is not taken to mean that the bucket is
    // there.
    daemon->failRoute("POST", "/api/bus/buckets", 409, "bucket already exists", 1);
    const auto conflict = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(transfer.ensureBucket("raced-bucket", configuration, password())); }));
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->statusCode(), 409);
}

TEST_F(ObjectTransferAgainstLocalDaemon, OnlyTheObjectNotFoundAnswerMeansAbsent)
{
    EXPECT_EQ(metadata("never-written"), std::nullopt);

    // The status is the same 404 as for an absent object; only the text differs. Reading this one
    // as absent would hide that the whole bucket is gone.
    daemon->failRoute("GET", "/api/bus/object/", 404, "bucket not found", 1);
    const auto missingBucket = test::errorOf<RenterdServiceError>(test::failureOf([&] { metadata("any"); }));
    ASSERT_TRUE(missingBucket);
    EXPECT_EQ(missingBucket->statusCode(), 404);
    EXPECT_EQ(missingBucket->responseText(), "bucket not found");

    // A daemon that does not serve the route answers with its router's page, which says nothing
    // about the object.
    daemon->failRoute("GET", "/api/bus/object/", 404, "404 page not found\n", 1);
    const auto unserved = test::errorOf<RenterdServiceError>(test::failureOf([&] { metadata("never-written"); }));
    ASSERT_TRUE(unserved);
    // The page was armed with a line break at its end and the error carries it without one: the
    // response text is trimmed.
    EXPECT_EQ(unserved->responseText(), "404 page not found");

    // A 404 after transient failures still means absent; each failure recovered the daemon first.
    daemon->failRoute("GET", "/api/bus/object/", 503, "unavailable", 9);
    // With nine 503 answers armed, the daemon's real "not found" can arrive on the tenth read at
    // the earliest. An absent object is therefore reported only after the read has outlasted all
    // nine.
    EXPECT_EQ(metadata("never-written"), std::nullopt);
    EXPECT_GE(readRecoveries, 8);
}

TEST_F(ObjectTransferAgainstLocalDaemon, AKeyWithReservedCharactersIsStoredAndReadBackUnderThatKey)
{
    // Each of these characters has a meaning in a URL: the question mark starts the query, the
    // hash the fragment, the ampersand splits parameters and the percent sign starts an escape.
    // Unencoded, the daemon would see the path end at "manifests/a".
    const std::string key = "manifests/a?b#c&d%e f.json";
    const std::string body = "{\"snapshot\": 1}";
    // The key is passed with a slash at each end, and the record below must carry it without them:
    // outer slashes are trimmed, inner ones kept.
    const auto record = test::runSync(service->objectTransfer().uploadBackupObject(
        body, "/" + key + "/", RenterdUploadRedundancySettings{2, 3}));
    EXPECT_EQ(record.key, key);
    EXPECT_EQ(record.size, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(storedBytes(key), body);
    // Nothing landed under a key the reserved characters would have cut short.
    EXPECT_FALSE(daemonHasObject("manifests/a"));
    const auto read = metadata(key);
    ASSERT_TRUE(read);
    // A single object's metadata gives the key without a leading slash, whereas the listings
    // further down give it with one. Code that compares the two has to bring them to one form
    // first.
    EXPECT_EQ(read->key, key);

    // The session was opened and closed around it, with packing on at the object's redundancy.
    EXPECT_EQ(service->objectTransfer().durableBackupUploadSessionDepth(), 0);
    EXPECT_FALSE(service->liveState.get().isUsingDurableBackupUploadMode);
    EXPECT_EQ(uploadSettings(), std::make_pair(true, RenterdUploadRedundancySettings{2, 3}));
}

TEST_F(ObjectTransferAgainstLocalDaemon, SinglePutReadsBackAndFailuresEndTheSession)
{
    auto& transfer = service->objectTransfer();
    const auto warp = test::runSync(transfer.uploadWarpObject("zira bytes", "payloads/p1", {2, 3}));
    EXPECT_EQ(warp.size, 10);
    // Warp objects go to a bucket of their own, so the read names it; the default bucket of the
    // helper would not have the object.
    EXPECT_EQ(storedBytes("payloads/p1", "tessellarium-warped"), "zira bytes");

    // The daemon reports the object only on the third read-back. The upload's stall watch sleeps on the
    // same automatic clock while the PUT is answered, so the clock says at least the two pauses; the
    // daemon's hooks say how many reads there were.
    daemon->failRoute("GET", "/api/bus/object/late", 404, "object not found", 2);
    const auto before = tess::now();
    // Four is the length of "late". The two refused reads come first, each followed by a pause of
    // half a second, which makes the one second checked below.
    EXPECT_EQ(test::runSync(transfer.uploadBackupObject("late", "late", {2, 3})).size, 4);
    EXPECT_GE(tess::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);

    // A 2xx that is not 200 fails without a read-back, and the session ends.
    daemon->failRoute("PUT", "/api/worker/object/created", 201, "", 1);
    const auto created = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(transfer.uploadBackupObject("x", "created", {2, 3})); }));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->statusCode(), 201);
    // The depth is back at zero although the upload threw: a session is closed on the failure path
    // too. A count left behind would keep the service in durable upload mode.
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 0);

    // Never the right size: ten reads, nine pauses of 0.5 s, then invalidResponse. Ten refusals armed and
    // none left over pin the count: an eleventh read would have found the object.
    daemon->failRoute("GET", "/api/bus/object/stuck", 404, "object not found", 10);
    const auto start = tess::now();
    const auto stuck = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(transfer.uploadBackupObject("x", "stuck", {2, 3})); }));
    ASSERT_TRUE(stuck);
    EXPECT_TRUE(stuck->is(Kind::invalidResponse));
    EXPECT_GE(tess::now() - start, std::chrono::milliseconds(4500));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 0);
}

TEST_F(ObjectTransferAgainstLocalDaemon, UploadsOfDifferentShapesNeverOverlap)
{
    auto& transfer = service->objectTransfer();
    using Shape = RenterdObjectTransfer::UploadShape;
    std::vector<std::string> events;
    // The coroutines use the lambda's captures through the lambda object itself, so it needs a
    // name and must outlive them; called on a temporary, they would be left with dangling
    // references. The shape and the name are taken by value and live in each coroutine's own
    // frame.
    auto hold = [&](Shape shape, std::string name) -> QCoro::Task<void> {
        // The hold lasts until this object is destroyed at the coroutine's end, which is after
        // "out" has been recorded. The next holder's "in" can therefore not slip in before it.
        auto held = co_await transfer.holdUploadShape(shape);
        events.push_back(name + " in");
        auto pause = sleepFor(std::chrono::seconds(1));
        co_await pause;
        events.push_back(name + " out");
    };
    const Shape tenOfThirty{true, {10, 30}}, twoOfThree{true, {2, 3}};
    // A task starts running when it is created, so these three lines fix the order in which the
    // shapes are asked for: a gets the hold, then b and c queue up. The awaits below only collect
    // the ends.
    auto a = hold(tenOfThirty, "a");
    auto b = hold(twoOfThree, "b");
    auto c = hold(tenOfThirty, "c");
    test::runSync([&]() -> QCoro::Task<void> {
        co_await a;
        co_await b;
        co_await c;
    }());
    // a runs alone; c waits behind b although it shares a's shape, so b is not starved.
    EXPECT_EQ(events, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

TEST_F(ObjectTransferAgainstLocalDaemon, AListingWalksEveryPageInOrder)
{
    // At 1000 objects to a page, 2500 take two full pages and a half-filled third, so both the
    // step between full pages and the end on a short one are walked.
    for (int i = 0; i < 2500; ++i) {
        char name[32];
        // The number is padded to five digits so that the order of the keys as text is also the
        // order of the numbers. Unpadded, "o10" would sort before "o2" and the index comparison
        // below would fail.
        std::snprintf(name, sizeof name, "many/o%05d", i);
        ASSERT_EQ(daemon->putBytes("/api/worker/object/" + std::string(name) + "?bucket=tessellarium", "x")->status, 200);
    }
    // This key lies outside the prefix; it would raise the count to 2501 if the prefix were
    // dropped.
    ASSERT_EQ(daemon->putBytes("/api/worker/object/other/o?bucket=tessellarium", "x")->status, 200);
    // The doubled slash at the front is deliberate: the prefix has to be normalised before it is
    // sent, or it would match none of the keys.
    const auto objects = test::runSync(service->objectTransfer().listBackupObjects("//many/"));
    ASSERT_EQ(objects.size(), 2500u);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/many/o%05zu", i);
        ASSERT_EQ(objects[i].key, name);
    }

    // The walk (the backup bucket's, with the same prefix) hands the same records over a page at a
    // time, each page taken before the next is read.
    std::vector<std::size_t> pageSizes;
    std::vector<RenterdObjectMetadata> walked;
    // Each page is received by value and emptied by moving its records out, so its size is noted
    // first. The callback is a named object because the walk calls it again for each page, and its
    // captures must still be there.
    const auto take = [&](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
        pageSizes.push_back(page.size());
        for (auto& object : page)
            walked.push_back(std::move(object));
        co_return;
    };
    test::runSync(service->objectTransfer().walkBackupObjects("//many/", take));
    EXPECT_EQ(pageSizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(walked, objects);
}

TEST_F(ObjectTransferAgainstLocalDaemon, AWorkersListingGivesTheSessionsKeysOrLeavesThemToTheSession)
{
    // 2100 keys again need more than two pages, so the worker has to carry the marker from page to
    // page by itself.
    for (int i = 0; i < 2100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "payload_%05d", i);
        ASSERT_EQ(
            daemon->putBytes("/api/worker/object/" + std::string(name) + "?bucket=tessellarium", "x")->status,
            200);
    }
    ASSERT_EQ(daemon->putBytes("/api/worker/object/other/o?bucket=tessellarium", "x")->status, 200);
    auto& transfer = service->objectTransfer();
    // The session's own listing serves as the reference for everything below: the worker must
    // either give exactly these keys in this order or give nothing.
    const auto listed = test::runSync(transfer.listBackupObjectKeys("payload_", true));
    ASSERT_EQ(listed.size(), 2100u);
    // Three pages, every key in the session's order.
    EXPECT_EQ(test::runSync(transfer.listBackupObjectKeysOnWorker("payload_", true)), listed);

    // A failed answer (the bucket's read or a page's), or a page that does not move on, gives none:
    // nothing is said and nothing retried, and the session's own listing then reads as before.
    const std::string object = R"({"key":"/payload_x","size":1,"bucket":"tessellarium"})";
    const struct {
        const char* name;
        const char* route;
        int status;
        std::string body;
    } cases[] = {
        {"the bucket's read", "/api/bus/bucket/", 500, "broken"},
        {"a page's answer", "/api/bus/objects/", 500, "broken"},
        {"a page that does not decode", "/api/bus/objects/", 200, R"({"objects":[{"key":7}]})"},
        {"a page that does not move on", "/api/bus/objects/", 200,
         R"({"objects":[)" + object + R"(],"hasMore":true,"nextMarker":""})"},
    };
    for (const auto& c : cases) {
        // Only one bad answer is armed. Had the worker tried again, the daemon would have answered
        // properly and the keys would have come back, so nullopt also proves that there was no
        // second try.
        daemon->failRoute("GET", c.route, c.status, c.body, 1);
        EXPECT_EQ(test::runSync(transfer.listBackupObjectKeysOnWorker("payload_", true)), std::nullopt)
            << c.name;
        // No hook left means that the bad answer really was read; otherwise the nullopt above
        // could have had some other cause.
        EXPECT_EQ(daemon->armedRouteHooks(), 0) << c.name;
        daemon->del("/api/test/routes");
        EXPECT_EQ(test::runSync(transfer.listBackupObjectKeys("payload_", true)), listed) << c.name;
    }

    // A stop before it begins ends it as a stop.
    std::stop_source stop;
    // The stop is requested before the call, and it has to come out as a cancellation. Returning
    // nullopt instead would send the caller on to the session's listing after it had been told to
    // stop.
    stop.request_stop();
    EXPECT_TRUE(test::errorOf<CancellationError>(test::failureOf([&] {
        (void)test::runSync(transfer.listBackupObjectKeysOnWorker("payload_", true, stop.get_token()));
    })));
}

TEST_F(ObjectTransferAgainstLocalDaemon, ListingMarkersMustMoveOn)
{
    // The pages are the daemon's answers in the order in which they are read, and the flag tells
    // whether the listing must end with invalidResponse.
    struct Case {
        std::string name;
        std::vector<std::string> pages;
        bool fails;
    };
    const std::string object = R"({"key":"/k1","size":1,"bucket":"tessellarium"})";
    // Without a nextMarker the last key, here "/k1", serves as the marker and the walk goes on. A
    // marker that is present but empty fails, and so does a page that offers neither marker nor
    // key. In the last case " m\n" is trimmed to "m", the marker just used, so following it would
    // read the same page for ever.
    for (const auto& c : std::vector<Case>{
             {"no more pages", {R"({})"}, false},
             {"last key as marker", {R"({"objects":[)" + object + R"(],"hasMore":true})", R"({"objects":[]})"}, false},
             {"empty marker", {R"({"objects":[)" + object + R"(],"hasMore":true,"nextMarker":""})"}, true},
             {"no objects, no marker", {R"({"objects":[],"hasMore":true})"}, true},
             {"marker repeated",
              {R"({"hasMore":true,"nextMarker":"m"})", R"({"hasMore":true,"nextMarker":" m\n"})"},
              true},
         }) {
        for (const auto& page : c.pages)
            daemon->failRoute("GET", "/api/bus/objects/", 200, page, 1);
        const auto failure = test::failureOf([&] {
            test::runSync(service->objectTransfer().listAllObjects("", "tessellarium", configuration, password(), false));
        });
        const auto error = test::errorOf<RenterdServiceError>(failure);
        EXPECT_EQ(error && error->is(Kind::invalidResponse), c.fails) << c.name;
        // Checked besides the kind, because the line above is also satisfied when a case that
        // should pass fails with an error of another type.
        EXPECT_EQ(static_cast<bool>(failure), c.fails) << c.name;
        // Clears the pages that a case did not get to, which would otherwise answer the first read
        // of the next one.
        daemon->del("/api/test/routes");
    }
}

TEST_F(ObjectTransferAgainstLocalDaemon, AListingPageThatDoesNotDecodeFailsWithoutAnotherRead)
{
    // Pages are decoded on a worker: the decoding error must still reach the listing as itself,
    // which fails at once instead of reading the page again (the daemon's own answer would pass).
    ASSERT_EQ(daemon->putBytes("/api/worker/object/one?bucket=tessellarium", "x")->status, 200);
    daemon->failRoute("GET", "/api/bus/objects/", 200, R"({"objects":[{"key":7}]})", 1);
    const auto failure = test::failureOf([&] {
        test::runSync(
            service->objectTransfer().listAllObjects("", "tessellarium", configuration, password(), false));
    });
    EXPECT_TRUE(test::errorOf<RenterdDecodingError>(failure));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    const auto objects = test::runSync(
        service->objectTransfer().listAllObjects("", "tessellarium", configuration, password(), false));
    ASSERT_EQ(objects.size(), 1u);
    // The second listing reaches the daemon itself, since the single bad page has been used up,
    // and returns the key with its leading slash.
    EXPECT_EQ(objects[0].key, "/one");
}

TEST_F(ObjectTransferAgainstLocalDaemon, AListingGivesWayToTheOperationGate)
{
    // The gate is idle in this test process, so only the rule's other side is shown here.
    EXPECT_NO_THROW(test::runSync(
        service->objectTransfer().listAllObjects("", "tessellarium", configuration, password(), true)));
}

TEST_F(ObjectTransferAgainstLocalDaemon, AccountsThatRequireSyncAreResetAndAFailedBeginIsNotCounted)
{
    auto& transfer = service->objectTransfer();
    const auto accounts = daemon->getJson("/api/worker/accounts");
    // The expected log line is built from this count, and without accounts there would be nothing
    // to become unusable.
    ASSERT_FALSE(accounts.empty());
    ASSERT_EQ(daemon->post("/api/test/accounts", {{"requiresSync", true}, {"hold", true}})->status, 200);

    // The first session waits 90 s for usable accounts and gives its count back when they stay unusable.
    const auto before = tess::now();
    const auto notReady = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(transfer.beginDurableBackupUploadSession({})); }));
    ASSERT_TRUE(notReady);
    EXPECT_TRUE(notReady->is(Kind::foregroundUploadAccountsNotReady));
    EXPECT_GE(tess::now() - before, std::chrono::seconds(90));
    // A begin that fails must undo its own count. Its caller never got a session and will not call
    // the matching end, so the depth would stay at one for good.
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 0);
    EXPECT_FALSE(service->liveState.get().isUsingDurableBackupUploadMode);

    // The Recovery Lab's contract-formation marker: no account is touched, and the seed-recovery mode
    // it sets keeps every later reset aside after the marker is gone.
    const auto expected = "Reset worker account drift for " + std::to_string(accounts.size()) +
                          " active renterd account(s) before retrying packed uploads.";
    const auto marker = std::filesystem::path(configuration.dataDirectoryPath) / kRenterdPrivateFolderName /
                        "recovery-lab-contract-formation-disabled.txt";
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker) << "1";
    // The marker file is looked at during the reset, so it has to exist before this call. The call
    // then skips the accounts and switches the supervisor to seed-recovery mode.
    test::runSync(transfer.resetWorkerAccountDrift(configuration, password()));
    std::filesystem::remove(marker);
    EXPECT_TRUE(service->supervisor().isRecoveryLabSeedRecoveryMode());
    // With the file gone, only the remembered mode can hold this reset back; the log line checked
    // next would appear if the mode were forgotten.
    test::runSync(transfer.resetWorkerAccountDrift(configuration, password()));
    EXPECT_EQ(std::find(log.begin(), log.end(), test::LogEntry{"renterd", "action", expected}), log.end());

    // The mode belongs to the old service's supervisor, so a new service is needed to see a reset
    // take effect. The reference named transfer belongs to the service that is replaced here and
    // must not be used from this point on.
    makeService();
    auto& fresh = service->objectTransfer();
    test::runSync(fresh.resetWorkerAccountDrift(configuration, password()));
    EXPECT_NE(std::find(log.begin(), log.end(), test::LogEntry{"renterd", "action", expected}), log.end());

    // Once the daemon syncs them, the next begin opens the session at once.
    ASSERT_EQ(daemon->post("/api/test/accounts", {{"requiresSync", false}})->status, 200);
    EXPECT_NO_THROW(test::runSync(fresh.beginDurableBackupUploadSession({})));
    // A begin that succeeds counts one session and keeps it open until the matching end, so each
    // begin has to be paired with one end.
    EXPECT_EQ(fresh.durableBackupUploadSessionDepth(), 1);
    EXPECT_TRUE(service->liveState.get().isUsingDurableBackupUploadMode);
    test::runSync(fresh.endDurableBackupUploadSession());
    EXPECT_EQ(fresh.durableBackupUploadSessionDepth(), 0);
}

TEST_F(ObjectTransferAgainstLocalDaemon, HelperObjectsAreVerifiedAndRemovedAndAnUnconfirmedOneIsNotLeftBehind)
{
    auto& transfer = service->objectTransfer();
    // The deadline is a point in time and not a duration, so it covers the upload and its
    // read-backs together.
    const auto deadline = tess::now() + std::chrono::hours(1);
    const auto filler = test::runSync(transfer.uploadTemporaryDurableUploadHelperObject(
        std::string(5000, '\0'), "/__tessellarium_internal/flush_abc_0/", "tessellarium", deadline,
        RenterdUploadRedundancySettings{2, 3}));
    EXPECT_EQ(filler.size, 5000);
    EXPECT_TRUE(daemonHasObject("__tessellarium_internal/flush_abc_0"));
    EXPECT_EQ(uploadSettings(), std::make_pair(true, RenterdUploadRedundancySettings{2, 3}));

    // The stored size is never confirmed: the object goes again and the failure is thrown.
    daemon->failRoute("GET", "/api/bus/object/__tessellarium_internal/flush_abc_1", 404, "object not found", 10);
    const auto unconfirmed = test::errorOf<RenterdServiceError>(test::failureOf([&] {
        test::runSync(transfer.uploadTemporaryDurableUploadHelperObject("x", "__tessellarium_internal/flush_abc_1",
                                                                        "tessellarium", deadline, std::nullopt));
    }));
    ASSERT_TRUE(unconfirmed);
    EXPECT_TRUE(unconfirmed->is(Kind::invalidResponse));
    EXPECT_FALSE(daemonHasObject("__tessellarium_internal/flush_abc_1"));

    // A deadline already passed fails with the URL time-out before anything is sent.
    const auto late = test::failureOf([&] {
        // The deadline is the present moment, so no time is left when the upload looks at it: a
        // deadline that has just been reached counts as passed.
        test::runSync(transfer.uploadTemporaryDurableUploadHelperObject("x", "late", "tessellarium", tess::now(),
                                                                        std::nullopt));
    });
    EXPECT_TRUE(test::errorOf<http::URLError>(late));
    EXPECT_FALSE(daemonHasObject("late"));

    // Removal: a key with slashes, one already gone, one the daemon refuses once (tried again), one it
    // refuses every time (logged).
    ASSERT_EQ(daemon->putBytes("/api/worker/object/refused?bucket=tessellarium", "x")->status, 200);
    ASSERT_EQ(daemon->putBytes("/api/worker/object/busy?bucket=tessellarium", "x")->status, 200);
    // Three refusals use up all the attempts. A fourth would have reached the daemon and deleted
    // the object, which is still expected to be there below.
    daemon->failRoute("DELETE", "/api/worker/object/refused", 500, "database is locked", 3);
    daemon->failRoute("DELETE", "/api/worker/object/busy", 500, "database is locked", 1);
    // The upload that was not confirmed above may have logged errors of its own; they would spoil
    // the exact comparison at the end.
    log.clear();
    // The call returns normally even though one object could not be removed: such a failure is
    // logged and does not keep the remaining keys from being handled. The absent key counts as
    // removed and leaves no error.
    test::runSync(transfer.removeTemporaryDurableUploadHelperObjects(
        {"/__tessellarium_internal/flush_abc_0/", "gone", "busy", "refused"}, configuration, password(),
        "tessellarium"));
    EXPECT_FALSE(daemonHasObject("__tessellarium_internal/flush_abc_0"));
    EXPECT_FALSE(daemonHasObject("busy"));
    EXPECT_TRUE(daemonHasObject("refused"));
    const std::vector<test::LogEntry> errors{
        {"renterd", "error",
         "Failed to remove temporary durable-upload helper object refused: renterd returned HTTP status 500: "
         "database is locked"}};
    std::vector<test::LogEntry> logged;
    std::copy_if(log.begin(), log.end(), std::back_inserter(logged), [](const auto& e) { return e.kind == "error"; });
    EXPECT_EQ(logged, errors);
}

TEST_F(ObjectTransferAgainstLocalDaemon, AManifestIsRenamedFromItsStagingKeyAndNeverUnderTheFreeze)
{
    auto& transfer = service->objectTransfer();
    const std::string staging = "staging/manifest #1?.json";
    test::runSync(transfer.uploadBackupObject("manifest", staging, {2, 3}));
    // Both keys carry outer slashes and reserved characters. The rename has to trim and encode
    // source and target alike, or it would look for a source that was never stored.
    test::runSync(transfer.renameBackupObject("/" + staging + "/", "manifests/final & 1.json/"));
    EXPECT_FALSE(daemonHasObject(staging));
    EXPECT_EQ(storedBytes("manifests/final & 1.json"), "manifest");

    freeze = true;
    const auto failure = test::failureOf(
        [&] { test::runSync(transfer.renameBackupObject("manifests/final & 1.json", "elsewhere")); });
    const auto refused = test::errorOf<RenterdServiceError>(failure);
    ASSERT_TRUE(refused) << (failure ? localizedDescription(failure) : "no failure");
    // The kind differs from the one that a refused bucket creation gives, so callers cannot
    // recognise a refusal under the freeze by one kind alone.
    EXPECT_TRUE(refused->is(Kind::databaseMaintenanceFailed)) << refused->what();
    freeze = false;
    // The source is still under its old key, so the refusal came before the daemon was asked to
    // move anything.
    EXPECT_TRUE(daemonHasObject("manifests/final & 1.json"));
}

namespace {

// Fills a file with a repeatable pattern that differs from one mebibyte to the next, so parts that
// were swapped, repeated or cut would show when the content is compared. One block is reused
// throughout, which keeps memory small whatever the size.
void writeTransferPatternFile(const std::filesystem::path& file, std::int64_t size)
{
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::int64_t offset = 0; offset < size; offset += block.size()) {
        // The shift turns the offset into the block's index, and the added 7 keeps block 0 from
        // starting at zero. Block 1 starts from 2654435768. The arithmetic is unsigned, so
        // wrapping around is well defined.
        std::uint32_t state = static_cast<std::uint32_t>(offset >> 20) * 2654435761u + 7;
        for (auto& c : block) {
            state = state * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after very few
            // steps.
            c = static_cast<char>(state >> 24);
        }
        // The last block is cut to what remains. For a size of 8388609, eight full blocks are
        // written and the ninth, at offset 8388608, gives a single byte.
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(block.size(), size - offset)));
    }
}

} // namespace

TEST(ObjectTransferMultipartPlan, PartsAreEightMebibytesAndOnlyTheLastIsShorter)
{
    using T = RenterdObjectTransfer;
    // An empty file has no parts at all, not one part of length zero.
    EXPECT_EQ(T::multipartPartCount(0), 0);
    EXPECT_EQ(T::multipartPartCount(8388608), 1);
    EXPECT_EQ(T::multipartPartCount(8388609), 2);
    // The part index counts from zero, and the plan gives the number of parts, the offset and the
    // length. Index 1 begins at 8388608 and has the one remaining byte.
    EXPECT_EQ(T::multipartPartPlan(8388609, 1), (T::MultipartPartPlan{2, 8388608, 1}));
    EXPECT_EQ(T::multipartPartCount(104857601), 13);
    // Twelve full parts cover 12 * 8388608 = 100663296 bytes, and 104857601 - 100663296 leaves
    // 4194305 for the thirteenth.
    EXPECT_EQ(T::multipartPartPlan(104857601, 12), (T::MultipartPartPlan{13, 100663296, 4194305}));
}

TEST_F(ObjectTransferAgainstLocalDaemon, AFileOfHundredMebibytesAndOneByteGoesUpInThirteenStreamedParts)
{
    const std::int64_t size = 104857601;
    const auto file = root.path() / "large.bin";
    writeTransferPatternFile(file, size);
    std::vector<std::pair<std::int64_t, double>> reports;
    // Taken after the file is written and before the upload starts, so that only what the upload
    // allocates counts as growth.
    const auto before = test::liveHeapBytes();
    std::int64_t peak = before;
    const auto record = test::runSync(service->objectTransfer().uploadBackupObjectMultipart(
        file, "/payloads/large object.bin/", size,
        [&](std::int64_t done, std::int64_t total, double rate) {
            EXPECT_EQ(total, size);
            reports.emplace_back(done, rate);
            // The heap is sampled whenever progress is reported, so the peak is the highest value
            // seen at those moments and not a continuous measurement.
            peak = std::max(peak, test::liveHeapBytes());
        }));
    // Parts go out from the file: the process never holds anything near the file in memory, not
    // even one whole part.
    EXPECT_LT(peak - before, 8 * 1024 * 1024) << (peak - before) << " bytes";
    std::printf("multipart upload of %lld bytes: peak live heap growth %lld bytes over %zu progress reports\n",
                static_cast<long long>(size), static_cast<long long>(peak - before), reports.size());
    EXPECT_EQ(record.size, size);
    ASSERT_TRUE(record.etag);
    EXPECT_FALSE(record.etag->empty());
    // One report per finished part, from the daemon's own count of the bytes it holds.
    std::vector<std::int64_t> perPart;
    // Reports made when a part is finished carry a rate of zero; those made while bytes are
    // flowing carry a measured one. Filtering on zero leaves one running total for each part.
    for (const auto& [done, rate] : reports)
        if (rate == 0)
            perPart.push_back(done);
    ASSERT_EQ(perPart.size(), 13u);
    EXPECT_EQ(perPart.front(), 8388608);
    EXPECT_EQ(perPart.back(), size);

    const auto read = daemon->get("/api/worker/object/payloads/large%20object.bin?bucket=tessellarium");
    ASSERT_TRUE(read && read->status == 200);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both contents of a hundred
    // mebibytes on a mismatch.
    EXPECT_TRUE(read->body == test::readFileText(file));
}

TEST_F(ObjectTransferAgainstLocalDaemon, AFailedPartAbortsTheUploadAndLogsIt)
{
    const auto file = root.path() / "two-parts.bin";
    // One byte over the part size gives the smallest upload with two parts, so the failure strikes
    // while another part is still outstanding.
    writeTransferPatternFile(file, 8388609);
    daemon->failRoute("PUT", "/api/worker/multipart/", 500, "couldn't upload object", 1);
    const auto failure = test::errorOf<RenterdServiceError>(test::failureOf([&] {
        test::runSync(service->objectTransfer().uploadBackupObjectMultipart(file, "parts/p", 8388609));
    }));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is(Kind::multipartStageFailed));
    // The message counts parts from one, unlike the plan's index, and names the stage, the key
    // without outer slashes and the daemon's own answer.
    EXPECT_STREQ(failure->what(), "uploading renterd multipart part 1 of 2 for parts/p: renterd returned HTTP status "
                                  "500: couldn't upload object");
    EXPECT_FALSE(daemonHasObject("parts/p"));
    ASSERT_FALSE(log.empty());
    // The log entry repeats the text of the thrown error, so the two have to be changed together.
    EXPECT_EQ(log.back().message, std::string("Multipart upload failed for parts/p: ") + failure->what());
}

TEST_F(ObjectTransferAgainstLocalDaemon, TheCommitWaitReturnsAtOnceForDataAlreadyOnHosts)
{
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadBackupObject("manifest", "snapshots/m1", {2, 3}));
    // A small packed object would otherwise stay in the daemon's buffer. Flushing incomplete slabs
    // as well puts it on hosts before the wait begins, so the wait's first look can already
    // succeed.
    ASSERT_EQ(daemon->post("/api/test/slabbuffers/flush", {{"includeIncomplete", true}})->status, 200);
    const auto start = tess::now();
    test::runSync(transfer.waitForDurableNetworkCommit({"snapshots/m1"}, "tessellarium",
                                                       "__tessellarium_internal/flush_", 900, std::nullopt));
    EXPECT_LT(tess::now() - start, std::chrono::seconds(5));
    // The short duration alone does not say why the wait ended; this entry shows that it ended
    // because the objects were found on the network.
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const auto& e) { return e.message.starts_with("Required Tessellarium object(s) are network-backed"); }),
              log.end());
    EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);
}

TEST_F(ObjectTransferAgainstLocalDaemon, ACommitWaitTakesTheFindingsItIsHandedAndAddsItsOwn)
{
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadBackupObject("manifest", "snapshots/m2", {2, 3}));
    ASSERT_EQ(daemon->post("/api/test/slabbuffers/flush", {{"includeIncomplete", true}})->status, 200);
    // The daemon has no such object: read, it would keep the wait from ending before its deadline.
    RenterdFoundObjectKeys foundBacked{"snapshots/handed-on"};
    const auto start = tess::now();
    // The second key has outer slashes while the finding handed in has none. They must be matched
    // after trimming, or the wait would go looking for an object that the daemon does not have.
    test::runSync(transfer.waitForDurableNetworkCommit({"snapshots/m2", "/snapshots/handed-on/"},
                                                       "tessellarium", "__tessellarium_internal/flush_", 900,
                                                       std::nullopt, {}, &foundBacked));
    EXPECT_LT(tess::now() - start, std::chrono::seconds(5));
    // The wait adds the key it confirmed itself and keeps the one it was given, so the caller can
    // hand the same set to a later wait.
    EXPECT_TRUE(test::holdsExactly(foundBacked, {"snapshots/handed-on", "snapshots/m2"}));
    EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);
}

TEST_F(ObjectTransferAgainstLocalDaemon, ACommitWaitThatFindsEveryObjectOnTheNetworkEndsWithoutPausing)
{
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadBackupObject("manifest", "snapshots/p1", {2, 3}));
    test::runSync(transfer.uploadBackupObject("payload", "snapshots/p2", {2, 3}));
    ASSERT_EQ(daemon->post("/api/test/slabbuffers/flush", {{"includeIncomplete", true}})->status, 200);
    struct Case {
        const char* what;
        std::vector<std::string> handedOn;
    };
    const Case cases[] = {
        {"every object read by the wait's own look", {}},
        {"one object handed on, the other read", {"snapshots/p2"}},
        {"every object handed on", {"snapshots/p1", "snapshots/p2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log keeps growing across the cases, so the search below starts here; from the
        // beginning it would find an earlier case's entry and prove nothing.
        const auto logged = log.size();
        // Sleeps end at once on this clock and move it on by their length, so the clock's advance
        // is the time the wait spent pausing.
        VirtualClock::Install clock;
        RenterdFoundObjectKeys found;
        for (const auto& key : c.handedOn)
            found.insert(key);
        const auto start = tess::now();
        test::runSync(transfer.waitForDurableNetworkCommit({"snapshots/p1", "snapshots/p2"}, "tessellarium",
                                                           "__tessellarium_internal/flush_", 900, std::nullopt,
                                                           {}, &found));
        // Less than one pause between passes means that there was no pause at all: the wait has to
        // look first and sleep only if something is still outstanding.
        EXPECT_LT(tess::now() - start, kRenterdCommitPassPause);
        EXPECT_TRUE(test::holdsExactly(found, {"snapshots/p1", "snapshots/p2"}));
        EXPECT_NE(std::find_if(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end(),
                               [](const auto& e) {
                                   return e.message.starts_with("Required Tessellarium object(s) are network-backed");
                               }),
                  log.end());
        EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);
    }
}

TEST_F(ObjectTransferAgainstLocalDaemon, AReadAheadNotesOnlyTheObjectsOnTheNetworkAndNothingOnceStopped)
{
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadBackupObject("early", "snapshots/early", {2, 3}));
    ASSERT_EQ(daemon->post("/api/test/slabbuffers/flush", {{"includeIncomplete", true}})->status, 200);
    // Still in the daemon's buffer: not on the network yet.
    test::runSync(transfer.uploadBackupObject("late", "snapshots/late", {2, 3}));
    // One key for each outcome: on the network, known but still buffered, and absent. The second
    // also has outer slashes, so trimming cannot be what keeps it out.
    const std::vector<std::string> keys{"snapshots/early", "/snapshots/late/", "snapshots/absent"};

    // A stopped read-ahead leaves the findings as they were: its wait may already be gone.
    RenterdFoundObjectKeys found;
    std::stop_source stopped;
    stopped.request_stop();
    // Its requests end as the session reports a cancelled one.
    EXPECT_ANY_THROW(
        test::runSync(transfer.noteNetworkBackedObjects(keys, "tessellarium", stopped.get_token(), found)));
    EXPECT_TRUE(found.empty());

    // Neither the buffered nor the absent object makes the call throw. They are simply not noted,
    // which leaves them for the wait to read again.
    test::runSync(transfer.noteNetworkBackedObjects(keys, "tessellarium", {}, found));
    EXPECT_TRUE(test::holdsExactly(found, {"snapshots/early"}));
}

TEST_F(ObjectTransferAgainstLocalDaemon, APackedTailIsMovedByAFillerAndNoFillerIsLeftBehind)
{
    // The daemon moves the filled slab to its hosts on the wall clock; on the automatic clock the
    // wait's passes could use up its deadline before the daemon has had the time to do so.
    test::PacedVirtualTime time;
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadBackupObject(std::string(10000, 'm'), "snapshots/tail", {2, 3}));
    const auto buffers = daemon->getJson("/api/bus/slabbuffers");
    // Shows that the object really sits in a buffer. Already on hosts, it would let the wait end
    // at once and no filler would be tried.
    ASSERT_FALSE(buffers.empty());
    // Unlike the tests above, nothing is flushed beforehand. The wait itself has to upload fillers
    // under the given key prefix until the slab holding the 10000 bytes is complete and moves out.
    test::runSync(transfer.waitForDurableNetworkCommit({"snapshots/tail"}, "tessellarium",
                                                       "__tessellarium_internal/flush_", 900, std::nullopt));
    const auto listed = daemon->getJson("/api/bus/objects/__tessellarium_internal/?bucket=tessellarium");
    std::string messages;
    for (const auto& entry : log)
        messages += entry.message + "\n";
    // An empty listing may come as no field, as null or as an empty array, and all three mean that
    // no filler was left. The listing and the log are printed on failure, as the names of leftover
    // fillers tell which step did not clean up.
    EXPECT_TRUE(!listed.contains("objects") || listed["objects"].is_null() || listed["objects"].empty())
        << listed.dump() << "\n" << messages;
    EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);
}
