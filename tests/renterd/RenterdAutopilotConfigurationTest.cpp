/*
 * Checks how the service changes a daemon's upload settings and autopilot document, against a
 * scripted HTTP server. A call on policy() or seedRecovery() sends requests that the handler in
 * `answer` serves, and an accepted PUT becomes the document later GETs return. The tests then
 * compare the recorded requests, the live state and the log. Attempt dates, live state and request
 * counts carry over between calls within a test, so the order of calls and the clock steps between
 * them matter.
 */
#include "core/runtime/TaskHandle.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd/RenterdConfigurationPolicyFixture.h"
#include "tests/renterd/RenterdErrorProbes.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tess;
using namespace std::chrono_literals;
using test::ConfigurationPolicyFixture;
using test::kAutopilotRoute;
using test::kUploadRoute;
using test::kWakeRoute;
using Preset = TessellariumRedundancyPreset;

namespace {

constexpr const char* kDefaultsLine = "Applying renterd contract defaults and forming contracts.";

// Compared after parsing, so the order of its members does not matter.
const char* const kContractDefaultsJSON =
    R"({"amount":30,"period":13104,"renewWindow":4032,"download":64000000000,"upload":128000000000,)"
    R"("storage":256000000000,"prune":false})";

// A daemon that keeps its autopilot document as the last PUT sent it, answers the upload-settings
// update, and has no contracts, so host-price safety waits.
struct AutopilotConfiguration : ConfigurationPolicyFixture {
    // What a GET returns unless `confirmedDocument` is set. applyDefaults() does not take its
    // input from here: it hands the policy its own bytes.
    std::string document = R"({"enabled":false})";
    // With a status other than 200 the PUT is still recorded as a request but leaves `document` as
    // it was.
    Answer putAnswer{200, ""};
    Answer uploadAnswer{200, ""};
    // The raw reply body, so a test can put text here that does not parse and make the host-price
    // check fail.
    std::string contracts = "[]";
    // When set, GETs return this even after an accepted PUT, which imitates a daemon that does not
    // take the change over.
    std::optional<std::string> confirmedDocument;

    void SetUp() override
    {
        // The base has to come first, since the lines below use the service it sets up.
        ConfigurationPolicyFixture::SetUp();
        answer = [this](const test::ScriptedHttpServer::Received& r) -> Answer {
            if (r.target == kAutopilotRoute && r.method == "GET")
                return {200, confirmedDocument.value_or(document)};
            if (r.target == kAutopilotRoute && r.method == "PUT") {
                if (putAnswer.status == 200)
                    document = r.body;
                return putAnswer;
            }
            if (r.target == kUploadRoute && r.method == "PUT")
                return uploadAnswer;
            if (r.target == kWakeRoute)
                return {200, R"({"triggered":true})"};
            // The whole target is compared, query included; a request with another filter would
            // fall through to the 404.
            if (r.target == "/api/bus/contracts?filtermode=active")
                return {200, contracts};
            return {404, "not found"};
        };
        // Without a responsive API the policy stands aside, and tests expecting a PUT would see
        // none.
        service->updateLiveState([](RenterdLiveState& state) {
            state.isProcessRunning = true;
            state.isApiResponsive = true;
        });
    }
    void applyDefaults(const std::string& bytes)
    {
        test::runSync(policy().applyAutopilotContractDefaults(bytes, configuration, apiPassword));
    }
    // Counts from the start of the test, so later expectations are running totals or differences
    // between two counts.
    std::size_t sent(const char* method, const char* route) const { return requestsTo(method, route).size(); }
    const RenterdLiveState& state() const { return service->liveState.get(); }
};

} // namespace

// ---- Protection settings ----

