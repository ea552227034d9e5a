// Objects packed into a slab that went to the hosts are read from the sectors their bytes lie in:
// whole objects and ranges, in the slab's first, middle and last shards, across shard boundaries and
// across the end of the slab into a slab still buffered.
#include "DaemonTestSupport.h"

#include "local-daemon/StoredObjectReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/syscall.h>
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
    std::map<std::string, std::string> contents;
    unsigned seed = 11;
    for (const auto& [key, size] : objects) {
        contents[key] = patternBytes(size, seed++);
        auto put = daemon_->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", contents[key]);
        ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    }
    auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json::object());
    ASSERT_EQ(flushed->status, 200);
    ASSERT_EQ(Json::parse(flushed->body)["uploaded"], 1);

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

// Which stretches of which sectors a download asks for ahead of its reads: the sectors after a read that
// waited, up to the window, none past the end of what the download reads, none asked for before, and
// none in a slab buffer (counted in the window all the same).
TEST(SectorsAhead, TheWindowFollowsTheObjectsSlicesAndStopsAtWhatTheDownloadReads)
{
    using tess::localdaemon::ReadSlice;
    using tess::localdaemon::SectorStretch;
    const auto slice = [](std::uint64_t objectOffset, std::uint64_t slabOffset, std::uint64_t length,
                          std::size_t firstShard, std::size_t shards, bool buffered = false) {
        ReadSlice s;
        s.objectOffset = objectOffset;
        s.slabOffset = slabOffset;
        s.length = length;
        s.firstShard = firstShard;
        s.shards.resize(shards);
        if (buffered)
            s.bufferName = "buffer";
        return s;
    };
    // 13 MiB from 1 MiB into a slab (shards 0-3), 6 MiB of another from its start (shards 0-1), 5 MiB in a
    // slab buffer, 4 MiB from 2 MiB into a third slab whose shard 1 has no sector listed.
    const std::vector<ReadSlice> slices = {
        slice(0, kMiB, 13 * kMiB, 0, 4), slice(13 * kMiB, 0, 6 * kMiB, 0, 2),
        slice(19 * kMiB, 0, 5 * kMiB, 0, 0, true), slice(24 * kMiB, 2 * kMiB, 4 * kMiB, 0, 1)};
    const std::uint64_t end = 28 * kMiB;
    struct Case {
        const char* name;
        std::uint64_t from, end, askedUntil;
        std::size_t window;
        std::vector<SectorStretch> expected;
    };
    const Case cases[] = {
        {"two sectors after the first", 3 * kMiB, end, 0, 2, {{0, 1, 0, 4 * kMiB}, {0, 2, 0, 4 * kMiB}}},
        {"into the next slab, past the buffer, to the window's end",
         3 * kMiB,
         end,
         0,
         8,
         {{0, 1, 0, 4 * kMiB},
          {0, 2, 0, 4 * kMiB},
          {0, 3, 0, 2 * kMiB},
          {1, 0, 0, 4 * kMiB},
          {1, 1, 0, 2 * kMiB},
          {3, 0, 2 * kMiB, 2 * kMiB}}},
        {"what the download reads ends inside a sector", 3 * kMiB, 9 * kMiB, 0, 8,
         {{0, 1, 0, 4 * kMiB}, {0, 2, 0, 2 * kMiB}}},
        {"what was asked for before is left out", 3 * kMiB, end, 9 * kMiB, 3,
         {{0, 2, 2 * kMiB, 2 * kMiB}, {0, 3, 0, 2 * kMiB}}},
        {"from the start of the second slice", 13 * kMiB, end, 0, 1, {{1, 0, 0, 4 * kMiB}}},
        {"a shard without a sector is its read's to report", 26 * kMiB, end, 0, 8, {}},
        {"nothing left to read", end, end, 0, 8, {}},
        {"everything asked for already", 3 * kMiB, end, end, 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tess::localdaemon::sectorsAhead(slices, c.from, c.end, c.askedUntil, c.window), c.expected);
    }
}

