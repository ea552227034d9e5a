// The badge-and-menu extension driven through the host layer the way a file manager drives it: badges
// of the items it shows, the menu of a selection, the chosen action, and the main program's badge
// updates with their acknowledgement.

#include "tests/finder-sync/FinderSyncFixture.h"

#include "core/TessellariumLanguageStore.h"
#include "extensions/finder-sync/TessellariumFinderSyncExtension.h"
#include "extensions/finder-sync/TessellariumFinderSyncHandoff.h"
#include "extensions/finder-sync/TessellariumFinderSyncMenu.h"
#include "platform/TimeSource.h"
#include "platform/findersync/FinderSyncHost.h"
#include "tests/support/RunSync.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"

#include <gtest/gtest.h>

namespace tess::test {
namespace {

using namespace std::chrono_literals;
using State = TessellariumWarpSharedFinderBadgeState;

// The order of the members matters. The clock is installed before the others are built, and the
// extension, declared last, is destroyed first, while the host, the computer and the clock are
// still there.
struct FinderSync : testing::Test {
    // In manual mode time moves only through advance(), so limits of five and thirty seconds are
    // met exactly and without waiting.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    FinderSyncComputer computer;
    findersync::Host host;
    std::unique_ptr<TessellariumFinderSyncExtension> extension;

