// Every text the control window and its restore browser show comes from the language tables, looked up
// in the chosen language: over a Japanese table in which every English text is marked, no state of the
// window shows a text that went around the tables, and every control in it has a name and takes Tab.
#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowStates.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/Bundle.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumSystemReason.h"
#include "platform/UserDefaults.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSlider>
#include <QTextDocumentFragment>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

using namespace tess;
using namespace tess::test;
namespace fs = std::filesystem;

namespace {

const QString kMarkOpen = QString::fromUtf8("\u27E6");

std::string quoted(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// The bundle's resources, with a Japanese table that holds every English text between marks.
struct MarkedResources {
    TemporaryDirectory folder;
    std::optional<ScopedEnvironmentVariable> resources;

    MarkedResources()
    {
        const fs::path real = TESS_BUNDLE_RESOURCES_DIR;
        for (const auto& entry : fs::directory_iterator(real))
            if (entry.path().filename() != "ja.lproj")
                fs::create_symlink(entry.path(), folder.path() / entry.path().filename());
        const auto english = parseStringsTable(readFileText(real / "en.lproj" / "Localizable.strings"));
        std::string table;
        for (const auto& [key, text] : english)
            table += "\"" + quoted(key) + "\" = \"" + quoted("\u27E6" + text + "\u27E7") + "\";\n";
        fs::create_directories(folder.path() / "ja.lproj");
        writeFileBytes(folder.path() / "ja.lproj" / "Localizable.strings", table);
        resources.emplace("TESSELLARIUM_RESOURCES", folder.path().c_str());
    }
};

// The program's control window over the harness's services (made first), and the folder "Pictures"
// (with its "cache") that the walks protect.
struct ShownControlWindow {
    explicit ShownControlWindow(AppShellHarness& shell)
        : servicesMade((shell.makeServices(), true)), program(shell), window(program.presentControlWindow()),
          photos(shell.home.path() / "Pictures")
    {
        fs::create_directories(photos / "cache");
    }
    bool servicesMade;
    AppShellEngine program;
    QWidget* window;
    fs::path photos;
};

// A shown text that needs no table: marked, a name, or without a word once its units are set aside
// (numbers, amounts, glyphs, a path or a file type).
bool comesFromTheTables(const QString& text, const std::set<QString>& names)
{
    if (text.contains(kMarkOpen))
        return true;
    static const QRegularExpression word("[A-Za-z]{2,}");
    static const QRegularExpression unit("\\b(KB|MB|GB|TB|TP|Mbps)\\b");
    QString trimmed = text.trimmed();
    if (names.contains(trimmed))
        return true;
    trimmed.remove(unit);
    if (trimmed.startsWith('/') || trimmed.startsWith('~') || trimmed.startsWith('.'))
        return true;
    return !word.match(trimmed).hasMatch();
}

// Each text a visible widget under `root` shows or gives to accessibility tools and the hover help, as
// plain text, with its role and widget.
void forEachShownText(QWidget* root,
                      const std::function<void(QWidget*, const char* role, const QString&)>& visit)
{
    const auto check = [&](QWidget* widget, const char* role, QString text) {
        if (Qt::mightBeRichText(text))
            text = QTextDocumentFragment::fromHtml(text).toPlainText();
        visit(widget, role, text);
    };
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root))
            continue;
        check(widget, "accessible name", widget->accessibleName());
        check(widget, "accessible description", widget->accessibleDescription());
        check(widget, "tooltip", widget->toolTip());
        if (auto* label = qobject_cast<QLabel*>(widget))
            check(widget, "text", label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            check(widget, "text", button->text());
        if (auto* field = qobject_cast<QLineEdit*>(widget))
            check(widget, "placeholder", field->placeholderText());
        if (auto* box = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < box->count(); ++i)
                check(widget, "item", box->itemText(i));
    }
}

