// The account's usage record, this machine's device identity and the flows that talk to the account
// service: the heartbeat's status report with its retries, the login start, feedback and bug reports.
// The account service is a scripted server on 127.0.0.1; the wallet seed lives in a keychain folder
// of the test's own.
#include "renterd/account/RenterdAccountStatus.h"

#include "core/BackupEngineError.h"
#include "core/KeychainItemQueries.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/account/RenterdAccountActivity.h"
#include "renterd/account/TessellariumAccountDeviceIdentityStore.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;
using test::kSeed;

namespace {

// One TP costs one US dollar: a million hastings-per-coin units make a micro-dollar.
const std::string kOneDollarPerTP = "1000000000";

// ---- The usage record ----

RenterdLiveState withFreshPrice(RenterdLiveState live, std::chrono::system_clock::time_point observedAt)
{
    // Works on its own copy of the state, so the caller's stays without a price. Whether the quote
    // really counts as fresh depends on observedAt: cases below also pass times that are too old
    // or in the future.
    TessellariumAccountUSDPrice price;
    price.customerNanoUSDPerTP = kOneDollarPerTP;
    price.marketNanoUSDPerTP = kOneDollarPerTP;
    price.observedAt = observedAt;
    price.source = "test quote";
    live.accountState.lastVerifiedUSDPrice = price;
    return live;
}

// A fixed moment passed as the current time, so a quote's age in a case never depends on when the
// test runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

TEST(AccountUsageSnapshot, SizesCostsAndTextsFollowTheDaemonAndTheEngine)
{
    using Figures = TessellariumAccountUsageEngineFigures;
    // One row of the table: the inputs of makeAccountUsageSnapshot and a check of just the figures
    // that row is about. The name appears in the output when a check fails.
    struct Case {
        const char* name;
        RenterdLiveState live;
        Figures engine;
        TessellariumRedundancyPreset preset;
        std::function<void(const TessellariumAccountUsageSnapshot&)> check;
    };
    auto base = RenterdLiveState::initial();
    auto onNetwork = withFreshPrice(base, kNow - 60s);
    // Stored bytes equal the paid capacity and the capacity is exact, so the baseline has no idle
    // space. The variants below copy it and change only what their case needs.
    onNetwork.networkStorageBytesUsed = 3000;
    onNetwork.networkContractCapacityBytes = 3000;
    onNetwork.isNetworkContractCapacityExact = true;
    // 0.004999 US dollars a month at one dollar per TP.
    onNetwork.networkMonthlyPaidCapacityStorageCostHastings = "4999000000000000000000";
    auto roundsUp = onNetwork;
    // One TP is 10^24 hastings, so this is 0.005 TP, or 5000 micro-dollars: exactly half a cent,
    // which rounds up to one. The baseline's 4999 rounds down to none.
    roundsUp.networkMonthlyPaidCapacityStorageCostHastings = "5000000000000000000000";
    auto inexact = onNetwork;
    // Only this flag differs from the baseline, so the "at least" sign in the expected text comes
    // from it alone.
    inexact.isNetworkContractCapacityExact = false;
    // The quote lies 61 s after kNow. It is refused although it is newer than any usable one, so
    // age alone does not decide.
    auto futurePrice = withFreshPrice(onNetwork, kNow + 61s);
    auto capacityBelowStored = onNetwork;
    // Reports less capacity than the 3000 bytes stored, together with 500 reserved bytes that
    // cannot fit into it.
    capacityBelowStored.networkContractCapacityBytes = 1000;
    capacityBelowStored.networkFreeReservedBytes = 500;
    auto reserved = onNetwork;
    reserved.networkContractCapacityBytes = 4000;
    // Of the 4000 - 3000 = 1000 idle bytes, 600 are reserved, which leaves 400 that are paid for
    // but cannot be used.
    reserved.networkFreeReservedBytes = 600;
    auto balanced = base;
    // An odd count on purpose: at two physical bytes per logical byte, 21 gives 10.5, which must
    // round up to 11.
    balanced.networkStorageBytesUsed = 21;

    const Case cases[] = {
        {"nothing anywhere",
         base,
         {},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) {
             EXPECT_EQ(s.protectedBytes, 0u);
             EXPECT_EQ(s.totalRentedLogicalBytes, 0u);
             // With nothing rented the fraction has to be a plain 0 and not the result of dividing
             // zero by zero.
             EXPECT_EQ(s.storedStorageFraction, 0);
             // This state has no price either, yet the cost is a definite zero, because nothing is
             // stored that could cost anything.
             EXPECT_EQ(s.monthlyCostText, "$0.00");
             EXPECT_EQ(s.ongoingMonthlyCostText, "$0.00");
             EXPECT_EQ(s.monthlyCostMicros, 0u);
             EXPECT_EQ(s.monthlyCostCents, 0u);
             EXPECT_EQ(s.selectedProtectionTitle, "3x Maximum");
         }},
        {"protected, daemon reports nothing yet", base, Figures{1, 5000, 0, {}},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) {
             EXPECT_EQ(s.backupProtectedBytes, 5000u);
             // Something is protected now but neither cost nor price is known, so a zero would
             // mislead and the text says so instead.
             EXPECT_EQ(s.monthlyCostText, "Estimating");
         }},
        {"warped folders count once verified", base,
         Figures{0, 7000, 0, {{"uploading", 10}, {"failed", 20}, {"verified", 100}, {"needsAttention", 1}}},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) {
             EXPECT_EQ(s.backupProtectedBytes, 0u) << "no snapshot yet, whatever the last size says";
             // 100 verified bytes plus 1 that needs attention make 101; the 10 still uploading and
             // the 20 that failed are left out.
             EXPECT_EQ(s.warpProtectedBytes, 101u);
         }},
        {"balanced: 21 physical bytes are 11 logical",
         balanced,
         {},
         TessellariumRedundancyPreset::balanced,
         [](const auto& s) {
             EXPECT_EQ(s.retainedLogicalCapacityBytes, 11u);
             EXPECT_EQ(s.selectedProtectionTitle, "2x Balanced");
         }},
        {"4999 micro-dollars show no cent",
         onNetwork,
         {},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) {
             EXPECT_EQ(s.monthlyCostMicros, 4999u);
             EXPECT_EQ(s.monthlyCostCents, 0u);
             // The text has three decimals, so 0.004999 reads as $0.005 while the whole-cent
             // figure beside it is 0. The two are rounded separately and need not agree.
             EXPECT_EQ(s.monthlyCostText, "$0.005");
             EXPECT_EQ(s.customerPriceNanoUSDPerTP, kOneDollarPerTP);
             EXPECT_EQ(s.usdPriceSource, "test quote");
         }},
        {"5000 micro-dollars show one cent",
         roundsUp,
         {},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) { EXPECT_EQ(s.monthlyCostCents, 1u); }},
        {"inexact capacity says at least",
         inexact,
         {},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) { EXPECT_EQ(s.monthlyCostText, "\u2265 $0.005"); }},
        {"a stale price estimates, never with at least",
         withFreshPrice(inexact, kNow - 1801s),
         {},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) {
             // The state is also inexact, so this shows that the missing price wins: no "at least"
             // sign is put before an estimate.
             EXPECT_EQ(s.monthlyCostText, "Estimating");
             EXPECT_EQ(s.monthlyCostMicros, 0u);
             // The outdated quote is dropped from the snapshot altogether, so nobody reading it
             // can pair an old price with a cost that was never worked out.
             EXPECT_FALSE(s.customerPriceNanoUSDPerTP || s.usdPriceObservedAt || s.usdPriceSource);
         }},
        {"a price from the future estimates",
         futurePrice,
         {},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) { EXPECT_EQ(s.monthlyCostText, "Estimating"); }},
        {"capacity below the stored bytes",
         capacityBelowStored,
         {},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) {
             // Paid capacity is raised to the stored bytes, max(1000, 3000) = 3000. That leaves no
             // idle space, so the 500 reserved bytes are cut to 0 and the stranded figure does not
             // wrap below zero.
             EXPECT_EQ(s.paidContractCapacityPhysicalBytes, 3000u);
             EXPECT_EQ(s.freeReservedPhysicalBytes, 0u);
             EXPECT_EQ(s.strandedPaidCapacityPhysicalBytes, 0u);
         }},
        {"idle capacity splits into reserved and stranded", reserved, Figures{1, 900, 50, {}},
         TessellariumRedundancyPreset::maximum,
         [](const auto& s) {
             EXPECT_EQ(s.freeReservedPhysicalBytes, 600u);
             EXPECT_EQ(s.strandedPaidCapacityPhysicalBytes, 400u);
             EXPECT_EQ(s.unavailablePaidCapacityPhysicalBytes, 400u);
             // The same 400 idle bytes appear under three names here: stranded, unavailable and
             // pending cleanup. A change to one of them has to keep the others in step.
             EXPECT_EQ(s.cleanupPendingBytes, 400u);
             // Logical: K = max(3000 * 10 / 30, 900 + 50) = 1000, Q = 134, F = 200.
             EXPECT_EQ(s.retainedLogicalCapacityBytes, 1000u);
             // 400 * 10 / 30 is 133.3 and rounds up to 134, while the 600 reserved bytes divide
             // evenly into 200. The total is then 1000 + 134 + 200 = 1334.
             EXPECT_EQ(s.cleanupPendingLogicalEquivalentBytes, 134u);
             EXPECT_EQ(s.allocatedLogicalBytes, 200u);
             EXPECT_EQ(s.totalRentedLogicalBytes, 1334u);
             // The 1000 retained logical bytes less the 900 protected ones.
             EXPECT_EQ(s.extraLogicalBytes, 100u);
             // The numerator is the protected 900 and not the retained 1000, so retained extra
             // bytes do not count as used storage.
             EXPECT_DOUBLE_EQ(s.storedStorageFraction, 900.0 / 1334.0);
             EXPECT_EQ(s.storageUtilizationFraction, s.storedStorageFraction);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(makeAccountUsageSnapshot(c.live, c.engine, c.preset, kNow));
    }
}

