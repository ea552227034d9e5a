// The manifest cache read into the engine's index: order, deleted-file information, the names that
// are accepted as manifest files, and the fetch of a missing manifest.

#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineManifestCacheIndex.h"
#include "engine/startup/BackupEngineSnapshotEntryIndex.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/LiveHeapBytes.h"
#include "tests/support/RunSync.h"

#include <cstdio>
#include <optional>
#include <string>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

BackupEngineSnapshotEntry item(std::string path, BackupEngineSnapshotEntryKind kind, std::int64_t changedAt = 1)
{
    BackupEngineSnapshotEntry entry;
    entry.path = std::move(path);
    entry.kind = kind;
    entry.size = kind == BackupEngineSnapshotEntryKind::file ? 3 : 0;
    entry.modificationTimeNanoseconds = 1;
    entry.statusChangeTimeNanoseconds = changedAt;
    if (kind == BackupEngineSnapshotEntryKind::file)
        entry.payloadKey = "payload_" + entry.path.substr(entry.path.rfind('/') + 1);
    return entry;
}

BackupEngineSnapshotManifest manifest(Clock::time_point createdAt, std::vector<BackupEngineSnapshotEntry> entries)
{
    BackupEngineSnapshotManifest m;
    m.capturedAt = m.createdAt = createdAt;
    m.sourceRoots = {"/src"};
    m.entries = std::move(entries);
    m.entries.insert(m.entries.begin(), item("/src", BackupEngineSnapshotEntryKind::directory));
    return m;
}

struct DownloadingEnvironment : BackupEngineStartupEnvironment {
    std::map<std::string, std::string> objects;
    std::vector<std::string> downloads;
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token) override
    {
        downloads.push_back(key);
        if (!objects.contains(key))
            throw std::runtime_error("404 object not found");
        co_return objects.at(key);
    }
};

struct ManifestCacheIndex : test::RestoreControllerFixture {
    void cache(const std::string& key, const BackupEngineSnapshotManifest& m)
    {
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(m), key);
    }
};

