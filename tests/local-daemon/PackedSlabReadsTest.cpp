// Objects packed into a slab that went to the hosts are read from the sectors their bytes lie in:
// whole objects and ranges, in the slab's first, middle and last shards, across shard boundaries and
// across the end of the slab into a slab still buffered.
#include "DaemonTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace tess::localdaemon::test;

namespace {

constexpr std::size_t kPackedMiB = 1 << 20;

class PackedSlabReadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_ = std::make_unique<DaemonProcess>(DaemonProcess::Settings::in(dir_.path()));
        // Buffers stay local until the test flushes them, so nothing depends on timing.
        ASSERT_EQ(daemon_->post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
        daemon_->prepareForUploads();
    }

    // Stores the objects (bytes of a pattern from `seed` on) into the held buffers, then sends the one
    // slab they fill to the hosts; returns each object's bytes.
    std::map<std::string, std::string> storeAndFlushOneSlab(
        const std::vector<std::pair<std::string, std::size_t>>& objects, unsigned seed)
    {
        std::map<std::string, std::string> contents;
        for (const auto& [key, size] : objects) {
            contents[key] = patternBytes(size, seed++);
            auto put = daemon_->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", contents[key]);
            EXPECT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
        }
        auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json::object());
        EXPECT_EQ(flushed->status, 200);
        EXPECT_EQ(Json::parse(flushed->body)["uploaded"], 1);
        return contents;
    }

    TemporaryDirectory dir_;
    std::unique_ptr<DaemonProcess> daemon_;
};

} // namespace

TEST_F(PackedSlabReadsTest, PackedObjectsOfAnUploadedSlabReadBackWholeAndByRange)
{
    // 9 + 9 + 9 + 9 MiB and 4 MiB + 3 bytes lie in one 40 MiB slab; the last object's 3 bytes (and the
    // 12 MiB object after it) go to the next slab, which stays in its buffer.
    const std::vector<std::pair<std::string, std::size_t>> objects = {
        {"packed/a.bin", 9 * kPackedMiB},     {"packed/b.bin", 9 * kPackedMiB},
        {"packed/c.bin", 9 * kPackedMiB},     {"packed/d.bin", 9 * kPackedMiB},
        {"packed/e.bin", 4 * kPackedMiB + 3}, {"packed/f.bin", 12 * kPackedMiB},
    };
    auto contents = storeAndFlushOneSlab(objects, 11);
    ASSERT_FALSE(::testing::Test::HasFailure());

    auto client = daemon_->client();
    for (const auto& [key, size] : objects) {
        auto whole = client->Get("/api/worker/object/" + key + "?bucket=tessellarium");
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->status, 200) << key << ": " << whole->body;
        EXPECT_TRUE(whole->body == contents[key]) << key;
    }
    struct Case {
        std::string key;
        std::size_t first;
        std::size_t length;
    };
    const Case ranges[] = {
        {"packed/a.bin", 0, 1},                                  // the slab's first byte
        {"packed/b.bin", 7 * kPackedMiB - 5, 10},                // across the boundary of shards 3 and 4
        {"packed/c.bin", 3 * kPackedMiB + 100, 4096},           // inside shard 5
        {"packed/e.bin", 4 * kPackedMiB - 2, 5},                 // the slab's last bytes and the next slab's
        {"packed/d.bin", 9 * kPackedMiB - 1, 1},                 // the last byte of shard 8
        {"packed/e.bin", 100, 70000},                            // inside shard 9, the slab's last
        // Many blocks of a read, none starting on a block: the object's place in its slab (b starts
        // 9 MiB in) and a read's place in the object both count for the key streams.
        {"packed/b.bin", 5 * kPackedMiB + 12345, 3 * kPackedMiB + 777}, // from shard 3 into shard 4
        {"packed/d.bin", 1, 9 * kPackedMiB - 2},                 // all but its ends: shards 6 to 8
        {"packed/e.bin", 3 * kPackedMiB + 1, kPackedMiB + 1},   // across the end of the slab
    };
    for (const auto& range : ranges) {
        auto part = client->Get("/api/worker/object/" + range.key + "?bucket=tessellarium",
                                {{"Range", "bytes=" + std::to_string(range.first) + "-" +
                                               std::to_string(range.first + range.length - 1)}});
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 206) << range.key << ": " << part->body;
        EXPECT_TRUE(part->body == contents[range.key].substr(range.first, range.length))
            << range.key << " from " << range.first;
    }
}

// A download from a slab buffer reads to its end when the buffer goes to the hosts half-way: the
// buffer's file, removed by the upload, was opened with the object. The client stops reading after the
// first bytes, so that most of the object is read from the buffer only after the upload.
TEST_F(PackedSlabReadsTest, ADownloadFromABufferOutlastsTheBuffersUpload)
{
    const std::string bytes = patternBytes(36 * kPackedMiB, 21);
    ASSERT_EQ(daemon_->putBytes("/api/worker/object/late.bin?bucket=tessellarium", bytes)->status, 200);
    RawConnection client(daemon_->port());
    ASSERT_TRUE(client.send("GET /api/worker/object/late.bin?bucket=tessellarium HTTP/1.1\r\nHost: "
                            "127.0.0.1\r\n" +
                            kAuthorization + "\r\n"));
    std::string answer = client.receive(4096);
    ASSERT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
    auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}});
    ASSERT_EQ(flushed->status, 200);
    ASSERT_EQ(Json::parse(flushed->body)["uploaded"], 1);
    answer += client.receiveAnswer();
    const auto headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(answer.size() - headEnd - 4, bytes.size());
    EXPECT_TRUE(answer.compare(headEnd + 4, std::string::npos, bytes) == 0);
    // The object now reads from the hosts, the same bytes.
    auto again = daemon_->client()->Get("/api/worker/object/late.bin?bucket=tessellarium");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_TRUE(again->body == bytes);
}

