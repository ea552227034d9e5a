/*
 * Defaults the live state's copying, moving, destruction and comparison, so each works member by
 * member; a field added to the header is copied and compared without a change here.
 */
#include "engine/controller/BackupEngineLiveState.h"

namespace tess {

BackupEngineLiveState::BackupEngineLiveState() = default;
BackupEngineLiveState::BackupEngineLiveState(const BackupEngineLiveState&) = default;
BackupEngineLiveState::BackupEngineLiveState(BackupEngineLiveState&&) noexcept = default;
BackupEngineLiveState& BackupEngineLiveState::operator=(const BackupEngineLiveState&) = default;
BackupEngineLiveState& BackupEngineLiveState::operator=(BackupEngineLiveState&&) noexcept = default;
BackupEngineLiveState::~BackupEngineLiveState() = default;
bool BackupEngineLiveState::operator==(const BackupEngineLiveState&) const = default;

} // namespace tess
