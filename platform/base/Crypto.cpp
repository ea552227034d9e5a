/*
 * Wraps OpenSSL's digests, HMAC, HKDF, AES-256-GCM, AES key wrap and random bytes, and computes
 * MD5 itself. Nearly every OpenSSL result goes through one check that throws CryptoError, and
 * contexts sit in owning pointers so that a throw frees them. GCM comes as separate parts or as
 * one combined run of nonce, ciphertext and tag, either in one call or piece by piece through a
 * sealer and an opener. The streaming types must be fed in order and finished once, and text from
 * the opener counts only after its finish() has accepted the tag.
 */
#include "platform/base/Crypto.h"

#include "platform/base/AsciiText.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <limits>

namespace tess::crypto {

namespace {

const char* sentenceFor(CryptoError::Kind kind)
{
    switch (kind) {
    case CryptoError::Kind::invalidKeyLength:
        return "The cryptographic key has an unsupported length.";
    case CryptoError::Kind::invalidNonceLength:
        return "The encryption nonce has an unsupported length.";
    case CryptoError::Kind::invalidInputLength:
        return "The data to encrypt or decrypt has an unsupported length.";
    case CryptoError::Kind::authenticationFailed:
        return "The encrypted data failed authentication.";
    case CryptoError::Kind::integrityCheckFailed:
        return "The wrapped key failed its integrity check.";
    case CryptoError::Kind::randomUnavailable:
        return "Secure random bytes are unavailable.";
    case CryptoError::Kind::backendFailure:
        return "The cryptographic library reported an internal failure.";
    }
    return "The cryptographic operation failed.";
}

[[noreturn]] void fail(CryptoError::Kind kind)
{
    throw CryptoError(kind);
}

// OpenSSL calls report success as 1, so callers pass `call == 1`. The default kind fits a library
// failure; checks on the caller's own input name a more exact one.
void require(bool condition, CryptoError::Kind kind = CryptoError::Kind::backendFailure)
{
    if (!condition)
        fail(kind);
}

// The digest fetched once: OpenSSL looks a legacy EVP_sha256() up in its providers anew on every
// start, which costs a short digest more than its bytes and, from many threads, waits on the
// providers' lock.
const EVP_MD* fetchedSha256()
{
    // Set up once, even with several threads, and kept for the life of the process without being
    // freed. If the fetch fails, the legacy digest serves instead.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
}

// OpenSSL takes int lengths; anything larger than that is refused rather than truncated.
int intLength(std::size_t length)
{
    require(length <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            CryptoError::Kind::invalidInputLength);
    return static_cast<int>(length);
}

// A non-null pointer for empty inputs: some OpenSSL calls treat a null pointer as "not given".
const unsigned char* pointerOf(ByteView view)
{
    // Static, so the address stays valid after the return; it is passed with a length of zero, so
    // the byte itself is not part of the data.
    static const unsigned char empty = 0;
    return view.empty() ? &empty : view.data();
}

// Lets a context be freed on each way out, including a throw from `require` half-way through an
// operation. Freeing it also clears the key schedule it holds.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

CipherContext newCipherContext()
{
    CipherContext context(EVP_CIPHER_CTX_new());
    require(context != nullptr);
    return context;
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The length of the key-encryption key alone picks the AES variant: 16, 24 or 32 bytes. The
// default branch needs no return value because `fail` never returns.
const EVP_CIPHER* keyWrapCipher(std::size_t kekLength)
{
    switch (kekLength) {
    case 16:
        return EVP_aes_128_wrap();
    case 24:
        return EVP_aes_192_wrap();
    case 32:
        return EVP_aes_256_wrap();
    default:
        fail(CryptoError::Kind::invalidKeyLength);
    }
}

// OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher needs, so a
// shorter key must be stopped here or it would be read past its end.
void requireAes256Key(ByteView key)
{
    require(key.size() == kAes256KeyByteCount, CryptoError::Kind::invalidKeyLength);
}

} // namespace

CryptoError::CryptoError(Kind kind) : kind_(kind), sentence_(sentenceFor(kind)) {}

Bytes toBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

std::string lowerHex(ByteView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High half first, so the byte 0x3f becomes "3f".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

std::optional<Bytes> bytesFromHex(std::string_view hex)
{
    // An odd length or one bad digit refuses the whole text, with no partial result. Empty text is
    // accepted and gives empty bytes, which differs from nullopt.
    if (hex.size() % 2 != 0)
        return std::nullopt;
    Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = asciiHexDigitValue(hex[i]);
        const int low = asciiHexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return bytes;
}

// The time taken does not depend on where the contents differ, but a difference in length returns
// at once and so can be noticed.
bool constantTimeEqual(ByteView a, ByteView b)
{
    if (a.size() != b.size())
        return false;
    // Two empty views are equal; answering here keeps their pointers, which may be null, away from
    // the comparison.
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Owns the running hash. The owner's pointer to it becomes null after finish() or a move, and
// update() and finish() test for that.
struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context;
};

Sha256::Sha256() : state_(std::make_unique<State>())
{
    state_->context.reset(EVP_MD_CTX_new());
    require(state_->context != nullptr);
    require(EVP_DigestInit_ex(state_->context.get(), fetchedSha256(), nullptr) == 1);
}

// Defaulted here rather than at the declaration because destroying the owned State needs its
// complete type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data)
{
    // A finished or moved-from object throws here instead of following a null pointer.
    require(state_ != nullptr && state_->context != nullptr);
    if (!data.empty())
        require(EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) == 1);
}

Sha256Digest Sha256::finish()
{
    require(state_ != nullptr && state_->context != nullptr);
    Sha256Digest digest{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) == 1 &&
            length == digest.size());
    // Frees the context, so an object gives one digest; a further update() or finish() throws.
    state_.reset();
    return digest;
}

Sha256Digest sha256(ByteView data)
{
    Sha256Digest digest{};
    unsigned int length = 0;
    // The digest is written straight into the array, and the length check confirms that OpenSSL
    // filled all of it.
    require(EVP_Digest(pointerOf(data), data.size(), digest.data(), &length, fetchedSha256(), nullptr) == 1 &&
            length == digest.size());
    return digest;
}

std::string sha256Hex(ByteView data)
{
    return lowerHex(sha256(data));
}

namespace {

// One MD5 step: a = b + rotl(a + f(b, c, d) + word + constant, shift). The hash is a chain of 64 such
// steps a block, each waiting for the one before, so its speed is the length of the chain through b.
// The terms that do not need b are added first: in the second round f = (b & d) | (c & ~d), whose two
// halves never overlap, so it is the sum (c & ~d) + (b & d) and only its last and-add waits for b; in
// the third, c ^ d comes before b. The empty asm statements keep the compiler from moving those early
// terms after b's (which it otherwise does, for a hash slower than OpenSSL's); they emit nothing.
inline void md5Early(std::uint32_t& value)
{
    __asm__("" : "+r"(value));
}

inline void md5StepF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                     std::uint32_t constant, int shift)
{
    // Unsigned sums wrap modulo 2^32, so the terms can be added in whatever order suits the chain
    // without changing the result.
    a += word + constant;
    std::uint32_t cd = c ^ d;
    md5Early(a);
    md5Early(cd);
    // Picks bit by bit: where b is 1 the two d terms cancel and c remains, where b is 0 the result
    // is d. Written this way, only one and, one xor and the additions wait for b.
    a += (cd & b) ^ d;
    a = std::rotl(a, shift) + b;
}

inline void md5StepG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                     std::uint32_t constant, int shift)
{
    a += word + constant;
    a += c & ~d;
    md5Early(a);
    a += b & d;
    a = std::rotl(a, shift) + b;
}

