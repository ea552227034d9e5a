/*
 * Drives a running daemon over HTTP and checks that its /api/test routes change how the ordinary
 * API routes answer. Each test first arms a hook with a POST, then calls the affected bus or
 * worker route and compares status and body. The fixture gives each test a new daemon on its own
 * temporary directory, so armed hooks and chain changes do not carry over. One test also reads the
 * daemon's SQLite file directly, and the last starts a second daemon with the hooks switched off.
 */
#include "DaemonTestSupport.h"

#include "local-daemon/DaemonDatabase.h"

#include <future>
#include <gtest/gtest.h>

using namespace tess::localdaemon;
using namespace tess::localdaemon::test;

namespace {

class TestHooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_ = std::make_unique<DaemonProcess>(DaemonProcess::Settings::in(dir_.path()));
    }

    // Members are destroyed in reverse order, so the daemon object goes before the directory that
    // holds its data. Keep this declaration order.
    TemporaryDirectory dir_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(TestHooksTest, FailHookAnswersTheChosenStatusForNCalls)
{
    auto res = daemon_->post("/api/test/routes", Json{{"method", "GET"},
                                                      {"path", "/api/bus/consensus/state"},
                                                      {"action", "fail"},
                                                      {"status", 500},
                                                      {"body", "database is locked"},
                                                      {"count", 2}});
    ASSERT_EQ(res->status, 200) << res->body;
    // The two calls here use up the count of 2, so the third call, after the loop, gets the
    // route's normal answer.
    for (int i = 0; i < 2; ++i) {
        auto failed = daemon_->get("/api/bus/consensus/state");
        EXPECT_EQ(failed->status, 500);
        // The hook's text was posted without a newline; the response carries one at its end.
        EXPECT_EQ(failed->body, "database is locked\n");
    }
    EXPECT_EQ(daemon_->get("/api/bus/consensus/state")->status, 200);
    // Other routes are untouched, and an upload that fails once leaves the next one intact.
    daemon_->prepareForUploads();
    // This rule names neither action nor count, and the results below show what that means: the
    // first PUT fails with 503 and the second succeeds. The path works as a prefix, since it also
    // catches a.bin beneath it.
    ASSERT_EQ(daemon_
                  ->post("/api/test/routes", Json{{"method", "PUT"},
                                                  {"path", "/api/worker/object/"},
                                                  {"status", 503},
                                                  {"body", "couldn't upload object: prices expired"}})
                  ->status,
              200);
    const std::string bytes = patternBytes(300000, 4);
    auto first = daemon_->putBytes("/api/worker/object/a.bin?bucket=tessellarium", bytes);
    EXPECT_EQ(first->status, 503);
    auto second = daemon_->putBytes("/api/worker/object/a.bin?bucket=tessellarium", bytes);
    EXPECT_EQ(second->status, 200) << second->body;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 bytes twice.
    EXPECT_TRUE(daemon_->get("/api/worker/object/a.bin?bucket=tessellarium")->body == bytes);
}

TEST_F(TestHooksTest, StalledCallWaitsUntilReleased)
{
    ASSERT_EQ(
        daemon_
            ->post(
                "/api/test/routes",
                Json{{"method", "GET"}, {"path", "/api/bus/slabbuffers"}, {"action", "stall"}, {"count", 1}})
            ->status,
        200);
    // The held request blocks its caller, so it needs a thread of its own while this one polls and
    // releases. A future from std::async also waits in its destructor, so the release has to be
    // posted before the scope ends.
    auto stalled = std::async(std::launch::async, [&] { return daemon_->get("/api/bus/slabbuffers"); });
    // The state route reports the call as held; poll it rather than sleeping.
    while (daemon_->getJson("/api/test/state")["stalledCalls"] != 1)
        std::this_thread::yield();
    // A zero wait only asks for the present state: timeout means the request is still unanswered.
    EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(daemon_->post("/api/test/release", Json::object())->status, 200);
    auto res = stalled.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(daemon_->getJson("/api/test/state")["stalledCalls"], 0);
}

