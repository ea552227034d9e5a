/*
 * Checks the rules that sort engine failures by their text or type, the rule and the timed wait
 * for a ready daemon chain, and helpers that pick a deletion batch or create a file of a given
 * length. Most classifications run through tables that pair an input with its expected verdict,
 * and near misses sit beside the matches to mark where each rule stops. The wait tests install a
 * virtual clock and drive the wait through callbacks from ScriptedChain, which replays daemon
 * readings and counts what the wait asks for. Each test builds its own state, so none depends on
 * the order in which they run.
 */
#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "engine/recovery/TessellariumJournaledRecoveryCheckpointReuseFailure.h"
#include "engine/startup/BackupEngineChainReadiness.h"
#include "engine/startup/BackupEngineFailurePredicates.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace tess {
namespace {

// Wraps bare text in an exception that carries no stage title or kind, so a predicate given the
// result has nothing but the words to go by.
std::exception_ptr runtimeError(const std::string& text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

// Unlike runtimeError, this keeps the title as a separate part of the failure, which matters to
// predicates that compare the title itself.
std::exception_ptr stageError(const std::string& title, const std::string& message)
{
    return std::make_exception_ptr(BackupEngineError::stageFailed(title, message));
}

// Matching ignores case and finds a phrase anywhere in the text, as "DATABASE IS LOCKED" and
// "anything that timed out somewhere" show. The wording still has to fit: "timed out" counts,
// "time out" does not, and empty text is not transient.
TEST(MessageClassification, TransientDaemonErrors)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Could not connect to the server.", true},
        {"dial tcp: connection refused", true},
        {"The network connection was lost.", true},
        {"The request timed out.", true},
        {"anything that timed out somewhere", true},
        {"write: software caused connection abort", true},
        {"read: Connection reset by peer", true},
        {"sql: database is closed", true},
        {"DATABASE IS LOCKED", true},
        {"Upload Manager Is Shutting Down", true},
        {"the manager is shutting down", true},
        {"object not found", false},
        {"time out", false},
        {"", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    for (const auto& [text, transient] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isTransientRenterdError(runtimeError(text)), transient);
    }
    // A null exception_ptr must be caught before any rethrow, because std::rethrow_exception has
    // undefined behaviour on null.
    EXPECT_FALSE(isTransientRenterdError(nullptr));
}

// Each kind of wait needs two parts together. "Recovery cleanup safety" must come with the promise
// to retry after confirmation, and the durable bundle must come with a pending broadcast or a
// pending chain confirmation. Either half alone is rejected, so a plain cleanup failure is not
// mistaken for a wait.
TEST(MessageClassification, RecoveryConfirmationWaitMessages)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Recovery cleanup safety failed. Destructive cleanup will retry after confirmation.", true},
        {"recovery cleanup safety: destructive cleanup will retry after confirmation", true},
        {"Recovery cleanup safety failed.", false},
        {"The recovery bundle is durable; anchor broadcast is pending retry.", true},
        {"The recovery bundle is durable, pending chain confirmation.", true},
        {"The recovery bundle is durable.", false},
        {"Anchor broadcast is pending retry.", false},
    };
    for (const auto& [text, waits] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isRecoveryConfirmationWaitMessage(text), waits);
    }
}

// The error predicate is stricter than the message predicate. It wants a stage failure whose title
// matches to the letter, while the message part may differ in case. A runtime_error containing the
// same words fails because it has no title.
TEST(MessageClassification, RecoveryConfirmationPendingErrorNeedsTheExactStageTitle)
{
    const std::string message = "The bundle is stored. Destructive Cleanup Will Retry After Confirmation.";
    EXPECT_TRUE(isRecoveryConfirmationPendingError(stageError("Recovery cleanup safety", message)));
    EXPECT_FALSE(isRecoveryConfirmationPendingError(stageError("recovery cleanup safety", message)));
    EXPECT_FALSE(isRecoveryConfirmationPendingError(stageError("Recovery cleanup safety", "Other.")));
    EXPECT_FALSE(isRecoveryConfirmationPendingError(runtimeError("Recovery cleanup safety " + message)));
    EXPECT_FALSE(isRecoveryConfirmationPendingError(nullptr));
    // The same text as a message is a confirmation wait, whatever the title's case.
    EXPECT_TRUE(isRecoveryConfirmationWaitMessage("recovery cleanup safety failed. " + message));
}