TEST(AccountUsageSnapshot, PricesPerHundredGigabytesFollowThePreset)
{
    auto live = withFreshPrice(RenterdLiveState::initial(), kNow);
    // 3 TP per terabyte and month: 0.3 TP per 100 GB at 1x.
    live.networkEffectivePricePerTerabyteMonthHastings = "3000000000000000000000000";
    const auto s = makeAccountUsageSnapshot(live, {}, TessellariumRedundancyPreset::saver, kNow);
    EXPECT_EQ(s.baseStoragePricePer100GBHastings, "300000000000000000000000");
    EXPECT_EQ(s.baseStoragePricePer100GBText, "$0.30 / 100 GB / mo");
    EXPECT_EQ(s.selectedStoragePricePer100GBHastings, "450000000000000000000000");
    // The saver preset comes to one and a half times the base: 0.3 TP * 1.5 = 0.45 TP, or $0.45 at
    // one dollar per TP.
    EXPECT_EQ(s.selectedStoragePricePer100GBText, "$0.45");
    // 0.45 TP is shown as a whole 1 TP; rounding to the nearest would have made the price look
    // like nothing.
    EXPECT_EQ(s.selectedStoragePricePer100GBTPText, "1 TP");
    // Multiplying the largest 64-bit value by 10 first would overflow. That value is divisible by
    // 15, so dividing first gives the exact result to compare with.
    EXPECT_EQ(logicalEquivalentBytes(std::numeric_limits<std::uint64_t>::max(), 15),
              std::numeric_limits<std::uint64_t>::max() / 15 * 10);
    // 31 * 10 / 30 is 10.33, and the part byte counts as a full one.
    EXPECT_EQ(logicalEquivalentBytes(31, 30), 11u);
}

