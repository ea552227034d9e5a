#include "local-daemon/DaemonCrypto.h"

#include <algorithm>
#include <openssl/evp.h>
#include <sodium.h>
#include <stdexcept>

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

Md5Stream::Md5Stream() : context_(EVP_MD_CTX_new())
{
    if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 could not be started.");
}

Md5Stream::~Md5Stream()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Md5Stream::update(const void* data, std::size_t size)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::string Md5Stream::finishHex()
{
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
    return toHex(digest);
}

std::string md5Hex(std::string_view data)
{
    Md5Stream stream;
    stream.update(data.data(), data.size());
    return stream.finishHex();
}

void randomBytes(void* out, std::size_t size)
{
    ensureSodium();
    randombytes_buf(out, size);
}

Key256 randomKey()
{
    Key256 key{};
    randomBytes(key.data(), key.size());
    return key;
}

std::string toHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

std::vector<std::uint8_t> fromHex(std::string_view text)
{
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd length hex string");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            throw std::invalid_argument("invalid hex digit");
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return out;
}

bool isHex(std::string_view text, std::size_t bytes)
{
    if (text.size() != bytes * 2)
        return false;
    for (char c : text)
        if (hexValue(c) < 0)
            return false;
    return true;
}

void xorKeyStream(const Key256& key, std::uint64_t nonce, std::uint64_t offset, std::uint8_t* data,
                  std::size_t size)
{
    ensureSodium();
    std::array<unsigned char, crypto_stream_xchacha20_NONCEBYTES> nonceBytes{};
    for (int i = 0; i < 8; ++i)
        nonceBytes[i] = static_cast<unsigned char>(nonce >> (8 * i));
    std::uint64_t block = offset / 64;
    std::size_t skip = static_cast<std::size_t>(offset % 64);
    if (skip != 0) {
        // The first block is only partly covered: run it through a scratch buffer.
        std::array<unsigned char, 64> scratch{};
        crypto_stream_xchacha20_xor_ic(scratch.data(), scratch.data(), scratch.size(), nonceBytes.data(),
                                       block, key.data());
        const std::size_t take = std::min<std::size_t>(size, 64 - skip);
        for (std::size_t i = 0; i < take; ++i)
            data[i] ^= scratch[skip + i];
        data += take;
        size -= take;
        ++block;
    }
    if (size > 0)
        crypto_stream_xchacha20_xor_ic(data, data, size, nonceBytes.data(), block, key.data());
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