// Every text a visible widget under `root` shows or gives to accessibility tools, with where it is.
std::set<std::string> textsAroundTheTables(QWidget* root, const std::set<QString>& names)
{
    std::set<std::string> found;
    forEachShownText(root, [&](QWidget* widget, const char* role, const QString& text) {
        for (const auto& line : text.split('\n', Qt::SkipEmptyParts))
            if (!comesFromTheTables(line, names))
                found.insert(std::string(role) + " of " + widget->metaObject()->className() + ": " +
                             line.toStdString());
    });
    return found;
}

// Every visible control a person can act on gives accessibility tools a name and takes the keyboard (a
// scroll view's bars are not among them: its content scrolls with the keys).
std::set<std::string> controlsWithoutANameOrFocus(QWidget* root)
{
    std::set<std::string> found;
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || !widget->isEnabled())
            continue;
        const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                             qobject_cast<QSlider*>(widget);
        if (!control)
            continue;
        // A button that a screen reader is told is text (a chip that only shows a figure) is no control.
        if (auto* read = QAccessible::queryAccessibleInterface(widget); read && read->role() == QAccessible::StaticText)
            continue;
        const QString where = QString(widget->metaObject()->className()) + " '" +
                              (qobject_cast<QAbstractButton*>(widget) ? qobject_cast<QAbstractButton*>(widget)->text()
                                                                      : QString()) +
                              "' (" + widget->objectName() + ")";
        if (widget->accessibleName().trimmed().isEmpty())
            found.insert("no accessible name: " + where.toStdString());
        if (!(widget->focusPolicy() & Qt::TabFocus))
            found.insert("not reached with Tab: " + where.toStdString());
    }
    return found;
}

} // namespace

TEST(TessellariumWindowTexts, EveryStateOfTheControlWindowAndTheRestoreBrowserShowsTheChosenLanguagesTexts)
{
    MarkedResources marked;
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    const std::string suiteName = TessellariumLanguageStore::kSuiteName;
    auto suite = std::make_shared<UserDefaults>(suiteName, shell.home.path() / "language.plist");
    TessellariumLanguageStore language([suite] { return suite; }, *shell.notifications);
    language.select(TessellariumLanguage::japanese);
    ASSERT_EQ(language.selection().get(), TessellariumLanguage::japanese);
    shell.language = &language;
    ShownControlWindow shown(shell);
    auto& program = shown.program;
    QWidget* window = shown.window;
    ASSERT_TRUE(window);
    const auto& photos = shown.photos;

    // What is shown as it is: the product's name, the cost row that reads "Protection" in every
    // language, the protected folders' own names and the daemon's own error description.
    const std::set<QString> names{"Tessellarium", "Protection", "Pictures", "cache",
                                  "The storage daemon stopped unexpectedly."};
    auto states = controlWindowStates(shell, program.engine.get(), photos);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    states.push_back({"protected items", [&store] {
                          store.isLowerIslandExpanded.set(true);
                          store.selectSection(TessellariumConsumerExpansion::sources);
                      }});
    // Setup not finished, the account creation needing attention (Retry, Recover) and a recovered
    // setup's daemon catching up (the preparation card with its bar).
    states.push_back(
        {"account creation needs attention", [&shell, &store] {
             shell.guidedSetup->isComplete.set(false);
             store.isLowerIslandExpanded.set(true);
             store.selectSection(TessellariumConsumerExpansion::actions);
             store.newAccountCreationPhase.set(TessellariumNewAccountCreationPhase::needsAttention);
             shell.renterd->updateLiveState([](RenterdLiveState& s) {
                 s.isPreparingConsensusForRecoveredMetadata = true;
                 s.recoveredMetadataStartConsensusHeight = 1000;
                 s.recoveredMetadataTargetConsensusHeight = 2000;
                 s.blockHeight = 1500;
                 s.recoveredMetadataPreparationStartedAt = tess::now() - std::chrono::minutes(10);
             });
         }});
    states.push_back({"restore browser", [&] { program.controller->showRestoreBrowserWindow(); }});
    lookAtEachState(states, clock, [&](const ControlWindowState&) {
        for (const auto& text : textsAroundTheTables(window, names))
            ADD_FAILURE() << text;
        for (const auto& control : controlsWithoutANameOrFocus(window))
            ADD_FAILURE() << control;
    });
    store.isLowerIslandExpanded.set(false);
    store.areAdvancedActionsExpanded.set(false);
    store.newAccountCreationPhase.set(TessellariumNewAccountCreationPhase::idle);
}

