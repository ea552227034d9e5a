/*
 * Drives the renterd service against a test daemon and checks which requests get through, and with
 * which error the others fail, while the owner freeze, a network suspension or application
 * termination is in force. Two request paths are covered: guarded() for plain API calls and
 * transfer() for object uploads, reads and multipart calls. The tests share the fixture's freeze
 * flag, which they raise only after preparing what the daemon must already hold and lower again
 * before looking at the daemon directly. Failures are caught as exception pointers and turned into
 * typed service errors, so that a test can compare kind, text and status. The last test needs no
 * daemon and checks the route table and the rule that tells reads from mutations.
 */
#include "core/runtime/Cancellation.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace tess;
using Kind = RenterdServiceError::Kind;

namespace {

// The two texts tell the stages of a refusal apart: this one means the request was stopped
// beforehand, the next that the daemon may already have applied it. The tests compare them word
// for word, so a changed wording must change here too.
constexpr const char* kGenericMutation = "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.";
constexpr const char* kInFlightMutation =
    "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.";

// Returns a pointer into keep, so the result lasts only as long as keep and until keep is next
// filled. Null means either that nothing failed or that something other than a service error was
// thrown; callers that need to tell these apart must look at the failure itself.
const RenterdServiceError* asServiceError(const std::exception_ptr& failure, std::optional<RenterdServiceError>& keep)
{
    // Without this an error left by an earlier call with the same keep would be returned for a
    // call that did not fail.
    keep.reset();
    if (!failure)
        return nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const RenterdServiceError& e) {
        // The error is copied out because the callers mostly pass a temporary exception pointer,
        // and the exception may be gone once that is destroyed.
        keep = e;
    } catch (...) {
    }
    return keep ? &*keep : nullptr;
}

// The bucket goes through the query encoder, while the media type is written already encoded, its
// slash as %2F, because it is appended as it stands.
std::string objectPut(const std::string& key)
{
    return "/api/worker/object" + renterdObjectKeyPath("/" + key) + "?bucket=" + renterdQueryValue("tessellarium") +
           "&mimetype=application%2Foctet-stream";
}

struct ObjectTransferRequests : test::ObjectTransferFixture {
    void SetUp() override
    {
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
    }

    // The request starts with neither a permit nor finalization tracking; tests that need one set
    // it on the returned value before sending.
    RenterdTransferRequest put(const std::string& key, std::string bytes)
    {
        auto r = transferRequest("PUT", objectPut(key));
        r.uploadData = std::move(bytes);
        r.contentType = "application/octet-stream";
        return r;
    }
};

} // namespace

// Raises the freeze, tries a read and three mutating methods, then lowers it to ask the daemon
// whether any of them had an effect.
TEST_F(ObjectTransferRequests, GuardedRequestsUnderTheFreezeReadButNeverWrite)
{
    freeze = true;
    EXPECT_NO_THROW(guarded("GET", "/api/bus/bucket/tessellarium"));

    for (const char* method : {"POST", "PUT", "DELETE"}) {
        std::optional<RenterdServiceError> keep;
        const auto failure = test::failureOf([&] {
            // The comparison goes through std::string because method is a plain character pointer:
            // comparing it with the literal directly would compare addresses. DELETE is sent
            // without a body, the other two with one.
            guarded(method, "/api/bus/buckets", method == std::string("DELETE") ? std::nullopt
                                                                                 : std::optional<std::string>(R"({"name":"frozen"})"));
        });
        const auto* e = asServiceError(failure, keep);
        ASSERT_TRUE(e) << method;
        EXPECT_TRUE(e->is(Kind::databaseMaintenanceFailed));
        EXPECT_STREQ(e->what(), kGenericMutation);
    }
    // Nothing reached the daemon.
    freeze = false;
    std::optional<RenterdServiceError> keep;
    // The refused bodies named a bucket "frozen", so a 404 for that name shows that none was
    // created.
    const auto* missing = asServiceError(test::failureOf([&] { guarded("GET", "/api/bus/bucket/frozen"); }), keep);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->statusCode(), 404);

    // A permit does not open the API path to mutations.
    const auto permit = validPermit();
    freeze = true;
    // This call overwrites keep, so the earlier pointer "missing" now refers to the new error and
    // must not be read for the 404 any more.
    const auto* refused = asServiceError(
        test::failureOf([&] { guarded("POST", "/api/bus/buckets", std::string(R"({"name":"frozen"})"), permit); }),
        keep);
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(), kGenericMutation);
}