inline void md5StepH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                     std::uint32_t constant, int shift)
{
    a += word + constant;
    std::uint32_t cd = c ^ d;
    md5Early(a);
    md5Early(cd);
    // The plain xor of b, c and d, with the half that does not involve b already done.
    a += cd ^ b;
    a = std::rotl(a, shift) + b;
}

inline void md5StepI(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                     std::uint32_t constant, int shift)
{
    a += word + constant;
    // The inverse of d is ready before b is needed, so the or, the xor and the sum are what wait
    // for b.
    std::uint32_t notD = ~d;
    md5Early(a);
    md5Early(notD);
    a += c ^ (b | notD);
    a = std::rotl(a, shift) + b;
}

// The 64-byte blocks at `bytes` into `state`.
void md5Blocks(std::array<std::uint32_t, 4>& state, const std::uint8_t* bytes, std::size_t blocks)
{
    static_assert(std::endian::native == std::endian::little, "MD5's words are read as little-endian");
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, bytes += 64) {
        std::uint32_t x[16];
        // Copied rather than read through a cast pointer, since `bytes` can have any alignment.
        std::memcpy(x, bytes, sizeof x);
        // The state before this block, added back after the 64 steps; the next block then starts
        // from the sums.
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        // The first argument is the variable a step replaces, and it moves a, d, c, b from call to
        // call, so each step takes the result of the one before as its b. This round reads the
        // words in order, 0 to 15.
        md5StepF(a, b, c, d, x[0], 0xd76aa478, 7);
        md5StepF(d, a, b, c, x[1], 0xe8c7b756, 12);
        md5StepF(c, d, a, b, x[2], 0x242070db, 17);
        md5StepF(b, c, d, a, x[3], 0xc1bdceee, 22);
        md5StepF(a, b, c, d, x[4], 0xf57c0faf, 7);
        md5StepF(d, a, b, c, x[5], 0x4787c62a, 12);
        md5StepF(c, d, a, b, x[6], 0xa8304613, 17);
        md5StepF(b, c, d, a, x[7], 0xfd469501, 22);
        md5StepF(a, b, c, d, x[8], 0x698098d8, 7);
        md5StepF(d, a, b, c, x[9], 0x8b44f7af, 12);
        md5StepF(c, d, a, b, x[10], 0xffff5bb1, 17);
        md5StepF(b, c, d, a, x[11], 0x895cd7be, 22);
        md5StepF(a, b, c, d, x[12], 0x6b901122, 7);
        md5StepF(d, a, b, c, x[13], 0xfd987193, 12);
        md5StepF(c, d, a, b, x[14], 0xa679438e, 17);
        md5StepF(b, c, d, a, x[15], 0x49b40821, 22);
        // The second round starts at word 1 and goes on by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
        // The shifts repeat as 5, 9, 14, 20.
        md5StepG(a, b, c, d, x[1], 0xf61e2562, 5);
        md5StepG(d, a, b, c, x[6], 0xc040b340, 9);
        md5StepG(c, d, a, b, x[11], 0x265e5a51, 14);
        md5StepG(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        md5StepG(a, b, c, d, x[5], 0xd62f105d, 5);
        md5StepG(d, a, b, c, x[10], 0x02441453, 9);
        md5StepG(c, d, a, b, x[15], 0xd8a1e681, 14);
        md5StepG(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        md5StepG(a, b, c, d, x[9], 0x21e1cde6, 5);
        md5StepG(d, a, b, c, x[14], 0xc33707d6, 9);
        md5StepG(c, d, a, b, x[3], 0xf4d50d87, 14);
        md5StepG(b, c, d, a, x[8], 0x455a14ed, 20);
        md5StepG(a, b, c, d, x[13], 0xa9e3e905, 5);
        md5StepG(d, a, b, c, x[2], 0xfcefa3f8, 9);
        md5StepG(c, d, a, b, x[7], 0x676f02d9, 14);
        md5StepG(b, c, d, a, x[12], 0x8d2a4c8a, 20);
        // The third round starts at word 5 and goes on by 3 modulo 16: 5, 8, 11, 14, 1. The shifts
        // repeat as 4, 11, 16, 23.
        md5StepH(a, b, c, d, x[5], 0xfffa3942, 4);
        md5StepH(d, a, b, c, x[8], 0x8771f681, 11);
        md5StepH(c, d, a, b, x[11], 0x6d9d6122, 16);
        md5StepH(b, c, d, a, x[14], 0xfde5380c, 23);
        md5StepH(a, b, c, d, x[1], 0xa4beea44, 4);
        md5StepH(d, a, b, c, x[4], 0x4bdecfa9, 11);
        md5StepH(c, d, a, b, x[7], 0xf6bb4b60, 16);
        md5StepH(b, c, d, a, x[10], 0xbebfbc70, 23);
        md5StepH(a, b, c, d, x[13], 0x289b7ec6, 4);
        md5StepH(d, a, b, c, x[0], 0xeaa127fa, 11);
        md5StepH(c, d, a, b, x[3], 0xd4ef3085, 16);
        md5StepH(b, c, d, a, x[6], 0x04881d05, 23);
        md5StepH(a, b, c, d, x[9], 0xd9d4d039, 4);
        md5StepH(d, a, b, c, x[12], 0xe6db99e5, 11);
        md5StepH(c, d, a, b, x[15], 0x1fa27cf8, 16);
        md5StepH(b, c, d, a, x[2], 0xc4ac5665, 23);
        // The fourth round starts at word 0 and goes on by 7 modulo 16: 0, 7, 14, 5, 12. The
        // shifts repeat as 6, 10, 15, 21.
        md5StepI(a, b, c, d, x[0], 0xf4292244, 6);
        md5StepI(d, a, b, c, x[7], 0x432aff97, 10);
        md5StepI(c, d, a, b, x[14], 0xab9423a7, 15);
        md5StepI(b, c, d, a, x[5], 0xfc93a039, 21);
        md5StepI(a, b, c, d, x[12], 0x655b59c3, 6);
        md5StepI(d, a, b, c, x[3], 0x8f0ccc92, 10);
        md5StepI(c, d, a, b, x[10], 0xffeff47d, 15);
        md5StepI(b, c, d, a, x[1], 0x85845dd1, 21);
        md5StepI(a, b, c, d, x[8], 0x6fa87e4f, 6);
        md5StepI(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        md5StepI(c, d, a, b, x[6], 0xa3014314, 15);
        md5StepI(b, c, d, a, x[13], 0x4e0811a1, 21);
        md5StepI(a, b, c, d, x[4], 0xf7537e82, 6);
        md5StepI(d, a, b, c, x[11], 0xbd3af235, 10);
        md5StepI(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        md5StepI(b, c, d, a, x[9], 0xeb86d391, 21);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state = {a, b, c, d};
}

} // namespace

// Hashes whole 64-byte blocks and keeps the remainder for the next call, so the digest does not
// depend on how the input was cut. From an empty buffer, 100 bytes hash one block and keep 36; 30
// more then use 28 to complete a block and keep 2.
void Md5::update(const void* data, std::size_t size)
{
    require(!context_.finished);
    // Returns before `data` is touched, so a null pointer with size zero is accepted.
    if (size == 0)
        return;
    Context& context = context_;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    context.length += size;
    // Bytes kept from earlier calls come before the new ones, so their block has to be completed
    // and hashed first.
    if (context.pendingSize > 0) {
        const std::size_t take = std::min<std::size_t>(size, context.pending.size() - context.pendingSize);
        std::memcpy(context.pending.data() + context.pendingSize, bytes, take);
        context.pendingSize += static_cast<std::uint32_t>(take);
        bytes += take;
        size -= take;
        // Still short of a block, which means that all the input was taken.
        if (context.pendingSize < context.pending.size())
            return;
        md5Blocks(context.state, context.pending.data(), 1);
        context.pendingSize = 0;
    }
    // Whole blocks are read straight from the caller's memory without passing through the buffer.
    // With fewer than 64 bytes left the count is zero and the state stays as it is.
    md5Blocks(context.state, bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    // At most 63 bytes remain, so they fit in the buffer, which is empty at this point.
    std::memcpy(context.pending.data(), bytes, size);
    context.pendingSize = static_cast<std::uint32_t>(size);
}

Md5Digest Md5::finish()
{
    require(!context_.finished);
    // The padding: one bit, zeros to 56 bytes of the last block, then the length in bits.
    const std::uint64_t bits = context_.length * 8;
    // `bits` is worked out first because update() below also adds the padding to context_.length.
    // The tail needs at most 72 bytes: 64 up to the length field, when 56 bytes are pending, and 8
    // for the field.
    std::array<std::uint8_t, 72> tail{};
    tail[0] = 0x80;
    // Counts the 0x80 byte too, so it is also where the length starts. With 3 bytes pending it is
    // 53, and 3 + 53 + 8 fill one block; with 60 pending the length no longer fits, so it is 60,
    // and 60 + 60 + 8 fill two.
    const std::size_t zeros = (context_.pendingSize < 56 ? 56 : 120) - context_.pendingSize;
    // The length goes in lowest byte first, the order in which md5Blocks reads its words.
    for (std::size_t i = 0; i < 8; ++i)
        tail[zeros + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    // Ends exactly on a block boundary, so nothing stays pending and the state now holds the
    // result.
    update(tail.data(), zeros + 8);
    Md5Digest digest{};
    // Each state word is written lowest byte first: digest[5] is bits 8 to 15 of state[1].
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(context_.state[i / 4] >> (8 * (i % 4)));
    // Set only after the padding has gone through update(), which refuses a finished context.
    context_.finished = true;
    return digest;
}

Md5Digest md5(ByteView data)
{
    Md5 hash;
    hash.update(data);
    return hash.finish();
}

Sha256Digest hmacSha256(ByteView key, ByteView message)
{
    Sha256Digest mac{};
    unsigned int length = 0;
    // OpenSSL takes the key length as an int, hence the range check on it, while the message
    // length is passed as a size_t. Empty keys and messages go in as a valid pointer with length
    // zero.
    const unsigned char* result = HMAC(EVP_sha256(), pointerOf(key), intLength(key.size()),
                                       pointerOf(message), message.size(), mac.data(), &length);
    require(result != nullptr && length == mac.size());
    return mac;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputByteCount)
{
    // HKDF numbers its 32-byte output blocks with a single byte, so it can give at most 255 of
    // them, 8160 bytes. Checked before the output is allocated.
    require(outputByteCount <= 255 * 32, CryptoError::Kind::invalidInputLength);
    Bytes output(outputByteCount);
    // Asking for nothing gives empty bytes without running a derivation.
    if (outputByteCount == 0)
        return output;

    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          &EVP_KDF_free);
    require(kdf != nullptr);
    // Declared after `kdf` and so destroyed before it.
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                      &EVP_KDF_CTX_free);
    require(context != nullptr);

    // A writable array because the parameter constructor takes a non-const pointer. The parameters
    // store addresses rather than copies, so this name and the inputs must stay alive until the
    // derivation is done.
    char digestName[] = "SHA256";
    // An absent salt is a hash-length string of zeros; it is passed explicitly so no default differs.
    static const unsigned char zeroSalt[32] = {};
    ByteView effectiveSalt = salt.empty() ? ByteView(zeroSalt, sizeof zeroSalt) : salt;
    // Room for digest, key, salt and info plus the end marker.
    OSSL_PARAM params[5];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    // The cast only satisfies the parameter type, which has no const form; the derivation reads
    // these buffers and does not write them.
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(pointerOf(inputKeyMaterial)), inputKeyMaterial.size());
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(effectiveSalt.data()), effectiveSalt.size());
    // Left out when empty, which HKDF treats the same as an empty info string.
    if (!info.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
    // OpenSSL reads the array up to this marker, so it must directly follow the last parameter
    // set, whether or not info was added.
    params[count] = OSSL_PARAM_construct_end();
    require(EVP_KDF_derive(context.get(), output.data(), output.size(), params) == 1);
    return output;
}

// The order is nonce, ciphertext, tag, without length fields. A reader therefore has to know the
// nonce and tag sizes to split it again.
Bytes AesGcmSealedBox::combined() const
{
    Bytes out;
    out.reserve(nonce.size() + ciphertext.size() + tag.size());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

// Takes the nonce to have the standard length, so it reverses combined() only for boxes sealed
// with such a nonce. Nothing is decrypted or verified here.
AesGcmSealedBox AesGcmSealedBox::fromCombined(ByteView combined)
{
    // Keeps the ranges below from crossing. Input of exactly this size is valid and gives an empty
    // ciphertext.
    require(combined.size() >= kGcmStandardNonceByteCount + kGcmTagByteCount,
            CryptoError::Kind::invalidInputLength);
    AesGcmSealedBox box;
    box.nonce.assign(combined.begin(), combined.begin() + kGcmStandardNonceByteCount);
    box.ciphertext.assign(combined.begin() + kGcmStandardNonceByteCount, combined.end() - kGcmTagByteCount);
    std::memcpy(box.tag.data(), combined.data() + combined.size() - kGcmTagByteCount, kGcmTagByteCount);
    return box;
}

namespace {

// Encrypts `plaintext` into `ciphertext` (as long as the plaintext) and gives the tag.
void aes256GcmSealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData,
                       std::uint8_t* ciphertext, GcmTag& tag)
{
    requireAes256Key(key);
    require(!nonce.empty(), CryptoError::Kind::invalidNonceLength);
    auto context = newCipherContext();
    // The set-up takes two calls: the cipher must be chosen before its nonce length can be set,
    // and the length must be set before the second call reads the nonce.
    require(EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1);
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, intLength(nonce.size()), nullptr) == 1,
            CryptoError::Kind::invalidNonceLength);
    require(EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1);

    int length = 0;
    // A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted.
    // They have to go in before the plaintext.
    if (!additionalData.empty())
        require(EVP_EncryptUpdate(context.get(), nullptr, &length, additionalData.data(),
                                  intLength(additionalData.size())) == 1);

    int written = 0;
    // Skipped for empty plaintext, where `written` stays 0 and the tag covers the additional data
    // alone.
    if (!plaintext.empty()) {
        require(EVP_EncryptUpdate(context.get(), ciphertext, &length, plaintext.data(),
                                  intLength(plaintext.size())) == 1);
        written = length;
    }
    unsigned char finalBlock[16];
    // GCM holds back no partial block, so this call writes nothing; it completes the tag, which
    // cannot be read before it.
    require(EVP_EncryptFinal_ex(context.get(), finalBlock, &length) == 1 && length == 0);
    require(static_cast<std::size_t>(written) == plaintext.size());
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                                tag.data()) == 1);
}