// A desktop without a system tray keeps the window open with a notice that says why: in the chosen
// language, like every other text of the window, while the log keeps its English.
TEST(TessellariumWindowTexts, TheNoticeOfADesktopWithoutATrayIsInTheChosenLanguage)
{
    MarkedResources marked;
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    ChosenLanguage chosen(shell, TessellariumLanguage::japanese);
    shell.systemTrayAvailable = false;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.didFinishLaunching();
    clock->advance(std::chrono::milliseconds(1200));
    drainEventLoop();
    ASSERT_TRUE(controller.systemTrayNotice().has_value());
    ASSERT_TRUE(controller.controlWindow());
    auto* notice = controller.controlWindow()->findChild<QLabel*>("trayNotice");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().startsWith(kMarkOpen)) << notice->text().toStdString();
    EXPECT_TRUE(std::any_of(shell.log.begin(), shell.log.end(), [&](const LogLine& line) {
        return line.message == *controller.systemTrayNotice() && line.message.starts_with("No system tray");
    }));
}

namespace {

// Another platform's names for a computer, its file manager, key store, cloud folder, on-demand files
// and data-saving mode (which this desktop does not report).
const QRegularExpression& macintoshNames()
{
    // Its home folders too ("<you>" is lost where a label reads the text as markup).
    static const QRegularExpression names(
        "\\b(Mac|Macs|macOS|Finder|Keychain|keychain|iCloud|File Provider|Low Data|dmg)\\b|/Users/(<you>)?/");
    return names;
}

// What a visible widget under `root` shows or gives to accessibility tools and the hover help that names
// another platform's things (its computer, file manager, key store or cloud folder), with where it is.
std::set<std::string> macintoshNamesShown(QWidget* root)
{
    const auto& names = macintoshNames();
    std::set<std::string> found;
    forEachShownText(root, [&](QWidget* widget, const char* role, const QString& text) {
        if (names.match(text).hasMatch())
            found.insert(std::string(role) + " of " + widget->metaObject()->className() + ": " +
                         text.toStdString());
    });
    return found;
}

} // namespace

