/*
 * Checks the single state file that tells how far opening or saving an item has come, together
 * with the notification sent after a change. Writing replaces the file and then calls the post
 * function; reading gives no state for a missing or undecodable file; clearing first compares the
 * stored warp ID. The fixture counts posts, so the tests can tie each announcement to a change
 * that really reached the file.
 */
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include "platform/base/InternetDate.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace materialization_state_test {

using Phase = TessellariumWarpSharedMaterializationPhase;
using State = TessellariumWarpSharedMaterializationState;

// Fills some optional fields and leaves the counts and the error text empty. The date has no
// fraction, so the state reads back equal without adjustment.
State stateOf(std::optional<std::string> warpID)
{
    State state;
    state.isActive = true;
    state.phase = Phase::opening;
    state.warpID = std::move(warpID);
    state.relativePath = "/home/ann/Plans/a.pdf";
    state.progressFraction = 0.25;
    state.updatedAt = *parseInternetDate("2026-02-03T04:05:06Z");
    return state;
}

class Fixture : public testing::Test {
protected:
    std::filesystem::path warpRoot() const { return root_.path() / "Zira"; }
    std::filesystem::path stateFile() const
    {
        return warpRoot() / "file-provider-materialization-state.json";
    }
    // Stands in for the real notification. The returned function refers to this fixture, so it
    // must not be kept beyond the test.
    MaterializationUpdatePost counter()
    {
        return [this] { ++posts_; };
    }
    // Writes raw bytes past the encoder and sends no post, for content that the writer itself
    // would not produce.
    void place(const std::string& bytes) const
    {
        std::filesystem::create_directories(warpRoot());
        writeFileBytes(stateFile(), bytes);
    }

    TemporaryDirectory root_;
    int posts_ = 0;
};

class TessellariumWarpMaterializationStateTest : public Fixture {};

TEST_F(TessellariumWarpMaterializationStateTest,
       AStateWithoutOptionalValuesIsWrittenWithThreeKeysAndThenAnnounced)
{
    State state;
    state.phase = Phase::updateQueued;
    // The 700 ms must be gone from the file: the date is cut to the second 06.
    state.updatedAt = *parseInternetDate("2026-02-03T04:05:06Z") + 700ms;
    writeMaterializationState(state, warpRoot(), counter());

    EXPECT_EQ(posts_, 1);
    // Absent values are left out here, not written as null, and the keys stand in alphabetical
    // order. The exact text is compared, so a change in either breaks the test.
    EXPECT_EQ(readFileText(stateFile()),
              R"({"isActive":false,"phase":"updateQueued","updatedAt":"2026-02-03T04:05:06Z"})");
    // The expected state is cut to whole seconds first, because the fraction cannot be read back.
    state.updatedAt = warp_shared_coding::wholeSeconds(state.updatedAt);
    EXPECT_EQ(readMaterializationState(warpRoot()), state);
}

TEST_F(TessellariumWarpMaterializationStateTest, EveryFieldAndPhaseRoundTripsWithThePathUnderAbsolutePath)
{
    // Runs through the complete phase list, so a phase whose raw name does not read back is
    // caught. The same file is rewritten in each round.
    for (const auto phase : allWarpSharedMaterializationPhases()) {
        auto state = stateOf("w1");
        state.phase = phase;
        state.readyAccountCount = 1;
        state.requiredAccountCount = 3;
        state.errorDescription = "The daemon stopped.";
        writeMaterializationState(state, warpRoot(), counter());
        EXPECT_EQ(readMaterializationState(warpRoot()), state) << rawValue(phase);
        const auto written = nlohmann::json::parse(readFileText(stateFile()));
        EXPECT_EQ(written["absolutePath"], "/home/ann/Plans/a.pdf");
        EXPECT_FALSE(written.contains("relativePath"));
        EXPECT_EQ(written["phase"], std::string(rawValue(phase)));
    }
    // One post for each of the nine phases. A new phase changes this number.
    EXPECT_EQ(posts_, 9);
}