    // Left to each test instead of a SetUp, so that warps, records or a badge update can be on
    // disk before the extension first reads them.
    void start()
    {
        extension = std::make_unique<TessellariumFinderSyncExtension>(host, computer.environment());
        host.attach(*extension);
    }
    // Goes through badgeForItem, which has the extension answer and may make it reload its state.
    // currentBadge, used directly in the tests, looks up the badge an item has already been given.
    std::string emblemOf(const std::string& path) { return host.badgeForItem(path).emblem; }
    // Passes no target folder, so the menu depends on the selection alone.
    findersync::Menu menuOf(std::vector<std::string> selection)
    {
        return host.menuForSelection(std::move(selection), std::nullopt);
    }
    void cacheRecords(const std::string& warpID, const std::vector<std::string>& paths)
    {
        std::vector<TessellariumWarpSharedCachedItemRecord> records;
        for (const auto& path : paths) {
            TessellariumWarpSharedCachedItemRecord record;
            record.warpID = warpID;
            record.relativePath = path;
            record.size = 3;
            record.cachedAt = now();
            records.push_back(record);
        }
        writeWarpCachedItemRecords(records, computer.warpRoot());
    }
    void opening(const std::string& warpID, const std::string& path, bool active = true)
    {
        TessellariumWarpSharedMaterializationState state;
        state.isActive = active;
        state.warpID = warpID;
        state.relativePath = path;
        // Dated five hours before the clock's present, so an item that still shows as opening
        // cannot owe it to a recent date.
        state.updatedAt = now() - 5h;
        writeMaterializationState(state, computer.warpRoot(), [] {});
    }
    // Gives nullopt when the file does not exist, which keeps "nothing was acknowledged" apart
    // from a record whose collections are empty.
    std::optional<nlohmann::json> acknowledgement() const
    {
        const auto file = computer.warpRoot() / "finder-sync-presentation-acknowledgement.json";
        if (!std::filesystem::exists(file))
            return std::nullopt;
        return nlohmann::json::parse(readFileText(file));
    }
};

TEST_F(FinderSync, EachItemOfALiveWarpedFolderShowsWhereItsContentsAre)
{
    const auto box = computer.warp("W1", "Box", {"a.txt", "b.txt", "c.txt"});
    const auto attention =
        computer.warp("W2", "Attention", {"x.txt"}, TessellariumWarpSharedStatus::needsAttention);
    // Marker and manifest agree here, yet neither the folder nor its item gets a badge. Unlike the
    // restore action, this extension does look at the status.
    const auto uploading =
        computer.warp("W3", "Uploading", {"u.txt"}, TessellariumWarpSharedStatus::uploading);
    // The manifest belongs to W4 but the marker names W9, so the folder is not taken for a warped
    // one.
    const auto otherMarker =
        computer.warp("W4", "Foreign", {"f.txt"}, TessellariumWarpSharedStatus::verified, "W9");
    // The opening item also has a cached record: opening wins, however old the state is.
    cacheRecords("W1", {computer.path("Box/b.txt"), computer.path("Box/c.txt")});
    opening("W1", computer.path("Box/c.txt"));
    const auto plain = computer.folder("Plain");
    start();

    struct Case {
        std::string path;
        std::string identifier;
        std::string emblem;
    };
    // Box has one item for each place: a.txt has no cached record, b.txt has one, and c.txt has
    // one and is being opened too. For items, opening therefore comes before cached, and cached
    // before remote only.
    for (const auto& [path, identifier, emblem] : std::vector<Case>{
             {computer.path("Box"), "TessellariumWarpedRoot", "emblem-shared"},
             {computer.path("Box/a.txt"), "TessellariumRemoteOnly", "emblem-downloads"},
             {computer.path("Box/b.txt"), "TessellariumCached", "emblem-default"},
             {computer.path("Box/c.txt"), "TessellariumOpening", "emblem-synchronizing"},
             // A root that needs attention is an issue before it is a root; its items keep their cues.
             {computer.path("Attention"), "TessellariumIssue", "emblem-important"},
             {computer.path("Attention/x.txt"), "TessellariumRemoteOnly", "emblem-downloads"},
             // Not listed by the manifest (the marker itself, a file made after the warp): no badge.
             {computer.path("Box/.tessellarium-warped.json"), "", ""},
             {computer.path("Box/new.txt"), "", ""},
             {computer.path("Uploading"), "", ""},
             {computer.path("Uploading/u.txt"), "", ""},
             {computer.path("Foreign"), "", ""},
             {plain, "", ""},
         }) {
        const auto badge = host.badgeForItem(path);
        EXPECT_EQ(badge.identifier, identifier) << path;
        EXPECT_EQ(badge.emblem, emblem) << path;
    }
    EXPECT_EQ(host.currentBadge(computer.path("Box/b.txt")).label, "Cached locally");

    // A spelling with "..", "." or a trailing "/" is looked up by its standardized path; the badge goes
    // on the item as the file manager named it.
    const auto spelled = computer.path("Plain/../Box/./a.txt");
    EXPECT_EQ(host.badgeForItem(spelled).identifier, "TessellariumRemoteOnly");
    EXPECT_EQ(host.badgeForItem(computer.path("Box") + "/").identifier, "TessellariumWarpedRoot");
    // Asked with the raw spelling on purpose: a badge stored only under the standardized path
    // would not be found by this call.
    EXPECT_EQ(host.currentBadge(spelled).identifier, "TessellariumRemoteOnly");
    EXPECT_EQ(host.currentBadge(computer.path("Box") + "/").identifier, "TessellariumWarpedRoot");
}

TEST_F(FinderSync, TheSharedStateIsReadAtMostOnceInFiveSecondsAndTheFoldersOnceInThirty)
{
    computer.warp("W1", "Box", {"a.txt"});
    start();
    // The folders are assigned for the first time at the start, at 0 s, and the thirty seconds
    // count from there.
    EXPECT_EQ(host.directoryAssignmentCount(), 1);
    EXPECT_TRUE(host.directoryURLs().contains(computer.path("Box")));
    EXPECT_TRUE(host.directoryURLs().contains(computer.home().string()));
    EXPECT_TRUE(host.directoryURLs().contains("/"));
    EXPECT_EQ(emblemOf(computer.path("Box/a.txt")), "emblem-downloads");

    // A second warp appears only when the cache is five seconds old.
    computer.warp("W2", "Late", {"l.txt"});
    // At 4.9 s the state read at 0 s is still used and Late is unknown. Another 100 ms make
    // exactly 5 s, which already counts as old, so the limit itself belongs to the reload.
    clock->advance(4900ms);
    EXPECT_EQ(emblemOf(computer.path("Late/l.txt")), "");
    clock->advance(100ms);
    EXPECT_EQ(emblemOf(computer.path("Late/l.txt")), "emblem-downloads");
    // The reload at 5 s came 5 s after the folders were given; at 29 s they are not given again.
    EXPECT_EQ(host.directoryAssignmentCount(), 1);
    EXPECT_FALSE(host.directoryURLs().contains(computer.path("Late")));
    // The clock now stands at 29 s. The state read at 5 s is 24 s old, so the next query reloads
    // it, but the folders are still one second short of their limit.
    clock->advance(24s);
    // The answer is dropped; the query is made because asking for a badge is what sets off a
    // reload.
    emblemOf(computer.path("Late/l.txt"));
    EXPECT_EQ(host.directoryAssignmentCount(), 1) << "29 s after the first assignment";
    // The clock reaches 30 s, but the last reload was at 29 s. Folders are assigned only as part
    // of a reload, so their limit alone has no effect.
    clock->advance(1s);
    emblemOf(computer.path("Late/l.txt"));
    EXPECT_EQ(host.directoryAssignmentCount(), 1) << "the cache is still fresh: no reload, no assignment";
    // At 35 s the state is 6 s old and is read again, and the first assignment is more than thirty
    // seconds back. Both conditions hold at last, and Late joins the folders.
    clock->advance(5s);
    emblemOf(computer.path("Late/l.txt"));
    EXPECT_EQ(host.directoryAssignmentCount(), 2);
    EXPECT_TRUE(host.directoryURLs().contains(computer.path("Late")));
}

TEST_F(FinderSync, TheMenuOffersRestoreAndDownloadInWarpedFoldersAndZiraForPlainOnes)
{
    computer.warp("W1", "Box", {"a.txt"});
    computer.warp("W3", "Uploading", {"u.txt"}, TessellariumWarpSharedStatus::uploading);
    start();
    const auto box = computer.path("Box");
    const auto inside = computer.path("Box/a.txt");
    const auto plain = computer.folder("Plain");
    const auto file = computer.file("notes.txt");
    std::vector<std::string> folders;
    for (int i = 0; i < 26; ++i)
        folders.push_back(computer.folder("many/f" + std::to_string(i)));
    // The first 25 of the 26 folders sit exactly on the limit, and the full list is one over it.
    const std::vector<std::string> twentyFive(folders.begin(), folders.begin() + 25);
    // Makes 28 paths out of 25 folders and three files. The menu item stays enabled, so the limit
    // applies to folders and not to the length of the selection.
    auto twentyFiveAndFiles = twentyFive;
    for (int i = 0; i < 3; ++i)
        twentyFiveAndFiles.push_back(computer.file("many/file" + std::to_string(i)));
    // A real folder, but one inside the file provider's own folder. Its location is what keeps it
    // from being offered, not its absence.
    std::filesystem::create_directories(computer.domainFolder() / "Warped Files");

    using Item = findersync::MenuItem;
    // The values are the title, the action, the paths and whether the item can be chosen. The
    // unavailable item has no action and nullopt for its paths, which is not the same as an empty
    // list when the items are compared.
    const Item warp{"- Zira to Tessellarium", kFinderSyncWarpAction, std::vector<std::string>{plain}, true};
    const Item unavailable{"- Zira to Tessellarium (folders)", "", std::nullopt, false};
    struct Case {
        const char* name;
        std::vector<std::string> selection;
        std::vector<Item> items;
    };
    // A warped root in the selection settles the menu: {box, plain} offers Restore for box alone
    // and no Zira item for the plain folder. {box, inside} gives two items, and each carries only
    // the path it can work on.
    for (const auto& [name, selection, items] : std::vector<Case>{
             {"one plain folder", {plain}, {warp}},
             {"25 folders", twentyFive, {{warp.title, kFinderSyncWarpAction, twentyFive, true}}},
             {"26 folders",
              folders,
              {{"- Zira to Tessellarium (max 25)", kFinderSyncWarpAction, folders, false}}},
             {"25 folders and 3 files: files are not counted, all go along",
              twentyFiveAndFiles,
              {{warp.title, kFinderSyncWarpAction, twentyFiveAndFiles, true}}},
             {"a root and a plain folder",
              {box, plain},
              {{"- Restore from Tessellarium", kFinderSyncRestoreAction, std::vector<std::string>{box},
                true}}},
             {"a root and an item inside it",
              {box, inside},
              {{"- Restore from Tessellarium", kFinderSyncRestoreAction, std::vector<std::string>{box}, true},
               {"- Download from Tessellarium", kFinderSyncMaterializeAction,
                std::vector<std::string>{inside}, true}}},
             {"only files", {file}, {unavailable}},
             {"only the domain's folder",
              {(computer.domainFolder() / "Warped Files").string()},
              {unavailable}},
             {"a folder whose manifest is still uploading is plain",
              {computer.path("Uploading")},
              {{warp.title, kFinderSyncWarpAction, std::vector<std::string>{computer.path("Uploading")},
                true}}},
         }) {
        const auto menu = menuOf(selection);
        EXPECT_EQ(menu.title, "Tessellarium") << name;
        EXPECT_EQ(menu.items, items) << name;
    }
    // Nothing selected and no target: the unavailable item; every kind of menu is the same menu.
    EXPECT_EQ(host.menuForSelection(std::nullopt, std::nullopt).items, std::vector<Item>{unavailable});
    // Without a selection list the target folder takes its place, so plain as the target gives the
    // same item as plain selected.
    EXPECT_EQ(host.menuForSelection(std::nullopt, plain, findersync::MenuKind::toolbarItemMenu).items,
              std::vector<Item>{warp});
    EXPECT_EQ(host.menuForSelection(std::vector<std::string>{}, plain).items, std::vector<Item>{unavailable})
        << "an empty selection list does not consult the target";
}

TEST_F(FinderSync, ChosenActionsHandOnlyFittingItemsToTheMainProgram)
{
    computer.warp("W1", "Box", {"a.txt"});
    computer.warp("W3", "Uploading", {"u.txt"}, TessellariumWarpSharedStatus::uploading);
    start();
    const auto box = computer.path("Box");
    const auto plain = computer.folder("Plain");
    const auto file = computer.file("notes.txt");

    // Zira of a file and a folder (twice, once spelled with ".") hands off the folder once.
    auto menu = menuOf({file, plain, plain + "/."});
    ASSERT_EQ(menu.items.size(), 1u);
    EXPECT_TRUE(host.chooseMenuItem(menu.items.front()));
    auto requests = computer.handoffs();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front()["action"], "warpFolder");
    // The menu item carried three paths. The handoff drops the file, and "/." at the end
    // standardizes to the folder already in the list, so one path is left.
    EXPECT_EQ(requests.front()["folderPaths"], nlohmann::json::array({plain}));
    EXPECT_EQ(computer.mainApplicationOpens, 1);

