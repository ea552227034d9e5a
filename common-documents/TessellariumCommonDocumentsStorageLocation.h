#pragma once

// Where Common Documents keeps its snapshots, which folders a backup scans, and how a test process is
// kept away from the owner's storage and documents.
//
// The storage folder (".Tessellarium", hidden by its name) lies in the program's cloud-documents
// container: <data root>/Tessellarium-CloudDocuments, or a synced folder the user chose in its place.
// Where a computer offers no container but a cloud drive folder, the storage folder lies in that folder
// instead; this Linux build always has a container.

#include "common-documents/TessellariumCommonDocumentsBackupRecords.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class TessellariumOwnerMutationFreezeGate;

// The places of this user's cloud storage.
struct TessellariumCommonDocumentsStoragePlaces {
    // The program's own cloud-documents container.
    std::optional<std::filesystem::path> cloudContainer;
    // A cloud drive folder of the user's, used only without a container.
    std::optional<std::filesystem::path> cloudDriveFolder;
    // The one folder test processes may keep synthetic Common Documents data in (standardized).
    std::filesystem::path canonicalTestRoot;

    // This computer's: the synced folder the user chose (no container while that folder is not there),
    // else the data root's container; no cloud drive folder; the test root in the home folder.
    static TessellariumCommonDocumentsStoragePlaces
    forThisComputer(const std::optional<std::filesystem::path>& chosenSyncedFolder = std::nullopt);

    std::optional<std::filesystem::path> containerRoot() const;
    std::optional<std::filesystem::path> cloudDriveRoot() const;
};

// Fixed when the controller is created.
struct TessellariumCommonDocumentsTestIsolation {
    // A test campaign's own storage folder, strictly inside the canonical test root.
    std::optional<std::filesystem::path> mcpCampaignStorageRootURL;
    // A test process may use the owner's storage only when told so.
    bool mcpMayUseOwnerStorage = false;

    // TESSELLARIUM_MCP_COMMON_DOCUMENTS_ROOT (read only with the test hooks on) and
    // TESSELLARIUM_MCP_ALLOW_OWNER_COMMON_DOCUMENTS.
    static TessellariumCommonDocumentsTestIsolation fromEnvironment(const std::filesystem::path& canonicalTestRoot);
};

struct TessellariumCommonDocumentsResolvedStorageRoot {
    std::filesystem::path root;
    TessellariumCommonDocumentsBackupStorageMode mode = TessellariumCommonDocumentsBackupStorageMode::unavailable;
    bool operator==(const TessellariumCommonDocumentsResolvedStorageRoot&) const = default;
};

class TessellariumCommonDocumentsStorageLocation {
public:
    using DefaultSources = std::function<std::vector<std::filesystem::path>()>;
    // Run after the container's storage folder was created, to bring data from an earlier root into it;
    // it reports its own outcome and never fails the resolution.
    using MoveEarlierData = std::function<void(const std::filesystem::path& containerRoot)>;

    TessellariumCommonDocumentsStorageLocation(TessellariumCommonDocumentsStoragePlaces places,
                                               TessellariumCommonDocumentsTestIsolation isolation,
                                               const TessellariumOwnerMutationFreezeGate& freezeGate,
                                               DefaultSources defaultSources, MoveEarlierData moveEarlierData = {});

    const TessellariumCommonDocumentsStoragePlaces& places() const { return places_; }
    const TessellariumCommonDocumentsTestIsolation& isolation() const { return isolation_; }

    // The storage folder and its mode. Only a backup creates it (`create`); otherwise nothing is
    // created, moved or deleted. Refusals are stageFailed errors.
    TessellariumCommonDocumentsResolvedStorageRoot resolveStorageRoot(bool create) const;
    // Every place this user's Common Documents data may lie, the given root first; a root in the
    // canonical test root stands alone.
    std::vector<std::filesystem::path> knownStorageRoots(const std::filesystem::path& root) const;
    // The visible storage folders of the layout before the hidden one.
    std::vector<std::filesystem::path> legacyVisibleStorageRoots() const;
    // The folders a backup scans: the default source folders that exist, without repeats, without the
    // storage folders and without folders inside another source, fewest components first.
    std::vector<std::filesystem::path> resolveSourceRoots(const std::filesystem::path& storageRoot) const;

    // Under the test hooks a run includes Common Documents only with explicit sources.
    static bool canRunWithSourceRoots(const std::optional<std::vector<std::filesystem::path>>& roots);
    // Under the test hooks every explicit source must lie strictly below the canonical test root.
    void validateMCPSourceRoots(const std::optional<std::vector<std::string>>& paths) const;

private:
    void tryMarkHidden(const std::filesystem::path& root) const;
    void createHiddenRoot(const std::filesystem::path& root) const;

    TessellariumCommonDocumentsStoragePlaces places_;
    TessellariumCommonDocumentsTestIsolation isolation_;
    const TessellariumOwnerMutationFreezeGate& freezeGate_;
    DefaultSources defaultSources_;
    MoveEarlierData moveEarlierData_;
};

} // namespace tess
