#include "DaemonTestSupport.h"

#include "local-daemon/DaemonCrypto.h"
#include "local-daemon/DaemonDatabase.h"

#include <functional>
#include <gtest/gtest.h>

using namespace tess::localdaemon;
using namespace tess::localdaemon::test;

namespace {

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_ = std::make_unique<DaemonProcess>(DaemonProcess::Settings::in(dir_.path()));
        daemon_->prepareForUploads();
    }

    httplib::Result upload(const std::string& key, const std::string& bytes)
    {
        return daemon_->putBytes(
            "/api/worker/object/" + key + "?bucket=tessellarium&mimetype=application%2Foctet-stream", bytes);
    }

    std::string download(const std::string& key)
    {
        auto res = daemon_->get("/api/worker/object/" + key + "?bucket=tessellarium");
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
        return res ? res->body : std::string();
    }

    TemporaryDirectory dir_;
    std::unique_ptr<DaemonProcess> daemon_;
};

// A listing gives every object the time it was stored at, as the object's own record does, whether
// objects share their stored time or not.
TEST_F(ObjectsTest, ListedObjectsCarryTheirOwnStoredTimes)
{
    struct Case {
        const char* key;
        const char* stored;
        const char* listed;
    };
    const Case cases[] = {
        {"a.bin", "2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
        {"b.bin", "2023-12-31 23:59:59", "2023-12-31T23:59:59Z"},
        {"c.bin", "2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
        {"d.bin", "2024-06-30 12:00:00+02:00", "2024-06-30T10:00:00Z"},
        {"e.bin", "2023-12-31 23:59:59", "2023-12-31T23:59:59Z"},
    };
    std::string script;
    for (const Case& c : cases) {
        auto put = upload(c.key, "bytes of " + std::string(c.key));
        ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
        script += "UPDATE objects SET created_at = '" + std::string(c.stored) + "' WHERE object_id = '/" +
                  c.key + "';\n";
    }
    ASSERT_EQ(daemon_->terminate(), 0);
    daemon_.reset();
    {
        Database db(DaemonProcess::Settings::in(dir_.path()).dataDirectory / "db" / "db.sqlite");
        db.execScript(script);
    }
    daemon_ = std::make_unique<DaemonProcess>(DaemonProcess::Settings::in(dir_.path()));

    const Json listing = daemon_->getJson("/api/bus/objects/?bucket=tessellarium");
    ASSERT_EQ(listing["objects"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].key);
        const Json& listed = listing["objects"][i];
        EXPECT_EQ(listed["key"], std::string("/") + cases[i].key);
        EXPECT_EQ(listed["modTime"], cases[i].listed);
        const Json record = daemon_->getJson(std::string("/api/bus/object/") + cases[i].key +
                                             "?bucket=tessellarium&onlymetadata=true");
        EXPECT_EQ(record["modTime"], listed["modTime"]);
    }
}

TEST_F(ObjectsTest, SinglePutAndGetRoundTripsWithMd5ETags)
{
    struct Case {
        const char* key;
        std::size_t size;
        const char* redundancy = "";
    };
    // 0 bytes, 1 byte, one byte more than a full 10-of-30 slab (two slabs: one on hosts, one packed), and
    // sizes on either side of the stream's first piece for the hash (64 KiB) and of the pieces it takes
    // after it while the body arrives (256 KiB, so also the first piece and one more), a few of them,
    // and a full sector with pieces of the next one after it. Then slabs the body ends in with full
    // sectors, which stay in memory for the slab buffer: alone, after a slab on hosts, and in a slab of
    // more sectors than an upload keeps in memory (stored on hosts and read back into the buffer). Last,
    // bodies that end with a whole slab, which is flushed while the hash catches up.
    const Case cases[] = {
        {"empty.bin", 0},
        {"one.bin", 1},
        {"dir/two-slabs.bin", 40 * kMiB + 1},
        {"first-hash-step-less-one.bin", 64 * 1024 - 1},
        {"first-hash-step.bin", 64 * 1024},
        {"first-hash-step-and-one.bin", 64 * 1024 + 1},
        {"first-and-second-hash-step.bin", (64 + 256) * 1024},
        {"first-and-second-hash-step-and-one.bin", (64 + 256) * 1024 + 1},
        {"hash-step-less-one.bin", 256 * 1024 - 1},
        {"hash-step.bin", 256 * 1024},
        {"hash-step-and-one.bin", 256 * 1024 + 1},
        {"hash-steps.bin", 3 * kMiB + 5},
        {"sector-and-hash-steps.bin", 4 * kMiB + 300 * 1024},
        {"three-sector-tail.bin", 12 * kMiB + 7},
        {"slab-and-two-sector-tail.bin", 48 * kMiB + 9},
        {"wide-slab-tail.bin", 8 * kMiB + 3, "&minshards=11&totalshards=12"},
        {"one-whole-slab.bin", 40 * kMiB},
        {"two-whole-narrow-slabs.bin", 16 * kMiB, "&minshards=2&totalshards=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string bytes = patternBytes(c.size, static_cast<unsigned>(c.size));
        auto put =
            daemon_->putBytes(std::string("/api/worker/object/") + c.key +
                                  "?bucket=tessellarium&mimetype=application%2Foctet-stream" + c.redundancy,
                              bytes);
        ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
        EXPECT_TRUE(put->body.empty());
        EXPECT_EQ(put->get_header_value("ETag"),
                  "\"" + tess::crypto::lowerHex(tess::crypto::md5(bytes)) + "\"");
        const std::string back = download(c.key);
        EXPECT_EQ(back.size(), bytes.size());
        EXPECT_TRUE(back == bytes);
        const Json meta = daemon_->getJson(std::string("/api/bus/object/") + c.key +
                                           "?bucket=tessellarium&onlymetadata=true");
        EXPECT_EQ(meta["size"], c.size);
        EXPECT_EQ(meta["key"], std::string("/") + c.key);
        EXPECT_EQ(meta["eTag"], tess::crypto::lowerHex(tess::crypto::md5(bytes)));
        EXPECT_EQ(meta["modTime"].get<std::string>().size(), 20U) << "whole seconds, Z zone";
        EXPECT_FALSE(meta.contains("slabs"));
    }
    // The record of the two-slab object: one slab on hosts with all 30 shards, the tail packed.
    const Json full = daemon_->getJson("/api/bus/object/dir/two-slabs.bin?bucket=tessellarium");
    ASSERT_EQ(full["slabs"].size(), 2U);
    EXPECT_EQ(full["slabs"][0]["length"], 40 * kMiB);
    EXPECT_EQ(full["slabs"][0]["slab"]["shards"].size(), 30U);
    EXPECT_EQ(full["slabs"][0]["slab"]["minShards"], 10);
    EXPECT_EQ(full["slabs"][1]["length"], 1);
    EXPECT_EQ(full["encryptionKey"].get<std::string>().rfind("skey:", 0), 0U);
}

// An object's bytes follow its slices' indices, not the order their rows happen to be stored in (a
// sqlite3 session may have rewritten them): here the first slice's row is moved after the second's.
TEST_F(ObjectsTest, DownloadsFollowTheSliceIndicesWhateverTheRowOrder)
{
    // One slab of a single 4 MiB sector on a host and a few bytes packed after it: two slices.
    const std::string bytes = patternBytes(4 * kMiB + 3, 11);
    auto put =
        daemon_->putBytes("/api/worker/object/two.bin?bucket=tessellarium&minshards=1&totalshards=1", bytes);
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    ASSERT_TRUE(download("two.bin") == bytes);
    ASSERT_EQ(daemon_->terminate(), 0);
    daemon_.reset();
    {
        Database db(DaemonProcess::Settings::in(dir_.path()).dataDirectory / "db" / "db.sqlite");
        const auto object = db.one("SELECT id FROM objects WHERE object_id = '/two.bin'");
        ASSERT_TRUE(object);
        ASSERT_EQ(db.q("SELECT id FROM slices WHERE db_object_id = ?", (*object)[0].asInt()).size(), 2U);
        db.q("UPDATE slices SET id = id + 1000 WHERE db_object_id = ? AND object_index = 0",
             (*object)[0].asInt());
        const auto rows =
            db.q("SELECT object_index FROM slices WHERE db_object_id = ? ORDER BY id", (*object)[0].asInt());
        ASSERT_EQ(rows.size(), 2U);
        ASSERT_EQ(rows[0][0].asInt(), 1);
    }
    daemon_ = std::make_unique<DaemonProcess>(DaemonProcess::Settings::in(dir_.path()));
    const std::string back = download("two.bin");
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes);
}

TEST_F(ObjectsTest, RangeReadsAndHeadersServeTheCommitProbe)
{
    const std::string bytes = patternBytes(5 * kMiB + 123, 7);
    ASSERT_EQ(upload("probe.bin", bytes)->status, 200);
    auto c = daemon_->client();
    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"bytes=0-0", 206, "bytes 0-0/" + std::to_string(bytes.size()), bytes.substr(0, 1)},
        {"bytes=4194300-4194310", 206, "bytes 4194300-4194310/" + std::to_string(bytes.size()),
         bytes.substr(4194300, 11)},
        {"bytes=0-1,5-6", 400, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.range);
        auto res = c->Get("/api/worker/object/probe.bin?bucket=tessellarium", {{"Range", k.range}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status) << res->body;
        if (k.status == 206) {
            EXPECT_EQ(res->get_header_value("Content-Range"), k.contentRange);
            EXPECT_EQ(res->get_header_value("ETag"),
                      "\"" + tess::crypto::lowerHex(tess::crypto::md5(bytes)) + "\"");
            EXPECT_TRUE(res->body == k.body);
        }
    }
    ASSERT_EQ(upload("zero.bin", "")->status, 200);
    auto zero = c->Get("/api/worker/object/zero.bin?bucket=tessellarium", {{"Range", "bytes=0-0"}});
    EXPECT_EQ(zero->status, 400);
    auto head = c->Head("/api/worker/object/probe.bin?bucket=tessellarium");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
}

