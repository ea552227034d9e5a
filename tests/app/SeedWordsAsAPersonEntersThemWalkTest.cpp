// The recovery words as a person on a new computer enters them, through the real widgets on the
// offscreen platform over the program's composition: typed with extra spaces or capitals, or pasted
// from a note with line breaks and tabs. Each form of the right words is the right words; a word outside
// the list is told as such.
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/SeedRecoveryTwoComputers.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/PacedVirtualTime.h"

#include "core/TessellariumSeedPhraseWords.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;
using test::named;

namespace {

struct SeedWordsAsEnteredWalk : test::SeedRecoveryFixture {};

// One window serves the whole test: it is brought to the word entry once, then each form replaces
// the one before it in the same field, and the status line, the button and the field's text are
// read back.
TEST_F(SeedWordsAsEnteredWalk, TheRightWordsWithSpacesCapitalsOrLineBreaksAreTheRightWordsTypedOrPasted)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    // The second home sits beside the first under the same root, and the network folder is the
    // first daemon's, so both are on one simulated network.
    test::SecondComputerWindow window(root.path() / "second", daemon->settings().networkDirectory,
                                      std::nullopt, {});
    ASSERT_FALSE(HasFatalFailure());
    auto* view = window.present();
    ASSERT_TRUE(view);
    test::SecondComputerWindow::recoverFromTheStart(view);
    ASSERT_FALSE(HasFatalFailure());
    // Keyboard focus goes only to a widget of the active window, and the key presses below depend
    // on it.
    QApplication::setActiveWindow(view->window());
    test::SecondComputerWindow::typeRecoveryWords(view, "");
    ASSERT_FALSE(HasFatalFailure());
    auto* entry = named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words");
    ASSERT_TRUE(entry);
    // The label is looked up at each call, and a missing one yields a text that no expectation
    // matches, so the check fails readably instead of following a null pointer.
    const auto status = [&] {
        auto* label = named<QLabel>(view, "Seed entry status");
        return label ? label->text().toStdString() : std::string("(no status line)");
    };
    // Select all, then delete, with keys as a person would; without this each form would be added
    // to the words of the one before.
    const auto clear = [&] {
        entry->setFocus(Qt::TabFocusReason);
        QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(entry, Qt::Key_Delete);
    };
    // One key event per character, so the entry also passes through every half-typed state; the
    // events are drained and the view refreshed before the status is read.
    const auto typed = [&](const std::string& words) {
        clear();
        QTest::keyClicks(entry, QString::fromStdString(words));
        test::drainEventLoop();
        view->refresh();
    };
    // The text arrives in one insertion through the field's own paste handling, line breaks and
    // tabs included.
    const auto pasted = [&](const std::string& words) {
        clear();
        QApplication::clipboard()->setText(QString::fromStdString(words));
        QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
        test::drainEventLoop();
        view->refresh();
    };

    // The expected status texts and the index of the replaced word below count on twelve words.
    const auto words = splitSeedPhraseWords(seed);
    ASSERT_EQ(words.size(), 12u);
    const auto joinedBy = [&](const std::string& between) {
        std::string text;
        for (const auto& word : words)
            text += (text.empty() ? "" : between) + word;
        return text;
    };
    // Letters at odd positions of the whole phrase are raised, spaces counted too, so "abcd ef"
    // becomes "aBcD eF".
    std::string mixedCase;
    for (std::size_t i = 0; i < seed.size(); ++i)
        mixedCase += i % 2 ? static_cast<char>(std::toupper(static_cast<unsigned char>(seed[i]))) : seed[i];
    // A line ends after words 4, 8 and 12, and a tab follows each of the others, so the text
    // closes with a line break.
    std::string numbered;
    for (std::size_t i = 0; i < words.size(); ++i)
        numbered += words[i] + (i % 4 == 3 ? "\n" : "\t");

    struct Case {
        const char* what;
        bool isPasted;
        std::string words;
    };
    const std::vector<Case> rightWords = {
        {"typed with spaces before, between and after", false, "  " + joinedBy("   ") + "  "},
        {"typed in capitals", false, uppercasedPOSIX(seed)},
        {"typed with capitals here and there", false, mixedCase},
        {"pasted one word a line", true, joinedBy("\n") + "\n"},
        {"pasted with Windows line ends and a blank line", true, "\r\n" + joinedBy("\r\n") + "\r\n\r\n"},
        {"pasted four words a line, split by tabs", true, numbered},
    };
    for (const auto& form : rightWords) {
        SCOPED_TRACE(form.what);
        form.isPasted ? pasted(form.words) : typed(form.words);
        EXPECT_EQ(status(), "Valid 12-word seed entered locally");
        auto* recover = named<QPushButton>(view, "Recover account");
        ASSERT_TRUE(recover);
        EXPECT_TRUE(recover->isEnabled());
        // The comparison is on the normalized text, so it holds whether the field keeps the
        // spacing and capitals as entered or not.
        EXPECT_EQ(normalizedSeedPhrase(entry->toPlainText().toStdString()), seed)
            << "the entry holds the words: " << entry->toPlainText().toStdString();
    }

    // A word outside the list, typed or pasted: told, and Recover account stays off.
    auto outside = words;
    // The eighth word is replaced, not removed: the count stays at twelve, so only the spelling
    // can be at fault.
    outside[7] = "zzzz";
    const auto outsideBy = [&](const std::string& between) {
        std::string text;
        for (const auto& word : outside)
            text += (text.empty() ? "" : between) + word;
        return text;
    };
    // The last right form left the button enabled, so the first round also shows that a wrong word
    // turns it off again.
    for (const bool isPasted : {false, true}) {
        SCOPED_TRACE(isPasted ? "pasted" : "typed");
        isPasted ? pasted(outsideBy("\n")) : typed(outsideBy(" "));
        EXPECT_EQ(status(), "12 words entered \u00b7 check spelling or order");
        auto* recover = named<QPushButton>(view, "Recover account");
        ASSERT_TRUE(recover);
        EXPECT_FALSE(recover->isEnabled());
    }
}

} // namespace
