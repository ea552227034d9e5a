/*
 * Shows the current seed, makes a password-protected 24-word form of it, and takes in a typed or
 * pasted seed to check against the current one. The constructor builds the widgets once, and
 * update() fills them from its inputs, the panel's members and the shared window-state store. A
 * clicked pill goes through the dispatcher to a handler set up in registerActions(), which alters
 * that state and then reports through changed(). Protecting and verifying run detached on copied
 * values, and their results reach the panel only while alive_ can still be locked. The revealed
 * current seed and the open entry exclude each other: showing one closes the other.
 */
#include "app/control-window/TessellariumSeedPanel.h"

#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/control-window/TessellariumPanelKit.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "platform/EventLoop.h"
#include "renterd/seed/TessellariumProtectedSeed.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

namespace tess {

using panelkit::qs;
using Action = TessellariumConsumerAction;

namespace {

// Counts what a person sees as characters, not bytes or code units, because the eight-character
// password minimum is checked against it. "abc" gives boundaries 1, 2, 3 and then -1, so 3; an "e"
// followed by a combining accent has one boundary and counts as 1; an empty string counts as 0.
int perceivedCharacterCount(const std::string& text)
{
    const QString string = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// An empty field means that no password was given, which recovery takes as an absent value rather
// than as a password of length zero.
std::optional<std::string> passwordOrNone(const std::string& password)
{
    return password.empty() ? std::nullopt : std::optional<std::string>(password);
}

// The clipboard's text replaced: cleared first, so that no other kind of content stays beside it.
void putOnClipboard(const std::string& text)
{
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qs(text));
}

// The echo mode masks only what is drawn: text() still returns the password as typed, and that is
// what the handlers and update() read.
QLineEdit* secureField(QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    field->setFixedHeight(30);
    return field;
}

// A box of words as tall as they are at its width: a person sees every word at once, none scrolled out
// of sight inside it. The box follows its width (the words wrap again), and on a screen too short for
// the panel it is the panel around it that scrolls.
QFrame* wholeWordsBox(QWidget* parent, QLabel*& words)
{
    // The box belongs to `parent` and the label to the box, so neither needs deleting here.
    // `words` is an output: the caller keeps the label to set its text later, and reaches the box
    // through the returned pointer or the label's parent.
    auto* box = new QFrame(parent);
    box->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    words = panelkit::label(box, 9.5, QFont::Medium, true);
    words->setFont([font = words->font()]() mutable {
        font.setStyleHint(QFont::Monospace);
        font.setFamily("monospace");
        return font;
    }());
    // The words are there to be written down or copied, never to be sent anywhere by the window.
    words->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(words);
    return box;
}

// The entry at least `minimumHeight` points tall, and as tall as the typed or pasted words at its
// width: 24 words show whole, as the words box shows them. Measured again as the words change and as the
// width wraps them again; `grown` hears of each new height, for the window around it to follow.
void growWithTheWords(QPlainTextEdit& editor, int minimumHeight, std::function<void()> grown)
{
    // The entry is never narrowed by a scroll bar of its own, which would wrap the words again.
    editor.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor.setFixedHeight(minimumHeight);
    const auto fit = [&editor, minimumHeight, grown = std::move(grown)] {
        auto* document = editor.document();
        // The heights are added up block by block because a plain-text layout gives its document
        // size in lines, not in pixels, so that size can't be used as a height.
        auto* layout = document->documentLayout();
        // Each block's rectangle is laid out on asking (the last one's carries the margin below).
        double words = document->documentMargin();
        for (auto block = document->begin(); block.isValid(); block = block.next())
            words += layout->blockBoundingRect(block).height();
        const QMargins margins = editor.contentsMargins();
        // Rounded up so that a fraction of a pixel never cuts the last line. With a minimum of 66,
        // a frame of 1 and no margins, words of 70.2 give 71 + 2 = 73, while a single line of 20
        // gives 22 and stays at 66.
        const int fitted =
            std::max(minimumHeight, static_cast<int>(std::ceil(words)) + 2 * editor.frameWidth() +
                                        margins.top() + margins.bottom());
        // Setting the height can lay the document out again and bring the call back here.
        // Returning once both limits already equal the result ends that round, and keeps `grown`
        // to real changes of height. A fixed height sets minimum and maximum alike, so both are
        // compared.
        if (fitted == editor.minimumHeight() && fitted == editor.maximumHeight())
            return;
        editor.setFixedHeight(fitted);
        if (grown)
            grown();
    };
    // Two signals are needed: this one follows the words, the next follows the layout, which also
    // wraps again when only the width changes. The editor is the context object of both, so the
    // connections end with it and the captured reference is not used afterwards.
    QObject::connect(&editor, &QPlainTextEdit::textChanged, &editor, fit);
    QObject::connect(editor.document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                     &editor, fit);
}

} // namespace

// Sorts the entry by its word count and by what classify() finds. No words give hidden, 7 give
// partial(7), 12 are either a valid or an invalid standard seed, and a count above 12 that is no
// protected candidate, such as 15, gives unsupported(15).
TessellariumSeedEntryStatus enteredSeedStatus(const std::string& input)
{
    const auto classification = TessellariumProtectedSeed::classify(normalizedSeedPhrase(input));
    const int count = classification.wordCount;
    if (count == 0)
        return TessellariumSeedEntryStatus::hidden();
    // Asked before the counts are compared, since a protected candidate would otherwise fall
    // through to the last line and be reported as an unsupported length.
    if (classification.isProtectedCandidate)
        return TessellariumSeedEntryStatus::protectedSeed();
    if (count == 12)
        return classification.isValidStandardSeed ? TessellariumSeedEntryStatus::validStandard()
                                                  : TessellariumSeedEntryStatus::invalidStandard();
    if (count < 12)
        return TessellariumSeedEntryStatus::partial(count);
    return TessellariumSeedEntryStatus::unsupported(count);
}

// Tells whether the entry is complete enough to act on, not whether it is the right seed. Twelve
// words are decided by their own validity and any password is ignored; a protected candidate needs
// a password that isn't empty, though whether it opens the words is only found out when they are
// recovered.
bool isEnteredSeedReady(const std::string& input, const std::string& password, bool busy)
{
    if (busy)
        return false;
    const auto classification = TessellariumProtectedSeed::classify(normalizedSeedPhrase(input));
    if (classification.wordCount == 12)
        return classification.isValidStandardSeed;
    return classification.isProtectedCandidate && !password.empty();
}

// Decides whether the create pill can be used. Seven visible characters are refused and eight
// accepted, provided the confirmation matches; while a creation is running the answer is no,
// whatever the fields hold, so a second one can't be started from the pill.
bool canCreateProtectedSeed(const std::string& password, const std::string& confirmation, bool isProtecting)
{
    if (isProtecting || perceivedCharacterCount(password) < 8)
        return false;
    // Compared in composed form, because the same visible letter can be entered in two ways: "é"
    // as one code point equals "e" followed by a combining accent.
    return QString::fromStdString(password).normalized(QString::NormalizationForm_C) ==
           QString::fromStdString(confirmation).normalized(QString::NormalizationForm_C);
}

// The form in which seeds are shown, copied and put into the entry by Paste. It isn't the form
// they are worked on: code that protects or compares words passes them through
// normalizedSeedPhrase() again first.
std::string seedDisplayForm(const std::string& text)
{
    return uppercasedPOSIX(normalizedSeedPhrase(text));
}

// Gives the pills and labels no titles or help; those come from update(), so the panel needs one
// before it is shown and another when the language changes. The dispatcher must be set in
// `services` already and must outlive the pills, since each pill keeps a reference to it for its
// clicks.
TessellariumSeedPanel::TessellariumSeedPanel(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services))
{
    setObjectName("seedPanel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);

    // The current seed.
    currentSection_ = panelkit::card(this, "Current seed");
    auto* current = new QVBoxLayout(currentSection_);
    current->setContentsMargins(10, 8, 10, 8);
    current->setSpacing(6);
    auto* currentRow = new QHBoxLayout;
    currentRow->setSpacing(7);
    auto* currentTexts = new QVBoxLayout;
    currentTexts->setSpacing(2);
    currentTitle_ = panelkit::label(currentSection_, 8.2, QFont::Black);
    currentStatus_ = panelkit::label(currentSection_, 10.2, QFont::DemiBold);
    // Beside Show / Hide the window's own floor left "Saved securely on this computer" cut, and so did
    // seven tenths where the panel scrolls and its scroll bar takes the room (a laptop's 1280 by 720).
    currentStatus_->setProperty("tessMinimumTextScale", 0.62);
    currentTexts->addWidget(currentTitle_);
    currentTexts->addWidget(currentStatus_);
    currentRow->addLayout(currentTexts, 1);
    currentToggle_ = panelkit::actionPill(currentSection_, "currentSeedToggle", *services_.dispatcher,
                                          Action::toggleCurrentSeed);
    currentToggle_->setFixedWidth(66);
    currentRow->addWidget(currentToggle_);
    current->addLayout(currentRow);

    revealedBlock_ = new QWidget(currentSection_);
    auto* revealed = new QVBoxLayout(revealedBlock_);
    revealed->setContentsMargins(0, 0, 0, 0);
    revealed->setSpacing(6);
    wordsBox_ = wholeWordsBox(revealedBlock_, words_);
    revealed->addWidget(wordsBox_);
    auto* revealedActions = new QHBoxLayout;
    revealedActions->setSpacing(7);
    copySeed_ = panelkit::actionPill(revealedBlock_, "copyCurrentSeed", *services_.dispatcher,
                                     Action::copyCurrentSeed);
    protectToggle_ = panelkit::actionPill(revealedBlock_, "protectSeedToggle", *services_.dispatcher,
                                          Action::toggleProtectedSeed);
    // The two share the card's width equally, each title made smaller in its half where it is longer:
    // sized by their titles, "Copiar semilla" beside "Proteger semilla" made the panel wider than its
    // box, so that it scrolled sideways and cut the controls at its right edge.
    for (auto* pill : {copySeed_, protectToggle_}) {
        // Ignoring the horizontal size hint takes the title's length out of the layout's
        // reckoning, so that the equal stretch of 1 given to both pills below is what sets their
        // widths.
        pill->setSizePolicy(QSizePolicy::Ignored, pill->sizePolicy().verticalPolicy());
        pill->setProperty("tessMinimumTextScale", 0.7);
        revealedActions->addWidget(pill, 1);
    }
    revealed->addLayout(revealedActions);

    // Nested inside the revealed block, as the protected words are nested inside this editor.
    // Hiding an outer block therefore takes everything within it off the screen, whatever the
    // inner visibility flags say.
    protectedEditor_ = new QWidget(revealedBlock_);
    auto* editor = new QVBoxLayout(protectedEditor_);
    editor->setContentsMargins(0, 0, 0, 0);
    editor->setSpacing(6);
    protectedPassword_ = secureField(protectedEditor_);
    protectedConfirmation_ = secureField(protectedEditor_);
    // Whether the create pill can be used depends on both fields together, so an edit in either is
    // reported and the next update() works the answer out again.
    const auto fieldsChanged = [this] { changed(); };
    connect(protectedPassword_, &QLineEdit::textChanged, this, fieldsChanged);
    connect(protectedConfirmation_, &QLineEdit::textChanged, this, fieldsChanged);
    createProtected_ = panelkit::actionPill(protectedEditor_, "createProtectedSeed", *services_.dispatcher,
                                            Action::createProtectedSeed);
    editor->addWidget(protectedPassword_);
    editor->addWidget(protectedConfirmation_);
    editor->addWidget(createProtected_);
    protectedBlock_ = new QWidget(protectedEditor_);
    auto* protectedColumn = new QVBoxLayout(protectedBlock_);
    protectedColumn->setContentsMargins(0, 0, 0, 0);
    protectedColumn->setSpacing(6);
    protectedColumn->addWidget(wholeWordsBox(protectedBlock_, protectedWords_));
    copyProtected_ = panelkit::actionPill(protectedBlock_, "copyProtectedSeed", *services_.dispatcher,
                                          Action::copyProtectedSeed);
    protectedColumn->addWidget(copyProtected_);
    editor->addWidget(protectedBlock_);
    revealed->addWidget(protectedEditor_);
    current->addWidget(revealedBlock_);
    column->addWidget(currentSection_);

    // The seed entry.
    inputSection_ = panelkit::card(this, "Seed entry");
    auto* input = new QVBoxLayout(inputSection_);
    input->setContentsMargins(10, 8, 10, 8);
    input->setSpacing(6);
    // While the entry is hidden, the title and the status line share their row with Show, beside
    // which both fit whole. Once it is shown, Paste and Hide take a row of their own under them:
    // beside both buttons the card left the texts too little room (the title shrunk and still cut,
    // most status lines cut). The row is chosen by the entry's state alone, never by the width at hand,
    // so a layout never moves the buttons back and forth.
    auto* inputTexts = new QVBoxLayout;
    inputTexts->setSpacing(2);
    inputTitle_ = panelkit::label(inputSection_, 8.2, QFont::Black);
    inputTitle_->setProperty("tessMinimumTextScale", kInputTextFloor);
    inputStatus_ = panelkit::label(inputSection_, 10, QFont::DemiBold);
    inputStatus_->setAccessibleName("Seed entry status");
    inputStatus_->setProperty("tessMinimumTextScale", kInputTextFloor);
    // The title and the status say what the words are for and whether they are right: where even their
    // floor leaves them cut (a longer language's), each takes a second line rather than end in "…".
    inputTitle_->setProperty("tessBreaksBeforeCut", true);
    inputStatus_->setProperty("tessBreaksBeforeCut", true);
    inputTexts->addWidget(inputTitle_);
    inputTexts->addWidget(inputStatus_);
    inputStatusRow_ = new QHBoxLayout;
    inputStatusRow_->setSpacing(7);
    inputStatusRow_->addLayout(inputTexts, 1);
    input->addLayout(inputStatusRow_);
    inputPillsRow_ = new QHBoxLayout;
    inputPillsRow_->setSpacing(7);
    // The stretch stays the first item of this row. update() appends the pills after it, which
    // keeps them at the right edge.
    inputPillsRow_->addStretch(1);
    input->addLayout(inputPillsRow_);
    paste_ = panelkit::actionPill(inputSection_, "pasteSeed", *services_.dispatcher, Action::pasteSeed);
    paste_->setFixedWidth(58);
    entryToggle_ = panelkit::actionPill(inputSection_, "seedEntryToggle", *services_.dispatcher,
                                        Action::toggleRecoverySeedEntry);
    entryToggle_->setFixedWidth(60);
    // Both pills start in the status row, the place that belongs to a closed entry. update() moves
    // them if the store says that the entry is open.
    inputStatusRow_->addWidget(paste_);
    inputStatusRow_->addWidget(entryToggle_);
    entryBlock_ = new QWidget(inputSection_);
    auto* entry = new QVBoxLayout(entryBlock_);
    entry->setContentsMargins(0, 0, 0, 0);
    entry->setSpacing(6);
    editor_ = new QPlainTextEdit(entryBlock_);
    growWithTheWords(*editor_, 66, [this] { changed(); });
    // Tab moves on to the next control instead of putting a tab character among the words.
    editor_->setTabChangesFocus(true);
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        // showStoredInput() replaces the text and so sets off this same signal. Without the guard,
        // text that came from the store would be written back to it and reported as if a person
        // had typed it.
        if (updatingEditor_)
            return;
        // The binding stores what is typed in capitals; the spacing stays as typed.
        TessellariumConsumerWindowStateStore::shared().recoverySeedInput.set(
            uppercasedPOSIX(editor_->toPlainText().toStdString()));
        // Brings the capitals back into the editor at once: a typed "s" is stored as "S", the two
        // texts then differ, and the editor is given the stored one with its cursor kept in place.
        showStoredInput();
        changed();
    });
    entry->addWidget(editor_);
    entryPassword_ = secureField(entryBlock_);
    connect(entryPassword_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The member is the copy that verification uses, and the field is only its view. Code that
        // clears or sets the field itself blocks this signal and takes care of the member
        // separately.
        recoveryPassword_ = text.toStdString();
        changed();
    });
    entry->addWidget(entryPassword_);
    input->addWidget(entryBlock_);
    column->addWidget(inputSection_);
}

