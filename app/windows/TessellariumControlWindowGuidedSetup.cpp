// Guided setup in the control window: the step card that says what to do now and offers the ways on,
// the content of the steps that have their own (language, this computer's access, the protection
// choices), the actions behind the step's buttons and the finish that completes setup.
#include "app/windows/TessellariumControlWindowView.h"

#include "app/control-window/TessellariumPanelKit.h"
#include "app/control-window/TessellariumSetupRecoveryPanel.h"

#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/presentation/TessellariumMacAccessChecklistPresentation.h"
#include "app/presentation/TessellariumTrayStatusRenderSnapshot.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumAppServices.h"
#include "app/windows/TessellariumWindowViewHost.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEnginePublishedState.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include <unistd.h>

namespace tess {

namespace {

using GuidedStep = TessellariumGuidedSetupStep;
using GuidedChoice = TessellariumGuidedSetupStore::StartChoice;
using GuidedAction = TessellariumGuidedSetupButton::Action;

QLabel* guidedSetupLabel(QWidget* parent, double pointSize, int weight, bool wraps = false)
{
    return panelkit::label(parent, pointSize, weight, wraps);
}

// Each asks for its whole title: a plain button asks for the width of the title it shows, so that one
// drawn smaller once, while the row was being laid out for a new step, stayed smaller for good.
QPushButton* guidedSetupButton(QWidget* parent)
{
    auto* button = new TessellariumFittedButton(parent);
    button->setObjectName("guidedSetupButton");
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setMinimumHeight(24);
    return button;
}

// The plain capital buttons of the card's header.
QPushButton* guidedSetupHeaderButton(QWidget* parent)
{
    auto* button = new TessellariumFittedButton(parent);
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    button->setObjectName("guidedSetupHeaderButton");
    button->setFlat(true);
    QFont font = button->font();
    font.setPointSizeF(7.2);
    font.setWeight(QFont::Black);
    button->setFont(font);
    return button;
}

// The file manager's readable test of a protected folder.
QString cssColor(const QColor& color, double opacity = 1)
{
    return QString("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF() * opacity, 0, 'f', 3);
}

bool isReadable(const std::string& path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

// A control that is hidden for now but comes back in the same place keeps its room in the layout.
void keepRoomWhenHidden(QWidget* widget, bool keeps)
{
    auto policy = widget->sizePolicy();
    if (policy.retainSizeWhenHidden() == keeps)
        return;
    policy.setRetainSizeWhenHidden(keeps);
    widget->setSizePolicy(policy);
}

} // namespace

void TessellariumControlWindowView::buildGuidedSetupSection(QVBoxLayout* column)
{
    guidedCard_ = new QFrame(lowerIsland_);
    guidedCard_->setObjectName("guidedSetupCard");
    setFixedText(guidedCard_, FixedText::accessibleName, "What to do");
    // The card keeps one height on every step, so the content below does not jump between steps.
    guidedCard_->setMinimumHeight(94);
    guidedCard_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* content = new QVBoxLayout(guidedCard_);
    content->setContentsMargins(10, 6, 10, 6);
    content->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    guidedCaption_ = guidedSetupLabel(guidedCard_, 7.2, QFont::Black);
    header->addWidget(guidedCaption_);
    header->addStretch(1);
    guidedHide_ = guidedSetupHeaderButton(guidedCard_);
    connect(guidedHide_, &QPushButton::clicked, this,
            [] { TessellariumConsumerWindowStateStore::shared().showActionsSection(false); });
    header->addWidget(guidedHide_);
    guidedReset_ = guidedSetupHeaderButton(guidedCard_);
    connect(guidedReset_, &QPushButton::clicked, this, [] {
        TessellariumConsumerWindowStateStore::shared().isLocalStateResetConfirmationPresented.set(true);
    });
    header->addWidget(guidedReset_);
    content->addLayout(header);

    guidedDetail_ = guidedSetupLabel(guidedCard_, 10.2, QFont::Medium, true);
    setFixedText(guidedDetail_, FixedText::accessibleName, "Setup step detail");
    // The detail and the message below it keep their room on every step and in every state (a longer
    // detail is cut, its hover help shows it whole), so the buttons under them never move while a
    // person reaches for one: a background recovery that ends changes both texts.
    fitGuidedDetailToThreeLines();
    guidedDetail_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    content->addWidget(guidedDetail_);
    // What the last seed or saved-setup action said, when guided setup takes the window back after it
    // (a reset that keeps the seed reopens setup at its start).
    guidedMessage_ = guidedSetupLabel(guidedCard_, 8.8, QFont::DemiBold, true);
    setFixedText(guidedMessage_, FixedText::accessibleName, "Recovery message");
    guidedMessage_->setFixedHeight(2 * QFontMetrics(guidedMessage_->font()).lineSpacing());
    guidedMessage_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    keepRoomWhenHidden(guidedMessage_, true);
    guidedMessage_->setVisible(false);
    content->addWidget(guidedMessage_);

    auto* hairline = new QFrame(guidedCard_);
    hairline->setObjectName("guidedSetupHairline");
    hairline->setFixedHeight(1);
    content->addWidget(hairline);

    auto* navigation = new QHBoxLayout;
    navigation->setSpacing(7);
    guidedBack_ = guidedSetupButton(guidedCard_);
    connect(guidedBack_, &QPushButton::clicked, this, [this] {
        if (auto* setup = controller_.services().guidedSetup)
            setup->goBack();
    });
    navigation->addWidget(guidedBack_);
    guidedResetChoices_ = guidedSetupButton(guidedCard_);
    connect(guidedResetChoices_, &QPushButton::clicked, this, [] {
        TessellariumConsumerWindowStateStore::shared().isSetupResetConfirmationPresented.set(true);
    });
    navigation->addWidget(guidedResetChoices_);
    guidedForward_ = new QHBoxLayout;
    guidedForward_->setSpacing(7);
    navigation->addLayout(guidedForward_, 1);
    content->addLayout(navigation);
    guidedCard_->hide();
    column->addWidget(guidedCard_);
}

// Three lines of the detail as they are drawn: each line takes the font's whole height (its line spacing
// is less where the face's leading is negative), and in a language whose glyphs come from another face
// that face's taller lines. The sample line holds both the window's own face and a word of the language.
void TessellariumControlWindowView::fitGuidedDetailToThreeLines()
{
    const QString line =
        QStringLiteral("\u00C1gjy ") + keyed("consumer.setup.wizard.what-to-do", "What to do");
    const int threeLines = guidedDetail_->fontMetrics()
                               .boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop,
                                             line + '\n' + line + '\n' + line)
                               .height();
    guidedDetail_->setFixedHeight(std::max(26, threeLines));
}

QWidget* TessellariumControlWindowView::buildLanguagePage()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* card = new QFrame(page);
    card->setObjectName("setupPanelCard");
    languageCard_ = card;
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(10);
    languageCaption_ = guidedSetupLabel(card, 8.2, QFont::Black);
    row->addWidget(languageCaption_);
    row->addStretch(1);
    languagePicker_ = new QComboBox(card);
    languagePicker_->setObjectName("tessellarium-consumer-language-picker");
    languagePicker_->setFixedWidth(176);
    for (std::size_t i = 0; i < TessellariumLanguage::allCases().size(); ++i)
        languagePicker_->addItem(QString());
    connect(languagePicker_, &QComboBox::activated, this, [this](int index) {
        const auto& cases = TessellariumLanguage::allCases();
        if (index >= 0 && static_cast<std::size_t>(index) < cases.size())
            selectPresentationLanguage(cases[static_cast<std::size_t>(index)]);
    });
    row->addWidget(languagePicker_);
    column->addWidget(card);
    column->addStretch(1);
    return page;
}

QWidget* TessellariumControlWindowView::buildComputerAccessPage()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    const auto& access = controller_.services().computerAccess;
    if (access.makeChecklist) {
        column->addWidget(access.makeChecklist(page));
    } else {
        auto* missing = guidedSetupLabel(page, 9, QFont::Medium, true);
        setFixedText(missing, FixedText::shownText, "The checks of this computer are not available yet.");
        column->addWidget(missing);
    }
    macAccessMessageLabel_ = guidedSetupLabel(page, 9.2, QFont::Medium, true);
    setFixedText(macAccessMessageLabel_, FixedText::accessibleName, "Computer access message");
    column->addWidget(macAccessMessageLabel_);
    column->addStretch(1);
    return page;
}

