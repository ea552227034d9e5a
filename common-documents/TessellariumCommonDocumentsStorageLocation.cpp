/*
 * Decides where snapshots are stored and which folders are scanned, and keeps a test process
 * inside its own test root. The places and the isolation are worked out first and then fixed in
 * the location object. resolveStorageRoot() picks one root from them, and resolveSourceRoots()
 * uses knownStorageRoots() to keep storage out of the scan. The freeze gate is asked again on each
 * call, because it stops both the creation of storage and the hidden marking.
 */
#include "common-documents/TessellariumCommonDocumentsStorageLocation.h"

#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSharedConstants.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Paths.h"

#include <QDir>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIsolationStage = "Common Documents MCP isolation";

fs::path standardized(const fs::path& path)
{
    return resolveStandardizedFileURL(path.string());
}

// Both paths must be canonical and absolute, and the root itself does not count. Under a root
// /home/a/T the path /home/a/T/run1 passes, while /home/a/T fails.
bool isStrictlyInside(const std::string& path, const std::string& root)
{
    return isCanonicalAbsolutePath(path) && isCanonicalAbsolutePath(root) && path != root &&
           isPathInsideOrEqual(path, root);
}

// The leading slash counts as a component, so /home/a gives 3. Only the comparison between two
// paths matters to the sort that uses it.
std::size_t componentCount(const fs::path& path)
{
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

} // namespace

TessellariumCommonDocumentsStoragePlaces
TessellariumCommonDocumentsStoragePlaces::forThisComputer(const std::optional<fs::path>& chosenSyncedFolder)
{
    TessellariumCommonDocumentsStoragePlaces places;
    // The chosen folder stands where the system's container would, and a container the system cannot
    // find is absent: a synced folder that is gone (its sync client unlinked, its drive not mounted) is
    // no container a backup may create again as a plain local folder, whose snapshots nothing syncs.
    if (!chosenSyncedFolder) {
        places.cloudContainer = paths::ubiquityContainer();
    } else if (std::error_code error; fs::is_directory(standardized(*chosenSyncedFolder), error)) {
        // A folder that cannot be examined sets the error code and makes is_directory false, so it
        // counts as absent just like one that is gone.
        places.cloudContainer = standardized(*chosenSyncedFolder);
    }
    places.canonicalTestRoot = standardized(fs::path(QDir::homePath().toStdString()) / "Tessellarium-MCP-TestData");
    return places;
}

std::optional<fs::path> TessellariumCommonDocumentsStoragePlaces::containerRoot() const
{
    if (!cloudContainer)
        return std::nullopt;
    return *cloudContainer / kCommonDocumentsHiddenRootDirectoryName;
}

std::optional<fs::path> TessellariumCommonDocumentsStoragePlaces::cloudDriveRoot() const
{
    if (!cloudDriveFolder)
        return std::nullopt;
    return *cloudDriveFolder / kCommonDocumentsHiddenRootDirectoryName;
}

TessellariumCommonDocumentsTestIsolation
TessellariumCommonDocumentsTestIsolation::fromEnvironment(const fs::path& canonicalTestRoot)
{
    TessellariumCommonDocumentsTestIsolation isolation;
    const char* allowOwner = std::getenv("TESSELLARIUM_MCP_ALLOW_OWNER_COMMON_DOCUMENTS");
    // Exactly "1" grants this. An unset variable or any other text, such as "true", leaves it off.
    isolation.mcpMayUseOwnerStorage = allowOwner && std::string_view(allowOwner) == "1";
    if (!isMCPEnabledByEnvironment())
        return isolation;
    const char* campaign = std::getenv("TESSELLARIUM_MCP_COMMON_DOCUMENTS_ROOT");
    if (!campaign || !*campaign)
        return isolation;
    const fs::path root = resolveStandardizedFileURL(campaign);
    // A campaign folder outside the test root, or equal to it, is left out without an error here.
    // The refusal comes later: resolveStorageRoot() then finds no campaign root and throws, unless
    // owner storage was allowed.
    if (isStrictlyInside(root.string(), standardized(canonicalTestRoot).string()))
        isolation.mcpCampaignStorageRootURL = root;
    return isolation;
}