// Decrypts into a buffer of its own and returns it only once the tag has matched. The key, nonce,
// ciphertext and additional data must all be those used for sealing.
Bytes aes256GcmOpenParts(ByteView key, ByteView nonce, ByteView ciphertext, const GcmTag& expectedTag,
                         ByteView additionalData)
{
    requireAes256Key(key);
    require(!nonce.empty(), CryptoError::Kind::invalidNonceLength);
    auto context = newCipherContext();
    require(EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1);
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, intLength(nonce.size()), nullptr) == 1,
            CryptoError::Kind::invalidNonceLength);
    require(EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1);

    int length = 0;
    if (!additionalData.empty())
        require(EVP_DecryptUpdate(context.get(), nullptr, &length, additionalData.data(),
                                  intLength(additionalData.size())) == 1);
    // The same length as the ciphertext, since GCM adds no padding to the text.
    Bytes plaintext(ciphertext.size());
    if (!ciphertext.empty())
        require(EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                                  intLength(ciphertext.size())) == 1);
    // A copy, because the control call takes a non-const pointer. The tag has to be set before the
    // final call, which compares it.
    GcmTag tag = expectedTag;
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                tag.data()) == 1);
    unsigned char finalBlock[16];
    // A wrong key, nonce, tag, ciphertext or additional data all end here with the same error, so
    // a caller cannot tell which one it was.
    if (EVP_DecryptFinal_ex(context.get(), finalBlock, &length) != 1) {
        // Never hand out bytes that failed authentication.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        fail(CryptoError::Kind::authenticationFailed);
    }
    return plaintext;
}

} // namespace

