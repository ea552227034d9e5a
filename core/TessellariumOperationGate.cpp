/*
 * Lets one operation at a time hold the application and publishes who holds it as an observable
 * state. A request checks the mutation freeze, takes the gate if it is idle, and for some kinds
 * then passes a network check that gives the gate back on failure. A foreground request that meets
 * background maintenance leaves a single reservation and polls until the gate is free. Releasing
 * goes through one rule, which returns to idle or, while a submitted seed recovery is recorded in
 * the settings, to a held recovery state. State changes also update a runtime snapshot on disk.
 */
#include "core/TessellariumOperationGate.h"

#include "core/BackupEngineError.h"
#include "core/RawValueTable.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/TessellariumSettingsStore.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Paths.h"

#include <qcoro/qcorotask.h>

#include <cctype>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace tess {

namespace {

using Kind = TessellariumOperationKind;

struct KindInfo {
    Kind kind;
    std::string_view raw;
    std::string_view title;
    // Foreground kinds may wait for background maintenance to end, and their finish time is
    // recorded.
    bool foreground;
    // Kinds with this flag have the gate taken first and the network check run afterwards, in
    // networkEnding.
    bool networkCheck;
};

// The raw text is not always the enumerator's name: commonDocumentsBackup and
// commonDocumentsRestore have raw values of their own, so convert through this table. The raw
// value is also what the runtime snapshot stores.
constexpr KindInfo kinds[] = {
    {Kind::idle, "idle", "Idle", false, false},
    {Kind::backup, "backup", "Backing up", true, true},
    {Kind::backupRestore, "backupRestore", "Restoring backup", true, true},
    {Kind::storageMaintenance, "storageMaintenance", "Maintaining storage", false, true},
    {Kind::storageCompaction, "storageCompaction", "Compacting storage", false, true},
    {Kind::ziz3OreveDatabaseMaintenance, "ziz3OreveDatabaseMaintenance", "Maintaining Ziz3 Oreve", false,
     false},
    {Kind::seedRecovery, "seedRecovery", "Recovering from seed", true, true},
    {Kind::commonDocumentsBackup, "iCloudBackup", "Backing up Common Documents", true, false},
    {Kind::commonDocumentsRestore, "iCloudRestore", "Restoring Common Documents", true, false},
    {Kind::commonDocumentsMaintenance, "commonDocumentsMaintenance", "Maintaining Common Documents", false,
     false},
    {Kind::dataDeletion, "dataDeletion", "Deleting protected data", true, false},
    {Kind::warpUpload, "warpUpload", "Warping folder", true, true},
    {Kind::warpRestore, "warpRestore", "Restoring warped files", true, true},
    {Kind::warpMaterialize, "warpMaterialize", "Opening warped file", true, true},
    {Kind::warpCacheMaintenance, "warpCacheMaintenance", "Updating warped file cache", false, true},
};

// A kind without a row throws, which reaches every title, flag and raw value lookup.
const KindInfo& info(Kind kind)
{
    if (const auto* entry = rawValueTableEntry(kinds, kind))
        return *entry;
    throw std::invalid_argument("Unknown operation kind.");
}

constexpr const char* kBusyStage = "Tessellarium busy";
constexpr const char* kOperationStage = "Tessellarium operation";

// With a backup running and a restore requested, the text reads "Backing up is already running.
// Finish that operation before starting restoring backup."
BackupEngineError busyAlreadyRunning(const std::string& running, Kind requested)
{
    return BackupEngineError::stageFailed(
        kBusyStage, running + " is already running. Finish that operation before starting " +
                        asciiLowercased(TessellariumOperationGate::operationTitle(requested)) + ".");
}

BackupEngineError noLongerAvailable(Kind requested)
{
    return BackupEngineError::stageFailed(
        kOperationStage, "The prepared " +
                             asciiLowercased(TessellariumOperationGate::operationTitle(requested)) +
                             " request is no longer available.");
}

} // namespace

std::string_view rawValue(Kind kind)
{
    return info(kind).raw;
}

std::optional<Kind> tessellariumOperationKind(std::string_view raw)
{
    return rawValueTableKind(kinds, raw);
}

const std::vector<Kind>& allTessellariumOperationKinds()
{
    static const std::vector<Kind> all = rawValueTableKinds(kinds);
    return all;
}

