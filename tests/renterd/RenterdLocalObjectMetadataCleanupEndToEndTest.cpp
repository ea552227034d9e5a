// The local object metadata clean-up against the local daemon launched by the supervisor from the bundle:
// it stops the daemon, keeps the listed objects and every object written after the listing, removes
// the rest with the slabs nothing uses any more, and brings the daemon back.

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/Paths.h"
#include "renterd/RenterdService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/objects/RenterdLocalObjectMetadataCleanup.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct LocalObjectMetadataCleanup : ::testing::Test {
    test::TemporaryDirectory home;
    std::optional<std::string> previousHome;
    std::unique_ptr<test::PacedVirtualTime> time;
    test::MemorySettings settings;
    std::vector<std::string> log;
    std::unique_ptr<RenterdService> service;
    RenterdLaunchConfiguration configuration;

    void SetUp() override
    {
        if (const char* value = std::getenv("TESSELLARIUM_HOME"))
            previousHome = value;
        ::setenv("TESSELLARIUM_HOME", home.path().c_str(), 1);
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        resetActiveWalletSeedCache();
        time = std::make_unique<test::PacedVirtualTime>();
        RenterdService::Collaborators c;
        c.ownerFreezeIsActive = [] { return false; };
        c.operationGateState = [] { return TessellariumOperationGateState{}; };
        c.applicationSupportDirectory = [] { return std::optional<std::filesystem::path>(paths::applicationSupport()); };
        c.appendActivityLogEntry = [this](const std::string&, const std::string&, const std::string& message) {
            log.push_back(message);
        };
        service = std::make_unique<RenterdService>(settings, std::nullopt, std::move(c));
        auto defaults = service->currentLaunchConfiguration();
        defaults.httpAddress = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
        defaults.s3Address = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
        configuration = service->persistLaunchConfiguration(defaults);
        const auto seed = runDaemonSeedCommand(service->supervisor().bundledDaemonExecutableURL());
        storeActiveWalletSeed(normalizedSeedPhrase(seed.recoveryPhrase));
    }

    void TearDown() override
    {
        service->supervisor().cancelLifecycleTasks();
        service->liveStateRefresher().stopRefresh();
        try {
            signalMatchingDaemonsNow(configuration, true);
            test::runSync(tess::waitForMatchingDaemonsToExit(configuration, 30s));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        service.reset();
        test::drainEventLoop();
        time.reset();
        resetActiveWalletSeedCache();
        if (previousHome)
            ::setenv("TESSELLARIUM_HOME", previousHome->c_str(), 1);
        else
            ::unsetenv("TESSELLARIUM_HOME");
    }

    bool answers() const
    {
        const auto& state = service->liveState.get();
        return state.isProcessRunning && state.isApiResponsive && !service->supervisor().isPreparingLaunch() &&
               !service->supervisor().isStartupTaskRunning();
    }
    bool driveUntil(const std::function<bool()>& condition)
    {
        const auto guard = std::chrono::steady_clock::now() + 120s;
        bool expired = false;
        test::driveEventLoopUntil([&] {
            if (condition())
                return true;
            expired = std::chrono::steady_clock::now() > guard;
            return expired;
        });
        return !expired;
    }
    std::string query(const std::string& sql)
    {
        auto output = test::runSync(
            runSQLite3(renterdMetadataDatabaseFile(configuration), "PRAGMA busy_timeout = 10000; " + sql));
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output.substr(output.find_last_of('\n') + 1);
    }
    void writeObjectRow(const std::string& key)
    {
        query("INSERT INTO objects (created_at, db_bucket_id, object_id, key, size) VALUES ('2027-01-01 00:00:00+00:00', "
              "(SELECT id FROM buckets WHERE name = 'tessellarium'), '" + key + "', x'00', 1); SELECT 1;");
    }
    std::string objectKeys()
    {
        auto output = test::runSync(runSQLite3(
            renterdMetadataDatabaseFile(configuration),
            "SELECT group_concat(object_id, ',') FROM (SELECT object_id FROM objects WHERE db_bucket_id = (SELECT id "
            "FROM buckets WHERE name = 'tessellarium') ORDER BY object_id);"));
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }
};

} // namespace

TEST_F(LocalObjectMetadataCleanup, KeepsListedAndNewerObjectsAndBringsTheDaemonBack)
{
    ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
    ASSERT_TRUE(driveUntil([&] { return answers(); }));
    const auto password = service->localAPIPassword(configuration);
    test::runSync(service->ensureBucket("tessellarium", configuration.httpAddress, password));
    writeObjectRow("payload_listed");
    writeObjectRow("payload_gone");
    query("INSERT INTO slabs (created_at, key, min_shards, total_shards) VALUES ('2027-01-01 00:00:00+00:00', x'0badc0de', "
          "1, 1); INSERT INTO slices (db_object_id, db_slab_id, offset, length) VALUES ((SELECT id FROM objects WHERE "
          "object_id = 'payload_gone'), (SELECT id FROM slabs WHERE key = x'0badc0de'), 0, 1); SELECT 1;");
    const auto watermark = test::runSync(renterdLocalObjectRowWatermark(*service));
    // Written after the listing: not named by it, yet kept.
    writeObjectRow("payload_written_later");
    const auto before = service->supervisor().managedProcess()->processIdentifier();

    const auto report = test::runSync(cleanLocalObjectMetadata(
        *service, {"/payload_listed/", "payload_listed", "manifest_x.json.lzfse"}, "tessellarium", "Tessellarium",
        watermark));

    EXPECT_EQ(objectKeys(), "payload_listed,payload_written_later");
    EXPECT_EQ(query("SELECT COUNT(*) FROM slabs WHERE key = x'0badc0de';"), "0");
    EXPECT_EQ(report.keptObjectKeys, (std::vector<std::string>{"manifest_x.json.lzfse", "payload_listed"}));
    EXPECT_EQ(report.countsBefore.objectCount - report.countsAfter.objectCount, 1);
    EXPECT_EQ(report.countsBefore.slabCount - report.countsAfter.slabCount, 1);
    EXPECT_TRUE(report.restartedRenterd);
    ASSERT_TRUE(service->supervisor().managedProcess());
    EXPECT_NE(service->supervisor().managedProcess()->processIdentifier(), before);
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
    // The copy of the database holds every object name: owner-only.
    struct stat info {};
    ASSERT_EQ(::stat(report.databaseBackupDirectoryPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((report.databaseBackupDirectoryPath + "/db.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(report.databaseBackupDirectoryPath + "/kept-object-keys.json"));
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.starts_with("Local renterd metadata cleanup for Tessellarium removed 1 object row(s)");
                            }),
              1)
        << ::testing::PrintToString(log);
    EXPECT_EQ(normalizedCleanupObjectKeys({"//", "a/", "/a", "b"}), (std::vector<std::string>{"a", "b"}));
}