// The caller answers for the nonce: using one twice with the same key breaks GCM's secrecy and its
// authentication. The function below draws a fresh one instead.
AesGcmSealedBox aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData)
{
    AesGcmSealedBox box;
    // Sized first because the sealing writes through a bare pointer and does not grow the vector.
    box.ciphertext.resize(plaintext.size());
    aes256GcmSealInto(key, nonce, plaintext, additionalData, box.ciphertext.data(), box.tag);
    box.nonce.assign(nonce.begin(), nonce.end());
    return box;
}

AesGcmSealedBox aes256GcmSealWithRandomNonce(ByteView key, ByteView plaintext, ByteView additionalData)
{
    const Bytes nonce = randomBytes(kGcmStandardNonceByteCount);
    return aes256GcmSeal(key, nonce, plaintext, additionalData);
}

Bytes aes256GcmOpen(ByteView key, const AesGcmSealedBox& box, ByteView additionalData)
{
    return aes256GcmOpenParts(key, box.nonce, box.ciphertext, box.tag, additionalData);
}

// Gives the same layout as AesGcmSealedBox::combined(), but encrypts straight into its place in
// the result, so the ciphertext is not copied. It binds no additional data, and
// aes256GcmOpenCombined expects none.
Bytes aes256GcmSealCombinedWithRandomNonce(ByteView key, ByteView plaintext)
{
    const Bytes nonce = randomBytes(kGcmStandardNonceByteCount);
    Bytes combined(kGcmStandardNonceByteCount + plaintext.size() + kGcmTagByteCount);
    std::memcpy(combined.data(), nonce.data(), nonce.size());
    GcmTag tag{};
    aes256GcmSealInto(key, nonce, plaintext, {}, combined.data() + kGcmStandardNonceByteCount, tag);
    std::memcpy(combined.data() + kGcmStandardNonceByteCount + plaintext.size(), tag.data(), tag.size());
    return combined;
}