// A waiting request makes the gate busy even when no operation is active.
bool TessellariumOperationGateState::isBusy() const
{
    return activeKind != Kind::idle || pendingForegroundKind.has_value();
}

// A pending foreground request hides the active operation, whatever that operation's visibility.
// Without one, an operation not meant for customers appears as idle. customerVisibleDetail chooses
// in the same order, so kind and detail belong together.
Kind TessellariumOperationGateState::customerVisibleKind() const
{
    if (pendingForegroundKind)
        return *pendingForegroundKind;
    return isCustomerVisible ? activeKind : Kind::idle;
}

std::optional<std::string> TessellariumOperationGateState::customerVisibleDetail() const
{
    if (pendingForegroundKind)
        return pendingForegroundCustomerDetail;
    return isCustomerVisible ? customerDetail : std::nullopt;
}

// Goes to the shared gate in every case. A reservation made on another gate instance has to be
// begun through that instance's beginReserved.
QCoro::Task<Kind> TessellariumOperationReservation::begin(std::string detail,
                                                          std::optional<std::string> customerDetail,
                                                          std::stop_token token) const
{
    return TessellariumOperationGate::shared().beginReserved(*this, kind, std::move(detail),
                                                             std::move(customerDetail), std::move(token));
}

// ---------------------------------------------------------------------------------------------------

