#include "app/windows/TessellariumMacAccessChecklistView.h"

#include "app/presentation/TessellariumTrayStatusRenderSnapshot.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumAppServices.h"
#include "app/windows/TessellariumWindowViewHost.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "core/runtime/Sleep.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>

namespace tess {

namespace {

QString checklistText(const std::string& text)
{
    return QString::fromStdString(text);
}

constexpr const char* kLogSource = "Mac setup";

} // namespace

QString macAccessIconGlyph(TessellariumMacAccessIcon icon)
{
    switch (icon) {
    case TessellariumMacAccessIcon::ready:
        return QStringLiteral("\u2714");
    case TessellariumMacAccessIcon::notReady:
        return QStringLiteral("\u25CC");
    case TessellariumMacAccessIcon::optionalMissing:
        return QStringLiteral("\u2139");
    }
    return QStringLiteral("\u2022");
}

TessellariumMacAccessChecklistView::TessellariumMacAccessChecklistView(
    TessellariumMacAccessChecklistServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services))
{
    setAccessibleName(checklistText(localizedText({"consumer.setup.step-title.mac-access", "Mac access"})));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(6);
    layout->addLayout(rows_);

    auto* recheckRow = new QHBoxLayout;
    recheckRow->setSpacing(7);
    count_ = new QLabel(this);
    QFont mono = count_->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily("monospace");
    mono.setWeight(QFont::Black);
    count_->setFont(mono);
    recheckRow->addWidget(count_);
    recheckRow->addStretch(1);
    recheck_ = new TessellariumFittedButton(this);
    connect(recheck_, &QPushButton::clicked, this,
            [this] { startViewTask([this] { return recheckMacAccess(); }); });
    recheckRow->addWidget(recheck_);
    layout->addLayout(recheckRow);

    messageLabel_ = new QLabel(this);
    messageLabel_->setWordWrap(true);
    messageLabel_->setAccessibleDescription("Computer access result");
    layout->addWidget(messageLabel_);

    if (services_.installLab)
        liveStateSubscription_ =
            services_.installLab->liveState.subscribe([this](const auto&) { rebuild(); });
    rebuild();
}

TessellariumMacAccessChecklistView::~TessellariumMacAccessChecklistView()
{
    *alive_ = false;
    liveStateSubscription_.cancel();
    autoRecheck_.cancel();
    viewTasks_.clear();
}

std::string TessellariumMacAccessChecklistView::localizedText(const TessellariumLocalizableText& text) const
{
    return localize(text, services_.language ? services_.language()
                                             : TessellariumLanguage(TessellariumLanguage::systemDefault));
}

void TessellariumMacAccessChecklistView::setMacAccessMessage(std::optional<std::string> message)
{
    message_ = std::move(message);
    rebuild();
}

void TessellariumMacAccessChecklistView::write(const TessellariumLocalizableText& sentence)
{
    setMacAccessMessage(localizedText(sentence));
}

void TessellariumMacAccessChecklistView::open(const QUrl& url) const
{
    if (!url.isValid() || url.isEmpty())
        return;
    if (services_.openUrl)
        services_.openUrl(url);
    else
        QDesktopServices::openUrl(url);
}

void TessellariumMacAccessChecklistView::log(const std::string& kind, const std::string& message) const
{
    if (services_.log)
        services_.log(kLogSource, kind, message);
}