// Asks the running tasks to stop. A task or posted call that still resumes later finds that its
// weak pointer to alive_ no longer locks, and leaves without touching a member.
TessellariumSeedPanel::~TessellariumSeedPanel()
{
    *alive_ = false;
    for (auto& task : tasks_)
        task.cancel();
}

// Asked for again at each use and not stored, so a change of language takes effect with the next
// text drawn. Without a provider the system default is used.
TessellariumLanguage TessellariumSeedPanel::language() const
{
    return services_.language ? services_.language()
                              : TessellariumLanguage(TessellariumLanguage::systemDefault);
}

QString TessellariumSeedPanel::keyed(const char* key, const char* english) const
{
    return panelkit::keyed(key, english, language());
}

// Connects this panel's share of the actions to its methods. The handlers hold a plain `this`, so
// the dispatcher must not perform any of them once the panel is destroyed.
void TessellariumSeedPanel::registerActions(TessellariumConsumerActionDispatcher& dispatcher)
{
    dispatcher.on(Action::toggleCurrentSeed, [this] { toggleCurrentSeed(); });
    dispatcher.on(Action::copyCurrentSeed, [this] { copyCurrentSeed(); });
    dispatcher.on(Action::toggleProtectedSeed, [this] { toggleProtectedSeedCreation(); });
    dispatcher.on(Action::createProtectedSeed, [this] { createProtectedSeed(); });
    dispatcher.on(Action::copyProtectedSeed, [this] { copyProtectedSeed(); });
    dispatcher.on(Action::pasteSeed, [this] { pasteRecoverySeed(); });
    // The toggle runs first and the store is read afterwards, so the flag tested is the new one:
    // the editor is given the focus on opening and not on closing.
    dispatcher.on(Action::toggleRecoverySeedEntry, [this] {
        toggleRecoverySeedEntry();
        if (TessellariumConsumerWindowStateStore::shared().isRecoverySeedEntryPresented.get())
            focusRecoverySeedEditor();
    });
    dispatcher.on(Action::verifyEnteredSeed, [this] { verifyEnteredSeed(); });
}

