/*
 * Builds the setup and recovery panel, draws it from the current state and carries out its
 * buttons. `inputs()` gathers one snapshot from the guided setup store, the shared window state,
 * the recovery lab, the operation gate and the seed-step functions, and `refresh()` turns it into
 * texts, visibility and enablement. A press reaches a handler through the dispatcher or a direct
 * connection; the handler changes those sources, and `changed()` asks the host to draw again. Many
 * handlers first give way to a recovery already submitted. Callbacks that may arrive late hold a
 * weak pointer to `alive_` and do nothing once the panel is gone.
 */
#include "app/control-window/TessellariumSetupRecoveryPanel.h"

#include "app/control-window/TessellariumPanelKit.h"
#include "app/control-window/TessellariumSeedPanel.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "platform/EventLoop.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"
#include "renterd/seed/TessellariumProtectedSeed.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace tess {

using panelkit::qs;
using Action = TessellariumConsumerAction;
using Choice = TessellariumGuidedSetupStore::StartChoice;

namespace {

QProgressBar* smallSpinner(QWidget* parent)
{
    // A bar without a range is the platform's busy indicator.
    auto* spinner = new QProgressBar(parent);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 6);
    return spinner;
}

// A saved setup's row: a tap anywhere on it selects it when it may be selected.
class SavedSetupRow final : public QFrame {
public:
    SavedSetupRow(QWidget* parent, std::function<void()> tap) : QFrame(parent), tap_(std::move(tap)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The tap may lead to the rows being rebuilt while this handler is still running. The base
        // class call after it still has a valid object, because rebuildSavedSetupRows() removes
        // old rows with deleteLater() and does not delete them on the spot.
        if (event->button() == Qt::LeftButton && tap_)
            tap_();
        QFrame::mouseReleaseEvent(event);
    }

private:
    std::function<void()> tap_;
};

} // namespace

// This test and the two below exclude one another, since the start choice holds one value at a
// time. With no choice made yet, or while an account is being created, all three are false.
bool TessellariumSetupRecoveryPanelInputs::isRecoveringExistingAccount() const
{
    return isGuidedSetupActive() && !isCreatingAccount && startChoice == Choice::recoverExisting;
}

bool TessellariumSetupRecoveryPanelInputs::isStartingNewDuringSetup() const
{
    return isGuidedSetupActive() && !isCreatingAccount && startChoice == Choice::newTessellarium;
}

bool TessellariumSetupRecoveryPanelInputs::isReusingCurrentDuringSetup() const
{
    return isGuidedSetupActive() && !isCreatingAccount && startChoice == Choice::reuseCurrent;
}

// The entry goes away in four cases: a recovery is submitted, an account is being created, the
// current setup is being reused, or a clean start is on offer. In the last case the step row
// offers Retry and Start clean, and neither handler reads the entered words.
bool TessellariumSetupRecoveryPanelInputs::showsSeedInput() const
{
    return !isSeedRecoverySubmitted && !isCreatingAccount && !isReusingCurrentDuringSetup() &&
           !canStartCleanAfterSeedRecoveryFailure;
}

// A submitted recovery answers yes before the other conditions are looked at, so setup can still
// be acted on while that recovery keeps the lab or the gate busy. Otherwise a seed fingerprint
// must be known, the access check and the recovery lab must not be running, and the gate must be
// idle. Example: with a fingerprint and a busy gate the answer is no; the same state with a
// submitted recovery gives yes.
bool TessellariumSetupRecoveryPanelInputs::canActOnSetup() const
{
    if (isSeedRecoverySubmitted)
        return true;
    if (!activeSeedFingerprint || isInstallLabRunning)
        return false;
    return !isRecoveryLabRunning && isGateIdle;
}

bool TessellariumSetupRecoveryPanelInputs::isResetAllowed() const
{
    // The reset that keeps the seed is allowed exactly when setup may be acted on.
    return canActOnSetup();
}

// The first match wins, so the order of the tests is their priority. `incomplete` also holds while
// a failed account creation waits for an answer, which is why that case is tested before the start
// choices. Example: unfinished setup with recoverExisting chosen gives "Recover account", but once
// the recovery is submitted the first test takes over and gives "Recovery continues".
std::string setupRecoveryPanelTitle(const TessellariumSetupRecoveryPanelInputs& in,
                                    TessellariumLanguage language)
{
    const bool incomplete = !in.isGuidedSetupComplete && !in.isCreatingAccount;
    if (in.isSeedRecoverySubmitted)
        return localizedString("consumer.recovery.panel.title.continuing", "Recovery continues", language);
    if (in.isCreatingAccount)
        return localizedString("consumer.recovery.panel.title.creating-account", "Creating account",
                               language);
    if (in.accountCreationNeedsAttention)
        return localizedString("consumer.recovery.panel.title.account-creation-needs-attention",
                               "Account needs attention", language);
    if (incomplete && in.startChoice == Choice::recoverExisting)
        return localizedString("consumer.recovery.panel.title.recover-account", "Recover account", language);
    if (incomplete && in.startChoice == Choice::reuseCurrent)
        return localizedString("consumer.recovery.panel.title.ready", "Recovery ready", language);
    if (incomplete)
        return localizedString("consumer.recovery.panel.title.verify", "Verify recovery", language);
    return localizedString("consumer.recovery.panel.title.setup-and-recovery", "Setup and recovery",
                           language);
}

// Picks the heading's sentence by the first rule that applies, with the two outcomes of a failed
// recovery placed right after a submitted one. An empty result means that no rule has anything to
// say, as after a finished setup with nothing pending; refresh() then falls back to the running
// text, the host's message or the general overview.
std::optional<std::string> setupRecoveryPanelDetail(const TessellariumSetupRecoveryPanelInputs& in,
                                                    TessellariumLanguage language)
{
    const bool incomplete = !in.isGuidedSetupComplete && !in.isCreatingAccount;
    if (in.isSeedRecoverySubmitted)
        return localizedString(
            "consumer.recovery.panel.detail.restoring-automatically",
            "Tessellarium is restoring this account automatically. You can close this window.", language);
    // The sentence names two generations, so the newest one must be known as well as the one on
    // offer; 0 counts as unknown and the next rule is tried. With 12 as the newest and 9 on offer,
    // it says that 12 could not be validated yet and that 9 can be recovered now. The format uses
    // the second value twice.
    if (in.offersOlderGeneration() && in.newestUnvalidatedGeneration > 0)
        return fillFormat(
            localizedString("consumer.recovery.older-generation.detail.format",
                            "Seed recovery failed. The newest recovery checkpoint, generation %1$@, "
                            "could not be validated yet. Generation %2$@ can be recovered now, but it "
                            "lacks the snapshots backed up after it. Wait a few minutes and try "
                            "again, or choose to recover generation %2$@.",
                            language),
            {formatWholeInteger(in.newestUnvalidatedGeneration, language),
             formatWholeInteger(*in.olderGenerationOnOffer, language)});
    if (in.canStartCleanAfterSeedRecoveryFailure)
        return localizedString(
            "consumer.recovery.panel.detail.clean-start-available",
            "The seed is safe, but recovery data was unavailable. Retry or start this account clean.",
            language);
    if (in.isCreatingAccount)
        return localizedString("consumer.recovery.panel.detail.creating-account",
                               "Creating the account and recovery words can take up to 30 seconds.",
                               language);
    if (in.accountCreationNeedsAttention)
        return localizedString(
            "consumer.recovery.panel.detail.account-creation-needs-attention",
            "The seed was not ready within 30 seconds. Go back or retry; Ziz3 Oreve cannot hold "
            "setup open.",
            language);
    if (incomplete && in.startChoice == Choice::recoverExisting)
        return localizedString("consumer.recovery.panel.detail.enter-account-seed",
                               "Enter the Tessellarium seed for the account you want to recover.", language);
    if (incomplete && in.startChoice == Choice::reuseCurrent)
        return localizedString("consumer.recovery.panel.detail.current-seed-in-use",
                               "This setup already uses the current seed. No seed changes are needed.",
                               language);
    if (incomplete)
        return localizedString("consumer.recovery.panel.detail.confirm-and-save",
                               "Confirm and safely save the seed for this Tessellarium account.", language);
    return std::nullopt;
}

// Resolves the selected path against the current list and returns a copy of the entry. A path
// whose archive has left the list, or whose setup can no longer be restored, gives an empty
// result, so a selection kept in the window state from earlier cannot be acted on by mistake.
std::optional<TessellariumConsumerSeedArchiveSummary>
selectedRestorableSavedSetup(const std::vector<TessellariumConsumerSeedArchiveSummary>& setups,
                             const std::optional<std::string>& selectedPath)
{
    if (!selectedPath)
        return std::nullopt;
    for (const auto& setup : setups)
        if (setup.archivePath == *selectedPath && setup.canRestore)
            return setup;
    return std::nullopt;
}

int TessellariumSetupRecoveryPanel::heightShortOfContent() const
{
    // The `tess::` qualifier is needed: without it the name finds this method, which takes no
    // argument, instead of the free function.
    return tess::heightShortOfContent(*scroll_);
}

namespace {
// The box's full height; taller content scrolls inside it.
constexpr int kPanelBoxHeight = 312;
} // namespace

// Gives the scroll area a least height that follows its content at the present width, up to
// kPanelBoxHeight. Content that needs 200 gets 200; content that needs 500 gets 312 and scrolls
// for the rest. Without a body there is nothing to measure and the minimum is left as it is.
void TessellariumSetupRecoveryPanel::keepBoxMinimum()
{
    const auto* body = scroll_->widget();
    if (!body)
        return;
    // The viewport's width is what the wrapped labels really get, since a vertical scroll bar may
    // take part of the scroll area's own width.
    const int width = scroll_->viewport()->width();
    const int needed = body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
    // Only while it is shown: the page stack asks for the least height of all its pages.
    const int least = scroll_->isVisible() ? std::clamp(needed, 0, kPanelBoxHeight) : 0;
    // Setting a minimum height can start another layout pass, which may come back here through
    // eventFilter(). Writing it only when the value differs lets that circle end as soon as the
    // height has settled.
    if (scroll_->minimumHeight() != least)
        scroll_->setMinimumHeight(least);
}

// Measures again on the events that can change the answer: the body asks for a new layout, the
// viewport changes size and its text may wrap differently, or the scroll area is shown or hidden,
// which switches the minimum between the content's need and 0. The event itself is passed on to
// the base class and not swallowed here.
bool TessellariumSetupRecoveryPanel::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == scroll_->widget() && event->type() == QEvent::LayoutRequest) ||
        (watched == scroll_->viewport() && event->type() == QEvent::Resize) ||
        (watched == scroll_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)))
        keepBoxMinimum();
    return QWidget::eventFilter(watched, event);
}

