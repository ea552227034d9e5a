#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// Why a recovery phrase was refused.
class Bip39Error : public std::exception {
public:
    enum class Kind {
        invalidEntropyLength,
        invalidWordCount,
        unknownWord,
        checksumMismatch,
    };

    // `position`: for `unknownWord`, where the refused word stands in the phrase (1 for the first).
    // The word itself is never kept: a misspelt word of a recovery phrase is still most of a secret,
    // and the message ends up in logs and on screen.
    explicit Bip39Error(Kind kind, std::size_t position = 0);

    Kind kind() const { return kind_; }
    // Where the refused word stands for `unknownWord` (1 for the first); 0 otherwise.
    std::size_t position() const { return position_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::size_t position_;
    std::string message_;
};

// The English list of recovery-phrase words (2048 words, one per line in bip39-en.txt among the
// bundle resources; the same bytes are built into the library so that no lookup at run time can fail).
namespace bip39 {

inline constexpr std::size_t kWordCount = 2048;

// The words in list order.
const std::array<std::string_view, kWordCount>& englishWords();

// The index of a word in the list, or -1 when it is not a list word. Exact, case-sensitive.
int indexOfWord(std::string_view word);

// Entropy of 16, 20, 24, 28 or 32 bytes to its phrase (words joined by single spaces), with the
// checksum of the first entropy-bits/32 bits of the entropy's SHA-256.
std::string mnemonicFromEntropy(std::span<const std::uint8_t> entropy);

// A phrase back to its entropy. Words are separated by any white space; they must be lower-case list
// words. Throws Bip39Error when the count, a word or the checksum is wrong.
std::vector<std::uint8_t> entropyFromMnemonic(std::string_view phrase);

// True when `entropyFromMnemonic` would accept the phrase.
bool isValidMnemonic(std::string_view phrase);

} // namespace bip39
} // namespace tess
