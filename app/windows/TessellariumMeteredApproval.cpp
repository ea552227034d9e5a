/*
 * Shows a blocking warning box about a metered connection and turns the pressed button into a yes
 * or no for the caller.
 */
#include "app/windows/TessellariumMeteredApproval.h"

#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"

#include <QMessageBox>
#include <QPushButton>

namespace tess {

bool askToUseMeteredConnection(TessellariumUserInitiatedTransferKind kind, TessellariumLanguage language,
                               QWidget* parent)
{
    const auto qs = [](const std::string& text) { return QString::fromStdString(text); };
    const QString title = qs(localizedString("consumer.internet.metered-approval.title", "Use this connection?", language));
    QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    box.setInformativeText(qs(meteredApprovalDetailText(kind, language)));
    box.setAccessibleName(title);
    auto* proceed = box.addButton(qs(continueActionLabel(language)), QMessageBox::AcceptRole);
    proceed->setAccessibleName(proceed->text());
    auto* cancel = box.addButton(qs(cancelActionLabel(language)), QMessageBox::RejectRole);
    cancel->setAccessibleName(cancel->text());
    // Return activates Continue, while Escape or closing the box counts as Cancel, so dismissing
    // it gives false. The result comes from comparing button pointers, because exec() does not
    // report a custom button by role.
    box.setDefaultButton(proceed);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == proceed;
}

} // namespace tess