// The gate is kept by reference and must outlive this object; the other arguments are moved in and
// owned. Both callbacks may be empty, and each is tested before it is called.
TessellariumCommonDocumentsStorageLocation::TessellariumCommonDocumentsStorageLocation(
    TessellariumCommonDocumentsStoragePlaces places, TessellariumCommonDocumentsTestIsolation isolation,
    const TessellariumOwnerMutationFreezeGate& freezeGate, DefaultSources defaultSources, MoveEarlierData moveEarlierData)
    : places_(std::move(places)), isolation_(std::move(isolation)), freezeGate_(freezeGate),
      defaultSources_(std::move(defaultSources)), moveEarlierData_(std::move(moveEarlierData))
{
}

// Plain lookups come through here as well as creation, so it must write nothing while the freeze
// is active and must not turn a failed marking into a failed lookup.
void TessellariumCommonDocumentsStorageLocation::tryMarkHidden(const fs::path& root) const
{
    if (freezeGate_.isActive() || !itemExists(root))
        return;
    try {
        TessellariumCommonDocumentsBackupFileIO::markCommonDocumentsStorageHidden(root);
    } catch (const std::exception&) {
        // The name already hides the folder; the flag is a second layer only.
    }
}

void TessellariumCommonDocumentsStorageLocation::createHiddenRoot(const fs::path& root) const
{
    fs::create_directories(root);
    tryMarkHidden(root);
}

// The cases run from the strictest to the most general: freeze, campaign root, refusal of a test
// process without one, then the user's own places. Moving the refusal below the container or drive
// branches would let a test process reach the owner's storage.
TessellariumCommonDocumentsResolvedStorageRoot TessellariumCommonDocumentsStorageLocation::resolveStorageRoot(bool create) const
{
    using Mode = TessellariumCommonDocumentsBackupStorageMode;
    // This stands before every branch, so a freeze also stops the creation of a campaign folder.
    // Lookups with create false still work during a freeze.
    if (create && freezeGate_.isActive())
        throw TessellariumOwnerMutationFreezeGate::freezeError("Creating Common Documents storage");
    if (isolation_.mcpCampaignStorageRootURL) {
        if (create)
            fs::create_directories(*isolation_.mcpCampaignStorageRootURL);
        return {*isolation_.mcpCampaignStorageRootURL, Mode::mcpTestStorage};
    }
    if (isMCPEnabledByEnvironment() && !isolation_.mcpMayUseOwnerStorage)
        throw BackupEngineError::stageFailed(std::string(kIsolationStage),
                                             "The scoped test process has no campaign-owned Common Documents storage root.");

    const auto driveRoot = places_.cloudDriveRoot();
    if (!places_.cloudContainer) {
        // Once this check has passed, cloudDriveFolder is set and so driveRoot holds a value,
        // which the dereferences below need. The folder must also exist already; create makes only
        // the hidden folder inside it.
        if (!places_.cloudDriveFolder || !itemExists(*places_.cloudDriveFolder))
            throw BackupEngineError::stageFailed("Common Documents", "iCloud Drive folder is not available.");
        if (create)
            createHiddenRoot(*driveRoot);
        else
            tryMarkHidden(*driveRoot);
        return {*driveRoot, Mode::userICloudDriveFallback};
    }
    const fs::path containerRoot = *places_.containerRoot();
    if (create) {
        // When creating, the container wins even if the drive folder still holds data. The folder
        // has to exist before the callback runs, since that moves earlier data into it.
        createHiddenRoot(containerRoot);
        if (moveEarlierData_)
            moveEarlierData_(containerRoot);
        return {containerRoot, Mode::appUbiquityContainer};
    }
    // Data an earlier run kept in the cloud drive stays reachable until a backup creates the container's
    // folder and moves it there.
    if (!itemExists(containerRoot) && driveRoot && itemExists(*driveRoot)) {
        tryMarkHidden(*driveRoot);
        return {*driveRoot, Mode::userICloudDriveFallback};
    }
    tryMarkHidden(containerRoot);
    return {containerRoot, Mode::appUbiquityContainer};
}

// The container's folder comes before the drive's, and an unset place adds nothing. With neither
// place set the list is empty.
std::vector<fs::path> TessellariumCommonDocumentsStorageLocation::legacyVisibleStorageRoots() const
{
    std::vector<fs::path> roots;
    for (const auto& folder : {places_.cloudContainer, places_.cloudDriveFolder})
        if (folder)
            roots.push_back(*folder / "Tessellarium" / "FreeBackups");
    return TessellariumCommonDocumentsBackupFileIO::uniqueFileURLsByStandardizedPath(roots);
}

