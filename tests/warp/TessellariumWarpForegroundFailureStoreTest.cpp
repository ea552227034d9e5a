/*
 * Checks how foreground failures are kept under one settings key across launches: recorded,
 * published, resolved, and sorted out again when a store loads. A Launch builds a store over a
 * MemorySettings that outlives it and loads it at once, so a second Launch over the same settings
 * plays the restarted program. Tests either record through one Launch and read through the next,
 * or put bytes under the key first and look at what loading makes of them. Results are read from
 * the store itself, from what the callbacks captured and from the saved bytes.
 */
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"

#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "tests/support/MemorySettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tess {
namespace {

using Kind = TessellariumWarpForegroundFailureKind;
using Record = TessellariumWarpForegroundFailureRecord;
constexpr const char* kKey = TessellariumWarpForegroundFailureStore::kSettingsKey;

// One launch's store over the settings, with what it logged and last published.
struct Launch {
    std::vector<std::pair<std::string, std::string>> log;
    // Empty both before the first publication and after the store publishes nothing, so an empty
    // value proves a withdrawal only once a description has been seen here.
    std::optional<std::string> published;
    // Declared after the two members its callbacks write to, so it is built after them and
    // destroyed before them.
    TessellariumWarpForegroundFailureStore store;

    // The callbacks hold this and the store holds a pointer to the settings, so a Launch has to
    // stay where it was built and end before the settings do.
    explicit Launch(test::MemorySettings& settings)
        : store({&settings,
                 [this](const std::string& kind, const std::string& message) {
                     log.emplace_back(kind, message);
                 },
                 [this](const std::optional<std::string>& latest) { published = latest; }})
    {
        // Whatever loading logs or publishes is already captured when a test gets its Launch.
        store.load();
    }
};

// The stage name becomes part of the description: the message "The upload stopped." is later read
// back as "Zira failed. The upload stopped."
std::exception_ptr failure(const std::string& message)
{
    return std::make_exception_ptr(BackupEngineError::stageFailed("Zira", message));
}

// Puts records under the key without going through a store, so the next Launch meets them as
// something saved earlier.
void saveRecords(test::MemorySettings& settings, const std::vector<Record>& records)
{
    settings.setValue(plist::Value(encodeWarpForegroundFailureRecordsJSON(records)), kKey);
}

TEST(WarpForegroundFailureStore, FailuresSurviveALaunchAndTheLastResolvedRemovesTheKey)
{
    // Manual time moves only through advance, which makes the gap between the two records exactly
    // ten seconds.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    test::MemorySettings settings;
    {
        Launch first(settings);
        EXPECT_FALSE(first.store.latestDescription());
        first.store.record(failure("The upload stopped."), Kind::upload);
        clock->advance(std::chrono::seconds(10));
        // A plain exception's text is taken as it is, without a stage in front, but the spaces and
        // the newline around it are trimmed.
        first.store.record(
            std::make_exception_ptr(std::runtime_error("  Zira failed. The restore stopped.\n")),
            Kind::restore);
        EXPECT_EQ(first.published, "Zira failed. The restore stopped.");
        // A blank description records nothing.
        first.store.record(std::make_exception_ptr(std::runtime_error(" \n ")), Kind::materialization);
        EXPECT_FALSE(first.store.failure(Kind::materialization));
    }
    // The first store is gone by now, so all that this one knows came out of the settings.
    Launch second(settings);
    EXPECT_TRUE(second.log.empty());
    EXPECT_EQ(second.store.latestDescription(), "Zira failed. The restore stopped.");
    const auto saved = decodeWarpForegroundFailureRecordsJSON(*settings.data(kKey));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].kind, Kind::upload) << "oldest first";
    EXPECT_EQ(saved[1].recordedAt - saved[0].recordedAt, std::chrono::seconds(10));
    // Resolving the newest failure brings the older one forward again instead of publishing
    // nothing.
    second.store.resolve(Kind::restore);
    EXPECT_EQ(second.published, "Zira failed. The upload stopped.");
    second.store.resolve(Kind::upload);
    EXPECT_FALSE(second.published);
    // Resolving the last failure removes the key; no empty list is left behind.
    EXPECT_FALSE(settings.data(kKey));
}