TEST(ManifestCacheIndexRules, DeletedFileInformationCoversTheLastThirtyDaysOfConsecutivePairs)
{
    const auto now = Clock::from_time_t(1'800'000'000);
    const auto daysAgo = [now](int days) { return now - std::chrono::hours(24 * days); };
    using K = BackupEngineSnapshotEntryKind;
    const BackupEngineManifestsByKey manifests = {
        {"manifest_a.json.lzfse",
         manifest(daysAgo(40), {item("/src/f", K::file), item("/src/kept", K::file)})},
        {"manifest_b.json.lzfse",
         manifest(daysAgo(20), {item("/src/empty", K::directory), item("/src/kept", K::file)})},
        {"manifest_c.json.lzfse", manifest(daysAgo(1), {item("/src/kept", K::file, 2)})},
    };
    const auto info = computeDeletedFileRecoveryInfo(manifests, now);
    ASSERT_EQ(info.size(), 2u);
    const auto& a = info.at("manifest_a.json.lzfse");
    EXPECT_EQ(a.deletedPaths, (std::set<std::string>{"/src/f"}));
    EXPECT_EQ(a.deletedFileCount, 1);
    EXPECT_EQ(a.deletionDetectedAt, daysAgo(20));
    EXPECT_EQ(a.expiresAt, daysAgo(20) + std::chrono::hours(24 * 30));
    // A status-change time alone makes the older snapshot hold an earlier version of the file: it stays a
    // recovery point for it, and the file is not called deleted (it is still there).
    const auto& b = info.at("manifest_b.json.lzfse");
    EXPECT_EQ(b.deletedPaths, (std::set<std::string>{"/src/empty"}));
    EXPECT_EQ(b.replacedPaths, (std::set<std::string>{"/src/kept"}));
    EXPECT_EQ(b.deletedFolderCount, 1);
    EXPECT_EQ(b.deletedFileCount, 0);

    const auto mirror = buildSnapshotSummaries(manifests, true, now);
    const auto plain = buildSnapshotSummaries(manifests, false, now);
    ASSERT_EQ(mirror.summaries.size(), 3u);
    EXPECT_EQ(mirror.summaries[0].manifestKey, "manifest_c.json.lzfse");
    EXPECT_TRUE(mirror.summaries[2].deletedFileRecoveryInfo);
    EXPECT_FALSE(mirror.summaries[0].deletedFileRecoveryInfo);
    EXPECT_TRUE(std::none_of(plain.summaries.begin(), plain.summaries.end(),
                             [](const auto& s) { return s.deletedFileRecoveryInfo.has_value(); }));
    EXPECT_EQ(plain.referencedPayloadKeys.keys(), (std::set<std::string>{"payload_f", "payload_kept"}));
}

TEST_F(ManifestCacheIndex, ReloadOrdersTiesByKeySkipsTheProvisionalManifestAndIgnoresOtherNames)
{
    const auto at = Clock::from_time_t(1'700'000'000);
    EXPECT_NO_THROW(test::runSync(controller->reloadSnapshotSummaries()));
    EXPECT_TRUE(BackupEngineControllerTestAccess::manifestIndex(*controller).summaries().empty());

    cache("manifest_20231114221320_A.json.lzfse", manifest(at, {}));
    cache("manifest_20231114221320_B.json.lzfse", manifest(at, {}));
    cache("manifest_20231114221320_P.json.lzfse", manifest(at + std::chrono::hours(1), {}));
    test::writeFileBytes(
        BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) / "notes.txt", "ignored");
    BackupEnginePendingSnapshotState provisional;
    provisional.provisionalManifestKey = "manifest_20231114221320_P.json.lzfse";
    controller->pendingSnapshot().hold(provisional);
    test::runSync(controller->reloadSnapshotSummaries());
    std::vector<std::string> keys;
    for (const auto& summary : BackupEngineControllerTestAccess::manifestIndex(*controller).summaries())
        keys.push_back(summary.manifestKey);
    EXPECT_EQ(keys, (std::vector<std::string>{"manifest_20231114221320_B.json.lzfse",
                                              "manifest_20231114221320_A.json.lzfse"}));
}

TEST_F(ManifestCacheIndex, AStrayManifestFileFailsTheReloadAsAFaultAndKeepsThePreviousIndex)
{
    cache("manifest_20231114221320_A.json.lzfse", manifest(Clock::from_time_t(1'700'000'000), {}));
    test::runSync(controller->reloadSnapshotSummaries());
    const auto before = BackupEngineControllerTestAccess::manifestIndex(*controller).index();
    test::writeFileBytes(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) /
                             "manifest_20231114221320_B.json.lzfse.tmp",
                         "partial");
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { test::runSync(controller->reloadSnapshotSummaries()); }),
              BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName,
                                          "manifest_20231114221320_B.json.lzfse.tmp")
                  .what());
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                    .contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
    EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).index(), before);
    EXPECT_TRUE(fs::exists(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) /
                           "manifest_20231114221320_B.json.lzfse.tmp"));
}

