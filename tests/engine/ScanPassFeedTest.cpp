// The middle of a scan pass: the change baseline, the upload gate with its dropped result, package
// planning and selection, and the wait for room in the daemon's feed window.

#include "core/runtime/Cancellation.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineScanPassChangeBaseline.h"
#include "engine/runs/BackupEngineScanPassFailures.h"
#include "engine/runs/BackupEngineScanPassFeedWindow.h"
#include "engine/runs/BackupEngineScanPassPackagePlanning.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceError.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <fstream>

namespace tess::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the steps of one scan pass in their production order against a scripted daemon and a
// manual clock. Preparation fills a pass state with the stored keys and reusable entries, the
// source scan fills its queue, the upload gate lets the queue through or drops it, planning counts
// packages, and feeding takes them off the queue with a wait in between. The pass state is what
// one step hands to the next, so a test may enter midway with a synthetic pass, while the engine's
// live state, log and run journal show what each step reported. The later tests sort errors into
// stops, refusals and recorded failures, which decides whether a run ends quietly or leaves an
// error behind.
constexpr std::uint64_t kFeedMiB = 1024 * 1024;

// The size is a fixed 5 bytes because the baseline tests tell entries apart by path, checksum and
// payload key. Passing nullopt for the checksum or the key makes an entry that cannot be reused.
BackupEngineSnapshotEntry feedFileEntry(const std::string& path, std::optional<std::string> checksum,
                                        std::optional<std::string> payloadKey)
{
    BackupEngineSnapshotEntry entry;
    entry.path = path;
    entry.kind = BackupEngineSnapshotEntryKind::file;
    entry.size = 5;
    entry.contentChecksumSHA256 = std::move(checksum);
    entry.payloadKey = std::move(payloadKey);
    return entry;
}

// One time serves as both capture and creation date, so a manifest's rank by age rests on a single
// value whichever of the two the ranking reads.
BackupEngineSnapshotManifest feedManifest(std::chrono::system_clock::time_point createdAt,
                                          std::vector<std::string> roots,
                                          std::vector<BackupEngineSnapshotEntry> entries = {})
{
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = createdAt;
    manifest.createdAt = createdAt;
    manifest.sourceRoots = std::move(roots);
    manifest.entries = std::move(entries);
    return manifest;
}

BackupEngineQueuedUpload feedUpload(const std::string& name, std::int64_t size)
{
    BackupEngineQueuedUpload upload;
    upload.sourcePath = "/src/" + name;
    upload.fileURL = upload.sourcePath.str();
    // Pads the name with zeros to 32 characters, so "a" becomes "payload_", 31 zeros and "a". The
    // min keeps the unsigned subtraction from wrapping around for a name longer than 32
    // characters, which then gets no padding. Equal names give equal keys, which lets a test
    // predict the key of a package's upload.
    upload.payloadKey = "payload_" + std::string(32 - std::min<std::size_t>(32, name.size()), '0') + name;
    upload.size = size;
    return upload;
}

// Builds the reuse index twice: first from the manifests alone, then with the pending snapshot and
// the extra reference entries added. The second build shows the precedence for a path found in
// several sources, which is committed manifest, then pending snapshot, then reference entries, and
// which pending entries are too incomplete to be offered.
TEST(ScanPassChangeBaseline, CommittedEntriesPreferTheNewestManifestAndReuseNeverReplacesThem)
{
    const auto t = utc("2026-03-07T12:00:00Z");
    BackupEngineManifestsByKey manifests;
    // The key order runs against the dates here: "manifest_old" sorts after "manifest_new" but is
    // an hour older. An index that simply let the last key win would return payload_old and fail
    // the check below.
    manifests.insert_or_assign(
        "manifest_old", feedManifest(t - 2h, {"/src"}, {feedFileEntry("/src/a", "old", "payload_old")}));
    manifests.insert_or_assign(
        "manifest_new", feedManifest(t - 1h, {"/src"}, {feedFileEntry("/src/a", "new", "payload_new")}));
    // This manifest has the latest date of the three but is left out of the committed keys below,
    // so its entry for /src/a must not win. Date counts among committed manifests alone.
    manifests.insert_or_assign("manifest_gone",
                               feedManifest(t, {"/src"}, {feedFileEntry("/src/a", "gone", "payload_gone")}));
    const std::set<std::string> committedKeys = {"manifest_old", "manifest_new"};
    const auto committed = reuseEntriesByPath(std::make_shared<const BackupEngineManifestsByKey>(manifests),
                                              committedKeys, nullptr, nullptr);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed.at("/src/a").payloadKey, "payload_new");

    // A directory has neither checksum nor payload key, yet it is expected in the index. The
    // demand for both applies to files.
    BackupEngineSnapshotEntry folder;
    folder.path = "/src/dir";
    folder.kind = BackupEngineSnapshotEntryKind::directory;
    const std::vector<BackupEngineSnapshotEntry> pending = {
        feedFileEntry("/src/a", "pending", "payload_pending"), // committed wins
        feedFileEntry("/src/unchecked", std::nullopt, "payload_x"),
        feedFileEntry("/src/blank", "", "payload_y"),
        feedFileEntry("/src/keyless", "sum", std::nullopt),
        feedFileEntry("/src/b", "sum", "payload_b"),
        folder,
        // The pending snapshot's last entry of a path is its entry there: not restorable, not offered.
        feedFileEntry("/src/twice", "sum", "payload_t1"),
        feedFileEntry("/src/twice", std::nullopt, "payload_t2"),
    };
    // /src/b is also in the pending list, where it must win with payload_b, while /src/w is found
    // nowhere else and so comes through from here.
    const BackupEngineEntriesByPath warp = {{"/src/b", feedFileEntry("/src/b", "warp", "payload_warp_b")},
                                            {"/src/w", feedFileEntry("/src/w", "warp", "payload_w")}};
    // The index points into the lists it was given and keeps them: nothing else holds them here.
    auto shared = std::make_shared<const BackupEngineManifestsByKey>(manifests);
    // The index is built inside a lambda so that the local handle and the temporary vectors are
    // gone before it is read. Had it kept plain pointers without sharing ownership, the lookups
    // below would read freed memory.
    const auto reuse = [&] {
        auto held = shared;
        return reuseEntriesByPath(std::move(held), committedKeys,
                                  std::make_shared<const std::vector<BackupEngineSnapshotEntry>>(pending),
                                  std::make_shared<const BackupEngineEntriesByPath>(warp));
    }();
    // The weak pointer watches the manifests without keeping them alive. Once shared is reset, the
    // index is the owner left, so an expired pointer would mean it had not kept its lists. The
    // assertion is fatal because the following loop walks entries that point into them.
    const std::weak_ptr<const BackupEngineManifestsByKey> manifestsHeld = shared;
    shared.reset();
    ASSERT_FALSE(manifestsHeld.expired());
    std::set<std::string> paths;
    for (const auto& [path, entry] : reuse)
        paths.emplace(path);
    // Of the pending paths, unchecked and blank lack a usable checksum, keyless lacks a payload
    // key, and twice ends in an entry without a checksum. Its earlier complete entry must not be
    // brought back, since that would offer a state the pending snapshot had already replaced.
    EXPECT_EQ(paths, (std::set<std::string>{"/src/a", "/src/b", "/src/dir", "/src/w"}));
    EXPECT_EQ(reuse.at("/src/a").payloadKey, "payload_new");
    EXPECT_EQ(reuse.at("/src/b").payloadKey, "payload_b");
}

