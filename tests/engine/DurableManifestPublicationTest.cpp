/*
 * Drives manifest publication, remote sampling and the resume of an interrupted publication
 * against a bucket held in memory. The fake environment logs the steps, and a test arms a failure
 * by the beginning of a step's name, then compares the log, the keys each wait was given and what
 * is left in the bucket. A publication uploads to a staging key, waits, records a marker, renames
 * to the final key, waits again, verifies samples and writes the cache. A resume starts from the
 * marker in the pending snapshot and either finalizes the final object or undoes the publication.
 */
#include "engine/publication/BackupEngineDurableManifestPublication.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/publication/BackupEngineProvisionalManifestResume.h"
#include "engine/recovery/TessellariumRecoveryKeptObjectRecords.h"
#include "platform/compression/CompressionStream.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdFoundObjectKeys.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "tests/engine/RecoveryTestSupport.h"
#include "tests/support/RunSync.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <stdexcept>

namespace tess {
namespace {

constexpr const char* kFinal = "manifest_20250101000000_0123456789abcdef0123456789abcdef.json.lzfse";

// A bucket in memory and a record of every step, with the failures a test arms.
class FakePublicationEnvironment final : public BackupEngineProvisionalResumeEnvironment {
public:
    // Empty unless a test sets it. Recording a marker also updates the key in here, and clearing
    // the finalized snapshot empties it, so a second resume sees what the first one left.
    std::optional<BackupEnginePendingSnapshotState> pending;
    std::vector<std::string> removedCache;
    // Kept apart from steps, so each log can be compared whole; the order between an entry here
    // and one in steps is therefore not recorded.
    std::vector<std::string> finalSteps;
    std::string activityDescription;

    const std::optional<BackupEnginePendingSnapshotState>& pendingSnapshot() const override { return pending; }
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token) override
    {
        // Logged before the lookup, so an armed failure comes first. Without one, a key that is
        // not in the bucket makes at() throw.
        step("download " + key);
        co_return bucket.at(key);
    }
    void removeCachedManifest(const std::string& key) override { removedCache.push_back(key); }
    void setActivityDescription(const std::string& text) override { activityDescription = text; }
    void throwIfBackgroundWorkMustStop() override {}
    std::filesystem::path keepForDiagnosis(const std::string& key, const std::string&) override
    {
        finalSteps.push_back("diagnosis");
        // Only names a path; nothing is written. The real copy is tested by
        // DiagnosisCopiesAreOwnerOnly.
        return "/diagnosis/" + key;
    }
    QCoro::Task<std::int64_t> createRecoveryCheckpoint(BackupEngineSnapshotManifest, std::string,
                                                       RenterdUploadRedundancySettings, std::stop_token) override
    {
        finalSteps.push_back("checkpoint");
        // The resume test looks for this 7 as the checkpoint generation in the activity text.
        co_return 7;
    }
    void recordConfirmedProtection(const std::vector<std::string>&) override { finalSteps.push_back("protection"); }
    QCoro::Task<void> clearFinalizedPendingSnapshot(std::stop_token) override
    {
        finalSteps.push_back("clear");
        pending.reset();
        co_return;
    }
    void scheduleRecoveryAndRetentionMaintenance(double delay) override
    {
        EXPECT_EQ(delay, 30);
        finalSteps.push_back("maintenance");
    }
    // Writes the same field as setActivityDescription, so a test sees whichever of the two was
    // called last.
    void markBackupFinished(const std::string& text) override { activityDescription = text; }
    void resolveUnresolvedBackupFailure() override { finalSteps.push_back("resolve"); }
    void resetFlowUploadSpeed() override { finalSteps.push_back("speed"); }

    std::map<std::string, std::string> bucket;
    std::map<std::string, std::string> cached;
    // Called inside each durability wait.
    std::function<void()> duringWait;
    // Called at each step, with its name.
    std::function<void(const std::string&)> atStep;
    std::vector<std::string> steps;
    std::vector<std::string> activity;
    std::vector<std::string> verifiedEntries;
    std::optional<std::string> marker;
    // Keyed by the beginning of a step name, see step(). Each armed failure fires once and is then
    // gone.
    std::map<std::string, std::exception_ptr> failures;
    // A wait is added before it can fail, so a failed wait is listed too.
    std::vector<std::vector<std::string>> waits;
    // The keys each look for the payloads on the network was given.
    std::vector<std::vector<std::string>> presenceAsked;
    // What each wait was handed as already found on the network (none: no set at all).
    std::vector<std::optional<std::set<std::string>>> handedOn;
    bool loseStagingAfterFirstWait = false;
    // Keys the waits do not find on the network (they are read, but not handed on as found).
    std::set<std::string> notFound;
    // Three answers: true, false, or no value, which makes the listing throw, so that presence
    // stays unknown.
    std::optional<bool> allPresent = true;
    bool cleaningSucceeds = true;
    // Starts true so that a test finding false knows the code under test switched it off, also on
    // its failure paths.
    bool publishing = true;
    int progressNotes = 0;

    // "exists" hits a step on any key, while "wait " with a full key hits just one of the two
    // waits. Arming the same text again replaces the earlier error.
    void failAt(const std::string& step, std::exception_ptr error) { failures[step] = std::move(error); }

