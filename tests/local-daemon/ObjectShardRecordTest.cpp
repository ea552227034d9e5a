#include "DaemonTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace tess::localdaemon::test;

namespace {

// An object record names, per shard, every host and contract that holds the sector, in the shards'
// order; a shard held twice by one contract, by two hosts, or by nobody any more must come back as the
// daemon stored it.
TEST(ObjectShardRecordTest, ShardsComeBackInOrderWithEveryContractThatHoldsThem)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    const Json contracts = daemon.getJson("/api/bus/contracts?filtermode=active");
    ASSERT_GE(contracts.size(), 3U);
    auto contractsOf = [&](std::initializer_list<std::size_t> indexes) {
        Json map = Json::object();
        for (const std::size_t index : indexes) {
            const std::string host = contracts[index]["hostKey"];
            if (!map.contains(host))
                map[host] = Json::array();
            map[host].push_back(contracts[index]["id"]);
        }
        return map;
    };
    // Four shards: two hosts, one host, the first host again (one contract with two sectors of the
    // slab), and three hosts listed out of their contracts' order.
    Json shards = Json::array({
        Json{{"root", std::string(64, 'a')}, {"contracts", contractsOf({0, 1})}},
        Json{{"root", std::string(64, 'b')}, {"contracts", contractsOf({2})}},
        Json{{"root", std::string(64, 'c')}, {"contracts", contractsOf({0})}},
        Json{{"root", std::string(64, 'd')}, {"contracts", contractsOf({2, 0, 1})}},
    });
    const Json record = {
        {"bucket", "tessellarium"},
        {"contractSet", ""},
        {"eTag", "e"},
        {"mimeType", "application/octet-stream"},
        // Out of their keys' order, one with characters the answer must escape.
        {"metadata", {{"zeta", "last"}, {"alpha", "a \"quoted\"\ttab, \\ and \u00e9"}}},
        {"object",
         {{"encryptionKey", "skey:" + std::string(64, '1')},
          {"slabs",
           Json::array({Json{
               {"slab",
                {{"encryptionKey", "key:" + std::string(64, '2')}, {"minShards", 2}, {"shards", shards}}},
               {"offset", 0},
               {"length", 5}}})}}}};
    auto client = daemon.client();
    auto put = client->Put("/api/bus/object/imported", record.dump(), "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << put->body;

    const Json stored = daemon.getJson("/api/bus/object/imported?bucket=tessellarium");
    const Json& object = stored.contains("object") ? stored["object"] : stored;
    ASSERT_EQ(object["slabs"].size(), 1U) << stored.dump();
    const Json& back = object["slabs"][0]["slab"]["shards"];
    ASSERT_EQ(back.size(), shards.size()) << stored.dump();
    for (std::size_t index = 0; index < shards.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(back[index]["root"], shards[index]["root"]);
        EXPECT_EQ(back[index]["contracts"], shards[index]["contracts"]);
    }

    EXPECT_EQ(object["metadata"], record["metadata"]);

    // Only metadata: no slabs at all.
    const Json metadata = daemon.getJson("/api/bus/object/imported?bucket=tessellarium&onlymetadata=true");
    const Json& plain = metadata.contains("object") ? metadata["object"] : metadata;
    EXPECT_FALSE(plain.contains("slabs")) << metadata.dump();
    EXPECT_EQ(plain["metadata"], record["metadata"]);

    // Both answers are written as text straight from the rows: each is exactly the daemon's usual form
    // of the JSON it holds (keys in order, two spaces a level, a final newline).
    for (const char* route : {"/api/bus/object/imported?bucket=tessellarium",
                              "/api/bus/object/imported?bucket=tessellarium&onlymetadata=true"}) {
        SCOPED_TRACE(route);
        auto answer = client->Get(route);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, Json::parse(answer->body).dump(2) + "\n");
    }
}

// The contract list is answered again as it was until a contract changes; an upload that stores
// sectors grows the contracts that took them, and the next answer says so.
TEST(ObjectShardRecordTest, ContractListFollowsTheSectorsAnUploadStores)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    auto totalSize = [](const Json& contracts) {
        std::int64_t total = 0;
        for (const auto& contract : contracts)
            total += contract["size"].get<std::int64_t>();
        return total;
    };
    const Json before = daemon.getJson("/api/bus/contracts?filtermode=active");
    EXPECT_EQ(daemon.getJson("/api/bus/contracts?filtermode=active"), before);
    // Other filters are answered for themselves, not with the active list kept above.
    EXPECT_EQ(daemon.getJson("/api/bus/contracts?filtermode=archived"), Json::array());
    auto client = daemon.client();
    auto refused = client->Get("/api/bus/contracts?filtermode=sometimes");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);

    auto res = daemon.put("/api/bus/settings/upload",
                          Json{{"packing", {{"enabled", false}, {"slabBufferMaxSizeSoft", 0}}},
                               {"redundancy", {{"minShards", 2}, {"totalShards", 6}}}});
    ASSERT_EQ(res->status, 200) << res->body;
    auto put = daemon.putBytes("/api/worker/object/direct.bin?bucket=tessellarium", std::string(1000, 'x'));
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << put->body;
    const Json after = daemon.getJson("/api/bus/contracts?filtermode=active");
    ASSERT_EQ(after.size(), before.size());
    // The padded slab's sectors went to contracts.
    EXPECT_GT(totalSize(after), totalSize(before));
}

