// A transfer the person started asks before it uses a metered or Low Data connection: the controller
// hands the internet usage service the program's question, a modal warning answered here by a click.
#include "tests/app/AppShellFixture.h"

#include "app/windows/TessellariumMeteredApproval.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace tess;
using namespace tess::test;

namespace {

struct Asked {
    QString title, detail;
    QStringList buttons;
};

// Once the question is open: what it says, then a click on the named button.
void answerWith(const QString& button, Asked& asked)
{
    QTimer::singleShot(0, [button, &asked] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        asked.title = box->text();
        asked.detail = box->informativeText();
        QPushButton* chosen = nullptr;
        for (auto* candidate : box->buttons()) {
            asked.buttons << candidate->accessibleName();
            if (candidate->accessibleName() == button)
                chosen = qobject_cast<QPushButton*>(candidate);
        }
        ASSERT_TRUE(chosen);
        QTest::mouseClick(chosen, Qt::LeftButton);
    });
}

} // namespace

TEST(TessellariumMeteredApprovalTest, ARestoreOnAMeteredLinkGoesAheadOnlyAfterContinue)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    AppShellHarness shell;
    shell.makeServices();
    auto services = shell.services();
    services.askMeteredTransferApproval = [](TessellariumUserInitiatedTransferKind kind) {
        return askToUseMeteredConnection(kind, TessellariumLanguage::english);
    };
    TessellariumAppController controller(services);
    auto& ask = shell.internet->meteredTransferApprovalHandler;
    ASSERT_TRUE(ask);

    Asked asked;
    answerWith("Cancel", asked);
    EXPECT_FALSE(ask(TessellariumUserInitiatedTransferKind::restore));
    EXPECT_EQ(asked.title, "Use this connection?");
    EXPECT_EQ(asked.detail, "Restore requires internet access. This connection is marked as metered and may "
                            "incur extra charges.");
    EXPECT_EQ(asked.buttons, (QStringList{"Continue", "Cancel"}));

    Asked again;
    answerWith("Continue", again);
    EXPECT_TRUE(ask(TessellariumUserInitiatedTransferKind::warpRestore));
    EXPECT_TRUE(again.detail.startsWith("Restore warped files requires internet access.")) << again.detail.toStdString();
}
