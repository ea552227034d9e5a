// The file manager's warp and restore actions: the request the file manager hands over, the items each
// mode keeps, the handoff it writes and the errors it cancels with.

#include "tests/finder-sync/FinderSyncFixture.h"

#include "extensions/finder-action/TessellariumFinderActionExtension.h"
#include "platform/findersync/FinderSyncHost.h"
#include "tests/support/RunSync.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace tess::test {
namespace {

using findersync::ExtensionContext;
using findersync::ExtensionItem;
using findersync::InputItem;
using findersync::ItemProvider;
using findersync::ProviderItem;

// The environment's callbacks point into computer, so an action must not be used after the fixture
// is gone.
struct FinderAction : testing::Test {
    FinderSyncComputer computer;

    // The bundle identifier alone selects the mode; the environment is the same for both. Its
    // callbacks read the computer's fields when they are called, so a test steers an action by
    // setting those fields beforehand.
    TessellariumFinderActionExtension action(bool restore = false)
    {
        return TessellariumFinderActionExtension(restore ? kFinderRestoreActionBundleIdentifier
                                                         : kFinderActionBundleIdentifier,
                                                 computer.environment());
    }
    // Runs one request over the command line's items and waits for its end.
    std::shared_ptr<ExtensionContext> run(TessellariumFinderActionExtension extension,
                                          std::vector<std::string> items)
    {
        // The extension is a parameter held by value and ends with this function. Waiting for the
        // context to finish before returning keeps it alive for as long as the request runs.
        auto context = findersync::extensionContextForArguments(items);
        extension.beginRequestWithExtensionContext(context);
        driveEventLoopUntil([&] { return context->isFinished(); });
        return context;
    }
};

// An attachment whose load finishes when the test says so.
struct HeldLoad {
    std::string url;
    // Empty until the extension asks for the item, so it may be called only after the request has
    // begun.
    ItemProvider::Completion completion;
};

TEST_F(FinderAction, TheSelectionKeepsTheAttachmentsOrderWhateverOrderTheLoadsFinishIn)
{
    const auto a = computer.folder("A");
    const auto b = computer.folder("B");
    const auto c = computer.folder("C");
    std::vector<std::shared_ptr<HeldLoad>> loads;
    std::vector<InputItem> items;
    for (const auto& path : {a, b, c}) {
        auto load = std::make_shared<HeldLoad>(HeldLoad{findersync::fileURLOfPath(path), {}});
        loads.push_back(load);
        // The file URL type is listed second, so the attachment is recognized only if the whole
        // list is searched and not just its first type.
        ItemProvider provider{{"public.plain-text", findersync::kFileURLTypeIdentifier}, {}};
        // Stores the completion instead of calling it. The HeldLoad is shared with the test
        // through the shared_ptr, which lets the test end the loads later and in an order of its
        // choosing.
        provider.loadItem = [load](const std::string&, ItemProvider::Completion completion) {
            load->completion = std::move(completion);
        };
        items.emplace_back(ExtensionItem{{std::move(provider)}});
    }
    // Ignored: an input item that is no extension item, and an attachment offering another type only.
    items.emplace_back(findersync::OtherInputItem{});
    items.emplace_back(
        ExtensionItem{{ItemProvider{{"public.image"}, [](const std::string&, ItemProvider::Completion) {
                                        ADD_FAILURE() << "an attachment without a file URL is never loaded";
                                    }}}});
    auto context = std::make_shared<ExtensionContext>(std::move(items));
    auto extension = action();
    extension.beginRequestWithExtensionContext(context);
    // Finishes C, then A, then B, while the expected folderPaths stay A, B, C: a result belongs to
    // the place of its attachment, not to the moment it arrives. The loop does not wait for
    // anything, so the extension must have asked for the three loads by the time
    // beginRequestWithExtensionContext returns.
    for (const auto index : {2, 0, 1}) {
        // Handed back as a file manager does, which keeps no completion once it has called it.
        auto completion = std::exchange(loads[index]->completion, nullptr);
        completion(ProviderItem(loads[index]->url), std::nullopt);
    }
    driveEventLoopUntil([&] { return context->isFinished(); });
    ASSERT_TRUE(context->completed());
    const auto requests = computer.handoffs();
    // The three folders travel in a single request, and the main program is opened once for it
    // rather than once for each folder.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front()["action"], "warpFolder");
    EXPECT_EQ(requests.front()["folderPaths"], nlohmann::json::array({a, b, c}));
    EXPECT_EQ(computer.mainApplicationOpens, 1);
}

TEST_F(FinderAction, EachModeKeepsOnlyTheItemsItMayWorkOn)
{
    // This writes the manifest, the folder and the marker, but no file for a.txt. The cases below
    // that name Box/a.txt therefore work on a path with nothing behind it.
    computer.warp("W1", "Box", {"a.txt"});
    // Another warp's marker copied into a folder, and a destroyed-looking one: no live manifest.
    computer.warp("W2", "Copied", {"c.txt"}, TessellariumWarpSharedStatus::replaced, "W9");
    // The action applies no status filter: an uploading warp's live marker is a warped root here.
    computer.warp("W3", "Uploading", {"u.txt"}, TessellariumWarpSharedStatus::uploading);
    const auto box = computer.path("Box");
    // The folder exists on disk, but the manifest of W1 lists only a.txt. Its refusal in the warp
    // mode thus follows from lying below a warped root, not from a manifest entry.
    const auto inBox = computer.folder("Box/sub");
    const auto plain = computer.folder("Plain");
    const auto outer = computer.folder("Outer");
    // Puts a warped root below a plain folder. Outer itself stays selectable, because what counts
    // is whether a folder is warped or lies inside a warped one, not what it holds.
    computer.warp("W4", "Outer/Inner", {"i.txt"});
    const auto file = computer.file("notes.txt");
    const auto link = computer.path("link-to-plain");
    std::filesystem::create_directory_symlink(plain, link);

    struct Case {
        const char* name;
        bool restore;
        std::vector<std::string> items;
        std::vector<std::string> accepted;
    };
    // In the warp mode folders outside warped ones pass; in the restore mode only roots whose
    // marker leads to a live manifest do. Copied drops out because its marker names W9, for which
    // no manifest is mirrored, although the folder has a manifest under W2.
    for (const auto& [name, restore, items, accepted] : std::vector<Case>{
             {"a file and a folder", false, {file, plain}, {plain}},
             {"the same folder under two spellings",
              false,
              {plain, plain + "/./", "file://" + plain},
              {plain}},
             {"a warped folder and a folder inside one", false, {box, inBox}, {}},
             {"a folder holding a warped folder", false, {outer}, {outer}},
             {"a link to a folder, under the link's path", false, {link}, {link}},
             {"a warped root", true, {box, plain}, {box}},
             {"an item inside a warped folder", true, {inBox, computer.path("Box/a.txt")}, {}},
             {"a copied marker", true, {computer.path("Copied")}, {}},
             {"any live marker, whatever the status",
              true,
              {computer.path("Uploading")},
              {computer.path("Uploading")}},
         }) {
        // The method takes file URLs, so plain paths are converted and a ready-made URL is passed
        // as it is. In the case of the same folder under different spellings, three URLs come down
        // to the single path of plain.
        std::vector<std::string> urls;
        for (const auto& item : items)
            urls.push_back(item.starts_with("file://") ? item : findersync::fileURLOfPath(item));
        EXPECT_EQ(action(restore).finderActionRequestedPaths(urls), accepted) << name;
    }
}

TEST_F(FinderAction, NothingUsableOrAHandoffThatCannotBeWrittenCancelsWithTheModesText)
{
    // A plain file fits neither mode: it is no folder to warp and no marked root to restore. Both
    // runs end with code 1, so the text is what tells the modes apart.
    const auto file = computer.file("notes.txt");
    auto context = run(action(false), {file});
    ASSERT_TRUE(context->error());
    EXPECT_EQ(*context->error(),
              (findersync::ActionError{"io.quorvatel.Tessellarium.FinderAction", 1,
                                       "Select one or more normal folders to Zira to Tessellarium."}));
    context = run(action(true), {file});
    ASSERT_TRUE(context->error());
    EXPECT_EQ(context->error()->code, 1);
    EXPECT_EQ(context->error()->localizedDescription, "Select a warped Tessellarium item to restore.");
    // With no attachment there is no load whose completion could end the request. It has to be
    // cancelled directly, or run() would go on waiting for the context to finish.
    context = run(action(false), {});
    ASSERT_TRUE(context->error());
    EXPECT_EQ(context->error()->code, 1) << "no attachment at all";
    // An unusable selection is reported through the context alone and leaves no log line, unlike
    // the failed handoff that follows.
    EXPECT_TRUE(computer.log.empty());

    // From here on the environment has no Zira folder to offer. The selected folder is a valid
    // choice, so the request gets past the selection and fails at the handoff, with code 2 instead
    // of 1.
    computer.warpRootLocatable = false;
    context = run(action(false), {computer.folder("Plain")});
    ASSERT_TRUE(context->error());
    EXPECT_EQ(*context->error(),
              (findersync::ActionError{
                  "io.quorvatel.Tessellarium.FinderAction", 2,
                  "Tessellarium could not start this Zira action. Open Tessellarium and try again."}));
    EXPECT_EQ(computer.log,
              std::vector<std::string>{
                  "Tessellarium Finder Action handoff failed: The shared Zira folder could not be located."});
    // None of the runs above wrote a handoff, so there was nothing to open the main program for.
    EXPECT_EQ(computer.mainApplicationOpens, 0);
    // Asked for directly, because the failed run above used the warp mode and showed only that
    // mode's text.
    EXPECT_EQ(action(true).finderActionHandoffError().localizedDescription,
              "Tessellarium could not start this Restore action. Open Tessellarium and try again.");
}

TEST_F(FinderAction, TheErrorTextsFollowTheStoredOrPreferredLanguage)
{
    computer.translate(
        "ja", "\"consumer.finder-service.error.choose-warp-folders\" = \"フォルダを選択してください。\";\n");
    computer.translate("es",
                       "\"consumer.finder-service.error.choose-warp-folders\" = \"Selecciona carpetas.\";\n");
    struct Case {
        TessellariumLanguage stored;
        std::vector<std::string> preferred;
        std::string text;
    };
    // A stored language wins over the preferred list: Japanese with {"en"} gives the Japanese
    // text. With systemDefault the list is tried in order, so {"fr", "es"} passes over fr, which
    // has no table here, and settles on es, while {"fr", "de"} finds neither and keeps the English
    // default.
    for (const auto& [stored, preferred, text] : std::vector<Case>{
             {TessellariumLanguage::japanese, {"en"}, "フォルダを選択してください。"},
             {TessellariumLanguage::systemDefault, {"fr", "es"}, "Selecciona carpetas."},
             {TessellariumLanguage::systemDefault,
              {"fr", "de"},
              "Select one or more normal folders to Zira to Tessellarium."},
             // No folder for the language in the bundle: the English default.
             {TessellariumLanguage::simplifiedChinese,
              {"en"},
              "Select one or more normal folders to Zira to Tessellarium."},
         }) {
        computer.storedLanguage = stored;
        computer.preferredLanguages = preferred;
        EXPECT_EQ(action().finderActionSelectionError().localizedDescription, text);
    }
}

TEST(FinderActionItems, OnlyFileURLsCountAsTheSelection)
{
    EXPECT_EQ(fileURLFromProviderItem(ProviderItem(std::string("file:///a/b"))), "file:///a/b");
    const std::string data = "file:///c%20d";
    EXPECT_EQ(fileURLFromProviderItem(ProviderItem(std::vector<std::uint8_t>(data.begin(), data.end()))),
              data);
    EXPECT_EQ(fileURLFromProviderItem(ProviderItem(std::string("https://example.org/a"))), std::nullopt);
    EXPECT_EQ(fileURLFromProviderItem(ProviderItem(findersync::OtherProviderItem{})), std::nullopt);
    // No item at all gives the same answer as an item of another kind, so a load that brings
    // nothing simply adds nothing to the selection.
    EXPECT_EQ(fileURLFromProviderItem(std::nullopt), std::nullopt);
    EXPECT_EQ(findersync::pathOfFileURL("file:///c%20d"), "/c d");
}

// The two programs of the bundle, as the Dolphin service menu starts them: the same sources, the mode
// taken from the identifier each was built with alone.
TEST(FinderActionPrograms, TheWarpAndTheRestoreProgramDifferOnlyInTheirMode)
{
    // getenv returns null when the variable is not set, and a path must not be built from a null
    // pointer, so the test stops at the assertion in that case.
    const char* bundle = std::getenv("TESS_BUNDLE_DIR");
    ASSERT_TRUE(bundle);
    const auto programs = std::filesystem::path(bundle) / "lib" / "tessellarium" / "extensions";
    TemporaryDirectory root;
    const auto plain = root.path() / "Plain";
    std::filesystem::create_directories(plain);
    // The status starts at -1, so a program that did not start cannot be taken for one that exited
    // with 0 or 1.
    struct Outcome {
        int status = -1;
        std::string errors;
    };
    const auto run = [&](const char* program, const std::string& item) {
        QProcess process;
        // Starts from the test's own environment and then redirects only the folders.
        // TESSELLARIUM_HOME moves the data below the temporary root, which is where the handoff is
        // looked for afterwards.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSELLARIUM_HOME", QString::fromStdString((root.path() / "data").string()));
        // No installed program to open: the request still completes and leaves its file.
        environment.insert("XDG_DATA_HOME", QString::fromStdString((root.path() / "xdg").string()));
        environment.insert("XDG_DATA_DIRS", QString::fromStdString((root.path() / "xdg-system").string()));
        process.setProcessEnvironment(environment);
        process.start(QString::fromStdString((programs / program).string()), {QString::fromStdString(item)});
        Outcome outcome;
        // A limit of -1 waits without a timeout. A failed start still returns false, and the
        // outcome then keeps its initial status.
        if (!process.waitForStarted(-1))
            return outcome;
        process.waitForFinished(-1);
        outcome.status = process.exitCode();
        outcome.errors = process.readAllStandardError().toStdString();
        return outcome;
    };
    const auto handoffs = root.path() / "data" / "group.io.quorvatel.Tessellarium" / "Zira" / "FinderHandoff";

    // The restore program goes first, on a plain folder it must refuse. Only in this order does
    // the check that no handoff folder exists mean anything, since the warp program creates that
    // folder.
    const auto restored = run("tessellarium-finder-restore-action", plain.string());
    EXPECT_EQ(restored.status, 1);
    EXPECT_EQ(restored.errors, "Select a warped Tessellarium item to restore.\n");
    EXPECT_FALSE(std::filesystem::exists(handoffs));

    // The item is given as a file URL here and as a bare path above, so both spellings a service
    // menu may pass are tried. The request must hold the bare path in the end.
    const auto warped = run("tessellarium-finder-action", "file://" + plain.string());
    EXPECT_EQ(warped.status, 0) << warped.errors;
    std::vector<std::filesystem::path> files;
    // With an error code the iterator becomes an empty range if the folder does not exist, so a
    // handoff that was not written fails the count below instead of throwing.
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(handoffs, error))
        files.push_back(item.path());
    ASSERT_EQ(files.size(), 1u);
    const auto request = nlohmann::json::parse(readFileText(files.front()));
    EXPECT_EQ(request["action"], "warpFolder");
    EXPECT_EQ(request["folderPaths"], nlohmann::json::array({plain.string()}));
}

} // namespace
} // namespace tess::test
