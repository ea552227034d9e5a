/*
 * Builds the diagnostics view, which follows the daemon, the activity log and the optional engine
 * and labs, along with two small static views. In diagnostics, change notices go through
 * scheduleRefresh, which merges bursts into one posted refresh(), and that rewrites the readouts
 * from the current state. Buttons act on the services directly; the two long actions run as
 * coroutines that hold the view weakly, store their outcome in it and redraw. The daemon service
 * must be present, while a missing engine or lab just leaves its controls out.
 */
#include "app/windows/TessellariumWindowViews.h"
#include "app/windows/TessellariumAppServices.h"
#include "app/presentation/TessellariumTrayStatusRenderSnapshot.h"
#include "app/windows/TessellariumWindowViewHost.h"
#include "app/windows/TessellariumInstallLabPanel.h"
#include "core/TessellariumLanguageStore.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tess {

namespace {
QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// A size of 0 keeps the inherited font size, but the weight is set either way, so an inherited
// bold is lost unless asked for.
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

// Order counts here: the widgets are built first, then the signals and subscriptions are
// connected, and refresh() runs last because it writes to those widgets without testing most of
// them.
TessellariumDiagnosticsWindowView::TessellariumDiagnosticsWindowView(TessellariumWindowViewHost& controller,
                                                                     QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    // A screen too small for the window's controls scrolls them.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("DiagnosticsScrollArea");
    scroll->setFrameShape(QFrame::NoFrame);
    // The body grows with the window and scrolls only once the viewport is smaller than its
    // minimum size.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    body->setObjectName("DiagnosticsContent");
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(body);
    daemon_ = wrappedLabel(body);
    readouts_ = wrappedLabel(body);
    readouts_->setAccessibleName("Storage daemon readouts");
    startDaemon_ = new QPushButton("Start renterd", body);
    startDaemon_->setAccessibleName("Start renterd");
    stopDaemon_ = new QPushButton("Stop renterd", body);
    stopDaemon_->setAccessibleName("Stop renterd");
    search_ = new QLineEdit(body);
    search_->setPlaceholderText("Search the activity log");
    log_ = new QPlainTextEdit(body);
    log_->setReadOnly(true);
    auto* demo = new QPushButton("Open design demo", body);
    auto* restore = new QPushButton("Open restore browser", body);
    column->addWidget(daemon_);
    column->addWidget(readouts_);
    column->addWidget(startDaemon_);
    column->addWidget(stopDaemon_);
    column->addWidget(search_);
    // The log alone has a stretch factor, so it takes the spare height.
    column->addWidget(log_, 1);
    column->addWidget(restore);
    column->addWidget(demo);
    addBackupEngineActions(*column);
    // The panel gets a function instead of a fixed language, so a later change of selection is
    // seen the next time it asks. Without a language store it follows the system default.
    if (auto* installLab = controller_.services().installLab)
        column->addWidget(new TessellariumInstallLabPanel(
            *installLab,
            [language = controller_.services().language] {
                return language ? language->selection().get()
                                : TessellariumLanguage(TessellariumLanguage::systemDefault);
            },
            controller_.services().log, {}, body));
    // The label and button exist only when there is a lab, which is why refresh() tests the label
    // as well as the service before writing the status.
    if (auto* lab = controller_.services().recoveryLab) {
        recoveryLab_ = wrappedLabel(body);
        recoveryLab_->setAccessibleName("Recovery Lab status");
        dryRun_ = new QPushButton("Run Seed Recovery Dry Run", body);
        dryRun_->setAccessibleName("Run Seed Recovery Dry Run");
        column->addWidget(recoveryLab_);
        column->addWidget(dryRun_);
        connect(dryRun_, &QPushButton::clicked, this, [this] { runSeedRecoveryDryRun(); });
        subscriptions_.push_back(
            std::make_unique<Subscription>(lab->liveState.subscribe([this](const auto&) { scheduleRefresh(); })));
    }
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(startDaemon_, &QPushButton::clicked, this, [this] { startDaemonManually(); });
    connect(stopDaemon_, &QPushButton::clicked, this, [this] { stopDaemonManually(); });
    connect(demo, &QPushButton::clicked, this, [this] { controller_.showDesignDemoWindow(); });
    connect(restore, &QPushButton::clicked, this, [this] { controller_.showRestoreBrowserWindow(); });
    // The window follows the log and the daemon as they change, not only when the search changes.
    subscriptions_.push_back(std::make_unique<Subscription>(
        TessellariumActivityLogStore::shared().subscribeToEntries([this](const auto&) { scheduleRefresh(); })));
    subscriptions_.push_back(std::make_unique<Subscription>(
        controller_.services().renterd->liveState.subscribe([this](const auto&) { scheduleRefresh(); })));
    // Fills the window at once, so it does not open blank while waiting for a first change.
    refresh();
}

TessellariumDiagnosticsWindowView::~TessellariumDiagnosticsWindowView() = default;

// Appends the engine's status and two actions to the caller's column, and their place in the
// window follows from when the constructor calls this. Without an engine nothing is built or
// subscribed, and refreshBackupEngineActions returns early for the same reason.
void TessellariumDiagnosticsWindowView::addBackupEngineActions(QVBoxLayout& column)
{
    auto* engine = controller_.services().engine;
    if (!engine)
        return;
    // `this` is only the first parent; adding the widgets to the column moves them under the
    // scrolled body.
    engineStatus_ = wrappedLabel(this);
    engineStatus_->setAccessibleName("Backup engine status");
    saveSources_ = new QPushButton("Save", this);
    saveSources_->setAccessibleName("Save source folders");
    publishNow_ = new QPushButton("Publish Pending Snapshot Now", this);
    publishNow_->setAccessibleName("Publish Pending Snapshot Now");
    column.addWidget(engineStatus_);
    column.addWidget(saveSources_);
    column.addWidget(publishNow_);
    connect(saveSources_, &QPushButton::clicked, this, [this, engine] {
        // Asked again at the click, because the button's enabled state dates from the last refresh
        // and may lag behind the engine.
        if (!engine->canSaveSourceConfiguration())
            return;
        // Dropping the old publication outcome lets the status line show the engine's own error or
        // activity for this save.
        publicationOutcome_.reset();
        engine->saveSourceFoldersFromEditor();
        scheduleRefresh();
    });
    connect(publishNow_, &QPushButton::clicked, this, [this] { publishPendingSnapshotNow(); });
    // Whether the actions may run follows the engine's state and the operation gate.
    subscriptions_.push_back(
        std::make_unique<Subscription>(engine->liveState().subscribe([this](const auto&) { scheduleRefresh(); })));
    subscriptions_.push_back(
        std::make_unique<Subscription>(engine->sourceFolders().subscribe([this](const auto&) { scheduleRefresh(); })));
    subscriptions_.push_back(std::make_unique<Subscription>(
        engine->runsEnvironment()->operationGate().subscribe([this](const auto&) { scheduleRefresh(); })));
}

// The status takes the first text available: the outcome of a publication started here, then the
// engine's last error, then its current activity. A stored outcome therefore hides a newer engine
// error until it is reset or replaced.
void TessellariumDiagnosticsWindowView::refreshBackupEngineActions()
{
    auto* engine = controller_.services().engine;
    if (!engine || !publishNow_)
        return;
    saveSources_->setEnabled(engine->canSaveSourceConfiguration());
    publishNow_->setEnabled(engine->canPublishPendingSnapshotNow());
    const auto& state = engine->liveState().get();
    // The outcome of the last publication asked for here stays in view until another action.
    engineStatus_->setText(QString("Backup engine: %1")
                               .arg(qt(publicationOutcome_.value_or(
                                   state.lastErrorDescription.value_or(state.activityDescription)))));
}

// Starts the publication and returns at once; the result arrives later on the status line. The
// task holds the engine by plain pointer, so the engine must outlive it, while the view may close
// before it ends.
void TessellariumDiagnosticsWindowView::publishPendingSnapshotNow()
{
    auto* engine = controller_.services().engine;
    if (!engine || !engine->canPublishPendingSnapshotNow())
        return;
    // Disabled straight away, so a second click cannot slip in before the engine's state reports
    // the work.
    publishNow_->setEnabled(false);
    // Finished handles are dropped here, or the list would grow with each publication; those still
    // running stay held.
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    tasks_.push_back(TaskHandle<void>::start(
        [engine, view = QPointer<TessellariumDiagnosticsWindowView>(this)](std::stop_token) -> QCoro::Task<void> {
            std::string outcome;
            try {
                auto publishing = engine->publishPendingSnapshotNow();
                const auto summary = co_await std::move(publishing);
                outcome = "Published the pending snapshot " + summary.manifestKey + ".";
            } catch (...) {
                // The engine recorded the failure; the card shows what it says.
                outcome = "Publishing the pending snapshot failed: " + localizedDescription(std::current_exception());
            }
            // The window may have been destroyed during the wait. The weak pointer is then null,
            // and the outcome is dropped because there is nowhere to show it.
            if (!view)
                co_return;
            // The outcome is stored first because the refresh reads it. That refresh also asks the
            // engine whether publishing is possible again, instead of simply enabling the button.
            view->publicationOutcome_ = outcome;
            view->refreshBackupEngineActions();
        }));
}

// One run at a time: a valid handle that is not finished turns the call away. The task passes its
// stop token to the lab, so a stop request can reach the run. A report with generation 7 and 3
// manifests reads "validated generation 7 with 3 retained manifest(s)".
void TessellariumDiagnosticsWindowView::runSeedRecoveryDryRun()
{
    auto* lab = controller_.services().recoveryLab;
    if (!lab || (dryRunTask_.isValid() && !dryRunTask_.isFinished()))
        return;
    // Stays disabled for the whole run; the task enables it again after showing either a report or
    // an error, if the view still exists.
    dryRun_->setEnabled(false);
    dryRunTask_ = TaskHandle<void>::start(
        [lab, view = QPointer<TessellariumDiagnosticsWindowView>(this)](std::stop_token token) -> QCoro::Task<void> {
            std::string shown;
            try {
                auto running = lab->runSeedRecoveryDryRunFromArchive(token);
                const auto report = co_await std::move(running);
                shown = "Seed recovery dry run validated generation " + std::to_string(report.generation) + " with " +
                        std::to_string(report.manifestCount) + " retained manifest(s).";
            } catch (const std::exception& error) {
                shown = std::string("Seed recovery dry run failed: ") + error.what();
            }
            if (!view)
                co_return;
            view->dryRun_->setEnabled(true);
            // Kept in a member instead of written to the label, since refresh() rebuilds that
            // label from the lab's status and would wipe a text set directly.
            view->dryRunOutcome_ = qt(shown);
            view->refresh();
        });
}

void TessellariumDiagnosticsWindowView::startDaemonManually()
{
    auto* renterd = controller_.services().renterd;
    // A person's start: it lifts the suppression a stop from here left, and the start gating still
    // decides whether anything runs.
    if (renterd->canStartRenterdManually())
        renterd->startRenterdIfAllowed(true, false, false);
    // Runs even when the start was not permitted, so a button left enabled by stale state is
    // corrected within the click.
    refresh();
}

void TessellariumDiagnosticsWindowView::stopDaemonManually()
{
    auto* renterd = controller_.services().renterd;
    // The stop keeps automatic starts off until a person starts the daemon again.
    if (renterd->canStopRenterdManually())
        renterd->startDiagnosticsStopTask();
    // Called directly and not scheduled, so both daemon buttons reflect the state right after the
    // request. The stop may still be under way at this point.
    refresh();
}

// Keys arrive here when the focused child has not used them. Escape closes only without modifiers,
// so Shift+Escape passes on. Ctrl+W is listed besides the platform's own close shortcut, which may
// be a different key.
void TessellariumDiagnosticsWindowView::keyPressEvent(QKeyEvent* event)
{
    const bool closes = (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) ||
                        event->matches(QKeySequence::Close) ||
                        (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier);
    if (!closes) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Accepting stops the key from travelling on to a parent. window() is the top-level window
    // around this view, so the whole window closes, not just the widget.
    event->accept();
    window()->close();
}

// The exchange returns the earlier flag, so only the first notice of a burst posts work: fifty log
// entries arriving before the loop runs cost one refresh. The posted call holds the view weakly,
// because it may run after the window is gone.
void TessellariumDiagnosticsWindowView::scheduleRefresh()
{
    if (isRefreshScheduled_.exchange(true))
        return;
    eventloop::postToMainThread([view = QPointer<TessellariumDiagnosticsWindowView>(this)] {
        if (!view)
            return;
        // Cleared before the refresh, so a change that arrives while it runs posts another one.
        // Clearing it afterwards could lose that change.
        view->isRefreshScheduled_ = false;
        view->refresh();
    });
}

// Rewrites the readouts, the buttons and the log in one pass, and also runs on each edit of the
// search text. It touches widgets, so it belongs on the main thread; change notices must use
// scheduleRefresh.
void TessellariumDiagnosticsWindowView::refresh()
{
    // Every readout from one copy of the daemon's state, never from fields read at different moments.
    const auto state = controller_.services().renterd->liveState.get();
    // Starts as the unavailable text, so that case has nothing to do, and the pointer is set
    // whatever the condition.
    const char* connection = "unavailable";
    switch (state.daemonConnectionCondition()) {
    case RenterdDaemonConnectionCondition::connected:
        connection = "connected";
        break;
    case RenterdDaemonConnectionCondition::failed:
        connection = "failed";
        break;
    case RenterdDaemonConnectionCondition::unavailable:
        break;
    }
    startDaemon_->setEnabled(controller_.services().renterd->canStartRenterdManually());
    stopDaemon_->setEnabled(controller_.services().renterd->canStopRenterdManually());
    daemon_->setText(QString("Storage daemon: %1%2")
                         .arg(qt(state.currentOperationDescription))
                         .arg(state.isProcessRunning ? " (running)" : ""));
    // The upload speed is computed against the time of this call, so the figure moves when a
    // refresh runs, not by itself as time passes.
    readouts_->setText(
        QString("Connection: %1\nUpload speed: %2\nStorage utilization: %3\nNext prune: %4\nSpend audit: %5\n"
                "Prune audit: %6\nContract period: %7\nRenew window: %8")
            .arg(connection)
            .arg(qt(state.uploadSpeedText(tess::now())))
            .arg(qt(state.storageUtilizationText()))
            .arg(qt(state.nextPruneText()))
            .arg(qt(state.spendAuditText()))
            .arg(qt(state.pruneAuditText()))
            .arg(qt(formatBlockCount(state.contractPeriodBlocks)))
            .arg(qt(formatBlockCount(state.renewWindowBlocks))));
    // The search runs over the same export line that is displayed, ignoring case, so "prune" also
    // finds "Prune". An empty search keeps all entries.
    const auto needle = search_->text();
    QStringList lines;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries()) {
        const auto line = qt(entry.exportLine());
        if (needle.isEmpty() || line.contains(needle, Qt::CaseInsensitive))
            lines << line;
    }
    // The whole text is replaced, which also resets the cursor and any selection in the log.
    log_->setPlainText(lines.join('\n'));
    refreshBackupEngineActions();
    // The last dry run's outcome goes on a second line under the live status, so later status
    // changes do not push it out.
    if (auto* lab = controller_.services().recoveryLab; lab && recoveryLab_)
        recoveryLab_->setText("Recovery Lab: " + qt(lab->liveState.get().statusDescription) +
                              (dryRunOutcome_.isEmpty() ? QString() : "\n" + dryRunOutcome_));
}

TessellariumCustomerMessageWindowView::TessellariumCustomerMessageWindowView(QWidget* parent)
    : QWidget(parent)
{
    // The widgets are held by no member; Qt's parent ownership deletes them with the view.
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
    // The message field takes the spare height, and the other rows keep their natural size.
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
    // The trailing stretch takes the leftover height and keeps both labels at the top.
    column->addStretch(1);
}

} // namespace tess
