#include "renterd/account/TessellariumAccountService.h"

#include "core/BackupEngineError.h"
#include "platform/HttpSession.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/Failures.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/ScriptedHttpServer.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace tess;

namespace {

const std::string kAccountSeedPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";

struct AccountServiceFlows : ::testing::Test {
    test::ScriptedHttpServer server;
    test::MemorySettings settings;
    std::vector<std::string> log;
    bool transfersHeldBack = false;
    std::unique_ptr<TessellariumAccountService> service;
    // The next answer of the scripted account service.
    int status = 200;
    std::string answer;

    void SetUp() override
    {
        server.setHandler([this](const test::ScriptedHttpServer::Received&,
                                 const std::shared_ptr<test::ScriptedHttpServer::Connection>& connection) {
            connection->respond(status, answer, {{"Content-Type", "application/json"}});
        });
        settings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                         plist::Value(server.url("")));
        TessellariumAccountService::Collaborators c;
        c.makeAccountServiceRequest = [] {
            TessellariumAccountLoginStartRequest request;
            request.accountID = accountIDForSeedPhrase(kAccountSeedPhrase);
            request.loginTokenHex = accountLoginTokenHexForSeedPhrase(kAccountSeedPhrase);
            request.deviceID = "device-1";
            request.timestamp = 1700000000.5;
            return request;
        };
        c.ensureTransfersAllowed = [this](const std::string& operationName) {
            if (transfersHeldBack)
                throw BackupEngineError::stageFailed(
                    "Internet usage", operationName + " is waiting: You paused all Tessellarium network transfers.");
        };
        c.log = [this](const std::string& message) { log.push_back(message); };
        service = std::make_unique<TessellariumAccountService>(
            settings, std::make_shared<http::Session>(http::SessionConfiguration{}), std::move(c));
    }

    nlohmann::json lastBody() const { return nlohmann::json::parse(server.received().back().body); }
};

TEST(TessellariumAccountIdentity, TheTokenAndTheAccountIDComeFromTheTrimmedSeedUnderLabelsOfTheirOwn)
{
    const auto token = accountLoginTokenHexForSeedPhrase(kAccountSeedPhrase);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(accountLoginTokenHexForSeedPhrase(kAccountSeedPhrase + "\n"), token);
    EXPECT_NE(accountIDForSeedPhrase(kAccountSeedPhrase), token);
    EXPECT_NE(accountLoginTokenHexForSeedPhrase("other words"), token);
}

TEST(TessellariumAccountIdentity, TheServiceAddressMustBeHttpsOrThisMachine)
{
    struct Case {
        const char* address;
        std::optional<std::string> base; // none: no service; "refused": refused
    };
    for (const Case& c : {Case{"", std::nullopt}, Case{"  ", std::nullopt},
                          Case{"https://accounts.example/", "https://accounts.example"},
                          Case{"http://127.0.0.1:8443", "http://127.0.0.1:8443"},
                          Case{"http://accounts.example", "refused"}, Case{"ftp://127.0.0.1", "refused"},
                          Case{"https://user:secret@accounts.example", "refused"},
                          Case{"http://localhost.example.com", "refused"}}) {
        test::MemorySettings settings;
        settings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                         plist::Value(std::string(c.address)));
        std::optional<std::string> base;
        try {
            base = accountServiceBaseAddress(settings);
        } catch (const RenterdServiceError&) {
            base = "refused";
        }
        EXPECT_EQ(base, c.base) << c.address;
    }
}