TEST_F(ObjectTransferRequests, GuardedRequestsReturnTheBodyOrATypedError)
{
    const auto answer = guarded("GET", "/api/bus/bucket/tessellarium");
    EXPECT_EQ(answer.response.statusCode, 200);
    EXPECT_NE(answer.body.find("tessellarium"), std::string::npos);

    // The hook matches by the start of the path and answers one request only. Its text ends in a
    // line break that the error's response text below no longer has.
    daemon->failRoute("GET", "/api/bus/bucket/", 404, "bucket not found\n", 1);
    std::optional<RenterdServiceError> keep;
    const auto* e = asServiceError(test::failureOf([&] { guarded("GET", "/api/bus/bucket/tessellarium"); }), keep);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->statusCode(), 404);
    EXPECT_EQ(e->responseText(), "bucket not found");

    auto bad = launchConfiguration();
    // The space makes the address unusable in a URL, so the failure must be reported as an invalid
    // URL and not as a failed connection or an HTTP status.
    bad.httpAddress = "bad host";
    const auto* invalid = asServiceError(test::failureOf([&] {
        test::runSync(service->performGuardedAPIRequest("GET", "/api/bus/state", bad, password()));
    }),
                                         keep);
    ASSERT_TRUE(invalid);
    EXPECT_TRUE(invalid->is(Kind::invalidURL));
}

// Suspension ends a request as a cancellation, termination as a typed service error. Suspension is
// tested first because it can be switched off again, whereas this test has no way back from
// termination.
TEST_F(ObjectTransferRequests, SuspensionAndTerminationRefuseBothPaths)
{
    service->isNetworkSuspendedByInternetPolicy.set(true);
    EXPECT_TRUE(test::failureOf([&] { guarded("GET", "/api/bus/bucket/tessellarium"); }));
    EXPECT_THROW(guarded("GET", "/api/bus/bucket/tessellarium"), CancellationError);
    EXPECT_THROW(transfer(transferRequest("GET", "/api/bus/bucket/tessellarium")), CancellationError);
    EXPECT_THROW(transfer(put("suspended", "x")), CancellationError);
    service->isNetworkSuspendedByInternetPolicy.set(false);

    service->prepareForApplicationTermination();
    std::optional<RenterdServiceError> keep;
    // A multipart create and an object PUT stand for the mutations of the transfer path; both must
    // be stopped, while the read further down is let through.
    for (auto request : {transferRequest("POST", "/api/bus/multipart/create"), put("late", "x")}) {
        const auto* e = asServiceError(test::failureOf([&] { transfer(request); }), keep);
        ASSERT_TRUE(e) << request.path;
        EXPECT_TRUE(e->is(Kind::applicationTerminationInProgress));
    }
    const auto* api = asServiceError(test::failureOf([&] { guarded("GET", "/api/bus/bucket/tessellarium"); }), keep);
    ASSERT_TRUE(api);
    EXPECT_TRUE(api->is(Kind::applicationTerminationInProgress));
    // Reads on the transfer session still go out while the program quits.
    EXPECT_NO_THROW(transfer(transferRequest("GET", "/api/bus/bucket/tessellarium")));
    EXPECT_FALSE(daemonHasObject("late"));
}

// An upload that quitting interrupts still closes its multipart upload on the daemon: the abort only
// cleans up, and is the one change that goes out once termination has begun.
TEST_F(ObjectTransferRequests, AMultipartAbortStillReachesTheDaemonWhileTheProgramQuits)
{
    auto& objects = service->objectTransfer();
    // The upload has to be opened before termination begins, since creating one afterwards is
    // refused, as the next step shows. No part has been sent, so the daemon lists 0 bytes for it.
    const auto id = test::runSync(objects.createMultipartUpload("quitting/large", "tessellarium"));
    EXPECT_EQ(test::runSync(objects.listMultipartUploadedBytes("quitting/large", id, "tessellarium")), 0);

    service->prepareForApplicationTermination();
    std::optional<RenterdServiceError> keep;
    const auto* create =
        asServiceError(test::failureOf([&] {
                           test::runSync(objects.createMultipartUpload("quitting/other", "tessellarium"));
                       }),
                       keep);
    ASSERT_TRUE(create);
    EXPECT_TRUE(create->is(Kind::applicationTerminationInProgress));

    EXPECT_NO_THROW(test::runSync(objects.abortMultipartUpload("quitting/large", id, "tessellarium")));
    // The daemon no longer knows the upload: a second abort finds nothing to close.
    const auto* again =
        asServiceError(test::failureOf([&] {
                           test::runSync(objects.abortMultipartUpload("quitting/large", id, "tessellarium"));
                       }),
                       keep);
    ASSERT_TRUE(again);
    // The response text is optional; the empty fallback turns a missing text into a failed
    // expectation instead of an exception.
    EXPECT_NE(again->responseText().value_or("").find("multipart upload not found"), std::string::npos);
}