TEST_F(ObjectsTest, MultipartOfThreePartsCompletesWithTheCombinedETag)
{
    auto created = daemon_->post("/api/bus/multipart/create",
                                 Json{{"bucket", "tessellarium"}, {"key", "/big/file.bin"}});
    ASSERT_EQ(created->status, 200) << created->body;
    const std::string uploadId = Json::parse(created->body)["uploadID"];
    ASSERT_EQ(uploadId.size(), 64U);
    std::string whole;
    std::vector<std::string> etags;
    const std::size_t partSize = 8 * kMiB;
    for (int part = 1; part <= 3; ++part) {
        const std::string bytes = patternBytes(part == 3 ? 3 * kMiB + 5 : partSize, 100 + part);
        whole += bytes;
        auto res = daemon_->putBytes("/api/worker/multipart/%2Fbig%2Ffile.bin?bucket=tessellarium&uploadid=" +
                                         uploadId + "&partnumber=" + std::to_string(part) +
                                         "&encryptionoffset=" + std::to_string((part - 1) * partSize),
                                     bytes);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->get_header_value("ETag"),
                  "\"" + tess::crypto::lowerHex(tess::crypto::md5(bytes)) + "\"");
        etags.push_back(tess::crypto::lowerHex(tess::crypto::md5(bytes)));
    }
    auto parts = daemon_->post(
        "/api/bus/multipart/listparts",
        Json{{"bucket", "tessellarium"}, {"key", "/big/file.bin"}, {"uploadID", uploadId}, {"limit", 2}});
    const Json page = Json::parse(parts->body);
    EXPECT_TRUE(page["hasMore"].get<bool>());
    EXPECT_EQ(page["nextMarker"], 2);
    EXPECT_EQ(page["parts"].size(), 2U);
    EXPECT_EQ(daemon_->getJson("/api/bus/stats/objects?bucket=tessellarium")["numUnfinishedObjects"], 1);

    Json complete = {{"bucket", "tessellarium"},
                     {"key", "/big/file.bin"},
                     {"uploadID", uploadId},
                     {"parts", Json::array()}};
    for (int part = 1; part <= 3; ++part)
        complete["parts"].push_back(Json{{"partNumber", part}, {"eTag", "\"" + etags[part - 1] + "\""}});
    auto done = daemon_->post("/api/bus/multipart/complete", complete);
    ASSERT_EQ(done->status, 200) << done->body;
    const std::string etag = Json::parse(done->body)["eTag"];
    EXPECT_EQ(etag, tess::crypto::lowerHex(blake2b256(etags[0] + etags[1] + etags[2])));
    // The bus record, the worker's ETag header and the completion agree.
    EXPECT_EQ(daemon_->getJson("/api/bus/object/big/file.bin?bucket=tessellarium&onlymetadata=true")["eTag"],
              etag);
    auto probe = daemon_->client()->Get("/api/worker/object/big/file.bin?bucket=tessellarium",
                                        {{"Range", "bytes=0-0"}});
    EXPECT_EQ(probe->get_header_value("ETag"), "\"" + etag + "\"");
    EXPECT_TRUE(download("big/file.bin") == whole);
    EXPECT_EQ(daemon_->getJson("/api/bus/stats/objects?bucket=tessellarium")["numUnfinishedObjects"], 0);
}

