// The object operations against the local daemon: deletion, whole-object reads, the first-byte probe,
// downloads renamed into place, the bus's multipart uploads with their verification, required-object
// checks and the immutable upload that puts back the upload settings it found.

#include "core/runtime/Cancellation.h"
#include "core/runtime/TaskHandle.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/base/Paths.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdBackedObjectRecords.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/FoundObjectKeys.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestDaemonListener.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <variant>

#include <cstdlib>
#include <fstream>

using namespace tess;
using namespace std::chrono_literals;

namespace {

const std::string kBucket = "tessellarium";

std::string objectBytes(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    return bytes;
}

std::string md5Hex(const std::string& bytes)
{
    return crypto::lowerHex(crypto::md5(std::string_view(bytes)));
}

// The leftovers of downloads in a folder.
std::vector<std::string> temporaryDownloads(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder))
        if (item.path().filename().string().rfind(".tessellarium-download-", 0) == 0)
            names.push_back(item.path().filename().string());
    return names;
}

template <class F> std::exception_ptr failureOfTask(F run)
{
    return test::failureOf(std::move(run));
}

// The service error of that kind inside the failure, none for anything else.
std::optional<RenterdServiceError> serviceError(const std::exception_ptr& failure, RenterdServiceError::Kind kind)
{
    auto error = test::errorOf<RenterdServiceError>(failure);
    if (error && !error->is(kind))
        return std::nullopt;
    return error;
}

bool isCancellation(const std::exception_ptr& failure)
{
    return test::errorOf<CancellationError>(failure).has_value();
}

class ObjectOperations : public ::testing::Test {
protected:
    test::TemporaryDirectory home;
    std::optional<test::ScopedEnvironmentVariable> homeVariable;
    std::optional<VirtualClock::Install> clock;
    test::MemorySettings settings;
    bool freeze = false;
    int cacheInvalidations = 0;
    int stallWatchers = 0;
    std::vector<std::string> pruningReasons;
    std::vector<std::pair<std::string, std::string>> log; // (kind, message)
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<test::LocalDaemonProcess> daemon;
    RenterdLaunchConfiguration configuration;
    std::string password;

    // How the fixture's clock moves; a test whose requests are in flight while time must stand still
    // takes the manual one (see ObjectOperationsOnAStillClock).
    VirtualClock::Mode clockMode = VirtualClock::Mode::automatic;

    void SetUp() override
    {
        homeVariable.emplace("TESSELLARIUM_HOME", home.path().c_str());
        clock.emplace(clockMode);
        RenterdService::Collaborators c;
        // The test's own daemon listens on the configured address.
        c.isDaemonListener = tess::test::listenerIsATestDaemon;
        c.ownerFreezeIsActive = [this] { return freeze; };
        c.applicationSupportDirectory = [this] {
            return makeRenterdSharedFolder(home.path() / "Application Support");
        };
        c.appendActivityLogEntry = [this](const std::string&, const std::string& kind, const std::string& message) {
            log.emplace_back(kind, message);
        };
        c.invalidateStorageUsageCaches = [this] { ++cacheInvalidations; };
        // The stall watcher's pauses would race the automatic clock past the uploads' time-outs.
        c.uploadFinalizationStallRecovery = [this](RenterdLaunchConfiguration, std::uint64_t, std::stop_token) -> QCoro::Task<void> {
            ++stallWatchers;
            co_return;
        };
        c.requestWorthwhilePruning = [this](const std::string& reason) { pruningReasons.push_back(reason); };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        configuration = service->currentLaunchConfiguration();
        password = service->localAPIPassword(configuration);

        auto daemonSettings = test::LocalDaemonProcess::Settings::in(home.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemonSettings.password = password;
        daemon = std::make_unique<test::LocalDaemonProcess>(daemonSettings);
        configuration.httpAddress = daemon->address();
        // A completed setup records its wallet address; under the owner freeze the configuration is
        // only read, and only a complete one is usable.
        configuration.generatedWalletAddress = daemon->getJson("/api/bus/wallet")["address"].get<std::string>();
        configuration = service->persistLaunchConfiguration(configuration);
        ASSERT_EQ(service->currentLaunchConfiguration().httpAddress, daemon->address());
        ASSERT_EQ(service->localAPIPassword(service->currentLaunchConfiguration()), password);
        daemon->prepareForUploads(kBucket);
    }

    void TearDown() override
    {
        daemon.reset();
        service.reset();
        // Work the service started may still wait on a cancelled request; it ends once the loop has
        // turned.
        test::drainEventLoop();
        clock.reset();
        homeVariable.reset();
    }

    RenterdObjectTransfer& transfer() { return service->objectTransfer(); }

    // Lets a live-state refresh that a finished step started run to its end, with the check of the
    // contracts' paid capacity that a refresh may start: that check reads in the background on the same
    // clock and ends with a refresh of its own, which would read the upload settings in the middle of a
    // later step.
    void settleLiveStateRefresh()
    {
        const auto busy = [this] {
            const auto& refresher = service->liveStateRefresher();
            return refresher.isRefreshingLiveState() || refresher.isContractCapacityRefreshRunning();
        };
        if (clockMode == VirtualClock::Mode::manual) {
            // The work sleeps on the clock, which moves here only: to its next wake each time the work
            // waits on nothing else (a request in flight ends by its answer or, once the clock reaches
            // it, by its time-out, as a jump of the clock ends it).
            test::drainEventLoop();
            while (busy()) {
                test::driveEventLoopUntil([&] { return !busy() || (*clock)->pendingWakes() > 0; });
                test::drainEventLoop();
                if (busy())
                    (*clock)->wakeNext();
                test::drainEventLoop();
            }
            return;
        }
        do {
            test::driveEventLoopUntil([&] { return !busy(); });
            test::drainEventLoop();
        } while (busy());
    }

    void putObject(const std::string& key, const std::string& bytes, bool packing = false)
    {
        setUploadSettings(packing, 10, 20);
        const auto result = daemon->putBytes("/api/worker/object/" + key + "?bucket=" + kBucket, bytes);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
    }

    void setUploadSettings(bool packing, int minShards, int totalShards)
    {
        const auto result = daemon->put("/api/bus/settings/upload",
                                        {{"packing", {{"enabled", packing}, {"slabBufferMaxSizeSoft", 4294967296}}},
                                         {"redundancy", {{"minShards", minShards}, {"totalShards", totalShards}}}});
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
    }

    RenterdUploadSettingsResponse uploadSettings()
    {
        return test::runSync(transfer().getUploadSettings(configuration, password));
    }

    int objectStatus(const std::string& key)
    {
        const auto result = daemon->get("/api/bus/object/" + key + "?bucket=" + kBucket);
        return result ? result->status : -1;
    }

    bool logged(const std::string& message) const
    {
        return std::any_of(log.begin(), log.end(), [&](const auto& entry) { return entry.second == message; });
    }
};

// On an automatic clock every sleep of the service's background work moves time at once, while a
// request to the daemon takes what it takes: on a loaded machine the sleeps carried the clock past a
// request's time-out ("The request timed out."). Here time moves only when the test moves it.
struct ObjectOperationsOnAStillClock : ObjectOperations {
    ObjectOperationsOnAStillClock() { clockMode = VirtualClock::Mode::manual; }
};

} // namespace

