#pragma once

// Finding a window's widgets as a person and the accessibility tools see them: by accessible name.

#include "tests/support/RunSync.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tess::test {

// The events of the kinds watched that reached any object of the application while it was watched,
// named by their receivers' classes and object names: what asked a window for a layout, and when.
class DeliveredEvents : public QObject {
public:
    explicit DeliveredEvents(std::initializer_list<QEvent::Type> kinds) : kinds_(kinds)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~DeliveredEvents() override { QCoreApplication::instance()->removeEventFilter(this); }
    DeliveredEvents(const DeliveredEvents&) = delete;
    DeliveredEvents& operator=(const DeliveredEvents&) = delete;

    // What reached its receiver since the last call.
    std::vector<std::string> take() { return std::exchange(delivered_, {}); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (kinds_.count(event->type()))
            delivered_.push_back(std::string(watched->metaObject()->className()) + " \"" +
                                 watched->objectName().toStdString() + "\"");
        return QObject::eventFilter(watched, event);
    }

private:
    std::set<QEvent::Type> kinds_;
    std::vector<std::string> delivered_;
};

// The window's confirmation whose question is the text (the last one made, when there are several).
inline QMessageBox* confirmationAsking(QWidget* root, const QString& question)
{
    QMessageBox* box = nullptr;
    for (auto* candidate : root->findChildren<QMessageBox*>())
        if (candidate->text() == question)
            box = candidate;
    return box;
}

// Our widget classes carry no meta-object of their own, so they are found as widgets and cast.
template <class T> T* named(QWidget* root, const QString& name)
{
    for (auto* widget : root->findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(widget);
            typed && widget->accessibleName() == name && widget->isVisible())
            return typed;
    return nullptr;
}

template <class T> T* first(QWidget* root)
{
    for (auto* widget : root->findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(widget))
            return typed;
    return nullptr;
}

// The visible button of guided setup's card with that name (the last one made), none when it shows none.
inline QPushButton* guidedSetupButton(QWidget* root, const QString& name)
{
    QPushButton* found = nullptr;
    for (auto* button : root->findChildren<QPushButton*>())
        if (button->accessibleName() == name && button->isVisible() &&
            button->objectName() == "guidedSetupButton")
            found = button;
    return found;
}

// Clicks the visible, enabled button of that name (and object name, when given).
inline void click(QWidget* root, const QString& name, const QString& objectName = {})
{
    QPushButton* button = nullptr;
    for (auto* candidate : root->findChildren<QPushButton*>())
        if (candidate->accessibleName() == name && candidate->isVisible() &&
            (objectName.isEmpty() || candidate->objectName() == objectName))
            button = candidate;
    ASSERT_TRUE(button) << name.toStdString();
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    drainEventLoop();
}

} // namespace tess::test
