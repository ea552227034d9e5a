#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The errors of authoritative file writes. The path is always that of the authoritative file the
// operation is about, never of a temporary or companion file (unless that companion is itself the
// file being operated on).
class TessellariumAuthoritativeFilePersistenceError : public std::exception {
public:
    enum class Kind {
        interruptedReplacement,
        existingAuthorityUnreadable,
        candidateUnreadable,
        rollbackPreparationFailed,
        persistedMismatch,
        rollbackFailed,
    };

    TessellariumAuthoritativeFilePersistenceError(Kind kind, std::string path);
    TessellariumAuthoritativeFilePersistenceError(Kind kind, const std::filesystem::path& path)
        : TessellariumAuthoritativeFilePersistenceError(kind, path.string())
    {
    }

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    Kind kind_;
    std::string path_;
    std::string sentence_;
};

// Refusal to change the permissions of a folder or file that is not safely ours.
class FileWritePermissionError : public std::exception {
public:
    const char* what() const noexcept override
    {
        return "The file could not be saved because you don't have permission to change it.";
    }
};

// Who a file is, as far as replacing it safely is concerned.
struct SettingsFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t byteCount = 0;
    std::uint32_t ownerUID = 0;
    std::uint16_t mode = 0; // permission bits masked with 0755
    std::int64_t linkCount = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;

    bool operator==(const SettingsFileIdentity&) const = default;
};

struct AuthoritativeFileContents {
    std::vector<std::uint8_t> bytes;
    SettingsFileIdentity identity;

    bool operator==(const AuthoritativeFileContents&) const = default;
};

// An unreadable file preserved as evidence while it is being replaced.
struct UnreadableSettingsRepair {
    std::vector<std::uint8_t> originalData;
    SettingsFileIdentity originalIdentity;
    std::filesystem::path evidenceURL;
    SettingsFileIdentity evidenceIdentity;
    bool createdEvidence = false;

    bool operator==(const UnreadableSettingsRepair&) const = default;
};

// The steps of a write at which a test may inject a failure.
enum class AuthoritativeWriteStep {
    createTemporaryFile,
    writeBytes,
    syncTemporaryFile,
    closeTemporaryFile,
    replaceTarget,
    syncParentFolder,
    readBack,
};

// The file layer for small state files whose bytes must never be lost or silently replaced: guarded
// reads of private single-link regular files, atomic compare-then-replace writes through an
// exclusively created temporary file, compare-and-delete, and the preservation of an unreadable file
// as evidence. Every operation is synchronous and keeps no state; paths are used as given.
class TessellariumAuthoritativeFilePersistence {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Action = std::function<void()>;
    // True when the bytes decode as the owner's format.
    using DecodeTest = std::function<bool(const Bytes&)>;

    static constexpr std::size_t kMaximumByteCount = 16 * 1024 * 1024;
    static constexpr std::size_t kReadBufferByteCount = 65536;
    static constexpr std::uint16_t kParentFolderMode = 0700;
    static constexpr std::uint16_t kEvidenceMode = 0600;
    static constexpr std::uint16_t kForbiddenModeBits = 0022;

    static std::optional<AuthoritativeFileContents> readAuthoritativeFile(const std::filesystem::path& url);
    // True when the folder holding url exists and is safe, false when it does not exist.
    static bool checkAuthoritativeParentFolder(const std::filesystem::path& url);
    static void ensurePrivateParentFolder(const std::filesystem::path& url);
    static void prepareAuthoritativeParentFolder(const std::filesystem::path& url);
    static void syncParentFolder(const std::filesystem::path& url);
    // No expected identity means the target must not exist.
    static AuthoritativeFileContents
    writeAuthoritativeFile(const Bytes& data, const std::filesystem::path& url, std::uint16_t mode,
                           const std::optional<SettingsFileIdentity>& expectedExisting,
                           const Action& beforeCommit);
    static void
    repairAuthoritativeFilePermissions(const std::filesystem::path& url,
                                       const std::optional<SettingsFileIdentity>& expectedIdentity,
                                       std::uint16_t mode);
    static void removeAuthoritativeFileIfUnchanged(const std::filesystem::path& url,
                                                   const Bytes& expectedData,
                                                   const SettingsFileIdentity& expectedIdentity);

    static std::filesystem::path temporaryFileURL(const std::filesystem::path& url);
    static std::filesystem::path previousCopyURL(const std::filesystem::path& url);
    static std::filesystem::path unreadableEvidenceURL(const std::filesystem::path& url, const Bytes& bytes);

    static UnreadableSettingsRepair prepareUnreadableSettingsRepair(const std::filesystem::path& url,
                                                                    const DecodeTest& decodes,
                                                                    const Action& beforeCommit);
    static void rollBackUnreadableSettingsRepair(const std::filesystem::path& url,
                                                 const UnreadableSettingsRepair& repair,
                                                 const std::optional<Bytes>& writtenData);

    // Test seam: while set, the injector is asked before each write step and a true answer makes
    // that step fail the way the operating system's failure would.
    using FaultInjector = std::function<bool(AuthoritativeWriteStep)>;
    static void setFaultInjectorForTesting(FaultInjector injector);
};

} // namespace tess
