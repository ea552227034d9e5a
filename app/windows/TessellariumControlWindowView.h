#pragma once

#include "app/presentation/TessellariumControlWindowGuidance.h"
#include "app/presentation/TessellariumControlWindowPresentation.h"
#include "app/presentation/TessellariumFirstSetupPresentation.h"
#include "app/presentation/TessellariumGuidedSetupPresentation.h"
#include "app/presentation/TessellariumIslandMotion.h"
#include "app/presentation/TessellariumProtectionEditorModel.h"
#include "app/presentation/TessellariumUploadWaitPresentation.h"
#include "app/presentation/TessellariumZiz3OrevePreparationPresentation.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/runtime/TaskHandle.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class QBoxLayout;
class QHBoxLayout;
class QComboBox;
class QFrame;
class QGraphicsOpacityEffect;
class QTimer;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QStackedWidget;
class QVBoxLayout;

namespace tess {

class ScheduledWake;
class Subscription;
class TessellariumWindowViewHost;
class TessellariumDirectionalTransferActivityView;
class TessellariumMetricChip;
class TessellariumSegmentedBar;
struct TessellariumConsumerGuidancePresentation;
class TessellariumSetupRecoveryPanel;
class TessellariumProgressRingView;
class TessellariumReadinessDot;
class RestoreBrowserWindowView;

// The control window: the status island (title, detail, progress ring, schedule, storage and transfer
// rows), the toggle that opens the lower island, and the lower island's sections (protected items with
// the protection editor, restore, actions). Every text and state comes from the presentation models;
// the view only binds them to widgets.
class TessellariumControlWindowView : public QWidget {
public:
    // The account website's address, a setting; without it the maker's site is the one the Account
    // row opens its page on.
    static constexpr const char* kAccountWebsiteSettingsKey = "TessellariumAccountWebsiteAddress";
    static constexpr const char* kBuiltInAccountWebsite = "https://quorvatel.io";

    explicit TessellariumControlWindowView(TessellariumWindowViewHost& controller, QWidget* parent = nullptr);
    ~TessellariumControlWindowView() override;

    // Rebuilds every widget from the published states now (changes also schedule it on their own).
    void refresh();
    // How many times the window has drawn its widgets from the published states: changes that come within
    // one turn of the event loop, as a backup's steps do, are drawn once, at the next turn.
    std::uint64_t refreshCount() const { return refreshCount_; }
    // Replaces the folder and exclusion chooser (the file dialog by default).
    void setItemChooser(std::shared_ptr<TessellariumItemChooser> chooser);
    const TessellariumIslandHelp& islandHelp() const { return help_; }
    // How far the lower island is shown (0 hidden to 1 shown) at the time source's now.
    double lowerIslandReveal() const;
    // How far the restore island is shown (0 hidden to 1 shown) at the time source's now.
    double restoreIslandReveal() const;

    // The recovery panel's long tasks (restoring a saved setup, resetting local data, starting clean,
    // creating a new account) share one runner: it awaits the task's work and says the outcome in the
    // panel's message, a failure also in the activity log under the source label. It never throws.
    using RecoveryOperation = std::function<QCoro::Task<void>(std::stop_token)>;
    QCoro::Task<void> runRecoveryTask(TessellariumRecoveryTask kind, RecoveryOperation operation,
                                      std::function<void()> onSuccess, std::function<void()> onFailure,
                                      std::string sourceLabel, std::stop_token token = {});
    // Looks for the new account's seed every 0.25 s and shows its words once it is there; after 30 s
    // without one it asks for attention, once, and goes on looking. It ends silently when setup leaves
    // the new-account path or the phase is idle again, and when the window goes.
    QCoro::Task<void> waitForNewAccountSeed(std::stop_token token = {});

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Tells the restore island the width the window leaves it beside the controls' column.
    void fitRestoreIslandToTheRoom();
    // The window takes clicks only where something is drawn.
    void takeClicksOnlyOnTheIslands();
    // What moved: a live state (the engine's, the daemon's, Zira's, at every file of a backup, and a
    // run's end), which only changes what the window draws, or anything else (a choice, a section, a
    // dialog's flag, the language).
    enum class Change { liveState, other };
    void scheduleRefresh(Change change = Change::other);
    // Draws the islands' moves at the time source's now; the frame timer stops once they settle.
    void applyIslandMotion();
    TessellariumLanguage language() const;
    QString text(const std::string& english) const;
    QString keyed(const char* key, const char* english) const;
    QString format(const std::string& englishFormat, const std::vector<std::string>& arguments) const;
    QString localized(const TessellariumLocalizableText& text) const;
    void setHelp(const std::string& identifier, const std::string& text, bool hovering);
    // A widget's accessible name, or a label's or button's fixed text, in English: shown in the chosen
    // language now and again at the first refresh after a change of language (a refresh follows every
    // change of the engine's state, and each accessible name set tells the accessibility tools).
    enum class FixedText { accessibleName, shownText };
    void setFixedText(QWidget* widget, FixedText role, std::string english);
    void applyFixedTexts();

