#pragma once

#include "engine/restore/RestoredMetadata.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

// One file of a Zira brought back: its stored objects fetched through the daemon into the shared
// TemporaryDownloads folder, reassembled, decoded, checked for size and SHA-256, given its recorded
// metadata and moved to its place by the atomic commit. Nothing is written at the target unless every
// check passed, and every temporary file goes with the call, whatever its outcome.
namespace tess {

// (bytes received, bytes expected, bytes per second), reported on the main thread.
using TessellariumWarpFileProgress = std::function<void(std::int64_t, std::int64_t, double)>;

// One stored object of a bucket streamed into a file; the daemon's own errors are thrown.
using TessellariumWarpObjectFileDownload = std::function<QCoro::Task<void>(
    std::string key, std::string bucket, std::filesystem::path destination, double timeoutSeconds,
    TessellariumWarpFileProgress progress, std::stop_token token)>;

struct TessellariumWarpFileInstallRequest {
    TessellariumWarpEntry entry;
    std::filesystem::path targetURL;
    // The restore root: the target's folder chain is made and checked inside it.
    std::filesystem::path destinationRootURL;
    std::filesystem::path temporaryDownloadsURL;
    bool destinationMustNotExist = true;
    // Where the placeholder being replaced points (materializing in place only).
    std::optional<std::filesystem::path> placeholderURL;
    TessellariumWarpFileProgress progress;
    // Receives the folders made for the target's folder chain (main thread, before the first wait).
    std::vector<std::filesystem::path>* createdFolders = nullptr;
};

// The bucket a stored part lives in: the Backup bucket for a reused Backup payload, else Zira's.
std::string warpPayloadPartBucket(const TessellariumWarpPayloadPart& part);

// How long one stored object's download may take: 45 s, and 2 s more for each MiB it holds, at most
// 900 s.
double warpPartDownloadTimeoutSeconds(std::int64_t partSize);

// folder + "/" + a new upper-case UUID + "." + the extension ("warp" when it is empty). Makes nothing.
std::filesystem::path uniqueDownloadFileURL(const std::filesystem::path& folder,
                                            const std::string& extension);

// Throws stageFailed "Zira restore integrity" unless `item` is a regular file of the entry's size
// ("The restored file size was <n> bytes, expected <m> bytes.") and, when the entry records one, of its
// SHA-256 ("The restored file checksum did not match <entry path>."). An item that cannot be read
// throws the POSIX error of errno.
void verifyRestoredWarpFile(const std::filesystem::path& item, const TessellariumWarpEntry& entry);

// Throws stageFailed "Zira materialize" unless `item` is still the placeholder of the entry: a link
// whose destination, taken from the link's folder when it is relative, is `placeholderURL`. A missing
// item, an item that is no link and a link that points elsewhere each have their own sentence naming
// `relativePath`; a link that cannot be read throws the file system's error.
void verifyMaterializationPlaceholder(const std::filesystem::path& item,
                                      const std::filesystem::path& placeholderURL,
                                      const std::string& relativePath);

// The final check of a committed file or hard link: size and checksum again, then the recorded
// metadata (with the file flags put back when the item is the target itself).
void verifyCommittedWarpFile(const std::filesystem::path& item, const TessellariumWarpEntry& entry,
                             const std::filesystem::path& targetURL);

// The same for a committed symbolic link: its text, then its metadata.
void verifyCommittedWarpSymlink(const std::filesystem::path& item, const std::string& expectedTarget,
                                const TessellariumWarpEntry& entry, const std::filesystem::path& targetURL);

// Restores one file entry; see the comment at the top. Main thread only (the decoding, the checks and
// the commit run on a worker).
QCoro::Task<TessellariumWarpRestoredFileResult> restoreWarpFile(TessellariumWarpFileInstallRequest request,
                                                                TessellariumWarpObjectFileDownload download,
                                                                std::stop_token token = {});

} // namespace tess