// Checks how the baseline manifest is picked: it must be in the bucket, have the same set of roots
// and, where possible, a believable date. The newest of those wins, and the key settles a tie so
// that the choice does not depend on luck.
TEST(ScanPassChangeBaseline, LatestCommittedManifestOfTheCurrentRoots)
{
    const auto start = utc("2026-03-07T12:00:00Z");
    struct Candidate {
        std::string key;
        // Negative values are manifests made before the scan began, and positive ones carry a date
        // ahead of this machine's clock.
        std::chrono::seconds createdAfterStart;
        std::vector<std::string> roots;
        // False stands for a manifest the cache still holds although the bucket listing no longer
        // has it. Such a manifest cannot be a baseline, however new it is.
        bool remote = true;
    };
    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
        std::optional<std::string> latest;
    };
    const std::vector<std::string> roots = {"/a", "/b"};
    // The first root case lists m1 as /b, /a and still expects it, so order does not matter, while
    // the newer subset and superset are refused. The skew cases bracket the tolerance: 300 s ahead
    // still beats an hour-old manifest, whereas 400 s ahead loses to 900 s, which fits only if
    // both count as skewed and are then ranked by date. The limit therefore lies from 300 s up to,
    // but not including, 400 s.
    const Case cases[] = {
        {"first backup", {}, std::nullopt},
        {"other roots never, even when newest",
         {{"m1", -3600s, {"/b", "/a"}}, {"m2", -60s, {"/a"}}, {"m3", -30s, {"/a", "/b", "/c"}}},
         "m1"},
        {"clock skew of ten minutes ranks below an hour-old manifest",
         {{"m1", -3600s, roots}, {"m2", 600s, roots}},
         "m1"},
        {"five minutes ahead is not skew", {{"m1", -3600s, roots}, {"m2", 300s, roots}}, "m2"},
        {"only skewed manifests: the newest of them", {{"m1", 400s, roots}, {"m2", 900s, roots}}, "m2"},
        {"equal dates: the greater key", {{"m_b", -60s, roots}, {"m_a", -60s, roots}}, "m_b"},
        {"cached but not in the bucket", {{"m1", -3600s, roots}, {"m2", -60s, roots, false}}, "m1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineManifestsByKey manifests;
        std::set<std::string> remote;
        for (const auto& candidate : c.candidates) {
            manifests.insert_or_assign(candidate.key,
                                       feedManifest(start + candidate.createdAfterStart, candidate.roots));
            if (candidate.remote)
                remote.insert(candidate.key);
        }
        EXPECT_EQ(latestCommittedManifestKey(manifests, remote, roots, start), c.latest);
    }
}

// A daemon, bucket and feeding step that the test scripts.
struct ScriptedFeedEnvironment : BackupEngineScanPassFeedEnvironment {
    std::set<std::string> payloadKeys;
    // When set, each listing fails with this error, whichever prefix was asked for. It stays set
    // until a test assigns another.
    std::exception_ptr listingFailure;
    RenterdLiveState live;
    // Adjusts a copy of live at the moment of each query, so a test can make the staged bytes
    // depend on the manual clock or on the packages fed so far.
    std::function<void(RenterdLiveState&)> liveAtNow;
    int sessions = 0;
    int refreshRequests = 0;
    int reevaluations = 0;
    std::vector<std::vector<std::string>> fedPackages;
    // Called as each package's feed begins.
    std::function<void(BackupEngineScanPassFeedState&)> atFeed;
    BackupEngineEntriesByPath warp;

    std::unordered_map<std::string, BackupEngineSnapshotEntry> warpBackupReferenceEntries() override
    {
        return warp;
    }

    // The listing is a coroutine, so a scripted failure reaches the caller when it awaits the
    // task, as a failed request would.
    QCoro::Task<std::set<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token) override
    {
        // The payloads, and those storage compaction moved under its own keys.
        EXPECT_TRUE(prefix == "payload_" || prefix == "_tessellarium/compaction/") << prefix;
        if (listingFailure)
            std::rethrow_exception(listingFailure);
        std::set<std::string> keys;
        // Asking for "payload_" returns each key outside the compaction prefix, even one that does
        // not begin with "payload_", while asking for the compaction prefix returns the keys under
        // it. The two listings therefore do not overlap, and a key a test puts in payloadKeys
        // turns up in exactly one of them.
        for (const auto& key : payloadKeys)
            if (key.starts_with(prefix) ||
                (prefix == "payload_" && !key.starts_with("_tessellarium/compaction/")))
                keys.insert(key);
        co_return keys;
    }
    RenterdLiveState renterdLiveState() override
    {
        // Works on a copy so that one query's adjustment does not carry over into the next. A
        // liveAtNow that sets a single field leaves the others as the test configured them in
        // live.
        auto current = live;
        if (liveAtNow)
            liveAtNow(current);
        return current;
    }
    void requestLiveStateRefresh() override { ++refreshRequests; }
    QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token) override
    {
        ++sessions;
        co_return;
    }
    QCoro::Task<void> reevaluatePendingSnapshotPublication(const BackupEngineScanPassEngineNeeds&) override
    {
        ++reevaluations;
        co_return;
    }
    // Stands in for the feeding step: records the package and counts it as processed.
    QCoro::Task<void> feedScanPassPackage(const BackupEngineScanPassEngineNeeds& engine,
                                          BackupEngineScanPassFeedState& pass, std::stop_token) override
    {
        // The hook runs before the package is recorded, so it sees the pass as the pause and the
        // selection left it, with fedPackages still holding just the earlier packages.
        if (atFeed)
            atFeed(pass);
        std::vector<std::string> paths;
        for (const auto& upload : pass.currentPackage->activeQueue)
            paths.push_back(upload.sourcePath.str());
        fedPackages.push_back(paths);
        // The change goes through the engine's own live state, so the pass sees its processed
        // count rise after each package as it would after a real feed.
        engine.changeLiveState([](BackupEngineLiveState& state) { ++state.currentFlowProcessedBatchCount; });
        co_return;
    }
};