    QCoro::Task<void> uploadBackupObject(std::string bytes, std::string key, RenterdUploadRedundancySettings,
                                         std::stop_token) override
    {
        // The failure point comes before the store, so an upload armed to fail leaves nothing in
        // the bucket.
        step("upload " + key);
        bucket[key] = bytes;
        co_return;
    }
    QCoro::Task<void> waitForDurableNetworkCommit(std::vector<std::string> keys, double timeout,
                                                  std::optional<RenterdUploadRedundancySettings> redundancy,
                                                  std::stop_token token, RenterdFoundObjectKeys* foundBacked,
                                                  RenterdBackedObjectRecords* kept) override
    {
        // Holds for the staging wait, the final wait and the one a resume makes.
        EXPECT_EQ(timeout, 900);
        (void)redundancy;
        (void)token;
        // Has to be recorded before the lookup below, which goes through the keys of this wait as
        // well as earlier ones.
        waits.push_back(keys);
        // What the wait is handed, told of every key any wait has named so far.
        std::optional<std::set<std::string>> handed;
        if (foundBacked) {
            handed.emplace();
            for (const auto& named : waits)
                for (const auto& key : named)
                    if (foundBacked->contains(key))
                        handed->insert(key);
            // foundBacked is only asked key by key here. Equal sizes prove it holds no key that
            // was never named in a wait.
            EXPECT_EQ(handed->size(), foundBacked->size());
        }
        handedOn.push_back(handed);
        // This daemon finds every required object on the network, and hands on a record of each it reads.
        for (const auto& key : keys)
            if (kept && (!foundBacked || !foundBacked->contains(key))) {
                // A key already handed in as found gets no new record, since it is not read again.
                // Records are kept before step() can throw, so a wait armed to fail has left some
                // behind; the test on kept records relies on that.
                const auto text = std::make_shared<const std::vector<std::uint8_t>>(
                    test::textBytes("{\"key\":\"" + key + "\"}"));
                kept->keep("tessellarium", key, RenterdObjectRecordSummary(), {text, 0, text->size()});
            }
        if (foundBacked)
            for (const auto& key : keys)
                if (!notFound.contains(key))
                    foundBacked->insert(key);
        // Named after the first key, which is how tests tell the staging wait from the final one.
        // The list must not be empty.
        step("wait " + keys.front());
        if (duringWait)
            duringWait();
        // Plays a staging object that vanishes after it was confirmed; the publication finds out
        // only when it asks whether the object exists.
        if (loseStagingAfterFirstWait && waits.size() == 1)
            bucket.erase(keys.front());
        co_return;
    }
    // No recovery of this daemon is ever started.
    std::uint64_t daemonRecoveriesStarted() const override { return 0; }
    QCoro::Task<bool> backupObjectExists(std::string key, std::stop_token) override
    {
        step("exists " + key);
        co_return bucket.contains(key);
    }
    QCoro::Task<void> renameBackupObject(std::string from, std::string to, std::stop_token) override
    {
        // The failure point precedes the move, so a failed rename leaves the object under its old
        // key. Without an armed failure, at() throws if the source key is gone.
        step("rename");
        bucket[to] = bucket.at(from);
        bucket.erase(from);
        co_return;
    }
    QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token) override
    {
        // Logged directly and not through step(), so a deletion can neither be armed to fail nor
        // reach atStep. Deleting an absent key is logged and changes nothing, which is why a
        // staging key can show up as deleted after its rename.
        steps.push_back("delete " + key);
        bucket.erase(key);
        co_return;
    }
    QCoro::Task<bool> allPendingPayloadObjectsPresentRemotely(std::vector<std::string> keys, std::stop_token) override
    {
        // Recorded before the listing may throw, so a test can tell a question that failed from
        // one never asked.
        presenceAsked.push_back(std::move(keys));
        if (!allPresent)
            throw std::runtime_error("listing failed");
        co_return *allPresent;
    }
    QCoro::Task<bool> cleanStaleLocalSlabMetadata(std::vector<std::string>, std::stop_token) override
    {
        // Failure is reported through the return value here, not by throwing; the retry rule test
        // covers both answers.
        steps.push_back("clean");
        co_return cleaningSucceeds;
    }
    void recordProvisionalManifestKey(const std::optional<std::string>& key) override
    {
        // Comes before the assignments, so a failure leaves both the marker and the pending
        // snapshot as they were. An empty key clears both.
        step("marker");
        marker = key;
        if (pending)
            pending->provisionalManifestKey = key;
    }
    void recordRunJournalPhase(BackupEngineRunJournalPhase phase, const std::string& reason,
                               const std::optional<std::string>& key) override
    {
        // The journal has to name the final manifest even while the object still sits under its
        // staging key.
        EXPECT_EQ(key, kFinal);
        steps.push_back("journal " + std::string(rawValue(phase)) + ": " + reason);
    }
    QCoro::Task<void> verifyRemoteEntry(BackupEngineSnapshotEntry entry, std::stop_token) override
    {
        step("verify");
        // Filled only when verification did not fail; the path is what reverifyRemoteSamples is
        // expected to report.
        verifiedEntries.push_back(entry.path);
        co_return;
    }
    void writeCachedManifest(const std::string& key, const std::string& bytes) override
    {
        step("cache " + key);
        cached[key] = bytes;
    }
    void beginRenterdNetworkWait(const std::string&) override {}
    void noteRenterdNetworkProgress() override { ++progressNotes; }
    void advanceFinalizeProgress(const std::string& text, BackupEngineFinalizePresentationStage, double) override
    {
        // Logged directly, so progress texts appear in the compared order but cannot be armed to
        // fail.
        steps.push_back("progress " + text);
    }
    void setPublishingCurrentBatchToHosts(bool value) override { publishing = value; }
    void appendActivity(const std::string& text) override { activity.push_back(text); }

private:
    // Logs first, then calls atStep, then fails if armed. A failing step is thus still in the log,
    // and atStep sees the state at its start. Callers do their own change after this returns.
    void step(const std::string& name)
    {
        steps.push_back(name);
        if (atStep)
            atStep(name);
        for (const auto& [prefix, error] : failures)
            if (name.starts_with(prefix)) {
                // Erasing the entry destroys the error that the loop variable refers to, so it is
                // copied out first. The rethrow then leaves the loop, and the iterator to the
                // erased entry is not used again.
                auto failure = error;
                failures.erase(prefix);
                std::rethrow_exception(failure);
            }
    }
};

