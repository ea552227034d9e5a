#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/startup/BackupEnginePayloadObjectAccess.h"

#include "core/BackupEngineError.h"
#include "core/MemoryBudget.h"
#include "core/ReusableByteBuffers.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/TaskHandle.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineLoadedBrowserSnapshot.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "engine/restore/RestoreDurability.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/restore/RestoredMetadata.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/base/OwnedDescriptor.h"
#include "renterd/RenterdService.h"
#include "renterd/objects/RenterdWorkerObjectRead.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// A whole-file payload up to this stored size comes into memory and is written (or decoded) straight
// into the candidate, hashed on the way: no staged copy of the stored bytes is written, renamed, read
// back and removed. The file window bounds what the running restores hold to 12 x 4 MiB.
constexpr std::int64_t kInMemoryPayloadLimit = 4 * kMiB;
// A larger one, up to this size, comes into memory too, read by a worker, when the share of memory for
// such bodies allows (the budget below); otherwise it goes through a staged copy as before. Received
// by the session instead, a few large files kept the main thread busy long enough to hold back the
// small files around them.
constexpr std::int64_t kLargeInMemoryPayloadLimit = 64 * kMiB;
// How often a segment streamed into its file reports its bytes, as the session reports a download's.
constexpr std::chrono::milliseconds kStreamedSegmentProgressInterval{250};

// The threads that read and finish the window's files: fewer than the window holds, so that a thread
// done with one file finds the next one already waiting and takes it without falling asleep, and the
// main thread hands each next file over without waking a thread for it. With a thread a file, every
// file cost the main thread a wake-up and its thread a sleep, as many times as the restore had files.
constexpr int kFileWorkThreads = 8;
// How long a thread done with a file looks for the next one before it leaves the lane: about the time
// the main thread takes to count a finished file and hand over the next, so that the next one mostly
// finds its thread still there instead of waking one.
constexpr std::chrono::microseconds kFileWorkLinger{30};

eventloop::WorkerLane& restoreFileLane()
{
    // Never destroyed: its last files may still finish while the process ends.
    static auto* lane = new eventloop::WorkerLane(kFileWorkThreads, kFileWorkLinger);
    return *lane;
}

// A worker's read and the file work on its bytes: the read's failure (the remaining attempts go through
// the session, and `unused` comes back for their bytes), or the bytes' count and what the work applied.
struct WorkerReadOutcome {
    std::exception_ptr readFailure;
    std::function<TessellariumMetadataApplyOutcome(std::string)> unused;
    std::int64_t bytes = 0;
    TessellariumMetadataApplyOutcome applied;
};

// A worker's read (`read` gives the bytes, or for a read into a file its digest), then `use` on what it
// gave.
template <class Read>
WorkerReadOutcome readThenUse(const Read& read,
                              std::function<TessellariumMetadataApplyOutcome(std::string)>& use)
{
    WorkerReadOutcome done;
    std::string bytes;
    try {
        bytes = read();
    } catch (...) {
        done.readFailure = std::current_exception();
        done.unused = std::move(use);
        return done;
    }
    done.bytes = static_cast<std::int64_t>(bytes.size());
    done.applied = use(std::move(bytes));
    return done;
}

// Small files whose objects come whole into memory, waiting for a worker. A worker that takes one takes
// the next few waiting too and sends all their requests on its one connection: while it writes one
// file, the next one's answer is already on its way, so that it seldom sleeps waiting for an answer and
// the daemon finds several requests each time it reads. Each of them asking and then sleeping until its
// answer came cost every file two wake-ups, the worker's and the daemon's. A few workers serve them at
// most, so that the lane's other threads stay free for the larger files.
class PipelinedFileReads {
public:
    // A file waiting for its read: the worker that takes it sends the request ahead and, once the
    // answer is due, `serve` reads it and does the file's work.
    struct Item {
        explicit Item(RenterdWorkerObjectRead read) : read(std::move(read)) {}
        virtual ~Item() = default;
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;

        RenterdWorkerObjectRead read;
        // On the worker, which hands over its own reference with the call: the item's answer read from
        // `pipeline` and used, the outcome handed on.
        virtual void serve(std::shared_ptr<Item> self, http::BlockingPipeline& pipeline) = 0;
    };
    // A file whose coroutine waits for its outcome.
    struct AwaitedItem final : Item {
        AwaitedItem(RenterdWorkerObjectRead read,
                    std::function<TessellariumMetadataApplyOutcome(std::string)> use)
            : Item(std::move(read)), use(std::move(use))
        {
        }
        std::function<TessellariumMetadataApplyOutcome(std::string)> use;
        Continuation<WorkerReadOutcome> done;

        void serve(std::shared_ptr<Item>, http::BlockingPipeline& pipeline) override
        {
            try {
                done.resume(readThenUse([&] { return read.read(pipeline); }, use));
            } catch (...) {
                done.resumeThrowing(std::current_exception());
            }
        }
    };

    static PipelinedFileReads& shared()
    {
        // Never destroyed: its last files may still finish while the process ends.
        static auto* reads = new PipelinedFileReads();
        return *reads;
    }

    // Main thread: the item waits for a worker, one is started when fewer than the most serve.
    void add(std::shared_ptr<Item> item)
    {
        bool start = false;
        {
            std::lock_guard guard(mutex_);
            waiting_.push_back(std::move(item));
            if (serving_ < kServers) {
                serving_ += 1;
                start = true;
            }
        }
        if (start)
            restoreFileLane().run([this] { serve(); });
    }

    // Main thread: the items wait for workers in their order, which are started up to the most that
    // serve; `items` is left empty.
    void addAll(std::vector<std::shared_ptr<Item>>& items)
    {
        int starting = 0;
        {
            std::lock_guard guard(mutex_);
            for (auto& item : items)
                waiting_.push_back(std::move(item));
            starting = std::min(kServers - serving_, static_cast<int>(items.size()));
            serving_ += std::max(starting, 0);
        }
        items.clear();
        for (int started = 0; started < starting; ++started)
            restoreFileLane().run([this] { serve(); });
    }

private:
    // The workers that serve the waiting files at most, and the files each has asked for at a time
    // (the one it works on and those whose answers are on their way): between them they hold the whole
    // file window. Fewer workers, each with more files asked for, cost less processor time a file: fewer
    // threads take turns at the folder all the window's files go into (each link and each first look at
    // a name there waits for the others, or spins for them, in the kernel), and the daemon's connections
    // each find more requests at a time and sleep less often between them. On 100,000 small files four
    // workers asking for three each took a tenth more processor time (engine and daemon) than three
    // asking for four; two asking for six took as little as three but finished later, and two asking
    // for three each left half the window waiting and made the restore slower.
    static constexpr int kServers = 3;
    static constexpr std::size_t kAhead = 4;
    // A worker asks for more only once at most this many of its files are left: the requests then go
    // out two or more at a time and the daemon is woken once for them, where asking for each file as
    // another was taken woke it for every one.
    static constexpr std::size_t kRefillAt = 2;
    static_assert(kServers * kAhead >= BackupEngineSnapshotRestore::kFileWindow,
                  "the workers between them ask for every file the window holds");

    void serve()
    {
        http::BlockingPipeline pipeline;
        std::deque<std::shared_ptr<Item>> mine;
        for (;;) {
            std::vector<const RenterdWorkerObjectRead*> sending;
            {
                std::lock_guard guard(mutex_);
                const bool topUp = mine.size() <= kRefillAt;
                while (topUp && mine.size() < kAhead && !waiting_.empty()) {
                    mine.push_back(std::move(waiting_.front()));
                    waiting_.pop_front();
                    sending.push_back(&mine.back()->read);
                }
                if (mine.empty()) {
                    serving_ -= 1;
                    return;
                }
            }
            if (!sending.empty())
                RenterdWorkerObjectRead::sendAhead(pipeline, sending);
            auto item = std::move(mine.front());
            mine.pop_front();
            Item& serving = *item;
            serving.serve(std::move(item), pipeline);
        }
    }

    std::mutex mutex_;
    std::deque<std::shared_ptr<Item>> waiting_;
    int serving_ = 0;
};

// A worker's read of one stored object (`prepare` is one of RenterdWorkerObjectRead's ways), or none
// where it cannot be made: the session's download then meets the same refusal and reports it as it
// always did.
template <typename Prepare>
std::optional<RenterdWorkerObjectRead>
workerReadOfObject(Prepare prepare, RenterdService& renterd, const std::string& key,
                   std::optional<TessellariumPayloadNamespace> payloadNamespace, std::int64_t size)
{
    try {
        return prepare(renterd, key, payloadBucket(payloadNamespace),
                       std::chrono::duration<double>(payloadObjectDownloadTimeLimit(size)).count());
    } catch (...) {
        return std::nullopt;
    }
}

// Whether the entry's one stored object can take the in-memory path: a whole-file payload (raw or
// one LZFSE stream, no extents) of at most `limit` stored bytes to stand for a non-empty file.
bool payloadComesIntoMemory(const BackupEngineSnapshotEntry& entry, std::int64_t partSize,
                            std::int64_t limit = kInMemoryPayloadLimit)
{
    return entry.sparseExtents().empty() && partSize >= 0 && partSize <= limit &&
           !(entry.size >= 1 && entry.storedSize == 0);
}

bool payloadComesIntoMemory(const BackupEngineSnapshotEntry& entry,
                            const BackupEngineSnapshotPayloadPart& part,
                            std::int64_t limit = kInMemoryPayloadLimit)
{
    return payloadComesIntoMemory(entry, part.size, limit);
}

// Appends the whole file to the open descriptor in 1 MiB reads; with `digest`, the appended bytes also go
// into it, so that the whole file's digest needs no second read.
void appendFileContents(const fs::path& part, int out, crypto::Sha256* digest = nullptr)
{
    const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), part.string());
    std::vector<char> chunk(static_cast<std::size_t>(kMiB));
    for (;;) {
        const ssize_t got = ::read(in, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int saved = errno;
            ::close(in);
            throw std::system_error(saved, std::generic_category(), part.string());
        }
        if (got == 0)
            break;
        const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
        if (const auto error = writeFully(out, bytes)) {
            ::close(in);
            throw std::system_error(error);
        }
        if (digest)
            digest->update(bytes);
    }
    ::close(in);
}

// Appends the bytes to the open descriptor, and to `digest` when given.
void appendBytes(int out, std::string_view bytes, crypto::Sha256* digest)
{
    if (const auto error = writeFully(out, bytes))
        throw std::system_error(error);
    if (digest)
        digest->update(bytes);
}

// An empty owner-only file, open for reading too (the digest of what it held before a segment that failed
// midway is made again from it); -1 when it cannot be made.
int createEmptyOwnerOnlyFile(const fs::path& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The file open at `fd` cut back to its first `length` bytes, its offset there, and `digest` (when given)
// made anew from those bytes: what it was before the bytes after them were appended.
void takeBackAppendedBytes(int fd, off_t length, crypto::Sha256* digest)
{
    if (::ftruncate(fd, length) != 0 || ::lseek(fd, length, SEEK_SET) != length)
        throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), "ftruncate");
    if (!digest)
        return;
    *digest = crypto::Sha256();
    std::vector<char> chunk(static_cast<std::size_t>(std::min<off_t>(std::max<off_t>(length, 1), kMiB)));
    for (off_t offset = 0; offset < length;) {
        const ssize_t got =
            ::pread(fd, chunk.data(), static_cast<std::size_t>(std::min<off_t>(length - offset, kMiB)), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::system_error(got < 0 && errno > 0 ? errno : EIO, std::generic_category(), "pread");
        digest->update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        offset += got;
    }
}

// Whether the real folder at `path` (not through a link at its end) lists no item; false when it cannot
// be read.
bool folderListsNothing(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    DIR* folder = ::fdopendir(descriptor);
    if (folder == nullptr) {
        ::close(descriptor);
        return false;
    }
    bool nothing = true;
    errno = 0;
    while (const dirent* item = ::readdir(folder))
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            nothing = false;
            break;
        }
    if (errno != 0)
        nothing = false;
    ::closedir(folder);
    return nothing;
}

// Whether every entry's target (as targetTextOf makes it) is a canonical path strictly below the
// canonical `root`: an absolute entry path in canonical form, other than the root's own.
bool everyTargetLiesBelow(const std::string& root, const std::vector<const BackupEngineSnapshotEntry*>& entries)
{
    if (!isCanonicalAbsolutePath(root))
        return false;
    return std::all_of(entries.begin(), entries.end(), [](const BackupEngineSnapshotEntry* entry) {
        return entry->path.size() > 1 && isCanonicalAbsolutePath(entry->path);
    });
}

fs::path targetOf(const fs::path& destination, const std::string& entryPath)
{
    std::string relative = entryPath;
    if (relative.starts_with("/"))
        relative.erase(0, 1);
    return relative.empty() ? destination : destination / relative;
}

