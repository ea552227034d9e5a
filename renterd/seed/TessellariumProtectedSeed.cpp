/*
 * Converts a 12-word seed into a 24-word password-protected phrase and back. Protecting turns the
 * words into 16 bytes of entropy, derives a key from the password and an 8-byte salt with
 * Argon2id, wraps the entropy with AES key wrap, and spells salt, wrapped bytes and a check byte
 * as words of 11 bits; unprotecting walks the same layout backwards. Both directions look words up
 * through one process-wide list source and its flag, which share a mutex. Refusals raised here
 * leave as TessellariumProtectedSeedError, whose kind tells which step refused.
 */
#include "renterd/seed/TessellariumProtectedSeed.h"

#include "core/IcuText.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/Bip39.h"
#include "platform/base/Crypto.h"

#include <argon2.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace tess {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Bits = std::vector<bool>;
using Error = TessellariumProtectedSeedError;

// A constant of the format, combined with the digest byte so that a check byte of random text is
// unlikely to match by accident of a plain digest.
constexpr std::uint8_t kCheckByteMask = 0xA5;
// The phrase has no room to record these costs or the key size, so changing one of them derives
// another key and phrases already written down no longer unwrap.
constexpr std::uint32_t kArgon2TimeCost = 3;
constexpr std::uint32_t kArgon2MemoryCostKiB = 65536;
constexpr std::uint32_t kArgon2Parallelism = 4;
constexpr std::size_t kKeyByteCount = 32;
// Counted in user-perceived characters, not bytes. unprotect enforces the same minimum as protect,
// so raising it would shut out phrases made with shorter passwords.
constexpr std::size_t kMinimumPasswordCharacters = 8;