// The defaults give a file that may be sampled: it has a payload key and a checksum. Passing false
// for the checksum takes that away.
BackupEngineSnapshotEntry sampleFileEntry(const std::string& path, std::int64_t size, bool checksum = true)
{
    BackupEngineSnapshotEntry entry;
    entry.path = path;
    entry.size = size;
    entry.storedSize = size;
    // The same path gives the same key within a run. The keys are not guaranteed to be distinct,
    // so tests compare paths instead.
    entry.payloadKey = "payload_" + std::to_string(std::hash<std::string>()(path) % 100000);
    if (checksum)
        entry.contentChecksumSHA256 = std::string(64, 'a');
    return entry;
}

// The bytes are plain text, not an encoded manifest, because publishing passes them on unread. The
// payload keys are independent of the one entry, which is there to be sampled.
BackupEngineManifestPublication publication(std::int64_t attempt = 0)
{
    BackupEngineManifestPublication p;
    p.manifestBytes = "compressed manifest";
    p.finalManifestKey = kFinal;
    p.stagingKey = stagingManifestKey(kFinal);
    p.pendingSnapshot.pendingPayloadKeys = {"payload_a", "payload_b"};
    p.pendingSnapshot.capturedRedundancySettings = {2, 3};
    p.attempt = attempt;
    p.manifest.entries = {sampleFileEntry("/src/a", 10)};
    return p;
}

