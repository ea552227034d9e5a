#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace tess {

// The account's service status as the live state shows it. The account service owns the whole record
// (identity, wallet balance, price); until it lands, the daemon service keeps the part it writes
// itself: the status and the failure text of a transport interruption.
struct TessellariumAccountState {
    // Raised by one on every change, so that observers notice a changed state.
    std::uint64_t publicationRevision = 0;
    // "checking" while nothing is known, "reconnecting" after a transport interruption.
    std::string serviceStatus = "checking";
    std::optional<std::string> accountServiceErrorDescription;

    static TessellariumAccountState initial() { return {}; }
    bool operator==(const TessellariumAccountState&) const = default;
};

// One change of the account state. The generations are values of the daemon service's account-state
// generation: when the request that produced the update started, and when the update was built; a
// difference marks a superseded request.
struct TessellariumAccountStateUpdate {
    enum class Kind { transportInterruption };

    Kind kind = Kind::transportInterruption;
    std::string description;
    std::uint64_t requestGeneration = 0;
    std::uint64_t currentGeneration = 0;

    static TessellariumAccountStateUpdate transportInterruption(std::string description,
                                                                std::uint64_t requestGeneration,
                                                                std::uint64_t currentGeneration)
    {
        return {Kind::transportInterruption, std::move(description), requestGeneration, currentGeneration};
    }
    bool operator==(const TessellariumAccountStateUpdate&) const = default;
};

class TessellariumAccountStateTransitionError : public std::exception {
public:
    enum class Kind { staleAccountStateGeneration };

    explicit TessellariumAccountStateTransitionError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override
    {
        return "The Tessellarium account proof was superseded by a newer local account state.";
    }

private:
    Kind kind_;
};

// The state after the update; the receiver is unchanged. An unchanged candidate keeps its revision.
// Throws TessellariumAccountStateTransitionError for an update of a superseded request.
inline TessellariumAccountState applying(const TessellariumAccountState& state,
                                         const TessellariumAccountStateUpdate& update)
{
    if (update.requestGeneration != update.currentGeneration)
        throw TessellariumAccountStateTransitionError(
            TessellariumAccountStateTransitionError::Kind::staleAccountStateGeneration);
    auto candidate = state;
    candidate.serviceStatus = "reconnecting";
    candidate.accountServiceErrorDescription = update.description;
    if (candidate == state)
        return state;
    if (candidate.publicationRevision != UINT64_MAX)
        ++candidate.publicationRevision;
    return candidate;
}

} // namespace tess