// The title goes into the lookup as well as onto the button, since help for an identifier without
// a text of its own is built around the title.
void TessellariumSeedPanel::setPill(QPushButton* button, const QString& title,
                                    TessellariumConsumerAction action, bool enabled, bool visible)
{
    panelkit::showPill(
        button, title,
        qs(consumerActionHelpText(consumerActionIdentifier(action), title.toStdString(), language())),
        enabled, visible);
}

// Redraws the whole panel from the present state and keeps only `inputs` for itself; the store is
// read here, not written. The order of calls elsewhere follows from this: state is changed first
// and changed() called after it, or the panel would be drawn from the old values.
void TessellariumSeedPanel::update(const Inputs& inputs)
{
    inputs_ = inputs;
    auto& store = TessellariumConsumerWindowStateStore::shared();

    currentSection_->setVisible(inputs.showsCurrentSeed);
    const QString seedTitle = keyed("consumer.recovery.current-seed.title", "Tessellarium seed");
    // Each card is read out by its title's words, in the chosen language.
    currentSection_->setAccessibleName(seedTitle);
    currentTitle_->setText(seedTitle.toUpper());
    currentTitle_->setToolTip(keyed("consumer.recovery.current-seed.help", "Tessellarium seed"));
    const QString status =
        inputs.seedSaved ? keyed("consumer.recovery.current-seed.saved", "Saved securely on this Mac")
                         : keyed("consumer.recovery.current-seed.none", "No Tessellarium seed saved yet");
    currentStatus_->setText(status);
    currentStatus_->setAccessibleName(status);
    currentStatus_->setToolTip(inputs.seedSaved
                                   ? keyed("consumer.recovery.current-seed.saved-help",
                                           "The current Tessellarium seed is stored securely on this Mac.")
                                   : status);
    setPill(currentToggle_,
            isCurrentSeedVisible_ ? keyed("consumer.recovery.action.hide", "Hide")
                                  : keyed("consumer.recovery.action.show", "Show"),
            Action::toggleCurrentSeed, inputs.seedSaved && !inputs.busy);
    setFixedWidthForWholeText(currentToggle_, 66);
    // Both conditions are needed, because the flag alone could open an empty box. When the seed is
    // not revealed the label's text is emptied too, so the words don't remain in a widget that is
    // merely hidden.
    const bool revealed = isCurrentSeedVisible_ && !revealedCurrentSeedPhrase_.empty();
    revealedBlock_->setVisible(revealed);
    words_->setText(revealed ? qs(revealedCurrentSeedPhrase_) : QString());
    wordsBox_->setToolTip(keyed("consumer.recovery.current-seed.revealed-help",
                                "Current seed. Keep the screen private; copy only when safe."));
    words_->setAccessibleName(keyed("consumer.recovery.current-seed.words", "Recovery words"));
    const bool protecting = store.isProtectedSeedCreationPresented.get();
    setPill(copySeed_, keyed("consumer.recovery.action.copy-seed", "Copy seed"), Action::copyCurrentSeed,
            true);
    setPill(protectToggle_,
            protecting ? keyed("consumer.recovery.action.hide-protection", "Hide protection")
                       : keyed("consumer.recovery.action.protect-seed", "Protect seed"),
            Action::toggleProtectedSeed, true);
    protectedEditor_->setVisible(protecting);
    protectedPassword_->setPlaceholderText(keyed("consumer.recovery.protected-seed.password", "Password"));
    protectedPassword_->setAccessibleName(keyed("consumer.recovery.protected-seed.password", "Password"));
    protectedPassword_->setToolTip(
        keyed("consumer.recovery.protected-seed.password-help",
              "Enter at least 8 characters. The password is used locally and is never "
              "saved or sent."));
    protectedConfirmation_->setPlaceholderText(
        keyed("consumer.recovery.protected-seed.confirm-password", "Confirm password"));
    protectedConfirmation_->setAccessibleName(
        keyed("consumer.recovery.protected-seed.confirm-password", "Confirm password"));
    protectedConfirmation_->setToolTip(
        keyed("consumer.recovery.protected-seed.confirm-password-help", "Enter the same password again."));
    // While the task runs the pill reads "Protecting" and is disabled, both from the same flag.
    // Otherwise it is enabled by the two fields as they stand: a seven-character password leaves
    // it disabled even when the confirmation matches.
    setPill(createProtected_,
            isProtectingSeed_ ? keyed("consumer.recovery.protected-seed.protecting", "Protecting")
                              : keyed("consumer.recovery.protected-seed.create-words", "Create 24 words"),
            Action::createProtectedSeed,
            canCreateProtectedSeed(protectedPassword_->text().toStdString(),
                                   protectedConfirmation_->text().toStdString(), isProtectingSeed_));
    protectedBlock_->setVisible(generatedProtectedSeedPhrase_.has_value());
    protectedWords_->setText(generatedProtectedSeedPhrase_ ? qs(*generatedProtectedSeedPhrase_) : QString());
    // The box around these words isn't kept as a member, so it is reached as the parent of the
    // label it was made with.
    protectedWords_->parentWidget()->setToolTip(keyed("consumer.recovery.protected-seed.verified-help",
                                                      "Verified 24-word protected Tessellarium seed."));
    setPill(copyProtected_, keyed("consumer.recovery.protected-seed.copy-words", "Copy 24 words"),
            Action::copyProtectedSeed, true);

    inputSection_->setVisible(inputs.showsSeedInput);
    const QString inputTitle =
        inputs.confirmMode
            ? keyed("consumer.recovery.seed-input.confirm-title", "Confirm your Tessellarium seed")
            : keyed("consumer.recovery.seed-input.recover-title", "Recover from Tessellarium seed");
    inputSection_->setAccessibleName(inputTitle);
    inputTitle_->setText(inputTitle.toUpper());
    inputTitle_->setAccessibleName(inputTitle);
    inputTitle_->setToolTip(
        inputs.confirmMode
            ? keyed("consumer.recovery.seed-input.confirm-help", "Confirm the current Tessellarium seed")
            : keyed("consumer.recovery.seed-input.recover-help", "Recover from Tessellarium seed"));
    // The status line and the password field are both worked out from these stored words, not from
    // the editor's text, so a paste or any other write to the store is followed just as typing is.
    const auto& entered = store.recoverySeedInput.get();
    const bool entryShown = store.isRecoverySeedEntryPresented.get();
    // Nothing typed reads "hidden until you click Show" while the entry is closed; once it is open, that
    // line beside the open field and its Hide would contradict what the person sees, so the count of
    // words entered stands in for it from the first.
    auto entryStatus = enteredSeedStatus(entered);
    if (entryShown && entryStatus.kind == TessellariumSeedEntryStatus::Kind::hidden)
        entryStatus = TessellariumSeedEntryStatus::partial(0);
    const QString statusLine = qs(seedEntryStatusText(entryStatus, language()));
    inputStatus_->setText(statusLine);
    inputStatus_->setToolTip(statusLine);
    // Paste is not offered while the entry is hidden, and leaves its room to the title and status.
    setPill(paste_, keyed("consumer.recovery.action.paste", "Paste"), Action::pasteSeed,
            !inputs.busy && entryShown, entryShown);
    setPill(entryToggle_,
            entryShown ? keyed("consumer.recovery.action.hide", "Hide")
                       : keyed("consumer.recovery.action.show", "Show"),
            Action::toggleRecoverySeedEntry, !inputs.busy);
    setFixedWidthForWholeText(paste_, 58);
    setFixedWidthForWholeText(entryToggle_, 60);
    // The pills are moved only when the toggle isn't in the row this state calls for, so repeated
    // updates leave the layout alone. Removing a widget from a layout neither deletes nor hides
    // it, and both rows lie in the same card, so its parent stays the same. Paste is added first
    // to keep it left of the toggle.
    if (QBoxLayout* wanted = entryShown ? inputPillsRow_ : inputStatusRow_; wanted->indexOf(entryToggle_) < 0) {
        QBoxLayout* other = entryShown ? inputStatusRow_ : inputPillsRow_;
        other->removeWidget(paste_);
        other->removeWidget(entryToggle_);
        wanted->addWidget(paste_);
        wanted->addWidget(entryToggle_);
    }
    entryBlock_->setVisible(entryShown);
    editor_->setEnabled(!inputs.busy);
    editor_->setPlaceholderText(
        keyed("consumer.recovery.seed-input.placeholder", "Type or paste 12 or 24 Tessellarium words"));
    editor_->setAccessibleName(
        keyed("consumer.recovery.seed-input.placeholder", "Type or paste 12 or 24 Tessellarium words"));
    editor_->setToolTip(keyed("consumer.recovery.seed-input.editor-help",
                              "Paste or type your Tessellarium seed phrase here."));
    showStoredInput();
    // Classified again from the stored words because entryStatus may have been replaced by
    // partial(0) for display. The password field appears for protected candidates only; a standard
    // 12-word seed needs none.
    const bool protectedWords =
        enteredSeedStatus(entered).kind == TessellariumSeedEntryStatus::Kind::protected_;
    entryPassword_->setVisible(protectedWords);
    entryPassword_->setEnabled(!inputs.busy);
    entryPassword_->setPlaceholderText(
        keyed("consumer.recovery.seed-input.protected-password", "Protected-seed password"));
    entryPassword_->setAccessibleName(
        keyed("consumer.recovery.seed-input.protected-password", "Protected-seed password"));
    entryPassword_->setToolTip(keyed("consumer.recovery.seed-input.protected-password-help",
                                     "Password is used locally and is never saved or sent."));
    // Brings the field in line with the member after something other than typing changed it. The
    // comparison leaves the cursor alone when nothing differs, and the blocker keeps setText()
    // from reporting a change in the middle of an update.
    if (entryPassword_->text().toStdString() != recoveryPassword_) {
        const QSignalBlocker blocker(entryPassword_);
        entryPassword_->setText(qs(recoveryPassword_));
    }
}

