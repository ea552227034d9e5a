/*
 * Turns documents and manifests into sealed files in the storage folder and reads them back. Data
 * is compressed, sealed with a key derived from the seed phrase, opened again for comparison, and
 * only then written; reading runs the same steps backwards. A payload goes from reservePayloadName
 * to storePayload, a manifest from writeManifest to persistSealedManifest, and both end in
 * writeExactly. Failures leave as exceptions, and a destination file whose read-back fails is
 * removed again.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "engine/recovery/TessellariumRecoverySealing.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;
using compression::CompressionAlgorithm;
using compression::CompressionOperation;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kBackupStage = "Common Documents backup";

BackupEngineError backupFailure(std::string message)
{
    return BackupEngineError::stageFailed(std::string(kBackupStage), std::move(message));
}

BackupEngineError changedDocument(const std::string& path)
{
    return BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, path);
}

// Compression has to come before sealing, since encrypted bytes hardly shrink; opened therefore
// unseals first and decodes second.
Bytes compressed(std::span<const std::uint8_t> plaintext)
{
    return transformWithCompressionStream(plaintext, CompressionOperation::encode, CompressionAlgorithm::lzfse);
}

// Sealed, then opened again and compared with what was sealed, before anything is written.
std::optional<Bytes> sealedAndVerified(std::span<const std::uint8_t> plaintext, std::string_view seedPhrase,
                                       TessellariumSeedKeyPurpose purpose)
{
    // The comparison below is made on the compressed stream, so it proves the sealing step and not
    // the compression. Empty means a mismatch; errors thrown by sealing or opening pass through to
    // the caller.
    const Bytes stream = compressed(plaintext);
    Bytes sealed = sealWithSeedDerivedKey(stream, seedPhrase, purpose);
    if (openWithSeedDerivedKey(sealed, seedPhrase, purpose) != stream)
        return std::nullopt;
    return sealed;
}

// The purpose must be the one used for sealing, as it takes part in deriving the key: a manifest
// does not open as a payload.
Bytes opened(std::span<const std::uint8_t> sealed, std::string_view seedPhrase, TessellariumSeedKeyPurpose purpose)
{
    const Bytes stream = openWithSeedDerivedKey(sealed, seedPhrase, purpose);
    return transformWithCompressionStream(stream, CompressionOperation::decode, CompressionAlgorithm::lzfse);
}

// Selects the step names, the messages and how errors are passed on; the order of the writing
// steps is the same for both.
enum class WrittenKind { manifest, payload };

// The one write protocol of the storage folder: a complete hidden temporary file, a move that never
// replaces, and an exact read-back; the destination goes again when the read-back fails.
void writeExactly(const Bytes& bytes, const fs::path& destination, WrittenKind kind,
                  const std::function<void(const Bytes&)>& readBackCheck)
{
    const bool isManifest = kind == WrittenKind::manifest;
    // For a manifest, this one message replaces whatever went wrong with the temporary file or the
    // move; for a payload the original exception goes on unchanged.
    const auto notReserved = [] {
        return backupFailure("The snapshot destination already exists or could not be reserved. Existing backups "
                             "were preserved and the new snapshot was not published.");
    };
    // storePayload has already made the folder for its payloads, so only the manifest needs this
    // here.
    if (isManifest)
        fs::create_directories(destination.parent_path());
    // Placed beside the destination so that the move stays within one folder. The random part
    // keeps two writers of the same destination apart: "a.bin" becomes ".a.bin.tmp-" followed by a
    // UUID.
    const fs::path temporary =
        destination.parent_path() / ("." + destination.filename().string() + ".tmp-" + UUID::random().uuidString());
    // Declared before the first write, so the temporary file goes on every way out, exceptions
    // included. After a successful move the path is gone and the removal does nothing; the
    // error_code form keeps the destructor from throwing.
    struct RemoveTemporary {
        const fs::path& path;
        ~RemoveTemporary()
        {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removeTemporary{temporary};

    try {
        TessellariumCommonDocumentsBackupFileIO::noteStorageStep(isManifest ? "manifest-temporary"
                                                                            : "payload-temporary");
        writeFileAtomically(temporary,
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (...) {
        if (isManifest)
            throw notReserved();
        throw;
    }
    // An early answer with a clear message. A file that appears after this test is still left
    // alone, because the move does not replace.
    if (itemExists(destination)) {
        if (isManifest)
            throw notReserved();
        throw backupFailure("The encrypted payload destination changed while saving. The snapshot was not published.");
    }
    try {
        TessellariumCommonDocumentsBackupFileIO::noteStorageStep(isManifest ? "manifest-move"
                                                                            : "payload-move");
        moveItem(temporary, destination);
    } catch (...) {
        if (isManifest)
            throw notReserved();
        throw;
    }
    // From here on the destination is the file this call moved there, which is why the handler may
    // delete it without touching an older backup.
    try {
        const Bytes readBack = readWholeFileBytes(destination);
        if (readBack != bytes)
            throw backupFailure(isManifest
                                    ? "The encrypted snapshot manifest did not persist exactly. The snapshot was not "
                                      "published."
                                    : "An encrypted payload did not persist exactly. The snapshot was not published.");
        // Runs inside the try block, so a check that throws also takes the new file away.
        if (readBackCheck)
            readBackCheck(readBack);
    } catch (...) {
        std::error_code ignored;
        fs::remove(destination, ignored);
        throw;
    }
}

} // namespace

// The name comes from the hash of the content identity, so an unchanged document gets the same
// base each time. The plain name is preferred; if it is taken, up to 32 random suffixes are tried.
// No file is created, so the name is only free at the moment of the test and storePayload tests
// again.
std::string TessellariumCommonDocumentsBackupFileIO::reservePayloadName(std::string_view contentIdentity,
                                                                         const fs::path& root)
{
    const std::string base = "payload_v4_" + sha256DigestText(crypto::sha256(contentIdentity));
    if (const std::string first = base + ".tsicloudpayload"; !itemExists(root / first))
        return first;
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::string suffix = UUID::random().lowercaseUUIDString();
        // Without its four hyphens the UUID leaves 32 hexadecimal digits, so the suffix is set off
        // by a single hyphen.
        suffix.erase(std::remove(suffix.begin(), suffix.end(), '-'), suffix.end());
        if (const std::string candidate = base + "-" + suffix + ".tsicloudpayload"; !itemExists(root / candidate))
            return candidate;
    }
    throw backupFailure("A safe destination could not be reserved for an encrypted document payload. Existing "
                        "backups were left unchanged.");
}

// Reads the document between two identity checks, so a status change before or during the read
// stops the backup instead of sealing a mixed version. Cancellation is checked between the long
// steps, the last time just before writing; once writing starts it runs to its end.
bool TessellariumCommonDocumentsBackupFileIO::storePayload(const TessellariumCommonDocumentsBackupCancellationToken& token,
                                                           const fs::path& destination,
                                                           const TessellariumCommonDocumentsBackupScannedFile& file,
                                                           std::string_view seedPhrase)
{
    checkCancellation(token);
    if (itemExists(destination))
        throw backupFailure("The encrypted payload destination already exists. Existing backup data was preserved "
                            "and the snapshot was not published.");
    verifyContentIdentityUnchanged(file);
    fs::create_directories(destination.parent_path());
    Bytes document;
    try {
        document = readWholeFileBytes(file.fileURL);
    } catch (const std::system_error& e) {
        // The file can vanish between the identity check and the read; that counts as a change and
        // not as a read error.
        if (e.code().value() == ENOENT)
            throw changedDocument(file.absolutePath);
        throw;
    }
    checkCancellation(token);
    // The recorded size is what readPayload's caller can later expect, so the bytes in hand must
    // match it exactly.
    if (document.size() != file.fileSize)
        throw changedDocument(file.absolutePath);
    verifyContentIdentityUnchanged(file);
    const auto sealed = sealedAndVerified(document, seedPhrase, TessellariumSeedKeyPurpose::commonDocumentsPayload);
    if (!sealed)
        throw backupFailure("Encrypted payload verification failed before writing " + file.absolutePath + ".");
    checkCancellation(token);
    writePayloadFileExactly(*sealed, destination);
    return true;
}

// Returns the sealed bytes and leaves the disk alone; persistSealedManifest puts them in place.
std::vector<std::uint8_t>
TessellariumCommonDocumentsBackupFileIO::writeManifest(const TessellariumCommonDocumentsBackupManifest& manifest,
                                                       std::string_view seedPhrase)
{
    const std::string json = encodeCommonDocumentsManifestJSON(manifest);
    const auto sealed = sealedAndVerified(crypto::bytesOf(json), seedPhrase,
                                          TessellariumSeedKeyPurpose::commonDocumentsManifest);
    if (!sealed)
        throw backupFailure("Encrypted manifest verification failed before writing " + manifest.displayName + ".");
    return *sealed;
}

void TessellariumCommonDocumentsBackupFileIO::persistSealedManifest(
    const std::vector<std::uint8_t>& sealed, const fs::path& destination, std::string_view seedPhrase,
    const TessellariumCommonDocumentsBackupManifest& manifest)
{
    // The callback captures by reference, which holds because writeManifestFileExactly calls it
    // before returning. It makes the saved bytes prove that they open and decode, beyond being
    // equal to what was written.
    writeManifestFileExactly(sealed, destination,
                             [&](const Bytes& readBack) { readManifest(readBack, seedPhrase, manifest); });
}

void TessellariumCommonDocumentsBackupFileIO::writeManifestFileExactly(
    const std::vector<std::uint8_t>& bytes, const fs::path& destination,
    const std::function<void(const std::vector<std::uint8_t>&)>& readBackCheck)
{
    writeExactly(bytes, destination, WrittenKind::manifest, readBackCheck);
}

void TessellariumCommonDocumentsBackupFileIO::writePayloadFileExactly(const std::vector<std::uint8_t>& bytes,
                                                                      const fs::path& destination)
{
    writeExactly(bytes, destination, WrittenKind::payload, {});
}

TessellariumCommonDocumentsBackupManifest
TessellariumCommonDocumentsBackupFileIO::openManifest(std::span<const std::uint8_t> sealed, std::string_view seedPhrase)
{
    return decodeCommonDocumentsManifestJSON(
        opened(sealed, seedPhrase, TessellariumSeedKeyPurpose::commonDocumentsManifest));
}

// Has no result: returning means the manifest passed. Snapshot ID and number of entries are
// compared, not the entries themselves.
void TessellariumCommonDocumentsBackupFileIO::readManifest(const std::vector<std::uint8_t>& sealed,
                                                           std::string_view seedPhrase,
                                                           const TessellariumCommonDocumentsBackupManifest& expected)
{
    const auto manifest = openManifest(sealed, seedPhrase);
    if (manifest.snapshotID != expected.snapshotID || manifest.entries.size() != expected.entries.size())
        throw backupFailure("The saved snapshot manifest could not be validated. The snapshot was not published.");
}

// The expected size is that of the document after decompression, not of the sealed file. Stage
// title and path serve only the mismatch message; errors from reading, opening or decoding pass
// through as they are.
std::vector<std::uint8_t> TessellariumCommonDocumentsBackupFileIO::readPayload(const fs::path& payloadFile,
                                                                               std::string_view seedPhrase,
                                                                               std::uint64_t expectedSize,
                                                                               const std::string& stageTitle,
                                                                               const std::string& pathForMessage)
{
    const Bytes sealed = readWholeFileBytes(payloadFile);
    Bytes document = opened(sealed, seedPhrase, TessellariumSeedKeyPurpose::commonDocumentsPayload);
    if (document.size() != expectedSize)
        throw BackupEngineError::stageFailed(stageTitle, "Size mismatch for " + pathForMessage + ".");
    return document;
}

} // namespace tess