// Builds the whole widget tree once, in the order in which it stands on screen. Afterwards
// refresh() changes texts, visibility and enablement; the options grid and the saved-setup rows
// are the parts it lays out again. The seed panel has to exist before the subscriptions at the end
// are made, because their callbacks use it.
TessellariumSetupRecoveryPanel::TessellariumSetupRecoveryPanel(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services))
{
    setObjectName("setupRecoveryPanel");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* surface = panelkit::card(this, "Setup and recovery panel");
    auto* surfaceColumn = new QVBoxLayout(surface);
    surfaceColumn->setContentsMargins(10, 9, 10, 9);
    scroll_ = new QScrollArea(surface);
    // A Tab stop of its own while it has something to scroll (its keys scroll it), named for what it
    // holds.
    scroll_->setAccessibleName("Setup and recovery");
    takesTabOnlyWhileItScrolls(scroll_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);
    scroll_->setWidget(body);
    // The panel takes the page's room and asks for none of its own, so the window's other states keep
    // their height; the window grows to show it whole where the screen has room.
    scroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    // On a screen too short for the whole window the box still keeps what its content needs, up to its
    // full height, and the window's own scroll takes over: squeezed to the room left under the islands,
    // the box showed two lines at a time.
    body->installEventFilter(this);
    scroll_->viewport()->installEventFilter(this);
    scroll_->installEventFilter(this);
    surfaceColumn->addWidget(scroll_, 1);
    outer->addWidget(surface, 1);

    // Heading row.
    auto* heading = new QHBoxLayout;
    heading->setSpacing(9);
    heading->setAlignment(Qt::AlignTop);
    // The spinner and the icon share the first place of the heading; refresh() shows one and hides
    // the other.
    spinner_ = smallSpinner(body);
    icon_ = panelkit::label(body, 11, QFont::Bold);
    icon_->setText(QString::fromUtf8("\u26B7"));
    icon_->setFixedSize(18, 18);
    heading->addWidget(spinner_);
    heading->addWidget(icon_);
    auto* headingTexts = new QVBoxLayout;
    headingTexts->setSpacing(3);
    title_ = panelkit::label(body, 9, QFont::Black);
    detail_ = panelkit::label(body, 8.8, QFont::Medium, true);
    detail_->setMinimumHeight(34);
    detail_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    headingTexts->addWidget(title_);
    headingTexts->addWidget(detail_);
    heading->addLayout(headingTexts, 1);
    cancelRestore_ =
        panelkit::actionPill(body, "cancelSavedSetupRestore", dispatcher_, Action::cancelSavedSetupRestore);
    cancelRestore_->setFixedWidth(72);
    heading->addWidget(cancelRestore_);
    column->addLayout(heading);
    languageSlot_ = new QVBoxLayout;
    languageSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(languageSlot_);
    preparationSlot_ = new QVBoxLayout;
    preparationSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(preparationSlot_);

    // The seed panel: the current seed and the entry.
    TessellariumSeedPanel::Services seedServices;
    seedServices.language = services_.language;
    seedServices.loadCurrentSeedPhrase = services_.loadCurrentSeedPhrase;
    seedServices.log = services_.log;
    seedServices.setup = services_.setup;
    // The message and change functions are wrapped here and not handed over as they are, so the
    // seed panel can call them even when the host gave none: a message is then dropped, and the
    // shown message reads as empty.
    seedServices.showMessage = [this](std::string text) {
        if (services_.setMessage)
            services_.setMessage(std::move(text));
    };
    seedServices.shownMessage = [this] { return services_.message ? services_.message() : std::string(); };
    // Both panels work on one dispatcher. The seed panel's handlers are registered on it at the
    // end of this constructor, which is how a Verify seed pill in this panel's step row reaches
    // the seed panel.
    seedServices.dispatcher = &dispatcher_;
    seedServices.changed = [this] { changed(); };
    seedPanel_ = new TessellariumSeedPanel(std::move(seedServices), body);
    column->addWidget(seedPanel_);

    // Recovery safety confirmation.
    safetyCard_ = panelkit::card(body, "Keep recovery safe");
    auto* safety = new QVBoxLayout(safetyCard_);
    safety->setContentsMargins(10, 8, 10, 8);
    safety->setSpacing(6);
    safetyTitle_ = panelkit::label(safetyCard_, 8.2, QFont::Black);
    safetyOptions_ = panelkit::label(safetyCard_, 9.2, QFont::Medium, true);
    safetyDetail_ = panelkit::label(safetyCard_, 9.2, QFont::Medium, true);
    acknowledge_ = panelkit::pill(safetyCard_, "acknowledgeRecoverySafety");
    acknowledge_->setMinimumHeight(28);
    // Its sentence is longer than the panel is wide beside a scroll bar: the pill takes the room there is
    // (its text shrinks, and takes a second line past its floor, since the answer is read before it is
    // given) instead of widening the panel, which would then scroll sideways and cut its right-hand
    // buttons.
    acknowledge_->setProperty("tessBreaksBeforeCut", true);
    acknowledge_->setSizePolicy(QSizePolicy::Ignored, acknowledge_->sizePolicy().verticalPolicy());
    // Called directly: the acknowledgement has no identifier of its own.
    connect(acknowledge_, &QPushButton::clicked, this, [this] { acknowledgeRecoverySafety(); });
    safety->addWidget(safetyTitle_);
    safety->addWidget(safetyOptions_);
    safety->addWidget(safetyDetail_);
    safety->addWidget(acknowledge_);
    column->addWidget(safetyCard_);

    // Action area: creation progress.
    creatingRow_ = panelkit::card(body, "Creating account");
    auto* creating = new QHBoxLayout(creatingRow_);
    creating->setContentsMargins(10, 8, 10, 8);
    creating->setSpacing(8);
    creating->addWidget(smallSpinner(creatingRow_));
    creatingText_ = panelkit::label(creatingRow_, 9.2, QFont::Medium, true);
    creating->addWidget(creatingText_, 1);
    column->addWidget(creatingRow_);

    // Action area: a submitted recovery continuing.
    continuingBlock_ = panelkit::card(body, "Recovery progress");
    auto* continuing = new QVBoxLayout(continuingBlock_);
    continuing->setContentsMargins(10, 8, 10, 8);
    continuing->setSpacing(7);
    auto* continuingRow = new QHBoxLayout;
    continuingRow->setSpacing(8);
    continuingRow->addWidget(smallSpinner(continuingBlock_));
    continuingText_ = panelkit::label(continuingBlock_, 9.2, QFont::Medium, true);
    continuingRow->addWidget(continuingText_, 1);
    continuing->addLayout(continuingRow);
    // Where the running recovery stands: a wait for the backup's recovery record to be confirmed lasts
    // up to a block interval, and the spinner alone reads as a hang.
    continuingStep_ = panelkit::label(continuingBlock_, 9.2, QFont::Medium, true);
    continuingStep_->setVisible(false);
    continuing->addWidget(continuingStep_);
    auto* continuingActions = new QHBoxLayout;
    continuingActions->setSpacing(7);
    continuingHide_ = panelkit::actionPill(continuingBlock_, "closeSeedRecoveryPanel", dispatcher_,
                                           Action::closeSeedRecoveryPanel);
    continuingBack_ =
        panelkit::actionPill(continuingBlock_, "backFromSeedSetup", dispatcher_, Action::backFromSeedSetup);
    continuingReset_ =
        panelkit::actionPill(continuingBlock_, "resetLocalState", dispatcher_, Action::resetLocalState);
    continuingActions->addWidget(continuingHide_);
    continuingActions->addWidget(continuingBack_);
    continuingActions->addWidget(continuingReset_);
    continuing->addLayout(continuingActions);
    column->addWidget(continuingBlock_);

    // Action area: the seed step's actions during guided setup.
    stepRow_ = new QWidget(body);
    auto* step = new QHBoxLayout(stepRow_);
    step->setContentsMargins(0, 0, 0, 0);
    step->setSpacing(7);
    stepBack_ = panelkit::actionPill(stepRow_, "backFromSeedSetup", dispatcher_, Action::backFromSeedSetup);
    // Trying a failed creation again is the same action as the New setup option further down, so
    // one handler serves both pills.
    stepRetryCreation_ =
        panelkit::actionPill(stepRow_, "retryAccountCreation", dispatcher_, Action::startFreshSetup);
    // Recover has no identifier: it is the start step's choice, offered again after a failed creation.
    stepRecoverInstead_ = panelkit::pill(stepRow_, "recoverInstead");
    connect(stepRecoverInstead_, &QPushButton::clicked, this, [this] {
        if (services_.chooseRecoverExisting)
            services_.chooseRecoverExisting();
        // The choice answers the failed creation: the panel goes on to the seed entry.
        auto& phase = TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase;
        // The phase is put back to idle only if the choice really became recovery and a failed
        // creation was waiting. If the start choice did not change, the phase stays and the row
        // goes on offering its answers to the failure.
        if (services_.guidedSetup && services_.guidedSetup->startChoice.get() == Choice::recoverExisting &&
            phase.get() == TessellariumNewAccountCreationPhase::needsAttention)
            phase.set(TessellariumNewAccountCreationPhase::idle);
        changed();
    });
    stepRetry_ = panelkit::actionPill(stepRow_, "retryInstalledSeedRecovery", dispatcher_,
                                      Action::retryInstalledSeedRecovery);
    stepStartClean_ = panelkit::actionPill(stepRow_, "startCleanWithRecoveredSeed", dispatcher_,
                                           Action::startCleanWithRecoveredSeed);
    // Neither has an identifier of its own: they answer only the recovery that stopped for a newer
    // checkpoint.
    stepTryAgain_ = panelkit::pill(stepRow_, "tryRecoveryAgain");
    connect(stepTryAgain_, &QPushButton::clicked, this, [this] { tryRecoveryAgain(); });
    stepRecoverOlder_ = panelkit::pill(stepRow_, "recoverOlderGeneration");
    connect(stepRecoverOlder_, &QPushButton::clicked, this, [this] { recoverOfferedOlderGeneration(); });
    stepRecover_ =
        panelkit::actionPill(stepRow_, "recoverFromEnteredSeed", dispatcher_, Action::recoverFromEnteredSeed);
    // Continue runs the same action as the two Back pills. With the seed verified there is nothing
    // left to do here, so going on means leaving the panel for the setup step that
    // backFromSeedSetup() works out.
    stepContinue_ = panelkit::actionPill(stepRow_, "continueAfterSeedVerification", dispatcher_,
                                         Action::backFromSeedSetup);
    stepVerify_ = panelkit::actionPill(stepRow_, "verifyEnteredSeed", dispatcher_, Action::verifyEnteredSeed);
    // The pills stay in the row for good. refresh() shows Back together with the one or two that
    // belong to the present step action and hides the others.
    for (auto* button : {stepBack_, stepRetryCreation_, stepRecoverInstead_, stepTryAgain_, stepRecoverOlder_,
                         stepRetry_, stepStartClean_, stepRecover_, stepContinue_, stepVerify_})
        step->addWidget(button);
    column->addWidget(stepRow_);

    // Action area: setup options once setup is complete.
    options_ = panelkit::card(body, "Setup options");
    auto* optionsColumn = new QVBoxLayout(options_);
    optionsColumn->setContentsMargins(10, 8, 10, 8);
    optionsColumn->setSpacing(7);
    optionsTitle_ = panelkit::label(options_, 8.2, QFont::Black);
    optionsColumn->addWidget(optionsTitle_);
    optionsGrid_ = new QGridLayout;
    optionsGrid_->setHorizontalSpacing(7);
    optionsGrid_->setVerticalSpacing(7);
    optionsColumn->addLayout(optionsGrid_);
    // The option pills are made as children of the card but are not put into the grid here.
    // refresh() places the ones that are present, so a hidden option leaves no empty cell.
    optionReview_ =
        panelkit::actionPill(options_, "reviewCurrentSetup", dispatcher_, Action::reviewCurrentSetup);
    // Shares its action with Recover account in the step row. Both end in
    // requestRecoveryFromEnteredSeed(), which takes the words from the window state and the
    // password from the seed panel.
    optionRecover_ =
        panelkit::actionPill(options_, "recoverFromSeed", dispatcher_, Action::recoverFromEnteredSeed);
    optionNewSetup_ = panelkit::actionPill(options_, "newSetup", dispatcher_, Action::startFreshSetup);
    optionRestore_ =
        panelkit::actionPill(options_, "restoreSelectedSavedSetup", dispatcher_, Action::restoreSavedSetup);
    optionReset_ = panelkit::actionPill(options_, "resetLocalState", dispatcher_, Action::resetLocalState);
    // Two columns of one width, each at least 10 points: the options share the panel's width however
    // long their titles are, and a title longer than its half is made smaller in its button. Sized by
    // their titles, "Restore selected" beside "Reset Tessellarium" made the panel wider than its box, so
    // that it scrolled sideways and cut every control at its right edge.
    for (int column = 0; column < 2; ++column) {
        optionsGrid_->setColumnStretch(column, 1);
        optionsGrid_->setColumnMinimumWidth(column, 10);
    }
    // At the panel's narrowest the longest, "Reset Tessellarium", says itself whole at 0.7 of its size.
    for (auto* option : {optionReview_, optionRecover_, optionNewSetup_, optionRestore_, optionReset_}) {
        option->setSizePolicy(QSizePolicy::Ignored, option->sizePolicy().verticalPolicy());
        option->setProperty("tessMinimumTextScale", 0.7);
    }
    column->addWidget(options_);

    // Saved setups.
    savedSetupsSection_ = panelkit::card(body, "Tessellarium setups");
    auto* saved = new QVBoxLayout(savedSetupsSection_);
    saved->setContentsMargins(10, 8, 10, 8);
    saved->setSpacing(5);
    savedSetupsTitle_ = panelkit::label(savedSetupsSection_, 8.2, QFont::Black);
    saved->addWidget(savedSetupsTitle_);
    savedSetupRows_ = new QVBoxLayout;
    savedSetupRows_->setSpacing(5);
    saved->addLayout(savedSetupRows_);
    column->addWidget(savedSetupsSection_);

    message_ = panelkit::label(body, 8.8, QFont::DemiBold, true);
    message_->setAccessibleName("Recovery message");
    column->addWidget(message_);
    // Takes the height that is left over, so the sections stay together at the top when the box is
    // taller than they are.
    column->addStretch(1);

    registerActions();
    seedPanel_->registerActions(dispatcher_);

    auto& store = TessellariumConsumerWindowStateStore::shared();
    // The new value is ignored on purpose: a redraw reads all sources again through inputs(), so a
    // notice needs to say only that something changed.
    const auto again = [this](const auto&) { changed(); };
    subscriptions_.push_back(store.recoverySeedInput.subscribe([this](const std::string&) {
        // Emptied words leave the entry at once, whether the panel is on screen or not.
        seedPanel_->showStoredInput();
        changed();
    }));
    subscriptions_.push_back(store.isRecoverySeedEntryPresented.subscribe(again));
    subscriptions_.push_back(store.isProtectedSeedCreationPresented.subscribe(again));
    subscriptions_.push_back(store.isSeedRecoveryPanelPresented.subscribe([this](bool presented) {
        // However the panel closes, no revealed words or password stay behind in it.
        if (!presented)
            seedPanel_->clearSecrets();
        changed();
    }));
    subscriptions_.push_back(store.selectedSeedArchivePath.subscribe(again));
    subscriptions_.push_back(store.pendingSeedArchiveDeletePath.subscribe(again));
    subscriptions_.push_back(store.newAccountCreationPhase.subscribe(again));
    // refresh() reads these facts through services_.setup, whose functions answer when asked but
    // give no notice of a change. The store is therefore watched directly; without these
    // subscriptions a verified or acknowledged seed would show only at the next unrelated redraw.
    if (auto* setup = services_.guidedSetup) {
        subscriptions_.push_back(setup->isSeedVerified.subscribe(again));
        subscriptions_.push_back(setup->isSeedSafetyAcknowledged.subscribe(again));
        subscriptions_.push_back(setup->canStartCleanAfterSeedRecoveryFailure.subscribe(again));
    }
    if (services_.recoveryLab)
        subscriptions_.push_back(services_.recoveryLab->liveState.subscribe([this](const auto&) {
            // An archive made, restored or deleted changes the list.
            savedSetupsStale_ = true;
            // Called after the flag is raised: a host that redraws from within this call gets to
            // reloadSavedSetups(), which reads the list again only while the flag is up.
            changed();
        }));
}