// In English, every state of guided setup, the control window, its restore browser and the diagnostics
// window words this desktop's things: no text names a computer, file manager, key store or cloud
// folder of another platform.
TEST(TessellariumWindowTexts, EveryWindowInEnglishNamesThisDesktopsThingsNotAnotherPlatforms)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    ShownControlWindow shown(shell);
    auto& program = shown.program;
    QWidget* window = shown.window;
    ASSERT_TRUE(window);
    const auto& photos = shown.photos;
    std::vector<ControlWindowState> states{{"first start", [] {}}};
    for (auto& state : everyControlWindowState(shell, program.engine.get(), photos,
                                               [&] { program.controller->showRestoreBrowserWindow(); }))
        states.push_back(state);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    lookAtEachState(states, clock, [&](const ControlWindowState&) {
        for (const auto& text : macintoshNamesShown(window))
            ADD_FAILURE() << text;
    });
    // The diagnostics window, with what the labs and the program word in English by themselves: a lab's
    // state and error, and lines of the activity log.
    auto lab = shell.recoveryLab->liveState.get();
    lab.statusDescription = "This setup is already active on this Mac.";
    lab.lastErrorDescription = "The archived seed copy did not match the active Keychain seed.";
    shell.recoveryLab->liveState.set(lab);
    auto install = shell.installLab->liveState.get();
    install.lastErrorDescription = "Mac integration is paused during local reset.";
    shell.installLab->liveState.set(install);
    TessellariumActivityLogStore::shared().append(
        "Mac setup", TessellariumActivityLogEntryKind::action,
        "Reopening Tessellarium so macOS can refresh enabled Finder features.");
    TessellariumActivityLogStore::shared().append(
        "Recovery Lab", TessellariumActivityLogEntryKind::error,
        "Tessellarium could not verify the active seed in Keychain.");
    program.controller->showDiagnosticsWindow();
    drainEventLoop();
    QWidget* diagnostics = program.controller->diagnosticsWindow();
    ASSERT_TRUE(diagnostics);
    {
        SCOPED_TRACE("diagnostics");
        for (const auto& text : macintoshNamesShown(diagnostics))
            ADD_FAILURE() << text;
        auto* log = named<QPlainTextEdit>(diagnostics, "Activity log entries");
        ASSERT_TRUE(log);
        EXPECT_TRUE(
            log->toPlainText().contains("Tessellarium could not verify the active seed in the keyring."))
            << log->toPlainText().toStdString();
        EXPECT_FALSE(log->toPlainText().contains(macintoshNames())) << log->toPlainText().toStdString();
    }

    // What the program composes around a name, a path or a status code, often behind a failure's own
    // prefix: the Recovery Lab card's state and error, the Install Lab's last error and the log's lines.
    lab.statusDescription = "Seed recovery failed. This non-mutating seed-recovery check will not import "
                            "recovered renterd metadata into the active database for recovery/bundle-7. Run "
                            "the Recovery Lab restore path for a full fresh-Mac recovery test.";
    lab.lastErrorDescription =
        "Recovery Lab archive failed. Keychain refused the saved-setup sealing key (status -25308).";
    shell.recoveryLab->liveState.set(lab);
    install.lastErrorDescription =
        "Mac setup failed. Could not enable launch at login: the folder is read-only";
    shell.installLab->liveState.set(install);
    const std::pair<const char*, const char*> composedLines[] = {
        {"Zira", "Could not read Finder Zira handoff request-2.json: The request belongs to another user. It "
                 "was left in place."},
        {"Zira", "Finder Zira request safely declined: Finder warpFolder selected 600 item(s). Tessellarium "
                 "supports up to 500 items per Finder action. Select fewer items and try again. Local and "
                 "remote data were unchanged."},
        {"Zira", "Zira cache maintenance failed for Photos/Mac mini.jpg: Zira cache eviction failed. Timed "
                 "out while asking macOS to evict Photos/Mac mini.jpg."},
        {"Install Lab", "Install preparation failed: Install Lab failed. Install `/opt/tessellarium/bin/"
                        "tessellarium` before registering macOS integrations."},
        {"Recovery Lab", "Restore saved setup failed: Recovery Lab archive failed. Keychain refused to keep "
                         "the saved-setup sealing key (status -25299)."},
        {"Ziz3 Oreve", "The macOS keychain returned error -25300."},
        // The on-demand file system writes its refusal in this desktop's words.
        {"File Provider", "This change is not available for Zira items in the file manager. (rename "
                          "/home/person/Zira/Photos/a.jpg)"},
        {"Mac setup",
         "Consumer Finder setup failed: Mac integration failed. Mac integration is paused during "
         "local reset."},
    };
    for (const auto& [source, message] : composedLines)
        TessellariumActivityLogStore::shared().append(source, TessellariumActivityLogEntryKind::error,
                                                      message);
    drainEventLoop();
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    {
        SCOPED_TRACE("diagnostics, composed texts");
        QStringList shown;
        for (auto* label : diagnostics->findChildren<QLabel*>())
            if (label->isVisibleTo(diagnostics))
                shown << label->text();
        const auto onScreen = shown.join('\n');
        for (const auto& text : macintoshNamesShown(diagnostics))
            // The file's own name is the person's, kept as it is.
            if (!QString::fromStdString(text).contains("Mac mini"))
                ADD_FAILURE() << text;
        EXPECT_TRUE(onScreen.contains("The keyring refused the saved-setup sealing key (status -25308)."))
            << onScreen.toStdString();
        EXPECT_TRUE(
            onScreen.contains("Computer setup failed. Could not enable launch at login: the folder is "
                              "read-only"))
            << onScreen.toStdString();
        auto* log = named<QPlainTextEdit>(diagnostics, "Activity log entries");
        ASSERT_TRUE(log);
        auto lines = log->toPlainText();
        for (const char* expected :
             {"Could not read the file manager's Zira handoff request-2.json: The request belongs to another "
              "user. It was left in place.",
              "File manager Zira request safely declined: The file manager's warpFolder selected 600 "
              "item(s). "
              "Tessellarium supports up to 500 items per file manager action.",
              "Zira cache maintenance failed for Photos/Mac mini.jpg: Zira cache eviction failed. Timed out "
              "while asking the on-demand file system to evict Photos/Mac mini.jpg.",
              "Install preparation failed: Install Lab failed. Install `/opt/tessellarium/bin/tessellarium` "
              "before registering desktop integrations.",
              "The keyring refused to keep the saved-setup sealing key (status -25299).",
              "The keyring returned error -25300.",
              "This change is not available for Zira items in the file manager. (rename "
              "/home/person/Zira/Photos/a.jpg)",
              "File manager setup failed: Desktop integration failed. Desktop integration is paused during "
              "local reset."})
            EXPECT_TRUE(lines.contains(QString::fromUtf8(expected))) << expected << "\n"
                                                                     << lines.toStdString();
        lines.remove("Mac mini");
        EXPECT_FALSE(lines.contains(macintoshNames())) << lines.toStdString();
        // What was logged stays as the program wrote it.
        const auto& entries = TessellariumActivityLogStore::shared().entries();
        for (const auto& [source, message] : composedLines)
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
                return entry.message == message;
            })) << message;
    }

    // The diagnostics window's daemon card and the control window say why the daemon stopped, in the
    // same words.
    shell.renterd->updateLiveState([](RenterdLiveState& s) {
        s.isProcessRunning = s.isApiResponsive = false;
        s.lastErrorDescription = "The macOS keychain returned error -25300.";
    });
    drainEventLoop();
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    {
        SCOPED_TRACE("diagnostics, daemon card");
        bool shown = false;
        for (auto* label : diagnostics->findChildren<QLabel*>())
            shown = shown || (label->isVisibleTo(diagnostics) &&
                              label->text() == QString("The keyring returned error -25300."));
        EXPECT_TRUE(shown);
        for (const auto& text : macintoshNamesShown(diagnostics))
            if (!QString::fromStdString(text).contains("Mac mini"))
                ADD_FAILURE() << text;
    }
    {
        SCOPED_TRACE("control window, failure reason");
        auto* reason = window->findChild<QLabel*>("failureReason");
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->text().toStdString(), "The keyring returned error -25300.");
        EXPECT_EQ(reason->accessibleName(), reason->text());
        for (const auto& text : macintoshNamesShown(window))
            ADD_FAILURE() << text;
    }
    shell.renterd->updateLiveState([](RenterdLiveState& s) { s.lastErrorDescription.reset(); });
    store.isLowerIslandExpanded.set(false);
    store.areAdvancedActionsExpanded.set(false);
}