std::vector<fs::path> TessellariumCommonDocumentsStorageLocation::knownStorageRoots(const fs::path& root) const
{
    // The comparison uses the standardized form, so a different spelling of a path in the test
    // root is still recognised and returned alone.
    const fs::path given = standardized(root);
    // Test storage never widens to the owner's places.
    if (isPathInsideOrEqual(given.string(), standardized(places_.canonicalTestRoot).string()))
        return {given};
    std::vector<fs::path> roots{root};
    if (const auto drive = places_.cloudDriveRoot())
        roots.push_back(*drive);
    if (const auto container = places_.containerRoot())
        roots.push_back(*container);
    for (const auto& legacy : legacyVisibleStorageRoots())
        roots.push_back(legacy);
    return TessellariumCommonDocumentsBackupFileIO::uniqueFileURLsByStandardizedPath(roots);
}

// Works in three passes: collect the existing sources that are not storage, sort them with the
// shallowest first, then accept each one that no accepted folder already covers. Scanning a
// storage folder would make backups take in their own snapshots.
std::vector<fs::path> TessellariumCommonDocumentsStorageLocation::resolveSourceRoots(const fs::path& storageRoot) const
{
    std::set<std::string> excluded;
    for (const auto& root : knownStorageRoots(storageRoot))
        excluded.insert(standardized(root).string());
    std::vector<fs::path> candidates;
    for (const auto& root : TessellariumCommonDocumentsBackupFileIO::uniqueFileURLsByStandardizedPath(
             defaultSources_ ? defaultSources_() : std::vector<fs::path>{})) {
        const fs::path path = standardized(root);
        if (!itemExists(path))
            continue;
        const std::string text = path.string();
        const bool isStorage = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& storage) {
            // The added slash keeps siblings apart: with storage /c/.T, the source /c/.T/x is
            // dropped but /c/.T2 stays. The test goes one way, so a source that merely contains a
            // storage folder is kept.
            return text == storage || text.starts_with(storage + "/");
        });
        if (!isStorage)
            candidates.push_back(path);
    }
    // A parent must come before its children, or the pass below would accept both. /d/Docs has 3
    // components and /d/Docs/Work has 4, so the parent is accepted first and the child is then
    // covered. Ties are ordered by text, which keeps the result the same from run to run.
    std::stable_sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
        const auto ca = componentCount(a);
        const auto cb = componentCount(b);
        return ca != cb ? ca < cb : a.string() < b.string();
    });
    std::vector<fs::path> accepted;
    for (const auto& candidate : candidates) {
        const std::string text = candidate.string();
        const bool covered = std::any_of(accepted.begin(), accepted.end(), [&](const fs::path& root) {
            return isCanonicalAbsolutePath(text) && isCanonicalAbsolutePath(root.string()) &&
                   isPathInsideOrEqual(text, root.string());
        });
        if (!covered)
            accepted.push_back(candidate);
    }
    return accepted;
}

bool TessellariumCommonDocumentsStorageLocation::canRunWithSourceRoots(const std::optional<std::vector<fs::path>>& roots)
{
    // Under the test hooks, absent sources and an empty list both refuse the run; otherwise the
    // argument does not matter.
    return !isMCPEnabledByEnvironment() || (roots && !roots->empty());
}

// Throws at the first source that is not strictly inside the test root, so one bad path refuses
// the whole list. The test root itself is refused too.
void TessellariumCommonDocumentsStorageLocation::validateMCPSourceRoots(
    const std::optional<std::vector<std::string>>& paths) const
{
    if (!isMCPEnabledByEnvironment())
        return;
    if (!paths || paths->empty())
        throw BackupEngineError::stageFailed(
            std::string(kIsolationStage),
            "MCP tests must provide a synthetic Common Documents source below the canonical test root.");
    const std::string testRoot = standardized(places_.canonicalTestRoot).string();
    for (const auto& path : *paths)
        if (!isStrictlyInside(resolveStandardizedFileURL(path).string(), testRoot))
            throw BackupEngineError::stageFailed(std::string(kIsolationStage),
                                                 "MCP Common Documents sources must stay below " + testRoot + ".");
}

} // namespace tess
