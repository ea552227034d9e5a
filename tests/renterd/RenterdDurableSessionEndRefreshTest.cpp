// The live-state refresh after a durable session ends: awaited when the last session closes, started
// and left to run when an outer session stays open, and never run twice at once.

#include "core/runtime/Continuation.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <memory>

namespace tess {
namespace {

struct DurableSessionEndRefresh : test::ServiceFixture {
    int refreshes = 0;
    int pruningSwitches = 0;
    std::shared_ptr<Continuation<void>> held = std::make_shared<Continuation<void>>();

    void SetUp() override
    {
        auto c = collaborators();
        // Every refresh pass waits until the test lets it end.
        c.liveStateRefreshPass = [this](RenterdLaunchConfiguration, std::string, std::stop_token) -> QCoro::Task<void> {
            ++refreshes;
            auto gate = held;
            if (!gate->isResumed()) {
                Continuation<void> wait = *gate;
                co_await wait;
            }
        };
        c.setContractPruningEnabled = [this](bool, std::string, std::stop_token) -> QCoro::Task<void> {
            ++pruningSwitches;
            co_return;
        };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        auto wanted = RenterdLaunchConfiguration::defaultConfiguration(applicationSupport.path() / "Renterd");
        wanted.httpAddress = address();
        wanted.generatedWalletAddress = std::string(76, 'a');
        (void)service->persistLaunchConfiguration(wanted);
    }

    void TearDown() override
    {
        held->resume();
        test::drainEventLoop();
    }

    // Starts an end; whether it finished once the event loop has nothing left to do.
    bool endFinishesOnItsOwn()
    {
        auto finished = std::make_shared<bool>(false);
        auto ending = [](RenterdObjectTransfer& transfer, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            co_await transfer.endDurableBackupUploadSession();
            *done = true;
        };
        auto task = ending(service->objectTransfer(), finished);
        test::drainEventLoop();
        const bool result = *finished;
        tasks.push_back(std::move(task));
        return result;
    }
    std::vector<QCoro::Task<void>> tasks;
};

TEST_F(DurableSessionEndRefresh, AnInnerEndDoesNotWaitAndTheLastEndDoes)
{
    auto& transfer = service->objectTransfer();
    transfer.beginDurableBackupUploadSession(); // the run's session
    transfer.beginDurableBackupUploadSession(); // one upload inside it
    transfer.beginDurableBackupUploadSession(); // the next upload

    // The inner end returns while its refresh still runs; the next end finds it running and starts none.
    EXPECT_TRUE(endFinishesOnItsOwn());
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(endFinishesOnItsOwn());
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 1);
    EXPECT_TRUE(service->liveState.get().isUsingDurableBackupUploadMode);
    EXPECT_EQ(pruningSwitches, 0);

    // Once that refresh is over, an inner end starts a new one.
    held->resume();
    test::drainEventLoop();
    held = std::make_shared<Continuation<void>>();
    transfer.beginDurableBackupUploadSession();
    EXPECT_TRUE(endFinishesOnItsOwn());
    EXPECT_EQ(refreshes, 2);
    held->resume();
    test::drainEventLoop();

    // The last end waits for its own refresh.
    held = std::make_shared<Continuation<void>>();
    EXPECT_FALSE(endFinishesOnItsOwn());
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ(pruningSwitches, 1);
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 0);
    EXPECT_FALSE(service->liveState.get().isUsingDurableBackupUploadMode);
}

} // namespace
} // namespace tess