// A reload decodes only the cached files whose bytes changed; the manifests of the others are the
// installed ones, and the index equals one read from nothing.
TEST_F(ManifestCacheIndex, AReloadDecodesOnlyTheFilesWhoseBytesChangedAndMatchesAFreshRead)
{
    using K = BackupEngineSnapshotEntryKind;
    const auto at = Clock::from_time_t(1'700'000'000);
    const std::string a = "manifest_20231114221320_A.json.lzfse";
    const std::string b = "manifest_20231114221320_B.json.lzfse";
    const std::string c = "manifest_20231114221320_C.json.lzfse";
    const auto first = manifest(at, {item("/src/f", K::file)});
    const auto second = manifest(at + std::chrono::hours(1), {item("/src/g", K::file)});
    const auto other = manifest(at + std::chrono::hours(2), {item("/src/h", K::file)});
    const auto folder = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
    const auto rewriteSameBytes = [&](const std::string& key) {
        const auto bytes = test::readFileBytes(folder / key);
        fs::remove(folder / key);
        test::writeFileBytes(folder / key, bytes);
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        std::set<std::string> decodedAgain;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, {}},
        {"the same bytes written anew", [&] { rewriteSameBytes(a); }, {}},
        {"other bytes under the same name", [&] { cache(a, other); }, {a}},
        {"a file added", [&] { cache(c, other); }, {c}},
        {"a file removed", [&] { fs::remove(folder / c); }, {}},
        {"the provisional manifest left out",
         [&] {
             BackupEnginePendingSnapshotState provisional;
             provisional.provisionalManifestKey = b;
             controller->pendingSnapshot().hold(provisional);
         },
         {}},
        {"the provisional manifest read again", [&] { controller->pendingSnapshot().forget(); }, {b}},
    };
    cache(a, first);
    cache(b, second);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::map<std::string, const BackupEngineSnapshotManifest*> before;
        for (const auto& [key, manifest] :
             BackupEngineControllerTestAccess::manifestIndex(*controller).manifestsByKey())
            before[key] = &*manifest;
        test.change();
        // Before the reload, a cached manifest read by key is what its file holds now, not what the
        // index still holds.
        for (const auto& key :
             BackupEngineControllerTestAccess::manifestIndex(*controller).cachedManifestFileNames())
            EXPECT_EQ(BackupEngineControllerTestAccess::loadCachedManifest(*controller, key),
                      decodeManifestFromStorage(test::readFileBytes(folder / key)))
                << key;
        BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
        EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                         .contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
        std::set<std::string> skipped;
        if (const auto& pending = controller->pendingSnapshot().stateWithoutEntries();
            pending && pending->provisionalManifestKey)
            skipped.insert(*pending->provisionalManifestKey);
        const auto fresh = loadManifestCacheSummaries(folder, false, tess::now(), skipped);
        EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).index(), fresh.index);
        EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).cachedFileDigests(),
                  fresh.fileDigests);
        // A manifest still at its address was not decoded again (a decoded one is made while the
        // installed one still lives, so it never takes the same address).
        std::set<std::string> decoded;
        for (const auto& [key, manifest] :
             BackupEngineControllerTestAccess::manifestIndex(*controller).manifestsByKey())
            if (!before.contains(key) || before.at(key) != &*manifest)
                decoded.insert(key);
        EXPECT_EQ(decoded, test.decodedAgain);
    }

    // A reload that fails keeps the index it had, and the next one still reuses what it holds.
    const auto held = BackupEngineControllerTestAccess::manifestIndex(*controller).index();
    const auto* heldAddress =
        &*BackupEngineControllerTestAccess::manifestIndex(*controller).manifestsByKey().at(a);
    test::writeFileBytes(folder / c, "not a manifest");
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                    .contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
    EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).index(), held);
    fs::remove(folder / c);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                     .contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
    EXPECT_EQ(&*BackupEngineControllerTestAccess::manifestIndex(*controller).manifestsByKey().at(a),
              heldAddress);
    EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).index(), held);
}