// Adds the scripted environment and helpers to the fixture that launches the engine. Each test
// gets its own environment, so the counters start at zero and no script is left over from another
// test.
struct ScanPassFeed : RunsFixture {
    std::shared_ptr<ScriptedFeedEnvironment> feed = std::make_shared<ScriptedFeedEnvironment>();

    // Builds a pass as if the baseline and the source scan had already run, so gate and feed tests
    // need no files on disk. No pending snapshot is set, which means the upload gate weighs the
    // queue unless a test adds one.
    BackupEngineScanPassFeedState syntheticPass(std::vector<BackupEngineQueuedUpload> queue)
    {
        BackupEngineScanPassFeedState pass;
        pass.scanStartedAt = tess::now();
        pass.currentSourceRoots = {"/src"};
        pass.scanQueue = std::move(queue);
        return pass;
    }

    // Runs the task while moving the manual clock on in half seconds.
    template <class T> T runAdvancing(QCoro::Task<T> task)
    {
        // An optional cannot hold void, so a bool stands in for the result of a void task. For
        // other types the optional also spares T a default constructor.
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr failure;
        bool done = false;
        // Named, so that its captures outlive the coroutine that reads them.
        auto body = [&]() -> QCoro::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(task);
                    value = true;
                } else {
                    value = co_await std::move(task);
                }
            } catch (...) {
                // The error is kept and rethrown after the loop. If it left the coroutine here,
                // done would stay false and the loop below would go on advancing the clock without
                // end.
                failure = std::current_exception();
            }
            done = true;
        };
        auto runner = body();
        // Draining once before the first step lets a task that needs no waiting finish with the
        // clock untouched. The pause test relies on this for its case that expects exactly 0 ms.
        drainEventLoop();
        while (!done) {
            clock->advance(500ms);
            drainEventLoop();
        }
        if (failure)
            std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<T>)
            return std::move(*value);
    }

    // An empty message means that just the stage is checked, for failures whose wording is not the
    // point of the test. An error of another type is not caught here and fails the test by
    // escaping it.
    static void expectStageFailure(const std::function<void()>& run, const std::string& stage,
                                   const std::string& message)
    {
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const BackupEngineError& error) {
            EXPECT_TRUE(error.isStageFailed(stage)) << error.sentence();
            if (!message.empty()) {
                EXPECT_EQ(error.message(), message);
            }
        }
    }
};

TEST_F(ScanPassFeed, ChangeBaselineOfAFirstBackupAndItsStageFailures)
{
    auto& engine = launch();
    // payload_1 is in the bucket but no entry mentions it, while payload_w is mentioned by a
    // reference entry but missing from the listing. The two let the checks tell stored keys from
    // referenced ones: known holds both, referenced holds payload_w alone.
    feed->payloadKeys = {"payload_1"};
    // A payload only a Zira manifest references counts as present though the listing lacks it.
    feed->warp = {{"/elsewhere/w", feedFileEntry("/elsewhere/w", "sum", "payload_w")}};
    BackupEngineScanPassFeedState pass;
    pass.scanStartedAt = tess::now();
    runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                          *feed, pass));
    ASSERT_TRUE(pass.knownPayloadKeys);
    EXPECT_TRUE(pass.knownPayloadKeys->contains("payload_1"));
    EXPECT_TRUE(pass.knownPayloadKeys->contains("payload_w"));
    EXPECT_FALSE(pass.knownPayloadKeys->contains("payload_2"));
    ASSERT_TRUE(pass.referencedPayloadKeys);
    EXPECT_TRUE(pass.referencedPayloadKeys->contains("payload_w"));
    EXPECT_FALSE(pass.referencedPayloadKeys->contains("payload_1"));
    EXPECT_TRUE(pass.reuseEntriesByPath.contains("/elsewhere/w"));
    // With no committed manifest and no pending snapshot there is nothing to compare files
    // against, so both the key and the baseline stay empty instead of pointing at an empty
    // manifest.
    EXPECT_FALSE(pass.latestCommittedManifestKey);
    EXPECT_FALSE(pass.baselineEntries);
    ASSERT_EQ(pass.currentSourceRoots.size(), 1u);
    EXPECT_EQ(pass.currentSourceRoots[0], (folder.path() / "Documents").string());
    EXPECT_TRUE(pass.hasContexts);
    // Preparation leaves the source contexts open for the scan that normally follows and cleans
    // them up. This test does not scan, so it has to release them itself.
    cleanUpSourceSnapshotContexts(pass.contexts);

    // Manifests in the bucket that the cache does not hold.
    BackupEngineScanPassFeedState uncached;
    // The bucket names a manifest that the cache cannot supply. Going on would treat a continued
    // backup as a first one, so preparation must fail, and without leaving contexts that nobody
    // would clean up.
    uncached.remoteManifestKeys = {"manifest_20260307110000_00000000000000000000000000000001.json.lzfse"};
    expectStageFailure(
        [&] {
            runSync(prepareScanPassChangeBaseline(
                BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, uncached));
        },
        "Latest manifest load", "No committed cached manifest could be decoded.");
    EXPECT_FALSE(uncached.hasContexts);

    // Nothing installed: the listing is refused, named by its stage.
    BackupEngineScanPassFeedEnvironment bare;
    BackupEngineScanPassFeedState refused;
    expectStageFailure(
        [&] {
            runSync(prepareScanPassChangeBaseline(
                BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), bare, refused));
        },
        "Remote payload listing", "");

    // A stopped scan says so, whatever stage it reaches.
    feed->listingFailure = std::make_exception_ptr(BackupEngineError::plain(BackupEngineError::Kind::sourceScanStopped));
    BackupEngineScanPassFeedState stopped;
    try {
        runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                              *feed, stopped));
        ADD_FAILURE() << "no error";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::sourceScanStopped);
    }

    // A listing cut off because the program quits, or because its task was cancelled, stays that error:
    // the run stopped, and nothing takes it for a failed stage to record and show after the next start.
    const std::vector<std::pair<const char*, std::exception_ptr>> stops = {
        {"the daemon service quits with the program",
         std::make_exception_ptr(
             RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress))},
        {"a cancelled task", std::make_exception_ptr(CancellationError())},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        feed->listingFailure = stop;
        BackupEngineScanPassFeedState cutOff;
        try {
            runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                                  *feed, cutOff));
            ADD_FAILURE() << "no error";
        } catch (...) {
            // Both errors must still be recognised as cancellations after passing through
            // preparation. Wrapped in the listing's stage failure, they would no longer be.
            EXPECT_TRUE(isCancellationError(std::current_exception()));
        }
    }
}