    // Restore and Download keep only roots and only items inside them; a missing item still goes.
    const auto missing = computer.path("Box/gone.txt");
    // box is a root and plain lies outside any warped folder, so only the item below box is kept.
    // Neither a file on disk nor an entry in the manifest of W1 stands behind it; its place under
    // the root is enough.
    EXPECT_TRUE(handOffFinderSyncMaterialize(computer.environment(), {box, missing, plain}));
    requests = computer.handoffs();
    ASSERT_EQ(requests.size(), 2u);
    // The two requests come back in directory order, which is unspecified, so the download is
    // found by its action and not by its position.
    const auto& download = requests[0]["action"] == "materializeMarkerItem" ? requests[0] : requests[1];
    EXPECT_EQ(download["folderPaths"], nlohmann::json::array({missing}));

    // Here log is the full list of lines a refusal may write. It is empty for a warp of files
    // only, which is refused without a word.
    struct Refusal {
        const char* name;
        bool (*sender)(const TessellariumFinderSyncEnvironment&, const std::vector<std::string>&);
        std::vector<std::string> urls;
        std::vector<std::string> log;
    };
    for (const auto& [name, sender, urls, log] : std::vector<Refusal>{
             {"warp of files only", &handOffFinderSyncWarp, {file}, {}},
             {"restore of an item inside",
              &handOffFinderSyncRestore,
              {computer.path("Box/a.txt")},
              {"Tessellarium Finder Sync restore ignored because no selected marker roots were captured."}},
             {"restore of an uploading folder",
              &handOffFinderSyncRestore,
              {computer.path("Uploading")},
              {"Tessellarium Finder Sync restore ignored because no selected marker roots were captured."}},
             {"download inside an uploading folder",
              &handOffFinderSyncMaterialize,
              {computer.path("Uploading/u.txt")},
              {"Tessellarium Finder Sync materialize ignored because no selected marker children were "
               "captured."}},
         }) {
        // Cleared for each case so that the whole log can be compared, without lines left by the
        // case before.
        computer.log.clear();
        EXPECT_FALSE(sender(computer.environment(), urls)) << name;
        EXPECT_EQ(computer.log, log) << name;
        // Still the two requests written above, so a sender that returns false has left no file.
        EXPECT_EQ(computer.handoffs().size(), 2u) << name;
    }