// Two styles of match meet here. The "was backing it up" sentence is found in any case, whereas
// the "Common Documents" form is case-sensitive and needs both its opening and the closing "Run
// scan again."; whitespace around that form is ignored.
TEST(MessageClassification, FileChangedDuringScanMessages)
{
    const std::string prefix = "Common Documents backup failed. File changed while scanning ";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Backup failed. THE FILE CHANGED WHILE TESSELLARIUM WAS BACKING IT UP: /a/b", true},
        {"\n" + prefix + "/docs/a.txt. Run scan again.\n\n", true},
        {" Common Documents backup failed. File size changed while reading /x. Run scan again.", true},
        {prefix + "/docs/a.txt", false},
        {"common documents backup failed. file changed while scanning /x. Run scan again.", false},
        {"The file changed.", false},
        // A protected folder that was not there waits for its rescan like a changed file.
        {"The protected folder /a is not there: it was moved, renamed or deleted. Put it back, or remove it "
         "from Protected; Tessellarium scans again automatically.",
         true},
    };
    for (const auto& [text, changed] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isFileChangedDuringScanMessage(text), changed);
    }
}

// A block counts as resolved when the message names a readiness block and the present state no
// longer supports it: not paused, transfers allowed and daemon ready. Changing any one of the
// three flags turns the same paused message to false. Text added after the sentence, as in
// "paused. Again.", also stops the match.
TEST(MessageClassification, ResolvedReadinessBlocks)
{
    struct Case {
        std::string message;
        bool paused;
        bool transfersAllowed;
        bool daemonReady;
        bool resolved;
    };
    const std::vector<Case> cases = {
        {"The backup engine is paused.", false, true, true, true},
        {"the backup engine is PAUSED.", false, true, true, true},
        {"The backup engine is paused.", true, true, true, false},
        {"The backup engine is paused.", false, false, true, false},
        {"The backup engine is paused.", false, true, false, false},
        {"\n  Internet usage failed. Paused by policy.", false, true, true, true},
        {"Backup failed: Ziz3 Oreve is still preparing for backup.", false, true, true, true},
        {"ziz3 oreve is not ready for backup operations", false, true, true, true},
        {"Renterd is not ready for backup operations.", false, true, true, true},
        {"Upload failed.", false, true, true, false},
        {"The backup engine is paused. Again.", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(isResolvedReadinessBlockMessage(c.message, c.paused, c.transfersAllowed, c.daemonReady),
                  c.resolved);
    }
}

// The three flags and the two heights are adjacent arguments of the same types, so a swapped pair
// would still compile. The order is running, responsive, synced, block height, then scanned
// height.
RenterdLiveState liveState(bool running, bool responsive, bool synced, std::optional<std::int64_t> height,
                           std::optional<std::int64_t> scanned)
{
    RenterdLiveState state;
    state.isProcessRunning = running;
    state.isApiResponsive = responsive;
    state.isConsensusSynced = synced;
    state.blockHeight = height;
    state.walletScanHeight = scanned;
    return state;
}

// The wallet scan may trail the chain by at most three blocks: 100 - 97 = 3 is ready, 100 - 96 = 4
// is not. By the same margin a chain of height 3 is ready with a scan height of 0 or none at all,
// while height 4 with scan height 0 is not. A missing or zero block height is not ready, even when
// the scan height equals it.
TEST(ChainReadiness, ReadinessRule)
{
    struct Case {
        const char* name;
        RenterdLiveState state;
        bool ready;
    };
    const std::vector<Case> cases = {
        {"synced, replayed", liveState(true, true, true, 100, 100), true},
        {"within three blocks", liveState(true, true, true, 100, 97), true},
        {"four blocks behind", liveState(true, true, true, 100, 96), false},
        {"short chain without replay", liveState(true, true, true, 3, 0), true},
        {"short chain, no scan height", liveState(true, true, true, 3, std::nullopt), true},
        {"four blocks, no replay", liveState(true, true, true, 4, 0), false},
        {"no block height", liveState(true, true, true, std::nullopt, 5), false},
        {"height 0", liveState(true, true, true, 0, 0), false},
        {"not running", liveState(false, true, true, 100, 100), false},
        {"not answering", liveState(true, false, true, 100, 100), false},
        {"not synced", liveState(true, true, false, 100, 100), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRenterdChainReady(c.state), c.ready);
    }
}

// A daemon whose live state follows a script of readings, one per look.
struct ScriptedChain {
    explicit ScriptedChain(std::vector<RenterdLiveState> script) : readings(std::move(script)) {}

    // Must hold at least one reading, since readings.size() - 1 wraps round on an empty vector and
    // the index would then be out of range.
    std::vector<RenterdLiveState> readings;
    std::size_t looks = 0;
    int refreshes = 0;
    bool mayRefresh = true;
    bool refreshFails = false;
    std::vector<std::string> log;

    // The callbacks capture this object by pointer, so it has to stay in place and alive until the
    // wait ends. The tests keep the chain in a local variable and finish runSync before reading
    // its counters.
    RenterdChainReadinessWaitEnvironment environment()
    {
        RenterdChainReadinessWaitEnvironment e;
        e.currentLiveState = [this] {
            // The index stops at the last reading, which then repeats for as long as the wait
            // keeps looking. With a single reading, looks 0 and 1 both read index 0.
            const auto& state = readings[std::min(looks, readings.size() - 1)];
            ++looks;
            return state;
        };
        e.mayRequestRefresh = [this] { return mayRefresh; };
        e.refreshLiveStateOnce = [this](std::stop_token) -> QCoro::Task<void> {
            // Counted before the possible throw, so that a failed attempt shows up in the total
            // too.
            ++refreshes;
            if (refreshFails)
                throw std::runtime_error("no password");
            // Makes the lambda a coroutine, so the exception above is kept in the task and reaches
            // whoever awaits it instead of escaping from the call.
            co_return;
        };
        e.logAction = [this](const std::string& line) { log.push_back(line); };
        return e;
    }
};

// Compared with the log as a whole string, so any change to the logged wording has to be made here
// too.
const std::string kDeferralLine =
    "Deferred startup recovery metadata reconciliation because Ziz3 Oreve consensus or wallet replay was not ready.";

TEST(ChainReadiness, TwoReadyLooksTwoSecondsApartEndTheWait)
{
    // Installed before start is read, so that both ends of the measured interval come from the
    // same clock and the exact two-second comparison holds.
    VirtualClock::Install clock;
    const auto start = now();
    ScriptedChain chain{{liveState(true, true, true, 10, 10)}};
    EXPECT_TRUE(test::runSync(waitForRenterdChainReady(chain.environment())));
    EXPECT_EQ(chain.looks, 2u);
    EXPECT_EQ(now() - start, std::chrono::seconds(2));
    EXPECT_EQ(chain.refreshes, 1);
    EXPECT_TRUE(chain.log.empty());
}

// The second reading lags by 10 - 2 = 8 blocks and cancels the first ready look. Looks three and
// four then form the required pair; without the restart the wait would end at look three.
TEST(ChainReadiness, ANegativeLookRestartsTheTwoLookRequirement)
{
    VirtualClock::Install clock;
    const auto ready = liveState(true, true, true, 10, 10);
    const auto behind = liveState(true, true, true, 10, 2);
    ScriptedChain chain{{ready, behind, ready, ready}};
    EXPECT_TRUE(test::runSync(waitForRenterdChainReady(chain.environment())));
    EXPECT_EQ(chain.looks, 4u);
}

// The scripted readings are ready whether or not a refresh succeeds, so these waits show that a
// forbidden or failed refresh does not decide the result. The failing chain is asked once and not
// again at the second look.
TEST(ChainReadiness, NoRefreshUnderFreezeOrTerminationOrAfterAFailureButTheWatchRuns)
{
    VirtualClock::Install clock;
    ScriptedChain frozen{{liveState(true, true, true, 10, 10)}};
    frozen.mayRefresh = false;
    EXPECT_TRUE(test::runSync(waitForRenterdChainReady(frozen.environment())));
    EXPECT_EQ(frozen.refreshes, 0);

    ScriptedChain failing{{liveState(true, true, true, 10, 10)}};
    failing.refreshFails = true;
    EXPECT_TRUE(test::runSync(waitForRenterdChainReady(failing.environment())));
    EXPECT_EQ(failing.refreshes, 1);
}

TEST(ChainReadiness, NeverReadyTimesOutAfterThirtyMinutesAndLogsOnce)
{
    VirtualClock::Install clock;
    const auto start = now();
    ScriptedChain chain{{liveState(true, true, true, std::nullopt, std::nullopt)}};
    EXPECT_FALSE(test::runSync(waitForRenterdChainReady(chain.environment())));
    EXPECT_GE(now() - start, std::chrono::seconds(1800));
    // Leaves room for one two-second polling step beyond the 1800-second limit.
    EXPECT_LE(now() - start, std::chrono::seconds(1802));
    EXPECT_EQ(chain.log, std::vector<std::string>{kDeferralLine});
}

// Stop is requested before the wait starts, and the chain would have been ready, so false can only
// come from the cancellation. The empty log sets this result apart from a timeout, which also
// returns false but leaves the deferral line.
TEST(ChainReadiness, ACancelledTaskReturnsFalseAtOnceWithoutALogLine)
{
    VirtualClock::Install clock;
    std::stop_source stop;
    stop.request_stop();
    ScriptedChain chain{{liveState(true, true, true, 10, 10)}};
    EXPECT_FALSE(test::runSync(waitForRenterdChainReady(chain.environment(), stop.get_token())));
    EXPECT_EQ(chain.refreshes, 0);
    EXPECT_EQ(chain.looks, 0u);
    EXPECT_TRUE(chain.log.empty());
}

// The second argument marks background work. Timeouts and cancellations are recorded for
// foreground operations but dropped in the background, pending preparation is dropped in both, and
// an ordinary stage failure is recorded in both.
TEST(FailurePredicates, WhichFailuresAreRecorded)
{
    const auto pending = std::make_exception_ptr(
        BackupEngineError::withText(BackupEngineError::Kind::ziz3OrevePreparationPending, "Waiting."));
    const auto timedOut = std::make_exception_ptr(http::URLError(http::URLErrorCode::timedOut));
    const auto cancelled = std::make_exception_ptr(CancellationError());
    const auto other = stageError("Retention", "Failed.");
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool foreground;
        bool background;
    };
    const std::vector<Case> cases = {
        {"preparation pending", pending, false, false},
        {"timed out", timedOut, true, false},
        {"cancelled", cancelled, true, false},
        {"other", other, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shouldRecordOperationFailure(c.error, false), c.foreground);
        EXPECT_EQ(shouldRecordOperationFailure(c.error, true), c.background);
    }
}