namespace {

// The English table's sentences, by what a shown text is matched against: a whole text of three words
// or more, a sentence of four words or more inside a composed text, and the words of three or more
// that a composed text's format puts around its names and figures. Names and units (the product's,
// the storage network's, "Common Documents") are shorter and are not among them.
struct EnglishSentences {
    std::set<QString> whole;
    std::set<QString> inside;
    std::set<QString> aroundNames;

    static int wordCount(const QString& text)
    {
        static const QRegularExpression word("\\p{L}{2,}");
        int count = 0;
        for (auto it = word.globalMatch(text); it.hasNext(); it.next())
            ++count;
        return count;
    }

    EnglishSentences()
    {
        const fs::path real = TESS_BUNDLE_RESOURCES_DIR;
        for (const auto& [key, text] :
             parseStringsTable(readFileText(real / "en.lproj" / "Localizable.strings"))) {
            const QString english = QString::fromStdString(text);
            static const QRegularExpression placeholder("%(\\d+\\$)?[@d]");
            if (english.contains(placeholder)) {
                for (const auto& piece : english.split(placeholder))
                    if (wordCount(piece) >= 3)
                        aroundNames.insert(piece.trimmed());
                continue;
            }
            if (wordCount(english) >= 3)
                whole.insert(english);
            if (wordCount(english) >= 4 && english.endsWith('.'))
                inside.insert(english);
        }
    }