// The published manifest is decoded on a worker while the recovery checkpoint reads its bundle back,
// and the reload after it takes that decode instead of its own: only while the cache file holds the
// bytes it was decoded from, under the same trailer rule, and under its own key. Whatever stands in,
// the index is the one a fresh read of the cache gives.
TEST_F(ManifestCacheIndex, AManifestDecodedAheadStandsInOnlyForTheBytesAndRuleItWasDecodedUnder)
{
    using K = BackupEngineSnapshotEntryKind;
    const auto at = Clock::from_time_t(1'700'000'000);
    const std::string a = "manifest_20231114221320_A.json.lzfse";
    const std::string b = "manifest_20231114221320_B.json.lzfse";
    const auto first = manifest(at, {item("/src/f", K::file), item("/src/d", K::directory)});
    const auto second = manifest(at + std::chrono::hours(1), {item("/src/g", K::file)});
    const auto other = manifest(at + std::chrono::hours(2), {item("/src/h", K::file)});
    const auto folder = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
    const auto trailerRecord = folder.parent_path() / (folder.filename().string() + "IntegrityTrailers") / a;
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string checkedKey;
        bool standsIn;
    };
    const std::vector<Case> cases = {
        {"the file as it was decoded", [] {}, a, true},
        {"the same bytes written anew",
         [&] {
             const auto bytes = test::readFileBytes(folder / a);
             fs::remove(folder / a);
             test::writeFileBytes(folder / a, bytes);
         },
         a, true},
        {"other bytes written after the decode", [&] { cache(a, other); }, a, false},
        {"the trailer's record gone after the decode", [&] { fs::remove(trailerRecord); }, a, false},
        {"the same bytes under another key", [&] { cache(b, first); }, b, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        cache(a, first);
        cache(b, second);
        ASSERT_TRUE(fs::exists(trailerRecord));
        ASSERT_EQ(manifestIntegrityTrailerRule(folder, a), ManifestIntegrityTrailer::required);
        BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
        auto decoded =
            test::runSync(BackupEngineControllerTestAccess::decodeCachedManifestAhead(*controller, a));
        // The worker's decode is the file's own.
        EXPECT_EQ(decoded.manifest, decodeManifestFromStorage(test::readFileBytes(folder / a)));
        EXPECT_EQ(decoded.fileDigest, crypto::sha256(test::readFileBytes(folder / a)));
        test.change();

        // A marked copy shows which manifest the load took for the key.
        auto marked = decoded;
        marked.manifest.sourceRoots = {"/decoded-ahead"};
        auto load = loadManifestCacheSummaries(folder, false, tess::now(), {}, nullptr, &marked);
        // A load reads again what it decodes (the trailer's record among it): the fresh read comes after.
        const auto fresh = loadManifestCacheSummaries(folder, false, tess::now(), {});
        const auto& taken = load.index.manifestsByKey.at(test.checkedKey);
        EXPECT_EQ(taken->sourceRoots == std::vector<std::string>{"/decoded-ahead"}, test.standsIn);
        if (test.checkedKey != a)
            EXPECT_EQ(test::readFileBytes(folder / test.checkedKey), test::readFileBytes(folder / a));
        EXPECT_EQ(load.fileDigests, fresh.fileDigests);

        // Through the engine's reload (the unmarked decode): the index is a fresh read's.
        BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller, &decoded);
        EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                         .contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
        EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).index(), fresh.index);
        EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).cachedFileDigests(),
                  fresh.fileDigests);
        // A decode that stood in still leaves the trailer's record, as the load's own decode does.
        EXPECT_TRUE(fs::exists(trailerRecord));
    }

    // A file the decode cannot read fails it with the load's own error, and the reload that follows
    // without it reports the cache as unreadable.
    test::writeFileBytes(folder / b, "not a manifest");
    const auto decodeFailure = test::failureTextOf([&] {
        (void)test::runSync(BackupEngineControllerTestAccess::decodeCachedManifestAhead(*controller, b));
    });
    const auto loadFailure =
        test::failureTextOf([&] { (void)loadManifestCacheSummaries(folder, false, tess::now(), {}); });
    EXPECT_FALSE(decodeFailure.empty());
    EXPECT_EQ(decodeFailure, loadFailure);
}