// Makes the editor show the stored words in capitals. It is called both after typing and from
// update(), and does nothing when the texts agree, which keeps the cursor, the selection and the
// undo history that setPlainText() would reset.
void TessellariumSeedPanel::showStoredInput()
{
    const QString stored =
        qs(uppercasedPOSIX(TessellariumConsumerWindowStateStore::shared().recoverySeedInput.get()));
    if (editor_->toPlainText() == stored)
        return;
    updatingEditor_ = true;
    // Read before the text is replaced, since setPlainText() puts the cursor back at the start.
    // The position is then limited to the new length: a cursor at 5 in a text that shrinks to 3
    // ends up at 3, as a position beyond the end would be refused.
    const int position = editor_->textCursor().position();
    editor_->setPlainText(stored);
    QTextCursor cursor = editor_->textCursor();
    cursor.setPosition(std::min(position, static_cast<int>(stored.size())));
    editor_->setTextCursor(cursor);
    updatingEditor_ = false;
}

void TessellariumSeedPanel::changed()
{
    if (services_.changed)
        services_.changed();
}

void TessellariumSeedPanel::message(const char* key, const char* english)
{
    if (services_.showMessage)
        services_.showMessage(localizedString(key, english, language()));
}

// The other half of reporting a failure: message() gives the person a translated sentence, while
// the exception's own text goes to the log in the same form whatever the language.
void TessellariumSeedPanel::logError(const std::string& prefix, const std::string& description)
{
    if (services_.log)
        services_.log("Setup Recovery", "error", prefix + description);
}

