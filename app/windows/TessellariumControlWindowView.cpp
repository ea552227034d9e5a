#include "app/windows/TessellariumControlWindowView.h"

#include "app/control-window/TessellariumPanelKit.h"
#include "app/control-window/TessellariumSetupRecoveryPanel.h"
#include "app/presentation/TessellariumConsumerGuidancePresentation.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/presentation/TessellariumControlWindowGuidance.h"
#include "app/presentation/TessellariumFirstSetupPresentation.h"
#include "app/presentation/TessellariumGuidedSetupPresentation.h"
#include "app/presentation/TessellariumTrayStatusRenderSnapshot.h"
#include "app/presentation/TessellariumZiz3OrevePreparationCard.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumAppServices.h"
#include "app/windows/TessellariumKeyCapableBorderlessPanel.h"
#include "app/windows/TessellariumWindowViewHost.h"
#include "common-documents/TessellariumCommonDocumentsAvailability.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/runs/BackupEngineProtectionSelection.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"
#include "renterd/account/RenterdAccountStatus.h"
#include "renterd/account/TessellariumAccountService.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdMoneyTexts.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp/TessellariumWarpController.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace tess {

namespace {

using panelkit::qs;

// Zira's outcome under the actions: its title and its sentence. A refusal's sentence that already says
// what failed ("Restore from Tessellarium failed. This Zira has a local edit waiting …" under "Restore
// failed") is the line alone, so that the line does not say "failed" twice.
std::string warpOutcomeLine(const std::string& title, const std::string& detail)
{
    const auto firstStop = detail.find(". ");
    const bool detailSaysWhatFailed =
        firstStop != std::string::npos && std::string_view(detail).substr(0, firstStop).ends_with(" failed");
    if (title.ends_with(" failed") && detailSaysWhatFailed)
        return detail;
    return title + ". " + detail;
}

// The activity log's line for a Scan now that Quit ended.
constexpr const char* kManualScanStoppedByQuit =
    "Manual scan stopped because Tessellarium is closing. The next backup sends what it had not.";

// The lower island's pages, which ask for the room of the page shown and of no other: a stacked
// widget's own measure is the largest of all its pages (the protected items' editor among them), which
// left a short page such as a guided setup step in a window grown for another, an empty band at its foot.
class ShownPageStack final : public QStackedWidget {
public:
    explicit ShownPageStack(QWidget* parent) : QStackedWidget(parent)
    {
        connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
    }
    QSize sizeHint() const override
    {
        auto* page = currentWidget();
        return page ? page->sizeHint().expandedTo(page->minimumSizeHint()) : QStackedWidget::sizeHint();
    }
    QSize minimumSizeHint() const override
    {
        auto* page = currentWidget();
        return page ? page->minimumSizeHint().expandedTo(page->minimumSize())
                    : QStackedWidget::minimumSizeHint();
    }
    bool hasHeightForWidth() const override
    {
        auto* page = currentWidget();
        return page && page->hasHeightForWidth();
    }
    int heightForWidth(int width) const override
    {
        auto* page = currentWidget();
        return page ? std::max(page->heightForWidth(width), minimumSizeHint().height()) : -1;
    }
};

QLabel* windowLabel(QWidget* parent, double pointSize, int weight, bool wraps = false)
{
    return panelkit::label(parent, pointSize, weight, wraps);
}

// A card of the actions: a column padded 9 by 8 points with 7 between its rows.
QFrame* actionsCard(QWidget* parent, const char* objectName, const char* accessibleName,
                    QVBoxLayout*& content)
{
    auto* card = new QFrame(parent);
    card->setObjectName(objectName);
    card->setAccessibleName(accessibleName);
    content = new QVBoxLayout(card);
    content->setContentsMargins(9, 8, 9, 8);
    content->setSpacing(7);
    return card;
}

// The least scale of a status detail before it takes more lines or is cut.
constexpr double kShownInLinesFloor = 0.82;

// A wrapping label's text in two lines of its room, or in up to `mostLines` where two cannot hold it: its
// font shrinks in half-point steps down to 0.82 of `base` while two lines might still do; a text two lines
// cannot hold at that size takes the further lines there, and what still takes more ends, at that size,
// in "…" after the last word that fits. The label keeps no more height than the lines it shows.
void showInLines(QLabel* label, const QString& text, const QFont& base, int width, int mostLines)
{
    constexpr double kMinimumScale = kShownInLinesFloor;
    const auto lines = [width](const QFont& font, const QString& shown) {
        const QFontMetricsF metrics(font);
        return metrics.boundingRect(QRectF(0, 0, width, 10'000), Qt::TextWordWrap, shown).height() /
               metrics.lineSpacing();
    };
    // The label asks the layout for the height of the lines it shows: a layout that kept the height of
    // a shorter text before would cut the last line.
    const auto show = [&](const QFont& font, const QString& shown) {
        label->setFont(font);
        label->setText(shown);
        const QFontMetricsF metrics(font);
        const int height = static_cast<int>(
            std::ceil(metrics.boundingRect(QRectF(0, 0, width, 10'000), Qt::TextWordWrap, shown).height()));
        label->setMaximumHeight(std::max(height, 40));
        label->setMinimumHeight(height);
    };
    QFont font = base;
    for (double size = base.pointSizeF(); size >= base.pointSizeF() * kMinimumScale - 0.01; size -= 0.5) {
        font.setPointSizeF(size);
        if (lines(font, text) < 2.5) {
            show(font, text);
            return;
        }
    }
    font.setPointSizeF(base.pointSizeF() * kMinimumScale);
    const double most = std::max(mostLines, 2) + 0.5;
    if (lines(font, text) < most) {
        show(font, text);
        return;
    }
    QStringList words = text.split(' ');
    const QString ellipsis = QString::fromUtf8("\u2026");
    while (words.size() > 1 && lines(font, words.join(' ') + ellipsis) >= most)
        words.removeLast();
    show(font, words.join(' ') + ellipsis);
}

// A button of two lines, a title and a detail under it: each line a label of its own that shrinks to
// the window's floor and then ends in "…", so that a narrow button cuts neither in mid-letter. The
// button keeps no text of its own; its accessible name says what it is.
void setTwoLineText(QPushButton* button, const QString& title, const QString& detail)
{
    auto* column = qobject_cast<QVBoxLayout*>(button->layout());
    if (!column) {
        column = new QVBoxLayout(button);
        column->setContentsMargins(9, 4, 9, 4);
        column->setSpacing(0);
        for (int line = 0; line < 2; ++line) {
            auto* label = new TessellariumFittedLabel(button);
            label->setObjectName("buttonLine");
            // Presses go to the button itself.
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            column->addWidget(label);
        }
        button->setMinimumHeight(std::max(button->minimumHeight(), 38));
    }
    button->setText(QString());
    static_cast<QLabel*>(column->itemAt(0)->widget())->setText(title);
    auto* second = static_cast<QLabel*>(column->itemAt(1)->widget());
    second->setText(detail);
    // Five blanks at the size the detail is drawn at, which the window's fit keeps.
    second->setProperty("tessIndentInBlanks", 5);
    if (second->indent() < 0)
        second->setIndent(QFontMetrics(second->font()).horizontalAdvance(QString(5, ' ')));
}

// A choice among a few (internet modes, protection presets): bold, centred, on its own fill and border.
// A choice whose title may be made smaller to fit its share of the row takes its bold 8 pt as its own
// font (`fontInSheet` false), which the window's fit can shrink and a sheet's font would hold.
QString choiceButtonSheet(const QString& fill, const QString& border, bool fontInSheet = true)
{
    // A button's own sheet wins over the window's, its focused edge with it: the keyboard's edge is given
    // here again, a pixel wider, with the padding giving that pixel back.
    return QString("QPushButton{background:%1;border:1px solid %2;border-radius:6px;padding:3px 5px;"
                   "%3text-align:center;}"
                   "QPushButton:focus{border:1.5px solid palette(highlight);padding:2px 4px;}")
        .arg(fill, border, fontInSheet ? "font-weight:bold;font-size:8pt;" : "");
}

QFrame* editorCard(QWidget* parent, QVBoxLayout*& content)
{
    auto* card = new QFrame(parent);
    card->setObjectName("editorCard");
    content = new QVBoxLayout(card);
    content->setContentsMargins(8, 8, 8, 8);
    content->setSpacing(6);
    return card;
}

void clearLayout(QLayout* layout)
{
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Hidden at once: the deletion itself waits for a later turn of Qt's loop.
            widget->hide();
            widget->deleteLater();
        } else if (auto* child = item->layout())
            clearLayout(child);
        delete item;
    }
}

// The colour role's case name, kept on a widget that carries it for anyone reading the window.
const char* colorRoleRawValue(TessellariumTrayStatusPresentation::ColorRole role)
{
    switch (role) {
    case TessellariumTrayStatusPresentation::ColorRole::green:
        return "green";
    case TessellariumTrayStatusPresentation::ColorRole::partialGreen:
        return "partialGreen";
    case TessellariumTrayStatusPresentation::ColorRole::yellow:
        return "yellow";
    case TessellariumTrayStatusPresentation::ColorRole::red:
        return "red";
    }
    return "green";
}

// A plain-text glyph for a guided setup step's symbol, drawn in the row's accent colour (colour emoji
// would ignore it).
QString setupStepGlyph(std::string_view symbol)
{
    static const std::vector<std::pair<std::string_view, const char*>> glyphs{
        {"sparkles", "\u2726"},          {"macbook.and.iphone", "\u2328"},
        {"folder.badge.plus", "\u2295"}, {"shield.lefthalf.filled", "\u25C8"},
        {"key.fill", "\u26B7"},          {"checkmark.seal.fill", "\u2714"}};
    for (const auto& [name, glyph] : glyphs)
        if (name == symbol)
            return QString::fromUtf8(glyph);
    return QString::fromUtf8("\u2022");
}

QString rgba(const QColor& color)
{
    return QString("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF());
}

std::string trimmedInput(const QString& text)
{
    return text.trimmed().toStdString();
}

} // namespace

TessellariumControlWindowView::TessellariumControlWindowView(TessellariumWindowViewHost& controller,
                                                             QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    setAccessibleName("Tessellarium");
    // Texts too long for their place shrink to 78 % and are elided beyond that.
    keepTextsFitted(this, 0.78);
    chooser_ = std::make_shared<TessellariumFileDialogItemChooser>(this, [this] { return language(); });
    const auto& services = controller_.services();
    if (services.engine)
        editor_ =
            std::make_unique<TessellariumProtectionEditorModel>(*services.engine, services.log, chooser_);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(13, 13, 13, 13);
    outer->setSpacing(13);
    // The restore island fills the room left of the controls; without it the controls keep to the right.
    restoreBrowser_ = new RestoreBrowserWindowView(controller_, true, this);
    restoreBrowser_->setItemChooser(chooser_);
    restoreBrowser_->hide();
    outer->addWidget(restoreBrowser_, 1);
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    outer->addLayout(column);
    buildStatusIsland();
    buildLowerIsland();
    statusIsland_->setFixedWidth(342);
    lowerIsland_->setFixedWidth(342);
    trayNotice_ = windowLabel(this, 8.5, QFont::Bold);
    trayNotice_->setObjectName("trayNotice");
    setFixedText(trayNotice_, FixedText::accessibleName, "System tray notice");
    trayNotice_->setWordWrap(true);
    trayNotice_->setFixedWidth(342);
    column->addWidget(trayNotice_);
    column->addWidget(statusIsland_);
    closeRestore_ = new QPushButton(this);
    closeRestore_->setObjectName("CloseRestoreBrowser");
    closeRestore_->setFixedWidth(342);
    connect(closeRestore_, &QPushButton::clicked, this, [this] { controller_.closeRestoreBrowserWindow(); });
    column->addWidget(closeRestore_);
    auto* toggleRow = new QHBoxLayout;
    toggleRow->addStretch(1);
    toggleRow->addWidget(toggle_);
    toggleRow->addStretch(1);
    column->addLayout(toggleRow);
    column->addWidget(lowerIsland_, 1);
    column->addStretch(0);

    // The lower island fades in and out on the islands' spring; on first showing it is where the store
    // says, without a move.
    lowerFade_ = new QGraphicsOpacityEffect(lowerIsland_);
    lowerFade_->setEnabled(false);
    lowerIsland_->setGraphicsEffect(lowerFade_);
    motionFrames_ = new QTimer(this);
    motionFrames_->setInterval(16);
    connect(motionFrames_, &QTimer::timeout, this, [this] { applyIslandMotion(); });
    // The restore island fades the same way, beside the column of a window already laid out wide.
    restoreFade_ = new QGraphicsOpacityEffect(restoreBrowser_);
    restoreFade_->setEnabled(false);
    restoreBrowser_->setGraphicsEffect(restoreFade_);
    islandSync_ = std::make_unique<TessellariumIslandPresentationSync>(
        TessellariumConsumerWindowStateStore::shared(),
        [this](bool wide) { controller_.layoutConsumerWindow(wide); });
    islandSync_->syncLowerIsland(false);
    islandSync_->syncRestoreIsland(false);
    lowerMotion_.retarget(
        TessellariumConsumerWindowStateStore::shared().isLowerIslandVisuallyPresented.get() ? 1 : 0,
        tess::now(), false);
    restoreMotion_.retarget(
        TessellariumConsumerWindowStateStore::shared().isRestoreIslandVisuallyPresented.get() ? 1 : 0,
        tess::now(), false);

    const auto again = [this](const auto&) { scheduleRefresh(); };
    // The live states move at every file of a backup, whether or not the window is open.
    const auto live = [this](const auto&) { scheduleRefresh(Change::liveState); };
    auto keep = [this](Subscription subscription) {
        subscriptions_.push_back(std::make_unique<Subscription>(std::move(subscription)));
    };
    // Zira's warp, restore and transfer speed show in the Zira row and the network line.
    if (services.warp)
        keep(services.warp->runtimeState.subscribe(live));
    if (services.engine) {
        keep(services.engine->liveState().subscribe(live));
        // A run also moves the folders' figures and confirmations.
        keep(services.engine->sourceFolders().subscribe(live));
        keep(services.engine->protectionSourceSelection().subscribe(live));
        keep(services.engine->confirmedProtectionAtBySourcePath().subscribe(live));
    }
    keep(TessellariumConsumerWindowStateStore::shared().isRestoreIslandLayoutMounted.subscribe(again));
    if (services.renterd)
        keep(services.renterd->liveState.subscribe(live));
    if (services.internetUsage)
        keep(services.internetUsage->state.subscribe(live));
    if (services.redundancySettings) {
        keep(services.redundancySettings->selectedPreset.subscribe(again));
        keep(services.redundancySettings->isApplying.subscribe(again));
        keep(services.redundancySettings->latestErrorDescription.subscribe(again));
    }
    // The card redraws from the published policy, whoever changed it.
    if (services.retentionPolicy)
        keep(services.retentionPolicy->policy.subscribe(again));
    keep(TessellariumConsumerWindowStateStore::shared().areAdvancedActionsExpanded.subscribe(again));
    keep(TessellariumConsumerWindowStateStore::shared().isStoredProtectionChangeUnlocked.subscribe(again));
    if (services.operationGate)
        keep(services.operationGate->subscribe(live));
    if (services.recoveryLab)
        keep(services.recoveryLab->liveState.subscribe(live));
    // The Common Documents row says what the controller last found about its storage.
    if (services.commonDocuments)
        keep(services.commonDocuments->liveState.subscribe(live));
    if (services.guidedSetup) {
        keep(services.guidedSetup->isComplete.subscribe(again));
        keep(services.guidedSetup->currentStep.subscribe(again));
        keep(services.guidedSetup->startChoice.subscribe(again));
        keep(services.guidedSetup->isSeedRecoverySubmitted.subscribe(again));
        keep(services.guidedSetup->isSeedVerified.subscribe(again));
        keep(services.guidedSetup->isSeedSafetyAcknowledged.subscribe(again));
    }
    if (services.language)
        keep(services.language->selection().subscribe([this](const auto&) {
            // A change of language clears the result lines and the island's help.
            help_.clear();
            if (editor_)
                editor_->clearMessage();
            actionsMessage_.reset();
            seedPanelMessage_.clear();
            macAccessMessage_.reset();
            scheduleRefresh();
        }));
    if (editor_)
        keep(editor_->revision.subscribe(again));
    auto& store = TessellariumConsumerWindowStateStore::shared();
    keep(store.isLowerIslandExpanded.subscribe([this](bool) {
        islandSync_->syncLowerIsland(true);
        islandSync_->syncRestoreIsland(true);
        scheduleRefresh();
    }));
    keep(store.isLowerIslandLayoutMounted.subscribe(again));
    keep(store.isLowerIslandVisuallyPresented.subscribe([this](bool shown) {
        lowerMotion_.retarget(shown ? 1 : 0, tess::now(), true);
        motionFrames_->start();
        applyIslandMotion();
    }));
    keep(store.expandedSection.subscribe([this](const auto&) {
        islandSync_->syncRestoreIsland(true);
        scheduleRefresh();
    }));
    keep(store.isRestoreIslandVisuallyPresented.subscribe([this](bool shown) {
        restoreMotion_.retarget(shown ? 1 : 0, tess::now(), true);
        motionFrames_->start();
        applyIslandMotion();
        scheduleRefresh();
    }));
    keep(store.isRestoreIslandLayoutMounted.subscribe(again));
    keep(store.isWindowPresented.subscribe(again));
    keep(store.sourceSearchText.subscribe(again));
    keep(store.areSourceExclusionsExpanded.subscribe(again));
    keep(store.isCostDetailsPresented.subscribe(again));
    keep(store.isGuidedSetupFocused.subscribe(again));
    keep(store.isSeedRecoveryPanelPresented.subscribe(again));
    for (auto* flag :
         {&store.isNewSetupConfirmationPresented, &store.isSetupResetConfirmationPresented,
          &store.isLocalStateResetConfirmationPresented, &store.isLocalStateResetFinalConfirmationPresented,
          &store.isSeedRecoveryCleanStartConfirmationPresented})
        keep(flag->subscribe(again));
    keep(TessellariumAppearanceStateStore::shared().revision.subscribe(again));
    // The window's clicks are taken where its islands are drawn (see takeClicksOnlyOnTheIslands).
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        child->installEventFilter(this);
    refresh();
}

TessellariumControlWindowView::~TessellariumControlWindowView()
{
    statusEnds_.reset();
    tasks_.clear();
    subscriptions_.clear();
}

void TessellariumControlWindowView::setItemChooser(std::shared_ptr<TessellariumItemChooser> chooser)
{
    chooser_ = std::move(chooser);
    if (restoreBrowser_)
        restoreBrowser_->setItemChooser(chooser_);
    if (editor_)
        editor_->setChooser(chooser_);
}

void TessellariumControlWindowView::scheduleRefresh(Change change)
{
    onlyLiveStateChanged_ = onlyLiveStateChanged_ && change == Change::liveState;
    if (refreshPending_)
        return;
    refreshPending_ = true;
    // Through the program's own loop, so that waiting for outstanding work also waits for the redraw.
    eventloop::postToMainThread([view = QPointer<TessellariumControlWindowView>(this)] {
        if (!view)
            return;
        view->refreshPending_ = false;
        const bool onlyLiveState = std::exchange(view->onlyLiveStateChanged_, true);
        // Nobody sees a window closed to the tray: a backup's files cost it nothing then, and it draws the
        // state of the moment as it is shown again, before its first paint. The tray follows on its own.
        if (onlyLiveState && !view->isVisible()) {
            view->refreshWhenShown_ = true;
            return;
        }
        view->refresh();
    });
}

TessellariumLanguage TessellariumControlWindowView::language() const
{
    const auto* store = controller_.services().language;
    return store ? store->selection().get() : TessellariumLanguage(TessellariumLanguage::systemDefault);
}

QString TessellariumControlWindowView::text(const std::string& english) const
{
    return qs(TessellariumConsumerMainCopy::translate(english, language()));
}

QString TessellariumControlWindowView::keyed(const char* key, const char* english) const
{
    return qs(localizedString(key, english, language()));
}

QString TessellariumControlWindowView::format(const std::string& englishFormat,
                                              const std::vector<std::string>& arguments) const
{
    return qs(localizedFormattedString(englishFormat, language(), Bundle::main(), arguments));
}

QString TessellariumControlWindowView::localized(const TessellariumLocalizableText& value) const
{
    return qs(localize(value, language()));
}

void TessellariumControlWindowView::setFixedText(QWidget* widget, FixedText role, std::string english)
{
    fixedTexts_.push_back({widget, role, std::move(english)});
    applyFixedText(fixedTexts_.back());
}

// Rows that are rebuilt register their texts again, so the entries of widgets gone are dropped here.
void TessellariumControlWindowView::applyFixedTexts()
{
    std::erase_if(fixedTexts_, [](const FixedTextOf& fixed) { return !fixed.widget; });
    for (const auto& fixed : fixedTexts_)
        applyFixedText(fixed);
    fixedTextsLanguage_ = language();
}

void TessellariumControlWindowView::applyFixedText(const FixedTextOf& fixed) const
{
    if (!fixed.widget)
        return;
    const QString shown = text(fixed.english);
    if (fixed.role == FixedText::accessibleName)
        fixed.widget->setAccessibleName(shown);
    else if (auto* label = qobject_cast<QLabel*>(fixed.widget.data()))
        label->setText(shown);
    else if (auto* button = qobject_cast<QAbstractButton*>(fixed.widget.data()))
        button->setText(shown);
}

void TessellariumControlWindowView::setHelp(const std::string& identifier, const std::string& value,
                                            bool hovering)
{
    help_.set(identifier, value, hovering);
    const QString shown = help_.text() ? qs(*help_.text()) : QString();
    helpOverlay_->setText(shown);
    // One line where the sentence fits it at no less than 0.82 of its size; else two lines at that
    // size, the overlay as high as they are, so that no line is cut.
    placeHelpSlot(helpOverlay_, helpOverlay_->property("tessHelpFont").value<QFont>(), 28, 4, 342 - 56, 0.82,
                  22);
    helpOverlay_->setVisible(help_.text().has_value());
    helpOverlay_->raise();
}

// ---- Building ----

void TessellariumControlWindowView::buildStatusIsland()
{
    statusIsland_ = new QWidget(this);
    statusIsland_->setObjectName("statusIsland");
    statusIsland_->setFixedHeight(252);
    auto* body = new QVBoxLayout(statusIsland_);
    body->setContentsMargins(20, 24, 20, 14);
    body->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    title_ = windowLabel(statusIsland_, 22, QFont::DemiBold);
    title_->setProperty("tessMinimumTextScale", 0.6);
    title_->setProperty("tessNarrowsBeforeCut", true);
    title_->setProperty("tessBreaksBeforeCut", true);
    // The island's two texts are their own accessible names (set with them), so a screen reader reads
    // what they say.
    title_->setObjectName("statusTitle");
    detail_ = windowLabel(statusIsland_, 10, QFont::Medium, true);
    detail_->setObjectName("statusDetail");
    detail_->setMaximumHeight(40);
    detail_->setProperty("tessDetailFont", detail_->font());
    texts->addWidget(title_);
    texts->addWidget(detail_);
    texts->addStretch(1);
    header->addLayout(texts, 1);
    ring_ = new TessellariumProgressRingView(statusIsland_);
    header->addWidget(ring_, 0, Qt::AlignTop);
    body->addLayout(header);
    // The help is the whole sentence, also where the island shows it shortened.
    installHoverHelp(title_, [this](bool hovering) {
        setHelp("status-title", detail_->accessibleName().toStdString(), hovering);
    });
    installHoverHelp(detail_, [this](bool hovering) {
        setHelp("status-detail", detail_->accessibleName().toStdString(), hovering);
    });

    const auto chipRow = [&](TessellariumMetricChip*& first, const char* firstLabel,
                             TessellariumMetricChip*& second, const char* secondLabel) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        first = new TessellariumMetricChip(firstLabel, statusIsland_);
        second = new TessellariumMetricChip(secondLabel, statusIsland_);
        row->addWidget(first);
        row->addWidget(second);
        body->addLayout(row);
    };
    chipRow(lastChip_, "Last", nextChip_, "Next");
    chipRow(protectedChip_, "Protected", costChip_, "Cost / mo");
    // Last and Next take taps (the diagnostics gesture) and Cost / mo opens the cost details; the
    // protected size only says what it is, beside the Protected section's own button.
    protectedChip_->showFigureOnly();
    const std::vector<std::pair<TessellariumMetricChip*, std::string>> chipHelp{
        {lastChip_, "When the latest backup finished."},
        {nextChip_, "When Tessellarium will next check for changes."},
        {protectedChip_, "Logical size protected by Backup and Zira."},
        {costChip_, "Show current storage costs and TP Credits equivalents."}};
    for (const auto& [chip, helpText] : chipHelp) {
        // Also the chip's accessibility hint, which a screen reader reads after its name and value.
        chip->setProperty("tessEnglishHelp", QString::fromStdString(helpText));
        const std::string english = chip->englishLabel().toStdString();
        const std::string helpEnglish = helpText;
        installHoverHelp(chip, [this, english, helpEnglish](bool hovering) {
            setHelp("metric-" + english, text(helpEnglish).toStdString(), hovering);
        });
    }
    for (auto* chip : {lastChip_, nextChip_})
        connect(chip, &QPushButton::clicked, this, [this, isNext = chip == nextChip_] {
            if (diagnosticsUnlockSequence_.advance(isNext, tess::now()))
                controller_.showDiagnosticsWindow();
        });
    connect(costChip_, &QPushButton::clicked, this, [] {
        auto& store = TessellariumConsumerWindowStateStore::shared();
        store.isCostDetailsPresented.set(!store.isCostDetailsPresented.get());
    });

    auto* transfer = new QFrame(statusIsland_);
    transfer->setObjectName("transferRow");
    auto* transferRow = new QHBoxLayout(transfer);
    transferRow->setContentsMargins(9, 6, 9, 6);
    transferCaption_ = windowLabel(transfer, 6.5, QFont::Black);
    transferStatus_ = windowLabel(transfer, 10, QFont::Bold);
    setFixedText(transferStatus_, FixedText::accessibleName, "Ziz3 Oreve status");
    transferRow->addWidget(transferCaption_);
    transferRow->addStretch(1);
    transferRow->addWidget(transferStatus_);
    arrows_ = new TessellariumDirectionalTransferActivityView(transfer);
    transferRow->addWidget(arrows_);
    installHoverHelp(arrows_, [this](bool hovering) {
        setHelp("network-speed", arrows_->accessibleName().toStdString(), hovering);
    });
    readiness_ = new QWidget(transfer);
    auto* dots = new QHBoxLayout(readiness_);
    dots->setContentsMargins(0, 0, 0, 0);
    dots->setSpacing(1);
    for (int index = 0; index < 5; ++index) {
        auto* dot = new TessellariumReadinessDot(readiness_);
        readinessDots_.push_back(dot);
        dots->addWidget(dot);
        installHoverHelp(dot, [this, dot, index](bool hovering) {
            setHelp("web3-dot-" + std::to_string(index), dot->accessibleName().toStdString(), hovering);
        });
    }
    transferRow->addWidget(readiness_);
    body->addWidget(transfer);
    installHoverHelp(transferStatus_, [this](bool hovering) {
        setHelp("web3-status", transferStatus_->toolTip().toStdString(), hovering);
    });

    helpOverlay_ = windowLabel(statusIsland_, 9, QFont::DemiBold, true);
    helpOverlay_->setObjectName("islandHelp");
    // Its font is chosen for each sentence (setHelp), from this one.
    helpOverlay_->setProperty("tessHelpFont", helpOverlay_->font());
    helpOverlay_->setProperty("tessKeepsItsText", true);
    helpOverlay_->setAlignment(Qt::AlignCenter);
    helpOverlay_->setGeometry(28, 4, 342 - 56, 22);
    helpOverlay_->hide();

    toggle_ = new QPushButton(this);
    toggle_->setObjectName("lowerIslandToggle");
    toggle_->setFixedSize(96, 24);
    toggle_->setFlat(true);
    connect(toggle_, &QPushButton::clicked, this,
            [] { toggleLowerIsland(TessellariumConsumerWindowStateStore::shared()); });
    installHoverHelp(toggle_, [this](bool hovering) {
        setHelp("lower-island-toggle", toggle_->toolTip().toStdString(), hovering);
    });

    costDetails_ = new QFrame(this);
    costDetails_->setObjectName("costDetails");
    setFixedText(costDetails_, FixedText::accessibleName, "Storage overview");
    auto* costColumn = new QVBoxLayout(costDetails_);
    costColumn->setContentsMargins(14, 12, 14, 12);
    costColumn->setSpacing(5);
    costTitle_ = windowLabel(costDetails_, 12, QFont::Bold);
    costColumn->addWidget(costTitle_);
    costBar_ = new TessellariumSegmentedBar(costDetails_);
    setFixedText(costBar_, FixedText::accessibleName, "Storage split");
    costColumn->addWidget(costBar_);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(3);
    // Six legend rows, five facts and three costs.
    for (int row = 0; row < 14; ++row) {
        auto* caption = windowLabel(costDetails_, 8.6, QFont::Medium);
        caption->setTextFormat(Qt::RichText);
        auto* value = windowLabel(costDetails_, 8.8, QFont::DemiBold);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(caption, row, 0);
        grid->addWidget(value, row, 1);
        costFields_.emplace_back(caption, value);
    }
    // The values ask for their whole texts and the captions take what is left: a translated value
    // ("When needed", "Estimating") is often longer than its caption's share of the card.
    grid->setColumnStretch(0, 1);
    costColumn->addLayout(grid);
    // What the account's status is, above the button that opens it.
    accountStatus_ = windowLabel(costDetails_, 8.8, QFont::Medium, true);
    setFixedText(accountStatus_, FixedText::accessibleName, "Account status");
    costColumn->addWidget(accountStatus_);
    manageAccount_ = new QPushButton(costDetails_);
    manageAccount_->setObjectName("actionRow");
    connect(manageAccount_, &QPushButton::clicked, this, [this] { openAccountWebsite(); });
    costColumn->addWidget(manageAccount_);
    costDetails_->hide();
}

void TessellariumControlWindowView::buildLowerIsland()
{
    lowerIsland_ = new QWidget(this);
    lowerIsland_->setObjectName("lowerIsland");
    auto* column = new QVBoxLayout(lowerIsland_);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    // The setup row: guided setup again, while it is incomplete and not in view.
    setupRow_ = new QPushButton(lowerIsland_);
    setupRow_->setObjectName("setupRow");
    setupRow_->setFlat(true);
    setupRow_->setMinimumHeight(30);
    {
        auto* row = new QHBoxLayout(setupRow_);
        row->setContentsMargins(4, 0, 4, 0);
        row->setSpacing(7);
        const auto piece = [&](const char* name, double size, QFont::Weight weight, bool monospaced) {
            auto* label = new TessellariumFittedLabel(setupRow_);
            label->setObjectName(name);
            // Presses go to the row itself.
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : label->font();
            font.setPointSizeF(size);
            font.setWeight(weight);
            label->setFont(font);
            row->addWidget(label, 0, Qt::AlignVCenter);
            return label;
        };
        setupSymbol_ = piece("setupRowSymbol", 9.2, QFont::Bold, false);
        // The symbol keeps one slot, as wide as the widest step's, so that the row's words stand in the
        // same place at every step.
        double widest = 0;
        for (const char* symbol : {"sparkles", "macbook.and.iphone", "folder.badge.plus",
                                   "shield.lefthalf.filled", "key.fill", "checkmark.seal.fill"})
            widest = std::max(widest, textAdvanceAtAnyScale(setupSymbol_->font(), setupStepGlyph(symbol)));
        setupSymbol_->setMinimumWidth(static_cast<int>(std::ceil(widest)) + 1);
        setupSymbol_->setAlignment(Qt::AlignCenter);
        setupWord_ = piece("setupRowWord", 9, QFont::Black, false);
        setupStep_ = piece("setupRowStep", 8.2, QFont::Bold, true);
        row->addStretch(1);
    }
    connect(setupRow_, &QPushButton::clicked, this, [this] { returnToActionsSection(); });
    setFixedText(setupRow_, FixedText::accessibleName, "Setup step");
    column->addWidget(setupRow_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    const auto sectionButton = [&](QPushButton*& button, TessellariumConsumerExpansion section) {
        button = new QPushButton(lowerIsland_);
        button->setCheckable(true);
        button->setObjectName("sectionButton");
        buttons->addWidget(button);
        connect(button, &QPushButton::clicked, this, [section] {
            auto& store = TessellariumConsumerWindowStateStore::shared();
            store.selectSection(store.expandedSection.get() == section ? TessellariumConsumerExpansion::none
                                                                       : section);
        });
    };
    sectionButton(protectedButton_, TessellariumConsumerExpansion::sources);
    sectionButton(restoreButton_, TessellariumConsumerExpansion::restore);
    sectionButton(actionsButton_, TessellariumConsumerExpansion::actions);
    column->addLayout(buttons);
    buildGuidedSetupSection(column);
    pages_ = new ShownPageStack(lowerIsland_);
    nonePage_ = new QWidget(pages_);
    // With no section chosen, or the restore section whose browser stands beside the controls, the
    // island holds only its header row and keeps to its height: a tall empty island below it reads as a
    // panel that failed to load.
    connect(pages_, &QStackedWidget::currentChanged, lowerIsland_, [this] {
        const bool brief = pages_->currentWidget() == nonePage_;
        lowerIsland_->setSizePolicy(QSizePolicy::Preferred,
                                    brief ? QSizePolicy::Maximum : QSizePolicy::Preferred);
    });
    sourcesPage_ = buildSourcesPage();
    actionsPage_ = buildActionsPage();
    languagePage_ = buildLanguagePage();
    computerAccessPage_ = buildComputerAccessPage();
    recoverySafetyPage_ = buildRecoverySafetyPage();
    protectionStepPage_ = new QWidget;
    protectionStepColumn_ = new QVBoxLayout(protectionStepPage_);
    protectionStepColumn_->setContentsMargins(0, 0, 0, 0);
    protectionStepColumn_->setSpacing(8);
    protectionStepColumn_->addStretch(1);
    recoveryPage_ = buildRecoveryPage();
    for (auto* page : {nonePage_, sourcesPage_, actionsPage_, languagePage_, computerAccessPage_,
                       recoverySafetyPage_, protectionStepPage_, recoveryPage_})
        pages_->addWidget(page);
    column->addWidget(pages_, 1);
}

QWidget* TessellariumControlWindowView::buildSourcesPage()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* scroll = new TessellariumConsumerScrollArea(page);
    sourcesScroll_ = scroll;
    // A Tab stop of its own (its keys scroll it), named as the page it scrolls.
    setFixedText(scroll, FixedText::accessibleName, "Protected items");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setObjectName("editorContent");
    // The editor keeps to the scroll view's width: a long text is cut inside its own row instead.
    content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* cards = new QVBoxLayout(content);
    cards->setContentsMargins(0, 0, 4, 0);
    cards->setSpacing(6);
    scroll->setWidget(content);
    content->installEventFilter(this);
    column->addWidget(scroll, 1);

    if (!editor_) {
        auto* missing = windowLabel(content, 9, QFont::Medium, true);
        setFixedText(missing, FixedText::shownText, "Protected items are not available without the backup engine.");
        cards->addWidget(missing);
        cards->addStretch(1);
        return page;
    }

    // Quick choices.
    QVBoxLayout* quick = nullptr;
    auto* quickCard = editorCard(content, quick);
    auto* quickTitle = windowLabel(quickCard, 7, QFont::Black);
    quickTitle->setObjectName("cardTitle");
    quick->addWidget(quickTitle);
    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    for (const auto& option : TessellariumProtectionEditorModel::quickOptions({})) {
        auto* tile = new QPushButton(quickCard);
        tile->setObjectName("quickOption");
        tile->setCheckable(true);
        tile->setMinimumHeight(40);
        tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        const auto preset = option.preset;
        connect(tile, &QPushButton::clicked, this, [this, preset, tile] {
            // The tile's checked state is the engine's; the click only asks for the change.
            tile->setChecked(!tile->isChecked());
            const auto& selection = controller_.services().engine->protectionSourceSelection().get();
            editor_->selectQuickOption(preset, selection.presets.contains(preset));
        });
        grid->addWidget(tile, static_cast<int>(quickOptions_.size() / 2),
                        static_cast<int>(quickOptions_.size() % 2));
        quickOptions_.push_back(tile);
    }
    quick->addLayout(grid);
    selectionMessage_ = windowLabel(quickCard, 8.5, QFont::DemiBold, true);
    setFixedText(selectionMessage_, FixedText::accessibleName, "Protection result");
    quick->addWidget(selectionMessage_);
    cards->addWidget(quickCard);
    quickTitle->setProperty("english", "Quick choices");

    // Protected items.
    QVBoxLayout* items = nullptr;
    auto* itemsCard = editorCard(content, items);
    auto* itemsTitle = windowLabel(itemsCard, 7, QFont::Black);
    itemsTitle->setObjectName("cardTitle");
    itemsTitle->setProperty("english", "Protected items");
    items->addWidget(itemsTitle);
    auto* itemsHeader = new QHBoxLayout;
    itemsHeader->setSpacing(7);
    itemCount_ = windowLabel(itemsCard, 7.5, QFont::Black);
    setFixedText(itemCount_, FixedText::accessibleName, "Protected item count");
    search_ = new QLineEdit(itemsCard);
    search_->setFixedSize(138, 25);
    setFixedText(search_, FixedText::accessibleName, "Find item");
    connect(search_, &QLineEdit::textEdited, this, [](const QString& value) {
        TessellariumConsumerWindowStateStore::shared().sourceSearchText.set(value.toStdString());
    });
    itemsHeader->addWidget(itemCount_);
    itemsHeader->addStretch(1);
    itemsHeader->addWidget(search_);
    items->addLayout(itemsHeader);
    folderRows_ = new QVBoxLayout;
    folderRows_->setSpacing(6);
    items->addLayout(folderRows_);
    cards->addWidget(itemsCard);

    // Exclusions.
    QVBoxLayout* exclusions = nullptr;
    auto* exclusionsCard = editorCard(content, exclusions);
    exclusionsHeader_ = new QPushButton(exclusionsCard);
    exclusionsHeader_->setObjectName("exclusionsHeader");
    setFixedText(exclusionsHeader_, FixedText::accessibleName, "Exclusions");
    connect(exclusionsHeader_, &QPushButton::clicked, this, [] {
        auto& store = TessellariumConsumerWindowStateStore::shared();
        store.areSourceExclusionsExpanded.set(!store.areSourceExclusionsExpanded.get());
    });
    exclusions->addWidget(exclusionsHeader_);
    exclusionsEditor_ = new QWidget(exclusionsCard);
    auto* editorColumn = new QVBoxLayout(exclusionsEditor_);
    editorColumn->setContentsMargins(0, 0, 0, 0);
    editorColumn->setSpacing(5);
    presetRows_ = new QVBoxLayout;
    presetRows_->setSpacing(5);
    editorColumn->addLayout(presetRows_);
    excludeButton_ = new QPushButton(exclusionsEditor_);
    excludeButton_->setObjectName("actionRow");
    connect(excludeButton_, &QPushButton::clicked, this, [this] { editor_->excludeFileOrFolder(); });
    editorColumn->addWidget(excludeButton_);
    customRows_ = new QVBoxLayout;
    customRows_->setSpacing(5);
    editorColumn->addLayout(customRows_);
    auto* extensionRow = new QHBoxLayout;
    extensionRow->setSpacing(7);
    extensionInput_ = new QLineEdit(exclusionsEditor_);
    extensionInput_->setMinimumHeight(28);
    connect(extensionInput_, &QLineEdit::textEdited, this, [this](const QString& value) {
        editor_->customExclusionExtensionsInput = value.toStdString();
        addExtension_->setEnabled(
            isIdleForUserAction({controller_.services().engine->liveState().get(),
                                 controller_.services().operationGate
                                     ? controller_.services().operationGate->state()
                                     : TessellariumOperationGateState{},
                                 controller_.services().guidedSetup &&
                                     controller_.services().guidedSetup->isSeedRecoverySubmitted.get()}) &&
            !trimmedInput(value).empty());
    });
    // Return adds without the button's guards.
    connect(extensionInput_, &QLineEdit::returnPressed, this,
            [this] { editor_->addCustomExcludedExtensions(); });
    addExtension_ = new QPushButton(exclusionsEditor_);
    addExtension_->setFixedSize(48, 28);
    connect(addExtension_, &QPushButton::clicked, this, [this] { editor_->addCustomExcludedExtensions(); });
    extensionRow->addWidget(extensionInput_, 1);
    extensionRow->addWidget(addExtension_);
    editorColumn->addLayout(extensionRow);
    exclusions->addWidget(exclusionsEditor_);
    cards->addWidget(exclusionsCard);
    cards->addStretch(1);

    done_ = new QPushButton(page);
    done_->setObjectName("actionRow");
    done_->setMinimumHeight(36);
    connect(done_, &QPushButton::clicked, this, [] {
        auto& store = TessellariumConsumerWindowStateStore::shared();
        store.selectSection(TessellariumConsumerExpansion::none);
    });
    column->addWidget(done_);
    return page;
}

QWidget* TessellariumControlWindowView::buildActionsPage()
{
    // The actions scroll once the Advanced cards open below the internet card.
    auto* outerPage = new QWidget;
    auto* outerColumn = new QVBoxLayout(outerPage);
    outerColumn->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new TessellariumConsumerScrollArea(outerPage);
    actionsScroll_ = scroll;
    // Its rows (Account, Zira folder, Diagnostics) fill the width: the thumb keeps to a lane beside them.
    scroll->keepLaneForThumb();
    setFixedText(scroll, FixedText::accessibleName, "Actions");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setObjectName("editorContent");
    page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(7);
    actionsColumn_ = column;
    scroll->setWidget(page);
    page->installEventFilter(this);
    outerColumn->addWidget(scroll, 1);
    QVBoxLayout* internetColumn = nullptr;
    internetCard_ = actionsCard(page, "internetCard", "Internet", internetColumn);
    setFixedText(internetCard_, FixedText::accessibleName, "Internet");
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    internetCaption_ = windowLabel(internetCard_, 7.5, QFont::Black);
    internetBadge_ = windowLabel(internetCard_, 9.5, QFont::Bold);
    setFixedText(internetBadge_, FixedText::accessibleName, "Internet status");
    header->addWidget(internetCaption_);
    header->addWidget(internetBadge_);
    header->addStretch(1);
    // The four modes take a row of their own under the caption: the column is too narrow for both.
    auto* modes = new QHBoxLayout;
    modes->setSpacing(6);
    using Policy = TessellariumInternetUsagePolicy;
    for (const auto policy : {Policy::automatic, Policy::unlimited, Policy::custom, Policy::paused}) {
        auto* button = new QPushButton(internetCard_);
        button->setObjectName("internetMode");
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setProperty("policy", static_cast<int>(policy));
        connect(button, &QPushButton::clicked, this, [this, policy] {
            if (auto* internet = controller_.services().internetUsage)
                internet->setPolicy(policy);
        });
        modes->addWidget(button);
        internetModes_.push_back(button);
    }
    internetColumn->addLayout(header);
    internetColumn->addLayout(modes);
    internetSentence_ = windowLabel(internetCard_, 9.6, QFont::Medium, true);
    internetColumn->addWidget(internetSentence_);
    internetAutomaticLine_ = windowLabel(internetCard_, 9.6, QFont::DemiBold);
    setFixedText(internetAutomaticLine_, FixedText::accessibleName, "Automatic speeds");
    internetColumn->addWidget(internetAutomaticLine_);
    internetCustomRows_ = new QWidget(internetCard_);
    auto* rows = new QVBoxLayout(internetCustomRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    for (const bool upload : {true, false}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* label = windowLabel(internetCustomRows_, 8.5, QFont::DemiBold);
        label->setFixedWidth(56);
        auto* slider = new QSlider(Qt::Horizontal, internetCustomRows_);
        slider->setRange(0, static_cast<int>(internetSpeedSteps().size()) - 1);
        slider->setSingleStep(1);
        slider->setPageStep(1);
        auto* value = windowLabel(internetCustomRows_, 8.8, QFont::Bold);
        value->setFixedWidth(72);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // A change from the person (not the refresh that places the slider) sets the cap of its own
        // direction and keeps the other.
        connect(slider, &QSlider::valueChanged, this, [this, slider, upload](int position) {
            auto* internet = controller_.services().internetUsage;
            if (!internet || slider->property("placing").toBool())
                return;
            const auto state = internet->state.get();
            const double speed = internetSpeedForSliderValue(position);
            internet->setCustomSpeeds(upload ? speed : state.customUploadMegabitsPerSecond,
                                      upload ? state.customDownloadMegabitsPerSecond : speed);
        });
        row->addWidget(label);
        row->addWidget(slider, 1);
        row->addWidget(value);
        rows->addLayout(row);
        speedLabels_.push_back(label);
        speedSliders_.push_back(slider);
        speedValues_.push_back(value);
    }
    internetColumn->addWidget(internetCustomRows_);
    column->addWidget(internetCard_);

    advancedToggle_ = new QPushButton(page);
    advancedToggle_->setObjectName("actionRow");
    connect(advancedToggle_, &QPushButton::clicked, this, [] {
        auto& store = TessellariumConsumerWindowStateStore::shared();
        store.areAdvancedActionsExpanded.set(!store.areAdvancedActionsExpanded.get());
    });
    column->addWidget(advancedToggle_);
    QVBoxLayout* protectionColumn = nullptr;
    protectionCard_ = actionsCard(page, "editorCard", "Protection level", protectionColumn);
    setFixedText(protectionCard_, FixedText::accessibleName, "Protection level");
    auto* protectionHeader = new QHBoxLayout;
    protectionHeader->setSpacing(8);
    protectionCaption_ = windowLabel(protectionCard_, 7.5, QFont::Black);
    protectionTitle_ = windowLabel(protectionCard_, 11, QFont::Bold);
    setFixedText(protectionTitle_, FixedText::accessibleName, "Selected protection level");
    protectionLock_ = new QPushButton(protectionCard_);
    protectionLock_->setObjectName("protectionLock");
    protectionLock_->setFixedSize(26, 22);
    connect(protectionLock_, &QPushButton::clicked, this, [] {
        auto& store = TessellariumConsumerWindowStateStore::shared();
        store.isStoredProtectionChangeUnlocked.set(!store.isStoredProtectionChangeUnlocked.get());
    });
    protectionHeader->addWidget(protectionCaption_);
    protectionHeader_ = protectionHeader;
    protectionHeader->addWidget(protectionTitle_);
    protectionHeader->addStretch(1);
    protectionEstimate_ = windowLabel(protectionCard_, 8.4, QFont::Bold);
    protectionEstimate_->setObjectName("protectionEstimate");
    // Beside the longest level's title this desktop's wider sans leaves the estimate a few points short
    // even at its floor: its narrower cut says "Estimating" or the amount whole there.
    protectionEstimate_->setProperty("tessNarrowsBeforeCut", true);
    setFixedText(protectionEstimate_, FixedText::accessibleName, "Monthly estimate");
    protectionHeader->addWidget(protectionEstimate_);
    protectionHeader->addWidget(protectionLock_);
    // Where the caption, the level, the estimate and the lock do not fit one row even at their floors
    // (a longer language), the caption takes its own line above them.
    protectionCaptionLine_ = new QHBoxLayout;
    protectionCaptionLine_->setContentsMargins(0, 0, 0, 0);
    protectionColumn->addLayout(protectionCaptionLine_);
    protectionColumn->addLayout(protectionHeader);
    protectionDetail_ = windowLabel(protectionCard_, 9.6, QFont::Medium, true);
    protectionColumn->addWidget(protectionDetail_);
    auto* presets = new QHBoxLayout;
    presets->setSpacing(6);
    using Preset = TessellariumRedundancyPreset;
    for (const auto preset : {Preset::saver, Preset::balanced, Preset::maximum}) {
        auto* button = new QPushButton(protectionCard_);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // In its third of the row a longer language's level ("1,5x Econômico") says itself whole at
        // seven tenths of its size, as the panels' other shared-width buttons do.
        button->setProperty("tessMinimumTextScale", 0.7);
        QFont font = button->font();
        font.setPointSizeF(8);
        font.setBold(true);
        button->setFont(font);
        connect(button, &QPushButton::clicked, this, [this, preset] {
            auto* redundancy = controller_.services().redundancySettings;
            if (!redundancy)
                return;
            // The selection is applied by the store; the unlock covers this one change however it ends.
            std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
            tasks_.push_back(TaskHandle<void>::start([redundancy,
                                                      preset](std::stop_token) -> QCoro::Task<void> {
                co_await redundancy->selectPreset(preset);
                TessellariumConsumerWindowStateStore::shared().isStoredProtectionChangeUnlocked.set(false);
            }));
        });
        presets->addWidget(button);
        presetButtons_.push_back(button);
    }
    protectionColumn->addLayout(presets);
    protectionWarning_ = windowLabel(protectionCard_, 8.3, QFont::Medium, true);
    protectionWarning_->setStyleSheet("color:#f5ad38;");
    protectionColumn->addWidget(protectionWarning_);
    column->addWidget(protectionCard_);

    QVBoxLayout* backupLevelColumn = nullptr;
    backupLevelCard_ = actionsCard(page, "editorCard", "Backup level", backupLevelColumn);
    setFixedText(backupLevelCard_, FixedText::accessibleName, "Backup level");
    auto* backupLevelHeader = new QHBoxLayout;
    backupLevelHeader->setSpacing(8);
    backupLevelCaption_ = windowLabel(backupLevelCard_, 7.5, QFont::Black);
    backupLevelTitle_ = windowLabel(backupLevelCard_, 11, QFont::Bold);
    setFixedText(backupLevelTitle_, FixedText::accessibleName, "Selected backup level");
    backupLevelHeader->addWidget(backupLevelCaption_);
    backupLevelHeader->addWidget(backupLevelTitle_);
    backupLevelHeader->addStretch(1);
    backupLevelColumn->addLayout(backupLevelHeader);
    backupLevelDescription_ = windowLabel(backupLevelCard_, 9.8, QFont::Medium);
    backupLevelColumn->addWidget(backupLevelDescription_);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    using RetentionPreset = BackupEngineRetentionPolicyPreset;
    for (const auto preset : {RetentionPreset::mirror, RetentionPreset::light, RetentionPreset::year}) {
        auto* chip = new QPushButton(backupLevelCard_);
        chip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(chip, &QPushButton::clicked, this, [this, preset] { selectRetentionPreset(preset); });
        chips->addWidget(chip);
        backupLevelChips_.push_back(chip);
    }
    backupLevelColumn->addLayout(chips);
    column->addWidget(backupLevelCard_);
    guidance_ = new QFrame(page);
    guidance_->setObjectName("editorCard");
    setFixedText(guidance_, FixedText::accessibleName, "What needs doing");
    guidanceRows_ = new QVBoxLayout(guidance_);
    guidanceRows_->setContentsMargins(10, 8, 10, 8);
    guidanceRows_->setSpacing(4);
    column->addWidget(guidance_);
    failureReason_ = windowLabel(page, 8.8, QFont::Medium, true);
    failureReason_->setObjectName("failureReason");
    failureReason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    failureReason_->setVisible(false);
    column->addWidget(failureReason_);
    setupCard_ = windowLabel(page, 9, QFont::Medium, true);
    setFixedText(setupCard_, FixedText::accessibleName, "Setup");
    newAccount_ = new QPushButton(page);
    newAccount_->setObjectName("actionRow");
    connect(newAccount_, &QPushButton::clicked, this,
            [] { TessellariumConsumerWindowStateStore::shared().isNewSetupConfirmationPresented.set(true); });
    retryAccountCreation_ = new QPushButton(page);
    retryAccountCreation_->setObjectName("actionRow");
    connect(retryAccountCreation_, &QPushButton::clicked, this, [this] { requestNewAccountSetup(); });
    recoverInstead_ = new QPushButton(page);
    recoverInstead_->setObjectName("actionRow");
    connect(recoverInstead_, &QPushButton::clicked, this, [this] { chooseRecoverExisting(); });
    preparationCard_ = new QFrame(page);
    preparationCard_->setObjectName("editorCard");
    auto* preparationColumn = new QVBoxLayout(preparationCard_);
    preparationColumn->setContentsMargins(10, 8, 10, 8);
    preparationColumn->setSpacing(5);
    auto* preparationHeading = new QHBoxLayout;
    preparationHeading->setSpacing(7);
    preparationTitle_ = windowLabel(preparationCard_, 7.5, QFont::Black);
    preparationAmount_ = windowLabel(preparationCard_, 9, QFont::Black);
    preparationAmount_->setFont([font = preparationAmount_->font()]() mutable {
        font.setStyleHint(QFont::Monospace);
        font.setFamily("monospace");
        return font;
    }());
    preparationHeading->addWidget(preparationTitle_);
    preparationHeading->addStretch(1);
    preparationHeading->addWidget(preparationAmount_);
    preparationColumn->addLayout(preparationHeading);
    preparationBar_ = new QProgressBar(preparationCard_);
    preparationBar_->setRange(0, 1000);
    preparationBar_->setTextVisible(false);
    preparationBar_->setMaximumHeight(6);
    preparationColumn->addWidget(preparationBar_);
    preparationContinuing_ = new QWidget(preparationCard_);
    auto* continuingRow = new QHBoxLayout(preparationContinuing_);
    continuingRow->setContentsMargins(0, 0, 0, 0);
    continuingRow->setSpacing(7);
    // A bar without a range is the platform's busy indicator: the spinner of this row.
    auto* spinner = new QProgressBar(preparationContinuing_);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 6);
    preparationContinuingText_ = windowLabel(preparationContinuing_, 9, QFont::Medium, true);
    continuingRow->addWidget(spinner);
    continuingRow->addWidget(preparationContinuingText_, 1);
    preparationColumn->addWidget(preparationContinuing_);
    preparationDetail_ = windowLabel(preparationCard_, 9, QFont::Medium, true);
    preparationColumn->addWidget(preparationDetail_);
    preparationCard_->setVisible(false);
    scanNow_ = new QPushButton(page);
    scanNow_->setObjectName("actionRow");
    returnFocusWhenEnabledAgain(scanNow_);
    connect(scanNow_, &QPushButton::clicked, this, [this] { runScanNow(); });
    // What the last scan left waiting; a screen reader reads the sentence itself.
    uploadWait_ = windowLabel(page, 8.8, QFont::Medium, true);
    uploadWait_->setObjectName("uploadWait");
    uploadWait_->setVisible(false);
    pause_ = new QPushButton(page);
    pause_->setObjectName("actionRow");
    connect(pause_, &QPushButton::clicked, this, [this] {
        if (auto* engine = controller_.services().engine)
            engine->toggleScheduledBackupPause();
    });
    account_ = new QPushButton(page);
    account_->setObjectName("actionRow");
    connect(account_, &QPushButton::clicked, this, [this] { openAccountWebsite(); });
    openSetup_ = new QPushButton(page);
    openSetup_->setObjectName("actionRow");
    connect(openSetup_, &QPushButton::clicked, this, [this] { openSetupOrRecovery(); });
    warpFolder_ = new QPushButton(page);
    warpFolder_->setObjectName("actionRow");
    connect(warpFolder_, &QPushButton::clicked, this, [this] {
        std::weak_ptr<bool> alive = alive_;
        chooser_->chooseItems(false, [this, alive](std::vector<std::filesystem::path> folders) {
            if (alive.lock())
                handOffChosenFolderToWarp(folders);
        });
    });
    actionsResult_ = windowLabel(page, 8.8, QFont::DemiBold, true);
    setFixedText(actionsResult_, FixedText::accessibleName, "Actions result");
    seedPanelMessageLabel_ = windowLabel(page, 8.8, QFont::DemiBold, true);
    setFixedText(seedPanelMessageLabel_, FixedText::accessibleName, "Recovery message");
    diagnostics_ = new QPushButton(page);
    diagnostics_->setObjectName("actionRow");
    connect(diagnostics_, &QPushButton::clicked, this, [this] { controller_.showDiagnosticsWindow(); });
    for (QWidget* widget :
         std::initializer_list<QWidget*>{setupCard_, newAccount_, preparationCard_, seedPanelMessageLabel_,
                                         retryAccountCreation_, recoverInstead_})
        column->addWidget(widget);
    // Scan now, Pause and Account share one row; what the scan left waiting is said under it.
    auto* commands = new QHBoxLayout;
    commands->setSpacing(7);
    for (auto* command : {scanNow_, pause_, account_}) {
        command->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        commands->addWidget(command, 1);
    }
    column->addLayout(commands);
    for (QWidget* widget :
         std::initializer_list<QWidget*>{uploadWait_, openSetup_, warpFolder_, actionsResult_})
        column->addWidget(widget);
    // Diagnostics closes the stack; the island's room left over stays at its foot, so that a row that
    // comes and goes above (the attention line, a result) does not open a band over Diagnostics.
    column->addWidget(diagnostics_);
    column->addStretch(1);
    return outerPage;
}

QWidget* TessellariumControlWindowView::buildRecoveryPage()
{
    const auto& services = controller_.services();
    TessellariumSetupRecoveryPanel::Services panel;
    panel.language = [this] { return language(); };
    panel.recoveryLab = services.recoveryLab;
    panel.guidedSetup = services.guidedSetup;
    panel.seedRecovery = services.seedRecovery;
    panel.operationGate = services.operationGate;
    panel.renterd = services.renterd;
    if (auto* engine = services.engine)
        panel.runCustomerScan = [engine] { return engine->runCustomerScan(); };
    panel.setup = seedStepSetupOverGuidedSetup(services.guidedSetup, services.computerAccess);
    panel.loadCurrentSeedPhrase = services.loadCurrentSeedPhrase;
    panel.log = services.log;
    panel.startRecoveryTask = [this](TessellariumRecoveryTask kind, RecoveryOperation operation,
                                     std::function<void()> onSuccess, std::function<void()> onFailure,
                                     std::string sourceLabel) {
        startRecoveryTask(kind, std::move(operation), std::move(onSuccess), std::move(onFailure),
                          std::move(sourceLabel));
    };
    panel.message = [this] { return seedPanelMessage_; };
    panel.setMessage = [this](std::string message) { setSeedPanelMessage(std::move(message)); };
    // The line under the computer-access checklist, where the panel sends the person.
    panel.setMacAccessMessage = [this](std::string message) {
        macAccessMessage_ = std::move(message);
        scheduleRefresh();
    };
    panel.changed = [this] { scheduleRefresh(); };
    panel.handleBackgroundRecoveryFinished = [this] { handleBackgroundRecoveryFinished(); };
    panel.chooseRecoverExisting = [this] { chooseRecoverExisting(); };
    panel.openUrl = services.openUrl;
    recoveryPanel_ = new TessellariumSetupRecoveryPanel(std::move(panel));
    auto& dispatcher = recoveryPanel_->dispatcher();
    using Action = TessellariumConsumerAction;
    dispatcher.on(Action::startFreshSetup, [this] { requestNewAccountSetup(); });
    dispatcher.on(Action::chooseProtectedFolder, [this] {
        std::weak_ptr<bool> alive = alive_;
        chooser_->chooseItems(true, [this, alive](std::vector<std::filesystem::path> folders) {
            if (alive.lock() && editor_)
                editor_->addChosenProtectedFolders(folders);
        });
    });
    return recoveryPanel_;
}

// Every state shown whole where the screen has the room: a new user's first look, the new account's
// words and the entry that confirms them need no scrolling. The view asks for the height its content
// needs, which the window takes where it is more than the layout's own, and the window comes back as
// the content shrinks; on a short screen the window keeps to the screen and its content scrolls.
void TessellariumControlWindowView::fitWindowToContent()
{
    layout()->activate();
    // What the window's scroll area gives the view at its width, at the least.
    int needed = minimumSizeHint().height();
    if (hasHeightForWidth())
        needed = std::max(needed, heightForWidth(width()));
    // The setup and recovery panel takes the page's room and asks for none: it says how much it lacks.
    if (pages_->currentWidget() == recoveryPage_ && recoveryPage_->isVisibleTo(this))
        needed = std::max(needed, height() + recoveryPanel_->heightShortOfContent());
    // So do the protected items' editor, with its exclusions open, and the actions, with their Advanced
    // cards open: their scroll areas take the page's room.
    for (auto* scroll : {sourcesScroll_, actionsScroll_})
        if (scroll && scroll->isVisibleTo(this))
            needed = std::max(needed, height() + heightShortOfContent(*scroll));
    controller_.fitConsumerWindowToContent(needed);
}

void TessellariumControlWindowView::openSetupOrRecovery()
{
    auto* setup = controller_.services().guidedSetup;
    const auto issues = refreshGuidance();
    const bool reviewIssue = std::any_of(issues.begin(), issues.end(), [](const auto& issue) {
        return issue.action == TessellariumConsumerGuidanceIssue::TargetAction::reviewSetup;
    });
    if (setup && !setup->isComplete.get())
        recoveryPanel_->returnToActionsSection();
    else if (setup && setup->isSeedRecoverySubmitted.get())
        recoveryPanel_->showRecoveryPanel();
    else if (reviewIssue)
        recoveryPanel_->reviewCurrentSetup();
    else
        recoveryPanel_->showRecoveryPanel();
}

void TessellariumControlWindowView::refreshSetupRow(
    const std::vector<TessellariumConsumerGuidanceIssue>& issues)
{
    const auto& services = controller_.services();
    const bool complete = !services.guidedSetup || services.guidedSetup->isComplete.get();
    const bool submitted = services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get();
    const TessellariumConsumerGuidanceIssue* review = nullptr;
    for (const auto& issue : issues)
        if (issue.action == TessellariumConsumerGuidanceIssue::TargetAction::reviewSetup) {
            review = &issue;
            break;
        }
    const QString title = complete && submitted
                              ? keyed("consumer.recovery.action.view-progress", "View progress")
                          : complete && review ? keyed("consumer.setup.action.fix", "Fix setup")
                                               : keyed("consumer.setup.action.open", "Setup");
    openSetup_->setToolTip(
        review ? text(review->helpText)
        : complete && submitted
            ? keyed("consumer.recovery.action.view-progress-help",
                    "Recovery continues automatically; open its current progress.")
            : keyed("consumer.setup.action.open-help", "Review setup, seed, saved setups, and recovery."));
    const auto gate =
        services.operationGate ? services.operationGate->state() : TessellariumOperationGateState{};
    const bool labRunning = services.recoveryLab && services.recoveryLab->liveState.get().isRunning;
    const bool enabled =
        !complete || submitted ||
        (gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind && !labRunning);
    openSetup_->setEnabled(enabled);
    openSetup_->setAccessibleName(title);
    TessellariumActionRowInputs look;
    look.attention = attentionRole(issues, TessellariumConsumerGuidanceIssue::TargetAction::reviewSetup);
    look.isEmphasized = enabled;
    look.isMuted = !enabled;
    styleActionRow(openSetup_, title, look);
}

// ---- Refreshing ----

void TessellariumControlWindowView::refresh()
{
    ++refreshCount_;
    refreshWhenShown_ = false;
    const auto& notice = controller_.systemTrayNotice();
    trayNotice_->setVisible(notice.has_value());
    // The notice is logged in English and shown in the chosen language.
    trayNotice_->setText(notice ? text(*notice) : QString());
    if (fixedTextsLanguage_ != language())
        applyFixedTexts();
    closeRestore_->setText(text("Close restore browser"));
    closeRestore_->setAccessibleName(text("Close restore browser"));
    const bool restoreLayout =
        TessellariumConsumerWindowStateStore::shared().isRestoreIslandLayoutMounted.get();
    closeRestore_->setVisible(restoreLayout);
    // The restore island takes part while it is shown or still fading out in the wide layout.
    const bool showsBrowser =
        restoreLayout &&
        (TessellariumConsumerWindowStateStore::shared().isRestoreIslandVisuallyPresented.get() ||
         restoreIslandReveal() > 0);
    if (restoreBrowser_->isHidden() == showsBrowser) {
        restoreBrowser_->setVisible(showsBrowser);
        // The stretch keeps the controls at the right only while the island is away.
        static_cast<QBoxLayout*>(layout())->setStretch(1, showsBrowser ? 0 : 1);
    }
    fitRestoreIslandToTheRoom();
    refreshStatusIsland();
    refreshLowerIsland();
    refreshEditor();
    refreshDialogs();
    const bool dark = isDarkPalette(this);
    const QString primary = rgba(primaryColor(dark));
    const QString faint = rgba(primaryColor(dark, 0.035));
    const QString edge = rgba(primaryColor(dark, 0.1));
    const QString muted = rgba(primaryColor(dark, 0.35));
    const QString sheet =
        QString("QLabel{color:%1;background:transparent;}"
                "QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:8px;padding:6px 8px;"
                "text-align:left;}"
                "QPushButton:checked{background:%5;border-color:%6;}"
                "QPushButton:disabled{color:%4;}"
                "QLabel#buttonLine:disabled{color:%4;}"
                // The focused edge is a pixel wider; the padding gives that pixel back, so the
                // control's size and its text's room stay what they were.
                "QPushButton:focus{border:1.5px solid palette(highlight);padding:5px 7px;}"
                "QPushButton#lowerIslandToggle{border:none;background:transparent;text-align:center;font-"
                "size:15px;}"
                "QLineEdit{color:%1;background:%2;border:1px solid %3;border-radius:6px;padding:2px 8px;}"
                "QLineEdit:focus{border:1.5px solid palette(highlight);padding:1px 7px;}"
                // The words' entry shows that it holds the keyboard as the one-line fields do; its
                // border keeps its width, so the words do not move.
                "QPlainTextEdit{border:1px solid %3;border-radius:6px;}"
                "QPlainTextEdit:focus{border:1px solid palette(highlight);}"
                "QFrame#editorCard,QFrame#transferRow,QFrame#internetCard{background:%2;border:1px solid "
                "%3;border-radius:14px;}"
                "QFrame#costDetails{background:%7;border:1px solid %3;border-radius:14px;}"
                // Outside the islands the window is see-through: these two sit on a surface of their
                // own, or their text would be drawn straight on whatever the desktop shows.
                "QLabel#trayNotice,QPushButton#CloseRestoreBrowser{background:%7;border:1px solid %3;"
                "border-radius:12px;padding:7px 12px;}"
                "QScrollArea,QWidget#editorContent{background:transparent;}")
            .arg(primary, faint, edge, muted,
                 rgba(colorOfRole(TessellariumTrayStatusPresentation::ColorRole::green, dark).lighter(100))
                     .replace(",1)", ",0.14)"),
                 rgba(colorOfRole(TessellariumTrayStatusPresentation::ColorRole::green, dark))
                     .replace(",1)", ",0.45)"),
                 dark ? QString("rgb(36,38,44)") : QString("rgb(250,250,252)"));
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
    update();
}

void TessellariumControlWindowView::refreshStatusIsland()
{
    const auto& services = controller_.services();
    const auto now = tess::now();
    const auto snapshot = controller_.makeTrayStatusRenderSnapshot();
    const BackupEngineLiveState engine =
        services.engine ? services.engine->liveState().get() : BackupEngineLiveState{};
    const bool pending = services.engine && services.engine->pendingSnapshot().state().has_value();
    const auto folders =
        services.engine ? services.engine->sourceFolders().get() : std::vector<BackupEngineSourceFolder>{};
    const bool documents =
        services.commonDocuments && services.commonDocuments->liveState.get().isSourceEnabled;
    const bool hasAnyProtectedSource = !folders.empty() || documents;
    const bool setupComplete = !services.guidedSetup || services.guidedSetup->isComplete.get();
    const int stepIndex =
        services.guidedSetup ? static_cast<int>(services.guidedSetup->currentStep.get()) : 5;
    const auto workflow =
        makeWorkflowPresentation(folders.size(), {engine, pending, snapshot.renterdLiveState}, now);
    // The same activity the tray's tooltip says.
    const auto activity = controller_.makeConsumerActivityPresentation(snapshot.presentation);
    activityRole_ = activity.colorRole;
    // The title, the sentence and the ring leave "Restore complete" together when its time is over.
    statusEnds_.reset();
    if (snapshot.presentation.condition == TessellariumTrayStatusPresentation::Condition::restoreComplete &&
        engine.lastRestoreFinishedAt) {
        const auto left = *engine.lastRestoreFinishedAt +
                          TessellariumTrayStatusPresentation::kRestoreCompleteShownFor - now;
        statusEnds_ = std::make_unique<ScheduledWake>(
            ScheduledWake::after(std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1)),
                                 [this] { scheduleRefresh(Change::liveState); }));
    }
    const auto island = makeStatusIslandPresentation({setupComplete, stepIndex, snapshot.presentation,
                                                      activity, snapshot.sourceProtection,
                                                      hasAnyProtectedSource, workflow, engine.manifestCount});
    const bool dark = isDarkPalette(this);
    ring_->setDarkAppearance(dark);
    for (auto* chip : {lastChip_, nextChip_, protectedChip_, costChip_}) {
        chip->setDarkAppearance(dark);
        chip->setWhatsThis(text(chip->property("tessEnglishHelp").toString().toStdString()));
        chip->update();
    }
    title_->setText(localized(island.title));
    // Changes held back below the upload threshold explain a status such as "no backup yet": the island
    // says so after its own sentence while nothing runs.
    const auto wait = snapshot.presentation.isOperationInProgress ? std::nullopt : uploadWait();
    const QString detail =
        wait ? text(island.detail) + " " + qs(localizedUploadWaitTexts(*wait, language()).shortText)
             : text(island.detail);
    // The detail's room: the island's 342 points less its margins (20 each side), the spacing (10) and
    // the ring (90), whatever the layout has made of it so far. Beside the ring's 90 points it has what
    // a title broken into two lines at its floor and the spacing leave: a third line where two do not
    // hold the sentence, so a person reads what to try.
    const QFont detailFont = detail_->property("tessDetailFont").value<QFont>();
    QFont titleFloor = title_->property("tessBaseFont").isValid()
                           ? title_->property("tessBaseFont").value<QFont>()
                           : title_->font();
    titleFloor.setPointSizeF(titleFloor.pointSizeF() * title_->property("tessMinimumTextScale").toDouble());
    QFont detailFloor = detailFont;
    detailFloor.setPointSizeF(detailFont.pointSizeF() * kShownInLinesFloor);
    const double besideTitle =
        90 - 6 - QFontMetricsF(titleFloor).lineSpacing() - QFontMetricsF(titleFloor).height();
    const int detailLines = static_cast<int>(besideTitle / QFontMetricsF(detailFloor).lineSpacing());
    showInLines(detail_, detail, detailFont, 342 - 40 - 10 - 90, std::clamp(detailLines, 2, 3));
    title_->setAccessibleName(title_->text());
    detail_->setAccessibleName(detail);
    const auto& r = island.ring;
    const QString ringWord = localized(r.label);
    const QString ringPercent = r.percent ? qs(formatPercent(*r.percent, language())) : QString();
    const QString ringMeaning = localized(r.meaning);
    // What a screen reader says of the ring: "meaning: word, percent", as one sentence of the tables.
    ring_->setState(r.fraction, ringWord, ringPercent, ringMeaning,
                    qs(statusPairText(ringMeaning.toStdString(), ringWord.toStdString(), ringPercent.toStdString(),
                                      language())),
                    colorOfRole(r.accent, dark));

    const auto lang = language();
    const TessellariumTimeOfDayText timeOfDay = [lang](std::chrono::system_clock::time_point t) {
        return formatShortTime(t, lang);
    };
    const TessellariumInternetUsageState internet = snapshot.internetUsageState;
    const auto cd = services.commonDocuments ? services.commonDocuments->liveState.get()
                                             : TessellariumCommonDocumentsBackupLiveState{};
    const TessellariumScheduleInputs schedule{
        folders.size(), engine, cd.lastSnapshotAt, cd.lastSnapshotAt ? 1 : 0, hasAnyProtectedSource,
        internet,       now};
    lastChip_->setTexts(text("Last"), text(lastProtectionText(schedule, timeOfDay)));
    const auto next = nextCheckText(schedule, timeOfDay);
    nextChip_->setTexts(text("Next"), engine.nextScheduledBackupAt && next != "Paused" && next != "Not set"
                                          ? qs(next)
                                          : text(next));
    // What Backup and Zira protect, as the account counts it, in the storage amounts' style.
    const auto protectedBytes = accountUsage().protectedBytes;
    // The amount is written again in the presentation locale's decimal style ("50,0 KB" in Spanish).
    protectedChip_->setTexts(
        text("Protected"),
        qs(localizedStorageAmountPresentation(
               makeConsumerStorageAmountPresentation(protectedBytes, protectedBytes, 0, 0, 0, 0), language())
               .totalText));

    const auto& daemon = snapshot.renterdLiveState;
    transferCaption_->setText(text("Ziz3 Oreve").toUpper());
    transferStatus_->setText(text(ziz3OreveStatusLabel(daemon)));
    transferStatus_->setToolTip(text(ziz3OreveStatusSentence(daemon)));
    transferStatus_->setAccessibleDescription(transferStatus_->toolTip());
    QColor wordColor = warningYellowColor();
    switch (ziz3OreveStatusTone(daemon, folders.size())) {
    case TessellariumZiz3OreveStatusTone::ready:
        wordColor = readyGreenColor(dark);
        break;
    case TessellariumZiz3OreveStatusTone::alert:
        wordColor = QColor::fromRgbF(0.941f, 0.200f, 0.161f);
        break;
    case TessellariumZiz3OreveStatusTone::activity:
        wordColor = colorOfRole(activity.colorRole, dark);
        break;
    case TessellariumZiz3OreveStatusTone::warning:
        break;
    }
    setStyleSheetWhenChanged(transferStatus_, QString("color:%1;").arg(wordColor.name()));
    const auto chip = ziz3OreveReadinessChip(daemon);
    QColor filled = wordColor;
    filled.setAlphaF(0.86f);
    for (int index = 0; index < static_cast<int>(readinessDots_.size()); ++index) {
        auto* dot = readinessDots_[static_cast<std::size_t>(index)];
        dot->setColor(index < chip.level ? filled : secondaryColor(dark, 0.72 * 0.20));
        dot->setAccessibleName(qs(ziz3OreveStepText(index, chip.level, lang)));
    }
    readiness_->setAccessibleName(
        text("Ziz3 Oreve readiness, %@ of 5").replace("%@", QString::number(chip.level)));
    readiness_->setToolTip(text(chip.title));
    const auto warp = services.warp ? services.warp->runtimeState.get() : TessellariumWarpRuntimeState{};
    const auto network = TessellariumNetworkActivityPresentation::make(
        engine, daemon, activity, workflow::hasActiveUploadFlow({engine, pending, daemon}), now, &warp);
    arrows_->setState(network.showsUploadActivity(), network.showsDownloadActivity(), network.isActive,
                      colorOfRole(network.colorRole, dark), dark);
    arrows_->setAccessibleName(text(network.detailText()));
    arrows_->parentWidget()->setAccessibleDescription(text(network.detailText()));

    refreshCostDetails(daemon);
}

void TessellariumControlWindowView::refreshLowerIslandToggle(const TessellariumConsumerGuidancePresentation& guidance)
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    const bool expanded = store.isLowerIslandExpanded.get();
    const bool dark = isDarkPalette(this);
    toggle_->setText(expanded ? QString::fromUtf8("\u25B4") : QString::fromUtf8("\u25BE"));
    toggle_->setAccessibleName(localized(lowerIslandToggleLabel(expanded)));
    // Open issues speak for themselves on the toggle: their summary, in the colour of the first
    // urgent one.
    const QString toggleHint = guidance.issues.empty() ? localized(lowerIslandToggleHint(expanded))
                                                       : text(guidance.summaryHelpText());
    const auto primary = guidance.primaryIssue();
    setStyleSheetWhenChanged(toggle_, primary ? QString("QPushButton#lowerIslandToggle{color:%1;}")
                                                    .arg(rgba(colorOfRole(primary->colorRole, dark)))
                                              : QString());
    toggle_->setProperty("attentionRole", primary ? QString::fromStdString(colorRoleRawValue(primary->colorRole))
                                                  : QString());
    const bool toggleHintChanged = toggle_->toolTip() != toggleHint;
    toggle_->setToolTip(toggleHint);
    toggle_->setAccessibleDescription(toggle_->toolTip());
    // A click changes what the toggle does while the pointer is still on it: its help says the new
    // action, not the one just taken.
    if (toggleHintChanged && help_.identifier() == std::string("lower-island-toggle"))
        setHelp("lower-island-toggle", toggleHint.toStdString(), true);
}

TessellariumAccountUsageSnapshot TessellariumControlWindowView::accountUsage() const
{
    const auto& services = controller_.services();
    return services.renterd ? services.renterd->accountStatus().accountUsageSnapshot()
                            : TessellariumAccountUsageSnapshot{};
}

void TessellariumControlWindowView::refreshCostDetails(const RenterdLiveState& daemon)
{
    const auto& services = controller_.services();
    auto& store = TessellariumConsumerWindowStateStore::shared();
    const auto usage = accountUsage();
    costChip_->setTexts(text("Cost / mo"),
                        qs(monthlyCostChipText(usage.monthlyCostText, usage.monthlyCostMicros, language())));
    const bool presented = store.isCostDetailsPresented.get();
    costDetails_->setVisible(presented);
    // While it is open, the popover watches the application's clicks and keys for its dismissal.
    if (presented != watchesCostDetailsDismissal_) {
        watchesCostDetailsDismissal_ = presented;
        if (presented)
            QCoreApplication::instance()->installEventFilter(this);
        else
            QCoreApplication::instance()->removeEventFilter(this);
    }
    if (!costDetails_->isVisible()) {
        // Closed, the popover no longer holds the content's height.
        if (minimumHeight() != 0)
            setMinimumHeight(0);
        return;
    }
    const auto now = tess::now();
    const auto* maintenance = services.maintenance;
    const auto nextMaintenance =
        maintenance ? TessellariumMaintenanceCoordinator::nextRunDate(maintenance->pendingJobSnapshots())
                    : std::nullopt;
    const auto preset = services.redundancySettings ? services.redundancySettings->selectedPreset.get()
                                                    : TessellariumRedundancyPreset::saver;
    const auto view = makeCostDetailsView({usage, daemon, preset, nextMaintenance, now}, language());
    const bool dark = isDarkPalette(this);
    using Role = TessellariumTrayStatusPresentation::ColorRole;
    costTitle_->setText(text("Storage overview"));
    // The segments' colours, shared by the bar and its legend.
    const QColor stored = colorOfRole(Role::green, dark);
    const auto srgb = [](int r, int g, int b, double opacity) {
        QColor color(r, g, b);
        color.setAlphaF(static_cast<float>(opacity));
        return color;
    };
    const QColor retention = srgb(231, 155, 62, 1);
    const QColor pending = srgb(205, 104, 88, 0.80);
    const QColor unavailable = srgb(199, 103, 88, 0.82);
    const QColor unused = srgb(92, 142, 181, 0.72);
    costBar_->setSegments({{view.storedFraction, stored},
                           {view.retentionFraction, retention},
                           {view.cleanupPendingFraction, pending},
                           {view.unavailableFraction, unavailable},
                           {view.freeReservedFraction, unused}},
                          dark);
    const char* paidHelp =
        view.paidCapacityIsExact
            ? "Current paid storage, including temporary overlap during replacement or renewal."
            : "Confirmed paid storage so far; Tessellarium keeps checking the remaining amount.";
    costBar_->setAccessibleName(
        format("Total %@, stored %@, retention %@, cleanup pending %@, unavailable %@, free reserved %@",
               {view.totalLogicalStorageText, view.storedStorageText, view.retentionStorageText,
                view.cleanupPendingStorageText, view.unavailableStorageText, view.freeReservedStorageText}));
    costBar_->setToolTip(text(paidHelp));
    struct Row {
        const char* caption;
        std::optional<QColor> dot;
        std::string value;
        std::optional<std::string> coins;
        std::string help;
        bool shown = true;
    };
    const std::vector<Row> rows{
        {"Paid storage", primaryColor(dark, 0.74), view.totalLogicalStorageText, {}, paidHelp},
        {"Stored", stored, view.storedStorageText, {}, "Your current Backup and Warped Files data."},
        {"Retention",
         retention,
         view.retentionStorageText,
         {},
         "Older versions, deleted files, and protection space kept for safety."},
        {"Cleanup pending",
         pending,
         view.cleanupPendingStorageText,
         {},
         "Deleted paid space becomes reusable through bounded idle cleanup passes."},
        {"Unavailable",
         unavailable,
         view.unavailableStorageText,
         {},
         "Paid space that cannot be reused safely; it leaves as storage renews."},
        {"Unused paid space",
         unused,
         view.freeReservedStorageText,
         {},
         "Paid empty space reused automatically on the same healthy storage locations."},
        {"Protection", {}, view.redundancyText, {}, "Protection level used for newly stored data."},
        {"Cleanup status", {}, view.freeReservedCleanupText, {}, view.freeReservedCleanupHelpText},
        {"Next maintenance",
         {},
         view.nextIdleMaintenanceText,
         {},
         "Next automatic cleanup; it waits until Tessellarium is idle."},
        {"Storage optimization",
         {},
         view.maintenanceFrequencyText,
         {},
         "Checked every 5 days; it runs only when it can reduce storage use."},
        {"Storage renewal",
         {},
         view.renewalTimingText,
         {},
         view.renewalTimingHelpText,
         view.showsRenewalEstimate},
        {"Total / month",
         {},
         view.monthlyCostText,
         view.monthlyTPText,
         "Monthly cost of current paid storage, including temporary overlap."},
        {"After renewal",
         {},
         view.renewalMonthlyCostText,
         view.renewalMonthlyTPText,
         "Expected monthly cost after cleanup and replaced storage leave at renewal.",
         view.showsRenewalEstimate},
        {"100 GB / month",
         {},
         view.pricePer100GBText,
         view.pricePer100GBTPText,
         "Current estimate for 100 GB at the selected protection level."},
    };
    // One caption and value label were built for each of these rows.
    Q_ASSERT(costFields_.size() == rows.size());
    for (std::size_t i = 0; i < costFields_.size() && i < rows.size(); ++i) {
        const auto& row = rows[i];
        auto [captionLabel, valueLabel] = costFields_[i];
        // "Protection" reads the same in every language; its help is translated.
        const QString caption =
            std::string(row.caption) == "Protection" ? QString("Protection") : text(row.caption);
        // A caption without a legend dot is plain text, which shrinks and elides to fit its column.
        captionLabel->setTextFormat(row.dot ? Qt::RichText : Qt::PlainText);
        captionLabel->setText(row.dot ? QString("<span style=\"color:%1\">\u25CF</span>&nbsp;%2")
                                            .arg(row.dot->name(QColor::HexArgb), caption.toHtmlEscaped())
                                      : caption);
        // A caption with its dot is drawn whole; the value beside it is what gives up room.
        const double dotted = textAdvanceAtAnyScale(captionLabel->font(), QString::fromUtf8("\u25CF\u00A0") + caption);
        captionLabel->setMinimumWidth(row.dot ? static_cast<int>(std::ceil(dotted)) + 2 : 0);
        // A cost reads in dollars and then in TP.
        valueLabel->setText(qs(row.coins ? row.value + " \u00B7 " + *row.coins : row.value));
        valueLabel->setAccessibleName(caption);
        const QString help = row.help.empty() ? QString() : text(row.help);
        for (auto* label : {captionLabel, valueLabel}) {
            label->setToolTip(help);
            label->setVisible(row.shown);
        }
    }
    const auto account = accountPresentation(daemon);
    accountStatus_->setText(text(account.detail));
    accountStatus_->setToolTip(text(account.detail));
    manageAccount_->setText(text(account.manageActionTitle));
    manageAccount_->setAccessibleName(text(account.manageActionTitle));
    manageAccount_->setToolTip(text("Open your account to review TP Credits and payments."));
    const QRectF island = statusIslandRect();
    // Rows appear and go (the renewal estimate): the popover takes the height its layout needs now.
    costDetails_->layout()->activate();
    const int height = costDetails_->layout()->hasHeightForWidth()
                           ? costDetails_->layout()->heightForWidth(322)
                           : costDetails_->layout()->sizeHint().height();
    costDetails_->setGeometry(static_cast<int>(island.left()) + 10, static_cast<int>(island.bottom()) - 6,
                              322, std::max(height, 120));
    costDetails_->raise();
    // On a screen too short for the window the popover lies in the scrolled content, whole.
    const int reach = std::max(costDetails_->geometry().bottom() + 1 + 13, layout()->minimumSize().height());
    if (minimumHeight() != reach)
        setMinimumHeight(reach);
}

std::vector<TessellariumConsumerGuidanceIssue> TessellariumControlWindowView::refreshGuidance()
{
    const auto& services = controller_.services();
    const auto snapshot = controller_.makeTrayStatusRenderSnapshot();
    const BackupEngineLiveState engine =
        services.engine ? services.engine->liveState().get() : BackupEngineLiveState{};
    const auto folders =
        services.engine ? services.engine->sourceFolders().get() : std::vector<BackupEngineSourceFolder>{};
    const auto documents = services.commonDocuments ? services.commonDocuments->liveState.get()
                                                    : TessellariumCommonDocumentsBackupLiveState{};
    const auto warp = services.warp ? services.warp->runtimeState.get() : TessellariumWarpRuntimeState{};
    TessellariumGuidanceInputs in;
    in.isGuidedSetupComplete = !services.guidedSetup || services.guidedSetup->isComplete.get();
    // This system asks for no access grants of its own: reading follows the files' permissions.
    in.satisfiedAccessCheckCount = 4;
    in.hasAnyProtectedSource = !folders.empty() || documents.isSourceEnabled;
    in.isEnginePaused = engine.isEnginePaused;
    in.internetPolicy = snapshot.internetUsageState.policy;
    in.trayCondition = snapshot.presentation.condition;
    in.protectionState = snapshot.sourceProtection.state;
    in.isCommonDocumentsSourceEnabled = documents.isSourceEnabled;
    in.warpLastError = warp.lastErrorDescription;
    in.knownWarpedFolderCount = warp.knownWarpedFolders.size();
    in.savedSourceFolderCount = folders.size();
    in.walletConfirmedBalanceHastings = snapshot.renterdLiveState.walletConfirmedBalanceHastings;
    in.walletSpendableBalanceHastings = snapshot.renterdLiveState.walletSpendableBalanceHastings;
    in.isEngineRunningBackupOrRestore = engine.isRunningBackup || engine.isRestoring;
    const auto issues = guidanceIssues(in, language());
    std::string key;
    for (const auto& issue : issues)
        key += std::to_string(static_cast<int>(issue.reason)) + issue.helpText + ";";
    key += isDarkPalette(this) ? "d" : "l";
    guidance_->setVisible(!issues.empty());
    if (key == shownGuidanceKey_)
        return issues;
    shownGuidanceKey_ = key;
    clearLayout(guidanceRows_);
    const bool dark = isDarkPalette(this);
    for (const auto& issue : issues) {
        auto* row = windowLabel(guidance_, 8.8, QFont::DemiBold, true);
        row->setTextFormat(Qt::RichText);
        row->setText(QString("<span style=\"color:%1\">\u25CF</span>&nbsp;%2")
                         .arg(colorOfRole(issue.colorRole, dark).name(), text(issue.helpText).toHtmlEscaped()));
        row->setAccessibleName(text(issue.helpText));
        guidanceRows_->addWidget(row);
    }
    return issues;
}

void TessellariumControlWindowView::refreshProtectionLevelCard()
{
    const auto& services = controller_.services();
    auto* redundancy = services.redundancySettings;
    advancedToggle_->setVisible(redundancy || services.retentionPolicy);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    const bool expanded = store.areAdvancedActionsExpanded.get();
    const bool open = redundancy && (expanded || protectionCardsInGuidedSetup_);
    protectionCard_->setVisible(open);
    refreshBackupLevelCard();
    advancedToggle_->setText(text("Advanced").toUpper() + "   " + text("Protection level \u00B7 Backup level") +
                             "   " + QString::fromUtf8(expanded ? "\u25B4" : "\u25BE"));
    advancedToggle_->setAccessibleName(text("Advanced"));
    advancedToggle_->setToolTip(text("Show protection strength and how many older backups are kept."));
    if (!open)
        return;
    const auto gate =
        services.operationGate ? services.operationGate->state() : TessellariumOperationGateState{};
    const auto engine = services.engine ? services.engine->liveState().get() : BackupEngineLiveState{};
    const auto warp = services.warp ? services.warp->runtimeState.get() : TessellariumWarpRuntimeState{};
    TessellariumProtectionLevelInputs in;
    in.selectedPreset = redundancy->selectedPreset.get();
    in.isApplying = redundancy->isApplying.get();
    in.hasPendingError = redundancy->latestErrorDescription.get().has_value();
    in.isGateBusy =
        gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind.has_value();
    in.isSeedRecoverySubmitted = services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get();
    in.isChangeUnlocked = store.isStoredProtectionChangeUnlocked.get();
    in.hasStoredProtectedData = engine.manifestCount > 0 || !warp.knownWarpedFolders.empty();
    const bool dark = isDarkPalette(this);
    const bool busy = isProtectionLevelBusy(in);
    protectionCard_->setEnabled(!in.isSeedRecoverySubmitted);
    protectionCaption_->setText(text("Protection level").toUpper());
    protectionTitle_->setText(text(protectionPresetTitle(in.selectedPreset)));
    setStyleSheetWhenChanged(
        protectionTitle_,
        QString("color:%1;")
            .arg(colorOfRole(TessellariumTrayStatusPresentation::ColorRole::green, dark).name()));
    const bool setupComplete = !services.guidedSetup || services.guidedSetup->isComplete.get();
    protectionEstimate_->setVisible(setupComplete);
    if (setupComplete) {
        const auto daemon = services.renterd ? services.renterd->liveState.get() : RenterdLiveState{};
        const auto protectedBytes = engine.manifestCount >= 1 ? engine.latestManifestLogicalBytesUsed : 0;
        protectionEstimate_->setText(qs(monthlyCostEstimateText(protectedBytes, daemon,
                                                                in.selectedPreset, tess::now(), language())));
        protectionEstimate_->setToolTip(
            text("Estimate at today's protected size; Cost / mo shows the full total."));
    }
    protectionLock_->setVisible(in.hasStoredProtectedData);
    protectionLock_->setEnabled(isProtectionLockButtonEnabled(in));
    const QColor lockColor = busy                  ? primaryColor(dark, 0.35)
                             : in.isChangeUnlocked ? QColor("#f5ad38")
                                                   : QColor("#f03329");
    protectionLock_->setIcon(padlockIcon(in.isChangeUnlocked, lockColor));
    protectionLock_->setAccessibleName(
        text(in.isChangeUnlocked ? "Lock protection choices" : "Unlock one change"));
    protectionLock_->setToolTip(text(protectionLockHelp(in.isChangeUnlocked)));
    setStyleSheetWhenChanged(protectionLock_, "QPushButton{border:none;background:transparent;}");
    placeProtectionCaption();
    protectionDetail_->setText(text(protectionLevelDetail(in.selectedPreset, in.hasStoredProtectedData)));
    protectionDetail_->setToolTip(text(protectionLevelHelp(in.selectedPreset, in)));
    const QColor accent = colorOfRole(TessellariumTrayStatusPresentation::ColorRole::green, dark);
    using Preset = TessellariumRedundancyPreset;
    const std::vector<Preset> order{Preset::saver, Preset::balanced, Preset::maximum};
    for (std::size_t i = 0; i < presetButtons_.size(); ++i) {
        auto* button = presetButtons_[i];
        const auto preset = order[i];
        const QString title = text(protectionPresetTitle(preset));
        button->setText(title);
        button->setAccessibleName(title);
        button->setToolTip(text(protectionLevelHelp(preset, in)));
        button->setEnabled(isProtectionPresetButtonEnabled(in));
        QColor fill = primaryColor(dark, 0.02);
        QColor border = primaryColor(dark, 0.07);
        if (!busy && preset == in.selectedPreset) {
            fill = accent;
            fill.setAlphaF(0.16f);
            border = accent;
            border.setAlphaF(0.34f);
        }
        setStyleSheetWhenChanged(button, choiceButtonSheet(rgba(fill), rgba(border), false));
    }
    protectionWarning_->setVisible(in.hasPendingError);
    protectionWarning_->setText(text(protectionLevelWarning()));
    protectionWarning_->setToolTip(protectionWarning_->text());
}

// The caption leads the level's row where the row's texts fit it whole, and goes on a line of its own
// above them where they do not: the row cut "Estimating" and the caption in Spanish and Portuguese. Decided
// by the texts and the card's width alone, so that a layout never moves it back.
void TessellariumControlWindowView::placeProtectionCaption()
{
    const auto whole = [](const QLabel* label) {
        const auto base = label->property("tessBaseFont");
        QFont font = base.isValid() ? base.value<QFont>() : label->font();
        const auto full = label->property("tessFullText");
        return textAdvanceAtAnyScale(font, full.isValid() ? full.toString() : label->text());
    };
    double needed = whole(protectionCaption_) + whole(protectionTitle_);
    int parts = 2;
    if (!protectionEstimate_->isHidden()) {
        needed += whole(protectionEstimate_);
        ++parts;
    }
    if (!protectionLock_->isHidden()) {
        needed += protectionLock_->width();
        ++parts;
    }
    needed += protectionHeader_->spacing() * (parts - 1);
    const QMargins margins = protectionCard_->layout()->contentsMargins();
    const int room = protectionCard_->contentsRect().width() - margins.left() - margins.right();
    const bool ownLine = room > 0 && needed > room;
    QBoxLayout* wanted = ownLine ? protectionCaptionLine_ : protectionHeader_;
    if (wanted->indexOf(protectionCaption_) >= 0)
        return;
    (ownLine ? protectionHeader_ : protectionCaptionLine_)->removeWidget(protectionCaption_);
    wanted->insertWidget(0, protectionCaption_);
}

void TessellariumControlWindowView::refreshBackupLevelCard()
{
    const auto& services = controller_.services();
    auto* retention = services.retentionPolicy;
    const bool open = retention && (TessellariumConsumerWindowStateStore::shared().areAdvancedActionsExpanded.get() ||
                                    protectionCardsInGuidedSetup_);
    backupLevelCard_->setVisible(open);
    if (!open)
        return;
    const auto card = backupLevelCard(retention->selectedPreset(),
                                      services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get());
    const bool dark = isDarkPalette(this);
    // The card's own green: deeper on a light window, brighter on a dark one.
    const QColor accent = dark ? QColor(74, 217, 107) : QColor(14, 91, 38);
    backupLevelCard_->setEnabled(card.isEnabled);
    backupLevelCaption_->setText(text(card.caption).toUpper());
    backupLevelTitle_->setText(text(card.title));
    setStyleSheetWhenChanged(backupLevelTitle_, QString("color:%1;").arg(accent.name()));
    backupLevelDescription_->setText(text(card.description));
    backupLevelDescription_->setToolTip(text(card.description));
    for (std::size_t i = 0; i < backupLevelChips_.size() && i < card.chips.size(); ++i) {
        const auto& chip = card.chips[i];
        auto* button = backupLevelChips_[i];
        button->setText(text(chip.title));
        button->setAccessibleName(text(chip.title));
        button->setToolTip(text(chip.help));
        button->setAccessibleDescription(chip.isDisplayed ? text("Selected") : QString());
        QColor fill = primaryColor(dark, 0.02);
        QColor border = primaryColor(dark, 0.07);
        if (chip.isDisplayed) {
            fill = accent;
            fill.setAlphaF(0.16f);
            border = accent;
            border.setAlphaF(0.34f);
        }
        setStyleSheetWhenChanged(button, choiceButtonSheet(rgba(fill), rgba(border)));
    }
}

void TessellariumControlWindowView::selectRetentionPreset(BackupEngineRetentionPolicyPreset preset)
{
    const auto& services = controller_.services();
    if (!services.retentionPolicy ||
        (services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get()))
        return;
    services.retentionPolicy->select(presetPolicy(preset));
    // The restore points the engine and Common Documents list are annotated under the policy now in
    // force.
    auto* engine = services.engine;
    if (!engine)
        return;
    auto* documents = services.commonDocuments;
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    tasks_.push_back(TaskHandle<void>::start([engine, documents](std::stop_token token) -> QCoro::Task<void> {
        try {
            co_await engine->reloadSnapshotSummaries(token);
        } catch (...) {
            // A reload that fails leaves the lists as they were; the next one brings them in line.
        }
        if (!documents || token.stop_requested())
            co_return;
        try {
            co_await documents->reloadSnapshotSummaries();
        } catch (...) {
            // Likewise: its list stays until the next status refresh reads the folder again.
        }
    }));
}

void TessellariumControlWindowView::refreshInternetCard(
    const std::vector<TessellariumConsumerGuidanceIssue>& issues)
{
    const auto& services = controller_.services();
    internetCard_->setVisible(services.internetUsage != nullptr);
    if (!services.internetUsage)
        return;
    const auto state = services.internetUsage->state.get();
    const auto lang = language();
    const bool dark = isDarkPalette(this);
    using Policy = TessellariumInternetUsagePolicy;
    internetCard_->setEnabled(!(services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get()));
    internetCaption_->setText(text("Internet").toUpper());
    const QColor status = colorOfRole(permissionColorRole(state), dark);
    internetBadge_->setText(text(state.shortStatusLabel()));
    // The badge and the speeds line are named by what they are; a screen reader reads their words as
    // their descriptions, as it reads the chips' values, else it would say only the names.
    internetBadge_->setAccessibleDescription(internetBadge_->text());
    // Caption and badge keep their whole words; the mode buttons are what the row gives up room for.
    for (auto* label : {internetCaption_, internetBadge_})
        label->setMinimumWidth(QFontMetrics(label->font()).horizontalAdvance(label->text()) + 2);
    setStyleSheetWhenChanged(internetBadge_, QString("color:%1;").arg(status.name()));
    internetSentence_->setText(text(state.statusDescription()));
    setToolTipWhenChanged(internetSentence_, internetSentence_->text());
    const auto highlight = internetHighlightRole(issues);
    const auto tint = [](QColor color, double opacity) {
        color.setAlphaF(static_cast<float>(opacity));
        return rgba(color);
    };
    setStyleSheetWhenChanged(internetCard_, highlight ? QString("QFrame#internetCard{border:0.9px solid %1;}")
                                                            .arg(tint(colorOfRole(*highlight, dark), 0.5))
                                                      : QString());
    static const std::vector<std::pair<const char*, const char*>> modes{
        {"Automatic", "Adapts speed; pauses on metered or Low Data links."},
        {"Unlimited", "Uses all available speed on this internet connection."},
        {"Custom", "Caps transfers at your upload and download limits."},
        {"Paused", "Stops all Tessellarium transfers until resumed."}};
    for (std::size_t i = 0; i < internetModes_.size(); ++i) {
        auto* button = internetModes_[i];
        const auto policy = static_cast<Policy>(button->property("policy").toInt());
        button->setText(qs(internetPolicyTitle(policy, lang)));
        button->setAccessibleName(text(modes[i].first));
        setToolTipWhenChanged(button, text(modes[i].second));
        QString fill = rgba(primaryColor(dark, 0.02));
        QString border = rgba(primaryColor(dark, 0.07));
        if (policy == Policy::automatic && highlight) {
            fill = tint(colorOfRole(*highlight, dark), 0.18);
            border = tint(colorOfRole(*highlight, dark), 0.78);
        } else if (policy == state.policy) {
            fill = tint(status, 0.16);
            border = tint(status, 0.34);
        }
        setStyleSheetWhenChanged(button, choiceButtonSheet(fill, border));
    }
    internetAutomaticLine_->setVisible(state.policy == Policy::automatic);
    internetAutomaticLine_->setText(
        qs(automaticLimitsText(formatBandwidth(state.automaticUploadMegabitsPerSecond, lang),
                               formatBandwidth(state.automaticDownloadMegabitsPerSecond, lang), lang)));
    internetAutomaticLine_->setAccessibleDescription(internetAutomaticLine_->text());
    internetCustomRows_->setVisible(state.policy == Policy::custom);
    for (std::size_t i = 0; i < speedSliders_.size(); ++i) {
        const bool upload = i == 0;
        const double cap =
            upload ? state.customUploadMegabitsPerSecond : state.customDownloadMegabitsPerSecond;
        const QString direction = qs(transferDirectionLabel(upload, lang));
        speedLabels_[i]->setText(direction);
        speedSliders_[i]->setAccessibleName(direction);
        speedSliders_[i]->setProperty("placing", true);
        speedSliders_[i]->setValue(nearestInternetSpeedStep(cap));
        speedSliders_[i]->setProperty("placing", false);
        speedValues_[i]->setText(qs(formatBandwidth(cap, lang)));
        speedValues_[i]->setAccessibleName(direction + " limit");
    }
}

void TessellariumControlWindowView::refreshLowerIsland()
{
    const auto& services = controller_.services();
    auto& store = TessellariumConsumerWindowStateStore::shared();
    lowerIsland_->setVisible(store.isLowerIslandLayoutMounted.get());
    applyIslandMotion();
    const bool setupComplete = !services.guidedSetup || services.guidedSetup->isComplete.get();
    // While guided setup is unfinished and in focus its row takes the section buttons' place.
    const bool showsSetupRow = !setupComplete && store.isGuidedSetupFocused.get();
    setupRow_->setVisible(showsSetupRow);
    if (showsSetupRow) {
        const auto step = services.guidedSetup->currentStep.get();
        const int number = std::min(static_cast<int>(step), 4) + 1;
        const bool dark = isDarkPalette(this);
        // The accent follows first setup: yellow while credits are needed, green once it is ready.
        const auto* lab = services.recoveryLab ? &services.recoveryLab->liveState.get() : nullptr;
        const auto documents = services.commonDocuments ? services.commonDocuments->liveState.get()
                                                        : TessellariumCommonDocumentsBackupLiveState{};
        const auto first = makeFirstSetupPresentation(
            lab && lab->activeSeedExists, services.renterd ? services.renterd->liveState.get() : RenterdLiveState{},
            services.engine ? services.engine->liveState().get() : BackupEngineLiveState{},
            services.engine ? static_cast<int>(services.engine->sourceFolders().get().size()) : 0,
            documents.isSourceEnabled, documents.lastSnapshotAt.has_value());
        const QColor accent = statusAccentColor(first.state, activityRole_, dark);
        const auto symbol = guidedSetupStepSymbol(step);
        setupSymbol_->setText(setupStepGlyph(symbol));
        setupSymbol_->setProperty("symbolName", QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
        setupSymbol_->setProperty("accentColor", accent.name());
        setStyleSheetWhenChanged(setupSymbol_, QString("color:%1;").arg(accent.name()));
        setupWord_->setText(keyed("consumer.setup.action.open", "Setup").toUpper());
        setStyleSheetWhenChanged(setupWord_, QString("color:%1;").arg(rgba(primaryColor(dark))));
        setupStep_->setText(qs(formatWholeDecimal(std::to_string(number), language())) + " / 5  " +
                            qs(setupStepTitle(step, language())));
        setStyleSheetWhenChanged(setupStep_, QString("color:%1;").arg(rgba(secondaryColor(dark, 0.92))));
        // A screen reader hears the whole row.
        setupRow_->setAccessibleDescription(setupWord_->text() + " " + setupStep_->text());
    }
    const auto section = store.expandedSection.get();
    const auto issues = refreshGuidance();
    const TessellariumConsumerGuidancePresentation guidance{issues};
    refreshLowerIslandToggle(guidance);
    const bool dark = isDarkPalette(this);
    const std::vector<std::tuple<QPushButton*, TessellariumConsumerExpansion, const char*, const char*>>
        buttons{{protectedButton_, TessellariumConsumerExpansion::sources, "Protected",
                 "Choose protected items and exclusions."},
                {restoreButton_, TessellariumConsumerExpansion::restore, "Restore",
                 "Browse and restore protected files."},
                {actionsButton_, TessellariumConsumerExpansion::actions, "Actions",
                 "Open backup, account, Zira, and settings."}};
    for (const auto& [button, target, title, defaultHelp] : buttons) {
        button->setVisible(!showsSetupRow);
        const auto role = guidance.colorRole(target);
        // A section holding an issue carries its colour and the warning sign.
        button->setText(text(title).toUpper() + (role ? QString::fromUtf8("  \u26A0") : QString()));
        button->setAccessibleName(text(title));
        button->setAccessibleDescription(role ? text("Action needed") : QString());
        button->setProperty("attentionRole", role ? QString(colorRoleRawValue(*role)) : QString());
        if (role) {
            const QColor issue = colorOfRole(*role, dark);
            QColor fill = issue;
            fill.setAlphaF(section == target ? 0.20f : 0.14f);
            QColor outline = issue;
            outline.setAlphaF(0.76f);
            setStyleSheetWhenChanged(
                button, QString("QPushButton#sectionButton{background:%1;border:1.1px solid %2;}")
                            .arg(rgba(fill), rgba(outline)));
        } else {
            setStyleSheetWhenChanged(button, QString());
        }
        button->setToolTip(text(guidance.helpText(target).value_or(defaultHelp)));
        button->setChecked(section == target);
    }
    const BackupEngineLiveState engine =
        services.engine ? services.engine->liveState().get() : BackupEngineLiveState{};
    const auto gate =
        services.operationGate ? services.operationGate->state() : TessellariumOperationGateState{};
    const bool idle = isIdleForUserAction(
        {engine, gate, services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get()});
    protectedButton_->setEnabled(idle ||
                                 (services.engine && !services.engine->sourceFolders().get().empty()));
    // While guided setup holds the island its step chooses the page, further down: showing the
    // section's page in between would hide the step's page for a moment, and the control that had the
    // keyboard would lose it at every refresh.
    const auto showPage = [&](QWidget* page) {
        if (!showsSetupRow)
            pages_->setCurrentWidget(page);
    };
    switch (section) {
    case TessellariumConsumerExpansion::sources:
        showPage(sourcesPage_);
        break;
    case TessellariumConsumerExpansion::actions:
        // The setup and recovery panel takes the whole section while it is presented.
        if (TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.get()) {
            // The Ziz3 Oreve preparation card goes with the panel, above its seed sections.
            if (preparationCard_->parentWidget() != recoveryPanel_->preparationSlot()->parentWidget())
                recoveryPanel_->preparationSlot()->addWidget(preparationCard_);
            placeLanguageSection(!recoveryPanel_->inputs().isGuidedSetupActive());
            showPage(recoveryPage_);
        } else {
            if (preparationCard_->parentWidget() != actionsColumn_->parentWidget())
                actionsColumn_->insertWidget(actionsColumn_->indexOf(newAccount_) + 1, preparationCard_);
            showPage(actionsPage_);
        }
        break;
    // The restore section's content is the browser beside the controls; the island itself shows nothing.
    case TessellariumConsumerExpansion::restore:
    case TessellariumConsumerExpansion::none:
        showPage(nonePage_);
        break;
    }

    // Actions.
    refreshInternetCard(issues);
    refreshProtectionLevelCard();
    const auto* lab = services.recoveryLab ? &services.recoveryLab->liveState.get() : nullptr;
    const bool offersNewAccount =
        services.guidedSetup && !setupComplete && lab && lab->didFinishActiveSeedLookup &&
        !lab->activeSeedExists &&
        services.guidedSetup->startChoice.get() != TessellariumGuidedSetupStore::StartChoice::newTessellarium;
    setupCard_->setVisible(!setupComplete);
    // Past the first choice the card says where first setup stands and what to do next.
    if (offersNewAccount) {
        setupCard_->setText(text("Create a new Tessellarium with a new seed, or recover one later."));
    } else {
        const auto daemon = services.renterd ? services.renterd->liveState.get() : RenterdLiveState{};
        const auto documents = services.commonDocuments ? services.commonDocuments->liveState.get()
                                                        : TessellariumCommonDocumentsBackupLiveState{};
        const auto first = makeFirstSetupPresentation(
            lab && lab->activeSeedExists, daemon, engine,
            services.engine ? static_cast<int>(services.engine->sourceFolders().get().size()) : 0,
            documents.isSourceEnabled, documents.lastSnapshotAt.has_value());
        setupCard_->setText(text(first.title) + "\n" + text(first.detail));
    }
    newAccount_->setVisible(offersNewAccount);
    newAccount_->setText(text("Create a new Tessellarium"));
    newAccount_->setAccessibleName(text("Create a new Tessellarium"));
    using Action = TessellariumConsumerGuidanceIssue::TargetAction;
    // While the folders are scanned the row stops the scan; once the scan has handed over to the upload
    // it says the run is finishing, and it offers a scan again when the run has ended.
    const auto scanRow = [&]() -> std::pair<const char*, const char*> {
        if (engine.isStoppingSourceScan)
            return {"Stopping", "Tessellarium is safely stopping the current item scan."};
        if (engine.isScanningSources)
            return {"Stop scan", "Stop scanning safely before upload starts."};
        if (engine.isRunningBackup)
            return {"Finishing", "Finishing the current protected-data step safely."};
        return {"Scan now", nullptr};
    }();
    // A scan offered while another operation holds the shared gate (a warp, a deletion) would only be
    // refused by it, so the row offers one exactly when the engine names no reason against it.
    const bool submittedRecovery =
        services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get();
    const bool canScan =
        services.engine && (engine.isScanningSources ? services.engine->canStopSourceScan()
                                                     : !submittedRecovery && !engine.isRunningBackup &&
                                                           !services.engine->customerScanBlockingReason());
    scanNow_->setEnabled(canScan);
    scanNow_->setAccessibleName(text(scanRow.first));
    // Scan now says what needs a scan when the guidance names it (the first backup, an overdue one),
    // else what it does; a scan the engine refuses says why instead.
    const TessellariumConsumerGuidancePresentation commandGuidance{issues};
    if (scanRow.second)
        scanNow_->setToolTip(text(scanRow.second));
    else if (const auto blocking =
                 services.engine ? services.engine->customerScanBlockingReason() : std::nullopt)
        scanNow_->setToolTip(text(*blocking));
    else
        scanNow_->setToolTip(text(commandGuidance.helpText(Action::scanNow)
                                      .value_or("Scan protected items now and back up accepted changes.")));
    TessellariumActionRowInputs scanLook;
    scanLook.attention = attentionRole(issues, Action::scanNow);
    scanLook.isRunning = engine.isRunningBackup && !engine.isScanningSources;
    scanLook.isEmphasized = canScan;
    scanLook.isMuted = !canScan && !scanLook.isRunning;
    // Scan now is the actions' main suggestion once something is protected.
    scanLook.isPrimary = services.engine && !services.engine->sourceFolders().get().empty();
    styleActionRow(scanNow_, text(scanRow.first), scanLook);
    refreshFailureReason();
    const auto wait = uploadWait();
    uploadWait_->setText(wait ? qs(localizedUploadWaitTexts(*wait, language()).text) : QString());
    uploadWait_->setAccessibleName(uploadWait_->text());
    uploadWait_->setVisible(wait.has_value());
    const QString pauseTitle = text(engine.isEnginePaused ? "Resume" : "Pause");
    pause_->setAccessibleName(pauseTitle);
    // The engine refuses the toggle without a source, during a restore or a submitted recovery, and
    // says so only in its activity line: an enabled row would then do nothing the window shows.
    pause_->setEnabled(services.engine && services.engine->canStartCustomerScan() &&
                       !(services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get()));
    pause_->setToolTip(
        text(commandGuidance.helpText(Action::resumeBackups)
                 .value_or(engine.isEnginePaused ? "Resume scheduled backups and maintenance."
                                                 : "Pause scheduled backups after the current safe step.")));
    TessellariumActionRowInputs pauseLook;
    pauseLook.attention = attentionRole(issues, Action::resumeBackups);
    pauseLook.isEmphasized = pause_->isEnabled();
    pauseLook.isMuted = !pause_->isEnabled();
    styleActionRow(pause_, pauseTitle, pauseLook);
    // The account page opens only where the account website is known; a recovery under way leaves it.
    const auto account =
        accountPresentation(services.renterd ? services.renterd->liveState.get() : RenterdLiveState{});
    const QString accountTitle = text("Account");
    account_->setAccessibleName(accountTitle);
    account_->setEnabled(account.accountURLText.has_value());
    account_->setToolTip(text(commandGuidance.helpText(Action::manageAccount)
                                  .value_or("Review account status, see TP Credits, or add Credits.")));
    TessellariumActionRowInputs accountLook;
    accountLook.attention = attentionRole(issues, Action::manageAccount);
    accountLook.isEmphasized = account_->isEnabled();
    accountLook.isMuted = !account_->isEnabled();
    styleActionRow(account_, accountTitle, accountLook);
    const auto warp = services.warp ? services.warp->runtimeState.get() : TessellariumWarpRuntimeState{};
    // While Zira warps or restores a folder the row says so and takes no second folder.
    const auto warpRow =
        warpFolderRow(warp.isWarping, warp.isRestoring,
                      services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get(), issues);
    refreshSetupRow(issues);
    warpFolder_->setVisible(services.warp != nullptr);
    warpFolder_->setEnabled(warpRow.isEnabled);
    warpFolder_->setAccessibleName(text(warpRow.title));
    warpFolder_->setToolTip(text(warpRow.help));
    styleActionRow(warpFolder_, text(warpRow.title), warpRow.look);
    {
        using Stage = TessellariumWarpPresentationStage;
        const bool ended =
            !warp.isWarping && !warp.isRestoring && !warp.currentOperationTitle.empty() &&
            (warp.presentationStage == Stage::completed || warp.presentationStage == Stage::failed ||
             warp.presentationStage == Stage::blocked);
        const std::tuple<std::string, std::string, int, bool> seen{
            warp.currentOperationTitle, warp.currentOperationDetail, static_cast<int>(warp.presentationStage),
            ended};
        // What Zira had already finished when the window first looked is not news.
        if (warpOutcomeSeen_ && *warpOutcomeSeen_ != seen && ended) {
            actionsMessage_ = warpOutcomeLine(warp.currentOperationTitle, warp.currentOperationDetail);
            warpOutcomeShown_.emplace(warp.currentOperationTitle, warp.currentOperationDetail);
        }
        warpOutcomeSeen_ = seen;
    }
    if (warpOutcomeShown_) {
        const auto& [title, detail] = *warpOutcomeShown_;
        const bool stillShown = actionsMessage_ == warpOutcomeLine(title, detail);
        if (stillShown && (warp.currentOperationTitle != title || warp.currentOperationDetail != detail))
            actionsMessage_.reset();
        if (!stillShown || !actionsMessage_)
            warpOutcomeShown_.reset();
    }
    if (scanFailureLine_) {
        if (actionsMessage_ != scanFailureLine_->text) {
            scanFailureLine_.reset();
        } else if (services.engine && services.engine->liveState().get().lastBackupFinishedAt !=
                                          scanFailureLine_->lastBackupFinishedAt) {
            actionsMessage_.reset();
            scanFailureLine_.reset();
        }
    }
    actionsResult_->setText(actionsMessage_ ? text(*actionsMessage_) : QString());
    // The line above the rows may already say it (a missing folder the backup waits for): once is enough.
    actionsResult_->setVisible(
        actionsMessage_.has_value() &&
        !(!failureReason_->isHidden() && failureReason_->text() == actionsResult_->text()));
    seedPanelMessageLabel_->setText(qs(seedPanelMessage_));
    seedPanelMessageLabel_->setVisible(!seedPanelMessage_.empty());
    const auto preparation = controller_.makeTrayStatusRenderSnapshot().ziz3OrevePreparation;
    refreshPreparationCard(preparation);
    if (pages_->currentWidget() == recoveryPage_)
        recoveryPanel_->refresh(preparation.isVisible);
    // A failed account creation offers to try again or to recover an existing account instead, until
    // one of them is chosen.
    const bool creationNeedsAttention =
        services.guidedSetup && !setupComplete &&
        TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.get() ==
            TessellariumNewAccountCreationPhase::needsAttention &&
        services.guidedSetup->startChoice.get() != TessellariumGuidedSetupStore::StartChoice::recoverExisting;
    const auto gateState =
        services.operationGate ? services.operationGate->state() : TessellariumOperationGateState{};
    const bool panelBusy = (services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get()) ||
                           (lab && lab->isRunning) ||
                           gateState.activeKind != TessellariumOperationKind::idle ||
                           gateState.pendingForegroundKind.has_value();
    retryAccountCreation_->setVisible(creationNeedsAttention);
    retryAccountCreation_->setEnabled(!panelBusy);
    recoverInstead_->setVisible(creationNeedsAttention);
    recoverInstead_->setEnabled(!panelBusy);
    const QString retryTitle = keyed("consumer.recovery.action.retry-account-creation", "Retry");
    retryAccountCreation_->setAccessibleName(retryTitle);
    retryAccountCreation_->setToolTip(keyed("consumer.recovery.action.retry-account-creation-help",
                                            "Try local account and recovery-word creation again."));
    const QString recoverTitle = keyed("consumer.recovery.action.recover", "Recover");
    recoverInstead_->setAccessibleName(recoverTitle);
    recoverInstead_->setToolTip(
        keyed("consumer.recovery.action.recover-help", "Recover an account with its Tessellarium seed."));
    TessellariumActionRowInputs retryLook;
    retryLook.isEmphasized = !panelBusy;
    retryLook.isMuted = panelBusy;
    retryLook.isPrimary = !panelBusy;
    styleActionRow(retryAccountCreation_, retryTitle, retryLook);
    TessellariumActionRowInputs recoverLook;
    recoverLook.isEmphasized = !panelBusy;
    recoverLook.isMuted = panelBusy;
    styleActionRow(recoverInstead_, recoverTitle, recoverLook);
    diagnostics_->setText(text("Diagnostics").toUpper());
    diagnostics_->setAccessibleName(text("Diagnostics"));
    diagnostics_->setToolTip(text("Show the engineering details: the backup engine, Ziz3 Oreve, the activity "
                                  "log and the Recovery Lab."));
    refreshGuidedSetupSection();
    // Measured once the page is the one shown: the sections' page comes first, and guided setup's
    // step may take its place.
    fitWindowToContent();
}

void TessellariumControlWindowView::styleActionRow(QPushButton* row, const QString& title,
                                                   const TessellariumActionRowInputs& in)
{
    using Background = TessellariumActionRowBackground;
    const auto look = actionRowLook(in);
    const bool dark = isDarkPalette(this);
    const QColor activity = colorOfRole(activityRole_, dark);
    const auto with = [](QColor color, double opacity) {
        color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
        return color;
    };
    QColor fill;
    QColor stroke;
    double strokeWidth = 0.7;
    switch (look.background) {
    case Background::attention: {
        const QColor attention = colorOfRole(*in.attention, dark);
        fill = with(attention, look.attentionFillOpacity);
        stroke = with(attention, look.attentionStrokeOpacity);
        strokeWidth = 1.1;
        break;
    }
    case Background::running:
        fill = with(activity, 0.08);
        stroke = with(activity, 0.22);
        strokeWidth = 0.8;
        break;
    case Background::primary:
        fill = with(activity, 0.11);
        stroke = with(activity, 0.18);
        strokeWidth = 1.0;
        break;
    case Background::muted:
        fill = dark ? QColor(255, 255, 255, 5) : QColor(255, 255, 255, 107);
        stroke = dark ? QColor(255, 255, 255, 18) : QColor(0, 0, 0, 14);
        break;
    case Background::plain:
        fill = primaryColor(dark, 0.02);
        stroke = primaryColor(dark, 0.07);
        break;
    }
    const QColor textColor = look.isTextMuted ? (dark ? QColor(255, 255, 255, 89) : QColor(87, 87, 87, 209))
                                              : primaryColor(dark, look.textOpacity);
    // The running bar sits at the leading edge; other rows keep a clear bar of the same width.
    const QColor bar = look.showsRunningBar ? with(activity, 0.72) : QColor(0, 0, 0, 0);
    row->setFixedHeight(36);
    // The keyboard's edge as the window's other buttons have it; the running bar keeps its side.
    setStyleSheetWhenChanged(
        row, QString("QPushButton{color:%1;background:%2;border:%3px solid %4;border-left:3px solid %5;"
                     "border-radius:8px;padding:0 8px;text-align:left;}"
                     "QPushButton:focus{border:1.5px solid palette(highlight);border-left:3px solid %5;}")
                 .arg(rgba(textColor), rgba(fill), QString::number(strokeWidth), rgba(stroke), rgba(bar)));
    row->setText(title.toUpper() + (look.showsWarning ? QString::fromUtf8("  \u26A0") : QString()));
    row->setAccessibleDescription(look.showsWarning ? text("Action needed") : QString());
    row->setProperty("attention", look.showsWarning);
}

void TessellariumControlWindowView::handOffChosenFolderToWarp(const std::vector<std::filesystem::path>& folders)
{
    auto* warp = controller_.services().warp;
    if (folders.empty() || !warp)
        return;
    // One folder: the chooser asks for one. Zira's own Finder path checks and dispatches it.
    const std::string path = folders.front().lexically_normal().string();
    try {
        writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::warpFolder, {path}, warp->warpRoot());
    } catch (const std::exception& error) {
        if (const auto& log = controller_.services().log)
            log("Zira", "error", std::string("Zira handoff failed: ") + error.what());
        return;
    }
    actionsMessage_.reset();
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    // The row's request ends with what Zira made of it, under the actions: complete, failed, not started
    // or queued again, in Zira's own title and sentence.
    std::weak_ptr<bool> alive = alive_;
    tasks_.push_back(TaskHandle<void>::start([this, warp, alive](std::stop_token) -> QCoro::Task<void> {
        co_await warp->processFinderHandoffRequests();
        if (!alive.lock())
            co_return;
        const auto state = warp->runtimeState.get();
        using Stage = TessellariumWarpPresentationStage;
        const bool ended = state.presentationStage == Stage::completed ||
                           state.presentationStage == Stage::failed ||
                           state.presentationStage == Stage::blocked ||
                           (state.presentationStage == Stage::preparing && !state.isWarping);
        if (ended && !state.currentOperationTitle.empty()) {
            actionsMessage_ = warpOutcomeLine(state.currentOperationTitle, state.currentOperationDetail);
            warpOutcomeShown_.emplace(state.currentOperationTitle, state.currentOperationDetail);
        }
        scheduleRefresh();
    }));
}

void TessellariumControlWindowView::refreshEditor()
{
    if (!editor_)
        return;
    const auto& services = controller_.services();
    auto& store = TessellariumConsumerWindowStateStore::shared();
    const auto& selection = services.engine->protectionSourceSelection().get();
    const auto& folders = services.engine->sourceFolders().get();
    const auto gate =
        services.operationGate ? services.operationGate->state() : TessellariumOperationGateState{};
    const bool idle =
        isIdleForUserAction({services.engine->liveState().get(), gate,
                             services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get()});
    for (auto* title : sourcesPage_->findChildren<QLabel*>("cardTitle"))
        title->setText(text(title->property("english").toString().toStdString()).toUpper());
    const auto options = TessellariumProtectionEditorModel::quickOptions(selection);
    for (std::size_t i = 0; i < options.size(); ++i) {
        auto* tile = quickOptions_[i];
        setTwoLineText(
            tile,
            (options[i].isSelected ? QString::fromUtf8("\u25C9  ") : QString::fromUtf8("\u25CB  ")) +
                text(options[i].title),
            text(options[i].detail));
        // The four titles are drawn at one size, and so are the four details.
        const auto lines = tile->findChildren<QLabel*>("buttonLine");
        for (int line = 0; line < lines.size(); ++line) {
            lines[line]->setProperty("tessFitsWith", line == 0 ? "quickChoiceTitle" : "quickChoiceDetail");
            lines[line]->update();
        }
        tile->setAccessibleName(text(options[i].title));
        tile->setToolTip(text(options[i].help));
        tile->setChecked(options[i].isSelected);
        tile->setEnabled(idle);
    }
    const auto& message = editor_->sourceSelectionMessage();
    selectionMessage_->setVisible(message.has_value());
    selectionMessage_->setText(message ? text(*message) : QString());
    selectionMessage_->setToolTip(selectionMessage_->text());
    setStyleSheetWhenChanged(selectionMessage_,
                             editor_->sourceSelectionMessageNeedsAttention()
                                 ? "color:#f5ad38;background:rgba(245,173,56,0.12);"
                                   "border:1px solid rgba(245,173,56,0.54);border-radius:6px;padding:4px 6px;"
                                 : QString());

    const bool documents =
        services.commonDocuments && services.commonDocuments->liveState.get().isSourceEnabled;
    const auto count = TessellariumProtectionEditorModel::protectedItemCount(folders.size(), documents);
    itemCount_->setText(format(TessellariumProtectionEditorModel::itemCountFormat(count),
                               {formatWholeDecimal(std::to_string(count), language())})
                            .toUpper());
    search_->setVisible(TessellariumProtectionEditorModel::showsSearchField(count));
    search_->setPlaceholderText(text("Find item"));
    search_->setToolTip(text("Find a protected or excluded item by name or path."));
    if (search_->text().toStdString() != store.sourceSearchText.get())
        search_->setText(qs(store.sourceSearchText.get()));
    rebuildFolderRows();

    const auto exclusionCount = TessellariumProtectionEditorModel::exclusionCount(selection);
    const bool expanded = store.areSourceExclusionsExpanded.get();
    const QString summary = format(TessellariumProtectionEditorModel::exclusionSummaryFormat(exclusionCount),
                                   {formatWholeDecimal(std::to_string(exclusionCount), language())});
    exclusionsHeader_->setText(text("Exclusions").toUpper() + "   " + summary + "   " +
                               text(expanded ? "Hide" : "Edit").toUpper());
    exclusionsHeader_->setAccessibleDescription(summary);
    exclusionsHeader_->setToolTip(format(
        "%@ presets, %@ other, %@ custom.",
        {std::to_string(TessellariumProtectionEditorModel::activePresetCount(selection)),
         std::to_string(TessellariumProtectionEditorModel::olderConfiguredExclusions(selection).size()),
         std::to_string(selection.customExclusionPaths.size() +
                        selection.customExcludedFileExtensions.size())}));
    exclusionsEditor_->setVisible(expanded);
    excludeButton_->setText(QString::fromUtf8("\u2296  ") + text("Exclude file or folder").toUpper());
    excludeButton_->setAccessibleName(text("Exclude file or folder"));
    excludeButton_->setToolTip(text("Choose a file or folder inside a protected item."));
    excludeButton_->setEnabled(idle && !folders.empty());
    extensionInput_->setPlaceholderText(text("Extensions: zip, tmp, dmg"));
    extensionInput_->setAccessibleName(text("Extensions: zip, tmp, dmg"));
    extensionInput_->setToolTip(text("Enter final extensions, separated by commas."));
    if (extensionInput_->text().toStdString() != editor_->customExclusionExtensionsInput)
        extensionInput_->setText(qs(editor_->customExclusionExtensionsInput));
    addExtension_->setText(text("Add").toUpper());
    // The field gives up the room a longer word needs.
    setFixedWidthForWholeText(addExtension_, 48);
    addExtension_->setAccessibleName(text("Add"));
    addExtension_->setToolTip(text("Add these file extensions to exclusions."));
    addExtension_->setEnabled(idle && !trimmedInput(extensionInput_->text()).empty());
    rebuildExclusionRows();
    done_->setText(QString::fromUtf8("\u2713  ") + text("Done").toUpper());
    done_->setAccessibleName(text("Done"));
    done_->setToolTip(text("Close Protected items and return to the compact controls."));
    orderTabStopsAsLaidOut(*sourcesPage_);
}

void TessellariumControlWindowView::rebuildFolderRows()
{
    const auto& services = controller_.services();
    const auto& selection = services.engine->protectionSourceSelection().get();
    const auto& store = TessellariumConsumerWindowStateStore::shared();
    const auto visible = TessellariumProtectionEditorModel::filteredSourceFolders(
        services.engine->sourceFolders().get(), store.sourceSearchText.get());
    const auto gate =
        services.operationGate ? services.operationGate->state() : TessellariumOperationGateState{};
    const bool idle =
        isIdleForUserAction({services.engine->liveState().get(), gate,
                             services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get()});
    const bool documents = TessellariumProtectionEditorModel::isCommonDocumentsShown(
        services.commonDocuments && services.commonDocuments->liveState.get().isSourceEnabled,
        store.sourceSearchText.get());
    std::string key =
        std::to_string(idle) + "|" + std::to_string(documents) + "|" +
        std::to_string(static_cast<int>(language())) + "|" +
        (documents ? localizedAvailabilityStatusText(services.commonDocuments->liveState.get(), language())
                   : "") +
        "|";
    for (const auto& folder : visible)
        key += folder.path + "|";
    for (const auto preset : selection.presets)
        key += std::string(rawValue(preset)) + ",";
    key += std::to_string(services.engine->sourceFolders().get().size());
    if (key == shownFolderRowsKey_)
        return;
    shownFolderRowsKey_ = key;
    clearLayout(folderRows_);
    const std::string home = presetHomeDirectoryPath(BackupEngineProtectionSourceSelection{});
    if (documents) {
        // Common Documents comes first: its scope and storage, and the button that stops its scans.
        auto* row = new QFrame(sourcesPage_);
        row->setObjectName("editorCard");
        setFixedText(row, FixedText::accessibleName, "Common Documents");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(7, 7, 7, 7);
        layout->setSpacing(9);
        auto* icon = windowLabel(row, 12, QFont::DemiBold);
        icon->setText(QString::fromUtf8("\u2601"));
        icon->setStyleSheet(isDarkPalette(this) ? "color:#94c74d;" : "color:#4a5d18;");
        layout->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* titleLabel = windowLabel(row, 12, QFont::DemiBold);
        titleLabel->setText(text("Common Documents"));
        auto* statusLabel = windowLabel(row, 10, QFont::Medium);
        // Where the snapshots are kept, or why they cannot be, in the chosen language.
        const QString status =
            qs(localizedAvailabilityStatusText(services.commonDocuments->liveState.get(), language()));
        statusLabel->setText(status);
        statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // A sentence too long for the row keeps its beginning and its end, which say what and where.
        statusLabel->setProperty("tessElidesInTheMiddle", true);
        statusLabel->setStyleSheet("color:palette(mid);");
        for (auto* label : {titleLabel, statusLabel})
            label->setToolTip(text("Desktop + Documents + Downloads \u00b7 .pdf/.docx/.xlsx"));
        texts->addWidget(titleLabel);
        texts->addWidget(statusLabel);
        layout->addLayout(texts, 1);
        auto* stop = new QPushButton(QString::fromUtf8("\u2715"), row);
        stop->setFixedSize(24, 24);
        // The glyph takes the whole square: the window's button padding would clip it.
        stop->setStyleSheet("padding:0px;");
        stop->setAccessibleName(text("Remove") + " " + text("Common Documents"));
        stop->setToolTip(text("Stop future Common Documents scans; saved backups are not deleted here."));
        stop->setEnabled(idle);
        connect(stop, &QPushButton::clicked, this, [this] {
            // Stored Common Documents snapshots stay; only future scans stop.
            if (auto* engine = controller_.services().engine)
                (void)engine->applyProtectionSourceSelection(
                    BackupEngineProtectionSourcePreset::commonDocuments, false);
        });
        // The synced folder (Nextcloud, ownCloud, Dropbox, Syncthing) the snapshots are kept in.
        auto* cloudFolder = new QPushButton(QString::fromUtf8("\u2026"), row);
        cloudFolder->setFixedSize(24, 24);
        cloudFolder->setStyleSheet("padding:0px;");
        cloudFolder->setAccessibleName(text("Choose cloud folder"));
        cloudFolder->setToolTip(text("Keep Common Documents backups in a synced cloud folder of your choice."));
        cloudFolder->setEnabled(idle);
        connect(cloudFolder, &QPushButton::clicked, this, [this] {
            std::weak_ptr<bool> alive = alive_;
            chooser_->chooseItems(false, [this, alive](std::vector<std::filesystem::path> folders) {
                if (!alive.lock() || folders.empty())
                    return;
                if (auto* documents = controller_.services().commonDocuments)
                    (void)documents->setChosenSyncedFolder(folders.front());
            });
        });
        layout->addWidget(cloudFolder);
        layout->addWidget(stop);
        folderRows_->addWidget(row);
        row->show();
    }
    if (visible.empty() && !documents) {
        auto* empty = windowLabel(sourcesPage_, 9, QFont::Medium, true);
        empty->setMinimumHeight(36);
        empty->setText(text(
            TessellariumProtectionEditorModel::emptyListText(services.engine->sourceFolders().get().size())));
        folderRows_->addWidget(empty);
        empty->show();
        return;
    }
    for (const auto& folder : visible) {
        auto* row = new QFrame(sourcesPage_);
        row->setObjectName("editorCard");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(7, 7, 7, 7);
        layout->setSpacing(9);
        auto* icon = windowLabel(row, 11, QFont::DemiBold);
        icon->setText(QString::fromUtf8("\u2295"));
        icon->setStyleSheet("color:#4a5d18;");
        layout->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        const auto title = TessellariumProtectionEditorModel::folderTitle(folder, selection, home);
        auto* titleLabel = windowLabel(row, 10, QFont::DemiBold);
        titleLabel->setText(text(title));
        auto* pathLabel = windowLabel(row, 8, QFont::Medium);
        pathLabel->setText(qs(TessellariumProtectionEditorModel::shortenedPath(folder.path)));
        pathLabel->setStyleSheet("color:palette(mid);");
        // A long path is cut at the row's edge rather than widening the editor past its scroll view, in
        // its middle: the folder's own name at its end stays readable.
        pathLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        pathLabel->setProperty("tessElidesInTheMiddle", true);
        texts->addWidget(titleLabel);
        texts->addWidget(pathLabel);
        titleLabel->setToolTip(
            text(TessellariumProtectionEditorModel::folderDetail(folder, selection, home)));
        layout->addLayout(texts, 1);
        auto* remove = new QPushButton(QString::fromUtf8("\u2715"), row);
        remove->setFixedSize(24, 24);
        // The glyph takes the whole square: the window's button padding would clip it.
        remove->setStyleSheet("padding:0px;");
        remove->setAccessibleName(text("Remove") + " " + text(title));
        remove->setToolTip(text("Stop future scans for this item; saved backups are not deleted here."));
        remove->setEnabled(idle);
        connect(remove, &QPushButton::clicked, this,
                [this, folder] { editor_->removeProtectedFolder(folder); });
        layout->addWidget(remove);
        folderRows_->addWidget(row);
        row->show();
    }
}

void TessellariumControlWindowView::rebuildExclusionRows()
{
    const auto& services = controller_.services();
    const auto& selection = services.engine->protectionSourceSelection().get();
    const auto gate =
        services.operationGate ? services.operationGate->state() : TessellariumOperationGateState{};
    const bool idle =
        isIdleForUserAction({services.engine->liveState().get(), gate,
                             services.guidedSetup && services.guidedSetup->isSeedRecoverySubmitted.get()});
    const auto presets = TessellariumProtectionEditorModel::presetRows(selection);
    const auto older = TessellariumProtectionEditorModel::olderConfiguredExclusions(selection);
    std::string key = std::to_string(idle) + "|" + std::to_string(static_cast<int>(language())) + "|";
    for (const auto& row : presets)
        key += std::to_string(static_cast<int>(row.state));
    key += "|" + std::to_string(editor_->expandedExclusionPreset
                                    ? static_cast<int>(*editor_->expandedExclusionPreset)
                                    : -1);
    for (const auto exclusion : older)
        key += std::string(rawValue(exclusion)) + ",";
    for (const auto& path : selection.customExclusionPaths)
        key += path + "|";
    for (const auto& extension : selection.customExcludedFileExtensions)
        key += extension + ",";
    if (key == shownExclusionRowsKey_)
        return;
    shownExclusionRowsKey_ = key;
    clearLayout(presetRows_);
    clearLayout(customRows_);
    for (const auto& row : presets) {
        auto* line = new QHBoxLayout;
        line->setSpacing(5);
        auto* toggle = new QPushButton(exclusionsEditor_);
        const char* mark = row.state == TessellariumProtectionEditorModel::PresetState::on ? "\u25C9  "
                           : row.state == TessellariumProtectionEditorModel::PresetState::partial
                               ? "\u2296  "
                               : "\u2295  ";
        setTwoLineText(toggle, QString::fromUtf8(mark) + text(row.title), text(row.scope));
        toggle->setAccessibleName(text(row.title));
        toggle->setCheckable(true);
        toggle->setChecked(row.state != TessellariumProtectionEditorModel::PresetState::off);
        toggle->setToolTip(text(row.help));
        toggle->setEnabled(idle);
        const auto preset = row.preset;
        connect(toggle, &QPushButton::clicked, this,
                [this, preset] { editor_->toggleExclusionPreset(preset); });
        auto* info = new QPushButton(QStringLiteral("i"), exclusionsEditor_);
        info->setFixedSize(28, 28);
        info->setAccessibleName(text("Rules") + " " + text(row.title));
        info->setToolTip(text("Show exact matches and where each rule applies."));
        connect(info, &QPushButton::clicked, this,
                [this, preset] { editor_->showExclusionPresetDetails(preset); });
        line->addWidget(toggle, 1);
        line->addWidget(info);
        presetRows_->addLayout(line);
        toggle->show();
        info->show();
        if (editor_->expandedExclusionPreset == preset) {
            QString rules = text("Rules apply only inside selected protected items.");
            const auto members = exclusions(preset);
            for (const auto exclusion : allBackupEngineOptionalSourceExclusions())
                if (members.contains(exclusion))
                    rules +=
                        "\n" +
                        text(TessellariumProtectionEditorModel::exclusionScopeLabel(exclusion)).toUpper() +
                        "  " + qs(std::string(title(exclusion))) + "\n   " +
                        qs(std::string(ruleDescription(exclusion)));
            auto* details = windowLabel(exclusionsEditor_, 8, QFont::Medium, true);
            details->setText(rules);
            details->setContentsMargins(16, 0, 3, 0);
            presetRows_->addWidget(details);
            details->show();
        }
    }
    const auto customRow = [&](const QString& rowTitle, const QString& rowDetail, const QString& removeName,
                               std::function<void()> remove, const QString& removeHelp) {
        auto* row = new QFrame(exclusionsEditor_);
        row->setObjectName("editorCard");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(9, 6, 9, 6);
        auto* icon = windowLabel(row, 11, QFont::DemiBold);
        icon->setText(QString::fromUtf8("\u2296"));
        icon->setStyleSheet("color:rgba(245,173,56,0.84);");
        layout->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* titleLabel = windowLabel(row, 9.5, QFont::DemiBold);
        titleLabel->setText(rowTitle);
        auto* detailLabel = windowLabel(row, 8, QFont::Medium);
        detailLabel->setText(rowDetail);
        detailLabel->setToolTip(rowDetail);
        texts->addWidget(titleLabel);
        texts->addWidget(detailLabel);
        layout->addLayout(texts, 1);
        auto* button = new QPushButton(QString::fromUtf8("\u2715"), row);
        button->setFixedSize(24, 24);
        // The glyph takes the whole square: the window's button padding would clip it.
        button->setStyleSheet("padding:0px;");
        button->setAccessibleName(removeName);
        button->setToolTip(removeHelp);
        button->setEnabled(idle);
        connect(button, &QPushButton::clicked, this, std::move(remove));
        layout->addWidget(button);
        customRows_->addWidget(row);
        row->show();
    };
    if (!older.empty()) {
        auto* heading = windowLabel(exclusionsEditor_, 7, QFont::Black);
        heading->setText(text("Other selected \u00b7 Review").toUpper());
        heading->setStyleSheet("color:#f5ad38;");
        customRows_->addWidget(heading);
        heading->show();
        for (const auto exclusion : older)
            customRow(
                qs(std::string(title(exclusion))), qs(std::string(ruleDescription(exclusion))),
                text("Remove") + " " + qs(std::string(title(exclusion))),
                [this, exclusion] { editor_->removeOlderExclusion(exclusion); },
                text("Remove this older configured exclusion."));
    }
    for (const auto& path : selection.customExclusionPaths) {
        const auto rowTitle = qs(TessellariumProtectionEditorModel::customPathTitle(path));
        customRow(
            rowTitle, qs(TessellariumProtectionEditorModel::shortenedPath(path)),
            text("Remove") + " " + rowTitle, [this, path] { editor_->removeCustomExclusionPath(path); },
            text("Remove this exclusion so future scans can protect the item again."));
    }
    for (const auto& extension : selection.customExcludedFileExtensions) {
        const auto rowTitle = format(".%@ files", {extension});
        customRow(
            rowTitle, format("Skip every .%@ file", {extension}), text("Remove") + " " + rowTitle,
            [this, extension] { editor_->removeCustomExcludedFileExtension(extension); },
            text("Remove this exclusion so future scans can protect the item again."));
    }
}

void TessellariumControlWindowView::refreshDialogs()
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    const std::vector<Published<bool>*> flags{
        &store.isNewSetupConfirmationPresented, &store.isSetupResetConfirmationPresented,
        &store.isLocalStateResetConfirmationPresented, &store.isLocalStateResetFinalConfirmationPresented,
        &store.isSeedRecoveryCleanStartConfirmationPresented};
    const auto& definitions = confirmationDialogs();
    dialogs_.resize(definitions.size(), nullptr);
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        auto* flag = flags[i];
        if (!flag->get()) {
            if (dialogs_[i]) {
                dialogs_[i]->close();
                dialogs_[i] = nullptr;
            }
            continue;
        }
        if (dialogs_[i])
            continue;
        const auto& definition = definitions[i];
        auto* box = new QMessageBox(this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowTitle(localized(definition.title));
        box->setText(localized(definition.title));
        box->setInformativeText(localized(definition.message));
        box->setAccessibleName(localized(definition.title));
        auto* confirm =
            box->addButton(localized(definition.confirm),
                           definition.isDestructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
        confirm->setAccessibleName(localized(definition.confirm));
        auto* cancel = box->addButton(qs(cancelActionLabel(language())), QMessageBox::RejectRole);
        cancel->setAccessibleName(qs(cancelActionLabel(language())));
        box->setDefaultButton(cancel);
        dialogs_[i] = box;
        const auto which = definition.which;
        connect(box, &QMessageBox::finished, this, [this, box, confirm, flag, which, i] {
            if (i < dialogs_.size() && dialogs_[i] == box)
                dialogs_[i] = nullptr;
            const bool confirmed = box->clickedButton() == confirm;
            flag->set(false);
            if (!confirmed)
                return;
            using W = TessellariumConfirmationDialog::Which;
            switch (which) {
            case W::newAccount:
                startNewAccount();
                break;
            case W::resetMac:
                // The final question opens only after this one has closed.
                eventloop::postToMainThread([] {
                    TessellariumConsumerWindowStateStore::shared()
                        .isLocalStateResetFinalConfirmationPresented.set(true);
                });
                break;
            case W::resetChoices:
                resetSetupChoices();
                break;
            case W::startClean:
                startCleanWithRecoveredSeed();
                break;
            case W::resetMacFinal:
                resetLocalDataKeepingSeed();
                break;
            }
        });
        box->open();
    }
}

void TessellariumControlWindowView::resetSetupChoices()
{
    // A recovery already handed off goes on; its own message stands.
    if (continueSubmittedSeedRecovery())
        return;
    actionsMessage_.reset();
    startWindowTask([this](std::stop_token token) -> QCoro::Task<void> { co_await resetSetupChoicesTask(token); });
    scheduleRefresh();
}

QCoro::Task<void> TessellariumControlWindowView::resetSetupChoicesTask(std::stop_token token)
{
    const auto& services = controller_.services();
    // Only the engine's own reset may refuse (under the owner freeze or while work runs); it changes
    // nothing when it does, so nothing else is touched either.
    try {
        if (!services.engine)
            throw BackupEngineError::stageFailed("Setup", "The backup engine is not available.");
        services.engine->resetConsumerSetupChoices();
    } catch (const std::exception& error) {
        setSeedPanelMessage(keyed("consumer.setup.error.choices-reset-failed",
                                  "Tessellarium could not finish resetting the setup choices. Review the "
                                  "current choices before trying again.")
                                .toStdString());
        if (services.log)
            services.log("Setup", "error", std::string("Setup choice reset failed: ") + error.what());
        co_return;
    }
    if (services.retentionPolicy)
        services.retentionPolicy->resetToDefault();
    try {
        auto reloading = services.engine->reloadSnapshotSummaries(token);
        co_await reloading;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The summaries are read again on the next refresh.
    }
    if (services.commonDocuments) {
        try {
            auto reloading = services.commonDocuments->reloadSnapshotSummaries();
            co_await reloading;
        } catch (const std::exception&) {
            // Its restore points are read again on the next status refresh.
        }
    }
    if (services.internetUsage && !services.engine->isOwnerFreezeActive()) {
        services.internetUsage->setCustomSpeeds(20, 50);
        services.internetUsage->setPolicy(TessellariumInternetUsagePolicy::automatic);
        auto applying = services.internetUsage->applyCurrentPolicyToRenterd(false);
        co_await applying;
    }
    if (services.redundancySettings) {
        // The store applies or keeps the preset and reports its own outcome.
        auto selecting = services.redundancySettings->selectPreset(TessellariumRedundancyPreset::saver);
        co_await selecting;
    }
    if (services.guidedSetup)
        services.guidedSetup->reuseCurrentSetup();
    setSeedPanelMessage(keyed("consumer.setup.result.choices-reset",
                              "Setup choices reset. Your current seed, account, credits, and protected data "
                              "were kept.")
                            .toStdString());
    returnToActionsSection();
}

void TessellariumControlWindowView::startCleanWithRecoveredSeed()
{
    if (continueSubmittedSeedRecovery())
        return;
    // Only a failed recovery offers the clean start; a dialog left open past it does nothing.
    auto* setup = controller_.services().guidedSetup;
    if (!setup || !setup->canStartCleanAfterSeedRecoveryFailure.get())
        return;
    auto* lab = controller_.services().recoveryLab;
    if (!lab)
        return;
    actionsMessage_.reset();
    startRecoveryTask(
        TessellariumRecoveryTask::startClean,
        [lab](std::stop_token token) -> QCoro::Task<void> {
            (void)co_await lab->startCleanWithRecoveredSeed(TessellariumRecoveryLabController::kStartCleanConfirmation,
                                                            token);
        },
        [this] { recoveryPanel_->finishCleanStart(); }, {}, "Setup Recovery");
}

void TessellariumControlWindowView::resetLocalDataKeepingSeed()
{
    auto* lab = controller_.services().recoveryLab;
    if (!lab)
        return;
    actionsMessage_.reset();
    // The seed-recovery coordinator's reset: it holds the computer's checks back, waits for one that
    // runs, stops a submitted recovery first and looks at the installation again afterwards. Without a
    // coordinator the Recovery Lab resets on its own.
    auto* coordinator = controller_.services().seedRecovery;
    startRecoveryTask(
        TessellariumRecoveryTask::resetLocalData,
        [lab, coordinator](std::stop_token token) -> QCoro::Task<void> {
            if (coordinator)
                co_await coordinator->resetKeepingSeed(token);
            else
                co_await lab->resetLocalStateKeepingSeed(
                    TessellariumRecoveryLabController::kResetKeepingSeedConfirmation, token);
        },
        [this] { recoveryPanel_->finishLocalStateReset(); }, {}, "Setup");
}

void TessellariumControlWindowView::setSeedPanelMessage(std::string message)
{
    seedPanelMessage_ = std::move(message);
    scheduleRefresh();
}

void TessellariumControlWindowView::startRecoveryTask(TessellariumRecoveryTask kind,
                                                      RecoveryOperation operation,
                                                      std::function<void()> onSuccess,
                                                      std::function<void()> onFailure,
                                                      std::string sourceLabel)
{
    setSeedPanelMessage(recoveryTaskStatusText(kind, TessellariumRecoveryTaskPhase::started, language()));
    // The panel shows the run where the person is: guided setup keeps its focus, so that a new account's
    // setup, once the panel closes, goes on at its step card rather than behind the actions.
    showRecoveryPanel();
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    tasks_.push_back(TaskHandle<void>::start(
        [this, kind, operation = std::move(operation), onSuccess = std::move(onSuccess),
         onFailure = std::move(onFailure),
         sourceLabel = std::move(sourceLabel)](std::stop_token token) -> QCoro::Task<void> {
            co_await runRecoveryTask(kind, operation, onSuccess, onFailure, sourceLabel, token);
        }));
}

QCoro::Task<void> TessellariumControlWindowView::runRecoveryTask(
    TessellariumRecoveryTask kind, RecoveryOperation operation, std::function<void()> onSuccess,
    std::function<void()> onFailure, std::string sourceLabel, std::stop_token token)
{
    std::exception_ptr failure;
    try {
        co_await operation(token);
    } catch (const CancellationError&) {
        // The window is going: nothing of it may be touched any more.
        if (token.stop_requested())
            co_return;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        setSeedPanelMessage(
            recoveryTaskStatusText(kind, TessellariumRecoveryTaskPhase::finished, language()));
        if (onSuccess)
            onSuccess();
        co_return;
    }
    if (onFailure)
        onFailure();
    std::string description;
    try {
        std::rethrow_exception(failure);
    } catch (const RenterdServiceError& error) {
        if (error.is(RenterdServiceError::Kind::savedSetupRestoreCancelled)) {
            setSeedPanelMessage(localizedString("consumer.recovery.result.restore-cancelled",
                                                "Restore cancelled. Your current setup stayed active.",
                                                language()));
            co_return;
        }
        description = error.what();
    } catch (const std::exception& error) {
        description = error.what();
    } catch (...) {
        description = "Unknown error.";
    }
    setSeedPanelMessage(recoveryTaskStatusText(kind, TessellariumRecoveryTaskPhase::failed, language()));
    if (controller_.services().log)
        controller_.services().log(sourceLabel, "error",
                                   recoveryTaskEnglishTitle(kind) + " failed: " + description);
}

void TessellariumControlWindowView::startNewAccount()
{
    // A seed recovery already handed off goes on, shown in its panel; a new account would take its place.
    if (continueSubmittedSeedRecovery())
        return;
    actionsMessage_.reset();
    TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.set(
        TessellariumNewAccountCreationPhase::creating);
    startRecoveryTask(
        TessellariumRecoveryTask::createNewAccount,
        [this](std::stop_token token) { return archiveCurrentSetupForNewAccount(token); },
        [this] { startNewAccountSetup(); }, [this] { markAccountCreationNeedsAttention(); }, "Setup");
}

QCoro::Task<void> TessellariumControlWindowView::archiveCurrentSetupForNewAccount(std::stop_token token)
{
    // The current setup becomes a saved setup, its seed sealed in it; nothing stored is deleted.
    auto* lab = controller_.services().recoveryLab;
    if (!lab)
        throw BackupEngineError::stageFailed("Setup", "Archiving the current setup is not available.");
    // The fresh start of the diagnostics card's archive: the new setup's daemon is started inside the
    // change and the change commits only once it has stored the new account's seed; a seed that never
    // comes puts the archived setup back, so no account is left that nobody can recover.
    TessellariumRecoveryLabArchiveOptions options;
    options.isHandRequest = true;
    (void)co_await lab->archiveLocalStateAndReset(
        TessellariumRecoveryLabResetMode::startFresh,
        TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, token, false, options);
}

void TessellariumControlWindowView::startNewAccountSetup()
{
    if (auto* setup = controller_.services().guidedSetup)
        setup->startNewSetup();
    // The archive stopped the daemon; its next start makes the new account's seed.
    controller_.startRenterdForNewAccount();
    tasks_.push_back(TaskHandle<void>::start(
        [this](std::stop_token token) -> QCoro::Task<void> { co_await waitForNewAccountSeed(token); }));
}

void TessellariumControlWindowView::markAccountCreationNeedsAttention()
{
    TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.set(
        TessellariumNewAccountCreationPhase::needsAttention);
}

void TessellariumControlWindowView::requestNewAccountSetup()
{
    // A seed recovery already handed off goes on; nothing here may take its place.
    if (auto* setup = controller_.services().guidedSetup; setup && setup->isSeedRecoverySubmitted.get())
        return;
    auto& store = TessellariumConsumerWindowStateStore::shared();
    if (store.newAccountCreationPhase.get() == TessellariumNewAccountCreationPhase::needsAttention)
        store.newAccountCreationPhase.set(TessellariumNewAccountCreationPhase::idle);
    // Nothing changes before the person confirms the question.
    store.isNewSetupConfirmationPresented.set(true);
    scheduleRefresh();
}

void TessellariumControlWindowView::chooseRecoverExisting()
{
    // The store ignores the choice under the owner freeze and while a handed-off recovery goes on.
    if (auto* setup = controller_.services().guidedSetup)
        setup->chooseStart(TessellariumGuidedSetupStore::StartChoice::recoverExisting);
    scheduleRefresh();
}

void TessellariumControlWindowView::refreshPreparationCard(
    const TessellariumZiz3OrevePreparationPresentation& preparation)
{
    preparationCard_->setVisible(preparation.isVisible);
    if (!preparation.isVisible)
        return;
    const auto* setup = controller_.services().guidedSetup;
    // Setup may go on meanwhile once a recovery was handed off or a new account is being set up.
    const bool setupCanContinue =
        setup && (setup->isSeedRecoverySubmitted.get() ||
                  setup->startChoice.get() == TessellariumGuidedSetupStore::StartChoice::newTessellarium);
    const auto card = ziz3OrevePreparationCard(preparation, setupCanContinue, language());
    const bool dark = isDarkPalette(this);
    const QColor tint = colorOfRole(activityRole_, dark);
    const QString secondary = rgba(primaryColor(dark, 0.72));
    preparationCard_->setAccessibleName(qs(card.title));
    preparationTitle_->setText(qs(card.title).toUpper());
    setStyleSheetWhenChanged(preparationTitle_, QString("color:%1;").arg(secondary));
    preparationAmount_->setText(qs(card.amount));
    setStyleSheetWhenChanged(preparationAmount_, QString("color:%1;").arg(tint.name()));
    preparationBar_->setVisible(card.barFraction.has_value());
    preparationBar_->setValue(static_cast<int>(std::lround(card.barFraction.value_or(0) * 1000)));
    preparationBar_->setAccessibleName(qs(card.title));
    setStyleSheetWhenChanged(preparationBar_,
                             QString("QProgressBar{border:none;border-radius:3px;background:%1;}"
                                     "QProgressBar::chunk{border-radius:3px;background:%2;}")
                                 .arg(rgba(primaryColor(dark, 0.12)), tint.name()));
    preparationContinuing_->setVisible(!card.barFraction.has_value());
    preparationContinuingText_->setText(qs(card.continuingText));
    preparationDetail_->setText(qs(card.detail));
    preparationDetail_->setToolTip(qs(card.detail));
    preparationDetail_->setAccessibleName(qs(card.detail));
}

QCoro::Task<void> TessellariumControlWindowView::waitForNewAccountSeed(std::stop_token token)
{
    using Phase = TessellariumNewAccountCreationPhase;
    auto& store = TessellariumConsumerWindowStateStore::shared();
    auto* setup = controller_.services().guidedSetup;
    if (!setup)
        co_return;
    const auto started = tess::now();
    while (setup->startChoice.get() == TessellariumGuidedSetupStore::StartChoice::newTessellarium &&
           !setup->isComplete.get() && store.newAccountCreationPhase.get() != Phase::idle) {
        // A seed that cannot be read is one that is not there yet.
        std::vector<std::string> words;
        if (const auto& load = controller_.services().loadCurrentSeedPhrase) {
            try {
                words = splitSeedPhraseWords(load());
            } catch (const std::exception&) {
                words.clear();
            }
        }
        if (!words.empty()) {
            if (auto* lab = controller_.services().recoveryLab)
                lab->refreshSeedAndSavedSetups();
            QStringList shown;
            for (const auto& word : words)
                shown << qs(word).toUpper();
            // The words are shown in the setup and recovery panel's current seed, held nowhere else.
            recoveryPanel_->revealCurrentSeed(shown.join(' ').toStdString());
            store.newAccountCreationPhase.set(Phase::idle);
            setSeedPanelMessage(localizedString(
                "consumer.recovery.result.new-account-created",
                "New account created. Save and verify these recovery words before continuing.", language()));
            co_return;
        }
        if (tess::now() - started >= std::chrono::seconds(30) &&
            store.newAccountCreationPhase.get() != Phase::needsAttention) {
            store.newAccountCreationPhase.set(Phase::needsAttention);
            setSeedPanelMessage(
                localizedString("consumer.recovery.result.account-creation-needs-attention",
                                "The account seed was not ready within 30 seconds. Retry or choose "
                                "Recover; no replacement setup was completed.",
                                language()));
        }
        try {
            co_await sleepFor(std::chrono::milliseconds(250), token);
        } catch (const std::exception&) {
            // A failed sleep is ignored, unless the window is going.
            if (token.stop_requested())
                co_return;
        }
    }
}

void TessellariumControlWindowView::refreshFailureReason()
{
    // The status says that something failed; this line says what, as the failure itself words it (the
    // folder that could not be read, the address another program holds), so the person can act on it.
    using Condition = TessellariumTrayStatusPresentation::Condition;
    const auto snapshot = controller_.makeTrayStatusRenderSnapshot();
    const auto* engine = controller_.services().engine;
    std::string reason;
    switch (snapshot.presentation.condition) {
    case Condition::backupIssue:
        if (engine && engine->liveState().get().lastErrorDescription)
            reason = "The last backup stopped: " + *engine->liveState().get().lastErrorDescription;
        break;
    case Condition::ziz3OreveOffline:
    case Condition::ziz3OreveIssue:
        reason = snapshot.renterdLiveState.lastErrorDescription.value_or("");
        break;
    default:
        // A daemon that ended with a reason is named whatever the status puts first (an item that has
        // no backup yet, say): nothing will upload until that reason is dealt with.
        if (!snapshot.renterdLiveState.isProcessRunning)
            reason = snapshot.renterdLiveState.lastErrorDescription.value_or("");
        // A backup that waits to retry says why it stopped.
        else if (engine && engine->liveState().get().isAutomaticBackupRetryPending &&
                 !snapshot.presentation.isOperationInProgress)
            reason = engine->liveState().get().automaticBackupRetryReason.value_or("");
        break;
    }
    if (reason.find_first_not_of(" \t\r\n") == std::string::npos)
        reason.clear();
    // Worded by the failure, in the table's words for this desktop where it names another's things.
    failureReason_->setText(reason.empty() ? QString() : text(reason));
    failureReason_->setAccessibleName(failureReason_->text());
    failureReason_->setVisible(!reason.empty());
}

std::optional<TessellariumUploadWaitPresentation> TessellariumControlWindowView::uploadWait() const
{
    auto* engine = controller_.services().engine;
    if (!engine)
        return std::nullopt;
    const auto* renterd = controller_.services().renterd;
    const RenterdLiveState daemon = renterd ? renterd->liveState.get() : RenterdLiveState{};
    return makeUploadWaitPresentation({engine->liveState().get(), engine->pendingSnapshot().state().has_value(),
                                       daemon,
                                       engine->runScheduling().firstDroppedSmallChangeObservedAt(),
                                       engine->sourceFolders().get().size(), tess::now()});
}

void TessellariumControlWindowView::runScanNow()
{
    auto* engine = controller_.services().engine;
    if (!engine)
        return;
    // The row stops a scan under way; a stop the engine refuses (nothing left to stop) changes nothing.
    if (engine->liveState().get().isScanningSources) {
        (void)engine->requestSourceScanStop();
        scheduleRefresh();
        return;
    }
    actionsMessage_.reset();
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    // The scan outlives a window closed while it runs: what it ends with reaches the window only if
    // the window is still there.
    std::weak_ptr<bool> alive = alive_;
    tasks_.push_back(TaskHandle<void>::start([this, engine, alive](std::stop_token) -> QCoro::Task<void> {
        std::optional<std::string> failure;
        // The expected interruptions (a file changed under the scan, a stop asked for, backups paused)
        // are actions in the log, anything else an error.
        std::string kind = "error";
        std::string entry;
        bool paused = false;
        try {
            co_await engine->runCustomerScan();
        } catch (const BackupEngineError& error) {
            failure = error.what();
            using Kind = BackupEngineError::Kind;
            if (error.kind() == Kind::fileChangedDuringBackup) {
                kind = "action";
                entry = error.isProtectedFolderGone()
                            ? *failure
                            : "A protected file changed during the scan. Tessellarium kept the previous "
                              "snapshot and will retry automatically.";
            } else if (error.kind() == Kind::sourceScanStopped) {
                kind = "action";
                entry = *failure;
            } else if (error.kind() == Kind::enginePaused) {
                kind = "action";
                entry = "Manual scan stopped because backup work was paused.";
                paused = true;
            } else if (engine->runScheduling().endedAsAStop(std::current_exception())) {
                kind = "action";
                entry = kManualScanStoppedByQuit;
            }
        } catch (const std::exception& error) {
            failure = error.what();
            // A run that Quit ends is stopped, not failed: the engine keeps what it had and the next
            // backup sends the rest, as the engine's own log line says.
            if (engine->runScheduling().endedAsAStop(std::current_exception())) {
                kind = "action";
                entry = kManualScanStoppedByQuit;
            }
        }
        if (!alive.lock())
            co_return;
        if (failure) {
            // What ended the scan is named under the actions (the folder that is gone, say), except a
            // pause: the state says that one (Paused, Resume), and a line of its own would outlast it,
            // "The backup engine is paused." still shown after Resume.
            if (!paused) {
                actionsMessage_ = *failure;
                scanFailureLine_ = ScanFailureLine{*failure, engine->liveState().get().lastBackupFinishedAt};
            }
            if (entry.empty())
                entry = "Manual scan failed: " + *failure;
            if (controller_.services().log)
                controller_.services().log("Control Window", kind, entry);
        }
        // The run's end, like its files, is only drawn: a window closed meanwhile shows it when opened.
        scheduleRefresh(Change::liveState);
    }));
    scheduleRefresh();
}

std::optional<std::string> TessellariumControlWindowView::accountPageAddress() const
{
    auto* renterd = controller_.services().renterd;
    if (!renterd)
        return std::nullopt;
    // The page is for the browser: only over https, never the local service's plain address.
    const auto page = [](std::string site) -> std::optional<std::string> {
        site = QString::fromStdString(site).trimmed().toStdString();
        while (site.ends_with('/'))
            site.pop_back();
        const QUrl url(QString::fromStdString(site), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty() || !url.userInfo().isEmpty() ||
            url.hasQuery() || url.hasFragment())
            return std::nullopt;
        return site + "/account/";
    };
    if (const auto site = renterd->userDefaults.string(kAccountWebsiteSettingsKey);
        site && !QString::fromStdString(*site).trimmed().isEmpty())
        return page(*site);
    try {
        // A setup whose account service is at an https address has its website there.
        if (const auto base = accountServiceBaseAddress(renterd->userDefaults);
            base && QUrl(QString::fromStdString(*base)).scheme() == "https")
            return page(*base);
    } catch (const std::exception&) {
        // An unusable service address names no website; the maker's site stands.
    }
    return page(kBuiltInAccountWebsite);
}

TessellariumAccountPresentation
TessellariumControlWindowView::accountPresentation(const RenterdLiveState& daemon) const
{
    return makeAccountPresentation(daemon, accountPageAddress());
}

void TessellariumControlWindowView::openAccountWebsite()
{
    // The popover closes first; the account page opens in the browser once the account service has
    // confirmed the status it was sent. Any refusal or failure reads as one sentence here, its cause
    // in the activity log.
    TessellariumConsumerWindowStateStore::shared().isCostDetailsPresented.set(false);
    setSeedPanelMessage(keyed("consumer.setup.result.syncing-account", "Syncing your Tessellarium account.")
                            .toStdString());
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    tasks_.push_back(TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
        const auto& services = controller_.services();
        std::optional<std::string> failure;
        try {
            if (!services.renterd)
                throw BackupEngineError::stageFailed("Account", "The account service is not available.");
            auto starting = services.renterd->accountStatus().startAccountLogin(token);
            const auto address = co_await starting;
            QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
        } catch (const CancellationError&) {
            co_return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            setSeedPanelMessage(keyed("consumer.setup.error.account-open-failed",
                                      "Tessellarium could not open the account page. Try again.")
                                    .toStdString());
            if (services.log)
                services.log("Account", "error", "Could not open Ziz3 Oreve account management: " + *failure);
        } else {
            setSeedPanelMessage(
                keyed("consumer.setup.result.account-opened", "Tessellarium account opened.").toStdString());
            if (services.log)
                services.log("Account", "action",
                             "Opened Tessellarium account management using a short-lived account session.");
        }
    }));
}

