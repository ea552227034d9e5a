/*
 * Checks how a redundancy preset is looked up, stored, applied to the renterd upload settings and
 * reported, with a scripted HTTP server in place of the daemon. A test sets fixture switches such
 * as the freeze, the gate or daemonFails, drives the store through a choice, a reapply or a
 * reload, then looks at the settings, the published values, the log and the requests received. The
 * switches have to be set before the call under test, because the call's outcome depends on them.
 * The preset table is checked without the fixture.
 */
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/RenterdServiceDefaults.h"
#include "tests/renterd/RenterdConfigurationPolicyFixture.h"

#include <gtest/gtest.h>

using namespace tess;
using test::ConfigurationPolicyFixture;
using test::uploadSettingsBody;
using Preset = TessellariumRedundancyPreset;
using Store = TessellariumRedundancySettingsStore;

namespace {

// Tests read and write the stored value under this key directly, so renaming the key in the store
// without changing it here breaks them.
constexpr const char* kKey = "TessellariumRedundancyPreset.v1";

// Plays the daemon's settings endpoint with a memory of one update, so a read that follows a PUT
// sees what was put.
struct RedundancyStore : ConfigurationPolicyFixture {
    bool daemonFails = false;
    // Body of the last PUT that was accepted, and empty until there is one. Tests assert that it
    // is set before dereferencing it.
    std::optional<Json> lastUpdate;