// The object is made of exactly those parts a completion lists, each with the ETag it was stored with;
// a listed part that is missing or carries another ETag refuses the completion and leaves the upload.
TEST_F(ObjectsTest, MultipartCompletionTakesExactlyTheListedParts)
{
    auto created =
        daemon_->post("/api/bus/multipart/create", Json{{"bucket", "tessellarium"}, {"key", "/chosen.bin"}});
    ASSERT_EQ(created->status, 200) << created->body;
    const std::string uploadId = Json::parse(created->body)["uploadID"];
    std::vector<std::string> parts;
    std::vector<std::string> etags;
    // Parts 2 and 3 are both encrypted for the place after part 1 (1001 bytes): either may follow it.
    for (int part = 1; part <= 3; ++part) {
        parts.push_back(patternBytes(1000 + static_cast<std::size_t>(part), 40 + part));
        etags.push_back(tess::crypto::lowerHex(tess::crypto::md5(parts.back())));
        auto res = daemon_->putBytes(
            "/api/worker/multipart/%2Fchosen.bin?bucket=tessellarium&uploadid=" + uploadId +
                "&partnumber=" + std::to_string(part) + "&encryptionoffset=" + (part == 1 ? "0" : "1001"),
            parts.back());
        ASSERT_EQ(res->status, 200) << res->body;
    }
    auto completion = [&](const std::vector<std::pair<int, std::string>>& listed) {
        Json body = {{"bucket", "tessellarium"},
                     {"key", "/chosen.bin"},
                     {"uploadID", uploadId},
                     {"parts", Json::array()}};
        for (const auto& [number, etag] : listed)
            body["parts"].push_back(Json{{"partNumber", number}, {"eTag", etag}});
        return body;
    };
    struct Refused {
        const char* name;
        std::vector<std::pair<int, std::string>> listed;
    };
    const std::vector<Refused> refused = {
        {"a part never uploaded", {{1, etags[0]}, {4, etags[2]}}},
        {"a wrong ETag", {{1, etags[0]}, {2, etags[0]}}},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        auto res = daemon_->post("/api/bus/multipart/complete", completion(c.listed));
        EXPECT_EQ(res->status, 500);
        EXPECT_NE(res->body.find("multipart upload part not found"), std::string::npos) << res->body;
    }
    EXPECT_EQ(daemon_->get("/api/bus/object/chosen.bin?bucket=tessellarium")->status, 404);
    // Parts 1 and 3 (quoted, as the worker's header gives them), not part 2.
    auto done = daemon_->post("/api/bus/multipart/complete",
                              completion({{1, "\"" + etags[0] + "\""}, {3, "\"" + etags[2] + "\""}}));
    ASSERT_EQ(done->status, 200) << done->body;
    EXPECT_EQ(Json::parse(done->body)["eTag"], tess::crypto::lowerHex(blake2b256(etags[0] + etags[2])));
    EXPECT_TRUE(download("chosen.bin") == parts[0] + parts[2]);
    EXPECT_EQ(daemon_->getJson("/api/bus/object/chosen.bin?bucket=tessellarium&onlymetadata=true")["size"],
              parts[0].size() + parts[2].size());
}