// ---- The device identity ----

struct DeviceIdentity : ::testing::Test {
    test::TemporaryDirectory folder;
    // Points the keychain calls of these tests and of the store at the temporary folder, which is
    // declared first so that it outlives this redirection.
    Keychain::ScopedSharedFolder keychain{folder.path() / "Keychain"};

    // Writes the item under the older account name, in the form the store looks for when it has no
    // usable current one. The assertion ends only this helper, so the calling test carries on
    // after a failure.
    static void addLegacy(const std::string& value)
    {
        auto attributes =
            legacyKeychainItemQuery(kAccountDeviceKeychainService, kLegacyAccountDeviceIdentityAccount);
        attributes[std::string(kSecValueData)] = KeychainData(value.begin(), value.end());
        ASSERT_EQ(SecItemAdd(attributes), errSecSuccess);
    }
    static void addCurrent(const std::string& value)
    {
        auto attributes = keychainItemQuery(kAccountDeviceKeychainService, kAccountDeviceIdentityAccount);
        attributes[std::string(kSecValueData)] = KeychainData(value.begin(), value.end());
        ASSERT_EQ(SecItemAdd(attributes), errSecSuccess);
    }
    static bool legacyExists()
    {
        KeychainMatch match;
        // No value is looked at, only whether the legacy read query finds an item, since the tests
        // just need to know if the store removed it.
        return SecItemCopyMatching(legacyKeychainReadQuery(kAccountDeviceKeychainService,
                                                           kLegacyAccountDeviceIdentityAccount),
                                   &match) == errSecSuccess;
    }
};

TEST_F(DeviceIdentity, IsCreatedOnceMigratedOnceAndMalformedValuesAreReplaced)
{
    int migrations = 0;
    // The callback runs when an identity is taken over from the legacy item, so the counter tells
    // a migration apart from an identity newly made.
    const TessellariumAccountDeviceIdentityStore store([&] { ++migrations; });
    const auto created = store.loadOrCreateDeviceID();
    EXPECT_TRUE(isWellFormedAccountDeviceID(created)) << created;
    EXPECT_EQ(store.loadOrCreateDeviceID(), created);
    EXPECT_EQ(migrations, 0);

    // The accepted form: the prefix mac_ followed by 32 lowercase hexadecimal digits.
    const std::string legacy = "mac_0123456789abcdef0123456789abcdef";
    struct Case {
        const char* current;
        bool legacyPresent;
        bool expectLegacy;
    };
    // The malformed current values have uppercase digits, 31 digits instead of 32, and no prefix.
    // The last case has no legacy item to fall back on, so there a new identity must be made.
    for (const Case& c :
         {Case{"mac_0123456789ABCDEF0123456789ABCDEF", true, true},
          Case{"mac_0123456789abcdef0123456789abcde", true, true}, Case{"0123456789abcdef", true, true},
          Case{"mac_0123456789ABCDEF0123456789ABCDEF", false, false}}) {
        SCOPED_TRACE(c.current);
        // Deleting the folder empties the keychain between cases, so neither the previous identity
        // nor its legacy item can influence the next one.
        std::filesystem::remove_all(folder.path() / "Keychain");
        migrations = 0;
        addCurrent(c.current);
        if (c.legacyPresent)
            addLegacy(legacy);
        const auto id = store.loadOrCreateDeviceID();
        EXPECT_TRUE(isWellFormedAccountDeviceID(id));
        // Compared as a truth value so that one line covers both outcomes: the legacy identity
        // taken over, or a new one that must differ from it.
        EXPECT_EQ(id == legacy, c.expectLegacy);
        EXPECT_EQ(migrations, c.expectLegacy ? 1 : 0);
        EXPECT_FALSE(legacyExists());
        // Asking again shows that the malformed item was really replaced in the keychain and not
        // just passed over for one call.
        EXPECT_EQ(store.loadOrCreateDeviceID(), id);
    }

    // A well-formed current item wins; the legacy item is left alone.
    std::filesystem::remove_all(folder.path() / "Keychain");
    addCurrent("mac_ffffffffffffffffffffffffffffffff");
    addLegacy(legacy);
    EXPECT_EQ(store.loadOrCreateDeviceID(), "mac_ffffffffffffffffffffffffffffffff");
    // Here the legacy item is never needed, so it is neither taken over nor deleted.
    EXPECT_TRUE(legacyExists());
}

