/*
 * Publishes the running operation's state as a small JSON file and returns unused memory to the
 * system. Writing goes from folder creation through encoding to an atomic replacement, with
 * failures reported as false. The memory part relieves at once on each request and then lets a
 * single deferred chain, counted by generations, relieve again. That chain hops from the main
 * thread to a worker and shares its state through a reference-counted core.
 */
#include "core/TessellariumRuntimeCoordinationSnapshot.h"

#include "core/ReusableByteBuffers.h"

#include "platform/EventLoop.h"
#include "platform/base/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tess {

// Invalid UTF-8 in a text field is replaced by the dump instead of making it throw.
std::string encodeRuntimeCoordinationSnapshot(const RuntimeCoordinationSnapshot& snapshot)
{
    nlohmann::json object = {
        {"schemaVersion", snapshot.schemaVersion},
        {"processIdentifier", snapshot.processIdentifier},
        {"bundlePath", snapshot.bundlePath},
        {"activeKind", snapshot.activeKind},
        {"isBusy", snapshot.isBusy},
        {"updatedAtEpochSeconds", snapshot.updatedAtEpochSeconds},
    };
    if (snapshot.pendingForegroundKind)
        object["pendingForegroundKind"] = *snapshot.pendingForegroundKind;
    // The object type keeps keys sorted. A "/" only ever occurs inside a string, where the
    // established format escapes it.
    const std::string compact = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(compact.size() + 8);
    for (char c : compact) {
        if (c == '/')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string runtimeCoordinationIdentity(std::string_view activeKind,
                                        std::optional<std::string_view> pendingKind, bool isBusy)
{
    std::string identity(activeKind);
    identity += '|';
    // With kind "backup", nothing pending and not busy, the result is "backup|-|false".
    identity += pendingKind ? std::string(*pendingKind) : std::string("-");
    identity += '|';
    identity += isBusy ? "true" : "false";
    return identity;
}

namespace {

// Creates the folder and any missing parents; only folders created here get mode 0700.
bool ensureFolder(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> missing;
    // Climbs until something exists. A relative path ends with an empty parent, while "/" is its
    // own parent and needs the break below.
    for (auto current = folder; !current.empty(); current = current.parent_path()) {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return false;
            break;
        }
        if (errno != ENOENT)
            return false;
        missing.push_back(current);
        if (current == current.parent_path())
            break;
    }
    // Missing folders were collected deepest first, so they are made in reverse. With only "/a"
    // present, "/a/b/c" needs "/a/b" before "/a/b/c".
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may create the folder between the stat and
        // this call.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        // mkdir's mode is cut by the umask, so the exact mode is set again.
        if (::chmod(it->c_str(), 0700) != 0)
            return false;
    }
    return true;
}

} // namespace

bool writeRuntimeCoordinationSnapshot(const std::filesystem::path& folder,
                                      const RuntimeCoordinationSnapshot& snapshot)
{
    if (!ensureFolder(folder))
        return false;
    const std::filesystem::path target = folder / RuntimeCoordinationSnapshot::kFileName;
    // Written aside owner-only from the start, so the bytes are never readable by others, then moved
    // into place over the old file.
    try {
        writeFileAtomically(target, encodeRuntimeCoordinationSnapshot(snapshot), 0600);
    } catch (const std::exception&) {
        return false;
    }
    return ::chmod(target.c_str(), 0600) == 0;
}

// The buffers go first, since malloc_trim can hand back only memory that has already been freed.
void relieveMemoryPressure()
{
    // The buffers kept for reuse are free memory too.
    ReusableByteBuffers::release();
    ::malloc_trim(0);
}

void releaseReadPages(std::span<const std::uint8_t> bytes)
{
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    // The start rounds up and the end rounds down, so neighbouring data on shared pages survives.
    // With 4096-byte pages, 10000 bytes at address 5000 give first 8192 and last 12288, so one
    // page is released.
    const auto first = (begin + page - 1) / page * page;
    const auto last = (begin + bytes.size()) / page * page;
    // A range without a whole page can put last below first, and the unsigned difference would
    // then wrap to a huge length.
    if (last > first)
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// ---------------------------------------------------------------------------------------------------

struct TessellariumIdleMemoryReliefCoordinator::Core : std::enable_shared_from_this<Core> {
    // Guards isScheduled and requestedGeneration. The relieve function is set in the coordinator's
    // constructor and then called without the lock.
    mutable std::mutex lock;
    bool isScheduled = false;
    std::int64_t requestedGeneration = 0;
    Relieve relieve;

    // Main thread first, so the relief follows the work queued before it; then a worker thread.
    void scheduleDeferredRelief(std::int64_t generation)
    {
        // The captured shared pointer keeps the core alive if the coordinator is destroyed while
        // relief is queued.
        eventloop::postToMainThread([core = shared_from_this(), generation] {
            eventloop::runOnWorkerThread([core, generation] { core->deferredRelief(generation); });
        });
    }

    void deferredRelief(std::int64_t generation)
    {
        relieve();
        std::int64_t next;
        {
            std::lock_guard guard(lock);
            // Comparing and clearing under one lock loses no request: a new one either raises the
            // generation before this test or finds isScheduled false and starts its own chain. If
            // request 2 arrives while relief 1 is queued, relief 1 sees 2 and schedules again, and
            // relief 2 then matches and stops.
            if (requestedGeneration == generation) {
                isScheduled = false;
                return;
            }
            next = requestedGeneration;
        }
        scheduleDeferredRelief(next);
    }
};

TessellariumIdleMemoryReliefCoordinator& TessellariumIdleMemoryReliefCoordinator::shared()
{
    static TessellariumIdleMemoryReliefCoordinator instance;
    return instance;
}

TessellariumIdleMemoryReliefCoordinator::TessellariumIdleMemoryReliefCoordinator(Relieve relieve)
    : core_(std::make_shared<Core>())
{
    core_->relieve = std::move(relieve);
}

void TessellariumIdleMemoryReliefCoordinator::requestIdleRelief()
{
    // This first relief runs on the caller's thread, before the request is counted, so its cost
    // falls on the caller.
    core_->relieve();
    std::optional<std::int64_t> schedule;
    {
        std::lock_guard guard(core_->lock);
        ++core_->requestedGeneration;
        if (!core_->isScheduled) {
            core_->isScheduled = true;
            schedule = core_->requestedGeneration;
        }
    }
    // Posted after the lock is released, so the event loop is never entered with it held.
    if (schedule)
        core_->scheduleDeferredRelief(*schedule);
}

bool TessellariumIdleMemoryReliefCoordinator::isScheduled() const
{
    std::lock_guard guard(core_->lock);
    return core_->isScheduled;
}

std::int64_t TessellariumIdleMemoryReliefCoordinator::requestedGeneration() const
{
    std::lock_guard guard(core_->lock);
    return core_->requestedGeneration;
}

} // namespace tess