// The buffer arrives with room for the nonce at its front and the plaintext after it. The front
// bytes are overwritten whatever they held, and the buffer leaves longer by the tag.
void aes256GcmSealCombinedInPlaceWithRandomNonce(ByteView key, Bytes& buffer)
{
    require(buffer.size() >= kGcmStandardNonceByteCount, CryptoError::Kind::invalidInputLength);
    const Bytes nonce = randomBytes(kGcmStandardNonceByteCount);
    std::uint8_t* text = buffer.data() + kGcmStandardNonceByteCount;
    GcmTag tag{};
    // GCM is a stream mode: OpenSSL encrypts a buffer onto itself.
    aes256GcmSealInto(key, nonce, ByteView(text, buffer.size() - kGcmStandardNonceByteCount), {}, text, tag);
    std::memcpy(buffer.data(), nonce.data(), nonce.size());
    // Comes last because growing the vector may move its storage, after which `text` would no
    // longer point into it.
    buffer.insert(buffer.end(), tag.begin(), tag.end());
}

// Splits the input by its fixed nonce and tag sizes. The nonce and ciphertext are passed on as
// views into `combined`; only the tag is copied.
Bytes aes256GcmOpenCombined(ByteView key, ByteView combined)
{
    require(combined.size() >= kGcmStandardNonceByteCount + kGcmTagByteCount,
            CryptoError::Kind::invalidInputLength);
    GcmTag tag{};
    std::memcpy(tag.data(), combined.data() + combined.size() - kGcmTagByteCount, kGcmTagByteCount);
    return aes256GcmOpenParts(
        key, combined.first(kGcmStandardNonceByteCount),
        combined.subspan(kGcmStandardNonceByteCount,
                         combined.size() - kGcmStandardNonceByteCount - kGcmTagByteCount),
        tag, {});
}

