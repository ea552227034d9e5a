/*
 * Builds a widget with two sections, one showing the Install Lab's live state and one with buttons
 * that act on it, and keeps both in step with the controller. A published state change and a new
 * archive source both end in refresh(), which reads the whole state again and rewrites dials,
 * labels and button states. Two buttons start coroutines whose handles are kept in tasks_; the
 * other three open a folder through open(). The state callback captures the panel, so the
 * destructor cancels the subscription before the members go.
 */
#include "app/windows/TessellariumInstallLabPanel.h"

#include "app/diagnostics/TessellariumLabCardPresentation.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "core/TessellariumActivityLogEntry.h"
#include "core/runtime/Cancellation.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>

namespace tess {

namespace {

QString installLabText(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

TessellariumInstallLabPanel::TessellariumInstallLabPanel(TessellariumInstallLabController& installLab,
                                                         std::function<TessellariumLanguage()> language,
                                                         Log log, std::function<void(const QUrl&)> openUrl,
                                                         QWidget* parent)
    : QWidget(parent), installLab_(installLab), language_(std::move(language)), log_(std::move(log)),
      openUrl_(std::move(openUrl))
{
    setAccessibleName(text("Install Lab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    auto* liveSection =
        new TessellariumDiagnosticsSurface(TessellariumDiagnosticsSurface::Kind::section, this);
    auto* live = new QVBoxLayout(liveSection);
    live->setContentsMargins(16, 16, 16, 16);
    live->setSpacing(14);
    // Lays out the heading row both sections share. The title serves twice, as the visible heading
    // and as the section's accessible name, so the two cannot differ.
    const auto sectionHeader = [this](QWidget* section, QVBoxLayout* into, const char* title,
                                      const char* hint) {
        auto* row = new QHBoxLayout;
        auto* heading = makeDiagnosticsText(section, 13, QFont::DemiBold);
        heading->setText(text(title));
        row->addWidget(heading);
        row->addStretch(1);
        row->addWidget(makeDiagnosticsHint(text(hint), section));
        into->addLayout(row);
        section->setAccessibleName(text(title));
    };
    sectionHeader(
        liveSection, live, "Live View",
        "Shows whether the canonical app is installed, whether extensions are embedded/enabled, and which "
        "macOS permission panes still need human review.");
    dials_ = std::make_unique<TessellariumDiagnosticsDialGrid>(liveSection, 98, 6);
    live->addWidget(dials_->widget());
    details_ = new QLabel(liveSection);
    extensions_ = new QLabel(liveSection);
    // Selectable by mouse, so that a path or an error can be copied out of either label.
    for (auto* label : {details_, extensions_}) {
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setContentsMargins(12, 12, 12, 12);
        live->addWidget(label);
    }
    column->addWidget(liveSection);

    auto* controlSection =
        new TessellariumDiagnosticsSurface(TessellariumDiagnosticsSurface::Kind::section, this);
    auto* controls = new QVBoxLayout(controlSection);
    controls->setContentsMargins(16, 16, 16, 16);
    controls->setSpacing(14);
    sectionHeader(
        controlSection, controls, "Install / Uninstall Controls",
        "Use install to register extensions and open permission panes. Use uninstall only for diagnostics; "
        "it archives local state and disables integrations without deleting the app bundle.");
    progress_ = makeDiagnosticsText(controlSection, 12);
    controls->addWidget(progress_);
    column->addWidget(controlSection);
    auto* buttons = new TessellariumDiagnosticsAdaptiveGrid(210, 12, controlSection);
    prepare_ = new QPushButton(text("Prepare / Register App"), this);
    prepare_->setAccessibleName(prepare_->text());
    connect(prepare_, &QPushButton::clicked, this, [this] { prepareInstallation(); });
    auto* access = new QPushButton(text("Open Full Disk Access"), this);
    access->setAccessibleName(access->text());
    connect(access, &QPushButton::clicked, this, [this] {
        // The parent is opened, since the folder itself is the one that cannot be read: for
        // /home/a/Docs the desktop gets /home/a. When no such folder is found the click does
        // nothing.
        if (const auto folder = installLab_.firstUnreadableProtectedFolder())
            open(QUrl::fromLocalFile(installLabText(folder->parent_path().string())));
    });
    auto* login = new QPushButton(text("Open Login Items"), this);
    login->setAccessibleName(login->text());
    connect(login, &QPushButton::clicked, this, [this] {
        // Opens the folder that holds the autostart entry, not the entry itself.
        open(QUrl::fromLocalFile(installLabText(installLab_.launchAtLoginEntry().parent_path().string())));
    });
    auto* show = new QPushButton(text("Show Installed App"), this);
    show->setAccessibleName(show->text());
    connect(show, &QPushButton::clicked, this, [this] {
        // The path is read at the click, not when the button is made, so it follows later states.
        // A program at /opt/x/app opens /opt/x; an empty path opens nothing.
        const std::filesystem::path program(installLab_.liveState.get().appPath);
        if (!program.empty())
            open(QUrl::fromLocalFile(installLabText(program.parent_path().string())));
    });
    disable_ = new QPushButton(text("Archive + Disable Install"), this);
    disable_->setAccessibleName(disable_->text());
    connect(disable_, &QPushButton::clicked, this, [this] { archiveAndDisableInstall(); });
    for (auto* button : {prepare_, access, login, show, disable_})
        buttons->addItem(button);
    controls->addWidget(buttons);
    auto* note = new QLabel(
        text("Install can register the app and extensions, but macOS permissions still require "
             "human approval in System Settings. Uninstall disables integrations and archives local "
             "seed/metadata; it never permanently deletes the wallet seed, renterd DB, backup "
             "metadata, Zira metadata, remote objects, or the app bundle."),
        controlSection);
    note->setWordWrap(true);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    controls->addWidget(note);
    // Subscribing has to wait until the dials, labels and buttons exist, because refresh() uses
    // them without null checks. The direct call after it fills them even if no state is published
    // for a while.
    subscription_ = installLab_.liveState.subscribe([this](const auto&) { refresh(); });
    refresh();
}

// Cancelled first, so that no state change calls refresh() while the task handles are being
// dropped.
TessellariumInstallLabPanel::~TessellariumInstallLabPanel()
{
    subscription_.cancel();
    tasks_.clear();
}

// The language is asked for on each call, so a change shows at the next refresh(); without a
// callback the system default is used. Headings and button words are set once, in the constructor.
QString TessellariumInstallLabPanel::text(const char* english) const
{
    // A composed error (a stage's failure and its cause, a path inside) is read as the window reads its own.
    return diagnosticsText(english, language_ ? language_()
                                              : TessellariumLanguage(TessellariumLanguage::systemDefault));
}

// A given callback replaces the desktop's own opening; the two are never both used.
void TessellariumInstallLabPanel::open(const QUrl& url) const
{
    if (openUrl_)
        openUrl_(url);
    else
        QDesktopServices::openUrl(url);
}

// Runs each time the panel is shown. Whatever state the check publishes reaches the labels through
// the subscription.
void TessellariumInstallLabPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    installLab_.checkMacAccessNow();
}

// Refreshes at once, so the new source counts without waiting for a state change. An empty
// function is allowed and means no archive path from there.
void TessellariumInstallLabPanel::setRecoveryLabLatestArchivePath(
    std::function<std::optional<std::string>()> path)
{
    recoveryLabLatestArchivePath_ = std::move(path);
    refresh();
}

void TessellariumInstallLabPanel::prepareInstallation()
{
    // Handles of finished runs are dropped before a new one is added, so the list does not grow
    // with every click.
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    // The task works on the controller pointer and its own copy of the log callback, so its body
    // touches no member of the panel.
    tasks_.push_back(
        TaskHandle<void>::start([lab = &installLab_, log = log_](std::stop_token) -> QCoro::Task<void> {
            try {
                co_await lab->prepareInstallation();
            } catch (const std::exception& error) {
                if (log)
                    log("Install Lab", "error", std::string("Prepare install failed: ") + error.what());
            }
        }));
}

void TessellariumInstallLabPanel::archiveAndDisableInstall()
{
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    tasks_.push_back(
        TaskHandle<void>::start([lab = &installLab_, log = log_](std::stop_token) -> QCoro::Task<void> {
            try {
                // A cancelled run is caught ahead of the general handler, so it ends without an
                // error line in the log.
                co_await lab->archiveAndDisableInstall(
                    TessellariumInstallLabController::kUninstallConfirmation, false, std::nullopt, true);
            } catch (const CancellationError&) {
            } catch (const std::exception& error) {
                // A refusal before the run began leaves no other trace: the controller logs only a run
                // that failed once under way.
                if (log)
                    log("Install Lab", "error", std::string("Archive and disable failed: ") + error.what());
            }
        }));
}

void TessellariumInstallLabPanel::refresh()
{
    // One copy of the state serves the whole pass, so the dials, the lines and the buttons all
    // describe the same moment.
    const auto state = installLab_.liveState.get();
    const auto card = TessellariumInstallLabCardPresentation::make(
        state, recoveryLabLatestArchivePath_ ? recoveryLabLatestArchivePath_() : std::nullopt);
    dials_->set(card.dials,
                language_ ? language_() : TessellariumLanguage(TessellariumLanguage::systemDefault));
    progress_->setVisible(card.showsProgress);
    progress_->setText(text(state.statusDescription.c_str()));
    QStringList lines;
    // The Install Lab's own sentences go through the table too: it words them for this desktop.
    lines << text("Status") + ": " + text(state.statusDescription.c_str());
    lines << text("App path") + ": " + installLabText(state.appPath);
    lines << text("Permissions") + ": " + text(state.permissionStatus.c_str());
    // Picked by position: the archive must stay the fourth of the card's details, and the card
    // must have at least four.
    const auto& latest = card.details[3];
    lines << text("Latest safe archive") + ": " + text(latest.value.c_str());
    // The line is left out until a check has been made; "Unknown" stands in when the time gives no
    // text.
    if (state.lastCheckedAt)
        lines << text("Checked") + ": " +
                     installLabText(diagnosticsTimestampText(state.lastCheckedAt).value_or("Unknown"));
    if (state.lastErrorDescription)
        lines << text("Last error") + ": " + text(state.lastErrorDescription->c_str());
    details_->setText(lines.join('\n'));
    details_->setAccessibleName(details_->text());
    QStringList rows;
    // An enabled extension reads "● Name — status", a disabled one starts with "○". The three
    // values go in with one arg() call, so a "%2" inside a name is not taken for a placeholder.
    for (const auto& extension : state.extensionStates)
        rows << QString("%1 %2 — %3")
                    .arg(extension.isEnabled ? QStringLiteral("\u25CF") : QStringLiteral("\u25CB"),
                         text(extension.name.c_str()), text(extension.statusDescription.c_str()));
    extensions_->setText(rows.join('\n'));
    extensions_->setAccessibleName(extensions_->text());
    // Both long actions follow the same flag, so neither can be clicked while the card rules them
    // out. The three buttons that open folders stay enabled.
    prepare_->setEnabled(card.canRunLongActions);
    disable_->setEnabled(card.canRunLongActions);
}

} // namespace tess