// Keeps a handle to each running task so that the destructor can cancel it. Finished ones are
// dropped at the next start, which keeps the list from growing with every use.
void TessellariumSeedPanel::startTask(std::function<QCoro::Task<void>(std::stop_token)> body)
{
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    tasks_.push_back(TaskHandle<void>::start(std::move(body)));
}

// Resets the fields, the result and the running flag, but not the store's flag for whether the
// block is open; callers set that themselves. Clearing a field that holds text sends textChanged
// and so reports a change before everything here is reset, which is why callers report once more
// at the end.
void TessellariumSeedPanel::clearProtectedSeedState()
{
    protectedPassword_->clear();
    protectedConfirmation_->clear();
    generatedProtectedSeedPhrase_.reset();
    isProtectingSeed_ = false;
}

// Drops the words themselves along with the flag, so showing the seed again means loading it
// again. It doesn't report the change; each caller does that when its other state is settled too.
void TessellariumSeedPanel::hideCurrentSeed()
{
    isCurrentSeedVisible_ = false;
    revealedCurrentSeedPhrase_.clear();
    // "The seed is visible, keep the screen private" would go on saying so under a hidden seed; any
    // later result (copied, pasted, an error) is left as it is.
    if (!seedShownMessage_.empty() && services_.shownMessage && services_.showMessage &&
        services_.shownMessage() == seedShownMessage_)
        services_.showMessage({});
    seedShownMessage_.clear();
}

