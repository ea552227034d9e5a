/*
 * Pins how a failed upload is sorted into classes and worded for the person. The classifiers take
 * an exception pointer and judge it by its type or by its text, and the tables feed the same error
 * to several of them to show where the classes overlap and where they must not. The sentence tests
 * then pass a path and an error to payloadUploadFailureMessage, which picks a fixed sentence, a
 * reason found by trying the file, or the error's own words, and ends with the same closing text
 * each time.
 */
#include "engine/publication/RenterdUploadErrorClassification.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "platform/HttpSession.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace tess {
namespace {

// A plain runtime_error carries no kind or code, so a classifier given one has nothing but the
// text to go by.
std::exception_ptr textError(const std::string& text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

constexpr const char* kLocalTail = " The source data remains local, and Tessellarium did not finalize a snapshot.";

// The flags are independent, not a choice of one: a text may belong to two classes or to none.
// Rows are filled by position, so a changed field order would silently change what each row
// expects.
struct ClassificationRow {
    std::string description;
    bool uploadFailure;
    bool retryable;
    bool accountSync;
    bool expiredPrice;
    bool stalledHost;
    bool timeout;
};

TEST(UploadErrorClassification, TextTable)
{
    // Neighbouring rows differ in the one detail that decides. "connection refused" alone is
    // retryable, but not inside a failed upload; status 503 is retryable and 501 is not; "not
    // enough funds" needs the bracketed amount to count as an account problem. "context deadline
    // exceeded" belongs to no class until a failed sector upload surrounds it, which makes it a
    // stalled host.
    const ClassificationRow rows[] = {
        {"failed to upload slab: i/o timeout", true, false, false, false, true, false},
        {"couldn't upload object: connection refused", true, false, false, false, false, false},
        {"dial tcp: connection refused", false, true, false, false, false, false},
        {"HTTP Status 503: busy", false, true, false, false, false, false},
        {"http status 501", false, false, false, false, false, false},
        {"account requires resync", false, false, true, false, false, false},
        {"not enough funds (5)", false, false, true, false, false, false},
        {"not enough funds", false, false, false, false, false, false},
        {"hosts refused: prices expired", false, false, false, true, false, false},
        {"context deadline exceeded", false, false, false, false, false, false},
        {"failed to upload sector: context deadline exceeded", true, false, false, false, true, false},
        {"failed to upload slab: read timeout", true, false, false, false, true, false},
        {"failed to upload slab: read timeouts", true, false, false, false, true, false},
        // "timeout" inside a longer word is no host transport cause.
        {"failed to upload slab: readtimeout", true, false, false, false, false, false},
        {"failed to upload slab: timeoutexceeded", true, false, false, false, false, false},
        {"request timed out", false, false, false, false, false, true},
        {"the operation timed out", false, false, false, false, false, true},
        {"database is locked", false, true, false, false, false, false},
        {"failed to upload slab: database is locked", true, false, false, false, false, false},
        // The word at either end of the text, between punctuation, and in capitals.
        {"failed to upload slab: timeout", true, false, false, false, true, false},
        {"timeout: failed to upload slab", true, false, false, false, true, false},
        {"failed to upload slab (host 7: timeout)", true, false, false, false, true, false},
        {"FAILED TO UPLOAD SLAB: READ TIMEOUT", true, false, false, false, true, false},
        // A daemon address or a word that merely holds "timeout" or "host" is no host transport cause.
        {"failed to upload slab: dial tcp localhost:9980: connection refused", true, false, false, false, false,
         false},
        {"failed to upload slab: ghosthost-timeoutd", true, false, false, false, false, false},
        // The upload-failure phrases travel with the account and price causes, which keep their own class.
        {"failed to upload slab: account requires resync", true, false, true, false, false, false},
        {"couldn't upload object: prices are invalid", true, false, false, true, false, false},
        // A bare "timeout" is a host cause only inside a failed upload, and no time-out of the attempt.
        {"timeout", false, false, false, false, false, false},
        {"request timeout", false, false, false, false, false, true},
        {"dial tcp 127.0.0.1:9980: connection reset by peer", false, true, false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        const auto error = textError(row.description);
        // All six classifiers run on each row, so a phrase added to one class that leaks into
        // another fails here, including on rows where every flag is false.
        EXPECT_EQ(isRenterdUploadFailure(error), row.uploadFailure);
        EXPECT_EQ(isRetryableRenterdError(error), row.retryable);
        EXPECT_EQ(isUploadAccountSyncError(error), row.accountSync);
        EXPECT_EQ(isExpiredHostPriceError(error), row.expiredPrice);
        EXPECT_EQ(isStalledHostUploadError(error), row.stalledHost);
        EXPECT_EQ(isUploadTimeoutError(error), row.timeout);
    }
}

TEST(UploadErrorClassification, TypedTimeoutsAndCancellations)
{
    // This is the error type that the timed upload attempt raises, so the class must hold by type,
    // whatever the wording.
    EXPECT_TRUE(isUploadTimeoutError(std::make_exception_ptr(BackupEngineError::uploadAttemptTimedOut("a", 1))));
    EXPECT_TRUE(isUploadTimeoutError(std::make_exception_ptr(http::URLError(http::URLErrorCode::timedOut))));
    // One HTTP error type serves both classes, and its code decides: cancelled is no time-out
    // here, and timedOut is no cancellation further down.
    EXPECT_FALSE(isUploadTimeoutError(std::make_exception_ptr(http::URLError(http::URLErrorCode::cancelled))));

    EXPECT_TRUE(isCancellationError(std::make_exception_ptr(CancellationError())));
    // An application that is shutting down counts as a cancellation, although the error is a
    // service error by type.
    EXPECT_TRUE(isCancellationError(std::make_exception_ptr(
        RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress))));
    EXPECT_TRUE(isCancellationError(std::make_exception_ptr(http::URLError(http::URLErrorCode::cancelled))));
    EXPECT_FALSE(isCancellationError(std::make_exception_ptr(http::URLError(http::URLErrorCode::timedOut))));
    // The word alone is not enough: a daemon message that merely says "cancelled" must not pass
    // for a stop that was asked for.
    EXPECT_FALSE(isCancellationError(textError("cancelled")));
    // A null exception pointer must not be rethrown, so it has to be answered with false before
    // the error is looked into.
    EXPECT_FALSE(isCancellationError(nullptr));
}

TEST(UploadErrorClassification, InternetUsageStage)
{
    // The stage name is compared without regard to case but as a whole: capitals match, while
    // "Internet usage policy" does not. The message plays no part, even when it speaks of a
    // cancelled restore.
    EXPECT_TRUE(isInternetUsageStageFailure(
        std::make_exception_ptr(BackupEngineError::stageFailed("INTERNET USAGE", "Restore was cancelled."))));
    EXPECT_FALSE(isInternetUsageStageFailure(
        std::make_exception_ptr(BackupEngineError::stageFailed("Internet usage policy", "x"))));
    // Without the typed stage failure, the same words in a plain text do not count.
    EXPECT_FALSE(isInternetUsageStageFailure(textError("Internet usage")));
}

TEST(UploadErrorClassification, FailureSentences)
{
    struct Row {
        std::optional<std::string> path;
        std::exception_ptr error;
        std::string expected;
    };
    const std::string longText(300, 'x');
    // A missing or blank path becomes "the current package", and a real one is cut to its last
    // component. The order of the checks shows where two causes meet: "account requires resync and
    // host failed" gets the account sentence, not the host one. "host" and "hosts" count as whole
    // words, so "localhost", "ghost" and "hostname" do not blame storage hosts. A stage message is
    // kept with its outer spaces, 300 characters are cut to 220 plus dots, and blank text gets the
    // general sentence.
    const Row rows[] = {
        {std::nullopt, textError("not enough hosts"),
         "Ziz3 Oreve could not upload the current package to enough storage hosts before the retry limit."},
        {std::string("   "), textError("Host unreachable"),
         "Ziz3 Oreve could not upload the current package to enough storage hosts before the retry limit."},
        {std::string("/Users/a/Docs/report.pdf"), textError("HTTP status 500: boom"),
         "Ziz3 Oreve became unavailable while backing up report.pdf."},
        {std::string("/a/b.txt"), textError("account requires resync and host failed"),
         "Ziz3 Oreve upload accounts were still syncing while backing up b.txt."},
        // A daemon address is no host failure.
        {std::string("/a/b.txt"), textError("dial http://localhost:9980: connection refused"),
         "Ziz3 Oreve became unavailable while backing up b.txt."},
        {std::string("/a/b.txt"), textError("ghost in the machine"), "ghost in the machine"},
        {std::string("/a/b.txt"), textError("the hostname is not set"), "the hostname is not set"},
        {std::string("/a/b.txt"), textError("3 hosts refused the sector"),
         "Ziz3 Oreve could not upload b.txt to enough storage hosts before the retry limit."},
        {std::string("/a/b.txt"), textError("slow host, try later"),
         "Ziz3 Oreve could not upload b.txt to enough storage hosts before the retry limit."},
        {std::string("/a/b.txt"), std::make_exception_ptr(BackupEngineError::stageFailed("Stage", " kept as is ")),
         " kept as is "},
        {std::string("/a/b.txt"), textError(longText), std::string(220, 'x') + "..."},
        {std::string("/a/b.txt"), textError("  \n"), "Ziz3 Oreve could not finish the current upload."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(payloadUploadFailureMessage(row.path, row.error), row.expected + kLocalTail);
    }
}

// A file the daemon's upload could not open is named with the reason it cannot be read, and what the
// person can do about it: retrying alone never makes it readable. A file that opens (its copy for the
// upload was what failed) or that has gone keeps the upload's own description. A link that leads back
// to itself stands for the unreadable file here, as the tests also run as root, who reads every mode.
TEST(UploadErrorClassification, AnUnopenableSourceIsNamedWithWhyItCannotBeRead)
{
    test::TemporaryDirectory folder;
    const auto looping = folder.path() / "Résumé loop.txt";
    // The target is relative and so resolves in the link's own folder, back to the link. Opening
    // it fails with ELOOP, whose system text is the reason expected in the sentence.
    std::filesystem::create_symlink(looping.filename(), looping);
    const auto readable = folder.path() / "notes.txt";
    test::writeFileBytes(readable, std::string_view("kept"));
    // The same error serves all three paths, so the different sentences can come only from what is
    // found at each path.
    const auto unopenable = std::make_exception_ptr(http::URLError(http::URLErrorCode::cannotOpenFile));
    EXPECT_EQ(payloadUploadFailureMessage(looping.string(), unopenable),
              "Tessellarium cannot read " + looping.string() +
                  " (Too many levels of symbolic links). Allow it to be read, or exclude it in Protected, "
                  "then Scan now." +
                  kLocalTail);
    for (const auto& path : {readable, folder.path() / "gone.txt"}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(payloadUploadFailureMessage(path.string(), unopenable),
                  std::string("The file to send could not be opened.") + kLocalTail);
    }
    // Another failure of a file that cannot be read keeps its own sentence.
    EXPECT_EQ(payloadUploadFailureMessage(looping.string(), textError("ghost in the machine")),
              std::string("ghost in the machine") + kLocalTail);
}

TEST(UploadErrorClassification, BlankStageMessageFallsThroughToDescription)
{
    // Spaces alone count as no message, so the description built from the stage name is used,
    // "Stage failed." A message with any words in it would be kept as it stands.
    const auto error = std::make_exception_ptr(BackupEngineError::stageFailed("Stage", "  "));
    EXPECT_EQ(payloadUploadFailureMessage(std::nullopt, error), std::string("Stage failed.") + kLocalTail);
}

TEST(UploadErrorClassification, CutCountsUserPerceivedCharacters)
{
    // "e" with a combining acute accent is one character of three bytes.
    std::string text;
    // One more than the limit of 220, so exactly one character must go. The text is 663 bytes and
    // 660 of them stay. Counting bytes would cut after 220, in the middle of the 74th character,
    // and counting code points would keep just 110 characters.
    for (int i = 0; i < 221; ++i)
        text += "e\xCC\x81";
    std::string expected;
    for (int i = 0; i < 220; ++i)
        expected += "e\xCC\x81";
    EXPECT_EQ(payloadUploadFailureMessage(std::nullopt, textError(text)), expected + "..." + kLocalTail);
}

} // namespace
} // namespace tess
