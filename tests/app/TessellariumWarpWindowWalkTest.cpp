// A person warps a folder from the control window's Zira row: the program's controller, its window and
// the Zira controller as the program composes them, over the local daemon the test starts on 127.0.0.1
// and the backup engine. The folder chooser is scripted, the widgets are found by their accessible
// names and driven with clicks, and what the daemon received is counted at the daemon.

#include "tests/app/NautilusProbe.h"
#include "tests/app/ProgramZiraWalkFixture.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"
#include "tests/support/GeneratorBytes.h"

#include "app/TessellariumAppComposition.h"
#include "app/presentation/TessellariumOperationTexts.h"
#include "core/TessellariumActivityLogStore.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace tess::test {
namespace {

struct WarpWindowWalk : ProgramZiraWalk {
    // Every object and part body the daemon received, by "<bucket>:<key>" without the key's leading "/".
    std::map<std::string, std::uint64_t> receivedUploads()
    {
        std::map<std::string, std::uint64_t> counts;
        const auto received = daemon->getJson("/api/test/uploads");
        for (const auto& [name, count] : received.items()) {
            auto key = name;
            if (const auto colon = key.find(":/"); colon != std::string::npos)
                key.erase(colon + 1, 1);
            counts[key] = count.get<std::uint64_t>();
        }
        return counts;
    }

    static std::map<std::string, std::uint64_t> since(const std::map<std::string, std::uint64_t>& before,
                                                      const std::map<std::string, std::uint64_t>& after)
    {
        std::map<std::string, std::uint64_t> sent;
        for (const auto& [name, count] : after) {
            const auto earlier = before.contains(name) ? before.at(name) : 0;
            if (count > earlier)
                sent[name] = count - earlier;
        }
        return sent;
    }

    // The folder warped from the Zira row, as a person does it, until the actions say it is done.
    void warpFromTheZiraRow(const std::filesystem::path& chosen)
    {
        openActions();
        ASSERT_FALSE(HasFatalFailure());
        chooser->answers = {{chosen}};
        click(view, "Zira folder", "actionRow");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !actionsLine().empty(); }, 1800s));
        ASSERT_EQ(actionsLine(), "Zira complete. Warped " + chosen.filename().string() + ".");
    }

    bool ziraLogged(const std::string& message) const
    {
        return std::any_of(log.begin(), log.end(), [&](const auto& entry) {
            return entry.source == "Zira" && entry.message == message;
        });
    }
};

