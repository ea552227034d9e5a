/*
 * Sends requests through the renterd service to a scripted HTTP server and checks both what
 * arrives there and what the caller gets back. The fixture answers by exact target and checks the
 * password first, so a test sets its answers and then calls the service. The tests cover how
 * routes and headers are built, requests prepared ahead or sent behind an upload, the guards
 * before and after sending, time-outs and cancellation, and the typed reads. Service, server, test
 * clock and freeze switch are shared state of the fixture, so tests that run several cases put
 * them back between cases.
 */
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/TaskHandle.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Base64.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdAPIPassword.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace tess;
using namespace std::chrono_literals;
using Kind = RenterdServiceError::Kind;
using test::failureOf;
using test::ScriptedHttpServer;
using test::serviceError;

namespace {

std::string basic(const std::string& password)
{
    // ":" + password in Base64, worked out by hand for the passwords used here.
    if (password.empty())
        return "Basic Og==";
    if (password == "s3cret-password")
        return "Basic OnMzY3JldC1wYXNzd29yZA==";
    // Matches no header the service sends, so a password without an entry here fails the test
    // plainly.
    return "?";
}

struct Answer {
    int status = 200;
    std::string body;
};

// A daemon stand-in: answers by target and refuses a wrong password the way the daemon does.
struct RequestLayer : test::ServiceFixture {
    // The key is the whole target as sent, query and percent escapes included. A target not listed
    // gets 404, which some tests use as a missing object.
    std::map<std::string, Answer> answers;
    std::string expectedAuthorization;

    void SetUp() override
    {
        makeService();
        // Kept apart from the password the tests send, so that one of them can make the daemon
        // expect another.
        expectedAuthorization = basic(password);
        server.setHandler([this](const ScriptedHttpServer::Received& r, const auto& c) {
            // Checked before the target is looked up, so a wrong password gives 401 even for an
            // unknown route. The member is read at every request, so a change to it takes effect
            // at once.
            if (r.header("Authorization") != expectedAuthorization) {
                c->respond(401, "Unauthorized\n");
                return;
            }
            const auto found = answers.find(r.target);
            if (found == answers.end())
                c->respond(404, "not found");
            else
                c->respond(found->second.status, found->second.body);
        });
    }

    // Sends to the scripted server with the fixture's password and no time-out override. Tests
    // that need an override call the service directly.
    QCoro::Task<RenterdDataResponse>
    send(std::string method, std::string route, std::optional<std::string> body = {},
         std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> permit = {},
         std::stop_token token = {})
    {
        return service->sendDaemonRequest(std::move(method), std::move(route), std::move(body), std::nullopt,
                                          address(), password, std::move(permit), token);
    }
};

} // namespace

TEST(DaemonRoutes, NamesArePercentEncodedSoTheyCannotChangeTheRequest)
{
    // One text in three places: as a path component and a query value it loses every reserved
    // character, while an object key keeps its "/" as a separator.
    struct RouteCase {
        std::string text;
        std::string component;
        std::string keyPath;
    };
    // The accented letter is two bytes in UTF-8, C3 A9, and each byte gets its own escape.
    // Letters, digits and - _ . ~ stay as they are.
    for (const auto& c : std::vector<RouteCase>{
             {"plain-Name_1.~", "plain-Name_1.~", "plain-Name_1.~"},
             {"/backups/a b", "%2Fbackups%2Fa%20b", "/backups/a%20b"},
             {"a?b#c&d=e%f+g", "a%3Fb%23c%26d%3De%25f%2Bg", "a%3Fb%23c%26d%3De%25f%2Bg"},
             {"ed25519:ab", "ed25519%3Aab", "ed25519%3Aab"},
             {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
             {"", "", ""},
         }) {
        EXPECT_EQ(renterdPathComponent(c.text), c.component) << c.text;
        EXPECT_EQ(renterdQueryValue(c.text), c.component) << c.text;
        EXPECT_EQ(renterdObjectKeyPath(c.text), c.keyPath) << c.text;
    }
    // The key keeps its hierarchy; a bucket name cannot add a query field.
    EXPECT_EQ(renterdWorkerObjectRoute("backups/a b?x", "my&bucket=other"),
              "/api/worker/object/backups/a%20b%3Fx?bucket=my%26bucket%3Dother");
}

// An object's record is read at the bus's route of its key without the outer "/", every name encoded;
// only the metadata is asked for when the read says so.
TEST(DaemonRoutes, AnObjectsRecordIsReadAtItsKeyWithoutTheOuterSlashes)
{
    // One read of a record: the key as the caller holds it, and the route it has to give.
    struct RecordCase {
        std::string key;
        std::string bucket;
        bool onlyMetadata;
        std::string route;
    };
    // "//backups/a b/" loses its outer slashes and keeps the inner one, giving backups/a%20b. A
    // key of slashes alone becomes empty, and the route then ends at "object/".
    for (const auto& c : std::vector<RecordCase>{
             {"payload_ab12", "tessellarium-backup", true,
              "/api/bus/object/payload_ab12?bucket=tessellarium-backup&onlymetadata=true"},
             {"payload_ab12", "tessellarium-backup", false,
              "/api/bus/object/payload_ab12?bucket=tessellarium-backup"},
             {"//backups/a b/", "b", true, "/api/bus/object/backups/a%20b?bucket=b&onlymetadata=true"},
             {"/a?b#c&d/e%f/", "my&bucket=other", false,
              "/api/bus/object/a%3Fb%23c%26d/e%25f?bucket=my%26bucket%3Dother"},
             {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", true,
              "/api/bus/object/%C3%A9t%C3%A9?bucket=%C3%A9&onlymetadata=true"},
             {"///", "b", false, "/api/bus/object/?bucket=b"},
             // An escape after runs of plain characters, at a run's end and at the text's end.
             {"abcd efgh/ijklmnop?", "bucketname ", false,
              "/api/bus/object/abcd%20efgh/ijklmnop%3F?bucket=bucketname%20"},
             {"abc d", "abcdefg&", true, "/api/bus/object/abc%20d?bucket=abcdefg%26&onlymetadata=true"},
             {"", "", true, "/api/bus/object/?bucket=&onlymetadata=true"},
         }) {
        SCOPED_TRACE(c.key);
        // recordReadRoute trims the key itself, while renterdBusObjectRoute on the next line
        // expects it trimmed already. Both have to give the same route.
        EXPECT_EQ(RenterdObjectTransfer::recordReadRoute(c.key, c.bucket, c.onlyMetadata), c.route);
        EXPECT_EQ(renterdBusObjectRoute(trimmedRenterdObjectKey(c.key), c.bucket, c.onlyMetadata), c.route);
    }
}

TEST_F(RequestLayer, BuilderFormsTheUrlTimeOutAndBasicAuthorization)
{
    const auto request =
        RenterdDaemonClient::makeAuthorizedDaemonRequest("/api/bus/state", "GET", "127.0.0.1:9980", password);
    EXPECT_EQ(request.url, "http://127.0.0.1:9980/api/bus/state");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.timeoutInterval, std::chrono::duration<double>(2));
    EXPECT_EQ(request.header("Authorization"), basic(password));
    EXPECT_EQ(request.headers.size(), 1u);
    // Each request carries the password it was given, whichever one the request before it carried.
    for (const std::string& given : {std::string(), password, password, std::string(), password}) {
        // The run of passwords has a repeat as well as changes in both directions, so a header
        // kept from an earlier request would show.
        const auto made = RenterdDaemonClient::makeAuthorizedDaemonRequest("/x", "GET", "h:1", given);
        EXPECT_EQ(made.header("Authorization"), basic(given)) << given;
        EXPECT_EQ(made.headers.size(), 1u);
    }

    // A space in the port, no address at all, and an IPv6 bracket left open. The error carries the
    // route, not the address.
    for (const char* badAddress : {"127.0.0.1:99 80", "", "[::1"}) {
        const auto failure = serviceError(failureOf([&] {
            (void)RenterdDaemonClient::makeAuthorizedDaemonRequest("/api/bus/state", "GET", badAddress,
                                                                   password);
        }));
        ASSERT_TRUE(failure) << badAddress;
        EXPECT_EQ(failure->kind(), Kind::invalidURL);
        EXPECT_EQ(failure->text(), "/api/bus/state");
    }
}