// The text of targetOf(destination, entryPath), made without a path object where the entry's path
// is absolute as a rule; any other takes the path object's own answer.
std::string targetTextOf(const fs::path& destination, const std::string& entryPath)
{
    const std::string& root = destination.native();
    const std::string_view relative =
        entryPath.starts_with("/") ? std::string_view(entryPath).substr(1) : std::string_view(entryPath);
    if (relative.empty())
        return root;
    if (root.empty() || relative.front() == '/')
        return targetOf(destination, entryPath).native();
    std::string target;
    target.reserve(root.size() + 1 + relative.size());
    target.append(root);
    if (root.back() != '/')
        target.push_back('/');
    target.append(relative);
    return target;
}

// What the files of one restore share: its root, the staging folder, and the folders its files proved,
// held for the next files in them (none: each file proves its own folder).
struct RestoreFilePlaces {
    fs::path restoreRoot;
    fs::path stagingFolder;
    std::shared_ptr<ProvenRestoreFolders> folders;
};

// Decoding, metadata, verification and the commit of one downloaded file: file work, on a worker. The
// target's folder is proven by the commit, before the candidate leaves the staging folder.
struct RestoredFileWork {
    // The file's own copy of its entry, or a share of the restore's list of entries.
    std::shared_ptr<const BackupEngineSnapshotEntry> entry;
    fs::path target;
    std::shared_ptr<const RestoreFilePlaces> places;
    // The staged download (empty for a payload that came into memory).
    fs::path stored;
    std::optional<std::string> payload;
    std::optional<std::string> storedDigest;
};

TessellariumMetadataApplyOutcome finishRestoredFile(RestoredFileWork& work)
{
    const auto& entry = *work.entry;
    const auto& target = work.target;
    const auto& stagingFolder = work.places->stagingFolder;
    const auto& stored = work.stored;
    auto& payload = work.payload;
    const auto& storedDigest = work.storedDigest;
    // The commit's request holds the candidate's path from the start, so that the path is made once
    // rather than made here and copied into the request.
    RestoredItemCommitRequest request;
    fs::path& candidate = request.stagedItemURL;
    candidate = stored;
    // The target's folder's text as the target gives it: what the restore holds the folder by.
    std::string_view targetFolderAsked;
    try {
        // The candidate's bytes are hashed once, as they are written; the commit's checks before and
        // after the move take that digest for the same untouched file instead of reading it twice.
        const bool checksummed = entry.contentChecksumSHA256.size() != 0;
        std::optional<std::string> digest = storedDigest;
        // Whether the candidate's bytes are already on their way to the disk, or were left to the
        // flush at the end of the restore as those of a small file.
        bool writingStarted = false;
        // Built once: the candidate's record, its check before the link and the look after the link
        // all take this one.
        const auto record = metadataSnapshotOfEntry(entry);
        // The commit's check of the candidate reads the record back before the candidate moves.
        std::optional<TessellariumMetadataApplyOutcome> outcome;
        // The candidate's identity once its record is applied, read through the descriptor that wrote
        // it, where there is one: the proof then needs no lookup of the candidate by its path.
        std::optional<struct stat> writtenStatus;
        // The candidate as an unnamed file where the staging folder's file system makes one: written,
        // given its record and checked through its descriptor, with its commit name beside the target
        // as its first name. Its creation and removal took the staging folder's one lock for every
        // file, which the file tasks mostly waited for; and a crash leaves nothing of it anywhere.
        OwnedDescriptor unnamed;
        // The target's folder, proven and held open where the unnamed candidate is made in it, for the
        // commit to link in without proving it again: the one the restore holds for its files, or this
        // file's own.
        ProvenRestoreFolders::Held heldFolder;
        OwnedDescriptor ownFolder;
        std::string ownFolderText;
        int targetFolder = -1;
        std::string_view targetFolderText;
        if (payload) {
            // The staged name is fresh (chosen just now in the owner-only staging folder): it is made
            // exclusively instead of being cleared first, its bytes start on their way to the disk from
            // the descriptor they were written through, and the record is applied through it too. An
            // unnamed candidate takes that name only where it cannot be linked beside the target.
            candidate = restoreStagingFileURL(target, stagingFolder);
            // Made with the recorded mode where there is one, which its record then finds in place.
            const mode_t mode =
                record.posixPermissions ? static_cast<mode_t>(*record.posixPermissions) : 0600;
            // In the target's own folder, proven first as the commit proves it, so that the file's inode
            // lies beside its folder as a copy's would: made in the one staging folder, every file of a
            // restore was allocated from that folder's part of the file system, where each allocation
            // searched past every inode freed there a few minutes before, and a restore that followed the
            // removal of an earlier one's files took half as much processor time again. Nothing reaches
            // a file without a name, and its bytes never leave the target's file system.
            const std::string& targetText = target.native();
            if (targetText != "/" && isCanonicalAbsolutePath(targetText)) {
                const std::size_t slash = targetText.rfind('/');
                targetFolderAsked = std::string_view(targetText).substr(0, slash == 0 ? 1 : slash);
                if (work.places->folders) {
                    heldFolder = work.places->folders->open(targetFolderAsked);
                    targetFolder = heldFolder->descriptor.get();
                    targetFolderText = heldFolder->text;
                } else {
                    ownFolder = openRestoreDirectorySafely(targetFolderAsked, work.places->restoreRoot,
                                                           ownFolderText);
                    targetFolder = ownFolder.get();
                    targetFolderText = ownFolderText;
                }
                if (targetFolder >= 0 && heldFolder && heldFolder->device)
                    unnamed.reset(openUnnamedCandidateIn(targetFolder, *heldFolder->device, mode));
                else if (targetFolder >= 0)
                    unnamed.reset(openUnnamedCandidateIn(targetFolder, mode));
            }
            if (!unnamed.valid())
                unnamed.reset(openUnnamedCandidate(stagingFolder, mode));
            const auto applyWhileOpen = [&](int file) {
                outcome =
                    applyRestoredMetadataThrough(file, record, candidate, AppliedMetadataCheck::byTheCaller);
                // An unnamed candidate's status serves its checks too: nothing reaches it but this
                // descriptor, and nothing changes it after its record.
                if (checksummed || unnamed.valid()) {
                    struct stat status {};
                    if (::fstat(file, &status) != 0)
                        throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(),
                                                candidate.string());
                    writtenStatus = status;
                }
            };
            const auto stored =
                std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size());
            // A small file is left to the flush at the end of the restore.
            const bool startsEarly = restoredFileStartsWritingEarly(entry.size);
            if (unnamed.valid()) {
                digest = TessellariumPayloadStorageCodec::writeWholePayloadFromMemory(
                    stored, unnamed.get(), entry.payloadEncoding, entry.size, startsEarly);
                applyWhileOpen(unnamed.get());
            } else {
                digest = TessellariumPayloadStorageCodec::restoreWholePayloadFromMemory(
                    stored, candidate, entry.payloadEncoding, entry.size,
                    {.freshName = true, .startsWriting = startsEarly}, applyWhileOpen);
            }
            writingStarted = true;
            // The body's buffer takes the next download's body.
            ReusableByteBuffers::give(std::move(*payload));
        } else if (entryPayloadNeedsDecoding(entry)) {
            candidate = restoreStagingFileURL(target, stagingFolder);
            digest = TessellariumPayloadStorageCodec::restorePayload(stored, candidate, entry.payloadEncoding,
                                                                     entry.size, entry.sparseExtents());
            // The payload has served: its space goes back before the commit.
            removeItem(stored);
        }
        // An unnamed candidate without a digest (a stream that decoded to holes) is read by its check.
        if (checksummed && !digest && !unnamed.valid())
            digest = sha256HexOfFile(candidate);
        if (!outcome)
            outcome = applyRestoredMetadata(record, candidate, AppliedMetadataCheck::byTheCaller);
        std::optional<RestoredFileProof> proof;
        if (checksummed && digest)
            proof = writtenStatus ? RestoredFileProof::of(*writtenStatus, std::move(*digest))
                                  : RestoredFileProof::of(candidate, std::move(*digest));
        request.destinationURL = target;
        // A copy, not the work's own root: the main thread made that one, and memory the main thread
        // allocated, freed here, goes back under the lock of the main thread's allocator arena, which
        // the main thread holds most of the time; the file waited for it, asleep, about once a file.
        // The copy is this thread's own, and so is its release with the request.
        request.restoreRootURL = work.places->restoreRoot;
        request.requiresAbsentDestination = true;
        // Where the file that lies there proves to be the unnamed candidate, its attributes are read back
        // through the candidate's descriptor: no walk of the path for each of them.
        const int written = unnamed.valid() ? unnamed.get() : -1;
        request.verification = [&entry, &target, &proof, written](const fs::path& url) {
            verifyRestoredEntryForCommit(entry, url, target, proof ? &*proof : nullptr, written);
        };
        if (unnamed.valid()) {
            request.stagedItemDescriptor = unnamed.get();
            if (targetFolder >= 0) {
                request.provenDestinationFolder = targetFolder;
                request.provenDestinationFolderText = targetFolderText;
            }
            request.stagedDescriptorVerification = [&](int file) {
                if (writtenStatus)
                    verifyRestoredEntryForCommitThrough(entry, record, file, candidate,
                                                        proof ? &*proof : nullptr, *writtenStatus);
                else
                    verifyRestoredEntryForCommitThrough(entry, file, candidate, proof ? &*proof : nullptr);
            };
            // The check of the candidate through its descriptor (above) read its attributes while no name
            // reached it; the look after its link proves the file there is that very one, and a link gives
            // it no attributes: they are not read a third time.
            if (writtenStatus)
                request.verificationOfLookedItem = [&entry, &record, &target, &proof, &writtenStatus,
                                                    written](const fs::path& url, const struct stat& looked) {
                    verifyRestoredEntryForCommit(entry, record, url, target, proof ? &*proof : nullptr,
                                                 written, looked, *writtenStatus, true);
                };
        }
        bool candidateRemains = true;
        request.stagedItemRemains = &candidateRemains;
        commitRestoredItemAtomically(request);
        // The file stays where it was committed; its descriptor goes, a failure to close it as a
        // named candidate's.
        if (unnamed.valid() && ::close(unnamed.release()) != 0)
            throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), "close");
        if (!writingStarted)
            startWritingRestoredFile(target, entry.size);
        // The stored payload was the candidate, was removed after decoding or never reached the disk;
        // the candidate itself is still here only where the commit had to copy it, and then it is a
        // file: one unlink removes it. Where it moved, there is nothing to remove and nothing to look for.
        if (candidateRemains && ::unlink(candidate.c_str()) != 0 && errno != ENOENT)
            removeItem(candidate);
        return *outcome;
    } catch (...) {
        // The folder may no longer be where it was proven: the next file in it proves it again.
        if (work.places->folders && !targetFolderAsked.empty())
            work.places->folders->forget(targetFolderAsked);
        if (!candidate.empty() && candidate != stored)
            removeItem(candidate);
        if (!stored.empty())
            removeItem(stored);
        throw;
    }
}

// The files of a restore whose objects come whole into memory: handed to the file threads a window's
// worth at a time, each restored by its thread from its read to its commit, and counted by the main
// thread in groups. A coroutine of the main thread's for each, and a wake of the main thread for each
// outcome, cost the main thread more than the file threads' own work for each file on a tree of many
// small ones.
class RestoreFileBatch : public std::enable_shared_from_this<RestoreFileBatch> {
public:
    // Files handed over and not yet counted, at most: the workers between them ask for the window's
    // files while the main thread's next group waits behind them.
    static constexpr std::size_t kHandedAtMost = BackupEngineSnapshotRestore::kSmallFilesHandedAtMost;
    // The outcomes that wake the main thread together; fewer wake it only when the last handed file is
    // done, a file failed or its read needs the session's attempts.
    static constexpr std::size_t kCountedTogether = BackupEngineSnapshotRestore::kFileWindow;

    struct File final : PipelinedFileReads::Item {
        File(RenterdWorkerObjectRead read, std::shared_ptr<RestoreFileBatch> batch,
             const BackupEngineSnapshotEntry* entry)
            : Item(std::move(read)), batch(std::move(batch)), entry(entry)
        {
        }
        std::shared_ptr<RestoreFileBatch> batch;
        // In the list of entries the batch holds.
        const BackupEngineSnapshotEntry* entry;

        void serve(std::shared_ptr<Item> self, http::BlockingPipeline& pipeline) override
        {
            auto& owner = *batch;
            owner.serveFile(std::static_pointer_cast<File>(std::move(self)), pipeline);
        }
    };

    // A handed file's outcome: what its work applied, its failure, or its read's failure with its work
    // for the bytes the session's attempts bring.
    struct Finished {
        std::shared_ptr<File> file;
        WorkerReadOutcome outcome;
        std::exception_ptr failure;
        // The read left the client's reads before the session's attempts.
        bool readFinished = false;
    };

    RestoreFileBatch(std::shared_ptr<const RestoreFilePlaces> places,
                     std::shared_ptr<const void> entriesOwner)
        : places_(std::move(places)), entriesOwner_(std::move(entriesOwner))
    {
        finished_.reserve(kHandedAtMost);
    }

    // Main thread: `wake` is called when outcomes are waiting (or every file handed over is done). A
    // call may resume a coroutine that sets another one: the call keeps its own.
    void setOnWake(std::function<void()> wake)
    {
        onWake_ = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
    }