// The seed panel's Continue does not wait for the safety question, so a person who verified a new
// account's words may reach the recovery step without having answered it; Finish waits for the answer,
// which this card takes, with the same words as the panel's safety card.
QWidget* TessellariumControlWindowView::buildRecoverySafetyPage()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* card = panelkit::card(page, "Keep recovery safe");
    auto* content = new QVBoxLayout(card);
    content->setContentsMargins(10, 8, 10, 8);
    content->setSpacing(6);
    recoverySafetyTitle_ = guidedSetupLabel(card, 8.2, QFont::Black);
    recoverySafetyDetail_ = guidedSetupLabel(card, 9.2, QFont::Medium, true);
    recoverySafetyAcknowledge_ = panelkit::pill(card, "acknowledgeRecoverySafety");
    recoverySafetyAcknowledge_->setMinimumHeight(28);
    // As in the panel's safety card: a second line in the pill rather than an answer ending in "…".
    recoverySafetyAcknowledge_->setProperty("tessBreaksBeforeCut", true);
    // The sentence is longer than the card is wide: the pill takes the room there is rather than
    // widening the window.
    recoverySafetyAcknowledge_->setSizePolicy(QSizePolicy::Ignored,
                                              recoverySafetyAcknowledge_->sizePolicy().verticalPolicy());
    connect(recoverySafetyAcknowledge_, &QPushButton::clicked, this,
            [this] { acknowledgeRecoverySafetyOnStep(); });
    content->addWidget(recoverySafetyTitle_);
    content->addWidget(recoverySafetyDetail_);
    content->addWidget(recoverySafetyAcknowledge_);
    column->addWidget(card);
    column->addStretch(1);
    return page;
}

