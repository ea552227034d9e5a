#include "local-daemon/DaemonCrypto.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <sodium.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tess::localdaemon {

namespace {

void ensureSodium()
{
    static const bool ready = [] {
        if (sodium_init() < 0)
            throw std::runtime_error("The cryptography library could not be initialised.");
        return true;
    }();
    (void)ready;
}

crypto_generichash_state* stateOf(std::array<unsigned char, 384>& storage)
{
    static_assert(sizeof(crypto_generichash_state) <= 384);
    return reinterpret_cast<crypto_generichash_state*>(storage.data());
}

} // namespace

Hash256 blake2b256(std::span<const std::uint8_t> data)
{
    ensureSodium();
    Hash256 out{};
    crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
    return out;
}

Hash256 blake2b256(std::string_view data)
{
    return blake2b256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Blake2b256Stream::Blake2b256Stream()
{
    ensureSodium();
    crypto_generichash_init(stateOf(state_), nullptr, 0, 32);
}

void Blake2b256Stream::update(const void* data, std::size_t size)
{
    crypto_generichash_update(stateOf(state_), static_cast<const unsigned char*>(data), size);
}

Hash256 Blake2b256Stream::finish()
{
    Hash256 out{};
    crypto_generichash_final(stateOf(state_), out.data(), out.size());
    return out;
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
    a += word + constant;
    std::uint32_t cd = c ^ d;
    md5Early(a);
    md5Early(cd);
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
    a += cd ^ b;
    a = std::rotl(a, shift) + b;
}

inline void md5StepI(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                     std::uint32_t constant, int shift)
{
    a += word + constant;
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
        std::memcpy(x, bytes, sizeof x);
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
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

void Md5Stream::update(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    length_ += size;
    if (pendingSize_ > 0) {
        const std::size_t take = std::min(size, pending_.size() - pendingSize_);
        std::memcpy(pending_.data() + pendingSize_, bytes, take);
        pendingSize_ += take;
        bytes += take;
        size -= take;
        if (pendingSize_ < pending_.size())
            return;
        md5Blocks(state_, pending_.data(), 1);
        pendingSize_ = 0;
    }
    md5Blocks(state_, bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    std::memcpy(pending_.data(), bytes, size);
    pendingSize_ = size;
}

std::string Md5Stream::finishHex()
{
    // The padding: one bit, zeros to 56 bytes of the last block, then the length in bits.
    const std::uint64_t bits = length_ * 8;
    std::array<std::uint8_t, 72> tail{};
    tail[0] = 0x80;
    const std::size_t zeros = (pendingSize_ < 56 ? 56 : 120) - pendingSize_;
    for (int i = 0; i < 8; ++i)
        tail[zeros + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    update(tail.data(), zeros + 8);
    std::array<std::uint8_t, 16> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(state_[i / 4] >> (8 * (i % 4)));
    return crypto::lowerHex(digest);
}

std::string md5Hex(std::string_view data)
{
    Md5Stream md5;
    md5.update(data.data(), data.size());
    return md5.finishHex();
}

Key256 randomKey()
{
    // From the kernel's generator through libsodium: every upload takes a key, and OpenSSL's generator
    // costs several times as much per call. Taken for many keys at once, each handed out once and wiped
    // as it goes: one system call a key cost a small upload more than the key's other uses.
    ensureSodium();
    constexpr std::size_t kKeys = 32;
    struct Batch {
        std::array<std::uint8_t, kKeys * 32> bytes{};
        std::size_t used = kKeys * 32;
        ~Batch() { sodium_memzero(bytes.data(), bytes.size()); }
    };
    thread_local Batch batch;
    if (batch.used == batch.bytes.size()) {
        randombytes_buf(batch.bytes.data(), batch.bytes.size());
        batch.used = 0;
    }
    Key256 key{};
    std::copy_n(batch.bytes.begin() + static_cast<std::ptrdiff_t>(batch.used), key.size(), key.begin());
    sodium_memzero(batch.bytes.data() + batch.used, key.size());
    batch.used += key.size();
    return key;
}

std::vector<std::uint8_t> fromHex(std::string_view text)
{
    auto bytes = crypto::bytesFromHex(text);
    if (!bytes)
        throw std::invalid_argument("invalid hex string");
    return std::move(*bytes);
}

std::array<std::uint8_t, 32> bytes32FromHex(std::string_view text, const char* failure)
{
    const auto bytes = crypto::bytesFromHex(text);
    std::array<std::uint8_t, 32> out{};
    if (!bytes || bytes->size() != out.size())
        throw std::runtime_error(failure);
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

bool isHex(std::string_view text, std::size_t bytes)
{
    return text.size() == bytes * 2 && crypto::bytesFromHex(text).has_value();
}

void xorKeyStream(const Key256& key, std::uint64_t nonce, std::uint64_t offset, std::uint8_t* data,
                  std::size_t size)
{
    xorKeyStream(key, nonce, offset, data, data, size);
}

void xorKeyStream(const Key256& key, std::uint64_t nonce, std::uint64_t offset, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t size)
{
    ensureSodium();
    if (size == 0)
        return;
    // XChaCha20 is ChaCha20 under a subkey that HChaCha20 derives from the key and the nonce's first 16
    // bytes. The ChaCha20 part runs in OpenSSL, several times faster on large buffers than libsodium's;
    // its 16-byte IV is the 64-bit block counter followed by the nonce's last 8 bytes, and it carries
    // the counter's low word into the high one as libsodium does, so the key stream is the same.
    std::array<unsigned char, crypto_stream_xchacha20_NONCEBYTES> nonceBytes{};
    for (int i = 0; i < 8; ++i)
        nonceBytes[i] = static_cast<unsigned char>(nonce >> (8 * i));
    std::array<unsigned char, crypto_core_hchacha20_OUTPUTBYTES> subkey{};
    crypto_core_hchacha20(subkey.data(), nonceBytes.data(), key.data(), nullptr);
    thread_local std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                       EVP_CIPHER_CTX_free);
    // Fetched once: an implicit fetch on every start costs more than a small buffer's key stream.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    if (!context || cipher == nullptr)
        throw std::runtime_error("The key stream could not be started.");
    std::uint64_t block = offset / 64;
    const std::size_t skip = static_cast<std::size_t>(offset % 64);
    // The thread's context keeps its cipher once given: naming the cipher again would reset the context
    // and make OpenSSL build its state anew, where a new key and counter only start it again.
    thread_local bool cipherSet = false;
    auto start = [&](std::uint64_t at) {
        std::array<unsigned char, 16> iv{};
        for (int i = 0; i < 8; ++i)
            iv[static_cast<std::size_t>(i)] = static_cast<unsigned char>(at >> (8 * i));
        std::copy(nonceBytes.begin() + crypto_core_hchacha20_INPUTBYTES, nonceBytes.end(), iv.begin() + 8);
        if (EVP_EncryptInit_ex(context.get(), cipherSet ? nullptr : cipher, nullptr, subkey.data(),
                               iv.data()) != 1) {
            cipherSet = false;
            throw std::runtime_error("The key stream could not be started.");
        }
        cipherSet = true;
    };
    auto apply = [&](const std::uint8_t* from, std::uint8_t* to, std::size_t length) {
        // EVP lengths are ints: large buffers go in steps well below that limit.
        constexpr std::size_t kStep = 1 << 30;
        while (length > 0) {
            const std::size_t step = std::min(length, kStep);
            int written = 0;
            if (EVP_EncryptUpdate(context.get(), to, &written, from, static_cast<int>(step)) != 1 ||
                static_cast<std::size_t>(written) != step)
                throw std::runtime_error("The key stream could not be applied.");
            from += step;
            to += step;
            length -= step;
        }
    };
    start(block);
    if (skip != 0) {
        // The first block is only partly covered: its key stream goes through a scratch block.
        std::array<unsigned char, 64> scratch{};
        apply(scratch.data(), scratch.data(), scratch.size());
        const std::size_t take = std::min<std::size_t>(size, 64 - skip);
        for (std::size_t i = 0; i < take; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] ^ scratch[skip + i]);
        in += take;
        out += take;
        size -= take;
    }
    if (size > 0)
        apply(in, out, size);
    sodium_memzero(subkey.data(), subkey.size());
}

std::array<std::uint8_t, 32> ed25519PublicKeyFromSeed(const std::array<std::uint8_t, 32>& seed)
{
    ensureSodium();
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
    crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
    sodium_memzero(secretKey.data(), secretKey.size());
    std::array<std::uint8_t, 32> out{};
    std::copy(publicKey.begin(), publicKey.end(), out.begin());
    return out;
}

} // namespace tess::localdaemon
