#pragma once

// The restore browser's widgets as a person works them: the snapshots' cards, the file tree's rows by
// path, ticking a row with the keyboard and the deletion's confirmations.

#include "tests/support/RunSync.h"

#include <QAbstractItemModel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tess::test {

// The first visible button of that name.
inline QPushButton* firstVisibleButton(QWidget* root, const QString& name)
{
    for (auto* candidate : root->findChildren<QPushButton*>())
        if (candidate->accessibleName() == name && candidate->isVisible())
            return candidate;
    return nullptr;
}

// Clicks the first visible button of that name (the window helpers' click takes the last one).
inline void clickFirstVisible(QWidget* root, const QString& name)
{
    auto* found = firstVisibleButton(root, name);
    ASSERT_TRUE(found) << name.toStdString();
    ASSERT_TRUE(found->isEnabled()) << name.toStdString();
    QTest::mouseClick(found, Qt::LeftButton);
    drainEventLoop();
}

// Answers the browser's two deletion confirmations as a person does: "Continue" on the review, then
// "Delete permanently".
inline void confirmDeletion(QWidget* browser)
{
    using namespace std::chrono_literals;
    const auto box = [&](const QString& confirm) -> QPushButton* {
        for (auto* dialog : browser->findChildren<QMessageBox*>())
            if (dialog->isVisible())
                if (auto* found = firstVisibleButton(dialog, confirm))
                    return found;
        return nullptr;
    };
    for (const QString& confirm : {QString("Continue"), QString("Delete permanently")}) {
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return box(confirm) != nullptr; }, 5s))
            << confirm.toStdString();
        QTest::mouseClick(box(confirm), Qt::LeftButton);
        drainEventLoop();
    }
}

// The snapshots' cards on screen, in the order the sidebar shows them.
inline std::vector<QPushButton*> sourceCards(QWidget* root)
{
    std::vector<QPushButton*> cards;
    for (auto* candidate : root->findChildren<QPushButton*>("sourceCard"))
        if (candidate->isVisible())
            cards.push_back(candidate);
    return cards;
}

// The card of the warped folder in the Warped Files section, found by the help it reads out.
inline QPushButton* warpedFolderCard(QWidget* root)
{
    const QString help =
        "Warped folder: browse items in place or restore selected items to your chosen destination.";
    for (auto* card : sourceCards(root))
        if (card->accessibleDescription() == help)
            return card;
    return nullptr;
}

// The rows of the file tree, by path.
inline std::map<std::string, QModelIndex> shownRows(QListView* tree)
{
    std::map<std::string, QModelIndex> rows;
    for (int row = 0; row < tree->model()->rowCount(); ++row) {
        const auto index = tree->model()->index(row, 0);
        rows[index.data(Qt::ToolTipRole).toString().toStdString()] = index;
    }
    return rows;
}

inline void tick(QListView* tree, const QModelIndex& index)
{
    tree->setFocus();
    tree->setCurrentIndex(index);
    QTest::keyClick(tree, Qt::Key_Space);
    drainEventLoop();
}

} // namespace tess::test