TEST_F(WarpWindowWalk, AFolderWarpedFromTheZiraRowBecomesAMarkerFolderWithEveryPayloadStoredOnce)
{
    const auto photos = folder / "photos";
    // Already in a backup: a.jpg (the fixture's) and a file with a non-ASCII name.
    writeFileBytes(photos / "Größe ärger.txt", std::string_view("non-ascii name, already backed up"));
    backUpNow();
    ASSERT_FALSE(HasFatalFailure());

    // Only Zira will store these.
    writeFileBytes(photos / "nested" / "deeper" / "notes.md", std::string_view("# nested notes"));
    writeFileBytes(photos / "日本語 ファイル.txt", std::string_view("non-ascii name, new"));
    std::filesystem::create_directories(photos / "empty");
    writeFileBytes(photos / "original.bin", std::string(70'000, 'h'));
    std::filesystem::create_hard_link(photos / "original.bin", photos / "nested" / "hard-link.bin");
    std::filesystem::create_symlink("a.jpg", photos / "relative-link");
    std::filesystem::create_symlink("/nowhere/at/all", photos / "dangling-link");
    {
        // 100 MB of random bytes, every block written: nothing sparse for the codec to skip.
        std::string big(100'000'000, '\0');
        std::mt19937 generator(82);
        fillWithGeneratorDraws(std::span<char>(big.data(), big.size()), generator);
        writeFileBytes(photos / "big.bin", big);
    }
    std::set<std::string> before;
    for (const auto& item : std::filesystem::recursive_directory_iterator(photos))
        before.insert(item.path().string());
    const auto uploadsBefore = receivedUploads();

    // What the runtime state shows, in order, while the warp runs.
    std::vector<std::string> titles;
    std::vector<double> fractions;
    auto watching = warp->runtimeState.subscribe([&](const TessellariumWarpRuntimeState& state) {
        if (titles.empty() || titles.back() != state.currentOperationTitle)
            titles.push_back(state.currentOperationTitle);
        if (state.currentProgressFraction)
            fractions.push_back(*state.currentProgressFraction);
    });

    openActions();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ziraRow());
    EXPECT_EQ(ziraRow()->accessibleName(), "Zira folder");
    chooser->answers = {{photos}};
    click(view, "Zira folder", "actionRow");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(chooser->questions, std::vector<std::string>{"folders"});

    // While it runs the row says "Warping" and takes no second folder, and the status island names Zira.
    std::set<std::string> rowNames;
    bool rowDisabledWhileWarping = true;
    bool islandSaidWarping = false;
    bool ringSaidZira = false;
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            if (auto* row = ziraRow()) {
                rowNames.insert(row->accessibleName().toStdString());
                if (row->accessibleName() == "Warping" && row->isEnabled())
                    rowDisabledWhileWarping = false;
            }
            for (auto* label : view->findChildren<QLabel*>())
                if (label->isVisible() && label->accessibleName() == "Warping")
                    islandSaidWarping = true;
            for (auto* widget : view->findChildren<QWidget*>())
                if (widget->isVisible() && widget->accessibleName().startsWith("Current Zira progress"))
                    ringSaidZira = true;
            const auto& state = warp->runtimeState.get();
            return !state.isWarping &&
                   (state.presentationStage == TessellariumWarpPresentationStage::completed ||
                    state.presentationStage == TessellariumWarpPresentationStage::failed ||
                    state.presentationStage == TessellariumWarpPresentationStage::blocked);
        },
        1800s));
    drainEventLoop();
    view->refresh();
    const auto state = warp->runtimeState.get();
    ASSERT_EQ(state.presentationStage, TessellariumWarpPresentationStage::completed)
        << state.currentOperationTitle << ": " << state.currentOperationDetail;
    EXPECT_TRUE(rowNames.contains("Warping"));
    EXPECT_TRUE(rowDisabledWhileWarping);
    EXPECT_TRUE(islandSaidWarping);
    EXPECT_TRUE(ringSaidZira);

    // The stages in the order they ran, the bar never going back, and the outcome in the window.
    const std::vector<std::string> stages = {
        "Checking Ziz3 Oreve", "Warping",        "Securing Zira", "Verifying Zira",
        "Recovery checkpoint", "Replacing Zira", "Zira complete"};
    auto at = titles.begin();
    for (const auto& stage : stages) {
        at = std::find(at, titles.end(), stage);
        EXPECT_NE(at, titles.end()) << stage << " was not shown in order";
    }
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(state.currentOperationTitle, "Zira complete");
    EXPECT_EQ(state.currentOperationDetail, "Warped photos.");
    EXPECT_EQ(state.currentProgressFraction, 1.0);
    EXPECT_FALSE(state.lastErrorDescription);
    auto* result = named<QLabel>(view, "Actions result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text().toStdString(), "Zira complete. Warped photos.");
    ASSERT_TRUE(ziraRow());
    EXPECT_EQ(ziraRow()->accessibleName(), "Zira folder");
    EXPECT_TRUE(ziraRow()->isEnabled());
    EXPECT_TRUE(
        ziraLogged("Warped photos into tessellarium-warped and replaced the local folder with a marker."));
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);

    // The recovery checkpoint was asked for before the folder went.
    EXPECT_EQ(checkpointReasons, std::vector<std::string>{"Zira completion for photos"});

    // The manifest and its mirror name every item.
    const auto mirrorFolder = warpRoot / "ManifestMirror";
    std::vector<std::filesystem::path> mirrored;
    for (const auto& item : std::filesystem::directory_iterator(mirrorFolder))
        mirrored.push_back(item.path());
    ASSERT_EQ(mirrored.size(), 1u);
    const auto manifest = decodeWarpManifestJSON(readWholeFileBytes(mirrored.front()));
    EXPECT_EQ(manifest.status, TessellariumWarpStatus::replaced);
    std::set<std::string> items;
    std::map<std::string, TessellariumWarpEntry> byPath;
    for (const auto& entry : manifest.entries) {
        items.insert(entry.relativePath);
        byPath[entry.relativePath] = entry;
    }
    EXPECT_EQ(items, before);
    EXPECT_TRUE(folderHoldsMarkerOf(photos, manifest.warpID));
    const auto marker = decodeWarpManifestJSON(readWholeFileBytes(photos / ".tessellarium-warped.json"));
    EXPECT_EQ(encodeWarpManifestJSON(marker), encodeWarpManifestJSON(manifest));

    // Every payload stored once: the backed-up files reuse the backup's objects and are not sent
    // again; the hard-link group went up once; the rest once each, with the manifest.
    const auto sent = since(uploadsBefore, receivedUploads());
    std::map<std::string, std::uint64_t> expectedZira;
    for (const auto& [path, entry] : byPath) {
        if (entry.kind != TessellariumWarpEntryKind::file || entry.hardLinkPrimaryPath)
            continue;
        if (entry.uploadStrategy == "reused-backup") {
            for (const auto& part : entry.effectivePayloadParts())
                for (const auto& [name, count] : sent)
                    EXPECT_FALSE(name.ends_with(":" + part.key)) << path << " was sent again as " << name;
            continue;
        }
        ASSERT_TRUE(entry.payloadKey) << path;
        expectedZira[std::string(RenterdObjectTransfer::kWarpBucket) + ":" + *entry.payloadKey] = 1;
    }
    expectedZira[std::string(RenterdObjectTransfer::kWarpBucket) + ":" + manifest.manifestKey] = 1;
    std::map<std::string, std::uint64_t> sentToZira;
    for (const auto& [name, count] : sent)
        if (name.starts_with(std::string(RenterdObjectTransfer::kWarpBucket) + ":devices/"))
            sentToZira[name] = count;
    EXPECT_EQ(sentToZira, expectedZira);
    for (const auto* reused : {"a.jpg", "Größe ärger.txt"})
        EXPECT_EQ(byPath.at((photos / reused).string()).uploadStrategy, "reused-backup") << reused;
    const auto& big = byPath.at((photos / "big.bin").string());
    EXPECT_EQ(big.uploadStrategy, "direct");
    EXPECT_EQ(big.size, 100'000'000);
    const auto& secondary = byPath.at((photos / "original.bin").string());
    EXPECT_EQ(secondary.hardLinkPrimaryPath, (photos / "nested" / "hard-link.bin").string());
    EXPECT_EQ(secondary.payloadKey, byPath.at((photos / "nested" / "hard-link.bin").string()).payloadKey);

    // The marker folder: real folders, and one link into the domain's folder for every other item.
    EXPECT_TRUE(std::filesystem::is_directory(photos / "empty"));
    EXPECT_TRUE(std::filesystem::is_directory(photos / "nested" / "deeper"));
    for (const auto& path : before) {
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
            continue;
        ASSERT_TRUE(std::filesystem::is_symlink(path)) << path;
        EXPECT_EQ(std::filesystem::read_symlink(path), fileProviderDomainItemURL(path, domainFolder)) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(supersededSourceCleanupURL(photos, manifest.warpID)));
    EXPECT_FALSE(std::filesystem::exists(warpMarkerStagingURL(photos, manifest.warpID)));
    // No private upload copy or sample download is left behind.
    std::error_code listing;
    for (const auto& item :
         std::filesystem::directory_iterator(warpRoot / sharedWarpNames::temporaryDownloadsFolder, listing))
        ADD_FAILURE() << "left behind: " << item.path();
}