// Runs two passes over the same folder, feeding the first one's entries back as the pending
// snapshot. A file keeps its payload when it is unchanged and that payload is in the bucket; each
// of the other two files breaks one of these conditions. The last part stops a scan before it
// starts.
TEST_F(ScanPassFeed, UnchangedFilesKeepTheirStoredPayloadsAndAStopEndsTheScanCleanly)
{
    auto& engine = launch();
    const auto source = folder.path() / "Documents";
    std::ofstream(source / "kept.txt") << "kept";
    std::ofstream(source / "changed.txt") << "changed";
    std::ofstream(source / "unstored.txt") << "unstored";

    BackupEngineScanPassFeedState first;
    first.scanStartedAt = tess::now();
    runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                          *feed, first));
    runSync(scanScanPassSources(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, first));
    // Nothing was stored before, so each of the three files is queued. The assertion is fatal
    // because the second pass is built from these entries.
    ASSERT_EQ(first.scanQueue.size(), 3u);
    EXPECT_FALSE(engine.liveState().get().isScanningSources);
    EXPECT_TRUE(engine.liveState().get().isSelectingSourceBatch);

    // The first pass's entries come back as the pending snapshot; two of their payloads are stored.
    BackupEnginePendingSnapshotState pending;
    std::map<std::string, std::string> keyByName;
    for (const auto& working : first.workingEntries) {
        auto entry = working;
        if (entry.kind == BackupEngineSnapshotEntryKind::file) {
            // The scan leaves the checksum to a later step, and an entry without one would not be
            // offered for reuse. The made-up value does not match the contents, yet kept.txt is
            // reused below, so the decision does not rest on hashing the file again.
            entry.contentChecksumSHA256 = std::string(64, 'a');
            keyByName[fs::path(entry.path).filename().string()] = *entry.payloadKey;
        }
        pending.entries.push_back(entry);
    }
    // unstored.txt is left out on purpose: its entry is complete and the file untouched, but its
    // payload is not in the bucket, so it has to be queued again.
    feed->payloadKeys = {keyByName["kept.txt"], keyByName["changed.txt"]};
    // Appending lengthens the file from 7 to 13 bytes, so the change shows in the size even if the
    // file system's timestamps are too coarse to tell the two writes apart.
    std::ofstream(source / "changed.txt", std::ios::app) << " again";

    BackupEngineScanPassFeedState second;
    second.scanStartedAt = tess::now();
    second.startingPendingSnapshot = pending;
    runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                          *feed, second));
    EXPECT_EQ(second.baselineEntries, pending.entries);
    runSync(
        scanScanPassSources(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, second));
    std::set<std::string> queued;
    for (const auto& upload : second.scanQueue)
        queued.insert(fs::path(upload.sourcePath.str()).filename().string());
    EXPECT_EQ(queued, (std::set<std::string>{"changed.txt", "unstored.txt"}));
    EXPECT_EQ(second.metrics.reusedPayloadFileCount, 1);
    for (const auto& working : second.workingEntries)
        if (fs::path(working.path).filename() == "kept.txt") {
            EXPECT_EQ(working.payloadKey, keyByName["kept.txt"]);
        }

    // A stop before the scan: the stream and its reader end and the contexts are cleaned up.
    BackupEngineScanPassFeedState stopped;
    stopped.cancellationToken = std::make_shared<BackupEngineSourceScanCancellationToken>();
    runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                          *feed, stopped));
    bool cleaned = false;
    // Replaces the context's cleanup with one that sets a flag, which shows that the stopped scan
    // ran it. It must be set after preparation, because that is what creates the contexts, and
    // before the scan that uses them up.
    stopped.contexts.front().cleanup = [&cleaned] { cleaned = true; };
    stopped.cancellationToken->requestCancellation();
    try {
        runSync(scanScanPassSources(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed,
                                    stopped));
        ADD_FAILURE() << "no error";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::sourceScanStopped);
    }
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(stopped.hasContexts);
    EXPECT_FALSE(stopped.progressStream);
}

// Follows one small change through two scans a day apart. The first is dropped and its time
// remembered, the second goes through because that time is 24 hours old. The dropped scan must
// leave a clear trace in the journal, live state and log, since nothing is uploaded.
TEST_F(ScanPassFeed, SmallChangesAreDroppedUntilTheDayOldFallbackOpensTheGate)
{
    auto& engine = launch();
    feed->live.minimumRequiredUploadShardCount = 10;
    const auto firstScan = tess::now();
    // Together 10,000,000 bytes. The threshold is two slabs, which at 10 shards come to 80 MiB or
    // 83,886,080 bytes, the 83.9 MB shown in the messages.
    auto pass = syntheticPass({feedUpload("a", 6'000'000), feedUpload("b", 4'000'000)});
    pass.trigger = "scheduled";
    EXPECT_FALSE(runSync(
        passScanPassUploadGate(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass)));
    EXPECT_EQ(engine.runScheduling().firstDroppedSmallChangeObservedAt(), firstScan);
    EXPECT_EQ(feed->sessions, 0);
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(engine));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(engine)->phase,
              BackupEngineRunJournalPhase::droppedBelowThreshold);
    const auto live = engine.liveState().get();
    EXPECT_EQ(live.activityDescription, "Scan found 10.0 MB, below the 83.9 MB upload threshold. Dropped this scan "
                                        "result and will rescan later.");
    // Formatted with the engine's own helper because the text is in local time; a literal here
    // would pass in one time zone and fail in another.
    const auto deadline = formatLocalTimestamp(firstScan + 24h);
    EXPECT_EQ(live.lastScanOutcomeDescription, "Dropped 2 changed file(s) because 10.0 MB is below the 83.9 MB upload "
                                               "threshold. 24-hour fallback: " + deadline + ".");
    EXPECT_EQ(live.currentScanDetectedPayloadFileCount, 2);
    EXPECT_FALSE(live.currentFlowSessionStartedAt);
    EXPECT_EQ(loggedCount("Dropped the scheduled scan result without uploading because 10.0 MB is below the 83.9 MB "
                          "upload threshold. 24-hour fallback deadline: " + deadline + "."),
              1);

    // A day later the same changes pass by the fallback; the first dropped time is kept for the
    // pending snapshot and the durable session begins.
    clock->advance(24h);
    auto later = syntheticPass({feedUpload("a", 6'000'000), feedUpload("b", 4'000'000)});
    EXPECT_TRUE(runSync(
        passScanPassUploadGate(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, later)));
    EXPECT_EQ(later.fallbackFirstPendingChangeAt, firstScan);
    // Opening by the fallback does not forget the first dropped time, unlike opening by size,
    // which clears it. The pending snapshot still needs to know since when its changes have been
    // waiting.
    EXPECT_EQ(engine.runScheduling().firstDroppedSmallChangeObservedAt(), firstScan);
    EXPECT_TRUE(later.didBeginDurableSession);
    EXPECT_EQ(feed->sessions, 1);
    EXPECT_EQ(loggedCount("Upload gate opened because the 24-hour fallback window was reached for below-threshold "
                          "changes."),
              1);
}