TEST_F(AutopilotConfiguration, ProtectionSettingsAreSentOnlyWhenTheyDifferAndAtMostOnceAMinute)
{
    // Matching: nothing is sent and the attempt date does not move.
    test::runSync(policy().applyProtectionSettings(true, 10, 15, configuration, apiPassword));
    // The arguments are what the daemon has now: packing on, 10 of 15 shards. That matches the
    // preset in force at the start, so there is nothing to send.
    EXPECT_EQ(sent("PUT", kUploadRoute), 0u);
    // A match does not use up the minute, which is why the changed preset can be sent right after
    // it with no clock step.
    EXPECT_EQ(policy().lastAutomaticUploadSettingsAttemptDate(), RenterdConfigurationPolicy::Time{});

    // This preset wants 10 of 20 shards, so the same 10 of 15 now differs.
    store->selectedPreset.set(Preset::balanced);
    test::runSync(policy().applyProtectionSettings(true, 10, 15, configuration, apiPassword));
    ASSERT_EQ(sent("PUT", kUploadRoute), 1u);
    EXPECT_EQ(Json::parse(requestsTo("PUT", kUploadRoute)[0].body),
              Json::parse(R"({"packing":{"enabled":true,"slabBufferMaxSizeSoft":4294967296},)"
                          R"("redundancy":{"minShards":10,"totalShards":20}})"));
    EXPECT_EQ(state().currentOperationDescription, "Applying Ziz3 Oreve protection settings.");

    // Within the minute the old shape sends nothing; after it, packing off is switched on.
    clock->advance(59s);
    // The shape still differs at 59 s, so only the time limit can be holding the request back.
    test::runSync(policy().applyProtectionSettings(true, 10, 15, configuration, apiPassword));
    EXPECT_EQ(sent("PUT", kUploadRoute), 1u);
    clock->advance(1s);
    // One second later the minute is over. The shape 10 of 20 now matches, which leaves packing as
    // the sole reason for the second PUT.
    test::runSync(policy().applyProtectionSettings(false, 10, 20, configuration, apiPassword));
    EXPECT_EQ(sent("PUT", kUploadRoute), 2u);
}