TEST_F(ObjectOperations, DeletionTrimsTheKeyRefusesWhileFrozenOrSuspendedAndReportsAMissingObject)
{
    putObject("dir/a", "hello");

    freeze = true;
    auto refused = failureOfTask([&] { test::runSync(transfer().deleteObject("/dir/a/", kBucket)); });
    const auto frozen = serviceError(refused, RenterdServiceError::Kind::databaseMaintenanceFailed);
    ASSERT_TRUE(frozen) << test::failureTextOf([&] { std::rethrow_exception(refused); });
    EXPECT_STREQ(frozen->what(), "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.");
    freeze = false;

    service->isNetworkSuspendedByInternetPolicy.set(true);
    EXPECT_TRUE(isCancellation(failureOfTask([&] { test::runSync(transfer().deleteObject("dir/a", kBucket)); })));
    service->isNetworkSuspendedByInternetPolicy.set(false);
    EXPECT_EQ(objectStatus("dir/a"), 200);
    EXPECT_EQ(cacheInvalidations, 0);

    test::runSync(transfer().deleteObject("//dir/a/", kBucket));
    EXPECT_EQ(objectStatus("dir/a"), 404);
    EXPECT_EQ(cacheInvalidations, 1);
    EXPECT_EQ(pruningReasons, std::vector<std::string>{"Deleted tessellarium/dir/a."});

    const auto missing = failureOfTask([&] { test::runSync(transfer().deleteObject("dir/a", kBucket)); });
    const auto status = serviceError(missing, RenterdServiceError::Kind::httpStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusCode(), 404);
    EXPECT_EQ(cacheInvalidations, 1);
}

// A freeze that begins while the deletion is in flight withholds the daemon's answer: the caller sees
// the in-flight refusal although the daemon deleted the object. The cached figures are dropped all the
// same (they would count the deleted object until the next refresh); pruning waits for the freeze.
TEST_F(ObjectOperations, ADeletionTheFreezeOvertookIsReportedAsTheInFlightRefusal)
{
    putObject("dir/b", "bytes");
    // The freeze starts while the request is in flight: the daemon's answer is read afterwards.
    auto subscription = service->liveState.subscribe([](const RenterdLiveState&) {});
    const auto deleteWhileFreezing = [&](const std::string& key) {
        bool sent = false;
        auto run = [&]() -> QCoro::Task<void> {
            auto deletion = transfer().deleteObject(key, kBucket);
            sent = true;
            freeze = true;
            co_await deletion;
        };
        auto failure = failureOfTask([&] { test::runSync(run()); });
        freeze = false;
        EXPECT_TRUE(sent);
        return failure;
    };

    const auto overtaken =
        serviceError(deleteWhileFreezing("dir/b"), RenterdServiceError::Kind::databaseMaintenanceFailed);
    ASSERT_TRUE(overtaken);
    EXPECT_STREQ(overtaken->what(),
                 "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.");
    EXPECT_EQ(objectStatus("dir/b"), 404);
    EXPECT_EQ(cacheInvalidations, 1);
    EXPECT_TRUE(pruningReasons.empty());

    // A daemon that refused the deletion: the same refusal, and nothing was deleted to drop figures for.
    const auto refused = serviceError(deleteWhileFreezing("dir/missing"),
                                      RenterdServiceError::Kind::databaseMaintenanceFailed);
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(),
                 "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.");
    EXPECT_EQ(cacheInvalidations, 1);
}

TEST_F(ObjectOperations, FetchReadsTheWholeObjectAndProbeReadsTheTotalFromTheRangeAnswer)
{
    const auto bytes = objectBytes(70000, 'a');
    putObject("folder/object one", bytes);

    EXPECT_EQ(test::runSync(transfer().downloadObjectData("/folder/object one/", kBucket)), bytes);

    const auto probe = test::runSync(transfer().probeCommittedObject("folder/object one/", kBucket));
    EXPECT_EQ(probe.size, 70000);
    ASSERT_TRUE(probe.eTag);
    EXPECT_EQ(*probe.eTag, "\"" + md5Hex(bytes) + "\"");

    const auto missing = failureOfTask([&] { test::runSync(transfer().probeCommittedObject("nothing", kBucket)); });
    const auto status = serviceError(missing, RenterdServiceError::Kind::httpStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusCode(), 404);

    service->isNetworkSuspendedByInternetPolicy.set(true);
    EXPECT_TRUE(isCancellation(
        failureOfTask([&] { test::runSync(transfer().downloadObjectData("folder/object one", kBucket)); })));
}

