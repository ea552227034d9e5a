#pragma once

#include "core/runtime/Published.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

class BackupEngineBrowserState;
class BackupEngineLoadedBrowserSnapshot;
class BackupEngineSnapshotDeletionQueue;

// The snapshots the engine offers for browsing: the manifest index installed with its published
// summaries and the newest snapshot's figures, the browser's status line and the loaded snapshot let go
// when it is no longer offered.
class BackupEngineSnapshotListing {
public:
    // Reduces the index's summaries to those offered for browsing.
    using Annotation = std::function<std::vector<BackupEngineSnapshotSummary>(
        const std::vector<BackupEngineSnapshotSummary>&, std::chrono::system_clock::time_point now,
        const std::set<std::string>& queued)>;

    // What the listing needs of the engine: the published values it reads and sets, the index it
    // installs, the deletion queue it marks the summaries from.
    struct Needs {
        Published<BackupEngineLiveState>& liveState;
        Published<std::vector<BackupEngineSnapshotSummary>>& snapshotSummaries;
        Published<std::optional<BackupEngineSnapshotSummary>>& loadedManifestSummary;
        BackupEngineBrowserState& browser;
        BackupEngineLoadedBrowserSnapshot& loadedBrowserSnapshot;
        BackupEngineManifestIndex& manifestIndex;
        const BackupEngineSnapshotDeletionQueue& deletionQueue;
        // Whether a multipart build is still recorded: a batch in flight keeps the last stage's record.
        std::function<bool()> hasMultipartBuilds;
        std::function<void()> refreshPendingSnapshotPresentation;
    };

    explicit BackupEngineSnapshotListing(Needs needs);
    BackupEngineSnapshotListing(const BackupEngineSnapshotListing&) = delete;
    BackupEngineSnapshotListing& operator=(const BackupEngineSnapshotListing&) = delete;

    // Default (none installed): every summary not queued for deletion, since no retention planner
    // decides otherwise yet.
    void setAnnotation(Annotation annotate);
    void installSnapshotSummaries(BackupEngineManifestsByKey manifestsByKey,
                                  std::vector<BackupEngineSnapshotSummary> summaries,
                                  BackupEnginePayloadKeySet referencedPayloadKeys,
                                  std::map<std::string, crypto::Sha256Digest> cachedFileDigests = {});
    std::vector<BackupEngineSnapshotSummary>
    offeredSnapshotSummaries(const std::vector<BackupEngineSnapshotSummary>& summaries) const;
    void setBrowserStatus(const std::string& description, BackupEngineBrowserPresentationState state,
                          BackupEngineBrowserStatusCondition condition);
    void clearBrowserSnapshot();

private:
    // Lets go of a loaded or selected snapshot that is no longer offered and words the browser's status.
    void forgetWhatIsNoLongerOffered(const std::set<std::string>& offeredKeys);
    // Gives the loaded snapshot the row the list now offers for it (its retention reason above all).
    void followLoadedSummary(const std::vector<BackupEngineSnapshotSummary>& offered);

    Needs needs_;
    Annotation annotate_;
};

} // namespace tess