// The password is held twice, in the member and in the field, and both are emptied. With the
// field's signal blocked nothing is reported from here, which leaves that to the caller.
void TessellariumSeedPanel::clearRecoveryPassword()
{
    recoveryPassword_.clear();
    const QSignalBlocker blocker(entryPassword_);
    entryPassword_->clear();
}

void TessellariumSeedPanel::dropRecoverySeedEditorFocus()
{
    if (editor_->hasFocus())
        editor_->clearFocus();
}

// Takes the revealed seed, the passwords and the generated words out of the panel in one call,
// with a final report so that the labels are emptied as well. The typed recovery words are held in
// the window-state store and are not touched here.
void TessellariumSeedPanel::clearSecrets()
{
    hideCurrentSeed();
    clearRecoveryPassword();
    clearProtectedSeedState();
    dropRecoverySeedEditorFocus();
    changed();
}

// Posted rather than done at once, because the entry may still be hidden when this is called:
// pasteRecoverySeed() asks for focus before it reports the change that shows the editor. By the
// time the call runs the panel may be gone or the entry closed again, so both are checked.
void TessellariumSeedPanel::focusRecoverySeedEditor()
{
    std::weak_ptr<bool> alive = alive_;
    eventloop::postToMainThread([this, alive] {
        if (alive.lock() && editor_->isVisible())
            editor_->setFocus(Qt::OtherFocusReason);
    });
}