    void buildStatusIsland();
    void buildLowerIsland();
    QWidget* buildSourcesPage();
    QWidget* buildActionsPage();
    // The setup and recovery panel, which replaces the actions while it is presented.
    QWidget* buildRecoveryPage();
    // The setup row: guided setup while it is unfinished, else the panel (or the review it asks for).
    void openSetupOrRecovery();
    void refreshSetupRow(const std::vector<TessellariumConsumerGuidanceIssue>& issues);
    void refreshStatusIsland();
    void refreshLowerIsland();
    void refreshEditor();
    void refreshDialogs();
    void refreshCostDetails(const RenterdLiveState& daemon);
    void refreshLowerIslandToggle(const TessellariumConsumerGuidancePresentation& guidance);
    // The account's usage record as the daemon service computes it now; estimated without a service.
    TessellariumAccountUsageSnapshot accountUsage() const;
    // "Manage account": the account website's login address, opened in the browser.
    void openAccountWebsite();
    // The account website's page: its https address with "/account/". The address is the setting
    // kAccountWebsiteSettingsKey, else the account service's https address, else the maker's site
    // (kBuiltInAccountWebsite); none when the one that applies is no https address.
    std::optional<std::string> accountPageAddress() const;
    TessellariumAccountPresentation accountPresentation(const RenterdLiveState& daemon) const;
    // Shows what needs doing and returns it.
    std::vector<TessellariumConsumerGuidanceIssue> refreshGuidance();
    // Changes a scan held back below the upload threshold, while nothing else has moved since.
    std::optional<TessellariumUploadWaitPresentation> uploadWait() const;
    void refreshFailureReason();
    void refreshInternetCard(const std::vector<TessellariumConsumerGuidanceIssue>& issues);
    void refreshProtectionLevelCard();
    void refreshBackupLevelCard();
    void placeProtectionCaption();
    // Draws a command row in its look (Part of every action row): title in capitals, the warning sign
    // of a guidance issue, the running bar, and the background of its state.
    void styleActionRow(QPushButton* row, const QString& title, const TessellariumActionRowInputs& in);
    // The Zira row's folder, handed to Zira through the Finder's handoff request, then processed.
    void handOffChosenFolderToWarp(const std::vector<std::filesystem::path>& folders);
    // Makes the preset the retention policy, then reloads the restore points it annotates.
    void selectRetentionPreset(BackupEngineRetentionPolicyPreset preset);
    void rebuildFolderRows();
    void rebuildExclusionRows();
    // The confirmed "Reset choices", "Start clean with this seed" and final local reset actions.
    void resetSetupChoices();
    QCoro::Task<void> resetSetupChoicesTask(std::stop_token token);
    void startCleanWithRecoveredSeed();
    void resetLocalDataKeepingSeed();
    // The started message, the recovery panel, then the runner in a task of the window's own.
    void startRecoveryTask(TessellariumRecoveryTask kind, RecoveryOperation operation,
                           std::function<void()> onSuccess, std::function<void()> onFailure,
                           std::string sourceLabel);
    // The confirmed new account: the current setup is archived as a saved setup, then setup starts
    // again for a new account and the window waits for its seed.
    void startNewAccount();
    QCoro::Task<void> archiveCurrentSetupForNewAccount(std::stop_token token);
    void startNewAccountSetup();
    void markAccountCreationNeedsAttention();
    // Retry after a failed account creation: the new-account question again, the phase back at idle.
    void requestNewAccountSetup();
    // Recover instead: setup goes on to recover an existing account from its seed.
    void chooseRecoverExisting();
    // The Ziz3 Oreve preparation card, shown while a preparation is under way.
    void refreshPreparationCard(const TessellariumZiz3OrevePreparationPresentation& preparation);
    void fitWindowToContent();
    // Guided setup (TessellariumControlWindowGuidedSetup.cpp): the step card above the lower island's
    // pages, the pages of its own steps, the actions of its buttons and its finish.
    void buildGuidedSetupSection(QVBoxLayout* column);
    QWidget* buildLanguagePage();
    QWidget* buildComputerAccessPage();
    QWidget* buildRecoverySafetyPage();
    void refreshLanguageSection();
    // The step detail's fixed height: three of its lines as drawn in the chosen language.
    void fitGuidedDetailToThreeLines();
    void placeLanguageSection(bool inSetupPanel);
    void acknowledgeRecoverySafetyOnStep();
    // Shows the section in place of the ordinary sections while setup is incomplete and focused.
    void refreshGuidedSetupSection();
    TessellariumGuidedSetupInputs guidedSetupInputs() const;
    bool hasAnyProtectedSource() const;
    void runGuidedSetupAction(TessellariumGuidedSetupButton::Action action);
    void useCurrentAccount();
    void startNewAccountCreation();
    void continueFromMacAccess();
    void prepareThisMac();
    void recheckComputerAccess();
    // A recovery already handed to the background goes on instead of anything that would replace it.
    bool continueSubmittedSeedRecovery();
    void showRecoveryPanel();
    void returnToActionsSection();
    // What Finish and a finished background recovery test before they send the person to the protect
    // step: every saved folder readable, and Common Documents either off or where it can be kept.
    struct ProtectedItemsReadiness {
        bool sourcesReadable = true;
        bool commonDocumentsReady = true;
    };
    ProtectedItemsReadiness protectedItemsReadiness() const;
    QCoro::Task<void> finishGuidedSetup(std::stop_token token);
    void collapseSetupPanels();
    void handleBackgroundRecoveryFinished();
    void selectPresentationLanguage(TessellariumLanguage language);
    // The internet, protection level and backup level cards: on the protection step of guided setup,
    // else in the actions where they belong.
    void placeProtectionStepCards(bool onProtectionStep);
    void startWindowTask(std::function<QCoro::Task<void>(std::stop_token)> work);
    void setSeedPanelMessage(std::string message);
    void runScanNow();
    QRectF statusIslandRect() const;
    QRectF lowerIslandRect() const;

