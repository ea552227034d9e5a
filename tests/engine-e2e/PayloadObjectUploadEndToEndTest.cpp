/*
 * Runs uploadQueuedTransfer against a local daemon process and checks both what the daemon then
 * holds and which error comes out. One fixture writes source files, builds queued uploads and
 * reads stored objects back over the worker route. A second fixture derives from it and records
 * the moments of each PUT and each metadata read, so that tests can assert their order. Failing
 * answers come from route hooks armed on the daemon just before the upload that is meant to meet
 * them. Elapsed times are compared for equality, which relies on the automatic clock that
 * tess::now follows.
 */
#include "engine/publication/BackupEnginePayloadObjectUpload.h"

#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/ExchangeObservers.h"
#include "tests/support/Failures.h"

#include <csignal>
#include <fstream>

using namespace tess;

namespace {

struct PayloadObjectUploadAgainstLocalDaemon : test::ObjectTransferFixture {
    void SetUp() override
    {
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        // Its tests measure the time their pauses take on the automatic clock.
        settleContractCapacityVerification();
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& bytes)
    {
        const auto file = root.path() / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before its path is handed to an upload. Binary mode keeps them unchanged.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    // Takes the key without its leading slash. An empty result covers both no answer and any
    // status other than 200.
    std::optional<std::string> storedBytes(const std::string& key)
    {
        auto answer = daemon->get("/api/worker/object" + renterdObjectKeyPath("/" + key) + "?bucket=tessellarium");
        if (!answer || answer->status != 200)
            return std::nullopt;
        return answer->body;
    }

    // The size is passed apart from the file. The key is fixed because the route hooks and the
    // record route below spell it out.
    BackupEngineQueuedUpload queued(const std::filesystem::path& file, std::int64_t size)
    {
        BackupEngineQueuedUpload upload;
        upload.sourcePath = file.string();
        upload.fileURL = file;
        upload.payloadKey = "payload_whole";
        upload.size = size;
        return upload;
    }
};

TEST_F(PayloadObjectUploadAgainstLocalDaemon, AWholePayloadIsStoredUnderItsExactKey)
{
    const std::string bytes = "prepared payload bytes";
    const auto file = writeFile("prepared", bytes);
    auto upload = queued(file, static_cast<std::int64_t>(bytes.size()));
    auto transfer = queuedUploadTransfers(upload).front();
    // Reserved characters in a key name that object and nothing else.
    transfer.payloadKey = "/payload a?b#c&d%e/";
    std::vector<std::int64_t> reported;
    test::runSync(uploadQueuedTransfer(*service, transfer, upload, file, static_cast<std::int64_t>(bytes.size()), 2,
                                       3, [&reported](std::int64_t sent, std::int64_t, double) {
                                           reported.push_back(sent);
                                       }));
    EXPECT_EQ(storedBytes("payload a?b#c&d%e"), bytes);
    // Had the question mark gone out unescaped, the path would have ended before it and the bytes
    // would have landed under this shorter key.
    EXPECT_FALSE(storedBytes("payload a"));
    // Checks that progress was reported at all, not the values.
    EXPECT_FALSE(reported.empty());
    EXPECT_EQ(service->objectTransfer().durableBackupUploadSessionDepth(), 0);
}

TEST_F(PayloadObjectUploadAgainstLocalDaemon, APartSendsItsStretchOfTheSourceFile)
{
    // The letters repeat every 26 bytes, and 1000 is no multiple of 26, so each part starts
    // differently: offset 0 with 'a', offset 1000 with 'm' (1000 % 26 = 12), offset 2000 with 'y'.
    // A part read from another part's offset would not compare equal.
    std::string source(3000, '\0');
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>('a' + i % 26);
    const auto file = writeFile("source", source);
    auto upload = queued(file, 3000);
    // Each part gives its key, its offset in the source and its length. Together the three cover
    // the 3000 bytes without gap or overlap.
    upload.payloadParts = {{"payload_whole_part_000001", 0, 1000, std::nullopt},
                           {"payload_whole_part_000002", 1000, 1000, std::nullopt},
                           {"payload_whole_part_000003", 2000, 1000, std::nullopt}};
    const auto transfers = queuedUploadTransfers(upload);
    // A part is never the prepared payload: no upload file is needed.
    test::runSync(uploadQueuedTransfer(*service, transfers[1], upload, std::nullopt, 1000, 2, 3, {}));
    EXPECT_EQ(storedBytes("payload_whole_part_000002"), source.substr(1000, 1000));
    // Only the one transfer passed in is sent; its sibling parts stay absent.
    EXPECT_FALSE(storedBytes("payload_whole_part_000001"));
}

TEST_F(PayloadObjectUploadAgainstLocalDaemon, FailuresCarryTheDaemonsAnswerAndEndTheSession)
{
    const auto file = writeFile("prepared", "abcd");
    auto upload = queued(file, 4);
    const auto transfer = queuedUploadTransfers(upload).front();

    // The hook serves one request and is then used up, so the next upload meets only what is armed
    // after it. The padded text shows that the error carries the body trimmed.
    daemon->failRoute("PUT", "/api/worker/object/payload_whole", 500, "  refused \n", 1);
    const auto refused = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(uploadQueuedTransfer(*service, transfer, upload, file, 4, 2, 3, {})); }));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode(), 500);
    EXPECT_EQ(refused->responseText(), "refused");

    // A 201 is a success status in HTTP, yet the upload treats it as a failure. Its empty body
    // becomes an absent response text, not an empty string.
    daemon->failRoute("PUT", "/api/worker/object/payload_whole", 201, "", 1);
    const auto created = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(uploadQueuedTransfer(*service, transfer, upload, file, 4, 2, 3, {})); }));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->statusCode(), 201);
    EXPECT_FALSE(created->responseText());

    // The daemon stores 4 bytes; a stored size of 5 never matches: ten reads, nine pauses of 0.5 s.
    const auto start = tess::now();
    // Here the PUT itself passes and the object is stored; the failure comes from the read-back,
    // hence an invalid response and no refused status.
    const auto mismatch = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(uploadQueuedTransfer(*service, transfer, upload, file, 5, 2, 3, {})); }));
    ASSERT_TRUE(mismatch);
    EXPECT_TRUE(mismatch->is(RenterdServiceError::Kind::invalidResponse));
    EXPECT_EQ(tess::now() - start, std::chrono::milliseconds(4500));
    // Checked after three failed uploads in a row, so a session left open by any of them would
    // show here.
    EXPECT_EQ(service->objectTransfer().durableBackupUploadSessionDepth(), 0);

    // A network suspended by the internet policy sends nothing.
    service->isNetworkSuspendedByInternetPolicy.set(true);
    auto unsent = transfer;
    // A fresh key is needed because the size mismatch above did store payload_whole, and looking
    // that up would find the earlier object.
    unsent.payloadKey = "never_sent";
    const auto suspended = test::failureOf(
        [&] { test::runSync(uploadQueuedTransfer(*service, unsent, upload, file, 4, 2, 3, {})); });
    ASSERT_NE(suspended, nullptr);
    // The durable session or the request itself refuses; either way nothing reaches the worker.
    service->isNetworkSuspendedByInternetPolicy.set(false);
    EXPECT_FALSE(storedBytes("never_sent"));
}

