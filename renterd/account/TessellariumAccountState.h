#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace tess {

// The account and the device this account state belongs to.
struct TessellariumAccountIdentity {
    std::string accountID;
    std::string deviceID;
    bool operator==(const TessellariumAccountIdentity&) const = default;
};

// A quote of what one TP costs, in billionths of a US dollar.
struct TessellariumAccountUSDPrice {
    std::string marketNanoUSDPerTP;
    std::string customerNanoUSDPerTP;
    std::int64_t markupBPS = 0;
    std::chrono::system_clock::time_point observedAt;
    std::string source;
    bool operator==(const TessellariumAccountUSDPrice&) const = default;
};

// One change of the account state. The generations are values of the daemon service's account-state
// generation: when the request that produced the update started, and when the update was built; a
// difference marks a superseded request.
struct TessellariumAccountStateUpdate {
    enum class Kind {
        identity,
        confirmedWalletBalance,
        accountFailure,
        transportInterruption,
        databaseReplacement,
        // The account service's own answer: its status text and price quote; clears the failure text.
        serviceStatus,
    };

    Kind kind = Kind::databaseReplacement;
    // The failure or interruption text, the wallet balance, or the service's status text.
    std::string description;
    std::uint64_t requestGeneration = 0;
    std::uint64_t currentGeneration = 0;
    std::optional<TessellariumAccountIdentity> identity;
    std::optional<TessellariumAccountUSDPrice> price;

    static TessellariumAccountStateUpdate identityUpdate(TessellariumAccountIdentity identity);
    static TessellariumAccountStateUpdate confirmedWalletBalance(std::string hastings);
    static TessellariumAccountStateUpdate accountFailure(std::string description, std::uint64_t requestGeneration,
                                                         std::uint64_t currentGeneration);
    static TessellariumAccountStateUpdate transportInterruption(std::string description,
                                                                std::uint64_t requestGeneration,
                                                                std::uint64_t currentGeneration);
    static TessellariumAccountStateUpdate databaseReplacement();
    static TessellariumAccountStateUpdate serviceStatusUpdate(std::string status,
                                                              std::optional<TessellariumAccountUSDPrice> price,
                                                              std::uint64_t requestGeneration,
                                                              std::uint64_t currentGeneration);
    bool operator==(const TessellariumAccountStateUpdate&) const = default;
};

// Who the account is on this machine, what the wallet holds, what one TP costs and how the account
// service is doing. Not persisted: every launch starts from initial(). Changed only through applying.
struct TessellariumAccountState {
    // Raised by one on every change (saturating), so that observers notice a changed state.
    std::uint64_t publicationRevision = 0;
    std::optional<TessellariumAccountIdentity> identity;
    std::string confirmedWalletBalanceHastings = "0";
    std::optional<TessellariumAccountUSDPrice> lastVerifiedUSDPrice;
    // "checking" while nothing is known, "check" after an account-service failure, "reconnecting" after
    // a transport interruption, else the account service's own status text.
    std::string serviceStatus = "checking";
    std::optional<std::string> accountServiceErrorDescription;

    static TessellariumAccountState initial() { return {}; }
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    TessellariumAccountState();
    TessellariumAccountState(const TessellariumAccountState&);
    TessellariumAccountState(TessellariumAccountState&&) noexcept;
    TessellariumAccountState& operator=(const TessellariumAccountState&);
    TessellariumAccountState& operator=(TessellariumAccountState&&) noexcept;
    ~TessellariumAccountState();

    bool operator==(const TessellariumAccountState&) const;

    // The state after the update; the receiver is unchanged. An unchanged candidate keeps its revision.
    // Throws TessellariumAccountStateTransitionError.
    TessellariumAccountState applying(const TessellariumAccountStateUpdate& update) const;
    // The customer price when it was observed at most maximumAge before now and at most
    // maximumFutureSkew after it.
    std::optional<std::string> freshCustomerNanoUSDPerTP(std::chrono::system_clock::time_point now,
                                                         std::chrono::seconds maximumAge,
                                                         std::chrono::seconds maximumFutureSkew) const;
};

class TessellariumAccountStateTransitionError : public std::exception {
public:
    enum class Kind {
        invalidIdentity,
        accountReplacementRequired,
        invalidConfirmedWalletBalance,
        staleAccountStateGeneration,
    };

    explicit TessellariumAccountStateTransitionError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

inline TessellariumAccountState applying(const TessellariumAccountState& state,
                                         const TessellariumAccountStateUpdate& update)
{
    return state.applying(update);
}

} // namespace tess