TEST_F(ObjectOperations, DownloadReplacesTheDestinationOnlyOnceCompleteAndAFailedOneLeavesNothing)
{
    const auto bytes = objectBytes(3 * 1024 * 1024 + 17, 'q');
    putObject("payload_1", bytes);
    const auto folder = home.path() / "restore";
    std::filesystem::create_directories(folder);
    const auto destination = folder / "file.bin";
    writeFileAtomically(destination, "old contents");

    // Two passing failures, then the object: the pauses run on the virtual clock.
    daemon->failRoute("GET", "/api/worker/object/payload_1", 503, "service unavailable", 2);
    std::vector<std::int64_t> reported;
    test::runSync(transfer().downloadObjectToFile(
        "/payload_1", destination, kBucket, std::nullopt,
        [&](std::int64_t done, std::int64_t, double) { reported.push_back(done); }));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_EQ(readWholeFile(destination), bytes);
    EXPECT_TRUE(temporaryDownloads(folder).empty());
    // Progress came with the first data (later reports are throttled on the clock, which stands still).
    ASSERT_FALSE(reported.empty());
    EXPECT_GT(reported.front(), 0);

    // A passing failure while the daemon's own database maintenance runs: the retry waits for it, here
    // up to the wait's 600 s limit, whose end the download does not take as its own failure.
    service->supervisor().setLocalDatabaseMaintenanceActive(true);
    daemon->failRoute("GET", "/api/worker/object/payload_1", 503, "service unavailable", 1);
    const auto before = tess::now();
    writeFileAtomically(destination, "old contents");
    test::runSync(transfer().downloadObjectToFile("payload_1", destination, kBucket));
    EXPECT_GE(tess::now() - before, std::chrono::seconds(600));
    service->supervisor().setLocalDatabaseMaintenanceActive(false);
    EXPECT_EQ(readWholeFile(destination), bytes);

    // A lasting failure: the destination keeps what it had and no temporary file stays.
    writeFileAtomically(destination, "old contents");
    daemon->failRoute("GET", "/api/worker/object/payload_1", 404, "object not found", 1);
    const auto failure = failureOfTask(
        [&] { test::runSync(transfer().downloadObjectToFile("payload_1", destination, kBucket)); });
    const auto status = serviceError(failure, RenterdServiceError::Kind::httpStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusCode(), 404);
    EXPECT_FALSE(status->responseText());
    EXPECT_EQ(readWholeFile(destination), "old contents");
    EXPECT_TRUE(temporaryDownloads(folder).empty());

    // The internet policy's suspension stops downloads too.
    service->isNetworkSuspendedByInternetPolicy.set(true);
    EXPECT_TRUE(isCancellation(failureOfTask(
        [&] { test::runSync(transfer().downloadObjectToFile("payload_1", destination, kBucket)); })));
    service->isNetworkSuspendedByInternetPolicy.set(false);
    EXPECT_EQ(readWholeFile(destination), "old contents");

    // A destination folder that does not exist fails at once with the file system's error.
    const auto nowhere = failureOfTask([&] {
        test::runSync(transfer().downloadObjectToFile("payload_1", folder / "missing" / "file.bin", kBucket));
    });
    ASSERT_TRUE(nowhere);
    EXPECT_FALSE(serviceError(nowhere, RenterdServiceError::Kind::httpStatus));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST_F(ObjectOperations, MultipartThroughTheBusIsCompletedListedAndVerified)
{
    const std::string key = "/multi/part object/";
    const auto uploadID = test::runSync(transfer().createMultipartUpload(key, kBucket));
    ASSERT_FALSE(uploadID.empty());

    const std::vector<std::string> parts = {objectBytes(5 * 1024 * 1024, 'x'), objectBytes(1234, 'y')};
    std::vector<RenterdMultipartCompletedPart> completed;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto result = daemon->putBytes("/api/worker/multipart/multi/part%20object?bucket=" + kBucket +
                                                 "&uploadid=" + uploadID + "&partnumber=" + std::to_string(i + 1) +
                                                 "&encryptionoffset=" + std::to_string(offset),
                                             parts[i]);
        offset += parts[i].size();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        completed.push_back({static_cast<std::int64_t>(i + 1), result->get_header_value("ETag")});
    }
    EXPECT_EQ(test::runSync(transfer().listMultipartUploadedBytes(key, uploadID, kBucket)),
              static_cast<std::int64_t>(parts[0].size() + parts[1].size()));

    const auto eTag = test::runSync(transfer().completeMultipartUpload(key, uploadID, completed, kBucket));
    ASSERT_FALSE(eTag.empty());
    const auto size = static_cast<std::int64_t>(parts[0].size() + parts[1].size());
    const auto record = test::runSync(transfer().verifyCommittedMultipartObject(key, size, eTag, kBucket));
    EXPECT_EQ(record.size, size);
    EXPECT_EQ(trimmedRenterdETag(record.etag), trimmedRenterdETag(eTag));
    EXPECT_EQ(test::runSync(transfer().downloadObjectData(key, kBucket)), parts[0] + parts[1]);

    // A size that the daemon never reports fails after the attempts with the worker's detail.
    const auto failure = failureOfTask(
        [&] { test::runSync(transfer().verifyCommittedMultipartObject(key, size + 1, eTag, kBucket)); });
    const auto stage = serviceError(failure, RenterdServiceError::Kind::multipartStageFailed);
    ASSERT_TRUE(stage);
    EXPECT_EQ(std::string(stage->what()), "verifying committed multipart object multi/part object: worker probe reported size " +
                                              std::to_string(size) + " instead of " + std::to_string(size + 1) + ".");

    // An abort of an upload the daemon no longer has is the daemon's failure.
    const auto abort = failureOfTask([&] { test::runSync(transfer().abortMultipartUpload(key, uploadID, kBucket)); });
    EXPECT_TRUE(serviceError(abort, RenterdServiceError::Kind::httpStatus));
}

TEST_F(ObjectOperations, VerificationDoesNotTakeABusRecordWithoutETagAndReportsOnlyWhatTheWorkerConfirmed)
{
    const auto bytes = objectBytes(4096, 'm');
    putObject("verified", bytes);
    const auto eTag = md5Hex(bytes);
    // The bus answers a record of the right size without any ETag: that proves nothing about the
    // content, so the worker is asked and its ETag is the one compared.
    const nlohmann::json withoutETag = {{"bucket", kBucket}, {"key", "/verified"}, {"size", 4096}};
    daemon->failRoute("GET", "/api/bus/object/verified", 200, withoutETag.dump(), -1);
    const auto record = test::runSync(transfer().verifyCommittedMultipartObject("verified", 4096, eTag, kBucket));
    EXPECT_EQ(record.key, "verified");
    EXPECT_EQ(record.size, 4096);
    EXPECT_EQ(record.etag, std::optional<std::string>(eTag));
    EXPECT_EQ(record.mimeType, std::optional<std::string>("application/octet-stream"));
    EXPECT_FALSE(record.health);

    // A worker ETag that differs is a failure, not a confirmation.
    const auto failure = failureOfTask([&] {
        test::runSync(transfer().verifyCommittedMultipartObject("verified", 4096, std::string(32, 'f'), kBucket));
    });
    EXPECT_TRUE(serviceError(failure, RenterdServiceError::Kind::multipartStageFailed));
}