TEST(AccountIdentity, TheAccountIDDependsOnTheCanonicalPhraseOnly)
{
    const auto id = deriveAccountID(canonicalAccountSeedPhrase(kSeed));
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same twelve words with other capitals and with doubled spaces, a tab and newlines
    // between them must give the same account; otherwise retyping a phrase would lead to a
    // different one.
    EXPECT_EQ(deriveAccountID(
                  canonicalAccountSeedPhrase("  ABANDON ability\n able about above absent absorb abstract "
                                             "absurd abuse access\taccident \n")),
              id);
    EXPECT_EQ(accountIDForSeedPhrase(kSeed), id);
    EXPECT_NE(deriveAccountID(""), id);
    // Every byte gives two digits: 0x0f must become "0f", as dropping the leading zero would shift
    // the digits after it.
    EXPECT_EQ(hexDigitPairsOfData({0x00, 0x0f, 0xff}), (std::vector<std::string>{"00", "0f", "ff"}));
}

// ---- The flows ----

struct AccountFlows : test::ServiceFixture {
    // Replaces the clock that the service reads, so the tests can step over intervals of minutes
    // with advance instead of waiting.
    VirtualClock::Install clock;
    test::TemporaryDirectory keychainFolder;
    Keychain::ScopedSharedFolder keychain{keychainFolder.path()};
    test::ScriptedHttpServer accountService;
    // Read anew whenever the service asks for the internet usage state, so a test can change the
    // policy while the service is running.
    TessellariumInternetUsageState internet;
    // The scripted answers by path; an answer list is used up from the front, the last one repeats.
    std::map<std::string, std::vector<std::pair<int, std::string>>> answers;

    void SetUp() override
    {
        // The cached seed is cleared before the new one is stored, so a seed left by an earlier
        // test cannot be used here.
        resetActiveWalletSeedCache();
        storeActiveWalletSeed(kSeed);
        accountService.setHandler(
            [this](const test::ScriptedHttpServer::Received& request,
                   const std::shared_ptr<test::ScriptedHttpServer::Connection>& connection) {
                // The lookup creates an empty list for a path with no script, and an empty list is
                // answered with 404.
                auto& list = answers[request.target];
                if (list.empty()) {
                    connection->respond(404, "");
                    return;
                }
                // Has to be a copy: the erase below removes the front element, and a reference to
                // it would no longer be valid when the answer is sent.
                const auto answer = list.front();
                if (list.size() > 1)
                    list.erase(list.begin());
                connection->respond(answer.first, answer.second, {{"Content-Type", "application/json"}});
            });
        // Sends the service to the scripted server. It is set before the service is built, and
        // tests of a missing or malformed address change it afterwards.
        settings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                         plist::Value(accountService.url("")));
        auto c = collaborators();
        c.internetUsageState = [this] { return internet; };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        // A loaded wallet with an address is needed before a heartbeat will start. Tests that need
        // a blocked report take one of these preconditions away.
        service->updateLiveState([](RenterdLiveState& s) {
            s.hasLoadedWalletState = true;
            s.isApiResponsive = true;
            s.walletAddress = "addr:0123";
            s.walletConfirmedBalanceHastings = "42";
        });
    }

    void TearDown() override
    {
        // The service belongs to the base fixture and would otherwise outlive this fixture's own
        // members, among them the server it talks to and the internet state its collaborator
        // reads.
        service.reset();
        resetActiveWalletSeedCache();
    }

    RenterdAccountStatus& status() { return service->accountStatus(); }
    RenterdAccountActivity& activity() { return service->accountActivity(); }

    // Returns copies in order of arrival and compares the whole target, so the counts in the tests
    // are per path and front and back are the oldest and newest request.
    std::vector<test::ScriptedHttpServer::Received> sent(const std::string& path) const
    {
        std::vector<test::ScriptedHttpServer::Received> matching;
        for (const auto& request : accountService.received())
            if (request.target == path)
                matching.push_back(request);
        return matching;
    }

    void runHeartbeatToItsEnd()
    {
        // If nothing is due no report starts and the wait below ends at once. Tests therefore
        // count the requests sent to tell a finished report from one that never began.
        status().scheduleAccountStatusHeartbeatIfDue();
        test::driveEventLoopUntil([this] { return !activity().isSendingAccountTelemetry(); });
    }
};

constexpr const char* kStatus = "/api/app-account/telemetry/";

