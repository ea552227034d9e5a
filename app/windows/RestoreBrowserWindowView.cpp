#include "app/windows/RestoreBrowserWindowView.h"

#include "app/presentation/RestoreBrowserModel.h"
#include "app/presentation/TessellariumProtectionEditorModel.h"
#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"
#include "app/presentation/TessellariumTrayStatusRenderSnapshot.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumAppServices.h"
#include "app/windows/TessellariumInfoHintButton.h"
#include "app/windows/TessellariumWindowViewHost.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/controller/BackupEnginePublishedState.h"
#include "platform/EventLoop.h"
#include "warp/TessellariumWarpController.h"

#include <QAbstractListModel>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>
#include <numeric>
#include <utility>

namespace tess {

namespace {

// The sources column's width beside the open source, and its least height above it in a narrow island
// (its title, the search field and a few cards of its list).
constexpr int kSidebarWidth = 250;
constexpr int kStackedSidebarHeight = 240;

QString browserText(const std::string& text)
{
    return QString::fromStdString(text);
}

QLabel* browserLabel(QWidget* parent, double pointSize, int weight, bool wraps = false)
{
    auto* made = new TessellariumFittedLabel(parent);
    QFont font = made->font();
    font.setPointSizeF(pointSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    made->setFont(font);
    made->setWordWrap(wraps);
    made->setTextInteractionFlags(Qt::NoTextInteraction);
    return made;
}

// The panel card behind the sidebar and each card of the contents column.
QFrame* browserPanelCard(QWidget* parent, QVBoxLayout*& content, int spacing)
{
    auto* card = new QFrame(parent);
    card->setObjectName("panelCard");
    content = new QVBoxLayout(card);
    content->setContentsMargins(10, 10, 10, 10);
    content->setSpacing(spacing);
    return card;
}

void clearBrowserLayout(QLayout* layout)
{
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// A colour as a style sheet writes it, its alpha from 0 to 1.
QString browserRgba(const QColor& color)
{
    return QString("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF());
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// The system colours of the browser's roles, in the appearance's shade.
QColor accentColor(RestoreBrowserAccent accent, bool dark)
{
    switch (accent) {
    case RestoreBrowserAccent::secondary:
        return secondaryColor(dark, 0.72);
    case RestoreBrowserAccent::green:
        return dark ? QColor(48, 209, 88) : QColor(40, 167, 69);
    case RestoreBrowserAccent::teal:
        return dark ? QColor(64, 200, 224) : QColor(26, 148, 170);
    case RestoreBrowserAccent::orange:
        return dark ? QColor(255, 159, 10) : QColor(230, 126, 0);
    case RestoreBrowserAccent::blue:
        return dark ? QColor(10, 132, 255) : QColor(0, 112, 235);
    case RestoreBrowserAccent::purple:
        return dark ? QColor(191, 90, 242) : QColor(160, 70, 210);
    }
    return secondaryColor(dark);
}

QColor destructiveColor(bool dark)
{
    return dark ? QColor(255, 69, 58) : QColor(220, 50, 40);
}

// The symbol of each role, from the fonts every desktop has.
QString browserGlyph(RestoreBrowserIcon icon)
{
    switch (icon) {
    case RestoreBrowserIcon::sidebar:
        return QString::fromUtf8("\u25E7");
    case RestoreBrowserIcon::latestOrRecent:
        return QString::fromUtf8("\u21BA");
    case RestoreBrowserIcon::calendar:
        return QString::fromUtf8("\u25A6");
    case RestoreBrowserIcon::archive:
        return QString::fromUtf8("\u25A4");
    case RestoreBrowserIcon::deletedOrWaiting:
        return QString::fromUtf8("\u26A0");
    case RestoreBrowserIcon::document:
        return QString::fromUtf8("\u25A4");
    case RestoreBrowserIcon::warpedFolder:
        return QString::fromUtf8("\u21E7");
    case RestoreBrowserIcon::file:
        return QString::fromUtf8("\u25AD");
    case RestoreBrowserIcon::folder:
        return QString::fromUtf8("\u25B1");
    case RestoreBrowserIcon::openFolder:
        return QString::fromUtf8("\u25B0");
    case RestoreBrowserIcon::symlink:
        return QString::fromUtf8("\u21AA");
    }
    return {};
}

QFont sizedFont(const QFont& base, double pointSize, int weight, bool monospaced = false)
{
    QFont font = base;
    if (monospaced)
        font.setFamily("monospace");
    font.setPointSizeF(pointSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kDepthRole = Qt::UserRole + 2;
constexpr int kIsFolderRole = Qt::UserRole + 3;
constexpr int kRestorableRole = Qt::UserRole + 4;
constexpr int kCanToggleRole = Qt::UserRole + 5;
// The browser's texts shrink to this share of their size before they are elided; a section's title,
// which has the least room, a little further.
constexpr double kBrowserTextFloor = 0.82;
constexpr double kSectionTitleFloor = 0.78;
constexpr int kIndentPerLevel = 18;
constexpr int kChevronWidth = 28;
constexpr int kBoxWidth = 24;

} // namespace

// A sidebar section's header: its symbol in the section's colour, its title, how many sources it lists
// and whether it is open. A plain button, so the keyboard reaches it and a press toggles it.
class RestoreBrowserSectionButton final : public QPushButton {
public:
    explicit RestoreBrowserSectionButton(QWidget* parent) : QPushButton(parent)
    {
        setObjectName("sectionHeader");
        setFlat(true);
        setFixedHeight(26);
        setCursor(Qt::PointingHandCursor);
    }
    void show(const RestoreBrowserSectionHeader& header, bool dark)
    {
        header_ = header;
        dark_ = dark;
        setText(browserText(header.title));
        setAccessibleName(browserText(header.accessibilityLabel));
        setAccessibleDescription(browserText(header.accessibilityValue));
        setToolTip(browserText(header.helpText));
        setVisible(header.isShown);
        update();
    }
    const RestoreBrowserSectionHeader& header() const { return header_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRect area = rect().adjusted(10, 0, -10, 0);
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        }
        painter.setFont(sizedFont(font(), 12, QFont::Bold));
        painter.setPen(accentColor(header_.accent, dark_));
        painter.drawText(QRect(area.left(), area.top(), 18, area.height()), Qt::AlignCenter,
                         browserGlyph(header_.icon));
        painter.setFont(sizedFont(font(), 9, QFont::Bold, true));
        painter.setPen(secondaryColor(dark_, 0.6));
        const QString chevron = QString::fromUtf8(header_.isExpanded ? "\u25BE" : "\u25B8");
        painter.drawText(QRect(area.right() - 10, area.top(), 10, area.height()), Qt::AlignCenter, chevron);
        const QString count = browserText(header_.count);
        const int countWidth = painter.fontMetrics().horizontalAdvance(count);
        painter.drawText(QRect(area.right() - 19 - countWidth, area.top(), countWidth, area.height()),
                         Qt::AlignVCenter | Qt::AlignRight, count);
        painter.setPen(secondaryColor(dark_, 0.92));
        // The title runs to 6 points before the count, and is shrunk before it is elided, as far as the
        // control window's texts are: "Common Documents" was cut in a sidebar that had the room for it
        // a fifth smaller.
        const QRect titleArea(area.left() + 27, area.top(),
                              std::max(0, area.width() - 27 - 19 - 6 - countWidth), area.height());
        const auto title = fitTextToWidth(browserText(header_.title), sizedFont(font(), 12, QFont::DemiBold),
                                          titleArea.width(), kSectionTitleFloor);
        painter.setFont(title.font);
        painter.drawText(titleArea, Qt::AlignVCenter | Qt::AlignLeft, title.text);
        setProperty("tessDrawnText", title.text);
    }

private:
    RestoreBrowserSectionHeader header_;
    bool dark_ = false;
};

namespace {

// One source of the sidebar: the symbol in its colour, its date and its metadata line, on a plate
// tinted with the colour when it is the open source. The whole card is the button.
class SourceCardButton final : public QPushButton {
public:
    SourceCardButton(const RestoreBrowserSourceCard& card, bool dark, QWidget* parent)
        : QPushButton(parent), card_(card), dark_(dark)
    {
        setObjectName("sourceCard");
        setCheckable(true);
        setChecked(card.isSelected);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(browserText(card.accessibilityLabel));
        setAccessibleDescription(browserText(card.helpText));
        setToolTip(browserText(card.helpText));
        setMinimumHeight(46);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    QSize sizeHint() const override { return {220, heightForWidth(220)}; }
    bool hasHeightForWidth() const override { return true; }
    // A metadata line that does not fit the card at its floor wraps under the title, and the card grows
    // by its lines: a date cut to "until Feb 2, 2…" no longer says when the deleted files go.
    int heightForWidth(int width) const override
    {
        const auto metadata = metadataLayout(width - kTextInset - 2 * kPadding.width());
        return std::max(48, 2 * kPadding.height() + QFontMetrics(titleFont()).height() + 4 + metadata.height);
    }
    const std::string& sourceKey() const { return card_.manifestKey; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = accentColor(card_.accent, dark_);
        const QRectF plate = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(card_.isSelected ? withAlpha(accent, 0.30) : primaryColor(dark_, 0.075), 0.8));
        painter.setBrush(card_.isSelected ? withAlpha(accent, 0.11) : primaryColor(dark_, 0.022));
        painter.drawRoundedRect(plate, 8, 8);
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(plate.adjusted(1, 1, -1, -1), 7, 7);
        }
        if (!isEnabled())
            painter.setOpacity(0.5);
        const QRect inner =
            rect().adjusted(kPadding.width(), kPadding.height(), -kPadding.width(), -kPadding.height());
        painter.setFont(sizedFont(font(), 12, QFont::Bold));
        painter.setPen(accent);
        painter.drawText(QRect(inner.left(), inner.top(), 18, inner.height()), Qt::AlignCenter,
                         browserGlyph(card_.icon));
        const QRect texts = inner.adjusted(kTextInset, 0, 0, 0);
        // The title shrinks to 84 % before it is elided; the metadata line shrinks to 86 %, then wraps.
        const int titleHeight = QFontMetrics(titleFont()).height();
        const auto title =
            fitTextToWidth(browserText(card_.title), titleFont(), texts.width(), 0.84, Qt::ElideMiddle);
        painter.setFont(title.font);
        painter.setPen(primaryColor(dark_));
        painter.drawText(QRect(texts.left(), texts.top(), texts.width(), titleHeight),
                         Qt::AlignLeft | Qt::AlignVCenter, title.text);
        const auto metadata = metadataLayout(texts.width());
        painter.setFont(metadata.font);
        painter.setPen(secondaryColor(dark_, 0.72));
        painter.drawText(QRect(texts.left(), texts.top() + titleHeight + 4, texts.width(), metadata.height),
                         Qt::AlignLeft | Qt::AlignVCenter | (metadata.wraps ? Qt::TextWordWrap : 0),
                         metadata.text);
        // What the card drew, for the window's text-fit checks.
        setProperty("tessPaintedText", metadata.text);
        setProperty("tessPaintedWholeText", browserText(card_.metadata));
    }

private:
    static constexpr QSize kPadding{10, 7};
    static constexpr int kTextInset = 27;

    struct MetadataLayout {
        QFont font;
        QString text;
        bool wraps = false;
        int height = 0;
    };
    QFont titleFont() const { return sizedFont(font(), 11, QFont::DemiBold); }
    MetadataLayout metadataLayout(int width) const
    {
        const QString whole = browserText(card_.metadata);
        const QFont base = sizedFont(font(), 9.2, QFont::DemiBold, true);
        const auto fitted = fitTextToWidth(whole, base, width, 0.86);
        if (!fitted.isElided)
            return {fitted.font, fitted.text, false, QFontMetrics(base).height()};
        const QRect lines = QFontMetrics(base).boundingRect(QRect(0, 0, std::max(width, 1), 10000),
                                                            Qt::AlignLeft | Qt::TextWordWrap, whole);
        return {base, whole, true, std::max(lines.height(), QFontMetrics(base).height())};
    }

    RestoreBrowserSourceCard card_;
    bool dark_;
};

} // namespace

// The file tree's rows as a list model over the rows the model gives; each row refers to its node, and
// what a row shows is worded by the model only when the row is drawn or read out.
class RestoreBrowserRowList final : public QAbstractListModel {
public:
    explicit RestoreBrowserRowList(QObject* parent) : QAbstractListModel(parent) {}

    void show(std::vector<BackupEngineBrowserVisibleRow> rows, const RestoreBrowserModel* model)
    {
        model_ = model;
        if (rows == rows_) {
            marksMayHaveChanged();
            return;
        }
        beginResetModel();
        rows_ = std::move(rows);
        shallowest_ = 0;
        if (!rows_.empty())
            shallowest_ = std::min_element(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) {
                              return a.depth < b.depth;
                          })->depth;
        endResetModel();
    }
    // Only marks and names can have changed: no row comes or goes (the view redraws the rows it shows).
    void marksMayHaveChanged()
    {
        if (!rows_.empty())
            dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }
    // How far a row's controls stand in: by its depth below the shallowest row shown. A tree's roots
    // stand at its edge; so do a search's matches, each at its true depth, which would otherwise begin
    // a folder's depth in (18 points for each folder above a match deep in the tree) with the room
    // before them empty, their second lines saying where they are.
    int indentOf(const RestoreBrowserTreeRow& row) const
    {
        return kIndentPerLevel * static_cast<int>(std::max<std::int64_t>(0, row.depth - shallowest_));
    }
    RestoreBrowserTreeRow rowAt(int row) const
    {
        return model_->treeRow(rows_[static_cast<std::size_t>(row)]);
    }
    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (rows_[static_cast<std::size_t>(index.row())].node->isRestorable)
            flags |= Qt::ItemIsUserCheckable;
        return flags;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || !model_)
            return {};
        const auto& visible = rows_[static_cast<std::size_t>(index.row())];
        const auto& node = *visible.node;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return browserText(restoreBrowserShownOnOneLine(node.name()));
        case Qt::AccessibleDescriptionRole: {
            const auto row = rowAt(index.row());
            QStringList parts;
            for (const auto* part : {&row.detailText, &row.expansionLabel, &row.selectionLabel})
                if (!part->empty())
                    parts << browserText(*part);
            return parts.join(". ");
        }
        case Qt::CheckStateRole:
            if (!node.isRestorable)
                return {};
            return model_->isSelected(visible.path) ? Qt::Checked : Qt::Unchecked;
        case Qt::ToolTipRole:
            return browserText(visible.path);
        case kPathRole:
            return browserText(visible.path);
        case kDepthRole:
            return static_cast<int>(visible.depth);
        case kIsFolderRole:
            return node.kind == BackupEngineSnapshotEntryKind::directory;
        case kRestorableRole:
            return node.isRestorable;
        case kCanToggleRole:
            return rowAt(index.row()).canToggleExpansion;
        default: return {};
        }
    }
    bool setData(const QModelIndex& index, const QVariant&, int role) override
    {
        if (!index.isValid() || role != Qt::CheckStateRole || !toggleSelection)
            return false;
        toggleSelection(rows_[static_cast<std::size_t>(index.row())].path);
        return true;
    }