void TessellariumControlWindowView::acknowledgeRecoverySafetyOnStep()
{
    auto* setup = controller_.services().guidedSetup;
    if (!setup || !setup->acknowledgeSeedSafety())
        return;
    setSeedPanelMessage(localizedString("consumer.recovery.safety.confirmed",
                                        "Recovery safety confirmed. Keep the saved words away from this Mac.",
                                        language()));
    setup->continueAfterSeedSafetyAcknowledged();
    scheduleRefresh();
}

bool TessellariumControlWindowView::hasAnyProtectedSource() const
{
    const auto& services = controller_.services();
    if (services.engine && !backupEnginePublishedState(*services.engine).sourceFolders().get().empty())
        return true;
    return services.commonDocuments && services.commonDocuments->liveState.get().isSourceEnabled;
}

TessellariumGuidedSetupInputs TessellariumControlWindowView::guidedSetupInputs() const
{
    const auto& services = controller_.services();
    TessellariumGuidedSetupInputs in;
    if (const auto* setup = services.guidedSetup) {
        in.step = setup->currentStep.get();
        in.startChoice = setup->startChoice.get();
        in.isSeedRecoverySubmitted = setup->isSeedRecoverySubmitted.get();
        in.isSeedVerified = setup->isSeedVerified.get();
        in.isSeedSafetyAcknowledged = setup->isSeedSafetyAcknowledged.get();
        in.isReusingCurrentAtStart = setup->isReusingCurrentAtStart();
        in.isAtStartChoice = setup->isAtStartChoice();
        in.isStartingNew = setup->isStartingNew();
    }
    if (const auto* lab = services.recoveryLab) {
        in.activeSeedExists = lab->liveState.get().activeSeedExists;
        in.isRecoveryLabRunning = lab->liveState.get().isRunning;
    }
    const auto access = services.computerAccess.current();
    in.isInstallLabRunning = access.isChecking;
    in.fullDiskAccessGranted = access.readsProtectedFolders;
    in.completedAccessCheckCount = access.completedRequiredCheckCount;
    in.hasAnyProtectedSource = hasAnyProtectedSource();
    const auto gate =
        services.operationGate ? services.operationGate->state() : TessellariumOperationGateState{};
    in.isOperationGateIdle =
        gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
    return in;
}

