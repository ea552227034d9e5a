#include "local-daemon/DaemonCrypto.h"

#include <algorithm>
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