// One random nonce is drawn for each sealer, so a sealer serves a single message; `finished`
// enforces that.
struct Aes256GcmCombinedSealer::State {
    CipherContext context = newCipherContext();
    Bytes nonce = randomBytes(kGcmStandardNonceByteCount);
    bool finished = false;
};

// Leaves the context ready to encrypt, with the key and the nonce loaded. A key of the wrong
// length throws, and the state already made is freed.
Aes256GcmCombinedSealer::Aes256GcmCombinedSealer(ByteView key) : state_(std::make_unique<State>())
{
    requireAes256Key(key);
    auto* context = state_->context.get();
    require(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1);
    require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, intLength(kGcmStandardNonceByteCount),
                                nullptr) == 1,
            CryptoError::Kind::invalidNonceLength);
    require(EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), state_->nonce.data()) == 1);
}

// Defaulted here, where State is complete and its owning pointer can delete it.
Aes256GcmCombinedSealer::~Aes256GcmCombinedSealer() = default;
Aes256GcmCombinedSealer::Aes256GcmCombinedSealer(Aes256GcmCombinedSealer&&) noexcept = default;
Aes256GcmCombinedSealer& Aes256GcmCombinedSealer::operator=(Aes256GcmCombinedSealer&&) noexcept = default;

// A view into the sealer's state, so it lasts only as long as that state. The caller has to store
// these bytes in front of the ciphertext, because the opener needs them.
ByteView Aes256GcmCombinedSealer::nonce() const
{
    return state_->nonce;
}