    // Main thread: the files, their reads begun, go to the workers in their order; `files` is left empty.
    void hand(std::vector<std::shared_ptr<PipelinedFileReads::Item>>& files)
    {
        {
            std::lock_guard guard(mutex_);
            handed_ += files.size();
        }
        PipelinedFileReads::shared().addAll(files);
    }

    // Main thread: the outcomes that arrived, in their order, swapped into `into` (which is empty).
    void takeInto(std::vector<Finished>& into)
    {
        std::lock_guard guard(mutex_);
        into.swap(finished_);
    }

    // Main thread: an outcome the main thread made (a read finished by the session's attempts).
    void finishOnMain(Finished done)
    {
        {
            std::lock_guard guard(mutex_);
            finished_.push_back(std::move(done));
        }
        callOnWake();
    }

    // No handed file is left to a worker.
    bool allDelivered()
    {
        std::lock_guard guard(mutex_);
        return handed_ == 0;
    }

    // Files not yet begun by their worker end as cancelled, unread.
    void stop() { stopped_ = true; }

    // Main thread, when the restore is gone: nothing is begun any more, and the outcomes that are here
    // or still come only give their reads back to the client.
    void abandon()
    {
        std::vector<Finished> left;
        {
            std::lock_guard guard(mutex_);
            stopped_ = true;
            abandoned_ = true;
            left.swap(finished_);
        }
        for (auto& done : left)
            if (!done.readFinished)
                done.file->read.finish();
        onWake_.reset();
    }

private:
    void serveFile(std::shared_ptr<File> file, http::BlockingPipeline& pipeline)
    {
        Finished done;
        if (stopped_) {
            done.failure = std::make_exception_ptr(CancellationError());
        } else {
            try {
                const auto& entry = *file->entry;
                RestoredFileWork work{
                    std::shared_ptr<const BackupEngineSnapshotEntry>(entriesOwner_, file->entry),
                    fs::path(targetTextOf(places_->restoreRoot, entry.path)),
                    places_,
                    fs::path(),
                    std::nullopt,
                    std::nullopt};
                std::string bytes;
                bool read = false;
                try {
                    bytes = file->read.read(pipeline);
                    read = true;
                } catch (...) {
                    done.outcome.readFailure = std::current_exception();
                }
                if (read) {
                    done.outcome.bytes = static_cast<std::int64_t>(bytes.size());
                    work.payload = std::move(bytes);
                    done.outcome.applied = finishRestoredFile(work);
                } else {
                    // The session's attempts bring the bytes to the same work, on a worker.
                    done.outcome.unused =
                        [work = std::make_shared<RestoredFileWork>(std::move(work))](std::string bytes) {
                            work->payload = std::move(bytes);
                            return finishRestoredFile(*work);
                        };
                }
            } catch (...) {
                done.failure = std::current_exception();
            }
        }
        done.file = std::move(file);
        deliver(std::move(done));
    }

    void deliver(Finished done)
    {
        bool wake = false;
        {
            std::lock_guard guard(mutex_);
            handed_ -= 1;
            const bool failed = done.failure != nullptr;
            // The first failing file ends the restore: the files after it are not begun.
            if (failed)
                stopped_ = true;
            if (abandoned_) {
                eventloop::postToMainThread([file = std::move(done.file)] { file->read.finish(); });
                return;
            }
            const bool urgent = failed || done.outcome.readFailure != nullptr;
            finished_.push_back(std::move(done));
            if (!wakePosted_ && (urgent || handed_ == 0 || finished_.size() >= kCountedTogether)) {
                wakePosted_ = true;
                wake = true;
            }
        }
        if (wake)
            eventloop::postToMainThread([batch = shared_from_this()] { batch->wakeOnMain(); });
    }

    void wakeOnMain()
    {
        {
            std::lock_guard guard(mutex_);
            wakePosted_ = false;
        }
        callOnWake();
    }

    void callOnWake() const
    {
        if (const auto wake = onWake_)
            (*wake)();
    }

    const std::shared_ptr<const RestoreFilePlaces> places_;
    // Keeps the entries the files point to while any file is with a worker.
    const std::shared_ptr<const void> entriesOwner_;
    std::shared_ptr<const std::function<void()>> onWake_;
    std::atomic<bool> stopped_ = false;
    std::mutex mutex_;
    std::vector<Finished> finished_;
    std::size_t handed_ = 0;
    bool wakePosted_ = false;
    bool abandoned_ = false;
};

} // namespace

std::vector<std::string> collapseNestedRestorePaths(std::vector<std::string_view> paths)
{
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> kept;
    std::vector<std::string> prefixes;
    for (auto path : paths) {
        bool inside = false;
        for (std::size_t i = 0; i < kept.size() && !inside; ++i)
            inside = path == kept[i] || path.starts_with(prefixes[i]);
        if (inside)
            continue;
        std::string prefix(path);
        if (path.ends_with("/"))
            path.remove_suffix(1);
        else
            prefix.push_back('/');
        kept.emplace_back(path);
        prefixes.push_back(std::move(prefix));
    }
    return kept;
}

MemoryBudget& restoreLargePayloadMemory()
{
    // Room for two of the largest such payloads at once; never destroyed, as a worker may still hold a
    // share while the process ends.
    static auto* budget = new MemoryBudget(static_cast<std::size_t>(2 * kLargeInMemoryPayloadLimit));
    return *budget;
}

bool entryPayloadNeedsDecoding(const BackupEngineSnapshotEntry& entry)
{
    return entry.payloadEncoding == TessellariumPayloadEncoding::lzfse || !entry.sparseExtents().empty() ||
           (entry.size >= 1 && entry.storedSize == 0);
}

// Lets file tasks hold the restore weakly: progress that arrives after it is gone is dropped.
struct BackupEngineSnapshotRestore::Lifetime {
    BackupEngineSnapshotRestore* owner = nullptr;
};

BackupEngineSnapshotRestore::BackupEngineSnapshotRestore(Needs needs, TessellariumOperationGate& gate,
                                                         BackupEngineRestoreServices services)
    : needs_(std::move(needs)), gate_(gate), services_(std::move(services)),
      lifetime_(std::make_shared<Lifetime>(Lifetime{this}))
{
}

BackupEngineSnapshotRestore::~BackupEngineSnapshotRestore()
{
    lifetime_->owner = nullptr;
}

void BackupEngineSnapshotRestore::updateLiveState(const std::function<void(BackupEngineLiveState&)>& change)
{
    needs_.changeLiveState(change);
}

void BackupEngineSnapshotRestore::log(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(kBackupEngineLogSource,
                                                  TessellariumActivityLogEntryKind::action, message);
}

void BackupEngineSnapshotRestore::recordOperationFailure(const std::string& message)
{
    std::string trimmed = message;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.pop_back();
    updateLiveState([&](BackupEngineLiveState& state) {
        state.lastErrorDescription = needs_.unresolvedFailure().value_or(trimmed);
        state.lastErrorCondition = BackupEngineErrorCondition::other;
    });
    TessellariumActivityLogStore::shared().append(kBackupEngineLogSource,
                                                  TessellariumActivityLogEntryKind::error, trimmed);
}

void BackupEngineSnapshotRestore::recordRestoreFileProgress(const std::string& path, std::int64_t bytes,
                                                            double speed)
{
    currentRestoreInFlightBytesByPath[path] = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
    currentRestoreInFlightSpeedsByPath[path] = std::max(speed, 0.0);
    publishRestoreProgress();
}

void BackupEngineSnapshotRestore::resetRestoreProgress()
{
    currentRestoreCompletedBytes = 0;
    currentRestoreInFlightBytesByPath.clear();
    currentRestoreInFlightSpeedsByPath.clear();
    if (needs_.forgetRestoreSpeed)
        needs_.forgetRestoreSpeed();
    updateLiveState([](BackupEngineLiveState& state) { state.currentRestoreSpeedBytesPerSecond = 0; });
}

void BackupEngineSnapshotRestore::applyRestoreProgress(BackupEngineLiveState& state) const
{
    std::uint64_t processed = currentRestoreCompletedBytes;
    for (const auto& [path, bytes] : currentRestoreInFlightBytesByPath)
        processed += bytes;
    double speed = 0;
    for (const auto& [path, value] : currentRestoreInFlightSpeedsByPath)
        speed += value;
    state.currentRestoreProcessedBytes = processed;
    state.currentRestoreSpeedBytesPerSecond = speed;
    if (state.currentRestoreTotalBytes == 0)
        return;
    state.currentRestoreProgressFraction =
        std::min(1.0, static_cast<double>(processed) / static_cast<double>(state.currentRestoreTotalBytes));
}

void BackupEngineSnapshotRestore::publishRestoreProgress()
{
    updateLiveState([&](BackupEngineLiveState& state) { applyRestoreProgress(state); });
}

// ---- Downloads

QCoro::Task<void> BackupEngineSnapshotRestore::downloadStoredPayloadObject(
    std::string key, std::int64_t size, std::optional<TessellariumPayloadNamespace> payloadNamespace,
    fs::path destination, BackupEngineDownloadProgress progress, std::stop_token token)
{
    auto download = downloadStoredPayload(std::move(key), size, payloadNamespace, std::move(destination),
                                          std::move(progress), std::move(token));
    (void)co_await std::move(download);
}

QCoro::Task<BackupEngineSnapshotRestore::DownloadedPayload>
BackupEngineSnapshotRestore::downloadStoredPayload(
    std::string key, std::int64_t size, std::optional<TessellariumPayloadNamespace> payloadNamespace,
    std::optional<fs::path> destination, BackupEngineDownloadProgress progress, std::stop_token token,
    bool hashesFile, std::function<QCoro::Task<std::string>()> firstAttempt)
{
    const std::string bucket = payloadBucket(payloadNamespace);
    for (int attempt = 0;; ++attempt) {
        if (services_.renterd == nullptr)
            throw BackupEngineError::stageFailed("Restore download", "The storage daemon is not available.");
        std::function<void(std::int64_t, std::int64_t, double)> report;
        if (progress)
            report = [progress](std::int64_t done, std::int64_t, double speed) { progress(done, speed); };
        std::exception_ptr failure;
        try {
            const double timeLimitSeconds =
                std::chrono::duration<double>(payloadObjectDownloadTimeLimit(size)).count();
            if (!destination) {
                // Held in memory, the bytes arrive as one piece: their progress is the whole object.
                std::string bytes;
                if (attempt == 0 && firstAttempt) {
                    auto continuing = firstAttempt();
                    bytes = co_await std::move(continuing);
                } else {
                    auto download =
                        services_.renterd->downloadObjectData(key, bucket, timeLimitSeconds, token);
                    bytes = co_await download;
                }
                if (progress)
                    progress(static_cast<std::int64_t>(bytes.size()), 0);
                co_return DownloadedPayload{std::move(bytes), std::nullopt};
            }
            // Every caller downloads into scratch space and flushes what it makes of the bytes, so
            // the object itself is not flushed on its way through.
            constexpr bool flushesToDisk = false;
            if (attempt == 0 && firstAttempt) {
                auto continuing = firstAttempt();
                std::string digest = co_await std::move(continuing);
                co_return DownloadedPayload{
                    {}, digest.empty() ? std::nullopt : std::optional<std::string>(std::move(digest))};
            }
            if (hashesFile) {
                auto download = services_.renterd->downloadObjectToFileWithSHA256(
                    key, *destination, bucket, timeLimitSeconds, report, token, flushesToDisk);
                std::string digest = co_await download;
                co_return DownloadedPayload{
                    {}, digest.empty() ? std::nullopt : std::optional<std::string>(std::move(digest))};
            }
            auto download = services_.renterd->downloadObjectToFile(key, *destination, bucket, timeLimitSeconds,
                                                                    report, token, flushesToDisk);
            co_await download;
            co_return DownloadedPayload{};
        } catch (...) {
            failure = std::current_exception();
        }
        const bool retryable = services_.isRetryableRenterdError && services_.isRetryableRenterdError(failure);
        if (attempt == 7 || !retryable || token.stop_requested())
            std::rethrow_exception(failure);
        if (services_.waitForLocalDatabaseMaintenanceToFinish) {
            auto wait = services_.waitForLocalDatabaseMaintenanceToFinish(token);
            co_await wait;
        }
    }
}