    std::function<void(const std::string&)> toggleSelection;
    std::function<void(const std::string&)> toggleExpansion;
    std::function<bool()> isDark;

private:
    const RestoreBrowserModel* model_ = nullptr;
    std::vector<BackupEngineBrowserVisibleRow> rows_;
    std::int64_t shallowest_ = 0;
};

namespace {

// Draws a tree row: its indentation, the chevron of a folder that can open, the restore box of a
// restorable item, the symbol, the name over its second line, and the "Deleted" badge. A press on the
// chevron opens or closes the folder, on the box ticks the item; on the name it does what the row can:
// open a folder, else tick the item.
class TreeRowDelegate final : public QStyledItemDelegate {
public:
    TreeRowDelegate(RestoreBrowserRowList* rows, std::function<QString(const char*)> badge, QObject* parent)
        : QStyledItemDelegate(parent), rows_(rows), badge_(std::move(badge))
    {
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {200, 38}; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto row = rows_->rowAt(index.row());
        const bool dark = rows_->isDark && rows_->isDark();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect area = option.rect.adjusted(4, 3, -4, -3);
        if (option.state & QStyle::State_HasFocus) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(primaryColor(dark, 0.06));
            painter->drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 6, 6);
        }
        int x = area.left() + rows_->indentOf(row);
        const auto column = [&](int width) {
            QRect cell(x, area.top(), width, area.height());
            x += width + 10;
            return cell;
        };
        const QRect chevron = column(kChevronWidth);
        if (row.canToggleExpansion) {
            painter->setFont(sizedFont(option.font, 14, QFont::DemiBold));
            painter->setPen(secondaryColor(dark, 0.72));
            painter->drawText(chevron, Qt::AlignCenter,
                              QString::fromUtf8(row.isExpanded ? "\u25BE" : "\u25B8"));
        }
        const QRect box = column(kBoxWidth);
        if (row.isRestorable) {
            const QRectF mark(box.center().x() - 7.5, box.center().y() - 7.5, 15, 15);
            const QColor green = accentColor(RestoreBrowserAccent::green, dark);
            painter->setPen(QPen(row.isSelected ? green : secondaryColor(dark, 0.6), 1.3));
            painter->setBrush(row.isSelected ? green : QColor(Qt::transparent));
            painter->drawRoundedRect(mark, 3.5, 3.5);
            if (row.isSelected) {
                QPainterPath tick;
                tick.moveTo(mark.left() + 3.5, mark.center().y());
                tick.lineTo(mark.left() + 6.5, mark.bottom() - 4);
                tick.lineTo(mark.right() - 3.2, mark.top() + 4);
                painter->setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                painter->setBrush(Qt::NoBrush);
                painter->drawPath(tick);
            }
        }
        const QRect icon = column(18);
        painter->setFont(sizedFont(option.font, 13, QFont::Bold));
        painter->setPen(accentColor(row.accent, dark));
        painter->drawText(icon, Qt::AlignCenter, browserGlyph(row.icon));
        int right = area.right();
        if (row.isRecentlyDeleted) {
            const QString text = badge_("consumer.restore-browser.badge.deleted");
            const QFont font = sizedFont(option.font, 8.5, QFont::Bold);
            const int width = QFontMetrics(font).horizontalAdvance(text) + 12;
            const QRect badge(right - width, area.center().y() - 8, width, 16);
            const QColor orange = accentColor(RestoreBrowserAccent::orange, dark);
            painter->setPen(Qt::NoPen);
            painter->setBrush(withAlpha(orange, 0.12));
            painter->drawRoundedRect(QRectF(badge), 5, 5);
            painter->setFont(font);
            painter->setPen(orange);
            painter->drawText(badge, Qt::AlignCenter, text);
            right = badge.left() - 10;
        }
        const QRect texts(x, area.top(), std::max(0, right - x), area.height());
        const QFont nameFont = sizedFont(option.font, 12, QFont::Medium);
        const QFont detailFont = sizedFont(option.font, 10, QFont::Medium, true);
        const int nameHeight = QFontMetrics(nameFont).height();
        const int detailHeight = QFontMetrics(detailFont).height();
        const int top = texts.center().y() - (nameHeight + 2 + detailHeight) / 2;
        painter->setFont(nameFont);
        painter->setPen(secondaryColor(dark, 0.92));
        painter->drawText(
            QRect(texts.left(), top, texts.width(), nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
            painter->fontMetrics().elidedText(browserText(row.name), Qt::ElideRight, texts.width()));
        painter->setFont(detailFont);
        painter->setPen(secondaryColor(dark, 0.6));
        painter->drawText(
            QRect(texts.left(), top + nameHeight + 2, texts.width(), detailHeight),
            Qt::AlignLeft | Qt::AlignVCenter,
            painter->fontMetrics().elidedText(browserText(row.detailText), Qt::ElideMiddle, texts.width()));
        painter->restore();
    }
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        if (event->type() != QEvent::MouseButtonRelease)
            return event->type() == QEvent::MouseButtonDblClick;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const auto row = rows_->rowAt(index.row());
        const int offset =
            static_cast<int>(mouse->position().x()) - option.rect.left() - 4 - rows_->indentOf(row);
        const bool onChevron = offset >= 0 && offset < kChevronWidth + 5;
        const bool onBox = offset >= kChevronWidth + 5 && offset < kChevronWidth + 10 + kBoxWidth + 5;
        if (onChevron && row.canToggleExpansion)
            rows_->toggleExpansion(row.path);
        else if (onBox && row.isRestorable)
            rows_->toggleSelection(row.path);
        else if (offset >= kChevronWidth + 10 + kBoxWidth + 5) {
            if (row.canToggleExpansion)
                rows_->toggleExpansion(row.path);
            else if (row.isRestorable)
                rows_->toggleSelection(row.path);
        }
        return true;
    }

private:
    RestoreBrowserRowList* rows_;
    std::function<QString(const char*)> badge_;
};