void TessellariumMacAccessChecklistView::rebuild()
{
    const auto state =
        services_.installLab ? services_.installLab->liveState.get() : TessellariumInstallLabLiveState{};
    const auto checklist = macAccessChecklist(state);
    const auto language =
        services_.language ? services_.language() : TessellariumLanguage(TessellariumLanguage::systemDefault);

    while (auto* item = rows_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // A row may be rebuilt from its own button's click: it goes once that click has returned.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    for (const auto& row : checklist.rows) {
        auto* rowWidget = new QWidget(this);
        auto* line = new QHBoxLayout(rowWidget);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(7);
        auto* icon = new QLabel(rowWidget);
        icon->setFixedWidth(16);
        switch (row.icon) {
        case TessellariumMacAccessIcon::ready:
            icon->setText(macAccessIconGlyph(row.icon));
            icon->setAccessibleName("Ready");
            break;
        case TessellariumMacAccessIcon::notReady:
            icon->setText(macAccessIconGlyph(row.icon));
            icon->setStyleSheet("color: #d4a017;");
            icon->setAccessibleName("Not ready");
            break;
        case TessellariumMacAccessIcon::optionalMissing:
            icon->setText(macAccessIconGlyph(row.icon));
            icon->setAccessibleName("Recommended");
            break;
        }
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto title = localizedText(row.title);
        if (row.isOptional)
            title = macAccessOptionalTitle(title, language);
        auto* titleLabel = new QLabel(checklistText(title).toUpper(), rowWidget);
        QFont heavy = titleLabel->font();
        heavy.setWeight(QFont::Black);
        titleLabel->setFont(heavy);
        auto* detailLabel = new QLabel(checklistText(localizedText(row.detail)), rowWidget);
        detailLabel->setToolTip(detailLabel->text());
        detailLabel->setAccessibleName(detailLabel->text());
        texts->addWidget(titleLabel);
        texts->addWidget(detailLabel);
        line->addLayout(texts, 1);
        if (row.action) {
            auto* button =
                new TessellariumFittedButton(checklistText(localizedText(row.actionTitle)), rowWidget);
            button->setAccessibleName(button->text());
            button->setToolTip(checklistText(localizedText(row.actionHelp)));
            const auto action = *row.action;
            connect(button, &QPushButton::clicked, this, [this, action] {
                switch (action) {
                case TessellariumMacAccessAction::showInstalledApp:
                    showInstalledApp();
                    break;
                case TessellariumMacAccessAction::enableLoginItem:
                    enableLoginItem();
                    break;
                case TessellariumMacAccessAction::openReadAccessSettings:
                    openReadAccessSettings();
                    break;
                case TessellariumMacAccessAction::setUpOrReopenFileManagerIntegration:
                    setUpOrReopenFileManagerIntegration();
                    break;
                }
            });
            line->addWidget(button);
        }
        rowWidget->setAccessibleName(checklistText(title));
        rowWidget->setAccessibleDescription(detailLabel->text());
        rows_->addWidget(rowWidget);
    }

    count_->setText(checklistText(macAccessRequiredCountText(checklist.completedCount, language)));
    count_->setAccessibleName(count_->text());
    count_->setStyleSheet(checklist.isComplete ? "color: palette(highlight);" : "");
    recheck_->setText(checklistText(localizedText(macaccess::recheck)));
    recheck_->setAccessibleName(recheck_->text());
    recheck_->setToolTip(checklistText(localizedText(macaccess::recheckHelp)));
    recheck_->setEnabled(checklist.recheckEnabled);
    messageLabel_->setVisible(message_.has_value());
    messageLabel_->setText(message_ ? checklistText(*message_) : QString());
    messageLabel_->setToolTip(messageLabel_->text());
    messageLabel_->setAccessibleName(messageLabel_->text());
    // At most two lines.
    messageLabel_->setMaximumHeight(messageLabel_->fontMetrics().lineSpacing() * 2 + 2);
}

// ---------------------------------------------------------------------------------------------------