// A request made earlier (an upload's read-back, or a PUT's head made before its turn) goes only as the
// very request the builder makes of what the call now gives: any other route, method, address,
// password, time-out or header makes it stand aside.
TEST_F(RequestLayer, ARequestMadeEarlierIsTakenOnlyForExactlyTheRequestItIs)
{
    const auto made = RenterdDaemonClient::makeAuthorizedDaemonRequest("/api/bus/object/k?bucket=b", "GET",
                                                                       "127.0.0.1:9980", password);
    const std::string route = "/api/bus/object/k?bucket=b";
    const std::string here = "127.0.0.1:9980";
    struct Case {
        const char* name;
        // An empty function leaves the request as it was made. The expected route, method, address
        // and password are then what differs.
        std::function<void(http::Request&)> change;
        std::string route;
        std::string method;
        std::string address;
        std::string apiPassword;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"the same request", {}, route, "GET", here, password, true},
        {"another route", {}, "/api/bus/object/l?bucket=b", "GET", here, password, false},
        {"a route that only begins the same", {}, route + "&x", "GET", here, password, false},
        {"a shorter route", {}, "/api/bus/object/k?bucket=", "GET", here, password, false},
        {"another method", {}, route, "PUT", here, password, false},
        {"another address", {}, route, "GET", "127.0.0.1:9981", password, false},
        // The same text made of other parts is the same request.
        {"the address's last digit moved into the route",
         {},
         "0" + route,
         "GET",
         "127.0.0.1:998",
         password,
         true},
        {"another password", {}, route, "GET", here, "", false},
        {"another time-out", [](http::Request& r) { r.timeoutInterval = std::chrono::duration<double>(3); },
         route, "GET", here, password, false},
        {"no time-out", [](http::Request& r) { r.timeoutInterval.reset(); }, route, "GET", here, password,
         false},
        {"a header more", [](http::Request& r) { r.setHeader("Content-Type", "application/json"); }, route,
         "GET", here, password, false},
        {"another scheme", [](http::Request& r) { r.url.replace(0, 4, "https"); }, route, "GET", here,
         password, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so that a changed time-out or header does not stay for the next case.
        auto request = made;
        if (c.change)
            c.change(request);
        EXPECT_EQ(RenterdDaemonClient::isAuthorizedDaemonRequest(request, c.route, c.method, c.address,
                                                                 c.apiPassword),
                  c.taken);
        // Whatever it answers, it answers as comparing with the request made afresh would.
        const bool same = request == RenterdDaemonClient::makeAuthorizedDaemonRequest(
                                         c.route, c.method, c.address, c.apiPassword);
        // Ties the quick check to plain equality with a newly built request, so the two cannot
        // drift apart.
        EXPECT_EQ(same, c.taken);
    }
}