    void SetUp() override
    {
        // The base setup goes first, so that the answer assigned below is the one left in place.
        ConfigurationPolicyFixture::SetUp();
        // The handler captures the fixture and looks at daemonFails on each request, so a test can
        // switch between failure and success halfway. The failure check comes first: a refused PUT
        // never reaches lastUpdate.
        answer = [this](const test::ScriptedHttpServer::Received& r) -> Answer {
            if (daemonFails)
                return {500, "database is locked"};
            if (r.target == "/api/bus/settings/upload" && r.method == "PUT") {
                lastUpdate = Json::parse(r.body);
                return {200, ""};
            }
            // This matches the target with any method, so it has to come after the PUT check, or
            // an update would be answered as a read and not be recorded.
            if (r.target == "/api/bus/settings/upload") {
                const auto& u = lastUpdate;
                return {200, u ? u->dump() : uploadSettingsBody(true, 10, 15)};
            }
            return {200, R"({"blockHeight":1,"lastBlockTime":"2025-01-01T00:00:00Z","synced":true})"};
        };
    }
    std::unique_ptr<Store> makeStore()
    {
        // The freeze is passed as a function, not as a value, so a store already built sees a
        // later change of the flag.
        return std::make_unique<Store>(
            settings, [this] { return freeze; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
    }
};

} // namespace

TEST(RedundancyPresets, TheTableGivesEachPresetItsFixedFigures)
{
    struct Row {
        Preset preset;
        const char* raw;
        const char* title;
        std::int64_t total;
        // In tenths, to stay an integer: 15 shards over 10 needed is 1.5, held as 15.
        std::int64_t factorTenths;
        std::int64_t hosts;
        std::uint64_t pruningBase;
        // The text ends before the closing parenthesis and is compared whole, so a shape that
        // included the parenthesis would fail.
        const char* shape;
    };
    const std::vector<Row> rows = {
        {Preset::saver, "saver", "1.5x Saver", 15, 15, 30, 251658240, "1.5x Saver (10-of-15"},
        {Preset::balanced, "balanced", "2x Balanced", 20, 20, 30, 335544320, "2x Balanced (10-of-20"},
        {Preset::maximum, "maximum", "3x Maximum", 30, 30, 35, 503316480, "3x Maximum (10-of-30"},
    };
    // An assertion, not an expectation, because the loop indexes the preset list by the row count
    // and must not run past a shorter list.
    ASSERT_EQ(kAllTessellariumRedundancyPresets.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(kAllTessellariumRedundancyPresets[i], row.preset);
        EXPECT_EQ(rawValue(row.preset), row.raw);
        EXPECT_EQ(redundancyPresetFromRawValue(row.raw), row.preset);
        EXPECT_EQ(redundancyPresetTitle(row.preset), row.title);
        EXPECT_EQ(uploadRedundancy(row.preset), (RenterdUploadRedundancySettings{10, row.total}));
        EXPECT_EQ(traitsOf(row.preset).storageFactorTenths, row.factorTenths);
        EXPECT_EQ(traitsOf(row.preset).requiredHealthyHostCount, row.hosts);
        EXPECT_EQ(traitsOf(row.preset).worthwhilePruningBaseThresholdBytes, row.pruningBase);
        EXPECT_EQ(redundancyPresetShape(row.preset), row.shape);
    }
    // The lookup is case-sensitive: "balanced" is a preset, "Balanced" gives none.
    EXPECT_FALSE(redundancyPresetFromRawValue("Balanced"));
    EXPECT_FALSE(redundancyPresetFromRawValue(""));
}

TEST_F(RedundancyStore, TheStoredValueDecidesThePresetAndOnlyAMissingKeyIsWritten)
{
    struct Case {
        const char* name;
        std::optional<plist::Value> stored;
        bool freezeActive;
        Preset expected;
        // An empty optional here means that the key must still be missing after the store is
        // built.
        std::optional<plist::Value> afterwards;
        bool deferred;
    };
    const std::vector<Case> cases = {
        {"balanced", plist::Value("balanced"), false, Preset::balanced, plist::Value("balanced"), false},
        {"maximum", plist::Value("maximum"), false, Preset::maximum, plist::Value("maximum"), false},
        {"capitalised", plist::Value("Balanced"), false, Preset::saver, plist::Value("Balanced"), false},
        {"number", plist::Value(std::int64_t(2)), false, Preset::saver, plist::Value(std::int64_t(2)), false},
        {"absent", std::nullopt, false, Preset::saver, plist::Value("saver"), false},
        {"absent under a freeze", std::nullopt, true, Preset::saver, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one settings object. Without this, the "absent" case would find the
        // number 2 left by the case before it.
        settings.values.erase(kKey);
        if (c.stored)
            settings.values.insert_or_assign(kKey, *c.stored);
        freeze = c.freezeActive;
        const auto made = makeStore();
        EXPECT_EQ(made->selectedPreset.get(), c.expected);
        // An unusable value selects saver but stays as it was: "Balanced" is still "Balanced"
        // afterwards, not overwritten with "saver".
        EXPECT_EQ(settings.object(kKey), c.afterwards);
        EXPECT_EQ(made->hasDeferredDefaultPresetPersistence(), c.deferred);
        EXPECT_FALSE(made->isApplying.get());
        EXPECT_FALSE(made->latestErrorDescription.get());
    }
}

TEST_F(RedundancyStore, ADefaultDeferredByTheFreezeIsWrittenByTheFirstReloadAfterIt)
{
    settings.values.erase(kKey);
    freeze = true;
    const auto made = makeStore();
    ASSERT_TRUE(made->hasDeferredDefaultPresetPersistence());
    freeze = false;
    made->reloadRedundancyPresetFromSettings();
    EXPECT_EQ(settings.string(kKey), "saver");
    EXPECT_FALSE(made->hasDeferredDefaultPresetPersistence());

    // A write that does not read back stays owed.
    settings.values.erase(kKey);
    // The key is gone again, so the reload owes the default once more. The refused write turns the
    // flag, false a moment ago, back to true.
    settings.refuseWrites = true;
    made->reloadRedundancyPresetFromSettings();
    EXPECT_TRUE(made->hasDeferredDefaultPresetPersistence());
}

TEST_F(RedundancyStore, ChoosingMaximumStoresItAndAppliesTenOfThirtyWithPacking)
{
    test::runSync(store->selectPreset(Preset::maximum));
    EXPECT_EQ(settings.string(kKey), "maximum");
    EXPECT_EQ(store->selectedPreset.get(), Preset::maximum);
    ASSERT_TRUE(lastUpdate);
    EXPECT_EQ((*lastUpdate)["redundancy"], Json::parse(R"({"minShards":10,"totalShards":30})"));
    EXPECT_EQ((*lastUpdate)["packing"]["enabled"], true);
    EXPECT_FALSE(store->isApplying.get());
    EXPECT_EQ(logOf("Protection"),
              (std::vector<test::LogEntry>{
                  {"Protection", "action",
                   "Updated future Backup and Zira data protection to 3x Maximum (10-of-30). The 30-contract "
                   "target is unchanged; no new contract set was formed, and existing data was not rewritten or "
                   "deleted."}}));
    EXPECT_EQ(traitsOf(store->selectedPreset.get()).requiredHealthyHostCount, 35);
    EXPECT_EQ(traitsOf(store->selectedPreset.get()).worthwhilePruningBaseThresholdBytes, 503316480u);

    // The same choice again, with no error shown, does nothing.
    const auto sent = server.received().size();
    test::runSync(store->selectPreset(Preset::maximum));
    // Counting all requests also rules out a read, not just a second PUT.
    EXPECT_EQ(server.received().size(), sent);
}

TEST_F(RedundancyStore, AChoiceWhileAnOperationHoldsTheGateIsOnlySaved)
{
    gate.activeKind = TessellariumOperationKind::backupRestore;
    test::runSync(store->selectPreset(Preset::balanced));
    EXPECT_EQ(settings.string(kKey), "balanced");
    // The choice is saved without any request to the daemon, not even a read of its current
    // settings.
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(logOf("Protection"),
              (std::vector<test::LogEntry>{{"Protection", "action",
                                            "Saved future Backup and Zira data protection as 2x Balanced "
                                            "(10-of-20). The active operation keeps its captured protection "
                                            "shape."}}));

    // A foreground operation waiting for the gate counts the same.
    gate = {};
    // The gate was reset just before, so the pending operation alone has to hold back the request.
    gate.pendingForegroundKind = TessellariumOperationKind::backupRestore;
    test::runSync(store->selectPreset(Preset::maximum));
    EXPECT_TRUE(server.received().empty());
}

TEST_F(RedundancyStore, AChoiceUnderTheFreezeChangesNothing)
{
    freeze = true;
    test::runSync(store->selectPreset(Preset::maximum));
    EXPECT_EQ(store->selectedPreset.get(), Preset::saver);
    EXPECT_EQ(settings.string(kKey), "saver");
    // The refused choice is silent: no log entry tells of it.
    EXPECT_TRUE(log.empty());
}

TEST_F(RedundancyStore, AFailureToApplyIsShownAndLoggedAndTheSameChoiceRetries)
{
    daemonFails = true;
    test::runSync(store->selectPreset(Preset::balanced));
    ASSERT_TRUE(store->latestErrorDescription.get());
    // A result of 0 from rfind with position 0 means that the text starts with this prefix. The
    // error detail after it is left open.
    EXPECT_EQ(store->latestErrorDescription.get()->rfind("Saved for the next upload. Ziz3 Oreve could not apply it "
                                                         "now: ",
                                                         0),
              0u);
    EXPECT_EQ(logOf("Protection").back().kind, "error");
    EXPECT_EQ(logOf("Protection").back().message, *store->latestErrorDescription.get());
    // The choice stays stored although applying it failed, which is what "Saved for the next
    // upload" promises.
    EXPECT_EQ(settings.string(kKey), "balanced");

    // With the error shown, choosing the same preset applies it again.
    daemonFails = false;
    test::runSync(store->selectPreset(Preset::balanced));
    EXPECT_FALSE(store->latestErrorDescription.get());
    ASSERT_TRUE(lastUpdate);
    EXPECT_EQ((*lastUpdate)["redundancy"]["totalShards"], 20);
}

TEST_F(RedundancyStore, ReapplyingReportsAFailureInItsOwnWords)
{
    daemonFails = true;
    test::runSync(store->reapplySelectedPreset());
    ASSERT_TRUE(store->latestErrorDescription.get());
    EXPECT_EQ(store->latestErrorDescription.get()->rfind("Protection is restored and will apply to the next upload. "
                                                         "Ziz3 Oreve could not confirm it yet: ",
                                                         0),
              0u);
    EXPECT_FALSE(store->isApplying.get());
    daemonFails = false;
    // No new choice is made here: a successful reapply is enough to clear the error.
    test::runSync(store->reapplySelectedPreset());
    EXPECT_FALSE(store->latestErrorDescription.get());
}