// Replaces the piece with its ciphertext. The key stream runs on from call to call, so pieces must
// come in message order, but they can be cut at any byte.
void Aes256GcmCombinedSealer::sealInPlace(std::span<std::uint8_t> piece)
{
    require(!state_->finished);
    if (piece.empty())
        return;
    int length = 0;
    require(EVP_EncryptUpdate(state_->context.get(), piece.data(), &length, piece.data(),
                              intLength(piece.size())) == 1);
    // In GCM each update gives out as many bytes as it takes in, so a piece is complete when the
    // call returns.
    require(static_cast<std::size_t>(length) == piece.size());
}

GcmTag Aes256GcmCombinedSealer::finish()
{
    require(!state_->finished);
    // Set before the OpenSSL calls, so a sealer whose finish fails cannot be used again either.
    state_->finished = true;
    unsigned char finalBlock[16];
    int length = 0;
    require(EVP_EncryptFinal_ex(state_->context.get(), finalBlock, &length) == 1 && length == 0);
    // The tag covers all the pieces sealed so far, and the caller puts it after the last one to
    // complete the combined form.
    GcmTag tag{};
    require(EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                                tag.data()) == 1);
    return tag;
}

// Holds no nonce, unlike the sealer's state: the nonce comes from the front of the sealed data and
// is given to the context in the constructor.
struct Aes256GcmCombinedOpener::State {
    CipherContext context = newCipherContext();
    bool finished = false;
};

Aes256GcmCombinedOpener::Aes256GcmCombinedOpener(ByteView key, ByteView nonce) : state_(std::make_unique<State>())
{
    requireAes256Key(key);
    require(nonce.size() == kGcmStandardNonceByteCount, CryptoError::Kind::invalidNonceLength);
    auto* context = state_->context.get();
    require(EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1);
    require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, intLength(kGcmStandardNonceByteCount),
                                nullptr) == 1,
            CryptoError::Kind::invalidNonceLength);
    require(EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data()) == 1);
}

Aes256GcmCombinedOpener::~Aes256GcmCombinedOpener() = default;
Aes256GcmCombinedOpener::Aes256GcmCombinedOpener(Aes256GcmCombinedOpener&&) noexcept = default;
Aes256GcmCombinedOpener& Aes256GcmCombinedOpener::operator=(Aes256GcmCombinedOpener&&) noexcept = default;

// Turns a piece into plaintext before anything has been verified, so the caller must not act on it
// until finish() has returned. Pieces must come in the order they were sealed, but the cuts need
// not be the same.
void Aes256GcmCombinedOpener::openInPlace(std::span<std::uint8_t> piece)
{
    require(!state_->finished);
    if (piece.empty())
        return;
    int length = 0;
    require(EVP_DecryptUpdate(state_->context.get(), piece.data(), &length, piece.data(),
                              intLength(piece.size())) == 1);
    require(static_cast<std::size_t>(length) == piece.size());
}

// Returns normally only when the tag matches all the pieces opened. On a mismatch it throws, and
// since the opener keeps no reference to the pieces, the caller has to discard the text already
// decrypted.
void Aes256GcmCombinedOpener::finish(const GcmTag& tag)
{
    require(!state_->finished);
    state_->finished = true;
    GcmTag expected = tag;
    require(EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                                expected.data()) == 1);
    unsigned char finalBlock[16];
    int length = 0;
    if (EVP_DecryptFinal_ex(state_->context.get(), finalBlock, &length) != 1)
        fail(CryptoError::Kind::authenticationFailed);
}

