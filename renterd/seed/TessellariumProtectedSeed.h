#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The password-protected 24-word form of a standard 12-word seed: the seed's entropy wrapped under a
// key derived from the password, spelled with the recovery word list. Stores nothing; no error or
// log ever carries a word, a password or key material.
namespace tess {

class TessellariumProtectedSeedError : public std::exception {
public:
    enum class Kind {
        keyDerivationFailed,
        wordListUnavailable,
        invalidOriginalWordCount,
        invalidOriginalWord,
        invalidOriginalChecksum,
        invalidProtectedWordCount,
        invalidProtectedWord,
        invalidProtectedFormat,
        passwordTooShort,
        passwordConfirmationMismatch,
        randomGenerationFailed,
        authenticationFailed,
    };

    explicit TessellariumProtectedSeedError(Kind kind, std::int32_t status = 0);
    Kind kind() const { return kind_; }
    // The key derivation's status for keyDerivationFailed.
    std::int32_t status() const { return status_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
    std::int32_t status_;
};

struct TessellariumSeedPhraseClassification {
    int wordCount = 0;
    bool isProtectedCandidate = false;
    bool isValidStandardSeed = false;

    bool operator==(const TessellariumSeedPhraseClassification&) const = default;
};

namespace TessellariumProtectedSeed {

// Where the word list comes from: the text of the list, or none when it cannot be read. The default
// is the list built into the program.
using WordListSource = std::function<std::optional<std::string>()>;
WordListSource defaultWordListSource();
// Replaces the source for as long as it lives (tests).
class ScopedWordListSource {
public:
    explicit ScopedWordListSource(WordListSource source);
    ~ScopedWordListSource();
    ScopedWordListSource(const ScopedWordListSource&) = delete;
    ScopedWordListSource& operator=(const ScopedWordListSource&) = delete;

private:
    WordListSource previous_;
    bool previousIsBuiltIn_ = true;
};

inline constexpr std::size_t kSaltByteCount = 8;

TessellariumSeedPhraseClassification classify(std::string_view text);
std::vector<std::uint8_t> makeSalt();
// 24 upper-case words.
std::string protect(std::string_view standardSeed, std::string_view password,
                    const std::vector<std::uint8_t>& salt);
// 12 lower-case words joined by single spaces.
std::string unprotect(std::string_view protectedSeed, std::string_view password);
std::string recoverOriginalPhrase(std::string_view text, const std::optional<std::string>& password);

// Parts of the format, exposed for tests.
std::vector<std::string> normalizedWords(std::string_view text);
std::vector<std::string> loadWordList();
bool isValidStandardPhrase(const std::vector<std::string>& words);
std::uint8_t checkByte(const std::vector<std::uint8_t>& bytes);

} // namespace TessellariumProtectedSeed
} // namespace tess
