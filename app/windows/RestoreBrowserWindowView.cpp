#include "app/windows/RestoreBrowserWindowView.h"

#include "app/TessellariumAppController.h"
#include "app/TessellariumRestoreBrowserBackupSide.h"
#include "app/presentation/RestoreBrowserModel.h"
#include "app/presentation/TessellariumProtectionEditorModel.h"
#include "app/windows/TessellariumVisualKit.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/EventLoop.h"
#include "warp/TessellariumWarpController.h"

#include <QAbstractListModel>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace tess {

namespace {

QString browserText(const std::string& text)
{
    return QString::fromStdString(text);
}

QLabel* browserLabel(QWidget* parent, double pointSize, int weight, bool wraps = false)
{
    auto* made = new QLabel(parent);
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
    content->setContentsMargins(12, 12, 12, 12);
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

QString browserRgba(const QColor& color)
{
    return QString("browserRgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kDepthRole = Qt::UserRole + 2;
constexpr int kIsFolderRole = Qt::UserRole + 3;

} // namespace

// The file tree's rows as a list model over the rows the model gives; each row refers to its node.
class RestoreBrowserRowList final : public QAbstractListModel {
public:
    explicit RestoreBrowserRowList(QObject* parent) : QAbstractListModel(parent) {}

    void show(std::vector<BackupEngineBrowserVisibleRow> rows, const RestoreBrowserModel* model)
    {
        model_ = model;
        if (rows == rows_) {
            // Only marks and names can have changed: no row comes or goes.
            if (!rows_.empty())
                dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
            return;
        }
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    const std::vector<BackupEngineBrowserVisibleRow>& rows() const { return rows_; }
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
        const auto& row = rows_[static_cast<std::size_t>(index.row())];
        const auto& node = *row.node;
        const bool folder = node.kind == BackupEngineSnapshotEntryKind::directory;
        const auto language = model_->language();
        switch (role) {
        case Qt::DisplayRole: {
            QString shown = folder ? QString(model_->isExpanded(node.path) ? "\u25BE " : "\u25B8 ") : QString("   ");
            shown += browserText(node.path == "/" ? model_->text("consumer.restore-browser.tree.filesystem-root") : node.name);
            if (!folder)
                shown += "  \u00B7  " + browserText(RestoreBrowserConsumerCopy::formattedByteCount(
                                             static_cast<std::uint64_t>(std::max<std::int64_t>(node.size, 0)), language));
            if (node.isRecentlyDeleted)
                shown += "  \u00B7  " + browserText(model_->text("consumer.restore-browser.badge.deleted"));
            return shown;
        }
        case Qt::AccessibleTextRole: return browserText(node.path == "/" ? "/" : node.name);
        case Qt::CheckStateRole:
            if (!node.isRestorable)
                return {};
            return model_->isSelected(node.path) ? Qt::Checked : Qt::Unchecked;
        case Qt::ToolTipRole: return browserText(node.path);
        case kPathRole: return browserText(node.path);
        case kDepthRole: return static_cast<int>(row.depth);
        case kIsFolderRole: return folder;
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

private:
    const RestoreBrowserModel* model_ = nullptr;
    std::vector<BackupEngineBrowserVisibleRow> rows_;
};

namespace {

// Indents each row by its depth; the check mark moves with it.
class IndentingDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::paint(painter, indented(option, index), index);
    }
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        return QStyledItemDelegate::editorEvent(event, model, indented(option, index), index);
    }

private:
    static QStyleOptionViewItem indented(const QStyleOptionViewItem& option, const QModelIndex& index)
    {
        QStyleOptionViewItem moved = option;
        moved.rect.adjust(14 * index.data(kDepthRole).toInt(), 0, 0, 0);
        return moved;
    }
};

// Right opens a folder, Left closes it, Return toggles it; Space ticks the row (the delegate's own).
class TreeKeys final : public QObject {
public:
    TreeKeys(QListView* view, std::function<void(const std::string&, std::optional<bool>)> expand)
        : QObject(view), view_(view), expand_(std::move(expand))
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto key = static_cast<QKeyEvent*>(event)->key();
        const QModelIndex current = view_->currentIndex();
        if (!current.isValid() || !current.data(kIsFolderRole).toBool())
            return false;
        const std::string path = current.data(kPathRole).toString().toStdString();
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
};

} // namespace

RestoreBrowserWindowView::RestoreBrowserWindowView(TessellariumAppController& controller,
                                                   bool isEmbeddedInConsumerIsland, QWidget* parent)
    : QWidget(parent), controller_(controller), isEmbeddedInConsumerIsland_(isEmbeddedInConsumerIsland)
{
    setObjectName("RestoreBrowserWindowView");
    setAccessibleName("Restore browser");
    const auto& services = controller_.services();
    if (auto* side = controller_.restoreBrowserBackupSide()) {
        RestoreBrowserModelServices modelServices;
        modelServices.engine = &side->engine();
        modelServices.backupBrowser = &side->browser();
        modelServices.deleteSnapshot = [side](std::string key) { return side->deleteSnapshot(std::move(key)); };
        if (auto* warp = services.warp)
            modelServices.refreshWarpedFolders = [warp]() -> QCoro::Task<void> {
                auto asking = warp->knownWarpedFolders();
                (void)co_await std::move(asking);
            };
        if (auto* documents = services.commonDocuments)
            modelServices.refreshCommonDocumentsStatus = [documents] { documents->refreshStorageStatus(); };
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
    auto keep = [this](Subscription subscription) {
        subscriptions_.push_back(std::make_unique<Subscription>(std::move(subscription)));
    };
    auto& engine = *services.engine;
    keep(engine.liveState.subscribe(again));
    keep(engine.backupBrowserSnapshotSummaries.subscribe([this](const auto&) {
        // The index follows the list of sources.
        if (isVisible())
            model_->rebuildSearchIndexWhenSourcesChange();
        scheduleRefresh();
    }));
    keep(engine.backupBrowserLoadedManifestSummary.subscribe(again));
    keep(engine.backupBrowser.backupBrowserVisibleRows.subscribe(again));
    keep(engine.backupBrowser.backupBrowserExpandedDirectoryPaths.subscribe(again));
    keep(model_->revision.subscribe(again));
    auto& search = model_->search();
    keep(search.matchResult.subscribe(again));
    keep(search.isIndexReady.subscribe(again));
    keep(search.query.subscribe(again));
    keep(model_->sections().expandedSections.subscribe(again));
    if (services.language)
        keep(services.language->selection().subscribe(again));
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
    return model_ ? browserText(model_->text(key)) : browserText(RestoreBrowserConsumerCopy::localized(key, key, TessellariumLanguage::systemDefault));
}

void RestoreBrowserWindowView::scheduleRefresh()
{
    if (refreshPending_)
        return;
    refreshPending_ = true;
    eventloop::postToMainThread([view = QPointer<RestoreBrowserWindowView>(this)] {
        if (!view)
            return;
        view->refreshPending_ = false;
        view->refresh();
    });
}

void RestoreBrowserWindowView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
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

void RestoreBrowserWindowView::build()
{
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(14);

    // ---- Sidebar ----
    QVBoxLayout* side = nullptr;
    auto* sidebar = browserPanelCard(this, side, 8);
    sidebar->setFixedWidth(280);
    title_ = browserLabel(sidebar, 13, QFont::Bold);
    title_->setAccessibleName("Restore title");
    subtitle_ = browserLabel(sidebar, 9, QFont::Medium, true);
    search_ = new QLineEdit(sidebar);
    search_->setMaxLength(200);
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        if (model_)
            model_->search().setQuery(typed.toStdString());
    });
    auto* fromRow = new QHBoxLayout;
    sidebarTitle_ = browserLabel(sidebar, 10, QFont::DemiBold);
    reload_ = new QPushButton(sidebar);
    reload_->setObjectName("controlPlate");
    connect(reload_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->startReload();
    });
    fromRow->addWidget(sidebarTitle_);
    fromRow->addStretch(1);
    fromRow->addWidget(reload_);
    searchEmpty_ = browserLabel(sidebar, 9, QFont::Medium, true);
    searchEmpty_->setAccessibleName("No matches");

