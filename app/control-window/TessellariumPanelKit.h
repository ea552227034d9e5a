#pragma once

#include "app/control-window/TessellariumConsumerActionDispatcher.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguage.h"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <string>

// The few pieces the setup and recovery panels draw alike: texts by key, labels, the action pill and
// the inset card.
namespace tess::panelkit {

inline QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

inline QString keyed(const char* key, const char* english, TessellariumLanguage language)
{
    return qs(localizedString(key, english, language));
}

// A one-line label asks for its whole text's width and elides when its row gives it less.
inline QLabel* label(QWidget* parent, double pointSize, int weight, bool wraps = false)
{
    auto* label = new TessellariumFittedLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    label->setFont(font);
    label->setWordWrap(wraps);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// A capsule button: its title in capitals, its accessible name the title as written.
inline void setPillTitle(QPushButton* pill, const QString& title)
{
    pill->setText(title.toUpper());
    pill->setAccessibleName(title);
}

inline QPushButton* pill(QWidget* parent, const char* objectName)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    QFont font = button->font();
    font.setPointSizeF(8.2);
    font.setBold(true);
    button->setFont(font);
    button->setStyleSheet("QPushButton { border-radius: 10px; padding: 6px 9px; }");
    return button;
}

// A capsule button that runs its action through the panels' dispatcher when clicked.
inline QPushButton* actionPill(QWidget* parent, const char* objectName,
                               const TessellariumConsumerActionDispatcher& dispatcher,
                               TessellariumConsumerAction action)
{
    auto* button = pill(parent, objectName);
    const std::string identifier(consumerActionIdentifier(action));
    QObject::connect(button, &QPushButton::clicked, button,
                     [&dispatcher, identifier] { dispatcher.perform(identifier); });
    return button;
}

// What a capsule button shows at this moment: its title, its hover help, and whether it can be used
// and is on screen at all.
inline void showPill(QPushButton* pill, const QString& title, const QString& help, bool enabled,
                     bool visible = true)
{
    setPillTitle(pill, title);
    pill->setToolTip(help);
    pill->setEnabled(enabled);
    pill->setVisible(visible);
}

// The inset card the panels' sections sit on.
inline QFrame* card(QWidget* parent, const char* accessibleName)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName("setupPanelCard");
    frame->setAccessibleName(accessibleName);
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

} // namespace tess::panelkit