TEST_F(AccountFlows, TheHeartbeatReportsTheAccountEveryFiveMinutesAndOnlyWhenItMay)
{
    answers[kStatus] = {{200, R"({"updated":true})"}};
    runHeartbeatToItsEnd();
    ASSERT_EQ(sent(kStatus).size(), 1u);
    const auto body = nlohmann::json::parse(sent(kStatus).front().body);
    // The identity and login token must be the ones derived from the stored seed, computed here
    // independently of the request.
    EXPECT_EQ(body["accountID"], accountIDForSeedPhrase(kSeed));
    EXPECT_EQ(body["loginTokenHex"], accountLoginTokenHexForSeedPhrase(kSeed));
    EXPECT_TRUE(isWellFormedAccountDeviceID(body["deviceID"].get<std::string>()));
    EXPECT_EQ(body["walletAddress"], "addr:0123");
    EXPECT_EQ(body["walletConfirmedBalanceHastings"], "42");
    EXPECT_EQ(body["monthlyCostText"], "$0.00");
    // Both the identifier and the task must be gone after a report, since a leftover would look
    // like one still in flight.
    EXPECT_EQ(activity().activeAccountTelemetryHeartbeatID(), std::nullopt);
    EXPECT_FALSE(activity().hasActiveAccountTelemetryTask());

    // 299 s later nothing is due; at 300 s the next one goes.
    clock->advance(299s);
    status().scheduleAccountStatusHeartbeatIfDue();
    EXPECT_FALSE(activity().isSendingAccountTelemetry());
    clock->advance(1s);
    runHeartbeatToItsEnd();
    EXPECT_EQ(sent(kStatus).size(), 2u);

    // Nothing starts without a wallet address, while the policy holds transfers back, or during a
    // replacement of the daemon's state.
    clock->advance(300s);
    // Each obstacle is removed before the next is set up, so every check fails for one reason
    // only. The replacement comes last because it is not ended again in this test.
    service->updateLiveState([](RenterdLiveState& s) { s.walletAddress.reset(); });
    status().scheduleAccountStatusHeartbeatIfDue();
    EXPECT_FALSE(activity().isSendingAccountTelemetry());
    service->updateLiveState([](RenterdLiveState& s) { s.walletAddress = "addr:0123"; });
    internet.policy = TessellariumInternetUsagePolicy::paused;
    status().scheduleAccountStatusHeartbeatIfDue();
    EXPECT_FALSE(activity().isSendingAccountTelemetry());
    internet.policy = TessellariumInternetUsagePolicy::automatic;
    service->supervisor().beginRenterdStateReplacement();
    status().scheduleAccountStatusHeartbeatIfDue();
    EXPECT_FALSE(activity().isSendingAccountTelemetry());
    // Still two after three refused attempts: nothing was sent, and nothing was queued for later
    // either.
    EXPECT_EQ(sent(kStatus).size(), 2u);
}

TEST_F(AccountFlows, FailedReportsReachTheAccountStateAndARetryableOneComesBackSooner)
{
    // Three attempts, 0.4 s and 0.8 s apart, then a transport interruption: due again 30 s later.
    answers[kStatus] = {{503, "busy"}};
    // Taken from the same clock the service uses, so the pauses between attempts, 400 + 800 = 1200
    // ms, show up in the difference.
    const auto started = tess::now();
    runHeartbeatToItsEnd();
    EXPECT_EQ(sent(kStatus).size(), 3u);
    EXPECT_GE(tess::now() - started, 1200ms);
    auto state = service->liveState.get().accountState;
    // A passing fault reads as reconnecting, whereas the refusal further down reads as check. The
    // server's word "busy" is not shown; a general text with the status code takes its place.
    EXPECT_EQ(state.serviceStatus, "reconnecting");
    EXPECT_EQ(state.accountServiceErrorDescription,
              "The Tessellarium account service is temporarily unavailable (HTTP 503).");
    // 29 s is one second short of the early retry, and the further second below completes the 30.
    // After a success the wait would have been 300 s.
    clock->advance(29s);
    status().scheduleAccountStatusHeartbeatIfDue();
    EXPECT_FALSE(activity().isSendingAccountTelemetry());

    // A refusal is not retried and reads as an account failure; one not accepted says so.
    answers[kStatus] = {{403, "This device is not registered."}};
    clock->advance(1s);
    runHeartbeatToItsEnd();
    // Three attempts before plus exactly one now, so the 403 was not tried again.
    EXPECT_EQ(sent(kStatus).size(), 4u);
    state = service->liveState.get().accountState;
    EXPECT_EQ(state.serviceStatus, "check");
    EXPECT_EQ(state.accountServiceErrorDescription, "This device is not registered.");

    answers[kStatus] = {{200, R"({"updated":false})"}};
    // The reply is a 200, so the transport worked, but updated is false and that alone makes it a
    // failure. A direct refresh throws to its caller.
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(status().refreshAccountState()); }),
              "The Tessellarium account did not accept the current status.");
}

