/*
 * Runs the Finder handoff queue over real files in a temporary folder, with the entry points it
 * needs replaced by lambdas that mostly note their calls. A test writes request files into the
 * queue folder, runs one pass to its end, then compares what was dispatched, which files remain,
 * and what was logged, recorded, presented or put into the state. What happens to a request's file
 * is the main result: handled and declined requests are removed, a deferred one stays under its
 * name, and an unreadable one is renamed so that later passes skip it.
 */
#include "warp/controller/TessellariumWarpHandoffProcessing.h"

#include "core/BackupEngineError.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tess {
namespace {

using Action = TessellariumWarpSharedHandoffAction;

// The handoff queue with entry points of the test's own, which note each dispatch and fail as told.
struct WarpHandoffProcessing : ::testing::Test {
    test::TemporaryDirectory folder;
    Published<TessellariumWarpRuntimeState> state;
    // Holds action and path as one text, such as "warpFolder /data/one", in the order of the
    // calls.
    std::vector<std::string> dispatched;
    // Keyed by the same text as dispatched. An entry makes its item fail on every pass until the
    // test clears the map.
    std::map<std::string, std::exception_ptr> failures;
    std::vector<std::pair<std::string, TessellariumWarpForegroundFailureKind>> recorded;
    std::vector<std::string> presented;
    std::vector<std::string> log;
    // Declared last so that it is destroyed first, while the members its lambdas reach through
    // this still exist.
    std::unique_ptr<TessellariumWarpHandoffProcessing> handoffs;

    std::filesystem::path root() const { return folder.path() / "Zira"; }
    std::filesystem::path queue() const { return finderHandoffFolder(root()); }

    void SetUp() override
    {
        handoffs =
            std::make_unique<TessellariumWarpHandoffProcessing>(TessellariumWarpHandoffProcessing::Needs{
                state, [this] { return root(); },
                [this](Action action, std::filesystem::path path) -> QCoro::Task<void> {
                    // The path is noted as the queue passes it on, so the tests see its cleaned-up
                    // spelling rather than the one in the request.
                    const auto key = std::string(rawValue(action)) + " " + path.string();
                    dispatched.push_back(key);
                    // The call is noted before it can fail, so a failing item also appears in
                    // dispatched.
                    if (const auto found = failures.find(key); found != failures.end())
                        std::rethrow_exception(found->second);
                    // Makes the lambda a coroutine, so that a failure thrown above is kept in the
                    // task and reaches whoever awaits it.
                    co_return;
                },
                [this](const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind) {
                    try {
                        // An exception_ptr gives its text only when thrown again and caught.
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        recorded.emplace_back(e.what(), kind);
                    }
                },
                [] { return std::optional<std::string>(); },
                [this](TessellariumWarpRequestBlockReason, const std::string& message) {
                    presented.push_back(message);
                },
                [this](const std::string& kind, const std::string& message) {
                    log.push_back(kind + ": " + message);
                }});
    }

    // Makes the queue folder when needed, so a test can write requests before the first pass. The
    // mode is set outright to owner read and write, whatever the umask would have left.
    std::filesystem::path request(const std::string& name, const std::string& json)
    {
        std::filesystem::create_directories(queue());
        const auto file = queue() / name;
        test::writeFileBytes(file, std::string_view(json));
        ::chmod(file.c_str(), 0600);
        return file;
    }

    // Paths are pasted in without escaping, so they must hold no quotes or backslashes. A null
    // action leaves the key out altogether, and an empty list gives "folderPaths": [].
    static std::string json(const std::vector<std::string>& paths, const char* action = "warpFolder")
    {
        std::string list;
        for (const auto& path : paths)
            list += (list.empty() ? "\"" : ", \"") + path + "\"";
        std::string text = "{\"createdAt\": \"2024-05-01T10:00:00Z\", \"folderPaths\": [" + list + "]";
        if (action)
            text += std::string(", \"action\": \"") + action + "\"";
        return text + "}";
    }

    void pass() { test::runSync(handoffs->processFinderHandoffRequests()); }