// Runs a table of requests under one freeze and sorts them by whether the freeze itself stopped
// them. Other failures do not count as refusals.
TEST_F(ObjectTransferRequests, TransferMutationsAreRefusedUnderTheFreezeWithoutAPermit)
{
    // This object is stored before the freeze so that the later read and DELETE have a target;
    // that it still exists at the end shows the DELETE was not carried out.
    EXPECT_NO_THROW(transfer(put("before", "bytes")));
    freeze = true;

    struct Case {
        std::string name;
        RenterdTransferRequest request;
        // True when the freeze must stop the request, false when it must let it pass, whatever the
        // daemon then answers.
        bool refused;
    };
    auto create = transferRequest("POST", "/api/bus/multipart/create");
    create.uploadData = R"({"bucket":"tessellarium","key":"/multi"})";
    create.contentType = "application/json";
    auto backup = transferRequest("POST", "/api/bus/system/sqlite3/backup");
    // The path doubles as the evidence: had the backup run, this file would exist when the test
    // looks for it at the end.
    backup.uploadData = R"({"database":"main","path":"/tmp/never.sqlite"})";
    backup.contentType = "application/json";
    auto complete = transferRequest("POST", "/api/bus/multipart/complete");
    complete.uploadData = R"({"bucket":"tessellarium","key":"/multi","uploadID":"x","parts":[]})";
    auto abort = transferRequest("POST", "/api/bus/multipart/abort");
    abort.uploadData = R"({"bucket":"tessellarium","key":"/multi","uploadID":"x"})";
    // A POST that only reads. It shows that the method alone does not decide whether the freeze
    // applies.
    auto listParts = transferRequest("POST", "/api/bus/multipart/listparts");
    listParts.uploadData = R"({"bucket":"tessellarium","key":"/multi","uploadID":"x","partNumberMarker":0,"limit":1000})";
    auto remove = transferRequest("DELETE", "/api/worker/object/before?bucket=tessellarium");
    const std::vector<Case> cases{
        {"object PUT", put("frozen", "bytes"), true},
        {"multipart create", create, true},
        {"multipart complete", complete, true},
        {"multipart abort", abort, true},
        {"sqlite3 backup", backup, true},
        {"object DELETE", remove, true},
        {"object read", transferRequest("GET", "/api/bus/object/before?bucket=tessellarium&onlymetadata=true"), false},
        {"part listing", listParts, false},
    };
    for (const auto& c : cases) {
        std::optional<RenterdServiceError> keep;
        const auto* e = asServiceError(test::failureOf([&] { transfer(c.request); }), keep);
        // Both kind and text must match. The part listing names the upload "x", which was not
        // created here, so the daemon may well reject it; that leaves frozen false, which is the
        // expected result for a request that passed the freeze.
        const bool frozen = e && e->is(Kind::databaseMaintenanceFailed) && std::string(e->what()) == kGenericMutation;
        EXPECT_EQ(frozen, c.refused) << c.name;
    }
    freeze = false;
    EXPECT_FALSE(daemonHasObject("frozen"));
    EXPECT_TRUE(daemonHasObject("before"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/never.sqlite"));
}

// The bus's multipart operations send their own transfer requests; they obey the same guard.
TEST_F(ObjectTransferRequests, BusMultipartOperationsAreRefusedUnderTheFreeze)
{
    auto& objects = service->objectTransfer();
    // Created before the freeze so that the abort below concerns an upload the daemon really has,
    // and its refusal can be told from a "not found" answer.
    const auto uploadID = test::runSync(objects.createMultipartUpload("multi", "tessellarium"));
    freeze = true;
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"create", [&] { test::runSync(objects.createMultipartUpload("other", "tessellarium")); }},
        {"abort", [&] { test::runSync(objects.abortMultipartUpload("multi", uploadID, "tessellarium")); }},
    };
    for (const auto& [name, call] : cases) {
        std::optional<RenterdServiceError> keep;
        const auto* e = asServiceError(test::failureOf(call), keep);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_TRUE(e->is(Kind::databaseMaintenanceFailed) && std::string(e->what()) == kGenericMutation) << name;
    }
    freeze = false;
    // The refused abort left the upload in place: it can still be aborted.
    EXPECT_NO_THROW(test::runSync(objects.abortMultipartUpload("multi", uploadID, "tessellarium")));
}

