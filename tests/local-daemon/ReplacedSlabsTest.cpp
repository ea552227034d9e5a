#include "DaemonTestSupport.h"

#include "local-daemon/DaemonDatabase.h"

#include <gtest/gtest.h>

using namespace tess::localdaemon;
using namespace tess::localdaemon::test;

// An upload that replaces an object removes the slab the old version leaves without slices, in its own
// commit; an upload under a new key removes none.
TEST(ReplacedSlabs, AReplacedVersionsSlabGoesAndNewKeysKeepEveryOther)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    // Without packing every small upload is one padded slab of its own.
    auto res = daemon.put("/api/bus/settings/upload",
                          Json{{"packing", {{"enabled", false}, {"slabBufferMaxSizeSoft", 0}}},
                               {"redundancy", {{"minShards", 1}, {"totalShards", 2}}}});
    ASSERT_EQ(res->status, 200) << res->body;
    Database db(dir.path() / "data" / "db" / "db.sqlite");
    auto slabs = [&] { return db.one("SELECT COUNT(*) FROM slabs")->at(0).asInt(); };
    auto put = [&](const std::string& key, const std::string& bytes) {
        auto answer = daemon.putBytes("/api/worker/object/" + key + "?bucket=tessellarium", bytes);
        ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    };
    put("a", "first a");
    put("b", "only b");
    ASSERT_EQ(slabs(), 2);

    put("a", "second a");
    EXPECT_EQ(slabs(), 2);
    put("c", "new c");
    EXPECT_EQ(slabs(), 3);
    EXPECT_EQ(daemon.get("/api/worker/object/a?bucket=tessellarium")->body, "second a");
    EXPECT_EQ(daemon.get("/api/worker/object/b?bucket=tessellarium")->body, "only b");
}
