#include "core/runtime/Sleep.h"
#include "core/runtime/TimeSource.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct ServiceConstruction : test::ServiceFixture {
    VirtualClock::Install clock;
};

plist::Data bytes(const std::string& text)
{
    return plist::Data(text.begin(), text.end());
}

} // namespace

TEST_F(ServiceConstruction, NextSizeCheckIsAtMostADayAwayAndOtherwiseDueAtOnce)
{
    const auto start = tess::now();
    struct CheckCase {
        const char* what;
        std::optional<plist::Value> saved;
        std::chrono::system_clock::time_point expected;
    };
    for (const auto& c : std::vector<CheckCase>{
             {"three days ahead", plist::Value(plist::dateFrom(start + 72h)), start + 24h},
             {"an hour ahead", plist::Value(plist::dateFrom(start + 1h)), start + 1h},
             {"in the past", plist::Value(plist::dateFrom(start - 5h)), start - 5h},
             {"a string", plist::Value("2030-01-01T00:00:00Z"), kRenterdDistantPast},
             {"a number", plist::Value(std::int64_t{5}), kRenterdDistantPast},
             {"absent", std::nullopt, kRenterdDistantPast},
         }) {
        settings.setValue(c.saved, RenterdService::kNextAutomaticSizeCheckSettingsKey);
        auto& s = makeService();
        EXPECT_EQ(s.nextAutomaticConsensusDatabaseSizeCheckAt, c.expected) << c.what;
        EXPECT_EQ(s.liveState.get().nextAutomaticConsensusDatabaseSizeCheckAt, c.expected) << c.what;
    }
}

TEST_F(ServiceConstruction, InitialStateSessionsAndCapacityCache)
{
    settings.setValue(plist::Value(bytes(R"({"version":2,"entriesByContractID":{"c1":{"capacityBytes":5,)"
                                         R"("lastAttemptAt":700000000},"c2":{"capacityBytes":9,)"
                                         R"("verifiedAt":700000000.5,"lastAttemptAt":700000001}}})")),
                      kRenterdContractCapacityCacheSettingsKey);
    auto& s = makeService();
    EXPECT_EQ(s.contractCapacityCache.version, 2);
    ASSERT_EQ(s.contractCapacityCache.entriesByContractID.size(), 2u);
    EXPECT_EQ(s.contractCapacityCache.entriesByContractID.at("c1").lastAttemptAt, std::nullopt);
    EXPECT_TRUE(s.contractCapacityCache.entriesByContractID.at("c2").lastAttemptAt.has_value());
    EXPECT_EQ(s.urlSession->configuration().timeoutIntervalForRequest, std::chrono::duration<double>(2));
    EXPECT_EQ(s.urlSession->configuration().timeoutIntervalForResource, std::chrono::duration<double>(4));
    EXPECT_EQ(s.transferSession->configuration().timeoutIntervalForRequest,
              std::chrono::duration<double>(900));
    EXPECT_EQ(s.transferSession->configuration().timeoutIntervalForResource,
              std::chrono::duration<double>(14400));
    EXPECT_EQ(s.liveState.get().currentOperationDescription, "Launching renterd...");
    EXPECT_EQ(s.liveState.get().uploadWorkerAccountRequiredReadyCount, 15);
    EXPECT_FALSE(s.isNetworkSuspendedByInternetPolicy.get());
    EXPECT_EQ(s.activeUploadFinalizationCount, 0);
    EXPECT_FALSE(s.renterdStartupTask.isValid());

    for (const std::string saved :
         {R"({"version":1,"entriesByContractID":{}})",
          R"({"version":2,"entriesByContractID":{"c":{"capacityBytes":-1}}})", "not json"}) {
        settings.setValue(plist::Value(bytes(saved)), kRenterdContractCapacityCacheSettingsKey);
        EXPECT_EQ(makeService().contractCapacityCache, RenterdContractCapacityCache::empty()) << saved;
    }
}

TEST_F(ServiceConstruction, SeedRecoveryNeedFollowsTheMetadataDatabase)
{
    EXPECT_FALSE(makeService(true).currentAccountNeedsSeedRecoveryAfterLocalReset);
    EXPECT_TRUE(makeService(false).currentAccountNeedsSeedRecoveryAfterLocalReset);
    EXPECT_TRUE(makeService(std::nullopt).currentAccountNeedsSeedRecoveryAfterLocalReset);
    std::filesystem::create_directories(applicationSupport.path() / "Renterd" / "db");
    std::filesystem::create_symlink("/etc/hostname",
                                    applicationSupport.path() / "Renterd" / "db" / "db.sqlite");
    EXPECT_TRUE(makeService(std::nullopt).currentAccountNeedsSeedRecoveryAfterLocalReset)
        << "a link does not count";
    std::ofstream(applicationSupport.path() / "Renterd" / "db.sqlite") << "x";
    EXPECT_FALSE(makeService(std::nullopt).currentAccountNeedsSeedRecoveryAfterLocalReset);
    EXPECT_FALSE(makeService(true).currentAccountNeedsSeedRecoveryAfterLocalReset);
}

TEST_F(ServiceConstruction, QuarantineTaskStartsOnceAndClearsItsOwnSlot)
{
    int started = 0;
    auto c = collaborators();
    c.retainedOwnerFreezeDaemonQuarantine = [&](std::stop_token token) -> QCoro::Task<void> {
        ++started;
        co_await sleepFor(10s, token);
    };
    service = std::make_unique<RenterdService>(settings, true, c);
    service->startRetainedOwnerFreezeDaemonQuarantine();
    const auto firstID = service->retainedOwnerFreezeDaemonQuarantineTaskID;
    service->startRetainedOwnerFreezeDaemonQuarantine();
    EXPECT_EQ(service->retainedOwnerFreezeDaemonQuarantineTaskID, firstID);
    ASSERT_TRUE(firstID);
    EXPECT_EQ(firstID->size(), 36u);
    test::runSync(service->retainedOwnerFreezeDaemonQuarantineTask.result());
    EXPECT_EQ(started, 1);
    test::drainEvents();
    EXPECT_FALSE(service->retainedOwnerFreezeDaemonQuarantineTaskID);
}