namespace {

// Pages of the file the page cache holds, read or on their way; nullopt when the kernel cannot tell.
std::optional<std::uint64_t> cachedPagesOfFile(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct {
        std::uint64_t offset = 0, length = 0;
    } range;
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts{};
    const long result = ::syscall(451 /* cachestat */, fd, &range, &counts, 0);
    ::close(fd);
    if (result != 0)
        return std::nullopt;
    return counts.cached;
}

void dropSectorFromCache(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
}

} // namespace

// A download whose read waits for the device asks for the sectors it reads next, and for nothing it does
// not read: not past its range, not past the object into a neighbour's sectors. The bytes are the same
// cold and cached.
TEST_F(PackedSlabReadsTest, AColdDownloadAsksAheadForItsOwnSectorsOnly)
{
    // One 40 MiB slab: lead.bin in shard 0, mid.bin from 1 MiB to 7 MiB (shards 0-1), tail.bin the rest
    // (shards 1-9).
    const std::vector<std::pair<std::string, std::size_t>> objects = {
        {"ahead/lead.bin", kPackedMiB}, {"ahead/mid.bin", 6 * kPackedMiB}, {"ahead/tail.bin", 33 * kPackedMiB}};
    std::map<std::string, std::string> contents;
    unsigned seed = 31;
    for (const auto& [key, size] : objects) {
        contents[key] = patternBytes(size, seed++);
        auto put = daemon_->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", contents[key]);
        ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    }
    auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json::object());
    ASSERT_EQ(flushed->status, 200);
    ASSERT_EQ(Json::parse(flushed->body)["uploaded"], 1);
    const Json record = daemon_->getJson("/api/bus/object/ahead/lead.bin?bucket=tessellarium");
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
            dropSectorFromCache(sector);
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
        {"a whole object ending inside a sector", "ahead/mid.bin", std::nullopt,
         {true, true, false, false, false, false, false, false, false, false}},
        // tail.bin starts 7 MiB into the slab: its bytes 5-13 MiB lie in shards 3 and 4.
        {"a range inside an object", "ahead/tail.bin", std::pair{5 * kPackedMiB, 8 * kPackedMiB},
         {false, false, false, true, true, false, false, false, false, false}},
        {"a range across shards, in 256 KiB reads and more", "ahead/tail.bin",
         std::pair{kPackedMiB + 12345, 17 * kPackedMiB},
         {false, false, true, true, true, true, true, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coldStart();
        get(c.key, c.range);
        EXPECT_EQ(cachedSectors(), c.cached);
        // Again from the cache: the same bytes, and nothing more asked for.
        get(c.key, c.range);
        EXPECT_EQ(cachedSectors(), c.cached);
    }

    // A client that takes only the first bytes: the download reads a few chunks ahead of what went out
    // (about 28 MiB of tail.bin at most, with the socket's buffers full), but its first read, which waited,
    // asked for the 8 sectors after the one it read; the last of them holds only bytes 29-33 MiB.
    coldStart();
    {
        RawConnection client(daemon_->port(), 4096);
        ASSERT_TRUE(client.send("GET /api/worker/object/ahead/tail.bin?bucket=tessellarium HTTP/1.1\r\nHost: "
                                "127.0.0.1\r\n" +
                                kAuthorization + "\r\n"));
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos || answer.size() <= answer.find("\r\n\r\n") + 4) {
            const std::string more = client.receive(1);
            ASSERT_FALSE(more.empty());
            answer += more;
        }
        ASSERT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
        EXPECT_TRUE(cachedSectors().back());
    }
    // The last sector's bytes (and all others) read back exact from what was asked for.
    get("ahead/tail.bin", std::pair{29 * kPackedMiB, 4 * kPackedMiB});
    get("ahead/tail.bin", std::nullopt);
}