TEST_F(ObjectOperations, RequiredObjectChecksNoteTheKeysBeforeTheFirstNotOnTheNetwork)
{
    // More keys than the check reads at once (judged in the keys' sorted order), so that later reads
    // start while earlier ones are judged.
    std::vector<std::string> keys;
    for (int i = 0; i < 24; ++i) {
        keys.push_back((i < 10 ? "window-0" : "window-") + std::to_string(i));
        putObject(keys.back(), objectBytes(100 + static_cast<std::size_t>(i), 'w'), false);
    }
    putObject("window-08p", objectBytes(100, 'p'), true);

    // The first key not on the network ends the check: the keys before it are noted, none after it.
    auto withPacked = keys;
    withPacked.push_back("window-08p");
    RenterdFoundObjectKeys found;
    EXPECT_FALSE(test::runSync(transfer().requiredObjectsAreNetworkBacked(withPacked, kBucket, {}, &found)));
    EXPECT_TRUE(test::holdsExactly(found, std::set<std::string>(keys.begin(), keys.begin() + 9)));

    // A read that fails once past the first reads is made again in its turn, and the check goes on.
    daemon->failRoute("GET", "/api/bus/object/window-11", 500, "passing", 1);
    found.clear();
    EXPECT_TRUE(test::runSync(transfer().requiredObjectsAreNetworkBacked(keys, kBucket, {}, &found)));
    EXPECT_TRUE(test::holdsExactly(found, std::set<std::string>(keys.begin(), keys.end())));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);

    // Records are decoded many at a time: one whose text is no record is read again in its turn
    // without failing the others decoded with it, and one still no record then ends the check.
    daemon->failRoute("GET", "/api/bus/object/window-03", 200, "{\"key\":", 1);
    daemon->failRoute("GET", "/api/bus/object/window-07", 200, "[]", 1);
    found.clear();
    EXPECT_TRUE(test::runSync(transfer().requiredObjectsAreNetworkBacked(keys, kBucket, {}, &found)));
    EXPECT_TRUE(test::holdsExactly(found, std::set<std::string>(keys.begin(), keys.end())));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    daemon->failRoute("GET", "/api/bus/object/window-12", 200, "[]", 2);
    found.clear();
    EXPECT_ANY_THROW(test::runSync(transfer().requiredObjectsAreNetworkBacked(keys, kBucket, {}, &found)));
    EXPECT_TRUE(test::holdsExactly(found, std::set<std::string>(keys.begin(), keys.begin() + 12)));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
}

