/*
 * Tests the database from three sides: random work mirrored in an in-memory map, commits cut off
 * just before the meta page is written, and files edited byte by byte on disk. The model test
 * compares a reopened file with the map through cursors and lookups. The crash tests use the
 * beforeMetaWrite hook to copy the file or throw in mid-commit. The damage tests close the
 * database, change the raw bytes at offsets taken from the format, and expect either a fallback to
 * the other meta page or a named problem from tx.check().
 */
#include "platform/bbolt/BoltDB.h"
#include "platform/bbolt/BoltCompaction.h"
#include "platform/bbolt/BoltError.h"
#include "platform/bbolt/BoltFormat.h"
#include "platform/bbolt/BoltPage.h"
#include "tests/platform/BoltTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tess::bbolt {
namespace {

using tess::testing::readFile;
using tess::testing::TemporaryDirectory;
using tess::testing::writeFile;

using Path = std::vector<std::string>;
using Contents = std::map<std::string, std::string>;

// Follows the path one nesting level at a time and gives nullptr as soon as a bucket is missing.
// The path must hold at least one name, since front() is taken unconditionally.
BoltBucket* bucketAt(BoltTx& tx, const Path& path)
{
    BoltBucket* b = tx.bucket(path.front());
    for (std::size_t i = 1; i < path.size() && b != nullptr; ++i) {
        b = b->bucket(path[i]);
    }
    return b;
}

// The plain values of a bucket in order, and the names of its nested buckets.
std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::string>> readAll(BoltBucket& b)
{
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> buckets;
    BoltCursor c = b.cursor();
    for (auto e = c.first(); e; e = c.next()) {
        // A cursor entry without a value is a nested bucket; an empty value is still a value and
        // lands in the first list.
        if (e->value) {
            values.emplace_back(std::string(e->key), std::string(*e->value));
        } else {
            buckets.emplace_back(e->key);
        }
    }
    return {values, buckets};
}

std::string makeValue(std::size_t size, std::uint64_t seed)
{
    std::string v(size, '\0');
    // The same size and seed give the same bytes. The + 1 keeps seed 0 from starting at zero, a
    // state the xorshift steps below can never leave.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = static_cast<char>(x);
    }
    return v;
}

struct ModelCase {
    const char* name;
    std::uint32_t pageSize;
    int operations;
    // Size of one commit: 40000 operations at 4000 each make 10 transactions.
    int operationsPerTransaction;
    std::vector<std::size_t> valueSizes; // picked at random
    // Chance that an operation is a delete; one drawn for an empty bucket turns into a put.
    double deleteShare;
    double fillPercent;
};

class BoltModelTest : public ::testing::TestWithParam<ModelCase> {};

// Cases print as their names: the default printer would dump their bytes, pointers included, and the
// listed test parameters would change from one build to the next.
void PrintTo(const ModelCase& c, std::ostream* out)
{
    *out << c.name;
}

TEST(BoltTestParameters, PrintAsTheirNames)
{
    EXPECT_EQ(::testing::PrintToString(ModelCase{"someCase", 4096, 1, 1, {0}, 0, 0.5}), "someCase");
}

