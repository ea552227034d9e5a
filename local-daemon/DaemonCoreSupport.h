/*
 * Converts between database blobs and fixed-size keys, reads and writes files at given offsets,
 * and declares the field readers that turn a JSON body into checked values. The helpers report
 * failure in different ways: keyFromBlob returns an empty optional, file transfers return false,
 * and decodeFailure never returns. Callers have to look at the first two themselves.
 */
#pragma once

// Values and request-body decoding shared by the daemon core's parts, with the daemon's own refusal texts.

#include "local-daemon/DaemonCrypto.h"
#include "local-daemon/DaemonDatabase.h"
#include "local-daemon/DaemonTypes.h"
#include "local-daemon/DaemonValues.h"
#include "platform/base/Crypto.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace tess::localdaemon {

// 10^24 exceeds 64 bits, so the first factor is cast to make the multiplication run in Hastings;
// two plain ULL factors would wrap.
inline constexpr Hastings kSiacoin = static_cast<Hastings>(1000000000000ULL) * 1000000000000ULL;

inline Blob blobOf(const std::array<std::uint8_t, 32>& bytes)
{
    return Blob(bytes.begin(), bytes.end());
}

// A blob of another length is neither copied nor reported, so callers check the length beforehand,
// as setHostStoragePrice does with isHex.
inline PublicKey keyOf(const Blob& blob)
{
    PublicKey key{};
    if (blob.size() == key.size())
        std::memcpy(key.data(), blob.data(), key.size());
    return key;
}

Json defaultAutopilotDocument();

[[noreturn]] void decodeFailure(const std::string& type, const std::string& detail);
std::uint64_t requireUnsigned(const Json& object, const char* key, const std::string& type);
std::int64_t requireSigned(const Json& object, const char* key, const std::string& type);
bool requireBool(const Json& object, const char* key, const std::string& type);
Hastings requireCurrency(const Json& object, const char* key, const std::string& type);

// Rounds up to two decimals: 1.231 becomes 123.1, then 124, then 1.24.
inline double roundUp2(double value)
{
    return std::ceil(value * 100.0) / 100.0;
}

inline constexpr std::size_t kChunk = 1 << 20;

// Where a round over the contracts starts, so that uploads spread over the hosts.
inline std::uint32_t randomWord()
{
    std::array<std::uint8_t, sizeof(std::uint32_t)> bytes{};
    crypto::fillRandom(bytes);
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), sizeof word);
    return word;
}

// A key as the database stores it: a type byte (1 a slab's, 2 an object's) and the 32 key bytes.
inline Blob keyBlob(std::uint8_t type, const Key256& key)
{
    Blob blob(33);
    blob[0] = type;
    std::memcpy(blob.data() + 1, key.data(), key.size());
    return blob;
}

// Reverses keyBlob but drops the type byte: any type except 0 is accepted, and the caller does not
// learn which it was.
inline std::optional<Key256> keyFromBlob(const Blob& blob)
{
    if (blob.size() != 33 || blob[0] == 0)
        return std::nullopt;
    Key256 key{};
    std::memcpy(key.data(), blob.data() + 1, key.size());
    return key;
}

// A file opened for positioned reads and writes, closed with the object.
class FileHandle {
public:
    // Does not throw when opening fails; fd() is then negative and must be checked. The mode 0600
    // matters only when the flags create the file, and O_CLOEXEC keeps the descriptor out of
    // programs started later.
    FileHandle(const std::filesystem::path& path, int flags)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600))
    {
    }
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice. Deleting the copies also leaves the class
    // without moves.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }
    // Loops because pread may return fewer bytes than asked. Reaching the end counts as failure:
    // asking for 100 bytes where 60 remain fills 60 and returns false. The file position is not
    // used, so readers do not disturb each other.
    bool readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) const
    {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // On false, part of the data may already be in the file.
    bool writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) const
    {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

} // namespace tess::localdaemon