void wipe(void* data, std::size_t size)
{
    // Writing through a volatile pointer keeps the compiler from dropping the loop as a dead store
    // just before the memory is freed.
    auto* bytes = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

// Overwrites its buffer when it goes out of scope, on every way out.
struct Wiped {
    // Wiping reaches the buffer held at destruction, so put the secret in whole, as the braces at
    // the uses below do, rather than growing the vector byte by byte.
    Bytes bytes;
    ~Wiped() { wipe(bytes.data(), bytes.size()); }
};
struct WipedText {
    std::string text;
    ~WipedText() { wipe(text.data(), text.size()); }
};

std::mutex& sourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Read and written under sourceMutex, together with the flag below; the two must change as a pair.
TessellariumProtectedSeed::WordListSource& installedSource()
{
    static TessellariumProtectedSeed::WordListSource source =
        TessellariumProtectedSeed::defaultWordListSource();
    return source;
}

// Whether the source is still the program's own list. That list cannot change, so its words are looked
// up in place; every entered seed is classified at each redraw of the seed panel, and reading the list
// out, checking it and indexing it anew each time was most of that redraw's work.
bool& sourceIsBuiltIn()
{
    static bool builtIn = true;
    return builtIn;
}

// The list of a source that replaced the program's own, read and checked at each use; none while the
// program's own list is in use.
std::optional<std::vector<std::string>> replacedWordList()
{
    {
        // The lock ends with this block because loadWordList takes the same mutex, which is not
        // recursive; calling it from inside would deadlock.
        std::lock_guard lock(sourceMutex());
        if (sourceIsBuiltIn())
            return std::nullopt;
    }
    return TessellariumProtectedSeed::loadWordList();
}

// Highest bit first, the order that the word indices and the checksum comparison rely on: byte 6
// becomes 00000110.
Bits bitsFromBytes(const Bytes& bytes)
{
    Bits bits;
    bits.reserve(bytes.size() * 8);
    for (auto byte : bytes)
        for (int bit = 7; bit >= 0; --bit)
            bits.push_back(((byte >> bit) & 1) != 0);
    return bits;
}

// The inverse of bitsFromBytes. A length that is not a whole number of bytes gives an empty
// result, which callers notice by checking the size. Bit 9, for example, lands in byte 1 under the
// mask 0x80 >> 1 = 0x40.
Bytes bytesFromBits(const Bits& bits)
{
    if (bits.size() % 8 != 0)
        return {};
    Bytes bytes(bits.size() / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (0x80 >> (i % 8)));
    return bytes;
}

Bits sha256PrefixBits(const Bytes& bytes, std::size_t count)
{
    const auto digest = crypto::sha256(crypto::ByteView(bytes));
    auto bits = bitsFromBytes(Bytes(digest.begin(), digest.end()));
    // A SHA-256 digest has 256 bits; a larger count would be filled up with zero bits instead of
    // failing.
    bits.resize(count);
    return bits;
}

// Spells each word as its 11-bit list index, highest bit first: index 5 becomes 00000000101. Words
// must match the list exactly, so callers pass them through normalizedWords first. An unknown word
// is reported as invalidProtectedWord whichever kind of seed is being read.
Bits bitsForWords(const std::vector<std::string>& words)
{
    const auto replaced = replacedWordList();
    // The keys are views into the strings of the replaced list, so that list must stay alive and
    // unchanged as long as this map is used.
    std::map<std::string_view, int> indices;
    if (replaced)
        for (std::size_t i = 0; i < replaced->size(); ++i)
            indices.emplace((*replaced)[i], static_cast<int>(i));
    Bits bits;
    bits.reserve(words.size() * 11);
    for (const auto& word : words) {
        int index = -1;
        if (replaced) {
            if (const auto found = indices.find(word); found != indices.end())
                index = found->second;
        } else {
            index = bip39::indexOfWord(word);
        }
        if (index < 0)
            throw Error(Error::Kind::invalidProtectedWord);
        for (int bit = 10; bit >= 0; --bit)
            bits.push_back(((index >> bit) & 1) != 0);
    }
    return bits;
}

std::vector<std::string> wordsForBits(const Bits& bits)
{
    if (bits.size() % 11 != 0)
        throw Error(Error::Kind::invalidProtectedFormat);
    const auto replaced = replacedWordList();
    std::vector<std::string> words;
    for (std::size_t i = 0; i < bits.size(); i += 11) {
        int index = 0;
        for (std::size_t bit = 0; bit < 11; ++bit)
            index = (index << 1) | (bits[i + bit] ? 1 : 0);
        // Eleven bits give at most 2047, so the index stays inside a list of 2048 words;
        // loadWordList refuses a replacement list of another length.
        const auto at = static_cast<std::size_t>(index);
        words.emplace_back(replaced ? std::string_view((*replaced)[at]) : bip39::englishWords()[at]);
    }
    return words;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words) {
        if (!text.empty())
            text.push_back(' ');
        text += word;
    }
    return text;
}