TEST_F(ScanPassFeed, TheGateOpensBySizeIsSkippedForAPendingSnapshotAndNeedsItsSession)
{
    auto& engine = launch();
    feed->live.minimumRequiredUploadShardCount = 10;
    // Pretends that an hour ago a small change was dropped. The upload of 200,000,000 bytes
    // exceeds the threshold by itself, so the gate opens by size, clears this time and hands no
    // fallback time to the pass.
    engine.runScheduling().restoreDroppedSmallChange(tess::now() - 1h);
    auto large = syntheticPass({feedUpload("big", 200'000'000)});
    EXPECT_TRUE(runSync(
        passScanPassUploadGate(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, large)));
    EXPECT_FALSE(engine.runScheduling().firstDroppedSmallChangeObservedAt());
    EXPECT_FALSE(large.fallbackFirstPendingChangeAt);
    EXPECT_EQ(feed->sessions, 1);
    EXPECT_EQ(loggedCount("Upload gate opened because changed payload data reached the 2-slab upload threshold."), 1);
    EXPECT_TRUE(engine.liveState().get().currentFlowSessionStartedAt);

    // A pass that continues a pending snapshot feeds without asking, even one byte.
    auto continuing = syntheticPass({feedUpload("tiny", 1)});
    // An empty pending snapshot is enough: its presence, not its contents, makes the gate let the
    // pass through. The session count stays at 1 because such a pass begins no new durable session
    // here.
    continuing.startingPendingSnapshot = BackupEnginePendingSnapshotState{};
    EXPECT_TRUE(runSync(passScanPassUploadGate(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                               *feed, continuing)));
    EXPECT_FALSE(continuing.didBeginDurableSession);
    EXPECT_FALSE(engine.runScheduling().firstDroppedSmallChangeObservedAt());
    EXPECT_EQ(feed->sessions, 1);

    // Without a daemon the session cannot begin, and the pass does not go on.
    BackupEngineScanPassFeedEnvironment bare;
    auto refused = syntheticPass({feedUpload("big", 200'000'000)});
    EXPECT_THROW(runSync(passScanPassUploadGate(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                                bare, refused)),
                 BackupEngineError);
    // The flag must stay false after the failure, or later steps would take it that a session
    // exists.
    EXPECT_FALSE(refused.didBeginDurableSession);
}

TEST_F(ScanPassFeed, PackagesAreCountedAnnouncedAndFedUntilTheQueueIsEmpty)
{
    auto& engine = launch();
    feed->live.minimumRequiredUploadShardCount = 10; // a 160 MiB window
    // The window holds 160 MiB. a and b take 120 MiB, and c would bring that to 180 MiB, so c
    // needs a second package. The total also exceeds the 80 MiB threshold, which lets the gate
    // open by size.
    auto pass = syntheticPass({feedUpload("a", 60 * kFeedMiB), feedUpload("b", 60 * kFeedMiB),
                               feedUpload("c", 60 * kFeedMiB)});
    EXPECT_TRUE(runSync(
        passScanPassUploadGate(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass)));
    planScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass);
    EXPECT_EQ(pass.plannedPackageCount, 2);
    EXPECT_EQ(loggedCount("Scan queued 3 changed file(s) across 2 batches for batch processing."), 1);
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(engine)->reason,
              "Feeding 3 changed file(s) to renterd within the configured staging window.");
    EXPECT_EQ(engine.liveState().get().currentFlowRemainingPayloadBytesUsed, 180 * kFeedMiB);

    runAdvancing(
        feedScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass));
    ASSERT_EQ(feed->fedPackages.size(), 2u);
    EXPECT_EQ(feed->fedPackages[0].size(), 2u);
    EXPECT_EQ(feed->fedPackages[1], (std::vector<std::string>{"/src/c"}));
    EXPECT_EQ(loggedCount("Prepared batch 1 of 2 from the scan queue for renterd upload."), 1);
    // The second of two packages is announced as the final batch and not as "batch 2 of 2".
    EXPECT_EQ(loggedCount("Prepared the final batch from the scan queue for renterd upload."), 1);
    EXPECT_TRUE(pass.scanQueue.empty());

    // One package: one batch. Nothing queued: the pending snapshot is re-evaluated instead.
    auto single = syntheticPass({feedUpload("d", 10 * kFeedMiB)});
    planScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, single);
    EXPECT_EQ(loggedCount("Scan queued 1 changed file(s) across 1 batch for batch processing."), 1);
    auto none = syntheticPass({});
    planScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, none);
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Scan finished without new payload uploads. Reevaluating the pending snapshot.");
    // With an empty queue, selection has to answer no instead of producing an empty package, since
    // that answer is what ends the feeding.
    EXPECT_FALSE(selectScanPassPackage(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed,
                                       none, true));
}

