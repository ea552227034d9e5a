// Installing a recovered generation: the manifest records are checked before anything is written, the
// install journal never overwrites another install's, the manifest cache is exchanged whole or not at
// all, and the object completeness rule that decides what the new daemon must import.

#include "core/BackupEngineError.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/EngineJSON.h"
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "tests/support/Failures.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The manifest holds nothing but its source root. That is enough for these bytes to pass as a real
// stored manifest in both the decoding and the cache tests, which use a byte or two of plain text
// when they need a bad one.
std::vector<std::uint8_t> storedManifest(const std::string& root)
{
    BackupEngineSnapshotManifest manifest;
    manifest.sourceRoots = {root};
    return encodeManifestForStorage(manifest);
}

// Size and digest are computed from the same bytes the record carries, so a record built here
// agrees with itself. If it is refused, the cause is its key or its content.
TessellariumRecoveryManifestRecord recordOf(const std::string& key, const std::vector<std::uint8_t>& bytes)
{
    return {key, TessellariumRecoveryStoredManifest::ofBase64(engine::encodeBase64(bytes)),
            static_cast<std::int64_t>(bytes.size()), crypto::sha256Hex(bytes)};
}

TEST(SeedRecoveryInstall, ManifestRecordsAreCheckedInOrderBeforeAnythingIsWritten)
{
    const auto bytes = storedManifest("/source");
    const std::string key = "manifest_20260101000000_a.json.lzfse";
    const auto good = recordOf(key, bytes);
    // Both records carry the same bytes under different keys. Repeated content is accepted; a
    // repeated key is what counts as a duplicate.
    const auto decoded = decodeRecoveredBackupManifests({good, recordOf("manifest_b.json.lzfse", bytes)});
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].manifestKey, key);
    EXPECT_EQ(decoded[0].compressedManifest, bytes);

    // Each altered record is a copy of the good one with a single field changed, so the refusal
    // can be traced to that field.
    auto wrongSize = good;
    wrongSize.compressedSize += 1;
    auto wrongDigest = good;
    wrongDigest.manifestSHA256 = std::string(64, '0');
    auto upperDigest = good;
    std::transform(upperDigest.manifestSHA256.begin(), upperDigest.manifestSHA256.end(),
                   upperDigest.manifestSHA256.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    // Size and digest match these two bytes, so the record gets past both of those checks and
    // fails when the bytes are read as a manifest.
    auto notAManifest = recordOf("manifest_c.json.lzfse", std::vector<std::uint8_t>{'x', 'y'});
    // The expected messages follow the checks: key first, then encoded bytes, then checksum. The
    // key with "../" has the right beginning and ending and is refused for the path inside it,
    // while "other.json.lzfse" lacks the beginning.
    const std::vector<std::pair<std::vector<TessellariumRecoveryManifestRecord>, std::string>> refused = {
        {{good, good}, "Seed recovery restore failed. Recovery manifest " + key + " has an unsafe or duplicate storage key."},
        {{recordOf("manifest_../x.json.lzfse", bytes)},
         "Seed recovery restore failed. Recovery manifest manifest_../x.json.lzfse has an unsafe or duplicate storage key."},
        {{recordOf("other.json.lzfse", bytes)},
         "Seed recovery restore failed. Recovery manifest other.json.lzfse has an unsafe or duplicate storage key."},
        {{wrongSize}, "Seed recovery restore failed. Recovery manifest " + key + " has invalid encoded bytes."},
        {{wrongDigest}, "Seed recovery restore failed. Recovery manifest " + key + " failed checksum verification."},
    };
    for (const auto& [records, message] : refused)
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)decodeRecoveredBackupManifests(records); }), message)
            << message;
    // A Backup record's digest is compared without regard to letter case.
    EXPECT_EQ(decodeRecoveredBackupManifests({upperDigest}).size(), 1u);
    // The shortened ending ".json.lz" is refused as well. Here and in the next line the test asks
    // for a failure without fixing its wording.
    EXPECT_ANY_THROW((void)decodeRecoveredBackupManifests({recordOf("manifest_d.json.lz", bytes)}));
    EXPECT_ANY_THROW((void)decodeRecoveredBackupManifests({notAManifest}));
}

TEST(SeedRecoveryInstall, TheJournalResumesTheSameInstallAndNeverOverwritesAnother)
{
    test::TemporaryDirectory root;
    const fs::path engineDirectory = root.path() / "BackupEngine";
    TessellariumSeedRecoveryLocalInstallJournal journal;
    journal.generation = 3;
    journal.createdAt = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
    journal.bundleHashSHA256 = std::string(64, 'a');
    journal.expectedBackupManifestKeys = {"manifest_a.json.lzfse"};
    // The test has not created the engine directory, so this first call has to create the folder
    // as well as the journal.
    beginSeedRecoveryLocalInstall(engineDirectory, journal);
    const auto url = seedRecoveryLocalInstallJournalURL(engineDirectory);
    // These first bytes are the reference for the later calls, which must leave the file identical
    // to the byte.
    const auto written = readWholeFileBytes(url);
    // The mask keeps the special mode bits too, so the file must have exactly mode 0600.
    EXPECT_EQ(fs::status(url).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The same install later: accepted, and the file keeps its first creation time.
    auto later = journal;
    // Neither the later time nor the upper-case hash makes this a different install. Had the
    // journal been rewritten with either one, the byte comparison below would fail.
    later.createdAt += std::chrono::hours(1);
    later.bundleHashSHA256 = std::string(64, 'A');
    beginSeedRecoveryLocalInstall(engineDirectory, later);
    EXPECT_EQ(readWholeFileBytes(url), written);

    auto otherHash = journal;
    // Generation, time and manifest keys stay the same, so a different bundle hash alone is enough
    // to count as another install.
    otherHash.bundleHashSHA256 = std::string(64, 'b');
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { beginSeedRecoveryLocalInstall(engineDirectory, otherHash); }),
              "Seed recovery restore failed. A different seed-recovery generation has an unfinished local install. "
              "Retry that recovery generation before installing another one.");
    EXPECT_EQ(readWholeFileBytes(url), written);

    // An unreadable journal is left exactly as it is.
    writeFileAtomically(url, "{\"version\":2}");
    // The text is valid JSON but no journal the reader accepts. Even the install that wrote the
    // first journal is refused, because nothing shows any more whose install the file stands for.
    EXPECT_ANY_THROW(beginSeedRecoveryLocalInstall(engineDirectory, journal));
    EXPECT_EQ(readWholeFile(url), "{\"version\":2}");

    clearSeedRecoveryLocalInstallJournal(engineDirectory);
    EXPECT_FALSE(itemExists(url));
    // Clearing again with no file there must not throw, so a cleanup can be repeated.
    clearSeedRecoveryLocalInstallJournal(engineDirectory);
}

