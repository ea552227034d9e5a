#pragma once

#include "app/control-window/TessellariumConsumerActionDispatcher.h"
#include "app/control-window/TessellariumSeedStepSetup.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "core/TessellariumLanguage.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumSeedRecoveryNoticeKind.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "engine/runs/BackupEngineRunResults.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QUrl;
class QVBoxLayout;

namespace tess {

class RenterdService;
class TessellariumConsumerSeedRecoveryCoordinator;
class TessellariumOperationGate;
class TessellariumRecoveryLabController;
class TessellariumSeedPanel;

// What the setup and recovery panel decides its sections from, computed anew at each refresh.
struct TessellariumSetupRecoveryPanelInputs {
    bool isSeedRecoverySubmitted = false;
    bool isGuidedSetupComplete = false;
    std::optional<TessellariumGuidedSetupStore::StartChoice> startChoice;
    bool canStartCleanAfterSeedRecoveryFailure = false;
    bool isCreatingAccount = false;
    bool accountCreationNeedsAttention = false;
    bool isRecoveryLabRunning = false;
    // The step the running recovery is at, in the Recovery Lab's own words; empty while it is not running.
    std::string recoveryStep;
    std::optional<std::string> activeSeedFingerprint;
    bool isGateIdle = true;
    bool isInstallLabRunning = false;
    bool isSeedVerified = false;
    // A recovery stopped because the newest checkpoint did not validate yet: the older generation that
    // can be recovered now and the newest one (0: not known).
    std::optional<std::int64_t> olderGenerationOnOffer;
    std::int64_t newestUnvalidatedGeneration = 0;

    bool isGuidedSetupActive() const { return isCreatingAccount || !isGuidedSetupComplete; }
    bool isRecoveringExistingAccount() const;
    bool isStartingNewDuringSetup() const;
    bool isReusingCurrentDuringSetup() const;
    bool isBusy() const { return isSeedRecoverySubmitted || isRecoveryLabRunning || !isGateIdle; }
    bool showsSeedInput() const;
    bool canActOnSetup() const;
    // The local reset may be asked for: always while a recovery is submitted, otherwise only with a seed
    // saved and nothing else running.
    bool isResetAllowed() const;
    // The owner chooses between trying again and the older generation.
    bool offersOlderGeneration() const
    {
        return isRecoveringExistingAccount() && olderGenerationOnOffer.has_value();
    }
};

// The heading's title and detail (the detail's last rule is the caller's default text).
std::string setupRecoveryPanelTitle(const TessellariumSetupRecoveryPanelInputs& inputs,
                                    TessellariumLanguage language);
std::optional<std::string> setupRecoveryPanelDetail(const TessellariumSetupRecoveryPanelInputs& inputs,
                                                    TessellariumLanguage language);
// The saved setup whose archive path is selected and which can be restored; none otherwise.
std::optional<TessellariumConsumerSeedArchiveSummary>
selectedRestorableSavedSetup(const std::vector<TessellariumConsumerSeedArchiveSummary>& setups,
                             const std::optional<std::string>& selectedPath);

// The setup and recovery panel of the control window's lower island: the heading, the seed panel, the
// recovery safety confirmation, the progress rows, the seed step's actions or the setup options, the
// saved setups and the panel's result line. Every button goes through its dispatcher by identifier;
// the window registers its own actions there too. It is shown while the window state's
// `isSeedRecoveryPanelPresented` is true. Main thread only.
class TessellariumSetupRecoveryPanel : public QWidget {
public:
    using RecoveryOperation = std::function<QCoro::Task<void>(std::stop_token)>;
    using Log =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;
    struct Services {
        std::function<TessellariumLanguage()> language;
        TessellariumRecoveryLabController* recoveryLab = nullptr;
        TessellariumGuidedSetupStore* guidedSetup = nullptr;
        TessellariumConsumerSeedRecoveryCoordinator* seedRecovery = nullptr;
        TessellariumOperationGate* operationGate = nullptr;
        RenterdService* renterd = nullptr;
        // The customer's "back up now", which the first backup of setup runs; none without the engine.
        std::function<QCoro::Task<TessellariumCustomerBackupRunResult>()> runCustomerScan;
        TessellariumSeedStepSetup setup;
        std::function<std::string()> loadCurrentSeedPhrase;
        Log log;
        // The window's recovery task runner: the started message, the panel shown, the task run.
        std::function<void(TessellariumRecoveryTask, RecoveryOperation, std::function<void()> onSuccess,
                           std::function<void()> onFailure, std::string sourceLabel)>
            startRecoveryTask;
        // The seed panel's result line, which the window's runner writes too.
        std::function<std::string()> message;
        std::function<void(std::string)> setMessage;
        std::function<void(std::string)> setMacAccessMessage;
        // After a failed account creation: recover an existing account instead (guided setup's start
        // choice).
        std::function<void()> chooseRecoverExisting;
        // A recovery that finished in the background (guided setup's finish); none: nothing more.
        std::function<void()> handleBackgroundRecoveryFinished;
        // Something the window draws changed.
        std::function<void()> changed;
        // Opens a folder with the desktop; unset, the desktop services' opener.
        std::function<void(const QUrl&)> openUrl;
    };

    explicit TessellariumSetupRecoveryPanel(Services services, QWidget* parent = nullptr);
    ~TessellariumSetupRecoveryPanel() override;

    TessellariumConsumerActionDispatcher& dispatcher() { return dispatcher_; }

