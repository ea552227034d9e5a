#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/runs/BackupEngineManifestCacheSync.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineManifestCacheIndex.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <future>

#include <sys/stat.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::failureTextOf;
using Clock = std::chrono::system_clock;

BackupEngineSnapshotManifest manifestCreatedAt(Clock::time_point createdAt, std::vector<std::string> roots = {"/src"})
{
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = manifest.createdAt = createdAt;
    manifest.sourceRoots = std::move(roots);
    return manifest;
}

struct ManifestCache : test::RestoreControllerFixture {
    // The index as it stands, installed again: it matches the cache until the cache changes.
    void markIndexCurrent()
    {
        BackupEngineControllerTestAccess::manifestIndex(*controller)
            .install(BackupEngineControllerTestAccess::manifestIndex(*controller).index());
    }
};

TEST_F(ManifestCache, WritesOwnerOnlyReplacesWholeAndLoadsBack)
{
    const auto manifest = manifestCreatedAt(Clock::from_time_t(1'700'000'000));
    const std::string key = "manifest_20231114221320_A.json.lzfse";
    markIndexCurrent();
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, std::vector<std::uint8_t>{1, 2, 3},
                                                          key);
    EXPECT_TRUE(BackupEngineControllerTestAccess::manifestIndex(*controller).needsDiskRefresh());
    markIndexCurrent();
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                          key);
    EXPECT_TRUE(BackupEngineControllerTestAccess::manifestIndex(*controller).needsDiskRefresh());
    EXPECT_EQ(BackupEngineControllerTestAccess::loadCachedManifest(*controller, key), manifest);

    const fs::path directory = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
    EXPECT_EQ(directory, environment->program / "BackupEngine" / "ManifestCache");
    struct stat status {};
    ::stat(directory.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ::stat((directory / key).c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
}

TEST_F(ManifestCache, LookupFailuresInTheirOrder)
{
    EXPECT_EQ(failureTextOf([&] {
                  BackupEngineControllerTestAccess::loadCachedManifest(*controller, "manifest_x.json.lzfse");
              }),
              "The snapshot manifest manifest_x.json.lzfse could not be found.");
    // A name that is no manifest key is refused before it becomes a file name, on both ways in.
    for (const std::string name : {"manifest_x.json", "manifest_../x.json.lzfse", "manifest_a/b.json.lzfse"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureTextOf([&] {
                      BackupEngineControllerTestAccess::writeCachedManifest(
                          *controller, std::vector<std::uint8_t>{1}, name);
                  }),
                  "The snapshot manifest name " + name + " is invalid.");
        EXPECT_EQ(
            failureTextOf([&] { BackupEngineControllerTestAccess::loadCachedManifest(*controller, name); }),
            "The snapshot manifest name " + name + " is invalid.");
    }
    const auto cache = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
    EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
    EXPECT_FALSE(fs::exists(cache.parent_path() / "x.json.lzfse"));
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, std::vector<std::uint8_t>{1, 2, 3},
                                                          "manifest_y.json.lzfse");
    EXPECT_TRUE(failureTextOf([&] {
                    BackupEngineControllerTestAccess::loadCachedManifest(*controller,
                                                                         "manifest_y.json.lzfse");
                }).starts_with("Snapshot manifest compression failed. "));
    markIndexCurrent();
    BackupEngineControllerTestAccess::removeCachedManifest(*controller, "manifest_none.json.lzfse");
    EXPECT_TRUE(BackupEngineControllerTestAccess::manifestIndex(*controller).needsDiskRefresh());
    BackupEngineControllerTestAccess::removeCachedManifest(*controller, "manifest_y.json.lzfse");
    EXPECT_FALSE(fs::exists(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) /
                            "manifest_y.json.lzfse"));
}