TessellariumOperationGate::Environment TessellariumOperationGate::Environment::standard()
{
    Environment environment;
    environment.settings = &TessellariumSettingsStore::shared();
    environment.freezeGate = &TessellariumOwnerMutationFreezeGate::shared();
    environment.idleRelief = &TessellariumIdleMemoryReliefCoordinator::shared();
    environment.relieveMemory = relieveMemoryPressure;
    // Evaluated for each snapshot that is to be written. A folder that cannot be determined means
    // no snapshot, not a failed operation.
    environment.runtimeFolder = []() -> std::optional<std::filesystem::path> {
        try {
            return paths::applicationSupport();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    try {
        environment.bundlePath = paths::executableDirectory().parent_path().string();
    } catch (const std::exception&) {
        environment.bundlePath.clear();
    }
    environment.verifyAuthorization =
        [](const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
        };
    return environment;
}

TessellariumOperationGate& TessellariumOperationGate::shared()
{
    static TessellariumOperationGate gate(Environment::standard());
    return gate;
}

// The three pointers are borrowed and must outlive the gate. A seed recovery already recorded as
// submitted holds the gate from the start, before any caller can begin something else. The forced
// write records this process even if the state is plain idle.
TessellariumOperationGate::TessellariumOperationGate(Environment environment)
    : environment_(std::move(environment))
{
    if (environment_.settings == nullptr || environment_.freezeGate == nullptr ||
        environment_.idleRelief == nullptr)
        throw std::invalid_argument("The operation gate needs its settings, freeze gate and memory relief.");
    if (seedRecoverySubmitted()) {
        isHoldingSubmittedSeedRecovery_ = true;
        setState(heldSeedRecoveryState());
    }
    persistRuntimeSnapshot(true);
}

void TessellariumOperationGate::setNetworkOperationCheck(NetworkOperationCheck check)
{
    networkOperationCheck_ = std::move(check);
}

// The order matters: the memory relief compares the old state with the new one, so it comes before
// the set, while the snapshot reads the state just stored.
void TessellariumOperationGate::setState(State newState)
{
    relieveMemoryOnStart(newState);
    state_.set(std::move(newState));
    persistRuntimeSnapshot(false);
}

Subscription TessellariumOperationGate::subscribe(std::function<void(const State&)> observer)
{
    return state_.subscribe(std::move(observer));
}

std::string TessellariumOperationGate::operationTitle(Kind kind)
{
    return std::string(info(kind).title);
}

bool TessellariumOperationGate::isForegroundKind(Kind kind)
{
    return info(kind).foreground;
}

bool TessellariumOperationGate::usesNetworkCheck(Kind kind)
{
    return info(kind).networkCheck;
}

// Both parts are needed, because a reservation can exist while activeKind is still idle.
bool TessellariumOperationGate::isIdleWithNothingPending() const
{
    return state().activeKind == Kind::idle && !foregroundReservation_;
}

// The admission rule for a request that finds the gate busy.
bool TessellariumOperationGate::mayWait(Kind kind) const
{
    const State& current = state();
    // Reached with an idle kind when just a reservation occupies the gate. The answer is then yes,
    // and reserve is what refuses the second request.
    if (current.activeKind == Kind::idle)
        return true;
    if (isForegroundKind(kind) && (current.isBackgroundMaintenance || current.isStartupSafetyMaintenance))
        return true;
    // dataDeletion is itself a foreground kind, so the rule above does not cover it as such; a
    // warpUpload may wait for it all the same.
    return kind == Kind::warpUpload && current.activeKind == Kind::dataDeletion;
}

// Names the waiting request before the active operation, since the reservation is what blocks a
// further request.
std::string TessellariumOperationGate::runningTitle() const
{
    if (foregroundReservation_)
        return operationTitle(foregroundReservation_->kind);
    return state().title;
}

// Throws when the freeze gate refuses. It is repeated after each suspension on the way to an
// operation, because a freeze can begin in the meantime.
void TessellariumOperationGate::freezeCheck(Kind kind) const
{
    environment_.freezeGate->ensureMutationAllowed(operationTitle(kind));
}

// Read from the settings each time, so a change made elsewhere takes effect at the next release or
// begin.
bool TessellariumOperationGate::seedRecoverySubmitted() const
{
    return environment_.settings->boolean(kSeedRecoverySubmittedKey);
}

TessellariumOperationGate::State TessellariumOperationGate::heldSeedRecoveryState() const
{
    State held;
    held.activeKind = Kind::seedRecovery;
    held.title = operationTitle(Kind::seedRecovery);
    held.detail = "Recovery is continuing automatically.";
    held.startedAt = tess::now();
    return held;
}

// Copies the reservation into a state record. On an idle record it fills the title, details and
// start too, but activeKind stays idle: a reserved backup shows "Backing up" and counts as busy,
// yet the gate can still be taken by the reservation's owner.
TessellariumOperationGate::State TessellariumOperationGate::mirrorForegroundReservation(State record) const
{
    if (!foregroundReservation_)
        return record;
    const ForegroundReservation& request = *foregroundReservation_;
    record.pendingForegroundKind = request.kind;
    record.pendingForegroundDetail = request.detail;
    record.pendingForegroundCustomerDetail = request.customerDetail;
    record.pendingForegroundRequestedAt = request.requestedAt;
    if (record.activeKind == Kind::idle) {
        record.title = operationTitle(request.kind);
        record.detail = request.detail;
        record.customerDetail = request.customerDetail;
        record.startedAt = request.requestedAt;
    }
    return record;
}

// The common end of an operation. A submitted seed recovery goes before any waiting request.
// Otherwise the gate becomes idle with the reservation still shown; the waiting request is not
// started from here but finds the idle gate at its next poll.
void TessellariumOperationGate::applyReleaseRule()
{
    if (seedRecoverySubmitted()) {
        isHoldingSubmittedSeedRecovery_ = true;
        setState(heldSeedRecoveryState());
        return;
    }
    isHoldingSubmittedSeedRecovery_ = false;
    setState(mirrorForegroundReservation(State::idleState()));
}

// True also for a request that would have to wait, such as a backup during background
// storageCompaction. It tests neither the freeze nor the network, so beginning can still throw.
bool TessellariumOperationGate::canBegin(Kind kind) const
{
    if (isIdleWithNothingPending())
        return true;
    if (foregroundReservation_ || !isForegroundKind(kind))
        return false;
    return mayWait(kind);
}

// Stricter than canBegin: it demands an idle gate with no reservation, so a foreground request
// that could wait is refused here.
void TessellariumOperationGate::ensureCanBegin(Kind kind) const
{
    freezeCheck(kind);
    if (isIdleWithNothingPending())
        return;
    throw busyAlreadyRunning(runningTitle(), kind);
}

// Takes nothing; the caller still has to begin the operation. The freeze is tested again because
// the network check suspends.
QCoro::Task<void> TessellariumOperationGate::ensureCanBeginWithNetworkCheck(Kind kind)
{
    ensureCanBegin(kind);
    if (!usesNetworkCheck(kind))
        co_return;
    co_await runNetworkOperationCheck(kind);
    freezeCheck(kind);
}

QCoro::Task<void> TessellariumOperationGate::runNetworkOperationCheck(Kind kind)
{
    // Until the storage daemon's service installs its check, nothing can tell whether the network may
    // be used, so an operation that needs it does not start.
    if (!networkOperationCheck_)
        throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                          "Ziz3 Oreve is not yet usable.");
    // A local copy keeps the callable alive during the await, even if setNetworkOperationCheck
    // replaces the member meanwhile.
    auto check = networkOperationCheck_;
    co_await check(kind);
}

QCoro::Task<Kind> TessellariumOperationGate::beginOperation(Kind kind, std::string detail,
                                                            std::optional<std::string> customerDetail,
                                                            bool isBackgroundMaintenance,
                                                            bool isCustomerVisible, std::stop_token token)
{
    freezeCheck(kind);
    // The waiting route: reserve, wait in beginReserved, then clean up. The detail texts are
    // copied into the reservation because they are needed again for the state when the gate is
    // taken.
    if (!isIdleWithNothingPending() && isForegroundKind(kind) && mayWait(kind)) {
        const TessellariumOperationReservation reservation = reserve(kind, detail, customerDetail);
        std::exception_ptr failure;
        Kind begun = Kind::idle;
        try {
            begun = co_await beginReserved(reservation, reservation.kind, std::move(detail),
                                           std::move(customerDetail), std::move(token));
        } catch (...) {
            failure = std::current_exception();
        }
        // Runs after success and failure alike. After success beginReserved has already consumed
        // the reservation, so this finds no match and does nothing; after a failure or
        // cancellation it removes the request so that others can reserve.
        finishReservation(reservation);
        if (failure)
            std::rethrow_exception(failure);
        co_return begun;
    }
    if (!isIdleWithNothingPending())
        throw busyAlreadyRunning(runningTitle(), kind);
    // No suspension lies between the idle test and setState, so no other request on the same
    // thread can slip in. The network check comes after the gate is taken, which keeps others out
    // while it runs.
    State taken;
    taken.activeKind = kind;
    taken.title = operationTitle(kind);
    taken.detail = std::move(detail);
    taken.customerDetail = std::move(customerDetail);
    taken.startedAt = tess::now();
    taken.isBackgroundMaintenance = isBackgroundMaintenance;
    taken.isCustomerVisible = isCustomerVisible;
    setState(std::move(taken));
    co_return co_await networkEnding(kind);
}

// The last step of beginning, with the gate already held. A kind without the network check returns
// at once. Either a failed check or a freeze that began during it releases the gate and is passed
// on to the caller.
QCoro::Task<Kind> TessellariumOperationGate::networkEnding(Kind kind)
{
    if (!usesNetworkCheck(kind))
        co_return kind;
    std::exception_ptr failure;
    try {
        co_await runNetworkOperationCheck(kind);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            freezeCheck(kind);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // The undo: no finish stamp and no idle relief, since the operation never ran.
        if (state().activeKind == kind)
            applyReleaseRule();
        std::rethrow_exception(failure);
    }
    co_return kind;
}

// Holds the place for one future operation without starting it. When no operation is active any
// kind may reserve; otherwise the rule of mayWait applies. The caller must end with beginReserved
// or finishReservation, because the reservation blocks further ones until then.
TessellariumOperationReservation TessellariumOperationGate::reserve(Kind kind, std::string detail,
                                                                    std::optional<std::string> customerDetail)
{
    freezeCheck(kind);
    if (foregroundReservation_)
        throw BackupEngineError::stageFailed(kBusyStage, operationTitle(foregroundReservation_->kind) +
                                                             " is already preparing.");
    const State& current = state();
    const bool admitted =
        current.activeKind == Kind::idle ||
        (isForegroundKind(kind) && (current.isBackgroundMaintenance || current.isStartupSafetyMaintenance)) ||
        (kind == Kind::warpUpload && current.activeKind == Kind::dataDeletion);
    if (!admitted)
        throw busyAlreadyRunning(current.title, kind);
    // The random identifier ties the token to this one reservation, so an old token of the same
    // kind does not match a later one.
    foregroundReservation_ = ForegroundReservation{UUID::random().lowercaseUUIDString(), kind,
                                                   std::move(detail), std::move(customerDetail), tess::now()};
    setState(mirrorForegroundReservation(state()));
    return TessellariumOperationReservation{foregroundReservation_->id, kind};
}

// Polls until the gate is idle, then turns the reservation into the active operation. Every
// condition is evaluated again on each turn, since the active operation and the reservation can
// both change during the sleep.
QCoro::Task<Kind> TessellariumOperationGate::beginReserved(TessellariumOperationReservation token, Kind kind,
                                                           std::string detail,
                                                           std::optional<std::string> customerDetail,
                                                           std::stop_token stopToken)
{
    for (;;) {
        // A cancelled request never takes the gate, also not when it has just become free.
        throwIfCancelled(stopToken);
        freezeCheck(kind);
        // False once the reservation was finished or replaced while this request slept; the
        // request then fails instead of taking a place that belongs to another.
        const bool requestIsOurs = foregroundReservation_ && foregroundReservation_->id == token.id &&
                                   foregroundReservation_->kind == kind;
        if (state().activeKind != Kind::idle) {
            if (!requestIsOurs)
                throw noLongerAvailable(kind);
            const State& current = state();
            // Maintenance may have been followed by an operation that is not worth waiting for,
            // such as a held seed recovery. The request then fails with a busy error instead of
            // polling on.
            const bool keepWaiting = (isForegroundKind(kind) && (current.isBackgroundMaintenance ||
                                                                 current.isStartupSafetyMaintenance)) ||
                                     (kind == Kind::warpUpload && current.activeKind == Kind::dataDeletion) ||
                                     current.activeKind == Kind::idle;
            if (!keepWaiting)
                throw BackupEngineError::stageFailed(
                    kBusyStage, current.title + " is still running. Finish it before starting " +
                                    asciiLowercased(operationTitle(kind)) + ".");
            co_await sleepFor(kReservationPollInterval, stopToken);
            continue;
        }
        if (!requestIsOurs)
            throw noLongerAvailable(kind);
        // The start time is that of the request, not of the takeover: asked for at 10:00 and free
        // at 10:03 gives 10:00. It is read before the reset that destroys it.
        const TimePoint requestedAt = foregroundReservation_->requestedAt;
        // Cleared before the new state is published, so the same request does not appear as both
        // pending and active.
        foregroundReservation_.reset();
        State taken;
        taken.activeKind = kind;
        taken.title = operationTitle(kind);
        taken.detail = std::move(detail);
        taken.customerDetail = std::move(customerDetail);
        taken.startedAt = requestedAt;
        setState(std::move(taken));
        co_return co_await networkEnding(kind);
    }
}

// Withdraws a reservation. A token that no longer matches is ignored, so calling it a second time
// has no effect.
void TessellariumOperationGate::finishReservation(const TessellariumOperationReservation& token)
{
    if (!foregroundReservation_ || foregroundReservation_->id != token.id)
        return;
    foregroundReservation_.reset();
    // Another operation still holds the gate, so its record stays and just the pending fields go.
    // With no active operation, the title and details came from the reservation, and the release
    // rule rebuilds the whole state.
    if (state().activeKind != Kind::idle) {
        State record = state();
        record.pendingForegroundKind.reset();
        record.pendingForegroundDetail.reset();
        record.pendingForegroundCustomerDetail.reset();
        record.pendingForegroundRequestedAt.reset();
        setState(std::move(record));
        return;
    }
    applyReleaseRule();
}

// The finish time is recorded before the release, so an observer of the new state already finds
// it. Idle relief is requested last, when the operation no longer holds the gate.
void TessellariumOperationGate::finishSteps(Kind kind)
{
    if (isForegroundKind(kind))
        lastForegroundOperationFinishedAt_ = tess::now();
    applyReleaseRule();
    environment_.idleRelief->requestIdleRelief();
}

// A finish for a kind that is not active is ignored, so a late call from a backup does not release
// a restore that holds the gate now.
void TessellariumOperationGate::finish(Kind kind)
{
    if (state().activeKind != kind)
        return;
    finishSteps(kind);
}

// Releases just an operation that was reflected from outside; one of the same kind begun through
// this gate stays active.
void TessellariumOperationGate::finishReflectedOperation(Kind kind)
{
    if (state().activeKind != kind || !state().isExternallyReflected)
        return;
    finishSteps(kind);
}

// Begins at once or throws; it neither waits nor runs the network check. It may take over the gate
// from the held recovery state, which would otherwise count as busy and block the very recovery it
// stands for.
Kind TessellariumOperationGate::beginSeedRecovery(std::string detail)
{
    freezeCheck(Kind::seedRecovery);
    const bool takesHeldState = isHoldingSubmittedSeedRecovery_ && state().activeKind == Kind::seedRecovery &&
                                seedRecoverySubmitted();
    if (!takesHeldState && !isIdleWithNothingPending())
        throw busyAlreadyRunning(runningTitle(), Kind::seedRecovery);
    // The hold ends here, so that releaseSubmittedSeedRecoveryHold cannot set the gate to idle
    // under a running recovery.
    isHoldingSubmittedSeedRecovery_ = false;
    State taken;
    taken.activeKind = Kind::seedRecovery;
    taken.title = operationTitle(Kind::seedRecovery);
    taken.detail = std::move(detail);
    taken.startedAt = tess::now();
    setState(std::move(taken));
    return Kind::seedRecovery;
}

// Does nothing while another operation is active; applyReleaseRule sets the hold when that one
// finishes.
void TessellariumOperationGate::holdSubmittedSeedRecovery()
{
    if (!seedRecoverySubmitted() || state().activeKind != Kind::idle)
        return;
    isHoldingSubmittedSeedRecovery_ = true;
    setState(heldSeedRecoveryState());
}

// The submitted setting must be cleared before this call, otherwise the hold stays. A recovery
// that is really running is not affected, because beginning it dropped the hold flag.
void TessellariumOperationGate::releaseSubmittedSeedRecoveryHold()
{
    if (!isHoldingSubmittedSeedRecovery_ || state().activeKind != Kind::seedRecovery ||
        seedRecoverySubmitted())
        return;
    isHoldingSubmittedSeedRecovery_ = false;
    setState(mirrorForegroundReservation(State::idleState()));
}

Kind TessellariumOperationGate::beginStartupSafetyReconciliation(std::string detail,
                                                                 std::optional<std::string> customerDetail,
                                                                 bool allowsPreemptingForegroundRequest)
{
    freezeCheck(Kind::storageMaintenance);
    // With preemption allowed, maintenance may go ahead of a foreground request that has reserved
    // but not yet begun. The reservation survives and is shown in the new state.
    const bool takes = state().activeKind == Kind::idle &&
                       (!foregroundReservation_ || (allowsPreemptingForegroundRequest &&
                                                    isForegroundKind(foregroundReservation_->kind)));
    if (!takes)
        throw BackupEngineError::stageFailed(
            kBusyStage, state().title + " is already running. Startup safety reconciliation will wait.");
    State taken;
    taken.activeKind = Kind::storageMaintenance;
    taken.title = operationTitle(Kind::storageMaintenance);
    taken.detail = std::move(detail);
    taken.customerDetail = std::move(customerDetail);
    taken.startedAt = tess::now();
    // This flag keeps the preempted request polling in beginReserved instead of failing as busy.
    taken.isStartupSafetyMaintenance = true;
    taken.isBackgroundMaintenance = true;
    setState(mirrorForegroundReservation(std::move(taken)));
    return Kind::storageMaintenance;
}

// Changes the texts of the active operation; an update for another kind is ignored. A missing
// customer detail or stage leaves the present value, so neither can be cleared this way. Each part
// is published by its own setState, and the record is read again in between so that it builds on
// the latest state.
void TessellariumOperationGate::updateOperationDetail(
    Kind kind, std::string detail, std::optional<std::string> customerDetail,
    std::optional<TessellariumOperationPresentationStage> presentationStage)
{
    if (state().activeKind != kind)
        return;
    State record = state();
    record.detail = std::move(detail);
    setState(record);
    if (customerDetail) {
        record = state();
        record.customerDetail = std::move(customerDetail);
        setState(record);
    }
    if (presentationStage) {
        record = state();
        record.presentationStage = *presentationStage;
        setState(record);
    }
}

// Shows an operation that runs outside this gate. It gives way silently to a reservation or to an
// operation of the gate's own, but may update an earlier reflection of the same kind.
void TessellariumOperationGate::beginReflectedOperation(Kind kind, std::string detail)
{
    freezeCheck(kind);
    if (foregroundReservation_)
        return;
    const State& current = state();
    if (current.activeKind != Kind::idle && (current.activeKind != kind || !current.isExternallyReflected))
        return;
    State reflected;
    reflected.activeKind = kind;
    reflected.title = operationTitle(kind);
    reflected.detail = std::move(detail);
    // Repeated reports keep the first start time: reported at 10:00 and again at 10:05, the
    // operation still shows 10:00.
    reflected.startedAt = current.startedAt ? current.startedAt : std::optional<TimePoint>(tess::now());
    reflected.isExternallyReflected = true;
    setState(std::move(reflected));
}

// Replaces the freeze check with a verified authorization, so it can reflect an operation while
// mutations are frozen. Without a verifier it refuses. Unlike beginReflectedOperation it throws
// when the gate is occupied, and it sets a new start time on each call.
void TessellariumOperationGate::beginReflectedOperationWithFreezeAuthority(
    Kind kind, std::string detail,
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization)
{
    if (!environment_.verifyAuthorization)
        throw BackupEngineError::stageFailed(TessellariumOwnerMutationFreezeGate::kStageTitle,
                                             "The Fresh Installation authorization could not be verified.");
    environment_.verifyAuthorization(authorization);
    const State& current = state();
    const bool reflects =
        !foregroundReservation_ &&
        (current.activeKind == Kind::idle || (current.activeKind == kind && current.isExternallyReflected));
    if (!reflects)
        throw BackupEngineError::stageFailed(kBusyStage, runningTitle() + " is already running.");
    State reflected;
    reflected.activeKind = kind;
    reflected.title = operationTitle(kind);
    reflected.detail = std::move(detail);
    reflected.startedAt = tess::now();
    reflected.isExternallyReflected = true;
    setState(std::move(reflected));
}

// Writes the snapshot when active kind, pending kind or busy flag changed, or when forced. A new
// detail text changes none of these and causes no further write.
void TessellariumOperationGate::persistRuntimeSnapshot(bool force)
{
    const State& current = state();
    const std::optional<std::string_view> pending =
        current.pendingForegroundKind
            ? std::optional<std::string_view>(rawValue(*current.pendingForegroundKind))
            : std::nullopt;
    std::string identity =
        runtimeCoordinationIdentity(rawValue(current.activeKind), pending, current.isBusy());
    if (!force && lastPersistedRuntimeIdentity_ == identity)
        return;
    const auto folder = environment_.runtimeFolder ? environment_.runtimeFolder() : std::nullopt;
    if (!folder)
        return;
    RuntimeCoordinationSnapshot snapshot;
    snapshot.processIdentifier = static_cast<std::int32_t>(::getpid());
    snapshot.bundlePath = environment_.bundlePath;
    snapshot.activeKind = std::string(rawValue(current.activeKind));
    if (pending)
        snapshot.pendingForegroundKind = std::string(*pending);
    snapshot.isBusy = current.isBusy();
    snapshot.updatedAtEpochSeconds = std::chrono::duration<double>(tess::now().time_since_epoch()).count();
    // The identity is remembered after a successful write only, so after a failed one the next
    // state change tries again.
    if (writeRuntimeCoordinationSnapshot(*folder, snapshot))
        lastPersistedRuntimeIdentity_ = std::move(identity);
}

// Acts on the step from idle to active alone. A reservation leaves activeKind idle and does not
// trigger it, nor does a recovery that takes over from the held state.
void TessellariumOperationGate::relieveMemoryOnStart(const State& newState)
{
    if (state().activeKind == Kind::idle && newState.activeKind != Kind::idle && environment_.relieveMemory)
        environment_.relieveMemory();
}

} // namespace tess

namespace tess {

TessellariumOperationGateState::TessellariumOperationGateState() = default;
TessellariumOperationGateState::TessellariumOperationGateState(const TessellariumOperationGateState&) =
    default;
TessellariumOperationGateState::TessellariumOperationGateState(TessellariumOperationGateState&&) noexcept =
    default;
TessellariumOperationGateState&
TessellariumOperationGateState::operator=(const TessellariumOperationGateState&) = default;
TessellariumOperationGateState&
TessellariumOperationGateState::operator=(TessellariumOperationGateState&&) noexcept = default;
TessellariumOperationGateState::~TessellariumOperationGateState() = default;
// Compares member by member, times included, so two records that differ just in startedAt are
// unequal.
bool TessellariumOperationGateState::operator==(const TessellariumOperationGateState&) const = default;

} // namespace tess
