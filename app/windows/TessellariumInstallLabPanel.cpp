#include "app/windows/TessellariumInstallLabPanel.h"

#include "app/setup/TessellariumInstallLabController.h"
#include "core/TessellariumActivityLogEntry.h"
#include "core/TessellariumConsumerMainCopy.h"

#include <QDesktopServices>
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
    auto* title = new QLabel(text("Install Lab"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    dials_ = new QLabel(this);
    details_ = new QLabel(this);
    extensions_ = new QLabel(this);
    for (auto* label : {dials_, details_, extensions_}) {
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(label);
    }
    prepare_ = new QPushButton(text("Prepare / Register App"), this);
    prepare_->setAccessibleName(prepare_->text());
    connect(prepare_, &QPushButton::clicked, this, [this] { prepareInstallation(); });
    auto* access = new QPushButton(text("Open Full Disk Access"), this);
    access->setAccessibleName(access->text());
    connect(access, &QPushButton::clicked, this, [this] {
        if (const auto folder = installLab_.firstUnreadableProtectedFolder())
            open(QUrl::fromLocalFile(installLabText(folder->parent_path().string())));
    });
    auto* login = new QPushButton(text("Open Login Items"), this);
    login->setAccessibleName(login->text());
    connect(login, &QPushButton::clicked, this, [this] {
        open(QUrl::fromLocalFile(installLabText(installLab_.launchAtLoginEntry().parent_path().string())));
    });
    auto* show = new QPushButton(text("Show Installed App"), this);
    show->setAccessibleName(show->text());
    connect(show, &QPushButton::clicked, this, [this] {
        const std::filesystem::path program(installLab_.liveState.get().appPath);
        if (!program.empty())
            open(QUrl::fromLocalFile(installLabText(program.parent_path().string())));
    });
    disable_ = new QPushButton(text("Archive + Disable Install"), this);
    disable_->setAccessibleName(disable_->text());
    connect(disable_, &QPushButton::clicked, this, [this] { archiveAndDisableInstall(); });
    for (auto* button : {prepare_, access, login, show, disable_})
        column->addWidget(button);
    auto* note =
        new QLabel(text("Install can register the app and extensions, but macOS permissions still require "
                        "human approval in System Settings."),
                   this);
    note->setWordWrap(true);
    column->addWidget(note);
    subscription_ = installLab_.liveState.subscribe([this](const auto&) { refresh(); });
    refresh();
}

TessellariumInstallLabPanel::~TessellariumInstallLabPanel()
{
    subscription_.cancel();
    tasks_.clear();
}

QString TessellariumInstallLabPanel::text(const char* english) const
{
    return installLabText(
        localizedString(english, english,
                        language_ ? language_() : TessellariumLanguage(TessellariumLanguage::systemDefault)));
}

void TessellariumInstallLabPanel::open(const QUrl& url) const
{
    if (openUrl_)
        openUrl_(url);
    else
        QDesktopServices::openUrl(url);
}

void TessellariumInstallLabPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    installLab_.checkMacAccessNow();
}

void TessellariumInstallLabPanel::prepareInstallation()
{
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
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
    tasks_.push_back(TaskHandle<void>::start([lab = &installLab_](std::stop_token) -> QCoro::Task<void> {
        try {
            co_await lab->archiveAndDisableInstall(TessellariumInstallLabController::kUninstallConfirmation, false,
                                                   std::nullopt, true);
        } catch (const std::exception&) {
            // The live state and the activity log say what failed.
        }
    }));
}

void TessellariumInstallLabPanel::refresh()
{
    const auto state = installLab_.liveState.get();
    int enabled = 0;
    for (const auto& extension : state.extensionStates)
        enabled += extension.isEnabled ? 1 : 0;
    const auto yes = [this](bool value) { return value ? text("Yes") : text("No"); };
    dials_->setText(
        QString("%1: %2 · %3: %4 · %5: %6 · %7: %8/%9 · %10: %11 · %12: %13")
            .arg(text("Lab"), state.isRunning ? text("Run") : text("Idle"), text("App"),
                 yes(state.appInstalled), text("Canonical"), yes(state.runningFromCanonicalApp),
                 text("Extensions"))
            .arg(enabled)
            .arg(state.extensionStates.size())
            .arg(text("Services"), installLabText(state.servicesStatus), text("Provider"),
                 installLabText(state.fileProviderStatus.empty() ? "Unknown" : state.fileProviderStatus)));
    dials_->setAccessibleName(dials_->text());
    QStringList lines;
    // The Install Lab's own sentences go through the table too: it words them for this desktop.
    lines << text("Status") + ": " + text(state.statusDescription.c_str());
    lines << text("App path") + ": " + installLabText(state.appPath);
    lines << text("Permissions") + ": " + text(state.permissionStatus.c_str());
    lines << text("Latest safe archive") + ": " +
                 (state.latestArchivePath ? installLabText(*state.latestArchivePath)
                                          : text("No install/uninstall archive yet"));
    if (state.lastCheckedAt)
        lines << text("Checked") + ": " + installLabText(formatActivityLogTimestamp(*state.lastCheckedAt));
    if (state.lastErrorDescription)
        lines << text("Last error") + ": " + installLabText(*state.lastErrorDescription);
    details_->setText(lines.join('\n'));
    details_->setAccessibleName(details_->text());
    QStringList rows;
    for (const auto& extension : state.extensionStates)
        rows << QString("%1 %2 — %3")
                    .arg(extension.isEnabled ? QStringLiteral("\u25CF") : QStringLiteral("\u25CB"),
                         text(extension.name.c_str()), text(extension.statusDescription.c_str()));
    extensions_->setText(rows.join('\n'));
    extensions_->setAccessibleName(extensions_->text());
    prepare_->setEnabled(!state.isRunning);
    disable_->setEnabled(!state.isRunning);
}

} // namespace tess