QCoro::Task<void> BackupEngineSnapshotRestore::downloadEntryContentForVerification(BackupEngineSnapshotEntry entry,
                                                                                   fs::path destination)
{
    const auto parts = entry.sortedPayloadParts();
    if (parts.empty())
        throw BackupEngineError::withText(BackupEngineError::Kind::missingPayloadKey, entry.path);
    removeItemIfPresent(destination);
    const fs::path staging = restoreStagingDirectoryURL();
    if (parts.size() == 1) {
        auto download = downloadStoredPayloadObject(parts.front().key, parts.front().size, parts.front().payloadNamespace,
                                                    destination);
        co_await download;
    } else {
        const int out = createEmptyOwnerOnlyFile(destination);
        if (out < 0)
            throw BackupEngineError::stageFailed("Snapshot remote verification",
                                                 "Tessellarium could not create a temporary verification file for " +
                                                     entry.path + ".");
        std::exception_ptr failure;
        for (const auto& part : parts) {
            const fs::path partFile = staging / (UUID::random().uuidString() + ".payload");
            try {
                auto download = downloadStoredPayloadObject(part.key, part.size, part.payloadNamespace, partFile);
                co_await download;
                // Appending a whole part waits on the disk: off the main thread. The wait takes no stop, so
                // it lasts as long as the worker writes to the descriptor, which stays open until then.
                auto appending = runDetached([partFile, out] { appendFileContents(partFile, out); });
                co_await std::move(appending);
            } catch (...) {
                failure = std::current_exception();
            }
            removeItem(partFile);
            if (failure)
                break;
        }
        const bool closed = ::close(out) == 0;
        if (failure)
            std::rethrow_exception(failure);
        if (!closed)
            throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), destination.string());
    }
    if (!entryPayloadNeedsDecoding(entry))
        co_return;
    const fs::path decoded = staging / (UUID::random().uuidString() + ".payload");
    try {
        TessellariumPayloadStorageCodec::restorePayload(destination, decoded, entry.payloadEncoding,
                                                        entry.size, entry.sparseExtents());
        removeItemIfPresent(destination);
        moveItem(decoded, destination);
    } catch (...) {
        removeItem(decoded);
        throw;
    }
}

QCoro::Task<BackupEngineSnapshotManifest> BackupEngineSnapshotRestore::ensureManifestCached(std::string manifestKey)
{
    // The engine's one checked fetch: the key is a safe file name before it reaches the cache folder.
    auto* renterd = services_.renterd;
    auto ensuring = needs_.ensureManifestCached(
        std::move(manifestKey), [renterd](std::string key, std::stop_token) -> QCoro::Task<std::string> {
            if (renterd == nullptr)
                throw BackupEngineError::stageFailed("Restore download", "The storage daemon is not available.");
            auto read = renterd->downloadObjectData(std::move(key), "tessellarium");
            co_return co_await read;
        });
    co_return co_await std::move(ensuring);
}

// ---- Items

fs::path BackupEngineSnapshotRestore::restoreStagingDirectoryURL() const
{
    const fs::path folder = (needs_.engineDirectory() / "RestoreStaging").lexically_normal();
    fs::create_directories(folder);
    // Decoded copies of the person's files pass through here: owner-only.
    ::chmod(folder.c_str(), 0700);
    return folder;
}

QCoro::Task<BackupEngineRestoredFileResult>
BackupEngineSnapshotRestore::restoreRegularFile(BackupEngineSnapshotEntry entry, fs::path target,
                                                fs::path restoreRoot, fs::path stagingFolder,
                                                BackupEngineDownloadProgress progress, std::stop_token token,
                                                std::shared_ptr<ProvenRestoreFolders> folders)
{
    // Not const: a worker's read takes the one part as it is.
    auto parts = entry.sortedPayloadParts();
    if (parts.empty())
        throw BackupEngineError::withText(BackupEngineError::Kind::missingPayloadKey, entry.path);
    // The target's folder is made safe with the file work below, off the main thread: the download
    // only writes into the staging folder, and nothing reaches the target's folder before it. The staged
    // names are fresh: nothing is there to remove before they are made. A payload that comes into
    // memory never has a staged name; the candidate's is chosen by the file work.
    const bool comesIntoMemory = parts.size() == 1 && payloadComesIntoMemory(entry, parts.front());
    // A larger whole-file payload comes into memory only by a worker's read, with a share of the budget
    // held until its file work is done. Only a compressed one: its staged copy would be written, read
    // back to be decoded and removed, while a raw one is its own candidate, written once on its way in
    // through the session's small buffers, which cost less than a fresh buffer of its whole size.
    std::optional<MemoryBudget::Share> largeShare;
    // A worker's read of the one segment; none where it cannot be made, and then the session's attempt
    // below meets the same refusal and reports it as it always did.
    const auto workerReadOfTheSegment = [&](auto prepare) {
        const auto& part = parts.front();
        return workerReadOfObject(prepare, *services_.renterd, part.key, part.payloadNamespace, part.size);
    };
    if (!comesIntoMemory && parts.size() == 1 && services_.renterd != nullptr &&
        entry.payloadEncoding == TessellariumPayloadEncoding::lzfse &&
        payloadComesIntoMemory(entry, parts.front(), kLargeInMemoryPayloadLimit))
        largeShare = restoreLargePayloadMemory().tryTake(static_cast<std::size_t>(parts.front().size));

    if ((comesIntoMemory || largeShare) && services_.renterd != nullptr) {
        auto read = workerReadOfTheSegment(&RenterdWorkerObjectRead::prepare);
        if (read) {
            auto restoring =
                restoreFileByWorker(std::move(entry), std::move(parts.front()), std::move(*read),
                                    std::move(target), std::move(restoreRoot), std::move(stagingFolder),
                                    std::move(progress), token, false, std::move(folders));
            co_return co_await std::move(restoring);
        }
        // Without a worker's read, a large payload takes the staged way below.
        largeShare.reset();
    }
    // A larger whole-file payload stored raw is its own candidate: a worker receives it in small pieces
    // straight into its staged file, hashing them on the way, and goes on to the file work. Received by
    // the session instead, its bytes passed through the main thread, which the small files around it
    // were waiting for.
    if (!comesIntoMemory && parts.size() == 1 && services_.renterd != nullptr &&
        !entryPayloadNeedsDecoding(entry)) {
        auto read = workerReadOfTheSegment(&RenterdWorkerObjectRead::prepareIntoFile);
        if (read) {
            auto restoring =
                restoreFileByWorker(std::move(entry), std::move(parts.front()), std::move(*read),
                                    std::move(target), std::move(restoreRoot), std::move(stagingFolder),
                                    std::move(progress), token, true, std::move(folders));
            co_return co_await std::move(restoring);
        }
    }
    const fs::path stored = comesIntoMemory ? fs::path() : restoreStagingFileURL(target, stagingFolder);

    std::optional<std::string> payload;
    // The digest of the staged file's bytes, taken by the download as it wrote them, for a file that is
    // its own candidate (stored raw): the commit's checks take it instead of a second read of the file.
    std::optional<std::string> storedDigest;
    if (parts.size() == 1) {
        std::exception_ptr failure;
        try {
            const auto& part = parts.front();
            std::optional<fs::path> into;
            if (!comesIntoMemory)
                into = stored;
            const bool hashesFile =
                into && !entryPayloadNeedsDecoding(entry) && entry.contentChecksumSHA256.size() != 0;
            auto download = downloadStoredPayload(part.key, part.size, part.payloadNamespace, into, progress,
                                                  token, hashesFile);
            DownloadedPayload downloaded = co_await download;
            if (!into)
                payload = std::move(downloaded.bytes);
            storedDigest = std::move(downloaded.fileSHA256);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!comesIntoMemory)
                removeItem(stored);
            std::rethrow_exception(failure);
        }
    } else {
        const int out = createEmptyOwnerOnlyFile(stored);
        if (out < 0) {
            removeItem(stored);
            throw BackupEngineError::stageFailed("Restore staging",
                                                 "Tessellarium could not create the restore staging file for " +
                                                     entry.path + ".");
        }
        std::int64_t earlier = 0;
        std::exception_ptr failure;
        // A file stored raw is its own candidate: its digest is taken as the pieces are appended.
        std::shared_ptr<crypto::Sha256> digest;
        if (!entryPayloadNeedsDecoding(entry) && entry.contentChecksumSHA256.size() != 0)
            digest = std::make_shared<crypto::Sha256>();
        for (const auto& part : parts) {
            BackupEngineDownloadProgress partProgress;
            if (progress)
                partProgress = [progress, earlier](std::int64_t done, double speed) {
                    progress(earlier + done, speed);
                };
            try {
                auto appending = appendPartReadByWorker(part, out, digest, partProgress, token);
                if (co_await std::move(appending)) {
                    earlier += std::max<std::int64_t>(part.size, 0);
                    continue;
                }
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            const fs::path partFile = restoreStagingFileURL(target, stagingFolder);
            try {
                removeItemIfPresent(partFile);
                auto download =
                    downloadStoredPayloadObject(part.key, part.size, part.payloadNamespace, partFile, partProgress, token);
                co_await download;
                earlier += std::max<std::int64_t>(part.size, 0);
                // Appending a whole part waits on the disk: off the main thread. The wait takes no stop, so
                // it lasts as long as the worker writes to the descriptor, which stays open until then.
                auto appending =
                    runDetached([partFile, out, digest] { appendFileContents(partFile, out, digest.get()); });
                co_await std::move(appending);
            } catch (...) {
                failure = std::current_exception();
            }
            removeItem(partFile);
            if (failure)
                break;
        }
        const int closeResult = ::close(out);
        const int closeErrno = errno;
        if (failure) {
            removeItem(stored);
            std::rethrow_exception(failure);
        }
        if (closeResult != 0) {
            removeItem(stored);
            throw std::system_error(closeErrno > 0 ? closeErrno : EIO, std::generic_category(), stored.string());
        }
        if (digest)
            storedDigest = crypto::lowerHex(digest->finish());
    }

    // Decoding, metadata, verification and the commit are file work: off the main thread. The target's
    // folder is proven by the commit, before the candidate leaves the staging folder. The entry goes
    // with the work; the result needs only its path and size.
    BackupEngineRestoredFileResult restored;
    restored.path = entry.path;
    restored.restoredBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0));
    auto work = std::make_shared<RestoredFileWork>(RestoredFileWork{
        std::make_shared<const BackupEngineSnapshotEntry>(std::move(entry)), std::move(target),
        std::make_shared<const RestoreFilePlaces>(
            RestoreFilePlaces{std::move(restoreRoot), std::move(stagingFolder), std::move(folders)}),
        stored, std::move(payload), std::move(storedDigest)});
    auto finish = runDetachedIn(restoreFileLane(), [work] { return finishRestoredFile(*work); });
    const auto outcome = co_await finish;
    restored.ownershipNotApplied = outcome.ownershipNotApplied;
    restored.privilegedAttributesNotApplied = outcome.privilegedAttributesNotApplied;
    co_return restored;
}

