/*
 * Keeps one materialization state per Zira folder in a small JSON file and tells the program when
 * it changes. A write encodes the state, replaces the file and then calls the post function; a
 * clear removes the file and posts only if it was really removed. Failures to read, encode or
 * store are swallowed: a reader gets no state and a writer returns without posting. The
 * notification carries no state, so its receiver has to read the file. The program's socket
 * address is shared by the whole process and guarded by a mutex.
 */
#include "warp-shared/TessellariumWarpMaterializationState.h"

#include "platform/base/AtomicFile.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "platform/notifications/ProgramSocket.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include <mutex>
#include <unistd.h>

namespace tess {

namespace materialization_state_file {
namespace {
constexpr const char* kFileName = "file-provider-materialization-state.json";
} // namespace
} // namespace materialization_state_file

std::string_view rawValue(TessellariumWarpSharedMaterializationPhase phase)
{
    using Phase = TessellariumWarpSharedMaterializationPhase;
    // There is no default case, which lets compilers warn when a new phase has no text here. The
    // return after the switch serves only values outside the named phases.
    switch (phase) {
    case Phase::opening:
        return "opening";
    case Phase::openComplete:
        return "openComplete";
    case Phase::openFailed:
        return "openFailed";
    case Phase::updating:
        return "updating";
    case Phase::updateComplete:
        return "updateComplete";
    case Phase::updateQueued:
        return "updateQueued";
    case Phase::updateFailed:
        return "updateFailed";
    case Phase::preparingZiz3Oreve:
        return "preparingZiz3Oreve";
    case Phase::stillPreparingZiz3Oreve:
        return "stillPreparingZiz3Oreve";
    }
    return "opening";
}

// Parsing searches this list, so a phase that is missing here could be written to the file but not
// read back.
const std::vector<TessellariumWarpSharedMaterializationPhase>& allWarpSharedMaterializationPhases()
{
    using Phase = TessellariumWarpSharedMaterializationPhase;
    static const std::vector<Phase> phases = {
        Phase::opening,      Phase::openComplete,       Phase::openFailed,
        Phase::updating,     Phase::updateComplete,     Phase::updateQueued,
        Phase::updateFailed, Phase::preparingZiz3Oreve, Phase::stillPreparingZiz3Oreve,
    };
    return phases;
}

std::optional<TessellariumWarpSharedMaterializationPhase>
warpSharedMaterializationPhase(std::string_view text)
{
    // Matching goes through rawValue, so the texts are kept in one place for both directions. It
    // is exact: "Opening" gives no phase.
    for (const auto phase : allWarpSharedMaterializationPhases())
        if (rawValue(phase) == text)
            return phase;
    return std::nullopt;
}

std::string encodeMaterializationState(const TessellariumWarpSharedMaterializationState& state)
{
    // These three keys are written in every state, and decoding requires them. The optional ones
    // below are left out when absent, unlike the cached-items journal, which writes them as null.
    warp_shared_coding::Json object{{"isActive", state.isActive},
                                    {"phase", rawValue(state.phase)},
                                    {"updatedAt", warp_shared_coding::formatDate(state.updatedAt)}};
    if (state.readyAccountCount)
        object["readyAccountCount"] = *state.readyAccountCount;
    if (state.requiredAccountCount)
        object["requiredAccountCount"] = *state.requiredAccountCount;
    if (state.progressFraction)
        object["progressFraction"] = *state.progressFraction;
    if (state.warpID)
        object["warpID"] = *state.warpID;
    if (state.relativePath)
        object["absolutePath"] = *state.relativePath;
    if (state.errorDescription)
        object["errorDescription"] = *state.errorDescription;
    return object.dump();
}

TessellariumWarpSharedMaterializationState decodeMaterializationState(std::string_view json)
{
    const auto document = warp_shared_coding::parseDocument(json);
    const warp_shared_coding::ObjectReader object(document, "");
    TessellariumWarpSharedMaterializationState state;
    state.isActive = object.boolean("isActive");
    const auto phase = warpSharedMaterializationPhase(object.string("phase"));
    // An unknown phase is an error and is not replaced by a default. Through
    // readMaterializationState it ends as no state at all, so a reader that lacks a phase ignores
    // the whole file.
    if (!phase)
        object.corrupted("phase", "Cannot initialize TessellariumWarpSharedMaterializationPhase from invalid "
                                  "String value " +
                                      object.string("phase") + ".");
    state.phase = *phase;
    state.readyAccountCount = object.optionalInt64("readyAccountCount");
    state.requiredAccountCount = object.optionalInt64("requiredAccountCount");
    state.progressFraction = object.optionalReal("progressFraction");
    state.warpID = object.optionalString("warpID");
    state.relativePath = object.optionalString("absolutePath");
    state.errorDescription = object.optionalString("errorDescription");
    state.updatedAt = object.date("updatedAt");
    return state;
}

namespace {

// A static inside a function is created on first use and only once, even with several threads, so
// the lock is ready however early a caller needs it. The socket path below works the same way.
std::mutex& programSocketLock()
{
    static std::mutex lock;
    return lock;
}

std::filesystem::path& programSocket()
{
    static std::filesystem::path socket;
    return socket;
}

} // namespace

void setMaterializationUpdateProgramSocket(std::filesystem::path socket)
{
    std::lock_guard guard(programSocketLock());
    programSocket() = std::move(socket);
}

void postMaterializationUpdateNotification()
{
    std::filesystem::path socket;
    {
        // The path is copied under the lock and the lock is released before notifying, which is
        // given up to a second; a thread setting a new socket does not have to wait for that.
        std::lock_guard guard(programSocketLock());
        socket = programSocket();
    }
    // The program's socket first, as a second start reaches it; the bus where no program listens there.
    // The program is the notification's only observer, so one way is enough.
    if (!socket.empty() &&
        program_socket::notify(socket, kFileProviderMaterializationNotificationName, std::chrono::seconds(1)))
        return;
    // Reached when no socket is set or when the notification over the socket reported failure.
    DistributedNotificationCenter::shared().post(kFileProviderMaterializationNotificationName);
}

std::optional<TessellariumWarpSharedMaterializationState>
readMaterializationState(const std::filesystem::path& warpRoot)
{
    // An absent file, unreadable bytes and malformed JSON all give the same empty result, so
    // callers cannot tell them apart.
    try {
        const auto target = warp_shared_coding::sharedFile(warpRoot, materialization_state_file::kFileName);
        return decodeMaterializationState(warp_shared_coding::readFileBytes(target));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writeMaterializationState(const TessellariumWarpSharedMaterializationState& state,
                               const std::filesystem::path& warpRoot, const MaterializationUpdatePost& post)
{
    const auto target = warp_shared_coding::sharedFile(warpRoot, materialization_state_file::kFileName);
    std::string bytes;
    // Encoding comes before any work on disk, so a state that cannot be encoded leaves the
    // previous file as it was.
    try {
        bytes = encodeMaterializationState(state);
    } catch (const std::exception&) {
        // A text that is not UTF-8 cannot be written as JSON: there is no state to publish.
        return;
    }
    std::error_code ignored;
    // An error here is ignored because a folder that is really missing makes the write below fail,
    // and that failure is caught.
    std::filesystem::create_directories(target.parent_path(), ignored);
    try {
        writeFileAtomically(target, bytes);
    } catch (const std::exception&) {
        return;
    }
    // Posted after the file is replaced, so a receiver that reads at once does not find the state
    // from before this write.
    post();
}

void clearMaterializationStateForWarp(const std::string& warpID, const std::filesystem::path& warpRoot,
                                      const MaterializationUpdatePost& post)
{
    const auto state = readMaterializationState(warpRoot);
    // A state that names no warp or a different one is left alone, so finishing one warp does not
    // wipe the progress shown for another.
    if (!state || !state->warpID || *state->warpID != warpID)
        return;
    const auto target = warp_shared_coding::sharedFile(warpRoot, materialization_state_file::kFileName);
    // Unlinking fails if the file has already gone, and then no notification is sent, since this
    // call changed nothing.
    if (::unlink(target.c_str()) == 0)
        post();
}

} // namespace tess