// Counts grapheme clusters, so a letter followed by a combining accent is one character. Without a
// break iterator it falls back to counting code points, where the same pair counts as two.
std::size_t userPerceivedCharacterCount(std::string_view text)
{
    const auto unicode = icutext::toUnicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        return static_cast<std::size_t>(unicode.countChar32());
    iterator->setText(unicode);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

void requirePasswordLength(std::string_view password)
{
    if (userPerceivedCharacterCount(password) < kMinimumPasswordCharacters)
        throw Error(Error::Kind::passwordTooShort);
}

// Twelve words carry 12 * 11 = 132 bits: 128 of entropy, then 4 that must equal the first 4 bits
// of the entropy's SHA-256.
Bytes originalEntropy(std::string_view standardSeed)
{
    const auto words = TessellariumProtectedSeed::normalizedWords(standardSeed);
    if (words.size() != 12)
        throw Error(Error::Kind::invalidOriginalWordCount);
    Bits bits;
    try {
        bits = bitsForWords(words);
    } catch (const Error&) {
        // bitsForWords names the protected seed in its error; here the words are the original's,
        // so the kind is replaced to make the message fit.
        throw Error(Error::Kind::invalidOriginalWord);
    }
    if (bits.size() != 132)
        throw Error(Error::Kind::invalidOriginalWordCount);
    const auto entropy = bytesFromBits(Bits(bits.begin(), bits.begin() + 128));
    if (Bits(bits.begin() + 128, bits.end()) != sha256PrefixBits(entropy, 4))
        throw Error(Error::Kind::invalidOriginalChecksum);
    return entropy;
}

// The 4 checksum bits are not part of the protected payload, so they are computed anew from the
// entropy before the 132 bits are spelled as 12 words.
std::string originalPhrase(const Bytes& entropy)
{
    if (entropy.size() != 16)
        throw Error(Error::Kind::invalidProtectedFormat);
    auto bits = bitsFromBytes(entropy);
    const auto checksum = sha256PrefixBits(entropy, 4);
    bits.insert(bits.end(), checksum.begin(), checksum.end());
    return joined(wordsForBits(bits));
}

std::string protectedPhrase(const Bytes& payload)
{
    // 33 bytes are 264 bits, exactly 24 words of 11 bits, so no padding is needed.
    if (payload.size() != 33)
        throw Error(Error::Kind::invalidProtectedFormat);
    return joined(wordsForBits(bitsFromBytes(payload)));
}

Bytes deriveKey(std::string_view password, const Bytes& salt)
{
    requirePasswordLength(password);
    WipedText normalized;
    {
        UErrorCode status = U_ZERO_ERROR;
        // NFKD gives one spelling to passwords that look alike: an accented letter typed as one
        // code point or as letter plus combining accent derives the same key. Dropping this step
        // would change the key for such passwords.
        const auto* nfkd = icu::Normalizer2::getNFKDInstance(status);
        if (U_FAILURE(status))
            throw Error(Error::Kind::keyDerivationFailed, status);
        auto unicode = icutext::toUnicode(password);
        auto decomposed = nfkd->normalize(unicode, status);
        if (U_FAILURE(status))
            throw Error(Error::Kind::keyDerivationFailed, status);
        decomposed.toUTF8String(normalized.text);
    }
    Bytes key(kKeyByteCount, 0);
    // The status goes out with the error. ICU failures are positive numbers and Argon2 failures
    // negative ones, so the sign tells which of the two libraries refused.
    const int status =
        argon2id_hash_raw(kArgon2TimeCost, kArgon2MemoryCostKiB, kArgon2Parallelism, normalized.text.data(),
                          normalized.text.size(), salt.data(), salt.size(), key.data(), key.size());
    if (status != ARGON2_OK) {
        wipe(key.data(), key.size());
        throw Error(Error::Kind::keyDerivationFailed, status);
    }
    return key;
}

} // namespace

TessellariumProtectedSeedError::TessellariumProtectedSeedError(Kind kind, std::int32_t status)
    : kind_(kind), status_(status)
{
}

const char* TessellariumProtectedSeedError::what() const noexcept
{
    switch (kind_) {
    case Kind::keyDerivationFailed:
        return "Tessellarium could not derive the protected-seed key.";
    case Kind::wordListUnavailable:
        return "Tessellarium could not load its recovery word list.";
    case Kind::invalidOriginalWordCount:
        return "The original Tessellarium seed must contain exactly 12 words.";
    case Kind::invalidOriginalWord:
        return "The original Tessellarium seed contains an unrecognized word.";
    case Kind::invalidOriginalChecksum:
        return "The original Tessellarium seed failed its checksum.";
    case Kind::invalidProtectedWordCount:
        return "A protected Tessellarium seed must contain exactly 24 words.";
    case Kind::invalidProtectedWord:
        return "The protected Tessellarium seed contains an unrecognized word.";
    case Kind::invalidProtectedFormat:
        return "The protected Tessellarium seed was changed or is not a supported Tessellarium format.";
    case Kind::passwordTooShort:
        // The number is spelled out in this text and must follow kMinimumPasswordCharacters.
        return "Use a password with at least 8 characters.";
    case Kind::passwordConfirmationMismatch:
        return "The two passwords do not match.";
    case Kind::randomGenerationFailed:
        return "Tessellarium could not obtain secure random data.";
    case Kind::authenticationFailed:
        return "The password is incorrect or the protected Tessellarium seed was changed.";
    }
    return "The protected Tessellarium seed could not be processed.";
}