// The permit travels on the request itself. A matching one opens the transfer path during the
// freeze, although the guarded API path refuses a mutation even with a permit.
TEST_F(ObjectTransferRequests, APermitLetsATransferMutationThroughTheFreeze)
{
    auto permit = validPermit();
    freeze = true;
    auto request = put("fresh-installation", "owned bytes");
    request.releasePermit = permit;
    EXPECT_NO_THROW(transfer(request));
    EXPECT_TRUE(daemonHasObject("fresh-installation"));

    // A permit that no longer matches is refused before anything is sent.
    permit.expectedConfirmedRecoveryGeneration = 4;
    auto stale = put("stale-permit", "bytes");
    stale.releasePermit = permit;
    EXPECT_EQ(test::failureTextOf([&] { transfer(stale); }),
              "The Fresh Installation owner-freeze capability did not match.");
    freeze = false;
    EXPECT_FALSE(daemonHasObject("stale-permit"));
}

// Covers the second check of the freeze, made after the daemon has answered: the caller gets an
// error although the object was stored, so this error must not be read as proof that nothing
// changed.
TEST_F(ObjectTransferRequests, AFreezeThatBeginsInFlightWithholdsTheResult)
{
    // The freeze begins once the body has been sent, while the daemon stores the object. The moment is
    // taken from the finalization flag, which is set as the body ends; the stall watchdog itself may
    // never get to run when the daemon answers quickly.
    auto request = put("in-flight", std::string(256 * 1024, 'z'));
    // Without tracking the awaiting flag would not rise, the subscriber would not start the freeze
    // and the upload would simply succeed.
    request.tracksUploadFinalization = true;
    auto subscription = service->liveState.subscribe([this](const RenterdLiveState& s) {
        if (s.isAwaitingUploadFinalization)
            freeze = true;
    });
    std::optional<RenterdServiceError> keep;
    const auto* e = asServiceError(test::failureOf([&] { transfer(request); }), keep);
    ASSERT_TRUE(e);
    // The in-flight text, not the generic one, proves that the request got past the first check
    // and was refused on its result.
    EXPECT_STREQ(e->what(), kInFlightMutation);
    freeze = false;
    EXPECT_TRUE(daemonHasObject("in-flight")); // the daemon applied it; only the result was refused
}

// Sends the same tracked request twice, once to success and once to a 500, and expects the count
// to be back at 0 both times. A count left over after a failure would keep the live state waiting
// for an upload that is no longer running.
TEST_F(ObjectTransferRequests, TrackedUploadsCountOnlyWhileTheyRunAlsoOnFailure)
{
    std::vector<bool> awaiting;
    auto subscription = service->liveState.subscribe(
        [&](const RenterdLiveState& s) { awaiting.push_back(s.isAwaitingUploadFinalization); });

    auto request = put("tracked", std::string(64 * 1024, 't'));
    request.tracksUploadFinalization = true;
    EXPECT_NO_THROW(transfer(request));
    // The stall watchdog is armed with the count; whether it ran before the answer cancelled it
    // depends on the daemon's speed, so only an upper bound holds.
    EXPECT_LE(stallWatchdogs, 1);
    EXPECT_EQ(service->objectTransfer().activeUploadFinalizationCount(), 0);
    // The flag has fallen again by now, so its rise can only be seen in the recorded history; one
    // true among the notifications is enough.
    EXPECT_NE(std::find(awaiting.begin(), awaiting.end(), true), awaiting.end());

    daemon->failRoute("PUT", "/api/worker/object/", 500, "failed to upload object", 1);
    std::optional<RenterdServiceError> keep;
    const auto* e = asServiceError(test::failureOf([&] { transfer(request); }), keep);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->statusCode(), 500);
    EXPECT_EQ(service->objectTransfer().activeUploadFinalizationCount(), 0);
    EXPECT_FALSE(service->liveState.get().isAwaitingUploadFinalization);

    // Without tracking nothing is counted.
    stallWatchdogs = 0;
    awaiting.clear();
    EXPECT_NO_THROW(transfer(put("untracked", "x")));
    EXPECT_EQ(std::find(awaiting.begin(), awaiting.end(), true), awaiting.end());
    EXPECT_EQ(stallWatchdogs, 0);
}