    auto* scroll = new QScrollArea(sidebar);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* lists = new QWidget;
    lists->setObjectName("sourceLists");
    auto* column = new QVBoxLayout(lists);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    const auto header = [&](RestoreBrowserSourceSection section) {
        auto* button = new QPushButton(lists);
        button->setObjectName("sectionHeader");
        connect(button, &QPushButton::clicked, this, [this, section] {
            if (model_)
                model_->sections().toggle(section);
        });
        column->addWidget(button);
        return button;
    };
    backupsHeader_ = header(RestoreBrowserSourceSection::backups);
    backupsEmpty_ = browserLabel(lists, 9, QFont::Medium, true);
    column->addWidget(backupsEmpty_);
    backupRows_ = new QVBoxLayout;
    backupRows_->setSpacing(5);
    column->addLayout(backupRows_);
    warpedHeader_ = header(RestoreBrowserSourceSection::warpedFiles);
    warpedEmpty_ = browserLabel(lists, 9, QFont::Medium, true);
    column->addWidget(warpedEmpty_);
    documentsHeader_ = header(RestoreBrowserSourceSection::commonDocuments);
    documentsEmpty_ = browserLabel(lists, 9, QFont::Medium, true);
    column->addWidget(documentsEmpty_);
    column->addStretch(1);
    scroll->setWidget(lists);
    for (QWidget* widget : std::initializer_list<QWidget*>{title_, subtitle_, search_})
        side->addWidget(widget);
    side->addLayout(fromRow);
    side->addWidget(searchEmpty_);
    side->addWidget(scroll, 1);
    outer->addWidget(sidebar);