// An upload's requests made ahead of its turn (while the file before it is with the daemon) serve only
// that upload, to the address and with the password the last upload used, and only once; making them
// sends nothing.
TEST_F(RequestLayer, AnUploadsRequestsMadeAheadServeOnlyTheUploadTheyWereMadeFor)
{
    auto& transfer = service->objectTransfer();
    const std::string bucket = RenterdObjectTransfer::kBackupBucket;
    const std::string here = address();
    // Before any upload went anywhere there is nothing to make them for.
    transfer.prepareObjectUploadAhead("payload_a", bucket);
    // This take finds nothing, but it does name an address and a password, and from then on
    // requests can be made ahead.
    EXPECT_FALSE(transfer.takeObjectUploadMadeAhead("payload_a", bucket, here, password));

    // One attempt to collect what was made for payload_a. Unless a case says otherwise, nothing is
    // handed over.
    struct Case {
        const char* name;
        std::string key;
        std::string bucket;
        std::string address;
        std::string apiPassword;
        bool served = false;
    };
    // Key, bucket, address and password are changed one at a time, so each is shown to count on
    // its own.
    const std::vector<Case> cases = {
        {"the upload they were made for", "payload_a", bucket, here, password, true},
        {"another key", "payload_b", bucket, here, password},
        {"another bucket", "payload_a", RenterdObjectTransfer::kWarpBucket, here, password},
        {"another address", "payload_a", bucket, "127.0.0.1:1", password},
        {"another password", "payload_a", bucket, here, "another-password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An upload to this daemon went just before.
        (void)transfer.takeObjectUploadMadeAhead("payload_before", bucket, here, password);
        // Has to follow the take above, which is what tells the transfer the address and password
        // to prepare for.
        transfer.prepareObjectUploadAhead("payload_a", bucket);
        auto made = transfer.takeObjectUploadMadeAhead(c.key, c.bucket, c.address, c.apiPassword);
        ASSERT_EQ(made.has_value(), c.served);
        if (made) {
            const auto route = renterdWorkerObjectRoute("payload_a", bucket);
            EXPECT_EQ(made->route, route);
            // What was made ahead must equal the PUT that would be built now, or the upload would
            // differ depending on whether it was prepared.
            EXPECT_EQ(made->request,
                      RenterdDaemonClient::makeAuthorizedDaemonRequest(route, "PUT", here, password));
            // The read that checks the upload afterwards is prepared together with the PUT.
            EXPECT_TRUE(made->readBack);
        }
        // Taken or set aside, it is gone.
        EXPECT_FALSE(transfer.takeObjectUploadMadeAhead("payload_a", bucket, here, password));
    }
    // The next ones are made for where the last upload went, whether or not it found its own made.
    (void)transfer.takeObjectUploadMadeAhead("payload_before", bucket, "127.0.0.1:1", "another-password");
    // Prepared for the other address, so the take on the next line fails. That take still names
    // this server, which is why the second preparation is served.
    transfer.prepareObjectUploadAhead("payload_c", bucket);
    EXPECT_FALSE(transfer.takeObjectUploadMadeAhead("payload_c", bucket, here, password));
    transfer.prepareObjectUploadAhead("payload_c", bucket);
    EXPECT_TRUE(transfer.takeObjectUploadMadeAhead("payload_c", bucket, here, password));
    // Lets anything already queued reach the server, so the empty list really shows that nothing
    // was sent.
    test::drainEventLoop();
    EXPECT_TRUE(server.received().empty());
}

// The record read that rides behind an upload's PUT on its connection answers only the read it was made
// for; any other read goes on its own and gets its own answer.
TEST_F(RequestLayer, AReadRidingBehindAPutAnswersOnlyTheReadItWasMadeFor)
{
    auto& transfer = service->objectTransfer();
    const std::string bucket = RenterdObjectTransfer::kBackupBucket;
    const auto putRoute = renterdWorkerObjectRoute("payload_a", bucket);
    // The metadata-only route, matching the flag given to both the prepared read and the later
    // one.
    const auto recordRoute = [&](const std::string& key) {
        return RenterdObjectTransfer::recordReadRoute(key, bucket, true);
    };
    answers[putRoute] = {200, ""};
    // The two records have different texts, so an answer given to the wrong read is noticed.
    answers[recordRoute("payload_a")] = {200, "record a"};
    answers[recordRoute("payload_b")] = {200, "record b"};
    struct Case {
        const char* name;
        std::string key;
        std::string address;
        std::string text;
        // What the daemon should have received for this case alone, in order.
        std::vector<std::string> targets;
    };
    // For payload_b there are three requests: the read of payload_a had already gone out behind
    // the PUT, and its answer is of no use to another key.
    const std::vector<Case> cases = {
        {"the read it was made for",
         "payload_a",
         address(),
         "record a",
         {putRoute, recordRoute("payload_a")}},
        {"another record",
         "payload_b",
         address(),
         "record b",
         {putRoute, recordRoute("payload_a"), recordRoute("payload_b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps its list over all cases, so each one compares only what came after this
        // count.
        const auto before = server.received().size();
        RenterdTransferRequest request;
        request.path = putRoute;
        request.method = "PUT";
        request.launchConfiguration.httpAddress = address();
        request.apiPassword = password;
        request.uploadBytes =
            std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
        request.contentType = "application/octet-stream";
        auto read = transfer.prepareObjectRecordRead("payload_a", bucket, true, address(), password);
        // The request and this test share the read. It must be attached before sending, and the
        // copy kept here is how the answer is collected afterwards.
        request.followingRead = read;
        const auto answer = test::runSync(transfer.sendRenterdTransferRequest(std::move(request), {}));
        EXPECT_EQ(answer.response.statusCode, 200);
        // Given the read that rode behind the PUT, this takes its answer if the key matches and
        // otherwise sends a request of its own.
        const auto text = test::runSync(
            transfer.readObjectRecordTextOnce(c.key, bucket, true, c.address, password, {}, read));
        EXPECT_EQ(text, c.text);
        read.reset();
        // A request sent late would arrive during this turn, so the targets are read only
        // afterwards.
        test::drainEventLoop();
        const auto received = server.received();
        std::vector<std::string> targets;
        for (auto at = before; at < received.size(); ++at)
            targets.push_back(received[at].target);
        EXPECT_EQ(targets, c.targets);
    }
}

// An upload's read-back takes the answer of the read that rode behind its PUT, read as its record (a
// missing object is none, another failure is thrown with the daemon's text); without such a read, or
// with one already taken, the record is read on its own.
TEST_F(RequestLayer, AnUploadsReadBackIsTheAnswerOfTheReadThatRodeBehindIt)
{
    auto& transfer = service->objectTransfer();
    const std::string bucket = RenterdObjectTransfer::kBackupBucket;
    const auto putRoute = renterdWorkerObjectRoute("payload_a", bucket);
    const auto recordRoute = RenterdObjectTransfer::recordReadRoute("payload_a", bucket, true);
    const std::string record =
        R"({"bucket":"tessellarium","eTag":"e1","health":1,"key":"/payload_a","size":3})";
    answers[putRoute] = {200, ""};
    // How the read-back finds its answer: waiting behind the PUT, not prepared at all, or prepared
    // but used up by an earlier caller.
    enum class Read { rides, none, alreadyTaken };
    struct Case {
        const char* name;
        Answer answer;
        Read read;
        std::optional<std::int64_t> size; // of the record read; none when there is none
        std::optional<int> failedStatus;
        // Counts every read of the record the daemon sees, whether it rode behind the PUT or went
        // alone.
        std::size_t recordReads;
    };
    // The last case expects two reads: the first rode behind the PUT and was used up, so the
    // read-back has to ask again. A 404 is an answer without a record, while a 400 is thrown.
    const std::vector<Case> cases = {
        {"a record that rode behind", {200, record}, Read::rides, 3, std::nullopt, 1},
        {"no record", {404, "object not found"}, Read::rides, std::nullopt, std::nullopt, 1},
        {"a refused read", {400, " bad key\n"}, Read::rides, std::nullopt, 400, 1},
        {"no read behind the upload", {200, record}, Read::none, 3, std::nullopt, 1},
        {"a read taken before", {200, record}, Read::alreadyTaken, 3, std::nullopt, 2},
    };
    // A copy with the address replaced, because the service's own settings do not point at the
    // scripted server.
    auto configuration = service->currentLaunchConfiguration();
    configuration.httpAddress = address();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers[recordRoute] = c.answer;
        const auto before = server.received().size();
        RenterdTransferRequest request;
        request.path = putRoute;
        request.method = "PUT";
        // This test hands the settings over as a shared record, where the one before filled in the
        // request's own copy. The request is sent to the same place either way.
        request.sharedLaunchConfiguration = std::make_shared<const RenterdLaunchConfiguration>(configuration);
        request.apiPassword = password;
        request.uploadBytes =
            std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
        request.contentType = "application/octet-stream";
        // Stays null when no read is prepared, and the read-back is then given null and must go to
        // the daemon itself.
        std::shared_ptr<RenterdPipelinedRead> read;
        if (c.read != Read::none) {
            read = transfer.prepareObjectRecordRead("payload_a", bucket, true, address(), password);
            request.followingRead = read;
        }
        const auto answer = test::runSync(transfer.sendRenterdTransferRequest(std::move(request), {}));
        EXPECT_EQ(answer.response.statusCode, 200);
        // Uses up the answer before the read-back asks for it. An answer serves one reader.
        if (c.read == Read::alreadyTaken)
            EXPECT_EQ(test::runSync(transfer.readObjectRecordTextOnce("payload_a", bucket, true, address(),
                                                                      password, {}, read)),
                      record);
        std::optional<RenterdObjectMetadata> metadata;
        // The error is kept rather than thrown on, so that both outcomes can be compared. The
        // metadata stays empty when the read fails.
        const auto failure = failureOf([&] {
            metadata = test::runSync(
                transfer.readUploadedObjectRecord("payload_a", bucket, configuration, password, read, {}));
        });
        if (c.failedStatus) {
            const auto error = serviceError(failure);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), Kind::httpStatus);
            EXPECT_EQ(error->statusCode(), *c.failedStatus);
            // The daemon sent " bad key" and a line break; the space around the text is trimmed.
            EXPECT_EQ(error->responseText(), "bad key");
        } else {
            ASSERT_FALSE(failure);
            // Stops here when one side has a record and the other has none, before either is
            // opened.
            ASSERT_EQ(metadata.has_value(), c.size.has_value());
            if (metadata)
                EXPECT_EQ(metadata->size, *c.size);
        }
        read.reset();
        test::drainEventLoop();
        const auto received = server.received();
        std::vector<std::string> targets;
        for (auto at = before; at < received.size(); ++at)
            targets.push_back(received[at].target);
        std::vector<std::string> expected{putRoute};
        // The PUT comes first, followed by as many reads of the record as the case allows.
        expected.insert(expected.end(), c.recordReads, recordRoute);
        EXPECT_EQ(targets, expected);
    }
}

TEST_F(RequestLayer, EachReadCarriesTheSettingsAndPasswordAsTheyAreWhenItIsMade)
{
    // The settings and the password are shared between requests while their files stay as they were;
    // a change to either between two requests reaches the second.
    const auto dataDirectory = service->renterdDataDirectory();
    const auto settingsFile = dataDirectory / kRenterdLaunchSettingsFileName;
    const auto passwordFile = dataDirectory / kRenterdPrivateFolderName / kRenterdAPIPasswordFileName;
    ASSERT_EQ(service->currentLaunchConfiguration().httpAddress, "127.0.0.1:9980"); // writes the defaults
    // The folder has to exist before a password file can be written into it, since nothing has
    // asked for a password yet.
    ensureOwnerOnlyDirectory(passwordFile.parent_path());
    struct Step {
        std::string httpAddress;
        std::optional<std::string> password; // written before the request when given
    };
    // The steps set the password, change nothing, change the address alone, blank the password,
    // change both together, and again change nothing.
    const std::vector<Step> steps = {
        {"127.0.0.1:9980", password}, {"127.0.0.1:9980", std::nullopt}, {"127.0.0.1:9981", std::nullopt},
        {"127.0.0.1:9981", ""},       {"127.0.0.1:9980", password},     {"127.0.0.1:9980", std::nullopt},
    };
    // The password now in force, carried over to steps that leave the password file alone.
    std::string written;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.httpAddress + " " + step.password.value_or("(as before)"));
        auto settings = service->currentLaunchConfiguration();
        // The file is left untouched when the address is already right; writing it anyway would
        // spoil the steps meant to change nothing.
        if (settings.httpAddress != step.httpAddress) {
            settings.httpAddress = step.httpAddress;
            writeFileAtomically(settingsFile, encodeLaunchConfiguration(settings));
        }
        if (step.password) {
            // A blank file is no password: the read makes a new one, which the request then carries.
            writeFileAtomically(passwordFile, *step.password, 0600);
            written = *step.password;
        }
        // Taken after the writes, so it is the record the request should use, and the same one
        // should be handed out again below.
        const auto before = service->sharedLaunchConfiguration();
        const auto request = service->objectTransfer().wholeObjectReadRequest("a b", "tessellarium", 30.0);
        EXPECT_EQ(request.url, "http://" + step.httpAddress + "/api/worker/object/a%20b?bucket=tessellarium");
        // Must come after the request. With a blank file, it is the request that makes the
        // password and stores it, so an earlier read would give an empty text.
        const auto expectedPassword = written.empty() ? readWholeFile(passwordFile) : written;
        // A password made by the service has 32 characters; one written by the test keeps its own
        // length.
        ASSERT_EQ(expectedPassword.size(), written.empty() ? 32u : written.size());
        // The user name is empty, so the text encoded starts with the colon. The encoder is used
        // here because a generated password cannot be known beforehand.
        EXPECT_EQ(request.header("Authorization"),
                  "Basic " + encodeBase64(":" + expectedPassword));
        // Remembers a generated password, so that a following step without a new one would expect
        // it again.
        written = expectedPassword;
        // Unchanged files hand out the one record already made.
        EXPECT_EQ(service->sharedLaunchConfiguration(), before);
        EXPECT_EQ(before->httpAddress, step.httpAddress);
    }
}

