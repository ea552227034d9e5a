#pragma once

#include "app/control-window/TessellariumConsumerActionDispatcher.h"
#include "app/control-window/TessellariumSeedStepSetup.h"
#include "core/TessellariumLanguage.h"
#include "core/TessellariumSeedEntryStatus.h"
#include "core/runtime/TaskHandle.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tess {

// The entered words as the seed panel judges them ("Hidden until you click Show" to "Valid 12-word
// seed entered locally"), from any spacing or letter case.
TessellariumSeedEntryStatus enteredSeedStatus(const std::string& input);
// Whether the entered words can be acted on: 12 valid standard words, or 24 protected words with a
// password; never while the panel is busy. 24 valid standard words are not accepted.
bool isEnteredSeedReady(const std::string& input, const std::string& password, bool busy);
// Whether "Create 24 words" may run: at least 8 user-perceived characters, the confirmation equal
// (canonically equivalent spellings are equal), and no creation under way.
bool canCreateProtectedSeed(const std::string& password, const std::string& confirmation, bool isProtecting);
// The words joined by single blanks in capitals: the form the window shows and keeps a seed in.
std::string seedDisplayForm(const std::string& text);

// The seed panel: the current seed (reveal, copy, the optional password-protected 24-word form) and the
// seed entry (paste or type 12 or 24 words, with the password of protected words), with the handlers of
// their buttons. The words and passwords live only in its widgets and in the window state's
// `recoverySeedInput`; nothing here logs, stores or sends them, and no accessible name or description
// carries them. Its buttons go through the host's dispatcher.
class TessellariumSeedPanel : public QWidget {
public:
    using Log =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;
    struct Services {
        std::function<TessellariumLanguage()> language;
        // The current account's words; throws while there are none.
        std::function<std::string()> loadCurrentSeedPhrase;
        Log log;
        TessellariumSeedStepSetup setup;
        // The panel's one-line result, and the one shown now.
        std::function<void(std::string)> showMessage;
        std::function<std::string()> shownMessage;
        TessellariumConsumerActionDispatcher* dispatcher = nullptr;
        // Something the host draws from the panel's state changed.
        std::function<void()> changed;
    };
    struct Inputs {
        // The current seed section (hidden while recovering another account or creating one).
        bool showsCurrentSeed = true;
        bool seedSaved = false;
        bool showsSeedInput = true;
        // The entry confirms a new account's words rather than recovering an account.
        bool confirmMode = false;
        bool busy = false;
    };

    explicit TessellariumSeedPanel(Services services, QWidget* parent = nullptr);
    ~TessellariumSeedPanel() override;

    // The panel's seed identifiers on the dispatcher.
    void registerActions(TessellariumConsumerActionDispatcher& dispatcher);
    void update(const Inputs& inputs);

    void toggleCurrentSeed();
    void copyCurrentSeed();
    void toggleProtectedSeedCreation();
    void createProtectedSeed();
    void copyProtectedSeed();
    void pasteRecoverySeed();
    void toggleRecoverySeedEntry();
    void verifyEnteredSeed();
    // A new account's words that have just come: shown as the revealed current seed.
    void revealCurrentSeed(const std::string& words);
    // Forgets the revealed and protected words and every password, closes the protection controls and
    // takes the focus from the entry (the entered words are the window state's, which its owner clears).
    void clearSecrets();
    void clearRecoveryPassword();
    const std::string& recoveryPassword() const { return recoveryPassword_; }
    // The entry shows the window state's words again (also while hidden, so that it holds no others).
    void showStoredInput();
    // Focus into the entry on the next turn of the loop, once it is shown.
    void focusRecoverySeedEditor();
    void dropRecoverySeedEditorFocus();

private:
    // The entry's title and status line shrink to this share of their size before they are elided.
    static constexpr double kInputTextFloor = 0.72;

    TessellariumLanguage language() const;
    QString keyed(const char* key, const char* english) const;
    void setPill(QPushButton* button, const QString& title, TessellariumConsumerAction action, bool enabled,
                 bool visible = true);
    void message(const char* key, const char* english);
    void clearProtectedSeedState();
    void hideCurrentSeed();
    void changed();
    void startTask(std::function<QCoro::Task<void>(std::stop_token)> body);
    void logError(const std::string& prefix, const std::string& description);

    Services services_;
    Inputs inputs_;
    bool isCurrentSeedVisible_ = false;
    std::string revealedCurrentSeedPhrase_;
    // The sentence that said the seed is on screen, as it was shown: it goes when the seed does.
    std::string seedShownMessage_;
    std::optional<std::string> generatedProtectedSeedPhrase_;
    std::string recoveryPassword_;
    bool isProtectingSeed_ = false;
    bool updatingEditor_ = false;
    std::vector<TaskHandle<void>> tasks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QWidget* currentSection_ = nullptr;
    QLabel* currentTitle_ = nullptr;
    QLabel* currentStatus_ = nullptr;
    QPushButton* currentToggle_ = nullptr;
    QWidget* revealedBlock_ = nullptr;
    QFrame* wordsBox_ = nullptr;
    QLabel* words_ = nullptr;
    QPushButton* copySeed_ = nullptr;
    QPushButton* protectToggle_ = nullptr;
    QWidget* protectedEditor_ = nullptr;
    QLineEdit* protectedPassword_ = nullptr;
    QLineEdit* protectedConfirmation_ = nullptr;
    QPushButton* createProtected_ = nullptr;
    QWidget* protectedBlock_ = nullptr;
    QLabel* protectedWords_ = nullptr;
    QPushButton* copyProtected_ = nullptr;

    QWidget* inputSection_ = nullptr;
    QLabel* inputTitle_ = nullptr;
    QLabel* inputStatus_ = nullptr;
    // The title and status line's row, and the one under it: Paste and Show / Hide are in the first
    // while the entry is hidden, in the second while it is shown.
    QBoxLayout* inputStatusRow_ = nullptr;
    QBoxLayout* inputPillsRow_ = nullptr;
    QPushButton* paste_ = nullptr;
    QPushButton* entryToggle_ = nullptr;
    QWidget* entryBlock_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QLineEdit* entryPassword_ = nullptr;
};

} // namespace tess