TEST_F(ObjectsTest, ListingOfManyKeysPagesWithMarker)
{
    auto c = daemon_->client();
    for (int i = 0; i < 250; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "list/k%05d", i);
        auto res = c->Put(std::string("/api/worker/object/") + key + "?bucket=tessellarium", "",
                          "application/octet-stream");
        ASSERT_TRUE(res && res->status == 200) << key;
    }
    std::vector<std::string> keys;
    std::string marker;
    int pages = 0;
    for (;;) {
        std::string path = "/api/bus/objects/list/?bucket=tessellarium&limit=100";
        if (!marker.empty())
            path += "&marker=" + httplib::detail::encode_query_param(marker);
        const Json page = daemon_->getJson(path);
        ++pages;
        for (const auto& o : page["objects"])
            keys.push_back(o["key"]);
        if (!page["hasMore"].get<bool>()) {
            EXPECT_EQ(page["nextMarker"], "");
            break;
        }
        marker = page["nextMarker"];
        EXPECT_EQ(marker, keys.back());
    }
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(keys.size(), 250U);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 250U);
    EXPECT_EQ(keys.front(), "/list/k00000");
    // A prefix that matches nothing lists nothing (upstream writes null here).
    EXPECT_TRUE(daemon_->getJson("/api/bus/objects/none/?bucket=tessellarium")["objects"].is_null());

    // A listing is written as text straight from the rows: each answer is exactly the daemon's usual form
    // of the JSON it holds, a key with characters to escape and every field of an object included.
    const std::string odd = "list/\u00e9 \"quoted\"\t.txt";
    auto put = c->Put("/api/worker/object/list/%C3%A9%20%22quoted%22%09.txt?bucket=tessellarium", "text",
                      "application/octet-stream");
    ASSERT_TRUE(put && put->status == 200);
    // A record without an ETag or a type: its listing leaves both members out, and its neighbours'
    // layout stays that of the tree.
    const Json bare = {
        {"bucket", "tessellarium"}, {"eTag", ""}, {"mimeType", ""}, {"object", Json::object()}};
    auto record = c->Put("/api/bus/object/list/zz-bare?bucket=tessellarium", bare.dump(), "application/json");
    ASSERT_TRUE(record && record->status == 200) << (record ? record->body : "");
    for (const char* route :
         {"/api/bus/objects/list/?bucket=tessellarium&limit=2&sortdir=desc",
          "/api/bus/objects/list/?bucket=tessellarium&limit=3&sortdir=desc",
          "/api/bus/objects/list/zz?bucket=tessellarium", "/api/bus/objects/none/?bucket=tessellarium"}) {
        SCOPED_TRACE(route);
        auto answer = c->Get(route);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, Json::parse(answer->body).dump(2) + "\n");
    }
    const Json bareListing = daemon_->getJson("/api/bus/objects/list/zz?bucket=tessellarium");
    ASSERT_EQ(bareListing["objects"].size(), 1U) << bareListing.dump();
    EXPECT_FALSE(bareListing["objects"][0].contains("eTag"));
    EXPECT_FALSE(bareListing["objects"][0].contains("mimeType"));
    EXPECT_EQ(bareListing["objects"][0]["key"], "/list/zz-bare");
    const Json newest = daemon_->getJson("/api/bus/objects/list/?bucket=tessellarium&limit=1&sortdir=desc");
    ASSERT_EQ(newest["objects"].size(), 1U) << newest.dump();
    const Json& object = newest["objects"][0];
    EXPECT_EQ(object["key"], "/" + odd);
    EXPECT_EQ(object["bucket"], "tessellarium");
    EXPECT_EQ(object["size"], 4);
    EXPECT_EQ(object["eTag"], tess::crypto::lowerHex(tess::crypto::md5("text")));
    EXPECT_EQ(object["health"], 1.0);
    EXPECT_FALSE(object["mimeType"].get<std::string>().empty());
    EXPECT_TRUE(object["modTime"].is_string());
    EXPECT_TRUE(newest["hasMore"].get<bool>());
    EXPECT_EQ(newest["nextMarker"], "/" + odd);
}

