/*
 * Maps content identities to payload files already in the storage folder, and deletes payload
 * files that no current manifest or deletion journal names. The reuse index comes from the newest
 * manifest alone, and only after interrupted deletions have been reconciled without a failure.
 * Removal gathers the referenced keys before it deletes anything, so an exception while a manifest
 * is read leaves the payloads in place.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"

#include "core/BackupEngineError.h"
#include "platform/base/AtomicFile.h"

#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;

namespace {

std::vector<fs::path> directContents(const fs::path& root)
{
    // The whole listing is taken first, so later removals do not disturb a live directory
    // iterator.
    std::vector<fs::path> items;
    for (const auto& item : fs::directory_iterator(root))
        items.push_back(item.path());
    return items;
}

// The distinct content identities and sizes of the entries that name one payload key.
struct PayloadOwners {
    std::set<std::string> contentIdentities;
    std::set<std::uint64_t> sizes;
    // Two entries naming one key with sizes 10 and 12 give two sizes, so that key is not offered
    // for reuse.
    bool isUnambiguous() const { return contentIdentities.size() == 1 && sizes.size() == 1; }
};

bool isPresentPayloadFile(const fs::path& file)
{
    // lstat does not follow links, so a symbolic link fails the regular-file test; an empty file
    // is refused too.
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

} // namespace

std::map<std::string, std::string>
FileIO::loadReusablePayloadIndex(const fs::path& root, const TessellariumCommonDocumentsBackupCancellationToken& token,
                                 CommonDocumentsSeedCache::Custody seedCustody)
{
    checkCancellation(token);
    if (!itemExists(root))
        return {};
    CommonDocumentsSeedCache seed(std::move(seedCustody));
    const auto reconciliation = reconcileDeletionJournals(root, seed, &token);
    if (!reconciliation.failures.empty()) {
        std::string lines = reconciliation.failures.front();
        if (reconciliation.failures.size() > 1)
            lines += " " + reconciliation.failures[1];
        throw BackupEngineError::stageFailed(
            "Common Documents retention",
            "An interrupted deletion still needs cleanup. No additional restore point was removed. " + lines);
    }
    const auto newest = newestManifestURL(directContents(root));
    if (!newest)
        return {};
    const auto manifest = readStoredManifest(*newest, seed);

    std::map<std::string, PayloadOwners> owners;
    for (const auto& entry : manifest.entries) {
        checkCancellation(token);
        auto& owner = owners[entry.payloadKey];
        owner.contentIdentities.insert(entry.contentIdentity);
        owner.sizes.insert(entry.size);
    }
    std::map<std::string, std::string> index;
    for (const auto& entry : manifest.entries) {
        checkCancellation(token);
        // The first entry with a usable payload wins. If its file is absent, a later entry with
        // the same identity can still supply another key.
        if (index.contains(entry.contentIdentity) || !owners[entry.payloadKey].isUnambiguous())
            continue;
        if (isPresentPayloadFile(root / entry.payloadKey))
            index.emplace(entry.contentIdentity, entry.payloadKey);
    }
    checkCancellation(token);
    return index;
}

std::set<std::string> FileIO::referencedPayloadKeys(const fs::path& root, CommonDocumentsSeedCache& seed)
{
    std::set<std::string> keys;
    if (!itemExists(root))
        return keys;
    for (const auto& item : directContents(root)) {
        const auto name = item.filename().string();
        // Journals count as references too, so a payload named only by a journal is kept.
        if (!isCurrentManifestName(name) && !isCurrentDeletionJournalName(name))
            continue;
        for (const auto& entry : readStoredManifest(item, seed).entries)
            keys.insert(entry.payloadKey);
    }
    return keys;
}

std::int64_t FileIO::removeUnreferencedPayloadFiles(const fs::path& root, CommonDocumentsSeedCache::Custody seedCustody)
{
    CommonDocumentsSeedCache seed(std::move(seedCustody));
    const auto referenced = referencedPayloadKeys(root, seed);
    if (!itemExists(root))
        return 0;
    std::int64_t removed = 0;
    for (const auto& item : directContents(root)) {
        const auto name = item.filename().string();
        struct stat status {};
        // A folder or a link that merely carries a payload's name is not a payload.
        if (::lstat(item.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (!isCurrentPayloadName(name) || referenced.contains(name))
            continue;
        noteStorageStep("payload-removal");
        // This overload throws on failure, which ends the run; files removed before that stay
        // removed and no count is returned.
        fs::remove(item);
        ++removed;
    }
    return removed;
}

} // namespace tess
