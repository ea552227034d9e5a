#pragma once

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Published.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace QCoro {
template <typename T> class Task;
} // namespace QCoro

namespace tess {

class TessellariumOwnerMutationFreezeGate;
class TessellariumSettingsProviding;
class TessellariumIdleMemoryReliefCoordinator;

// The program's exclusive long operations. The raw value is the case name, except for the two
// Common Documents kinds ("iCloudBackup", "iCloudRestore").
enum class TessellariumOperationKind {
    idle,
    backup,
    backupRestore,
    storageMaintenance,
    storageCompaction,
    ziz3OreveDatabaseMaintenance,
    seedRecovery,
    commonDocumentsBackup,
    commonDocumentsRestore,
    commonDocumentsMaintenance,
    dataDeletion,
    warpUpload,
    warpRestore,
    warpMaterialize,
    warpCacheMaintenance,
};

std::string_view rawValue(TessellariumOperationKind kind);
std::optional<TessellariumOperationKind> tessellariumOperationKind(std::string_view rawValue);
const std::vector<TessellariumOperationKind>& allTessellariumOperationKinds();

enum class TessellariumOperationPresentationStage { general, backupFinalization };

// The published state of the gate. A default-made record is the idle state.
struct TessellariumOperationGateState {
    using TimePoint = std::chrono::system_clock::time_point;

    TessellariumOperationKind activeKind = TessellariumOperationKind::idle;
    std::string title = "Idle";
    std::string detail = "No exclusive operation is running.";
    std::optional<std::string> customerDetail;
    TessellariumOperationPresentationStage presentationStage =
        TessellariumOperationPresentationStage::general;
    std::optional<TimePoint> startedAt;
    std::optional<TessellariumOperationKind> pendingForegroundKind;
    std::optional<std::string> pendingForegroundDetail;
    std::optional<std::string> pendingForegroundCustomerDetail;
    std::optional<TimePoint> pendingForegroundRequestedAt;
    bool isExternallyReflected = false;
    bool isStartupSafetyMaintenance = false;
    bool isBackgroundMaintenance = false;
    bool isCustomerVisible = true;

    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    TessellariumOperationGateState();
    TessellariumOperationGateState(const TessellariumOperationGateState&);
    TessellariumOperationGateState(TessellariumOperationGateState&&) noexcept;
    TessellariumOperationGateState& operator=(const TessellariumOperationGateState&);
    TessellariumOperationGateState& operator=(TessellariumOperationGateState&&) noexcept;
    ~TessellariumOperationGateState();

    bool operator==(const TessellariumOperationGateState&) const;

    bool isBusy() const;
    TessellariumOperationKind customerVisibleKind() const;
    std::optional<std::string> customerVisibleDetail() const;

    static TessellariumOperationGateState idleState() { return {}; }
};

// The token of a pending foreground request.
struct TessellariumOperationReservation {
    std::string id; // a lower-case UUID
    TessellariumOperationKind kind = TessellariumOperationKind::idle;

    bool operator==(const TessellariumOperationReservation&) const = default;

    // beginReserved on the shared gate with this token and its kind.
    QCoro::Task<TessellariumOperationKind> begin(std::string detail,
                                                 std::optional<std::string> customerDetail = std::nullopt,
                                                 std::stop_token token = {}) const;
};

// Admits the program's long operations one at a time. A foreground request that meets background
// maintenance waits for it as a pending reservation; every other request that finds the gate busy is
// refused with `BackupEngineError` stage "Tessellarium busy". Every state change is published,
// relieves memory when an operation starts, and is mirrored into RuntimeOperationGate-v1.json.
// Main thread only.
class TessellariumOperationGate {
public:
    using Kind = TessellariumOperationKind;
    using State = TessellariumOperationGateState;
    using TimePoint = std::chrono::system_clock::time_point;
    // The storage daemon's network gate: returns when an operation of the kind may use the network
    // now, otherwise throws the reason.
    using NetworkOperationCheck = std::function<QCoro::Task<void>(TessellariumOperationKind)>;
    using AuthorizationVerifier =
        std::function<void(const TessellariumFreshInstallationOwnerMutationAuthorization&)>;

    static constexpr const char* kSeedRecoverySubmittedKey = "TessellariumGuidedSetupSeedRecoverySubmittedV1";
    static constexpr std::chrono::milliseconds kReservationPollInterval{100};

    // What the gate works with. The referenced services live as long as the gate.
    struct Environment {
        TessellariumSettingsProviding* settings = nullptr;
        TessellariumOwnerMutationFreezeGate* freezeGate = nullptr;
        TessellariumIdleMemoryReliefCoordinator* idleRelief = nullptr;
        std::function<void()> relieveMemory;
        // The program's Application Support folder; none when it cannot be determined.
        std::function<std::optional<std::filesystem::path>()> runtimeFolder;
        std::string bundlePath;
        AuthorizationVerifier verifyAuthorization;