    // ---- Contents column ----
    auto* contents = new QVBoxLayout;
    contents->setSpacing(10);
    QVBoxLayout* details = nullptr;
    auto* detailsCard = browserPanelCard(this, details, 8);
    auto* detailsTop = new QHBoxLayout;
    auto* detailsTexts = new QVBoxLayout;
    detailsTitle_ = browserLabel(detailsCard, 13, QFont::DemiBold);
    detailsSource_ = browserLabel(detailsCard, 10, QFont::Medium);
    detailsSource_->setAccessibleName("Open source");
    detailsTexts->addWidget(detailsTitle_);
    detailsTexts->addWidget(detailsSource_);
    detailsTop->addLayout(detailsTexts, 1);
    delete_ = new QPushButton(detailsCard);
    delete_->setObjectName("destructive");
    connect(delete_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->requestSelectedSourceDeletion();
    });
    detailsTop->addWidget(delete_);
    details->addLayout(detailsTop);
    auto* metrics = new QHBoxLayout;
    metrics->setSpacing(7);
    for (int i = 0; i < 4; ++i) {
        auto* tile = new QFrame(detailsCard);
        tile->setObjectName("controlPlate");
        auto* tileColumn = new QVBoxLayout(tile);
        tileColumn->setContentsMargins(8, 6, 8, 6);
        tileColumn->setSpacing(4);
        metricTitles_.push_back(browserLabel(tile, 8, QFont::DemiBold));
        metricValues_.push_back(browserLabel(tile, 10, QFont::Medium));
        tileColumn->addWidget(metricTitles_.back());
        tileColumn->addWidget(metricValues_.back());
        metrics->addWidget(tile, 1);
    }
    details->addLayout(metrics);
    contents->addWidget(detailsCard);

    errorBanner_ = browserLabel(this, 9.5, QFont::DemiBold, true);
    errorBanner_->setObjectName("errorBanner");
    errorBanner_->setAccessibleName("Restore error");
    loadingStrip_ = browserLabel(this, 9.5, QFont::Medium);
    loadingStrip_->setObjectName("loadingStrip");
    loadingStrip_->setAccessibleName("Loading");
    status_ = browserLabel(this, 9.5, QFont::Medium, true);
    status_->setAccessibleName("Restore status");
    contents->addWidget(errorBanner_);
    contents->addWidget(loadingStrip_);

    QVBoxLayout* files = nullptr;
    auto* filesCard = browserPanelCard(this, files, 12);
    auto* toolbar = new QHBoxLayout;
    filesTitle_ = browserLabel(filesCard, 13, QFont::DemiBold);
    expandAll_ = new QPushButton(filesCard);
    expandAll_->setObjectName("controlPlate");
    connect(expandAll_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->expandAllFolders();
    });
    collapse_ = new QPushButton(filesCard);
    collapse_->setObjectName("controlPlate");
    connect(collapse_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->collapseFolders();
    });
    toolbar->addWidget(filesTitle_);
    toolbar->addStretch(1);
    toolbar->addWidget(expandAll_);
    toolbar->addWidget(collapse_);
    files->addLayout(toolbar);
    tree_ = new QListView(filesCard);
    tree_->setObjectName("fileTree");
    tree_->setAccessibleName("Files");
    tree_->setUniformItemSizes(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setItemDelegate(new IndentingDelegate(tree_));
    rows_ = new RestoreBrowserRowList(tree_);
    rows_->toggleSelection = [this](const std::string& path) {
        if (model_)
            model_->toggleSelection(path);
    };
    tree_->setModel(rows_);
    const auto expand = [this](const std::string& path, std::optional<bool> open) {
        if (!model_)
            return;
        if (!open || *open != model_->isExpanded(path))
            model_->toggleExpansion(path);
    };
    tree_->installEventFilter(new TreeKeys(tree_, expand));
    connect(tree_, &QListView::doubleClicked, this, [expand](const QModelIndex& index) {
        if (index.data(kIsFolderRole).toBool())
            expand(index.data(kPathRole).toString().toStdString(), std::nullopt);
    });
    emptyTitle_ = browserLabel(filesCard, 12, QFont::DemiBold);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyTitle_->setAccessibleName("Files empty title");
    emptyDetail_ = browserLabel(filesCard, 9.5, QFont::Medium, true);
    emptyDetail_->setAlignment(Qt::AlignCenter);
    emptyDetail_->setAccessibleName("Files empty detail");
    files->addWidget(tree_, 1);
    files->addStretch(0);
    files->addWidget(emptyTitle_);
    files->addWidget(emptyDetail_);
    contents->addWidget(filesCard, 1);

    QVBoxLayout* restorePanel = nullptr;
    auto* restoreCard = browserPanelCard(this, restorePanel, 9);
    restoreTitle_ = browserLabel(restoreCard, 13, QFont::DemiBold);
    restoringStrip_ = browserLabel(restoreCard, 9.5, QFont::Medium);
    restoringStrip_->setObjectName("loadingStrip");
    restoringStrip_->setAccessibleName("Restoring");
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(7);
    const auto tile = [&](QLabel*& title, QLabel*& value, const char* name) {
        auto* frame = new QFrame(restoreCard);
        frame->setObjectName("controlPlate");
        auto* tileColumn = new QVBoxLayout(frame);
        tileColumn->setContentsMargins(8, 6, 8, 6);
        tileColumn->setSpacing(4);
        title = browserLabel(frame, 8, QFont::DemiBold);
        value = browserLabel(frame, 10, QFont::Medium);
        value->setAccessibleName(name);
        tileColumn->addWidget(title);
        tileColumn->addWidget(value);
        tiles->addWidget(frame, 1);
    };
    tile(selectionTitle_, selectionValue_, "Selection");
    tile(destinationTitle_, destinationValue_, "Destination path");
    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    destination_ = new QPushButton(restoreCard);
    destination_->setObjectName("controlPlate");
    connect(destination_, &QPushButton::clicked, this, [this] { chooseDestination(); });
    restore_ = new QPushButton(restoreCard);
    restore_->setObjectName("restoreAction");
    connect(restore_, &QPushButton::clicked, this, [this] {
        if (model_ && model_->canRestoreSelection())
            model_->startRestore();
    });
    actions->addWidget(destination_);
    actions->addWidget(restore_);
    actions->addStretch(1);
    restorePanel->addWidget(restoreTitle_);
    restorePanel->addWidget(restoringStrip_);
    restorePanel->addLayout(tiles);
    restorePanel->addLayout(actions);
    contents->addWidget(restoreCard);
    contents->addWidget(status_);
    outer->addLayout(contents, 1);

    // The help slot lies over the top edge and takes no pointer, so it never steals the hover.
    helpSlot_ = browserLabel(this, 8.8, QFont::DemiBold, true);
    helpSlot_->setObjectName("browserHelp");
    helpSlot_->setAttribute(Qt::WA_TransparentForMouseEvents);
    helpSlot_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    helpSlot_->hide();
    const std::vector<std::pair<QWidget*, const char*>> helped{
        {search_, "search"},          {reload_, "reload"},         {backupsHeader_, "backups-section"},
        {warpedHeader_, "warped-section"}, {documentsHeader_, "documents-section"}, {delete_, "delete"},
        {expandAll_, "expand-all"},   {collapse_, "collapse"},     {destination_, "destination"},
        {restore_, "restore"},        {destinationValue_, "destination-path"}};
    for (const auto& [widget, identifier] : helped)
        attachHoverHelp(widget, identifier);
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
    helpSlot_->setVisible(help_.text().has_value() && !help_.text()->empty());
    helpSlot_->raise();
}