// Random puts, deletes and nested-bucket churn, committed in batches, must read back exactly like an
// in-memory map after the file is closed and opened again, and the file must pass its own check.
TEST_P(BoltModelTest, MatchesInMemoryMapAfterReopen)
{
    const ModelCase& param = GetParam();
    TemporaryDirectory dir;
    const auto file = dir.path() / "model.db";
    const std::vector<Path> paths{{"alpha"}, {"alpha", "nested"}, {"alpha", "nested", "deeper"}, {"beta"}};
    std::map<Path, Contents> model;
    // The fixed seed makes a failing run repeat with the same operations.
    std::mt19937_64 random(42);

    {
        BoltOptions options;
        options.pageSize = param.pageSize;
        auto db = BoltDB::open(file, options);
        db->update([&](BoltTx& tx) {
            tx.createBucket("alpha").createBucket("nested").createBucket("deeper");
            tx.createBucket("beta");
        });
        for (const auto& p : paths) {
            model[p];
        }
        int done = 0;
        std::uint64_t serial = 0;
        while (done < param.operations) {
            db->update([&](BoltTx& tx) {
                // done counts across transactions, so both loops stop on the same total.
                for (int i = 0; i < param.operationsPerTransaction && done < param.operations; ++i, ++done) {
                    const Path& path = paths[random() % paths.size()];
                    // Looked up anew for each operation, because the churn step below may have
                    // deleted and recreated "deeper" since the last one.
                    BoltBucket* b = bucketAt(tx, path);
                    ASSERT_NE(b, nullptr);
                    b->setFillPercent(param.fillPercent);
                    Contents& contents = model[path];
                    // First true at operation 7918 and then every 7919: five times in 40000
                    // operations, once in 15000, and not at all in the 400 of overflowValues.
                    if (done % 7919 == 7918) {
                        // Drop a nested bucket with everything in it and start it again.
                        BoltBucket* nested = bucketAt(tx, {"alpha", "nested"});
                        nested->deleteBucket("deeper");
                        nested->createBucket("deeper");
                        model[{"alpha", "nested", "deeper"}].clear();
                        continue;
                    }
                    const bool remove =
                        std::uniform_real_distribution<double>(0, 1)(random) < param.deleteShare;
                    if (remove && !contents.empty()) {
                        // The fallback victim is one of the first 64 keys. It is used only when
                        // the random number below sorts after the last key.
                        auto it = contents.begin();
                        std::advance(
                            it, static_cast<long>(random() % std::min<std::size_t>(contents.size(), 64)));
                        // Keys compare as text, so a draw of 5000 finds the first key at or after
                        // "5000", perhaps "500012kk". This spreads deletes over the whole key
                        // range and not just its start.
                        const auto lower = contents.lower_bound(std::to_string(random() % 1000000));
                        if (lower != contents.end()) {
                            it = lower;
                        }
                        // The key still lives in the map's node, so the database delete has to
                        // come before the erase.
                        b->del(it->first);
                        contents.erase(it);
                        continue;
                    }
                    // One to nine digits followed by 0 to 23 letters, so key lengths vary within a
                    // page. A repeated key overwrites the value on both sides.
                    const std::string key =
                        std::to_string(random() % 1000000000) + std::string(random() % 24, 'k');
                    const std::size_t size = param.valueSizes[random() % param.valueSizes.size()];
                    // A new seed for each put makes values of equal size differ, so a value stored
                    // under the wrong key is noticed.
                    const std::string value = makeValue(size, ++serial);
                    b->put(key, value);
                    contents[key] = value;
                }
                // Each commit overwrites the sequence, so after the last one it equals the total
                // number of operations, which the read-back expects.
                bucketAt(tx, {"beta"})->setSequence(static_cast<std::uint64_t>(done));
            });
        }
        db->close();
    }

    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "read-write");
        BoltOptions options;
        options.readOnly = readOnly;
        // The page size is not set in these options, so the 16384-byte case passes only if the
        // size is taken from the file itself.
        auto db = BoltDB::open(file, options);
        EXPECT_EQ(db->pageSize(), param.pageSize);
        db->view([&](BoltTx& tx) {
            for (const auto& path : paths) {
                BoltBucket* b = bucketAt(tx, path);
                ASSERT_NE(b, nullptr);
                const auto [values, nested] = readAll(*b);
                const Contents& expected = model[path];
                // std::equal below gets no end for the expected side, so the sizes must match
                // first or it could run past the map's end.
                ASSERT_EQ(values.size(), expected.size());
                EXPECT_TRUE(std::equal(
                    values.begin(), values.end(), expected.begin(),
                    [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
                // Looks each key up on its own, which tests the search down the tree, where
                // readAll only stepped from entry to entry.
                for (const auto& [key, value] : expected) {
                    const auto got = b->get(key);
                    ASSERT_TRUE(got.has_value()) << key;
                    ASSERT_EQ(*got, value);
                }
                // Walking backwards gives the same keys in reverse.
                std::vector<std::string> backwards;
                BoltCursor c = b->cursor();
                for (auto e = c.last(); e; e = c.prev()) {
                    // Nested buckets are skipped because the model holds plain keys only.
                    if (e->value) {
                        backwards.emplace_back(e->key);
                    }
                }
                ASSERT_EQ(backwards.size(), expected.size());
                EXPECT_TRUE(std::equal(backwards.begin(), backwards.end(), expected.rbegin(),
                                       [](const auto& k, const auto& kv) { return k == kv.first; }));
            }
            EXPECT_EQ(bucketAt(tx, {"beta"})->sequence(), static_cast<std::uint64_t>(param.operations));
            EXPECT_EQ(tx.check(), std::vector<std::string>{});
        });
    }
}

// The value sizes choose the page layout: 4080 and 4096 sit around one 4096-byte page, and 1u <<
// 20 needs more than 256 of them in a row. A delete share of 0.48 keeps removals close to
// insertions over 80 commits, so pages keep emptying and being reused. The names become part of
// the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoltModelTest,
    ::testing::Values(
        // Many small keys: each bucket spans hundreds of leaf pages under several branch pages.
        ModelCase{"manySmallKeys", 4096, 40000, 4000, {0, 1, 8, 40, 100, 300}, 1.0 / 6, 0.5},
        ModelCase{"overflowValues", 4096, 400, 40, {0, 1, 4080, 4096, 5000, 70000, 1u << 20}, 0.3, 0.5},
        ModelCase{"largePagesDenseFill", 16384, 15000, 1500, {0, 10, 200, 20000}, 0.4, 0.9},
        ModelCase{"mostlyDeleted", 4096, 40000, 500, {16, 64}, 0.48, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- crash safety ----

std::optional<std::string> readKey(const std::filesystem::path& file, std::string_view key)
{
    // Opens read-only so that looking at a crash image does not alter it. A missing bucket and a
    // missing key both come back as nullopt.
    BoltOptions options;
    options.readOnly = true;
    auto db = BoltDB::open(file, options);
    std::optional<std::string> result;
    db->view([&](BoltTx& tx) {
        EXPECT_EQ(tx.check(), std::vector<std::string>{});
        if (BoltBucket* b = tx.bucket("data")) {
            if (auto v = b->get(key)) {
                // Copied because the bytes behind the view belong to the transaction, which ends
                // before the result is returned.
                result = std::string(*v);
            }
        }
    });
    return result;
}

TEST(BoltCrashTest, CrashBeforeMetaWriteLeavesPreviousStateReadable)
{
    TemporaryDirectory dir;
    const auto file = dir.path() / "crash.db";
    const auto image = dir.path() / "crash-image.db";
    BoltOptions options;
    // Off during the first commit, so the image is taken in the second one, when there is an
    // earlier state to fall back on.
    bool capture = false;
    // What is on disk when the process dies after the data pages and before the meta page.
    options.beforeMetaWrite = [&] {
        if (capture) {
            std::filesystem::copy_file(file, image, std::filesystem::copy_options::overwrite_existing);
        }
    };
    auto db = BoltDB::open(file, options);
    db->update([](BoltTx& tx) {
        BoltBucket& b = tx.createBucket("data");
        for (int i = 0; i < 2000; ++i) {
            b.put("key" + std::to_string(i), "old" + std::to_string(i));
        }
    });
    capture = true;
    // Rewrites all 2000 values with longer ones, so many data pages have already changed by the
    // time the hook copies the file.
    db->update([](BoltTx& tx) {
        BoltBucket* b = tx.bucket("data");
        for (int i = 0; i < 2000; ++i) {
            b->put("key" + std::to_string(i), "new" + std::to_string(i) + std::string(100, 'x'));
        }
        b->del("key7");
    });
    db->close();

    // The image must still hold key7, which the interrupted transaction deleted, while the
    // finished file must not. readKey checks consistency as well, so half-written pages must not
    // be reachable from the old meta page.
    EXPECT_EQ(readKey(image, "key7"), "old7");
    EXPECT_EQ(readKey(image, "key1999"), "old1999");
    EXPECT_EQ(readKey(file, "key7"), std::nullopt);
    EXPECT_EQ(readKey(file, "key1999"), "new1999" + std::string(100, 'x'));
}

TEST(BoltCrashTest, FailedCommitKeepsDatabaseUsable)
{
    TemporaryDirectory dir;
    const auto file = dir.path() / "fail.db";
    BoltOptions options;
    bool fail = false;
    options.beforeMetaWrite = [&] {
        if (fail) {
            throw std::runtime_error("simulated power loss");
        }
    };
    auto db = BoltDB::open(file, options);
    db->update([](BoltTx& tx) { tx.createBucket("data").put("a", "1"); });
    fail = true;
    // The hook throws a std::runtime_error, yet the caller must see a BoltError.
    EXPECT_THROW(db->update([](BoltTx& tx) { tx.bucket("data")->put("a", "2"); }), BoltError);
    fail = false;
    // Read through the same handle, so the failed commit must have been rolled back in memory too,
    // not just left out of the file.
    db->view([](BoltTx& tx) { EXPECT_EQ(tx.bucket("data")->get("a"), "1"); });
    // A further commit must work after the failure, and the reads below then check the resulting
    // file for pages left behind.
    db->update([](BoltTx& tx) { tx.bucket("data")->put("b", "3"); });
    db->close();
    EXPECT_EQ(readKey(file, "a"), "1");
    EXPECT_EQ(readKey(file, "b"), "3");
}

// ---- meta pages ----

struct MetaDamageCase {
    const char* name;
    bool damageNewer;
    bool damageOlder;
    std::optional<std::string> expected; // value of "k"; none: the open fails
};

class BoltMetaTest : public ::testing::TestWithParam<MetaDamageCase> {};

void PrintTo(const MetaDamageCase& c, std::ostream* out)
{
    *out << c.name;
}

TEST_P(BoltMetaTest, ChecksumFallsBackToOtherMeta)
{
    const auto& param = GetParam();
    TemporaryDirectory dir;
    const auto file = dir.path() / "meta.db";
    std::uint64_t newerTxid = 0;
    {
        auto db = BoltDB::open(file);
        db->update([](BoltTx& tx) { tx.createBucket("data").put("k", "first"); });
        db->update([](BoltTx& tx) { tx.bucket("data")->put("k", "second"); });
        newerTxid = db->meta().txid;
    }
    auto bytes = readFile(file);
    // XOR with a nonzero value is sure to change the byte, whatever it held, so the stored
    // checksum no longer matches.
    auto damage = [&](std::uint64_t page) { bytes[page * 4096 + format::kPageHeaderSize + 20] ^= 0x5A; };
    // Meta pages alternate by txid: if the newer txid is 5 it lives on page 1, and the older one,
    // 4, on page (5 + 1) % 2 = 0.
    if (param.damageNewer) {
        damage(newerTxid % 2);
    }
    if (param.damageOlder) {
        damage((newerTxid + 1) % 2);
    }
    writeFile(file, bytes);
    if (!param.expected) {
        try {
            BoltDB::open(file);
            FAIL() << "opened a file whose meta pages are both damaged";
        } catch (const BoltError& e) {
            EXPECT_EQ(e.kind(), BoltError::Kind::checksumMismatch);
        }
        return;
    }
    // Losing the newer meta page takes the database back one commit to "first"; losing the older
    // one costs nothing and "second" stays.
    EXPECT_EQ(readKey(file, "k"), param.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoltMetaTest,
                         ::testing::Values(MetaDamageCase{"newerDamaged", true, false, "first"},
                                           MetaDamageCase{"olderDamaged", false, true, "second"},
                                           MetaDamageCase{"bothDamaged", true, true, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- consistency check ----

struct Layout {
    std::uint64_t pageSize = 4096;
    format::Meta meta;
    format::PageID bucketRoot = 0;                // the branch root of bucket "data"
    std::vector<format::PageID> children;         // its child pages
    std::vector<std::size_t> childElementOffsets; // file offsets of the branch elements
};

// Finds the pages of bucket "data" by reading the file as the format describes it.
Layout inspect(const std::vector<std::uint8_t>& bytes)
{
    using namespace format;
    Layout layout;
    const Meta m0 = readMeta(bytes.data() + kPageHeaderSize);
    const Meta m1 = readMeta(bytes.data() + 4096 + kPageHeaderSize);
    // The meta page with the higher txid is the last committed state, the one an undamaged open
    // uses.
    layout.meta = m0.txid > m1.txid ? m0 : m1;
    const std::uint8_t* root = bytes.data() + layout.meta.root.root * 4096;
    // "data" is the only top-level bucket, so it is element 0 of the root leaf page.
    const auto element = tryLeafElement(root, 4096, 0);
    EXPECT_TRUE(element && element->key == "data");
    // A bucket's stored value begins with its header, which names the root page of its own tree.
    layout.bucketRoot = readBucketHeader(reinterpret_cast<const std::uint8_t*>(element->value.data())).root;
    const std::uint8_t* branch = bytes.data() + layout.bucketRoot * 4096;
    EXPECT_EQ(readPageHeader(branch).flags, kBranchPage);
    for (std::size_t i = 0; i < readPageHeader(branch).count; ++i) {
        layout.children.push_back(tryBranchElement(branch, 4096, i)->child);
        // With a 16-byte page header and 16-byte elements, element 2 of page 10 starts at 10 *
        // 4096 + 16 + 2 * 16 = 41008. The damage cases write the child page number 8 bytes further
        // on.
        layout.childElementOffsets.push_back(layout.bucketRoot * 4096 + kPageHeaderSize + i * kElementSize);
    }
    return layout;
}

struct DamageCase {
    const char* name;
    // Edits the file image in place. It must leave the meta pages alone, because the file still
    // has to open before the check can run.
    std::function<void(std::vector<std::uint8_t>&, const Layout&)> damage;
    // Only a part of the message, so page numbers in the full text do not matter.
    std::string expectedProblem;
};

class BoltCheckTest : public ::testing::TestWithParam<DamageCase> {};

void PrintTo(const DamageCase& c, std::ostream* out)
{
    *out << c.name;
}

TEST(BoltTestParameters, DamageCasesPrintAsTheirNames)
{
    EXPECT_EQ(::testing::PrintToString(MetaDamageCase{"meta", true, false, std::nullopt}), "meta");
    EXPECT_EQ(::testing::PrintToString(DamageCase{"damage", {}, "problem"}), "damage");
}

TEST_P(BoltCheckTest, FindsDamagedPage)
{
    TemporaryDirectory dir;
    const auto file = dir.path() / "check.db";
    {
        auto db = BoltDB::open(file);
        db->update([](BoltTx& tx) {
            BoltBucket& b = tx.createBucket("data");
            // Each entry takes 9 key bytes, 40 value bytes and a 16-byte element, about 195,000
            // bytes in all. That is far more than one page, so the bucket's root must be a branch
            // page, as inspect expects.
            for (int i = 0; i < 3000; ++i) {
                b.put("key" + std::to_string(100000 + i), std::string(40, 'v'));
            }
        });
        // Frees some pages so that the freelist has entries.
        db->update([](BoltTx& tx) {
            // Touches every third key, 1000 in all, so the changes reach leaves across the whole
            // tree and their old copies are freed.
            for (int i = 0; i < 3000; i += 3) {
                tx.bucket("data")->put("key" + std::to_string(100000 + i), std::string(41, 'w'));
            }
        });
    }
    {
        BoltOptions options;
        options.readOnly = true;
        auto db = BoltDB::open(file, options);
        // The file must pass before it is damaged, so that a problem found later comes from the
        // damage.
        db->view([](BoltTx& tx) { EXPECT_EQ(tx.check(), std::vector<std::string>{}); });
    }
    auto bytes = readFile(file);
    const Layout layout = inspect(bytes);
    // The cases index children up to 2.
    ASSERT_GE(layout.children.size(), 3u);
    GetParam().damage(bytes, layout);
    writeFile(file, bytes);

    BoltOptions options;
    options.readOnly = true;
    auto db = BoltDB::open(file, options);
    std::vector<std::string> problems;
    db->view([&](BoltTx& tx) { problems = tx.check(); });
    ASSERT_FALSE(problems.empty());
    // One damaged page can cause several problems, so the expected text may stand anywhere in the
    // list.
    const bool found = std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
        return p.find(GetParam().expectedProblem) != std::string::npos;
    });
    EXPECT_TRUE(found) << "first problem: " << problems.front();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoltCheckTest,
    ::testing::Values(
        DamageCase{"invalidPageType",
                   [](auto& bytes, const Layout& l) {
                       // Offset 8 holds the page's type flags, after the 8-byte page number.
                       format::store<std::uint16_t>(&bytes[l.children[1] * 4096 + 8], 0x20);
                   },
                   "invalid type"},
        DamageCase{"keysOutOfOrder",
                   [](auto& bytes, const Layout& l) {
                       const std::uint8_t* p = bytes.data() + l.children[1] * 4096;
                       const auto first = format::tryLeafElement(p, 4096, 0);
                       const auto offset = static_cast<std::size_t>(
                           reinterpret_cast<const std::uint8_t*>(first->key.data()) - bytes.data());
                       // Keys here start with 'k', so a first byte of 0xFF makes the page's first
                       // key sort after its second.
                       bytes[offset] = 0xFF;
                   },
                   "keys out of order"},
        DamageCase{"childReferencedTwice",
                   [](auto& bytes, const Layout& l) {
                       // Element 2 now repeats the page of element 1. Its own former page is then
                       // neither reached from the tree nor listed as free, which is the problem
                       // looked for.
                       format::store<std::uint64_t>(&bytes[l.childElementOffsets[2] + 8], l.children[1]);
                   },
                   "unreachable unfreed"},
        DamageCase{"pageOutOfBounds",
                   [](auto& bytes, const Layout& l) {
                       // meta.pgid is the first page number not yet in use, so anything from there
                       // on lies outside the database.
                       format::store<std::uint64_t>(&bytes[l.childElementOffsets[2] + 8], l.meta.pgid + 5);
                   },
                   "out of bounds"},
        DamageCase{"childIsMetaPage",
                   [](auto& bytes, const Layout& l) {
                       format::store<std::uint64_t>(&bytes[l.childElementOffsets[2] + 8], 0);
                   },
                   "points at a meta page"},
        DamageCase{"freedTwice",
                   [](auto& bytes, const Layout& l) {
                       std::uint8_t* p = bytes.data() + l.meta.freelist * 4096;
                       ASSERT_GE(format::readPageHeader(p).count, 2);
                       // Free page numbers follow the 16-byte page header, 8 bytes each. Copying
                       // the first over the second lists one page twice, which needs at least two
                       // entries.
                       format::store<std::uint64_t>(p + 24, format::load<std::uint64_t>(p + 16));
                   },
                   "already freed"},
        DamageCase{"reachablePageListedFree",
                   [](auto& bytes, const Layout& l) {
                       std::uint8_t* p = bytes.data() + l.meta.freelist * 4096;
                       // Replaces the first free page number with a leaf the tree still uses, so
                       // that page is both reachable and free.
                       format::store<std::uint64_t>(p + 16, l.children[0]);
                   },
                   "reachable freed"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tess::bbolt
