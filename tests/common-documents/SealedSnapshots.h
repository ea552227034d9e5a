#pragma once

// Sealed Common Documents snapshots as a backup leaves them in its folder: the manifest sealed with the
// account's words, beside a payload file for each document it names.

#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "tests/support/FileContents.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tess::test {

// The name of the payload file whose sealed contents are named by `digit`.
inline std::string commonDocumentsPayloadName(char digit)
{
    return "payload_v4_" + std::string(64, digit) + ".tsicloudpayload";
}

// A 4-byte document at `path` in payload `payloadDigit`, last changed at `modifiedNanoseconds`, with every
// kind of metadata recorded.
inline TessellariumCommonDocumentsBackupEntry
recordedCommonDocument(const std::string& path, char payloadDigit, std::int64_t modifiedNanoseconds)
{
    TessellariumCommonDocumentsBackupEntry e;
    e.absolutePath = path;
    e.payloadKey = commonDocumentsPayloadName(payloadDigit);
    e.size = 4;
    e.modificationTimeNanoseconds = modifiedNanoseconds;
    e.hasModificationTimeMetadata = e.hasOwnershipMetadata = e.hasPOSIXPermissionsMetadata = true;
    e.hasBSDFlagsMetadata = e.hasExtendedAttributesMetadata = e.hasACLMetadata = true;
    e.contentIdentity = path + "|file|4|" + std::to_string(modifiedNanoseconds) + "|nil|nil";
    return e;
}

// Snapshot `id` of `entries`, made at `createdAt` and sealed with `seed`, stored in `root` under
// `fileID` (its own ID where that is empty), with a payload file for each entry that has none yet.
inline void storeSealedCommonDocumentsSnapshot(const std::filesystem::path& root, const std::string& id,
                                               std::chrono::system_clock::time_point createdAt,
                                               std::vector<TessellariumCommonDocumentsBackupEntry> entries,
                                               std::string_view seed, const std::string& fileID = {})
{
    using FileIO = TessellariumCommonDocumentsBackupFileIO;
    TessellariumCommonDocumentsBackupManifest m;
    m.snapshotID = id;
    m.displayName = id;
    m.createdAt = createdAt;
    m.sourceName = "Common Documents";
    for (const auto& e : entries) {
        m.totalLogicalBytes += e.size;
        if (!std::filesystem::exists(root / e.payloadKey))
            writeFileBytes(root / e.payloadKey, std::string_view("data"));
    }
    m.fileCount = static_cast<std::int64_t>(entries.size());
    m.entries = std::move(entries);
    FileIO::persistSealedManifest(FileIO::writeManifest(m, seed),
                                  FileIO::manifestURL(root, fileID.empty() ? id : fileID), seed, m);
}

} // namespace tess::test