TessellariumSetupRecoveryPanel::~TessellariumSetupRecoveryPanel()
{
    *alive_ = false;
    // Subscriptions are dropped first, so that a change in a store can no longer call into the
    // panel, and then the running tasks are asked to stop. Cancelling is a request: a coroutine
    // may still resume later. Its guard is a weak pointer that no longer locks once `alive_` is
    // released with the other members; the guards in this class test that lock and not the bool.
    subscriptions_.clear();
    for (auto& task : tasks_)
        task.cancel();
}

TessellariumLanguage TessellariumSetupRecoveryPanel::language() const
{
    // Asked anew at each use, so a change of language takes effect with the next redraw. Without a
    // host function the system's default language is used.
    return services_.language ? services_.language()
                              : TessellariumLanguage(TessellariumLanguage::systemDefault);
}

QString TessellariumSetupRecoveryPanel::keyed(const char* key, const char* english) const
{
    return panelkit::keyed(key, english, language());
}

void TessellariumSetupRecoveryPanel::setMessageKeyed(const char* key, const char* english)
{
    // The host receives finished text and not the key, so a message already set stays in the
    // language it was made in.
    if (services_.setMessage)
        services_.setMessage(localizedString(key, english, language()));
}

void TessellariumSetupRecoveryPanel::changed()
{
    // Asks the host for a redraw and does not call refresh() itself, because the host supplies
    // refresh()'s argument. Without a host function nothing is redrawn from here.
    if (services_.changed)
        services_.changed();
}

void TessellariumSetupRecoveryPanel::startTask(std::function<QCoro::Task<void>(std::stop_token)> body)
{
    // Finished handles are dropped before the new one is added, so the list does not grow with
    // each press. The running ones must be kept, since the destructor cancels through them.
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    tasks_.push_back(TaskHandle<void>::start(std::move(body)));
}

void TessellariumSetupRecoveryPanel::registerActions()
{
    dispatcher_.on(Action::showRecoveryPanel, [this] { showRecoveryPanel(); });
    dispatcher_.on(Action::reviewCurrentSetup, [this] { reviewCurrentSetup(); });
    dispatcher_.on(Action::recoverFromEnteredSeed, [this] { requestRecoveryFromEnteredSeed(); });
    dispatcher_.on(Action::retryInstalledSeedRecovery, [this] { retryInstalledSeedRecovery(); });
    dispatcher_.on(Action::startCleanWithRecoveredSeed, [this] { requestCleanStart(); });
    dispatcher_.on(Action::restoreSavedSetup, [this] { restoreSelectedSavedSetup(); });
    dispatcher_.on(Action::cancelSavedSetupRestore, [this] { cancelSavedSetupRestore(); });
    dispatcher_.on(Action::resetLocalState, [] {
        // The confirmation is the window's; nothing changes before both of its questions are answered.
        TessellariumConsumerWindowStateStore::shared().isLocalStateResetConfirmationPresented.set(true);
    });
    dispatcher_.on(Action::runFirstBackup,
                   [this] { startTask([this](std::stop_token) { return runFirstBackup(); }); });
    dispatcher_.on(Action::copyWalletAddress, [this] {
        const auto address =
            services_.renterd ? services_.renterd->liveState.get().walletAddress : std::nullopt;
        // With no renterd service, or no address known yet, the clipboard keeps what it held and
        // nothing is logged.
        if (!address)
            return;
        auto* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(qs(*address));
        if (services_.log)
            services_.log("Setup", "action",
                          "Copied the Ziz3 Oreve account address for first setup funding.");
    });
    dispatcher_.on(Action::closeSeedRecoveryPanel, [this] { closeSeedRecoveryPanel(); });
    dispatcher_.on(Action::backFromSeedSetup, [this] { backFromSeedSetup(); });
    dispatcher_.on(Action::showRecoveryArchive, [this] {
        if (!services_.recoveryLab)
            return;
        services_.recoveryLab->refreshSeedAndSavedSetups();
        // The newest archive as the live state knows it now; the refresh above lands later.
        const auto archive = services_.recoveryLab->liveState.get().latestArchivePath;
        // A press before any archive is known opens nothing, but it has already asked for a
        // refresh, so a later press can find the archive.
        if (!archive || archive->empty())
            return;
        const QUrl folder = QUrl::fromLocalFile(qs(*archive));
        // The desktop's refusal to open the folder is not reported.
        if (services_.openUrl)
            services_.openUrl(folder);
        else
            (void)QDesktopServices::openUrl(folder);
    });
}

// Collects what the drawing rules need into a plain struct, so that the title, the detail and the
// choice of pills in one redraw work from the same values. A source that the host did not supply
// leaves the struct's defaults in place. It changes nothing, so handlers may also call it to
// decide on fresh facts, as answerOlderGenerationOffer() does.
TessellariumSetupRecoveryPanelInputs TessellariumSetupRecoveryPanel::inputs() const
{
    TessellariumSetupRecoveryPanelInputs in;
    if (auto* setup = services_.guidedSetup) {
        in.isSeedRecoverySubmitted = setup->isSeedRecoverySubmitted.get();
        in.isGuidedSetupComplete = setup->isComplete.get();
        in.startChoice = setup->startChoice.get();
    }
    const auto& store = TessellariumConsumerWindowStateStore::shared();
    // This flag and the next come from one phase value, so at most one of them is true.
    in.isCreatingAccount =
        store.newAccountCreationPhase.get() == TessellariumNewAccountCreationPhase::creating;
    in.accountCreationNeedsAttention =
        store.newAccountCreationPhase.get() == TessellariumNewAccountCreationPhase::needsAttention;
    if (auto* lab = services_.recoveryLab) {
        const auto& live = lab->liveState.get();
        in.isRecoveryLabRunning = live.isRunning;
        // Taken over only while the lab runs. A status text left from an earlier run would
        // otherwise appear as the step of a recovery that is merely waiting.
        if (live.isRunning)
            in.recoveryStep = live.statusDescription;
        in.activeSeedFingerprint = live.activeSeedFingerprint;
        in.olderGenerationOnOffer = live.seedRecoveryOlderGenerationOnOffer;
        in.newestUnvalidatedGeneration = live.seedRecoveryNewestUnvalidatedGeneration;
    }
    if (auto* gate = services_.operationGate) {
        const auto& state = gate->state();
        // Idle asks for two things: no operation is active and no foreground operation is waiting
        // for its turn. An operation already queued thus counts as busy before it starts.
        in.isGateIdle = state.activeKind == TessellariumOperationKind::idle && !state.pendingForegroundKind;
    }
    const auto& setup = services_.setup;
    // The function is tested before it is called, because calling an empty std::function throws.
    // An absent one answers no, and the same pattern serves the two flags below.
    in.canStartCleanAfterSeedRecoveryFailure =
        setup.canStartCleanAfterSeedRecoveryFailure && setup.canStartCleanAfterSeedRecoveryFailure();
    in.isInstallLabRunning = setup.isInstallLabRunning && setup.isInstallLabRunning();
    in.isSeedVerified = setup.isSeedVerified && setup.isSeedVerified();
    return in;
}

void TessellariumSetupRecoveryPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The seed facts and the saved setups are read again each time the panel comes on screen.
    savedSetupsStale_ = true;
    if (services_.recoveryLab)
        services_.recoveryLab->refreshSeedAndSavedSetups();
    // Draws at once with the preparation state the host gave last. What the lab's refresh finds
    // later comes in through the subscription to its live state, which marks the list stale again
    // and asks for another redraw.
    refresh(isPreparingZiz3Oreve_);
}

