#include "renterd/account/TessellariumAccountState.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tess;
using namespace std::chrono_literals;

namespace {

using Update = TessellariumAccountStateUpdate;
using Error = TessellariumAccountStateTransitionError;


std::optional<Error::Kind> refusal(const TessellariumAccountState& state, const Update& update)
{
    try {
        (void)state.applying(update);
        return std::nullopt;
    } catch (const Error& error) {
        return error.kind();
    }
}

TessellariumAccountState withIdentity(const std::string& account, const std::string& device)
{
    return TessellariumAccountState::initial().applying(Update::identityUpdate({account, device}));
}

} // namespace

TEST(TessellariumAccountState, IdentitiesAreCheckedAndAnotherAccountNeedsADatabaseReplacement)
{
    const auto initial = TessellariumAccountState::initial();
    EXPECT_EQ(refusal(initial, Update::identityUpdate({" \n\t", "device"})), Error::Kind::invalidIdentity);
    EXPECT_EQ(refusal(initial, Update::identityUpdate({"account", ""})), Error::Kind::invalidIdentity);

    // A leading blank passes the test and is kept as received.
    const auto first = withIdentity(" account", "device");
    EXPECT_EQ(first.identity->accountID, " account");
    EXPECT_EQ(first.publicationRevision, 1u);
    EXPECT_EQ(first.applying(Update::identityUpdate({" account", "device"})), first);

    EXPECT_EQ(refusal(first, Update::identityUpdate({"other", "device"})), Error::Kind::accountReplacementRequired);
    const auto replaced = first.applying(Update::databaseReplacement());
    EXPECT_FALSE(replaced.identity);
    EXPECT_EQ(replaced.publicationRevision, 2u);
    EXPECT_EQ(replaced.applying(Update::identityUpdate({"other", "device"})).identity->accountID, "other");
    // On the initial state a replacement changes nothing, not even the revision.
    EXPECT_EQ(initial.applying(Update::databaseReplacement()), initial);
}

TEST(TessellariumAccountState, ANewDeviceStartsOverButKeepsTheWalletBalance)
{
    auto state = withIdentity("account", "device-1")
                     .applying(Update::confirmedWalletBalance("000120"))
                     .applying(Update::serviceStatusUpdate(
                         "active", TessellariumAccountUSDPrice{"1", "2", 100, {}, "service"}, 3, 3))
                     .applying(Update::accountFailure("refused", 3, 3));
    ASSERT_EQ(state.confirmedWalletBalanceHastings, "120");
    ASSERT_TRUE(state.lastVerifiedUSDPrice);
    state = state.applying(Update::identityUpdate({"account", "device-2"}));
    EXPECT_EQ(state.serviceStatus, "checking");
    EXPECT_FALSE(state.lastVerifiedUSDPrice);
    EXPECT_FALSE(state.accountServiceErrorDescription);
    EXPECT_EQ(state.confirmedWalletBalanceHastings, "120");

    for (const char* invalid : {"1.5", "12ab", ""})
        EXPECT_EQ(refusal(state, Update::confirmedWalletBalance(invalid)), Error::Kind::invalidConfirmedWalletBalance)
            << invalid;
}

TEST(TessellariumAccountState, FailuresOfASupersededRequestAreRefusedAndRepeatsRaiseTheRevisionOnce)
{
    const auto initial = TessellariumAccountState::initial();
    EXPECT_EQ(refusal(initial, Update::accountFailure("late", 4, 5)), Error::Kind::staleAccountStateGeneration);
    EXPECT_EQ(refusal(initial, Update::transportInterruption("late", 4, 5)), Error::Kind::staleAccountStateGeneration);

    const auto failed = initial.applying(Update::accountFailure("refused", 5, 5));
    EXPECT_EQ(failed.serviceStatus, "check");
    EXPECT_EQ(failed.accountServiceErrorDescription, "refused");
    EXPECT_EQ(failed.applying(Update::accountFailure("refused", 5, 5)).publicationRevision, 1u);
    EXPECT_EQ(failed.applying(Update::transportInterruption("offline", 6, 6)).serviceStatus, "reconnecting");

    auto saturated = failed;
    saturated.publicationRevision = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturated.applying(Update::accountFailure("other", 1, 1)).publicationRevision,
              std::numeric_limits<std::uint64_t>::max());
}

TEST(TessellariumAccountState, APriceIsFreshForHalfAnHourAndAMinuteAhead)
{
    const std::chrono::system_clock::time_point now{std::chrono::hours(1000)};
    struct Case {
        std::chrono::seconds observedBeforeNow;
        bool fresh;
    };
    for (const Case& c : {Case{1800s, true}, Case{1801s, false}, Case{-60s, true}, Case{-61s, false}}) {
        auto state = TessellariumAccountState::initial();
        state.lastVerifiedUSDPrice = TessellariumAccountUSDPrice{"1", "42", 0, now - c.observedBeforeNow, "s"};
        EXPECT_EQ(state.freshCustomerNanoUSDPerTP(now, 1800s, 60s).has_value(), c.fresh)
            << c.observedBeforeNow.count();
    }
    EXPECT_FALSE(TessellariumAccountState::initial().freshCustomerNanoUSDPerTP(now, 1800s, 60s));
}
