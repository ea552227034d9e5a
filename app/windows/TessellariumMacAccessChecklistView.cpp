/*
 * Shows the Install Lab's live state as access rows with a count, a Recheck button and a message
 * line, and carries out what the row buttons ask. State arrives through the subscription and goes
 * through macAccessChecklist() into rebuild(), which lays the rows again only when they or the
 * language changed. Clicks go the other way: they call the controller, and write() stores the
 * outcome in message_ and rebuilds. Tasks can outlast a wait in which the view is destroyed, so
 * their later steps are guarded by alive_ or a stop token. The closing functions connect the view
 * to the application's services.
 */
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

// A check mark for ready, a dotted circle for not ready, an information sign for an optional item
// that is missing. The bullet after the switch is reached only by a value outside these three;
// with no default case, a compiler can warn when an icon is added and not handled.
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
    // The first rows are made before Recheck, so that Tab reaches their buttons before it.
    shownRowsLanguage_ =
        services_.language ? services_.language() : TessellariumLanguage(TessellariumLanguage::systemDefault);
    // Without an Install Lab a default state is used, so the rows still appear.
    shownRows_ = macAccessChecklist(services_.installLab ? services_.installLab->liveState.get()
                                                         : TessellariumInstallLabLiveState{})
                     .rows;
    // What is shown was recorded just above, so the rebuild() at the end of the constructor leaves
    // these rows alone unless something changed in between.
    showRows(*shownRows_, shownRowsLanguage_);

    auto* recheckRow = new QHBoxLayout;
    recheckRow->setSpacing(7);
    count_ = new QLabel(this);
    QFont mono = count_->font();
    // The hint lets Qt choose another fixed-width font where no family is called "monospace".
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily("monospace");
    mono.setWeight(QFont::Black);
    count_->setFont(mono);
    recheckRow->addWidget(count_);
    recheckRow->addStretch(1);
    recheck_ = new TessellariumFittedButton(this);
    // The recheck is a coroutine, so the click hands it to startViewTask(), which keeps its handle
    // while it runs.
    connect(recheck_, &QPushButton::clicked, this,
            [this] { startViewTask([this] { return recheckMacAccess(); }); });
    recheckRow->addWidget(recheck_);
    layout->addLayout(recheckRow);

    messageLabel_ = new QLabel(this);
    messageLabel_->setWordWrap(true);
    messageLabel_->setAccessibleDescription("Computer access result");
    layout->addWidget(messageLabel_);

    // Comes after the count, the button and the message label are made, since rebuild() writes to
    // all three without null checks.
    if (services_.installLab)
        liveStateSubscription_ =
            services_.installLab->liveState.subscribe([this](const auto&) { rebuild(); });
    rebuild();
}

// The flag turns false before anything else: a coroutine that took its own copy sees this when it
// resumes and returns before it touches a member. Only then are the subscription, the repeated
// check and the view's tasks ended.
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

// An empty message hides the line. The text is stored already worded, so a later change of
// language leaves it as it was written until the next message.
void TessellariumMacAccessChecklistView::setMacAccessMessage(std::optional<std::string> message)
{
    message_ = std::move(message);
    rebuild();
}

void TessellariumMacAccessChecklistView::write(const TessellariumLocalizableText& sentence)
{
    setMacAccessMessage(localizedText(sentence));
}

// An invalid or empty address is dropped here, so neither the callback nor the desktop is handed
// one.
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

// Brings everything on screen in line with the current state, language and message. It only
// overwrites, so it can be called again with nothing changed.
void TessellariumMacAccessChecklistView::rebuild()
{
    const auto state =
        services_.installLab ? services_.installLab->liveState.get() : TessellariumInstallLabLiveState{};
    const auto checklist = macAccessChecklist(state);
    const auto language =
        services_.language ? services_.language() : TessellariumLanguage(TessellariumLanguage::systemDefault);

    // The rows are left alone while nothing of them changed, as after most of the rechecks every five
    // seconds.
    if (!shownRows_ || *shownRows_ != checklist.rows || shownRowsLanguage_ != language) {
        shownRows_ = checklist.rows;
        shownRowsLanguage_ = language;
        showRows(checklist.rows, language);
    }

    count_->setText(checklistText(macAccessRequiredCountText(checklist.completedCount, language)));
    count_->setAccessibleName(count_->text());
    // The empty style sheet takes the highlight colour away again when a complete checklist falls
    // back to incomplete.
    count_->setStyleSheet(checklist.isComplete ? "color: palette(highlight);" : "");
    recheck_->setText(checklistText(localizedText(macaccess::recheck)));
    recheck_->setAccessibleName(recheck_->text());
    recheck_->setToolTip(checklistText(localizedText(macaccess::recheckHelp)));
    recheck_->setEnabled(checklist.recheckEnabled);
    // A hidden label takes no room in the layout, so no gap is left when there is nothing to say.
    messageLabel_->setVisible(message_.has_value());
    messageLabel_->setText(message_ ? checklistText(*message_) : QString());
    messageLabel_->setToolTip(messageLabel_->text());
    messageLabel_->setAccessibleName(messageLabel_->text());
    // At most two lines.
    messageLabel_->setMaximumHeight(messageLabel_->fontMetrics().lineSpacing() * 2 + 2);
}