// Whoever keeps the records a look reads hears first how many it may keep and how long their keys are
// together (the keys found before left out), so that a tree's records get their room at once.
TEST_F(ObjectOperations, RequiredObjectChecksTellTheKeeperWhatTheyMayKeepBeforeReading)
{
    struct Keeper final : RenterdBackedObjectRecords {
        std::vector<std::pair<std::size_t, std::size_t>> expected;
        std::vector<std::string> kept;
        std::vector<std::string> texts;
        void keep(const std::string&, std::string_view key, const RenterdObjectRecordSummary&,
                  RenterdRecordText text) override
        {
            EXPECT_FALSE(expected.empty()) << key;
            kept.emplace_back(key);
            const auto bytes = text.bytes();
            texts.emplace_back(bytes.begin(), bytes.end());
        }
        void forget(const std::string&) override {}
        void forgetAll() override {}
        void expect(std::size_t records, std::size_t keyBytes) override
        {
            expected.emplace_back(records, keyBytes);
        }
        // Behind after every third record kept: the look waits for each catching up before it reads on.
        bool fallingBehind() const override { return kept.size() % 3 == 0 && caughtUp < kept.size() / 3; }
        QCoro::Task<void> catchUp() override
        {
            ++caughtUp;
            co_return;
        }
        std::size_t caughtUp = 0;
    };
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back("expect-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + std::string(i, 'k'));
        putObject(keys.back(), objectBytes(100 + static_cast<std::size_t>(i), 'e'), false);
    }
    // The keys from `from` on, with the sixty-fourth more (and a little) that later looks fit into.
    const auto roomFrom = [&](std::size_t from) {
        std::size_t bytes = 0;
        for (std::size_t index = from; index < keys.size(); ++index)
            bytes += keys[index].size();
        const std::size_t records = keys.size() - from;
        return std::make_pair(records + records / 64 + 64, bytes + bytes / 64 + 4096);
    };
    const struct {
        const char* name;
        bool judged;
        std::size_t foundBefore;
        std::vector<std::pair<std::size_t, std::size_t>> expected;
    } cases[] = {
        {"judged, none found before", true, 0, {roomFrom(0)}},
        {"judged, five found before", true, 5, {roomFrom(5)}},
        {"noted, none found before", false, 0, {roomFrom(0)}},
        {"noted, seven found before", false, 7, {roomFrom(7)}},
        {"noted, all found before", false, 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenterdFoundObjectKeys found;
        for (std::size_t index = 0; index < c.foundBefore; ++index)
            found.insert(keys[index]);
        Keeper keeper;
        if (c.judged)
            EXPECT_TRUE(test::runSync(
                transfer().requiredObjectsAreNetworkBacked(keys, kBucket, {}, &found, &keeper)));
        else
            test::runSync(transfer().noteNetworkBackedObjects(keys, kBucket, {}, found, &keeper));
        EXPECT_EQ(keeper.expected, c.expected);
        EXPECT_EQ(keeper.caughtUp, keeper.kept.size() / 3);
        // The daemon's records are of its plain form: each one read is kept.
        EXPECT_EQ(keeper.kept.size(), keys.size() - c.foundBefore);
        EXPECT_EQ(found.size(), keys.size());
        // Each kept text is its own record's, whole, though a run's texts share one buffer (twenty keys
        // are read in two runs).
        ASSERT_EQ(keeper.texts.size(), keeper.kept.size());
        for (std::size_t index = 0; index < keeper.kept.size(); ++index) {
            SCOPED_TRACE(keeper.kept[index]);
            const auto record = decodeRenterdJSON<RenterdObjectMetadata>(keeper.texts[index]);
            EXPECT_TRUE(record.key.ends_with(keeper.kept[index]));
            EXPECT_EQ(record.size, static_cast<std::int64_t>(100 + c.foundBefore + index));
        }
    }
}

// The records are read several at a time, a run of them by one worker, each answer judged as the daemon
// client judges it: a 404 is an object the daemon does not have (the check ends there, nothing read
// again), while any other failing answer is read again in its turn through the read that recovers the
// daemon. A failure first, inside or last in a worker's run, or in a run of one key, leaves the keys
// after it to be read in their own turns.
TEST_F(ObjectOperations, RequiredObjectChecksJudgeEachAnswerOfTheirReads)
{
    std::vector<std::string> keys;
    // Seventeen, judged in the keys' sorted order: one worker's run of sixteen, and a run of the last
    // key alone.
    for (int i = 0; i < 17; ++i) {
        keys.push_back((i < 10 ? "answer-0" : "answer-") + std::to_string(i));
        putObject(keys.back(), objectBytes(200 + static_cast<std::size_t>(i), 'a'), false);
    }
    struct Case {
        std::size_t failing;
        int status;
        std::string body;
        bool backed;
        std::size_t noted;
    };
    const std::vector<Case> cases{
        {4, 404, "object not found", false, 4},
        {4, 500, "passing", true, 17},
        {4, 503, "", true, 17},
        {4, 200, "{\"key\":", true, 17},
        {4, 200, "[]", true, 17},
        {0, 500, "passing", true, 17},
        {15, 500, "passing", true, 17},
        {16, 500, "passing", true, 17},
        {0, 404, "object not found", false, 0},
        {15, 404, "object not found", false, 15},
        {16, 404, "object not found", false, 16},
    };
    for (const auto& c : cases) {
        const auto& failing = keys[c.failing];
        SCOPED_TRACE(failing + ": " + std::to_string(c.status) + " " + c.body);
        daemon->failRoute("GET", "/api/bus/object/" + failing, c.status, c.body, 1);
        RenterdFoundObjectKeys found;
        EXPECT_EQ(test::runSync(transfer().requiredObjectsAreNetworkBacked(keys, kBucket, {}, &found)), c.backed);
        EXPECT_TRUE(test::holdsExactly(found, std::set<std::string>(keys.begin(), keys.begin() + c.noted)));
        EXPECT_EQ(daemon->armedRouteHooks(), 0);
        // The look that notes what is on the network without judging skips only the key that failed.
        daemon->failRoute("GET", "/api/bus/object/" + failing, c.status, c.body, 1);
        RenterdFoundObjectKeys noted;
        test::runSync(transfer().noteNetworkBackedObjects(keys, kBucket, {}, noted, nullptr));
        auto expected = std::set<std::string>(keys.begin(), keys.end());
        expected.erase(failing);
        EXPECT_TRUE(test::holdsExactly(noted, expected));
        EXPECT_EQ(daemon->armedRouteHooks(), 0);
    }
}

TEST_F(ObjectOperations, RequiredObjectChecksTellPackedTailsFromObjectsOnTheNetwork)
{
    putObject("direct", objectBytes(1000, 'd'), false);
    putObject("packed", objectBytes(1000, 'p'), true);
    putObject("empty", "", false);

    EXPECT_TRUE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"/direct/", "direct", "///", "empty"}, kBucket)));
    EXPECT_FALSE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"direct", "packed"}, kBucket)));
    EXPECT_FALSE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"absent"}, kBucket)));
    EXPECT_TRUE(test::runSync(transfer().requiredObjectsAreNetworkBacked({}, kBucket)));

    const auto filler = test::runSync(transfer().packedTailFillerBytesForRequiredObjects({"packed", "absent"}, kBucket));
    ASSERT_TRUE(filler);
    EXPECT_EQ(*filler, 41943040 - 1000);
    EXPECT_FALSE(test::runSync(transfer().packedTailFillerBytesForRequiredObjects({"direct"}, kBucket)));

    // Within one durable wait a key found backed joins the set and is not read again: the next look
    // asks only about the others (here the record of "direct" is no longer even readable).
    RenterdFoundObjectKeys foundBacked;
    EXPECT_FALSE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"direct", "empty", "packed"},
                                                                          kBucket, {}, &foundBacked)));
    EXPECT_TRUE(test::holdsExactly(foundBacked, {"direct", "empty"}));
    daemon->failRoute("GET", "/api/bus/object/direct", 500, "unreadable", -1);
    EXPECT_FALSE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"direct", "empty", "packed"},
                                                                          kBucket, {}, &foundBacked)));
    EXPECT_TRUE(test::runSync(
        transfer().requiredObjectsAreNetworkBacked({"direct", "empty"}, kBucket, {}, &foundBacked)));
    const auto tail = test::runSync(
        transfer().packedTailFillerBytesForRequiredObjects({"direct", "packed"}, kBucket, {}, &foundBacked));
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, 41943040 - 1000);

    const auto reading = test::runSync(transfer().readSlabBuffersAndBucketStats(configuration, password, kBucket));
    EXPECT_EQ(reading.bufferedBytes, renterdBufferedBytes(reading.slabBuffers));
    EXPECT_FALSE(reading.slabBuffers.empty());
    EXPECT_EQ(reading.bucketStats.numObjects, 3u);
}

// A full record is decoded on a worker, a metadata-only one where it arrived: either way the read
// answers the record the daemon sent, none for a missing object, and a body that is no record fails
// the read as a decoding failure of its own.
TEST_F(ObjectOperations, ObjectRecordReadsAnswerTheRecordNoneOrTheDecodingFailure)
{
    putObject("direct", objectBytes(1000, 'd'), false);
    for (const bool onlyMetadata : {true, false}) {
        SCOPED_TRACE(onlyMetadata ? "metadata only" : "full record");
        const auto record = test::runSync(
            transfer().readObjectMetadataIfPresent("direct", kBucket, onlyMetadata, configuration, password));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->size, 1000);
        EXPECT_EQ(record->slabs.has_value(), !onlyMetadata);
        EXPECT_FALSE(test::runSync(transfer().readObjectMetadataIfPresent("absent", kBucket, onlyMetadata,
                                                                          configuration, password)));

        daemon->failRoute("GET", "/api/bus/object/direct", 200, R"({"key":7})", 1);
        const auto failure = test::failureOf([&] {
            test::runSync(transfer().readObjectMetadataIfPresent("direct", kBucket, onlyMetadata,
                                                                 configuration, password));
        });
        EXPECT_TRUE(test::errorOf<RenterdDecodingError>(failure));
        EXPECT_EQ(daemon->armedRouteHooks(), 0);
    }
}

