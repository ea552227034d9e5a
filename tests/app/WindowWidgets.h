#pragma once

// Finding a window's widgets as a person and the accessibility tools see them: by accessible name.

#include "tests/support/RunSync.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace tess::test {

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