// A key once written with its integrity trailer never loses it: the same manifest with the trailer cut
// off (bytes that end at the codec's own end marker, as a manifest stored before the trailer did) is
// refused, by the cache's reader and by the launch's load of the whole cache. A key the cache never saw
// with a trailer is still read without one, and a file of it read with its trailer is remembered.
TEST_F(ManifestCache, AKeyWrittenWithItsTrailerIsNeverReadWithoutIt)
{
    const auto manifest = manifestCreatedAt(Clock::from_time_t(1'700'000'000));
    const std::string written = "manifest_20231114221320_A.json.lzfse";
    const std::string old = "manifest_20231114221320_B.json.lzfse";
    const auto stored = encodeManifestForStorage(manifest);
    const std::vector<std::uint8_t> cutOff(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(
                                                                           kManifestIntegrityTag.size() + 32));
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, stored, written);
    const fs::path cache = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
    test::writeFileBytes(cache / written, std::string(cutOff.begin(), cutOff.end()));
    const std::string refused = "Backup manifest integrity failed. The stored Backup manifest has no intact "
                                "integrity checksum, so Tessellarium did not use it.";
    EXPECT_EQ(
        failureTextOf([&] { BackupEngineControllerTestAccess::loadCachedManifest(*controller, written); }),
        refused);
    EXPECT_EQ(failureTextOf([&] {
                  (void)loadManifestCacheSummaries(cache, false, Clock::now(), {}, nullptr);
              }),
              refused);

    fs::remove(cache / written);
    test::writeFileBytes(cache / old, std::string(cutOff.begin(), cutOff.end()));
    EXPECT_EQ(BackupEngineControllerTestAccess::loadCachedManifest(*controller, old), manifest);
    EXPECT_EQ(loadManifestCacheSummaries(cache, false, Clock::now(), {}, nullptr).index.manifestsByKey.at(old),
              manifest);
    // The launch reads the key with its trailer once: from then on it is required.
    test::writeFileBytes(cache / old, std::string(stored.begin(), stored.end()));
    (void)loadManifestCacheSummaries(cache, false, Clock::now(), {}, nullptr);
    test::writeFileBytes(cache / old, std::string(cutOff.begin(), cutOff.end()));
    EXPECT_EQ(failureTextOf([&] { BackupEngineControllerTestAccess::loadCachedManifest(*controller, old); }),
              refused);
    // The record is kept beside the cache, which holds manifests alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
}

TEST_F(ManifestCache, PendingDeletionsPersistSortedAndVanishWhenEmpty)
{
    auto& queue = BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller);
    queue.enqueue("manifest_b.json.lzfse");
    queue.enqueue("manifest_a.json.lzfse");
    queue.persist();
    EXPECT_EQ(settings.stringArray(BackupEngineController::kPendingSnapshotDeletionKey),
              (std::vector<std::string>{"manifest_a.json.lzfse", "manifest_b.json.lzfse"}));
    queue.forget();
    queue.persist();
    EXPECT_FALSE(settings.object(BackupEngineController::kPendingSnapshotDeletionKey).has_value());
}

TEST(ManifestOrderingRules, NewestFirstAroundAReferenceDateAndSourceRoots)
{
    const auto t = Clock::from_time_t(1'700'000'000);
    const BackupEngineManifestPair a{"manifest_a", manifestCreatedAt(t)};
    const BackupEngineManifestPair b{"manifest_b", manifestCreatedAt(t)};
    const BackupEngineManifestPair later{"manifest_0", manifestCreatedAt(t + std::chrono::seconds(1))};
    EXPECT_TRUE(manifestPairIsNewer(b, a));
    EXPECT_FALSE(manifestPairIsNewer(a, b));
    EXPECT_FALSE(manifestPairIsNewer(a, a));
    EXPECT_TRUE(manifestPairIsNewer(later, b));
    EXPECT_TRUE(manifestPairOrderAroundReferenceDate(a, b, t - std::chrono::seconds(1)));
    EXPECT_FALSE(manifestPairOrderAroundReferenceDate(b, a, t - std::chrono::seconds(1)));
    // Created exactly at the reference date: not after it.
    EXPECT_TRUE(manifestPairOrderAroundReferenceDate(later, a, t));
    EXPECT_FALSE(manifestPairOrderAroundReferenceDate(a, later, t));
    EXPECT_TRUE(manifestPairHasKeyIn(a, {"manifest_a"}));

    const BackupEngineManifestPair roots{"k", manifestCreatedAt(t, {"/z", "/a"})};
    EXPECT_TRUE(manifestPairMatchesSourceRoots(roots, {"k"}, {"/a", "/z"}));
    EXPECT_FALSE(manifestPairMatchesSourceRoots(roots, {"other"}, {"/a", "/z"}));
    EXPECT_FALSE(manifestPairMatchesSourceRoots(roots, {"k"}, {"/a"}));

    std::map<std::string, BackupEngineRetentionReason> reasons{{"k1", BackupEngineRetentionReason::latest}};
    assignRetentionReasonToUnassignedKeys({"k1", "k2", "k3"}, BackupEngineRetentionReason::daily, {"k1", "k2"}, reasons);
    EXPECT_EQ(reasons.at("k1"), BackupEngineRetentionReason::latest);
    EXPECT_EQ(reasons.at("k2"), BackupEngineRetentionReason::daily);
    EXPECT_FALSE(reasons.contains("k3"));

    EXPECT_TRUE(urlPathLengthOrder("/b", "/aa"));
    EXPECT_TRUE(urlPathLengthOrder("/a", "/b"));
    // "e" with a combining accent is one character, so it is shorter than "/ab".
    EXPECT_TRUE(urlPathLengthOrder("/e\xcc\x81", "/ab"));
}

// A bucket whose answers are held on a worker, as the daemon's are while a page of the listing is
// decoded there, until the test lets them go: what waits for them is suspended until then.
class HeldBucket : public BackupEngineRunsEnvironment {
public:
    enum class Held { listing, download };
    explicit HeldBucket(Held held) : held_(held) {}

    QCoro::Task<void> ensureBackupBucket(std::stop_token) override { co_return; }
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string, std::stop_token token) override
    {
        ++listings;
        if (held_ != Held::listing)
            co_return std::vector<std::string>{kKey};
        auto answer = runDetached(
            [gate = gate_] {
                gate.wait();
                return std::vector<std::string>{kKey};
            },
            std::move(token));
        co_return co_await std::move(answer);
    }
    QCoro::Task<std::string> downloadBackupObject(std::string, std::stop_token token) override
    {
        auto answer = runDetached(
            [gate = gate_] {
                gate.wait();
                return std::string("bytes");
            },
            std::move(token));
        co_return co_await std::move(answer);
    }

    void letAnswersGo() { open_.set_value(); }

    static constexpr const char* kKey = "manifest_20231114221320_A.json.lzfse";
    int listings = 0;

private:
    Held held_;
    std::promise<void> open_;
    std::shared_future<void> gate_ = open_.get_future().share();
};