// Hiding also closes the protected-seed block, since its words are made from the seed on show.
// Showing loads the seed first and changes the other state only once that has succeeded, so a
// failed load leaves an open entry and its password as they were.
void TessellariumSeedPanel::toggleCurrentSeed()
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    if (isCurrentSeedVisible_) {
        hideCurrentSeed();
        store.isProtectedSeedCreationPresented.set(false);
        clearProtectedSeedState();
        changed();
        return;
    }
    try {
        // Thrown inside the try so that a missing loader ends like a failing one, with the same
        // message, a log entry and nothing revealed.
        if (!services_.loadCurrentSeedPhrase)
            throw std::runtime_error("No Tessellarium seed is available.");
        revealedCurrentSeedPhrase_ = seedDisplayForm(services_.loadCurrentSeedPhrase());
    } catch (const std::exception& error) {
        message("consumer.recovery.error.seed-reveal-failed",
                "Tessellarium could not show the current seed. Try again.");
        logError("Current seed reveal failed: ", error.what());
        return;
    }
    isCurrentSeedVisible_ = true;
    store.isRecoverySeedEntryPresented.set(false);
    clearRecoveryPassword();
    dropRecoverySeedEditorFocus();
    message("consumer.recovery.result.seed-shown",
            "Current Tessellarium seed is visible on this Mac. Keep the screen private.");
    // The text is read back as it was shown, since hideCurrentSeed() compares it with the message
    // then on screen to tell whether it is still this one.
    seedShownMessage_ = services_.shownMessage ? services_.shownMessage() : std::string();
    changed();
}

// Shows words the caller already has, without loading them and without a message of its own. Like
// the toggle, it closes the seed entry.
void TessellariumSeedPanel::revealCurrentSeed(const std::string& words)
{
    revealedCurrentSeedPhrase_ = seedDisplayForm(words);
    isCurrentSeedVisible_ = true;
    TessellariumConsumerWindowStateStore::shared().isRecoverySeedEntryPresented.set(false);
    changed();
}

// Checked here although the pill sits in a block hidden with the seed, because an action can also
// be performed by its identifier. The words are copied as displayed, in capitals.
void TessellariumSeedPanel::copyCurrentSeed()
{
    if (!isCurrentSeedVisible_ || revealedCurrentSeedPhrase_.empty()) {
        message("consumer.recovery.error.show-before-copy",
                "Show the current Tessellarium seed before copying it.");
        return;
    }
    putOnClipboard(revealedCurrentSeedPhrase_);
    message("consumer.recovery.result.seed-copied",
            "Tessellarium seed copied. Other apps may read clipboard contents.");
}

// Closing wipes the passwords and any generated words, so opening the block again starts from
// empty fields.
void TessellariumSeedPanel::toggleProtectedSeedCreation()
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isProtectedSeedCreationPresented.set(!store.isProtectedSeedCreationPresented.get());
    if (!store.isProtectedSeedCreationPresented.get())
        clearProtectedSeedState();
    changed();
}

// Makes the protected words from the revealed seed in a detached task and checks them before they
// are shown. The seed in use isn't replaced: the result is only kept in this panel for display and
// copying.
void TessellariumSeedPanel::createProtectedSeed()
{
    if (!isCurrentSeedVisible_ || revealedCurrentSeedPhrase_.empty()) {
        message("consumer.recovery.error.show-before-protecting",
                "Show the current Tessellarium seed before protecting it.");
        return;
    }
    // Copied before the fields are cleared below, as the task needs the values after the widgets
    // have lost them. The running flag is also set before that, so the change reports sent by the
    // clearing already find the creation under way.
    std::string phrase = revealedCurrentSeedPhrase_;
    std::string password = protectedPassword_->text().toStdString();
    std::string confirmation = protectedConfirmation_->text().toStdString();
    isProtectingSeed_ = true;
    message("consumer.recovery.result.creating-protected-seed",
            "Creating and verifying 24 protected words locally.");
    protectedPassword_->clear();
    protectedConfirmation_->clear();
    changed();
    std::weak_ptr<bool> alive = alive_;
    startTask([this, alive, phrase = std::move(phrase), password = std::move(password),
               confirmation = std::move(confirmation)](std::stop_token token) -> QCoro::Task<void> {
        std::optional<std::string> words;
        std::string failure;
        try {
            // The work captures copies only and no `this`, because it runs away from the main
            // thread and may still be going when the panel is destroyed.
            words = co_await runDetached(
                [phrase, password, confirmation] {
                    using Error = TessellariumProtectedSeedError;
                    if (password != confirmation)
                        throw Error(Error::Kind::passwordConfirmationMismatch);
                    const auto salt = TessellariumProtectedSeed::makeSalt();
                    auto protectedWords =
                        TessellariumProtectedSeed::protect(normalizedSeedPhrase(phrase), password, salt);
                    // The new words are opened again with the same password and must give back the
                    // seed they were made from. Only then are they returned, so words that can't
                    // be turned back into the seed are reported as a failure and never displayed.
                    // Both sides are normalised because the phrase was taken in its display form.
                    if (normalizedSeedPhrase(TessellariumProtectedSeed::unprotect(
                            protectedWords, password)) != normalizedSeedPhrase(phrase))
                        throw Error(Error::Kind::authenticationFailed);
                    return protectedWords;
                },
                token);
        } catch (const CancellationError&) {
            // A cancelled task leaves without a message and without touching a member, as the
            // panel that cancelled it is being destroyed.
            co_return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Must stay between the wait and the first use of a member: the panel can be destroyed
        // while the work runs, and from here on `this` is used.
        if (!alive.lock())
            co_return;
        isProtectingSeed_ = false;
        if (words) {
            generatedProtectedSeedPhrase_ = uppercasedPOSIX(*words);
            // Reported only after the round trip above has succeeded, and as the
            // password-protected kind, since it is that form of the seed which was checked.
            if (services_.setup.markSeedVerified)
                services_.setup.markSeedVerified(TessellariumSeedRecordKind::passwordProtected);
            message("consumer.recovery.result.protected-seed-created",
                    "Protected 24-word seed created and verified. The active seed did not change.");
        } else {
            generatedProtectedSeedPhrase_.reset();
            message("consumer.recovery.error.protected-seed-creation-failed",
                    "Tessellarium could not create the protected seed. Check the passwords and try again.");
            logError("Protected seed creation failed: ", failure);
        }
        changed();
    });
}

// The generated words exist only after a successful creation and are dropped when the block
// closes, so their presence is the whole condition for copying.
void TessellariumSeedPanel::copyProtectedSeed()
{
    if (!generatedProtectedSeedPhrase_) {
        message("consumer.recovery.error.create-before-copying",
                "Create the protected 24 words before copying them.");
        return;
    }
    putOnClipboard(*generatedProtectedSeedPhrase_);
    message("consumer.recovery.result.protected-seed-copied",
            "Protected 24-word Tessellarium seed copied. Other apps may read clipboard contents.");
}

// Replaces the whole entry instead of inserting at the cursor, and normalises the text, where
// typing keeps its spacing. The words aren't judged here: whatever was pasted is stored, and the
// status line of the next update() tells what it amounts to.
void TessellariumSeedPanel::pasteRecoverySeed()
{
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty()) {
        message("consumer.recovery.error.clipboard-empty", "Clipboard does not contain text.");
        return;
    }
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.recoverySeedInput.set(seedDisplayForm(text.toStdString()));
    // A password typed for the previous words doesn't belong to the pasted ones, so it has to be
    // entered again.
    clearRecoveryPassword();
    hideCurrentSeed();
    store.isRecoverySeedEntryPresented.set(true);
    focusRecoverySeedEditor();
    message("consumer.recovery.result.seed-pasted",
            "Tessellarium seed pasted. The clipboard was not cleared.");
    changed();
}

