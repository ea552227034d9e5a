#pragma once

#include "core/TessellariumPayloadReference.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

// What the visible Warps hold on to in the storage shared with Backup: the objects the customer's
// storage accounting protects (cached for 300 s while the mirror folder and the tombstone index keep
// their modification dates), the references that count as in use for the retained-deleted figure with
// the revision that changes with them, and the Backup payloads that no Backup cleanup may delete.
// Nothing here changes a file. Main thread only.
class TessellariumWarpConsumerAccounting {
public:
    // The visible manifests and how many mirror files could not be read (the reader reports them; they
    // are left out); the reader throws when the visible set cannot be known.
    struct VisibleManifests {
        std::vector<TessellariumWarpManifest> manifests;
        std::size_t unreadableFileCount = 0;
    };

    struct Needs {
        // Throws when the shared Zira folder cannot be found.
        std::function<std::filesystem::path()> warpRoot;
        std::function<VisibleManifests()> visibleManifests;
        // Throws the reconciliation gate's refusal for the title.
        std::function<void(const std::string& title)> requireReconciledWarpState;
    };

    // The modification dates that tell a cached consumer-health selection is still current.
    struct CacheSignature {
        std::optional<std::filesystem::file_time_type> mirrorDirectoryModificationDate;
        std::optional<std::filesystem::file_time_type> destroyedManifestIndexModificationDate;
        bool operator==(const CacheSignature&) const = default;
    };

    static constexpr std::chrono::seconds kConsumerHealthCacheLifetime{300};
    static constexpr const char* kBackupReferencesTitle = "Reading Zira references to Backup storage";

    explicit TessellariumWarpConsumerAccounting(Needs needs) : needs_(std::move(needs)) {}

    // Every object (both namespaces) the visible Warps hold: each manifest object and each file
    // entry's payloads. Incomplete when a mirror file could not be read or the visible set could not
    // be known. Never throws.
    TessellariumProtectedObjectReferenceSelection protectedObjectReferencesForConsumerHealth();
    // Changes whenever that selection does (it is taken up again as it would be for a caller), without
    // copying it: a reader that kept what it measured for one value need not ask for the selection.
    std::uint64_t protectedSelectionRevision();
    CacheSignature consumerHealthCacheSignature() const;

    // Takes up the payload references of the file entries of the given (visible) manifests; a
    // different set raises the revision by one, an equal one changes nothing.
    void refreshActivePayloadReferences(const std::vector<TessellariumWarpManifest>& manifests);
    const TessellariumPayloadReferenceSet& activePayloadReferences() const { return activeReferences_; }
    std::uint64_t revision() const { return revision_; }

    // The Backup-namespace payload keys the visible Warps' file entries name. Throws the reconciliation
    // gate's refusal, or when the visible set cannot be known or a mirror file cannot be read (a
    // reference it may hold would be missed).
    std::set<std::string> warpReferencedBackupPayloadKeys();

private:
    struct CachedSelection {
        CacheSignature signature;
        std::chrono::system_clock::time_point computedAt;
        TessellariumProtectedObjectReferenceSelection selection;
    };
    // The cached selection, taken up again when its signature changed or its lifetime ended.
    const CachedSelection& currentConsumerHealthSelection();

    Needs needs_;
    std::optional<CachedSelection> consumerHealthCache_;
    TessellariumPayloadReferenceSet activeReferences_;
    std::uint64_t revision_ = 0;
    std::uint64_t protectedSelectionRevision_ = 0;
};

} // namespace tess