double TessellariumControlWindowView::lowerIslandReveal() const
{
    return std::clamp(lowerMotion_.value(tess::now()), 0.0, 1.0);
}

double TessellariumControlWindowView::restoreIslandReveal() const
{
    return std::clamp(restoreMotion_.value(tess::now()), 0.0, 1.0);
}

void TessellariumControlWindowView::applyIslandMotion()
{
    const auto now = tess::now();
    const double reveal = lowerIslandReveal();
    // At rest an island is drawn without the effect, which would otherwise render it through a pixmap.
    const bool lowerMoving = !lowerMotion_.isSettled(now);
    lowerFade_->setEnabled(lowerMoving || reveal < 1);
    lowerFade_->setOpacity(reveal);
    const double restoreReveal = restoreIslandReveal();
    const bool restoreMoving = !restoreMotion_.isSettled(now);
    restoreFade_->setEnabled(restoreMoving || restoreReveal < 1);
    restoreFade_->setOpacity(restoreReveal);
    // Only an island drawn in its shown state takes clicks: one still fading out lets them through to
    // the window behind it, so that a click just after "Hide controls" opens no section it is leaving.
    const auto& store = TessellariumConsumerWindowStateStore::shared();
    lowerIsland_->setAttribute(Qt::WA_TransparentForMouseEvents, !store.isLowerIslandVisuallyPresented.get());
    restoreBrowser_->setAttribute(Qt::WA_TransparentForMouseEvents,
                                  !store.isRestoreIslandVisuallyPresented.get());
    if (!lowerMoving && !restoreMoving && motionFrames_->isActive()) {
        motionFrames_->stop();
        // A restore island that has faded out leaves the layout.
        scheduleRefresh();
    }
    update();
}