TEST_F(AutopilotConfiguration, ProtectionSettingsStandAsideForASessionASuspensionOrADaemonNotUp)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"durable session", [this] { service->updateLiveState([](auto& s) { s.isUsingDurableBackupUploadMode = true; }); }},
        {"suspension", [this] { suspended = true; }},
        {"api down", [this] { service->updateLiveState([](auto& s) { s.isApiResponsive = false; }); }},
        {"start suppressed", [this] { service->supervisor().setAutomaticStartSuppressed(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Packing is passed as off, which by itself would call for a PUT, so a count of zero is
        // down to the arranged condition.
        test::runSync(policy().applyProtectionSettings(false, 10, 15, configuration, apiPassword));
        EXPECT_EQ(sent("PUT", kUploadRoute), 0u);
        // Undoes every arrangement, whichever case made it, so that each condition is tested
        // alone.
        suspended = false;
        service->supervisor().setAutomaticStartSuppressed(false);
        service->updateLiveState([](auto& s) {
            s.isUsingDurableBackupUploadMode = false;
            s.isApiResponsive = true;
        });
    }
}

TEST_F(AutopilotConfiguration, AFailedUpdateIsRecordedOnlyWhileTheDaemonIsTheSame)
{
    uploadAnswer = {500, "timed out talking to the bus"};
    test::runSync(policy().applyProtectionSettings(false, 10, 15, configuration, apiPassword));
    ASSERT_TRUE(state().lastErrorDescription);
    // The daemon's reply is kept in the message, behind a prefix that says which update failed.
    EXPECT_EQ(*state().lastErrorDescription,
              std::string("Failed to apply renterd upload settings: ") +
                  RenterdServiceError::httpStatus(500, "timed out talking to the bus").what());

    // The daemon's state was replaced while the update was in flight: nothing is recorded.
    service->updateLiveState([](auto& s) { s.lastErrorDescription.reset(); });
    // Gets past the one-minute limit; otherwise the second call would send nothing and the missing
    // error would prove little.
    clock->advance(60s);
    // The old handler is copied into the capture, because `answer` itself is being replaced and
    // could not be called from within.
    answer = [this, previous = answer](const test::ScriptedHttpServer::Received& r) {
        if (r.target == kUploadRoute)
            ++service->liveStateDatabaseGeneration;
        return previous(r);
    };
    test::runSync(policy().applyProtectionSettings(false, 10, 15, configuration, apiPassword));
    // The request did go out and did fail, so the empty error field comes from discarding a stale
    // result.
    EXPECT_EQ(sent("PUT", kUploadRoute), 2u);
    EXPECT_FALSE(state().lastErrorDescription);
}

// ---- Contract defaults ----

TEST_F(AutopilotConfiguration, ADocumentWithoutDefaultsGetsThemAndTheAutopilotIsWoken)
{
    applyDefaults(R"({"enabled":false})");
    ASSERT_EQ(sent("PUT", kAutopilotRoute), 1u);
    const auto put = Json::parse(requestsTo("PUT", kAutopilotRoute)[0].body);
    // The defaults also switch the autopilot on: the document came in with false.
    EXPECT_EQ(put["enabled"], true);
    EXPECT_EQ(put["contracts"], Json::parse(kContractDefaultsJSON));
    EXPECT_TRUE(state().isAutopilotEnabled);
    EXPECT_FALSE(state().isContractPruningEnabled);
    EXPECT_EQ(state().currentOperationDescription, kDefaultsLine);
    // The new settings are followed by a single wake-up that asks for a forced scan.
    ASSERT_EQ(sent("POST", kWakeRoute), 1u);
    EXPECT_EQ(Json::parse(requestsTo("POST", kWakeRoute)[0].body), Json::parse(R"({"forceScan":true})"));
    // The evaluation ran (and waits: no contracts).
    EXPECT_EQ(state().hostPriceSafetyStatus, "Waiting for a wider healthy host set");
}

TEST_F(AutopilotConfiguration, UnknownKeysAndBigNumbersGoBackAsTheyWere)
{
    // Differs from the defaults in two places, a period of 13105 instead of 13104 and pruning on.
    // The other members test what an edit must leave alone.
    const std::string before =
        R"({"enabled":true,"future":{"big":123456789012345678901234567890,"ratio":0.250},)"
        R"("contracts":{"amount":30,"period":13105,"renewWindow":4032,"download":64000000000,)"
        R"("upload":128000000000,"storage":256000000000,"prune":true,"extra":"kept"},"hosts":{"maxDowntimeHours":336}})";
    applyDefaults(before);
    ASSERT_EQ(sent("PUT", kAutopilotRoute), 1u);
    // Compared as text, since parsing both sides could hide a loss: the 30-digit number and the
    // trailing zero of 0.250 would not survive a trip through a double. Members come back sorted
    // by name, and `extra` stays inside the contracts.
    EXPECT_EQ(requestsTo("PUT", kAutopilotRoute)[0].body,
              R"({"contracts":{"amount":30,"download":64000000000,"extra":"kept","period":13104,"prune":false,)"
              R"("renewWindow":4032,"storage":256000000000,"upload":128000000000},"enabled":true,)"
              R"("future":{"big":123456789012345678901234567890,"ratio":0.250},"hosts":{"maxDowntimeHours":336}})");
}

TEST_F(AutopilotConfiguration, ValuesThatReadAsTheDefaultsCostNoWrite)
{
    // Numbers are compared by value, not by spelling: "30" as a string, 4032.0 and "+64000000000"
    // equal 30, 4032 and 64000000000. Rewriting them would cost a PUT and a wake-up for no change.
    applyDefaults(R"({"enabled":true,"contracts":{"amount":"30","period":"13104","renewWindow":4032.0,)"
                  R"("download":"+64000000000","upload":128000000000,"storage":256000000000,"prune":false},"x":1})");
    EXPECT_EQ(sent("PUT", kAutopilotRoute), 0u);
    EXPECT_EQ(sent("POST", kWakeRoute), 0u);
    // The host-price check still runs when the document needs no write.
    EXPECT_EQ(requestsTo("GET", "/api/bus/contracts?filtermode=active").size(), 1u);
    // Within the minute nothing runs at all.
    applyDefaults(R"({"enabled":false})");
    // This document would need a write, yet the earlier pass has used up the minute although it
    // sent no PUT. The upload settings differ here: a match there leaves the attempt date alone.
    EXPECT_EQ(sent("PUT", kAutopilotRoute), 0u);
}

TEST_F(AutopilotConfiguration, ADatabaseClosedDuringARestartIsRetriedAtOnce)
{
    // The telling words sit inside a longer message and begin with a capital, and must still be
    // recognised.
    putAnswer = {500, "failed to update autopilot: sql: Database is closed"};
    applyDefaults(R"({"enabled":false})");
    // Logged as an action and kept out of the last error, because a closed database is expected
    // while the daemon restarts.
    EXPECT_EQ(logOf("renterd").back(),
              (test::LogEntry{"renterd", "action",
                              "Skipped renterd autopilot defaults during renterd restart; will retry after the "
                              "database reopens."}));
    EXPECT_FALSE(state().lastErrorDescription);
    applyDefaults(R"({"enabled":false})");
    // The clock has not moved, so the second PUT shows that this failure does not start the
    // one-minute wait.
    EXPECT_EQ(sent("PUT", kAutopilotRoute), 2u);
}

TEST_F(AutopilotConfiguration, ABodyThatIsNotJSONIsTheLastError)
{
    applyDefaults("<html>");
    ASSERT_TRUE(state().lastErrorDescription);
    // rfind() from position 0 tests for a prefix; what the parser adds after it is left open.
    EXPECT_EQ(state().lastErrorDescription->rfind("Failed to apply renterd autopilot defaults: ", 0), 0u);
    EXPECT_EQ(sent("PUT", kAutopilotRoute), 0u);
}

TEST_F(AutopilotConfiguration, AFailedEvaluationKeepsTheLimitsAndStillWakes)
{
    contracts = "not json";
    applyDefaults(R"({"enabled":false})");
    // The defaults were written before the check failed. The failure changes the status text but
    // does not hold back the wake-up.
    EXPECT_EQ(state().hostPriceSafetyStatus, "Evaluation unavailable; existing limits kept");
    EXPECT_EQ(logOf("renterd").front().message.rfind("Host-price safety evaluation kept the existing settings "
                                                     "because the read-only quality check failed: ",
                                                     0),
              0u);
    EXPECT_EQ(sent("POST", kWakeRoute), 1u);
}

// A recovery relaunches the daemon while the check is out: the pass is cancelled, and the check it cut
// short is no failure to report, nor a reason to wake the daemon that is going away.
TEST_F(AutopilotConfiguration, AnEvaluationCutShortByItsCancelledPassReportsNothing)
{
    std::stop_source pass;
    contracts = "not json";
    const auto plain = answer;
    answer = [&](const test::ScriptedHttpServer::Received& r) {
        if (r.target == "/api/bus/contracts?filtermode=active")
            pass.request_stop();
        return plain(r);
    };
    test::runSync(policy().applyAutopilotContractDefaults(R"({"enabled":false})", configuration, apiPassword,
                                                          pass.get_token()));
    for (const auto& entry : logOf("renterd"))
        EXPECT_EQ(entry.message.find("Host-price safety evaluation"), std::string::npos) << entry.message;
    EXPECT_NE(state().hostPriceSafetyStatus, "Evaluation unavailable; existing limits kept");
    // The same document and the same bad reply lead to one wake-up in the test before; the
    // cancellation makes the difference.
    EXPECT_EQ(sent("POST", kWakeRoute), 0u);
}

TEST_F(AutopilotConfiguration, TheRecoveryLabMarkerLeavesTheDocumentAlone)
{
    const auto folder = std::filesystem::path(configuration.dataDirectoryPath) / kRenterdPrivateFolderName;
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the marker is on disk before the
    // policy looks for it.
    std::ofstream(folder / "recovery-lab-fresh-seed-recovery.txt") << "1";
    applyDefaults(R"({"enabled":false})");
    EXPECT_EQ(sent("PUT", kAutopilotRoute), 0u);
    // Instead of writing the defaults, which this document lacks, the policy calls for the
    // seed-recovery suppression, once.
    EXPECT_EQ(seedRecoverySuppressions, 1);
}

// ---- Switch-off ----

TEST_F(AutopilotConfiguration, SwitchingOffEditsOnlyEnabledAndConfirmsIt)
{
    document = R"({"enabled":true,"contracts":{"amount":30,"big":123456789012345678901234567890},"z":[1]})";
    service->updateLiveState([](auto& s) {
        s.isAutopilotEnabled = true;
        s.isAutopilotScanning = true;
        s.isAutopilotPruning = true;
    });
    test::runSync(policy().disableAutopilot(configuration, apiPassword));
    ASSERT_EQ(sent("PUT", kAutopilotRoute), 1u);
    // Compared as text so that a change to the long number would show; `enabled` is the one value
    // that differs from what was read.
    EXPECT_EQ(requestsTo("PUT", kAutopilotRoute)[0].body,
              R"({"contracts":{"amount":30,"big":123456789012345678901234567890},"enabled":false,"z":[1]})");
    // One read to edit from and one after the PUT to confirm the result.
    EXPECT_EQ(sent("GET", kAutopilotRoute), 2u);
    EXPECT_FALSE(state().isAutopilotEnabled || state().isAutopilotScanning || state().isAutopilotPruning);

    // Already off: no PUT, one confirming read.
    test::runSync(policy().disableAutopilot(configuration, apiPassword));
    EXPECT_EQ(sent("PUT", kAutopilotRoute), 1u);
    // Running totals: two reads from the first call and two more from this one, while the PUT
    // count stays at one. Being off already saves the write but not the confirmation.
    EXPECT_EQ(sent("GET", kAutopilotRoute), 4u);
}

TEST_F(AutopilotConfiguration, ASwitchOffTheDaemonDoesNotConfirmOrCannotReadIsThrown)
{
    document = R"({"enabled":true})";
    // The PUT is accepted, but the read after it still says true, and the daemon's own answer
    // decides.
    confirmedDocument = R"({"enabled":true})";
    service->updateLiveState([](auto& s) { s.isAutopilotEnabled = true; });
    const auto error = test::serviceError(test::failureOf([&] {
        test::runSync(policy().disableAutopilot(configuration, apiPassword));
    }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RenterdServiceError::Kind::invalidResponse);
    // The live state is cleared on confirmation, not on sending, so it keeps showing what the
    // daemon last reported.
    EXPECT_TRUE(state().isAutopilotEnabled);

    // Without an `enabled` member the first read already fails to decode, so no second PUT follows
    // and the total stays at one.
    confirmedDocument = R"({"contracts":{}})";
    const auto decoding = test::errorOf<RenterdDecodingError>(test::failureOf([&] {
        test::runSync(policy().disableAutopilot(configuration, apiPassword));
    }));
    ASSERT_TRUE(decoding);
    EXPECT_EQ(decoding->kind(), RenterdDecodingError::Kind::missingMember);
    EXPECT_EQ(sent("PUT", kAutopilotRoute), 1u);
}

// ---- Seed-recovery suppression ----

TEST_F(AutopilotConfiguration, SeedRecoverySuppressionWritesOnlyEnabledAndLogsEveryOutcomeWithoutThrowing)
{
    const std::string kept = R"("contracts":{"amount":30,"big":123456789012345678901234567890},"z":[1])";
    // `sentBody` leaves out `enabled`, which the loop adds as false. A case without a `line`
    // expects either silence, when the autopilot was already off, or one error entry whose ending
    // is left open.
    struct Case {
        const char* name;
        std::string document;
        int putStatus;
        bool frozen;
        std::size_t puts;
        std::optional<std::string> sentBody;
        bool flagsCleared;
        std::optional<test::LogEntry> line;
    };
    const std::string disabledLine =
        "Recovery Lab disabled renterd autopilot so temporary seed-recovery state cannot form contracts.";
    const std::string failurePrefix = "Recovery Lab could not disable renterd autopilot contract formation: ";
    // A missing `enabled`, or one that is not a boolean, counts as not off and is written. An
    // array cannot be edited, so it leads to an error and no PUT.
    const std::vector<Case> cases = {
        {"already off: nothing sent or logged", "{\"enabled\":false," + kept + "}", 200, false, 0,
         std::nullopt, false, std::nullopt},
        {"on", "{\"enabled\":true," + kept + "}", 200, false, 1, "{" + kept + "}", true,
         test::LogEntry{"renterd", "action", disabledLine}},
        {"no enabled member", "{" + kept + "}", 200, false, 1, "{" + kept + "}", true,
         test::LogEntry{"renterd", "action", disabledLine}},
        {"enabled of another type", "{\"enabled\":\"yes\"}", 200, false, 1, "{}", true,
         test::LogEntry{"renterd", "action", disabledLine}},
        {"owner freeze", "{\"enabled\":true}", 200, true, 0, std::nullopt, false,
         test::LogEntry{
             "renterd", "error",
             failurePrefix +
                 "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request."}},
        {"not an object", "[1]", 200, false, 0, std::nullopt, false, std::nullopt},
        {"PUT refused", "{\"enabled\":true}", 500, false, 1, "{}", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request record is not cleared between cases, so each case compares with the counts
        // before it.
        const auto getsBefore = sent("GET", kAutopilotRoute);
        const auto putsBefore = sent("PUT", kAutopilotRoute);
        log.clear();
        document = c.document;
        putAnswer = {c.putStatus, c.putStatus == 200 ? "" : "database is locked"};
        freeze = c.frozen;
        // Starts with the three flags set, since clearing could not be seen otherwise.
        service->updateLiveState([](auto& s) {
            s.isAutopilotEnabled = true;
            s.isAutopilotScanning = true;
            s.isAutopilotPruning = true;
        });
        // The call has to return normally in every case, including the frozen and refused ones;
        // their failures show up in the log instead.
        test::runSync(service->seedRecovery().enforceAutopilotSuppression());
        freeze = false;
        // One read and no confirming one, unlike disableAutopilot().
        EXPECT_EQ(sent("GET", kAutopilotRoute) - getsBefore, 1u);
        ASSERT_EQ(sent("PUT", kAutopilotRoute) - putsBefore, c.puts);
        if (c.sentBody) {
            // "enabled": false added or replaced; every other member goes back exactly as read.
            auto expected = Json::parse(*c.sentBody);
            expected["enabled"] = false;
            EXPECT_EQ(Json::parse(requestsTo("PUT", kAutopilotRoute).back().body), expected);
            // Looks for the digits in the raw body, as the comparison of parsed values could miss
            // a number rounded on both sides.
            if (c.document.find("big") != std::string::npos) {
                EXPECT_NE(
                    requestsTo("PUT", kAutopilotRoute).back().body.find("123456789012345678901234567890"),
                    std::string::npos);
            }
        }
        // No PUT has three possible causes here: a freeze, a document that is not an object, or an
        // autopilot already off. The first two are ruled out, so "[1]" gives false and
        // {"enabled":false,...} gives true.
        const bool alreadyOff = c.puts == 0 && !c.frozen && c.document.rfind("{", 0) == 0;
        // An already-off document corrects this flag without a PUT, but leaves the scanning flag
        // below set; that one is cleared only after an accepted write. For a refused PUT both stay
        // true.
        EXPECT_EQ(state().isAutopilotEnabled, !(c.flagsCleared || alreadyOff));
        EXPECT_EQ(state().isAutopilotScanning, !c.flagsCleared);
        const auto lines = logOf("renterd");
        if (c.line) {
            EXPECT_EQ(lines, std::vector<test::LogEntry>{*c.line});
        } else if (alreadyOff) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].kind, "error");
            EXPECT_EQ(lines[0].message.rfind(failurePrefix, 0), 0u) << lines[0].message;
        }
    }
}