void TessellariumControlWindowView::refreshGuidedSetupSection()
{
    const auto& services = controller_.services();
    auto& store = TessellariumConsumerWindowStateStore::shared();
    auto* setup = services.guidedSetup;
    const bool incomplete = setup && !setup->isComplete.get();
    const bool guided = incomplete && store.isGuidedSetupFocused.get();
    const bool panel = store.isSeedRecoveryPanelPresented.get();
    const auto in = guidedSetupInputs();
    const bool showsCard = guided && !panel;
    // Finish waits for the answer to the safety question of a new account's verified words.
    const bool awaitsSafety = in.step == GuidedStep::recovery && in.isStartingNew && in.isSeedVerified &&
                              !in.isSeedSafetyAcknowledged && !in.isSeedRecoverySubmitted;
    // A control of the step that goes with what it did (the safety answer, a step's old way on) hands
    // the focus on to whatever Qt finds next, which is the top of the window: the keyboard is then
    // brought back to the step's way on below.
    QWidget* const focused = window() ? window()->focusWidget() : nullptr;
    const QPointer<QWidget> focusInStep =
        focused && (guidedCard_->isAncestorOf(focused) || pages_->isAncestorOf(focused)) ? focused : nullptr;

    // The section takes the place of the ordinary sections, and its row that of their buttons; out of
    // focus, setup is opened again from the actions.
    setupRow_->setVisible(guided);
    for (auto* button : {protectedButton_, restoreButton_, actionsButton_})
        button->setVisible(!guided);
    guidedCard_->setVisible(showsCard);
    placeProtectionStepCards(showsCard && in.step == GuidedStep::protection);
    if (done_)
        done_->setVisible(!(showsCard && in.step == GuidedStep::protect));
    if (!guided) {
        shownGuidedStep_.reset();
        return;
    }
    // Guided setup's language is chosen on its start step, not in the panel.
    placeLanguageSection(false);
    if (panel) {
        // The setup and recovery panel replaces the whole section.
        pages_->setCurrentWidget(recoveryPage_);
        shownGuidedStep_.reset();
        return;
    }
    switch (in.step) {
    case GuidedStep::start:
        pages_->setCurrentWidget(languagePage_);
        break;
    case GuidedStep::macAccess:
        pages_->setCurrentWidget(computerAccessPage_);
        break;
    case GuidedStep::protect:
        pages_->setCurrentWidget(sourcesPage_);
        break;
    case GuidedStep::protection:
        pages_->setCurrentWidget(protectionStepPage_);
        break;
    case GuidedStep::recovery:
        pages_->setCurrentWidget(awaitsSafety ? recoverySafetyPage_ : nonePage_);
        break;
    case GuidedStep::complete:
        pages_->setCurrentWidget(nonePage_);
        break;
    }
    // Each time the access step comes on screen it checks this computer again.
    if (in.step == GuidedStep::macAccess && shownGuidedStep_ != GuidedStep::macAccess)
        recheckComputerAccess();
    shownGuidedStep_ = in.step;

    const bool dark = isDarkPalette(this);
    const QString accent = colorOfRole(activityRole_, dark).name();
    const QString faint = cssColor(secondaryColor(dark, 0.72));
    setStyleSheetWhenChanged(
        guidedCard_, QString("QFrame#guidedSetupCard{border:0.8px solid %1;border-radius:16px;background:%2;}"
                             "QFrame#guidedSetupHairline{background:%3;border:none;}")
                         .arg(cssColor(colorOfRole(activityRole_, dark), 0.22),
                              cssColor(primaryColor(dark, 0.03)), cssColor(primaryColor(dark, 0.07))));
    guidedCaption_->setText(keyed("consumer.setup.wizard.what-to-do", "What to do").toUpper());
    setStyleSheetWhenChanged(guidedCaption_, QString("color:%1;").arg(accent));

    const QString hide = keyed("consumer.recovery.action.hide", "Hide");
    guidedHide_->setText(hide.toUpper());
    guidedHide_->setAccessibleName(hide);
    guidedHide_->setToolTip(text("Show Protected, Restore, and Actions."));
    setStyleSheetWhenChanged(guidedHide_, QString("color:%1;").arg(accent));

    const bool resetAllowed = guidedSetupResetAllowed(in);
    const QString reset = keyed("consumer.recovery.options.reset-mac", "Reset Tessellarium");
    guidedReset_->setVisible(guidedSetupShowsResetTessellarium(in));
    guidedReset_->setEnabled(resetAllowed);
    guidedReset_->setText(reset.toUpper());
    guidedReset_->setAccessibleName(reset);
    guidedReset_->setToolTip(
        keyed("consumer.recovery.options.reset-mac-help",
              "Delete local state and saved setups; keep the current seed and remote data."));
    setStyleSheetWhenChanged(guidedReset_, QString("color:%1;").arg(resetAllowed ? accent : faint));

    fitGuidedDetailToThreeLines();
    const QString detail = localized(guidedSetupStepDetail(in));
    guidedDetail_->setText(detail);
    guidedDetail_->setToolTip(detail);
    guidedDetail_->setAccessibleDescription(detail);
    // The step's own detail may already say what the recovery answered (a recovery handed off to the
    // background): the card says it once.
    const QString message = QString::fromStdString(seedPanelMessage_);
    guidedMessage_->setText(message);
    guidedMessage_->setToolTip(message);
    guidedMessage_->setVisible(!message.isEmpty() && message != detail);

    const QString back = keyed("consumer.setup.action.back", "Back");
    // Back and Reset choices come back to the protect step once a submitted recovery ends: their room
    // is kept meanwhile, so that the step's Continue stays where it was.
    const bool waysBackReturn = in.step == GuidedStep::protect && in.isSeedRecoverySubmitted;
    keepRoomWhenHidden(guidedBack_, waysBackReturn);
    keepRoomWhenHidden(guidedResetChoices_,
                       waysBackReturn &&
                           in.startChoice == TessellariumGuidedSetupStore::StartChoice::reuseCurrent);
    guidedBack_->setVisible(guidedSetupShowsBack(in));
    guidedBack_->setText(back);
    guidedBack_->setAccessibleName(back);
    guidedBack_->setToolTip(keyed("consumer.setup.action.back-help", "Return to the previous setup step."));
    const QString resetChoices = keyed("consumer.setup.action.reset-choices", "Reset choices");
    guidedResetChoices_->setVisible(guidedSetupShowsResetChoices(in));
    guidedResetChoices_->setText(resetChoices);
    guidedResetChoices_->setAccessibleName(resetChoices);
    guidedResetChoices_->setToolTip(keyed("consumer.setup.action.reset-choices-help",
                                          "Keep this account and data; reset setup choices."));

    const auto buttons = guidedSetupStepActions(in);
    bool sameActions = buttons.size() == shownGuidedButtons_.size();
    for (std::size_t i = 0; sameActions && i < buttons.size(); ++i)
        sameActions = buttons[i].action == shownGuidedButtons_[i].action;
    if (!sameActions) {
        for (auto* old : guidedForwardButtons_) {
            // Hidden at once; deleted later, since it may be the button whose click got here.
            guidedForward_->removeWidget(old);
            old->hide();
            old->deleteLater();
        }
        guidedForwardButtons_.clear();
        // Tab reaches the step's own buttons right after Back, before the page below the card: made
        // now, they would otherwise come last of all the window's controls.
        QWidget* before = guidedResetChoices_;
        for (const auto& button : buttons) {
            auto* widget = guidedSetupButton(guidedCard_);
            const auto action = button.action;
            connect(widget, &QPushButton::clicked, this, [this, action] { runGuidedSetupAction(action); });
            guidedForward_->addWidget(widget);
            // Shown now, not on the layout's later turn, so the row is whole as soon as it is drawn.
            widget->show();
            guidedForwardButtons_.push_back(widget);
            QWidget::setTabOrder(before, widget);
            before = widget;
        }
    }
    shownGuidedButtons_ = buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto* widget = guidedForwardButtons_[i];
        const QString title = localized(buttons[i].title);
        widget->setText(title);
        widget->setAccessibleName(title);
        widget->setToolTip(localized(buttons[i].help));
        widget->setEnabled(buttons[i].isEnabled);
        // The step's choices share the row by what their titles need, not in equal parts: "Use current
        // account" beside "New account" and "Recover" is then shown whole where an equal third cut it.
        widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        guidedForward_->setStretchFactor(widget, std::max(1, wholeTextWidthHint(widget)));
    }

    if (in.step == GuidedStep::start)
        refreshLanguageSection();
    macAccessMessageLabel_->setVisible(macAccessMessage_.has_value());
    macAccessMessageLabel_->setText(macAccessMessage_ ? QString::fromStdString(*macAccessMessage_)
                                                      : QString());
    // A recovery handed off meanwhile leaves the protection choices as they were.
    protectionStepPage_->setEnabled(!in.isSeedRecoverySubmitted);
    if (focusInStep && !(focusInStep->isVisible() && focusInStep->isEnabled()) && showsCard) {
        QWidget* wayOn = nullptr;
        for (auto* button : guidedForwardButtons_)
            if (button->isVisible() && button->isEnabled())
                wayOn = button;
        // A way on that waits for a choice leaves the keyboard at the step's first choice (a scroll view
        // the page keeps its choices in is no choice of its own).
        auto* page = pages_->currentWidget();
        for (QWidget* next = page ? page->nextInFocusChain() : nullptr; !wayOn && next && next != page;
             next = next->nextInFocusChain())
            if (page->isAncestorOf(next) && (next->focusPolicy() & Qt::TabFocus) && next->isVisible() &&
                next->isEnabled() && !qobject_cast<QAbstractScrollArea*>(next))
                wayOn = next;
        if (wayOn)
            wayOn->setFocus(Qt::TabFocusReason);
    }

    if (awaitsSafety) {
        const QString safety = keyed("consumer.recovery.safety.title", "Keep recovery safe");
        // The card is read out by its title's words, in the chosen language.
        recoverySafetyTitle_->parentWidget()->setAccessibleName(safety);
        recoverySafetyTitle_->setText(safety.toUpper());
        const auto kind = setup->verifiedSeedRecordKind.get();
        recoverySafetyDetail_->setText(
            kind == TessellariumGuidedSetupStore::SeedRecordKind::passwordProtected
                ? keyed("consumer.recovery.safety.protected-detail",
                        "Keep the 24 words and password separately. Without the password, Tessellarium "
                        "cannot recover from the 24 words.")
                : keyed("consumer.recovery.safety.standard-detail",
                        "Keep the 12 words private and away from this Mac; anyone with them can recover "
                        "the account."));
        const QString acknowledge =
            keyed("consumer.recovery.safety.acknowledge-action", "I understand · I saved these words");
        panelkit::setPillTitle(recoverySafetyAcknowledge_, QString::fromUtf8("\u25CB ") + acknowledge);
        recoverySafetyAcknowledge_->setAccessibleName(acknowledge);
        recoverySafetyAcknowledge_->setToolTip(
            keyed("consumer.recovery.safety.acknowledge-help",
                  "Confirm the recovery words are private and saved away from this Mac."));
    }
}