    // Why `line` reads as English, or nothing.
    std::optional<std::string> englishIn(const QString& line) const
    {
        const QString trimmed = line.trimmed();
        if (whole.contains(trimmed))
            return "an English text";
        for (const auto& sentence : inside)
            if (trimmed.contains(sentence))
                return "the English sentence \"" + sentence.toStdString() + "\"";
        for (const auto& words : aroundNames)
            if (trimmed.contains(words))
                return "the English words \"" + words.toStdString() + "\"";
        return std::nullopt;
    }
};

// Every text a visible widget under `root` shows (and, by `withNames`, gives to accessibility tools)
// that reads as one of the English table's sentences, with where it is; `kept` are shown as they are in
// every language.
std::set<std::string> englishSentencesShown(QWidget* root, const EnglishSentences& english,
                                            const std::set<QString>& kept, bool withNames)
{
    std::set<std::string> found;
    forEachShownText(root, [&](QWidget* widget, const char* role, const QString& text) {
        if (!withNames && std::string_view(role).starts_with("accessible"))
            return;
        for (const auto& line : text.split('\n', Qt::SkipEmptyParts)) {
            if (kept.contains(line.trimmed()))
                continue;
            if (auto why = english.englishIn(line))
                found.insert(std::string(role) + " of " + widget->metaObject()->className() + " (" +
                             widget->objectName().toStdString() + ") reads " + *why + ": " +
                             line.toStdString());
        }
    });
    return found;
}

class WindowSentencesInALanguage : public ::testing::TestWithParam<TessellariumLanguage> {};

} // namespace

