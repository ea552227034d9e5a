// The retention choice and its store, and the planner that turns a policy, the snapshots and a moment
// into the snapshots to keep and why.

#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "platform/base/InternetDate.h"
#include "tests/support/Failures.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tess::retention_planner_test {
namespace {

using Preset = BackupEngineRetentionPolicyPreset;
using Reason = BackupEngineRetentionReason;
using std::chrono::hours;
using std::chrono::seconds;
// Counted in hours, not a calendar type, so it can be multiplied by an age and also passed to
// series() as the spacing.
constexpr hours kDay{24};

// A fixed moment, so no expectation depends on the clock of the machine. It is dereferenced during
// static initialisation, before any test runs.
const auto kNow = *parseInternetDate("2026-03-07T12:00:00Z");

BackupEngineSnapshotSummary summaryAt(std::string key, std::chrono::system_clock::time_point createdAt)
{
    BackupEngineSnapshotSummary summary;
    summary.manifestKey = std::move(key);
    // Both times are the same, so the expectations hold whichever of the two the code under test
    // orders by.
    summary.createdAt = summary.capturedAt = createdAt;
    return summary;
}

// One snapshot every `spacing`, the newest at now, keyed by its age in that unit ("h7", "d365").
std::vector<BackupEngineSnapshotSummary> series(int count, hours spacing, const std::string& unit)
{
    std::vector<BackupEngineSnapshotSummary> summaries;
    // Age 0 is exactly kNow and the list runs from newest to oldest. With a count of 240 and
    // one-hour spacing the oldest key is "h239", so "h240" does not exist.
    for (int age = 0; age < count; ++age)
        summaries.push_back(summaryAt(unit + std::to_string(age), kNow - spacing * age));
    return summaries;
}

TEST(RetentionPolicy, NormalisesAndDescribesPoliciesAsTheUserReadsThem)
{
    // Windows never keep a length without buckets, nor buckets without a length.
    const BackupEngineRetentionPolicy wild{-5, 0, 500, -1, 9, 200, 0, 3};
    // The fields are grace hours, newest count, then a length and a bucket count for each tier:
    // daily in hours, weekly and monthly in days. Here -5 grace hours become 0 and a newest count
    // of 0 becomes 1. The 500 hours with -1 buckets collapse to 0 and 0, 200 weekly buckets are
    // capped at 104, and a length of 0 with 3 buckets is raised to 1 day.
    EXPECT_EQ(wild.normalized(), (BackupEngineRetentionPolicy{0, 1, 0, 0, 9, 104, 1, 3}));

    auto light = presetPolicy(Preset::light);
    auto lightNewest2 = light;
    lightNewest2.minimumNewestSnapshotsToKeep = 2;
    auto lightWithGrace = light;
    lightWithGrace.recentSnapshotGracePeriodHours = 1;
    const struct {
        BackupEngineRetentionPolicy policy;
        std::string text;
    } cases[] = {
        {{24, 2, 48, 2, 0, 0, 0, 0}, "Keep latest 2; all from last 24h; 2 daily across 2d."},
        {lightNewest2, "Keep latest 2; 3 daily across 3d; 3 weekly across 3w; 2 monthly across 12w."},
        {{0, 5, 0, 0, 14, 2, 365, 12}, "Keep latest 5; 2 weekly across 2w; 12 monthly across 12mo."},
        {light, presetUserText(Preset::light)},
        {presetPolicy(Preset::mirror), "Keep the latest backup and files deleted within the last 30 days."},
        // A grace period never reads as a preset, even when the other fields are one.
        {lightWithGrace, "Keep latest 1; all from last 1h; 3 daily across 3d; 3 weekly across 3w; 2 monthly across 12w."},
        // Span texts: a year, whole weeks, days below 60, rounded months.
        {{0, 1, 0, 0, 7, 1, 59, 1}, "Keep latest 1; 1 weekly across 7d; 1 monthly across 59d."},
        {{0, 1, 0, 0, 60, 1, 329, 1}, "Keep latest 1; 1 weekly across 2mo; 1 monthly across 47w."},
        {{0, 1, 0, 0, 371, 1, 375, 1}, "Keep latest 1; 1 weekly across 53w; 1 monthly across 13mo."},
        {{0, 1, 25, 1, 730, 1, 0, 0}, "Keep latest 1; 1 daily across 2d; 1 weekly across 24mo."},
    };
    // The span rows pin the rounding. 25 hours round up to 2d, and 7 days stay "7d" rather than
    // one week. 329 and 371 are multiples of 7 and print as 47w and 53w, while 375 days are 12.5
    // months of 30 days and print as 13mo.
    for (const auto& c : cases)
        EXPECT_EQ(c.policy.summaryText(), c.text);

    EXPECT_EQ(matchingRetentionPreset(lightWithGrace), std::nullopt);
    // Preset names are matched by exact case.
    EXPECT_EQ(backupEngineRetentionPolicyPreset("Light"), std::nullopt);
    // Encoding does not normalise: the negative and oversized values of the wild policy come back
    // unchanged.
    EXPECT_EQ(decodeRetentionPolicyJSON(encodeRetentionPolicyJSON(wild)), wild);
    // A policy object that lacks fields is rejected, not filled in with defaults.
    EXPECT_ANY_THROW(decodeRetentionPolicyJSON(R"({"recentSnapshotGracePeriodHours":0})"));
    // Keeping two snapshots instead of one is enough to make this policy differ from the light
    // preset, and validation accepts no policy outside the presets.
    EXPECT_EQ(test::failureTextOf([&] { BackupEnginePersistedRetentionPolicy::validated(lightNewest2); }),
              "Retention safety failed. The selected retention mode is not supported.");
}

// Shared setup for the store tests. GoogleTest builds a new fixture for each test, so settings,
// freeze state and captured log lines do not leak between them. The folder must stay declared
// before the gate, whose path is built from it.
struct RetentionStore : ::testing::Test {
    test::TemporaryDirectory folder;
    test::MemorySettings settings;
    TessellariumOwnerMutationFreezeGate freeze{folder.path() / "no-marker"};
    std::vector<std::pair<bool, std::string>> lines;

