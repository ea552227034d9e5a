/*
 * Checks the BIP-39 word list and the conversion between entropy and phrases in both directions.
 * The list is tied to the published one by its digest, and the words the library hands out are
 * then compared with that same text. Known vectors cover the conversions, and a table of bad
 * phrases checks which kind of error each one gives. The word list test needs TESS_SOURCE_DIR in
 * the environment.
 */
#include "platform/base/Bip39.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sstream>

namespace bip39_test {

namespace {

// Reads two hex digits a byte, so the text should have an even length: a lone last digit would
// become a byte of its own. std::stoi throws where no digit can be read.
std::vector<std::uint8_t> bytesOf(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives times + 1 words: 11 times "abandon" and then "about" make a phrase of 12.
std::string repeat(const std::string& word, int times, const std::string& last)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += word + " ";
    return out + last;
}

TEST(Bip39, WordListResourceIsThePublishedList)
{
    const char* source = std::getenv("TESS_SOURCE_DIR");
    // Has to stop the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(source, nullptr);
    std::ifstream in(std::string(source) + "/platform/resources/bip39-en.txt", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned char b : digest) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // SHA-256 of BIP-39's english.txt as published with the standard.
    EXPECT_EQ(hex, "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    std::string joined;
    // Puts a line feed after each word, the last included, so the words, their order and the
    // file's final line feed must all agree.
    for (auto word : tess::bip39::englishWords())
        joined += std::string(word) + "\n";
    EXPECT_EQ(joined, text);
}

TEST(Bip39, EntropyAndPhraseMatchTheStandardVectors)
{
    struct Vector {
        std::string entropy;
        std::string phrase;
    };
    // A word carries 11 bits. 16 bytes are 128 bits plus 4 of checksum, 132 in all or 12 words; 32
    // bytes are 256 plus 8, or 24 words. That is why all-zero entropy ends in a word other than
    // "abandon": the checksum fills the last bits.
    const std::vector<Vector> vectors = {
        {"00000000000000000000000000000000", repeat("abandon", 11, "about")},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank yellow"},
        {"80808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
        {"ffffffffffffffffffffffffffffffff", repeat("zoo", 11, "wrong")},
        {"9e885d952ad362caeb4efe34a8e91bd2",
         "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
        {std::string(64, '0'), repeat("abandon", 23, "art")},
        {std::string(64, 'f'), repeat("zoo", 23, "vote")},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.entropy);
        EXPECT_EQ(tess::bip39::mnemonicFromEntropy(bytesOf(v.entropy)), v.phrase);
        EXPECT_EQ(tess::bip39::entropyFromMnemonic(v.phrase), bytesOf(v.entropy));
    }
    // Any white space separates words.
    EXPECT_EQ(tess::bip39::entropyFromMnemonic(
                  "  legal\twinner thank year wave sausage worth useful legal winner\nthank "
                  "yellow\n"),
              bytesOf("7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f"));
}

TEST(Bip39, RefusesWrongPhrases)
{
    using Kind = tess::Bip39Error::Kind;
    struct Case {
        std::string phrase;
        Kind kind;
    };
    // The first phrase has 12 known words and fails only on its checksum; the second has 11 words.
    // "About" shows that case matters.
    const std::vector<Case> cases = {
        {repeat("abandon", 11, "abandon"), Kind::checksumMismatch},
        {repeat("abandon", 10, "about"), Kind::invalidWordCount},
        {repeat("abandon", 11, "aboot"), Kind::unknownWord},
        {repeat("abandon", 11, "About"), Kind::unknownWord},
        {"", Kind::invalidWordCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phrase);
        try {
            tess::bip39::entropyFromMnemonic(c.phrase);
            // Records the failure without leaving the test, so the remaining phrases are still
            // tried.
            ADD_FAILURE() << "accepted";
        } catch (const tess::Bip39Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(std::string(e.what()).back(), '.');
        }
        // The same phrase must be refused here by a plain false, with no exception.
        EXPECT_FALSE(tess::bip39::isValidMnemonic(c.phrase));
    }
    // 15 bytes are 120 bits, a length the standard doesn't allow.
    EXPECT_THROW(tess::bip39::mnemonicFromEntropy(std::vector<std::uint8_t>(15)), tess::Bip39Error);
    EXPECT_EQ(tess::bip39::indexOfWord("abandon"), 0);
    // Indexes run from 0 to 2047, which 11 bits just hold. "zoom" begins with a listed word but
    // must match as a whole, so it gives -1.
    EXPECT_EQ(tess::bip39::indexOfWord("zoo"), 2047);
    EXPECT_EQ(tess::bip39::indexOfWord("zoom"), -1);
}

} // namespace

} // namespace bip39_test