// A small object (or a range of one) reaches the client in one segment, head and body together, from
// its slab buffer and from hosts alike while nothing paces host reads: the head is not sent ahead of a
// read that is done at once.
TEST_F(PackedSlabReadsTest, ASmallReadComesWithItsHeadInOneSegment)
{
    const std::string bytes = patternBytes(5000, 9);
    ASSERT_EQ(daemon_->putBytes("/api/worker/object/small.bin?bucket=tessellarium", bytes)->status, 200);
    struct Case {
        const char* name;
        std::string range;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"the whole object", "", 200, bytes},
        {"a range", "Range: bytes=100-2099\r\n", 206, bytes.substr(100, 2000)},
    };
    for (const char* from : {"a slab buffer", "hosts"}) {
        SCOPED_TRACE(from);
        if (std::string(from) == "hosts") {
            auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}});
            ASSERT_EQ(flushed->status, 200);
            ASSERT_EQ(Json::parse(flushed->body)["uploaded"], 1);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            RawConnection client(daemon_->port());
            const std::uint32_t before = client.dataSegmentsIn();
            ASSERT_TRUE(client.send("GET /api/worker/object/small.bin?bucket=tessellarium HTTP/1.1\r\nHost: "
                                    "127.0.0.1\r\n" +
                                    kAuthorization + c.range + "\r\n"));
            const std::string answer = client.receiveAnswer();
            EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
            const auto headEnd = answer.find("\r\n\r\n");
            ASSERT_NE(headEnd, std::string::npos);
            EXPECT_TRUE(answer.substr(headEnd + 4) == c.body);
            EXPECT_EQ(client.dataSegmentsIn() - before, 1U);
        }
    }
}

// A download from sectors no longer in the page cache brings in the sectors it reads and no others: not
// past its range, not past the object into a neighbour's sectors. The bytes are the same cold and cached.
TEST_F(PackedSlabReadsTest, AColdDownloadReadsItsOwnSectorsOnly)
{
    // One 40 MiB slab: lead.bin in shard 0, mid.bin from 1 MiB to 7 MiB (shards 0-1), tail.bin the rest
    // (shards 1-9).
    const std::vector<std::pair<std::string, std::size_t>> objects = {
        {"cold/lead.bin", kPackedMiB}, {"cold/mid.bin", 6 * kPackedMiB}, {"cold/tail.bin", 33 * kPackedMiB}};
    auto contents = storeAndFlushOneSlab(objects, 31);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const Json record = daemon_->getJson("/api/bus/object/cold/lead.bin?bucket=tessellarium");
    const Json& shards = (record.contains("object") ? record["object"] : record)["slabs"][0]["slab"]["shards"];
    std::vector<std::filesystem::path> sectors;
    for (const auto& shard : shards) {
        const std::string root = shard["root"];
        for (const auto& host : std::filesystem::directory_iterator(dir_.path() / "network" / "hosts"))
            if (const auto file = host.path() / "sectors" / root.substr(0, 2) / root; std::filesystem::exists(file))
                sectors.push_back(file);
    }
    ASSERT_EQ(sectors.size(), 10U) << record.dump();
    if (!cachedPagesOfFile(sectors.front()))
        GTEST_SKIP() << "the kernel cannot tell which pages it holds";
    const auto coldStart = [&] {
        for (const auto& sector : sectors)
            ASSERT_TRUE(dropFileFromPageCache(sector));
    };
    const auto cachedSectors = [&] {
        std::vector<bool> cached;
        for (const auto& sector : sectors)
            cached.push_back(cachedPagesOfFile(sector).value_or(0) > 0);
        return cached;
    };
    const auto get = [&](const std::string& key, std::optional<std::pair<std::size_t, std::size_t>> range) {
        httplib::Headers headers;
        if (range)
            headers.emplace("Range", "bytes=" + std::to_string(range->first) + "-" +
                                         std::to_string(range->first + range->second - 1));
        auto answer = daemon_->client()->Get("/api/worker/object/" + key + "?bucket=tessellarium", headers);
        EXPECT_TRUE(answer && answer->status == (range ? 206 : 200));
        const std::string expected =
            range ? contents[key].substr(range->first, range->second) : contents[key];
        EXPECT_TRUE(answer && answer->body == expected) << key;
    };
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::pair<std::size_t, std::size_t>> range;
        std::vector<bool> cached; // by shard, after the cold download
    };
    const std::vector<Case> cases = {
        {"a whole object ending inside a sector", "cold/mid.bin", std::nullopt,
         {true, true, false, false, false, false, false, false, false, false}},
        // tail.bin starts 7 MiB into the slab: its bytes 5-13 MiB lie in shards 3 and 4.
        {"a range inside an object", "cold/tail.bin", std::pair{5 * kPackedMiB, 8 * kPackedMiB},
         {false, false, false, true, true, false, false, false, false, false}},
        {"a range across shards, in 256 KiB reads and more", "cold/tail.bin",
         std::pair{kPackedMiB + 12345, 17 * kPackedMiB},
         {false, false, true, true, true, true, true, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coldStart();
        get(c.key, c.range);
        EXPECT_EQ(cachedSectors(), c.cached);
        // Again from the cache: the same bytes, and no other sector read.
        get(c.key, c.range);
        EXPECT_EQ(cachedSectors(), c.cached);
    }

    // The whole object, cold and again from the cache.
    coldStart();
    get("cold/tail.bin", std::nullopt);
    EXPECT_EQ(cachedSectors(), std::vector<bool>({false, true, true, true, true, true, true, true, true, true}));
    get("cold/tail.bin", std::nullopt);
}