QRectF TessellariumControlWindowView::statusIslandRect() const
{
    return QRectF(statusIsland_->geometry());
}

QRectF TessellariumControlWindowView::lowerIslandRect() const
{
    return QRectF(lowerIsland_->geometry());
}

void TessellariumControlWindowView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const bool dark = isDarkPalette(this);
    paintGlassSurface(painter, statusIslandRect().adjusted(0.5, 0.5, -0.5, -0.5), 28,
                      TessellariumGlassVariant::status, dark);
    if (lowerIsland_->isVisible()) {
        painter.setOpacity(lowerIslandReveal());
        paintGlassSurface(painter, lowerIslandRect().adjusted(0.5, 0.5, -0.5, -0.5), 24,
                          TessellariumGlassVariant::expansion, dark);
    }
}

// The borderless window is as tall as its layout says, and the desktop shows through wherever no
// island is drawn. An X window takes the clicks of its whole rectangle, transparent or not, so there
// the clicks on that empty glass would reach nothing beneath it (a window's title bar or close button
// at the top right of the screen): the window takes its input where its islands, the toggle and the
// notices are, and the rest of its rectangle lets clicks through to what lies beneath. It follows at
// once, not on the next turn: a click that comes after a scroll or a layout in the same turn lands
// where the islands are now.
void TessellariumControlWindowView::takeClicksOnlyOnTheIslands()
{
    auto* panel = dynamic_cast<TessellariumKeyCapableBorderlessPanel*>(window());
    if (!panel)
        return;
    QRegion drawn;
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow() && child->isVisible())
            drawn += QRect(child->mapTo(panel, QPoint(0, 0)), child->size());
    // What the scroll area shows of the view, and the lane of its thumb while the content scrolls.
    if (auto* viewport = parentWidget(); viewport && viewport != panel) {
        drawn &= QRect(viewport->mapTo(panel, QPoint(0, 0)), viewport->size());
        if (auto* scroll = qobject_cast<QAbstractScrollArea*>(viewport->parentWidget());
            scroll && (height() > viewport->height() || width() > viewport->width())) {
            const QRect area(scroll->mapTo(panel, QPoint(0, 0)), scroll->size());
            constexpr int lane = 2 * kConsumerScrollThumbLane;
            drawn += QRect(area.right() + 1 - lane, area.top(), lane, area.height());
            drawn += QRect(area.left(), area.bottom() + 1 - lane, area.width(), lane);
        }
    }
    if (drawn.isEmpty())
        panel->clearMask();
    else if (panel->mask() != drawn)
        panel->setMask(drawn);
}