// A folder Zira refuses: the row's request ends with Zira's refusal under the actions, and nothing of
// the folder changes or goes up.
TEST_F(WarpWindowWalk, AFolderThatHoldsABackupSourceIsRefusedInTheWindowAndLeftAsItWas)
{
    const auto parent = folder.parent_path();
    std::set<std::string> before;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        before.insert(item.path().string());
    const auto uploadsBefore = receivedUploads();
    openActions();
    ASSERT_FALSE(HasFatalFailure());
    chooser->answers = {{parent}};
    click(view, "Zira folder", "actionRow");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            auto* result = named<QLabel>(view, "Actions result");
            return result && !result->text().isEmpty();
        },
        120s));
    const std::string refusal =
        "This folder is or holds a folder that Backup protects. Choose a folder inside "
        "it, or remove that folder from Backup first.";
    EXPECT_EQ(named<QLabel>(view, "Actions result")->text().toStdString(), "Zira not started. " + refusal);
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.presentationStage, TessellariumWarpPresentationStage::blocked);
    EXPECT_EQ(state.currentOperationDetail, refusal);
    // One refusal, one reason: the activity log and the status island (the block reason) give the
    // actions' reason.
    EXPECT_EQ(state.requestBlockReason, TessellariumWarpRequestBlockReason::backupSourceFolder);
    EXPECT_EQ(warpBlockReasonSentence(state.requestBlockReason), refusal);
    EXPECT_TRUE(ziraLogged("Zira not started: " + refusal + " No data changed."));
    for (const auto& entry : log)
        EXPECT_EQ(entry.message.find("Choose a readable folder"), std::string::npos) << entry.message;
    ASSERT_TRUE(ziraRow());
    EXPECT_EQ(ziraRow()->accessibleName(), "Zira folder");
    std::set<std::string> after;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        after.insert(item.path().string());
    EXPECT_EQ(after, before);
    EXPECT_EQ(since(uploadsBefore, receivedUploads()), (std::map<std::string, std::uint64_t>{}));
    EXPECT_TRUE(checkpointReasons.empty());
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