// Works in two passes: the first makes the widgets still lacking, the second writes the rows into
// them. Widgets are never removed, only hidden, so the number made is the longest list seen so
// far.
void TessellariumMacAccessChecklistView::showRows(const std::vector<TessellariumMacAccessRow>& rows,
                                                  TessellariumLanguage language)
{
    // The rows are made once, before Recheck, so that Tab reaches their buttons before it; later states
    // change them in place. A button that a row no longer offers is hidden, which hands the keyboard on
    // to the next control below it, as Qt does for any control that goes while it holds the keyboard.
    while (shownRowWidgets_.size() < rows.size()) {
        // Each widget has a Qt parent that deletes it; RowWidgets only holds plain pointers to
        // them.
        RowWidgets made;
        made.row = new QWidget(this);
        auto* line = new QHBoxLayout(made.row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(7);
        made.icon = new QLabel(made.row);
        made.icon->setFixedWidth(16);
        line->addWidget(made.icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        made.title = new QLabel(made.row);
        QFont heavy = made.title->font();
        heavy.setWeight(QFont::Black);
        made.title->setFont(heavy);
        made.detail = new QLabel(made.row);
        // A row's detail says what the row needs: where the row cannot hold it on one line (a longer
        // language's), it goes on a second line rather than end in "…".
        made.detail->setProperty("tessBreaksBeforeCut", true);
        texts->addWidget(made.title);
        texts->addWidget(made.detail);
        // The stretch gives the texts the spare width, which keeps the button at the end of the
        // row.
        line->addLayout(texts, 1);
        made.button = new TessellariumFittedButton(made.row);
        // Taken before the row is added, so the first row gets 0. The click handler keeps this
        // index rather than a pointer to the entry, because the index stays right even if the
        // entries move as the container grows.
        const std::size_t index = shownRowWidgets_.size();
        connect(made.button, &QPushButton::clicked, this, [this, index] {
            // The action is looked up at the click, so a button does what its row offers now, not
            // what it offered when it was made.
            if (index >= shownRowWidgets_.size() || !shownRowWidgets_[index].action)
                return;
            switch (*shownRowWidgets_[index].action) {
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
        line->addWidget(made.button);
        rows_->addWidget(made.row);
        shownRowWidgets_.push_back(made);
    }
    for (std::size_t index = 0; index < shownRowWidgets_.size(); ++index) {
        auto& shown = shownRowWidgets_[index];
        // With four row widgets and three rows, the fourth is hidden and loses its action, so its
        // handler would do nothing; when a fourth row returns, the same widget is filled and shown
        // again.
        if (index >= rows.size()) {
            shown.row->hide();
            shown.action.reset();
            continue;
        }
        const auto& row = rows[index];
        shown.icon->setText(macAccessIconGlyph(row.icon));
        switch (row.icon) {
        case TessellariumMacAccessIcon::ready:
            shown.icon->setStyleSheet(QString());
            // The glyph alone says little to a screen reader, so each icon also gets a name in
            // words.
            shown.icon->setAccessibleName("Ready");
            break;
        case TessellariumMacAccessIcon::notReady:
            shown.icon->setStyleSheet("color: #d4a017;");
            shown.icon->setAccessibleName("Not ready");
            break;
        case TessellariumMacAccessIcon::optionalMissing:
            shown.icon->setStyleSheet(QString());
            shown.icon->setAccessibleName("Recommended");
            break;
        }
        auto title = localizedText(row.title);
        if (row.isOptional)
            title = macAccessOptionalTitle(title, language);
        // Only the visible title is put in capitals; the row's accessible name, set further down,
        // keeps the title's own case.
        shown.title->setText(checklistText(title).toUpper());
        shown.detail->setText(checklistText(localizedText(row.detail)));
        // The tool tip holds the whole sentence, for a detail that does not fit its row.
        shown.detail->setToolTip(shown.detail->text());
        shown.detail->setAccessibleName(shown.detail->text());
        shown.action = row.action;
        // A row without an action keeps its button hidden and without words, so that nothing names it.
        shown.button->setVisible(row.action.has_value());
        shown.button->setText(row.action ? checklistText(localizedText(row.actionTitle)) : QString());
        shown.button->setAccessibleName(shown.button->text());
        shown.button->setToolTip(row.action ? checklistText(localizedText(row.actionHelp)) : QString());
        shown.row->setAccessibleName(checklistText(title));
        shown.row->setAccessibleDescription(shown.detail->text());
        // Undoes the hide() of an earlier, shorter list.
        shown.row->show();
    }
}

// ---------------------------------------------------------------------------------------------------

void TessellariumMacAccessChecklistView::startViewTask(std::function<QCoro::Task<void>()> body)
{
    // Finished handles go first, so repeated clicks and shows do not pile them up.
    std::erase_if(viewTasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    // The stop token is not passed on to the body, so a body that goes on using the view after a
    // wait has to look at alive_ instead.
    viewTasks_.push_back(TaskHandle<void>::start(
        [body = std::move(body)](std::stop_token) -> QCoro::Task<void> { co_await body(); }));
}

void TessellariumMacAccessChecklistView::showInstalledApp()
{
    if (!services_.installLab)
        return;
    // The folder around the program is opened, not the program: /opt/x/app gives /opt/x. An empty
    // path ends the call before that.
    const auto program = std::filesystem::path(services_.installLab->liveState.get().appPath);
    if (program.empty())
        return;
    open(QUrl::fromLocalFile(checklistText(program.parent_path().string())));
}

// Ends in one of three sentences: the update failed, the entry is on, or the entry still needs
// approval, in which case its folder is opened too.
void TessellariumMacAccessChecklistView::enableLoginItem()
{
    if (!services_.installLab)
        return;
    try {
        // The check stands before the change: when it throws, enableLaunchAtLogin() is not reached
        // and both kinds of failure share the handler below.
        services_.installLab->ensureMacIntegrationChangeAllowed(std::nullopt);
        services_.installLab->enableLaunchAtLogin();
    } catch (const std::exception& error) {
        write(macaccess::loginUpdateFailed);
        log("error", std::string("Consumer Login Items setup failed: ") + error.what());
        return;
    }
    // Returning without an exception is not yet success, so the state is read again and decides
    // which sentence is written.
    if (services_.installLab->liveState.get().launchAtLoginEnabled) {
        write(macaccess::loginEnabled);
        return;
    }
    write(macaccess::loginApprovalNeeded);
    // The entry was switched off in the session's start-up settings: its folder is where to turn it on.
    open(QUrl::fromLocalFile(
        checklistText(services_.installLab->launchAtLoginEntry().parent_path().string())));
}

// When every protected folder can be read there is nothing to show, and the click does nothing.
void TessellariumMacAccessChecklistView::openReadAccessSettings()
{
    if (!services_.installLab)
        return;
    // No settings page grants read access here: the folder that cannot be read is shown instead.
    if (const auto folder = services_.installLab->firstUnreadableProtectedFolder())
        open(QUrl::fromLocalFile(checklistText(folder->parent_path().string())));
}

// One button with two meanings: when the state asks for a reopen it relaunches through the
// callback, otherwise it starts the preparation. The first case returns even without a callback,
// so it never falls through to preparing.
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
    // Written before the task starts. The other way round, this progress sentence could cover an
    // outcome the task had already written.
    write(macaccess::preparingFinder);
    startViewTask([this] { return prepareFileManagerFeatures(); });
}

// True means that the preparation succeeded, the live state was refreshed and the view still
// exists. On false the caller must return at once, since the view may be gone; a failure has by
// then been written and logged here. The arguments are taken by value, so the coroutine owns them
// across its waits.
QCoro::Task<bool> TessellariumMacAccessChecklistView::prepareAndRecheck(TessellariumLocalizableText failed,
                                                                        std::string logPrefix)
{
    if (!services_.installLab)
        co_return false;
    // A copy of its own, because the member alive_ goes with the view.
    auto alive = alive_;
    // The error's text is carried out of the handler so that the check of the flag comes before
    // write() and log(), which both use the view.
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
    // The refresh was another wait in which the view may have been destroyed, so the flag is read
    // again rather than assumed.
    co_return *alive;
}

QCoro::Task<void> TessellariumMacAccessChecklistView::prepareFileManagerFeatures()
{
    if (!co_await prepareAndRecheck(macaccess::finderSetupFailed, "Consumer Finder setup failed: "))
        co_return;
    // The state has just been refreshed, so this judges the result of the preparation, not what
    // was known before it.
    if (fileManagerIntegrationReady(services_.installLab->liveState.get())) {
        write(macaccess::finderReady);
        co_return;
    }
    // The on-demand file system comes from the system's packages: no settings page to open. What to do
    // depends on whether its helper is missing or its device is closed to this account.
    write(onDemandDeviceBlocked(services_.installLab->liveState.get()) ? macaccess::onDemandDeviceBlocked
                                                                       : macaccess::finderApprovalNeeded);
}

// Four completed checks count as ready, and full disk access is judged apart from them: at 4 with
// access the sentence is readyWithFullAccess, at 4 without it readyFullAccessRecommended, and at 3
// approvalNeeded.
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

// Asks for the readiness sentence, unlike the repeated check, which refreshes without writing a
// message.
QCoro::Task<void> TessellariumMacAccessChecklistView::recheckMacAccess()
{
    co_await refreshMacAccessState(true);
}

// Writes only when all four checks are complete. At 3 of 4 it stays silent, and the message
// already on screen is left standing.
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

// Refreshes the live state every five seconds until a stop is requested, the access step is no
// longer the current one, or the wait throws. It uses installLab without a null check, so it may
// be started only when there is one, as showEvent() makes sure.
QCoro::Task<void> TessellariumMacAccessChecklistView::autoRecheckMacAccess(std::stop_token token)
{
    using namespace std::chrono_literals;
    for (;;) {
        if (token.stop_requested())
            co_return;
        // With no callback the step counts as current, and the loop goes on until it is stopped.
        if (services_.isAccessStepCurrent && !services_.isAccessStepCurrent())
            co_return;
        try {
            // The wait comes before the refresh because showEvent() has already started a recheck
            // of its own.
            co_await sleepFor(5s, token);
        } catch (const std::exception&) {
            co_return;
        }
        // The stop may have come during the wait, so it is looked at again before services_ is
        // used.
        if (token.stop_requested())
            co_return;
        co_await services_.installLab->refreshLiveState();
    }
}

void TessellariumMacAccessChecklistView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // This first recheck reports readiness, so a view shown with all four checks complete says so
    // without a click.
    startViewTask([this] { return recheckMacAccess(); });
    // A show event that comes while the loop is still running does not start a second one.
    if (services_.installLab && !isAutoRecheckRunning())
        autoRecheck_ =
            TaskHandle<void>::start([this](std::stop_token token) { return autoRecheckMacAccess(token); });
}

// Ends the repeated check, so a hidden view does not go on polling. Tasks started by clicks are
// not cancelled here.
void TessellariumMacAccessChecklistView::hideEvent(QHideEvent* event)
{
    autoRecheck_.cancel();
    QWidget::hideEvent(event);
}

// A view made with a parent has two owners until the pointer is released, so the pointer must be
// released or destroyed before the parent is.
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
    // Holds the store and asks it at each call, so a new choice of language is seen; without a
    // store it gives the system default.
    checklist.language = [store = services.language] {
        return store ? store->selection().get() : TessellariumLanguage(TessellariumLanguage::systemDefault);
    };
    // True only while an unfinished guided setup stands at the access step. Without a guided setup
    // this is false, which ends the repeated check on its first pass; leaving the callback unset
    // would let it run on.
    checklist.isAccessStepCurrent = [setup = services.guidedSetup] {
        return setup && !setup->isComplete.get() &&
               setup->currentStep.get() == TessellariumGuidedSetupStep::macAccess;
    };
    checklist.reopenFromInstallFolder = std::move(reopen);
    checklist.openUrl = services.openUrl;
    checklist.log = services.log;
    return checklist;
}

// Offers the same checks to a caller that knows only the four functions of the result: a summary,
// a preparation, a recheck and a way to make the checklist. Without an Install Lab the result
// comes back with none of them set by this function.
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
    // The pointer turns null by itself when the checklist is deleted, and the preparation then
    // goes straight to the Install Lab. It is shared so that this lambda sees the view that
    // makeChecklist stores later.
    access.prepare = [lab, shown](std::stop_token) {
        return *shown ? (*shown)->prepareMacSetup() : lab->prepareInstallation();
    };
    access.recheck = [lab](std::stop_token) { return lab->refreshLiveState(); };
    // Each call makes a new view from a copy of the same services, and the latest one made becomes
    // the one that prepare uses.
    access.makeChecklist = [checklist = macAccessChecklistServices(services, std::move(reopen)),
                            shown](QWidget* parent) {
        auto view = makeMacAccessChecklistView(checklist, parent);
        *shown = view.get();
        // Ownership passes to the Qt parent here; with a null parent the caller has to delete the
        // widget.
        return static_cast<QWidget*>(view.release());
    };
    return access;
}

// The callback keeps a reference to the controller, so the controller must outlive the view that
// holds these services.
TessellariumMacAccessChecklistServices macAccessChecklistServices(TessellariumWindowViewHost& controller)
{
    return macAccessChecklistServices(controller.services(),
                                      [&controller] { controller.relaunchToRefreshFinderFeatures(); });
}

} // namespace tess
