#pragma once

// The palettes the window screenshots are drawn in: the style's own (light) and a dark one.

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyle>

namespace tess::test {

inline QPalette paletteFor(bool dark)
{
    QPalette palette = QApplication::style()->standardPalette();
    if (dark) {
        palette.setColor(QPalette::Window, QColor(30, 30, 34));
        palette.setColor(QPalette::WindowText, QColor(236, 236, 240));
        palette.setColor(QPalette::Base, QColor(40, 40, 46));
        palette.setColor(QPalette::Text, QColor(236, 236, 240));
        palette.setColor(QPalette::Button, QColor(44, 44, 50));
        palette.setColor(QPalette::ButtonText, QColor(236, 236, 240));
    }
    return palette;
}

} // namespace tess::test