    // Directory iteration has no fixed order, hence the sort. It throws when the queue folder does
    // not exist, so a request or a pass has to come first.
    std::vector<std::string> queued() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(queue()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(WarpHandoffProcessing, EachItemIsDispatchedOnceInFileNameOrderAndEveryHandledFileRemoved)
{
    // Twenty-five is the largest request that is still accepted.
    std::vector<std::string> twentyFive;
    for (int i = 0; i < 25; ++i)
        twentyFive.push_back("/data/f" + std::to_string(i));
    request("A.json", json(twentyFive));
    // Two spellings of one folder, and the same folder again in a later file: one dispatch.
    request("B.json", json({"/data/Docs/", "/data/./Docs", "/data/f0"}, nullptr));
    request("C.json", json({"/data/Docs"}, "restoreMarkerFolder"));
    // Without any path there is nothing to dispatch, but the file counts as handled and goes too.
    request("D.json", json({}));
    request("notes.txt", "not a request");
    pass();
    // A gives 25. B adds only /data/Docs, since its two spellings are one folder and /data/f0
    // already came from A. C adds the same folder under another action: 25 + 1 + 1 = 27.
    ASSERT_EQ(dispatched.size(), 27u);
    EXPECT_EQ(dispatched.front(), "warpFolder /data/f0");
    EXPECT_EQ(dispatched[25], "warpFolder /data/Docs") << "a request without action warps";
    EXPECT_EQ(dispatched[26], "restoreMarkerFolder /data/Docs") << "another action is another item";
    // Only the file without the .json ending is left alone.
    EXPECT_EQ(queued(), std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(state.get(), TessellariumWarpRuntimeState{});
}

TEST_F(WarpHandoffProcessing, ARequestOfTwentySixItemsIsDeclinedWhole)
{
    std::vector<std::string> many;
    for (int i = 0; i < 26; ++i)
        many.push_back("/data/f" + std::to_string(i));
    request("A.json", json(many));
    pass();
    // The first 25 are not taken either; one item too many declines the whole request.
    EXPECT_TRUE(dispatched.empty());
    const std::string message =
        "Finder warpFolder selected 26 item(s). Tessellarium supports up to 25 items per "
        "Finder action. Select fewer items and try again.";
    EXPECT_EQ(state.get().currentOperationTitle, "Zira not started");
    EXPECT_EQ(state.get().currentOperationDetail, message);
    EXPECT_EQ(state.get().presentationStage, TessellariumWarpPresentationStage::blocked);
    EXPECT_EQ(state.get().requestBlockReason, TessellariumWarpRequestBlockReason::tooManyFolders);
    // The count shown is that of the items asked for, not of the limit.
    EXPECT_EQ(state.get().currentTotalFileCount, 26);
    EXPECT_EQ(log, std::vector<std::string>{"action: Finder Zira request safely declined: " + message +
                                            " Local and remote data were unchanged."});
    // A declined request is removed, so it is not declined again on each pass, and it is not
    // recorded as a failure.
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(recorded.empty());
}

TEST_F(WarpHandoffProcessing, ATryLaterStopKeepsItsRequestForTheNextPassAndOtherFailuresAreKept)
{
    // The stop at /data/two ends this request, so /data/three is not tried, while B in the same
    // pass still runs.
    request("A.json", json({"/data/one", "/data/two", "/data/three"}));
    request("B.json", json({"/data/four", "/data/five"}, "materializeMarkerItem"));
    failures["warpFolder /data/two"] =
        std::make_exception_ptr(BackupEngineError::stageFailed("Tessellarium busy", "Backup is running."));
    // An ordinary failure skips only its own item: /data/five is still dispatched after it, and B
    // is removed at the end.
    failures["materializeMarkerItem /data/four"] =
        std::make_exception_ptr(BackupEngineError::stageFailed("Zira materialize", "The item is gone."));
    failures["materializeMarkerItem /data/five"] =
        std::make_exception_ptr(TessellariumWarpRequestValidationError(
            TessellariumWarpRequestBlockReason::unownedWarpData, "Not ours."));
    pass();
    EXPECT_EQ(dispatched, (std::vector<std::string>{"warpFolder /data/one", "warpFolder /data/two",
                                                    "materializeMarkerItem /data/four",
                                                    "materializeMarkerItem /data/five"}));
    EXPECT_EQ(queued(), std::vector<std::string>{"A.json"}) << "the deferred request stays as it was";
    EXPECT_EQ(recorded, (std::vector<std::pair<std::string, TessellariumWarpForegroundFailureKind>>{
                            {"Zira materialize failed. The item is gone.",
                             TessellariumWarpForegroundFailureKind::materialization}}));
    // A validation error is presented to the user and is neither recorded nor logged.
    EXPECT_EQ(presented, std::vector<std::string>{"Not ours."});
    EXPECT_EQ(
        log,
        (std::vector<std::string>{
            "action: Deferred Finder warpFolder handoff for /data/two. The queued request will retry "
            "automatically.",
            "error: Skipped Finder materializeMarkerItem handoff for /data/four: Zira materialize failed. "
            "The item is gone."}));

    // The next pass starts that request again at its first path.
    failures.clear();
    dispatched.clear();
    pass();
    // /data/one runs a second time although it succeeded before: an item is dispatched once within
    // a pass, not across passes.
    EXPECT_EQ(dispatched, (std::vector<std::string>{"warpFolder /data/one", "warpFolder /data/two",
                                                    "warpFolder /data/three"}));
    EXPECT_TRUE(queued().empty());
}

TEST_F(WarpHandoffProcessing, UnreadableRequestsAreSetAsideAndABusyZiraLeavesTheQueueAlone)
{
    // A missing folder is made, and an empty one changes nothing.
    pass();
    EXPECT_TRUE(std::filesystem::is_directory(queue()));
    EXPECT_TRUE(log.empty());

    // Three kinds of unreadable request: broken JSON, an unknown action, and a folder where a file
    // should be.
    request("A.json", "{ not json");
    request("B.json", json({"/data/x"}, "openEverything"));
    std::filesystem::create_directories(queue() / "C.json");
    auto busy = state.get();
    // A running restore is enough to make the pass leave without reading or renaming anything.
    busy.isRestoring = true;
    state.set(busy);
    pass();
    EXPECT_EQ(queued(), (std::vector<std::string>{"A.json", "B.json", "C.json"}));
    state.set(TessellariumWarpRuntimeState{});

    pass();
    EXPECT_TRUE(dispatched.empty());
    const auto names = queued();
    ASSERT_EQ(names.size(), 3u);
    // A.json becomes a name beginning with "A.invalid-". Losing the .json ending is what keeps it
    // out of later passes.
    for (const auto& [name, stem] : {std::pair{names[0], "A."}, {names[1], "B."}, {names[2], "C."}}) {
        EXPECT_TRUE(name.starts_with(std::string(stem) + "invalid-")) << name;
        EXPECT_FALSE(name.ends_with(".json")) << name;
    }
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].starts_with("error: Could not read Finder Zira handoff A.json: ")) << log[0];
    EXPECT_TRUE(state.get().lastErrorDescription);
    // Set aside, they are never read again.
    pass();
    // Still the three lines of the pass before, so nothing was read a second time.
    EXPECT_EQ(log.size(), 3u);
}

} // namespace
} // namespace tess