// The pause before a package queues its whole payloads for the discard cleanup, so that the package's
// upload finds them on disk already; keys queued before stay, and a list that cannot be saved adds
// nothing and stops nothing (the package's own queueing then meets the failure).
TEST_F(ScanPassFeed, ThePauseBeforeAPackageQueuesItsPayloadsForTheCleanupAndThePassTakesThemBack)
{
    using Keys = std::set<std::string>;
    auto& engine = launch();
    feed->live.minimumRequiredUploadShardCount = 10; // a 160 MiB window: packages {a, b} and {c}
    const auto journal = BackupEngineControllerTestAccess::engineDirectoryURL(engine) /
                         BackupEnginePendingDiscardKeysJournal::kFileName;
    // Reads the journal from disk rather than from memory, so it shows what would survive a
    // restart at that moment. Anything but a regular file counts as no keys, which covers both a
    // missing journal and the directory that one case puts in its place.
    const auto onDisk = [&journal]() -> Keys {
        if (!fs::is_regular_file(journal))
            return {};
        return decodeBackupEnginePendingDiscardKeysJournal(readWholeFileBytes(journal)).payloadKeys;
    };
    const auto a = feedUpload("a", 60 * kFeedMiB);
    const auto b = feedUpload("b", 60 * kFeedMiB);
    const auto c = feedUpload("c", 60 * kFeedMiB);
    // Expectations are taken at three moments: as the first package is fed, as the second is fed,
    // and after the pass. The field aheadOfSecond holds the keys the pass itself added and must
    // take back, onDiskAtSecond what the journal holds by then, and queuedAfter what has to
    // remain.
    struct Case {
        const char* name;
        Keys queuedBefore;
        bool unwritable;
        Keys aheadOfSecond;
        Keys onDiskAtSecond;
        Keys queuedAfter;
    };
    const std::string discarded = "payload_discarded";
    const Case cases[] = {
        {"queued during the pause", {}, false, {c.payloadKey}, {c.payloadKey}, {}},
        {"queued by a discard before",
         {discarded, c.payloadKey},
         false,
         {},
         {discarded, c.payloadKey},
         {discarded, c.payloadKey}},
        {"a list that cannot be saved", {}, true, {}, {}, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        if (!testCase.queuedBefore.empty())
            (void)BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(engine,
                                                                                 testCase.queuedBefore);
        if (testCase.unwritable)
            fs::create_directories(journal / "blocked");
        feed->fedPackages.clear();
        std::vector<Keys> ahead;
        std::vector<Keys> saved;
        // Set anew for each case because it writes to that case's own lists, which end with the
        // loop body.
        feed->atFeed = [&](BackupEngineScanPassFeedState& pass) {
            Keys keys;
            pass.payloadKeysQueuedAhead.forEach([&keys](const std::string& key) { keys.insert(key); });
            ahead.push_back(keys);
            saved.push_back(onDisk());
        };
        auto pass = syntheticPass({a, b, c});
        ASSERT_TRUE(runSync(passScanPassUploadGate(
            BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass)));
        planScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass);
        const auto start = tess::now();
        runAdvancing(
            feedScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass));
        ASSERT_EQ(feed->fedPackages.size(), 2u);
        // Nothing pauses before the first package; the one pause still lasts its two seconds.
        EXPECT_EQ(tess::now() - start, 2s);
        // The first list is empty because no pause comes before the first package, so nothing can
        // have been queued ahead of it.
        EXPECT_EQ(ahead, (std::vector<Keys>{{}, testCase.aheadOfSecond}));
        EXPECT_EQ(saved, (std::vector<Keys>{testCase.queuedBefore, testCase.onDiskAtSecond}));
        // This scripted feed hands nothing back: the pass takes back what its pause added.
        EXPECT_TRUE(pass.payloadKeysQueuedAhead.empty());
        EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys(), testCase.queuedAfter);
        EXPECT_EQ(onDisk(), testCase.queuedAfter);

        // Clears the journal, whether file or directory, and takes the remaining keys out of the
        // engine's memory too. Without both, the discarded keys of the second case would turn up
        // in the third.
        fs::remove_all(journal);
        BackupEnginePayloadKeyList left;
        for (const auto& key : testCase.queuedAfter)
            left.add(key);
        BackupEngineControllerTestAccess::takeBackPayloadKeysAfterRecording(engine, left);
    }
}

// Empty files add no bytes, so the gate has nothing to compare with its threshold and lets the
// pass through without a session. They still have to be fed, or the snapshot would name payloads
// that were not uploaded. The paths are gathered across packages because how they are split does
// not matter here.
TEST_F(ScanPassFeed, EmptyFilesAreStillFedSoNoPayloadIsLeftMissing)
{
    auto& engine = launch();
    auto pass = syntheticPass({feedUpload("empty1", 0), feedUpload("empty2", 0)});
    EXPECT_TRUE(runSync(
        passScanPassUploadGate(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass)));
    EXPECT_EQ(feed->sessions, 0); // nothing to weigh at the gate
    planScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass);
    runAdvancing(
        feedScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass));
    std::set<std::string> fed;
    for (const auto& package : feed->fedPackages)
        fed.insert(package.begin(), package.end());
    EXPECT_EQ(fed, (std::set<std::string>{"/src/empty1", "/src/empty2"}));
    EXPECT_TRUE(pass.scanQueue.empty());
}

// Covers three waits: one where room appears, one that runs out of time, and one between two
// packages. Giving up is not an error: selection ends, and what is left stays in the queue.
TEST_F(ScanPassFeed, TheFeedWindowWaitFindsRoomWithinTwelveSecondsOrStops)
{
    auto& engine = launch();
    const std::string waiting =
        "Waiting for renterd to clear enough staged data for the next package from the current scan queue.";
    const std::string stopped = "Stopped package selection because renterd kept the full feed window busy. The next "
                                "scan will continue feeding the remaining queue.";
    feed->live.minimumRequiredUploadShardCount = 10;
    const auto start = tess::now();
    // 120 MiB + 1 byte staged leaves less than a slab; the daemon clears it after 3.2 s.
    feed->liveAtNow = [start](RenterdLiveState& live) {
        // The window is 160 MiB and a slab 40 MiB, so one byte above 120 MiB leaves a byte less
        // than a slab. The queued upload is a single byte and would fit, yet the wait goes on, so
        // the room asked for is a whole slab and not the size of the next file.
        live.backupBucketBufferedPackedBytesUsed = tess::now() < start + 3200ms ? 120 * kFeedMiB + 1 : 120 * kFeedMiB;
    };
    auto pass = syntheticPass({feedUpload("a", 1)});
    EXPECT_TRUE(runAdvancing(waitForScanPassFeedWindow(
        BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass)));
    // Found at the 4 s test, then the 2 s pause.
    EXPECT_EQ(tess::now() - start, 6s);
    // One refresh and one re-evaluation for each of the four seconds spent looking. Room appears
    // at 3.2 s but is seen at the look at 4 s, while the waiting line is logged just once for the
    // whole wait.
    EXPECT_EQ(feed->refreshRequests, 4);
    EXPECT_EQ(feed->reevaluations, 4);
    // Cleared on success so that the next wait on the same pass, as below, gets its own 12 seconds
    // instead of the rest of this one.
    EXPECT_FALSE(pass.feedWindowWaitDeadline);
    EXPECT_EQ(loggedCount(waiting), 1);
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Selecting the next package from the scan queue.");

    // A daemon that stays busy: a fresh 12 s wait, then selection stops with one line.
    feed->liveAtNow = [](RenterdLiveState& live) { live.backupBucketBufferedPackedBytesUsed = 160 * kFeedMiB; };
    const auto busySince = tess::now();
    EXPECT_FALSE(runAdvancing(waitForScanPassFeedWindow(
        BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass)));
    // Running out of time adds no 2 s pause, because the pause comes before a package and none
    // follows.
    EXPECT_EQ(tess::now() - busySince, 12s);
    EXPECT_EQ(loggedCount(stopped), 1);
    EXPECT_FALSE(engine.liveState().get().isSelectingSourceBatch);

    // Between packages the same wait ends selection with the rest still queued for a later pass.
    feed->fedPackages.clear();
    // The daemon has room until the first package is fed and then reports a full window. Two
    // uploads of 90 MiB make 180 MiB, too much for one package, so b has to wait for a window that
    // does not clear.
    feed->liveAtNow = [this](RenterdLiveState& live) {
        live.backupBucketBufferedPackedBytesUsed = feed->fedPackages.empty() ? 0 : 160 * kFeedMiB;
    };
    auto queued = syntheticPass({feedUpload("a", 90 * kFeedMiB), feedUpload("b", 90 * kFeedMiB)});
    runAdvancing(
        feedScanPassPackages(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, queued));
    EXPECT_EQ(feed->fedPackages, (std::vector<std::vector<std::string>>{{"/src/a"}}));
    ASSERT_EQ(queued.scanQueue.size(), 1u);
    EXPECT_EQ(queued.scanQueue[0].sourcePath, "/src/b");
}

} // namespace
} // namespace tess::test