// refresh() calls this on each redraw, and redraws follow from many unrelated changes. The flag
// limits the reading of summaries to the moments when the list may differ: the panel was shown or
// opened, the lab's state changed, or a setup was deleted or restored. A handler that needs the
// present list raises the flag first and then calls this.
void TessellariumSetupRecoveryPanel::reloadSavedSetups()
{
    if (!savedSetupsStale_)
        return;
    savedSetupsStale_ = false;
    savedSetups_ = services_.recoveryLab ? services_.recoveryLab->savedSetupSummaries()
                                         : std::vector<TessellariumConsumerSeedArchiveSummary>{};
}

// The heading's last resort, used when no rule, no running recovery and no message supplies a
// detail. One or more archives give the sentence that mentions restoring a saved setup; with none,
// or without a lab, it speaks of reviewing or creating one.
std::string TessellariumSetupRecoveryPanel::recoveryOverviewDetailText() const
{
    const auto* lab = services_.recoveryLab;
    if (lab && lab->liveState.get().isRunning)
        return localizedString("consumer.recovery.overview.running", "Recovering Tessellarium data.",
                               language());
    if (lab && lab->liveState.get().archiveCount > 0)
        return localizedString("consumer.recovery.overview.has-saved-setup",
                               "Review this setup, recover from a seed, or select and restore a saved setup.",
                               language());
    return localizedString(
        "consumer.recovery.overview.no-saved-setup",
        "Review this setup or create a new account. Your current setup is saved before any "
        "replacement.",
        language());
}