    // A request that cannot be written is logged with its reason and opens nothing.
    computer.log.clear();
    computer.warpRootLocatable = false;
    menu = menuOf({plain});
    // True means that the action reached the extension, not that it succeeded; the failure shows
    // in the log instead.
    EXPECT_TRUE(host.chooseMenuItem(menu.items.front()));
    ASSERT_EQ(computer.log.size(), 1u);
    EXPECT_EQ(computer.log.front(),
              "Tessellarium Finder Sync handoff failed: The shared Zira folder could not be located.");
    // Still the one open caused by the chosen menu item. Calling handOffFinderSyncMaterialize
    // directly wrote a request without opening anything, so opening the main program is a separate
    // step of the extension, taken after a handoff has been written.
    EXPECT_EQ(computer.mainApplicationOpens, 1);

    // An item that carries no URL falls back to the selection; an empty selection opens nothing.
    computer.warpRootLocatable = true;
    // The menu is requested for its side effect: it sets the selection the host remembers, which
    // the extension turns to when the item's own path is of no use. With an empty selection the
    // count stays at 1, and with plain selected it rises to 2.
    host.menuForSelection(std::vector<std::string>{}, std::nullopt);
    extension->warpSelectedItems({"", kFinderSyncWarpAction, std::vector<std::string>{"not a url"}, true});
    EXPECT_EQ(computer.mainApplicationOpens, 1);
    host.menuForSelection(std::vector<std::string>{plain}, std::nullopt);
    extension->warpSelectedItems({"", kFinderSyncWarpAction, std::vector<std::string>{"not a url"}, true});
    EXPECT_EQ(computer.mainApplicationOpens, 2);
}

TEST_F(FinderSync, BadgeUpdatesAreAppliedOnceConsumedAndAcknowledged)
{
    const auto a = computer.path("Box/a.txt");
    const auto b = computer.path("Box/b.txt");
    const auto c = computer.path("Box/c.txt");
    // Written before the extension starts: applied at its start.
    ASSERT_TRUE(writeFinderBadgeUpdate({{a, State::cached}}, {}, std::string("R1"), computer.warpRoot(),
                                       *computer.notifications));
    start();
    EXPECT_EQ(host.currentBadge(a).identifier, "TessellariumCached");
    const auto file = computer.warpRoot() / "finder-badge-update.json";
    // An applied update is removed, so the next poll does not apply it a second time.
    EXPECT_FALSE(std::filesystem::exists(file));
    auto record = acknowledgement();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["reason"], "badgeUpdate");
    EXPECT_EQ((*record)["badgeUpdateRequestIdentifier"], "R1");
    EXPECT_EQ((*record)["badgeIdentifiersByPath"], nlohmann::json({{a, "TessellariumCached"}}));
    EXPECT_EQ((*record)["processLaunchIdentifier"], extension->processLaunchIdentifier());
    EXPECT_EQ((*record)["processIdentifier"], 4242);
    // The stored choice and the language it leads to are reported separately: systemDefault
    // appears as "system", and the preferred list {"en"} resolves it to "en".
    EXPECT_EQ((*record)["selectedLanguageIdentifier"], "system");
    EXPECT_EQ((*record)["resolvedLanguageIdentifier"], "en");
    // Labels and menu texts are acknowledged as digests and not in words, so the comparison is
    // made against the digest of the English text.
    EXPECT_EQ((*record)["registeredBadgeLabelSHA256ByState"]["cached"], sha256HexOfText("Cached locally"));
    EXPECT_EQ((*record)["presentationCopySHA256ByKey"]["finder.action.warp"],
              sha256HexOfText("- Zira to Tessellarium"));
    // Kept for comparison: the next acknowledgement must have an identifier of its own, while the
    // launch identifier stays the same as long as this extension lives.
    const auto first = (*record)["acknowledgementIdentifier"];