namespace tess::test {
namespace {

// Each case puts one error through the classification and checks two things: the error that the
// pass ends with, and what the engine records for the person to see. Refusals, stops and changed
// files must leave no recorded error.
TEST_F(ScanPassFeed, UploadFailuresAreSortedIntoRefusalsCancellationsAndRecordedFailures)
{
    auto& engine = launch();
    const std::string rescan = "A protected file changed during the scan. Tessellarium will scan again automatically.";
    const auto sentence = payloadUploadFailureMessage("/src/photo.jpg", std::make_exception_ptr(std::runtime_error("boom")));
    // same means the identical error object comes back, fifo that it was wrapped as a failure of
    // the payload upload stage, and internetUsage that the paused policy was named as the cause in
    // place of a cancellation.
    enum class Outcome { cancellation, internetUsage, same, fifo };
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool paused = false;
        bool stopping = false;
        Outcome outcome;
        std::optional<std::string> recorded;
    };
    const Case cases[] = {
        {"task cancellation", std::make_exception_ptr(CancellationError()), false, false, Outcome::cancellation,
         std::nullopt},
        {"cancellation under a paused policy", std::make_exception_ptr(CancellationError()), true, false,
         Outcome::internetUsage, std::nullopt},
        {"the program is stopping",
         std::make_exception_ptr(RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress)),
         false, true, Outcome::cancellation, std::nullopt},
        {"a changed file", std::make_exception_ptr(BackupEngineError::withText(
                               BackupEngineError::Kind::fileChangedDuringBackup, "/src/photo.jpg")),
         false, false, Outcome::same, std::nullopt},
        {"a stage that says what failed", std::make_exception_ptr(BackupEngineError::stageFailed("Upload", "Disk full.")),
         false, false, Outcome::same, "Disk full."},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")), false, false, Outcome::fifo, sentence},
    };
    // The engine's own wiring of what the classification needs.
    const BackupEngineScanPassUploadFailureNeeds needs{
        .runsEnvironment = [&engine] { return engine.runsEnvironment(); },
        .isPreparingForTermination = [&engine] { return engine.runScheduling().isPreparingForTermination(); },
        .stopRunPresentation =
            [&engine](const std::string& message) {
                BackupEngineControllerTestAccess::stopRunPresentation(engine, message);
            },
        .recordOperationFailure =
            [&engine](const std::string& message, bool isAutomatic) {
                BackupEngineControllerTestAccess::recordOperationFailure(engine, message, isAutomatic);
            },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both descriptions persist between calls, so without the reset a message recorded by one
        // case would show up as the result of the next.
        BackupEngineControllerTestAccess::changeLiveState(engine, [](BackupEngineLiveState& live) {
            live.lastErrorDescription.reset();
            live.lastScanOutcomeDescription.reset();
        });
        runs->internet = {};
        if (c.paused)
            runs->internet.policy = TessellariumInternetUsagePolicy::paused;
        runs->renterdPreparedForTermination = c.stopping;
        const auto result = scanPassUploadFailure(needs, c.error, "/src/photo.jpg");
        try {
            // Rethrowing is how the type held by an exception_ptr is found. The handlers check the
            // outcome of their own type, so a result of the wrong type fails against the expected
            // outcome.
            std::rethrow_exception(result);
        } catch (const CancellationError&) {
            EXPECT_EQ(c.outcome, Outcome::cancellation);
        } catch (const BackupEngineError& error) {
            if (c.outcome == Outcome::internetUsage) {
                EXPECT_TRUE(error.isStageFailed("Internet usage")) << error.sentence();
            } else if (c.outcome == Outcome::fifo) {
                EXPECT_TRUE(error.isStageFailed("FIFO payload upload"));
                EXPECT_EQ(error.message(), sentence);
            } else {
                EXPECT_EQ(c.outcome, Outcome::same);
                // Comparing the pointers checks identity: a copy or a wrapper with the same text
                // would not be equal.
                EXPECT_EQ(result, c.error);
            }
        } catch (...) {
            ADD_FAILURE() << "unexpected error";
        }
        EXPECT_EQ(engine.liveState().get().lastErrorDescription, c.recorded);
        // The name is a char pointer, so it is compared through a std::string to match the text
        // and not the address.
        if (c.name == std::string("a changed file")) {
            EXPECT_EQ(engine.liveState().get().lastScanOutcomeDescription, rescan);
        }
    }
    // With the daemon's flag down, the last check rests on the engine's own termination alone.
    runs->renterdPreparedForTermination = false;

    // The engine's own termination counts as stopping too, whatever the daemon says.
    const auto stopping =
        std::make_exception_ptr(RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress));
    engine.prepareForApplicationTermination();
    EXPECT_THROW(std::rethrow_exception(scanPassUploadFailure(needs, stopping, "/src/photo.jpg")),
                 CancellationError);
}

