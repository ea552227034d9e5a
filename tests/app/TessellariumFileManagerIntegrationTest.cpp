// The file manager's side of a warp, through the program's composition and the integration the
// program installs: Nautilus' Python extension, loaded by Python with the Nautilus typelib, shows the
// emblems and menu items of a warped folder, an item inside it, its marker file and an ordinary folder
// from the badge-and-menu program, and its Zira item hands a folder to the program, which warps it.

#include "tests/app/AppCompositionFixture.h"
#include "tests/app/NautilusProbe.h"

#include "app/TessellariumAppComposition.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp/TessellariumWarpController.h"

#include <gtest/gtest.h>

namespace tess::test {
namespace {

struct FileManagerWarp : ProgramPath {
    MemorySettings warpSettings;
    fileprovider::InProcessManager domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    std::filesystem::path warpRoot;

    void SetUp() override
    {
        ProgramPath::SetUp();
        // The shared folder the extensions find from the data root, as the program's own does.
        warpRoot = sharedWarpRootURL();
        auto services = makeProgramWarpControllerServices(
            [this] { return warpRoot; }, warpSettings, TessellariumOperationGate::shared(), coordinator,
            *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(),
            &domainManager,
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                log.push_back({source, kind, message});
            });
        const auto domainFolder = root.path() / "CloudStorage" / "Tessellarium-Tessellarium" / "Warped Files";
        services.fileProviderDomainFolder = [domainFolder] { return domainFolder; };
        warp = std::make_unique<TessellariumWarpController>(std::move(services));
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
    }

    void TearDown() override
    {
        drainEventLoop();
        warp.reset();
        ProgramPath::TearDown();
    }

    std::filesystem::path installNautilusExtension() const
    {
        return test::installNautilusExtension(root.path());
    }

    std::optional<nlohmann::json> askNautilus(const std::filesystem::path& extension,
                                              const nlohmann::json& request)
    {
        auto answer = test::askNautilus(root.path(), extension, request);
        skipped = answer.skipped;
        errors = answer.errors;
        return answer.shown;
    }

    bool skipped = false;
    std::string errors;
};

TEST_F(FileManagerWarp, NautilusShowsTheWarpedFolderAndHandsAPlainOneToTheProgram)
{
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP()
            << "The system's Python (/usr/bin/python3), which Nautilus loads extensions with, is missing.";
    const auto photos = folder / "photos";
    writeFileBytes(photos / "a.jpg", std::string_view("jpeg bytes"));
    writeFileBytes(photos / "nested" / "b.txt", std::string_view("nested"));
    const auto manifest = runSync(warp->warpFolder(photos));
    const auto plain = folder / "plain";
    writeFileBytes(plain / "kept.txt", std::string_view("kept in place until the warp"));
    const auto extension = installNautilusExtension();

    const auto answer =
        askNautilus(extension, {{"emblems",
                                 {photos.string(), (photos / "a.jpg").string(),
                                  (photos / kWarpedMarkerFileName).string(), plain.string()}},
                                {"menus",
                                 {{"warped", {photos.string()}},
                                  {"inside", {(photos / "a.jpg").string()}},
                                  {"plain", {plain.string()}}}},
                                {"choose", {{"menu", "plain"}, {"label", "- Zira to Tessellarium"}}}});
    if (skipped)
        GTEST_SKIP() << errors;
    ASSERT_TRUE(answer) << errors;
    const auto emblems = (*answer)["emblems"];
    EXPECT_EQ(emblems[photos.string()], nlohmann::json::array({"emblem-shared"}));
    EXPECT_EQ(emblems[(photos / "a.jpg").string()], nlohmann::json::array({"emblem-downloads"}));
    EXPECT_EQ(emblems[(photos / kWarpedMarkerFileName).string()], nlohmann::json::array());
    EXPECT_EQ(emblems[plain.string()], nlohmann::json::array());
    const auto item = [](const char* label, bool sensitive) {
        return nlohmann::json::array({{{"label", label}, {"sensitive", sensitive}}});
    };
    EXPECT_EQ((*answer)["menus"]["warped"], item("- Restore from Tessellarium", true));
    EXPECT_EQ((*answer)["menus"]["inside"], item("- Download from Tessellarium", true));
    EXPECT_EQ((*answer)["menus"]["plain"], item("- Zira to Tessellarium", true));
    EXPECT_TRUE((*answer)["chosen"]);

    // The program takes the request as it takes every handoff, and warps the folder.
    runSync(warp->processFinderHandoffRequests());
    EXPECT_TRUE(std::filesystem::exists(plain / kWarpedMarkerFileName));
    std::set<std::string> roots;
    for (const auto& known : warp->runtimeState.get().knownWarpedFolders)
        roots.insert(known.originalFolderPath);
    EXPECT_TRUE(roots.contains(plain.string()));
    EXPECT_TRUE(roots.contains(manifest.originalFolderPath));
}

// The Download item on a file inside a warped folder hands it to the program, which puts the file's
// bytes in place of its placeholder while the rest of the folder stays remote.
TEST_F(FileManagerWarp, NautilusDownloadsAnItemOfAWarpedFolderInPlace)
{
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP()
            << "The system's Python (/usr/bin/python3), which Nautilus loads extensions with, is missing.";
    const auto photos = folder / "photos";
    const std::string nested(40'000, 'n');
    writeFileBytes(photos / "nested" / "b.txt", nested);
    const auto jpeg = readFileText(photos / "a.jpg");
    runSync(warp->warpFolder(photos));
    ASSERT_TRUE(std::filesystem::is_symlink(photos / "a.jpg"));
    const auto extension = installNautilusExtension();

    const auto answer =
        askNautilus(extension, {{"emblems", nlohmann::json::array()},
                                {"menus", {{"inside", {(photos / "a.jpg").string()}}}},
                                {"choose", {{"menu", "inside"}, {"label", "- Download from Tessellarium"}}}});
    if (skipped)
        GTEST_SKIP() << errors;
    ASSERT_TRUE(answer) << errors;
    EXPECT_TRUE((*answer)["chosen"]);

    runSync(warp->processFinderHandoffRequests());
    ASSERT_FALSE(std::filesystem::is_symlink(photos / "a.jpg"));
    EXPECT_EQ(readFileText(photos / "a.jpg"), jpeg);
    EXPECT_TRUE(std::filesystem::is_symlink(photos / "nested" / "b.txt"));
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Open complete");
}

} // namespace
} // namespace tess::test