    BackupEngineRetentionPolicyStore make()
    {
        // The callback captures the fixture by pointer, so a store made here must not outlive the
        // test that made it.
        return BackupEngineRetentionPolicyStore(settings, freeze, [this](bool isError, const std::string& message) {
            lines.emplace_back(isError, message);
        });
    }
    // Puts raw bytes under the settings key without going through the policy store, which lets a
    // test plant text that the store itself would not write.
    void store(const std::string& text)
    {
        settings.values.insert_or_assign(BackupEnginePersistedRetentionPolicy::kSettingsKey,
                                         plist::Value(plist::Data(text.begin(), text.end())));
    }
    // Returns the exact bytes as text, with nullopt for a missing key, so that an absent choice
    // and an empty one stay distinguishable.
    std::optional<std::string> stored()
    {
        const auto data = settings.data(BackupEnginePersistedRetentionPolicy::kSettingsKey);
        return data ? std::optional<std::string>(std::string(data->begin(), data->end())) : std::nullopt;
    }
};

// A missing choice and an unreadable one are treated differently. With no key the store selects
// mirror and raises no flag; with bytes it cannot accept it selects year and raises the
// read-failure flag. Extra fields and any field order are accepted, but the version must be the
// number 1 and the preset name must match exactly.
TEST_F(RetentionStore, AnUnreadableChoiceKeepsTheMostAndIsLeftUntouched)
{
    const struct {
        std::optional<std::string> bytes;
        Preset preset;
        bool failure;
    } cases[] = {
        {std::nullopt, Preset::mirror, false},
        {R"({"version":1,"preset":"light"})", Preset::light, false},
        {R"({"preset":"year","version":1,"extra":true})", Preset::year, false},
        {R"({"version":2,"preset":"light"})", Preset::year, true},
        {R"({"version":1,"preset":"Light"})", Preset::year, true},
        {R"({"version":"1","preset":"light"})", Preset::year, true},
        {R"({"preset":"light"})", Preset::year, true},
        {"not json", Preset::year, true},
    };
    for (const auto& c : cases) {
        // The rows share one fixture, so the previous row's bytes have to go first; otherwise the
        // row without bytes would still find a stored choice.
        settings.values.clear();
        if (c.bytes)
            store(*c.bytes);
        // A new store for each row, made after the bytes are in place, so that no selection
        // carries over from the row before.
        auto policies = make();
        EXPECT_EQ(policies.selectedPreset(), c.preset) << c.bytes.value_or("nothing");
        EXPECT_EQ(policies.hasPersistedPolicyReadFailure.get(), c.failure) << c.bytes.value_or("nothing");
        // Loading must not rewrite the setting, even when it was understood: the row with the
        // extra field keeps that field and its original order.
        EXPECT_EQ(stored(), c.bytes);
    }
    // A failed read shows only through the flag; nothing is logged for it.
    EXPECT_TRUE(lines.empty());
}

TEST_F(RetentionStore, SelectingAndResettingStoreExactlyOrRaiseTheFlag)
{
    auto policies = make();
    auto light = presetPolicy(Preset::light);
    // Normalisation turns -5 into 0 before the presets are compared, so this policy still counts
    // as light.
    light.recentSnapshotGracePeriodHours = -5;
    policies.select(light);
    EXPECT_EQ(policies.selectedPreset(), Preset::light);
    // Only the version and the preset name are stored, not the eight numbers, and the comparison
    // is byte for byte.
    EXPECT_EQ(stored(), R"({"version":1,"preset":"light"})");
    EXPECT_FALSE(policies.hasPersistedPolicyReadFailure.get());
    EXPECT_EQ(lines.back(), std::make_pair(false, "Updated backup retention policy: " + presetUserText(Preset::light)));

    // A policy that matches no preset is kept as the one that keeps the most.
    light.minimumNewestSnapshotsToKeep = 2;
    policies.select(light);
    EXPECT_EQ(policies.selectedPreset(), Preset::year);
    EXPECT_EQ(stored(), R"({"version":1,"preset":"year"})");

    // A write that does not read back: published anyway, flag up, the error line before the update.
    settings.refuseWrites = true;
    lines.clear();
    policies.select(presetPolicy(Preset::mirror));
    EXPECT_EQ(policies.selectedPreset(), Preset::mirror);
    EXPECT_TRUE(policies.hasPersistedPolicyReadFailure.get());
    // Stops the test here on a mismatch, because the next lines index into the list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].first);
    EXPECT_FALSE(lines[1].first);

    // A reset that leaves the key behind keeps the flag up.
    lines.clear();
    // Refused writes also block the removal, so the old choice is still stored and the reset logs
    // two lines, as the failed select did.
    policies.resetToDefault();
    EXPECT_TRUE(policies.hasPersistedPolicyReadFailure.get());
    EXPECT_EQ(lines.size(), 2u);
    settings.refuseWrites = false;
    // Once the settings accept changes, a second reset clears the flag. It removes the key instead
    // of writing the default preset into it.
    policies.resetToDefault();
    EXPECT_FALSE(policies.hasPersistedPolicyReadFailure.get());
    EXPECT_EQ(stored(), std::nullopt);

    // Under the owner freeze nothing changes and nothing is logged.
    policies.select(presetPolicy(Preset::year));
    lines.clear();
    // Year was selected just before, and it differs both from the light preset tried next and from
    // the mirror default a reset would lead to, so either call slipping through would show.
    freeze.activate();
    policies.select(presetPolicy(Preset::light));
    policies.resetToDefault();
    EXPECT_EQ(policies.selectedPreset(), Preset::year);
    EXPECT_EQ(stored(), R"({"version":1,"preset":"year"})");
    EXPECT_TRUE(lines.empty());
}

// Each row gives a policy, a set of snapshots and the complete expected result, so an extra kept
// snapshot fails as surely as a missing one. In the preset rows the tiers follow one another:
// light covers three days with daily picks, and its weekly picks begin at h72. The next weekly
// pick would be h240, just past the end of that series.
TEST(RetentionPlanner, TheWorkedExamplesKeepTheirSnapshotsForTheirReasons)
{
    // No preset, so its tiers all count from now and overlap. 24 hours in 4 buckets gives steps of
    // 6 hours: h6, h12 and h18. 14 days in 2 buckets gives steps of 7 days: h168. The first bucket
    // of each tier is already served by h0. The 6-hour grace period ends before h6, which is why
    // h5 is recent and h6 is daily.
    const BackupEngineRetentionPolicy general{6, 2, 24, 4, 14, 2, 0, 0};
    // Some rows need a closer look. In the daily year row the long-term steps fall at 32, 115.25,
    // 198.5 and 281.75 days, and the first snapshot at or beyond each is taken: d32, d116, d199
    // and d282. The newest snapshot is kept even when it lies outside every tier, as old1 shows. A
    // snapshot after now fills no bucket, so the one at now still gets the first daily place.
    const struct {
        const char* name;
        BackupEngineRetentionPolicy policy;
        std::vector<BackupEngineSnapshotSummary> summaries;
        std::map<std::string, Reason> reasons;
    } cases[] = {
        {"light, hourly for ten days", presetPolicy(Preset::light), series(240, hours(1), "h"),
         {{"h0", Reason::latest}, {"h24", Reason::daily}, {"h48", Reason::daily}, {"h72", Reason::weekly}}},
        {"year, daily for 400 days", presetPolicy(Preset::year), series(400, kDay, "d"),
         {{"d0", Reason::latest},
          {"d1", Reason::daily},
          {"d2", Reason::daily},
          {"d3", Reason::daily},
          {"d4", Reason::weekly},
          {"d11", Reason::weekly},
          {"d18", Reason::weekly},
          {"d25", Reason::weekly},
          {"d32", Reason::longTerm},
          {"d116", Reason::longTerm},
          {"d199", Reason::longTerm},
          {"d282", Reason::longTerm}}},
        {"general rule, hourly for ten days", general, series(240, hours(1), "h"),
         {{"h0", Reason::latest},
          {"h1", Reason::latest},
          {"h2", Reason::recent},
          {"h3", Reason::recent},
          {"h4", Reason::recent},
          {"h5", Reason::recent},
          {"h6", Reason::daily},
          {"h12", Reason::daily},
          {"h18", Reason::daily},
          {"h168", Reason::weekly}}},
        // A year of hourly snapshots: the newest, three more days, the weekly picks from 4 days back
        // and the long-term picks from 32 days back in steps of 83.25 days.
        {"year, hourly for a year", presetPolicy(Preset::year), series(8760, hours(1), "h"),
         {{"h0", Reason::latest},
          {"h24", Reason::daily},
          {"h48", Reason::daily},
          {"h72", Reason::daily},
          {"h96", Reason::weekly},
          {"h264", Reason::weekly},
          {"h432", Reason::weekly},
          {"h600", Reason::weekly},
          {"h768", Reason::longTerm},
          {"h2766", Reason::longTerm},
          {"h4764", Reason::longTerm},
          {"h6762", Reason::longTerm}}},
        {"light, only snapshots older than 84 days", presetPolicy(Preset::light),
         {summaryAt("old1", kNow - kDay * 84), summaryAt("old2", kNow - kDay * 90)},
         {{"old1", Reason::latest}}},
        {"equal times: the greater key is newer", presetPolicy(Preset::mirror),
         {summaryAt("a", kNow - hours(1)), summaryAt("b", kNow - hours(1))},
         {{"b", Reason::latest}}},
        {"a snapshot after now is the latest", presetPolicy(Preset::year),
         {summaryAt("future", kNow + seconds(1)), summaryAt("now", kNow)},
         {{"future", Reason::latest}, {"now", Reason::daily}}},
        {"no summaries", presetPolicy(Preset::year), {}, {}},
    };
    for (const auto& c : cases) {
        const auto reasons = retentionReasonsByManifestKey(c.summaries, kNow, c.policy);
        EXPECT_EQ(reasons, c.reasons) << c.name;
        // The keep set must hold exactly the keys that have a reason, so it is derived from the
        // same row and the two functions cannot drift apart.
        std::set<std::string> keys;
        for (const auto& [key, reason] : c.reasons)
            keys.insert(key);
        EXPECT_EQ(retentionKeepSet(c.policy, c.summaries, kNow), keys) << c.name;
    }
}

TEST(RetentionPlanner, BucketsAreClosedAtTheEndNearerToNow)
{
    // A snapshot exactly one bucket step old belongs to the second bucket, not the first.
    const BackupEngineRetentionPolicy policy{0, 1, 48, 2, 0, 0, 0, 0};
    // Two buckets over 48 hours make a step of 24 hours. The snapshot aged 24 hours opens the
    // second bucket and, being newer than the one aged 25 hours, takes its place. Were it counted
    // in the first bucket, the one aged 25 hours would be kept instead.
    const std::vector<BackupEngineSnapshotSummary> summaries{summaryAt("newest", kNow - hours(1)),
                                                             summaryAt("boundary", kNow - hours(24)),
                                                             summaryAt("inside", kNow - hours(25))};
    EXPECT_EQ(retentionReasonsByManifestKey(summaries, kNow, policy),
              (std::map<std::string, Reason>{{"newest", Reason::latest}, {"boundary", Reason::daily}}));
}

// Builds the path view of one snapshot from paths and sizes. The modification time is 1 for every
// file and the optional fields are empty, so two views differ only by which paths they hold and by
// size unless a test changes more.
BackupEngineRetentionPathSnapshot pathView(std::string key, std::chrono::system_clock::time_point createdAt,
                                           std::map<std::string, std::int64_t> fileSizes)
{
    BackupEngineRetentionPathSnapshot view;
    view.manifestKey = std::move(key);
    view.createdAt = createdAt;
    for (const auto& [path, size] : fileSizes) {
        view.entryPaths.insert(path);
        view.fileIdentityByPath[path] = {BackupEngineSnapshotEntryKind::file, size, 1, std::nullopt, std::nullopt};
    }
    return view;
}

// Neighbouring snapshots are compared in order of time, and a pair is kept whole when a file
// vanished or changed between them and the newer one is inside the window. A to B changes nothing,
// B to C loses /y, and C to D changes the size of /x, so B, C and D remain.
TEST(RetentionPlanner, MirrorKeepsBothSidesOfADeletionOrChangeForThirtyDays)
{
    const auto a = pathView("A", kNow - kDay * 40, {{"/x", 1}, {"/y", 1}});
    const auto b = pathView("B", kNow - kDay * 20, {{"/x", 1}, {"/y", 1}});
    const auto c = pathView("C", kNow - kDay * 10, {{"/x", 1}});
    const auto d = pathView("D", kNow - hours(1), {{"/x", 2}});
    // The views are passed out of order on purpose: the function has to sort them by time itself.
    EXPECT_EQ(deletedFileRetentionKeepSet({d, b, a, c}, kNow), (std::set<std::string>{"B", "C", "D"}));
    // Had y vanished between A and B, both are kept: B is inside the window.
    const auto bWithoutY = pathView("B", kNow - kDay * 20, {{"/x", 1}});
    // A is 40 days old and kept all the same, because only the age of the newer side decides.
    EXPECT_EQ(deletedFileRetentionKeepSet({a, bWithoutY}, kNow), (std::set<std::string>{"A", "B"}));
    // The newer side exactly at the cutoff is compared; one second older it is not.
    const auto atCutoff = pathView("E", kNow - seconds(2'592'000), {});
    // 2,592,000 seconds are exactly 30 days. E holds no files, so both paths of A count as
    // deleted.
    EXPECT_EQ(deletedFileRetentionKeepSet({a, atCutoff}, kNow), (std::set<std::string>{"A", "E"}));
    const auto pastCutoff = pathView("E", kNow - seconds(2'592'001), {});
    // The empty result also shows that this function does not keep the newest snapshot on its own
    // account.
    EXPECT_TRUE(deletedFileRetentionKeepSet({a, pastCutoff}, kNow).empty());
    // Files that only appear keep nothing; a status-change time present on one side only is a change.
    EXPECT_TRUE(deletedFileRetentionKeepSet({c, pathView("F", kNow, {{"/x", 1}, {"/new", 1}})}, kNow).empty());
    auto changed = pathView("G", kNow, {{"/x", 1}});
    // Size and modification time stay equal to those in C, so this field alone makes the
    // difference.
    changed.fileIdentityByPath["/x"].statusChangeTimeNanoseconds = 5;
    EXPECT_EQ(deletedFileRetentionKeepSet({c, changed}, kNow), (std::set<std::string>{"C", "G"}));

    // The full keep set reads the path views from the cached manifests; one unreadable manifest fails it.
    const auto manifestOf = [](const BackupEngineRetentionPathSnapshot& view) {
        BackupEngineSnapshotManifest manifest;
        for (const auto& [path, identity] : view.fileIdentityByPath) {
            BackupEngineSnapshotEntry entry;
            entry.path = path;
            entry.size = identity.size;
            entry.modificationTimeNanoseconds = identity.modificationTimeNanoseconds;
            manifest.entries.push_back(entry);
        }
        return manifest;
    };
    // The map orders its keys, so the summaries built from it run from A to D. The later use of
    // index 0 for A and index 3 for D depends on this.
    const std::map<std::string, BackupEngineRetentionPathSnapshot> views{{"A", a}, {"B", b}, {"C", c}, {"D", d}};
    std::vector<BackupEngineSnapshotSummary> summaries;
    for (const auto& [key, view] : views)
        summaries.push_back(summaryAt(key, view.createdAt));
    const auto load = [&](const std::string& key) { return manifestOf(views.at(key)); };
    EXPECT_EQ(retentionKeptSnapshotKeys(summaries, kNow, presetPolicy(Preset::mirror), load),
              (std::set<std::string>{"B", "C", "D"}));
    // Light needs no path comparison, so it works without a loader and gives the plain keep set.
    EXPECT_EQ(retentionKeptSnapshotKeys(summaries, kNow, presetPolicy(Preset::light), nullptr),
              retentionKeepSet(presetPolicy(Preset::light), summaries, kNow));
    // The failure has to reach the caller. Leaving out the unreadable snapshot could hide a
    // deletion and produce a keep set that is too small.
    EXPECT_ANY_THROW(retentionKeptSnapshotKeys(
        summaries, kNow, presetPolicy(Preset::mirror),
        [](const std::string&) -> BackupEngineSnapshotManifest { throw std::runtime_error("unreadable"); }));

    // The restore points shown: deleted-file snapshots under mirror; a queued deletion is not done yet,
    // so its backup stays listed, marked as waiting, and a stale pending mark on another is cleared.
    summaries[0].deletedFileRecoveryInfo = BackupEngineDeletedFileRecoveryInfo{};
    summaries[3].deletedFileRecoveryInfo = BackupEngineDeletedFileRecoveryInfo{};
    summaries[3].isDeletionPending = true;
    // Only A is passed as queued. B and C carry no recovery information and are left out of the
    // list, while D starts with a pending mark that this set does not confirm.
    const auto shown = annotateSnapshotSummaries(summaries, presetPolicy(Preset::mirror), kNow, {"A"});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].manifestKey, "A");
    EXPECT_TRUE(shown[0].isDeletionPending);
    EXPECT_EQ(shown[1].manifestKey, "D");
    // D is the newest snapshot, yet under mirror the list gives deleted files as its reason, not
    // latest.
    EXPECT_EQ(shown[1].retentionReason, Reason::deletedFiles);
    EXPECT_FALSE(shown[1].isDeletionPending);
}

} // namespace
} // namespace tess::retention_planner_test