    TessellariumWindowViewHost& controller_;
    std::unique_ptr<TessellariumProtectionEditorModel> editor_;
    std::shared_ptr<TessellariumItemChooser> chooser_;
    TessellariumIslandHelp help_;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    bool refreshPending_ = false;
    // Only live states moved since the last refresh was scheduled: a window closed to the tray skips
    // those refreshes and draws the state of the moment when it is shown again.
    bool onlyLiveStateChanged_ = true;
    bool refreshWhenShown_ = false;
    std::uint64_t refreshCount_ = 0;
    // Draws the status island again when a status that holds only for a while ("Restore complete") ends:
    // nothing is published then.
    std::unique_ptr<ScheduledWake> statusEnds_;
    std::optional<std::string> actionsMessage_;
    // A scan's failure shown as the actions' line, with the last finished backup's time then: a backup
    // that finishes after it (the automatic retry that followed, say) ends the line, which no longer
    // holds.
    struct ScanFailureLine {
        std::string text;
        std::optional<std::chrono::system_clock::time_point> lastBackupFinishedAt;
    };
    std::optional<ScanFailureLine> scanFailureLine_;
    // The Zira title and sentence that the actions' line shows as Zira's last outcome: the line says
    // them only while Zira still does. An operation the file manager started (a restore in place, an
    // item opened, another warp) ends there too, with its own title and sentence.
    std::optional<std::pair<std::string, std::string>> warpOutcomeShown_;
    // The Zira title, sentence and stage the window last saw, so that an outcome is shown once.
    std::optional<std::tuple<std::string, std::string, int, bool>> warpOutcomeSeen_;
    // The recovery panel: the outcome of its last task.
    std::string seedPanelMessage_;
    std::vector<TaskHandle<void>> tasks_;
    struct FixedTextOf {
        QPointer<QWidget> widget;
        FixedText role;
        std::string english;
    };
    std::vector<FixedTextOf> fixedTexts_;
    // The language the fixed texts were last shown in: a refresh shows them again only after a change.
    std::optional<TessellariumLanguage> fixedTextsLanguage_;
    void applyFixedText(const FixedTextOf& fixed) const;

