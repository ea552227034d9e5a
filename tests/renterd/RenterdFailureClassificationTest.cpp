/*
 * Checks how failures are sorted into cancellations, passing connection trouble, passing daemon
 * trouble and the rest, and what the service then records of them. Small helpers wrap errors as
 * exception pointers, and tables run them through the classifiers, so that one row states the
 * answers of several predicates. The later tests use a service from the fixture: an error text
 * reaches the live state and the log depending on its wording and on whether the current launch's
 * API has answered. The last test looks for pending recovery work by creating entries in the
 * application support folder.
 */
#include "renterd/client/RenterdFailureClassification.h"
#include "core/runtime/Cancellation.h"
#include "platform/HttpSession.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/supervisor/RenterdConsensusMaintenanceProcessBox.h"
#include "tests/renterd/RenterdServiceFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

using namespace tess;
using Kind = RenterdServiceError::Kind;

namespace {

// The pointer holds exactly the type deduced for E, so pass the concrete error: a base-class
// reference would slice it and could change how it is classified.
template <class E> std::exception_ptr error(E e)
{
    return std::make_exception_ptr(std::move(e));
}

std::exception_ptr url(http::URLErrorCode code)
{
    return error(http::URLError(code));
}

// No text (`std::nullopt`) and an empty text are separate inputs, and the table below tries both
// with status 500.
std::exception_ptr status(int code, std::optional<std::string> text)
{
    return error(RenterdServiceError::httpStatus(code, std::move(text)));
}

// Its text is nothing but whitespace, so trimming leaves it empty and forces the fallback to the
// type name.
class BlankError : public std::exception {
public:
    const char* what() const noexcept override { return " \n\t "; }
};

// The flags are checked separately because they overlap: a time-out is transient both as a URL
// error and for the daemon, a 503 only for the daemon, and a cancellation is neither.
struct Case {
    const char* what;
    std::exception_ptr error;
    bool cancellationLike;
    bool transientURL;
    bool transientDaemon;
};

} // namespace

TEST(FailureClassification, TableOfErrors)
{
    using C = http::URLErrorCode;
    // Statuses 502, 503 and 504 are transient whatever their text, while a 500 depends on its
    // wording. Other statuses stay permanent even with a transient phrase, as the 501 and 404 rows
    // with "database is locked" show. The number in "not enough funds (5)" is part of the match,
    // since the same text with (4) is not transient.
    const std::vector<Case> cases = {
        {"cancelled task", error(CancellationError()), true, false, false},
        {"termination in progress", error(RenterdServiceError::plain(Kind::applicationTerminationInProgress)),
         true, false, false},
        {"cancelled data task", url(C::cancelled), true, false, false},
        {"timed out", url(C::timedOut), false, true, true},
        {"cannot find host", url(C::cannotFindHost), false, true, true},
        {"cannot connect", url(C::cannotConnectToHost), false, true, true},
        {"connection lost", url(C::networkConnectionLost), false, true, true},
        {"dns lookup", url(C::dnsLookupFailed), false, true, true},
        {"resource unavailable", url(C::resourceUnavailable), false, true, true},
        {"offline", url(C::notConnectedToInternet), false, true, true},
        {"bad server response", url(C::badServerResponse), false, false, false},
        {"too many redirects", url(C::httpTooManyRedirects), false, false, false},
        {"502", status(502, std::nullopt), false, false, true},
        {"503", status(503, "busy"), false, false, true},
        {"504", status(504, ""), false, false, true},
        {"501 never", status(501, "database is locked"), false, false, false},
        {"500 locked in capitals", status(500, "DATABASE IS LOCKED"), false, false, true},
        {"500 locked mixed case", status(500, "sql: Database Is Locked (5)"), false, false, true},
        {"500 without text", status(500, std::nullopt), false, false, false},
        {"500 empty text", status(500, ""), false, false, false},
        {"500 any manager shutting down", status(500, "the download manager is shutting down"), false, false,
         true},
        {"500 requires sync", status(500, "account requires sync"), false, false, true},
        {"500 not enough funds (5)", status(500, "not enough funds (5)"), false, false, true},
        {"500 other funds", status(500, "not enough funds (4)"), false, false, false},
        {"500 prices expired", status(500, "host prices expired"), false, false, true},
        {"500 packed slab", status(500, "couldn't upload packed slab: x"), false, false, true},
        {"500 unrelated", status(500, "object not found"), false, false, false},
        {"404", status(404, "database is locked"), false, false, false},
        {"accounts not ready", error(RenterdServiceError::plain(Kind::foregroundUploadAccountsNotReady)),
         false, false, true},
        {"invalid response", error(RenterdServiceError::plain(Kind::invalidResponse)), false, false, false},
        {"other error", error(std::runtime_error("disk full")), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCancellationLikeError(c.error), c.cancellationLike) << c.what;
        EXPECT_EQ(isTransientURLError(c.error), c.transientURL) << c.what;
        EXPECT_EQ(isTransientRenterdFailure(c.error), c.transientDaemon) << c.what;
        // Whatever is not cancellation-like must yield some description, even a status that came
        // without text.
        EXPECT_EQ(errorDescriptionUnlessCancelled(c.error).has_value(), !c.cancellationLike) << c.what;
    }
}

