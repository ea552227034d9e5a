#include "DaemonTestSupport.h"

#include <functional>
#include <gtest/gtest.h>

using namespace tess::localdaemon::test;

namespace {

// An upload's checks before its body (the bucket, the upload settings, enough usable contracts) are
// kept between uploads: every change of what they read must reach the next upload at once.
TEST(UploadChecks, EveryChangeOfWhatAnUploadChecksReachesTheNextUpload)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    ASSERT_EQ(daemon.post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
    daemon.prepareForUploads();
    const Json contracts = daemon.getJson("/api/bus/contracts");
    ASSERT_EQ(contracts.size(), 50u);
    Json narrowUploads = daemon.getJson("/api/bus/settings/upload");
    narrowUploads["redundancy"] = Json{{"minShards", 2}, {"totalShards", 6}};

    // Each change touches one of the tables the checks read, and nothing else they read.
    struct Step {
        const char* change;
        std::function<void()> apply;
        std::string query;
        int status;
        std::string body; // part of the answer's body
    };
    const Step steps[] = {
        {"a bucket that does not exist yet", [] {}, "bucket=later", 404, "bucket not found"},
        {"the bucket is made",
         [&] { ASSERT_EQ(daemon.post("/api/bus/buckets", Json{{"name", "later"}})->status, 200); },
         "bucket=later", 200, ""},
        {"as many shards as usable contracts", [] {}, "bucket=later&minshards=10&totalshards=50", 200, ""},
        {"one host asks more than the gouging settings allow",
         [&] {
             const Json price{{"hostKey", contracts[0]["hostKey"]}, {"storagePrice", "10000000000000"}};
             ASSERT_EQ(daemon.post("/api/test/hosts", price)->status, 200);
         },
         "bucket=later&minshards=10&totalshards=50", 500, "have 49, need 50"},
        {"the upload settings ask for less redundancy",
         [&] { ASSERT_EQ(daemon.put("/api/bus/settings/upload", narrowUploads)->status, 200); }, "bucket=later",
         200, ""},
    };
    int uploaded = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        // Two uploads each: the second one finds whatever the first one left kept.
        for (int i = 0; i < 2; ++i) {
            const auto res = daemon.putBytes(
                "/api/worker/object/checks/" + std::to_string(uploaded++) + "?" + step.query, "abc");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, step.status) << res->body;
            EXPECT_NE(res->body.find(step.body), std::string::npos) << res->body;
        }
    }
    // The last uploads were packed with the redundancy the settings name now.
    bool narrowBuffer = false;
    for (const Json& buffer : daemon.getJson("/api/bus/slabbuffers"))
        narrowBuffer = narrowBuffer || buffer["filename"].get<std::string>().rfind("2-6-", 0) == 0;
    EXPECT_TRUE(narrowBuffer);
}

} // namespace