// Opening the entry puts away the current seed and everything made from it. Closing clears the
// password but leaves the typed words in the store, so they are there again when the entry is next
// opened.
void TessellariumSeedPanel::toggleRecoverySeedEntry()
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    const bool shown = !store.isRecoverySeedEntryPresented.get();
    store.isRecoverySeedEntryPresented.set(shown);
    if (shown) {
        hideCurrentSeed();
        store.isProtectedSeedCreationPresented.set(false);
        clearProtectedSeedState();
    } else {
        dropRecoverySeedEditorFocus();
        clearRecoveryPassword();
    }
    changed();
}

// Checks the entered words against the current seed. The words, the password, the kind and the
// current seed are all taken before the task starts, so the result applies to the entry as it was
// at that moment even if it is edited meanwhile.
void TessellariumSeedPanel::verifyEnteredSeed()
{
    const std::string entered =
        normalizedSeedPhrase(TessellariumConsumerWindowStateStore::shared().recoverySeedInput.get());
    const std::string password = recoveryPassword_;
    // Settled from the words as entered, so that a success is recorded for the form the person
    // actually holds: the protected words or the standard ones.
    const auto kind = TessellariumProtectedSeed::classify(entered).isProtectedCandidate
                          ? TessellariumSeedRecordKind::passwordProtected
                          : TessellariumSeedRecordKind::standard;
    std::string current;
    try {
        if (!services_.loadCurrentSeedPhrase)
            throw std::runtime_error("No Tessellarium seed is available.");
        current = normalizedSeedPhrase(services_.loadCurrentSeedPhrase());
    } catch (const std::exception& error) {
        message("consumer.recovery.error.current-seed-verification-failed",
                "Tessellarium could not verify the current seed. Try again.");
        logError("Current seed verification setup failed: ", error.what());
        return;
    }
    message("consumer.recovery.result.verifying-seed", "Verifying the Tessellarium seed locally.");
    std::weak_ptr<bool> alive = alive_;
    startTask([this, alive, entered, password, current, kind](std::stop_token token) -> QCoro::Task<void> {
        // Has three outcomes: no value when recovery threw, false when the words were recovered
        // but belong to another seed, and true when they match. The last two need no exception, so
        // they are told apart below.
        std::optional<bool> matches;
        std::string failure;
        try {
            matches = co_await runDetached(
                [entered, password, current] {
                    // Protected words are first turned back into the original phrase, so both
                    // forms are compared with the current seed in the same normalised shape.
                    return normalizedSeedPhrase(TessellariumProtectedSeed::recoverOriginalPhrase(
                               entered, passwordOrNone(password))) == current;
                },
                token);
        } catch (const CancellationError&) {
            co_return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!alive.lock())
            co_return;
        if (matches && *matches) {
            if (services_.setup.markSeedVerified)
                services_.setup.markSeedVerified(kind);
            // The password has done its work once the seed is verified. After a failure it is
            // kept, so that a mistyped word can be corrected without entering the password again.
            clearRecoveryPassword();
            message("consumer.recovery.result.seed-verified", "Tessellarium seed verified locally.");
        } else {
            // Words of another seed raise no exception and leave the failure text empty, so the
            // log is given the authentication error's text. The person sees the same message in
            // either case.
            if (matches)
                failure =
                    TessellariumProtectedSeedError(TessellariumProtectedSeedError::Kind::authenticationFailed)
                        .what();
            message("consumer.recovery.error.entered-seed-verification-failed",
                    "Tessellarium could not verify these recovery words. Check them and try again.");
            logError("Entered seed verification failed: ", failure);
        }
        changed();
    });
}

} // namespace tess
