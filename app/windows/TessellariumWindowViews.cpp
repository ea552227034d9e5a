#include "app/windows/TessellariumWindowViews.h"

#include "app/TessellariumAppController.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "core/TessellariumActivityLogStore.h"
#include "platform/EventLoop.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tess {

namespace {
QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

QLabel* wrappedLabel(QWidget* parent, int pointSize = 0, bool bold = false)
{
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    QFont font = label->font();
    if (pointSize > 0)
        font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    return label;
}
} // namespace

TessellariumControlWindowView::TessellariumControlWindowView(TessellariumAppController& controller,
                                                             QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    const auto layout = controller_.consumerWindowFrame();
    auto* column = new QVBoxLayout(this);
    // The main island's column: 13 points in from the top-right, 342 points wide.
    const int left =
        static_cast<int>(layout.windowWidth - layout.islandSpacing - layout.mainIslandWidth) + 18;
    column->setContentsMargins(left, 30, 31, 30);
    column->setSpacing(10);
    title_ = wrappedLabel(this, 18, true);
    title_->setText("Tessellarium");
    status_ = wrappedLabel(this, 11, true);
    daemon_ = wrappedLabel(this);
    setup_ = wrappedLabel(this);
    newAccount_ = new QPushButton("Create a new Tessellarium", this);
    diagnostics_ = new QPushButton("Diagnostics", this);
    // The restore layout fills the screen: this is the way back to the compact window.
    closeRestore_ = new QPushButton("Close restore browser", this);
    closeRestore_->setObjectName("CloseRestoreBrowser");
    column->addWidget(title_);
    column->addWidget(status_);
    column->addWidget(daemon_);
    column->addSpacing(12);
    column->addWidget(setup_);
    column->addWidget(newAccount_);
    column->addStretch(1);
    column->addWidget(closeRestore_);
    column->addWidget(diagnostics_);
    connect(closeRestore_, &QPushButton::clicked, this, [this] { controller_.closeRestoreBrowserWindow(); });
    connect(newAccount_, &QPushButton::clicked, this, [this] {
        controller_.services().guidedSetup->chooseStart(
            TessellariumGuidedSetupStore::StartChoice::newTessellarium);
        controller_.startRenterdForNewAccount();
        refresh();
    });
    connect(diagnostics_, &QPushButton::clicked, this, [this] { controller_.showDiagnosticsWindow(); });
    const auto again = [this](const auto&) { refresh(); };
    subscriptions_.push_back(
        std::make_unique<Subscription>(controller_.services().renterd->liveState.subscribe(again)));
    subscriptions_.push_back(
        std::make_unique<Subscription>(controller_.services().recoveryLab->liveState.subscribe(again)));
    subscriptions_.push_back(
        std::make_unique<Subscription>(controller_.services().guidedSetup->startChoice.subscribe(again)));
    subscriptions_.push_back(
        std::make_unique<Subscription>(TessellariumAppearanceStateStore::shared().revision.subscribe(again)));
    subscriptions_.push_back(std::make_unique<Subscription>(
        TessellariumConsumerWindowStateStore::shared().isRestoreIslandLayoutMounted.subscribe(again)));
    refresh();
}

TessellariumControlWindowView::~TessellariumControlWindowView() = default;

void TessellariumControlWindowView::refresh()
{
    const auto snapshot = controller_.makeTrayStatusRenderSnapshot();
    const auto activity = controller_.makeConsumerActivityPresentation(snapshot.presentation);
    status_->setText(qt(activity.statusLine()));
    std::string daemon = snapshot.renterdLiveState.currentOperationDescription;
    if (snapshot.renterdLiveState.lastErrorDescription)
        daemon += "\n" + *snapshot.renterdLiveState.lastErrorDescription;
    QString layers;
    for (const auto& layer : snapshot.iconLayers)
        layers += "\n" + qt(layer.meaning);
    daemon_->setText(qt(daemon) + layers);
    const auto& setup = *controller_.services().guidedSetup;
    const auto& lab = controller_.services().recoveryLab->liveState.get();
    const bool offersNewAccount =
        !setup.isComplete.get() && lab.didFinishActiveSeedLookup && !lab.activeSeedExists &&
        setup.startChoice.get() != TessellariumGuidedSetupStore::StartChoice::newTessellarium;
    setup_->setText(
        setup.isComplete.get() ? QString()
        : offersNewAccount
            ? "Guided setup: start a new Tessellarium with a new wallet seed. Recovering an existing "
              "seed is not available yet."
            : "Guided setup: the rest of setup is not available yet.");
    newAccount_->setVisible(offersNewAccount);
    closeRestore_->setVisible(TessellariumConsumerWindowStateStore::shared().isRestoreIslandLayoutMounted.get());
    if (const auto& notice = controller_.systemTrayNotice())
        setup_->setText(setup_->text().isEmpty() ? qt(*notice) : qt(*notice) + "\n\n" + setup_->text());
    update();
}

