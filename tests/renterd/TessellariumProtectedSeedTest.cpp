/*
 * Checks that a 12-word recovery phrase can be turned into a 24-word password-protected form and
 * back, and that damaged input fails with the right kind of error. Most tests run on a made-up
 * word list, installed for a limited scope, with phrases that phraseFor encodes from known bytes.
 * failureKindOf turns a thrown error into its kind, so whole tables of failures can be compared.
 * The last tests use the real English list from the bundle and show how a replaced list and the
 * program's own take turns.
 */
#include "renterd/seed/TessellariumProtectedSeed.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/Crypto.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace tess {
namespace {

namespace PS = TessellariumProtectedSeed;
using SeedErrorKind = TessellariumProtectedSeedError::Kind;

// The codec does not depend on which 2048 words the list holds: a made-up list keeps these tests
// independent of the resource, which its own test checks.
std::string syntheticWordList()
{
    // Word number i is "w" followed by i, one to a line, so a word shows its own index. 2048 words
    // are exactly what 11 bits can address.
    std::string text;
    for (int i = 0; i < 2048; ++i)
        text += "w" + std::to_string(i) + "\n";
    return text;
}

// Encodes entropy as a phrase of the made-up list, independently of the codec under test. The
// length must be a multiple of 4 bytes: 4 bytes give 32 + 1 = 33 bits, which is three words, and
// other lengths would not divide into groups of 11. 16 bytes give 128 + 4 = 132 bits and 12 words;
// 20 bytes give 165 bits and 15 words.
std::string phraseFor(const std::vector<std::uint8_t>& entropy)
{
    // The standard encoding: entropy bits, then the first entropy/32 bits of its SHA-256.
    std::vector<bool> bits;
    // The highest bit of each byte comes first; the checksum bits and the word indexes below rely
    // on the same order.
    for (auto byte : entropy)
        for (int bit = 7; bit >= 0; --bit)
            bits.push_back((byte >> bit) & 1);
    const auto digest = crypto::sha256(crypto::ByteView(entropy));
    for (std::size_t i = 0; i < entropy.size() * 8 / 32; ++i)
        bits.push_back((digest[i / 8] >> (7 - i % 8)) & 1);
    std::string phrase;
    // Each group of 11 bits is one index, read from the highest bit down. With bytes of 0x42 the
    // first group is 01000010 010, so the first word is w530.
    for (std::size_t i = 0; i < bits.size(); i += 11) {
        int index = 0;
        for (int b = 0; b < 11; ++b)
            index = (index << 1) | bits[i + static_cast<std::size_t>(b)];
        phrase += (phrase.empty() ? "" : " ") + ("w" + std::to_string(index));
    }
    return phrase;
}

// The kind of the protected-seed error `action` threw.
template <class F> SeedErrorKind failureKindOf(F&& action)
{
    // Runs the action, catches what it throws and keeps it only if it is a protected-seed error.
    const auto error =
        test::errorOf<TessellariumProtectedSeedError>(test::failureOf(std::forward<F>(action)));
    if (error)
        return error->kind();
    // The test has already failed at this point; the kind returned below merely completes the
    // function, and no table here expects it.
    ADD_FAILURE() << "no failure";
    return SeedErrorKind::passwordConfirmationMismatch;
}

// Gives each test the made-up list, a valid 12-word phrase and a fixed salt, so the protected form
// is the same on each run.
class ProtectedSeedTest : public ::testing::Test {
protected:
    // Replaces the word list for as long as the fixture lives, so the codec calls in a test body
    // all see the made-up words.
    PS::ScopedWordListSource words{[] { return std::optional<std::string>(syntheticWordList()); }};
    std::string seed = phraseFor(std::vector<std::uint8_t>(16, 0x42));
    // Eight bytes, the length the codec takes; the error table shows seven being refused.
    std::vector<std::uint8_t> salt = {1, 2, 3, 4, 5, 6, 7, 8};
};

// Covers the way there and back, the classification of both forms, loose spelling, and the effect
// of the salt and of a wrong password.
TEST_F(ProtectedSeedTest, RoundTripClassificationAndSalts)
{
    const auto protectedSeed = PS::protect(seed, "correct horse", salt);
    EXPECT_EQ(PS::normalizedWords(protectedSeed).size(), 24u);
    EXPECT_EQ(protectedSeed, uppercasedPOSIX(protectedSeed));
    EXPECT_EQ(PS::unprotect(protectedSeed, "correct horse"), seed);
    // The first flag marks the protected form, the second a valid standard phrase. The protected
    // form must not pass for a standard phrase, nor the other way round.
    EXPECT_EQ(PS::classify(protectedSeed), (TessellariumSeedPhraseClassification{24, true, false}));
    EXPECT_EQ(PS::classify(seed), (TessellariumSeedPhraseClassification{12, false, true}));

    // Any case and any white space between the words.
    std::string loose;
    // Joins the words with a tab and newline or with two spaces, depending on the length so far,
    // and leaves white space at the end as well.
    for (const auto& word : PS::normalizedWords(protectedSeed))
        loose += word + (loose.size() % 2 ? "\t\n" : "  ");
    EXPECT_EQ(PS::recoverOriginalPhrase(loose, std::string("correct horse")), seed);

    // Another salt gives other words for the same phrase and password. unprotect is not told the
    // salt, so the 24 words must carry it themselves.
    const auto other = PS::protect(seed, "correct horse", {8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_NE(other, protectedSeed);
    EXPECT_EQ(PS::unprotect(other, "correct horse"), seed);
    // A password with one wrong letter is reported as a failure and does not yield a different
    // phrase.
    EXPECT_EQ(failureKindOf([&] { PS::unprotect(protectedSeed, "correct horsf"); }),
              SeedErrorKind::authenticationFailed);
}

// Separates two kinds of damage: a wrong word that is in the list, and a word that is not.
TEST_F(ProtectedSeedTest, ChangedWordsAreRejected)
{
    const auto protectedSeed = PS::protect(seed, "password", salt);
    auto words = PS::normalizedWords(protectedSeed);
    // Replace the first word by other list words: the check byte or the key unwrap refuses each.
    for (int replacement = 0; replacement < 3; ++replacement) {
        // Starts from the untouched words each time, so that one word differs in each round.
        auto changed = words;
        // Tries w1, w777 and w1554. All are in the list, so looking them up succeeds and the
        // damage must be found later.
        changed[0] = "w" + std::to_string(replacement == 0 ? 1 : replacement * 777);
        // Putting the same word back would leave the phrase intact, and it would rightly open.
        if (changed[0] == words[0])
            continue;
        std::string text;
        for (const auto& w : changed)
            text += w + " ";
        EXPECT_EQ(failureKindOf([&] { PS::unprotect(text, "password"); }),
                  SeedErrorKind::authenticationFailed);
    }
    auto unknown = words;
    // The made-up list has no such word, so this fails at the lookup, with its own kind instead of
    // a failed authentication.
    unknown[5] = "zebra";
    std::string text;
    for (const auto& w : unknown)
        text += w + " ";
    EXPECT_EQ(failureKindOf([&] { PS::unprotect(text, "password"); }), SeedErrorKind::invalidProtectedWord);
}

// Pins one error kind to each sort of bad input, and with it the order of the checks.
TEST_F(ProtectedSeedTest, ErrorTable)
{
    const auto protectedSeed = PS::protect(seed, "password", salt);
    auto words = PS::normalizedWords(seed);
    std::string badChecksum;
    // Changes the last word to one that is surely different and still in the list. The 12th word
    // carries the last 7 entropy bits and the 4 checksum bits, so the words are all known and the
    // checksum is what fails.
    words[11] = words[11] == "w0" ? "w1" : "w0";
    for (const auto& w : words)
        badChecksum += w + " ";
    // Cuts at the last space, which drops the 24th word.
    const std::string twentyThree = protectedSeed.substr(0, protectedSeed.rfind(' '));
    // The action is stored and runs in the loop below, so a failure is caught and reported under
    // the name of its row.
    struct Case {
        const char* name;
        std::function<void()> action;
        SeedErrorKind kind;
    };
    // Where two things are wrong the row shows which is reported: a short password wins over a
    // one-byte salt. recoverOriginalPhrase goes by the number of words: 12 are checked as an
    // original phrase, 24 need a password, and 15 are refused even though they form a valid
    // standard phrase.
    const std::vector<Case> cases = {
        {"short password before any derivation", [&] { PS::protect(seed, "1234567", salt); },
         SeedErrorKind::passwordTooShort},
        {"short password, bad salt", [&] { PS::protect(seed, "1234567", {1}); },
         SeedErrorKind::passwordTooShort},
        {"seven-byte salt",
         [&] {
             PS::protect(seed, "password", {1, 2, 3, 4, 5, 6, 7});
         },
         SeedErrorKind::invalidProtectedFormat},
        {"eleven words", [&] { PS::protect(seed.substr(0, seed.rfind(' ')), "password", salt); },
         SeedErrorKind::invalidOriginalWordCount},
        {"unknown original word",
         [&] { PS::protect("zebra" + seed.substr(seed.find(' ')), "password", salt); },
         SeedErrorKind::invalidOriginalWord},
        {"bad checksum", [&] { PS::protect(badChecksum, "password", salt); },
         SeedErrorKind::invalidOriginalChecksum},
        {"23 words", [&] { PS::unprotect(twentyThree, "password"); },
         SeedErrorKind::invalidProtectedWordCount},
        {"short password on unprotect", [&] { PS::unprotect(protectedSeed, "short"); },
         SeedErrorKind::passwordTooShort},
        {"24 words without password", [&] { PS::recoverOriginalPhrase(protectedSeed, std::nullopt); },
         SeedErrorKind::authenticationFailed},
        {"15 words",
         [&] { PS::recoverOriginalPhrase(phraseFor(std::vector<std::uint8_t>(20, 1)), std::nullopt); },
         SeedErrorKind::invalidProtectedWordCount},
        {"12 words with a bad checksum", [&] { PS::recoverOriginalPhrase(badChecksum, std::nullopt); },
         SeedErrorKind::invalidOriginalChecksum},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureKindOf(c.action), c.kind) << c.name;
    // A 12-word phrase needs no password and comes back in its normal form, in lower case and
    // without the outer spaces.
    EXPECT_EQ(PS::recoverOriginalPhrase("  " + uppercasedPOSIX(seed) + " ", std::nullopt), seed);
    // The same 15 words that recovery refuses count as a valid standard phrase here, so
    // classification accepts more lengths than recovery does.
    EXPECT_TRUE(PS::classify(phraseFor(std::vector<std::uint8_t>(20, 1))).isValidStandardSeed);
    EXPECT_EQ(PS::makeSalt().size(), 8u);
}

// Shows that the minimum length counts characters as a reader sees them, and that equivalent
// spellings of a password lead to the same key.
TEST_F(ProtectedSeedTest, PasswordsCountCharactersAndDecomposeCompatibly)
{
    // "café1234" precomposed and with a combining accent: 8 characters either way, one key.
    const std::string precomposed = "caf\xC3\xA9"
                                    "1234";
    // Here the accent is a code point of its own, so the text has 10 bytes against 9 above. The
    // literals are split because a hex escape takes in all hex digits after it, and the "1234"
    // would become part of it.
    const std::string combining = "cafe\xCC\x81"
                                  "1234";
    const auto protectedSeed = PS::protect(seed, precomposed, salt);
    EXPECT_EQ(PS::unprotect(protectedSeed, combining), seed);
    // Seven characters, though 8 code points and 9 bytes. Counting either of those would let this
    // password pass the minimum of 8.
    EXPECT_EQ(failureKindOf([&] {
                  PS::protect(seed,
                              "cafe\xCC\x81"
                              "123",
                              salt);
              }),
              SeedErrorKind::passwordTooShort);
}

// Checks what each entry point reports when the word list cannot be used.
TEST(ProtectedSeedWordListTest, MissingOrDamagedListTable)
{
    const std::string seed = "a b c d e f g h i j k l";
    const std::string protectedSeed = "a b c d e f g h i j k l m n o p q r s t u v w x";
    // No list at all, a list with far too few words, and one with 2049. The made-up list ends in a
    // newline, so "extra" is a word of its own and one too many.
    const std::vector<std::optional<std::string>> sources = {std::nullopt, std::string("only three words"),
                                                             syntheticWordList() + "extra"};
    for (const auto& source : sources) {
        // Lives for one round of the loop, so each bad source is removed before the next is
        // installed.
        PS::ScopedWordListSource words{[source] { return source; }};
        EXPECT_EQ(failureKindOf([] { PS::loadWordList(); }), SeedErrorKind::wordListUnavailable);
        // Classification does not throw without a list: it still counts the words and leaves both
        // flags false.
        EXPECT_EQ(PS::classify(protectedSeed), (TessellariumSeedPhraseClassification{24, false, false}));
        // Only loading the list names the list as the cause. protect reports an unknown word here,
        // and unprotect below a failed authentication, so a caller cannot tell a missing list from
        // bad input by these kinds.
        EXPECT_EQ(failureKindOf([&] {
                      PS::protect(seed, "password", {1, 2, 3, 4, 5, 6, 7, 8});
                  }),
                  SeedErrorKind::invalidOriginalWord);
        EXPECT_EQ(failureKindOf([&] { PS::unprotect(protectedSeed, "password"); }),
                  SeedErrorKind::authenticationFailed);
    }
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// The real English recovery-word list from the bundle, with published standard phrases.
class ProtectedSeedRealWordListTest : public ::testing::Test {
protected:
    // The final 0 keeps a value that is already set, so the path from CTest wins over the built-in
    // one.
    void SetUp() override
    {
        // CTest names the bundle's resources; a direct run of the test program finds them here.
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    }
};

// Takes known phrases through the protected form with the real list, which also proves that the
// list has the right words in the right order.
TEST_F(ProtectedSeedRealWordListTest, StandardPhrasesRoundTripThroughTheProtectedForm)
{
    // The size and both end words are checked first, so a wrong resource shows itself here and not
    // as a puzzling checksum error further down.
    const auto list = PS::loadWordList();
    ASSERT_EQ(list.size(), 2048u);
    EXPECT_EQ(list.front(), "abandon");
    EXPECT_EQ(list.back(), "zoo");
    const std::set<std::string> known(list.begin(), list.end());

    // The first and last phrases repeat the first and last word of the list, so the lowest and
    // highest index are both used.
    const std::vector<std::string> phrases = {
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
        "legal winner thank year wave sausage worth useful legal winner thank yellow",
        "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
        "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
    };
    const std::vector<std::uint8_t> salt = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    for (const auto& phrase : phrases) {
        SCOPED_TRACE(phrase);
        EXPECT_EQ(PS::classify(phrase), (TessellariumSeedPhraseClassification{12, false, true}));
        const auto protectedSeed = PS::protect(phrase, "a long passphrase", salt);
        const auto words = PS::normalizedWords(protectedSeed);
        ASSERT_EQ(words.size(), 24u);
        // The protected form is in capitals and the list in small letters, hence the conversion
        // before the lookup.
        for (const auto& word : words)
            EXPECT_TRUE(known.count(lowercasedPOSIX(word))) << word;
        EXPECT_EQ(PS::classify(protectedSeed), (TessellariumSeedPhraseClassification{24, true, false}));
        EXPECT_EQ(PS::unprotect(protectedSeed, "a long passphrase"), phrase);
        // Each derivation costs real time: the other paths are shown once.
        if (phrase != phrases.front())
            continue;
        // The protected words are also accepted in small letters, although protect writes them in
        // capitals.
        EXPECT_EQ(PS::recoverOriginalPhrase(lowercasedPOSIX(protectedSeed), std::string("a long passphrase")),
                  phrase);
        EXPECT_EQ(failureKindOf([&] { PS::unprotect(protectedSeed, "a long passphrasf"); }),
                  SeedErrorKind::authenticationFailed);
    }
    // The same words with a last word that breaks the checksum are no standard phrase.
    const std::string broken =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
    // "abandon" has index 0, so these words are 132 zero bits. The valid phrase for the same
    // entropy ends in "about", so the checksum is not zero and this phrase fails although each
    // word is known.
    EXPECT_EQ(PS::classify(broken), (TessellariumSeedPhraseClassification{12, false, false}));
    EXPECT_EQ(failureKindOf([&] { PS::protect(broken, "a long passphrase", salt); }),
              SeedErrorKind::invalidOriginalChecksum);
}

// The program's own list is looked up in place while no other source replaces it: a replaced source
// serves, nested ones included, only while its scope lasts, and the program's list serves again after.
TEST_F(ProtectedSeedRealWordListTest, AReplacedListServesOnlyWhileItsScopeLasts)
{
    // One phrase valid in the real list and one valid in the made-up list. Whichever of them
    // classifies as valid tells which list is serving.
    const std::string standard =
        "legal winner thank year wave sausage worth useful legal winner thank yellow";
    const std::string synthetic = phraseFor(std::vector<std::uint8_t>(16, 0x42));
    const TessellariumSeedPhraseClassification valid{12, false, true};
    const TessellariumSeedPhraseClassification invalid{12, false, false};
    {
        PS::ScopedWordListSource words{[] { return std::optional<std::string>(syntheticWordList()); }};
        EXPECT_EQ(PS::classify(standard), invalid);
        EXPECT_EQ(PS::classify(synthetic), valid);
        {
            // The inner source supplies no list. It must hide the outer one completely and not
            // fall back to it or to the program's list.
            PS::ScopedWordListSource missing{[] { return std::optional<std::string>(); }};
            EXPECT_EQ(PS::classify(synthetic), invalid);
            EXPECT_EQ(failureKindOf([] { PS::loadWordList(); }), SeedErrorKind::wordListUnavailable);
        }
        // The end of the inner scope brings back the made-up list, not the program's.
        EXPECT_EQ(PS::classify(synthetic), valid);
        EXPECT_EQ(PS::loadWordList().front(), "w0");
    }
    // With both scopes closed the answers for the two phrases are the reverse of those inside the
    // outer scope.
    EXPECT_EQ(PS::classify(standard), valid);
    EXPECT_EQ(PS::classify(synthetic), invalid);
    EXPECT_EQ(PS::loadWordList().front(), "abandon");
    // A word beside the list's, one past its last and one before its first are no list words.
    for (const auto* last : {"yello", "zoom", "aaa"})
        EXPECT_EQ(PS::classify("legal winner thank year wave sausage worth useful legal winner thank " +
                               std::string(last)),
                  invalid)
            << last;
}

} // namespace
} // namespace tess
