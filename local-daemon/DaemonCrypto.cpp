#include "local-daemon/DaemonCrypto.h"

#include <algorithm>
#include <openssl/evp.h>
#include <sodium.h>
#include <stdexcept>
#include <utility>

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
    return crypto::lowerHex(digest);
}

std::string md5Hex(std::string_view data)
{
    return crypto::lowerHex(crypto::md5(data));
}

Key256 randomKey()
{
    Key256 key{};
    crypto::fillRandom(key);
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