    // Status island.
    QWidget* statusIsland_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    TessellariumProgressRingView* ring_ = nullptr;
    TessellariumMetricChip* lastChip_ = nullptr;
    TessellariumMetricChip* nextChip_ = nullptr;
    // The taps on "Last" and "Next" that open the diagnostics window; lost when the view is rebuilt.
    TessellariumDiagnosticsUnlockSequence diagnosticsUnlockSequence_;
    TessellariumMetricChip* protectedChip_ = nullptr;
    TessellariumMetricChip* costChip_ = nullptr;
    QLabel* transferCaption_ = nullptr;
    QLabel* transferStatus_ = nullptr;
    QWidget* readiness_ = nullptr;
    std::vector<TessellariumReadinessDot*> readinessDots_;
    QLabel* helpOverlay_ = nullptr;
    QPushButton* toggle_ = nullptr;
    TessellariumDirectionalTransferActivityView* arrows_ = nullptr;
    // The cost details popover: the storage split with its bar, then a caption and value per figure.
    QFrame* costDetails_ = nullptr;
    // The application's events are watched for the cost details' dismissal while they are open.
    bool watchesCostDetailsDismissal_ = false;
    QLabel* costTitle_ = nullptr;
    TessellariumSegmentedBar* costBar_ = nullptr;
    std::vector<std::pair<QLabel*, QLabel*>> costFields_;
    QLabel* accountStatus_ = nullptr;
    QPushButton* manageAccount_ = nullptr;

    // Lower island, mounted before it is revealed and unmounted a moment after it is hidden.
    std::unique_ptr<TessellariumIslandPresentationSync> islandSync_;
    TessellariumIslandMotion lowerMotion_;
    QGraphicsOpacityEffect* lowerFade_ = nullptr;
    TessellariumIslandMotion restoreMotion_;
    QGraphicsOpacityEffect* restoreFade_ = nullptr;
    QTimer* motionFrames_ = nullptr;
    QWidget* lowerIsland_ = nullptr;
    QPushButton* setupRow_ = nullptr;
    // The setup row's pieces: the step's symbol in the accent colour, "Setup" and the step count.
    QLabel* setupSymbol_ = nullptr;
    QLabel* setupWord_ = nullptr;
    QLabel* setupStep_ = nullptr;
    QPushButton* protectedButton_ = nullptr;
    QPushButton* restoreButton_ = nullptr;
    QPushButton* actionsButton_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QWidget* nonePage_ = nullptr;
    QWidget* sourcesPage_ = nullptr;
    QWidget* actionsPage_ = nullptr;
    QWidget* recoveryPage_ = nullptr;
    // The protected items' editor and the actions, which scroll inside their pages.
    QScrollArea* sourcesScroll_ = nullptr;
    QScrollArea* actionsScroll_ = nullptr;
    TessellariumSetupRecoveryPanel* recoveryPanel_ = nullptr;
    QPushButton* openSetup_ = nullptr;
    QVBoxLayout* actionsColumn_ = nullptr;

    // Protection editor.
    std::vector<QPushButton*> quickOptions_;
    QLabel* selectionMessage_ = nullptr;
    QLabel* itemCount_ = nullptr;
    QLineEdit* search_ = nullptr;
    QVBoxLayout* folderRows_ = nullptr;
    QPushButton* exclusionsHeader_ = nullptr;
    QWidget* exclusionsEditor_ = nullptr;
    QVBoxLayout* presetRows_ = nullptr;
    QVBoxLayout* customRows_ = nullptr;
    QPushButton* excludeButton_ = nullptr;
    QLineEdit* extensionInput_ = nullptr;
    QPushButton* addExtension_ = nullptr;
    QPushButton* done_ = nullptr;
    std::string shownFolderRowsKey_;
    std::string shownExclusionRowsKey_;


    // Guided setup.
    QFrame* guidedCard_ = nullptr;
    QLabel* guidedCaption_ = nullptr;
    QPushButton* guidedHide_ = nullptr;
    QPushButton* guidedReset_ = nullptr;
    QLabel* guidedDetail_ = nullptr;
    QLabel* guidedMessage_ = nullptr;
    QPushButton* guidedBack_ = nullptr;
    QPushButton* guidedResetChoices_ = nullptr;
    QBoxLayout* guidedForward_ = nullptr;
    std::vector<QPushButton*> guidedForwardButtons_;
    std::vector<TessellariumGuidedSetupButton> shownGuidedButtons_;
    QWidget* languagePage_ = nullptr;
    // The language picker's card: on the start step's page, or in the setup and recovery panel.
    QFrame* languageCard_ = nullptr;
    QLabel* languageCaption_ = nullptr;
    QComboBox* languagePicker_ = nullptr;
    QWidget* computerAccessPage_ = nullptr;
    // The recovery step's safety question, while Finish waits for its answer.
    QWidget* recoverySafetyPage_ = nullptr;
    QLabel* recoverySafetyTitle_ = nullptr;
    QLabel* recoverySafetyDetail_ = nullptr;
    QPushButton* recoverySafetyAcknowledge_ = nullptr;
    QLabel* macAccessMessageLabel_ = nullptr;
    QWidget* protectionStepPage_ = nullptr;
    QVBoxLayout* protectionStepColumn_ = nullptr;
    bool protectionCardsInGuidedSetup_ = false;
    std::vector<int> protectionCardHomes_;
    std::optional<TessellariumGuidedSetupStep> shownGuidedStep_;
    std::optional<std::string> macAccessMessage_;