// The content's height changes with its layout too, after the refresh that changed its texts: the
// window follows once the layout is redone.
bool TessellariumControlWindowView::event(QEvent* event)
{
    // Scrolling moves the view in its viewport; the window's size changes its size.
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
        takeClicksOnlyOnTheIslands();
    // A window closed under the pointer sends the control there no leave: the help it gave goes with
    // the window, so the window does not open again with help for a control the pointer has left.
    if (event->type() == QEvent::Hide && help_.identifier())
        setHelp(*help_.identifier(), {}, false);
    if (event->type() == QEvent::Show && refreshWhenShown_)
        refresh();
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest && pages_ && recoveryPanel_)
        fitWindowToContent();
    return handled;
}

// The room is the viewport's width less the margins and the column of controls: the view itself may be
// wider than the viewport while the island still asks for more than that room.
void TessellariumControlWindowView::fitRestoreIslandToTheRoom()
{
    QWidget* host = parentWidget();
    if (host && host != roomHost_) {
        if (roomHost_)
            roomHost_->removeEventFilter(this);
        roomHost_ = host;
        host->installEventFilter(this);
    }
    const int available = host ? host->width() : width();
    const QMargins margins = layout()->contentsMargins();
    restoreBrowser_->fitToRoom(available - margins.left() - margins.right() - layout()->spacing() -
                               statusIsland_->maximumWidth());
}