// While data is on its way to the network every accounting pass reads the buffers afresh, but lists
// the bucket's objects again only once the last such listing is older than its spacing (ten times
// what it took, 2 to 30 s): every upload ends the caches, and a listing per uploaded file made a
// backup quadratic.
TEST_F(ObjectOperationsOnAStillClock, WhileDataIsInFlightTheBucketIsListedAgainOnlyAfterItsSpacing)
{
    putObject("payload_a", objectBytes(1000, 'a'), false);
    service->updateLiveState([](RenterdLiveState& state) { state.isAwaitingUploadFinalization = true; });
    auto& refresher = service->liveStateRefresher();
    const auto account = [&] {
        return test::runSync(refresher.refreshStorageAccounting(configuration, password));
    };
    EXPECT_EQ(account().backupBucketPayloadBytesUsed, 1000u);

    putObject("payload_b", objectBytes(500, 'b'), true);
    const auto soon = account();
    EXPECT_EQ(soon.backupBucketPayloadBytesUsed, 1000u)
        << "the objects are not listed again within the spacing";
    EXPECT_GT(soon.backupBucketBufferedPackedBytesUsed, 0u) << "the buffers are read on every pass";

    // A jump of the clock times out the requests in flight, so a pass the upload's end started ends first.
    settleLiveStateRefresh();
    (*clock)->advance(std::chrono::seconds(30));
    EXPECT_EQ(account().backupBucketPayloadBytesUsed, 1500u);

    // Once nothing is in flight the ordinary cache rules apply again. The upload's end may start a
    // live-state pass of its own, which would write the still-buffered bytes back: it ends first.
    putObject("payload_c", objectBytes(200, 'c'), false);
    settleLiveStateRefresh();
    service->updateLiveState([](RenterdLiveState& state) {
        state.isAwaitingUploadFinalization = false;
        state.backupBucketBufferedPackedBytesUsed = 0;
        state.backupBucketUnfinishedObjectBytesUsed = 0;
    });
    service->liveStateRefresher().invalidateStorageUsageCaches();
    EXPECT_EQ(account().backupBucketPayloadBytesUsed, 1700u);
}

// While the backup's session is open, with a file uploading in its own session inside the scan pass's
// or in the pause after a package's files, the bucket is listed again only once its last listing is
// 30 s old (the usual spacing would be 2 s here). Every upload's end drops the cached figures, as the
// program's own uploads do; while the backup's session lasts that leaves the in-flight listing's
// spacing as it was, and once it has ended the next pass lists the bucket again.
TEST_F(ObjectOperations, WhileABackupsSessionIsOpenTheBucketIsListedAgainOnlyAfterThirtySeconds)
{
    auto& refresher = service->liveStateRefresher();
    const auto upload = [&](const std::string& key, std::size_t size) {
        putObject(key, objectBytes(size, 'u'), false);
        refresher.invalidateStorageUsageCaches();
    };
    upload("payload_a", 1000);
    const auto settle = [&] { settleLiveStateRefresh(); };
    const auto accountedBytes = [&] {
        settle();
        return test::runSync(refresher.refreshStorageAccounting(configuration, password))
            .backupBucketPayloadBytesUsed;
    };
    const auto later = [&](std::chrono::seconds by) {
        settle();
        (*clock)->advance(by);
    };
    test::runSync(transfer().beginDurableBackupUploadSession({}));
    test::runSync(transfer().beginDurableBackupUploadSession({}));
    EXPECT_EQ(accountedBytes(), 1000u);

    upload("payload_b", 500);
    later(10s);
    EXPECT_EQ(accountedBytes(), 1000u) << "a file is uploading: the listing waits";
    later(21s);
    EXPECT_EQ(accountedBytes(), 1500u) << "the listing is 30 s old";

    // The file's session ends: the pause after the package, the next package not begun.
    test::runSync(transfer().endDurableBackupUploadSession({}));
    upload("payload_c", 200);
    later(3s);
    EXPECT_EQ(accountedBytes(), 1500u) << "in the pause the listing still waits for its 30 s";
    later(28s);
    EXPECT_EQ(accountedBytes(), 1700u) << "the listing is 30 s old";
    upload("payload_d", 100);
    later(3s);
    EXPECT_EQ(accountedBytes(), 1700u) << "within the 30 s again";
    test::runSync(transfer().endDurableBackupUploadSession({}));
    upload("payload_e", 10);
    EXPECT_EQ(accountedBytes(), 1810u) << "the session has ended: a dropped figure is listed again";
}

TEST_F(ObjectOperations, ImmutableUploadSwitchesPackingOffForItsObjectAndPutsBackTheSettingsItFound)
{
    setUploadSettings(true, 10, 20);
    const auto bundle = objectBytes(20000, 'b');
    const auto record =
        test::runSync(transfer().uploadImmutableRecoveryBundleObject(bundle, "/recovery/bundle-1/", 10, 30));
    EXPECT_EQ(record.size, 20000);
    EXPECT_EQ(test::runSync(transfer().downloadObjectData("recovery/bundle-1", kBucket)), bundle);
    EXPECT_EQ(uploadSettings(), (RenterdUploadSettingsResponse{true, {10, 20}}));
    EXPECT_TRUE(logged("ZIRE Recovery bundle upload is using an independent immutable object with captured "
                       "10-of-30 protection."));
    EXPECT_TRUE(logged("Applied upload mode 10-of-20 with packing on after the immutable recovery bundle upload."));
    // The bundle went to the network at once, not into a slab buffer.
    EXPECT_TRUE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"recovery/bundle-1"}, kBucket)));

    // The same from a file: its bytes are the object, and its size is the one checked on the record.
    const auto file = home.path() / "sealed-bundle";
    test::writeFileBytes(file, objectBytes(30000, 'f'));
    const auto fromFile =
        test::runSync(transfer().uploadImmutableRecoveryBundleFile(file, "/recovery/bundle-6/", 10, 30));
    EXPECT_EQ(fromFile.size, 30000);
    EXPECT_EQ(test::runSync(transfer().downloadObjectData("recovery/bundle-6", kBucket)),
              objectBytes(30000, 'f'));
    EXPECT_EQ(uploadSettings(), (RenterdUploadSettingsResponse{true, {10, 20}}));
    EXPECT_TRUE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"recovery/bundle-6"}, kBucket)));
}

