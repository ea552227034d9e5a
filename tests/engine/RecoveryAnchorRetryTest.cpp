/*
 * Runs whole retry passes of the recovery checkpoints against a scripted wallet and a journal in a
 * temporary folder. Each test sets the listed bundles and the wallet's anchors, writes entries
 * with a chosen age, calls retry and then compares the report, the payloads the wallet accepted
 * and the statuses read back from the file. The fixture wires a real engine, operation gate and
 * checkpoints together over shared settings, so a pass goes through the gate as well.
 */
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace tess {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Entry = TessellariumRecoveryAnchorJournalEntry;

Bytes anchorBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Pads the generation to six digits, so 12 gives "generation-000012.tsr". A pass relies on these
// names to tell whether an entry still has its bundle.
std::string bundleKeyOf(std::int64_t generation)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(generation));
    return std::string("_tessellarium/recovery/generation-") + digits + ".tsr";
}

// A wallet and a bucket the test scripts: the anchors it shows mined and pending, the bundles it lists
// (or a failed listing), and broadcasts that answer a transaction or fail.
struct RetryWallet : BackupEngineRecoveryCheckpointEnvironment {
    std::vector<Bytes> mined;
    // Added to the mined payloads only when the caller asks for unconfirmed ones, which lets a
    // pass tell pending anchors from confirmed ones.
    std::vector<Bytes> pendingPool;
    std::vector<std::int64_t> bundleGenerations;
    bool listingFails = false;
    // Runs once, at the start of the next listing, so a test can change the surroundings in the
    // middle of a pass.
    std::function<void()> whileListing;
    std::map<std::string, std::string> broadcastFailures; // payload text -> error
    // Holds the payloads that were accepted; a scripted failure throws before anything is added
    // here.
    std::vector<std::string> broadcast;

    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string, std::stop_token) override
    {
        // The exchange empties the member before the hook is called, so a later or nested listing
        // does not run it again.
        if (whileListing)
            std::exchange(whileListing, {})();
        // Thrown inside the coroutine, so the caller meets the error when it awaits the listing.
        if (listingFails)
            throw std::runtime_error("listing failed");
        std::vector<std::string> keys;
        for (const auto generation : bundleGenerations)
            keys.push_back(bundleKeyOf(generation));
        co_return keys;
    }
    QCoro::Task<std::vector<Bytes>> walletAnchorPayloads(bool includeUnconfirmed, std::stop_token) override
    {
        auto payloads = mined;
        if (includeUnconfirmed)
            payloads.insert(payloads.end(), pendingPool.begin(), pendingPool.end());
        co_return payloads;
    }
    QCoro::Task<std::string> broadcastRecoveryAnchor(Bytes payload, std::stop_token) override
    {
        const std::string text(payload.begin(), payload.end());
        // Failures are looked up by payload text, so one anchor can be refused while the others in
        // the same pass go out.
        if (const auto failure = broadcastFailures.find(text); failure != broadcastFailures.end())
            throw std::runtime_error(failure->second);
        broadcast.push_back(text);
        co_return std::string(64, 'a');
    }
};

struct RetryProgramFolder : BackupEngineControllerEnvironment {
    std::filesystem::path program;
    std::optional<std::filesystem::path> programFolder() override { return program; }
    void setZiraWriteBoundaryOpen(bool) override {}
};