// The read-back of a payload's record goes on the PUT's own connection behind its body, and is judged
// only after the PUT's answer passed.
struct PayloadReadBackAgainstLocalDaemon : PayloadObjectUploadAgainstLocalDaemon {
    // This is the bus route of the object's metadata. storedBytes reads the worker route instead,
    // so its GET is not counted among the moments.
    static constexpr const char* kRecordRoute = "/api/bus/object/payload_whole";
    // Each exchange's moments in order, as "sending PUT", "answered GET", ...
    std::vector<std::string> moments;
    // Optional; runs inside the observer, after the moment has been recorded.
    std::function<void(http::ExchangeMoment, const http::Request&)> atMoment;
    // Declared after moments and atMoment because its callback uses both: members are destroyed in
    // reverse order, so the observation goes first.
    test::ExchangeObservation observation{[this](http::ExchangeMoment moment, const http::Request& request) {
        const bool put =
            request.method == "PUT" && request.url.find("/api/worker/object/") != std::string::npos;
        const bool record = request.url.find(kRecordRoute) != std::string::npos;
        if (!put && !record)
            return;
        const char* name = moment == http::ExchangeMoment::sending    ? "sending "
                           : moment == http::ExchangeMoment::answered ? "answered "
                                                                      : "ended ";
        moments.push_back(name + request.method);
        if (atMoment)
            atMoment(moment, request);
    }};

    // Index of the first such moment. A missing one yields moments.size(), which sorts after every
    // recorded moment, so a less-than check proves nothing about its right-hand side being
    // present.
    std::ptrdiff_t at(const std::string& moment) const
    {
        return std::find(moments.begin(), moments.end(), moment) - moments.begin();
    }
    std::ptrdiff_t count(const std::string& moment) const
    {
        return std::count(moments.begin(), moments.end(), moment);
    }

    void uploadFour()
    {
        const auto file = writeFile("prepared", "abcd");
        auto upload = queued(file, 4);
        test::runSync(
            uploadQueuedTransfer(*service, queuedUploadTransfers(upload).front(), upload, file, 4, 2, 3, {}));
    }
    // The file is written outside failureOf, so only an exception from the upload steps is taken
    // as the result.
    std::exception_ptr failureOfUploadingFour()
    {
        const auto file = writeFile("prepared", "abcd");
        auto upload = queued(file, 4);
        return test::failureOf([&] {
            test::runSync(uploadQueuedTransfer(*service, queuedUploadTransfers(upload).front(), upload, file,
                                               4, 2, 3, {}));
        });
    }
};