QCoro::Task<TessellariumMetadataApplyOutcome> BackupEngineSnapshotRestore::readByWorkerThen(
    RenterdWorkerObjectRead read, BackupEngineSnapshotPayloadPart part,
    std::function<TessellariumMetadataApplyOutcome(std::string)> use, BackupEngineDownloadProgress progress,
    std::stop_token token, std::optional<WorkerFileTarget> intoFile)
{
    using WorkerOutcome = WorkerReadOutcome;
    // A read into a file posts its own progress from the worker, as the session posts a download's.
    RenterdWorkerObjectRead::Progress report;
    if (progress && intoFile)
        report = [progress](std::int64_t done, std::int64_t, double speed) { progress(done, speed); };
    WorkerOutcome outcome;
    std::exception_ptr failure;
    read.begin();
    {
        // A stop ends the read at once; work on bytes that already arrived runs to its end, as file work
        // always did.
        // The read outlives the callback, which goes at the end of this scope.
        std::stop_callback onStop(token, [&read] { read.cancel(); });
        try {
            if (!intoFile && part.size >= 0 && part.size <= kInMemoryPayloadLimit) {
                // A small object's read waits for a worker that asks for several at once.
                auto item = std::make_shared<PipelinedFileReads::AwaitedItem>(read, std::move(use));
                const auto done = item->done;
                PipelinedFileReads::shared().add(std::move(item));
                outcome = co_await done;
            } else {
                // `use` goes with the worker rather than as a copy: it comes back only when the read failed.
                auto running = runDetachedIn(
                    restoreFileLane(), [reader = read, use = std::move(use), intoFile, report]() mutable {
                        return readThenUse(
                            [&] {
                                if (intoFile)
                                    return reader.readIntoFile(intoFile->file, intoFile->hashes, report)
                                        .value_or("");
                                return reader.read();
                            },
                            use);
                    });
                outcome = co_await std::move(running);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    read.finish();
    if (failure)
        std::rethrow_exception(failure);
    if (outcome.readFailure) {
        auto again = retryWorkerRead(read, std::move(part), outcome.readFailure, std::move(outcome.unused),
                                     std::move(progress), token, std::move(intoFile));
        outcome.applied = co_await std::move(again);
    }
    // Read whole into memory by a worker, the bytes arrived as one piece and the file's work on them is
    // done by now: the caller counts the whole file as restored on this same turn. A report of its bytes
    // as in flight, taken back at once by that count, cost every small file two map entries with its
    // path and one more change of the whole live state, which the count's change replaced at once with
    // the same bytes processed.
    co_return outcome.applied;
}

QCoro::Task<TessellariumMetadataApplyOutcome> BackupEngineSnapshotRestore::retryWorkerRead(
    const RenterdWorkerObjectRead& read, BackupEngineSnapshotPayloadPart part, std::exception_ptr readFailure,
    std::function<TessellariumMetadataApplyOutcome(std::string)> unused,
    BackupEngineDownloadProgress progress, std::stop_token token, std::optional<WorkerFileTarget> intoFile)
{
    RenterdWorkerObjectRead::Progress report;
    if (progress && intoFile)
        report = [progress](std::int64_t done, std::int64_t, double speed) { progress(done, speed); };
    auto* renterd = services_.renterd;
    std::string bytes;
    if (intoFile) {
        std::exception_ptr downloadFailure;
        try {
            auto download = downloadStoredPayload(
                part.key, part.size, part.payloadNamespace, intoFile->file, std::move(progress), token,
                intoFile->hashes, [&read, renterd, readFailure, intoFile, report, token] {
                    return read.retryIntoFileAfter(*renterd, readFailure, intoFile->file, intoFile->hashes,
                                                   report, token);
                });
            DownloadedPayload downloaded = co_await download;
            bytes = std::move(downloaded.fileSHA256).value_or("");
        } catch (...) {
            downloadFailure = std::current_exception();
        }
        if (downloadFailure) {
            removeItem(intoFile->file);
            std::rethrow_exception(downloadFailure);
        }
    } else {
        auto download = downloadStoredPayload(
            part.key, part.size, part.payloadNamespace, std::nullopt, std::move(progress), token, false,
            [&read, renterd, readFailure, token] { return read.retryAfter(*renterd, readFailure, token); });
        DownloadedPayload downloaded = co_await download;
        bytes = std::move(downloaded.bytes);
    }
    auto handing = runDetached(
        [bytes = std::move(bytes), use = std::move(unused)]() mutable { return use(std::move(bytes)); });
    co_return co_await std::move(handing);
}

QCoro::Task<BackupEngineRestoredFileResult> BackupEngineSnapshotRestore::restoreFileByWorker(
    BackupEngineSnapshotEntry entry, BackupEngineSnapshotPayloadPart part, RenterdWorkerObjectRead read,
    fs::path target, fs::path restoreRoot, fs::path stagingFolder, BackupEngineDownloadProgress progress,
    std::stop_token token, bool intoStagedFile, std::shared_ptr<ProvenRestoreFolders> folders)
{
    BackupEngineRestoredFileResult restored;
    restored.path = entry.path;
    restored.restoredBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0));
    std::optional<WorkerFileTarget> intoFile;
    fs::path stored;
    if (intoStagedFile) {
        stored = restoreStagingFileURL(target, stagingFolder);
        const bool hashesFile = entry.contentChecksumSHA256.size() != 0;
        intoFile = WorkerFileTarget{stored, hashesFile};
    }
    auto work = std::make_shared<RestoredFileWork>(RestoredFileWork{
        std::make_shared<const BackupEngineSnapshotEntry>(std::move(entry)), std::move(target),
        std::make_shared<const RestoreFilePlaces>(
            RestoreFilePlaces{std::move(restoreRoot), std::move(stagingFolder), std::move(folders)}),
        std::move(stored), std::nullopt, std::nullopt});
    // Read into memory, the worker hands over the bytes; into the staged file, their digest (none when
    // the file is not hashed).
    auto reading = readByWorkerThen(
        std::move(read), std::move(part),
        [work, intoStagedFile](std::string bytes) {
            if (!intoStagedFile)
                work->payload = std::move(bytes);
            else if (!bytes.empty())
                work->storedDigest = std::move(bytes);
            return finishRestoredFile(*work);
        },
        std::move(progress), token, std::move(intoFile));
    const auto applied = co_await std::move(reading);
    restored.ownershipNotApplied = applied.ownershipNotApplied;
    restored.privilegedAttributesNotApplied = applied.privilegedAttributesNotApplied;
    co_return restored;
}

QCoro::Task<bool> BackupEngineSnapshotRestore::appendPartReadByWorker(BackupEngineSnapshotPayloadPart part,
                                                                      int out,
                                                                      std::shared_ptr<crypto::Sha256> digest,
                                                                      BackupEngineDownloadProgress progress,
                                                                      std::stop_token token)
{
    if (services_.renterd == nullptr || part.size < 0 || part.size > kLargeInMemoryPayloadLimit)
        co_return false;
    // A part the file window alone bounds comes without a share, as a whole small file does.
    std::optional<MemoryBudget::Share> share;
    if (part.size > kInMemoryPayloadLimit) {
        share = restoreLargePayloadMemory().tryTake(static_cast<std::size_t>(part.size));
        if (!share)
            co_return false;
    }
    auto read = workerReadOfObject(&RenterdWorkerObjectRead::prepare, *services_.renterd, part.key,
                                   part.payloadNamespace, part.size);
    if (!read)
        co_return false;
    // This segment's bytes go from the socket's pieces straight into the stored file and its digest:
    // held whole first, each segment of a large file took a buffer of its size, which the kernel cleared
    // page by page as the body filled it, only for the bytes to be copied out once more. A read that
    // fails midway leaves the file and the digest as they were before the segment (cut back to where it
    // began, the digest made again from what it held), and the remaining attempts go through the session.
    const off_t start = ::lseek(out, 0, SEEK_CUR);
    if (start < 0)
        throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), "lseek");
    struct Streamed {
        std::exception_ptr readFailure;
        std::uint64_t bytes = 0;
    };
    Streamed outcome;
    std::exception_ptr failure;
    read->begin();
    {
        // A stop ends the read at once, as it ends a read into memory.
        std::stop_callback onStop(token, [&read] { read->cancel(); });
        try {
            auto running = runDetached([reader = *read, out, digest, progress]() mutable {
                Streamed done;
                // The file's own failure (a full disk) ends the file, never a download attempt.
                std::exception_ptr writeFailure;
                // The bytes so far are posted to the main thread as they come, at most every quarter
                // second: a segment is tens of MiB, and on a slow link its restore showed no progress
                // for minutes. (Posted before the read's end, they reach the restore before its result.)
                std::uint64_t appended = 0;
                const auto startedAt = tess::now();
                std::optional<TimeSource::TimePoint> reportedAt;
                try {
                    done.bytes = reader.readInto([&](std::string_view piece) {
                        try {
                            appendBytes(out, piece, digest.get());
                        } catch (...) {
                            writeFailure = std::current_exception();
                            throw;
                        }
                        appended += piece.size();
                        const auto now = tess::now();
                        if (!progress || (reportedAt && now - *reportedAt < kStreamedSegmentProgressInterval))
                            return;
                        reportedAt = now;
                        const double elapsed =
                            std::max(std::chrono::duration<double>(now - startedAt).count(), 0.001);
                        eventloop::postToMainThread(
                            [progress, bytes = static_cast<std::int64_t>(appended),
                             rate = static_cast<double>(appended) / elapsed] { progress(bytes, rate); });
                    });
                } catch (...) {
                    if (writeFailure)
                        std::rethrow_exception(writeFailure);
                    done.readFailure = std::current_exception();
                }
                return done;
            });
            outcome = co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    read->finish();
    if (failure)
        std::rethrow_exception(failure);
    if (!outcome.readFailure) {
        // The bytes arrived as one piece, as a read into memory reports them.
        if (progress)
            progress(static_cast<std::int64_t>(outcome.bytes), 0);
        co_return true;
    }
    takeBackAppendedBytes(out, start, digest.get());
    auto* renterd = services_.renterd;
    const auto readFailure = outcome.readFailure;
    auto download = downloadStoredPayload(part.key, part.size, part.payloadNamespace, std::nullopt,
                                          std::move(progress), token, false,
                                          [&read, renterd, readFailure, token] {
                                              return read->retryAfter(*renterd, readFailure, token);
                                          });
    DownloadedPayload downloaded = co_await download;
    auto appending = runDetached([bytes = std::move(downloaded.bytes), out, digest]() mutable {
        appendBytes(out, bytes, digest.get());
        ReusableByteBuffers::give(std::move(bytes));
    });
    co_await std::move(appending);
    co_return true;
}

TessellariumMetadataApplyOutcome BackupEngineSnapshotRestore::restoreSymbolicLink(const BackupEngineSnapshotEntry& entry, const fs::path& target,
                                                      const fs::path& restoreRoot)
{
    const std::string linkText = entry.symlinkTarget().value_or("");
    createRestoreDirectorySafely(target.parent_path(), restoreRoot);
    const fs::path staging =
        target.parent_path() / ("." + target.filename().string() + ".tessellarium-symlink-" + UUID::random().uuidString());
    removeItemIfPresent(staging);
    if (::symlink(linkText.c_str(), staging.c_str()) != 0) {
        const int code = errno > 0 ? errno : EIO;
        removeItem(staging);
        throw std::system_error(code, std::generic_category(), staging.string());
    }
    try {
        // Read back by the commit's check of the staged item, before it moves.
        const auto outcome =
            applyRestoredMetadata(metadataSnapshotOfEntry(entry), staging, AppliedMetadataCheck::byTheCaller);
        RestoredItemCommitRequest request;
        request.stagedItemURL = staging;
        request.destinationURL = target;
        request.restoreRootURL = restoreRoot;
        request.requiresAbsentDestination = true;
        request.verification = [linkText, entry, target](const fs::path& url) {
            verifyRestoredSymbolicLinkForCommit(url, linkText, entry, target);
        };
        commitRestoredItemAtomically(request);
        removeItem(staging);
        return outcome;
    } catch (...) {
        removeItem(staging);
        throw;
    }
}

TessellariumMetadataApplyOutcome BackupEngineSnapshotRestore::restoreHardLink(const BackupEngineSnapshotEntry& entry, const fs::path& primaryTarget,
                                                  const fs::path& target, const fs::path& restoreRoot)
{
    struct stat primary {};
    if (::stat(primaryTarget.c_str(), &primary) != 0)
        throw BackupEngineError::withText(BackupEngineError::Kind::restoreSourceMissing,
                                          entry.hardLinkPrimaryPath().value_or(entry.path));
    createRestoreDirectorySafely(target.parent_path(), restoreRoot);
    const fs::path staging =
        target.parent_path() / ("." + target.filename().string() + ".tessellarium-hardlink-" + UUID::random().uuidString());
    removeItemIfPresent(staging);
    if (::link(primaryTarget.c_str(), staging.c_str()) != 0) {
        // A file system that refuses hard links gets a full copy of the primary.
        try {
            copyItemPreservingMetadata(primaryTarget, staging);
        } catch (...) {
            removeItem(staging);
            throw;
        }
    }
    try {
        // Read back by the commit's check of the staged item, before it moves.
        const auto outcome =
            applyRestoredMetadata(metadataSnapshotOfEntry(entry), staging, AppliedMetadataCheck::byTheCaller);
        RestoredItemCommitRequest request;
        request.stagedItemURL = staging;
        request.destinationURL = target;
        request.restoreRootURL = restoreRoot;
        request.requiresAbsentDestination = true;
        request.verification = [entry, target](const fs::path& url) { verifyRestoredEntryForCommit(entry, url, target); };
        commitRestoredItemAtomically(request);
        removeItem(staging);
        return outcome;
    } catch (...) {
        removeItem(staging);
        throw;
    }
}

// ---- The snapshot restore

namespace {

// The folders the restore made that no entry records get the mode a plain mkdir would have given
// them; deepest first, so that a parent never closes before its children. On the failure path each
// one is tried and a refusal leaves it owner-only.
// The record of the restore under way, beside the engine's other state.
fs::path restoreUnderWayRecordPath(const fs::path& engineDirectory)
{
    return engineDirectory / "RestoreUnderWay-v1.json";
}

void settleFoldersWithoutRecords(const std::vector<fs::path>& created,
                                 const std::vector<std::pair<fs::path, TessellariumFilesystemMetadataSnapshot>>& records,
                                 bool bestEffort)
{
    const auto mode = static_cast<mode_t>(defaultFolderMode());
    std::set<fs::path> recorded;
    for (const auto& [folder, record] : records)
        recorded.insert(folder);
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder) {
        if (recorded.contains(*folder))
            continue;
        try {
            applyDefaultFolderMode(*folder, mode);
        } catch (...) {
            if (!bestEffort)
                throw;
        }
    }
}

void countOutcome(BackupEngineSnapshotRestoreResult& result, const TessellariumMetadataApplyOutcome& outcome)
{
    if (outcome.ownershipNotApplied)
        result.ownershipNotAppliedCount += 1;
    if (outcome.privilegedAttributesNotApplied)
        result.privilegedAttributesNotAppliedCount += 1;
}

} // namespace

