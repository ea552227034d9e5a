// The tray's menu is built each time it opens, its titles in the language stored in the app group's
// settings at that moment.
#include "tests/app/AppShellFixture.h"
#include "tests/support/FileContents.h"

#include "core/TessellariumLanguageStore.h"
#include "platform/UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

using namespace tess;
using namespace tess::test;

namespace {

QStringList openMenuTitles()
{
    QStringList titles;
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible()) {
            for (auto* action : menu->actions())
                if (!action->isSeparator())
                    titles << action->text();
            menu->close();
        }
    return titles;
}

} // namespace

TEST(TessellariumTrayMenuTest, TheMenusTitlesAreInTheLanguageStoredWhenItOpens)
{
    TemporaryDirectory resources;
    writeFileBytes(resources.path() / "ja.lproj" / "Localizable.strings",
                   "\"Open Tessellarium\" = \"Tessellarium を開く\";\n"
                   "\"Quit Tessellarium\" = \"Tessellarium を終了\";\n");
    ScopedEnvironmentVariable bundle("TESSELLARIUM_RESOURCES", resources.path().c_str());
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.handleStatusItemClick(true);
    drainEventLoop();
    EXPECT_EQ(openMenuTitles(),
              (QStringList{"Open Tessellarium", "Check for Updates", "Send Feedback", "Quit Tessellarium"}));

    auto suite = UserDefaults::suite(TessellariumLanguageStore::kSuiteName);
    ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::japanese, *suite));
    controller.handleStatusItemClick(true);
    drainEventLoop();
    // A title the table lacks stays in English.
    EXPECT_EQ(openMenuTitles(), (QStringList{QString::fromUtf8("Tessellarium を開く"), "Check for Updates",
                                             "Send Feedback", QString::fromUtf8("Tessellarium を終了")}));
    ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::systemDefault, *suite));
}
