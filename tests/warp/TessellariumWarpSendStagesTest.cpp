// The stages of a warp that wait on the storage daemon, on the automatic virtual clock: the bounded
// readiness check before anything is read, each payload's bounded and retried attempts, the bounded
// durability wait and the one direct re-publication without packing after a packed-storage stall. The
// daemon is a stand-in of the test's own that keeps what it is sent.

#include "warp/send/TessellariumWarpSendPipeline.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/FileContents.h"
#include "tests/support/GeneratorBytes.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/UploadReadyLiveState.h"
#include "tests/warp/WarpTestGate.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>

using namespace std::chrono_literals;

namespace tess::test {
namespace {

RenterdLiveState readyDaemon()
{
    RenterdLiveState live;
    makeUploadReady(live);
    return live;
}

struct Upload {
    std::string key;
    bool packing = true;
    std::chrono::system_clock::time_point at;
    std::int64_t size = 0;
};

struct WarpSendStages : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::automatic};
    TemporaryDirectory dir;
    WarpTestGate gate{dir.path()};
    MemorySettings settings;
    Published<TessellariumWarpRuntimeState> state;
    std::filesystem::path folder;
    int folders = 0;

    // The stand-in daemon.
    RenterdLiveState live = readyDaemon();
    bool accountsReady = true;
    bool refreshHangs = false;
    bool internetBlocks = false;
    int refreshes = 0;
    std::vector<double> accountWaits;
    int accountRecoveries = 0;
    std::map<std::string, std::string> stored;
    std::vector<Upload> uploads;
    std::vector<Upload> dataUploads;
    int durabilityWaits = 0;
    // The failure of each attempt of the big file in turn (none: the upload stores it); a stall never
    // ends.
    std::vector<std::exception_ptr> attemptFailures;
    std::vector<bool> attemptStalls;
    std::size_t bigAttempts = 0;
    // The failure of each durability wait in turn; a wait that never ends when `durabilityHangs`.
    std::vector<std::exception_ptr> durabilityFailures;
    bool durabilityHangs = false;
    // Which downloads in turn never end (none: each gives what was stored), and when the last began.
    std::vector<bool> downloadStalls;
    // Which downloads in turn come back with their last byte changed.
    std::vector<bool> downloadAltered;
    std::size_t downloads = 0;
    std::vector<std::string> downloadedKeys;
    std::chrono::system_clock::time_point lastDownloadAt{};
    // What the backups already store, by the name a file ends in; nothing when empty.
    std::map<std::string, BackupEngineSnapshotEntry> reusable;
    // Whether an upload reports its progress and speed as the daemon's does; the recovery checkpoint's
    // failure (none: it publishes).
    bool reportsUploadProgress = false;
    std::exception_ptr checkpointFailure;
    std::vector<std::string> checkpointReasons;
    std::vector<std::string> log;
    std::vector<std::string> details;
    std::vector<double> fractions;
    Subscription watching;

    std::unique_ptr<TessellariumWarpSendPipeline> pipeline;

    // A new folder for the next warp: a small file and 3 MiB of random bytes, which stay as they are.
    void freshFolder()
    {
        folder = dir.path() / ("docs-" + std::to_string(++folders));
        writeFileBytes(folder / "a.txt", std::string_view("alpha"));
        std::string bytes(3 << 20, '\0');
        std::mt19937 generator(folders);
        fillWithGeneratorDraws(std::span<char>(bytes.data(), bytes.size()), generator);
        writeFileBytes(folder / "inner" / "b.bin", bytes);
    }

