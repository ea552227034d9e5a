#pragma once

#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// Which bucket a protected object lives in: the backup bucket or Zira's. The backup engine's payload
// references are handed over in this form (the engine's own types live above this library).
enum class RenterdProtectedObjectNamespace { backup, warp };

struct RenterdProtectedObjectReference {
    RenterdProtectedObjectNamespace objectNamespace = RenterdProtectedObjectNamespace::backup;
    std::string key;
    auto operator<=>(const RenterdProtectedObjectReference&) const = default;
};

// The objects the backup engine needs to stay available, and whether it could name all of them.
struct RenterdProtectedObjectReferenceSelection {
    std::set<RenterdProtectedObjectReference> references;
    bool isComplete = false;
    bool operator==(const RenterdProtectedObjectReferenceSelection&) const = default;
};

// What the selection is made of, as the backup engine counts its changes: the installed manifests, the
// snapshots offered for browsing, whether the saved state is safe, and Zira's protected selection.
// Equal revisions mean equal selections, so a health measured for one stands without the selection
// being made again; it is a few numbers and keys however many payloads the snapshots hold.
struct RenterdProtectedObjectReferenceSelectionRevision {
    std::uint64_t manifestsRevision = 0;
    std::vector<std::string> publishedManifestKeys;
    bool isSavedStateSafe = false;
    std::uint64_t warpProtectedSelectionRevision = 0;
    bool operator==(const RenterdProtectedObjectReferenceSelectionRevision&) const = default;
};

// What tells two selections apart without keeping one of them whole: SHA-256 over each reference's
// namespace and length-prefixed key in the set's order, then whether it is complete. Equal selections
// give equal digests; a selection of 100,000 payloads is 32 bytes instead of a second copy of its keys.
using RenterdProtectedObjectReferenceSelectionDigest = std::array<std::uint8_t, 32>;
RenterdProtectedObjectReferenceSelectionDigest
digestOfProtectedObjectReferenceSelection(const RenterdProtectedObjectReferenceSelection& selection);

// The digest of the empty, complete selection, made once: every uploaded file resets the cached health
// to it, and a digest's own set-up costs more than the little it hashes.
const RenterdProtectedObjectReferenceSelectionDigest&
digestOfEmptyCompleteProtectedObjectReferenceSelection();


// The referenced objects measured against the two buckets' listings. Keys match with "/" trimmed from
// both ends; a later object of a bucket with the same trimmed key wins. Pure; never fails.
RenterdProtectedObjectHealthSnapshot
makeProtectedObjectHealthSnapshot(const std::set<RenterdProtectedObjectReference>& references, bool isComplete,
                                  const std::vector<RenterdObjectMetadata>& backupObjects,
                                  const std::vector<RenterdObjectMetadata>& warpObjects,
                                  std::chrono::system_clock::time_point calculatedAt);

// The same measurement taken a page of a listing at a time: a bucket of 100,000 objects is never held
// whole only to look up the few fields of the referenced ones. What it keeps is one small entry per
// reference with its trimmed key.
class RenterdProtectedObjectHealthTally {
public:
    RenterdProtectedObjectHealthTally(const std::set<RenterdProtectedObjectReference>& references, bool isComplete);
    // The references taken over: each key moves into its entry as the set lets its reference go, so
    // that a large selection is never held both as the set and as the entries.
    RenterdProtectedObjectHealthTally(std::set<RenterdProtectedObjectReference>&& references, bool isComplete);

    // The page's objects in listing order, each measured against the references of `bucket`.
    void add(RenterdProtectedObjectNamespace bucket, const std::vector<RenterdObjectMetadata>& page);
    // A listing that failed part way counts as none of its objects.
    void forget(RenterdProtectedObjectNamespace bucket);
    RenterdProtectedObjectHealthSnapshot snapshot(std::chrono::system_clock::time_point calculatedAt) const;

private:
    // One per reference, held while a pass gives way to an operation (a restore of a large snapshot
    // among them): its trimmed key lies in `keys_`, all of them in one block, so that a reference costs
    // its key's bytes and these 24 rather than a string of its own and its heap block beside it.
    struct Entry {
        std::uint64_t keyOffset = 0;
        std::uint32_t keyLength = 0;
        std::uint8_t objectNamespace = 0; // a RenterdProtectedObjectNamespace
        bool isPresent = false;
        bool hasHealth = false;
        double health = 0; // when hasHealth
    };
    std::string_view keyOf(const Entry& entry) const;
    void append(RenterdProtectedObjectNamespace objectNamespace, std::string_view trimmedKey);
    void sortEntries();
    std::vector<Entry> entries_; // by namespace, then key
    std::vector<char> keys_;
    bool isComplete_ = false;
};

// A page of a bucket's listing, awaited before the next page is asked for.
using RenterdBucketObjectPageConsumer = std::function<QCoro::Task<void>(std::vector<RenterdObjectMetadata>)>;

// Every object of a bucket (empty prefix, giving way to the operation gate), as object transfer lists
// it, handed to `consume` page by page. Until that listing is installed it is not available: it throws
// CancellationError, so that no snapshot is made from nothing.
using RenterdBucketObjectWalker =
    std::function<QCoro::Task<void>(std::string bucket, RenterdLaunchConfiguration configuration, std::string apiPassword,
                                    RenterdBucketObjectPageConsumer consume, std::stop_token token)>;

// The task bodies of the two listings: the backup bucket "tessellarium" and Zira's "tessellarium-warped".
QCoro::Task<void> walkProtectedBackupBucketObjects(RenterdBucketObjectWalker walker,
                                                   RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                   RenterdBucketObjectPageConsumer consume,
                                                   std::stop_token token = {});
QCoro::Task<void> walkProtectedWarpBucketObjects(RenterdBucketObjectWalker walker,
                                                 RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                 RenterdBucketObjectPageConsumer consume, std::stop_token token = {});

} // namespace tess