TEST_F(ObjectOperations, ImmutableUploadWaitsForUploadsOfAnotherShapeBeforeTouchingTheSettings)
{
    setUploadSettings(true, 10, 20);
    auto packed = transfer().tryHoldUploadShape({true, {10, 20}});
    ASSERT_TRUE(packed);
    std::variant<std::monostate, RenterdObjectMetadata, std::exception_ptr> outcome;
    bool done = false;
    auto upload = test::detail::capture<RenterdObjectMetadata>(
        transfer().uploadImmutableRecoveryBundleObject(objectBytes(3000, 'w'), "recovery/bundle-5", 10, 30), outcome,
        done);
    test::drainEventLoop();
    EXPECT_FALSE(done);
    EXPECT_EQ(uploadSettings(), (RenterdUploadSettingsResponse{true, {10, 20}}));
    EXPECT_EQ(daemon->get("/api/worker/object/recovery/bundle-5?bucket=" + std::string(kBucket))->status, 404);

    packed.reset();
    test::driveEventLoopUntil([&] { return done; });
    ASSERT_EQ(outcome.index(), 1u);
    EXPECT_EQ(std::get<1>(outcome).size, 3000);
    EXPECT_EQ(uploadSettings(), (RenterdUploadSettingsResponse{true, {10, 20}}));
    EXPECT_TRUE(transfer().tryHoldUploadShape({true, {10, 15}}));
}

TEST_F(ObjectOperations, ImmutableUploadPutsBackTheFoundSettingsOnEveryFailure)
{
    setUploadSettings(true, 10, 20);
    const RenterdUploadSettingsResponse found{true, {10, 20}};

    // The object PUT fails.
    daemon->failRoute("PUT", "/api/worker/object/", 500, "boom", 1);
    auto failure = failureOfTask(
        [&] { test::runSync(transfer().uploadImmutableRecoveryBundleObject("abc", "bundle-2", 10, 30)); });
    auto status = serviceError(failure, RenterdServiceError::Kind::httpStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusCode(), 500);
    EXPECT_EQ(uploadSettings(), found);

    // The upload is answered with another success status than 200.
    daemon->failRoute("PUT", "/api/worker/object/", 201, "", 1);
    failure = failureOfTask(
        [&] { test::runSync(transfer().uploadImmutableRecoveryBundleObject("abc", "bundle-3", 10, 30)); });
    status = serviceError(failure, RenterdServiceError::Kind::httpStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusCode(), 201);
    EXPECT_STREQ(status->what(), "renterd returned HTTP status 201.");
    EXPECT_EQ(uploadSettings(), found);

    // The daemon takes the update but keeps reporting the old settings until the wait runs out: the
    // update may have applied, so the found settings are put back all the same.
    const auto staleBody = daemon->get("/api/bus/settings/upload")->body;
    // One read before the update and 21 reads 0.25 s apart until the 5 s deadline. A live-state refresh
    // that an earlier step started reads the same route, so it ends first: it would use up stale answers.
    settleLiveStateRefresh();
    daemon->failRoute("GET", "/api/bus/settings/upload", 200, staleBody, 22);
    failure = failureOfTask(
        [&] { test::runSync(transfer().uploadImmutableRecoveryBundleObject("abc", "bundle-4", 10, 30)); });
    EXPECT_TRUE(serviceError(failure, RenterdServiceError::Kind::uploadPackingStateDidNotApply));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_EQ(uploadSettings(), found);
    EXPECT_EQ(objectStatus("bundle-4"), 404);
}

TEST_F(ObjectOperations, DirectFallbackRepublishesPackedObjectsAndPutsBackTheSettingsItFound)
{
    const auto first = objectBytes(3000, 'f');
    const auto second = objectBytes(5000, 's');
    putObject("required/b", second, true);
    putObject("required/a", first, true);
    putObject("settled", objectBytes(100, 'n'), false);
    putObject("empty", "", false);
    setUploadSettings(true, 10, 20);
    ASSERT_FALSE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"required/a", "required/b"}, kBucket)));

    const auto deadline = tess::now() + 600s;
    const auto count = test::runSync(transfer().promoteRequiredObjectsDirectly(
        {"/required/b", "required/a/", "required/a", "settled", "empty/"}, kBucket, 10, 30, false, deadline));
    EXPECT_EQ(count, 2);
    // Each direct upload was tracked once its body was sent.
    EXPECT_EQ(stallWatchers, 2);
    EXPECT_TRUE(test::runSync(transfer().requiredObjectsAreNetworkBacked({"required/a", "required/b"}, kBucket)));
    EXPECT_EQ(test::runSync(transfer().downloadObjectData("required/a", kBucket)), first);
    EXPECT_EQ(test::runSync(transfer().downloadObjectData("required/b", kBucket)), second);
    EXPECT_EQ(uploadSettings(), (RenterdUploadSettingsResponse{true, {10, 20}}));
    EXPECT_TRUE(logged("Verified 2 required object(s) on Ziz3 Oreve after direct packed-tail recovery."));
    EXPECT_TRUE(std::filesystem::is_empty(paths::temporary()));

    // A deadline already past reads nothing.
    EXPECT_EQ(test::runSync(transfer().promoteRequiredObjectsDirectly({"required/a"}, kBucket, 10, 30, false,
                                                                      tess::now() - 1s)),
              0);
}