// A slab's shards are written once and then repeated for every record that names the slab, until a
// table they are read from changes: a record read again, or another object's record in the same slab,
// says the same; a sector that gains a contract says so in the next record.
TEST(ObjectShardRecordTest, KeptShardsFollowTheirSectorsContracts)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    const Json contracts = daemon.getJson("/api/bus/contracts?filtermode=active");
    ASSERT_GE(contracts.size(), 2U);
    auto holders = [&](std::initializer_list<std::size_t> indexes) {
        Json map = Json::object();
        for (const std::size_t index : indexes)
            map[contracts[index]["hostKey"].get<std::string>()].push_back(contracts[index]["id"]);
        return map;
    };
    auto client = daemon.client();
    auto import = [&](const std::string& name, char slabKey, Json shards) {
        const Json record = {
            {"bucket", "tessellarium"},
            {"contractSet", ""},
            {"eTag", "e"},
            {"mimeType", "application/octet-stream"},
            {"object",
             {{"encryptionKey", "skey:" + std::string(64, '1')},
              {"slabs", Json::array({Json{{"slab",
                                           {{"encryptionKey", "key:" + std::string(64, slabKey)},
                                            {"minShards", 1},
                                            {"shards", std::move(shards)}}},
                                          {"offset", 0},
                                          {"length", 5}}})}}}};
        auto put = client->Put("/api/bus/object/" + name, record.dump(), "application/json");
        ASSERT_TRUE(put);
        ASSERT_EQ(put->status, 200) << put->body;
    };
    auto shardsOf = [&](const std::string& name) {
        auto answer = client->Get("/api/bus/object/" + name + "?bucket=tessellarium");
        EXPECT_TRUE(answer && answer->status == 200);
        if (!answer || answer->status != 200)
            return Json();
        EXPECT_EQ(answer->body, Json::parse(answer->body).dump(2) + "\n");
        const Json stored = Json::parse(answer->body);
        return (stored.contains("object") ? stored["object"] : stored)["slabs"][0]["slab"]["shards"];
    };

    import("first", '2',
           Json::array({Json{{"root", std::string(64, 'a')},
                             { "contracts",
                               holders({0}) }},
                        Json {
                            {"root", std::string(64, 'b')},
                            { "contracts",
                              holders({0}) }
                        }}));
    const Json first = shardsOf("first");
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0]["contracts"], holders({0}));
    EXPECT_EQ(shardsOf("first"), first);
    // The same slab (by its key) for another object.
    import("same-slab", '2', Json::array());
    EXPECT_EQ(shardsOf("same-slab"), first);

    // Another slab naming the first one's sector `a` with a second contract: the sector is stored
    // once, so the first slab's shard `a` is now held by both contracts.
    import("second", '3', Json::array({Json {
               {"root", std::string(64, 'a')},
               { "contracts",
                 holders({1}) }
           }}));
    const Json after = shardsOf("first");
    ASSERT_EQ(after.size(), 2U);
    EXPECT_EQ(after[0]["contracts"], holders({0, 1}));
    EXPECT_EQ(after[1], first[1]);
    EXPECT_EQ(shardsOf("same-slab"), after);
}

// Records read at once, beside the upload of the slab buffer they are packed into, each say one state
// of the slab, whole: packed in the buffer (no shards) or on hosts (every shard with its contract). A
// record read after the upload was answered says it is on hosts, kept shard texts or not.
TEST(ObjectShardRecordTest, RecordsReadAtOnceBesideAnUploadEachSayOneWholeState)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    ASSERT_EQ(daemon.post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
    constexpr int kObjects = 4;
    for (int i = 0; i < kObjects; ++i)
        ASSERT_EQ(daemon
                      .putBytes("/api/worker/object/packed-" + std::to_string(i) + "?bucket=tessellarium",
                                patternBytes(1000 + i, static_cast<unsigned>(i)))
                      ->status,
                  200);
    // The shards of a record's one slab: none while it is packed in a buffer.
    auto shardsOf = [](const std::string& body) {
        const Json stored = Json::parse(body);
        const Json& slab = (stored.contains("object") ? stored["object"] : stored)["slabs"][0]["slab"];
        return slab.contains("shards") ? slab["shards"] : Json::array();
    };
    const auto packed = daemon.getJson("/api/bus/object/packed-0?bucket=tessellarium");
    ASSERT_TRUE(shardsOf(packed.dump()).empty());

    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r)
        readers.emplace_back([&, r] {
            auto client = daemon.client();
            const std::string route =
                "/api/bus/object/packed-" + std::to_string(r % kObjects) + "?bucket=tessellarium";
            while (reading.load() || reads.load() < 16) {
                auto answer = client->Get(route);
                ++reads;
                if (!answer || answer->status != 200) {
                    ++wrong;
                    continue;
                }
                const Json shards = shardsOf(answer->body);
                for (const Json& shard : shards)
                    if (shard["contracts"].empty())
                        ++wrong;
            }
        });
    const auto flushed = daemon.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}});
    ASSERT_EQ(flushed->status, 200);
    ASSERT_EQ(Json::parse(flushed->body)["uploaded"], 1);
    for (int i = 0; i < kObjects; ++i) {
        const auto record =
            daemon.getJson("/api/bus/object/packed-" + std::to_string(i) + "?bucket=tessellarium");
        const Json shards = shardsOf(record.dump());
        EXPECT_FALSE(shards.empty()) << "object " << i;
        for (const Json& shard : shards)
            EXPECT_FALSE(shard["contracts"].empty()) << "object " << i;
    }
    reading.store(false);
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
