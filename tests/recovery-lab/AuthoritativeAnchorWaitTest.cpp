// The wait before a seed recovery chooses its newest checkpoint: it trusts the wallet only once its scan
// has caught up with the chain, tells a seed without checkpoints from a confirmation still pending and
// from a daemon that never got ready, and ends at once when the daemon cannot run at all.

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace tess {
namespace {

// Builds the state of a daemon that is running and responsive, so that only the heights and the
// sync flag decide the outcome.
RenterdLiveState answering(std::optional<std::int64_t> blockHeight, std::optional<std::int64_t> scanHeight,
                           bool synced = true)
{
    RenterdLiveState state;
    state.isProcessRunning = true;
    state.isApiResponsive = true;
    state.isConsensusSynced = synced;
    state.blockHeight = blockHeight;
    state.walletScanHeight = scanHeight;
    return state;
}

TEST(AuthoritativeAnchorWait, TheWalletScanIsTrustedOnceItTrailsTheTipByAtMostThreeBlocks)
{
    struct Case {
        const char* name;
        RenterdLiveState state;
        bool authoritative;
    };
    // The limit is inclusive: 100 - 97 = 3 passes and 100 - 96 = 4 does not. A missing scan height
    // gives the results a height of 0 would: a chain of 3 passes, a chain of 100 fails. Without a
    // chain height there is nothing to trail, but an unsynced chain fails even with equal heights.
    const Case cases[] = {
        {"three behind", answering(100, 97), true},
        {"four behind", answering(100, 96), false},
        {"at the tip", answering(100, 100), true},
        {"no scan height yet", answering(100, std::nullopt), false},
        {"no chain height", answering(std::nullopt, std::nullopt), true},
        {"chain at zero", answering(0, std::nullopt), true},
        {"a short chain not scanned", answering(3, std::nullopt), true},
        {"not synced", answering(100, 100, false), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWalletScanAuthoritative(c.state), c.authoritative) << c.name;
}

// Scripted needs: each poll takes the next live state (the last one stays), and each wallet read the
// next answer.
struct AnchorWait : ::testing::Test {
    // Has to be the first member: the initializers below read the time through it, and the tests
    // compare exact virtual durations of up to 900 seconds.
    VirtualClock::Install clock;
    std::chrono::system_clock::time_point started = tess::now();
    std::deque<RenterdLiveState> states;
    RenterdLiveState lastState = answering(100, 100);
    std::deque<std::function<bool()>> confirmedAnswers;
    std::deque<std::function<std::size_t()>> pendingAnswers;
    std::vector<std::string> statuses;
    std::vector<std::chrono::seconds> pollGaps;
    std::chrono::system_clock::time_point lastPoll = started;
    int refreshes = 0;
    int starts = 0;
    int confirmedReads = 0;
    bool mayRefresh = true;
    std::function<void()> refreshFails;
    std::optional<std::string> cannotRun;

    // The callbacks capture the fixture, so a test can change its script or flags after this call
    // and the wait still sees the change. A test may also replace single callbacks in the returned
    // object.
    RecoveryAnchorWaitNeeds needs()
    {
        RecoveryAnchorWaitNeeds n;
        n.currentLiveState = [this] {
            const auto now = tess::now();
            // The poll at the starting instant has no predecessor, so it records no gap; three
            // polls therefore leave two gaps.
            if (now != started)
                pollGaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - lastPoll));
            lastPoll = now;
            if (!states.empty()) {
                lastState = states.front();
                states.pop_front();
            }
            return lastState;
        };
        n.mayRequestRefresh = [this] { return mayRefresh; };
        n.refreshLiveStateOnce = [this](std::stop_token) -> QCoro::Task<void> {
            // Counted before the scripted failure, so a refresh that throws is still included.
            ++refreshes;
            if (refreshFails)
                refreshFails();
            co_return;
        };
        n.startDaemonIfAllowed = [this] { ++starts; };
        n.setStatusDescription = [this](std::string text) { statuses.push_back(std::move(text)); };
        n.hasConfirmedAnchor = [this](std::stop_token) -> QCoro::Task<bool> {
            ++confirmedReads;
            // An exhausted script answers "no anchor", and the pending count below likewise falls
            // back to zero. A test that scripts nothing thus describes an empty wallet.
            if (confirmedAnswers.empty())
                co_return false;
            // Taken off the queue before it is called, so an answer that throws is used up as well
            // and the next read gets the next one.
            auto answer = std::move(confirmedAnswers.front());
            confirmedAnswers.pop_front();
            co_return answer();
        };
        n.pendingAnchorCount = [this](std::stop_token) -> QCoro::Task<std::size_t> {
            if (pendingAnswers.empty())
                co_return std::size_t{0};
            auto answer = std::move(pendingAnswers.front());
            pendingAnswers.pop_front();
            co_return answer();
        };
        n.daemonCannotRunReason = [this] { return cannotRun; };
        return n;
    }

    // Runs the wait to its expected failure and hands back the error. Exceptions of another type
    // pass through to the test.
    BackupEngineError waitFails()
    {
        try {
            test::runSync(waitForAuthoritativeRecoveryAnchorState(needs(), {}));
        } catch (const BackupEngineError& error) {
            return error;
        }
        ADD_FAILURE() << "the wait ended as a success";
        // Only fills the return value. Some tests expect this very kind, so it is the failure
        // recorded above that exposes a wait which succeeded.
        return BackupEngineError::plain(BackupEngineError::Kind::renterdNotReady);
    }

    // Answers are functions rather than values so that a script can mix results with exceptions.
    static std::function<bool()> answers(bool value)
    {
        return [value] { return value; };
    }
    static std::function<std::size_t()> pending(std::size_t count)
    {
        return [count] { return count; };
    }
};

TEST_F(AnchorWait, AScanBehindTheTipIsWaitedOutEveryTwoSecondsBeforeTheWalletIsAsked)
{
    // The tip trails by 10, then 4, then 3. The first two polls each set the status and wait two
    // seconds; the third lets the wallet be asked.
    states = {answering(100, 90), answering(100, 96), answering(100, 97)};
    confirmedAnswers = {answers(true)};
    test::runSync(waitForAuthoritativeRecoveryAnchorState(needs(), {}));
    EXPECT_EQ(statuses,
              std::vector<std::string>(2, "Waiting for wallet scan before choosing newest recovery anchor."));
    EXPECT_EQ(pollGaps,
              (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
    EXPECT_EQ(confirmedReads, 1);
    // Each of the three polls comes with one refresh, including the one that ends the wait.
    EXPECT_EQ(refreshes, 3);
}

TEST_F(AnchorWait, TwoAuthoritativeLooksWithoutAnyAnchorAreASeedWithoutCheckpoints)
{
    // A poll on which the scan fell behind between the two looks does not start the count again.
    states = {answering(100, 100), answering(200, 100), answering(200, 200)};
    const auto error = waitFails();
    EXPECT_EQ(error.kind(), BackupEngineError::Kind::noConfirmedRecoveryCheckpoint);
    EXPECT_EQ(confirmedReads, 2);
    // Three seconds after the first empty look, plus two for the poll on which the scan lagged.
    EXPECT_EQ(tess::now() - started, std::chrono::seconds(5));

    // A failed wallet read between them does.
    confirmedReads = 0;
    statuses.clear();
    // The clock has already advanced by five seconds, so both marks move to the present before the
    // second wait.
    started = lastPoll = tess::now();
    states = {answering(100, 100), answering(100, 100), answering(100, 100), answering(100, 100)};
    // The first look finds nothing, the second throws and clears the count, and the third and
    // fourth, answered by the empty script, make the two in a row: four reads.
    confirmedAnswers = {answers(false), []() -> bool { throw std::runtime_error("wallet busy"); }};
    EXPECT_EQ(waitFails().kind(), BackupEngineError::Kind::noConfirmedRecoveryCheckpoint);
    EXPECT_EQ(confirmedReads, 4);
    EXPECT_EQ(statuses,
              std::vector<std::string>{"Waiting for Ziz3 Oreve to finish checking recovery checkpoints."});
}

TEST_F(AnchorWait, PendingAnchorsSeenOnceMakeTheBoundAConfirmationStillPending)
{
    pendingAnswers = {pending(1)};
    // Afterwards every look finds nothing pending but a wallet read fails in between, so the seed is
    // never taken for one without checkpoints.
    const std::function<bool()> busy = []() -> bool { throw std::runtime_error("busy"); };
    // Failures alternate with empty looks so that no two empty looks are adjacent. The list must
    // outlast the wait, because an exhausted script answers false each time and would end it as a
    // seed without checkpoints.
    for (int i = 0; i < 400; ++i)
        confirmedAnswers.push_back(i % 2 ? busy : answers(false));
    const auto error = waitFails();
    EXPECT_EQ(error.kind(), BackupEngineError::Kind::recoveryCheckpointConfirmationPending);
    EXPECT_EQ(statuses.front(), "Waiting for the newest recovery checkpoint to confirm.");
    // The wait is bounded at 900 seconds. The single pending anchor seen at the beginning still
    // decides which error is raised there.
    EXPECT_EQ(tess::now() - started, std::chrono::seconds(900));
}

TEST_F(AnchorWait, ADaemonThatNeverStartsEndsAsThePreparationThatDidNotFinish)
{
    RenterdLiveState stopped;
    // A default state replaces the ready one of the fixture, and with no scripted states it is
    // repeated on every poll.
    lastState = stopped;
    const auto error = waitFails();
    EXPECT_EQ(error.kind(), BackupEngineError::Kind::ziz3OrevePreparationPending);
    EXPECT_EQ(std::string(error.what()), "Ziz3 Oreve is still preparing for backup. The wallet scan did not "
                                         "become authoritative before the bounded recovery check ended.");
    // One start request per poll, three seconds apart: 300 x 3 = 900 seconds, the whole bound.
    EXPECT_EQ(starts, 300);
    EXPECT_EQ(confirmedReads, 0);
    EXPECT_EQ(pollGaps.back(), std::chrono::seconds(3));
    EXPECT_TRUE(statuses.empty());
}

TEST_F(AnchorWait, AnEngineErrorOfTheWalletEndsTheWaitUnchanged)
{
    // The type of the exception decides: a runtime error from the wallet is retried, whereas an
    // engine error leaves the wait at once, with the clock not moved.
    confirmedAnswers = {[]() -> bool {
        throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, "The wallet is locked.");
    }};
    const auto error = waitFails();
    EXPECT_EQ(error.kind(), BackupEngineError::Kind::renterdNotReady);
    EXPECT_NE(std::string(error.what()).find("The wallet is locked."), std::string::npos);
    EXPECT_EQ(tess::now(), started);
}

TEST_F(AnchorWait, RefreshFailuresAndARefusedRefreshNeverEndTheWait)
{
    refreshFails = [] { throw std::runtime_error("password unreadable"); };
    states = {answering(100, 100)};
    // The empty first answer forces a second round, so the refresh fails twice before the
    // confirmed anchor ends the wait normally.
    confirmedAnswers = {answers(false), answers(true)};
    test::runSync(waitForAuthoritativeRecoveryAnchorState(needs(), {}));
    EXPECT_EQ(refreshes, 2);

    // While the owner data is frozen, or the program is quitting, the daemon is not asked to refresh.
    refreshes = 0;
    // The throwing refresh is still installed, but the wait does not reach it and succeeds on the
    // state kept from before.
    mayRefresh = false;
    confirmedAnswers = {answers(true)};
    test::runSync(waitForAuthoritativeRecoveryAnchorState(needs(), {}));
    EXPECT_EQ(refreshes, 0);
}

// A daemon that cannot run (another program holds its address) brings no anchor however long one waits:
// the wait ends in the supervisor's words, and the wallet is not asked.
TEST_F(AnchorWait, ADaemonThatCannotRunEndsTheWaitAtOnceWithItsReason)
{
    const std::string reason =
        "Ziz3 Oreve could not listen on 127.0.0.1:9980: the address is in use by another "
        "program. Quit that program, or choose a free address with TESS_DAEMON_HTTP.";
    RenterdLiveState stopped;
    lastState = stopped;
    auto n = needs();
    n.startDaemonIfAllowed = [this, &reason] {
        // The reason appears only with the second start request, so the wait first goes through a
        // round in which the daemon might still come up.
        if (++starts == 2)
            cannotRun = reason;
    };
    try {
        test::runSync(waitForAuthoritativeRecoveryAnchorState(std::move(n), {}));
        ADD_FAILURE() << "the wait ended as a success";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::renterdNotReady);
        EXPECT_EQ(std::string(error.what()), "Ziz3 Oreve could not become ready for backup. " + reason);
    }
    EXPECT_EQ(starts, 2);
    // Starts at 0 and 3 seconds; the reason is acted on after the next gap, at 6, with no third
    // start.
    EXPECT_EQ(tess::now() - started, std::chrono::seconds(6));
    EXPECT_EQ(confirmedReads, 0);
}

TEST_F(AnchorWait, ACancelledWaitEndsAsCancelled)
{
    lastState = RenterdLiveState{};
    std::stop_source stop;
    auto n = needs();
    // Cancels from inside a callback, so the stop arrives while the wait is under way and not
    // before it begins.
    n.startDaemonIfAllowed = [&] { stop.request_stop(); };
    EXPECT_THROW(test::runSync(waitForAuthoritativeRecoveryAnchorState(std::move(n), stop.get_token())),
                 CancellationError);
}

} // namespace
} // namespace tess