TEST(WarpForegroundFailureStore, UnreadableSavedFailuresBecomeOneLocalStateFaultAndKeepTheirBytes)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const auto t = now();
    // The first two values fail as a whole. The other two are well-formed arrays whose single
    // record is refused, for its version or for a description of nothing but white space.
    const std::vector<std::pair<const char*, plist::Data>> cases = {
        {"not JSON", plist::Data{'{', 'x'}},
        {"an object, not an array", plist::Data{'{', '}'}},
        {"version 2", encodeWarpForegroundFailureRecordsJSON({{2, Kind::upload, "The upload stopped.", t}})},
        {"blank description", encodeWarpForegroundFailureRecordsJSON({{1, Kind::restore, " \n\t", t}})},
    };
    for (const auto& [what, bytes] : cases) {
        test::MemorySettings settings;
        settings.setValue(plist::Value(bytes), kKey);
        Launch launch(settings);
        // The fault is filed under localState whatever kind the refused record had, upload or
        // restore.
        const auto kept = launch.store.failure(Kind::localState);
        ASSERT_TRUE(kept) << what;
        EXPECT_EQ(kept->description, TessellariumWarpForegroundFailureStore::kUnreadableStoreSentence)
            << what;
        EXPECT_EQ(launch.store.latestDescription(), kept->description) << what;
        ASSERT_EQ(launch.log.size(), 1u) << what;
        EXPECT_EQ(launch.log[0], std::make_pair(std::string("error"), kept->description)) << what;
        EXPECT_EQ(*settings.data(kKey), bytes)
            << what << ": the saved bytes stay until the store is persisted";
    }
}

TEST(WarpForegroundFailureStore, StaleWarningsOfOlderProgramsAreDroppedAtLoad)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const auto t = now();
    struct Case {
        const char* what;
        Record record;
        bool dropped;
        // The one log line expected when the record is dropped, null when it has to stay.
        const char* line;
    };
    const char* refusalLine =
        "Cleared a saved Finder Zira request warning that an older app incorrectly classified "
        "as a failed upload. Local and remote data were unchanged.";
    const char* networkLine =
        "Cleared a saved transient Zira network warning after the app reconnected. Protected "
        "local and remote data were unchanged.";
    const char* finderLine =
        "Cleared a transient Finder Zira warning that an older app incorrectly kept. Protected "
        "local and remote data were unchanged.";
    // Text and kind both count. The time-out is recognised in capitals and with spaces around it,
    // and is dropped for an upload, yet the same sentence under localState stays.
    const std::vector<Case> cases = {
        {"a saved Finder refusal", {1, Kind::upload, "Photos has no files to warp.", t}, true, refusalLine},
        {"a time-out in capitals", {1, Kind::upload, "  THE REQUEST TIMED OUT.  ", t}, true, networkLine},
        {"a lost link on a restore",
         {1, Kind::restore, "The network connection was lost.", t},
         true,
         networkLine},
        {"an offline materialization",
         {1, Kind::materialization, "The Internet connection appears to be offline.", t},
         true,
         networkLine},
        {"a time-out of local state", {1, Kind::localState, "The request timed out.", t}, false, nullptr},
        {"termination",
         {1, Kind::upload, "Tessellarium is terminating and renterd network work has been stopped.", t},
         true,
         finderLine},
        {"a real failure", {1, Kind::upload, "The folder could not be read.", t}, false, nullptr},
    };
    for (const auto& c : cases) {
        test::MemorySettings settings;
        saveRecords(settings, {c.record});
        Launch launch(settings);
        EXPECT_EQ(!launch.store.failure(c.record.kind), c.dropped) << c.what;
        if (c.dropped) {
            ASSERT_EQ(launch.log.size(), 1u) << c.what;
            EXPECT_EQ(launch.log[0], std::make_pair(std::string("action"), std::string(c.line))) << c.what;
            // Dropping is written back at load, so the warning does not return at the next launch.
            EXPECT_FALSE(settings.data(kKey)) << c.what << ": persisted without it";
        } else {
            EXPECT_TRUE(launch.log.empty()) << c.what;
        }
    }
}

TEST(WarpForegroundFailureStore, UnreadableSavedManifestsKeepOneWarningUntilNoneAreReported)
{
    test::MemorySettings settings;
    Launch launch(settings);
    const std::vector<std::string> three = {"a.json", "b.json", "c.json"};
    launch.store.reportUnreadableSavedManifests(three);
    // Repeating the same report adds no second log line, which the count of one below relies on.
    launch.store.reportUnreadableSavedManifests(three);
    const std::string description =
        "Saved Zira state failed. 3 saved Zira manifest file(s) cannot be read safely. "
        "Tessellarium preserved them and blocked storage mutation.";
    ASSERT_EQ(launch.log.size(), 1u);
    EXPECT_EQ(launch.log[0], std::make_pair(std::string("error"), description));
    EXPECT_EQ(launch.published, description);
    // An empty list reports that no manifest is unreadable any more, and that withdraws the
    // warning.
    launch.store.reportUnreadableSavedManifests({});
    EXPECT_FALSE(launch.store.failure(Kind::manifestMirror));
    EXPECT_FALSE(launch.published);
}

} // namespace
} // namespace tess