    // Clearing comes first: a path both cleared and given a state ends with the state.
    ASSERT_TRUE(writeFinderBadgeUpdate({{b, State::issue}}, {a, c}, std::nullopt, computer.warpRoot(),
                                       *computer.notifications));
    // The notification is delivered by the event loop. Until that has run, the update is only a
    // file on disk and the badges are unchanged.
    drainEventLoop();
    EXPECT_EQ(host.currentBadge(a).identifier, "");
    EXPECT_EQ(host.currentBadge(b).identifier, "TessellariumIssue");
    // The path c was cleared as well, but it had no badge to lose, so it is not among the changed
    // items.
    EXPECT_EQ(host.takeChangedItems(), (std::vector<std::string>{a, b}))
        << "the file manager is told which items to ask for again";
    record = acknowledgement();
    ASSERT_TRUE(record);
    // The update was written with nullopt as its request identifier, and the key is then left out
    // of the record altogether.
    EXPECT_FALSE(record->contains("badgeUpdateRequestIdentifier"));
    EXPECT_EQ((*record)["clearedPaths"], nlohmann::json::array({a, c}));
    EXPECT_NE((*record)["acknowledgementIdentifier"], first);
    EXPECT_EQ((*record)["processLaunchIdentifier"], extension->processLaunchIdentifier());
    EXPECT_FALSE(std::filesystem::exists(file));