// The returned view lies inside `combined`, just after the nonce, and is valid only as long as
// that buffer. The nonce and the tag stay where they were.
ByteView aes256GcmOpenCombinedInPlace(ByteView key, std::span<std::uint8_t> combined)
{
    require(combined.size() >= kGcmStandardNonceByteCount + kGcmTagByteCount,
            CryptoError::Kind::invalidInputLength);
    requireAes256Key(key);
    const auto text = combined.subspan(kGcmStandardNonceByteCount,
                                       combined.size() - kGcmStandardNonceByteCount - kGcmTagByteCount);
    GcmTag tag{};
    std::memcpy(tag.data(), combined.data() + combined.size() - kGcmTagByteCount, kGcmTagByteCount);
    auto context = newCipherContext();
    require(EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1);
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, intLength(kGcmStandardNonceByteCount),
                                nullptr) == 1,
            CryptoError::Kind::invalidNonceLength);
    // The nonce is read from the front of the buffer, a part that the decryption below does not
    // overwrite.
    require(EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), combined.data()) == 1);
    int length = 0;
    if (!text.empty())
        require(EVP_DecryptUpdate(context.get(), text.data(), &length, text.data(), intLength(text.size())) ==
                1);
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                tag.data()) == 1);
    unsigned char finalBlock[16];
    if (EVP_DecryptFinal_ex(context.get(), finalBlock, &length) != 1) {
        // Never leave bytes that failed authentication where a caller could read them.
        OPENSSL_cleanse(text.data(), text.size());
        fail(CryptoError::Kind::authenticationFailed);
    }
    return text;
}

// The result is 8 bytes longer than the key data, for the integrity block that unwrapping checks:
// a 32-byte key becomes 40 bytes.
Bytes aesKeyWrap(ByteView keyEncryptionKey, ByteView keyData)
{
    const EVP_CIPHER* cipher = keyWrapCipher(keyEncryptionKey.size());
    // The algorithm works on 8-byte blocks and needs at least two of them.
    require(keyData.size() >= 16 && keyData.size() % 8 == 0, CryptoError::Kind::invalidInputLength);
    auto context = newCipherContext();
    // OpenSSL refuses its wrap ciphers unless this flag is set, so it must come before the init.
    // The null IV there selects the standard initial value, which unwrapping looks for.
    EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    require(EVP_EncryptInit_ex(context.get(), cipher, nullptr, keyEncryptionKey.data(), nullptr) == 1);
    Bytes wrapped(keyData.size() + 8);
    int length = 0;
    require(EVP_EncryptUpdate(context.get(), wrapped.data(), &length, keyData.data(),
                              intLength(keyData.size())) == 1);
    int finalLength = 0;
    require(EVP_EncryptFinal_ex(context.get(), wrapped.data() + length, &finalLength) == 1);
    require(static_cast<std::size_t>(length + finalLength) == wrapped.size());
    return wrapped;
}

// Has no separate tag to compare: a wrong key or altered data shows when the recovered integrity
// block is not the expected value.
Bytes aesKeyUnwrap(ByteView keyEncryptionKey, ByteView wrappedKey)
{
    const EVP_CIPHER* cipher = keyWrapCipher(keyEncryptionKey.size());
    // 24 bytes is the shortest wrapped form, 16 of key data and 8 of integrity block.
    require(wrappedKey.size() >= 24 && wrappedKey.size() % 8 == 0, CryptoError::Kind::invalidInputLength);
    auto context = newCipherContext();
    EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    require(EVP_DecryptInit_ex(context.get(), cipher, nullptr, keyEncryptionKey.data(), nullptr) == 1);
    // OpenSSL's wrap ciphers may write a full input length during the update.
    Bytes keyData(wrappedKey.size());
    int length = 0;
    // The integrity check happens in this call, so its failure is reported as integrityCheckFailed
    // rather than as a library failure.
    if (EVP_DecryptUpdate(context.get(), keyData.data(), &length, wrappedKey.data(),
                          intLength(wrappedKey.size())) != 1 ||
        length <= 0) {
        // Wiped before the throw, so that no partly unwrapped key bytes are left in freed memory.
        OPENSSL_cleanse(keyData.data(), keyData.size());
        fail(CryptoError::Kind::integrityCheckFailed);
    }
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(context.get(), keyData.data() + length, &finalLength) != 1) {
        OPENSSL_cleanse(keyData.data(), keyData.size());
        fail(CryptoError::Kind::integrityCheckFailed);
    }
    // Drops the extra room: a 40-byte input leaves 32 bytes of key.
    keyData.resize(static_cast<std::size_t>(length + finalLength));
    require(keyData.size() == wrappedKey.size() - 8);
    return keyData;
}

// Either fills the whole buffer or throws, so a caller never goes on with bytes that were not
// drawn.
void fillRandom(std::span<std::uint8_t> buffer)
{
    if (buffer.empty())
        return;
    // RAND_bytes takes an int, so the size is tested first; a larger buffer is refused rather than
    // having its length cut down by the cast.
    if (buffer.size() > static_cast<std::size_t>(INT_MAX) ||
        RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
        fail(CryptoError::Kind::randomUnavailable);
}

// Throws as fillRandom does; a count of zero gives empty bytes without using the generator.
Bytes randomBytes(std::size_t count)
{
    Bytes bytes(count);
    fillRandom(bytes);
    return bytes;
}

} // namespace tess::crypto