// The file manager's menu on a folder Backup protects offers Zira (the menu reads only the shared Zira
// state), and on a file in it only the disabled folders item; chosen, the request reaches the program
// as the action's start of the program gives it (a reopen), and the window says why it is refused.
TEST_F(WarpWindowWalk, TheFileManagersZiraOnAProtectedFolderIsRefusedInTheWindowWithTheReason)
{
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP()
            << "The system's Python (/usr/bin/python3), which Nautilus loads extensions with, is missing.";
    const auto file = folder / "report.txt";
    writeFileBytes(file, std::string_view("kept in place"));
    std::set<std::string> before;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        before.insert(item.path().string());
    const auto extension = installNautilusExtension(root.path());
    const auto answer =
        askNautilus(root.path(), extension,
                    {{"emblems", {folder.string(), file.string()}},
                     {"menus", {{"protected", {folder.string()}}, {"file", {file.string()}}}},
                     {"choose", {{"menu", "protected"}, {"label", "- Zira to Tessellarium"}}}});
    if (answer.skipped)
        GTEST_SKIP() << answer.errors;
    ASSERT_TRUE(answer.shown) << answer.errors;
    const auto& shown = *answer.shown;
    EXPECT_EQ(shown["emblems"][folder.string()], nlohmann::json::array());
    EXPECT_EQ(shown["emblems"][file.string()], nlohmann::json::array());
    const auto item = [](const char* label, bool sensitive) {
        return nlohmann::json::array({{{"label", label}, {"sensitive", sensitive}}});
    };
    EXPECT_EQ(shown["menus"]["protected"], item("- Zira to Tessellarium", true));
    EXPECT_EQ(shown["menus"]["file"], item("- Zira to Tessellarium (folders)", false));
    ASSERT_TRUE(shown["chosen"]);
    // The action wrote its request in the Zira folder it finds from the data root; this walk's program
    // keeps its Zira folder elsewhere under the test's root, so the request file moves there as it is.
    const auto written = finderHandoffFolder(sharedWarpRootURL());
    const auto taken = finderHandoffFolder(warpRoot);
    std::filesystem::create_directories(taken);
    ::chmod(taken.c_str(), 0700);
    int requests = 0;
    for (const auto& request : std::filesystem::directory_iterator(written)) {
        std::filesystem::rename(request.path(), taken / request.path().filename());
        ++requests;
    }
    ASSERT_EQ(requests, 1);

    openActions();
    ASSERT_FALSE(HasFatalFailure());
    controller->handleReopen();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !actionsLine().empty(); }, 120s));
    const std::string refusal =
        "This folder is or holds a folder that Backup protects. Choose a folder inside "
        "it, or remove that folder from Backup first.";
    EXPECT_EQ(actionsLine(), "Zira not started. " + refusal);
    EXPECT_TRUE(ziraLogged("Zira not started: " + refusal + " No data changed."));
    std::set<std::string> after;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        after.insert(item.path().string());
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFileText(file), "kept in place");
}