    // An update that the main program replaced after it was read is left for the next pass.
    ASSERT_TRUE(writeFinderBadgeUpdate({{c, State::opening}}, {}, std::string("R3"), computer.warpRoot(),
                                       *computer.notifications));
    auto applied = decodeFinderBadgeUpdate(readFileText(file));
    // Plays the case of an extension that has applied R2 while the file already holds R3. The
    // removal compares the two and leaves a file that is not the one applied; deleting by path
    // alone would lose R3.
    applied.requestIdentifier = "R2";
    removeAppliedFinderBadgeUpdate(applied, computer.warpRoot());
    EXPECT_TRUE(std::filesystem::exists(file));
    // The poll applies it without a notification.
    clock->advance(5s);
    drainEventLoop();
    EXPECT_EQ(host.currentBadge(c).identifier, "TessellariumOpening");
    EXPECT_FALSE(std::filesystem::exists(file));

    // An undecodable file stays and nothing is applied.
    writeFileBytes(file, std::string_view("{"));
    // Lets one poll interval pass so that the file is looked at. It stays because removal follows
    // only upon an update that was decoded and applied.
    clock->advance(5s);
    drainEventLoop();
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(FinderSync, TextsAndBadgeLabelsFollowTheStoredLanguage)
{
    computer.translate("ja", "\"finder.action.warp\" = \"- Tessellarium に Zira\";\n"
                             "\"finder.action.warp-maximum\" = \"- 最大 %lld\";\n"
                             "\"finder.badge.cached\" = \"キャッシュ済み\";\n");
    start();
    auto record = acknowledgement();
    ASSERT_TRUE(record);
    // No badge update was waiting at the start, so the record speaks of the registration alone: no
    // creation time, and empty collections for badges and cleared paths.
    EXPECT_EQ((*record)["reason"], "initialRegistration");
    EXPECT_FALSE(record->contains("badgeUpdateCreatedAt"));
    EXPECT_EQ((*record)["badgeIdentifiersByPath"], nlohmann::json::object());
    EXPECT_EQ((*record)["clearedPaths"], nlohmann::json::array());
    // The Japanese table is already on disk at this point, but the stored language still follows
    // the preferred list {"en"}, so the English label is registered.
    EXPECT_EQ(host.registeredBadges().at("TessellariumCached").second, "Cached locally");

    computer.storedLanguage = TessellariumLanguage::japanese;
    // Changing the stored language is not enough by itself. The labels are registered anew when
    // this notification reaches the extension, which takes a turn of the event loop.
    computer.notifications->post(TessellariumLanguageStore::changeNotificationName());
    drainEventLoop();
    record = acknowledgement();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["reason"], "languageChange");
    EXPECT_EQ((*record)["selectedLanguageIdentifier"], "ja");
    EXPECT_EQ((*record)["resolvedLanguageIdentifier"], "ja");
    EXPECT_EQ(host.registeredBadges().at("TessellariumCached").second, "キャッシュ済み");
    EXPECT_EQ(host.registeredBadges().at("TessellariumIssue").second, "Tessellarium needs attention")
        << "a key the table lacks keeps its English text";
    const auto copy = finderPresentationCopy(computer.environment());
    EXPECT_EQ(copy.warpActionTitle, "- Tessellarium に Zira");
    // The limit is filled in after the lookup, so the table's "- 最大 %lld" comes out with 25 in
    // place of the placeholder.
    EXPECT_EQ(copy.warpMaximumActionTitle, "- 最大 25");