    TessellariumSetupRecoveryPanelInputs inputs() const;
    // Redraws from the published states; reads the saved setups again when they may have changed.
    // `isPreparingZiz3Oreve`: the preparation card (the window's, placed in the slot) is shown.
    void refresh(bool isPreparingZiz3Oreve = false);
    // How much taller the panel's content is than the room it has (less than 0: room to spare).
    int heightShortOfContent() const;
    // Where the window puts its Ziz3 Oreve preparation card while the panel is shown.
    QVBoxLayout* preparationSlot() const { return preparationSlot_; }
    // Under the heading: the window's language section, placed there while guided setup is not active.
    QVBoxLayout* languageSlot() const { return languageSlot_; }

    // Navigation.
    void showRecoveryPanel();
    void returnToActionsSection();
    void reviewCurrentSetup();
    void closeSeedRecoveryPanel();
    void backFromSeedSetup();
    void hideSeedRecoveryPanel();
    // A submitted recovery resumed and shown in place of an action that would replace local state.
    bool continueSubmittedSeedRecovery();

    // Recovery from the entered words.
    void requestRecoveryFromEnteredSeed();
    void retryInstalledSeedRecovery();
    // After the newest checkpoint did not validate: the same recovery again, or the older generation.
    void tryRecoveryAgain();
    void recoverOfferedOlderGeneration();
    void requestCleanStart();
    void acknowledgeRecoverySafety();
    // The first backup from setup: a customer scan; its two expected interruptions are logged as actions.
    QCoro::Task<void> runFirstBackup();

    // Saved setups.
    void selectSavedSetup(const TessellariumConsumerSeedArchiveSummary& setup);
    void deleteSavedSetup(const TessellariumConsumerSeedArchiveSummary& setup);
    void restoreSelectedSavedSetup();
    void cancelSavedSetupRestore();
    std::string recoveryOverviewDetailText() const;
    // A new account's words that have just come, shown as the revealed current seed.
    void revealCurrentSeed(const std::string& words);

    // The success handlers of the confirmed clean start and local reset.
    void finishCleanStart();
    void finishLocalStateReset();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The least height the panel's box keeps: what its content needs, up to the box's full height.
    void keepBoxMinimum();
    TessellariumLanguage language() const;
    QString keyed(const char* key, const char* english) const;
    void setMessageKeyed(const char* key, const char* english);
    void changed();
    void registerActions();
    void startTask(std::function<QCoro::Task<void>(std::stop_token)> body);
    QCoro::Task<void> recoverFromEnteredSeed(std::string words, std::string password, std::stop_token token);
    void seedRecoverySubmitted();
    void showSeedRecoveryNotice(TessellariumSeedRecoveryNoticeKind kind);
    void showSeedRecoveryAttentionNotice(TessellariumSeedRecoveryNoticeKind kind);
    void answerOlderGenerationOffer(bool takesOlderGeneration);
    void resetSeedPanelState();
    void reloadSavedSetups();
    void rebuildSavedSetupRows(const TessellariumSetupRecoveryPanelInputs& in);
    QString savedSetupDate(const TessellariumConsumerSeedArchiveSummary& setup) const;

    Services services_;
    TessellariumConsumerActionDispatcher dispatcher_;
    std::vector<TaskHandle<void>> tasks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Subscription> subscriptions_;
    std::vector<TessellariumConsumerSeedArchiveSummary> savedSetups_;
    bool savedSetupsStale_ = true;
    std::string shownSavedSetupsKey_;

    QScrollArea* scroll_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* cancelRestore_ = nullptr;
    TessellariumSeedPanel* seedPanel_ = nullptr;
    QWidget* safetyCard_ = nullptr;
    QLabel* safetyTitle_ = nullptr;
    QLabel* safetyOptions_ = nullptr;
    QLabel* safetyDetail_ = nullptr;
    QPushButton* acknowledge_ = nullptr;
    QWidget* creatingRow_ = nullptr;
    QLabel* creatingText_ = nullptr;
    QWidget* continuingBlock_ = nullptr;
    QLabel* continuingText_ = nullptr;
    QLabel* continuingStep_ = nullptr;
    QPushButton* continuingHide_ = nullptr;
    QPushButton* continuingBack_ = nullptr;
    QPushButton* continuingReset_ = nullptr;
    QWidget* stepRow_ = nullptr;
    QPushButton* stepBack_ = nullptr;
    QPushButton* stepRetryCreation_ = nullptr;
    QPushButton* stepRecoverInstead_ = nullptr;
    QPushButton* stepRetry_ = nullptr;
    QPushButton* stepStartClean_ = nullptr;
    QPushButton* stepTryAgain_ = nullptr;
    QPushButton* stepRecoverOlder_ = nullptr;
    QPushButton* stepRecover_ = nullptr;
    QPushButton* stepContinue_ = nullptr;
    QPushButton* stepVerify_ = nullptr;
    QWidget* options_ = nullptr;
    QLabel* optionsTitle_ = nullptr;
    QPushButton* optionReview_ = nullptr;
    QPushButton* optionRecover_ = nullptr;
    QPushButton* optionNewSetup_ = nullptr;
    QPushButton* optionRestore_ = nullptr;
    QPushButton* optionReset_ = nullptr;
    QGridLayout* optionsGrid_ = nullptr;
    QWidget* savedSetupsSection_ = nullptr;
    QLabel* savedSetupsTitle_ = nullptr;
    QVBoxLayout* savedSetupRows_ = nullptr;
    QLabel* message_ = nullptr;
    QVBoxLayout* preparationSlot_ = nullptr;
    QVBoxLayout* languageSlot_ = nullptr;
    bool isPreparingZiz3Oreve_ = false;
};

} // namespace tess