std::optional<BackupEngineStoppedRestore> settleRestoreStoppedAtLastRun(const fs::path& engineDirectory)
{
    const fs::path recordPath = restoreUnderWayRecordPath(engineDirectory);
    try {
        if (!itemExists(recordPath))
            return std::nullopt;
        auto record = nlohmann::json::parse(readWholeFile(recordPath));
        BackupEngineStoppedRestore stopped{record.at("destination").get<std::string>()};
        auto& folders = record["folders"];
        // A record still naming its folders was written by the restore itself: a start after it settled
        // them keeps none.
        stopped.isNewlyFound = folders.is_array() && !folders.empty();
        if (stopped.isNewlyFound) {
            // Deepest first, as a finished restore gives them: a folder that is to be read-only is
            // changed after everything inside it.
            std::vector<std::pair<std::string, mode_t>> made;
            for (const auto& folder : folders)
                made.emplace_back(folder.at("path").get<std::string>(),
                                  static_cast<mode_t>(folder.at("mode").get<unsigned>() & 07777));
            std::stable_sort(made.begin(), made.end(),
                             [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
            for (const auto& [folder, mode] : made) {
                struct stat status {};
                // Only what is still the restore's folder: a name that now holds anything else is not its.
                if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
                    continue;
                try {
                    applyDefaultFolderMode(folder, mode);
                } catch (...) {
                }
            }
            // Given once: a later change of mode by the person is theirs to keep.
            folders = nlohmann::json::array();
            writeFileAtomically(recordPath, record.dump(), 0600);
        }
        return stopped;
    } catch (...) {
        // A record that cannot be read says nothing that could be acted on safely.
        std::error_code ignored;
        fs::remove(recordPath, ignored);
        return std::nullopt;
    }
}

struct BackupEngineSnapshotRestore::Run {
    explicit Run(TessellariumOperationReservation reservation) : reservation(std::move(reservation)) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // A restore that ends while its small files are with the file threads begins none of the rest.
    ~Run()
    {
        if (fileBatch)
            fileBatch->abandon();
    }

    std::string manifestKey;
    // Admission: the gate's reservation, the operation begun under it and the transfer approval.
    TessellariumOperationReservation reservation;
    TessellariumOperationKind begunKind = TessellariumOperationKind::backupRestore;
    std::optional<std::string> approval;
    // The daemon's usage and spending once the restore was admitted, for its cost line.
    BackupEngineStorageCostBaseline costBaseline;
    // The chosen paths, standardized, without repeats and without paths inside other chosen paths.
    std::vector<std::string> collapsed;
    BackupEngineSnapshotRestoreResult result;
    std::filesystem::path root;
    // The entries of the restore, sorted by path, where they are in the manifest `entriesOwner` keeps
    // (the manifest index's, or one read for the restore, or the chosen entries copied from the
    // browser's); the passes below point to them too.
    std::vector<const BackupEngineSnapshotEntry*> entries;
    std::shared_ptr<const void> entriesOwner;
    std::int64_t count = 0;
    std::int64_t processed = 0;
    // The regular files are the file entries that are no hard links, in the entries' order: counted,
    // not listed once more beside the entries.
    std::size_t regularFileCount = 0;
    // In the entries' order until the hard links' own pass sorts them.
    std::vector<const BackupEngineSnapshotEntry*> hardLinks;
    std::vector<const BackupEngineSnapshotEntry*> folders;
    // The folders that receive restored items, for the flush at the end.
    std::vector<std::filesystem::path> restoredFolders;
    // The folders this restore made, owner-only until they get their final mode at the end (also when
    // it fails), and the records of those that are entries.
    std::vector<std::filesystem::path> createdFolders;
    std::vector<std::pair<std::filesystem::path, TessellariumFilesystemMetadataSnapshot>> folderRecords;
    // The snapshot's records of the folders above the chosen paths (the root's aside), and those of
    // them this restore made: a folder made on the way to a chosen item gets its original's times and
    // mode, not the time of the restore.
    std::vector<BackupEngineSnapshotEntry> ancestorEntries;
    std::vector<std::pair<std::filesystem::path, TessellariumFilesystemMetadataSnapshot>> ancestorRecords;
    std::vector<TaskHandle<BackupEngineRestoredFileResult>> running;
    // The small files with the file threads while the regular files are restored (and after a failure,
    // until they are all back).
    std::shared_ptr<RestoreFileBatch> fileBatch;
    // Its destination passed its checks and its record of what it makes took the place of any earlier one.
    bool recordsItsWayHere = false;
};

QCoro::Task<BackupEngineSnapshotRestoreResult>
BackupEngineSnapshotRestore::restoreSnapshotItems(std::string manifestKey, std::vector<std::string> chosenPaths,
                                                  fs::path destination, bool skipsApprovalQuestion)
{
    return restoreSnapshotItems(std::move(manifestKey), BackupEngineSelectedPaths(std::move(chosenPaths)),
                                std::move(destination), skipsApprovalQuestion);
}

QCoro::Task<BackupEngineSnapshotRestoreResult>
BackupEngineSnapshotRestore::restoreSnapshotItems(std::string manifestKey, BackupEngineSelectedPaths chosenPaths,
                                                  fs::path destination, bool skipsApprovalQuestion)
{
    // Admission and selection: nothing is written yet.
    Run run(gate_.reserve(TessellariumOperationKind::backupRestore, "Preparing the selected restore safely."));
    run.manifestKey = std::move(manifestKey);
    co_await admitRestore(run, skipsApprovalQuestion);
    selectChosenPaths(run, chosenPaths);
    // Only the collapsed paths are read from here on: a share of the browser's list would keep it for
    // the whole restore after the browser let it go.
    chosenPaths.clear();

    // Preparation: from here on every failure takes the failure path.
    presentRestoreStart(run);
    std::exception_ptr failure;
    try {
        co_await restoreChosenItems(run, destination);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await endFailedRestore(run, failure);
    co_await closeRestore(run, failure);
    if (failure)
        std::rethrow_exception(failure);
    co_return run.result;
}

QCoro::Task<void> BackupEngineSnapshotRestore::admitRestore(Run& run, bool skipsApprovalQuestion)
{
    using Kind = TessellariumOperationKind;
    {
        std::exception_ptr refusal;
        try {
            if (!services_.beginUserInitiatedTransfer)
                throw BackupEngineError::stageFailed("Internet usage",
                                                     "Restore was cancelled before using the metered connection.");
            auto begin = services_.beginUserInitiatedTransfer("restore", "Restore", skipsApprovalQuestion);
            run.approval = co_await begin;
        } catch (...) {
            refusal = std::current_exception();
        }
        if (refusal) {
            gate_.finishReservation(run.reservation);
            std::rethrow_exception(refusal);
        }
    }
    const auto endApproval = [&] {
        if (services_.endUserInitiatedTransfer)
            services_.endUserInitiatedTransfer(run.approval);
    };
    // The start-up recovery and discard of a pending snapshot change the bucket the restore reads.
    {
        auto startup = needs_.waitForPendingSnapshotStartupTasks();
        co_await std::move(startup);
    }
    if (needs_.liveState.get().isRestoring) {
        endApproval();
        gate_.finishReservation(run.reservation);
        throw BackupEngineError::plain(BackupEngineError::Kind::restoreAlreadyRunning);
    }
    std::exception_ptr refusal;
    try {
        auto begin = gate_.beginReserved(run.reservation, Kind::backupRestore,
                                         "Checking account and Ziz3 Oreve access before restoring selected files.");
        run.begunKind = co_await begin;
    } catch (...) {
        refusal = std::current_exception();
    }
    if (refusal) {
        endApproval();
        gate_.finishReservation(run.reservation);
        std::rethrow_exception(refusal);
    }
    if (services_.storageCostLog) {
        auto baseline = services_.storageCostLog.takeBaseline();
        run.costBaseline = co_await std::move(baseline);
    }
}

void BackupEngineSnapshotRestore::releaseAdmission(Run& run)
{
    gate_.finish(run.begunKind);
    if (services_.endUserInitiatedTransfer)
        services_.endUserInitiatedTransfer(run.approval);
    gate_.finishReservation(run.reservation);
}

void BackupEngineSnapshotRestore::selectChosenPaths(Run& run, const BackupEngineSelectedPaths& chosenPaths)
{
    // A path already in its standardized form (the browser's are) is judged where it is; only the
    // others are resolved into texts of their own, kept where views of them stay valid. A selection of
    // a whole snapshot names every path, and copies of them all, twice for the collapse, were the
    // largest burst of a restore's start.
    std::deque<std::string> resolvedOthers;
    std::vector<std::string_view> resolved;
    resolved.reserve(chosenPaths.size());
    for (const auto& path : chosenPaths) {
        if (path.empty())
            continue;
        if (isCanonicalAbsolutePath(path)) {
            resolved.push_back(path);
            continue;
        }
        std::string standardized = resolveStandardizedFileURL(path).string();
        if (!standardized.empty())
            resolved.push_back(resolvedOthers.emplace_back(std::move(standardized)));
    }
    if (resolved.empty()) {
        releaseAdmission(run);
        throw BackupEngineError::plain(BackupEngineError::Kind::invalidRestoreSelection);
    }
    run.collapsed = collapseNestedRestorePaths(std::move(resolved));
}

void BackupEngineSnapshotRestore::presentRestoreStart(const Run& run)
{
    const std::string preparation = "Preparing restore from " + run.manifestKey + ".";
    updateLiveState([&](BackupEngineLiveState& state) {
        state.isRestoring = true;
        state.lastRestoreDescription = preparation;
        state.lastRestoreFinishedAt.reset();
    });
    resetRestoreProgress();
    updateLiveState([](BackupEngineLiveState& state) {
        state.currentRestoreProcessedEntryCount = 0;
        state.currentRestoreTotalEntryCount = 0;
        state.currentRestoreProcessedBytes = 0;
        state.currentRestoreTotalBytes = 0;
        state.currentRestoreProgressFraction.reset();
    });
    needs_.refreshLastErrorPresentation();
    log(preparation);
}

QCoro::Task<void> BackupEngineSnapshotRestore::restoreChosenItems(Run& run, const fs::path& destination)
{
    run.result.manifestKey = run.manifestKey;
    if (services_.recoverReachabilityForForegroundStorageRead) {
        auto reach = services_.recoverReachabilityForForegroundStorageRead("the backup restore", {});
        co_await reach;
    }
    // The snapshot the browser just loaded from the same cache file is what reading that file again
    // would give: its entries serve without a second read and decode on the main thread.
    const fs::path cacheFile = needs_.manifestCacheDirectory().lexically_normal() / run.manifestKey;
    // The browser's manifest is shared, never changed: the restore holds a share of it, as of the index's.
    std::shared_ptr<const BackupEngineSnapshotManifest> shared =
        isValidManifestKey(run.manifestKey)
            ? needs_.loadedBrowserSnapshot.manifestStillCachedAs(run.manifestKey, cacheFile)
            : nullptr;
    // The manifest index's own manifest serves as well when the cache file still holds its bytes: the
    // restore holds a share of it, kept as it is while a later reload replaces the index.
    if (shared == nullptr && needs_.manifestIndex.installedManifestStillCached(run.manifestKey) != nullptr)
        shared = needs_.manifestIndex.sharedManifest(run.manifestKey);
    // The restore points to the entries it chose where they are: a copy of the list would hold a large
    // snapshot's entries once more at the restore's peak.
    if (shared == nullptr) {
        auto load = ensureManifestCached(run.manifestKey);
        shared = std::make_shared<const BackupEngineSnapshotManifest>(co_await load);
    }
    selectEntries(run, indexedSnapshotEntryPointers(shared->entries));
    run.entriesOwner = std::move(shared);
    prepareDestination(run, destination);
    // A restore stopped at an earlier end is told no longer once this one, the person's next try, may
    // write: a try its destination refuses (the stopped restore's own folder) leaves where that one
    // stopped said, in the browser and at the next start.
    updateLiveState([](BackupEngineLiveState& state) { state.stoppedRestoreDestination.reset(); });
    run.recordsItsWayHere = true;
    recordRestoreUnderWay(run);
    classifyEntries(run);
    // What the snapshot's load, the selection and the destination checks made and let go goes back to
    // the system before the files: kept, it stays resident under everything the files add.
    relieveMemoryPressure();
    // Pass 1: folders and symbolic links, one at a time.
    restoreFoldersAndLinks(run);
    recordRestoreUnderWay(run);
    // Pass 2: regular files through a window of twelve.
    co_await restoreRegularFiles(run);
    // Pass 3: hard links to the restored primaries.
    co_await restoreHardLinks(run);
    // Pass 4: folder metadata, deepest first.
    applyFolderMetadata(run);
    co_await finishRestoredItems(run);
}

void BackupEngineSnapshotRestore::selectEntries(Run& run, const std::vector<const BackupEngineSnapshotEntry*>& indexed)
{
    const auto isChosen = [](const BackupEngineSnapshotEntry& entry, const std::string& chosen,
                             const std::string& prefix) {
        return entry.path == chosen || entry.path.starts_with(prefix);
    };
    std::vector<std::string> prefixes;
    prefixes.reserve(run.collapsed.size());
    for (const auto& chosen : run.collapsed)
        prefixes.push_back(chosen.ends_with("/") ? chosen : chosen + "/");
    // Counted first, so that the list is made at its size: grown by doubling, a restore of everything
    // would hold the entries up to three times over while a full list is moved to a larger one.
    std::size_t count = 0;
    for (std::size_t index = 0; index < run.collapsed.size(); ++index) {
        bool any = false;
        for (const auto* entry : indexed)
            if (isChosen(*entry, run.collapsed[index], prefixes[index])) {
                ++count;
                any = true;
            }
        if (!any)
            throw BackupEngineError::withText(BackupEngineError::Kind::restoreSourceMissing, run.collapsed[index]);
    }
    auto& matches = run.entries;
    matches.reserve(count);
    for (std::size_t index = 0; index < run.collapsed.size(); ++index)
        for (const auto* entry : indexed)
            if (isChosen(*entry, run.collapsed[index], prefixes[index]))
                matches.push_back(entry);
    std::sort(matches.begin(), matches.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
    matches.erase(std::unique(matches.begin(), matches.end(),
                              [](const auto* a, const auto* b) { return a->path == b->path; }),
                  matches.end());
    run.count = static_cast<std::int64_t>(matches.size());
    // The folders above each chosen path, short of the root; copied, as they are few.
    std::set<std::string> above;
    for (const auto& chosen : run.collapsed)
        for (auto slash = chosen.find('/', 1); slash != std::string::npos; slash = chosen.find('/', slash + 1))
            above.insert(chosen.substr(0, slash));
    // (None of them is an entry of the restore: a chosen path inside another was collapsed into it.)
    for (const auto* entry : indexed)
        if (entry->kind == BackupEngineSnapshotEntryKind::directory && above.erase(entry->path) == 1)
            run.ancestorEntries.push_back(*entry);
}

void BackupEngineSnapshotRestore::prepareDestination(Run& run, const fs::path& destination)
{
    run.root = resolveStandardizedFileURL(destination.string());
    const auto& root = run.root;
    run.result.destinationPath = root.string();
    createRestoreDirectorySafely(root, root, &run.createdFolders);
    // Each target's text is made when a check comes to it: a list of them all was the largest thing
    // a restore of many files made before its first file.
    const RestoreTargetTexts targets{run.entries.size(),
                                     [&](std::size_t place) { return targetTextOf(root, run.entries[place]->path); }};
    // A destination that lists nothing holds none of the items the restore puts below it: their one
    // look each, as many as the restore has entries, finds nothing there to refuse. Any target that
    // is not plainly below it (the destination itself, or a path in another form) is judged as before.
    if (!(folderListsNothing(root.native()) && everyTargetLiesBelow(root.native(), run.entries)))
        ensureCleanMultiItemRestoreDestination(targets, root);
    run.restoredFolders.push_back(root);
    // Made here, in order, rather than by the file tasks, so that the restore knows each folder it
    // made.
    for (const auto& parent : distinctParentFolders(targets, run.restoredFolders))
        createRestoreDirectorySafely(parent, root, &run.createdFolders);
    // Only a folder this restore made takes its original's record: one that was there already is the
    // person's own.
    for (const auto& entry : run.ancestorEntries) {
        const fs::path target = targetOf(root, entry.path);
        if (target == root ||
            std::find(run.createdFolders.begin(), run.createdFolders.end(), target) == run.createdFolders.end())
            continue;
        run.ancestorRecords.emplace_back(target, metadataSnapshotOfEntry(entry));
        run.folderRecords.emplace_back(target, run.ancestorRecords.back().second);
    }
}

void BackupEngineSnapshotRestore::classifyEntries(Run& run)
{
    std::uint64_t totalBytes = 0;
    for (const auto* entry : run.entries)
        if (entry->kind == BackupEngineSnapshotEntryKind::file)
            totalBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(entry->size, 0));
    // The entries are sorted by path with one entry a path, so a hard link's primary is looked up in
    // them rather than in a copy of every file's path.
    const auto isFileEntry = [&](const std::string& path) {
        const auto found = std::lower_bound(run.entries.begin(), run.entries.end(), path,
                                            [](const auto* entry, const std::string& p) { return entry->path < p; });
        return found != run.entries.end() && (*found)->path == path &&
               (*found)->kind == BackupEngineSnapshotEntryKind::file;
    };
    const auto count = run.count;
    updateLiveState([&](BackupEngineLiveState& state) {
        state.currentRestoreProcessedEntryCount = 0;
        state.currentRestoreTotalEntryCount = count;
        state.currentRestoreProcessedBytes = 0;
        state.currentRestoreTotalBytes = totalBytes;
        state.currentRestoreSpeedBytesPerSecond = 0;
        state.currentRestoreProgressFraction = count > 0 ? std::optional<double>(0.0) : std::nullopt;
    });
    // A file task gets its own copy of its entry, because a failure leaves the restore while the others
    // still run (the entries themselves are shared with the manifest index, which stays unchanged).
    for (const auto* entry : run.entries) {
        if (entry->kind != BackupEngineSnapshotEntryKind::file)
            continue;
        if (entry->size > 0 && entry->contentChecksumSHA256.size() == 0)
            run.result.unverifiedFileCount += 1;
        if (entry->hardLinkPrimaryPath() && *entry->hardLinkPrimaryPath() != entry->path &&
            isFileEntry(*entry->hardLinkPrimaryPath()))
            run.hardLinks.push_back(entry);
        else
            run.regularFileCount += 1;
    }
}

void BackupEngineSnapshotRestore::countProcessedItem(Run& run)
{
    run.processed += 1;
    const auto processed = run.processed;
    const auto count = run.count;
    // The fraction by the count of finished items when no bytes are to be restored.
    updateLiveState([&](BackupEngineLiveState& state) {
        state.currentRestoreProcessedEntryCount = processed;
        if (state.currentRestoreTotalBytes == 0)
            state.currentRestoreProgressFraction =
                static_cast<double>(processed) / static_cast<double>(std::max<std::int64_t>(count, 1));
    });
}

void BackupEngineSnapshotRestore::recordRestoredItem(Run& run, const std::string& path, std::uint64_t bytes,
                                                     const char* restored)
{
    run.processed += 1;
    currentRestoreCompletedBytes += bytes;
    currentRestoreInFlightBytesByPath.erase(path);
    currentRestoreInFlightSpeedsByPath.erase(path);
    publishRestoredItems(run, path, restored);
}

void BackupEngineSnapshotRestore::recordRestoredFiles(
    Run& run, const std::vector<const BackupEngineSnapshotEntry*>& files)
{
    if (files.empty())
        return;
    for (const auto* entry : files) {
        currentRestoreCompletedBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(entry->size, 0));
        if (!currentRestoreInFlightBytesByPath.empty())
            currentRestoreInFlightBytesByPath.erase(entry->path);
        if (!currentRestoreInFlightSpeedsByPath.empty())
            currentRestoreInFlightSpeedsByPath.erase(entry->path);
    }
    run.processed += static_cast<std::int64_t>(files.size());
    publishRestoredItems(run, files.back()->path, "Restored ");
}

void BackupEngineSnapshotRestore::publishRestoredItems(Run& run, const std::string& path,
                                                       const char* restored)
{
    // The count, bytes and description go out as one change of the live state, since each change
    // copies and compares the whole state.
    const auto processed = run.processed;
    const auto count = run.count;
    updateLiveState([&](BackupEngineLiveState& state) {
        applyRestoreProgress(state);
        state.currentRestoreProcessedEntryCount = processed;
        if (state.currentRestoreTotalBytes == 0)
            state.currentRestoreProgressFraction =
                static_cast<double>(processed) / static_cast<double>(std::max<std::int64_t>(count, 1));
        state.lastRestoreDescription =
            restored + std::to_string(processed) + " of " + std::to_string(count) + ": " + path + ".";
    });
}

void BackupEngineSnapshotRestore::restoreFoldersAndLinks(Run& run)
{
    const auto& root = run.root;
    for (const auto* pointer : run.entries) {
        const auto& entry = *pointer;
        if (entry.kind == BackupEngineSnapshotEntryKind::directory) {
            const fs::path target = targetOf(root, entry.path);
            createRestoreDirectorySafely(target, root, &run.createdFolders);
            run.folders.push_back(&entry);
            run.folderRecords.emplace_back(target, metadataSnapshotOfEntry(entry));
        } else if (entry.kind == BackupEngineSnapshotEntryKind::symlink) {
            countOutcome(run.result, restoreSymbolicLink(entry, targetOf(root, entry.path), root));
        } else {
            continue;
        }
        countProcessedItem(run);
    }
}

void BackupEngineSnapshotRestore::recordRestoreUnderWay(const Run& run) const
{
    // Only what this restore made: a folder that was there already is the person's own.
    std::map<fs::path, mode_t> recorded;
    for (const auto& [folder, record] : run.folderRecords)
        if (record.posixPermissions)
            recorded.emplace(folder, static_cast<mode_t>(*record.posixPermissions));
    const auto plain = static_cast<mode_t>(defaultFolderMode());
    nlohmann::json folders = nlohmann::json::array();
    for (const auto& folder : run.createdFolders) {
        const auto found = recorded.find(folder);
        folders.push_back(
            {{"path", folder.string()}, {"mode", (found != recorded.end() ? found->second : plain) & 07777}});
    }
    try {
        const nlohmann::json record{{"version", 1},
                                    {"manifestKey", run.manifestKey},
                                    {"destination", run.root.string()},
                                    {"folders", std::move(folders)}};
        writeFileAtomically(restoreUnderWayRecordPath(needs_.engineDirectory()), record.dump(), 0600);
    } catch (...) {
        // Without its record the restore still runs; only a start after the program's end under it
        // would not know its folders.
    }
}

QCoro::Task<void> BackupEngineSnapshotRestore::restoreRegularFiles(Run& run)
{
    const std::size_t fileCount = run.regularFileCount;
    if (fileCount == 0)
        co_return;
    // The next regular file from `entryPlace` on: the entries walked beside the hard links, which are
    // in the same order.
    std::size_t entryPlace = 0;
    std::size_t linkPlace = 0;
    const auto nextRegularFile = [&run, &entryPlace, &linkPlace]() -> const BackupEngineSnapshotEntry* {
        for (; entryPlace < run.entries.size(); ++entryPlace) {
            const auto* entry = run.entries[entryPlace];
            if (entry->kind != BackupEngineSnapshotEntryKind::file)
                continue;
            if (linkPlace < run.hardLinks.size() && run.hardLinks[linkPlace] == entry) {
                ++linkPlace;
                continue;
            }
            return entry;
        }
        return nullptr;
    };
    const fs::path root = run.root;
    const fs::path staging = restoreStagingDirectoryURL();
    // The files' folders, each proven once and held for the next files in them, until the last file
    // that holds one is done.
    const auto folders = std::make_shared<ProvenRestoreFolders>(root);
    // The larger payloads' bodies come into buffers kept for the next one while the files run.
    const ReusableByteBuffers::LargeBuffersHeld largeBodies;
    // Shared with the file tasks: a failure leaves this scope while the others still run, and those
    // that finish anyway must find their results somewhere alive. A file in flight has one of the
    // window's slots for its task and result, given back when it is counted: places for every file
    // of a large restore were held through the whole pass.
    struct Window {
        std::deque<std::pair<std::size_t, std::exception_ptr>> finished;
        std::optional<Continuation<void>> wake;
        std::vector<std::optional<BackupEngineRestoredFileResult>> results;

        void wakeUp()
        {
            if (!wake)
                return;
            auto waking = std::move(*wake);
            wake.reset();
            waking.resume();
        }
    };
    const std::size_t slotCount = std::min<std::size_t>(kFileWindow, fileCount);
    auto window = std::make_shared<Window>();
    window->results.resize(slotCount);
    // Nothing wakes this pass once it is gone (its restore ended while it waited).
    struct Leaving {
        Window& window;
        ~Leaving() { window.wake.reset(); }
    } leaving{*window};
    // The small files go to the file threads, which restore them from start to commit.
    auto batch = std::make_shared<RestoreFileBatch>(
        std::make_shared<const RestoreFilePlaces>(RestoreFilePlaces{root, staging, folders}),
        run.entriesOwner);
    batch->setOnWake([window] { window->wakeUp(); });
    run.fileBatch = batch;
    std::vector<std::size_t> freeSlots;
    freeSlots.reserve(slotCount);
    for (std::size_t slot = slotCount; slot-- > 0;)
        freeSlots.push_back(slot);
    std::size_t next = 0;
    std::size_t outstanding = 0;
    // Files handed to the batch and not yet counted, with those whose reads the session's attempts
    // finish.
    std::size_t batched = 0;
    auto& running = run.running;
    running.resize(slotCount);
    const std::weak_ptr<Lifetime> weak = lifetime_;
    const auto progressOf = [weak](const std::string& path) -> BackupEngineDownloadProgress {
        return [weak, path](std::int64_t bytes, double speed) {
            if (auto alive = weak.lock(); alive && alive->owner)
                alive->owner->recordRestoreFileProgress(path, bytes, speed);
        };
    };
    const auto startNext = [&] {
        const auto* regular = nextRegularFile();
        ++entryPlace;
        ++next;
        const std::size_t slot = freeSlots.back();
        freeSlots.pop_back();
        fs::path target(targetTextOf(root, regular->path));
        outstanding += 1;
        // The file begins at once, up to its first wait: its slot was freed on this turn of the
        // event loop, and waiting for a later one held the slot idle behind every other queued event.
        running[slot] = TaskHandle<BackupEngineRestoredFileResult>::startNow(
            [this, entry = *regular, target = std::move(target), root, staging, weak, window, slot, folders,
             progressOf](std::stop_token token) mutable -> QCoro::Task<BackupEngineRestoredFileResult> {
                std::exception_ptr error;
                BackupEngineRestoredFileResult fileResult;
                try {
                    auto progress = progressOf(entry.path);
                    // The task runs once: what it holds goes on to the file's restore.
                    auto file = restoreRegularFile(std::move(entry), std::move(target), std::move(root),
                                                   std::move(staging), std::move(progress), token,
                                                   std::move(folders));
                    fileResult = co_await file;
                    if (auto alive = weak.lock(); alive && alive->owner)
                        window->results[slot] = fileResult;
                } catch (...) {
                    error = std::current_exception();
                }
                window->finished.emplace_back(slot, error);
                window->wakeUp();
                co_return fileResult;
            });
    };
    // A small file's read for the batch; none for a file that takes a task of its own (which meets
    // any refusal of the read again and reports it as it always did).
    const auto batchedReadOf =
        [&](const BackupEngineSnapshotEntry& entry) -> std::optional<RenterdWorkerObjectRead> {
        if (services_.renterd == nullptr)
            return std::nullopt;
        const bool inParts = !entry.payloadParts.empty();
        if ((inParts && entry.payloadParts.size() != 1) || (!inParts && !entry.payloadKey))
            return std::nullopt;
        const std::int64_t size = inParts ? entry.payloadParts.front().size : entry.storedSize;
        if (!payloadComesIntoMemory(entry, size))
            return std::nullopt;
        const auto payloadNamespace = inParts ? entry.payloadParts.front().payloadNamespace
                                              : std::optional<TessellariumPayloadNamespace>();
        return workerReadOfObject(&RenterdWorkerObjectRead::prepare, *services_.renterd,
                                  inParts ? entry.payloadParts.front().key : *entry.payloadKey,
                                  payloadNamespace, size);
    };
    // The next file's way, found once: by the batch with this read, or as a task of its own.
    std::optional<RenterdWorkerObjectRead> nextRead;
    bool nextFound = false;
    std::vector<std::shared_ptr<PipelinedFileReads::Item>> handing;
    handing.reserve(RestoreFileBatch::kHandedAtMost);
    // The files start in their order, each as soon as its way has room.
    const auto startFiles = [&] {
        while (next < fileCount) {
            if (!nextFound) {
                nextRead = batchedReadOf(*nextRegularFile());
                nextFound = true;
            }
            if (nextRead) {
                if (batched >= RestoreFileBatch::kHandedAtMost)
                    break;
                nextRead->begin();
                handing.push_back(
                    std::make_shared<RestoreFileBatch::File>(std::move(*nextRead), batch, nextRegularFile()));
                batched += 1;
                next += 1;
                ++entryPlace;
            } else {
                if (outstanding >= slotCount)
                    break;
                startNext();
            }
            nextRead.reset();
            nextFound = false;
        }
        if (!handing.empty())
            batch->hand(handing);
    };
    std::vector<RestoreFileBatch::Finished> arrived;
    arrived.reserve(RestoreFileBatch::kHandedAtMost);
    std::vector<const BackupEngineSnapshotEntry*> restoredTogether;
    restoredTogether.reserve(RestoreFileBatch::kHandedAtMost);
    // The batch's outcomes in the order they came: each restored file is counted, in one change of the
    // progress for them all, up to the first that failed, whose failure ends the restore.
    const auto countArrived = [&] {
        for (auto& done : arrived)
            if (!done.readFinished)
                done.file->read.finish();
        std::exception_ptr failure;
        restoredTogether.clear();
        for (auto& done : arrived) {
            if (done.failure) {
                failure = done.failure;
                break;
            }
            if (done.outcome.readFailure) {
                // The read's remaining attempts go through the session, as a file's own task's do.
                running.push_back(TaskHandle<BackupEngineRestoredFileResult>::startNow(
                    [this, batch, file = std::move(done.file), outcome = std::move(done.outcome), progressOf](
                        std::stop_token token) mutable -> QCoro::Task<BackupEngineRestoredFileResult> {
                        RestoreFileBatch::Finished retried;
                        retried.readFinished = true;
                        try {
                            const auto& entry = *file->entry;
                            auto again = retryWorkerRead(file->read, entry.sortedPayloadParts().front(),
                                                         outcome.readFailure, std::move(outcome.unused),
                                                         progressOf(entry.path), token, std::nullopt);
                            retried.outcome.applied = co_await std::move(again);
                        } catch (...) {
                            retried.failure = std::current_exception();
                        }
                        retried.file = std::move(file);
                        batch->finishOnMain(std::move(retried));
                        co_return BackupEngineRestoredFileResult();
                    }));
                continue;
            }
            batched -= 1;
            countOutcome(run.result, done.outcome.applied);
            restoredTogether.push_back(done.file->entry);
        }
        recordRestoredFiles(run, restoredTogether);
        arrived.clear();
        if (failure)
            std::rethrow_exception(failure);
    };
    startFiles();
    while (outstanding > 0 || batched > 0) {
        batch->takeInto(arrived);
        if (!arrived.empty()) {
            countArrived();
            startFiles();
            continue;
        }
        if (window->finished.empty()) {
            window->wake.emplace();
            auto wake = *window->wake;
            co_await wake;
            continue;
        }
        const auto [slot, error] = window->finished.front();
        window->finished.pop_front();
        outstanding -= 1;
        if (error)
            std::rethrow_exception(error);
        const auto fileResult = std::move(*window->results[slot]);
        // A finished file's task and result go at once rather than with the whole window.
        window->results[slot].reset();
        running[slot] = TaskHandle<BackupEngineRestoredFileResult>();
        freeSlots.push_back(slot);
        countOutcome(run.result, {fileResult.ownershipNotApplied, fileResult.privilegedAttributesNotApplied});
        recordRestoredItem(run, fileResult.path, fileResult.restoredBytes, "Restored ");
        startFiles();
    }
    running.clear();
    run.fileBatch.reset();
}

QCoro::Task<void> BackupEngineSnapshotRestore::restoreHardLinks(Run& run)
{
    auto& hardLinks = run.hardLinks;
    const fs::path root = run.root;
    std::sort(hardLinks.begin(), hardLinks.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
    for (const auto* linked : hardLinks) {
        const auto& entry = *linked;
        auto link = runDetached([entry, root] {
            return restoreHardLink(entry, targetOf(root, *entry.hardLinkPrimaryPath()),
                                   targetOf(root, entry.path), root);
        });
        countOutcome(run.result, co_await link);
        recordRestoredItem(run, entry.path, static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0)),
                           "Restored hard link ");
    }
}

void BackupEngineSnapshotRestore::applyFolderMetadata(Run& run)
{
    auto& folders = run.folders;
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto* a, const auto* b) { return a->path.size() > b->path.size(); });
    for (const auto* folder : folders) {
        const auto& entry = *folder;
        const fs::path target = targetOf(run.root, entry.path);
        const auto record = metadataSnapshotOfEntry(entry);
        // Read back, with the flags, by the step after it.
        countOutcome(run.result, applyRestoredMetadata(record, target, AppliedMetadataCheck::byTheCaller));
        restoreFileFlagsAndVerifyMetadata(record, target);
    }
    // Then the folders made above the chosen items, deepest first: nothing is written into them after.
    std::stable_sort(run.ancestorRecords.begin(), run.ancestorRecords.end(), [](const auto& a, const auto& b) {
        return a.first.native().size() > b.first.native().size();
    });
    for (const auto& [target, record] : run.ancestorRecords) {
        countOutcome(run.result, applyRestoredMetadata(record, target, AppliedMetadataCheck::byTheCaller));
        restoreFileFlagsAndVerifyMetadata(record, target);
    }
    // Then the folders no entry records get the mode a plain mkdir would have given them.
    settleFoldersWithoutRecords(run.createdFolders, run.folderRecords, false);
}