namespace TessellariumProtectedSeed {

WordListSource defaultWordListSource()
{
    // The list built into the program: the bundle's resources folder holds no copy of it, so a lookup
    // there found nothing and every entered seed read as misspelt.
    return []() -> std::optional<std::string> {
        std::string text;
        for (const auto word : bip39::englishWords()) {
            text.append(word);
            text.push_back('\n');
        }
        return text;
    };
}

ScopedWordListSource::ScopedWordListSource(WordListSource source)
{
    // Source and flag are swapped under one lock, so no reader sees a new source with the old
    // flag. The flag goes to false even if the default source is handed in, and the list is then
    // read and checked at each use.
    std::lock_guard lock(sourceMutex());
    previous_ = std::exchange(installedSource(), std::move(source));
    previousIsBuiltIn_ = std::exchange(sourceIsBuiltIn(), false);
}

// Puts back what its own constructor found, so nested instances must end in reverse order of
// creation.
ScopedWordListSource::~ScopedWordListSource()
{
    std::lock_guard lock(sourceMutex());
    installedSource() = std::move(previous_);
    sourceIsBuiltIn() = previousIsBuiltIn_;
}

// protect hands out upper-case words while the built-in list is lower-case; lower-casing here is
// what lets such a phrase be read back.
std::vector<std::string> normalizedWords(std::string_view text)
{
    auto words = splitSeedPhraseWords(text);
    for (auto& word : words)
        word = lowercasedPOSIX(word);
    return words;
}

std::vector<std::string> loadWordList()
{
    WordListSource source;
    {
        // The source is copied under the lock and called after it is released, so a source may
        // take its time or use this module itself.
        std::lock_guard lock(sourceMutex());
        source = installedSource();
    }
    // An empty function counts as a list that cannot be read.
    const auto text = source ? source() : std::nullopt;
    if (!text)
        throw Error(Error::Kind::wordListUnavailable);
    auto words = splitSeedPhraseWords(*text);
    // Eleven bits address exactly 2048 entries, and a repeated word would give two indices one
    // spelling, so that a phrase could not be read back.
    if (words.size() != 2048 || std::set<std::string>(words.begin(), words.end()).size() != 2048)
        throw Error(Error::Kind::wordListUnavailable);
    return words;
}

bool isValidStandardPhrase(const std::vector<std::string>& words)
{
    const auto count = words.size();
    if (count != 12 && count != 15 && count != 18 && count != 21 && count != 24)
        return false;
    Bits bits;
    try {
        bits = bitsForWords(words);
    } catch (const Error&) {
        return false;
    }
    const auto total = bits.size();
    // One bit in 33 is checksum: 12 words give 132 bits as 128 + 4, 24 words give 264 as 256 + 8.
    const auto entropyLength = total * 32 / 33;
    if (entropyLength % 8 != 0)
        return false;
    const auto entropy =
        bytesFromBits(Bits(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(entropyLength)));
    return Bits(bits.begin() + static_cast<std::ptrdiff_t>(entropyLength), bits.end()) ==
           sha256PrefixBits(entropy, total - entropyLength);
}

// Taken over salt and wrapped entropy, it needs no password, so most mistyped phrases are found
// before the costly key derivation. One byte lets about 1 in 256 random phrases through.
std::uint8_t checkByte(const std::vector<std::uint8_t>& bytes)
{
    return static_cast<std::uint8_t>(crypto::sha256(crypto::ByteView(bytes))[0] ^ kCheckByteMask);
}

TessellariumSeedPhraseClassification classify(std::string_view text)
{
    const auto words = normalizedWords(text);
    TessellariumSeedPhraseClassification classification;
    classification.wordCount = static_cast<int>(words.size());
    if (words.size() == 24) {
        try {
            // An unknown word or an unreadable list leaves the flag false instead of failing the
            // caller.
            const auto bytes = bytesFromBits(bitsForWords(words));
            if (bytes.size() == 33)
                classification.isProtectedCandidate =
                    bytes[32] == checkByte(Bytes(bytes.begin(), bytes.begin() + 32));
        } catch (const Error&) {
        }
    }
    // With the same list, 24 words cannot be both kinds: a standard phrase ends in the first
    // digest byte of its first 32 bytes, a protected one in that byte changed by the nonzero mask.
    classification.isValidStandardSeed = isValidStandardPhrase(words);
    return classification;
}

std::vector<std::uint8_t> makeSalt()
{
    try {
        return crypto::randomBytes(kSaltByteCount);
    } catch (const crypto::CryptoError&) {
        throw Error(Error::Kind::randomGenerationFailed);
    }
}

std::string protect(std::string_view standardSeed, std::string_view password,
                    const std::vector<std::uint8_t>& salt)
{
    requirePasswordLength(password);
    if (salt.size() != kSaltByteCount)
        throw Error(Error::Kind::invalidProtectedFormat);
    Wiped entropy{originalEntropy(standardSeed)};
    Wiped key{deriveKey(password, salt)};
    // AES key wrap adds an 8-byte integrity block, so 16 bytes of entropy become 24.
    const auto wrapped = crypto::aesKeyWrap(key.bytes, entropy.bytes);
    if (wrapped.size() != 24)
        throw Error(Error::Kind::invalidProtectedFormat);
    Bytes payload = salt;
    payload.insert(payload.end(), wrapped.begin(), wrapped.end());
    // The check byte is computed before it is appended, so it covers the 8 + 24 = 32 bytes in
    // front of it.
    payload.push_back(checkByte(payload));
    const auto phrase = protectedPhrase(payload);
    // The finished phrase is read back as an entered one would be, and is not handed out unless it
    // is recognised as protected.
    const auto classification = classify(phrase);
    if (!classification.isProtectedCandidate || classification.isValidStandardSeed)
        throw Error(Error::Kind::invalidProtectedFormat);
    return uppercasedPOSIX(phrase);
}

std::string unprotect(std::string_view protectedSeed, std::string_view password)
{
    requirePasswordLength(password);
    const auto words = normalizedWords(protectedSeed);
    if (words.size() != 24)
        throw Error(Error::Kind::invalidProtectedWordCount);
    Bits bits;
    try {
        bits = bitsForWords(words);
    } catch (const Error& error) {
        if (error.kind() == Error::Kind::invalidProtectedWord)
            throw;
        throw Error(Error::Kind::authenticationFailed);
    }
    const auto bytes = bytesFromBits(bits);
    if (bytes.size() != 33)
        throw Error(Error::Kind::invalidProtectedFormat);
    // Refused here, a changed phrase does not cost an Argon2 run with its 64 MiB of memory.
    if (bytes[32] != checkByte(Bytes(bytes.begin(), bytes.begin() + 32)))
        throw Error(Error::Kind::authenticationFailed);
    // Bytes 0 to 7 are the salt, 8 to 31 the wrapped entropy, 32 the check byte, as protect laid
    // them out.
    const Bytes salt(bytes.begin(), bytes.begin() + 8);
    const Bytes wrapped(bytes.begin() + 8, bytes.begin() + 32);
    Wiped key{deriveKey(password, salt)};
    Wiped entropy;
    try {
        // The integrity block inside the wrapped data is what exposes a wrong password; the check
        // byte knows nothing of it.
        entropy.bytes = crypto::aesKeyUnwrap(key.bytes, wrapped);
    } catch (const crypto::CryptoError&) {
        throw Error(Error::Kind::authenticationFailed);
    }
    if (entropy.bytes.size() != 16)
        throw Error(Error::Kind::authenticationFailed);
    try {
        return originalPhrase(entropy.bytes);
    } catch (const Error&) {
        throw;
    } catch (const std::exception&) {
        throw Error(Error::Kind::authenticationFailed);
    }
}

// The word count alone picks the path, so 24 words are taken as protected and a password given
// with 12 words is ignored. With 24 words, no password gives authenticationFailed, while an empty
// one gives passwordTooShort.
std::string recoverOriginalPhrase(std::string_view text, const std::optional<std::string>& password)
{
    const auto words = normalizedWords(text);
    if (words.size() == 24) {
        if (!password)
            throw Error(Error::Kind::authenticationFailed);
        return unprotect(text, *password);
    }
    if (words.size() == 12) {
        // Called for its checks: an unknown word or a bad checksum throws before the phrase is
        // returned.
        Wiped entropy{originalEntropy(text)};
        return normalizedSeedPhrase(text);
    }
    throw Error(Error::Kind::invalidProtectedWordCount);
}

} // namespace TessellariumProtectedSeed
} // namespace tess