void RestoreBrowserWindowView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Two lines at most, 28 points in from either side, in a slot 22 points high at the top edge.
    if (helpSlot_)
        helpSlot_->setGeometry(28, 0, std::max(0, width() - 56), 22);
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

void RestoreBrowserWindowView::rebuildSources()
{
    const auto listed = model_->listedBackupSnapshots();
    const auto selected = model_->selectedBackupKey();
    const bool open = model_->sections().expandedSections.get().contains(RestoreBrowserSourceSection::backups);
    // Rebuilt only when what the cards say changes.
    std::string key = std::string(open ? "open:" : "closed:") + std::string(model_->language().rawValue());
    for (const auto& summary : listed)
        key += "|" + summary.manifestKey + (selected == summary.manifestKey ? "*" : "") +
               model_->sourceCardDetail(summary) + model_->sourceCardMetadata(summary);
    if (key == shownSourcesKey_)
        return;
    shownSourcesKey_ = key;
    clearBrowserLayout(backupRows_);
    if (!open)
        return;
    for (const auto& summary : listed) {
        const auto title = model_->sourceCardTitle(summary);
        const auto detail = model_->sourceCardDetail(summary);
        const auto metadata = model_->sourceCardMetadata(summary);
        auto* card = new QPushButton(browserText(title + "\n" + detail + "  \u2022  " + metadata));
        card->setObjectName("sourceCard");
        card->setCheckable(true);
        card->setChecked(selected == summary.manifestKey);
        card->setAccessibleName(browserText(RestoreBrowserConsumerCopy::format("consumer.restore-browser.accessibility.source-card",
                                                                      {detail, title, metadata}, model_->language())));
        card->setToolTip(text(summary.retentionReason == BackupEngineRetentionReason::latest
                                  ? "consumer.restore-browser.help.backup-latest"
                                  : "consumer.restore-browser.help.backup-recent"));
        card->setMinimumHeight(46);
        attachHoverHelp(card, "source-" + summary.manifestKey);
        connect(card, &QPushButton::clicked, this, [this, summary] {
            if (model_)
                model_->selectBackupSnapshot(summary);
            scheduleRefresh();
        });
        backupRows_->addWidget(card);
        // Shown now, not on a later turn of the loop, so that the list is whole when it is next drawn.
        card->show();
    }
}