void TessellariumControlWindowView::refreshLanguageSection()
{
    const auto selection = language();
    const QString caption = text("Language");
    // The hint is keyed by its English sentence in the language's own table.
    constexpr const char* kHint =
        "Use System Default to follow a supported Mac language; otherwise Tessellarium uses English.";
    const QString hint = QString::fromStdString(localizedString(kHint, kHint, selection));
    languageCaption_->setText(caption.toUpper());
    languageCaption_->setToolTip(hint);
    setStyleSheetWhenChanged(languageCaption_,
                             QString("color:%1;").arg(cssColor(secondaryColor(isDarkPalette(this), 0.72))));
    languagePicker_->setAccessibleName(caption);
    languagePicker_->setAccessibleDescription(hint);
    languagePicker_->setToolTip(hint);
    const QSignalBlocker quiet(languagePicker_);
    const auto& cases = TessellariumLanguage::allCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        languagePicker_->setItemText(static_cast<int>(i),
                                     QString::fromStdString(languageDisplayName(cases[i], selection)));
        if (cases[i] == selection)
            languagePicker_->setCurrentIndex(static_cast<int>(i));
    }
}

// Outside guided setup the language is chosen in the setup and recovery panel, above its seed
// sections; during it, on the start step. One picker serves both.
void TessellariumControlWindowView::placeLanguageSection(bool inSetupPanel)
{
    if (!languageCard_ || !recoveryPanel_)
        return;
    auto* slot = recoveryPanel_->languageSlot();
    auto* page = static_cast<QVBoxLayout*>(languagePage_->layout());
    if (inSetupPanel) {
        if (slot->indexOf(languageCard_) < 0) {
            page->removeWidget(languageCard_);
            slot->addWidget(languageCard_);
        }
        languageCard_->setVisible(true);
        refreshLanguageSection();
    } else if (page->indexOf(languageCard_) < 0) {
        slot->removeWidget(languageCard_);
        page->insertWidget(0, languageCard_);
        languageCard_->setVisible(true);
    }
}