// Sets both a file and bytes in memory on one request and reads the object back through the
// daemon's own client, so the stored content shows which body was sent.
TEST_F(ObjectTransferRequests, AFileBodyIsSentAndWinsOverData)
{
    const auto file = root.path() / "body.bin";
    {
        // The inner block closes the stream, which writes out the buffered text before the
        // transfer opens the file.
        std::ofstream out(file, std::ios::binary);
        out << "from the file";
    }
    auto request = put("file-body", "from memory");
    request.uploadFileURL = file;
    EXPECT_NO_THROW(transfer(request));
    auto read = daemon->get("/api/worker/object/file-body?bucket=tessellarium");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, "from the file");
}

TEST_F(ObjectTransferRequests, TheDaemonLogIsReadFromACursor)
{
    const auto configuration = launchConfiguration();
    // Starting at the current end leaves out what the daemon logged earlier, so the first read
    // finds nothing and answers no text instead of an empty one.
    auto cursor = service->daemonLogEndOffset(configuration);
    EXPECT_EQ(service->readDaemonLogSince(cursor, configuration), std::nullopt);
    daemon->post("/api/test/log", {{"level", "warn"},
                                   {"component", "worker"},
                                   {"message", "failed to upload packed slab"},
                                   {"context", {{"error", "account requires resync"}}}});
    // The read moves the cursor forward in place. It must end at the log's new end, or the next
    // read would return the same lines again.
    const auto text = service->readDaemonLogSince(cursor, configuration);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("failed to upload packed slab"), std::string::npos);
    EXPECT_EQ(cursor, service->daemonLogEndOffset(configuration));
}

TEST(ObjectTransferRoutes, EveryRouteNamesItsSessionAndOnlyReadsPassTheFreeze)
{
    std::size_t transfers = 0;
    for (const auto& route : renterdObjectTransferRoutes()) {
        EXPECT_TRUE(route.method == "GET" || route.method == "POST" || route.method == "PUT" ||
                    route.method == "DELETE")
            << route.pathAndQuery;
        EXPECT_EQ(route.pathAndQuery.substr(0, 5), "/api/");
        // Comparing the two truth values checks both directions: GET and DELETE routes carry no
        // body, and POST and PUT routes must have one.
        EXPECT_EQ(route.body.empty(), route.method == "GET" || route.method == "DELETE") << route.pathAndQuery;
        if (route.session == RenterdRouteSession::transfer)
            ++transfers;
    }
    // A fixed count, so adding or removing a route on the transfer session fails here until the
    // number is changed on purpose.
    EXPECT_EQ(transfers, 11u);

    struct MutationCase {
        const char* method;
        const char* path;
        bool mutates;
    };
    // The near misses matter most: "listparts" is a read but "listpartsx" is not, so the path must
    // match in full and not just by its start. What is not recognised as a read counts as a
    // mutation and is therefore stopped by the freeze.
    for (const auto& c : std::vector<MutationCase>{
             {"GET", "/api/bus/objects/a?bucket=b", false},
             {"PUT", "/api/worker/object/a?bucket=b", true},
             {"POST", "/api/bus/multipart/create", true},
             {"POST", "/api/bus/multipart/listparts", false},
             {"POST", "/api/bus/multipart/listpartsx", true},
             {"POST", "/api/bus/system/sqlite3/backup", true},
             {"DELETE", "/api/worker/object/a", true},
             {"get", "/api/bus/object/a", true}, // methods compare exactly
         })
        EXPECT_EQ(isMutatingRenterdTransferRequest(c.method, c.path), c.mutates) << c.method << " " << c.path;
}