void TessellariumMacAccessChecklistView::startViewTask(std::function<QCoro::Task<void>()> body)
{
    std::erase_if(viewTasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    viewTasks_.push_back(TaskHandle<void>::start(
        [body = std::move(body)](std::stop_token) -> QCoro::Task<void> { co_await body(); }));
}

void TessellariumMacAccessChecklistView::showInstalledApp()
{
    if (!services_.installLab)
        return;
    const auto program = std::filesystem::path(services_.installLab->liveState.get().appPath);
    if (program.empty())
        return;
    open(QUrl::fromLocalFile(checklistText(program.parent_path().string())));
}

void TessellariumMacAccessChecklistView::enableLoginItem()
{
    if (!services_.installLab)
        return;
    try {
        services_.installLab->ensureMacIntegrationChangeAllowed(std::nullopt);
        services_.installLab->enableLaunchAtLogin();
    } catch (const std::exception& error) {
        write(macaccess::loginUpdateFailed);
        log("error", std::string("Consumer Login Items setup failed: ") + error.what());
        return;
    }
    if (services_.installLab->liveState.get().launchAtLoginEnabled) {
        write(macaccess::loginEnabled);
        return;
    }
    write(macaccess::loginApprovalNeeded);
    // The entry was switched off in the session's start-up settings: its folder is where to turn it on.
    open(QUrl::fromLocalFile(
        checklistText(services_.installLab->launchAtLoginEntry().parent_path().string())));
}

void TessellariumMacAccessChecklistView::openReadAccessSettings()
{
    if (!services_.installLab)
        return;
    // No settings page grants read access here: the folder that cannot be read is shown instead.
    if (const auto folder = services_.installLab->firstUnreadableProtectedFolder())
        open(QUrl::fromLocalFile(checklistText(folder->parent_path().string())));
}

void TessellariumMacAccessChecklistView::setUpOrReopenFileManagerIntegration()
{
    if (services_.installLab && macAccessNeedsReopen(services_.installLab->liveState.get())) {
        if (services_.reopenFromInstallFolder)
            services_.reopenFromInstallFolder();
        return;
    }
    startFileManagerPreparation();
}

void TessellariumMacAccessChecklistView::startFileManagerPreparation()
{
    write(macaccess::preparingFinder);
    startViewTask([this] { return prepareFileManagerFeatures(); });
}

QCoro::Task<bool> TessellariumMacAccessChecklistView::prepareAndRecheck(TessellariumLocalizableText failed,
                                                                        std::string logPrefix)
{
    if (!services_.installLab)
        co_return false;
    auto alive = alive_;
    std::optional<std::string> failure;
    try {
        co_await services_.installLab->prepareInstallation();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!*alive)
        co_return false;
    if (failure) {
        write(failed);
        log("error", logPrefix + *failure);
        co_return false;
    }
    co_await services_.installLab->refreshLiveState();
    co_return *alive;
}

QCoro::Task<void> TessellariumMacAccessChecklistView::prepareFileManagerFeatures()
{
    if (!co_await prepareAndRecheck(macaccess::finderSetupFailed, "Consumer Finder setup failed: "))
        co_return;
    if (fileManagerIntegrationReady(services_.installLab->liveState.get())) {
        write(macaccess::finderReady);
        co_return;
    }
    // The on-demand file system comes from the system's packages: no settings page to open. What to do
    // depends on whether its helper is missing or its device is closed to this account.
    write(onDemandDeviceBlocked(services_.installLab->liveState.get()) ? macaccess::onDemandDeviceBlocked
                                                                       : macaccess::finderApprovalNeeded);
}

QCoro::Task<void> TessellariumMacAccessChecklistView::prepareMacSetup()
{
    if (!co_await prepareAndRecheck(macaccess::prepareFailed, "Consumer Mac setup preparation failed: "))
        co_return;
    const auto state = services_.installLab->liveState.get();
    if (state.completedAccessCheckCount() == 4)
        write(state.fullDiskAccessGranted ? macaccess::readyWithFullAccess
                                          : macaccess::readyFullAccessRecommended);
    else
        write(macaccess::approvalNeeded);
}

QCoro::Task<void> TessellariumMacAccessChecklistView::recheckMacAccess()
{
    co_await refreshMacAccessState(true);
}

QCoro::Task<void> TessellariumMacAccessChecklistView::refreshMacAccessState(bool reportReadiness)
{
    if (!services_.installLab)
        co_return;
    auto alive = alive_;
    co_await services_.installLab->refreshLiveState();
    if (!*alive)
        co_return;
    const auto state = services_.installLab->liveState.get();
    if (reportReadiness && state.completedAccessCheckCount() == 4)
        write(state.fullDiskAccessGranted ? macaccess::readyWithFullAccess
                                          : macaccess::readyFullAccessOptional);
}

QCoro::Task<void> TessellariumMacAccessChecklistView::autoRecheckMacAccess(std::stop_token token)
{
    using namespace std::chrono_literals;
    for (;;) {
        if (token.stop_requested())
            co_return;
        if (services_.isAccessStepCurrent && !services_.isAccessStepCurrent())
            co_return;
        try {
            co_await sleepFor(5s, token);
        } catch (const std::exception&) {
            co_return;
        }
        if (token.stop_requested())
            co_return;
        co_await services_.installLab->refreshLiveState();
    }
}

void TessellariumMacAccessChecklistView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    startViewTask([this] { return recheckMacAccess(); });
    if (services_.installLab && !isAutoRecheckRunning())
        autoRecheck_ =
            TaskHandle<void>::start([this](std::stop_token token) { return autoRecheckMacAccess(token); });
}