// Takes its own copy, so whatever publishing does to the bytes and payload keys is lost to the
// caller. Tests that look at the publication afterwards call publishManifestDurably on their own
// object instead. Null means it succeeded.
std::exception_ptr publishCase(FakePublicationEnvironment& environment, BackupEngineManifestPublication p)
{
    try {
        test::runSync(publishManifestDurably(environment, p));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Gives nothing for an exception of another type, which callers turn into a test failure. The
// pointer must hold an exception, as rethrowing null is undefined.
std::optional<BackupEngineError> publicationStageErrorOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// The one daemon error that the first wait may answer with a retry; its "12 MB" is expected back
// as the signal's bufferedText().
std::exception_ptr bufferedDataError()
{
    return std::make_exception_ptr(RenterdServiceError::withText(
        RenterdServiceError::Kind::bufferedBackupDataDidNotReachNetwork, "12 MB"));
}

TEST(DurableManifestPublication, PublishesThroughStagingMarkerRenameAndCache)
{
    VirtualClock::Install clock;
    FakePublicationEnvironment environment;
    ASSERT_EQ(publishCase(environment, publication()), nullptr);
    const auto staging = stagingManifestKey(kFinal);
    // The whole log is compared, so an added, missing or moved call fails. The marker comes before
    // the rename: a run cut off between the two leaves a marker without a final object, which the
    // resume recognizes and undoes.
    EXPECT_EQ(environment.steps,
              (std::vector<std::string>{"progress Manifest", "upload " + staging, "progress Securing", "wait " + staging,
                                        "progress Publishing", "exists " + staging, "marker", "journal finalizingSnapshot: Published a provisional manifest and is securing its recovery checkpoint.", "rename",
                                        "progress Securing", "wait " + std::string(kFinal), "progress Verifying",
                                        "verify", "progress Caching", "cache " + std::string(kFinal)}));
    EXPECT_EQ(environment.waits[0], (std::vector<std::string>{staging, "payload_a", "payload_b"}));
    // The second wait is handed what the first found stored, less the staging manifest the rename took
    // away, and names only what it has to read: the final manifest.
    EXPECT_EQ(environment.waits[1], (std::vector<std::string>{kFinal}));
    EXPECT_EQ(environment.handedOn,
              (std::vector<std::optional<std::set<std::string>>>{
                  std::set<std::string>{}, std::set<std::string>{"payload_a", "payload_b"}}));
    // The staging key must be gone. Payloads do not appear because the publication only waits for
    // them and never uploads them.
    EXPECT_EQ(environment.bucket, (std::map<std::string, std::string>{{kFinal, "compressed manifest"}}));
    EXPECT_EQ(environment.marker, kFinal);
    EXPECT_EQ(environment.activity,
              std::vector<std::string>{"Verified 1 random remote backup sample(s) after renterd reported durable "
                                       "storage: /src/a."});
    EXPECT_FALSE(environment.publishing);
    // The two waits and the verification together report progress once.
    EXPECT_EQ(environment.progressNotes, 1);
}

// The counter comes in as a parameter, which is copied into the coroutine frame. The lambda that
// calls this can then go away while the coroutine is still suspended.
QCoro::Task<std::string> remadeManifestBytes(int* remakes)
{
    ++*remakes;
    co_return "remade manifest";
}

TEST(DurableManifestPublication, BytesThatCanBeRemadeAreNotHeldThroughTheWaits)
{
    struct Case {
        const char* name;
        bool remakes;
        bool loseStaging;
        // Counts one for the cache and one more if staging was lost. The last row needs both: 1
        // for the second upload and 1 for the cache make 2.
        int expectedRemakes;
        // What the final object and the cache hold: the first bytes, or those made again.
        const char* finalBytes;
        const char* cachedBytes;
    };
    const Case cases[] = {
        {"held throughout", false, false, 0, "compressed manifest", "compressed manifest"},
        {"remade for the cache", true, false, 1, "compressed manifest", "remade manifest"},
        {"remade for a lost staging object too", true, true, 2, "remade manifest", "remade manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock::Install clock;
        FakePublicationEnvironment environment;
        environment.loseStagingAfterFirstWait = c.loseStaging;
        auto p = publication();
        int remakes = 0;
        if (c.remakes)
            p.remakeManifestBytes = [&remakes] { return remadeManifestBytes(&remakes); };
        std::vector<bool> heldDuringWaits;
        // Looks at the test's own p by reference, so the publication below has to be called on
        // that same object and not through publishCase, which works on a copy.
        environment.duringWait = [&] { heldDuringWaits.push_back(!p.manifestBytes.empty()); };
        test::runSync(publishManifestDurably(environment, p));
        // Two entries, one per wait: with a way to remake them the bytes are released before the
        // first wait, otherwise they stay through both.
        EXPECT_EQ(heldDuringWaits, std::vector<bool>(2, !c.remakes));
        EXPECT_EQ(remakes, c.expectedRemakes);
        EXPECT_EQ(environment.bucket, (std::map<std::string, std::string>{{kFinal, c.finalBytes}}));
        EXPECT_EQ(environment.cached, (std::map<std::string, std::string>{{kFinal, c.cachedBytes}}));
    }
}

QCoro::Task<std::string> failingRemake()
{
    throw std::runtime_error("no codec");
    // Never reached, but the keyword makes this a coroutine. Without it the function would throw
    // straight from the call instead of when the task is awaited.
    co_return std::string();
}

TEST(DurableManifestPublication, AFailedRemakeForTheCacheUndoesThePublication)
{
    VirtualClock::Install clock;
    FakePublicationEnvironment environment;
    auto p = publication();
    // Staging is not lost in this test, so the first remake is the one for the cache, after the
    // final object has already been confirmed and verified.
    p.remakeManifestBytes = [] { return failingRemake(); };
    const auto error = publicationStageErrorOf(publishCase(environment, std::move(p)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->stageTitle(), "Local manifest cache write");
    // By then the final object was in the bucket; leaving it there would publish a manifest that
    // the failed run never finished.
    EXPECT_TRUE(environment.bucket.empty());
    EXPECT_TRUE(environment.cached.empty());
}

TEST(DurableManifestPublication, ALostStagingObjectIsUploadedAgainWithoutAnotherWait)
{
    VirtualClock::Install clock;
    FakePublicationEnvironment environment;
    environment.loseStagingAfterFirstWait = true;
    ASSERT_EQ(publishCase(environment, publication()), nullptr);
    EXPECT_EQ(std::count(environment.steps.begin(), environment.steps.end(), "upload " + stagingManifestKey(kFinal)),
              2);
    // One wait for staging and one for the final key: the second upload gets no wait of its own,
    // because the wait on the final key covers the object after its rename.
    ASSERT_EQ(environment.waits.size(), 2u);
    EXPECT_EQ(environment.waits[1].front(), kFinal);
    EXPECT_TRUE(environment.bucket.contains(kFinal));
}

TEST(DurableManifestPublication, FailuresCleanUpWhatTheyCreated)
{
    const auto staging = stagingManifestKey(kFinal);
    // What is deleted follows how far the run got. A failed upload leaves nothing to delete; up to
    // the rename only staging can exist; a failed second wait or verification deletes both keys; a
    // failed cache write deletes just the final one.
    const struct Row {
        std::string failingStep;
        std::string stage;
        std::vector<std::string> deletions;
    } rows[] = {
        {"upload", "Snapshot manifest upload", {}},
        {"exists", "Snapshot manifest publication", {"delete " + staging}},
        {"marker", "Snapshot manifest publication", {"delete " + staging}},
        {"rename", "Snapshot manifest publication", {"delete " + staging}},
        {"wait " + std::string(kFinal), "Snapshot manifest durable publication",
         {"delete " + staging, "delete " + std::string(kFinal)}},
        {"verify", "Snapshot remote verification", {"delete " + staging, "delete " + std::string(kFinal)}},
        {"cache", "Local manifest cache write", {"delete " + std::string(kFinal)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.failingStep);
        VirtualClock::Install clock;
        FakePublicationEnvironment environment;
        // A plain error that is neither a daemon error nor a stage error, to show that its text is
        // carried unchanged into the stage error.
        environment.failAt(row.failingStep, std::make_exception_ptr(std::runtime_error("daemon said no")));
        const auto error = publicationStageErrorOf(publishCase(environment, publication()));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->stageTitle(), row.stage);
        EXPECT_EQ(error->message(), "daemon said no");
        // Kept in the order they happened, so staging has to be deleted before the final key.
        std::vector<std::string> deletions;
        for (const auto& step : environment.steps)
            if (step.starts_with("delete "))
                deletions.push_back(step);
        EXPECT_EQ(deletions, row.deletions);
        EXPECT_FALSE(environment.bucket.contains(kFinal));
        EXPECT_FALSE(environment.publishing);
    }
}

// What the waits read stands for the payloads only once the publication is done: the staging manifest
// the rename took away goes (and the final manifest, which sorts before the payloads, is never kept), and a
// publication that failed leaves nothing standing.
TEST(DurableManifestPublication, KeptRecordsStandOnlyForTheObjectsThePublicationLeftAlone)
{
    const auto staging = stagingManifestKey(kFinal);
    const struct Row {
        // Which of the four keys still have a record at the end. The two failing rows break off
        // after the first wait has read both payloads, so records did exist and had to be dropped.
        std::optional<std::string> failingStep;
        std::set<std::string> standing;
    } rows[] = {
        {std::nullopt, {"payload_a", "payload_b"}},
        {"wait " + std::string(kFinal), {}},
        {"verify", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.failingStep.value_or("none"));
        VirtualClock::Install clock;
        FakePublicationEnvironment environment;
        if (row.failingStep)
            environment.failAt(*row.failingStep,
                               std::make_exception_ptr(std::runtime_error("daemon said no")));
        auto kept = std::make_shared<TessellariumRecoveryKeptObjectRecords>();
        auto p = publication();
        // A plain pointer that survives the move of p into publishCase, so kept has to outlive the
        // publication.
        p.keptRecords = kept.get();
        // Compares two truth values: the publication must succeed exactly when no step is armed to
        // fail.
        EXPECT_EQ(publishCase(environment, std::move(p)) == nullptr, !row.failingStep);
        test::runSync(kept->finish());
        std::set<std::string> standing;
        // Asks for each key that the two waits name, so a record left behind for staging or the
        // final manifest would show up as an extra.
        for (const std::string& key :
             {staging, std::string(kFinal), std::string("payload_a"), std::string("payload_b")})
            if (kept->placeOf("tessellarium", key))
                standing.insert(key);
        EXPECT_EQ(standing, row.standing);
    }
}

TEST(DurableManifestPublication, ThePayloadKeysGoWithTheLastWaitThatNamesThemAndStayForARetry)
{
    const std::vector<std::string> keys{"payload_a", "payload_b"};
    const auto staging = stagingManifestKey(kFinal);
    {
        SCOPED_TRACE("published");
        VirtualClock::Install clock;
        FakePublicationEnvironment environment;
        auto p = publication();
        // Keyed by step name; a step that comes twice keeps only its last state. The keys used
        // below belong to steps that happen once in this run.
        std::map<std::string, std::vector<std::string>> heldAt;
        environment.atStep = [&](const std::string& name) {
            heldAt[name] = spelledOut(p.pendingSnapshot.pendingPayloadKeys);
        };
        // Run on p itself, as the hook reads p by reference and the last check looks at what is
        // left in it.
        test::runSync(publishManifestDurably(environment, p));
        EXPECT_EQ(environment.waits.at(1), (std::vector<std::string>{kFinal}));
        EXPECT_EQ(heldAt.at("wait " + staging), keys);
        // Still held at the rename, because the second wait must name any payload the first did
        // not find. By the verification, after that wait, they are gone.
        EXPECT_EQ(heldAt.at("rename"), keys);
        EXPECT_EQ(heldAt.at("verify"), std::vector<std::string>{});
        EXPECT_EQ(heldAt.at("cache " + std::string(kFinal)), std::vector<std::string>{});
        EXPECT_TRUE(p.pendingSnapshot.pendingPayloadKeys.empty());
    }
    {
        // The first wait's retry signal brings the whole publication again: it names them again.
        SCOPED_TRACE("retried");
        VirtualClock::Install clock;
        FakePublicationEnvironment environment;
        environment.failAt("wait " + staging, bufferedDataError());
        auto p = publication();
        EXPECT_THROW(test::runSync(publishManifestDurably(environment, p)), DurablePublicationRetrySignal);
        // A retry starts over from this same object, so dropping the keys on the way out would
        // leave its first wait with staging alone.
        EXPECT_EQ(p.pendingSnapshot.pendingPayloadKeys, keys);
        p.attempt = 1;
        // A fresh environment, so the log of waits holds only the second attempt: both keys in the
        // first wait, just the final manifest in the second.
        FakePublicationEnvironment again;
        test::runSync(publishManifestDurably(again, p));
        ASSERT_EQ(again.waits.size(), 2u);
        EXPECT_EQ(again.waits[0], (std::vector<std::string>{staging, "payload_a", "payload_b"}));
        EXPECT_EQ(again.waits[1], (std::vector<std::string>{kFinal}));
    }
}

TEST(DurableManifestPublication, KeysThatCanBeGivenAgainAreNotHeldThroughTheWaits)
{
    const std::vector<std::string> keys{"payload_a", "payload_b"};
    const auto staging = stagingManifestKey(kFinal);
    const std::vector<std::string> firstWait{staging, "payload_a", "payload_b"};
    const std::vector<std::string> secondWait{kFinal};
    const struct Row {
        const char* name;
        bool firstWaitFails;
        bool remakeFails;
    } rows[] = {
        {"published", false, false},
        {"first wait fails: retried with the keys given again", true, false},
        {"first wait fails and the keys cannot be given again", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualClock::Install clock;
        FakePublicationEnvironment environment;
        if (row.firstWaitFails)
            environment.failAt("wait " + staging, bufferedDataError());
        auto p = publication();
        int remakes = 0;
        // Counts before it throws, so a failed attempt to give the keys again is included in the
        // count.
        p.remakePayloadKeys = [&] {
            ++remakes;
            if (row.remakeFails)
                throw std::runtime_error("gone");
            return std::vector<BackupEnginePayloadKeyText>(keys.begin(), keys.end());
        };
        // Works on p itself, unlike publishCase, so the row can check the keys afterwards and then
        // publish the same object again.
        const auto publish = [&p](FakePublicationEnvironment& on) -> std::exception_ptr {
            try {
                test::runSync(publishManifestDurably(on, p));
            } catch (...) {
                return std::current_exception();
            }
            return nullptr;
        };
        std::map<std::string, std::vector<std::string>> heldAt;
        environment.atStep = [&](const std::string& name) {
            heldAt[name] = spelledOut(p.pendingSnapshot.pendingPayloadKeys);
        };
        const auto error = publish(environment);
        ASSERT_FALSE(environment.waits.empty());
        EXPECT_EQ(environment.waits.at(0), firstWait);
        // Taken by the first wait, not copied beside it.
        EXPECT_EQ(heldAt.at("wait " + staging), std::vector<std::string>{});
        // Holds for all three rows: the run asks once for the keys, also when that request throws.
        EXPECT_EQ(remakes, 1);
        if (!row.firstWaitFails) {
            ASSERT_EQ(error, nullptr);
            EXPECT_EQ(heldAt.at("marker"), std::vector<std::string>{});
            EXPECT_EQ(heldAt.at("rename"), std::vector<std::string>{});
            EXPECT_EQ(environment.waits.at(1), secondWait);
            EXPECT_TRUE(p.pendingSnapshot.pendingPayloadKeys.empty());
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(environment.waits.size(), 1u);
        // Staging is removed on a failed first wait, whether or not a retry follows.
        EXPECT_EQ(environment.bucket.count(staging), 0u);
        if (row.remakeFails) {
            // Without the keys the presence of the payloads cannot be asked, so the failure
            // becomes a stage error rather than a retry signal.
            EXPECT_EQ(environment.presenceAsked, std::vector<std::vector<std::string>>{});
            const auto stage = publicationStageErrorOf(error);
            ASSERT_TRUE(stage);
            EXPECT_EQ(stage->stageTitle(), "Durable snapshot publication");
            continue;
        }
        // The retry rule and the retried publication name the keys again.
        EXPECT_THROW(std::rethrow_exception(error), DurablePublicationRetrySignal);
        EXPECT_EQ(environment.presenceAsked, std::vector<std::vector<std::string>>{keys});
        // The keys given again for the presence question are back in the publication, so the retry
        // does not depend on asking for them first.
        EXPECT_EQ(p.pendingSnapshot.pendingPayloadKeys, keys);
        p.attempt = 1;
        FakePublicationEnvironment again;
        ASSERT_EQ(publish(again), nullptr);
        EXPECT_EQ(again.waits, (std::vector<std::vector<std::string>>{firstWait, secondWait}));
        // One from the failed attempt and one from the retry, whose own waits released the keys
        // again.
        EXPECT_EQ(remakes, 2);
    }
}

// The second wait names the final manifest and whatever payload the first did not find stored, in the
// payloads' order; what the first found it is handed instead, however the keys are held.
TEST(DurableManifestPublication, TheSecondWaitNamesOnlyThePayloadsTheFirstDidNotFindStored)
{
    const std::vector<std::string> keys{"payload_a", "payload_b", "payload_c"};
    // With payload_b not found, the second wait is the final key and payload_b, and payload_a and
    // payload_c are handed on as found. The two columns always split the three payloads between
    // them.
    const struct Row {
        const char* name;
        std::set<std::string> notFound;
        std::vector<std::string> secondWait;
        std::set<std::string> handed;
    } rows[] = {
        {"all found", {}, {kFinal}, {"payload_a", "payload_b", "payload_c"}},
        {"one not found", {"payload_b"}, {kFinal, "payload_b"}, {"payload_a", "payload_c"}},
        {"two not found", {"payload_a", "payload_c"}, {kFinal, "payload_a", "payload_c"}, {"payload_b"}},
        {"none found",
         {"payload_a", "payload_b", "payload_c"},
         {kFinal, "payload_a", "payload_b", "payload_c"},
         {}},
    };
    // Runs the four rows twice, with the keys held and with the keys given again, because
    // releasing them must not change what either wait is given.
    for (const bool remade : {false, true})
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (remade ? ", keys given again" : ", keys held"));
            VirtualClock::Install clock;
            FakePublicationEnvironment environment;
            environment.notFound = row.notFound;
            auto p = publication();
            p.pendingSnapshot.pendingPayloadKeys.assign(keys.begin(), keys.end());
            if (remade)
                p.remakePayloadKeys = [&keys] {
                    return std::vector<BackupEnginePayloadKeyText>(keys.begin(), keys.end());
                };
            ASSERT_EQ(publishCase(environment, std::move(p)), nullptr);
            ASSERT_EQ(environment.waits.size(), 2u);
            std::vector<std::string> firstWait{stagingManifestKey(kFinal)};
            firstWait.insert(firstWait.end(), keys.begin(), keys.end());
            EXPECT_EQ(environment.waits[0], firstWait);
            EXPECT_EQ(environment.waits[1], row.secondWait);
            ASSERT_EQ(environment.handedOn.size(), 2u);
            // In the last row the expected value is an empty set, which is not equal to no set:
            // even with nothing found, the second wait must still be handed one.
            EXPECT_EQ(environment.handedOn[1], row.handed);
            EXPECT_TRUE(environment.bucket.contains(kFinal));
        }
}

TEST(DurableManifestPublication, FirstWaitRetryRule)
{
    const auto staging = "wait " + stagingManifestKey(kFinal);
    // On the first attempt buffered data leads to a retry without delay, whatever is known about
    // presence. On the second it takes all payloads present, and the retry waits 30 seconds even
    // if cleaning fails. A third attempt and other errors end in a stage error. Cleaning happens
    // only when a retry follows and all payloads are known to be present.
    const struct Row {
        const char* name;
        std::exception_ptr error;
        std::int64_t attempt;
        std::optional<bool> allPresent;
        bool cleaningSucceeds;
        bool retries;
        // Compared only in rows that retry, where no value means at once.
        std::optional<double> delay;
        bool cleans;
    } rows[] = {
        {"other daemon error",
         std::make_exception_ptr(RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse)),
         0, true, true, false, std::nullopt, false},
        {"not a daemon error", std::make_exception_ptr(std::runtime_error("x")), 0, true, true, false, std::nullopt,
         false},
        {"attempt 0, all present", bufferedDataError(), 0, true, true, true, std::nullopt, true},
        {"attempt 0, some missing", bufferedDataError(), 0, false, true, true, std::nullopt, false},
        {"attempt 0, presence unknown", bufferedDataError(), 0, std::nullopt, true, true, std::nullopt, false},
        {"attempt 1, all present", bufferedDataError(), 1, true, true, true, 30.0, true},
        {"attempt 1, cleaning fails", bufferedDataError(), 1, true, false, true, 30.0, true},
        {"attempt 1, some missing", bufferedDataError(), 1, false, true, false, std::nullopt, false},
        {"attempt 2", bufferedDataError(), 2, true, true, false, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualClock::Install clock;
        FakePublicationEnvironment environment;
        environment.allPresent = row.allPresent;
        environment.cleaningSucceeds = row.cleaningSucceeds;
        environment.failAt(staging, row.error);
        const auto error = publishCase(environment, publication(row.attempt));
        ASSERT_NE(error, nullptr);
        // Checked in each row: the staging object goes whether the run retries or gives up, so a
        // retry uploads it anew.
        EXPECT_TRUE(std::find(environment.steps.begin(), environment.steps.end(),
                              "delete " + stagingManifestKey(kFinal)) != environment.steps.end());
        EXPECT_EQ(std::find(environment.steps.begin(), environment.steps.end(), "clean") != environment.steps.end(),
                  row.cleans);
        // The type of the exception is the answer: a signal means retry, a stage error means stop.
        // Anything else leaves the block and fails the test.
        try {
            std::rethrow_exception(error);
        } catch (const DurablePublicationRetrySignal& signal) {
            EXPECT_TRUE(row.retries);
            EXPECT_EQ(signal.delaySeconds(), row.delay);
            EXPECT_EQ(signal.bufferedText(), "12 MB");
        } catch (const BackupEngineError& stage) {
            EXPECT_FALSE(row.retries);
            EXPECT_EQ(stage.stageTitle(), "Durable snapshot publication");
        }
        // An activity line is written only if cleaning ran and reported success.
        EXPECT_EQ(environment.activity.size(), row.cleans && row.cleaningSucceeds ? 1u : 0u);
    }
}

TEST(DurableManifestPublication, SamplesAreTwoRandomEligibleFiles)
{
    VirtualClock::Install clock;
    BackupEngineSnapshotManifest manifest;
    BackupEngineSnapshotEntry folder;
    folder.path = "/src";
    folder.kind = BackupEngineSnapshotEntryKind::directory;
    auto noPayload = sampleFileEntry("/src/none", 5);
    noPayload.payloadKey.reset();
    // Each entry is ruled out by one thing: a folder, a file of 104857601 bytes, one without a
    // checksum, one without a payload key. The file of 104857600 bytes added later is accepted, so
    // the limit itself still counts.
    manifest.entries = {folder, sampleFileEntry("/src/big", 104857601), sampleFileEntry("/src/nosum", 5, false), noPayload};
    EXPECT_TRUE(std::none_of(manifest.entries.begin(), manifest.entries.end(), isRemoteSampleCandidate));
    FakePublicationEnvironment environment;
    // Nothing to sample gives an empty list and no error, so a manifest without candidates can
    // still be published.
    EXPECT_TRUE(test::runSync(reverifyRemoteSamples(environment, manifest)).empty());

    manifest.entries.push_back(sampleFileEntry("/src/a", 100));
    manifest.entries.push_back(sampleFileEntry("/src/b", 104857600));
    // An empty file is a candidate as well.
    manifest.entries.push_back(sampleFileEntry("/src/c", 0));
    std::set<std::string> seen;
    // Each round takes two of three files. If the pairs are equally likely, a given file is left
    // out one time in three, so missing it in all 40 rounds has a chance of 1 in 3 to the 40th,
    // and the check on seen does not fail by luck.
    for (int round = 0; round < 40; ++round) {
        FakePublicationEnvironment sampling;
        const auto verified = test::runSync(reverifyRemoteSamples(sampling, manifest));
        ASSERT_EQ(verified.size(), 2u);
        // The two samples must be different files, not the same one drawn twice.
        EXPECT_NE(verified[0], verified[1]);
        seen.insert(verified.begin(), verified.end());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"/src/a", "/src/b", "/src/c"}));
}

// The stored form the engine publishes, its integrity trailer included.
std::string compressedManifest(const BackupEngineSnapshotManifest& manifest)
{
    return encodeManifestForStorageAsText(manifest);
}

struct ResumeCase {
    FakePublicationEnvironment environment;
    BackupEngineSnapshotManifest manifest;

    // Sets up the state after a marker was recorded: the pending snapshot repeats the manifest's
    // roots and entries, so an encoded copy of manifest matches it. The bucket stays empty, and
    // each test decides what the interrupted run left there.
    ResumeCase()
    {
        BackupEngineSnapshotEntry root;
        root.path = "/src";
        root.kind = BackupEngineSnapshotEntryKind::directory;
        manifest.sourceRoots = {"/src"};
        manifest.entries = {root, sampleFileEntry("/src/a", 10), sampleFileEntry("/src/b", 20)};
        BackupEnginePendingSnapshotState pending;
        pending.sourceRoots = manifest.sourceRoots;
        pending.entries = manifest.entries;
        pending.pendingPayloadKeys = {"payload_x"};
        pending.capturedRedundancySettings = {2, 3};
        pending.provisionalManifestKey = kFinal;
        environment.pending = pending;
        // The marker is set here and in the pending snapshot, as recordProvisionalManifestKey
        // would do, so a test can see it being cleared.
        environment.marker = kFinal;
    }

    std::optional<BackupEngineSnapshotSummary> resume()
    {
        return test::runSync(resumeProvisionalManifest(environment, BackupEngineSnapshotPublicationReason::manualForced));
    }
};

TEST(ProvisionalManifestResume, NothingToResumeWithoutAMarker)
{
    VirtualClock::Install clock;
    ResumeCase c;
    c.environment.pending->provisionalManifestKey.reset();
    EXPECT_FALSE(c.resume());
    // The marker is looked at before anything else: without it not even a check for the final
    // object is made.
    EXPECT_TRUE(c.environment.steps.empty());
}

TEST(ProvisionalManifestResume, AMissingFinalObjectUndoesThePublication)
{
    VirtualClock::Install clock;
    ResumeCase c;
    // The state of a run that stopped between marker and rename: staging is there, the final
    // object is not.
    c.environment.bucket[stagingManifestKey(kFinal)] = "staged";
    EXPECT_FALSE(c.resume());
    EXPECT_TRUE(c.environment.bucket.empty());
    EXPECT_FALSE(c.environment.marker);
    EXPECT_EQ(c.environment.removedCache, std::vector<std::string>{kFinal});
    EXPECT_EQ(c.environment.activity,
              std::vector<std::string>{"Cleared an interrupted pre-rename manifest marker after confirming that no "
                                       "final manifest was visible remotely."});

    // The same without a staging object: the marker is still cleared, but no deletion is sent for
    // objects that are not there.
    ResumeCase bare;
    EXPECT_FALSE(bare.resume());
    EXPECT_FALSE(bare.environment.marker);
    EXPECT_EQ(std::count_if(bare.environment.steps.begin(), bare.environment.steps.end(),
                            [](const std::string& s) { return s.starts_with("delete"); }),
              0);
}

TEST(ProvisionalManifestResume, AMatchingFinalObjectIsFinalized)
{
    VirtualClock::Install clock;
    {
        // One an earlier build left, without the integrity trailer, is finalized by the same comparison.
        ResumeCase early;
        auto stored = compressedManifest(early.manifest);
        // The trailer is as long as the tag plus 32 bytes; cutting that off the end leaves the
        // form without it.
        stored.resize(stored.size() - kManifestIntegrityTag.size() - 32);
        early.environment.bucket[kFinal] = stored;
        const auto summary = early.resume();
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->manifestKey, kFinal);
        EXPECT_TRUE(early.environment.bucket.contains(kFinal));
    }
    ResumeCase c;
    c.environment.bucket[kFinal] = compressedManifest(c.manifest);
    const auto summary = c.resume();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->manifestKey, kFinal);
    EXPECT_EQ(summary->publicationReason, BackupEngineSnapshotPublicationReason::manualForced);
    // The folder and two files make 3 entries and 2 files, and their sizes 10 and 20 make the 30
    // bytes.
    EXPECT_EQ(summary->entryCount, 3);
    EXPECT_EQ(summary->fileCount, 2);
    EXPECT_EQ(summary->logicalBytesUsed, 30u);
    // A resume needs a single wait, on the final key and the pending payloads together, as there
    // is no staging object to secure first.
    EXPECT_EQ(c.environment.waits, (std::vector<std::vector<std::string>>{{kFinal, "payload_x"}}));
    // The pending snapshot is cleared only after the checkpoint and the protection are recorded.
    // Until then its marker remains, so a run that stops earlier can be resumed again.
    EXPECT_EQ(c.environment.finalSteps,
              (std::vector<std::string>{"checkpoint", "protection", "clear", "maintenance", "resolve", "speed"}));
    EXPECT_EQ(c.environment.activityDescription, "Backup finalized after safely resuming its recovery checkpoint.");
    EXPECT_EQ(c.environment.activity.back(),
              "Finalized resumed manifest " + std::string(kFinal) + " with recovery checkpoint generation 7.");
    EXPECT_NE(std::find(c.environment.steps.begin(), c.environment.steps.end(),
                        "journal finalized: Finalized after resuming a provisional manifest and recovery checkpoint."),
              c.environment.steps.end());
    // The last entry of this log; the finalizing steps above are in the other one.
    EXPECT_EQ(c.environment.steps.back(), "progress Done");
    EXPECT_TRUE(c.environment.bucket.contains(kFinal));
    EXPECT_FALSE(c.environment.publishing);
}

