#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The File Provider extension's latest open or save progress, which it publishes in one shared file
// and announces with a distributed notification; the main program mirrors it and the Finder Sync
// extension shows it. The state is advisory: nothing here reports an error, and a missing, unreadable
// or undecodable file is no state. No lock guards the file; each write replaces it whole.
namespace tess {

enum class TessellariumWarpSharedMaterializationPhase {
    opening,
    openComplete,
    openFailed,
    updating,
    updateComplete,
    updateQueued,
    updateFailed,
    preparingZiz3Oreve,
    stillPreparingZiz3Oreve,
};

std::string_view rawValue(TessellariumWarpSharedMaterializationPhase phase);
std::optional<TessellariumWarpSharedMaterializationPhase>
warpSharedMaterializationPhase(std::string_view text);
// Every phase, in declared order.
const std::vector<TessellariumWarpSharedMaterializationPhase>& allWarpSharedMaterializationPhases();

struct TessellariumWarpSharedMaterializationState {
    bool isActive = false;
    TessellariumWarpSharedMaterializationPhase phase = TessellariumWarpSharedMaterializationPhase::opening;
    std::optional<std::int64_t> readyAccountCount;
    std::optional<std::int64_t> requiredAccountCount;
    std::optional<double> progressFraction;
    std::optional<std::string> warpID;
    // The item's absolute path, kept under the JSON key "absolutePath".
    std::optional<std::string> relativePath;
    std::optional<std::string> errorDescription;
    std::chrono::system_clock::time_point updatedAt;
    bool operator==(const TessellariumWarpSharedMaterializationState&) const = default;
};

// Compact JSON, absent values left out, whole-second UTC dates.
std::string encodeMaterializationState(const TessellariumWarpSharedMaterializationState& state);
// Throws TessellariumWarpSharedDecodingError for a missing required key or a phase that names no case;
// null reads as absent.
TessellariumWarpSharedMaterializationState decodeMaterializationState(std::string_view json);

// Wakes the receivers of the materialization notification once.
using MaterializationUpdatePost = std::function<void()>;
// Posts "io.quorvatel.Tessellarium.fileProviderMaterializationUpdate" with no object to every process:
// to the running program's own socket first where this process was told it (the on-demand files'
// process, which the program starts with it), so that the program hears it with or without a session
// bus, else on the bus.
void postMaterializationUpdateNotification();
// The running program's socket the notification goes to first in this process; empty: the bus only.
void setMaterializationUpdateProgramSocket(std::filesystem::path socket);

// The state in the shared Zira folder; none when the file is missing, unreadable or undecodable.
std::optional<TessellariumWarpSharedMaterializationState>
readMaterializationState(const std::filesystem::path& warpRoot);
// Replaces the file with the state (creating the folder) and then posts; a state that cannot be
// written posts nothing. Never fails.
void writeMaterializationState(const TessellariumWarpSharedMaterializationState& state,
                               const std::filesystem::path& warpRoot,
                               const MaterializationUpdatePost& post = postMaterializationUpdateNotification);
// Removes the file when its state names that Zira, and then posts; a state of another Zira or of none
// stays, and a removal that fails posts nothing. Never fails.
void clearMaterializationStateForWarp(
    const std::string& warpID, const std::filesystem::path& warpRoot,
    const MaterializationUpdatePost& post = postMaterializationUpdateNotification);

} // namespace tess