TEST(FailureClassification, EveryTransientPhraseCountsAndCaseIsIgnored)
{
    for (const char* phrase :
         {"database is closed", "database is locked", "upload manager is shutting down",
          "manager is shutting down", "account requires resync", "requires sync", "not enough funds (5)",
          "file contract revision parent has invalid merkle proof", "failed to broadcast contract revision",
          "prices expired", "prices are invalid", "failed to upload packed slab",
          "couldn't upload packed slab", "failed to upload object", "couldn't upload object"}) {
        std::string upper = phrase;
        // `std::toupper` is undefined for negative values, which a plain char can hold, hence the
        // cast to unsigned char first.
        for (auto& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The words around the phrase show that it is found anywhere in the text and need not be
        // the whole of it.
        EXPECT_TRUE(isTransientRenterdErrorText(std::string("worker: ") + upper + " (retry)")) << phrase;
    }
    EXPECT_FALSE(isTransientRenterdErrorText(std::nullopt));
    EXPECT_FALSE(isTransientRenterdErrorText(std::string()));
}

TEST(FailureClassification, DescriptionsTrimAndFallBackToTheDefaultRendering)
{
    EXPECT_EQ(errorDescriptionUnlessCancelled(error(std::runtime_error("  disk full \n"))), "disk full");
    // The fallback includes the enclosing namespace, so renaming or moving the class changes this
    // expected text.
    EXPECT_EQ(errorDescriptionUnlessCancelled(error(BlankError())), "(anonymous namespace)::BlankError");
    EXPECT_EQ(defaultErrorRendering(error(RenterdServiceError::plain(Kind::invalidResponse))),
              "RenterdServiceError.invalidResponse");
    EXPECT_EQ(defaultErrorRendering(url(http::URLErrorCode::timedOut)), "URLError(-1001)");
    // A null pointer has no description, just like a cancellation.
    EXPECT_EQ(errorDescriptionUnlessCancelled(nullptr), std::nullopt);
}

TEST(FailureClassification, ExpiredOrInvalidHostPrices)
{
    // The phrase is found regardless of case, and in a plain runtime error as well as in a service
    // error.
    EXPECT_TRUE(isExpiredOrInvalidHostPriceError(status(500, "failed: Prices Expired")));
    EXPECT_TRUE(isExpiredOrInvalidHostPriceError(error(std::runtime_error("host prices are invalid"))));
    // A locked database is transient for the daemon but has nothing to do with prices, so the two
    // classifiers must not be merged.
    EXPECT_FALSE(isExpiredOrInvalidHostPriceError(status(500, "database is locked")));
    EXPECT_FALSE(isExpiredOrInvalidHostPriceError(error(CancellationError())));
}

TEST(MaintenanceInterruption, OnlyARequestedStopOrItsSideEffectsCount)
{
    struct InterruptionCase {
        const char* what;
        std::exception_ptr error;
        bool requested;
        bool expected;
    };
    // Builds the error of a maintenance helper that was ended by the given signal.
    const auto helper = [](int signal) {
        return error(RenterdServiceError::consensusMaintenanceHelperInterrupted(signal));
    };
    // Without a request nothing counts, not even signal 9 or a cancellation. With one, signals 9
    // and 15 count but signal 2 does not, and a URL time-out counts where a daemon 503 does not,
    // although both are transient failures elsewhere.
    for (const auto& c : std::vector<InterruptionCase>{
             {"signal 2 requested", helper(2), true, false},
             {"signal 15 requested", helper(15), true, true},
             {"signal 9 requested", helper(9), true, true},
             {"signal 9 not requested", helper(9), false, false},
             {"cancellation requested", error(CancellationError()), true, true},
             {"cancellation not requested", error(CancellationError()), false, false},
             {"time-out requested", url(http::URLErrorCode::timedOut), true, true},
             {"daemon 503 requested", status(503, std::nullopt), true, false},
             {"other failure requested", error(std::runtime_error("x")), true, false},
         })
        EXPECT_EQ(isExpectedMaintenanceInterruption(c.error, c.requested), c.expected) << c.what;
}

using LastError = test::ServiceFixture;

TEST_F(LastError, RecordingFollowsTheTextAndTheLaunchsApiState)
{
    auto& s = makeService();
    // The supervisor only needs some process to hold as its launch; this one has already exited,
    // so the test leaves nothing running.
    const auto process = ChildProcess::launch({"/bin/sh", {"-c", "exit 0"}, {}, {}}, nullptr, nullptr);
    process->waitUntilExit();
    struct RecordCase {
        const char* text;
        bool stableAPI;
        std::optional<std::string> recorded;
    };
    // The same connection text appears twice: it is dropped for a new launch and recorded once the
    // API has answered. An HTTP 500 is recorded even for a new launch, with its outer whitespace
    // trimmed. Blank text and "cancelled" in any case are dropped even when the API is stable.
    for (const auto& c : std::vector<RecordCase>{
             {"  \n ", true, std::nullopt},
             {" Cancelled \n", true, std::nullopt},
             {"Could not connect to the server.", false, std::nullopt},
             {"Could not connect to the server.", true, "Could not connect to the server."},
             {"  renterd returned HTTP status 500: boom\n", false, "renterd returned HTTP status 500: boom"},
         }) {
        // The rows share one service, so an error left by the row before would be mistaken for the
        // result of this one.
        s.updateLiveState([](RenterdLiveState& state) { state.lastErrorDescription.reset(); });
        log.clear();
        // The launch's API answered once (stable) or the launch is new.
        if (c.stableAPI) {
            s.supervisor().installManagedProcess(process);
            s.supervisor().recordAPIAnswer(false);
        } else {
            // Needed because the stable rows leave their launch installed, and each unstable row
            // here follows a stable one.
            s.supervisor().forgetCurrentLaunch();
        }
        // Guards the set-up: with the wrong API state the checks below would pass or fail for
        // another row's reason.
        ASSERT_EQ(s.supervisor().didReachStableApiStateForCurrentLaunch(), c.stableAPI);
        s.recordLastError(c.text);
        EXPECT_EQ(s.liveState.get().lastErrorDescription, c.recorded) << c.text;
        // A recorded text gives exactly one log entry, and a dropped one leaves no trace in the
        // log either.
        if (c.recorded)
            EXPECT_EQ(log, (std::vector<test::LogEntry>{{"renterd", "error", *c.recorded}})) << c.text;
        else
            EXPECT_TRUE(log.empty()) << c.text;
    }
}

TEST_F(LastError, ARecordedErrorIsPublishedToObservers)
{
    auto& s = makeService();
    std::vector<std::optional<std::string>> seen;
    // The returned subscription is kept in a variable so that it lasts through both calls below.
    auto subscription = s.liveState.subscribe(
        [&](const RenterdLiveState& state) { seen.push_back(state.lastErrorDescription); });
    s.recordLastError("first failure.");
    s.recordLastError("cancelled");
    // The single entry shows that subscribing does not deliver the current state, which would have
    // put an empty value first, and that the ignored "cancelled" publishes nothing.
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"first failure."}));
}

