// The host layer's own rules: which items the file manager asks badges for, which items it is told to
// ask for again, how items are named, and which program opens the main application.

#include "platform/findersync/FinderSyncHost.h"

#include "tests/support/FileContents.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace tess::test {
namespace {

using findersync::Host;

// Answers a badge request from inside the request itself, with no event loop in between, so one
// badgeForItem call covers asking, answering and returning the emblem.
struct CountingExtension : findersync::Extension {
    Host& host;
    std::vector<std::string> asked;
    explicit CountingExtension(Host& h) : host(h) {}
    void requestBadgeIdentifierForURL(const std::string& url) override
    {
        // Kept in call order and with repeats, since the test compares the whole list.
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
    // "Badge" is the identifier the extension answers with, so this has to be registered before
    // the loop for an emblem to come back.
    ASSERT_TRUE(host.setBadgeImage({"emblem-default", "Cached"}, "Cached", "Badge"));
    EXPECT_FALSE(host.setBadgeImage({"", "Nothing"}, "Nothing", "Other")) << "no image, no registration";

    // The folder itself counts as monitored, and a match has to end at a path separator:
    // "/home/ab" begins with the text "/home/a" but lies outside that folder, as "/mediax/y" lies
    // outside "/media".
    for (const auto& [path, monitored] : std::vector<std::pair<std::string, bool>>{{"/home/a", true},
                                                                                   {"/home/a/x", true},
                                                                                   {"/home/ab", false},
                                                                                   {"/mediax/y", false},
                                                                                   {"/media/y", true}}) {
        EXPECT_EQ(host.isMonitored(path), monitored) << path;
        const auto badge = host.badgeForItem(path);
        EXPECT_EQ(badge.emblem, monitored ? "emblem-default" : "") << path;
    }
    // Three of the five paths: the two outside the folders got an empty emblem without the
    // extension being asked.
    EXPECT_EQ(extension.asked, (std::vector<std::string>{"/home/a", "/home/a/x", "/media/y"}));
    // Going from no badge to "Badge" counts as a change. Taking the list also empties it, which
    // the next two checks depend on.
    EXPECT_EQ(host.takeChangedItems(), (std::vector<std::string>{"/home/a", "/home/a/x", "/media/y"}));
    host.badgeForItem("/home/a");
    EXPECT_EQ(host.takeChangedItems(), std::vector<std::string>{}) << "the same badge again is no change";
    // An empty identifier takes the badge away, which is a change too. The item is named by URL
    // here and by plain path before, yet both mean the same item, reported as a path.
    host.setBadgeIdentifier("", "file:///home/a");
    EXPECT_EQ(host.takeChangedItems(), std::vector<std::string>{"/home/a"});
    // The root already ends in a slash, so a check that simply appended one would look for "//"
    // and miss "/anything".
    host.setDirectoryURLs({"/"});
    EXPECT_TRUE(host.isMonitored("/anything"));
}

TEST(FinderSyncHost, ItemsAreNamedByAbsolutePathsOrFileURLs)
{
    // Percent escapes are decoded in URLs, and the host part may be empty or localhost. A path on
    // another host is refused, as "/a" here would be a different file.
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
    // Both search locations point into the temporary folder, so entries installed on the machine
    // running the test can't affect the result. Neither folder exists yet at the first lookup.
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
    // The Exec under the action group is passed over. The quoted part becomes one argument with
    // its inner quotes unescaped, "--flag" follows, and the list ends at %U, so "--after" is
    // dropped.
    EXPECT_EQ(findersync::applicationCommandForDesktopIdentifier("io.quorvatel.Tessellarium"),
              (std::vector<std::string>{"/opt/My \"Apps\"/tessellarium", "--flag"}));
}

TEST(FinderSyncHost, OpeningTheMainProgramLeavesItsOutputOutOfTheCallersOutput)
{
    // A running copy answers a second start with "already running" after taking the reopen: in a
    // file-manager action's output that read as a refusal of a request that had gone through.
    TemporaryDirectory root;
    const auto program = root.path() / "tessellarium";
    // One line goes to each stream, so the test can tell where each ended up.
    writeFileBytes(program, std::string_view("#!/bin/sh\necho 'Tessellarium is already running.'\n"
                                             "echo started >&2\n"));
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ScopedEnvironmentVariable home("XDG_DATA_HOME", (root.path() / "home").c_str());
    ScopedEnvironmentVariable system("XDG_DATA_DIRS", (root.path() / "system").c_str());
    writeFileBytes(root.path() / "home" / "applications" / "io.quorvatel.Tessellarium.desktop",
                   "[Desktop Entry]\nExec=" + program.string() + " %U\n");

    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of the started program; the copies dup2 makes on
    // the standard streams don't carry the flag, so those are inherited.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // The lowest number allowed is 3, so a saved copy can't land on a standard stream and be
    // overwritten by the redirection.
    const int savedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int savedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedOut, 0);
    ASSERT_GE(savedErr, 0);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    findersync::openApplicationWithDesktopIdentifier("io.quorvatel.Tessellarium");
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    // The pipes reach their end when no writing descriptor is left, so the test's own must be
    // closed before reading or the reads would wait forever.
    for (const int fd : {out[1], err[1], savedOut, savedErr})
        ::close(fd);

    EXPECT_EQ(readUntilEveryWriterCloses(err[0]), "started\n")
        << "the program ran, and its errors reach the caller's";
    // Empty output proves something only because "started" arrived on the other pipe: a program
    // that had not run would leave this one empty too.
    EXPECT_EQ(readUntilEveryWriterCloses(out[0]), "");
    ::close(out[0]);
    ::close(err[0]);
}

} // namespace
} // namespace tess::test