struct ManifestCacheSyncBeside {
    explicit ManifestCacheSyncBeside(HeldBucket::Held held)
        : bucket(std::make_shared<HeldBucket>(held)), index([this] { return folder.path() / "Manifests"; }),
          pending([this] { return folder.path() / "PendingSnapshotState.json"; }, [] {}),
          sync(std::make_unique<BackupEngineManifestCacheSync>(BackupEngineManifestCacheSync::Needs{
              .runsEnvironment =
                  [this] { return std::static_pointer_cast<BackupEngineRunsEnvironment>(bucket); },
              .manifestIndex = index,
              .pendingSnapshot = pending,
              .manifestCacheDirectory = [this] { return folder.path() / "Manifests"; },
              .writeCachedManifest = [this](auto, const std::string&) { ++written; },
              .removeCachedManifest = [](const std::string&) {},
              .reloadLocalManifestIndex = [] { return std::exception_ptr(); },
              .clearPersistedStateSafetyFault = [](auto) {},
              .log = [](const std::string&) {},
          }))
    {
    }

    test::TemporaryDirectory folder;
    std::shared_ptr<HeldBucket> bucket;
    BackupEngineManifestIndex index;
    BackupEnginePendingSnapshot pending;
    int written = 0;
    std::unique_ptr<BackupEngineManifestCacheSync> sync;
};

bool isCancellation(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The engine goes (the program ends, a test tears down) while its manifest sync waits for the bucket's
// answer: the sync ends there and then, as a stop, and the answer that comes after the sync is freed
// finds nothing to resume. Left waiting, it resumed into the freed sync and read its needs.
TEST(ManifestCacheSyncStop, ASyncWaitingForTheBucketEndsWhenItsOwnerGoesNotWhenTheAnswerComes)
{
    for (const auto held : {HeldBucket::Held::listing, HeldBucket::Held::download}) {
        SCOPED_TRACE(held == HeldBucket::Held::listing ? "a page of the listing" : "a manifest's download");
        ManifestCacheSyncBeside beside(held);
        std::variant<std::monostate, std::vector<std::string>, std::exception_ptr> outcome;
        bool done = false;
        // The sync runs up to the held answer at once (the bucket's other answers are ready).
        auto running = test::detail::capture(beside.sync->loadLocalManifestIndex(), outcome, done);
        ASSERT_FALSE(done) << "the held answer did not hold the sync";

        beside.sync.reset();
        EXPECT_TRUE(done) << "the sync still waits with its owner gone";
        const auto* failure = std::get_if<std::exception_ptr>(&outcome);
        ASSERT_NE(failure, nullptr);
        EXPECT_TRUE(isCancellation(*failure));

        // The answer comes after the free: nothing resumes, nothing is written.
        beside.bucket->letAnswersGo();
        test::drainEventLoop();
        EXPECT_EQ(beside.written, 0);
    }
}

// A stopped sync does not ask the bucket again.
TEST(ManifestCacheSyncStop, ASyncStartedAfterTheStopEndsAtOnce)
{
    ManifestCacheSyncBeside beside(HeldBucket::Held::download);
    beside.sync->stop();
    EXPECT_THROW(test::runSync(beside.sync->loadLocalManifestIndex()), CancellationError);
    EXPECT_EQ(beside.bucket->listings, 0);
    beside.bucket->letAnswersGo();
}

} // namespace
} // namespace tess