TEST(ProvisionalManifestResume, AMismatchIsKeptForDiagnosisThenUndone)
{
    VirtualClock::Install clock;
    ResumeCase c;
    auto changed = c.manifest;
    // Entry 1 is /src/a, whose size goes from 10 to 11. One changed field in one entry is enough
    // to refuse the object.
    changed.entries[1].size = 11;
    c.environment.bucket[kFinal] = compressedManifest(changed);
    EXPECT_FALSE(c.resume());
    // Nothing but the copy for diagnosis: no checkpoint and no protection may be recorded for a
    // manifest that does not match.
    EXPECT_EQ(c.environment.finalSteps, std::vector<std::string>{"diagnosis"});
    EXPECT_FALSE(c.environment.bucket.contains(kFinal));
    EXPECT_FALSE(c.environment.marker);
    ASSERT_FALSE(c.environment.activity.empty());
    EXPECT_NE(c.environment.activity.back().find("did not exactly match its pending journal"), std::string::npos);

    // The next publication finds no marker and goes the normal way.
    EXPECT_FALSE(c.resume());
}

TEST(ProvisionalManifestResume, ADownloadFailureLeavesEverythingInPlace)
{
    VirtualClock::Install clock;
    ResumeCase c;
    c.environment.bucket[kFinal] = compressedManifest(c.manifest);
    c.environment.failAt("download", std::make_exception_ptr(std::runtime_error("gone")));
    // A failed download says nothing about the contents, so it is neither a missing object nor a
    // mismatch. The error goes to the caller, and marker, object and pending snapshot stay for a
    // later resume.
    EXPECT_THROW(c.resume(), std::runtime_error);
    EXPECT_EQ(c.environment.marker, kFinal);
    EXPECT_TRUE(c.environment.bucket.contains(kFinal));
    EXPECT_TRUE(c.environment.pending);
    // The publishing flag is switched off even when the resume throws.
    EXPECT_FALSE(c.environment.publishing);
}