TEST_F(PayloadReadBackAgainstLocalDaemon, TheReadBackLeavesBehindThePutBeforeItsAnswerAndIsReadOnce)
{
    uploadFour();
    EXPECT_EQ(storedBytes("payload_whole"), "abcd");
    ASSERT_EQ(count("sending PUT"), 1) << ::testing::PrintToString(moments);
    EXPECT_EQ(count("sending GET"), 1) << ::testing::PrintToString(moments);
    EXPECT_EQ(count("answered GET"), 1) << ::testing::PrintToString(moments);
    EXPECT_LT(at("sending GET"), at("answered PUT")) << "the read went before the PUT was answered";
    // This also proves that the PUT's answer was recorded: if missing, its index would be the
    // list's size and could not be less than any other.
    EXPECT_LT(at("answered PUT"), at("answered GET"));
}

TEST_F(PayloadReadBackAgainstLocalDaemon, AFailedPutNeverPassesOnTheReadBackOfAnEarlierCopy)
{
    // The object is there already with the size the next PUT announces: a read-back taken as proof
    // would pass every one of these.
    uploadFour();
    struct Case {
        int status;
        std::string text;
    };
    for (const auto& c : {Case{500, "refused"}, Case{503, "busy"}, Case{201, ""}, Case{404, "no bucket"}}) {
        SCOPED_TRACE(c.status);
        // Moments pile up over the whole test, so each case starts from an empty list.
        moments.clear();
        daemon->failRoute("PUT", "/api/worker/object/payload_whole", c.status, c.text, 1);
        const auto failure = failureOfUploadingFour();
        const auto error = test::errorOf<RenterdServiceError>(failure);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->statusCode(), c.status);
        // Only the answered moment is ruled out, since the read may already have been sent behind
        // the PUT when the refusal arrives.
        EXPECT_EQ(count("answered GET"), 0) << ::testing::PrintToString(moments);
        EXPECT_EQ(service->objectTransfer().durableBackupUploadSessionDepth(), 0);
    }
    // And the next upload passes as before.
    moments.clear();
    uploadFour();
    EXPECT_EQ(count("answered GET"), 1);
}

TEST_F(PayloadReadBackAgainstLocalDaemon, AReadBackThatReportsAnotherSizeIsReadAgainAfterItsPause)
{
    uploadFour();
    // The real record is fetched and only its size changed, so the size is the one thing the
    // read-back can object to. This has to happen before the hook is armed, or this GET would use
    // up one of its two answers.
    auto record = daemon->get(std::string(kRecordRoute) + "?bucket=tessellarium&onlymetadata=true");
    ASSERT_TRUE(record);
    ASSERT_EQ(record->status, 200);
    auto other = test::LocalDaemonProcess::Json::parse(record->body);
    ASSERT_EQ(other.at("size"), 4);
    other["size"] = 3;
    // The pipelined read and the first read after a pause see another size; the third passes.
    daemon->failRoute("GET", kRecordRoute, 200, other.dump(), 2);
    moments.clear();
    const auto start = tess::now();
    uploadFour();
    // The pipelined read sees 3, pause, the second read sees 3, pause, the third sees 4: two
    // pauses of 500 ms make 1000 ms.
    EXPECT_EQ(tess::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(count("answered GET"), 3);
    // Both altered answers were consumed.
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
}

TEST_F(PayloadReadBackAgainstLocalDaemon, ADaemonThatAnswersThePutAndThenStopsFailsTheUpload)
{
    uploadFour();
    // The daemon holds the read-back and is killed as soon as the PUT's answer is in.
    auto hook = daemon->client()->Post(
        "/api/test/routes", R"({"method":"GET","path":"/api/bus/object/payload_whole","action":"stall"})",
        "application/json");
    ASSERT_TRUE(hook);
    ASSERT_EQ(hook->status, 200);
    moments.clear();
    // Set only now, so the first upload's answered PUT does not kill the daemon. SIGKILL cannot be
    // caught, which leaves the daemon no chance to finish the held answer.
    atMoment = [this](http::ExchangeMoment moment, const http::Request& request) {
        if (moment == http::ExchangeMoment::answered && request.method == "PUT")
            ::kill(daemon->pid(), SIGKILL);
    };
    const auto failure = failureOfUploadingFour();
    atMoment = nullptr;
    ASSERT_NE(failure, nullptr);
    // The PUT was answered, but without a read-back the upload still fails, and with a failure
    // classed as transient.
    EXPECT_TRUE(isTransientRenterdFailure(failure));
    EXPECT_EQ(count("answered GET"), 0) << ::testing::PrintToString(moments);
    // One recovery and one more read, as for any read-back that fails in passing.
    EXPECT_EQ(readRecoveries, 1);
    EXPECT_EQ(service->objectTransfer().durableBackupUploadSessionDepth(), 0);
}

} // namespace