TEST_F(AutopilotConfiguration, SeedRecoverySuppressionWaitsForAnotherWriterOfTheDocument)
{
    // Another writer (the pruning switch, the refresh pass's defaults) is between its read and its
    // write: the suppression reads nothing until it is done, so it builds on what that writer wrote
    // and nobody writes an older copy back over "enabled": false.
    document = R"({"enabled":true,"contracts":{"prune":false}})";
    // The lock shared by those who edit this document. Each must hold it from its read to its
    // write, since a PUT replaces the whole document.
    auto& writers = service->liveStateRefresher().worthwhilePruning().autopilotConfigurationWriters();
    // Takes the lock before the suppression starts, so the suppression has to queue behind it.
    auto other = test::runSync(writers.lock());
    auto suppression = TaskHandle<void>::start(
        [this](std::stop_token token) { return service->seedRecovery().enforceAutopilotSuppression(token); });
    // Lets the suppression run as far as it can; the zero reads after this mean it is waiting for
    // the lock, not that it has yet to start.
    test::drainEventLoop();
    EXPECT_EQ(sent("GET", kAutopilotRoute), 0u);
    // The other writer's change lands while it still holds the lock.
    document = R"({"enabled":true,"contracts":{"prune":true}})";
    other.release();
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return sent("PUT", kAutopilotRoute) == 1u; }));
    // Pruning is true, as the other writer left it. A suppression that had read before the release
    // would have sent false and undone that change.
    EXPECT_EQ(Json::parse(requestsTo("PUT", kAutopilotRoute)[0].body),
              Json::parse(R"({"enabled":false,"contracts":{"prune":true}})"));
}