// In each shipped language other than English, no state of guided setup, the control window, its
// restore browser or the diagnostics window shows a sentence of the English table: not as a whole text,
// not inside a composed one (an engine's reason behind a translated failure), and not as the words a
// format puts around a name. A sentence the tables leave in English, or one the program shows without
// looking it up, reads here.
TEST_P(WindowSentencesInALanguage, NoStateOfTheWindowsShowsAnEnglishSentence)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    const EnglishSentences english;
    ASSERT_GT(english.whole.size(), 500u) << "the English table was read";
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    ChosenLanguage chosen(shell, GetParam());
    ShownControlWindow shown(shell);
    auto& program = shown.program;
    QWidget* window = shown.window;
    ASSERT_TRUE(window);
    const auto& photos = shown.photos;
    // The daemon's own error description is its words, shown as they are.
    const std::set<QString> kept{"The storage daemon stopped unexpectedly."};
    std::vector<ControlWindowState> states{{"first start", [] {}}};
    for (auto& state : everyControlWindowState(shell, program.engine.get(), photos,
                                               [&] { program.controller->showRestoreBrowserWindow(); }))
        states.push_back(state);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    // The last backup stopped on a full disk: the engine's step, its folder and the system's reason.
    states.push_back({"a backup stopped on a full disk", [&] {
                          program.controller->closeRestoreBrowserWindow();
                          store.isLowerIslandExpanded.set(true);
                          store.selectSection(TessellariumConsumerExpansion::actions);
                          BackupEngineControllerTestAccess::changeLiveState(
                              *program.engine, [&](BackupEngineLiveState& s) {
                                  s.lastErrorDescription = "Directory enumeration for " + photos.string() +
                                                           " failed. " + systemReasonText(ENOSPC) + ".";
                              });
                      }});
    lookAtEachState(states, clock, [&](const ControlWindowState&) {
        for (const auto& text : englishSentencesShown(window, english, kept, true))
            ADD_FAILURE() << text;
    });
    auto* reason = window->findChild<QLabel*>("failureReason");
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->isVisible());
    EXPECT_TRUE(reason->text().contains(QString::fromStdString(photos.string())))
        << reason->text().toStdString();
    // The system's reason in the language's words, not the C library's English.
    EXPECT_TRUE(reason->text().contains(
        QString::fromStdString(localizedString("consumer.system-reason.no-space", "", GetParam()))))
        << reason->text().toStdString();
    EXPECT_FALSE(reason->text().contains(QString::fromStdString(systemReasonText(ENOSPC))))
        << reason->text().toStdString();
    program.controller->showDiagnosticsWindow();
    drainEventLoop();
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    QWidget* diagnostics = program.controller->diagnosticsWindow();
    ASSERT_TRUE(diagnostics);
    // With TESS_SCREENSHOT_DIR set, the diagnostics window is drawn there in each language.
    if (const char* shots = std::getenv("TESS_SCREENSHOT_DIR"))
        diagnostics->grab().save(QString::fromStdString(std::string(shots) + "/diagnostics-" +
                                                        std::string(GetParam().rawValue()) + ".png"));
    // The flow's stage that stopped says its whole failure, the folder and the system's reason in it,
    // wrapped in its card rather than cut at the card's edge.
    QLabel* failure = nullptr;
    for (auto* label : diagnostics->findChildren<QLabel*>())
        if (label->isVisibleTo(diagnostics) &&
            label->text().contains(QString::fromStdString(photos.string())) &&
            label->text() != QString::fromStdString(photos.string()))
            failure = label;
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->text().contains(
        QString::fromStdString(localizedString("consumer.system-reason.no-space", "", GetParam()))))
        << failure->text().toStdString();
    const QFontMetricsF metrics(failure->font());
    const QRectF needed = metrics.boundingRect(QRectF(0, 0, failure->contentsRect().width(), 10'000),
                                               failure->wordWrap() ? Qt::TextWordWrap : 0, failure->text());
    EXPECT_LE(needed.width(), failure->contentsRect().width() + 0.5) << failure->text().toStdString();
    EXPECT_LE(needed.height(), failure->contentsRect().height() + 0.5) << failure->text().toStdString();
    // What the diagnostics window shows; the names it gives accessibility tools are its own English
    // (the walks over it find its controls by them).
    SCOPED_TRACE("diagnostics");
    for (const auto& text : englishSentencesShown(diagnostics, english, kept, false))
        ADD_FAILURE() << text;
    store.isLowerIslandExpanded.set(false);
    store.areAdvancedActionsExpanded.set(false);
}

INSTANTIATE_TEST_SUITE_P(ShippedLanguages, WindowSentencesInALanguage,
                         ::testing::Values(TessellariumLanguage::spanish,
                                           TessellariumLanguage::brazilianPortuguese,
                                           TessellariumLanguage::japanese,
                                           TessellariumLanguage::simplifiedChinese),
                         [](const ::testing::TestParamInfo<TessellariumLanguage>& info) {
                             std::string name(info.param.rawValue());
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