// The line under the actions says what Zira last did: once the file manager has Zira do something else,
// the line tells that outcome instead of a state that has gone (a folder warped that is back in place).
TEST_F(WarpWindowWalk, TheActionsLineTellsWhatZiraDidOnceTheFileManagerHasZiraDoSomethingElse)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "notes.txt", std::string_view("warped from the window"));
    struct Case {
        const char* what;
        TessellariumWarpSharedHandoffAction action;
        std::filesystem::path path;
        const char* ziraTitle;
        const char* ziraDetailStart;
        bool stillWarped;
    };
    const Case cases[] = {
        {"the marker folder restored in place", TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
         photos, "Restore complete", "Restored ", false},
        {"a folder Zira refuses to warp", TessellariumWarpSharedHandoffAction::warpFolder,
         folder.parent_path(), "Zira not started", "This folder contains an active Zira.", true},
    };
    const auto actionsLine = [&] {
        auto* line = named<QLabel>(view, "Actions result");
        return line ? line->text().toStdString() : std::string();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        openActions();
        ASSERT_FALSE(HasFatalFailure());
        chooser->answers = {{photos}};
        click(view, "Zira folder", "actionRow");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !actionsLine().empty(); }, 1800s));
        ASSERT_EQ(actionsLine(), "Zira complete. Warped photos.");
        // Nothing else of Zira's has happened: the line stays.
        drainEventLoop();
        view->refresh();
        EXPECT_EQ(actionsLine(), "Zira complete. Warped photos.");

        ASSERT_TRUE(writeFinderHandoffRequest(c.action, {c.path.string()}, warpRoot));
        runSync(warp->processFinderHandoffRequests());
        drainEventLoop();
        view->refresh();
        const auto ended = warp->runtimeState.get();
        ASSERT_EQ(ended.currentOperationTitle, c.ziraTitle) << ended.currentOperationDetail;
        EXPECT_TRUE(ended.currentOperationDetail.starts_with(c.ziraDetailStart))
            << ended.currentOperationDetail;
        EXPECT_EQ(actionsLine(), ended.currentOperationTitle + ". " + ended.currentOperationDetail);
        ASSERT_TRUE(ziraRow());
        EXPECT_EQ(ziraRow()->accessibleName(), "Zira folder");
        EXPECT_TRUE(ziraRow()->isEnabled());
        EXPECT_EQ(std::filesystem::exists(photos / ".tessellarium-warped.json"), c.stillWarped);
    }
}