QCoro::Task<void> BackupEngineSnapshotRestore::finishRestoredItems(Run& run)
{
    // Nothing is reported restored before it is on the disk.
    auto flush = runDetached([restoredFolders = run.restoredFolders] { flushRestoredItems(restoredFolders); });
    co_await flush;

    const auto& manifestKey = run.manifestKey;
    const auto count = run.count;
    run.result.restoredEntryCount = count;
    // A file whose entry records no checksum was checked by its size alone: a finished restore that
    // only said so in the log would pass off bytes nothing proved as the snapshot's.
    const auto unverified = run.result.unverifiedFileCount;
    const std::string success =
        "Restored " + std::to_string(count) + " item(s) from " + manifestKey + "." +
        (unverified > 0 ? " " + std::to_string(unverified) +
                              " file(s) have no content checksum in the snapshot, so their contents were not "
                              "verified."
                        : "");
    updateLiveState([&](BackupEngineLiveState& state) {
        state.lastRestoreDescription = success;
        state.lastRestoreFinishedAt = tess::now();
        state.activityDescription = "Restore finished from " + manifestKey + ".";
    });
    log("Restored " + std::to_string(count) + " item(s) from " + manifestKey + " into " + run.root.string() + ".");
    if (run.result.ownershipNotAppliedCount > 0)
        log("Restored " + std::to_string(run.result.ownershipNotAppliedCount) + " item(s) from " + manifestKey +
            " as the current user: this process may not give files to their recorded owner and group.");
    if (run.result.unverifiedFileCount > 0)
        log("Restored " + std::to_string(run.result.unverifiedFileCount) + " file(s) from " + manifestKey +
            " whose snapshot records no content checksum: their contents were not verified.");
    if (run.result.privilegedAttributesNotAppliedCount > 0)
        log("Restored " + std::to_string(run.result.privilegedAttributesNotAppliedCount) + " item(s) from " +
            manifestKey + " without their security or trusted extended attributes: this process may not write them.");
}