TEST_F(TessellariumWarpMaterializationStateTest, AFileThatDoesNotDecodeIsNoState)
{
    EXPECT_EQ(readMaterializationState(warpRoot()), std::nullopt) << "missing";
    // The first two cases hold an unknown phase and a known one in the wrong case. The others lack
    // a required key, have a fraction in the date, give a number as warp ID, or are no complete
    // JSON object.
    for (const char* bytes :
         {R"({"isActive":true,"phase":"closing","updatedAt":"2026-02-03T04:05:06Z"})",
          R"({"isActive":true,"phase":"Opening","updatedAt":"2026-02-03T04:05:06Z"})",
          R"({"isActive":true,"phase":"opening"})",
          R"({"isActive":true,"phase":"opening","updatedAt":"2026-02-03T04:05:06.1Z"})",
          R"({"phase":"opening","updatedAt":"2026-02-03T04:05:06Z"})",
          R"({"isActive":true,"phase":"opening","updatedAt":"2026-02-03T04:05:06Z","warpID":7})", "[]", "{",
          ""}) {
        place(bytes);
        EXPECT_EQ(readMaterializationState(warpRoot()), std::nullopt) << bytes;
    }
}

TEST_F(TessellariumWarpMaterializationStateTest, NullsReadAsAbsentAndARelativePathKeyIsNoItemPath)
{
    // The item path is read from absolutePath, so a key named after the field is ignored like an
    // unknown one and does not make the state unreadable.
    place(R"({"isActive":true,"phase":"opening","updatedAt":"2026-02-03T04:05:06Z","warpID":null,)"
          R"("readyAccountCount":null,"relativePath":"/home/ann/a.pdf"})");
    const auto state = readMaterializationState(warpRoot());
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->warpID);
    EXPECT_FALSE(state->readyAccountCount);
    EXPECT_FALSE(state->relativePath);
}

TEST_F(TessellariumWarpMaterializationStateTest, ClearingRemovesOnlyThatZirasStateAndAnnouncesOnce)
{
    writeMaterializationState(stateOf("B"), warpRoot(), counter());
    // The write above has already posted once. Resetting the counter leaves the posts of the clear
    // alone to be counted.
    posts_ = 0;
    clearMaterializationStateForWarp("A", warpRoot(), counter());
    EXPECT_TRUE(std::filesystem::exists(stateFile()));
    EXPECT_EQ(posts_, 0);

    // An absent warp ID and an empty one must not compare equal, or clearing "" would remove a
    // state that belongs to no warp.
    writeMaterializationState(stateOf(std::nullopt), warpRoot(), counter());
    posts_ = 0;
    clearMaterializationStateForWarp("", warpRoot(), counter());
    EXPECT_TRUE(std::filesystem::exists(stateFile())) << "a state of no Zira stays";

    writeMaterializationState(stateOf("A"), warpRoot(), counter());
    posts_ = 0;
    clearMaterializationStateForWarp("A", warpRoot(), counter());
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_EQ(posts_, 1);
    clearMaterializationStateForWarp("A", warpRoot(), counter());
    EXPECT_EQ(posts_, 1) << "nothing left to clear";

    // A file that cannot be decoded shows no owner, so clearing leaves it in place and announces
    // nothing.
    place("{damaged");
    clearMaterializationStateForWarp("A", warpRoot(), counter());
    EXPECT_EQ(readFileText(stateFile()), "{damaged");
    EXPECT_EQ(posts_, 1);
}

TEST_F(TessellariumWarpMaterializationStateTest, AStateThatCannotBeWrittenIsNotAnnounced)
{
    // A regular file stands where the parent folder should be, so the state's folder cannot be
    // created.
    writeFileBytes(root_.path() / "file", "x");
    writeMaterializationState(stateOf("A"), root_.path() / "file" / "Zira", counter());
    // The second failure comes earlier, at encoding: the bytes ff fe are not valid UTF-8. Both
    // calls return normally, so a caller learns of the failure from neither an exception nor a
    // post.
    auto unencodable = stateOf("A");
    unencodable.relativePath = std::string("/home/\xff\xfe");
    writeMaterializationState(unencodable, warpRoot(), counter());
    EXPECT_EQ(posts_, 0);
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

TEST_F(TessellariumWarpMaterializationStateTest, TheAnnouncementIsTheMaterializationNotificationWithNoObject)
{
    // Declared before the observation, so it is destroyed after it and the callback's reference
    // stays valid.
    std::vector<DistributedNotification> received;
    const std::string name = "io.quorvatel.Tessellarium.fileProviderMaterializationUpdate";
    auto observation = DistributedNotificationCenter::shared().observe(
        name, [&](const DistributedNotification& notification) { received.push_back(notification); });
    // With no post function given, the write uses the default one, which goes through the shared
    // center.
    writeMaterializationState(stateOf("A"), warpRoot());
    // Delivery happens on the event loop, so the loop has to run before the list is read.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !received.empty(); }));
    EXPECT_EQ(received[0], (DistributedNotification{name, std::nullopt}));
}

} // namespace materialization_state_test