TEST_F(AccountFlows, AnAcceptedReportBringsTheServicesStatusAndPriceAndEndsAFailure)
{
    answers[kStatus] = {{403, "This device is not registered."}};
    runHeartbeatToItsEnd();
    // Establishes that a failure is on record, so that its disappearance after the next report
    // means something.
    ASSERT_EQ(service->liveState.get().accountState.serviceStatus, "check");

    // The next accepted report reads as the service says, with its quote: the cost is no longer an
    // estimate once something is protected.
    answers[kStatus] = {{200, R"({"updated":true,"serviceStatus":"active","usdPrice":)"
                              R"({"customerNanoUSDPerTP":"1000000000","observedAt":"2025-06-15T14:40:00Z"}})"}};
    // After a refusal the ordinary five minutes apply, not the 30 s of a passing fault.
    clock->advance(300s);
    runHeartbeatToItsEnd();
    auto state = service->liveState.get().accountState;
    EXPECT_EQ(state.serviceStatus, "active");
    // Success must clear the old error text as well; otherwise the state would read as active
    // while still showing a reason for failure.
    EXPECT_EQ(state.accountServiceErrorDescription, std::nullopt);
    ASSERT_TRUE(state.lastVerifiedUSDPrice);
    EXPECT_EQ(state.lastVerifiedUSDPrice->customerNanoUSDPerTP, kOneDollarPerTP);
    // A quote alone yields no cost. These figures supply one: 0.005 TP a month with the capacity
    // known exactly.
    service->updateLiveState([](RenterdLiveState& s) {
        s.networkStorageBytesUsed = 3000;
        s.networkContractCapacityBytes = 3000;
        s.isNetworkContractCapacityExact = true;
        s.networkMonthlyPaidCapacityStorageCostHastings = "5000000000000000000000";
    });
    // The current time is taken as 60 s after the quote's own, so the price counts as fresh
    // whatever the clocks say.
    const auto snapshot = makeAccountUsageSnapshot(service->liveState.get(), {1, 5000, 0, {}},
                                                   TessellariumRedundancyPreset::maximum,
                                                   state.lastVerifiedUSDPrice->observedAt + 60s);
    EXPECT_EQ(snapshot.customerPriceNanoUSDPerTP, kOneDollarPerTP);
    EXPECT_NE(snapshot.monthlyCostText, "Estimating");

    // A bug report carries the status now in force; a reply naming none reads as signed in.
    constexpr const char* kReport = "/api/app-bug-reports/";
    answers[kReport] = {{200, R"({"accepted":true,"reportID":"r-1","deliveryStatus":"sent"})"}};
    test::runSync(status().submitBugReport("", "d", ""));
    EXPECT_EQ(nlohmann::json::parse(sent(kReport).back().body)["report"]["accountDetails"]["serviceStatus"], "active");
    answers[kStatus] = {{200, R"({"updated":true})"}};
    test::runSync(status().refreshAccountState());
    state = service->liveState.get().accountState;
    // The earlier "active" is not carried over: the status comes from each reply, whereas the
    // price stays until a new quote replaces it.
    EXPECT_EQ(state.serviceStatus, "signed in");
    EXPECT_TRUE(state.lastVerifiedUSDPrice) << "a reply without a quote keeps the last one";
}

// A report names this seed's account and this computer in the account state before it is sent; a state
// that belongs to another account refuses it, and nothing is reported until the local state is replaced.
TEST_F(AccountFlows, AReportNamesTheSeedsAccountAndAnotherAccountsStateRefusesIt)
{
    answers[kStatus] = {{200, R"({"updated":true})"}};
    runHeartbeatToItsEnd();
    ASSERT_EQ(sent(kStatus).size(), 1u);
    const auto body = nlohmann::json::parse(sent(kStatus).front().body);
    auto state = service->liveState.get().accountState;
    ASSERT_TRUE(state.identity);
    EXPECT_EQ(state.identity->accountID, accountIDForSeedPhrase(kSeed));
    // The identity kept in the account state must be the very one sent, so the service and the
    // local record speak of the same device.
    EXPECT_EQ(state.identity->deviceID, body["deviceID"].get<std::string>());
    EXPECT_EQ(state.serviceStatus, "signed in");

    // The replacement comes first so that the state can take on another account's identity; this
    // sets up a state that does not belong to the stored seed.
    service->liveStateRefresher().applyAccountStateUpdate(TessellariumAccountStateUpdate::databaseReplacement());
    service->liveStateRefresher().applyAccountStateUpdate(
        TessellariumAccountStateUpdate::identityUpdate({std::string(64, 'a'), "another-device"}));
    clock->advance(300s);
    runHeartbeatToItsEnd();
    // Still one request: the mismatch is found before anything is sent, so the foreign account's
    // state never reaches the service.
    EXPECT_EQ(sent(kStatus).size(), 1u);
    state = service->liveState.get().accountState;
    // The refused report must not overwrite the identity it found, or the next heartbeat would
    // pass as if the accounts matched.
    EXPECT_EQ(state.identity->accountID, std::string(64, 'a'));
    EXPECT_EQ(state.serviceStatus, "check");
    EXPECT_EQ(state.accountServiceErrorDescription,
              "A different Tessellarium account requires an explicit local database replacement.");

    service->liveStateRefresher().applyAccountStateUpdate(TessellariumAccountStateUpdate::databaseReplacement());
    clock->advance(300s);
    runHeartbeatToItsEnd();
    EXPECT_EQ(sent(kStatus).size(), 2u);
    // With the local state replaced, the next report enters the seed's own account again.
    EXPECT_EQ(service->liveState.get().accountState.identity->accountID, accountIDForSeedPhrase(kSeed));
}

