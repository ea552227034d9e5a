// The host layer's own rules: which items the file manager asks badges for, which items it is told to
// ask for again, how items are named, and which program opens the main application.

#include "platform/findersync/FinderSyncHost.h"

#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tess::test {
namespace {

using findersync::Host;

struct CountingExtension : findersync::Extension {
    Host& host;
    std::vector<std::string> asked;
    explicit CountingExtension(Host& h) : host(h) {}
    void requestBadgeIdentifierForURL(const std::string& url) override
    {
        asked.push_back(url);
        host.setBadgeIdentifier("Badge", url);
    }
    std::string toolbarItemName() override { return {}; }
    std::string toolbarItemToolTip() override { return {}; }
    findersync::SymbolImage toolbarItemImage() override { return {}; }
    findersync::Menu menuForMenuKind(findersync::MenuKind) override { return {}; }
    void performAction(const std::string&, const findersync::MenuItem&) override {}
};

TEST(FinderSyncHost, OnlyItemsInMonitoredFoldersAreAskedForAndChangesAreReportedOnce)
{
    Host host;
    CountingExtension extension(host);
    host.attach(extension);
    host.setDirectoryURLs({"/home/a", "/media"});
    ASSERT_TRUE(host.setBadgeImage({"emblem-default", "Cached"}, "Cached", "Badge"));
    EXPECT_FALSE(host.setBadgeImage({"", "Nothing"}, "Nothing", "Other")) << "no image, no registration";

    for (const auto& [path, monitored] : std::vector<std::pair<std::string, bool>>{{"/home/a", true},
                                                                                   {"/home/a/x", true},
                                                                                   {"/home/ab", false},
                                                                                   {"/mediax/y", false},
                                                                                   {"/media/y", true}}) {
        EXPECT_EQ(host.isMonitored(path), monitored) << path;
        const auto badge = host.badgeForItem(path);
        EXPECT_EQ(badge.emblem, monitored ? "emblem-default" : "") << path;
    }
    EXPECT_EQ(extension.asked, (std::vector<std::string>{"/home/a", "/home/a/x", "/media/y"}));
    EXPECT_EQ(host.takeChangedItems(), (std::vector<std::string>{"/home/a", "/home/a/x", "/media/y"}));
    host.badgeForItem("/home/a");
    EXPECT_EQ(host.takeChangedItems(), std::vector<std::string>{}) << "the same badge again is no change";
    host.setBadgeIdentifier("", "file:///home/a");
    EXPECT_EQ(host.takeChangedItems(), std::vector<std::string>{"/home/a"});
    host.setDirectoryURLs({"/"});
    EXPECT_TRUE(host.isMonitored("/anything"));
}

TEST(FinderSyncHost, ItemsAreNamedByAbsolutePathsOrFileURLs)
{
    for (const auto& [text, path] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"/a/b", "/a/b"},
             {"file:///a/b%20c", "/a/b c"},
             {"file://localhost/a", "/a"},
             {"file://elsewhere/a", std::nullopt},
             {"relative/path", std::nullopt},
             {"https://example.org/a", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(findersync::pathOfFileURL(text), path) << text;
    EXPECT_EQ(findersync::systemSymbolImage("no.such.symbol", "x"), std::nullopt);
    EXPECT_EQ(findersync::systemSymbolImage("checkmark.circle.fill", "Cached"),
              (findersync::SymbolImage{"emblem-default", "Cached"}));
}

TEST(FinderSyncHost, TheMainProgramIsTheOneItsInstalledDesktopEntryStarts)
{
    TemporaryDirectory root;
    ScopedEnvironmentVariable home("XDG_DATA_HOME", (root.path() / "home").c_str());
    ScopedEnvironmentVariable system("XDG_DATA_DIRS", (root.path() / "system").c_str());
    EXPECT_EQ(findersync::applicationCommandForDesktopIdentifier("io.quorvatel.Tessellarium"), std::nullopt);

    writeFileBytes(root.path() / "system" / "applications" / "io.quorvatel.Tessellarium.desktop",
                   std::string_view("[Desktop Entry]\nExec=/usr/bin/tessellarium\n"));
    EXPECT_EQ(findersync::applicationCommandForDesktopIdentifier("io.quorvatel.Tessellarium"),
              std::vector<std::string>{"/usr/bin/tessellarium"});
    // The person's own entry comes first; a quoted program keeps its spaces and escapes, and the field
    // codes and what follows them are not ours to pass.
    writeFileBytes(
        root.path() / "home" / "applications" / "io.quorvatel.Tessellarium.desktop",
        std::string_view("[Desktop Entry]\nName=T\n[Desktop Action warp]\nExec=/wrong %F\n"
                         "[Desktop Entry]\nExec=\"/opt/My \\\"Apps\\\"/tessellarium\" --flag %U --after\n"));
    EXPECT_EQ(findersync::applicationCommandForDesktopIdentifier("io.quorvatel.Tessellarium"),
              (std::vector<std::string>{"/opt/My \"Apps\"/tessellarium", "--flag"}));
}

} // namespace
} // namespace tess::test
