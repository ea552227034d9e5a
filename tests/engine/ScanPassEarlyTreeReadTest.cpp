// A scan pass reads the source trees while the daemon lists the stored payloads; the reuse rule is
// applied to what was read once the listing is in. These tests hold that path to the scan that reads
// and decides in one go, and to the lookups the reuse rule asks.

#include "core/BackupEngineError.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/runs/BackupEngineScanPassChangeBaseline.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <unistd.h>

namespace tess::test {
namespace {

namespace fs = std::filesystem;

// A payload key of the usual form, its digits drawn from `random`.
std::string randomPayloadKey(std::mt19937_64& random)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string key = "payload_";
    for (int i = 0; i < 32; ++i)
        key += digits[random() % 16];
    return key;
}

TEST(ScanPayloadKeyLookup, AnswersAsTheKeySetDoes)
{
    const std::string own = "payload_0123456789abcdef0123456789abcdef";
    const std::set<std::string> keys = {
        own,
        "payload_ffffffffffffffffffffffffffffffff",
        "payload_00000000000000000000000000000000",
        "payload_0123456789ABCDEF0123456789ABCDEF", // upper case: not the program's form, held as text
        "payload_short",
        "manifest_20260307110000_x.json.lzfse",
    };
    // The lookup keeps what it answers with: it outlives the set it was built from.
    auto source = std::make_unique<std::set<std::string>>(keys);
    const BackupEnginePayloadKeyLookup lookup(*source);
    source.reset();
    struct Case {
        std::string key;
        bool present;
    };
    const Case cases[] = {
        {own, true},
        {"payload_ffffffffffffffffffffffffffffffff", true},
        {"payload_00000000000000000000000000000000", true},
        {"payload_0123456789ABCDEF0123456789ABCDEF", true},
        {"payload_0123456789abcdef0123456789abcdee", false}, // last digit differs
        {"payload_1123456789abcdef0123456789abcdef", false}, // first digit differs
        {"payload_0123456789abcdef0123456789abcdeF", false}, // one upper-case digit is another key
        {"payload_short", true},
        {"payload_shor", false},
        {"manifest_20260307110000_x.json.lzfse", true},
        {"xayload_0123456789abcdef0123456789abcdef", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(lookup.contains(c.key), c.present);
    }
    EXPECT_FALSE(BackupEnginePayloadKeyLookup({}).contains(own));

    // Many keys, so that probes run into taken slots: every listed key is found, no other one is.
    std::mt19937_64 random(7);
    const auto randomKey = [&] { return randomPayloadKey(random); };
    std::set<std::string> many;
    while (many.size() < 20'000)
        many.insert(randomKey());
    const BackupEnginePayloadKeyLookup large(many);
    int absentFound = 0;
    for (const auto& key : many)
        ASSERT_TRUE(large.contains(key)) << key;
    for (int i = 0; i < 20'000; ++i) {
        const auto key = randomKey();
        if (large.contains(key) != many.contains(key))
            ++absentFound;
    }
    EXPECT_EQ(absentFound, 0);

    // Over several sets, read where they are: the union, a key in two sets found once, a set that is
    // not given ignored. Every key of both large halves must land although the table is sized for
    // their sum.
    std::set<std::string> firstHalf, secondHalf;
    for (const auto& key : many)
        (firstHalf.size() < many.size() / 2 ? firstHalf : secondHalf).insert(key);
    secondHalf.insert(*firstHalf.begin());
    const std::set<std::string> texts = {"payload_short", own};
    const BackupEnginePayloadKeyLookup joined({&firstHalf, nullptr, &secondHalf, &texts});
    for (const auto& key : many)
        ASSERT_TRUE(joined.contains(key)) << key;
    EXPECT_TRUE(joined.contains("payload_short"));
    EXPECT_TRUE(joined.contains(own));
    EXPECT_FALSE(joined.contains("payload_shor"));
    int strays = 0;
    for (int i = 0; i < 5'000; ++i) {
        const auto key = randomKey();
        if (joined.contains(key) != (many.contains(key) || key == own))
            ++strays;
    }
    EXPECT_EQ(strays, 0);
}

TEST(ScanPayloadKeyLookup, CompactKeySetAnswersAsATextSetDoes)
{
    // Added out of order and twice over, in both forms: after `finish` the set answers, counts and
    // lists as the text set of the same keys, and a lookup that reads it in place answers for it.
    std::mt19937_64 random(11);
    const auto randomKey = [&] { return randomPayloadKey(random); };
    std::set<std::string> texts = {
        "payload_00000000000000000000000000000000",
        "payload_ffffffffffffffffffffffffffffffff",
        "payload_0123456789abcdef0123456789abcdef_part_000002", // a part's key: held as text
        "_tessellarium/compaction/0123",
        "payload_0123456789ABCDEF0123456789ABCDEF",
    };
    while (texts.size() < 3'000)
        texts.insert(randomKey());
    auto compact = std::make_shared<BackupEnginePayloadKeySet>();
    for (int round = 0; round < 2; ++round)
        for (auto key = texts.rbegin(); key != texts.rend(); ++key)
            compact->add(*key);
    compact->finish();
    EXPECT_EQ(compact->size(), texts.size());
    EXPECT_EQ(compact->keys(), texts);

    const BackupEnginePayloadKeyLookup lookup({}, compact);
    struct Case {
        std::string key;
        bool present;
    };
    std::vector<Case> cases = {
        {"payload_00000000000000000000000000000000", true},
        {"payload_00000000000000000000000000000001", false},
        {"payload_0123456789abcdef0123456789abcdef_part_000002", true},
        {"payload_0123456789abcdef0123456789abcdef_part_000003", false},
        {"payload_0123456789ABCDEF0123456789ABCDEF", true},
        {"payload_0123456789abcdef0123456789abcdef", false}, // the lower-case key is another one
        {"_tessellarium/compaction/0123", true},
        {"", false},
    };
    for (int i = 0; i < 2'000; ++i) {
        auto key = randomKey();
        const bool present = texts.contains(key);
        cases.push_back({std::move(key), present});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(compact->contains(c.key), c.present);
        EXPECT_EQ(lookup.contains(c.key), c.present);
    }
    for (const auto& key : texts)
        ASSERT_TRUE(compact->contains(key) && lookup.contains(key)) << key;
    EXPECT_TRUE(BackupEnginePayloadKeySet{}.empty());
}

TEST(ScanPayloadKeyLookup, AListingHeldAsPayloadKeysAnswersAsItsTextsDo)
{
    // The daemon's listing held as a key list (packed keys and texts of other forms) beside sets of
    // texts: the lookup answers for their union, a key listed and in a set found once, whichever of
    // the two is larger.
    std::mt19937_64 random(13);
    const auto randomKey = [&] { return randomPayloadKey(random); };
    std::set<std::string> listedTexts = {
        "payload_0123456789abcdef0123456789abcdef_part_000002", // a part's key: held as text
        "payload_0123456789ABCDEF0123456789ABCDEF",
        "payload_00000000000000000000000000000000",
    };
    while (listedTexts.size() < 12'000)
        listedTexts.insert(randomKey());
    std::set<std::string> rewritten = {"_tessellarium/compaction/0123", *listedTexts.rbegin()};
    std::set<std::string> referenced;
    while (referenced.size() < 30'000)
        referenced.insert(randomKey());
    BackupEnginePayloadKeyList listed;
    for (const auto& key : listedTexts)
        listed.add(key);
    ASSERT_EQ(listed.otherKeys().size(), 2u);

    const BackupEnginePayloadKeyLookup lookup(listed, {&rewritten, nullptr, &referenced});
    const auto expected = [&](const std::string& key) {
        return listedTexts.contains(key) || rewritten.contains(key) || referenced.contains(key);
    };
    for (const auto* keys : {&listedTexts, &rewritten, &referenced})
        for (const auto& key : *keys)
            ASSERT_TRUE(lookup.contains(key)) << key;
    std::vector<std::string> absent = {
        "payload_0123456789abcdef0123456789abcdef", "payload_0123456789abcdef0123456789abcdef_part_000003",
        "payload_00000000000000000000000000000001", "_tessellarium/compaction/", ""};
    for (int i = 0; i < 5'000; ++i)
        absent.push_back(randomKey());
    int strays = 0;
    for (const auto& key : absent)
        if (lookup.contains(key) != expected(key))
            ++strays;
    EXPECT_EQ(strays, 0);
    EXPECT_FALSE(lookup.contains("payload_00000000000000000000000000000001"));

    // An empty listing leaves the sets' answers.
    const BackupEnginePayloadKeyLookup setsOnly(BackupEnginePayloadKeyList{}, {&rewritten});
    EXPECT_TRUE(setsOnly.contains("_tessellarium/compaction/0123"));
    EXPECT_FALSE(setsOnly.contains(*listedTexts.begin()));
}

TEST(ScanPayloadKeyLookup, KeysSharingTheirLeadingDigitsOrOnEitherSideOfARunsEdgeAreFoundExactly)
{
    // Keys that are not spread evenly (thousands with the same leading half, keys just below and at a
    // power of two of their leading half, the smallest and the largest), listed out of order with
    // some twice and some in a set as well: each is found, and its neighbours one below and one above
    // are found only when they are keys too.
    const auto keyOf = [](std::uint64_t high, std::uint64_t low) {
        char digits[33];
        std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(high),
                      static_cast<unsigned long long>(low));
        return "payload_" + std::string(digits);
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> numbers;
    for (std::uint64_t i = 0; i < 3'000; ++i)
        numbers.emplace_back(0x0123456789abcdefull, i * 2 + 1);
    for (const unsigned shift : {48u, 52u, 55u, 56u, 60u, 63u})
        for (const std::uint64_t k : {1ull, 3ull}) {
            const std::uint64_t edge = k << shift;
            if (edge == 0)
                continue;
            numbers.emplace_back(edge - 1, ~0ull);
            numbers.emplace_back(edge, 0);
        }
    numbers.emplace_back(0, 0);
    numbers.emplace_back(~0ull, ~0ull);
    std::set<std::string> expected;
    for (const auto& [high, low] : numbers)
        expected.insert(keyOf(high, low));

    BackupEnginePayloadKeyList listed;
    for (auto number = numbers.rbegin(); number != numbers.rend(); ++number)
        listed.add(keyOf(number->first, number->second));
    for (std::size_t i = 0; i < numbers.size(); i += 7)
        listed.add(keyOf(numbers[i].first, numbers[i].second));
    std::set<std::string> alsoInASet;
    for (std::size_t i = 0; i < numbers.size(); i += 5)
        alsoInASet.insert(keyOf(numbers[i].first, numbers[i].second));
    const BackupEnginePayloadKeyLookup fromListing(listed, {&alsoInASet});
    const BackupEnginePayloadKeyLookup fromSet(expected);

    int wrong = 0;
    for (const auto& [high, low] : numbers) {
        const auto key = keyOf(high, low);
        for (const auto* lookup : {&fromListing, &fromSet}) {
            if (!lookup->contains(key))
                ++wrong;
            for (const auto& neighbour :
                 {keyOf(high, low - 1), keyOf(high, low + 1), keyOf(high - 1, low), keyOf(high + 1, low)})
                if (lookup->contains(neighbour) != expected.contains(neighbour))
                    ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(fromListing.contains(keyOf(0x0123456789abcdefull, 5'999)));
    EXPECT_FALSE(fromListing.contains(keyOf(0x0123456789abcdefull, 6'001)));
    EXPECT_FALSE(fromListing.contains(keyOf(0x0123456789abcdefull, 0)));
}

TEST(ScanReuseEntries, TheFirstEntryOfAPathStaysThroughTheTablesGrowth)
{
    // Placed without room reserved, so the table grows many times over; a second entry of a path,
    // placed before or after a growth, never replaces the first.
    std::vector<BackupEngineSnapshotEntry> first(5'000), second(5'000);
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i].path = second[i].path = "/r/d" + std::to_string(i % 97) + "/f" + std::to_string(i);
        first[i].size = 1;
        second[i].size = 2;
    }
    BackupEngineReuseEntries reuse;
    EXPECT_EQ(reuse.find("/r/d0/f0"), nullptr);
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_TRUE(reuse.place(first[i]));
        if (i % 2 == 0) {
            ASSERT_FALSE(reuse.place(second[i / 2]));
        }
    }
    for (const auto& entry : second)
        EXPECT_FALSE(reuse.place(entry));
    EXPECT_EQ(reuse.size(), first.size());
    for (const auto& entry : first)
        ASSERT_EQ(reuse.find(entry.path), &entry) << entry.path;
    std::size_t visited = 0;
    for (const auto& [path, entry] : reuse) {
        ASSERT_EQ(path, entry->path);
        ASSERT_EQ(entry->size, 1);
        ++visited;
    }
    EXPECT_EQ(visited, first.size());
    EXPECT_FALSE(reuse.contains("/r/d0/f5000"));
    EXPECT_FALSE(reuse.contains("/r/d0"));
    EXPECT_THROW((void)reuse.at("/r/none"), std::out_of_range);
    reuse.clear();
    EXPECT_TRUE(reuse.empty());
    EXPECT_FALSE(reuse.contains(first[0].path));
    EXPECT_EQ(reuse.begin(), reuse.end());
}

TEST(ScanReuseEntries, AListInPathOrderIsSearchedInPlaceAndPlacedEntriesYieldToIt)
{
    const auto entries = [](std::vector<std::string> paths, std::int64_t size) {
        std::vector<BackupEngineSnapshotEntry> list(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            list[i].path = std::move(paths[i]);
            list[i].size = size;
        }
        return list;
    };
    // Only a list whose paths strictly ascend, taken before anything is placed, is searched in place.
    const auto unordered = entries({"/r/b", "/r/a"}, 1);
    const auto twice = entries({"/r/a", "/r/a"}, 1);
    BackupEngineReuseEntries refused;
    EXPECT_FALSE(refused.placeOrdered(unordered));
    EXPECT_FALSE(refused.placeOrdered(twice));
    EXPECT_TRUE(refused.empty());
    ASSERT_TRUE(refused.place(unordered[0]));
    EXPECT_FALSE(refused.placeOrdered(entries({"/r/c"}, 1)));

    std::vector<std::string> paths;
    for (int d = 0; d < 30; ++d) {
        paths.push_back("/r/d" + std::to_string(d));
        for (int f = 0; f < 40; ++f)
            paths.push_back("/r/d" + std::to_string(d) + "/f" + std::to_string(f));
    }
    std::sort(paths.begin(), paths.end());
    const auto ordered = entries(paths, 1);
    const auto again = entries(paths, 2);
    const auto others = entries({"/r/d0/new", "/r/e"}, 3);
    BackupEngineReuseEntries reuse;
    ASSERT_TRUE(reuse.placeOrdered(ordered));
    for (const auto& entry : again)
        EXPECT_FALSE(reuse.place(entry)) << entry.path;
    for (const auto& entry : others)
        EXPECT_TRUE(reuse.place(entry));
    EXPECT_EQ(reuse.size(), ordered.size() + others.size());

    // Asked in a scan's order (folders from the last, their files from the last), at random and with
    // a stale hint, every path gives its own entry.
    std::vector<std::string> scanOrder(paths.rbegin(), paths.rend());
    std::vector<std::string> shuffled = paths;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto* order : {&scanOrder, &shuffled}) {
        std::size_t near = BackupEngineReuseEntries::kNowhere;
        for (const auto& path : *order) {
            const auto* found = reuse.find(path, near);
            ASSERT_NE(found, nullptr) << path;
            EXPECT_EQ(found->path, path);
            EXPECT_EQ(found->size, 1);
            EXPECT_EQ(found, &ordered[near]);
        }
        EXPECT_EQ(reuse.find("/r/d0/new", near)->size, 3);
        EXPECT_EQ(reuse.find("/r/d0/f", near), nullptr);
        EXPECT_EQ(reuse.find("/r/z", near), nullptr);
        EXPECT_EQ(reuse.find("/", near), nullptr);
    }
    std::map<std::string, std::int64_t> visited;
    for (const auto& [path, entry] : reuse) {
        EXPECT_EQ(path, entry->path);
        EXPECT_TRUE(visited.emplace(std::string(path), entry->size).second) << path;
    }
    EXPECT_EQ(visited.size(), reuse.size());
    EXPECT_EQ(visited.at("/r/e"), 3);
    EXPECT_EQ(visited.at("/r/d7/f3"), 1);
    reuse.clear();
    EXPECT_TRUE(reuse.empty());
    EXPECT_EQ(reuse.find(paths.front()), nullptr);
    EXPECT_EQ(reuse.begin(), reuse.end());
}

TEST(ScanWorkingEntryOrder, SortsByPathBytesMovingEachEntryIntoPlace)
{
    const std::vector<std::string> paths = {"/r/b", "/r/a/x", "/r",       "/r/a-b",
                                            "/r/a", "/r/c",   "/r/a.txt", "/r/ä"};
    std::vector<BackupEngineWorkingEntry> entries;
    for (const auto& path : paths) {
        BackupEngineWorkingEntry working;
        working.path = path;
        working.size = static_cast<std::int64_t>(path.size());
        entries.push_back(working);
    }
    sortWorkingEntriesByPath(entries);
    auto expected = paths;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].path, expected[i]);
        // Each entry travels whole.
        EXPECT_EQ(entries[i].size, static_cast<std::int64_t>(expected[i].size()));
    }
}

// Paths that share long stretches and differ at every place of an eight-byte step: one a prefix of
// another, a '/' against the bytes below and above it, bytes above 0x7f, lengths on either side of
// each step. The order is the byte order of the paths, as std::string's.
TEST(ScanWorkingEntryOrder, PathsDifferingAnywhereSortInByteOrder)
{
    std::mt19937 random(86);
    const std::string alphabet = std::string("-./09AZaz~") + "\x7f\x80\xc3\xa4\xff";
    std::vector<std::string> paths;
    std::set<std::string> seen;
    const std::string shared = "/home/person/Documents/projects/";
    for (int n = 0; n < 3000; ++n) {
        std::string path = shared.substr(0, 1 + random() % shared.size());
        const auto extra = random() % 40;
        for (std::size_t k = 0; k < extra; ++k)
            path += alphabet[random() % alphabet.size()];
        if (seen.insert(path).second)
            paths.push_back(path);
        // The path's neighbours by one byte: a prefix and a longer path sharing it.
        if (path.size() > 1 && seen.insert(path.substr(0, path.size() - 1)).second)
            paths.push_back(path.substr(0, path.size() - 1));
        if (seen.insert(path + "/x").second)
            paths.push_back(path + "/x");
    }
    std::shuffle(paths.begin(), paths.end(), random);
    std::vector<BackupEngineWorkingEntry> entries;
    for (const auto& path : paths) {
        BackupEngineWorkingEntry working;
        working.path = path;
        entries.push_back(working);
    }
    sortWorkingEntriesByPath(entries);
    auto expected = paths;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(entries[i].path, expected[i]) << i;
}

TEST(ScanPassReuseIndex, BuiltFromTheManifestsAsFromTheirCommittedEntries)
{
    const auto t = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
    const auto file = [](const std::string& path, const std::string& key,
                         std::optional<std::string> checksum = "sum") {
        BackupEngineSnapshotEntry entry;
        entry.path = path;
        entry.payloadKey = key;
        entry.contentChecksumSHA256 = std::move(checksum);
        return entry;
    };
    const auto manifest = [](std::chrono::system_clock::time_point createdAt,
                             std::vector<BackupEngineSnapshotEntry> entries) {
        BackupEngineSnapshotManifest m;
        m.createdAt = createdAt;
        m.entries = std::move(entries);
        return m;
    };
    BackupEngineManifestsByKey manifests;
    // Within one manifest the last entry of a path wins; a newer manifest wins over an older one; at
    // equal dates the greater key wins; a manifest the bucket no longer lists is left out.
    manifests.insert_or_assign("m_old",
                               manifest(t - std::chrono::hours(2),
                                        {file("/r/a", "payload_a_old"), file("/r/b", "payload_b_first"),
                                         file("/r/b", "payload_b_last"), file("/r/only-old", "payload_o")}));
    manifests.insert_or_assign("m_new_a",
                               manifest(t, {file("/r/a", "payload_a_new_a"), file("/r/c", "payload_c_a")}));
    manifests.insert_or_assign("m_new_b", manifest(t, {file("/r/c", "payload_c_b")}));
    manifests.insert_or_assign("m_unlisted",
                               manifest(t + std::chrono::hours(1), {file("/r/a", "payload_unlisted")}));
    const std::set<std::string> listed = {"m_old", "m_new_a", "m_new_b"};
    const std::vector<BackupEngineSnapshotEntry> pending = {file("/r/a", "payload_pending"),
                                                            file("/r/p", "payload_p"),
                                                            file("/r/unchecked", "payload_u", std::nullopt)};
    const BackupEngineEntriesByPath warp = {{"/w/x", file("/w/x", "payload_w")}};

    const auto direct = reuseEntriesByPath(std::make_shared<const BackupEngineManifestsByKey>(manifests), listed,
                                           std::make_shared<const std::vector<BackupEngineSnapshotEntry>>(pending),
                                           std::make_shared<const BackupEngineEntriesByPath>(warp));
    EXPECT_EQ(direct.at("/r/a").payloadKey, "payload_a_new_a");
    EXPECT_EQ(direct.at("/r/b").payloadKey, "payload_b_last");
    EXPECT_EQ(direct.at("/r/c").payloadKey, "payload_c_b");
    EXPECT_EQ(direct.at("/r/p").payloadKey, "payload_p");
    EXPECT_FALSE(direct.contains("/r/unchecked"));
    EXPECT_TRUE(direct.contains("/w/x"));
    EXPECT_EQ(direct.size(), 6u);

    // A newest manifest whose paths do not ascend is placed entry by entry: its last entry of a path
    // still wins, and the older manifest fills the paths it lacks.
    manifests.insert_or_assign("m_newest",
                               manifest(t + std::chrono::hours(2),
                                        {file("/r/c", "payload_c_first"), file("/r/a", "payload_a_newest"),
                                         file("/r/c", "payload_c_newest")}));
    const auto unordered = reuseEntriesByPath(std::make_shared<const BackupEngineManifestsByKey>(manifests),
                                              {"m_newest", "m_old"}, nullptr, nullptr);
    EXPECT_EQ(unordered.at("/r/a").payloadKey, "payload_a_newest");
    EXPECT_EQ(unordered.at("/r/c").payloadKey, "payload_c_newest");
    EXPECT_EQ(unordered.at("/r/b").payloadKey, "payload_b_last");
    EXPECT_EQ(unordered.size(), 4u);
}

// The bucket as the test scripts it.
struct EarlyReadFeedEnvironment : BackupEngineScanPassFeedEnvironment {
    std::set<std::string> payloadKeys;
    std::exception_ptr listingFailure;

    QCoro::Task<std::set<std::string>> listBackupObjectKeys(std::string, std::stop_token) override
    {
        if (listingFailure)
            std::rethrow_exception(listingFailure);
        auto keys = payloadKeys;
        co_return keys;
    }
};

struct ScanPassEarlyTreeRead : RunsFixture {
    std::shared_ptr<EarlyReadFeedEnvironment> feed = std::make_shared<EarlyReadFeedEnvironment>();

    fs::path source() const { return folder.path() / "Documents"; }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // A pass from its baseline through the scan, the trees read early or by the scan itself.
    BackupEngineScanPassFeedState scanned(BackupEngineController& engine, bool readsEarly,
                                          const std::optional<BackupEnginePendingSnapshotState>& pending,
                                          const std::set<std::string>& remoteManifestKeys = {})
    {
        BackupEngineScanPassFeedState pass;
        pass.scanStartedAt = tess::now();
        pass.startingPendingSnapshot = pending;
        pass.remoteManifestKeys = remoteManifestKeys;
        if (readsEarly)
            beginScanPassTreeRead(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), pass);
        EXPECT_EQ(pass.earlyTreeRead != nullptr, readsEarly);
        runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                              *feed, pass));
        runSync(
            scanScanPassSources(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass));
        EXPECT_FALSE(pass.earlyTreeRead);
        runSync(releaseScanPassSources(pass));
        return pass;
    }

    // What a scan decided, without the fresh keys that only new uploads draw.
    static std::vector<BackupEngineSnapshotEntry> decided(const BackupEngineScanPassFeedState& pass)
    {
        std::set<std::string> queued;
        for (const auto& upload : pass.scanQueue)
            queued.insert(upload.sourcePath.str());
        std::vector<BackupEngineSnapshotEntry> entries;
        for (const auto& working : pass.workingEntries) {
            auto entry = working;
            if (queued.contains(entry.path))
                entry.payloadKey.reset();
            entries.push_back(entry);
        }
        return entries;
    }
};

TEST_F(ScanPassEarlyTreeRead, DecidesAsTheScanThatReadsTheTreeItself)
{
    auto& engine = launch();
    write(source() / "kept.txt", "kept");
    write(source() / "changed.txt", "changed");
    write(source() / "unstored.txt", "unstored");
    write(source() / "folder" / "inner.txt", "inner");
    ASSERT_EQ(::link((source() / "kept.txt").c_str(), (source() / "folder" / "kept-link.txt").c_str()), 0);
    fs::create_symlink("kept.txt", source() / "link");

    // The first pass's entries come back as the pending snapshot; three of their payloads are stored.
    const auto first = scanned(engine, true, std::nullopt);
    ASSERT_EQ(first.scanQueue.size(), 4u); // the second name of the hard link reuses the first's payload
    BackupEnginePendingSnapshotState pending;
    for (const auto& working : first.workingEntries) {
        auto entry = working;
        if (entry.kind == BackupEngineSnapshotEntryKind::file) {
            entry.contentChecksumSHA256 = std::string(64, 'a');
            const auto name = fs::path(entry.path).filename();
            if (name == "kept.txt" || name == "changed.txt" || name == "inner.txt")
                feed->payloadKeys.insert(*entry.payloadKey);
        }
        pending.entries.push_back(entry);
    }
    write(source() / "changed.txt", "changed again");

    const auto early = scanned(engine, true, pending);
    const auto late = scanned(engine, false, pending);
    std::set<std::string> queued;
    for (const auto& upload : early.scanQueue)
        queued.insert(fs::path(upload.sourcePath.str()).filename().string());
    EXPECT_EQ(queued, (std::set<std::string>{"changed.txt", "unstored.txt"}));
    EXPECT_EQ(decided(early), decided(late));
    EXPECT_EQ(early.metrics, late.metrics);
    EXPECT_EQ(early.metrics.reusedPayloadFileCount, 3); // kept.txt, its second name and inner.txt
    EXPECT_EQ(early.warnings, late.warnings);
}

// A tree that is the latest committed manifest's, item for item, stays in the manifest index: the
// pass holds no list of its own until it needs one, and that list is what the scan that reads the
// tree itself decides. A changed tree gets its list at once.
TEST_F(ScanPassEarlyTreeRead, AnUnchangedTreeIsLeftInTheManifestIndexUntilAListIsNeeded)
{
    auto& engine = launch();
    write(source() / "kept.txt", "kept");
    write(source() / "folder" / "inner.txt", "inner");
    write(source() / "folder" / "ünïcødé — 名前.txt", "non-ASCII");
    fs::create_symlink("kept.txt", source() / "link");

    const auto first = scanned(engine, true, std::nullopt);
    BackupEngineSnapshotManifest latest;
    latest.sourceRoots = first.currentSourceRoots;
    latest.createdAt = tess::now() - std::chrono::hours(1);
    latest.entries = first.workingEntries;
    for (const auto& entry : latest.entries)
        for (const auto& key : entry.payloadObjectKeys())
            feed->payloadKeys.insert(key);
    const std::string key = "manifest_latest";
    BackupEngineLocalManifestIndex index;
    index.manifestsByKey.insert_or_assign(key, latest);
    BackupEngineControllerTestAccess::manifestIndex(engine).install(std::move(index));

    auto early = scanned(engine, true, std::nullopt, {key});
    const auto late = scanned(engine, false, std::nullopt, {key});
    EXPECT_TRUE(early.workingEntriesAreLatest);
    EXPECT_TRUE(early.workingEntries.empty());
    EXPECT_TRUE(early.scanQueue.empty());
    EXPECT_FALSE(late.workingEntriesAreLatest);
    EXPECT_EQ(late.workingEntries, latest.entries);
    EXPECT_EQ(early.metrics, late.metrics);
    EXPECT_EQ(early.warnings, late.warnings);
    early.takeWorkingEntries();
    EXPECT_FALSE(early.workingEntriesAreLatest);
    EXPECT_EQ(early.workingEntries, late.workingEntries);

    write(source() / "folder" / "inner.txt", "inner, changed");
    const auto changedEarly = scanned(engine, true, std::nullopt, {key});
    const auto changedLate = scanned(engine, false, std::nullopt, {key});
    EXPECT_FALSE(changedEarly.workingEntriesAreLatest);
    ASSERT_EQ(changedEarly.scanQueue.size(), 1u);
    EXPECT_EQ(fs::path(changedEarly.scanQueue.records().front().sourcePath.str()).filename(), "inner.txt");
    EXPECT_EQ(decided(changedEarly), decided(changedLate));
    EXPECT_EQ(changedEarly.metrics, changedLate.metrics);
}

TEST_F(ScanPassEarlyTreeRead, ExclusionsChangedAfterTheEarlyReadBeganAreHonoured)
{
    auto& engine = launch();
    write(source() / "public" / "a.txt", "a");
    write(source() / "private" / "b.txt", "b");

    BackupEngineScanPassFeedState pass;
    pass.scanStartedAt = tess::now();
    beginScanPassTreeRead(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), pass);
    auto selection = engine.protectionSourceSelection().get();
    selection.customExclusionPaths = {(source() / "private").string()};
    BackupEngineControllerTestAccess::publishProtectionSourceSelection(engine, selection);
    runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                          *feed, pass));
    runSync(scanScanPassSources(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed, pass));
    runSync(releaseScanPassSources(pass));

    std::set<std::string> names;
    for (const auto& working : pass.workingEntries)
        names.insert(fs::path(working.path).filename().string());
    EXPECT_TRUE(names.contains("a.txt"));
    EXPECT_FALSE(names.contains("private"));
    EXPECT_FALSE(names.contains("b.txt"));
    ASSERT_EQ(pass.warnings.size(), 1u);
    EXPECT_EQ(pass.warnings[0].message, "Skipped " + (source() / "private").string() + ": custom exclusion.");
}

TEST_F(ScanPassEarlyTreeRead, APassThatEndsBeforeItsScanStopsTheEarlyRead)
{
    auto& engine = launch();
    for (int i = 0; i < 50; ++i)
        write(source() / ("f" + std::to_string(i)), "x");

    // The listing fails: the baseline names its stage, and the early read is stopped and waited for.
    feed->listingFailure = std::make_exception_ptr(std::runtime_error("listing refused"));
    BackupEngineScanPassFeedState failed;
    failed.scanStartedAt = tess::now();
    beginScanPassTreeRead(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), failed);
    try {
        runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                              *feed, failed));
        ADD_FAILURE() << "no error";
    } catch (const BackupEngineError& error) {
        EXPECT_TRUE(error.isStageFailed("Remote payload listing")) << error.sentence();
    }
    runSync(abandonScanPassTreeRead(failed));
    EXPECT_FALSE(failed.earlyTreeRead);

    // A stop asked for while the trees were read early ends the scan as a stopped scan, with its
    // sources released.
    feed->listingFailure = nullptr;
    BackupEngineScanPassFeedState stopped;
    stopped.scanStartedAt = tess::now();
    stopped.cancellationToken = std::make_shared<BackupEngineSourceScanCancellationToken>();
    beginScanPassTreeRead(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), stopped);
    runSync(prepareScanPassChangeBaseline(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine),
                                          *feed, stopped));
    stopped.cancellationToken->requestCancellation();
    try {
        runSync(scanScanPassSources(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), *feed,
                                    stopped));
        ADD_FAILURE() << "no error";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::sourceScanStopped);
    }
    EXPECT_FALSE(stopped.hasContexts);
    EXPECT_FALSE(stopped.earlyTreeRead);
    EXPECT_TRUE(stopped.workingEntries.empty());
}

} // namespace
} // namespace tess::test
