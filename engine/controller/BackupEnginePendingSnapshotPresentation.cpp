/*
 * Gives the pending snapshot's view and the two completed-stage records their copying, moving,
 * destruction and comparison, defaulted and so member by member. The live state's own defaulted
 * copy and comparison run through these definitions, since it holds the view directly and the
 * stage records as optionals.
 */
#include "engine/controller/BackupEnginePendingSnapshotPresentation.h"

namespace tess {

// Applies the header's initializers. With constructors declared the struct is no aggregate, so a
// record is built empty and then filled field by field.
BackupEngineLastPendingSnapshotStageRecord::BackupEngineLastPendingSnapshotStageRecord() = default;
BackupEngineLastPendingSnapshotStageRecord::BackupEngineLastPendingSnapshotStageRecord(
    const BackupEngineLastPendingSnapshotStageRecord&) = default;
BackupEngineLastPendingSnapshotStageRecord::BackupEngineLastPendingSnapshotStageRecord(
    BackupEngineLastPendingSnapshotStageRecord&&) noexcept = default;
BackupEngineLastPendingSnapshotStageRecord& BackupEngineLastPendingSnapshotStageRecord::operator=(
    const BackupEngineLastPendingSnapshotStageRecord&) = default;
BackupEngineLastPendingSnapshotStageRecord& BackupEngineLastPendingSnapshotStageRecord::operator=(
    BackupEngineLastPendingSnapshotStageRecord&&) noexcept = default;
BackupEngineLastPendingSnapshotStageRecord::~BackupEngineLastPendingSnapshotStageRecord() = default;
// An empty optional equals only another empty one: a fill fraction of 0 differs from none. A NaN
// fraction makes a record unequal even to itself.
bool BackupEngineLastPendingSnapshotStageRecord::operator==(
    const BackupEngineLastPendingSnapshotStageRecord&) const = default;

BackupEnginePendingSnapshotPresentation::BackupEnginePendingSnapshotPresentation() = default;
BackupEnginePendingSnapshotPresentation::BackupEnginePendingSnapshotPresentation(
    const BackupEnginePendingSnapshotPresentation&) = default;
// The source does not return to the empty value: flags and numbers keep what they had, and a
// filled optional stays filled, with a moved-from value.
BackupEnginePendingSnapshotPresentation::BackupEnginePendingSnapshotPresentation(
    BackupEnginePendingSnapshotPresentation&&) noexcept = default;
BackupEnginePendingSnapshotPresentation&
BackupEnginePendingSnapshotPresentation::operator=(const BackupEnginePendingSnapshotPresentation&) = default;
BackupEnginePendingSnapshotPresentation& BackupEnginePendingSnapshotPresentation::operator=(
    BackupEnginePendingSnapshotPresentation&&) noexcept = default;
BackupEnginePendingSnapshotPresentation::~BackupEnginePendingSnapshotPresentation() = default;
bool BackupEnginePendingSnapshotPresentation::operator==(
    const BackupEnginePendingSnapshotPresentation&) const = default;

BackupEngineLastPublishToHostsStageRecord::BackupEngineLastPublishToHostsStageRecord() = default;
BackupEngineLastPublishToHostsStageRecord::BackupEngineLastPublishToHostsStageRecord(
    const BackupEngineLastPublishToHostsStageRecord&) = default;
BackupEngineLastPublishToHostsStageRecord::BackupEngineLastPublishToHostsStageRecord(
    BackupEngineLastPublishToHostsStageRecord&&) noexcept = default;
BackupEngineLastPublishToHostsStageRecord& BackupEngineLastPublishToHostsStageRecord::operator=(
    const BackupEngineLastPublishToHostsStageRecord&) = default;
BackupEngineLastPublishToHostsStageRecord& BackupEngineLastPublishToHostsStageRecord::operator=(
    BackupEngineLastPublishToHostsStageRecord&&) noexcept = default;
BackupEngineLastPublishToHostsStageRecord::~BackupEngineLastPublishToHostsStageRecord() = default;
// The dates count too: two publications with the same figures but different `finishedAt` are
// unequal.
bool BackupEngineLastPublishToHostsStageRecord::operator==(
    const BackupEngineLastPublishToHostsStageRecord&) const = default;

} // namespace tess