    // Actions: the internet card, what needs doing, then the actions themselves.
    QFrame* internetCard_ = nullptr;
    QLabel* internetCaption_ = nullptr;
    QLabel* internetBadge_ = nullptr;
    std::vector<QPushButton*> internetModes_;
    QLabel* internetSentence_ = nullptr;
    QLabel* internetAutomaticLine_ = nullptr;
    QWidget* internetCustomRows_ = nullptr;
    std::vector<QLabel*> speedLabels_;
    std::vector<QSlider*> speedSliders_;
    std::vector<QLabel*> speedValues_;
    // The Advanced disclosure and the protection level card under it.
    QPushButton* advancedToggle_ = nullptr;
    QFrame* protectionCard_ = nullptr;
    QLabel* protectionCaption_ = nullptr;
    QHBoxLayout* protectionHeader_ = nullptr;
    QHBoxLayout* protectionCaptionLine_ = nullptr;
    QLabel* protectionTitle_ = nullptr;
    QLabel* protectionEstimate_ = nullptr;
    QPushButton* protectionLock_ = nullptr;
    QLabel* protectionDetail_ = nullptr;
    std::vector<QPushButton*> presetButtons_;
    QLabel* protectionWarning_ = nullptr;
    // The backup level card: how long older backups stay stored.
    QFrame* backupLevelCard_ = nullptr;
    QLabel* backupLevelCaption_ = nullptr;
    QLabel* backupLevelTitle_ = nullptr;
    QLabel* backupLevelDescription_ = nullptr;
    std::vector<QPushButton*> backupLevelChips_;
    QPushButton* warpFolder_ = nullptr;
    // Held while the view lives: a chooser's answer that comes after it is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The colour of what the window says is happening, which tints running and primary rows.
    TessellariumTrayStatusPresentation::ColorRole activityRole_ = TessellariumTrayStatusPresentation::ColorRole::green;
    QFrame* guidance_ = nullptr;
    QVBoxLayout* guidanceRows_ = nullptr;
    std::string shownGuidanceKey_;
    QLabel* setupCard_ = nullptr;
    QPushButton* newAccount_ = nullptr;
    // After a failed account creation: try again, or recover an existing account instead.
    QPushButton* retryAccountCreation_ = nullptr;
    QPushButton* recoverInstead_ = nullptr;
    QFrame* preparationCard_ = nullptr;
    QLabel* preparationTitle_ = nullptr;
    QLabel* preparationAmount_ = nullptr;
    QProgressBar* preparationBar_ = nullptr;
    QWidget* preparationContinuing_ = nullptr;
    QLabel* preparationContinuingText_ = nullptr;
    QLabel* preparationDetail_ = nullptr;
    QPushButton* scanNow_ = nullptr;
    QLabel* uploadWait_ = nullptr;
    // Why the last backup or Ziz3 Oreve failed, in the failure's own words, under what needs doing.
    QLabel* failureReason_ = nullptr;
    QPushButton* pause_ = nullptr;
    // Opens the account page; usable while the account website is known.
    QPushButton* account_ = nullptr;
    QLabel* actionsResult_ = nullptr;
    QLabel* seedPanelMessageLabel_ = nullptr;
    QPushButton* diagnostics_ = nullptr;
    // Why the window stays open when the desktop has no system tray.
    QLabel* trayNotice_ = nullptr;
    // The restore layout fills the screen: this is the way back to the compact window.
    QPushButton* closeRestore_ = nullptr;

    std::vector<QMessageBox*> dialogs_;
    // The restore island beside the controls, shown while the restore layout is mounted.
    RestoreBrowserWindowView* restoreBrowser_ = nullptr;
    // The viewport the view is shown in, whose width is the window's room.
    QPointer<QWidget> roomHost_;
};

} // namespace tess
