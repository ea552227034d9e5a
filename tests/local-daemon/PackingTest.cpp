#include "DaemonTestSupport.h"

#include "local-daemon/DaemonCrypto.h"

#include <gtest/gtest.h>

using namespace tess::localdaemon::test;

namespace {

class PackingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_ = std::make_unique<DaemonProcess>(DaemonProcess::Settings::in(dir_.path()));
        // Buffers stay local until a test flushes them, so nothing here depends on timing.
        ASSERT_EQ(daemon_->post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
        daemon_->prepareForUploads();
    }

    void upload(const std::string& key, const std::string& bytes)
    {
        auto res = daemon_->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", bytes);
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    }

    Json record(const std::string& key)
    {
        return daemon_->getJson("/api/bus/object/" + key + "?bucket=tessellarium");
    }

    static bool networkBacked(const Json& object)
    {
        if (!object.contains("slabs"))
            return false;
        for (const auto& slice : object["slabs"]) {
            if (!slice["slab"].contains("shards") || slice["slab"]["shards"].empty())
                return false;
            for (const auto& shard : slice["slab"]["shards"])
                if (shard.value("root", std::string()).empty() || shard["contracts"].empty())
                    return false;
        }
        return true;
    }

    TemporaryDirectory dir_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(PackingTest, PackedTailHasNoShardsUntilItsBufferIsUploaded)
{
    const std::string bytes = patternBytes(kMiB, 1);
    upload("tail.bin", bytes);
    Json object = record("tail.bin");
    ASSERT_EQ(object["slabs"].size(), 1U);
    EXPECT_FALSE(object["slabs"][0]["slab"].contains("shards"));
    EXPECT_EQ(object["size"], kMiB);

    Json buffers = daemon_->getJson("/api/bus/slabbuffers");
    ASSERT_EQ(buffers.size(), 1U);
    EXPECT_EQ(buffers[0]["size"], kMiB);
    EXPECT_EQ(buffers[0]["maxSize"], 40 * kMiB);
    EXPECT_FALSE(buffers[0]["complete"].get<bool>());
    EXPECT_FALSE(buffers[0]["locked"].get<bool>());
    const std::string filename = buffers[0]["filename"];
    EXPECT_EQ(filename.rfind("10-30-", 0), 0U);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "partial_slabs" / filename));

    // A filler of maxSize - 4096 - size completes the buffer; held, it stays local.
    upload("filler.bin", std::string(40 * kMiB - 4096 - kMiB, '\0'));
    buffers = daemon_->getJson("/api/bus/slabbuffers");
    ASSERT_EQ(buffers.size(), 1U);
    EXPECT_TRUE(buffers[0]["complete"].get<bool>());
    EXPECT_FALSE(networkBacked(record("tail.bin")));
    EXPECT_EQ(daemon_->getJson("/api/bus/stats/objects?bucket=tessellarium")["totalSectorsSize"], 0);

    auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json::object());
    ASSERT_EQ(flushed->status, 200);
    EXPECT_EQ(Json::parse(flushed->body)["uploaded"], 1);
    object = record("tail.bin");
    EXPECT_TRUE(networkBacked(object)) << object.dump();
    EXPECT_EQ(object["slabs"][0]["slab"]["shards"].size(), 30U);
    EXPECT_EQ(daemon_->getJson("/api/bus/slabbuffers"), Json::array());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "partial_slabs" / filename));
    EXPECT_EQ(daemon_->getJson("/api/bus/stats/objects?bucket=tessellarium")["totalSectorsSize"],
              30 * 4 * kMiB);
    auto back = daemon_->get("/api/worker/object/tail.bin?bucket=tessellarium");
    EXPECT_TRUE(back->body == bytes);
}

TEST_F(PackingTest, IncompleteBuffersWaitForAFlushThatIncludesThem)
{
    upload("small.bin", "hello");
    auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json::object());
    EXPECT_EQ(Json::parse(flushed->body)["uploaded"], 0);
    EXPECT_FALSE(networkBacked(record("small.bin")));
    flushed = daemon_->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}});
    EXPECT_EQ(Json::parse(flushed->body)["uploaded"], 1);
    EXPECT_TRUE(networkBacked(record("small.bin")));
    EXPECT_EQ(daemon_->get("/api/worker/object/small.bin?bucket=tessellarium")->body, "hello");
}

