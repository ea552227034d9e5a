/*
 * Turns raw entropy into a phrase of list words and back, treating the entropy followed by the
 * first bits of its SHA-256 as one bit string cut into 11-bit word indices. Encoding looks each
 * index up in a table that is split once from the text built into the program. Decoding finds each
 * word by binary search, rebuilds the bits and recomputes the checksum before it gives the entropy
 * out. Input that is refused raises Bip39Error, while a faulty built-in list or a failed digest
 * raises a standard exception.
 */
#include "platform/base/Bip39.h"

#include <algorithm>
#include <openssl/evp.h>
#include <stdexcept>

namespace tess {

namespace {

std::string messageFor(Bip39Error::Kind kind, std::size_t position)
{
    switch (kind) {
    case Bip39Error::Kind::invalidEntropyLength:
        return "The recovery phrase entropy must be 16, 20, 24, 28 or 32 bytes long.";
    case Bip39Error::Kind::invalidWordCount:
        return "The recovery phrase must have 12, 15, 18, 21 or 24 words.";
    case Bip39Error::Kind::unknownWord:
        return "Word " + std::to_string(position) + " of the recovery phrase is not in the word list.";
    case Bip39Error::Kind::checksumMismatch:
        return "The recovery phrase checksum does not match; a word may be wrong or out of order.";
    }
    // Reached only by a value outside the enumeration, since each named kind returns above.
    return "The recovery phrase is invalid.";
}

// The list's bytes, generated from platform/resources/bip39-en.txt at build time.
constexpr std::string_view kEnglishListText =
#include "bip39_english_list.inc"
    ;

// The views point into kEnglishListText, a constant that lives as long as the program, so the
// table copies no letters.
std::array<std::string_view, bip39::kWordCount> splitList()
{
    std::array<std::string_view, bip39::kWordCount> words{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < kEnglishListText.size()) {
        std::size_t end = kEnglishListText.find('\n', start);
        if (end == std::string_view::npos)
            end = kEnglishListText.size();
        // Empty lines are skipped, so a newline at the end of the text adds no word.
        if (end > start) {
            // Checked before the write, so a surplus word throws instead of running past the
            // array.
            if (count == words.size())
                throw std::logic_error("The built-in recovery-phrase word list has more than 2048 words.");
            words[count++] = kEnglishListText.substr(start, end - start);
        }
        start = end + 1;
    }
    // An 11-bit index reaches 2047 and mnemonicFromEntropy uses it without a range check, so the
    // table must be full.
    if (count != words.size())
        throw std::logic_error("The built-in recovery-phrase word list does not have 2048 words.");
    return words;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data)
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be computed.");
    return digest;
}

// Counts from the highest bit of the first byte: index 10 is in byte 1, shifted right by 5.
bool bitAt(std::span<const std::uint8_t> bytes, std::size_t index)
{
    return (bytes[index / 8] >> (7 - index % 8)) & 1;
}

} // namespace

Bip39Error::Bip39Error(Kind kind, std::size_t position)
    : kind_(kind), position_(position), message_(messageFor(kind, position))
{
}

namespace bip39 {

const std::array<std::string_view, kWordCount>& englishWords()
{
    // Built on the first call, once even with several threads; if splitList throws, the next call
    // tries again.
    static const auto words = splitList();
    return words;
}

int indexOfWord(std::string_view word)
{
    const auto& words = englishWords();
    // The list is sorted, so a binary search finds a word.
    auto it = std::lower_bound(words.begin(), words.end(), word);
    if (it == words.end() || *it != word)
        return -1;
    return static_cast<int>(it - words.begin());
}

std::string mnemonicFromEntropy(std::span<const std::uint8_t> entropy)
{
    const std::size_t size = entropy.size();
    if (size < 16 || size > 32 || size % 4 != 0)
        throw Bip39Error(Bip39Error::Kind::invalidEntropyLength);
    const auto digest = sha256(entropy);
    const std::size_t entropyBits = size * 8;
    const std::size_t checksumBits = entropyBits / 32;
    // Divides evenly for each accepted size: 16 bytes give 128 + 4 = 132 bits and 12 words, 32
    // bytes give 256 + 8 = 264 bits and 24 words.
    const std::size_t wordCount = (entropyBits + checksumBits) / 11;
    std::string phrase;
    for (std::size_t w = 0; w < wordCount; ++w) {
        unsigned index = 0;
        for (std::size_t b = 0; b < 11; ++b) {
            const std::size_t bit = w * 11 + b;
            // The checksum follows the entropy without a gap, so the last word mixes both: for 16
            // bytes it covers bits 121 to 131, seven of entropy and four of the digest.
            const bool value = bit < entropyBits ? bitAt(entropy, bit) : bitAt(digest, bit - entropyBits);
            index = (index << 1) | (value ? 1U : 0U);
        }
        if (!phrase.empty())
            phrase += ' ';
        phrase += englishWords()[index];
    }
    return phrase;
}

std::vector<std::uint8_t> entropyFromMnemonic(std::string_view phrase)
{
    std::vector<int> indices;
    std::size_t position = 0;
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (position < phrase.size()) {
        while (position < phrase.size() && isSpace(phrase[position]))
            ++position;
        std::size_t end = position;
        while (end < phrase.size() && !isSpace(phrase[end]))
            ++end;
        if (end > position) {
            std::string_view word = phrase.substr(position, end - position);
            const int index = indexOfWord(word);
            // The words before this one are all in `indices`, so its size plus one is the refused
            // word's place. An unknown word is reported before the word count is judged.
            if (index < 0)
                throw Bip39Error(Bip39Error::Kind::unknownWord, indices.size() + 1);
            indices.push_back(index);
        }
        position = end;
    }
    const std::size_t count = indices.size();
    if (count < 12 || count > 24 || count % 3 != 0)
        throw Bip39Error(Bip39Error::Kind::invalidWordCount);
    const std::size_t totalBits = count * 11;
    // One bit in 33 is checksum: 12 words hold 132 bits, 4 of them checksum, which leaves 128 bits
    // or 16 bytes.
    const std::size_t checksumBits = totalBits / 33;
    const std::size_t entropyBits = totalBits - checksumBits;
    std::vector<std::uint8_t> entropy(entropyBits / 8, 0);
    unsigned checksum = 0;
    for (std::size_t bit = 0; bit < totalBits; ++bit) {
        // Each index gives its highest bit first, as it was built: bit 11 of the phrase is the
        // 1024 bit of the second word.
        const bool value = (indices[bit / 11] >> (10 - bit % 11)) & 1;
        if (bit < entropyBits) {
            if (value)
                entropy[bit / 8] |= static_cast<std::uint8_t>(1U << (7 - bit % 8));
        } else {
            checksum = (checksum << 1) | (value ? 1U : 0U);
        }
    }
    const auto digest = sha256(entropy);
    unsigned expected = 0;
    for (std::size_t bit = 0; bit < checksumBits; ++bit)
        expected = (expected << 1) | (bitAt(digest, bit) ? 1U : 0U);
    if (expected != checksum)
        throw Bip39Error(Bip39Error::Kind::checksumMismatch);
    return entropy;
}

bool isValidMnemonic(std::string_view phrase)
{
    // Only a refused phrase counts as false; a digest failure or a faulty built-in list still
    // reaches the caller as an exception.
    try {
        entropyFromMnemonic(phrase);
        return true;
    } catch (const Bip39Error&) {
        return false;
    }
}

} // namespace bip39
} // namespace tess