void TessellariumControlWindowView::paintEvent(QPaintEvent*)
{
    const auto layout = controller_.consumerWindowFrame();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = controller_.isDarkAppearance();
    const QColor island = dark ? QColor(28, 30, 34, 242) : QColor(248, 248, 250, 245);
    const QColor edge = dark ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 28);
    const double right = width() - layout.islandSpacing;
    QRectF main(right - layout.mainIslandWidth, layout.islandSpacing, layout.mainIslandWidth,
                height() - 2 * layout.islandSpacing);
    QPainterPath path;
    path.addRoundedRect(main, 22, 22);
    painter.fillPath(path, island);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(path);
    if (layout.isRestoreLayout && layout.restoreIslandWidth > 0) {
        QRectF restore(main.left() - layout.islandSpacing - layout.restoreIslandWidth, layout.islandSpacing,
                       layout.restoreIslandWidth, height() - layout.outerPadding);
        QPainterPath restorePath;
        restorePath.addRoundedRect(restore, 22, 22);
        painter.fillPath(restorePath, island);
        painter.drawPath(restorePath);
    }
    // The top of the main island moves the window.
    painter.setPen(
        QPen(dark ? QColor(255, 255, 255, 60) : QColor(0, 0, 0, 50), 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(main.center().x() - 18, main.top() + 9),
                     QPointF(main.center().x() + 18, main.top() + 9));
    const QColor text = dark ? QColor(236, 236, 240) : QColor(24, 24, 28);
    for (auto* label : {title_, status_, daemon_, setup_}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, text);
        label->setPalette(palette);
    }
}

TessellariumDiagnosticsWindowView::TessellariumDiagnosticsWindowView(TessellariumAppController& controller,
                                                                     QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    auto* column = new QVBoxLayout(this);
    daemon_ = wrappedLabel(this);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText("Search the activity log");
    log_ = new QPlainTextEdit(this);
    log_->setReadOnly(true);
    auto* demo = new QPushButton("Open design demo", this);
    auto* restore = new QPushButton("Open restore browser", this);
    column->addWidget(daemon_);
    column->addWidget(search_);
    column->addWidget(log_, 1);
    column->addWidget(restore);
    column->addWidget(demo);
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(demo, &QPushButton::clicked, this, [this] { controller_.showDesignDemoWindow(); });
    connect(restore, &QPushButton::clicked, this, [this] { controller_.showRestoreBrowserWindow(); });
    // The window follows the log and the daemon as they change, not only when the search changes.
    subscriptions_.push_back(std::make_unique<Subscription>(
        TessellariumActivityLogStore::shared().subscribeToEntries([this](const auto&) { scheduleRefresh(); })));
    subscriptions_.push_back(std::make_unique<Subscription>(
        controller_.services().renterd->liveState.subscribe([this](const auto&) { scheduleRefresh(); })));
    refresh();
}

TessellariumDiagnosticsWindowView::~TessellariumDiagnosticsWindowView() = default;

void TessellariumDiagnosticsWindowView::scheduleRefresh()
{
    if (isRefreshScheduled_.exchange(true))
        return;
    eventloop::postToMainThread([view = QPointer<TessellariumDiagnosticsWindowView>(this)] {
        if (!view)
            return;
        view->isRefreshScheduled_ = false;
        view->refresh();
    });
}

void TessellariumDiagnosticsWindowView::refresh()
{
    const auto& state = controller_.services().renterd->liveState.get();
    daemon_->setText(QString("Storage daemon: %1%2")
                         .arg(qt(state.currentOperationDescription))
                         .arg(state.isProcessRunning ? " (running)" : ""));
    const auto needle = search_->text();
    QStringList lines;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries()) {
        const auto line = qt(entry.exportLine());
        if (needle.isEmpty() || line.contains(needle, Qt::CaseInsensitive))
            lines << line;
    }
    log_->setPlainText(lines.join('\n'));
}

TessellariumCustomerMessageWindowView::TessellariumCustomerMessageWindowView(QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    auto* kind = new QComboBox(this);
    kind->addItems({"Feedback", "Bug report"});
    auto* email = new QLineEdit(this);
    email->setPlaceholderText("Reply e-mail");
    auto* description = new QPlainTextEdit(this);
    auto* note = wrappedLabel(this);
    note->setText("Sending messages is not available yet.");
    auto* send = new QPushButton("Send", this);
    send->setEnabled(false);
    column->addWidget(kind);
    column->addWidget(email);
    column->addWidget(description, 1);
    column->addWidget(note);
    column->addWidget(send);
}

TessellariumDesignDemoView::TessellariumDesignDemoView(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    auto* label = wrappedLabel(this, 16, true);
    label->setText("Noir Signal");
    auto* note = wrappedLabel(this);
    note->setText("A static design prototype; its content comes with the design demo.");
    column->addWidget(label);
    column->addWidget(note);
    column->addStretch(1);
}

} // namespace tess
