/*
 * Computes account state changes without touching the original: applying copies the state, lets
 * one update edit the copy and returns it, so a throw leaves the receiver as it was. The static
 * functions build each kind of update with the fields that kind needs. Failure, interruption and
 * service-status updates carry two generation numbers and are refused when these differ, which
 * keeps a late reply from overwriting newer state. freshCustomerNanoUSDPerTP checks the stored
 * quote against the caller's clock and limits.
 */
#include "renterd/account/TessellariumAccountState.h"

#include "core/HastingsAmounts.h"

#include <QString>

#include <limits>

namespace tess {

namespace {

using Update = TessellariumAccountStateUpdate;
using Error = TessellariumAccountStateTransitionError;

// Whitespace alone counts as blank. The trim serves this test only; applying stores an accepted ID
// as it came.
bool isBlank(const std::string& text)
{
    return QString::fromStdString(text).trimmed().isEmpty();
}

// A request begun at generation 4 whose update is built at generation 5 throws here. The test is
// equality, not order.
void requireCurrentGeneration(const Update& update)
{
    if (update.requestGeneration != update.currentGeneration)
        throw Error(Error::Kind::staleAccountStateGeneration);
}

} // namespace

Update Update::identityUpdate(TessellariumAccountIdentity identity)
{
    Update update;
    update.kind = Kind::identity;
    update.identity = std::move(identity);
    return update;
}

// The balance travels as text in the description; applying checks it, so a bad amount throws there
// and not here.
Update Update::confirmedWalletBalance(std::string hastings)
{
    Update update;
    update.kind = Kind::confirmedWalletBalance;
    update.description = std::move(hastings);
    return update;
}

Update Update::accountFailure(std::string description, std::uint64_t requestGeneration,
                              std::uint64_t currentGeneration)
{
    // These values are positional and must follow the field order of the struct. Swapped
    // generations would still compile, as both have the same type.
    return {Kind::accountFailure, std::move(description), requestGeneration, currentGeneration, {}, {}};
}

Update Update::transportInterruption(std::string description, std::uint64_t requestGeneration,
                                     std::uint64_t currentGeneration)
{
    return {Kind::transportInterruption, std::move(description), requestGeneration, currentGeneration, {}, {}};
}

Update Update::databaseReplacement()
{
    // Relies on databaseReplacement being the default kind in the struct.
    return {};
}

Update Update::serviceStatusUpdate(std::string status, std::optional<TessellariumAccountUSDPrice> price,
                                   std::uint64_t requestGeneration, std::uint64_t currentGeneration)
{
    return {Kind::serviceStatus, std::move(status), requestGeneration, currentGeneration, {}, std::move(price)};
}

TessellariumAccountState TessellariumAccountState::applying(const Update& update) const
{
    auto candidate = *this;
    switch (update.kind) {
    case Update::Kind::identity: {
        // A missing identity turns into two blank IDs and so fails as invalidIdentity.
        const auto& next = update.identity.value_or(TessellariumAccountIdentity{});
        if (isBlank(next.accountID) || isBlank(next.deviceID))
            throw Error(Error::Kind::invalidIdentity);
        // The first identity is taken as it is; later ones must keep the account ID. Changing
        // accounts needs a databaseReplacement update first, which clears the identity.
        if (identity && identity->accountID != next.accountID)
            throw Error(Error::Kind::accountReplacementRequired);
        if (identity && identity->deviceID != next.deviceID) {
            // A new device starts over with what the account service knows about it.
            candidate.lastVerifiedUSDPrice.reset();
            candidate.serviceStatus = "checking";
            candidate.accountServiceErrorDescription.reset();
        }
        candidate.identity = next;
        break;
    }
    case Update::Kind::confirmedWalletBalance: {
        const auto balance = normalizedHastings(update.description);
        if (!balance)
            throw Error(Error::Kind::invalidConfirmedWalletBalance);
        candidate.confirmedWalletBalanceHastings = *balance;
        break;
    }
    case Update::Kind::accountFailure:
        requireCurrentGeneration(update);
        candidate.serviceStatus = "check";
        candidate.accountServiceErrorDescription = update.description;
        break;
    case Update::Kind::transportInterruption:
        requireCurrentGeneration(update);
        candidate.serviceStatus = "reconnecting";
        candidate.accountServiceErrorDescription = update.description;
        break;
    case Update::Kind::databaseReplacement:
        // Everything returns to its launch value except the revision, which is carried over so
        // that observers never see it fall back to 0.
        candidate = initial();
        candidate.publicationRevision = publicationRevision;
        break;
    case Update::Kind::serviceStatus:
        requireCurrentGeneration(update);
        // An empty status or a missing quote keeps the earlier value, while the failure text is
        // cleared either way.
        if (!update.description.empty())
            candidate.serviceStatus = update.description;
        if (update.price)
            candidate.lastVerifiedUSDPrice = update.price;
        candidate.accountServiceErrorDescription.reset();
        break;
    }
    // Equality includes publicationRevision, so the candidate must still hold the old revision
    // here.
    if (candidate == *this)
        return *this;
    candidate.publicationRevision =
        publicationRevision == std::numeric_limits<std::uint64_t>::max() ? publicationRevision : publicationRevision + 1;
    return candidate;
}

std::optional<std::string> TessellariumAccountState::freshCustomerNanoUSDPerTP(
    std::chrono::system_clock::time_point now, std::chrono::seconds maximumAge,
    std::chrono::seconds maximumFutureSkew) const
{
    if (!lastVerifiedUSDPrice)
        return std::nullopt;
    const auto age = now - lastVerifiedUSDPrice->observedAt;
    // Both limits are inclusive. With 1800 s and 60 s, an age of 1800 s or -60 s passes, while
    // 1801 s or -61 s gives no price.
    if (age > maximumAge || age < -maximumFutureSkew)
        return std::nullopt;
    return lastVerifiedUSDPrice->customerNanoUSDPerTP;
}

const char* TessellariumAccountStateTransitionError::what() const noexcept
{
    switch (kind_) {
    case Kind::invalidIdentity:
        return "The local Tessellarium account identity was invalid.";
    case Kind::accountReplacementRequired:
        return "A different Tessellarium account requires an explicit local database replacement.";
    case Kind::invalidConfirmedWalletBalance:
        return "Ziz3 Oreve returned an invalid confirmed wallet balance.";
    case Kind::staleAccountStateGeneration:
        break;
    }
    return "The Tessellarium account proof was superseded by a newer local account state.";
}

} // namespace tess

namespace tess {

TessellariumAccountState::TessellariumAccountState() = default;
TessellariumAccountState::TessellariumAccountState(const TessellariumAccountState&) = default;
TessellariumAccountState::TessellariumAccountState(TessellariumAccountState&&) noexcept = default;
TessellariumAccountState& TessellariumAccountState::operator=(const TessellariumAccountState&) = default;
TessellariumAccountState& TessellariumAccountState::operator=(TessellariumAccountState&&) noexcept = default;
TessellariumAccountState::~TessellariumAccountState() = default;
// A field added to the struct joins this comparison by itself, which is how applying notices a
// change in it.
bool TessellariumAccountState::operator==(const TessellariumAccountState&) const = default;

} // namespace tess