// Right opens a folder, Left closes it, Return toggles it; Space ticks or clears the row.
class TreeKeys final : public QObject {
public:
    TreeKeys(QListView* view, std::function<void(const std::string&, std::optional<bool>)> expand,
             std::function<void(const std::string&)> select)
        : QObject(view), view_(view), expand_(std::move(expand)), select_(std::move(select))
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto key = static_cast<QKeyEvent*>(event)->key();
        const QModelIndex current = view_->currentIndex();
        if (!current.isValid())
            return false;
        const std::string path = current.data(kPathRole).toString().toStdString();
        if (key == Qt::Key_Space) {
            if (current.data(kRestorableRole).toBool())
                select_(path);
            return true;
        }
        if (!current.data(kCanToggleRole).toBool())
            return false;
        if (key == Qt::Key_Right)
            expand_(path, true);
        else if (key == Qt::Key_Left)
            expand_(path, false);
        else if (key == Qt::Key_Return || key == Qt::Key_Enter)
            expand_(path, std::nullopt);
        else
            return false;
        return true;
    }

private:
    QListView* view_;
    std::function<void(const std::string&, std::optional<bool>)> expand_;
    std::function<void(const std::string&)> select_;
};

} // namespace

namespace {

// The browser's Zira needs, answered by the program's Zira controller.
RestoreBrowserWarpNeeds restoreBrowserWarpNeeds(TessellariumWarpController& warp)
{
    RestoreBrowserWarpNeeds needs;
    needs.warpedFolders = [&warp] { return warp.runtimeState.get().knownWarpedFolders; };
    needs.loadManifest = [&warp](std::string manifestKey) {
        return warp.loadWarpManifest(std::move(manifestKey));
    };
    needs.openWarpedItem = [&warp](std::string manifestKey, std::string itemPath,
                                   std::filesystem::path destination,
                                   bool skipsMeteredPrompt) -> QCoro::Task<void> {
        // The report is not shown: the browser counts the items it asked for.
        auto opening = warp.openWarpedItem(std::move(manifestKey), std::move(itemPath),
                                           std::move(destination), skipsMeteredPrompt);
        (void)co_await std::move(opening);
    };
    needs.searchPaths = [&warp] { return warp.warpSearchPathsByManifestKey(); };
    return needs;
}

} // namespace

namespace {

// A button that asks its row for its whole title at its own size, whatever it shows now, and never for
// less: a plain one asks only for the title it shows, so a title fitted once to a moment's narrower room
// (a style change, a relayout while a restore starts) stayed smaller, and smaller again at the next.
QPushButton* titledButton(QWidget* parent)
{
    auto* button = new TessellariumFittedButton(parent);
    button->setSizePolicy(QSizePolicy::Minimum, button->sizePolicy().verticalPolicy());
    return button;
}

} // namespace

RestoreBrowserWindowView::RestoreBrowserWindowView(TessellariumWindowViewHost& controller,
                                                   bool isEmbeddedInConsumerIsland, QWidget* parent)
    : QWidget(parent), controller_(controller), isEmbeddedInConsumerIsland_(isEmbeddedInConsumerIsland)
{
    setObjectName("RestoreBrowserWindowView");
    // The browser's texts shrink to 82 % before they are elided.
    keepTextsFitted(this, kBrowserTextFloor);
    nameFor(this, "consumer.restore-browser.accessibility.window");
    const auto& services = controller_.services();
    if (auto* side = controller_.restoreBrowserBackupSide()) {
        RestoreBrowserModelServices modelServices;
        modelServices.engine = &side->engine();
        modelServices.backupBrowser = &side->browser();
        modelServices.gate = services.operationGate;
        modelServices.search = &controller_.restoreBrowserSearch();
        modelServices.sections = &controller_.restoreBrowserSections();
        modelServices.deleteSnapshot = [side](std::string key) { return side->deleteSnapshot(std::move(key)); };
        if (auto* warp = services.warp) {
            modelServices.refreshWarpedFolders = [warp]() -> QCoro::Task<void> {
                auto asking = warp->knownWarpedFolders();
                (void)co_await std::move(asking);
            };
            modelServices.warp = restoreBrowserWarpNeeds(*warp);
        }
        if (auto* documents = services.commonDocuments)
            modelServices.commonDocuments = restoreBrowserCommonDocumentsNeeds(*documents);
        if (auto* warp = services.warp)
            modelServices.deleteWarpedFolder = [warp](std::string key) -> QCoro::Task<void> {
                auto deleting = warp->deleteWarpedFolder(std::move(key));
                (void)co_await std::move(deleting);
            };
        modelServices.logError = [log = services.log](const std::string& message) {
            if (log)
                log("Restore Browser", "error", message);
        };
        modelServices.language = [language = services.language] {
            return language ? language->selection().get() : TessellariumLanguage(TessellariumLanguage::systemDefault);
        };
        model_ = std::make_unique<RestoreBrowserModel>(std::move(modelServices));
    }
    build();
    if (!model_)
        return;
    const auto again = [this](const auto&) { scheduleRefresh(); };
    // The engine's live state moves with every file a backup or a restore handles; the rows come from
    // the other states (the open source, its tree, the folders opened, the search), so a redraw for it
    // leaves them as they are: with thousands of rows shown, taking them all again at every file made
    // a backup's work grow with the rows times the files.
    const auto marksOnly = [this](const auto&) { scheduleRefresh(false); };
    auto keep = [this](Subscription subscription) {
        subscriptions_.push_back(std::make_unique<Subscription>(std::move(subscription)));
    };
    const auto& engine = backupEnginePublishedState(*services.engine);
    keep(engine.liveState().subscribe(marksOnly));
    keep(engine.backupBrowserSnapshotSummaries().subscribe([this](const auto&) {
        // The index follows the list of sources.
        if (isVisible())
            model_->rebuildSearchIndexWhenSourcesChange();
        scheduleRefresh();
    }));
    keep(engine.backupBrowserLoadedManifestSummary().subscribe(again));
    keep(engine.backupBrowser().backupBrowserVisibleRows.subscribe(again));
    keep(engine.backupBrowser().backupBrowserExpandedDirectoryPaths.subscribe(again));
    keep(model_->revision.subscribe(again));
    auto& search = model_->search();
    keep(search.matchResult.subscribe(again));
    keep(search.isIndexReady.subscribe(again));
    keep(search.isIndexing.subscribe(again));
    keep(search.isSearching.subscribe(again));
    keep(search.query.subscribe(again));
    keep(model_->sections().expandedSections.subscribe(again));
    if (services.operationGate)
        keep(services.operationGate->subscribe(marksOnly));
    if (services.commonDocuments)
        keep(services.commonDocuments->liveState.subscribe([this](const auto&) {
            // The index follows the restore points as it follows the backups.
            if (isVisible())
                model_->rebuildSearchIndexWhenSourcesChange();
            scheduleRefresh();
        }));
    if (services.language)
        keep(services.language->selection().subscribe(again));
    if (services.warp) {
        // Zira's state moves with every step of its work; the browser follows only its list of folders.
        auto shown = std::make_shared<std::vector<TessellariumWarpSummary>>(
            services.warp->runtimeState.get().knownWarpedFolders);
        keep(services.warp->runtimeState.subscribe([this, shown](const TessellariumWarpRuntimeState& state) {
            if (state.knownWarpedFolders == *shown)
                return;
            *shown = state.knownWarpedFolders;
            // The index follows the warped folders as it follows the backups.
            if (isVisible())
                model_->rebuildSearchIndexWhenSourcesChange();
            scheduleRefresh();
        }));
    }
    refresh();
}

RestoreBrowserWindowView::~RestoreBrowserWindowView()
{
    subscriptions_.clear();
    model_.reset();
}

void RestoreBrowserWindowView::setItemChooser(std::shared_ptr<TessellariumItemChooser> chooser)
{
    chooser_ = std::move(chooser);
}

QString RestoreBrowserWindowView::text(const char* key) const
{
    return model_ ? browserText(model_->text(key))
                  : browserText(
                        RestoreBrowserConsumerCopy::localized(key, key, TessellariumLanguage::systemDefault));
}

void RestoreBrowserWindowView::scheduleRefresh(bool rowsMayHaveChanged)
{
    rowsMayHaveChanged_ = rowsMayHaveChanged_ || rowsMayHaveChanged;
    if (refreshPending_)
        return;
    refreshPending_ = true;
    eventloop::postToMainThread([view = QPointer<RestoreBrowserWindowView>(this)] {
        if (!view)
            return;
        view->refreshPending_ = false;
        // The live state moves at every file of a backup, also while the browser is away behind another
        // section or with the window closed: a browser not shown draws nothing for it, and draws the state
        // of the moment it is shown again.
        if (!view->isVisible() && !view->rowsMayHaveChanged_) {
            view->redrawWhenShown_ = true;
            return;
        }
        view->redraw();
    });
}

void RestoreBrowserWindowView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (redrawWhenShown_)
        redraw();
    if (!model_)
        return;
    model_->appear();
}

void RestoreBrowserWindowView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintGlassSurface(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 22, TessellariumGlassVariant::expansion,
                      isDarkPalette(this));
}

