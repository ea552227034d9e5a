/*
 * Reads an inherited lock directory with its pid and suite files into an identity record, and
 * checks such records against environment variables and a persisted freeze authority.
 * readCurrentInheritedLockIdentity drives the live path: each file goes through
 * readInheritedLockFile, its content through requireOneExactLine, and the result optionally
 * through the environment check. The persisted path decodes JSON strictly, with version and field
 * names checked before the typed decode, and validateOwnerMutationFreezeAuthority checks the
 * decoded values separately. Lock refusals are raised as stage failures, while the JSON checks
 * raise EngineDecodingError. Nothing here writes to disk.
 */
#include "recovery-lab/TessellariumFreshInstallationInheritedLock.h"
#include "platform/base/FileIdentity.h"

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "platform/base/Crypto.h"
#include "platform/base/OwnedDescriptor.h"
#include "platform/base/Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tess {

namespace {

// Applies to every file read through readInheritedLockFile, which includes the persisted freeze
// authority as well as pid and suite. A record that grows beyond this size can no longer be read
// back.
constexpr std::size_t kLockFileBound = 4096;
constexpr std::size_t kLockReadChunk = 256;

[[noreturn]] void refuseLockStep(const std::string& message)
{
    throw BackupEngineError::stageFailed(kFreshInstallationOwnerFreezeStage, message);
}

[[noreturn]] void corruptedAuthority(const std::string& description)
{
    throw engine::EngineDecodingError("", description);
}

// Device, inode, mode, owner, size and both times to the nanosecond; the group is not compared.
bool sameLockObject(const struct stat& a, const struct stat& b)
{
    return FileIdentity(a) == FileIdentity(b) && a.st_mode == b.st_mode && a.st_uid == b.st_uid;
}

// Masks off the file type and keeps the permission and special bits as four octal digits: a
// directory's 040700 becomes "0700". Validation and the environment check compare this exact text,
// so the padding matters.
std::string lockModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

ObjectIdentity objectIdentityOf(const struct stat& status, const char* type,
                                std::optional<std::string> bytesHex)
{
    ObjectIdentity object;
    object.deviceID = static_cast<std::uint64_t>(status.st_dev);
    object.inode = static_cast<std::uint64_t>(status.st_ino);
    object.type = type;
    object.mode = lockModeText(status.st_mode);
    object.ownerUserID = static_cast<std::uint32_t>(status.st_uid);
    object.bytesHex = std::move(bytesHex);
    return object;
}

// The first digit must be 1 to 9, which rules out "0", signs and leading zeros. Each accepted
// number therefore has one spelling, the one std::to_string gives.
bool isPlainDecimal(std::string_view text)
{
    return !text.empty() && text.front() >= '1' && text.front() <= '9' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLockDigest(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The final newline is part of the expected bytes. The persisted record is compared with these in
// full, whereas the live read strips one newline before comparing the suite.
const std::vector<std::uint8_t>& expectedSuiteFileBytes()
{
    static const std::vector<std::uint8_t> bytes = [] {
        std::string text = std::string(kFreshInstallationSuiteText) + "\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }();
    return bytes;
}

nlohmann::json parseAuthorityObject(std::span<const std::uint8_t> bytes)
{
    // The parser's errors pass on as they are; a top level that is not one object is refused here.
    nlohmann::json parsed = engine::parseEngineJSON(bytes);
    if (!parsed.is_object())
        corruptedAuthority("The persisted Fresh Installation authority was not one JSON object.");
    return parsed;
}

// Runs the checks from coarse to fine. The version comes before the field names, so a record of
// another version is reported as unsupported rather than as having unknown fields. The nested hook
// runs last before the typed decode, for objects that the top-level list of names does not reach.
template <class T>
T decodeStrictly(std::span<const std::uint8_t> bytes, std::string_view displayName,
                 const std::set<std::string>& allowed,
                 const std::function<void(const nlohmann::json&)>& nested = {})
{
    const auto object = parseAuthorityObject(bytes);
    requireSupportedPersistedVersion(bytes, 1, 1, displayName);
    rejectUnknownAuthorityFields(object, allowed, displayName);
    if (nested)
        nested(object);
    return decodeRecoveryRecord<T>(bytes);
}

} // namespace

// Ties the bytes to one unchanged file: the path is examined first, the opened descriptor must be
// that same object, and it must still match after the last read. The returned status is the one
// taken before opening. Content is not judged here, so an empty file comes back with no bytes.
InheritedLockFile readInheritedLockFile(const std::filesystem::path& file)
{
    InheritedLockFile result;
    if (::lstat(file.c_str(), &result.status) != 0)
        refuseLockStep("The inherited Fresh Installation lock is missing.");
    // lstat does not follow links, so a symbolic link fails the regular-file test. The negative
    // test has to precede the cast, which would turn a negative size into a huge one.
    if (!S_ISREG(result.status.st_mode) || result.status.st_size < 0 ||
        static_cast<std::uint64_t>(result.status.st_size) > kLockFileBound)
        refuseLockStep("An inherited Fresh Installation lock file is unsafe.");
    OwnedDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor.valid())
        refuseLockStep("An inherited Fresh Installation lock file could not be opened safely.");
    struct stat opened {};
    // The path could have been replaced between lstat and open. Comparing the descriptor's own
    // status catches that before a byte is read.
    if (::fstat(descriptor.get(), &opened) != 0 || !sameLockObject(opened, result.status))
        refuseLockStep("An inherited Fresh Installation lock file changed before read.");
    std::array<std::uint8_t, kLockReadChunk> chunk{};
    while (true) {
        const auto n = ::read(descriptor.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            refuseLockStep("An inherited Fresh Installation lock file failed during read.");
        }
        if (n == 0)
            break;
        result.bytes.insert(result.bytes.end(), chunk.begin(), chunk.begin() + n);
        // The size checked earlier is only a snapshot, so a file that grows meanwhile is stopped
        // here, at most one chunk past the bound.
        if (result.bytes.size() > kLockFileBound)
            refuseLockStep("An inherited Fresh Installation lock file was oversized.");
    }
    struct stat after {};
    // The byte count must also equal the size first seen, so a short or extended read is refused.
    if (::fstat(descriptor.get(), &after) != 0 || !sameLockObject(after, result.status) ||
        result.bytes.size() != static_cast<std::size_t>(result.status.st_size))
        refuseLockStep("An inherited Fresh Installation lock file changed during read.");
    return result;
}

// Strips at most one final newline, then refuses any line break that remains. "123" and "123\n"
// both give "123", while "123\n\n", "123\r\n" and a lone newline are refused.
std::vector<std::uint8_t> requireOneExactLine(std::span<const std::uint8_t> bytes, std::string_view name)
{
    std::vector<std::uint8_t> line(bytes.begin(), bytes.end());
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (line.empty() ||
        std::any_of(line.begin(), line.end(), [](std::uint8_t b) { return b == '\n' || b == '\r'; }))
        refuseLockStep("The inherited Fresh Installation " + std::string(name) + " is not one exact line.");
    return line;
}

// Uppercase digits, an odd length and empty text all give no value rather than an error, so the
// caller chooses the refusal. "0a" gives the single byte 10.
std::optional<std::vector<std::uint8_t>> dataFromLowercaseHexText(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return std::nullopt;
    return crypto::bytesFromHex(text);
}

// Takes the directory's status before and after everything else, so that both files, the owner's
// liveness and the directory belong to one unchanged state. With verifyEnvironment false the
// identity is returned without being compared with the environment argument.
TessellariumFreshInstallationInheritedLockIdentity
readCurrentInheritedLockIdentity(const FreshInstallationEnvironment& environment, bool verifyEnvironment,
                                 const std::filesystem::path& lockDirectory)
{
    struct stat directory {};
    if (::lstat(lockDirectory.c_str(), &directory) != 0)
        refuseLockStep("The inherited Fresh Installation lock is missing.");
    if (!S_ISDIR(directory.st_mode))
        refuseLockStep("The inherited Fresh Installation lock is not one directory.");
    const auto pidFile = readInheritedLockFile(lockDirectory / "pid");
    const auto suiteFile = readInheritedLockFile(lockDirectory / "suite");
    const auto pidLine = requireOneExactLine(pidFile.bytes, "owner PID");
    const auto suiteLine = requireOneExactLine(suiteFile.bytes, "suite");
    const std::string_view suite(kFreshInstallationSuiteText);
    const std::string pidText(pidLine.begin(), pidLine.end());
    // The four-iterator form of equal also compares lengths, so a suite line that is only a prefix
    // of the expected text is refused.
    if (!std::equal(suiteLine.begin(), suiteLine.end(), suite.begin(), suite.end()) ||
        !isWellFormedUtf8(pidText))
        refuseLockStep("The inherited Fresh Installation lock bytes are malformed.");
    // The limit of ten digits comes first and keeps stoll from overflowing. The value test then
    // handles what ten digits still allow: 2147483648 is refused because it does not fit the
    // 32-bit identifier.
    if (!isPlainDecimal(pidText) || pidText.size() > 10 || std::stoll(pidText) > 2147483647LL)
        refuseLockStep("The inherited Fresh Installation lock bytes are malformed.");
    const auto ownerProcessID = static_cast<std::int32_t>(std::stoll(pidText));
    // Signal 0 delivers nothing and only tests the target. Any failure counts, so an owner that
    // exists but may not be signalled is refused as well. The identifier is at least 1 here, which
    // matters because kill gives zero and negative values a process-group meaning.
    if (::kill(ownerProcessID, 0) != 0)
        refuseLockStep("The inherited Fresh Installation lock owner is not live.");
    struct stat again {};
    if (::lstat(lockDirectory.c_str(), &again) != 0)
        refuseLockStep("The inherited Fresh Installation lock is missing.");
    // Adding, removing or renaming an entry changes the directory's times, so a pid or suite file
    // swapped during the reads shows up here.
    if (!sameLockObject(again, directory))
        refuseLockStep("The inherited Fresh Installation lock directory changed while read.");

    TessellariumFreshInstallationInheritedLockIdentity identity;
    identity.ownerProcessID = ownerProcessID;
    identity.directory = objectIdentityOf(directory, "Directory", std::nullopt);
    // The hex covers the raw file, not the stripped line: a pid file holding "123\n" is recorded
    // as "3132330a". The newline must survive, because the environment value is compared with this
    // text.
    identity.processIDFile =
        objectIdentityOf(pidFile.status, "Regular File", crypto::lowerHex(pidFile.bytes));
    identity.suiteFile =
        objectIdentityOf(suiteFile.status, "Regular File", crypto::lowerHex(suiteFile.bytes));
    if (verifyEnvironment)
        verifyInheritedLockIdentityAgainstEnvironment(identity, environment);
    return identity;
}

void verifyInheritedLockIdentityAgainstEnvironment(
    const TessellariumFreshInstallationInheritedLockIdentity& identity,
    const FreshInstallationEnvironment& environment)
{
    // A variable that is not set fails in the same way as one with the wrong value.
    const auto equals = [&](const char* name, const std::string& expected) {
        const auto found = environment.find(name);
        return found != environment.end() && found->second == expected;
    };
    if (!equals("TESSELLARIUM_FRESH_INSTALL_PARENT_LOCK", "YES") ||
        !equals("TESSELLARIUM_SPECIALIZED_OWNER_STATE_ARCHIVE", "YES") ||
        !equals("TESSELLARIUM_RUNTIME_LOCK_OWNER_PID", std::to_string(identity.ownerProcessID)))
        refuseLockStep("The Fresh Installation parent-lock environment is incomplete.");
    verifyObjectIdentityEnvironment(identity.directory, "TESSELLARIUM_FRESH_INSTALL_LOCK_DIR", environment);
    verifyObjectIdentityEnvironment(identity.processIDFile, "TESSELLARIUM_FRESH_INSTALL_LOCK_PID",
                                    environment);
    verifyObjectIdentityEnvironment(identity.suiteFile, "TESSELLARIUM_FRESH_INSTALL_LOCK_SUITE", environment);
}

namespace {

// Spells an object as the variables expected for it: a prefix P gives P_DEV, P_INO, P_TYPE, P_MODE
// and P_UID. Device, inode and owner are decimal, the mode stays octal text. P_BYTES_HEX is added
// only when content was recorded, so the directory is compared on five variables and each file on
// six.
std::vector<std::pair<std::string, std::string>> objectVariables(const ObjectIdentity& object,
                                                                 std::string_view prefix)
{
    const std::string p(prefix);
    std::vector<std::pair<std::string, std::string>> variables{
        {p + "_DEV", std::to_string(object.deviceID)},
        {p + "_INO", std::to_string(object.inode)},
        {p + "_TYPE", object.type},
        {p + "_MODE", object.mode},
        {p + "_UID", std::to_string(object.ownerUserID)}};
    if (object.bytesHex)
        variables.emplace_back(p + "_BYTES_HEX", *object.bytesHex);
    return variables;
}

} // namespace

void verifyObjectIdentityEnvironment(const ObjectIdentity& object, std::string_view prefix,
                                     const FreshInstallationEnvironment& environment)
{
    for (const auto& [name, value] : objectVariables(object, prefix)) {
        const auto found = environment.find(name);
        if (found == environment.end() || found->second != value)
            refuseLockStep("The inherited Fresh Installation lock environment changed.");
    }
}

// Judges the record only by its own values: no file, process or environment is consulted, so
// passing does not show that the lock still exists. malformed always throws, which is why the
// optionals below can be dereferenced right after their tests.
void validateOwnerMutationFreezeAuthority(
    const TessellariumFreshInstallationOwnerMutationFreezeAuthority& authority)
{
    const auto malformed = [] {
        refuseLockStep("The persisted Fresh Installation owner-freeze authority is malformed.");
    };
    const auto& lock = authority.inheritedLockIdentity;
    // A decoded date is always finite; only the version and the generation can be out of range.
    if (authority.version != 1 || authority.expectedConfirmedRecoveryGeneration < 1)
        malformed();
    if (!isLockDigest(authority.transactionCommitmentSHA256) ||
        !isLockDigest(authority.baselineArchiveInventoryHMACSHA256) ||
        !isLockDigest(authority.fundedSeedIdentityHMACSHA256))
        malformed();
    if (lock.ownerProcessID < 1)
        malformed();
    // A directory has no content to record, so bytesHex being present is itself a mismatch.
    if (lock.directory.type != "Directory" || lock.directory.mode != "0700" || lock.directory.bytesHex)
        malformed();
    for (const auto* file : {&lock.processIDFile, &lock.suiteFile})
        if (file->type != "Regular File" || file->mode != "0600")
            malformed();
    const auto pidBytes =
        lock.processIDFile.bytesHex ? dataFromLowercaseHexText(*lock.processIDFile.bytesHex) : std::nullopt;
    if (!pidBytes)
        malformed();
    std::vector<std::uint8_t> pidLine;
    // requireOneExactLine would name the inherited lock in its refusal. Catching it reports the
    // persisted authority as malformed instead, like the other checks here.
    try {
        pidLine = requireOneExactLine(*pidBytes, "owner PID");
    } catch (const BackupEngineError&) {
        malformed();
    }
    const std::string pidText(pidLine.begin(), pidLine.end());
    // The number and the recorded file bytes must tell the same story: identifier 4321 needs the
    // line "4321", so "04321" or "+4321" fails.
    if (!isWellFormedUtf8(pidText) || pidText != std::to_string(lock.ownerProcessID))
        malformed();
    const auto suiteBytes =
        lock.suiteFile.bytesHex ? dataFromLowercaseHexText(*lock.suiteFile.bytesHex) : std::nullopt;
    if (!suiteBytes || *suiteBytes != expectedSuiteFileBytes())
        malformed();
}

// Both limits are inclusive. A missing version, one of the wrong type and one out of range each
// get their own message; a top level that is not an object is reported as missing its version.
void requireSupportedPersistedVersion(std::span<const std::uint8_t> bytes, std::int64_t minimum,
                                      std::int64_t maximum, std::string_view displayName)
{
    const auto object = engine::parseEngineJSON(bytes);
    const auto found = object.is_object() ? object.find("version") : object.end();
    if (!object.is_object() || found == object.end())
        throw engine::EngineDecodingError("version", "The data is missing its version.");
    // A version held as a floating-point number, such as 1.0, or as a string is refused rather
    // than converted.
    if (!found->is_number_integer())
        throw engine::EngineDecodingError("version", "The version is not an integer.");
    const auto version = found->get<std::int64_t>();
    if (version < minimum || version > maximum)
        corruptedAuthority("The " + std::string(displayName) + " version is not supported.");
}

// Collects every unknown name before refusing, and sorts them so the message does not depend on
// the order in the object: "b" and "a" are reported as "a, b". Names that are allowed but absent
// are not looked for.
void rejectUnknownAuthorityFields(const nlohmann::json& object, const std::set<std::string>& allowed,
                                  std::string_view displayName)
{
    std::vector<std::string> unknown;
    for (const auto& [key, value] : object.items())
        if (!allowed.contains(key))
            unknown.push_back(key);
    if (unknown.empty())
        return;
    std::sort(unknown.begin(), unknown.end());
    std::string joined;
    for (const auto& key : unknown)
        joined += (joined.empty() ? "" : ", ") + key;
    corruptedAuthority("The " + std::string(displayName) + " contained unknown authority fields: " + joined +
                       ".");
}

TessellariumFreshInstallationArchiveTransactionReceipt
decodeFreshInstallationReceipt(std::span<const std::uint8_t> bytes)
{
    // A field added to the record has to be named here too, or receipts that carry it are refused
    // before the typed decode.
    static const std::set<std::string> allowed{"version",
                                               "createdAt",
                                               "archivePath",
                                               "kind",
                                               "transactionCommitmentSHA256",
                                               "expectedConfirmedRecoveryGeneration",
                                               "baselineArchiveInventoryHMACSHA256",
                                               "activeSeedIdentityHMACSHA256",
                                               "archiveManifestSHA256",
                                               "archivePayloadTreeHMACSHA256",
                                               "archivePayloadEntryCount",
                                               "archivePayloadLogicalBytes",
                                               "receiptAuthenticationHMACSHA256"};
    return decodeStrictly<TessellariumFreshInstallationArchiveTransactionReceipt>(
        bytes, "Fresh Installation archive transaction receipt", allowed);
}

TessellariumFreshInstallationArchiveTransactionIntent
decodeFreshInstallationIntent(std::span<const std::uint8_t> bytes)
{
    // Being listed makes a field permitted, not required. The optional paths and work-directory
    // fields may be absent as far as this check goes.
    static const std::set<std::string> allowed{"version",
                                               "createdAt",
                                               "updatedAt",
                                               "phase",
                                               "transactionCommitmentSHA256",
                                               "expectedConfirmedRecoveryGeneration",
                                               "baselineArchiveInventoryHMACSHA256",
                                               "fundedSeedIdentityHMACSHA256",
                                               "fundedArchivePath",
                                               "rollbackArchivePath",
                                               "workDirectoryPath",
                                               "workDirectoryDeviceID",
                                               "workDirectoryInode",
                                               "workDirectoryOwnerUserID",
                                               "receiptAuthenticationHMACSHA256"};
    return decodeStrictly<TessellariumFreshInstallationArchiveTransactionIntent>(
        bytes, "Fresh Installation archive transaction intent", allowed);
}

TessellariumFreshInstallationOwnerMutationFreezeAuthority
decodeOwnerMutationFreezeAuthority(std::span<const std::uint8_t> bytes)
{
    static const std::set<std::string> allowed{"version",
                                               "createdAt",
                                               "transactionCommitmentSHA256",
                                               "expectedConfirmedRecoveryGeneration",
                                               "baselineArchiveInventoryHMACSHA256",
                                               "fundedSeedIdentityHMACSHA256",
                                               "inheritedLockIdentity"};
    return decodeStrictly<TessellariumFreshInstallationOwnerMutationFreezeAuthority>(
        bytes, "Fresh Installation owner mutation freeze authority", allowed,
        [](const nlohmann::json& object) {
            // The outer list accepts inheritedLockIdentity as a whole, so its contents need their
            // own checks. Each level must be shown to be an object before its names are compared.
            const auto lock = object.find("inheritedLockIdentity");
            if (lock == object.end() || !lock->is_object())
                corruptedAuthority("The owner mutation freeze lock identity was missing.");
            rejectUnknownAuthorityFields(*lock, {"ownerProcessID", "directory", "processIDFile", "suiteFile"},
                                         "Fresh Installation inherited lock identity");
            for (const char* name : {"directory", "processIDFile", "suiteFile"}) {
                const auto member = lock->find(name);
                if (member == lock->end() || !member->is_object())
                    corruptedAuthority("The " + std::string(name) + " lock identity was missing.");
                // One list serves all three members. It allows bytesHex for the directory too;
                // validateOwnerMutationFreezeAuthority is what refuses it there.
                rejectUnknownAuthorityFields(*member,
                                             {"deviceID", "inode", "type", "mode", "ownerUserID", "bytesHex"},
                                             "Fresh Installation " + std::string(name) + " lock identity");
            }
        });
}

// Reads the marker with the same checks as a lock file: regular, within the size bound and
// unchanged while read. It makes no call of its own to validateOwnerMutationFreezeAuthority.
TessellariumFreshInstallationOwnerMutationFreezeAuthority
readOwnerMutationFreezeAuthority(const std::filesystem::path& marker)
{
    const auto file = readInheritedLockFile(marker);
    // Any group or other permission bit is enough to refuse: 0600 passes, while 0640 leaves 040
    // under the mask. The status tested is the one the bytes were tied to.
    if (file.status.st_uid != ::geteuid() || (file.status.st_mode & 077) != 0)
        refuseLockStep("The persisted owner-freeze authority is not owner-only.");
    // Parse, version, field and type errors all become one refusal, so callers see a stage failure
    // and the decoding detail is dropped.
    try {
        return decodeOwnerMutationFreezeAuthority(file.bytes);
    } catch (const std::exception&) {
        refuseLockStep("The persisted owner-freeze authority is unreadable.");
    }
}

} // namespace tess