// A prefix lists the keys that start with it and no other, at the edges of its range of keys too: a key
// whose next character sorts right after the prefix's last one ("/a0" beside "/a/"), the prefix itself,
// keys of several bytes a character, and a prefix that ends inside such a character.
TEST_F(ObjectsTest, PrefixesListExactlyTheKeysThatStartWithThem)
{
    ASSERT_EQ(daemon_->post("/api/bus/buckets", Json{{"name", "other-bucket"}})->status, 200);
    const std::vector<std::pair<std::string, std::string>> keys = {{"a", "a"},
                                                                   {"a/b", "a/b"},
                                                                   {"a0", "a0"},
                                                                   {"ab", "ab"},
                                                                   {"b", "b"},
                                                                   {"%C3%A9/x", "\u00e9/x"},
                                                                   {"%C3%A9a", "\u00e9a"},
                                                                   {"%C3%A8", "\u00e8"},
                                                                   {"%7F%7F", "\x7f\x7f"},
                                                                   {"%7F%C2%80", "\x7f\u0080"}};
    for (const auto& [encoded, key] : keys)
        for (const char* bucket : {"tessellarium", "other-bucket"})
            ASSERT_EQ(daemon_->putBytes("/api/worker/object/" + encoded + "?bucket=" + bucket, key)->status,
                      200)
                << key;
    struct Case {
        const char* prefix; // as the route takes it, percent-encoded
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"a", {"/a", "/a/b", "/a0", "/ab"}},
        {"a/", {"/a/b"}},
        {"a0", {"/a0"}},
        {"%C3%A9", {"/\u00e9/x", "/\u00e9a"}},
        {"%C3", {}},
        {"%7F", {"/\x7f\x7f", "/\x7f\u0080"}},
        {"%7F%7F", {"/\x7f\x7f"}},
        {"c", {}},
    };
    for (const Case& c : cases) {
        for (const char* bucket : {"tessellarium", ""}) {
            SCOPED_TRACE(std::string(c.prefix) + " in bucket '" + bucket + "'");
            const Json page =
                daemon_->getJson(std::string("/api/bus/objects/") + c.prefix + "?bucket=" + bucket);
            std::vector<std::string> listed;
            for (const auto& o : page["objects"])
                if (o["bucket"] == "tessellarium")
                    listed.push_back(o["key"]);
            EXPECT_EQ(listed, c.listed);
            // Every bucket's listing names each key once per bucket.
            EXPECT_EQ(page["objects"].is_null() ? 0U : page["objects"].size(),
                      c.listed.size() * (*bucket ? 1 : 2));
        }
    }
}

// A marker pages within a prefix's range from wherever it lies: before the range, at its first key, on
// the prefix itself, inside it, at the key just past it and beyond it, in both orders, in one bucket
// and across buckets. The statement takes the tighter of the marker and the prefix's edge as its
// bound, and each choice lists exactly what both together do.
TEST_F(ObjectsTest, MarkersAnywhereAroundAPrefixListWhatFollowsThemWithinIt)
{
    ASSERT_EQ(daemon_->post("/api/bus/buckets", Json{{"name", "other-bucket"}})->status, 200);
    for (const char* key : {"a", "a/b", "a0", "ab", "b", "_"})
        for (const char* bucket : {"tessellarium", "other-bucket"})
            ASSERT_EQ(daemon_->putBytes(std::string("/api/worker/object/") + key + "?bucket=" + bucket, key)->status,
                      200)
                << key;
    struct Case {
        const char* query; // after the prefix "a"
        std::vector<std::string> listed;
        bool hasMore;
    };
    const Case cases[] = {
        {"marker=/", {"/a", "/a/b", "/a0", "/ab"}, false},
        {"marker=/_", {"/a", "/a/b", "/a0", "/ab"}, false},
        {"marker=/a", {"/a/b", "/a0", "/ab"}, false},
        {"marker=/a/", {"/a/b", "/a0", "/ab"}, false},
        {"marker=/a/b", {"/a0", "/ab"}, false},
        {"marker=/a/b&limit=1", {"/a0"}, true},
        {"marker=/ab", {}, false},
        {"marker=/b", {}, false},
        {"marker=/c", {}, false},
        {"marker=/c&sortdir=desc", {"/ab", "/a0", "/a/b", "/a"}, false},
        {"marker=/b&sortdir=desc", {"/ab", "/a0", "/a/b", "/a"}, false},
        {"marker=/ab&sortdir=desc", {"/a0", "/a/b", "/a"}, false},
        {"marker=/ab&sortdir=desc&limit=2", {"/a0", "/a/b"}, true},
        {"marker=/a0&sortdir=desc", {"/a/b", "/a"}, false},
        {"marker=/a&sortdir=desc", {}, false},
        {"marker=/_&sortdir=desc", {}, false},
    };
    for (const Case& c : cases) {
        for (const char* bucket : {"tessellarium", ""}) {
            SCOPED_TRACE(std::string(c.query) + " in bucket '" + bucket + "'");
            const Json page =
                daemon_->getJson(std::string("/api/bus/objects/a?bucket=") + bucket + "&" + c.query);
            std::vector<std::string> listed;
            for (const auto& o : page["objects"])
                if (o["bucket"] == "tessellarium")
                    listed.push_back(o["key"]);
            if (*bucket) {
                EXPECT_EQ(listed, c.listed);
                EXPECT_EQ(page["hasMore"], c.hasMore);
            } else if (!page["hasMore"].get<bool>()) {
                // Across buckets each key comes once per bucket; a limited page counts objects, not keys.
                EXPECT_EQ(listed, c.listed);
                EXPECT_EQ(page["objects"].is_null() ? 0U : page["objects"].size(), 2 * c.listed.size());
            }
            if (c.listed.empty()) {
                EXPECT_TRUE(page["objects"].is_null()) << page.dump();
            }
        }
    }
}

