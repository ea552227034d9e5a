/*
 * Gives the live-state record its defaulted copy, move and comparison, which cover every field, so
 * a field added to the struct needs no change here.
 */
#include "renterd/livestate/RenterdLiveState.h"

namespace tess {

RenterdLiveState::RenterdLiveState() = default;
RenterdLiveState::RenterdLiveState(const RenterdLiveState&) = default;
RenterdLiveState::RenterdLiveState(RenterdLiveState&&) noexcept = default;
RenterdLiveState& RenterdLiveState::operator=(const RenterdLiveState&) = default;
RenterdLiveState& RenterdLiveState::operator=(RenterdLiveState&&) noexcept = default;
RenterdLiveState::~RenterdLiveState() = default;
bool RenterdLiveState::operator==(const RenterdLiveState&) const = default;

} // namespace tess
