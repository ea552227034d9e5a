#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The cryptographic primitives the program uses, on OpenSSL 3 (MD5 is this layer's own). Callers see
// only std types; no OpenSSL header leaks out of this layer.
namespace tess::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;
using GcmTag = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kAes256KeyByteCount = 32;
inline constexpr std::size_t kGcmStandardNonceByteCount = 12;
inline constexpr std::size_t kGcmTagByteCount = 16;

class CryptoError : public std::exception {
public:
    enum class Kind {
        invalidKeyLength,
        invalidNonceLength,
        invalidInputLength,
        authenticationFailed,
        integrityCheckFailed,
        randomUnavailable,
        backendFailure,
    };

    explicit CryptoError(Kind kind);
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    Kind kind_;
    std::string sentence_;
};

// Views of text as bytes, for hashing or keying with text.
inline ByteView bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
Bytes toBytes(std::string_view text);

// Lower-case hexadecimal, two digits a byte.
std::string lowerHex(ByteView bytes);
// Accepts upper or lower case; none for an odd length or a non-hexadecimal character.
std::optional<Bytes> bytesFromHex(std::string_view hex);

// Compares without stopping early, for secrets and authentication values.
bool constantTimeEqual(ByteView a, ByteView b);

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view text)
{
    return sha256(bytesOf(text));
}
std::string sha256Hex(ByteView data);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteView data);
    void update(std::string_view text) { update(bytesOf(text)); }
    // Ends the hash; the object can then only be destroyed or assigned.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Incremental MD5 (content ETags of data read in pieces; the daemon's upload ETags). Computed here
// rather than by OpenSSL, its state held inline: a large upload's answer waits for its MD5, one pass
// that cannot be split, so the hash's speed is the upload's, and a short digest costs no allocation
// nor digest lookup. The digest is the standard one.
class Md5 {
public:
    Md5() = default;
    // A moved-from hash is ended, as a finished one is.
    Md5(Md5&& other) noexcept : context_(other.context_) { other.context_.finished = true; }
    Md5& operator=(Md5&& other) noexcept
    {
        if (this != &other) {
            context_ = other.context_;
            other.context_.finished = true;
        }
        return *this;
    }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(ByteView data) { update(data.data(), data.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }
    void update(const void* data, std::size_t size);
    // Ends the hash; the object can then only be destroyed or assigned (updating or finishing it again
    // throws `backendFailure`).
    Md5Digest finish();

private:
    struct Context {
        std::array<std::uint32_t, 4> state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
        std::uint64_t length = 0;
        std::array<std::uint8_t, 64> pending{};
        std::uint32_t pendingSize = 0;
        bool finished = false;
    };
    Context context_;
};

Md5Digest md5(ByteView data);
inline Md5Digest md5(std::string_view text)
{
    return md5(bytesOf(text));
}

Sha256Digest hmacSha256(ByteView key, ByteView message);

// RFC 5869 with SHA-256. An empty salt means the hash-length string of zeros. At most 8160 bytes.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputByteCount);

// AES-256-GCM with a 16-byte tag. The nonce may have any non-zero length; 12 bytes is the standard.
struct AesGcmSealedBox {
    Bytes nonce;
    Bytes ciphertext;
    GcmTag tag{};

    // nonce + ciphertext + tag, the usual single-buffer form (needs a 12-byte nonce to be read back).
    Bytes combined() const;
    // Splits a combined buffer made with a 12-byte nonce.
    static AesGcmSealedBox fromCombined(ByteView combined);

    bool operator==(const AesGcmSealedBox&) const = default;
};

AesGcmSealedBox aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData = {});
// Seals with a fresh random 12-byte nonce.
AesGcmSealedBox aes256GcmSealWithRandomNonce(ByteView key, ByteView plaintext, ByteView additionalData = {});
// Throws `authenticationFailed` when the tag does not match; no plaintext is returned then.
Bytes aes256GcmOpen(ByteView key, const AesGcmSealedBox& box, ByteView additionalData = {});
// The same two in the combined form (nonce + ciphertext + tag), without a box in between: a large
// plaintext is then held once beside its sealed form, not twice.
Bytes aes256GcmSealCombinedWithRandomNonce(ByteView key, ByteView plaintext);
// The same in place: `buffer` holds 12 bytes of room and then the plaintext, and ends as the combined
// form, so a large plaintext is never held twice.
void aes256GcmSealCombinedInPlaceWithRandomNonce(ByteView key, Bytes& buffer);
Bytes aes256GcmOpenCombined(ByteView key, ByteView combined);

// AES-256-GCM in the combined form written in pieces: the same bytes as
// aes256GcmSealCombinedWithRandomNonce (a fresh 12-byte nonce, the ciphertext, the 16-byte tag), for
// a plaintext that is produced a piece at a time and never held whole.
class Aes256GcmCombinedSealer {
public:
    explicit Aes256GcmCombinedSealer(ByteView key);
    ~Aes256GcmCombinedSealer();
    Aes256GcmCombinedSealer(Aes256GcmCombinedSealer&&) noexcept;
    Aes256GcmCombinedSealer& operator=(Aes256GcmCombinedSealer&&) noexcept;
    Aes256GcmCombinedSealer(const Aes256GcmCombinedSealer&) = delete;
    Aes256GcmCombinedSealer& operator=(const Aes256GcmCombinedSealer&) = delete;

    // The first bytes of the combined form.
    ByteView nonce() const;
    // Encrypts the next piece of plaintext onto itself (GCM is a stream mode).
    void sealInPlace(std::span<std::uint8_t> piece);
    // The last bytes of the combined form; the sealer then takes nothing more.
    GcmTag finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The opening side of the same, for a combined form read a piece at a time: each piece of ciphertext
// is decrypted onto itself, and nothing decrypted may be trusted until `finish` has checked the tag.
class Aes256GcmCombinedOpener {
public:
    // `nonce`: the first 12 bytes of the combined form.
    Aes256GcmCombinedOpener(ByteView key, ByteView nonce);
    ~Aes256GcmCombinedOpener();
    Aes256GcmCombinedOpener(Aes256GcmCombinedOpener&&) noexcept;
    Aes256GcmCombinedOpener& operator=(Aes256GcmCombinedOpener&&) noexcept;
    Aes256GcmCombinedOpener(const Aes256GcmCombinedOpener&) = delete;
    Aes256GcmCombinedOpener& operator=(const Aes256GcmCombinedOpener&) = delete;

    void openInPlace(std::span<std::uint8_t> piece);
    // Throws `authenticationFailed` when the tag (the last 16 bytes of the combined form) does not
    // match what was opened; the opener then takes nothing more.
    void finish(const GcmTag& tag);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Opens the combined form where it lies and answers the plaintext, a view into `combined` (which
// holds the plaintext after the nonce). A failed tag throws `authenticationFailed` and leaves no
// plaintext behind in the buffer.
ByteView aes256GcmOpenCombinedInPlace(ByteView key, std::span<std::uint8_t> combined);

// RFC 3394 AES key wrap with the default initial value. The key-encryption key may be 16, 24 or 32
// bytes; the wrapped key a multiple of 8 bytes, at least 16.
Bytes aesKeyWrap(ByteView keyEncryptionKey, ByteView keyData);
// Throws `integrityCheckFailed` when the integrity check value does not match.
Bytes aesKeyUnwrap(ByteView keyEncryptionKey, ByteView wrappedKey);

// Bytes from the operating system's secure random source; throws `randomUnavailable` when it fails.
Bytes randomBytes(std::size_t count);
void fillRandom(std::span<std::uint8_t> buffer);

} // namespace tess::crypto