void TessellariumControlWindowView::placeProtectionStepCards(bool onProtectionStep)
{
    if (onProtectionStep == protectionCardsInGuidedSetup_ || !actionsColumn_)
        return;
    protectionCardsInGuidedSetup_ = onProtectionStep;
    const std::vector<QWidget*> cards{internetCard_, protectionCard_, backupLevelCard_};
    if (onProtectionStep) {
        // The same cards as in the actions, so that a choice made during setup is the one shown there.
        protectionCardHomes_.clear();
        for (auto* card : cards)
            protectionCardHomes_.push_back(actionsColumn_->indexOf(card));
        for (std::size_t i = 0; i < cards.size(); ++i) {
            actionsColumn_->removeWidget(cards[i]);
            protectionStepColumn_->insertWidget(static_cast<int>(i), cards[i]);
        }
    } else {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            protectionStepColumn_->removeWidget(cards[i]);
            actionsColumn_->insertWidget(protectionCardHomes_[i], cards[i]);
        }
    }
    refreshInternetCard(refreshGuidance());
    refreshProtectionLevelCard();
}

void TessellariumControlWindowView::runGuidedSetupAction(TessellariumGuidedSetupButton::Action action)
{
    auto* setup = controller_.services().guidedSetup;
    if (!setup)
        return;
    switch (action) {
    case GuidedAction::continueReview:
    case GuidedAction::useCurrentAccount:
        useCurrentAccount();
        break;
    case GuidedAction::newAccount:
        if (!continueSubmittedSeedRecovery())
            requestNewAccountSetup();
        break;
    case GuidedAction::createNew:
        startNewAccountCreation();
        break;
    case GuidedAction::recover:
        chooseRecoverExisting();
        break;
    case GuidedAction::continueFromMacAccess:
        continueFromMacAccess();
        break;
    case GuidedAction::prepareMac:
        prepareThisMac();
        break;
    case GuidedAction::continueToProtection:
        setup->setCurrentStep(GuidedStep::protection);
        break;
    case GuidedAction::continueToRecovery:
        setup->setCurrentStep(GuidedStep::recovery);
        break;
    case GuidedAction::viewProgress:
    case GuidedAction::recoverAccount:
    case GuidedAction::showAndVerifySeed:
        // The seed work of the recovery step happens in the setup and recovery panel.
        showRecoveryPanel();
        break;
    case GuidedAction::finish:
        startWindowTask([this](std::stop_token token) { return finishGuidedSetup(token); });
        break;
    }
    scheduleRefresh();
}

void TessellariumControlWindowView::startWindowTask(std::function<QCoro::Task<void>(std::stop_token)> work)
{
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    tasks_.push_back(TaskHandle<void>::start(
        [work = std::move(work)](std::stop_token token) -> QCoro::Task<void> { co_await work(token); }));
}

bool TessellariumControlWindowView::continueSubmittedSeedRecovery()
{
    const auto& services = controller_.services();
    if (!services.guidedSetup || !services.guidedSetup->isSeedRecoverySubmitted.get())
        return false;
    if (services.seedRecovery)
        services.seedRecovery->resumePendingRecoveryIfReady(0);
    showRecoveryPanel();
    setSeedPanelMessage(localizedString(
        "consumer.recovery.step.continuing-detail",
        "Recovery is continuing automatically. You can leave Tessellarium open.", language()));
    return true;
}

void TessellariumControlWindowView::showRecoveryPanel()
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    for (auto* flag :
         {&store.isNewSetupConfirmationPresented, &store.isSetupResetConfirmationPresented,
          &store.isLocalStateResetConfirmationPresented, &store.isLocalStateResetFinalConfirmationPresented,
          &store.isSeedRecoveryCleanStartConfirmationPresented})
        flag->set(false);
    store.isLowerIslandExpanded.set(true);
    store.expandedSection.set(TessellariumConsumerExpansion::actions);
    store.isSourceManagerPresented.set(false);
    store.isSeedRecoveryPanelPresented.set(true);
    if (QString::fromStdString(store.recoverySeedInput.get()).trimmed().isEmpty())
        store.isRecoverySeedEntryPresented.set(false);
    if (auto* lab = controller_.services().recoveryLab)
        lab->refreshSeedAndSavedSetups();
    scheduleRefresh();
}

void TessellariumControlWindowView::returnToActionsSection()
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    for (auto* flag :
         {&store.isNewSetupConfirmationPresented, &store.isSetupResetConfirmationPresented,
          &store.isLocalStateResetConfirmationPresented, &store.isLocalStateResetFinalConfirmationPresented,
          &store.isSeedRecoveryCleanStartConfirmationPresented})
        flag->set(false);
    store.showActionsSection(true);
    // The typed words never outlive the panel they were typed in.
    store.recoverySeedInput.set(std::string());
    scheduleRefresh();
}