TEST_F(RequestLayer, TheRequestReachesTheDaemonAsBuilt)
{
    answers["/api/bus/objects/rename"] = {200, ""};
    test::runSync(send("POST", "/api/bus/objects/rename", std::string(R"({"a":1})")));
    answers["/api/bus/state"] = {200, "{}"};
    test::runSync(send("GET", "/api/bus/state"));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, R"({"a":1})");
    // A body brings the JSON content type with it. The GET below has no body and goes without that
    // header.
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_EQ(received[0].header("Authorization"), basic(password));
    EXPECT_EQ(received[1].method, "GET");
    EXPECT_EQ(received[1].header("Content-Type"), "");
    // header() gives empty text for a header that was not sent, so this shows that no Accept is
    // added.
    EXPECT_EQ(received[1].header("Accept"), "");
}

TEST_F(RequestLayer, StatusesOutsideTwoHundredsFailWithTheTrimmedBody)
{
    struct StatusCase {
        int status;
        std::string body;
        bool succeeds;
        // No value stands for a body that is not readable text, which is different from the empty
        // text of an empty body.
        std::optional<std::string> text;
    };
    // 299 is the last status that succeeds and 300 the first after it that fails. The bytes FF FE
    // never occur in UTF-8, so that body gives no text, but the status is still reported.
    for (const auto& c : std::vector<StatusCase>{
             {200, "ok", true, {}},
             {299, "", true, {}},
             {199, "", false, ""}, // an interim status carries no body in HTTP/1.1
             {300, "moved", false, "moved"},
             {404, "   no such bucket\n", false, "no such bucket"},
             {500, "\xFF\xFE broken", false, std::nullopt},
             {500, "", false, ""},
         }) {
        answers["/api/bus/x"] = {c.status, c.body};
        const auto failure = failureOf([&] { test::runSync(send("GET", "/api/bus/x")); });
        if (c.succeeds) {
            EXPECT_FALSE(failure) << c.status;
            continue;
        }
        const auto e = serviceError(failure);
        ASSERT_TRUE(e) << c.status;
        EXPECT_EQ(e->kind(), Kind::httpStatus);
        EXPECT_EQ(e->statusCode(), c.status);
        EXPECT_EQ(e->responseText(), c.text) << c.status;
    }
}