void TessellariumMacAccessChecklistView::hideEvent(QHideEvent* event)
{
    autoRecheck_.cancel();
    QWidget::hideEvent(event);
}

std::unique_ptr<TessellariumMacAccessChecklistView>
makeMacAccessChecklistView(TessellariumMacAccessChecklistServices services, QWidget* parent)
{
    return std::make_unique<TessellariumMacAccessChecklistView>(std::move(services), parent);
}

TessellariumMacAccessChecklistServices macAccessChecklistServices(const TessellariumAppServices& services,
                                                                  std::function<void()> reopen)
{
    TessellariumMacAccessChecklistServices checklist;
    checklist.installLab = services.installLab;
    checklist.language = [store = services.language] {
        return store ? store->selection().get() : TessellariumLanguage(TessellariumLanguage::systemDefault);
    };
    checklist.isAccessStepCurrent = [setup = services.guidedSetup] {
        return setup && !setup->isComplete.get() &&
               setup->currentStep.get() == TessellariumGuidedSetupStep::macAccess;
    };
    checklist.reopenFromInstallFolder = std::move(reopen);
    checklist.openUrl = services.openUrl;
    checklist.log = services.log;
    return checklist;
}

TessellariumComputerAccess computerAccessOverInstallLab(const TessellariumAppServices& services,
                                                        std::function<void()> reopen)
{
    TessellariumComputerAccess access;
    auto* lab = services.installLab;
    if (!lab)
        return access;
    access.summary = [lab] {
        const auto& state = lab->liveState.get();
        return TessellariumComputerAccessSummary{state.completedAccessCheckCount(), state.fullDiskAccessGranted,
                                                 state.isRunning};
    };
    // The checklist on screen prepares with its own outcome sentences under it; without one, the Install
    // Lab prepares and its failure is the step's to tell. Plain forwarding lambdas: a coroutine lambda's
    // captures die with the lambda, before its task ends.
    auto shown = std::make_shared<QPointer<TessellariumMacAccessChecklistView>>();
    access.prepare = [lab, shown](std::stop_token) {
        return *shown ? (*shown)->prepareMacSetup() : lab->prepareInstallation();
    };
    access.recheck = [lab](std::stop_token) { return lab->refreshLiveState(); };
    access.makeChecklist = [checklist = macAccessChecklistServices(services, std::move(reopen)),
                            shown](QWidget* parent) {
        auto view = makeMacAccessChecklistView(checklist, parent);
        *shown = view.get();
        return static_cast<QWidget*>(view.release());
    };
    return access;
}

TessellariumMacAccessChecklistServices macAccessChecklistServices(TessellariumWindowViewHost& controller)
{
    return macAccessChecklistServices(controller.services(),
                                      [&controller] { controller.relaunchToRefreshFinderFeatures(); });
}

} // namespace tess