TEST_F(ObjectOperations, DirectFallbackThatFailsAfterSwitchingPackingOffPutsTheSettingsBack)
{
    putObject("required/c", objectBytes(2000, 'c'), true);
    setUploadSettings(true, 10, 20);
    // The direct upload is refused: the object stays packed and packing comes back on.
    daemon->failRoute("PUT", "/api/worker/object/required/c", 500, "upload refused", 1);
    const auto failure = failureOfTask([&] {
        test::runSync(transfer().promoteRequiredObjectsDirectly({"required/c"}, kBucket, 10, 30, false,
                                                                tess::now() + 600s));
    });
    const auto status = serviceError(failure, RenterdServiceError::Kind::httpStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusCode(), 500);
    EXPECT_EQ(uploadSettings(), (RenterdUploadSettingsResponse{true, {10, 20}}));

    // The switch itself is not reported in time: what it may have changed is put back as well.
    const auto staleBody = daemon->get("/api/bus/settings/upload")->body;
    // The read of the found settings, the switch's first read, and 21 reads until its 5 s deadline; no
    // live-state refresh reads the route meanwhile.
    settleLiveStateRefresh();
    daemon->failRoute("GET", "/api/bus/settings/upload", 200, staleBody, 23);
    const auto late = failureOfTask([&] {
        test::runSync(transfer().promoteRequiredObjectsDirectly({"required/c"}, kBucket, 10, 30, false,
                                                                tess::now() + 600s));
    });
    EXPECT_TRUE(serviceError(late, RenterdServiceError::Kind::uploadPackingStateDidNotApply));
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_EQ(uploadSettings(), (RenterdUploadSettingsResponse{true, {10, 20}}));

    // Staged bytes that do not match the object's content ETag are refused before packing is touched.
    const nlohmann::json wrong = daemon->getJson("/api/bus/object/required/c?bucket=" + kBucket);
    auto tampered = wrong;
    tampered["eTag"] = "\"" + std::string(32, '0') + "\"";
    daemon->failRoute("GET", "/api/bus/object/required/c", 200, tampered.dump(), 1);
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] {
                  test::runSync(transfer().promoteRequiredObjectsDirectly({"required/c"}, kBucket, 10, 30, false,
                                                                          tess::now() + 600s));
              }),
              "Tessellarium could not safely move required staged data to Ziz3 Oreve: The locally staged bytes did "
              "not match renterd's pre-replacement size and content ETag.");
}

TEST_F(ObjectOperations, StallWatcherNudgesOnlyForCausesReadAfterTheirWaitAndOtherwiseAfterNinetySeconds)
{
    const auto logFile = home.path() / "daemon-watch.log";
    writeFileAtomically(logFile, "earlier lines\n");
    auto watched = configuration;
    watched.logFilePath = logFile.string();
    const auto start = tess::now();
    const auto nudges = [&] {
        std::vector<std::string> messages;
        for (const auto& [kind, message] : log)
            if (message.rfind("Nudging renterd", 0) == 0)
                messages.push_back(message);
        return messages;
    };
    const auto append = [&](const std::string& line) {
        std::ofstream(logFile, std::ios::app) << line << "\n";
    };

    // A cause written before its waiting time has passed does not count: the generic nudge follows
    // after 90 s.
    {
        append("worker: prices expired for host h1");
        auto watcher = TaskHandle<void>::start([&](std::stop_token token) {
            return transfer().watchTrackedUploadFinalization(watched, 0, token);
        });
        test::driveEventLoopUntil([&] { return !nudges().empty(); });
        EXPECT_GE(tess::now() - start, 90s);
        EXPECT_EQ(nudges(), std::vector<std::string>{
                                "Nudging renterd while one tracked upload is waiting after a stalled in-flight upload."});
        watcher.cancel();
        test::drainEventLoop();
    }

    // A cause read after 6 s nudges at the next pass; the log read starts at the offset given.
    log.clear();
    const auto offset = std::filesystem::file_size(logFile);
    const auto second = tess::now();
    bool written = false;
    auto watcher = TaskHandle<void>::start([&](std::stop_token token) {
        return transfer().watchTrackedUploadFinalization(watched, offset, token);
    });
    test::driveEventLoopUntil([&] {
        if (!written && tess::now() - second >= 7s) {
            append("upload failed: account requires resync");
            written = true;
        }
        return !nudges().empty();
    });
    EXPECT_LT(tess::now() - second, 8s);
    EXPECT_EQ(nudges(), std::vector<std::string>{"Nudging renterd while one tracked upload is waiting after worker "
                                                 "account resync recovery."});
    watcher.cancel();
    test::drainEventLoop();
}

TEST_F(ObjectOperations, GraceCheckCountsTheBucketWhenNothingWaitsAndNudgesOnceForAPackedTail)
{
    putObject("manifest_1", objectBytes(300, 'm'), false);
    putObject("/payload_a", objectBytes(1000, 'p'), false);
    putObject("notes", objectBytes(20, 'n'), false);
    const auto snapshot =
        test::runSync(transfer().durableUploadTimeoutGraceCheck(kBucket, configuration, password));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->backupBucketManifestBytesUsed, 300u);
    EXPECT_EQ(snapshot->backupBucketPayloadBytesUsed, 1000u);
    EXPECT_EQ(snapshot->backupBucketOtherBytesUsed, 20u);
    EXPECT_EQ(snapshot->backupBucketBufferedPackedBytesUsed, 0u);
    EXPECT_FALSE(logged("Durable upload timeout grace check is nudging renterd one final time before Tessellarium "
                        "gives up on the backup commit."));
    ASSERT_TRUE(service->liveStateRefresher().lastNetworkUsageAndSpendingSnapshot());

    putObject("packed", objectBytes(1000, 'k'), true);
    const auto afterNudge = test::runSync(transfer().durableUploadTimeoutGraceCheck(kBucket, configuration, password));
    const auto nudges = std::count_if(log.begin(), log.end(), [](const auto& entry) {
        return entry.second == "Durable upload timeout grace check is nudging renterd one final time before "
                               "Tessellarium gives up on the backup commit.";
    });
    EXPECT_EQ(nudges, 1);
    // A tail still buffered after the nudge is no commit; a snapshot comes only once nothing is buffered.
    if (afterNudge) {
        EXPECT_EQ(afterNudge->backupBucketBufferedPackedBytesUsed, 0u);
    }
}

TEST_F(ObjectOperations, RequiredObjectChecksJudgeEveryKeyOfALongList)
{
    // Longer than the reads kept in flight at once, so later keys are judged after earlier batches.
    std::vector<std::string> keys;
    for (int index = 0; index < 40; ++index) {
        keys.push_back("many/" + std::to_string(index));
        putObject(keys.back(), objectBytes(100, 'm'), false);
    }
    putObject("many/packed", objectBytes(100, 'p'), true);
    EXPECT_TRUE(test::runSync(transfer().requiredObjectsAreNetworkBacked(keys, kBucket)));

    auto withAbsent = keys;
    withAbsent.insert(withAbsent.begin() + 10, "many/absent");
    EXPECT_FALSE(test::runSync(transfer().requiredObjectsAreNetworkBacked(withAbsent, kBucket)));
    auto withPacked = keys;
    withPacked.push_back("many/packed");
    EXPECT_FALSE(test::runSync(transfer().requiredObjectsAreNetworkBacked(withPacked, kBucket)));
}