TEST(TessellariumAccountStatusReply, TheServiceStatusAndAQuoteThatReadsAsAmountsAreTaken)
{
    const auto received = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
    const auto dated = std::chrono::system_clock::time_point(std::chrono::seconds(1'749'999'940));
    struct Case {
        const char* body;
        bool updated;
        std::optional<std::string> status;
        std::optional<TessellariumAccountUSDPrice> price;
    };
    const Case cases[] = {
        {R"({"updated":true})", true, std::nullopt, std::nullopt},
        {R"({"updated":false,"serviceStatus":"  "})", false, std::nullopt, std::nullopt},
        {R"({"updated":true,"serviceStatus":" active\n","usdPrice":{"marketNanoUSDPerTP":"0800",)"
         R"("customerNanoUSDPerTP":"1000","markupBPS":2500,"observedAt":"2025-06-15T15:05:40Z","source":"desk"}})",
         true, "active", TessellariumAccountUSDPrice{"800", "1000", 2500, dated, "desk"}},
        // Without a date the quote is as old as the reply; without a market price it is the customer's.
        {R"({"updated":true,"usdPrice":{"customerNanoUSDPerTP":"7"}})", true, std::nullopt,
         TessellariumAccountUSDPrice{"7", "7", 0, received, "Tessellarium account service"}},
        // A quote that is no amount, or dated in a form of its own, is left out: never guessed.
        {R"({"updated":true,"usdPrice":{"customerNanoUSDPerTP":"1.5"}})", true, std::nullopt, std::nullopt},
        {R"({"updated":true,"usdPrice":{"customerNanoUSDPerTP":7}})", true, std::nullopt, std::nullopt},
        {R"({"updated":true,"usdPrice":{"customerNanoUSDPerTP":"7","observedAt":"yesterday"}})", true,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = decodeAccountStatusReply(c.body, received);
        EXPECT_EQ(reply.updated, c.updated);
        EXPECT_EQ(reply.serviceStatus, c.status);
        EXPECT_EQ(reply.usdPrice, c.price);
    }
    EXPECT_THROW(decodeAccountStatusReply(R"({"serviceStatus":"active"})", received), RenterdServiceError);
}

TEST(TessellariumAccountPage, OnlyAnHttpsPageOfANamedHostIsOpened)
{
    struct Case {
        const char* address;
        bool openable;
    };
    for (const Case& c : {Case{"https://accounts.example/l/1?t=2", true}, Case{"http://accounts.example/l", false},
                          Case{"https:///l/1", false}, Case{"https:l/1", false}, Case{"file:///etc/passwd", false},
                          Case{"javascript:alert(1)", false}, Case{"https://user:pw@accounts.example/l", false},
                          Case{"", false}})
        EXPECT_EQ(isOpenableAccountPageAddress(c.address), c.openable) << c.address;
}

TEST_F(AccountServiceFlows, EachCallSendsTheOneBodyAndReadsItsReply)
{
    answer = R"({"loginURL":"https://accounts.example/login/abc","acceptedStatusVersion":1,"acceptedProtectedBytes":"0",
                 "acceptedMonthlyCostText":"$0.00","accountStateUpdatedAt":"2026-12-18T06:00:00Z","extra":true})";
    const auto login = test::runSync(service->startLogin());
    EXPECT_EQ(login.loginURL, "https://accounts.example/login/abc");
    const auto request = server.received().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/app-login/start/");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(request.header("Authorization").empty());
    auto body = lastBody();
    EXPECT_EQ(body["deviceIdentityVersion"], 2);
    EXPECT_EQ(body["loginTokenHex"], accountLoginTokenHexForSeedPhrase(kAccountSeedPhrase));
    EXPECT_EQ(body["redundancyText"], "3x Maximum");
    for (const char* absent : {"walletAddress", "report", "feedback"})
        EXPECT_FALSE(body.contains(absent)) << absent;

    answer = R"({"updated":true})";
    EXPECT_TRUE(test::runSync(service->reportAccountStatus()).updated);
    EXPECT_EQ(server.received().back().target, "/api/app-account/telemetry/");

    answer = R"({"accepted":true,"feedbackID":"f-1","deliveryStatus":"sent"})";
    const auto feedback = test::runSync(service->submitFeedback({"me@example.com", "Thanks"}));
    EXPECT_EQ(feedback, (TessellariumSubmissionResult{true, "f-1", "sent"}));
    EXPECT_EQ(lastBody()["feedback"]["message"], "Thanks");

    answer = R"({"accepted":true,"reportID":"r-1","deliveryStatus":"queued"})";
    const auto report = test::runSync(service->submitBugReport({"me@example.com", "Broken", "log", {}}));
    EXPECT_EQ(report.id, "r-1");
    EXPECT_EQ(lastBody()["report"]["diagnosticDisclosureAccepted"], true);

    // A login reply without the service's update time does not decode.
    answer = R"({"loginURL":"https://accounts.example/l","acceptedStatusVersion":1,"acceptedProtectedBytes":"0",
                 "acceptedMonthlyCostText":"$0.00"})";
    EXPECT_THROW(test::runSync(service->startLogin()), RenterdServiceError);
}

TEST_F(AccountServiceFlows, FailuresAreClassifiedAndNeverCarryTheLoginToken)
{
    const auto token = accountLoginTokenHexForSeedPhrase(kAccountSeedPhrase);
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::function<void(TessellariumAccountService&)> call;
        bool retryable;
        std::string message;
    };
    const auto status = [](TessellariumAccountService& s) { test::runSync(s.reportAccountStatus()); };
    const auto login = [](TessellariumAccountService& s) { test::runSync(s.startLogin()); };
    const auto feedback = [](TessellariumAccountService& s) { test::runSync(s.submitFeedback({"a@b.c", "m"})); };
    const Case cases[] = {
        {"status 503", 503, "busy", status, true, "The Tessellarium account service is temporarily unavailable (HTTP 503)."},
        {"login 503", 503, "busy", login, false, "busy"},
        {"feedback 404, not UTF-8", 404, std::string("\xff\xfe", 2), feedback, false, "Feedback returned HTTP 404."},
        {"blank body", 400, "  \n", login, false, "Tessellarium account management is unavailable."},
        {"an echoed token", 400, "bad token " + token, login, false, "bad token [login token]"},
    };
    for (const auto& c : cases) {
        this->status = c.status;
        answer = c.body;
        std::exception_ptr error;
        try {
            c.call(*service);
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(isRetryableAccountServiceError(error), c.retryable) << c.name;
        EXPECT_EQ(test::failureTextOf([&] { std::rethrow_exception(error); }), c.message) << c.name;
    }
    for (const auto& line : log)
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_FALSE(log.empty());
}

TEST_F(AccountServiceFlows, NothingIsSentWithoutAServiceOrWhileThePolicyHoldsTransfersBack)
{
    transfersHeldBack = true;
    EXPECT_EQ(test::failureTextOf([&] {
                  test::runSync(service->submitFeedback({"a@b.c", "m"}));
              }),
              "Internet usage failed. Feedback is waiting: You paused all Tessellarium network transfers.");
    EXPECT_EQ(test::failureTextOf([&] {
                  test::runSync(service->submitBugReport({"a@b.c", "d", "log", {}}));
              }),
              "Internet usage failed. Bug report is waiting: You paused all Tessellarium network transfers.");
    transfersHeldBack = false;

    settings.values.erase(TessellariumAccountService::kBaseAddressSettingsKey);
    EXPECT_EQ(accountServiceBaseAddress(settings), std::nullopt);
    EXPECT_THROW(test::runSync(service->reportAccountStatus()), RenterdServiceError);
    EXPECT_TRUE(server.received().empty());
}

} // namespace
