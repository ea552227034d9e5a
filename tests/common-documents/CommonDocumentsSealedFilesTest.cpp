/*
 * Checks the files a document backup leaves in its storage folder, from sealing to reading back.
 * Documents go through a real scan first, so payloads and manifest entries carry the metadata the
 * scan recorded. Manifests are encoded as JSON, compressed, sealed under a key derived from the
 * seed and the purpose, written, and opened again. Around that path the tests provoke refusals:
 * damaged bytes, wrong keys, changed documents, cancelled tokens and names already taken. After a
 * refusal they also look at the folder, since a failed step must neither leave a file behind nor
 * replace an earlier one.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/runtime/Cancellation.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "engine/recovery/TessellariumRecoverySealing.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/stat.h>

using namespace tess;
namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;
using Bytes = std::vector<std::uint8_t>;
using compression::CompressionAlgorithm;
using compression::CompressionOperation;

namespace sealed_test {

// Writing and opening must use the same phrase, because the keys are derived from it. One case
// below seals with a different phrase on purpose.
constexpr std::string_view kSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Each call gives a separate token, so cancelling one cannot reach the other calls of a test.
CommonDocumentsCancellation freshToken()
{
    return std::make_shared<TessellariumCommonDocumentsBackupCancellationToken>();
}

// Writes a document and returns its record from a real scan, so that the identity and times match
// the file on disk. The whole parent folder is scanned, and the record is picked by path. The text
// must go to a name with a listed extension, or the helper throws.
TessellariumCommonDocumentsBackupScannedFile scannedDocument(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    const auto result = test::runSync(FileIO::scanSources({path.parent_path()}, freshToken()));
    for (const auto& file : result.selectedFiles)
        if (file.fileURL == path)
            return file;
    throw std::runtime_error("the document was not selected");
}

// Builds the manifest entry for a scanned document by copying its recorded metadata. The payload
// key is only stored; no payload file has to exist under that name.
TessellariumCommonDocumentsBackupEntry entryOf(const TessellariumCommonDocumentsBackupScannedFile& file,
                                               std::string payloadKey)
{
    TessellariumCommonDocumentsBackupEntry e;
    e.absolutePath = file.absolutePath;
    e.payloadKey = std::move(payloadKey);
    e.size = file.fileSize;
    e.modificationTimeNanoseconds = file.modificationTimeNanoseconds;
    e.birthTimeNanoseconds = file.birthTimeNanoseconds;
    e.statusChangeTimeNanoseconds = file.statusChangeTimeNanoseconds;
    e.ownerUserID = file.ownerUserID;
    e.ownerGroupID = file.ownerGroupID;
    e.posixPermissions = file.posixPermissions;
    // The flags mark which kinds of metadata the entry carries, as distinct from fields that
    // merely hold their default value.
    e.hasModificationTimeMetadata = e.hasOwnershipMetadata = e.hasPOSIXPermissionsMetadata = true;
    e.hasBSDFlagsMetadata = e.hasExtendedAttributesMetadata = e.hasACLMetadata = true;
    e.extendedAttributes = file.extendedAttributes;
    e.aclText = file.aclText;
    e.contentIdentity = file.contentIdentity;
    return e;
}

TessellariumCommonDocumentsBackupManifest manifestOf(std::vector<TessellariumCommonDocumentsBackupEntry> entries)
{
    TessellariumCommonDocumentsBackupManifest m;
    // A fixed time keeps the manifest repeatable. It is 14:15:02 UTC on 5 March 2024, which is
    // what the display name below spells out.
    m.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'709'648'102));
    m.snapshotID = makeCommonDocumentsSnapshotID(m.createdAt);
    m.displayName = "2024-03-05-141502";
    m.sourceName = std::string(kCommonDocumentsSourceName);
    // The total and the file count are taken before the entries are moved into the manifest;
    // afterwards the local vector can no longer be relied on.
    for (const auto& e : entries)
        m.totalLogicalBytes += e.size;
    m.fileCount = static_cast<std::int64_t>(entries.size());
    m.entries = std::move(entries);
    return m;
}

// Lists everything directly in the folder, hidden and temporary files included, so a comparison
// with the expected names also catches leftovers. Directory order is unspecified, hence the sort.
// The folder must exist, or the iterator throws.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reduces the work to one comparable text: "opened" for a normal return, whatever the work was, a
// short word for a cryptographic failure or a cancellation, and the full message for decoding and
// backup errors. Exceptions of other types pass through and fail the test.
std::string outcomeOf(const std::function<void()>& work)
{
    try {
        work();
        return "opened";
    } catch (const crypto::CryptoError& e) {
        return e.kind() == crypto::CryptoError::Kind::authenticationFailed  ? "not authentic"
               : e.kind() == crypto::CryptoError::Kind::invalidInputLength ? "too short"
                                                                            : "crypto";
    } catch (const engine::EngineDecodingError& e) {
        return e.description();
    } catch (const BackupEngineError& e) {
        return e.sentence();
    } catch (const CancellationError&) {
        return "cancelled";
    }
}

} // namespace sealed_test

using namespace sealed_test;

TEST(CommonDocumentsSealedFiles, AManifestIsTheSealedLzfseStreamOfItsJSON)
{
    test::TemporaryDirectory folder;
    const auto manifest = manifestOf({});
    const Bytes sealed = FileIO::writeManifest(manifest, kSeed);
    const fs::path root = folder.path() / ".Tessellarium";
    const fs::path destination = FileIO::manifestURL(root, manifest.snapshotID);
    EXPECT_EQ(destination.filename().string(), "manifest_v4_" + manifest.snapshotID + ".tsicloudmanifest");
    // The storage folder has not been created at this point, so saving the manifest has to create
    // it.
    FileIO::persistSealedManifest(sealed, destination, kSeed, manifest);

    // The file is the combined box, byte for byte: nonce, ciphertext, tag, under the manifest key.
    const Bytes stored = readWholeFileBytes(destination);
    EXPECT_EQ(stored, sealed);
    const auto key = seedDerivedKey(kSeed, TessellariumSeedKeyPurpose::commonDocumentsManifest);
    // From here the layers are undone by hand in reverse order: open the box, decompress, compare
    // the JSON. This pins the stored format itself, which a round trip through the two manifest
    // methods alone would not do.
    const Bytes stream = crypto::aes256GcmOpenCombined(key, stored);
    // The extra 28 bytes are the 12-byte nonce and the 16-byte tag. The ciphertext is exactly as
    // long as the compressed stream.
    EXPECT_EQ(stored.size(), stream.size() + 28);
    const Bytes json = transformWithCompressionStream(stream, CompressionOperation::decode, CompressionAlgorithm::lzfse);
    EXPECT_EQ(std::string(json.begin(), json.end()), encodeCommonDocumentsManifestJSON(manifest));
    EXPECT_EQ(FileIO::openManifest(stored, kSeed), manifest);
    // A fresh nonce for every sealing.
    const Bytes again = FileIO::writeManifest(manifest, kSeed);
    // The first 12 bytes are the nonce. Manifest and seed are the same both times, and reusing a
    // nonce under one key would break the protection AES-GCM gives.
    EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 12), Bytes(again.begin(), again.begin() + 12));
    // Nothing but the manifest is left in the folder.
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{destination.filename().string()}));
}

TEST(CommonDocumentsSealedFiles, DamagedAndTamperedFilesAreRefused)
{
    test::TemporaryDirectory folder;
    const auto document = scannedDocument(folder.path() / "Documents" / "a.txt", "the quarterly figures");
    const auto manifest = manifestOf({entryOf(document, "payload_v4_" + std::string(64, 'a') + ".tsicloudpayload")});
    const Bytes sealed = FileIO::writeManifest(manifest, kSeed);
    // Returns a copy with one bit inverted, so the intact bytes stay available for the other
    // cases.
    const auto flipped = [&](std::size_t index) {
        Bytes copy = sealed;
        copy[index] ^= 0x01;
        return copy;
    };
    // Seals arbitrary text under a chosen key, compressed or not. This allows input that passes
    // authentication and fails only in a later step.
    const auto sealedPlaintext = [](std::string_view text, TessellariumSeedKeyPurpose purpose, bool compress) {
        Bytes plaintext(text.begin(), text.end());
        if (compress)
            plaintext = transformWithCompressionStream(plaintext, CompressionOperation::encode, CompressionAlgorithm::lzfse);
        return sealWithSeedDerivedKey(plaintext, kSeed, purpose);
    };
    // Only the version differs, so this manifest decrypts, decompresses and parses, and is turned
    // down for its number alone.
    auto version5 = manifest;
    version5.version = 5;

    struct Case {
        const char* name;
        Bytes bytes;
        // An empty text means that the input must be refused but the wording is left open.
        std::string expected;
    };
    // Index 20 lies behind the 12-byte nonce and so in the ciphertext; the last byte belongs to
    // the tag. The shortest possible box has 28 bytes, so 27 is too short, while a box cut by one
    // byte is long enough but no longer authentic. The intact case at the end shows that the
    // refusals come from the damage and not from the fixture.
    const std::vector<Case> cases = {
        {"a flipped nonce byte", flipped(0), "not authentic"},
        {"a flipped ciphertext byte", flipped(20), "not authentic"},
        {"a flipped tag byte", flipped(sealed.size() - 1), "not authentic"},
        {"cut to 27 bytes", Bytes(sealed.begin(), sealed.begin() + 27), "too short"},
        {"cut by one byte", Bytes(sealed.begin(), sealed.end() - 1), "not authentic"},
        {"empty", Bytes{}, "too short"},
        {"sealed with the payload key",
         sealedPlaintext(encodeCommonDocumentsManifestJSON(manifest), TessellariumSeedKeyPurpose::commonDocumentsPayload,
                         true),
         "not authentic"},
        {"sealed by another seed",
         sealWithSeedDerivedKey(transformWithCompressionStream(crypto::bytesOf(encodeCommonDocumentsManifestJSON(manifest)),
                                                               CompressionOperation::encode, CompressionAlgorithm::lzfse),
                                "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                "abandon about",
                                TessellariumSeedKeyPurpose::commonDocumentsManifest),
         "not authentic"},
        {"authentic but not an LZFSE stream",
         sealedPlaintext("{\"version\":4}", TessellariumSeedKeyPurpose::commonDocumentsManifest, false),
         "Snapshot manifest compression failed. Tessellarium could not process the recovery payload with the "
         "built-in codec."},
        {"authentic but of another version",
         sealedPlaintext(encodeCommonDocumentsManifestJSON(version5), TessellariumSeedKeyPurpose::commonDocumentsManifest,
                         true),
         "Unsupported Common Documents manifest version."},
        {"authentic but not JSON", sealedPlaintext("not json", TessellariumSeedKeyPurpose::commonDocumentsManifest, true),
         ""},
        {"intact", sealed, "opened"},
    };
    for (const auto& c : cases) {
        const std::string outcome = outcomeOf([&] { FileIO::openManifest(c.bytes, kSeed); });
        if (c.expected.empty())
            EXPECT_NE(outcome, "opened") << c.name;
        else
            EXPECT_EQ(outcome, c.expected) << c.name;
    }

    // A manifest that reads back as another snapshot is refused and removed again.
    auto other = manifest;
    // The sealed bytes still hold the original ID, so saving succeeds at first and the comparison
    // with the manifest passed in then fails.
    other.snapshotID += "x";
    const fs::path root = folder.path() / ".Tessellarium";
    const fs::path destination = FileIO::manifestURL(root, manifest.snapshotID);
    EXPECT_EQ(outcomeOf([&] { FileIO::persistSealedManifest(sealed, destination, kSeed, other); }),
              "Common Documents backup failed. The saved snapshot manifest could not be validated. The snapshot was "
              "not published.");
    // The folder stays but the rejected file is gone, so a later listing cannot mistake it for a
    // snapshot.
    EXPECT_TRUE(namesIn(root).empty());
    // The ID becomes part of a file name. With a slash in it the path would lead into another
    // folder, so it is refused before a path is returned.
    EXPECT_EQ(outcomeOf([&] { FileIO::manifestURL(root, "a/b"); }),
              "Common Documents failed. Invalid Common Documents snapshot ID.");
}

TEST(CommonDocumentsSealedFiles, APayloadIsStoredUnderItsIdentityNameAndReadBackExactly)
{
    test::TemporaryDirectory folder;
    const std::string text = "the quarterly figures, in the clear only at home";
    const auto document = scannedDocument(folder.path() / "Documents" / "figures.csv", text);
    const fs::path root = folder.path() / "Cloud" / ".Tessellarium";

    const std::string name = FileIO::reservePayloadName(document.contentIdentity, root);
    // The name depends only on the content identity, meaning path, size and times, and not on the
    // bytes of the document.
    EXPECT_EQ(name, "payload_v4_" + sha256DigestText(crypto::sha256(document.contentIdentity)) + ".tsicloudpayload");
    EXPECT_TRUE(FileIO::storePayload(*freshToken(), root / name, document, kSeed));
    // The caller passes the size it expects, and the last two arguments appear only in error
    // messages, as the mismatch below shows.
    const Bytes back = FileIO::readPayload(root / name, kSeed, text.size(), "Common Documents restore", "/x");
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{name}));
    // Nothing of the document is in the clear in the storage folder.
    const std::string stored = readWholeFile(root / name);
    // The chosen word occurs in the source text, so finding it here would mean that the text was
    // stored unencrypted.
    EXPECT_EQ(stored.find("quarterly"), std::string::npos);

    // The payload is authentic and complete, but one byte shorter than asked for. Authentication
    // alone is therefore not enough; the length must match the entry too.
    EXPECT_EQ(outcomeOf([&] { FileIO::readPayload(root / name, kSeed, text.size() + 1, "Common Documents restore", "/x"); }),
              "Common Documents restore failed. Size mismatch for /x.");
    // Opened with the manifest key, the payload is not authentic.
    EXPECT_EQ(outcomeOf([&] { FileIO::openManifest(crypto::toBytes(stored), kSeed); }), "not authentic");

    // Once the first-choice name is taken, a suffixed name is reserved, and the taken one is never replaced.
    const std::string second = FileIO::reservePayloadName(document.contentIdentity, root);
    EXPECT_TRUE(std::regex_match(second, std::regex("payload_v4_[0-9a-f]{64}-[0-9a-f]{32}\\.tsicloudpayload"))) << second;
    // The first 75 characters are the 11 of "payload_v4_" and the 64 hexadecimal digits of the
    // digest. Both names carry the same identity and differ only after that.
    EXPECT_EQ(second.substr(0, 75), name.substr(0, 75));
    // Storing checks the destination again and does not rely on an earlier reservation. The
    // comparison below confirms that the existing bytes were left alone.
    EXPECT_EQ(outcomeOf([&] { FileIO::storePayload(*freshToken(), root / name, document, kSeed); }),
              "Common Documents backup failed. The encrypted payload destination already exists. Existing backup "
              "data was preserved and the snapshot was not published.");
    EXPECT_EQ(readWholeFile(root / name), stored);

    // The presence check finds the stored payload.
    const auto entry = entryOf(document, name);
    EXPECT_EQ(outcomeOf([&] { FileIO::verifyPayloadFilesPresent({entry}, *freshToken(), root); }), "opened");
}

TEST(CommonDocumentsSealedFiles, AChangedDocumentOrAStopWritesNothing)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path() / ".Tessellarium";
    const auto touched = scannedDocument(folder.path() / "Documents" / "a.txt", "one");
    // The time is changed after the scan, so the record in hand is now out of date although the
    // text is the same.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, touched.absolutePath.c_str(), times, 0), 0);
    // Each document gets its own folder, because the helper scans the whole parent folder of the
    // one it writes.
    const auto deleted = scannedDocument(folder.path() / "Desktop" / "b.txt", "two");
    fs::remove(deleted.absolutePath);
    const auto kept = scannedDocument(folder.path() / "Download" / "c.txt", "three");
    auto cancelled = freshToken();
    cancelled->cancel();

    EXPECT_EQ(outcomeOf([&] { FileIO::storePayload(*freshToken(), root / "payload_v4_t.tsicloudpayload", touched, kSeed); }),
              "The file changed while Tessellarium was backing it up: " + touched.absolutePath);
    EXPECT_EQ(outcomeOf([&] { FileIO::storePayload(*freshToken(), root / "payload_v4_d.tsicloudpayload", deleted, kSeed); }),
              "The file changed while Tessellarium was backing it up: " + deleted.absolutePath);
    // This document is present and unchanged, so the cancelled token is the only possible cause of
    // the refusal.
    EXPECT_EQ(outcomeOf([&] { FileIO::storePayload(*cancelled, root / "payload_v4_k.tsicloudpayload", kept, kSeed); }),
              "cancelled");
    // Whether the storage folder itself was created is left open. What counts is that no payload,
    // whole or partial, is in it.
    EXPECT_TRUE(!fs::exists(root) || namesIn(root).empty());
}

TEST(CommonDocumentsSealedFiles, AnExistingManifestIsNeverReplaced)
{
    test::TemporaryDirectory folder;
    const auto manifest = manifestOf({});
    const fs::path root = folder.path() / ".Tessellarium";
    const fs::path destination = FileIO::manifestURL(root, manifest.snapshotID);
    fs::create_directories(root);
    // Stands for an earlier backup under the same name. It is no valid manifest, so the refusal
    // depends on the name being taken and not on the contents.
    std::ofstream(destination, std::ios::binary) << "earlier";
    EXPECT_EQ(outcomeOf([&] {
                  FileIO::persistSealedManifest(FileIO::writeManifest(manifest, kSeed), destination, kSeed, manifest);
              }),
              "Common Documents backup failed. The snapshot destination already exists or could not be reserved. "
              "Existing backups were preserved and the new snapshot was not published.");
    EXPECT_EQ(readWholeFile(destination), "earlier");
    // The sealed bytes must not remain under a temporary name either.
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{destination.filename().string()}));
    // The payload writer refuses the same way, in its own words.
    EXPECT_EQ(outcomeOf([&] { FileIO::writePayloadFileExactly(crypto::toBytes("sealed"), destination); }),
              "Common Documents backup failed. The encrypted payload destination changed while saving. The snapshot "
              "was not published.");
    EXPECT_EQ(readWholeFile(destination), "earlier");
}

TEST(CommonDocumentsSealedFiles, MissingEmptyOrFolderPayloadsStopTheCommit)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    fs::create_directories(root / "payload_v4_folder.tsicloudpayload");
    std::ofstream(root / "payload_v4_empty.tsicloudpayload").close();
    std::ofstream(root / "payload_v4_full.tsicloudpayload") << "x";
    // The link leads to the one payload that is accepted, so its refusal shows that links are not
    // followed.
    fs::create_symlink(root / "payload_v4_full.tsicloudpayload", root / "payload_v4_link.tsicloudpayload");
    // Only the key is filled in, so the outcome depends on what lies in the folder under that
    // name.
    const auto entryNamed = [](const std::string& key) {
        TessellariumCommonDocumentsBackupEntry e;
        e.payloadKey = key;
        return e;
    };
    const std::string unavailable = "Common Documents backup failed. A document payload was unavailable before the "
                                    "snapshot commit. The snapshot was not published.";
    // Each name is checked in a call of its own, so one refusal cannot hide the outcome of
    // another. A single byte is enough to count as present; the check does not open the payload.
    for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
             {"payload_v4_full.tsicloudpayload", "opened"},
             {"payload_v4_missing.tsicloudpayload", unavailable},
             {"payload_v4_empty.tsicloudpayload", unavailable},
             {"payload_v4_folder.tsicloudpayload", unavailable},
             {"payload_v4_link.tsicloudpayload", unavailable},
         })
        EXPECT_EQ(outcomeOf([&] { FileIO::verifyPayloadFilesPresent({entryNamed(key)}, *freshToken(), root); }), expected)
            << key;

    auto cancelled = freshToken();
    cancelled->cancel();
    // An empty list has no entry at which to notice the cancellation, so the token must be
    // examined apart from the entries.
    EXPECT_EQ(outcomeOf([&] { FileIO::verifyPayloadFilesPresent({}, *cancelled, root); }), "cancelled");
}

namespace sealed_test {

// Builds a system error wrapped in the given number of outer exceptions. Depth 0 is the bare
// error; with depth 2, "level 1" holds "level 0", which holds the system error.
std::exception_ptr nestedError(int depth, int code)
{
    try {
        throw std::system_error(code, std::generic_category(), "write");
    } catch (...) {
        std::exception_ptr current = std::current_exception();
        for (int level = 0; level < depth; ++level) {
            try {
                try {
                    // The current error is thrown again so that it is the one being handled when
                    // the next wrapper is thrown. The wrapper captures the exception in flight, so
                    // outside this handler it would have nothing to hold.
                    std::rethrow_exception(current);
                } catch (...) {
                    std::throw_with_nested(std::runtime_error("level " + std::to_string(level)));
                }
            } catch (...) {
                // The wrapped error becomes the input of the next pass, so the chain grows
                // outwards.
                current = std::current_exception();
            }
        }
        return current;
    }
}

} // namespace sealed_test

TEST(CommonDocumentsSealedFiles, AFullDiskIsFoundFourLevelsDownAtMost)
{
    EXPECT_TRUE(FileIO::isOutOfSpaceError(nestedError(0, ENOSPC)));
    EXPECT_TRUE(FileIO::isOutOfSpaceError(nestedError(3, ENOSPC)));
    // Four wrappers are the last depth at which the full disk is still found; with a fifth the
    // search ends before it reaches the system error.
    EXPECT_TRUE(FileIO::isOutOfSpaceError(nestedError(4, ENOSPC)));
    EXPECT_FALSE(FileIO::isOutOfSpaceError(nestedError(5, ENOSPC)));
    // The depth is within reach here, so the false result comes from the error code alone.
    EXPECT_FALSE(FileIO::isOutOfSpaceError(nestedError(1, EEXIST)));
    // A file system error is a system error too, and here its code belongs to the system category
    // instead of the generic one. Both have to be recognised.
    EXPECT_TRUE(FileIO::isOutOfSpaceError(std::make_exception_ptr(
        fs::filesystem_error("write", std::error_code(ENOSPC, std::system_category())))));
}

TEST(CommonDocumentsSealedFiles, StorageFolderHelpers)
{
    test::TemporaryDirectory folder;
    // The first four are spellings of one path, differing by a dot, a parent step and a trailing
    // slash. The first spelling is kept, and the order of the remaining paths is preserved.
    const std::vector<fs::path> listed{"/a/b", "/a/./b", "/a/c/../b", "/a/b/", "/a/d"};
    EXPECT_EQ(FileIO::uniqueFileURLsByStandardizedPath(listed), (std::vector<fs::path>{"/a/b", "/a/d"}));
    EXPECT_TRUE(FileIO::uniqueFileURLsByStandardizedPath({}).empty());

    fs::create_directories(folder.path() / ".Tessellarium");
    fs::create_directories(folder.path() / "Visible");
    // A folder counts as hidden through the dot at the start of its name. The call accepts such a
    // folder if it exists, and throws for a name without the dot or a folder that is missing.
    EXPECT_NO_THROW(FileIO::markCommonDocumentsStorageHidden(folder.path() / ".Tessellarium"));
    EXPECT_THROW(FileIO::markCommonDocumentsStorageHidden(folder.path() / "Visible"), fs::filesystem_error);
    EXPECT_THROW(FileIO::markCommonDocumentsStorageHidden(folder.path() / ".Missing"), fs::filesystem_error);
}