TEST_F(RequestLayer, WrongPasswordIsTheDaemonsAuthenticationError)
{
    // The daemon now expects the empty password, so the fixture's usual one is wrong.
    expectedAuthorization = basic("");
    const auto failure =
        failureOf([&] { test::runSync(service->client().getBusState(address(), password)); });
    ASSERT_TRUE(failure);
    const auto e = serviceError(failure);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->statusCode(), 401);
    EXPECT_EQ(e->responseText(), "Unauthorized");
    // Sending the same password again would be refused again, so this must not count as a passing
    // trouble.
    EXPECT_FALSE(isTransientRenterdFailure(failure));
}

TEST_F(RequestLayer, GuardsRefuseBeforeAnythingIsSent)
{
    struct GuardCase {
        const char* what;
        // Brings the service into the state under test, after the loop has set everything back.
        std::function<void()> arrange;
        std::string method;
        std::function<bool(const std::exception_ptr&)> expected;
    };
    // An empty sentence means that the kind alone decides. An error of another type fails the
    // check instead of ending the test.
    const auto isKind = [](Kind kind, std::string sentence) {
        return [kind, sentence](const std::exception_ptr& error) {
            const auto e = serviceError(error);
            return e && e->kind() == kind && (sentence.empty() || e->what() == sentence);
        };
    };
    // The type behind an exception_ptr can be seen only by throwing it again.
    const auto isCancellation = [](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    const std::vector<GuardCase> cases = {
        {"termination wins over suspension",
         [this] {
             // Both states are set at once, so the kind of the error shows which is looked at
             // first.
             service->prepareForApplicationTermination();
             service->isNetworkSuspendedByInternetPolicy.set(true);
         },
         "GET", isKind(Kind::applicationTerminationInProgress, "")},
        {"suspension", [this] { service->isNetworkSuspendedByInternetPolicy.set(true); }, "GET",
         isCancellation},
        {"freeze refuses a mutation", [this] { freeze = true; }, "PUT",
         isKind(Kind::databaseMaintenanceFailed,
                "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.")},
        {"freeze refuses a delete", [this] { freeze = true; }, "DELETE",
         isKind(Kind::databaseMaintenanceFailed, "")},
    };
    for (const auto& c : cases) {
        makeService(); // termination, once prepared, lasts for the service's life
        service->isNetworkSuspendedByInternetPolicy.set(false);
        // The switch belongs to the fixture and outlives the service, so a new service alone would
        // not clear it.
        freeze = false;
        c.arrange();
        const auto failure =
            failureOf([&] { test::runSync(send(c.method, "/api/bus/x", std::string("{}"))); });
        ASSERT_TRUE(failure) << c.what;
        EXPECT_TRUE(c.expected(failure)) << c.what;
        // Compares two truth values: termination and suspension must look like a cancellation, and
        // the freeze cases must not. The case's name decides which is expected, so a renamed or
        // added freeze case has to keep the word "freeze".
        EXPECT_TRUE(isCancellationLikeError(failure) ==
                    (std::string(c.what).find("freeze") == std::string::npos))
            << c.what;
    }
    // Looks back over all the cases at once: not one of them reached the server.
    EXPECT_TRUE(server.received().empty());

    // Reads pass the freeze.
    freeze = true;
    answers["/api/bus/x"] = {200, "{}"};
    EXPECT_NO_THROW(test::runSync(send("GET", "/api/bus/x")));
}

TEST_F(RequestLayer, MutationAnsweredAfterTheFreezeBeganIsWithheld)
{
    // The request passes the check made before sending, because the freeze is still off then. The
    // check made after the answer is the one that refuses.
    server.setHandler([this](const auto&, const auto& c) {
        freeze = true; // the freeze begins while the daemon works on the change
        c->respond(200, "{}");
    });
    const auto e =
        serviceError(failureOf([&] { test::runSync(send("POST", "/api/bus/x", std::string("{}"))); }));
    ASSERT_TRUE(e);
    // The daemon has answered 200 by now, so this wording, unlike the one for a request refused
    // beforehand, says that the result is withheld.
    EXPECT_STREQ(e->what(),
                 "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.");
}

TEST_F(RequestLayer, PermitsAreVerifiedAndNeedTheProtectedDaemon)
{
    int verifications = 0;
    // The verifier is set for the whole program and refers to the local counter, which is why the
    // test takes it out again at its end.
    setFreshInstallationOwnerMutationAuthorizationVerifier(
        [&](const std::string& nonce, std::int64_t generation) {
            ++verifications;
            if (nonce != std::string(64, 'a') || generation != 3)
                throw std::runtime_error("The Fresh Installation owner-freeze capability did not match.");
        });
    // Agrees with the verifier in both nonce and generation, so the refusal that follows is due to
    // the daemon and not to the permit.
    TessellariumFreshInstallationOwnerFreezeReleasePermit permit{std::string(64, 'a'), 3, std::nullopt};
    answers["/api/bus/x"] = {200, "{}"};

    // No protected daemon runs: the permit alone is not enough.
    const auto unavailable =
        serviceError(failureOf([&] { test::runSync(send("GET", "/api/bus/x", {}, permit)); }));
    ASSERT_TRUE(unavailable);
    EXPECT_STREQ(unavailable->what(),
                 "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");

    // The collaborators are handed over at construction, so a protected daemon that counts as
    // running needs a new service.
    service.reset();
    auto c = collaborators();
    c.isProtectedCheckpointReadDaemonProcessRunning = [] { return true; };
    service = std::make_unique<RenterdService>(settings, true, c);
    freeze = true;
    // Sets up what the permitted read relies on: the launch is authorised, the daemon is marked
    // available, and the live state shows it running and responsive.
    service->protectedCheckpointReadDaemon().authorizeLaunchAfterGuardedTaskQuiescence();
    service->protectedCheckpointReadDaemon().markAvailable(4242);
    service->updateLiveState([](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = true; });
    // Starts the count afresh, so checks made during the refused request above are not counted.
    verifications = 0;
    EXPECT_NO_THROW(test::runSync(send("GET", "/api/bus/x", {}, permit)));
    EXPECT_EQ(verifications, 2); // before and after sending

    // A valid permit does not open the freeze to mutations.
    EXPECT_TRUE(serviceError(
        failureOf([&] { test::runSync(send("POST", "/api/bus/x", std::string("{}"), permit)); })));

    // The verifier accepts generation 3, so 4 makes it throw, and its own sentence must reach the
    // caller.
    permit.expectedConfirmedRecoveryGeneration = 4;
    const auto refused = failureOf([&] { test::runSync(send("GET", "/api/bus/x", {}, permit)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*errorDescriptionUnlessCancelled(refused),
              "The Fresh Installation owner-freeze capability did not match.");
    setFreshInstallationOwnerMutationAuthorizationVerifier({});
}

TEST_F(RequestLayer, SilentDaemonTimesOutAfterTwoSecondsAndALongerOverrideIsKept)
{
    // As long as this holds the connection, the daemon has taken the request but not answered.
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) { held = c; });
    std::exception_ptr failure;
    bool done = false;
    // The coroutine reads its captures from this lambda object after it has suspended, so the
    // lambda has to stay a named local that outlives both runs.
    auto run = [&](std::optional<double> timeout) -> QCoro::Task<void> {
        try {
            co_await service->sendDaemonRequest("POST", "/api/bus/contracts/prune", std::string("{}"),
                                                timeout, address(), password);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    auto first = run(std::nullopt);
    // The clock may move only once the request has arrived; moving it earlier could miss the
    // time-out being measured.
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    // One millisecond short of two seconds. The step of 1 ms below completes them, which fixes the
    // limit exactly without any real waiting.
    timers->advance(1999ms);
    test::drainEvents();
    EXPECT_FALSE(done);
    timers->advance(1ms);
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    EXPECT_TRUE(isTransientURLError(failure));

    // Cleared so that the next wait sees the second request and not the connection left from the
    // first.
    held.reset();
    done = false;
    failure = nullptr; // the first request's time-out must not stand in for the second's outcome
    auto second = run(60.0);
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    // One second short of the 60 given, so the request must still be waiting and can then be
    // answered normally.
    timers->advance(59s); // far beyond the session's 4 s in all
    test::drainEvents();
    EXPECT_FALSE(done);
    held->respond(200, "{}");
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    EXPECT_FALSE(failure) << "the second request should have succeeded";
}

TEST_F(RequestLayer, CancellingTheCallerEndsTheRequestWithTheCancelledUrlError)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) { held = c; });
    std::stop_source stop;
    std::exception_ptr failure;
    bool done = false;
    // Records both the end and the error, since the test watches from outside and never awaits
    // this task.
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await send("GET", "/api/bus/state", {}, {}, stop.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    auto task = run();
    ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
    // Asked for only after the daemon has the request, so this ends one that is truly waiting.
    stop.request_stop();
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    EXPECT_TRUE(isCancellationLikeError(failure));
    // A cancellation gives no description, so there is nothing to show a user as a failure.
    EXPECT_EQ(errorDescriptionUnlessCancelled(failure), std::nullopt);

    // Already cancelled before the call: nothing reaches the daemon.
    const auto before = server.received().size();
    // This token is stopped before send is called, which tests the check made before anything goes
    // out.
    std::stop_source early;
    early.request_stop();
    EXPECT_TRUE(isCancellationLikeError(
        failureOf([&] { test::runSync(send("GET", "/api/bus/state", {}, {}, early.get_token())); })));
    test::drainEvents();
    EXPECT_EQ(server.received().size(), before);
}

// A request the daemon never answers must not keep its caller's frame suspended once the caller's
// task is cancelled or the service goes: an owner that cancels its tasks in its destructor gives the
// event loop no later turn, so the frame has to unwind before the cancel or the destruction returns.
TEST_F(RequestLayer, AWaitingRequestUnwindsAtOnceWhenItsTaskIsCancelledOrTheServiceGoes)
{
    struct Case {
        const char* name;
        // When false, the request gets a token that is never stopped, so only the end of the
        // service can release it.
        bool passesTheTasksToken;
        std::function<void(TaskHandle<void>&)> end;
    };
    const std::vector<Case> cases = {
        {"the waiting task is cancelled", true, [](TaskHandle<void>& task) { task.cancel(); }},
        {"the service is destroyed", false, [this](TaskHandle<void>&) { service.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may have destroyed the service, so the cases do not depend on their order.
        if (!service)
            makeService();
        std::shared_ptr<ScriptedHttpServer::Connection> held;
        server.setHandler([&](const auto&, const auto& connection) { held = connection; });
        std::exception_ptr failure;
        bool ranToItsEnd = false;
        auto task = TaskHandle<void>::start([&](std::stop_token token) -> QCoro::Task<void> {
            // Named first: GCC 12 destroys a temporary made inside a co_await expression twice.
            const std::stop_token requestToken = c.passesTheTasksToken ? token : std::stop_token{};
            try {
                // Held in a named local for the same reason as the token above: the await then
                // uses no temporary.
                auto sending = send("GET", "/api/bus/contracts", {}, {}, requestToken);
                co_await sending;
            } catch (...) {
                failure = std::current_exception();
            }
            // Set after the catch, so it shows that the coroutine has run through and is not
            // merely marked as stopped.
            ranToItsEnd = true;
        });
        // The request must be with the daemon first; ending it earlier would not test a frame that
        // waits.
        ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
        c.end(task);
        // No event is run between the end and these checks.
        EXPECT_TRUE(ranToItsEnd);
        EXPECT_TRUE(isCancellationLikeError(failure));
        held.reset();
        // Works off what the ended request left in the event loop before the next case puts in its
        // own handler.
        test::drainEvents();
    }
}

TEST_F(RequestLayer, EveryTypedReadDecodesTheDaemonsAnswer)
{
    // The targets are spelt as the daemon must receive them, so a wrongly encoded name gets 404
    // and its read fails: "fc/01?" has to arrive as fc%2F01%3F, and "tessellarium&x" as
    // tessellarium%26x.
    answers = {
        {"/api/bus/state",
         {200, R"({"startTime":"2025-03-01T10:15:30Z","network":"mainnet","version":"v2.9.3","commit":"abc",)"
               R"("os":"linux","buildTime":"2025-01-01T00:00:00Z","explorer":{"enabled":false}})"}},
        {"/api/bus/consensus/state",
         {200,
          R"({"blockHeight":18446744073709551615,"lastBlockTime":"2025-03-01T10:15:30Z","synced":true})"}},
        {"/api/bus/wallet",
         {200,
          R"({"spendable":"123456789012345678901234567890","confirmed":"1","unconfirmed":"0","immature":"0",)"
          R"("address":"addr","scanHeight":42})"}},
        {"/api/bus/contracts?filtermode=active",
         {200,
          R"([{"id":"fc01","hostKey":"ed25519:aa","proofHeight":0,"revisionHeight":1,"revisionNumber":"3",)"
          R"("size":4194304,"startHeight":10,"state":"active","usability":"good","windowStart":100,"windowEnd":244,)"
          R"("contractPrice":"1","initialRenterFunds":"1","spending":{"deletions":"0","fundAccount":"5",)"
          R"("sectorRoots":"7","uploads":"9"},"v2":true}])"}},
        {"/api/bus/contracts/prunable",
         {200, R"({"contracts":[{"id":"c1","prunable":4,"size":9}],"totalPrunable":4,"totalSize":9})"}},
        {"/api/bus/contract/fc%2F01%3F/revision", {200, R"({"size":5,"capacity":8,"revisionNumber":"2"})"}},
        {"/api/bus/host/ed25519%3Aaa%23x",
         {200,
          R"({"publicKey":"ed25519:aa","settings":{"storagePrice":"100"},"checks":{"gougingBreakdown":)"
          R"({"downloadErr":"","gougingErr":"","pruneErr":"","uploadErr":""},"usabilityBreakdown":{"blocked":false,)"
          R"("offline":false,"lowMaxDuration":false,"lowScore":false,"redundantIP":false,"gouging":false,)"
          R"("notAcceptingContracts":false,"notAnnounced":false,"notCompletingScan":false},"score":1,"usable":true}})"}},
        {"/api/bus/settings/upload", {200, "null"}},
        {"/api/bus/params/upload",
         {200,
          R"({"CurrentHeight":5,"UploadPacking":true,"RedundancySettings":{"minShards":10,"totalShards":30}})"}},
        {"/api/bus/stats/objects?bucket=tessellarium%26x",
         {200, R"({"numObjects":3,"numUnfinishedObjects":0,"minHealth":1,"totalObjectsSize":10,)"
               R"("totalUnfinishedObjectsSize":0,"totalSectorsSize":125829120,"totalUploadedSize":5})"}},
        {"/api/bus/slabbuffers",
         {200, R"([{"complete":true,"filename":"10-30-ab","size":1,"maxSize":2,"locked":false}])"}},
        {"/api/autopilot/state",
         {200, R"({"enabled":true,"migrating":false,"pruning":true,"scanning":false,"uptimeMs":5})"}},
        {"/api/worker/stats/uploads",
         {200, R"({"avgUploadSpeedMbps":12.5,"healthyUploaders":2,"numUploaders":3})"}},
        {"/api/worker/stats/downloads", {200, R"({"numDownloaders":4})"}},
        {"/api/worker/settings/bandwidth", {200, R"({"downloadBytesTransferred":18446744073709551615})"}},
        {"/api/worker/accounts",
         {200, R"([{"id":"a1","balance":1000000000000000000000000,"requiresSync":true}])"}},
        {"/api/bus/autopilot", {200, R"({"enabled":true,"contracts":{"prune":false}})"}},
    };
    const auto a = address();
    const auto& p = password;
    auto& s = service->client();
    EXPECT_EQ(test::runSync(s.getBusState(a, p)).version, "v2.9.3");
    // The largest unsigned 64-bit number, which a signed integer or a double could not hold
    // exactly.
    EXPECT_EQ(test::runSync(s.getConsensusState(a, p)).blockHeight, 18446744073709551615ull);
    EXPECT_EQ(test::runSync(s.getWalletState(a, p)).spendable, "123456789012345678901234567890");
    EXPECT_EQ(test::runSync(s.getContracts(a, p)).at(0).id, "fc01");
    EXPECT_EQ(test::runSync(s.getPrunableContracts(a, p)).totalPrunable, 4u);
    EXPECT_NO_THROW(test::runSync(s.getContractRevision("fc/01?", a, p)));
    EXPECT_EQ(test::runSync(s.getHost("ed25519:aa#x", a, p)).storagePrice(),
              std::optional<std::string>("100"));
    // The daemon's null means that there are no settings. The optional read gives nullopt, while
    // the plain read of the same answer below throws.
    EXPECT_EQ(test::runSync(s.getOptionalUploadSettings(a, p)), std::nullopt);
    EXPECT_TRUE(failureOf([&] {
        test::runSync(s.getUploadSettings(RenterdDaemonClient::UploadSettingsRoute::settings, a, p));
    }));
    // The params route wraps the redundancy settings in a larger object with capitalised names,
    // and the caller gets the same type as from the settings route.
    EXPECT_EQ(test::runSync(s.getUploadSettings(RenterdDaemonClient::UploadSettingsRoute::params, a, p))
                  .redundancy.totalShards,
              30);
    EXPECT_EQ(test::runSync(s.getBucketObjectStats("tessellarium&x", a, p)).numObjects, 3u);
    EXPECT_EQ(test::runSync(s.getSlabBuffers(a, p)).size(), 1u);
    EXPECT_TRUE(test::runSync(s.getAutopilotState(a, p)).pruning);
    EXPECT_EQ(test::runSync(s.getWorkerUploadStats(a, p)).healthyUploaders, 2);
    EXPECT_EQ(test::runSync(s.getWorkerDownloadStats(a, p)).numDownloaders, 4);
    EXPECT_EQ(test::runSync(s.getBandwidthSettings(a, p)).downloadBytesTransferred, 18446744073709551615ull);
    // The daemon sends this balance as a bare number of 25 digits, too large for 64 bits, so it
    // has to be kept digit by digit as text.
    EXPECT_EQ(test::runSync(s.getWorkerAccounts(a, p)).at(0).balance,
              std::optional<std::string>("1000000000000000000000000"));
    // The raw read returns the daemon's bytes as they are, without parsing or reordering them.
    EXPECT_EQ(test::runSync(s.getData(a, p)), R"({"enabled":true,"contracts":{"prune":false}})");

    // An empty 200 gives empty bytes to the raw read and a decoding failure to every typed one.
    answers["/api/bus/autopilot"] = {200, ""};
    answers["/api/bus/settings/upload"] = {200, ""};
    answers["/api/bus/state"] = {200, ""};
    EXPECT_EQ(test::runSync(s.getData(a, p)), "");
    // An empty body is not the same as null: even the optional read, which accepts null, fails on
    // it.
    EXPECT_TRUE(failureOf([&] { test::runSync(s.getOptionalUploadSettings(a, p)); }));
    EXPECT_TRUE(failureOf([&] { test::runSync(s.getBusState(a, p)); }));
}

TEST_F(RequestLayer, EnsureBucketCreatesOnlyAMissingBucket)
{
    answers["/api/bus/bucket/tessellarium-warped"] = {200, R"({"name":"tessellarium-warped"})"};
    answers["/api/bus/buckets"] = {200, ""};
    test::runSync(service->ensureBucket("tessellarium-warped", address(), password));
    // The bucket was found, so the lookup is the only request and nothing is created.
    EXPECT_EQ(server.received().size(), 1u);

    answers.erase("/api/bus/bucket/tessellarium-warped");
    test::runSync(service->ensureBucket("tessellarium-warped", address(), password));
    const auto received = server.received();
    // One request from before, then a lookup answered with 404 because its answer was erased, then
    // the creation.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].target, "/api/bus/buckets");
    EXPECT_EQ(received[2].body, R"({"name":"tessellarium-warped"})");

    // The creation route would still answer 200, so the 500 seen by the caller is that of the
    // lookup. An error other than a missing bucket is passed on.
    answers["/api/bus/bucket/b"] = {500, "database is locked"};
    const auto e =
        serviceError(failureOf([&] { test::runSync(service->ensureBucket("b", address(), password)); }));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->statusCode(), 500);
}