TEST_F(LastError, AnyEntryNamedLikeATransitionJournalCounts)
{
    auto& s = makeService();
    EXPECT_FALSE(s.hasPendingRecoveryLabTransaction());
    for (const char* name : {"RecoveryLabArchiveTransaction.json", "RecoveryLabConsensusTransition.json"}) {
        const auto path = applicationSupport.path() / name;
        // The file has no content, so the name alone must be enough to count as pending.
        std::ofstream(path).close(); // empty
        EXPECT_TRUE(s.hasPendingRecoveryLabTransaction()) << name;
        std::filesystem::remove(path);
        std::filesystem::create_directory(path); // a folder counts too
        EXPECT_TRUE(s.hasPendingRecoveryLabTransaction()) << name;
        // Clears the entry so that the next name is tested by itself; this removal works on a
        // directory only while it is empty.
        std::filesystem::remove(path);
    }
    // The fixture's service is destroyed before a second one is built on the same settings. The
    // reference `s` dangles from here on and must not be used again.
    service.reset();
    RenterdService::Collaborators none = collaborators();
    // With a default-constructed folder there is no place to look for a journal, and the answer
    // must then be that nothing is pending.
    none.applicationSupportDirectory = [] { return RenterdSharedFolder(); };
    RenterdService withoutFolder(settings, true, none);
    EXPECT_FALSE(withoutFolder.hasPendingRecoveryLabTransaction());
}