TEST(DurableManifestPublication, HelperKeys)
{
    EXPECT_TRUE(isInternalPublicationHelperKey(stagingManifestKey(kFinal)));
    EXPECT_TRUE(isInternalPublicationHelperKey("__tessellarium_internal/flush_abc"));
    EXPECT_FALSE(isInternalPublicationHelperKey(kFinal));
    // The shared prefix alone does not make a helper key: flush_ under it counts, other does not.
    EXPECT_FALSE(isInternalPublicationHelperKey("__tessellarium_internal/other"));
}

} // namespace
} // namespace tess

namespace tess {
namespace {

TEST(ProvisionalManifestResume, DiagnosisCopiesAreOwnerOnly)
{
    // A random name keeps runs at the same time, and leftovers of earlier ones, out of each
    // other's folder.
    const auto root = std::filesystem::temp_directory_path() / ("tess-diagnosis-" + UUID::random().uuidString());
    std::filesystem::create_directories(root);
    const auto folder = keepProvisionalManifestForDiagnosis(root, kFinal, "remote", {'{', '}'});
    const auto perms = [](const std::filesystem::path& p) { return std::filesystem::status(p).permissions(); };
    // The folder needs the execute bit to be entered, so it gets all owner rights, while the
    // manifest copy gets only read and write. Group and others get nothing on either.
    EXPECT_EQ(perms(folder), std::filesystem::perms::owner_all);
    EXPECT_EQ(perms(folder / kFinal), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The two bytes are the braces passed in as the pending state.
    EXPECT_EQ(std::filesystem::file_size(folder / "PendingSnapshotState.json"), 2u);
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace tess