// The file manager's Restore from Tessellarium while an edit of the Zira still waits for its recovery
// checkpoint: the refusal says once what failed and why, under the actions, not "Restore failed." before
// a sentence that says "failed" again. The folder stays warped.
TEST_F(WarpWindowWalk, ARestoreRefusedForAWaitingEditSaysWhatFailedOnce)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "notes.txt", std::string_view("edited through the link"));
    warpFromTheZiraRow(photos);
    ASSERT_FALSE(HasFatalFailure());
    const auto markerBytes = readWholeFileBytes(photos / ".tessellarium-warped.json");
    const auto manifest = decodeWarpManifestJSON(markerBytes);
    TessellariumWarpSharedCachedItemRecord record;
    record.warpID = manifest.warpID;
    record.relativePath = (photos / "notes.txt").string();
    record.size = 23;
    record.cachedAt = now();
    record.recoveryCheckpointPendingSince = now();
    writeWarpCachedItemRecords({record}, warpRoot);

    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                                          {photos.string()}, warpRoot));
    runSync(warp->processFinderHandoffRequests());
    drainEventLoop();
    view->refresh();
    const auto ended = warp->runtimeState.get();
    ASSERT_EQ(ended.currentOperationTitle, "Restore failed") << ended.currentOperationDetail;
    const std::string refusal =
        "Restore from Tessellarium failed. This Zira has a local edit waiting for durable upload or "
        "seed-recovery protection. Tessellarium preserved every copy and stopped the destructive operation.";
    ASSERT_EQ(ended.currentOperationDetail, refusal);
    EXPECT_EQ(actionsLine(), refusal);
    EXPECT_TRUE(std::filesystem::exists(photos / ".tessellarium-warped.json"));
    // Nothing else of Zira's has happened: the line stays as it is.
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(actionsLine(), refusal);
}

// A document the person saved into the marker folder while it was warped is stored nowhere else. The
// file manager's Restore from Tessellarium keeps it: the refusal names it and says what to do, and once
// it is moved out the folder comes back whole.
TEST_F(WarpWindowWalk, ARestoreKeepsADocumentSavedIntoTheMarkerFolderAndSaysToMoveItOut)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "notes.txt", std::string_view("warped from the window"));
    writeFileBytes(photos / "trip" / "day1.txt", std::string_view("first day"));
    warpFromTheZiraRow(photos);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(std::filesystem::is_symlink(photos / "notes.txt"));
    const std::string_view saved = "a document saved while the folder was warped";
    writeFileBytes(photos / "trip" / "day2.txt", saved);

    const auto restoreWithTheFileManager = [&] {
        ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                                              {photos.string()}, warpRoot));
        runSync(warp->processFinderHandoffRequests());
        drainEventLoop();
        view->refresh();
    };
    restoreWithTheFileManager();
    ASSERT_FALSE(HasFatalFailure());
    auto ended = warp->runtimeState.get();
    ASSERT_EQ(ended.currentOperationTitle, "Restore failed") << ended.currentOperationDetail;
    const std::string refusal =
        "Restore from Tessellarium failed. photos holds trip/day2.txt, which is not part "
        "of its Zira. Move it out of the folder, then try again. Tessellarium changed "
        "nothing.";
    EXPECT_EQ(ended.currentOperationDetail, refusal);
    EXPECT_EQ(actionsLine(), refusal);
    EXPECT_EQ(readFileText(photos / "trip" / "day2.txt"), saved);
    EXPECT_TRUE(std::filesystem::exists(photos / ".tessellarium-warped.json"));

    // Moved out, the restore brings the folder back as it was warped, and the document is where it went.
    const auto kept = root.path() / "day2.txt";
    std::filesystem::rename(photos / "trip" / "day2.txt", kept);
    restoreWithTheFileManager();
    ASSERT_FALSE(HasFatalFailure());
    ended = warp->runtimeState.get();
    ASSERT_EQ(ended.currentOperationTitle, "Restore complete") << ended.currentOperationDetail;
    EXPECT_FALSE(std::filesystem::exists(photos / ".tessellarium-warped.json"));
    EXPECT_FALSE(std::filesystem::is_symlink(photos / "notes.txt"));
    EXPECT_EQ(readFileText(photos / "notes.txt"), "warped from the window");
    EXPECT_EQ(readFileText(photos / "trip" / "day1.txt"), "first day");
    EXPECT_EQ(readFileText(kept), saved);
}

} // namespace
} // namespace tess::test