TEST_F(TestHooksTest, AccountsCanBeMarkedForResyncAndHeld)
{
    daemon_->prepareForUploads();
    Json accounts = daemon_->getJson("/api/worker/accounts");
    // With an empty list the loops below would check nothing and still pass.
    ASSERT_FALSE(accounts.empty());
    ASSERT_EQ(daemon_->post("/api/test/accounts", Json{{"requiresSync", true}, {"hold", true}})->status, 200);
    accounts = daemon_->getJson("/api/worker/accounts");
    for (const auto& a : accounts) {
        EXPECT_TRUE(a["requiresSync"].get<bool>());
        EXPECT_EQ(a["owner"], "worker");
        EXPECT_EQ(a["id"].get<std::string>().size(), 64U);
    }
    // Resetting drift does not sync a held account.
    const std::string id = accounts[0]["id"];
    EXPECT_EQ(daemon_->post("/api/worker/account/" + id + "/resetdrift", Json::object())->status, 200);
    EXPECT_TRUE(daemon_->getJson("/api/worker/accounts")[0]["requiresSync"].get<bool>());
    // The account stayed marked after the drift reset, so it takes this call to clear the flag.
    ASSERT_EQ(daemon_->post("/api/test/accounts", Json{{"requiresSync", false}})->status, 200);
    for (const auto& a : daemon_->getJson("/api/worker/accounts"))
        EXPECT_FALSE(a["requiresSync"].get<bool>());
}

TEST_F(TestHooksTest, ChainAdvancesAndStaysInStepWithTheDatabaseCursor)
{
    const std::uint64_t before = daemon_->getJson("/api/bus/consensus/state")["blockHeight"];
    auto res = daemon_->post("/api/test/chain", Json{{"advance", 5}});
    ASSERT_EQ(res->status, 200);
    const Json state = Json::parse(res->body);
    EXPECT_EQ(state["blockHeight"], before + 5);
    EXPECT_TRUE(state["synced"].get<bool>());
    // Opened while the daemon is still running, so the row shows what it has already written. From
    // height 100, the API, this row and the upload parameters must all give 105.
    Database db(dir_.path() / "data" / "db" / "db.sqlite");
    const auto row = db.one("SELECT height, length(block_id) FROM consensus_infos WHERE id = 1");
    ASSERT_TRUE(row);
    EXPECT_EQ(static_cast<std::uint64_t>((*row)[0].asInt()), before + 5);
    EXPECT_EQ((*row)[1].asInt(), 32);
    EXPECT_EQ(daemon_->getJson("/api/bus/params/upload")["CurrentHeight"], before + 5);

    // An unsynced chain refuses uploads as the worker does.
    daemon_->prepareForUploads();
    // Uploads were prepared beforehand, so the 503 below comes from the sync state and not from
    // missing setup.
    ASSERT_EQ(daemon_->post("/api/test/chain", Json{{"synced", false}})->status, 200);
    EXPECT_FALSE(daemon_->getJson("/api/bus/consensus/state")["synced"].get<bool>());
    auto refused = daemon_->putBytes("/api/worker/object/x?bucket=tessellarium", "x");
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "consensus is not synced\n");
}

TEST_F(TestHooksTest, HookRoutesExistOnlyWithTheFlag)
{
    TemporaryDirectory other;
    // A separate directory keeps this daemon's data apart from the fixture's, which is already
    // running.
    DaemonProcess::Settings settings = DaemonProcess::Settings::in(other.path());
    settings.testHooks = false;
    DaemonProcess plain(settings);
    auto res = plain.post("/api/test/routes", Json{{"path", "/api/bus/state"}});
    EXPECT_EQ(res->status, 404);
    // Outside the API's routers the web interface answers with its HTML page.
    EXPECT_EQ(res->body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

} // namespace