TEST(FailurePredicates, OnlyAReuseThatCouldNotBeJudgedIsIndeterminate)
{
    using Reuse = TessellariumJournaledRecoveryCheckpointReuseFailure;
    // This local Case does not clash with the enumeration of the same name, because that one is
    // reached through Reuse::Case.
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool indeterminate;
    };
    const std::vector<Case> cases = {
        {"indeterminate", std::make_exception_ptr(Reuse(Reuse::Case::indeterminate, "Could not be read.")),
         true},
        {"state mismatch", std::make_exception_ptr(Reuse(Reuse::Case::stateMismatch, "No longer matches.")),
         false},
        {"no checkpoint", std::make_exception_ptr(Reuse(Reuse::Case::noCheckpoint, "None.")), false},
        // The same title and words without the kind: only the reuse decision may say it could not judge.
        {"plain stage failure", stageError("Journaled recovery checkpoint reuse", "Could not be read."),
         false},
        {"cancelled", std::make_exception_ptr(CancellationError()), false},
        {"none", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isIndeterminateCheckpointReuseFailure(c.error), c.indeterminate);
    }
    // Every other caller still meets the titled stage failure it always did.
    const Reuse failure(Reuse::Case::indeterminate, "Could not be read.");
    EXPECT_TRUE(failure.isStageFailed("Journaled recovery checkpoint reuse"));
    // The constructor was given no title, so the type supplies it, and the text is built as title,
    // " failed. " and message.
    EXPECT_STREQ(failure.what(), "Journaled recovery checkpoint reuse failed. Could not be read.");
}

