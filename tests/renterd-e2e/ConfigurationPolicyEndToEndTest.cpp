/*
 * Runs single operations of the configuration policy against a live local daemon and checks both
 * ends: the settings read back over HTTP, and the activity log or live state on the service side.
 * Each test has to call startDaemon first, because the service, the store and the daemon do not
 * exist before it. Route hooks stand in for a daemon whose autopilot is slow to come up or never
 * does.
 */
#include "tests/renterd-e2e/ConfigurationPolicyEndToEndFixture.h"

#include <gtest/gtest.h>

using namespace tess;
using Preset = TessellariumRedundancyPreset;
using PolicyAgainstLocalDaemon = test::ConfigurationPolicyAgainstLocalDaemon;

namespace {

constexpr const char* kDaemonWebPage = "<!DOCTYPE html>\n<html><body>404 page not found</body></html>";

} // namespace

TEST_F(PolicyAgainstLocalDaemon, APresetChangeReachesTheDaemonsUploadSettings)
{
    startDaemon();
    // Maximum comes last because the stored setting checked after the loop has to name the preset
    // selected last.
    for (const auto preset : {Preset::balanced, Preset::saver, Preset::maximum}) {
        SCOPED_TRACE(std::string(rawValue(preset)));
        test::runSync(store->selectPreset(preset));
        EXPECT_FALSE(store->latestErrorDescription.get());
        const auto upload = daemon->getJson("/api/bus/settings/upload");
        EXPECT_EQ(upload["packing"]["enabled"], true);
        // This is 4 GiB, one more than an unsigned 32-bit integer holds, so the value has to stay
        // 64-bit all the way to the daemon.
        EXPECT_EQ(upload["packing"]["slabBufferMaxSizeSoft"], 4294967296LL);
        EXPECT_EQ(upload["redundancy"]["minShards"], 10);
        EXPECT_EQ(upload["redundancy"]["totalShards"], uploadRedundancy(preset).totalShards);
        // The log grows across the passes, so only its newest entry belongs to this preset.
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(logOf("Protection").back().message.rfind("Updated future Backup and Zira data protection to " +
                                                           redundancyPresetShape(preset) + ").",
                                                       0),
                  0u);
    }
    EXPECT_EQ(settings.string(TessellariumRedundancySettingsStore::kSettingsKey), "maximum");
}

TEST_F(PolicyAgainstLocalDaemon, PackingSwitchedOffForACampaignAndBackOn)
{
    startDaemon();
    // The service reads this flag through a callback, so flipping it after startDaemon still takes
    // effect at the next apply.
    suspended = true;
    test::runSync(policy().applyPreferredUploadPacking());
    EXPECT_EQ(daemon->getJson("/api/bus/settings/upload")["packing"]["enabled"], false);
    suspended = false;
    test::runSync(policy().applyPreferredUploadPacking());
    EXPECT_EQ(daemon->getJson("/api/bus/settings/upload")["packing"]["enabled"], true);
    const auto lines = logOf("renterd");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Applied upload mode 10-of-15 with packing off for the suspended campaign owner.");
    EXPECT_EQ(lines[1].message, "Applied upload mode 10-of-15 with packing on for new Backup and Zira data.");
}

TEST_F(PolicyAgainstLocalDaemon, TheAutopilotIsWokenAfterItsRouteWasNotServedYet)
{
    startDaemon();
    daemon->prepareForUploads();
    // The daemon's first answer to the trigger is its web page, as before the autopilot's routes are up.
    daemon->failRoute("POST", "/api/autopilot/trigger", 404, kDaemonWebPage, 1);
    test::runSync(policy().triggerAutopilot(configuration, apiPassword, true, false));
    // No hook left means the 404 was really served, so the trigger was sent and then tried again;
    // without this check a policy that sent nothing would pass too.
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);
    EXPECT_TRUE(log.empty());
}

TEST_F(PolicyAgainstLocalDaemon, ATriggerRouteThatNeverComesUpWithTheAutopilotOnIsOnlyNoted)
{
    startDaemon();
    daemon->prepareForUploads();
    daemon->failRoute("POST", "/api/autopilot/trigger", 404, kDaemonWebPage, -1);
    test::runSync(policy().triggerAutopilot(configuration, apiPassword, false, false));
    // The whole log is compared, so a second entry, or one of kind "error", would fail.
    EXPECT_EQ(log, (std::vector<test::LogEntry>{
                       {"renterd", "action",
                        "The optional autopilot wake route was temporarily unavailable; renterd remains "
                        "enabled and will continue through its autonomous heartbeat."}}));
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);
}

TEST_F(PolicyAgainstLocalDaemon, ADaemonWithoutItsAutopilotAnswersTheWebPageUntilTheWakeGivesUp)
{
    startDaemon(false);
    test::runSync(policy().triggerAutopilot(configuration, apiPassword, true, false));
    const auto lastError = service->liveState.get().lastErrorDescription;
    // Stops the test here when no error was recorded, since the lines below dereference the
    // optional.
    ASSERT_TRUE(lastError);
    EXPECT_EQ(lastError->rfind("Failed to wake renterd autopilot: ", 0), 0u);
    EXPECT_NE(lastError->find("404"), std::string::npos);
    EXPECT_EQ(logOf("renterd").back().kind, "error");
}