TEST_F(AccountFlows, WithoutAnAccountServiceTheAccountIsNotSignedInAndNoIdentityIsMade)
{
    // Having no address is an ordinary state and not a fault: the status says not signed in and no
    // error text is set. The malformed address further down does set one.
    settings.values.erase(TessellariumAccountService::kBaseAddressSettingsKey);
    status().scheduleAccountStatusHeartbeatIfDue();
    EXPECT_FALSE(activity().isSendingAccountTelemetry());
    auto state = service->liveState.get().accountState;
    EXPECT_EQ(state.serviceStatus, "not signed in");
    EXPECT_EQ(state.accountServiceErrorDescription, std::nullopt);

    // "Manage account" fails before it makes a device identity for a request that goes nowhere.
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(status().startAccountLogin()); }),
              "Sign in to your Tessellarium account first: no account service is set up.");
    KeychainMatch match;
    // Looks for the current identity item directly in the keychain, since asking the store would
    // create the very item that must be absent.
    EXPECT_EQ(SecItemCopyMatching(keychainItemQuery(kAccountDeviceKeychainService, kAccountDeviceIdentityAccount),
                                  &match),
              errSecItemNotFound);

    // An address of the wrong form is the person's to mend: it reads as a failure with its reason.
    settings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                     plist::Value(std::string("http://accounts.example")));
    status().scheduleAccountStatusHeartbeatIfDue();
    state = service->liveState.get().accountState;
    EXPECT_EQ(state.serviceStatus, "check");
    EXPECT_EQ(state.accountServiceErrorDescription,
              "The Tessellarium account service address must be an https address.");
    // Covers the whole test: neither the heartbeats nor the login start contacted the server.
    EXPECT_TRUE(accountService.received().empty());
}

TEST_F(AccountFlows, AReportInFlightIsSharedAndAResetAbandonsIt)
{
    answers[kStatus] = {{200, R"({"updated":true})"}};
    bool firstDone = false, secondDone = false;
    // Both tasks are started before the event loop is driven, so the second asks while the first
    // report is still unanswered.
    auto first = startTask([&](std::stop_token) -> QCoro::Task<void> {
        auto refreshing = status().refreshAccountState();
        co_await refreshing;
        firstDone = true;
    });
    auto second = startTask([&](std::stop_token) -> QCoro::Task<void> {
        auto refreshing = status().refreshAccountState();
        co_await refreshing;
        secondDone = true;
    });
    test::driveEventLoopUntil([&] { return firstDone && secondDone; });
    EXPECT_EQ(sent(kStatus).size(), 1u) << "the second caller waits for the report in flight";

    // A reset while a report waits for its answer cancels it: its caller hears of no outcome.
    std::vector<std::shared_ptr<test::ScriptedHttpServer::Connection>> held;
    // Keeping the connection without responding leaves the report waiting for as long as the test
    // needs.
    accountService.setHandler([&](const auto&, const auto& connection) { held.push_back(connection); });
    std::exception_ptr failure;
    bool ended = false;
    auto waiting = startTask([&](std::stop_token) -> QCoro::Task<void> {
        // The exception is carried out of the task and checked once the task has ended. Setting
        // ended after the handler lets the wait finish whether the refresh fails or not.
        try {
            auto refreshing = status().refreshAccountState();
            co_await refreshing;
        } catch (...) {
            failure = std::current_exception();
        }
        ended = true;
    });
    // The reset has to wait until the request has arrived; an earlier one would not show what
    // happens to a report in flight.
    test::driveEventLoopUntil([&] { return !held.empty(); });
    status().resetAccountTelemetryState();
    test::driveEventLoopUntil([&] { return ended; });
    ASSERT_TRUE(failure);
    // The abandoned caller gets an error that reads as a cancellation, so it can be told apart
    // from a failed report.
    EXPECT_TRUE(isCancellationLikeError(failure));
    EXPECT_FALSE(activity().hasActiveAccountTelemetryTask());
    // One reset moves the generation to 1; the two finished refreshes before it did not change it.
    EXPECT_EQ(activity().accountStateGeneration(), 1u);
}

TEST_F(AccountFlows, TheLoginStartsOnlyWhenTheWebsiteEchoesTheStatusSent)
{
    constexpr const char* kLogin = "/api/app-login/start/";
    // The reply repeats what was sent: version 1, no protected bytes and a cost of $0.00. This
    // match is what lets the login page be used.
    answers[kLogin] = {{200, R"({"loginURL":"https://accounts.example/l/1","acceptedStatusVersion":1,)"
                             R"("acceptedProtectedBytes":"0","acceptedMonthlyCostText":"$0.00",)"
                             R"("accountStateUpdatedAt":"2026-12-19T07:00:00Z"})"}};
    EXPECT_EQ(test::runSync(status().startAccountLogin()), "https://accounts.example/l/1");
    // Only an https page of a named host is handed to the browser, whatever else parses as an address.
    for (const char* address : {"https:///l/1", "https:l/1"}) {
        // The first address has an empty host and the second none at all. Version, bytes and cost
        // match what was sent, so the echo is not what fails here.
        answers[kLogin] = {{200, std::string(R"({"loginURL":")") + address +
                                     R"(","acceptedStatusVersion":1,"acceptedProtectedBytes":"0",)"
                                     R"("acceptedMonthlyCostText":"$0.00","accountStateUpdatedAt":"now"})"}};
        EXPECT_NE(test::failureTextOf([&] { test::runSync(status().startAccountLogin()); }), "no failure")
            << address;
    }
    // The first reply differs in the cost and the second in the version. The third differs in the
    // bytes and also has an empty update time. All three end in the same message.
    for (const std::string& reply :
         {std::string(
              R"({"loginURL":"https://a.example/l","acceptedStatusVersion":1,"acceptedProtectedBytes":"0",)"
              R"("acceptedMonthlyCostText":"$1.00","accountStateUpdatedAt":"now"})"),
          std::string(
              R"({"loginURL":"https://a.example/l","acceptedStatusVersion":2,"acceptedProtectedBytes":"0",)"
              R"("acceptedMonthlyCostText":"$0.00","accountStateUpdatedAt":"now"})"),
          std::string(
              R"({"loginURL":"https://a.example/l","acceptedStatusVersion":1,"acceptedProtectedBytes":"7",)"
              R"("acceptedMonthlyCostText":"$0.00","accountStateUpdatedAt":""})")}) {
        answers[kLogin] = {{200, reply}};
        EXPECT_EQ(test::failureTextOf([&] { test::runSync(status().startAccountLogin()); }),
                  "The account website did not confirm the current protected-data status. Please try again.")
            << reply;
    }

    freeze = true;
    // The last scripted reply would give the message about the unconfirmed status, so this
    // different text shows that the freeze is what stops the login.
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(status().startAccountLogin()); }),
              "Fresh Installation owner freeze failed. Manage account is unavailable while the exact Fresh "
              "Installation transaction preserves owner state.");
}