bool RestoreBrowserWindowView::eventFilter(QObject* watched, QEvent* event)
{
    // Escape in the search field clears the search.
    if (watched == search_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && model_) {
        model_->clearSearch();
        return true;
    }
    if (watched == detailsCard_ && event->type() == QEvent::Resize)
        arrangeMetricTiles();
    if ((watched == detailsCard_ || watched == restoreCard_) &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        keepCardHeights();
    // A tree row's help is its path, shown while the pointer rests on the row.
    if (tree_ && watched == tree_->viewport()) {
        if (event->type() == QEvent::MouseMove) {
            const auto index = tree_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
            setHelp("tree-row",
                    index.isValid() ? index.data(kPathRole).toString().toStdString() : std::string(),
                    index.isValid());
        } else if (event->type() == QEvent::Leave) {
            setHelp("tree-row", {}, false);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RestoreBrowserWindowView::build()
{
    auto* outer = new QHBoxLayout(this);
    // The glass edge of the island around the two columns; between them the spacing of the layout.
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(10);

    columns_ = outer;
    QVBoxLayout* side = nullptr;
    auto* sidebar = browserPanelCard(this, side, 10);
    sidebar->setFixedWidth(kSidebarWidth);
    buildSidebar(side, sidebar);
    outer->addWidget(sidebar);

    auto* contents = new QVBoxLayout;
    contents->setContentsMargins(0, 0, 0, 0);
    contents->setSpacing(9);
    contents_ = contents;
    sidebar_ = sidebar;
    buildDetails(contents);
    buildFiles(contents);
    buildRestorePanel(contents);
    outer->addLayout(contents, 1);

    // The help slot lies over the top edge and takes no pointer, so it never steals the hover.
    helpSlot_ = browserLabel(this, 8.8, QFont::DemiBold, true);
    helpSlot_->setObjectName("browserHelp");
    helpSlot_->setAttribute(Qt::WA_TransparentForMouseEvents);
    helpSlot_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Its font is chosen for each sentence, from this one; the window's fit leaves it alone.
    helpSlot_->setProperty("tessHelpFont", helpSlot_->font());
    helpSlot_->setProperty("tessKeepsItsText", true);
    helpSlot_->hide();
    std::vector<std::pair<QWidget*, std::string>> helped{{search_, "search"},
                                                         {clearSearch_, "clear-search"},
                                                         {reload_, "reload"},
                                                         {backupsHeader_, "backups-section"},
                                                         {warpedHeader_, "warped-section"},
                                                         {documentsHeader_, "documents-section"},
                                                         {delete_, "delete"},
                                                         {detailsSource_, "current-restore-point"},
                                                         {detailsSubtitle_, "original-location"},
                                                         {expandAll_, "expand-all"},
                                                         {collapse_, "collapse"},
                                                         {filesInfo_, "select-items"},
                                                         {restoreInfo_, "choose-destination-first"},
                                                         {destination_, "destination"},
                                                         {restore_, "restore"}};
    for (std::size_t i = 0; i < metricTiles_.size(); ++i)
        helped.emplace_back(metricTiles_[i], "metric-" + std::to_string(i));
    for (std::size_t i = 0; i < restoreTiles_.size(); ++i)
        helped.emplace_back(restoreTiles_[i], "restore-metric-" + std::to_string(i));
    for (const auto& [widget, identifier] : helped)
        attachHoverHelp(widget, identifier);
    // An info hint opens its text on a press too, for the keyboard and for touch.
    for (auto* hint : {filesInfo_, restoreInfo_})
        connect(hint, &QPushButton::clicked, this, [hint] {
            QToolTip::showText(hint->mapToGlobal(hint->rect().bottomLeft()), hint->toolTip(), hint);
        });
}

void RestoreBrowserWindowView::buildSidebar(QVBoxLayout* side, QWidget* sidebar)
{
    title_ = browserLabel(sidebar, 13, QFont::Bold);
    nameFor(title_, "consumer.restore-browser.accessibility.title");
    subtitle_ = browserLabel(sidebar, 9, QFont::Medium, true);

    auto* titleRow = new QHBoxLayout;
    sidebarTitle_ = browserLabel(sidebar, 13, QFont::DemiBold);
    reload_ = new QPushButton(sidebar);
    reload_->setObjectName("controlPlate");
    reload_->setFixedSize(28, 24);
    // The glyph takes the whole plate: the plates' padding would clip it.
    reload_->setStyleSheet("padding:0px;");
    connect(reload_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->startReload();
    });
    titleRow->addWidget(sidebarTitle_);
    titleRow->addStretch(1);
    titleRow->addWidget(reload_);

    // The search field on its control plate: a magnifier, the text, then progress or the clear button.
    searchPlate_ = new QFrame(sidebar);
    searchPlate_->setObjectName("controlPlate");
    searchPlate_->setFixedHeight(30);
    // Close margins and gaps: the placeholder "Search files and folders" needs nearly all the room the
    // sidebar's width leaves it, and the field's own padding is taken off in the style sheet.
    auto* searchRow = new QHBoxLayout(searchPlate_);
    searchRow->setContentsMargins(7, 0, 7, 0);
    searchRow->setSpacing(5);
    auto* magnifier = browserLabel(searchPlate_, 11, QFont::DemiBold);
    magnifier->setObjectName("faint");
    magnifier->setText(QString::fromUtf8("\u2315"));
    search_ = new QLineEdit(searchPlate_);
    search_->setObjectName("searchField");
    search_->setFrame(false);
    QFont searchFont = search_->font();
    searchFont.setPointSizeF(11.5);
    searchFont.setWeight(QFont::Medium);
    search_->setFont(searchFont);
    search_->installEventFilter(this);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        if (model_)
            model_->setSearchQueryText(typed.toStdString());
    });
    searchProgress_ = browserLabel(searchPlate_, 10, QFont::Bold);
    searchProgress_->setObjectName("faint");
    searchProgress_->setFixedSize(16, 16);
    searchProgress_->setAlignment(Qt::AlignCenter);
    searchProgress_->setText(QString::fromUtf8("\u22EF"));
    clearSearch_ = new QToolButton(searchPlate_);
    clearSearch_->setObjectName("clearSearch");
    clearSearch_->setAutoRaise(true);
    clearSearch_->setText(QString::fromUtf8("\u2715"));
    connect(clearSearch_, &QToolButton::clicked, this, [this] {
        if (model_)
            model_->clearSearch();
    });
    searchRow->addWidget(magnifier);
    searchRow->addWidget(search_, 1);
    searchRow->addWidget(searchProgress_);
    searchRow->addWidget(clearSearch_);

    searchEmpty_ = browserLabel(sidebar, 12, QFont::Medium, true);
    searchEmpty_->setObjectName("emptyCard");
    nameFor(searchEmpty_, "consumer.restore-browser.empty.search.title");
    searchEmpty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    sourceScroll_ = new TessellariumConsumerScrollArea(sidebar);
    // A Tab stop of its own, named as the list it scrolls.
    nameFor(sourceScroll_, "consumer.restore-browser.sidebar.title");
    sourceScroll_->setWidgetResizable(true);
    sourceScroll_->setFrameShape(QFrame::NoFrame);
    sourceScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* lists = new QWidget;
    lists->setObjectName("sourceLists");
    auto* column = new QVBoxLayout(lists);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(8);
    const auto header = [&](RestoreBrowserSourceSection section) {
        auto* button = new RestoreBrowserSectionButton(lists);
        connect(button, &QPushButton::clicked, this, [this, section] {
            if (model_)
                model_->sections().toggle(section);
        });
        column->addWidget(button);
        return button;
    };
    const auto strip = [&](const char* name) {
        auto* made = browserLabel(lists, 12, QFont::Medium);
        made->setObjectName("loadingStrip");
        nameFor(made, name);
        column->addWidget(made);
        return made;
    };
    const auto oneLine = [&] {
        auto* made = browserLabel(lists, 11, QFont::Medium, true);
        made->setObjectName("emptyLine");
        column->addWidget(made);
        return made;
    };
    backupsHeader_ = header(RestoreBrowserSourceSection::backups);
    backupsLoading_ = strip("Loading backups");
    backupsDeleting_ = strip("Deleting backup");
    backupsEmpty_ = browserLabel(lists, 12, QFont::Medium, true);
    backupsEmpty_->setObjectName("emptyCard");
    column->addWidget(backupsEmpty_);
    backupRowsHolder_ = new QWidget(lists);
    backupRows_ = new QVBoxLayout(backupRowsHolder_);
    backupRows_->setContentsMargins(0, 0, 0, 0);
    backupRows_->setSpacing(6);
    column->addWidget(backupRowsHolder_);
    backupsUnlisted_ = browserLabel(lists, 11, QFont::Medium, true);
    backupsUnlisted_->setObjectName("unlistedBackups");
    column->addWidget(backupsUnlisted_);
    column->addSpacing(4);
    warpedHeader_ = header(RestoreBrowserSourceSection::warpedFiles);
    warpedEmpty_ = oneLine();
    warpedRowsHolder_ = new QWidget(lists);
    warpedRows_ = new QVBoxLayout(warpedRowsHolder_);
    warpedRows_->setContentsMargins(0, 0, 0, 0);
    warpedRows_->setSpacing(6);
    column->addWidget(warpedRowsHolder_);
    column->addSpacing(4);
    documentsHeader_ = header(RestoreBrowserSourceSection::commonDocuments);
    documentsEmpty_ = oneLine();
    documentsNote_ = browserLabel(lists, 10, QFont::Medium, true);
    documentsNote_->setObjectName("commonDocumentsNote");
    column->addWidget(documentsNote_);
    documentRowsHolder_ = new QWidget(lists);
    documentRows_ = new QVBoxLayout(documentRowsHolder_);
    documentRows_->setContentsMargins(0, 0, 0, 0);
    documentRows_->setSpacing(6);
    column->addWidget(documentRowsHolder_);
    column->addStretch(1);
    sourceScroll_->setWidget(lists);

    side->addWidget(title_);
    side->addWidget(subtitle_);
    side->addLayout(titleRow);
    side->addWidget(searchPlate_);
    side->addWidget(searchEmpty_, 1);
    side->addWidget(sourceScroll_, 1);
}

void RestoreBrowserWindowView::buildDetails(QVBoxLayout* contents)
{
    QVBoxLayout* details = nullptr;
    auto* detailsCard = browserPanelCard(this, details, 8);
    auto* top = new QHBoxLayout;
    top->setSpacing(9);
    detailsIcon_ = browserLabel(detailsCard, 13, QFont::Bold);
    detailsIcon_->setObjectName("iconTile");
    detailsIcon_->setFixedSize(30, 30);
    detailsIcon_->setAlignment(Qt::AlignCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The heading has no line limit: where a language's words are longer than the room beside the icon
    // and the delete button, it goes on a second line rather than ending in "…".
    detailsTitle_ = browserLabel(detailsCard, 13, QFont::DemiBold, true);
    detailsSource_ = browserLabel(detailsCard, 12, QFont::DemiBold, true);
    detailsSource_->setObjectName("strong");
    nameFor(detailsSource_, "consumer.restore-browser.accessibility.open-source");
    detailsSource_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(detailsTitle_);
    texts->addWidget(detailsSource_);
    top->addWidget(detailsIcon_, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    delete_ = titledButton(detailsCard);
    delete_->setObjectName("destructive");
    connect(delete_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->requestSelectedSourceDeletion();
    });
    top->addWidget(delete_, 0, Qt::AlignTop);
    details->addLayout(top);
    detailsSubtitle_ = browserLabel(detailsCard, 11, QFont::Medium, true);
    detailsSubtitle_->setObjectName("faint");
    nameFor(detailsSubtitle_, "consumer.restore-browser.accessibility.open-source-detail");
    details->addWidget(detailsSubtitle_);
    metrics_ = new QGridLayout;
    metrics_->setSpacing(7);
    for (int i = 0; i < 4; ++i) {
        auto* tile = new QFrame(detailsCard);
        tile->setObjectName("controlPlate");
        auto* tileColumn = new QVBoxLayout(tile);
        tileColumn->setContentsMargins(8, 6, 8, 6);
        tileColumn->setSpacing(4);
        metricTitles_.push_back(browserLabel(tile, 10, QFont::DemiBold));
        metricTitles_.back()->setObjectName("faint");
        metricValues_.push_back(browserLabel(tile, 12, QFont::DemiBold));
        metricValues_.back()->setObjectName("strong");
        metricValues_.back()->setTextInteractionFlags(Qt::TextSelectableByMouse);
        tileColumn->addWidget(metricTitles_.back());
        tileColumn->addWidget(metricValues_.back());
        metricTiles_.push_back(tile);
    }
    details->addLayout(metrics_);
    detailsCard_ = detailsCard;
    detailsCard->installEventFilter(this);
    arrangeMetricTiles();
    status_ = browserLabel(detailsCard, 12, QFont::Medium, true);
    status_->setObjectName("faint");
    nameFor(status_, "consumer.restore-browser.accessibility.status");
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details->addWidget(status_);
    // The details and the restore card keep their own height; the file tree takes the rest.
    detailsCard->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    contents->addWidget(detailsCard);

    const auto banner = [&](const char* name) {
        auto* made = browserLabel(this, 12, QFont::Medium, true);
        made->setObjectName("errorBanner");
        nameFor(made, name);
        made->setTextInteractionFlags(Qt::TextSelectableByMouse);
        contents->addWidget(made);
        return made;
    };
    backupBanner_ = banner("consumer.restore-browser.accessibility.error");
    auxiliaryBanner_ = banner("consumer.restore-browser.accessibility.source-error");
    loadingStrip_ = browserLabel(this, 12, QFont::Medium);
    loadingStrip_->setObjectName("loadingStrip");
    nameFor(loadingStrip_, "consumer.restore-browser.empty.loading.title");
    contents->addWidget(loadingStrip_);
}

void RestoreBrowserWindowView::buildFiles(QVBoxLayout* contents)
{
    QVBoxLayout* files = nullptr;
    auto* filesCard = browserPanelCard(this, files, 12);
    auto* toolbar = new QHBoxLayout;
    filesTitle_ = browserLabel(filesCard, 13, QFont::DemiBold);
    const auto tool = [&](std::function<void()> action) {
        auto* button = titledButton(filesCard);
        button->setObjectName("controlPlate");
        connect(button, &QPushButton::clicked, this, [this, action] {
            if (model_)
                action();
        });
        return button;
    };
    expandAll_ = tool([this] { model_->expandAllFolders(); });
    collapse_ = tool([this] { model_->collapseFolders(); });
    // On a narrow card the list's title stands whole beside its buttons: the card is as wide as all of
    // them need.
    filesTitle_->setProperty("tessKeepsItsText", true);
    filesInfo_ = new TessellariumInfoHintButton(filesCard);
    filesInfo_->setFixedSize(18, 18);
    toolbar->addWidget(filesTitle_);
    toolbar->addStretch(1);
    toolbar->addWidget(expandAll_);
    toolbar->addWidget(collapse_);
    toolbar->addWidget(filesInfo_);
    files->addLayout(toolbar);

    tree_ = new QListView(filesCard);
    tree_->setObjectName("fileTree");
    nameFor(tree_, "consumer.restore-browser.panel.files");
    tree_->setUniformItemSizes(true);
    tree_->setMouseTracking(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    rows_ = new RestoreBrowserRowList(tree_);
    rows_->toggleSelection = [this](const std::string& path) {
        if (model_)
            model_->toggleSelection(path);
    };
    rows_->toggleExpansion = [this](const std::string& path) {
        if (model_)
            model_->toggleExpansion(path);
    };
    rows_->isDark = [this] { return isDarkPalette(this); };
    tree_->setItemDelegate(new TreeRowDelegate(
        rows_, [this](const char* key) { return text(key); }, tree_));
    tree_->setModel(rows_);
    const auto expand = [this](const std::string& path, std::optional<bool> open) {
        if (!model_)
            return;
        if (!open || *open != model_->isExpanded(path))
            model_->toggleExpansion(path);
    };
    tree_->installEventFilter(new TreeKeys(tree_, expand, rows_->toggleSelection));
    tree_->viewport()->setMouseTracking(true);
    tree_->viewport()->installEventFilter(this);

    emptyCard_ = new QFrame(filesCard);
    emptyCard_->setObjectName("panelCard");
    auto* emptyColumn = new QVBoxLayout(emptyCard_);
    emptyColumn->setContentsMargins(10, 10, 10, 10);
    emptyColumn->setSpacing(6);
    emptyTitle_ = browserLabel(emptyCard_, 13, QFont::DemiBold);
    nameFor(emptyTitle_, "consumer.restore-browser.accessibility.files-empty-title");
    emptyDetail_ = browserLabel(emptyCard_, 12, QFont::Medium, true);
    emptyDetail_->setObjectName("faint");
    nameFor(emptyDetail_, "consumer.restore-browser.accessibility.files-empty-detail");
    emptyColumn->addWidget(emptyTitle_);
    emptyColumn->addWidget(emptyDetail_);
    emptyColumn->addStretch(1);
    files->addWidget(tree_, 1);
    files->addWidget(emptyCard_, 1);
    contents->addWidget(filesCard, 1);
}

void RestoreBrowserWindowView::buildRestorePanel(QVBoxLayout* contents)
{
    QVBoxLayout* panel = nullptr;
    auto* restoreCard = browserPanelCard(this, panel, 9);
    auto* header = new QHBoxLayout;
    restoreTitle_ = browserLabel(restoreCard, 13, QFont::DemiBold);
    restoreInfo_ = new TessellariumInfoHintButton(restoreCard);
    restoreInfo_->setFixedSize(18, 18);
    header->addWidget(restoreTitle_);
    header->addStretch(1);
    header->addWidget(restoreInfo_);
    restoringStrip_ = browserLabel(restoreCard, 12, QFont::Medium);
    restoringStrip_->setObjectName("loadingStrip");
    nameFor(restoringStrip_, "consumer.restore-browser.accessibility.restoring");
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(7);
    const auto tile = [&](QLabel*& title, QLabel*& value, const char* name, bool isPath) {
        auto* frame = new QFrame(restoreCard);
        frame->setObjectName("controlPlate");
        auto* tileColumn = new QVBoxLayout(frame);
        tileColumn->setContentsMargins(8, 6, 8, 6);
        tileColumn->setSpacing(4);
        title = browserLabel(frame, 10, QFont::DemiBold);
        title->setObjectName("faint");
        // A path keeps both its ends; a sentence wraps where the tile is narrow.
        value = browserLabel(frame, 12, QFont::Medium, !isPath);
        value->setObjectName("strong");
        if (isPath)
            value->setProperty("tessElidesInTheMiddle", true);
        nameFor(value, name);
        value->setAttribute(Qt::WA_TransparentForMouseEvents);
        tileColumn->addWidget(title);
        tileColumn->addWidget(value);
        restoreTiles_.push_back(frame);
        tiles->addWidget(frame, 1);
    };
    tile(selectionTitle_, selectionValue_, "consumer.restore-browser.metric.selection", false);
    tile(destinationTitle_, destinationValue_, "consumer.restore-browser.accessibility.destination-path",
         true);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    destination_ = titledButton(restoreCard);
    destination_->setObjectName("controlPlate");
    connect(destination_, &QPushButton::clicked, this, [this] { chooseDestination(); });
    restore_ = titledButton(restoreCard);
    restore_->setObjectName("restoreAction");
    returnFocusWhenEnabledAgain(restore_);
    // An enabled button is the admission: the press always reaches the restore, which takes the gate
    // itself. A backup that took the gate a moment before the button was redrawn then refuses the restore
    // in words the browser shows, where checking again here would drop the press without a word.
    connect(restore_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->startRestore();
    });
    actions->addWidget(destination_);
    actions->addWidget(restore_);
    actions->addStretch(1);
    panel->addLayout(header);
    panel->addWidget(restoringStrip_);
    panel->addLayout(tiles);
    panel->addLayout(actions);
    restoreCard->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    restoreCard_ = restoreCard;
    restoreCard->installEventFilter(this);
    contents->addWidget(restoreCard);
}

void RestoreBrowserWindowView::attachHoverHelp(QWidget* widget, std::string identifier)
{
    installHoverHelp(widget, [this, widget, identifier = std::move(identifier)](bool hovering) {
        setHelp(identifier, widget->toolTip().toStdString(), hovering);
    });
}

void RestoreBrowserWindowView::setHelp(const std::string& identifier, const std::string& value, bool hovering)
{
    help_.set(identifier, collapseWhitespace(value), hovering);
    helpSlot_->setText(help_.text() ? browserText(*help_.text()) : QString());
    placeBrowserHelp();
    helpSlot_->setVisible(help_.text().has_value() && !help_.text()->empty());
    helpSlot_->raise();
}

// Two lines at most, 28 points in from either side and 5 below the island's top edge, as high as its
// lines: in a slot of 22 points at the very edge a second line went under the edge and a capital's
// accent touched it.
void RestoreBrowserWindowView::placeBrowserHelp()
{
    placeHelpSlot(helpSlot_, helpSlot_->property("tessHelpFont").value<QFont>(), 28, 5, width() - 56, 0.82,
                  0);
}

// The details and the restore card keep the height their chips and wrapped lines take at their width,
// after a new width or new texts: the column would otherwise give the file list room out of them,
// cutting the details' values in half on a short window and drawing the restore card's selection,
// wrapped to two lines in its narrow tile, in the height of one. The texts are fitted to their room as
// they are drawn, so it looks again once that has happened.
void RestoreBrowserWindowView::keepCardHeights()
{
    for (QWidget* card : {static_cast<QWidget*>(detailsCard_), static_cast<QWidget*>(restoreCard_)}) {
        if (!card)
            continue;
        const auto keep = [card = QPointer<QWidget>(card)] {
            if (!card)
                return;
            if (const int needed = card->heightForWidth(card->width());
                needed > 0 && needed != card->minimumHeight())
                card->setMinimumHeight(needed);
        };
        keep();
        QTimer::singleShot(0, card, keep);
    }
}

int RestoreBrowserWindowView::contentsNeededHeight(int width) const
{
    if (!contents_ || !sidebar_ || !layout())
        return 0;
    const QMargins outer = layout()->contentsMargins();
    // Above the open source, the sources take its whole width and their own least height.
    const int beside = areColumnsStacked_ ? 0 : sidebar_->width() + layout()->spacing();
    const int above = areColumnsStacked_ ? sidebar_->minimumHeight() + layout()->spacing() : 0;
    const int columnWidth = width - outer.left() - outer.right() - beside;
    int needed = 0;
    int shown = 0;
    for (int i = 0; i < contents_->count(); ++i) {
        QLayoutItem* item = contents_->itemAt(i);
        if (!item || item->isEmpty())
            continue;
        // A card that keeps its own height needs it whole at this width (its texts wrap to it); the
        // file list, which takes what is left, needs only its minimum.
        const bool keepsItsHeight = contents_->stretch(i) == 0;
        needed += keepsItsHeight && item->hasHeightForWidth() ? item->heightForWidth(std::max(columnWidth, 1))
                                                              : item->minimumSize().height();
        ++shown;
    }
    needed += contents_->spacing() * std::max(shown - 1, 0);
    return above + needed + outer.top() + outer.bottom();
}

int RestoreBrowserWindowView::sideBySideMinimumWidth() const
{
    const QMargins outer = layout()->contentsMargins();
    return outer.left() + kSidebarWidth + layout()->spacing() + contents_->minimumSize().width() +
           outer.right();
}

void RestoreBrowserWindowView::fitToRoom(int width)
{
    room_ = width;
    arrangeColumns();
}

// The choice depends on the room and the columns' least widths, never on the width the island has
// after it, so it does not go back and forth as the island is laid out again.
void RestoreBrowserWindowView::arrangeColumns()
{
    if (!columns_ || !contents_ || !sidebar_)
        return;
    const bool stacked = room_ > 0 && sideBySideMinimumWidth() > room_;
    if (stacked == areColumnsStacked_)
        return;
    areColumnsStacked_ = stacked;
    columns_->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    if (stacked) {
        sidebar_->setMinimumWidth(kSidebarWidth);
        sidebar_->setMaximumWidth(QWIDGETSIZE_MAX);
        sidebar_->setMinimumHeight(kStackedSidebarHeight);
    } else {
        sidebar_->setMinimumHeight(0);
        sidebar_->setFixedWidth(kSidebarWidth);
    }
    lastNeededHeight_ = contentsNeededHeight(width());
    updateGeometry();
}

QSize RestoreBrowserWindowView::minimumSizeHint() const
{
    QSize hint = QWidget::minimumSizeHint();
    if (width() > 0)
        hint.setHeight(std::max(hint.height(), contentsNeededHeight(width())));
    return hint;
}

void RestoreBrowserWindowView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The columns' least widths follow their texts, which a refresh may have changed.
    arrangeColumns();
    // A new width wraps the cards' texts anew: the window's layout hears of the height they need.
    if (const int needed = contentsNeededHeight(width()); needed != lastNeededHeight_) {
        lastNeededHeight_ = needed;
        updateGeometry();
    }
    if (helpSlot_)
        placeBrowserHelp();
}

// The detail chips side by side where each has the width of its whole title and value, else two to a
// row where each column is as wide as its chips' whole texts, else one to a row: a narrow browser shows
// them whole rather than squeezed into each other or cut (a long date in some languages).
void RestoreBrowserWindowView::arrangeMetricTiles()
{
    if (!metrics_ || !detailsCard_)
        return;
    const QMargins card = detailsCard_->layout()->contentsMargins();
    const int room = detailsCard_->width() - card.left() - card.right();
    const int count = static_cast<int>(metricTiles_.size());
    std::vector<int> widths;
    for (int i = 0; i < count; ++i) {
        const QMargins tile = metricTiles_[i]->layout()->contentsMargins();
        widths.push_back(
            std::max(metricTitles_[i]->sizeHint().width(), metricValues_[i]->sizeHint().width()) +
            tile.left() + tile.right());
    }
    // The room a grid of that many columns needs, each column as wide as its widest chip.
    const auto widestOfColumns = [&](int columns) {
        std::vector<int> widest(columns, 1);
        for (int i = 0; i < count; ++i)
            widest[i % columns] = std::max(widest[i % columns], widths[i]);
        return widest;
    };
    const auto neededFor = [&](int columns) {
        const auto widest = widestOfColumns(columns);
        return std::accumulate(widest.begin(), widest.end(), metrics_->horizontalSpacing() * (columns - 1));
    };
    int columns = 1;
    for (const int candidate : {count, 2})
        if (candidate > 1 && neededFor(candidate) <= room) {
            columns = candidate;
            break;
        }
    if (columns != metricColumns_) {
        metricColumns_ = columns;
        for (auto* tile : metricTiles_)
            metrics_->removeWidget(tile);
        for (int column = 0; column < metrics_->columnCount(); ++column)
            metrics_->setColumnStretch(column, 0);
        for (int i = 0; i < count; ++i)
            metrics_->addWidget(metricTiles_[i], i / columns, i % columns);
    }
    // The columns share the room equally where each chip's text fits that share, else by what their
    // chips need, so that a long date keeps its width beside a short type.
    const auto widest = widestOfColumns(columns);
    const bool equal = columns * *std::max_element(widest.begin(), widest.end()) +
                           metrics_->horizontalSpacing() * (columns - 1) <=
                       room;
    // New texts in the same arrangement share the room anew; an unchanged share asks for no new layout.
    for (int column = 0; column < columns; ++column)
        if (const int stretch = equal ? 1 : widest[column]; metrics_->columnStretch(column) != stretch)
            metrics_->setColumnStretch(column, stretch);
}

void RestoreBrowserWindowView::chooseDestination()
{
    if (!chooser_ || !model_)
        return;
    chooser_->chooseItems(false, [view = QPointer<RestoreBrowserWindowView>(this)](std::vector<std::filesystem::path> chosen) {
        // A cancelled choice, or none, keeps the destination as it was.
        if (!view || !view->model_ || chosen.empty())
            return;
        view->model_->setDestination(resolveStandardizedFileURL(chosen.front().string()).string());
    });
}

namespace {

// The source whose card holds the keyboard focus in these rows, if one does. The cards are made anew
// when what they say changes (a press selects its source, and so changes every card's look); the new
// card of that source takes the focus back, so that a person who pressed it or reached it with Tab
// stays on it rather than on whichever control the old card's removal handed the focus to.
std::optional<std::string> focusedSourceCardKey(QLayout* rows)
{
    for (int index = 0; index < rows->count(); ++index)
        if (auto* card = dynamic_cast<SourceCardButton*>(rows->itemAt(index)->widget()))
            if (card->window()->focusWidget() == card)
                return card->sourceKey();
    return std::nullopt;
}

void returnFocusToSourceCard(SourceCardButton* card, const std::optional<std::string>& focusedKey)
{
    if (focusedKey && card->sourceKey() == *focusedKey)
        card->setFocus(Qt::OtherFocusReason);
}

} // namespace

void RestoreBrowserWindowView::rebuildSources()
{
    const bool open = model_->sections().expandedSections.get().contains(RestoreBrowserSourceSection::backups);
    const auto cards = model_->backupSourceCards();
    const bool enabled = model_->areBackupCardsEnabled();
    const bool dark = isDarkPalette(this);
    // Rebuilt only when what the cards say changes.
    std::string key =
        std::string(open ? "open:" : "closed:") + (enabled ? "on:" : "off:") + (dark ? "dark:" : "light:");
    for (const auto& card : cards)
        key +=
            "|" + card.manifestKey + (card.isSelected ? "*" : "") + card.accessibilityLabel + card.helpText;
    if (key == shownSourcesKey_)
        return;
    shownSourcesKey_ = key;
    const auto focusedKey = focusedSourceCardKey(backupRows_);
    clearBrowserLayout(backupRows_);
    if (!open)
        return;
    for (const auto& card : cards) {
        auto* button = new SourceCardButton(card, dark, backupRowsHolder_);
        button->setEnabled(enabled);
        attachHoverHelp(button, "source-" + card.manifestKey);
        const auto manifestKey = card.manifestKey;
        connect(button, &QPushButton::clicked, this, [this, manifestKey] {
            if (!model_)
                return;
            for (const auto& summary : model_->listedBackupSnapshots())
                if (summary.manifestKey == manifestKey)
                    model_->selectBackupSnapshot(summary);
            scheduleRefresh();
        });
        backupRows_->addWidget(button);
        // Shown now, not on a later turn of the loop, so that the list is whole when it is next drawn.
        button->show();
        returnFocusToSourceCard(button, focusedKey);
    }
    // New cards join the end of the window's Tab chain; Tab reaches them under their header.
    orderTabStopsAsLaidOut(*sidebar_);
}

void RestoreBrowserWindowView::rebuildSectionCards(RestoreBrowserSourceSection section,
                                                   const std::vector<RestoreBrowserSourceCard>& cards,
                                                   QWidget* holder, QVBoxLayout* rows, std::string& shownKey,
                                                   std::function<void(const std::string&)> select)
{
    const bool open = model_->sections().expandedSections.get().contains(section);
    const bool dark = isDarkPalette(this);
    // Rebuilt only when what the cards say changes.
    std::string key = std::string(open ? "open:" : "closed:") + (dark ? "dark:" : "light:");
    for (const auto& card : cards)
        key +=
            "|" + card.manifestKey + (card.isSelected ? "*" : "") + card.accessibilityLabel + card.helpText;
    if (key == shownKey)
        return;
    shownKey = key;
    const auto focusedKey = focusedSourceCardKey(rows);
    clearBrowserLayout(rows);
    if (!open)
        return;
    for (const auto& card : cards) {
        auto* button = new SourceCardButton(card, dark, holder);
        attachHoverHelp(button, "source-" + card.manifestKey);
        connect(button, &QPushButton::clicked, this, [this, select, identifier = card.manifestKey] {
            if (!model_)
                return;
            select(identifier);
            scheduleRefresh();
        });
        rows->addWidget(button);
        button->show();
        returnFocusToSourceCard(button, focusedKey);
    }
    // New cards join the end of the window's Tab chain; Tab reaches them under their header.
    orderTabStopsAsLaidOut(*sidebar_);
}

void RestoreBrowserWindowView::rebuildCommonDocumentsSources()
{
    rebuildSectionCards(RestoreBrowserSourceSection::commonDocuments, model_->commonDocumentsSourceCards(),
                        documentRowsHolder_, documentRows_, shownDocumentsKey_,
                        [this](const std::string& snapshotID) {
                            for (const auto& summary : model_->listedCommonDocumentsSnapshots())
                                if (summary.snapshotID == snapshotID)
                                    model_->selectCommonDocumentsSnapshot(summary);
                        });
}

void RestoreBrowserWindowView::rebuildWarpedSources()
{
    rebuildSectionCards(RestoreBrowserSourceSection::warpedFiles, model_->warpedFolderCards(),
                        warpedRowsHolder_, warpedRows_, shownWarpedKey_,
                        [this](const std::string& manifestKey) {
                            for (const auto& summary : model_->listedWarpedFolders())
                                if (summary.manifestKey == manifestKey)
                                    model_->selectWarpedFolder(summary);
                        });
}

void RestoreBrowserWindowView::nameFor(QWidget* widget, const char* key)
{
    accessibleNameKeys_.emplace_back(widget, key);
    widget->setAccessibleName(text(key));
}

void RestoreBrowserWindowView::refresh()
{
    rowsMayHaveChanged_ = true;
    redraw();
}

void RestoreBrowserWindowView::redraw()
{
    redrawWhenShown_ = false;
    ++redrawCount_;
    for (const auto& [widget, key] : accessibleNameKeys_)
        if (widget)
            widget->setAccessibleName(text(key.c_str()));
    title_->setText(text("consumer.restore-browser.title"));
    subtitle_->setText(text("consumer.restore-browser.subtitle"));
    search_->setPlaceholderText(text("consumer.restore-browser.search.placeholder"));
    search_->setAccessibleName(text("consumer.restore-browser.search.placeholder"));
    search_->setToolTip(text("consumer.restore-browser.help.search"));
    clearSearch_->setToolTip(text("consumer.restore-browser.help.clear-search"));
    clearSearch_->setAccessibleName(text("consumer.restore-browser.help.clear-search"));
    searchProgress_->setAccessibleName(text("consumer.restore-browser.help.search"));
    sidebarTitle_->setText(QString::fromUtf8("\u25E7  ") + text("consumer.restore-browser.sidebar.title"));
    reload_->setText(QString::fromUtf8("\u21BB"));
    reload_->setAccessibleName(text("consumer.restore-browser.help.refresh"));
    reload_->setToolTip(text("consumer.restore-browser.help.refresh"));
    detailsTitle_->setText(text("consumer.restore-browser.details.title"));
    detailsSource_->setToolTip(text("consumer.restore-browser.help.current-restore-point"));
    detailsSubtitle_->setToolTip(text("consumer.restore-browser.help.original-location"));
    filesTitle_->setText(text("consumer.restore-browser.panel.files"));
    filesTitle_->setMinimumWidth(
        static_cast<int>(std::ceil(textAdvanceAtAnyScale(filesTitle_->font(), filesTitle_->text()))) + 2);
    expandAll_->setText(text("consumer.restore-browser.action.expand-all"));
    expandAll_->setAccessibleName(expandAll_->text());
    expandAll_->setToolTip(text("consumer.restore-browser.help.expand-all"));
    collapse_->setText(text("consumer.restore-browser.action.collapse"));
    collapse_->setAccessibleName(collapse_->text());
    collapse_->setToolTip(text("consumer.restore-browser.help.collapse"));
    const QString info = browserText(sourceRowInfoLabel(
        model_ ? model_->language() : TessellariumLanguage(TessellariumLanguage::systemDefault)));
    filesInfo_->setAccessibleName(info);
    filesInfo_->setToolTip(text("consumer.restore-browser.help.select-items"));
    restoreInfo_->setAccessibleName(info);
    restoreInfo_->setToolTip(text("consumer.restore-browser.help.choose-destination-first"));
    restoreTitle_->setText(text("consumer.restore-browser.panel.restore-files"));
    restoringStrip_->setText(QString::fromUtf8("\u25CC  ") +
                             text("consumer.restore-browser.loading.restoring"));
    selectionTitle_->setText(text("consumer.restore-browser.metric.selection"));
    restoreTiles_[0]->setToolTip(text("consumer.restore-browser.metric.selection.help"));
    destinationTitle_->setText(text("consumer.restore-browser.metric.destination"));
    restoreTiles_[1]->setToolTip(text("consumer.restore-browser.metric.destination.help"));
    destination_->setText(text("consumer.restore-browser.action.destination"));
    destination_->setAccessibleName(destination_->text());
    destination_->setToolTip(text("consumer.restore-browser.help.destination"));
    restore_->setText(text("consumer.restore-browser.action.restore"));
    restore_->setAccessibleName(restore_->text());
    restore_->setToolTip(text("consumer.restore-browser.help.restore"));
    const std::vector<std::pair<const char*, const char*>> metricKeys = {
        {"consumer.restore-browser.metric.type", "consumer.restore-browser.metric.type.help"},
        {"consumer.restore-browser.metric.saved", "consumer.restore-browser.metric.saved.help"},
        {"consumer.restore-browser.metric.files", "consumer.restore-browser.metric.files.help"},
        {"consumer.restore-browser.metric.size", "consumer.restore-browser.metric.size.help"}};
    for (std::size_t i = 0; i < metricTitles_.size(); ++i) {
        metricTitles_[i]->setText(text(metricKeys[i].first));
        metricValues_[i]->setAccessibleName(text(metricKeys[i].first));
        metricTiles_[i]->setToolTip(text(metricKeys[i].second));
    }
    arrangeMetricTiles();
    if (!model_) {
        for (QWidget* widget : std::initializer_list<QWidget*>{search_, reload_, expandAll_, collapse_, restore_, delete_})
            widget->setEnabled(false);
        return;
    }
    refreshSidebar();
    refreshDetails();
    refreshFiles();
    refreshRestorePanel();
    refreshDialogs();
    refreshStyle();
    readFiguresWithTheirWords();
    keepCardHeights();
    (void)isEmbeddedInConsumerIsland_;
}

// A label named by what it holds (the restore point's type, its size, the status line, an error banner)
// gives a screen reader its shown words as its description, so that the reader says the value after the
// name rather than the name alone. The destination keeps the whole path it gives; a label whose words are
// its name says nothing twice.
void RestoreBrowserWindowView::readFiguresWithTheirWords()
{
    std::vector<QLabel*> figures(metricValues_.begin(), metricValues_.end());
    for (const auto& [widget, key] : accessibleNameKeys_)
        if (auto* label = qobject_cast<QLabel*>(widget.data()); label && label != destinationValue_)
            figures.push_back(label);
    for (QLabel* label : figures)
        label->setAccessibleDescription(label->text() == label->accessibleName() ? QString() : label->text());
}

void RestoreBrowserWindowView::refreshSidebar()
{
    const bool dark = isDarkPalette(this);
    // The field shows the store's query: a text the store cut or cleared comes back into it.
    const QString query = browserText(model_->search().query.get());
    if (search_->text() != query) {
        const QSignalBlocker quiet(search_);
        search_->setText(query);
    }
    searchProgress_->setVisible(model_->showsSearchProgress());
    clearSearch_->setVisible(model_->showsClearSearch());
    reload_->setEnabled(model_->canReload());

    const bool noMatches = model_->showsNoMatches();
    searchEmpty_->setText("<b>" + text("consumer.restore-browser.empty.search.title").toHtmlEscaped() +
                          "</b><br>" + text("consumer.restore-browser.empty.search.detail").toHtmlEscaped());
    searchEmpty_->setVisible(noMatches);
    sourceScroll_->setVisible(!noMatches);

    const auto backups = model_->sectionHeader(RestoreBrowserSourceSection::backups);
    backupsHeader_->show(backups, dark);
    const auto& live = backupEnginePublishedState(*controller_.services().engine).liveState().get();
    const bool backupsShown = backups.isShown && backups.isExpanded;
    backupsLoading_->setText(QString::fromUtf8("\u25CC  ") +
                             text("consumer.restore-browser.loading.backups"));
    backupsLoading_->setVisible(backupsShown && model_->isLoadingBackups());
    backupsDeleting_->setText(QString::fromUtf8("\u25CC  ") +
                              text("consumer.restore-browser.loading.deleting-backup"));
    backupsDeleting_->setVisible(backupsShown && live.isBackupBrowserDeletingSnapshot);
    const auto lines =
        QString::fromStdString(model_->emptySectionText(RestoreBrowserSourceSection::backups)).split('\n');
    backupsEmpty_->setText("<b>" + lines.value(0).toHtmlEscaped() + "</b><br>" +
                           lines.value(1).toHtmlEscaped());
    backupsEmpty_->setVisible(backupsShown && model_->showsNoBackupsCard());
    backupRowsHolder_->setVisible(backupsShown);
    const auto unlisted = model_->search().applies() ? std::nullopt : model_->unlistedBackupsText();
    backupsUnlisted_->setText(unlisted ? browserText(*unlisted) : QString());
    backupsUnlisted_->setAccessibleName(backupsUnlisted_->text());
    backupsUnlisted_->setVisible(backupsShown && unlisted.has_value());
    rebuildSources();

    const auto warped = model_->sectionHeader(RestoreBrowserSourceSection::warpedFiles);
    warpedHeader_->show(warped, dark);
    warpedEmpty_->setText(browserText(model_->emptySectionText(RestoreBrowserSourceSection::warpedFiles)));
    const bool warpedShown = warped.isShown && warped.isExpanded;
    warpedEmpty_->setVisible(warpedShown && model_->listedWarpedFolders().empty());
    warpedRowsHolder_->setVisible(warpedShown);
    rebuildWarpedSources();
    const auto documents = model_->sectionHeader(RestoreBrowserSourceSection::commonDocuments);
    documentsHeader_->show(documents, dark);
    documentsEmpty_->setText(
        browserText(model_->emptySectionText(RestoreBrowserSourceSection::commonDocuments)));
    const bool documentsShown = documents.isShown && documents.isExpanded;
    documentsEmpty_->setVisible(documentsShown && model_->listedCommonDocumentsSnapshots().empty());
    const auto note = model_->search().applies() ? std::nullopt : model_->commonDocumentsEmptyNote();
    documentsNote_->setText(note ? browserText(*note) : QString());
    documentsNote_->setAccessibleName(documentsNote_->text());
    documentsNote_->setVisible(documentsShown && note.has_value());
    documentRowsHolder_->setVisible(documentsShown);
    rebuildCommonDocumentsSources();
}

void RestoreBrowserWindowView::refreshDetails()
{
    const auto language = model_->language();
    const bool dark = isDarkPalette(this);
    const auto details = model_->details();
    const QColor accent = accentColor(details.accent, dark);
    detailsIcon_->setText(browserGlyph(details.icon));
    setStyleSheetWhenChanged(
        detailsIcon_,
        QString("QLabel#iconTile{color:%1;background:%2;border:0.7px solid %3;border-radius:8px;}")
            .arg(browserRgba(accent), browserRgba(withAlpha(accent, 0.10)),
                 browserRgba(withAlpha(accent, 0.20))));
    detailsSource_->setText(browserText(details.title));
    detailsSubtitle_->setVisible(details.subtitle.has_value());
    detailsSubtitle_->setText(details.subtitle ? browserText(*details.subtitle) : QString());
    const std::vector<const std::string*> values = {&details.typeText, &details.savedText,
                                                    &details.fileCountText, &details.sizeText};
    for (std::size_t i = 0; i < metricValues_.size(); ++i)
        metricValues_[i]->setText(browserText(*values[i]));
    arrangeMetricTiles();
    delete_->setVisible(details.hasSelectedSource);
    delete_->setText(QString::fromUtf8(details.isDeletionQueued ? "\u25F7 " : "\u2715 ") +
                     browserText(details.deleteLabel));
    delete_->setAccessibleName(browserText(details.deleteLabel));
    delete_->setToolTip(browserText(details.deleteHelp));
    delete_->setEnabled(details.canDelete);
    status_->setVisible(details.statusLine.has_value());
    status_->setText(details.statusLine ? browserText(*details.statusLine) : QString());

    // The engine's banner first, then the browser's own; each words its condition, never the raw error.
    auto banners = model_->errorBanners();
    const bool engineBanner = backupEnginePublishedState(*controller_.services().engine)
                                  .liveState()
                                  .get()
                                  .backupBrowserErrorDescription.has_value();
    const auto bannerText = [&](RestoreBrowserConsumerErrorCondition condition) {
        return QString::fromUtf8("\u26A0  ") +
               browserText(RestoreBrowserConsumerCopy::errorMessage(condition, language));
    };
    backupBanner_->setVisible(engineBanner && !banners.empty());
    if (engineBanner && !banners.empty()) {
        backupBanner_->setText(bannerText(banners.front()));
        banners.erase(banners.begin());
    }
    auxiliaryBanner_->setVisible(!banners.empty());
    if (!banners.empty())
        auxiliaryBanner_->setText(bannerText(banners.front()));
    const auto& live = backupEnginePublishedState(*controller_.services().engine).liveState().get();
    const bool auxiliaryLoading = model_->isAuxiliaryBrowserLoadingTree();
    loadingStrip_->setVisible(live.isBackupBrowserLoadingTree || auxiliaryLoading);
    loadingStrip_->setText(QString::fromUtf8("\u25CC  ") +
                           text(auxiliaryLoading ? "consumer.restore-browser.loading.selected-contents"
                                                 : "consumer.restore-browser.loading.backup-contents"));
}

void RestoreBrowserWindowView::refreshFiles()
{
    const bool canFold = model_->canExpandOrCollapse();
    expandAll_->setEnabled(canFold);
    collapse_->setEnabled(canFold);
    if (std::exchange(rowsMayHaveChanged_, false)) {
        const QString current = tree_->currentIndex().data(kPathRole).toString();
        rows_->show(model_->currentVisibleRows(), model_.get());
        takenRowCount_ += static_cast<std::uint64_t>(rows_->rowCount({}));
        if (!current.isEmpty() && !tree_->currentIndex().isValid())
            for (int row = 0; row < rows_->rowCount({}); ++row)
                if (rows_->index(row).data(kPathRole).toString() == current) {
                    tree_->setCurrentIndex(rows_->index(row));
                    break;
                }
    } else {
        rows_->marksMayHaveChanged();
    }
    const bool hasRows = rows_->rowCount({}) > 0;
    tree_->setVisible(hasRows);
    const auto [emptyTitle, emptyDetail] = model_->emptyState();
    emptyTitle_->setText(browserText(emptyTitle));
    emptyDetail_->setText(browserText(emptyDetail));
    emptyCard_->setVisible(!hasRows);
}

void RestoreBrowserWindowView::refreshRestorePanel()
{
    const auto language = model_->language();
    restoringStrip_->setVisible(model_->isRestoring());
    selectionValue_->setText(browserText(
        RestoreBrowserConsumerCopy::selectionSummary(model_->currentSelectedPaths().size(), language)));
    const auto destination = model_->destinationPath();
    const QString shown =
        destination ? browserText(*destination) : text("consumer.restore-browser.value.choose-destination");
    // A chosen folder's path is cut in the middle to the tile's width, so that a long one never asks the
    // window for more room; the words that ask for a destination are given whole, and the window's
    // fitting shrinks them to the tile as it is drawn.
    destinationValue_->setText(destination
                                   ? destinationValue_->fontMetrics().elidedText(
                                         shown, Qt::ElideMiddle, std::max(80, destinationValue_->width()))
                                   : shown);
    destinationValue_->setAccessibleDescription(shown);
    restore_->setEnabled(model_->canRestoreSelection());
}

void RestoreBrowserWindowView::refreshStyle()
{
    const bool dark = isDarkPalette(this);
    const QString primary = browserRgba(primaryColor(dark));
    const QColor green = accentColor(RestoreBrowserAccent::green, dark);
    const QColor red = destructiveColor(dark);
    const QString sheet =
        QString(
            "QLabel{color:%1;background:transparent;}"
            "QLabel#faint{color:%6;}"
            "QLabel#strong{color:%11;}"
            "QFrame#panelCard,QLabel#emptyCard{background:%2;border:0.7px solid %3;border-radius:16px;}"
            "QLabel#emptyCard{padding:10px;}"
            "QLabel#emptyLine{color:%6;background:%2;border:0.7px solid %3;border-radius:16px;padding:9px;}"
            "QFrame#controlPlate{background:%4;border:0.7px solid %5;border-radius:8px;}"
            "QPushButton{color:%1;background:%4;border:0.7px solid %5;border-radius:8px;padding:7px 9px;}"
            "QPushButton:disabled{color:%6;}"
            // A focused button's wider edge takes its pixel from the padding: a size hint that grew
            // with the focus would leave the title a pixel short of its room until the next layout,
            // and the title would shrink to fit.
            "QListView:focus{border:1.5px solid palette(highlight);}"
            "QPushButton:focus{border:1.5px solid palette(highlight);padding:6px 8px;}"
            "QPushButton#sectionHeader,QPushButton#sourceCard{border:none;background:transparent;padding:0;}"
            "QPushButton#infoHint{color:%6;background:transparent;border:1.2px solid "
            "%6;border-radius:9px;padding:0;"
            "font-weight:700;font-family:serif;}"
            "QPushButton#restoreAction{padding:9px 11px;}"
            "QPushButton#restoreAction:focus{padding:8px 10px;}"
            "QPushButton#restoreAction:enabled{background:%7;border-color:%8;}"
            "QPushButton#destructive{color:%6;background:%10;border-color:%12;padding:4px "
            "9px;font-weight:600;}"
            "QPushButton#destructive:focus{padding:3px 8px;}"
            "QPushButton#destructive:enabled{color:%9;}"
            "QLabel#errorBanner{color:%9;background:%10;border:1px solid %12;border-radius:8px;padding:7px "
            "9px;}"
            "QLabel#loadingStrip{color:%13;background:%2;border:0.7px solid "
            "%3;border-radius:16px;padding:7px 9px;}"
            "QLineEdit#searchField{color:%1;background:transparent;border:none;padding:0px;margin:0px;}"
            "QToolButton#clearSearch{color:%6;border:none;background:transparent;}"
            "QListView{color:%1;background:transparent;border:none;}"
            "QScrollArea,QWidget#sourceLists{background:transparent;}")
            .arg(primary, browserRgba(primaryColor(dark, 0.018)), browserRgba(primaryColor(dark, 0.075)),
                 browserRgba(primaryColor(dark, 0.02)), browserRgba(primaryColor(dark, 0.07)),
                 browserRgba(secondaryColor(dark, 0.6)), browserRgba(withAlpha(green, 0.14)),
                 browserRgba(withAlpha(green, 0.28)), browserRgba(withAlpha(red, 0.82)))
            .arg(browserRgba(withAlpha(red, 0.08)), browserRgba(secondaryColor(dark, 0.92)),
                 browserRgba(withAlpha(red, 0.22)), browserRgba(secondaryColor(dark, 0.72)));
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

void RestoreBrowserWindowView::refreshDialogs()
{
    const auto stage = model_->deletionConfirmationStage();
    const auto makeBox = [this](QMessageBox*& box, const QString& title, const QString& message,
                                const QString& confirmText, bool destructive, std::function<void()> confirm) {
        if (box)
            return;
        box = new QMessageBox(this);
        box->setIcon(destructive ? QMessageBox::Warning : QMessageBox::Question);
        box->setText(title);
        box->setInformativeText(message);
        box->setAccessibleName(title);
        auto* cancel = box->addButton(text("consumer.restore-browser.delete.cancel"), QMessageBox::RejectRole);
        cancel->setAccessibleName(cancel->text());
        auto* confirmButton =
            box->addButton(confirmText, destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
        confirmButton->setAccessibleName(confirmText);
        box->setDefaultButton(cancel);
        box->setEscapeButton(cancel);
        connect(box, &QMessageBox::buttonClicked, this, [this, confirmButton, confirm](QAbstractButton* clicked) {
            if (clicked == confirmButton)
                confirm();
            else if (model_)
                model_->cancelDeletion();
        });
        // Closed any other way (Escape, the window's close): the stage it showed is given up.
        connect(box, &QMessageBox::finished, this, [this, &box, self = QPointer<QMessageBox>(box)] {
            if (self)
                self->deleteLater();
            if (box == self)
                box = nullptr;
            scheduleRefresh();
        });
        box->open();
    };
    const auto close = [](QMessageBox*& box) {
        if (!box)
            return;
        auto* closing = box;
        box = nullptr;
        closing->hide();
        closing->deleteLater();
    };
    if (stage == RestoreBrowserDeletionConfirmationStage::review)
        makeBox(review_, browserText(model_->deletionReviewTitle()), browserText(model_->deletionReviewMessage()),
                text("consumer.restore-browser.delete.continue"), false, [this] {
                    if (model_)
                        model_->continueDeletionReview();
                });
    else
        close(review_);
    if (stage == RestoreBrowserDeletionConfirmationStage::final)
        makeBox(final_, text("consumer.restore-browser.delete.final-title"), browserText(model_->deletionFinalMessage()),
                text("consumer.restore-browser.delete.final-action"), true, [this] {
                    if (model_)
                        model_->confirmDeletion();
                });
    else
        close(final_);
}

} // namespace tess