void RestoreBrowserWindowView::refresh()
{
    title_->setText(text("consumer.restore-browser.title"));
    subtitle_->setText(text("consumer.restore-browser.subtitle"));
    search_->setPlaceholderText(text("consumer.restore-browser.search.placeholder"));
    search_->setAccessibleName(text("consumer.restore-browser.search.placeholder"));
    search_->setToolTip(text("consumer.restore-browser.help.search"));
    sidebarTitle_->setText(text("consumer.restore-browser.sidebar.title"));
    reload_->setText("\u21BB");
    reload_->setAccessibleName(text("consumer.restore-browser.help.refresh"));
    reload_->setToolTip(text("consumer.restore-browser.help.refresh"));
    detailsTitle_->setText(text("consumer.restore-browser.details.title"));
    filesTitle_->setText(text("consumer.restore-browser.panel.files"));
    expandAll_->setText(text("consumer.restore-browser.action.expand-all"));
    expandAll_->setAccessibleName(expandAll_->text());
    expandAll_->setToolTip(text("consumer.restore-browser.help.expand-all"));
    collapse_->setText(text("consumer.restore-browser.action.collapse"));
    collapse_->setAccessibleName(collapse_->text());
    collapse_->setToolTip(text("consumer.restore-browser.help.collapse"));
    restoreTitle_->setText(text("consumer.restore-browser.panel.restore-files"));
    restoringStrip_->setText(text("consumer.restore-browser.loading.restoring"));
    selectionTitle_->setText(text("consumer.restore-browser.metric.selection"));
    destinationTitle_->setText(text("consumer.restore-browser.metric.destination"));
    destination_->setText(text("consumer.restore-browser.action.destination"));
    destination_->setAccessibleName(destination_->text());
    destination_->setToolTip(text("consumer.restore-browser.help.destination"));
    restore_->setText(text("consumer.restore-browser.action.restore"));
    restore_->setAccessibleName(restore_->text());
    restore_->setToolTip(text("consumer.restore-browser.help.restore"));
    const std::vector<const char*> metricKeys = {"consumer.restore-browser.metric.type", "consumer.restore-browser.metric.saved",
                                                 "consumer.restore-browser.metric.files", "consumer.restore-browser.metric.size"};
    for (std::size_t i = 0; i < metricTitles_.size(); ++i) {
        metricTitles_[i]->setText(text(metricKeys[i]));
        metricValues_[i]->setAccessibleName(text(metricKeys[i]));
    }
    if (!model_) {
        for (QWidget* widget : std::initializer_list<QWidget*>{search_, reload_, expandAll_, collapse_, restore_, delete_})
            widget->setEnabled(false);
        return;
    }
    const auto language = model_->language();
    const auto& sections = model_->sections().expandedSections.get();

    // Sidebar.
    const auto sectionTitle = [&](QPushButton* button, RestoreBrowserSourceSection section, const char* key) {
        const bool open = sections.contains(section);
        const auto title = model_->text(key);
        button->setText(browserText((open ? "\u25BE " : "\u25B8 ") + title));
        button->setAccessibleName(browserText(RestoreBrowserConsumerCopy::format(
            open ? "consumer.restore-browser.accessibility.section.collapse" : "consumer.restore-browser.accessibility.section.expand",
            {title}, language)));
        return open;
    };
    const bool backupsOpen = sectionTitle(backupsHeader_, RestoreBrowserSourceSection::backups, "consumer.restore-browser.section.backups");
    backupsHeader_->setToolTip(text("consumer.restore-browser.help.backups-section"));
    const bool warpedOpen = sectionTitle(warpedHeader_, RestoreBrowserSourceSection::warpedFiles, "consumer.restore-browser.section.warped-files");
    warpedHeader_->setToolTip(text("consumer.restore-browser.help.warped-files-section"));
    const bool documentsOpen = sectionTitle(documentsHeader_, RestoreBrowserSourceSection::commonDocuments,
                                            "consumer.restore-browser.section.common-documents");
    documentsHeader_->setToolTip(text("consumer.restore-browser.help.common-documents-section"));
    const auto listed = model_->listedBackupSnapshots();
    const bool searching = model_->search().applies();
    if (model_->isLoadingBackups() && listed.empty())
        backupsEmpty_->setText(text("consumer.restore-browser.loading.backups"));
    else
        backupsEmpty_->setText(text("consumer.restore-browser.empty.backups.title") + "\n" +
                               text("consumer.restore-browser.empty.backups.detail"));
    backupsEmpty_->setVisible(backupsOpen && listed.empty() && !searching);
    // Zira and Common Documents offer no restore sources in this build: their sections say so.
    warpedEmpty_->setText(text("consumer.restore-browser.empty.warped-files"));
    warpedEmpty_->setVisible(warpedOpen && !searching);
    const auto* documents = controller_.services().commonDocuments;
    const bool documentsAvailable = documents && documents->liveState.get().isSourceEnabled;
    documentsEmpty_->setText(text(documentsAvailable ? "consumer.restore-browser.empty.common-documents"
                                                     : "consumer.restore-browser.unavailable.common-documents"));
    documentsEmpty_->setVisible(documentsOpen && !searching);
    searchEmpty_->setText(text("consumer.restore-browser.empty.search.title") + "\n" +
                          text("consumer.restore-browser.empty.search.detail"));
    searchEmpty_->setVisible(searching && listed.empty());
    reload_->setEnabled(model_->canReload());
    rebuildSources();

    // Details.
    const auto open = model_->openBackupSnapshot();
    detailsSource_->setText(open ? browserText(model_->sourceCardTitle(*open))
                                 : text("consumer.restore-browser.source.select"));
    metricValues_[0]->setText(open ? text("consumer.restore-browser.source-type.web3-cloud")
                                   : text("consumer.restore-browser.source-type.none"));
    metricValues_[1]->setText(open ? browserText(RestoreBrowserConsumerCopy::restorePointDate(open->createdAt, language))
                                   : text("consumer.restore-browser.value.not-selected"));
    metricValues_[2]->setText(open ? browserText(RestoreBrowserConsumerCopy::formattedCount(open->fileCount, language))
                                   : text("consumer.restore-browser.value.not-selected"));
    metricValues_[3]->setText(open ? browserText(RestoreBrowserConsumerCopy::formattedByteCount(open->logicalBytesUsed, language))
                                   : text("consumer.restore-browser.value.not-selected"));
    const bool queued = model_->isOpenSourceDeletionPending();
    delete_->setText(text(queued ? "consumer.restore-browser.action.queued" : "consumer.restore-browser.action.delete"));
    delete_->setAccessibleName(delete_->text());
    delete_->setToolTip(text(queued ? "consumer.restore-browser.help.deletion-pending"
                                    : "consumer.restore-browser.help.delete-restore-point"));
    delete_->setEnabled(!queued && model_->canDeleteSelectedSource());

    QStringList banners;
    for (const auto condition : model_->errorBanners())
        banners << browserText(RestoreBrowserConsumerCopy::errorMessage(condition, language));
    errorBanner_->setVisible(!banners.isEmpty());
    errorBanner_->setText(banners.join("\n"));
    const auto& live = controller_.services().engine->liveState.get();
    const char* loading = live.isBackupBrowserDeletingSnapshot || model_->isDeletingSelectedSource()
                              ? "consumer.restore-browser.loading.deleting-backup"
                          : live.isBackupBrowserLoadingTree ? "consumer.restore-browser.loading.backup-contents"
                          : live.isBackupBrowserLoadingSnapshots ? "consumer.restore-browser.loading.backups"
                                                                 : nullptr;
    loadingStrip_->setVisible(loading != nullptr);
    loadingStrip_->setText(loading ? text(loading) : QString());
    const auto status = model_->statusLine();
    status_->setVisible(status.has_value());
    status_->setText(status ? browserText(*status) : QString());

    // Files.
    const bool canFold = model_->canExpandOrCollapse();
    expandAll_->setEnabled(canFold);
    collapse_->setEnabled(canFold);
    const QString current = tree_->currentIndex().data(kPathRole).toString();
    rows_->show(model_->currentVisibleRows(), model_.get());
    if (!current.isEmpty() && !tree_->currentIndex().isValid())
        for (int row = 0; row < rows_->rowCount({}); ++row)
            if (rows_->index(row).data(kPathRole).toString() == current) {
                tree_->setCurrentIndex(rows_->index(row));
                break;
            }
    const bool hasRows = rows_->rowCount({}) > 0;
    tree_->setVisible(hasRows);
    const auto [emptyTitle, emptyDetail] = model_->emptyState();
    emptyTitle_->setText(browserText(emptyTitle));
    emptyDetail_->setText(browserText(emptyDetail));
    emptyTitle_->setVisible(!hasRows);
    emptyDetail_->setVisible(!hasRows);

    // Restore panel.
    restoringStrip_->setVisible(model_->isRestoring());
    selectionValue_->setText(browserText(RestoreBrowserConsumerCopy::selectionSummary(model_->currentSelectedPaths().size(), language)));
    const auto destination = model_->destinationPath();
    destinationValue_->setText(destination ? browserText(*destination) : text("consumer.restore-browser.value.choose-destination"));
    destinationValue_->setToolTip(destinationValue_->text());
    restore_->setEnabled(model_->canRestoreSelection());
    refreshDialogs();

    const bool dark = isDarkPalette(this);
    const QString primary = browserRgba(primaryColor(dark));
    const QColor green = colorOfRole(TessellariumTrayStatusPresentation::ColorRole::green, dark);
    const QColor red = colorOfRole(TessellariumTrayStatusPresentation::ColorRole::red, dark);
    auto tinted = [](QColor color, double alpha) {
        color.setAlphaF(alpha);
        return browserRgba(color);
    };
    const QString sheet =
        QString("QLabel{color:%1;background:transparent;}"
                "QFrame#panelCard{background:%2;border:0.7px solid %3;border-radius:16px;}"
                "QFrame#controlPlate{background:%4;border:0.7px solid %5;border-radius:8px;}"
                "QPushButton{color:%1;background:%4;border:0.7px solid %5;border-radius:8px;padding:7px 11px;}"
                "QPushButton:disabled{color:%6;}"
                "QPushButton:focus,QLineEdit:focus,QListView:focus{border:1.5px solid palette(highlight);}"
                "QPushButton#sectionHeader{border:none;background:transparent;text-align:left;font-weight:600;}"
                "QPushButton#sourceCard{text-align:left;padding:8px 10px;}"
                "QPushButton#sourceCard:checked{background:%7;border-color:%8;}"
                "QPushButton#restoreAction:enabled{background:%7;border-color:%8;}"
                "QPushButton#destructive:enabled{color:%9;}"
                "QLabel#errorBanner{color:%9;background:%10;border-radius:8px;padding:6px 9px;}"
                "QLabel#loadingStrip{background:%4;border-radius:8px;padding:5px 9px;}"
                "QLineEdit{color:%1;background:%4;border:0.7px solid %5;border-radius:8px;padding:4px 8px;}"
                "QListView{color:%1;background:transparent;border:none;}"
                "QScrollArea,QWidget#sourceLists{background:transparent;}")
            .arg(primary, tinted(primaryColor(dark), 0.018), tinted(primaryColor(dark), 0.075),
                 tinted(primaryColor(dark), 0.02), tinted(primaryColor(dark), 0.07), tinted(secondaryColor(dark), 0.6),
                 tinted(green, 0.14), tinted(green, 0.28), browserRgba(red))
            .arg(tinted(red, 0.1));
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
    (void)isEmbeddedInConsumerIsland_;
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