void TessellariumControlWindowView::useCurrentAccount()
{
    if (continueSubmittedSeedRecovery())
        return;
    const auto& services = controller_.services();
    if (services.guidedSetup)
        services.guidedSetup->chooseStart(GuidedChoice::reuseCurrent);
    returnToActionsSection();
    if (services.currentAccountNeedsSeedRecoveryAfterLocalReset &&
        services.currentAccountNeedsSeedRecoveryAfterLocalReset())
        setSeedPanelMessage(localizedString(
            "consumer.setup.step.mac-access.prepare-detail",
            "Prepare this Mac, then approve only the required highlighted items.", language()));
}

void TessellariumControlWindowView::startNewAccountCreation()
{
    if (continueSubmittedSeedRecovery())
        return;
    TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.set(
        TessellariumNewAccountCreationPhase::creating);
    showRecoveryPanel();
    setSeedPanelMessage(localizedString("consumer.recovery.result.creating-account-and-words",
                                        "Creating the new Tessellarium account and recovery words.",
                                        language()));
    // Setup begins again for the new account; the daemon starts and makes its seed, which the window
    // watches for.
    startNewAccountSetup();
}

void TessellariumControlWindowView::continueFromMacAccess()
{
    const auto& services = controller_.services();
    auto* setup = services.guidedSetup;
    if (!setup)
        return;
    const auto choice = setup->startChoice.get();
    const bool submitted = setup->isSeedRecoverySubmitted.get();
    if (choice == GuidedChoice::recoverExisting && !submitted) {
        // The existing seed is entered in the panel; the step stays until the recovery is handed off.
        showRecoveryPanel();
        return;
    }
    const bool needsPreservedSeed = services.currentAccountNeedsSeedRecoveryAfterLocalReset &&
                                    services.currentAccountNeedsSeedRecoveryAfterLocalReset();
    if (choice == GuidedChoice::reuseCurrent && needsPreservedSeed && !submitted) {
        const auto notice = [this](TessellariumSeedRecoveryNoticeKind kind) {
            setSeedPanelMessage(seedRecoveryNoticeText(kind, language()));
        };
        const auto stop = [this](TessellariumSeedRecoveryNoticeKind kind) {
            setSeedPanelMessage(seedRecoveryNoticeText(kind, language()));
            showRecoveryPanel();
        };
        const bool started =
            services.seedRecovery && services.seedRecovery->startCurrentSeedSetupHandoff(
                                         [this] { handleBackgroundRecoveryFinished(); }, notice, stop);
        if (!started) {
            macAccessMessage_ = localizedString(
                "consumer.recovery.error.preserved-seed-unavailable",
                "The preserved Tessellarium seed is unavailable or recovery is already running.", language());
            scheduleRefresh();
        }
        return;
    }
    if (submitted && services.seedRecovery)
        services.seedRecovery->resumePendingRecoveryIfReady(0);
    setup->setCurrentStep(GuidedStep::protect);
}

void TessellariumControlWindowView::prepareThisMac()
{
    macAccessMessage_ = localizedString("consumer.setup.mac-access.result.preparing",
                                        "Preparing Tessellarium on this Mac.", language());
    scheduleRefresh();
    startWindowTask([this](std::stop_token token) -> QCoro::Task<void> {
        const auto access = controller_.services().computerAccess;
        try {
            if (access.prepare)
                co_await access.prepare(token);
            if (access.recheck)
                co_await access.recheck(token);
            macAccessMessage_.reset();
        } catch (const CancellationError&) {
            if (token.stop_requested())
                co_return;
        } catch (const std::exception& error) {
            // Without a checklist on screen to say how it went, the step says it in the person's words
            // and the log keeps the cause.
            macAccessMessage_ = localize(macaccess::prepareFailed, language());
            if (controller_.services().log)
                controller_.services().log("Mac setup", "error",
                                           std::string("Consumer Mac setup preparation failed: ") +
                                               error.what());
        }
        scheduleRefresh();
    });
}

void TessellariumControlWindowView::recheckComputerAccess()
{
    if (!controller_.services().computerAccess.recheck)
        return;
    startWindowTask([this](std::stop_token token) -> QCoro::Task<void> {
        const auto access = controller_.services().computerAccess;
        try {
            co_await access.recheck(token);
        } catch (const std::exception&) {
            // A check that could not run leaves the items as they were last seen.
            if (token.stop_requested())
                co_return;
        }
        scheduleRefresh();
    });
}

TessellariumControlWindowView::ProtectedItemsReadiness
TessellariumControlWindowView::protectedItemsReadiness() const
{
    const auto& services = controller_.services();
    ProtectedItemsReadiness readiness;
    if (services.engine)
        for (const auto& folder : backupEnginePublishedState(*services.engine).sourceFolders().get())
            if (!isReadable(folder.path)) {
                readiness.sourcesReadable = false;
                break;
            }
    if (services.commonDocuments) {
        const auto documents = services.commonDocuments->liveState.get();
        readiness.commonDocumentsReady = !documents.isSourceEnabled || documents.isAvailable();
    }
    return readiness;
}