// Members are built in the order written and destroyed in reverse, and later ones hold references
// or pointers to earlier ones. The engine needs settings, environment, freeze gate and
// coordinator, and the checkpoints need the engine, so moving a member can leave another with
// something not yet built.
struct RecoveryAnchorRetry : ::testing::Test {
    VirtualClock::Install clock;
    test::TemporaryDirectory folder;
    // Creates the program folder on disk while the fixture is being built, before the engine
    // receives the environment.
    std::shared_ptr<RetryProgramFolder> environment = [this] {
        auto made = std::make_shared<RetryProgramFolder>();
        made->program = folder.path() / "Tessellarium";
        std::filesystem::create_directories(made->program);
        return made;
    }();
    test::MemorySettings settings;
    // The path names a marker file that these tests do not create.
    TessellariumOwnerMutationFreezeGate freeze{folder.path() / "no-marker"};
    TessellariumIdleMemoryReliefCoordinator relief{[] {}};
    TessellariumMaintenanceCoordinator coordinator;
    BackupEngineController engine{settings, environment, freeze, coordinator, true};
    // The gate's environment keeps plain pointers to settings, freeze and relief, so the gate must
    // be declared after all three.
    std::unique_ptr<TessellariumOperationGate> gate = [this] {
        TessellariumOperationGate::Environment made;
        made.settings = &settings;
        made.freezeGate = &freeze;
        made.idleRelief = &relief;
        made.relieveMemory = [] {};
        made.runtimeFolder = [this] { return std::optional<std::filesystem::path>(environment->program); };
        auto result = std::make_unique<TessellariumOperationGate>(std::move(made));
        // The network check finishes at once without an error, so it does not hold back a pass.
        result->setNetworkOperationCheck([](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
        return result;
    }();
    // Shared with the checkpoints, so whatever a test scripts here after construction is what the
    // pass sees.
    std::shared_ptr<RetryWallet> wallet = std::make_shared<RetryWallet>();
    BackupEngineRecoveryCheckpoints checkpoints{recoveryCheckpointNeeds(engine), wallet};

    // The body runs before the members are destroyed, so work is cancelled while the engine and
    // the gate still exist.
    ~RecoveryAnchorRetry() override { coordinator.cancelAll(); }

    // Asked of the checkpoints, so the tests write and read the very file that the pass uses.
    std::filesystem::path journalFile() const { return checkpoints.anchorJournalURL(); }

    // An entry of the payload text, last changed the given seconds ago.
    Entry entry(std::int64_t generation, std::string_view payload, std::string status, int restedSeconds)
    {
        const auto bytes = anchorBytes(payload);
        Entry made;
        made.generation = generation;
        // Created ten seconds before the last update, since a journal whose entry was updated
        // before it was created is invalid. With 2000 s of rest the entry is 2010 s old.
        made.createdAt = tess::now() - std::chrono::seconds(restedSeconds + 10);
        made.updatedAt = tess::now() - std::chrono::seconds(restedSeconds);
        made.payloadBase64 = engine::encodeBase64(bytes);
        made.payloadSHA256 = crypto::sha256Hex(bytes);
        made.status = std::move(status);
        return made;
    }

    // Replaces the whole journal, so nothing from an earlier call remains.
    void journal(std::vector<Entry> entries)
    {
        std::filesystem::create_directories(journalFile().parent_path());
        saveRecoveryAnchorJournal({1, std::move(entries)}, journalFile());
    }

    // Returns the first match, which is enough here because each test journals one entry per
    // generation.
    std::string statusOf(std::int64_t generation)
    {
        for (const auto& stored : readRecoveryAnchorJournal(journalFile()).entries)
            if (stored.generation == generation)
                return stored.status;
        return "absent";
    }

    // Drives the coroutine to its end before returning, so report, wallet and file can be checked
    // straight away.
    BackupEngineRecoveryAnchorRetryReport retry(BackupEngineRecoveryAnchorRetryOptions options)
    {
        return test::runSync(checkpoints.retryJournaledRecoveryProtection(*gate, options, {}));
    }
};

// A pass broadcasts at most its count (a count below 1 counts as 1), newest generation first, and only
// entries that rested the interval, which never drops below half an hour.
TEST_F(RecoveryAnchorRetry, BroadcastsTheNewestDueAnchorsUpToItsCountAndDefersTheRest)
{
    // All three generations have their bundle, so none is retired and only age and count decide.
    wallet->bundleGenerations = {13, 12, 11};
    // Generations 11 and 12 rested 2000 s, past the half hour of 1800 s. Generation 13 rested 1000
    // s, which would satisfy the 60 s asked for below but not that minimum. The entries are
    // written oldest first, so the newest-first order comes from the pass.
    journal({entry(11, "TSREC1-eleven", "journaledForBroadcast", 2000),
             entry(12, "TSREC1-twelve", "pendingBroadcastRetry", 2000),
             entry(13, "TSREC1-thirteen", "broadcasted", 1000)});
    BackupEngineRecoveryAnchorRetryOptions options;
    options.maximumBroadcastCount = 0;
    options.rebroadcastInterval = 60;
    const auto report = retry(options);
    EXPECT_EQ(wallet->broadcast, std::vector<std::string>{"TSREC1-twelve"});
    EXPECT_EQ(report.broadcastGenerations, std::vector<std::int64_t>{12});
    // Generation 13 is deferred because it has not rested long enough, and 11 because 12 used up
    // the single broadcast.
    EXPECT_EQ(report.deferredGenerations, (std::vector<std::int64_t>{13, 11}));
    EXPECT_TRUE(report.failureDescriptions.empty());
    EXPECT_EQ(statusOf(12), "broadcasted");
    EXPECT_EQ(statusOf(11), "journaledForBroadcast");
    EXPECT_EQ(statusOf(13), "broadcasted");
    // The pass has to hand the gate back when it ends.
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

// What the wallet shows moves entries first (a pruned one included); a broken payload and a failed
// broadcast each leave a failure text and the pass goes on to the next candidate.
TEST_F(RecoveryAnchorRetry, ReconcilesWithTheWalletAndReportsEachFailedCandidate)
{
    // Every entry keeps its bundle, so the outcomes below come from the wallet and the payloads.
    wallet->bundleGenerations = {8, 7, 6, 5, 4};
    wallet->mined = {anchorBytes("TSREC1-four")};
    wallet->pendingPool = {anchorBytes("TSREC1-five")};
    wallet->broadcastFailures["TSREC1-eight"] = "the pool refused it";
    // One entry per path: 4 is mined, 5 is in the pool, 6 lacks the TSREC1 prefix, 7 was broadcast
    // but is shown nowhere, and 8 is refused by the wallet.
    journal({entry(4, "TSREC1-four", "obsoleteBundlePruned", 4000),
             entry(5, "TSREC1-five", "pendingBroadcastRetry", 4000),
             entry(6, "NOTREC-six", "journaledForBroadcast", 4000),
             entry(7, "TSREC1-seven", "broadcasted", 4000),
             entry(8, "TSREC1-eight", "journaledForBroadcast", 4000)});
    BackupEngineRecoveryAnchorRetryOptions options;
    // Room for all five, so the count defers nothing.
    options.maximumBroadcastCount = 5;
    options.recordsFailures = true;
    const auto report = retry(options);
    EXPECT_EQ(report.confirmedGenerations, std::vector<std::int64_t>{4});
    EXPECT_EQ(report.walletPendingGenerations, std::vector<std::int64_t>{5});
    EXPECT_EQ(report.reconciledGenerations, (std::vector<std::int64_t>{5, 4}));
    // The order follows the candidates, newest first, so the refused broadcast of 8 comes before
    // the broken payload of 6.
    EXPECT_EQ(report.failureDescriptions,
              (std::vector<std::string>{"generation 8: the pool refused it", "generation 6: invalid TSREC1 payload"}));
    // The broadcast anchor the wallet shows nowhere goes out again; the pending one does not.
    EXPECT_EQ(wallet->broadcast, std::vector<std::string>{"TSREC1-seven"});
    EXPECT_EQ(report.broadcastGenerations, std::vector<std::int64_t>{7});
    EXPECT_EQ(statusOf(4), "confirmed");
    EXPECT_EQ(statusOf(5), "broadcasted");
    // An invalid payload is reported but its status stays, unlike the refused broadcast of 8,
    // which moves to waiting for a retry.
    EXPECT_EQ(statusOf(6), "journaledForBroadcast");
    EXPECT_EQ(statusOf(8), "pendingBroadcastRetry");
    const auto stored = readRecoveryAnchorJournal(journalFile()).entries;
    // The pass keeps the journal's order, so index 4 is still generation 8. Its stored text is the
    // bare error, without the "generation 8: " put in front in the report.
    EXPECT_EQ(stored[4].retryCount, 1);
    EXPECT_EQ(stored[4].lastErrorDescription, "the pool refused it");
    // recordsFailures is set, so the number of failures, here 2, also reaches the engine's live
    // state.
    EXPECT_EQ(engine.liveState().get().lastErrorDescription, "Recovery anchor retry finished with 2 failure(s).");
}

// An entry whose bundle the listing no longer holds is retired, never broadcast; a listing that fails
// proves nothing gone, so the entry is broadcast instead.
TEST_F(RecoveryAnchorRetry, RetiresAnAnchorWithoutItsBundleOnlyWhenTheListingAnswered)
{
    struct Case {
        bool listingFails;
        std::string status;
        std::vector<std::string> broadcast;
    };
    // The same entry and bundle list are used twice, and only the listing differs. An empty answer
    // for generation 8 retires it, while no answer at all lets it go out.
    for (const auto& c : {Case{false, "obsoleteBundlePruned", {}},
                          Case{true, "broadcasted", {"TSREC1-eight"}}}) {
        SCOPED_TRACE(c.listingFails);
        wallet->broadcast.clear();
        wallet->bundleGenerations = {9};
        wallet->listingFails = c.listingFails;
        // Written again for each case, because the previous pass has already changed the stored
        // status. With 4000 s of rest, age is no reason to hold the entry back.
        journal({entry(8, "TSREC1-eight", "journaledForBroadcast", 4000)});
        (void)retry({});
        EXPECT_EQ(statusOf(8), c.status);
        EXPECT_EQ(wallet->broadcast, c.broadcast);
    }
}

// A background pass gives way to the owner: once a foreground operation waits for the gate, the next
// candidate is deferred and nothing more is broadcast.
TEST_F(RecoveryAnchorRetry, ABackgroundPassYieldsToWaitingForegroundWork)
{
    wallet->bundleGenerations = {3, 2};
    journal({entry(2, "TSREC1-two", "journaledForBroadcast", 4000),
             entry(3, "TSREC1-three", "journaledForBroadcast", 4000)});
    // The hook fires during the listing, so the foreground request appears after the pass has
    // started and before its first broadcast.
    wallet->whileListing = [this] {
        // Works on a copy of the state and sets it back whole, so the other fields keep the values
        // the running pass gave them.
        auto state = gate->state();
        state.pendingForegroundKind = TessellariumOperationKind::backupRestore;
        gate->setState(std::move(state));
    };
    BackupEngineRecoveryAnchorRetryOptions options;
    // A count of 2 would let both anchors out, so the empty broadcast list can only come from
    // yielding.
    options.maximumBroadcastCount = 2;
    const auto report = retry(options);
    EXPECT_TRUE(wallet->broadcast.empty());
    // Generation 2 is missing from the list because the pass stops at the first candidate it gives
    // up and does not go on to report the rest.
    EXPECT_EQ(report.deferredGenerations, std::vector<std::int64_t>{3});
    EXPECT_EQ(statusOf(3), "journaledForBroadcast");
}

} // namespace
} // namespace tess