    // A stored language without a folder in the bundle: English.
    computer.storedLanguage = TessellariumLanguage::brazilianPortuguese;
    EXPECT_EQ(finderPresentationCopy(computer.environment()).warpActionTitle, "- Zira to Tessellarium");
    EXPECT_EQ(finderPresentationCopy(computer.environment()).warpMaximumActionTitle,
              "- Zira to Tessellarium (max 25)");

    // A label translated to nothing: no registration is complete, so nothing is acknowledged.
    computer.translate("es", "\"finder.badge.opening\" = \"\";\n");
    computer.storedLanguage = TessellariumLanguage::spanish;
    // The earlier record has to go first; otherwise it would still be there afterwards and hide
    // that no new one was written.
    std::filesystem::remove(computer.warpRoot() / "finder-sync-presentation-acknowledgement.json");
    extension->refreshBadgeRegistrationForLanguage();
    EXPECT_FALSE(acknowledgement());
}

TEST_F(FinderSync, TheFileManagersAskOverOneJSONLineARequest)
{
    computer.warp("W1", "Box", {"a.txt"});
    start();
    const auto plain = computer.folder("Plain");
    const auto badges = nlohmann::json::parse(findersync::answerRequestLine(
        host, *extension,
        nlohmann::json{{"request", "badges"}, {"paths", {computer.path("Box"), "file://" + plain}}}.dump()));
    EXPECT_EQ(badges["badges"][computer.path("Box")]["emblem"], "emblem-shared");
    EXPECT_EQ(badges["badges"][computer.path("Box")]["label"], "Warped to Tessellarium");
    EXPECT_EQ(badges["badges"][plain]["emblem"], "");

    const auto menu = nlohmann::json::parse(findersync::answerRequestLine(
        host, *extension, nlohmann::json{{"request", "menu"}, {"paths", {plain}}}.dump()));
    ASSERT_EQ(menu["items"].size(), 1u);
    EXPECT_EQ(menu["items"][0]["title"], "- Zira to Tessellarium");
    // The action and the paths are copied from the menu's answer, so a file manager can invoke an
    // item with nothing but what it was given. The single handoff counted below comes from this
    // call.
    const auto invoked = nlohmann::json::parse(
        findersync::answerRequestLine(host, *extension,
                                      nlohmann::json{{"request", "invoke"},
                                                     {"action", menu["items"][0]["action"]},
                                                     {"paths", menu["items"][0]["paths"]}}
                                          .dump()));
    EXPECT_EQ(invoked["performed"], true);
    EXPECT_EQ(computer.handoffs().size(), 1u);

    const auto toolbar =
        nlohmann::json::parse(findersync::answerRequestLine(host, *extension, R"({"request":"toolbar"})"));
    EXPECT_EQ(toolbar["name"], "- Tessellarium");
    EXPECT_EQ(toolbar["toolTip"], "Zira selected folders to Tessellarium");
    // Broken JSON, a value that is no object, an unknown request and a path that is not a string.
    // Each answer is still valid JSON with an error in it, so the caller can parse a refusal like
    // a normal reply.
    for (const auto* line : {"{", "[]", R"({"request":"unknown"})", R"({"request":"badges","paths":[1]})"})
        EXPECT_TRUE(
            nlohmann::json::parse(findersync::answerRequestLine(host, *extension, line)).contains("error"))
            << line;
}

TEST(FinderSyncDigest, TheDigestOfNoBytesIsThePublishedOne)
{
    // Fixed digests, in lowercase hexadecimal. The acknowledgement test computes its expected
    // values with sha256HexOfText itself, so a wrong digest would pass there and show only here.
    EXPECT_EQ(sha256HexOfText(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256HexOfText("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace tess::test