        // The shared settings store, freeze gate and relief, the real folder and allocator.
        static Environment standard();
    };

    static TessellariumOperationGate& shared();

    explicit TessellariumOperationGate(Environment environment);
    TessellariumOperationGate(const TessellariumOperationGate&) = delete;
    TessellariumOperationGate& operator=(const TessellariumOperationGate&) = delete;

    // Installed by the storage daemon's service when it starts; without one, every kind that uses the
    // network check is refused (renterdNotReady).
    void setNetworkOperationCheck(NetworkOperationCheck check);

    const State& state() const { return state_.get(); }
    // The one setter of the state; other subsystems use it to update their own running operation.
    void setState(State newState);
    [[nodiscard]] Subscription subscribe(std::function<void(const State&)> observer);

    std::optional<TimePoint> lastForegroundOperationFinishedAt() const
    {
        return lastForegroundOperationFinishedAt_;
    }
    bool isHoldingSubmittedSeedRecovery() const { return isHoldingSubmittedSeedRecovery_; }
    const std::optional<std::string>& lastPersistedRuntimeIdentity() const
    {
        return lastPersistedRuntimeIdentity_;
    }

    static std::string operationTitle(Kind kind);
    static bool isForegroundKind(Kind kind);
    static bool usesNetworkCheck(Kind kind);

    bool canBegin(Kind kind) const;
    void ensureCanBegin(Kind kind) const;
    QCoro::Task<void> ensureCanBeginWithNetworkCheck(Kind kind);
    // A stop on the token ends a wait for background maintenance with CancellationError.
    QCoro::Task<Kind> beginOperation(Kind kind, std::string detail,
                                     std::optional<std::string> customerDetail = std::nullopt,
                                     bool isBackgroundMaintenance = false, bool isCustomerVisible = true,
                                     std::stop_token token = {});
    TessellariumOperationReservation reserve(Kind kind, std::string detail,
                                             std::optional<std::string> customerDetail = std::nullopt);
    // Waits in 0.1 s steps while the gate is held by what the request may wait for. The wait has no
    // limit of its own; a stop on the token ends it at once with CancellationError.
    QCoro::Task<Kind> beginReserved(TessellariumOperationReservation token, Kind kind, std::string detail,
                                    std::optional<std::string> customerDetail = std::nullopt,
                                    std::stop_token stopToken = {});
    void finishReservation(const TessellariumOperationReservation& token);
    void finish(Kind kind);
    Kind beginSeedRecovery(std::string detail);
    void holdSubmittedSeedRecovery();
    void releaseSubmittedSeedRecoveryHold();
    Kind beginStartupSafetyReconciliation(std::string detail, std::optional<std::string> customerDetail,
                                          bool allowsPreemptingForegroundRequest);
    void updateOperationDetail(
        Kind kind, std::string detail, std::optional<std::string> customerDetail = std::nullopt,
        std::optional<TessellariumOperationPresentationStage> presentationStage = std::nullopt);
    void beginReflectedOperation(Kind kind, std::string detail);
    void beginReflectedOperationWithFreezeAuthority(
        Kind kind, std::string detail,
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);
    void finishReflectedOperation(Kind kind);

    // The runtime coordination file; written when its identity changed, or always with force.
    void persistRuntimeSnapshot(bool force);
    void relieveMemoryOnStart(const State& newState);

private:
    struct ForegroundReservation {
        std::string id;
        Kind kind;
        std::string detail;
        std::optional<std::string> customerDetail;
        TimePoint requestedAt;
    };

    bool isIdleWithNothingPending() const;
    // The installed network check, or the refusal when none is installed.
    QCoro::Task<void> runNetworkOperationCheck(Kind kind);
    bool mayWait(Kind kind) const;
    std::string runningTitle() const;
    void freezeCheck(Kind kind) const;
    bool seedRecoverySubmitted() const;
    State heldSeedRecoveryState() const;
    State mirrorForegroundReservation(State record) const;
    void applyReleaseRule();
    void finishSteps(Kind kind);
    QCoro::Task<Kind> networkEnding(Kind kind);

    Environment environment_;
    Published<State> state_;
    std::optional<TimePoint> lastForegroundOperationFinishedAt_;
    std::optional<ForegroundReservation> foregroundReservation_;
    std::optional<std::string> lastPersistedRuntimeIdentity_;
    bool isHoldingSubmittedSeedRecovery_ = false;
    NetworkOperationCheck networkOperationCheck_;
};

} // namespace tess
