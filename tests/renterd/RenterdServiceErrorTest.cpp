/*
 * Pins down the exact wording that renterd and account service errors show through what(), and the
 * values a caller can read back from them. Errors are built by static factories on
 * RenterdServiceError and compared as whole strings, so a changed space or full stop in a message
 * fails a test. A second test reads the payload through accessors, and a third covers two separate
 * account error types. The tests share no state and can run in any order.
 */
#include "renterd/RenterdServiceError.h"

#include <gtest/gtest.h>

using namespace tess;
using K = RenterdServiceError::Kind;

// The rows are written by hand, so a new kind is not checked here until someone adds a row for it.
TEST(RenterdServiceError, EveryCaseRendersItsSentence)
{
    // Pairs a built error with its complete expected text, including any whitespace the message is
    // meant to keep.
    struct Case {
        RenterdServiceError error;
        std::string sentence;
    };
    // Whitespace rules differ by kind, and neighbouring rows show where. For an HTTP status, a
    // blank body such as " \n\t " is dropped and the sentence ends in "500.", yet "  locked \n" is
    // kept untrimmed after the colon. Seed generation falls back to its stock sentence for ""
    // only, so " " comes out as " ". Account management trims first: "   " gives the stock
    // sentence and " Denied. \n" gives "Denied.". Adjacent literals are joined by the compiler, so
    // each piece must carry its own separating space.
    const Case cases[] = {
        {RenterdServiceError::invalidURL("/api/bus/state"),
         "Tessellarium built an invalid renterd API URL for /api/bus/state."},
        {RenterdServiceError::recoveryAnchorWalletEvidenceIncomplete(3, 1),
         "Ziz3 Oreve confirmed 1 of 3 required recovery checkpoint records. Cleanup remains safely blocked."},
        {RenterdServiceError::httpStatus(404, "object not found"),
         "renterd returned HTTP status 404: object not found"},
        {RenterdServiceError::httpStatus(500, " \n\t "), "renterd returned HTTP status 500."},
        {RenterdServiceError::httpStatus(500, "  locked \n"),
         "renterd returned HTTP status 500:   locked \n"},
        {RenterdServiceError::httpStatus(503, std::nullopt), "renterd returned HTTP status 503."},
        {RenterdServiceError::httpStatus(-1, std::nullopt), "renterd returned HTTP status -1."},
        {RenterdServiceError::multipartStageFailed("Completing upload", "no ETag"),
         "Completing upload: no ETag"},
        {RenterdServiceError::withText(K::seedGenerationFailed, ""),
         "renterd failed to generate a wallet seed."},
        {RenterdServiceError::withText(K::seedGenerationFailed, " "), " "},
        {RenterdServiceError::terminationSignalFailed(4242),
         "Tessellarium could not stop renterd process 4242."},
        {RenterdServiceError::withText(K::databaseMaintenanceFailed, "The journal is bad."),
         "The journal is bad."},
        {RenterdServiceError::consensusMaintenanceHelperInterrupted(15),
         "Ziz3 Oreve consensus maintenance helper was interrupted by signal 15."},
        {RenterdServiceError::completedPackedSlabsDidNotReachNetwork(2),
         "renterd still has 2 completed packed slab buffer(s) waiting locally. Tessellarium could not flush "
         "those "
         "full slabs to the storage network yet."},
        {RenterdServiceError::withText(K::bufferedBackupDataDidNotReachNetwork, "12 MB"),
         "renterd still has 12 MB buffered locally in packed slab buffers. Tessellarium will not commit a "
         "backup "
         "until renterd confirms the data reached the storage network."},
        {RenterdServiceError::withText(K::requiredObjectPromotionFailed, "x."),
         "Tessellarium could not safely move required staged data to Ziz3 Oreve: x."},
        {RenterdServiceError::withText(K::warpDataDidNotReachNetwork, "y."),
         "Ziz3 Oreve did not report the warped files as fully stored yet: y."},
        {RenterdServiceError::uploadPackingStateDidNotApply(true),
         "renterd did not report upload packing as enabled after Tessellarium restored the normal "
         "packed-upload "
         "mode."},
        {RenterdServiceError::uploadPackingStateDidNotApply(false),
         "renterd did not report upload packing as disabled after Tessellarium updated renterd upload "
         "settings."},
        {RenterdServiceError::withText(K::unreadableLegacyKeychainSecret, "renterd-seed"),
         "Tessellarium could not read the old keychain value for renterd-seed."},
        {RenterdServiceError::keychainFailure(-25299), "The macOS keychain returned error -25299."},
        {RenterdServiceError::withText(K::accountManagementFailed, "   "),
         "Tessellarium account management is unavailable."},
        {RenterdServiceError::withText(K::accountManagementFailed, " Denied. \n"), "Denied."},
        {RenterdServiceError::withText(K::persistedStateUnreadable, "The file is unreadable."),
         "The file is unreadable."},
        {RenterdServiceError::withText(K::storageCleanupFixtureFailed, "Fixture failed."), "Fixture failed."},
        {RenterdServiceError::plain(K::missingBundledBinary),
         "The bundled renterd binary is missing from the app resources."},
        {RenterdServiceError::plain(K::missingApplicationSupportDirectory),
         "Tessellarium could not resolve the Application Support directory."},
        {RenterdServiceError::plain(K::invalidResponse), "renterd returned an invalid API response."},
        {RenterdServiceError::plain(K::recoveryAnchorWalletHistoryChanged),
         "Ziz3 Oreve wallet history changed during the recovery check. Cleanup remains safely blocked until "
         "the "
         "next automatic retry."},
        {RenterdServiceError::plain(K::newSeedGenerationRequiresExplicitSetup),
         "Choose New Account before Tessellarium creates a new account."},
        {RenterdServiceError::plain(K::runningProcessNotFound),
         "Tessellarium could not find the running renterd process for the current launch configuration."},
        {RenterdServiceError::plain(K::applicationTerminationInProgress),
         "Tessellarium is terminating and renterd network work has been stopped."},
        {RenterdServiceError::plain(K::savedSetupRestoreCancelled),
         "Saved setup preparation was cancelled. The current setup remains active."},
        {RenterdServiceError::plain(K::foregroundUploadAccountsNotReady),
         "Ziz3 Oreve upload accounts did not become ready before Tessellarium's foreground upload deadline."},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all wrong sentences; the
    // printed strings are what identify the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(std::string(c.error.what()), c.sentence);
}

// Callers can branch on the kind and its values without parsing the sentence.
TEST(RenterdServiceError, PayloadsStayReadable)
{
    const auto status = RenterdServiceError::httpStatus(500, "database is locked");
    EXPECT_TRUE(status.is(K::httpStatus));
    EXPECT_EQ(status.statusCode(), 500);
    // The accessor returns the body alone, without the "renterd returned HTTP status 500: " prefix
    // that what() puts before it.
    EXPECT_EQ(status.responseText(), "database is locked");
    // The required count comes first and the found count second, the reverse of the sentence,
    // which reads "1 of 3". Both are plain numbers, so swapping them would still compile; the
    // unequal values 3 and 1 expose it.
    const auto evidence = RenterdServiceError::recoveryAnchorWalletEvidenceIncomplete(3, 1);
    EXPECT_EQ(evidence.expected(), 3);
    EXPECT_EQ(evidence.found(), 1);
}

// The response body handed to the error must not reach the displayed text, while the status code
// does.
TEST(AccountServiceErrors, TextsHideTheResponse)
{
    // EXPECT_STREQ compares characters, where EXPECT_EQ on two C strings would compare addresses.
    // The temporary error lives until the comparison is done, so the pointer from what() is still
    // valid here.
    EXPECT_STREQ(TessellariumAccountTransientServiceError(503, "secret body").what(),
                 "The Tessellarium account service is temporarily unavailable (HTTP 503).");
    EXPECT_STREQ(
        TessellariumAccountTelemetrySynchronizationError().what(),
        "The signed account state did not include the recovered wallet's current confirmed balance.");
}