TEST_F(PackingTest, SoftLimitMakesThePutUploadABufferAndPackingOffPadsTheTail)
{
    // Over the soft limit, the PUT itself uploads one buffer before it returns.
    auto res = daemon_->put("/api/bus/settings/upload",
                            Json{{"packing", {{"enabled", true}, {"slabBufferMaxSizeSoft", 1}}},
                                 {"redundancy", {{"minShards", 2}, {"totalShards", 6}}}});
    ASSERT_EQ(res->status, 200) << res->body;
    upload("over-limit.bin", "abc");
    EXPECT_TRUE(networkBacked(record("over-limit.bin")));
    EXPECT_EQ(record("over-limit.bin")["slabs"][0]["slab"]["shards"].size(), 6U);

    res = daemon_->put("/api/bus/settings/upload",
                       Json{{"packing", {{"enabled", false}, {"slabBufferMaxSizeSoft", 0}}},
                            {"redundancy", {{"minShards", 2}, {"totalShards", 6}}}});
    ASSERT_EQ(res->status, 200) << res->body;
    // A full sector and a megabyte, which the hash took in pieces as it arrived, before the padding.
    const std::string bytes = patternBytes(5 * kMiB, 9);
    upload("direct.bin", bytes);
    const Json object = record("direct.bin");
    EXPECT_EQ(object["eTag"], tess::crypto::lowerHex(tess::crypto::md5(bytes)));
    EXPECT_TRUE(networkBacked(object));
    EXPECT_EQ(object["slabs"].size(), 1U);
    EXPECT_EQ(object["slabs"][0]["length"], 5 * kMiB);
    EXPECT_EQ(daemon_->getJson("/api/bus/slabbuffers"), Json::array());
    EXPECT_TRUE(daemon_->get("/api/worker/object/direct.bin?bucket=tessellarium")->body == bytes);
}

// A body that ends in a slab before it is full keeps that slab's sectors in memory for the buffer: no
// host is written to (not even a sector folder made), and the bytes and ETag are those sent. A slab of
// more sectors than an upload keeps in memory still goes through the hosts.
TEST_F(PackingTest, ASlabTheBodyEndsInGoesStraightToTheBuffer)
{
    auto sectorFolders = [&] {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(dir_.path() / "network" / "hosts", error))
            if (entry.is_directory() && entry.path().parent_path().filename() == "sectors")
                ++count;
        return count;
    };
    ASSERT_EQ(sectorFolders(), 0U);
    const std::string bytes = patternBytes(12 * kMiB + 7, 21);
    auto res = daemon_->putBytes("/api/worker/object/held.bin?bucket=tessellarium", bytes);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    EXPECT_EQ(res->get_header_value("ETag"), "\"" + tess::crypto::lowerHex(tess::crypto::md5(bytes)) + "\"");
    EXPECT_EQ(sectorFolders(), 0U);
    const Json object = record("held.bin");
    ASSERT_EQ(object["slabs"].size(), 1U);
    EXPECT_FALSE(object["slabs"][0]["slab"].contains("shards"));
    EXPECT_TRUE(daemon_->get("/api/worker/object/held.bin?bucket=tessellarium")->body == bytes);

    res = daemon_->putBytes("/api/worker/object/wide.bin?bucket=tessellarium&minshards=11&totalshards=12",
                            bytes);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    EXPECT_GT(sectorFolders(), 0U);
    EXPECT_TRUE(daemon_->get("/api/worker/object/wide.bin?bucket=tessellarium")->body == bytes);
}

// The durable wait lists the buffers right after the upload that completes the last one: the listing
// answers once that buffer is on the hosts, not while it is on its way there. A held buffer is not on
// its way, so its listing answers at once (the bound is far beyond the test's time-out: a listing that
// waited for it would never end).
TEST_F(PackingTest, AListingAnswersOnceACompletedBufferHasReachedTheHosts)
{
    struct Case {
        const char* name;
        bool heldWhileCompleted;
    };
    for (const Case& c : {Case{"completed while uploads go on", false}, Case{"completed while held", true}}) {
        SCOPED_TRACE(c.name);
        auto res = daemon_->put("/api/bus/settings/upload",
                                Json{{"packing", {{"enabled", true}, {"slabBufferMaxSizeSoft", 1024 * kMiB}}},
                                     {"redundancy", {{"minShards", 1}, {"totalShards", 2}}}});
        ASSERT_EQ(res->status, 200) << res->body;
        ASSERT_EQ(daemon_
                      ->post("/api/test/slabbuffers",
                             Json{{"hold", c.heldWhileCompleted}, {"settleWaitMilliseconds", 3'600'000}})
                      ->status,
                  200);
        const std::string key = std::string("tail-") + (c.heldWhileCompleted ? "held" : "free") + ".bin";
        const std::string bytes = patternBytes(kMiB, c.heldWhileCompleted ? 3 : 4);
        upload(key, bytes);
        upload(key + ".filler", std::string(4 * kMiB - 4096 - kMiB, '\0'));
        if (c.heldWhileCompleted) {
            const Json held = daemon_->getJson("/api/bus/slabbuffers");
            ASSERT_EQ(held.size(), 1U);
            EXPECT_TRUE(held[0]["complete"].get<bool>());
            EXPECT_FALSE(held[0]["locked"].get<bool>());
            EXPECT_FALSE(networkBacked(record(key)));
            ASSERT_EQ(daemon_->post("/api/test/slabbuffers", Json{{"hold", false}})->status, 200);
        }
        EXPECT_EQ(daemon_->getJson("/api/bus/slabbuffers"), Json::array());
        const Json object = record(key);
        EXPECT_TRUE(networkBacked(object)) << object.dump();
        EXPECT_TRUE(daemon_->get("/api/worker/object/" + key + "?bucket=tessellarium")->body == bytes);
    }
}

} // namespace
