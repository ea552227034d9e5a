// A warped folder reached through the mounted on-demand files domain, against the test's own local
// daemon: the program's composition warps the folder, registering the domain starts the extension's
// process, and the marker folder's links lead into its file system.

#include "tests/app/AppCompositionFixture.h"

#include "app/TessellariumAppComposition.h"
#include "core/TessellariumActivityLogEntry.h"
#include "platform/base/AtomicFile.h"
#include "platform/fileprovider/MountedManager.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace tess::test {
namespace {

// The mount is served by a child process on real time: the test waits for what it needs, with a guard
// far beyond any healthy wait, never for a fixed time.
bool waitFor(const std::function<bool()>& condition)
{
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > guard)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The extension as this build's bundle holds it (the test runs from the build, not from the bundle).
std::filesystem::path bundledExtension()
{
    return std::filesystem::path(TESS_BUNDLE_RESOURCES_DIR).parent_path().parent_path() / "lib" / "tessellarium" /
           "extensions" / "tessellarium-file-provider";
}

struct MountedWarp : ProgramPath {
    MemorySettings warpSettings;
    std::unique_ptr<fileprovider::MountedManager> domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    std::filesystem::path warpRoot;
    std::filesystem::path mountPoint;
    std::filesystem::path diagnostics;

    void SetUp() override
    {
        if (!std::filesystem::exists("/dev/fuse"))
            GTEST_SKIP() << "/dev/fuse is missing: the on-demand file system cannot be mounted here.";
        ProgramPath::SetUp();
        ASSERT_TRUE(std::filesystem::exists(bundledExtension())) << bundledExtension();
        warpRoot = root.path() / "group" / "Zira";
        mountPoint = root.path() / "CloudStorage" / "Tessellarium-Tessellarium";
        diagnostics = root.path() / "Diagnostics";
        domainManager = std::make_unique<fileprovider::MountedManager>(
            fileprovider::MountOptions{bundledExtension(), mountPoint, warpRoot,
                                       root.path() / "FileProviderCache", diagnostics});
        auto services = makeProgramWarpControllerServices(
            [this] { return warpRoot; }, warpSettings, TessellariumOperationGate::shared(), coordinator,
            *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(),
            domainManager.get(),
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                log.push_back({source, kind, message});
            });
        services.fileProviderDomainFolder = [this] { return mountPoint / "Warped Files"; };
        warp = std::make_unique<TessellariumWarpController>(std::move(services));
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
        writeWarpConnectionSnapshot(configuration, password(), std::chrono::system_clock::now(), warpRoot);
    }

    void TearDown() override
    {
        if (!domainManager)
            return;
        drainEventLoop();
        warp.reset();
        domainManager.reset();
        ProgramPath::TearDown();
    }
};

TEST_F(MountedWarp, WarpedFilesOpenOnDemandFromTheDaemonOnceAndChangesAreRefused)
{
    const auto photos = folder / "photos";
    const std::string report(300'000, 'r');
    writeFileBytes(photos / "report.txt", report);
    writeFileBytes(photos / "inner" / "notes.md", std::string_view("# notes"));
    struct stat original {};
    ASSERT_EQ(::stat((photos / "report.txt").c_str(), &original), 0);
    const auto manifest = runSync(warp->warpFolder(photos));

    // Registration starts the process; the mount shows the warped folder at its own path.
    warp->ensureFileProviderDomainRegistered();
    ASSERT_TRUE(waitFor([&] { return domainManager->isMounted(); })) << "the domain was never mounted";
    const auto mounted = fileProviderDomainItemURL(photos.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mounted / "report.txt"); }));

    // Listed with sizes and times, every file dataless: nothing was fetched to list them.
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(mounted))
        names.insert(item.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"report.txt", "inner", "a.jpg"}));
    struct stat before {};
    ASSERT_EQ(::stat((mounted / "report.txt").c_str(), &before), 0);
    EXPECT_EQ(before.st_size, static_cast<off_t>(report.size()));
    EXPECT_EQ(before.st_mtim.tv_sec, original.st_mtim.tv_sec);
    EXPECT_EQ(before.st_blocks, 0);
    EXPECT_EQ(readWholeFile(mounted / "inner" / "notes.md").size(), 7u);

    // Read through the marker folder's link: the original bytes, and a cached copy afterwards.
    ASSERT_TRUE(std::filesystem::is_symlink(photos / "report.txt"));
    EXPECT_EQ(readWholeFile(photos / "report.txt"), report);
    struct stat after {};
    ASSERT_EQ(::stat((mounted / "report.txt").c_str(), &after), 0);
    EXPECT_GT(after.st_blocks, 0);

    // With every object download refused, a second read still gives the bytes: it is the cached copy.
    daemon->failRoute("GET", "/api/worker/object", 500, "{}", -1);
    EXPECT_EQ(readWholeFile(photos / "report.txt"), report);

    // Creating, deleting and changing are refused, and each refusal is logged.
    struct Change {
        const char* name;
        std::function<int()> run;
    };
    const std::vector<Change> changes = {
        {"touch a new file", [&] { return ::open((mounted / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"touch an item",
         [&] { return ::utimensat(AT_FDCWD, (mounted / "report.txt").c_str(), nullptr, 0); }},
        {"mkdir", [&] { return ::mkdir((mounted / "folder").c_str(), 0755); }},
        {"rm", [&] { return ::unlink((mounted / "report.txt").c_str()); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        errno = 0;
        EXPECT_EQ(change.run(), -1);
        EXPECT_EQ(errno, EPERM);
    }
    EXPECT_TRUE(std::filesystem::exists(mounted / "report.txt"));
    EXPECT_FALSE(std::filesystem::exists(mounted / "folder"));
    ASSERT_TRUE(waitFor([&] {
        std::error_code ignored;
        for (const auto& file : std::filesystem::directory_iterator(diagnostics, ignored)) {
            const auto text = readWholeFile(file.path());
            if (text.find("This change is not available for Zira items in Finder.") != std::string::npos &&
                text.find("mkdir") != std::string::npos)
                return true;
        }
        return false;
    })) << "the refusals never reached the activity log";

    // The manager's end (the program's quit) unmounts.
    domainManager->unmount();
    EXPECT_FALSE(domainManager->isMounted());
    (void)manifest;
}

} // namespace
} // namespace tess::test
