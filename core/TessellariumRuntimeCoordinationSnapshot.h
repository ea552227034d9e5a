#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tess {

// The small file that tells observers outside the process which process holds which exclusive
// operation. The program writes it and never reads it.
struct RuntimeCoordinationSnapshot {
    static constexpr const char* kFileName = "RuntimeOperationGate-v1.json";

    std::int64_t schemaVersion = 1;
    std::int32_t processIdentifier = 0;
    std::string bundlePath;
    std::string activeKind;
    std::optional<std::string> pendingForegroundKind;
    bool isBusy = false;
    double updatedAtEpochSeconds = 0;

    bool operator==(const RuntimeCoordinationSnapshot&) const = default;
};

// One compact JSON object: sorted keys, no whitespace, no trailing newline, "/" escaped as "\/",
// and the pending kind's key left out when none is pending.
std::string encodeRuntimeCoordinationSnapshot(const RuntimeCoordinationSnapshot& snapshot);

// "<activeKind>|<pendingForegroundKind or ->|<true or false>": the file is rewritten only when this
// changes.
std::string runtimeCoordinationIdentity(std::string_view activeKind,
                                        std::optional<std::string_view> pendingKind, bool isBusy);

// Writes the file into `folder` (created with mode 0700 where missing) by an atomic replace, mode
// 0600. False when any step failed; the old file is then left in place.
bool writeRuntimeCoordinationSnapshot(const std::filesystem::path& folder,
                                      const RuntimeCoordinationSnapshot& snapshot);

// Asks the allocator to hand free memory back to the system.
void relieveMemoryPressure();

// Hands the whole pages inside `bytes` back to the system while the buffer that holds them stays
// allocated: they read as zeros afterwards. For the front of a large buffer that is read once, front
// to back, and not again, so that it does not stay resident beside what is made of it.
void releaseReadPages(std::span<const std::uint8_t> bytes);

// Relieves memory when an operation finishes, and once more later on a worker thread after the main
// thread has worked off what was queued before; at most one later relief is on its way, and it
// repeats until no further finish arrived while it was queued. Any thread.
class TessellariumIdleMemoryReliefCoordinator {
public:
    using Relieve = std::function<void()>;

    static TessellariumIdleMemoryReliefCoordinator& shared();

    explicit TessellariumIdleMemoryReliefCoordinator(Relieve relieve = relieveMemoryPressure);
    TessellariumIdleMemoryReliefCoordinator(const TessellariumIdleMemoryReliefCoordinator&) = delete;
    TessellariumIdleMemoryReliefCoordinator&
    operator=(const TessellariumIdleMemoryReliefCoordinator&) = delete;

    void requestIdleRelief();

    bool isScheduled() const;
    std::int64_t requestedGeneration() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace tess