// A page that scrolls lays its content out by itself, without the view's layout: once it has, the
// window follows as it does the view's own layout.
bool TessellariumControlWindowView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && roomHost_ && watched == roomHost_) {
        fitRestoreIslandToTheRoom();
        takeClicksOnlyOnTheIslands();
    }
    if (watched->parent() == this && (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                                      event->type() == QEvent::Show || event->type() == QEvent::Hide))
        takeClicksOnlyOnTheIslands();
    // The cost details are a transient popover: a click anywhere else in the window, or Escape, dismisses
    // them (the click still goes where it was aimed). The chip's own click toggles them, so it is left
    // to the chip. A press is judged by where it is, since one that a child ignores reaches its parents.
    if (watchesCostDetailsDismissal_ && costDetails_->isVisible() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress)) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == window()) {
            if (event->type() == QEvent::MouseButtonPress) {
                const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
                const auto under = [at](const QWidget* area) {
                    return area->rect().contains(area->mapFromGlobal(at));
                };
                if (!under(costDetails_) && !under(costChip_))
                    TessellariumConsumerWindowStateStore::shared().isCostDetailsPresented.set(false);
            } else if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
                TessellariumConsumerWindowStateStore::shared().isCostDetailsPresented.set(false);
                return true;
            }
        }
    }
    if (event->type() == QEvent::LayoutRequest && ((sourcesScroll_ && watched == sourcesScroll_->widget()) ||
                                                   (actionsScroll_ && watched == actionsScroll_->widget())))
        QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
    return QWidget::eventFilter(watched, event);
}

void TessellariumControlWindowView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        scheduleRefresh();
    QWidget::changeEvent(event);
}

} // namespace tess