TEST(SeedRecoveryInstall, TheManifestCacheIsReplacedWholeOrKeptAsItWas)
{
    test::TemporaryDirectory root;
    // The cache is the sole entry of its parent folder. The counts of 1 below therefore reveal a
    // staging or backup folder left beside it.
    const fs::path cache = root.path() / "BackupEngine" / "ManifestCache";
    fs::create_directories(cache);
    // The outgoing file is no manifest either, so the later successful exchange shows that the old
    // cache need not be readable.
    writeFileAtomically(cache / "manifest_old.json.lzfse", "old");
    const auto bytes = storedManifest("/source");

    // A staged file that is no manifest fails the check: the old cache stays, no staging folder is left.
    EXPECT_ANY_THROW((void)installRecoveredBackupManifests(
        cache, {{"manifest_a.json.lzfse", bytes}, {"manifest_b.json.lzfse", std::vector<std::uint8_t>{'x'}}}));
    EXPECT_EQ(readWholeFile(cache / "manifest_old.json.lzfse"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.parent_path()), fs::directory_iterator()), 1);

    // The result is the number of manifests installed.
    EXPECT_EQ(installRecoveredBackupManifests(cache, {{"manifest_a.json.lzfse", bytes}, {"manifest_b.json.lzfse", bytes}}), 2);
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(cache))
        names.insert(item.path().filename().string());
    // The old key must be gone: the new set replaces the cache and is not merged into it.
    EXPECT_EQ(names, (std::set<std::string>{"manifest_a.json.lzfse", "manifest_b.json.lzfse"}));
    EXPECT_EQ(readWholeFileBytes(cache / "manifest_a.json.lzfse"), bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.parent_path()), fs::directory_iterator()), 1);

    // An empty list is a valid recovery. It empties the cache instead of leaving the two manifests
    // from before, and the folder itself must remain, since is_empty throws on a missing path.
    EXPECT_EQ(installRecoveredBackupManifests(cache, {}), 0);
    EXPECT_TRUE(fs::is_empty(cache));
}

TEST(SeedRecoveryInstall, AnObjectIsCompleteOnlyWithEnoughUsableShardsInEverySlab)
{
    const auto shard = [](std::optional<std::string> root, std::optional<std::map<std::string, std::vector<std::string>>> contracts) {
        return RenterdObjectShardMetadata{std::move(root), std::move(contracts)};
    };
    // A usable shard has a root that is not empty and at least one contract entry whose list is
    // not empty. The unusable shards below each break one of these conditions.
    const RenterdObjectShardMetadata usable = shard("aa", std::map<std::string, std::vector<std::string>>{{"h", {"c"}}});
    // The object gets a single slab, so its outcome depends on that slab's minShards and usable
    // shards alone.
    const auto objectWith = [](std::int64_t size, std::optional<std::int64_t> minShards,
                               std::optional<std::vector<RenterdObjectShardMetadata>> shards) {
        RenterdObjectMetadata metadata;
        metadata.size = size;
        RenterdObjectSlabSliceMetadata slice;
        slice.slab.minShards = minShards;
        slice.slab.shards = std::move(shards);
        metadata.slabs = std::vector{slice};
        return metadata;
    };
    // The two objects without slabs differ in size: the default one has nothing to read and is
    // complete, while 10 bytes with no slab behind them are not.
    RenterdObjectMetadata empty;
    RenterdObjectMetadata noSlabs;
    noSlabs.size = 10;
    // With minShards 2, one usable shard is too few and two are enough. With minShards absent, one
    // usable shard suffices. An empty shard list and an absent one both fail, and so does a single
    // shard with an empty root, no contracts or an empty contract list, because 0 usable shards do
    // not reach 1.
    const std::vector<std::pair<RenterdObjectMetadata, bool>> cases = {
        {empty, true},
        {noSlabs, false},
        {objectWith(10, 1, std::vector{usable}), true},
        {objectWith(10, std::nullopt, std::vector{usable}), true},
        {objectWith(10, 2, std::vector{usable}), false},
        {objectWith(10, 2, std::vector{usable, usable}), true},
        {objectWith(10, 1, std::vector<RenterdObjectShardMetadata>{}), false},
        {objectWith(10, 1, std::nullopt), false},
        {objectWith(10, 1, std::vector{shard("", usable.contracts)}), false},
        {objectWith(10, 1, std::vector{shard("aa", std::nullopt)}), false},
        {objectWith(10, 1, std::vector{shard("aa", std::map<std::string, std::vector<std::string>>{{"h", {}}})}), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(isCompleteRecoveredObject(cases[i].first), cases[i].second) << "case " << i;
}

} // namespace
} // namespace tess