QCoro::Task<void> TessellariumControlWindowView::finishGuidedSetup(std::stop_token token)
{
    const auto& services = controller_.services();
    auto* setup = services.guidedSetup;
    if (!setup)
        co_return;
    try {
        // The checks of this computer are the Install Lab's: its refresh is the recheck.
        if (services.computerAccess.recheck)
            co_await services.computerAccess.recheck(token);
    } catch (const std::exception&) {
        if (token.stop_requested())
            co_return;
    }
    // The editor's last change may still be saving: up to 20 looks, 0.1 s apart, never failing.
    const auto saving = [&] {
        return services.engine &&
               backupEnginePublishedState(*services.engine).liveState().get().isSavingConfiguration;
    };
    for (int poll = 0; poll < 20; ++poll) {
        if (!saving())
            continue;
        try {
            co_await sleepFor(std::chrono::milliseconds(100), token);
        } catch (const std::exception&) {
            if (token.stop_requested())
                co_return;
        }
    }
    const auto readiness = protectedItemsReadiness();
    const bool sourcesReadable = readiness.sourcesReadable;
    const bool commonDocumentsReady = readiness.commonDocumentsReady;
    const bool anything = hasAnyProtectedSource();
    const int count = services.computerAccess.current().completedRequiredCheckCount;
    bool completed = false;
    try {
        completed = setup->markCompleted(anything, sourcesReadable && commonDocumentsReady, !saving(),
                                         count == TessellariumComputerAccessSummary::kRequiredCheckCount);
    } catch (const std::exception& error) {
        setSeedPanelMessage(localizedString(
            "consumer.setup.error.finish-save-failed",
            "Tessellarium could not save Setup. Your current setup remains unchanged. Try Finish again.",
            language()));
        if (services.log)
            services.log("Setup", "error",
                         std::string("Guided Setup completion was not persisted: ") + error.what());
        co_return;
    }
    if (completed) {
        collapseSetupPanels();
        seedPanelMessage_.clear();
        macAccessMessage_.reset();
        if (editor_)
            editor_->clearMessage();
        scheduleRefresh();
        co_return;
    }
    TessellariumGuidedSetupFinishInputs in;
    in.completedAccessCheckCount = services.computerAccess.current().completedRequiredCheckCount;
    in.hasAnyProtectedSource = anything;
    in.isSeedRecoverySubmitted = setup->isSeedRecoverySubmitted.get();
    in.sourcesReadable = sourcesReadable;
    in.commonDocumentsReady = commonDocumentsReady;
    in.startChoice = setup->startChoice.get();
    const auto redirect = guidedSetupFinishRedirect(in);
    setup->setCurrentStep(redirect.step);
    using Line = TessellariumGuidedSetupFinishRedirect::Line;
    switch (redirect.line) {
    case Line::macAccess:
        macAccessMessage_ = localized(redirect.message).toStdString();
        break;
    case Line::seedPanel:
        setSeedPanelMessage(localized(redirect.message).toStdString());
        break;
    case Line::sourceSelection:
        if (editor_)
            editor_->showSourceSelectionMessage(redirect.message.english, true);
        break;
    }
    scheduleRefresh();
}

void TessellariumControlWindowView::collapseSetupPanels()
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isSeedRecoveryPanelPresented.set(false);
    store.isRecoverySeedEntryPresented.set(false);
    store.isLowerIslandExpanded.set(false);
    store.expandedSection.set(TessellariumConsumerExpansion::none);
}

void TessellariumControlWindowView::handleBackgroundRecoveryFinished()
{
    auto* setup = controller_.services().guidedSetup;
    if (setup && setup->isComplete.get()) {
        setSeedPanelMessage(localizedString("consumer.recovery.result.finished-in-background",
                                            "Account recovery finished in the background.", language()));
        return;
    }
    returnToActionsSection();
    setSeedPanelMessage(std::string());
    if (!editor_)
        return;
    // A recovery usually brings its folders back with it. When they are here and readable, asking the
    // person to choose one would be a warning against what the list beside it shows, and it would stay
    // there until some other line replaced it.
    const auto readiness = protectedItemsReadiness();
    if (hasAnyProtectedSource() && readiness.sourcesReadable && readiness.commonDocumentsReady)
        editor_->clearMessage();
    else
        editor_->showSourceSelectionMessage("Choose at least one readable protected item.", true);
}

void TessellariumControlWindowView::selectPresentationLanguage(TessellariumLanguage selected)
{
    auto* store = controller_.services().language;
    if (!store || store->selection().get() == selected)
        return;
    // The lines were written in the language being left.
    seedPanelMessage_.clear();
    macAccessMessage_.reset();
    actionsMessage_.reset();
    if (editor_)
        editor_->clearMessage();
    help_.clear();
    store->select(selected);
    scheduleRefresh();
}

} // namespace tess