// Redraws the whole panel from one snapshot: heading, seed panel, safety card, action area, saved
// setups, message. It may be called at any time and as often as the host likes; repeating it with
// the same state sets the same values and leaves the saved-setup rows alone. The argument is
// remembered, because showEvent() draws without the host.
void TessellariumSetupRecoveryPanel::refresh(bool isPreparingZiz3Oreve)
{
    isPreparingZiz3Oreve_ = isPreparingZiz3Oreve;
    const auto in = inputs();
    const auto& store = TessellariumConsumerWindowStateStore::shared();
    const std::string message = services_.message ? services_.message() : std::string();
    reloadSavedSetups();
    // Used to learn whether anything can be restored at all, which decides on Restore selected and
    // on the saved-setups section. The rows come from the full list, so the section also shows
    // setups that cannot be restored, as long as at least one can.
    std::vector<TessellariumConsumerSeedArchiveSummary> restorable;
    for (const auto& setup : savedSetups_)
        if (setup.canRestore)
            restorable.push_back(setup);
    const auto selected = selectedRestorableSavedSetup(savedSetups_, store.selectedSeedArchivePath.get());
    const bool busy = in.isBusy();

    // Heading.
    const bool spins = in.isSeedRecoverySubmitted || in.isRecoveryLabRunning || isPreparingZiz3Oreve_;
    spinner_->setVisible(spins);
    icon_->setVisible(!spins);
    const QString title = qs(setupRecoveryPanelTitle(in, language()));
    // Drawn in capitals for the eye, while the accessible name keeps the ordinary spelling.
    title_->setText(title.toUpper());
    title_->setAccessibleName(title);
    title_->setToolTip(keyed("consumer.recovery.panel.help", "Setup and recovery"));
    // The panel and its cards are read out in the chosen language.
    scroll_->parentWidget()->setAccessibleName(
        keyed("consumer.recovery.panel.name", "Setup and recovery panel"));
    continuingBlock_->setAccessibleName(keyed("consumer.recovery.panel.progress-name", "Recovery progress"));
    scroll_->setAccessibleName(
        keyed("consumer.recovery.panel.title.setup-and-recovery", "Setup and recovery"));
    // The first source with something to say wins: a rule, the running lab, the host's message,
    // the general overview. Example: during an unfinished setup a rule fills the heading and
    // "Checking the Tessellarium seed." goes to the message line at the bottom; after a finished
    // setup no rule applies, the same message becomes the heading's detail and the bottom line is
    // hidden.
    std::string detail;
    if (auto ruled = setupRecoveryPanelDetail(in, language()))
        detail = *ruled;
    else if (in.isRecoveryLabRunning)
        detail = localizedString("consumer.recovery.overview.running", "Recovering Tessellarium data.",
                                 language());
    else if (!message.empty())
        detail = message;
    else
        detail = recoveryOverviewDetailText();
    detail_->setText(qs(detail));
    detail_->setAccessibleName(keyed("consumer.recovery.panel.detail-name", "Setup and recovery detail"));
    detail_->setToolTip(qs(detail));
    const bool canCancel =
        services_.renterd && services_.renterd->liveState.get().canCancelRecoveredMetadataPreparation;
    // The last two arguments say whether the pill can be pressed and whether it is shown. Cancel
    // appears just while the service reports that the preparation can still be called off.
    panelkit::showPill(cancelRestore_, keyed("consumer.setup.action.cancel", "Cancel"),
                       qs(consumerActionHelpText(consumerActionIdentifier(Action::cancelSavedSetupRestore),
                                                 "Cancel", language())),
                       true, canCancel);

    // Seed panel.
    TessellariumSeedPanel::Inputs seedInputs;
    seedInputs.showsCurrentSeed = !in.isRecoveringExistingAccount() && !in.isCreatingAccount;
    seedInputs.seedSaved = in.activeSeedFingerprint.has_value();
    seedInputs.showsSeedInput = in.showsSeedInput();
    seedInputs.confirmMode = in.isStartingNewDuringSetup();
    seedInputs.busy = busy;
    seedPanel_->update(seedInputs);
    // Worked out after the seed panel has taken in the new inputs. The result enables three pills:
    // Recover account and Verify seed in the step row, and Recover from seed among the options.
    // Twelve valid words suffice by themselves, 24 protected words need their password as well,
    // and a busy panel makes all three wait.
    const bool ready =
        isEnteredSeedReady(store.recoverySeedInput.get(), seedPanel_->recoveryPassword(), busy);

    // Safety card.
    safetyCard_->setVisible(in.isStartingNewDuringSetup() && in.isSeedVerified);
    // A card is read out by its title's words, in the chosen language.
    safetyCard_->setAccessibleName(keyed("consumer.recovery.safety.title", "Keep recovery safe"));
    // Reads the accessible name set just above, so the two lines must keep their order. The title
    // in capitals and the spoken name then come from one translated text.
    safetyTitle_->setText(safetyCard_->accessibleName().toUpper());
    safetyOptions_->setText(keyed("consumer.recovery.safety.save-options",
                                  "Save either the 12 standard words, or optionally create and save 24 "
                                  "password-protected words."));
    // Without the function, or before a kind is recorded, the card gives the general advice to
    // verify first. Afterwards the advice follows the form that was verified: the password has to
    // be kept apart from the 24 words, while the 12 words alone are enough for anyone who holds
    // them.
    const auto kind =
        services_.setup.verifiedSeedRecordKind ? services_.setup.verifiedSeedRecordKind() : std::nullopt;
    safetyDetail_->setText(!kind ? keyed("consumer.recovery.safety.unverified-detail",
                                         "Verify the version you saved, then keep it away from this Mac, "
                                         "theft, loss, damage, and fire.")
                           : *kind == TessellariumSeedRecordKind::passwordProtected
                               ? keyed("consumer.recovery.safety.protected-detail",
                                       "Keep the 24 words and password separately. Without the password, "
                                       "Tessellarium cannot recover "
                                       "from the 24 words.")
                               : keyed("consumer.recovery.safety.standard-detail",
                                       "Keep the 12 words private and away from this Mac; anyone with them "
                                       "can recover the account."));
    const bool acknowledged =
        services_.setup.isSeedSafetyAcknowledged && services_.setup.isSeedSafetyAcknowledged();
    const QString acknowledgeTitle =
        acknowledged
            ? keyed("consumer.recovery.safety.saved-action", "Saved safely off this Mac")
            : keyed("consumer.recovery.safety.acknowledge-action", "I understand · I saved these words");
    panelkit::setPillTitle(acknowledge_,
                           (acknowledged ? QString::fromUtf8("\u2714 ") : QString::fromUtf8("\u25CB ")) +
                               acknowledgeTitle);
    // Named without the tick or circle that the drawn title starts with, so a screen reader gets
    // the sentence alone.
    acknowledge_->setAccessibleName(acknowledgeTitle);
    acknowledge_->setToolTip(keyed("consumer.recovery.safety.acknowledge-help",
                                   "Confirm the recovery words are private and saved away from this Mac."));
    // The acknowledgement is given once. Afterwards the pill stays as a statement of what was
    // confirmed and cannot be pressed again.
    acknowledge_->setEnabled(!acknowledged);

    // Action area: exactly one of four.
    enum class Area { creating, continuing, seedStep, options };
    // The order decides when several conditions hold. Example: a recovery submitted during guided
    // setup shows the continuing block and not the step row, so the pill that would start a second
    // recovery is out of reach.
    const Area area = in.isCreatingAccount         ? Area::creating
                      : in.isSeedRecoverySubmitted ? Area::continuing
                      : in.isGuidedSetupActive()   ? Area::seedStep
                                                   : Area::options;
    creatingRow_->setVisible(area == Area::creating);
    creatingText_->setText(keyed("consumer.recovery.progress.creating-account",
                                 "Creating the account locally · up to 30 seconds."));
    continuingBlock_->setVisible(area == Area::continuing);
    continuingText_->setText(keyed("consumer.recovery.progress.continues-after-relaunch",
                                   "Recovery continues automatically, including after a relaunch."));
    continuingText_->setAccessibleName(continuingText_->text());
    // inputs() leaves the step empty while the lab is not running. The line is then hidden and not
    // drawn as an empty row under the spinner.
    const QString step =
        in.recoveryStep.empty()
            ? QString()
            : QString::fromStdString(TessellariumConsumerMainCopy::translate(in.recoveryStep, language()));
    continuingStep_->setText(step);
    continuingStep_->setAccessibleName(step);
    continuingStep_->setToolTip(step);
    continuingStep_->setVisible(area == Area::continuing && !step.isEmpty());
    // Hide and Back take turns. After a finished setup the panel can simply be closed; before
    // that, leaving it has to bring the person back to a setup step, which Back does.
    panelkit::showPill(
        continuingHide_, keyed("consumer.recovery.action.hide", "Hide"),
        keyed("consumer.recovery.panel.detail.restoring-automatically",
              "Tessellarium is restoring this account automatically. You can close this window."),
        true, in.isGuidedSetupComplete);
    panelkit::showPill(continuingBack_, keyed("consumer.setup.action.back", "Back"),
                       keyed("consumer.recovery.action.continue-help", "Return to the final setup choices."),
                       true, !in.isGuidedSetupComplete);
    // Seen only with the continuing block, which stands for a submitted recovery. That alone makes
    // canActOnSetup() true, so Reset is present and can be pressed there even while the lab is
    // running.
    panelkit::showPill(continuingReset_, keyed("consumer.recovery.options.reset-mac", "Reset Tessellarium"),
                       keyed("consumer.recovery.options.reset-mac-help",
                             "Delete local state and saved setups; keep the current seed and remote data."),
                       in.isResetAllowed(),
                       in.activeSeedFingerprint.has_value() || in.isSeedRecoverySubmitted);

    // A press on the step's way on (Verify seed, Recover account, Retry) changes which ways the row
    // offers: the pressed one goes, and with it the keyboard focus, which Qt hands to the next control
    // in the window. It comes back to the row's way on below, so that a person who works the panel with
    // the keyboard carries on from where they pressed.
    const bool stepRowHeldFocus = window() && stepRow_->isAncestorOf(window()->focusWidget());
    // Hiding widgets can move the keyboard focus, so the flag above has to be taken before this
    // line and the pill changes that follow.
    stepRow_->setVisible(area == Area::seedStep);
    const bool recovering = in.isRecoveringExistingAccount();
    // The help follows what backFromSeedSetup() will do: a recovery or a failed creation goes back
    // to the start step, where the account is chosen, and the other cases keep to the seed's own
    // part of setup.
    panelkit::showPill(
        stepBack_, keyed("consumer.setup.action.back", "Back"),
        recovering || in.accountCreationNeedsAttention
            ? keyed("consumer.recovery.action.back-to-account-help", "Return to the account choice.")
            : keyed("consumer.recovery.action.back-to-step-help",
                    "Return to the Recovery step without changing the seed."),
        true);
    enum class StepAction { retryCreation, olderGeneration, retryOrClean, recover, proceed, verify };
    // The first match decides which pills join Back. A failed creation brings Retry and Recover,
    // an older generation on offer brings Try again and Recover generation, and a failed recovery
    // that may start clean brings Retry and Start clean. The remaining three bring one pill each.
    // The older generation is tested before the clean start, so when both are possible the person
    // is first offered the checkpoint that can be recovered.
    const StepAction stepAction = in.accountCreationNeedsAttention ? StepAction::retryCreation
                                  : in.offersOlderGeneration()     ? StepAction::olderGeneration
                                  : recovering && in.canStartCleanAfterSeedRecoveryFailure
                                      ? StepAction::retryOrClean
                                  : recovering        ? StepAction::recover
                                  : in.isSeedVerified ? StepAction::proceed
                                                      : StepAction::verify;
    panelkit::showPill(stepRetryCreation_, keyed("consumer.recovery.action.retry-account-creation", "Retry"),
                       keyed("consumer.recovery.action.retry-account-creation-help",
                             "Try local account and recovery-word creation again."),
                       !busy, stepAction == StepAction::retryCreation);
    panelkit::showPill(
        stepRecoverInstead_, keyed("consumer.recovery.action.recover", "Recover"),
        keyed("consumer.recovery.action.recover-help", "Recover an account with its Tessellarium seed."),
        !busy, stepAction == StepAction::retryCreation);
    panelkit::showPill(stepTryAgain_, keyed("consumer.recovery.action.try-again", "Try again"),
                       keyed("consumer.recovery.action.try-again-help",
                             "Run the same recovery again; the newest checkpoint may have validated by now."),
                       !busy, stepAction == StepAction::olderGeneration);
    // Runs on each redraw, with or without an offer, so the value is tested before it is read.
    // Without an offer the title is empty and the pill hidden; with generation 9 on offer it reads
    // "Recover generation 9".
    const QString recoverOlder =
        in.olderGenerationOnOffer
            ? qs(fillFormat(localizedString("consumer.recovery.action.recover-generation.format",
                                            "Recover generation %@", language()),
                            {formatWholeInteger(*in.olderGenerationOnOffer, language())}))
            : QString();
    panelkit::showPill(stepRecoverOlder_, recoverOlder,
                       keyed("consumer.recovery.action.recover-generation-help",
                             "Recover the older generation now, without the snapshots backed up after it."),
                       !busy, stepAction == StepAction::olderGeneration);
    panelkit::showPill(stepRetry_, keyed("consumer.recovery.action.retry", "Retry"),
                       keyed("consumer.recovery.action.retry-help",
                             "Retry recovery with the verified seed already saved on this Mac."),
                       !busy, stepAction == StepAction::retryOrClean);
    panelkit::showPill(stepStartClean_, keyed("consumer.recovery.action.start-clean", "Start clean"),
                       keyed("consumer.recovery.action.start-clean-help",
                             "Keep this seed, account, and funds, but reset unavailable recovery data."),
                       !busy, stepAction == StepAction::retryOrClean);
    panelkit::showPill(stepRecover_, keyed("consumer.recovery.action.recover-account", "Recover account"),
                       keyed("consumer.recovery.action.recover-entered-help",
                             "Recover the Tessellarium account represented by the entered seed."),
                       ready, stepAction == StepAction::recover);
    panelkit::showPill(stepContinue_, keyed("consumer.setup.action.continue", "Continue"),
                       keyed("consumer.recovery.action.continue-help", "Return to the final setup choices."),
                       true, stepAction == StepAction::proceed);
    panelkit::showPill(stepVerify_, keyed("consumer.recovery.action.verify-seed", "Verify seed"),
                       keyed("consumer.recovery.action.verify-seed-help",
                             "Confirm locally that the entered words match this Tessellarium account."),
                       ready, stepAction == StepAction::verify);
    // Moves the focus only if it was in the row before, the row is still shown, and the focus has
    // left it. A person working elsewhere in the window, or a pressed pill that stayed and kept
    // the focus, is not disturbed.
    if (stepRowHeldFocus && stepRow_->isVisible() && !stepRow_->isAncestorOf(window()->focusWidget())) {
        QPushButton* wayOn = nullptr;
        // Goes through the pills in the order they were created, Back first, and keeps the last
        // one that can be pressed. For a verified seed that is Continue; if the way on is
        // disabled, it is Back. isHidden() asks about the pill itself, without regard to whether
        // its window is on screen.
        for (auto* pill : stepRow_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
            if (!pill->isHidden() && pill->isEnabled())
                wayOn = pill;
        if (wayOn) {
            wayOn->setFocus(Qt::TabFocusReason);
            // The way on may stand below what the panel's box shows: it is scrolled into view once the
            // panel has laid out what this refresh changed, so that the person sees where the keyboard
            // went.
            eventloop::postToMainThread(
                [scroll = QPointer<QScrollArea>(scroll_), wayOn = QPointer<QPushButton>(wayOn)] {
                    // This runs on a later turn of the loop, when the widgets may have been
                    // deleted or the person may have moved the focus on. In either case the view
                    // is left where it is.
                    if (scroll && wayOn && wayOn->hasFocus())
                        scroll->ensureWidgetVisible(wayOn);
                });
        }
    }

    options_->setVisible(area == Area::options);
    options_->setAccessibleName(keyed("consumer.setup.options.title", "Setup options"));
    optionsTitle_->setText(options_->accessibleName().toUpper());
    panelkit::showPill(
        optionReview_, keyed("consumer.setup.options.review", "Review setup"),
        keyed("consumer.setup.options.review-help",
              "Review protected items, protection, internet use, and recovery while keeping this account "
              "and data."),
        !busy);
    // Offered once the seed entry is open, because the action works on the words entered there.
    panelkit::showPill(optionRecover_,
                       keyed("consumer.recovery.options.recover-from-seed", "Recover from seed"),
                       keyed("consumer.recovery.options.recover-from-seed-help",
                             "Recover the account represented by the entered Tessellarium seed."),
                       ready, store.isRecoverySeedEntryPresented.get());
    panelkit::showPill(
        optionNewSetup_, keyed("consumer.setup.options.new-setup", "New setup"),
        keyed("consumer.setup.action.new-setup-help",
              "Save this setup, then create a new account and seed. Protected data stays safe."),
        !busy);
    // Stays visible but disabled while nothing is selected, so that its help can say what to do
    // first. It disappears only when the list holds nothing that can be restored.
    panelkit::showPill(optionRestore_,
                       keyed("consumer.recovery.options.restore-selected", "Restore selected"),
                       selected ? keyed("consumer.recovery.options.restore-selected-help",
                                        "Restore the selected saved setup. Selection alone changed nothing.")
                                : keyed("consumer.recovery.options.restore-select-first-help",
                                        "Select a saved setup below first. Selection does not restore it."),
                       !busy && selected.has_value(), !restorable.empty());
    panelkit::showPill(optionReset_, keyed("consumer.recovery.options.reset-mac", "Reset Tessellarium"),
                       keyed("consumer.recovery.options.reset-mac-help",
                             "Delete local state and saved setups; keep the current seed and remote data."),
                       in.isResetAllowed());
    // The grid packs the options present, two to a row, leaving no gaps.
    int index = 0;
    for (auto* option : {optionReview_, optionRecover_, optionNewSetup_, optionRestore_, optionReset_}) {
        // Taken out first, because a change in the visible set can move an option to another cell.
        // Example: with Review, New setup and Reset present, the index runs 0, 1, 2 and gives the
        // cells (0,0), (0,1) and (1,0). A removed button stays a child of the card, so it can be
        // placed again later.
        optionsGrid_->removeWidget(option);
        if (!option->isHidden()) {
            optionsGrid_->addWidget(option, index / 2, index % 2);
            ++index;
        }
    }

    // Saved setups.
    savedSetupsSection_->setVisible(area == Area::options && !in.isSeedRecoverySubmitted &&
                                    !restorable.empty());
    savedSetupsSection_->setAccessibleName(
        keyed("consumer.recovery.saved-setups.title", "Tessellarium setups"));
    savedSetupsTitle_->setText(savedSetupsSection_->accessibleName().toUpper());
    savedSetupsTitle_->setToolTip(
        keyed("consumer.recovery.saved-setups.help", "Active setup first; each saved setup appears once."));
    rebuildSavedSetupRows(in);

    message_->setText(qs(message));
    // Once setup is done the heading's detail may already be the message.
    message_->setVisible(!message.empty() && detail != message);
}

QString
TessellariumSetupRecoveryPanel::savedSetupDate(const TessellariumConsumerSeedArchiveSummary& setup) const
{
    // The medium date with the short time, as every other date of the windows.
    return qs(formatDateTime(setup.createdAt, language()));
}

void TessellariumSetupRecoveryPanel::rebuildSavedSetupRows(const TessellariumSetupRecoveryPanelInputs& in)
{
    const auto& store = TessellariumConsumerWindowStateStore::shared();
    const auto selected = selectedRestorableSavedSetup(savedSetups_, store.selectedSeedArchivePath.get());
    const auto pending = store.pendingSeedArchiveDeletePath.get();
    // While a recovery is submitted, the lab runs or the gate is taken, no row can be selected or
    // deleted. The value is part of the key below, so the rows are rebuilt with their buttons
    // switched when it changes.
    const bool idle = !in.isSeedRecoverySubmitted && !in.isRecoveryLabRunning && in.isGateIdle;
    // Rows are made again only when something they show changed.
    std::string key = std::string(language().rawValue()) + (idle ? "i" : "b") +
                      (selected ? selected->archivePath : "") + "|" + pending.value_or("") + "|";
    // Adds to the key the path and three flags of each setup, after the language, the idle mark,
    // the selected path and the path pending deletion. Example: language "en", idle, nothing
    // selected or pending, and one setup at "/a" that can be restored and deleted give
    // "eni||/ard;". Selecting it gives "eni/a||/ard;", and the rows are rebuilt.
    for (const auto& setup : savedSetups_)
        key += setup.archivePath + (setup.canRestore ? "r" : "") + (setup.canDelete ? "d" : "") +
               (setup.isActiveSetup ? "a" : "") + ";";
    if (key == shownSavedSetupsKey_)
        return;
    shownSavedSetupsKey_ = key;
    while (auto* item = savedSetupRows_->takeAt(0)) {
        // Out of sight at once: until it is deleted, a row taken from the layout would still be drawn
        // (and read) where the new rows are.
        if (auto* widget = item->widget()) {
            widget->hide();
            // Deleted later and not now, because the rebuild may have been set off by a tap on
            // this very row or a click on one of its buttons, whose handler has yet to return.
            widget->deleteLater();
        }
        // takeAt() hands the layout item over to the caller, who has to delete it. The item does
        // not own the row's widget, which is dealt with separately above.
        delete item;
    }
    for (const auto& setup : savedSetups_) {
        const bool isSelected = selected && selected->archivePath == setup.archivePath;
        // Compares an optional path with a plain one: with no deletion pending the optional is
        // empty and equals no path, so no row asks for confirmation.
        const bool isPending = pending == setup.archivePath;
        // Selecting needs an idle panel and a setup that can be restored. Deleting needs, besides
        // being idle, that the row is the selected one and may be deleted, so a row's Delete
        // button comes alive only after its Select.
        const bool selectable = idle && setup.canRestore;
        const bool deletable = isSelected && idle && setup.canDelete;
        // The setup is captured by value, because reloadSavedSetups() may replace the list while
        // this row is still on screen. `selectable` is fixed at the time of building and stays
        // right because the idle mark and the restore flag are both in the key.
        auto* row = new SavedSetupRow(savedSetupsSection_, [this, setup, selectable] {
            if (selectable)
                selectSavedSetup(setup);
        });
        row->setObjectName("savedSetupRow");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(7);
        auto* icon = panelkit::label(row, 10, QFont::Bold);
        icon->setText(setup.isActiveSetup ? QString::fromUtf8("\u2714")
                      : isSelected        ? QString::fromUtf8("\u25C9")
                                          : QString::fromUtf8("\u25A3"));
        icon->setFixedWidth(16);
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        const QString date = savedSetupDate(setup);
        auto* title = panelkit::label(row, 9, QFont::Bold);
        title->setText(
            qs(fillFormat(localizedString("consumer.recovery.saved-setups.setup-id", "Setup %@", language()),
                          {setup.setupID})));
        title->setAccessibleName(title->text());
        title->setToolTip(
            setup.isActiveSetup ? keyed("consumer.recovery.saved-setups.active-help",
                                        "This is the Tessellarium setup currently active on this Mac.")
            : setup.hasRecoveryCheckpoint
                ? qs(fillFormat(
                      localizedString("consumer.recovery.saved-setups.saved-checkpoint-help",
                                      "Saved %@. Confirmed seed-recovery checkpoint recorded; availability "
                                      "is checked on recovery.",
                                      language()),
                      {date.toStdString()}))
                : qs(fillFormat(
                      localizedString("consumer.recovery.saved-setups.saved-local-help",
                                      "This setup was saved on %@. Local setup restore is available.",
                                      language()),
                      {date.toStdString()})));
        // The date, the balance note and the selection do not fit the row's one line between the
        // buttons in any language: the line wraps, and the row is as tall as its lines.
        auto* detail = panelkit::label(row, 8.5, QFont::Medium, true);
        detail->setObjectName("savedSetupDetail");
        QStringList parts;
        if (setup.isActiveSetup) {
            // An unknown balance is shown as unavailable and not as zero. Setups that are not
            // active show no amount and say that it refreshes after a restore.
            parts << keyed("consumer.recovery.saved-setups.active-on-mac", "Active on this Mac")
                  << (setup.tpCreditsHastings ? qs(setup.tpCreditsText)
                                              : keyed("consumer.recovery.saved-setups.balance-unavailable",
                                                      "Balance unavailable"));
            detail->setToolTip(keyed("consumer.recovery.saved-setups.active-balance-help",
                                     "This balance comes from the currently verified Tessellarium account."));
        } else {
            parts << qs(fillFormat(
                         localizedString("consumer.recovery.saved-setups.saved-date", "Saved %@", language()),
                         {date.toStdString()}))
                  << keyed("consumer.recovery.saved-setups.balance-after-restore",
                           "Balance refreshes after restore");
            if (isSelected)
                parts << keyed("consumer.recovery.saved-setups.selected", "Selected");
            detail->setToolTip(keyed("consumer.recovery.saved-setups.saved-balance-help",
                                     "TP Credits are checked only after this saved setup is restored."));
        }
        detail->setText(parts.join(QString::fromUtf8(" \u2022 ")));
        texts->addWidget(title);
        texts->addWidget(detail);
        line->addLayout(texts, 1);

        // The row's two buttons are small and fixed: their captions take the buttons' width, with a narrow
        // margin, and are drawn smaller before they are cut.
        const auto smallButton = [row](const char* objectName, int width, double textFloor) {
            auto* button = panelkit::pill(row, objectName);
            button->setStyleSheet("QPushButton { border-radius: 10px; padding: 2px 3px; }");
            button->setFixedSize(width, 22);
            button->setProperty("tessMinimumTextScale", textFloor);
            return button;
        };
        auto* select = smallButton("savedSetupSelect", 52, 0.72);
        const QString selectTitle =
            setup.isActiveSetup ? keyed("consumer.recovery.saved-setups.active", "Active")
            : isSelected        ? keyed("consumer.recovery.saved-setups.selected", "Selected")
                                : keyed("consumer.recovery.saved-setups.select", "Select");
        select->setText(selectTitle);
        // The row's title tells the buttons of one row from those of another.
        select->setAccessibleName(selectTitle + " " + title->text());
        select->setToolTip(setup.isActiveSetup ? keyed("consumer.recovery.saved-setups.already-active-help",
                                                       "This setup is already active.")
                           : isSelected        ? keyed("consumer.recovery.saved-setups.selected-help",
                                                       "Selected only. Click Restore selected below to load it.")
                                               : keyed("consumer.recovery.saved-setups.select-help",
                                                       "Select this saved setup. Selection does not restore it."));
        select->setEnabled(selectable);
        // selectSavedSetup() keeps a pending deletion when it concerns the same path, so the
        // second line is what calls it off here: pressing Select on a row that already asks for
        // Confirm takes the question back. A tap on the row itself leaves it standing.
        connect(select, &QPushButton::clicked, this, [this, setup] {
            selectSavedSetup(setup);
            TessellariumConsumerWindowStateStore::shared().pendingSeedArchiveDeletePath.set(std::nullopt);
        });
        line->addWidget(select);

        auto* remove = smallButton("savedSetupDelete", 54, 0.7);
        const QString removeTitle = isPending
                                        ? keyed("consumer.recovery.saved-setups.confirm-delete", "Confirm")
                                        : keyed("consumer.recovery.saved-setups.delete", "Delete");
        remove->setText(removeTitle);
        remove->setAccessibleName(removeTitle + " " + title->text());
        remove->setToolTip(!setup.canDelete ? keyed("consumer.recovery.saved-setups.delete-unavailable-help",
                                                    "This saved setup cannot be deleted right now.")
                           : isSelected
                               ? keyed("consumer.recovery.saved-setups.delete-confirm-help",
                                       "Confirm deletes this saved setup and archived seed. Remote data is "
                                       "not deleted.")
                               : keyed("consumer.recovery.saved-setups.delete-select-first-help",
                                       "Select this saved setup before deleting."));
        remove->setEnabled(deletable);
        connect(remove, &QPushButton::clicked, this, [this, setup] { deleteSavedSetup(setup); });
        line->addWidget(remove);
        savedSetupRows_->addWidget(row);
        // Shown now, not on the loop's next turn: the panel may be read before it turns.
        row->show();
    }
}

// ---- Navigation ----

void TessellariumSetupRecoveryPanel::resetSeedPanelState()
{
    // Closes the panel and its two sub-views and empties what was typed. Clearing
    // recoverySeedInput reaches the entry widget as well, through the subscription made in the
    // constructor.
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isSeedRecoveryPanelPresented.set(false);
    store.isRecoverySeedEntryPresented.set(false);
    store.isProtectedSeedCreationPresented.set(false);
    store.recoverySeedInput.set(std::string());
    store.pendingSeedArchiveDeletePath.set(std::nullopt);
    // The subscription to isSeedRecoveryPanelPresented also clears the secrets when it reports the
    // panel closed. Calling it here does not depend on such a notice arriving.
    seedPanel_->clearSecrets();
}

namespace {

void dismissSetupConfirmations()
{
    // Withdraws the window's open setup questions. Both ways of changing the view,
    // showRecoveryPanel() and returnToActionsSection(), begin with this, so that no question from
    // the previous view can be answered after the person has moved on.
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isNewSetupConfirmationPresented.set(false);
    store.isSetupResetConfirmationPresented.set(false);
    store.isLocalStateResetConfirmationPresented.set(false);
    store.isLocalStateResetFinalConfirmationPresented.set(false);
    store.isSeedRecoveryCleanStartConfirmationPresented.set(false);
}

// Judged by the words found and not by the length of the text, so an entry that holds nothing but
// blanks counts as empty.
bool isBlank(const std::string& text)
{
    return splitSeedPhraseWords(text).empty();
}

} // namespace

void TessellariumSetupRecoveryPanel::showRecoveryPanel()
{
    // Opens the panel in place: questions are withdrawn, the lower island is opened at its
    // actions, the source manager is closed and this panel is presented. It changes the view and
    // asks the lab for fresh facts but starts no recovery, which is why handlers can use it both
    // before starting work and to report how it went.
    dismissSetupConfirmations();
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.expandedSection.set(TessellariumConsumerExpansion::actions);
    store.isSourceManagerPresented.set(false);
    store.isSeedRecoveryPanelPresented.set(true);
    store.pendingSeedArchiveDeletePath.set(std::nullopt);
    // Words already entered are kept, and if the entry is open it gets the focus, so a person who
    // comes back can carry on. With nothing entered the entry is closed again and its focus given
    // up.
    if (!isBlank(store.recoverySeedInput.get())) {
        if (store.isRecoverySeedEntryPresented.get())
            seedPanel_->focusRecoverySeedEditor();
    } else {
        store.isRecoverySeedEntryPresented.set(false);
        seedPanel_->dropRecoverySeedEditorFocus();
    }
    // Marked stale before changed(), so that a redraw from that call already reads the list again.
    // The lab's own refresh arrives later and marks it once more.
    savedSetupsStale_ = true;
    if (services_.recoveryLab)
        services_.recoveryLab->refreshSeedAndSavedSetups();
    changed();
}

void TessellariumSetupRecoveryPanel::returnToActionsSection()
{
    // Leaves the seed panel for the actions section. The entered words and their password are
    // cleared because they belong to the attempt being left; a caller that still needs them has to
    // copy them first. No message is set here, so callers add their own afterwards.
    dismissSetupConfirmations();
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.showActionsSection(true);
    store.pendingSeedArchiveDeletePath.set(std::nullopt);
    store.recoverySeedInput.set(std::string());
    seedPanel_->clearRecoveryPassword();
    seedPanel_->dropRecoverySeedEditorFocus();
    changed();
}

void TessellariumSetupRecoveryPanel::reviewCurrentSetup()
{
    // A submitted recovery comes first: the call has then shown the panel with its message, and
    // the press is answered. Otherwise reuse needs an active seed in the lab's live state; without
    // one the person gets a message and the setup step is left as it was.
    if (continueSubmittedSeedRecovery())
        return;
    if (services_.recoveryLab && services_.recoveryLab->liveState.get().activeSeedExists) {
        if (services_.setup.reuseCurrentSetup)
            services_.setup.reuseCurrentSetup();
        returnToActionsSection();
        return;
    }
    setMessageKeyed("consumer.recovery.error.no-current-seed",
                    "No current Tessellarium seed is available to reuse.");
}

void TessellariumSetupRecoveryPanel::closeSeedRecoveryPanel()
{
    resetSeedPanelState();
    // The question about a clean start is asked from this panel, so it is withdrawn when the panel
    // closes.
    TessellariumConsumerWindowStateStore::shared().isSeedRecoveryCleanStartConfirmationPresented.set(false);
    changed();
}

void TessellariumSetupRecoveryPanel::backFromSeedSetup()
{
    // All that decides where Back leads is read before anything is changed. Below, the creation
    // phase is set to idle and the panel's state emptied, after which the failed creation could no
    // longer be recognised.
    auto& store = TessellariumConsumerWindowStateStore::shared();
    auto* setup = services_.guidedSetup;
    const auto choice = setup ? setup->startChoice.get() : std::nullopt;
    const bool submitted = setup && setup->isSeedRecoverySubmitted.get();
    const auto step = setup ? setup->currentStep.get() : TessellariumGuidedSetupStep::start;
    const bool neededAttention =
        store.newAccountCreationPhase.get() == TessellariumNewAccountCreationPhase::needsAttention;
    // Going back answers the failed creation. Left as it was, the phase would bring back the
    // "needs attention" heading and its pills the next time the panel opens.
    if (neededAttention)
        store.newAccountCreationPhase.set(TessellariumNewAccountCreationPhase::idle);
    resetSeedPanelState();
    // With a submitted recovery the step stays where it was. A failed creation or a chosen
    // recovery leads to the start step, where the choice can be made again. A new account whose
    // step is still macAccess stays at macAccess, and the other cases go to the recovery step.
    // Example: newTessellarium at the recovery step returns to the recovery step.
    if (services_.setup.setCurrentStep) {
        using Step = TessellariumGuidedSetupStep;
        if (submitted)
            services_.setup.setCurrentStep(step);
        else if (neededAttention || choice == Choice::recoverExisting)
            services_.setup.setCurrentStep(Step::start);
        else if (choice == Choice::newTessellarium && step == Step::macAccess)
            services_.setup.setCurrentStep(Step::macAccess);
        else
            services_.setup.setCurrentStep(Step::recovery);
    }
    // Results such as a failed check of the words belong to the panel being left, so the message
    // line is emptied.
    if (services_.setMessage)
        services_.setMessage(std::string());
    changed();
}

void TessellariumSetupRecoveryPanel::hideSeedRecoveryPanel()
{
    // Setting the flag is enough: the subscription to it clears the revealed words and passwords
    // and asks for a redraw. Unlike closeSeedRecoveryPanel(), this does not itself empty the
    // entered words or close the entry.
    TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.set(false);
}

bool TessellariumSetupRecoveryPanel::continueSubmittedSeedRecovery()
{
    // The guard that many handlers put first. True means that a recovery is already submitted and
    // the press has been answered: the coordinator was asked to resume if it can, and the panel
    // shows the continuing message. The caller must then return without doing its own work. False
    // means that no recovery is submitted and nothing was changed.
    if (!services_.guidedSetup || !services_.guidedSetup->isSeedRecoverySubmitted.get())
        return false;
    if (services_.seedRecovery)
        services_.seedRecovery->resumePendingRecoveryIfReady();
    showRecoveryPanel();
    setMessageKeyed("consumer.recovery.step.continuing-detail",
                    "Recovery is continuing automatically. You can leave Tessellarium open.");
    return true;
}

// ---- Recovery from the entered words ----

void TessellariumSetupRecoveryPanel::requestRecoveryFromEnteredSeed()
{
    if (continueSubmittedSeedRecovery())
        return;
    const int checks =
        services_.setup.completedAccessCheckCount ? services_.setup.completedAccessCheckCount() : 0;
    // All four computer-access checks must be done before a recovery starts; a missing function
    // counts as 0. With 3 done, the person is sent to the macAccess step with a message there.
    // returnToActionsSection() clears the entered words on the way, so they have to be entered
    // again afterwards.
    if (checks != 4) {
        if (services_.setup.setCurrentStep)
            services_.setup.setCurrentStep(TessellariumGuidedSetupStep::macAccess);
        returnToActionsSection();
        if (services_.setMacAccessMessage)
            services_.setMacAccessMessage(localizedString(
                "consumer.setup.mac-access.result.finish-required-items",
                "Finish the required highlighted Mac access items. This page rechecks automatically.",
                language()));
        return;
    }
    auto& store = TessellariumConsumerWindowStateStore::shared();
    // Words and password are copied now, because the task runs on while the entry and the window
    // state may be changed or emptied.
    std::string words = normalizedSeedPhrase(store.recoverySeedInput.get());
    std::string password = seedPanel_->recoveryPassword();
    // Puts the tidied words back in capitals, the form the window keeps a seed in, and the
    // subscription shows them in the entry. The task below gets the normalized words and not this
    // form.
    store.recoverySeedInput.set(uppercasedPOSIX(words));
    setMessageKeyed("consumer.recovery.result.checking-seed", "Checking the Tessellarium seed.");
    // The lambda is not a coroutine itself. It moves the words and the password into the
    // parameters of recoverFromEnteredSeed(), whose frame then owns them, so nothing depends on
    // the lambda's captures once it has returned. Moving out of captures is also why it is
    // `mutable`.
    startTask(
        [this, words = std::move(words), password = std::move(password)](std::stop_token token) mutable {
            return recoverFromEnteredSeed(std::move(words), std::move(password), token);
        });
}

// Opens the entered words away from the calling thread and hands the resulting phrase to the
// coordinator. The words are checked before any recovery is started, so a typing error costs no
// more than a message. A cancelled run ends silently, a failed one ends with a message and a log
// entry, and a good one goes on through the coordinator's callbacks.
QCoro::Task<void> TessellariumSetupRecoveryPanel::recoverFromEnteredSeed(std::string words,
                                                                         std::string password,
                                                                         std::stop_token token)
{
    // Taken before the first suspension, while the panel certainly exists. After a co_await no
    // member may be touched until this pointer has been locked with success.
    std::weak_ptr<bool> alive = alive_;
    std::optional<std::string> phrase;
    std::string failure;
    try {
        // The work holds its own copies, since it may still be running when this coroutine is
        // gone. An empty password is passed on as none at all, which is the case for the 12
        // standard words.
        phrase = co_await runDetached(
            [words, password] {
                return TessellariumProtectedSeed::recoverOriginalPhrase(
                    words, password.empty() ? std::nullopt : std::optional<std::string>(password));
            },
            token);
    } catch (const CancellationError&) {
        // The destructor cancels running tasks, so the panel may no longer exist here. Returning
        // at once touches no member.
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // The first look at the panel after the suspension; the message and the log below are members
    // and must stay behind this test.
    if (!alive.lock())
        co_return;
    // Empty exactly when the call threw something other than a cancellation. The person sees one
    // general sentence, while the reason kept in `failure` goes to the log.
    if (!phrase) {
        setMessageKeyed("consumer.recovery.error.open-words-failed",
                        "Tessellarium could not open these recovery words. Check them and try again.");
        if (services_.log)
            services_.log("Setup Recovery", "error",
                          "Entered seed validation failed before local state changed: " + failure);
        co_return;
    }
    // Asked a second time, because another recovery may have been submitted while the words were
    // being opened. Without this a second one would be started on top of it.
    if (continueSubmittedSeedRecovery())
        co_return;
    if (!services_.seedRecovery) {
        showSeedRecoveryNotice(TessellariumSeedRecoveryNoticeKind::restoreFailed);
        co_return;
    }
    // Wraps a callback so that it does nothing once the panel is gone; the coordinator may call
    // long after this coroutine has ended. The wrapped lambdas capture `this`, but it is used only
    // after the weak pointer has locked. Taking any arguments lets one wrapper serve callbacks
    // without a parameter and those that receive a notice kind.
    const auto ifAlive = [alive](auto run) {
        return [alive, run](auto... arguments) {
            if (alive.lock())
                run(arguments...);
        };
    };
    // The callbacks stand in this order: the recovery was submitted, it finished, it is waiting,
    // and it failed in a way that needs the person. A waiting notice only sets the message, while
    // a failure also brings the panel back on screen.
    services_.seedRecovery->startRecovery(
        std::move(*phrase), ifAlive([this] { seedRecoverySubmitted(); }), ifAlive([this] {
            if (services_.handleBackgroundRecoveryFinished)
                services_.handleBackgroundRecoveryFinished();
        }),
        ifAlive([this](TessellariumSeedRecoveryNoticeKind kind) { showSeedRecoveryNotice(kind); }),
        ifAlive([this](TessellariumSeedRecoveryNoticeKind kind) { showSeedRecoveryAttentionNotice(kind); }));
}

void TessellariumSetupRecoveryPanel::seedRecoverySubmitted()
{
    // The coordinator has the phrase by now, so the words and the password need not stay in the
    // window. The message is set last, after the view has moved to the actions section.
    TessellariumConsumerWindowStateStore::shared().recoverySeedInput.set(std::string());
    seedPanel_->clearRecoveryPassword();
    returnToActionsSection();
    setMessageKeyed("consumer.recovery.result.continues-during-setup",
                    "Recovery continues automatically while you finish setup.");
}

void TessellariumSetupRecoveryPanel::showSeedRecoveryNotice(TessellariumSeedRecoveryNoticeKind kind)
{
    if (services_.setMessage)
        services_.setMessage(seedRecoveryNoticeText(kind, language()));
}

void TessellariumSetupRecoveryPanel::showSeedRecoveryAttentionNotice(TessellariumSeedRecoveryNoticeKind kind)
{
    // A recovery that stopped for a newer checkpoint is told in the heading, with its two choices; the
    // general notice would say something else.
    const auto in = inputs();
    // Decided on a fresh snapshot, since the offer appeared while the recovery ran. The message is
    // emptied here so that an earlier result does not stand below a heading that explains the two
    // generations.
    if (in.offersOlderGeneration()) {
        if (services_.setMessage)
            services_.setMessage(std::string());
        showRecoveryPanel();
        return;
    }
    // The message is set before the panel is opened, so the redraw that showRecoveryPanel() asks
    // for already has it.
    showSeedRecoveryNotice(kind);
    showRecoveryPanel();
}

void TessellariumSetupRecoveryPanel::retryInstalledSeedRecovery()
{
    // A missing coordinator and a refused retry get the same answer, and the panel stays open for
    // another try. After an accepted retry the panel is hidden: the seed already saved on this Mac
    // is used, so nothing has to be entered.
    if (!services_.seedRecovery || !services_.seedRecovery->retryCurrentSeedHandoff()) {
        setMessageKeyed("consumer.recovery.error.retry-unavailable",
                        "Recovery could not be retried yet. The saved seed and archive remain safe.");
        return;
    }
    setMessageKeyed("consumer.recovery.result.retrying",
                    "Recovery is retrying automatically with the saved seed.");
    hideSeedRecoveryPanel();
}

void TessellariumSetupRecoveryPanel::tryRecoveryAgain()
{
    answerOlderGenerationOffer(false);
}

void TessellariumSetupRecoveryPanel::recoverOfferedOlderGeneration()
{
    answerOlderGenerationOffer(true);
}

void TessellariumSetupRecoveryPanel::answerOlderGenerationOffer(bool takesOlderGeneration)
{
    // Read again at the press and not taken from the last drawing. If the offer has gone in the
    // meantime, neither answer starts anything and the person is told that a retry is not possible
    // yet. True recovers the offered generation; false runs the recovery again with the kept seed.
    const auto generation = inputs().olderGenerationOnOffer;
    std::weak_ptr<bool> alive = alive_;
    // The same guard as in recoverFromEnteredSeed(): these callbacks can also outlive the panel.
    const auto ifAlive = [alive](auto run) {
        return [alive, run](auto... arguments) {
            if (alive.lock())
                run(arguments...);
        };
    };
    auto onCompletion = ifAlive([this] {
        if (services_.handleBackgroundRecoveryFinished)
            services_.handleBackgroundRecoveryFinished();
    });
    auto onWaiting =
        ifAlive([this](TessellariumSeedRecoveryNoticeKind kind) { showSeedRecoveryNotice(kind); });
    auto onFailure =
        ifAlive([this](TessellariumSeedRecoveryNoticeKind kind) { showSeedRecoveryAttentionNotice(kind); });
    auto* coordinator = services_.seedRecovery;
    // Evaluated from left to right, so the generation is read and the coordinator called only when
    // both exist. The callbacks are moved in both branches, of which just one runs.
    const bool started =
        generation && coordinator &&
        (takesOlderGeneration
             ? coordinator->recoverOlderGeneration(*generation, std::move(onCompletion), std::move(onWaiting),
                                                   std::move(onFailure))
             : coordinator->retryWithKeptSeed(std::move(onCompletion), std::move(onWaiting),
                                              std::move(onFailure)));
    if (started)
        setMessageKeyed("consumer.recovery.result.retrying",
                        "Recovery is retrying automatically with the saved seed.");
    else
        setMessageKeyed("consumer.recovery.error.retry-unavailable",
                        "Recovery could not be retried yet. The saved seed and archive remain safe.");
    changed();
}

void TessellariumSetupRecoveryPanel::requestCleanStart()
{
    if (continueSubmittedSeedRecovery())
        return;
    // Asked again at the press, because the permission may have been withdrawn since the pill was
    // drawn. Only the question is raised here; nothing is reset before it is answered.
    if (services_.setup.canStartCleanAfterSeedRecoveryFailure &&
        services_.setup.canStartCleanAfterSeedRecoveryFailure()) {
        TessellariumConsumerWindowStateStore::shared().isSeedRecoveryCleanStartConfirmationPresented.set(
            true);
        return;
    }
    setMessageKeyed("consumer.recovery.error.retry-unavailable",
                    "Recovery could not be retried yet. The saved seed and archive remain safe.");
}

void TessellariumSetupRecoveryPanel::acknowledgeRecoverySafety()
{
    // A refused acknowledgement has changed nothing, so no confirmation is shown and setup does
    // not move on. After an accepted one the message is set first and then the next step is taken.
    if (!services_.setup.acknowledgeSeedSafety || !services_.setup.acknowledgeSeedSafety())
        return;
    setMessageKeyed("consumer.recovery.safety.confirmed",
                    "Recovery safety confirmed. Keep the saved words away from this Mac.");
    if (services_.setup.continueAfterSeedSafetyAcknowledged)
        services_.setup.continueAfterSeedSafetyAcknowledged();
    changed();
}

QCoro::Task<void> TessellariumSetupRecoveryPanel::runFirstBackup()
{
    // The scan function and the log are copied into the coroutine's frame, because the scan can
    // outlast the panel. After the co_await these copies may be used freely, while changed() has
    // to wait for the weak pointer to lock.
    auto runCustomerScan = services_.runCustomerScan;
    if (!runCustomerScan)
        co_return;
    std::weak_ptr<bool> alive = alive_;
    auto log = services_.log;
    try {
        (void)co_await runCustomerScan();
    } catch (const BackupEngineError& error) {
        if (!log)
            co_return;
        using Kind = BackupEngineError::Kind;
        // Two ends are ordinary and logged as actions: a protected file changed during the scan,
        // or backup work was paused. Other kinds are logged as errors with their text.
        if (error.kind() == Kind::fileChangedDuringBackup)
            log("Setup", "action",
                "A protected file changed during the scan. Tessellarium kept the previous snapshot and will "
                "retry "
                "automatically.");
        else if (error.kind() == Kind::enginePaused)
            log("Setup", "action", "First backup stopped because backup work was paused.");
        else
            log("Setup", "error", std::string("First backup failed: ") + error.what());
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        // Handlers are tried in order, so the two particular cases have to stand before this
        // general one. A cancelled scan is caught just above and leaves no log line.
        if (log)
            log("Setup", "error", std::string("First backup failed: ") + error.what());
    }
    if (alive.lock())
        changed();
}

void TessellariumSetupRecoveryPanel::finishCleanStart()
{
    // Guided setup is prepared before the view moves, so the redraw that returnToActionsSection()
    // asks for already reads the new state. The message follows last.
    if (services_.setup.prepareCleanStartWithRecoveredSeed)
        services_.setup.prepareCleanStartWithRecoveredSeed();
    returnToActionsSection();
    setMessageKeyed(
        "consumer.recovery.result.clean-start-ready",
        "Seed and account are preserved. Ziz3 Oreve and TP Credits may still be preparing. Choose what "
        "this Mac should protect.");
}

void TessellariumSetupRecoveryPanel::finishLocalStateReset()
{
    // The store is reloaded first, so that the actions section is drawn from the state after the
    // reset and not from the values published before it.
    if (services_.guidedSetup)
        services_.guidedSetup->reload();
    returnToActionsSection();
    setMessageKeyed(
        "consumer.recovery.result.local-data-reset",
        "Local Tessellarium state was reset. The current seed and remote protected data were not deleted.");
}

// ---- Saved setups ----

void TessellariumSetupRecoveryPanel::selectSavedSetup(const TessellariumConsumerSeedArchiveSummary& setup)
{
    if (continueSubmittedSeedRecovery())
        return;
    auto& store = TessellariumConsumerWindowStateStore::shared();
    // Selecting writes a path into the window state and loads nothing; restoring is a separate
    // press. The summary comes from the time the row was built, so restoreSelectedSavedSetup()
    // checks the selection against a fresh list before it acts.
    if (setup.canRestore && !setup.archivePath.empty()) {
        store.selectedSeedArchivePath.set(setup.archivePath);
        // A pending deletion survives only if it concerns the setup now selected. Otherwise a
        // Confirm staged for one setup would still be waiting while another is selected.
        if (store.pendingSeedArchiveDeletePath.get() != setup.archivePath)
            store.pendingSeedArchiveDeletePath.set(std::nullopt);
        setMessageKeyed("consumer.recovery.saved-setups.selected-message",
                        "Saved setup selected. Nothing has changed yet. Click Restore selected to load it.");
        return;
    }
    setMessageKeyed("consumer.recovery.saved-setups.already-active-message",
                    "This setup is already active on this Mac.");
}

void TessellariumSetupRecoveryPanel::deleteSavedSetup(const TessellariumConsumerSeedArchiveSummary& setup)
{
    if (continueSubmittedSeedRecovery())
        return;
    auto& store = TessellariumConsumerWindowStateStore::shared();
    // Deletion takes separate presses, remembered in the window state as the selected and the
    // pending path. Example: with B selected, a request for A first selects A; the next one stages
    // A and changes the button to Confirm; the third deletes it. Each press does one of these and
    // returns, so no single press can delete an unselected setup.
    if (store.selectedSeedArchivePath.get() != setup.archivePath) {
        selectSavedSetup(setup);
        // Set after selectSavedSetup(), whose own message it replaces with what the person has to
        // press next.
        setMessageKeyed("consumer.recovery.saved-setups.delete-selected-message",
                        "Selected this saved setup. Click Delete again, then Confirm, to remove it.");
        return;
    }
    if (store.pendingSeedArchiveDeletePath.get() != setup.archivePath) {
        store.pendingSeedArchiveDeletePath.set(setup.archivePath);
        setMessageKeyed(
            "consumer.recovery.saved-setups.delete-staged-message",
            "Confirm permanently deletes this saved setup and its archived seed from this Mac. Remote "
            "data is not deleted, but may be unavailable without another recovery method. The current "
            "seed is not deleted.");
        return;
    }
    try {
        // Thrown so that a missing lab ends in the same handler as a failed deletion, with the
        // same message and log entry.
        if (!services_.recoveryLab)
            throw std::runtime_error("Saved setups are not available.");
        services_.recoveryLab->deleteSavedSetup(
            setup.archivePath, TessellariumRecoveryLabController::kDeleteSavedSetupConfirmation);
    } catch (const std::exception& error) {
        // The selection is kept but the confirmation is withdrawn, so another try has to go
        // through Delete and Confirm again.
        store.pendingSeedArchiveDeletePath.set(std::nullopt);
        setMessageKeyed("consumer.recovery.error.saved-setup-delete-failed",
                        "Tessellarium could not delete this saved setup. Try again.");
        if (services_.log)
            services_.log("Setup Recovery", "error",
                          std::string("Saved setup deletion failed: ") + error.what());
        return;
    }
    // Both paths named the archive that has just been deleted. The list is then marked stale and
    // the lab asked to refresh, so that the row goes as well.
    store.pendingSeedArchiveDeletePath.set(std::nullopt);
    store.selectedSeedArchivePath.set(std::nullopt);
    savedSetupsStale_ = true;
    // Not null at this point: without a lab the block above has thrown and its handler has
    // returned.
    services_.recoveryLab->refreshSeedAndSavedSetups();
    setMessageKeyed(
        "consumer.recovery.saved-setups.deleted-message",
        "Saved setup and its archived seed were deleted from this Mac. The current seed and remote "
        "protected data were not deleted.");
}

void TessellariumSetupRecoveryPanel::restoreSelectedSavedSetup()
{
    if (continueSubmittedSeedRecovery())
        return;
    auto* lab = services_.recoveryLab;
    // The list is read again before the selection is resolved against it. An archive that was
    // deleted or became unavailable since the last redraw then gives no selection, and the person
    // is asked to select one.
    savedSetupsStale_ = true;
    reloadSavedSetups();
    const auto selected = selectedRestorableSavedSetup(
        savedSetups_, TessellariumConsumerWindowStateStore::shared().selectedSeedArchivePath.get());
    if (!selected || !lab) {
        setMessageKeyed("consumer.recovery.options.restore-select-first-help",
                        "Select a saved setup below first. Selection does not restore it.");
        return;
    }
    // Shown before the task is started, so that the heading is on screen to tell how the restore
    // is going.
    showRecoveryPanel();
    if (!services_.startRecoveryTask)
        return;
    const std::string path = selected->archivePath;
    std::weak_ptr<bool> alive = alive_;
    // The work lambda is a coroutine that reads `lab` and `path` from its captures, so whoever
    // runs it has to keep the function object until the coroutine has ended. It does not use the
    // panel, so the restore can go on without it; the lab must outlive the task. The second lambda
    // does use the panel and therefore locks the weak pointer first.
    services_.startRecoveryTask(
        TessellariumRecoveryTask::restoreSavedSetup,
        [lab, path](std::stop_token token) -> QCoro::Task<void> {
            (void)co_await lab->restoreSavedSetup(path, std::nullopt, std::nullopt, token);
        },
        [this, alive] {
            if (!alive.lock())
                return;
            // Guided setup is completed first; then the selection, which has served its purpose,
            // is cleared and the list marked stale, because a different setup may now be the
            // active one.
            if (services_.setup.completeAfterSavedSetupRestore)
                services_.setup.completeAfterSavedSetupRestore();
            TessellariumConsumerWindowStateStore::shared().selectedSeedArchivePath.set(std::nullopt);
            savedSetupsStale_ = true;
            changed();
        },
        {}, "Setup");
}

void TessellariumSetupRecoveryPanel::revealCurrentSeed(const std::string& words)
{
    seedPanel_->revealCurrentSeed(words);
}

void TessellariumSetupRecoveryPanel::cancelSavedSetupRestore()
{
    // The message appears only if the lab reports that it took the cancellation. Without a lab, or
    // when it answers no, nothing is shown and nothing changes here.
    if (services_.recoveryLab && services_.recoveryLab->cancelSavedSetupPreparation())
        setMessageKeyed("consumer.recovery.result.cancelling-restore",
                        "Cancelling restore preparation. Your current setup stays active.");
}

} // namespace tess