// A batch comes back sorted and holds at most four entries, so "e" is left out of the first one.
// Fewer entries are returned in full, and an empty input gives an empty batch.
TEST(FailurePredicates, PendingSnapshotDeletionBatches)
{
    EXPECT_EQ(nextPendingSnapshotDeletionBatch({"b", "a", "d", "c", "e"}),
              (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(nextPendingSnapshotDeletionBatch({"c", "a", "b"}), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(nextPendingSnapshotDeletionBatch({}).empty());
}

TEST(FailurePredicates, FilesOfAGivenLength)
{
    test::TemporaryDirectory directory;
    const auto path = directory.path() / "recovery-lab-backup-large.bin";
    // This is 96 MiB (96 * 1024 * 1024). The next call reuses the path, so it also shows that an
    // existing file shrinks to zero.
    makeFileOfLength(path, 100663296);
    EXPECT_EQ(std::filesystem::file_size(path), 100663296u);
    makeFileOfLength(path, 0);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before makeFileOfLength touches it.
        std::ofstream(path) << "old contents";
    }
    makeFileOfLength(path, 4);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Four zero bytes rather than "old " show that earlier contents are discarded, not merely cut
    // to length. The count is given explicitly because a string built from a literal of zeros
    // would end at the first one.
    EXPECT_EQ(bytes, std::string(4, '\0'));
    // A missing parent directory is reported by an exception and not created on the way.
    EXPECT_THROW(makeFileOfLength(directory.path() / "missing" / "x.bin", 1), std::filesystem::filesystem_error);
}

} // namespace
} // namespace tess