// A listing of one bucket and one of every bucket name the same objects the same way: keys in order,
// and objects of one key in order of their buckets' names.
TEST_F(ObjectsTest, ListingsOfOneBucketAndOfAllBucketsAgree)
{
    ASSERT_EQ(daemon_->post("/api/bus/buckets", Json{{"name", "other-bucket"}})->status, 200);
    for (const auto& [bucket, key] :
         std::vector<std::pair<std::string, std::string>>{{"tessellarium", "shared/a"},
                                                          {"other-bucket", "shared/a"},
                                                          {"tessellarium", "shared/b"},
                                                          {"other-bucket", "shared/c"},
                                                          {"tessellarium", "elsewhere"}}) {
        auto res =
            daemon_->putBytes("/api/worker/object/" + key + "?bucket=" + bucket, key + " in " + bucket);
        ASSERT_TRUE(res && res->status == 200) << bucket << " " << key;
    }
    struct Case {
        const char* query;
        std::vector<std::string> listed; // "bucket key"
        bool hasMore;
    };
    const Case cases[] = {
        {"bucket=tessellarium", {"tessellarium /shared/a", "tessellarium /shared/b"}, false},
        {"bucket=other-bucket", {"other-bucket /shared/a", "other-bucket /shared/c"}, false},
        {"",
         {"other-bucket /shared/a", "tessellarium /shared/a", "tessellarium /shared/b",
          "other-bucket /shared/c"},
         false},
        {"sortdir=desc",
         {"other-bucket /shared/c", "tessellarium /shared/b", "tessellarium /shared/a",
          "other-bucket /shared/a"},
         false},
        {"limit=1", {"other-bucket /shared/a"}, true},
        {"bucket=tessellarium&sortdir=desc&marker=/shared/b", {"tessellarium /shared/a"}, false},
        {"bucket=other-bucket&limit=1&marker=/shared/a", {"other-bucket /shared/c"}, false},
        {"bucket=tessellarium&substring=b", {"tessellarium /shared/b"}, false},
        {"bucket=missing-bucket", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Json page = daemon_->getJson(std::string("/api/bus/objects/shared/?") + c.query);
        std::vector<std::string> listed;
        if (c.listed.empty())
            EXPECT_TRUE(page["objects"].is_null()) << page.dump();
        else
            for (const auto& o : page["objects"])
                listed.push_back(o["bucket"].get<std::string>() + " " + o["key"].get<std::string>());
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(page["hasMore"], c.hasMore);
    }
}

// The sectors a bucket's statistics count are those of the slabs its stored objects use: not another
// bucket's, not an unfinished multipart upload's, and not those whose object a sqlite3 session deleted
// without the cascade (its slices stay behind, pointing at no object).
TEST_F(ObjectsTest, SectorTotalsCountTheSlabsOfTheBucketsStoredObjects)
{
    ASSERT_EQ(
        daemon_
            ->put("/api/bus/settings/upload", Json{{"packing", {{"enabled", false}}},
                                                   {"redundancy", {{"minShards", 1}, {"totalShards", 2}}}})
            ->status,
        200);
    ASSERT_EQ(daemon_->post("/api/bus/buckets", Json{{"name", "other-bucket"}})->status, 200);
    // Without packing each object's tail is a padded slab of its own: one data and one parity sector.
    constexpr std::int64_t kSlab = 2 * 4 * static_cast<std::int64_t>(kMiB);
    ASSERT_EQ(upload("kept.bin", "five!")->status, 200);
    ASSERT_EQ(upload("orphaned.bin", patternBytes(4 * kMiB + 1, 7))->status, 200); // two slabs
    ASSERT_EQ(daemon_->putBytes("/api/worker/object/other.bin?bucket=other-bucket", "other")->status, 200);
    auto created = daemon_->post("/api/bus/multipart/create",
                                 Json{{"bucket", "tessellarium"}, {"key", "/unfinished.bin"}});
    ASSERT_EQ(created->status, 200) << created->body;
    const std::string uploadId = Json::parse(created->body)["uploadID"];
    ASSERT_EQ(daemon_
                  ->putBytes("/api/worker/multipart/unfinished.bin?bucket=tessellarium&uploadid=" + uploadId +
                                 "&partnumber=1&encryptionoffset=0",
                             "a part")
                  ->status,
              200);

    struct Case {
        const char* bucket;
        std::int64_t before;
        std::int64_t after;
    };
    const Case cases[] = {
        {"tessellarium", 3 * kSlab, 1 * kSlab},
        {"other-bucket", 1 * kSlab, 1 * kSlab},
        {"", 4 * kSlab, 2 * kSlab},
    };
    auto sectors = [&](const char* bucket) {
        return daemon_->getJson(std::string("/api/bus/stats/objects?bucket=") + bucket)["totalSectorsSize"]
            .get<std::int64_t>();
    };
    for (const Case& c : cases)
        EXPECT_EQ(sectors(c.bucket), c.before) << c.bucket;

    ASSERT_EQ(daemon_->terminate(), 0);
    daemon_.reset();
    {
        Database db(DaemonProcess::Settings::in(dir_.path()).dataDirectory / "db" / "db.sqlite");
        db.execScript("PRAGMA foreign_keys = OFF; DELETE FROM objects WHERE object_id = '/orphaned.bin';");
        ASSERT_EQ(db.q("SELECT COUNT(*) FROM slices WHERE db_object_id NOT IN (SELECT id FROM objects)")
                      .front()[0]
                      .asInt(),
                  2);
    }
    daemon_ = std::make_unique<DaemonProcess>(DaemonProcess::Settings::in(dir_.path()));
    for (const Case& c : cases)
        EXPECT_EQ(sectors(c.bucket), c.after) << c.bucket;
}

TEST_F(ObjectsTest, RenameDeleteAndStats)
{
    ASSERT_EQ(upload("manifests/m1.json", "one")->status, 200);
    ASSERT_EQ(upload("manifests/m2.json", "two!")->status, 200);
    const Json before =
        daemon_->getJson("/api/bus/object/manifests/m1.json?bucket=tessellarium&onlymetadata=true");
    struct Case {
        Json body;
        int status;
        std::string phrase;
    };
    const std::vector<Case> cases = {
        {{{"bucket", "tessellarium"},
          {"force", false},
          {"from", "/manifests/m1.json"},
          {"to", "/manifests/m2.json"},
          {"mode", "single"}},
         500,
         "object already exists"},
        {{{"bucket", "tessellarium"}, {"force", false}, {"from", "/nope"}, {"to", "/x"}, {"mode", "single"}},
         500,
         "object not found"},
        {{{"bucket", "tessellarium"}, {"force", false}, {"from", "/a/"}, {"to", "/b"}, {"mode", "single"}},
         400,
         ""},
        {{{"bucket", "tessellarium"}, {"force", false}, {"from", "/a"}, {"to", "/b"}, {"mode", "other"}},
         400,
         "invalid mode"},
        {{{"force", false}, {"from", "/a"}, {"to", "/b"}, {"mode", "single"}}, 400, ""},
        {{{"bucket", "tessellarium"},
          {"force", false},
          {"from", "/manifests/m1.json"},
          {"to", "/manifests/m3.json"},
          {"mode", "single"}},
         200,
         ""},
    };
    for (const Case& k : cases) {
        auto res = daemon_->post("/api/bus/objects/rename", k.body);
        EXPECT_EQ(res->status, k.status) << k.body.dump() << " " << res->body;
        EXPECT_NE(res->body.find(k.phrase), std::string::npos) << res->body;
    }
    const Json after =
        daemon_->getJson("/api/bus/object/manifests/m3.json?bucket=tessellarium&onlymetadata=true");
    EXPECT_EQ(after["modTime"], before["modTime"]);
    EXPECT_EQ(after["eTag"], before["eTag"]);
    EXPECT_EQ(download("manifests/m3.json"), "one");
    EXPECT_EQ(daemon_->get("/api/bus/object/manifests/m1.json?bucket=tessellarium")->status, 404);

    Json stats = daemon_->getJson("/api/bus/stats/objects?bucket=tessellarium");
    EXPECT_EQ(stats["numObjects"], 2);
    EXPECT_EQ(stats["totalObjectsSize"], 7);
    EXPECT_EQ(stats["minHealth"], 1);
    auto removed = daemon_->del("/api/worker/object/manifests/m3.json?bucket=tessellarium");
    EXPECT_EQ(removed->status, 200);
    EXPECT_EQ(daemon_->del("/api/worker/object/manifests/m3.json?bucket=tessellarium")->status, 404);
    stats = daemon_->getJson("/api/bus/stats/objects?bucket=tessellarium");
    EXPECT_EQ(stats["numObjects"], 1);
    EXPECT_EQ(stats["totalObjectsSize"], 4);
    EXPECT_EQ(daemon_->get("/api/bus/stats/objects?bucket=nope")->status, 500);
}

// The statistics count the objects as they are after every kind of change, per bucket and over all of
// them, read after each change and again without one in between (where totals kept from the last read
// could go stale): added, replaced by a larger or smaller version, renamed, moved over another one,
// removed, and added again after removals.
TEST_F(ObjectsTest, ObjectStatisticsFollowEveryChangeToTheObjects)
{
    ASSERT_EQ(daemon_->post("/api/bus/buckets", Json{{"name", "elsewhere"}})->status, 200);
    auto put = [&](const std::string& bucket, const std::string& key, std::size_t size) {
        auto res =
            daemon_->putBytes("/api/worker/object/" + key + "?bucket=" + bucket, std::string(size, 'x'));
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    };
    auto rename = [&](const std::string& from, const std::string& to) {
        auto res = daemon_->post(
            "/api/bus/objects/rename",
            Json{
                {"bucket", "tessellarium"}, {"force", true}, {"from", from}, {"to", to}, {"mode", "single"}});
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    };
    auto remove = [&](const std::string& key) {
        ASSERT_EQ(daemon_->del("/api/worker/object/" + key + "?bucket=tessellarium")->status, 200);
    };
    struct Step {
        const char* change;
        std::function<void()> apply;
        // Objects and bytes of "tessellarium", then of "elsewhere".
        int objects;
        int bytes;
        int otherObjects;
        int otherBytes;
    };
    const std::vector<Step> steps = {
        {"nothing yet", [] {}, 0, 0, 0, 0},
        {"one added", [&] { put("tessellarium", "a", 10); }, 1, 10, 0, 0},
        {"two more, one elsewhere", [&] { put("tessellarium", "b", 20), put("elsewhere", "c", 5); }, 2, 30, 1,
         5},
        {"no change", [] {}, 2, 30, 1, 5},
        {"replaced by a larger one", [&] { put("tessellarium", "a", 40); }, 2, 60, 1, 5},
        {"replaced by a smaller one", [&] { put("tessellarium", "b", 1); }, 2, 41, 1, 5},
        {"renamed", [&] { rename("/a", "/d"); }, 2, 41, 1, 5},
        {"moved over another", [&] { rename("/d", "/b"); }, 1, 40, 1, 5},
        {"removed", [&] { remove("b"); }, 0, 0, 1, 5},
        {"no change after the removal", [] {}, 0, 0, 1, 5},
        {"added after removals", [&] { put("tessellarium", "e", 7), put("tessellarium", "f", 8); }, 2, 15, 1,
         5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        const Json mine = daemon_->getJson("/api/bus/stats/objects?bucket=tessellarium");
        const Json other = daemon_->getJson("/api/bus/stats/objects?bucket=elsewhere");
        const Json all = daemon_->getJson("/api/bus/stats/objects");
        EXPECT_EQ(mine["numObjects"], step.objects);
        EXPECT_EQ(mine["totalObjectsSize"], step.bytes);
        EXPECT_EQ(other["numObjects"], step.otherObjects);
        EXPECT_EQ(other["totalObjectsSize"], step.otherBytes);
        EXPECT_EQ(all["numObjects"], step.objects + step.otherObjects);
        EXPECT_EQ(all["totalObjectsSize"], step.bytes + step.otherBytes);
        EXPECT_EQ(all["minHealth"], 1);
    }
}

} // namespace

namespace {

// The record a program reads back right after each PUT is the one the database holds: the same text
// as a read of the stored rows gives, and, after any change to the object, what that change left.
TEST_F(ObjectsTest, AReadBackRightAfterAPutAnswersWhatTheDatabaseHolds)
{
    const std::string metadataRoute = "?bucket=tessellarium&onlymetadata=true";
    httplib::Client client("127.0.0.1", daemon_->port());
    const httplib::Headers headers{{"Authorization", "Basic OnRlc3QtcGFzc3dvcmQ="},
                                   {"X-Sia-Meta-Zeta", "last"},
                                   {"X-Sia-Meta-Alpha", "first"}};
    // No MIME type given: the daemon sniffs one, which the answer names.
    auto put = client.Put("/api/worker/object/read-back/notes.txt?bucket=tessellarium", headers,
                          std::string("plain text"), "application/octet-stream");
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    const auto first = daemon_->get("/api/bus/object/read-back/notes.txt" + metadataRoute);
    ASSERT_TRUE(first && first->status == 200);
    // Another object stored: the first one's record now comes from its rows.
    ASSERT_EQ(upload("read-back/other.bin", "other bytes")->status, 200);
    const auto fromRows = daemon_->get("/api/bus/object/read-back/notes.txt" + metadataRoute);
    ASSERT_TRUE(fromRows && fromRows->status == 200);
    EXPECT_EQ(first->body, fromRows->body);
    const Json record = Json::parse(first->body);
    EXPECT_EQ(record["metadata"], (Json{{"alpha", "first"}, {"zeta", "last"}}));
    EXPECT_EQ(record["mimeType"], "text/plain; charset=utf-8");
    EXPECT_EQ(record["size"], 10);

    ASSERT_EQ(daemon_->post("/api/bus/buckets", Json{{"name", "elsewhere"}})->status, 200);
    struct Change {
        const char* what;
        std::function<void()> apply;
        const char* read; // the record read after the change
        int status;
        std::int64_t size; // when found
    };
    const Change changes[] = {
        {"nothing: the same key in another bucket", [] {},
         "/api/bus/object/read-back/k?bucket=elsewhere&onlymetadata=true", 404, 0},
        {"stored again with other bytes",
         [&] { ASSERT_EQ(upload("read-back/k", "longer bytes")->status, 200); },
         "/api/bus/object/read-back/k?bucket=tessellarium&onlymetadata=true", 200, 12},
        {"deleted",
         [&] { ASSERT_EQ(daemon_->del("/api/worker/object/read-back/k?bucket=tessellarium")->status, 200); },
         "/api/bus/object/read-back/k?bucket=tessellarium&onlymetadata=true", 404, 0},
        {"renamed",
         [&] {
             ASSERT_EQ(upload("read-back/k", "bytes")->status, 200);
             ASSERT_EQ(daemon_
                           ->post("/api/bus/objects/rename", Json{{"bucket", "tessellarium"},
                                                                  {"force", false},
                                                                  {"from", "/read-back/k"},
                                                                  {"to", "/read-back/moved"},
                                                                  {"mode", "single"}})
                           ->status,
                       200);
         },
         "/api/bus/object/read-back/k?bucket=tessellarium&onlymetadata=true", 404, 0},
        {"the renamed record", [] {}, "/api/bus/object/read-back/moved?bucket=tessellarium&onlymetadata=true",
         200, 5},
    };
    ASSERT_EQ(upload("read-back/k", "bytes")->status, 200);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.apply();
        const auto res = daemon_->get(change.read);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, change.status) << res->body;
        if (change.status == 200) {
            EXPECT_EQ(Json::parse(res->body)["size"], change.size);
        }
    }
}

} // namespace