    void SetUp() override
    {
        freshFolder();
        TessellariumWarpSendPipeline::Needs needs{.runtimeState = state, .operationGate = *gate.gate};
        needs.warpRoot = [this] { return dir.path() / "Zira"; };
        needs.domainFolder = [this] { return dir.path() / "Warped Files"; };
        needs.settings = &settings;
        needs.internetBlocksAutomaticTransfers = [this] { return internetBlocks; };
        needs.latestForegroundFailureDescription = [] { return std::optional<std::string>(); };
        needs.log = [this](const std::string&, const std::string& message) { log.push_back(message); };
        auto& t = needs.transfers;
        t.liveState = [this] { return live; };
        t.refreshLiveStateIfAllowed = [this](std::stop_token token) -> QCoro::Task<void> {
            ++refreshes;
            if (refreshHangs)
                co_await sleepFor(24h, token);
        };
        t.waitForUploadAccounts = [this](double seconds, std::stop_token token) -> QCoro::Task<bool> {
            accountWaits.push_back(seconds);
            if (!accountsReady)
                co_await sleepFor(std::chrono::seconds(static_cast<int>(seconds)), token);
            co_return accountsReady;
        };
        t.recoverUploadAccountsForRetry = [this](std::stop_token) -> QCoro::Task<void> {
            ++accountRecoveries;
            co_return;
        };
        t.uploadPayload = [this](std::filesystem::path file, std::string key, std::int64_t size, bool packing,
                                 std::int64_t, TessellariumWarpSendTransfers::Progress progress,
                                 std::stop_token token) -> QCoro::Task<RenterdObjectMetadata> {
            uploads.push_back({key, packing, now(), size});
            if (reportsUploadProgress && progress)
                progress(size, size, 1000.0);
            if (size >= (1 << 20)) {
                const auto attempt = bigAttempts++;
                if (attempt < attemptStalls.size() && attemptStalls[attempt])
                    co_await sleepFor(24h, token);
                if (attempt < attemptFailures.size() && attemptFailures[attempt])
                    std::rethrow_exception(attemptFailures[attempt]);
            }
            stored[key] = readWholeFile(file);
            co_return RenterdObjectMetadata{};
        };
        t.uploadData = [this](std::string bytes, std::string key, bool packing, std::int64_t,
                              std::stop_token) -> QCoro::Task<void> {
            dataUploads.push_back({key, packing, now()});
            stored[key] = std::move(bytes);
            co_return;
        };
        t.waitUntilDurable = [this](std::map<std::string, std::int64_t>, std::string, double,
                                    std::stop_token token) -> QCoro::Task<void> {
            const auto wait = static_cast<std::size_t>(durabilityWaits++);
            if (durabilityHangs)
                co_await sleepFor(24h, token);
            if (wait < durabilityFailures.size() && durabilityFailures[wait])
                std::rethrow_exception(durabilityFailures[wait]);
        };
        t.download = [this](std::string key, bool, std::stop_token token) -> QCoro::Task<std::string> {
            lastDownloadAt = now();
            downloadedKeys.push_back(key);
            const auto download = downloads++;
            if (download < downloadStalls.size() && downloadStalls[download])
                co_await sleepFor(24h, token);
            auto bytes = stored.at(key);
            if (download < downloadAltered.size() && downloadAltered[download] && !bytes.empty())
                bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
            co_return bytes;
        };
        needs.reusableBackupEntries =
            [this](std::vector<BackupEngineWarpReuseQuestion> questions,
                   std::stop_token) -> QCoro::Task<std::vector<std::optional<BackupEngineSnapshotEntry>>> {
            std::vector<std::optional<BackupEngineSnapshotEntry>> answers;
            for (const auto& question : questions) {
                const auto name = std::filesystem::path(question.absolutePath).filename().string();
                const auto found = reusable.find(name);
                answers.push_back(found == reusable.end()
                                      ? std::nullopt
                                      : std::optional<BackupEngineSnapshotEntry>(found->second));
            }
            co_return answers;
        };
        needs.createRecoveryCheckpoint = [this](std::string reason, std::int64_t, std::int64_t,
                                                std::stop_token) -> QCoro::Task<void> {
            checkpointReasons.push_back(std::move(reason));
            if (checkpointFailure)
                std::rethrow_exception(checkpointFailure);
            co_return;
        };
        pipeline = std::make_unique<TessellariumWarpSendPipeline>(std::move(needs));
        watching = state.subscribe([this](const TessellariumWarpRuntimeState& s) {
            if (details.empty() || details.back() != s.currentOperationDetail)
                details.push_back(s.currentOperationDetail);
            if (s.currentProgressFraction &&
                (fractions.empty() || fractions.back() != *s.currentProgressFraction))
                fractions.push_back(*s.currentProgressFraction);
        });
    }