// A scan holds the latest manifest (a share of it) through its publication, and the reload after the
// publication keeps every unchanged manifest: a large tree's manifest is then held once, not once for
// the scan and once more for the new index.
TEST_F(ManifestCacheIndex, AReloadWhileAShareIsHeldHoldsTheUnchangedManifestOnce)
{
    using K = BackupEngineSnapshotEntryKind;
    const auto at = Clock::from_time_t(1'700'000'000);
    const std::string large = "manifest_20231114221320_A.json.lzfse";
    const std::string published = "manifest_20231114221320_B.json.lzfse";
    std::vector<BackupEngineSnapshotEntry> entries;
    for (int i = 0; i < 5'000; ++i) {
        auto entry = item("/src/folder/a file of a large tree " + std::to_string(100'000 + i), K::file);
        char key[41];
        std::snprintf(key, sizeof key, "payload_%032x", i);
        entry.payloadKey = std::string(key);
        entries.push_back(std::move(entry));
    }
    cache(large, manifest(at, std::move(entries)));
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    auto& index = BackupEngineControllerTestAccess::manifestIndex(*controller);
    std::int64_t decodedBytes = 0;
    {
        const auto before = test::liveHeapBytes();
        const auto decoded = decodeManifestFromStorage(test::readFileBytes(index.cacheFolder() / large));
        decodedBytes = test::liveHeapBytes() - before;
    }
    ASSERT_GT(decodedBytes, 5'000 * 100);

    const auto baseline = index.sharedManifest(large);
    cache(published, manifest(at + std::chrono::hours(1), {item("/src/folder/new", K::file)}));
    const auto before = test::liveHeapBytes();
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    const auto grown = test::liveHeapBytes() - before;
    EXPECT_LT(grown, decodedBytes / 4)
        << grown << " bytes more after the reload; the manifest takes " << decodedBytes;
    EXPECT_EQ(index.sharedManifest(large), baseline);
    ASSERT_TRUE(index.manifestsByKey().contains(published));
    EXPECT_EQ(index.manifestsByKey().at(large), *baseline);

    // A reader that only looks at a cached manifest (a deletion's or a cleanup's reference pass,
    // retention's paths) is given that same manifest, not a copy beside it.
    const auto beforeLooking = test::liveHeapBytes();
    const auto looked = index.sharedCachedManifest(large);
    const auto lookedBytes = test::liveHeapBytes() - beforeLooking;
    EXPECT_LT(lookedBytes, decodedBytes / 4)
        << lookedBytes << " bytes held to read a manifest of " << decodedBytes;
    EXPECT_EQ(looked, baseline);
}

// A scan's baseline and a restore read the index's manifests where they are. A share of the index
// keeps what it was given through later reloads, which hand the unchanged ones on to the next index as
// they are (neither copied nor moved: a large tree's manifest is not held twice while a scan reads it);
// a replaced manifest goes with its last share; and the installed manifest stands for a cache file
// only while that file holds the bytes it came from.
TEST_F(ManifestCacheIndex, AHeldShareOutlivesReloadsAndTheInstalledManifestServesOnlyItsOwnBytes)
{
    using K = BackupEngineSnapshotEntryKind;
    const auto at = Clock::from_time_t(1'700'000'000);
    const std::string a = "manifest_20231114221320_A.json.lzfse";
    const std::string b = "manifest_20231114221320_B.json.lzfse";
    const auto first = manifest(at, {item("/src/f", K::file)});
    const auto second = manifest(at + std::chrono::hours(1), {item("/src/g", K::file)});
    const auto other = manifest(at + std::chrono::hours(2), {item("/src/h", K::file)});
    const auto folder = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
    auto& index = BackupEngineControllerTestAccess::manifestIndex(*controller);
    cache(a, first);
    cache(b, second);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_EQ(index.sharedManifest("manifest_20231114221320_Z.json.lzfse"), nullptr);

    auto shared = index.sharedManifest(a);
    auto all = index.sharedManifestsByKey();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared.get(), &*index.manifestsByKey().at(a));
    const std::weak_ptr<const BackupEngineSnapshotManifest> replaced = index.sharedManifest(b);
    cache(b, other);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // The unchanged manifest is the one the share holds; the changed one is decoded anew.
    EXPECT_EQ(index.sharedManifest(a), shared);
    EXPECT_NE(index.sharedManifest(b).get(), replaced.lock().get());
    EXPECT_EQ(*index.sharedManifest(b), other);
    fs::remove(folder / a);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                     .contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
    EXPECT_EQ(index.index(), loadManifestCacheSummaries(folder, false, tess::now(), {}).index);
    // The shares still read the manifests as they were installed when they were taken.
    EXPECT_EQ(*shared, first);
    EXPECT_EQ(all->at(a), first);
    EXPECT_EQ(all->at(b), second);
    EXPECT_FALSE(replaced.expired());
    shared.reset();
    all.reset();
    EXPECT_TRUE(replaced.expired());

    cache(a, first);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    const auto aliasedLink = folder / "manifest_20231114221320_L.json.lzfse";
    const struct {
        std::string name;
        std::string key;
        std::function<void()> change;
        bool served;
    } cases[] = {
        {"the bytes it was decoded from", a, [] {}, true},
        {"the same bytes written anew", a,
         [&] {
             const auto bytes = test::readFileBytes(folder / a);
             fs::remove(folder / a);
             test::writeFileBytes(folder / a, bytes);
         },
         true},
        {"other bytes under the name", a, [&] { cache(a, other); }, false},
        {"the file removed", b, [&] { fs::remove(folder / b); }, false},
        {"a link in the file's place", b,
         [&] {
             fs::remove(folder / b);
             cache("manifest_20231114221320_L.json.lzfse", other);
             fs::create_symlink(aliasedLink, folder / b);
         },
         false},
        {"a key the index does not hold", "manifest_20231114221320_Z.json.lzfse",
         [&] { cache("manifest_20231114221320_Z.json.lzfse", first); }, false},
        {"no manifest key", "../" + a, [] {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto* served = index.installedManifestStillCached(c.key);
        if (c.served) {
            ASSERT_NE(served, nullptr);
            EXPECT_EQ(served, &*index.manifestsByKey().at(c.key));
        } else {
            EXPECT_EQ(served, nullptr);
        }
        // A reader that only looks gets what a copying reader gets, or its failure; the installed
        // manifest itself exactly where it is served.
        std::optional<BackupEngineSnapshotManifest> copied;
        std::shared_ptr<const BackupEngineSnapshotManifest> looked;
        std::string copyFailure = "none";
        std::string lookFailure = "none";
        try {
            copied = index.loadCachedManifest(c.key);
        } catch (const std::exception& error) {
            copyFailure = error.what();
        }
        try {
            looked = index.sharedCachedManifest(c.key);
        } catch (const std::exception& error) {
            lookFailure = error.what();
        }
        EXPECT_EQ(lookFailure, copyFailure);
        ASSERT_EQ(looked != nullptr, copied.has_value());
        if (looked) {
            EXPECT_EQ(*looked, *copied);
            const auto installed = index.manifestsByKey().find(c.key);
            EXPECT_EQ(installed != index.manifestsByKey().end() && looked == installed->second.shared(),
                      c.served);
        }
        cache(a, first);
        cache(b, second);
        fs::remove(aliasedLink);
        BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    }
}

TEST_F(ManifestCacheIndex, OnlyASafeManifestKeyIsFetchedIntoTheCache)
{
    auto startup = std::make_shared<DownloadingEnvironment>();
    controller->setStartupEnvironment(startup);
    const std::string key = "manifest_20231114221320_A.json.lzfse";
    const auto stored = manifest(Clock::from_time_t(1'700'000'000), {item("/src/f", BackupEngineSnapshotEntryKind::file)});
    const auto bytes = encodeManifestForStorage(stored);
    startup->objects[key] = std::string(bytes.begin(), bytes.end());

    const std::vector<std::string> unsafeKeys = {"manifest_../../escape.json.lzfse", "manifest_a/b.json.lzfse",
                                                 std::string("manifest_a\0b.json.lzfse", 23), "payload_x", ".."};
    for (const auto& unsafe : unsafeKeys)
        EXPECT_THROW(
            test::runSync(BackupEngineControllerTestAccess::ensureManifestCached(*controller, unsafe)),
            BackupEngineError)
            << unsafe;
    EXPECT_TRUE(startup->downloads.empty()) << "an unsafe name never reaches the daemon or the disk";

    EXPECT_EQ(test::runSync(BackupEngineControllerTestAccess::ensureManifestCached(*controller, key)),
              stored);
    EXPECT_EQ(test::runSync(BackupEngineControllerTestAccess::ensureManifestCached(*controller, key)),
              stored);
    EXPECT_EQ(startup->downloads, (std::vector<std::string>{key}));
    EXPECT_EQ(BackupEngineControllerTestAccess::payloadKeysReferencedByManifests(*controller, {key}),
              (std::set<std::string>{"payload_f"}));
    EXPECT_THROW((void)BackupEngineControllerTestAccess::payloadKeysReferencedByManifests(
                     *controller, {key, "manifest_20231114221320_Z.json.lzfse"}),
                 BackupEngineError);
}

} // namespace
} // namespace tess

namespace tess {
namespace {

TEST(SnapshotEntryIndex, TheLaterEntryOfAPathWinsAndOnlyRestorableFilesAreCarriedForward)
{
    using K = BackupEngineSnapshotEntryKind;
    auto repeated = item("/src/f", K::file, 1);
    auto later = item("/src/f", K::file, 2);
    EXPECT_EQ(manifestEntriesByPath({repeated, later}).at("/src/f"), later) << "the later entry of a path wins";

    auto checked = item("/src/c", K::file);
    checked.contentChecksumSHA256 = std::string(64, 'a');
    auto unchecked = item("/src/u", K::file);
    auto noPayload = checked;
    noPayload.path = "/src/n";
    noPayload.payloadKey.reset();
    const auto link = item("/src/l", K::symlink);
    // Folders and links always carry forward; a file only with a checksum and a payload.
    EXPECT_TRUE(isRestorableEntry(checked));
    EXPECT_FALSE(isRestorableEntry(unchecked));
    EXPECT_FALSE(isRestorableEntry(noPayload));
    EXPECT_TRUE(isRestorableEntry(link));
}

// The backup bucket as a runs environment lists and serves it.
struct CachedManifestsBucketEnvironment : BackupEngineRunsEnvironment {
    std::map<std::string, std::string> objects;
    QCoro::Task<void> ensureBackupBucket(std::stop_token) override { co_return; }
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token) override
    {
        std::vector<std::string> keys;
        for (const auto& [key, bytes] : objects)
            if (key.starts_with(prefix))
                keys.push_back(key);
        co_return keys;
    }
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token) override
    {
        co_return objects.at(key);
    }
};

// A published manifest whose cached bytes cannot be read fails the sync with the read's own error,
// said once (a scan pass puts only its stage before it); the recorded fault keeps its own sentence,
// and the file stays for diagnosis.
TEST_F(ManifestCacheIndex, AnUnreadableCacheFailsTheSyncWithTheReadsOwnError)
{
    const std::string key = "manifest_20231114221320_00000000000000000000000000000001.json.lzfse";
    auto bucket = std::make_shared<CachedManifestsBucketEnvironment>();
    bucket->objects[key] = "these bytes are not a compressed manifest";
    controller->setRunsEnvironment(bucket);

    const auto failure = test::failureOf([&] { (void)test::runSync(controller->loadLocalManifestIndex()); });
    ASSERT_TRUE(failure);
    const auto folder = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
    ASSERT_TRUE(fs::exists(folder / key));
    // The same file read on its own says what is wrong with it.
    const auto readError =
        test::failureTextOf([&] { (void)loadManifestCacheSummaries(folder, false, Clock::now(), {}); });
    ASSERT_NE(readError, "no failure");
    EXPECT_EQ(test::failureTextOf([&] { std::rethrow_exception(failure); }), readError);
    const auto& faults = BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller);
    ASSERT_TRUE(faults.contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
    EXPECT_EQ(faults.at(BackupEnginePersistedStateSafetyFaultKind::manifestCache),
              "Backup manifest cache is unreadable and was preserved: " + readError);
}

} // namespace
} // namespace tess