TEST_F(AccountFlows, FeedbackAndBugReportsCarryTrimmedTextsAndTheAccountDetails)
{
    constexpr const char* kFeedback = "/api/app-feedback/";
    constexpr const char* kReport = "/api/app-bug-reports/";
    answers[kFeedback] = {{200, R"({"accepted":true,"feedbackID":"f-1","deliveryStatus":"queued"})"}};
    const auto feedback = test::runSync(status().submitFeedback("  me@example.com \n", "\n Thanks! \n"));
    EXPECT_EQ(feedback.deliveryStatus, "queued");
    auto body = nlohmann::json::parse(sent(kFeedback).back().body);
    // Compares the whole object, so a further field in the feedback would fail the test too.
    EXPECT_EQ(body["feedback"], (nlohmann::json{{"email", "me@example.com"}, {"message", "Thanks!"}}));
    EXPECT_FALSE(body.contains("report"));

    answers[kReport] = {{200, R"({"accepted":true,"reportID":"r-1","deliveryStatus":"sent"})"}};
    // An email of blanks is trimmed to nothing and still accepted. The description is trimmed as
    // well, but the log text keeps its blank lines exactly as given.
    test::runSync(status().submitBugReport("   ", " It broke. ", "\n\nline 1\n\n"));
    body = nlohmann::json::parse(sent(kReport).back().body);
    // A reference into body, so body must not be assigned again while report is in use.
    const auto& report = body["report"];
    EXPECT_EQ(report["email"], "");
    EXPECT_EQ(report["description"], "It broke.");
    EXPECT_EQ(report["diagnosticLogText"], "\n\nline 1\n\n");
    EXPECT_EQ(report["diagnosticDisclosureAccepted"], true);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(report["accountDetails"]["appVersion"].get<std::string>().rfind("Version ", 0), 0u);
    EXPECT_EQ(report["accountDetails"]["monthlyCostText"], "$0.00");
    // No status report has run in this test, so the details carry the status that stands before
    // the first answer.
    EXPECT_EQ(report["accountDetails"]["serviceStatus"], "checking");
    EXPECT_FALSE(report["accountDetails"]["systemVersion"].get<std::string>().empty());

    answers[kFeedback] = {{200, R"({"accepted":false,"feedbackID":"f-2","deliveryStatus":"sent"})"}};
    // As with the status report, a 200 reply is not enough: accepted must be true, whatever the
    // delivery status says.
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(status().submitFeedback("a@b.c", "m")); }),
              "The feedback was not accepted.");
    answers[kReport] = {{200, R"({"accepted":false,"reportID":"r-2","deliveryStatus":"sent"})"}};
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(status().submitBugReport("a@b.c", "d", "")); }),
              "The bug report was not accepted.");

    // Feedback waits, as every transfer does, while the internet policy is paused.
    internet.policy = TessellariumInternetUsagePolicy::paused;
    // The count is taken while earlier requests are already on record, so an unchanged number
    // means the paused submission never reached the server.
    const auto before = accountService.received().size();
    EXPECT_NE(test::failureTextOf([&] {
                  test::runSync(status().submitFeedback("a@b.c", "m"));
              }).find("Feedback is waiting: "),
              std::string::npos);
    EXPECT_EQ(accountService.received().size(), before);
}

TEST_F(AccountFlows, TheWalletStateIsAwaitedForFifteenSecondsAtMost)
{
    // Undoes what SetUp prepared; with the wallet loaded there would be nothing to wait for.
    service->updateLiveState([](RenterdLiveState& s) { s.hasLoadedWalletState = false; });
    // Under the freeze no refresh is asked of the daemon; the wait only looks again every 200 ms.
    freeze = true;
    const auto started = tess::now();
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(status().awaitLocalAccountBalance()); }),
              "Ziz3 Oreve is still loading the local account balance. Please try again shortly.");
    // At one look every 200 ms, 15 s allow 75 looks. The upper bound leaves room for the last step
    // but would catch a wait that starts over.
    EXPECT_GE(tess::now() - started, 15s);
    EXPECT_LT(tess::now() - started, 16s);
}

} // namespace