// What a stage lets through unchanged and what it names as its own failure. Beyond a stopped scan (and a
// changed file in the multipart queue preparation), a cancellation and the daemon service's refusal
// while the program quits pass too: wrapped, they would turn a quit into a recorded stage failure that
// the next start still shows. A stop requested during the queue preparation passes as well, so a
// person's Stop there ends as a stop, as it does in every other stage.
TEST(ScanPassStageErrors, OnlyStopsAndChangedFilesWhereAllowedPassUnwrapped)
{
    const auto stopped =
        std::make_exception_ptr(BackupEngineError::plain(BackupEngineError::Kind::sourceScanStopped));
    const auto changed = std::make_exception_ptr(
        BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, "/a"));
    const auto cancelled = std::make_exception_ptr(CancellationError());
    const auto quitting = std::make_exception_ptr(
        RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress));
    // Its text looks like a daemon that has gone away, but the text does not count: outside a stop
    // it is an ordinary failure and gets the stage's name.
    const auto plainFailure = std::make_exception_ptr(std::runtime_error("Could not connect to the server."));
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool passesChangedFiles;
        bool unchanged;
    };
    // The changed file appears twice with opposite results, which ties its passing to the flag.
    // The last case sets the flag as well and is still wrapped, so the flag lets changed files
    // through and nothing more.
    const Case cases[] = {
        {"a stopped scan", stopped, false, true},
        {"a stopped scan in the queue preparation", stopped, true, true},
        {"a changed file in the queue preparation", changed, true, true},
        {"a changed file elsewhere", changed, false, false},
        {"a cancellation", cancelled, false, true},
        {"the refusal while the program quits", quitting, false, true},
        {"any other error", plainFailure, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = scanPassStageError(c.error, "Stage title", c.passesChangedFiles);
        // An error that passes comes back as the same object, so equality of the pointers tells
        // passing from wrapping.
        EXPECT_EQ(result == c.error, c.unchanged);
        if (c.unchanged)
            continue;
        try {
            std::rethrow_exception(result);
        } catch (const BackupEngineError& error) {
            EXPECT_TRUE(error.isStageFailed("Stage title")) << error.what();
        }
    }
}

// A run that ends while the program quits was stopped, whatever the daemon the quit stops under it
// answered; before the quit only a cancellation or the daemon service's own refusal is a stop.
TEST(RunSchedulingStops, AnyEndOnceTheProgramQuitsIsAStopAndBeforeItOnlyACancellation)
{
    const auto closedPort = std::make_exception_ptr(std::runtime_error("Could not connect to the server."));
    const auto refusal = std::make_exception_ptr(
        RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress));
    const auto cancelled = std::make_exception_ptr(CancellationError());
    const auto stageFailure = std::make_exception_ptr(
        BackupEngineError::stageFailed("Snapshot manifest sync", "Could not connect to the server."));
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool beforeTheQuit;
        bool afterIt;
    };
    const Case cases[] = {
        {"a closed port", closedPort, false, true},
        {"a failed stage", stageFailure, false, true},
        {"the daemon service's refusal while the program quits", refusal, true, true},
        {"a cancelled task", cancelled, true, true},
    };
    // One scheduling object answers for both columns, and the order matters: the first loop must
    // run before termination begins, since that is what changes the answers. A closed port, for
    // example, goes from false to true without the error itself changing.
    BackupEngineRunScheduling scheduling(true);
    for (const auto& c : cases)
        EXPECT_EQ(scheduling.endedAsAStop(c.error), c.beforeTheQuit) << c.name;
    ASSERT_TRUE(scheduling.beginTermination());
    for (const auto& c : cases)
        EXPECT_EQ(scheduling.endedAsAStop(c.error), c.afterIt) << c.name;
}

// The pause before a package runs from the last verified upload of the package before it, whose saves
// and refreshes go by within it; a daemon that has no room at once gets a whole pause once it has.
TEST_F(ScanPassFeed, ThePauseBeforeAPackageRunsFromTheLastPackagesLastVerifiedUpload)
{
    auto& engine = launch();
    feed->live.minimumRequiredUploadShardCount = 10;
    struct Case {
        const char* name;
        // How long before the wait the pause already began; nullopt leaves pauseBeganAt unset.
        std::optional<std::chrono::milliseconds> beganBefore;
        bool busyAtFirst;
        std::chrono::milliseconds waited;
        // The time counted as paused can exceed the time spent waiting, because it includes the
        // part of the pause that had gone by before the call.
        std::chrono::milliseconds paused;
    };
    // With 500 ms gone, 1500 ms of the 2 s remain. With 2.5 s gone nothing remains, and the count
    // is capped at the full 2 s. The busy daemon clears at 700 ms and is seen to have room at the
    // 1 s look; a new 2 s pause then makes 3 s, and the earlier 500 ms no longer count.
    const Case cases[] = {
        {"nothing began it: the whole pause", std::nullopt, false, 2000ms, 2000ms},
        {"begun 500 ms before: the rest of it", 500ms, false, 1500ms, 2000ms},
        {"begun 2.5 s before: over already", 2500ms, false, 0ms, 2000ms},
        {"busy at first: a look a second later, then the whole pause", 500ms, true, 3000ms, 3000ms},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto start = tess::now();
        feed->liveAtNow = [start, busy = testCase.busyAtFirst](RenterdLiveState& live) {
            live.backupBucketBufferedPackedBytesUsed = busy && tess::now() < start + 700ms ? 160 * kFeedMiB : 0;
        };
        auto pass = syntheticPass({feedUpload("a", 1)});
        if (testCase.beganBefore)
            pass.pauseBeganAt = start - *testCase.beganBefore;
        // The paused time is a running total that earlier waits have already added to, so each
        // case compares the difference and not the value.
        const auto pausedBefore = scanPassFeedWindowPausedTime();
        EXPECT_TRUE(runAdvancing(waitForScanPassFeedWindow(
            BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass)));
        EXPECT_EQ(tess::now() - start, testCase.waited);
        EXPECT_EQ(scanPassFeedWindowPausedTime() - pausedBefore, testCase.paused);
        // Cleared once used, so that a later wait does not count the same start of a pause again.
        EXPECT_FALSE(pass.pauseBeganAt);
        EXPECT_EQ(engine.liveState().get().activityDescription, "Selecting the next package from the scan queue.");
    }
}

} // namespace
} // namespace tess::test