QCoro::Task<void> BackupEngineSnapshotRestore::endFailedRestore(Run& run, const std::exception_ptr& failure)
{
    // The first failing file ends the window: the others are cancelled and awaited.
    for (auto& handle : run.running)
        if (handle.isValid())
            handle.cancel();
    for (auto& handle : run.running) {
        if (!handle.isValid())
            continue;
        try {
            auto ended = handle.result();
            (void)co_await ended;
        } catch (...) {
        }
    }
    run.running.clear();
    // The small files still with the file threads begin no more; those under way are awaited, and their
    // reads go back to the client.
    if (const auto batch = run.fileBatch) {
        batch->stop();
        const auto waiting = std::make_shared<std::optional<Continuation<void>>>();
        batch->setOnWake([waiting] {
            if (!*waiting)
                return;
            auto back = std::move(**waiting);
            waiting->reset();
            back.resume();
        });
        std::vector<RestoreFileBatch::Finished> left;
        for (;;) {
            const bool allBack = batch->allDelivered();
            batch->takeInto(left);
            for (auto& done : left)
                if (!done.readFinished)
                    done.file->read.finish();
            left.clear();
            if (allBack)
                break;
            waiting->emplace();
            const auto back = **waiting;
            co_await back;
        }
        run.fileBatch.reset();
    }
    // The folders that stay get their final mode as a finished restore would give them; whatever
    // cannot be given stays owner-only.
    std::stable_sort(run.folderRecords.begin(), run.folderRecords.end(), [](const auto& a, const auto& b) {
        return a.first.string().size() > b.first.string().size();
    });
    for (const auto& [folder, record] : run.folderRecords) {
        if (std::find(run.createdFolders.begin(), run.createdFolders.end(), folder) == run.createdFolders.end())
            continue;
        try {
            (void)applyRestoredMetadata(record, folder);
        } catch (...) {
        }
    }
    settleFoldersWithoutRecords(run.createdFolders, run.folderRecords, true);
    // What was committed before the failure stays, complete and verified: it reaches the disk too.
    if (!run.restoredFolders.empty()) {
        auto flush = runDetached([restoredFolders = run.restoredFolders] {
            try {
                flushRestoredItems(restoredFolders);
            } catch (...) {
            }
        });
        co_await flush;
    }
    updateLiveState([&](BackupEngineLiveState& state) {
        state.lastRestoreDescription = "Restore failed from " + run.manifestKey + ": " + engineErrorText(failure);
    });
}

QCoro::Task<void> BackupEngineSnapshotRestore::closeRestore(Run& run, const std::exception_ptr& failure)
{
    if (services_.storageCostLog) {
        auto cost = services_.storageCostLog.write("the restore from " + run.manifestKey, run.costBaseline,
                                                   failure != nullptr);
        co_await cost;
    }
    if (failure)
        recordOperationFailure(engineErrorText(failure));
    // It ended while the program ran, its folders settled on either way: nothing is left to a later start.
    // A restore refused before it wrote keeps the record of one stopped before it.
    if (run.recordsItsWayHere) {
        std::error_code ignored;
        fs::remove(restoreUnderWayRecordPath(needs_.engineDirectory()), ignored);
    }
    updateLiveState([](BackupEngineLiveState& state) { state.isRestoring = false; });
    resetRestoreProgress();
    needs_.removeStaleEngineArtifacts();
    releaseAdmission(run);
    // The snapshot's entries and the file tasks are gone: their pages go back to the system.
    run.entries.clear();
    run.entries.shrink_to_fit();
    run.entriesOwner.reset();
    run.regularFileCount = 0;
    run.hardLinks.clear();
    run.folders.clear();
    // The kept download buffers go with them.
    relieveMemoryPressure();
}

} // namespace tess