    void TearDown() override
    {
        watching.cancel();
        pipeline.reset();
    }

    // The warp's error text, empty when it completed.
    std::string warp()
    {
        try {
            runSync(pipeline->performWarp(folder, {}));
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

    bool saw(const std::string& detail) const
    {
        return std::find(details.begin(), details.end(), detail) != details.end();
    }

    bool folderIsAsItWas() const
    {
        return readWholeFile(folder / "a.txt") == "alpha" &&
               !std::filesystem::exists(folder / ".tessellarium-warped.json");
    }

    std::string bigFile() const { return (folder / "inner" / "b.bin").string(); }
};

TEST_F(WarpSendStages, ADaemonReadyAtTheFirstLookIsCheckedOnceAndTheWarpGoesOnAtOnce)
{
    const auto start = now();
    EXPECT_EQ(warp(), "");
    EXPECT_EQ(accountWaits, std::vector<double>{45});
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.front().at, start) << "no pause before the first upload";
    EXPECT_TRUE(saw("Checking Ziz3 Oreve upload accounts before warping docs-1."));
    EXPECT_EQ(state.get().currentOperationTitle, "Zira complete");
}

// A daemon that is not ready: waited for while it is still coming up, at most 45 s of passes and 55 s in
// all; refused at once with its own sentence when waiting cannot help. Nothing is read or uploaded.
TEST_F(WarpSendStages, ADaemonThatIsNotReadyIsWaitedForOnlyWhileThatCanHelpAndWithinItsBound)
{
    const auto readiness = [](RenterdLiveState s) { return s.uploadReadinessDescription().value_or(""); };
    RenterdLiveState offline = readyDaemon();
    offline.isProcessRunning = false;
    RenterdLiveState noCredits = readyDaemon();
    noCredits.walletConfirmedBalanceHastings = "0";
    noCredits.walletSpendableBalanceHastings = "0";
    struct Case {
        const char* name;
        RenterdLiveState live;
        bool accountsReady;
        bool refreshHangs;
        std::string expected;
        std::chrono::seconds least;
        std::chrono::seconds most;
        const char* waitingDetail;
    };
    const std::vector<Case> cases = {
        {"a daemon process that stays down", offline, true, false,
         "Ziz3 Oreve could not become ready for backup. " + readiness(offline), 45s, 47s,
         "Preparing Ziz3 Oreve before warping docs-1."},
        {"a stage that waiting does not help", noCredits, true, false,
         "Ziz3 Oreve could not become ready for backup. " + readiness(noCredits), 0s, 0s, nullptr},
        {"upload accounts that never get ready", readyDaemon(), false, false,
         "Ziz3 Oreve could not become ready for backup. Ziz3 Oreve upload accounts are still syncing.", 45s,
         45s, "Preparing Ziz3 Oreve upload accounts before warping docs-1."},
        {"a refresh that hangs", readyDaemon(), true, true,
         "Ziz3 Oreve could not become ready for backup. Ziz3 Oreve readiness did not finish within 55 "
         "seconds. "
         "Try Zira again after Ziz3 Oreve settles.",
         55s, 55s, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        live = c.live;
        accountsReady = c.accountsReady;
        refreshHangs = c.refreshHangs;
        accountWaits.clear();
        details.clear();
        const auto start = now();
        EXPECT_EQ(warp(), c.expected);
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(now() - start);
        EXPECT_GE(took, c.least);
        EXPECT_LE(took, c.most);
        if (c.waitingDetail)
            EXPECT_TRUE(saw(c.waitingDetail));
        if (!c.accountsReady)
            EXPECT_EQ(accountWaits, std::vector<double>{45}) << "one account wait, then past the deadline";
        EXPECT_TRUE(uploads.empty());
        EXPECT_TRUE(folderIsAsItWas());
        EXPECT_EQ(state.get().currentOperationTitle, "Zira failed");
        EXPECT_EQ(gate.gate->state().activeKind, TessellariumOperationKind::idle);
    }
}

// Each attempt is bounded by 240 s and 4 s a MiB; what the daemon can outgrow is tried again, up to
// seven attempts, after its own pause and with its own waiting text; anything else ends the warp at once.
TEST_F(WarpSendStages, APayloadUploadIsRetriedOnlyForWhatTheDaemonCanOutgrowWithinSevenAttempts)
{
    const auto unavailable = std::make_exception_ptr(RenterdServiceError::httpStatus(503, std::nullopt));
    const auto resync =
        std::make_exception_ptr(RenterdServiceError::httpStatus(500, std::string("account requires resync")));
    const auto missing = std::make_exception_ptr(RenterdServiceError::httpStatus(404, std::nullopt));
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> failures;
        std::vector<bool> stalls;
        bool blocksInternet;
        // The warp's outcome, the attempts of b.bin and the pause after each failed one.
        bool completes;
        std::size_t attempts;
        std::chrono::seconds pause;
        std::function<std::string(const std::string&)> waitingDetail;
        int accountRecoveries;
    };
    const auto none = [](const std::string&) { return std::string(); };
    const std::vector<Case> cases = {
        {"503 every time",
         std::vector<std::exception_ptr>(7, unavailable),
         {},
         false,
         false,
         7,
         2s,
         [](const std::string& big) { return "Retrying " + big + " after Ziz3 Oreve startup."; },
         0},
        {"one stalled attempt",
         {},
         {true},
         false,
         true,
         2,
         20s,
         [](const std::string& big) { return "Retrying " + big + " after a stalled Ziz3 Oreve upload."; },
         0},
        {"accounts that need a resync",
         {resync},
         {},
         false,
         true,
         2,
         5s,
         [](const std::string& big) {
             return "Waiting for Ziz3 Oreve upload accounts before retrying " + big + ".";
         },
         1},
        {"a 404", {missing}, {}, false, false, 1, 0s, none, 0},
        {"a 503 while internet use is paused", {unavailable}, {}, true, false, 1, 0s, none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshFolder();
        const auto big = bigFile();
        uploads.clear();
        log.clear();
        details.clear();
        accountRecoveries = 0;
        bigAttempts = 0;
        attemptFailures = c.failures;
        attemptStalls = c.stalls;
        internetBlocks = c.blocksInternet;
        const auto outcome = warp();
        internetBlocks = false;
        EXPECT_EQ(outcome.empty(), c.completes) << outcome;
        std::vector<Upload> ofBig;
        for (const auto& upload : uploads)
            if (upload.size >= (1 << 20))
                ofBig.push_back(upload);
        ASSERT_EQ(ofBig.size(), c.attempts);
        for (std::size_t i = 1; i < ofBig.size(); ++i) {
            const bool stalled = i - 1 < c.stalls.size() && c.stalls[i - 1];
            // The attempt's bound: 240 s and 4 s for each MiB it stores.
            const double bound = 240.0 + 4.0 * static_cast<double>(ofBig[i - 1].size) / 1048576.0;
            const double pause = std::chrono::duration<double>(c.pause).count();
            EXPECT_NEAR(std::chrono::duration<double>(ofBig[i].at - ofBig[i - 1].at).count(),
                        (stalled ? bound : 0.0) + pause, 1e-6)
                << "attempt " << i + 1;
        }
        std::vector<std::string> retries;
        for (const auto& line : log)
            if (line.find(" Attempt ") != std::string::npos)
                retries.push_back(line);
        std::vector<std::string> expectedRetries;
        for (std::size_t attempt = 2; attempt <= c.attempts; ++attempt)
            expectedRetries.push_back(c.waitingDetail(big) + " Attempt " + std::to_string(attempt) +
                                      " of 7.");
        EXPECT_EQ(retries, expectedRetries);
        if (c.attempts > 1)
            EXPECT_TRUE(saw(c.waitingDetail(big)));
        EXPECT_EQ(accountRecoveries, c.accountRecoveries);
        if (!c.completes) {
            EXPECT_TRUE(folderIsAsItWas());
            EXPECT_EQ(state.get().currentOperationTitle, c.blocksInternet ? "Zira paused" : "Zira failed");
        }
        EXPECT_EQ(gate.gate->state().activeKind, TessellariumOperationKind::idle);
    }
}

TEST_F(WarpSendStages, AnUploadThatKeepsStallingEndsWithItsSeventhTimedOutAttempt)
{
    attemptStalls = std::vector<bool>(7, true);
    const auto start = now();
    const auto outcome = warp();
    ASSERT_EQ(bigAttempts, 7u);
    const double bound = 240.0 + 4.0 * 3;
    EXPECT_TRUE(outcome.starts_with("The renterd upload for ")) << outcome;
    EXPECT_TRUE(outcome.ends_with(" stalled for 252 seconds.")) << outcome;
    EXPECT_NEAR(std::chrono::duration<double>(now() - start).count(), 7 * bound + 6 * 20.0, 1e-3);
    EXPECT_TRUE(folderIsAsItWas());
    EXPECT_EQ(state.get().currentOperationTitle, "Zira failed");
}

// Only a packed-storage stall starts the direct fallback: every payload of the Zira's own is sent again
// unpacked under its key with the bytes the manifest records, the manifest too, and the second wait
// decides; there is no third.
TEST_F(WarpSendStages, APackedStorageStallIsFollowedByOneDirectUnpackedRepublication)
{
    const auto stall = std::make_exception_ptr(
        RenterdServiceError::plain(RenterdServiceError::Kind::completedPackedSlabsDidNotReachNetwork));
    const auto lost = std::make_exception_ptr(RenterdServiceError::withText(
        RenterdServiceError::Kind::warpDataDidNotReachNetwork, "1 payload(s) missing"));
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> waits;
        bool hangs;
        bool completes;
        int durabilityWaits;
        bool fallsBack;
    };
    const std::vector<Case> cases = {
        {"a stall, then durable", {stall}, false, true, 2, true},
        {"data that did not reach the network", {lost}, false, false, 1, false},
        {"a stall, then a second failure", {stall, stall}, false, false, 2, true},
        {"a wait past its deadline", {}, true, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshFolder();
        uploads.clear();
        dataUploads.clear();
        log.clear();
        fractions.clear();
        durabilityWaits = 0;
        durabilityFailures = c.waits;
        durabilityHangs = c.hangs;
        const auto start = now();
        const auto outcome = warp();
        durabilityHangs = false;
        EXPECT_EQ(outcome.empty(), c.completes) << outcome;
        EXPECT_EQ(durabilityWaits, c.durabilityWaits);
        const bool logged =
            std::find(
                log.begin(), log.end(),
                "ZIRE Re-publishing required Zira objects without packing after the packed-tail durability "
                "path stalled.") != log.end();
        EXPECT_EQ(logged, c.fallsBack);
        // The two files of the folder again without packing, under the keys they went up with, with the
        // same bytes; the manifest again without packing.
        std::vector<std::string> packedKeys;
        std::vector<std::string> unpackedKeys;
        for (const auto& upload : uploads)
            (upload.packing ? packedKeys : unpackedKeys).push_back(upload.key);
        EXPECT_EQ(unpackedKeys, c.fallsBack ? packedKeys : std::vector<std::string>{});
        ASSERT_EQ(dataUploads.size(), c.fallsBack ? 2u : 1u);
        EXPECT_TRUE(dataUploads.front().packing);
        if (c.fallsBack) {
            EXPECT_FALSE(dataUploads.back().packing);
            EXPECT_EQ(dataUploads.back().key, dataUploads.front().key);
            EXPECT_TRUE(std::any_of(fractions.begin(), fractions.end(),
                                    [](double f) { return std::abs(f - 0.89) < 1e-9; }));
        }
        if (c.hangs) {
            EXPECT_EQ(outcome,
                      "Ziz3 Oreve did not report the warped files as fully stored yet: Zira data did not "
                      "reach Ziz3 Oreve before its durability deadline.");
            EXPECT_GE(now() - start, 900s);
        }
        if (c.completes) {
            std::optional<TessellariumWarpManifest> manifest;
            for (const auto& item :
                 std::filesystem::directory_iterator(dir.path() / "Zira" / "ManifestMirror")) {
                auto saved = decodeWarpManifestJSON(readWholeFileBytes(item.path()));
                if (saved.originalFolderPath == folder.string())
                    manifest = std::move(saved);
            }
            ASSERT_TRUE(manifest);
            for (const auto& entry : manifest->entries)
                if (entry.kind == TessellariumWarpEntryKind::file)
                    EXPECT_EQ(entry.uploadStrategy, "direct") << "the fallback leaves the manifest as it was";
            continue;
        }
        EXPECT_TRUE(folderIsAsItWas());
        EXPECT_EQ(state.get().currentOperationTitle, "Zira failed");
    }
}

// However a warp ends, the speed it showed goes with it: a window must not keep a stale speed with its
// date after the warp stopped.
TEST_F(WarpSendStages, EveryWayOutOfAWarpClearsTheSpeedAndItsDate)
{
    reportsUploadProgress = true;
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> waits;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"a completed warp", {}, "Zira complete"},
        {"a failed warp",
         {std::make_exception_ptr(RenterdServiceError::withText(
             RenterdServiceError::Kind::warpDataDidNotReachNetwork, "1 payload(s) missing"))},
         "Zira failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshFolder();
        durabilityWaits = 0;
        durabilityFailures = c.waits;
        bool sawSpeed = false;
        auto speeds = state.subscribe([&sawSpeed](const TessellariumWarpRuntimeState& s) {
            sawSpeed =
                sawSpeed || (s.currentTransferSpeedBytesPerSecond > 0 && s.currentTransferSpeedUpdatedAt);
        });
        (void)warp();
        speeds.cancel();
        EXPECT_TRUE(sawSpeed) << "the upload showed its speed";
        const auto after = state.get();
        EXPECT_EQ(after.currentOperationTitle, c.title);
        EXPECT_FALSE(after.isWarping);
        EXPECT_EQ(after.currentTransferSpeedBytesPerSecond, 0);
        EXPECT_EQ(after.currentTransferSpeedUpdatedAt, std::nullopt);
    }
}

// A recovery checkpoint that does not publish withdraws the mirror file written just before it, and the
// shared index the extensions read stops naming that Zira with it; the folder stays as it was.
TEST_F(WarpSendStages, AFailedRecoveryCheckpointWithdrawsTheMirroredZiraFromTheSharedIndex)
{
    checkpointFailure = std::make_exception_ptr(
        BackupEngineError::stageFailed("Seed recovery checkpoint", "INTENTIONAL_TEST checkpoint failed"));
    const auto outcome = warp();
    EXPECT_NE(outcome.find("INTENTIONAL_TEST checkpoint failed"), std::string::npos) << outcome;
    ASSERT_EQ(checkpointReasons,
              std::vector<std::string>{"Zira completion for " + folder.filename().string()});
    EXPECT_TRUE(folderIsAsItWas());
    const auto mirror = dir.path() / "Zira" / "ManifestMirror";
    EXPECT_TRUE(!std::filesystem::exists(mirror) || std::filesystem::is_empty(mirror));
    EXPECT_EQ(loadVisibleWarpIDs(dir.path() / "Zira"), std::optional(std::set<std::string>{}));
    EXPECT_EQ(state.get().currentOperationTitle, "Zira failed");
}

// A verification sample that does not arrive within its time (45 s, and 2 s more for each MiB stored)
// stops the warp before anything local is replaced, and frees it: the small file's sample first, then
// the 3 MiB file's.
TEST_F(WarpSendStages, AVerificationSampleThatDoesNotArriveInItsTimeStopsTheWarpWithTheFolderUntouched)
{
    struct Case {
        std::vector<bool> stalls;
        std::string seconds;
        double least;
        double most;
    };
    for (const auto& c : {Case{{true}, "45", 45.0, 45.001}, Case{{false, true}, "51", 51.0, 51.5}}) {
        SCOPED_TRACE(c.seconds);
        freshFolder();
        downloads = 0;
        downloadStalls = c.stalls;
        checkpointReasons.clear();
        const auto outcome = warp();
        ASSERT_EQ(downloads, c.stalls.size());
        EXPECT_EQ(outcome, "Zira verification failed. A remote verification sample did not finish within " + c.seconds +
                               " seconds. The original folder remains unchanged; try Zira again after Ziz3 Oreve "
                               "settles.");
        const double waited = std::chrono::duration<double>(now() - lastDownloadAt).count();
        EXPECT_GE(waited, c.least);
        EXPECT_LE(waited, c.most);
        EXPECT_TRUE(folderIsAsItWas());
        EXPECT_TRUE(checkpointReasons.empty());
        EXPECT_EQ(state.get().currentOperationTitle, "Zira failed");
        EXPECT_EQ(gate.gate->state().activeKind, TessellariumOperationKind::idle);
    }
}

// A verification sample whose downloaded copy differs from the file it stands for stops the warp before
// anything local is replaced, naming that sample; the copy is not left behind.
TEST_F(WarpSendStages, AVerificationSampleThatComesBackDifferentStopsTheWarpNamingIt)
{
    struct Case {
        const char* name;
        std::vector<bool> altered;
        std::string sample;
    };
    for (const auto& c : {Case{"the small file's sample", {true}, "a.txt"},
                          Case{"the 3 MiB file's sample", {false, true}, "inner/b.bin"}}) {
        SCOPED_TRACE(c.name);
        freshFolder();
        downloads = 0;
        downloadAltered = c.altered;
        checkpointReasons.clear();
        const auto outcome = warp();
        EXPECT_EQ(downloads, c.altered.size());
        EXPECT_EQ(outcome, "Zira verification failed. The verification sample " +
                               (folder / c.sample).string() + " did not match after download.");
        EXPECT_TRUE(folderIsAsItWas());
        EXPECT_TRUE(checkpointReasons.empty());
        EXPECT_EQ(state.get().currentOperationTitle, "Zira failed");
        for (const auto& item : std::filesystem::recursive_directory_iterator(dir.path() / "Zira"))
            EXPECT_FALSE(item.path().filename().string().starts_with("sample-")) << item.path();
    }
}

// A small file reused from a Backup entry stored in two parts is still a verification sample: both
// parts are downloaded in offset order and the joined bytes compared, so a change in the second part
// stops the warp as any other mismatch does.
TEST_F(WarpSendStages, AReusedMultiPartSampleIsDownloadedWholeAndCompared)
{
    struct Case {
        const char* name;
        std::vector<bool> altered;
        std::string outcome;
    };
    for (const auto& c : {Case{"unchanged", {}, ""}, Case{"second part changed", {false, true}, "a.txt"}}) {
        SCOPED_TRACE(c.name);
        freshFolder();
        BackupEngineSnapshotEntry backup;
        backup.path = (folder / "a.txt").string();
        backup.size = 5;
        backup.storedSize = 5;
        backup.contentChecksumSHA256 = sha256HexOfFile(folder / "a.txt");
        backup.payloadParts = {{"payloads/a-tail", 2, 3, std::nullopt},
                               {"payloads/a-head", 0, 2, std::nullopt}};
        reusable = {{"a.txt", backup}};
        stored["payloads/a-head"] = "al";
        stored["payloads/a-tail"] = "pha";
        downloads = 0;
        downloadedKeys.clear();
        downloadAltered = c.altered;
        const auto outcome = warp();
        ASSERT_GE(downloadedKeys.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(downloadedKeys.begin(), downloadedKeys.begin() + 2),
                  (std::vector<std::string>{"payloads/a-head", "payloads/a-tail"}));
        if (c.outcome.empty()) {
            EXPECT_EQ(outcome, "");
            EXPECT_EQ(downloadedKeys.size(), 3u) << "the 3 MiB file is the other sample";
        } else {
            EXPECT_EQ(outcome, "Zira verification failed. The verification sample " +
                                   (folder / c.outcome).string() + " did not match after download.");
            EXPECT_TRUE(folderIsAsItWas());
        }
    }
}

} // namespace
} // namespace tess::test
